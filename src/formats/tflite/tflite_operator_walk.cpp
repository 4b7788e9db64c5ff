#include "formats/tflite/tflite_operator_walk.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "irs/objects/ir_export.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "core/logging.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

std::string TfliteImportCall::layer_type() const { return tflite_helper.get_layer_type(model, raw_layer); }

namespace {

constexpr std::string_view kTypeName = "TYPE_NAME";

// Why other float16 tensors are refused: there is no framework arithmetic to match. Neither
// TFLite's nor TFLite Micro's kernels compute in float16 (byte moves such as RESHAPE pass it,
// TFLite's DEQUANTIZE and CAST widen it), and the converter writes float16 only as weights.
constexpr const char* kFloat16Reason =
    "TFLite's and TFLite Micro's kernels compute no arithmetic in float16: byte moves such as RESHAPE pass it, and "
    "TFLite's DEQUANTIZE and CAST widen it";

void debug(Logger* logger, const std::string& text) {
    if (logger) logger->debug(text);
}

std::vector<std::int32_t> indices(const flatbuffers::Vector<std::int32_t>* v) {
    return v ? std::vector<std::int32_t>(v->begin(), v->end()) : std::vector<std::int32_t>{};
}

std::size_t count_type_name(const std::string& name) {
    std::size_t n = 0;
    for (auto pos = name.find(kTypeName); pos != std::string::npos; pos = name.find(kTypeName, pos + 1)) ++n;
    return n;
}

std::string replace_type_name(std::string name, const std::string& type) {
    for (auto pos = name.find(kTypeName); pos != std::string::npos; pos = name.find(kTypeName, pos + type.size()))
        name.replace(pos, kTypeName.size(), type);
    return name;
}

// A quantised constant of an operator that takes float and gives float (TFLite's "hybrid"
// kernels: int8 weights, float activations). The library has no such kernel and the IR's float
// layers read float weights, so the constant is dequantised; the operator then computes in float
// (TFLite quantises the activations on the fly, a difference within float tolerance).
bool hybrid_constant(const TfliteModel& model, const TfliteHelper& helper, const tflite::Operator& op,
                     const tflite::Tensor& tensor) {
    static const std::set<std::string> kHybridOperators = {
        "FULLY_CONNECTED", "CONV_2D", "DEPTHWISE_CONV_2D", "BATCH_MATMUL", "EMBEDDING_LOOKUP", "SVDF", "RNN",
        "UNIDIRECTIONAL_SEQUENCE_RNN", "LSTM", "UNIDIRECTIONAL_SEQUENCE_LSTM", "BIDIRECTIONAL_SEQUENCE_LSTM"};
    const std::string dtype = helper.get_dtype(tensor);
    if (dtype != "int8" && dtype != "uint8" && dtype != "int4") return false;
    const auto q = _get_quantization(tensor);
    if (!q || q->scales.empty() || q->zero_points.empty()) return false;
    if (!kHybridOperators.count(helper.get_layer_type(model, op))) return false;
    const tflite::Tensor* first_in = extract_input_tensor(model, op, 0);
    const auto outs = extract_tensors(model, op.outputs());
    return first_in && first_in != &tensor && helper.get_dtype(*first_in) == "float32" && !outs.empty() && outs[0] &&
           helper.get_dtype(*outs[0]) == "float32";
}

// The layer outputs that feed the operator's activation inputs, making a graph-input or
// constant layer for each tensor that no layer produces yet.
std::vector<TfliteInputRef> resolve_inputs(const TfliteModel& model, const TfliteHelper& helper,
                                           const Context& context, const tflite::Operator& op, int index,
                                           const std::vector<const tflite::Tensor*>& activation,
                                           TfliteGraphSink& sink, TfliteWalkState& state, Logger* logger,
                                           const std::string& op_text) {
    // A fully connected product's bias reaches its layer as a constant input, read here.
    const tflite::Tensor* bias =
        helper.get_layer_type(model, op) == "FULLY_CONNECTED" ? extract_input_tensor(model, op, 2) : nullptr;
    std::vector<TfliteInputRef> refs;
    for (const tflite::Tensor* t : activation) {
        if (!t) continue;
        const std::string tensor_name = model.tensor_name(*t);
        if (auto it = state.tensor_to_layer_index.find(tensor_name); it != state.tensor_to_layer_index.end()) {
            refs.push_back(it->second);
            continue;
        }
        TfliteSourceTensor record = tflite_input_record(helper, context, model, *t, op);
        const std::string name = deduplicate_layer_name(sanitize_name(tensor_name), state.layer_names);
        state.layer_names.insert(name);
        state.tensor_to_layer_index[tensor_name] = {name, 0};
        AIFormatPtr format = t == bias && record.is_constant()
                                 ? get_tflite_bias_format(t, helper, context, logger,
                                                          fmt::format("the bias '{}' of {}", tensor_name, op_text))
                                 : helper.to_ir_format(context, t);
        if (record.is_constant() && hybrid_constant(model, helper, op, *t)) {
            record.data = extract_dequantized_array(helper, context, model, *t);
            format = AIFormat::get_default_float32();
        }
        try {
            sink.add_source(name, index, record, std::move(format));
        } catch (const ValueError& e) {
            // A shape the representation has no axes for (more axes than it names).
            throw InvalidModelError(fmt::format("Tensor '{}': {}", tensor_name, e.message()));
        }
        refs.emplace_back(name, 0);
    }
    return refs;
}

// TFLite's convolution and fully connected kernels read an integer filter only through its
// affine scales (quantised and hybrid alike), and the integer kernels those of the data input
// and output: such a tensor without scales states no real values, and TFLite Micro refuses
// the model (a damaged quantisation table reached the C mapping as a form still to be built).
// An int32 bias without scales is left alone: TFLite Micro runs it.
void check_filter_quantisation(const TfliteModel& model, const TfliteHelper& helper, const tflite::Operator& op,
                               const std::string& type, const std::string& op_text) {
    if (type != "CONV_2D" && type != "DEPTHWISE_CONV_2D" && type != "FULLY_CONNECTED") return;
    const auto integer = [](tflite::TensorType t) {
        return t == tflite::TensorType::INT8 || t == tflite::TensorType::UINT8 || t == tflite::TensorType::INT16 ||
               t == tflite::TensorType::INT4;
    };
    const auto refuse_unscaled = [&](const tflite::Tensor* t, const char* role) {
        if (!t || _get_quantization(*t)) return;
        throw InvalidModelError(fmt::format("{}: its {} {} '{}' has no quantisation scales", op_text,
                                            helper.get_dtype(*t), role, model.tensor_name(*t)));
    };
    const tflite::Tensor* input = extract_input_tensor(model, op, 0);
    const tflite::Tensor* filter = extract_input_tensor(model, op, 1);
    if (!input || !filter) return;
    const bool quantised_kernel = integer(input->type());
    if (integer(filter->type()) && (quantised_kernel || input->type() == tflite::TensorType::FLOAT32))
        refuse_unscaled(filter, "filter");
    if (!quantised_kernel) return;
    refuse_unscaled(input, "input");
    for (const tflite::Tensor* out : extract_tensors(model, op.outputs()))
        if (out && integer(out->type())) refuse_unscaled(out, "output");
}

// An operator writes at least one tensor, none that a model input or an earlier operator
// wrote, and reads only model inputs, constants, state (variable) tensors and tensors earlier
// operators wrote. A RESHAPE's shape operand is exempt: TFLite Micro sizes the output by the
// output tensor's own shape and never reads it, and TFLite reads a vector of no elements as a
// scalar, so a converter may leave its buffer empty.
void check_operator_tensors(const TfliteModel& model, const tflite::Operator& op, int index, const std::string& op_text,
                            std::map<std::int32_t, int>& writer, const std::string& type) {
    const bool reshape = type == "RESHAPE";
    const std::vector<std::int32_t> ins = indices(op.inputs());
    for (std::size_t k = 0; k < ins.size(); ++k) {
        const std::int32_t t = ins[k];
        if (t < 0 || writer.contains(t)) continue;
        const tflite::Tensor& tensor = model.tensor(t);
        if (tensor.is_variable() || !model.tensor_data(tensor).empty()) continue;
        const auto outs = indices(op.outputs());
        const bool own_output = std::find(outs.begin(), outs.end(), t) != outs.end();
        if (reshape && k == 1 && !own_output) continue;
        // A stored tensor of no elements (a size of zero): a folded SUM reads it for nothing; any
        // other reader is refused by name, not as a tensor nothing writes.
        if (const auto* shape = tensor.shape(); !own_output && shape && std::find(shape->begin(), shape->end(), 0) != shape->end()) {
            if (model.folded(index)) continue;
            const std::vector<std::int64_t> dims(shape->begin(), shape->end());
            std::string why;
            const bool is_float = tensor.type() == tflite::TensorType::FLOAT32;
            if ((type == "SUM" || type == "MEAN") && !is_float)
                why = fmt::format(" (TFLite Micro leaves the output of an integer {} of no elements unwritten)", type);
            else if (type == "MEAN")
                why = " (TFLite Micro fails on a float32 MEAN of no elements)";
            else if (type == "SUM")
                why = " (a float32 SUM of it is built, as zeros, only into an output of the reduction's shape that holds "
                      "elements)";
            throw NotImplementedError(fmt::format(
                "{}: its input '{}' of shape {} holds no elements; an empty tensor has no place in the generated code{}",
                op_text, model.tensor_name(tensor), py::tuple_repr(dims), why));
        }
        if (own_output)
            throw InvalidModelError(fmt::format("{} reads its own output '{}'", op_text, model.tensor_name(tensor)));
        throw InvalidModelError(fmt::format("{} reads '{}', which no earlier operator writes and which is no model input",
                                            op_text, model.tensor_name(tensor)));
    }
    const auto outs = indices(op.outputs());
    if (outs.empty()) throw InvalidModelError(fmt::format("{} has no output", op_text));
    for (const std::int32_t t : outs) {
        const auto [it, fresh] = writer.emplace(t, index);
        if (fresh) continue;
        const std::string name = model.tensor_name(model.tensor(t));
        if (it->second < 0) throw InvalidModelError(fmt::format("{} writes the model input '{}'", op_text, name));
        throw InvalidModelError(fmt::format("{} writes '{}', which operator {} already writes", op_text, name, it->second));
    }
}

// The inputs TFLite's own kernels require of a builtin operator: `required` leading ones present
// (not omitted as -1), at most `most` entries in all (-1: no limit); each of these operators
// writes one output. A model that breaks them is malformed; no layer class should meet it, or it
// fails deep inside as a fault of the tool.
struct InputArity {
    int required;
    int most;
};
const std::map<std::string, InputArity, std::less<>>& input_arities() {
    static const std::map<std::string, InputArity, std::less<>> table = [] {
        std::map<std::string, InputArity, std::less<>> t;
        for (const char* op : {"ABS",       "AVERAGE_POOL_2D", "CAST",     "CEIL",        "COS",
                               "DEPTH_TO_SPACE", "DEQUANTIZE", "ELU",      "EXP",         "FLOOR",
                               "GELU",      "HARD_SWISH",      "L2_NORMALIZATION", "L2_POOL_2D", "LEAKY_RELU",
                               "LOCAL_RESPONSE_NORMALIZATION", "LOG", "LOGICAL_NOT", "LOGISTIC", "LOG_SOFTMAX",
                               "MAX_POOL_2D", "NEG",           "QUANTIZE", "RELU",        "RELU6",
                               "RELU_0_TO_1", "RELU_N1_TO_1",  "ROUND",    "RSQRT",       "SHAPE",
                               "SIN",       "SOFTMAX",         "SPACE_TO_DEPTH", "SQRT",  "SQUARE",
                               "SQUEEZE",   "TANH",            "ZEROS_LIKE"})
            t[op] = {1, 1};
        for (const char* op : {"ADD",          "ARG_MAX",      "ARG_MIN",      "BATCH_MATMUL", "DIV",
                               "EQUAL",        "EXPAND_DIMS",  "FLOOR_DIV",    "FLOOR_MOD",    "GATHER",
                               "GREATER",      "GREATER_EQUAL", "LESS",        "LESS_EQUAL",   "LOGICAL_AND",
                               "LOGICAL_OR",   "MAXIMUM",      "MEAN",         "MINIMUM",      "MIRROR_PAD",
                               "MUL",          "NOT_EQUAL",    "POW",          "PRELU",        "REDUCE_ANY",
                               "REDUCE_MAX",   "REDUCE_MIN",   "REDUCE_PROD",  "SQUARED_DIFFERENCE",
                               "SUB",          "SUM",          "TILE",         "TRANSPOSE"})
            t[op] = {2, 2};
        for (const char* op : {"CONV_2D", "DEPTHWISE_CONV_2D", "FULLY_CONNECTED", "PAD", "PADV2"}) t[op] = {2, 3};
        t["PADV2"] = {3, 3};
        t["RESHAPE"] = {1, 2};
        t["SLICE"] = {3, 3};
        t["STRIDED_SLICE"] = {4, 4};
        t["TRANSPOSE_CONV"] = {3, 4};
        t["SELECT"] = {3, 3};
        t["SELECT_V2"] = {3, 3};
        for (const char* op : {"CONCATENATION", "PACK", "ADD_N"}) t[op] = {1, -1};
        return t;
    }();
    return table;
}

void check_operator_arity(const std::string& type, const std::vector<std::int32_t>& inputs,
                          const std::vector<std::int32_t>& outputs, const std::string& op_text) {
    const auto it = input_arities().find(type);
    if (it == input_arities().end()) return;
    const auto [required, most] = it->second;
    const auto plural = [](int n) { return n == 1 ? "input" : "inputs"; };
    const std::string takes = most == required ? fmt::format("{} {}", required, plural(required))
                              : most < 0       ? fmt::format("at least {} {}", required, plural(required))
                                               : fmt::format("{} to {} inputs", required, most);
    const int n = static_cast<int>(inputs.size());
    if (n < required || (most >= 0 && n > most))
        throw InvalidModelError(fmt::format("{} has {} {}, but {} takes {}", op_text, n, plural(n), type, takes));
    for (int k = 0; k < required; ++k)
        if (inputs[static_cast<std::size_t>(k)] < 0)
            throw InvalidModelError(fmt::format("{} omits its input {}, which {} requires", op_text, k, type));
    if (outputs.size() > 1)
        throw InvalidModelError(fmt::format("{} has {} outputs, but {} gives 1", op_text, outputs.size(), type));
}

}  // namespace

void check_tflite_operator_arities(const TfliteModel& model, const TfliteHelper& helper) {
    for (int i = 0; i < model.operator_count(); ++i) {
        const tflite::Operator& op = model.op(i);
        std::string type;
        try {
            type = helper.get_layer_type(model, op);
        } catch (const KeyError&) {
            continue;  // the walk names the code no table knows
        }
        check_operator_arity(type, indices(op.inputs()), indices(op.outputs()), fmt::format("Operator {} ({})", i, type));
    }
}

std::string deduplicate_layer_name(std::string name, const std::set<std::string>& assigned) {
    while (assigned.count(name)) name += "_" + std::string(kTypeName);
    return name;
}

void walk_tflite_operators(const TfliteModel& model, const TfliteHelper& helper, Context& context,
                           const TfliteHookLookup& hooks, TfliteGraphSink& sink, TfliteWalkState& state,
                           Logger* logger) {
    const std::vector<std::int32_t> model_outputs = indices(model.subgraph().outputs());
    std::vector<std::optional<TfliteInputRef>> outputs(model_outputs.size());
    std::set<std::string> unsupported;
    // Who wrote each tensor so far (-1: a model input), to refuse a tensor written twice or read
    // before anything writes it: either would wire the graph other than the model says.
    std::map<std::int32_t, int> writer;
    for (const std::int32_t t : indices(model.subgraph().inputs())) {
        // An input is the caller's to fill: one holding a constant's data has a damaged buffer index.
        const std::size_t bytes = model.tensor_data(model.tensor(t)).size();
        if (bytes != 0)
            throw InvalidModelError(fmt::format("The model input '{}' holds {} bytes of constant data",
                                                model.tensor_name(model.tensor(t)), bytes));
        writer.emplace(t, -1);
    }

    for (int i = 0; i < model.operator_count(); ++i) {
        const tflite::Operator& op = model.op(i);
        const std::string type = [&] {
            try {
                return helper.get_layer_type(model, op);
            } catch (const KeyError& e) {
                throw InvalidModelError(fmt::format("Operator {}: {}", i, e.message()));
            }
        }();
        const int version = helper.get_layer_version(model, op);
        debug(logger, fmt::format("-->Type of raw layer is {} (Version {})", type, version));
        if (model.folded(i)) {
            // Float16 weights widened at load: the output is a float32 constant. Its writes are
            // still checked, so a tensor written twice is refused as before.
            check_operator_tensors(model, op, i, fmt::format("Operator {} ({})", i, type), writer, type);
            debug(logger, "<--Folded into a constant");
            continue;
        }
        const TfliteImportHooks* h = hooks(type);
        if (!h) {
            unsupported.insert(type);
            debug(logger, "<--Not supported");
            continue;
        }
        if (!unsupported.empty()) {
            debug(logger, "<--");
            continue;
        }
        const std::string op_text = fmt::format("Operator {} ({})", i, type);
        check_operator_tensors(model, op, i, op_text, writer, type);
        debug(logger, fmt::format("Input tensor indices are [{}]", fmt::join(indices(op.inputs()), " ")));
        debug(logger, fmt::format("Output tensor indices are [{}]", fmt::join(indices(op.outputs()), " ")));
        // Omitted inputs (-1) travel with the reorder and become empty entries, so they keep their slot.
        std::vector<const tflite::Tensor*> in_tensors;
        if (h->reorder_input_tensors) {
            const std::vector<std::int32_t> stored = indices(op.inputs());
            const std::vector<std::int64_t> reordered =
                h->reorder_input_tensors(type, std::vector<std::int64_t>(stored.begin(), stored.end()));
            std::vector<std::int32_t> narrow;
            for (std::int64_t t : reordered) {
                if (t < -1 || t >= model.tensor_count())
                    throw AssertionError(fmt::format("The input reorder of {} gave tensor index {}", op_text, t));
                narrow.push_back(static_cast<std::int32_t>(t));
            }
            in_tensors = extract_tensors(model, std::span<const std::int32_t>(narrow));
        } else {
            in_tensors = extract_tensors(model, op.inputs());
        }
        debug(logger, fmt::format("Maximum number of tensors is {}", in_tensors.size()));
        const std::vector<std::int32_t> stored_inputs = indices(op.inputs());
        for (std::size_t t = 0; t < stored_inputs.size(); ++t) {
            debug(logger, fmt::format("---Tensor index {} is {}", t, stored_inputs[t]));
            if (stored_inputs[t] == -1) debug(logger, fmt::format("Removing tensor {}", t));
        }
        const std::vector<const tflite::Tensor*> out_tensors = extract_tensors(model, op.outputs());
        debug(logger, fmt::format("Number of input tensors {}", in_tensors.size()));

        // A tensor type the IR has no counterpart for (complex, string, ...), named before any
        // reading of the operator fails on it with the bare name of the type.
        const std::vector<const tflite::Tensor*>* groups[] = {&in_tensors, &out_tensors};
        for (const auto* group : groups)
            for (const tflite::Tensor* t : *group) {
                if (!t) continue;
                if (t->type() == tflite::TensorType::FLOAT16)
                    throw NotImplementedError(fmt::format(
                        "NOT IMPLEMENTED: {}: {}: tensor '{}' is float16; float16 is taken only as constant weights "
                        "that a DEQUANTIZE widens to float32 ({})", model.filename(), op_text, model.tensor_name(*t),
                        kFloat16Reason));
                try {
                    (void)helper.get_dtype(*t);
                } catch (const KeyError&) {
                    throw InvalidModelError(fmt::format("{}: tensor '{}' has the type {}, which this tool does not support",
                                                        op_text, model.tensor_name(*t),
                                                        tflite::EnumNameTensorType(t->type())));
                }
            }
        check_filter_quantisation(model, helper, op, type, op_text);
        // The file passed the verifier: what the reading of its tensors or a class's import
        // refuses (a code no table knows, options of another kind) is the model's content.
        std::vector<TfliteInputRef> inputs;
        std::vector<TfliteSubLayer> sub_layers;
        try {
            const auto activation = get_layer_inputs(in_tensors, h->get_tflite_params_count(type, version), op_text);
            inputs = resolve_inputs(model, helper, context, op, i, activation, sink, state, logger, op_text);
            {
                std::vector<std::string> refs;
                for (const auto& [n, k] : inputs) refs.push_back(fmt::format("('{}', {})", n, k));
                debug(logger, fmt::format("Inputs are [{}]", fmt::join(refs, ", ")));
            }
            const auto out_fmts = get_layer_formats(helper, context, out_tensors);
            sub_layers = h->import_tflite_layer(TfliteImportCall{logger, context, model, op, helper, i, out_fmts});
        } catch (const AssertionError& e) {
            throw InvalidModelError(fmt::format("{}: {}", op_text, e.message()));
        } catch (const KeyError& e) {
            throw InvalidModelError(fmt::format("{}: {}", op_text, e.message()));
        } catch (const ValueError& e) {
            throw InvalidModelError(fmt::format("{}: {}", op_text, e.message()));
        }
        if (sub_layers.empty()) throw AssertionError(fmt::format("The import of {} gave no layer", op_text));
        // Each buffer once, sorted, '+' between them (as the graph joins origins).
        std::set<std::string> buffers;
        for (const tflite::Tensor* t : in_tensors)
            if (t && !model.tensor_data(*t).empty()) buffers.insert(tflite_constant_origin(model, *t));
        std::string param_origin;
        for (const std::string& b : buffers) param_origin += (param_origin.empty() ? "" : "+") + b;

        std::string layer_name;
        const std::vector<TfliteInputRef> op_inputs = inputs;
        std::vector<std::string> made;
        // Operator output k -> the layer output giving it, where a layer names its outputs.
        std::map<int, TfliteInputRef> named_outputs;
        for (TfliteSubLayer& sub_layer : sub_layers) {
            if (sub_layer.reads) {
                inputs.clear();
                for (const auto& [j, slot] : *sub_layer.reads) {
                    if (j < 0 ? slot < 0 || static_cast<std::size_t>(slot) >= op_inputs.size()
                              : static_cast<std::size_t>(j) >= made.size())
                        throw AssertionError(fmt::format("The import of {} reads ({}, {}), which it has not made", op_text, j, slot));
                    inputs.push_back(j < 0 ? op_inputs[static_cast<std::size_t>(slot)]
                                           : TfliteInputRef{made[static_cast<std::size_t>(j)], slot});
                }
            }
            const std::vector<int> gives = std::move(sub_layer.op_outputs);
            std::string name = sub_layer.name ? *sub_layer.name : fmt::format("{}_{}", kTypeName, i);
            std::replace(name.begin(), name.end(), '/', '_');
            layer_name = deduplicate_layer_name(std::move(name), state.layer_names);
            state.layer_names.insert(layer_name);
            debug(logger, fmt::format("-->Analyzing {}", layer_name));
            std::vector<std::string> corresponding;
            if (count_type_name(layer_name) <= 1) corresponding.push_back(replace_type_name(layer_name, type));
            sub_layer.param_origin = param_origin;
            sink.add_layer(layer_name, type, i, std::move(corresponding), std::move(sub_layer), inputs);
            made.push_back(layer_name);
            for (std::size_t slot = 0; slot < gives.size(); ++slot)
                named_outputs.insert_or_assign(gives[slot], TfliteInputRef{layer_name, static_cast<int>(slot)});
            inputs = {{layer_name, 0}};
            debug(logger, "<--");
        }

        const std::vector<std::int32_t> op_outputs = indices(op.outputs());
        for (std::size_t k = 0; k < op_outputs.size(); ++k) {
            TfliteInputRef ref{layer_name, static_cast<int>(k)};
            if (!named_outputs.empty()) {
                const auto it = named_outputs.find(static_cast<int>(k));
                if (it == named_outputs.end())
                    throw AssertionError(fmt::format("The import of {} gave no layer for its output {}", op_text, k));
                ref = it->second;
            }
            const auto at = std::find(model_outputs.begin(), model_outputs.end(), op_outputs[k]);
            if (at != model_outputs.end()) outputs[static_cast<std::size_t>(at - model_outputs.begin())] = ref;
            state.tensor_to_layer_index[model.tensor_name(*out_tensors[k])] = ref;
        }
        debug(logger, "<--");
    }

    if (!unsupported.empty()) {
        throw NotImplementedError(
            unsupported_types_message(std::vector<std::string>(unsupported.begin(), unsupported.end())));
    }

    std::vector<TfliteInputRef> final_outputs;
    for (std::size_t p = 0; p < outputs.size(); ++p) {
        if (outputs[p]) {
            final_outputs.push_back(*outputs[p]);
            continue;
        }
        // A model output that a graph input or a constant feeds, or one listed twice.
        const tflite::Tensor& tensor = model.tensor(model_outputs[p]);
        const std::string tensor_name = model.tensor_name(tensor);
        auto it = state.tensor_to_layer_index.find(tensor_name);
        if (it == state.tensor_to_layer_index.end()) {
            // A graph input or a constant that no operator reads (an identity model) is still an
            // output: its layer is made here.
            const auto w = writer.find(model_outputs[p]);
            const bool source = (w != writer.end() && w->second < 0) || !model.tensor_data(tensor).empty();
            if (!source)
                throw InvalidModelError(fmt::format(
                    "Model output {} ('{}') is produced by no operator, graph input or constant", p, tensor_name));
            if (tensor.type() == tflite::TensorType::FLOAT16)
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: {}: model output {}: tensor '{}' is float16; float16 is taken only as constant "
                    "weights that a DEQUANTIZE widens to float32 ({})", model.filename(), p, tensor_name, kFloat16Reason));
            const std::string name = deduplicate_layer_name(sanitize_name(tensor_name), state.layer_names);
            state.layer_names.insert(name);
            try {
                sink.add_source(name, 0, tflite_output_source_record(helper, context, model, tensor),
                                helper.to_ir_format(context, &tensor));
            } catch (const ValueError& e) {
                throw InvalidModelError(fmt::format("Tensor '{}': {}", tensor_name, e.message()));
            }
            it = state.tensor_to_layer_index.insert_or_assign(tensor_name, TfliteInputRef{name, 0}).first;
        }
        final_outputs.push_back(it->second);
    }
    sink.finalize(final_outputs);
}

}  // namespace corvane
