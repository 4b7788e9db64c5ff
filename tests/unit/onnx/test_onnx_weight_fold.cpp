// The values the ONNX import folds into constant weights, against the operators' definitions
// worked by hand on small tensors, and the errors that name the node.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "core/exceptions.hpp"
#include "passes/frontend/onnx/onnx_weight_fold.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace {

// Inputs get the placeholder names i0, i1 and so on, while the tests hand over the values as a
// separate list in input order. The node's own name stays unset, so the 'n' in the expected
// messages comes from the label passed to the fold.
onnx::NodeProto fold_node(const std::string& type, int inputs) {
    onnx::NodeProto n;
    n.set_op_type(type);
    for (int k = 0; k < inputs; ++k) n.add_input("i" + std::to_string(k));
    n.add_output("o");
    return n;
}

// The type has to be set beside the value, since protobuf does not derive it from set_i. Each call
// appends, so setting one name twice would leave two attributes of that name.
void set_int(onnx::NodeProto& n, const std::string& name, std::int64_t v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(v);
}

void set_ints(onnx::NodeProto& n, const std::string& name, const std::vector<std::int64_t>& v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (auto x : v) a->add_ints(x);
}

// An empty shape makes a scalar of the one value, as for a per-tensor scale; {2} makes a vector of
// two.
NdArray floats(std::vector<float> v, NdShape s) { return NdArray::from_values(v, std::move(s), DType::Float32); }

TEST(OnnxWeightFold, ValuesFollowTheOperatorDefinitions) {
    // DequantizeLinear per tensor, uint8 with zero point 128: (x - 128) * 0.5.
    {
        auto n = fold_node("DequantizeLinear", 3);
        // Codes on both sides of the zero point: 0 gives (0 - 128) * 0.5 = -64 and 255 gives 63.5.
        // A difference taken in uint8 would wrap 0 - 128 to 128 and give +64.
        const NdArray q = NdArray::from_values(std::vector<std::uint8_t>{0, 128, 255, 1}, NdShape{2, 2}, DType::UInt8);
        const NdArray got = fold_constant_node(
            n, {q, floats({0.5f}, {}), NdArray::from_values(std::vector<std::uint8_t>{128}, NdShape{}, DType::UInt8)}, "w");
        EXPECT_EQ(got.dtype(), DType::Float32);
        EXPECT_EQ(got.shape(), (NdShape{2, 2}));
        EXPECT_EQ(got.to_doubles(), (std::vector<double>{-64.0, 0.0, 63.5, -63.5}));
    }
    // DequantizeLinear along axis 1 without a zero point: int8 codes times each column's scale.
    {
        auto n = fold_node("DequantizeLinear", 2);
        set_int(n, "axis", 1);
        // The square shape lets two scales fit either axis, so only the values tell them apart:
        // along axis 1, 127 is in column 0 and gives 127 * 0.25 = 31.75, where along axis 0 it
        // would give 254.
        const NdArray q = NdArray::from_values(std::vector<std::int8_t>{-128, 1, 127, 2}, NdShape{2, 2}, DType::Int8);
        const NdArray got = fold_constant_node(n, {q, floats({0.25f, 2.0f}, {2})}, "w");
        EXPECT_EQ(got.to_doubles(), (std::vector<double>{-32.0, 2.0, 31.75, 4.0}));
    }
    // Flatten at axis 2 of [2, 3, 4]: [6, 4]; Unsqueeze at -1 of [2, 3] (axes an input): [2, 3, 1].
    {
        auto n = fold_node("Flatten", 1);
        set_int(n, "axis", 2);
        EXPECT_EQ(fold_constant_node(n, {NdArray::zeros({2, 3, 4})}, "w").shape(), (NdShape{6, 4}));
        auto u = fold_node("Unsqueeze", 2);
        // The -1 counts from the end of the output's rank 3, so it means axis 2; counted in the
        // input's rank 2 it would give [2, 1, 3].
        EXPECT_EQ(fold_constant_node(u, {NdArray::zeros({2, 3}), NdArray::from_int64s({-1}, {1}, DType::Int64)}, "w").shape(),
                  (NdShape{2, 3, 1}));
    }
    // Transpose without perm reverses the axes; Sub broadcasts a row.
    {
        auto t = fold_node("Transpose", 1);
        const NdArray got = fold_constant_node(t, {floats({1, 2, 3, 4, 5, 6}, {2, 3})}, "w");
        EXPECT_EQ(got.shape(), (NdShape{3, 2}));
        EXPECT_EQ(got.to_doubles(), (std::vector<double>{1, 4, 2, 5, 3, 6}));
        auto s = fold_node("Sub", 2);
        // The row {0.5, 1} is taken from both rows: 3 - 0.5 = 2.5 and 4 - 1 = 3 in the second.
        EXPECT_EQ(fold_constant_node(s, {floats({1, 2, 3, 4}, {2, 2}), floats({0.5f, 1}, {2})}, "w").to_doubles(),
                  (std::vector<double>{0.5, 1, 2.5, 3}));
    }
}

TEST(OnnxWeightFold, InvalidFormsNameTheNodeAndUnfoldedFormsSayWhy) {
    struct Case {
        std::string what;
        onnx::NodeProto node;
        std::vector<std::optional<NdArray>> inputs;
        bool invalid;  // InvalidModelError, else NotImplementedError
        std::string message;
    };
    auto perm = fold_node("Transpose", 1);
    set_ints(perm, "perm", {1, 0});
    auto squeeze = fold_node("Squeeze", 2);
    auto scales = fold_node("DequantizeLinear", 2);
    // Three scales would fit axis 1 of the [2, 3] tensor; axis 0, with its 2 elements, makes them
    // a mismatch.
    set_int(scales, "axis", 0);
    // The table copies the nodes, so their attributes must be set before it is built.
    std::vector<Case> cases = {
        {"perm of the wrong length", perm, {NdArray::zeros({2, 3, 4})}, true, "f: Node 'n': perm [1, 0] for a tensor of rank 3"},
        {"squeezing an axis above one", squeeze, {NdArray::zeros({1, 3}), NdArray::from_int64s({1}, {1}, DType::Int64)}, true,
         "f: Node 'n': axis 1 has size 3, not 1"},
        {"scales that do not fit the axis", scales,
         {NdArray::zeros({2, 3}, DType::Int8), floats({1, 2, 3}, {3})}, true, "f: Node 'n': 3 scales for axis 0 of size 2"},
        {"integer operands", fold_node("Mul", 2),
         {NdArray::from_int64s({1, 2}, {2}, DType::Int64), NdArray::from_int64s({3, 4}, {2}, DType::Int64)}, false,
         "f: Node 'n': only float operands of one type are folded into constant weights, not int64 and int64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            (void)fold_constant_node(c.node, c.inputs, "f: Node 'n'");
            // Reached only when the fold returns; the failure is non-fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "no error";
        } catch (const InvalidModelError& e) {
            // The exception's type is checked as well as its text: a malformed node and a valid
            // but unfolded one must stay distinguishable to callers.
            EXPECT_TRUE(c.invalid);
            EXPECT_EQ(e.message(), c.message);
        } catch (const NotImplementedError& e) {
            EXPECT_FALSE(c.invalid);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

}  // namespace
}  // namespace corvane
