// Layout transposes at the network's edges, the transpose in front of recurrent layers, and the
// ONNX exporter's shape mapping. Transpose layers are not built: a test factory makes stand-ins.
#include <gtest/gtest.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "passes/middleend/tensors/add_transpose_layers.hpp"
#include "passes/middleend/tensors/onnx_shape_mapper.hpp"
#include "irs/objects/layers/transpose/transpose.hpp"
#include "passes/middleend/tensors/transpose_shape_map_identifier.hpp"
#include "unit/support/error_text.hpp"
#include "unit/tensor_passes/tensor_fixture.hpp"

using namespace corvane;
using namespace corvane::testing_support;

namespace {

class TestTranspose : public StandInLayer {
public:
    explicit TestTranspose(AILayerDescription d) : StandInLayer(std::move(d)) {}
    CORVANE_LAYER_CLASS_RECORD()
};
const LayerClassInfo TestTranspose::class_record{
    .name = "Transpose",
    .layer_type = AILayerType::TRANSPOSE,
    .construct = &construct_layer<TestTranspose>,
    .bases = {&AILayer::class_record},
};
AILayerFactory& transpose_factory() {
    static AILayerFactory f({LayerClassRow{TestTranspose::class_record, 1, 0}});
    return f;
}

// A layer whose answer to to_add_transpose_layer a test sets, counting the questions, and
// whose add_input_transpose is recorded.
class Edge : public MultiOut {
public:
    Edge(const std::string& name, AILayerType type, int outputs = 1) : MultiOut(name, outputs, type) {}
    bool to_add_transpose_layer(int) const override {
        ++asked;
        return answer;
    }
    AIGraph* add_input_transpose(AIGraph* graph, AILayerFactory*) override {
        ++inserted;
        return graph;
    }
    bool is_input() const override { return get_type_enum() == AILayerType::INPUT; }
    std::int64_t compute_onnx_exporter_shape(AIGraph*, AILayerFactory*, OnnxChannelPositions&,
                                             std::int64_t idx) override {
        return idx;
    }
    bool is_convolution() const override { return get_type_enum() == AILayerType::CONV_2D; }
    bool answer = true;
    mutable int asked = 0;
    int inserted = 0;
};

std::shared_ptr<Edge> edge(const std::string& name, AILayerType type, int outputs = 1) {
    return std::make_shared<Edge>(name, type, outputs);
}

const ShapeMap kBHWC{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};
const ShapeMap kBCHW{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W};

AIPassOutcome run_add_transposes(PassRun& run, bool inputs, bool outputs, AILayerFactory& f = transpose_factory()) {
    run.context().set_option("optimize.add_input_transpose", inputs);
    run.context().set_option("optimize.add_output_transpose", outputs);
    AddTransposeLayers pass;
    pass.set_layer_factory(&f);
    pass.initialize(run.ir);
    EXPECT_TRUE(pass.has_to_be_executed());
    return pass.exec();
}

TEST(AddTransposeLayers, TheOutputTransposeReadsThePortOfItsOutput) {
    PassRun run;
    ShapedNet net(run);
    auto in = edge("in", AILayerType::INPUT);
    in->answer = false;
    net.add(in, {}, hwc(8, 6, 3), f32());
    auto rnn = edge("rnn", AILayerType::LSTM, 2);
    net.add(rnn, {{in, 0}}, shape({4, 2}, {AIShapeMap::H, AIShapeMap::CH}), f32(), 2);
    // Port 1 differs from port 0 in shape and format.
    rnn->get_shapes(Direction::OUTPUT, Implementation::DL)[1] = shape({1, 8, 6, 3}, kBHWC);
    rnn->get_shapes(Direction::OUTPUT, Implementation::C)[1] = hwc(8, 6, 3);
    rnn->set_format("out_1", int8_fmt(0.125));
    rnn->set_format("c_out_1", int8_fmt(0.125));
    // A layer already holds the name the transpose would take.
    net.add("rnn_Transpose_0", AILayerType::ELTWISE, {{rnn, 0}}, shape({4, 2}, {AIShapeMap::H, AIShapeMap::CH}));
    net.graph->set_output_layers(std::vector<LayerOutput>{{rnn, 1}});

    EXPECT_EQ(run_add_transposes(run, false, true), AIPassOutcome::SUCCESS);
    auto t = net.find("rnn_Transpose_0_2");
    ASSERT_TRUE(t);
    EXPECT_EQ(net.output_names(), (std::vector<std::string>{"rnn_Transpose_0_2:0"}));
    EXPECT_EQ(net.graph->get_edge_order(rnn, t), (std::vector<EdgeOrder>{{1, 0}}));
    EXPECT_EQ(t->get_format("in_0"), rnn->get_format("out_1"));
    EXPECT_EQ(t->get_format("c_out_0"), rnn->get_format("c_out_1"));
    // Port 1 has W: the three-axis remapping (port 0, without W, would give CH: H, H: CH).
    const Value& remap = t->get_attribute("c_remapping");
    EXPECT_EQ(remap.as_map().size(), 3u);
    EXPECT_EQ(remap.as_map().at("CH"), axis_value(AIShapeMap::W));
    EXPECT_EQ(remap.as_map().at("H"), axis_value(AIShapeMap::CH));
    EXPECT_EQ(remap.as_map().at("W"), axis_value(AIShapeMap::H));
    // Model view out: channel first with the batch kept; code view out: those sizes on H, W, CH.
    const auto& dl_out = t->get_shapes(Direction::OUTPUT, Implementation::DL).at(0);
    EXPECT_EQ(dl_out->get_values(), (ShapeValues{1, 3, 8, 6}));
    EXPECT_EQ(dl_out->get_shape_map(), kBCHW);
    const auto& c_out = t->get_shapes(Direction::OUTPUT, Implementation::C).at(0);
    EXPECT_EQ(c_out->get_values(), (ShapeValues{3, 8, 6}));
    EXPECT_EQ(c_out->get_shape_map(), (ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH}));
    EXPECT_EQ(run.ir.get_input_output()->transpose_output, (std::vector<bool>{true}));
    EXPECT_TRUE(run.ir.get_input_output()->transpose_input.empty());
}

TEST(AddTransposeLayers, TwoOutputsOfOneLayerAreNamedByTheirNetworkPosition) {
    PassRun run;
    ShapedNet net(run);
    auto in = edge("in", AILayerType::INPUT);
    in->answer = false;
    net.add(in, {}, hwc(8, 6, 3), f32());
    auto two = edge("two", AILayerType::SPLIT, 2);
    net.add(two, {{in, 0}}, shape({1, 8, 6, 3}, kBHWC), f32(), 2);
    for (int i = 0; i < 2; ++i) two->get_shapes(Direction::OUTPUT, Implementation::C)[static_cast<std::size_t>(i)] = hwc(8, 6, 3);
    net.graph->set_output_layers(std::vector<LayerOutput>{{two, 1}, {two, 0}});
    two->set_original_id(7);
    EXPECT_EQ(run_add_transposes(run, false, true), AIPassOutcome::SUCCESS);
    EXPECT_EQ(net.output_names(), (std::vector<std::string>{"two_Transpose_0:0", "two_Transpose_1:0"}));
    // Each transpose delivers an output of model node 7: it carries that node's id.
    for (const char* t : {"two_Transpose_0", "two_Transpose_1"}) EXPECT_EQ(net.find(t)->get_original_id(), 7) << t;
    EXPECT_EQ(net.graph->get_edge_order(two, net.find("two_Transpose_0")), (std::vector<EdgeOrder>{{1, 0}}));
    EXPECT_EQ(net.graph->get_edge_order(two, net.find("two_Transpose_1")), (std::vector<EdgeOrder>{{0, 0}}));
    EXPECT_EQ(run.ir.get_input_output()->transpose_output, (std::vector<bool>{true, true}));
}

TEST(AddTransposeLayers, InputsAndTheOptions) {
    PassRun run;
    ShapedNet net(run);
    auto lone = edge("lone", AILayerType::INPUT);
    net.add(lone, {}, shape({1, 3, 32, 32}, kBCHW), f32());
    auto fed = edge("fed", AILayerType::INPUT);
    net.add(fed, {}, hwc(2, 2, 2), f32());
    auto out = edge("out", AILayerType::ELTWISE);
    net.add(out, {{fed, 0}}, hwc(2, 2, 2), f32());
    net.graph->set_output_layers(std::vector<LayerOutput>{{out, 0}});

    // Options off: every layer is still asked, nothing changes.
    EXPECT_EQ(run_add_transposes(run, false, false), AIPassOutcome::UNCHANGED);
    EXPECT_EQ(lone->asked + fed->asked + out->asked, 3);
    EXPECT_EQ(fed->inserted, 0);
    EXPECT_EQ(net.output_names(), (std::vector<std::string>{"out:0"}));

    AIPass::clear();
    out->answer = false;
    EXPECT_EQ(run_add_transposes(run, true, true), AIPassOutcome::SUCCESS);
    EXPECT_EQ(fed->inserted, 1);
    // The input nothing reads turns channel last, without a layer.
    const auto& s = lone->get_shapes(Direction::OUTPUT, Implementation::DL).at(0);
    EXPECT_EQ(s->get_values(), (ShapeValues{1, 32, 32, 3}));
    EXPECT_EQ(s->get_shape_map(), kBHWC);
    EXPECT_TRUE(lone->get_shapes(Direction::INPUT, Implementation::DL).empty());
    EXPECT_EQ(run.ir.get_input_output()->transpose_input, (std::vector<bool>{true, true}));
}

// With the standard factory the output transpose is a real Transpose: its code-view mapping is
// the one the C kernel runs, and its code-view shapes are the input's read through it.
TEST(AddTransposeLayers, TheOutputTransposeIsATransposeTheKernelCanRun) {
    PassRun run;
    ShapedNet net(run);
    auto in = edge("in", AILayerType::INPUT);
    in->answer = false;
    net.add(in, {}, hwc(8, 6, 3), f32());
    auto out = edge("out", AILayerType::ELTWISE);
    net.add(out, {{in, 0}}, shape({1, 8, 6, 3}, kBHWC), f32());
    out->get_shapes(Direction::OUTPUT, Implementation::C)[0] = hwc(8, 6, 3);
    net.graph->set_output_layers(std::vector<LayerOutput>{{out, 0}});
    EXPECT_EQ(run_add_transposes(run, false, true, AILayerFactory::standard()), AIPassOutcome::SUCCESS);
    auto t = std::dynamic_pointer_cast<Transpose>(net.find("out_Transpose_0"));
    ASSERT_TRUE(t);
    EXPECT_EQ(net.output_names(), (std::vector<std::string>{"out_Transpose_0:0"}));
    EXPECT_EQ(t->render_layer_params(CConf::object()).first,
              std::vector<std::string>{".out_mapping = AI_SHAPE_INIT(6, 0, 2, 3, 1, 4, 5)"});
    // Every output axis of the code view has the size of the input axis it reads.
    const AIShape& c_in = *t->get_shapes(Direction::INPUT, Implementation::C).at(0);
    const AIShape& c_out = *t->get_shapes(Direction::OUTPUT, Implementation::C).at(0);
    for (const auto& [k, v] : axis_mapping_of(t->get_attribute("c_remapping")))
        EXPECT_EQ(c_out.get_value(k), c_in.get_value(v)) << ai_enum_name(k);
    EXPECT_EQ(run.ir.get_input_output()->transpose_output, (std::vector<bool>{true}));
}

// A channel-first graph's code keeps channel-last buffers: a network input or output whose model
// tensor is channel first (and whose code shape is channel last) is recorded as exchanged in the
// code's layout, as where a model's transpose was taken out; validation then moves the data
// between the two layouts. Vectors, and every edge of a channel-last graph, are not recorded.
TEST(AddTransposeLayers, AChannelFirstGraphRecordsItsChannelFirstEdgesAsMoved) {
    struct Case {
        const char* what;
        bool channel_first_graph;
        std::vector<bool> inputs, outputs;
    };
    // Flags past the last recorded one read false.
    for (const Case& k : {Case{"channel-first graph", true, {true}, {true}},
                          Case{"channel-last graph", false, {}, {}}}) {
        SCOPED_TRACE(k.what);
        PassRun run;
        ShapedNet net(run);
        net.graph->set_channel_first(k.channel_first_graph);
        auto image = edge("image", AILayerType::INPUT);
        auto vector = edge("vector", AILayerType::INPUT);
        auto conv = edge("conv", AILayerType::CONV_2D);
        auto dense = edge("dense", AILayerType::DENSE);
        for (const auto& l : {image, vector, conv, dense}) l->answer = false;
        net.add(image, {}, shape({1, 3, 8, 6}, kBCHW), f32());
        net.add(vector, {}, shape({1, 10}, {AIShapeMap::BATCH, AIShapeMap::CH}), f32());
        net.add(conv, {{image, 0}}, shape({1, 4, 8, 6}, kBCHW), f32());
        net.add(dense, {{vector, 0}}, shape({1, 10}, {AIShapeMap::BATCH, AIShapeMap::CH}), f32());
        // The code's views, as the C mapping leaves them: channel last.
        image->get_shapes(Direction::OUTPUT, Implementation::C)[0] = hwc(8, 6, 3);
        conv->get_shapes(Direction::OUTPUT, Implementation::C)[0] = hwc(8, 6, 4);
        net.graph->set_output_layers(std::vector<LayerOutput>{{conv, 0}, {dense, 0}});
        EXPECT_EQ(run_add_transposes(run, false, false), AIPassOutcome::UNCHANGED);
        EXPECT_EQ(net.graph->get_moved_transpose_inputs(), k.inputs);
        EXPECT_EQ(net.graph->get_moved_transpose_outputs(), k.outputs);
        // The record outlives the layers it was read from (the rendered graph has other ones).
        EXPECT_EQ(net.graph->get_original_transpose_inputs(), k.inputs);
    }
}

// ---------------------------------------------------------------- TransposeShapeMapIdentifier

struct RecurrentNet {
    explicit RecurrentNet(PassRun& run) : net(run) { run.context().net_type = "onnx"; }
    AILayerPtr transpose(const std::string& name, const std::vector<LayerOutput>& in, std::vector<std::int64_t> perm) {
        auto t = net.add(name, AILayerType::TRANSPOSE, in, hwc(1, 1, 1));
        t->set_attribute("dl_remapping", Value(perm));
        t->set_attribute("transpose_shape_map", Value(false));
        return t;
    }
    ShapedNet net;
};

AIPassOutcome identify(PassRun& run) {
    TransposeShapeMapIdentifier pass;
    pass.initialize(run.ir);
    if (!pass.has_to_be_executed()) return AIPassOutcome::UNCHANGED;
    return pass.exec();
}

TEST(TransposeShapeMapIdentifier, MarksTheTransposeInFrontOfARecurrentInput) {
    {
        PassRun run;
        RecurrentNet r(run);
        auto in = r.net.add("in", AILayerType::INPUT, {}, hwc(1, 1, 1));
        auto t0 = r.transpose("t0", {{in, 0}}, {1, 0, 2});
        auto t1 = r.transpose("t1", {{t0, 0}}, {1, 0, 2});
        auto add = r.net.add("add", AILayerType::ELTWISE, {{t1, 0}}, hwc(1, 1, 1));
        auto h0 = r.net.add("h0", AILayerType::INPUT, {}, hwc(1, 1, 1));
        auto ts = r.transpose("ts", {{h0, 0}}, {1, 0, 2});
        r.net.add("lstm", AILayerType::LSTM, {{add, 0}, {ts, 0}}, hwc(1, 1, 1));
        EXPECT_EQ(identify(run), AIPassOutcome::SUCCESS);
        // Only the transpose nearest to the first input; the state's transpose is not marked.
        EXPECT_TRUE(t1->get_attribute("transpose_shape_map").truthy());
        EXPECT_FALSE(t0->get_attribute("transpose_shape_map").truthy());
        EXPECT_FALSE(ts->get_attribute("transpose_shape_map").truthy());
        // Other model formats: not run.
        AIPass::clear();
        run.context().net_type = "tflite";
        TransposeShapeMapIdentifier pass;
        pass.initialize(run.ir);
        EXPECT_FALSE(pass.has_to_be_executed());
    }
    // A transpose that keeps the first axis (torch's (0, 2, 1, 3) between two layers of both
    // directions, read through a reshape) moves no batch in front: left unmarked, no error, and
    // the chain ends at it (the recurrent layer above it is not the one below's producer).
    PassRun run;
    RecurrentNet r(run);
    auto in = r.net.add("in", AILayerType::INPUT, {}, hwc(1, 1, 1));
    auto first = r.net.add("gru0", AILayerType::GRU, {{in, 0}}, hwc(1, 1, 1));
    auto t = r.transpose("t", {{first, 0}}, {0, 2, 1, 3});
    auto reshape = r.net.add("reshape", AILayerType::RESHAPE, {{t, 0}}, hwc(1, 1, 1));
    r.net.add("gru1", AILayerType::GRU, {{reshape, 0}}, hwc(1, 1, 1));
    EXPECT_EQ(identify(run), AIPassOutcome::UNCHANGED);
    EXPECT_FALSE(t->get_attribute("transpose_shape_map").truthy());
}

// The outcome does not follow the order in which the graph lists the layers.
TEST(TransposeShapeMapIdentifier, TheResultDoesNotDependOnTheLayerOrder) {
    struct Case {
        const char* what;
        // Builds the graph; `lstm_first` lists the directly fed recurrent layer first.
        std::function<void(RecurrentNet&, bool)> build;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases{
        {"a producer feeding a marked transpose and a recurrent layer directly",
         [](RecurrentNet& r, bool lstm_first) {
             auto p = r.net.add("p", AILayerType::INPUT, {}, hwc(1, 1, 1));
             auto add_lstm = [&] { r.net.add("direct", AILayerType::LSTM, {{p, 0}}, hwc(1, 1, 1)); };
             if (lstm_first) add_lstm();
             auto t = r.transpose("t", {{p, 0}}, {1, 0, 2});
             r.net.add("via_t", AILayerType::LSTM, {{t, 0}}, hwc(1, 1, 1));
             if (!lstm_first) add_lstm();
         },
         "Error in identification of transpose before recurrent layers during analysis of p"},
        {"a recurrent output also read by a layer leading nowhere recurrent",
         [](RecurrentNet& r, bool lstm_first) {
             auto in = r.net.add("in", AILayerType::INPUT, {}, hwc(1, 1, 1));
             auto t = r.transpose("t", {{in, 0}}, {1, 0, 2});
             auto l1 = r.net.add("l1", AILayerType::LSTM, {{t, 0}}, hwc(1, 1, 1));
             auto add_l2 = [&] { r.net.add("l2", AILayerType::LSTM, {{l1, 0}}, hwc(1, 1, 1)); };
             if (lstm_first) add_l2();
             r.net.add("squeeze", AILayerType::ELTWISE, {{l1, 0}}, hwc(1, 1, 1));
             if (!lstm_first) add_l2();
         },
         ""},
    };
    for (const Case& c : cases)
        for (bool order : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (order ? " (recurrent first)" : " (recurrent last)"));
            PassRun run;
            RecurrentNet r(run);
            c.build(r, order);
            if (c.error.empty()) EXPECT_EQ(identify(run), AIPassOutcome::SUCCESS);
            else EXPECT_EQ(message_of<AssertionError>([&] { identify(run); }), c.error);
        }
}

// ---------------------------------------------------------------- OnnxShapeMapper

AIPassOutcome map_shapes(PassRun& run) {
    OnnxShapeMapper pass;
    pass.set_layer_factory(&transpose_factory());
    pass.initialize(run.ir);
    EXPECT_TRUE(pass.has_to_be_executed());
    return pass.exec();
}

TEST(OnnxShapeMapper, ConnectedPartsAndPerOutputPositions) {
    PassRun run;
    ShapedNet net(run);
    // First connected part: a, b, then c joining them, a convolution behind c: all channel
    // first. Listing c's producers late joins groups numbered apart.
    auto a = edge("a", AILayerType::INPUT);
    net.add(a, {}, shape({0, 4, 4, 2}, kBHWC), f32());
    auto b = edge("b", AILayerType::INPUT);
    net.add(b, {}, shape({1, 4, 4, 2}, kBHWC), f32());
    auto x = edge("x", AILayerType::INPUT);
    net.add(x, {}, shape({1, 2, 4, 4}, kBCHW), f32());
    auto c = edge("c", AILayerType::ELTWISE);
    net.add(c, {{a, 0}, {b, 0}}, shape({1, 4, 4, 2}, kBHWC), f32());
    auto conv = edge("conv", AILayerType::CONV_2D);
    net.add(conv, {{c, 0}}, shape({1, 4, 4, 2}, kBHWC), f32());
    // Second part: x alone through an element-wise layer: channel last.
    auto y = edge("y", AILayerType::ELTWISE);
    net.add(y, {{x, 0}}, shape({1, 2, 4, 4}, kBCHW), f32());
    net.graph->set_output_layers(std::vector<LayerOutput>{{conv, 0}, {y, 0}});

    EXPECT_EQ(map_shapes(run), AIPassOutcome::SUCCESS);
    const auto& record = run.ir.get_onnx_exporter_info().at("is_onnx_ch_last_layers");
    for (const char* n : {"a", "b", "c", "conv"}) EXPECT_EQ(record.at(n), false) << n;
    for (const char* n : {"x", "y"}) EXPECT_EQ(record.at(n), true) << n;
    // Each input keeps its own position (x channel first after two channel-last inputs), as each
    // output does.
    const auto& pos = record.at("in_out_ch_pos");
    EXPECT_EQ(pos.at("a"), "chlast");
    EXPECT_EQ(pos.at("x"), "chfirst");
    EXPECT_EQ(pos.at("conv"), "chlast");
    EXPECT_EQ(pos.at("y"), "chfirst");
    // Each output's recorded shape in its own position: conv channel last, y channel first.
    const Value& outs = net.graph->get_original_outputs_onnx_exporter();
    const Value& conv_axes = outs.as_map().at("conv").as_list().at(0).as_map().at("axes");
    const Value& y_axes = outs.as_map().at("y").as_list().at(0).as_map().at("axes");
    EXPECT_EQ(conv_axes.as_list().back(), Value("CH"));
    EXPECT_EQ(y_axes.as_list().at(1), Value("CH"));
    // Batch 0 became 1.
    EXPECT_EQ(a->get_shapes(Direction::OUTPUT).at(0)->get_value(AIShapeMap::BATCH), 1);
    // y is channel first and wanted so; conv channel last and wanted so: no transpose.
    EXPECT_EQ(net.graph->size(), 6u);
    EXPECT_EQ(record.at("options").at("input_channel_position"), "CHLAST");
}

// Inputs of different ranks in either order: without the option each input keeps its own channel
// position, whatever the first one's; the summary names the first input whose exported shape the
// position changes (a matrix reads the same in both). With the option, every input takes it.
TEST(OnnxShapeMapper, EachInputKeepsItsOwnPosition) {
    const AIShape matrix({5, 6}, {AIShapeMap::BATCH, AIShapeMap::CH});
    const AIShape image({1, 3, 4, 6}, kBCHW);
    const AIShape sequence({1, 4, 10}, {AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::W});
    const AIShape nhwc({1, 4, 6, 3}, kBHWC);
    const struct {
        const char* what;
        std::vector<AIShape> inputs;
        const char* option;
        std::vector<std::string> positions;
        const char* summary;
    } cases[] = {
        {"matrix, image", {matrix, image}, nullptr, {"chlast", "chfirst"}, "CHFIRST"},
        {"image, matrix", {image, matrix}, nullptr, {"chfirst", "chlast"}, "CHFIRST"},
        {"matrix, matrix", {matrix, matrix}, nullptr, {"chlast", "chlast"}, "CHLAST"},
        {"matrix, sequence", {matrix, sequence}, nullptr, {"chlast", "chfirst"}, "CHFIRST"},
        {"channel-last image, image", {nhwc, image}, nullptr, {"chlast", "chfirst"}, "CHLAST"},
        {"matrix, image, option chlast", {matrix, image}, "chlast", {"chlast", "chlast"}, "CHLAST"},
        {"channel-last image, matrix, option chfirst", {nhwc, matrix}, "chfirst", {"chfirst", "chfirst"}, "CHFIRST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PassRun run;
        if (c.option) run.context().set_option("generate.inputs_ch_position", c.option);
        ShapedNet net(run);
        std::vector<LayerOutput> outputs;
        for (std::size_t k = 0; k < c.inputs.size(); ++k) {
            auto in = edge("in" + std::to_string(k), AILayerType::INPUT);
            net.add(in, {}, std::make_shared<AIShape>(c.inputs[k]), f32());
            auto act = edge("act" + std::to_string(k), AILayerType::ELTWISE);
            net.add(act, {{in, 0}}, std::make_shared<AIShape>(c.inputs[k]), f32());
            outputs.emplace_back(act, 0);
        }
        net.graph->set_output_layers(outputs);
        EXPECT_EQ(map_shapes(run), AIPassOutcome::SUCCESS);
        const auto& record = run.ir.get_onnx_exporter_info().at("is_onnx_ch_last_layers");
        for (std::size_t k = 0; k < c.inputs.size(); ++k)
            EXPECT_EQ(record.at("in_out_ch_pos").at("in" + std::to_string(k)), c.positions[k]) << k;
        EXPECT_EQ(record.at("options").at("input_channel_position"), c.summary);
    }
}

TEST(OnnxShapeMapper, OutputTransposesCarryAPositionWord) {
    PassRun run;
    run.context().set_option("generate.outputs_ch_position", "chlast");
    ShapedNet net(run);
    auto in = edge("in", AILayerType::INPUT);
    net.add(in, {}, shape({1, 3, 8, 8}, kBCHW), f32());
    auto conv = edge("conv", AILayerType::CONV_2D);
    net.add(conv, {{in, 0}}, shape({1, 3, 8, 8}, kBCHW), f32());
    auto other = edge("other", AILayerType::ELTWISE);
    net.add(other, {{conv, 0}}, shape({1, 3, 8, 8}, kBCHW), f32());
    net.graph->set_output_layers(std::vector<LayerOutput>{{conv, 0}, {other, 0}});

    EXPECT_EQ(map_shapes(run), AIPassOutcome::SUCCESS);
    auto t0 = net.find("transpose_on_output_0");
    auto t1 = net.find("transpose_on_output_1");
    ASSERT_TRUE(t0 && t1);
    EXPECT_EQ(t0->get_attribute("dl_remapping"), Value(std::vector<std::int64_t>{0, 2, 3, 1}));
    EXPECT_EQ(t0->get_shapes(Direction::OUTPUT).at(0)->get_values(), (ShapeValues{1, 8, 8, 3}));
    // conv's other consumer reads conv again; the transpose feeds only the output.
    EXPECT_EQ(net.graph->get_predecessor_layers(other), (std::vector<AILayerPtr>{conv}));
    EXPECT_TRUE(net.graph->get_successor_layers(t0).empty());
    EXPECT_EQ(net.output_names(), (std::vector<std::string>{"transpose_on_output_0:0", "transpose_on_output_1:0"}));
    const auto& record = run.ir.get_onnx_exporter_info().at("is_onnx_ch_last_layers");
    EXPECT_EQ(record.at("in_out_ch_pos").at("transpose_on_output_0"), "chfirst");
    EXPECT_EQ(record.at("transpose_on_output_0"), false);
    EXPECT_EQ(record.at("options").at("output_channel_position"), "CHLAST");

    // No input and no option: the input position reads CHFIRST instead of failing.
    PassRun run2;
    ShapedNet net2(run2);
    auto w = edge("w", AILayerType::PLACEHOLDER);
    net2.add(w, {}, shape({4, 2}, {AIShapeMap::H, AIShapeMap::CH}), f32());
    net2.graph->set_output_layers(std::vector<LayerOutput>{{w, 0}});
    EXPECT_EQ(map_shapes(run2), AIPassOutcome::SUCCESS);
    EXPECT_EQ(run2.ir.get_onnx_exporter_info().at("is_onnx_ch_last_layers").at("options").at("input_channel_position"),
              "CHFIRST");
}

}  // namespace
