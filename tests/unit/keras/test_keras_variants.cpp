// Variants of the tinymaix models. Broken files and models the importer refuses: a file that
// is no sound Keras model is a ValueError "<file> does not contain a valid Keras model:
// <reason>", a sound file of a model
// that cannot be right an InvalidModelError naming the layer, a model this tool does not convert
// a NotImplementedError naming what it holds. And the TFOpLambda functions the importer maps.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "formats/keras/keras_file.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "passes/frontend/keras/keras_tf_op_lambda.hpp"
#include "utilities/nd_array.hpp"
#include "unit/keras/keras_test_support.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/subprocess.hpp"

namespace unity_test_keras_variants {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::testing_support;

namespace {

// The paths below are built from this one during start-up. That works because objects of one
// source file are initialised in the order they are written, so kModels has to stay first.
const fs::path kModels = CORVANE_SHARED_MODELS;
const fs::path kTinymaix = kModels / "keras" / "tinymaix";
const fs::path kFixtures = fs::path(CORVANE_FIXTURES_DIR) / "keras";

// The test for the interpreter comes first, so that no process is started for a program that is
// not there. The import then shows through its exit code whether both modules can be loaded. Each
// call with the interpreter present starts a new process.
bool have_h5py() {
    return fs::exists("/usr/bin/python3") && run_process({"/usr/bin/python3", "-c", "import h5py, numpy"}).ok();
}

// The variants, written once for the whole program.
const fs::path& bad_models() {
    // Static, so the folder and the paths handed out stay valid until the program ends. It must be
    // declared before `made`, whose initialiser writes into it.
    static TempDir work;
    // A local static is initialised once, on the first call, so the slow scripts run a single time
    // however many tests ask. If a script fails, the failure is reported in the test that called
    // first; later tests would then notice it by the absent files.
    static const bool made = [] {
        for (const char* m : {"mnist_fc", "mnist_resnet"}) {
            // The output path is given without an extension. The second script reads
            // mnist_fc.keras and mnist_resnet.keras from the same folder, so this loop has to
            // finish before it.
            const auto r = run_process({"/usr/bin/python3", (kFixtures / "make_keras3.py").string(),
                                        (kTinymaix / (std::string(m) + ".h5")).string(), (work.path() / m).string()});
            if (!r.ok()) ADD_FAILURE() << r.stdout_data << r.stderr_data;
        }
        // Gets the two .h5 sources, the two .keras archives made above and the folder for the
        // variants. The order of the arguments is the script's interface.
        const auto r = run_process({"/usr/bin/python3", (kFixtures / "make_model_variants.py").string(),
                                    (kTinymaix / "mnist_fc.h5").string(), (kTinymaix / "mnist_resnet.h5").string(),
                                    (work.path() / "mnist_fc.keras").string(), (work.path() / "mnist_resnet.keras").string(),
                                    (work.path() / "bad").string()});
        if (!r.ok()) ADD_FAILURE() << r.stdout_data << r.stderr_data;
        return r.ok();
    }();
    (void)made;
    return work.path();
}

// A factory for the two source models: the test class for the computing layers, the real
// Reshape for Flatten (so the Dense after it knows its input channels).
std::unique_ptr<AILayerFactory> bad_model_factory() {
    // The class records are copied before they are changed, so the shared records that other tests
    // use keep their own operator lists.
    LayerClassInfo any = AnyKeras::class_record;
    any.operators.keras = {"Dense", "Activation", "Conv2D", "BatchNormalization", "Add"};
    LayerClassInfo eltwise = Eltwise::class_record;
    // With its Keras list empty, Eltwise claims no Keras layer type and "Add" is left to AnyKeras.
    // NonLinearity is emptied below in the same way, which leaves "Activation" to AnyKeras.
    eltwise.operators.keras.clear();
    LayerClassInfo nonlinearity = NonLinearity::class_record;
    nonlinearity.operators.keras.clear();
    LayerClassInfo reshape = Reshape::class_record;
    reshape.operators.keras = {"Flatten"};
    // Eltwise and NonLinearity stay in the table even without Keras types, because TFOpLambda
    // functions turn into layers of these two types.
    return std::make_unique<AILayerFactory>(std::vector<LayerClassRow>{{Input::class_record, 1, 0},
                                                                       {Placeholder::class_record, 2, 0},
                                                                       {Dropout::class_record, 3, 0},
                                                                       {std::move(eltwise), 4, 0},
                                                                       {std::move(nonlinearity), 5, 0},
                                                                       {std::move(reshape), 6, 0},
                                                                       {std::move(any), 7, 0}});
}

// Each kind stands for one exception type: BadFile for ValueError, BadModel for InvalidModelError
// and Refused for NotImplementedError.
enum class Kind { BadFile, BadModel, Refused };

// The error of one import, as "<kind>: <message>".
std::string import_error(const std::string& file) {
    // The factory is created before the import that holds a plain pointer to it, so it is also
    // destroyed after it.
    const auto factory = bad_model_factory();
    KerasImport import(factory.get());
    // initialize must come before exec, and both sit in the same try block, so an error counts the
    // same whichever step raises it.
    try {
        import.run.context().input_files = {file};
        import.pass->initialize(import.run.ir);
        import.pass->exec();
    } catch (const ValueError& e) {
        return "ValueError: " + e.message();
    } catch (const InvalidModelError& e) {
        return "InvalidModelError: " + e.message();
    } catch (const NotImplementedError& e) {
        return "NotImplementedError: " + e.message();
    }
    // Matches no expected text, so a broken file that is accepted fails its row and shows this in
    // the output.
    return "<no error>";
}

}  // namespace

TEST(KerasBadInput, EachBrokenFileOrModelFailsWithItsReason) {
    if (!fs::exists(kTinymaix)) GTEST_SKIP() << "shared models absent";
    if (!have_h5py()) GTEST_SKIP() << "no python3 with h5py";
    // Called after the two skip checks, because making the variants needs both the shared models
    // and Python with h5py.
    const fs::path bad = bad_models() / "bad";
    struct Case {
        const char* file;
        const char* error;  // after "<kind>: " and, for a bad file, "<file> does not contain ...: "
        Kind kind;
    };
    // The numbers in the texts can be followed. The input of 28 x 28 x 1 flattens to 784, so a
    // Dense of 10 units implies a kernel of (784, 10), and the two kernel files miss one side each
    // by one. The oversized member holds 17 MiB against a limit of 16 MiB. A layer called 2 times
    // has calls 0 and 1, so reading call 2 is an error.
    const std::vector<Case> cases = {
        {"not_hdf5.h5", "not an HDF5 file", Kind::BadFile},
        {"not_zip.keras", "not a zip archive (Not a zip archive)", Kind::BadFile},
        {"config_not_json.h5", "the model configuration is not JSON ([json.exception.parse_error.101]", Kind::BadFile},
        {"layers_not_list.h5", "the model's 'layers' is not a list", Kind::BadFile},
        {"class_not_text.h5", "the model configuration has no text 'class_name'", Kind::BadFile},
        {"config_too_deep.h5", "the model configuration nests deeper than 100 levels", Kind::BadFile},
        {"no_model_weights.h5", "the file has no group 'model_weights'", Kind::BadFile},
        {"no_layer_group.h5", "the weights of layer 'fc3' (group '/model_weights/fc3') are missing", Kind::BadFile},
        {"no_array.h5", "array '/model_weights/fc3/fc3/bias:0' is missing", Kind::BadFile},
        {"ghost_input.h5", "layer 'ftr0' reads layer 'ghost', which comes later or does not exist", Kind::BadFile},
        {"no_config.keras", "the archive has no member 'config.json'", Kind::BadFile},
        {"no_metadata.keras", "the archive has no member 'metadata.json'", Kind::BadFile},
        {"no_weights.keras", "the archive has no member 'model.weights.h5'", Kind::BadFile},
        {"metadata_not_json.keras", "metadata.json is not JSON ([json.exception.parse_error.101]", Kind::BadFile},
        {"oversize_config.keras", "member 'config.json' holds 17825792 bytes, more than the limit of 16777216", Kind::BadFile},
        {"no_vars_group.keras", "the weights of layer 'fc3' (group 'layers/dense/vars') are missing", Kind::BadFile},
        {"kernel_units.h5", "Keras layer 'fc3' (Dense): array 'fc3/kernel:0' has shape (784, 11), the config implies (784, 10)",
         Kind::BadModel},
        {"kernel_inputs.h5", "Keras layer 'fc3' (Dense): array 'fc3/kernel:0' has shape (783, 10), the config implies (784, 10)",
         Kind::BadModel},
        {"missing_var.keras", "Keras layer 'fc3' (Dense): the file holds 1 weight arrays, the config implies 2", Kind::BadModel},
        {"node_shape.keras",
         "Keras layer 'ftr0': its input from 'input_4' has shape [None, 28, 27, 1] in the configuration, [1, 28, 28, 1] by the "
         "layers before",
         Kind::BadModel},
        {"no_model_config.h5", "the file holds no 'model_config' (weights only); save the whole model", Kind::Refused},
        // A Keras 3 file never numbers its groups as Keras 2 does: its layout and its version disagree.
        {"keras213_layout.keras",
         "model.weights.h5 keeps its layers under '_layer_checkpoint_dependencies', as Keras 2 writes .keras archives, "
         "but metadata.json names Keras '3.9.2'",
         Kind::BadFile},
        {"kernel_int.h5",
         "array '/model_weights/fc3/fc3/kernel:0' does not hold float16, float32 or float64 values (only float Keras "
         "models are read)",
         Kind::Refused},
        {"lambda.h5", "Keras Lambda layer 'code' holds Python code, which is never run; rewrite it with built-in layers",
         Kind::Refused},
        {"unsupported.h5", "Unsupported layer types: Foo, Zed, stopping.", Kind::Refused},
        {"bfloat16.h5", "Keras layer 'fc3' has dtype 'bfloat16'; only float32, float16 and float64 models are imported",
         Kind::Refused},
        {"nested.h5", "nested model 'inner': the Sequential model has no layer", Kind::BadFile},
        {"tf_op_floormod.h5", "Keras TFOpLambda layer 'tf.__operators__.add_3': function 'math.floormod'", Kind::Refused},
        {"shared_bad_node.h5", "layer 'bn1' reads call 2 of layer 'ftr1', which is called 2 times", Kind::BadFile},
        {"shared_tf_op.h5",
         "Keras layer 'tf.__operators__.add_3' is called 2 times (shared weights); give each call its own layer",
         Kind::Refused},
        {"input_unknown_size.h5",
         "Keras InputLayer 'flatten_input' has an unknown size on axis 1 ([None, None, 28, 1]); give the input a fixed "
         "shape or its sizes with --fix-parametric-shapes",
         Kind::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The path is part of the expected message, so it has to be the same text that is passed
        // to the import.
        const std::string file = (bad / c.file).string();
        std::string expected;
        switch (c.kind) {
            case Kind::BadFile: expected = "ValueError: " + invalid_keras_file_message(file) + ": " + c.error; break;
            case Kind::BadModel: expected = std::string("InvalidModelError: ") + c.error; break;
            case Kind::Refused:
                // Refusals raised after reading name the layer or its type and not the path. A new
                // case that the reader itself refuses has to be added to the two file names
                // compared here, or its expected text will lack the path.
                expected = std::string("NotImplementedError: ") + c.error;
                // What the reader refuses names the file.
                if (std::string(c.file) == "no_model_config.h5" || std::string(c.file) == "kernel_int.h5")
                    expected = "NotImplementedError: " + file + ": " + c.error;
                break;
        }
        // The texts are compared whole, apart from those that end in the JSON error code. For
        // these the expected text is compared with the start of the result.
        const std::string got = import_error(file);
        // A JSON parser's own words follow its error code.
        if (expected.ends_with("parse_error.101]")) EXPECT_EQ(got.substr(0, expected.size()), expected);
        else EXPECT_EQ(got, expected);
    }
}

// A plain layer called twice: the second call is a copy of its own name with the first call's
// weights, and a reader of call 1 reads the copy.
TEST(KerasSharedLayer, AFurtherCallIsACopyReadingTheFirstCallsWeights) {
    if (!fs::exists(kTinymaix)) GTEST_SKIP() << "shared models absent";
    if (!have_h5py()) GTEST_SKIP() << "no python3 with h5py";
    const auto factory = any_keras_factory({"Conv2D", "BatchNormalization", "Activation", "Flatten", "Dense", "Add"});
    KerasImport import(factory.get());
    import((bad_models() / "bad" / "shared.h5").string());
    // A fatal assertion inside the import call leaves just that function, not this test. Without
    // this check the test would go on with a graph that may not be there.
    if (HasFatalFailure()) return;
    AIGraph& g = import.graph();
    AILayerPtr first, copy, bn;
    // Layers are found by name. The second call of "ftr1" carries the suffix "_1", so call 0 keeps
    // the Keras name and call 1 gets the copy.
    for (const auto& layer : g.get_layers()) {
        if (layer->get_name() == "ftr1") first = layer;
        if (layer->get_name() == "ftr1_1") copy = layer;
        if (layer->get_name() == "bn1") bn = layer;
    }
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(bn, nullptr);
    // "bn1" reads the second call. Were it tied to the first one, the graph would still be
    // complete and the weights equal, so the predecessor's name is what shows the mistake.
    const auto preds = g.get_predecessor_layers(bn);
    ASSERT_EQ(preds.size(), 1u);
    EXPECT_EQ(preds[0]->get_name(), "ftr1_1");
    ASSERT_NE(first, nullptr);
    const ValueList& a = first->get_attribute("keras_raw").as_map().at("weights").as_list();
    const ValueList& b = copy->get_attribute("keras_raw").as_map().at("weights").as_list();
    // Pins the number of arrays before the loop, so that two empty lists cannot pass as equal and
    // b[i] stays within its list.
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), a.size());
    // Compares the contents. Whether both layers hold the same array object or two equal ones is
    // left open.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].as_array()->to_doubles(), b[i].as_array()->to_doubles());
}

// Every prefix of a sound file is refused as no valid model, never read past its end.
TEST(KerasBadInput, EveryTruncationOfAModelFileIsNoValidModel) {
    if (!fs::exists(kTinymaix)) GTEST_SKIP() << "shared models absent";
    if (!have_h5py()) GTEST_SKIP() << "no python3 with h5py";
    for (const fs::path& source : {kTinymaix / "mnist_fc.h5", bad_models() / "mnist_fc.keras"}) {
        SCOPED_TRACE(source.string());
        const std::vector<std::uint8_t> whole = read_bytes(source);
        // Makes sure there is a file of real size to cut, since an empty one would pass the loop
        // without a single check.
        ASSERT_GT(whole.size(), 1000u);
        // The uncut file must be readable first. Otherwise the refusals below could come from the
        // source itself and not from the cut.
        ASSERT_NO_THROW(read_keras_bytes(whole, source.string()));
        const std::string prefix = invalid_keras_file_message(source.string()) + ": ";
        const bool h5 = source.extension() == ".h5";
        int failures = 0;
        std::vector<std::uint8_t> cut;
        // Starts with the empty file and stops one byte short of the whole, so the sound file is
        // not among the cuts. Each length is a full read attempt, so the time grows quickly with
        // the size of the model.
        for (std::size_t n = 0; n < whole.size(); ++n) {
            cut.assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
            const std::string got = message_of<ValueError>([&] { read_keras_bytes(cut, source.string()); });
            // Past its header an HDF5 file says how long it is.
            const std::string want =
                h5 && n >= 96 ? prefix + fmt::format("the file is truncated ({} bytes, its header states {})", n, whole.size())
                              : prefix;
            // An HDF5 cut of 96 bytes or more must give the full text with both lengths: cut at
            // 500, it names 500 bytes and the whole size. Shorter cuts and zip archives must
            // merely begin with the common prefix, which is what rfind with position 0 tests.
            const bool ok = h5 && n >= 96 ? got == want : got.rfind(prefix, 0) == 0;
            // The count goes up for every failing length, but five at most are printed. A fault
            // that affects thousands of lengths thus stays readable, and the total still appears
            // in the final check.
            if (!ok && ++failures <= 5) ADD_FAILURE() << "cut at " << n << ": " << got;
        }
        EXPECT_EQ(failures, 0);
    }
}

// The TFOpLambda table gives the operations the built classes name themselves.
TEST(KerasTfOpLambda, FunctionsMapOntoTheClassesOwnOperations) {
    struct Case {
        const char* function;
        AILayerType type;
        // The Eltwise values come mostly from Eltwise::tflite_operation, so if the class renames
        // an operation the expectation follows, and the lambda table has to follow as well.
        std::string value;  // Eltwise "operation" or NonLinearity "nonlinearity"
    };
    // Several functions share one operation: "nn.silu" and "nn.swish" both give "swish",
    // "math.truediv" and "math.divide" the same division. "nn.relu" and "nn.relu6" share "relu"
    // too and are told apart by an extra attribute.
    const std::vector<Case> cases = {
        {"__operators__.add", AILayerType::ELTWISE, Eltwise::tflite_operation("ADD")},
        {"math.add", AILayerType::ELTWISE, Eltwise::tflite_operation("ADD")},
        {"math.subtract", AILayerType::ELTWISE, Eltwise::tflite_operation("SUB")},
        {"math.multiply", AILayerType::ELTWISE, Eltwise::tflite_operation("MUL")},
        {"math.maximum", AILayerType::ELTWISE, Eltwise::tflite_operation("MAXIMUM")},
        {"math.minimum", AILayerType::ELTWISE, Eltwise::tflite_operation("MINIMUM")},
        {"nn.relu", AILayerType::NON_LINEARITY, "relu"},
        {"nn.relu6", AILayerType::NON_LINEARITY, "relu"},
        {"math.sigmoid", AILayerType::NON_LINEARITY, "sigmoid"},
        {"math.tanh", AILayerType::NON_LINEARITY, "tanh"},
        {"math.truediv", AILayerType::ELTWISE, Eltwise::tflite_operation("DIV")},
        {"math.divide", AILayerType::ELTWISE, Eltwise::tflite_operation("DIV")},
        {"math.negative", AILayerType::NON_LINEARITY, "neg"},
        {"math.square", AILayerType::NON_LINEARITY, "square"},
        {"math.sqrt", AILayerType::NON_LINEARITY, "sqrt"},
        {"math.exp", AILayerType::NON_LINEARITY, "exp"},
        {"nn.silu", AILayerType::NON_LINEARITY, "swish"},
        {"nn.swish", AILayerType::NON_LINEARITY, "swish"},
        {"math.abs", AILayerType::NON_LINEARITY, "abs"},
        {"math.log", AILayerType::NON_LINEARITY, "log"},
        {"math.rsqrt", AILayerType::NON_LINEARITY, "rsqrt"},
        {"math.softplus", AILayerType::NON_LINEARITY, "softplus"},
        {"math.erf", AILayerType::NON_LINEARITY, "erf"},
        {"math.pow", AILayerType::ELTWISE, "pow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        const auto d = tf_op_lambda_layer(c.function);
        // The lookup returns an empty optional for a function it does not map, and reading through
        // that would be undefined. ASSERT ends the test before the accesses below.
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->layer_type, c.type);
        // The attribute that names the operation depends on the layer type. Reading the key of the
        // other type would look for an entry that this layer is not expected to have.
        const char* key = c.type == AILayerType::ELTWISE ? "operation" : "nonlinearity";
        EXPECT_EQ(d->attributes->at(key).as_string(), c.value);
        // relu6 is relu bounded at 6.
        EXPECT_EQ(d->attributes->contains("max_value"), std::string(c.function) == "nn.relu6");
    }
    // The functions that read an axis or a shape are planned with their arguments.
    for (const char* other : {"math.floormod", "nn.softmax", "reshape", "__operators__.getitem", ""})
        EXPECT_FALSE(tf_op_lambda_layer(other).has_value()) << other;
}

TEST(KerasTfOpLambda, ConstantOperandsBecomePlaceholdersInCallOrder) {
    if (!fs::exists(kTinymaix)) GTEST_SKIP() << "shared models absent";
    if (!have_h5py()) GTEST_SKIP() << "no python3 with h5py";
    struct Case {
        const char* file;
        std::string operation;        // the layer's "operation" or "nonlinearity"
        std::vector<double> constant;  // the placeholder's values; none: one input only
        std::vector<std::int64_t> constant_shape;
    };
    // The constant is expected with two axes: a single value as (1, 1) and 24 values as (1, 24).
    // The relu6 file has no constant operand, so its two lists are empty and the loop takes the
    // shorter path.
    const std::vector<Case> cases = {
        {"tf_op_scalar.h5", Eltwise::tflite_operation("MUL"), {2.0}, {1, 1}},
        {"tf_op_vector.h5", Eltwise::tflite_operation("SUB"), std::vector<double>(24, 0.5), {1, 24}},
        {"tf_op_relu6.h5", "relu", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto factory = any_keras_factory({"Conv2D", "BatchNormalization", "Activation", "Flatten", "Dense"});
        KerasImport import(factory.get());
        import((bad_models() / "bad" / c.file).string());
        if (HasFatalFailure()) return;
        AIGraph& g = import.graph();
        // In the name, dots become underscores: "tf.__operators__.add_3" turns into
        // "tf___operators___add_3". The three files use the same layer name, although each holds
        // another function.
        AILayerPtr op;
        for (const auto& layer : g.get_layers())
            if (layer->get_name() == "tf___operators___add_3") op = layer;  // its Keras name as a C identifier
        ASSERT_NE(op, nullptr);
        // The original type stays on the layer even though it now has the type of an element-wise
        // or nonlinearity layer.
        EXPECT_EQ(op->get_original_layer_type().value_or(""), "TFOpLambda");
        const auto preds = g.get_predecessor_layers(op);
        // Without a constant there must be no placeholder, so the layer has the tensor as its one
        // predecessor.
        if (c.constant.empty()) {
            EXPECT_EQ(op->get_attribute("nonlinearity").as_string(), c.operation);
            ASSERT_EQ(preds.size(), 1u);
            EXPECT_EQ(preds[0]->get_name(), "relu1");
            continue;
        }
        EXPECT_EQ(op->get_attribute("operation").as_string(), c.operation);
        ASSERT_EQ(preds.size(), 2u);
        EXPECT_EQ(preds[0]->get_name(), "relu1") << "the tensor comes first, as in the call";
        // ASSERT, because the cast below yields null for a layer of another class and its result
        // is dereferenced.
        ASSERT_TRUE(preds[1]->is_placeholder());
        const NdArray& values = *std::dynamic_pointer_cast<Placeholder>(preds[1])->get_value().as_array();
        EXPECT_EQ(values.dtype(), DType::Float32);
        EXPECT_EQ(values.shape(), NdShape(c.constant_shape.begin(), c.constant_shape.end()));
        // 2.0 and 0.5 are exact in Float32, so the values can be compared without a tolerance.
        EXPECT_EQ(values.to_doubles(), c.constant);
    }
}

// A Functional model's operation (keras.src.ops.*) is no layer: the saver writes no weight group
// for it and numbers the groups of the layers without it, so a Maximum layer after a maximum
// operation holds "layers/maximum", and the Dense after them "layers/dense".
TEST(KerasArchive, OperationsHoldNoWeightGroupAndTakeNoNumber) {
    // The archive is written by the script below, so this test needs h5py but not the shared
    // models.
    if (!have_h5py()) GTEST_SKIP() << "no /usr/bin/python3 with h5py";
    TempDir work;
    const fs::path model = work.path() / "ops.keras";
    // Writes config, metadata and weights by hand, without Keras. The inputs "a" and "b" take the
    // groups "input_layer" and "input_layer_1", and "merge" takes "maximum". A reader that counted
    // the operation "op" as a layer would be one number ahead and look for "merge" under
    // "maximum_1", which the archive does not hold. The two Dense arrays hold 0 to 7 in shape (4,
    // 2) and the pair 5, 6.
    const std::string script = R"(import io, json, sys, zipfile, h5py, numpy as np
def t(n, shape):
    return {"class_name": "__keras_tensor__", "config": {"shape": shape, "dtype": "float32", "keras_history": [n, 0, 0]}}
s = [None, 4]
layers = [{"module": "keras.layers", "class_name": "InputLayer", "name": n, "registered_name": None,
           "config": {"batch_shape": s, "dtype": "float32", "name": n}, "inbound_nodes": []} for n in ("a", "b")]
layers.append({"module": "keras.src.ops.numpy", "class_name": "Maximum", "registered_name": "Maximum", "name": "op",
               "config": {"name": "op"}, "inbound_nodes": [{"args": [t("a", s), t("b", s)], "kwargs": {}}]})
layers.append({"module": "keras.layers", "class_name": "Maximum", "registered_name": None, "name": "merge",
               "config": {"name": "merge"}, "inbound_nodes": [{"args": [[t("op", s), t("b", s)]], "kwargs": {}}]})
layers.append({"module": "keras.layers", "class_name": "Dense", "registered_name": None, "name": "fc",
               "config": {"name": "fc", "units": 2, "activation": "linear", "use_bias": True},
               "inbound_nodes": [{"args": [t("merge", s)], "kwargs": {}}]})
model = {"module": "keras", "class_name": "Functional", "registered_name": "Functional",
         "config": {"name": "m", "layers": layers, "input_layers": [["a", 0, 0], ["b", 0, 0]],
                    "output_layers": [["fc", 0, 0]]}}
buf = io.BytesIO()
with h5py.File(buf, "w") as f:
    for g in ("input_layer", "input_layer_1", "maximum"):
        f.create_group("layers/" + g + "/vars")
    f.create_dataset("layers/dense/vars/0", data=np.arange(8, dtype=np.float32).reshape(4, 2))
    f.create_dataset("layers/dense/vars/1", data=np.array([5, 6], dtype=np.float32))
    f.create_group("vars")
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("metadata.json", json.dumps({"keras_version": "3.9.2"}))
    z.writestr("config.json", json.dumps(model))
    z.writestr("model.weights.h5", buf.getvalue())
)";
    // With "-c", the script's own arguments start at sys.argv[1], which is where it finds the path
    // to write to.
    const auto made = run_process({"/usr/bin/python3", "-c", script, model.string()});
    ASSERT_TRUE(made.ok()) << made.stdout_data << made.stderr_data;
    const KerasFile file = read_keras_file(model.string());
    EXPECT_FALSE(file.weights.contains("op"));
    // "merge" is a layer with a group of its own, but the group is empty. It is left out of the
    // weights just like the operation, so a lookup by name has to allow for a missing entry.
    EXPECT_FALSE(file.weights.contains("merge"));
    ASSERT_TRUE(file.weights.contains("fc"));
    const auto& fc = file.weights.at("fc");
    // The arrays follow their numbers in the archive, "0" before "1", so the kernel is first and
    // the bias second.
    ASSERT_EQ(fc.size(), 2u);
    EXPECT_EQ(fc[0].values.shape(), (NdShape{4, 2}));
    // The kernel is filled row by row with 0 to 7, so row 3, column 1 holds 3 * 2 + 1 = 7. Swapped
    // axes or a wrong order of reading would give another value.
    EXPECT_EQ(fc[0].values.at({3, 1}), 7.0);
    EXPECT_EQ(fc[1].values.at({1}), 6.0);
}

// The version a file states decides readers' rules (Keras 3's layout, the resize rule before
// 2.4): what leads the text is read, what does not lead with numbers is none.
TEST(KerasVersion, TheLeadingNumbersOfTheFilesVersionTextAreRead) {
    // -1 means that no major version could be read. The pair is empty when the minor number is
    // missing, even if the major one is there: "2." and "2-tf" give 2 and no pair. The parts are
    // numbers, not text, so "2.10.0" gives 10 and compares as later than 2.4. A leading "v" or a
    // first number of seven digits gives neither result.
    const struct {
        const char* text;
        int major;
        std::optional<std::pair<int, int>> major_minor;
    } cases[] = {
        {"2.2.4-tf", 2, std::pair<int, int>{2, 2}},
        {"2.10.0", 2, std::pair<int, int>{2, 10}},
        {"3.3.3", 3, std::pair<int, int>{3, 3}},
        {"3", 3, std::nullopt},
        {"2.", 2, std::nullopt},
        {"2-tf", 2, std::nullopt},
        {"", -1, std::nullopt},
        {"v2.4", -1, std::nullopt},
        {"1234567.1", -1, std::nullopt},
    };
    for (const auto& c : cases) {
        // Both readers get the same texts, so a change in how one of them reads the leading number
        // shows up beside the other.
        EXPECT_EQ(keras_major_version(c.text), c.major) << c.text;
        EXPECT_EQ(keras_major_minor_version(c.text), c.major_minor) << c.text;
    }
}

}  // namespace unity_test_keras_variants
