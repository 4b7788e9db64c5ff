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

// A model batch above one kept as data axes right behind the batch (AIShape::add_batch_one)
// holds whole samples one after another in both layouts: the channel order is a matter of each
// sample. `shape` without those axes, their element count and their labels.
struct Samples {
    AIShape shape;
    std::int64_t count = 1;
    std::vector<AIShapeMap> outer;
};

Samples per_sample(const AIShape& model) {
    ShapeValues values = model.get_values();
    ShapeMap axes = model.get_shape_map();
    std::int64_t count = 1;
    std::vector<AIShapeMap> outer;
    while (axes.size() > 2 && axes[0] == AIShapeMap::BATCH &&
           (axes[1] == AIShapeMap::D || axes[1] == AIShapeMap::E || axes[1] == AIShapeMap::T)) {
        count *= values[1];
        outer.push_back(axes[1]);
        axes.erase(axes.begin() + 1);
        values.erase(values.begin() + 1);
    }
    return Samples{AIShape(std::move(values), std::move(axes)), count, std::move(outer)};
}

// How a model-view shape lies in a channel-last buffer of the generated code: `samples` blocks
// (a relabelled batch, its code-view labels `outer`) of `channels` channels of `spatial`
// elements each, each block spatial-major. `moved`: the buffer's order is not the model's
// (channel first with more than one channel and more than one element per channel).
struct Layout {
    bool moved = false;
    std::int64_t samples = 1;
    std::int64_t channels = 0;
    std::int64_t spatial = 0;
    std::vector<AIShapeMap> outer;
};

Layout layout_of(const AIShapePtr* model, const AIShapePtr* code) {
    if (!model || !code) return {};
    Samples in = per_sample(**model);
    const AIShape& s = in.shape;
    if (!s.is_channel_first() || s.is_channel_last() || !s.has_axis(AIShapeMap::CH)) return {};
    // A buffer already laid out channel first holds the model's order.
    if (!(*code)->is_channel_last() || (*code)->is_channel_first()) return {};
    const std::int64_t channels = s.get_value(AIShapeMap::CH);
    const std::int64_t spatial = channels > 0 ? s.get_sample_size() / channels : 0;
    if (channels <= 1 || spatial <= 1) return {};
    return Layout{true, in.count, channels, spatial, std::move(in.outer)};
}

// A reshape copies its input buffer as it is: where the model orders of its input and output
// agree but a code buffer's order differs from the model's, a code-only transpose in front puts
// the model's order back (`before`), one behind lays the copy out as the readers expect
// (`after`). Input and output laid out alike (the same samples of the same channels, the
// spatial axes merged, split or padded with ones) need neither.
struct Site {
    AILayerPtr reshape;
    AIShapePtr model_in;
    AIShapePtr model_out;
    Layout in;
    bool before = false;
    bool after = false;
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

// A reshape of a tensor whose model view holds the channels between other axes while the code
// holds them last, over the same axes: the copy would read the code's order.
std::optional<Site> middle_channel_site(const AILayerPtr& layer, const AIShapePtr& in, const AIShapePtr& out,
                                        const AIShapePtr& c_in, const AIShapePtr* c_out) {
    const AIShape& s = *in;
    if (!middle_channel_order(s, *c_in)) return std::nullopt;
    if (s.get_non_batch_values() == out->get_non_batch_values()) return std::nullopt;
    // Only a transpose lays such a tensor out in the code's order; a reshape's copy keeps the
    // model's, which the readers of its channels-alone records rely on.
    const AIGraph* graph = layer->_graph();
    if (graph == nullptr || !graph->contains(layer.get())) return std::nullopt;
    const std::vector<AILayerPtr> producers = graph->get_predecessor_layers(layer);
    if (producers.empty() || !producers.front() || !producers.front()->is_transpose()) return std::nullopt;
    // That transpose relabels a model input's bytes; the transposes a rewrite puts around its own
    // layers (a product's grouping, say) already hand on the order their readers take.
    const std::vector<AILayerPtr> sources = graph->get_predecessor_layers(producers.front());
    if (sources.size() != 1 || !sources.front() || !sources.front()->is_input()) return std::nullopt;
    ShapeMap order;
    for (const AIShapeMap a : s.get_shape_map())
        if (a != AIShapeMap::BATCH) order.push_back(a);
    for (const AIShapeMap a : order)
        if (c_in->get_value(a) != s.get_value(a)) return std::nullopt;
    const std::int64_t channels = s.get_value(AIShapeMap::CH);
    const Layout from{true, 1, channels, channels > 0 ? s.get_sample_size() / channels : 0, {}};
    const bool after = c_out && *c_out && (layout_of(&out, c_out).moved || middle_channel_order(*out, **c_out));
    return Site{layer, in, out, from, true, after, order};
}

std::optional<Site> site_of(const AILayerPtr& layer) {
    if (!layer->is_reshape()) return std::nullopt;
    const AIShapePtr* in = first_port(layer->get_shapes(Direction::INPUT, Implementation::DL));
    const AIShapePtr* out = first_port(layer->get_shapes(Direction::OUTPUT, Implementation::DL));
    const AIShapePtr* c_in = first_port(layer->get_shapes(Direction::INPUT, Implementation::C));
    const AIShapePtr* c_out = first_port(layer->get_shapes(Direction::OUTPUT, Implementation::C));
    if (!in || !out || !c_in) return std::nullopt;
    if (auto middle = middle_channel_site(layer, *in, *out, *c_in, c_out)) return middle;
    const Layout from = layout_of(in, c_in);
    const Layout to = layout_of(out, c_out);
    if (from.moved && to.moved && from.samples == to.samples && from.channels == to.channels) return std::nullopt;
    if (!from.moved && !to.moved) return std::nullopt;
    return Site{layer, *in, *out, from, from.moved, to.moved};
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
        const auto rows = weight_rows(*r.first, site.in.samples * site.in.channels * site.in.spatial);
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
    // non-batch axis carries the channels. The axes of a relabelled batch stay in front.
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
        if (std::find(site.in.outer.begin(), site.in.outer.end(), c_map[i]) != site.in.outer.end()) {
            mapping.emplace_back(c_map[i], c_map[i]);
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
    // first: axis a1 of the input view has the channels' size, axis ai the size of a(i-1). The
    // axes of a relabelled batch stay in front.
    const std::vector<AIShapeMap> outer = per_sample(*model_out).outer;
    std::vector<std::size_t> axes;
    AxisMapping mapping;
    for (std::size_t i = 0; i < c_map.size(); ++i) {
        if (c_map[i] == AIShapeMap::BATCH) continue;
        if (std::find(outer.begin(), outer.end(), c_map[i]) != outer.end()) mapping.emplace_back(c_map[i], c_map[i]);
        else axes.push_back(i);
    }
    const ShapeValues values = c_out->get_values();
    ShapeValues in_values = values;
    // A model view holding the channels between other axes: the copy's axis k holds model axis k.
    ShapeMap model_order;
    for (const AIShapeMap a : model_out->get_shape_map())
        if (a != AIShapeMap::BATCH) model_order.push_back(a);
    if (outer.empty() && !model_out->is_channel_first() && model_order.size() == axes.size()) {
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
                                                                          std::int64_t spatial,
                                                                          std::int64_t samples) {
    std::vector<std::int64_t> order;
    order.reserve(static_cast<std::size_t>(samples * channels * spatial));
    for (std::int64_t n = 0; n < samples; ++n)
        for (std::int64_t s = 0; s < spatial; ++s)
            for (std::int64_t c = 0; c < channels; ++c) order.push_back((n * channels + c) * spatial + s);
    return order;
}

bool CFormatsWeightsChannelsMapper::_has_to_be_executed() {
    if (!GraphPass::_has_to_be_executed()) return false;
    // A channel-last graph holds a channel-first activation too where a model input's own layout
    // transpose only relabelled the input's bytes: a reshape of it reads them in the code's order.
    for (const AILayerPtr& layer : _graph->get_layers())
        if (site_of(layer)) return true;
    return _skip("no reshape reads a channel-first activation with spatial axes");
}

AIPassOutcome CFormatsWeightsChannelsMapper::_exec() {
    std::vector<Site> sites;
    for (const AILayerPtr& layer : _graph->get_layers())
        if (auto s = site_of(layer)) sites.push_back(std::move(*s));
    for (const Site& s : sites) {
        if (s.before) {
            // A vector in the code's order read only by matrix products: their weight rows take that order.
            const auto readers = s.after || s.model_order ? std::nullopt : weight_readers(*_graph, s);
            if (readers) {
                const std::vector<std::int64_t> order = channel_last_rows(s.in.channels, s.in.spatial, s.in.samples);
                for (const auto& [dense, rows] : *readers) {
                    reorder_rows(*dense, rows, order);
                    _logger->debug(fmt::format("Weight rows of {} follow the channel-last order of {}",
                                               dense->get_name(), s.reshape->get_name()));
                }
            } else {
                put_model_order_back(*_graph, s, _logger);
            }
        }
        if (s.after) put_code_order_after(*_graph, s.reshape, _logger);
    }
    const bool changed = !sites.empty();
    if (changed) _graph->topological_sort();
    return changed ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
