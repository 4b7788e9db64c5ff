// The layer factory: the one place that maps a layer type, or a model format's operator name,
// to the layer class that implements it.
//
// Every layer class is listed once, in `standard_layer_classes()` (no self-registration: a
// static library would drop it). A class is held as an `AILayerClass` value: its name, its
// layer type (if it has one), how to construct it and its class-level answers. A class that is
// not built yet is still listed, with the operator names it will answer; creating a layer of it
// raises NotImplementedError naming the class.
//
// Callers that rewrite layers receive the factory as an `AILayerFactory*`; the tables are
// filled once and never change.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/objects/ai_layer.hpp"
#include "irs/objects/ai_layer_type.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "irs/objects/dl_framework.hpp"
#include "irs/objects/value.hpp"

namespace corvane {

class Context;
class Logger;

// Receives each debug line of the factory, already formatted.
using FactoryLog = std::function<void(const std::string&)>;

// A layer class as a value.
struct AILayerClass {
    using Construct = std::function<AILayerPtr(AILayerDescription)>;

    std::string name;                       // "Conv2D"
    std::optional<AILayerType> layer_type;  // its key in the type map; none for list-only classes
    // Builds a layer from the eight description values (the class sets its own type). Empty
    // for a class that is not built yet.
    Construct construct;

    // Class-level answers.
    std::function<std::vector<std::string>(DLFramework)> get_supported_layers;
    std::function<void(CustomLayersInformation*, const std::string&, bool, Context*, Logger*)>
        add_supported_keras_custom_objects;
    std::function<void(CustomLayersInformation*, bool)> add_equivalence_to_custom_objects;
    std::function<void(CustomLayersInformation*)> add_keras_tensorflow_op_layer;
    std::function<std::vector<std::string>()> get_supported_tf_custom_layer;
    std::function<LambdaOperators()> get_lambda_operators;
    std::function<std::vector<CConf>()> get_lite_apis;

    bool is_built() const { return static_cast<bool>(construct); }
    // The class's text form in messages: "corvane::Conv2D".
    std::string str() const { return "corvane::" + name; }
};

// Operator names of one class per model format.
struct LayerOperatorNames {
    std::vector<std::string> keras, onnx, tflite;
    const std::vector<std::string>& of(DLFramework framework) const;
};

// A class that is not built yet: it answers `names`, registers nothing, and construction
// raises NotImplementedError "layer class <name>" (the driver shows "NOT IMPLEMENTED: ...").
AILayerClass pending_layer_class(std::string name, std::optional<AILayerType> layer_type, LayerOperatorNames names);

// A built class T: construction through make_layer<T>(description) (when T is constructible
// from a description), answers from T's static class-level operations.
template <typename T>
AILayerClass built_layer_class(std::string name, std::optional<AILayerType> layer_type);

// Which list a class stands in (1-based position; 0: not in that list).
struct LayerClassRow {
    AILayerClass cls;
    int regular = 0;
    int training = 0;
};

// Every layer class, in load order.
const std::vector<LayerClassRow>& standard_layer_classes();

// One row per framework operator: name -> class, in walk order.
using FrameworkOperatorMap = OrderedMap<std::string, const AILayerClass*>;

class AILayerFactory {
public:
    // The standard tables.
    AILayerFactory();
    // Tables built from other rows (for tools that register extra classes, and tests).
    explicit AILayerFactory(std::vector<LayerClassRow> rows);
    // The tables point into the rows: a factory is never copied.
    AILayerFactory(const AILayerFactory&) = delete;
    AILayerFactory& operator=(const AILayerFactory&) = delete;
    // The standard factory, made once. It has no mutating operation: the reference is
    // non-const only so that it can be handed on as the `AILayerFactory*` of layer rewrites.
    static AILayerFactory& standard();

    // ---- tables ----
    const std::vector<const AILayerClass*>& _subclasses() const { return subclasses_; }
    const std::vector<const AILayerClass*>& _odl_subclasses() const { return odl_subclasses_; }
    const std::map<AILayerType, const AILayerClass*>& _enum_to_class() const { return enum_to_class_; }
    const std::vector<LayerClassRow>& rows() const { return rows_; }

    // ---- creation ----
    // A new layer of the class registered for description.layer_type. AssertionError
    // "{} passed as layer type: {}" for a value that is no member; KeyError carrying the
    // member when no class is registered (MATMUL, STRIDED_SLICE); NotImplementedError naming
    // the class when it is not built yet. Errors of the constructor pass unchanged.
    AILayerPtr create_layer(AILayerDescription description) const;
    AILayerPtr create_layer(std::string name, AILayerType layer_type, std::optional<std::string> original_layer_type,
                            std::vector<ParamEntry> params, std::optional<std::int64_t> original_id,
                            ValueMapPtr attributes, AIFormatMap formats, std::vector<std::string> corresponding_name,
                            LayerShapes shapes) const;
    // The class for an operator of a model format (KeyError naming the operator when no class
    // handles it), and a layer of it.
    const AILayerClass& get_layer_class(DLFramework dl_framework, const std::string& operator_name,
                                        bool enable_odl) const;
    AILayerPtr create_layer_for_operator(DLFramework dl_framework, const std::string& operator_name,
                                         AILayerDescription description, bool enable_odl = false) const;

    // ---- framework queries (walk: the regular list, then the training list when switched on) ----
    // AssertionError "Layer {N} supported by {C} and {old}" for a name claimed twice.
    FrameworkOperatorMap get_dl_layer_int_layer(DLFramework dl_framework, bool enable_odl) const;
    // Lets every class register its Keras needs in `bohipuk`; the training list is walked in
    // developer mode. One debug line per class before its three calls.
    void get_supported_keras_custom_objects(bool is_keras_3, CustomLayersInformation* bohipuk,
                                            const std::string& h5_file, Context* context, Logger* logger,
                                            const FactoryLog& debug = {}) const;
    std::vector<std::string> get_supported_tf_custom_layer(bool enable_odl) const;
    // A later class's parser replaces an earlier one of the same name. AssertionError
    // "get_lambda_operators not overriden by {}" when a class does not refine the operation.
    LambdaOperators get_lambda_operators(bool enable_odl, Logger* logger, const FactoryLog& debug = {}) const;
    // Sorted by "name" (stable; KeyError "name" for an item without it).
    std::vector<CConf> get_lite_apis(bool enable_odl) const;

private:
    std::vector<const AILayerClass*> walk(bool enable_odl) const;
    void build_tables();

    std::vector<LayerClassRow> rows_;
    std::vector<const AILayerClass*> subclasses_;
    std::vector<const AILayerClass*> odl_subclasses_;
    std::map<AILayerType, const AILayerClass*> enum_to_class_;
};

// ---- template definition ----

namespace factory_detail {
template <typename T>
std::vector<std::string> supported_layers(DLFramework f) {
    if constexpr (requires { T::get_supported_layers(f); }) return T::get_supported_layers(f);
    else return T::get_supported_layers(std::string(ai_enum_name(f)));
}
template <typename T>
LambdaOperators lambda_operators() {
    if constexpr (std::is_void_v<decltype(T::get_lambda_operators())>) {
        T::get_lambda_operators();  // the base refuses
        return {};
    } else {
        return T::get_lambda_operators();
    }
}
}  // namespace factory_detail

template <typename T>
AILayerClass built_layer_class(std::string name, std::optional<AILayerType> layer_type) {
    AILayerClass c;
    c.name = std::move(name);
    c.layer_type = layer_type;
    if constexpr (std::is_constructible_v<T, AILayerDescription>) {
        c.construct = [](AILayerDescription d) -> AILayerPtr { return make_layer<T>(std::move(d)); };
    }
    c.get_supported_layers = [](DLFramework f) { return factory_detail::supported_layers<T>(f); };
    c.add_supported_keras_custom_objects = [](CustomLayersInformation* b, const std::string& h5, bool k3, Context* ctx,
                                              Logger* log) { T::add_supported_keras_custom_objects(b, h5, k3, ctx, log); };
    c.add_equivalence_to_custom_objects = [](CustomLayersInformation* b, bool k3) {
        T::add_equivalence_to_custom_objects(b, k3);
    };
    c.add_keras_tensorflow_op_layer = [](CustomLayersInformation* b) { T::add_keras_tensorflow_op_layer(b); };
    c.get_supported_tf_custom_layer = [] { return T::get_supported_tf_custom_layer(); };
    c.get_lambda_operators = [] { return factory_detail::lambda_operators<T>(); };
    c.get_lite_apis = [] { return T::get_lite_apis(); };
    return c;
}

}  // namespace corvane
