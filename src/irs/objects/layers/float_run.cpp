/*
 * Computes what a layer would give in real numbers for one sample, from its input values,
 * attributes and parameters. float_run_outputs is the way in: it asks float_run_refusal whether
 * the class and operation are covered, checks the inputs, picks a function by class name and gives
 * the result the layer's declared output shape. Several functions first reshape the input to the
 * layer's own input shape, since they find axes by name in that shape. Quantised convolution
 * weights, biases and anchors pass through real_param, which turns codes into real values. What
 * cannot be computed faithfully is thrown as FloatRunDeclined with the layer's name. The
 * activation path changes the layer's attributes for a while and restores them.
 */
#include "irs/objects/layers/float_run.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layers/bases/nonlinear_functions.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "irs/objects/layers/eltwise/eltwise.hpp"
#include "irs/objects/layers/reduce/reduce.hpp"
#include "irs/objects/layers/slice/slice.hpp"
#include "utilities/quantization.hpp"

namespace corvane {

namespace {

// This name is the key for both the acceptance test and the dispatch, so the strings compared in
// the two places have to stay the same.
const std::string& class_name(const AILayer& layer) { return layer.class_info().name; }

// Classes whose output holds the input's values in another shape.
const std::set<std::string>& reshaping_classes() {
    // These classes have no branch of their own in float_run_outputs: they reach its final else,
    // which copies the values and leaves the new shape to the closing reshape.
    static const std::set<std::string> s = {"Reshape", "Identity", "Conversion", "Flatten"};
    return s;
}

// Element-wise operations the folding table lacks; their float semantics (numpy's).
using Binary = NdArray (*)(const NdArray&, const NdArray&);
// eltwise_float applies an entry pairwise from the left and converts the result to float32, so
// comparisons and logical operations end as 0.0 or 1.0.
const std::map<std::string, Binary>& extra_binary() {
    // Division is floored, not truncated: floor_div of -7 and 2 gives -4, and floor_mod gives 1,
    // with the sign of the divisor. The entry for xor reduces each side to a truth value before
    // comparing, so 2 and 5 give 0 although the numbers differ.
    static const std::map<std::string, Binary> t = {
        {"min", [](const NdArray& a, const NdArray& b) { return np::minimum(a, b); }},
        {"pow", [](const NdArray& a, const NdArray& b) { return np::power(a, b); }},
        {"squared_diff",
         [](const NdArray& a, const NdArray& b) {
             const NdArray d = np::subtract(a, b);
             return np::multiply(d, d);
         }},
        {"floor_div", [](const NdArray& a, const NdArray& b) { return np::floor(np::divide(a, b)); }},
        {"greater", [](const NdArray& a, const NdArray& b) { return np::greater(a, b); }},
        {"greaterorequal", [](const NdArray& a, const NdArray& b) { return np::greater_equal(a, b); }},
        {"less", [](const NdArray& a, const NdArray& b) { return np::less(a, b); }},
        {"lessorequal", [](const NdArray& a, const NdArray& b) { return np::less_equal(a, b); }},
        {"not_equal", [](const NdArray& a, const NdArray& b) { return np::not_equal(a, b); }},
        {"and", [](const NdArray& a, const NdArray& b) { return np::logical_and(a, b); }},
        {"or", [](const NdArray& a, const NdArray& b) { return np::logical_or(a, b); }},
        // "sum" is the addition the rewrites write (scale-and-offset and split layers).
        {"sum", [](const NdArray& a, const NdArray& b) { return np::add(a, b); }},
        {"floor_mod", [](const NdArray& a, const NdArray& b) { return np::mod(a, b); }},
        {"xor", [](const NdArray& a, const NdArray& b) { return np::not_equal(np::logical_or(a, a), np::logical_or(b, b)); }},
        {"atan2",
         [](const NdArray& a, const NdArray& b) {
             // Both operands are expanded to the common shape first, so that one flat index
             // addresses matching elements in both.
             const NdShape shape = broadcast_shapes(a.shape(), b.shape());
             const NdArray y = a.broadcast_to(shape), x = b.broadcast_to(shape);
             std::vector<double> v(static_cast<std::size_t>(y.size()));
             for (std::int64_t i = 0; i < y.size(); ++i)
                 v[static_cast<std::size_t>(i)] = std::atan2(static_cast<float>(y.get(i)), static_cast<float>(x.get(i)));
             return NdArray::from_doubles(v, shape, DType::Float32);
         }},
    };
    return t;
}
// Operations the element-wise folding computes (eltwise_values.cpp).
const std::set<std::string>& folded_binary() {
    static const std::set<std::string> s = {"mul", "add", "div", "equal", "max", "mod", "sub"};
    return s;
}

// The three names tested first are handled by nonlinearity_float itself. Other kinds, including
// those with their own branch there such as "log", are accepted only if the reference table lists
// them.
bool has_nl_function(const std::string& kind) {
    if (kind == "prelu" || kind == "identity" || kind == "square") return true;
    for (const auto& [k, f] : nl_reference_functions())
        if (k == kind) return true;
    return false;
}

// A missing or non-string attribute gives an empty kind instead of an error, which leaves the
// decision to the caller.
std::string kind_of_nl(const AILayer& layer) {
    const Value k = layer.get_attribute("nonlinearity", Value(std::string()));
    return k.is_string() ? k.as_string() : std::string();
}

NdArray f32(const NdArray& a) { return a.astype(DType::Float32); }

// The activation's reference function on `x`; the attributes it consumes are put back, so that
// the next sample finds them.
NdArray nonlinearity_float(AILayer& layer, const std::vector<std::shared_ptr<NdArray>>& inputs) {
    // at() throws if there is no input at all, but float_run_outputs has tested the first one
    // already.
    const NdArray& x = *inputs.at(0);
    const std::string kind = kind_of_nl(layer);
    if (kind == "identity") return x;
    if (kind == "prelu") {
        const ParamList& params = layer.get_params();
        if (params.empty() || !params.front()->contains("values"))
            throw FloatRunDeclined(fmt::format("IR reference: prelu layer {} has no constant slope", layer.get_name()));
        NdArray alpha = *params.front()->at("values").as_array();
        // A quantised slope holds integer codes, which have to become real values before they are
        // multiplied with real data.
        const AIFormatPtr fmt_a = layer.get_format("alpha", nullptr);
        if (fmt_a && fmt_a->is_quantized_integer(AIBitSizes::any()))
            alpha = quantization::dequantize_values(alpha, *fmt_a);
        alpha = f32(alpha);
        // The slope broadcasts over the leading axes of the data.
        NdShape s = alpha.shape();
        while (s.size() > 1 && s.front() == 1 && s.size() > std::size_t(x.ndim())) s.erase(s.begin());
        // With data of shape (10, 8), a slope of shape (1, 1, 1, 8) loses leading ones until its
        // rank is 2 and becomes (1, 8). Without this the product would take the higher rank of the
        // slope.
        alpha = alpha.reshape(s);
        // Elements at or above zero pass unchanged. NaN fails the comparison and stays NaN through
        // the product.
        return np::where(np::greater_equal(x, NdArray::scalar(0.0, DType::Float32)), x, np::multiply(alpha, x));
    }
    // The model's own functions: NaN for the arguments outside their domain, as TFLite gives
    // (the reference functions clamp their arguments for the integer tables).
    if (kind == "square") return f32(np::multiply(x, x));
    if (kind == "log") return f32(np::log(x));
    if (kind == "sqrt") return f32(np::sqrt(x));
    if (kind == "rsqrt") return f32(np::divide(NdArray::scalar(1.0, DType::Float32), np::sqrt(x)));
    // A full copy is taken before anything is changed, because the softmax branch below rewrites
    // "axis" and the reference function consumes attributes.
    const ValueMap saved = layer.get_attributes();
    NdArray in = x;
    if (kind == "softmax" || kind == "log_softmax") {
        // The axis as a position in the data (the attribute names the shape's axis).
        const ShapeList& shapes = layer.get_shapes(Direction::INPUT, Implementation::DL);
        // The last axis is the default when the layer has no input shape, no "axis" attribute or
        // an axis the shape lacks.
        std::int64_t pos = x.ndim() - 1;
        if (!shapes.empty() && shapes[0] && layer.is_attribute("axis")) {
            const auto idx = shapes[0]->index_of(value_axis(layer.get_attribute("axis")));
            if (idx) pos = std::int64_t(*idx);
        }
        const Value beta = layer.get_attribute("beta", Value(1.0));
        // The factor may be stored as a plain number or as an array with one element.
        const double b = beta.is_array() ? beta.as_array()->item() : beta.as_double();
        // Scaling the input is how the factor enters a softmax: with a factor of 2, inputs (1, 3)
        // are treated as (2, 6).
        if (b != 1.0) in = f32(np::multiply(in, NdArray::scalar(b, DType::Float32)));
        // The name of the axis is replaced by its position for the call below; the restore step
        // brings the name back.
        layer.get_attributes().insert_or_assign("axis", Value(pos));
    }
    NdArray out;
    try {
        out = _nonlinearity(in, layer);
    } catch (...) {
        // The attributes are restored on the failing path too, otherwise a later sample would find
        // a position where it expects an axis name.
        layer.get_attributes() = saved;
        throw;
    }
    layer.get_attributes() = saved;
    return f32(out);
}

// There are three routes: the layer's own folding, the mean, and the table of extra operations. An
// operation outside them, or a folding that yields nothing, ends in the throw at the bottom.
NdArray eltwise_float(AILayer& layer, const std::vector<std::shared_ptr<NdArray>>& inputs) {
    const std::string op = layer.get_attribute("operation").as_string();
    if (folded_binary().contains(op)) {
        // The folding is called with empty shape lists, so it has to work from the values alone.
        const std::optional<AILayer::ValueArrays> v = layer.compute_out_values({}, AILayer::ValueArrays(inputs), {});
        if (v && !v->empty() && v->front()) return f32(*v->front());
    } else if (op == "avg" && !inputs.empty()) {
        // The mean of every input (ONNX Mean, Keras Average), summed in order as the kernel does.
        NdArray r = *inputs[0];
        // Rounding to float32 after each addition keeps the intermediate sums in single precision.
        for (std::size_t i = 1; i < inputs.size(); ++i) r = f32(np::add(r, *inputs[i]));
        // For inputs 1, 2 and 6 the sum is 9 and the result 3.
        return f32(np::divide(r, NdArray::scalar(static_cast<double>(inputs.size()), DType::Float32)));
    } else if (const auto it = extra_binary().find(op); it != extra_binary().end() && inputs.size() >= 2) {
        NdArray r = *inputs[0];
        // More than two inputs are combined from the left, so "min" of a, b and c is min(min(a,
        // b), c).
        for (std::size_t i = 1; i < inputs.size(); ++i) r = it->second(r, *inputs[i]);
        return f32(r);
    }
    throw FloatRunDeclined(
        fmt::format("IR reference: layer class Eltwise has no float run for operation '{}' (layer {})", op, layer.get_name()));
}

// The input is used in the shape it arrives in, so its axes have to be in the order of the layer's
// input shape, from which the positions are taken.
NdArray reduce_float(AILayer& layer, const NdArray& x) {
    // The cast is on a reference and throws std::bad_cast for another class; the dispatch by class
    // name comes before it.
    const auto& r = dynamic_cast<const Reduce&>(layer);
    const ShapeList& shapes = layer.get_shapes(Direction::INPUT, Implementation::DL);
    if (shapes.empty() || !shapes[0])
        throw FloatRunDeclined(fmt::format("IR reference: Reduce layer {} has no input shape", layer.get_name()));
    std::vector<int> axes;
    for (AIShapeMap a : r.axes()) {
        const auto idx = shapes[0]->index_of(a);
        if (!idx) throw FloatRunDeclined(fmt::format("IR reference: Reduce layer {} reduces an axis its input lacks", layer.get_name()));
        axes.push_back(int(*idx));
    }
    // The positions are sorted from last to first. As each reduction keeps its axis with size 1,
    // the positions of the remaining axes do not shift.
    std::sort(axes.rbegin(), axes.rend());
    const std::string& op = r.operation();
    // Accumulating in double limits the rounding error, and the result is narrowed to float32 once
    // at the end.
    NdArray out = x.astype(DType::Float64);
    // Reducing one axis after another also gives the right mean, since every group along an axis
    // has the same size: ((1, 3), (5, 7)) gives (2, 6) and then 4. With no axes the input comes
    // back unchanged.
    for (int a : axes) {
        if (op == "sum") out = np::sum(out, a, true);
        else if (op == "mean") out = np::mean(out, a, true);
        else if (op == "max") out = np::max(out, a, true);
        else if (op == "min") out = np::min(out, a, true);
        else if (op == "prod") out = np::prod(out, a, true);
        else throw FloatRunDeclined(fmt::format("IR reference: layer class Reduce has no float run for operation '{}' (layer {})", op, layer.get_name()));
    }
    return f32(out);
}

// Y = alpha * A op(B) + beta * C for a matrix B (transposed when "transb"), A read as rows of
// B's inner size: the fully connected product. Other forms are refused by name.
NdArray gemm_float(AILayer& layer, const std::vector<std::shared_ptr<NdArray>>& inputs) {
    // A switch may be stored as a boolean or as a number; a missing one counts as off.
    const auto flag = [&](const char* name) {
        const Value v = layer.get_attribute(name, Value(0));
        return v.is_bool() ? v.as_bool() : v.as_double() != 0;
    };
    // A missing factor is 1, which leaves its term unscaled.
    const auto number = [&](const char* name) {
        const Value v = layer.get_attribute(name, Value(1.0));
        return v.is_array() ? v.as_array()->item() : v.as_double();
    };
    // A linear regressor's coefficients become its second operand only by its rewrite; until
    // then it has none and is refused here.
    if (inputs.size() < 2 || !inputs[1] || inputs[1]->ndim() != 2 || flag("transa") || flag("transout"))
        throw FloatRunDeclined(fmt::format(
            "IR reference: layer class Gemm has a float run for a matrix product by a 2-D B only (layer {})", layer.get_name()));
    NdArray b = f32(*inputs[1]);
    // The transposition has to come before the reshape of the first operand, which reads the inner
    // size from the first dimension of b.
    if (flag("transb")) b = b.transpose();
    // An input of shape (1, 2, 2, 3) with a 12 by 5 matrix becomes one row of 12 values, and the
    // product has shape (1, 5).
    const NdArray a = f32(*inputs[0]).reshape({-1, b.dim(0)});
    NdArray y = np::multiply(np::matmul(a, b), NdArray::scalar(number("alpha"), DType::Float32));
    // The addend is optional, which is why needs_every_input exempts this class. Flattened, an
    // addend of shape (1, 5) becomes (5,) and is added to every row.
    if (inputs.size() > 2 && inputs[2])
        y = np::add(y, np::multiply(f32(*inputs[2]).flatten(), NdArray::scalar(number("beta"), DType::Float32)));
    return f32(y);
}

// Declared ahead because the convolution, pooling and detection functions call it before its
// definition.
NdShape float_run_out_shape(const AILayer& layer, std::size_t port);

// Integers of a list, an array or one number.
std::vector<std::int64_t> ints_of(const Value& v) {
    // A value of another kind, such as none, gives an empty list, which the callers take as a cue
    // for their defaults or for an error.
    std::vector<std::int64_t> out;
    if (v.is_list())
        for (const Value& e : v.as_list()) out.push_back(e.as_int());
    else if (v.is_array())
        out = v.as_array()->to_int64s();
    else if (v.is_number())
        out.push_back(v.as_int());
    return out;
}

// A parameter's real values: its codes dequantised with their format, one pair per element of
// axis `channel_axis` when the format holds several.
NdArray real_param(const AILayer& layer, std::size_t index, const std::string& format_key, int channel_axis) {
    const ParamList& params = layer.get_params();
    if (index >= params.size() || !params[index] || !params[index]->contains("values"))
        throw FloatRunDeclined(fmt::format("IR reference: layer {} has no parameter {}", layer.get_name(), index));
    const NdArray& raw = *params[index]->at("values").as_array();
    const AIFormatPtr f = layer.get_format(format_key, nullptr);
    // Without a quantised integer format the stored numbers are already the real values.
    if (!f || !f->is_quantized_integer(AIBitSizes::any())) return f32(raw);
    const std::vector<double> scales = f->get_scale().value_or(std::vector<double>{});
    std::vector<double> zeros;
    for (const auto& z : f->get_zero().value_or(std::vector<AIZeroPoint>{})) zeros.push_back(double(z.value()));
    // A negative axis counts from the end, so -1 means axis 3 for a 4-D parameter.
    const int axis = channel_axis < 0 ? raw.ndim() + channel_axis : channel_axis;
    // A 0-D parameter has no axis to read a size from and counts as one channel.
    const std::int64_t channels = raw.ndim() ? raw.dim(axis) : 1;
    // There has to be one zero point for each scale, and either a single scale for the whole
    // parameter or one for each channel; otherwise the lookup in the loop would run past the
    // lists.
    if (scales.empty() || zeros.size() != scales.size() || (scales.size() > 1 && std::int64_t(scales.size()) != channels))
        throw FloatRunDeclined(fmt::format("IR reference: the quantisation of {} of layer {} does not fit its channels",
                                           format_key, layer.get_name()));
    // This is the number of elements between one index of the channel axis and the next.
    std::int64_t inner = 1;
    for (int k = axis + 1; k < raw.ndim(); ++k) inner *= raw.dim(k);
    NdArray out(DType::Float32, raw.shape());
    auto dst = out.view<float>();
    for (std::int64_t i = 0; i < raw.size(); ++i) {
        // For shape (4, 3, 3, 2) and axis 0 the step is 18, so flat element 40 belongs to channel
        // 40 / 18 = 2. With a single scale the index stays 0.
        const std::size_t ch = scales.size() > 1 ? std::size_t((i / inner) % channels) : 0;
        // Code 10 with zero point -2 and scale 0.5 gives 6. The arithmetic is in double and rounds
        // to float32 once.
        dst[std::size_t(i)] = float((double(raw.get_int(i)) - zeros[ch]) * scales[ch]);
    }
    return out;
}

// The convolution of one sample (N, H, W, C with N = 1), TFLite's filter layouts: (O, KH, KW,
// C / groups), or (1, KH, KW, O) for a depthwise filter (output channel o reads channel o / M).
// Zero padding as the layer's "pad" says, strides and dilations.
NdArray conv_float(AILayer& layer, const NdArray& x_in) {
    // Builds the exception and returns it; each call site writes the throw itself.
    const auto refuse = [&](const std::string& why) {
        return FloatRunDeclined(fmt::format("IR reference: layer class Conv2D has no float run {} (layer {})", why,
                                            layer.get_name()));
    };
    // This function computes the convolution alone, so an activation fused into the layer is
    // refused. An absent or empty name, "linear" and "identity" change nothing and pass.
    const Value act = layer.get_attribute("nonlinearity", Value());
    if (act.is_string() && !act.as_string().empty() && act.as_string() != "linear" && act.as_string() != "identity")
        throw refuse("with a merged activation");
    const ShapeList& ins = layer.get_shapes(Direction::INPUT, Implementation::DL);
    if (ins.empty() || !ins[0] || ins[0]->size() != 4 || !ins[0]->is_channel_last()) throw refuse("but for 2-D channel-last data");
    // The leading size is dropped because the data is a single sample, which lets the loops index
    // by row, column and channel.
    const NdArray x = f32(x_in).reshape({ins[0]->get_values()[1], ins[0]->get_values()[2], ins[0]->get_values()[3]});
    const std::int64_t H = x.dim(0), W = x.dim(1), C = x.dim(2);
    const WeightShapes& ws = layer.get_weight_shapes(Implementation::DL);
    if (!ws.contains("weights") || !ws.at("weights")) throw refuse("without a weight shape");
    // A depthwise filter keeps TFLite's (1, KH, KW, C x M) layout, whichever axes name it.
    const Value dw_attr = layer.get_attribute("is_depthwise", Value(false));
    // Either sign is enough: a weight shape that starts with the input channels, or the explicit
    // attribute.
    const bool depthwise_layout = ws.at("weights")->get_shape_map().front() == AIShapeMap::CH_IN ||
                                  (dw_attr.is_bool() && dw_attr.as_bool());
    // Quantisation by channel runs along the output channels, which are the last axis of a
    // depthwise filter and the first axis of an ordinary one.
    const NdArray w = real_param(layer, 0, "weights", depthwise_layout ? 3 : 0);
    if (w.ndim() != 4) throw refuse("for a filter that is not 4-D");
    const std::int64_t KH = w.dim(1), KW = w.dim(2);
    const std::int64_t O = depthwise_layout ? w.dim(3) : w.dim(0);
    // A depthwise filter has one group for each input channel. An ordinary layer has at least one
    // group, so a stored 0 is read as 1.
    const std::int64_t groups = depthwise_layout ? C : std::max<std::int64_t>(layer.get_attribute("groups", Value(1)).as_int(), 1);
    // This is the number of input channels that one output channel reads.
    const std::int64_t cin = depthwise_layout ? 1 : w.dim(3);
    // With 8 input channels and 2 groups, the last axis of the filter has to be 4.
    if (!depthwise_layout && cin * groups != C) throw refuse("for these group sizes");
    const std::vector<std::int64_t> stride = ints_of(layer.get_attribute("stride", Value()));
    std::int64_t dh = 1, dw = 1, pt = 0, pl = 0;
    const Value dil = layer.get_attribute("dilation", Value());
    // An axis that the map does not name keeps the dilation of 1 set above.
    if (dil.is_map()) {
        if (dil.as_map().contains("H")) dh = dil.as_map().at("H").as_int();
        if (dil.as_map().contains("W")) dw = dil.as_map().at("W").as_int();
    }
    const Value pad = layer.get_attribute("pad", Value());
    // Only the first number, the padding before the data, is needed. The padding after it shows in
    // the declared output size, and positions beyond the input are skipped in the loops.
    if (pad.is_map()) {
        if (pad.as_map().contains("H")) pt = ints_of(pad.as_map().at("H")).at(0);
        if (pad.as_map().contains("W")) pl = ints_of(pad.as_map().at("W")).at(0);
    }
    const std::int64_t sh = stride.size() > 0 ? stride[0] : 1, sw = stride.size() > 1 ? stride[1] : 1;
    // The output height and width are taken from the layer's declared shape, not derived from
    // stride and padding; only the channel count is checked against the filter.
    const NdShape os = float_run_out_shape(layer, 0);
    if (os.size() != 4 || os[3] != O) throw refuse("for this output shape");
    const std::int64_t OH = os[1], OW = os[2];
    // A layer without a second parameter runs with a bias of zeros.
    NdArray bias = NdArray::zeros({O}, DType::Float32);
    if (layer.get_params().size() > 1) bias = real_param(layer, 1, "bias", 0).reshape({O});
    const auto xv = x.view<float>();
    const auto wv = w.view<float>();
    const auto bv = bias.view<float>();
    NdArray y(DType::Float32, {1, OH, OW, O});
    auto yv = y.view<float>();
    const std::int64_t per_group_out = O / groups;
    for (std::int64_t oh = 0; oh < OH; ++oh)
        for (std::int64_t ow = 0; ow < OW; ++ow)
            for (std::int64_t o = 0; o < O; ++o) {
                // The sum starts from the bias and is kept in double until the pixel is complete.
                double acc = bv[std::size_t(o)];
                // In the depthwise case with 4 input and 8 output channels the ratio is 2, so
                // output channel 5 reads input channel 2. In an ordinary layer with 8 outputs in 2
                // groups, channel 5 lies in group 1.
                const std::int64_t g = depthwise_layout ? o / (O / C) : o / per_group_out;
                for (std::int64_t kh = 0; kh < KH; ++kh) {
                    // With stride 2 and padding 1, output row 0 and kernel row 0 give input row
                    // -1. Such a row is padding of value zero and adds nothing, so it is skipped.
                    const std::int64_t ih = oh * sh - pt + kh * dh;
                    if (ih < 0 || ih >= H) continue;
                    for (std::int64_t kw = 0; kw < KW; ++kw) {
                        const std::int64_t iw = ow * sw - pl + kw * dw;
                        if (iw < 0 || iw >= W) continue;
                        for (std::int64_t ci = 0; ci < cin; ++ci) {
                            // Group 1 with 4 channels in each group reads input channels 4 to 7.
                            const std::int64_t c = g * cin + ci;
                            // The flat index follows the two filter layouts: the output channel
                            // varies fastest in the depthwise one and slowest in the ordinary one.
                            const std::size_t wi = depthwise_layout ? std::size_t((kh * KW + kw) * O + o)
                                                                    : std::size_t(((o * KH + kh) * KW + kw) * cin + ci);
                            acc += double(xv[std::size_t((ih * W + iw) * C + c)]) * double(wv[wi]);
                        }
                    }
                }
                yv[std::size_t((oh * OW + ow) * O + o)] = float(acc);
            }
    return y;
}

// Maximum or average over windows of one sample (N, H, W, C with N = 1): "pool_size",
// "pool_stride", the "pool_pad" map; an average counts the padded places only with
// "count_include_pad".
NdArray pool_float(AILayer& layer, const NdArray& x_in) {
    const auto refuse = [&](const std::string& why) {
        return FloatRunDeclined(
            fmt::format("IR reference: layer class Pool has no float run {} (layer {})", why, layer.get_name()));
    };
    // The loops below index height, width and channels directly, so other layouts are refused
    // instead of being read in the wrong order.
    const ShapeList& ins = layer.get_shapes(Direction::INPUT, Implementation::DL);
    if (ins.empty() || !ins[0] || ins[0]->size() != 4 || !ins[0]->is_channel_last()) throw refuse("but for 2-D channel-last data");
    const std::string fn = layer.get_attribute("pool_function", Value(std::string())).as_string();
    if (fn != "max" && fn != "avg") throw refuse("for pool function '" + fn + "'");
    const ShapeValues& iv = ins[0]->get_values();
    const std::int64_t H = iv[1], W = iv[2], C = iv[3];
    const NdArray x = f32(x_in).reshape({H, W, C});
    std::vector<std::int64_t> size = ints_of(layer.get_attribute("pool_size", Value()));
    std::vector<std::int64_t> stride = ints_of(layer.get_attribute("pool_stride", Value()));
    // Without a window size the window covers the whole height and width, which is global pooling.
    if (size.empty()) size = {H, W};
    // A single number applies to the height, and the width gets 1: a size of {3} becomes a window
    // of 3 by 1.
    if (size.size() == 1) size.push_back(1);
    // This has to follow the completion of the window size, because the default stride copies it.
    if (stride.empty()) stride = size;
    if (stride.size() == 1) stride.push_back(1);
    std::vector<std::int64_t> dilation = ints_of(layer.get_attribute("pool_dilation", Value()));
    if (dilation.empty()) dilation = {1, 1};
    if (dilation.size() == 1) dilation.push_back(1);
    std::int64_t pt = 0, pl = 0;
    const Value pad = layer.get_attribute("pool_pad", Value());
    if (pad.is_map()) {
        if (pad.as_map().contains("H")) pt = ints_of(pad.as_map().at("H")).at(0);
        if (pad.as_map().contains("W")) pl = ints_of(pad.as_map().at("W")).at(0);
    } else if (!pad.is_none()) {
        // No value means no padding and a map gives the amounts. Another kind of value has not
        // been turned into numbers yet, so the window positions are unknown.
        throw refuse("with an unresolved padding");
    }
    const Value cip = layer.get_attribute("count_include_pad", Value(false));
    const bool include_pad = cip.is_bool() ? cip.as_bool() : (cip.is_number() && cip.as_double() != 0);
    // As in the convolution, the number of windows comes from the declared output shape.
    const NdShape os = float_run_out_shape(layer, 0);
    if (os.size() != 4 || os[3] != C) throw refuse("for this output shape");
    const std::int64_t OH = os[1], OW = os[2];
    const auto xv = x.view<float>();
    NdArray y(DType::Float32, {1, OH, OW, C});
    auto yv = y.view<float>();
    for (std::int64_t oh = 0; oh < OH; ++oh)
        for (std::int64_t ow = 0; ow < OW; ++ow)
            for (std::int64_t c = 0; c < C; ++c) {
                // Minus infinity is the neutral start for a maximum, so the first value inside the
                // data replaces it whatever its sign.
                double acc = fn == "max" ? -INFINITY : 0.0;
                std::int64_t count = 0;
                for (std::int64_t kh = 0; kh < size[0]; ++kh)
                    for (std::int64_t kw = 0; kw < size[1]; ++kw) {
                        const std::int64_t ih = oh * stride[0] - pt + kh * dilation[0], iw = ow * stride[1] - pl + kw * dilation[1];
                        if (ih < 0 || ih >= H || iw < 0 || iw >= W) {
                            // Padded places add no value but may enlarge the divisor. A 2 by 2
                            // window with 3 and 5 inside and two places outside averages 4 without
                            // them and 2 with them.
                            if (include_pad) ++count;
                            continue;
                        }
                        const double v = xv[std::size_t((ih * W + iw) * C + c)];
                        acc = fn == "max" ? std::max(acc, v) : acc + v;
                        ++count;
                    }
                // A window with no counted place would divide by zero, so its average is set to 0.
                yv[std::size_t((oh * OW + ow) * C + c)] = float(fn == "max" ? acc : (count ? acc / double(count) : 0.0));
            }
    return y;
}

// The inputs joined along the layer's "axis" (an axis name of the input shapes).
NdArray concat_float(AILayer& layer, const std::vector<std::shared_ptr<NdArray>>& inputs) {
    const ShapeList& ins = layer.get_shapes(Direction::INPUT, Implementation::DL);
    const Value axis = layer.get_attribute("axis", Value());
    // Each input value needs its own shape, since the axis is looked up by name in every one of
    // them.
    if (ins.size() != inputs.size() || axis.is_none())
        throw FloatRunDeclined(fmt::format("IR reference: layer class Concat has no float run for these inputs (layer {})",
                                           layer.get_name()));
    std::vector<NdArray> parts;
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!ins[i]) throw FloatRunDeclined(fmt::format("IR reference: Concat layer {} misses an input shape", layer.get_name()));
        const auto idx = ins[i]->index_of(value_axis(axis));
        // The joining axis has to sit at the same position in all inputs; "at" holds the position
        // found so far.
        if (!idx || (at && *at != *idx))
            throw FloatRunDeclined(fmt::format("IR reference: Concat layer {} joins along an axis its inputs do not share",
                                               layer.get_name()));
        at = idx;
        const ShapeValues& v = ins[i]->get_values();
        // Each part takes the shape its layer input declares, so that the position found above is
        // valid for the array as well.
        parts.push_back(f32(*inputs[i]).reshape(NdShape(v.begin(), v.end())));
    }
    return np::concatenate(parts, int(*at));
}

// The input surrounded by "constant_value" as "pads" (axis name -> [before, after]) says.
NdArray pad_float(AILayer& layer, const NdArray& x_in) {
    const ShapeList& ins = layer.get_shapes(Direction::INPUT, Implementation::DL);
    const Value mode = layer.get_attribute("mode", Value("constant"));
    // A missing mode counts as constant. Modes that repeat or mirror the data are refused, because
    // the code below writes a single fill value.
    if (ins.empty() || !ins[0] || (mode.is_string() && mode.as_string() != "constant"))
        throw FloatRunDeclined(fmt::format("IR reference: layer class Pad has no float run but for constant padding (layer {})",
                                           layer.get_name()));
    const AIShape& in = *ins[0];
    const ShapeValues& iv = in.get_values();
    const NdArray x = f32(x_in).reshape(NdShape(iv.begin(), iv.end()));
    // Axes that "pads" does not mention keep zero on both sides.
    std::vector<std::int64_t> before(iv.size(), 0), after(iv.size(), 0);
    const Value pads = layer.get_attribute("pads", Value());
    if (pads.is_map())
        for (const auto& [name, pair] : pads.as_map()) {
            const auto idx = in.index_of(value_axis(Value(name)));
            const std::vector<std::int64_t> p = ints_of(pair);
            // Each entry needs an axis the input has and exactly two numbers.
            if (!idx || p.size() != 2)
                throw FloatRunDeclined(fmt::format("IR reference: Pad layer {} pads an axis its input lacks", layer.get_name()));
            before[*idx] = p[0];
            after[*idx] = p[1];
        }
    const Value cv = layer.get_attribute("constant_value", Value(0.0));
    const double fill = cv.is_array() ? cv.as_array()->item() : cv.as_double();
    NdShape os;
    for (std::size_t k = 0; k < iv.size(); ++k) os.push_back(iv[k] + before[k] + after[k]);
    // The whole output starts as the fill value, and the loop then copies the input over its inner
    // part.
    NdArray y = NdArray::full(os, fill, DType::Float32);
    const auto xv = x.view<float>();
    auto yv = y.view<float>();
    const std::size_t r = iv.size();
    std::vector<std::int64_t> idx(r, 0);
    for (std::int64_t flat = 0; flat < x.size(); ++flat) {
        // The flat position is split into one index for each axis, then rebuilt with the padding
        // in front added. For an input of shape (2, 3) with one row before and one column after,
        // the output is (3, 4): element 4 has indices (1, 1) and goes to (2, 1), flat position 9.
        std::int64_t rest = flat, out = 0;
        for (std::size_t k = r; k-- > 0;) {
            idx[k] = rest % iv[k];
            rest /= iv[k];
        }
        for (std::size_t k = 0; k < r; ++k) out = out * os[k] + idx[k] + before[k];
        yv[std::size_t(out)] = xv[std::size_t(flat)];
    }
    return y;
}

// Every input but an optional one (a product's addend) must have a value.
// A cast's real values: to float unchanged, to bool whether non-zero, to an integer type
// truncated toward zero. A quantised side would mean codes, not real values; a value outside the
// integer type has no defined cast: both are declined.
NdArray cast_float(const AILayer& layer, const NdArray& x) {
    // The input format may be absent; the output format is required, as it decides the conversion.
    const AIFormatPtr in = layer.has_format("in_0") ? layer.get_format("in_0") : nullptr;
    const AIFormatPtr out = layer.has_format("out_0") ? layer.get_format("out_0") : nullptr;
    if (!out) throw FloatRunDeclined(fmt::format("IR reference: Cast layer {} has no output format", layer.get_name()));
    if ((in && in->is_quantized_integer(AIBitSizes::any())) || out->is_quantized_integer(AIBitSizes::any()))
        throw FloatRunDeclined(
            fmt::format("IR reference: layer class Cast has no float run for quantised data (layer {})", layer.get_name()));
    // Converting to float16 and back keeps the rounding of the narrower type in the float32
    // result.
    if (out->is_float() && Cast::rounds_to_float16(layer)) return f32(x.astype(DType::Float16));
    // This test has to stand before the general float case, which would return the input without
    // that rounding.
    if (Cast::rounds_to_bfloat16(layer))
        throw FloatRunDeclined(
            fmt::format("IR reference: Cast layer {} rounds to bfloat16, which has no float run", layer.get_name()));
    if (out->is_float()) return f32(x);
    // NaN differs from zero, so it becomes 1.
    if (out->is_bool()) return f32(np::not_equal(x, NdArray::scalar(0.0, x.dtype())));
    const int bits = out->get_bit_size();
    // Only signed and unsigned integers of 1 to 32 bits go on; their limits are exact in double.
    if ((!out->is_signed() && out->get_format_type() != AIFormatType::UNSIGNED) || bits < 1 || bits > 32)
        throw FloatRunDeclined(fmt::format("IR reference: layer class Cast has no float run to {} (layer {})",
                                           out->str(), layer.get_name()));
    // Signed 8-bit gives -128 to 127 and unsigned 8-bit gives 0 to 255.
    const double lo = out->is_signed() ? -std::ldexp(1.0, bits - 1) : 0.0;
    const double hi = out->is_signed() ? std::ldexp(1.0, bits - 1) - 1.0 : std::ldexp(1.0, bits) - 1.0;
    // Truncation comes before the range test, so 127.9 becomes 127 and still fits a signed 8-bit
    // type.
    const NdArray t = np::trunc(x.astype(DType::Float64));
    // The condition is written as a negated range test so that NaN, which fails both comparisons,
    // is declined too.
    for (std::int64_t i = 0; i < t.size(); ++i)
        if (!(t.get(i) >= lo && t.get(i) <= hi))
            throw FloatRunDeclined(fmt::format("IR reference: Cast layer {}: the value {} lies outside {}",
                                               layer.get_name(), x.get(i), out->str()));
    return f32(t);
}

// The input of `layer` in its own input shape, and that shape.
std::pair<NdArray, const AIShape*> in_layer_shape(const AILayer& layer, const NdArray& x, const char* cls) {
    // The returned pointer refers to the shape held by the layer, so it is not owned by the caller
    // and must not outlive that shape.
    const ShapeList& ins = layer.get_shapes(Direction::INPUT, Implementation::DL);
    if (ins.empty() || !ins[0])
        throw FloatRunDeclined(fmt::format("IR reference: {} layer {} has no input shape", cls, layer.get_name()));
    const ShapeValues& dims = ins[0]->get_values();
    return {f32(x).reshape(NdShape(dims.begin(), dims.end())), ins[0].get()};
}

// The bounds shape inference resolved ("starts", "ends", "strides" by axis, already clamped as
// TFLite clamps them: a negative stride's end of -1 means before the first element, not the last).
NdArray slice_float(const AILayer& layer, const NdArray& x_in) {
    // The axes are cut one after another, each step replacing x by the selected elements along one
    // axis.
    auto [x, shape] = in_layer_shape(layer, x_in, "Slice");
    const auto starts = slice_axis_map(layer.get_attribute("starts", Value()));
    const auto ends = slice_axis_map(layer.get_attribute("ends", Value()));
    const auto strides = slice_axis_map(layer.get_attribute("strides", Value()));
    // The pointer leads into the map passed in, which has to stay alive while it is used; null
    // means the axis is not listed.
    const auto find = [](const auto& m, AIShapeMap a) -> const std::int64_t* {
        for (const auto& [k, v] : m)
            if (k == a) return &v;
        return nullptr;
    };
    const ShapeMap& axes = shape->get_shape_map();
    for (std::size_t i = 0; i < axes.size(); ++i) {
        const std::int64_t* s = find(starts, axes[i]);
        // An axis without a start is kept whole.
        if (!s) continue;
        const std::int64_t* e = find(ends, axes[i]);
        const std::int64_t* st = find(strides, axes[i]);
        const std::int64_t step = st ? *st : 1;
        // A step of zero has to be refused here, since the loop below would not end.
        if (!e || step == 0)
            throw FloatRunDeclined(fmt::format("IR reference: Slice layer {} has no end or a zero step on axis {}",
                                               layer.get_name(), ai_enum_name(axes[i])));
        const std::int64_t n = x.dim(int(i));
        std::vector<std::int64_t> idx;
        // The comparison turns with the sign of the step. With start 4, end -1 and step -2 on an
        // axis of size 5, the indices are 4, 2 and 0.
        for (std::int64_t k = *s; step > 0 ? k < *e : k > *e; k += step) {
            // The bounds are expected to be clamped already, so an index outside the axis is
            // declined instead of being corrected.
            if (k < 0 || k >= n)
                throw FloatRunDeclined(fmt::format("IR reference: Slice layer {} reads index {} of axis {} of size {}",
                                                   layer.get_name(), k, ai_enum_name(axes[i]), n));
            idx.push_back(k);
        }
        x = x.take(idx, int(i));
    }
    return x;
}

// The position of the first largest (smallest) element along the axis, or the last with
// select_last_index; as float values, which the positions fit exactly.
NdArray argminmax_float(const AILayer& layer, const NdArray& x_in) {
    auto [x, shape] = in_layer_shape(layer, x_in, "ArgMinMax");
    const auto at = shape->index_of(value_axis(layer.get_attribute("ir_axis")));
    if (!at) throw FloatRunDeclined(fmt::format("IR reference: ArgMinMax layer {} has no axis", layer.get_name()));
    const bool is_min = layer.get_attribute("is_min", Value(std::int64_t{0})).truthy();
    const bool last = layer.get_attribute("select_last_index", Value(std::int64_t{0})).truthy();
    // The axes before and after the chosen one are each folded into a single count. For shape (2,
    // 3, 4) and axis 1, outer is 2, n is 3 and inner is 4, and element (o, k, i) lies at (o * 3 +
    // k) * 4 + i.
    std::int64_t outer = 1, inner = 1;
    const std::int64_t n = x.dim(int(*at));
    for (std::size_t k = 0; k < *at; ++k) outer *= x.dim(int(k));
    for (int k = int(*at) + 1; k < x.ndim(); ++k) inner *= x.dim(k);
    const auto v = x.view<float>();
    std::vector<float> out(std::size_t(outer * inner));
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t i = 0; i < inner; ++i) {
            std::int64_t best = 0;
            for (std::int64_t k = 1; k < n; ++k) {
                const float c = v[std::size_t((o * n + k) * inner + i)], b = v[std::size_t((o * n + best) * inner + i)];
                // A strict comparison keeps the earliest position, and the flag lets an equal
                // value take over: (5, 7, 7) gives 1, or 2 with the flag.
                if (is_min ? (c < b || (last && c == b)) : (c > b || (last && c == b))) best = k;
            }
            out[std::size_t(o * inner + i)] = float(best);
        }
    // The result is flat; float_run_outputs gives it the declared shape.
    return NdArray::from_values(out, {outer * inner});
}

// The detection post-process of one sample in float32, in the generated kernel's order (the
// framework's current kernel): boxes decoded in double against the anchors; the fast form keeps
// each anchor's best classes (an equal score keeps the lower class first), suppresses on their
// best score and fills max_classes_per_detection slots a kept anchor; the regular form suppresses
// each class and merges the best so far by a stable sort. A suppression keeps the scores at or
// above the threshold, walks them best first (equal scores in anchor order) and drops every later
// box whose overlap with a kept one is above the IoU threshold. Slots past the count are zero.
std::vector<NdArray> detection_float(const AILayer& layer, const std::vector<std::shared_ptr<NdArray>>& inputs) {
    const auto refuse = [&](const std::string& why) {
        return FloatRunDeclined(fmt::format("IR reference: Detection layer {} {}", layer.get_name(), why));
    };
    const auto attr = [&](const char* key) { return layer.get_attribute(key).as_int(); };
    const auto real = [&](const char* key) { return float(layer.get_attribute(key).as_double()); };
    if (inputs.size() < 2 || !inputs[0] || !inputs[1]) throw refuse("misses an input value");
    const std::int64_t n = attr("c_num_anchors"), box_size = attr("c_box_size"), num_scores = attr("c_num_scores");
    const std::int64_t c = attr("num_classes"), max_det = attr("max_detections");
    const std::int64_t k_slots = attr("max_classes_per_detection"), per_class = attr("detections_per_class");
    const bool regular = layer.get_attribute("use_regular_nms").truthy();
    const float score_thr = real("nms_score_threshold"), iou_thr = real("nms_iou_threshold");
    // The score table may have one column more than there are classes, and the offset of 1 then
    // skips the first column. No more classes are taken for an anchor than exist.
    const std::int64_t offset = num_scores - c, per_anchor = std::min(k_slots, c);
    // The fast form reserves k_slots places for each kept anchor, while the regular form uses one
    // place for each detection.
    const std::int64_t m = regular ? max_det : max_det * k_slots;
    const NdArray enc_a = f32(*inputs[0]), cls_a = f32(*inputs[1]);
    const NdArray anchors_a = real_param(layer, 0, "anchors", -1);
    // The sizes are tested before any element is read, because the loops below index the flat
    // arrays without further checks.
    if (n < 1 || c < 1 || offset < 0 || offset > 1 || box_size < 4 || per_anchor < 1 || max_det < 1 ||
        (regular && per_class < 1) || enc_a.size() != n * box_size || cls_a.size() != n * num_scores ||
        anchors_a.size() != 4 * n)
        throw refuse(fmt::format("has inputs of {} and {} values and {} anchor values that do not fit {} anchors",
                                 enc_a.size(), cls_a.size(), anchors_a.size(), n));
    const auto enc = enc_a.view<float>(), cls = cls_a.view<float>(), anchors = anchors_a.view<float>();
    const auto at = [](std::int64_t i) { return std::size_t(i); };

    std::vector<float> boxes(at(4 * n));
    for (std::int64_t i = 0; i < n; ++i) {
        // An anchor is read as centre y, centre x, height and width. Of the box_size encoded
        // values only the first four are used.
        const float* a = &anchors[at(4 * i)];
        const float* e = &enc[at(i * box_size)];
        const float yc = float(double(e[0]) / double(real("y_scale")) * double(a[2]) + double(a[0]));
        const float xc = float(double(e[1]) / double(real("x_scale")) * double(a[3]) + double(a[1]));
        // The size is encoded as a logarithm relative to the anchor. With encoded zeros and the
        // anchor (0.5, 0.5, 0.2, 0.4), the half sizes are 0.1 and 0.2 and the box is (0.4, 0.3,
        // 0.6, 0.7).
        const float hh = float(0.5 * std::exp(double(e[2]) / double(real("h_scale"))) * double(a[2]));
        const float hw = float(0.5 * std::exp(double(e[3]) / double(real("w_scale"))) * double(a[3]));
        float* b = &boxes[at(4 * i)];
        b[0] = yc - hh;
        b[1] = xc - hw;
        b[2] = yc + hh;
        b[3] = xc + hw;
        // The framework refuses such a box when it runs: there is no output to stand for.
        if (b[0] >= b[2] || b[1] >= b[3]) throw refuse(fmt::format("decodes anchor {} to a box of no height or width", i));
    }
    // Intersection over union. Boxes (0, 0, 2, 2) and (1, 0, 3, 2) share an area of 2 out of 6,
    // which gives about 0.33; boxes that do not touch give 0 because negative extents are clamped.
    const auto overlap = [&](std::int64_t i, std::int64_t j) {
        const float* a = &boxes[at(4 * i)];
        const float* b = &boxes[at(4 * j)];
        const float area_a = (a[2] - a[0]) * (a[3] - a[1]), area_b = (b[2] - b[0]) * (b[3] - b[1]);
        if (area_a <= 0.0f || area_b <= 0.0f) return 0.0f;
        const float ih = std::max(std::min(a[2], b[2]) - std::max(a[0], b[0]), 0.0f);
        const float iw = std::max(std::min(a[3], b[3]) - std::max(a[1], b[1]), 0.0f);
        const float inter = ih * iw;
        return inter / (area_a + area_b - inter);
    };
    // Stable: equal scores keep their order.
    const auto sort_desc = [](std::vector<std::int64_t>& idx, const std::vector<float>& v) {
        std::stable_sort(idx.begin(), idx.end(), [&](std::int64_t x, std::int64_t y) { return v[std::size_t(x)] > v[std::size_t(y)]; });
    };
    // Returns anchor indices, best score first and at most limit of them. Both forms use it, with
    // the best scores in one case and the scores of a single class in the other.
    const auto suppress = [&](const std::vector<float>& scores, std::int64_t limit) {
        std::vector<std::int64_t> kept;
        std::vector<float> kept_scores;
        for (std::int64_t i = 0; i < n; ++i)
            if (scores[at(i)] >= score_thr) {
                kept.push_back(i);
                kept_scores.push_back(scores[at(i)]);
            }
        // These are positions within the kept list, not anchors, so an anchor is reached through
        // kept[order[i]].
        std::vector<std::int64_t> order(kept.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = std::int64_t(i);
        sort_desc(order, kept_scores);
        std::vector<bool> active(order.size(), true);
        std::vector<std::int64_t> selected;
        // The walk stops as soon as the limit is reached, even if active boxes remain.
        for (std::size_t i = 0; i < order.size() && std::int64_t(selected.size()) < limit; ++i) {
            if (!active[i]) continue;
            const std::int64_t best = kept[at(order[i])];
            selected.push_back(best);
            // Only boxes later in the order can be dropped, and an overlap equal to the threshold
            // is tolerated.
            for (std::size_t j = i + 1; j < order.size(); ++j)
                if (active[j] && overlap(best, kept[at(order[j])]) > iou_thr) active[j] = false;
        }
        return selected;
    };

    // The slots start at zero because not all of them may be written below.
    std::vector<float> out_boxes(at(4 * m), 0.0f), out_classes(at(m), 0.0f), out_scores(at(m), 0.0f);
    const auto put = [&](std::int64_t slot, std::int64_t anchor, std::int64_t cl, float score) {
        std::copy_n(&boxes[at(4 * anchor)], 4, &out_boxes[at(4 * slot)]);
        out_classes[at(slot)] = float(cl);
        out_scores[at(slot)] = score;
    };
    // The class number is relative to the real classes; the offset is added here alone, so the
    // output classes start from 0.
    const auto score_of = [&](std::int64_t anchor, std::int64_t cl) { return cls[at(anchor * num_scores + offset + cl)]; };
    std::int64_t written = 0;
    if (!regular) {
        std::vector<std::vector<std::int64_t>> top(at(n));
        std::vector<float> best(at(n));
        for (std::int64_t i = 0; i < n; ++i) {
            std::vector<std::int64_t> classes(at(c));
            for (std::int64_t k = 0; k < c; ++k) classes[at(k)] = k;
            std::stable_sort(classes.begin(), classes.end(),
                             [&](std::int64_t x, std::int64_t y) { return score_of(i, x) > score_of(i, y); });
            // Shortening after the sort leaves the best classes, and the first of them provides
            // the score used for suppression.
            classes.resize(at(per_anchor));
            top[at(i)] = classes;
            best[at(i)] = score_of(i, classes[0]);
        }
        const std::vector<std::int64_t> kept = suppress(best, max_det);
        for (std::size_t i = 0; i < kept.size(); ++i)
            for (std::int64_t j = 0; j < per_anchor; ++j) {
                const std::int64_t cl = top[at(kept[i])][at(j)];
                // Slots advance by k_slots for each anchor even if fewer classes exist. With 3
                // slots and 2 classes, the second kept anchor fills slots 3 and 4, and slot 5
                // stays zero.
                put(std::int64_t(i) * k_slots + j, kept[i], cl, score_of(kept[i], cl));
            }
        // The count is the number of kept anchors, not of filled slots.
        written = std::int64_t(kept.size());
    } else {
        struct Entry {
            std::int64_t anchor, cl;
            float score;
        };
        std::vector<Entry> sofar;
        std::vector<float> scores(at(n));
        for (std::int64_t k = 0; k < c; ++k) {
            for (std::int64_t i = 0; i < n; ++i) scores[at(i)] = score_of(i, k);
            // The score is copied into the entry because the buffer is overwritten for the next
            // class.
            for (const std::int64_t a : suppress(scores, per_class)) sofar.push_back({a, k, scores[at(a)]});
            // New entries are appended before the stable sort, so on equal scores a lower class
            // stays ahead.
            std::stable_sort(sofar.begin(), sofar.end(), [](const Entry& x, const Entry& y) { return x.score > y.score; });
            // Cutting after each class loses nothing: an entry dropped here already has max_det
            // entries ranked ahead of it, and later classes can only add more.
            if (std::int64_t(sofar.size()) > max_det) sofar.resize(at(max_det));
        }
        for (const Entry& e : sofar) put(written++, e.anchor, e.cl, e.score);
    }
    std::vector<NdArray> out;
    // The order of the outputs is fixed: boxes, classes, scores, count. Each takes the declared
    // shape of its own port.
    out.push_back(NdArray::from_values(out_boxes, float_run_out_shape(layer, 0)));
    out.push_back(NdArray::from_values(out_classes, float_run_out_shape(layer, 1)));
    out.push_back(NdArray::from_values(out_scores, float_run_out_shape(layer, 2)));
    out.push_back(NdArray::from_values(std::vector<float>{float(written)}, float_run_out_shape(layer, 3)));
    return out;
}

// This class may leave its third input empty, which gemm_float tests for itself.
bool needs_every_input(const AILayer& layer) { return class_name(layer) != "Gemm"; }

NdShape float_run_out_shape(const AILayer& layer, std::size_t port) {
    const ShapeList& outs = layer.get_shapes(Direction::OUTPUT, Implementation::DL);
    if (port >= outs.size() || !outs[port])
        throw FloatRunDeclined(fmt::format("IR reference: layer {} has no output shape", layer.get_name()));
    const ShapeValues& v = outs[port]->get_values();
    return NdShape(v.begin(), v.end());
}

}  // namespace

// An empty string means accepted. The test looks at class and operation only, so the function for
// the class may still decline over shapes, formats or attributes. A class added to the list below
// also needs its branch in float_run_outputs, otherwise it falls through to the plain copy.
std::string float_run_refusal(const AILayer& layer) {
    if (layer.is_input() || layer.is_placeholder()) return {};
    const std::string& name = class_name(layer);
    const std::string where = fmt::format(" (layer {})", layer.get_name());
    if (name == "NonLinearity") {
        const std::string kind = kind_of_nl(layer);
        if (has_nl_function(kind)) return {};
        return fmt::format("layer class NonLinearity has no float run for '{}'{}", kind, where);
    }
    if (name == "Eltwise") {
        const std::string op = layer.get_attribute("operation").as_string();
        // The three conditions mirror the routes in eltwise_float and have to change together with
        // them.
        if (folded_binary().contains(op) || extra_binary().contains(op) || op == "avg") return {};
        return fmt::format("layer class Eltwise has no float run for operation '{}'{}", op, where);
    }
    if (name == "Reduce" || name == "Transpose" || name == "Gemm" || name == "Conv2D" || name == "Pool" ||
        name == "Concat" || name == "Pad" || name == "Cast" || name == "CumSum" || name == "Slice" || name == "ArgMinMax" || name == "Detection" ||
        reshaping_classes().contains(name))
        return {};
    return fmt::format("layer class {} has no float run{}", name, where);
}

std::vector<NdArray> float_run_outputs(AILayer& layer, const std::vector<std::shared_ptr<NdArray>>& inputs) {
    if (const std::string why = float_run_refusal(layer); !why.empty()) throw FloatRunDeclined("IR reference: " + why);
    // The first input is required for every class, since the dispatch below dereferences it.
    if (inputs.empty() || !inputs[0])
        throw FloatRunDeclined(fmt::format("IR reference: layer {} has no value on its first input", layer.get_name()));
    if (needs_every_input(layer))
        for (const auto& in : inputs)
            if (!in) throw FloatRunDeclined(fmt::format("IR reference: layer {} misses an input value", layer.get_name()));
    const std::string& name = class_name(layer);
    // Detection returns early because it has four outputs and shapes them itself; the steps below
    // handle a single output.
    if (name == "Detection") return detection_float(layer, inputs);
    NdArray out;
    if (name == "NonLinearity") out = nonlinearity_float(layer, inputs);
    else if (name == "Eltwise") out = eltwise_float(layer, inputs);
    else if (name == "Reduce") out = reduce_float(layer, *inputs[0]);
    else if (name == "Gemm") out = gemm_float(layer, inputs);
    else if (name == "Conv2D") out = conv_float(layer, *inputs[0]);
    else if (name == "Pool") out = pool_float(layer, *inputs[0]);
    else if (name == "Concat") out = concat_float(layer, inputs);
    else if (name == "Pad") out = pad_float(layer, *inputs[0]);
    else if (name == "Cast") out = cast_float(layer, *inputs[0]);
    else if (name == "Slice") out = slice_float(layer, *inputs[0]);
    else if (name == "ArgMinMax") out = argminmax_float(layer, *inputs[0]);
    else if (name == "CumSum") {
        // Its own folding, on the input in the layer's shape (the axis is a position of it).
        const ShapeList& ins = layer.get_shapes(Direction::INPUT, Implementation::DL);
        if (ins.empty() || !ins[0])
            throw FloatRunDeclined(fmt::format("IR reference: CumSum layer {} has no input shape", layer.get_name()));
        const ShapeValues& dims = ins[0]->get_values();
        const auto x = std::make_shared<NdArray>(f32(*inputs[0]).reshape(NdShape(dims.begin(), dims.end())));
        // The input shape is passed along with the reshaped values, so that shape and data agree
        // on the axes.
        const auto v = layer.compute_out_values({ins[0]}, AILayer::ValueArrays{x}, {});
        if (!v || v->empty() || !v->front())
            throw FloatRunDeclined(fmt::format("IR reference: CumSum layer {} gave no values", layer.get_name()));
        out = *v->front();
    } else if (name == "Transpose") {
        // Here the input goes in as it arrives and without shapes, so the folding works on the
        // array's own dimensions.
        const auto v = layer.compute_out_values({}, AILayer::ValueArrays{inputs[0]}, {});
        if (!v || v->empty() || !v->front())
            throw FloatRunDeclined(fmt::format("IR reference: Transpose layer {} gave no values", layer.get_name()));
        out = f32(*v->front());
    } else {
        // The values pass unchanged; only the shape may differ, which the last step sets.
        out = f32(*inputs[0]);
    }
    // The element counts have to agree before the reshape. A result of 5 values fits a declared
    // shape of (1, 1, 5), while a declared (1, 6) is reported with both sizes.
    const NdShape want = float_run_out_shape(layer, 0);
    if (shape_size(want) != out.size())
        throw FloatRunDeclined(fmt::format("IR reference: layer {} gave {} values for its output shape {}", layer.get_name(),
                                           out.size(), shape_str(want)));
    return {out.reshape(want)};
}

}  // namespace corvane
