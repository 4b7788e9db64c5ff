// Models as converters write them, against TFLite Micro's own outputs (tflm_ref_runner on the
// same model and input bytes): a per-channel bias of rank 1 whose quantised dimension names the
// convolution's channel axis (3), and models converted from a channel-first framework, which
// take a 1xCxHxW input, start with their own TRANSPOSE to channels last and may end with one
// back. The generated network takes and gives the model's own layout by default, the moved
// channel-last data when asked; validate moves the user's samples to the code's layout.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"

namespace unity_test_e2e_converter_models {

namespace fs = std::filesystem;
using namespace generate_jobs;

namespace {

// Takes the parent of the shared models folder, so models in /a/models put the runner at
// /a/tools/tflm-reference/tflm_ref_runner. When it is absent the fixture skips its tests.
const fs::path kTflmRunner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

// Channels, rows and columns of the input all differ, so an input laid out with swapped axes has
// another shape and not just other values.
constexpr int kC = 3, kH = 6, kW = 5, kF = 4;  // input channels and sizes, filters (3x3, VALID)
// A 3x3 VALID filter at stride 1 loses two rows and two columns: 6x5 becomes 4x3. The output rows
// then equal the filter count (4), so for outputs the compared values, more than the shape, show a
// wrong layout.
constexpr int kOH = kH - 2, kOW = kW - 2;

// The tests fill this by position, as in {true, 0, true, false}, so a field added or moved here
// changes the meaning of those lists.
struct ConvModel {
    bool int8 = true;
    // Reaches only the bias tensor; the weights keep dimension 0, their filter axis. It has no
    // effect when int8 is false, since no quantisation is written then.
    int bias_dimension = 0;    // the bias's recorded quantised dimension
    bool channel_first_in = false;   // 1xCxHxW input, TRANSPOSE (0, 2, 3, 1) first
    bool channel_first_out = false;  // TRANSPOSE (0, 3, 1, 2) last, 1xFxOHxOW output
};

std::string list(const std::vector<long long>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

// Buffers in the JSON are lists of unsigned bytes, lowest byte first. The unsigned cast keeps the
// shift free of sign extension: -250 is 0xffffff06 and gives 6, 255, 255, 255.
std::vector<long long> le_bytes(const std::vector<std::int32_t>& v) {
    std::vector<long long> out;
    for (std::int32_t x : v)
        for (int k = 0; k < 4; ++k) out.push_back((std::uint32_t(x) >> (8 * k)) & 0xff);
    return out;
}

// Copies the bit pattern, not the value, so that le_bytes can split floats as it splits integers.
std::vector<long long> float_bytes(const std::vector<float>& v) {
    std::vector<std::int32_t> bits;
    for (float f : v) {
        std::int32_t b;
        std::memcpy(&b, &f, 4);
        bits.push_back(b);
    }
    return le_bytes(bits);
}

// The model in flatc's JSON form: [TRANSPOSE ->] CONV_2D [-> TRANSPOSE].
std::string model_json(const ConvModel& m) {
    const double in_scale = 0.02, w_scales[kF] = {0.01, 0.015, 0.007, 0.012};
    std::vector<long long> weights, bias;
    std::vector<float> wf, bf;
    for (int i = 0; i < kF * 3 * 3 * kC; ++i) {
        // 7 and 13 share no factor, so q runs through all of -6 to 6 in every 13 elements: i = 0
        // gives -6, i = 1 gives 1, i = 2 gives -5.
        const int q = (i * 7) % 13 - 6;
        // The byte form of a signed weight: -6 is stored as 250.
        weights.push_back(q & 0xff);
        wf.push_back(float(q) * 0.0625f);
    }
    // One value per filter, so the list must keep kF entries to fit the bias tensor's shape.
    const std::vector<std::int32_t> bq = {100, -250, 37, 5};
    for (std::int32_t b : bq) bf.push_back(float(b) * 0.001f);
    weights = m.int8 ? weights : float_bytes(wf);
    bias = m.int8 ? le_bytes(bq) : float_bytes(bf);
    const std::string type = m.int8 ? "INT8" : "FLOAT32";
    // Returns a fragment that starts with its own comma, to be appended inside a tensor's object,
    // or an empty string for a float model. Nine significant digits are enough to bring a 32-bit
    // float back unchanged.
    auto quant = [&](const std::vector<double>& scales, const std::vector<int>& zeros, int dim) {
        if (!m.int8) return std::string();
        std::string s = R"(, "quantization": {"scale": [)";
        for (std::size_t i = 0; i < scales.size(); ++i) s += (i ? ", " : "") + fmt::format("{:.9g}", scales[i]);
        s += R"(], "zero_point": )" + list(std::vector<long long>(zeros.begin(), zeros.end())) +
             R"(, "quantized_dimension": )" + std::to_string(dim) + "}";
        return s;
    };
    // The tensors on both sides of a TRANSPOSE share one of these strings, because the operator
    // only moves elements and must not change scale or zero point.
    const std::string in_q = quant({in_scale}, {-5}, 0), out_q = quant({0.05}, {3}, 0);
    std::vector<double> ws(w_scales, w_scales + kF), bs;
    // A bias is added to sums of input times weight, so its scale is the product of theirs: 0.02 *
    // 0.01 = 0.0002 for the first filter, with zero point 0.
    for (double s : ws) bs.push_back(in_scale * s);

    std::vector<std::string> tensors;
    std::string ops, codes = R"({"deprecated_builtin_code": 3, "builtin_code": "CONV_2D"})";
    // Buffer 0 stays empty, the format's mark for a tensor without constant data. Weights are
    // buffer 1 and the bias buffer 2, the numbers passed to tensor() below.
    std::string buffers = "{}, {\"data\": " + list(weights) + "}, {\"data\": " + list(bias) + "}";
    // Returns the new tensor's index, which operators and the subgraph use to refer to it. A
    // buffer of 0 is left out of the JSON because 0 is the field's default.
    auto tensor = [&](const std::string& name, const std::string& t, const std::vector<long long>& shape, int buffer,
                      const std::string& q) {
        tensors.push_back(R"({"name": ")" + name + R"(", "type": ")" + t + R"(", "shape": )" + list(shape) +
                          (buffer ? R"(, "buffer": )" + std::to_string(buffer) : std::string()) + q + "}");
        return int(tensors.size()) - 1;
    };
    // code is a position in the operator code list, 0 for CONV_2D and 1 for TRANSPOSE, not the
    // builtin number. Operators run in the order they are added, so calls must follow the data
    // flow.
    auto op = [&](int code, const std::vector<long long>& ins, int out, const std::string& options) {
        if (!ops.empty()) ops += ", ";
        ops += R"({"opcode_index": )" + std::to_string(code) + R"(, "inputs": )" + list(ins) + R"(, "outputs": [)" +
               std::to_string(out) + "], " + options + "}";
    };
    const int w = tensor("w", type, {kF, 3, 3, kC}, 1, quant(ws, {0, 0, 0, 0}, 0));
    const int b = tensor("conv_bias", m.int8 ? "INT32" : "FLOAT32", {kF}, 2, quant(bs, {0, 0, 0, 0}, m.bias_dimension));
    const int x = m.channel_first_in ? tensor("x", type, {1, kC, kH, kW}, 0, in_q) : tensor("x", type, {1, kH, kW, kC}, 0, in_q);
    // next_buffer must move in step with the text appended to buffers: with both transposes
    // perm_in is buffer 3 and perm_out 4, with only the last one perm_out is 3.
    int conv_in = x, next_buffer = 3;
    if (m.channel_first_in || m.channel_first_out)
        codes += R"(, {"deprecated_builtin_code": 39, "builtin_code": "TRANSPOSE"})";
    const std::string transpose_options = R"("builtin_options_type": "TransposeOptions", "builtin_options": {})";
    if (m.channel_first_in) {
        // Output axis i takes input axis perm[i], so (1, 3, 6, 5) becomes (1, 6, 5, 3).
        buffers += ", {\"data\": " + list(le_bytes({0, 2, 3, 1})) + "}";
        const int perm = tensor("perm_in", "INT32", {4}, next_buffer++, "");
        conv_in = tensor("x_nhwc", type, {1, kH, kW, kC}, 0, in_q);
        op(1, {x, perm}, conv_in, transpose_options);
    }
    const int y = tensor("y", type, {1, kOH, kOW, kF}, 0, out_q);
    op(0, {conv_in, w, b}, y,
       R"("builtin_options_type": "Conv2DOptions", "builtin_options": {"padding": "VALID", "stride_w": 1, "stride_h": 1})");
    int out = y;
    if (m.channel_first_out) {
        // The way back: (1, 4, 3, 4) becomes (1, 4, 4, 3), and the graph's output moves from y to
        // y_nchw.
        buffers += ", {\"data\": " + list(le_bytes({0, 3, 1, 2})) + "}";
        const int perm = tensor("perm_out", "INT32", {4}, next_buffer++, "");
        out = tensor("y_nchw", type, {1, kF, kOH, kOW}, 0, out_q);
        op(1, {y, perm}, out, transpose_options);
    }
    std::string all;
    for (const auto& t : tensors) all += (all.empty() ? "" : ", ") + t;
    return R"({"version": 3, "operator_codes": [)" + codes + R"(], "buffers": [)" + buffers +
           R"(], "subgraphs": [{"tensors": [)" + all + R"(], "inputs": [)" + std::to_string(x) + R"(], "outputs": [)" +
           std::to_string(out) + R"(], "operators": [)" + ops + "]}]}";
}

using Bytes = std::vector<std::uint8_t>;

// (C, A, B) elements of `size` bytes to (A, B, C), and back.
Bytes channel_first_to_last(const Bytes& in, int c, int a, int b, int size) {
    // With c = 3, a = 6, b = 5, element 2 of channel 1 moves from index 1 * 30 + 2 = 32 to 2 * 3 +
    // 1 = 7. Whole elements of size bytes are copied, so a float keeps its byte order.
    Bytes out(in.size());
    for (int k = 0; k < c; ++k)
        for (int i = 0; i < a * b; ++i)
            std::memcpy(&out[std::size_t((i * c + k) * size)], &in[std::size_t((k * a * b + i) * size)], std::size_t(size));
    return out;
}
// The sizes come in the order of the input's axes, so the channel count is last here and first in
// channel_first_to_last.
Bytes channel_last_to_first(const Bytes& in, int a, int b, int c, int size) {
    Bytes out(in.size());
    for (int k = 0; k < c; ++k)
        for (int i = 0; i < a * b; ++i)
            std::memcpy(&out[std::size_t((k * a * b + i) * size)], &in[std::size_t((i * c + k) * size)], std::size_t(size));
    return out;
}

// TFLite Micro's input and output bytes for the model on the seeded input.
struct Reference {
    Bytes in, out;
};
// The runner makes the input from the seed and leaves input and output in dir as, for seed 7,
// s7.in0.bin and s7.out0.bin. A failed run is recorded without stopping, and the reads still
// follow.
Reference tflm_reference(const fs::path& model, const fs::path& dir, int seed) {
    fs::create_directories(dir);
    const Shell r = sh(quoted(kTflmRunner) + " " + quoted(model) + " " + std::to_string(seed) + " " + quoted(dir) + " ref");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string s = "s" + std::to_string(seed);
    return {corvane::testing_support::read_bytes(dir / (s + ".in0.bin")),
            corvane::testing_support::read_bytes(dir / (s + ".out0.bin"))};
}

class ConverterModels : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (!fs::exists(kTflmRunner)) GTEST_SKIP() << "no " << kTflmRunner;
        if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    }
    fs::path write_model(const std::string& name, const ConvModel& m) {
        const fs::path p = work.path() / (name + ".tflite");
        corvane::testing_support::write_bytes(p, corvane::testing_support::tflite_from_json(model_json(m)));
        return p;
    }
    corvane::testing_support::TempDir work;
};

TEST_F(ConverterModels, ARankOneBiasWithTheConvolutionsChannelAxisAsItsDimensionGivesTheFrameworksBytes) {
    ConvModel m;
    // A rank 1 tensor has only axis 0, so 3 cannot index the bias's own shape. The four scales
    // still belong to the four filters, and the reference bytes show whether they are applied so.
    m.bias_dimension = 3;
    const fs::path model = write_model("bias_dim3", m);
    const Reference ref = tflm_reference(model, work.path() / "ref", 7);
    corvane::testing_support::write_bytes(work.path() / "x.bin", ref.in);
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy interface" : "lite interface");
        const fs::path out = work.path() / (legacy ? "legacy" : "lite");
        const Shell g = sh("cd " + quoted(work.path()) + " && " + quoted(CORVANE_PROGRAM) + " generate -m " + quoted(model) +
                           " --target pelmoh7 -o " + quoted(out) + (legacy ? " --c-api legacy" : ""));
        ASSERT_EQ(g.status, 0) << g.out;
        const Shell b = build_host(out);
        ASSERT_EQ(b.status, 0) << b.out;
        const Shell ran = sh(quoted(out / "host") + " " + quoted(work.path() / "x.bin"));
        ASSERT_EQ(ran.status, 0) << ran.out;
        // The first line the host program prints is the output in hex; anything after it is
        // ignored here.
        EXPECT_EQ(from_hex(ran.out.substr(0, ran.out.find('\n'))), ref.out);
    }
}

TEST_F(ConverterModels, AChannelFirstModelTakesAndGivesItsOwnLayoutUnlessChannelLastIsAsked) {
    struct Case {
        std::string name;
        ConvModel model;
        std::string options;
        // These must agree with options and model: in_only ends in the convolution itself, so its
        // output is channel last even with no option given.
        bool channel_last_in, channel_last_out;  // the data the network takes and gives
    };
    const ConvModel in_only{true, 0, true, false}, both{true, 0, true, true}, both_f32{false, 0, true, true};
    const std::vector<Case> cases = {
        {"in_only", in_only, "", false, true},
        {"in_only_chlast", in_only, " --inputs-ch-position chlast", true, true},
        {"both", both, "", false, false},
        {"both_legacy", both, " --c-api legacy", false, false},
        {"both_chlast", both, " --inputs-ch-position chlast --outputs-ch-position chlast", true, true},
        {"both_chfirst", both, " --inputs-ch-position chfirst --outputs-ch-position chfirst", false, false},
        {"both_f32", both_f32, "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path model = write_model(c.name, c.model);
        const Reference ref = tflm_reference(model, work.path() / (c.name + "_ref"), 11);
        const int size = c.model.int8 ? 1 : 4;
        // TFLite Micro's input is channel first, its output channel first when the model ends
        // with its transpose back.
        const Bytes in = c.channel_last_in ? channel_first_to_last(ref.in, kC, kH, kW, size) : ref.in;
        // The in_only reference is channel last already, and moving it again would scramble it,
        // hence both conditions.
        const Bytes want = c.model.channel_first_out && c.channel_last_out
                               ? channel_first_to_last(ref.out, kF, kOH, kOW, size)
                               : ref.out;
        const fs::path out = work.path() / c.name;
        const Shell g = sh("cd " + quoted(work.path()) + " && " + quoted(CORVANE_PROGRAM) + " generate -m " + quoted(model) +
                           " --target pelmoh7 -o " + quoted(out) + c.options);
        ASSERT_EQ(g.status, 0) << g.out;
        const Shell b = build_host(out);
        ASSERT_EQ(b.status, 0) << b.out;
        corvane::testing_support::write_bytes(out / "x.bin", in);
        const Shell ran = sh(quoted(out / "host") + " " + quoted(out / "x.bin"));
        ASSERT_EQ(ran.status, 0) << ran.out;
        corvane::testing_support::expect_reference_output(from_hex(ran.out.substr(0, ran.out.find('\n'))), want,
                                                          c.model.int8 ? "int8" : "float32");
    }
    // The same bytes back: the helpers are each other's inverse.
    const Bytes seq = [] {
        // The 90 values are all different, so any misplaced element shows in the comparison.
        Bytes v;
        for (int i = 0; i < kC * kH * kW; ++i) v.push_back(std::uint8_t(i));
        return v;
    }();
    EXPECT_EQ(channel_last_to_first(channel_first_to_last(seq, kC, kH, kW, 1), kH, kW, kC, 1), seq);
}

// The user's samples and reference outputs are in the model's own layout (what TFLite Micro
// takes and gives); with channel-last data asked on both sides validate transposes them to the
// code's layout, and the generated code then gives the user's references exactly.
TEST_F(ConverterModels, ValidateTransposesTheUsersSamplesToTheCodesLayout) {
    const fs::path model = write_model("both", {true, 0, true, true});
    std::vector<std::int64_t> xs, ys;
    // The seed is part of the file names, so both runs can share one folder. Their data is joined
    // into a batch of two samples.
    for (const int seed : {3, 4}) {
        const Reference ref = tflm_reference(model, work.path() / "ref", seed);
        // Reads the raw byte as signed before widening: 250 becomes -6, not 250.
        for (std::uint8_t v : ref.in) xs.push_back(std::int8_t(v));
        for (std::uint8_t v : ref.out) ys.push_back(std::int8_t(v));
    }
    corvane::save_npy(work.path() / "x.npy", corvane::NdArray::from_int64s(xs, {2, kC, kH, kW}, corvane::DType::Int8));
    corvane::save_npy(work.path() / "y.npy", corvane::NdArray::from_int64s(ys, {2, kF, kOH, kOW}, corvane::DType::Int8));
    const Shell v = sh("cd " + quoted(work.path()) + " && " + quoted(CORVANE_PROGRAM) + " validate -m " + quoted(model) +
                       " --target pelmoh7 --mode host -o " + quoted(work.path() / "vo") + " -w " +
                       quoted(work.path() / "vw") + " -vi " + quoted(work.path() / "x.npy") + " -vo " +
                       quoted(work.path() / "y.npy") + " --inputs-ch-position chlast --outputs-ch-position chlast");
    ASSERT_EQ(v.status, 0) << v.out.substr(0, 4000);
    EXPECT_NE(v.out.find("samples are transposed: (2, 3, 6, 5) -> (2, 6, 5, 3)"), std::string::npos) << v.out.substr(0, 4000);
    EXPECT_NE(v.out.find("samples are transposed: (2, 4, 4, 3) -> (2, 4, 3, 4)"), std::string::npos) << v.out.substr(0, 4000);
    // A reshape would also fit, as both shapes hold 180 elements, but it would leave the data in
    // place and mix the channels.
    EXPECT_EQ(v.out.find("samples are reshaped"), std::string::npos) << v.out.substr(0, 4000);
    std::smatch m;
    // [^] also matches line breaks, which a dot does not, and the lazy repeat stops at the first
    // max_lsb after that heading.
    ASSERT_TRUE(std::regex_search(v.out, m, std::regex("for the generated host C-model[^]*?max_lsb=([0-9]+)")))
        << v.out.substr(0, 4000);
    EXPECT_EQ(m[1], "0");
}

}  // namespace

}  // namespace unity_test_e2e_converter_models
