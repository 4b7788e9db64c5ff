// The generated C model run by validate: real int8 models written by the C writers, built with
// the run-time library and run on this machine and on the emulated Cortex-M4 board; the outputs
// equal TensorFlow Lite Micro's bytes, the board's equal the host's, and a crashing or unbuildable
// model is a clear error.
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "passes/backend/validation/c_ai_runner.hpp"
#include "passes/backend/validation/tflite_runner.hpp"
#include "irs/report/report.hpp"
#include "passes/pass_registry.hpp"
#include "utilities/subprocess.hpp"
#include "unit/validation/validation_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::CWriterRun;
using testing_support::have_tool;
using validation_fixture::run_pass;
using validation_fixture::write_model;

// Flattens what the last run of the pass stored under TARGET_C, so it has to be called after
// run_pass and before the store is cleared. The values are read as int8, which limits it to int8
// models. With no stored outputs n is 0 and the result is empty, which a comparison with a real
// reference then reports.
std::vector<std::int8_t> output_bytes(CWriterRun& run) {
    const auto& outs = run.ir.get_input_output()->get_data(IOType::OUTPUT, RunPlatform::TARGET_C);
    std::vector<std::int8_t> got;
    // Samples first: output after output within a sample, as the reference lists them.
    const std::int64_t n = outs.empty() ? 0 : outs[0].dim(0);
    for (std::int64_t b = 0; b < n; ++b)
        for (const auto& o : outs) {
            const auto v = o.view<std::int8_t>();
            // The values one sample takes in this output. An output of shape {3, 4} holds 12
            // values, so per is 4 and sample 1 copies values 4 to 7. The sample count comes from
            // the first output, so the others must have the same first dimension.
            const std::size_t per = v.size() / std::size_t(n);
            got.insert(got.end(), v.begin() + std::ptrdiff_t(std::size_t(b) * per), v.begin() + std::ptrdiff_t((b + 1) * per));
        }
    return got;
}

// The host run is held against the stored reference bytes and the board run against the host run,
// so a failure tells whether the generated C or the change of machine is at fault. A machine
// without the cross tools still checks the host half.
TEST(CAiRunnerRun, HostAndEmulatedBoardGiveTfliteMicrosBytes) {
    // Without the shared models there is nothing to count: skip, as the other model tests do.
    if (!std::filesystem::is_directory(CORVANE_SHARED_MODELS)) GTEST_SKIP() << "no shared models at " << CORVANE_SHARED_MODELS;
    if (!have_tool("cc")) GTEST_SKIP() << "no C compiler";
    int host_models = 0, board_models = 0;
    for (const char* name : {"tflite-micro/hello_world_int8.tflite", "tflite-micro/network_tester/network_model.tflite",
                             "tflite-micro/micro_speech_quantized.tflite"}) {
        SCOPED_TRACE(name);
        CWriterRun run;
        const auto mc = write_model(run, name);
        // A model that write_model gives nothing for is passed over; the expectation on
        // host_models at the end keeps the test from passing with no model compared.
        if (!mc) continue;
        run.context().set_option("validate.mode", "HOST");
        run_pass(run, "CAiRunner");
        const auto host = output_bytes(run);
        EXPECT_EQ(host, mc->expected);
        // The comparison is made again as a number, 1 for equal and 0 for not, because EXPECT_EQ
        // records a failure and goes on.
        host_models += host == mc->expected;
        EXPECT_NE(run.ir.get_report()->execution_report().find("sample(s)"), std::string::npos);
        if (!have_tool("arm-none-eabi-gcc") || !have_tool("qemu-system-arm")) continue;
        // The same CWriterRun now serves a second run of the pass. The call is a static one, so it
        // acts on what the pass class shares and not on this run object.
        AIPass::clear();
        run.context().set_option("validate.mode", "TARGET");
        // Emptying the host's outputs first means that the comparison below can hold only for
        // bytes the board run stored. Left in place, they would equal themselves if the board run
        // stored nothing.
        run.ir.get_input_output()->set_data(IOType::OUTPUT, RunPlatform::TARGET_C, {});
        run_pass(run, "CAiRunner");
        EXPECT_EQ(output_bytes(run), host) << "the board differs from the host";
        board_models += output_bytes(run) == host;
    }
    std::printf("[ counts  ] generated models equal to TFLite Micro on the host: %d, board equal to host: %d\n",
                host_models, board_models);
    EXPECT_GE(host_models, 1);
}

// The copy beside the written sources is deleted between writing and running, so the build has to
// find the run-time library elsewhere, and the reference bytes show that what it found computes
// the same. remove_all is no error where the folder does not exist.
TEST(CAiRunnerRun, WithoutACopyOfTheRunTimeLibraryTheInstalledOneIsUsed) {
    if (!have_tool("cc")) GTEST_SKIP() << "no C compiler";
    CWriterRun run;
    const auto mc = write_model(run, "tflite-micro/hello_world_int8.tflite");
    if (!mc) GTEST_SKIP() << "no shared models";
    fs::remove_all(run.out / "corvane_rt");
    run.context().set_option("validate.mode", "HOST");
    run_pass(run, "CAiRunner");
    EXPECT_EQ(output_bytes(run), mc->expected);
}

// The files `corvane generate` writes, run by the pass on this machine and on the emulated board:
// float and int8 alike, the board's bytes equal the host's, and the host's equal TFLite Micro's
// (int8 exactly, float within 1e-5).
TEST(CAiRunnerRun, GeneratedFilesOfFloatAndInt8ModelsAgreeOnHostAndBoard) {
    // Without the shared models there is nothing to count: skip, as the other model tests do.
    if (!std::filesystem::is_directory(CORVANE_SHARED_MODELS)) GTEST_SKIP() << "no shared models at " << CORVANE_SHARED_MODELS;
    if (!have_tool("cc") || !fs::exists(CORVANE_PROGRAM)) GTEST_SKIP() << "no C compiler or no corvane";
    const bool board = have_tool("arm-none-eabi-gcc") && have_tool("qemu-system-arm");
    // The manifest here gives, per row, the model, the direction, the data file and the
    // quantisation.
    const fs::path reference = validation_fixture::kModels / "reference";
    int models = 0, on_boards = 0;
    for (const char* name : {"tflite-micro/hello_world_float.tflite", "tflite-micro/hello_world_int8.tflite"}) {
        SCOPED_TRACE(name);
        const fs::path model = validation_fixture::kModels / "tflite" / name;
        // A missing model or manifest is passed over here but still shows at the end, where the
        // count of models must be 2.
        if (!fs::exists(model) || !fs::exists(reference / "MANIFEST.tsv")) continue;
        CWriterRun run;
        const fs::path out = run.out / "gen";
        // The program runs as a child process, so the files under test come from the command line
        // and not from the fixture's writers. Its messages are merged into one stream to serve as
        // the skip text when network.c does not appear.
        const ProcessResult gen = run_process({CORVANE_PROGRAM, "generate", "-m", model.string(), "--target", "pelmof4",
                                               "--c-api", "legacy", "-o", out.string()},
                                              ProcessOptions{.cwd = run.out, .merge_stderr = true});
        if (!fs::exists(out / "network.c")) GTEST_SKIP() << "generate wrote no C: " << gen.stdout_data;
        // The run's report lists what its writers wrote: here a separate generate wrote them.
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().extension() == ".c") run.report().append_generated_file(e.path().string());
        const bool is_float = std::string(name).find("float") != std::string::npos;
        const DType t = is_float ? DType::Float32 : DType::Int8;
        std::vector<std::uint8_t> in_bytes, want_bytes;
        std::int64_t samples = 0;
        json out_fmt;
        // Files are joined in manifest order, inputs to one buffer and outputs to the other, so
        // that sample i of the result can be held against sample i of the reference. Each input
        // row counts as one sample, and as the arrays below have shape {samples, 1}, a file must
        // hold exactly one value.
        for (const auto& row : rtdata::read_tsv(reference / "MANIFEST.tsv")) {
            if (row.at("model") != name) continue;
            const auto b = rtdata::read_bytes(reference / row.at("file"));
            auto& v = row.at("direction") == "in" ? in_bytes : want_bytes;
            v.insert(v.end(), b.begin(), b.end());
            samples += row.at("direction") == "in";
            if (row.at("direction") == "out")
                out_fmt = is_float ? AIFormat(AIFormatType::FLOAT, 32).to_ir()
                                   : AIFormat(AIFormatType::SIGNED, 8, {std::stod(row.at("scale"))},
                                              {AIZeroPoint(std::stoll(row.at("zero_point")))}, AIQuantizerType::UNIFORM)
                                         .to_ir();
        }
        run.context().set_option("general.command", "VALIDATE");
        run.context().set_option("general.output_dir", out.string());
        // Stands in for the configuration a full run would have left. The name "network" goes with
        // the network.c that generate wrote, and the output's format carries the scale and zero
        // point read from the manifest.
        run.solution().get_c_config() = {
            {"net_name", "network"},
            {"c_net_out", json::array({{{"name", "out"}, {"dl_shape", {{"shape", {1, 1}}, {"axes", {"BATCH", "CH"}}}},
                                        {"fmt", out_fmt}}})}};
        run.ir.set_input_output(make_owned<InputOutput>());
        InputOutput& store = *run.ir.get_input_output();
        store.set_data(IOType::INPUT, RunPlatform::TARGET_C,
                       {NdArray::from_bytes(t, {samples, 1}, in_bytes.data(), in_bytes.size())});
        run.context().set_option("validate.mode", "HOST");
        run_pass(run, "CAiRunner");
        // Kept in a variable because the board run further down stores its own outputs under the
        // same key.
        const NdArray host = store.get_data(IOType::OUTPUT, RunPlatform::TARGET_C).at(0);
        const NdArray want = NdArray::from_bytes(t, {samples, 1}, want_bytes.data(), want_bytes.size());
        const auto a = host.to_doubles(), b = want.to_doubles();
        for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], is_float ? 1e-5 : 0.0) << i;
        ++models;
        // The TFLite reference on Arm NN and the metrics of the C model against it.
        if (fs::exists(fs::path(CORVANE_BINARY_DIR) / "reference" / "armnn_tflite_runner")) {
            AIPass::clear();
            run.context().net_type = "tflite";
            run.context().input_files = {model.string()};
            // The same samples are stored a second time under USER_FILE before the TFLite
            // reference runs, so that both sides of the metrics describe the same inputs.
            store.set_data(IOType::INPUT, RunPlatform::USER_FILE, {store.get_data(IOType::INPUT, RunPlatform::TARGET_C)[0]});
            json& conf = run.solution().get_c_config();
            conf["json_c_net_out"] = json::array({json::array({"out"}), json::array(), json::array({out_fmt})});
            conf["m_out_puhenirs"] = json::array({out_fmt});
            run.context().set_option("validate.val_from_json", true);
            store.set_batch_size(samples);
            // Created by hand and not through run_pass, because the path of the runner program has
            // to be set between initialize and exec.
            auto tfl = pass_class("TFLiteRunner").create();
            tfl->initialize(run.ir);
            dynamic_cast<TFLiteRunner&>(*tfl).runner_config.program =
                fs::path(CORVANE_BINARY_DIR) / "reference" / "armnn_tflite_runner";
            ASSERT_EQ(tfl->exec(), AIPassOutcome::SUCCESS);
            run_pass(run, "MetricsComputer");
            for (const auto& item : (*run.report().metrics().cats).at(0).second.at(0).n_metrics) {
                if (item->name() == (is_float ? "l2r" : "max_lsb")) {
                    const double v = item->value().get<double>();
                    std::printf("[ figures ] %s: C vs Arm NN %s=%.9g\n", name, item->name().c_str(), v);
                    // One step is allowed for int8 here although the comparison with the manifest
                    // is exact: Arm NN has kernels of its own, which may round differently from
                    // TFLite Micro's.
                    EXPECT_LE(v, is_float ? 1e-5 : 1.0);
                }
            }
            // Switched off again so that the board run below does not go on with the setting made
            // for the metrics.
            run.context().set_option("validate.val_from_json", false);
        }
        if (!board) continue;
        AIPass::clear();
        run.context().set_option("validate.mode", "TARGET");
        run_pass(run, "CAiRunner");
        const NdArray on_board = store.get_data(IOType::OUTPUT, RunPlatform::TARGET_C).at(0);
        // Bytes are compared even for the float model, which is stricter than the 1e-5 allowed
        // against the reference: host and board run the same C and must agree to the last bit.
        EXPECT_EQ(std::memcmp(on_board.bytes(), host.bytes(), host.nbytes()), 0) << "the board differs from the host";
        ++on_boards;
    }
    std::printf("[ counts  ] generated models run: %d on the host, %d on the board equal to the host\n", models, on_boards);
    EXPECT_EQ(models, 2);
}

// Runs the pass and gives back its error text, so that a test can compare it like any string. An
// error of a kind not caught here leaves the function and fails the test, and a run that succeeds
// gives "no error", which matches none of the expected texts.
std::string error_of(CWriterRun& run, CAiRunner& r) {
    try {
        r.exec();
    } catch (const RuntimeError& e) {
        return e.what();
    } catch (const ValParamError& e) {
        return e.what();
    }
    return "no error";
}

TEST(CAiRunnerRun, ACrashingModelUnknownModesAndBoardsAreClearErrors) {
    if (!have_tool("cc")) GTEST_SKIP() << "no C compiler";
    CWriterRun run;
    if (!write_model(run, "tflite-micro/hello_world_int8.tflite")) GTEST_SKIP() << "no shared models";
    // A "compiler" whose program dies of a signal: the run is a tool error naming how it ended.
    const fs::path fake = run.out / "fake_cc.sh";
    // The script drops arguments until one is left and takes that for the output path, so it
    // relies on the runner naming the program last: from "a.c -o net" it keeps "net". There it
    // writes a second script that prints one line and then kills itself with SIGSEGV.
    std::ofstream(fake) << "#!/bin/sh\nwhile [ $# -gt 1 ]; do shift; done\n"
                           "printf '#!/bin/sh\\necho partial output\\nkill -SEGV $$\\n' > \"$1\"\nchmod +x \"$1\"\n";
    fs::permissions(fake, fs::perms::owner_all);
    auto pass = pass_class("CAiRunner").create();
    pass->initialize(run.ir);
    auto& r = dynamic_cast<CAiRunner&>(*pass);
    // Set after initialize and before exec, so that the build uses the script in place of the real
    // compiler.
    r.host_cc = fake.string();
    const std::string crash = error_of(run, r);
    EXPECT_NE(crash.find("the generated model net failed on the host"), std::string::npos) << crash;
    EXPECT_NE(crash.find("SIGSEGV"), std::string::npos) << crash;
    EXPECT_NE(crash.find("partial output"), std::string::npos) << crash;
    // A failed run must leave no outputs behind, or a later pass could take partial ones for
    // results.
    EXPECT_FALSE(run.ir.get_input_output()->has_data(IOType::OUTPUT, RunPlatform::TARGET_C));

    // Both cases set the same serial description, yet the simulator's message does not mention it:
    // the mode is refused before the description matters. The texts are compared whole, error code
    // included.
    const std::pair<const char*, const char*> refusals[] = {
        {"SIMULATOR", "E204(ValParamError): validate --mode simulator: the in-sensor unit's simulator is not available here"},
        {"TARGET", "E204(ValParamError): validate --desc serial:COM3:115200: no board on a serial port here; the target "
                   "mode runs on the emulated mps2-an386 board (Cortex-M4)"}};
    for (const auto& [mode, text] : refusals) {
        AIPass::clear();
        run.context().set_option("validate.mode", mode);
        run.context().set_option("validate.desc", "serial:COM3:115200");
        auto p = pass_class("CAiRunner").create();
        p->initialize(run.ir);
        EXPECT_EQ(error_of(run, dynamic_cast<CAiRunner&>(*p)), text);
    }
}

// Text before the first marker is skipped, and the hex lines between the markers are joined, so
// "00ff" and "7f" give three bytes. A missing end marker means the program stopped while printing,
// which must be an error and not a shorter result; so must a character that is no hex digit.
TEST(CAiRunnerText, ResultsNeedBothMarkersAndHex) {
    EXPECT_EQ(CAiRunner::parse_results("x\nBEGIN-RESULTS\n00ff\n7f\nEND-RESULTS\n"),
              (std::vector<std::uint8_t>{0x00, 0xff, 0x7f}));
    EXPECT_THROW(CAiRunner::parse_results("BEGIN-RESULTS\n00ff\n"), ValueError);
    EXPECT_THROW(CAiRunner::parse_results("BEGIN-RESULTS\n0g\nEND-RESULTS\n"), ValueError);
}

}  // namespace
}  // namespace corvane
