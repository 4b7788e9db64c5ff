// Dense and Gemm in the ONNX export: the two-axis shapes and layout layers of the shape mapping,
// and the ONNX node, output and initialisers each layer contributes.
#include <sstream>

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "core/exceptions.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "unit/dense/dense_support.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/stand_in_layer.hpp"

using namespace corvane;
using namespace corvane::dense_test;
using testing_support::message_of;
using A = AIShapeMap;

namespace {

// producer -> layer -> consumer (consumer optional), the producer's output shaped `in`.
struct Chain {
    std::unique_ptr<AIGraph> graph = std::make_unique<AIGraph>();
    AILayerPtr producer, consumer;
    AILayerPtr layer;
    Chain(AILayerPtr l, const AIShapePtr& in, bool with_consumer = true) : layer(std::move(l)) {
        producer = testing_support::stand_in("src");
        producer->set_shapes(ShapeList{in}, Direction::OUTPUT);
        graph->add_layer(producer);
        graph->add_layer(layer, {{producer, 0}});
        if (with_consumer) {
            consumer = testing_support::stand_in("dst");
            graph->add_layer(consumer, {{layer, 0}});
            graph->set_output_layers(std::vector<LayerOutput>{{consumer, 0}});
        } else {
            graph->set_output_layers(std::vector<LayerOutput>{{layer, 0}});
        }
    }
    // Here the list order is part of what the tests assert: layout layers are expected at the list
    // position that matches the data flow.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const AILayerPtr& l : graph->get_layers()) out.push_back(l->get_name());
        return out;
    }
};

// The two shapes are independent of `ch_in` and `units`, so a caller must keep them consistent.
// Weight (u, i) holds u * ch_in + i: with 16 inputs, (0, 1) holds 1 and (1, 0) holds 16.
std::shared_ptr<Dense> dense_between(const AIShapePtr& in, const AIShapePtr& out, std::int64_t ch_in,
                                     std::int64_t units) {
    auto d = make_dense({.name = "fc", .in = ch_in, .units = units});
    d->set_shapes(ShapeList{in}, Direction::INPUT);
    d->set_shapes(ShapeList{out}, Direction::OUTPUT);
    // Weights (CH, CH_IN) holding 0, 1, 2, ... so that the exported layout can be told.
    NdArray w = NdArray::arange(0.0, static_cast<double>(units * ch_in)).astype(DType::Float32).reshape({units, ch_in});
    // A copy of the records is changed and set back, replacing only the weights. The bias record
    // made by make_dense stays, and the worked example counts on finding two records.
    ParamList p = d->get_params();
    p[0] = record(w);
    d->set_params(p);
    return d;
}

ShapeValues values_of(const AILayerPtr& l, Direction d) { return l->get_shapes(d).at(0)->get_values(); }

// Reads raw_data only: a tensor that kept its values in float_data would give an empty list. ONNX
// stores these bytes little-endian, so the plain copy yields the right numbers on a little-endian
// host.
std::vector<float> floats_of(const onnx::TensorProto& t) {
    std::vector<float> out(t.raw_data().size() / sizeof(float));
    std::memcpy(out.data(), t.raw_data().data(), t.raw_data().size());
    return out;
}

std::vector<std::int64_t> dims_of(const onnx::TensorProto& t) { return {t.dims().begin(), t.dims().end()}; }

// Newlines count as white space, so several printed rows become one flat list. Reading stops at
// the first token that is not a number, which is why callers check the length before they split
// the result.
std::vector<float> parse_floats(const std::string& text) {
    std::istringstream in(text);
    std::vector<float> out;
    for (float v; in >> v;) out.push_back(v);
    return out;
}

}  // namespace

// The worked example: (1, 8, 8, 16) -> (1, 8, 8, 32), channel last, from index 5.
TEST(DenseOnnxShapes, WorkedExampleInsertsTheLayoutLayersAroundATwoAxisProduct) {
    const auto in = shape({1, 8, 8, 16}, {A::BATCH, A::H, A::W, A::CH});
    const auto out = shape({1, 8, 8, 32}, {A::BATCH, A::H, A::W, A::CH});
    struct Case {
        bool ch_last;
        std::vector<std::string> order;
        ShapeValues target;
        ShapeMap target_map;
        // The index after the last inserted layer, not the number of insertions: from 5, four
        // layers take 5 to 8 and give 9, two layers take 5 and 6 and give 7.
        std::int64_t result;
    };
    // The spatial sizes give 8 * 8 = 64 rows of 16 channels. Channel last, one reshape reaches
    // (64, 16). Channel first, the elements lie channel by channel, so the reshape can only give
    // (16, 64) and a transpose must follow to put the rows first.
    const std::vector<Case> cases{
        {false,
         {"src", "reshape_before_dense_5", "transpose_before_dense_6", "fc", "transpose_after_dense_7",
          "reshape_after_dense_8", "dst"},
         {16, 64},
         {A::CH, A::H},
         9},
        {true, {"src", "reshape_before_dense_5", "fc", "reshape_after_dense_6", "dst"}, {64, 16}, {A::H, A::CH}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ch_last ? "chlast" : "chfirst");
        auto dense = dense_between(in, out, 16, 32);
        Chain chain(dense, in);
        // The flag is true for channel last. Neighbours and dense layer agree in each case, so the
        // layout layers come from the dense layer's shapes and not from a change of layout between
        // layers.
        OnnxChannelPositions pos({{"fc", c.ch_last}, {"src", c.ch_last}, {"dst", c.ch_last}});
        EXPECT_EQ(dense->compute_onnx_exporter_shape(chain.graph.get(), nullptr, pos, 5), c.result);
        EXPECT_EQ(chain.names(), c.order);
        // The product itself: rows by channels.
        EXPECT_EQ(*dense->get_shapes(Direction::INPUT).at(0), AIShape({64, 16}, {A::BATCH, A::CH}));
        EXPECT_EQ(*dense->get_shapes(Direction::OUTPUT).at(0), AIShape({64, 32}, {A::BATCH, A::CH}));
        const AILayerPtr reshape = chain.graph->get_successor_layers(chain.producer).at(0);
        EXPECT_EQ(reshape->get_type_enum(), AILayerType::RESHAPE);
        // The reshape's output shape and its "shape" attribute are checked apart: the next layer
        // sees the first, while the exported Reshape node takes its target from the second. They
        // must tell the same sizes.
        EXPECT_EQ(*reshape->get_shapes(Direction::OUTPUT).at(0), AIShape(c.target, c.target_map));
        EXPECT_EQ(reshape->get_attribute("shape"), Value(c.target));
        EXPECT_EQ(reshape->get_format("in_0"), dense->get_format("in_0"));
        // Each step is a real chain: every layer feeds the next one.
        for (std::size_t i = 0; i + 1 < c.order.size(); ++i) {
            const auto layers = chain.graph->get_layers();
            EXPECT_EQ(chain.graph->get_successor_layers(layers[i]).at(0)->get_name(), c.order[i + 1]);
        }
        // The reshape after gives the neighbour the output in the export's layout.
        const AILayerPtr after = chain.graph->get_predecessor_layers(chain.consumer).at(0);
        // Undoing the product's form gives (1, 8, 8, 32) channel last. Channel first, the
        // transpose after has already turned (64, 32) into (32, 64), so the reshape restores (1,
        // 32, 8, 8).
        EXPECT_EQ(after->get_shapes(Direction::OUTPUT).at(0)->get_values(),
                  c.ch_last ? (ShapeValues{1, 8, 8, 32}) : (ShapeValues{1, 32, 8, 8}));
        if (!c.ch_last) {
            const AILayerPtr t_before = chain.graph->get_predecessor_layers(dense).at(0);
            // The order (1, 0) exchanges the two axes, turning (16, 64) into (64, 16), the rows by
            // channels that the product takes.
            EXPECT_EQ(t_before->get_attribute("dl_remapping"), Value(std::vector<std::int64_t>{1, 0}));
            EXPECT_EQ(t_before->get_attribute("transpose_shape_map"), Value(false));
            EXPECT_EQ(values_of(t_before, Direction::OUTPUT), (ShapeValues{64, 16}));
        }
        // Every inserted layer takes the dense layer's channel position; none is a graph output.
        for (const std::string& n : c.order) EXPECT_TRUE(pos.layers.contains(n)) << n;
        // The consumer is the graph output in this chain, so no inserted layer needs an entry
        // here. The test without a consumer shows the other case.
        EXPECT_TRUE(pos.in_out_ch_pos.empty());
        // The weights as (CH_IN, CH): input times weights.
        EXPECT_EQ(*dense->get_weight_shapes(Implementation::DL).at("weights"), AIShape({16, 32}, {A::CH_IN, A::CH}));
        const NdArray& w = *dense->get_params().at(0)->at("values").as_array();
        EXPECT_EQ(w.shape(), (NdShape{16, 32}));
        EXPECT_EQ(w.at({1, 0}), 1.0);   // stored (0, 1)
        EXPECT_EQ(w.at({0, 1}), 16.0);  // stored (1, 0)
        EXPECT_EQ(dense->get_params().size(), 2u);
    }
}

TEST(DenseOnnxShapes, SmallerInputsInsertOnlyWhatTheyNeed) {
    struct Case {
        std::string what;
        AIShapePtr in, out;
        std::vector<std::string> order;
        ShapeValues target;
    };
    // In the second and third rows the output already has two axes, so nothing is inserted after
    // the dense layer. With a single row there is nothing to reorder and the transpose is left
    // out; with 4 rows, channel first, (16, 4) still has to be turned.
    const std::vector<Case> cases{
        {"two axes: nothing", bc(1, 16), bc(1, 32), {"src", "fc", "dst"}, {}},
        {"spatial sizes all 1: a reshape, no transpose even channel first",
         shape({1, 1, 1, 16}, {A::BATCH, A::H, A::W, A::CH}),
         bc(1, 32),
         {"src", "reshape_before_dense_0", "fc", "dst"},
         {1, 16}},
        {"one spatial size above 1: the height, not the product",
         shape({1, 4, 1, 16}, {A::BATCH, A::H, A::W, A::CH}),
         bc(4, 32),
         {"src", "reshape_before_dense_0", "transpose_before_dense_1", "fc", "dst"},
         {16, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto dense = dense_between(c.in, c.out, 16, 32);
        Chain chain(dense, c.in);
        OnnxChannelPositions pos({{"fc", false}});
        // "src", "fc" and "dst" are there from the start, and counting begins at index 0, so the
        // returned index equals the number of inserted layers.
        const std::int64_t inserted = static_cast<std::int64_t>(c.order.size()) - 3;
        EXPECT_EQ(dense->compute_onnx_exporter_shape(chain.graph.get(), nullptr, pos, 0), inserted);
        EXPECT_EQ(chain.names(), c.order);
        // An empty target stands for no reshape at all; the dense layer must then keep its input
        // shape as it was.
        if (!c.target.empty()) {
            EXPECT_EQ(values_of(chain.graph->get_successor_layers(chain.producer).at(0), Direction::OUTPUT), c.target);
        } else {
            EXPECT_EQ(*dense->get_shapes(Direction::INPUT).at(0), *c.in);
        }
        // The weights are converted in every case.
        EXPECT_EQ(dense->get_weight_shapes(Implementation::DL).at("weights")->get_shape_map(), (ShapeMap{A::CH_IN, A::CH}));
    }
}

// The reshape before sits on the edge into the dense layer only; a layer without successor gets
// its layout layers on output 0 and they take over its graph-output entry.
TEST(DenseOnnxShapes, LayoutLayersKeepOtherReadersAndTheGraphOutput) {
    const auto in = shape({1, 8, 8, 16}, {A::BATCH, A::H, A::W, A::CH});
    const auto out = shape({1, 8, 8, 32}, {A::BATCH, A::H, A::W, A::CH});
    auto dense = dense_between(in, out, 16, 32);
    Chain chain(dense, in, /*with_consumer=*/false);
    AILayerPtr other = testing_support::stand_in("other");
    // A second reader on the same producer output. Had the reshape been placed on the output
    // itself and not on the one edge, this layer would receive the (16, 64) tensor.
    chain.graph->add_layer(other, {{chain.producer, 0}});
    OnnxChannelPositions pos({{"fc", false}});
    EXPECT_EQ(dense->compute_onnx_exporter_shape(chain.graph.get(), nullptr, pos, 0), 4);
    // The other reader of the producer still reads its (1, 8, 8, 16) tensor directly.
    EXPECT_EQ(chain.graph->get_predecessor_layers(other).at(0), chain.producer);
    // The graph output is now the reshape after, behind the transpose after.
    const auto& outputs = chain.graph->get_output_layers();
    // The entry is replaced, not added to: the dense layer is no longer an output, and the graph
    // still has exactly one.
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].first->get_name(), "reshape_after_dense_3");
    EXPECT_EQ(chain.graph->get_predecessor_layers(outputs[0].first).at(0)->get_name(), "transpose_after_dense_2");
    // The new graph output is recorded with its layout under its own name. The transposes and the
    // reshape in front, which are not outputs, get no entry.
    EXPECT_EQ(pos.in_out_ch_pos, (std::map<std::string, std::string>{{"reshape_after_dense_3", "chfirst"}}));
}

TEST(DenseOnnxShapes, RefusalsNameTheLayer) {
    // One axis gives no rows by channels. Only the input is at fault here: the output (1, 32) is
    // one the other cases accept.
    auto dense = dense_between(shape({16}, {A::CH}), bc(1, 32), 16, 32);
    Chain chain(dense, shape({16}, {A::CH}));
    OnnxChannelPositions pos({{"fc", true}});
    EXPECT_EQ(message_of<NotImplementedError>(
                  [&] { dense->compute_onnx_exporter_shape(chain.graph.get(), nullptr, pos, 0); }),
              "unexpected len shape for layer: fc");
    // The names are unchanged, so the refusal came before the first layer was inserted.
    EXPECT_EQ(chain.names(), (std::vector<std::string>{"src", "fc", "dst"}));
    // Three axes with W and no H: this is refused with a different message from the one-axis
    // input, so the two causes can be told apart.
    const auto odd = shape({1, 2, 16}, {A::BATCH, A::W, A::CH});
    auto dense2 = dense_between(odd, bc(2, 32), 16, 32);
    Chain chain2(dense2, odd);
    OnnxChannelPositions pos2({{"fc", true}});
    EXPECT_EQ(message_of<NotImplementedError>(
                  [&] { dense2->compute_onnx_exporter_shape(chain2.graph.get(), nullptr, pos2, 0); }),
              "unexpected value for layer: fc");
    EXPECT_EQ(chain2.names(), (std::vector<std::string>{"src", "fc", "dst"}));
}

TEST(DenseOnnxNode, NamesInputsAndOutputOfTheGemmNode) {
    EXPECT_EQ(make_dense({})->has_onnx_corresponding_layer(), std::make_tuple(true, false, std::string("Gemm")));
    struct Case {
        // A format code for make_dense; an empty one builds a dense layer without bias.
        std::string bias;
        std::string out;
        std::vector<std::string> inputs;
    };
    for (const Case& c : std::vector<Case>{{"f32", "float32", {"x", "Gemm_3_weights", "Gemm_3_bias"}},
                                           {"", "int8", {"x", "Gemm_3_weights"}},
                                           {"s32", "uint8", {"x", "Gemm_3_weights", "Gemm_3_bias"}}}) {
        SCOPED_TRACE(c.out + " bias " + c.bias);
        auto dense = make_dense({.in = 4, .units = 3, .fout = c.out == "int8" ? "s8" : c.out == "uint8" ? "u8" : "f32",
                                 .fb = c.bias});
        // The list is both input and output of the call: it arrives with the data tensor's name
        // and leaves with the names of the initialisers appended. The node's inputs are then this
        // list, in this order.
        std::vector<std::string> tensors{"x"};
        const OnnxTensorNode r = dense->get_onnx_tensor_node(nullptr, tensors, 3, {}, true, true);
        EXPECT_EQ(tensors, c.inputs);
        ASSERT_EQ(r.nodes.size(), 1u);
        const onnx::NodeProto& n = r.nodes[0];
        EXPECT_EQ(n.op_type(), "Gemm");
        EXPECT_EQ(n.name(), "Gemm_3");
        EXPECT_EQ(std::vector<std::string>(n.input().begin(), n.input().end()), c.inputs);
        EXPECT_EQ(std::vector<std::string>(n.output().begin(), n.output().end()), std::vector<std::string>{"Gemm_3_out_0"});
        // Without attributes the ONNX defaults hold: alpha and beta 1, no operand transposed. That
        // is why the weights have to be in (CH_IN, CH) form by the time the node is used.
        EXPECT_EQ(n.attribute_size(), 0);
        ASSERT_EQ(r.outputs.size(), 1u);
        EXPECT_EQ(r.outputs[0].name(), "Gemm_3_out_0");
        // The output is declared float for int8 and uint8 layers as well. The initialisers checked
        // below are float too, so the exported node computes in float throughout.
        EXPECT_EQ(r.outputs[0].type().tensor_type().elem_type(), onnx::TensorProto::FLOAT);
        EXPECT_EQ(r.outputs[0].type().tensor_type().shape().dim(1).dim_value(), 3);
        // The first input is the data tensor from the preceding layer; each remaining one needs an
        // initialiser of its own.
        ASSERT_EQ(r.initializers.size(), c.inputs.size() - 1);
        EXPECT_EQ(r.initializers[0].name(), "Gemm_3_weights");
        for (const auto& t : r.initializers) EXPECT_EQ(t.data_type(), onnx::TensorProto::FLOAT);
    }
}

// Int8 weights with one scale per output channel, held (CH_IN, CH): column c is dequantised
// with channel c's scale and zero point; numpy gives the reference.
TEST(DenseOnnxNode, PerChannelInt8WeightsAreDequantisedAlongTheUnits) {
    auto dense = make_dense({.in = 3, .units = 2, .fout = "s8", .fw = "s8", .fb = "s32"});
    // Rows are the 3 inputs and columns the 2 units. In column 0, -7 becomes (-7 - 1) * 0.5 = -4;
    // in column 1, 5 becomes (5 + 2) * 0.03125 = 0.21875. Taking the scales along the rows would
    // not even fit, as there are three rows and two scales.
    const NdArray w = NdArray::from_values(std::vector<std::int8_t>{-7, 5, 100, -128, 3, 127}, {3, 2});
    const NdArray b = NdArray::from_values(std::vector<std::int32_t>{40, -12}, {2});
    dense->set_params({record(w), record(b)});
    dense->set_format("weights", q(AIFormatType::SIGNED, 8, {0.5, 0.03125}, {1, -2}));
    // The scales are powers of two, so the products are exact in float and can be compared for
    // equality. For the bias, 40 * 0.25 = 10 and -12 * 0.0078125 = -0.09375.
    dense->set_format("bias", q(AIFormatType::SIGNED, 32, {0.25, 0.0078125}, {0, 0}));
    // compute_onnx_exporter_shape is not run in this test, so the (CH_IN, CH) form it would leave
    // behind is set by hand, together with values stored that way.
    WeightShapes ws;
    ws.insert_or_assign("weights", shape({3, 2}, {A::CH_IN, A::CH}));
    ws.insert_or_assign("bias", shape({2}, {A::CH}));
    dense->set_weight_shapes(ws, Implementation::DL);
    std::vector<std::string> tensors{"in"};
    const OnnxTensorNode r = dense->get_onnx_tensor_node(nullptr, tensors, 0, {}, false, false);
    const auto ref = testing_support::python_script("dense_onnx_dq", R"(import numpy as np
w = np.array([[-7, 5], [100, -128], [3, 127]], dtype=np.int8)
s = np.array([0.5, 0.03125]); z = np.array([1, -2])
print(' '.join(repr(float(v)) for v in ((w.astype(np.float32) - z[None, :]) * s[None, :]).astype(np.float32).ravel()))
b = np.array([40, -12], dtype=np.int32)
print(' '.join(repr(float(v)) for v in (b * np.array([0.25, 0.0078125])).astype(np.float32)))
)");
    // Skipping ends the test here: without numpy neither the initialisers nor the kept integer
    // codes are checked.
    if (!ref || !ref->exited_with(0)) GTEST_SKIP() << "no numpy under /usr/bin/python3";
    const std::vector<float> expected = parse_floats(ref->out);
    // Six weights and then two bias values, printed on two lines and read as one list. The
    // iterators below split it at 6, so the length has to be right first.
    ASSERT_EQ(expected.size(), 8u);
    ASSERT_EQ(r.initializers.size(), 2u);
    EXPECT_EQ(dims_of(r.initializers[0]), (std::vector<std::int64_t>{3, 2}));
    EXPECT_EQ(floats_of(r.initializers[0]), std::vector<float>(expected.begin(), expected.begin() + 6));
    EXPECT_EQ(floats_of(r.initializers[1]), std::vector<float>(expected.begin() + 6, expected.end()));
    // The layer keeps its integer codes.
    EXPECT_EQ(*dense->get_params()[0]->at("values").as_array(), w);
    EXPECT_EQ(*dense->get_params()[1]->at("values").as_array(), b);
}

TEST(DenseOnnxNode, RefusalsLeaveTheCallersListAlone) {
    // Both output types are refused, and the message gives the type's full name, not the short
    // code used here. The name list must still hold only "x", so the type is checked before
    // anything is appended.
    for (const std::string type : {"u16", "s32"}) {
        auto dense = make_dense({});
        dense->set_format("out_0", type == "u16" ? format_of("u16") : s32());
        std::vector<std::string> tensors{"x"};
        EXPECT_EQ(message_of<AssertionError>([&] { dense->get_onnx_tensor_node(nullptr, tensors, 0, {}, false, false); }),
                  std::string("Unexpected layer data type: ") + (type == "u16" ? "uint16" : "int32"));
        EXPECT_EQ(tensors, std::vector<std::string>{"x"});
    }
    // Scale and offset, or thresholds, have no place in a Gemm node: refused, never written
    // as a bias.
    auto dense = make_dense({.fb = ""});
    dense->set_attribute("use_scale_offset", true);
    // Weights, then ten ones and ten zeros for the 10 units. By position and length the second
    // record could pass for a bias, so use_scale_offset has to be looked at before the records are
    // exported.
    dense->set_params({record(NdArray::zeros({10, 64})), record(NdArray::ones({10})), record(NdArray::zeros({10}))});
    std::vector<std::string> tensors{"x"};
    EXPECT_EQ(message_of<NotImplementedError>([&] { dense->get_onnx_tensor_node(nullptr, tensors, 0, {}, false, false); }),
              "ONNX export of Dense fc: its scale_offset parameters have no Gemm counterpart");
    EXPECT_EQ(tensors, std::vector<std::string>{"x"});
    // Without use_bias a second record is not exported as a bias.
    auto plain = make_dense({.fb = ""});
    plain->set_params({record(NdArray::zeros({10, 64})), record(NdArray::ones({10}))});
    const OnnxTensorNode r = plain->get_onnx_tensor_node(nullptr, tensors, 1, {}, false, false);
    EXPECT_EQ(r.initializers.size(), 1u);
    EXPECT_EQ(tensors, (std::vector<std::string>{"x", "Gemm_1_weights"}));
}

namespace {

// Builds (1, 4) times (4, 3) to (1, 3), with no parameters of its own. The shapes stay the same
// whatever flags are passed, and the refusal of a flagged batch product below relies on that.
std::shared_ptr<Gemm> gemm_layer(const std::string& source, int transa = 0, int transb = 0, double alpha = 1.0) {
    AILayerDescription d;
    d.name = "g";
    d.layer_type = AILayerType::GEMM;
    d.original_layer_type = source;
    d.attributes = std::make_shared<ValueMap>(ValueMap{{"alpha", Value(alpha)},
                                                       {"beta", Value(1.0)},
                                                       {"transa", Value(transa)},
                                                       {"transb", Value(transb)},
                                                       {"transout", Value(0)},
                                                       {"keep_num_dims", Value(false)}});
    d.formats.insert_or_assign("in_0", f32());
    d.formats.insert_or_assign("in_1", f32());
    d.formats.insert_or_assign("out_0", f32());
    d.shapes.input_dl = {bc(1, 4), bc(4, 3)};
    d.shapes.output_dl = {bc(1, 3)};
    return make_layer<Gemm>(std::move(d));
}

}  // namespace

TEST(GemmOnnxNode, OperatorAttributesAndNames) {
    struct Case {
        std::string source;
        std::string op;
        int attributes;
    };
    // The source operator picks the node: two kinds of product become an ONNX MatMul, which has no
    // attributes, and the others a Gemm with four.
    for (const Case& c : std::vector<Case>{{"FULLY_CONNECTED", "Gemm", 4},
                                           {"Gemm", "Gemm", 4},
                                           {"LinearRegressor", "Gemm", 4},
                                           {"MatMul", "MatMul", 0},
                                           {"BATCH_MATMUL", "MatMul", 0}}) {
        SCOPED_TRACE(c.source);
        // The Gemm rows use transb 1 and alpha 0.5, values that differ from the ONNX defaults, so
        // a dropped attribute would show. The MatMul rows stay neutral, since their node could not
        // carry either.
        auto g = gemm_layer(c.source, 0, c.op == "Gemm" ? 1 : 0, c.op == "Gemm" ? 0.5 : 1.0);
        // The name reported here is "Gemm" for the MatMul rows as well, and the node and its
        // output are named after it. Only op_type tells the two operators apart.
        EXPECT_EQ(g->has_onnx_corresponding_layer(), std::make_tuple(true, false, std::string("Gemm")));
        std::vector<std::string> tensors{"a", "b"};
        const OnnxTensorNode r = g->get_onnx_tensor_node(nullptr, tensors, 0, {}, false, false);
        const onnx::NodeProto& n = r.nodes.at(0);
        EXPECT_EQ(n.op_type(), c.op);
        EXPECT_EQ(n.name(), "Gemm_0");
        EXPECT_EQ(n.output(0), "Gemm_0_out_0");
        EXPECT_EQ(tensors, (std::vector<std::string>{"a", "b"}));  // no parameters: no initialiser
        EXPECT_TRUE(r.initializers.empty());
        ASSERT_EQ(n.attribute_size(), c.attributes);
        if (c.attributes) {
            // The attributes are read by position, so their order is part of what is tested. A
            // later test reads transB as attribute 3 and depends on it.
            EXPECT_EQ(n.attribute(0).name(), "alpha");
            EXPECT_FLOAT_EQ(n.attribute(0).f(), 0.5f);
            EXPECT_EQ(n.attribute(1).name(), "beta");
            EXPECT_EQ(n.attribute(2).name(), "transA");
            EXPECT_EQ(n.attribute(2).i(), 0);
            EXPECT_EQ(n.attribute(3).name(), "transB");
            EXPECT_EQ(n.attribute(3).i(), 1);
        }
    }
    // A product asking for a transposition whose moved operands do not multiply to its output would
    // be exported as another product.
    auto flagged = gemm_layer("BATCH_MATMUL", 1, 0);
    std::vector<std::string> tensors{"a", "b"};
    EXPECT_EQ(message_of<NotImplementedError>([&] { flagged->get_onnx_tensor_node(nullptr, tensors, 0, {}, false, false); }),
              "NOT IMPLEMENTED: ONNX export of Gemm g: a BATCH_MATMUL product with transa 1, transb 0 of operands (1, 4) "
              "and (4, 3) held otherwise than the model's for its output (BATCH: 1, CH: 3)");
    auto int32_out = gemm_layer("Gemm");
    int32_out->set_format("out_0", s32());
    EXPECT_EQ(message_of<AssertionError>([&] { int32_out->get_onnx_tensor_node(nullptr, tensors, 0, {}, false, false); }),
              "Unexpected layer type: int32");
    // uint16 passes here, although the Dense export above refuses it. The two layers do not share
    // one list of accepted output types.
    int32_out->set_format("out_0", format_of("u16"));
    EXPECT_NO_THROW(int32_out->get_onnx_tensor_node(nullptr, tensors, 0, {}, false, false));
}

// Weights of stored shape 2 x 3: held transposed ((CH, CH_IN)) they take one scale per stored
// column, otherwise one per stored row; numpy gives the reference.
TEST(GemmOnnxNode, QuantisedWeightsAreDequantisedInTheirStoredOrientation) {
    // Worked through, per column: -7 becomes (-7 - 1) * 0.5 = -4 and 100 becomes (100 + 2) * 0.125
    // = 12.75. Per row: -7 becomes (-7 - 3) * 0.0625 = -0.625 and -128 becomes (-128 + 1) * 2 =
    // -254.
    const NdArray w = NdArray::from_values(std::vector<std::int8_t>{-7, 5, 100, -128, 3, 127}, {2, 3});
    const auto ref = testing_support::python_script("gemm_onnx_dq", R"(import numpy as np
w = np.array([[-7, 5, 100], [-128, 3, 127]], dtype=np.float32)
cols = (w - np.array([1, 0, -2])[None, :]) * np.array([0.5, 0.25, 0.125])[None, :]
rows = (w - np.array([3, -1])[:, None]) * np.array([0.0625, 2.0])[:, None]
for a in (cols, rows): print(' '.join(repr(float(v)) for v in a.astype(np.float32).ravel()))
)");
    if (!ref || !ref->exited_with(0)) GTEST_SKIP() << "no numpy under /usr/bin/python3";
    const std::vector<float> expected = parse_floats(ref->out);
    ASSERT_EQ(expected.size(), 12u);
    struct Case {
        ShapeMap map;
        AIFormatPtr format;
        std::vector<float> want;
    };
    // Values and stored shape are the same in both rows; the axis map tells along which stored
    // axis the scales run. Their number has to fit it: three for the columns, two for the rows.
    const std::vector<Case> cases{
        {{A::CH, A::CH_IN}, q(AIFormatType::SIGNED, 8, {0.5, 0.25, 0.125}, {1, 0, -2}), {expected.begin(), expected.begin() + 6}},
        {{A::CH_IN, A::CH}, q(AIFormatType::SIGNED, 8, {0.0625, 2.0}, {3, -1}), {expected.begin() + 6, expected.end()}},
    };
    for (const Case& c : cases) {
        auto g = gemm_layer("FULLY_CONNECTED");
        g->set_params({record(w)});
        g->set_format("weights", c.format);
        WeightShapes ws;
        ws.insert_or_assign("weights", shape({2, 3}, c.map));
        g->set_weight_shapes(ws, Implementation::DL);
        std::vector<std::string> tensors{"a"};
        const OnnxTensorNode r = g->get_onnx_tensor_node(nullptr, tensors, 7, {}, false, false);
        ASSERT_EQ(r.initializers.size(), 1u);  // one record: no bias, its format not asked for
        EXPECT_EQ(r.initializers[0].name(), "Gemm_7_weights");
        // The dimensions stay (2, 3) for both maps: the export dequantises the weights where they
        // lie and does not transpose them.
        EXPECT_EQ(dims_of(r.initializers[0]), (std::vector<std::int64_t>{2, 3}));
        EXPECT_EQ(floats_of(r.initializers[0]), c.want);
        EXPECT_EQ(tensors, (std::vector<std::string>{"a", "Gemm_7_weights"}));
        // Dequantising works on a copy, so the layer still holds its int8 codes and could be
        // exported again with the same result.
        EXPECT_EQ(*g->get_params()[0]->at("values").as_array(), w);
    }
}

namespace {

// A non-batch product (FULLY_CONNECTED) of the given input and output shapes.
std::shared_ptr<Gemm> fc_layer(const ShapeList& inputs, const AIShapePtr& out, const std::string& source = "FULLY_CONNECTED") {
    auto g = gemm_layer(source);
    g->set_shapes(inputs, Direction::INPUT);
    g->set_shapes(ShapeList{out}, Direction::OUTPUT);
    // Gives the second input a format that differs from the float one of input 0, so a test can
    // see which input an inserted reshape took its format from.
    if (inputs.size() > 1) g->set_format("in_1", s8(0.25));
    return g;
}

}  // namespace

TEST(GemmOnnxShapes, BatchProductsKeepTheirAxesAndTwoAxisProductsChangeNothing) {
    const auto a = shape({1, 4, 8}, {A::BATCH, A::H, A::CH});
    // "MatMul" is a batch product: its three axes remain, no layer is inserted and the index comes
    // back as 4. Only the shapes are rewritten, to their channel-first form, because the position
    // given for "g" is false.
    auto mm = fc_layer({a}, shape({1, 4, 5}, {A::BATCH, A::H, A::CH}), "MatMul");
    Chain chain(mm, a);
    OnnxChannelPositions pos({{"g", false}});
    EXPECT_EQ(mm->compute_onnx_exporter_shape(chain.graph.get(), nullptr, pos, 4), 4);
    EXPECT_EQ(chain.names(), (std::vector<std::string>{"src", "g", "dst"}));
    EXPECT_EQ(*mm->get_shapes(Direction::INPUT).at(0), a->to_onnx_channel_first());
    EXPECT_EQ(*mm->get_shapes(Direction::OUTPUT).at(0), shape({1, 4, 5}, {A::BATCH, A::H, A::CH})->to_onnx_channel_first());

    // A non-batch product, but its shapes have two axes already, so even channel first there is
    // nothing to reshape or transpose.
    auto fc = fc_layer({bc(1, 4)}, bc(1, 3));
    Chain chain2(fc, bc(1, 4));
    OnnxChannelPositions pos2({{"g", false}});
    EXPECT_EQ(fc->compute_onnx_exporter_shape(chain2.graph.get(), nullptr, pos2, 4), 4);
    EXPECT_EQ(chain2.names(), (std::vector<std::string>{"src", "g", "dst"}));
    EXPECT_EQ(*fc->get_shapes(Direction::INPUT).at(0), *bc(1, 4));
}

TEST(GemmOnnxShapes, ThreeAxisOperandsGetReshapesAndTransposes) {
    const auto a = shape({1, 5, 8}, {A::BATCH, A::H, A::CH});
    const auto y = shape({1, 5, 3}, {A::BATCH, A::H, A::CH});
    struct Case {
        bool ch_last;
        std::vector<std::string> order;
        ShapeValues target;
    };
    // H gives 5 rows of 8 channels. Channel last they are read directly as (5, 8); channel first
    // the data lie as (8, 5) and go through a transpose. The output takes the same way back.
    for (const Case& c : std::vector<Case>{
             {true, {"src", "reshape_before_dense_3", "g", "reshape_after_dense_4", "dst"}, {5, 8}},
             {false,
              {"src", "reshape_before_dense_3", "transpose_before_dense_4", "g", "transpose_after_dense_5",
               "reshape_after_dense_6", "dst"},
              {8, 5}}}) {
        SCOPED_TRACE(c.ch_last ? "chlast" : "chfirst");
        auto g = fc_layer({a}, y);
        Chain chain(g, a);
        OnnxChannelPositions pos({{"g", c.ch_last}});
        // The start index 3 plus the inserted layers, which are all names in the order except
        // "src", "g" and "dst": 5 channel last, 7 channel first.
        EXPECT_EQ(g->compute_onnx_exporter_shape(chain.graph.get(), nullptr, pos, 3),
                  3 + static_cast<std::int64_t>(c.order.size()) - 3);
        EXPECT_EQ(chain.names(), c.order);
        const AILayerPtr reshape = chain.graph->get_successor_layers(chain.producer).at(0);
        EXPECT_EQ(reshape->get_attribute("shape"), Value(c.target));
        EXPECT_EQ(reshape->get_format("in_0"), g->get_format("in_0"));
        EXPECT_EQ(*g->get_shapes(Direction::INPUT).at(0), AIShape({5, 8}, {A::BATCH, A::CH}));
        EXPECT_EQ(*g->get_shapes(Direction::OUTPUT).at(0), AIShape({5, 3}, {A::BATCH, A::CH}));
        for (const std::string& n : c.order) {
            // Only "g" was given a position in this test, so the neighbours have none; the
            // inserted layers must have received theirs from the product.
            if (n == "src" || n == "dst") continue;
            EXPECT_TRUE(pos.layers.contains(n)) << n;
        }
        const AILayerPtr after = chain.graph->get_predecessor_layers(chain.consumer).at(0);
        // The target follows the layout of the export: the output (1, 5, 3) is restored as it is
        // channel last, and as (1, 3, 5) with the channels moved forward otherwise.
        EXPECT_EQ(after->get_attribute("shape"), Value(c.ch_last ? ShapeValues{1, 5, 3} : ShapeValues{1, 3, 5}));
    }
}

// Each input gets its own producer and format; the other inputs' shapes stay.
TEST(GemmOnnxShapes, InputsAreTakenByPositionAndKeepTheirShapes) {
    // A has two axes and needs nothing, B has three and needs a reshape. If inputs were matched by
    // the order of insertion and not by position, the reshape would land on A.
    const auto a = bc(5, 8);
    const auto b = shape({1, 8, 3}, {A::BATCH, A::H, A::CH});
    auto g = fc_layer({a, b}, bc(5, 3), "Gemm");
    auto graph = std::make_unique<AIGraph>();
    AILayerPtr pa = testing_support::stand_in("pa");
    AILayerPtr pb = testing_support::stand_in("pb");
    pa->set_shapes(ShapeList{a}, Direction::OUTPUT);
    pb->set_shapes(ShapeList{b}, Direction::OUTPUT);
    graph->add_layer(pa);
    graph->add_layer(pb);
    graph->add_layer(g, {{pa, 0}, {pb, 0}});
    graph->set_output_layers(std::vector<LayerOutput>{{g, 0}});
    OnnxChannelPositions pos({{"g", true}});
    // One layer in all: the reshape of the second input. The output (5, 3) has two axes, and
    // channel last no transpose is needed.
    EXPECT_EQ(g->compute_onnx_exporter_shape(graph.get(), nullptr, pos, 0), 1);
    const auto preds = graph->get_predecessor_layers_with_ports(g);
    ASSERT_EQ(preds.size(), 2u);
    // The second number of each pair is the input position on the product. The loop selects by it,
    // so the test does not depend on the order in which the predecessors are returned.
    for (const auto& [layer, order] : preds) {
        if (order.second == 0) {
            EXPECT_EQ(layer, pa);
        }
        if (order.second != 1) continue;
        EXPECT_EQ(layer->get_name(), "reshape_before_dense_0");
        EXPECT_EQ(layer->get_format("in_0"), g->get_format("in_1"));
        EXPECT_EQ(graph->get_predecessor_layers(layer).at(0), pb);
        EXPECT_EQ(layer->get_attribute("shape"), Value(ShapeValues{8, 3}));
    }
    EXPECT_EQ(*g->get_shapes(Direction::INPUT).at(0), *a);
    // Dropping the leading axis of size 1 leaves (8, 3). The entry of input 0 is checked beside
    // it, because writing back a list with only the changed shape would lose the other.
    EXPECT_EQ(*g->get_shapes(Direction::INPUT).at(1), AIShape({8, 3}, {A::BATCH, A::CH}));
}

TEST(GemmOnnxShapes, FourAxisChannelsMoveOnlyWhenOneSizeIsAboveOne) {
    const ShapeMap bhwc{A::BATCH, A::H, A::W, A::CH};
    struct Case {
        std::string what;
        ShapeValues in, out;
        ShapeValues target;  // of the reshape before input 0
    };
    // In (1, 7, 1, 1) only H is above 1, so its 7 elements can be taken as channels, giving (1,
    // 7). In (1, 7, 2, 1) two sizes are, and all 7 * 2 = 14 elements go into one row.
    for (const Case& c : std::vector<Case>{{"one size: onto the channels", {1, 7, 1, 1}, {1, 1, 1, 10}, {1, 7}},
                                           {"two sizes: the data are flattened as they are", {1, 7, 2, 1}, {1, 1, 1, 10}, {1, 14}}}) {
        SCOPED_TRACE(c.what);
        const auto in = shape(c.in, bhwc);
        const auto second = bc(7, 10);
        auto g = fc_layer({in, second}, shape(c.out, bhwc), "Gemm");
        auto graph = std::make_unique<AIGraph>();
        AILayerPtr p = testing_support::stand_in("p");
        AILayerPtr q2 = testing_support::stand_in("q");
        p->set_shapes(ShapeList{in}, Direction::OUTPUT);
        q2->set_shapes(ShapeList{second}, Direction::OUTPUT);
        graph->add_layer(p);
        graph->add_layer(q2);
        graph->add_layer(g, {{p, 0}, {q2, 0}});
        graph->set_output_layers(std::vector<LayerOutput>{{g, 0}});
        OnnxChannelPositions pos({{"g", true}});
        // Two layers are inserted: index 0 goes to the reshape of input 0, and the other serves
        // the four-axis output, as the second input is left alone.
        EXPECT_EQ(g->compute_onnx_exporter_shape(graph.get(), nullptr, pos, 0), 2);
        const AILayerPtr r = graph->get_predecessor_layers(g).at(0);
        EXPECT_EQ(r->get_name(), "reshape_before_dense_0");
        EXPECT_EQ(r->get_attribute("shape"), Value(c.target));
        // The second input keeps its shape.
        ASSERT_EQ(g->get_shapes(Direction::INPUT).size(), 2u);
        EXPECT_EQ(*g->get_shapes(Direction::INPUT).at(1), *second);
    }
}

TEST(GemmOnnxShapes, RefusalsComeBeforeAnyChange) {
    // (1, 4, 4, 16) has no two-axis row form in this export: refused, nothing inserted.
    const auto in = shape({1, 4, 4, 16}, {A::BATCH, A::H, A::W, A::CH});
    auto g = fc_layer({in}, bc(1, 3));
    Chain chain(g, in);
    OnnxChannelPositions pos({{"g", true}});
    EXPECT_EQ(message_of<NotImplementedError>([&] { g->compute_onnx_exporter_shape(chain.graph.get(), nullptr, pos, 0); }),
              "g: the ONNX export has no two-axis form of its input (BATCH: 1, H: 4, W: 4, CH: 16) (256 elements, not 16)");
    EXPECT_EQ(chain.names(), (std::vector<std::string>{"src", "g", "dst"}));
    EXPECT_EQ(*g->get_shapes(Direction::INPUT).at(0), *in);
    // Five axes fail on their number alone, with a different message from the four-axis input
    // whose sizes do not fit.
    const auto five = shape({1, 2, 2, 2, 4}, {A::BATCH, A::D, A::H, A::W, A::CH});
    auto g5 = fc_layer({five}, bc(1, 3));
    Chain chain5(g5, five);
    OnnxChannelPositions pos5({{"g", true}});
    EXPECT_EQ(message_of<NotImplementedError>([&] { g5->compute_onnx_exporter_shape(chain5.graph.get(), nullptr, pos5, 0); }),
              "unexpected shape len size for layer: g");
}

// Without a successor the layout layers sit on output 0 and become the graph output.
TEST(GemmOnnxShapes, AnOutputWithoutReaderGetsItsLayersOnOutputZero) {
    // The shape that is refused as an input above is accepted as an output: its 4 * 4 = 16 rows of
    // 16 channels match the rows of the (16, 8) input.
    const auto y = shape({1, 4, 4, 16}, {A::BATCH, A::H, A::W, A::CH});
    auto g = fc_layer({bc(16, 8)}, y);
    Chain chain(g, bc(16, 8), /*with_consumer=*/false);
    OnnxChannelPositions pos({{"g", false}});
    // The input has two axes, so both layers come after the product: the transpose brings the
    // channels to the front, then the reshape restores the four axes.
    EXPECT_EQ(g->compute_onnx_exporter_shape(chain.graph.get(), nullptr, pos, 0), 2);
    EXPECT_EQ(chain.names(), (std::vector<std::string>{"src", "g", "transpose_after_dense_0", "reshape_after_dense_1"}));
    EXPECT_EQ(chain.graph->get_output_layers().at(0).first->get_name(), "reshape_after_dense_1");
    // As with Dense, only the layer that ends up as the graph output is recorded, together with
    // the layout it delivers.
    EXPECT_EQ(pos.in_out_ch_pos, (std::map<std::string, std::string>{{"reshape_after_dense_1", "chfirst"}}));
    const AILayerPtr t = chain.graph->get_successor_layers(g).at(0);
    EXPECT_EQ(t->get_attribute("dl_remapping"), Value(std::vector<std::int64_t>{1, 0}));
}

namespace {

// A constant producer holding `values`, its output in `format`.
AILayerPtr constant(const std::string& name, const NdArray& values, const AIFormatPtr& format) {
    auto c = testing_support::stand_in(name, AILayerType::PLACEHOLDER);
    c->set_params({record(values)});
    c->set_format("out_0", format);
    return c;
}

// A product with constant operands in a graph of its own, for the rewrite that draws them in. `c`
// and `other` stay null unless a bias or a second reader of `b` is asked for.
struct Absorb {
    std::unique_ptr<AIGraph> graph = std::make_unique<AIGraph>();
    AILayerPtr a, b, c, other;
    std::shared_ptr<Gemm> gemm;
    Absorb(const NdArray& b_values, const AIShapePtr& b_shape, int transb, const NdArray* c_values, bool shared_b) {
        gemm = gemm_layer("FULLY_CONNECTED", 0, transb);
        gemm->set_format("in_1", s8(0.5));
        a = testing_support::stand_in("a");
        b = constant("b", b_values, s8(0.5));
        graph->add_layer(a);
        graph->add_layer(b);
        std::vector<LayerOutput> ins{{a, 0}, {b, 0}};
        ShapeList shapes{bc(1, 4), b_shape};
        // Edges, shapes and values run in parallel by input position, A first. The null entry says
        // that A has no constant value; the optional bias is appended to all three.
        AILayer::ValueArrays values{nullptr, array(b_values)};
        if (c_values) {
            c = constant("c", *c_values, s32(0.125));
            graph->add_layer(c);
            ins.push_back({c, 0});
            shapes.push_back(shape({3}, {A::CH}));
            values.push_back(array(*c_values));
        }
        gemm->set_shapes(shapes, Direction::INPUT);
        gemm->set_input_values(values);
        graph->add_layer(gemm, ins);
        if (shared_b) {
            other = testing_support::stand_in("other");
            // A second reader on the output of `b`, so the rewrite may cut the edge to the product
            // but must not remove the constant.
            graph->add_layer(other, {{b, 0}});
        }
    }
};

}  // namespace

// The constant operands move into the product as its weights (K, N) and bias.
TEST(GemmAddWeights, ConstantOperandsBecomeTheLayersParameters) {
    const NdArray kn = NdArray::arange(0.0, 12.0).astype(DType::Int8).reshape({4, 3});
    const NdArray nk = kn.transpose();  // (3, 4): B as a transposed operand holds it
    const NdArray bias = NdArray::from_values(std::vector<std::int32_t>{1, 2, 3}, {3});
    struct Case {
        std::string what;
        NdArray b;
        int transb;
        bool with_bias, shared;
        ShapeMap map;
    };
    // Whichever way B is held, the weights are expected as the same (4, 3) array. The axis map
    // still tells the two apart: it follows how the operand was held before.
    const std::vector<Case> cases{
        {"B (K, N)", kn, 0, false, false, {A::CH_IN, A::CH}},
        {"B (N, K) transposed, shared with another layer", nk, 1, false, true, {A::CH, A::CH_IN}},
        {"with a bias", kn, 0, true, false, {A::CH_IN, A::CH}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Absorb net(c.b, shape(c.b.shape(), {A::BATCH, A::CH}), c.transb, c.with_bias ? &bias : nullptr, c.shared);
        // Taken before the rewrite, which removes the second input; afterwards the same format is
        // expected under "weights".
        const AIFormatPtr in_1 = net.gemm->get_format("in_1");
        ASSERT_TRUE(Gemm::can_add_weights_to_gemm(*net.gemm, net.graph.get(), nullptr, nullptr, nullptr));
        EXPECT_TRUE(Gemm::add_weights_to_gemm(*net.gemm, net.graph.get(), nullptr, nullptr));
        const ParamList& p = net.gemm->get_params();
        ASSERT_EQ(p.size(), c.with_bias ? 2u : 1u);
        EXPECT_EQ(*p[0]->at("values").as_array(), kn);
        EXPECT_EQ(net.gemm->get_weight_shapes(Implementation::DL).at("weights")->get_shape_map(), c.map);
        // The transposed operand has been turned into (K, N), so the flag has to be cleared with
        // it. Left at 1, it would transpose the weights a second time.
        EXPECT_EQ(net.gemm->get_attribute("transb").as_int(), 0);
        EXPECT_EQ(net.gemm->get_attribute("num_units"), Value(std::int64_t{3}));
        EXPECT_EQ(net.gemm->get_attribute("use_bias"), Value(c.with_bias));
        EXPECT_EQ(net.gemm->get_format("weights"), in_1);
        EXPECT_EQ(net.gemm->get_shapes(Direction::INPUT).size(), 1u);
        EXPECT_EQ(net.graph->get_predecessor_layers(net.gemm), std::vector<AILayerPtr>{net.a});
        // A constant feeding only the product leaves the graph; a shared one keeps its values.
        EXPECT_EQ(net.graph->contains(net.b), c.shared);
        if (c.shared) {
            // The shared constant still holds its (3, 4) array: the transposition for the weights
            // must not be done in place, or the other reader would see changed values.
            EXPECT_EQ(*net.b->get_params()[0]->at("values").as_array(), nk);
        }
        if (c.with_bias) {
            EXPECT_EQ(*p[1]->at("values").as_array(), bias);
            EXPECT_EQ(net.gemm->get_format("bias"), net.c->get_format("out_0"));
            EXPECT_FALSE(net.graph->contains(net.c));
        }
        // Done once: the layer holds its weights.
        EXPECT_FALSE(Gemm::can_add_weights_to_gemm(*net.gemm, net.graph.get(), nullptr, nullptr, nullptr));
        // The exported node multiplies by (K, N) without transposition.
        std::vector<std::string> tensors{"a"};
        const OnnxTensorNode r = net.gemm->get_onnx_tensor_node(nullptr, tensors, 0, {}, false, false);
        // Attribute 3 is transB. Its value 0 and the (4, 3) initialiser belong together: A (1, 4)
        // times (4, 3) gives the (1, 3) output.
        EXPECT_EQ(r.nodes[0].attribute(3).i(), 0);
        EXPECT_EQ(dims_of(r.initializers[0]), (std::vector<std::int64_t>{4, 3}));
    }
    // Operand axes the rewrite does not know: refused, nothing changed.
    Absorb odd(kn, shape({4, 3}, {A::H, A::CH}), 0, nullptr, false);
    EXPECT_EQ(message_of<AssertionError>([&] { Gemm::add_weights_to_gemm(*odd.gemm, odd.graph.get(), nullptr, nullptr); }),
              "rewrite TELIPAN of Gemm g: second operand axes (H: 4, CH: 3)");
    // No parameters, the constant still in the graph and two input shapes: the operand axes are
    // checked before any part of the rewrite is carried out.
    EXPECT_TRUE(odd.gemm->get_params().empty());
    EXPECT_TRUE(odd.graph->contains(odd.b));
    EXPECT_EQ(odd.gemm->get_shapes(Direction::INPUT).size(), 2u);
}

// The layout reshapes export as Reshape nodes to their target; a reshape of the model in a part
// exported channel first would take other elements, and is refused.
TEST(DenseOnnxShapes, LayoutReshapesExportAsReshapeNodes) {
    const auto in = shape({1, 8, 8, 16}, {A::BATCH, A::H, A::W, A::CH});
    auto dense = dense_between(in, shape({1, 8, 8, 32}, {A::BATCH, A::H, A::W, A::CH}), 16, 32);
    Chain chain(dense, in);
    OnnxChannelPositions pos({{"fc", false}});
    dense->compute_onnx_exporter_shape(chain.graph.get(), nullptr, pos, 5);
    const AILayerPtr reshape = chain.graph->get_successor_layers(chain.producer).at(0);
    std::vector<std::string> tensors{"x"};
    const OnnxTensorNode r = reshape->get_onnx_tensor_node(nullptr, tensors, 0, {}, false, false);
    ASSERT_EQ(r.initializers.size(), 1u);
    // ONNX requires the target of a Reshape node as an int64 tensor in its second input, so the
    // attribute becomes an initialiser and its name is appended to the list.
    EXPECT_EQ(r.initializers[0].data_type(), onnx::TensorProto::INT64);
    EXPECT_EQ(std::vector<std::int64_t>(r.initializers[0].int64_data().begin(), r.initializers[0].int64_data().end()),
              (std::vector<std::int64_t>{16, 64}));
    EXPECT_EQ(r.nodes.at(0).op_type(), "Reshape");
    EXPECT_EQ(tensors, (std::vector<std::string>{"x", "Reshape_0_shape"}));

    // Flattens 8 * 8 * 16 = 1024 elements in channel-last order. Channel-first data hold the same
    // elements in another order, so a bare Reshape would give a row of the right length with its
    // values rearranged.
    AILayerDescription d = reshape_layer_description("r", std::string("RESHAPE"), 1, in, shape({1, 1024}, {A::BATCH, A::CH}),
                                                     f32());
    AILayerPtr model_reshape = AILayerFactory::standard().create_layer(std::move(d));
    std::vector<std::string> t2{"x"};
    EXPECT_EQ(message_of<NotImplementedError>([&] { model_reshape->get_onnx_tensor_node(nullptr, t2, 0, {}, false, false); }),
              "ONNX export of Reshape r in a part exported channel first");
    // The same layer exports once the last argument is true, as the data then lie in the order the
    // model's reshape expects.
    EXPECT_NO_THROW(model_reshape->get_onnx_tensor_node(nullptr, t2, 0, {}, false, true));

    // Mapped channel first, the model's flatten reads its channel-last order again: a Transpose
    // (0, 2, 3, 1) before the Reshape; its two-axis output needs none after.
    AILayerDescription d2 = reshape_layer_description("r2", std::string("RESHAPE"), 1, in,
                                                      shape({1, 1024}, {A::BATCH, A::CH}), f32());
    AILayerPtr mapped = AILayerFactory::standard().create_layer(std::move(d2));
    Chain flat(mapped, in, false);
    OnnxChannelPositions first({{"r2", false}});
    // This mapping step makes the difference to the refusal above: after it the layer knows the
    // model's order and can export channel first with a Transpose in front.
    mapped->compute_onnx_exporter_shape(flat.graph.get(), nullptr, first, 0);
    std::vector<std::string> t3{"x"};
    const OnnxTensorNode m = mapped->get_onnx_tensor_node(nullptr, t3, 7, {}, false, false);
    ASSERT_EQ(m.nodes.size(), 2u);
    EXPECT_EQ(m.nodes[0].op_type(), "Transpose");
    ASSERT_EQ(m.nodes[0].attribute_size(), 1);
    // Applied to the channel-first (1, 16, 8, 8), the order (0, 2, 3, 1) gives back (1, 8, 8, 16),
    // the order in which the model flattens.
    EXPECT_EQ(std::vector<std::int64_t>(m.nodes[0].attribute(0).ints().begin(), m.nodes[0].attribute(0).ints().end()),
              (std::vector<std::int64_t>{0, 2, 3, 1}));
    EXPECT_EQ(m.nodes[1].op_type(), "Reshape");
    EXPECT_EQ(m.nodes[1].input(0), m.nodes[0].output(0));
    // The last node carries the layer's regular output name, so the extra Transpose stays an inner
    // step that later layers do not have to know of.
    EXPECT_EQ(m.nodes[1].output(0), "Reshape_7_out_0");
}
