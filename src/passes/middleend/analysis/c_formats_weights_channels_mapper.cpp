#include "passes/middleend/analysis/c_formats_weights_channels_mapper.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/transpose/transpose.hpp"
#include "passes/middleend/tensors/unique_names.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

const AIShapePtr* first_port(const ShapeList& list) { return list.empty() || !list[0] ? nullptr : &list[0]; }

// A reshape whose model-view input is channel first with more than one channel and more than
// one element per channel, and which really changes the shape: its output's element order in
// the generated code (the input's buffer, channel last) differs from the model's.
struct Site {
    AILayerPtr reshape;
    AIShapePtr model_in;
    AIShapePtr model_out;
    std::int64_t channels = 0;
    std::int64_t spatial = 0;
    // Set where the model holds the channels between other axes (a batch above one moved behind a
    // transpose): the model's axes in order, without the batch.
    std::optional<ShapeMap> model_order = {};
};

// The axes of more than one element, in order, without the batch.
ShapeMap long_axes(const AIShape& s) {
    ShapeMap axes;
    for (const AIShapeMap a : s.get_shape_map())
        if (a != AIShapeMap::BATCH && s.get_value(a) > 1) axes.push_back(a);
    return axes;
}

// A reshape of a tensor whose model view holds the channels between other axes while the code
// holds them last, over the same axes: the copy would read the code's order.
std::optional<Site> middle_channel_site(const AILayerPtr& layer, const AIShapePtr& in, const AIShapePtr& out,
                                        const AIShapePtr& c_in) {
    const AIShape& s = *in;
    if (!s.has_axis(AIShapeMap::CH) || s.is_channel_first() || s.is_channel_last()) return std::nullopt;
    if (!c_in->is_channel_last() || c_in->is_channel_first()) return std::nullopt;
    if (s.get_non_batch_values() == out->get_non_batch_values()) return std::nullopt;
    // Only a transpose lays such a tensor out in the code's order; a reshape's copy keeps the
    // model's, which the readers of its channels-alone records rely on.
    const AIGraph* graph = layer->_graph();
    if (graph == nullptr || !graph->contains(layer.get())) return std::nullopt;
    const std::vector<AILayerPtr> producers = graph->get_predecessor_layers(layer);
    if (producers.empty() || !producers.front() || !producers.front()->is_transpose()) return std::nullopt;
    ShapeMap order;
    for (const AIShapeMap a : s.get_shape_map())
        if (a != AIShapeMap::BATCH) order.push_back(a);
    ShapeMap code = c_in->get_shape_map();
    code.erase(std::remove(code.begin(), code.end(), AIShapeMap::BATCH), code.end());
    if (order.size() != code.size() || !std::is_permutation(order.begin(), order.end(), code.begin())) return std::nullopt;
    for (const AIShapeMap a : order)
        if (c_in->get_value(a) != s.get_value(a)) return std::nullopt;
    if (long_axes(s) == long_axes(*c_in)) return std::nullopt;
    const std::int64_t channels = s.get_value(AIShapeMap::CH);
    return Site{layer, in, out, channels, channels > 0 ? s.get_sample_size() / channels : 0, order};
}

// A model view holding the channels between other axes over the same axes as a channel-last code
// view, the two orders of their long axes differing.
bool middle_channel_order(const AIShape& model, const AIShape& code) {
    if (!model.has_axis(AIShapeMap::CH) || model.is_channel_first() || model.is_channel_last()) return false;
    if (!code.is_channel_last() || code.is_channel_first()) return false;
    ShapeMap order, code_order;
    for (const AIShapeMap a : model.get_shape_map())
        if (a != AIShapeMap::BATCH) order.push_back(a);
    for (const AIShapeMap a : code.get_shape_map())
        if (a != AIShapeMap::BATCH) code_order.push_back(a);
    if (order.size() != code_order.size() || !std::is_permutation(order.begin(), order.end(), code_order.begin()))
        return false;
    return long_axes(model) != long_axes(code);
}

std::optional<Site> site_of(const AILayerPtr& layer) {
    if (!layer->is_reshape()) return std::nullopt;
    const AIShapePtr* in = first_port(layer->get_shapes(Direction::INPUT, Implementation::DL));
    const AIShapePtr* out = first_port(layer->get_shapes(Direction::OUTPUT, Implementation::DL));
    const AIShapePtr* c_in = first_port(layer->get_shapes(Direction::INPUT, Implementation::C));
    if (!in || !out || !c_in) return std::nullopt;
    if (auto middle = middle_channel_site(layer, *in, *out, *c_in)) return middle;
    const AIShape& s = **in;
    if (!s.is_channel_first() || s.is_channel_last() || !s.has_axis(AIShapeMap::CH)) return std::nullopt;
    // A buffer already laid out channel first holds the model's order.
    if (!(*c_in)->is_channel_last() || (*c_in)->is_channel_first()) return std::nullopt;
    const std::int64_t channels = s.get_value(AIShapeMap::CH);
    const std::int64_t spatial = channels > 0 ? s.get_sample_size() / channels : 0;
    if (channels <= 1 || spatial <= 1) return std::nullopt;
    if ((*in)->get_non_batch_values() == (*out)->get_non_batch_values()) return std::nullopt;
    // The same channels in front of spatial axes merged, split or padded with ones in their
    // order: channel last, both buffers hold the elements in the same order.
    const AIShape& o = **out;
    if (o.is_channel_first() && !o.is_channel_last() && o.has_axis(AIShapeMap::CH) &&
        o.get_value(AIShapeMap::CH) == channels)
        return std::nullopt;
    return Site{layer, *in, *out, channels, spatial};
}

// Channel first with more than one channel and more than one element per channel, held in a
// channel-last buffer of the generated code: the buffer's order is not the model's.
bool order_differs(const AIShapePtr* model, const AIShapePtr* code) {
    if (!model || !code) return false;
    const AIShape& s = **model;
    if (!s.is_channel_first() || s.is_channel_last() || !s.has_axis(AIShapeMap::CH)) return false;
    if (!(*code)->is_channel_last() || (*code)->is_channel_first()) return false;
    const std::int64_t channels = s.get_value(AIShapeMap::CH);
    return channels > 1 && s.get_sample_size() / channels > 1;
}

// A reshape that reads a buffer in the model's order (one channel, say) but whose output the
// generated code lays out channel last with several channels: the copy leaves the elements in
// the model's order, so the output needs a transpose of the generated code behind it.
bool output_needs_code_order(const AILayerPtr& layer) {
    if (!layer->is_reshape()) return false;
    const AIShapePtr* in = first_port(layer->get_shapes(Direction::INPUT, Implementation::DL));
    const AIShapePtr* c_in = first_port(layer->get_shapes(Direction::INPUT, Implementation::C));
    const AIShapePtr* out = first_port(layer->get_shapes(Direction::OUTPUT, Implementation::DL));
    const AIShapePtr* c_out = first_port(layer->get_shapes(Direction::OUTPUT, Implementation::C));
    if (!in || !c_in || !out || !c_out) return false;
    return !order_differs(in, c_in) && order_differs(out, c_out);
}

bool is_vector(const AIShape& shape) {
    const ShapeValues v = shape.get_non_batch_values();
    return std::count_if(v.begin(), v.end(), [](std::int64_t d) { return d > 1; }) <= 1;
}

bool is_network_output(const AIGraph& graph, const AILayer* layer) {
    const std::vector<LayerOutput>& outputs = graph.get_output_layers();
    return std::any_of(outputs.begin(), outputs.end(), [&](const LayerOutput& o) { return o.first.get() == layer; });
}

// The index of the "weights" record of a matrix product that can take a new row order, and the
// axis of its rows, or none.
struct WeightRows {
    std::size_t record;
    int axis;
};

std::optional<WeightRows> weight_rows(const AILayer& dense, std::int64_t rows) {
    if (!dense.is_dense()) return std::nullopt;
    const std::vector<std::string> names = dense.get_param_names();
    const auto it = std::find(names.begin(), names.end(), "weights");
    if (it == names.end()) return std::nullopt;
    const auto record = static_cast<std::size_t>(it - names.begin());
    const ParamList& params = dense.get_params();
    if (record >= params.size() || !params[record]) return std::nullopt;
    const Value& values = params[record]->at("values");
    if (!values.is_array() || !values.as_array()) return std::nullopt;
    const auto& shapes = const_cast<AILayer&>(dense).get_weight_shapes(Implementation::DL);
    const auto w = shapes.find("weights");
    if (w == shapes.end() || !w->second || !w->second->has_axis(AIShapeMap::CH_IN)) return std::nullopt;
    const std::size_t axis = *w->second->index_of(AIShapeMap::CH_IN);
    const NdArray& array = *values.as_array();
    if (static_cast<std::size_t>(array.ndim()) != w->second->size() || array.dim(static_cast<int>(axis)) != rows)
        return std::nullopt;
    return WeightRows{record, static_cast<int>(axis)};
}

// Every reader is a matrix product that reads the vector as its data input and holds constant
// weights with one row per element; none when any reader cannot take the code's order.
std::optional<std::vector<std::pair<AILayerPtr, WeightRows>>> weight_readers(const AIGraph& graph, const Site& site) {
    if (is_network_output(graph, site.reshape.get())) return std::nullopt;
    const std::vector<LayerWithPorts> readers = graph.get_successor_layers_with_ports(site.reshape.get());
    if (readers.empty()) return std::nullopt;
    std::vector<std::pair<AILayerPtr, WeightRows>> found;
    for (const LayerWithPorts& r : readers) {
        if (r.second.second != 0) return std::nullopt;
        const auto rows = weight_rows(*r.first, site.channels * site.spatial);
        if (!rows) return std::nullopt;
        // One reader may be listed once per edge; its weights are reordered once.
        if (std::none_of(found.begin(), found.end(), [&](const auto& f) { return f.first == r.first; }))
            found.emplace_back(r.first, *rows);
    }
    return found;
}

void reorder_rows(AILayer& dense, const WeightRows& rows, const std::vector<std::int64_t>& order) {
    ParamList params = dense.get_params();
    auto record = std::make_shared<ValueMap>(*params[rows.record]);
    const NdArray& old = *record->at("values").as_array();
    record->insert_or_assign("values", Value(std::make_shared<NdArray>(old.take(order, rows.axis))));
    params[rows.record] = record;
    dense.set_params(std::move(params));
}

// A transpose of the generated code only, beside `reshape`: the model view is `model_shape` on
// both sides, the code view goes from `c_in` to `c_out`; its formats are those of the reshape's
// `port` ("in_0" or "out_0") and the port's C twin.
AILayerPtr code_only_transpose(AIGraph& graph, const AILayer& reshape, const std::string& suffix,
                               const AxisMapping& mapping, const AIShapePtr& model_shape, const AIShapePtr& c_in,
                               const AIShapePtr& c_out, const std::string& port) {
    UniqueLayerNames names(graph);
    AILayerDescription d;
    d.name = names.take(reshape.get_name() + suffix);
    d.layer_type = AILayerType::TRANSPOSE;
    d.original_layer_type = std::string();
    d.original_id = reshape.get_original_id();
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("c_remapping", axis_mapping_value(mapping));
    d.attributes->insert_or_assign("transpose_shape_map", Value(false));
    d.formats.insert_or_assign("in_0", reshape.get_format(port));
    d.formats.insert_or_assign("out_0", reshape.get_format(port));
    d.formats.insert_or_assign("c_in_0", reshape.get_format("c_" + port));
    d.formats.insert_or_assign("c_out_0", reshape.get_format("c_" + port));
    AILayerPtr transpose = AILayerFactory::standard().create_layer(std::move(d));
    transpose->set_shapes(ShapeList{model_shape}, Direction::INPUT, Implementation::DL);
    transpose->set_shapes(ShapeList{c_in}, Direction::INPUT, Implementation::C);
    transpose->set_shapes(ShapeList{model_shape}, Direction::OUTPUT, Implementation::DL);
    transpose->set_shapes(ShapeList{c_out}, Direction::OUTPUT, Implementation::C);
    if (reshape._context() != nullptr) transpose->set_context(reshape._context());
    return transpose;
}

// A transpose of the generated code only, in front of the reshape: it lays the channel-last
// buffer out in the model's channel-first order. The model view is the same on both sides.
void put_model_order_back(AIGraph& graph, const Site& site, Logger* logger) {
    AILayer& reshape = *site.reshape;
    const AIShapePtr c_in = reshape.get_shapes(Direction::INPUT, Implementation::C).at(0);
    const ShapeMap& c_map = c_in->get_shape_map();
    if (c_map.empty() || c_map.back() != AIShapeMap::CH)
        throw AssertionError(fmt::format("{}: the C input shape {} of a channel-first reshape is not channel last",
                                         reshape.get_name(), c_in->str()));
    // Output axis k of the code view carries the data of the axis before it; the first
    // non-batch axis carries the channels.
    AxisMapping mapping;
    ShapeValues values = c_in->get_values();
    AIShapeMap previous = AIShapeMap::CH;
    std::int64_t carried = c_in->get_value(AIShapeMap::CH);
    std::size_t k = 0;
    for (std::size_t i = 0; i < c_map.size(); ++i) {
        if (c_map[i] == AIShapeMap::BATCH) continue;
        if (site.model_order) {
            // Output axis k of the code view carries the model's axis k.
            const AIShapeMap from = (*site.model_order)[k++];
            mapping.emplace_back(c_map[i], from);
            values[i] = c_in->get_value(from);
            continue;
        }
        mapping.emplace_back(c_map[i], previous);
        const std::int64_t own = values[i];
        values[i] = carried;
        carried = own;
        previous = c_map[i];
    }
    const auto c_out = std::make_shared<AIShape>(values, c_map);

    AILayerPtr transpose = code_only_transpose(graph, reshape, "_model_order", mapping, site.model_in, c_in, c_out, "in_0");

    const std::vector<LayerWithPorts> producers = graph.get_predecessor_layers_with_ports(site.reshape.get());
    if (producers.empty() || !producers[0].first)
        throw AssertionError(fmt::format("{}: a channel-first reshape without a producer", reshape.get_name()));
    graph.add_layer_between_layers(transpose, producers[0].first.get(), site.reshape.get());
    reshape.get_shapes(Direction::INPUT, Implementation::C).at(0) = c_out;
    if (logger) logger->debug(fmt::format("{} reads its input through {} in the model's channel order",
                                          reshape.get_name(), transpose->get_name()));
}

// A transpose of the generated code only, behind the reshape: it lays the model-order copy out
// channel last, as the readers of the reshape's output expect. The model view is the same on
// both sides. Its input view is the output's, each axis holding the size of the one after it.
void put_code_order_after(AIGraph& graph, const AILayerPtr& reshape_ptr, Logger* logger) {
    AILayer& reshape = *reshape_ptr;
    const AIShapePtr c_out = reshape.get_shapes(Direction::OUTPUT, Implementation::C).at(0);
    const AIShapePtr model_out = reshape.get_shapes(Direction::OUTPUT, Implementation::DL).at(0);
    const ShapeMap& c_map = c_out->get_shape_map();
    if (c_map.empty() || c_map.back() != AIShapeMap::CH)
        throw AssertionError(fmt::format("{}: the C output shape {} of a channel-first reshape is not channel last",
                                         reshape.get_name(), c_out->str()));
    // Non-batch axes a1..an (an the channels) of the code view; the copy holds the channels
    // first: axis a1 of the input view has the channels' size, axis ai the size of a(i-1).
    std::vector<std::size_t> axes;
    for (std::size_t i = 0; i < c_map.size(); ++i)
        if (c_map[i] != AIShapeMap::BATCH) axes.push_back(i);
    const ShapeValues values = c_out->get_values();
    ShapeValues in_values = values;
    AxisMapping mapping;
    // The model's axes in order without the batch: the copy's axis k holds model axis k.
    ShapeMap model_order;
    for (const AIShapeMap a : model_out->get_shape_map())
        if (a != AIShapeMap::BATCH) model_order.push_back(a);
    if (!model_out->is_channel_first() && model_order.size() == axes.size()) {
        for (std::size_t k = 0; k < axes.size(); ++k) in_values[axes[k]] = c_out->get_value(model_order[k]);
        for (std::size_t k = 0; k < axes.size(); ++k) {
            const auto at = static_cast<std::size_t>(
                std::find(model_order.begin(), model_order.end(), c_map[axes[k]]) - model_order.begin());
            mapping.emplace_back(c_map[axes[k]], c_map[axes[at]]);
        }
    } else {
        for (std::size_t k = 0; k < axes.size(); ++k) {
            const std::size_t before = k == 0 ? axes.back() : axes[k - 1];
            in_values[axes[k]] = values[before];
        }
        // Output axis a(i) takes the data of input axis a(i+1); the channels take axis a1's.
        for (std::size_t k = 0; k < axes.size(); ++k) {
            const std::size_t from = k + 1 < axes.size() ? axes[k + 1] : axes.front();
            mapping.emplace_back(c_map[axes[k]], c_map[from]);
        }
    }
    const auto c_in = std::make_shared<AIShape>(in_values, c_map);

    AILayerPtr transpose = code_only_transpose(graph, reshape, "_code_order", mapping, model_out, c_in, c_out, "out_0");
    // It takes over every reader of the output and its place in the output list.
    graph.add_layer(transpose, {{reshape_ptr, 0}}, true);
    reshape.get_shapes(Direction::OUTPUT, Implementation::C).at(0) = c_in;
    if (logger) logger->debug(fmt::format("{} hands its output on through {} in the code's channel order",
                                          reshape.get_name(), transpose->get_name()));
}

}  // namespace

std::vector<std::int64_t> CFormatsWeightsChannelsMapper::channel_last_rows(std::int64_t channels,
                                                                          std::int64_t spatial) {
    std::vector<std::int64_t> order;
    order.reserve(static_cast<std::size_t>(channels * spatial));
    for (std::int64_t s = 0; s < spatial; ++s)
        for (std::int64_t c = 0; c < channels; ++c) order.push_back(c * spatial + s);
    return order;
}

bool CFormatsWeightsChannelsMapper::_has_to_be_executed() {
    if (!GraphPass::_has_to_be_executed()) return false;
    // A channel-last graph holds a channel-first activation too where a model input's own layout
    // transpose only relabelled the input's bytes: a reshape of it reads them in the code's order.
    for (const AILayerPtr& layer : _graph->get_layers())
        if (site_of(layer) || output_needs_code_order(layer)) return true;
    return _skip("no reshape reads a channel-first activation with spatial axes");
}

AIPassOutcome CFormatsWeightsChannelsMapper::_exec() {
    std::vector<Site> sites;
    for (const AILayerPtr& layer : _graph->get_layers())
        if (auto s = site_of(layer)) sites.push_back(std::move(*s));
    // Sites whose output of several axes the code lays out channel last again behind the copy.
    std::vector<AILayerPtr> back_to_code_order;
    for (const Site& s : sites) {
        if (!is_vector(*s.model_out) || s.model_order) {
            // The copy runs in the model's order between two transposes of the generated code.
            put_model_order_back(*_graph, s, _logger);
            const AIShapePtr* out = first_port(s.reshape->get_shapes(Direction::OUTPUT, Implementation::DL));
            const AIShapePtr* c_out = first_port(s.reshape->get_shapes(Direction::OUTPUT, Implementation::C));
            if (order_differs(out, c_out) || (out && c_out && middle_channel_order(**out, **c_out)))
                back_to_code_order.push_back(s.reshape);
            continue;
        }
        if (const auto readers = weight_readers(*_graph, s)) {
            const std::vector<std::int64_t> order = channel_last_rows(s.channels, s.spatial);
            for (const auto& [dense, rows] : *readers) {
                reorder_rows(*dense, rows, order);
                _logger->debug(fmt::format("Weight rows of {} follow the channel-last order of {}", dense->get_name(),
                                           s.reshape->get_name()));
            }
        } else {
            put_model_order_back(*_graph, s, _logger);
        }
    }
    std::vector<AILayerPtr> code_order;
    for (const AILayerPtr& layer : _graph->get_layers())
        if (output_needs_code_order(layer)) code_order.push_back(layer);
    code_order.insert(code_order.end(), back_to_code_order.begin(), back_to_code_order.end());
    for (const AILayerPtr& layer : code_order) put_code_order_after(*_graph, layer, _logger);
    const bool changed = !sites.empty() || !code_order.empty();
    if (changed) _graph->topological_sort();
    return changed ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
