/*
 * Runs a quantised TFLite model with one subgraph in integer arithmetic, operator by operator, to
 * reproduce the framework's output codes. exact_run refuses what exact_engine_lacks reports, loads
 * the constants into a Runner once, and then for each sample clears the activations, sets the
 * inputs and runs the operators in stored order. Tensors live in one Value per tensor index:
 * kernels read through in(), which rejects a tensor not yet computed, and write through out(),
 * which sizes and clears the output. Real scale ratios become multiplier and shift pairs through
 * arith::encode. A new operator needs a kernel, a case in run_op and one in op_lacks.
 */
#include "formats/tflite_exact/exact_engine.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/tflite_exact/fixed_arith.hpp"

namespace corvane::tflite_exact {

namespace {

namespace tfl = corvane::tflite;
using tfl::BuiltinOperator;
using tfl::TensorType;
using Dims = std::vector<std::int64_t>;

// One tensor while the model runs: integers as int64 (any width), floats as float.
struct Value {
    // The type and shape are taken from the model's tensor when the value is loaded, set or
    // computed. One of the two vectors holds the elements in row-major order and the other stays
    // empty, as is_int_type decides; a kernel that reads the wrong one finds no elements.
    TensorType type = TensorType::FLOAT32;
    Dims shape;
    std::vector<std::int64_t> ints;
    std::vector<float> floats;
    // Says that the elements are valid for the current sample. The buffers survive when it is
    // cleared, so this flag, and not the size of a vector, tells whether a tensor may be read.
    bool filled = false;
};

// BOOL counts as an integer so that it shares the int64 storage. A type outside this list falls to
// the float storage, so a new integer type also needs a reader in load_constants, bounds in
// type_min and type_max, and a DType in dtype_of_type.
bool is_int_type(TensorType t) {
    return t == TensorType::INT8 || t == TensorType::UINT8 || t == TensorType::INT16 || t == TensorType::INT32 ||
           t == TensorType::INT64 || t == TensorType::BOOL;
}

std::int64_t type_min(TensorType t) {
    switch (t) {
        case TensorType::INT8: return -128;
        case TensorType::UINT8: return 0;
        case TensorType::INT16: return -32768;
        case TensorType::INT32: return std::numeric_limits<std::int32_t>::min();
        case TensorType::BOOL: return 0;
        // INT64 and the types without a case of their own get the widest bounds, so clamping to
        // them changes nothing.
        default: return std::numeric_limits<std::int64_t>::min();
    }
}
std::int64_t type_max(TensorType t) {
    switch (t) {
        case TensorType::INT8: return 127;
        case TensorType::UINT8: return 255;
        case TensorType::INT16: return 32767;
        case TensorType::INT32: return std::numeric_limits<std::int32_t>::max();
        case TensorType::BOOL: return 1;
        default: return std::numeric_limits<std::int64_t>::max();
    }
}

// An empty result is how the checks and exact_run recognise an element type that the engine cannot
// take in or hand out. Otherwise the DType decides how inputs are converted and what type the
// result arrays have.
std::optional<DType> dtype_of_type(TensorType t) {
    switch (t) {
        case TensorType::FLOAT32: return DType::Float32;
        case TensorType::INT8: return DType::Int8;
        case TensorType::UINT8: return DType::UInt8;
        case TensorType::INT16: return DType::Int16;
        case TensorType::INT32: return DType::Int32;
        case TensorType::INT64: return DType::Int64;
        case TensorType::BOOL: return DType::Bool;
        default: return std::nullopt;
    }
}

std::int64_t count(const Dims& d) {
    // The product starts at 1, so a scalar with no dimensions counts as one element, while a
    // single dimension of 0 makes the whole count 0.
    std::int64_t n = 1;
    for (const std::int64_t v : d) n *= v;
    return n;
}

// The row-major strides of `shape`.
Dims strides_of(const Dims& shape) {
    Dims s(shape.size(), 1);
    // Works from the last axis back: (2, 3, 4) gives (12, 4, 1). The loop ends before it would
    // step below axis 0, so an empty shape gives empty strides and is not indexed.
    for (std::size_t a = shape.size(); a-- > 1;) s[a - 1] = s[a] * shape[a];
    return s;
}

// The next position of a row-major walk over `shape`, the last axis fastest.
void next_position(Dims& idx, const Dims& shape) {
    // Counts like an odometer: over (2, 3) the position (0, 2) wraps its last digit and becomes
    // (1, 0). After the last position idx is back at zeros, so callers stop by a count of elements
    // and not by looking at idx.
    for (std::size_t a = idx.size(); a-- > 0;) {
        if (++idx[a] < shape[a]) break;
        idx[a] = 0;
    }
}

// Element `to` of y set to element `from` of x (integers or floats, as `ints` says).
void copy_element(Value& y, std::int64_t to, const Value& x, std::int64_t from, bool ints) {
    if (ints)
        y.ints[std::size_t(to)] = x.ints[std::size_t(from)];
    else
        y.floats[std::size_t(to)] = x.floats[std::size_t(from)];
}

int builtin_of(const TfliteModel& m, const tfl::Operator& op) {
    const tfl::OperatorCode& code = m.operator_code(op);
    // Older models store the operator code in the one-byte deprecated field and leave builtin_code
    // at 0; newer ones put the placeholder 127 in the old field when the code does not fit it. The
    // larger of the two is the real code either way: 0 and 3 give 3, 150 and 127 give 150.
    return std::max<int>(int(code.builtin_code()), int(code.deprecated_builtin_code()));
}

std::string op_name(int builtin) {
    const char* n = tfl::EnumNameBuiltinOperator(BuiltinOperator(builtin));
    // A code outside the generated enum has an empty name, so the message falls back to the bare
    // number and still identifies the operator.
    return n && *n ? n : fmt::format("builtin {}", builtin);
}

Dims dims_of(const tfl::Tensor& t) {
    Dims d;
    // A tensor without a stored shape gives empty dimensions, which count() reads as one element.
    if (t.shape())
        for (const std::int32_t v : *t.shape()) d.push_back(v);
    return d;
}

// Quantisation of a tensor as the kernels read it: float scales, zero points.
struct Quant {
    std::vector<float> scales;
    std::vector<std::int64_t> zero_points;
    // The per-tensor scale, or the first channel's when there are several. An unquantised tensor
    // gives 0, and dividing by that yields an infinity or a NaN; exact_engine_lacks refuses int8,
    // uint8 and int16 activations without a positive scale before a kernel runs.
    float scale() const { return scales.empty() ? 0.0f : scales[0]; }
    // A missing zero point reads as 0, the symmetric case.
    std::int32_t zp() const { return zero_points.empty() ? 0 : std::int32_t(zero_points[0]); }
};

Quant quant_of(const tfl::Tensor& t) {
    Quant q;
    if (const auto* p = t.quantization()) {
        if (p->scale())
            for (const float s : *p->scale()) q.scales.push_back(s);
        if (p->zero_point())
            for (const std::int64_t z : *p->zero_point()) q.zero_points.push_back(z);
    }
    return q;
}

// A rounded float as int32, saturating (the engine refuses the scales that would need it).
std::int32_t round_to_i32(float v) {
    // Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. Working in double keeps the int32
    // limits exact in the clamp, since a float cannot hold 2^31 - 1. Comparing r with itself on
    // the next line finds a NaN, whose cast to an integer would be undefined, and turns it into 0.
    const double r = std::round(double(v));
    if (!(r == r)) return 0;
    return static_cast<std::int32_t>(std::clamp(r, double(std::numeric_limits<std::int32_t>::min()),
                                                double(std::numeric_limits<std::int32_t>::max())));
}

// The framework's activation bounds of a quantised output.
std::pair<std::int32_t, std::int32_t> activation_range(tfl::ActivationFunctionType act, const Quant& q, TensorType t,
                                                       const std::string& where) {
    const auto lo = std::int32_t(type_min(t));
    const auto hi = std::int32_t(type_max(t));
    const float scale = q.scale();
    const std::int32_t zp = q.zp();
    // Turns a real bound into an output code. With scale 0.05 and zero point -128, 6.0 gives -128
    // + 120 = -8, so RELU6 on int8 clamps to [-128, -8]. The max and min with the type's own range
    // below keep the bounds storable.
    const auto quantize = [&](float x) { return zp + round_to_i32(x / scale); };
    switch (act) {
        case tfl::ActivationFunctionType::NONE: return {lo, hi};
        case tfl::ActivationFunctionType::RELU: return {std::max(lo, quantize(0.0f)), hi};
        case tfl::ActivationFunctionType::RELU6: return {std::max(lo, quantize(0.0f)), std::min(hi, quantize(6.0f))};
        case tfl::ActivationFunctionType::RELU_N1_TO_1:
            return {std::max(lo, quantize(-1.0f)), std::min(hi, quantize(1.0f))};
        default:
            throw NotImplementedError(fmt::format("{}: fused activation {} has no exact kernel", where,
                                                  tfl::EnumNameActivationFunctionType(act)));
    }
}

// Padding before the first element, as the framework computes it from the output size.
int same_padding(int stride, int dilation, int in, int filter, int out) {
    const int effective = (filter - 1) * dilation + 1;
    // Half of the total padding goes in front and an odd element is left for the far side: 4
    // inputs, filter 3, stride 2 and 2 outputs need 1 in total, and 1 / 2 puts 0 before the first
    // element. With 5 inputs and 3 outputs the total is 2, so 1 goes before. A negative total,
    // where the windows stop short of the end, becomes 0.
    const int p = ((out - 1) * stride + effective - in) / 2;
    return p > 0 ? p : 0;
}
int out_size(tfl::Padding padding, int in, int filter, int stride, int dilation) {
    // Dilation spreads the filter: 3 taps at dilation 2 cover 5 positions. SAME gives the input
    // size over the stride, rounded up. Otherwise the windows that fit whole are counted, so 7
    // inputs with filter 3 and stride 2 give (7 + 2 - 3) / 2 = 3.
    const int effective = (filter - 1) * dilation + 1;
    if (padding == tfl::Padding::SAME) return (in + stride - 1) / stride;
    return (in + stride - effective) / stride;
}

// Elementwise operators: the output holds as many elements as the input.
void check_same_count(const Value& x, const Value& y, const std::string& where) {
    if (count(x.shape) != count(y.shape))
        throw InvalidModelError(fmt::format("{}: {} input elements for {} outputs", where, count(x.shape), count(y.shape)));
}

class Runner {
public:
    // values_ gets one entry per model tensor here and is not resized later, so the references and
    // pointers that kernels take from in() and out() stay valid while they work. The model is held
    // by reference and must outlive the Runner.
    explicit Runner(const TfliteModel& model) : m_(model), values_(std::size_t(model.tensor_count())) {}

    // Has to run before reset_activations, which indexes the constant_ flags that are sized and
    // set here. Once per Runner is enough, as constants keep their values between samples.
    void load_constants();
    void set_input(int tensor, const NdArray& data, std::int64_t sample, std::int64_t per_sample);
    void run_op(int index);
    // Hands out the entry without testing its filled flag; exact_run makes that test before it
    // copies the elements.
    const Value& value(int tensor) const { return values_[std::size_t(tensor)]; }
    void reset_activations();

private:
    const tfl::Tensor& tensor(int i) const { return m_.tensor(i); }
    Value& in(const tfl::Operator& op, int k, const std::string& where);
    const tfl::Tensor* optional_input(const tfl::Operator& op, int k) const;
    Value& out(const tfl::Operator& op, int k);
    int input_index(const tfl::Operator& op, int k) const;
    // A two-input operator's operands and their quantisations, and its output (cleared).
    struct Binary {
        // a, b and y refer into values_, so a structured binding that copies this struct still
        // writes to the real output.
        Value& a;
        Value& b;
        Quant qa, qb, qy;
        Value& y;
    };
    Binary binary(const tfl::Operator& op, const std::string& where);

    void conv(const tfl::Operator& op, const std::string& where, bool depthwise);
    void transpose_conv(const tfl::Operator& op, const std::string& where);
    void fully_connected(const tfl::Operator& op, const std::string& where);
    void pool(const tfl::Operator& op, const std::string& where, bool average);
    void softmax(const tfl::Operator& op, const std::string& where);
    void add_sub(const tfl::Operator& op, const std::string& where, bool subtract);
    void mul(const tfl::Operator& op, const std::string& where);
    void div(const tfl::Operator& op, const std::string& where);
    void resize_nearest(const tfl::Operator& op, const std::string& where);
    void quantize(const tfl::Operator& op, const std::string& where);
    void dequantize(const tfl::Operator& op, const std::string& where);
    void pad(const tfl::Operator& op, const std::string& where);
    void strided_slice(const tfl::Operator& op, const std::string& where);
    void concatenation(const tfl::Operator& op, const std::string& where);
    enum class Reduction { Mean, Sum, Max, Min, Prod };
    void reduce(const tfl::Operator& op, const std::string& where, Reduction kind);
    void leaky_relu(const tfl::Operator& op, const std::string& where);
    void cumsum(const tfl::Operator& op, const std::string& where);
    void transpose(const tfl::Operator& op, const std::string& where);
    void sigmoid_like(const tfl::Operator& op, const std::string& where, bool is_tanh);
    void copy(const tfl::Operator& op, const std::string& where);
    void sequence_lstm(const tfl::Operator& op, const std::string& where);

    const TfliteModel& m_;
    std::vector<Value> values_;
    // Marks the tensors whose stored data was loaded, as opposed to those that set_input or an
    // operator has to fill for each sample.
    std::vector<bool> constant_;
};

int Runner::input_index(const tfl::Operator& op, int k) const {
    // Covers the two ways in which TFLite leaves an optional input out: an input list that is too
    // short, and a stored index of -1. Callers test for a negative result.
    if (!op.inputs() || int(op.inputs()->size()) <= k) return -1;
    return op.inputs()->Get(flatbuffers::uoffset_t(k));
}

const tfl::Tensor* Runner::optional_input(const tfl::Operator& op, int k) const {
    const int i = input_index(op, k);
    // Gives the tensor's description and not its values. A kernel uses it to learn that the input
    // exists and then reads the elements through in(), which may still refuse them.
    return i < 0 ? nullptr : &tensor(i);
}

Value& Runner::in(const tfl::Operator& op, int k, const std::string& where) {
    const int i = input_index(op, k);
    if (i < 0) throw InvalidModelError(fmt::format("{}: input {} is missing", where, k));
    Value& v = values_[std::size_t(i)];
    // Operators run in stored order, so a tensor that is not filled here is used before its
    // producer, or has a type that load_constants passes over. Without this test a kernel would
    // compute with the previous sample's elements or index an empty vector.
    if (!v.filled) throw InvalidModelError(fmt::format("{}: input {} (tensor {}) is read before it is computed", where, k, i));
    return v;
}

Runner::Binary Runner::binary(const tfl::Operator& op, const std::string& where) {
    Value& a = in(op, 0, where);
    Value& b = in(op, 1, where);
    const Quant qa = quant_of(tensor(input_index(op, 0))), qb = quant_of(tensor(input_index(op, 1)));
    const Quant qy = quant_of(tensor(op.outputs()->Get(0)));
    // The members of a braced list are evaluated in order and out() stands last, so both inputs
    // have been looked up and tested before the output is cleared.
    return {a, b, qa, qb, qy, out(op, 0)};
}

Value& Runner::out(const tfl::Operator& op, int k) {
    const int i = op.outputs()->Get(flatbuffers::uoffset_t(k));
    Value& v = values_[std::size_t(i)];
    const tfl::Tensor& t = tensor(i);
    v.type = t.type();
    v.shape = dims_of(t);
    const std::int64_t n = count(v.shape);
    // The output takes its type and shape from the model and not from the inputs, so a kernel has
    // to check that its result fits. Assigning sizes the vector that suits the type, zeroes it and
    // empties the other one, which removes what an earlier sample left.
    v.ints.assign(is_int_type(v.type) ? std::size_t(n) : 0, 0);
    v.floats.assign(is_int_type(v.type) ? 0 : std::size_t(n), 0.0f);
    // The flag is set before the kernel has written anything. That is enough because a kernel that
    // throws ends the whole run, so a half-written output is not read by a later operator.
    v.filled = true;
    return v;
}

void Runner::load_constants() {
    constant_.assign(values_.size(), false);
    for (int i = 0; i < m_.tensor_count(); ++i) {
        const tfl::Tensor& t = tensor(i);
        const auto bytes = m_.tensor_data(t);
        // A tensor with no stored bytes is an activation: its flag stays false, and an input array
        // or an operator has to supply the elements.
        if (bytes.empty()) continue;
        Value& v = values_[std::size_t(i)];
        v.type = t.type();
        v.shape = dims_of(t);
        const std::int64_t n = count(v.shape);
        // Tests the buffer before anything is copied from it: a shape that asks for more elements
        // than the stored bytes hold would make the copy read past the end. Surplus bytes are
        // ignored.
        const auto need = [&](std::size_t size) {
            if (bytes.size() < std::size_t(n) * size)
                throw InvalidModelError(fmt::format("tensor '{}': {} bytes of data for {} elements", m_.tensor_name(t),
                                                    bytes.size(), n));
        };
        // The argument carries nothing but the element type. Each element is copied with memcpy
        // because the buffer need not be aligned for T, and is then widened to int64 with its
        // value kept, signed or unsigned.
        const auto read = [&]<class T>(T) {
            need(sizeof(T));
            v.ints.resize(std::size_t(n));
            for (std::int64_t k = 0; k < n; ++k) {
                T x;
                std::memcpy(&x, bytes.data() + std::size_t(k) * sizeof(T), sizeof(T));
                v.ints[std::size_t(k)] = std::int64_t(x);
            }
        };
        switch (t.type()) {
            case TensorType::INT8: read(std::int8_t()); break;
            case TensorType::UINT8: read(std::uint8_t()); break;
            case TensorType::BOOL: read(std::uint8_t()); break;
            case TensorType::INT16: read(std::int16_t()); break;
            case TensorType::INT32: read(std::int32_t()); break;
            case TensorType::INT64: read(std::int64_t()); break;
            case TensorType::FLOAT32:
                need(4);
                v.floats.resize(std::size_t(n));
                std::memcpy(v.floats.data(), bytes.data(), std::size_t(n) * 4);
                break;
            default: continue;  // refused by exact_engine_lacks when an operator reads it
        }
        v.filled = true;
        constant_[std::size_t(i)] = true;
    }
}

void Runner::reset_activations() {
    // The activations lose their flag and keep their buffers, which the next sample can fill again
    // without a new allocation.
    for (std::size_t i = 0; i < values_.size(); ++i)
        if (!constant_[i]) values_[i].filled = false;
}

void Runner::set_input(int index, const NdArray& data, std::int64_t sample, std::int64_t per_sample) {
    Value& v = values_[std::size_t(index)];
    const tfl::Tensor& t = tensor(index);
    v.type = t.type();
    v.shape = dims_of(t);
    // Samples lie one after another in the array: with 4 elements per sample, sample 2 starts at
    // element 8 and covers 8 to 11. exact_run has already checked that the array holds whole
    // samples and has converted it to the tensor's type.
    const std::int64_t first = sample * per_sample;
    if (is_int_type(v.type)) {
        v.ints.resize(std::size_t(per_sample));
        for (std::int64_t k = 0; k < per_sample; ++k) v.ints[std::size_t(k)] = data.get_int(first + k);
    } else {
        v.floats.resize(std::size_t(per_sample));
        for (std::int64_t k = 0; k < per_sample; ++k) v.floats[std::size_t(k)] = float(data.get(first + k));
    }
    v.filled = true;
}

// ---- convolutions ----

// Per output channel multipliers of a convolution-like operator (input x filter scale / output).
void channel_multipliers(const Quant& input, const Quant& filter, const Quant& output, std::int64_t channels,
                         std::vector<std::int32_t>& mult, std::vector<int>& shift, const std::string& where) {
    if (filter.scales.empty()) throw InvalidModelError(fmt::format("{}: the filter is not quantised", where));
    const bool per_channel = filter.scales.size() > 1;
    // A single scale stands for the whole filter and is repeated below. Several scales must match
    // the output channels in number, or the loop would read past the list or leave some unused.
    if (per_channel && std::int64_t(filter.scales.size()) != channels)
        throw InvalidModelError(fmt::format("{}: {} filter scales for {} output channels", where, filter.scales.size(),
                                            channels));
    mult.resize(std::size_t(channels));
    shift.resize(std::size_t(channels));
    for (std::int64_t c = 0; c < channels; ++c) {
        const double fs = double(per_channel ? filter.scales[std::size_t(c)] : filter.scales[0]);
        // The accumulator counts in steps of input scale times filter scale, and this ratio takes
        // it to output steps: 0.5 x 0.02 / 0.1 = 0.1. encode splits that into a Q0.31 fraction and
        // a power of two, here 0.8 and 2^-3. An output scale of 0 gives an infinity or a NaN,
        // which the next test refuses.
        const double real = double(input.scale()) * fs / double(output.scale());
        if (!std::isfinite(real) || real < 0.0)
            throw InvalidModelError(fmt::format("{}: filter scale {} of channel {} gives no multiplier", where, fs, c));
        arith::encode(real, mult[std::size_t(c)], shift[std::size_t(c)]);
    }
}

std::int32_t requantize_acc(std::int64_t acc, std::int32_t mult, int shift, bool wide) {
    // int16 activations keep their sum in 64 bits through the scaling. The 8-bit path drops to the
    // low 32 bits first, the width in which its sums are defined.
    return wide ? arith::scale64(acc, mult, shift) : arith::scale32(arith::wrap32(acc), mult, shift);
}

// Serves CONV_2D, with or without groups, and DEPTHWISE_CONV_2D with one loop nest: sum input
// times filter over the window, add the bias, requantise with the channel's multiplier, add the
// output zero point, clamp. Data is laid out as batch, height, width, channels. The filter is
// (outputs, height, width, depth), or (1, height, width, outputs) for depthwise.
void Runner::conv(const tfl::Operator& op, const std::string& where, bool depthwise) {
    Value& x = in(op, 0, where);
    Value& w = in(op, 1, where);
    const tfl::Tensor* bias_t = optional_input(op, 2);
    const Value* b = bias_t ? &in(op, 2, where) : nullptr;
    const tfl::Tensor& xt = tensor(input_index(op, 0));
    const tfl::Tensor& wt = tensor(input_index(op, 1));
    const tfl::Tensor& yt = tensor(op.outputs()->Get(0));
    Value& y = out(op, 0);
    if (x.shape.size() != 4 || w.shape.size() != 4 || y.shape.size() != 4)
        throw InvalidModelError(fmt::format("{}: input, filter and output must have rank 4", where));
    int stride_w, stride_h, dil_w, dil_h, multiplier = 1;
    tfl::Padding padding;
    tfl::ActivationFunctionType act;
    if (depthwise) {
        const auto* o = op.builtin_options_as_DepthwiseConv2DOptions();
        if (!o) throw InvalidModelError(fmt::format("{}: no options", where));
        stride_w = o->stride_w(), stride_h = o->stride_h(), dil_w = o->dilation_w_factor(), dil_h = o->dilation_h_factor();
        padding = o->padding(), act = o->fused_activation_function(), multiplier = o->depth_multiplier();
    } else {
        const auto* o = op.builtin_options_as_Conv2DOptions();
        if (!o) throw InvalidModelError(fmt::format("{}: no options", where));
        stride_w = o->stride_w(), stride_h = o->stride_h(), dil_w = o->dilation_w_factor(), dil_h = o->dilation_h_factor();
        padding = o->padding(), act = o->fused_activation_function();
    }
    const int batches = int(x.shape[0]), in_h = int(x.shape[1]), in_w = int(x.shape[2]), in_c = int(x.shape[3]);
    const int k_h = int(w.shape[1]), k_w = int(w.shape[2]);
    const int out_h = int(y.shape[1]), out_w = int(y.shape[2]), out_c = int(y.shape[3]);
    // The padding follows from the output size that the padding rule gives for this input. The
    // declared output shape is used for something else: how far the loops run.
    const int pad_h = same_padding(stride_h, dil_h, in_h, k_h, out_size(padding, in_h, k_h, stride_h, dil_h));
    const int pad_w = same_padding(stride_w, dil_w, in_w, k_w, out_size(padding, in_w, k_w, stride_w, dil_w));
    const int pad_h_used = padding == tfl::Padding::SAME ? pad_h : 0;
    const int pad_w_used = padding == tfl::Padding::SAME ? pad_w : 0;
    const Quant qx = quant_of(xt), qw = quant_of(wt), qy = quant_of(yt);
    std::vector<std::int32_t> mult;
    std::vector<int> shift;
    channel_multipliers(qx, qw, qy, out_c, mult, shift, where);
    const auto [act_min, act_max] = activation_range(act, qy, y.type, where);
    const bool wide = x.type == TensorType::INT16;
    // Removing the zero point makes an input that stands for 0.0 contribute nothing to the sum.
    // The int16 path takes its input as symmetric and skips this. The filter's zero point is not
    // read here, so its codes count as symmetric too.
    const std::int64_t in_offset = wide ? 0 : -std::int64_t(qx.zp());
    const std::int64_t out_offset = qy.zp();
    const int filter_in_c = depthwise ? 1 : int(w.shape[3]);
    if (!depthwise && (filter_in_c <= 0 || in_c % filter_in_c != 0))
        throw InvalidModelError(fmt::format("{}: {} input channels for filters of depth {}", where, in_c, filter_in_c));
    if (depthwise && out_c != in_c * multiplier)
        throw InvalidModelError(fmt::format("{}: {} output channels for {} inputs x depth multiplier {}", where, out_c,
                                            in_c, multiplier));
    // The loops below index flat vectors without testing bounds. The number of filter elements,
    // the bias length, the batch and the filter's channel axis are therefore settled before they
    // start.
    const std::int64_t want_w = depthwise ? std::int64_t(k_h) * k_w * out_c : std::int64_t(out_c) * k_h * k_w * filter_in_c;
    if (y.shape[0] != batches || std::int64_t(w.ints.size()) != want_w || (!depthwise && w.shape[0] != out_c) ||
        (depthwise && w.shape[3] != out_c) || (b && std::int64_t(b->ints.size()) != out_c))
        throw InvalidModelError(fmt::format("{}: the filter, bias and output shapes disagree", where));
    // A filter shallower than the input means groups. With 8 input channels, filter depth 4 and 6
    // outputs there are 2 groups of 3 outputs; output 4 is then in group 4 / 3 = 1 and reads input
    // channels 4 to 7.
    const int groups = depthwise ? 1 : in_c / filter_in_c;
    const int per_group = depthwise ? 0 : out_c / groups;
    for (int n = 0; n < batches; ++n)
        for (int oy = 0; oy < out_h; ++oy)
            for (int ox = 0; ox < out_w; ++ox)
                for (int oc = 0; oc < out_c; ++oc) {
                    const int y0 = oy * stride_h - pad_h_used, x0 = ox * stride_w - pad_w_used;
                    std::int64_t acc = 0;
                    for (int ky = 0; ky < k_h; ++ky) {
                        const int iy = y0 + dil_h * ky;
                        // Filter taps that fall outside the input are skipped. The result equals
                        // padding with the input zero point, whose centred value is 0.
                        if (iy < 0 || iy >= in_h) continue;
                        for (int kx = 0; kx < k_w; ++kx) {
                            const int ix = x0 + dil_w * kx;
                            if (ix < 0 || ix >= in_w) continue;
                            const std::size_t base = ((std::size_t(n) * in_h + iy) * in_w + ix) * in_c;
                            if (depthwise) {
                                // Consecutive outputs share an input channel: with depth
                                // multiplier 2, outputs 4 and 5 both read channel 2.
                                const int ic = oc / multiplier;
                                const std::int64_t xv = x.ints[base + std::size_t(ic)] + in_offset;
                                const std::int64_t wv = w.ints[(std::size_t(ky) * k_w + kx) * out_c + std::size_t(oc)];
                                acc += xv * wv;
                            } else {
                                const int g = oc / per_group;
                                for (int fc = 0; fc < filter_in_c; ++fc) {
                                    const std::int64_t xv = x.ints[base + std::size_t(g * filter_in_c + fc)] + in_offset;
                                    const std::int64_t wv =
                                        w.ints[((std::size_t(oc) * k_h + ky) * k_w + kx) * filter_in_c + std::size_t(fc)];
                                    acc += xv * wv;
                                }
                            }
                        }
                    }
                    // The sum was gathered in 64 bits. Keeping its low 32 bits once here gives
                    // what a 32-bit accumulator that wraps at each addition would hold. The bias
                    // then joins under the same wrap, while the int16 path stays in 64 bits
                    // throughout.
                    if (!wide) acc = arith::wrap32(acc);
                    if (b) acc = wide ? acc + b->ints[std::size_t(oc)] : arith::wrap32(acc + b->ints[std::size_t(oc)]);
                    std::int64_t r = std::int64_t(requantize_acc(acc, mult[std::size_t(oc)], shift[std::size_t(oc)], wide));
                    r += out_offset;
                    // The clamp has to follow the zero point, because act_min and act_max are
                    // output codes and not centred values.
                    r = std::clamp<std::int64_t>(r, act_min, act_max);
                    y.ints[((std::size_t(n) * out_h + oy) * out_w + ox) * out_c + std::size_t(oc)] = r;
                }
}

// Scatters where conv gathers: each input element adds its products with the filter to a window of
// outputs. The data is input 2, the filter input 1 and the bias input 3. Input 0 is not read, and
// the output's size comes from its declared shape.
void Runner::transpose_conv(const tfl::Operator& op, const std::string& where) {
    Value& w = in(op, 1, where);
    Value& x = in(op, 2, where);
    const tfl::Tensor* bias_t = optional_input(op, 3);
    const Value* b = bias_t ? &in(op, 3, where) : nullptr;
    const tfl::Tensor& xt = tensor(input_index(op, 2));
    const tfl::Tensor& wt = tensor(input_index(op, 1));
    const tfl::Tensor& yt = tensor(op.outputs()->Get(0));
    Value& y = out(op, 0);
    const auto* o = op.builtin_options_as_TransposeConvOptions();
    if (!o) throw InvalidModelError(fmt::format("{}: no options", where));
    if (x.shape.size() != 4 || w.shape.size() != 4 || y.shape.size() != 4)
        throw InvalidModelError(fmt::format("{}: input, filter and output must have rank 4", where));
    const int batches = int(x.shape[0]), in_h = int(x.shape[1]), in_w = int(x.shape[2]), in_c = int(x.shape[3]);
    const int out_c = int(w.shape[0]), k_h = int(w.shape[1]), k_w = int(w.shape[2]);
    const int out_h = int(y.shape[1]), out_w = int(y.shape[2]);
    if (int(w.shape[3]) != in_c || int(y.shape[3]) != out_c || y.shape[0] != batches ||
        (b && std::int64_t(b->ints.size()) != out_c))
        throw InvalidModelError(fmt::format("{}: filter, input and output channels disagree", where));
    // The padding is that of a convolution from the output back to the input.
    const int pad_h = o->padding() == tfl::Padding::SAME
                          ? same_padding(o->stride_h(), 1, out_h, k_h, out_size(o->padding(), out_h, k_h, o->stride_h(), 1))
                          : 0;
    const int pad_w = o->padding() == tfl::Padding::SAME
                          ? same_padding(o->stride_w(), 1, out_w, k_w, out_size(o->padding(), out_w, k_w, o->stride_w(), 1))
                          : 0;
    const Quant qx = quant_of(xt), qw = quant_of(wt), qy = quant_of(yt);
    std::vector<std::int32_t> mult;
    std::vector<int> shift;
    channel_multipliers(qx, qw, qy, out_c, mult, shift, where);
    const auto [act_min, act_max] = activation_range(o->fused_activation_function(), qy, y.type, where);
    const bool wide = x.type == TensorType::INT16;
    const std::int64_t in_offset = wide ? 0 : -std::int64_t(qx.zp());
    // The windows of neighbouring inputs overlap, so an output is complete only once the whole
    // input has been visited. The sums wait here in 64 bits, and bias, requantisation and clamp
    // follow in a separate pass.
    std::vector<std::int64_t> acc(y.ints.size(), 0);
    for (int n = 0; n < batches; ++n)
        for (int iy = 0; iy < in_h; ++iy)
            for (int ix = 0; ix < in_w; ++ix)
                for (int ic = 0; ic < in_c; ++ic) {
                    // Top left corner of this element's window in the output. With stride 2 and no
                    // padding, input row 3 starts at output row 6. The corner can be negative
                    // under SAME padding, and taps that land outside the output are dropped below.
                    const int oy0 = iy * o->stride_h() - pad_h, ox0 = ix * o->stride_w() - pad_w;
                    const std::int64_t xv = x.ints[((std::size_t(n) * in_h + iy) * in_w + ix) * in_c + std::size_t(ic)] + in_offset;
                    for (int ky = 0; ky < k_h; ++ky)
                        for (int kx = 0; kx < k_w; ++kx) {
                            const int oy = oy0 + ky, ox = ox0 + kx;
                            if (oy < 0 || oy >= out_h || ox < 0 || ox >= out_w) continue;
                            for (int oc = 0; oc < out_c; ++oc) {
                                const std::int64_t wv =
                                    w.ints[((std::size_t(oc) * k_h + ky) * k_w + kx) * in_c + std::size_t(ic)];
                                acc[((std::size_t(n) * out_h + oy) * out_w + ox) * out_c + std::size_t(oc)] += xv * wv;
                            }
                        }
                }
    for (std::size_t k = 0; k < acc.size(); ++k) {
        // Channels are the last axis, so the flat index modulo their number is the channel: with 3
        // channels, index 7 belongs to channel 1.
        const std::size_t oc = k % std::size_t(out_c);
        std::int64_t a = wide ? acc[k] : arith::wrap32(acc[k]);
        if (b) a = wide ? a + b->ints[oc] : arith::wrap32(a + b->ints[oc]);
        std::int64_t r = std::int64_t(requantize_acc(a, mult[oc], shift[oc], wide)) + qy.zp();
        y.ints[k] = std::clamp<std::int64_t>(r, act_min, act_max);
    }
}

void Runner::fully_connected(const tfl::Operator& op, const std::string& where) {
    Value& x = in(op, 0, where);
    Value& w = in(op, 1, where);
    const tfl::Tensor* bias_t = optional_input(op, 2);
    const Value* b = bias_t ? &in(op, 2, where) : nullptr;
    const tfl::Tensor& xt = tensor(input_index(op, 0));
    const tfl::Tensor& wt = tensor(input_index(op, 1));
    const tfl::Tensor& yt = tensor(op.outputs()->Get(0));
    Value& y = out(op, 0);
    const auto* o = op.builtin_options_as_FullyConnectedOptions();
    // The options may be absent, and no activation is applied then; the convolutions refuse an
    // operator without options.
    const auto act = o ? o->fused_activation_function() : tfl::ActivationFunctionType::NONE;
    if (w.shape.size() != 2) throw InvalidModelError(fmt::format("{}: the weights must have rank 2", where));
    const std::int64_t units = w.shape[0], depth = w.shape[1];
    const std::int64_t total = std::int64_t(x.ints.size());
    // The input is taken as a flat list cut into rows of the weights' depth, whatever its rank:
    // (2, 3, 4) with depth 4 makes 6 rows, (1, 2, 2, 3) with depth 12 makes one. The test of depth
    // stands first because the others divide by it.
    if (depth <= 0 || total % depth != 0 || std::int64_t(y.ints.size()) != total / depth * units)
        throw InvalidModelError(fmt::format("{}: {} input values do not make rows of {} for {} outputs", where, total,
                                            depth, y.ints.size()));
    const std::int64_t rows = total / depth;
    if (b && std::int64_t(b->ints.size()) != units)
        throw InvalidModelError(fmt::format("{}: {} biases for {} outputs", where, b->ints.size(), units));
    const Quant qx = quant_of(xt), qw = quant_of(wt), qy = quant_of(yt);
    std::vector<std::int32_t> mult;
    std::vector<int> shift;
    channel_multipliers(qx, qw, qy, units, mult, shift, where);
    const auto [act_min, act_max] = activation_range(act, qy, y.type, where);
    const bool int16_in = x.type == TensorType::INT16;
    // int16 codes with 32-bit biases: the framework sums and requantises in 32 bits, as for 8 bits.
    const bool wide = int16_in && !(b && b->type == TensorType::INT32);
    const std::int64_t in_offset = int16_in ? 0 : -std::int64_t(qx.zp());
    // In the 8-bit path the weights are centred as well, which the convolutions do not do.
    const std::int64_t w_offset = int16_in ? 0 : -std::int64_t(qw.zp());
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t u = 0; u < units; ++u) {
            std::int64_t acc = 0;
            for (std::int64_t d = 0; d < depth; ++d)
                acc += (x.ints[std::size_t(r * depth + d)] + in_offset) * (w.ints[std::size_t(u * depth + d)] + w_offset);
            if (!wide) acc = arith::wrap32(acc);
            if (b) acc = wide ? acc + b->ints[std::size_t(u)] : arith::wrap32(acc + b->ints[std::size_t(u)]);
            std::int64_t v = std::int64_t(requantize_acc(acc, mult[std::size_t(u)], shift[std::size_t(u)], wide)) + qy.zp();
            y.ints[std::size_t(r * units + u)] = std::clamp<std::int64_t>(v, act_min, act_max);
        }
}

void Runner::pool(const tfl::Operator& op, const std::string& where, bool average) {
    Value& x = in(op, 0, where);
    const tfl::Tensor& yt = tensor(op.outputs()->Get(0));
    Value& y = out(op, 0);
    const auto* o = op.builtin_options_as_Pool2DOptions();
    if (!o) throw InvalidModelError(fmt::format("{}: no options", where));
    if (x.shape.size() != 4 || y.shape.size() != 4) throw InvalidModelError(fmt::format("{}: rank 4 expected", where));
    const int batches = int(x.shape[0]), in_h = int(x.shape[1]), in_w = int(x.shape[2]), ch = int(x.shape[3]);
    const int out_h = int(y.shape[1]), out_w = int(y.shape[2]);
    if (y.shape[0] != batches || y.shape[3] != ch) throw InvalidModelError(fmt::format("{}: input and output disagree", where));
    const int fh = o->filter_height(), fw = o->filter_width(), sh = o->stride_h(), sw = o->stride_w();
    const int pad_h = o->padding() == tfl::Padding::SAME ? same_padding(sh, 1, in_h, fh, out_size(o->padding(), in_h, fh, sh, 1)) : 0;
    const int pad_w = o->padding() == tfl::Padding::SAME ? same_padding(sw, 1, in_w, fw, out_size(o->padding(), in_w, fw, sw, 1)) : 0;
    const auto [act_min, act_max] = activation_range(o->fused_activation_function(), quant_of(yt), y.type, where);
    for (int n = 0; n < batches; ++n)
        for (int oy = 0; oy < out_h; ++oy)
            for (int ox = 0; ox < out_w; ++ox)
                for (int c = 0; c < ch; ++c) {
                    const int y0 = oy * sh - pad_h, x0 = ox * sw - pad_w;
                    // Trims the window to the part that lies inside the input. A 3 x 3 window with
                    // padding 1 at the top left corner keeps rows and columns 1 and 2, so cnt ends
                    // at 4 and an average divides by 4 and not by 9.
                    const int ky0 = std::max(0, -y0), ky1 = std::min(fh, in_h - y0);
                    const int kx0 = std::max(0, -x0), kx1 = std::min(fw, in_w - x0);
                    // A maximum starts from the lowest code of the type, which the first element
                    // equals or replaces. The codes are pooled as stored: no zero point is removed
                    // and nothing is rescaled.
                    std::int64_t acc = average ? 0 : type_min(x.type);
                    int cnt = 0;
                    for (int ky = ky0; ky < ky1; ++ky)
                        for (int kx = kx0; kx < kx1; ++kx) {
                            const std::int64_t v = x.ints[((std::size_t(n) * in_h + y0 + ky) * in_w + x0 + kx) * ch + std::size_t(c)];
                            if (average)
                                acc += v;
                            else
                                acc = std::max(acc, v);
                            ++cnt;
                        }
                    if (average) {
                        if (cnt == 0) throw InvalidModelError(fmt::format("{}: an empty pooling window", where));
                        // Rounds to nearest with halves away from zero, using division that
                        // truncates. A sum of 6 over 4 elements gives 8 / 4 = 2 and -6 gives -8 /
                        // 4 = -2; adding the half to the negative sum as well would give -1.
                        acc = acc > 0 ? (acc + cnt / 2) / cnt : (acc - cnt / 2) / cnt;
                    }
                    y.ints[((std::size_t(n) * out_h + oy) * out_w + ox) * ch + std::size_t(c)] =
                        std::clamp<std::int64_t>(acc, act_min, act_max);
                }
}

// The framework's int16 softmax tables, filled in single precision as its kernel preparation
// does: 512 steps of func over [lo, hi] in Q0.15, each shifted by half its midpoint error, and
// the end value.
std::array<std::int16_t, 513> int16_softmax_table(float (*func)(float), float lo, float hi) {
    std::array<std::int16_t, 513> lut{};
    const float step = (hi - lo) / 512, half = step / 2, to_q = 65536.0f / 2.0f;
    // A function value of 1.0 is 32768 in Q0.15, one more than int16 holds, and the clamp makes it
    // 32767.
    const auto clamp16 = [](float v) { return std::int16_t(std::min(std::max(v, -32768.0f), 32767.0f)); };
    for (int i = 0; i < 512; ++i) {
        const float v = func(lo + float(i) * step), mid = func(lo + float(i) * step + half);
        const float next = func(lo + float(i + 1) * step);
        // The value that a straight line between the two table points has in the middle of the
        // step. Its distance from the function there, halved, is taken off the entry, which shares
        // the error between the middle and the ends. Each rounding is a step of its own in single
        // precision, so merging or reordering them can change entries.
        const float interpolated = std::round((next * to_q + std::round(v * to_q)) / 2);
        const float bias = std::round((interpolated - std::round(mid * to_q)) / 2);
        lut[std::size_t(i)] = clamp16(std::round(v * to_q) - bias);
    }
    // The lookup reads index + 1 as well, so the last of the 512 steps needs this extra entry.
    lut[512] = clamp16(std::round(func(hi) * to_q));
    return lut;
}

// A table read at a Q0.15 point: its step's value plus the slope over the low 7 bits.
std::int32_t int16_table_lookup(std::int32_t value, const std::array<std::int16_t, 513>& lut) {
    // Maps -32768..32767 to steps 0..511, and callers clamp to that range first. A value of 200 is
    // 128 + 72, so it falls in step 257 with offset 72. The right shift of a negative value rounds
    // down, which keeps the offset between 0 and 127.
    const std::size_t index = std::size_t(256 + (value >> 7));
    const std::int32_t offset = value & 0x7f;
    const auto slope = std::int16_t(lut[index + 1] - lut[index]);
    return std::int16_t(lut[index] + ((std::int32_t(slope) * offset + 64) >> 7));
}

// Two fixed-point methods share this entry: int16 input goes through tables, other input through
// exponentials computed in fixed point. Both work along the last axis and subtract the row's
// maximum first, so that the exponents are 0 or negative and the largest term is near 1.
void Runner::softmax(const tfl::Operator& op, const std::string& where) {
    Value& x = in(op, 0, where);
    const tfl::Tensor& xt = tensor(input_index(op, 0));
    Value& y = out(op, 0);
    const auto* o = op.builtin_options_as_SoftmaxOptions();
    const double beta = o ? double(o->beta()) : 0.0;  // the schema default, as the framework reads it
    if (x.type == TensorType::INT16) {
        // Differences to the row's maximum scaled so that [-65535, 0] is [-10, 0], each one's
        // exponential from the table, the sum's reciprocal from the other, Q0.15 out.
        static const auto exp_lut = int16_softmax_table([](float v) { return std::exp(v); }, -10.0f, 0.0f);
        static const auto recip_lut = int16_softmax_table([](float v) { return 1.0f / (1.0f + v); }, 0.0f, 1.0f);
        std::int32_t mult;
        int shift;
        // A real difference of 10 covers the 65535 steps of the table's input, so an input scale
        // of 10 / 65535 with beta 1 gives a multiplier of 1.
        arith::encode(double(quant_of(xt).scale()) * beta / (10.0 / 65535.0), mult, shift);
        const std::int64_t depth = x.shape.empty() ? 1 : x.shape.back();
        const std::int64_t rows = depth ? std::int64_t(x.ints.size()) / depth : 0;
        std::vector<std::int32_t> e(std::size_t(std::max<std::int64_t>(depth, 0)));
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::int64_t* row = x.ints.data() + r * depth;
            const std::int64_t max_v = *std::max_element(row, row + depth);
            std::int64_t sum = 0;
            for (std::int64_t c = 0; c < depth; ++c) {
                const std::int32_t scaled = arith::scale32(std::int32_t(row[c] - max_v), mult, shift);
                // Adding 32767 puts the row's maximum, whose difference is 0, at the top end of
                // the table, where the exponential is near 1. Scaled differences below -65535 are
                // clamped to the bottom end, exp(-10).
                e[std::size_t(c)] = int16_table_lookup(std::clamp<std::int32_t>(arith::wrap32(std::int64_t(scaled) + 32767), -32768, 32767), exp_lut);
                sum += e[std::size_t(c)];
            }
            // The normalisation below takes a positive 32-bit sum. A very long row can add up to
            // more than that and is refused.
            if (sum <= 0 || sum > arith::kI32Max) throw NotImplementedError(fmt::format("{}: a row of {} values", where, depth));
            // The sum is shifted left until bit 30 is its top bit, which reads as a number from 1
            // to 2; its fraction is looked up in the reciprocal table and right_shift puts the
            // power of two back. A row of one value has a sum near 32767 and 17 leading zeros, so
            // the reciprocal is near 16384, the shift is 14 and the result is again about 32767.
            const int headroom_plus_one = std::countl_zero(std::uint32_t(sum));
            const auto shifted = std::int32_t(((sum << (headroom_plus_one - 1)) + (1 << 13)) >> 14);
            const std::int32_t reciprocal = int16_table_lookup(
                std::clamp<std::int32_t>(shifted - ((1 << 15) + (1 << 16)), -32768, 32767), recip_lut);
            const int right_shift = 31 - headroom_plus_one;
            for (std::int64_t c = 0; c < depth; ++c) {
                const std::int64_t v =
                    (std::int64_t(e[std::size_t(c)]) * reciprocal + (std::int64_t(1) << (right_shift - 1))) >> right_shift;
                y.ints[std::size_t(r * depth + c)] = std::clamp<std::int64_t>(v, 0, 32767);
            }
        }
        return;
    }
    // Differences are held with 5 integer bits, which reaches down to -32. The sum of exponentials
    // has 12, which leaves room for 4096 terms of 1.
    constexpr int kDiffBits = 5;
    constexpr int kAccBits = 12;
    // The size of one input code in the format with 5 integer bits. With beta 1 and scale 0.1 it
    // is 0.1 x 2^26 = 0.8 x 2^23, so left_shift is 23 and a difference of -10 becomes -10 x 2^23 x
    // 0.8 = -2^26, which reads as -1.0.
    const double real = std::min<double>(beta * double(quant_of(xt).scale()) * double(std::int64_t(1) << (31 - kDiffBits)),
                                         double((std::int64_t(1) << 31) - 1));
    std::int32_t in_mult;
    int left_shift;
    arith::encode(real, in_mult, left_shift);
    // scaled() shifts a 64-bit 1 left by this amount, which is undefined for a negative count, so
    // such a scale is refused.
    if (left_shift < 0) throw NotImplementedError(fmt::format("{}: an input scale too small for the exact softmax", where));
    // The largest difference that still fits the format after the shift: 31 x 2^26 / 2^23 = 248
    // for a left_shift of 23. Codes further below the maximum are left out of the sum and receive
    // the lowest output code.
    const double radius = double((1 << kDiffBits) - 1) * double(std::int64_t(1) << (31 - kDiffBits)) /
                          double(std::int64_t(1) << left_shift);
    const std::int64_t diff_min = -std::int64_t(std::floor(radius));
    const std::int64_t depth = x.shape.empty() ? 1 : x.shape.back();
    const std::int64_t rows = depth ? std::int64_t(x.ints.size()) / depth : 0;
    const int out_bits = y.type == TensorType::INT16 ? 16 : 8;
    const std::int64_t out_min = type_min(y.type), out_max = type_max(y.type);
    const auto scaled = [&](std::int64_t diff) {
        return arith::high_mul(arith::wrap32(diff * (std::int64_t(1) << left_shift)), in_mult);
    };
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t* row = x.ints.data() + r * depth;
        const std::int64_t max_v = *std::max_element(row, row + depth);
        std::int32_t sum = 0;
        for (std::int64_t c = 0; c < depth; ++c) {
            const std::int64_t diff = row[c] - max_v;
            if (diff >= diff_min)
                sum = arith::q_add(sum, arith::q_rescale(arith::exp_negative(scaled(diff), kDiffBits), 0, kAccBits));
        }
        int bits_over_unit = 0;
        const std::int32_t inv = arith::reciprocal(sum, kAccBits, bits_over_unit);
        for (std::int64_t c = 0; c < depth; ++c) {
            const std::int64_t diff = row[c] - max_v;
            std::int64_t v = out_min;
            // The cutoff must be the one used for the sum, so that a term is either in both or in
            // neither. On int8 a share of 0.5 is 128 steps of 1/256, and adding out_min makes it
            // code 0; a full share would be code 128 and is clamped to 127.
            if (diff >= diff_min) {
                const std::int32_t e = arith::exp_negative(scaled(diff), kDiffBits);
                const std::int32_t unsat = arith::div_pot(arith::high_mul(inv, e), bits_over_unit + 31 - out_bits);
                v = std::clamp<std::int64_t>(std::int64_t(unsat) + out_min, out_min, out_max);
            }
            y.ints[std::size_t(r * depth + c)] = v;
        }
    }
}

// Flat index of `out_index`'s element in an operand of shape `in` broadcast to `out`.
struct Broadcast {
    Dims out;
    std::vector<Dims> strides;  // per operand, per output axis (0 on a broadcast axis)
    // Aligns the shapes at their last axes. An operand (3, 1) against an output (2, 3, 4) gets the
    // strides (0, 1, 0): along a missing leading axis or one of size 1 the operand stays on the
    // same element while the output moves on. A size that is neither 1 nor the output's is an
    // error. The operand shapes are read here and not kept.
    Broadcast(const std::vector<const Dims*>& operands, const Dims& out_shape, const std::string& where) : out(out_shape) {
        const std::size_t r = out.size();
        for (const Dims* d : operands) {
            if (d->size() > r) throw InvalidModelError(fmt::format("{}: an operand of higher rank than the output", where));
            Dims s(r, 0);
            std::int64_t stride = 1;
            for (std::size_t k = 0; k < d->size(); ++k) {
                const std::size_t axis = r - 1 - k;
                const std::int64_t size = (*d)[d->size() - 1 - k];
                if (size != 1 && size != out[axis])
                    throw InvalidModelError(fmt::format("{}: operand shapes do not broadcast to the output", where));
                s[axis] = size == 1 ? 0 : stride;
                stride *= size;
            }
            strides.push_back(std::move(s));
        }
    }
    // Calls f with the flat output index and the flat position in each operand, in row-major order
    // of the output. A scalar output has a count of 1, so f is then called once.
    template <class F> void each(F&& f) const {
        const std::size_t r = out.size();
        const std::int64_t n = count(out);
        Dims idx(r, 0);
        std::vector<std::int64_t> pos(strides.size(), 0);
        for (std::int64_t k = 0; k < n; ++k) {
            f(k, pos);
            for (std::size_t a = r; a-- > 0;) {
                ++idx[a];
                for (std::size_t o = 0; o < strides.size(); ++o) pos[o] += strides[o][a];
                if (idx[a] < out[a]) break;
                // This axis is finished: each operand goes back by the whole distance it covered
                // along it, and the loop carries on to the next axis to the left.
                for (std::size_t o = 0; o < strides.size(); ++o) pos[o] -= strides[o][a] * out[a];
                idx[a] = 0;
            }
        }
    }
};

// Works on a common scale, as the two operands may be quantised differently: both are centred,
// shifted left for precision, scaled to twice the larger input scale, combined, and scaled once
// more to the output.
void Runner::add_sub(const tfl::Operator& op, const std::string& where, bool subtract) {
    auto [a, b, qa, qb, qy, y] = binary(op, where);
    tfl::ActivationFunctionType act = tfl::ActivationFunctionType::NONE;
    if (subtract) {
        if (const auto* o = op.builtin_options_as_SubOptions()) act = o->fused_activation_function();
    } else if (const auto* o = op.builtin_options_as_AddOptions()) {
        act = o->fused_activation_function();
    }
    const auto [act_min, act_max] = activation_range(act, qy, y.type, where);
    // Chosen so that the widest centred operand still fits 32 bits: 255 x 2^20 for int8 and 65535
    // x 2^15 for int16 are both below 2^31.
    const int left = y.type == TensorType::INT16 ? 15 : 20;
    std::int32_t m1, m2, mo;
    int s1, s2, so;
    if (subtract) {
        // The framework derives the subtraction's multipliers in single precision.
        const float twice_max = 2.0f * std::max(qa.scale(), qb.scale());
        arith::encode(double(qa.scale() / twice_max), m1, s1);
        arith::encode(double(qb.scale() / twice_max), m2, s2);
        arith::encode(double(twice_max / (float(1 << left) * qy.scale())), mo, so);
    } else {
        // Dividing by twice the larger scale keeps both factors at 0.5 or less, which leaves room
        // for the sum. Scales 0.1 and 0.05 give 0.2 and the factors 0.5 and 0.25; with output
        // scale 0.1 the last factor is 2 / 2^20. A centred 10 of the first operand then becomes 10
        // x 2^20 x 0.5 x 2 / 2^20 = 10.
        const double twice_max = 2.0 * double(std::max(qa.scale(), qb.scale()));
        arith::encode(double(qa.scale()) / twice_max, m1, s1);
        arith::encode(double(qb.scale()) / twice_max, m2, s2);
        arith::encode(twice_max / (double(1 << left) * double(qy.scale())), mo, so);
    }
    // These multipliers are below one: a plain high multiply and a rounding right shift.
    const auto down = [](std::int32_t x, std::int32_t mult, int shift) {
        // Holds for shifts of 0 or less, because the negated shift is used as the count of a right
        // shift.
        return arith::div_pot(arith::high_mul(x, mult), -shift);
    };
    Broadcast bc({&a.shape, &b.shape}, y.shape, where);
    bc.each([&](std::int64_t k, const std::vector<std::int64_t>& pos) {
        const std::int32_t va = arith::wrap32((a.ints[std::size_t(pos[0])] - qa.zp()) * (std::int64_t(1) << left));
        const std::int32_t vb = arith::wrap32((b.ints[std::size_t(pos[1])] - qb.zp()) * (std::int64_t(1) << left));
        const std::int32_t sa = down(va, m1, s1), sb = down(vb, m2, s2);
        const std::int32_t raw = subtract ? arith::q_sub(sa, sb) : arith::q_add(sa, sb);
        const std::int64_t r = std::int64_t(down(raw, mo, so)) + qy.zp();
        y.ints[std::size_t(k)] = std::clamp<std::int64_t>(r, act_min, act_max);
    });
}

void Runner::mul(const tfl::Operator& op, const std::string& where) {
    auto [a, b, qa, qb, qy, y] = binary(op, where);
    const auto* o = op.builtin_options_as_MulOptions();
    const auto [act_min, act_max] =
        activation_range(o ? o->fused_activation_function() : tfl::ActivationFunctionType::NONE, qy, y.type, where);
    std::int32_t mo;
    int so;
    // The product of two centred codes already counts in steps of the two scales multiplied, so
    // one factor is enough. With scales 0.1, 0.2 and 0.05 it is 0.4: centred codes 10 and 20,
    // which mean 1.0 and 4.0, give 200 x 0.4 = 80, which means 4.0.
    arith::encode(double(qa.scale()) * double(qb.scale()) / double(qy.scale()), mo, so);
    Broadcast bc({&a.shape, &b.shape}, y.shape, where);
    bc.each([&](std::int64_t k, const std::vector<std::int64_t>& pos) {
        const std::int64_t va = a.ints[std::size_t(pos[0])] - qa.zp();
        const std::int64_t vb = b.ints[std::size_t(pos[1])] - qb.zp();
        const std::int64_t r = std::int64_t(arith::scale32(arith::wrap32(va * vb), mo, so)) + qy.zp();
        y.ints[std::size_t(k)] = std::clamp<std::int64_t>(r, act_min, act_max);
    });
}

// int8 and uint8 DIV: offsets, a divisor made positive (both signs flipped), its Q0.31 reciprocal and the
// bits it has over one, the dividend shifted up by its headroom, then one output multiplier
// (s1 / (s2 * so), formed in single precision as the framework's preparation forms it) and one
// rounding shift.
void Runner::div(const tfl::Operator& op, const std::string& where) {
    auto [a, b, qa, qb, qy, y] = binary(op, where);
    const auto* o = op.builtin_options_as_DivOptions();
    const auto [act_min, act_max] =
        activation_range(o ? o->fused_activation_function() : tfl::ActivationFunctionType::NONE, qy, y.type, where);
    std::int32_t mo;
    int so;
    arith::encode(double(qa.scale() / (qb.scale() * qy.scale())), mo, so);
    Broadcast bc({&a.shape, &b.shape}, y.shape, where);
    bc.each([&](std::int64_t k, const std::vector<std::int64_t>& pos) {
        std::int64_t x1 = a.ints[std::size_t(pos[0])] - qa.zp();
        std::int64_t x2 = b.ints[std::size_t(pos[1])] - qb.zp();
        if (x2 < 0) {
            x1 = -x1;
            x2 = -x2;
        }
        int bits = 0;
        std::int32_t inv;
        if (x2 == 0) {
            // The framework shifts a zero divisor by 32 bits, which real cores and x86 both
            // give as 0: the reciprocal of 0 + 1 in its Q0.31 reading, 31 - 32 bits over one.
            inv = arith::reciprocal_one_plus(arith::kI32Min);
            bits = -1;
        } else {
            inv = arith::reciprocal(std::int32_t(x2), 31, bits);
        }
        // Counts the free bits under the sign bit; a negative value is inverted so that its
        // leading ones count as zeros. For 12 and for -12 the result is 27, and 12 x 2^27 is still
        // below 2^31. A dividend of 0 gives 31 and stays 0 after the shift.
        const int headroom = std::countl_zero(std::uint32_t(x1 < 0 ? ~x1 : x1)) - 1;
        std::int32_t q = arith::high_mul(arith::wrap32(x1 * (std::int64_t(1) << headroom)), inv);
        q = arith::high_mul(q, mo);
        // Gathers the powers of two that are still to be undone. Take 12 / 4 with an output
        // multiplier of 1, encoded as one half times 2^1: the divisor has 2 bits over one, so e =
        // 2 + 27 - 1 = 28, and q, near 12 x 2^26, shifted right by 28 gives 3.
        const int e = bits + headroom - so;
        std::int64_t r;
        if (e > 31)
            // Here the framework shifts a 32-bit value by 32 bits or more, which C++ leaves
            // undefined (x86 masks the count, Arm cores give about +-1). The generated kernel
            // rounds exactly: |q| < 2^31, so the quotient is 0; this gives the same.
            r = 0;
        else if (e >= 0)
            r = arith::div_pot(q, e);
        else
            r = arith::mul_pot_sat(q, -e);
        y.ints[std::size_t(k)] = std::clamp<std::int64_t>(r + qy.zp(), act_min, act_max);
    });
}

// RESIZE_NEAREST_NEIGHBOR on (batch, height, width, channels): each output row and column takes
// the input's at floor((i + offset) * scale), or the rounded value with align_corners, offset
// 0.5 with half_pixel_centers; the scale in single precision, as the framework forms it.
void Runner::resize_nearest(const tfl::Operator& op, const std::string& where) {
    Value& x = in(op, 0, where);
    Value& size = in(op, 1, where);
    Value& y = out(op, 0);
    // The output buffer was sized from the declared shape, so the size tensor has to agree with
    // it, and batch and channels have to match the input, before the loops index either side.
    if (x.shape.size() != 4 || y.shape.size() != 4 || size.ints.size() != 2 || y.shape[0] != x.shape[0] ||
        y.shape[3] != x.shape[3] || y.shape[1] != size.ints[0] || y.shape[2] != size.ints[1])
        throw InvalidModelError(fmt::format("{}: the output is not the input resized to the size given", where));
    const auto* o = op.builtin_options_as_ResizeNearestNeighborOptions();
    const bool align = o && o->align_corners(), half = o && o->half_pixel_centers();
    const auto nearest = [&](std::int64_t i, std::int64_t in_size, std::int64_t out_size) {
        // From 2 rows to 4 the scale is 0.5 and the output rows read 0, 0, 1, 1. With
        // align_corners, 3 rows to 5 give 2 / 4 = 0.5 and the rounded positions 0, 1, 1, 2, 2. A
        // single output row uses the plain ratio, since out_size - 1 would be 0.
        const float scale = align && out_size > 1 ? float(in_size - 1) / float(out_size - 1) : float(in_size) / float(out_size);
        const float at = (float(i) + (half ? 0.5f : 0.0f)) * scale;
        // Held at the last element, in case the offset or the single-precision product lands past
        // the end.
        std::int64_t v = std::min<std::int64_t>(align ? std::int64_t(std::round(at)) : std::int64_t(std::floor(at)), in_size - 1);
        if (half) v = std::max<std::int64_t>(v, 0);
        return v;
    };
    const bool ints = is_int_type(x.type);
    const std::int64_t n = y.shape[0], oh = y.shape[1], ow = y.shape[2], c = y.shape[3];
    const std::int64_t ih = x.shape[1], iw = x.shape[2];
    for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t i = 0; i < oh; ++i) {
            const std::int64_t si = nearest(i, ih, oh);
            for (std::int64_t j = 0; j < ow; ++j) {
                const std::int64_t sj = nearest(j, iw, ow);
                for (std::int64_t ch = 0; ch < c; ++ch)
                    copy_element(y, ((b * oh + i) * ow + j) * c + ch, x, ((b * ih + si) * iw + sj) * c + ch, ints);
            }
        }
}

void Runner::quantize(const tfl::Operator& op, const std::string& where) {
    Value& x = in(op, 0, where);
    const Quant qy = quant_of(tensor(op.outputs()->Get(0)));
    Value& y = out(op, 0);
    check_same_count(x, y, where);
    const std::int64_t lo = type_min(y.type), hi = type_max(y.type);
    if (!is_int_type(x.type)) {
        const float scale = qy.scale();
        for (std::size_t k = 0; k < x.floats.size(); ++k) {
            // From real to code: at scale 0.1 and zero point 3, the value 1.26 gives 13 + 3 = 16.
            // Values beyond the type's range end at its limits, and a NaN ends at the zero point
            // because round_to_i32 makes it 0.
            const std::int64_t v = std::int64_t(round_to_i32(x.floats[k] / scale)) + qy.zp();
            y.ints[k] = std::clamp<std::int64_t>(v, lo, hi);
        }
        return;
    }
    const Quant qx = quant_of(tensor(input_index(op, 0)));
    std::int32_t mult;
    int shift;
    arith::encode(double(qx.scale()) / double(qy.scale()), mult, shift);
    // A ratio of exactly 1 is encoded as one half (2^30) times 2^1.
    const bool same_scale = mult == (1 << 30) && shift == 1;
    const std::int64_t zp_diff = std::int64_t(qx.zp()) - qy.zp();
    // With one scale and zero points 128 apart, int8 and uint8 codes differ by a fixed offset:
    // int8 -5 at zero point 0 is uint8 123 at zero point 128. The shifted code lies in the other
    // type's range by itself, so neither scaling nor a clamp is needed.
    const bool flip = same_scale && ((x.type == TensorType::INT8 && y.type == TensorType::UINT8 && zp_diff == -128) ||
                                     (x.type == TensorType::UINT8 && y.type == TensorType::INT8 && zp_diff == 128));
    for (std::size_t k = 0; k < x.ints.size(); ++k) {
        if (flip) {
            y.ints[k] = x.ints[k] + (y.type == TensorType::UINT8 ? 128 : -128);
            continue;
        }
        const std::int32_t centred = arith::wrap32(x.ints[k] - qx.zp());
        const std::int64_t v = std::int64_t(arith::scale32(centred, mult, shift)) + qy.zp();
        y.ints[k] = std::clamp<std::int64_t>(v, lo, hi);
    }
}

void Runner::dequantize(const tfl::Operator& op, const std::string& where) {
    Value& x = in(op, 0, where);
    const Quant qx = quant_of(tensor(input_index(op, 0)));
    Value& y = out(op, 0);
    check_same_count(x, y, where);
    // The multiplication is done in double, so the result is rounded to float once.
    const double scale = double(qx.scale());
    for (std::size_t k = 0; k < x.ints.size(); ++k) y.floats[k] = static_cast<float>(scale * double(x.ints[k] - qx.zp()));
}

void Runner::pad(const tfl::Operator& op, const std::string& where) {
    Value& x = in(op, 0, where);
    Value& p = in(op, 1, where);
    const tfl::Tensor* value_t = optional_input(op, 2);
    const Quant qy = quant_of(tensor(op.outputs()->Get(0)));
    Value& y = out(op, 0);
    const std::size_t r = x.shape.size();
    if (p.ints.size() != 2 * r || y.shape.size() != r)
        throw InvalidModelError(fmt::format("{}: paddings of {} values for rank {}", where, p.ints.size(), r));
    // Paddings come as a (before, after) pair for each axis. Requiring that they add up to the
    // output's shape also guarantees that the positions computed below stay inside the output.
    for (std::size_t a = 0; a < r; ++a)
        if (p.ints[2 * a] < 0 || p.ints[2 * a + 1] < 0 || y.shape[a] != x.shape[a] + p.ints[2 * a] + p.ints[2 * a + 1])
            throw InvalidModelError(fmt::format("{}: the paddings do not make the output's shape", where));
    std::int64_t fill_i = 0;
    float fill_f = 0.0f;
    if (value_t) {
        Value& v = in(op, 2, where);
        if (is_int_type(v.type) && !v.ints.empty()) fill_i = v.ints[0];
        if (!is_int_type(v.type) && !v.floats.empty()) fill_f = v.floats[0];
    } else if (x.type == TensorType::INT8 || x.type == TensorType::UINT8) {
        // Without a given value the 8-bit types are filled with the output zero point, the code
        // that stands for 0.0; other types are filled with 0. A given value is used as the code it
        // holds, with no rescaling.
        fill_i = qy.zp();
    }
    const bool ints = is_int_type(x.type);
    if (ints)
        std::fill(y.ints.begin(), y.ints.end(), fill_i);
    else
        std::fill(y.floats.begin(), y.floats.end(), fill_f);
    const Dims out_strides = strides_of(y.shape);
    const std::int64_t n = count(x.shape);
    Dims idx(r, 0);
    for (std::int64_t k = 0; k < n; ++k, next_position(idx, x.shape)) {
        std::int64_t o = 0;
        // The input position moved by the padding in front of it. For a (2, 3) input with paddings
        // (1, 0) and (0, 2) the output is (3, 5), and element (1, 2) goes to (1 + 1) x 5 + 2 = 12.
        for (std::size_t a = 0; a < r; ++a) o += (idx[a] + p.ints[2 * a]) * out_strides[a];
        copy_element(y, o, x, k, ints);
    }
}

void Runner::strided_slice(const tfl::Operator& op, const std::string& where) {
    Value& x = in(op, 0, where);
    Value& begin = in(op, 1, where);
    Value& end = in(op, 2, where);
    Value& strides = in(op, 3, where);
    Value& y = out(op, 0);
    const auto* o = op.builtin_options_as_StridedSliceOptions();
    const int begin_mask = o ? o->begin_mask() : 0, end_mask = o ? o->end_mask() : 0;
    const int shrink = o ? o->shrink_axis_mask() : 0;
    const bool offset = o && o->offset();
    const std::size_t r = x.shape.size();
    if (begin.ints.size() != r || end.ints.size() != r || strides.ints.size() != r)
        throw NotImplementedError(fmt::format("{}: begin/end/strides of another length than the input's rank", where));
    std::vector<std::int64_t> start(r), stop(r), step(r);
    for (std::size_t a = 0; a < r; ++a) {
        const std::int64_t size = x.shape[a];
        step[a] = strides.ints[a];
        if (step[a] == 0) throw InvalidModelError(fmt::format("{}: a stride of 0", where));
        std::int64_t s = begin.ints[a];
        // Bit a of a mask belongs to axis a. A masked begin becomes an extreme value that the
        // clamp two lines below turns into the first element for a positive step, or the last one
        // for a negative step.
        if (begin_mask & (1 << a)) s = step[a] > 0 ? std::numeric_limits<std::int32_t>::lowest() : std::numeric_limits<std::int32_t>::max();
        if (s < 0) s += size;
        // Negative positions count from the end, so -2 on an axis of 5 is 3. The limits depend on
        // the direction, since a backward walk must be able to stop at -1, just before element 0.
        // Size 5 with step -1 and both masks set gives 4 down to -1, which visits five elements.
        s = step[a] > 0 ? std::clamp<std::int64_t>(s, 0, size) : std::clamp<std::int64_t>(s, -1, size - 1);
        // With offset set, end holds a distance from begin and not a position.
        std::int64_t e = end.ints[a] + (offset ? begin.ints[a] : 0);
        if (shrink & (1 << a)) {
            // A shrunk axis takes the element at the start position, and end and its mask are
            // ignored. The axis is absent from the output's shape, which is why the result is
            // checked by its number of elements and not axis by axis.
            e = s + 1;
        } else {
            if (end_mask & (1 << a)) e = step[a] > 0 ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int32_t>::lowest();
            if (e < 0) e += size;
            e = step[a] > 0 ? std::clamp<std::int64_t>(e, 0, size) : std::clamp<std::int64_t>(e, -1, size - 1);
        }
        // For an axis without elements the clamps above can leave -1 or 1 as a bound, and the walk
        // would then read an element that does not exist. Equal bounds make its loop do nothing.
        if (size == 0) s = e = 0;
        start[a] = s;
        stop[a] = e;
    }
    const Dims in_strides = strides_of(x.shape);
    const bool ints = is_int_type(x.type);
    std::size_t w = 0;
    const std::size_t total = ints ? y.ints.size() : y.floats.size();
    // Goes down one axis per call and copies at the innermost level, so the output is written in
    // row-major order. w is tested twice for different ends: inside, to stop a write past the
    // output, and after the walk, to find an output that was left partly unfilled.
    std::function<void(std::size_t, std::int64_t)> walk = [&](std::size_t a, std::int64_t base) {
        if (a == r) {
            if (w >= total) throw InvalidModelError(fmt::format("{}: the slice is larger than the output", where));
            copy_element(y, std::int64_t(w++), x, base, ints);
            return;
        }
        for (std::int64_t i = start[a]; step[a] > 0 ? i < stop[a] : i > stop[a]; i += step[a]) walk(a + 1, base + i * in_strides[a]);
    };
    walk(0, 0);
    if (w != total) throw InvalidModelError(fmt::format("{}: the slice has {} elements, the output {}", where, w, total));
}

void Runner::concatenation(const tfl::Operator& op, const std::string& where) {
    Value& y = out(op, 0);
    const auto* o = op.builtin_options_as_ConcatenationOptions();
    const int r = int(y.shape.size());
    int axis = o ? o->axis() : 0;
    if (axis < 0) axis += r;
    if (axis < 0 || axis >= r) throw InvalidModelError(fmt::format("{}: axis out of range", where));
    // Splits the output around the axis into outer blocks with inner elements per position on it.
    // Joining (2, 3, 4) and (2, 5, 4) on axis 1 gives outer 2 and inner 4, so each outer pass
    // copies 12 elements of the first input and then 20 of the second.
    std::int64_t outer = 1, inner = 1;
    for (int a = 0; a < axis; ++a) outer *= y.shape[std::size_t(a)];
    for (int a = axis + 1; a < r; ++a) inner *= y.shape[std::size_t(a)];
    const bool ints = is_int_type(y.type);
    std::int64_t written_axis = 0;
    std::vector<std::pair<const Value*, std::int64_t>> parts;
    for (int k = 0; k < int(op.inputs()->size()); ++k) {
        const Value& v = in(op, k, where);
        if (int(v.shape.size()) != r) throw InvalidModelError(fmt::format("{}: inputs of another rank", where));
        if (count(v.shape) != outer * v.shape[std::size_t(axis)] * inner)
            throw InvalidModelError(fmt::format("{}: input {} does not fit the output's other axes", where, k));
        parts.emplace_back(&v, v.shape[std::size_t(axis)]);
        written_axis += v.shape[std::size_t(axis)];
    }
    // Together with the count test on each input, this makes the copies below fill the output
    // exactly, so w needs no bound test of its own.
    if (written_axis != y.shape[std::size_t(axis)])
        throw InvalidModelError(fmt::format("{}: input sizes do not add up to the output's", where));
    std::size_t w = 0;
    for (std::int64_t i = 0; i < outer; ++i)
        for (const auto& [v, len] : parts) {
            const std::int64_t chunk = len * inner;
            for (std::int64_t k = 0; k < chunk; ++k) {
                if (ints)
                    y.ints[w++] = v->ints[std::size_t(i * chunk + k)];
                else
                    y.floats[w++] = v->floats[std::size_t(i * chunk + k)];
            }
        }
}

// TFLite's quantised REDUCE_PROD (TFLite Micro has none): every step rescaled by
// in_scale / out_scale^(1/n), n the elements each output takes. In the input's order, an
// output's first code less the zero point starts it, each further one is multiplied in (64 bits)
// and requantised, keeping the low 32 bits; the product is requantised once more.
void reduce_product(const Value& x, const Quant& qx, const Quant& qy, Value& y, const std::vector<bool>& reduced) {
    const std::size_t r = x.shape.size();
    const std::int64_t n = count(x.shape);
    const std::int64_t per = y.ints.empty() ? 0 : n / std::int64_t(y.ints.size());
    std::int32_t mult = 0;
    int shift = 0;
    // For n elements there are n scaling steps: n - 1 products and the final one. Each carries the
    // nth root of the output scale, so together they multiply by in_scale^n / out_scale, which
    // expresses the real product in output steps.
    if (per > 0) arith::encode(double(qx.scale()) / std::pow(double(qy.scale()), 1.0 / double(per)), mult, shift);
    // step() adds 1 << (total - 1) for rounding, so total = 15 - shift has to be at least 1.
    if (shift > 14) throw NotImplementedError("REDUCE_PROD: a rescaling of 2^14 or more has no 64-bit shift");
    const auto step = [&](std::int64_t v) {
        // Rounds the Q0.31 multiplier to 16 bits; the bound keeps a value near the top from
        // rounding up to 0x8000. A factor of 0.5 gives 16384 with total 15, so 100 becomes
        // (1638400 + 16384) >> 15 = 50.
        const std::int64_t reduced_mult = mult < 0x7FFF0000 ? ((std::int64_t(mult) + (1 << 15)) >> 16) : 0x7FFF;
        const int total = 15 - shift;
        return arith::wrap32((v * reduced_mult + (std::int64_t(1) << (total - 1))) >> total);
    };
    std::vector<std::int32_t> acc(y.ints.size(), 0);
    std::vector<bool> started(y.ints.size(), false);
    Dims idx(r, 0);
    for (std::int64_t k = 0; k < n; ++k) {
        std::int64_t o = 0;
        for (std::size_t a = 0; a < r; ++a)
            if (!reduced[a]) o = o * x.shape[a] + idx[a];
        const std::int64_t v = x.ints[std::size_t(k)] - qx.zp();
        std::int32_t& a = acc[std::size_t(o)];
        // The first element of an output is stored centred but unscaled. The started flag is
        // needed because a running product may itself be 0 and would otherwise look like a fresh
        // start.
        a = started[std::size_t(o)] ? step(std::int64_t(a) * v) : std::int32_t(v);
        started[std::size_t(o)] = true;
        next_position(idx, x.shape);
    }
    const std::int64_t lo = type_min(y.type), hi = type_max(y.type);
    for (std::size_t k = 0; k < acc.size(); ++k)
        y.ints[k] = std::clamp<std::int64_t>(std::int64_t(step(acc[k])) + qy.zp(), lo, hi);
}

// MEAN and SUM sum the codes in 32 bits and requantise each sum once (MEAN with 1/count folded
// into the multiplier); REDUCE_MAX and REDUCE_MIN pick a code, input and output sharing one
// quantisation.
void Runner::reduce(const tfl::Operator& op, const std::string& where, Reduction kind) {
    Value& x = in(op, 0, where);
    Value& axes = in(op, 1, where);
    const Quant qx = quant_of(tensor(input_index(op, 0)));
    const Quant qy = quant_of(tensor(op.outputs()->Get(0)));
    Value& y = out(op, 0);
    const std::size_t r = x.shape.size();
    std::vector<bool> reduced(r, false);
    // The framework ignores the axes of a scalar (a reduction of a reduction to one value): no axis
    // to resolve, the one value requantised.
    for (const std::int64_t a0 : r == 0 ? std::vector<std::int64_t>{} : axes.ints) {
        // Negative axes count from the end. Naming an axis twice has no further effect, because
        // reduced holds one flag per axis.
        const std::int64_t a = a0 < 0 ? a0 + std::int64_t(r) : a0;
        if (a < 0 || a >= std::int64_t(r)) throw InvalidModelError(fmt::format("{}: axis {} out of range", where, a0));
        reduced[std::size_t(a)] = true;
    }
    // Output position of each input element: the kept axes in order.
    Dims kept;
    for (std::size_t a = 0; a < r; ++a)
        if (!reduced[a]) kept.push_back(x.shape[a]);
    // Compared by count, so an output that keeps the reduced axes as 1s and one that drops them
    // both pass; the flat positions are the same.
    if (count(kept) != std::int64_t(y.ints.size()))
        throw InvalidModelError(fmt::format("{}: {} outputs for {} kept positions", where, y.ints.size(), count(kept)));
    if (kind == Reduction::Prod) {
        reduce_product(x, qx, qy, y, reduced);
        return;
    }
    const bool pick = kind == Reduction::Max || kind == Reduction::Min;
    // A pick starts from the type's far end, so an empty reduction leaves it there.
    std::vector<std::int64_t> sums(y.ints.size(),
                                   kind == Reduction::Max ? type_min(x.type) : kind == Reduction::Min ? type_max(x.type) : 0);
    const std::int64_t n = count(x.shape);
    // The number of elements gathered into each output, which is the product of the reduced sizes,
    // or 1 when no axis is reduced.
    std::int64_t per = 1;
    for (std::size_t a = 0; a < r; ++a)
        if (reduced[a]) per *= x.shape[a];
    Dims idx(r, 0);
    for (std::int64_t k = 0; k < n; ++k) {
        // Builds the flat output index from the kept axes alone: in a (2, 3, 4) input reduced on
        // axis 1, element (1, 2, 3) goes to 1 x 4 + 3 = 7.
        std::int64_t o = 0;
        for (std::size_t a = 0; a < r; ++a)
            if (!reduced[a]) o = o * x.shape[a] + idx[a];
        std::int64_t& acc = sums[std::size_t(o)];
        const std::int64_t v = x.ints[std::size_t(k)];
        acc = kind == Reduction::Max ? std::max(acc, v) : kind == Reduction::Min ? std::min(acc, v) : arith::wrap32(acc + v);
        next_position(idx, x.shape);
    }
    if (pick) {
        // Picked codes go out unchanged. That is right because op_lacks accepts these two
        // operators only when input and output share one scale and zero point.
        y.ints = sums;
        return;
    }
    // The framework folds 1/count into the scale ratio's multiplier (as far as its shift allows),
    // then requantises the centred sum once.
    std::int32_t mult;
    int shift;
    arith::encode(double(qx.scale()) / double(qy.scale()), mult, shift);
    if (kind == Reduction::Mean && per > 0) {
        // fold is the whole part of log2(per), so the multiplier is shifted up by no more than the
        // division by per takes away. For 49 elements it is 5: mult x 32 / 49 with 5 taken off the
        // shift equals mult / 49, keeps nearly full precision and still fits 32 bits.
        int fold = 63 - std::countl_zero(static_cast<std::uint64_t>(per));
        fold = std::min(fold, 32);
        // Limits the fold so that the shift left after subtracting it is not below -31.
        fold = std::min(fold, 31 + shift);
        mult = static_cast<std::int32_t>((static_cast<std::int64_t>(mult) << fold) / per);
        shift -= fold;
    }
    const std::int64_t lo = type_min(y.type), hi = type_max(y.type);
    for (std::size_t k = 0; k < sums.size(); ++k) {
        // The sum contains the input zero point once per element, so it comes off per times before
        // the scaling. With 4 elements and zero point 3, a sum of 20 stands for 8.
        const std::int32_t centred = arith::wrap32(sums[k] - std::int64_t(qx.zp()) * per);
        const std::int64_t v = std::int64_t(arith::scale32(centred, mult, shift)) + qy.zp();
        y.ints[k] = std::clamp<std::int64_t>(v, lo, hi);
    }
}

void Runner::leaky_relu(const tfl::Operator& op, const std::string& where) {
    Value& x = in(op, 0, where);
    const Quant qx = quant_of(tensor(input_index(op, 0)));
    const Quant qy = quant_of(tensor(op.outputs()->Get(0)));
    Value& y = out(op, 0);
    check_same_count(x, y, where);
    const auto* o = op.builtin_options_as_LeakyReluOptions();
    const float alpha = o ? o->alpha() : 0.0f;
    std::int32_t m_alpha, m_id;
    int s_alpha, s_id;
    // Negative inputs use alpha folded into the scale ratio, the others the ratio alone. Both
    // ratios are formed in single precision and widened afterwards; forming them in double could
    // change the last bits of the multiplier and so a rounded code.
    arith::encode(double(qx.scale() * alpha / qy.scale()), m_alpha, s_alpha);
    arith::encode(double(qx.scale() / qy.scale()), m_id, s_id);
    const std::int64_t lo = type_min(y.type), hi = type_max(y.type);
    for (std::size_t k = 0; k < x.ints.size(); ++k) {
        const std::int32_t v = std::int32_t(x.ints[k] - qx.zp());
        const std::int32_t s = v >= 0 ? arith::scale32(v, m_id, s_id) : arith::scale32(v, m_alpha, s_alpha);
        y.ints[k] = std::clamp<std::int64_t>(std::int64_t(s) + qy.zp(), lo, hi);
    }
}

// The framework's int8 running sums: each centred code shifted left by 20 and scaled by
// s_in / (2 s_in), summed in 32 bits (wrapping) from a start of the negated input zero point
// scaled the same way, and each sum scaled by 2 s_in / (2^20 s_out) to the output's codes.
void Runner::cumsum(const tfl::Operator& op, const std::string& where) {
    Value& x = in(op, 0, where);
    const Value& axis_value = in(op, 1, where);
    const Quant qx = quant_of(tensor(input_index(op, 0)));
    const Quant qy = quant_of(tensor(op.outputs()->Get(0)));
    Value& y = out(op, 0);
    check_same_count(x, y, where);
    const auto* o = op.builtin_options_as_CumsumOptions();
    const bool exclusive = o && o->exclusive(), reverse = o && o->reverse();
    const auto rank = std::int64_t(x.shape.size());
    // An empty axis tensor means axis 0. A negative axis counts from the end, and a scalar input
    // fails the range test below whatever the axis.
    std::int64_t axis = axis_value.ints.empty() ? 0 : axis_value.ints[0];
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) throw InvalidModelError(fmt::format("{}: axis out of range", where));
    constexpr int kShift = 20;
    const double twice = 2.0 * double(qx.scale());
    std::int32_t m_in, m_out;
    int s_in, s_out;
    // This ratio is one half for any input scale. With equal input and output scales, a centred 3
    // becomes 3 x 2^20 x 0.5, and the output factor 2 / 2^20 turns it back into 3.
    arith::encode(double(qx.scale()) / twice, m_in, s_in);
    arith::encode(twice / (double(1 << kShift) * double(qy.scale())), m_out, s_out);
    std::int64_t before = 1, after = 1;
    for (std::int64_t a = 0; a < rank; ++a) {
        if (a < axis) before *= x.shape[std::size_t(a)];
        if (a > axis) after *= x.shape[std::size_t(a)];
    }
    const std::int64_t depth = x.shape[std::size_t(axis)];
    for (std::int64_t b = 0; b < before; ++b)
        for (std::int64_t c = 0; c < after; ++c) {
            // The running sum starts afresh for each line along the axis. It starts at 0 when the
            // input zero point is 0; with a zero point of -4 and equal scales the start is already
            // worth 4 output codes.
            std::int32_t acc = arith::scale32(arith::wrap32(std::int64_t(-qx.zp()) << kShift), m_in, s_in);
            for (std::int64_t d = 0; d < depth; ++d) {
                // In reverse, the line is summed from its far end, yet each sum is written at the
                // place of the element it belongs to.
                const std::int64_t at = (b * depth + (reverse ? depth - 1 - d : d)) * after + c;
                const std::int32_t v =
                    arith::scale32(arith::wrap32((x.ints[std::size_t(at)] - qx.zp()) << kShift), m_in, s_in);
                // Exclusive writes the sum before the current element joins it: 1, 2, 3 gives 0,
                // 1, 3 where the plain form gives 1, 3, 6. The accumulator moves on in the same
                // way in both forms.
                const std::int32_t sum = exclusive ? acc : arith::wrap32(std::int64_t(acc) + v);
                acc = arith::wrap32(std::int64_t(acc) + v);
                y.ints[std::size_t(at)] = std::clamp<std::int64_t>(std::int64_t(arith::scale32(sum, m_out, s_out)) + qy.zp(),
                                                                   type_min(y.type), type_max(y.type));
            }
        }
}

void Runner::sigmoid_like(const tfl::Operator& op, const std::string& where, bool is_tanh) {
    Value& x = in(op, 0, where);
    const Quant qx = quant_of(tensor(input_index(op, 0)));
    Value& y = out(op, 0);
    check_same_count(x, y, where);
    // The input in Q4 with a radius beyond which the output saturates; the output is fixed at
    // scale 1/128 (tanh) or 1/256 with zero point -128 (logistic).
    constexpr int kInBits = 4;
    // The size of one input code in a format with 4 integer bits, split into a fraction and a
    // power of two: a scale of 0.05 gives 0.8 x 2^23. The scale is a float with a 24-bit mantissa,
    // so the fraction times 2^31 stays below 2^31 and fits int32.
    const double real = double(qx.scale()) * double(1 << (31 - kInBits));
    int left_shift = 0;
    const double q = std::frexp(real, &left_shift);
    const auto mult = static_cast<std::int32_t>(std::round(q * double(std::int64_t(1) << 31)));
    // The centred code from which the end values are written directly. With a scale of 0.05 it is
    // 15 x 2^27 / 2^23 = 240, a real 12, where both functions have reached their end codes. Codes
    // inside the radius can be rescaled without leaving 32 bits.
    const double radius_real = double((1 << kInBits) - 1) * double(std::int64_t(1) << (31 - kInBits)) /
                               std::ldexp(1.0, left_shift);
    const auto radius = static_cast<std::int64_t>(std::floor(radius_real));
    for (std::size_t k = 0; k < x.ints.size(); ++k) {
        const std::int64_t v = x.ints[k] - qx.zp();
        std::int64_t r;
        if (v <= -radius) {
            // One pair of end codes serves both functions: -128 means -1 for tanh and 0 for the
            // logistic at their fixed output quantisations, and 127 is the highest code of either.
            r = -128;
        } else if (v >= radius) {
            r = 127;
        } else {
            const std::int32_t in_q4 = arith::scale32(std::int32_t(v), mult, left_shift);
            if (is_tanh) {
                // A Q0.31 result shifted right by 24 counts in steps of 1/128. The logistic is
                // shifted by 23 for steps of 1/256 and then moved down by 128 to its zero point.
                r = std::clamp<std::int64_t>(arith::div_pot(arith::tanh(in_q4, kInBits), 31 - 7), -128, 127);
            } else {
                r = std::clamp<std::int64_t>(std::int64_t(arith::div_pot(arith::logistic(in_q4, kInBits), 31 - 8)) - 128,
                                             -128, 127);
            }
        }
        y.ints[k] = r;
    }
}

void Runner::transpose(const tfl::Operator& op, const std::string& where) {
    Value& x = in(op, 0, where);
    Value& perm = in(op, 1, where);
    Value& y = out(op, 0);
    const std::size_t r = x.shape.size();
    if (perm.ints.size() != r || y.shape.size() != r)
        throw InvalidModelError(fmt::format("{}: a permutation of {} axes for rank {}", where, perm.ints.size(), r));
    std::vector<bool> seen(r, false);
    for (std::size_t a = 0; a < r; ++a) {
        const std::int64_t from = perm.ints[a];
        // seen rejects an input axis that is named twice. The size comparison, axis by axis, makes
        // sure that the source positions computed below stay inside the input.
        if (from < 0 || from >= std::int64_t(r) || seen[std::size_t(from)] || y.shape[a] != x.shape[std::size_t(from)])
            throw InvalidModelError(fmt::format("{}: the permutation does not map the input to the output", where));
        seen[std::size_t(from)] = true;
    }
    const Dims in_strides = strides_of(x.shape);
    const bool ints = is_int_type(x.type);
    const std::int64_t n = count(y.shape);
    Dims idx(r, 0);
    for (std::int64_t k = 0; k < n; ++k, next_position(idx, y.shape)) {
        std::int64_t src = 0;
        // perm[a] is the input axis that becomes output axis a. For a (2, 3, 4) input and the
        // permutation (2, 0, 1), output element (1, 0, 2) reads position 1 x 1 + 0 x 12 + 2 x 4 =
        // 9.
        for (std::size_t a = 0; a < r; ++a) src += idx[a] * in_strides[std::size_t(perm.ints[a])];
        copy_element(y, k, x, src, ints);
    }
}

void Runner::copy(const tfl::Operator& op, const std::string& where) {
    Value& x = in(op, 0, where);
    const Value src = x;  // the output may be the same buffer in a malformed model
    Value& y = out(op, 0);
    if ((is_int_type(y.type) ? y.ints.size() : y.floats.size()) != (is_int_type(src.type) ? src.ints.size() : src.floats.size()))
        throw InvalidModelError(fmt::format("{}: the output holds another count of elements than the input", where));
    // A new shape does not change the row-major order, so the elements go over as they are. The
    // new shape itself is the one that out() took from the model.
    y.ints = src.ints;
    y.floats = src.floats;
}

// ---- int8 UNIDIRECTIONAL_SEQUENCE_LSTM (8-bit activations and weights, 16-bit cell) ----

// The framework's 16-bit logistic interpolates the logistic at k / 24 (in 2^-16 units), k = 0..255.
const std::uint16_t kLogisticAt24ths[256] = {
    32768, 33451, 34133, 34813, 35493, 36169, 36843, 37513, 38180, 38841, 39498, 40149,
    40794, 41432, 42064, 42688, 43304, 43912, 44511, 45102, 45683, 46255, 46817, 47369,
    47911, 48443, 48964, 49475, 49975, 50464, 50942, 51409, 51865, 52311, 52745, 53169,
    53581, 53983, 54374, 54755, 55125, 55485, 55834, 56174, 56503, 56823, 57133, 57433,
    57724, 58007, 58280, 58544, 58800, 59048, 59288, 59519, 59743, 59959, 60168, 60370,
    60565, 60753, 60935, 61110, 61279, 61441, 61599, 61750, 61896, 62036, 62172, 62302,
    62428, 62549, 62666, 62778, 62886, 62990, 63090, 63186, 63279, 63368, 63454, 63536,
    63615, 63691, 63765, 63835, 63903, 63968, 64030, 64090, 64148, 64204, 64257, 64308,
    64357, 64405, 64450, 64494, 64536, 64576, 64614, 64652, 64687, 64721, 64754, 64786,
    64816, 64845, 64873, 64900, 64926, 64950, 64974, 64997, 65019, 65039, 65060, 65079,
    65097, 65115, 65132, 65149, 65164, 65179, 65194, 65208, 65221, 65234, 65246, 65258,
    65269, 65280, 65291, 65301, 65310, 65319, 65328, 65337, 65345, 65352, 65360, 65367,
    65374, 65381, 65387, 65393, 65399, 65404, 65410, 65415, 65420, 65425, 65429, 65433,
    65438, 65442, 65445, 65449, 65453, 65456, 65459, 65462, 65465, 65468, 65471, 65474,
    65476, 65479, 65481, 65483, 65485, 65488, 65489, 65491, 65493, 65495, 65497, 65498,
    65500, 65501, 65503, 65504, 65505, 65507, 65508, 65509, 65510, 65511, 65512, 65513,
    65514, 65515, 65516, 65517, 65517, 65518, 65519, 65520, 65520, 65521, 65522, 65522,
    65523, 65523, 65524, 65524, 65525, 65525, 65526, 65526, 65526, 65527, 65527, 65528,
    65528, 65528, 65529, 65529, 65529, 65529, 65530, 65530, 65530, 65530, 65531, 65531,
    65531, 65531, 65531, 65532, 65532, 65532, 65532, 65532, 65532, 65533, 65533, 65533,
    65533, 65533, 65533, 65533, 65533, 65534, 65534, 65534, 65534, 65534, 65534, 65534,
    65534, 65534, 65534, 65535,};

// The interpolated logistic of v / 2^(9 + 3) x 3/4 ... written as the framework defines it: v is
// the input times 3 (Q3.12 scaled by 3/4 in 2^-9 steps of the table); result Q0.15.
std::int64_t logistic16(std::int64_t x_q12) {
    // x counts in steps of 1/4096, so x x 3 / 512 is the input in 24ths, the spacing of the table.
    // An input of 4096, which is 1.0, gives v = 12288 and lands on entry 24 with no fraction.
    const std::int64_t v = x_q12 * 3;
    const std::int64_t a = v < 0 ? -v : v;
    const std::int64_t k = a / 512, frac = a % 512;
    // From entry 255 on, the result is held at 0x7FFF. This also keeps the read of entry k + 1
    // inside the table.
    std::int64_t r = k >= 255 ? std::int64_t(0x7FFF) * 1024
                              : std::int64_t(kLogisticAt24ths[k]) * 512 + frac * (std::int64_t(kLogisticAt24ths[k + 1]) -
                                                                                  std::int64_t(kLogisticAt24ths[k]));
    // Negative inputs use logistic(-x) = 1 - logistic(x), where 1 is 2^25 at this point. Adding
    // 512 before the division by 1024 rounds to nearest; the 511 on the negative side makes an
    // exact half round down there.
    r = v >= 0 ? r + 512 : (std::int64_t(1) << 25) - r + 511;
    return r / 1024;  // r is not negative
}

// tanh(x) = 2 logistic(2x) - 1 on the same table; x at scale 2^e (e <= -9), result Q0.15.
std::int64_t tanh16(std::int64_t x, int e) {
    // v becomes three times the input in steps of 1/4096. A scale of 2^-11 gives shift 1 and a
    // factor of 6. A scale finer than 2^-12 gives a negative shift, and the value is then divided
    // and rounded to nearest.
    const int shift = 12 + e;
    std::int64_t v;
    if (shift >= 0) {
        v = x * (std::int64_t(3) << shift);
    } else {
        const std::int64_t d = std::int64_t(1) << -shift;
        const std::int64_t n = x * 3 + d / 2;
        v = n >= 0 ? n / d : -((-n + d - 1) / d);  // floor
    }
    const std::int64_t a = v < 0 ? -v : v;
    // Dividing by 256, where logistic16 divides by 512, reads the table at twice the input.
    const std::int64_t k = a / 256, frac = a % 256;
    const std::int64_t t = k >= 255 ? std::int64_t(0xFFFF) * 256
                                    : std::int64_t(kLogisticAt24ths[k]) * 256 +
                                          frac * (std::int64_t(kLogisticAt24ths[k + 1]) - std::int64_t(kLogisticAt24ths[k]));
    // t is the logistic in steps of 2^-24, so 2t - 1 in Q0.15 is (t - 2^23) / 256. For an input of
    // 0, t is 2^23, r is 128 and the result is 0. The other branch uses the odd symmetry of tanh.
    const std::int64_t r = v >= 0 ? t - (std::int64_t(1) << 23) + 128 : -t + (std::int64_t(1) << 23) + 127;
    return r >= 0 ? r / 256 : -((-r + 255) / 256);  // floor
}

std::int64_t sat16(std::int64_t v) { return std::clamp<std::int64_t>(v, -32768, 32767); }

// For each step it forms four gate sums from the input and the previous hidden state, then the new
// cell, then the new hidden state, which is also the output. Inputs 1 to 4 are the input weights
// of the gates, 5 to 8 the recurrent weights, 12 to 15 the biases. Inputs 18 and 19 are the hidden
// and cell states, of which just the quantisation is read.
void Runner::sequence_lstm(const tfl::Operator& op, const std::string& where) {
    Value& x = in(op, 0, where);
    const tfl::Tensor& xt = tensor(input_index(op, 0));
    const tfl::Tensor& ht = tensor(input_index(op, 18));
    const tfl::Tensor& ct = tensor(input_index(op, 19));
    const auto* o = op.builtin_options_as_UnidirectionalSequenceLSTMOptions();
    const float clip = o ? o->cell_clip() : 0.0f;
    Value& y = out(op, 0);
    const Quant qx = quant_of(xt), qh = quant_of(ht), qc = quant_of(ct);
    int cell_exp = 0;
    // frexp gives exactly 0.5 for a positive power of two: 2^-11 is 0.5 x 2^-10, so one comes off
    // the exponent afterwards. tanh16 takes the cell's scale as this exponent and cannot express
    // another scale.
    if (std::frexp(double(qc.scale()), &cell_exp) != 0.5) throw InvalidModelError(fmt::format("{}: cell scale", where));
    cell_exp -= 1;  // scale = 2^cell_exp
    const Value& w0 = in(op, 1, where);
    const std::int64_t units = w0.shape.at(0), features = w0.shape.at(1);
    if (features <= 0 || std::int64_t(x.ints.size()) % features != 0)
        throw InvalidModelError(fmt::format("{}: input of {} values for {} features", where, x.ints.size(), features));
    // Each sequence of the batch runs on its own from the zero state; batch first, or time major
    // ((steps, batch, features) in, (steps, batch, units) out).
    const bool time_major = o && o->time_major();
    const bool wide = xt.type() == TensorType::INT16;
    const Dims x_dims = dims_of(xt);
    const std::int64_t batch = x_dims.size() < 2 ? 1 : (time_major ? x_dims[1] : x_dims.front());
    if (batch <= 0 || std::int64_t(x.ints.size()) % (batch * features) != 0)
        throw InvalidModelError(fmt::format("{}: input of {} values for a batch of {} and {} features", where,
                                            x.ints.size(), batch, features));
    const std::int64_t steps = std::int64_t(x.ints.size()) / (batch * features);
    if (std::int64_t(y.ints.size()) != batch * steps * units)
        throw InvalidModelError(fmt::format("{}: output of {} values, {} expected", where, y.ints.size(),
                                            batch * steps * units));
    // Per gate (i, f, c, o): input and recurrent weights, bias, and their multipliers to 2^-12.
    struct Gate {
        const Value *w, *r, *b;
        std::int32_t wm, rm;
        int ws, rs;
    };
    Gate g[4];
    for (int k = 0; k < 4; ++k) {
        g[k].w = &in(op, 1 + k, where);
        g[k].r = &in(op, 5 + k, where);
        g[k].b = &in(op, 12 + k, where);
        const float in_product = qx.scale() * quant_of(tensor(input_index(op, 1 + k))).scale();
        const float rec_product = qh.scale() * quant_of(tensor(input_index(op, 5 + k))).scale();
        // Brings both sums to steps of 1/4096, the format that logistic16 and tanh16 expect from
        // the gate sums. The scale products are formed in single precision before they are
        // widened.
        arith::encode(double(in_product) * 4096.0, g[k].wm, g[k].ws);
        arith::encode(double(rec_product) * 4096.0, g[k].rm, g[k].rs);
    }
    std::int32_t fc_m, ig_m, out_m;
    int fc_s, ig_s, out_s;
    // Gate values are Q0.15. fc takes forget gate times cell back to cell steps; ig takes input
    // gate times candidate, in steps of 2^-30, to the cell scale; out takes output gate times the
    // tanh of the cell, also 2^-30, to the hidden scale.
    arith::encode(std::ldexp(1.0, -15), fc_m, fc_s);
    arith::encode(std::ldexp(1.0, -30) / double(qc.scale()), ig_m, ig_s);
    arith::encode(std::ldexp(1.0, -30) / double(qh.scale()), out_m, out_s);
    std::int64_t clip_q = 0;
    // The clip limit in cell codes. Without a positive clip it stays 0, which the step loop reads
    // as no clipping.
    if (clip > 0.0f) clip_q = std::int64_t(std::clamp(double(clip) / double(qc.scale()), -32768.0, 32767.0));
    std::vector<std::int64_t> pre(std::size_t(4 * units));
    // Kept across batches and refilled (a vector made in the loop trips GCC 12's -Wfree-nonheap-object).
    std::vector<std::int64_t> h(static_cast<std::size_t>(units)), c(static_cast<std::size_t>(units));
    for (std::int64_t b = 0; b < batch; ++b) {
        // The state tensors start at zero: the hidden state at its zero point, the cell at 0.
        std::fill(h.begin(), h.end(), std::int64_t(qh.zp()));
        std::fill(c.begin(), c.end(), std::int64_t(0));
        // Start and stride of one sequence in the flat input. With a batch of 2 and 3 features,
        // sequence 1 starts at 3 and moves by 6 in time-major order; with batch first and 5 steps
        // it starts at 15 and moves by 3.
        const std::int64_t x0 = time_major ? b * features : b * steps * features;
        const std::int64_t y0 = time_major ? b * units : b * steps * units;
        const std::int64_t x_step = time_major ? batch * features : features;
        const std::int64_t y_step = time_major ? batch * units : units;
        for (std::int64_t t = 0; t < steps; ++t) {
            // The four gates are summed for all units before a state changes, because each
            // recurrent sum reads the whole hidden state of the previous step. Merging this loop
            // with the two below would mix old and new values.
            for (int k = 0; k < 4; ++k)
                for (std::int64_t u = 0; u < units; ++u) {
                    std::int64_t acc = g[k].b->ints[std::size_t(u)], rec = 0;
                    for (std::int64_t d = 0; d < features; ++d)
                        acc += g[k].w->ints[std::size_t(u * features + d)] *
                               (x.ints[std::size_t(x0 + t * x_step + d)] - qx.zp());
                    for (std::int64_t d = 0; d < units; ++d)
                        rec += g[k].r->ints[std::size_t(u * units + d)] * (h[std::size_t(d)] - qh.zp());
                    // 16x8: 64-bit sums, the framework's 64-bit requantisation.
                    const auto scale = [&](std::int64_t v, std::int32_t mult, int shift) -> std::int64_t {
                        return wide ? arith::scale64(v, mult, shift) : arith::scale32(arith::wrap32(v), mult, shift);
                    };
                    // The bias belongs to the input sum. Each part is saturated to 16 bits before
                    // they are added, and the total is saturated again; adding first would give
                    // another result whenever one part overflows.
                    const std::int64_t a = sat16(scale(acc, g[k].wm, g[k].ws));
                    pre[std::size_t(k * units + u)] = sat16(a + sat16(scale(rec, g[k].rm, g[k].rs)));
                }
            for (std::int64_t u = 0; u < units; ++u) {
                const std::int64_t ig = logistic16(pre[std::size_t(u)]), fg = logistic16(pre[std::size_t(units + u)]);
                const std::int64_t cg = tanh16(pre[std::size_t(2 * units + u)], -12);
                // Both factors lie within 16 bits, so their product fits the cast to int32. The
                // same holds for the two gate products that follow.
                const std::int64_t kept = sat16(arith::scale32(std::int32_t(fg * c[std::size_t(u)]), fc_m, fc_s));
                const std::int64_t added = sat16(arith::scale32(std::int32_t(ig * cg), ig_m, ig_s));
                std::int64_t cell = sat16(kept + added);
                if (clip_q > 0) cell = std::clamp(cell, -clip_q, clip_q);
                c[std::size_t(u)] = cell;
            }
            for (std::int64_t u = 0; u < units; ++u) {
                const std::int64_t og = logistic16(pre[std::size_t(3 * units + u)]);
                // The output looks at the cell that was just updated, although the sum of its own
                // gate came from the previous hidden state.
                const std::int64_t tc = tanh16(c[std::size_t(u)], cell_exp);
                h[std::size_t(u)] = std::clamp<std::int64_t>(qh.zp() + arith::scale32(std::int32_t(tc * og), out_m, out_s),
                                                             wide ? -32768 : -128, wide ? 32767 : 127);
                // The output receives the hidden state's codes without rescaling, and the next
                // step reads the same values back as its recurrent input.
                y.ints[std::size_t(y0 + t * y_step + u)] = h[std::size_t(u)];
            }
        }
    }
}

void Runner::run_op(int index) {
    const tfl::Operator& op = m_.op(index);
    const int builtin = builtin_of(m_, op);
    const std::string where = fmt::format("operator {} ({})", index, op_name(builtin));
    // Kernels take output 0 without a test of their own, so its presence is settled here for all
    // of them.
    if (!op.outputs() || op.outputs()->size() == 0) throw InvalidModelError(fmt::format("{}: no output", where));
    // exact_run asks op_lacks before it gets here, so a kernel added to this switch is not reached
    // until op_lacks accepts its operator as well.
    switch (BuiltinOperator(builtin)) {
        case BuiltinOperator::CONV_2D: conv(op, where, false); break;
        case BuiltinOperator::DEPTHWISE_CONV_2D: conv(op, where, true); break;
        case BuiltinOperator::TRANSPOSE_CONV: transpose_conv(op, where); break;
        case BuiltinOperator::FULLY_CONNECTED: fully_connected(op, where); break;
        case BuiltinOperator::AVERAGE_POOL_2D: pool(op, where, true); break;
        case BuiltinOperator::MAX_POOL_2D: pool(op, where, false); break;
        case BuiltinOperator::SOFTMAX: softmax(op, where); break;
        case BuiltinOperator::ADD: add_sub(op, where, false); break;
        case BuiltinOperator::SUB: add_sub(op, where, true); break;
        case BuiltinOperator::MUL: mul(op, where); break;
        case BuiltinOperator::DIV: div(op, where); break;
        case BuiltinOperator::RESIZE_NEAREST_NEIGHBOR: resize_nearest(op, where); break;
        case BuiltinOperator::QUANTIZE: quantize(op, where); break;
        case BuiltinOperator::DEQUANTIZE: dequantize(op, where); break;
        case BuiltinOperator::PAD:
        case BuiltinOperator::PADV2: pad(op, where); break;
        case BuiltinOperator::STRIDED_SLICE: strided_slice(op, where); break;
        case BuiltinOperator::CONCATENATION: concatenation(op, where); break;
        case BuiltinOperator::MEAN: reduce(op, where, Reduction::Mean); break;
        case BuiltinOperator::SUM: reduce(op, where, Reduction::Sum); break;
        case BuiltinOperator::REDUCE_MAX: reduce(op, where, Reduction::Max); break;
        case BuiltinOperator::REDUCE_MIN: reduce(op, where, Reduction::Min); break;
        case BuiltinOperator::REDUCE_PROD: reduce(op, where, Reduction::Prod); break;
        case BuiltinOperator::LEAKY_RELU: leaky_relu(op, where); break;
        case BuiltinOperator::CUMSUM: cumsum(op, where); break;
        case BuiltinOperator::TRANSPOSE: transpose(op, where); break;
        case BuiltinOperator::LOGISTIC: sigmoid_like(op, where, false); break;
        case BuiltinOperator::TANH: sigmoid_like(op, where, true); break;
        case BuiltinOperator::UNIDIRECTIONAL_SEQUENCE_LSTM: sequence_lstm(op, where); break;
        case BuiltinOperator::RESHAPE:
        case BuiltinOperator::SQUEEZE:
        // These operators differ in how the new shape is described, and out() reads the finished
        // shape from the model, so one copy serves the three of them.
        case BuiltinOperator::EXPAND_DIMS: copy(op, where); break;
        default: throw NotImplementedError(fmt::format("{}: no exact kernel", where));
    }
}

std::optional<tfl::ActivationFunctionType> fused_activation(const tfl::Operator& op) {
    // The accessor returns null unless the stored options are of that kind, so at most one of
    // these tests can hold and their order does not matter.
    if (const auto* o = op.builtin_options_as_Conv2DOptions()) return o->fused_activation_function();
    if (const auto* o = op.builtin_options_as_DepthwiseConv2DOptions()) return o->fused_activation_function();
    if (const auto* o = op.builtin_options_as_TransposeConvOptions()) return o->fused_activation_function();
    if (const auto* o = op.builtin_options_as_FullyConnectedOptions()) return o->fused_activation_function();
    if (const auto* o = op.builtin_options_as_Pool2DOptions()) return o->fused_activation_function();
    if (const auto* o = op.builtin_options_as_AddOptions()) return o->fused_activation_function();
    if (const auto* o = op.builtin_options_as_SubOptions()) return o->fused_activation_function();
    if (const auto* o = op.builtin_options_as_MulOptions()) return o->fused_activation_function();
    if (const auto* o = op.builtin_options_as_ConcatenationOptions()) return o->fused_activation_function();
    return std::nullopt;
}

bool quantised_int(const tfl::Tensor& t, bool allow_int16 = true) {
    // Looks at the element type alone. Whether a tensor has a usable scale is tested in
    // exact_engine_lacks.
    return t.type() == TensorType::INT8 || (allow_int16 && t.type() == TensorType::INT16);
}

// Why the operator cannot run exactly; empty when it can.
std::string op_lacks(const TfliteModel& m, int index) {
    // Mirrors what the kernels can compute: first the tests that operators share, then one case
    // per kernel. Kernels mostly do not repeat the type tests, so a new limit in a kernel belongs
    // here too, where the model is refused before anything has run.
    const tfl::Operator& op = m.op(index);
    const int builtin = builtin_of(m, op);
    const std::string where = fmt::format("operator {} ({})", index, op_name(builtin));
    const auto input = [&](int k) -> const tfl::Tensor* {
        // Treats a missing list, a list that is too short and a stored -1 alike as an absent
        // input, as Runner::input_index does.
        if (!op.inputs() || int(op.inputs()->size()) <= k || op.inputs()->Get(flatbuffers::uoffset_t(k)) < 0) return nullptr;
        return &m.tensor(op.inputs()->Get(flatbuffers::uoffset_t(k)));
    };
    const tfl::Tensor* x = input(0);
    const tfl::Tensor* y = op.outputs() && op.outputs()->size() ? &m.tensor(op.outputs()->Get(0)) : nullptr;
    if (!x || !y) return where + ": no input or output";
    const auto act_ok = [&](tfl::ActivationFunctionType a) {
        return a == tfl::ActivationFunctionType::NONE || a == tfl::ActivationFunctionType::RELU ||
               a == tfl::ActivationFunctionType::RELU6 || a == tfl::ActivationFunctionType::RELU_N1_TO_1;
    };
    if (const auto act = fused_activation(op); act && !act_ok(*act))
        return where + ": its fused activation " + tfl::EnumNameActivationFunctionType(*act);
    // Wants int8 or int16 and the same type as the output, so a mix such as int8 in and int16 out
    // is refused.
    const auto integer_io = [&](const tfl::Tensor* a) { return a && quantised_int(*a) && a->type() == y->type(); };
    const auto weights_int8 = [&](int k) {
        const tfl::Tensor* w = input(k);
        // Weights without stored bytes would be computed by another operator at run time, which
        // this test also refuses.
        return w && w->type() == TensorType::INT8 && !m.tensor_data(*w).empty();
    };
    switch (BuiltinOperator(builtin)) {
        case BuiltinOperator::CONV_2D:
        case BuiltinOperator::DEPTHWISE_CONV_2D:
        case BuiltinOperator::FULLY_CONNECTED:
        case BuiltinOperator::TRANSPOSE_CONV: {
            // A transposed convolution has its data at input 2 and its bias at input 3; the other
            // three have them at 0 and 2. The weights are input 1 for all four.
            const int data = BuiltinOperator(builtin) == BuiltinOperator::TRANSPOSE_CONV ? 2 : 0;
            const int bias = BuiltinOperator(builtin) == BuiltinOperator::TRANSPOSE_CONV ? 3 : 2;
            if (x->type() == TensorType::FLOAT32 && weights_int8(1)) return where + ": hybrid (float input, int8 weights)";
            if (!integer_io(input(data))) return where + ": only int8 and int16 activations run exactly";
            if (!weights_int8(1)) return where + ": only constant int8 weights run exactly";
            if (const tfl::Tensor* b = input(bias); b && m.tensor_data(*b).empty()) return where + ": a bias computed at run time";
            if (BuiltinOperator(builtin) == BuiltinOperator::FULLY_CONNECTED) {
                const auto* o = op.builtin_options_as_FullyConnectedOptions();
                if (o && o->weights_format() != tfl::FullyConnectedOptionsWeightsFormat::DEFAULT)
                    return where + ": shuffled weights";
                if (o && !act_ok(o->fused_activation_function())) return where + ": its fused activation";
            }
            return {};
        }
        case BuiltinOperator::AVERAGE_POOL_2D:
        case BuiltinOperator::MAX_POOL_2D:
        case BuiltinOperator::ADD:
        case BuiltinOperator::SUB:
        case BuiltinOperator::MUL:
        case BuiltinOperator::LEAKY_RELU:
        case BuiltinOperator::MEAN:
        case BuiltinOperator::SUM:
            if (!integer_io(x)) return where + ": only int8 and int16 tensors run exactly";
            if ((BuiltinOperator(builtin) == BuiltinOperator::ADD || BuiltinOperator(builtin) == BuiltinOperator::SUB ||
                 BuiltinOperator(builtin) == BuiltinOperator::MUL) &&
                !integer_io(input(1)))
                return where + ": only int8 and int16 tensors run exactly";
            return {};
        case BuiltinOperator::REDUCE_MAX:
        case BuiltinOperator::REDUCE_MIN: {
            // The framework's kernel takes int8 only, and refuses a model whose output is
            // quantised otherwise than its input.
            if (x->type() != TensorType::INT8 || y->type() != TensorType::INT8) return where + ": only int8 runs exactly";
            const Quant qx = quant_of(*x), qy = quant_of(*y);
            // The scales are compared for exact equality because reduce copies the picked codes
            // without rescaling them.
            if (qx.scales.size() != 1 || qy.scales.size() != 1 || qx.scale() != qy.scale() || qx.zp() != qy.zp())
                return where + ": an output quantised otherwise than its input";
            return {};
        }
        case BuiltinOperator::REDUCE_PROD: {
            // TFLite's quantised product: int8, or int16 of zero points 0 (it refuses others).
            if (!integer_io(x) || (x->type() != TensorType::INT8 && x->type() != TensorType::INT16))
                return where + ": only quantised int8 and int16 run exactly";
            const Quant qx = quant_of(*x), qy = quant_of(*y);
            if (qx.scales.size() != 1 || qy.scales.size() != 1) return where + ": more than one scale";
            if (x->type() == TensorType::INT16 && (qx.zp() != 0 || qy.zp() != 0)) return where + ": int16 zero points other than 0";
            return {};
        }
        case BuiltinOperator::DIV: {
            // TFLite's quantised divide is one kernel for int8 and uint8 (TFLite Micro has no uint8 one).
            const auto eight = [&](const tfl::Tensor* a) {
                return a && (a->type() == TensorType::INT8 || a->type() == TensorType::UINT8) && a->type() == y->type();
            };
            if (!eight(x) || !eight(input(1))) return where + ": only int8 and uint8 run exactly";
            if (quant_of(*x).scales.size() != 1 || quant_of(*input(1)).scales.size() != 1 || quant_of(*y).scales.size() != 1)
                return where + ": more than one scale";
            return {};
        }
        case BuiltinOperator::RESIZE_NEAREST_NEIGHBOR:
            if (!dtype_of_type(x->type()) || x->type() != y->type()) return where + ": its tensor types";
            // 8 bytes are two int32 values, the output height and width.
            if (!input(1) || input(1)->type() != TensorType::INT32 || m.tensor_data(*input(1)).size() != 8)
                return where + ": a size other than one constant pair of int32";
            if (dims_of(*x).size() != 4) return where + ": an input of rank other than 4";
            return {};
        case BuiltinOperator::CUMSUM: {
            // The framework's kernel takes int8 (and float32) only: a constant int32 axis, one
            // scale each side, an output multiplier below one.
            if (x->type() != TensorType::INT8 || y->type() != TensorType::INT8) return where + ": only int8 runs exactly";
            if (!input(1) || input(1)->type() != TensorType::INT32 || m.tensor_data(*input(1)).size() != 4)
                return where + ": an axis other than one constant int32";
            const Quant qx = quant_of(*x), qy = quant_of(*y);
            if (qx.scales.size() != 1 || qy.scales.size() != 1) return where + ": more than one scale";
            std::int32_t mult = 0;
            int shift = 0;
            arith::encode(2.0 * double(qx.scale()) / (double(1 << 20) * double(qy.scale())), mult, shift);
            // encode gives a shift of 0 or less for a factor below one. The factor 2 s_in / (2^20
            // s_out) reaches one when s_in is 2^19 times s_out, and a factor of 0 is caught by the
            // test of mult.
            if (mult <= 0 || shift > 0) return where + ": an input scale of 2^19 times the output's or more";
            return {};
        }
        case BuiltinOperator::LOGISTIC:
        case BuiltinOperator::TANH: {
            // int8 only, with the output quantisation the framework requires.
            const Quant qy = quant_of(*y);
            const bool tanh = BuiltinOperator(builtin) == BuiltinOperator::TANH;
            if (x->type() != TensorType::INT8 || y->type() != TensorType::INT8) return where + ": only int8 runs exactly";
            // sigmoid_like writes codes for these fixed scales without reading the output's own
            // quantisation, so another one would give codes with the wrong meaning.
            if (qy.scale() != (tanh ? 1.0f / 128 : 1.0f / 256) || qy.zp() != (tanh ? 0 : -128))
                return where + ": an output quantisation the framework's kernel does not take";
            return {};
        }
        case BuiltinOperator::SOFTMAX:
            if (x->type() == TensorType::INT16 && y->type() == TensorType::INT16) {
                // The framework's int16 kernel takes zero points 0 and one output scale.
                const Quant qy = quant_of(*y);
                // The kernel's output is Q0.15 whatever the tensor says. A scale within a
                // thousandth of 1/32768 is accepted as meaning the same.
                if (quant_of(*x).zp() != 0 || qy.zp() != 0 || std::abs(qy.scale() - 1.0f / 32768) > 0.001f / 32768)
                    return where + ": an output quantisation the framework's kernel does not take";
                return {};
            }
            if (x->type() != TensorType::INT8 || (y->type() != TensorType::INT8 && y->type() != TensorType::INT16))
                return where + ": only int8 and int16 inputs run exactly";
            {
                // The int8 kernel writes 1/256 at zero point -128, or 1/65536 at -32768 to int16:
                // the framework takes no other output quantisation (the int8 one exactly).
                const Quant qy = quant_of(*y);
                const bool ok = y->type() == TensorType::INT8
                                    ? qy.zp() == -128 && qy.scale() == 1.0f / 256
                                    : qy.zp() == -32768 && std::abs(qy.scale() - 1.0f / 65536) <= 0.001f / 65536;
                if (!ok) return where + ": an output quantisation the framework's kernel does not take";
            }
            return {};
        case BuiltinOperator::QUANTIZE:
            if (!is_int_type(y->type()) || (x->type() != TensorType::FLOAT32 && !is_int_type(x->type())))
                return where + ": a conversion between these types";
            return {};
        case BuiltinOperator::DEQUANTIZE:
            if (!is_int_type(x->type()) || y->type() != TensorType::FLOAT32) return where + ": a conversion between these types";
            return {};
        case BuiltinOperator::STRIDED_SLICE: {
            const auto* o = op.builtin_options_as_StridedSliceOptions();
            // The kernel pairs entry a of begin, end and strides with input axis a. An ellipsis or
            // a new axis would break that pairing.
            if (o && (o->ellipsis_mask() || o->new_axis_mask())) return where + ": ellipsis or new-axis masks";
            for (int k = 1; k <= 3; ++k)
                if (!input(k) || m.tensor_data(*input(k)).empty()) return where + ": begin, end and strides computed at run time";
            // A slice has passed its own tests and still needs the type tests shared with the
            // operators below.
            [[fallthrough]];
        }
        case BuiltinOperator::PAD:
        case BuiltinOperator::PADV2:
        case BuiltinOperator::CONCATENATION:
        case BuiltinOperator::TRANSPOSE:
        case BuiltinOperator::RESHAPE:
        case BuiltinOperator::SQUEEZE:
        case BuiltinOperator::EXPAND_DIMS:
            // These operators move elements without rescaling them, so the test asks for a type
            // that the engine can store and for the same type on both sides.
            if (!dtype_of_type(x->type()) || x->type() != y->type()) return where + ": its tensor types";
            if (BuiltinOperator(builtin) == BuiltinOperator::CONCATENATION) {
                const auto* o = op.builtin_options_as_ConcatenationOptions();
                if (o && o->fused_activation_function() != tfl::ActivationFunctionType::NONE) return where + ": its fused activation";
            }
            if ((BuiltinOperator(builtin) == BuiltinOperator::PAD || BuiltinOperator(builtin) == BuiltinOperator::PADV2 ||
                 BuiltinOperator(builtin) == BuiltinOperator::TRANSPOSE) &&
                (!input(1) || m.tensor_data(*input(1)).empty()))
                return where + ": paddings or permutation computed at run time";
            return {};
        case BuiltinOperator::UNIDIRECTIONAL_SEQUENCE_LSTM: {
            // int8 activations and int32 biases, or symmetric int16 activations and int64 biases
            // (16x8); int8 weights, an int16 cell at a power-of-two scale; no peepholes,
            // projection or layer normalisation; batch first or time major, tanh.
            const auto* o = op.builtin_options_as_UnidirectionalSequenceLSTMOptions();
            // The tests below and the kernel read inputs by fixed position, up to number 23.
            if (!op.inputs() || op.inputs()->size() < 24) return where + ": not the 24-input form";
            if (!o || o->asymmetric_quantize_inputs() || o->fused_activation_function() != tfl::ActivationFunctionType::TANH)
                return where + ": options other than symmetric inputs and TANH";
            const bool wide = x->type() == TensorType::INT16;
            const TensorType act = wide ? TensorType::INT16 : TensorType::INT8;
            if (x->type() != act || y->type() != act || !quantised_int(*x) || !quantised_int(*y))
                return where + ": only int8 and 16x8 run exactly";
            if (wide && (quant_of(*x).zp() != 0 || quant_of(*y).zp() != 0)) return where + ": int16 activations off zero";
            for (int k = 1; k <= 8; ++k)
                if (!weights_int8(k)) return where + ": only constant int8 gate weights run exactly";
            // The framework reads a 16x8 LSTM's biases as 64-bit values.
            for (int k = 12; k <= 15; ++k)
                if (!input(k) || input(k)->type() != (wide ? TensorType::INT64 : TensorType::INT32) ||
                    m.tensor_data(*input(k)).empty())
                    return where + (wide ? ": only constant int64 gate biases run exactly in a 16x8 LSTM"
                                         : ": only constant int32 gate biases run exactly");
            // The kernel does not read these positions, so a tensor present there would be ignored
            // without notice.
            for (int k : {9, 10, 11, 16, 17, 20, 21, 22, 23})
                if (input(k)) return where + ": peepholes, projection or layer normalisation";
            const tfl::Tensor* hs = input(18);
            const tfl::Tensor* cs = input(19);
            // A state with stored data would bring its own starting values, while the kernel
            // starts from the zero state.
            if (!hs || !cs || !m.tensor_data(*hs).empty() || !m.tensor_data(*cs).empty() || cs->type() != TensorType::INT16 ||
                hs->type() != act)
                return where + ": states other than variable hidden and int16 cell tensors";
            int e = 0;
            if (std::frexp(double(quant_of(*cs).scale()), &e) != 0.5) return where + ": a cell scale that is no power of two";
            if (dims_of(*x).size() != 3) return where + ": an input other than (batch, steps, features)";
            return {};
        }
        default: return where + ": no exact kernel";
    }
}

}  // namespace

bool has_integer_activations(const TfliteModel& model) {
    for (int i = 0; i < model.tensor_count(); ++i) {
        const tfl::Tensor& t = model.tensor(i);
        // An int8 or int16 tensor without stored data is computed at run time. int8 weights do
        // carry data, so a float model that merely stores its weights in int8 does not count.
        if ((t.type() == TensorType::INT8 || t.type() == TensorType::INT16) && model.tensor_data(t).empty()) return true;
    }
    return false;
}

// Returns the first reason found, worded for the error message, or an empty string when the model
// can run. The scales are tested before the operators, because some operator tests compute with
// them.
std::string exact_engine_lacks(const TfliteModel& model) {
    if (model.root().subgraphs() && model.root().subgraphs()->size() > 1)
        return "the model has more than one subgraph";
    for (int i = 0; i < model.tensor_count(); ++i) {
        const tfl::Tensor& t = model.tensor(i);
        if (t.type() != TensorType::INT8 && t.type() != TensorType::INT16 && t.type() != TensorType::UINT8) continue;
        // Constants are exempt here; the scales of constant filters are tested in
        // channel_multipliers when the kernel runs.
        if (!model.tensor_data(t).empty()) continue;
        const Quant q = quant_of(t);
        if (q.scales.empty() || !std::isfinite(q.scales[0]) || !(q.scales[0] > 0.0f))
            return fmt::format("tensor '{}': no positive quantisation scale", model.tensor_name(t));
    }
    for (int i = 0; i < model.operator_count(); ++i)
        if (std::string why = op_lacks(model, i); !why.empty()) return why;
    const auto* ins = model.subgraph().inputs();
    if (ins)
        for (const std::int32_t t : *ins)
            if (!dtype_of_type(model.tensor(t).type()))
                return fmt::format("input tensor '{}': its element type", model.tensor_name(model.tensor(t)));
    return {};
}

std::vector<NdArray> exact_run(const TfliteModel& model, const std::vector<NdArray>& inputs, const std::vector<int>& tensors) {
    if (const std::string why = exact_engine_lacks(model); !why.empty())
        throw NotImplementedError("the exact TFLite reference cannot run " + model.filename() + ": " + why);
    std::vector<int> in_idx;
    if (const auto* ins = model.subgraph().inputs())
        for (const std::int32_t t : *ins) in_idx.push_back(t);
    std::vector<int> want = tensors;
    // An empty request means the model's outputs. Other tensors can be asked for by index too,
    // since each keeps its value until the next sample starts.
    if (want.empty() && model.subgraph().outputs())
        for (const std::int32_t t : *model.subgraph().outputs()) want.push_back(t);
    if (inputs.size() != in_idx.size())
        throw ValueError(fmt::format("{} input array(s) for the {} input(s) of {}", inputs.size(), in_idx.size(),
                                     model.filename()));
    // -1 says that no input has set the number of samples yet.
    std::int64_t samples = -1;
    std::vector<std::int64_t> per(in_idx.size());
    std::vector<NdArray> typed;
    for (std::size_t i = 0; i < in_idx.size(); ++i) {
        const tfl::Tensor& t = model.tensor(in_idx[i]);
        per[i] = count(dims_of(t));
        const DType dt = *dtype_of_type(t.type());
        typed.push_back(inputs[i].dtype() == dt ? inputs[i] : inputs[i].astype(dt));
        // An array may hold several samples: for a (1, 4) input, 12 values are 3 samples. The
        // conditional avoids a division by 0 for a tensor with no elements, which the next test
        // reports together with a remainder or an empty array.
        const std::int64_t n = per[i] ? typed[i].size() / per[i] : 0;
        if (per[i] == 0 || typed[i].size() % per[i] != 0 || n == 0)
            throw ValueError(fmt::format("input {} ({}): {} values do not make samples of {}", i, model.tensor_name(t),
                                         typed[i].size(), per[i]));
        if (samples >= 0 && n != samples)
            throw ValueError(fmt::format("input {} ({}) holds {} sample(s), the others {}", i, model.tensor_name(t), n, samples));
        samples = n;
    }
    // A model without inputs runs once.
    if (samples < 0) samples = 1;
    Runner runner(model);
    runner.load_constants();
    std::vector<std::vector<std::int64_t>> ints(want.size());
    std::vector<std::vector<float>> floats(want.size());
    for (std::int64_t s = 0; s < samples; ++s) {
        // The reset comes first because it also clears the flags of the inputs; after set_input it
        // would make them unreadable.
        runner.reset_activations();
        for (std::size_t i = 0; i < in_idx.size(); ++i) runner.set_input(in_idx[i], typed[i], s, per[i]);
        for (int k = 0; k < model.operator_count(); ++k) runner.run_op(k);
        for (std::size_t w = 0; w < want.size(); ++w) {
            const Value& v = runner.value(want[w]);
            if (!v.filled)
                throw InvalidModelError(fmt::format("tensor {} ({}) is never computed", want[w],
                                                    model.tensor_name(model.tensor(want[w]))));
            // Samples are appended one after another, which puts them along the first axis of the
            // result. The vector that the type does not use is empty, so one of these two lines
            // adds nothing.
            ints[w].insert(ints[w].end(), v.ints.begin(), v.ints.end());
            floats[w].insert(floats[w].end(), v.floats.begin(), v.floats.end());
        }
    }
    std::vector<NdArray> result;
    for (std::size_t w = 0; w < want.size(); ++w) {
        const tfl::Tensor& t = model.tensor(want[w]);
        Dims shape = dims_of(t);
        if (shape.empty()) shape = {1};
        // The first axis grows by the number of samples: a (1, 2) output over 3 samples becomes
        // (3, 2), and a scalar, given the shape (1) above, becomes (3).
        shape[0] *= samples;
        const std::optional<DType> dt = dtype_of_type(t.type());
        if (!dt) throw NotImplementedError(fmt::format("tensor '{}': its element type", model.tensor_name(t)));
        if (is_int_type(t.type()))
            result.push_back(NdArray::from_int64s(ints[w], NdShape(shape.begin(), shape.end()), *dt));
        else
            result.push_back(NdArray::from_doubles(std::vector<double>(floats[w].begin(), floats[w].end()),
                                                   NdShape(shape.begin(), shape.end()), *dt));
    }
    return result;
}

}  // namespace corvane::tflite_exact
