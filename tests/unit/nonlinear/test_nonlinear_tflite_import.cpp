// Activation layers imported from TFLite: fused activations of operators' options and
// activation operators named by the importer, on small fixtures and on the shared models (read
// independently through flatc's JSON).
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/layers/bases/nonlinear_functions.hpp"
#include "irs/objects/layers/bases/nonlinear_layer.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::message_of;
using testing_support::tflite_from_json;
using testing_support::tflite_to_json;

// Checks the records NonLinearLayer builds for TFLite activations, through two entries:
// import_tflite_fused_nl_layer, which takes the activation from an operator's options, and
// _import_tflite_nl_layer, which is handed a name or a code. Small models are written as JSON,
// converted to bytes and loaded, so the importer works on parsed operators; attributes_text then
// flattens a record's attributes into one string to compare. One test goes on to build a layer
// from a record and evaluate it. The last test walks the tflite folder under kModels and is
// skipped when that folder is absent.
const fs::path kModels = CORVANE_SHARED_MODELS;

// A model of one subgraph whose operators are `operators` (opcode 0 CONV_2D, 1 ADD,
// 2 LEAKY_RELU, 3 GELU).
TfliteModelPtr operators_model(const ordered_json& operators) {
    // An operator's opcode_index is a position in operator_codes, not a TFLite code. The
    // deprecated field is one signed byte, so GELU's code 150 does not fit: that field holds 127
    // and the full code stands in builtin_code.
    ordered_json m = ordered_json::parse(R"({
      "version": 3,
      "operator_codes": [{"deprecated_builtin_code": 3}, {"deprecated_builtin_code": 0},
                         {"deprecated_builtin_code": 98}, {"deprecated_builtin_code": 127, "builtin_code": 150}],
      "buffers": [{}]
    })");
    // The innermost pair starts with a string, so nlohmann reads it as an object member, and the
    // outer braces make an array of that one object. The subgraph has no tensors, so these models
    // serve only for what is read from the operators themselves.
    m["subgraphs"] = {{{"operators", operators}}};
    return TfliteModel::from_bytes(tflite_from_json(m.dump()), "ops.tflite");
}

// The activation is given by its schema name, such as "RELU6", which flatc turns into the enum
// value when the JSON is converted.
ordered_json conv_with(const std::string& fused) {
    return {{"opcode_index", 0},
            {"builtin_options_type", "Conv2DOptions"},
            {"builtin_options", {{"fused_activation_function", fused}}}};
}

// The attributes of a description as text: "nonlinearity=relu max_value=<float32>6".
std::string attributes_text(const AILayerDescription& d) {
    std::string out;
    // The text follows the map's own order, so the expected strings pin the order of the
    // attributes as well as their values: nonlinearity, then min, then max for a clip.
    for (const auto& [key, value] : *d.attributes) {
        if (!out.empty()) out += " ";
        out += key + "=";
        // The dtype goes into the text so that a float32 array of 6 ("<float32>6.0") cannot pass
        // for a plain number ("6.0"). item() takes the array as a single value, which suits scalar
        // bounds.
        if (value.is_array()) {
            out += "<" + std::string(dtype_name(value.as_array()->dtype())) + ">" + Value(value.as_array()->item()).repr();
        } else {
            out += value.repr();
        }
    }
    return out;
}

// Formats and the parameter records in pair.second are not looked at here; FusedActivationCodes
// checks for itself that both are empty.
void expect_bare_record(const TfliteImportedLayer& pair) {
    const AILayerDescription& d = pair.first;
    EXPECT_EQ(d.layer_type, AILayerType::NON_LINEARITY);
    // The importer names the layer and supplies type, id and parameters.
    EXPECT_TRUE(d.name.empty());
    EXPECT_FALSE(d.original_layer_type.has_value());
    EXPECT_FALSE(d.original_id.has_value());
    EXPECT_TRUE(d.params.empty());
    EXPECT_TRUE(d.corresponding_name.empty());
    EXPECT_TRUE(d.shapes.input_dl.empty() && d.shapes.output_dl.empty() && d.shapes.weight_dl.empty());
}

TEST(NonLinearTfliteImport, FusedActivationCodes) {
    struct Case {
        std::string fused;
        std::string attributes;  // empty: no activation layer
    };
    const std::vector<Case> cases = {
        {"NONE", ""},
        {"RELU", "nonlinearity='relu'"},
        {"RELU_N1_TO_1", "nonlinearity='clip' min=-1.0 max=1.0"},
        {"RELU6", "nonlinearity='relu' max_value=<float32>6.0"},
        {"TANH", "nonlinearity='tanh'"},
        // No rename for it: the member's own name.
        {"SIGN_BIT", "nonlinearity='sign_bit'"},
    };
    ordered_json ops = ordered_json::array();
    // Operator i is made from cases[i], so one index below finds both the operator and its
    // expected text.
    for (const auto& c : cases) ops.push_back(conv_with(c.fused));
    const auto model = operators_model(ops);
    const TfliteHelper helper;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].fused);
        const auto& op = model->op(static_cast<int>(i));
        const auto result =
            NonLinearLayer::import_tflite_fused_nl_layer(helper, op, get_options<tflite::Conv2DOptions>(op));
        // NONE gives an empty list, not an identity record, whereas the name LINEAR in the next
        // test does give one. The continue also keeps result[0] from being read on an empty list.
        if (cases[i].attributes.empty()) {
            EXPECT_TRUE(result.empty());
            continue;
        }
        ASSERT_EQ(result.size(), 1u);
        expect_bare_record(result[0]);
        EXPECT_EQ(attributes_text(result[0].first), cases[i].attributes);
        EXPECT_TRUE(result[0].first.formats.empty());
        EXPECT_TRUE(result[0].second.empty());
    }
}

TEST(NonLinearTfliteImport, ActivationNamesAsText) {
    struct Case {
        std::string activation;
        std::string attributes;
    };
    // Upper, lower and mixed case are all accepted. Only the relu6 bound is a float32 array; the
    // bound of relu_0_to_1 is a plain 1.0, and softmax gets its original axis, -1, for a later
    // step to resolve.
    const std::vector<Case> cases = {
        // Text and code give the same record.
        {"RELU6", "nonlinearity='relu' max_value=<float32>6.0"},
        {"relu_0_to_1", "nonlinearity='relu' max_value=1.0"},
        {"Softmax", "nonlinearity='softmax' orig_axis=-1"},
        {"LINEAR", "nonlinearity='identity'"},
        {"elu", "nonlinearity='selu'"},
        {"exponential", "nonlinearity='exp'"},
        // Names without a rename or a row keep their lower-case name and get no attribute.
        {"ABS", "nonlinearity='abs'"},
        {"log_softmax", "nonlinearity='log_softmax'"},
    };
    // The operator's own fused code is NONE, yet each case below yields a record: the activation
    // comes from the argument and not from the operator's options.
    const auto model = operators_model(ordered_json::array({conv_with("NONE")}));
    const TfliteHelper helper;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.activation);
        const auto result = NonLinearLayer::_import_tflite_nl_layer(helper, model->op(0), c.activation);
        ASSERT_EQ(result.size(), 1u);
        expect_bare_record(result[0]);
        EXPECT_EQ(attributes_text(result[0].first), c.attributes);
    }
    // The code of RELU6 and its name agree.
    EXPECT_EQ(attributes_text(NonLinearLayer::_import_tflite_nl_layer(helper, model->op(0), 3)[0].first),
              attributes_text(NonLinearLayer::_import_tflite_nl_layer(helper, model->op(0), "relu6")[0].first));
}

// What the caller hands in passes through to the result: parameter records arrive in the second
// half of the pair, and formats in the description under the key they were given.
TEST(NonLinearTfliteImport, ParametersAndFormatsHandedIn) {
    const auto model = operators_model(ordered_json::array({conv_with("NONE")}));
    const TfliteHelper helper;
    auto alpha = std::make_shared<ValueMap>();
    alpha->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::full({3}, 0.25f))));
    AIFormatMap fmts;
    fmts.insert_or_assign("out_0", AIFormat::get_default_float32());
    const auto result = NonLinearLayer::_import_tflite_nl_layer(helper, model->op(0), "prelu", LayerParamRecords{alpha},
                                                                fmts);
    ASSERT_EQ(result.size(), 1u);
    ASSERT_EQ(result[0].second.size(), 1u);
    EXPECT_EQ(result[0].second[0], alpha);  // the record itself, not a copy
    ASSERT_EQ(result[0].first.formats.size(), 1u);
    EXPECT_EQ(result[0].first.formats.at("out_0"), AIFormat::get_default_float32());
    // The slopes stay in the parameter record; no alpha attribute is derived from them.
    EXPECT_EQ(attributes_text(result[0].first), "nonlinearity='prelu'");
}

TEST(NonLinearTfliteImport, OptionsReadFromTheOperator) {
    // opcode_index picks the operator type from operators_model's list, while model->op(n) below
    // counts positions in this array: op(0) is the LEAKY_RELU, op(1) and op(2) are the GELUs and
    // op(3) is the ADD.
    const auto model = operators_model(ordered_json::parse(R"([
      {"opcode_index": 2, "builtin_options_type": "LeakyReluOptions", "builtin_options": {"alpha": 0.2}},
      {"opcode_index": 3, "builtin_options_type": "GeluOptions", "builtin_options": {"approximate": true}},
      {"opcode_index": 3, "builtin_options_type": "GeluOptions", "builtin_options": {}},
      {"opcode_index": 1, "builtin_options_type": "AddOptions", "builtin_options": {}}
    ])"));
    const TfliteHelper helper;
    // The model stores alpha as a float32.
    EXPECT_EQ(attributes_text(NonLinearLayer::_import_tflite_nl_layer(helper, model->op(0), "LEAKY_RELU")[0].first),
              "nonlinearity='relu' alpha=" + Value(static_cast<double>(0.2f)).repr());
    EXPECT_EQ(attributes_text(NonLinearLayer::_import_tflite_nl_layer(helper, model->op(1), "GELU")[0].first),
              "nonlinearity='gelu' approximate=True");
    // With the field left out, the flatbuffer default of false is read, and the attribute is
    // written all the same.
    EXPECT_EQ(attributes_text(NonLinearLayer::_import_tflite_nl_layer(helper, model->op(2), "gelu")[0].first),
              "nonlinearity='gelu' approximate=False");
    // Options of another kind: actual kind, then the expected one.
    EXPECT_EQ(message_of<AssertionError>(
                  [&] { NonLinearLayer::_import_tflite_nl_layer(helper, model->op(3), "leaky_relu"); }),
              "11 vs. 75");
    EXPECT_EQ(message_of<AssertionError>([&] { NonLinearLayer::_import_tflite_nl_layer(helper, model->op(3), "gelu"); }),
              "11 vs. 116");
    // Other activations never read the options.
    EXPECT_NO_THROW(NonLinearLayer::_import_tflite_nl_layer(helper, model->op(3), "relu"));
}

TEST(NonLinearTfliteImport, CodeThatNamesNoActivation) {
    const auto model = operators_model(ordered_json::array({conv_with("NONE")}));
    const TfliteHelper helper;
    // A name without a rename can still be used in lower case, as "ABS" is above, but a number
    // without an activation has no name to fall back on, so it raises.
    EXPECT_EQ(message_of<KeyError>([&] { NonLinearLayer::_import_tflite_nl_layer(helper, model->op(0), 9); }),
              "Unknown TFLite activation code 9");
}

// The imported relu6 bound is a float32 array; the reference function applies it as such.
TEST(NonLinearTfliteImport, ImportedRelu6EvaluatesWithItsFloat32Bound) {
    const auto model = operators_model(ordered_json::array({conv_with("RELU6")}));
    const TfliteHelper helper;
    const auto& op = model->op(0);
    auto result = NonLinearLayer::import_tflite_fused_nl_layer(helper, op, get_options<tflite::Conv2DOptions>(op));
    ASSERT_EQ(result.size(), 1u);
    // The record comes without a name, so a copy is taken and named before a layer is made from
    // it.
    AILayerDescription d = result[0].first;
    d.name = "conv_nl";
    auto layer = make_layer<testing_support::StandInLayer>(d);
    const NdArray x = NdArray::from_values<float>({-1.0f, 3.0f, 6.0f, 6.5f, 100.0f});
    const NdArray y = _nonlinearity(x, *layer);
    EXPECT_EQ(y.dtype(), DType::Float32);
    // -1 is cut to 0, 3 and 6 pass unchanged, and 6.5 and 100 stop at the bound of 6. The result
    // keeps the Float32 of the input and the bound.
    EXPECT_EQ(y.to_doubles(), (std::vector<double>{0.0, 3.0, 6.0, 6.0, 6.0}));
}

// Every fused activation of the shared models, against flatc's reading of the same files.
TEST(NonLinearTfliteImport, FusedActivationsOfTheSharedModels) {
    if (!fs::exists(kModels / "tflite")) GTEST_SKIP() << "no shared models at " << kModels;
    const TfliteHelper helper;
    int fused = 0, models = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kModels / "tflite")) {
        if (entry.path().extension() != ".tflite") continue;
        const ordered_json json = ordered_json::parse(tflite_to_json(entry.path()));
        const auto model = TfliteModel::load(entry.path().string());
        // Only the first subgraph is read, and the position i in flatc's list is used below for
        // model->op(i), so both readings must list the operators in the same order.
        const auto& ops = json["subgraphs"][0]["operators"];
        ++models;
        for (std::size_t i = 0; i < ops.size(); ++i) {
            // value() supplies an empty object when an operator has no options, and is_object()
            // covers an entry that is present but of another JSON type.
            const ordered_json options = ops[i].value("builtin_options", ordered_json::object());
            if (!options.is_object() || !options.contains("fused_activation_function")) continue;
            SCOPED_TRACE(entry.path().filename().string() + " operator " + std::to_string(i));
            const std::string code = options["fused_activation_function"];
            const std::string type = ops[i]["builtin_options_type"];
            const auto& op = model->op(static_cast<int>(i));
            std::vector<TfliteImportedLayer> result;
            // The importer is a template over the options table, so flatc's type name has to
            // select the matching C++ type. A new operator kind with a fused activation needs its
            // own branch here, or it falls to the continue below and goes unchecked.
            if (type == "Conv2DOptions") {
                result = NonLinearLayer::import_tflite_fused_nl_layer(helper, op, get_options<tflite::Conv2DOptions>(op));
            } else if (type == "DepthwiseConv2DOptions") {
                result = NonLinearLayer::import_tflite_fused_nl_layer(
                    helper, op, get_options<tflite::DepthwiseConv2DOptions>(op));
            } else if (type == "FullyConnectedOptions") {
                result = NonLinearLayer::import_tflite_fused_nl_layer(
                    helper, op, get_options<tflite::FullyConnectedOptions>(op));
            } else if (type == "AddOptions") {
                result = NonLinearLayer::import_tflite_fused_nl_layer(helper, op, get_options<tflite::AddOptions>(op));
            } else if (type == "Pool2DOptions") {
                result = NonLinearLayer::import_tflite_fused_nl_layer(helper, op, get_options<tflite::Pool2DOptions>(op));
            } else {
                continue;
            }
            if (code == "NONE") {
                EXPECT_TRUE(result.empty());
                continue;
            }
            // Counted after the NONE case, so the minimum at the end applies to activations that
            // did produce a layer.
            ++fused;
            ASSERT_EQ(result.size(), 1u);
            // A code outside these three yields a text that no record matches, so the test fails
            // and the message names the code.
            const std::string expected = code == "RELU"    ? "nonlinearity='relu'"
                                         : code == "RELU6" ? "nonlinearity='relu' max_value=<float32>6.0"
                                         : code == "TANH"  ? "nonlinearity='tanh'"
                                                           : "unexpected code " + code;
            EXPECT_EQ(attributes_text(result[0].first), expected);
        }
    }
    // Without this and the next count, a folder that holds no matching files would let the test
    // pass with nothing compared.
    EXPECT_GT(models, 0);
    // cifar10, mnist, vww96, magic_wand, hello_world, micro_speech carry fused activations.
    EXPECT_GE(fused, 80);
}

}  // namespace
}  // namespace corvane
