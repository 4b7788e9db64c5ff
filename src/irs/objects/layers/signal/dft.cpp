// Dft: the import of ONNX DFT and STFT, shapes, the generated-code view and the class record.
#include "irs/objects/layers/signal/dft.hpp"

#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

AILayerDescription as_dft(AILayerDescription d) {
    d.layer_type = AILayerType::DFT;
    return d;
}

const std::vector<std::string> kDftOptional = {
    "op",        "ports",      "orig_axis", "inverse",  "onesided", "dft_length", "frame_step", "frame_length",
    "window",    "window_length", "run_time_window", "absorbed", "data_rank", "c_outer", "c_samples", "c_inner", "c_c_in",
    "c_length",  "c_bins",     "c_frames"};

// Product of v[from] up to but not including v[to]; an empty range gives 1. For v = (2, 16, 3, 1),
// 0 to 1 gives 2 and 2 to 3 gives 3. The caller keeps the range within v.
std::int64_t axes_product(const ShapeValues& v, std::size_t from, std::size_t to) {
    std::int64_t p = 1;
    for (std::size_t k = from; k < to; ++k) p *= v[k];
    return p;
}

}  // namespace

// Fills in defaults for attributes the description left out and keeps the values it has. The order
// matters: is_stft() reads op, so op has to be settled before the default of onesided is chosen, 1
// for STFT and 0 for DFT.
Dft::Dft(AILayerDescription description) : AILayer(as_dft(std::move(description)), {}, kDftOptional) {
    if (!is_attribute("op")) set_attribute("op", Value("DFT"));
    if (!is_attribute("inverse")) set_attribute("inverse", Value(std::int64_t{0}));
    if (!is_attribute("onesided")) set_attribute("onesided", Value(std::int64_t{is_stft() ? 1 : 0}));
    if (!is_attribute("orig_axis")) set_attribute("orig_axis", Value(std::int64_t{1}));
}

bool Dft::is_stft() const { return get_attribute("op", Value("DFT")).as_string() == "STFT"; }

std::vector<std::string> Dft::_get_param_names() const { return {}; }

// Returns a borrowed pointer into the attribute's array, or null when there is no window or the
// attribute holds something other than an array. The layer keeps ownership, so the pointer must
// not be used after the window attribute changes.
const NdArray* Dft::window() const {
    if (!is_attribute("window")) return nullptr;
    const Value& v = get_attribute("window");
    return v.is_array() ? v.as_array().get() : nullptr;
}

// Walks the layer's inputs after the data and turns constants into attributes. Position q in the
// layer is mapped through ports to the node's own input number, since omitted inputs leave gaps:
// an STFT without a window has ports (0, 1, 3), so its layer input 2 is port 3, the frame_length.
void Dft::absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>& input_values) {
    // compute_shapes calls this on each run. Once constant inputs have been removed, positions no
    // longer line up with ports, so a second pass would pair values with the wrong roles.
    if (get_attribute("absorbed", Value(false)).truthy()) return;
    const ValueList ports = get_attribute("ports", Value(ValueList{Value(std::int64_t{0})})).as_list();
    const std::string op = get_attribute("op").as_string();
    for (std::size_t q = 1; q < ports.size(); ++q) {
        const std::int64_t port = ports[q].as_int();
        const NdArrayPtr value = input_values && q < input_values->size() ? (*input_values)[q] : nullptr;
        const char* role = op == "DFT" ? (port == 1 ? "dft_length" : "axis")
                                       : (port == 1 ? "frame_step" : port == 2 ? "window" : "frame_length");
        // The window is the one input allowed to stay open: the output's shape depends on its
        // length alone, which compute_shapes can read from the input's shape.
        if (op == "STFT" && port == 2) {
            if (!value) {
                set_attribute("run_time_window", Value(true));
                continue;
            }
            if (value->ndim() != 1)
                throw InvalidModelError(fmt::format("STFT {}: a window of {} axes (one expected)", get_name(),
                                                    value->ndim()));
            // Converted once, here, so that the C code and the ONNX export read the same float32
            // values.
            set_attribute("window", Value(std::make_shared<NdArray>(value->astype(DType::Float32))));
            continue;
        }
        if (!value)
            throw NotImplementedError(fmt::format("{} {}: its {} is a graph input or computed at run time; it sets the "
                                                  "shape of the output, which must be known when the code is "
                                                  "generated (a constant {} is supported)",
                                                  op, get_name(), role, role));
        if (value->size() != 1)
            throw InvalidModelError(fmt::format("{} {}: its {} holds {} values, not one", op, get_name(), role,
                                                value->size()));
        const std::int64_t v = value->to_int64s()[0];
        if (op == "DFT") set_attribute(port == 1 ? "dft_length" : "orig_axis", Value(v));
        else set_attribute(port == 1 ? "frame_step" : "frame_length", Value(v));
    }
    // Set after the loop, so a call that threw leaves the flag unset and the next one starts over
    // from the inputs.
    set_attribute("absorbed", Value(true));
}

// An input may go once its value lives in an attribute, hence the refusal before absorption. One
// index that must stay refuses the whole list. Input 0, the data, stays, and so does an index that
// ports does not cover.
bool Dft::input_can_be_removed(const std::vector<int>& input_index) const {
    if (!get_attribute("absorbed", Value(false)).truthy()) return false;
    const ValueList ports = get_attribute("ports", Value(ValueList{})).as_list();
    for (int k : input_index) {
        if (k <= 0 || static_cast<std::size_t>(k) >= ports.size()) return false;
        if (is_stft() && ports[static_cast<std::size_t>(k)].as_int() == 2 &&
            get_attribute("run_time_window", Value(false)).truthy())
            return false;
    }
    return true;
}

// The caller's flag is ignored: the base is told to skip the output formats, and out_0 is then set
// to float32, which check_c_implementation insists on.
AIFormatMap Dft::compute_formats(AIGraph& graph, bool) {
    AIFormatMap m = AILayer::compute_formats(graph, true);
    m.insert_or_assign("out_0", AIFormat::get_default_float32());
    return m;
}

// Drops axes put in front of the data after the model was read, such as a batch of one. With
// data_rank 3, data of (1, 2, 16, 1) gives (2, 16, 1). While data_rank is not set the whole shape
// is returned.
ShapeValues Dft::model_dims(const AIShape& data) const {
    const ShapeValues& dv = data.get_values();
    const auto rank = static_cast<std::size_t>(get_attribute("data_rank", Value(std::int64_t(dv.size()))).as_int());
    // A recorded rank above the present one would move the iterator in front of begin(), so the
    // shape is used as it stands.
    if (rank > dv.size()) return dv;
    return ShapeValues(dv.end() - static_cast<std::ptrdiff_t>(rank), dv.end());
}

// Holds the operators' shape rules in one place: compute_shapes, check_c_implementation and the
// probe in the import go through it, so the sizes given to the C code agree with the inferred
// shape. It expects dims without added leading axes, because orig_axis counts the model's own.
ShapeValues Dft::model_out_dims(const ShapeValues& dims) {
    const std::string op = get_attribute("op").as_string();
    const auto rank = static_cast<std::int64_t>(dims.size());
    if (rank < 2 || (dims.back() != 1 && dims.back() != 2))
        throw InvalidModelError(fmt::format("{} {}: input of shape {}: its last axis must hold 1 (real) or 2 (complex) "
                                            "values",
                                            op, get_name(), dims));
    const bool onesided = get_attribute("onesided").as_int() != 0, inverse = get_attribute("inverse").as_int() != 0;
    if (onesided && inverse)
        throw InvalidModelError(fmt::format("{} {}: onesided and inverse together (the operator defines no such "
                                            "transform)",
                                            op, get_name()));
    // Half a spectrum is the whole of it only for real input; ONNX Runtime refuses it for complex.
    if (onesided && dims.back() == 2)
        throw InvalidModelError(fmt::format("{} {}: onesided of a complex input (input of shape {}; a one-sided "
                                            "transform takes real input, its last axis 1)",
                                            op, get_name(), dims));
    ShapeValues out = dims;
    out.back() = 2;
    if (op == "DFT") {
        const std::int64_t a = get_attribute("orig_axis").as_int();
        // For rank 3 the accepted axes are -3, -2, 0 and 1: the last axis is refused both as 2 and
        // as -1.
        if (a < -rank || a >= rank - 1 || a == -1)
            throw InvalidModelError(fmt::format("DFT {}: axis {} for an input of rank {} (the last axis holds the "
                                                "real and imaginary parts)",
                                                get_name(), a, rank));
        const auto axis = static_cast<std::size_t>(a < 0 ? a + rank : a);
        // The default dims[axis] is evaluated even when dft_length is set, so the axis check has
        // to come first.
        const std::int64_t length = get_attribute("dft_length", Value(dims[axis])).as_int();
        if (length < 1) throw InvalidModelError(fmt::format("DFT {}: dft_length {}", get_name(), length));
        // Integer division: one-sided, a length of 8 gives 5 entries and a length of 5 gives 3.
        out[axis] = onesided ? length / 2 + 1 : length;
        return out;
    }
    if (rank != 3)
        throw InvalidModelError(fmt::format("STFT {}: a signal of shape {} ([batch, samples, 1 or 2] expected)",
                                            get_name(), dims));
    const std::int64_t step = get_attribute("frame_step", Value(std::int64_t{0})).as_int();
    // -1 marks a length that is not known, for the frame and the window alike. The frame's own
    // length wins, the window's stands in when it is absent, and when both are known they must be
    // equal.
    std::int64_t length = get_attribute("frame_length", Value(std::int64_t{-1})).as_int();
    const std::int64_t window_length = get_attribute("window_length", Value(std::int64_t{-1})).as_int();
    if (length < 0) length = window_length;
    if (length < 0)
        throw InvalidModelError(fmt::format("STFT {}: neither a window nor a frame_length gives the frame's length",
                                            get_name()));
    if (window_length >= 0 && window_length != length)
        throw InvalidModelError(fmt::format("STFT {}: a window of {} values for frames of {}", get_name(),
                                            window_length, length));
    // These tests guard the division below: a step of 0 would divide by zero, and a frame longer
    // than the signal would make the numerator negative.
    if (step < 1 || length < 1 || length > dims[1])
        throw InvalidModelError(fmt::format("STFT {}: frame_step {} and frame_length {} for a signal of {} samples",
                                            get_name(), step, length, dims[1]));
    // Frames lie fully inside the signal and a remainder at its end is left out: 18 samples,
    // frames of 8 and a step of 4 give (18 - 8) / 4 + 1 = 3 frames, the last covering samples 8 to
    // 15.
    return {dims[0], (dims[1] - length) / step + 1, onesided ? length / 2 + 1 : length, 2};
}

// The rules of model_out_dims run on the model's axes, and added leading axes are put back in
// front afterwards. A real signal (1, 2, 16, 1) of data_rank 3, with frames of 8, a step of 4 and
// onesided, gives (2, 3, 5, 2) at the model's rank and (1, 2, 3, 5, 2) in full.
AILayer::ComputedShapes Dft::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                            const std::optional<ValueArrays>& input_values) {
    if (input_shapes.empty() || !input_shapes[0])
        throw IndexError(fmt::format("{} {}: no input shape", get_attribute("op").as_string(), get_name()));
    // The shape needs the constant scalars: taken in here when shapes come first.
    absorb_constant_inputs(input_shapes, input_values);
    const AIShape& data = *input_shapes[0];
    const ShapeValues& dv = data.get_values();
    // Recorded on the first call and left alone afterwards: once a batch of one is put in front,
    // the difference between the present rank and this one tells model_dims how much to strip.
    if (!is_attribute("data_rank")) set_attribute("data_rank", Value(static_cast<std::int64_t>(dv.size())));
    if (const NdArray* w = window()) set_attribute("window_length", Value(w->size()));
    // A window given at run time: its port among the inputs, or the second once the constants went.
    if (get_attribute("run_time_window", Value(false)).truthy()) {
        const ValueList ports = get_attribute("ports", Value(ValueList{})).as_list();
        std::size_t at = 1;
        // Equal counts mean that no input has been removed, so ports still gives the position.
        // Otherwise the window is looked for right behind the data.
        if (input_shapes.size() == ports.size())
            for (std::size_t q = 0; q < ports.size(); ++q)
                if (ports[q].as_int() == 2) at = q;
        if (at < input_shapes.size() && input_shapes[at])
            set_attribute("window_length",
                          Value(axes_product(input_shapes[at]->get_values(), 0, input_shapes[at]->get_values().size())));
    }
    const ShapeValues model = model_dims(data);
    const ShapeValues out = model_out_dims(model);
    ShapeValues sizes(dv.begin(), dv.end() - static_cast<std::ptrdiff_t>(model.size()));
    sizes.insert(sizes.end(), out.begin(), out.end());
    AIGraph* graph = _graph();
    // Without a graph the layer counts as channel last. The axis names are built anew for the
    // output's rank, as an STFT has one axis more than its signal.
    const bool channel_last = !(graph && graph->get_channel_first());
    ComputedShapes r;
    r.input_shapes = input_shapes;
    r.output_shapes = {std::make_shared<AIShape>(
        sizes, AIShape::build_shape_map(data.has_axis(AIShapeMap::BATCH), channel_last, sizes.size()))};
    return r;
}

// Counts a direct transform, in which each output pair sums over length terms. A real axis of 8
// with a full spectrum has 16 output values, so 8 pairs, and 8 * 8 * 2 * 1 = 128. Missing shapes
// give no estimate instead of an error.
std::optional<ValueMap> Dft::_get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) {
    if (in_shapes.empty() || !in_shapes[0] || out_shapes.empty() || !out_shapes[0]) return std::nullopt;
    // Four multiply-adds a term of a complex input, two of a real one.
    const ShapeValues in = model_dims(*in_shapes[0]);
    const std::int64_t outputs = axes_product(out_shapes[0]->get_values(), 0, out_shapes[0]->get_values().size()) / 2;
    std::int64_t length = 1;
    if (!is_stft() && !in.empty()) {
        const std::int64_t a = get_attribute("orig_axis").as_int(), rank = static_cast<std::int64_t>(in.size());
        // The range test protects the indexing in the default argument, which runs whether or not
        // dft_length is present; outside the range the length stays 1.
        if (a >= -rank && a < rank) length = get_attribute("dft_length", Value(in[static_cast<std::size_t>(a < 0 ? a + rank : a)])).as_int();
    } else if (is_stft()) {
        length = get_attribute("frame_length", Value(get_attribute("window_length", Value(std::int64_t{1})))).as_int();
    }
    return _to_complexity(outputs * length * 2 * (in.empty() ? 1 : in.back()));
}

// Refuses formats and layouts the kernel cannot walk, then reduces the shapes to the flat counts
// kept in the c_ attributes. render_layer_params reads those without defaults, so this has to run
// before it.
void Dft::check_c_implementation(const OptimizationObjective*, Context*) {
    const ShapeList& ins = get_shapes(Direction::INPUT);
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    const std::string op = get_attribute("op").as_string();
    if (ins.empty() || !ins[0] || outs.empty() || !outs[0]) throw IndexError(fmt::format("{} {}: no shapes", op, get_name()));
    for (const char* port : {"in_0", "out_0"}) {
        const AIFormatPtr f = get_format(port);
        if (!f || !f->is_float() || f->get_bit_size() != 32)
            throw NotImplementedError(fmt::format("{} {}: {} of format {} (the kernel transforms float32)", op,
                                                  get_name(), port, f ? f->str() : std::string("none")));
    }
    if (ins.size() > 1 && ins[1]) {
        const AIFormatPtr f = get_format("in_1");
        if (!f || !f->is_float() || f->get_bit_size() != 32)
            throw NotImplementedError(fmt::format("STFT {}: a run-time window of format {} (float32 only)", get_name(),
                                                  f ? f->str() : std::string("none")));
    }
    // The kernel walks the data in the model's order: an input the code holds in another order
    // (channel last behind a convolution of a channel-first graph) would be read wrongly.
    for (const auto& shape : {ins[0], outs[0]}) {
        const AIShape c = shape->to_c_channel_last();
        ShapeMap held, model;
        // Axes of size one are left out of the comparison, since they do not change the order of
        // values in memory. CH 3, H 8 stored as H 8, CH 3 is refused, while with CH 1 both lists
        // hold H alone and the layer passes.
        for (AIShapeMap a : c.get_shape_map())
            if (c.get_value(a) > 1) held.push_back(a);
        for (AIShapeMap a : shape->get_shape_map())
            if (shape->get_value(a) > 1) model.push_back(a);
        if (held != model)
            throw NotImplementedError(fmt::format("{} {}: its {} {} is laid out {} in the generated code (channel last "
                                                  "in a channel-first graph); the kernel walks the model's order",
                                                  op, get_name(), shape == ins[0] ? "input" : "output", shape->str(),
                                                  c.str()));
    }
    const ShapeValues dims = model_dims(*ins[0]);
    const ShapeValues out = model_out_dims(dims);
    const auto rank = static_cast<std::int64_t>(dims.size());
    std::int64_t outer = 0, samples = 0, inner = 1, length = 0, frames = 0;
    if (op == "DFT") {
        const std::int64_t a = get_attribute("orig_axis").as_int();
        const auto axis = static_cast<std::size_t>(a < 0 ? a + rank : a);
        // The data is seen as a flat array around one axis: outer counts the positions before it
        // and inner those between it and the last axis, whose 1 or 2 values go to c_c_in. Dims (2,
        // 16, 3, 1) with axis 1 give outer 2, samples 16 and inner 3.
        outer = axes_product(dims, 0, axis);
        samples = dims[axis];
        inner = axes_product(dims, axis + 1, dims.size() - 1);
        length = get_attribute("dft_length", Value(samples)).as_int();
    } else {
        outer = dims[0];
        samples = dims[1];
        length = get_attribute("frame_length", Value(get_attribute("window_length", Value(std::int64_t{0})))).as_int();
        frames = out[1];
    }
    // Read back from the computed output shape, so the one-sided rule is not applied a second time
    // here.
    const std::int64_t bins = op == "DFT" ? out[static_cast<std::size_t>(get_attribute("orig_axis").as_int() < 0
                                                                             ? get_attribute("orig_axis").as_int() + rank
                                                                             : get_attribute("orig_axis").as_int())]
                                          : out[2];
    _keep_original_formats();
    // The kernel walks the flat tensors in the model's order: the C shapes keep the model's sizes.
    ShapeList c_ins;
    for (const auto& s : ins) c_ins.push_back(s ? std::make_shared<AIShape>(s->to_c_channel_last()) : nullptr);
    get_shapes(Direction::INPUT, Implementation::C) = c_ins;
    get_shapes(Direction::OUTPUT, Implementation::C) = {std::make_shared<AIShape>(outs[0]->to_c_channel_last())};
    set_attribute("c_outer", Value(outer));
    set_attribute("c_samples", Value(samples));
    set_attribute("c_inner", Value(inner));
    set_attribute("c_c_in", Value(dims.back()));
    set_attribute("c_length", Value(length));
    set_attribute("c_bins", Value(bins));
    set_attribute("c_frames", Value(frames));
}

std::vector<std::string> Dft::get_c_functions() const { return {"dft", "forward_dft", "dft", ""}; }

std::pair<std::vector<std::string>, std::vector<CConf>> Dft::render_layer_params(const CConf&) {
    const std::int64_t length = get_attribute("c_length").as_int();
    // Twiddles in double, rounded once to float32: the kernel computes no sine or cosine.
    std::vector<double> twiddle;
    // Pairs of cosine and sine, entry t at 2t and 2t + 1. For length 4 the table is close to 1, 0,
    // 0, 1, -1, 0, 0, -1. The same table is built for both directions, and inverse is passed on
    // separately as a scalar.
    twiddle.reserve(static_cast<std::size_t>(2 * length));
    for (std::int64_t t = 0; t < length; ++t) {
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(t) / static_cast<double>(length);
        twiddle.push_back(std::cos(angle));
        twiddle.push_back(std::sin(angle));
    }
    std::vector<std::string> strings;
    std::vector<CConf> arrays;
    auto add_array = [&](const char* name, const NdArray& values) {
        auto record = std::make_shared<ValueMap>();
        record->insert_or_assign("values", Value(std::make_shared<NdArray>(values)));
        auto [f, a] = _build_param_array(get_name(), name, ParamList{record});
        strings.insert(strings.end(), f.begin(), f.end());
        arrays.insert(arrays.end(), a.begin(), a.end());
    };
    add_array("twiddle", NdArray::from_doubles(twiddle, {2 * length}, DType::Float32));
    // A run-time window has no values when the code is generated, so no array is rendered for it.
    if (const NdArray* w = window(); w && !get_attribute("run_time_window", Value(false)).truthy()) add_array("window", *w);
    // names and values are matched by position, so a new scalar has to go to the same place in
    // both. For a DFT, frames comes out as 0.
    const std::vector<std::string> names = {"outer", "samples", "inner", "c_in", "length", "bins", "inverse", "frames",
                                            "frame_step"};
    const std::vector<std::string> values = {
        std::to_string(get_attribute("c_outer").as_int()),   std::to_string(get_attribute("c_samples").as_int()),
        std::to_string(get_attribute("c_inner").as_int()),   std::to_string(get_attribute("c_c_in").as_int()),
        std::to_string(length),                              std::to_string(get_attribute("c_bins").as_int()),
        std::to_string(get_attribute("inverse").as_int()),   std::to_string(get_attribute("c_frames").as_int()),
        std::to_string(get_attribute("frame_step", Value(std::int64_t{0})).as_int())};
    for (const auto& s : _render_scalar(names, values)) strings.push_back(s);
    return {strings, arrays};
}

// Translates one node into a description. Constant inputs are not read here; ports notes where
// they sit, for absorb_constant_inputs to pick up later.
std::vector<AILayerDescription> Dft::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& info = call.layer_info.as_map();
    const ValueMap& attr = info.at("attr").as_map();
    const ValueList& inputs = info.at("input_layers").as_list();
    std::int64_t opset = 17;
    if (const auto it = info.find("model_opsets"); it != info.end() && it->second.as_map().contains(""))
        opset = it->second.as_map().at("").as_int();
    const bool stft = call.layer_type == "STFT";
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::DFT;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("op", Value(stft ? "STFT" : "DFT"));
    ValueList ports;
    // Omitted inputs come with an empty name and are dropped, but the number kept is the node's
    // own, so the role of each remaining input can still be told.
    for (std::size_t k = 0; k < inputs.size(); ++k)
        if (!inputs[k].as_string().empty()) ports.emplace_back(static_cast<std::int64_t>(k));
    d.attributes->insert_or_assign("ports", Value(ports));
    d.attributes->insert_or_assign("onesided",
                                   Value(get_onnx_param(attr, "onesided", Value(std::int64_t{stft ? 1 : 0})).as_int()));
    if (!stft) {
        d.attributes->insert_or_assign("inverse", Value(get_onnx_param(attr, "inverse", Value(std::int64_t{0})).as_int()));
        // From operator set 20 the axis is the input 2, -2 when omitted.
        d.attributes->insert_or_assign(
            "orig_axis", Value(opset >= 20 ? std::int64_t{-2} : get_onnx_param(attr, "axis", Value(std::int64_t{1})).as_int()));
    }
    for (const auto& [k, f] : call.formats) d.formats.insert_or_assign(k, std::const_pointer_cast<AIFormat>(f));
    // The model's shape checked here, where an error can still name the file.
    const ValueList& shapes = info.at("inp_shapes").as_list();
    if (!shapes.empty() && shapes[0].is_list()) {
        ShapeValues dims;
        for (const Value& v : shapes[0].as_list()) dims.push_back(v.as_int());
        AILayerDescription copy = d;
        // The attribute map is held by shared pointer: without a map of its own, the probe would
        // write its trial values into the description being returned.
        copy.attributes = std::make_shared<ValueMap>(*d.attributes);
        Dft probe(std::move(copy));
        probe.set_attribute("data_rank", Value(static_cast<std::int64_t>(dims.size())));
        // A step and a frame of 1 fit a signal of at least one sample, so what the probe tests is
        // the rank, the last axis, the onesided combinations and the DFT axis. From operator set
        // 20 that axis is the default -2 here, and a given one is checked at shape inference.
        probe.set_attribute("frame_step", Value(std::int64_t{1}));
        probe.set_attribute("frame_length", Value(std::int64_t{1}));
        probe.model_out_dims(dims);
    }
    return {std::move(d)};
}

// One class serves two operators, so the text is picked by the operator's name; a name other than
// STFT gets the DFT text.
void Dft::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("Signal layer");
    op_desc.set_input_data_types(std::vector<std::string>{"float32"});
    if (op_desc.name() == "STFT") {
        op_desc.set_description("The short-time Fourier transform of a signal: frames of frame_length samples every "
                                "frame_step, each times the window, transformed");
        op_desc.add_notes("frame_step and frame_length constant; the window constant or given at run time");
        return;
    }
    op_desc.set_description("The discrete Fourier transform (or its inverse) along one axis, of real or complex input");
    op_desc.add_notes("dft_length and axis constant");
}

// Both ONNX operators lead to this one class, and the import tells them apart through op. The
// Keras hooks do nothing and the lambda list is empty.
const LayerClassInfo Dft::class_record{
    .name = "Dft",
    .layer_type = AILayerType::DFT,
    .operators = {.onnx = {"DFT", "STFT"}},
    .construct = &construct_layer<Dft>,
    .import_onnx_layer = &Dft::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &Dft::get_description,
    .bases = {&ComputationLayer::class_record},
};

}  // namespace corvane
