// The operator walk's view of a TFLite operator: activation inputs, graph inputs and constants,
// output formats and unsupported operator types.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_inputs.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/tflite_fixture.hpp"

using corvane::testing_support::message_of;
using corvane::testing_support::tflite_from_json;
using nlohmann::ordered_json;
using namespace corvane;

namespace {

// Splits each value into four bytes, lowest first, the order in which a TFLite buffer holds an
// INT32. For example, 42 becomes 42, 0, 0, 0. The cast to unsigned keeps the shifts free of sign
// extension, so -1 becomes four times 255.
ordered_json int32_bytes(const std::vector<std::int32_t>& values) {
    ordered_json out = ordered_json::array();
    for (std::int32_t v : values)
        for (int k = 0; k < 4; ++k) out.push_back((static_cast<std::uint32_t>(v) >> (8 * k)) & 0xFF);
    return out;
}

TEST(TfliteOperatorInputs, ParameterCountSplitsActivationsFromParameters) {
    // Three plain ints only lend their addresses, so that the pointers are distinct and can be
    // compared. Nothing may read through them as tensors, so the test holds only while
    // get_layer_inputs passes pointers on without looking inside.
    int x = 0, w = 0, b = 0;
    const auto* px = reinterpret_cast<const tflite::Tensor*>(&x);
    const auto* pw = reinterpret_cast<const tflite::Tensor*>(&w);
    const auto* pb = reinterpret_cast<const tflite::Tensor*>(&b);
    const std::vector<const tflite::Tensor*> in = {px, pw, pb};
    using V = std::vector<const tflite::Tensor*>;
    // A positive count drops that many entries from the end, a negative one drops them from the
    // front, and 0 keeps the list whole. From {x, w, b}, 2 leaves {x} and -1 leaves {w, b}. A
    // count equal to the size, 3 or -3, is still valid and leaves nothing.
    const std::vector<std::pair<int, V>> cases = {
        {2, {px}}, {0, {px, pw, pb}}, {-1, {pw, pb}}, {3, {}}, {-3, {}}, {1, {px, pw}}, {-2, {pb}},
    };
    for (const auto& [n, expected] : cases) EXPECT_EQ(get_layer_inputs(in, n, "Operator 3 (CONV_2D)"), expected) << n;
    // An absent entry keeps its place.
    EXPECT_EQ(get_layer_inputs({px, nullptr, pb}, 1, "op"), (V{px, nullptr}));
    // One past the size fails with either sign, and the message gives the magnitude: -4 is also
    // reported as 4 parameters.
    for (int n : {4, -4})
        EXPECT_EQ(message_of<InvalidModelError>([&] { get_layer_inputs(in, n, "Operator 3 (CONV_2D)"); }),
                  "Operator 3 (CONV_2D) has 3 inputs, fewer than the 4 parameters it takes");
}

TEST(TfliteOperatorInputs, ChannelFirstPermutations) {
    using P = std::vector<std::int64_t>;
    // The accepted pattern keeps axis 0 in place, moves axis 1 to the end and leaves the others in
    // order, for ranks 3 to 6. Applied to (1, 3, 4, 5), {0, 2, 3, 1} gives (1, 4, 5, 3).
    for (const P& p : {P{0, 2, 1}, P{0, 2, 3, 1}, P{0, 2, 3, 4, 1}, P{0, 2, 3, 4, 5, 1}})
        EXPECT_TRUE(is_channel_first_permutation(p));
    // The near misses matter most: {0, 3, 1, 2} is the inverse move, {0, 2, 4, 3, 1} puts axis 1
    // last but swaps two others, and the final entry has the right pattern at rank 7, which is
    // beyond the accepted range.
    for (const P& p : {P{}, P{0, 1}, P{0, 1, 2}, P{0, 3, 1, 2}, P{0, 1, 2, 3}, P{1, 2, 3, 0}, P{0, 2, 4, 3, 1},
                       P{0, 2, 3, 4, 5, 6, 1}})
        EXPECT_FALSE(is_channel_first_permutation(p));
}

// Builds one small model for the tests below, which address its tensors and operators by index.
// The trailing numbers in SetUp are those indexes, so new entries belong at the end; one put in
// the middle shifts the meaning of later cases.
class TfliteSourceRecords : public ::testing::Test {
protected:
    void SetUp() override {
        // An operator's opcode_index points into operator_codes: 0 is TRANSPOSE, 1 is ADD, 2 is
        // Zeta and 3 is Alpha. Buffer 0 stays empty because a tensor that names no buffer refers
        // to it by default.
        ordered_json m = ordered_json::parse(R"({
          "version": 3,
          "operator_codes": [{"builtin_code": "TRANSPOSE", "deprecated_builtin_code": 39},
                             {"builtin_code": "ADD"},
                             {"deprecated_builtin_code": 32, "custom_code": "Zeta"},
                             {"deprecated_builtin_code": 32, "custom_code": "Alpha"}],
          "buffers": [{}],
          "subgraphs": [{"tensors": [], "operators": []}]
        })");
        auto tensor = [&](const std::string& name, ordered_json shape, const char* type,
                          std::optional<std::vector<std::int32_t>> data = std::nullopt) {
            ordered_json t = {{"name", name}, {"type", type}};
            // A null shape leaves the field out altogether, while an empty array writes a shape
            // with no dimensions. Tensors 9 and 8 need this difference.
            if (!shape.is_null()) t["shape"] = shape;
            if (data) {
                // The index has to be taken before the push, when the size equals the position the
                // new buffer will get. The first tensor with data thus gets buffer 1.
                t["buffer"] = m["buffers"].size();
                m["buffers"].push_back({{"data", int32_bytes(*data)}});
            }
            m["subgraphs"][0]["tensors"].push_back(t);
        };
        tensor("x4", {1, 3, 4, 5}, "FLOAT32");                          // 0
        tensor("perm_nhwc", {4}, "INT32", std::vector<int>{0, 2, 3, 1});  // 1
        tensor("perm_other", {4}, "INT32", std::vector<int>{0, 3, 1, 2}); // 2
        tensor("perm_id", {4}, "INT32", std::vector<int>{0, 1, 2, 3});    // 3
        tensor("x3", {1, 3, 4}, "FLOAT32");                             // 4
        tensor("perm3", {3}, "INT32", std::vector<int>{0, 2, 1});         // 5
        // Same type and shape as the constant permutations but without data, so its values can't
        // be known from the model.
        tensor("dyn_perm", {4}, "INT32");                               // 6
        tensor("out", {1, 4, 5, 3}, "FLOAT32");                         // 7
        tensor("empty_shape", ordered_json::array(), "FLOAT32");        // 8
        tensor("no_shape", nullptr, "FLOAT32");                         // 9
        tensor("scalar", ordered_json::array(), "INT32", std::vector<int>{42});  // 10
        tensor("zero_dim", {1, 0}, "FLOAT32");                          // 11
        auto op = [&](int code, std::vector<int> inputs) {
            m["subgraphs"][0]["operators"].push_back({{"opcode_index", code}, {"inputs", inputs}, {"outputs", {7}}});
        };
        op(0, {0, 1});   // 0: transpose to channels last
        op(0, {0, 2});   // 1
        op(0, {0, 3});   // 2
        op(0, {4, 5});   // 3: rank 3
        op(0, {0, 6});   // 4: permutation not constant
        op(0, {0});      // 5: no permutation at all
        op(1, {0, 1});   // 6: not a transpose
        op(0, {0, -1});  // 7: permutation omitted
        // Zeta comes before Alpha and is used twice, so the list of unsupported types shows both
        // its sorting and its removal of duplicates.
        op(2, {0});      // 8
        op(3, {0});      // 9
        op(2, {0});      // 10
        model = TfliteModel::from_bytes(tflite_from_json(m.dump()), "inputs.tflite");
        ctx.set_option("env._USE_TF_FORMATS", true);
    }
    // Pairs a tensor with the operator taken as its first user. The operator need not list the
    // tensor among its inputs, and several cases use such pairs.
    TfliteSourceTensor record(int tensor, int op) {
        return tflite_input_record(helper, ctx, *model, model->tensor(tensor), model->op(op));
    }
    TfliteModelPtr model;
    TfliteHelper helper;
    Context ctx;
};

TEST_F(TfliteSourceRecords, GraphInputsAreChannelFirstOnlyWhenTheFirstUserTransposesThemSo) {
    // Only when the user asks for channel-last input data; by default the model's own layout.
    ctx.set_option("generate.inputs_ch_position", std::string("chlast"));
    // Only a TRANSPOSE with a constant permutation of the accepted pattern makes the input
    // channel-first, that is, channel_last false. Operator 6 has the same two inputs as operator 0
    // but is an ADD, so its result is true.
    const std::vector<std::tuple<int, int, bool>> cases = {
        {0, 0, false}, {0, 1, true}, {0, 2, true}, {4, 3, false}, {0, 4, true}, {0, 5, true}, {0, 6, true}, {0, 7, true},
        // Which input of the transpose the tensor is plays no part.
        {6, 0, false},
    };
    for (const auto& [tensor, op, channel_last] : cases) {
        const auto r = record(tensor, op);
        EXPECT_FALSE(r.is_constant());
        EXPECT_EQ(r.channel_last, channel_last) << tensor << " first used by operator " << op;
        // The shape stays as the model stores it, even for a channel-first input: x4 remains (1,
        // 3, 4, 5). The comparison reads shape() directly, so a tensor without a shape vector
        // can't join these cases.
        EXPECT_EQ(r.shape, (std::vector<std::int64_t>(model->tensor(tensor).shape()->begin(),
                                                      model->tensor(tensor).shape()->end())));
    }
    // Unset, or a channel-first request: the network takes the input as the model lays it out.
    for (const std::optional<std::string>& position : {std::optional<std::string>(), std::optional<std::string>("chfirst")}) {
        // A fresh context is needed because ctx already carries the chlast request. Now even
        // operators 0 and 3 must give channel_last true.
        Context plain;
        plain.set_option("env._USE_TF_FORMATS", true);
        if (position) plain.set_option("generate.inputs_ch_position", *position);
        for (const auto& [tensor, op, channel_last] : cases)
            EXPECT_TRUE(tflite_input_record(helper, plain, *model, model->tensor(tensor), model->op(op)).channel_last)
                << tensor << " first used by operator " << op << " with " << position.value_or("no position");
    }
    // With a zero size there is no data (TFLite Micro runs it; the generated code has no place for
    // it); an empty shape, and no shape vector at all, is a scalar.
    EXPECT_EQ(message_of<NotImplementedError>([&] { record(11, 6); }),
              "Tensor 'zero_dim' of shape (1, 0) holds no elements; an empty tensor has no place in the generated code");
    for (int t : {8, 9}) {
        const auto scalar = record(t, 6);
        EXPECT_FALSE(scalar.is_constant());
        EXPECT_EQ(scalar.shape, std::vector<std::int64_t>{}) << model->tensor_name(model->tensor(t));
    }
}

TEST_F(TfliteSourceRecords, ConstantsCarryTheirDataAndItsDimensions) {
    const auto perm = record(1, 6);
    // Fatal on failure, since the lines below read through data.
    ASSERT_TRUE(perm.is_constant());
    EXPECT_EQ(perm.shape, (std::vector<std::int64_t>{4}));
    EXPECT_EQ(perm.data->to_int64s(), (std::vector<std::int64_t>{0, 2, 3, 1}));
    // An empty shape on a constant means one element, not none, so the single value 42 must
    // survive.
    const auto scalar = record(10, 6);
    ASSERT_TRUE(scalar.is_constant());
    EXPECT_EQ(scalar.shape, std::vector<std::int64_t>{});
    EXPECT_EQ(scalar.data->to_int64s(), std::vector<std::int64_t>{42});
}

TEST_F(TfliteSourceRecords, OutputFormatsAndUnsupportedTypes) {
    // Names follow the position in the list passed in, not the tensor's index: tensor 1, INT32,
    // comes first and becomes out_0.
    const auto formats = get_layer_formats(helper, ctx, {&model->tensor(1), &model->tensor(0)});
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_EQ(formats[0].first, "out_0");
    EXPECT_EQ(formats[0].second->get_format_type(), AIFormatType::SIGNED);
    EXPECT_EQ(formats[0].second->get_bit_size(), 32);
    EXPECT_EQ(formats[1].first, "out_1");
    EXPECT_EQ(formats[1].second, AIFormat::get_default_float32());
    EXPECT_TRUE(get_layer_formats(helper, ctx, {}).empty());

    // The predicate tells whether a type is supported, so refusing everything lists each type in
    // use once. Order of first use would be TRANSPOSE, ADD, Zeta, Alpha; the expected order is by
    // character code, which puts "ADD" before "Alpha".
    const auto all = unsupported_operator_types(helper, *model, [](const std::string&) { return false; });
    EXPECT_EQ(all, (std::vector<std::string>{"ADD", "Alpha", "TRANSPOSE", "Zeta"}));
    // Custom operators are known by their custom_code, so Alpha and Zeta remain once the two
    // builtin types are accepted.
    const auto some = unsupported_operator_types(helper, *model, [](const std::string& t) { return t == "TRANSPOSE" || t == "ADD"; });
    EXPECT_EQ(some, (std::vector<std::string>{"Alpha", "Zeta"}));
    EXPECT_EQ(unsupported_types_message(some), "Unsupported layer types: Alpha, Zeta, stopping.");
    EXPECT_TRUE(unsupported_operator_types(helper, *model, [](const std::string&) { return true; }).empty());
}

}  // namespace
