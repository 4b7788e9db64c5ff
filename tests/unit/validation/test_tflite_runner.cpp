// The TFLite reference run: the gate, the input layout and quantisation against numpy, the models
// the engine is not trusted with, an aborting runner, and whole runs on shared models compared
// with the glow-ops outputs and with TensorFlow Lite Micro's reference outputs.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "passes/backend/builds/object_cache.hpp"
#include "passes/backend/validation/tflite_runner.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "passes/pass_registry.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/python_script.hpp"
#include "utilities/dtype.hpp"
#include "utilities/reference_runners.hpp"
#include "utilities/subprocess.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/files.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/validation_gu.hpp"

namespace corvane {
namespace unity_test_tflite_runner {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::PassRun;

// The shared models and the two runner programs may be absent on a machine. Tests that depend on
// them check with fs::exists and skip, so a missing path here shows up as skipped tests and not as
// failures.
const fs::path kRunnerModels = CORVANE_SHARED_MODELS;
const fs::path kRunner = fs::path(CORVANE_BINARY_DIR) / "reference" / "armnn_tflite_runner";
const fs::path kTfliteRunner = fs::path(CORVANE_BINARY_DIR) / "reference" / "tflite_runner.js";

// Runs a numpy snippet; its stdout, or nullopt when python3 or numpy is missing or it fails.
std::optional<std::string> numpy(const std::string& code) {
    // The import is put in front of the snippet here, so callers write `np.` directly. A script
    // that could not be started and one that ended with a non-zero status give the same nullopt,
    // so a caller cannot tell a missing numpy from a mistake in its own snippet.
    const auto run = testing_support::python_script("tflr", "import numpy as np\n" + code, std::nullopt, false);
    if (!run || run->status != 0) return std::nullopt;
    return run->out;
}

// A file that cannot be opened gives an empty vector and no error, because the iterator over a
// stream that failed to open is at its end from the start. Callers notice it through the sizes
// they compare later.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A TFLiteRunner pass on a context of its own, ready to run: the constructor sets the command, the
// engine and the network type, gives the ir an empty input/output store and a report, and then
// creates the pass. A test adds the model path, the data and further options afterwards, through
// context() and store(), and calls exec() on `pass`. A test makes a new RunnerRun for each case,
// so options and stored outputs of one case cannot affect the next.
struct RunnerRun : PassRun {
    // The Arm NN runner unless `engine` says otherwise (tflite_runner.js, TFLite's interpreter).
    explicit RunnerRun(const std::string& engine = "armnn") : engine_(engine) {
        // The options, the store and the report are in place before reinitialize(), since that
        // hands the ir to the pass. The body can already use engine_, although it is declared
        // last, because the initialiser list has set it.
        context().set_option("general.command", "VALIDATE");
        context().set_option("validate.reference", engine);
        context().net_type = "tflite";
        ir.set_input_output(make_owned<InputOutput>());
        ir.set_report(make_owned<Report>(context(), *ir.get_solution()));
        reinitialize();
    }
    // Replaces the pass by a new one from the registry, after clearing what AIPass shares between
    // passes. The runner program is set last, because it lives in the configuration of the pass
    // object just created; a change made to the runner's configuration before this call is lost
    // with the old object.
    void reinitialize() {
        AIPass::clear();
        pass = pass_class("TFLiteRunner").create();
        pass->initialize(ir);
        // The "armnn" engine gets the native runner and any other engine name the JavaScript one,
        // so the program agrees with the "validate.reference" option set from the same string.
        runner().runner_config.program = engine_ == "armnn" ? kRunner : kTfliteRunner;
    }
    // The cast is to a reference, so a registry entry of another class would throw std::bad_cast
    // here rather than give a null pointer. It needs `pass` to be set.
    TFLiteRunner& runner() { return dynamic_cast<TFLiteRunner&>(*pass); }
    InputOutput& store() { return *ir.get_input_output(); }
    // Declared in the derived struct, so it is destroyed before the PassRun base and the ir it was
    // initialised with.
    std::unique_ptr<AIPass> pass;

private:
    std::string engine_;
};

// The first line is the control: with the fixture's settings alone the pass wants to run. Each
// case after it changes one thing, so a false answer can be put down to that option or that
// network type.
TEST(TFLiteRunnerGate, RunsOnlyForATfliteModelWithNothingAgainst) {
    EXPECT_TRUE(RunnerRun().pass->has_to_be_executed());
    for (const char* key : {"generate.merge", "generate.ood", "validate.no_exec_model", "env._DRY_RUN"}) {
        RunnerRun run;
        // The option is set after the pass was initialised, so the gate has to read the context
        // when it is asked and not keep an answer from initialize().
        run.context().set_option(key, true);
        EXPECT_FALSE(run.pass->has_to_be_executed()) << key;
    }
    // The upper-case spelling is among the rejected types: the comparison with "tflite" takes case
    // into account. An empty type is no match either.
    for (const char* type : {"TFLITE", "onnx", ""}) {
        RunnerRun run;
        run.context().net_type = type;
        EXPECT_FALSE(run.pass->has_to_be_executed()) << type;
    }
}

// Checks _tf_prepare_input on three layouts and one quantised input. The shapes are compared
// directly, the values with what numpy prints for the same operations. What picks the path is the
// pair of flags, the one passed as the last argument and the one in store().transpose_input: equal
// or both missing keeps the order, different ones move axes.
TEST(TFLiteRunnerInputs, LayoutsAndQuantisationEqualNumpys) {
    RunnerRun run;
    RunnerTensorInfo d;
    d.name = "in";
    d.dtype = DType::Float32;
    // Equal flags: the engine's shape with the samples first.
    d.shape = {1, 2, 3};
    // Twelve values for a shape of 1 x 2 x 3, six values a sample, make two samples: the leading 1
    // of the engine's shape is replaced by 2.
    NdArray flat = NdArray::arange(0.0, 12.0, 1.0, DType::Float32);
    EXPECT_EQ(run.runner()._tf_prepare_input(flat, d, 0, {}).shape(), (NdShape{2, 2, 3}));
    // Rank 3, layouts differ: reshape to (-1, s2, s1), then swap the last two axes.
    d.shape = {1, 10, 4};
    // The store has no flag yet, so the `true` passed here makes the layouts differ. The 80 values
    // become 2 x 4 x 10 and then 2 x 10 x 4, so the first row of the result reads 0 10 20 30:
    // neighbours along the last axis were ten apart before.
    const NdArray r3 = run.runner()._tf_prepare_input(NdArray::arange(0.0, 80.0, 1.0, DType::Float32), d, 0, {true});
    // Rank 4, generated model channel-first, model channel-last.
    run.store().transpose_input = {true};
    d.shape = {1, 3, 4, 2};
    // Two samples of 2 channels with 3 x 4 values each. One channel holds 12 values, so after the
    // channel axis has moved to the end the result begins 0 12 1 13.
    const NdArray cf = NdArray::arange(0.0, 48.0, 1.0, DType::Float32).reshape({2, 2, 3, 4});
    const NdArray r4 = run.runner()._tf_prepare_input(cf, d, 0, {false});
    EXPECT_EQ(r4.shape(), (NdShape{2, 3, 4, 2}));
    // int8 input with (0.5, -3): quantised, clipped, cast.
    run.store().transpose_input = {};
    d.dtype = DType::Int8;
    d.dtype_name = "int8";
    d.shape = {1, 4};
    d.scale = 0.5;
    d.zero_point = -3;
    // With scale 0.5 and zero point -3, 0.26 becomes 0.52, rounds to 1 and gives -2. 100 becomes
    // 200 - 3 = 197 and is clipped to 127, and -100 becomes -203 and is clipped to -128. 1.25 is
    // the tie: 2.5 rounds away from zero to 3 and gives 0, where rounding to even would give -1.
    const NdArray q = run.runner()._tf_prepare_input(
        NdArray::from_values<float>({0.26f, -1.0f, 100.0f, -100.0f, 3.7f, 0.0f, 1.25f, -0.74f}, {2, 4}), d, 0, {});
    EXPECT_EQ(q.dtype(), DType::Int8);
    // The snippet prints one line per array, in the order r3, r4, q. The loop below reads the
    // lines in that order, so a new case has to be added at the same place in both. np.round is
    // not used for the third line because it rounds ties to even.
    const auto ref = numpy(
        "a = np.arange(80, dtype=np.float32).reshape(2, 4, 10).transpose(0, 2, 1)\n"
        "print(' '.join(str(int(v)) for v in a.ravel()))\n"
        "b = np.arange(48, dtype=np.float32).reshape(2, 2, 3, 4).transpose(0, 2, 3, 1)\n"
        "print(' '.join(str(int(v)) for v in b.ravel()))\n"
        "x = np.array([0.26, -1.0, 100.0, -100.0, 3.7, 0.0, 1.25, -0.74], np.float32)\n"
        // Ties away from zero, as TFLite quantises (1.25 -> 3 - 3 = 0).
        "v = x / np.float32(0.5)\n"
        "print(' '.join(str(v) for v in np.clip(np.sign(v) * np.floor(np.abs(v) + 0.5) - 3, -128, 127).astype(np.int8)))\n");
    if (!ref) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(*ref);
    for (const NdArray* a : {&r3, &r4, &q}) {
        std::string line, got;
        std::getline(lines, line);
        // Joins the integers with single spaces, exactly as the snippet prints them, so the
        // comparison is one of text and a failure shows both rows whole.
        for (auto v : a->to_int64s()) got += (got.empty() ? "" : " ") + std::to_string(v);
        EXPECT_EQ(got, line);
    }
    EXPECT_EQ(r3.shape(), (NdShape{2, 10, 4}));
    // An integer input without a scale cannot take float data.
    d.scale = 0.0;
    // d still describes the int8 input named "in", and both the name and the type name appear in
    // the message. The float zeros have a fitting shape, which leaves the zero scale as the reason
    // for the error.
    try {
        run.runner()._tf_prepare_input(NdArray::zeros({1, 4}), d, 0, {});
        ADD_FAILURE() << "no error";
    } catch (const ValParamError& e) {
        EXPECT_STREQ(e.what(),
                     "E204(ValParamError): input in (int8) has no quantisation scale: float data cannot be converted");
    }
}

// declined_reason answers with the text of the objection, and an empty string means the model is
// accepted. The two declined models have the operator at index 0, and add.tflite is the
// counter-example. The second half runs the pass on a declined model and follows the same text
// into the report. No runner program is required for this, so the test skips just for missing
// models.
TEST(TFLiteRunnerModels, DeclinesWhatTheEngineComputesDifferently) {
    const fs::path dir = kRunnerModels / "tflite" / "glow-ops";
    if (!fs::exists(dir)) GTEST_SKIP() << "no shared models";
    EXPECT_EQ(TFLiteRunner::declined_reason(*TfliteModel::load((dir / "prelu.tflite").string())),
              "operator 0 (PRELU): the reference engine computes it differently from TFLite");
    EXPECT_EQ(TFLiteRunner::declined_reason(*TfliteModel::load((dir / "gather_axis0.tflite").string())),
              "operator 0 (GATHER): the reference engine computes it differently from TFLite");
    EXPECT_EQ(TFLiteRunner::declined_reason(*TfliteModel::load((dir / "add.tflite").string())), "");

    // The pass says so in the report and stores no engine reference: the imported graph's
    // float run stands in, labelled.
    RunnerRun run;
    run.context().input_files = {(dir / "prelu.tflite").string()};
    // Zeros make the expected output independent of the model's slopes: PRELU multiplies negative
    // values by a slope and leaves the others, so an input of zeros gives zeros.
    run.store().set_data(IOType::INPUT, RunPlatform::USER_FILE, {NdArray::zeros({1, 10})});
    EXPECT_EQ(run.pass->exec(), AIPassOutcome::SUCCESS);
    // The two platforms keep the references apart: X86_TFLITE would hold an engine's output,
    // X86_PYTHON holds the float run that replaces it. Code that reads the references can tell
    // from this which one it has, and the label gives the replacement its name.
    EXPECT_FALSE(run.store().has_data(IOType::OUTPUT, RunPlatform::X86_TFLITE));
    ASSERT_TRUE(run.store().has_data(IOType::OUTPUT, RunPlatform::X86_PYTHON));
    EXPECT_EQ(run.store().get_data(IOType::OUTPUT, RunPlatform::X86_PYTHON).at(0), NdArray::zeros({1, 10}));
    EXPECT_EQ(run.store().float_reference_label, "IR float reference");
    const auto& comments = run.ir.get_report()->comments();
    // The check on the size protects the index size() - 2 below. The order of the last two
    // comments matters too: first why the engine was declined, then what stands in for it.
    ASSERT_GE(comments.size(), 2u);
    EXPECT_EQ(comments[comments.size() - 2],
              "TFLite reference run declined: operator 0 (PRELU): the reference engine computes it differently from TFLite");
    EXPECT_EQ(comments.back().rfind("IR float reference: ", 0), 0u) << comments.back();
}

// A runner that cannot run the model (here it aborts, as Arm NN does on some models) is no
// fault of the model: the user's reference outputs stand alone, else the IR float reference
// stands in; both said in the report, the runner's own message kept.
TEST(TFLiteRunnerModels, AnAbortingRunnerLeavesTheUsersOutputsOrTheFloatRun) {
    const fs::path model = kRunnerModels / "tflite" / "glow-ops" / "add.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    // The process id keeps test processes that run at the same time from writing each other's
    // script.
    const fs::path fake = fs::temp_directory_path() / ("abort_runner_" + std::to_string(::getpid()));
    // The temporary stream is closed at the end of this statement. That has to come before the
    // run, since Linux refuses to execute a file that is still open for writing. The shell prints
    // a line to stderr and then sends itself SIGABRT, so the run ends by a signal and not with an
    // exit status.
    std::ofstream(fake) << "#!/bin/sh\necho 'about to fall over' >&2\nkill -ABRT $$\n";
    fs::permissions(fake, fs::perms::owner_all);
    // The expected message speaks of armnn_tflite_runner although the program that runs is the
    // script in the temporary directory: the name in the text follows the engine, not the path of
    // the program.
    const std::string failed = "TFLite reference run failed: reference runner armnn_tflite_runner failed on '" +
                               model.string() + "'";
    for (const bool user_outputs : {false, true}) {
        SCOPED_TRACE(user_outputs ? "with the user's outputs" : "without");
        RunnerRun run;
        // Replaces the program the fixture's constructor chose. It has to come after construction,
        // because reinitialize() sets this field.
        run.runner().runner_config.program = fake;
        run.context().input_files = {model.string()};
        run.store().set_data(IOType::INPUT, RunPlatform::USER_FILE, {NdArray::full({1, 10}, 1.0), NdArray::full({1, 10}, 2.0)});
        // 7 is neither of the inputs nor their sum of 3, so the user's output could not be
        // mistaken for a computed one.
        if (user_outputs) run.store().set_data(IOType::OUTPUT, RunPlatform::USER_FILE, {NdArray::full({1, 10}, 7.0)});
        const AIPassOutcome outcome = run.pass->exec();
        EXPECT_FALSE(run.store().has_data(IOType::OUTPUT, RunPlatform::X86_TFLITE));
        const auto& comments = run.ir.get_report()->comments();
        ASSERT_FALSE(comments.empty());
        // Looks for the comment by its beginning instead of by its place, since what follows the
        // message differs between the two rounds and further comments may come after it.
        const auto said = std::find_if(comments.begin(), comments.end(),
                                       [&](const std::string& c) { return c.rfind(failed, 0) == 0; });
        ASSERT_NE(said, comments.end()) << comments.back();
        EXPECT_NE(said->find("about to fall over"), std::string::npos) << *said;
        if (user_outputs) {
            // The outcome follows from what the pass stored. With the user's outputs present it
            // adds no reference of its own and reports UNCHANGED; without them it stores the float
            // run and reports SUCCESS.
            EXPECT_EQ(outcome, AIPassOutcome::UNCHANGED);
            EXPECT_TRUE(said->ends_with("; the reference outputs given (--valoutput) stand alone")) << *said;
            EXPECT_FALSE(run.store().has_data(IOType::OUTPUT, RunPlatform::X86_PYTHON));
            EXPECT_EQ(run.store().float_reference_label, "");
        } else {
            EXPECT_EQ(outcome, AIPassOutcome::SUCCESS);
            // `said` must have a successor before said[1] is read. In this round the comment on
            // the float reference has to come directly after the one on the failed run.
            ASSERT_NE(said + 1, comments.end());
            EXPECT_EQ(said[1].rfind("IR float reference: ", 0), 0u) << said[1];
            // add.tflite adds its two inputs: the float run gives 1 + 2.
            ASSERT_TRUE(run.store().has_data(IOType::OUTPUT, RunPlatform::X86_PYTHON));
            EXPECT_EQ(run.store().get_data(IOType::OUTPUT, RunPlatform::X86_PYTHON).at(0).to_doubles(),
                      std::vector<double>(10, 3.0));
            EXPECT_EQ(run.store().float_reference_label, "IR float reference");
        }
    }
    fs::remove(fake);
}

// The pass finds the data of a model input by its name in the generated model's "c_net_in" list.
// With that list naming x and y, neither of which is a name in add.tflite, the lookup must fail
// with a parameter error that quotes the list, instead of falling back to the order of the inputs.
TEST(TFLiteRunnerModels, AnInputTheGeneratedModelDoesNotNameIsAParameterError) {
    const fs::path model = kRunnerModels / "tflite" / "glow-ops" / "add.tflite";
    if (!fs::exists(model) || !fs::exists(kRunner)) GTEST_SKIP() << "no shared models or no Arm NN runner";
    RunnerRun run;
    run.context().input_files = {model.string()};
    run.ir.get_solution()->get_c_config()["c_net_in"] = json::array({{{"name", "x"}}, {{"name", "y"}}});
    run.store().set_data(IOType::INPUT, RunPlatform::USER_FILE, {NdArray::zeros({1, 1}), NdArray::zeros({1, 1})});
    try {
        run.pass->exec();
        ADD_FAILURE() << "no error";
    } catch (const ValParamError& e) {
        const std::string what = e.what();
        // Both checks leave out the name of the input that was not found, so the test does not
        // depend on which of the model's inputs is looked up first.
        EXPECT_EQ(what.rfind("E204(ValParamError): model input ", 0), 0u) << what;
        EXPECT_NE(what.find("has no validation data: the generated model's inputs are x, y"), std::string::npos) << what;
    }
}

// The glow-ops reference files: one header byte, then the raw tensor.
NdArray glow_tensor(const fs::path& p, const RunnerTensorInfo& info) {
    // The header byte has to go before the conversion, since from_bytes is given the length of the
    // buffer along with the shape. The shape and type come from the runner's description of the
    // model, as the file holds neither, so info.dtype must be set.
    auto bytes = read_bytes(p);
    bytes.erase(bytes.begin());
    return NdArray::from_bytes(*info.dtype, info.shape, bytes.data(), bytes.size());
}

// Runs four small float models through Arm NN and compares the first output with the stored one. A
// model may drop out in two places: when its description is read and when it is run. The count at
// the end keeps the test from passing when nearly everything dropped out.
TEST(TFLiteRunnerModels, FloatOperatorsMatchTheGlowOpsOutputs) {
    const fs::path dir = kRunnerModels / "tflite" / "glow-ops";
    if (!fs::exists(dir) || !fs::exists(kRunner)) GTEST_SKIP() << "no shared models or no Arm NN runner";
    int compared = 0;
    for (const char* name : {"add", "add_broadcast", "avgpool2d_same", "abs"}) {
        const fs::path model = dir / (std::string(name) + ".tflite");
        RunnerConfig cfg;
        cfg.program = kRunner;
        RunnerModelInfo info;
        try {
            info = armnn_tflite_info(model, cfg);
        } catch (const RuntimeError&) {
            continue;  // an operator Arm NN 20.08 lacks
        }
        RunnerRun run;
        run.context().input_files = {model.string()};
        std::vector<NdArray> in;
        // The generated model lists the inputs in the opposite order: matched by name.
        json& conf = run.ir.get_solution()->get_c_config();
        conf["c_net_in"] = json::array();
        // Counts down with an unsigned index: the test happens before the decrement, so the body
        // sees size - 1 down to 0, and a model without inputs skips the loop. For two inputs, inp1
        // is pushed first and inp0 second, and the names go into "c_net_in" in the same order,
        // which keeps data and names paired.
        for (std::size_t k = info.inputs.size(); k-- > 0;) {
            in.push_back(glow_tensor(dir / fmt::format("{}.inp{}", name, k), info.inputs[k]));
            // The names are passed through sanitize_name because the list stands for the inputs of
            // generated code. The pass has to bring the model's own tensor names into the same
            // form to find them.
            conf["c_net_in"].push_back({{"name", gu::sanitize_name(info.inputs[k].name)}});
        }
        run.store().set_data(IOType::INPUT, RunPlatform::USER_FILE, in);
        try {
            run.pass->exec();
        } catch (const RuntimeError& e) {
            // A missing operator that shows up only during the run is passed over like one found
            // in the description. A RuntimeError with another text is thrown on and fails the
            // test.
            if (std::string(e.what()).find("not supported") != std::string::npos) continue;
            throw;
        }
        const auto& outs = run.store().get_data(IOType::OUTPUT, RunPlatform::X86_TFLITE);
        ASSERT_EQ(outs.size(), info.outputs.size());
        const NdArray want = glow_tensor(dir / fmt::format("{}.out0", name), info.outputs[0]);
        // The size is asserted before the loop, which indexes both vectors with the length of the
        // first.
        ASSERT_EQ(outs[0].size(), want.size()) << name;
        const auto a = outs[0].to_doubles(), b = want.to_doubles();
        for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-6) << name << " " << i;
        ++compared;
    }
    EXPECT_GE(compared, 2);
}


}  // namespace
}  // namespace unity_test_tflite_runner
}  // namespace corvane

namespace corvane {
namespace unity_test_tflite_runner {
namespace {

// Arm NN against TensorFlow Lite Micro's reference outputs (reference/MANIFEST.tsv), all seeds of
// a model as one batch: int8 outputs at most one step apart (Arm NN requantises through float),
// float outputs within 1e-5.
TEST(TFLiteRunnerModels, ArmnnIsWithinOneStepOfTfliteMicro) {
    const fs::path ref_dir = kRunnerModels / "reference";
    if (!fs::exists(ref_dir / "MANIFEST.tsv") || !fs::exists(kRunner)) GTEST_SKIP() << "no reference data or runner";
    // One tensor file of the manifest. `dir` is "in" for an input and anything else counts as a
    // reference output.
    struct Row {
        std::string seed, dir, dtype, file;
        int index;
        NdShape shape;
    };
    std::map<std::string, std::vector<Row>> rows;
    std::ifstream in(ref_dir / "MANIFEST.tsv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string c; std::getline(ss, c, '\t');) f.push_back(c);
        // Column 8, the file name, is the last one read, so a row needs nine fields. Shorter rows,
        // blank lines among them, are left out.
        if (f.size() < 9) continue;
        // The members are filled in the order of the struct, not of the table: seed, direction,
        // type and file are columns 1, 2, 4 and 8, and the index is column 3. Column 0, the
        // model's path, becomes the key of the map. The shape is added below from a
        // comma-separated list, so "1,4" gives {1, 4}.
        Row r{f[1], f[2], f[4], f[8], std::stoi(f[3]), {}};
        std::stringstream sh(f[5]);
        for (std::string d; std::getline(sh, d, ',');) r.shape.push_back(std::stoll(d));
        rows[f[0]].push_back(r);
    }
    for (const char* name : {"tflite-micro/hello_world_float.tflite", "tflite-micro/hello_world_int8.tflite",
                             "tflite-micro/magic_wand.tflite", "tflite-micro/micro_speech_quantized.tflite",
                             "tflite-micro/network_tester/network_model.tflite"}) {
        if (!rows.count(name)) continue;
        // Groups pointers to the rows by seed. They stay valid because rows[name] is not changed
        // after this. Each seed then gets a RunnerRun of its own, with the tensors that belong to
        // that seed as its inputs.
        std::map<std::string, std::vector<const Row*>> by_seed;
        for (const auto& r : rows[name]) by_seed[r.seed].push_back(&r);
        const fs::path model = kRunnerModels / "tflite" / name;
        for (const auto& [seed, list] : by_seed) {
            RunnerRun run;
            run.context().input_files = {model.string()};
            std::vector<NdArray> inputs, want;
            for (const Row* r : list) {
                const auto bytes = read_bytes(ref_dir / r->file);
                NdArray a = NdArray::from_bytes(*dtype_from_name(r->dtype), r->shape, bytes.data(), bytes.size());
                (r->dir == "in" ? inputs : want).push_back(a);
            }
            run.store().set_data(IOType::INPUT, RunPlatform::USER_FILE, inputs);
            run.pass->exec();
            const auto& got = run.store().get_data(IOType::OUTPUT, RunPlatform::X86_TFLITE);
            ASSERT_EQ(got.size(), want.size()) << name;
            for (std::size_t k = 0; k < got.size(); ++k) {
                ASSERT_EQ(got[k].size(), want[k].size());
                const auto a = got[k].to_doubles(), b = want[k].to_doubles();
                double worst = 0;
                for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
                const bool is_float = want[k].dtype() == DType::Float32;
                // An int8 tensor converts to its raw integers, so a limit of 1.0 is one
                // quantisation step: 12 against 13 passes, 12 against 14 fails. For float outputs
                // the limit is an absolute difference.
                EXPECT_LE(worst, is_float ? 1e-5 : 1.0) << name << " seed " << seed << " output " << k;
                std::printf("armnn vs tflm: %s seed %s output %zu: max |diff| %.9g%s\n", name, seed.c_str(), k, worst,
                            is_float ? "" : " steps");
            }
        }
    }
}

}  // namespace
}  // namespace unity_test_tflite_runner
}  // namespace corvane

namespace corvane {
namespace unity_test_tflite_runner {
namespace {

// with_subgraph_outputs is what makes inner tensors readable: it returns a copy of the model's
// bytes whose output list names the tensors wanted. The test checks that the copy loads, that the
// list comes back as given, and that the bytes of the original stay where they were.
TEST(TFLiteRunnerLayers, ACopyListingOtherOutputsStaysAValidModel) {
    const fs::path file = kRunnerModels / "tflite" / "tflite-micro" / "hello_world_int8.tflite";
    if (!fs::exists(file)) GTEST_SKIP() << "no shared models";
    const auto model = TfliteModel::load(file.string());
    // The four indices are not in ascending order, and the list is longer than the model's own.
    // The comparison below thus shows that the order is kept and that the new list does not have
    // to fit into the place of the old one.
    const auto copy = TFLiteRunner::with_subgraph_outputs(*model, {7, 8, 9, 3});
    const auto again = TfliteModel::from_bytes(copy, "copy");  // passes the verifier
    const auto* outs = again->subgraph().outputs();
    ASSERT_EQ(outs->size(), 4u);
    EXPECT_EQ(std::vector<int>(outs->begin(), outs->end()), (std::vector<int>{7, 8, 9, 3}));
    // Nothing before the appended list changed but the outputs field itself.
    const auto orig = model->bytes();
    std::size_t differing = 0;
    // The loop covers the length of the original, so the appended list is not counted. A
    // FlatBuffers table refers to a vector by a 32-bit offset, and pointing that field at the new
    // list can change at most four bytes.
    for (std::size_t i = 0; i < orig.size(); ++i) differing += orig[i] != copy[i];
    EXPECT_LE(differing, 4u);
}

// Per-layer reference data against TensorFlow Lite Micro's (reference/layers, seed 1): every
// operator's first output, int8 at most one step apart, float within 1e-5.
TEST(TFLiteRunnerLayers, EveryOperatorsOutputMatchesTfliteMicro) {
    const fs::path ref = kRunnerModels / "reference";
    if (!fs::exists(ref / "layers" / "LAYERS.tsv") || !fs::exists(kRunner)) GTEST_SKIP() << "no reference data or runner";
    std::ifstream in(ref / "layers" / "LAYERS.tsv");
    std::string line;
    std::getline(in, line);
    std::map<std::string, std::vector<std::vector<std::string>>> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string c; std::getline(ss, c, '\t');) f.push_back(c);
        // Column 10 holds the file name, so eleven fields are needed. Just the rows of seed 1 are
        // kept, grouped by the model's path in column 0.
        if (f.size() >= 11 && f[1] == "1") rows[f[0]].push_back(f);
    }
    int layers = 0;
    for (const char* name : {"tflite-micro/hello_world_int8.tflite", "tflite-micro/hello_world_float.tflite",
                             "tflite-micro/micro_speech_quantized.tflite", "tflite-micro/magic_wand.tflite"}) {
        if (!rows.count(name)) continue;
        SCOPED_TRACE(name);
        const fs::path model = kRunnerModels / "tflite" / name;
        RunnerConfig cfg;
        cfg.program = kRunner;
        // The description supplies the type and shape of the inputs, which are then read from the
        // files of the manifest without using the table's own shape column.
        const RunnerModelInfo info = armnn_tflite_info(model, cfg);
        // The seed-1 inputs of the model.
        std::vector<NdArray> inputs;
        std::ifstream man(ref / "MANIFEST.tsv");
        std::getline(man, line);
        while (std::getline(man, line)) {
            std::vector<std::string> f;
            std::stringstream ss(line);
            for (std::string c; std::getline(ss, c, '\t');) f.push_back(c);
            if (f[0] != name || f[1] != "1" || f[2] != "in") continue;
            const auto bytes = read_bytes(ref / f[8]);
            // at() turns an input index that the model does not have into an exception instead of
            // a read past the end.
            const auto& d = info.inputs.at(std::stoul(f[3]));
            inputs.push_back(NdArray::from_bytes(*d.dtype, d.shape, bytes.data(), bytes.size()));
        }
        RunnerRun run;
        run.context().input_files = {model.string()};
        // This option makes the pass fill IOType::INTERNAL besides the model's outputs. The
        // entries are indexed by operator, which is why column 2 of the table can be used as the
        // index below.
        run.context().set_option("validate.details", "PER_LAYER_WITH_DATA");
        run.store().set_data(IOType::INPUT, RunPlatform::USER_FILE, inputs);
        run.pass->exec();
        const auto& per_layer = run.store().get_data(IOType::INTERNAL, RunPlatform::X86_TFLITE);
        for (const auto& f : rows[name]) {
            const std::size_t op = std::stoul(f[2]);
            ASSERT_LT(op, per_layer.size());
            if (per_layer[op].size() == 0) continue;  // the engine gave none
            const auto bytes = read_bytes(ref / "layers" / f[10]);
            const DType t = *dtype_from_name(f[6]);
            // The reference is taken as a flat array whose length follows from the file: 8 bytes
            // of float32 make 2 elements. Only the number of elements is then compared with the
            // engine's output, not the shape.
            const NdArray want = NdArray::from_bytes(t, {std::int64_t(bytes.size() / dtype_itemsize(t))}, bytes.data(),
                                                     bytes.size());
            ASSERT_EQ(per_layer[op].size(), want.size()) << "operator " << op;
            const auto a = per_layer[op].to_doubles(), b = want.to_doubles();
            double worst = 0;
            // Elements whose reference value is infinite or NaN are left out, since a difference
            // with them says nothing about the distance.
            for (std::size_t i = 0; i < a.size(); ++i)
                if (std::isfinite(b[i])) worst = std::max(worst, std::fabs(a[i] - b[i]));
            EXPECT_LE(worst, t == DType::Float32 ? 1e-5 : 1.0) << "operator " << op << " " << f[3];
            ++layers;
        }
    }
    std::printf("[ counts  ] per-layer outputs compared with TFLite Micro: %d\n", layers);
    // Operators without engine data are passed over above, so this minimum is what shows that a
    // comparison took place at all.
    EXPECT_GE(layers, 3);
}

}  // namespace
}  // namespace unity_test_tflite_runner
}  // namespace corvane

namespace corvane {
namespace unity_test_tflite_runner {
namespace {

// Tab-separated rows of a reference table, the header left out.
std::vector<std::vector<std::string>> tsv_rows(const fs::path& p) {
    // An empty field between two tabs is kept, but one after the last tab is not: "a", tab, tab,
    // "b" gives three fields and "a", tab gives one. A blank line gives a row without fields.
    // Callers therefore check the size of a row before they index it. A file that cannot be opened
    // gives no rows.
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string c; std::getline(ss, c, '\t');) f.push_back(c);
        rows.push_back(std::move(f));
    }
    return rows;
}

// Reads a raw tensor with the type and shape that a table states as text. For "1,4" and "int8" the
// file has to hold four bytes. The type name must be one that dtype_from_name knows, because its
// result is dereferenced directly.
NdArray tensor_file(const fs::path& p, const std::string& dtype, const std::string& shape_text) {
    NdShape shape;
    std::stringstream sh(shape_text);
    for (std::string d; std::getline(sh, d, ',');) shape.push_back(std::stoll(d));
    const auto bytes = read_bytes(p);
    return NdArray::from_bytes(*dtype_from_name(dtype), shape, bytes.data(), bytes.size());
}

// The largest absolute difference between two tensors compared element by element, whatever their
// types and shapes: {1, 5} against {2, 3} gives 2. Different lengths give infinity, so a check
// against a limit fails instead of reading past the shorter one. Two empty tensors give 0.
double worst_gap(const NdArray& got, const NdArray& want) {
    const auto a = got.to_doubles(), b = want.to_doubles();
    if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

// The seed's inputs of a model of MANIFEST.tsv, in input order, and its outputs.
struct SeedData {
    std::vector<NdArray> inputs, outputs;
};
std::map<std::string, std::map<std::string, SeedData>> int8_manifest(const fs::path& ref) {
    std::map<std::string, std::map<std::string, SeedData>> out;
    // Two passes over the rows are needed. Whether a model counts is decided by an int8 input, and
    // an output row may come before that input row. The second pass then takes the inputs and
    // outputs of the chosen models, whatever type the other tensors have.
    std::set<std::string> int8_models;
    const auto rows = tsv_rows(ref / "MANIFEST.tsv");
    for (const auto& f : rows)
        if (f.size() >= 9 && f[2] == "in" && f[4] == "int8") int8_models.insert(f[0]);
    for (const auto& f : rows) {
        if (f.size() < 9 || !int8_models.count(f[0])) continue;
        SeedData& d = out[f[0]][f[1]];
        auto& side = f[2] == "in" ? d.inputs : d.outputs;
        const std::size_t k = std::stoul(f[3]);
        // The vector grows to fit the index, so the rows may come in any order. If index 1 comes
        // first, slot 0 stays a default NdArray until its own row is read.
        if (side.size() <= k) side.resize(k + 1);
        side[k] = tensor_file(ref / f[8], f[4], f[5]);
    }
    return out;
}

// The script being there does not show that it can work, so the smallest proof is made: it is
// asked to describe one shared model, and the answer is thrown away. A failure of that request,
// also one because the model file is missing, counts as unavailable, and the tests that ask here
// skip.
bool tflite_engine_available() {
    if (!fs::exists(kTfliteRunner)) return false;
    const fs::path model = kRunnerModels / "tflite" / "tflite-micro" / "hello_world_int8.tflite";
    RunnerConfig cfg;
    cfg.program = kTfliteRunner;
    try {
        tflite_reference_info(TfliteEngine::TFLITE, model, cfg);
        return true;
    } catch (const Exception&) {
        return false;  // node or the interpreter package missing (scripts/setup)
    }
}

// The default engine on every shared int8 model against TensorFlow Lite Micro's outputs, every
// seed: at most one step apart (the framework's reference kernels and TFLite's own integer kernels
// round some requantisations differently).
TEST(TFLiteRunnerModels, TheInterpreterIsWithinOneStepOfTfliteMicroOnEveryInt8Model) {
    const fs::path ref = kRunnerModels / "reference";
    if (!fs::exists(ref / "MANIFEST.tsv")) GTEST_SKIP() << "no reference data";
    if (!tflite_engine_available()) GTEST_SKIP() << "no TFLite interpreter runner (scripts/setup)";
    int models = 0;
    for (const auto& [name, seeds] : int8_manifest(ref)) {
        for (const auto& [seed, d] : seeds) {
            SCOPED_TRACE(name + " seed " + seed);
            // Selects the interpreter both in the "validate.reference" option and in the program
            // path; the default argument would run Arm NN.
            RunnerRun run("tflite");
            run.context().input_files = {(kRunnerModels / "tflite" / name).string()};
            run.store().set_data(IOType::INPUT, RunPlatform::USER_FILE, d.inputs);
            // SUCCESS is asserted before the outputs are read, because the pass can also end
            // without an engine result, as it does for a declined model or a runner that failed.
            ASSERT_EQ(run.pass->exec(), AIPassOutcome::SUCCESS);
            const auto& got = run.store().get_data(IOType::OUTPUT, RunPlatform::X86_TFLITE);
            ASSERT_EQ(got.size(), d.outputs.size());
            for (std::size_t k = 0; k < got.size(); ++k) {
                // An output with the wrong number of elements has an infinite gap, so this one
                // check covers the size as well.
                const double gap = worst_gap(got[k], d.outputs[k]);
                EXPECT_LE(gap, 1.0) << "output " << k;
                std::printf("tflite vs tflm: %s seed %s output %zu: max |diff| %g steps\n", name.c_str(), seed.c_str(),
                            k, gap);
            }
        }
        // Counts models and not seeds, so several seeds of one model cannot make up for a second
        // model.
        ++models;
    }
    EXPECT_GE(models, 1);
    std::printf("[ counts  ] int8 models compared with TFLite Micro: %d\n", models);
}

// Every shared TFLite model that TensorFlow Lite Micro runs (reference/MANIFEST.tsv) is read by
// TFLite's interpreter; Arm NN 20.08 lacks many of their operators (ABS, FLOOR, LOG, LSTM, ...).
TEST(TFLiteRunnerModels, TheInterpreterReadsEverySharedModelTfliteMicroRuns) {
    const fs::path ref = kRunnerModels / "reference";
    if (!fs::exists(ref / "MANIFEST.tsv")) GTEST_SKIP() << "no reference data";
    if (!tflite_engine_available()) GTEST_SKIP() << "no TFLite interpreter runner (scripts/setup)";
    // The table has a row per tensor, so a model's path occurs many times. The set leaves one
    // request for each model.
    std::set<std::string> names;
    for (const auto& f : tsv_rows(ref / "MANIFEST.tsv"))
        if (!f.empty()) names.insert(f[0]);
    RunnerConfig cfg;
    cfg.program = kTfliteRunner;
    // One session serves the whole loop. A model the interpreter cannot read makes info() throw
    // and ends the test there, and the count of starts at the end shows that the runner was not
    // restarted between models.
    TfliteRunnerSession session(TfliteEngine::TFLITE, cfg);
    for (const auto& name : names) {
        const RunnerModelInfo info = session.info(kRunnerModels / "tflite" / name);
        EXPECT_FALSE(info.outputs.empty()) << name;
    }
    EXPECT_GE(names.size(), 1u);
    EXPECT_EQ(session.starts(), 1u);
}

// One serving runner answers info and run commands, and fails, as each command run alone: the
// same tensors, the same outputs, the same error kind and text; node starts once (counted by a
// "node" that notes each start), and it still serves after a failure.
TEST(TFLiteRunnerModels, OneServingRunnerAnswersAsEachCommandAlone) {
    if (!tflite_engine_available()) GTEST_SKIP() << "no TFLite interpreter runner (scripts/setup)";
    const ProcessResult which = run_process({"sh", "-c", "command -v node"});
    ASSERT_TRUE(which.ok());
    const testing_support::TempDir tmp;
    const fs::path& dir = tmp.path();
    const testing_support::CountingNode node(dir, which.stdout_lines().at(0));
    const fs::path notflite = dir / "not.tflite";
    std::ofstream(notflite) << "not a model at all";
    const fs::path missing = dir / "missing.tflite";
    const fs::path model = kRunnerModels / "tflite" / "tflite-micro" / "hello_world_int8.tflite";
    RunnerConfig alone;
    alone.program = kTfliteRunner;
    // The two configurations differ in the node program alone. The commands run one by one for
    // comparison use `alone`, so they do not add to the count, and what node.count() shows belongs
    // to the session.
    RunnerConfig counted = alone;
    counted.node = node.path();
    // Three samples of one value each, with both ends of the int8 range among them.
    const NdArray x = NdArray::from_bytes(DType::Int8, {3, 1}, std::vector<std::int8_t>{-128, 5, 127}.data(), 3);
    {
        TfliteRunnerSession session(TfliteEngine::TFLITE, counted);
        // The second round sends the same requests after the first has ended with three failures.
        // Equal answers then show that a failed request leaves nothing behind in the process.
        for (int pass = 0; pass < 2; ++pass) {
            const RunnerModelInfo info = session.info(model);
            const RunnerModelInfo want = tflite_reference_info(TfliteEngine::TFLITE, model, alone);
            EXPECT_EQ(info.runtime, want.runtime);
            ASSERT_EQ(info.inputs.size(), 1u);
            ASSERT_EQ(info.outputs.size(), 1u);
            EXPECT_EQ(info.inputs[0].name, want.inputs[0].name);
            EXPECT_EQ(info.outputs[0].shape, want.outputs[0].shape);
            EXPECT_EQ(info.outputs[0].scale, want.outputs[0].scale);
            const std::vector<NdArray> got = session.run(model, {x});
            const std::vector<NdArray> one = tflite_reference_run(TfliteEngine::TFLITE, model, {x}, alone);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].shape(), (NdShape{3, 1}));
            EXPECT_EQ(got[0], one[0]);
            // Not a model (exit status 3: the engine cannot read it) and a missing file (status 1).
            const std::string unreadable = testing_support::message_of<ReferenceUnreadableModelError>(
                [&] { session.info(notflite); });
            // The two ways are compared with each other first and then once with the full text.
            // The first check finds a difference between serving and running alone, the second a
            // change that affects both.
            EXPECT_EQ(unreadable, testing_support::message_of<ReferenceUnreadableModelError>(
                                      [&] { tflite_reference_info(TfliteEngine::TFLITE, notflite, alone); }));
            EXPECT_EQ(unreadable, "reference runner tflite_runner.js cannot read '" + notflite.string() +
                                      "': tflite_runner: not a TFLite model (no TFL3 identifier)");
            EXPECT_EQ(testing_support::message_of<ReferenceUnreadableModelError>(
                          [&] { session.run(notflite, {x}); }),
                      unreadable);
            // A missing file is expected as a plain RuntimeError and an unreadable model as
            // ReferenceUnreadableModelError, so a caller can tell a model the engine cannot read
            // from a run that went wrong.
            const std::string lost = testing_support::message_of<RuntimeError>([&] { session.info(missing); });
            EXPECT_EQ(lost, testing_support::message_of<RuntimeError>(
                                [&] { tflite_reference_info(TfliteEngine::TFLITE, missing, alone); }));
            // Just the beginning is compared, since the text after ENOENT is worded by node.
            EXPECT_TRUE(lost.starts_with("reference runner tflite_runner.js failed on '" + missing.string() +
                                         "': exit status 1: tflite_runner: ENOENT"))
                << lost;
        }
        EXPECT_EQ(session.starts(), 1u);
    }
    EXPECT_EQ(node.count(), 1);
}

// The interpreter's answers kept in a store: the same runner, model bytes and inputs again start no
// node (a copy of the model elsewhere included; both the description and the run come back);
// another input value, a model whose last bias is one more (every output one more than the
// model's, as the runner gives them alone), or a runner script of other bytes start it again and
// give the new values. A model the interpreter cannot read fails again each time.
TEST(TFLiteRunnerModels, KeptAnswersComeBackOnlyForTheSameRunnerModelAndInputs) {
    if (!tflite_engine_available()) GTEST_SKIP() << "no TFLite interpreter runner (scripts/setup)";
    const ProcessResult which = run_process({"sh", "-c", "command -v node"});
    ASSERT_TRUE(which.ok());
    const testing_support::TempDir tmp;
    const fs::path& dir = tmp.path();
    const testing_support::CountingNode node(dir, which.stdout_lines().at(0));
    // The store lies in the temporary directory, so no answer from an earlier test run can turn
    // the first row's expected 0 into a hit.
    const ObjectCache cache(dir / "cache");
    const fs::path original = kRunnerModels / "tflite" / "tflite-micro" / "hello_world_float.tflite";
    const fs::path model = dir / "m.tflite", copy = dir / "copy.tflite", biased = dir / "biased.tflite";
    fs::copy_file(original, model);
    fs::copy_file(original, copy);
    {
        const TfliteModelPtr m = TfliteModel::load(original.string());
        const tflite::Operator& last = m->op(m->operator_count() - 1);
        // The third input of the last operator is taken as its bias. The four bytes checked below
        // are a single float, so raising it by one raises the model's one output value per sample
        // by one.
        ASSERT_TRUE(last.inputs() && last.inputs()->size() == 3);
        const std::span<const std::uint8_t> bias = m->tensor_data(m->tensor(last.inputs()->Get(2)));
        ASSERT_EQ(bias.size(), 4u);
        std::vector<std::uint8_t> bytes(m->bytes().begin(), m->bytes().end());
        float b = 0;
        std::memcpy(&b, bias.data(), 4);
        b += 1.0f;
        // The bias is a view into the model's bytes, so the distance between the two pointers is
        // its offset in the file. The same offset holds in the copied vector. memcpy is used in
        // both directions because nothing promises that the bytes are aligned for a float.
        std::memcpy(bytes.data() + (bias.data() - m->bytes().data()), &b, 4);
        std::ofstream(biased, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // The runner with a comment more, beside the interpreter package it loads.
    const fs::path edited = dir / "tflite_runner.js";
    {
        // canonical() resolves symbolic links, so both the copy of the script and the search for
        // its packages start from the real file.
        std::ifstream in(fs::canonical(kTfliteRunner), std::ios::binary);
        std::ofstream out(edited, std::ios::binary);
        out << in.rdbuf() << "\n// edited\n";
    }
    fs::path modules = fs::canonical(kTfliteRunner).parent_path();
    // Walks up from the script until a directory holds the interpreter package. The root is its
    // own parent, and the second condition ends the loop there when nothing was found.
    while (!fs::exists(modules / "node_modules" / "@tensorflow" / "tfjs-tflite") && modules != modules.parent_path())
        modules = modules.parent_path();
    // Node looks for packages beside the script and then in the directories above it. Without this
    // link the edited copy could not load the interpreter, and its row would fail for a reason
    // other than its changed bytes.
    fs::create_directory_symlink(modules / "node_modules", dir / "node_modules");

    RunnerConfig alone;
    alone.program = kTfliteRunner;
    const auto input = [](std::vector<float> v) {
        return NdArray::from_bytes(DType::Float32, {std::int64_t(v.size()), 1}, v.data(), v.size() * 4);
    };
    const NdArray x = input({0.5f, 1.0f, 2.0f}), x2 = input({0.5f, 1.0f, 3.0f});
    // The expected values come from runs without a store, so a wrong answer that was kept could
    // not confirm itself.
    const NdArray want = tflite_reference_run(TfliteEngine::TFLITE, model, {x}, alone).at(0);
    const NdArray want2 = tflite_reference_run(TfliteEngine::TFLITE, model, {x2}, alone).at(0);
    // Widened to float64 before one is added, so the expected value is not rounded a second time.
    // The row is then compared with a tolerance of 1e-5, which allows for the float32 rounding
    // inside the model.
    NdArray want_biased = want.astype(DType::Float64);
    for (std::int64_t i = 0; i < want_biased.size(); ++i) want_biased.set(i, want.get(i) + 1.0);
    struct Row {
        const char* what;
        fs::path model;
        fs::path program;
        NdArray x;
        NdArray want;
        unsigned kept;  // answers from the store: the description, the run
    };
    // The order matters, because the first row fills the store that the next ones read. Another
    // input keeps the description but not the run, so it counts 1. A changed model or a changed
    // script makes both new, so it counts 0. The copy under another path counts 2, which shows
    // that the bytes of the model decide and not its name.
    const std::vector<Row> rows = {
        {"first run", model, kTfliteRunner, x, want, 0},
        {"same again", model, kTfliteRunner, x, want, 2},
        {"a copy of the model elsewhere", copy, kTfliteRunner, x, want, 2},
        {"one input value other", model, kTfliteRunner, x2, want2, 1},
        {"last bias one more", biased, kTfliteRunner, x, want_biased, 0},
        {"runner script of other bytes", model, edited, x, want, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RunnerConfig config;
        config.program = row.program;
        config.node = node.path();
        // Each row has a new session, so an answer that comes back without a start can come from
        // the store alone and not from a runner still at work.
        TfliteRunnerSession session(TfliteEngine::TFLITE, config);
        session.keep_answers_in(cache.answer_store());
        const int before = node.count();
        const RunnerModelInfo info = session.info(row.model);
        ASSERT_EQ(info.outputs.size(), 1u);
        EXPECT_TRUE(info.runtime.starts_with("TFLite interpreter")) << info.runtime;
        const std::vector<NdArray> got = session.run(row.model, {row.x}, info);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].shape(), (NdShape{3, 1}));
        EXPECT_LE(worst_gap(got[0], row.want), 1e-5);
        EXPECT_EQ(session.cache_hits(), row.kept);
        // Two kept answers leave nothing to ask, so node is not started at all. With one or none,
        // a single start serves whatever is left.
        EXPECT_EQ(node.count() - before, row.kept == 2 ? 0 : 1);
    }
    const fs::path notflite = dir / "not.tflite";
    std::ofstream(notflite) << "not a model at all";
    // The second round would find a kept failure if there were one. It is expected to start node
    // again and to report no hit, with the same error text as the first time.
    for (int k = 0; k < 2; ++k) {
        RunnerConfig config;
        config.program = kTfliteRunner;
        config.node = node.path();
        TfliteRunnerSession session(TfliteEngine::TFLITE, config);
        session.keep_answers_in(cache.answer_store());
        const int before = node.count();
        EXPECT_EQ(testing_support::message_of<ReferenceUnreadableModelError>([&] { session.info(notflite); }),
                  "reference runner tflite_runner.js cannot read '" + notflite.string() +
                      "': tflite_runner: not a TFLite model (no TFL3 identifier)");
        EXPECT_EQ(node.count() - before, 1);
        EXPECT_EQ(session.cache_hits(), 0u);
    }
}

// The interpreter's per-layer run goes to the runner process of the model's own description and
// run: node starts once for the three (counted by a "node" that notes each start), and every
// operator's output is TensorFlow Lite Micro's (float, within 1e-5). The runner is asked for each
// model file's description once (the model's, then its per-layer copy's): the model's run is
// checked against the description the validation already holds.
TEST(TFLiteRunnerLayers, TheInterpreterGivesEveryOperatorsOutputFromTheRunsProcess) {
    const fs::path ref = kRunnerModels / "reference";
    const std::string name = "tflite-micro/hello_world_float.tflite";
    if (!fs::exists(ref / "layers" / "LAYERS.tsv")) GTEST_SKIP() << "no reference data";
    if (!tflite_engine_available()) GTEST_SKIP() << "no TFLite interpreter runner (scripts/setup)";
    const fs::path model = kRunnerModels / "tflite" / name;
    std::vector<std::vector<std::string>> rows;
    for (const auto& f : tsv_rows(ref / "layers" / "LAYERS.tsv"))
        if (f.size() >= 11 && f[0] == name && f[1] == "1") rows.push_back(f);
    std::vector<NdArray> inputs;
    for (const auto& f : tsv_rows(ref / "MANIFEST.tsv"))
        if (f.size() >= 9 && f[0] == name && f[1] == "1" && f[2] == "in") inputs.push_back(tensor_file(ref / f[8], f[4], f[5]));
    // One input tensor is expected, and without layer rows there would be nothing to compare. In
    // both cases the test skips instead of failing.
    if (rows.empty() || inputs.size() != 1) GTEST_SKIP() << "no per-layer reference of " << name;
    const ProcessResult which = run_process({"sh", "-c", "command -v node"});
    ASSERT_TRUE(which.ok());
    const testing_support::TempDir tmp;
    const fs::path& dir = tmp.path();
    const testing_support::CountingNode node(dir, which.stdout_lines().at(0));
    // In front of it, a copy of every request line the runner is sent.
    const fs::path requests = dir / "requests", teeing = dir / "teeing-node.sh";
    // The script passes its standard input on to the counting node and appends a copy to the
    // requests file. "$@" hands over the arguments unchanged, so the runner behind it sees the
    // same command line and the same requests as without it.
    std::ofstream(teeing) << "#!/bin/sh\ntee -a '" << requests.string() << "' | '" << node.path() << "' \"$@\"\n";
    fs::permissions(teeing, fs::perms::owner_all);

    RunnerRun run("tflite");
    // Set after construction, since the fixture's reinitialize() creates the configuration this
    // belongs to.
    run.runner().runner_config.node = teeing.string();
    run.context().input_files = {model.string()};
    run.context().set_option("validate.details", "PER_LAYER_WITH_DATA");
    // A cache of its own: the runner's kept answers of an earlier run would leave nothing to count.
    run.context().set_option("generate.sizing_cache", (dir / "cache").string());
    run.store().set_data(IOType::INPUT, RunPlatform::USER_FILE, inputs);
    ASSERT_EQ(run.pass->exec(), AIPassOutcome::SUCCESS);
    const auto& per_layer = run.store().get_data(IOType::INTERNAL, RunPlatform::X86_TFLITE);
    int compared = 0;
    for (const auto& f : rows) {
        const std::size_t op = std::stoul(f[2]);
        ASSERT_LT(op, per_layer.size());
        const auto bytes = read_bytes(ref / "layers" / f[10]);
        const NdArray want = NdArray::from_bytes(DType::Float32, {std::int64_t(bytes.size() / 4)}, bytes.data(), bytes.size());
        ASSERT_EQ(per_layer[op].size(), want.size()) << "operator " << op;
        // The reference file has no shape, so the engine's output is flattened to match it.
        EXPECT_LE(worst_gap(per_layer[op].reshape({-1}), want), 1e-5) << "operator " << op << " " << f[3];
        ++compared;
    }
    EXPECT_GE(compared, 2);
    const std::vector<std::string> lines = node.starts();
    // One start for the description, the model's run and the per-layer run together. The line
    // noted is the command line, and it must end with the serve command.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("tflite_runner.js serve")) << lines[0];
    std::vector<std::string> commands;
    std::ifstream sent(requests);
    for (std::string line; std::getline(sent, line);) {
        // A request is a line of JSON, an array with the command first and the model's path
        // second. The path tells the model itself from the copy that lists the inner tensors as
        // outputs, whose location the test does not need to know.
        const json request = json::parse(line);
        ASSERT_TRUE(request.is_array() && request.size() >= 2) << line;
        const bool own = request[1].get<std::string>() == model.string();
        commands.push_back(request[0].get<std::string>() + (own ? " model" : " copy"));
    }
    // The whole sequence is compared, so a repeated "info model" before the run would fail as much
    // as a missing request.
    EXPECT_EQ(commands, (std::vector<std::string>{"info model", "run model", "info copy", "run copy"}));
}

// Outputs of types the interpreter build hands out no array for (int64 that no ARG_MAX alone
// writes, uint16) are read through a CAST appended to a copy of the model, and come back as the
// model's own type with numpy's values; an int64 value outside int32 fails by name rather than
// wrapping. float64 passes as it is (values float32 cannot hold); a float16 input, which the build
// takes no array for (nor for uint64) and its CAST does not read, fails by name (it was "no whole
// number of samples of 0 bytes"). Two samples each; the ARG_MAX model holds no CAST code of its own.
TEST(TFLiteRunnerModels, OutputsOfTypesWithoutAnArrayAreReadThroughACast) {
    if (!tflite_engine_available()) GTEST_SKIP() << "no TFLite interpreter runner (scripts/setup)";
    // A trivial snippet finds out here whether numpy works. A failure of one of the real snippets
    // further down is then an error in the test and is asserted, not skipped.
    if (!numpy("print(1)")) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    // A model of a single CAST from x to y, both of shape 1 x 4, with the tensor types put in as
    // schema names. The output type is thereby free to be one that cannot be read directly.
    const auto cast_json = [](const char* in, const char* out) {
        return std::string(R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 53, "builtin_code": "CAST"}],
          "buffers": [{}], "subgraphs": [{"tensors": [{"name": "x", "shape": [1, 4], "type": ")") + in +
               R"("}, {"name": "y", "shape": [1, 4], "type": ")" + out + R"("}],
          "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]}]}]})";
    };
    // A model of a single RESHAPE from 1 x 4 to 2 x 2. It leaves the values alone, so input and
    // output have the same type and a change in a value must come from reading or writing the
    // tensors.
    const auto reshape_json = [](const char* type) {
        return std::string(R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 22, "builtin_code": "RESHAPE"}],
          "buffers": [{}], "subgraphs": [{"tensors": [{"name": "x", "shape": [1, 4], "type": ")") + type +
               R"("}, {"name": "y", "shape": [2, 2], "type": ")" + type + R"("}],
          "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1],
            "builtin_options_type": "ReshapeOptions", "builtin_options": {"new_shape": [2, 2]}}]}]})";
    };
    // ARG_MAX over the last axis (int64 positions), read by a RESHAPE: both are model outputs.
    const std::string argmax_json = R"({"version": 3,
      "operator_codes": [{"deprecated_builtin_code": 56, "builtin_code": "ARG_MAX"},
                         {"deprecated_builtin_code": 22, "builtin_code": "RESHAPE"}],
      "buffers": [{}, {"data": [1, 0, 0, 0]}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": [2, 4], "type": "FLOAT32"},
                                 {"name": "axis", "shape": [1], "type": "INT32", "buffer": 1},
                                 {"name": "pos", "shape": [2], "type": "INT64"},
                                 {"name": "flat", "shape": [2, 1], "type": "INT64"}],
        "inputs": [0], "outputs": [2, 3],
        "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
                       "builtin_options_type": "ArgMaxOptions", "builtin_options": {"output_type": "INT64"}},
                      {"opcode_index": 1, "inputs": [2], "outputs": [3],
                       "builtin_options_type": "ReshapeOptions", "builtin_options": {"new_shape": [2, 1]}}]}]})";
    // A case has either a numpy expression or an error text, and the other is empty. `x` holds the
    // values of both samples one after the other, and `out` lists a type for each output of the
    // model.
    struct Row {
        const char* what;
        std::string model;
        DType in;
        std::vector<double> x;
        std::vector<DType> out;
        std::string numpy;  // the outputs from `x`, one line each
        std::string error;  // or the failure's text
    };
    // In the wrapped case 70000 - 65536 gives 4464 and -2 gives 65534. 3e9 is above 2147483647 and
    // stands at index 7, which is element 3 of sample 1 with four values a sample, both counted
    // from 0. The ARG_MAX rows give 1 3 0 2, the tie in 1 1 0 0 going to the first position.
    // 16777217 is 2^24 + 1, which float32 would round to 16777216, so a detour through float32
    // would show.
    const std::vector<Row> rows = {
        {"int32 to int64", cast_json("INT32", "INT64"), DType::Int32,
         {1, -2, 3, 70000, -2147483648.0, 2147483647.0, 0, -1}, {DType::Int64}, "x.astype(np.int64)", ""},
        {"float32 to int64, truncated", cast_json("FLOAT32", "INT64"), DType::Float32,
         {1.5, -2.75, 3, 7e5, -0.5, 2e9, -2e9, 9}, {DType::Int64}, "x.astype(np.int64)", ""},
        {"int32 to uint16, wrapped", cast_json("INT32", "UINT16"), DType::Int32,
         {1, -2, 3, 70000, 65535, 65536, 0, -65536}, {DType::UInt16}, "x.astype(np.uint16)", ""},
        {"int64 outside int32", cast_json("FLOAT32", "INT64"), DType::Float32,
         {1, 2, 3, 4, 5, 6, 7, 3e9}, {DType::Int64}, "",
         "output 0 ('y') is int64 and holds about 3000000000 at element 3 of sample 1: outside int32"},
        {"ARG_MAX read by a RESHAPE", argmax_json, DType::Float32,
         {0.5, 3, -1, 2, 9, 8, 7, 9.5, 1, 1, 0, 0, -3, -2, -1, -4}, {DType::Int64, DType::Int64},
         "x.reshape(-1, 2, 4).argmax(-1).reshape(-1)\nx.reshape(-1, 2, 4).argmax(-1).reshape(-1)", ""},
        {"float64 passed through", reshape_json("FLOAT64"), DType::Float64,
         {16777217, -16777219, 4503599627370497.0, 1, -2, 3000000001.0, 0, 7}, {DType::Float64}, "x.astype(np.int64)", ""},
        {"a float16 input", reshape_json("FLOAT16"), DType::Float16, {1, 2, 3, 4, 5, 6, 7, 8}, {}, "",
         "input 0 ('x') is float16, whose values this interpreter build does not take"},
    };
    const testing_support::TempDir tmp;
    RunnerConfig alone;
    alone.program = kTfliteRunner;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path model = tmp.path() / "m.tflite";
        testing_support::write_bytes(model, testing_support::tflite_from_json(row.model));
        // The bytes are kept to show at the end of the round that the appended CAST went into a
        // copy and not into this file.
        const std::vector<std::uint8_t> before = read_bytes(model);
        // Half of the values go to each of the two samples: 8 values give 2 x 4, and the 16 of the
        // ARG_MAX model give 2 x 8, which is its 2 x 4 input flattened. They are held as double
        // first and converted to the input type afterwards.
        const NdArray x32 = NdArray::from_values<double>(row.x, {2, std::int64_t(row.x.size()) / 2});
        const NdArray x = x32.astype(row.in);
        if (!row.error.empty()) {
            const std::string text = testing_support::message_of<RuntimeError>(
                [&] { tflite_reference_run(TfliteEngine::TFLITE, model, {x}, alone); });
            // The text is searched for and not compared whole, because the runner's message is
            // wrapped in one that names the model file.
            EXPECT_NE(text.find("tflite_runner: " + row.error), std::string::npos) << text;
            continue;
        }
        const std::vector<NdArray> got = tflite_reference_run(TfliteEngine::TFLITE, model, {x}, alone);
        ASSERT_EQ(got.size(), row.out.size());
        std::string values;
        for (double v : row.x) values += fmt::format("{}, ", v);
        // Only the types of rows without an error text need a numpy name here. The float16 row has
        // left the loop above, so float32 can be the remaining case.
        std::string code = fmt::format("x = np.array([{}], np.{})\n", values,
                                       row.in == DType::Int32 ? "int32" : row.in == DType::Float64 ? "float64" : "float32");
        // Each line of row.numpy becomes a print statement of its own, so the output has one line
        // per model output, in the order in which the loop below reads them.
        std::istringstream lines(row.numpy);
        for (std::string line; std::getline(lines, line);)
            code += "print(' '.join(str(v) for v in (" + line + ").ravel()))\n";
        const std::optional<std::string> want = numpy(code);
        ASSERT_TRUE(want) << code;
        std::istringstream expected(*want);
        for (std::size_t o = 0; o < got.size(); ++o) {
            EXPECT_EQ(got[o].dtype(), row.out[o]) << o;
            std::string line;
            std::getline(expected, line);
            std::string have;
            // Values are written as whole numbers, which fits because the expressions yield
            // integers for each row. The float64 row casts to int64 for this reason, and its
            // values are whole numbers that a double holds exactly.
            for (std::int64_t i = 0; i < got[o].size(); ++i)
                have += (i ? " " : "") + std::to_string(static_cast<long long>(got[o].get(i)));
            EXPECT_EQ(have, line) << "output " << o;
        }
        EXPECT_EQ(read_bytes(model), before) << "the model file is left as it was";
    }
}


}  // namespace
}  // namespace unity_test_tflite_runner
}  // namespace corvane
