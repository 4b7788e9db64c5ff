// TFLite import of UNIDIRECTIONAL_SEQUENCE_LSTM and BIDIRECTIONAL_SEQUENCE_LSTM, the class's description and its record.
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/lstm/lstm.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// These names are compared with the type string from the TFLite helper and also appear in the
// error messages.
constexpr const char* kSequenceLstm = "UNIDIRECTIONAL_SEQUENCE_LSTM";
constexpr const char* kBidirectionalLstm = "BIDIRECTIONAL_SEQUENCE_LSTM";
// Both counts include the input sequence at position 0. One direction of the 48-input operator is
// later viewed through the same 24 slots, so the two operators share one import routine.
constexpr std::size_t kInputs = 24;
constexpr std::size_t kBidirectionalInputs = 48;

// The inputs the layer cannot do without, with what each one is.
const std::vector<std::pair<int, const char*>>& required_inputs() {
    // The numbers are slots of the 24-input form; the bidirectional operator translates them
    // through direction_slots first. Peepholes (9 to 11) are left out because they are optional,
    // and projection (16, 17) and normalisation (20 to 23) because import_tflite_direction refuses
    // them when present.
    static const std::vector<std::pair<int, const char*>> inputs = {
        {1, "input-to-input weights (a CIFG LSTM without input gate is not supported)"},
        {2, "input-to-forget weights"},
        {3, "input-to-cell weights"},
        {4, "input-to-output weights"},
        {5, "recurrent-to-input weights (a CIFG LSTM without input gate is not supported)"},
        {6, "recurrent-to-forget weights"},
        {7, "recurrent-to-cell weights"},
        {8, "recurrent-to-output weights"},
        {12, "input gate bias (a CIFG LSTM without input gate is not supported)"},
        {13, "forget gate bias"},
        {14, "cell gate bias"},
        {15, "output gate bias"},
        {18, "output state"},
        {19, "cell state"}};
    return inputs;
}

// The cast to unsigned char is needed because toupper is undefined for a negative char value other
// than EOF.
std::string to_upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

ValueMapPtr record_of(NdArray array) {
    auto rec = std::make_shared<ValueMap>();
    // The array is moved into the record, so a caller that still needs its shape must read it
    // before the call.
    rec->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(array))));
    return rec;
}

double first_scale(const tflite::Tensor& t) {
    // A result of 0.0 stands for a tensor without quantisation or without scales. Only the first
    // scale is read, so a per-channel tensor has to be detected separately by its number of
    // scales.
    const auto q = _get_quantization(t);
    return q && !q->scales.empty() ? q->scales[0] : 0.0;
}

// The quantisation of a state input as an attribute: [type, scale, zero point].
Value state_format(const TfliteHelper& helper, const tflite::Tensor& t) {
    const auto q = _get_quantization(t);
    // A state without quantisation gives scale 0 and zero point 0, so a plain float state becomes
    // [float32, 0, 0].
    ValueList out{Value(helper.get_dtype(t)), Value(q && !q->scales.empty() ? q->scales[0] : 0.0),
                  Value(q && !q->zero_points.empty() ? static_cast<std::int64_t>(q->zero_points[0]) : std::int64_t{0})};
    return Value(std::move(out));
}

// What the integer kernel needs of an int8 model, refused by name before anything is read
// at a wrong scale: an int16 cell state at a power-of-two scale, the hidden state in the
// output's format, and each gate's bias at input scale x that gate's weight scale.
void check_int8_model(const TfliteHelper& helper, const std::vector<const tflite::Tensor*>& in,
                      const tflite::Tensor& out) {
    const std::string in_type = helper.get_dtype(*in[0]);
    // Other input types, float32 among them, leave here with nothing checked. From here on the
    // input is int8, uint8 or int16, and uint8 is refused next.
    if (in_type != "int8" && in_type != "uint8" && in_type != "int16") return;
    if (in_type == "uint8") throw NotImplementedError("LSTM with uint8 input: only int8 quantised LSTMs are supported");
    // 16-bit activations with 8-bit weights (TFLite's 16x8 quantisation): symmetric 16-bit
    // input, hidden state and output, 8-bit weights, 64-bit (or 32-bit) biases.
    const bool wide = in_type == "int16";
    // Used only to name the scheme in the messages, since both schemes share the checks on cell
    // state, hidden state and bias.
    const char* kind = wide ? "16x8" : "int8";
    if (wide) {
        // The three tensors that carry activations between steps must be symmetric int16. A
        // missing zero point counts as 0, while a missing scale is refused.
        for (const auto& [t, what] : {std::pair{in[0], "input"}, std::pair{in[18], "output state"}, std::pair{&out, "output"}}) {
            const auto q = _get_quantization(*t);
            if (helper.get_dtype(*t) != "int16")
                throw NotImplementedError(fmt::format("16x8 LSTM whose {} is {}, not int16", what, helper.get_dtype(*t)));
            // Written as a negated comparison so that a NaN scale is refused along with zero and
            // negative ones.
            if (!q || q->scales.empty() || !(q->scales[0] > 0))
                throw NotImplementedError(fmt::format("16x8 LSTM whose {} has no scale", what));
            if (!q->zero_points.empty() && q->zero_points[0] != 0)
                throw NotImplementedError(
                    fmt::format("16x8 LSTM whose {} has zero point {} (only symmetric int16)", what, q->zero_points[0]));
        }
        // Slots 1 to 4 are the input weights and 5 to 8 the recurrent weights, in gate order
        // input, forget, cell, output.
        for (int k = 1; k <= 8; ++k)
            if (helper.get_dtype(*in[static_cast<std::size_t>(k)]) != "int8")
                throw NotImplementedError(fmt::format("16x8 LSTM whose weights (input {}) are {}, not int8", k,
                                                      helper.get_dtype(*in[static_cast<std::size_t>(k)])));
    }
    const tflite::Tensor& cell = *in[19];
    const double cell_scale = first_scale(cell);
    int exponent = 0;
    // frexp returns a mantissa in [0.5, 1), and exactly 0.5 for a power of two. A scale of 2^-11
    // is 0.5 x 2^-10 and passes; 0.0005 is 0.512 x 2^-10 and is refused. A missing scale leaves
    // the mantissa at 0.0, which is refused as well.
    const double mantissa = cell_scale > 0 ? std::frexp(cell_scale, &exponent) : 0.0;
    if (helper.get_dtype(cell) != "int16" || mantissa != 0.5)
        throw NotImplementedError(fmt::format(
            "{} LSTM whose cell state is {} with scale {:.6g}: the cell state must be int16 with a power-of-two scale",
            kind, helper.get_dtype(cell), cell_scale));
    const tflite::Tensor& hidden = *in[18];
    const auto qh = _get_quantization(hidden), qo = _get_quantization(out);
    // Scales are compared exactly, not within a tolerance, because the output of one step is the
    // hidden state of the next and no rescaling is expected between them. An empty scale or
    // zero-point list on either side makes the formats count as different.
    const bool same = qh && qo && !qh->scales.empty() && !qo->scales.empty() && qh->scales[0] == qo->scales[0] &&
                      !qh->zero_points.empty() && !qo->zero_points.empty() && qh->zero_points[0] == qo->zero_points[0] &&
                      helper.get_dtype(hidden) == helper.get_dtype(out);
    if (!same)
        throw NotImplementedError(fmt::format("{} LSTM whose output-state format differs from the output's format", kind));
    const double in_scale = first_scale(*in[0]);
    static const char* gates[] = {"input", "forget", "cell", "output"};
    // Gate g finds its input weights at slot 1 + g, its recurrent weights at 5 + g and its bias at
    // 12 + g, because the three groups share one gate order. The cell gate, g = 2, reads slots 3,
    // 7 and 14.
    for (int g = 0; g < 4; ++g) {
        const tflite::Tensor& w = *in[1 + g];
        const tflite::Tensor& b = *in[12 + g];
        // The frameworks' integer LSTM kernels read one scale per matrix, and a per-channel
        // matrix has none to them (scale 0: every gate input 0, an output of zeros whatever the
        // weights), so there is nothing to compute that the model's framework computes.
        static const char* kNoFrameworkResult =
            "TFLite's and TFLite Micro's LSTM kernels take one scale per matrix and read a per-channel one as 0 "
            "(an output of zeros), so no framework result exists to match";
        const auto qw = _get_quantization(w);
        // Exactly one scale is required, so a matrix without quantisation is refused here too,
        // under the same message.
        if (!qw || qw->scales.size() != 1)
            throw NotImplementedError(fmt::format("{} LSTM with per-channel weights (the {} gate's input weights): {}",
                                                  kind, gates[g], kNoFrameworkResult));
        const auto qr = _get_quantization(*in[5 + g]);
        if (!qr || qr->scales.size() != 1)
            throw NotImplementedError(fmt::format("{} LSTM with per-channel weights (the {} gate's recurrent weights): {}",
                                                  kind, gates[g], kNoFrameworkResult));
        // Bias values are added to products of input and weight, so they must be in the same unit.
        // An input scale of 0.5 and a weight scale of 0.02 call for a bias scale of 0.01.
        const double expected = in_scale * qw->scales[0];
        const double got = first_scale(b);
        const std::string bias_type = helper.get_dtype(b);
        // 64-bit biases pass only in the 16x8 scheme; import_tflite_direction later narrows them
        // to 32 bits, value by value.
        const bool bias_type_ok = bias_type == "int32" || (wide && bias_type == "int64");
        if (!bias_type_ok)
            throw NotImplementedError(fmt::format("{} LSTM whose {} gate bias is {}, not {}", kind, gates[g], bias_type,
                                                  wide ? "int64 or int32" : "int32"));
        // The tolerance is relative, one part in a million, to absorb float rounding in the stored
        // scales: for an expected 0.01 a bias scale of 0.01000002 is refused. The negated form
        // also refuses NaN.
        if (!(std::fabs(got - expected) <= 1e-6 * std::fabs(expected)))
            throw NotImplementedError(fmt::format(
                "{} LSTM whose {} gate bias has scale {:.6g}, not input scale x weight scale ({:.6g})", kind, gates[g], got, expected));
    }
}

// What a direction's layer takes of the operator's options.
struct DirectionOptions {
    // The operator's activation enumerator as a plain integer, turned into a name by get_nl. The
    // unidirectional and bidirectional operators have separate option types, and this struct lets
    // one routine serve both.
    int activation;
    float cell_clip;
    bool time_major;
    bool asymmetric;
};

// Declared ahead because import_tflite_bidirectional calls it before its definition in the second
// unnamed namespace below. Both blocks are the same namespace within this translation unit, so the
// signatures must stay identical.
TfliteImportedLayer import_tflite_direction(const TfliteImportCall& call, const std::string& type,
                                            const std::vector<const tflite::Tensor*>& in,
                                            const DirectionOptions& options, const tflite::Tensor& out_tensor_ref,
                                            const std::vector<std::pair<std::string, AIFormatPtr>>& out_fmts);

// BIDIRECTIONAL_SEQUENCE_LSTM's 48 inputs as the 24 slots of one direction: the sequence, the
// direction's weights, peepholes, biases and projection, its two states, no normalisation.
std::vector<std::int64_t> direction_slots(bool backward) {
    // Slots that are not assigned below stay -1. That covers 20 to 23, which the caller turns into
    // null pointers and the normalisation check then sees as absent.
    std::vector<std::int64_t> slots(kInputs, -1);
    slots[0] = 0;
    // Forward slots keep their number and backward ones are shifted by 17. The backward
    // input-to-input weights are input 18, its output gate bias (slot 15) is input 32 and its
    // projection bias (slot 17) is input 34.
    for (int k = 1; k <= 17; ++k) slots[static_cast<std::size_t>(k)] = backward ? k + 17 : k;
    // The states follow the weights of both directions in pairs, output state then cell state: 35
    // and 36 for forward, 37 and 38 for backward. The shift by 17 therefore does not apply to
    // them.
    slots[18] = backward ? 37 : 35;
    slots[19] = backward ? 38 : 36;
    return slots;
}

std::vector<TfliteImportedLayer> import_tflite_bidirectional(const TfliteImportCall& call) {
    const TfliteHelper& helper = call.tflite_helper;
    const auto& options = get_options<tflite::BidirectionalSequenceLSTMOptions>(call.raw_layer);
    const std::vector<const tflite::Tensor*> in = extract_tensors(call.model, call.raw_layer.inputs());
    // The count must match exactly, because the slot mapping and the auxiliary check below index
    // up to 47.
    if (in.size() != kBidirectionalInputs)
        throw NotImplementedError(fmt::format("{} with {} inputs, not {}", kBidirectionalLstm, in.size(), kBidirectionalInputs));
    // The auxiliary input feeds the backward direction (or both, through their own weights).
    for (std::size_t k = 39; k < kBidirectionalInputs; ++k)
        if (in[k])
            throw NotImplementedError(fmt::format("{} with an auxiliary input (input {}, the {}): not supported",
                                                  kBidirectionalLstm, k, k == 39 ? "auxiliary input" : "auxiliary input weights"));
    // The sequence is read directly, so reorder_input_tensors, which refuses an operator without
    // it, has to run before this import.
    const std::string in_type = helper.get_dtype(*in[0]);
    // TFLite runs this operator in float only (float weights or int8 ones dequantised on the fly).
    if (in_type != "float32")
        throw NotImplementedError(fmt::format("{} with {} input: only float32 is supported (TFLite has no integer "
                                              "kernel of this operator)", kBidirectionalLstm, in_type));
    const std::vector<const tflite::Tensor*> outs = extract_tensors(call.model, call.raw_layer.outputs());
    const bool merge = options.merge_outputs();
    // A merged operator needs one output, an unmerged one needs two, and each of them must be
    // present. The next check caps the count at the same numbers, so outs[1] is read only when it
    // exists.
    if (outs.empty() || !outs[0] || (!merge && (outs.size() < 2 || !outs[1])))
        throw InvalidModelError(fmt::format("{} without {}", kBidirectionalLstm,
                                            merge ? "its output" : "its two outputs (forward and backward)"));
    if (outs.size() > (merge ? 1u : 2u))
        throw NotImplementedError(fmt::format("{} with {} outputs (only the sequences are supported)", kBidirectionalLstm, outs.size()));
    const DirectionOptions o{static_cast<int>(options.fused_activation_function()), options.cell_clip(),
                             options.time_major(), options.asymmetric_quantize_inputs()};
    // Each direction becomes a layer with a single output, so the format recorded for operator
    // output k is handed on under the key out_0. For the unmerged backward layer that renames
    // out_1 to out_0; formats of other outputs are dropped.
    auto format_of = [&](std::size_t k) {
        std::vector<std::pair<std::string, AIFormatPtr>> f;
        for (const auto& [key, value] : call.out_fmts)
            if (key == fmt::format("out_{}", k)) f.emplace_back("out_0", value);
        return f;
    };
    std::vector<TfliteImportedLayer> layers;
    // Forward must come first: the concatenation below refers to the two layers by their position
    // in this list, 0 for forward and 1 for backward.
    for (const bool backward : {false, true}) {
        std::vector<const tflite::Tensor*> view;
        // Builds the 24-slot view with null for an absent slot, so import_tflite_direction can
        // test optional inputs the same way for both operators.
        for (std::int64_t k : direction_slots(backward))
            view.push_back(k < 0 ? nullptr : in[static_cast<std::size_t>(k)]);
        const std::string what = fmt::format("{} ({})", kBidirectionalLstm, backward ? "backward" : "forward");
        // When merged, both directions take output 0, although it holds twice their units. That is
        // harmless to the format check, which returns at once for float32 input, and no output
        // shape is compared.
        const std::size_t out = merge || !backward ? 0 : 1;
        TfliteImportedLayer layer = import_tflite_direction(call, what, view, o, *outs[out], format_of(out));
        AILayerDescription& d = layer.first;
        // The name depends on the direction because two layers come from one operator index and
        // would otherwise share it.
        d.name = fmt::format("TYPE_NAME_{}_{}", call.index, backward ? "backward" : "forward");
        // The backward layer runs from the last step and writes each step where its input was.
        if (backward) {
            d.attributes->insert_or_assign("go_backwards", Value(true));
            d.attributes->insert_or_assign("reverse_seq", Value(true));
        }
        // The pair of -1 and 0 points at the operator's own input 0, so both directions read the
        // same sequence rather than the second reading the first.
        d.attributes->insert_or_assign(kTfliteReadsAttribute, Value(ValueList{Value(ValueList{Value(-1), Value(0)})}));
        // Names the operator output this layer supplies, 0 for forward and 1 for backward. In the
        // merged case the attribute is left off here, because the concatenation supplies the
        // operator's output.
        if (!merge) d.attributes->insert_or_assign(kTfliteOutputsAttribute, Value(ValueList{Value(backward ? 1 : 0)}));
        layers.push_back(std::move(layer));
    }
    if (merge) {
        // Both sequences joined on the units (the last axis, time major or not).
        AILayerDescription d;
        d.layer_type = AILayerType::CONCAT;
        d.name = fmt::format("TYPE_NAME_{}", call.index);
        d.attributes = std::make_shared<ValueMap>();
        // Axis 2 of 3 in the operator's own layout; the converted form is stored beside it. With 8
        // units per direction the joined last axis has 16, forward units first.
        d.attributes->insert_or_assign("orig_axis", Value(2));
        d.attributes->insert_or_assign("axis", axis_value(convert_axis_to_aishapemap(2, 3)));
        d.attributes->insert_or_assign(
            kTfliteReadsAttribute, Value(ValueList{Value(ValueList{Value(0), Value(0)}), Value(ValueList{Value(1), Value(0)})}));
        d.attributes->insert_or_assign(kTfliteOutputsAttribute, Value(ValueList{Value(0)}));
        for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
        // The concatenation has no weights, so its parameter records are empty.
        layers.emplace_back(std::move(d), LayerParamRecords{});
    }
    return layers;
}

}  // namespace

int Lstm::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    // The input sequence is not counted as a parameter, which gives 23 here and 47 for the
    // bidirectional operator.
    if (layer_type == kSequenceLstm) return static_cast<int>(kInputs) - 1;
    if (layer_type == kBidirectionalLstm) return static_cast<int>(kBidirectionalInputs) - 1;
    if (layer_type == "LSTM")
        throw NotImplementedError("TFLite operator LSTM (the non-sequence LSTM operator) is not supported");
    // A type outside the registered operators is a programming error, hence an assertion rather
    // than the refusal used for a known but unsupported operator.
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

// Runs before the walk reads any input: the operator kind, the input count and the inputs the
// import reads without a presence test are refused here by name.
std::vector<std::int64_t> Lstm::reorder_input_tensors(const std::string& layer_type,
                                                      std::vector<std::int64_t> input_tensors) {
    if (layer_type == "LSTM")
        throw NotImplementedError("TFLite operator LSTM (the non-sequence LSTM operator) is not supported");
    if (layer_type == kBidirectionalLstm) {
        // Tested before any indexing, since direction_slots yields positions up to 38.
        if (input_tensors.size() != kBidirectionalInputs)
            throw NotImplementedError(fmt::format("{} with {} inputs, not {}", layer_type, input_tensors.size(),
                                                  kBidirectionalInputs));
        if (input_tensors[0] < 0) throw NotImplementedError(fmt::format("{} without input sequence", layer_type));
        for (const bool backward : {false, true}) {
            const std::vector<std::int64_t> slots = direction_slots(backward);
            // The required slots are translated for each direction, and the message gives the
            // operator's real input number: a missing backward output state, slot 18, is reported
            // as input 37.
            for (const auto& [k, what] : required_inputs())
                if (input_tensors[static_cast<std::size_t>(slots[static_cast<std::size_t>(k)])] < 0)
                    throw NotImplementedError(fmt::format("{} without input {}, the {} {}", layer_type,
                                                          slots[static_cast<std::size_t>(k)],
                                                          backward ? "backward" : "forward", what));
        }
        return input_tensors;
    }
    // Only a shorter list is refused. An optional input that is absent is marked by a negative
    // index rather than left out, so the positions stay fixed.
    if (input_tensors.size() < kInputs)
        throw NotImplementedError(fmt::format(
            "{} with {} inputs: only the 24-input form (with layer-normalisation inputs) is supported", layer_type,
            input_tensors.size()));
    if (input_tensors[0] < 0) throw NotImplementedError(fmt::format("{} without input sequence", layer_type));
    for (const auto& [k, what] : required_inputs())
        if (input_tensors[static_cast<std::size_t>(k)] < 0)
            throw NotImplementedError(fmt::format("{} without input {}, the {}", layer_type, k, what));
    // Despite the method's name the order is unchanged; for this class the hook only validates.
    return input_tensors;
}

std::vector<TfliteImportedLayer> Lstm::import_tflite_layer(const TfliteImportCall& call) {
    const TfliteHelper& helper = call.tflite_helper;
    const std::string type = helper.get_layer_type(call.model, call.raw_layer);
    // Dispatched before the options are read, because the bidirectional operator stores a
    // different options table.
    if (type == kBidirectionalLstm) return import_tflite_bidirectional(call);
    if (type != kSequenceLstm) throw AssertionError(fmt::format("Unexpected layer type: {}", type));
    const auto& options = get_options<tflite::UnidirectionalSequenceLSTMOptions>(call.raw_layer);
    const std::vector<const tflite::Tensor*> in = extract_tensors(call.model, call.raw_layer.inputs());
    // reorder_input_tensors has refused short or incomplete operators; this guards direct callers.
    if (in.size() < kInputs) throw NotImplementedError(fmt::format("{} with {} inputs", type, in.size()));
    for (const auto& [k, what] : required_inputs())
        if (!in[static_cast<std::size_t>(k)])
            throw NotImplementedError(fmt::format("{} without input {}, the {}", type, k, what));
    // The outputs vector can be null or empty in the flatbuffer, so both are tested before at(0);
    // either case ends in the refusal below.
    const tflite::Tensor* out_tensor =
        call.raw_layer.outputs() && call.raw_layer.outputs()->size() > 0
            ? extract_tensors(call.model, call.raw_layer.outputs()).at(0)
            : nullptr;
    if (!out_tensor) throw InvalidModelError(fmt::format("{} has no output", type));
    const DirectionOptions o{static_cast<int>(options.fused_activation_function()), options.cell_clip(),
                             options.time_major(), options.asymmetric_quantize_inputs()};
    return {import_tflite_direction(call, type, in, o, *out_tensor, call.out_fmts)};
}

namespace {

// One direction's layer of a sequence LSTM: `in` in the 24 slots of UNIDIRECTIONAL_SEQUENCE_LSTM.
TfliteImportedLayer import_tflite_direction(const TfliteImportCall& call, const std::string& type,
                                                  const std::vector<const tflite::Tensor*>& in,
                                                  const DirectionOptions& options, const tflite::Tensor& out_tensor_ref,
                                                  const std::vector<std::pair<std::string, AIFormatPtr>>& out_fmts) {
    const TfliteHelper& helper = call.tflite_helper;
    const Context& context = call.context;
    const tflite::Tensor* out_tensor = &out_tensor_ref;
    // Every refusal that needs no weight comes before the first read.
    if (options.asymmetric)
        throw NotImplementedError("Asymmetric Quantization Input not supported in LSTM");
    // Slots 16 and 17 hold the projection, which would make the output width differ from the
    // number of units that the weight shapes below rely on.
    if (in[16]) throw NotImplementedError("Projection weights not supported");
    if (in[17]) throw NotImplementedError("Projection bias not supported");
    // Both state tensors are required to exist, but normally hold no data in the file. Stored data
    // would be an initial state, which the imported layer does not carry, so it is refused instead
    // of being ignored.
    if (!call.model.tensor_data(*in[18]).empty()) throw NotImplementedError("Input activation state not supported");
    if (!call.model.tensor_data(*in[19]).empty()) throw NotImplementedError("Input cell state not supported");
    if (in[20] || in[21] || in[22] || in[23]) throw NotImplementedError("Normalization coefficients not supported");
    const std::string activation = helper.get_nl(options.activation);
    if (activation != "tanh" && activation != "relu")
        throw NotImplementedError(
            fmt::format("LSTM with fused activation {}: only TANH and RELU are supported", to_upper(activation)));
    // The one fused activation serves twice, for the cell candidate (activation_nl) and for the
    // output (out_nl). The gates themselves use sigmoid, set as recurrent_nl below.
    std::vector<std::string> activations = {activation, activation};
    const std::vector<ActivationParams> act_params = RecurrentLayer::get_activation_params(activations, {}, {});
    // The integer checks compare the model's own formats, so they apply only when the import keeps
    // the TensorFlow formats.
    if (use_tf_formats(context)) check_int8_model(helper, in, *out_tensor);
    // TFLite's hybrid form quantises the input and state at each step; the float kernel reads no
    // int8 weights (it ended with a tool error on the weight pool).
    if (helper.get_dtype(*in[0]) == "float32")
        for (int k = 1; k <= 8; ++k)
            if (const std::string w = helper.get_dtype(*in[static_cast<std::size_t>(k)]); w != "float32")
                throw NotImplementedError(fmt::format(
                    "{} with float input and {} weights (input {}; TFLite's hybrid form): not supported", type, w, k));

    const auto shape1 = extract_shape(*in[1]);
    if (!shape1 || shape1->size() != 2)
        throw InvalidModelError(fmt::format("{}: the input-to-input weights are not a matrix", type));
    // TFLite stores a weight matrix as (units, inputs), so this one matrix gives both sizes. The
    // remaining weights, peepholes and biases are checked against them.
    const std::int64_t units = (*shape1)[0], features = (*shape1)[1];

    // Reads one slot's constant data and refuses an input that is computed at run time. The slot
    // must be non-null, so optional slots are tested before the call.
    auto array_of = [&](int k) {
        auto a = extract_array(helper, context, call.model, *in[static_cast<std::size_t>(k)]);
        if (!a) throw InvalidModelError(fmt::format("{}: input {} holds no constant data", type, k));
        return std::move(*a);
    };
    TfliteImportedLayer out;
    AILayerDescription& d = out.first;
    d.layer_type = AILayerType::LSTM;
    const std::vector<std::string>& names = Lstm::gate_weight_names();
    std::vector<NdArray> weights;
    for (int k = 1; k <= 8; ++k) {
        NdArray w = array_of(k);
        // The expected second dimension: features for the input weights (1 to 4), units for the
        // recurrent weights (5 to 8). With 8 units and 3 features these are (8, 3) and (8, 8).
        const std::int64_t rows = k <= 4 ? features : units;
        if (w.ndim() != 2 || w.dim(0) != units || w.dim(1) != rows)
            throw InvalidModelError(fmt::format("{}: input {} has shape {}, not ({}, {})", type, k, shape_str(w.shape()),
                                                units, rows));
        // Transposed to (inputs, units), the axis order declared as CH_IN, CH when the shapes are
        // recorded. An (8, 3) matrix is stored as (3, 8).
        weights.push_back(w.transpose());
        // Slot k takes name k - 1, so gate_weight_names must list the input weights and then the
        // recurrent weights in the operator's gate order.
        d.formats.insert_or_assign(names[static_cast<std::size_t>(k - 1)],
                                   get_tflite_param_format(in[static_cast<std::size_t>(k)], helper, context));
    }
    // Peepholes: one row per gate i, f, o, zeros where the model has none.
    std::vector<NdArray> rows;
    // One flag per gate, recording which peepholes the model really holds. Once zeros are filled
    // in for an absent gate, the values alone no longer show the difference.
    ValueList peephole_inputs;
    for (int k = 9; k <= 11; ++k) {
        if (in[static_cast<std::size_t>(k)]) {
            NdArray p = array_of(k);
            if (p.size() != units)
                throw InvalidModelError(fmt::format("{}: peephole input {} has {} values, not {}", type, k, p.size(), units));
            rows.push_back(p.astype(DType::Float32).reshape({1, units}));
            peephole_inputs.push_back(Value(true));
        } else {
            // Fills the gate's place so that the gates after it keep their offset in the joined
            // array.
            rows.push_back(NdArray::zeros({1, units}));
            peephole_inputs.push_back(Value(false));
        }
    }
    // A model without peepholes gets none (the kernels take an absent slot as zeros): no
    // constant bytes the model does not hold.
    const bool use_peepholes = in[9] || in[10] || in[11];
    // Joining on axis 1 gives a single row of 3 x units values. With 4 units the shape is (1, 12):
    // input gate in columns 0 to 3, forget in 4 to 7, output in 8 to 11. The array is built in any
    // case but recorded only when a peephole exists.
    NdArray peepholes = np::concatenate(rows, 1);
    // One format covers the joined array and is taken from the input gate's peephole; without that
    // one, the float32 default is used.
    if (use_peepholes)
        d.formats.insert_or_assign("peepholes", in[9] ? get_tflite_param_format(in[9], helper, context)
                                                      : AIFormat::get_default_float32());
    std::vector<NdArray> biases;
    ValueList bias_scales;
    for (int k = 12; k <= 15; ++k) {
        NdArray b = array_of(k);
        if (b.size() != units)
            throw InvalidModelError(fmt::format("{}: bias input {} has {} values, not {}", type, k, b.size(), units));
        // A 16x8 model's 64-bit biases go to the kernel as int32: refused where a value does not fit.
        if (use_tf_formats(context) && b.dtype() == DType::Int64) {
            // The range test must precede the cast, which would otherwise change an oversized
            // value silently: 2147483647 passes and 2147483648 is refused.
            for (std::int64_t v : b.to_int64s())
                if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
                    throw NotImplementedError(fmt::format(
                        "16x8 LSTM whose bias input {} holds {}, outside 32 bits (the kernel reads 32-bit biases)", k, v));
            b = b.astype(DType::Int32);
        }
        biases.push_back(b.reshape({units}));
        // Each gate's bias scale is kept separately, because the joined bias below has a single
        // format, taken from the input gate, while the four scales may differ.
        bias_scales.push_back(Value(first_scale(*in[static_cast<std::size_t>(k)])));
    }
    // One vector of 4 x units values in the order input, forget, cell, output. With 8 units the
    // forget gate's bias starts at index 8.
    NdArray bias = np::concatenate(biases, 0);
    AIFormatPtr bias_format = get_tflite_param_format(in[12], helper, context);
    // The format has to follow the narrowing of the values above: it is rebuilt as int32 with the
    // same scales and zero points, so that type and data agree.
    if (bias_format && bias_format->get_numpy_format() == "int64") {
        const auto& scales = bias_format->get_scale();
        bias_format = std::make_shared<AIFormat>(AIFormat::build_from_numpy(
            "int32", scales ? *scales : std::vector<double>{}, bias_format->get_zero(std::vector<AIZeroPoint>{})));
    }
    d.formats.insert_or_assign("bias", bias_format);

    // Records are appended in a fixed order: eight weights, activation parameters, out parameters,
    // bias, peepholes. Absent optional ones are skipped rather than left empty, so the later
    // positions shift, and the flags activation_param, out_param and use_peepholes tell which are
    // there.
    for (std::size_t i = 0; i < weights.size(); ++i) {
        d.shapes.weight_dl.insert_or_assign(
            names[i], std::make_shared<AIShape>(weights[i].shape(), ShapeMap{AIShapeMap::CH_IN, AIShapeMap::CH}));
        // The shape is recorded before this move, which empties weights[i].
        out.second.push_back(record_of(std::move(weights[i])));
    }
    bool activation_param = false, out_param = false;
    // A null entry means the activation has no parameters; then no record, shape or format is
    // added and the flag stays false.
    if (act_params[0]) {
        NdArray p = NdArray::from_values(*act_params[0]);
        d.shapes.weight_dl.insert_or_assign("activation_params",
                                            std::make_shared<AIShape>(p.shape(), ShapeMap{AIShapeMap::CH}));
        d.formats.insert_or_assign("activation_params", AIFormat::get_default_float32());
        out.second.push_back(record_of(std::move(p)));
        activation_param = true;
    }
    // Handled apart from the first even though both come from the same fused activation, because
    // the layer describes its out function on its own.
    if (act_params[1]) {
        NdArray p = NdArray::from_values(*act_params[1]);
        d.shapes.weight_dl.insert_or_assign("out_params", std::make_shared<AIShape>(p.shape(), ShapeMap{AIShapeMap::CH}));
        d.formats.insert_or_assign("out_params", AIFormat::get_default_float32());
        out.second.push_back(record_of(std::move(p)));
        out_param = true;
    }
    // As with the weights, the shape is read before the array is moved into its record.
    d.shapes.weight_dl.insert_or_assign("bias", std::make_shared<AIShape>(bias.shape(), ShapeMap{AIShapeMap::CH}));
    out.second.push_back(record_of(std::move(bias)));
    if (use_peepholes) {
        d.shapes.weight_dl.insert_or_assign(
            "peepholes", std::make_shared<AIShape>(peepholes.shape(), ShapeMap{AIShapeMap::CH_IN, AIShapeMap::CH}));
        out.second.push_back(record_of(std::move(peepholes)));
    }
    // The caller has already reduced these to this layer's own output, keyed out_0 in the
    // bidirectional case.
    for (const auto& [k, f] : out_fmts) d.formats.insert_or_assign(k, f);

    // The operator yields its whole output sequence and no final states here, hence
    // return_sequences true and the state flags false. go_backwards starts false, and the
    // bidirectional import overwrites it for its backward layer. group_weights is false because
    // the eight matrices are recorded one by one.
    d.attributes = std::make_shared<ValueMap>(ValueMap{
        {"num_units", Value(units)},
        {"n_features", Value(features)},
        {"activation_nl", Value(activations[0])},
        {"activation_param", Value(activation_param)},
        {"recurrent_nl", Value("sigmoid")},
        {"recurrent_param", Value(false)},
        {"out_nl", Value(activations[1])},
        {"out_param", Value(out_param)},
        {"return_sequences", Value(true)},
        {"stateful", Value(false)},
        {"return_cell", Value(false)},
        {"return_state", Value(false)},
        {"go_backwards", Value(false)},
        {"use_bias", Value(true)},
        {"use_peepholes", Value(use_peepholes)},
        {"cell_clip", Value(static_cast<double>(options.cell_clip))},
        {"group_weights", Value(false)},
        {"hidden_state_format", state_format(helper, *in[18])},
        {"cell_state_format", state_format(helper, *in[19])},
        {"gate_bias_scales", Value(std::move(bias_scales))},
        {"peephole_inputs", Value(std::move(peephole_inputs))},
    });
    // (steps, batch, features) in, (steps, batch, units) out.
    if (options.time_major) d.attributes->insert_or_assign("time_major", Value(true));
    // The name is not set here; the bidirectional import gives each direction its own after this
    // returns.
    return out;
}

}  // namespace

void Lstm::get_description(OperatorDescriptor& op_desc) {
    // ConvLSTM operators share this record but are described as unrolled and float32 only, so they
    // return before the general text, which also lists int8 and int16.
    if (op_desc.toolbox() == DLFramework::KERAS && op_desc.name().starts_with("ConvLSTM")) {
        op_desc.set_category("recurrent layer");
        op_desc.set_description("Computes a convolutional long short-term memory over a sequence, unrolled over its steps");
        op_desc.set_input_data_types(std::vector<std::string>{"float32"});
        op_desc.add_notes("a fixed number of steps; padding valid or same, strides, dilation_rate, channels_last or "
                          "channels_first, return_sequences, return_state, go_backwards, initial states; no stateful "
                          "layer, no mask");
        return;
    }
    op_desc.set_category("recurrent layer");
    op_desc.set_description("Computes a one-direction long short-term memory over a sequence");
    op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "int16"});
}

// Ties the operator names of each framework to the import functions above. The TFLite list
// includes plain LSTM, which get_tflite_params_count and reorder_input_tensors then refuse by
// name. The rewrite entry pairs its check with its action, and the check must stay false after a
// successful rewrite.
const LayerClassInfo Lstm::class_record{
    .name = "Lstm",
    .layer_type = AILayerType::LSTM,
    // ConvLSTM1D and ConvLSTM2D are listed here for the supported-operators list; the importer
    // unrolls them into convolutions and element-wise layers itself.
    .operators = {.keras = {"LSTM", "ConvLSTM1D", "ConvLSTM2D"}, .onnx = {"LSTM"}, .tflite = {"LSTM", "UNIDIRECTIONAL_SEQUENCE_LSTM", "BIDIRECTIONAL_SEQUENCE_LSTM"}},
    .construct = &construct_layer<Lstm>,
    .import_keras_layer = &Lstm::import_keras_layer,
    .import_onnx_layer = &Lstm::import_onnx_layer,
    .import_tflite_layer = &Lstm::import_tflite_layer,
    .get_tflite_params_count = &Lstm::get_tflite_params_count,
    .reorder_input_tensors = &Lstm::reorder_input_tensors,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &Lstm::get_description,
    .get_keras_short_name = [](const OperatorDescriptor& op_desc) { return "layers." + op_desc.name(); },
    .rewrites = {{RewriteKind::OPT_MAKE_C_COMPLIANT, &Lstm::can_make_c_compliant, &Lstm::make_c_compliant}},
    .bases = {&RecurrentLayer::class_record, &MultipleOutputLayer::class_record},
};

}  // namespace corvane
