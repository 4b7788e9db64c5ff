// What the kernel tests that build a numpy script case by case share: integers written as a
// Python list, and the rows of numbers the script printed read back one case per line.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::testing_support {

template <typename T>
std::string py_list(const std::vector<T>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s + "]";
}

// `count` rows, the numbers of each of the first `count` lines of `out`; a line the script did
// not print gives an empty row, so the case it belongs to fails on its values.
inline std::vector<std::vector<double>> number_rows(const std::string& out, std::size_t count) {
    std::vector<std::vector<double>> rows(count);
    std::istringstream lines(out);
    for (auto& row : rows) {
        std::string line;
        std::getline(lines, line);
        std::istringstream values(line);
        for (double v; values >> v;) row.push_back(v);
    }
    return rows;
}

}  // namespace corvane::testing_support
