// The reference run of merged models: the order the models run in, the data handed between
// models converted into the consumer's format, the detector's decision, the refusals that name
// the model or the description, and whole runs of shared models against TensorFlow Lite Micro's
// reference outputs (a shared input feeding three models; a chain whose second model reads
// another quantisation, the conversion checked against the framework's own QUANTIZE).
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "formats/keras/keras_file.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/input_output.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "passes/backend/validation/merge_runner.hpp"
#include "passes/backend/validation/tflite_runner.hpp"
#include "passes/pass_registry.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/files.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/npy.hpp"
#include "utilities/subprocess.hpp"

namespace corvane {
namespace unity_test_merge_runner {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::message_of;

const fs::path kModels = CORVANE_SHARED_MODELS;
// The reference runner is looked for in a tools directory beside the shared models, so moving the
// models moves this path too. The test that needs it skips when it is absent.
const fs::path kTflm = kModels.parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

// These three helpers build the records of a merge description. A connection is a pair with the
// producer's output first and the consumer's input second: conn(0, 0, 2, 1) hands output 0 of
// model 0 to input 1 of model 2.
json in_rec(int model, int layer) { return {{"Input_model", model}, {"Input_layer", layer}}; }
json out_rec(int model, int layer) { return {{"Output_model", model}, {"Output_layer", layer}}; }
json conn(int pm, int pk, int cm, int cj) { return json::array({out_rec(pm, pk), in_rec(cm, cj)}); }

TEST(MergeRunOrder, EveryModelRunsAfterTheModelsThatFeedIt) {
    // input_counts has one entry per model, so its length is also the number of merged models;
    // order is the expected sequence of model indices.
    struct Case {
        const char* what;
        json inputs, connections;
        std::vector<std::size_t> input_counts, order;
    };
    // In the diamond, model 3 has two inputs and has to wait for both model 1 and model 2. Models
    // that do not depend on each other follow the order of the network inputs, which is why the
    // side-by-side case gives 1 before 0. An array nested inside the inputs is one network input
    // shared by several models, while separate records are separate network inputs.
    const std::vector<Case> cases = {
        {"chain", json::array({in_rec(0, 0)}), json::array({conn(0, 0, 1, 0), conn(1, 0, 2, 0)}), {1, 1, 1}, {0, 1, 2}},
        {"diamond", json::array({in_rec(0, 0)}),
         json::array({conn(0, 0, 1, 0), conn(0, 0, 2, 0), conn(1, 0, 3, 0), conn(2, 0, 3, 1)}), {1, 1, 1, 2},
         {0, 1, 2, 3}},
        // The first wave reaches model 2 before model 1, which feeds it.
        {"consumer listed before its producer", json::array({in_rec(0, 0)}),
         json::array({conn(0, 0, 2, 0), conn(0, 0, 1, 0), conn(1, 0, 2, 1)}), {1, 1, 2}, {0, 1, 2}},
        {"detector layout", json::array({in_rec(0, 0)}),
         json::array({conn(0, 0, 1, 0), conn(0, 0, 2, 0), conn(0, 0, 3, 0)}), {1, 1, 1, 1}, {0, 1, 2, 3}},
        {"side by side, listed second first", json::array({in_rec(1, 0), in_rec(0, 0)}), json::array(), {1, 1}, {1, 0}},
        {"two network inputs of one model", json::array({in_rec(0, 1), in_rec(0, 0)}), json::array(), {2}, {0}},
        {"one shared input", json::array({json::array({in_rec(0, 0), in_rec(1, 0), in_rec(2, 0)})}), json::array(),
         {1, 1, 1}, {0, 1, 2}},
        {"a network input and a connection", json::array({in_rec(0, 0), in_rec(1, 1)}), json::array({conn(0, 0, 1, 0)}),
         {1, 2}, {0, 1}},
    };
    // The last argument is the name of the description; it plays no part in the order and turns up
    // in the error messages checked by the next test.
    for (const Case& c : cases)
        EXPECT_EQ(merge_run::run_order(c.inputs, c.connections, c.input_counts, "merge.json"), c.order) << c.what;
}

TEST(MergeRunOrder, DescriptionsThatCannotRunNameTheDescription) {
    struct Case {
        const char* what;
        json inputs, connections;
        std::vector<std::size_t> input_counts;
        std::string message;
    };
    // In the first case model 0 needs two inputs and the network gives one, so nothing can start.
    // In the cycle, model 0 can run, but model 1 waits for model 2 on its input 1 while model 2
    // waits for model 1, and the message lists just those two. Indices count from 0: with two
    // models, model 3 does not exist, and a model with one input has no input 2.
    const std::vector<Case> cases = {
        {"main model of two inputs, one given", json::array({in_rec(0, 0)}), json::array({conn(0, 0, 1, 0)}), {2, 1},
         "merge.json: no model takes all of its inputs from the network inputs, so none can run first (First model "
         "cannot be found)"},
        {"no input at all", json::array(), json::array(), {1},
         "merge.json: no model takes all of its inputs from the network inputs, so none can run first (First model "
         "cannot be found)"},
        {"cycle", json::array({in_rec(0, 0)}), json::array({conn(0, 0, 1, 0), conn(1, 0, 2, 0), conn(2, 0, 1, 1)}),
         {1, 2, 1}, "merge.json: the connections of models 1, 2 form a cycle"},
        {"model fed by nothing", json::array({in_rec(0, 0)}), json::array(), {1, 1},
         "merge.json: model 1 is reached by no network input and no connection"},
        {"missing model", json::array({in_rec(0, 0)}), json::array({conn(0, 0, 3, 0)}), {1, 1},
         "merge.json: connection 0: model 3 is not among the 2 merged model(s)"},
        {"missing input", json::array({in_rec(0, 2)}), json::array(), {1},
         "merge.json: input 0: model 0 has 1 input(s), not input 2"},
        {"record without its model", json::array({json{{"Input_layer", 0}}}), json::array(), {1},
         "merge.json: input 0: no \"Input_model\" in {\"Input_layer\":0}"},
    };
    // The whole message is compared, so a change of wording in run_order has to be made here as
    // well.
    for (const Case& c : cases)
        EXPECT_EQ(message_of<ValParamError>([&] { merge_run::run_order(c.inputs, c.connections, c.input_counts, "merge.json"); }),
                  c.message)
            << c.what;
}

TEST(MergeRunDetector, OneDecisionPerSampleOverEveryClassifierScore) {
    // The first array is the main model's output, one row per sample; its 3 rows set how many
    // decisions are expected from the classifiers after it.
    const NdArray main = NdArray::from_values<float>({1, 2, 3, 4, 5, 6}, {3, 2});
    // Three samples; the first value of each row is the classifier's score.
    const NdArray c1 = NdArray::from_values<float>({0.2f, 0.9f, 0.5f}, {3, 1});
    // Rows are {0.7, 0.1}, {0.25, 0} and {0.5, 0}, so this classifier's scores are 0.7, 0.25 and
    // 0.5. Together with c1 the largest scores are max(0.2, 0.7) = 0.7, max(0.9, 0.25) = 0.9 and
    // max(0.5, 0.5) = 0.5, which against the threshold 0.5 give 1, 1, 0.
    const NdArray c2 = NdArray::from_values<float>({0.7f, 0.1f, 0.25f, 0.0f, 0.5f, 0.0f}, {3, 2});
    const auto out = merge_run::reduce_detector_outputs({main, c1, c2}, 0.5);
    // Both classifiers are folded into one array, so three outputs become two: the main output,
    // passed through unchanged, and the decisions.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], main);
    // Sample 2's largest score equals the threshold: not above it.
    EXPECT_EQ(out[1], NdArray::from_bytes(DType::Bool, {3, 1}, std::vector<std::uint8_t>{1, 1, 0}.data(), 3));
    // With the main output alone there is no score to decide on, and this is an error rather than
    // a column of zeros.
    EXPECT_EQ(message_of<ValDataError>([&] { merge_run::reduce_detector_outputs({main}, 0.5); }),
              "the out-of-distribution detector left no output: one decision per sample needs at least one");
    // Two rows cannot give a decision for three samples. The index in the message is the place in
    // the whole list, with the main output as 0.
    EXPECT_EQ(message_of<ValDataError>([&] {
                  merge_run::reduce_detector_outputs({main, NdArray::from_values<float>({0.1f, 0.2f}, {2, 1})}, 0.5);
              }),
              "detector output 1 of shape (2, 1) has no first value for each of the 3 sample(s)");
}

// Builds the format of one tensor for the conversion cases. Float tensors leave scale and zero
// point at their defaults of 0; integer ones give both.
RunnerTensorInfo tensor(DType t, double scale = 0.0, std::int64_t zero = 0) {
    RunnerTensorInfo r;
    r.dtype = t;
    r.scale = scale;
    r.zero_point = zero;
    return r;
}

// Each case converts the producer's data from its own format (from) into the one the consumer
// reads (to). Between two quantised formats the value goes through the real number: q2 = round((q1
// - z1) * s1 / s2) + z2, clipped to the target type.
TEST(MergeRunConversion, DataTakeTheConsumersFormat) {
    struct Case {
        const char* what;
        NdArray data;
        RunnerTensorInfo from, to;
        NdArray expected;
    };
    // In the first case (-1 + 1) * 0.5 = 0, (3 + 1) * 0.5 = 2 and (127 + 1) * 0.5 = 64. The value
    // -1e30 checks that clipping precedes the cast, since C++ leaves the conversion of an
    // out-of-range float to an integer undefined. For uint8, -1 / 0.5 + 10 = 8. Moving from int8
    // to uint8 at the same scale just shifts by the zero point: -128 + 128 = 0 and 127 + 128 =
    // 255.
    const std::vector<Case> cases = {
        {"int8 to float: (q - z) * s", NdArray::from_values<std::int8_t>({-1, 3, 127}), tensor(DType::Int8, 0.5, -1),
         tensor(DType::Float32), NdArray::from_values<float>({0.0f, 2.0f, 64.0f})},
        // Halves away from zero, clipped to the type.
        {"float to int8", NdArray::from_values<float>({2.5f, -2.5f, 3.49f, 300.0f, -1e30f}), tensor(DType::Float32),
         tensor(DType::Int8, 1.0, 0), NdArray::from_values<std::int8_t>({3, -3, 3, 127, -128})},
        {"float to uint8 with a zero point", NdArray::from_values<float>({-1.0f, 0.0f, 1.0f}), tensor(DType::Float32),
         tensor(DType::UInt8, 0.5, 10), NdArray::from_values<std::uint8_t>({8, 10, 12})},
        // (10 + 1) * 0.5 / 0.25 + 3 = 25; (-100 + 1) * 2 + 3 clips at -128.
        {"int8 to int8 of another scale", NdArray::from_values<std::int8_t>({10, -100, -1}),
         tensor(DType::Int8, 0.5, -1), tensor(DType::Int8, 0.25, 3), NdArray::from_values<std::int8_t>({25, -128, 3})},
        {"int8 to uint8, same scale", NdArray::from_values<std::int8_t>({-128, 0, 127}), tensor(DType::Int8, 0.5, 0),
         tensor(DType::UInt8, 0.5, 128), NdArray::from_values<std::uint8_t>({0, 128, 255})},
        {"same format: unchanged", NdArray::from_values<std::int8_t>({-5, 7}), tensor(DType::Int8, 0.5, 2),
         tensor(DType::Int8, 0.5, 2), NdArray::from_values<std::int8_t>({-5, 7})},
        {"float64 to a float32 input", NdArray::from_values<double>({1.5, -2.0}), tensor(DType::Float64),
         tensor(DType::Float32), NdArray::from_values<float>({1.5f, -2.0f})},
    };
    for (const Case& c : cases) EXPECT_EQ(merge_run::convert_between_models(c.data, c.from, c.to), c.expected) << c.what;
}

// The kind comes from the file suffix when the entry is a file name, and from the class name
// together with the object itself when the model is held in memory under the same index.
TEST(MergeRunModels, ModelsNoEngineHereRunsAreRefusedByName) {
    MergeInfo merge;
    // The suffixes mix upper and lower case on purpose. The last entry is null, the mark of a
    // model without a file, and stays an error until merge_objects has an object for index 6.
    merge.merge_models = json::array({"a.TFLite", "b.onnx", "c.h5", "d.HDF5", "e.keras", "f.pb", nullptr});
    EXPECT_EQ(merge_run::model_kind(merge, 0), "tflite");
    EXPECT_EQ(merge_run::model_kind(merge, 1), "onnx");
    // Keras files run on the float reference, whatever the suffix's case.
    for (std::size_t i : {2, 3, 4}) EXPECT_EQ(merge_run::model_kind(merge, i), "keras") << i;
    // The refusal gives the index and the file name, then lists the accepted suffixes, so
    // supporting a new suffix changes this text too.
    EXPECT_EQ(message_of<ValParamError>([&] { merge_run::model_kind(merge, 5); }),
              "merged model 5 (f.pb): not a model kind a merged run can run (.tflite, .onnx, .h5, .hdf5, .keras)");
    EXPECT_EQ(message_of<ValParamError>([&] { merge_run::model_kind(merge, 6); }),
              "merged model 6 is neither a model file nor a model: null");
    // A model held in memory by its class name; an object that name does not describe, or a class
    // no engine here runs, is refused by name.
    merge.merge_objects[6] = MergeModelObject{"Functional", "classifier", {}};
    // The class name alone is not enough: Functional is a Keras class, but the object slot is
    // empty.
    EXPECT_EQ(message_of<ValueError>([&] { merge_run::model_kind(merge, 6); }),
              "merged model 6 (Functional classifier) held in memory is not a Keras model");
    // The pointer has a type that can hold an ONNX model, but it is null, so the entry is refused
    // just like one with the wrong object.
    merge.merge_objects[6] = MergeModelObject{"ModelProto", "m", std::shared_ptr<OnnxModel>()};
    EXPECT_EQ(message_of<ValueError>([&] { merge_run::model_kind(merge, 6); }),
              "merged model 6 (ModelProto m) held in memory is not an ONNX model");
    // An empty ModelProto held by value is enough here, because asking for the kind does not need
    // a graph that can run.
    merge.merge_objects[6] = MergeModelObject{"ModelProto", "m", onnx::ModelProto()};
    EXPECT_EQ(merge_run::model_kind(merge, 6), "onnx");
    // Here the class name itself is unknown, so the message lists the class names that are
    // accepted instead of naming an expected object.
    merge.merge_objects[6] = MergeModelObject{"Booster", "trees", {}};
    EXPECT_EQ(message_of<ValParamError>([&] { merge_run::model_kind(merge, 6); }),
              "merged model 6 held in memory is a Booster, no model class a merged run can run (Model, Functional, "
              "Sequential, ModelProto)");
}

// ---- whole runs on shared models ----

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    // A file that cannot be opened gives an empty vector and no error, so the tests look for their
    // data before reading it, and a missing file would otherwise show up as a difference in
    // length.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Seeds 1 to 3 of the reference data of model `name` under `ref`, one after another: `what` is
// "in0" or "out0".
std::vector<std::uint8_t> seeded_bytes(const fs::path& ref, const std::string& name, const char* what) {
    // Appending the seeds in ascending order makes the bytes of a batch of three, with sample k
    // holding seed k + 1. Inputs and expected outputs are both read this way, so the rows line up.
    std::vector<std::uint8_t> all;
    for (int s = 1; s <= 3; ++s) {
        const auto b = file_bytes(ref / name / fmt::format("s{}.{}.bin", s, what));
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

// The seeded images (3, 28, 28, 1) of `dtype` that every model of `names` reads: the same bytes
// for each (checked), the first model's standing for all.
NdArray shared_seeded_input(const fs::path& ref, const std::vector<std::string>& names, DType dtype) {
    // at(0) throws on an empty list of names instead of reading past its end.
    const std::vector<std::uint8_t> in = seeded_bytes(ref, names.at(0), "in0");
    for (const auto& n : names) EXPECT_EQ(seeded_bytes(ref, n, "in0"), in) << n;
    // The bytes must fill the shape: 3 * 28 * 28 = 2352 values, which is 2352 bytes for int8 and
    // 9408 for float32.
    return NdArray::from_bytes(dtype, {3, 28, 28, 1}, in.data(), in.size());
}

// Common ground for the whole runs: an IR with a data store and a report, set up for a merged
// validation. A test fills in the merge description through merge(), puts the network inputs in
// the store under USER_FILE, then calls run(), which returns the outputs of the merged network.
struct MergedRun : testing_support::PassRun {
    MergedRun() {
        // The options and stores are in place before a pass is created, as run() expects the pass
        // to agree to be executed and later reads its results from this same store.
        context().set_option("general.command", "VALIDATE");
        context().set_option("generate.merge", true);
        ir.set_input_output(make_owned<InputOutput>());
        ir.set_report(make_owned<Report>(context(), *ir.get_solution()));
    }
    // `configure`, when given, sets the pass's runners.
    std::vector<NdArray> run(const std::function<void(MergeRunner&)>& configure = {}) {
        // The registry is cleared before the pass is created; the tests that create a pass by hand
        // do the same.
        AIPass::clear();
        auto pass = pass_class("MergeRunner").create();
        pass->initialize(ir);
        // The hook runs after initialize and before exec, so what it sets on the runner is in
        // place when the first model starts. The cast to a reference throws if the registry hands
        // back another class.
        if (configure) configure(dynamic_cast<MergeRunner&>(*pass));
        EXPECT_TRUE(pass->has_to_be_executed());
        EXPECT_EQ(pass->exec(), AIPassOutcome::SUCCESS);
        // The merged network's outputs are found under X86_PYTHON in the IR's store. The data of
        // the single models are kept apart, under X86_MULTIPLE in the stores of
        // merge_input_output_data. The vector is returned by value and outlives the pass.
        return ir.get_input_output()->get_data(IOType::OUTPUT, RunPlatform::X86_PYTHON);
    }
    // Returns a reference, so the tests edit the description that the pass will read.
    MergeInfo& merge() { return ir.get_merge_info_instance(); }
};

TEST(MergeRunner, ASharedInt8InputFeedsThreeModelsAsTheFrameworkRunsThem) {
    const fs::path ref = kModels / "reference" / "tinymaix";
    const std::vector<std::string> names = {"mnist_valid_q", "mnist_dw_q", "mnist_resnet_q"};
    for (const auto& n : names)
        if (!fs::exists(kModels / "tflite" / "tinymaix" / (n + ".tflite")) || !fs::exists(ref / n / "s3.out0.bin"))
            GTEST_SKIP() << "shared models absent";
    // Every model as its file, and the second one held in memory (no file given for it).
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held in memory" : "files");
        // A new fixture for each round keeps the outputs and per-model stores of the first round
        // out of the second.
        MergedRun r;
        json models = json::array();
        for (const auto& n : names) models.push_back((kModels / "tflite" / "tinymaix" / (n + ".tflite")).string());
        r.merge().merge_models = models;
        if (held) {
            // The path is still read from the local list, since merge_models holds its own copy.
            r.merge().merge_objects[1] =
                MergeModelObject{"Model", names[1], TfliteModel::load(models[1].get<std::string>())};
            // With the file name gone, the model can be reached just through the object registered
            // under the same index.
            r.merge().merge_models[1] = nullptr;
        }
        // The inner array makes this one network input read by three models, which is why a single
        // array is stored as input below.
        r.merge().merge_inputs = json::array({json::array({in_rec(0, 0), in_rec(1, 0), in_rec(2, 0)})});
        // The outputs are listed in model order, so outs[k] belongs to names[k].
        r.merge().merge_outputs = json::array({out_rec(0, 0), out_rec(1, 0), out_rec(2, 0)});
        // The seeded inputs are the same bytes for the three models: the first model's stand for all.
        r.ir.get_input_output()->set_data(IOType::INPUT, RunPlatform::USER_FILE,
                                           {shared_seeded_input(ref, names, DType::Int8)});
        const auto outs = r.run();
        ASSERT_EQ(outs.size(), 3u);
        for (std::size_t k = 0; k < names.size(); ++k) {
            // The expected bytes hold three samples one after another, the same layout as a batch
            // whose first dimension is the sample.
            const std::vector<std::uint8_t> expected = seeded_bytes(ref, names[k], "out0");
            ASSERT_EQ(outs[k].dtype(), DType::Int8) << names[k];
            // Integer outputs are compared byte for byte with no tolerance: a difference of one
            // step in one value fails the test.
            const auto* got = reinterpret_cast<const std::uint8_t*>(outs[k].bytes());
            EXPECT_EQ(std::vector<std::uint8_t>(got, got + outs[k].nbytes()), expected) << names[k];
        }
        // Each model keeps its own data; the run's store is none of them.
        ASSERT_EQ(r.merge().merge_input_output_data.size(), 3u);
        for (const auto& s : r.merge().merge_input_output_data) EXPECT_NE(s.get(), r.ir.get_input_output());
    }
}

// Float TFLite models go to TFLite's interpreter, all to one runner process (counted by a "node"
// that notes each start): both models' descriptions, runs and per-layer runs. Each output, and
// each model's last operator's output, is TensorFlow Lite Micro's (seeds 1 to 3, within 1e-5).
TEST(MergeRunner, FloatTfliteModelsShareOneInterpreterProcess) {
    const fs::path ref = kModels / "reference" / "tinymaix";
    const std::vector<std::string> names = {"mnist_valid_f", "mnist_dw_f"};
    for (const auto& n : names)
        if (!fs::exists(kModels / "tflite" / "tinymaix" / (n + ".tflite")) || !fs::exists(ref / n / "s3.out0.bin"))
            GTEST_SKIP() << "shared models absent";
    // The lookup throws when the runner script is not installed, which is a reason to skip and not
    // a failure.
    try {
        find_reference_runner("tflite_runner.js");
    } catch (const FileNotFoundError& e) {
        GTEST_SKIP() << e.message();
    }
    const ProcessResult which = run_process({"sh", "-c", "command -v node"});
    if (!which.ok()) GTEST_SKIP() << "no node";
    testing_support::TempDir dir;
    const testing_support::CountingNode node(dir.path(), which.stdout_lines().at(0));

    MergedRun r;
    // Asks for the data of every layer; the INTERNAL arrays checked at the end of the loop depend
    // on it.
    r.context().set_option("validate.details", "PER_LAYER_WITH_DATA");
    json models = json::array();
    for (const auto& n : names) models.push_back((kModels / "tflite" / "tinymaix" / (n + ".tflite")).string());
    r.merge().merge_models = models;
    r.merge().merge_inputs = json::array({json::array({in_rec(0, 0), in_rec(1, 0)})});
    r.merge().merge_outputs = json::array({out_rec(0, 0), out_rec(1, 0)});
    r.ir.get_input_output()->set_data(IOType::INPUT, RunPlatform::USER_FILE,
                                       {shared_seeded_input(ref, names, DType::Float32)});
    // The pass starts its interpreter through the counting node, so each process start leaves a
    // line to be counted.
    const auto outs = r.run([&](MergeRunner& p) { p.runner_config.node = node.path(); });
    ASSERT_EQ(outs.size(), 2u);
    ASSERT_EQ(r.merge().merge_input_output_data.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        const std::vector<std::uint8_t> b = seeded_bytes(ref, names[k], "out0");
        // Three seeds by ten class scores: 30 floats, or 120 bytes.
        const NdArray want = NdArray::from_bytes(DType::Float32, {3, 10}, b.data(), b.size());
        // The largest absolute difference over all values. A different number of values gives
        // infinity, which fails the comparison with 1e-5 and keeps the loop from indexing past the
        // shorter array.
        const auto gap = [&](const NdArray& got) {
            if (got.size() != want.size()) return std::numeric_limits<double>::infinity();
            double worst = 0;
            for (std::int64_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(got.get(i) - want.get(i)));
            return worst;
        };
        EXPECT_LE(gap(outs[k]), 1e-5) << names[k];
        const auto& layers = r.merge().merge_input_output_data[k]->get_data(IOType::INTERNAL, RunPlatform::X86_MULTIPLE);
        // Checked first because back() on an empty list is undefined.
        ASSERT_FALSE(layers.empty()) << names[k];
        // The last operator produces the model's output, so the same reference values serve for
        // both checks.
        EXPECT_LE(gap(layers.back()), 1e-5) << names[k] << ": its last operator";
    }
    // Two models, each described, run and run again per layer, must add up to one start; a process
    // per model or per request would leave more lines.
    const std::vector<std::string> lines = node.starts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("tflite_runner.js serve")) << lines[0];
}

// A Keras model held in memory (no file given for it) beside the same kind of model given as a
// file, on one shared float input: each equals TensorFlow Lite Micro's outputs of the same
// network converted to float TFLite (seeds 1 to 3), and the held model is left as it was.
TEST(MergeRunner, AKerasModelHeldInMemoryRunsAsAFileDoes) {
    const fs::path keras = kModels / "keras" / "tinymaix";
    const fs::path ref = kModels / "reference" / "tinymaix";
    // The order matters: entry 0 is the reference of the model held in memory and entry 1 that of
    // the model given as a file, matching merge_models below.
    const std::vector<std::string> refs = {"mnist_valid_f", "mnist_dw_f"};
    if (!fs::exists(keras / "mnist_valid.h5") || !fs::exists(keras / "mnist_dw.h5") ||
        !fs::exists(ref / refs[0] / "s3.out0.bin") || !fs::exists(ref / refs[1] / "s3.out0.bin"))
        GTEST_SKIP() << "shared models absent";
    // The Keras reference needs python3 with h5py and numpy, so a small script that imports both
    // decides whether the test can run.
    if (!testing_support::python_script("h5py", "import h5py, numpy\nprint('ok')")) GTEST_SKIP() << "no python3";
    // The pointer is to a const KerasFile, and the dump of its configuration taken next is
    // compared again after the run.
    const auto held = std::make_shared<const KerasFile>(read_keras_file((keras / "mnist_valid.h5").string()));
    const std::string config_before = held->config.dump();
    MergedRun r;
    r.merge().merge_models = json::array({nullptr, (keras / "mnist_dw.h5").string()});
    // The class name is taken from the file's own configuration, and the report line expected at
    // the end is built from the same value.
    r.merge().merge_objects[0] = MergeModelObject{held->config.value("class_name", std::string()), "mnist_valid", held};
    r.merge().merge_inputs = json::array({json::array({in_rec(0, 0), in_rec(1, 0)})});
    r.merge().merge_outputs = json::array({out_rec(0, 0), out_rec(1, 0)});
    // The input shapes are described by hand, one image of 28 by 28 with one channel for either
    // model. The batch dimension is 1 although the data hold three samples. The output shapes are
    // left empty.
    MergeShapes shapes;
    const ShapeValues image = {1, 28, 28, 1};
    for (int k = 0; k < 2; ++k) {
        shapes.input_shapes.push_back({AIShape(image, AIShape::build_shape_map(image.size(), true, true))});
        shapes.output_shapes.push_back({});
    }
    r.merge().merge_shapes = shapes;
    r.ir.get_input_output()->set_data(IOType::INPUT, RunPlatform::USER_FILE,
                                       {shared_seeded_input(ref, refs, DType::Float32)});
    const auto outs = r.run();
    ASSERT_EQ(outs.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        const std::vector<std::uint8_t> b = seeded_bytes(ref, refs[k], "out0");
        const NdArray want = NdArray::from_bytes(DType::Float32, {3, 10}, b.data(), b.size());
        // The sizes must agree before the loop, which reads both arrays by the same index.
        ASSERT_EQ(outs[k].size(), want.size()) << refs[k];
        double worst = 0;
        for (std::int64_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(outs[k].get(i) - want.get(i)));
        // A small tolerance is needed because two different engines compute the floats and may
        // round differently in the last digits.
        EXPECT_LE(worst, 1e-5) << refs[k];
    }
    EXPECT_EQ(held->config.dump(), config_before);
    // The comments in the report are joined into one text so the search does not depend on their
    // order or number. The line looked for shows that the model in memory was run by
    // keras_reference.py.
    std::string engines;
    for (const std::string& line : r.ir.get_report()->comments()) engines += line + "\n";
    EXPECT_NE(engines.find("model 0 (" + held->config.value("class_name", std::string()) +
                           " mnist_valid held in memory): keras_reference.py"),
              std::string::npos)
        << engines;
}

// The bytes tflm_ref_runner gives for `model` on `inputs` (one file per input).
std::vector<std::uint8_t> tflm_output(const fs::path& model, const std::vector<fs::path>& inputs) {
    std::vector<std::string> argv = {kTflm.string(), model.string(), "--inputs"};
    for (const auto& i : inputs) argv.push_back(i.string());
    const auto r = run_process(argv);
    // A failed run throws with all the tool printed, so a broken reference cannot pass for an
    // empty output.
    if (!r.ok()) throw std::runtime_error("tflm_ref_runner: " + r.stderr_data + r.stdout_data);
    std::vector<std::uint8_t> out;
    // The first line of the output is read as hex, two digits per byte: "7f80" gives 127 and 128.
    // Without a newline the whole text is taken, and an odd digit at the end is dropped.
    const std::string first = r.stdout_data.substr(0, r.stdout_data.find('\n'));
    for (std::size_t i = 0; i + 1 < first.size(); i += 2) out.push_back(std::uint8_t(std::stoi(first.substr(i, 2), nullptr, 16)));
    return out;
}

// A one-operator QUANTIZE model from one int8 format to another, [n, 1] tensors.
std::vector<std::uint8_t> quantize_model(std::int64_t n, const RunnerTensorInfo& from, const RunnerTensorInfo& to) {
    // Three buffers are declared because TFLite reserves buffer 0 as the empty one; the two
    // tensors refer to buffers 1 and 2, which stay empty as their data exist at run time.
    json m = {{"version", 3},
              {"operator_codes", json::array({json{{"deprecated_builtin_code", 114}, {"builtin_code", "QUANTIZE"}}})},
              {"buffers", json::array({json::object(), json::object(), json::object()})}};
    // Scale and zero point are lists of one element, which is how TFLite writes quantisation for a
    // whole tensor rather than per channel.
    const auto t = [&](const char* name, const RunnerTensorInfo& q, int buffer) {
        return json{{"shape", {n, 1}}, {"type", "INT8"}, {"buffer", buffer}, {"name", name},
                    {"quantization", {{"scale", {q.scale}}, {"zero_point", {q.zero_point}}}}};
    };
    // Tensor 0 is the input and tensor 1 the output, both of the graph and of its single operator.
    m["subgraphs"] = json::array({json{{"tensors", json::array({t("in", from, 1), t("out", to, 2)})},
                                       {"inputs", {0}},
                                       {"outputs", {1}},
                                       {"operators", json::array({json{{"opcode_index", 0}, {"inputs", {0}}, {"outputs", {1}}}})}}});
    return testing_support::tflite_from_json(m.dump());
}

TEST(MergeRunner, AChainRequantisesBetweenModelsAsTheFrameworksQuantizeDoes) {
    const fs::path model = kModels / "tflite" / "tflite-micro" / "hello_world_int8.tflite";
    if (!fs::exists(model) || !fs::exists(kTflm)) GTEST_SKIP() << "shared models or the reference runner absent";
    // Both formats are read from the model itself, so the test still holds if the shared model is
    // replaced by one with other scales.
    const RunnerModelInfo info = TFLiteRunner::exact_model_info(*TfliteModel::load(model.string()));
    // The first model's output format is not the second one's input format.
    ASSERT_NE(info.outputs[0].scale, info.inputs[0].scale);
    testing_support::TempDir dir;
    std::vector<std::int8_t> x;
    // Steps of 3 from -128 reach 127 exactly, giving 86 values with both ends of the int8 range.
    // The counter is an int because the step after 127 is 130, which an int8 cannot hold.
    for (int v = -128; v < 128; v += 3) x.push_back(std::int8_t(v));
    const auto n = std::int64_t(x.size());
    // The framework's chain: the first model sample by sample, QUANTIZE into the second
    // model's input format, the second model.
    std::vector<std::uint8_t> mid;
    // The samples are run one at a time, each through the same small file, which is overwritten
    // before every call.
    for (std::int64_t i = 0; i < n; ++i) {
        testing_support::write_bytes(dir.path() / "x.bin", {std::uint8_t(x[std::size_t(i)])});
        const auto o = tflm_output(model, {dir.path() / "x.bin"});
        ASSERT_EQ(o.size(), 1u);
        mid.push_back(o[0]);
    }
    // The QUANTIZE model is built for n rows, so all the intermediate values are converted in one
    // call.
    testing_support::write_bytes(dir.path() / "q.tflite", quantize_model(n, info.outputs[0], info.inputs[0]));
    testing_support::write_bytes(dir.path() / "mid.bin", mid);
    const auto requantised = tflm_output(dir.path() / "q.tflite", {dir.path() / "mid.bin"});
    ASSERT_EQ(requantised.size(), std::size_t(n));
    // Equal bytes would mean the conversion does nothing on these values, and a runner that
    // skipped it would pass unnoticed.
    ASSERT_NE(requantised, mid);
    std::vector<std::uint8_t> expected;
    for (std::int64_t i = 0; i < n; ++i) {
        // The second model is fed the converted byte, not the one the first model gave.
        testing_support::write_bytes(dir.path() / "y.bin", {requantised[std::size_t(i)]});
        expected.push_back(tflm_output(model, {dir.path() / "y.bin"})[0]);
    }

    MergedRun r;
    // The same file is listed twice and so stands for two models, 0 and 1, each with its own data
    // store.
    r.merge().merge_models = json::array({model.string(), model.string()});
    r.merge().merge_inputs = json::array({in_rec(0, 0)});
    r.merge().merge_connections = json::array({conn(0, 0, 1, 0)});
    r.merge().merge_outputs = json::array({out_rec(1, 0)});
    r.ir.get_input_output()->set_data(IOType::INPUT, RunPlatform::USER_FILE, {NdArray::from_values(x, {n, 1})});
    const auto outs = r.run();
    ASSERT_EQ(outs.size(), 1u);
    const auto* got = reinterpret_cast<const std::uint8_t*>(outs[0].bytes());
    EXPECT_EQ(std::vector<std::uint8_t>(got, got + outs[0].nbytes()), expected);
    // The first model's outputs stay in its own data, in its own format.
    const NdArray& first = r.merge().merge_input_output_data[0]->get_data(IOType::OUTPUT, RunPlatform::X86_MULTIPLE)[0];
    // The conversion must work on a copy for the consumer: the stored outputs of model 0 still
    // equal the bytes the framework gave before QUANTIZE.
    EXPECT_EQ(std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(first.bytes()),
                                        reinterpret_cast<const std::uint8_t*>(first.bytes()) + first.nbytes()),
              mid);
}

TEST(MergeRunner, AChainOfOnnxModelsRunsInOnnxRuntimeAsNumpyComputesIt) {
    testing_support::TempDir dir;
    // The script writes two models and their data. Model a multiplies by a 4 x 3 matrix and
    // applies Relu, model b by a 3 x 2 matrix and applies Sigmoid, so a row of 4 values becomes 3
    // and then 2. The fixed seed makes every run use the same weights. The models declare one row
    // per call while x.bin holds three, and y.bin is computed by numpy on all three at once.
    const std::string script = "import sys\nsys.path.insert(0, '" CORVANE_FIXTURES_DIR "/onnx')\nout = '" +
                               dir.path().string() + "'\n" + R"(import numpy as np
from onnx import helper, TensorProto, numpy_helper
import onnx_fixture_util
rng = np.random.default_rng(3)
ws = []
for name, k, n, act in (("a", 4, 3, "Relu"), ("b", 3, 2, "Sigmoid")):
    w = rng.normal(size=(k, n)).astype(np.float32)
    ws.append(w)
    onnx_fixture_util.save(out, name, [helper.make_node("MatMul", ["x", "w"], ["m"]), helper.make_node(act, ["m"], ["y"])],
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, k])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, n])], [numpy_helper.from_array(w, "w")])
x = rng.normal(size=(3, 4)).astype(np.float32)
x.tofile(out + "/x.bin")
y = 1.0 / (1.0 + np.exp(-(np.maximum(x @ ws[0], 0) @ ws[1])))
y.astype(np.float32).tofile(out + "/y.bin")
print("ready")
)";
    // The word ready is printed last, after the models and both data files are written, so finding
    // it means that the fixture is complete.
    const auto made = testing_support::python_script("mronnx", script);
    if (!made || made->out.find("ready") == std::string::npos) GTEST_SKIP() << "python3 with numpy and onnx absent";
    // The second model as its file, and held in memory (no file given for it): as a ModelProto and
    // as the loaded model the ONNX importer also takes.
    for (const int held : {0, 1, 2}) {
        SCOPED_TRACE(held == 0 ? "file" : held == 1 ? "held in memory" : "loaded and held in memory");
        MergedRun r;
        r.merge().merge_models = json::array({(dir.path() / "a.onnx").string(), (dir.path() / "b.onnx").string()});
        if (held == 1) {
            onnx::ModelProto proto;
            std::ifstream in(dir.path() / "b.onnx", std::ios::binary);
            // The parse is asserted so that a file that cannot be read fails here and not later as
            // a strange model.
            ASSERT_TRUE(proto.ParseFromIstream(&in));
            r.merge().merge_models[1] = nullptr;
            r.merge().merge_objects[1] = MergeModelObject{"ModelProto", "b", proto};
        } else if (held == 2) {
            r.merge().merge_models[1] = nullptr;
            // The same class name covers both forms: the object may be the protobuf message
            // itself, as in the branch above, or a loaded OnnxModel.
            r.merge().merge_objects[1] =
                MergeModelObject{"ModelProto", "b", OnnxModel::load((dir.path() / "b.onnx").string())};
        }
        r.merge().merge_inputs = json::array({in_rec(0, 0)});
        r.merge().merge_connections = json::array({conn(0, 0, 1, 0)});
        r.merge().merge_outputs = json::array({out_rec(1, 0)});
        const auto x = file_bytes(dir.path() / "x.bin");
        r.ir.get_input_output()->set_data(IOType::INPUT, RunPlatform::USER_FILE,
                                           {NdArray::from_bytes(DType::Float32, {3, 4}, x.data(), x.size())});
        const auto outs = r.run();
        ASSERT_EQ(outs.size(), 1u);
        const auto y = file_bytes(dir.path() / "y.bin");
        const NdArray expected = NdArray::from_bytes(DType::Float32, {3, 2}, y.data(), y.size());
        // Three samples of two values; the loop below relies on this count.
        ASSERT_EQ(outs[0].size(), 6);
        for (std::int64_t i = 0; i < 6; ++i) EXPECT_NEAR(outs[0].get(i), expected.get(i), 1e-6) << i;
    }
}

TEST(MergeRunner, RefusalsComeBeforeAnyModelRuns) {
    MergedRun r;
    // Both entries are bad in different ways: the first file does not exist and the second is of a
    // kind that cannot be run.
    r.merge().merge_models = json::array({"missing_main.tflite", "head.pb"});
    r.merge().merge_inputs = json::array({in_rec(0, 0)});
    r.merge().merge_connections = json::array({conn(0, 0, 1, 0)});
    r.merge().merge_outputs = json::array({out_rec(1, 0)});
    AIPass::clear();
    // The pass is created by hand because run() expects exec to succeed.
    auto pass = pass_class("MergeRunner").create();
    pass->initialize(r.ir);
    ASSERT_TRUE(pass->has_to_be_executed());
    // The message is about model 1 although model 0 is missing, so the kinds of the models are
    // checked before the first file is opened.
    EXPECT_EQ(message_of<ValParamError>([&] { pass->exec(); }),
              "merged model 1 (head.pb): not a model kind a merged run can run (.tflite, .onnx, .h5, .hdf5, .keras)");
    // Nothing may be left behind by the refusal: no store for a single model and no output of the
    // merged network.
    EXPECT_TRUE(r.merge().merge_input_output_data.empty());
    EXPECT_FALSE(r.ir.get_input_output()->has_data(IOType::OUTPUT, RunPlatform::X86_PYTHON));
}

TEST(IOMergeDataSaver, EachModelsInputsAndOutputsInTheRunArchivesLayout) {
    testing_support::TempDir dir;
    MergedRun r;
    // The directory and the name together give the archive names: net_val_io_model0.npz for model
    // 0 and net_val_io_model1.npz for model 1.
    r.context().set_option("general.output_dir", dir.path().string());
    r.context().set_option("general.name", "net");
    r.merge().merge_models = json::array({"a.tflite", "b.tflite"});
    const NdArray x = NdArray::from_values<std::int8_t>({1, 2}, {2, 1});
    const NdArray y = NdArray::from_values<float>({0.5f, 1.5f}, {2, 1});
    // The per-model stores are filled by hand, as no model is run here. Each gets one input and
    // two outputs of different types, so that numbering and data types are both exercised.
    for (int i = 0; i < 2; ++i) {
        r.merge().merge_input_output_data.push_back(std::make_shared<InputOutput>());
        r.merge().merge_input_output_data.back()->set_data(IOType::INPUT, RunPlatform::X86_MULTIPLE, {x});
        r.merge().merge_input_output_data.back()->set_data(IOType::OUTPUT, RunPlatform::X86_MULTIPLE, {y, x});
    }
    AIPass::clear();
    auto pass = pass_class("IOMergeDataSaver").create();
    pass->initialize(r.ir);
    ASSERT_TRUE(pass->has_to_be_executed());
    ASSERT_EQ(pass->exec(), AIPassOutcome::SUCCESS);
    for (int i = 0; i < 2; ++i) {
        const fs::path f = dir.path() / fmt::format("net_val_io_model{}.npz", i);
        const NpzMembers m = load_npz(f);
        // One input and two outputs make three members, inputs first. Models are counted from 0 in
        // the file name, but the arrays inside are counted from 1.
        ASSERT_EQ(m.size(), 3u) << f;
        EXPECT_EQ(m[0].first, "m_inputs_1");
        EXPECT_EQ(m[0].second, x);
        EXPECT_EQ(m[1].first, "m_outputs_1");
        EXPECT_EQ(m[1].second, y);
        EXPECT_EQ(m[2].first, "m_outputs_2");
    }
    // No temporary file may remain beside the finished archive.
    EXPECT_FALSE(fs::exists(dir.path() / "net_val_io_model0.npz.tmp"));
}

}  // namespace
}  // namespace unity_test_merge_runner
}  // namespace corvane
