// A model that does not fit the target device's memory is refused the same way by every command
// that makes code for it: analyze, generate and validate on the emulated board stop with
// E700(UnfeasibleAllocation), naming what overflows, and leave no output or workspace folder.
// The fixtures are fully connected float layers whose weights exceed the flash of the device
// (pelmol5: 512 KiB, pelmof4: 1 MiB), or fit it alone but not with the run-time code. The sizing
// links as a firmware does (--gc-sections): a model that fits with the code it calls is taken.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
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
    // 254 x 512: 522,240 bytes, under the flash alone, over it with the run-time code.
    const fs::path edge = dense_model(work.path(), "edge", 254, 512);
    // 520 x 512: 1,067,008 bytes for pelmof4's 1,048,576.
    const fs::path big_m4 = dense_model(work.path(), "big_m4", 520, 512);
    // 510 x 512: 1,046,528 bytes, under pelmof4's flash alone (and far under the emulated board's).
    const fs::path edge_m4 = dense_model(work.path(), "edge_m4", 510, 512);
    // 507 x 512: 1,040,384 bytes and the dense kernel's few KB fit the 1 MiB; the whole run-time
    // library (what a link without --gc-sections keeps) would not.
    const fs::path fits_m4 = dense_model(work.path(), "fits_m4", 507, 512);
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
    // The refusal names the model file after its kind, as the importers' refusals do.
    const auto on = [](const fs::path& model, const std::string& line) {
        const std::string head = "E700(UnfeasibleAllocation): ";
        return head + model.string() + ": " + line.substr(head.size());
    };
    struct Case {
        std::vector<std::string> args;
        std::string line;  // the last line of standard output, or its beginning; empty: the run succeeds
    };
    std::vector<Case> cases{
        {{"analyze", "--target", "pelmol5", "-m", big.string()}, on(big, weights_l5)},
        {{"generate", "--target", "pelmol5", "-m", big.string()}, on(big, weights_l5)},
        {{"analyze", "--target", "pelmol5", "-m", edge.string()}, on(edge, program_l5)},
        {{"generate", "--target", "pelmol5", "-m", edge.string()}, on(edge, program_l5)},
        {{"analyze", "--target", "pelmof4", "-m", big_m4.string()}, on(big_m4, weights_f4)},
        {{"generate", "--target", "pelmof4", "-m", big_m4.string()}, on(big_m4, weights_f4)},
        {{"generate", "--target", "pelmof4", "-m", fits_m4.string()}, ""},
    };
    if (sh("command -v qemu-system-arm").status == 0) {
        cases.push_back({{"validate", "--mode", "target", "--target", "pelmof4", "-m", big_m4.string()}, on(big_m4, weights_f4)});
        // The board would run it; the device could not hold it: refused as generate refuses it.
        cases.push_back({{"generate", "--target", "pelmof4", "-m", edge_m4.string()}, on(edge_m4, program_f4)});
        cases.push_back({{"validate", "--mode", "target", "--target", "pelmof4", "-m", edge_m4.string()}, on(edge_m4, program_f4)});
    }
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const fs::path dir = work.path() / ("run" + std::to_string(n++));
        fs::create_directories(dir);
        const auto r = run_program(CORVANE_PROGRAM, c.args, dir.string());
        if (c.line.empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
            continue;
        }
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

namespace {

// The sections of an ELF file as `arm-none-eabi-size -A` lists them (name -> bytes).
std::map<std::string, long long> elf_sections(const fs::path& elf) {
    std::map<std::string, long long> sizes;
    std::istringstream lines(sh("arm-none-eabi-size -A '" + elf.string() + "'").out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name;
        long long size = 0;
        if (words >> name >> size && name.rfind('.', 0) == 0) sizes[name] = size;
    }
    return sizes;
}

long long figure(const std::string& cell) {
    std::string digits;
    for (char c : cell)
        if (c != ',') digits += c;
    return std::stoll(digits);
}

}  // namespace

// The summary's flash and RAM totals are what the network, its weights, buffers and run-time code
// take in a firmware built as the README builds one (its recipe, run as written, --gc-sections):
// they may fall short only by the firmware's own start-up and main, never exceed it.
TEST(DeviceFit, TheReportsTotalsAreTheFirmwareTheReadmeLinks) {
    if (sh("command -v arm-none-eabi-gcc").status != 0) GTEST_SKIP() << "no arm-none-eabi-gcc";
    const fs::path models = fs::path(CORVANE_SHARED_MODELS);
    const fs::path source = fs::path(CORVANE_SOURCE_DIR);
    // The README's firmware command, its continuation lines joined.
    std::string recipe;
    {
        std::ifstream in(source / "README.md");
        const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t at = readme.find("A firmware for the mps2-an386 board");
        ASSERT_NE(at, std::string::npos) << "README has no firmware recipe";
        at = readme.find("```sh\n", at) + 6;
        std::istringstream block(readme.substr(at, readme.find("```", at) - at));
        for (std::string line; std::getline(block, line);) {
            const bool more = !line.empty() && line.back() == '\\';
            recipe += more ? line.substr(0, line.size() - 1) : line;
            if (!more) break;
        }
        ASSERT_NE(recipe.find("--gc-sections"), std::string::npos) << recipe;
    }
    for (const char* model : {"tflite/tinymaix/mnist_dw_q.tflite", "tflite/tflite-micro/hello_world_float.tflite"}) {
        SCOPED_TRACE(model);
        if (!fs::exists(models / model)) GTEST_SKIP() << "no shared model " << model;
        corvane::testing_support::TempDir work;
        const fs::path w = work.path();
        const auto gen = run_program(CORVANE_PROGRAM,
                                     {"generate", "-m", (models / model).string(), "--target", "pelmof4", "-o", "out",
                                      "-w", "ws"},
                                     w.string());
        ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
        std::smatch m;
        const std::string report = corvane::testing_support::slurp(w / "out" / "network_generate_report.txt");
        ASSERT_TRUE(std::regex_search(report, m, std::regex("\n  TOTAL +([0-9,]+) +([0-9,]+) *\n"))) << report;
        const long long flash = figure(m[1]), ram = figure(m[2]);
        std::ofstream(w / "main.c") << "#include \"network.h\"\n"
                                       "static union { double d; ai_u8 b[AI_NETWORK_ACTIVATIONS_SIZE]; } act;\n"
                                       "int main(void) {\n"
                                       "    ai_handle net = 0, pools[1] = {act.b};\n"
                                       "    ai_size sizes[1] = {AI_NETWORK_ACTIVATIONS_SIZE};\n"
                                       "    if (network_create(&net).type != AI_ERROR_NONE) return 2;\n"
                                       "    if (!network_init(net, pools, sizes, AI_NETWORK_ACTIVATIONS_COUNT, NULL, 0)) return 3;\n"
                                       "    return network_run(net, NULL, NULL) == 1 ? 0 : 4;\n"
                                       "}\n";
        fs::copy_file(source / "tools" / "runtime_qemu" / "startup_mps2_an386.c", w / "startup.c");
        fs::copy_file(source / "tools" / "runtime_qemu" / "mps2_an386.ld", w / "board.ld");
        const auto link = sh("cd '" + w.string() + "' && " + recipe);
        ASSERT_EQ(link.status, 0) << recipe << "\n" << link.out;
        auto s = elf_sections(w / "firmware.elf");
        const long long fw_flash = s[".text"] + s[".rodata"] + s[".ARM.exidx"] + s[".data"];
        const long long fw_ram = s[".data"] + s[".bss"];
        EXPECT_LE(flash, fw_flash);
        EXPECT_GE(flash, fw_flash - 4096) << "the firmware's start-up and main are not that large";
        EXPECT_LE(ram, fw_ram);
        EXPECT_GE(ram, fw_ram - 512);
    }
}
