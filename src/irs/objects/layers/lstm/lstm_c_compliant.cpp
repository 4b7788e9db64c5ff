// The LSTM's share of the C-compliance rewrite: ONNX holds the four gate blocks of the kernel
// and recurrent weights in the order input, output, forget, cell; the layer (and its kernels)
// in the order input, forget, cell, output.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layers/lstm/lstm.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

// Holds while a direction attribute is set and c_compliant is absent or false. A layer that keeps
// c_compliant true is not offered a second time, which matters because another pass would permute
// the gate blocks again.
bool Lstm::can_make_c_compliant(AILayer& layer, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
    return !layer.get_attribute("direction", Value()).is_none() && !layer.get_attribute("c_compliant", Value(false)).truthy();
}

bool Lstm::make_c_compliant(AILayer& layer, AIGraph* given, AILayerFactory* factory, AILayer*) {
    AIGraph* graph = given ? given : layer.get_graph();
    auto* lstm = dynamic_cast<Lstm*>(&layer);
    ai_assert(lstm != nullptr, fmt::format("{} is no LSTM layer", layer.get_name()));
    ai_assert(graph != nullptr && factory != nullptr,
              fmt::format("LSTM {}: the C-compliance rewrite needs the graph and the factory", layer.get_name()));
    // This branch comes before the constant checks below, which would refuse an operand that is
    // only known at run time.
    if (lstm->has_runtime_weights()) return lstm->make_runtime_weights_c_compliant(*graph, *factory);
    const std::int64_t units = layer.get_attribute("num_units").as_int();
    std::vector<std::int64_t> order;  // new column j takes old column order[j]
    // With 2 units the order becomes 0, 1, 4, 5, 6, 7, 2, 3: new columns 2 and 3 (forget) come
    // from old columns 4 and 5.
    for (std::int64_t block : {0, 2, 3, 1})
        for (std::int64_t i = 0; i < units; ++i) order.push_back(block * units + i);
    ParamList params;
    // The maps are copied, so a refusal on the second matrix leaves the layer's own records
    // unchanged. Null records stay null.
    for (const auto& p : layer.get_params()) params.push_back(p ? std::make_shared<ValueMap>(*p) : p);
    const char* what[] = {"kernel", "recurrent weights"};
    for (std::size_t i = 0; i < 2; ++i) {
        if (i >= params.size() || !params[i] || !params[i]->contains("values") || !params[i]->at("values").is_array())
            throw NotImplementedError(fmt::format(
                "NOT IMPLEMENTED: C-compliance rewrite of LSTM {}: its {} (parameter {}) has no constant value",
                layer.get_name(), what[i], i));
        const NdArray& a = *params[i]->at("values").as_array();
        if (a.ndim() != 3)
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: C-compliance rewrite of LSTM {}: its {} has shape {}, "
                                                  "not (directions, inputs, 4 x units)",
                                                  layer.get_name(), what[i], a.shape()));
        // Checked before take, because order indexes columns up to 4 x units - 1.
        if (a.dim(2) != 4 * units)
            throw InvalidModelError(fmt::format("LSTM {}: its {} has {} gate columns where 4 x {} units make {}", layer.get_name(),
                                         what[i], a.dim(2), units, 4 * units));
        // Only the gate axis is permuted. Parameters after the first two are passed on as they
        // were.
        params[i]->insert_or_assign("values", Value(std::make_shared<NdArray>(a.take(order, 2))));
    }
    return lstm->_optimize_make_c_compliant(*graph, *factory, params);
}

}  // namespace corvane
