// A model that does not fit the target device's memory is refused the same way by every command
// that makes code for it: analyze, generate and validate on the emulated board stop with
// E700(UnfeasibleAllocation), naming what overflows, and leave no output or workspace folder.
// The fixtures are fully connected float layers whose weights exceed the flash of the device
// (pelmol5: 512 KiB, pelmof4: 1 MiB), or fit it alone but not with the run-time code.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::run_program;
using corvane::testing_support::sh;

namespace {

// x[1, n_in] -> FULLY_CONNECTED -> y[1, n_out], float weights of n_in * n_out * 4 bytes.
fs::path dense_model(const fs::path& dir, const std::string& name, int n_in, int n_out) {
    std::string weights;
    weights.reserve(static_cast<std::size_t>(n_in) * n_out * 16);
    for (long i = 0; i < static_cast<long>(n_in) * n_out; ++i) weights += i ? ", 0, 0, 0, 60" : "0, 0, 0, 60";
    std::string bias;
    for (int o = 0; o < n_out; ++o) bias += o ? ", 0, 0, 0, 0" : "0, 0, 0, 0";
    const std::string json =
        R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 9, "builtin_code": "FULLY_CONNECTED"}],
        "buffers": [{}, {"data": [)" + weights + R"(]}, {"data": [)" + bias + R"(]}],
        "subgraphs": [{"tensors": [{"name": "x", "shape": [1, )" + std::to_string(n_in) + R"(]},
        {"name": "w", "shape": [)" + std::to_string(n_out) + ", " + std::to_string(n_in) + R"(], "buffer": 1},
        {"name": "b", "shape": [)" + std::to_string(n_out) + R"(], "buffer": 2},
        {"name": "y", "shape": [1, )" + std::to_string(n_out) + R"(]}], "inputs": [0], "outputs": [3],
        "operators": [{"opcode_index": 0, "inputs": [0, 1, 2], "outputs": [3],
        "builtin_options_type": "FullyConnectedOptions", "builtin_options": {}}]}]})";
    const fs::path model = dir / (name + ".tflite");
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
    return model;
}

}  // namespace

TEST(DeviceFit, AModelTooBigForTheDeviceIsRefusedAlikeByEveryCommand) {
    if (sh("command -v arm-none-eabi-gcc").status != 0) GTEST_SKIP() << "no arm-none-eabi-gcc (the sizing build)";
    corvane::testing_support::TempDir work;
    // 300 x 512 floats: 616,448 bytes of weights for 524,288 of flash.
    const fs::path big = dense_model(work.path(), "big", 300, 512);
    // 253 x 512: 520,192 bytes, under the flash alone, over it with the run-time code.
    const fs::path edge = dense_model(work.path(), "edge", 253, 512);
    // 520 x 512: 1,067,008 bytes for pelmof4's 1,048,576.
    const fs::path big_m4 = dense_model(work.path(), "big_m4", 520, 512);
    // 507 x 512: 1,040,384 bytes, under pelmof4's flash alone (and far under the emulated board's).
    const fs::path edge_m4 = dense_model(work.path(), "edge_m4", 507, 512);
    const std::string weights_l5 =
        "E700(UnfeasibleAllocation): The model does not fit the device: the weights pool \"weights\" needs 616,448 B "
        "(602.00 KiB) but the device pelmol5 has 524,288 B (512.00 KiB) of flash";
    const std::string program_l5 =
        "E700(UnfeasibleAllocation): The model does not fit the device: the program built for the device pelmol5 (the "
        "network, its weights and the run-time library) overflows its region 'FLASH' by ";
    const std::string program_f4 =
        "E700(UnfeasibleAllocation): The model does not fit the device: the program built for the device pelmof4 (the "
        "network, its weights and the run-time library) overflows its region 'FLASH' by ";
    const std::string weights_f4 =
        "E700(UnfeasibleAllocation): The model does not fit the device: the weights pool \"weights\" needs 1,067,008 "
        "B (1.02 MiB) but the device pelmof4 has 1,048,576 B (1.00 MiB) of flash";
    struct Case {
        std::vector<std::string> args;
        std::string line;  // the last line of standard output, or its beginning
    };
    std::vector<Case> cases{
        {{"analyze", "--target", "pelmol5", "-m", big.string()}, weights_l5},
        {{"generate", "--target", "pelmol5", "-m", big.string()}, weights_l5},
        {{"analyze", "--target", "pelmol5", "-m", edge.string()}, program_l5},
        {{"generate", "--target", "pelmol5", "-m", edge.string()}, program_l5},
        {{"analyze", "--target", "pelmof4", "-m", big_m4.string()}, weights_f4},
        {{"generate", "--target", "pelmof4", "-m", big_m4.string()}, weights_f4},
    };
    if (sh("command -v qemu-system-arm").status == 0) {
        cases.push_back({{"validate", "--mode", "target", "--target", "pelmof4", "-m", big_m4.string()}, weights_f4});
        // The board would run it; the device could not hold it: refused as generate refuses it.
        cases.push_back({{"generate", "--target", "pelmof4", "-m", edge_m4.string()}, program_f4});
        cases.push_back({{"validate", "--mode", "target", "--target", "pelmof4", "-m", edge_m4.string()}, program_f4});
    }
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const fs::path dir = work.path() / ("run" + std::to_string(n++));
        fs::create_directories(dir);
        const auto r = run_program(CORVANE_PROGRAM, c.args, dir.string());
        EXPECT_EQ(r.status, 255) << r.out;
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        const std::string last = out.substr(out.rfind('\n') + 1);
        EXPECT_EQ(last.substr(0, c.line.size()), c.line) << r.out;
        if (c.line == program_l5 || c.line == program_f4) {
            EXPECT_EQ(last.substr(last.size() - 2), "B)") << last;
        }
        EXPECT_TRUE(fs::is_empty(dir)) << "the run left files in " << dir;
    }
}
