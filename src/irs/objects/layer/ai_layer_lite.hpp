// Base of the layer classes that offer lite C kernels: a direct call of one kernel with an
// explicit argument list.
//
// A lite class keeps a class table `kCLiteApis` (reached through `_c_lite_apis`): signature
// key -> {"apis": [kernel record, ...]}. A kernel record is {"name": kernel, "args": ..., "ret":
// [...]}; "args" is either the positional form, a list of argument expressions (texts of the
// lite argument language, see lite_args.hpp) and placeholders, or the structure form, a record
// {"fields": [[field name, C type, expression], ...], "formatter": "({type}*)&{name}", ...}.
// A placeholder is the record {"name": tag} that `CLiteTag::set` later binds ({"name": tag,
// "value": expression}).
//
// The layer's key is `_get_c_func_signature`; `get_layer_lite_apis` hands the layer's own
// copy of its entry's records to `_c_functions_lite_apis_update` (which completes them in
// place), so the class table is never changed; `render_lite_calls` evaluates the completed
// records into C calls.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/lite_args.hpp"

namespace corvane {

class AIGraph;
class AITensor;

#define CORVANE_AILAYERLITE_CIMPL_MEMBERS(X) X(NONE) X(LITE)
CORVANE_AI_ENUM(AILayerLiteCImplementations, CORVANE_AILAYERLITE_CIMPL_MEMBERS)

// A placeholder argument of a kernel record, bound later with CLiteTag::set.
CConf lite_tag(const std::string& name);

// The structure variable of a kernel in structure form.
struct LiteStruct {
    std::string type;      // "<kernel>_args"
    std::string variable;  // "<layer>_args"
    std::vector<std::pair<std::string, std::string>> fields;  // (field name, C value)
    // "forward_lite_x_args conv1_args = {.output = ..., .input = ...};"
    std::string text() const;
};

// One rendered kernel call.
struct LiteCall {
    std::string function;
    std::vector<std::string> arguments;
    std::vector<LiteDeclaration> declarations;  // static arrays the call reads
    std::optional<LiteStruct> structure;
    // The declarations, the structure variable, then "kernel(arg, ...);", one per line.
    std::string text() const;
    CConf to_conf() const;
};

class AILayerLite : public virtual AILayer {
public:
    using CImplementations = AILayerLiteCImplementations;

    std::type_index c_implementations_type() const override { return typeid(CImplementations); }

    // The family's record: the bases its classes fall through to.
    static const LayerClassInfo class_record;

    // The class table; none in the base (an empty map).
    virtual const CConf& _c_lite_apis() const;
    // The layer's key into the table; "" (no lite kernel) in the base.
    virtual std::string _get_c_func_signature() const { return ""; }
    // The layer's key is in the table.
    virtual bool _is_lite() const;
    // LEGACY, and LITE when the layer is lite.
    std::vector<ApiType> get_internal_apis() const override;
    // Completes the layer's own records in place; the base leaves them as they are.
    virtual std::vector<CConf>& _c_functions_lite_apis_update(std::vector<CConf>& apis) { return apis; }
    // Binds what is formed from the tensors of the call (their scales as the C code holds
    // them), just before the records are evaluated; the base binds nothing.
    virtual void _c_functions_lite_apis_bind(std::vector<CConf>&, const LiteBinding&) const {}

    // A copy of the "apis" list of the layer's entry, completed by the update. KeyError naming
    // the layer and its key when the table has no entry for it.
    std::vector<CConf> get_layer_lite_apis();
    // The calls of the completed records, evaluated against `binding`.
    std::vector<LiteCall> render_lite_calls(const LiteBinding& binding);
    // The calls against the layer's tensors in `graph`, addressed through `array_init` (the
    // "array_init" map of the layer's lite record; none: by array name).
    std::vector<LiteCall> render_lite_calls(AIGraph& graph, const CConf* array_init = nullptr);
    // One record evaluated; placeholders must be bound.
    static LiteCall render_lite_call(const CConf& api, LiteArgRenderer& renderer, const std::string& layer_name);

    // Every kernel record of a class table, in table order (the class-level listing).
    static std::vector<CConf> list_lite_apis(const CConf& table);
};

// A binding over a layer of a graph: inputs are the activation and placeholder tensors that
// feed the layer (by input port), outputs the tensors it produces, then its weight and scratch
// tensors. Shapes are the generated-code view (the consumer's view for inputs); the data
// address of a tensor is the "offset" expression of its first array in `array_init` (the
// "array_init" map of the layer's lite record), else the array's name.
class AILayerLiteBinding : public LiteBinding {
public:
    AILayerLiteBinding(const AILayer& layer, AIGraph& graph, const CConf* array_init = nullptr);

    std::string layer_name() const override { return layer_.get_name(); }
    const LiteTensor* tensor(LiteTensorKind kind, std::size_t index) const override;
    std::optional<Value> attribute(const std::string& name) const override;

private:
    LiteTensor describe(const AITensor& tensor, std::optional<int> input_port) const;

    const AILayer& layer_;
    const CConf* array_init_;
    std::vector<LiteTensor> in_, out_, weight_, scratch_;
};

}  // namespace corvane
