// Whole int8 models written as C99 over the run-time library (strict flags), compiled for the
// host and for Cortex-M4, run natively and on qemu mps2-an386: the outputs equal TFLite Micro's
// byte for byte (network_tester's given input gives its expected_output_data.bin).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

#include "unit/support/rt_manifest.hpp"
#include "unit/support/rt_model_c.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_models_c {

namespace fs = std::filesystem;

namespace {

const fs::path kModelRunModels = fs::path(CORVANE_SHARED_MODELS);
const fs::path kReference = kModelRunModels / "reference";
const fs::path kRuntime = fs::path(CORVANE_SOURCE_DIR) / "runtime";
const fs::path kQemuDir = fs::path(CORVANE_SOURCE_DIR) / "tools" / "runtime_qemu";
// Turning off contraction keeps the compiler from fusing a multiply and an add into one operation
// with a single rounding, which could make float results differ between host and Cortex-M4. With
// -Werror, any warning in the written C fails the test.
const std::string kFlags = "-std=c99 -Wall -Wextra -Werror -ffp-contract=off";

using rtdata::read_bytes;
using rtdata::read_tsv;

// The shell's command -v exits with 0 only when it finds the tool, and its output is thrown away.
bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Returns 0 on success. Standard output and errors both go to the given file, which is overwritten
// on each call, so a caller must read a log before running the next command into it.
int run_model_command(const std::string& cmd, const fs::path& out) {
    return std::system((cmd + " > '" + out.string() + "' 2>&1").c_str());
}

using corvane::testing_support::slurp;

// The bytes printed in hex between the markers, one output after the other.
std::vector<int8_t> parse_hex(const std::string& text) {
    std::vector<int8_t> bytes;
    const auto b = text.find("BEGIN-RESULTS");
    const auto e = text.find("END-RESULTS");
    if (b == std::string::npos || e == std::string::npos) return bytes;
    // The 13 is the length of the opening marker, skipped at the start and taken off the length.
    // If either marker is absent, the function has already returned an empty vector.
    std::istringstream in(text.substr(b + 13, e - b - 13));
    std::string line;
    // Whitespace only separates tokens, so line breaks in the dump do not matter. Each pair of
    // digits is one byte: ff is read as 255 and stored as -1. An odd last digit is dropped.
    while (in >> line)
        for (size_t i = 0; i + 1 < line.size(); i += 2) bytes.push_back(int8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Both fields are compared as text with the manifest's columns, which is why a seed may be a word
// such as "given".
struct ModelRun {
    std::string model, seed;
};

TEST(RuntimeModelsC, HostAndQemuEqualTfLiteMicro) {
    if (!fs::exists(kReference / "MANIFEST.tsv")) GTEST_SKIP() << "no shared reference data at " << kReference;
    // The target half needs the compiler, the emulator and the Cortex-M4 library together. If one
    // is absent, the host half still runs and counts.
    const bool target = have("arm-none-eabi-gcc") && have("qemu-system-arm") && fs::exists(CORVANE_RT_CM4_LIBRARY);
    const auto manifest = read_tsv(kReference / "MANIFEST.tsv");
    const ModelRun runs[] = {{"tflite-micro/network_tester/network_model.tflite", "given"},
                        {"tflite-micro/hello_world_int8.tflite", "1"},
                        {"tflite-micro/micro_speech_quantized.tflite", "2"},
                        {"tinymaix/mnist_resnet_q.tflite", "1"},
                        {"tinymaix/cifar10_q.tflite", "3"}};
    // CORVANE_RT_KEEP_DIR keeps the written C programs there (for instruction counts).
    const char* keep = std::getenv("CORVANE_RT_KEEP_DIR");
    // The process id keeps test processes that run at the same time out of each other's files.
    const fs::path dir = keep ? fs::path(keep) : fs::temp_directory_path() / ("rt_models_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    int host_equal = 0, target_equal = 0;
    for (const auto& r : runs) {
        const fs::path model_file = kModelRunModels / "tflite" / r.model;
        // An absent model is passed over without a failure here; the minimum count at the end
        // limits how many may be.
        if (!fs::exists(model_file)) continue;
        const tflmin::Model model = tflmin::Model::load(model_file.string());
        std::vector<std::vector<int8_t>> inputs;
        std::vector<int8_t> expected;
        // Row order matters: inputs are handed to the writer in manifest order, and the outputs
        // are joined in that order to match the single run of bytes parse_hex returns.
        for (const auto& row : manifest) {
            if (row.at("model") != r.model || row.at("seed") != r.seed) continue;
            if (row.at("direction") == "in") inputs.push_back(read_bytes(kReference / row.at("file")));
            else {
                const auto o = read_bytes(kReference / row.at("file"));
                expected.insert(expected.end(), o.begin(), o.end());
            }
        }
        ASSERT_FALSE(inputs.empty()) << r.model;
        std::string why;
        const std::string c = rtc::ModelC(model).write(inputs, why);
        ASSERT_FALSE(c.empty()) << r.model << ": " << why;
        const std::string stem = fs::path(r.model).stem().string();
        const fs::path src = dir / (stem + ".c");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the compiler opens it.
        std::ofstream(src) << c;

        const fs::path host = dir / (stem + "_host"), log = dir / (stem + ".log");
        // The library follows the source because a linker resolves static libraries from left to
        // right. A failed assertion returns from the test at once, so the directory is not removed
        // and the sources and log stay on disk.
        ASSERT_EQ(run_model_command("cc " + kFlags + " -I'" + kRuntime.string() + "/include' '" + src.string() + "' '" +
                          CORVANE_RT_LIBRARY + "' -lm " + CORVANE_RT_HOST_LINK_FLAGS + " -o '" + host.string() + "'",
                      log),
                  0)
            << slurp(log);
        ASSERT_EQ(run_model_command("'" + host.string() + "'", log), 0) << slurp(log);
        const auto got = parse_hex(slurp(log));
        EXPECT_EQ(got, expected) << r.model << " on the host";
        // EXPECT_EQ lets the loop go on after a mismatch, so the remaining models still run and
        // the counts cover them all.
        host_equal += got == expected;

        if (!target) continue;
        const fs::path elf = dir / (stem + ".elf");
        // The default start files are left out, since the board's own startup source and linker
        // script are passed in their place.
        ASSERT_EQ(run_model_command("arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 -O2 " + kFlags +
                          " -DCORVANE_RT_SEMIHOSTING -I'" + kRuntime.string() + "/include' '" + src.string() + "' '" +
                          (kQemuDir / "startup_mps2_an386.c").string() + "' -T '" +
                          (kQemuDir / "mps2_an386.ld").string() + "' -nostartfiles --specs=nosys.specs '" +
                          CORVANE_RT_CM4_LIBRARY + "' -lm -lc -lgcc -o '" + elf.string() + "'",
                      log),
                  0)
            << slurp(log);
        ASSERT_EQ(run_model_command("'" + (kQemuDir / "run_on_qemu.sh").string() + "' '" + elf.string() + "' 300", log),
                  0)
            << slurp(log).substr(0, 2000);
        const auto on_target = parse_hex(slurp(log));
        EXPECT_EQ(on_target, expected) << r.model << " on qemu mps2-an386";
        target_equal += on_target == expected;
    }
    if (!keep) fs::remove_all(dir);
    std::cout << "[ counts  ] models equal on the host " << host_equal << ", on qemu " << target_equal
              << (target ? "" : " (no Cortex-M4 tool chain or qemu)") << "\n";
    // Four of the five listed models must match on the host, so a run with most models absent
    // cannot pass. The target count has no minimum, because the tools for it may not be installed.
    EXPECT_GE(host_equal, 4);
}

}  // namespace

}  // namespace unity_test_models_c
