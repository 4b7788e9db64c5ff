/*
 * Pins the exact text of the helpers a report is built from: shortened names, parsed integers,
 * differences, operation labels and shape descriptions. Several tests walk a table of literal
 * inputs and expected strings, so a changed dot, sign or comma fails a row. The label test hands
 * records made by rec to _get_op_type, which takes the label found so far and returns the label to
 * carry on together with the operation name.
 */
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/report/report_text.hpp"
#include "irs/objects/ai_shape.hpp"

using namespace corvane;
using Json = nlohmann::ordered_json;

TEST(ReportText, TruncateStr) {
    // The text has 36 characters, so a maximum of 30 keeps 18 from the front, two dots and the
    // last 10, while a maximum of 40 returns it whole.
    const std::string abc = "abcdefghijklmnopqrstuvwxyz0123456789";
    struct Case {
        std::string name;
        int maxlen;
        std::string expected;
    };
    const Case cases[] = {
        {abc, 30, "abcdefghijklmnopqr..0123456789"},
        {abc, 40, abc},
        {abc.substr(0, 30), 30, abc.substr(0, 30)},
        {abc.substr(0, 31), 30, "abcdefghijklmnopqr..vwxyz01234"},
        {abc, 12, "..0123456789"},
        // Short maxima never make the text longer than the name.
        {abc.substr(0, 20), 11, "..klmnopqrst"},
        {"abcdefgh", 5, "..abcdefgh"},
        // Characters, not bytes: each "é" is one character.
        {"ééééééééééééééééééééxyz0123456789", 30, "éééééééééééééééééé..0123456789"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_truncate_str(c.name, c.maxlen), c.expected) << c.name << " " << c.maxlen;
}

TEST(ReportText, IntegersAndNames) {
    // A null becomes the word NULL instead of an error. Text may carry blanks and a sign, but 2.0
    // and true are refused although they could convert to whole numbers.
    EXPECT_EQ(_to_int(Json()), "NULL");
    EXPECT_EQ(_to_int(7), 7);
    EXPECT_EQ(_to_int("42"), 42);
    EXPECT_EQ(_to_int(" -3 "), -3);
    EXPECT_THROW(_to_int(2.0), ValueError);
    EXPECT_THROW(_to_int(true), ValueError);
    EXPECT_THROW(_to_int("4.2"), ValueError);
    EXPECT_EQ(_get_name("NULL"), "NULL");
    EXPECT_EQ(_get_name("&conv1_weights"), "conv1_weights");
    EXPECT_EQ(_get_name("conv1_weights"), "conv1_weights");
    // One ampersand is stripped, not a run of them.
    EXPECT_EQ(_get_name("&&x"), "&x");
    EXPECT_EQ(_get_name(""), "");
    EXPECT_EQ(_reduce_name("n"), "n");
}

TEST(ReportText, DiffToStr) {
    // The tuple is new value, previous value, text. The percentage is relative to the previous
    // value: 1000 against 1500 is -500/1500, or -33.3%. Commas group the difference but not the
    // percentage, and a tiny drop such as -1 in 10000 keeps its minus sign after rounding to 0.0.
    const std::tuple<long long, long long, std::string> cases[] = {
        {1500, 1000, "+500(+50.0%)"},       {1000, 1500, "-500(-33.3%)"},
        {1234567, 1000000, "+234,567(+23.5%)"}, {100000, 1000, "+99,000(+9900.0%)"},
        {1001, 1000, "+1(+0.1%)"},          {10001, 10000, "+1(+0.0%)"},
        {9999, 10000, "-1(-0.0%)"},         {1000, 1000, ""},
        {0, 0, ""},                         {5, 0, "+5(+100.0%)"},
        {0, 5, "-5(-100.0%)"},
        // A drop from nothing to below zero is a drop: the percentage keeps the sign.
        {-5, 0, "-5(-100.0%)"},
        // No base to compare with: no made-up percentage.
        {0, -5, "+5"},
    };
    for (const auto& [n, p, text] : cases) EXPECT_EQ(_diff_to_str(n, p), text) << n << " " << p;
}

namespace {
// Leaving out scale and zp gives empty lists, which the label test uses for operands without
// quantisation data.
OpFormatRecord rec(std::string c_type, int bits, std::vector<double> scale = {},
                   std::vector<double> zp = {}) {
    return {std::move(c_type), bits, std::move(scale), std::move(zp)};
}
}  // namespace

TEST(ReportText, OperationLabels) {
    const auto s8 = rec("s8", 8, {0.5}, {3});
    const auto w_s8 = rec("const s8", 8, {0.1, 0.2}, {0, 0});
    EXPECT_EQ(_get_op_type("", "conv", {s8}, {w_s8}, {s8}, false),
              (std::pair<std::string, std::string>{"", "conv_s8_s8"}));
    // Weights come first in the label: zero points of 0 give ss, the activation's zero point of 3
    // gives sa, and two weight scales add "per channel". The conv above had the same operands and
    // left the label empty.
    EXPECT_EQ(_get_op_type("", "Dense", {s8}, {w_s8}, {s8}, false).first, "ss/sa per channel");
    EXPECT_EQ(_get_op_type("ss/sa per channel", "Nonlinearity", {s8}, {}, {s8}, true).first,
              "ss/sa per channel");
    // With no records for input or weights, both places in the name read 128.
    EXPECT_EQ(_get_op_type("", "Gemm", {}, {}, {}, false).second, "smul_128_128");
    // Unsigned weights stay unsigned despite their "const " qualifier.
    EXPECT_EQ(_get_op_type("", "conv", {rec("u8", 8)}, {rec("const u8", 8)}, {}, false).second,
              "conv_u8_u8");
    // 16-bit operands are not binary ones.
    EXPECT_EQ(_get_op_type("", "Dense", {rec("s16", 16)}, {rec("const s16", 16)}, {}, false).second,
              "smul_s16_s16");
    EXPECT_EQ(_get_op_type("", "Dense", {rec("s1", 1)}, {rec("const s1", 1)}, {}, false),
              (std::pair<std::string, std::string>{"dqnn", "sxor_s1_s1"}));
    EXPECT_EQ(_get_op_type("", "Dense", {rec("lut_4_float32", 4)}, {}, {}, false).second,
              "smul_f32c4_128");
    // Float layers, bool inputs, integer layers, undefined last layers.
    const auto f32 = rec("float32", 32);
    EXPECT_EQ(_get_op_type("", "Dense", {f32}, {rec("const float32", 32)}, {f32}, true).first,
              "float");
    EXPECT_EQ(_get_op_type("", "Dense", {rec("bool", 8)}, {rec("const u8", 8)}, {}, true).first,
              "bool");
    EXPECT_EQ(_get_op_type("", "Dense", {rec("s8", 8)}, {rec("const s8", 8)}, {}, true).first,
              "integer");
    EXPECT_EQ(_get_op_type("", "Dense", {f32}, {rec("const s8", 8)}, {f32}, true).first,
              "undefined");
    // The same operands as the row before, but not the last layer: the label stays empty, so a
    // later layer can still decide it.
    EXPECT_EQ(_get_op_type("", "Dense", {f32}, {rec("const s8", 8)}, {f32}, false).first, "");
    // The last layer without weights names only its source scheme.
    EXPECT_EQ(_get_op_type("", "Softmax", {}, {}, {rec("s8", 8, {0.1}, {0})}, true).first, "--/ss");
    EXPECT_EQ(_get_op_type("dqnn", "conv", {s8}, {w_s8}, {s8}, true).first, "dqnn");
    // Narrow outputs of a layer with weights make the model "dqnn".
    EXPECT_EQ(_get_op_type("", "conv", {s8}, {w_s8}, {rec("s4", 4)}, false).first, "dqnn");
    // Unlike "dqnn", an earlier "undefined" is not kept.
    EXPECT_EQ(_get_op_type("undefined", "conv", {s8}, {w_s8}, {s8}, false).first, "");
}

TEST(ReportText, ShapeTexts) {
    using M = AIShapeMap;
    struct Case {
        ShapeValues values;
        ShapeMap map;
        std::string desc;
        // Expected sizes in C order; a shape without a batch axis gets a leading 1, and the empty
        // shape becomes {1, 1}.
        std::vector<long long> c_act;
    };
    const Case cases[] = {
        {{1, 28, 28, 8}, {M::BATCH, M::H, M::W, M::CH}, "[b:1,h:28,w:28,c:8]", {1, 28, 28, 8}},
        {{1, 8, 28, 28}, {M::BATCH, M::CH, M::H, M::W}, "[b:1,h:28,w:28,c:8]", {1, 28, 28, 8}},
        {{5, 7, 3}, {M::H, M::W, M::CH}, "[h:5,w:7,c:3]", {1, 5, 7, 3}},
        {{1, 10, 32}, {M::BATCH, M::T, M::CH}, "[b:1,c:32]", {1, 10, 32}},
        {{1, 10}, {M::BATCH, M::CH}, "[b:1,c:10]", {1, 10}},
        // A batch of 2 keeps its four axes: no spurious depth axis.
        {{2, 28, 28, 8}, {M::BATCH, M::H, M::W, M::CH}, "[b:2,h:28,w:28,c:8]", {2, 28, 28, 8}},
        {{}, {}, "[]", {1, 1}},
    };
    for (const auto& c : cases) {
        const AIShape shape(c.values, c.map);
        EXPECT_EQ(_model_act_shape_desc(shape), c.desc);
        EXPECT_EQ(shape_to_c_format(shape), c.c_act) << c.desc;
    }
    const AIShape weights({16, 3, 3, 8}, {M::CH, M::H, M::W, M::CH_IN});
    // CH_IN leads and CH closes the list; with true the leading 8 is replaced by 1.
    EXPECT_EQ(shape_to_c_format(weights, false), (std::vector<long long>{8, 3, 3, 16}));
    EXPECT_EQ(shape_to_c_format(weights, true), (std::vector<long long>{1, 3, 3, 16}));
}
