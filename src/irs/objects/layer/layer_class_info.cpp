#include "irs/objects/layer/layer_class_info.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"

namespace corvane {

const std::vector<std::string>& LayerOperatorNames::of(DLFramework framework) const {
    switch (framework) {
        case DLFramework::KERAS: return keras;
        case DLFramework::ONNX: return onnx;
        case DLFramework::TFLITE: return tflite;
    }
    throw AssertionError("Unknown model format");
}

LayerClassInfo pending_layer_class(std::string name, std::optional<AILayerType> layer_type, LayerOperatorNames names,
                                   std::vector<LayerRewrite> rewrites) {
    LayerClassInfo c;
    c.name = std::move(name);
    c.layer_type = layer_type;
    c.operators = std::move(names);
    c.pending = true;
    c.rewrites = std::move(rewrites);
    return c;
}

namespace {
void depth_first(const LayerClassInfo* record, std::vector<const LayerClassInfo*>& out, int depth) {
    if (depth > 64) throw AssertionError(fmt::format("Layer class {}: its bases form a cycle", record->name));
    out.push_back(record);
    for (const LayerClassInfo* base : record->bases)
        if (base) depth_first(base, out, depth + 1);
}

// The same walk into a fixed buffer, for the lookups the rewrite passes make for every layer
// they scan: no allocation. False when the walk does not fit (a cycle, or a very wide
// hierarchy); the caller then takes `linearized()`.
using ShortWalk = std::array<const LayerClassInfo*, 32>;
bool short_walk(const LayerClassInfo* record, ShortWalk& out, std::size_t& n) {
    if (n == out.size()) return false;
    out[n++] = record;
    for (const LayerClassInfo* base : record->bases)
        if (base && !short_walk(base, out, n)) return false;
    return true;
}

// The first record along `c.linearized()` for which `pred` holds, or null.
template <typename P>
const LayerClassInfo* first_along(const LayerClassInfo& c, P pred) {
    ShortWalk walk;
    std::size_t n = 0;
    if (!short_walk(&c, walk, n)) {
        for (const LayerClassInfo* record : c.linearized())
            if (pred(record)) return record;
        return nullptr;
    }
    // A record reached twice counts at its last place only.
    for (std::size_t i = 0; i < n; ++i)
        if (std::find(walk.begin() + static_cast<std::ptrdiff_t>(i) + 1, walk.begin() + static_cast<std::ptrdiff_t>(n),
                      walk[i]) == walk.begin() + static_cast<std::ptrdiff_t>(n) &&
            pred(walk[i]))
            return walk[i];
    return nullptr;
}
}  // namespace

std::vector<const LayerClassInfo*> LayerClassInfo::linearized() const {
    std::vector<const LayerClassInfo*> walk;
    depth_first(this, walk, 0);
    std::vector<const LayerClassInfo*> out;
    for (std::size_t i = 0; i < walk.size(); ++i)
        if (std::find(walk.begin() + static_cast<std::ptrdiff_t>(i) + 1, walk.end(), walk[i]) == walk.end())
            out.push_back(walk[i]);
    return out;
}

const LayerRewrite* LayerClassInfo::find_rewrite(RewriteKind kind, const LayerClassInfo** declared_by) const {
    const LayerRewrite* found = nullptr;
    const LayerClassInfo* owner = first_along(*this, [&](const LayerClassInfo* record) {
        for (const LayerRewrite& r : record->rewrites)
            if (r.kind == kind) {
                found = &r;
                return true;
            }
        return false;
    });
    if (owner && declared_by) *declared_by = owner;
    return found;
}

const LayerRewrite* LayerClassInfo::written_rewrite(RewriteKind kind) const {
    const LayerClassInfo* owner = nullptr;
    const LayerRewrite* r = find_rewrite(kind, &owner);
    if (r == nullptr || r->is_written()) return r;
    if (owner == this) throw NotImplementedError(fmt::format("rewrite {} of layer class {}", kind, name));
    throw NotImplementedError(fmt::format("rewrite {} of layer class {} (declared by {})", kind, name, owner->name));
}

bool LayerClassInfo::reaches_base() const {
    return first_along(*this, [](const LayerClassInfo* record) { return record == &AILayer::class_record; }) != nullptr;
}

// A pending class answers its operator names and registers nothing; a built class answers
// with its hook, a base's, or AILayer's.

std::vector<std::string> LayerClassInfo::supported_layers(DLFramework framework) const {
    if (get_supported_layers) return get_supported_layers(framework);
    return operators.of(framework);
}

namespace {
// The hook along the record's bases, else AILayer's answer (a record may name no base).
template <typename F>
F answer(const LayerClassInfo& c, F LayerClassInfo::*field) {
    if (F h = c.hook(field)) return h;
    return AILayer::class_record.*field;
}

[[noreturn]] void no_import(const LayerClassInfo& c, const char* hook) {
    if (c.pending) throw NotImplementedError("layer class " + c.name);
    throw NotImplementedError(fmt::format("{} of layer class {}", hook, c.name));
}
}  // namespace

std::vector<AILayerDescription> LayerClassInfo::import_keras(const KerasImportCall& call) const {
    const auto h = pending ? nullptr : hook(&LayerClassInfo::import_keras_layer);
    if (!h) no_import(*this, "import_keras_layer");
    return h(call);
}

std::vector<AILayerDescription> LayerClassInfo::import_onnx(const OnnxImportCall& call) const {
    const auto h = pending ? nullptr : hook(&LayerClassInfo::import_onnx_layer);
    if (!h) no_import(*this, "import_onnx_layer");
    return h(call);
}

std::vector<TfliteImportedLayer> LayerClassInfo::import_tflite(const TfliteImportCall& call) const {
    const auto h = pending ? nullptr : hook(&LayerClassInfo::import_tflite_layer);
    if (!h) no_import(*this, "import_tflite_layer");
    return h(call);
}

int LayerClassInfo::tflite_params_count(const std::string& layer_type, int layer_version) const {
    if (pending) throw NotImplementedError("layer class " + name);
    return answer(*this, &LayerClassInfo::get_tflite_params_count)(layer_type, layer_version);
}

std::vector<std::int64_t> LayerClassInfo::reorder_inputs(const std::string& raw_layer_type,
                                                         std::vector<std::int64_t> input_tensors) const {
    if (pending) return input_tensors;
    return answer(*this, &LayerClassInfo::reorder_input_tensors)(raw_layer_type, std::move(input_tensors));
}

std::pair<bool, std::optional<bool>> LayerClassInfo::onnx_placeholder(Logger* logger, int input_counter,
                                                                      AILayerType layer_type,
                                                                      const AIShape* input_shape) const {
    const auto h = pending ? AILayer::class_record.create_onnx_placeholder : answer(*this, &LayerClassInfo::create_onnx_placeholder);
    return h(logger, input_counter, layer_type, input_shape);
}

bool LayerClassInfo::onnx_channel_first(Logger* logger, AILayerType layer_type) const {
    if (pending) return false;
    return answer(*this, &LayerClassInfo::is_onnx_channel_first)(logger, layer_type);
}

void LayerClassInfo::keras_custom_objects(CustomLayersInformation* custom_layers_info, const std::string& h5_file,
                                          bool is_keras_3, Context* context, Logger* logger) const {
    if (pending) return;
    answer(*this, &LayerClassInfo::add_supported_keras_custom_objects)(custom_layers_info, h5_file, is_keras_3, context, logger);
}

void LayerClassInfo::equivalence_to_custom_objects(CustomLayersInformation* custom_layers_info, bool is_keras_3) const {
    if (pending) return;
    answer(*this, &LayerClassInfo::add_equivalence_to_custom_objects)(custom_layers_info, is_keras_3);
}

void LayerClassInfo::keras_tensorflow_op_layer(CustomLayersInformation* custom_layers_info) const {
    if (pending) return;
    answer(*this, &LayerClassInfo::add_keras_tensorflow_op_layer)(custom_layers_info);
}

std::vector<std::string> LayerClassInfo::supported_tf_custom_layer() const {
    if (pending) return {};
    return answer(*this, &LayerClassInfo::get_supported_tf_custom_layer)();
}

LambdaOperators LayerClassInfo::lambda_operators() const {
    if (pending) return {};
    return answer(*this, &LayerClassInfo::get_lambda_operators)();
}

std::vector<LayerCConf> LayerClassInfo::lite_apis() const {
    if (pending) return {};
    return answer(*this, &LayerClassInfo::get_lite_apis)();
}

void LayerClassInfo::describe(OperatorDescriptor& op_desc) const {
    const auto h = pending ? nullptr : hook(&LayerClassInfo::get_description);
    if (!h) {
        op_desc.set_not_supported();
        return;
    }
    h(op_desc);
}

std::string LayerClassInfo::short_name(const OperatorDescriptor& op_desc) const {
    if (op_desc.toolbox() != DLFramework::KERAS) return op_desc.s_name();
    if (const auto h = pending ? nullptr : hook(&LayerClassInfo::get_keras_short_name)) return h(op_desc);
    throw AssertionError(
        fmt::format("_get_keras_short_name to be implemented for layer supporting {}", op_desc.name()));
}

}  // namespace corvane
