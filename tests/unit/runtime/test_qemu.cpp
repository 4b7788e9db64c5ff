// The kernel program on the emulated Cortex-M4 board (mps2-an386, semihosting) prints the same
// bytes as on the host: int8 kernels and the library's float functions agree bit for bit. The
// Cortex-A builds run the same program under the user-mode emulators.
#include <gtest/gtest.h>

#include "a_core_builds.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace unity_test_qemu {

namespace fs = std::filesystem;

namespace {

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

std::string run_capture(const std::string& cmd, int* status) {
    const fs::path out = fs::temp_directory_path() / ("rt_run_" + std::to_string(::getpid()) + ".txt");
    *status = std::system((cmd + " > '" + out.string() + "' 2>&1").c_str());
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    fs::remove(out);
    return ss.str();
}

// The lines between the two markers, carriage returns dropped.
std::string results(const std::string& text) {
    std::string clean;
    for (char c : text)
        if (c != '\r') clean += c;
    const auto b = clean.find("BEGIN-RESULTS\n");
    const auto e = clean.find("END-RESULTS");
    if (b == std::string::npos || e == std::string::npos || e < b) return {};
    return clean.substr(b, e - b);
}

// The program's lines by their names: name -> the bytes after it.
std::map<std::string, std::string> named_lines(const std::string& text) {
    std::map<std::string, std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto sp = line.find(' ');
        if (sp != std::string::npos) lines[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return lines;
}

TEST(RuntimeQemu, CortexM4KernelsEqualHost) {
    const std::string elf = CORVANE_RT_CM4_PROGRAM;
    if (elf.empty() || !fs::exists(elf)) GTEST_SKIP() << "no Cortex-M4 build (arm-none-eabi tool chain absent)";
    if (!have("qemu-system-arm")) GTEST_SKIP() << "qemu-system-arm absent";
    int host_status = 0, target_status = 0;
    const std::string host = results(run_capture(std::string("'" CORVANE_RT_HOST_PROGRAM "'"), &host_status));
    const std::string target = results(run_capture(
        "'" CORVANE_SOURCE_DIR "/tools/runtime_qemu/run_on_qemu.sh' '" + elf + "' 120",
        &target_status));
    ASSERT_EQ(host_status, 0);
    ASSERT_EQ(target_status, 0) << "the emulated program failed";
    ASSERT_GT(host.size(), 1000u);
    // Every kernel group printed something.
    for (const char* k : {"conv2d_s8", "dw_dm_s8", "dense_s8", "softmax_s8", "add_s8", "mul_s8", "maxpool_s8",
                          "conv2d_f32", "conv2d_f32_unaligned", "tanh_f32", "sigmoid_f32", "softmax_f32",
                          "quantize_s8_zlo", "quantize_u8_z255"})
        EXPECT_NE(host.find(std::string("\n") + k + " "), std::string::npos) << k;
    EXPECT_EQ(host.find("quantize_refused"), std::string::npos);
    EXPECT_EQ(target, host);
}

// The overlay table's layers: each line computed in a shared buffer equals its `_apart` line
// (buffers of its own), and `also`'s line of that name where given.
const char* const kOverlayRows[] = {"tab_overlay_dw_s12", "tab_overlay_dw_ch17", "tab_overlay_conv_pairs_down",
                                    "tab_overlay_conv_blocks", "tab_overlay_dw_whole_pixels"};
void expect_overlay_lines(const std::string& where, const std::map<std::string, std::string>& lines,
                          const std::map<std::string, std::string>* also = nullptr) {
    for (const char* k : kOverlayRows) {
        const auto shared = lines.find(k), apart = lines.find(std::string(k) + "_apart");
        ASSERT_NE(shared, lines.end()) << where << ": " << k;
        ASSERT_NE(apart, lines.end()) << where << ": " << k;
        EXPECT_EQ(shared->second, apart->second) << where << ": " << k;
        if (!also) continue;
        ASSERT_TRUE(also->count(k)) << k;
        EXPECT_EQ(shared->second, also->at(k)) << where << ": " << k;
    }
}

// A convolution whose output the generator laid over its input (at the distance it chose) gives
// the bytes it gives from buffers of its own, on the board's DSP bodies as on the host. The
// depthwise body (four channels over the whole image at a time) and the direct one (channel
// pairs stored as they go, pixels paired down a column) overwrote inputs that later channels or
// the pixel's own window still read.
TEST(RuntimeQemu, OverlaidOutputsEqualTheirOwnBuffers) {
    const std::string elf = CORVANE_RT_CM4_PROGRAM;
    int host_status = 0;
    const auto host = named_lines(results(run_capture(std::string("'" CORVANE_RT_HOST_PROGRAM "'"), &host_status)));
    ASSERT_EQ(host_status, 0);
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> runs = {{"host", host}};
    if (!elf.empty() && fs::exists(elf) && have("qemu-system-arm")) {
        int target_status = 0;
        runs.emplace_back("Cortex-M4", named_lines(results(run_capture(
                                           "'" CORVANE_SOURCE_DIR "/tools/runtime_qemu/run_on_qemu.sh' '" + elf + "' 120",
                                           &target_status))));
        ASSERT_EQ(target_status, 0) << "the emulated program failed";
    } else {
        std::cout << "[  SKIPPED ] the board's run: no Cortex-M4 build or qemu-system-arm\n";
    }
    for (const auto& [where, lines] : runs) expect_overlay_lines(where, lines);
}

// The same overlaid layers with the library and the program compiled together at -O3 and with
// link-time optimisation, on the host and for the board: a body that declared its output restrict
// while it lies over the input would let the compiler move a load past a store. The lines must
// still equal the buffers-apart lines, and the shipped -O2 program's.
TEST(RuntimeQemu, OverlaidOutputsKeepTheirBytesAtO3WithLinkTimeOptimisation) {
    if (!have("cc")) GTEST_SKIP() << "no host C compiler";
    const fs::path work = fs::temp_directory_path() / ("rt_overlay_o3_" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    const std::string rt = CORVANE_SOURCE_DIR "/runtime", qemu = CORVANE_SOURCE_DIR "/tools/runtime_qemu";
    const std::string common = " -O3 -flto -std=c99 -Wall -Wextra -ffp-contract=off -I'" + rt + "/include' '" + qemu +
                               "/kernel_program.c' '" + rt + "'/src/*.c";
    int status = 0;
    const std::string built = run_capture("cc" + common + " -lm -o '" + (work / "host").string() + "'", &status);
    ASSERT_EQ(status, 0) << built;
    std::vector<std::pair<std::string, std::string>> commands = {{"host -O3 -flto", "'" + (work / "host").string() + "'"}};
    if (have("arm-none-eabi-gcc") && have("qemu-system-arm")) {
        const std::string elf = (work / "kernel_program.elf").string();
        const std::string arm = run_capture(
            "arm-none-eabi-gcc -mthumb -mcpu=cortex-m4 -mfloat-abi=hard -mfpu=fpv4-sp-d16 -DCORVANE_RT_SEMIHOSTING" + common +
                " '" + qemu + "/startup_mps2_an386.c' -T '" + qemu + "/mps2_an386.ld' -nostartfiles --specs=nosys.specs -lm -lc -lgcc -o '" +
                elf + "'",
            &status);
        ASSERT_EQ(status, 0) << arm;
        commands.emplace_back("Cortex-M4 -O3 -flto", "'" CORVANE_SOURCE_DIR "/tools/runtime_qemu/run_on_qemu.sh' '" + elf + "' 120");
    } else {
        std::cout << "[  SKIPPED ] the board's run: no Cortex-M4 tool chain or qemu-system-arm\n";
    }
    int shipped_status = 0;
    const auto shipped = named_lines(results(run_capture(std::string("'" CORVANE_RT_HOST_PROGRAM "'"), &shipped_status)));
    ASSERT_EQ(shipped_status, 0);
    for (const auto& [where, command] : commands) {
        int run_status = 0;
        const auto lines = named_lines(results(run_capture(command, &run_status)));
        ASSERT_EQ(run_status, 0) << where;
        expect_overlay_lines(where, lines, &shipped);
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// Each int8 convolution of the program's table run again through its entry's _rq form, handed
// the channels' pairs as the generated tables hold them: the same bytes as from the scales (on
// the host here; the board tests above and below hold the board's _rq lines to the host's).
TEST(RuntimeQemu, TablePairEntriesRepeatTheScaleEntries) {
    int status = 0;
    const std::string host = results(run_capture(std::string("'" CORVANE_RT_HOST_PROGRAM "'"), &status));
    ASSERT_EQ(status, 0);
    const auto lines = named_lines(host);
    std::size_t pairs = 0;
    for (const auto& [name, bytes] : lines) {
        if (name.size() < 4 || name.compare(name.size() - 3, 3, "_rq") != 0 || name.rfind("tab_", 0) != 0) continue;
        const auto scale = lines.find(name.substr(0, name.size() - 3));
        ASSERT_NE(scale, lines.end()) << name;
        EXPECT_EQ(bytes, scale->second) << name;
        ++pairs;
    }
    EXPECT_GE(pairs, 40u);
    for (const char* k : {"tab_pw_fold_pairs_rq", "tab_conv_fold_pairs_rq", "tab_dw_fold_pairs_rq", "tab_dw_dilated_rq"})
        EXPECT_TRUE(lines.count(k)) << k;
}

// The shipped Cortex-M4 library holds the DSP bodies (dual multiply-accumulates the portable
// build, CORVANE_RT_PORTABLE, has none of); the kernel program linked with the portable build
// prints the host's bytes on the board too, so both bodies are checked against the same bytes.
TEST(RuntimeQemu, DspBodiesGiveThePortableBytes) {
    const std::string elf = CORVANE_RT_CM4_PORTABLE_PROGRAM;
    if (elf.empty() || !fs::exists(elf)) GTEST_SKIP() << "no Cortex-M4 build (arm-none-eabi tool chain absent)";
    if (!have("qemu-system-arm") || !have("arm-none-eabi-objdump")) GTEST_SKIP() << "qemu-system-arm or objdump absent";
    int status = 0;
    const auto smlad = [&](const std::string& lib) {
        const std::string dis = run_capture("arm-none-eabi-objdump -d '" + lib + "'", &status);
        EXPECT_EQ(status, 0) << lib;
        std::size_t n = 0;
        for (std::size_t at = dis.find("\tsmlad\t"); at != std::string::npos; at = dis.find("\tsmlad\t", at + 1)) ++n;
        return n;
    };
    EXPECT_GE(smlad(CORVANE_RT_CM4_LIBRARY), 16u) << "the shipped build has no SMLAD: its DSP bodies are not compiled in";
    EXPECT_EQ(smlad(CORVANE_RT_CM4_PORTABLE_LIBRARY), 0u);
    int host_status = 0, target_status = 0;
    const std::string host = results(run_capture(std::string("'" CORVANE_RT_HOST_PROGRAM "'"), &host_status));
    const std::string target = results(
        run_capture("'" CORVANE_SOURCE_DIR "/tools/runtime_qemu/run_on_qemu.sh' '" + elf + "' 120", &target_status));
    ASSERT_EQ(host_status, 0);
    ASSERT_EQ(target_status, 0) << "the emulated program failed";
    for (const char* k : {"dense_s8", "dense_s8_tails", "dense_rq_tails", "dense_rq_one_input", "dense_rq_deep_shift", "dense_rq_pairs",
                          "dense_rq_odd_rows", "dense_rq_stretches", "dense_rq_one_wide", "dense_rq_small_sums", "conv2d_s8", "conv2d_s8_tails", "pw_s8_col", "pw_s8_col_tails",
                          "tab_pw_odd", "tab_pw_edges", "tab_conv_rgb", "tab_conv_edges", "tab_conv_direct_s2", "tab_conv_direct_edges", "tab_conv_direct_rows_words",
                          "tab_conv_gray_s2", "tab_conv_gray_4x2", "tab_conv_rgb_5x5_s2", "tab_conv_tail2_even", "tab_conv_tail3_blocks",
                          "tab_conv_tail2_one_wide", "tab_conv_tail3_one_wide", "tab_pw_tail3", "tab_pw_tail2_odd", "tab_conv_odd_pixel_rgb", "tab_conv_odd_pixel_words",
                          "tab_conv_rowcol_5x5", "tab_conv_rowcol_s2_edges", "tab_conv_rowcol_narrow", "tab_conv_rowcol_blocks", "tab_dw_s1p1", "tab_dw_edges",
                          "tab_dw_dilated_s2", "tab_dw_2x2_s2", "tab_dw_5x3_edges", "tab_dw_narrow", "tab_dw_s2_both_edges", "tab_dw_pad_beyond",
                          "tab_dw_5x5_short",
                          "tab_pw_fold_pairs_rq", "tab_conv_fold_pairs_rq", "tab_dw_fold_pairs_rq", "tab_dw_fold_small", "tab_conv_edges_rq",
                          "tab_add_residual", "tab_add_residual_first", "tab_pool_ch7_pad_max", "tab_pool_ch13_s2_pad_avg_count_pad", "tab_pool_big_low_avg",
                          "tab_pool_big_high_mean", "tab_pool_ch16_wide_lite_rescaled", "tab_pool_ch13_s2_pad_lite_min",
                          // The layer form requantised in float (an ONNX layer): columns, direct, depthwise.
                          "tab_pw_odd_float", "tab_pw_fold_ends_float", "tab_conv_rgb_float", "tab_conv_direct_s2_float",
                          "tab_conv_edges_float", "tab_dw_edges_float", "tab_dw_dilated_s2_float", "tab_dw_two_blocks_float",
                          "dense_rq_tails_float", "dense_rq_tails_ch_float", "dense_rq_one_input_float",
                          "dense_rq_no_group_ch_float", "dense_rq_no_bias_float", "dense_rq_no_bias_ch_float",
                          "dense_rq_deep_shift_float", "dense_rq_high_ch_float"})
        EXPECT_NE(host.find(std::string("\n") + k + " "), std::string::npos) << k;
    EXPECT_EQ(target, host);
}

TEST(RuntimeQemu, CortexAKernelsEqualHost) {
    const auto builds = corvane::rt_tests::a_core_builds(CORVANE_RT_A_CORE_BUILDS);
    if (builds.empty()) GTEST_SKIP() << "no Cortex-A build (arm-linux-gnueabihf and aarch64-linux-gnu tool chains absent)";
    int host_status = 0;
    const std::string host = results(run_capture(std::string("'" CORVANE_RT_HOST_PROGRAM "'"), &host_status));
    ASSERT_EQ(host_status, 0);
    ASSERT_GT(host.size(), 1000u);
    for (const auto& b : builds) {
        SCOPED_TRACE(b.core);
        const std::string emulator = b.core == "cortex_a35" ? "qemu-aarch64" : "qemu-arm";
        if (!have(emulator)) {
            std::cout << "[  SKIPPED ] " << b.core << ": " << emulator << " absent\n";
            continue;
        }
        ASSERT_TRUE(fs::exists(b.program)) << b.program;
        const std::string cpu = b.core == "cortex_a35" ? "cortex-a35" : "cortex-a7";
        int status = 0;
        const std::string target = results(run_capture(emulator + " -cpu " + cpu + " '" + b.program + "'", &status));
        ASSERT_EQ(status, 0) << "the emulated program failed";
        EXPECT_EQ(target, host);
    }
}

}  // namespace

}  // namespace unity_test_qemu
