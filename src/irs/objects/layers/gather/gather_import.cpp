// The imports of GATHER and GATHER_ND (TFLite) and Gather and GatherND (ONNX), the catalogue
// texts and the class records.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/base/context.hpp"
#include "formats/import_calls.hpp"
#include "formats/keras/keras_layer_view.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/gather/gather.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

// Turns the gather operators of TFLite and ONNX, and the Keras Embedding, into layer descriptions,
// and registers the Gather and GatherND classes. An importer checks what its source format allows,
// then fills in a layer type and attributes; the TFLite and ONNX ones also take over the formats
// of the call, while Embedding brings its table as a parameter. The class records at the end tie
// operator names to these importers and list the graph rewrites. A rewrite is a pair of functions,
// a test that decides whether it applies and an action that changes the graph, and the action
// relies on the test having passed.
void copy_out_formats(AILayerDescription& d, const TfliteImportCall& call) {
    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, std::const_pointer_cast<AIFormat>(f));
}

// The cast removes const without copying the format, so the description shares the object with the
// call. An entry already present under the same key is replaced.
void copy_onnx_formats(AILayerDescription& d, const OnnxImportCall& call) {
    for (const auto& [k, f] : call.formats) d.formats.insert_or_assign(k, std::const_pointer_cast<AIFormat>(f));
}

}  // namespace

// GATHER is counted with no parameters. Any other type is an error, and the version serves only
// the message.
int Gather::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "GATHER") return 0;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

// Builds one description from the operator's options. negative_from_end is not set here, unlike in
// the ONNX import.
std::vector<TfliteImportedLayer> Gather::import_tflite_layer(const TfliteImportCall& call) {
    const auto& options = get_options<tflite::GatherOptions>(call.raw_layer);
    // Only a batch_dims of 0 gathers as one table lookup per index (TFLite reads a negative one
    // from the indices' rank, which the import does not know here).
    if (options.batch_dims() != 0) throw NotImplementedError("BatchDims > 0 is not handled");
    AILayerDescription d;
    d.layer_type = AILayerType::GATHER;
    d.attributes = std::make_shared<ValueMap>();
    // The axis is stored as the model gives it, so a negative one stays negative in the attribute.
    d.attributes->insert_or_assign("orig_axis", Value(static_cast<std::int64_t>(options.axis())));
    copy_out_formats(d, call);
    return {TfliteImportedLayer{std::move(d), {}}};
}

// Unlike the TFLite import, this one names the layer after its node and marks negative indices as
// counted from the end.
std::vector<AILayerDescription> Gather::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::GATHER;
    d.attributes = std::make_shared<ValueMap>();
    // ONNX lets a node omit its axis, which then means 0.
    d.attributes->insert_or_assign("orig_axis", Value(get_onnx_param(attr, "axis", Value(std::int64_t{0})).as_int()));
    // Left out when the input's rank cannot be told, so readers have to allow for its absence.
    if (const auto rank = onnx_input_rank(call, 0)) d.attributes->insert_or_assign("onnx_rank", Value(*rank));
    // ONNX takes a negative index from the end of its axis.
    d.attributes->insert_or_assign("negative_from_end", Value(true));
    copy_onnx_formats(d, call);
    return {std::move(d)};
}

// Keras Embedding: a Gather along axis 0 of the constant table, which the importer makes the
// layer's first input (the table travels as the description's one parameter); the ids stay the
// second. The table must be (input_dim, output_dim).
std::vector<AILayerDescription> Gather::import_keras_layer(const KerasImportCall& call) {
    const KerasLayerView layer(call.raw_layer);
    if (layer.class_name() != "Embedding") throw AssertionError("Unexpected raw layer type: " + layer.class_name());
    // The fallback of 0 makes an absent dimension fail the positivity test below, together with
    // zero and negative ones.
    const std::int64_t input_dim = layer.get_int("input_dim", 0);
    const std::int64_t output_dim = layer.get_int("output_dim", 0);
    if (input_dim < 1 || output_dim < 1)
        layer.fail(fmt::format("input_dim {} and output_dim {} are not both positive", input_dim, output_dim));
    const ValueList& weights = layer.weights();
    // The count is tested first, so weights[0] is looked at only when there is exactly one entry.
    // The code below relies on fail not returning, since it dereferences that entry as an array.
    if (weights.size() != 1 || !weights[0].is_array())
        layer.fail(fmt::format("{} weight arrays where its one embeddings table is expected", weights.size()));
    const NdArray& table = *weights[0].as_array();
    // The rank is tested before the dims, so dim(1) is not asked of a table with one axis. With
    // input_dim 1000 and output_dim 16 the table must be (1000, 16); a transposed (16, 1000) stops
    // here.
    if (table.ndim() != 2 || table.dim(0) != input_dim || table.dim(1) != output_dim)
        layer.fail(fmt::format("its embeddings table is {} where (input_dim {}, output_dim {}) is expected",
                               shape_str(table.shape()), input_dim, output_dim));
    AILayerDescription d;
    d.layer_type = AILayerType::GATHER;
    d.attributes = std::make_shared<ValueMap>();
    // Axis 0 runs over the ids, so id 7 picks row 7, a vector of output_dim values.
    d.attributes->insert_or_assign("orig_axis", Value(std::int64_t{0}));
    // The rank can be stated outright because the table was just checked to have two axes.
    d.attributes->insert_or_assign("data_rank", Value(std::int64_t{2}));
    // The table enters the layer as float32, whatever type the weights were saved in.
    d.params.emplace_back(Value(std::make_shared<NdArray>(table.astype(DType::Float32))));
    return {std::move(d)};
}

void Gather::get_description(OperatorDescriptor& op_desc) {
    // Embedding has its own category and notes. The early return keeps the general text, and the
    // list of input data types that goes with it, from being applied to it.
    if (op_desc.name() == "Embedding") {
        op_desc.set_category("core layer");
        op_desc.set_description("Looks up the rows of its table at the input's ids");
        op_desc.add_notes("float ids are cast to int32 (losing any fraction), the ids of an int32 or int64 Input read "
                          "as they are (int64 taken as int32), those of a narrower integer Input cast to int32; an id "
                          "outside the table stops the network with the layer's error, its output unwritten");
        op_desc.add_notes("mask_zero: the mask is read by LSTM, GRU and SimpleRNN layers (Bidirectional of them too), "
                          "which skip the masked steps, and by GlobalAveragePooling1D, which averages the kept ones; "
                          "another reader of the mask stops by name");
        return;
    }
    op_desc.set_category("activation function");
    op_desc.set_description("Gathers values along a specified axis");
    op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
}

// As for GATHER, the operator is counted with no parameters and an unexpected type is an error.
int GatherND::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "GATHER_ND") return 0;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

// No attribute is written. The layer then reads batch_dims as 0 and negative_from_end as false, so
// folding constant inputs reports a negative index as out of range instead of counting it from the
// end.
std::vector<TfliteImportedLayer> GatherND::import_tflite_layer(const TfliteImportCall& call) {
    AILayerDescription d;
    d.layer_type = AILayerType::GATHER_ND;
    d.attributes = std::make_shared<ValueMap>();
    copy_out_formats(d, call);
    return {TfliteImportedLayer{std::move(d), {}}};
}

// Reads the one ONNX attribute that changes which axes the index tuples address: with batch_dims
// 1, a tuple's first coordinate names data axis 1, and axis 0 is shared with the indices.
std::vector<AILayerDescription> GatherND::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    const std::int64_t batch_dims = get_onnx_param(attr, "batch_dims", Value(std::int64_t{0})).as_int();
    // The constructor makes the same test; making it here as well ties the error to the node's
    // name before a description is built.
    if (batch_dims < 0)
        throw InvalidModelError(
            fmt::format("GatherND node {}: batch_dims {} is negative", call.layer_name, batch_dims));
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::GATHER_ND;
    d.attributes = std::make_shared<ValueMap>();
    // A coordinate of -1 on an axis of size 4 then reads position 3.
    d.attributes->insert_or_assign("negative_from_end", Value(true));
    // 0 is what an absent attribute reads as, so only other values are stored.
    if (batch_dims != 0) d.attributes->insert_or_assign("batch_dims", Value(batch_dims));
    copy_onnx_formats(d, call);
    return {std::move(d)};
}

void GatherND::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("activation function");
    op_desc.set_description("Gathers slices of the data at the coordinates the indices list");
    op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
}

// One layer class covers an operator from each of the three frameworks. In the rewrites below, the
// test may be called without a graph, whereas the action asserts that it has one.
const LayerClassInfo Gather::class_record{
    .name = "Gather",
    .layer_type = AILayerType::GATHER,
    .operators = {.keras = {"Embedding"}, .onnx = {"Gather"}, .tflite = {"GATHER"}},
    .construct = &construct_layer<Gather>,
    .import_keras_layer = &Gather::import_keras_layer,
    .import_onnx_layer = &Gather::import_onnx_layer,
    .import_tflite_layer = &Gather::import_tflite_layer,
    .get_tflite_params_count = &Gather::get_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &Gather::get_description,
    .get_keras_short_name = [](const OperatorDescriptor&) { return std::string("layers.Embedding"); },
    .rewrites =
        {
            {RewriteKind::OPT_RESHAPE_GATHER,
             [](AILayer& l, const AIGraph* g, AILayer*, Context*, const OptimizationObjective*) {
                 // The scalar-axis form is judged from the layer alone, so this test can pass
                 // without a graph; the three-axes view is considered only when there is one.
                 return gather_can_keep_scalar_axis(l) || (g != nullptr && gather_can_view_three_axes(l, *g));
             },
             [](AILayer& l, AIGraph* g, AILayerFactory* f, AILayer*) {
                 // The test can accept a layer with no graph, and it does not look at the factory
                 // at all, so both are checked before they are dereferenced.
                 ai_assert(g != nullptr && f != nullptr,
                           fmt::format("Gather {}: the reshape needs the graph and the factory", l.get_name()));
                 // The view takes a scalar index too, its output reshape removing the axis.
                 if (gather_can_view_three_axes(l, *g)) return gather_view_three_axes(l, *g, *f);
                 // Reached when the view does not apply, which leaves the scalar-axis form as the
                 // reason the test passed.
                 return gather_keep_scalar_axis(l, *g, *f);
             }},
            {RewriteKind::VAKASIX,
             [](AILayer& l, const AIGraph* g, AILayer*, Context*, const OptimizationObjective*) {
                 // Without a graph the merge is refused, because the helper takes the graph by
                 // reference.
                 return g != nullptr && gather_can_merge_unsqueeze(l, *g);
             },
             [](AILayer& l, AIGraph* g, AILayerFactory*, AILayer*) {
                 ai_assert(g != nullptr, fmt::format("Gather {}: the merge needs the graph", l.get_name()));
                 return gather_merge_unsqueeze(l, *g);
             }},
            {RewriteKind::RAMEVOK,
             [](AILayer& l, const AIGraph* g, AILayer*, Context*, const OptimizationObjective*) {
                 // Two independent ways to qualify: holding the indices in the model's order needs
                 // the graph, transposing the output is judged from the layer alone.
                 return (g != nullptr && gather_can_hold_indices_in_model_order(l, *g)) || gather_can_transpose_output(l);
             },
             [](AILayer& l, AIGraph* g, AILayerFactory* f, AILayer*) {
                 ai_assert(g != nullptr && f != nullptr,
                           fmt::format("Gather {}: the transpose needs the graph and the factory", l.get_name()));
                 // Indices held in the model's order make the transpose needless.
                 if (gather_can_hold_indices_in_model_order(l, *g)) return gather_hold_indices_in_model_order(l, *g);
                 // The fallback, taken when the indices cannot be held in the model's order.
                 return gather_transpose_output(l, *g, *f);
             }},
            {RewriteKind::KODOPOD,
             [](AILayer& l, const AIGraph* g, AILayer*, Context* c, const OptimizationObjective*) {
                 // The split has no ONNX node: an export keeps the gathers.
                 if (!c) c = l._context();
                 // A caller may pass no context, in which case the layer's own is used. If that is
                 // null too, the export test is skipped and the graph alone decides.
                 if (c && c->get_command() == Command::EXPORT_ONNX) return false;
                 return g != nullptr && gather_can_convert_to_split(l, *g);
             },
             [](AILayer& l, AIGraph* g, AILayerFactory* f, AILayer*) {
                 ai_assert(g != nullptr && f != nullptr,
                           fmt::format("Gather {}: the split needs the graph and the factory", l.get_name()));
                 // This action does not repeat the test for an ONNX export, so it depends on the
                 // test having been asked first.
                 return gather_convert_to_split(l, *g, *f);
             }},
        },
    .bases = {&DataMovementLayer::class_record},
};

// Has no Keras operator, and a single rewrite, which replaces the layer by a plain Gather where
// the graph allows it.
const LayerClassInfo GatherND::class_record{
    .name = "GatherND",
    .layer_type = AILayerType::GATHER_ND,
    .operators = {.onnx = {"GatherND"}, .tflite = {"GATHER_ND"}},
    .construct = &construct_layer<GatherND>,
    .import_onnx_layer = &GatherND::import_onnx_layer,
    .import_tflite_layer = &GatherND::import_tflite_layer,
    .get_tflite_params_count = &GatherND::get_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &GatherND::get_description,
    .rewrites =
        {
            {RewriteKind::SEPIRID,
             [](AILayer& l, const AIGraph* g, AILayer*, Context*, const OptimizationObjective*) {
                 // The null test has to come first, since the graph is dereferenced for the
                 // helper.
                 return g != nullptr && gather_nd_can_convert_to_gather(l, *g);
             },
             [](AILayer& l, AIGraph* g, AILayerFactory* f, AILayer*) {
                 // The test covers the graph but is not given the factory, so this is the first
                 // place where a null factory is noticed.
                 ai_assert(g != nullptr && f != nullptr,
                           fmt::format("GatherND {}: the conversion needs the graph and the factory", l.get_name()));
                 return gather_nd_convert_to_gather(l, *g, *f);
             }},
        },
    .bases = {&DataMovementLayer::class_record},
};

}  // namespace corvane
