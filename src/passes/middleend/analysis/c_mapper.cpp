#include "passes/middleend/analysis/c_mapper.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "core/exceptions.hpp"
#include "irs/base/optimizations_configuration.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

// "in_0 s8, out_0 s8, weights s8, bias s32": the model formats the check decided on.
std::string model_formats(AILayer& layer) {
    std::vector<std::string> parts;
    for (const auto& [key, f] : layer.get_formats()) {
        if (key.rfind("c_", 0) == 0) continue;
        std::string name = "None";
        if (f) {
            try {
                name = f->get_short_name();
            } catch (const Exception&) {
                name = f->str();
            }
        }
        parts.push_back(fmt::format("{} {}", key, name));
    }
    return parts.empty() ? std::string("none") : fmt::format("{}", fmt::join(parts, ", "));
}

template <typename E>
[[noreturn]] void rethrow_named(const E& e, AILayer& layer) {
    throw E(fmt::format("{} (C mapping of layer {}, formats {})", e.message(), layer.get_name(),
                        model_formats(layer)));
}

// Every float kernel of the run-time library reads float32: a float tensor of another width (a
// float64 or float16 format some import or rewrite left) would be read as the wrong bytes.
void refuse_other_float_widths(AILayer& layer) {
    for (const auto& [key, f] : layer.get_formats()) {
        const std::size_t digits = key.rfind("in_", 0) == 0 ? 3 : key.rfind("out_", 0) == 0 ? 4 : 0;
        const bool activation = digits > 0 && key.size() > digits &&
                                key.find_first_not_of("0123456789", digits) == std::string::npos;
        if (activation && f && f->is_float() && f->get_bit_size() != 32)
            throw NotImplementedError(fmt::format("{} {}: {} of format {} (float32 only)", layer.get_type(),
                                                  layer.get_name(), key, f->str()));
    }
}

void check(AILayer& layer, const OptimizationObjective& objective, Context* context) {
    refuse_other_float_widths(layer);
    try {
        layer.check_c_implementation(&objective, context);
    } catch (const NotImplementedError& e) {
        rethrow_named(e, layer);
    } catch (const RuntimeError& e) {
        rethrow_named(e, layer);
    } catch (const AssertionError& e) {
        rethrow_named(e, layer);
    } catch (const ValueError& e) {
        rethrow_named(e, layer);
    } catch (const KeyError& e) {
        rethrow_named(e, layer);
    } catch (const TypeError& e) {
        rethrow_named(e, layer);
    } catch (const IndexError& e) {
        rethrow_named(e, layer);
    } catch (const InvalidModelError& e) {
        rethrow_named(e, layer);
    }
}

}  // namespace

bool CMapper::_has_to_be_executed() { return _network != nullptr && _network->get_graph() != nullptr; }

AIPassOutcome CMapper::_exec() {
    AIGraph& graph = *_network->get_graph();
    const OptimizationObjective objective =
        _ai_intermediate_representation->get_optimizations_configuration().get_objective();
    const auto layers = graph.get_layers();
    for (const auto& layer : layers) {
        _logger->debug(fmt::format("C mapping of {}", layer->get_name()));
        check(*layer, objective, _context);
    }
    return layers.empty() ? AIPassOutcome::UNCHANGED : AIPassOutcome::SUCCESS;
}

}  // namespace corvane
