// The tensor-adding pass: concatenations behind constant outputs, output placeholders, unused
// output ports closed, a tensor on every edge leaving a non-placeholder, c_conf's
// "allocate_inputs".
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_array.hpp"
#include "passes/middleend/tensors/tensors_adder.hpp"
#include "unit/tensor_passes/tensor_fixture.hpp"
#include "utilities/nd_array.hpp"

namespace unity_test_tensors_adder {

using namespace corvane;
using namespace corvane::testing_support;

namespace {

AILayerPtr placeholder(ShapedNet& net, const std::string& name, int port_count = 1) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::PLACEHOLDER;
    d.params.emplace_back(Value(std::make_shared<NdArray>(NdArray::zeros({4}))));
    d.formats.insert_or_assign("out_0", f32());
    d.formats.insert_or_assign("c_out_0", f32());
    for (int i = 0; i < port_count; ++i) {
        d.shapes.output_dl.push_back(shape({4}, {AIShapeMap::CH}));
        d.shapes.output_c.push_back(shape({1, 4}, {AIShapeMap::H, AIShapeMap::CH}));
    }
    AILayerPtr p = AILayerFactory::standard().create_layer(std::move(d));
    p->set_context(net.context);
    net.graph->add_layer(p);
    return p;
}

AIPassOutcome run_adder_pass(PassRun& run) {
    TensorsAdder pass;
    pass.initialize(run.ir);
    EXPECT_TRUE(pass.has_to_be_executed());
    return pass.exec();
}

void set_allocation(PassRun& run, bool inputs, bool outputs) {
    run.context().set_option("memory.allocate_inputs", inputs);
    run.context().set_option("memory.allocate_outputs", outputs);
}

TEST(TensorsAdder, ConstantOutputsGetAConcatAndEveryOutputAPlaceholder) {
    PassRun run;
    set_allocation(run, true, true);
    ShapedNet net(run);
    auto in = net.add("in", AILayerType::INPUT, {}, hwc(2, 2, 4));
    auto conv = net.add("conv", AILayerType::CONV_2D, {{in, 0}}, hwc(2, 2, 4), int8_fmt());
    auto w = placeholder(net, "w", 3);
    auto rnn = std::make_shared<MultiOut>("rnn", 2, AILayerType::LSTM);
    net.add(rnn, {{conv, 0}}, hwc(2, 2, 4), f32(), 2);
    net.graph->set_output_layers(std::vector<LayerOutput>{{conv, 0}, {w, 0}, {rnn, 1}, {w, 2}});

    EXPECT_EQ(run_adder_pass(run), AIPassOutcome::SUCCESS);
    // Concats w_output and w_output_2 take the constant entries, then each output is closed.
    EXPECT_EQ(net.output_names(), (std::vector<std::string>{"conv_output:0", "w_output_output:0", "rnn_output_1:0",
                                                            "w_output_2_output:0"}));
    for (const char* name : {"w_output", "w_output_2"}) {
        SCOPED_TRACE(name);
        auto concat = net.find(name);
        ASSERT_TRUE(concat);
        EXPECT_EQ(concat->get_type_enum(), AILayerType::CONCAT);
        EXPECT_EQ(net.graph->get_predecessor_layers(concat), (std::vector<AILayerPtr>{w}));
        // Formats of port 0 of the constant, shapes of the port read; (T, CH) would be (H, CH).
        EXPECT_EQ(concat->get_format("c_in_0"), w->get_format("c_out_0"));
        EXPECT_EQ(concat->get_format("out_0"), w->get_format("out_0"));
        EXPECT_TRUE(concat->get_attribute("orig_axis").is_none());
    }
    EXPECT_EQ(net.graph->get_edge_order(w, net.find("w_output_2")), (std::vector<EdgeOrder>{{2, 0}}));

    // The output placeholders read the port of their entry, with that port's formats.
    auto rnn_out = net.find("rnn_output_1");
    ASSERT_TRUE(rnn_out);
    EXPECT_TRUE(rnn_out->is_placeholder());
    EXPECT_EQ(net.graph->get_edge_order(rnn, rnn_out), (std::vector<EdgeOrder>{{1, 0}}));
    EXPECT_EQ(rnn_out->get_format("c_in_0"), rnn->get_format("c_out_1"));
    // Port 0 of rnn fed nothing: it gets its own placeholder, not among the outputs; w, a
    // placeholder, gets none for its unread port 1.
    auto unused = net.find("rnn_output_0");
    ASSERT_TRUE(unused);
    EXPECT_EQ(net.graph->get_edge_order(rnn, unused), (std::vector<EdgeOrder>{{0, 0}}));
    EXPECT_EQ(unused->get_shapes(Direction::OUTPUT, Implementation::DL).size(), 1u);
    EXPECT_FALSE(net.find("w_output_1"));

    // Every edge leaving a non-placeholder carries its tensor; the constant's edges carry none.
    EXPECT_EQ(net.graph->get_edge_tensors(in, conv).at(0)->get_name(), "in_output");
    EXPECT_EQ(net.graph->get_edge_tensors(rnn, unused).at(0)->get_name(), "rnn_output0");
    EXPECT_EQ(net.graph->get_edge_tensors(rnn, rnn_out).at(0)->get_name(), "rnn_output1");
    EXPECT_TRUE(net.graph->get_edge_tensors(w, net.find("w_output")).empty());
    EXPECT_EQ(run.ir.get_solution()->get_c_config().at("allocate_inputs"), true);
}

TEST(TensorsAdder, GeneratedNamesNeverRepeatALayerName) {
    PassRun run;
    set_allocation(run, false, true);
    ShapedNet net(run);
    auto in = net.add("in", AILayerType::INPUT, {}, hwc(1, 1, 8));
    auto a = net.add("a", AILayerType::ELTWISE, {{in, 0}}, hwc(1, 1, 8));
    // A layer already holds the name the output placeholder of "a" would get, and another the
    // name of the placeholder behind the unused input "in2".
    auto taken = net.add("a_output", AILayerType::ELTWISE, {{a, 0}}, hwc(1, 1, 8));
    auto in2 = net.add("in2", AILayerType::INPUT, {}, hwc(1, 1, 8));
    auto in2_out = net.add("in2_output", AILayerType::ELTWISE, {{taken, 0}}, hwc(1, 1, 8));
    (void)in2;
    net.graph->set_output_layers(std::vector<LayerOutput>{{a, 0}, {in2_out, 0}});

    EXPECT_EQ(run_adder_pass(run), AIPassOutcome::SUCCESS);
    const auto names = net.names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    EXPECT_EQ(net.output_names(), (std::vector<std::string>{"a_output_2:0", "in2_output_output:0"}));
    EXPECT_EQ(run.ir.get_solution()->get_c_config().at("allocate_inputs"), false);
}

TEST(TensorsAdder, TimeAxisOfTheCodeView) {
    using A = AIShapeMap;
    struct Case {
        ShapeMap map;
        std::string error;  // empty: accepted
        ShapeMap kept = {};  // accepted: the output's code-view axes
        AILayerType producer = AILayerType::LSTM;
    };
    for (const Case& c :
         {Case{{A::T, A::CH}, "", {A::H, A::CH}},
          // Six axes: T outermost beside a depth, both counted into n.
          Case{{A::T, A::D, A::H, A::W, A::CH}, "", {A::T, A::D, A::H, A::W, A::CH}},
          Case{{A::T, A::H, A::CH},
               "of layer rnn has the code shape (T: 10, H: 1, CH: 16): a network output holds a T axis only "
               "outermost, counted into n (a sequence layer's steps only beside a depth"},
          // A layer of no sequence: T outermost is a model batch left there, counted into n.
          Case{{A::T, A::H, A::W, A::CH}, "", {A::T, A::H, A::W, A::CH}, AILayerType::REDUCE},
          Case{{A::T, A::H, A::CH}, "", {A::T, A::H, A::CH}, AILayerType::REDUCE},
          Case{{A::BATCH, A::T, A::H, A::CH}, "of layer rnn has the code shape (", {}, AILayerType::REDUCE},
          Case{{A::H, A::T, A::CH}, "of layer rnn has the code shape (", {}, AILayerType::REDUCE},
          Case{{A::BATCH, A::T, A::CH}, "of layer rnn has the code shape ("},
          Case{{A::BATCH, A::T, A::D, A::H, A::CH}, "of layer rnn has the code shape ("}}) {
        SCOPED_TRACE(c.error);
        PassRun run;
        set_allocation(run, true, true);
        ShapedNet net(run);
        auto in = net.add("in", AILayerType::INPUT, {}, hwc(1, 1, 16));
        ShapeValues sizes(c.map.size(), 1);
        sizes.front() = 10;
        sizes.back() = 16;
        auto seq = shape(sizes, c.map);
        auto rnn = net.add("rnn", c.producer, {{in, 0}}, seq);
        auto w = placeholder(net, "w");
        net.graph->set_output_layers(std::vector<LayerOutput>{{w, 0}, {rnn, 0}});
        const auto layers_before = net.names();
        if (!c.error.empty()) {
            try {
                run_adder_pass(run);
                ADD_FAILURE() << "no error";
            } catch (const NotImplementedError& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
            // Checked before the first change: the concat of the constant output was not added.
            EXPECT_EQ(net.names(), layers_before);
            EXPECT_EQ(net.output_names(), (std::vector<std::string>{"w:0", "rnn:0"}));
            continue;
        }
        EXPECT_EQ(run_adder_pass(run), AIPassOutcome::SUCCESS);
        auto out = net.find("rnn_output");
        ASSERT_TRUE(out);
        const auto& c_in = out->get_shapes(Direction::INPUT, Implementation::C).at(0);
        EXPECT_EQ(c_in->get_shape_map(), c.kept);
        EXPECT_EQ(c_in->get_values().front(), 10);
        EXPECT_EQ(c_in->get_values().back(), 16);
        EXPECT_EQ(c_in->get_size(), 160);
    }
}

TEST(TensorsAdder, ConsumersShapesPerPortAndAnInputWithoutConsumers) {
    PassRun run;
    set_allocation(run, false, true);
    ShapedNet net(run);
    auto in = net.add("in", AILayerType::INPUT, {}, hwc(2, 2, 3));
    // "in" feeds both inputs of "add".
    auto add = net.add("add", AILayerType::ELTWISE, {{in, 0}, {in, 0}}, hwc(2, 2, 3));
    auto lone = net.add("lone", AILayerType::INPUT, {}, hwc(1, 1, 5));
    net.graph->set_output_layers(std::vector<LayerOutput>{{add, 0}});
    // The lone input's only port is "used" by nothing: the unused-port phase gives it a
    // placeholder, so the pass leaves no input without a consumer.
    EXPECT_EQ(run_adder_pass(run), AIPassOutcome::SUCCESS);

    const auto tensors = net.graph->get_edge_tensors(in, add);
    ASSERT_EQ(tensors.size(), 2u);
    EXPECT_EQ(tensors[0], tensors[1]);
    const auto consumers = tensors[0]->get_output_shapes(Implementation::C);
    ASSERT_TRUE(consumers);
    EXPECT_TRUE(consumers->contains({add.get(), 0}));
    EXPECT_TRUE(consumers->contains({add.get(), 1}));
    // Without input allocation the input buffer is the caller's: read-only.
    EXPECT_TRUE(tensors[0]->get_array()->get_attribute("read_only").value().as_bool());
    auto lone_ph = net.find("lone_output_0");
    ASSERT_TRUE(lone_ph);
    EXPECT_EQ(net.graph->get_edge_tensors(lone, lone_ph).at(0)->get_name(), "lone_output");
}

TEST(TensorsAdder, AnEdgeFromAnUndeclaredOutputIsALookupFailure) {
    PassRun run;
    set_allocation(run, true, true);
    ShapedNet net(run);
    auto b = net.add("b", AILayerType::INPUT, {}, hwc(1, 1, 2));
    auto c = net.add("c", AILayerType::ELTWISE, {{b, 0}}, hwc(1, 1, 2));
    net.graph->set_output_layers(std::vector<LayerOutput>{{c, 0}});
    // Used by an edge that the layer does not declare: a lookup failure naming the layer.
    auto bad = std::make_shared<MultiOut>("bad", 0);
    net.add(bad, {}, hwc(1, 1, 2), f32(), 0);
    net.graph->add_edge(bad, c, 0, 1);
    c->get_shapes(Direction::INPUT, Implementation::C).push_back(hwc(1, 1, 2));
    try {
        run_adder_pass(run);
        ADD_FAILURE() << "no error";
    } catch (const IndexError& e) {
        EXPECT_NE(std::string(e.what()).find("bad has 0 output tensors"), std::string::npos) << e.what();
    }
}

}  // namespace

}  // namespace unity_test_tensors_adder
