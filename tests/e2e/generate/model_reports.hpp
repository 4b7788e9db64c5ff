// Reading what the end-to-end tests compare: a file's bytes, one row of the shared models'
// INDEX.md table, and a figure of an analyze report.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace e2e_reports {

inline std::string slurp(const std::filesystem::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One row of INDEX.md's model table, column title -> cell; empty when the file has no row.
inline std::map<std::string, std::string> index_row(const std::filesystem::path& index, const std::string& file) {
    std::ifstream in(index);
    std::vector<std::string> header;
    auto cells = [](const std::string& line) {
        std::vector<std::string> out;
        std::stringstream ss(line.substr(1));
        for (std::string c; std::getline(ss, c, '|');) {
            c.erase(0, c.find_first_not_of(' '));
            c.erase(c.find_last_not_of(' ') + 1);
            out.push_back(c);
        }
        return out;
    };
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| file |", 0) == 0) header = cells(line);
        else if (!header.empty() && line.rfind("| " + file + " |", 0) == 0) {
            std::map<std::string, std::string> row;
            const auto c = cells(line);
            for (std::size_t i = 0; i < header.size() && i < c.size(); ++i) row[header[i]] = c[i];
            return row;
        }
    }
    return {};
}

// The figure after "<key> :" in an analyze report (thousands separators dropped), or -1.
inline long long report_bytes(const std::string& report, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(report, m, std::regex("\n" + key + " *: +([0-9,]+)"))) return -1;
    std::string digits = m[1];
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    return std::stoll(digits);
}

}  // namespace e2e_reports
