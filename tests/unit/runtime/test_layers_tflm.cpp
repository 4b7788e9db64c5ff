// Every int8 operator of the shared models, run through the run-time library's layer kernels on
// the inputs TFLite Micro saw, must give TFLite Micro's output bytes exactly (the per-layer
// reference data of ../shared/models/reference/layers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "ai_kernels.h"
#include "unit/support/rt_manifest.hpp"
#include "unit/support/rt_reference.hpp"
#include "unit/support/rt_layers.hpp"
#include "unit/support/tflite_min_reader.hpp"

namespace unity_test_layers_tflm {

namespace fs = std::filesystem;

namespace {

const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);
// Built from kModels, so it must stay below it: globals in one source file are initialised in
// order of declaration.
const fs::path kReference = kModels / "reference";

using rtdata::read_bytes;
using rtdata::read_tsv;

// NHWC sizes of a tensor shape, padded on the left with ones.
struct Dims {
    ai_u32 n = 1, h = 1, w = 1, c = 1;
};
// {2, 5} becomes n=1, h=1, w=2, c=5, and an empty shape becomes all ones.
Dims dims_of(const std::vector<int32_t>& s) {
    Dims d;
    // The size test comes first because 4 - s.size() is unsigned and would wrap to a huge count
    // for a longer shape.
    std::vector<int32_t> v(4 > s.size() ? 4 - s.size() : 0, 1);
    v.insert(v.end(), s.begin(), s.end());
    d.n = ai_u32(v[v.size() - 4]);
    d.h = ai_u32(v[v.size() - 3]);
    d.w = ai_u32(v[v.size() - 2]);
    d.c = ai_u32(v[v.size() - 1]);
    return d;
}

ai_size rt_elements(const ai_tensor& t) { return t.n * t.h * t.w * t.ch; }

// Pad before for TFLite's SAME padding.
int same_pad(int in, int filter, int stride, int dilation, int out) {
    // Span of the dilated filter: 3 taps at dilation 2 cover 5 inputs.
    const int eff = (filter - 1) * dilation + 1;
    // For in 224, filter 3, stride 2, out 112 the total is 111 * 2 + 3 - 224 = 1, and halving
    // gives 0: the odd element belongs after the data. The clamp covers strides that skip input,
    // as in 6, filter 1, stride 2, out 3, where the total is -1.
    return std::max((out - 1) * stride + eff - in, 0) / 2;
}

// Turns one TFLite operator into a library layer and runs it. The caller fills values with the
// operator's activation inputs beforehand and stores the output there afterwards; run() does not.
// The model is held by reference and must outlive the Runner. Callers initialise the first five
// members by position, so their order matters.
struct Runner {
    const tflmin::Model& m;
    std::map<int, std::vector<int8_t>> values;  // activation tensor -> bytes
    // These three own what the layers point to until the Runner goes. Growing an outer vector
    // moves the inner ones without moving their heap buffers, so data pointers taken earlier stay
    // valid.
    std::vector<std::unique_ptr<rtfix::Tensor>> keep;
    std::vector<std::vector<int8_t>> keep8;
    std::vector<std::vector<int32_t>> keep32;
    std::vector<float> relu6 = {6.0f}, n1to1 = {-1.0f, 1.0f};
    // Points into relu6, which therefore has to be declared, and so initialised, first. The same
    // holds for n1to1 below.
    ai_array relu6_params{LISIDUL_FORMAT_FLOAT, 1, relu6.data()};
    ai_array n1to1_params{LISIDUL_FORMAT_FLOAT, 2, n1to1.data()};

    // Wraps storage, which must outlive the layer's run, in a tensor of the model's shape. Any
    // type but FLOAT32 is treated as int8. The whole scale list is passed on, so per-channel
    // weights keep one scale per channel, but only the first zero point is used, or 0 when there
    // is none. The returned pointer belongs to keep.
    rtfix::Tensor* tensor(int index, std::vector<int8_t>& storage) {
        const auto& t = m.tensors.at(index);
        const Dims d = dims_of(t.shape);
        const ai_u32 fmt = t.type == tflmin::FLOAT32 ? LISIDUL_FORMAT_FLOAT : LISIDUL_FORMAT_S8;
        auto r = std::make_unique<rtfix::Tensor>(rtfix::Tensor::make(storage, fmt, d.n, d.h, d.w, d.c));
        if (!t.scale.empty()) r->quant(t.scale, t.zero_point.empty() ? 0 : int(t.zero_point[0]));
        keep.push_back(std::move(r));
        return keep.back().get();
    }
    // dense_n_in > 0: the rows of a dense layer's weights, grouped as its kernel reads them.
    rtfix::Tensor* constant8(int index, size_t dense_n_in = 0) {
        const auto& raw = m.data(index);
        keep8.emplace_back(raw.begin(), raw.end());
        // Rows are the weight bytes divided by the inputs per row: 640 bytes at 64 inputs make 10
        // rows.
        if (dense_n_in) keep8.back() = rtref::grouped_dense_rows(keep8.back(), raw.size() / dense_n_in, dense_n_in);
        return tensor(index, keep8.back());
    }
    // A negative index marks an omitted optional input and gives null. Float biases go through
    // constant8, whose tensor takes the float format; integer ones are copied into int32 storage
    // and laid out as a single row of channels.
    rtfix::Tensor* bias(int index) {
        if (index < 0) return nullptr;
        if (m.tensors.at(index).type == tflmin::FLOAT32) return constant8(index);
        const auto& raw = m.data(index);
        keep32.emplace_back(raw.size() / 4);
        std::memcpy(keep32.back().data(), raw.data(), raw.size());
        auto r = std::make_unique<rtfix::Tensor>(
            rtfix::Tensor::make(keep32.back(), LISIDUL_FORMAT_S32, 1, 1, 1, ai_u32(keep32.back().size())));
        keep.push_back(std::move(r));
        return keep.back().get();
    }
    // Set by run() for each operator before it calls activation(), which picks the float or
    // integer function by it.
    bool is_float = false;
    // Maps TFLite's fused activation codes: 1 is RELU, 2 is RELU_N1_TO_1, 3 is RELU6. Code 0
    // leaves both results null. RELU6 uses the plain relu function with the limit 6 as its
    // parameter, while RELU alone passes no parameters.
    void activation(int code, ai_handle* func, const ai_array** params) {
        *func = nullptr;
        *params = nullptr;
        const ai_handle relu = is_float ? AI_HANDLE_PTR(nl_func_relu_array_f32) : AI_HANDLE_PTR(nl_func_relu_array_integer);
        const ai_handle clip = is_float ? AI_HANDLE_PTR(nl_func_clip_array_f32) : AI_HANDLE_PTR(nl_func_clip_array_integer);
        if (code == 1) *func = relu;
        if (code == 3) {
            *func = relu;
            *params = &relu6_params;
        }
        if (code == 2) {
            *func = clip;
            *params = &n1to1_params;
        }
    }

    // Runs one operator; false when the library has no kernel for it here.
    bool run(const tflmin::Operator& op, std::vector<int8_t>& out_bytes, std::string& why) {
        using namespace tflmin;
        // The tensor reads the bytes in values directly. at() throws for a tensor that isn't
        // there, so callers first check that the inputs are known.
        auto in_tensor = [&](int k) { return tensor(op.inputs[k], values.at(op.inputs[k])); };
        // The kernel writes straight into the caller's buffer, which must already have the
        // output's full size.
        rtfix::Tensor* out = tensor(op.outputs[0], out_bytes);
        is_float = m.tensors.at(op.outputs[0]).type == FLOAT32;
        const Table& o = op.options;
        switch (op.builtin) {
            case CONV_2D:
            case DEPTHWISE_CONV_2D: {
                const bool dw = op.builtin == DEPTHWISE_CONV_2D;
                rtfix::Tensor* in = in_tensor(0);
                rtfix::Tensor* w = constant8(op.inputs[1]);
                rtfix::Tensor* b = op.inputs.size() > 2 ? bias(op.inputs[2]) : nullptr;
                const Dims wd = dims_of(m.tensors[op.inputs[1]].shape);
                // TFLite filters: (oc, fh, fw, ic) and (1, fh, fw, oc); the library reads h, w.
                w->t.h = wd.h;
                w->t.w = wd.w;
                const int padding = o.scalar<int8_t>(0, 0);
                const int sw = o.scalar<int32_t>(1, 1), sh = o.scalar<int32_t>(2, 1);
                // The first argument is the field's slot in the options table, the second the
                // value used when the field is absent. Depthwise options hold a depth multiplier
                // in slot 3, which moves the activation and the dilations one slot on.
                const int act = o.scalar<int8_t>(dw ? 4 : 3, 0);
                const int dlw = o.scalar<int32_t>(dw ? 5 : 4, 1), dlh = o.scalar<int32_t>(dw ? 6 : 5, 1);
                rtfix::Layer<ai_layer_conv2d> l;
                l.wire({in}, {out}, {w, b});
                // An input of 32 channels with filters 8 deep makes 4 groups; equal depths make 1.
                // Depthwise has its own kernel and keeps 1.
                l.l.groups = dw ? 1 : in->t.ch / wd.c;
                l.l.filter_stride = AI_SHAPE_2D_INIT(sw, sh);
                l.l.dilation = AI_SHAPE_2D_INIT(dlw, dlh);
                // Padding code 0 is SAME; VALID pads nothing.
                const int ph = padding == 0 ? same_pad(int(in->t.h), int(wd.h), sh, dlh, int(out->t.h)) : 0;
                const int pw = padding == 0 ? same_pad(int(in->t.w), int(wd.w), sw, dlw, int(out->t.w)) : 0;
                // Height comes first here, whereas stride and dilation above take width first. The
                // pad before is given for both sides.
                l.l.filter_pad = AI_SHAPE_INIT(4, ph, pw, ph, pw);
                activation(act, &l.l.nl_func, &l.l.nl_params);
                if (is_float) {
                    if (dw) forward_dw_if32of32wf32(l.base());
                    else forward_conv2d_if32of32wf32_group(l.base());
                } else if (dw) {
                    forward_dw_dm_sssa8_ch(l.base());
                } else {
                    forward_conv2d_sssa8_ch(l.base());
                }
                // The right-hand side is evaluated only on a refusal: it records the reason and
                // yields false. The other cases end the same way.
                return l.l.status == AI_LAYER_STATUS_OK || (why = "layer refused", false);
            }
            case FULLY_CONNECTED: {
                rtfix::Tensor* in = in_tensor(0);
                const Dims wd = dims_of(m.tensors[op.inputs[1]].shape);
                // Per-tensor int8 weights in the grouped layout the generator writes for the kernel.
                rtfix::Tensor* w = !is_float && m.tensors[op.inputs[1]].scale.size() <= 1
                                       ? constant8(op.inputs[1], size_t(wd.c))
                                       : constant8(op.inputs[1]);
                rtfix::Tensor* b = op.inputs.size() > 2 ? bias(op.inputs[2]) : nullptr;
                const ai_size total = in->t.n * in->t.h * in->t.w * in->t.ch;
                // A dense layer reads flat rows, so the input is reshaped to the weight's column
                // count without touching its bytes: 1x4x4x8 with 128 columns becomes one row of
                // 128.
                in->t.n = total / wd.c;
                in->t.h = in->t.w = 1;
                in->t.ch = wd.c;
                rtfix::Layer<ai_layer_dense> l;
                l.wire({in}, {out}, {w, b});
                activation(o.scalar<int8_t>(0, 0), &l.l.nl_func, &l.l.nl_params);
                // The kernel has to fit the weight layout chosen above: per-channel weights stay
                // in plain rows for the _ch kernel, per-tensor ones were grouped for the other.
                if (is_float) forward_dense(l.base());
                else if (w->t.intq.size > 1) forward_dense_integer_SSSA_ch(l.base());
                else forward_dense_integer_SSSA(l.base());
                return l.l.status == AI_LAYER_STATUS_OK || (why = "layer refused", false);
            }
            case SOFTMAX: {
                rtfix::Tensor* in = in_tensor(0);
                // Kept in a local that lives past the forward call, since params only points to
                // it.
                std::vector<float> beta = {o.scalar<float>(0, 1.0f)};
                ai_array params{LISIDUL_FORMAT_FLOAT, 1, beta.data()};
                rtfix::Layer<ai_layer_nl> l;
                l.wire({in}, {out});
                l.l.nl_params = &params;
                l.l.axis = AI_AXIS_CHANNEL;
                if (is_float) {
                    // The comma operator stores the reason and returns false, so the caller counts
                    // a skip, not a mismatch.
                    if (beta[0] != 1.0f) return why = "float softmax with beta other than 1", false;
                    forward_sm(l.base());
                } else {
                    forward_sm_integer(l.base());
                }
                return l.l.status == AI_LAYER_STATUS_OK || (why = "layer refused", false);
            }
            case MAX_POOL_2D:
            case AVERAGE_POOL_2D: {
                rtfix::Tensor* in = in_tensor(0);
                const int padding = o.scalar<int8_t>(0, 0);
                const int sw = o.scalar<int32_t>(1, 1), sh = o.scalar<int32_t>(2, 1);
                const int fw = o.scalar<int32_t>(3, 1), fh = o.scalar<int32_t>(4, 1);
                rtfix::Layer<ai_layer_pool> l;
                l.wire({in}, {out});
                l.l.pool_size = AI_SHAPE_2D_INIT(fw, fh);
                l.l.pool_stride = AI_SHAPE_2D_INIT(sw, sh);
                // Pools have no dilation, hence the 1.
                const int ph = padding == 0 ? same_pad(int(in->t.h), fh, sh, 1, int(out->t.h)) : 0;
                const int pw = padding == 0 ? same_pad(int(in->t.w), fw, sw, 1, int(out->t.w)) : 0;
                l.l.pool_pad = AI_SHAPE_INIT(4, ph, pw, ph, pw);
                if (o.scalar<int8_t>(5, 0) != 0) return why = "fused activation on a pool", false;
                if (is_float) {
                    if (op.builtin == MAX_POOL_2D) forward_mp(l.base());
                    else forward_ap(l.base());
                } else if (op.builtin == MAX_POOL_2D) {
                    forward_mp_integer_INT8(l.base());
                } else {
                    forward_ap_integer_INT8(l.base());
                }
                return l.l.status == AI_LAYER_STATUS_OK || (why = "layer refused", false);
            }
            case MEAN: {
                // A mean over H and W of a 4-D tensor runs as the global average pool it maps to.
                const auto& raw_axes = m.data(op.inputs[1]);
                std::vector<int32_t> axes(raw_axes.size() / 4);
                std::memcpy(axes.data(), raw_axes.data(), axes.size() * 4);
                // Negative axes count from the end: {-2, -3} becomes {2, 1}, and sorting makes it
                // {1, 2}, so the order in the model doesn't matter.
                for (auto& a : axes) a = a < 0 ? a + 4 : a;
                std::sort(axes.begin(), axes.end());
                if (m.tensors.at(op.inputs[0]).shape.size() != 4 || axes != std::vector<int32_t>{1, 2})
                    return why = "mean over other axes than H and W", false;
                rtfix::Tensor* in = in_tensor(0);
                rtfix::Layer<ai_layer_pool> l;
                l.wire({in}, {out});
                // Window and stride both cover the whole input and there is no padding, so each
                // channel yields a single value.
                l.l.pool_size = AI_SHAPE_2D_INIT(in->t.w, in->t.h);
                l.l.pool_stride = AI_SHAPE_2D_INIT(in->t.w, in->t.h);
                l.l.pool_pad = AI_SHAPE_INIT(4, 0, 0, 0, 0);
                // The int8 mean has its own kernel, apart from the one AVERAGE_POOL_2D runs.
                if (is_float) forward_ap(l.base());
                else forward_ap_mean_integer_INT8(l.base());
                return l.l.status == AI_LAYER_STATUS_OK || (why = "layer refused", false);
            }
            case ADD:
            case MUL: {
                // values holds activations only, so a constant operand is missing from it and
                // in_tensor would throw.
                if (!values.count(op.inputs[0]) || !values.count(op.inputs[1])) return why = "constant operand", false;
                rtfix::Tensor* a = in_tensor(0);
                rtfix::Tensor* b = in_tensor(1);
                rtfix::Layer<ai_layer_eltwise> l;
                l.wire({a, b}, {out});
                l.l.operation = op.builtin == ADD ? ai_sum_f32 : ai_mul_f32;
                if (is_float) {
                    l.l.buffer_operation = op.builtin == ADD ? ai_sum_buffer_f32 : ai_mul_buffer_f32;
                    forward_eltwise(l.base());
                } else {
                    // Only the buffer function depends on the element type; operation above gets
                    // the float function in both cases.
                    l.l.buffer_operation = op.builtin == ADD ? ai_sum_buffer_INT8 : ai_mul_buffer_INT8;
                    forward_eltwise_integer_INT8(l.base());
                }
                ai_handle f;
                const ai_array* p;
                activation(o.scalar<int8_t>(0, 0), &f, &p);
                // The activation runs as a separate step, in place on the finished output. The
                // output tensor is passed as both input and output, so both sides use its scale
                // and zero point.
                if (f)
                    ((ai_nl_array_func)f)(out->t.data, out->t.data, rt_elements(out->t), p, &out->t, &out->t);
                return l.l.status == AI_LAYER_STATUS_OK || (why = "layer refused", false);
            }
            case RESHAPE: {
                rtfix::Tensor* in = in_tensor(0);
                rtfix::Layer<ai_layer_reshape> l;
                l.wire({in}, {out});
                forward_reshape(l.base());
                return l.l.status == AI_LAYER_STATUS_OK || (why = "layer refused", false);
            }
            default: why = "operator " + std::to_string(op.builtin); return false;
        }
    }
};

// Runs every operator of dtype `dtype` and compares: int8 exactly, float within a relative 1e-5.
void compare_models(const std::string& dtype, int& compared, int& skipped) {
    const auto layers = read_tsv(kReference / "layers" / "LAYERS.tsv");
    const auto manifest = read_tsv(kReference / "MANIFEST.tsv");
    std::map<std::string, std::vector<std::map<std::string, std::string>>> by_model;
    // Only the rows of seed 1 are used, for the inputs below as well.
    for (const auto& r : layers)
        if (r.at("seed") == "1" && r.at("dtype") == dtype) by_model[r.at("model")].push_back(r);
    for (const auto& [model_name, rows] : by_model) {
        const fs::path model_file = kModels / "tflite" / model_name;
        if (!fs::exists(model_file)) continue;
        const tflmin::Model model = tflmin::Model::load(model_file.string());
        // One Runner serves all rows of a model, so values gathers the tensors as the rows go by.
        Runner run{model, {}, {}, {}, {}};
        // The manifest's index is a position in the model's input list, which gives the tensor
        // number that values is keyed by.
        for (const auto& r : manifest)
            if (r.at("model") == model_name && r.at("seed") == "1" && r.at("direction") == "in")
                run.values[model.inputs.at(std::stoi(r.at("index")))] = read_bytes(kReference / r.at("file"));
        for (const auto& r : rows) {
            const auto& op = model.operators.at(std::stoi(r.at("operator_index")));
            const auto expected = read_bytes(kReference / "layers" / r.at("file"));
            // An input is known when it is omitted (negative), has constant data in the model, or
            // already has bytes in values.
            bool inputs_known = true;
            for (int k : op.inputs)
                if (k >= 0 && model.data(k).empty() && !run.values.count(k)) inputs_known = false;
            // The non-zero fill makes output bytes that a kernel never wrote differ from expected
            // zeros.
            std::vector<int8_t> got(expected.size(), 0x5A);
            std::string why = "an input the library did not compute";
            // With an unknown input run() isn't called and why keeps its text; otherwise run()
            // replaces it when it returns false.
            if (inputs_known && run.run(op, got, why)) {
                if (dtype == "int8") {
                    EXPECT_EQ(got, expected) << model_name << " operator " << r.at("operator_index") << " "
                                             << r.at("operator");
                } else {
                    const size_t n = expected.size() / 4;
                    std::vector<float> g(n), e(n);
                    std::memcpy(g.data(), got.data(), n * 4);
                    std::memcpy(e.data(), expected.data(), n * 4);
                    // The tolerance is relative only above 1: it is 1e-5 for an expected 0.01 and
                    // 0.0025 for 250. The ASSERT leaves compare_models, so the first bad element
                    // ends the whole float comparison.
                    for (size_t i = 0; i < n; ++i)
                        ASSERT_NEAR(g[i], e[i], 1e-5 * std::max(1.0f, std::fabs(e[i])))
                            << model_name << " operator " << r.at("operator_index") << " " << r.at("operator")
                            << " element " << i;
                }
                ++compared;
            } else {
                ++skipped;
                std::cout << "[ skipped ] " << model_name << " operator " << r.at("operator_index") << " "
                          << r.at("operator") << ": " << why << "\n";
            }
            // Later operators read the framework's bytes, so one fault does not hide the next.
            run.values[std::stoi(r.at("tensor_index"))] = expected;
        }
    }
}

TEST(RuntimeLayersTflm, Int8OperatorsEqualTfLiteMicroByteForByte) {
    if (!fs::exists(kReference / "layers" / "LAYERS.tsv")) GTEST_SKIP() << "no shared reference data at " << kReference;
    int compared = 0, skipped = 0;
    compare_models("int8", compared, skipped);
    std::cout << "[ counts  ] int8 operators compared " << compared << ", skipped " << skipped << "\n";
    // Skips don't fail the test by themselves, so this floor catches a run where most operators
    // were skipped or no model files were found.
    EXPECT_GT(compared, 50);
}

TEST(RuntimeLayersTflm, FloatOperatorsWithinTolerance) {
    if (!fs::exists(kReference / "layers" / "LAYERS.tsv")) GTEST_SKIP() << "no shared reference data at " << kReference;
    int compared = 0, skipped = 0;
    compare_models("float32", compared, skipped);
    std::cout << "[ counts  ] float operators compared " << compared << ", skipped " << skipped << "\n";
    EXPECT_GT(compared, 30);
}

}  // namespace

namespace {

// Sizes the output buffer from the model alone: a float tensor of shape {1, 10} needs 40 bytes,
// and an empty shape counts as one element.
size_t byte_count(const tflmin::Tensor& t) {
    size_t n = t.type == tflmin::FLOAT32 || t.type == tflmin::INT32 ? 4 : 1;
    for (int32_t d : t.shape) n *= size_t(d);
    return n;
}

// Whole int8 models, each operator reading the library's own outputs: the network outputs must
// equal TFLite Micro's for every seeded input (and network_tester's given input).
TEST(RuntimeLayersTflm, Int8ModelsChainedEqualTfLiteMicroOutputs) {
    if (!fs::exists(kReference / "MANIFEST.tsv")) GTEST_SKIP() << "no shared reference data at " << kReference;
    const auto manifest = read_tsv(kReference / "MANIFEST.tsv");
    // One entry per model and seed, holding both the input and the output rows of that run.
    std::map<std::pair<std::string, std::string>, std::vector<std::map<std::string, std::string>>> runs;
    for (const auto& r : manifest) runs[{r.at("model"), r.at("seed")}].push_back(r);
    int models_run = 0, outputs_equal = 0;
    std::set<std::string> skipped;
    for (const auto& [key, rows] : runs) {
        const auto& [model_name, seed] = key;
        // A single row of another type, such as a float output, rules the whole run out.
        bool int8_model = true;
        for (const auto& r : rows) int8_model = int8_model && r.at("dtype") == "int8";
        const fs::path model_file = kModels / "tflite" / model_name;
        // A model that met an unsupported operator under one seed isn't tried again under the
        // next.
        if (!int8_model || !fs::exists(model_file) || skipped.count(model_name)) continue;
        const tflmin::Model model = tflmin::Model::load(model_file.string());
        // A new Runner per seed, so no tensor from the previous run can pass for a computed one.
        Runner run{model, {}, {}, {}, {}};
        for (const auto& r : rows)
            if (r.at("direction") == "in")
                run.values[model.inputs.at(std::stoi(r.at("index")))] = read_bytes(kReference / r.at("file"));
        bool ok = true;
        // TFLite stores operators in execution order, so going through them in turn computes each
        // input before it is read.
        for (size_t i = 0; i < model.operators.size() && ok; ++i) {
            const auto& op = model.operators[i];
            std::vector<int8_t> out(byte_count(model.tensors.at(op.outputs[0])));
            std::string why;
            // Runner wires up only the first output, so an operator with several can't be run
            // here.
            bool known = op.outputs.size() == 1;
            for (int k : op.inputs)
                if (k >= 0 && model.data(k).empty() && !run.values.count(k)) known = false;
            if (!known || !run.run(op, out, why)) {
                std::cout << "[ skipped ] " << model_name << ": operator " << i << " (" << op.builtin << ") " << why
                          << "\n";
                skipped.insert(model_name);
                ok = false;
                break;
            }
            // Stores the library's own bytes, unlike compare_models, so a deviation carries on
            // into later operators and shows in the network outputs.
            run.values[op.outputs[0]] = out;
        }
        if (!ok) continue;
        ++models_run;
        for (const auto& r : rows) {
            if (r.at("direction") != "out") continue;
            const auto expected = read_bytes(kReference / r.at("file"));
            const auto& got = run.values.at(model.outputs.at(std::stoi(r.at("index"))));
            EXPECT_EQ(got, expected) << model_name << " seed " << seed << " output " << r.at("index");
            // Adds 1 for a match. The EXPECT above doesn't stop the loop, so the printed count
            // shows how many outputs agreed.
            outputs_equal += got == expected;
        }
    }
    std::cout << "[ counts  ] int8 model runs " << models_run << ", outputs equal " << outputs_equal << "\n";
    // Counts runs, not models: one model with several seeds adds one for each.
    EXPECT_GE(models_run, 10);
}

}  // namespace

}  // namespace unity_test_layers_tflm
