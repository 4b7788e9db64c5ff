// The C-compliance rewrite of a recurrent layer imported in the ONNX layout: every parameter
// carries a leading direction axis, the activations come as names with alpha and beta lists,
// the LSTM bias holds an input-side and a recurrent-side half, and the layer has three outputs
// whatever the model uses. The C kernels run one direction with two-axis weights, one bias, one
// parameter vector per parametrised activation, and only the outputs used, numbered from 0.
//
// The rewrite plans first: new arrays, attributes, formats, shapes and every new layer are
// built before the graph or the layer changes, so that a refusal leaves both as they were.
#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/recurrent/recurrent_layer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

using A = AIShapeMap;

std::string bool_text(bool b) { return b ? "True" : "False"; }

// Parameters are addressed by position, so i has to follow the order in which they are stored;
// what merely names the parameter in the message. A missing, null or non-array entry refuses the
// whole rewrite.
NdArrayPtr values_of(const ParamList& params, std::size_t i, const std::string& layer, const char* what) {
    if (i >= params.size() || !params[i] || !params[i]->contains("values") || !params[i]->at("values").is_array())
        throw NotImplementedError(fmt::format(
            "NOT IMPLEMENTED: C-compliance rewrite of recurrent layer {}: its {} (parameter {}) has no constant value",
            layer, what, i));
    return params[i]->at("values").as_array();
}

// Row k of the direction axis, as a new array without that axis.
NdArray direction_row(const NdArray& a, std::int64_t k, std::int64_t directions, const std::string& layer,
                      const char* what) {
    if (a.ndim() < 1 || a.dim(0) != directions)
        throw ValueError(fmt::format("Recurrent layer {}: its {} of shape {} has no direction axis of size {}", layer,
                                     what, a.shape(), directions));
    NdShape rest(a.shape().begin() + 1, a.shape().end());
    // Row 1 of an array of shape (2, 16, 8) comes out with shape (16, 8).
    return a.take({k}, 0).reshape(rest);
}

AIShapePtr shape_of(const NdArray& a, ShapeMap m) {
    return std::make_shared<AIShape>(ShapeValues(a.shape().begin(), a.shape().end()), std::move(m));
}

NdArray floats(const std::vector<double>& v) {
    std::vector<float> f(v.begin(), v.end());
    return NdArray::from_values<float>(f, {static_cast<std::int64_t>(f.size())});
}

// The C bias of one direction's bias row: an LSTM's input-side half plus its recurrent-side
// half (when that is not all zero), the gate blocks from i, o, f, c to i, f, c, o; another
// recurrent type's first 6 h values as they are.
NdArray c_bias(const NdArray& row, std::int64_t h, bool lstm, const std::string& layer) {
    const std::vector<double> b = row.to_doubles();
    const auto n = static_cast<std::int64_t>(b.size());
    // A row shorter than 6 h is taken whole: with h = 4, 8 values stay 8, while 30 are cut to 24.
    if (!lstm) return floats(std::vector<double>(b.begin(), b.begin() + std::min(n, 6 * h)));
    // Both bounds protect the copying below: with fewer than 4 h values it would read past the end
    // of b, and with more than 8 h it would write past the end of in.
    if (n < 4 * h || n > 8 * h)
        throw ValueError(fmt::format("Recurrent layer {}: an LSTM bias row of {} values for {} units (4 to 8 times "
                                     "the units)",
                                     layer, n, h));
    std::vector<double> in(b.begin(), b.begin() + 4 * h);
    // A row of exactly 4 h values skips this loop, so the recurrent-side half is optional.
    for (std::int64_t i = 4 * h; i < n; ++i) in[i - 4 * h] += b[i];
    std::vector<double> out;
    // For h = 2, in holds i1 i2 o1 o2 f1 f2 c1 c2 and out becomes i1 i2 f1 f2 c1 c2 o1 o2.
    for (std::int64_t block : {0, 2, 3, 1})
        for (std::int64_t i = 0; i < h; ++i) out.push_back(in[block * h + i]);
    return floats(out);
}

// Anything but a list gives an empty vector, so a value of another kind reads as no numbers given,
// not as an error.
std::vector<double> doubles_of(const Value& v) {
    std::vector<double> out;
    if (v.is_list())
        for (const Value& x : v.as_list()) out.push_back(x.as_double());
    return out;
}

std::string name_at(const Value& v, std::size_t k, std::size_t count, const std::string& layer, const char* attr) {
    // With one direction the name may be a bare string; with two it has to be a list of exactly
    // two strings, of which entry k is returned.
    if (count == 1 && v.is_string()) return v.as_string();
    if (v.is_list() && v.as_list().size() == count && v.as_list()[k].is_string()) return v.as_list()[k].as_string();
    throw ValueError(fmt::format("Recurrent layer {}: attribute {} = {} is not {} activation name(s)", layer, attr,
                                 v.repr(), count));
}

// Entry i of the result is the size at position order[i], while the axis names stay where they
// are, so sizes change names. With {2, 1, 0}, sizes (20, 1, 8) named CH, BATCH, H become (8, 1,
// 20): CH goes from 20 to 8.
AIShapePtr permuted(const AIShape& s, const std::vector<std::size_t>& order) {
    ShapeValues v;
    for (std::size_t i : order) v.push_back(s.get_values().at(i));
    return std::make_shared<AIShape>(std::move(v), s.get_shape_map());
}

// One direction's C parameters, weight shapes, formats and activation attributes.
struct DirectionParams {
    ParamList params;
    WeightShapes shapes;
    std::vector<std::pair<std::string, AIFormatPtr>> formats;
    std::vector<std::pair<std::string, Value>> attributes;  // names and flags
};

}  // namespace

// Returns true once the graph is changed; a refusal is an exception thrown while planning. One
// direction is rewritten in this layer itself. Two directions become a forward and a reverse layer
// plus one pack for each output in use, and this layer leaves the graph. New checks belong above
// the change section, as nothing below it is rolled back.
bool RecurrentLayer::_optimize_make_c_compliant(AIGraph& graph, AILayerFactory& factory, const ParamList& params) {
    const std::string name = get_name();
    const bool lstm = get_type_enum() == AILayerType::LSTM;
    // This handle is still compared against, and the layer's logger still read, after remove_layer
    // has taken the layer out of the graph.
    const AILayerPtr self = graph.get_layer_ptr(this);

    // ---------------------------------------------------------------- layout
    const ShapeList& in_shapes = get_shapes(Direction::INPUT, Implementation::DL);
    if (in_shapes.empty() || !in_shapes[0]) throw IndexError(fmt::format("Recurrent layer {} has no input shape", name));
    // Held by a pointer of its own, because in_shapes refers to the layer's live list, whose entry
    // 0 is replaced further down.
    const AIShapePtr main_in = in_shapes[0];
    // Channel-last means that the last named axis is CH; an empty axis map counts as channel-first
    // here and is then refused by the exact comparison below.
    const bool layer_cf = main_in->get_shape_map().empty() || main_in->get_shape_map().back() != A::CH;
    const bool graph_cf = graph.get_channel_first();
    if (layer_cf != graph_cf)
        throw AssertionError(fmt::format("Mismatch in channel first for layer {} and graph: {} vs. {}", name,
                                         bool_text(layer_cf), bool_text(graph_cf)));
    const Value dir_value = get_attribute("direction");
    const std::string direction = dir_value.is_string() ? dir_value.as_string() : dir_value.str();
    const bool bidirectional = direction == "bidirectional";
    if (!bidirectional && direction != "forward" && direction != "reverse")
        throw AssertionError(fmt::format("Make C compliant not yet implemented for {}  with direction {}",
                                         get_original_layer_type().value_or("None"), direction));
    const std::int64_t directions = bidirectional ? 2 : 1;
    const ShapeList old_out_shapes = get_shapes(Direction::OUTPUT, Implementation::DL);
    // The shapes the layer itself will produce. They differ from the old ones for a channel-first
    // layer, where transposes restore the old layout for the readers.
    ShapeList self_out_shapes = old_out_shapes;

    auto transpose = [&](const std::string& suffix, const std::vector<std::pair<A, A>>& remap, const AIShapePtr& in,
                         const AIShapePtr& out, const AIFormatPtr& f) {
        return new_transpose(factory, suffix, remap, std::nullopt, in, out, f);
    };
    auto format_of = [&](const std::string& key) {
        if (!has_format(key) || !get_format(key))
            throw AssertionError(fmt::format("Recurrent layer {} has no format {}", name, key));
        return get_format(key);
    };
    // In these port pairs the first number is the output port of the producer and the second the
    // input port of the consumer.
    auto has_consumers = [&](int port) {
        for (const auto& [l, order] : graph.get_successor_layers_with_ports(self))
            if (order.first == port) return true;
        return false;
    };
    // A network output may have no consumer edge, so it has to be looked up separately.
    auto is_graph_output = [&](int port) {
        for (const auto& o : graph.get_output_layers())
            if (o.first == self && o.second == port) return true;
        return false;
    };

    AIShapePtr new_in_shape;
    AILayerPtr in_t;
    // Indexed by the old output port; an empty entry means that no transpose is placed behind that
    // output.
    std::array<AILayerPtr, 3> out_t{};
    LayerOutput in_source;
    if (layer_cf) {
        // The permutations and axis remaps below are written for this one layout, so another order
        // is refused rather than silently mixed up.
        if (main_in->get_shape_map() != ShapeMap{A::CH, A::BATCH, A::H})
            throw AssertionError(fmt::format("Unexpected input shape {}", main_in->str()));
        if (old_out_shapes.size() < 2)
            throw AssertionError(fmt::format("Recurrent layer {}: a channel-first layer with {} output shape(s)", name,
                                             old_out_shapes.size()));
        for (const auto& [p, order] : graph.get_predecessor_layers_with_ports(self))
            if (order.second == 0) in_source = {p, order.first};
        if (!in_source.first) throw AssertionError(fmt::format("Recurrent layer {} has no producer on input 0", name));
        // Reversing the sizes swaps what stands under CH and H, in step with the remap passed to
        // the transpose.
        new_in_shape = permuted(*main_in, {2, 1, 0});
        in_t = transpose("_in_transpose", {{A::CH, A::H}, {A::H, A::CH}, {A::BATCH, A::BATCH}}, main_in, new_in_shape,
                         format_of("in_0"));
        if (!old_out_shapes[0] || old_out_shapes[0]->size() != 4)
            throw AssertionError(fmt::format("Recurrent layer {}: output 0 of a channel-first layer needs four axes", name));
        // Sizes (20, 2, 1, 16) become (16, 20, 1, 2). The axis remap of the output transpose leads
        // back from this order, so the two have to be changed together.
        self_out_shapes[0] = permuted(*old_out_shapes[0], {3, 0, 2, 1});
        if (has_consumers(0) || is_graph_output(0))
            out_t[0] = transpose("_out_0_transpose", {{A::CH, A::H}, {A::H, A::W}, {A::W, A::CH}, {A::BATCH, A::BATCH}},
                                 self_out_shapes[0], old_out_shapes[0], format_of("out_0"));
        for (std::size_t p = 1; p < old_out_shapes.size() && p < 3; ++p) {
            if (!old_out_shapes[p] || old_out_shapes[p]->size() != 3)
                throw AssertionError(fmt::format("Recurrent layer {}: output {} of a channel-first layer needs three axes",
                                                 name, p));
            self_out_shapes[p] = permuted(*old_out_shapes[p], {2, 1, 0});
            // A last state the network gives out is moved back too: read in the layer's own
            // layout, the user would get the directions' states interleaved.
            if (has_consumers(static_cast<int>(p)) || is_graph_output(static_cast<int>(p)))
                out_t[p] = transpose(fmt::format("_out_{}_transpose", p), {{A::CH, A::H}, {A::H, A::CH}, {A::BATCH, A::BATCH}},
                                     self_out_shapes[p], old_out_shapes[p], format_of(fmt::format("out_{}", p)));
        }
    }

    // ---------------------------------------------------------------- outputs
    std::vector<int> kept;
    // The list holds old port numbers in rising order, and a port's position in it is its new
    // number. With return_state and return_cell but no return_sequences it is {1, 2}: port 1
    // becomes 0 and port 2 becomes 1.
    if (get_attribute("return_sequences").truthy()) kept.push_back(0);
    if (get_attribute("return_state").truthy()) kept.push_back(1);
    if (get_attribute("return_cell", Value(false)).truthy()) kept.push_back(2);
    const auto old_outputs =
        static_cast<int>(get_attribute("num_outputs", Value(static_cast<std::int64_t>(old_out_shapes.size()))).as_int());
    auto new_port = [&](int p) -> std::optional<int> {
        const auto it = std::find(kept.begin(), kept.end(), p);
        if (it == kept.end()) return std::nullopt;
        return static_cast<int>(it - kept.begin());
    };
    AIFormatMap new_formats;  // the layer's formats with the outputs renumbered
    // Output formats are left out here and added again under their new numbers, so an old out_2
    // cannot survive next to the renumbered ones.
    for (const auto& [k, f] : get_formats())
        if (k.rfind("out_", 0) != 0) new_formats.insert_or_assign(k, f);
    ShapeList kept_shapes;
    for (std::size_t q = 0; q < kept.size(); ++q) {
        const int o = kept[q];
        if (o >= old_outputs || static_cast<std::size_t>(o) >= self_out_shapes.size() || !self_out_shapes[o])
            throw IndexError(fmt::format("Recurrent layer {}: output {} is used but the layer has {} output(s)", name, o,
                                         old_outputs));
        new_formats.insert_or_assign(fmt::format("out_{}", q), format_of(fmt::format("out_{}", o)));
        kept_shapes.push_back(self_out_shapes[o]);
    }
    // The renumbering further down dereferences new_port for graph outputs still on this layer, so
    // one without a new port has to be refused here. Outputs behind a transpose are exempt, as the
    // transpose takes their place in the graph's output list.
    for (const auto& o : graph.get_output_layers())
        if (o.first == self && !(o.second >= 0 && o.second < 3 && out_t[o.second]) && !new_port(o.second))
            throw ValueError(fmt::format("Recurrent layer {}: output {} is a graph output but not among the outputs "
                                         "the model uses",
                                         name, o.second));

    // ---------------------------------------------------------------- parameters
    const std::int64_t units = get_attribute("num_units").as_int();
    const bool use_bias = get_attribute("use_bias").truthy();
    const std::vector<double> alpha = doubles_of(get_attribute("activation_alpha", Value(ValueList{})));
    const std::vector<double> beta = doubles_of(get_attribute("activation_beta", Value(ValueList{})));
    const std::size_t per_dir = lstm ? 3 : 2;
    // One flat list over the directions: in a bidirectional LSTM entries 0 to 2 belong to the
    // forward direction and 3 to 5 to the reverse one.
    std::vector<std::string> activations;  // per direction: recurrent, activation, (out)
    for (std::int64_t k = 0; k < directions; ++k) {
        const auto c = static_cast<std::size_t>(directions);
        activations.push_back(name_at(get_attribute("recurrent_nl"), k, c, name, "recurrent_nl"));
        activations.push_back(name_at(get_attribute("activation_nl"), k, c, name, "activation_nl"));
        if (lstm) activations.push_back(name_at(get_attribute("out_nl"), k, c, name, "out_nl"));
    }
    // Both directions go through in one call, because the alpha and beta lists belong to the layer
    // as a whole. An entry without a value means that the activation gets no parameter vector.
    const std::vector<ActivationParams> act_params = get_activation_params(activations, alpha, beta);

    const NdArrayPtr kernel = values_of(params, 0, name, "kernel");
    const NdArrayPtr recurrent = values_of(params, 1, name, "recurrent weights");
    // Optional parameters close up when one is absent, so the position advances with the flags:
    // without a bias, an initial hidden state sits at 2 and not at 3. The order of the four reads
    // below therefore matters.
    std::size_t at = 2;
    NdArrayPtr bias, init_h, init_c, peep;
    if (use_bias) bias = values_of(params, at++, name, "bias");
    if (get_attribute("use_initial_h", Value(false)).truthy()) init_h = values_of(params, at++, name, "initial hidden state");
    if (get_attribute("use_initial_c", Value(false)).truthy()) init_c = values_of(params, at++, name, "initial cell state");
    if (get_attribute("use_peepholes", Value(false)).truthy()) peep = values_of(params, at++, name, "peepholes");

    std::vector<DirectionParams> dirs(static_cast<std::size_t>(directions));
    for (std::int64_t k = 0; k < directions; ++k) {
        DirectionParams& d = dirs[static_cast<std::size_t>(k)];
        // The shape is taken before the array is moved into the record, while a still holds its
        // data. Shapes are stored by key but parameters by position, so the order of the add calls
        // fixes the order of the parameter list.
        auto add = [&](const std::string& key, NdArray a, ShapeMap m) {
            d.shapes.insert_or_assign(key, shape_of(a, std::move(m)));
            auto rec = std::make_shared<ValueMap>();
            rec->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(a))));
            d.params.push_back(std::move(rec));
        };
        add("kernel", direction_row(*kernel, k, directions, name, "kernel"), {A::CH_IN, A::CH});
        add("recurrent", direction_row(*recurrent, k, directions, name, "recurrent weights"), {A::CH_IN, A::CH});
        const std::size_t base = static_cast<std::size_t>(k) * per_dir;
        // Each direction its own activation names and parameters (entries: recurrent, activation, out).
        d.attributes.emplace_back("recurrent_nl", Value(activations[base]));
        d.attributes.emplace_back("activation_nl", Value(activations[base + 1]));
        if (lstm) d.attributes.emplace_back("out_nl", Value(activations[base + 2]));
        struct Slot {
            std::size_t entry;
            const char* flag;
            const char* key;
        };
        // The vectors are added as activation, recurrent, out, while entry counts in the order of
        // the name list, where recurrent comes first.
        std::vector<Slot> slots = {{1, "activation_param", "activation_params"}, {0, "recurrent_param", "recurrent_params"}};
        if (lstm) slots.push_back({2, "out_param", "out_params"});
        for (const Slot& s : slots) {
            const ActivationParams& p = act_params[base + s.entry];
            // The flag is written even when false, so it tells whether the vector is present in
            // the parameter list.
            d.attributes.emplace_back(s.flag, Value(p.has_value()));
            if (!p) continue;
            add(s.key, NdArray::from_values<float>(*p, {static_cast<std::int64_t>(p->size())}), {A::CH});
            d.formats.emplace_back(s.key, AIFormat::get_default_float32());
        }
        if (bias) add("bias", c_bias(direction_row(*bias, k, directions, name, "bias"), units, lstm, name), {A::CH});
        // Without the direction axis the initial states keep two axes and the peepholes one, hence
        // the different axis names.
        if (init_h) add("initial_h", direction_row(*init_h, k, directions, name, "initial hidden state"), {A::BATCH, A::CH});
        if (init_c) add("initial_c", direction_row(*init_c, k, directions, name, "initial cell state"), {A::BATCH, A::CH});
        if (peep) add("peepholes", direction_row(*peep, k, directions, name, "peepholes"), {A::CH});
    }

    // ---------------------------------------------------------------- bidirectional layers
    AILayerPtr forward, reverse;
    std::vector<AILayerPtr> packs;
    std::vector<LayerOutput> inputs;  // the layer's producers, by input port
    if (bidirectional) {
        const auto preds = graph.get_predecessor_layers_with_ports(self);
        inputs.resize(preds.size());
        for (const auto& [p, order] : preds) {
            // Ports have to run from 0 without gaps or repeats, since add_layer later gets the
            // producers as a list ordered by port. Edges on ports 0, 0 and 1 fail at the second 0,
            // whose slot is already filled.
            if (order.second < 0 || static_cast<std::size_t>(order.second) >= preds.size() || inputs[order.second].first)
                throw AssertionError(fmt::format("Recurrent layer {}: its inputs are not one edge per port", name));
            inputs[order.second] = {p, order.first};
        }
        // In a channel-first graph the direction layers read the input's transpose.
        if (in_t) inputs[0] = {in_t, 0};
        // Each direction's output: the packed one without its direction axis (W of the sequence,
        // H of a last state, in either layout).
        ShapeList per_direction;
        for (const auto& s : kept_shapes) {
            if (s->size() < 3)
                throw IndexError(fmt::format("Recurrent layer {}: output shape {} has no direction axis", name, s->str()));
            const A direction_axis = s->size() == 4 ? A::W : A::H;
            const auto at = s->index_of(direction_axis);
            if (!at)
                throw IndexError(fmt::format("Recurrent layer {}: output shape {} has no direction axis", name, s->str()));
            ShapeValues v = s->get_values();
            ShapeMap m = s->get_shape_map();
            // Sizes and axis names lose the same position, so they stay aligned: 16, 20, 1, 2 with
            // W last gives 16, 20, 1.
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(*at));
            m.erase(m.begin() + static_cast<std::ptrdiff_t>(*at));
            per_direction.push_back(std::make_shared<AIShape>(std::move(v), std::move(m)));
        }
        // k is 0 for the forward and 1 for the reverse layer. The description starts from copies
        // of this layer's attributes and shapes and then overwrites what differs for the
        // direction.
        auto direction_layer = [&](std::int64_t k) {
            const DirectionParams& dp = dirs[static_cast<std::size_t>(k)];
            AILayerDescription d;
            d.name = name + (k == 0 ? "_forward" : "_reverse");
            d.layer_type = get_type_enum();
            d.original_layer_type = get_original_layer_type();
            d.original_id = get_original_id();
            d.attributes = std::make_shared<ValueMap>(get_attributes());
            for (const auto& [key, v] : dp.attributes) d.attributes->insert_or_assign(key, v);
            d.attributes->erase("activation_alpha");
            d.attributes->erase("activation_beta");
            d.attributes->insert_or_assign("go_backwards", Value(k == 1));
            d.attributes->insert_or_assign("reverse_seq", Value(k == 1));
            d.attributes->insert_or_assign("num_outputs", Value(static_cast<std::int64_t>(kept.size())));
            d.attributes->insert_or_assign("c_compliant", Value(true));
            d.formats = new_formats;
            for (const auto& [key, f] : dp.formats) d.formats.insert_or_assign(key, f);
            for (std::size_t i = 0; i < dp.params.size(); ++i) d.params.emplace_back(dp.params[i]);
            // The layer has not been changed yet, so this still gives the old input shapes; the
            // transposed one is put in by hand.
            d.shapes.input_dl = get_shapes(Direction::INPUT, Implementation::DL);
            if (new_in_shape) d.shapes.input_dl[0] = new_in_shape;
            d.shapes.weight_dl = get_weight_shapes(Implementation::DL);
            for (const auto& [key, s] : dp.shapes) d.shapes.weight_dl.insert_or_assign(key, s);
            d.shapes.output_dl = per_direction;
            AILayerPtr l = factory.create_layer(std::move(d));
            l->set_logger(get_logger());
            if (_context()) l->set_context(_context());
            return l;
        };
        forward = direction_layer(0);
        reverse = direction_layer(1);
        for (std::size_t i = 0; i < kept.size(); ++i) {
            AILayerDescription d;
            d.name = fmt::format("{}_packed_output_{}", name, i);
            d.layer_type = AILayerType::PACK;
            d.original_layer_type = get_original_layer_type();
            d.original_id = get_original_id();
            d.attributes = std::make_shared<ValueMap>();
            // The axis put back is the one erased for per_direction, so the same size test has to
            // decide both.
            d.attributes->insert_or_assign("ir_axis", axis_value(kept_shapes[i]->size() == 4 ? A::W : A::H));
            // Both halves and the packed result share one format, that of the output under its new
            // number.
            const AIFormatPtr f = new_formats.at(fmt::format("out_{}", i));
            for (const char* key : {"in_0", "in_1", "out_0"}) d.formats.insert_or_assign(key, f);
            d.shapes.input_dl = {per_direction[i], per_direction[i]};
            d.shapes.output_dl = {kept_shapes[i]};
            AILayerPtr pack = factory.create_layer(std::move(d));
            pack->set_logger(get_logger());
            if (_context()) pack->set_context(_context());
            // The pack is compared with the expected shape while the graph is still untouched, so
            // a mismatch can be refused without leaving a half-made change.
            const auto computed = pack->compute_shapes(&graph, {per_direction[i], per_direction[i]}, std::nullopt);
            if (!(*computed.output_shapes.at(0) == *kept_shapes[i]))
                throw AssertionError(fmt::format("Recurrent layer {}: the pack of output {} gives {}, not {}", name, i,
                                                 computed.output_shapes.at(0)->str(), kept_shapes[i]->str()));
            pack->set_shapes({per_direction[i], per_direction[i]}, Direction::INPUT);
            pack->set_shapes({kept_shapes[i]}, Direction::OUTPUT);
            packs.push_back(std::move(pack));
        }
    }

    // ================================================================ the change
    if (in_t) {
        graph.remove_edge_order(in_source.first, self, {in_source.second, 0});
        graph.add_layer(in_t, {in_source});
        graph.add_edge(in_t, self, 0, 0);
        in_t->set_shapes({main_in}, Direction::INPUT);
        in_t->set_shapes({new_in_shape}, Direction::OUTPUT);
        // Other inputs keep their shapes; the list is copied because in_shapes refers to the one
        // being replaced.
        ShapeList ins = in_shapes;
        ins[0] = new_in_shape;
        set_shapes(std::move(ins), Direction::INPUT, Implementation::DL);
    }
    for (int p = 0; p < 3; ++p) {
        if (!out_t[p]) continue;
        // Collected before the transpose is added: afterwards it would itself be listed as a
        // consumer of port p and be wired to itself.
        std::vector<LayerWithPorts> succs;
        for (const auto& s : graph.get_successor_layers_with_ports(self))
            if (s.second.first == p) succs.push_back(s);
        graph.add_layer(out_t[p], {{self, p}});
        for (const auto& [succ, order] : succs) {
            graph.remove_edge_order(self, succ, order);
            graph.add_edge(out_t[p], succ, 0, order.second);
        }
        std::vector<LayerOutput> outs = graph.get_output_layers();
        for (auto& o : outs)
            if (o.first == self && o.second == p) o = {out_t[p], 0};
        graph.set_output_layers(std::move(outs));
        out_t[p]->set_shapes({self_out_shapes[p]}, Direction::INPUT);
        out_t[p]->set_shapes({old_out_shapes[p]}, Direction::OUTPUT);
    }
    if (layer_cf)
        ir_debug(get_logger(), fmt::format("Changing output shapes of {} from {} to {}", name, old_out_shapes.size(),
                                           self_out_shapes.size()));

    // Outputs renumbered: all removals, then the additions.
    const auto succs = graph.get_successor_layers_with_ports(self);
    for (const auto& [succ, order] : succs) {
        const auto q = new_port(order.first);
        // With kept {0, 2}, edges from port 0 stay, those from port 1 are dropped, and those from
        // port 2 are taken off to be added again from port 1.
        if (!q || *q != order.first) graph.remove_edge_order(self, succ, order);
    }
    std::vector<LayerWithPorts> moved;  // (consumer, (new port, its input port))
    for (const auto& [succ, order] : succs) {
        const auto q = new_port(order.first);
        if (q && *q != order.first) moved.push_back({succ, {*q, order.second}});
    }
    for (const auto& [succ, order] : moved) graph.add_edge(self, succ, order.first, order.second);
    std::vector<LayerOutput> network_outputs = graph.get_output_layers();
    // The dereference relies on the check in the outputs section, which refused a graph output
    // without a new port.
    for (auto& o : network_outputs)
        if (o.first == self) o.second = *new_port(o.second);

    if (!bidirectional) {
        graph.set_output_layers(std::move(network_outputs));
        DirectionParams& d = dirs[0];
        // Keys are gathered first, as removing formats while walking the map could invalidate the
        // iteration.
        std::vector<std::string> old_keys;
        for (const auto& [k, f] : get_formats())
            if (k.rfind("out_", 0) == 0) old_keys.push_back(k);
        for (const auto& k : old_keys) pop_format(k);
        for (const auto& [k, f] : new_formats)
            if (k.rfind("out_", 0) == 0) set_format(k, f);
        for (const auto& [k, f] : d.formats) set_format(k, f);
        set_shapes(kept_shapes, Direction::OUTPUT, Implementation::DL);
        WeightShapes& ws = get_weight_shapes(Implementation::DL);
        for (const auto& [k, s] : d.shapes) ws.insert_or_assign(k, s);
        for (const auto& [k, v] : d.attributes) set_attribute(k, v);
        pop_attribute("activation_alpha", Value());
        pop_attribute("activation_beta", Value());
        set_attribute("num_outputs", Value(static_cast<std::int64_t>(kept.size())));
        set_attribute("c_compliant", Value(true));
        // Replaces the whole list, so the optional parameters take their new positions, after the
        // activation vectors.
        set_params(d.params);
        return true;
    }

    // The bidirectional layer's consumers, by its (renumbered) output port.
    std::map<int, std::vector<LayerWithPorts>> by_port;
    // Read before remove_layer, after which the edges of this layer are gone. Output port i of the
    // old layer corresponds to pack i.
    for (const auto& s : graph.get_successor_layers_with_ports(self)) by_port[s.second.first].push_back(s);
    // The input transpose, if there is one, is already in the graph at this point, as inputs[0]
    // names it.
    graph.add_layer(forward, inputs);
    graph.add_layer(reverse, inputs);
    graph.remove_layer(self.get());
    for (std::size_t i = 0; i < packs.size(); ++i) {
        const int port = static_cast<int>(i);
        // Forward feeds input 0 and reverse input 1; swapping them would swap the directions in
        // the packed output.
        graph.add_layer(packs[i], {{forward, port}, {reverse, port}});
        for (const auto& [succ, order] : by_port[port]) graph.add_edge(packs[i], succ, 0, order.second);
        for (auto& o : network_outputs)
            if (o.first == self && o.second == port) o = {packs[i], 0};
    }
    // Written back last, once the entries that named this layer point at the packs.
    graph.set_output_layers(std::move(network_outputs));
    ir_debug(get_logger(), fmt::format("Recurrent layer {} split into {}, {} and {} pack(s)", name, forward->get_name(),
                                       reverse->get_name(), packs.size()));
    return true;
}

// Gives inputs fed straight by a placeholder the C output shape of that placeholder, when the two
// shapes differ but hold the same number of elements. Without a graph it does nothing.
void RecurrentLayer::take_placeholder_c_layouts() {
    AIGraph* graph = _graph();
    if (!graph) return;
    ShapeList& c_in = get_shapes(Direction::INPUT, Implementation::C);
    // The product over an empty shape is 1, hence the separate size test below.
    auto count = [](const AIShape& sh) {
        std::int64_t n = 1;
        for (std::int64_t v : sh.get_values()) n *= v;
        return n;
    };
    for (const auto& [p, order] : graph->get_predecessor_layers_with_ports(this)) {
        const auto port = static_cast<std::size_t>(order.second);
        const ShapeList& from = p->get_shapes(Direction::OUTPUT, Implementation::C);
        const auto src = static_cast<std::size_t>(order.first);
        if (!p->is_placeholder() || port >= c_in.size() || src >= from.size() || !from[src] || !c_in[port]) continue;
        // A placeholder shape of (1, 20, 8) replaces (1, 8, 20), as both hold 160 elements; (1,
        // 20, 4) with 80 would not. From then on the two layers share one shape object.
        if (from[src]->size() > 0 && c_in[port]->get_values() != from[src]->get_values() &&
            count(*from[src]) == count(*c_in[port]))
            c_in[port] = from[src];
    }
}

}  // namespace corvane
