#include "irs/objects/layers/tile/tile.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/n_runs.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

AILayerDescription as_tile(AILayerDescription d) {
    d.layer_type = AILayerType::TILE;
    return d;
}

// A size the model leaves open (an unspecified batch) is stored below 1.
bool open_size(std::int64_t v) { return v < 1; }

std::vector<std::int64_t> int_list(const Value& v) {
    std::vector<std::int64_t> out;
    if (v.is_array()) return v.as_array()->to_int64s();
    for (const Value& e : v.as_list()) out.push_back(e.as_int());
    return out;
}

// The largest count the kernel's signed 16-bit parameter holds.
constexpr std::int64_t kMaxKernelRepeat = 32767;
// The key of the count of a third axis of n in "c_repeats" (no axis of the record is named so).
constexpr const char* kTileSixthCount = "F";

}  // namespace

Tile::Tile(AILayerDescription description)
    : AILayer(as_tile(std::move(description)), {},
              std::vector<std::string>{"repeats", "output_shape_values", "c_repeats"}) {}

std::string Tile::original_type() const { return get_original_layer_type().value_or(""); }

// ---------------------------------------------------------------- shapes

AILayer::ComputedShapes Tile::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                             const std::optional<ValueArrays>& input_values) {
    if (input_shapes.empty() || !input_shapes[0])
        throw AssertionError(fmt::format("{} has no input shape", get_name()));
    const AIShape& in = *input_shapes[0];
    ShapeValues in_values = in.get_values();
    const ShapeMap& in_map = in.get_shape_map();
    const bool with_batch = in.has_axis(AIShapeMap::BATCH);
    const bool channel_last = !(_graph() && _graph()->get_channel_first());
    const std::string type = original_type();
    const Value repeats = get_attribute("repeats", Value());
    ComputedShapes out;
    out.input_shapes = input_shapes;
    if (!repeats.is_none()) {
        std::vector<std::int64_t> r = int_list(repeats);
        // The import may hold the input under axes of one put in front of the model's (a graph
        // input aligned to the rank of an element-wise node that reads it too): those take a
        // count of one, as numpy's tile puts in front of counts fewer than the axes.
        if (r.size() < in_values.size() &&
            std::all_of(in_values.begin(), in_values.end() - static_cast<std::ptrdiff_t>(r.size()),
                        [](std::int64_t v) { return v == 1 || open_size(v); })) {
            r.insert(r.begin(), in_values.size() - r.size(), 1);
            set_attribute("repeats", Value(r));
        }
        if (r.size() != in_values.size())
            throw AssertionError(fmt::format("In {} ({}) input shape and repeats should have the same length: {} vs. ({})",
                                             get_name(), type, in.str(), fmt::join(r, ", ")));
        for (std::int64_t c : r)
            if (c < 0)
                throw InvalidModelError(fmt::format("{} ({}): negative repeat count in ({})", get_name(), type,
                                                    fmt::join(r, ", ")));
        const bool none_batch = !in_values.empty() && open_size(in_values[0]);
        if (none_batch && r[0] != 1)
            throw AssertionError(fmt::format("Error in output computation of {} ({}): None input batch but repeat for "
                                             "batch is {}",
                                             get_name(), type, r[0]));
        ShapeValues o(in_values.size());
        for (std::size_t i = 0; i < in_values.size(); ++i)
            o[i] = (i == 0 && none_batch) ? in_values[0] : in_values[i] * r[i];
        out.output_shapes = {std::make_shared<AIShape>(std::move(o), in_map)};
        return out;
    }
    const Value target_value = get_attribute("output_shape_values", Value());
    if (is_attribute("output_shape_values") || type == "BROADCAST_TO" || type == "Expand") {
        std::vector<std::int64_t> target;
        if (!target_value.is_none()) target = int_list(target_value);
        else if (input_values && input_values->size() >= 2 && (*input_values)[1])
            target = (*input_values)[1]->to_int64s();
        else
            throw NotImplementedError(fmt::format(
                "{} ({}): its target shape (its second input) is not a constant (a graph input, or computed at run "
                "time); it sets the output's shape, which must be known when the code is generated",
                get_name(), type));
        NdShape a(in_values.begin(), in_values.end()), b(target.begin(), target.end());
        NdShape common;
        try {
            common = broadcast_shapes(a, b);
        } catch (const ValueError&) {
            throw InvalidModelError(fmt::format("{} ({}): its input {} cannot be broadcast to ({})", get_name(), type,
                                                in.str(), fmt::join(target, ", ")));
        }
        ShapeValues o(common.begin(), common.end());
        // An ONNX tensor whose first axis holds more than one element (a batch above one) is held
        // without a batch axis, as the graph inputs are; a batch of one spread over that batch
        // (a class token expanded to the input's batch) is labelled alike, so that it meets them.
        const bool spread_batch = type == "Expand" && with_batch && channel_last && !in_values.empty() &&
                                  in_values[0] == 1 && !o.empty() && o[0] > 1;
        // Axes put in front of an operand without a batch axis (a folded constant's) lead with a
        // size of one: the batch of one the graph inputs of that shape have, so that the output
        // meets them rank for rank rather than gaining a batch axis of its own later.
        const bool batch_in_front = type == "Expand" && !with_batch && o.size() > in_values.size() && o[0] == 1;
        ShapeMap map = AIShape::build_shape_map((with_batch && !spread_batch) || batch_in_front, channel_last, o.size());
        // Of the input's rank, each output axis is the input's axis at that position, whatever its
        // label (a reduction that dropped axes leaves W and CH where the standard order has H and
        // CH): the kernel repeats each input axis onto the output axis of its label.
        if (o.size() == in_values.size() && !spread_batch) map = in_map;
        out.output_shapes = {std::make_shared<AIShape>(std::move(o), std::move(map))};
        return out;
    }
    if (type == "TILE" || type == "Tile")
        throw NotImplementedError(fmt::format("{} ({}) with repeat counts computed at run time", get_name(), type));
    throw AssertionError(fmt::format("Intermediate representation is inconsistent. Layer {} of type {} does not have "
                                     "repeatsnor output_shape_values attribute",
                                     get_name(), type));
}

// ---------------------------------------------------------------- constants

void Tile::absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>& input_values) {
    if (!input_values || input_values->size() < 2 || !(*input_values)[1]) return;
    const NdArray& second = *(*input_values)[1];
    const std::string type = original_type();
    if ((type == "Tile" || type == "TILE") && get_attribute("repeats", Value()).is_none()) {
        set_attribute("repeats", Value(second.to_int64s()));
    } else if ((type == "Expand" || type == "BROADCAST_TO") && get_attribute("output_shape_values", Value()).is_none()) {
        set_attribute("output_shape_values", Value(second.to_int64s()));
    }
}

std::optional<AILayer::ValueArrays> Tile::compute_out_values(const ShapeList&,
                                                             const std::optional<ValueArrays>& input_values,
                                                             const ShapeList&) {
    if (!input_values || input_values->empty() || !(*input_values)[0]) return ValueArrays{nullptr};
    const NdArray& data = *(*input_values)[0];
    const Value repeats = get_attribute("repeats", Value());
    const Value target = get_attribute("output_shape_values", Value());
    if (!repeats.is_none()) return ValueArrays{std::make_shared<NdArray>(np::tile(data, int_list(repeats)))};
    if (!target.is_none()) {
        const std::vector<std::int64_t> t = int_list(target);
        const NdShape common = broadcast_shapes(data.shape(), NdShape(t.begin(), t.end()));
        return ValueArrays{std::make_shared<NdArray>(data.broadcast_to(common))};
    }
    return ValueArrays{nullptr};
}

bool Tile::input_can_be_removed(const std::vector<int>& input_index) const {
    const auto& values = get_input_values();
    auto known = [&](std::size_t k) { return values && values->size() > k && (*values)[k] != nullptr; };
    if (original_type() == "Expand" && input_index == std::vector<int>{0} && known(0)) return false;
    if (input_index == std::vector<int>{1} && known(1)) return true;
    return input_index == std::vector<int>{0};
}

std::vector<std::int64_t> Tile::model_repeats() const {
    const Value repeats = get_attribute("repeats", Value());
    if (!repeats.is_none()) return int_list(repeats);
    if (!is_attribute("output_shape_values"))
        throw AssertionError(fmt::format("Intermediate representation is inconsistent. Layer {} of type {} does not "
                                         "have repeatsnor output_shape_values attribute",
                                         get_name(), original_type()));
    const ShapeList& ins = get_shapes(Direction::INPUT);
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    if (ins.empty() || outs.empty() || !ins[0] || !outs[0])
        throw AssertionError(fmt::format("{} has no input or output shape", get_name()));
    const ShapeValues& a = ins[0]->get_values();
    const ShapeValues& b = outs[0]->get_values();
    if (a.size() != b.size())
        throw NotImplementedError(fmt::format("{} ({}): its input {} and output {} differ in rank", get_name(),
                                              original_type(), ins[0]->str(), outs[0]->str()));
    std::vector<std::int64_t> r;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (open_size(a[i]) || open_size(b[i])) {
            r.push_back(1);
            continue;
        }
        // A broadcast only widens axes of size 1, so the quotient is whole.
        if (b[i] % a[i] != 0)
            throw InvalidModelError(fmt::format("{} ({}): output size {} is no multiple of input size {}", get_name(),
                                                original_type(), b[i], a[i]));
        r.push_back(b[i] / a[i]);
    }
    return r;
}

// ---------------------------------------------------------------- rewrites

bool Tile::_optimize_add_batch_one() {
    const bool channel_last = !(_graph() && _graph()->get_channel_first());
    const ShapeList ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    ai_assert(!ins.empty() && ins[0] && !outs.empty() && outs[0], fmt::format("{} has no shapes", get_name()));
    const bool had_batch = ins[0]->has_axis(AIShapeMap::BATCH);
    const AIShape new_in = ins[0]->add_batch_one(channel_last);
    // A batch above one becomes a data axis right behind a batch of one: the model's count for the
    // batch then counts that axis, and the new batch of one takes a count of one.
    const bool relabelled = had_batch && new_in.size() == ins[0]->size() + 1;
    const std::size_t at = had_batch ? *ins[0]->index_of(AIShapeMap::BATCH) : 0;
    set_shapes({std::make_shared<AIShape>(new_in)}, Direction::INPUT, Implementation::DL);
    set_shapes({std::make_shared<AIShape>(outs[0]->add_batch_one(channel_last))}, Direction::OUTPUT, Implementation::DL);
    // A batch axis already there keeps its count: the counts match the input's axes one to one.
    if (had_batch && !relabelled) return true;
    for (const char* name : {"output_shape_values", "repeats"}) {
        const Value v = get_attribute(name, Value());
        if (v.is_none()) continue;
        std::vector<std::int64_t> r = int_list(v);
        if (at > r.size()) continue;
        r.insert(r.begin() + static_cast<std::ptrdiff_t>(at), 1);
        set_attribute(name, Value(r));
    }
    return true;
}

bool Tile::can_add_implicit_reshape() const {
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.empty() || outs.empty() || !ins[0] || !outs[0]) return false;
    if (ins[0]->size() < outs[0]->size()) return true;
    // An input the import labelled otherwise than the output, position by position (a batch above
    // one made a data axis ahead of the channels): the kernel repeats each axis onto the output
    // axis of its label, so the input is first relabelled as the output, moving its data.
    const ShapeMap& in_axes = ins[0]->get_shape_map();
    const ShapeMap& out_axes = outs[0]->get_shape_map();
    if (in_axes.size() != out_axes.size()) return false;
    for (std::size_t i = 0; i < in_axes.size(); ++i)
        if (in_axes[i] != out_axes[i] && ins[0]->get_values()[i] > 1) return true;
    return false;
}

bool Tile::can_remove_before_eltwise(const AIGraph& graph) const {
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.empty() || outs.empty() || !ins[0] || !outs[0]) return false;
    if (graph.get_predecessor_layers(this).size() != 1) return false;  // counts still computed
    const ShapeValues& in = ins[0]->get_values();
    const ShapeValues& out = outs[0]->get_values();
    if (in.size() != out.size()) return false;
    std::vector<std::size_t> widened;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == out[i]) continue;
        if (in[i] != 1) return false;  // 2 -> 4: broadcasting cannot repeat a size other than 1
        widened.push_back(i);
    }
    for (const LayerOutput& o : graph.get_output_layers())
        if (o.first.get() == this) return false;
    const auto consumers = graph.get_successor_layers_with_ports(this);
    if (consumers.empty()) return false;
    for (const auto& [consumer, order] : consumers) {
        if (!consumer->is_eltwise()) return false;
        const ShapeList& c_ins = consumer->get_shapes(Direction::INPUT, Implementation::DL);
        const ShapeList& c_outs = consumer->get_shapes(Direction::OUTPUT, Implementation::DL);
        if (c_outs.empty() || !c_outs[0] || c_outs[0]->get_values() != out) return false;
        // The ports this tile feeds, and whether the others give every widened size.
        std::vector<bool> fed(c_ins.size(), false);
        for (const auto& [source, target] : graph.get_edge_order(this, consumer.get()))
            if (target >= 0 && static_cast<std::size_t>(target) < fed.size()) fed[static_cast<std::size_t>(target)] = true;
        for (const std::size_t axis : widened) {
            bool supplied = false;
            for (std::size_t p = 0; p < c_ins.size(); ++p) {
                if (fed[p] || !c_ins[p]) continue;
                const ShapeValues& v = c_ins[p]->get_values();
                if (v.size() == out.size() && v[axis] == out[axis]) supplied = true;
            }
            if (!supplied) return false;
        }
    }
    return true;
}

bool Tile::remove_before_eltwise(AIGraph& graph) {
    const AIShapePtr in = get_shapes(Direction::INPUT, Implementation::DL).at(0);
    std::vector<std::pair<AILayerPtr, std::vector<int>>> fed;
    for (const AILayerPtr& consumer : graph.get_successor_layers(this)) {
        std::vector<int> ports;
        for (const auto& order : graph.get_edge_order(this, consumer.get())) ports.push_back(order.second);
        fed.emplace_back(consumer, std::move(ports));
    }
    graph.remove_layer(this, true);
    for (auto& [consumer, ports] : fed) {
        ShapeList shapes = consumer->get_shapes(Direction::INPUT, Implementation::DL);
        for (const int p : ports)
            if (p >= 0 && static_cast<std::size_t>(p) < shapes.size()) shapes[static_cast<std::size_t>(p)] = in;
        consumer->set_shapes(shapes, Direction::INPUT, Implementation::DL);
    }
    return true;
}

bool Tile::add_implicit_reshape(AIGraph& graph, AILayerFactory& factory) {
    const AIShapePtr in = get_shapes(Direction::INPUT, Implementation::DL).at(0);
    const AIShapePtr out = get_shapes(Direction::OUTPUT, Implementation::DL).at(0);
    const ShapeValues& v = in->get_values();
    std::size_t pos = 0;
    while (pos < v.size() && open_size(v[pos])) ++pos;
    ShapeValues padded(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(pos));
    padded.insert(padded.end(), out->size() - in->size(), 1);
    padded.insert(padded.end(), v.begin() + static_cast<std::ptrdiff_t>(pos), v.end());
    auto reshaped = std::make_shared<AIShape>(padded, out->get_shape_map());
    std::vector<std::int64_t> repeats;
    const ShapeValues& o = out->get_values();
    for (std::size_t i = 0; i < o.size(); ++i)
        repeats.push_back(open_size(o[i]) || open_size(padded[i]) ? 1 : o[i] / padded[i]);
    const auto preds = graph.get_predecessor_layers_with_ports(this);
    AILayerPtr producer;
    int port = 0;
    for (const auto& [p, order] : preds)
        if (order.second == 0) {
            producer = p;
            port = order.first;
            break;
        }
    ai_assert(producer != nullptr, fmt::format("Tile {}: nothing feeds its data input", get_name()));
    AILayerPtr reshape = factory.create_layer(reshape_layer_description(
        get_name() + "_in_reshape", std::string("Reshape"), get_original_id(), in, reshaped, get_format("in_0")));
    reshape->set_context(_context());
    graph.remove_edge_order(producer.get(), this, {port, 0}, true);
    graph.add_layer(reshape, {{producer, port}});
    graph.add_edge(reshape.get(), this, 0, 0);
    set_shapes({reshaped}, Direction::INPUT, Implementation::DL);
    set_attribute("repeats", Value(repeats));
    if (get_logger())
        get_logger()->debug(fmt::format("Created Reshape layer {} as input for layer {}", reshape->get_name(), get_name()));
    return true;
}

// ---------------------------------------------------------------- C side

void Tile::check_c_implementation(const OptimizationObjective*, Context*) {
    _set_c_formats();
    std::vector<std::int64_t> repeats = model_repeats();
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    ai_assert(!ins.empty() && ins[0] && !outs.empty() && outs[0], fmt::format("{} has no shapes", get_name()));
    const AIShape& in = *ins[0];
    // Which axes the tensors' n holds is read on the code's channel-last view: a channel-first
    // labelling lists the channel before them (an Unsqueeze then Expand behind a Conv).
    const bool channel_first = _graph() && _graph()->get_channel_first();
    const AIShape n_view = channel_first ? in.to_c_channel_last() : in;
    if (repeats.size() != in.size())
        throw AssertionError(fmt::format("In {} ({}) input shape and repeats should have the same length: {} vs. ({})",
                                         get_name(), original_type(), in.str(), fmt::join(repeats, ", ")));
    // The generated network runs one sample: a count on the batch axis makes several, which the
    // output holds as an outer axis (the batch-of-one rewrite) when the input is one sample; the
    // kernel then repeats the whole of n.
    std::int64_t samples = 1;
    if (const auto b = in.index_of(AIShapeMap::BATCH)) {
        if (repeats[*b] != 1 || outs[0]->get_value(AIShapeMap::BATCH, 1) > 1) {
            const AIShape& o = *outs[0];
            bool held = repeats[*b] > 1 && o.get_value(AIShapeMap::BATCH, 1) == 1 && in.get_value(AIShapeMap::BATCH) == 1;
            for (AIShapeMap a : in.get_shape_map()) held = held && !(folded_into_n(n_view, a) && in.get_value(a) > 1);
            std::int64_t outer = 1;
            for (AIShapeMap a : o.get_shape_map())
                if (folded_into_n(o, a)) outer *= o.get_value(a);
            if (!held || outer != repeats[*b])
                throw NotImplementedError(fmt::format("Tile {} ({}): tiling on the batch axis (repeat {}, output {}) is "
                                                      "not supported",
                                                      get_name(), original_type(), repeats[*b], outs[0]->str()));
            samples = repeats[*b];
        }
        repeats.erase(repeats.begin() + static_cast<std::ptrdiff_t>(*b));
    }
    for (std::int64_t r : repeats)
        if (r < 1 || r > kMaxKernelRepeat)
            throw NotImplementedError(fmt::format("Tile {} ({}): repeat count {} is outside the kernel's range 1 to {}",
                                                  get_name(), original_type(), r, kMaxKernelRepeat));
    ShapeMap axes = AIShape::build_shape_map(false, !channel_first, repeats.size());
    // The counts match the input's axes one to one, so they are named by the input's own labels:
    // a model batch above one held as an outer axis (the batch-of-one rewrite), or a vector of
    // rows aligned behind a batch of one (W and CH, where the standard labels of two are H and CH).
    ShapeMap own;
    for (AIShapeMap a : in.get_shape_map())
        if (a != AIShapeMap::BATCH) own.push_back(a);
    if (own.size() == repeats.size()) axes = own;
    ValueMap c_repeats;
    std::optional<AIShapeMap> n_repeated;
    std::int64_t n_outer = 1, e_outer = 1;
    // Two axes of n repeated: the inner one takes the kernel's "D" count, the outer one its "E";
    // of three, the outermost takes its sixth count ("F"), which repeats the whole of n (D, E and T
    // all in n leave nothing outside the outermost).
    std::vector<std::pair<AIShapeMap, std::int64_t>> n_counts;
    for (std::size_t i = 0; i < axes.size() && i < repeats.size(); ++i) {
        const AIShapeMap a = axes[i];
        // An outer axis counted into n and not repeated: the kernel loops n, which may hold others.
        if (folded_into_n(n_view, a) && repeats[i] == 1) continue;
        // An outer axis counted into the tensors' n: the kernel repeats n (its "D" count), in
        // parts of the samples of the n axes outside it.
        if (folded_into_n(n_view, a)) {
            // D, E and T are all a record counts into n: a fourth cannot come.
            if (n_counts.size() == 3)
                throw NotImplementedError(fmt::format("Tile {} ({}): along axes {}, {}, {} and {} of {}, which share "
                                                      "the tensors' n: the kernel repeats three of them",
                                                      get_name(), original_type(), ai_enum_name(n_counts[0].first),
                                                      ai_enum_name(n_counts[1].first), ai_enum_name(n_counts[2].first),
                                                      ai_enum_name(a), in.str()));
            n_repeated = a;
            n_counts.emplace_back(a, repeats[i]);
            continue;
        }
        const bool kernel_axis = a == AIShapeMap::H || a == AIShapeMap::W || a == AIShapeMap::CH;
        // The kernel's tensors are (n, h, w, ch): another axis must stay one element wide.
        if (!kernel_axis && (repeats[i] != 1 || in.get_value(a, 1) != 1))
            throw NotImplementedError(fmt::format("Tile {} ({}): the {} axis of its input {} has no place in the "
                                                  "kernel's (n, h, w, ch) tensors",
                                                  get_name(), original_type(), ai_enum_name(a), in.str()));
        // A count of one on an axis outside the kernel's leaves an outer axis's count in place.
        if (kernel_axis || !c_repeats.contains(std::string(ai_enum_name(a))))
            c_repeats.insert_or_assign(std::string(ai_enum_name(a)), Value(repeats[i]));
    }
    // Outermost first: an axis outside another has fewer samples outside it.
    std::stable_sort(n_counts.begin(), n_counts.end(), [&](const auto& x, const auto& y) {
        return n_run(n_view, x.first)->outer < n_run(n_view, y.first)->outer;
    });
    if (n_counts.size() == 3) {
        if (n_run(n_view, n_counts[0].first)->outer != 1)
            throw NotImplementedError(fmt::format("Tile {} ({}): along axis {} of {} with samples of n outside it: the "
                                                  "kernel's sixth count repeats the whole of n",
                                                  get_name(), original_type(), ai_enum_name(n_counts[0].first),
                                                  in.str()));
        c_repeats.insert_or_assign(std::string(kTileSixthCount), Value(n_counts[0].second));
        n_counts.erase(n_counts.begin());
    }
    if (n_counts.size() == 2) {
        e_outer = n_run(n_view, n_counts[0].first)->outer;
        c_repeats.insert_or_assign(std::string(ai_enum_name(AIShapeMap::E)), Value(n_counts[0].second));
        n_counts.erase(n_counts.begin());
    }
    if (!n_counts.empty()) {
        n_outer = n_run(n_view, n_counts[0].first)->outer;
        c_repeats.insert_or_assign(std::string(ai_enum_name(AIShapeMap::D)), Value(n_counts[0].second));
    }
    if (samples > 1) {
        if (n_repeated)
            throw NotImplementedError(fmt::format("Tile {} ({}): along the batch and axis {} of {}, which share the "
                                                  "tensors' n: the kernel repeats one of them",
                                                  get_name(), original_type(), ai_enum_name(*n_repeated), in.str()));
        if (samples > kMaxKernelRepeat)
            throw NotImplementedError(fmt::format("Tile {} ({}): repeat count {} is outside the kernel's range 1 to {}",
                                                  get_name(), original_type(), samples, kMaxKernelRepeat));
        c_repeats.insert_or_assign(std::string(ai_enum_name(AIShapeMap::D)), Value(samples));
    }
    // The kernel repeats each of its axes onto the output axis of the same label: an output that
    // is not the input so repeated (labels that moved between the two) would stop the run.
    for (AIShapeMap a : {AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH}) {
        if (folded_into_n(n_view, a)) continue;
        const std::string key(ai_enum_name(a));
        const std::int64_t r = c_repeats.contains(key) ? c_repeats.at(key).as_int() : 1;
        const std::int64_t from = in.get_value(a, 1), to = outs[0]->get_value(a, 1);
        if (!open_size(from) && !open_size(to) && from * r != to)
            throw NotImplementedError(fmt::format("Tile {} ({}): its output {} is not its input {} repeated along the "
                                                  "kernel's axes ({} {} times {} is not {})",
                                                  get_name(), original_type(), outs[0]->str(), in.str(), key, from, r,
                                                  to));
    }
    // The kernel repeats each axis onto the output axis of its own label, while the model maps axes by
    // position: an axis holding data whose label another one takes in the output (an input batch
    // made a data axis, then an Expand adding an axis in front) would land on the wrong axis.
    const ShapeMap& in_axes = in.get_shape_map();
    const ShapeMap& out_axes = outs[0]->get_shape_map();
    for (std::size_t i = 0; i < in_axes.size() && i < out_axes.size(); ++i)
        if (in_axes[i] != out_axes[i] && in.get_value(in_axes[i]) > 1)
            throw NotImplementedError(fmt::format("Tile {} ({}): its input {} and output {} name their axis {} "
                                                  "differently ({} and {}); the kernel repeats each axis onto the "
                                                  "output axis of the same name",
                                                  get_name(), original_type(), in.str(), outs[0]->str(), i,
                                                  ai_enum_name(in_axes[i]), ai_enum_name(out_axes[i])));
    set_attribute("c_repeats", Value(std::move(c_repeats)));
    set_attribute("c_n_outer", Value(n_outer));
    set_attribute("c_e_outer", Value(e_outer));
    _set_c_activation_shapes();
}

std::vector<std::string> Tile::get_c_functions() const { return {"tile", "forward_tile", "tile", ""}; }

std::pair<std::vector<std::string>, std::vector<CConf>> Tile::render_layer_params(const CConf&) {
    const Value& c = get_attribute("c_repeats");
    ValueList values;
    for (AIShapeMap a : {AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH, AIShapeMap::D, AIShapeMap::E}) {
        const std::string key(ai_enum_name(a));
        values.emplace_back(c.as_map().contains(key) ? c.as_map().at(key).as_int() : std::int64_t{1});
    }
    // The sixth count only for a third axis of n: five counts keep the kernel's first form.
    if (c.as_map().contains(kTileSixthCount)) values.emplace_back(c.as_map().at(kTileSixthCount).as_int());
    auto record = std::make_shared<ValueMap>();
    record->insert_or_assign("values", Value(std::move(values)));
    const AIFormat fmt(AIFormatType::SIGNED, 16);
    auto rendered = _build_param_array(get_name(), "repeats", ParamList{record}, &fmt);
    const std::int64_t n_outer = get_attribute("c_n_outer", Value(std::int64_t{1})).as_int();
    if (n_outer != 1) rendered.first.push_back(fmt::format(".n_outer = {}", n_outer));
    const std::int64_t e_outer = get_attribute("c_e_outer", Value(std::int64_t{1})).as_int();
    if (e_outer != 1) rendered.first.push_back(fmt::format(".e_outer = {}", e_outer));
    return rendered;
}

}  // namespace corvane
