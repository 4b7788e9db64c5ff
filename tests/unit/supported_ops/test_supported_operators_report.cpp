#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "passes/backend/supported_ops/supported_operators_report.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/pass_test_support.hpp"
#include "core/logging.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace corvane {
namespace unity_test_supported_operators_report {
namespace {

namespace fs = std::filesystem;
using testing_support::CapturedConsole;
using testing_support::message_of;
using Lines = std::vector<std::string>;

// A small catalogue that exercises every rule of the report: a plain operator, one with only
// specific constraints, nested notes, integer schemes of each format, fused activations, a
// custom operator, one not documented, one dropped, one not supported and a removed Keras name.
void describe_fake(OperatorDescriptor& d) {
    const std::string& n = d.name();
    d.set_category("fake layer");
    if (n == "ADD" || n == "Add") {
        d.set_description("Adds");
        d.set_input_data_types(Lines{"float32", "int8", "uint8"});
        d.set_integer_schemes("SSSA");
    } else if (n == "CONV_2D" || n == "Conv") {
        d.set_description("Convolves");
        d.set_input_data_types(Lines{"float32", "int8"});
        d.set_fused_activations(Lines{"relu", "relu6"});
        d.add_notes(Lines{"arbitrary strides", "* sub item", "** sub sub item"});
        d.add_external_ref("X_MARLO_AI_DQNN");
    } else if (n == "ABS") {
        d.set_specific_only();
    } else if (n == "HIDDEN") {
        d.set_not_documented();
        d.add_notes("never shown");
    } else if (n == "SPLIT" || n == "Dropout") {
        d.set_dropped();
    } else if (n == "NOPE") {
        d.set_not_supported();
    } else if (n == "CustomPow") {
        d.set_custom();
        d.set_specific_only();
        d.add_notes("related TF operator: tf.math.pow");
    }
}

std::string keras_name(const OperatorDescriptor& d) {
    if (d.name() == "CustomPow") return "Pow(Custom)";
    return "layers." + d.name();
}

const LayerClassInfo kFake{.name = "Fake",
                           .get_description = &describe_fake,
                           .get_keras_short_name = &keras_name};
const LayerClassInfo kPending{.name = "Later", .pending = true, .get_description = &describe_fake};

LayerFunctionMap fake_map(std::initializer_list<std::pair<const char*, DLFramework>> names,
                          const LayerClassInfo* cls = &kFake) {
    LayerFunctionMap map;
    for (const auto& [n, f] : names) map.emplace_back(LayerFunctionKey{n, f}, cls);
    return map;
}

const LayerFunctionMap kTflite = fake_map({{"SPLIT", DLFramework::TFLITE},
                                           {"ADD", DLFramework::TFLITE},
                                           {"NOPE", DLFramework::TFLITE},
                                           {"HIDDEN", DLFramework::TFLITE},
                                           {"CONV_2D", DLFramework::TFLITE},
                                           {"ABS", DLFramework::TFLITE}});
const LayerFunctionMap kKeras = fake_map({{"Dropout", DLFramework::KERAS},
                                          {"Add", DLFramework::KERAS},
                                          {"CustomPow", DLFramework::KERAS},
                                          {"TensorFlowOpLayer", DLFramework::KERAS},
                                          {"Conv", DLFramework::KERAS}});
const LayerFunctionMap kOnnx = fake_map({{"Add", DLFramework::ONNX}, {"Conv", DLFramework::ONNX}});

Logger* logger() { return &get_logger("NULISAD", false, 1); }

using corvane::testing_support::slurp;

std::vector<std::string> names(const SupportedOperatorsReport::DescMap& map) {
    std::vector<std::string> out;
    for (const auto& [k, d] : map) out.push_back(d.s_name());
    return out;
}

TEST(SupportedOperatorsReport, CollectsOrdersAndCompletes) {
    SupportedOperatorsReport r(logger(), DLFramework::TFLITE, kTflite, "tflite", "default");
    // Not supported left out; sorted case-insensitively.
    EXPECT_EQ(names(r.op_desc()), (Lines{"ABS", "ADD", "CONV_2D", "HIDDEN", "SPLIT"}));
    const OperatorDescriptor& add = r.op_desc()[1].second;
    // TFLite int8 operators with schemes show the four signed-weight schemes.
    EXPECT_EQ(add.schemes(), (Lines{"SSSA", "SSSA_CH", "SSUA", "SSUA_CH"}));
    EXPECT_EQ(r.op_desc()[4].second.get_notes().back(), "operator is dropped during the conversion");
    EXPECT_EQ(r.size(), 5u);
    EXPECT_EQ(r.name(), "TFLITE");

    SupportedOperatorsReport k(logger(), DLFramework::KERAS, kKeras, "keras", "default");
    // The removed Keras name is gone; the custom operator has its own map and Keras short name.
    EXPECT_EQ(names(k.op_desc()), (Lines{"layers.Add", "layers.Conv", "layers.Dropout"}));
    EXPECT_EQ(names(k.op_custom_desc()), (Lines{"Pow(Custom)"}));
    EXPECT_EQ(k.op_desc()[0].second.schemes(), (Lines{"SSSA", "SSSA_CH", "SSUA", "SSUA_CH", "UAUA", "UAUA_CH"}));

    SupportedOperatorsReport o(logger(), DLFramework::ONNX, kOnnx, "onnx", "default");
    EXPECT_EQ(o.op_desc()[0].second.schemes(), (Lines{"SSSA"}));
}

TEST(SupportedOperatorsReport, PendingOrUndescribedClassesAreNotListed) {
    const LayerClassInfo silent{.name = "Silent"};
    LayerFunctionMap map = fake_map({{"ADD", DLFramework::TFLITE}}, &kPending);
    map.emplace_back(LayerFunctionKey{"MUL", DLFramework::TFLITE}, &silent);
    SupportedOperatorsReport r(logger(), DLFramework::TFLITE, map, "tflite", "default");
    EXPECT_EQ(r.size(), 0u);
}

TEST(SupportedOperatorsReport, ProfileWords) {
    struct Case {
        const char* profile;
        bool force_all;
    };
    for (const Case& c : {Case{"default", true}, Case{"NO-ALL", false}, Case{"default,no-all", false},
                          Case{"default, no-all", true}, Case{"", true}}) {
        SupportedOperatorsReport r(logger(), DLFramework::TFLITE, {}, "tflite", c.profile);
        EXPECT_EQ(r.force_all_op(), c.force_all) << c.profile;
    }
}

TEST(SupportedOperatorsReport, AllFormatsKeepSameNamedOperatorsOfEachFormat) {
    LayerFunctionMap map = kKeras;
    map.insert(map.end(), kOnnx.begin(), kOnnx.end());
    SupportedOperatorsReport r(logger(), std::nullopt, map, "all", "default");
    std::vector<std::string> shown;
    for (const auto& [k, d] : r.op_desc()) shown.push_back(d.s_name() + "/" + std::string(to_string(d.toolbox())));
    // Keyed by name alone, the ONNX "Add" and "Conv" would replace the Keras ones.
    EXPECT_EQ(shown, (Lines{"layers.Add/KERAS", "Add/ONNX", "layers.Conv/KERAS", "Conv/ONNX", "layers.Dropout/KERAS"}));
    EXPECT_EQ(r.name(), "NONE");
}

TEST(SupportedOperatorsReport, LoggedList) {
    // Enough operators to wrap past 100 characters.
    LayerFunctionMap map;
    for (int i = 0; i < 14; ++i)
        map.emplace_back(LayerFunctionKey{"OPERATOR_" + std::to_string(10 + i), DLFramework::TFLITE}, &kFake);
    CapturedConsole console;
    {
        SupportedOperatorsReport r(logger(), DLFramework::TFLITE, map, "tflite", "default");
        r.generate_list(false);
    }
    EXPECT_EQ(console.lines(),
              (Lines{"Parsing operators for TFLITE toolbox", "14 operators found",
                     // 92 characters after seven names stay open; 105 after the eighth are written.
                     " OPERATOR_10, OPERATOR_11, OPERATOR_12, OPERATOR_13, OPERATOR_14, OPERATOR_15, OPERATOR_16, "
                     "OPERATOR_17,",
                     " OPERATOR_18, OPERATOR_19, OPERATOR_20, OPERATOR_21, OPERATOR_22, OPERATOR_23"}));
    console.clear();
    {
        SupportedOperatorsReport k(logger(), DLFramework::KERAS, kKeras, "keras", "default");
        k.generate_list(true);
    }
    EXPECT_EQ(console.lines(),
              (Lines{"Parsing operators for KERAS toolbox", "3 operators found",
                     " layers.Add (KERAS), layers.Conv (KERAS), layers.Dropout (KERAS)", "1 custom operators found",
                     " Pow(Custom) (KERAS)"}));
    console.clear();
    {
        // A run over every format names no format in its first line and lists no custom operator.
        SupportedOperatorsReport a(logger(), std::nullopt, kKeras, "all", "default");
        a.generate_list(true);
    }
    EXPECT_EQ(console.lines(), (Lines{"3 operators found", " layers.Add (KERAS), layers.Conv (KERAS), layers.Dropout (KERAS)"}));
}

TEST(SupportedOperatorsReport, GoldenDocuments) {
    const fs::path golden = fs::path(CORVANE_FIXTURES_DIR) / "supported_ops";
    const fs::path out = fs::temp_directory_path() / "corvane_supported_ops_golden";
    fs::create_directories(out);
    struct Case {
        DLFramework format;
        const LayerFunctionMap* map;
        const char* profile;
        const char* file;
    };
    for (const Case& c : {Case{DLFramework::TFLITE, &kTflite, "default", "fake_tflite_default"},
                          Case{DLFramework::TFLITE, &kTflite, "no-all", "fake_tflite_no_all"},
                          Case{DLFramework::KERAS, &kKeras, "default", "fake_keras_default"},
                          Case{DLFramework::ONNX, &kOnnx, "no-all", "fake_onnx_no_all"}}) {
        CapturedConsole console;
        SupportedOperatorsReport r(logger(), c.format, *c.map, "x", c.profile);
        r.generate((out / c.file).string());
        EXPECT_EQ(slurp(out / (std::string(c.file) + ".md")), slurp(golden / (std::string(c.file) + ".md"))) << c.file;
        // A second run writes the same document, not the first one twice.
        r.generate((out / c.file).string());
        EXPECT_EQ(slurp(out / (std::string(c.file) + ".md")), slurp(golden / (std::string(c.file) + ".md"))) << c.file;
    }
    fs::remove_all(out);
}

TEST(SupportedOperatorsReport, RefusesOneDocumentForSeveralFormatsAndLeavesNoHalfFile) {
    const fs::path out = fs::temp_directory_path() / "corvane_supported_ops_refused";
    fs::remove_all(out);
    fs::create_directories(out);
    SupportedOperatorsReport all(logger(), std::nullopt, kTflite, "all", "default");
    EXPECT_EQ(message_of<ValueError>([&] { all.generate((out / "nulisad_none").string()); }),
              "the supported-operators report describes one model format: choose it with -t (keras, tflite or onnx)");
    EXPECT_TRUE(fs::is_empty(out));
    // A folder that does not exist: an error, and nothing left behind.
    SupportedOperatorsReport one(logger(), DLFramework::TFLITE, kTflite, "tflite", "default");
    const std::string target = (out / "missing" / "nulisad_tflite.md").string();
    EXPECT_EQ(message_of<OSError>([&] { one.generate((out / "missing" / "nulisad_tflite").string()); }),
              "cannot write " + target + ": No such file or directory");
    EXPECT_TRUE(fs::is_empty(out));
    fs::remove_all(out);
}

}  // namespace
}  // namespace unity_test_supported_operators_report
}  // namespace corvane
