// The run's registry of user custom layers and of the custom objects that loading a Keras
// model needs: the user's description file (equivalences with TensorFlow operators or other
// layers, user code, output shapes, C files), the Keras custom objects, the layer classes of
// TensorflowOpLayer operators, the parsers of lambda operators and the custom-layer C
// functions. One instance per run, held by the IR container; layers hold it as `_custom_layers_info`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/ai_enum.hpp"
#include "irs/objects/ai_c_functions.hpp"
#include "irs/objects/ai_object.hpp"
#include "core/value.hpp"

namespace corvane {

// A user layer's description, shared: the map stored in both registries is one object, and the
// path rewrites made while reading are seen through every holder.
using CustomLayerDescription = std::shared_ptr<nlohmann::ordered_json>;
using CustomLayerDescriptions = OrderedMap<std::string, CustomLayerDescription>;
// Parses one lambda operator of a Keras model.
using LambdaOperatorParser = std::function<Value(const Value&)>;
using LambdaOperators = OrderedMap<std::string, LambdaOperatorParser>;
using LambdaOperatorsPtr = std::shared_ptr<LambdaOperators>;

#define CORVANE_CUSTOM_LAYERS_OBJECTS_MEMBERS(X)                                              \
    X(INCOMPLETE_MODEL) X(KERAS_CUSTOM_OBJECTS) X(LAMBDA_OPERATORS) X(LAYERS_EQUIVALENCES) \
    X(TENSORFLOW_OP_LAYERS) X(USER_CUSTOM_OBJECTS) X(C_FUNCTIONS)
CORVANE_AI_ENUM(CustomLayersInformationObjects, CORVANE_CUSTOM_LAYERS_OBJECTS_MEMBERS);

class CustomLayersInformation : public AIObject {
public:
    using Objects = CustomLayersInformationObjects;
    // Name prefixes of the custom-layer C functions, in this order.
    static const OrderedMap<std::string, std::string>& C_FUNCTIONS_PREFIX();

    CustomLayersInformation();

    // Reads the description file. Failures are InvalidCustomLayerImplementation (a file that
    // is not JSON: nlohmann's parse error); what was read before a failure stays stored.
    void initialize(const std::string& custom_layer_json, const std::vector<std::string>& suppoprted_tf_operators);

    // Keras custom objects: name -> the object loading uses (the tool's own class name).
    void add_keras_custom_object(const std::string& name, Value obj);
    const OrderedMap<std::string, Value>& get_keras_custom_objects() const { return keras_custom_objects_; }
    // TensorflowOpLayer operator -> the name of the layer class that handles it.
    void add_keras_tensorflow_op_layer(const std::string& op_name, const std::string& ai_layer_type);
    // NotImplementedError "TensorflowOpLayer with {} not supported" when nothing registered it.
    const std::string& get_ai_layer(const std::string& op_name) const;
    const OrderedMap<std::string, std::string>& get_tensorflow_op_layers() const { return tensorflow_op_layers_; }

    // (user layer name, description) of each description whose "op", else "layer", equals
    // `value`, in reading order.
    std::vector<std::pair<std::string, CustomLayerDescription>> get_layer_equivalences(const std::string& value) const;
    const CustomLayerDescriptions& get_layers_equivalences() const { return layers_equivalences_; }
    const CustomLayerDescriptions& get_user_custom_objects() const { return user_custom_objects_; }

    // The map itself replaces the former one.
    void set_lambda_operators(LambdaOperatorsPtr lambda_operators) { lambda_operators_ = std::move(lambda_operators); }
    const LambdaOperatorsPtr& get_lambda_operators() const { return lambda_operators_; }

    bool is_incomplete_model() const { return incomplete_model_; }

    // The registry writes nothing into the serialised IR.
    void to_ir(const nlohmann::ordered_json& _builder) const {}

    // ---- custom-layer C files and functions ----
    AICFunctions& _c_functions() { return c_functions_; }
    const AICFunctions& _c_functions() const { return c_functions_; }
    std::vector<CFunction> add_custom_layer_c_file(const std::string& custom_layer_c_file);
    std::vector<CFunction> _parse_c_file(const std::string& custom_layer_c_file);
    std::vector<std::string> get_custom_layer_c_files() const;
    void function_add(const std::string& func_name, const std::optional<std::string>& func_signature = std::nullopt);
    bool has_function(const std::string& func_name) const;
    // No files: {AICFunctions::LAYERS}; an empty list is passed on as it is.
    std::vector<std::string> function_render(const std::optional<std::vector<std::string>>& from_files = std::nullopt,
                                             bool from_only = false) const;

private:
    bool incomplete_model_ = false;
    OrderedMap<std::string, Value> keras_custom_objects_;
    LambdaOperatorsPtr lambda_operators_;
    CustomLayerDescriptions layers_equivalences_;
    OrderedMap<std::string, std::string> tensorflow_op_layers_;
    CustomLayerDescriptions user_custom_objects_;
    AICFunctions c_functions_;
};

}  // namespace corvane
