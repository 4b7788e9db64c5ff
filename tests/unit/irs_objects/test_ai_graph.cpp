#include <gtest/gtest.h>

#include "unit/support/stand_in_layer.hpp"

#include <map>
#include <string>
#include <vector>

#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/ai_network.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace {

// The shared stand-in: a named identity (an input when of type INPUT).
using NodeLayer = testing_support::StandInLayer;

std::shared_ptr<AITensor> tensor_handle(int tag, AITensor::TYPES kind = AITensor::TYPES::ACTIVATIONS) {
    static auto arrays = std::make_shared<ArrayCollection>();
    return std::make_shared<AITensor>("t" + std::to_string(tag), TensorShapes{}, kind, arrays);
}

class GraphTest : public ::testing::Test {
protected:
    AILayerPtr add(const std::string& name, std::vector<LayerOutput> inputs = {}) {
        auto l = make_layer<NodeLayer>(name);
        g.add_layer(l, inputs);
        layers[name] = l;
        return l;
    }
    std::vector<std::string> names(const std::vector<AILayerPtr>& ls) const {
        std::vector<std::string> out;
        for (const auto& l : ls) out.push_back(l->get_name());
        return out;
    }
    std::vector<std::string> order() const { return names(g.get_layers()); }
    AILayerPtr operator[](const std::string& n) { return layers.at(n); }

    AIGraph g;
    std::map<std::string, AILayerPtr> layers;
};

TEST_F(GraphTest, PredecessorsFollowInputPortsAndSeveralEdgesJoinTheSamePair) {
    auto a = add("a");
    auto b = add("b");
    auto add_l = add("add");
    // Connected out of port order: input 1 first.
    g.add_edge(b, add_l, 0, 1);
    g.add_edge(a, add_l, 0, 0);
    EXPECT_EQ(names(g.get_predecessor_layers(add_l)), (std::vector<std::string>{"a", "b"}));

    // x + x: two edges from the same producer output to two inputs of one consumer.
    auto sq = add("square");
    g.add_edge(a, sq, 0, 1);
    g.add_edge(a, sq, 0, 0);
    EXPECT_EQ(g.get_edge_order(a, sq), (std::vector<EdgeOrder>{{0, 0}, {0, 1}}));
    EXPECT_EQ(names(g.get_predecessor_layers(sq)), (std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(names(g.get_successor_layers(a)), (std::vector<std::string>{"add", "square"}));
    const auto with_ports = g.get_predecessor_layers_with_ports(sq);
    ASSERT_EQ(with_ports.size(), 2u);
    EXPECT_EQ(with_ports[1].second, (EdgeOrder{0, 1}));

    // Removing one of the two edges keeps the other.
    g.remove_edge_order(a, sq, {0, 0});
    EXPECT_EQ(g.get_edge_order(a, sq), (std::vector<EdgeOrder>{{0, 1}}));
    // An exact duplicate edge and a missing edge are refused without a change.
    EXPECT_THROW(g.add_edge(a, sq, 0, 1), AssertionError);
    EXPECT_THROW(g.remove_edge_order(a, sq, {0, 0}), AssertionError);
    EXPECT_THROW(g.add_edge(a, a, 0, 0), AssertionError);
    EXPECT_EQ(g.get_edge_order(a, sq), (std::vector<EdgeOrder>{{0, 1}}));
}

// Successors come once each, in the order of their first edge, whether the layer has a few
// readers or many (a thousand branches from one input); every reader takes two of its outputs,
// connected in an order that differs from the readers' own.
TEST_F(GraphTest, SuccessorsComeOnceInTheOrderOfTheirFirstEdge) {
    for (const int readers : {3, 17, 40}) {
        SCOPED_TRACE(readers);
        AIGraph graph;
        auto src = make_layer<NodeLayer>("src");
        graph.add_layer(src, {});
        std::vector<AILayerPtr> made;
        for (int k = 0; k < readers; ++k) {
            made.push_back(make_layer<NodeLayer>("r" + std::to_string(k)));
            graph.add_layer(made.back(), {});
        }
        // Port 1 edges first, to the readers in reverse; then port 0 edges, every third reader skipped.
        for (int k = readers - 1; k >= 0; --k) graph.add_edge(src, made[static_cast<std::size_t>(k)], 1, 0);
        for (int k = 0; k < readers; ++k)
            if (k % 3 != 0) graph.add_edge(src, made[static_cast<std::size_t>(k)], 0, 1);
        // Edges are listed by output port: port 0's readers (in insertion order), then the rest
        // of port 1's (reversed).
        std::vector<std::string> expected;
        for (int k = 0; k < readers; ++k)
            if (k % 3 != 0) expected.push_back("r" + std::to_string(k));
        for (int k = readers - 1; k >= 0; --k)
            if (k % 3 == 0) expected.push_back("r" + std::to_string(k));
        EXPECT_EQ(names(graph.get_successor_layers(src)), expected);
        EXPECT_EQ(graph.get_successor_layers_with_ports(src).size(),
                  static_cast<std::size_t>(readers + readers - (readers + 2) / 3));
    }
}

TEST_F(GraphTest, AddLayerConnectsInputsOnTheirPorts) {
    auto a = add("a");
    auto s = add("split");
    auto c = add("concat", {{s, 1}, {a, 0}, {s, 0}});
    EXPECT_EQ(names(g.get_predecessor_layers(c)), (std::vector<std::string>{"split", "a", "split"}));
    EXPECT_EQ(g.get_edge_order(s, c), (std::vector<EdgeOrder>{{0, 2}, {1, 0}}));
    // A layer cannot be added twice, nor fed by a layer outside the graph.
    EXPECT_THROW(g.add_layer(a), AssertionError);
    auto stranger = make_layer<NodeLayer>("stranger");
    EXPECT_THROW(g.add_layer(make_layer<NodeLayer>("n"), {{stranger, 0}}), AssertionError);
    EXPECT_EQ(g.size(), 3u);
}

TEST_F(GraphTest, RemoveLayerWithAndWithoutFixConnectivity) {
    struct Case {
        bool fix;
        std::vector<std::string> b_preds_of_c;  // what feeds c afterwards
    };
    for (const Case& tc : {Case{true, {"a"}}, Case{false, {}}}) {
        AIGraph graph;
        auto a = make_layer<NodeLayer>("a");
        auto b = make_layer<NodeLayer>("b");
        auto c = make_layer<NodeLayer>("c");
        auto d = make_layer<NodeLayer>("d");
        graph.add_layer(a);
        graph.add_layer(b, {{a, 0}});
        graph.add_layer(c, {{b, 0}});
        graph.add_layer(d, {{a, 0}, {b, 0}});  // b feeds input 1 of d
        graph.set_output_layers({LayerOutput{b, 0}, LayerOutput{d, 0}});
        auto t = tensor_handle(1);
        graph.add_tensor(a, b, t);

        graph.remove_layer(b, tc.fix);
        SCOPED_TRACE(tc.fix ? "fix" : "no fix");
        EXPECT_FALSE(graph.contains(b));
        EXPECT_EQ(names(graph.get_predecessor_layers(c)), tc.b_preds_of_c);
        if (tc.fix) {
            // d kept its port 1, now fed by a; a feeds both of d's inputs.
            EXPECT_EQ(graph.get_edge_order(a, d), (std::vector<EdgeOrder>{{0, 0}, {0, 1}}));
            EXPECT_EQ(graph.get_edge_tensors(a, c), (std::vector<AITensorPtr>{t}));
            ASSERT_EQ(graph.get_output_layers().size(), 2u);
            EXPECT_EQ(graph.get_output_layers()[0].first, a);
        } else {
            EXPECT_EQ(graph.get_edge_order(a, d), (std::vector<EdgeOrder>{{0, 0}}));
            ASSERT_EQ(graph.get_output_layers().size(), 1u);
            EXPECT_EQ(graph.get_output_layers()[0].first, d);
        }
    }
}

// Removing a pass-through output layer keeps the model's output list whole: its producer takes
// each of its places, and the other entries stay as they are, one tensor listed twice too.
// The head layers recorded once the formats are known do not keep a head the rewrites take out
// of the graph (a constant folded into its reader would otherwise hold its values to the end).
TEST_F(GraphTest, TheRecordedHeadLayersDoNotKeepARemovedOne) {
    add("x");
    add("w");
    add("mm", {{(*this)["x"], 0}, {(*this)["w"], 0}});
    g.set_original_inputs();
    EXPECT_EQ(names(g.get_original_inputs()), (std::vector<std::string>{"x", "w"}));
    std::weak_ptr<AILayer> w = layers.at("w");
    g.remove_layer(layers.at("w").get(), false);
    layers.erase("w");
    EXPECT_TRUE(w.expired()) << "the recorded heads keep the removed constant alive";
    EXPECT_EQ(names(g.get_original_inputs()), (std::vector<std::string>{"x"}));
}

TEST_F(GraphTest, RemoveLayerKeepsEveryOutputEntryInOrder) {
    auto a = add("a");
    auto b = add("b", {{a, 0}});  // the pass-through, listed twice
    auto c = add("c", {{a, 0}});  // another output, listed twice
    const std::vector<LayerOutput> before = {{c, 0}, {b, 0}, {c, 0}, {b, 0}};
    g.set_output_layers(before);
    g.remove_layer(b, true);
    EXPECT_EQ(g.get_output_layers(), (std::vector<LayerOutput>{{c, 0}, {a, 0}, {c, 0}, {a, 0}}));
}

TEST_F(GraphTest, LayersAreBoundToTheGraphThatHoldsThem) {
    auto a = add("a");
    EXPECT_EQ(a->_graph(), &g);
    g.remove_layer(a);
    EXPECT_EQ(a->_graph(), nullptr);
    auto kept = make_layer<NodeLayer>("kept");
    {
        AIGraph short_lived;
        short_lived.add_layer(kept);
        EXPECT_EQ(kept->_graph(), &short_lived);
    }
    EXPECT_EQ(kept->_graph(), nullptr);
}

TEST_F(GraphTest, RemoveLayerWithFixNeedsAProducerAndChangesNothingWhenRefused) {
    auto a = add("a");
    auto b = add("b", {{a, 0}});
    EXPECT_THROW(g.remove_layer(a, true), AssertionError);
    EXPECT_TRUE(g.contains(a));
    EXPECT_EQ(names(g.get_predecessor_layers(b)), (std::vector<std::string>{"a"}));
}

TEST_F(GraphTest, ReplaceLayerTakesPlaceEdgesTensorsAndOutputs) {
    auto a = add("a");
    auto b = add("b", {{a, 0}});
    auto c = add("c", {{b, 0}, {a, 0}});
    g.set_output_layers({LayerOutput{b, 0}});
    auto t = tensor_handle(2);
    g.add_tensor(b, c, t);

    auto nb = make_layer<NodeLayer>("nb");
    g.replace_layer(b, nb);
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "nb", "c"}));
    EXPECT_EQ(names(g.get_predecessor_layers(c)), (std::vector<std::string>{"nb", "a"}));
    EXPECT_EQ(names(g.get_predecessor_layers(nb)), (std::vector<std::string>{"a"}));
    EXPECT_EQ(g.get_edge_tensors(nb, c), (std::vector<AITensorPtr>{t}));
    EXPECT_EQ(g.get_output_layers()[0].first, nb);
    // A layer already in the graph cannot replace another.
    EXPECT_THROW(g.replace_layer(nb, a), AssertionError);
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "nb", "c"}));
}

TEST_F(GraphTest, AddLayerInsertedBehindAnOutput) {
    auto a = add("a");
    auto s = add("split", {{a, 0}});
    auto c1 = add("c1", {{s, 0}});
    auto c2 = add("c2", {{s, 1}, {s, 0}});
    g.set_output_layers({LayerOutput{s, 0}, LayerOutput{s, 1}});

    auto t = make_layer<NodeLayer>("transpose");
    g.add_layer(t, {{s, 0}}, true);
    // Right behind the producer in the order, feeding the consumers of that output only.
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "split", "transpose", "c1", "c2"}));
    EXPECT_EQ(names(g.get_predecessor_layers(c1)), (std::vector<std::string>{"transpose"}));
    EXPECT_EQ(names(g.get_predecessor_layers(c2)), (std::vector<std::string>{"split", "transpose"}));
    EXPECT_EQ(g.get_edge_order(t, c2), (std::vector<EdgeOrder>{{0, 1}}));
    EXPECT_EQ(g.get_edge_order(s, t), (std::vector<EdgeOrder>{{0, 0}}));
    ASSERT_EQ(g.get_output_layers().size(), 2u);
    EXPECT_EQ(g.get_output_layers()[0], (LayerOutput{t, 0}));
    EXPECT_EQ(g.get_output_layers()[1], (LayerOutput{s, 1}));
    // Inserting needs exactly one producer.
    EXPECT_THROW(g.add_layer(make_layer<NodeLayer>("x"), {{a, 0}, {s, 0}}, true), AssertionError);
    EXPECT_EQ(g.size(), 5u);
}

TEST_F(GraphTest, AddLayerBetweenLayers) {
    auto a = add("a");
    auto b = add("b", {{a, 0}, {a, 0}});
    auto m = make_layer<NodeLayer>("mid");
    g.add_layer_between_layers(m, a, b);
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "mid", "b"}));
    EXPECT_FALSE(g.has_edge(a, b));
    EXPECT_EQ(g.get_edge_order(m, b), (std::vector<EdgeOrder>{{0, 0}, {0, 1}}));
    EXPECT_THROW(g.add_layer_between_layers(make_layer<NodeLayer>("y"), a, b), AssertionError);
}

TEST_F(GraphTest, TopologicalSortKeepsOrderWhereEdgesAllowAndRefusesCycles) {
    auto c = add("c");
    auto b = add("b");
    auto a = add("a");
    g.add_edge(a, b);
    g.add_edge(b, c);
    auto z = add("z");  // unconnected: keeps its relative place
    g.topological_sort();
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "b", "c", "z"}));
    EXPECT_EQ(g.get_layer_index(c), 2u);
    g.topological_sort();
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "b", "c", "z"}));

    g.add_edge(c, a, 0, 1);
    EXPECT_THROW(g.topological_sort(), AssertionError);
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "b", "c", "z"}));
}

TEST_F(GraphTest, TensorsOnEdgesFollowEdgeOrder) {
    auto in = make_layer<NodeLayer>("input", AILayerType::INPUT);
    g.add_layer(in);
    auto w = add("weights");
    auto mul = add("mul", {{in, 0}, {in, 0}, {w, 0}});
    g.set_output_layers({LayerOutput{mul, 0}});
    auto t_in = tensor_handle(10);
    auto t_w = tensor_handle(11, AITensor::TYPES::WEIGHTS);
    auto t_out = tensor_handle(12);
    // One call per edge order: the same tensor on both edges of the pair.
    g.add_tensor(in, mul, t_in);
    g.add_tensor(in, mul, t_in);
    g.add_tensor(w, mul, t_w);
    g.set_output_tensor(mul.get(), 0, t_out);

    EXPECT_EQ(g.get_edge_tensors(in, mul), (std::vector<AITensorPtr>{t_in, t_in}));
    EXPECT_EQ(g.get_predecessor_tensors(mul), (std::vector<AITensorPtr>{t_in, t_in, t_w}));
    EXPECT_EQ(g.get_predecessor_tensors(mul, AITensor::TYPES::WEIGHTS), (std::vector<AITensorPtr>{t_w}));
    EXPECT_EQ(g.get_predecessor_tensors(mul, std::vector<AITensor::TYPES>{AITensor::TYPES::ACTIVATIONS}),
              (std::vector<AITensorPtr>{t_in, t_in}));
    EXPECT_EQ(g.get_successor_tensors(in), (std::vector<AITensorPtr>{t_in}));
    // The weights' placeholder is a head layer, its tensor no network input.
    EXPECT_EQ(g.get_head_tensors(), (std::vector<AITensorPtr>{t_in}));
    EXPECT_EQ(g.get_output_tensors(), (std::vector<AITensorPtr>{t_out}));
    EXPECT_EQ(names(g.get_head_layers()), (std::vector<std::string>{"input", "weights"}));

    // A rebuild re-attaches in edge order rather than piling up, and the producer reports
    // the new tensor.
    auto t2 = tensor_handle(13);
    g.add_tensor(w, mul, t2);
    EXPECT_EQ(g.get_edge_tensors(w, mul), (std::vector<AITensorPtr>{t2}));
    EXPECT_EQ(g.get_successor_tensors(w), (std::vector<AITensorPtr>{t2}));

    // One producer port may carry a different tensor to each consumer.
    auto other = add("other", {{w, 0}});
    auto t3 = tensor_handle(14);
    g.add_tensor(w, other, t3);
    EXPECT_EQ(g.get_successor_tensors(w), (std::vector<AITensorPtr>{t2, t3}));
    EXPECT_THROW(g.add_tensor(mul, in, t2), AssertionError);
}

TEST_F(GraphTest, CreateTensorGoesThroughTheNetwork) {
    EXPECT_THROW(g.create_tensor("x", TensorShapes{}, AITensor::TYPES::SCRATCH), AssertionError);
    std::vector<std::string> made;
    g.set_tensor_creator([&](const std::string& name, TensorShapesPtr, AITensor::TYPES kind) {
        made.push_back(name);
        return tensor_handle(static_cast<int>(made.size()), kind);
    });
    auto t = g.create_tensor("scratch", TensorShapes{}, AITensor::TYPES::SCRATCH);
    EXPECT_EQ(t->get_type(), AITensor::TYPES::SCRATCH);
    EXPECT_EQ(made, (std::vector<std::string>{"scratch"}));

    // A graph of a network creates its tensors on the network's collections.
    AINetwork net("net");
    auto graph = net.add_graph(nullptr, "main", true);
    auto t2 = graph->create_tensor("act", TensorShapes{}, AITensor::TYPES::ACTIVATIONS);
    EXPECT_EQ(t2->get_name(), "act");
    EXPECT_TRUE(net._collection_tensors()->contains(t2->id()));
}

TEST_F(GraphTest, AncestorsParamLayersAndWeightNodes) {
    auto a = add("a");
    auto b = add("b");
    auto c = add("c", {{a, 0}, {b, 0}});
    auto d = add("d", {{c, 0}, {a, 0}});
    EXPECT_EQ(names(g.get_ancestors(d)), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_TRUE(g.get_ancestors(a).empty());

    auto record = std::make_shared<ValueMap>();
    record->insert_or_assign("values", std::make_shared<NdArray>(NdArray::from_values<float>({1.0f, 2.0f, 3.0f})));
    c->set_params({record});
    EXPECT_EQ(names(g.get_param_layers()), (std::vector<std::string>{"c"}));

    auto arrays = std::make_shared<ArrayCollection>();
    g.set_tensor_creator([&](const std::string& name, TensorShapesPtr shapes, AITensor::TYPES kind) {
        return std::make_shared<AITensor>(name, std::move(shapes), kind, arrays);
    });
    auto [tensor, next] = g.build_weight_node(record, std::make_shared<TensorShapes>(), "c_weights",
                                              AIFormat::get_default_float32(), AITensor::TYPES::WEIGHTS);
    EXPECT_EQ(tensor->get_name(), "c_weights");
    EXPECT_EQ(tensor->get_type(), AITensor::TYPES::WEIGHTS);
    EXPECT_EQ(next, record);
    ASSERT_EQ(arrays->size(), 1u);
    EXPECT_EQ(arrays->begin()->second->get_name(), "c_weights_array");
    // The array keeps the whole record: the renderers read the data under "values".
    const ArrayAttr& p = arrays->begin()->second->get_attribute("params");
    ASSERT_TRUE(p.is_value() && p.value().is_map());
    EXPECT_EQ(p.value().as_map().at("values").as_array()->to_doubles(), (std::vector<double>{1.0, 2.0, 3.0}));
}

// Once the outputs are placeholders that end the graph, an output's tensor is the one its
// placeholder reads: without it the generated network had no outputs.
TEST_F(GraphTest, AnOutputPlaceholderGivesTheTensorItReads) {
    auto in = make_layer<NodeLayer>("input", AILayerType::INPUT);
    g.add_layer(in);
    auto mul = add("mul", {{in, 0}});
    auto end = make_layer<NodeLayer>("mul_output", AILayerType::PLACEHOLDER);
    g.add_layer(end, {{mul, 0}});
    g.set_output_layers({LayerOutput{end, 0}});
    const auto t_in = tensor_handle(20), t_out = tensor_handle(21);
    g.add_tensor(in, mul, t_in);
    g.add_tensor(mul, end, t_out);
    EXPECT_EQ(g.get_output_tensors(), (std::vector<AITensorPtr>{t_out}));
}

TEST_F(GraphTest, MergeLayersFoldsTheNeighbourIntoTheLayer) {
    auto in = add("in");
    auto conv = add("conv", {{in, 0}});
    auto act = add("act", {{conv, 0}});
    auto out = add("out", {{act, 0}});
    act->set_attribute("nonlinearity", "relu");
    act->set_shapes({std::make_shared<AIShape>(AIShape{1, 4, 4, 8})}, Direction::OUTPUT, Implementation::DL);
    g.set_output_layers({LayerOutput{act, 0}});

    g.merge_layers(nullptr, conv, act, {.output_shapes = true, .attributes = {"nonlinearity", "alpha"}});
    EXPECT_FALSE(g.contains(act));
    EXPECT_EQ(names(g.get_predecessor_layers(out)), (std::vector<std::string>{"conv"}));
    EXPECT_EQ(conv->get_attribute("nonlinearity"), Value("relu"));
    EXPECT_FALSE(conv->is_attribute("alpha"));
    EXPECT_EQ(conv->get_merged_types(), (std::vector<std::string>{"Identity"}));
    EXPECT_EQ(conv->get_shapes(Direction::OUTPUT, Implementation::DL).at(0)->get_values(),
              (ShapeValues{1, 4, 4, 8}));
    EXPECT_EQ(g.get_output_layers()[0].first, conv);

    // A neighbour with a second producer cannot be folded away: nothing changes.
    auto other = add("other");
    auto act2 = add("act2", {{conv, 0}, {other, 0}});
    EXPECT_THROW(g.merge_layers(nullptr, conv, act2, {}), AssertionError);
    EXPECT_TRUE(g.contains(act2));
    EXPECT_EQ(conv->get_merged_layers().size(), 1u);
}

TEST_F(GraphTest, MergeModelsJoinsAnOutputToAnInput) {
    auto a_out = add("a_out");
    auto b_in = add("b_in");
    auto b1 = add("b1", {{b_in, 0}});
    g.set_output_layers({LayerOutput{a_out, 0}, LayerOutput{b1, 0}});
    g.merge_layers({.Output_layer = a_out, .Input_layer = b_in});
    EXPECT_FALSE(g.contains(b_in));
    EXPECT_EQ(names(g.get_predecessor_layers(b1)), (std::vector<std::string>{"a_out"}));
    ASSERT_EQ(g.get_output_layers().size(), 1u);
    EXPECT_EQ(g.get_output_layers()[0].first, b1);
}

TEST_F(GraphTest, LargeChainStaysLinear) {
    // Neighbour queries and removals must not scan the whole graph: a chain of many layers
    // is built, re-sorted and thinned out quickly.
    const int n = 20000;
    std::vector<AILayerPtr> chain;
    for (int i = 0; i < n; ++i) {
        auto l = make_layer<NodeLayer>("l" + std::to_string(i));
        if (chain.empty()) g.add_layer(l);
        else g.add_layer(l, {{chain.back(), 0}});
        chain.push_back(l);
    }
    g.topological_sort();
    for (int i = 1; i < n - 1; i += 2) g.remove_layer(chain[i], true);
    EXPECT_EQ(g.size(), static_cast<std::size_t>(n - (n - 1) / 2));
    EXPECT_EQ(names(g.get_predecessor_layers(chain[2])), (std::vector<std::string>{"l0"}));
    g.topological_sort();
    EXPECT_EQ(g.get_layer_index(chain[n - 1]), g.size() - 1);
}

}  // namespace
}  // namespace corvane
