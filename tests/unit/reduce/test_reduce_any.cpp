// The logical reduction (TFLite REDUCE_ANY): bools in and out take the bool kernel; any other
// format is refused with the layer and its formats named, not computed as another reduction.
// Its values are checked against numpy.any on generated models (tests/e2e/generate/test_e2e_reduce_any.cpp).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/reduce/reduce.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/formats.hpp"

namespace unity_test_reduce_any {

using namespace corvane;
using testing_support::message_of;
namespace fm = corvane::testing_support::formats;

namespace {

std::shared_ptr<Reduce> any_over(std::initializer_list<const char*> axes, const AIFormatPtr& in, const AIFormatPtr& out) {
    AILayerDescription d;
    d.name = "red";
    d.layer_type = AILayerType::REDUCE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("operation", Value("any"));
    ValueList l;
    for (const char* a : axes) l.emplace_back(a);
    d.attributes->insert_or_assign("axes", Value(std::move(l)));
    auto r = std::dynamic_pointer_cast<Reduce>(AILayerFactory::standard().create_layer(std::move(d)));
    if (!r) throw std::runtime_error("not a Reduce");
    r->set_format("in_0", in);
    r->set_format("out_0", out);
    auto shape = std::make_shared<AIShape>(ShapeValues{1, 3, 4, 5},
                                           ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
    r->set_shapes({shape}, Direction::INPUT);
    r->set_shapes(r->compute_shapes(nullptr, {shape}, std::nullopt).output_shapes, Direction::OUTPUT);
    return r;
}

}  // namespace

TEST(ReduceAny, BoolsTakeTheBoolKernelAndOtherFormatsAreRefused) {
    auto b = any_over({"H", "W"}, fm::boolean(), fm::boolean());
    b->check_c_implementation(nullptr, nullptr);
    EXPECT_TRUE(b->get_format("c_out_0")->is_bool());
    EXPECT_EQ(b->get_c_functions(), (std::vector<std::string>{"reduce", "forward_reduce_any", "reduce", ""}));
    EXPECT_EQ(b->render_layer_params({}).first, (std::vector<std::string>{".axes = 6u"}));
    struct Case {
        const char* what;
        AIFormatPtr in, out;
    };
    // A float or int8 "any" would otherwise reach a sum or maximum kernel's family.
    for (const Case& c : {Case{"float", fm::f32(), fm::f32()}, Case{"int8", fm::s8(), fm::s8()},
                          Case{"bool to float", fm::boolean(), fm::f32()}}) {
        SCOPED_TRACE(c.what);
        auto r = any_over({"CH"}, c.in, c.out);
        const std::string said = message_of<NotImplementedError>([&] { r->check_c_implementation(nullptr, nullptr); });
        EXPECT_EQ(said.rfind("C kernel of reduce red (any) from " + c.in->str() + " to " + c.out->str(), 0), 0u) << said;
    }
}

}  // namespace unity_test_reduce_any
