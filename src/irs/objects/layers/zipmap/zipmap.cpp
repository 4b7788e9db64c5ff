/*
 * Lets the ONNX import leave out a ZipMap node when its single output is also an output of the
 * model, and refuses it otherwise. The class record at the end ties the operator name to
 * import_onnx_layer, which returns an empty list of layers on success and throws in the other
 * cases. The constructor builds on Identity and only changes the layer type.
 */
#include "irs/objects/layers/zipmap/zipmap.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/operator_descriptor.hpp"

namespace corvane {

namespace {

// The description is taken by value, so the retyped copy leaves the caller's own unchanged.
AILayerDescription as_zipmap(AILayerDescription d) {
    d.layer_type = AILayerType::ZIPMAP;
    return d;
}

// A value that is not a list holds nothing, so the import then ends in the refusal and not in a
// dropped layer.
bool zipmap_holds(const Value& list, const std::string& name) {
    if (!list.is_list()) return false;
    for (const Value& v : list.as_list())
        if (v.is_string() && v.as_string() == name) return true;
    return false;
}

}  // namespace

// AILayer is a virtual base, so this most derived class has to initialise it itself; the arguments
// Identity has for it are ignored. Both initialisers therefore get the ZIPMAP type.
ZipMap::ZipMap(AILayerDescription description)
    : AILayer(as_zipmap(description), {}, ValueMap{}), Identity(as_zipmap(description)) {}

std::vector<AILayerDescription> ZipMap::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& info = call.layer_info.as_map();
    // The node's named outputs (a map of name to shape).
    const Value& outputs = info.at("output_tensors");
    const Value& model_outputs = info.at("model_outputs");
    // The name is read through begin() below, which needs an entry to be there.
    if (!outputs.is_map() || outputs.as_map().size() != 1)
        throw ValueError("one output expected");
    const std::string& out = outputs.as_map().begin()->first;
    if (!zipmap_holds(model_outputs, out))
        throw NotImplementedError(fmt::format("ZipMap: its maps ('{}') feed further nodes (only a ZipMap writing a "
                                              "graph output is dropped, that output being the probability tensor)",
                                              out));
    return {};
}

const LayerClassInfo ZipMap::class_record{
    .name = "ZipMap",
    .layer_type = AILayerType::ZIPMAP,
    .operators = {.onnx = {"ZipMap"}},
    .construct = &construct_layer<ZipMap>,
    .import_onnx_layer = &ZipMap::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            // For other toolboxes the descriptor stays as it came.
            if (op_desc.toolbox() != DLFramework::ONNX) return;
            op_desc.set_category("onnx.ml");
            op_desc.set_description("ZipMap layer");
            op_desc.set_input_data_types(std::vector<std::string>{"float32"});
            op_desc.add_notes(std::vector<std::string>{
                "dropped when it writes a graph output: that output is the probability tensor (one column per "
                "class, in the classifier's label order), not a sequence of maps",
                "a ZipMap whose maps feed further nodes is refused"});
        },
    .bases = {&Identity::class_record},
};

}  // namespace corvane
