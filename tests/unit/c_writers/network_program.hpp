// Runs of written networks against the shared reference data: the reference inputs and outputs
// of a model, and the written files built with the run-time library into a program run on the
// host or on the emulated Cortex-M4. Needs the run-time definitions of the C-writer tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/result_cache.hpp"
#include "unit/c_writers/c_writers_fixture.hpp"
#include "unit/support/rt_manifest.hpp"

namespace corvane::testing_support {

// The inputs of one model and seed of the shared reference manifest, and its outputs end to end.
struct ReferenceData {
    std::vector<std::vector<std::int8_t>> inputs;
    std::vector<std::int8_t> expected;
};
inline ReferenceData reference_data(const std::vector<std::map<std::string, std::string>>& manifest,
                                    const std::filesystem::path& reference, const std::string& model,
                                    const std::string& seed) {
    ReferenceData d;
    for (const auto& row : manifest) {
        if (row.at("model") != model || row.at("seed") != seed) continue;
        const auto bytes = rtdata::read_bytes(reference / row.at("file"));
        if (row.at("direction") == "in") d.inputs.push_back(bytes);
        else d.expected.insert(d.expected.end(), bytes.begin(), bytes.end());
    }
    return d;
}

// The bytes a generated program prints between "BEGIN-RESULTS" and "END-RESULTS", in hex.
inline std::vector<std::int8_t> parse_hex(const std::string& text) {
    std::vector<std::int8_t> bytes;
    const auto b = text.find("BEGIN-RESULTS"), e = text.find("END-RESULTS");
    if (b == std::string::npos || e == std::string::npos) return bytes;
    std::istringstream in(text.substr(b + 13, e - b - 13));
    std::string line;
    while (in >> line)
        for (size_t i = 0; i + 1 < line.size(); i += 2)
            bytes.push_back(std::int8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A written network (its C files in `out`, the run-time library copied beside them) built into
// a program and run, on the host or on the emulated Cortex-M4. On failure `log` says why and the
// result is empty.
struct NetworkProgram {
    std::filesystem::path out;
    std::vector<std::string> files;

    std::string sources() const {
        std::string s;
        for (const auto& f : files) s += " '" + (out / f).string() + "'";
        return s + " -I'" + (out / "corvane_rt" / "include").string() + "' -I'" + out.string() + "'";
    }
    std::filesystem::path host_program() const { return out / "net_host"; }

    bool run_on_host(std::vector<std::int8_t>& bytes, std::string& log) const {
        bytes.clear();
        if (run_logged("cc " + kStrictC + sources() + " '" + (out / "corvane_rt/lib/libcorvane_rt.a").string() +
                           "' -lm " + CORVANE_RT_HOST_LINK_FLAGS + " -o '" + host_program().string() + "'",
                       log) != 0)
            return false;
        if (run_logged("'" + host_program().string() + "'", log) != 0) return false;
        bytes = parse_hex(log);
        return true;
    }

    bool run_on_qemu(std::vector<std::int8_t>& bytes, std::string& log) const {
        bytes.clear();
        const std::filesystem::path qemu = std::filesystem::path(CORVANE_SOURCE_DIR) / "tools" / "runtime_qemu";
        const std::filesystem::path elf = out / "net.elf";
        if (run_logged("arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 -O2 " + kStrictC +
                           " -DCORVANE_RT_SEMIHOSTING" + sources() + " '" +
                           (qemu / "startup_mps2_an386.c").string() + "' -T '" + (qemu / "mps2_an386.ld").string() +
                           "' -nostartfiles --specs=nosys.specs '" + CORVANE_RT_CM4_LIBRARY +
                           "' -lm -lc -lgcc -o '" + elf.string() + "'",
                       log) != 0)
            return false;
        const auto board = cached_board_run(elf, 300);
        log = board.out + board.err;
        if (board.status != 0) {
            log = log.substr(0, 2000);
            return false;
        }
        bytes = parse_hex(log);
        return true;
    }
};

// Whether the Cortex-M4 tool chain, its run-time library and the emulator are here.
inline bool have_cortex_m4_run() {
    return have_tool("arm-none-eabi-gcc") && have_tool("qemu-system-arm") &&
           std::filesystem::exists(CORVANE_RT_CM4_LIBRARY);
}

}  // namespace corvane::testing_support
