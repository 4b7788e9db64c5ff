// The ONNX export pass on small graphs: a model the ONNX checker refuses is never written, and a
// clip between a quantisation and a dequantisation is written with its real bounds in float.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <onnx/onnx_pb.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "passes/backend/c_writers/onnx_and_json_exporter.hpp"
#include "unit/c_writers/c_writers_fixture.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/formats.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/onnx_utils.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::CWriterRun;
namespace qf = corvane::testing_support::formats;

namespace corvane {
namespace {

using testing_support::message_of;

// A layer whose node names an operator ONNX does not have, or declares an output shape its
// operator does not give.
class OddNode final : public testing_support::StandInLayer {
public:
    OddNode(const std::string& name, std::string op, std::vector<std::int64_t> dims)
        : StandInLayer(name), op_(std::move(op)), dims_(std::move(dims)) {}
    OnnxTensorNode get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t,
                                        const std::vector<AILayerPtr>&, bool, bool) override {
        OnnxTensorNode out;
        out.outputs.push_back(make_tensor_value_info("odd_out", onnx::TensorProto::FLOAT, dims_));
        out.nodes.push_back(onnx_node(op_, tensors, {"odd_out"}, "odd"));
        if (!axes.empty()) add_onnx_attribute(out.nodes.back(), "axes", axes);
        return out;
    }
    std::vector<std::int64_t> axes;  // written as the node's attribute when given

private:
    std::string op_;
    std::vector<std::int64_t> dims_;
};

AIShapePtr bc(std::int64_t ch) { return std::make_shared<AIShape>(ShapeValues{1, ch}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH}); }

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
}

float scalar_of(const onnx::ModelProto& m, const std::string& name) {
    for (const auto& t : m.graph().initializer())
        if (t.name() == name) {
            EXPECT_EQ(t.data_type(), onnx::TensorProto::FLOAT) << name;
            EXPECT_EQ(t.dims_size(), 0) << name;
            float v = 0;
            if (t.raw_data().size() == sizeof v) std::memcpy(&v, t.raw_data().data(), sizeof v);
            return v;
        }
    ADD_FAILURE() << "no initialiser " << name;
    return 0;
}

struct OnnxExportRun : CWriterRun {
    AIGraph* graph = nullptr;
    AILayerPtr input;
    OnnxExportRun(const AIFormatPtr& in_format) {
        context().set_option("general.model", std::string("net.tflite"));
        auto net = make_owned<AINetwork>("net");
        graph = net->add_graph(&context(), "main", true).get();
        input = testing_support::stand_in("x", AILayerType::INPUT);
        input->set_format("out_0", in_format);
        input->set_shapes(ShapeList{bc(4)}, Direction::OUTPUT);
        graph->add_layer(input);
        ir.set_network(std::move(net));
    }
    void run() {
        OnnxAndJsonExporter exporter;
        exporter.initialize(ir);
        exporter.exec();
    }
};

AILayerPtr make(const std::string& name, AILayerType type, ValueMap attributes, AIFormatMap formats) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = type;
    d.attributes = std::make_shared<ValueMap>(std::move(attributes));
    d.formats = std::move(formats);
    AILayerPtr l = AILayerFactory::standard().create_layer(std::move(d));
    l->set_shapes(ShapeList{bc(4)}, Direction::INPUT);
    l->set_shapes(ShapeList{bc(4)}, Direction::OUTPUT);
    return l;
}

// An int16 tensor (the quantisation's output) is its codes in the export: QuantizeLinear and
// DequantizeLinear of an INT16 zero point at operator set 21, the first to take 16-bit codes. A
// node the layers write in a form operator set 21 reads otherwise is rewritten into its form there
// (a ReduceMean's axes attribute becomes its second input, the graph still at 21).
TEST(OnnxAndJsonExporter, Int16CodesAreQuantisedAtTheFirstOpsetThatTakesThem) {
    for (const std::string after : {"", "ReduceMean"}) {
        SCOPED_TRACE(after.empty() ? "alone" : "with a " + after);
        OnnxExportRun run(qf::f32());
        const AIFormatPtr q = qf::q(AIFormatType::SIGNED, 16, 0.001, 3);
        AILayerPtr quantise = make("quant", AILayerType::CONVERSION, {}, {{"in_0", qf::f32()}, {"out_0", q}});
        AILayerPtr dequantise = make("dequant", AILayerType::CONVERSION, {}, {{"in_0", q}, {"out_0", qf::f32()}});
        run.graph->add_layer(quantise, {{run.input, 0}});
        run.graph->add_layer(dequantise, {{quantise, 0}});
        AILayerPtr last = dequantise;
        if (!after.empty()) {
            auto odd = std::make_shared<OddNode>("odd", after, std::vector<std::int64_t>{1, 1});
            if (after == "ReduceMean") odd->axes = {1};
            last = odd;
            last->set_format("out_0", qf::f32());
            last->set_shapes(ShapeList{bc(1)}, Direction::OUTPUT);
            run.graph->add_layer(last, {{dequantise, 0}});
        }
        run.graph->set_output_layers(std::vector<AILayerPtr>{last});
        run.run();
        onnx::ModelProto m;
        ASSERT_TRUE(m.ParseFromString(testing_support::slurp(run.out / "net_OE_3.3.1.onnx")));
        ASSERT_EQ(m.opset_import_size(), 1);
        EXPECT_EQ(m.opset_import(0).version(), 21);
        std::vector<std::string> ops;
        for (const auto& n : m.graph().node()) ops.push_back(n.op_type());
        if (!after.empty()) {
            EXPECT_EQ(ops, (std::vector<std::string>{"QuantizeLinear", "DequantizeLinear", "ReduceMean"}));
            ASSERT_EQ(m.graph().node_size(), 3);
            const onnx::NodeProto& reduce = m.graph().node(2);
            EXPECT_EQ(reduce.attribute_size(), 0);
            ASSERT_EQ(reduce.input_size(), 2);
            bool axes = false;
            for (const auto& t : m.graph().initializer()) {
                if (t.name() != reduce.input(1)) continue;
                axes = true;
                EXPECT_EQ(t.data_type(), onnx::TensorProto::INT64);
                EXPECT_EQ(std::vector<std::int64_t>(t.int64_data().begin(), t.int64_data().end()), std::vector<std::int64_t>{1});
            }
            EXPECT_TRUE(axes);
            continue;
        }
        EXPECT_EQ(ops, (std::vector<std::string>{"QuantizeLinear", "DequantizeLinear"}));
        ASSERT_EQ(m.graph().node_size(), 2);
        const onnx::NodeProto& quantised = m.graph().node(0);
        ASSERT_EQ(quantised.input_size(), 3);
        EXPECT_EQ(quantised.input(0), "x");
        EXPECT_EQ(m.graph().node(1).input(0), quantised.output(0));
        EXPECT_FLOAT_EQ(scalar_of(m, quantised.input(1)), 0.001f);
        bool zero = false;
        for (const auto& t : m.graph().initializer()) {
            EXPECT_EQ(t.name().find("_min"), std::string::npos) << "a Clip's bound is left: " << t.name();
            if (t.name() != quantised.input(2)) continue;
            zero = true;
            EXPECT_EQ(t.data_type(), onnx::TensorProto::INT16);
            ASSERT_EQ(t.int32_data_size(), 1);
            EXPECT_EQ(t.int32_data(0), 3);
        }
        EXPECT_TRUE(zero);
    }
}

}  // namespace

// The checker runs before anything is written, with its full check: shapes inferred node by
// node must agree with the written ones. Its refusal names the cause and leaves the output
// folder empty.
TEST(OnnxAndJsonExporter, AModelTheCheckerRefusesIsNotWritten) {
    struct Case {
        std::string op;
        std::vector<std::int64_t> dims;
        std::string cause;
    };
    const std::vector<Case> cases{
        {"NoSuchOperator", {1, 4}, "NoSuchOperator"},
        // A Relu of a (1, 4) input declared (1, 5).
        {"Relu", {1, 5}, "ShapeInferenceError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        OnnxExportRun run(qf::f32());
        auto odd = std::make_shared<OddNode>("odd", c.op, c.dims);
        odd->set_format("out_0", qf::f32());
        odd->set_shapes(ShapeList{bc(4)}, Direction::OUTPUT);
        run.graph->add_layer(odd, {{run.input, 0}});
        run.graph->set_output_layers(std::vector<AILayerPtr>{odd});
        const std::string text = message_of<AssertionError>([&] { run.run(); });
        EXPECT_NE(text.find("the exported ONNX model does not pass the ONNX checker"), std::string::npos) << text;
        EXPECT_NE(text.find(c.cause), std::string::npos) << text;
        EXPECT_TRUE(files_in(run.out).empty());
    }
}

// quantise -> clip(0, 6) in int8 -> dequantise: the export holds real values on both sides of
// the conversions, so the clip's bounds are 6.0 and 0.0 as floats (not the codes 6 and 0) and
// its output is FLOAT; each int8 tensor is a QuantizeLinear / DequantizeLinear pair at its scale
// and zero point (rounded to its codes and saturated, as the integer model holds it).
TEST(OnnxAndJsonExporter, AClipBetweenConversionsKeepsItsRealBounds) {
    OnnxExportRun run(qf::f32());
    const AIFormatPtr q = qf::s8(0.05, -10);
    AILayerPtr quantise = make("quant", AILayerType::CONVERSION, {}, {{"in_0", qf::f32()}, {"out_0", q}});
    AILayerPtr clip = make("clip", AILayerType::NON_LINEARITY,
                           {{"nonlinearity", Value(std::string("clip"))}, {"min", Value(0.0)}, {"max", Value(6.0)}},
                           {{"in_0", q}, {"out_0", q}});
    AILayerPtr dequantise = make("dequant", AILayerType::CONVERSION, {}, {{"in_0", q}, {"out_0", qf::f32()}});
    run.graph->add_layer(quantise, {{run.input, 0}});
    run.graph->add_layer(clip, {{quantise, 0}});
    run.graph->add_layer(dequantise, {{clip, 0}});
    run.graph->set_output_layers(std::vector<AILayerPtr>{dequantise});
    run.run();
    onnx::ModelProto m;
    ASSERT_TRUE(m.ParseFromString(testing_support::slurp(run.out / "net_OE_3.3.1.onnx")));
    std::vector<std::string> ops;
    for (const auto& n : m.graph().node()) ops.push_back(n.op_type());
    EXPECT_EQ(ops, (std::vector<std::string>{"QuantizeLinear", "DequantizeLinear", "Clip", "QuantizeLinear", "DequantizeLinear"}));
    ASSERT_EQ(m.graph().node_size(), 5);
    const onnx::NodeProto& c = m.graph().node(2);
    ASSERT_EQ(c.input_size(), 3);
    EXPECT_EQ(c.input(0), m.graph().node(1).output(0));
    EXPECT_FLOAT_EQ(scalar_of(m, c.input(1)), 0.0f);
    EXPECT_FLOAT_EQ(scalar_of(m, c.input(2)), 6.0f);
    for (int k : {0, 3}) {
        const onnx::NodeProto& quant = m.graph().node(k);
        ASSERT_EQ(quant.input_size(), 3);
        EXPECT_FLOAT_EQ(scalar_of(m, quant.input(1)), 0.05f);
    }
    ASSERT_EQ(m.graph().output_size(), 1);
    EXPECT_EQ(m.graph().output(0).type().tensor_type().elem_type(), onnx::TensorProto::FLOAT);
}

}  // namespace corvane
