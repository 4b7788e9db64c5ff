// The element-wise layer's overlay leaves alone an input that a later layer or the caller reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layers/overlay_readers.hpp"
#include "unit/eltwise/eltwise_fixture.hpp"

namespace corvane::eltwise_test {
namespace {

// p0, p1 -> add -> next, with a reader r of x0 or x1 after the add (or before it), and x0 or x1
// among the network outputs where asked.
struct Graph {
    AINetwork net{"net"};
    AIGraph* g = nullptr;
    std::shared_ptr<Eltwise> layer = eltwise("add");
    AIArrayPtr out;

    AITensorPtr tensor(const std::string& name, AIArrayPtr* made = nullptr) {
        TensorShapes shapes;
        ViewShapes views;
        views.insert_or_assign(Implementation::C, shape({24}, {AIShapeMap::CH}));
        shapes.insert_or_assign(Direction::INPUT, views);
        auto t = g->create_tensor(name, shapes, AITensor::TYPES::ACTIVATIONS);
        ArrayAttributes attrs;
        attrs.insert_or_assign("fmt", ArrayAttr(f32()));
        attrs.insert_or_assign("elements", ArrayAttr(std::int64_t{24}));
        attrs.insert_or_assign("padded_elements", ArrayAttr(std::int64_t{24}));
        attrs.insert_or_assign("dynamic", ArrayAttr(true));
        auto a = t->create_array(name, std::move(attrs));
        t->add_array(a);
        if (made) *made = a;
        return t;
    }
    // reader: -1 none, else the input it reads; before: the reader runs before the add.
    Graph(int reader, bool before, int output) {
        g = net.add_graph(nullptr, "main", true).get();
        auto p0 = testing_support::stand_in("p0");
        auto p1 = testing_support::stand_in("p1");
        auto r = testing_support::stand_in("r");
        auto next = testing_support::stand_in("next");
        g->add_layer(p0);
        g->add_layer(p1);
        const AILayerPtr read = reader == 0 ? p0 : p1;
        if (reader >= 0 && before) g->add_layer(r, {{read, 0}});
        g->add_layer(layer, {{p0, 0}, {p1, 0}});
        if (reader >= 0 && !before) g->add_layer(r, {{read, 0}});
        g->add_layer(next, {{layer, 0}});
        const AITensorPtr x0 = tensor("x0"), x1 = tensor("x1");
        g->add_tensor(p0, layer, x0);
        g->add_tensor(p1, layer, x1);
        if (reader >= 0) g->add_tensor(read, r, reader == 0 ? x0 : x1);
        g->add_tensor(layer, next, tensor("y", &out));
        if (output < 0) g->set_output_layers(std::vector<LayerOutput>{LayerOutput(next, 0)});
        else g->set_output_layers(std::vector<LayerOutput>{LayerOutput(next, 0), LayerOutput(output == 0 ? p0 : p1, 0)});
    }
};

TEST(EltwiseLaterReaders, AnInputReadAfterTheLayerIsNotOverlaid) {
    struct Case {
        std::string what;
        int reader;
        bool before;
        int output;
        std::vector<std::string> overlaid;
    };
    const std::vector<Case> cases = {
        {"nothing reads the inputs later", -1, false, -1, {"x0_array", "x1_array"}},
        {"x0 read after the add", 0, false, -1, {"x1_array"}},
        {"x1 read after the add", 1, false, -1, {"x0_array"}},
        {"x0 read before the add", 0, true, -1, {"x0_array", "x1_array"}},
        {"x1 a network output", -1, false, 1, {"x0_array"}},
    };
    for (const auto& c : cases) {
        Graph graph(c.reader, c.before, c.output);
        graph.layer->add_overlay_info(graph.g, nullptr, nullptr);
        std::vector<std::string> names;
        for (const auto& o : graph.out->get_overlays()) names.push_back(o.depends_on());
        EXPECT_EQ(names, c.overlaid) << c.what;
    }
}

// A layer the graph does not order (so nothing tells which layers run after it) takes every
// input as read later, asked with or without the pass's index: an overlay there could let its
// output overwrite a tensor a later layer still reads.
TEST(EltwiseLaterReaders, ALayerOutsideTheGraphsOrderTakesItsInputsAsReadLater) {
    Graph graph(-1, false, -1);
    const auto stray = eltwise("add");
    const AITensorPtr x0 = graph.g->get_predecessor_tensors(graph.layer.get()).at(0);
    EXPECT_FALSE(read_after_layer(*graph.g, graph.layer.get(), x0.get()));
    EXPECT_TRUE(read_after_layer(*graph.g, stray.get(), x0.get()));
    const ReadAfterIndex index(*graph.g);
    EXPECT_FALSE(read_after_layer(*graph.g, graph.layer.get(), x0.get()));
    EXPECT_TRUE(read_after_layer(*graph.g, stray.get(), x0.get()));
}

}  // namespace
}  // namespace corvane::eltwise_test
