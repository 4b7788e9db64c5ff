// The activation's buffer overlay: when its output may take its input's buffer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace corvane {
namespace unity_test_nonlinearity_overlay {
namespace {

AIFormatPtr overlay_f32() { return AIFormat::get_default_float32(); }
// Signed 8-bit format with one scale and zero point 0, so two calls differ in nothing but the
// scale. The clip case uses that: 0.5 in and 0.25 out still overlay, which shows that the scales
// need not match.
AIFormatPtr overlay_s8(double scale) {
    return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{scale},
                                            std::vector<AIZeroPoint>{AIZeroPoint(0)}, AIQuantizerType::UNIFORM);
}

// Goes through the standard factory, so the layer under test is built as a described layer would
// be. The attributes must be filled first, because the description is moved into the factory. The
// cast gives null if the factory returns another class.
std::shared_ptr<NonLinearity> overlay_act(const std::string& kind) {
    AILayerDescription d;
    d.name = "act";
    d.layer_type = AILayerType::NON_LINEARITY;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("nonlinearity", kind);
    return std::dynamic_pointer_cast<NonLinearity>(AILayerFactory::standard().create_layer(std::move(d)));
}

// p -> act -> n, and where asked a second reader r of act's input, placed before or after act.
struct Chain {
    // BEFORE and AFTER describe the place in the graph's layer sequence. Both readers take the
    // same output of p.
    enum class Reader { NONE, BEFORE, AFTER };
    struct Options {
        std::string kind = "relu";
        AIFormatPtr in = overlay_f32(), out = overlay_f32();
        // Applies to the input array only. The output array is created as dynamic in each chain.
        bool dynamic = true;
        // The input has 24 elements in each chain, so 24 here means equal counts and any other
        // value makes the two arrays differ.
        std::int64_t out_elements = 24;
        Reader reader = Reader::NONE;
        bool input_is_output = false;
    };
    AINetwork net{"net"};
    AIGraph* g = nullptr;
    std::shared_ptr<NonLinearity> layer;
    AIArrayPtr input, output;

    // Makes a tensor holding a single array and hands the array back through made, so that the
    // test can ask it for overlays later. It uses g, so the graph must exist before the first
    // call.
    AITensorPtr tensor(const std::string& name, const AIFormatPtr& fmt, std::int64_t elements, bool dynamic,
                       AIArrayPtr* made) {
        TensorShapes shapes;
        ViewShapes views;
        views.insert_or_assign(Implementation::C, std::make_shared<AIShape>(ShapeValues{elements}, ShapeMap{AIShapeMap::CH}));
        shapes.insert_or_assign(Direction::INPUT, views);
        auto t = g->create_tensor(name, shapes, AITensor::TYPES::ACTIVATIONS);
        ArrayAttributes attrs;
        attrs.insert_or_assign("fmt", ArrayAttr(fmt));
        attrs.insert_or_assign("elements", ArrayAttr(elements));
        attrs.insert_or_assign("padded_elements", ArrayAttr(elements));
        attrs.insert_or_assign("dynamic", ArrayAttr(dynamic));
        *made = t->create_array(name, std::move(attrs));
        t->add_array(*made);
        return t;
    }

    explicit Chain(const Options& o) : layer(overlay_act(o.kind)) {
        // g is a raw pointer, so it relies on net, declared above it, to keep the graph alive.
        g = net.add_graph(nullptr, "main", true).get();
        auto p = testing_support::stand_in("p");
        auto n = testing_support::stand_in("n");
        auto r = testing_support::stand_in("r");
        g->add_layer(p);
        // The order of the add_layer calls is what separates the two reader cases; the edge from p
        // is the same in both.
        if (o.reader == Reader::BEFORE) g->add_layer(r, {{p, 0}});
        g->add_layer(layer, {{p, 0}});
        if (o.reader == Reader::AFTER) g->add_layer(r, {{p, 0}});
        g->add_layer(n, {{layer, 0}});
        const AITensorPtr x = tensor("x", o.in, 24, o.dynamic, &input);
        g->add_tensor(p, layer, x);
        // The reader's edge carries the same tensor x as the activation's edge, so one array has
        // two readers.
        if (o.reader != Reader::NONE) g->add_tensor(p, r, x);
        g->add_tensor(layer, n, tensor("y", o.out, o.out_elements, true, &output));
        std::vector<LayerOutput> outs{{n, 0}};
        // Makes p's output a network result beside n, so the input's values are still wanted after
        // the last layer has run.
        if (o.input_is_output) outs.push_back({p, 0});
        g->set_output_layers(outs);
    }
};

TEST(NonLinearityOverlay, OutputTakesTheInputBufferOnlyWhenNothingReadsTheInputLater) {
    using Reader = Chain::Reader;
    struct Case {
        std::string what;
        Chain::Options options;
        bool overlaid;
    };
    // Starts from the default options, which describe a chain that can be overlaid, and changes
    // only what the case is about. A refusal can then be put down to that change.
    auto with = [](auto change) {
        Chain::Options o;
        change(o);
        return o;
    };
    // The int8 clip pairs 24 bytes with 24 bytes. The int8 to float case has the same 24 elements
    // but pairs 24 bytes with 96, and is refused.
    const std::vector<Case> cases = {
        {"float relu", {}, true},
        {"float sigmoid", with([](auto& o) { o.kind = "sigmoid"; }), true},
        {"int8 clip, two scales", with([](auto& o) { o.kind = "clip"; o.in = overlay_s8(0.5); o.out = overlay_s8(0.25); }), true},
        {"a reader of the input before the activation", with([](auto& o) { o.reader = Reader::BEFORE; }), true},
        // The softmax reads a whole axis: an in-place write would feed later sums with outputs.
        {"softmax", with([](auto& o) { o.kind = "softmax"; }), false},
        {"log_softmax", with([](auto& o) { o.kind = "log_softmax"; }), false},
        {"hardmax", with([](auto& o) { o.kind = "hardmax"; }), false},
        {"a reader of the input after the activation", with([](auto& o) { o.reader = Reader::AFTER; }), false},
        {"the input is a network output", with([](auto& o) { o.input_is_output = true; }), false},
        {"the input is a constant", with([](auto& o) { o.dynamic = false; }), false},
        {"int8 in, float out", with([](auto& o) { o.in = overlay_s8(0.5); }), false},
        {"fewer output elements", with([](auto& o) { o.out_elements = 12; }), false},
    };
    for (const auto& c : cases) {
        Chain chain(c.options);
        chain.layer->add_overlay_info(chain.g, nullptr, nullptr);
        const OverlayList overlays = chain.output->get_overlays();
        // An assertion that stops the test, because overlays[0] is read below and must exist.
        ASSERT_EQ(overlays.size(), c.overlaid ? 1u : 0u) << c.what;
        // The record belongs on the output array, naming the input; the input array must stay
        // without one in the refused cases too.
        EXPECT_TRUE(chain.input->get_overlays().empty()) << c.what;
        if (!c.overlaid) continue;
        EXPECT_EQ(overlays[0].depends_on(), "x_array") << c.what;
        EXPECT_EQ(overlays[0].margin(), 0) << c.what;
        // A second pass of the overlay pass adds nothing.
        chain.layer->add_overlay_info(chain.g, nullptr, nullptr);
        EXPECT_EQ(chain.output->get_overlays().size(), 1u) << c.what;
    }
    // A wrapped activation leaves the record to its wrapper.
    Chain wrapped(Chain::Options{});
    // The third argument is the wrapper; the layer itself serves as one here. The options are the
    // defaults that overlay in the first case, so the empty list can only come from that argument.
    wrapped.layer->add_overlay_info(wrapped.g, nullptr, wrapped.layer.get());
    EXPECT_TRUE(wrapped.output->get_overlays().empty());
}

}  // namespace
}  // namespace unity_test_nonlinearity_overlay
}  // namespace corvane
