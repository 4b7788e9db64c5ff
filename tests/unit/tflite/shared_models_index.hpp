// The rows of ../shared/models/INDEX.md for the TFLite models (or those under another folder):
// operator counts by type, input and output tensors as "type[d0,d1,...]".
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::testing_support {

struct IndexRow {
    std::map<std::string, int> operators;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

inline std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

inline std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(' ');
    const auto e = s.find_last_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

inline std::map<std::string, IndexRow> read_index(const std::filesystem::path& models,
                                                  const std::string& folder = "tflite/") {
    std::map<std::string, IndexRow> rows;
    std::ifstream in(models / "INDEX.md");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("| " + folder, 0) != 0) continue;
        std::vector<std::string> cols;
        std::stringstream ss(line.substr(1));
        std::string col;
        while (std::getline(ss, col, '|')) cols.push_back(trim(col));
        IndexRow row;
        for (const auto& entry : split(cols.at(5), ' ')) {
            const auto colon = entry.rfind(':');
            std::string type = entry.substr(0, colon);
            if (type.rfind("CUSTOM:", 0) == 0) type = type.substr(7);
            row.operators[type] += std::stoi(entry.substr(colon + 1));
        }
        row.inputs = split(cols.at(3), ';');
        row.outputs = split(cols.at(4), ';');
        rows[cols.at(0)] = row;
    }
    return rows;
}

}  // namespace corvane::testing_support
