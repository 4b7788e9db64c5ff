#include "passes/middleend/analysis/opt_fold_transpose_dense_rows.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layers/transpose/transpose.hpp"
#include "passes/middleend/analysis/dense_weight_rows.hpp"

namespace corvane {

namespace {

const AIShapePtr* first_port(const ShapeList& list) { return list.empty() || !list[0] ? nullptr : &list[0]; }

// A code view whose buffer is laid out row-major in the order its axes are listed: a batch of
// one, then height, width and channels (the run-time library's order for these axes).
bool plain_channel_last(const AIShape& s) {
    const ShapeMap& map = s.get_shape_map();
    if (map.empty() || map.back() != AIShapeMap::CH) return false;
    const ShapeMap order{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};
    std::size_t at = 0;
    for (const AIShapeMap a : map) {
        while (at < order.size() && order[at] != a) ++at;
        if (at == order.size()) return false;
    }
    return !s.has_axis(AIShapeMap::BATCH) || s.get_value(AIShapeMap::BATCH) == 1;
}

// Entry p: the position in the transpose's output buffer of the element at position p of its
// input buffer. Output axis a reads input axis mapping(a) (a itself where not listed); none when
// a size does not fit.
std::optional<std::vector<std::int64_t>> moved_positions(const AIShape& in, const AIShape& out, const AxisMapping& mapping) {
    const ShapeMap& in_map = in.get_shape_map();
    const ShapeMap& out_map = out.get_shape_map();
    const ShapeValues in_sizes = in.get_values();
    const ShapeValues out_sizes = out.get_values();
    // For each output axis, the input axis (by position) that it reads.
    std::vector<std::size_t> source;
    for (std::size_t k = 0; k < out_map.size(); ++k) {
        const AIShapeMap from = mapping_at(mapping, out_map[k]).value_or(out_map[k]);
        const auto it = std::find(in_map.begin(), in_map.end(), from);
        if (it == in_map.end()) return std::nullopt;
        const auto i = static_cast<std::size_t>(it - in_map.begin());
        if (in_sizes[i] != out_sizes[k]) return std::nullopt;
        source.push_back(i);
    }
    std::vector<std::size_t> sorted = source;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t k = 0; k < sorted.size(); ++k)
        if (sorted[k] != k || sorted.size() != in_map.size()) return std::nullopt;
    const std::int64_t count = in.get_sample_size();
    std::vector<std::int64_t> order(static_cast<std::size_t>(count));
    std::vector<std::int64_t> index(in_sizes.size(), 0);
    for (std::int64_t p = 0; p < count; ++p) {
        std::int64_t q = 0;
        for (std::size_t k = 0; k < out_map.size(); ++k) q = q * out_sizes[k] + index[source[k]];
        order[static_cast<std::size_t>(p)] = q;
        for (std::size_t i = in_sizes.size(); i-- > 0;) {
            if (++index[i] < in_sizes[i]) break;
            index[i] = 0;
        }
    }
    return order;
}

bool same_format(const AILayer& layer, const std::string& a, const std::string& b) {
    const AIFormatPtr x = layer.get_format(a, nullptr);
    const AIFormatPtr y = layer.get_format(b, nullptr);
    return x && y && *x == *y;
}

struct Fold {
    AILayerPtr transpose;
    AILayerPtr reshape;
    std::vector<DenseRows> readers;
    std::vector<std::int64_t> order;
};

std::optional<Fold> fold_of(const AIGraph& graph, const AILayerPtr& t) {
    if (!t->is_transpose() || !t->is_attribute("c_remapping")) return std::nullopt;
    // A transpose in front of a recurrent layer relabels axes for it; a network output keeps its copy.
    if (t->get_attribute("transpose_shape_map", Value(false)).truthy() || graph.is_output_layer(t.get()))
        return std::nullopt;
    if (graph.get_predecessor_layers(t).size() != 1) return std::nullopt;
    const std::vector<LayerWithPorts> readers = graph.get_successor_layers_with_ports(t.get());
    if (readers.size() != 1 || !readers[0].first || !readers[0].first->is_reshape() || readers[0].second.second != 0)
        return std::nullopt;
    const AILayerPtr& reshape = readers[0].first;
    const AIShapePtr* c_in = first_port(t->get_shapes(Direction::INPUT, Implementation::C));
    const AIShapePtr* c_out = first_port(t->get_shapes(Direction::OUTPUT, Implementation::C));
    const AIShapePtr* r_in = first_port(reshape->get_shapes(Direction::INPUT, Implementation::C));
    if (!c_in || !c_out || !r_in || !(**r_in == **c_out)) return std::nullopt;
    if (!plain_channel_last(**c_in) || !plain_channel_last(**c_out)) return std::nullopt;
    // A transpose copies codes as they are: the reshape reads the same format on either side.
    if (!same_format(*t, "in_0", "out_0") || !same_format(*t, "c_in_0", "c_out_0")) return std::nullopt;
    // The readers before the position of every element (as many as the input holds), which is
    // the costly part: asked of every transpose twice a run, on a large model's activations.
    auto rows = dense_row_readers(graph, *reshape, (*c_in)->get_sample_size());
    if (!rows) return std::nullopt;
    auto order = moved_positions(**c_in, **c_out, axis_mapping_of(t->get_attribute("c_remapping")));
    if (!order) return std::nullopt;
    return Fold{t, reshape, std::move(*rows), std::move(*order)};
}

}  // namespace

bool OptFoldTransposeDenseRows::_has_to_be_executed() {
    if (!GraphPass::_has_to_be_executed()) return false;
    for (const AILayerPtr& layer : _graph->get_layers())
        if (fold_of(*_graph, layer)) return true;
    return _skip("no transpose feeds a reshape read only by matrix products with constant weights");
}

AIPassOutcome OptFoldTransposeDenseRows::_exec() {
    std::vector<Fold> folds;
    for (const AILayerPtr& layer : _graph->get_layers())
        if (auto f = fold_of(*_graph, layer)) folds.push_back(std::move(*f));
    for (const Fold& f : folds) {
        for (const DenseRows& rows : f.readers) reorder_dense_rows(rows, f.order);
        // The reshape reads the transpose's input as it is.
        const AIShapePtr dl_in = f.transpose->get_shapes(Direction::INPUT, Implementation::DL).at(0);
        const AIShapePtr c_in = f.transpose->get_shapes(Direction::INPUT, Implementation::C).at(0);
        _graph->remove_layer(f.transpose.get(), true);
        f.reshape->get_shapes(Direction::INPUT, Implementation::DL).at(0) = dl_in;
        f.reshape->get_shapes(Direction::INPUT, Implementation::C).at(0) = c_in;
        _logger->debug(fmt::format("{} goes: the weight rows of the products reading {} take its input's order",
                                   f.transpose->get_name(), f.reshape->get_name()));
    }
    if (folds.empty()) return AIPassOutcome::UNCHANGED;
    _graph->topological_sort();
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
