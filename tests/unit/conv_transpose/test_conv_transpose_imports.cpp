// The ONNX and Keras imports of the transposed convolution: the records they make, the pads of
// every ONNX padding form (against what ONNX Runtime computes for those nodes), the Keras output
// sizes and the pads that reach them, and the operator descriptions. The numbers of the layers
// these records become are checked end to end (ONNX test data, ONNX Runtime, torch, numpy).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ir_export.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/conv_transpose/conv_transpose.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace ct_imports {

using testing_support::message_of;
using I64 = std::vector<std::int64_t>;
using A4 = std::array<std::int64_t, 4>;

// The text is parsed with its key order kept. Malformed JSON throws out of the parser, so a typing
// error in a row ends the test with an exception and not with a wrong value.
Value json_value(const std::string& text) { return value_from_json(nlohmann::ordered_json::parse(text)); }

// Expected pairs are built by the layer's own helper, so the comparisons below hold whatever form
// the layer gives a begin and end pair inside a Value.
Value pair_of(std::int64_t a, std::int64_t b) { return PaddingLayer::pad_pair(a, b); }

// Looks a key up without throwing. A record without attributes and a key that isn't there both
// give the text "<missing>", which is not none, so a test can tell an absent key from one stored
// as none. Otherwise the reference points into the record and lasts only as long as it does.
const Value& attribute(const AILayerDescription& d, const std::string& key) {
    static const Value missing("<missing>");
    return d.attributes && d.attributes->contains(key) ? d.attributes->at(key) : missing;
}

// The signed pads (top, left, bottom, right) a record gives the layer: "pad" less "output_padding".
A4 signed_of(const AILayerDescription& d) {
    // Index i is the begin of axis i and i + 2 its end, so H fills slots 0 and 2 and W fills slots
    // 1 and 3. This is also the order of every expected A4 below.
    A4 out{};
    const Value& pad = attribute(d, "pad");
    const Value& extra = attribute(d, "output_padding");
    for (std::size_t i = 0; i < 2; ++i) {
        const char* axis = i == 0 ? "H" : "W";
        const auto [b, e] = PaddingLayer::read_pad_pair(pad.as_map().at(axis));
        out[i] = b;
        out[i + 2] = e;
        // The output padding is subtracted only when the record holds it as a map by axis; any
        // other value, none included, leaves the pads as read. With pad (0, 0) and output padding
        // (0, 1), the begin stays 0 and the end becomes -1, which means one element of output past
        // the windows.
        if (extra.is_map()) {
            const auto [xb, xe] = PaddingLayer::read_pad_pair(extra.as_map().at(axis));
            out[i] -= xb;
            out[i + 2] -= xe;
        }
    }
    return out;
}

// ---------------- ONNX ----------------

std::vector<AILayerDescription> onnx_import(const std::string& attr_json, const Value& inp_shapes = Value()) {
    // Builds the smallest node description the import takes: the attributes under "attr" and, only
    // when the caller gives them, the input shapes under "inp_shapes". The key is left out for
    // none, so the import sees no shapes at all and not an empty entry. The node is always called
    // "ct", the name the error texts are checked for.
    ValueMap info;
    ValueMap attr = json_value(attr_json).as_map();
    info.insert_or_assign("attr", Value(std::move(attr)));
    if (!inp_shapes.is_none()) info.insert_or_assign("inp_shapes", inp_shapes);
    const Value layer_info(std::move(info));
    return ConvTranspose::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "ct", "ConvTranspose", layer_info});
}

// No input shapes are passed in this test, so what it checks is what the import can write down
// from the attributes alone.
TEST(ConvTransposeOnnxImport, TheRecordKeepsTheNodesAttributesForTheAbsorption) {
    const auto r = onnx_import(R"({"kernel_shape": [3, 3], "strides": [2, 2], "pads": [1, 1, 1, 1],
                                  "output_padding": [1, 1]})");
    // Asserted and not just expected, because r[0] on an empty vector would be undefined
    // behaviour.
    ASSERT_EQ(r.size(), 1u);
    const AILayerDescription& d = r[0];
    EXPECT_EQ(d.name, "ct");
    EXPECT_EQ(d.layer_type, AILayerType::CONV_TRANSPOSE);
    EXPECT_EQ(attribute(d, "filter_size"), Value(I64{3, 3}));
    EXPECT_EQ(attribute(d, "stride"), Value(I64{2, 2}));
    EXPECT_EQ(attribute(d, "groups"), Value(1));
    // The node's pads are stored untouched in "orig_pad" with the strategy beside them, while
    // "pad" itself holds zeros on both axes. Code that reads "pad" from this record alone
    // therefore doesn't see the node's [1, 1, 1, 1].
    EXPECT_EQ(attribute(d, "orig_pad"), Value(I64{1, 1, 1, 1}));
    EXPECT_EQ(attribute(d, "pad_strategy"), Value("NOTSET"));
    EXPECT_EQ(attribute(d, "pad").as_map().at("H"), pair_of(0, 0));
    EXPECT_EQ(attribute(d, "pad").as_map().at("W"), pair_of(0, 0));
    // Two output_padding numbers are one per axis and go to the end side, so [1, 1] becomes (0, 1)
    // for H and for W.
    EXPECT_EQ(attribute(d, "output_padding").as_map().at("H"), pair_of(0, 1));
    EXPECT_EQ(attribute(d, "output_padding").as_map().at("W"), pair_of(0, 1));
    EXPECT_EQ(attribute(d, "output_shape"), Value(I64{}));
    // These keys must be present and hold none. A key that is really missing would come back as
    // the text "<missing>" and fail here, in spite of the loop variable's name.
    for (const char* absent : {"dilation", "use_bias", "num_filters"}) EXPECT_TRUE(attribute(d, absent).is_none()) << absent;
    EXPECT_EQ(attribute(d, "pad_value"), Value(0));
    EXPECT_TRUE(d.formats.empty());
    EXPECT_TRUE(d.params.empty());

    // One row per attribute form: what the record then holds.
    struct Row {
        std::string attrs, key;
        Value want;
    };
    // Four output_padding numbers are read as both begins and then both ends: [0, 1, 2, 3] gives H
    // the first and third, (0, 2), and W the second and fourth, (1, 3).
    ValueMap op0123;
    op0123.insert_or_assign("H", pair_of(0, 2));
    op0123.insert_or_assign("W", pair_of(1, 3));
    // Dilations become a map by axis. Three entries [2, 2, 2] still give only H and W, and the
    // single entry of a 1-D node goes to H while W is filled with 1. The filter size of that node
    // is filled up the same way, from [5] to [5, 1].
    ValueMap dil22, dil31;
    dil22.insert_or_assign("H", Value(2));
    dil22.insert_or_assign("W", Value(2));
    dil31.insert_or_assign("H", Value(3));
    dil31.insert_or_assign("W", Value(1));
    // The output_shape row with four entries shows that the leading one is dropped: [1, 8, 10, 10]
    // is stored as [8, 10, 10]. The last row has neither kernel_shape nor strides, so the import
    // must cope without them.
    const std::vector<Row> rows = {
        {R"({"kernel_shape": [3, 3], "auto_pad": "SAME_UPPER"})", "pad_strategy", Value("SAME_UPPER")},
        {R"({"kernel_shape": [3, 3], "output_padding": [0, 1, 2, 3]})", "output_padding", Value(op0123)},
        {R"({"kernel_shape": [3, 3], "dilations": [2, 2, 2]})", "dilation", Value(dil22)},
        {R"({"kernel_shape": [5], "strides": [2], "dilations": [3]})", "dilation", Value(dil31)},
        {R"({"kernel_shape": [5], "strides": [2], "dilations": [3]})", "filter_size", Value(I64{5, 1})},
        {R"({"output_shape": [1, 8, 10, 10], "output_padding": [1, 1]})", "output_shape", Value(I64{8, 10, 10})},
        {R"({"output_shape": [10, 10], "group": 2})", "groups", Value(2)},
    };
    // Each row imports a fresh node and looks at one key, so two rows with the same attributes can
    // check different keys.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.attrs);
        const auto rr = onnx_import(row.attrs);
        ASSERT_EQ(rr.size(), 1u);
        EXPECT_EQ(attribute(rr[0], row.key), row.want) << attribute(rr[0], row.key).repr();
    }
    // Beside a requested output the node's output_padding is kept: ONNX counts it in the total pad.
    EXPECT_EQ(attribute(onnx_import(R"({"output_shape": [10, 10], "output_padding": [1, 1]})")[0], "output_padding")
                  .as_map()
                  .at("H"),
              pair_of(0, 1));
    // Three numbers fit neither the form with one per axis nor the form with begins and ends, so
    // the import refuses the node. The lambda is run again for the message, which has to name the
    // node and show the offending list.
    const auto bad = [] { onnx_import(R"({"kernel_shape": [3, 3], "output_padding": [1, 1, 1]})"); };
    EXPECT_THROW(bad(), InvalidModelError);
    EXPECT_NE(message_of<InvalidModelError>(bad).find("ConvTranspose ct: output_padding [1, 1, 1]"), std::string::npos) << message_of<InvalidModelError>(bad);
}

// The pads of each ONNX form. The expectations are those ONNX Runtime's outputs show for the same
// nodes (input 3 x 3, filter 3 x 3, stride 2, unless said): SAME_UPPER puts the odd element at
// the end, SAME_LOWER and a requested output_shape at the start; an output larger than the
// windows reach is output past them, at the end.
TEST(ConvTransposeOnnxImport, PadsOfEveryPaddingForm) {
    // The spatial arrays are in H, W order and output_padding is one number per axis. An empty
    // pads or output_shape stands for an attribute the node doesn't have.
    struct Row {
        std::string strategy;
        I64 pads, output_shape;
        std::array<std::int64_t, 2> output_padding, input, kernel, stride;
        A4 want;
    };
    // The first row by hand: the windows reach 2 * (3 - 1) + 3 = 7, SAME asks for 3 * 2 = 6, so
    // one element must go and SAME_UPPER takes it from the end. The requested 6 x 6 with NOTSET
    // has the same total of 1 but takes it from the start. In the VALID row the given pads of 1
    // have no effect, and only the output padding of H shows, as -1 at its end.
    const std::vector<Row> rows = {
        {"SAME_UPPER", {}, {}, {0, 0}, {3, 3}, {3, 3}, {2, 2}, {0, 0, 1, 1}},
        {"SAME_LOWER", {}, {}, {0, 0}, {3, 3}, {3, 3}, {2, 2}, {1, 1, 0, 0}},
        {"NOTSET", {}, {6, 6}, {0, 0}, {3, 3}, {3, 3}, {2, 2}, {1, 1, 0, 0}},
        {"SAME_UPPER", {}, {6, 6}, {0, 0}, {3, 3}, {3, 3}, {2, 2}, {0, 0, 1, 1}},
        // the node test "output_shape": strides (3, 2), natural 9 x 7, requested 10 x 8
        {"NOTSET", {}, {10, 8}, {0, 0}, {3, 3}, {3, 3}, {3, 2}, {0, 0, -1, -1}},
        // "kernel_shape": the same with output_padding (1, 1) reaches 10 x 8 exactly
        {"NOTSET", {}, {10, 8}, {1, 1}, {3, 3}, {3, 3}, {3, 2}, {0, 0, -1, -1}},
        // "pads": explicit pads, output padding lowers the ends
        {"NOTSET", {1, 2, 1, 2}, {}, {0, 0}, {3, 3}, {3, 3}, {3, 2}, {1, 2, 1, 2}},
        {"NOTSET", {1, 1, 1, 1}, {}, {1, 1}, {5, 6}, {3, 3}, {2, 2}, {1, 1, 0, 0}},
        {"VALID", {1, 1, 1, 1}, {}, {1, 0}, {3, 3}, {3, 3}, {2, 2}, {0, 0, -1, 0}},
        // a dilated filter (effective 5) with SAME_UPPER: total 3 * 2 + 5 - 8 = 3 over 4 x 4
        {"SAME_UPPER", {}, {}, {0, 0}, {4, 4}, {5, 5}, {2, 2}, {1, 1, 2, 2}},
    };
    // Here the pad function is called directly, with no record around it. The kernel argument is
    // the effective size, so a caller with a dilated filter has to widen it first, as the last row
    // does with 5.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.strategy + " output_shape " + Value(r.output_shape).repr() + " pads " + Value(r.pads).repr());
        EXPECT_EQ(conv_transpose_onnx_pads(r.strategy, r.pads, r.output_shape, r.output_padding, r.input, r.kernel,
                                           r.stride, "ConvTranspose ct"),
                  r.want);
    }
    // An auto_pad word outside the known ones must throw and not fall back to explicit pads. The
    // label passed as the last argument is what puts the node's name into the message.
    const auto other = [] {
        conv_transpose_onnx_pads("EXPLICIT", {0, 0, 0, 0}, {}, {0, 0}, {3, 3}, {3, 3}, {1, 1}, "ConvTranspose ct");
    };
    EXPECT_THROW(other(), NotImplementedError);
    EXPECT_NE(message_of<NotImplementedError>(other).find("ConvTranspose ct: auto_pad EXPLICIT"), std::string::npos) << message_of<NotImplementedError>(other);
    // Six pads belong to three spatial axes. They are all zero here, so it is their number and not
    // their size that is refused.
    const auto three_d = [] {
        conv_transpose_onnx_pads("NOTSET", {0, 0, 0, 0, 0, 0}, {}, {0, 0}, {3, 3}, {3, 3}, {1, 1}, "ConvTranspose ct");
    };
    EXPECT_THROW(three_d(), NotImplementedError);
}

// ---------------- Keras ----------------

NdArrayPtr ramp(NdShape shape) {
    // Makes a float array of the given shape with a pattern that is easy to compare. The element
    // count comes from the shape, so kernels of any rank can be made, the five-axis one further
    // down included.
    const auto n = shape_size(shape);
    std::vector<float> v(static_cast<std::size_t>(n));
    // The values run from -0.5 to 0.5 in steps of 0.125 and start again after nine elements: index
    // 0 gives -0.5, index 8 gives 0.5 and index 9 gives -0.5. All of them are exact in binary
    // floating point, which is why the tests can compare weights with plain equality.
    for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(i % 9) * 0.125f - 0.5f;
    return std::make_shared<NdArray>(NdArray::from_values(v, shape));
}

// Builds the description of one Keras layer, always named "tc". The weights are in Keras order,
// kernel first and then the bias if there is one, and in_shape includes the batch axis.
Value keras_layer(const std::string& cls, const std::string& config, std::vector<NdArrayPtr> weights, I64 in_shape) {
    ValueMap m;
    m.insert_or_assign("class_name", Value(cls));
    m.insert_or_assign("name", Value("tc"));
    Value cfg = json_value(config);
    // The activation must be copied out before cfg is moved into the map on the next line. A
    // config without an activation gives none.
    const Value act = cfg.as_map().contains("activation") ? cfg.as_map().at("activation") : Value();
    m.insert_or_assign("config", std::move(cfg));
    ValueList w;
    for (auto& a : weights) w.push_back(Value(a));
    m.insert_or_assign("weights", Value(std::move(w)));
    m.insert_or_assign("weight_names", Value(ValueList{}));
    m.insert_or_assign("input_shapes", Value(ValueList{Value(in_shape)}));
    m.insert_or_assign("activation", act);
    return Value(std::move(m));
}

// Runs one layer description through the Keras import and returns its records. More than one comes
// back when the layer has an activation that needs its own.
std::vector<AILayerDescription> keras_import(const Value& layer, const Value& wrapper = Value()) {
    const KerasImportCall call{nullptr, false, Value(), layer, Value(ValueList{}), nullptr, nullptr, wrapper};
    return ConvTranspose::class_record.import_keras(call);
}

// Kernel and strides are pasted in as raw JSON, while padding gets its quotes here. The rest goes
// in just before the closing brace, so it must be empty or begin with a comma. Filters are fixed
// at 16 with a bias, so callers have to pass a kernel whose third axis is 16 and a bias of 16
// values.
std::string conv_config(const std::string& kernel, const std::string& strides, const std::string& padding,
                        const std::string& rest) {
    return R"({"filters": 16, "kernel_size": )" + kernel + R"(, "strides": )" + strides + R"(, "padding": ")" + padding +
           R"(", "data_format": "channels_last", "dilation_rate": [1, 1], "use_bias": true, "activation": "linear")" +
           rest + "}";
}

TEST(ConvTransposeKerasImport, Conv2DTransposeRecordHasTheTransposedKernelAxesAndItsPads) {
    // A Keras transposed kernel is height, width, output channels, input channels: 16 filters over
    // the 8 channels of the input. The two counts differ on purpose of the check below, since a
    // swap of the last two axes would otherwise go unnoticed.
    const NdArrayPtr kernel = ramp({3, 3, 16, 8});
    const NdArrayPtr bias = ramp({16});
    const auto r = keras_import(keras_layer("Conv2DTranspose", conv_config("[3, 3]", "[2, 2]", "same", R"(, "groups": 1)"),
                                            {kernel, bias}, {1, 8, 8, 8}));
    // The activation is linear, so no second record follows and the layer keeps its plain name.
    ASSERT_EQ(r.size(), 1u);
    const AILayerDescription& d = r[0];
    EXPECT_EQ(d.layer_type, AILayerType::CONV_TRANSPOSE);
    EXPECT_EQ(d.name, "tc");
    EXPECT_EQ(attribute(d, "num_filters"), Value(16));
    EXPECT_EQ(attribute(d, "groups"), Value(1));
    EXPECT_EQ(attribute(d, "use_bias"), Value(true));
    EXPECT_EQ(attribute(d, "stride"), Value(I64{2, 2}));
    EXPECT_EQ(attribute(d, "filter_size"), Value(I64{3, 3}));
    EXPECT_EQ(attribute(d, "pad_strategy"), Value("same"));
    EXPECT_EQ(attribute(d, "is_grouped_conv"), Value(false));
    EXPECT_EQ(attribute(d, "is_depthwise"), Value(false));
    EXPECT_EQ(attribute(d, "dilation").as_map().at("H"), Value(1));
    EXPECT_EQ(attribute(d, "dilation").as_map().at("W"), Value(1));
    for (const char* f : {"out_0", "weights", "bias"}) {
        ASSERT_TRUE(d.formats.contains(f)) << f;
        // Both sides are dereferenced so that the formats themselves are compared and not the
        // pointers to them.
        EXPECT_EQ(*d.formats.at(f), *AIFormat::get_default_float32()) << f;
    }
    const AIShape& w = *d.shapes.weight_dl.at("weights");
    // The output channels come before the input channels here. The data isn't rearranged to get
    // there: only the axis names say which is which, and the parameter below still has the shape
    // and the values of the Keras kernel.
    EXPECT_EQ(w.get_shape_map(), (ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH, AIShapeMap::CH_IN}));
    EXPECT_EQ(w.get_value(AIShapeMap::CH), 16);
    EXPECT_EQ(w.get_value(AIShapeMap::CH_IN), 8);
    EXPECT_EQ(d.shapes.weight_dl.at("bias")->get_shape_map(), ShapeMap{AIShapeMap::CH});
    ASSERT_EQ(d.params.size(), 2u);
    EXPECT_EQ(d.params[0].value.as_array()->to_doubles(), kernel->to_doubles());
    EXPECT_EQ(d.params[0].value.as_array()->shape(), (NdShape{3, 3, 16, 8}));
    // 8 -> 16, same: the forward padding of a 3-filter stride-2 convolution over 16 is (0, 1).
    EXPECT_EQ(signed_of(d), (A4{0, 0, 1, 1}));
}

// The output size Keras gives (deconv_output_length) and the pads that reach it, one row per
// padding form; the numbers are those of Keras's formula, the output size then follows from the
// layer's own: s * (n - 1) + f - begin - end.
TEST(ConvTransposeKerasImport, PadsReachTheOutputSizeKerasGives) {
    // The field out is the output height and width that Keras gives, and want is the signed pads
    // that must lead to it. Kernel, strides and output_padding are JSON text, with "null" for an
    // output padding left to Keras.
    struct Row {
        std::string padding, output_padding;
        I64 input;  // H, W
        std::string kernel, strides;
        A4 want;
        I64 out;
    };
    // The mixed row by hand: H has 2 * (3 - 1) + 3 = 7 and must give 6, so the total pad is 1 and
    // goes to the end. W has 2 * (4 - 1) + 3 = 9 and must give 7, so the total of 2 is split
    // evenly. In the row with stride 3 the windows reach only 3 * 2 + 2 = 8 of the 9 wanted, hence
    // the -1.
    const std::vector<Row> rows = {
        {"valid", "null", {4, 4}, "[3, 3]", "[2, 2]", {0, 0, 0, 0}, {9, 9}},
        {"valid", "[1, 1]", {4, 4}, "[3, 3]", "[2, 2]", {0, 0, -1, -1}, {10, 10}},
        // stride above the filter: output past every window at the end
        {"valid", "null", {3, 3}, "[2, 2]", "[3, 3]", {0, 0, -1, -1}, {9, 9}},
        {"same", "null", {4, 5}, "[3, 3]", "[2, 2]", {0, 0, 1, 1}, {8, 10}},
        // H: 6 (begin 0 as a stride-2 same convolution over 6 pads), W: 7 (begin 1 over 7)
        {"same", "[1, 0]", {3, 4}, "[3, 3]", "[2, 2]", {0, 1, 1, 1}, {6, 7}},
        {"same", "null", {4, 4}, "[4, 4]", "[2, 2]", {1, 1, 1, 1}, {8, 8}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.padding + " output_padding " + r.output_padding + " kernel " + r.kernel + " strides " + r.strides);
        // The kernel text is parsed again because the numbers are needed twice, for the shape of
        // the weight array and for the size formula below.
        const I64 k = json_value(r.kernel).is_list() ? I64{json_value(r.kernel).as_list()[0].as_int(),
                                                           json_value(r.kernel).as_list()[1].as_int()}
                                                      : I64{};
        const auto d = keras_import(keras_layer("Conv2DTranspose",
                                                conv_config(r.kernel, r.strides, r.padding,
                                                            R"(, "output_padding": )" + r.output_padding),
                                                {ramp({k[0], k[1], 16, 2}), ramp({16})}, {1, r.input[0], r.input[1], 2}));
        const A4 got = signed_of(d.at(0));
        EXPECT_EQ(got, r.want);
        const I64 s = {json_value(r.strides).as_list()[0].as_int(), json_value(r.strides).as_list()[1].as_int()};
        // Checks the pads independently of the expected ones: put into the size formula they must
        // give Keras's output on both axes. A mistake in a row's want that still matched the
        // import would show up here.
        for (std::size_t i = 0; i < 2; ++i)
            EXPECT_EQ(s[i] * (r.input[i] - 1) + k[i] - got[i] - got[i + 2], r.out[i]) << "axis " << i;
        // The size function is also checked on its own, for H only. The JSON null has to become an
        // empty optional, because an output padding of 0 is a different request: for the first
        // "same" row null gives 8, while 0 would give 2 * 3 + 3 - 2 = 7.
        EXPECT_EQ(keras_conv_transpose_output_size(r.padding, r.input[0], k[0], s[0],
                                                   r.output_padding == "null"
                                                       ? std::nullopt
                                                       : std::optional<std::int64_t>(json_value(r.output_padding).as_list()[0].as_int())),
                  r.out[0]);
    }
}

TEST(ConvTransposeKerasImport, Conv1DTransposeGetsAWidthOfOne) {
    // A 1-D kernel has three axes: length, output channels, input channels. The import puts a
    // width of 1 after the length, so {5, 4, 2} becomes {5, 1, 4, 2}; an axis of one moves no
    // element, and the values can be compared in their old order.
    const NdArrayPtr kernel = ramp({5, 4, 2});
    // Both cases run because the bias must appear in, or be missing from, the parameters, the
    // weight shapes and the formats together.
    for (const bool bias : {true, false}) {
        SCOPED_TRACE(bias ? "with bias" : "without bias");
        std::vector<NdArrayPtr> weights{kernel};
        if (bias) weights.push_back(ramp({4}));
        const std::string config = R"({"filters": 4, "kernel_size": [5], "strides": [1], "padding": "valid",
            "data_format": "channels_last", "dilation_rate": [3], "use_bias": )" +
                                   std::string(bias ? "true" : "false") + R"(, "activation": "linear"})";
        const auto r = keras_import(keras_layer("Conv1DTranspose", config, weights, {1, 6, 2}));
        ASSERT_EQ(r.size(), 1u);
        const AILayerDescription& d = r[0];
        EXPECT_EQ(d.layer_type, AILayerType::CONV_TRANSPOSE);
        const AIShape& w = *d.shapes.weight_dl.at("weights");
        EXPECT_EQ(w.get_shape_map(), (ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH, AIShapeMap::CH_IN}));
        EXPECT_EQ(w.get_values(w.get_shape_map()), (ShapeValues{5, 1, 4, 2}));
        EXPECT_EQ(d.params[0].value.as_array()->shape(), (NdShape{5, 1, 4, 2}));
        EXPECT_EQ(d.params[0].value.as_array()->to_doubles(), kernel->to_doubles());
        EXPECT_EQ(attribute(d, "filter_size"), Value(I64{5, 1}));
        // The one dilation goes to H and W gets 1. The filter of 5 then spans 3 * (5 - 1) + 1 = 13
        // elements.
        EXPECT_EQ(attribute(d, "dilation").as_map().at("H"), Value(3));
        EXPECT_EQ(attribute(d, "dilation").as_map().at("W"), Value(1));
        // valid, effective filter 13: the natural 6 - 1 + 13 = 18 with no pad.
        EXPECT_EQ(signed_of(d), (A4{0, 0, 0, 0}));
        EXPECT_EQ(d.params.size(), bias ? 2u : 1u);
        EXPECT_EQ(d.shapes.weight_dl.contains("bias"), bias);
        EXPECT_EQ(d.formats.contains("bias"), bias);
    }
}

TEST(ConvTransposeKerasImport, ActivationQuantisersAndBadKernels) {
    // An activation follows as its own record, which carries the Keras name.
    const auto relu = keras_import(keras_layer(
        "Conv2DTranspose", R"({"filters": 3, "kernel_size": [3, 3], "strides": [2, 2], "padding": "valid",
            "data_format": "channels_last", "dilation_rate": [1, 1], "use_bias": true, "activation": "relu"})",
        {ramp({3, 3, 3, 2}), ramp({3})}, {1, 4, 4, 2}));
    // The convolution gives up the plain name and takes the suffix "_conv2d", so whatever refers
    // to the layer by its Keras name gets the output after the activation.
    ASSERT_EQ(relu.size(), 2u);
    EXPECT_EQ(relu[0].name, "tc_conv2d");
    EXPECT_EQ(relu[0].layer_type, AILayerType::CONV_TRANSPOSE);
    EXPECT_EQ(relu[1].name, "tc");
    EXPECT_NE(relu[1].layer_type, AILayerType::CONV_TRANSPOSE);

    // Only QConv2DTranspose reads its kernel quantiser; QConv2DTranspose215 stays float.
    const std::string q = R"({"filters": 3, "kernel_size": [3, 3], "strides": [1, 1], "padding": "valid",
        "data_format": "channels_last", "dilation_rate": [1, 1], "use_bias": false, "activation": "linear",
        "kernel_quantizer": {"class_name": "quantized_bits", "config": {"bits": 4, "integer": 0, "symmetric": 1,
        "alpha": 1, "keep_negative": true, "use_stochastic_rounding": false}}, "bias_quantizer": null})";
    // The same config goes to both classes, so the class name alone decides whether the quantiser
    // counts. For the plain one the weights must also come through unchanged.
    const auto quantised = keras_import(keras_layer("QConv2DTranspose", q, {ramp({3, 3, 3, 2})}, {1, 4, 4, 2}));
    ASSERT_EQ(quantised.size(), 1u);
    EXPECT_EQ(quantised[0].layer_type, AILayerType::CONV_TRANSPOSE);
    EXPECT_NE(*quantised[0].formats.at("weights"), *AIFormat::get_default_float32());
    const auto plain = keras_import(keras_layer("QConv2DTranspose215", q, {ramp({3, 3, 3, 2})}, {1, 4, 4, 2}));
    EXPECT_EQ(*plain[0].formats.at("weights"), *AIFormat::get_default_float32());
    EXPECT_EQ(plain[0].params[0].value.as_array()->to_doubles(), ramp({3, 3, 3, 2})->to_doubles());

    // A kernel with five axes is refused, and the message must show the full shape that was found.
    const auto five = [] {
        keras_import(keras_layer("Conv2DTranspose", conv_config("[3, 3]", "[1, 1]", "same", ""), {ramp({3, 3, 1, 16, 8}), ramp({16})},
                                 {1, 4, 4, 8}));
    };
    EXPECT_THROW(five(), InvalidModelError);
    // The kernel and the input shape agree with each other here, so the data_format is what the
    // import objects to. The message has to give both the layer's name and its class.
    const auto channels_first = [] {
        keras_import(keras_layer("Conv2DTranspose",
                                 R"({"filters": 3, "kernel_size": [3, 3], "strides": [1, 1], "padding": "valid",
                                     "data_format": "channels_first", "dilation_rate": [1, 1], "use_bias": false,
                                     "activation": "linear"})",
                                 {ramp({3, 3, 3, 2})}, {1, 2, 4, 4}));
    };
    EXPECT_NE(message_of<NotImplementedError>(channels_first).find("Keras layer 'tc' (Conv2DTranspose): data_format "
                                                                   "channels_first"),
              std::string::npos)
        << message_of<NotImplementedError>(channels_first);
    EXPECT_NE(message_of<InvalidModelError>(five).find("Shape of weights is (3, 3, 1, 16, 8)"), std::string::npos) << message_of<InvalidModelError>(five);
    // Keras never writes groups for a transposed convolution: a file that does is refused.
    const auto grouped = [] {
        keras_import(keras_layer("Conv2DTranspose",
                                 R"({"filters": 4, "kernel_size": [3, 3], "strides": [1, 1], "padding": "valid",
                                     "data_format": "channels_last", "dilation_rate": [1, 1], "groups": 2,
                                     "use_bias": false, "activation": "linear"})",
                                 {ramp({3, 3, 4, 4})}, {1, 4, 4, 4}));
    };
    // The whole text is compared, not just a part of it, so a change of wording in the import has
    // to be made here too.
    EXPECT_EQ(message_of<NotImplementedError>(grouped),
              "Keras layer 'tc' (Conv2DTranspose): groups 2 (a Keras transposed convolution takes no groups; Keras writes "
              "1 or nothing)");
}

// ---------------- descriptions ----------------

TEST(ConvTransposeDescription, EachFormatsOperatorsAndTheirNotes) {
    // The lists are compared in order, so adding or moving a supported layer name means changing
    // this test as well.
    EXPECT_EQ(ConvTranspose::class_record.supported_layers(DLFramework::KERAS),
              (std::vector<std::string>{"Conv2DTranspose", "QConv2DTranspose", "QConv2DTranspose215", "Conv1DTranspose"}));
    EXPECT_EQ(ConvTranspose::class_record.supported_layers(DLFramework::ONNX), std::vector<std::string>{"ConvTranspose"});
    EXPECT_EQ(ConvTranspose::class_record.supported_layers(DLFramework::TFLITE), std::vector<std::string>{"TRANSPOSE_CONV"});

    // get_description fills in the descriptor it is given, choosing by the operator name and
    // framework set in the constructor. Each operator therefore starts from a fresh descriptor,
    // and notes or types can't carry over from one to the next.
    OperatorDescriptor q("QConv2DTranspose", DLFramework::KERAS);
    ConvTranspose::get_description(q);
    EXPECT_EQ(q.get_notes(), (std::vector<std::string>{"Custom Keras layer from **QKeras** framework",
                                                       "Padding must be valid", "Stride must be (1, 1)"}));
    EXPECT_EQ(q.get_input_data_types(), (std::vector<std::string>{"float32", "int8", "binary"}));
    EXPECT_EQ(q.get_external_refs(), std::vector<std::string>{"X_MARLO_AI_DQNN"});
    EXPECT_TRUE(q.get_fused_activations().empty());

    OperatorDescriptor k("Conv2DTranspose", DLFramework::KERAS);
    ConvTranspose::get_description(k);
    EXPECT_EQ(k.get_input_data_types(), (std::vector<std::string>{"float32", "int8", "uint8"}));
    // The count is asserted first because front() on an empty vector would be undefined behaviour.
    ASSERT_EQ(k.get_fused_activations().size(), 18u);
    EXPECT_EQ(k.get_fused_activations().front(), "gelu");
    EXPECT_EQ(k.get_notes().size(), 2u);
    EXPECT_EQ(ConvTranspose::_get_keras_short_name(k), "layers.Conv2DTranspose");

    // The ONNX operator gets its own narrower description: float32 input only and no fused
    // activations, unlike the Keras layer above.
    OperatorDescriptor o("ConvTranspose", DLFramework::ONNX);
    ConvTranspose::get_description(o);
    EXPECT_EQ(o.get_input_data_types(), std::vector<std::string>{"float32"});
    EXPECT_TRUE(o.get_fused_activations().empty());
    EXPECT_EQ(o.get_category(), "convolutional layer");
}

}  // namespace ct_imports
}  // namespace corvane
