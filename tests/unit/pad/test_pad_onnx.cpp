// The ONNX import of Pad: the attribute form before operator set 11 and the input form after
// (with an omitted value before the axes), the positional pads named by the input's axes once,
// the edge mode's widths, and the refusals of pads the layer cannot take.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/pad/pad.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/onnx_node_record.hpp"
#include "utilities/nd_array.hpp"

using namespace corvane;
using testing_support::message_of;
using testing_support::OnnxNodeRecord;

namespace {

using Ints = std::vector<std::int64_t>;

std::shared_ptr<Pad> import(const OnnxNodeRecord& n, const std::string& name = "p") {
    auto records = Pad::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, name, "Pad", n.value()});
    EXPECT_EQ(records.size(), 1u);
    records.at(0).original_layer_type = "Pad";
    return std::dynamic_pointer_cast<Pad>(AILayerFactory::standard().create_layer(records.at(0)));
}

NdArrayPtr i64(const Ints& v) {
    return std::make_shared<NdArray>(NdArray::from_int64s(v, NdShape{static_cast<std::int64_t>(v.size())}, DType::Int64));
}

// An NCHW input as a channel-first graph names it.
AIShapePtr nchw(const ShapeValues& v) {
    return std::make_shared<AIShape>(v, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W});
}

std::string pads_text(const Pad& p) {
    std::string t;
    for (const auto& [axis, pr] : p.pads()) t += fmt::format("{}{}:{},{}", t.empty() ? "" : " ", axis_value(axis).str(), pr.first, pr.second);
    return t;
}

}  // namespace

TEST(PadOnnx, BothFormsNameThePadsByTheInputsAxes) {
    // Operator set 2: pads and value as attributes, every axis.
    OnnxNodeRecord old;
    old.opset = 2;
    old.with("pads", Value(Ints{0, 0, 1, 2, 0, 0, 3, 0})).with("value", Value(1.5)).with("mode", Value("constant"));
    auto a = import(old);
    const auto ra = a->compute_shapes(nullptr, {nchw({1, 2, 4, 5})}, std::nullopt);
    EXPECT_EQ(ra.output_shapes.at(0)->get_values(), (ShapeValues{1, 2, 8, 7}));
    EXPECT_EQ(pads_text(*a), "H:1,3 W:2,0");
    EXPECT_EQ(a->constant_value(), 1.5);

    // Operator set 18: pads, no value (an empty name), axes; the axes take the third port.
    OnnxNodeRecord now;
    now.opset = 18;
    now.inputs = {"x", "pads", "", "axes"};
    now.with("mode", Value("edge"));
    auto b = import(now);
    const ShapeList shapes{nchw({1, 2, 4, 5}), nullptr, nullptr};
    b->absorb_constant_inputs(shapes, AILayer::ValueArrays{nullptr, i64({4, 1, 0, 6}), i64({-1, 2})});
    const auto rb = b->compute_shapes(nullptr, shapes, std::nullopt);
    EXPECT_EQ(rb.output_shapes.at(0)->get_values(), (ShapeValues{1, 2, 11, 9}));
    // Axes (-1, 2): begins W 4, H 1, ends W 0, H 6; an edge pad may be wider than its axis.
    EXPECT_EQ(pads_text(*b), "H:1,6 W:4,0");
    EXPECT_EQ(b->mode(), "edge");
    // Named once: a later input with a batch axis added keeps them.
    const auto again = b->compute_shapes(nullptr, {nchw({1, 2, 4, 5})}, std::nullopt);
    EXPECT_EQ(again.output_shapes.at(0)->get_values(), (ShapeValues{1, 2, 11, 9}));
    EXPECT_FALSE(b->input_can_be_removed({0}));
    EXPECT_TRUE(b->input_can_be_removed({1}));
}

TEST(PadOnnx, PadsTheLayerCannotTakeAreRefusedNamingTheLayer) {
    struct Case {
        const char* what;
        Ints pads;
        std::string invalid, not_built;  // the expected message of one kind
    };
    const std::vector<Case> cases = {
        {"a negative pad beyond the axis", {0, 0, 0, -5, 0, 0, 0, 0},
         "Pad p: the pads (-5, 0) on axis 3 (W) remove all of its 5 elements or more", ""},
        {"negative pads taking the whole axis", {0, 0, -2, 0, 0, 0, -2, 0},
         "Pad p: the pads (-2, -2) on axis 2 (H) remove all of its 4 elements or more", ""},
        {"a crop within the axis", {0, 0, 0, -1, 0, 0, 0, 0}, "",
         "Pad p: the negative pads (-1, 0) on axis 3 (W): a crop"},
        {"pads for another rank", {1, 1, 1, 1, 1, 1}, "Pad p: 6 pads for 4 axes of its input (BATCH: 1, CH: 2, H: 4, W: 5) (8 expected)",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OnnxNodeRecord n;
        n.inputs = {"x", "pads"};
        auto p = import(n);
        const ShapeList shapes{nchw({1, 2, 4, 5}), nullptr};
        p->absorb_constant_inputs(shapes, AILayer::ValueArrays{nullptr, i64(c.pads)});
        auto run = [&] { p->compute_shapes(nullptr, shapes, std::nullopt); };
        if (!c.invalid.empty()) EXPECT_EQ(message_of<InvalidModelError>(run), c.invalid);
        else EXPECT_EQ(message_of<NotImplementedError>(run), c.not_built);
    }
    // Pads computed at run time, and a mode the kernels do not have.
    OnnxNodeRecord n;
    n.inputs = {"x", "pads"};
    auto open = import(n);
    EXPECT_EQ(message_of<NotImplementedError>([&] { open->compute_shapes(nullptr, {nchw({1, 2, 4, 5})}, std::nullopt); }),
              "Pad p: pads that are not constant");
    n.with("mode", Value("wrap"));
    EXPECT_EQ(message_of<NotImplementedError>([&] { import(n); }),
              "Pad node p: mode 'wrap' (constant, reflect and edge are imported)");
}
