// TFLite UNIDIRECTIONAL_SEQUENCE_RNN (float): input (batch, steps, features), or (steps, batch,
// features) with time_major, weights (units, features), recurrent weights (units, units), bias
// (units), hidden state (a variable tensor the framework starts at zero). Held in the operator's layout of the RNN kernel: W (1, units,
// features), R (1, units, units), B (1, 2 units) with a zero recurrent half.
#include <algorithm>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/rnn/rnn_layers.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// Turns one TFLite sequence RNN operator into a single RNN layer description plus the arrays it
// holds. The import works in two stages: it checks types, quantisation and the hidden state first,
// and only then reads the constants, checks their shapes against each other and recasts them with
// a leading axis of one. Units and features are taken from the shape of the weights, not from the
// operator's options. Shapes and formats go into the description under the keys W, R and B, while
// the values travel beside it as a list of records in that same order. The layer is set to return
// its full sequence and no separate last state.
constexpr const char* kSequenceRnn = "UNIDIRECTIONAL_SEQUENCE_RNN";

// Takes the array by value and moves it into shared storage under "values", the key the ONNX
// export looks up in each parameter record.
ValueMapPtr record_of(NdArray array) {
    auto rec = std::make_shared<ValueMap>();
    rec->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(array))));
    return rec;
}

}  // namespace

int Rnn::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == kSequenceRnn) return 4;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

// Keeps the operator's order and only validates it. A negative index, TFLite's mark for an omitted
// optional tensor, is refused for inputs 0 to 3; the hidden state at 4 is not checked here, and
// the import accepts a null one.
std::vector<std::int64_t> Rnn::reorder_input_tensors(const std::string& layer_type, std::vector<std::int64_t> input_tensors) {
    if (input_tensors.size() != 5)
        throw InvalidModelError(fmt::format("{} with {} inputs (input, weights, recurrent weights, bias, hidden state "
                                            "expected)",
                                            layer_type, input_tensors.size()));
    for (std::size_t k = 0; k < 4; ++k)
        if (input_tensors[k] < 0) throw InvalidModelError(fmt::format("{} without its input {}", layer_type, k));
    return input_tensors;
}

std::vector<TfliteImportedLayer> Rnn::import_tflite_layer(const TfliteImportCall& call) {
    const TfliteHelper& helper = call.tflite_helper;
    const Context& context = call.context;
    const std::string type = helper.get_layer_type(call.model, call.raw_layer);
    if (type != kSequenceRnn) throw AssertionError(fmt::format("Unexpected layer type: {}", type));
    // The options are a union in the TFLite schema, so they are read as SequenceRNNOptions only
    // once the operator type is confirmed.
    const auto& options = get_options<tflite::SequenceRNNOptions>(call.raw_layer);
    const std::vector<const tflite::Tensor*> in = extract_tensors(call.model, call.raw_layer.inputs());
    if (in.size() != 5 || !in[0] || !in[1] || !in[2] || !in[3])
        throw InvalidModelError(fmt::format("{} without its input, weights, recurrent weights and bias", type));
    // Every refusal before the first read. The hybrid form: int8 weights and recurrent weights
    // (one scale each, zero point 0) beside a float input and bias, the framework quantising the
    // input and the state at each step.
    const bool use_tf = use_tf_formats(context);
    // Both matrices have to be int8: with just one of them quantised this is false, and the loop
    // below then refuses the int8 input.
    const bool hybrid = use_tf && helper.get_dtype(*in[1]) == "int8" && helper.get_dtype(*in[2]) == "int8";
    for (std::size_t k = 0; k < 4; ++k) {
        const std::string dtype = helper.get_dtype(*in[k]);
        if (dtype != "float32" && !(hybrid && (k == 1 || k == 2)))
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {} with {} input {} (float32, or int8 weights and "
                                                  "recurrent weights beside a float32 input and bias)",
                                                  type, dtype, k));
    }
    if (hybrid)
        for (std::size_t k : {std::size_t{1}, std::size_t{2}}) {
            const auto* q = in[k]->quantization();
            // Absent quantisation or an absent scale list counts as 0 scales and throws just
            // below, so q and its scale can be dereferenced after that check.
            const std::size_t scales = q && q->scale() ? q->scale()->size() : 0;
            if (scales != 1)
                throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {} with int8 input {} of {} scales (the hybrid "
                                                      "kernel takes one scale per tensor)",
                                                      type, k, scales));
            // A missing or empty zero point list is read as 0, that is, as symmetric.
            const std::int64_t zero = q->zero_point() && q->zero_point()->size() > 0 ? q->zero_point()->Get(0) : 0;
            if (zero != 0)
                throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {} with int8 input {} of zero point {} (the "
                                                      "hybrid kernel takes symmetric weights, zero point 0)",
                                                      type, k, zero));
            // Written as a negated comparison so that a NaN scale is refused along with zero and
            // negative ones.
            if (!(q->scale()->Get(0) > 0.0f))
                throw InvalidModelError(fmt::format("{}: int8 input {} of scale {}", type, k, q->scale()->Get(0)));
        }
    // TFLite's interpreter refuses a variable tensor with a buffer, and its kernel writes the state
    // into the tensor at every step: a hidden state holding data is no model it runs.
    if (in[4] && !call.model.tensor_data(*in[4]).empty())
        throw InvalidModelError(fmt::format("{}: the hidden state (input 4, '{}') holds constant data; TFLite takes a "
                                            "variable tensor without a buffer there, which it starts at zero",
                                            type, in[4]->name() ? in[4]->name()->str() : std::string()));
    std::string activation = helper.get_nl(static_cast<int>(options.fused_activation_function()));
    // Renamed before the lookup, since the list below holds "linear" and not "none".
    if (activation == "none") activation = "linear";
    static const std::vector<std::string> known = {"tanh", "relu", "sigmoid", "linear", "relu6", "relu_n1_to_1", "sign_bit"};
    if (std::find(known.begin(), known.end(), activation) == known.end())
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {} with the fused activation {}", type, activation));
    // Gives input k as a constant array in the type the layer holds, and throws when the model
    // supplies no data for it, as when the weights are computed at run time.
    auto array_of = [&](std::size_t k) {
        auto a = extract_array(helper, context, call.model, *in[k]);
        if (!a) throw InvalidModelError(fmt::format("{}: input {} holds no constant data", type, k));
        // A hybrid layer's weights stay the model's int8 codes.
        return hybrid && (k == 1 || k == 2) ? a->astype(DType::Int8) : a->astype(DType::Float32);
    };
    NdArray w = array_of(1), r = array_of(2), b = array_of(3);
    if (w.ndim() != 2) throw InvalidModelError(fmt::format("{}: weights of shape {}, not a matrix", type, shape_str(w.shape())));
    const std::int64_t units = w.dim(0), features = w.dim(1);
    if (r.shape() != NdShape{units, units})
        throw InvalidModelError(fmt::format("{}: recurrent weights of shape {} for {} units", type, shape_str(r.shape()), units));
    // Only the number of values is compared, so a bias of shape (1, units) passes as well as
    // (units).
    if (b.size() != units)
        throw InvalidModelError(fmt::format("{}: a bias of {} values for {} units", type, b.size(), units));
    std::vector<double> bias = b.to_doubles();
    // The operator's B is the input bias followed by the recurrent bias, and the added zeros are
    // the second half: for 3 units, (1, 2, 3) becomes (1, 2, 3, 0, 0, 0).
    bias.resize(static_cast<std::size_t>(2 * units), 0.0);

    TfliteImportedLayer out;
    AILayerDescription& d = out.first;
    d.layer_type = AILayerType::RNN;
    const AIFormatPtr& f32 = AIFormat::get_default_float32();
    using M = AIShapeMap;
    // Registers one parameter's shape, format and values together. The shape has to be taken
    // before the array is moved into its record, and the order of the calls matters because the
    // ONNX export names its three parameter records _W, _R and _B by position.
    auto add = [&](const char* key, NdArray a, ShapeMap m, AIFormatPtr f) {
        d.shapes.weight_dl.insert_or_assign(key, std::make_shared<AIShape>(a.shape(), std::move(m)));
        d.formats.insert_or_assign(key, std::move(f));
        out.second.push_back(record_of(std::move(a)));
    };
    // With 4 units and 3 features, W is held as (1, 4, 3), R as (1, 4, 4) and B as (1, 8). Hybrid
    // weights take the format derived from their own tensor, which goes with the int8 codes kept
    // above.
    add("W", w.reshape({1, units, features}), {M::H, M::W, M::CH}, hybrid ? get_tflite_param_format(in[1], helper, context) : f32);
    add("R", r.reshape({1, units, units}), {M::H, M::W, M::CH}, hybrid ? get_tflite_param_format(in[2], helper, context) : f32);
    // The bias is float32 in the hybrid form too, as the type check above requires.
    add("B", NdArray::from_doubles(bias, {1, 2 * units}, DType::Float32), {M::H, M::CH}, f32);
    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
    d.attributes = std::make_shared<ValueMap>(ValueMap{
        {"num_units", Value(units)},
        {"n_features", Value(features)},
        {"activation_nl", Value(activation)},
        {"return_sequences", Value(true)},
        {"return_state", Value(false)},
        {"stateful", Value(false)},
        {"go_backwards", Value(false)},
        {"use_bias", Value(true)},
        {"held_weights", Value(true)},
        {"num_outputs", Value(std::int64_t{1})},
        {"cell_clip", Value(3e38)},
    });
    // (steps, batch, features) in and (steps, batch, units) out.
    if (options.time_major()) d.attributes->insert_or_assign("time_major", Value(true));
    // Both keys are added for a hybrid layer only; a float layer carries neither.
    if (hybrid) {
        d.attributes->insert_or_assign("hybrid", Value(true));
        d.attributes->insert_or_assign("asymmetric_quantize_inputs", Value(options.asymmetric_quantize_inputs()));
    }
    return {out};
}

}  // namespace corvane
