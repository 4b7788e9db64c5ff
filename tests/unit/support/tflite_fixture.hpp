// TFLite fixtures for tests: small models written from JSON with flatc against the project's
// schema, and real models turned into JSON for independent readers (numpy).
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "unit/support/files.hpp"
#include "utilities/subprocess.hpp"

namespace corvane::testing_support {

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whole file as a string (empty when it cannot be read).
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The flatbuffer flatc writes for `json` (a Model in the schema's JSON form).
inline std::vector<std::uint8_t> tflite_from_json(const std::string& json) {
    TempDir dir;
    write_text(dir.path() / "model.json", json);
    const auto r = run_process({CORVANE_FLATC, "-b", "-o", dir.path().string(), CORVANE_TFLITE_SCHEMA,
                                (dir.path() / "model.json").string()});
    if (!r.ok()) throw std::runtime_error("flatc -b failed: " + r.stderr_data + r.stdout_data);
    // The schema names the extension of the files flatc writes.
    return read_bytes(dir.path() / "model.tflite");
}

// The JSON text flatc reads out of a model file (defaults written out).
inline std::string tflite_to_json(const std::filesystem::path& model) {
    TempDir dir;
    const auto copy = dir.path() / "model.tflite";
    std::filesystem::copy_file(model, copy);
    const auto r = run_process({CORVANE_FLATC, "--json", "--strict-json", "--raw-binary", "--defaults-json",
                                "-o", dir.path().string(), CORVANE_TFLITE_SCHEMA, "--", copy.string()});
    if (!r.ok()) throw std::runtime_error("flatc --json failed: " + r.stderr_data + r.stdout_data);
    std::ifstream in(dir.path() / "model.json");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A one-operator model: `x` -> operator of builtin `code` (or custom `code` when it is not a
// builtin name) -> `y`, both float32 [1, 2].
inline std::string one_operator_json(const std::string& code) {
    const bool custom = code.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos;
    const std::string opcode = custom ? R"({"deprecated_builtin_code": 32, "builtin_code": "CUSTOM", "custom_code": ")" +
                                            code + R"("})"
                                      : R"({"builtin_code": ")" + code + R"("})";
    return R"({"version": 3, "operator_codes": [)" + opcode + R"(], "buffers": [{}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": [1, 2]}, {"name": "y", "shape": [1, 2]}],
                     "inputs": [0], "outputs": [1],
                     "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]}]}]})";
}

}  // namespace corvane::testing_support
