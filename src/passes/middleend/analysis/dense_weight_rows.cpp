#include "passes/middleend/analysis/dense_weight_rows.hpp"

#include <algorithm>
#include <string>

#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// The "weights" record of a matrix product that can take a new row order, and the axis of its
// rows, or none.
std::optional<DenseRows> weight_rows(const AILayerPtr& dense, std::int64_t rows) {
    if (!dense->is_dense()) return std::nullopt;
    const std::vector<std::string> names = dense->get_param_names();
    const auto it = std::find(names.begin(), names.end(), "weights");
    if (it == names.end()) return std::nullopt;
    const auto record = static_cast<std::size_t>(it - names.begin());
    const ParamList& params = dense->get_params();
    if (record >= params.size() || !params[record]) return std::nullopt;
    const Value& values = params[record]->at("values");
    if (!values.is_array() || !values.as_array()) return std::nullopt;
    const auto& shapes = dense->get_weight_shapes(Implementation::DL);
    const auto w = shapes.find("weights");
    if (w == shapes.end() || !w->second || !w->second->has_axis(AIShapeMap::CH_IN)) return std::nullopt;
    const std::size_t axis = *w->second->index_of(AIShapeMap::CH_IN);
    const NdArray& array = *values.as_array();
    if (static_cast<std::size_t>(array.ndim()) != w->second->size() || array.dim(static_cast<int>(axis)) != rows)
        return std::nullopt;
    return DenseRows{dense, record, static_cast<int>(axis)};
}

}  // namespace

std::optional<std::vector<DenseRows>> dense_row_readers(const AIGraph& graph, const AILayer& layer, std::int64_t rows) {
    if (graph.is_output_layer(&layer)) return std::nullopt;
    const std::vector<LayerWithPorts> readers = graph.get_successor_layers_with_ports(&layer);
    if (readers.empty()) return std::nullopt;
    std::vector<DenseRows> found;
    for (const LayerWithPorts& r : readers) {
        if (r.second.second != 0) return std::nullopt;
        const auto w = weight_rows(r.first, rows);
        if (!w) return std::nullopt;
        // One reader may be listed once per edge; its weights are reordered once.
        if (std::none_of(found.begin(), found.end(), [&](const DenseRows& f) { return f.dense == r.first; }))
            found.push_back(*w);
    }
    return found;
}

void reorder_dense_rows(const DenseRows& rows, const std::vector<std::int64_t>& order) {
    AILayer& dense = *rows.dense;
    ParamList params = dense.get_params();
    auto record = std::make_shared<ValueMap>(*params[rows.record]);
    const NdArray& old = *record->at("values").as_array();
    record->insert_or_assign("values", Value(std::make_shared<NdArray>(old.take(order, rows.axis))));
    params[rows.record] = record;
    dense.set_params(std::move(params));
}

}  // namespace corvane
