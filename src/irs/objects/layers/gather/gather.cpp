// The gather along one axis: construction, shapes, formats, folding and the generated-code view.
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/layers/gather/gather.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/n_runs.hpp"
#include "irs/objects/samples_axis.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

AILayerDescription as_gather(AILayerDescription d) {
    d.layer_type = AILayerType::GATHER;
    return d;
}

const std::vector<std::string> kOptional = {"orig_axis",          "axis",           "c_axis",
                                            "orig_indices_shape", "indices_dimensions", "merged_with_unsqueeze",
                                            "removed_transpose",  "negative_from_end", "indices_rank", "data_rank",
                                            "output_positions",   "onnx_rank",         "indices_flat"};

}  // namespace

ShapeValues model_indices_sizes(AILayer& layer, const AIShape& indices) {
    // The indices keep the rank the model gave them: a batch of one that the batch rewrite put in
    // front (as it does to their constant producer) takes no part in the output's shape.
    if (!layer.is_attribute("indices_rank"))
        layer.set_attribute("indices_rank", Value(static_cast<std::int64_t>(indices.size())));
    const auto rank = static_cast<std::size_t>(layer.get_attribute("indices_rank").as_int());
    const ShapeValues& v = indices.get_values();
    // A gather over a three-axis view of its data reads its indices as one list.
    if (layer.get_attribute("indices_flat", Value(false)).truthy()) {
        std::int64_t count = 1;
        for (std::int64_t d : v) count *= d;
        return {count};
    }
    if (rank > v.size()) return v;
    return ShapeValues(v.end() - static_cast<std::ptrdiff_t>(rank), v.end());
}

AIShapePtr indices_with_batch_one(const AIShape& indices, bool channel_last) {
    // What a constant producer of the indices becomes: a batch of 1 stays, any other size moves
    // under a new batch axis of 1.
    if (indices.has_axis(AIShapeMap::BATCH)) {
        const std::int64_t b = indices.get_value(AIShapeMap::BATCH);
        if (b == 1 || b < 0) return std::make_shared<AIShape>(indices);
    }
    ShapeValues v = indices.get_values();
    v.insert(v.begin(), 1);
    return std::make_shared<AIShape>(v, AIShape::build_shape_map(true, channel_last, v.size()));
}

// Indices on `port` of a batch above one that a layer or a graph input gives: their producer
// relabels that batch as the readers do (AIShape::add_batch_one), where a constant's moves under a
// new batch axis.
bool computed_batch(const AILayer& layer, std::size_t port, const AIShape& indices) {
    const AIGraph* graph = layer._graph();
    if (graph == nullptr || indices.get_value(AIShapeMap::BATCH, 1) <= 1) return false;
    for (const LayerWithPorts& p : graph->get_predecessor_layers_with_ports(&layer))
        if (p.second.second == static_cast<int>(port)) return !p.first->is_placeholder();
    return false;
}

bool indexed_add_batch_one(AILayer& layer, const std::vector<std::size_t>& index_ports) {
    ShapeList before = layer.get_shapes(Direction::INPUT, Implementation::DL);
    AIGraph* graph = layer._graph();
    const bool channel_last = !(graph && graph->get_channel_first());
    for (std::size_t p : index_ports)
        if (p < before.size() && before[p]) model_indices_sizes(layer, *before[p]);
    // Only the data decides whether the axis moves: indices without a batch axis do not.
    const bool data_had_batch = !before.empty() && before[0] && before[0]->has_axis(AIShapeMap::BATCH);
    const Value axis = layer.get_attribute("axis", Value());
    const bool changed = layer._base_optimize_add_batch_one();
    if (data_had_batch && !axis.is_none()) layer.set_attribute("axis", axis);
    ShapeList& now = layer.get_shapes(Direction::INPUT, Implementation::DL);
    for (std::size_t p : index_ports)
        if (p < now.size() && p < before.size() && before[p])
            now[p] = computed_batch(layer, p, *before[p]) ? std::make_shared<AIShape>(before[p]->add_batch_one(channel_last))
                                                         : indices_with_batch_one(*before[p], channel_last);
    return changed;
}

void check_indexed_formats(AILayer& layer, std::size_t data_port, const std::vector<std::size_t>& index_ports) {
    const AIFormatPtr data = layer.get_format(fmt::format("in_{}", data_port));
    const AIFormatPtr out = layer.get_format("out_0");
    for (std::size_t p : index_ports) {
        const AIFormatPtr idx = layer.get_format(fmt::format("in_{}", p));
        const bool integer = (idx->is_signed() || idx->is_unsigned()) && !idx->get_scale() &&
                             (idx->get_bit_size() == 32 || idx->get_bit_size() == 64);
        if (!integer)
            throw NotImplementedError(fmt::format("{} {}: indices of format {} (32- or 64-bit integers only)",
                                                  layer.get_type_enum(), layer.get_name(), idx->str()));
    }
    // The kernel moves codes: the data and the output must read them alike.
    if (!(*data == *out))
        throw NotImplementedError(fmt::format(
            "{} {}: the data format {} and the output format {} differ; moving the codes would change their values",
            layer.get_type_enum(), layer.get_name(), data->str(), out->str()));
    const int bits = data->get_bit_size();
    if (bits != 8 && bits != 16 && bits != 32)
        throw NotImplementedError(fmt::format("{} {}: elements of {} bits (8, 16 or 32 only)", layer.get_type_enum(),
                                              layer.get_name(), bits));
}

Gather::Gather(AILayerDescription description) : AILayer(as_gather(std::move(description)), {}, kOptional) {
    if (!is_attribute("orig_axis") && !is_attribute("axis"))
        throw AssertionError("axis or orig_axes should be set for gather layer");
}

bool Gather::input_can_be_removed(const std::vector<int>& input_index) const {
    return input_index.size() == 1 && input_index[0] == 2;
}

std::vector<int> Gather::get_independent_formats_idx(Direction direction) const {
    return data_port_formats_idx(direction);
}

AIFormatMap Gather::compute_formats(AIGraph& graph, bool skip_out_formats) {
    return formats_with_output_of(*this, graph, skip_out_formats);
}

AILayer::ComputedShapes Gather::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                               const std::optional<ValueArrays>& input_values) {
    if (input_shapes.size() < 2 || !input_shapes[0] || !input_shapes[1])
        throw IndexError(fmt::format("Gather {}: data and indices shapes are needed", get_name()));
    const AIShape& data = *input_shapes[0];
    const AIShape& indices = *input_shapes[1];
    const ShapeMap& map = data.get_shape_map();
    const ShapeValues index_sizes = model_indices_sizes(*this, indices);
    set_attribute("orig_indices_shape", Value(indices.str()));
    set_attribute("indices_dimensions", Value(static_cast<std::int64_t>(index_sizes.size())));
    const bool has_batch = data.has_axis(AIShapeMap::BATCH);
    AIGraph* graph = _graph();
    const bool channel_last = !(graph && graph->get_channel_first());
    if (get_attribute("orig_axis", Value()).is_none() && input_values && input_values->size() == 3 &&
        (*input_values)[2])
        set_attribute("orig_axis", Value((*input_values)[2]->to_int64s().at(0)));
    // The label follows the model's axis number over the model's rank: a batch of one put in
    // front of the data later moves it by one place.
    if (!is_attribute("data_rank")) set_attribute("data_rank", Value(static_cast<std::int64_t>(map.size())));
    const Value o = get_attribute("orig_axis", Value());
    if (!o.is_none() || !is_attribute("axis")) {
        if (o.is_none()) throw NotImplementedError(fmt::format("Gather {}: an axis that is not constant", get_name()));
        // The import may hold the data under axes put in front of the model's from the start (a
        // graph input aligned to an element-wise node's rank): the model's own rank counts the axis.
        const Value own = get_attribute("onnx_rank", Value());
        const std::int64_t rank = own.is_int() ? std::min(own.as_int(), get_attribute("data_rank").as_int())
                                               : get_attribute("data_rank").as_int();
        const std::int64_t lead = static_cast<std::int64_t>(map.size()) - rank;
        const std::int64_t a = o.as_int();
        if (a < -rank || a >= rank || lead < 0)
            throw InvalidModelError(
                fmt::format("Gather {}: axis {} is outside the data's {} dimensions", get_name(), a, rank));
        set_attribute("axis", axis_value(map[static_cast<std::size_t>(lead + (a < 0 ? a + rank : a))]));
    }
    const AIShapeMap axis = value_axis(get_attribute("axis"));
    if (!data.has_axis(axis))
        throw AssertionError(fmt::format("Gather {}: axis {} is not in the data shape {}", get_name(),
                                         ai_enum_name(axis), data.str()));
    ir_debug(get_logger(), fmt::format("Axis is {}", ai_enum_name(axis)));
    ShapeValues sizes;
    for (AIShapeMap a : map) {
        if (a == axis)
            for (std::int64_t v : index_sizes) sizes.push_back(v);
        else
            sizes.push_back(data.get_value(a));
    }
    ComputedShapes r;
    r.output_shapes = {std::make_shared<AIShape>(sizes, AIShape::build_shape_map(has_batch, channel_last, sizes.size()))};
    return r;
}

std::optional<AILayer::ValueArrays> Gather::compute_out_values(const ShapeList& input_shapes,
                                                               const std::optional<ValueArrays>& input_values,
                                                               const ShapeList& out_shapes) {
    ValueArrays result{nullptr};
    if (!input_values || input_values->size() < 2 || !(*input_values)[0] || !(*input_values)[1]) return result;
    const NdArray& data = *(*input_values)[0];
    const NdArray& idx = *(*input_values)[1];
    const ShapeMap& map = input_shapes.at(0)->get_shape_map();
    const AIShapeMap axis = value_axis(get_attribute("axis"));
    int pos = static_cast<int>(std::find(map.begin(), map.end(), axis) - map.begin());
    // The array may hold fewer dimensions than the shape (a batch the shape added in front).
    pos -= static_cast<int>(map.size()) - data.ndim();
    if (pos < 0 || pos >= data.ndim()) return result;
    const std::int64_t size = data.dim(pos);
    const bool from_end = get_attribute("negative_from_end", Value(false)).truthy();
    std::vector<std::int64_t> flat = idx.to_int64s();
    for (std::int64_t& i : flat) {
        if (i < 0 && from_end) i += size;
        if (i < 0 || i >= size)
            throw InvalidModelError(
                fmt::format("Gather {}: index {} is outside the axis of size {}", get_name(), i, size));
    }
    NdArray taken = data.take(flat, pos);
    NdShape shape;
    const ShapeValues index_sizes = model_indices_sizes(*this, *input_shapes.at(1));
    for (int d = 0; d < data.ndim(); ++d) {
        if (d == pos)
            for (std::int64_t v : index_sizes) shape.push_back(v);
        else
            shape.push_back(data.dim(d));
    }
    result[0] = std::make_shared<NdArray>(taken.reshape(shape));
    (void)out_shapes;
    return result;
}

namespace {

// A constant table looked up along its first axis (labelled the batch, as a constant's leading
// axis is) by indices that may carry the model's batch, as an embedding is: the table's rows
// become a data axis like any other. A batch of data the network computes is not this.
bool constant_table(const AILayer& gather, const AIShape& data) {
    AIGraph* graph = gather._graph();
    if (!graph || data.get_shape_map().empty() || data.get_shape_map().front() != AIShapeMap::BATCH) return false;
    for (const LayerWithPorts& p : graph->get_predecessor_layers_with_ports(&gather))
        if (p.second.second == 0) return !p.first->is_input() && graph->in_degree(p.first) == 0;
    return false;
}

}  // namespace

bool Gather::_optimize_add_batch_one() {
    if (is_attribute("axis") && value_axis(get_attribute("axis")) == AIShapeMap::BATCH) {
        // Whole samples of a batch above one, picked by a list of indices or by one index (a
        // time-major sequence read at one step, torch's y[-1]): the batch becomes a data axis
        // the kernel gathers along n. Indices of more axes over a computed batch stay as they are
        // (the C check refuses them by name).
        const ShapeList before = get_shapes(Direction::INPUT, Implementation::DL);
        if (before.size() < 2 || !before[0] || !before[1] || before[0]->get_value(AIShapeMap::BATCH, 1) <= 1 ||
            (model_indices_sizes(*this, *before[1]).size() > 1 && !constant_table(*this, *before[0])))
            return false;
        const auto pos = before[0]->index_of(AIShapeMap::BATCH);
        const bool changed = indexed_add_batch_one(*this, {1});
        const ShapeList& now = get_shapes(Direction::INPUT, Implementation::DL);
        if (pos && now[0] && now[0]->size() == before[0]->size() + 1)
            set_attribute("axis", axis_value(now[0]->get_shape_map()[*pos + 1]));
        return changed;
    }
    const bool changed = indexed_add_batch_one(*this, {1});
    // Data whose first axis holds the samples (a graph input read without a batch axis) gathered
    // along another axis: the output's first axis holds them too, under another label where the
    // indices add axes ((T, D, H, W, CH) of (D, H, W, CH)), which the search for them by label
    // misses; noted, so that a layout transpose keeps them outermost instead of moving the
    // channels in front of them.
    if (AIGraph* graph = _graph(); changed && graph && !is_attribute(kSamplesAxesAttribute))
        for (const LayerWithPorts& p : graph->get_predecessor_layers_with_ports(this)) {
            if (p.second.second != 0 || !p.first || p.first->is_placeholder()) continue;
            const std::optional<AIShapeMap> samples = noted_samples(*graph, *p.first, p.second.first);
            const ShapeList& in = get_shapes(Direction::INPUT, Implementation::DL);
            const ShapeList& out = get_shapes(Direction::OUTPUT, Implementation::DL);
            if (!samples || in.empty() || !in[0] || out.size() != 1 || !out[0] || in[0]->size() < 2 ||
                out[0]->size() < 3 || in[0]->get_shape_map()[1] != *samples ||
                value_axis(get_attribute("axis")) == *samples || out[0]->get_shape_map()[0] != AIShapeMap::BATCH ||
                out[0]->get_values()[1] != in[0]->get_values()[1])
                break;
            set_attribute(kSamplesAxesAttribute, Value(ValueList{axis_value(out[0]->get_shape_map()[1])}));
            break;
        }
    return changed;
}

// ---------------------------------------------------------------- C side

namespace {

bool kernel_axis(AIShapeMap a) { return a == AIShapeMap::H || a == AIShapeMap::W || a == AIShapeMap::CH; }

// The kernel reads (n, h, w, ch) tensors of batch 1: any other axis must hold one element.
void check_kernel_tensor(const AILayer& layer, const AIShape& s, const char* what) {
    for (AIShapeMap a : s.get_shape_map()) {
        const std::int64_t v = s.get_value(a);
        if (a == AIShapeMap::BATCH ? v > 1 : (!kernel_axis(a) && v != 1 && !gather_in_record_n(s, a)))
            throw NotImplementedError(fmt::format("{} {}: the {} axis of its {} {} has no place in the kernel's "
                                                  "(n, h, w, ch) tensors",
                                                  layer.get_type_enum(), layer.get_name(), ai_enum_name(a), what,
                                                  s.str()));
    }
}

}  // namespace

bool gather_in_record_n(const AIShape& s, AIShapeMap a) {
    // The code lays a tensor out channel last: the channels in front of an outer axis in the
    // model's view (B, CH, D, H, W) move behind it, and the buffer leads with it.
    return folded_into_n(s.to_c_channel_last(), a);
}

namespace {

// Every axis of more than one element is one of (batch, height, width, channel), or an outer
// axis the tensor's n holds (a batch above one made a data axis, the depth of a channel-first
// tensor of five axes).
bool holds_four_axes(const AIShape& s) {
    for (std::size_t p = 0; p < s.size(); ++p) {
        const AIShapeMap a = s.get_shape_map()[p];
        if (a != AIShapeMap::BATCH && a != AIShapeMap::H && a != AIShapeMap::W && a != AIShapeMap::CH &&
            !gather_in_record_n(s, a) && s.get_values()[p] != 1)
            return false;
    }
    return true;
}

}  // namespace

std::vector<std::size_t> gather_c_memory_order(const AIShape& s) {
    // A C tensor holds (batch, height, width, channel) in this order; any other axis has one
    // element there; the outer axes n holds follow the batch, in their order, whatever their
    // sizes (an output transpose gives an axis of one another size: the order must not move).
    std::vector<std::size_t> order;
    if (const auto p = s.index_of(AIShapeMap::BATCH)) order.push_back(*p);
    for (std::size_t p = 0; p < s.size(); ++p)
        if (gather_in_record_n(s, s.get_shape_map()[p])) order.push_back(p);
    for (AIShapeMap a : {AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH})
        if (const auto p = s.index_of(a)) order.push_back(*p);
    for (std::size_t p = 0; p < s.size(); ++p)
        if (std::find(order.begin(), order.end(), p) == order.end()) order.push_back(p);
    return order;
}

void set_elements_walk(AILayer& layer, const std::vector<std::size_t>& order, const ShapeValues& model_dims,
                       const ShapeValues& index_dims, std::size_t axis) {
    ShapeValues c_dims, c_idims;
    std::int64_t c_axis = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        c_dims.push_back(model_dims[order[k]]);
        c_idims.push_back(index_dims[order[k]]);
        if (order[k] == axis) c_axis = static_cast<std::int64_t>(k);
    }
    layer.set_attribute("c_dims", Value(c_dims));
    layer.set_attribute("c_idims", Value(c_idims));
    layer.set_attribute("c_axis", Value(c_axis));
}

std::vector<int> data_port_formats_idx(Direction direction) {
    ai_assert(direction == Direction::INPUT || direction == Direction::OUTPUT,
              "Direction must be either INPUT or OUTPUT");
    return {0};
}

AIFormatMap formats_with_output_of(AILayer& layer, AIGraph& graph, bool skip_out_formats, const std::string& from) {
    AIFormatMap m = layer.AILayer::compute_formats(graph, true);
    if (!skip_out_formats && !m.contains("out_0") && m.contains(from)) m.insert_or_assign("out_0", m.at(from));
    return m;
}

std::int64_t elements_data_rank(AILayer& layer, const ShapeValues& data) {
    if (!layer.is_attribute("data_rank")) {
        const Value own = layer.get_attribute("onnx_rank", Value());
        const auto held = static_cast<std::int64_t>(data.size());
        layer.set_attribute("data_rank",
                            Value(own.is_int() && own.as_int() >= 1 && own.as_int() < held ? own.as_int() : held));
    }
    return layer.get_attribute("data_rank").as_int();
}

std::size_t check_elements_indices(const AILayer& layer, const std::string& kind, const ShapeValues& model,
                                   const ShapeValues& indices, const ShapeValues* updates, std::int64_t axis) {
    const auto rank = static_cast<std::int64_t>(model.size());
    if (axis < -rank || axis >= rank)
        throw InvalidModelError(fmt::format("{} {}: axis {} is outside the data's {} dimensions", kind,
                                            layer.get_name(), axis, rank));
    const auto at = static_cast<std::size_t>(axis < 0 ? axis + rank : axis);
    if (indices.size() != model.size())
        throw InvalidModelError(fmt::format("{} {}: indices of rank {} for data of rank {}", kind, layer.get_name(),
                                            indices.size(), model.size()));
    if (updates && *updates != indices)
        throw InvalidModelError(fmt::format("{} {}: updates {} for indices {}: they must share one shape", kind,
                                            layer.get_name(), *updates, indices));
    for (std::size_t j = 0; j < indices.size(); ++j)
        if (j != at && indices[j] > model[j])
            throw InvalidModelError(fmt::format("{} {}: the indices {} exceed the data {} on dimension {}", kind,
                                                layer.get_name(), indices, model, j));
    return at;
}

std::ptrdiff_t elements_kernel_rank(const AILayer& layer, const std::string& kind, const ShapeValues& data) {
    const auto rank = static_cast<std::ptrdiff_t>(
        layer.get_attribute("data_rank", Value(static_cast<std::int64_t>(data.size()))).as_int());
    if (rank > 8) throw NotImplementedError(fmt::format("{} {}: data of more than 8 dimensions", kind, layer.get_name()));
    return rank;
}

void append_s32_attribute_arrays(const AILayer& layer, std::initializer_list<const char*> names,
                                 std::vector<std::string>& strings, std::vector<CConf>& arrays) {
    const AIFormat s32(AIFormatType::SIGNED, 32);
    for (const char* name : names) {
        auto record = std::make_shared<ValueMap>();
        record->insert_or_assign("values", Value(layer.get_attribute(std::string("c_") + name).as_list()));
        auto [f, a] = layer._build_param_array(layer.get_name(), name, ParamList{record}, &s32);
        strings.insert(strings.end(), f.begin(), f.end());
        arrays.insert(arrays.end(), a.begin(), a.end());
    }
}

bool gather_code_order_differs(const AIShape& s) {
    std::size_t last = 0;
    bool first = true;
    for (std::size_t p : gather_c_memory_order(s)) {
        if (s.get_values()[p] == 1) continue;
        if (!first && p < last) return true;
        last = p;
        first = false;
    }
    return false;
}

std::optional<std::vector<GatherWrittenAxis>> gather_written_axes(const AILayer& gather, const AIShape* indices) {
    // The kernel writes the data's code-view elements with the gathered axis replaced by the
    // indices, in the code-view order of the indices tensor (which it reads flat).
    const Value dims = gather.get_attribute("indices_dimensions", Value());
    const ShapeList& ins = gather.get_shapes(Direction::INPUT, Implementation::DL);
    if (dims.is_none() || ins.size() < 2 || !ins[0] || !ins[1]) return std::nullopt;
    const AIShape& data = *ins[0];
    const AIShape& idx = indices ? *indices : *ins[1];
    const auto r = static_cast<std::size_t>(dims.as_int());
    const auto gp = data.index_of(value_axis(gather.get_attribute("axis")));
    if (!gp || idx.size() < r || !holds_four_axes(data) || !holds_four_axes(idx)) return std::nullopt;
    const std::size_t lead = idx.size() - r;  // a batch of one put in front of the model's indices
    std::vector<GatherWrittenAxis> axes;
    for (std::size_t p : gather_c_memory_order(data)) {
        if (p != *gp) {
            axes.push_back({static_cast<std::int64_t>(p), data.get_values()[p]});
            continue;
        }
        for (std::size_t q : gather_c_memory_order(idx)) {
            if (q < lead) {
                if (idx.get_values()[q] != 1) return std::nullopt;
                continue;
            }
            axes.push_back({-1 - static_cast<std::int64_t>(q - lead), idx.get_values()[q]});
        }
    }
    return axes;
}

namespace {

// What model output position j holds (a data position, or -1 - q for index axis q); none for
// the kept axis of a merged scalar index, or for an output of another rank.
std::optional<std::optional<std::int64_t>> output_origin(std::size_t j, std::size_t gp, std::size_t r,
                                                         std::size_t data_rank, std::size_t out_rank) {
    if (out_rank + 1 == data_rank + r) {
        if (j < gp) return std::optional<std::int64_t>(static_cast<std::int64_t>(j));
        if (j < gp + r) return std::optional<std::int64_t>(-1 - static_cast<std::int64_t>(j - gp));
        return std::optional<std::int64_t>(static_cast<std::int64_t>(j + 1 - r));
    }
    if (r == 0 && out_rank == data_rank)
        return j == gp ? std::optional<std::int64_t>() : std::optional<std::int64_t>(static_cast<std::int64_t>(j));
    // Indices whose first axis is the batch of one, gathered right behind the data's batch: the
    // output's batch stands for both, and that index axis has no position of its own.
    if (r >= 2 && gp == 1 && out_rank + 2 == data_rank + r) {
        if (j == 0) return std::optional<std::int64_t>(std::int64_t{0});
        if (j < r) return std::optional<std::int64_t>(-1 - static_cast<std::int64_t>(j));
        return std::optional<std::int64_t>(static_cast<std::int64_t>(j + 2 - r));
    }
    return std::nullopt;
}

// Whether written axis `a` has no output position: the first index axis, of one element, that
// the output's batch stands for (output_origin).
bool merged_into_batch(const GatherWrittenAxis& a, std::size_t gp, std::size_t r, std::size_t data_rank,
                       std::size_t out_rank) {
    return a.origin == -1 && a.size == 1 && r >= 2 && gp == 1 && out_rank + 2 == data_rank + r;
}

}  // namespace

bool gather_writes_in_order(const AILayer& gather, const AIShape& out, const std::vector<std::size_t>& from,
                            const AIShape* indices) {
    // Each axis is told by where it comes from; axes of one element are left out.
    const auto axes = gather_written_axes(gather, indices);
    if (!axes || from.size() != out.size() || !holds_four_axes(out)) return false;
    const AIShape& data = *gather.get_shapes(Direction::INPUT, Implementation::DL).at(0);
    const std::size_t gp = *data.index_of(value_axis(gather.get_attribute("axis")));
    const auto r = static_cast<std::size_t>(gather.get_attribute("indices_dimensions").as_int());
    std::vector<std::int64_t> written, wanted;
    for (const GatherWrittenAxis& a : *axes)
        if (a.size != 1) written.push_back(a.origin);
    for (std::size_t j : gather_c_memory_order(out)) {
        const auto origin = output_origin(from[j], gp, r, data.size(), out.size());
        if (!origin) return false;
        if (out.get_values()[j] == 1) continue;
        if (!*origin) return false;
        wanted.push_back(**origin);
    }
    return written == wanted;
}

std::optional<std::vector<std::size_t>> gather_written_order(const AILayer& gather, const AIShape& out) {
    auto axes = gather_written_axes(gather);
    if (!axes) return std::nullopt;
    const AIShape& data = *gather.get_shapes(Direction::INPUT, Implementation::DL).at(0);
    const std::size_t gp = *data.index_of(value_axis(gather.get_attribute("axis")));
    const auto r = static_cast<std::size_t>(gather.get_attribute("indices_dimensions").as_int());
    std::erase_if(*axes, [&](const GatherWrittenAxis& a) { return merged_into_batch(a, gp, r, data.size(), out.size()); });
    if (axes->size() != out.size()) return std::nullopt;
    // Model output position of each origin.
    auto position_of = [&](std::int64_t origin) -> std::optional<std::size_t> {
        for (std::size_t j = 0; j < out.size(); ++j) {
            const auto o = output_origin(j, gp, r, data.size(), out.size());
            if (!o || !*o) return std::nullopt;
            if (**o == origin) return j;
        }
        return std::nullopt;
    };
    // The output's i-th axis in the code's element order holds written axis i.
    const std::vector<std::size_t> memory = gather_c_memory_order(out);
    std::vector<std::size_t> from(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto j = position_of((*axes)[i].origin);
        if (!j) return std::nullopt;
        from[memory[i]] = *j;
    }
    return from;
}

bool gather_output_in_kernel_order(const AILayer& gather, const AIShape* indices) {
    const ShapeList& outs = gather.get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs[0]) return false;
    // The output transpose's rewrite gives the gather its written order, position by position.
    std::vector<std::size_t> from;
    const Value moved = gather.get_attribute("output_positions", Value());
    if (moved.is_list())
        for (const Value& v : moved.as_list()) from.push_back(static_cast<std::size_t>(v.as_int()));
    else
        for (std::size_t j = 0; j < outs[0]->size(); ++j) from.push_back(j);
    return gather_writes_in_order(gather, *outs[0], from, indices);
}

namespace {

// The code holds `s` in the order its axes are named (no axis moves in its C view).
bool in_named_order(const AIShape& s) {
    const std::vector<std::size_t> order = gather_c_memory_order(s);
    for (std::size_t p = 0; p < order.size(); ++p)
        if (order[p] != p) return false;
    return true;
}

// Data, indices and output each held in the order they are named, the data gathered along its
// first axis of more than one element: the kernel's whole samples, one per index read flat, are
// the output's elements in order (a lookup by a batch of one whose output's batch stands for both).
bool rows_of_flat_indices(const AIShape& data, const AIShape& idx, const AIShape& out, AIShapeMap axis) {
    if (!in_named_order(data) || !in_named_order(idx) || !in_named_order(out)) return false;
    const auto gp = data.index_of(axis);
    if (!gp) return false;
    for (std::size_t p = 0; p < *gp; ++p)
        if (data.get_values()[p] != 1) return false;
    ShapeValues want, got;
    for (std::int64_t v : idx.get_values())
        if (v != 1) want.push_back(v);
    for (std::size_t p = *gp + 1; p < data.size(); ++p)
        if (data.get_values()[p] != 1) want.push_back(data.get_values()[p]);
    for (std::int64_t v : out.get_values())
        if (v != 1) got.push_back(v);
    return want == got;
}

// What keeps a gathered axis out of the kernel: an outer axis counts into the tensor's n only
// with nothing but the batch, the channels (which the code moves last) and other such axes in
// front of it.
std::string unplaced_axis_reason(const AILayer& gather, const AIShape& data, AIShapeMap axis) {
    std::string why = fmt::format(": {} gathers its data {} along {}", gather.get_name(), data.str(), ai_enum_name(axis));
    const auto at = data.index_of(axis);
    if (!at || axis == AIShapeMap::BATCH) return why;
    for (std::size_t p = 0; p < *at; ++p) {
        const AIShapeMap m = data.get_shape_map()[p];
        if (m != AIShapeMap::BATCH && m != AIShapeMap::CH && !n_label(m))
            return why + fmt::format(", which stands behind its {} axis: only the batch, the channels and the outer "
                                     "axes the tensor's n holds may stand in front of an outer axis gathered",
                                     ai_enum_name(m));
    }
    return why;
}

}  // namespace

namespace {

// Whole samples of an axis counted into the tensors' n (a batch above one, or an outer axis
// beside others, gathered between the samples of the n axes outside and inside it), picked by
// a list of indices or one (more index axes would add outer axes to the output that n does not
// hold; a gather standing for a stepped slice has a list and keeps the input's axes).
bool gathers_samples_of_n(const AILayer& gather, const ShapeList& ins, const ShapeList& outs) {
    const AIShapeMap axis = value_axis(gather.get_attribute("axis"));
    if (kernel_axis(axis) || axis == AIShapeMap::BATCH || !ins[0]->has_axis(axis)) return false;
    const std::int64_t index_axes = gather.get_attribute("indices_dimensions", Value(std::int64_t{-1})).as_int();
    const bool same_axes = !outs.empty() && outs[0] && outs[0]->get_shape_map() == ins[0]->get_shape_map();
    const bool listed = index_axes == 0 || index_axes == 1 || (index_axes < 0 && same_axes);
    // Indices of more axes are read flat: whole samples one after another, which is the output's
    // code order where the data's other axes follow the index axes in it (an embedding table's rows
    // picked by a batch of index lists).
    // The data as the code holds it, channel last: a depth behind the channels leads it (B, CH, D, H, W).
    return folded_into_n(ins[0]->to_c_channel_last(), axis) &&
           (listed || (index_axes > 1 && !outs.empty() && outs[0] &&
                       (gather_output_in_kernel_order(gather) ||
                        rows_of_flat_indices(*ins[0], *ins[1], *outs[0], axis))));
}

}  // namespace

bool gather_axis_in_kernel(const AILayer& gather) {
    const ShapeList& ins = gather.get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = gather.get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.size() < 2 || !ins[0] || !ins[1] || !gather.is_attribute("axis")) return true;
    return kernel_axis(value_axis(gather.get_attribute("axis"))) || gathers_samples_of_n(gather, ins, outs);
}

void Gather::check_c_implementation(const OptimizationObjective*, Context*) {
    // Everything is decided before a C format or shape is written: a refusal leaves none.
    const AIShapeMap axis = value_axis(get_attribute("axis"));
    const ShapeList& ins = get_shapes(Direction::INPUT);
    if (ins.size() < 2 || !ins[0] || !ins[1]) throw IndexError(fmt::format("Gather {}: no input shapes", get_name()));
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    const AIShape c_data = ins[0]->to_c_channel_last();
    const bool samples = gathers_samples_of_n(*this, ins, outs);
    if (!kernel_axis(axis) && !samples)
        throw NotImplementedError("Gather with axis dimension != H, W or CH is not supported" +
                                  unplaced_axis_reason(*this, *ins[0], axis));
    // A tensor without channels (a stepped slice of one axis, say) the code holds in its named order
    // as it does a channel-last one: the kernel's elements need no reordering.
    const auto reordered = [](const AIShape& s) { return !s.is_channel_last() && !in_named_order(s); };
    if ((reordered(*ins[0]) || (!outs.empty() && outs[0] && reordered(*outs[0]))) &&
        !gather_output_in_kernel_order(*this))
        throw NotImplementedError(fmt::format(
            "Gather {}: a {}data input {} gathered along {} with indices of {} axes: the generated "
            "code cannot put the elements of its {}output {} in order",
            get_name(), ins[0]->is_channel_last() ? "" : "channel-first ", ins[0]->str(), ai_enum_name(axis),
            get_attribute("indices_dimensions", Value(std::int64_t{-1})).as_int(),
            ins[0]->is_channel_last() ? "channel-first " : "",
            get_shapes(Direction::OUTPUT).empty() || !get_shapes(Direction::OUTPUT)[0]
                ? std::string("?")
                : get_shapes(Direction::OUTPUT)[0]->str()));
    check_kernel_tensor(*this, *ins[0], "data");
    check_indexed_formats(*this, 0, {1});
    _keep_original_formats();
    _set_c_activation_shapes();
    set_attribute("c_axis", axis_value(samples ? AIShapeMap::BATCH : axis));
    if (samples) {
        const NRun run = *n_run(c_data, axis);
        set_attribute("c_n_outer", Value(run.outer));
        set_attribute("c_n_inner", Value(run.inner));
    }
}

std::vector<std::string> Gather::get_c_functions() const { return {"gather", "forward_gather", "gather", ""}; }

std::pair<std::vector<std::string>, std::vector<CConf>> Gather::render_layer_params(const CConf&) {
    const AIShapeMap axis = value_axis(get_attribute("c_axis"));
    const bool from_end = get_attribute("negative_from_end", Value(false)).truthy();
    std::vector<std::string> fields =
        _render_scalar({"axis", "negative_from_end"}, {std::to_string(to_c(axis)), from_end ? "1" : "0"});
    for (const char* part : {"n_outer", "n_inner"}) {
        const std::int64_t v = get_attribute(std::string("c_") + part, Value(std::int64_t{1})).as_int();
        if (v != 1) fields.push_back(fmt::format(".{} = {}", part, v));
    }
    return {fields, {}};
}

}  // namespace corvane
