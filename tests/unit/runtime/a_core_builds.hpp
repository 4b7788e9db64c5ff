// The Cortex-A builds of the run-time library the build made, read from the list CMake hands
// the runtime tests (core=tool prefix=library=kernel program, comma-separated).
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace corvane::rt_tests {

struct ACoreBuild {
    std::string core, prefix, library, program;
};

inline std::vector<ACoreBuild> a_core_builds(const std::string& list) {
    std::vector<ACoreBuild> builds;
    std::stringstream ss(list);
    std::string row;
    while (std::getline(ss, row, ',')) {
        std::vector<std::string> f;
        std::stringstream rs(row);
        std::string field;
        while (std::getline(rs, field, '=')) f.push_back(field);
        if (f.size() == 4) builds.push_back({f[0], f[1], f[2], f[3]});
    }
    return builds;
}

}  // namespace corvane::rt_tests
