#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/constant_origin.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/labels.hpp"
#include "utilities/nd_array.hpp"

#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/samples_axis.hpp"

namespace corvane {

namespace {

// "in_3", "c_out_0", "param_1": one of the five prefixes, "_" and an integer.
bool is_port_format_key(const std::string& key) {
    const auto cut = key.rfind('_');
    if (cut == std::string::npos) return false;
    const std::string head = key.substr(0, cut);
    if (head != "in" && head != "out" && head != "param" && head != "c_out" && head != "c_in")
        return false;
    // An integer with an optional sign and surrounding blanks, as Python's int() reads it.
    std::string tail = key.substr(cut + 1);
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!tail.empty() && blank(tail.front())) tail.erase(tail.begin());
    while (!tail.empty() && blank(tail.back())) tail.pop_back();
    std::size_t i = 0;
    if (i < tail.size() && (tail[i] == '+' || tail[i] == '-')) ++i;
    if (i == tail.size()) return false;
    for (; i < tail.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(tail[i])) && tail[i] != '_') return false;
    return std::isdigit(static_cast<unsigned char>(tail.back())) != 0;
}

bool has_positive_inf_scale(const AIFormat& fmt) {
    if (!fmt.is_quantized_integer(AIBitSizes::any())) return false;
    const auto& scale = fmt.get_scale();
    if (!scale) return false;
    return std::any_of(scale->begin(), scale->end(), [](double v) {
        return std::isinf(v) && v > 0;
    });
}

std::string join_names(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "'" + names[i] + "'";
    }
    return out + "]";
}

}  // namespace

// ---------------------------------------------------------------- construction

AILayer::AILayer(AILayerDescription d, std::vector<std::string> mandatory_attributes,
                 const std::vector<std::string>& optional_attributes)
    : AILayer(std::move(d), std::move(mandatory_attributes), [&] {
          ValueMap m;
          for (const auto& n : optional_attributes) m.emplace(n, Value());
          return m;
      }()) {}

AILayer::AILayer(AILayerDescription d, std::vector<std::string> mandatory_attributes,
                 ValueMap optional_attributes)
    : AIObject(AIObjectType::LAYER), layer_type_(d.layer_type) {
    attributes_ = (d.attributes && !d.attributes->empty()) ? d.attributes : std::make_shared<ValueMap>();
    formats_ = std::move(d.formats);
    corresponding_name_ = std::move(d.corresponding_name);
    shapes_ = std::move(d.shapes);
    original_id_ = d.original_id;
    name_ = std::move(d.name);
    original_layer_type_ = std::move(d.original_layer_type);
    for (auto& p : d.params) {
        if (p.record) {
            params_.push_back(std::move(p.record));
        } else if (p.value.is_map()) {
            params_.push_back(std::make_shared<ValueMap>(p.value.as_map()));
        } else {
            auto rec = std::make_shared<ValueMap>();
            rec->insert_or_assign("values", std::move(p.value));
            params_.push_back(std::move(rec));
        }
    }
    const std::string type = type_text();
    for (const auto& m : mandatory_attributes)
        if (!attributes_->contains(m))
            throw AssertionError(m + " not set for layer of type " + type);
    if (!mandatory_attributes.empty() || !optional_attributes.empty()) {
        auto declared = [&](const std::string& k) {
            // Any layer may carry where its model batch went (the batch-of-one rewrite's note).
            if (k == kSamplesAxesAttribute) return true;
            return std::find(mandatory_attributes.begin(), mandatory_attributes.end(), k) !=
                       mandatory_attributes.end() ||
                   optional_attributes.contains(k);
        };
        for (const auto& [k, v] : *attributes_)
            if (!declared(k)) throw AssertionError("Unexpected attribute " + k + " in layer of type " + type);
        if (d.has_wrapped_layer_attribute && !declared("wrapped_layer"))
            throw AssertionError("Unexpected attribute wrapped_layer in layer of type " + type);
    }
    optional_attributes_ = std::move(optional_attributes);
    set_wrapped_layer(d.wrapped_layer);
    c_implementation_ = CImplementations::NONE;
}

AILayer::~AILayer() = default;

void AILayer::finish_construction() {
    if (construction_finished_) return;
    // "TYPE_NAME" in a name makes an importer's name unique per type.
    if (name_.find("TYPE_NAME") != std::string::npos) {
        const std::string tn = get_type_name();
        std::string out;
        std::size_t pos = 0;
        for (;;) {
            const auto hit = name_.find("TYPE_NAME", pos);
            if (hit == std::string::npos) {
                out += name_.substr(pos);
                break;
            }
            out += name_.substr(pos, hit - pos) + tn;
            pos = hit + 9;
        }
        name_ = std::move(out);
    }
    if (!formats_.empty()) {
        const std::vector<std::string> params = get_param_names();
        for (const auto& [key, fmt] : formats_) {
            if (std::find(params.begin(), params.end(), key) != params.end()) continue;
            if (!is_port_format_key(key)) throw AssertionError("Unexpected format name " + key);
        }
        if (formats_.contains("param_0")) {
            // Check every key first so that a missing one leaves the map as it was.
            for (std::size_t i = 0; i < params.size(); ++i) {
                const std::string k = fmt::format("param_{}", i);
                if (!formats_.contains(k)) throw AssertionError("Unexpected format name " + k);
                if (formats_.contains(params[i]))
                    throw AssertionError(fmt::format("format {} given twice (as {} too)", params[i], k));
            }
            for (std::size_t i = 0; i < params.size(); ++i)
                formats_.rename(fmt::format("param_{}", i), params[i]);
        }
    }
    construction_finished_ = true;
}

std::string AILayer::type_text() const { return std::string(display_name(layer_type_)); }

void AILayer::share_attributes(ValueMapPtr attributes) {
    ai_assert(attributes != nullptr, "attribute map must not be none");
    attributes_ = std::move(attributes);
}

// ---------------------------------------------------------------- equivalence, bindings

bool AILayer::is_equivalent(const AILayer& other) const {
    const AILayerType mine = get_type_enum();
    const AILayerType theirs = other.get_type_enum();
    if (mine != theirs) return false;
    return _is_equivalent(other);
}

void AILayer::set_c_implementation_checked(const CImplementation& implementation) {
    const bool base_none = implementation.is(CImplementations::NONE);
    if (!base_none && implementation.type() != c_implementations_type()) throw AssertionError("");
    c_implementation_ = implementation;
}

void AILayer::set_logger(Logger* logger) {
    std::vector<const AILayer*> seen;
    set_logger_walk(logger, seen);
}

void AILayer::set_logger_walk(Logger* logger, std::vector<const AILayer*>& seen) {
    if (std::find(seen.begin(), seen.end(), this) != seen.end()) return;
    seen.push_back(this);
    AIObject::set_logger(logger);
    for (const auto& m : optimized_) m->set_logger_walk(logger, seen);
}

std::pair<AIGraph*, bool> AILayer::add_placeholder_tensor(AIGraph* graph) { return {graph, false}; }

// ---------------------------------------------------------------- default hooks

ValueMapPtr AILayer::get_graph_default(const Value& new_operation,
                                       const std::vector<AILayerPtr>& inputs) {
    ValueMapPtr g = get_subgraph();
    if (!g || g->empty()) {
        g = std::make_shared<ValueMap>();
        g->insert_or_assign("initializer", ValueList{});
        g->insert_or_assign("node", ValueList{});
    }
    // A stored sub-graph without a node list counts as one without nodes.
    Value& nodes = (*g)["node"];
    if (nodes.is_none()) nodes = ValueList{};
    if (!nodes.as_list().empty()) return g;
    ValueMap node;
    node.insert_or_assign("op_type", new_operation);
    node.insert_or_assign("name", get_name());
    ValueList in;
    for (const auto& l : inputs) in.emplace_back(l->get_name());
    node.insert_or_assign("input", std::move(in));
    node.insert_or_assign("output", ValueList{Value(get_name())});
    nodes.as_list().emplace_back(std::move(node));
    return g;
}

// ---------------------------------------------------------------- format-fixing checks

bool AILayer::_io_formats_can_be_fixed() const {
    std::vector<const AIFormat*> fmts;
    const std::size_t n_in = get_shapes(Direction::INPUT, Implementation::DL).size();
    for (std::size_t i = 0; i < n_in; ++i) fmts.push_back(get_format(fmt::format("in_{}", i)).get());
    for (int i = 0; i < get_output_tensors_number(); ++i)
        fmts.push_back(get_format(fmt::format("out_{}", i)).get());
    for (const AIFormat* f : fmts)
        if (f && has_positive_inf_scale(*f))
            throw ValueError(fmt::format("Inf in scale of I/O tensor of {}", get_name()));
    return false;
}

bool AILayer::_weights_formats_can_be_fixed() const {
    bool answer = false;
    for (const auto& name : get_param_names()) {
        const AIFormatPtr& f = get_format(name);
        if (!f || !has_positive_inf_scale(*f)) continue;
        const WeightShapes& ws = get_weight_shapes(Implementation::DL);
        const AIShapePtr& shape = ws.at(name);
        if (shape && shape->get_shape_map().size() == 1) {
            answer = true;
            continue;
        }
        throw ValueError(fmt::format("Inf in scale of {} tensor of {}", name, get_name()));
    }
    return answer;
}

bool AILayer::_formats_can_be_fixed() const {
    const bool io = _io_formats_can_be_fixed();
    const bool w = _weights_formats_can_be_fixed();
    return io ? io : w;
}

// ---------------------------------------------------------------- optimisation protocol

bool AILayer::can_be_optimized(AIGraph* _graph, RewriteKind taletin_type, AILayer* _wrapper,
                               Context* _context, const OptimizationObjective* _optimization_objective) {
    const LayerRewrite* r = class_info().written_rewrite(taletin_type);
    return r != nullptr && r->check(*this, _graph, _wrapper, _context, _optimization_objective);
}

bool AILayer::needs_batch_one() {
    ShapeList shapes = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    shapes.insert(shapes.end(), outs.begin(), outs.end());
    for (const auto& s : shapes) {
        if (!s || s->get_shape_map().empty()) continue;
        const auto i = s->index_of(AIShapeMap::BATCH);
        if (!i || s->get_values()[*i] > 1) return true;
    }
    // An axis attribute naming the batch is re-labelled only where adding the batch puts an axis in
    // front of the first input; where the batch of one stays, the rewrite would change nothing.
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    if (!ins.empty() && ins.front()) {
        const bool channel_first = graph_ ? graph_->get_channel_first() : false;
        if (ins.front()->add_batch_one(!channel_first).get_shape_map().size() == ins.front()->get_shape_map().size())
            return false;
    }
    if (is_attribute("axis") && value_is_axis(get_attribute("axis"), AIShapeMap::BATCH)) return true;
    if (is_attribute("axes")) {
        const Value& axes = get_attribute("axes");
        if (axes.is_list())
            for (const auto& a : axes.as_list())
                if (value_is_axis(a, AIShapeMap::BATCH)) return true;
    }
    return false;
}

AIShapeMap axis_at_position(const AILayer& layer, const std::string& kind, std::int64_t p, const AIShape& in) {
    const auto rank = static_cast<std::int64_t>(in.size());
    const std::int64_t at = p < 0 ? rank + p : p;
    if (at < 0 || at >= rank)
        throw InvalidModelError(fmt::format("{} {}: axis {} is out of range for its input {}", kind, layer.get_name(), p,
                                            to_string(in)));
    return in.get_shape_map()[static_cast<std::size_t>(at)];
}

// Adding a batch of one makes a larger batch a data axis behind it (AIShape::add_batch_one).
// Only the layers whose kernels are built for that axis take it; any other layer that meets an
// old batch above one is refused by name rather than compute one sample of several. A constant
// keeps its data whatever its first axis is called.
std::optional<AIShapeMap> move_orig_axis_past_batch_one(AILayer& layer, const ShapeList& old_inputs,
                                                        const std::string& kind) {
    const ShapeList& ins = layer.get_shapes(Direction::INPUT, Implementation::DL);
    if (old_inputs.empty() || !old_inputs[0] || ins.empty() || !ins[0]) return std::nullopt;
    const std::int64_t p = layer.get_attribute("orig_axis", Value(std::int64_t{0})).as_int();
    const std::int64_t moved = position_after_batch_one(p, *old_inputs[0], *ins[0]);
    const auto rank = static_cast<std::int64_t>(ins[0]->size());
    // A position from the end stays, but the axis there may have a new label (the old batch
    // above one made a data axis): the label is taken again.
    if (moved == p && (p >= 0 || p < -rank)) return std::nullopt;
    if (moved >= rank)
        throw InvalidModelError(fmt::format("{} {}: axis {} is out of range for its input {}", kind, layer.get_name(), p,
                                            old_inputs[0]->str()));
    const AIShapeMap axis = ins[0]->get_shape_map()[static_cast<std::size_t>(moved < 0 ? rank + moved : moved)];
    if (moved == p && layer.is_attribute("ir_axis") && value_is_axis(layer.get_attribute("ir_axis"), axis))
        return std::nullopt;
    layer.set_attribute("orig_axis", Value(moved));
    layer.set_attribute("ir_axis", axis_value(axis));
    return axis;
}

bool takes_relabelled_batch(const AILayer& layer, AIShapeMap label, int input) {
    if (layer.is_input()) return true;
    switch (layer.get_type_enum()) {
        case AILayerType::GEMM:
        case AILayerType::DENSE:
        case AILayerType::PACK:
        case AILayerType::UNPACK: return label != AIShapeMap::CH && label != AIShapeMap::CH_IN;
        case AILayerType::SPACE_TO_BATCH:
        case AILayerType::BATCH_TO_SPACE:
        // The same bytes under other sizes: the whole tensor, the batch outermost on both sides
        // (an identity: a copy, of a constant network output among others).
        case AILayerType::IDENTITY:
        case AILayerType::RESHAPE:
        // A product of two operands: the batch a stack letter of every term (Einsum's own
        // rewrite gives the batch of one a letter).
        case AILayerType::EINSUM: return true;
        // A softmax along the model's first axis, which the rewrite makes a height or an outer
        // D, E or T (its axis moves with it): its kernels take rows along any axis of the code's
        // order, the elements behind it the stride.
        case AILayerType::NON_LINEARITY:
            if ((label == AIShapeMap::H || n_label(label)) && layer.is_attribute("axis") &&
                value_is_axis(layer.get_attribute("axis"), AIShapeMap::BATCH) && layer.is_attribute("nonlinearity")) {
                const Value kind = layer.get_attribute("nonlinearity");
                if (kind.is_string() && (kind.as_string() == "softmax" || kind.as_string() == "log_softmax")) return true;
            }
            [[fallthrough]];
        // Sample by sample: element-wise arithmetic, activations and per-channel scales loop the
        // tensors' n, which counts a D, E or T axis outside all the others (an H label is a row
        // of the one sample and equally computed). An axis attribute on the label would work
        // across samples.
        case AILayerType::ELTWISE:
        case AILayerType::SCALE_BIAS:
            return !(layer.is_attribute("axis") && (value_is_axis(layer.get_attribute("axis"), label) ||
                                                     value_is_axis(layer.get_attribute("axis"), AIShapeMap::BATCH)));
        // Windows over h and w: the kernels loop n around them; an H label would be a window axis.
        // A transposed convolution becomes an upsample, a pad, a convolution and a crop, which
        // all loop n.
        case AILayerType::CONV_2D:
        case AILayerType::CONV_TRANSPOSE:
        case AILayerType::POOL: return n_label(label);
        // Data movement, reductions and row-wise normalisations: their kernels loop the tensors'
        // n around (h, w, ch) and their C checks take an axis counted into n whole; a form that
        // would cut, pad, gather or move the batch itself is refused by the layer's own check.
        case AILayerType::CONCAT:
        case AILayerType::PAD:
        case AILayerType::SLICE:
        case AILayerType::TRANSPOSE:
        case AILayerType::REDUCE:
        case AILayerType::RESIZE:
        case AILayerType::NORMALIZATION:
        case AILayerType::LOCAL_RESPONSE_NORMALIZATION:
        case AILayerType::ARGMINMAX:
        case AILayerType::CUMSUM:
        case AILayerType::SPLIT:
        case AILayerType::DEPTH_TO_SPACE:
        case AILayerType::SPACE_TO_DEPTH:
        case AILayerType::REVERSE: return input == 0 || layer.get_type_enum() == AILayerType::CONCAT;
        // Statistics over every axis but the channels: each element of n on its own (an H label
        // would be normalised with the others).
        case AILayerType::INSTANCE_NORMALIZATION:
            return input == 0 && n_label(label);
        // Statistics per group of the trailing axes: the kernel loops n and the axes left out of
        // the group (a group that reaches the batch is refused by the layer's own check). A tile
        // repeats rows or whole samples along n as well; a top-k selects along one axis and loops
        // the others.
        case AILayerType::LAYER_NORMALIZATION:
        case AILayerType::TILE:
        case AILayerType::TOPK: return input == 0;
        // A Keras or TFLite sequence (batch, steps, features), or TFLite's time-major (steps,
        // batch, features): the kernel reads the batch (or the steps) from the sizes, whatever
        // the axis is called.
        case AILayerType::GRU:
        case AILayerType::RNN:
            return input == 0 && layer.get_attribute("held_weights", Value(false)).truthy() && label != AIShapeMap::CH;
        // A choice per element: every input is read through its strides along the output's n,
        // h, w and ch, the outer axis along n.
        case AILayerType::WHERE: return true;
        // Element by element over the flat tensors in the model's order, the batch among the
        // model's dimensions: the data, the indices and the output must hold the same samples.
        // Rows of a constant table looked up by a batch of index lists (an embedding): the kernel
        // reads the indices flat, whatever their batch.
        case AILayerType::GATHER: {
            if (input == 0) return true;
            const AIGraph* graph = layer._graph();
            if (input != 1 || graph == nullptr) return false;
            for (const LayerWithPorts& p : graph->get_predecessor_layers_with_ports(&layer))
                if (p.second.second == 0) return p.first->is_placeholder() && graph->in_degree(p.first) == 0;
            return false;
        }
        case AILayerType::GATHER_ELEMENTS:
        case AILayerType::SCATTER_ELEMENTS: {
            const ShapeList& ins = layer.get_shapes(Direction::INPUT, Implementation::DL);
            const ShapeList& outs = layer.get_shapes(Direction::OUTPUT, Implementation::DL);
            if (ins.size() < 2 || !ins[0] || !ins[1] || outs.empty() || !outs[0]) return false;
            const std::int64_t b = ins[0]->get_value(AIShapeMap::BATCH, 1);
            // A constant's leading axis is its batch where it has the data's rank and that size (torch's
            // updates of ones expanded to the indices' shape): the constant is relabelled with it.
            std::set<int> constant_ports;
            if (const AIGraph* graph = layer._graph())
                for (const LayerWithPorts& p : graph->get_predecessor_layers_with_ports(&layer))
                    if (p.first && p.first->is_placeholder() && graph->in_degree(p.first) == 0) constant_ports.insert(p.second.second);
            for (std::size_t p = 1; p < ins.size(); ++p) {
                if (!ins[p]) return false;
                const bool batch_of_constant = constant_ports.contains(static_cast<int>(p)) && !ins[p]->has_axis(AIShapeMap::BATCH) &&
                                               ins[p]->size() == ins[0]->size() && ins[p]->get_values().front() == b;
                if (ins[p]->get_value(AIShapeMap::BATCH, 1) != b && !batch_of_constant) return false;
            }
            return outs[0]->get_value(AIShapeMap::BATCH, 1) == b;
        }
        // A change of number type, element by element over the whole tensor (QuantizeLinear and
        // DequantizeLinear of a QDQ model among others; a plain Cast).
        case AILayerType::CONVERSION:
        case AILayerType::CAST:
        // Matrix after matrix over the flat tensors in the model's order, the samples outermost.
        case AILayerType::DET:
        // Row after row of tokens over the flat tensors, the samples outermost.
        case AILayerType::TFIDF_VECTORIZER: return true;
        // Sequences one after another from the initial state: the batch is outermost in the
        // sequence and in every output (the shapes refuse the forms that would not be).
        case AILayerType::LSTM: return input == 0;
        // Over the flat tensors in the model's order, every size read from the layer: a box, an
        // image or a position of the batch is one like the others.
        case AILayerType::GRID_SAMPLE:
        case AILayerType::ROI_ALIGN:
        case AILayerType::MAX_UNPOOL: return true;
        default: return false;
    }
}

bool holds_samples_in_n(const AILayer& layer) {
    for (Direction d : {Direction::INPUT, Direction::OUTPUT}) {
        const ShapeList& shapes = layer.get_shapes(d, Implementation::DL);
        if (shapes.empty() || !shapes[0]) continue;
        for (AIShapeMap a : {AIShapeMap::D, AIShapeMap::E, AIShapeMap::T})
            if (shapes[0]->get_value(a, 1) > 1) return true;
    }
    return false;
}

void AILayer::refuse_output_batch_above_one() const {
    if (is_placeholder()) return;
    // Outputs only: an input's batch axis may be a constant's first axis (a gather's indices), and
    // a graph input refuses a batch its readers do not take.
    for (Direction d : {Direction::OUTPUT}) {
        const ShapeList& shapes = get_shapes(d, Implementation::DL);
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            const AIShapePtr& s = shapes[i];
            if (!s || s->get_value(AIShapeMap::BATCH, 1) <= 1) continue;
            const std::optional<AIShapeMap> label = old_batch_axis(*s);
            // A network input of six axes over a batch would take it as E outside T and D, data
            // of seven axes that validate cannot hand the model: kept refused.
            const bool six_axis_input = is_input() && label == AIShapeMap::E && s->has_axis(AIShapeMap::T);
            if (!label || !takes_relabelled_batch(*this, *label) || six_axis_input)
                throw NotImplementedError(fmt::format(
                    "layer '{}' {} a batch of {} (shape {}): the generated network computes one sample a run, give "
                    "the model a batch of 1",
                    get_name(),
                    d == Direction::OUTPUT ? "gives output " + std::to_string(i) : "takes input " + std::to_string(i) + " with",
                    s->get_value(AIShapeMap::BATCH), s->str()));
        }
    }
}

bool AILayer::_base_optimize_add_batch_one() {
    const bool channel_first = graph_ ? graph_->get_channel_first() : false;
    const ShapeList old_inputs = get_shapes(Direction::INPUT, Implementation::DL);
    ShapeList new_inputs;
    bool shift_batch = false;
    for (const auto& s : old_inputs) {
        ai_assert(s != nullptr, fmt::format("{} has an input without shape", get_name()));
        new_inputs.push_back(std::make_shared<AIShape>(s->add_batch_one(!channel_first)));
        if (!s->has_axis(AIShapeMap::BATCH)) shift_batch = true;
    }
    if (is_attribute("axes") && get_attribute("axes").is_list())
        for (const auto& a : get_attribute("axes").as_list())
            if (value_is_axis(a, AIShapeMap::BATCH)) shift_batch = true;
    if (is_attribute("axis") && value_is_axis(get_attribute("axis"), AIShapeMap::BATCH)) shift_batch = true;
    // Re-labelled axes keep pointing at the same data axis of the first input. Everything is
    // worked out before the layer changes.
    auto relabel = [&](const Value& old_axis) -> Value {
        if (old_inputs.empty()) throw IndexError(fmt::format("{} has no input to re-label its axes from", get_name()));
        const AIShapeMap axis = value_axis(old_axis);
        // A scalar's batch (a TFLite reduction over its one element) is the batch of one it takes.
        if (old_inputs.front()->size() == 0 && axis == AIShapeMap::BATCH) return old_axis;
        const auto pos = old_inputs.front()->index_of(axis);
        if (!pos) throw ValueError(fmt::format("axis {} not in input shape of {}", axis, get_name()));
        // The axes move by what adding the batch put in front of the first input: one axis where it
        // had no batch, none where its batch was kept (a batch axis in "axes" then stays the batch).
        const ShapeMap& new_map = new_inputs.front()->get_shape_map();
        const std::size_t added = new_map.size() - old_inputs.front()->get_shape_map().size();
        if (*pos + added >= new_map.size())
            throw IndexError(fmt::format("axis {} of {} has no place after adding the batch", axis, get_name()));
        return axis_value(new_map[*pos + added]);
    };
    std::optional<Value> new_axes, new_axis;
    if (shift_batch && is_attribute("axes")) {
        ValueList out;
        const Value& old_axes = get_attribute("axes");
        if (old_axes.is_list())
            for (const auto& a : old_axes.as_list()) out.push_back(relabel(a));
        else
            out.push_back(relabel(old_axes));
        new_axes = Value(std::move(out));
    }
    if (shift_batch && is_attribute("axis")) new_axis = relabel(get_attribute("axis"));
    ShapeList new_outputs;
    for (const auto& s : get_shapes(Direction::OUTPUT, Implementation::DL)) {
        ai_assert(s != nullptr, fmt::format("{} has an output without shape", get_name()));
        new_outputs.push_back(std::make_shared<AIShape>(s->add_batch_one(!channel_first)));
    }
    set_shapes(std::move(new_inputs), Direction::INPUT, Implementation::DL);
    if (new_axes) set_attribute("axes", std::move(*new_axes));
    if (new_axis) set_attribute("axis", std::move(*new_axis));
    set_shapes(std::move(new_outputs), Direction::OUTPUT, Implementation::DL);
    return true;
}

bool AILayer::_optimize_formats_fixer() { throw AssertionError("This point should not be reached"); }

bool AILayer::optimize(AIGraph* _graph, RewriteKind taletin_type, AILayerFactory* _nuboveth,
                       AILayer* _wrapper) {
    const LayerRewrite* r = class_info().written_rewrite(taletin_type);
    if (r == nullptr) return false;
    if (taletin_type != RewriteKind::OPT_ADD_BATCH_ONE) return r->apply(*this, _graph, _nuboveth, _wrapper);
    refuse_output_batch_above_one();
    // The label each output's batch above one takes, noted once the rewrite has run: afterwards
    // the shape cannot tell it from a depth of the model's own.
    ValueList labels;
    bool any = false;
    for (const AIShapePtr& s : get_shapes(Direction::OUTPUT, Implementation::DL)) {
        const std::optional<AIShapeMap> label =
            s && s->get_value(AIShapeMap::BATCH, 1) > 1 ? old_batch_axis(*s) : std::nullopt;
        labels.push_back(label ? axis_value(*label) : Value());
        any = any || label.has_value();
    }
    // A layer that reads a batch above one and gives none (a reshape or a broadcast to a model
    // shape [1, N, C]) ends the samples: noted too, without a label, so that a search for them
    // from the layers behind it stops here instead of taking a model axis of the same label
    // and size for them.
    // A constant's leading axis may read as a batch (a gather's indices): run-time inputs only.
    std::set<int> constant_ports;
    if (_graph)
        for (const LayerWithPorts& p : _graph->get_predecessor_layers_with_ports(this))
            if (p.first && p.first->is_placeholder()) constant_ports.insert(p.second.second);
    bool reads_above_one = false;
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    for (std::size_t i = 0; i < ins.size(); ++i)
        reads_above_one = reads_above_one || (!constant_ports.contains(static_cast<int>(i)) && ins[i] &&
                                              ins[i]->get_value(AIShapeMap::BATCH, 1) > 1);
    const bool changed = r->apply(*this, _graph, _nuboveth, _wrapper);
    if (changed && any) set_attribute(kSamplesAxesAttribute, Value(std::move(labels)));
    else if (changed && reads_above_one && !is_attribute(kSamplesAxesAttribute))
        set_attribute(kSamplesAxesAttribute, Value(std::move(labels)));
    return changed;
}

std::optional<AIShapeMap> samples_axis(const AILayer& layer, int port) {
    const Value noted = layer.get_attribute(kSamplesAxesAttribute, Value());
    if (!noted.is_list() || port < 0 || static_cast<std::size_t>(port) >= noted.as_list().size()) return std::nullopt;
    const Value& label = noted.as_list()[static_cast<std::size_t>(port)];
    if (label.is_none()) return std::nullopt;
    const ShapeList& shapes = layer.get_shapes(Direction::OUTPUT, Implementation::DL);
    if (static_cast<std::size_t>(port) >= shapes.size() || !shapes[static_cast<std::size_t>(port)]) return std::nullopt;
    const AIShape& s = *shapes[static_cast<std::size_t>(port)];
    const AIShapeMap a = value_axis(label);
    if (s.size() < 3 || s.get_shape_map()[0] != AIShapeMap::BATCH || s.get_values()[0] != 1 || s.get_shape_map()[1] != a ||
        s.get_values()[1] <= 1 || !folded_into_n(s, a))
        return std::nullopt;
    return a;
}

std::optional<AIShapeMap> noted_samples(const AIGraph& graph, const AILayer& layer, int port) {
    // Output `port` of `l` when it has a batch of one with more than one element right behind it.
    const auto held = [](const AILayer& l, int p) -> const AIShape* {
        const ShapeList& shapes = l.get_shapes(Direction::OUTPUT, Implementation::DL);
        if (p < 0 || static_cast<std::size_t>(p) >= shapes.size() || !shapes[static_cast<std::size_t>(p)]) return nullptr;
        const AIShape* s = shapes[static_cast<std::size_t>(p)].get();
        if (s->size() < 3 || s->get_shape_map()[0] != AIShapeMap::BATCH || s->get_values()[0] != 1 ||
            s->get_values()[1] <= 1)
            return nullptr;
        return s;
    };
    const auto note = [](const AILayer& l, int p) -> std::optional<Value> {
        const Value& list = l.get_attribute(kSamplesAxesAttribute, Value());
        if (!list.is_list()) return std::nullopt;
        if (p < 0 || static_cast<std::size_t>(p) >= list.as_list().size()) return Value();
        return list.as_list()[static_cast<std::size_t>(p)];
    };
    // The label noted for output `p` while the shape still has it right behind the batch of one.
    const auto own = [&](const AILayer& l, int p) -> std::optional<AIShapeMap> {
        const AIShape* s = held(l, p);
        if (l.is_input() && l.get_attribute(kLeadingRowsAttribute, Value(false)).truthy() && s &&
            s->get_shape_map()[1] == AIShapeMap::H)
            return AIShapeMap::H;
        const std::optional<Value> label = note(l, p);
        if (!label || label->is_none() || !s || s->get_shape_map()[1] != value_axis(*label)) return std::nullopt;
        return value_axis(*label);
    };
    // A reshape that gives its input's shape as it is (an output's copy).
    const auto copies = [](const AILayer& l) {
        const ShapeList& in = l.get_shapes(Direction::INPUT, Implementation::DL);
        const ShapeList& out = l.get_shapes(Direction::OUTPUT, Implementation::DL);
        return in.size() == 1 && out.size() == 1 && in[0] && out[0] && *in[0] == *out[0];
    };
    // Where the search ends: an output noted without a label gave no batch above one (a layer
    // that read one and made a model shape [1, N, C] of it), and a reshape made without a note
    // may fold or unfold any axes (but a copy). An output noted with a label that its shape no
    // longer has right behind the batch of one (relabelled since) holds the samples all the
    // same: the search goes on through it.
    const auto ends = [&](const AILayer& l, int p) {
        const std::optional<Value> label = note(l, p);
        return label ? label->is_none() : l.get_type_enum() == AILayerType::RESHAPE && !copies(l);
    };
    // A transpose whose output axis `a` carries another of its input's axes moved the samples
    // away from that label: the same label and size in front of it are no samples here.
    const auto moves = [](const AILayer& l, AIShapeMap a) {
        if (l.get_type_enum() != AILayerType::TRANSPOSE) return false;
        const Value& m = l.get_attribute("ir_remapping", Value());
        if (!m.is_map()) return false;
        const auto at = m.as_map().find(std::string(ai_enum_name(a)));
        return at != m.as_map().end() && value_axis(at->second) != a;
    };
    // A layer whose kernel loops the samples itself says where they are; the layers it reads
    // from say nothing of its outputs (a recurrent layer's last states lead with their
    // directions, whatever the size its input's steps share with them).
    const auto kernel_own = [&](const AILayer& l, int p) -> std::optional<AIShapeMap> {
        const std::optional<std::optional<AIShapeMap>> k = kernel_samples_axis(l, p);
        const AIShape* h = held(l, p);
        return k && *k && h && h->get_shape_map()[1] == **k ? *k : std::nullopt;
    };
    const AIShape* s = held(layer, port);
    if (kernel_samples_axis(layer, port)) return kernel_own(layer, port);
    if (!s || ends(layer, port)) return std::nullopt;
    if (const std::optional<AIShapeMap> a = own(layer, port)) return a;
    // A layer a later rewrite made or remade (a strided slice's gather, a pack's concat) carries
    // no note: it holds the samples where a layer it reads from noted the same label of the same
    // size, up to where the search ends. A constant holds no samples, whatever its leading axis
    // (a gather's indices [2, 2] read as a batch of two behind a run-time batch of one).
    const AIShapeMap a = s->get_shape_map()[1];
    if (moves(layer, a)) return std::nullopt;
    std::vector<const AILayer*> todo{&layer};
    std::set<const AILayer*> seen{&layer};
    while (!todo.empty()) {
        const AILayer* at = todo.back();
        todo.pop_back();
        for (const LayerWithPorts& p : graph.get_predecessor_layers_with_ports(at)) {
            const AILayer* from = p.first.get();
            if (!from || from->is_placeholder() || !seen.insert(from).second) continue;
            const int out = p.second.first;
            if (kernel_samples_axis(*from, out)) {
                if (kernel_own(*from, out) == a && held(*from, out)->get_value(a) == s->get_value(a)) return a;
                continue;
            }
            if (ends(*from, out)) continue;
            if (own(*from, out) == a && held(*from, out)->get_value(a) == s->get_value(a)) return a;
            if (moves(*from, a)) continue;
            todo.push_back(from);
        }
    }
    return std::nullopt;
}

std::optional<AIShapeMap> edge_samples_axis(const AIGraph& graph, const AILayer& layer, int port) {
    // Channel-first graphs (ONNX) hold the batch the same way: their layout transposes at the
    // network's edges move each sample on its own as well.
    const std::optional<AIShapeMap> a = noted_samples(graph, layer, port);
    if (!a) return std::nullopt;
    // Held as a depth in front of the sample's own axes, or as the height of (1, H N, W, CH) (a
    // [N, W, C] tensor's, data whose first user indexes its leading axis): the outermost axis of
    // the kernels' sample, each of its rows moved on its own. A [N, C] batch held as a height is
    // not laid out apart.
    const AIShape& s = *layer.get_shapes(Direction::OUTPUT, Implementation::DL)[static_cast<std::size_t>(port)];
    const ShapeMap& m = s.get_shape_map();
    // A channel-first graph lists the same rows in the model's order, (1, H N, CH, W): a [N, C, W]
    // tensor's (a reduction over H without keepdims), its code buffer (H N, W, CH) all the same.
    const bool rows_behind = m.size() == 4 && m[1] == AIShapeMap::H &&
                             ((m[2] == AIShapeMap::W && m[3] == AIShapeMap::CH) ||
                              (graph.get_channel_first() && m[2] == AIShapeMap::CH && m[3] == AIShapeMap::W));
    const bool height_of_rows = *a == AIShapeMap::H && rows_behind;
    return folded_into_n(s, *a) || height_of_rows ? a : std::nullopt;
}

AIShape channels_behind_samples(const AIShape& shape) {
    ShapeMap map = shape.get_shape_map();
    ShapeValues values = shape.get_values();
    const auto ch = std::find(map.begin(), map.end(), AIShapeMap::CH);
    if (ch == map.end() || map.size() < 3) return shape;
    const auto at = static_cast<std::size_t>(ch - map.begin());
    const std::int64_t size = values[at];
    map.erase(map.begin() + static_cast<std::ptrdiff_t>(at));
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(at));
    map.insert(map.begin() + 2, AIShapeMap::CH);
    values.insert(values.begin() + 2, size);
    return AIShape(std::move(values), std::move(map));
}

HeldSamplesView held_samples_view(const AIGraph& graph, const AILayer& layer, int port, const AIShape& held) {
    HeldSamplesView view;
    const ShapeMap& m = held.get_shape_map();
    const ShapeValues& v = held.get_values();
    // The model's order: in a channel-first graph the channels move right behind the batch, or
    // behind the samples a batch of one holds right behind it.
    if (!graph.get_channel_first()) {
        view.model_order = held.to_onnx_channel_last();
    } else {
        ShapeValues values = v;
        ShapeMap map = m;
        const auto ch = std::find(map.begin(), map.end(), AIShapeMap::CH);
        if (ch != map.end()) {
            const std::int64_t size = values[static_cast<std::size_t>(ch - map.begin())];
            values.erase(values.begin() + (ch - map.begin()));
            map.erase(ch);
            std::size_t at = !map.empty() && map[0] == AIShapeMap::BATCH ? 1 : 0;
            if (at == 1 && map.size() > 1 && n_label(map[1])) at = 2;
            values.insert(values.begin() + static_cast<std::ptrdiff_t>(at), size);
            map.insert(map.begin() + static_cast<std::ptrdiff_t>(at), AIShapeMap::CH);
        }
        view.model_order = AIShape(std::move(values), std::move(map));
    }
    const Value noted = layer.get_attribute(kSamplesAxesAttribute, Value());
    const auto p = static_cast<std::size_t>(port);
    const bool own = noted.is_list() && port >= 0 && p < noted.as_list().size() && noted.as_list()[p].is_string();
    if (own) view.noted = value_axis(noted.as_list()[p]);
    if (m.empty() || m.front() != AIShapeMap::BATCH || v.empty()) return view;
    // Held as the batch: the shape mapping noted on the layer which axis of the code held them
    // (on a transpose, per side; on a layer of constants, for its constants).
    if (v.front() > 1) {
        for (const char* key : {"onnx_samples_out", "onnx_samples_axis"})
            if (const Value code = layer.get_attribute(key, Value()); code.is_string()) {
                view.label = AIShapeMap::BATCH;
                view.at = 0;
                view.code_label = value_axis(code);
                break;
            }
        return view;
    }
    // Behind a batch of one: the layer's own note, or (a layer noted nothing) the note of the
    // layers it reads from.
    std::optional<AIShapeMap> a;
    if (own) {
        a = view.noted;
        view.own_note = true;
    } else if (!noted.is_list()) {
        a = noted_samples(graph, layer, port);
    }
    if (!a) return view;
    const auto at = static_cast<std::size_t>(std::find(m.begin(), m.end(), *a) - m.begin());
    if (at >= m.size() || v[at] <= 1) {
        view.own_note = false;
        return view;
    }
    view.label = a;
    view.at = at;
    return view;
}

// ---------------------------------------------------------------- class record

// The base answers of the class-level operations, and the three rewrites every layer has.
// The lambdas sit in AILayer's scope and so reach its private members.
const LayerClassInfo AILayer::class_record{
    .name = "AILayer",
    .get_tflite_params_count = [](const std::string&, int) -> int { throw AssertionError("-"); },
    .reorder_input_tensors = [](const std::string&, std::vector<std::int64_t> input_tensors) { return input_tensors; },
    .create_onnx_placeholder = [](Logger*, int, AILayerType, const AIShape*) {
        return std::pair<bool, std::optional<bool>>{true, std::nullopt};
    },
    .is_onnx_channel_first = [](Logger*, AILayerType) { return false; },
    .add_supported_keras_custom_objects = [](CustomLayersInformation*, const std::string&, bool, Context*, Logger*) {},
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) { throw AssertionError("-"); },
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) { throw AssertionError("-"); },
    .get_supported_tf_custom_layer = [] { return std::vector<std::string>{}; },
    .get_lambda_operators = []() -> LambdaOperators { throw AssertionError("-"); },
    .get_lite_apis = [] { return std::vector<CConf>{}; },
    .rewrites =
        {
            {RewriteKind::OPT_ADD_BATCH_ONE,
             [](AILayer& l, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
                 return l.needs_batch_one();
             },
             [](AILayer& l, AIGraph*, AILayerFactory*, AILayer*) { return l._optimize_add_batch_one(); }},
            // A layer already forced is no candidate: a pass that asks again settles.
            {RewriteKind::OPT_FORCE_FLOAT,
             [](AILayer& l, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
                 return !l.force_float_;
             },
             [](AILayer& l, AIGraph*, AILayerFactory*, AILayer*) {
                 const bool changed = !l.force_float_;
                 l.force_float_ = true;
                 return changed;
             }},
            {RewriteKind::OPT_FORMATS_FIXER,
             [](AILayer& l, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
                 return l._formats_can_be_fixed();
             },
             [](AILayer& l, AIGraph*, AILayerFactory*, AILayer*) { return l._optimize_formats_fixer(); }},
        },
};

// ---------------------------------------------------------------- merge hooks

ValueMapPtr AILayer::merge_graphs(const ValueMap& lhs, const ValueMap& rhs) const {
    auto out = std::make_shared<ValueMap>();
    for (const auto& [k, v] : lhs) {
        ValueList joined = v.is_list() ? v.as_list() : ValueList{};
        if (rhs.contains(k) && rhs.at(k).is_list())
            for (const auto& e : rhs.at(k).as_list()) joined.push_back(e);
        out->insert_or_assign(k, std::move(joined));
    }
    return out;
}

ValueMapPtr AILayer::nl_to_subgraph(AIGraph& graph) {
    const Value& nl = get_attribute("nonlinearity");
    if (nl.is_string() && nl.as_string() == "custom") return get_subgraph();
    return get_graph_default(nl, graph.get_predecessor_layers(this));
}

AIFormatPtr AILayer::out_type() const {
    if (formats_.contains("out_0") && formats_.at("out_0")) return formats_.at("out_0");
    return AIFormat::get_default_float32();
}

// ---------------------------------------------------------------- predicates

bool AILayer::is_scalar() const {
    if (params_.size() != 1) return false;
    const ValueMap& rec = *params_.front();
    if (!rec.contains("values")) return false;
    const Value& v = rec.at("values");
    if (v.is_array()) return v.as_array() && v.as_array()->size() == 1;
    if (v.is_list()) return v.as_list().size() == 1;
    return v.is_number();
}

bool AILayer::is_dqnn(const std::string& prefix) const {
    AIFormatPtr f = has_format(prefix + "in_0") ? get_format(prefix + "in_0") : nullptr;
    if (!f && has_format(prefix + "weights")) f = get_format(prefix + "weights");
    return f && f->is_minus_plus_one();
}

AILayerPtr AILayer::get_single_successor(AIGraph& graph) const {
    const auto succ = graph.get_successor_layers(this);
    return succ.size() == 1 ? succ.front() : nullptr;
}

// ---------------------------------------------------------------- attributes

const Value& AILayer::get_attribute(const std::string& name) const {
    if (!attributes_->contains(name))
        throw AssertionError(get_name() + " of type " + get_type() + " has not parameter " + name +
                             ". Available parameters are " + join_names(attributes_->keys()));
    return attributes_->at(name);
}

Value AILayer::get_attribute(const std::string& name, const Value& default_value) const {
    return attributes_->contains(name) ? attributes_->at(name) : default_value;
}

Value AILayer::pop_attribute(const std::string& name) {
    if (!attributes_->contains(name))
        throw AssertionError(get_name() + " of type " + get_type() + " has no attribute " + name);
    return attributes_->pop(name);
}

Value AILayer::pop_attribute(const std::string& name, const Value& default_value) {
    return attributes_->contains(name) ? attributes_->pop(name) : default_value;
}


void AILayer::set_attributes(ValueMapPtr attributes) {
    attributes_ = attributes ? std::move(attributes) : std::make_shared<ValueMap>();
}

void AILayer::set_attribute(const std::string& name, Value value) {
    attributes_->insert_or_assign(name, std::move(value));
}

std::int64_t AILayer::estimate_activations_size(Context*) const {
    std::int64_t total = 0;
    const auto& ins = get_shapes(Direction::INPUT, Implementation::DL);
    for (std::size_t i = 0; i < ins.size(); ++i)
        if (ins[i]) total += ins[i]->get_padded_sample_size(get_format(fmt::format("in_{}", i)).get(), true);
    const auto& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    for (std::size_t i = 0; i < outs.size(); ++i)
        if (outs[i])
            total += outs[i]->get_padded_sample_size(get_format(fmt::format("out_{}", i)).get(), true);
    return total;
}

// ---------------------------------------------------------------- tensors of a layer

std::pair<std::vector<AITensorPtr>, std::vector<AITensorPtr>> AILayer::get_io_tensors(
    AIGraph& graph, const std::optional<TensorKinds>& input_types, bool sort_by_edge) const {
    const TensorKinds kinds = input_types.value_or(TensorKinds{AITensor::TYPES::ACTIVATIONS});
    return {graph.get_predecessor_tensors(this, kinds, sort_by_edge), graph.get_successor_tensors(this)};
}

std::pair<std::vector<AIArrayPtr>, std::vector<AIArrayPtr>> AILayer::get_io_arrays(
    AIGraph& graph, const std::optional<TensorKinds>& input_types, bool sort_by_edge) const {
    const auto [ins, outs] = get_io_tensors(graph, input_types, sort_by_edge);
    std::pair<std::vector<AIArrayPtr>, std::vector<AIArrayPtr>> out;
    for (const auto& t : ins)
        for (auto& a : t->get_arrays()) out.first.push_back(std::move(a));
    for (const auto& t : outs)
        for (auto& a : t->get_arrays()) out.second.push_back(std::move(a));
    return out;
}

std::vector<AITensorPtr> AILayer::get_scratch_tensors(AIGraph& graph) const {
    return graph.get_predecessor_tensors(this, AITensor::TYPES::SCRATCH);
}
std::vector<AITensorPtr> AILayer::get_states_tensors(AIGraph& graph) const {
    return graph.get_predecessor_tensors(this, AITensor::TYPES::STATES);
}
std::vector<AITensorPtr> AILayer::get_weights_tensors(AIGraph& graph) const {
    return graph.get_predecessor_tensors(this, AITensor::TYPES::WEIGHTS);
}

std::pair<AIShapePtr, std::int64_t> AILayer::next_info(AIGraph& graph, const AIArray& next_array) const {
    const auto outs = graph.get_successor_tensors(this);
    if (outs.empty()) throw IndexError(fmt::format("{} produces no tensor", get_name()));
    AIShapePtr out_shape = outs.front()->get_input_shape(Implementation::C);
    const AIFormatPtr fmt = next_array.get_attribute("fmt").as_format();
    ai_assert(fmt != nullptr, fmt::format("array {} has no format", next_array.get_name()));
    return {out_shape, (fmt->get_c_bit_size() + 7) / 8};
}

// ---------------------------------------------------------------- formats

const AIFormatPtr& AILayer::get_format(const std::string& format_key) const {
    if (!formats_.contains(format_key))
        throw AssertionError(fmt::format("{} not found in {}", format_key, get_name()));
    return formats_.at(format_key);
}

AIFormatPtr AILayer::get_format(const std::string& format_key, const AIFormatPtr& default_value) const {
    if (formats_.contains(format_key)) return formats_.at(format_key);
    // A null default is no default.
    if (default_value) return default_value;
    return get_format(format_key);
}

AIFormatPtr AILayer::pop_format(const std::string& format_key, const AIFormatPtr& default_value) {
    if (formats_.contains(format_key)) return formats_.pop(format_key);
    if (default_value) return default_value;
    throw AssertionError(fmt::format("{} not found in {}", format_key, get_name()));
}

void AILayer::set_format(const std::string& format_key, AIFormatPtr format_value) {
    if (format_key == "out" || format_key == "in0")
        throw AssertionError(fmt::format("Unexpected out format name: {}", format_key));
    if (!format_value) throw AssertionError(fmt::format("Setting None as format for {}", format_key));
    formats_.insert_or_assign(format_key, std::move(format_value));
}

AIFormatMap AILayer::get_formats(const std::string& prefix) const {
    AIFormatMap out;
    for (const auto& [k, v] : formats_)
        if (k.rfind(prefix, 0) == 0) out.insert_or_assign(k, v);
    return out;
}

void AILayer::set_formats(AIFormatMap formats) {
    if (formats.contains("out")) throw AssertionError("out in formats");
    if (formats.contains("in0")) throw AssertionError("in0 in formats");
    formats_ = std::move(formats);
}

namespace {
std::optional<std::string> scheme_token(const AIFormat* f) {
    if (!f) return std::nullopt;
    for (int bits : {1, 4, 8, 16, 24, 32})
        if (f->is_quantized_integer(bits)) return fmt::format("s{}", bits);
    // Codebook weights are float weights once looked up: the kernel computes in float.
    if (f->is_float() || f->is_compressed()) return std::string("f32");
    return std::nullopt;
}
}  // namespace

std::string AILayer::get_quant_scheme(const std::string& prefix, const AIFormat* in_fmt,
                                      const AIFormat* out_fmt, const AIFormat* wgt_fmt) const {
    const std::string kind = get_type_name() + "_";
    const AIFormat* in = in_fmt ? in_fmt : get_format(prefix + "in_0").get();
    const AIFormat* out = out_fmt ? out_fmt : get_format(prefix + "out_0").get();
    const AIFormat* w = wgt_fmt;
    if (!w && kind != "bn_") w = get_format(prefix + "weights").get();
    const auto ti = scheme_token(in);
    if (!ti)
        throw NotImplementedError("Quantization scheme with input format " + (in ? in->str() : "None") +
                                  " is not supported");
    const auto to = scheme_token(out);
    if (!to)
        throw NotImplementedError("Quantization scheme with output format " + (out ? out->str() : "None") +
                                  " is not supported");
    if (kind != "conv2d_" && kind != "dense_") return kind + "i" + *ti + "o" + *to;
    const auto tw = scheme_token(w);
    if (!tw)
        throw NotImplementedError("Quantization scheme with weight format " + (w ? w->str() : "None") +
                                  " is not supported");
    return kind + "i" + *ti + "o" + *to + "w" + *tw;
}

std::string AILayer::get_formats_signature(bool c_formats) const {
    const std::string prefix = c_formats ? "c_" : "";
    auto side = [&](const char* letter, const std::vector<std::string>& keys) -> std::string {
        std::vector<std::string> names;
        for (const auto& k : keys) {
            const AIFormatPtr& f = get_format(prefix + k);
            const std::string n = f ? f->get_short_name() : "None";
            if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
        }
        return std::string(letter) + (names.size() == 1 ? names.front() : "xx");
    };
    std::vector<std::string> ins, outs;
    for (std::size_t i = 0; i < get_shapes(Direction::INPUT).size(); ++i) ins.push_back(fmt::format("in_{}", i));
    for (int i = 0; i < get_output_tensors_number(); ++i) outs.push_back(fmt::format("out_{}", i));
    std::string out = side("i", ins) + side("o", outs);
    const auto params = get_param_names();
    if (!params.empty()) out += side("w", params);
    return out;
}

std::vector<int> AILayer::_no_independent_formats(Direction direction) const {
    ai_assert(direction == Direction::INPUT || direction == Direction::OUTPUT,
              fmt::format("Unexpected direction {}", direction));
    return {};
}

std::vector<int> AILayer::_all_independent_formats(Direction direction) const {
    ai_assert(direction == Direction::INPUT || direction == Direction::OUTPUT,
              fmt::format("Unexpected direction {}", direction));
    const std::size_t n = direction == Direction::INPUT
                              ? get_shapes(Direction::INPUT, Implementation::DL).size()
                              : static_cast<std::size_t>(get_output_tensors_number());
    std::vector<int> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<int>(i));
    return out;
}

bool AILayer::inputs_are_format_independent() const {
    return get_independent_formats_idx(Direction::INPUT).size() ==
           get_shapes(Direction::INPUT, Implementation::DL).size();
}

bool AILayer::outputs_are_format_independent() const {
    return get_independent_formats_idx(Direction::OUTPUT).size() ==
           static_cast<std::size_t>(get_output_tensors_number());
}

bool AILayer::is_format_independent() const {
    return inputs_are_format_independent() && outputs_are_format_independent();
}

// ---------------------------------------------------------------- shapes

ShapeList& AILayer::get_shapes(Direction direction, std::optional<Implementation> implementation) {
    const Implementation view = implementation.value_or(default_implementation_);
    ShapeList* stored = nullptr;
    switch (direction) {
        case Direction::INPUT: stored = view == Implementation::DL ? &shapes_.input_dl : &shapes_.input_c; break;
        case Direction::OUTPUT: stored = view == Implementation::DL ? &shapes_.output_dl : &shapes_.output_c; break;
        default: throw AssertionError("weight shapes are a map: use get_weight_shapes");
    }
    ShapeList& list = *stored;
    const bool open = std::any_of(list.begin(), list.end(), [](const AIShapePtr& s) { return !s; });
    if (list.empty() || !open || !graph_ || !graph_->contains(this)) return list;
    // Open entries are filled from the tensors around the layer (the tensors' own shapes).
    if (direction == Direction::INPUT) {
        // By the port each tensor feeds: a constant input before it has no tensor of its own.
        for (const auto& [port, t] : graph_->get_predecessor_tensors_with_ports(this)) {
            if (!t || port < 0) continue;
            const OutputShapesPtr outs = t->get_output_shapes(view);
            if (!outs || outs->empty()) continue;
            const ConsumerKey key{this, port};
            if (!outs->contains(key))
                throw AssertionError(fmt::format("({},{}) not found in output shapes of {}", get_name(), port,
                                                 t->get_name()));
            const auto i = static_cast<std::size_t>(port);
            if (i >= list.size()) throw IndexError(fmt::format("input {} of {} has no shape entry", i, get_name()));
            list[i] = outs->get(key);
        }
    } else {
        const auto tensors = graph_->get_successor_tensors(this);
        for (std::size_t i = 0; i < tensors.size(); ++i) {
            AIShapePtr shape = tensors[i] ? tensors[i]->get_input_shape(view) : nullptr;
            if (!shape) continue;
            if (i >= list.size()) throw IndexError(fmt::format("output {} of {} has no shape entry", i, get_name()));
            list[i] = std::move(shape);
        }
    }
    return list;
}

const ShapeList& AILayer::get_shapes(Direction direction, std::optional<Implementation> implementation) const {
    return const_cast<AILayer*>(this)->AILayer::get_shapes(direction, implementation);
}

WeightShapes& AILayer::get_weight_shapes(std::optional<Implementation> implementation) {
    return implementation.value_or(default_implementation_) == Implementation::DL ? shapes_.weight_dl
                                                                                   : shapes_.weight_c;
}

const WeightShapes& AILayer::get_weight_shapes(std::optional<Implementation> implementation) const {
    return const_cast<AILayer*>(this)->AILayer::get_weight_shapes(implementation);
}

void AILayer::set_shapes(ShapeList shapes, Direction direction, std::optional<Implementation> implementation) {
    AILayer::get_shapes(direction, implementation) = std::move(shapes);
}

void AILayer::set_weight_shapes(WeightShapes shapes, std::optional<Implementation> implementation) {
    AILayer::get_weight_shapes(implementation) = std::move(shapes);
}


void AILayer::reset_shapes() {
    shapes_.input_dl.clear();
    shapes_.input_c.clear();
    shapes_.output_dl.clear();
    shapes_.output_c.clear();
    input_values_.reset();
    output_values_.reset();
}

// ---------------------------------------------------------------- merged layers

void AILayer::add_merged_layer(const AILayerPtr& layer, const std::vector<std::string>& attributes) {
    ai_assert(layer != nullptr, "merged layer must be an AILayer");
    // A layer merged into itself, directly or through its own merged layers, would make the
    // merged-layer walks endless.
    std::vector<const AILayer*> stack{layer.get()};
    std::unordered_set<const AILayer*> seen;
    while (!stack.empty()) {
        const AILayer* l = stack.back();
        stack.pop_back();
        if (l == this)
            throw AssertionError(fmt::format("cannot merge {} into {}: it would merge a layer into itself",
                                             layer->get_name(), get_name()));
        if (!seen.insert(l).second) continue;
        for (const auto& m : l->optimized_) stack.push_back(m.get());
    }
    std::vector<std::pair<std::string, Value>> carried;
    for (const auto& a : attributes)
        if (layer->is_attribute(a)) carried.emplace_back(a, layer->get_attribute(a));
    for (auto& [name, value] : carried) set_attribute(name, std::move(value));
    // From now on the merged layer reads and writes this layer's attribute map.
    layer->set_attributes(attributes_);
    if (has_params() && layer->has_params()) {
        ParamList joined = get_params();
        for (const auto& p : layer->get_params()) joined.push_back(p);
        set_params(std::move(joined));
    }
    // The id held before each merge is kept per merged layer, so that removals in any order
    // give back the id of the latest merged layer still there, or the layer's own.
    merged_saved_ids_.emplace_back(layer.get(), original_id_);
    stash_.insert_or_assign(Objects::ORIGINAL_ID, original_id_ ? Value(*original_id_) : Value());
    original_id_ = layer->original_id_;
    optimized_.push_back(layer);
}

void AILayer::remove_merged_layer(const AILayerPtr& layer) {
    ai_assert(layer != nullptr, "merged layer must be an AILayer");
    auto it = std::find(optimized_.begin(), optimized_.end(), layer);
    ai_assert(it != optimized_.end(),
              fmt::format("{} is not merged into {}", layer->get_name(), get_name()));
    for (const auto& p : layer->params_) {
        auto pit = std::find(params_.begin(), params_.end(), p);
        if (pit != params_.end()) params_.erase(pit);
    }
    for (const auto& f : layer->opt_formats_) {
        auto fit = std::find(opt_formats_.begin(), opt_formats_.end(), f);
        if (fit != opt_formats_.end()) opt_formats_.erase(fit);
    }
    optimized_.erase(it);
    auto sit = std::find_if(merged_saved_ids_.begin(), merged_saved_ids_.end(),
                            [&](const auto& e) { return e.first == layer.get(); });
    if (sit != merged_saved_ids_.end()) {
        if (std::next(sit) == merged_saved_ids_.end()) original_id_ = sit->second;
        else std::next(sit)->second = sit->second;
        merged_saved_ids_.erase(sit);
    }
    if (merged_saved_ids_.empty()) {
        if (stash_.contains(Objects::ORIGINAL_ID)) stash_.pop(Objects::ORIGINAL_ID);
    } else {
        const auto& last = merged_saved_ids_.back().second;
        stash_.insert_or_assign(Objects::ORIGINAL_ID, last ? Value(*last) : Value());
    }
}

std::vector<std::int64_t> AILayer::get_original_ids() const {
    std::vector<std::int64_t> out;
    const auto add = [&](const std::optional<std::int64_t>& id) {
        if (id && std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
    };
    add(merged_saved_ids_.empty() ? original_id_ : merged_saved_ids_.front().second);
    for (const auto& m : optimized_)
        if (m)
            for (const std::int64_t id : m->get_original_ids()) add(id);
    add(original_id_);
    return out;
}

std::vector<std::string> AILayer::get_merged_types() const {
    std::vector<std::string> out;
    for (const auto& m : optimized_) out.push_back(m->get_type());
    return out;
}

void AILayer::append_corresponding_name(const std::vector<std::string>& names) {
    for (const auto& n : names)
        if (std::find(corresponding_name_.begin(), corresponding_name_.end(), n) == corresponding_name_.end())
            corresponding_name_.push_back(n);
}

void AILayer::add_opt_format(const AIFormatPtr& fmt) {
    ai_assert(fmt != nullptr, "opt format must be an AIFormat");
    opt_formats_.push_back(fmt);
}

void AILayer::remove_opt_format(const AIFormatPtr& fmt) {
    ai_assert(fmt != nullptr, "opt format must be an AIFormat");
    auto it = std::find_if(opt_formats_.begin(), opt_formats_.end(),
                           [&](const AIFormatPtr& f) { return f == fmt || (f && *f == *fmt); });
    ai_assert(it != opt_formats_.end(), fmt::format("format not among the opt formats of {}", get_name()));
    opt_formats_.erase(it);
}

// ---------------------------------------------------------------- parameters, type, wrapped

const ParamList& AILayer::get_params() const {
    const ParamList* params = &params_;
    if (wrapped_layer_ && wrapped_layer_->has_params()) return wrapped_layer_->get_params();
    for (std::size_t i = 0; i < params->size(); ++i) {
        const auto& rec = (*params)[i];
        if (!rec || !rec->contains("values")) {
            const auto names = get_param_names();
            const std::string name = i < names.size() ? names[i] : std::to_string(i);
            throw AssertionError(fmt::format("{} is not well formed", name));
        }
    }
    return *params;
}

bool AILayer::has_params() const {
    return !params_.empty() || (wrapped_layer_ && wrapped_layer_->has_params());
}

void AILayer::remove_params(const std::optional<ParamList>& params) {
    if (!params) {
        params_.clear();
        return;
    }
    // Every record must be there before any is taken out, so a refusal changes nothing.
    std::vector<ValueMapPtr> left = params_;
    for (const auto& p : *params) {
        auto it = std::find(left.begin(), left.end(), p);
        if (it == left.end()) throw ValueError(fmt::format("record not among the parameters of {}", get_name()));
        left.erase(it);
    }
    for (const auto& p : *params) params_.erase(std::find(params_.begin(), params_.end(), p));
}

void AILayer::set_params(ParamList params) {
    for (const auto& p : params) {
        ai_assert(p != nullptr, "Not a dict");
        ai_assert(p->contains("values"), "value is not in param");
        ai_assert(!p->contains("shape"), fmt::format("shape in param of {}", get_name()));
    }
    // Arrays a rewrite makes from the layer's arrays (gates joined or split, a folded scale) are
    // of their sources: two readers of one source that make the same bytes share one copy.
    std::string inherited;
    for (const auto& p : params_)
        if (p && p->contains("origin") && p->at("origin").is_string())
            inherited = join_origins(inherited, p->at("origin").as_string());
    if (!inherited.empty())
        for (const auto& p : params)
            if (!p->contains("origin")) p->insert_or_assign("origin", Value(inherited));
    params_ = std::move(params);
}

std::string AILayer::get_type() const { return std::string(display_name(get_type_enum())); }

void AILayer::set_wrapped_layer(const AILayerPtr& wrapped_layer) {
    if (wrapped_layer && layer_type_ != AILayerType::TIME_DISTRIBUTED)
        throw AssertionError(fmt::format("Invalid layer type: {}", type_text()));
    ai_assert(wrapped_layer.get() != this, "a layer cannot wrap itself");
    if (wrapped_layer_) wrapped_layer_->set_attribute("is_wrapped", false);
    if (wrapped_layer) wrapped_layer->set_attribute("is_wrapped", true);
    wrapped_layer_ = wrapped_layer;
}

// ---------------------------------------------------------------- complexity

std::optional<ValueMap> AILayer::_to_complexity(std::optional<std::int64_t> layer_macc,
                                                std::optional<std::string> layer_name,
                                                std::optional<std::int64_t> layer_id) const {
    if (!layer_macc) return std::nullopt;
    ai_assert(*layer_macc >= 0, fmt::format("negative MACC count {} for {}", *layer_macc, get_name()));
    ValueMap out;
    out.insert_or_assign(std::string(labels::N_MACC), *layer_macc);
    if (layer_name) out.insert_or_assign(std::string(labels::LAYER_NAME), *layer_name);
    if (layer_id) out.insert_or_assign(std::string(labels::LAYER_ID), *layer_id);
    return out;
}

std::optional<ValueMap> AILayer::get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) {
    if (in_shapes.empty() || out_shapes.empty()) return std::nullopt;
    const auto info = _get_complexity(in_shapes, out_shapes);
    if (!info || info->empty()) return std::nullopt;
    const Value& macc = info->at(std::string(labels::N_MACC));
    if (macc.is_none()) return std::nullopt;
    // A count computed in floating point is truncated toward zero, after the sign check.
    if (macc.is_double()) {
        ai_assert(macc.as_double() >= 0, fmt::format("negative MACC count {} for {}", macc.as_double(), get_name()));
        return _to_complexity(static_cast<std::int64_t>(std::trunc(macc.as_double())), get_name(), get_original_id());
    }
    return _to_complexity(macc.as_int(), get_name(), get_original_id());
}

// ---------------------------------------------------------------- weights and bias


std::size_t AILayer::_get_bias_index() const {
    const auto names = get_param_names();
    auto it = std::find(names.rbegin(), names.rend(), "bias");
    ai_assert(it != names.rend(), fmt::format("{} has not bias", get_name()));
    return static_cast<std::size_t>(names.rend() - it - 1);
}

CConf AILayer::to_ir() const {
    CConf out;
    out["name"] = get_name();
    out["type"] = get_type();
    for (const auto& [key, dir] : {std::pair{"in_shapes", Direction::INPUT}, std::pair{"out_shapes", Direction::OUTPUT}}) {
        auto list = CConf::array();
        for (const auto& s : get_shapes(dir))
            if (s) list.push_back(s->to_ir());
        out[key] = std::move(list);
    }
    out["id"] = id();
    return out;
}

// ---------------------------------------------------------------- C parameter rendering

std::vector<std::string> AILayer::_render_params(const std::vector<std::string>& names,
                                                 const std::vector<std::string>& values,
                                                 const std::string& expression) const {
    std::vector<std::string> out;
    const std::size_t n = std::min(names.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format(fmt::runtime(expression), names[i], values[i]));
    return out;
}

std::vector<std::string> AILayer::_render_scalar(const std::vector<std::string>& names,
                                                 const std::vector<std::string>& values) const {
    return _render_params(names, values, ".{} = {}");
}


std::vector<std::string> AILayer::_render_shape_2d(
    const std::vector<std::string>& names,
    const std::vector<std::pair<std::int64_t, std::int64_t>>& values) const {
    std::vector<std::string> out;
    const std::size_t n = std::min(names.size(), values.size());
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(fmt::format(".{} = AI_SHAPE_2D_INIT({}, {})", names[i], values[i].first, values[i].second));
    return out;
}

std::vector<std::string> AILayer::_render_shape_4d(const std::vector<std::string>& names,
                                                   const std::vector<ShapeValues>& values) const {
    return _render_shape_nd(names, values, 4);
}

std::vector<std::string> AILayer::_render_shape_nd(const std::vector<std::string>& names,
                                                   const std::vector<ShapeValues>& values,
                                                   int num_dims) const {
    std::vector<std::string> out;
    const std::size_t n = std::min(names.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) {
        ai_assert(values[i].size() == static_cast<std::size_t>(num_dims),
                  fmt::format("shape {} of {} has {} values, {} expected", names[i], get_name(),
                              values[i].size(), num_dims));
        out.push_back(fmt::format(".{} = AI_SHAPE_INIT({}, {})", names[i], num_dims, fmt::join(values[i], ", ")));
    }
    return out;
}

std::pair<std::int64_t, std::int64_t> AILayer::_to_shape_2d(const AIShape& shape) const {
    return {shape.get_value(AIShapeMap::W, 1), shape.get_value(AIShapeMap::H, 1)};
}

std::array<std::int64_t, 4> AILayer::_to_size4_tuple(
    const std::map<AIShapeMap, std::pair<std::int64_t, std::int64_t>>& values) {
    auto get = [&](AIShapeMap a) {
        auto it = values.find(a);
        return it == values.end() ? std::pair<std::int64_t, std::int64_t>{0, 0} : it->second;
    };
    const auto h = get(AIShapeMap::H);
    const auto w = get(AIShapeMap::W);
    return {h.first, w.first, h.second, w.second};
}

// ---------------------------------------------------------------- shape computation

void AILayer::absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) {
    throw AssertionError(fmt::format("absorb_constant_inputs for layer {} of type {}", get_name(), get_type_enum()));
}

std::optional<AILayer::ValueArrays> AILayer::compute_out_values(const ShapeList&,
                                                                const std::optional<ValueArrays>&,
                                                                const ShapeList&) {
    throw AssertionError(fmt::format("compute_out_values for layer {} of type {}", get_name(), get_type_enum()));
}



void AILayer::_set_c_activation_shapes() {
    for (Direction d : {Direction::INPUT, Direction::OUTPUT}) {
        const ShapeList& dl = get_shapes(d, Implementation::DL);
        ShapeList c;
        for (const auto& s : dl) {
            if (!s) {
                c.push_back(nullptr);
                continue;
            }
            const auto b = s->get_value(AIShapeMap::BATCH, 1);
            if (b != 1) throw AssertionError(fmt::format("{} of {} has batch larger than 1", s->str(), get_name()));
            c.push_back(std::make_shared<AIShape>(s->to_c_channel_last()));
        }
        get_shapes(d, Implementation::C) = std::move(c);
    }
}

void AILayer::switch_channel_c_activation_shapes(std::optional<Direction> direction) {
    std::vector<Direction> dirs;
    if (direction) dirs.push_back(*direction);
    else dirs = {Direction::INPUT, Direction::OUTPUT};
    for (Direction d : dirs) {
        // Every port is checked before the list is replaced, so a refusal stores nothing.
        const ShapeList& c = get_shapes(d, Implementation::C);
        ShapeList switched;
        for (std::size_t i = 0; i < c.size(); ++i) {
            const auto& s = c[i];
            if (s && !s->is_channel_last())
                throw AssertionError(
                    fmt::format("Input shape {} of {} is already channel first: {}", i, get_name(), s->str()));
            switched.push_back(s ? std::make_shared<AIShape>(s->to_c_channel_first()) : nullptr);
        }
        set_shapes(std::move(switched), d, Implementation::C);
    }
}

void AILayer::add_w_dimension() { throw AssertionError("-"); }
std::string AILayer::get_qkeras_declaration() const {
    throw NotImplementedError(fmt::format("qkeras declaration cannot be generated from {}", get_name()));
}


// ---------------------------------------------------------------- import hooks


// ---------------------------------------------------------------- parameter names, float

std::vector<std::string> AILayer::get_param_names() const {
    std::vector<std::string> out = _get_param_names();
    for (const auto& m : optimized_)
        for (auto& n : m->get_param_names()) out.push_back(std::move(n));
    return out;
}

void AILayer::check_c_implementation(const OptimizationObjective*, Context*) {
    throw NotImplementedError(fmt::format("C implementation check of layer class {} ({})",
                                          class_info().name, get_name()));
}

void AILayer::set_all_float() {
    const AIFormatPtr& f32 = AIFormat::get_default_float32();
    const std::size_t n_in = get_shapes(Direction::INPUT).size();
    for (std::size_t i = 0; i < n_in; ++i) set_format(fmt::format("c_in_{}", i), f32);
    for (int i = 0; i < get_output_tensors_number(); ++i) set_format(fmt::format("c_out_{}", i), f32);
    for (const auto& p : get_param_names()) set_format("c_" + p, f32);
}

void AILayer::_keep_original_formats() {
    const std::size_t n_in = get_shapes(Direction::INPUT).size();
    for (std::size_t i = 0; i < n_in; ++i)
        set_format(fmt::format("c_in_{}", i), get_format(fmt::format("in_{}", i)));
    for (int i = 0; i < get_output_tensors_number(); ++i)
        set_format(fmt::format("c_out_{}", i), get_format(fmt::format("out_{}", i)));
    for (const auto& p : get_param_names()) set_format("c_" + p, get_format(p));
}

// ---------------------------------------------------------------- C rendering


// ---------------------------------------------------------------- integer scheme

std::string AILayer::_get_integer_scheme_from_fmt(const AIFormat& fmt) const {
    std::string out = fmt.is_signed() ? "S" : "U";
    const auto zeros = fmt.get_zero(std::vector<AIZeroPoint>{});
    const bool asym = std::any_of(zeros.begin(), zeros.end(), [](const AIZeroPoint& z) { return z.value() != 0.0; });
    return out + (asym ? "A" : "S");
}

std::optional<std::string> AILayer::_get_integer_scheme() const {
    const std::string prefix = formats_.contains("c_in_0") ? "c_" : "";
    const AIFormatPtr& w = get_format(prefix + "weights");
    const AIFormatPtr& in = get_format(prefix + "in_0");
    if (!w || !w->is_quantized_integer(AIBitSizes::any())) return std::nullopt;
    if (!in || !in->is_quantized_integer(AIBitSizes::any())) return std::nullopt;
    std::string out = _get_integer_scheme_from_fmt(*w) + _get_integer_scheme_from_fmt(*in);
    if (w->get_scale(std::vector<double>{}).size() > 1) out += "_CH";
    return out;
}

// ---------------------------------------------------------------- tensors, dump, names

std::string AILayer::get_type_name() const {
    std::string t = get_type();
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return t;
}




std::string to_string(const AILayer& layer) { return layer.str(); }

}  // namespace corvane
