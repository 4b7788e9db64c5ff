// The check the layers whose kernels read (n, h, w, ch) tensors share: an axis outside those four
// is taken when it holds one element or lies in the tensors' n (a model batch above one in front
// of the other axes), and refused naming the layer, the axis and the input otherwise.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/normalization/lp_normalization.hpp"
#include "irs/objects/layers/normalization/lrn.hpp"

namespace corvane {
namespace unity_test_kernel_tensor_axes {

using M = AIShapeMap;

std::shared_ptr<AILayer> lrn() {
    AILayerDescription d;
    d.name = "lrn";
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("before", Value(std::int64_t{1}));
    d.attributes->insert_or_assign("after", Value(std::int64_t{1}));
    for (const char* k : {"alpha", "beta", "bias"}) d.attributes->insert_or_assign(k, Value(0.5));
    return make_layer<LocalResponseNormalization>(std::move(d));
}

std::shared_ptr<AILayer> l2_normalization() {
    AILayerDescription d;
    d.name = "l2";
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("p", Value(std::int64_t{2}));
    d.attributes->insert_or_assign("epsilon", Value(0.0));
    d.attributes->insert_or_assign("orig_axis", Value(std::int64_t{-1}));
    d.attributes->insert_or_assign("ir_axis", Value(std::string("CH")));
    return make_layer<Normalization>(std::move(d));
}

// The layer's C check on a float input of `shape` (the output the same): the refusal's text, or
// "" when it passes.
std::string c_check(AILayer& layer, const AIShape& shape) {
    const auto s = std::make_shared<AIShape>(shape);
    layer.set_shapes({s}, Direction::INPUT, Implementation::DL);
    layer.set_shapes({s}, Direction::OUTPUT, Implementation::DL);
    layer.set_format("in_0", AIFormat::get_default_float32());
    layer.set_format("out_0", AIFormat::get_default_float32());
    try {
        layer.check_c_implementation(nullptr, nullptr);
    } catch (const NotImplementedError& e) {
        return e.what();
    }
    return "";
}

TEST(KernelTensorAxes, AnAxisOutsideNhwcIsTakenInNOrOfOneElementElseRefusedByName) {
    struct Case {
        const char* what;
        AIShape shape;
        std::string refusal;  // after the layer's name; "" when taken
    };
    const std::vector<Case> cases = {
        {"n, h, w, ch only", AIShape({1, 3, 4, 2}, {M::BATCH, M::H, M::W, M::CH}), ""},
        {"a model batch in front (in n)", AIShape({1, 2, 3, 4, 2}, {M::BATCH, M::D, M::H, M::W, M::CH}), ""},
        {"two outer axes in front (in n)", AIShape({1, 2, 5, 3, 2}, {M::BATCH, M::E, M::D, M::H, M::CH}), ""},
        {"an inner axis of one element", AIShape({1, 3, 1, 4, 2}, {M::BATCH, M::H, M::D, M::W, M::CH}), ""},
        {"an inner axis of two", AIShape({1, 3, 2, 4, 2}, {M::BATCH, M::H, M::D, M::W, M::CH}),
         ": the D axis of its input (BATCH: 1, H: 3, D: 2, W: 4, CH: 2) has no place in the kernel's (n, h, w, ch) "
         "tensors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c_check(*lrn(), c.shape), c.refusal.empty() ? "" : "LocalResponseNormalization lrn" + c.refusal);
        EXPECT_EQ(c_check(*l2_normalization(), c.shape), c.refusal.empty() ? "" : "Normalization l2" + c.refusal);
    }
}

}  // namespace unity_test_kernel_tensor_axes
}  // namespace corvane
