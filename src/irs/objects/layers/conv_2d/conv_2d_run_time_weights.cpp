/*
 * Carries a two-dimensional convolution whose weights arrive as an input tensor through its whole
 * life: ONNX import, shapes, formats, C parameters and ONNX export. The import validates the node
 * and writes a layer description, and the attributes stored there are what the later steps read.
 * Shape computation checks the inputs against these attributes and derives the output size. The C
 * check then accepts 32-bit floats only and tests the weights' layout, so it needs formats and
 * shapes to be settled first. The export rebuilds a Conv node with the reshapes and transposes its
 * tensors need. Spatial pairs are held as (height, width) and pads as (top, left, bottom, right).
 */
#include "irs/objects/layers/conv_2d/conv_2d_run_time_weights.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

// These names go to the base constructor. input_dilations is missing here because it is passed in
// a separate list: a layer holds it only when its input is dilated.
const std::vector<std::string> kAttributes = {"run_time_weights", "kernel", "strides", "dilations", "pads",
                                              "out_channels", "groups"};

// The description is taken by value, so the caller's copy keeps its own layer type.
AILayerDescription as_conv(AILayerDescription d) {
    d.layer_type = AILayerType::CONV_2D;
    return d;
}

// A value that is not a list, such as an absent attribute, gives an empty vector. Callers test the
// length, which turns a missing attribute into an error or a default.
std::vector<std::int64_t> ints_of(const Value& v) {
    std::vector<std::int64_t> out;
    if (!v.is_list()) return out;
    for (const Value& e : v.as_list()) out.push_back(e.as_int());
    return out;
}

// A record of the weights as channels alone (no spatial axis, a batch of at most one): the
// flattened form, in the model's (O, C / groups, FH, FW) order.
bool flat_weights(const AIShape& w, std::int64_t count) {
    // With 16 output channels, 4 input channels per group and a 3 x 3 filter the count is 576. CH
    // must be 576 and so must the sample size, which rules out any further axis above one.
    return w.get_value(AIShapeMap::CH, 1) == count && w.get_sample_size() == count &&
           w.get_value(AIShapeMap::BATCH, 1) == 1;
}

// The fallback serves only an absent attribute. One that is present but not a list comes back
// empty and is left to the caller's length tests.
std::vector<std::int64_t> attr_ints(const ValueMap& attr, const std::string& name, std::vector<std::int64_t> fallback) {
    const auto it = attr.find(name);
    return it == attr.end() ? fallback : ints_of(it->second);
}

}  // namespace

// An absent or non-integer attribute counts as one group. The range is not tested here:
// compute_shapes refuses values below one, and the other users clamp before they divide.
std::int64_t Conv2DRunTimeWeights::groups() const {
    const Value g = get_attribute("groups", Value(std::int64_t{1}));
    return g.is_int() ? g.as_int() : 1;
}

// Anything but two values reads as (1, 1), so callers can index both entries without a test.
std::vector<std::int64_t> Conv2DRunTimeWeights::input_dilations() const {
    const auto v = ints_of(get_attribute("input_dilations", Value()));
    return v.size() == 2 ? v : std::vector<std::int64_t>{1, 1};
}

bool Conv2DRunTimeWeights::input_dilated() const { return input_dilations() != std::vector<std::int64_t>{1, 1}; }

Conv2DRunTimeWeights::Conv2DRunTimeWeights(AILayerDescription description)
    : AILayer(as_conv(std::move(description)), kAttributes, std::vector<std::string>{"input_dilations"}) {}

// The cost is unknown, not zero, when a shape or the filter size is missing.
std::optional<ValueMap> Conv2DRunTimeWeights::_get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) {
    if (in_shapes.empty() || !in_shapes[0] || out_shapes.empty() || !out_shapes[0]) return std::nullopt;
    const auto k = ints_of(get_attribute("kernel"));
    if (k.size() != 2) return std::nullopt;
    const std::int64_t points = out_shapes[0]->get_sample_size();
    // Each output value reads only the channels of its own group. The clamp keeps a group count of
    // zero from dividing.
    const std::int64_t c = in_shapes[0]->get_value(AIShapeMap::CH, 1) / std::max<std::int64_t>(groups(), 1);
    // Example: a 16 x 10 x 10 output has 1600 points. With 8 input channels in 2 groups and a 3 x
    // 3 filter, each point takes 4 * 3 * 3 = 36 products, 57600 in all. A third input, the bias,
    // adds one operation per point and makes it 59200.
    return _to_complexity(points * c * k[0] * k[1] + (in_shapes.size() > 2 ? points : 0));
}

AILayer::ComputedShapes Conv2DRunTimeWeights::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                             const std::optional<ValueArrays>&) {
    // The count is tested before any entry is read, and the bias entry is looked at only when
    // there are three inputs.
    if (input_shapes.size() < 2 || input_shapes.size() > 3 || !input_shapes[0] || !input_shapes[1] ||
        (input_shapes.size() == 3 && !input_shapes[2]))
        throw InvalidModelError(fmt::format("Conv2D {}: needs the data, the weights and at most a bias; has {} inputs",
                                            get_name(), input_shapes.size()));
    const AIShape& x = *input_shapes[0];
    const auto k = ints_of(get_attribute("kernel"));
    const auto s = ints_of(get_attribute("strides"));
    const auto d = ints_of(get_attribute("dilations"));
    const auto p = ints_of(get_attribute("pads"));
    const std::int64_t o = get_attribute("out_channels").as_int();
    if (k.size() != 2 || s.size() != 2 || d.size() != 2 || p.size() != 4)
        throw AssertionError(fmt::format("Conv2D {}: kernel, strides, dilations or pads of the wrong length", get_name()));
    // Minus one stands for an axis the shape does not have, so the test for positive sizes below
    // catches absent and unknown axes alike.
    const std::int64_t c = x.get_value(AIShapeMap::CH, -1);
    const auto id = input_dilations();
    std::int64_t in[2] = {x.get_value(AIShapeMap::H, -1), x.get_value(AIShapeMap::W, -1)};
    if (id[0] < 1 || id[1] < 1)
        throw AssertionError(fmt::format("Conv2D {}: input dilations {} below one", get_name(), id));
    if (c <= 0 || in[0] <= 0 || in[1] <= 0)
        throw InvalidModelError(fmt::format("Conv2D {}: the data input {} has no known channel, height and width",
                                            get_name(), x.str()));
    const std::int64_t g = groups();
    // The test for g below one comes first, so neither remainder is taken by zero.
    if (g < 1 || c % g != 0 || o % g != 0)
        throw InvalidModelError(fmt::format("Conv2D {}: {} groups do not divide its {} input and {} output channels",
                                            get_name(), g, c, o));
    // Only the number of values is compared, because the weights' axes may be labelled in several
    // ways at this point. Weights of the right count in another order pass here;
    // check_c_implementation looks at the layout later. The batch is multiplied in because the
    // sample size leaves it out.
    if (input_shapes[1]->get_sample_size() * input_shapes[1]->get_value(AIShapeMap::BATCH, 1) != o * (c / g) * k[0] * k[1])
        throw InvalidModelError(fmt::format("Conv2D {}: the weights {} are not ({}, {}, {}, {}) for the data input {}",
                                            get_name(), input_shapes[1]->str(), o, c / g, k[0], k[1], x.str()));
    if (input_shapes.size() == 3 &&
        input_shapes[2]->get_sample_size() * input_shapes[2]->get_value(AIShapeMap::BATCH, 1) != o)
        throw InvalidModelError(fmt::format("Conv2D {}: the bias {} is not one value per output channel ({})",
                                            get_name(), input_shapes[2]->str(), o));
    std::int64_t out[2];
    for (int a = 0; a < 2; ++a) {
        // A dilated input spans its elements and the zeros between them.
        in[a] = (in[a] - 1) * id[a] + 1;
        // A filter of 3 with dilation 2 touches positions 0, 2 and 4, so it reaches over 5.
        const std::int64_t reach = (k[a] - 1) * d[a] + 1;
        // Pads are ordered (top, left, bottom, right), so entries a and a + 2 are the two ends of
        // the same axis.
        const std::int64_t padded = in[a] + p[a] + p[a + 2];
        if (padded < reach)
            throw InvalidModelError(fmt::format("Conv2D {}: the filter reaches {} along {}, the padded input holds {}",
                                                get_name(), reach, a == 0 ? "H" : "W", padded));
        // The division rounds down and drops a last partial step. Example: 4 elements with input
        // dilation 2 span 7, pads of 1 and 1 make 9, and a reach of 5 with stride 2 gives (9 - 5)
        // / 2 + 1 = 3.
        out[a] = (padded - reach) / s[a] + 1;
    }
    // Starting from a copy of the data shape keeps its batch and any other axis; only CH, H and W
    // are replaced.
    auto y = std::make_shared<AIShape>(x);
    y->set_value(AIShapeMap::CH, o);
    y->set_value(AIShapeMap::H, out[0]);
    y->set_value(AIShapeMap::W, out[1]);
    ComputedShapes result;
    result.input_shapes = input_shapes;
    result.output_shapes = {y};
    return result;
}

AIFormatMap Conv2DRunTimeWeights::compute_formats(AIGraph& graph, bool skip_out_formats) {
    // The base is always told to skip the outputs, so the output format is settled below: float32,
    // unless the map already holds one or the caller wants none.
    AIFormatMap formats = AILayer::compute_formats(graph, true);
    if (!skip_out_formats && !formats.contains("out_0"))
        formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    return formats;
}

// Refuses what the kernel cannot run and otherwise fixes the C formats and shapes. The steps are
// ordered: the C shapes must be set before they are read back for the layout test.
void Conv2DRunTimeWeights::check_c_implementation(const OptimizationObjective*, Context*) {
    const std::size_t n_in = get_shapes(Direction::INPUT, Implementation::DL).size();
    for (std::size_t i = 0; i < n_in; ++i) {
        const std::string key = fmt::format("in_{}", i);
        const AIFormatPtr f = get_format(key);
        // A missing format is refused like a wrong one, and the message then says so instead of
        // reading a null pointer.
        if (!f || !f->is_float() || f->get_bit_size() != 32)
            throw NotImplementedError(fmt::format("Conv2D {}: its input {} is {}; a convolution with run-time weights "
                                                  "is built for float32 tensors",
                                                  get_name(), i, f ? f->str() : std::string("of no format")));
        set_format("c_" + key, AIFormat::get_default_float32());
    }
    const AIFormatPtr out = get_format("out_0");
    if (!out || !out->is_float() || out->get_bit_size() != 32)
        throw NotImplementedError(fmt::format("Conv2D {}: its output is {}; a convolution with run-time weights is "
                                              "built for float32 tensors",
                                              get_name(), out ? out->str() : std::string("of no format")));
    set_format("c_out_0", AIFormat::get_default_float32());
    _set_c_activation_shapes();
    // The kernel reads the weights' record as (n, h, w, ch) = (O, FH, FW, C / groups), the output
    // channels on the axes before H (a batch of one, a D axis), or as channels alone holding the
    // model's order (the flattened form computed weights are given): a producer that leaves them
    // otherwise (a reshape of other axes) would stop the layer at run time.
    const ShapeList& c_ins = get_shapes(Direction::INPUT, Implementation::C);
    const auto k = ints_of(get_attribute("kernel"));
    if (c_ins.size() < 2 || !c_ins[0] || !c_ins[1] || k.size() != 2)
        throw AssertionError(fmt::format("Conv2D {} has no C shapes of its data and weights", get_name()));
    const AIShape& w = *c_ins[1];
    const std::int64_t o = get_attribute("out_channels").as_int();
    const std::int64_t c = c_ins[0]->get_value(AIShapeMap::CH, 1) / std::max<std::int64_t>(groups(), 1);
    const std::int64_t count = o * c * k[0] * k[1];
    // An axis the record lacks reads as 1, so a 1 x 1 filter needs no H or W axis to count as
    // shaped.
    const bool shaped = w.get_value(AIShapeMap::H, 1) == k[0] && w.get_value(AIShapeMap::W, 1) == k[1] &&
                        w.get_value(AIShapeMap::CH, 1) == c;
    // The shaped test says nothing of the output channels. The total count covers them: with H, W
    // and CH fixed, the remaining axes must multiply to the number of output channels.
    if (w.get_sample_size() * w.get_value(AIShapeMap::BATCH, 1) != count || !(shaped || flat_weights(w, count)))
        throw NotImplementedError(fmt::format("Conv2D {}: its weights arrive as {}, not as (out channels {}, in "
                                              "channels {}, {} x {}) the kernel reads",
                                              get_name(), w.str(), o, c, k[0], k[1]));
}

std::vector<std::string> Conv2DRunTimeWeights::get_c_functions() const {
    // The names are fixed because check_c_implementation lets only float32 data, weights and
    // output through.
    return {"conv2d_rtw", "forward_conv2d_rtw_if32of32wf32", "conv2d_rtw", ""};
}

std::pair<std::vector<std::string>, std::vector<CConf>> Conv2DRunTimeWeights::render_layer_params(const CConf&) {
    const auto k = ints_of(get_attribute("kernel"));
    const auto s = ints_of(get_attribute("strides"));
    const auto d = ints_of(get_attribute("dilations"));
    const auto p = ints_of(get_attribute("pads"));
    if (k.size() != 2 || s.size() != 2 || d.size() != 2 || p.size() != 4)
        throw AssertionError(fmt::format("Conv2D {}: kernel, strides, dilations or pads of the wrong length", get_name()));
    // The attributes hold (height, width) while these fields are written width first, so each pair
    // is swapped: a kernel of (3, 5) is rendered as 5, 3.
    std::vector<std::string> fields =
        _render_shape_2d({"filter", "filter_stride", "dilation"}, {{k[1], k[0]}, {s[1], s[0]}, {d[1], d[0]}});
    const auto g = _render_scalar({"groups"}, {std::to_string(groups())});
    fields.insert(fields.end(), g.begin(), g.end());
    // (top, left, bottom, right): the kernel reads the first two.
    const auto pad = _render_shape_4d({"filter_pad"}, {ShapeValues{p[0], p[1], p[2], p[3]}});
    fields.insert(fields.end(), pad.begin(), pad.end());
    // Left out when undilated: the field reads (0, 0) as (1, 1).
    if (input_dilated()) {
        // The same swap to width first as for the filter, stride and dilation.
        const auto id = input_dilations();
        const auto dil = _render_shape_2d({"input_dilation"}, {{id[1], id[0]}});
        fields.insert(fields.end(), dil.begin(), dil.end());
    }
    return {fields, {}};
}

OnnxTensorNode Conv2DRunTimeWeights::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors,
                                                          std::int64_t index, const std::vector<AILayerPtr>& inputs,
                                                          bool, bool) {
    const ShapeList& ins = get_shapes(Direction::INPUT);
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    if (tensors.size() < 2 || ins.size() < 2 || !ins[0] || !ins[1] || outs.empty() || !outs.front())
        throw AssertionError(fmt::format("ONNX export of {}: no data and weights tensors or no shapes", get_name()));
    const std::string base = fmt::format("Conv_{}", index);
    OnnxTensorNode out;
    // ONNX Conv reads (N, C, H, W) data and (O, C, FH, FW) weights: tensors the export holds
    // channel last are moved there and the output back.
    auto last = [](const AIShapePtr& s) { return s->size() == 4 && s->is_channel_last() && !s->is_channel_first(); };
    // A working copy of the input names. Each step below that adds a node replaces the entry with
    // that node's output, so the Conv at the end reads the last tensor of each chain.
    std::vector<std::string> reads = tensors;
    // The weights may hold a batch axis of one in front of their own four: a Reshape to the
    // four (channel last or first as they are held) goes first.
    // Weights read straight from a graph input that the export left without a layout move hold
    // the model's own (O, C, FH, FW) order, whatever axes the export gives that input.
    // Flattened weights hold the model's order too.
    const auto k = ints_of(get_attribute("kernel"));
    const std::int64_t o = get_attribute("out_channels").as_int();
    const std::int64_t c = ins[0]->get_value(AIShapeMap::CH, 1) / std::max<std::int64_t>(groups(), 1);
    // The kernel length is tested first because k[0] and k[1] are read in the same expression.
    const bool flat = k.size() == 2 && flat_weights(*ins[1], o * c * k[0] * k[1]);
    const bool from_input = inputs.size() > 1 && inputs[1] && inputs[1]->is_input();
    // Three cases count as the model's own order: a graph input whose shape has other than four
    // axes, flattened weights, and a shape that also reads as channel first. The rest is channel
    // last and gets a Transpose below.
    const bool w_last = !(from_input && ins[1]->size() != 4) && !flat && ins[1]->is_channel_last() &&
                        !ins[1]->is_channel_first();
    if (ins[1]->size() != 4 || flat) {
        // The target follows the order in which the values already lie, because a Reshape moves no
        // data. Writing the model's order for channel-last weights would mix up the values.
        const std::vector<std::int64_t> four =
            w_last ? std::vector<std::int64_t>{o, k[0], k[1], c} : std::vector<std::int64_t>{o, c, k[0], k[1]};
        onnx::TensorProto sizes;
        sizes.set_name(base + "_weights_shape");
        sizes.set_data_type(onnx::TensorProto::INT64);
        sizes.add_dims(4);
        for (std::int64_t v : four) sizes.add_int64_data(v);
        const std::string shaped = base + "_weights_4d";
        out.nodes.push_back(onnx_node("Reshape", {tensors[1], sizes.name()}, {shaped}, shaped));
        // The tensor is moved only after its name has gone into the node; the other initializers
        // here follow the same order.
        out.initializers.push_back(std::move(sizes));
        reads[1] = shaped;
    }
    // A constant bias was folded into the layer's parameters before the export: the Conv reads
    // it back as an initialiser of (O) values, or the export would run without it.
    bool folded_bias = false;
    for (const auto& record : get_params()) {
        // Port 2 is the bias input; records of other ports are passed over.
        if (!record || !record->contains("port") || record->at("port").as_int() != 2) continue;
        // Exactly data and weights must be present, so that the name appended below lands in the
        // third place, where Conv reads its bias.
        if (reads.size() != 2 || !record->contains("model_values"))
            throw NotImplementedError(fmt::format("ONNX export of {}: a constant bias that is not float values beside "
                                                  "the data and weights",
                                                  get_name()));
        const NdArray& values = *record->at("model_values").as_array();
        if (values.size() != o)
            throw AssertionError(fmt::format("ONNX export of {}: a constant bias of {} values for {} output channels",
                                             get_name(), values.size(), o));
        out.initializers.push_back(onnx_float_tensor(base + "_bias", values.reshape({o})));
        reads.push_back(base + "_bias");
        // After the append there are three names, so the size test alone would also reshape this
        // bias. The flag keeps it out, as it already has one axis.
        folded_bias = true;
    }
    // ONNX Conv reads its bias as (O): the code holds it as (1, O), the batch axis of one first.
    if (!folded_bias && reads.size() > 2 && ins.size() > 2 && ins[2] && ins[2]->size() != 1) {
        onnx::TensorProto sizes;
        sizes.set_name(base + "_bias_shape");
        sizes.set_data_type(onnx::TensorProto::INT64);
        sizes.add_dims(1);
        sizes.add_int64_data(o);
        const std::string shaped = base + "_bias_1d";
        out.nodes.push_back(onnx_node("Reshape", {reads[2], sizes.name()}, {shaped}, shaped));
        out.initializers.push_back(std::move(sizes));
        reads[2] = shaped;
    }
    // A batch above one is held as samples behind a leading axis of one, (1, N, H, W, C): the
    // Conv reads (N, H, W, C) and its output gets the leading axis back.
    auto samples = [](const AIShapePtr& s) {
        return s->size() == 5 && s->get_values().front() == 1 && s->is_channel_last() && !s->is_channel_first();
    };
    // Input and output must both have this form, since the leading axis removed in front of the
    // Conv is put back behind it.
    const bool batch_axis = samples(ins[0]) && samples(outs.front());
    if (batch_axis) {
        // Example: (1, 8, 32, 32, 3) becomes (8, 32, 32, 3), which the Transpose below can then
        // treat like any other channel-last data.
        const auto v = ins[0]->get_values();
        onnx::TensorProto sizes = onnx_int64_tensor(base + "_samples_shape", {v[1], v[2], v[3], v[4]});
        const std::string shaped = base + "_samples";
        out.nodes.push_back(onnx_node("Reshape", {reads[0], sizes.name()}, {shaped}, shaped));
        out.initializers.push_back(std::move(sizes));
        reads[0] = shaped;
    }
    // This has to follow the reshapes, because the permutation names exactly four axes. The bias
    // has no layout to move and is left out of the loop.
    for (std::size_t i = 0; i < 2; ++i)
        if (i == 0 ? last(ins[0]) || batch_axis : w_last) {
            const std::string moved = fmt::format("{}_in_{}_chfirst", base, i);
            onnx::NodeProto t = onnx_node("Transpose", {reads[i]}, {moved}, moved);
            // Channel last to channel first: (8, 32, 32, 3) becomes (8, 3, 32, 32).
            add_onnx_attribute(t, "perm", std::vector<std::int64_t>{0, 3, 1, 2});
            out.nodes.push_back(std::move(t));
            reads[i] = moved;
        }
    auto pads = ints_of(get_attribute("pads"));
    if (input_dilated() && pads.size() == 4) {
        // ONNX Conv has no input dilation: the data is spread with zeros (nearest Resize times a
        // mask of ones where an element landed), then padded or cut (Pad takes negative pads),
        // and the Conv pads nothing. The Resize leaves id - 1 zeros after the last element.
        const auto id = input_dilations();
        // The sizes are looked up by axis label, not position, so they hold whichever layout the
        // shape has. The tensor itself is channel first by now, which the scales and the mask
        // below rely on.
        const std::int64_t h = ins[0]->get_value(AIShapeMap::H, 1) * id[0];
        const std::int64_t w = ins[0]->get_value(AIShapeMap::W, 1) * id[1];
        onnx::TensorProto scales;
        scales.set_name(base + "_input_dilation_scales");
        scales.set_data_type(onnx::TensorProto::FLOAT);
        scales.add_dims(4);
        for (std::int64_t v : {std::int64_t{1}, std::int64_t{1}, id[0], id[1]})
            scales.add_float_data(static_cast<float>(v));
        const std::string repeated = base + "_repeated";
        onnx::NodeProto resize = onnx_node("Resize", {reads[0], "", scales.name()}, {repeated}, repeated);
        add_onnx_attribute(resize, "mode", std::string("nearest"));
        // With these modes output position i copies input position i / id, rounded down. For
        // dilation 2 and 4 elements the sources are 0, 0, 1, 1, 2, 2, 3, 3, so each element first
        // lands on a multiple of the dilation.
        add_onnx_attribute(resize, "coordinate_transformation_mode", std::string("asymmetric"));
        add_onnx_attribute(resize, "nearest_mode", std::string("floor"));
        out.nodes.push_back(std::move(resize));
        out.initializers.push_back(std::move(scales));
        onnx::TensorProto mask;
        mask.set_name(base + "_input_dilation_mask");
        mask.set_data_type(onnx::TensorProto::FLOAT);
        for (std::int64_t d : {std::int64_t{1}, std::int64_t{1}, h, w}) mask.add_dims(d);
        // The ones sit at those multiples, so the product keeps one copy of each element and
        // clears the repeats. The two leading dimensions of one broadcast over batch and channels.
        for (std::int64_t i = 0; i < h; ++i)
            for (std::int64_t j = 0; j < w; ++j) mask.add_float_data(i % id[0] == 0 && j % id[1] == 0 ? 1.0f : 0.0f);
        const std::string spread = base + "_zero_filled";
        out.nodes.push_back(onnx_node("Mul", {repeated, mask.name()}, {spread}, spread));
        out.initializers.push_back(std::move(mask));
        const std::string padded = base + "_zero_filled_padded";
        // Pad lists the starts of all axes and then the ends. The end pads drop the trailing
        // zeros: 4 elements with dilation 2 become 8, and pads of 1 and 1 give 1 + 8 + (1 - 1) =
        // 9, the padded size compute_shapes finds.
        onnx::TensorProto sizes = onnx_int64_tensor(
            base + "_input_dilation_pads", {0, 0, pads[0], pads[1], 0, 0, pads[2] - (id[0] - 1), pads[3] - (id[1] - 1)});
        out.nodes.push_back(onnx_node("Pad", {spread, sizes.name()}, {padded}, padded));
        out.initializers.push_back(std::move(sizes));
        reads[0] = padded;
        // The padding is now in the data; leaving the values would make the Conv pad a second
        // time.
        pads.assign(4, 0);
    }
    const bool out_last = last(outs.front()) || batch_axis;
    // Whichever path is taken, the last tensor must be named with _out_0, because the declared
    // output uses that name.
    const std::string made = out_last ? base + "_chfirst" : base + "_out_0";
    onnx::NodeProto node = onnx_node("Conv", reads, {made}, base);
    add_onnx_attribute(node, "dilations", ints_of(get_attribute("dilations")));
    add_onnx_attribute(node, "strides", ints_of(get_attribute("strides")));
    add_onnx_attribute(node, "pads", pads);
    add_onnx_attribute(node, "kernel_shape", ints_of(get_attribute("kernel")));
    // One group is the ONNX default, so the attribute is written only for other counts.
    if (groups() != 1) add_onnx_attribute(node, "group", groups());
    out.nodes.push_back(std::move(node));
    if (out_last) {
        const std::string moved = batch_axis ? base + "_samples_chlast" : base + "_out_0";
        onnx::NodeProto t = onnx_node("Transpose", {made}, {moved}, base + "_chlast");
        // The inverse of the permutation applied to the inputs: (N, C, H, W) back to (N, H, W, C).
        add_onnx_attribute(t, "perm", std::vector<std::int64_t>{0, 2, 3, 1});
        out.nodes.push_back(std::move(t));
        if (batch_axis) {
            // The target is the layer's own output shape, which still has the leading axis of one.
            onnx::TensorProto sizes = onnx_int64_tensor(base + "_out_shape", outs.front()->get_values());
            out.nodes.push_back(onnx_node("Reshape", {moved, sizes.name()}, {base + "_out_0"}, base + "_out_0"));
            out.initializers.push_back(std::move(sizes));
        }
    }
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx::TensorProto::FLOAT, outs.front()->get_values()));
    return out;
}

// Turns a Conv node into one layer description. Sizes come from the input shapes, and the tests
// run in an order that lets later steps index freely: first the ranks, then the groups, then the
// filter and the remaining attributes.
std::vector<AILayerDescription> Conv2DRunTimeWeights::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& info = call.layer_info.as_map();
    const ValueMap& attr = info.at("attr").as_map();
    const ValueList& shapes = info.at("inp_shapes").as_list();
    // This throws on every call, so the code after a refused condition can rely on the opposite.
    const auto refuse = [&](const std::string& why) {
        throw NotImplementedError(fmt::format("Conv {}: its weights are known only at run time; {}", call.layer_name, why));
    };
    if (shapes.size() < 2 || !shapes[0].is_list() || !shapes[1].is_list())
        refuse("the sizes of its data and weights are not known");
    const auto x = ints_of(shapes[0]);
    auto w = ints_of(shapes[1]);
    const std::int64_t group = attr.contains("group") ? attr.at("group").as_int() : 1;
    if (x.size() != 4) refuse(fmt::format("the data {} is not 2-D", x));
    // Group is tested against one first, which keeps the remainder from dividing by zero.
    if (group < 1 || x[1] % group != 0)
        throw InvalidModelError(fmt::format("Conv {}: group {} does not divide the {} channels of the data {}",
                                            call.layer_name, group, x[1], x));
    // Computed weights come flattened to (1, count) with the filter stated: the output channels
    // are what the count leaves.
    if (w.size() == 2 && w[0] == 1) {
        const auto stated = attr_ints(attr, "kernel_shape", {});
        // The number of values one output channel takes. Without a kernel_shape of two entries it
        // stays 0, and the next test refuses the node before dividing by it.
        const std::int64_t per = stated.size() == 2 ? (x[1] / group) * stated[0] * stated[1] : 0;
        if (per <= 0 || w[1] % per != 0)
            refuse(fmt::format("its flattened weights {} do not fit kernel_shape {}", w, stated));
        // Example: 8 channels in 2 groups with a 3 x 3 filter take 4 * 3 * 3 = 36 values per
        // output channel, so (1, 576) becomes (16, 4, 3, 3). From here on w has the same form as
        // weights given with four axes.
        w = {w[1] / per, x[1] / group, stated[0], stated[1]};
    }
    if (w.size() != 4) refuse(fmt::format("the data {} and weights {} are not 2-D", x, w));
    if (w[0] % group != 0)
        throw InvalidModelError(fmt::format("Conv {}: group {} does not divide the {} output channels of the weights {}",
                                            call.layer_name, group, w[0], w));
    // A port without a recorded format passes; only a format known not to be float is refused.
    for (const char* port : {"in_0", "in_1", "in_2"})
        if (call.formats.contains(port) && !call.formats.at(port)->is_float())
            refuse(fmt::format("a convolution with run-time weights is built for float tensors, and its {} is {}", port,
                               call.formats.at(port)->str()));
    if (w[1] * group != x[1])
        throw InvalidModelError(fmt::format("Conv {}: the weights {} read {} input channels in each of {} groups, the "
                                            "data {} has {}", call.layer_name, w, w[1], group, x, x[1]));
    // The filter size is taken from the weights. A stated kernel_shape must agree with it, and an
    // absent one agrees by default.
    const std::vector<std::int64_t> kernel = {w[2], w[3]};
    if (attr_ints(attr, "kernel_shape", kernel) != kernel)
        throw InvalidModelError(fmt::format("Conv {}: kernel_shape {} does not match the weights {}", call.layer_name,
                                            attr_ints(attr, "kernel_shape", kernel), w));
    const auto strides = attr_ints(attr, "strides", {1, 1});
    const auto dilations = attr_ints(attr, "dilations", {1, 1});
    const auto pads = attr_ints(attr, "pads", {0, 0, 0, 0});
    // Only the rewrite of a transposed convolution states input dilations (its strides).
    const auto input_dilations = attr_ints(attr, "input_dilations", {1, 1});
    const bool dilated = input_dilations != std::vector<std::int64_t>{1, 1};
    // Explicit pads are required by now: the code below reads the pads attribute alone, and
    // another auto_pad mode would be lost without notice.
    if (const auto a = attr.find("auto_pad"); a != attr.end() && a->second.is_string() &&
                                              a->second.as_string() != "NOTSET")
        throw AssertionError(fmt::format("Conv {}: auto_pad {} should have been made explicit", call.layer_name,
                                         a->second.as_string()));
    if (strides.size() != 2 || dilations.size() != 2 || pads.size() != 4)
        throw InvalidModelError(fmt::format("Conv {}: strides {}, dilations {} or pads {} do not fit two spatial axes",
                                            call.layer_name, strides, dilations, pads));
    // Tested apart from the strides because compute_shapes and the export multiply by these
    // values, so zero or less has no meaning.
    if (input_dilations.size() != 2 || input_dilations[0] < 1 || input_dilations[1] < 1)
        throw InvalidModelError(fmt::format("Conv {}: input dilations {} are not two sizes of one or more",
                                            call.layer_name, input_dilations));
    // A dilated input may be cut (negative pads): the window then starts inside it.
    for (int a = 0; a < 2; ++a)
        if (strides[a] < 1 || dilations[a] < 1 || (!dilated && (pads[a] < 0 || pads[a + 2] < 0)) || kernel[a] < 1)
            throw InvalidModelError(fmt::format("Conv {}: strides {}, dilations {}, pads {} or kernel {} out of range",
                                                call.layer_name, strides, dilations, pads, kernel));
    auto list = [](const std::vector<std::int64_t>& v) {
        ValueList l;
        for (std::int64_t e : v) l.emplace_back(e);
        return Value(std::move(l));
    };
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::CONV_2D;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("run_time_weights", Value(std::int64_t{1}));
    d.attributes->insert_or_assign("kernel", list(kernel));
    d.attributes->insert_or_assign("strides", list(strides));
    d.attributes->insert_or_assign("dilations", list(dilations));
    d.attributes->insert_or_assign("pads", list(pads));
    // The output channels are stored because later steps check the weights' count and layout
    // against them and cannot rely on the axes alone.
    d.attributes->insert_or_assign("out_channels", Value(w[0]));
    d.attributes->insert_or_assign("groups", Value(group));
    // Written only when it matters; input_dilations() reads an absent attribute as (1, 1).
    if (dilated) d.attributes->insert_or_assign("input_dilations", list(input_dilations));
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    return {std::move(d)};
}

// Registers the class with its constructor and ONNX import. The operator lists are empty and the
// Keras and custom-object hooks do nothing, so this record offers no other way in. General
// behaviour comes from the AILayer record named as its base.
const LayerClassInfo Conv2DRunTimeWeights::class_record{
    .name = "Conv2DRunTimeWeights",
    .layer_type = AILayerType::CONV_2D,
    .operators = {{}, {}, {}},
    .construct = &construct_layer<Conv2DRunTimeWeights>,
    .import_onnx_layer = &Conv2DRunTimeWeights::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .bases = {&AILayer::class_record},
};

}  // namespace corvane
