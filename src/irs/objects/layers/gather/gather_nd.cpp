// The gather of coordinate tuples: shapes, folding and the generated-code view.
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/gather/gather.hpp"
#include "irs/objects/samples_axis.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

AILayerDescription as_gather_nd(AILayerDescription d) {
    d.layer_type = AILayerType::GATHER_ND;
    return d;
}

const std::vector<std::string> kGatherNdOptional = {"batch_dims", "negative_from_end", "c_dims", "c_depth", "data_rank", "indices_rank"};

std::int64_t batch_dims_of(const AILayer& layer) {
    return layer.get_attribute("batch_dims", Value(std::int64_t{0})).as_int();
}

// The data's leading axis is what its producer noted as the samples: a model input without a
// batch axis because this gather indexes it.
bool leading_axis_noted(const AILayer& layer, const AIShape& data) {
    const AIGraph* graph = layer._graph();
    if (!graph || data.size() == 0) return false;
    for (const LayerWithPorts& p : graph->get_predecessor_layers_with_ports(&layer)) {
        if (!p.first || p.second.second != 0) continue;
        const Value& noted = p.first->get_attribute(kSamplesAxesAttribute, Value());
        const auto port = static_cast<std::size_t>(p.second.first);
        if (!noted.is_list() || port >= noted.as_list().size() || noted.as_list()[port].is_none()) return false;
        return value_axis(noted.as_list()[port]) == data.get_shape_map().front();
    }
    return false;
}

// The model's rank of the data, noted at the first shape computation, is that of the data's
// trailing axes: the data may have gained a batch of one in front since, never lost an axis (the
// model's axes would be read from before the first).
void check_data_rank(const AILayer& layer, std::int64_t rank, const AIShape& data) {
    if (rank < 1 || static_cast<std::size_t>(rank) > data.size())
        throw AssertionError(fmt::format("GatherND {}: the model's data rank {} does not fit data {}", layer.get_name(),
                                         rank, data.str()));
}

}  // namespace

GatherND::GatherND(AILayerDescription description) : AILayer(as_gather_nd(std::move(description)), {}, kGatherNdOptional) {
    if (batch_dims_of(*this) < 0)
        throw InvalidModelError(
            fmt::format("GatherND {}: batch_dims {} is negative", get_name(), batch_dims_of(*this)));
}

std::vector<int> GatherND::get_independent_formats_idx(Direction direction) const {
    return data_port_formats_idx(direction);
}

AIFormatMap GatherND::compute_formats(AIGraph& graph, bool skip_out_formats) {
    return formats_with_output_of(*this, graph, skip_out_formats);
}

AILayer::ComputedShapes GatherND::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                 const std::optional<ValueArrays>&) {
    if (input_shapes.size() < 2 || !input_shapes[0] || !input_shapes[1])
        throw IndexError(fmt::format("GatherND {}: data and indices shapes are needed", get_name()));
    const AIShape& data = *input_shapes[0];
    const AIShape& indices = *input_shapes[1];
    const ShapeValues& dv = data.get_values();
    const ShapeValues iv = model_indices_sizes(*this, indices);
    if (iv.empty()) throw InvalidModelError(fmt::format("GatherND {}: scalar indices", get_name()));
    const std::int64_t k = iv.back();
    // The coordinates name the data's leading axes as the model gave them; a batch of one added
    // in front later does not move them.
    if (!is_attribute("data_rank")) set_attribute("data_rank", Value(static_cast<std::int64_t>(dv.size())));
    const std::int64_t rank = get_attribute("data_rank").as_int();
    check_data_rank(*this, rank, data);
    const std::size_t lead = dv.size() - static_cast<std::size_t>(rank);
    // The leading batch_dims axes of the data and the indices are shared: the tuples index the
    // axes after them, within their own batch.
    const std::int64_t batch = batch_dims_of(*this);
    if (batch >= rank || batch >= static_cast<std::int64_t>(iv.size()))
        throw InvalidModelError(fmt::format("GatherND {}: batch_dims {} for data {} and indices of rank {}", get_name(),
                                            batch, data.str(), iv.size()));
    for (std::size_t b = 0; b < static_cast<std::size_t>(batch); ++b)
        if (iv[b] != dv[lead + b])
            throw InvalidModelError(fmt::format("GatherND {}: batch axis {} is {} in the indices and {} in the data {}",
                                                get_name(), b, iv[b], dv[lead + b], data.str()));
    if (k < 1 || k > rank - batch)
        throw InvalidModelError(fmt::format("GatherND {}: index tuples of {} coordinates over data {}", get_name(), k,
                                            data.str()));
    ShapeValues sizes(iv.begin(), iv.end() - 1);
    for (std::size_t d = lead + static_cast<std::size_t>(batch + k); d < dv.size(); ++d) sizes.push_back(dv[d]);
    AIGraph* graph = _graph();
    const bool channel_last = !(graph && graph->get_channel_first());
    ComputedShapes r;
    // The leading output axis comes from the indices, not from the data's batch (nor from the
    // samples of data imported without a batch axis, the indexed axis): one of more than
    // one element is a data axis (as a batch label it would refuse a valid model; the batch
    // rewrite puts a batch of one in front), noted as the samples so that a layout transpose
    // keeps it outermost.
    if ((data.has_axis(AIShapeMap::BATCH) || leading_axis_noted(*this, data)) && sizes.size() > 1 && sizes.size() < 6 && sizes.front() > 1) {
        const ShapeMap map = AIShape::build_shape_map(sizes.size(), false, channel_last);
        set_attribute(kSamplesAxesAttribute, Value(ValueList{axis_value(map.front())}));
        r.output_shapes = {std::make_shared<AIShape>(sizes, map)};
        return r;
    }
    r.output_shapes = {std::make_shared<AIShape>(
        sizes, AIShape::build_shape_map(data.has_axis(AIShapeMap::BATCH) && sizes.size() > 1, channel_last,
                                        sizes.size()))};
    // Noted samples of an earlier computation no longer hold here: without a batch above one in
    // front the output holds none (a layout transpose would keep an axis of a sample outermost).
    if (is_attribute(kSamplesAxesAttribute) && r.output_shapes[0]->get_value(AIShapeMap::BATCH, 1) <= 1)
        set_attribute(kSamplesAxesAttribute, Value(ValueList{Value()}));
    return r;
}

std::optional<AILayer::ValueArrays> GatherND::compute_out_values(const ShapeList&,
                                                                 const std::optional<ValueArrays>& input_values,
                                                                 const ShapeList&) {
    ValueArrays result{nullptr};
    if (!input_values || input_values->size() < 2 || !(*input_values)[0] || !(*input_values)[1]) return result;
    const NdArray& data = *(*input_values)[0];
    const NdArray& idx = *(*input_values)[1];
    if (idx.ndim() < 1) return result;
    const std::int64_t k = idx.dim(idx.ndim() - 1);
    // The first `batch` axes are shared; a tuple names the axes after them, in its batch's data.
    const int batch = static_cast<int>(batch_dims_of(*this));
    if (k < 1 || batch + k > data.ndim()) return result;
    const bool from_end = get_attribute("negative_from_end", Value(false)).truthy();
    std::int64_t block = 1, batches = 1, per_batch = 1;
    for (int d = 0; d < batch; ++d) batches *= data.dim(d);
    for (int d = batch + static_cast<int>(k); d < data.ndim(); ++d) block *= data.dim(d);
    for (int d = batch; d < data.ndim(); ++d) per_batch *= data.dim(d);
    const std::vector<std::int64_t> flat = idx.to_int64s();
    const std::int64_t tuples = static_cast<std::int64_t>(flat.size()) / k;
    if (batches < 1 || tuples % batches != 0) return result;
    NdShape shape;
    for (int d = 0; d + 1 < idx.ndim(); ++d) shape.push_back(idx.dim(d));
    for (int d = batch + static_cast<int>(k); d < data.ndim(); ++d) shape.push_back(data.dim(d));
    NdArray out(data.dtype(), shape);
    for (std::int64_t t = 0; t < tuples; ++t) {
        std::int64_t offset = 0;
        for (std::int64_t j = 0; j < k; ++j) {
            std::int64_t i = flat[static_cast<std::size_t>(t * k + j)];
            const std::int64_t size = data.dim(batch + static_cast<int>(j));
            if (i < 0 && from_end) i += size;
            if (i < 0 || i >= size)
                throw InvalidModelError(
                    fmt::format("GatherND {}: index {} is outside dimension {} of size {}", get_name(), i, j, size));
            offset = offset * size + i;
        }
        offset = t / (tuples / batches) * (per_batch / block) + offset;
        std::memcpy(out.bytes() + static_cast<std::size_t>(t * block) * data.itemsize(),
                    data.bytes() + static_cast<std::size_t>(offset * block) * data.itemsize(),
                    static_cast<std::size_t>(block) * data.itemsize());
    }
    result[0] = std::make_shared<NdArray>(std::move(out));
    return result;
}

void GatherND::check_c_implementation(const OptimizationObjective*, Context*) {
    const ShapeList& ins = get_shapes(Direction::INPUT);
    if (ins.size() < 2 || !ins[0] || !ins[1]) throw IndexError(fmt::format("GatherND {}: no input shapes", get_name()));
    if (!ins[0]->is_channel_last())
        throw NotImplementedError(fmt::format("GatherND {}: a channel-first data input {}", get_name(), ins[0]->str()));
    check_indexed_formats(*this, 0, {1});
    const ShapeValues& dv = ins[0]->get_values();
    const std::int64_t rank = get_attribute("data_rank", Value(static_cast<std::int64_t>(dv.size()))).as_int();
    check_data_rank(*this, rank, *ins[0]);
    if (rank > 8) throw NotImplementedError(fmt::format("GatherND {}: data of more than 8 dimensions", get_name()));
    _keep_original_formats();
    // The kernel walks the flat tensors: the C shapes keep the model's sizes, whatever labels they get.
    get_shapes(Direction::INPUT, Implementation::C) = {std::make_shared<AIShape>(ins[0]->to_c_channel_last()),
                                                       std::make_shared<AIShape>(ins[1]->to_c_channel_last())};
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    get_shapes(Direction::OUTPUT, Implementation::C) = {std::make_shared<AIShape>(outs.at(0)->to_c_channel_last())};
    set_attribute("c_dims", Value(ShapeValues(dv.end() - rank, dv.end())));
    set_attribute("c_depth", Value(ins[1]->get_values().back()));  // the last axis stays the last
}

std::vector<std::string> GatherND::get_c_functions() const {
    return {"gather_nd", "forward_gather_nd", "gather_nd", ""};
}

std::pair<std::vector<std::string>, std::vector<CConf>> GatherND::render_layer_params(const CConf&) {
    ValueList dims = get_attribute("c_dims").as_list();
    auto record = std::make_shared<ValueMap>();
    record->insert_or_assign("values", Value(std::move(dims)));
    const AIFormat s32(AIFormatType::SIGNED, 32);
    auto [strings, arrays] = _build_param_array(get_name(), "dims", ParamList{record}, &s32);
    const bool from_end = get_attribute("negative_from_end", Value(false)).truthy();
    for (const auto& s : _render_scalar({"depth", "negative_from_end", "batch_dims"},
                                        {std::to_string(get_attribute("c_depth").as_int()), from_end ? "1" : "0",
                                         std::to_string(batch_dims_of(*this))}))
        strings.push_back(s);
    return {strings, arrays};
}

}  // namespace corvane
