/*
 * Runs many graph rewrites through one pass class driven by a static table. A row's gate, together
 * with the run's options and the product classes available, decides whether the pass runs; the
 * base class then does the walk over the layers, unless no layer class answers the row's kind. The
 * helpers in between look up rows and ask the standard layer factory what it can build. Flatten
 * removal and float forcing have their own `_exec`, because the first must repeat its walk and the
 * second must touch named layers only.
 */
#include "passes/middleend/optimizations/declarative_passes.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/base/optimizations_configuration.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "passes/layer_rewrites.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

using G = DeclarativeGate;
using O = OptimizationObjective;

// Sets `flag` and `optional` to the same value and leaves every other setting at its default.
AIOptimizationSettings flag(bool value) { return {.flag = value, .optional = value}; }
// The given list replaces the default objectives even when it is empty, so `flag(true, {})` is not
// the same as `flag(true)`: the first clears the list, the second keeps the default.
// `topological_sort` is written only when true, otherwise its default stands.
AIOptimizationSettings flag(bool value, std::vector<O> objectives, bool topological_sort = false) {
    AIOptimizationSettings s = flag(value);
    if (topological_sort) s.topological_sort = true;
    s.suitable_objectives = std::move(objectives);
    return s;
}
// For rows that need the sort but keep the default objectives, which the overload above would
// overwrite.
AIOptimizationSettings flag_sorted(bool value) {
    AIOptimizationSettings s = flag(value);
    s.topological_sort = true;
    return s;
}
// The classes that give `optional` (false) by keyword instead of the positional flag.
AIOptimizationSettings not_optional_sorted() { return {.optional = false, .topological_sort = true}; }

}  // namespace

// One row per pass: kind, settings, gate, the class expected to answer the kind, the feature the
// gate stands for, description.
const std::vector<DeclarativePassRow>& declarative_pass_rows() {
    // Built on the first call and kept until the program ends, so references to its rows stay
    // valid. In a row, `{}` before the description means that no user-requested feature depends on
    // the pass. The optional list after the description names the layer types the rewrite creates;
    // a row that leaves it out is never held back for a missing product class.
    static const std::vector<DeclarativePassRow> rows = {
        {"MissingInputsAdder", AIPassType::SIPIMER, flag(false), G::ALWAYS, "", {}, "Merge pool layers in convolution"},
        {"OptAddTransposeBmm", AIPassType::BEGEMUTH, flag(true), G::TEMPLATE, "Gemm", {},
         "Set batch size equal to one by shifting dimensions"},
        {"OptConvertGatherNDGather", AIPassType::SEPIRID, flag(true), G::TEMPLATE, "GatherND", {}, "Convert GatherND to Gather"},
        {"OptConvertGatherSplit", AIPassType::KODOPOD, flag(true), G::TEMPLATE, "Gather", {}, "Convert Gather to Split"},
        {"OptBinarizePool", AIPassType::PEFISUD, flag(true), G::TEMPLATE, "Pool", {}, "Move Pool after BN + Binarization"},
        {"OptAddWeightsToGemm", AIPassType::TELIPAN, flag(true), G::TEMPLATE, "Gemm", {},
         "Adds weights to gemm from placeholders and removes bias placeholder."},
        {"OptEltwiseToScaleBias", AIPassType::OPT_ELTWISETOSCALEBIAS, flag(true), G::TEMPLATE, "Eltwise", {},
         "If in an 'add' or 'mul' elementwise layer one input is a vector constant, map it as a ScaleBias layer, "
         "which is\ncomputed in-place and can be merged.", {AILayerType::SCALE_BIAS}},
        {"OptMapReduceToGlobalPool", AIPassType::TAMAHID, flag(true), G::TEMPLATE, "Reduce", {},
         "Map ReduceMean and ReduceMax layers to GlobalPool when possible", {AILayerType::POOL, AILayerType::RESHAPE}},
        {"OptMergeAddMul", AIPassType::LORONAN, flag(true, {}), G::TEMPLATE, "Eltwise", {},
         "Merge integer MUL followed by ADD as integer ScaleBias.", {AILayerType::SCALE_BIAS}},
        {"OptMergeGatherUnsqueeze", AIPassType::VAKASIX, flag(true), G::TEMPLATE, "Gather", {},
         "Merge Gather with zero-rank index with the following Unsqueeze "},
        {"OptMergeNLPoolAlways", AIPassType::RERELIK, flag(true, {O::ACTIVATION_MEMORY}), G::TEMPLATE, "Conv2D", {},
         "Merge Non linearities and pool layers in convolution"},
        {"OptMergeRequantization", AIPassType::SIGIKEX, flag(true), G::TEMPLATE, "", {},
         "Merge requantization in layers which support it"},
        {"OptMergeZeroPad", AIPassType::VIPISUN, flag(true), G::TEMPLATE, "Conv2D", {}, "Merge zero pad in convolution"},
        {"OptPadBeforeDW", AIPassType::BORULEN, flag(true, {O::INFERENCE_TIME, O::TRADE_OFF}, true), G::TEMPLATE,
         "Conv2D", {}, "Add a pad layer before DW layers that do NOT support padding"},
        {"OptRebuildConversion", AIPassType::VIBULETH, flag(true), G::TEMPLATE, "Identity", {},
         "Rebuild conversion layer from Identity layer from ONNX exporter", {AILayerType::CONVERSION}},
        {"OptRmFlatten", AIPassType::KUPUVOTH, flag(true), G::ALWAYS, "", {}, "Remove unnecessary flatten."},
        {"OptRmOutputDequantization", AIPassType::DUBUREX, flag(false), G::OUTPUT_DEQUANTIZATION, "", {},
         "Merge quantization following an input"},
        {"OptRmQDQQuantizations", AIPassType::DENIKIL, flag(false), G::QDQ_WITHOUT_FORMATS, "Placeholder", {},
         " Class to convert all quantized formats to SS/SA"},
        {"OptRmReshapeLayers", AIPassType::OPT_RM_RESHAPELAYERS, flag_sorted(false), G::TEMPLATE, "", {},
         "Removes Reshape layers and encodes them as different input and output\n    shapes for the corresponding "
         "tensor."},
        {"OptRmTranspose", AIPassType::FUFOPEX, flag(true), G::TEMPLATE, "Transpose", {},
         "Merge pairs of transpose or remove unnecessary transpose."},
        // Ignoring the user's formats file would report a conversion that did not use it.
        {"OptMergeJsonQDQQuantizations", AIPassType::KELILUS, flag(true), G::QDQ_WITH_FORMATS, "",
         RunFeature::FORMATS_FILE, "Read formats from configuration file and apply to layers"},
        {"OptSplitEinsum", AIPassType::RADORIX, flag(false), G::TEMPLATE, "Einsum", {},
         "Split einsum layer into a tree of ordered layers according to the equation given as input."},
        {"OptSplitConvTranspose", AIPassType::TISONUM, flag(false), G::TEMPLATE, "ConvTranspose", {},
         "Split ConvTranspose layers into Upsample + Conv2D + Pad.",
         {AILayerType::RESIZE, AILayerType::PAD, AILayerType::CONV_2D, AILayerType::SLICE}},
        {"OptSplitDepthToSpace", AIPassType::OPT_SPLIT_DEPTHTOSPACE, flag(false), G::TEMPLATE, "DepthToSpace", {},
         "Split DepthToSpace layers into Reshape + Transpose + Reshape.", {AILayerType::RESHAPE, AILayerType::TRANSPOSE}},
        {"OptSplitFloorDiv", AIPassType::OPT_SPLIT_FLOOR_DIV, flag(false), G::TEMPLATE, "Eltwise", {}, "Split FloorDiv"},
        {"OptSplitReduceL2", AIPassType::FIPIVUS, not_optional_sorted(), G::TEMPLATE, "", {},
         "Split ReduceL2 layers into Square + ReduceSum + Sqrt"},
        {"OptSplitRsqrt", AIPassType::HOTEMETH, flag(true, {}), G::EXPORT_OR_NPU, "NonLinearity", {},
         " Class to split a rsqrt layer into sqrt + reciprocal layers"},
        {"OptSplitSquaredDifference", AIPassType::OPT_SPLIT_SQUAREDDIFFERENCE, flag(true, {}), G::EXPORT_OR_NPU,
         "Eltwise", {}, " Class to split a squared difference layer into sub + mul layers", {AILayerType::ELTWISE}},
        {"OptSplitUnpack", AIPassType::DITUPUN, flag(false, {}), G::EXPORT_OR_NPU, "", {},
         " Class to split Unpack layer into Split + Reshape layers"},
        {"OptSplitPack", AIPassType::BAMAVUK, flag(false), G::TEMPLATE, "Pack", {}, "Split Pack layers into Concat + Reshape",
         {AILayerType::CONCAT, AILayerType::RESHAPE}},
        {"OptTransposeEltwise", AIPassType::TAGAPIR, not_optional_sorted(), G::NEVER, "Eltwise", {},
         "Add transpose before and after eltwise with channel first broadcasting"},
        {"OptTransposeSoftmax", AIPassType::TABEBUTH, flag(false), G::TEMPLATE, "NonLinearity", {},
         "Add transpose before and after softmax not on channel axis"},
        {"OptTransposeLstm", AIPassType::VOFASEN, flag(true), G::TEMPLATE, "", {},
         "Add transpose layers before and after CH first LSTM"},
        {"OptTransposeMatMul", AIPassType::TATEVAR, flag(false), G::TEMPLATE, "Gemm", {},
         "Add transpose before and after MatMul"},
        {"OptTransposeGather", AIPassType::RAMEVOK, not_optional_sorted(), G::TEMPLATE, "Gather", {},
         "Add transpose after gather on channel axis"},
        {"OptTransposeIndicesGemm", AIPassType::GAMEKOTH, not_optional_sorted(), G::TEMPLATE, "Gemm", {},
         "Add transpose before gather on indices in channel first cases"},
        {"OptTransposeIndicesScatterND", AIPassType::ZIRUZAD, not_optional_sorted(), G::TEMPLATE, "ScatterND", {},
         "Add transpose before gather on indices in channel first cases"},
        {"OptReshapeEltwise", AIPassType::LUZONAK, flag(true), G::TEMPLATE, "Eltwise", {},
         "Add reshape layers before Tile layers in which output shape has a higher dimension (higher rank)\n"
         "than the input shape"},
    };
    return rows;
}

// Compares names exactly, in table order, and returns a reference into the static table, so the
// caller need not keep a copy. An unknown name throws and never yields an empty row.
const DeclarativePassRow& declarative_pass_row(std::string_view class_name) {
    for (const DeclarativePassRow& row : declarative_pass_rows())
        if (row.class_name == class_name) return row;
    throw KeyError(fmt::format("no declarative pass row for '{}'", class_name));
}

// Asks the classes of the standard factory, not the layers of a graph. `_exec` uses the answer to
// avoid a walk that could change nothing, and looks at the graph's own layers separately.
bool some_layer_class_rewrites(AIPassType kind) {
    const auto& rows = AILayerFactory::standard().rows();
    return std::any_of(rows.begin(), rows.end(), [kind](const LayerClassRow& r) { return class_declares(r.cls, kind); });
}

// A type counts as built only when the factory has an entry for it, the entry is not pending and
// the class reports itself built. A type without an entry gives the same false as a pending one,
// so callers need not tell them apart.
bool standard_factory_builds(AILayerType type) {
    const auto& classes = AILayerFactory::standard()._enum_to_class();
    const auto it = classes.find(type);
    return it != classes.end() && !it->second->pending && it->second->is_built();
}

// Returns the name of the first product that cannot be built, in the row's order, or nothing when
// all can be or the row lists none. For a row with POOL and RESHAPE where only RESHAPE is unbuilt,
// the result names the reshape class.
std::optional<std::string> unbuilt_product(const DeclarativePassRow& row) {
    const auto& classes = AILayerFactory::standard()._enum_to_class();
    for (AILayerType type : row.products) {
        if (standard_factory_builds(type)) continue;
        const auto it = classes.find(type);
        // A pending class still has an entry and gives its own name; a type without an entry falls
        // back to the display name of the type.
        return it != classes.end() ? std::string(it->second->name) : std::string(display_name(type));
    }
    return std::nullopt;
}

// The base class gets the kind, name and settings; the gate, feature and products are read from
// `row_` when the pass is asked whether it runs.
DeclarativeOptimizationPass::DeclarativeOptimizationPass(const DeclarativePassRow& row)
    : AIOptimizationPass(row.kind, row.class_name, true, row.settings), row_(row) {}

// Dereferences both the representation and the context, so it may only be called once the pass is
// initialised. `_has_to_be_executed` asserts this before its first use.
bool DeclarativeOptimizationPass::merged_run() const {
    return feature_asked(RunFeature::MERGED_RUN, *_ai_intermediate_representation, *_context);
}

// Decides in two steps: the row's gate first, then, only if the gate says yes, whether the layer
// classes the rewrite creates can be built. Each refusal leaves its reason in `why_not`, which the
// debug log prints at the end.
bool DeclarativeOptimizationPass::_has_to_be_executed() {
    ai_assert(_ai_intermediate_representation != nullptr && _context != nullptr,
              "pass asked whether it runs before initialisation");
    const auto& net_types = _ai_intermediate_representation->get_merge_info_instance().net_types;
    auto merged_has = [&](std::string_view kind) {
        return std::find(net_types.begin(), net_types.end(), kind) != net_types.end();
    };
    // In a merged run the merged models' kinds decide; the run's own kind is read only otherwise.
    auto onnx_model = [&] { return merged_run() ? merged_has("onnx") : _context->net_type == "onnx"; };
    // A lambda, so the feature is looked up only by the gates that need it.
    auto formats_file = [&] {
        return feature_asked(RunFeature::FORMATS_FILE, *_ai_intermediate_representation, *_context);
    };
    std::string why_not;
    // Returns its first argument unchanged and keeps the reason only on a refusal. That lets
    // checks be chained with `&&`: the first one to fail stops the chain, and its reason is the
    // one logged.
    auto decide = [&](bool runs, std::string reason) {
        if (!runs) why_not = std::move(reason);
        return runs;
    };
    // The qualified call runs the base class's check; an unqualified one would call this override
    // again without end. The reason is worked out afterwards from whether there is a network.
    auto by_template = [&] {
        return decide(AIOptimizationPass::_has_to_be_executed(),
                      _network == nullptr ? "no network" : "the run's objective is not among the pass's objectives");
    };
    // The switch has no default branch, so a gate without a case of its own leaves the pass
    // skipped.
    bool runs = false;
    switch (row_.gate) {
    case G::TEMPLATE:
        runs = by_template();
        break;
    // Skips the base check, so neither the network nor the objectives have been looked at when
    // `_exec` starts.
    case G::ALWAYS:
        runs = true;
        break;
    case G::NEVER:
        runs = decide(false, "never run");
        break;
    // In a merged run one ONNX or TFLite model among the merged ones is enough, and the objectives
    // are not consulted. A single model must be of one of these two kinds and also pass the base
    // check.
    case G::OUTPUT_DEQUANTIZATION:
        if (merged_run())
            runs = decide(merged_has("onnx") || merged_has("tflite"), "no ONNX or TFLite model among the merged ones");
        else if (_context->net_type != "onnx" && _context->net_type != "tflite")
            runs = decide(false, "neither an ONNX nor a TFLite model");
        else
            runs = by_template();
        break;
    // The model kind is tested first, so for another kind the formats file is never looked up and
    // the logged reason is the kind.
    case G::QDQ_WITHOUT_FORMATS:
        runs = decide(onnx_model(), "not an ONNX model") && decide(!formats_file(), "a formats file is given");
        break;
    // The counterpart of the gate above: for an ONNX model the presence of a formats file decides
    // which of the two lets its pass run.
    case G::QDQ_WITH_FORMATS:
        runs = decide(onnx_model(), "not an ONNX model") && decide(formats_file(), "no formats file is given");
        break;
    // An ONNX export or a device that answers `use_kwarn` runs the pass whatever the objectives
    // are; any other run falls back to the base check. The device information is read only after
    // `has_device_info`, since a run may have none.
    case G::EXPORT_OR_NPU:
        if (_context->get_command() == Command::EXPORT_ONNX)
            runs = true;
        else if (_context->has_device_info() && _context->get_device_info().use_kwarn())
            runs = true;
        else
            runs = by_template();
        break;
    }
    // A rewrite whose product class this build does not hold is not tried: the layers it would
    // replace compute as they stand. A feature the user asked for is not silently dropped.
    if (runs)
        if (const std::optional<std::string> missing = unbuilt_product(row_)) {
            // For a row without a feature the pass is merely called off, and the logged reason
            // names the missing product class.
            if (row_.feature) feature_not_implemented(*row_.feature, class_name());
            runs = decide(false, fmt::format("the {} layer class is not built", *missing));
        }
    if (!runs && _logger != nullptr) _logger->debug(fmt::format("{}: skipped, {}", class_name(), why_not));
    return runs;
}

AIPassOutcome DeclarativeOptimizationPass::_exec() {
    // Stand-in layers of a test answer for themselves; otherwise a kind that no layer class
    // rewrites cannot change the graph, and the walk is skipped with a word in the debug log.
    if (layers_of() == nullptr && !some_layer_class_rewrites(_type)) {
        // The graph may hold a layer whose class is not among the standard factory's rows, so its
        // own layers are asked as well before the pass gives up. Without a network or a graph this
        // stays false.
        bool in_graph = false;
        if (_network != nullptr)
            if (const AIGraphPtr graph = _network->get_graph())
                for (const auto& layer : graph->get_layers())
                    in_graph = in_graph || class_declares(layer->class_info(), _type);
        if (!in_graph) {
            // A pass that stands for a requested feature must not end as a quiet UNCHANGED, so
            // this comes before the log line and the return.
            if (row_.feature) feature_not_implemented(*row_.feature, class_name());
            if (_logger != nullptr)
                _logger->debug(fmt::format("{}: no layer class rewrites {}{}, the pass changes nothing", class_name(),
                                           _type,
                                           row_.answered_by.empty()
                                               ? std::string()
                                               : fmt::format(" (the rewrite of {} is not built)", row_.answered_by)));
            return AIPassOutcome::UNCHANGED;
        }
    }
    return AIOptimizationPass::_exec();
}

// ---------------------------------------------------------------- OptRmFlatten

AIPassOutcome OptRmFlatten::_exec() {
    // The ALWAYS gate lets this pass start without a network, which simply means nothing to do. A
    // network without a graph is treated as an error.
    if (_network == nullptr) return AIPassOutcome::UNCHANGED;
    const AIGraphPtr graph = _network->get_graph();
    if (!graph) throw RuntimeError(fmt::format("{}: the network has no graph", class_name()));
    // A channel-first flatten orders the features differently from the dense layer's channel-last
    // reading of its input, so it is only dropped from channel-last graphs.
    if (graph->get_channel_first()) return AIPassOutcome::UNCHANGED;
    // A removal can make the flatten before it removable (two in a row): walk again until a walk
    // removes nothing.
    bool changed = false;
    // For F1 -> F2 -> dense with F1 visited first, the first walk keeps F1, because its consumer
    // is a flatten, and removes F2. The second walk finds F1 feeding the dense layer and removes
    // it, and the third changes nothing. Another walk needs a removal in the one before, so the
    // loop ends.
    for (bool again = true; again;) {
        again = false;
        // A copy, because removals change the graph during the walk. It also keeps removed layers
        // alive until the walk is over.
        const std::vector<AILayerPtr> layers = graph->get_layers();
        for (const AILayerPtr& layer : layers) {
            // The original type is optional; a layer without one is left alone, even if it is a
            // reshape.
            const auto& original = layer->get_original_layer_type();
            if (!original || *original != "Flatten") continue;
            // Both tests are needed: the original type tells a flatten from other reshapes, and
            // the current type shows that the layer is still a plain reshape.
            if (layer->get_type_name() != "reshape") continue;
            // A flatten that is a network output, or that feeds anything but dense layers,
            // shapes what comes after it: it stays.
            const auto& outputs = graph->get_output_layers();
            // Compares the layer only and ignores the port, so being an output on any port keeps
            // it.
            if (std::any_of(outputs.begin(), outputs.end(), [&](const LayerOutput& o) { return o.first == layer; }))
                continue;
            const std::vector<AILayerPtr> consumers = graph->get_successor_layers(layer.get());
            // `all_of` is true for an empty list, so without this test a flatten that nobody reads
            // would pass the consumer check below.
            if (consumers.empty()) continue;
            if (!std::all_of(consumers.begin(), consumers.end(),
                             [](const AILayerPtr& c) { return c->is_dense() || c->is_gemm(); }))
                continue;
            // With no producer there is nothing to connect the dense layers to.
            if (graph->get_predecessor_layers(layer.get()).empty()) continue;
            // The second argument asks for reconnection: the flatten's producer now feeds the
            // dense layers directly.
            graph->remove_layer(layer, true);
            changed = again = true;
            // Reading the name after the removal is valid because `layers` still holds a pointer
            // to the layer.
            if (_logger != nullptr) _logger->debug(fmt::format("{}: removed {}", class_name(), layer->get_name()));
        }
    }
    return changed ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

// ---------------------------------------------------------------- OptForceFloat

bool OptAllowChannelFirstImplementation::_has_to_be_executed() { return AIOptimizationPass::_has_to_be_executed(); }

// Does not call the base check, so the run's objectives play no part: the requested feature and a
// network are what count.
bool OptForceFloat::_has_to_be_executed() {
    ai_assert(_ai_intermediate_representation != nullptr && _context != nullptr,
              "pass asked whether it runs before initialisation");
    return _network != nullptr && feature_asked(RunFeature::FLOAT_FORCING, *_ai_intermediate_representation, *_context);
}

// Only the layers the configuration names, each once: every layer accepts the kind, so a walk
// over the graph would force them all and never settle.
AIPassOutcome OptForceFloat::_exec() {
    const AIGraphPtr graph = _network != nullptr ? _network->get_graph() : nullptr;
    if (!graph) return AIPassOutcome::UNCHANGED;
    const auto& registered = _ai_intermediate_representation->get_optimizations_configuration().get_registered_optimizations();
    // Tested before `at`, which throws for a missing key. No entry for this kind means that no
    // layer was named.
    if (!registered.contains(AIPassType::OPT_FORCE_FLOAT)) return AIPassOutcome::UNCHANGED;
    // Keeps the entries that are switched on and name a layer; any other state, or an entry
    // without a layer, is passed over.
    std::vector<AILayerPtr> asked;
    for (const auto& [key, entry] : registered.at(AIPassType::OPT_FORCE_FLOAT))
        if (entry.second == EnabledOptimization::TRUE && entry.first) asked.push_back(entry.first);
    bool changed = false;
    // Walks the graph and not the list of named layers, so a named layer that has left the graph
    // is ignored and one named twice is forced once. Layers already forced are skipped, so running
    // the pass again does not report them as changed.
    for (const AILayerPtr& layer : graph->get_layers()) {
        if (std::find(asked.begin(), asked.end(), layer) == asked.end() || layer->is_force_float()) continue;
        // The layer can still decline, either here or by returning false from the rewrite below.
        // In both cases it is not counted as a change and gets no check-in.
        if (!layer_can_be_optimized(*layer, graph.get(), _type, nullptr, _context, nullptr)) continue;
        if (layer_optimize(*layer, graph.get(), _type, &AILayerFactory::standard(), nullptr)) {
            changed = true;
            _checkin_optimization(fmt::format("{}: {} computed in float", class_name(), layer->get_name()));
        }
    }
    return changed ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
