// Shared by the tests of int8 TFLite convolutions that grouped_conv_models.py writes (flatc's JSON
// form): the cases file the script reads, the kernel a network names, and the run of a model on
// the emulated Cortex-M4 against TensorFlow Lite Micro's output bytes.
#pragma once

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace flatc_conv {

namespace fs = std::filesystem;

const std::string kScript = std::string(CORVANE_SOURCE_DIR) + "/tests/e2e/generate/grouped_conv_models.py";
// TensorFlow Lite Micro's reference kernels.
const fs::path kRunner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

// The script's cases: {"name": NAME, FIELDS, "seed": n}, the seeds counted from `seed`.
inline std::string cases_json(const std::vector<std::pair<std::string, std::string>>& name_fields, int seed) {
    std::string s = "[";
    for (const auto& [name, fields] : name_fields)
        s += std::string(s.size() > 1 ? "," : "") + R"({"name":")" + name + R"(",)" + fields + R"(,"seed":)" +
             std::to_string(seed++) + "}";
    return s + "]";
}

// The script's models for `name_fields` (cases_json) written into `work` as NAME.tflite with their
// inputs NAME.in.bin, and a generate job per model and C interface.
inline void write_models(const fs::path& work, const std::vector<std::pair<std::string, std::string>>& name_fields, int seed,
                         std::vector<generate_jobs::Job>& jobs) {
    std::ofstream(work / "cases.json") << cases_json(name_fields, seed);
    const auto made = generate_jobs::sh("/usr/bin/python3 '" + kScript + "' '" + (work / "cases.json").string() + "' '" +
                                        work.string() + "'");
    ASSERT_EQ(made.status, 0) << made.out;
    for (const auto& [name, fields] : name_fields) {
        corvane::testing_support::write_bytes(
            work / (name + ".tflite"), corvane::testing_support::tflite_from_json(generate_jobs::slurp(work / (name + ".json"))));
        generate_jobs::add_jobs(jobs, name, work / (name + ".tflite"), work);
    }
}

// Whether a network's sources (network.c and network_lite.c) name `kernel`: a call, or a layer
// record's forward function.
inline bool names_kernel(const fs::path& out, const std::string& kernel) {
    const std::string text = generate_jobs::slurp(out / "network.c") + generate_jobs::slurp(out / "network_lite.c");
    for (std::size_t at = text.find(kernel); at != std::string::npos; at = text.find(kernel, at + 1)) {
        const char next = at + kernel.size() < text.size() ? text[at + kernel.size()] : ' ';
        if (!std::isalnum(static_cast<unsigned char>(next)) && next != '_') return true;
    }
    return false;
}

// `model` through `validate --mode target` on the emulated Cortex-M4 in folder `t` (the library
// the target ships) against `ref_hex`, the framework's output bytes for the int8 `input` of shape
// `in_shape` (output `out_shape`; numpy's text): max_lsb 0, and the network names `kernel`.
inline void expect_board_equals(const fs::path& model, const fs::path& input, const std::string& in_shape,
                                const std::string& out_shape, const std::string& ref_hex, const fs::path& t,
                                const std::vector<std::string>& options, const std::string& kernel) {
    using generate_jobs::sh;
    fs::create_directories(t);
    std::ofstream(t / "ref.hex") << ref_hex;
    const auto npy = sh("cd '" + t.string() + "' && /usr/bin/python3 -c \"import numpy as np\n"
                        "np.save('in.npy', np.fromfile('" + input.string() + "', np.int8).reshape(" + in_shape + "))\n"
                        "np.save('out.npy', np.frombuffer(bytes.fromhex(open('ref.hex').read()), np.int8)"
                        ".reshape(" + out_shape + "))\"");
    ASSERT_EQ(npy.status, 0) << npy.out;
    std::vector<std::string> args = {"validate", "--mode", "target", "--target", "pelmof4"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-m", model.string(), "-o", (t / "o").string(), "-w", (t / "w").string(), "--valinput",
                             (t / "in.npy").string(), "--valoutput", (t / "out.npy").string()});
    const auto run = corvane::testing_support::run_program(CORVANE_PROGRAM, args, t.string());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Running the generated C model on the mps2-an386 Cortex-M4"), std::string::npos) << run.out;
    EXPECT_TRUE(names_kernel(t / "o", kernel)) << "no " << kernel;
    const auto report = run.out.find("Accuracy report #1 for the generated target C-model");
    ASSERT_NE(report, std::string::npos) << run.out;
    EXPECT_NE(run.out.find("max_lsb=0 ", report), std::string::npos) << run.out.substr(report, 600);
    EXPECT_LT(run.out.find("max_lsb=0 ", report), run.out.find("Accuracy report #1 for the reference model")) << run.out;
}

}  // namespace flatc_conv
