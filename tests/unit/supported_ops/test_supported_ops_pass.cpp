/*
 * Checks the operator list that SupportedOps logs against a list worked out from the layer
 * factory. expected_names walks the factory's name-to-class map and applies the rules for leaving
 * a name out, logged_names turns the console lines back into names and the printed count, and the
 * first test compares the two for each format choice. Since expected_names itself calls
 * SupportedOps::importer_built and imports, two further tests pin literal operator names, which a
 * mistake shared by both sides could not hide. The last test covers requests that end in a
 * CliArgumentError.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "passes/backend/supported_ops/supported_operators_report.hpp"
#include "passes/backend/supported_ops/supported_ops.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/pass_test_support.hpp"

namespace corvane {
namespace {

using testing_support::message_of;
using testing_support::PassRun;

std::string lower(std::string s) {
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a signed char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// The names the factory's classes claim and describe as supported, in report order.
std::vector<std::string> expected_names(std::vector<DLFramework> formats, bool with_format) {
    // The two parts are kept apart because the text shown can differ from the name it is sorted
    // by: a Keras short name or a format suffix must not move an entry.
    std::vector<std::pair<std::string, std::string>> names;  // (sort key, shown)
    for (DLFramework f : formats) {
        // A format without a built importer adds nothing, whatever names the factory claims for
        // it.
        if (!SupportedOps::importer_built(f)) continue;
        for (const auto& [name, cls] : AILayerFactory::standard().get_dl_layer_int_layer(f, false)) {
            if (!SupportedOps::imports(f, name, *cls)) continue;
            OperatorDescriptor d(name, f);
            cls->describe(d);
            // The report leaves out the names its removal list holds (QConv2DTranspose215 among them).
            const auto& removed = supported_ops::tool_boxes_removed(f);
            // The support and custom flags are read only after describe has filled the descriptor.
            // Custom operators are dropped because logged_names stops before their section, so
            // keeping them here would make the two lists differ.
            if (!d.is_supported() || d.is_custom() || std::find(removed.begin(), removed.end(), name) != removed.end())
                continue;
            // This must come before s_name() is read below. The sort key stays the factory's name.
            if (f == DLFramework::KERAS) d.set_short_name(cls->short_name(d));
            names.emplace_back(lower(name), with_format ? d.s_name() + " (" + std::string(to_string(f)) + ")" : d.s_name());
        }
    }
    // The sort has to be stable because lower-casing creates equal keys: Keras "Softmax" and
    // TFLite "SOFTMAX" both become "softmax" and then keep the order of the formats argument.
    // Within Keras, "LeakyReLU" and "LeakyRelu" keep the order of the factory's map.
    std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> shown;
    for (auto& [k, s] : names) shown.push_back(s);
    return shown;
}

// The names of the logged list lines (each begins with a blank, names separated by ", ").
std::vector<std::string> logged_names(const std::vector<std::string>& lines, std::size_t* count) {
    std::vector<std::string> names;
    // The custom check has to come first, because a line such as "3 custom operators found" also
    // ends with " operators found" and would overwrite the count.
    for (const std::string& l : lines) {
        // The custom operators come after the list, in a section of their own.
        if (l.ends_with(" custom operators found")) break;
        // std::stoul reads the leading digits and stops at the blank, so "12 operators found"
        // gives 12. Without such a line *count keeps the caller's value, hence the zero it is
        // given below.
        if (l.ends_with(" operators found")) *count = std::stoul(l);
        if (l.empty() || l[0] != ' ') continue;
        std::string rest = l.substr(1);
        // For "ADD, MUL" the first turn takes "ADD" and leaves "MUL", and the second takes "MUL"
        // and leaves nothing. A line that ends in ", " adds no empty name, since the loop stops on
        // an empty rest.
        for (std::size_t p; !rest.empty();) {
            p = rest.find(", ");
            names.push_back(rest.substr(0, p));
            // The npos test is needed because npos + 2 wraps round to 1, which would cut one
            // character and go on with the rest of the same name.
            rest = p == std::string::npos ? "" : rest.substr(p + 2);
        }
    }
    // A line ends with "," when the logger drops its last blank.
    for (std::string& n : names)
        if (n.ends_with(",")) n.pop_back();
    return names;
}

TEST(SupportedOpsPass, ListsExactlyTheDescribedOperatorsOfEachFormat) {
    struct Case {
        const char* net_type;
        std::vector<DLFramework> formats;
    };
    for (const Case& c : {Case{"tflite", {DLFramework::TFLITE}}, Case{"onnx", {DLFramework::ONNX}},
                          Case{"keras", {DLFramework::KERAS}},
                          Case{"", {DLFramework::KERAS, DLFramework::TFLITE, DLFramework::ONNX}}}) {
        // A fresh run for each case keeps the console lines of one format out of the next
        // comparison.
        PassRun run;
        run.context().net_type = c.net_type;
        SupportedOps pass;
        pass.initialize(run.ir);
        EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);
        std::size_t count = 0;
        // The format is shown beside the name only when several formats are listed together.
        const auto expected = expected_names(c.formats, c.formats.size() > 1);
        // Comparing whole vectors checks order and duplicates as well as membership.
        EXPECT_EQ(logged_names(run.console.lines(), &count), expected) << c.net_type;
        EXPECT_EQ(count, expected.size()) << c.net_type;
    }
}

TEST(SupportedOpsPass, TfliteListHoldsTheBuiltFamilies) {
    // This reads the expected list, not the log; the test above ties the two together.
    const auto names = expected_names({DLFramework::TFLITE}, false);
    for (const char* op : {"CONV_2D", "DEPTHWISE_CONV_2D", "FULLY_CONNECTED", "ADD", "MUL", "AVERAGE_POOL_2D",
                           "MAX_POOL_2D", "RELU", "LOGISTIC", "SOFTMAX", "CONCATENATION", "QUANTIZE", "RESHAPE", "MEAN",
                           "PAD", "PADV2", "MIRROR_PAD", "TRANSPOSE", "SUM", "REDUCE_MAX", "REDUCE_MIN", "REDUCE_PROD",
                           "REDUCE_ANY"})
        EXPECT_NE(std::find(names.begin(), names.end(), op), names.end()) << op;
    // No C kernel yet: a CAST.
    for (const char* op : {"CAST"})
        EXPECT_EQ(std::find(names.begin(), names.end(), op), names.end()) << op;
}

TEST(SupportedOpsPass, KerasClassesOfTheBuiltHooksAreExactlyTheImportedOnes) {
    // The Keras classes of the layer classes whose Keras hooks are built here; the one custom
    // kind without a kernel, routed to the same class, is not imported.
    const std::vector<std::string> hook_classes = {"Conv2D", "Dense", "NonLinearity", "Pool",
                                                   "Eltwise", "Concat", "Transpose", "Slice"};
    const std::vector<std::string> expected = {
        "Conv1D", "Conv2D", "SeparableConv1D", "SeparableConv2D", "DepthwiseConv1D", "DepthwiseConv2D", "Dense",
        "Activation", "LeakyReLU", "PReLU", "ELU", "ThresholdedReLU", "Absolute", "Arccos", "Arccosh", "Arcsin",
        "Arcsinh", "Arctan", "Arctanh", "Ceil", "LeakyRelu", "Cos", "Cosh", "Erf", "Floor", "HardSilu", "Log",
        "LogicalNot", "Negative", "Relu", "ReLU", "Relu6", "Round", "Rsqrt", "Selu", "Sign", "Sin", "Softmax", "Sqrt",
        "Tan", "Tanh", "CustomAbs", "CustomAcos", "CustomAcosh", "CustomAsin", "CustomAsinh", "CustomAtan",
        "CustomAtanh", "CustomCeil", "CustomClip", "CustomCos", "CustomExp", "CustomLog", "CustomRound", "CustomSign",
        "CustomSin", "CustomSqrt", "CustomSquare", "CustomTanh",
        "QConv1D", "QConv2D", "QDepthwiseConv2D", "QuantConv2D", "QuantDepthwiseConv2D", "QDense", "QuantDense",
        "QActivation",
        "MaxPooling1D", "MaxPooling2D", "AveragePooling1D", "AveragePooling2D", "GlobalMaxPooling1D",
        "GlobalMaxPooling2D", "GlobalAveragePooling1D", "GlobalAveragePooling2D", "Concatenate", "Permute",
        "Cropping1D", "Cropping2D"};
    const auto map = AILayerFactory::standard().get_dl_layer_int_layer(DLFramework::KERAS, false);
    std::vector<std::string> listed, eltwise_claimed, eltwise_listed;
    for (const auto& [name, cls] : map) {
        // Names claimed by other layer classes are passed over without a verdict, imported or not.
        if (std::find(hook_classes.begin(), hook_classes.end(), cls->name) == hook_classes.end()) continue;
        const bool imported = SupportedOps::imports(DLFramework::KERAS, name, *cls);
        // Element-wise names are compared with what the class claims instead of the literal list.
        // Both vectors fill in the same pass over the map, so they need no sorting.
        if (cls->name == "Eltwise") {
            eltwise_claimed.push_back(name);
            if (imported) eltwise_listed.push_back(name);
        } else if (imported) {
            listed.push_back(name);
        }
    }
    std::vector<std::string> sorted_expected = expected;
    // Both sides are sorted because the literal list is grouped by kind, not in map order.
    // Equality then fails on an extra import as well as on a lost one.
    std::sort(listed.begin(), listed.end());
    std::sort(sorted_expected.begin(), sorted_expected.end());
    EXPECT_EQ(listed, sorted_expected);
    // Every merge class the element-wise class claims is imported.
    EXPECT_FALSE(eltwise_claimed.empty());
    EXPECT_EQ(eltwise_listed, eltwise_claimed);
    for (const char* refused : {"CustomReciprocal"}) {
        // A fatal assertion, since map.at below would throw if the name were not claimed at all.
        ASSERT_TRUE(map.contains(refused)) << refused;
        EXPECT_FALSE(SupportedOps::imports(DLFramework::KERAS, refused, *map.at(refused))) << refused;
    }
}

TEST(SupportedOpsPass, RefusesWhatItCannotAnswer) {
    {
        PassRun run;
        // The match is case-sensitive: "keras" is accepted above, while "Keras" is refused and
        // repeated in the message as given.
        run.context().net_type = "Keras";
        SupportedOps pass;
        pass.initialize(run.ir);
        EXPECT_EQ(message_of<CliArgumentError>([&] { pass.exec(); }), "Unsupported DL framework : Keras");
    }
    {
        PassRun run;
        run.context().net_type = "all";
        run.context().set_option("doc_gen.report", true);
        SupportedOps pass;
        pass.initialize(run.ir);
        EXPECT_EQ(message_of<CliArgumentError>([&] { pass.exec(); }),
                  "the supported-operators report describes one model format: choose it with -t (keras, tflite or "
                  "onnx)");
        // The refusal has to come before any output, so no partial list reaches the console.
        EXPECT_EQ(run.console.text(), "");
    }
}

}  // namespace
}  // namespace corvane
