// The merge description (`--conf merge.json`) that the merged-model tests write: its records
// and the two shapes most of them use.
#pragma once

#include <string>

namespace corvane::testing_support {

inline std::string merge_record(const char* kind, int model, int layer) {
    return "{\"" + std::string(kind) + "_model\": " + std::to_string(model) + ", \"" + kind +
           "_layer\": " + std::to_string(layer) + "}";
}
inline std::string in_record(int model, int layer) { return merge_record("Input", model, layer); }
inline std::string out_record(int model, int layer) { return merge_record("Output", model, layer); }

// {"generate": {"merge": true}, "merge": {...}} with the three lists given as JSON texts.
inline std::string merge_description(const std::string& inputs, const std::string& outputs,
                                     const std::string& connections = "[]") {
    return "{\"generate\": {\"merge\": true}, \"merge\": {\"inputs\": " + inputs + ", \"outputs\": " + outputs +
           ", \"connections\": " + connections + "}}";
}

// Model 0 on the network's input, its output 0 into model 1, model 1's output 0 the network's.
inline std::string chain_description() {
    return merge_description("[" + in_record(0, 0) + "]", "[" + out_record(1, 0) + "]",
                             "[[" + out_record(0, 0) + ", " + in_record(1, 0) + "]]");
}

// Two models side by side: two inputs, two outputs, no connection.
inline std::string side_by_side_description() {
    return merge_description("[" + in_record(0, 0) + ", " + in_record(1, 0) + "]",
                             "[" + out_record(0, 0) + ", " + out_record(1, 0) + "]");
}

}  // namespace corvane::testing_support
