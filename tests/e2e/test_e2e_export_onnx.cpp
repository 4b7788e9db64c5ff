// `corvane export-onnx` end to end: the written model passes the ONNX checker (the Python one
// with its full check), and ONNX Runtime on it gives the outputs TFLite Micro recorded for the
// original float model; a quantised model exports in float and gives what the project's float
// run of the imported graph gives. A model the export cannot write, or a folder it cannot write
// to, stops naming the layer or the file and leaves no file behind; two runs write the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include "core/exceptions.hpp"
#include "e2e/run_program.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/objects/ai_network.hpp"
#include "passes/backend/validation/ir_float_reference.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/rt_manifest.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/dtype.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/reference_runners.hpp"

using namespace corvane;
using testing_support::run_program;
namespace fs = std::filesystem;

namespace {

const fs::path kShared = fs::path(CORVANE_SHARED_MODELS);
using Row = std::map<std::string, std::string>;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TempDir {
    fs::path path;
    explicit TempDir(const std::string& tag) {
        path = fs::temp_directory_path() / (tag + "_" + std::to_string(::getpid()));
        fs::remove_all(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

NdShape shape_of(const Row& row) {
    NdShape shape;
    const std::string& s = row.at("shape");
    for (std::size_t start = 0; !s.empty();) {
        const std::size_t end = s.find(',', start);
        shape.push_back(std::stoll(s.substr(start, end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return shape;
}

NdArray tensor_of(const Row& row) {
    const auto dtype = dtype_from_name(row.at("dtype"));
    if (!dtype) throw ValueError("dtype " + row.at("dtype"));
    const std::string bytes = read_all(kShared / "reference" / row.at("file"));
    return NdArray::from_bytes(*dtype, shape_of(row), bytes.data(), bytes.size());
}

// Real values of a reference tensor: codes dequantised with the row's scale and zero point.
NdArray real_of(const NdArray& a, const Row& row) {
    const double scale = std::stod(row.at("scale"));
    const double zero = std::stod(row.at("zero_point"));
    if (a.dtype() == DType::Float32 || a.dtype() == DType::Bool || scale == 0.0) return a;
    NdArray out = a.astype(DType::Float32);
    for (std::int64_t i = 0; i < out.size(); ++i) out.set(i, static_cast<float>((a.get(i) - zero) * scale));
    return out;
}

std::vector<std::int64_t> dims_of(const onnx::ValueInfoProto& v) {
    std::vector<std::int64_t> d;
    for (const auto& x : v.type().tensor_type().shape().dim()) d.push_back(x.dim_value());
    return d;
}

// The manifest rows of one model ("glow-ops/abs"), by seed.
std::map<std::string, std::vector<Row>> rows_of(const std::string& model) {
    static const auto manifest = rtdata::read_tsv(kShared / "reference" / "MANIFEST.tsv");
    std::map<std::string, std::vector<Row>> out;
    for (const Row& r : manifest)
        if (r.at("model") == model + ".tflite") out[r.at("seed")].push_back(r);
    return out;
}

std::vector<Row> direction(const std::vector<Row>& rows, const std::string& d) {
    std::vector<Row> out;
    for (const Row& r : rows)
        if (r.at("direction") == d) out.push_back(r);
    std::sort(out.begin(), out.end(), [](const Row& a, const Row& b) { return std::stoi(a.at("index")) < std::stoi(b.at("index")); });
    return out;
}

struct Exported {
    fs::path file;
    onnx::ModelProto proto;
    std::vector<std::string> ops;
};

Exported export_model(const fs::path& model, const fs::path& out) {
    const auto r = run_program(CORVANE_PROGRAM, {"export-onnx", "-m", model.string(), "--target", "pelmoh7", "-o",
                                                 out.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Exported e;
    e.file = out / (model.stem().string() + "_OE_3.3.1.onnx");
    EXPECT_TRUE(fs::exists(e.file)) << r.out;
    EXPECT_TRUE(fs::exists(out / (model.stem().string() + "_OE_3.3.1.json")));
    EXPECT_TRUE(e.proto.ParseFromString(read_all(e.file)));
    for (const auto& n : e.proto.graph().node()) e.ops.push_back(n.op_type());
    return e;
}

// The Python checker with its full check (shape inference included) on every file: "" when all
// pass, else its messages.
std::string python_full_check(const std::vector<fs::path>& files) {
    std::string list;
    for (const fs::path& f : files) list += f.string() + "\n";
    const auto run = testing_support::python_script("export_onnx_check", R"(
import sys, onnx
bad = []
for line in sys.stdin.read().split("\n"):
    if not line: continue
    try: onnx.checker.check_model(onnx.load(line), full_check=True)
    except Exception as e: bad.append(line + ": " + str(e))
print("\n".join(bad) if bad else "ALL PASS")
)", list);
    if (!run) return "no /usr/bin/python3";
    return run->out.find("ALL PASS") != std::string::npos ? "" : run->out;
}

// The ONNX Runtime outputs of `e` on the real values of a seed's inputs, in the inputs' order.
NamedArrays run_exported(const Exported& e, const std::vector<Row>& inputs) {
    NamedArrays feeds;
    EXPECT_EQ(static_cast<std::size_t>(e.proto.graph().input_size()), inputs.size());
    for (int k = 0; k < e.proto.graph().input_size() && k < static_cast<int>(inputs.size()); ++k) {
        const auto& gi = e.proto.graph().input(k);
        NdArray x = real_of(tensor_of(inputs[static_cast<std::size_t>(k)]), inputs[static_cast<std::size_t>(k)]);
        // The model's own layout: a channel-first part inside begins with its own transpose.
        const std::vector<std::int64_t> dims = dims_of(gi);
        EXPECT_EQ(NdShape(dims.begin(), dims.end()), x.shape()) << gi.name();
        feeds.emplace_back(gi.name(), x);
    }
    return onnx_run(e.file, feeds);
}

bool runner_missing(std::string& why) {
    try {
        find_reference_runner("onnx_runner.js");
        return false;
    } catch (const FileNotFoundError& e) {
        why = e.message();
        return true;
    }
}

}  // namespace

// Every shared float model whose classes the export writes, against TFLite Micro's outputs for
// three seeded inputs, within 1e-5 relative; boolean outputs exactly. The node types are listed
// where they show how a class is written.
TEST(ExportOnnx, FloatModelsRunAsTheOriginals) {
    std::string why;
    if (runner_missing(why)) GTEST_SKIP() << why;
    if (!fs::exists(kShared / "reference" / "MANIFEST.tsv")) GTEST_SKIP() << "no shared reference data";
    struct Case {
        std::string model;  // under tflite/ and reference/, without ".tflite"
        std::vector<std::string> ops = {};  // checked when given
    };
    const std::vector<Case> cases{
        {"tflite-micro/hello_world_float", {"Gemm", "Relu", "Gemm", "Relu", "Gemm"}},
        // Convolution parts run channel first between transposes (the input keeps the model's
        // layout); the flatten before the product reads the channel-last order it was made for.
        {"tflite-micro/magic_wand",
         {"Transpose", "Conv", "Relu", "MaxPool", "Conv", "Relu", "MaxPool", "Transpose", "Reshape", "Gemm", "Relu", "Gemm", "Softmax"}},
        {"tinymaix/cifar10_f"}, {"tinymaix/mnist_dw_f"}, {"tinymaix/mnist_resnet_f"}, {"tinymaix/mnist_valid_f"},
        {"tinymaix/vww96_f"},
        {"glow-ops/conv2d_relu", {"Transpose", "Conv", "Relu", "Transpose"}}, {"glow-ops/conv2d_same"}, {"glow-ops/conv2d_valid"},
        {"glow-ops/depthwise_conv2d_c1_m1"}, {"glow-ops/depthwise_conv2d_c1_m2"}, {"glow-ops/depthwise_conv2d_c2_m1"},
        {"glow-ops/depthwise_conv2d_c2_m2"},
        {"glow-ops/maxpool2d_same"}, {"glow-ops/maxpool2d_valid"}, {"glow-ops/avgpool2d_same"}, {"glow-ops/avgpool2d_valid"},
        {"glow-ops/add"}, {"glow-ops/add_broadcast"}, {"glow-ops/sub"}, {"glow-ops/sub_broadcast"}, {"glow-ops/mul"},
        {"glow-ops/mul_broadcast"}, {"glow-ops/div"}, {"glow-ops/div_broadcast"}, {"glow-ops/max"},
        {"glow-ops/max_broadcast"}, {"glow-ops/min"}, {"glow-ops/min_broadcast"},
        {"glow-ops/equal"}, {"glow-ops/not_equal", {"Equal", "Not"}}, {"glow-ops/greater"}, {"glow-ops/greater_equal"},
        {"glow-ops/less"}, {"glow-ops/less_equal"}, {"glow-ops/logical_and"}, {"glow-ops/logical_or"},
        {"glow-ops/logical_not", {"Not"}},
        {"glow-ops/abs"}, {"glow-ops/ceil"}, {"glow-ops/cos"}, {"glow-ops/exp"}, {"glow-ops/floor"}, {"glow-ops/log"},
        {"glow-ops/neg"}, {"glow-ops/round"}, {"glow-ops/rsqrt"}, {"glow-ops/sin"}, {"glow-ops/sqrt"},
        {"glow-ops/square", {"Pow"}}, {"glow-ops/tanh"}, {"glow-ops/sigmoid"}, {"glow-ops/relu"},
        {"glow-ops/relu6", {"Clip"}}, {"glow-ops/leaky_relu", {"LeakyRelu"}}, {"glow-ops/prelu", {"PRelu"}},
        // Opset 13 has no HardSwish: x * HardSigmoid(x).
        {"glow-ops/hardSwish", {"HardSigmoid", "Mul"}}, {"glow-ops/softmax", {"Softmax"}}, {"glow-ops/log_softmax"},
        {"glow-ops/concat", {"Concat"}}, {"glow-ops/concat_neg_axis"}, {"glow-ops/pad", {"Pad"}},
        {"glow-ops/mean_keep_dims", {"ReduceMean"}}, {"glow-ops/mean_no_keep_dims"},
        {"glow-ops/mean_multiple_axis_keep_dims"}, {"glow-ops/mean_multiple_axis_no_keep_dims"},
        {"glow-ops/slice", {"Slice"}}, {"glow-ops/slice_neg_size"}, {"glow-ops/strided_slice_test0"},
        {"glow-ops/strided_slice_test1"}, {"glow-ops/strided_slice_test2"}, {"glow-ops/strided_slice_test3"},
        {"glow-ops/strided_slice_test6"},
        // The model's own transpose is the output layout: nothing is added behind it.
        {"glow-ops/transpose", {"Transpose"}},
        {"glow-ops/reshape", {"Reshape"}}, {"glow-ops/reshape_neg_shape", {"Reshape"}},
        {"glow-ops/cast_f32_to_int32", {"Cast"}},
        // Its indices are an int32 model input: the exported model takes them as they are.
        {"glow-ops/gather_axis1", {"Gather"}},
    };
    std::vector<fs::path> written;
    TempDir out("export_onnx_float");
    std::string summary;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const fs::path model = kShared / "tflite" / (c.model + ".tflite");
        const auto seeds = rows_of(c.model);
        if (!fs::exists(model) || seeds.empty()) GTEST_SKIP() << "no shared model or reference data for " << c.model;
        const Exported e = export_model(model, out.path / fs::path(c.model).filename());
        if (!c.ops.empty()) {
            EXPECT_EQ(e.ops, c.ops);
        }
        EXPECT_NO_THROW(onnx::checker::check_model(e.proto));
        written.push_back(e.file);
        double worst = 0.0;
        for (const auto& [seed, rows] : seeds) {
            SCOPED_TRACE("seed " + seed);
            const std::vector<Row> ins = direction(rows, "in"), outs = direction(rows, "out");
            const NamedArrays got = run_exported(e, ins);
            ASSERT_EQ(got.size(), outs.size());
            for (std::size_t k = 0; k < outs.size(); ++k) {
                const NdArray want = tensor_of(outs[k]);
                const NdArray& g = got[k].second;
                ASSERT_EQ(g.shape(), want.shape()) << "output " << k;
                double peak = 0.0, gap = 0.0;
                for (std::int64_t i = 0; i < want.size(); ++i) {
                    const double w = want.get(i), v = g.get(i);
                    if (std::isnan(w)) {
                        EXPECT_TRUE(std::isnan(v)) << i;
                        continue;
                    }
                    EXPECT_LE(std::fabs(v - w), 1e-5 * std::fabs(w) + 1e-7) << i << ": onnx " << v << " tflite " << w;
                    peak = std::max(peak, std::fabs(w));
                    gap = std::max(gap, std::fabs(v - w));
                }
                if (peak > 0.0) worst = std::max(worst, gap / peak);
            }
        }
        summary += fmt::format("\n  {}: {} (largest difference {:.3g} of the largest output)", c.model,
                               fmt::join(e.ops, " "), worst);
    }
    EXPECT_EQ(python_full_check(written), "");
    std::cout << "Float models exported, ONNX Runtime against TFLite Micro over 3 seeds:" << summary << "\n";
}

// Quantised models export in float (weights dequantised, inputs and outputs real values): ONNX
// Runtime on the export gives the project's float run of the imported graph within 1e-5
// relative. Their gap to TFLite Micro's integer outputs is reported in output steps, not
// asserted: the export does not round as the integer kernels do.
TEST(ExportOnnx, QuantisedModelsExportTheirRealValues) {
    std::string why;
    if (runner_missing(why)) GTEST_SKIP() << why;
    if (!fs::exists(kShared / "reference" / "MANIFEST.tsv")) GTEST_SKIP() << "no shared reference data";
    const std::vector<std::string> models{
        "tflite-micro/hello_world_int8", "tflite-micro/micro_speech_quantized", "tflite-micro/network_tester/network_model",
        "tinymaix/cifar10_q", "tinymaix/mnist_arduino_q", "tinymaix/mnist_dw_q", "tinymaix/mnist_rect_q",
        "tinymaix/mnist_resnet_q", "tinymaix/mnist_valid_q", "tinymaix/vww96_q"};
    std::vector<fs::path> written;
    TempDir out("export_onnx_int8");
    std::string summary;
    for (const std::string& m : models) {
        SCOPED_TRACE(m);
        const fs::path model = kShared / "tflite" / (m + ".tflite");
        const auto seeds = rows_of(m);
        if (!fs::exists(model) || seeds.empty()) GTEST_SKIP() << "no shared model or reference data for " << m;
        const Exported e = export_model(model, out.path / fs::path(m).filename());
        written.push_back(e.file);
        for (const auto& t : e.proto.graph().input()) EXPECT_EQ(t.type().tensor_type().elem_type(), onnx::TensorProto::FLOAT);
        for (const auto& t : e.proto.graph().output()) EXPECT_EQ(t.type().tensor_type().elem_type(), onnx::TensorProto::FLOAT);
        for (const auto& n : e.proto.graph().node())
            EXPECT_TRUE(n.op_type().find("Quantize") == std::string::npos && n.op_type().rfind("QLinear", 0) != 0)
                << n.op_type();
        double worst = 0.0, steps = 0.0;
        for (const auto& [seed, rows] : seeds) {
            SCOPED_TRACE("seed " + seed);
            const std::vector<Row> ins = direction(rows, "in"), outs = direction(rows, "out");
            const NamedArrays got = run_exported(e, ins);
            testing_support::PassRun pass_run;
            auto ir = import_tflite_for_float_reference(pass_run.context(), model.string());
            std::vector<NdArray> real_inputs;
            for (const Row& r : ins) real_inputs.push_back(real_of(tensor_of(r), r));
            const std::vector<NdArray> floats = ir_float_run(*ir->get_network()->get_graph(), real_inputs);
            ASSERT_EQ(got.size(), floats.size());
            ASSERT_EQ(got.size(), outs.size());
            for (std::size_t k = 0; k < outs.size(); ++k) {
                const NdArray& want = floats[k];
                const NdArray& g = got[k].second;
                ASSERT_EQ(g.size(), want.size()) << "output " << k;
                EXPECT_EQ(g.shape(), tensor_of(outs[k]).shape()) << "output " << k;
                double peak = 0.0;
                for (std::int64_t i = 0; i < want.size(); ++i) peak = std::max(peak, std::fabs(want.get(i)));
                double gap = 0.0;
                for (std::int64_t i = 0; i < want.size(); ++i) {
                    const double w = want.get(i), v = g.get(i);
                    EXPECT_LE(std::fabs(v - w), 1e-5 * std::max(std::fabs(w), 1e-2 * peak) + 1e-7)
                        << i << ": onnx " << v << " float run " << w;
                    gap = std::max(gap, std::fabs(v - w));
                }
                if (peak > 0.0) worst = std::max(worst, gap / peak);
                const NdArray codes = tensor_of(outs[k]);
                const double scale = std::stod(outs[k].at("scale")), zero = std::stod(outs[k].at("zero_point"));
                for (std::int64_t i = 0; i < codes.size() && scale != 0.0; ++i)
                    steps = std::max(steps, std::fabs(g.get(i) / scale + zero - codes.get(i)));
            }
        }
        summary += fmt::format("\n  {}: {} (largest difference to the float run {:.3g} of its largest output; TFLite "
                               "Micro's int8 outputs within {:.2f} steps)",
                               m, fmt::join(e.ops, " "), worst, steps);
    }
    EXPECT_EQ(python_full_check(written), "");
    std::cout << "Quantised models exported, ONNX Runtime against the float run of the imported graph:" << summary
              << "\n";
}

// What the export cannot do stops it by name, exit status non-zero, with no .onnx or .json left
// in the output folder; a successful export writes the same bytes twice.
TEST(ExportOnnx, RefusalsLeaveNothingAndRunsRepeatExactly) {
    TempDir scratch("export_onnx_refusals");
    fs::create_directories(scratch.path);
    // GELU: opset 13 has no such operator.
    const fs::path gelu = scratch.path / "gelu.tflite";
    testing_support::write_bytes(gelu, testing_support::tflite_from_json(testing_support::one_operator_json("GELU")));
    const fs::path relu = kShared / "tflite/glow-ops/relu.tflite";
    const fs::path blocker = scratch.path / "a_file";
    std::ofstream(blocker) << "not a folder";
    struct Case {
        std::string name;
        fs::path model;
        fs::path out;
        std::string message;
    };
    const std::vector<Case> cases{
        {"a layer without a writer", gelu, scratch.path / "out_gelu",
         "NOT IMPLEMENTED: ONNX export of NonLinearity nl_0 (gelu): not implemented onnx layer: nl_0"},
        {"an output folder that is a file", relu, blocker / "sub", blocker.string()},
        {"a convolution whose weights are a graph input", kShared / "onnx/onnx2c/benchmarks/benchmark_conv_fits_128k/model.onnx",
         scratch.path / "out_conv", "NOT IMPLEMENTED: convolution sclbl_onnx_node1: its weights are computed (a graph "
         "input or another node's output); the convolution kernels take constant weights"},
        {"an LSTM whose weights are graph inputs", kShared / "onnx/onnx2c/local_ops/test_lstm_simple/model.onnx",
         scratch.path / "out_lstm", "NOT IMPLEMENTED: recurrent layer sclbl_onnx_node1: input 1 (W) is not constant"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!fs::exists(c.model)) GTEST_SKIP() << "no model " << c.model;
        const auto r = run_program(CORVANE_PROGRAM, {"export-onnx", "-m", c.model.string(), "--target", "pelmoh7", "-o",
                                                     c.out.string()});
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out << r.err;
        bool left = false;
        for (const auto& e : fs::recursive_directory_iterator(scratch.path))
            left = left || e.path().extension() == ".onnx" || e.path().extension() == ".json";
        EXPECT_FALSE(left);
    }
    if (!fs::exists(relu)) GTEST_SKIP() << "no model " << relu;
    const fs::path model = kShared / "tflite/tflite-micro/magic_wand.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no model " << model;
    std::vector<std::string> bytes;
    for (const char* run : {"first", "second"}) {
        const fs::path dir = scratch.path / run;
        ASSERT_EQ(run_program(CORVANE_PROGRAM, {"export-onnx", "-m", model.string(), "--target", "pelmoh7", "-o",
                                                dir.string()})
                      .status,
                  0);
        bytes.push_back(read_all(dir / "magic_wand_OE_3.3.1.onnx") + read_all(dir / "magic_wand_OE_3.3.1.json"));
    }
    EXPECT_FALSE(bytes[0].empty());
    EXPECT_EQ(bytes[0], bytes[1]);
}

// ONNX models the import takes, exported again: ONNX Runtime on the original and on the export,
// same seeded inputs, agree within 1e-5 relative. Convolutions and pools of one spatial axis
// (the backend data's Conv1d and pool cases) are written at the model's own rank.
TEST(ExportOnnx, OnnxModelsRoundTrip) {
    std::string why;
    if (runner_missing(why)) GTEST_SKIP() << why;
    const fs::path root = kShared / "onnx/onnx2c";
    std::vector<fs::path> models;
    for (const char* m : {"mnist/model.onnx", "local_ops/test_gemm_CMxN_transA_transB/model.onnx",
                          "local_ops/test_matmul_2x3x3x4_1x4x5/model.onnx", "local_ops/test_scalar_input_to_node/model.onnx"})
        models.push_back(root / m);
    // An NHWC input the model moves to channels first itself, before a convolution; a scalar
    // constant added to a scalar input; products with a vector operand (as A, as B, as both),
    // which the graph holds with a batch of one; a gather of indices that are a graph input (held
    // with a batch of one too); a pad of every axis, the first included; a Gemm whose addend C is
    // one value, an input of one axis.
    for (const char* m : {"simple_networks/conv_3ch.onnx", "simple_networks/conv_2ch_3kernels_randombias.onnx",
                          "simple_networks/scalar_add.onnx", "local_ops/test_matmul_3_3/model.onnx",
                          "local_ops/test_matmul_3x4_4/model.onnx", "local_ops/test_matmul_3_3x4/model.onnx",
                          "local_ops/test_matmul_2x3x4_4/model.onnx", "local_ops/test_matmul_3_2x3x4/model.onnx",
                          "local_ops/test_matmul_2x3x4x5_5/model.onnx", "local_ops/test_gather_basic/model.onnx",
                          "local_ops/test_pad_edge_allaxes/model.onnx", "local_ops/test_gemm_C1/model.onnx",
                          "local_ops/test_gemm_C1_transA/model.onnx", "local_ops/test_gemm_C1_transB/model.onnx"})
        models.push_back(root / m);
    TempDir out("export_onnx_roundtrip");
    const fs::path backend = "/usr/share/libonnx-testdata/data";
    std::vector<std::string> one_axis;
    if (fs::is_directory(backend)) {
        std::vector<std::string> args = {(fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "make_backend_cases.py").string(),
                                          backend.string(), (out.path / "backend").string()};
        for (const char* c : {"Conv1d", "Conv1d_dilated", "Conv1d_groups", "Conv1d_pad1", "Conv1d_pad1size1",
                              "Conv1d_pad2", "Conv1d_pad2size1", "Conv1d_stride", "MaxPool1d", "MaxPool1d_stride",
                              "AvgPool1d", "AvgPool1d_stride"}) {
            args.push_back(std::string("pytorch-converted/test_") + c);
            models.push_back(out.path / "backend" / (std::string("test_") + c) / "model.onnx");
        }
        const auto made = run_program("/usr/bin/python3", args);
        ASSERT_EQ(made.status, 0) << made.out << made.err;
    }
    // A chain of one spatial axis: a convolution with uneven pads, a max pool that is no global
    // one, a padded average pool.
    const fs::path chain = out.path / "one_axis_chain" / "model.onnx";
    fs::create_directories(chain.parent_path());
    const auto chain_made = testing_support::python_script("export_onnx_one_axis", R"(
import sys, numpy as np, onnx
from onnx import helper as h, TensorProto as T, numpy_helper as nh
rng = np.random.default_rng(51)
w = nh.from_array(rng.standard_normal((4, 3, 3)).astype(np.float32), "w")
b = nh.from_array(rng.standard_normal((4,)).astype(np.float32), "b")
nodes = [h.make_node("Conv", ["x", "w", "b"], ["c"], kernel_shape=[3], pads=[2, 1]), h.make_node("Relu", ["c"], ["r"]),
         h.make_node("MaxPool", ["r"], ["p"], kernel_shape=[2], strides=[2]),
         h.make_node("AveragePool", ["p"], ["y"], kernel_shape=[3], pads=[1, 1])]
g = h.make_graph(nodes, "one_axis_chain", [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 12])],
                 [h.make_tensor_value_info("y", T.FLOAT, [1, 4, 6])], [w, b])
m = h.make_model(g, opset_imports=[h.make_opsetid("", 13)])
m.ir_version = 8
onnx.checker.check_model(m, full_check=True)
onnx.save(m, sys.stdin.read().strip())
)", chain.string());
    ASSERT_TRUE(chain_made && chain_made->status == 0) << (chain_made ? chain_made->out : "no python");
    models.push_back(chain);
    std::vector<fs::path> written;
    std::string summary;
    int n = 0;
    for (const fs::path& model : models) {
        const std::string m = model.string().starts_with(root.string()) ? fs::relative(model, root).string()
                                                                           : model.parent_path().filename().string();
        SCOPED_TRACE(m);
        if (!fs::exists(model)) GTEST_SKIP() << "no shared model " << model;
        const Exported e = export_model(model, out.path / std::to_string(n++));
        written.push_back(e.file);
        onnx::ModelProto original;
        ASSERT_TRUE(original.ParseFromString(read_all(model)));
        std::vector<std::string> constants;
        for (const auto& t : original.graph().initializer()) constants.push_back(t.name());
        NamedArrays feeds0, feeds1;
        std::uint32_t state = 12345;
        int k = 0;
        for (const auto& gi : original.graph().input()) {
            if (std::find(constants.begin(), constants.end(), gi.name()) != constants.end()) continue;
            NdShape dims;
            for (std::int64_t d : dims_of(gi)) dims.push_back(d > 0 ? d : 1);
            // Integer inputs are indices: 0, 1 and -1 name an element of any axis of two or more.
            const std::int32_t type = gi.type().tensor_type().elem_type();
            const bool indices = type == onnx::TensorProto::INT32 || type == onnx::TensorProto::INT64;
            NdArray x = NdArray::zeros(dims, indices ? (type == onnx::TensorProto::INT32 ? DType::Int32 : DType::Int64)
                                                     : DType::Float32);
            for (std::int64_t i = 0; i < x.size(); ++i) {
                state = state * 1664525u + 1013904223u;
                if (indices) x.set_int(i, static_cast<std::int64_t>(state >> 8) % 3 - 1);
                else x.set(i, static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f);
            }
            feeds0.emplace_back(gi.name(), x);
            ASSERT_LT(k, e.proto.graph().input_size());
            const std::vector<std::int64_t> d1 = dims_of(e.proto.graph().input(k));
            feeds1.emplace_back(e.proto.graph().input(k++).name(), x.reshape(NdShape(d1.begin(), d1.end())));
        }
        EXPECT_EQ(k, e.proto.graph().input_size());
        // One spatial axis stays one: the export's convolutions and pools have the model's rank
        // (the AvgPool1d import runs a 2-D pool between reshapes of its own).
        if (!model.string().starts_with(root.string()) && std::find(e.ops.begin(), e.ops.end(), "Reshape") == e.ops.end())
            for (const auto& node : e.proto.graph().node())
                for (const auto& a : node.attribute())
                    if (a.name() == "kernel_shape") {
                        EXPECT_EQ(a.ints_size(), 1) << node.op_type();
                    }
        const NamedArrays want = onnx_run(model, feeds0), got = onnx_run(e.file, feeds1);
        ASSERT_EQ(got.size(), want.size());
        double worst = 0.0;
        for (std::size_t o = 0; o < want.size(); ++o) {
            ASSERT_EQ(got[o].second.size(), want[o].second.size());
            for (std::int64_t i = 0; i < want[o].second.size(); ++i) {
                const double w = want[o].second.get(i), v = got[o].second.get(i);
                EXPECT_LE(std::fabs(v - w), 1e-5 * std::fabs(w) + 1e-7) << i << ": export " << v << " original " << w;
                worst = std::max(worst, std::fabs(v - w) / std::max(std::fabs(w), 1e-30));
            }
        }
        summary += fmt::format("\n  {}: {} (worst relative error {:.3g})", m, fmt::join(e.ops, " "), worst);
    }
    EXPECT_EQ(python_full_check(written), "");
    std::cout << "ONNX models exported again, ONNX Runtime on both:" << summary << "\n";
}

// Glow models that TFLite Micro cannot run (no TILE kernel; strided slices whose shrunk axis its
// prepare step refuses): glow's recorded output is the reference. Each exports whole, passes the
// checker, and ONNX Runtime gives the recorded output within 1e-6.
TEST(ExportOnnx, GlowModelsWithoutMicroReferenceGiveTheirRecordedOutputs) {
    std::string why;
    if (runner_missing(why)) GTEST_SKIP() << why;
    const fs::path glow = kShared / "tflite/glow-ops";
    if (!fs::exists(glow / "tile.tflite")) GTEST_SKIP() << "no shared glow models";
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"tile", {"Tile"}}, {"strided_slice_test4", {}}, {"strided_slice_test5", {}}};
    TempDir out("export_onnx_glow");
    std::vector<fs::path> written;
    for (const auto& [name, ops] : cases) {
        SCOPED_TRACE(name);
        const Exported e = export_model(glow / (name + ".tflite"), out.path / name);
        if (!ops.empty()) {
            EXPECT_EQ(e.ops, ops);
        }
        EXPECT_NO_THROW(onnx::checker::check_model(e.proto));
        written.push_back(e.file);
        // Each glow file holds one header byte before the raw float32 tensor.
        auto raw = [&](const std::string& file, const std::vector<std::int64_t>& dims) {
            const std::string bytes = read_all(glow / file).substr(1);
            return NdArray::from_bytes(DType::Float32, NdShape(dims.begin(), dims.end()), bytes.data(), bytes.size());
        };
        ASSERT_EQ(e.proto.graph().input_size(), 1);
        ASSERT_EQ(e.proto.graph().output_size(), 1);
        const NdArray x = raw(name + ".inp0", dims_of(e.proto.graph().input(0)));
        const NdArray want = raw(name + ".out0", dims_of(e.proto.graph().output(0)));
        const NamedArrays got = onnx_run(e.file, {{e.proto.graph().input(0).name(), x}});
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].second.size(), want.size());
        for (std::int64_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[0].second.get(i), want.get(i), 1e-6) << i;
    }
    EXPECT_EQ(python_full_check(written), "");
}

// One-operator GATHER and SCATTER_ND models exported: the ONNX checker passes them and ONNX
// Runtime gives numpy's take and zeros + add.at of the same inputs within 1e-6. A scatter whose
// constant indices name one place twice needs a reduction that operator set 13 lacks: refused.
TEST(ExportOnnx, GathersAndScattersRunAsNumpy) {
    std::string why;
    if (runner_missing(why)) GTEST_SKIP() << why;
    struct Case {
        std::string name, op, options;
        std::vector<int> data, indices, out;
        std::vector<int> index_values;
        std::string numpy;  // of x (the input) and i (the indices)
    };
    const std::string gather1 = R"("builtin_options_type": "GatherOptions", "builtin_options": {"axis": 1})";
    const std::string gather3 = R"("builtin_options_type": "GatherOptions", "builtin_options": {"axis": 3})";
    const std::vector<Case> cases = {
        {"gather_h", "GATHER", gather1, {1, 5, 4, 3}, {3}, {1, 3, 4, 3}, {4, 0, 4}, "np.take(x, i, axis=1)"},
        {"gather_ch_2d", "GATHER", gather3, {1, 5, 4, 3}, {2, 2}, {1, 5, 4, 2, 2}, {2, 0, 1, 1}, "np.take(x, i, axis=3)"},
        // A scalar index (shape ()) removes the axis.
        {"gather_scalar", "GATHER", gather1, {1, 5, 4, 3}, {}, {1, 4, 3}, {2}, "np.take(x, i, axis=1)"},
        {"scatter_pairs", "SCATTER_ND", "", {1, 3, 3}, {1, 3, 2}, {1, 4, 3}, {0, 1, 0, 3, 0, 0},
         "np.add.at(z := np.zeros((1, 4, 3), np.float32), tuple(np.moveaxis(i, -1, 0)), x) or z"},
    };
    auto list = [](const std::vector<int>& v) {
        std::string s = "[";
        for (std::size_t k = 0; k < v.size(); ++k) s += (k ? ", " : "") + std::to_string(v[k]);
        return s + "]";
    };
    auto model_json = [&](const Case& c, std::vector<int> index_values) {
        std::string bytes;
        for (int v : index_values)
            for (int b = 0; b < 4; ++b) bytes += (bytes.empty() ? "" : ", ") + std::to_string((std::uint32_t(v) >> (8 * b)) & 255);
        const bool scatter = c.op == "SCATTER_ND";
        std::string shape_bytes;
        for (int v : c.out)
            for (int b = 0; b < 4; ++b) shape_bytes += (shape_bytes.empty() ? "" : ", ") + std::to_string((std::uint32_t(v) >> (8 * b)) & 255);
        const std::string tensors =
            R"({"name": "x", "type": "FLOAT32", "shape": )" + list(c.data) + R"(}, {"name": "i", "type": "INT32", "shape": )" +
            list(c.indices) + R"(, "buffer": 1}, {"name": "y", "type": "FLOAT32", "shape": )" + list(c.out) + "}" +
            (scatter ? R"(, {"name": "s", "type": "INT32", "shape": [)" + std::to_string(c.out.size()) + R"(], "buffer": 2})" : "");
        return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 0, "builtin_code": ")" + c.op +
               R"("}], "buffers": [{}, {"data": [)" + bytes + "]}" + (scatter ? R"(, {"data": [)" + shape_bytes + "]}" : "") +
               R"(], "subgraphs": [{"tensors": [)" + tensors + R"(], "inputs": [0], "outputs": [2], "operators": [{"opcode_index": 0, "inputs": )" +
               (scatter ? "[1, 0, 3]" : "[0, 1]") + R"(, "outputs": [2])" + (c.options.empty() ? "" : ", " + c.options) + "}]}]}";
    };
    TempDir out("export_onnx_gathers");
    fs::create_directories(out.path);
    std::vector<fs::path> written;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path model = out.path / (c.name + ".tflite");
        testing_support::write_bytes(model, testing_support::tflite_from_json(model_json(c, c.index_values)));
        const Exported e = export_model(model, out.path / c.name);
        EXPECT_EQ(e.ops, (std::vector<std::string>{c.op == "GATHER" ? "Gather" : "ScatterND"}));
        written.push_back(e.file);
        std::int64_t n = 1;
        for (int d : c.data) n *= d;
        std::vector<float> xs;
        for (std::int64_t k = 0; k < n; ++k) xs.push_back(float(k) * 0.25f - 3.0f);
        const NdArray x = NdArray::from_values(xs, NdShape(c.data.begin(), c.data.end()));
        const NamedArrays got = onnx_run(e.file, {{e.proto.graph().input(0).name(), x}});
        ASSERT_EQ(got.size(), 1u);
        std::string ishape;
        for (int d : c.indices) ishape += std::to_string(d) + ",";
        const auto ref = testing_support::python_script(
            "export_gather_ref", "import numpy as np\nx = (np.arange(" + std::to_string(n) + ", dtype=np.float32) * 0.25 - 3)"
                                 ".reshape(" + list(c.data).substr(1, list(c.data).size() - 2) + ")\ni = np.array(" +
                                 list(c.index_values) + ").reshape((" + ishape + "))\ny = " + c.numpy +
                                 "\nprint(' '.join(repr(float(v)) for v in np.asarray(y).ravel()))\n");
        if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
        std::istringstream values(ref->out);
        std::vector<double> want;
        for (double v; values >> v;) want.push_back(v);
        const std::vector<double> have = got[0].second.to_doubles();
        ASSERT_EQ(have.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) EXPECT_LE(std::fabs(have[k] - want[k]), 1e-6) << "element " << k;
    }
    EXPECT_EQ(python_full_check(written), "");
    // Two tuples naming one place: the sum needs the reduction "add" (operator set 16).
    Case dup = cases.back();  // scatter_pairs
    dup.index_values = {0, 1, 0, 3, 0, 1};
    const fs::path model = out.path / "scatter_dup.tflite";
    testing_support::write_bytes(model, testing_support::tflite_from_json(model_json(dup, dup.index_values)));
    const auto r = run_program(CORVANE_PROGRAM, {"export-onnx", "-m", model.string(), "--target", "pelmoh7", "-o",
                                                 (out.path / "dup").string()});
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find("the reduction 'add' (operator set 13 has none) over indices that are not constant or "
                                   "name one place twice"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_FALSE(fs::exists(out.path / "dup" / "scatter_dup_OE_3.3.1.onnx"));
}

// An LSTM imported from ONNX (still in the operator's layout) exports as one LSTM node that
// ONNX Runtime runs as the original: both directions, initial states, peepholes (held input,
// forget, output; ONNX's P is input, output, forget), activations with parameters, and torch's
// nodes after the layer.
TEST(ExportOnnx, LstmModelsRoundTrip) {
    std::string why;
    if (runner_missing(why)) GTEST_SKIP() << why;
    TempDir out("export_onnx_lstm");
    const auto made = corvane::testing_support::run_program(
        "/usr/bin/python3",
        {(fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "make_lstm_cases.py").string(), (out.path / "fx").string()});
    if (made.status != 0) GTEST_SKIP() << "no /usr/bin/python3 with onnx and numpy: " << made.err;
    std::vector<fs::path> models;
    for (const char* m : {"lstm_bidirectional_y_yh", "lstm_reverse_yh_yc_peepholes", "lstm_forward_y_activations",
                          "lstm_bidirectional_yc_peepholes"})
        models.push_back(out.path / "fx" / (std::string(m) + ".onnx"));
    // torch exports: sequences of 10 steps squeezed, or both directions moved and reshaped, after
    // the layer (the step axis ahead of the batch of one).
    const std::vector<std::string> torch_cases = {"lstm_h20_s10", "lstm_h8_s10_bidir", "lstm_h20_s1_bidir"};
    std::vector<std::string> args = {(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "export_torch_lstm.py").string(),
                                     (out.path / "torch").string()};
    args.insert(args.end(), torch_cases.begin(), torch_cases.end());
    if (corvane::testing_support::run_program("/usr/bin/python3", args).status == 0)
        for (const std::string& m : torch_cases) models.push_back(out.path / "torch" / (m + ".onnx"));
    else
        std::cout << "no torch: its exports are not run\n";
    std::string summary;
    int n = 0;
    for (const fs::path& model : models) {
        const std::string m = model.stem().string();
        SCOPED_TRACE(m);
        const Exported e = export_model(model, out.path / std::to_string(n++));
        onnx::ModelProto original;
        ASSERT_TRUE(original.ParseFromString(read_all(model)));
        ASSERT_EQ(original.graph().input_size(), 1);
        NdShape dims;
        for (std::int64_t d : dims_of(original.graph().input(0))) dims.push_back(d);
        NdArray x = NdArray::zeros(dims, DType::Float32);
        std::uint32_t state = 777;
        for (std::int64_t i = 0; i < x.size(); ++i) {
            state = state * 1664525u + 1013904223u;
            x.set(i, static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f);
        }
        ASSERT_EQ(e.proto.graph().input_size(), 1);
        const std::vector<std::int64_t> d1 = dims_of(e.proto.graph().input(0));
        const NamedArrays want = onnx_run(model, {{original.graph().input(0).name(), x}});
        const NamedArrays got = onnx_run(e.file, {{e.proto.graph().input(0).name(), x.reshape(NdShape(d1.begin(), d1.end()))}});
        ASSERT_EQ(got.size(), want.size());
        double worst = 0.0;
        for (std::size_t o = 0; o < want.size(); ++o) {
            ASSERT_EQ(got[o].second.size(), want[o].second.size());
            for (std::int64_t i = 0; i < want[o].second.size(); ++i) {
                const double w = want[o].second.get(i), v = got[o].second.get(i);
                EXPECT_LE(std::fabs(v - w), 1e-5 * std::fabs(w) + 1e-7) << o << "[" << i << "]: export " << v << " original " << w;
                worst = std::max(worst, std::fabs(v - w) / std::max(std::fabs(w), 1e-30));
            }
        }
        summary += fmt::format("\n  {}: {} (worst relative error {:.3g})", m, fmt::join(e.ops, " "), worst);
    }
    std::cout << "LSTM models exported again, ONNX Runtime on both:" << summary << "\n";
}

// The floor division, floor modulo and squared difference have no one ONNX operator: they
// export split (a division and a floor; a - floor(a / b) * b; a subtraction times itself), float
// ones against numpy's formula within 1e-6, a zero divisor giving numpy's infinities and NaNs as
// the direct kernels do; int32 ones between casts to float and back, or as one integer Mod, with
// numpy's integer results exactly.
TEST(ExportOnnx, SplitElementwiseOperatorsRunAsNumpy) {
    std::string why;
    if (runner_missing(why)) GTEST_SKIP() << why;
    struct Case {
        std::string code, type, numpy;
        std::vector<std::string> ops;
    };
    const std::vector<Case> cases{
        {"FLOOR_DIV", "FLOAT32", "np.floor_divide(a, b)", {"Div", "Floor"}},
        {"FLOOR_MOD", "FLOAT32", "np.mod(a, b)", {"Div", "Floor", "Mul", "Sub"}},
        {"SQUARED_DIFFERENCE", "FLOAT32", "np.square(a - b)", {"Sub", "Mul"}},
        {"FLOOR_DIV", "INT32", "np.floor_divide(a, b)", {"Cast", "Cast", "Cast", "Cast", "Div", "Floor", "Cast"}},
        {"FLOOR_MOD", "INT32", "np.mod(a, b)", {"Cast", "Cast", "Mod"}},
    };
    // Columns 0 and 3 divide by zero (float only): -3.25 / 0 and 0 / 0.
    const std::vector<double> fa{-3.25, -1.5, -0.5, 0.0, 0.75, 1.5, 2.5, 7.0}, fb{0.0, -0.75, 1.5, 0.0, 0.5, 4.0, -2.0, 3.0};
    const std::vector<double> ia{-7, -3, -1, 0, 5, 6, 9, 7}, ib{2, -2, 3, -3, 2, 4, -4, 3};
    TempDir out("export_onnx_split_ops");
    fs::create_directories(out.path);
    std::vector<fs::path> written;
    std::string summary;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code + " " + c.type);
        const bool is_int = c.type == "INT32";
        // An int32 model input does not export: int32 operands come from casts of float inputs.
        const std::string json =
            is_int ? R"({"version": 3, "operator_codes": [{"builtin_code": "CAST"}, {"builtin_code": ")" + c.code +
                         R"("}], "buffers": [{}], "subgraphs": [{"tensors": [{"name": "a", "shape": [1, 8]}, {"name": "b", "shape": [1, 8]},
                         {"name": "ai", "shape": [1, 8], "type": "INT32"}, {"name": "bi", "shape": [1, 8], "type": "INT32"},
                         {"name": "y", "shape": [1, 8], "type": "INT32"}], "inputs": [0, 1], "outputs": [4], "operators": [
                         {"opcode_index": 0, "inputs": [0], "outputs": [2]}, {"opcode_index": 0, "inputs": [1], "outputs": [3]},
                         {"opcode_index": 1, "inputs": [2, 3], "outputs": [4]}]}]})"
                   : R"({"version": 3, "operator_codes": [{"builtin_code": ")" + c.code +
                         R"("}], "buffers": [{}], "subgraphs": [{"tensors": [{"name": "a", "shape": [1, 8]}, {"name": "b", "shape": [1, 8]},
                         {"name": "y", "shape": [1, 8]}], "inputs": [0, 1], "outputs": [2], "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2]}]}]})";
        const std::string stem = c.code + "_" + c.type;
        const fs::path model = out.path / (stem + ".tflite");
        testing_support::write_bytes(model, testing_support::tflite_from_json(json));
        const Exported e = export_model(model, out.path / stem);
        EXPECT_EQ(e.ops, c.ops);
        EXPECT_NO_THROW(onnx::checker::check_model(e.proto));
        written.push_back(e.file);
        const std::vector<double>& av = is_int ? ia : fa;
        const std::vector<double>& bv = is_int ? ib : fb;
        const DType dt = is_int ? DType::Int32 : DType::Float32;
        NdArray a = NdArray::zeros({1, 8}, DType::Float32), b = NdArray::zeros({1, 8}, DType::Float32);
        for (std::int64_t i = 0; i < 8; ++i) {
            a.set(i, av[static_cast<std::size_t>(i)]);
            b.set(i, bv[static_cast<std::size_t>(i)]);
        }
        ASSERT_EQ(e.proto.graph().input_size(), 2);
        const NamedArrays got = onnx_run(e.file, {{e.proto.graph().input(0).name(), a}, {e.proto.graph().input(1).name(), b}});
        ASSERT_EQ(got.size(), 1u);
        std::string script = "import numpy as np\nnp.seterr(all='ignore')\n";
        script += fmt::format("a = np.array([{}], dtype=np.{})\nb = np.array([{}], dtype=np.{})\n", fmt::join(av, ", "),
                              is_int ? "int32" : "float32", fmt::join(bv, ", "), is_int ? "int32" : "float32");
        script += "print(' '.join(repr(float(v)) for v in np.asarray(" + c.numpy + ")))\n";
        const auto ref = testing_support::python_script("split_ops_ref", script);
        ASSERT_TRUE(ref);
        std::istringstream in(ref->out);
        const NdArray& g = got[0].second;
        ASSERT_EQ(g.size(), 8);
        EXPECT_EQ(g.dtype(), dt);
        double worst = 0.0;
        for (std::int64_t i = 0; i < 8; ++i) {
            std::string w_text;
            in >> w_text;
            const double w = std::stod(w_text), v = g.get(i);
            if (std::isnan(w)) {
                EXPECT_TRUE(std::isnan(v)) << i << ": " << v;
            } else if (std::isinf(w)) {
                EXPECT_EQ(v, w) << i;
            } else {
                EXPECT_LE(std::fabs(v - w), is_int ? 0.0 : 1e-6) << i << ": onnx " << v << " numpy " << w;
                worst = std::max(worst, std::fabs(v - w));
            }
        }
        summary += fmt::format("\n  {} {}: {} (largest difference {:.3g})", c.code, c.type, fmt::join(e.ops, " "), worst);
    }
    EXPECT_EQ(python_full_check(written), "");
    std::cout << "Split element-wise operators exported, ONNX Runtime against numpy:" << summary << "\n";
}

// export-onnx over every shared model: a model either exports whole (both files, passing the
// checker's full check) or stops with a message, exit status non-zero, leaving no file. The
// count of those that export whole is printed.
TEST(ExportOnnx, EverySharedModelExportsWholeOrStopsCleanly) {
    if (!fs::is_directory(kShared / "tflite") && !fs::is_directory(kShared / "onnx")) GTEST_SKIP() << "no shared models";
    std::vector<fs::path> models;
    for (const char* dir : {"tflite", "onnx"}) {
        if (!fs::is_directory(kShared / dir)) continue;
        for (const auto& e : fs::recursive_directory_iterator(kShared / dir))
            if (e.is_regular_file() && (e.path().extension() == ".tflite" || e.path().extension() == ".onnx"))
                models.push_back(e.path());
    }
    std::sort(models.begin(), models.end());
    TempDir out("export_onnx_every_model");
    std::vector<fs::path> written;
    int whole = 0, n = 0;
    for (const fs::path& model : models) {
        SCOPED_TRACE(model.string());
        const fs::path dir = out.path / std::to_string(n++);
        const auto r = run_program(CORVANE_PROGRAM, {"export-onnx", "-m", model.string(), "--target", "pelmoh7", "-o",
                                                     dir.string()});
        std::vector<fs::path> files;
        if (fs::is_directory(dir))
            for (const auto& e : fs::recursive_directory_iterator(dir))
                if (e.path().extension() == ".onnx" || e.path().extension() == ".json") files.push_back(e.path());
        ASSERT_NE(r.status, -1) << "the run did not exit: " << r.out << r.err;
        if (r.status == 0) {
            EXPECT_EQ(files.size(), 2u) << r.out;
            for (const fs::path& f : files)
                if (f.extension() == ".onnx") written.push_back(f);
            ++whole;
        } else {
            EXPECT_TRUE(files.empty()) << r.out;
            EXPECT_TRUE(r.out.find("NOT IMPLEMENTED") != std::string::npos || r.out.find("ERROR") != std::string::npos ||
                        r.out.find("Error") != std::string::npos)
                << r.out << r.err;
        }
    }
    EXPECT_EQ(python_full_check(written), "");
    std::cout << whole << " of " << models.size() << " shared models export whole\n";
}

// TILE then ADD: the tile goes where the addition's broadcasting repeats the same values (only a
// size of 1 widened, the other operand of the full size there) and stays otherwise (a partner of
// ones, or a size of 2 widened to 4, which broadcasting cannot do). Either way ONNX Runtime gives
// numpy's np.tile(x) + b.
TEST(ExportOnnx, TilesBeforeAnAdditionGoOnlyWhereBroadcastingRepeatsTheSame) {
    std::string why;
    if (runner_missing(why)) GTEST_SKIP() << why;
    struct Case {
        std::string name;
        std::vector<int> x, reps, b;
        std::vector<std::string> ops;
    };
    const std::vector<Case> cases = {
        {"widen_one", {1, 1, 3}, {1, 4, 1}, {1, 4, 3}, {"Add"}},
        {"widen_two_axes", {1, 1, 1, 3}, {1, 2, 4, 1}, {1, 2, 4, 3}, {"Add"}},
        {"ones_partner", {1, 1, 3}, {1, 4, 1}, {1, 1, 1}, {"Tile", "Add"}},
        {"partner_without_the_size", {1, 1, 3}, {1, 4, 1}, {1, 1, 3}, {"Tile", "Add"}},
        {"two_to_four", {1, 2, 3}, {1, 2, 1}, {1, 4, 3}, {"Tile", "Add"}},
    };
    auto list = [](const std::vector<int>& v) {
        std::string s = "[";
        for (std::size_t k = 0; k < v.size(); ++k) s += (k ? ", " : "") + std::to_string(v[k]);
        return s + "]";
    };
    auto count = [](const std::vector<int>& v) {
        std::int64_t n = 1;
        for (int d : v) n *= d;
        return n;
    };
    TempDir out("export_onnx_tile_add");
    fs::create_directories(out.path);
    std::vector<fs::path> written;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> t;
        for (std::size_t k = 0; k < c.x.size(); ++k) t.push_back(c.x[k] * c.reps[k]);
        std::string reps;
        for (int v : c.reps)
            for (int b = 0; b < 4; ++b) reps += (reps.empty() ? "" : ", ") + std::to_string((std::uint32_t(v) >> (8 * b)) & 255);
        const std::string json =
            R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 69, "builtin_code": "TILE"},
                {"deprecated_builtin_code": 0, "builtin_code": "ADD"}],
              "buffers": [{}, {"data": [)" + reps + R"(]}],
              "subgraphs": [{"tensors": [
                {"name": "x", "type": "FLOAT32", "shape": )" + list(c.x) + R"(},
                {"name": "m", "type": "INT32", "shape": [)" + std::to_string(c.reps.size()) + R"(], "buffer": 1},
                {"name": "t", "type": "FLOAT32", "shape": )" + list(t) + R"(},
                {"name": "b", "type": "FLOAT32", "shape": )" + list(c.b) + R"(},
                {"name": "y", "type": "FLOAT32", "shape": )" + list(t) + R"(}],
               "inputs": [0, 3], "outputs": [4],
               "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2]},
                             {"opcode_index": 1, "inputs": [2, 3], "outputs": [4]}]}]})";
        const fs::path model = out.path / (c.name + ".tflite");
        testing_support::write_bytes(model, testing_support::tflite_from_json(json));
        const Exported e = export_model(model, out.path / c.name);
        EXPECT_EQ(e.ops, c.ops);
        written.push_back(e.file);
        ASSERT_EQ(e.proto.graph().input_size(), 2);
        std::vector<float> xs, bs;
        for (std::int64_t k = 0; k < count(c.x); ++k) xs.push_back(float(k) * 0.25f - 3.0f);
        for (std::int64_t k = 0; k < count(c.b); ++k) bs.push_back(float(k) * 0.5f + 1.0f);
        const NamedArrays got =
            onnx_run(e.file, {{e.proto.graph().input(0).name(), NdArray::from_values(xs, NdShape(c.x.begin(), c.x.end()))},
                              {e.proto.graph().input(1).name(), NdArray::from_values(bs, NdShape(c.b.begin(), c.b.end()))}});
        ASSERT_EQ(got.size(), 1u);
        auto dims = [&](const std::vector<int>& v) { return list(v).substr(1, list(v).size() - 2); };
        const auto ref = testing_support::python_script(
            "export_tile_ref", "import numpy as np\nx = (np.arange(" + std::to_string(count(c.x)) +
                                   ", dtype=np.float32) * 0.25 - 3).reshape(" + dims(c.x) + ")\nb = (np.arange(" +
                                   std::to_string(count(c.b)) + ", dtype=np.float32) * 0.5 + 1).reshape(" + dims(c.b) +
                                   ")\ny = np.tile(x, " + list(c.reps) + ") + b\n"
                                   "print(' '.join(repr(float(v)) for v in y.ravel()))\n");
        if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
        std::istringstream values(ref->out);
        std::vector<double> want;
        for (double v; values >> v;) want.push_back(v);
        const std::vector<double> have = got[0].second.to_doubles();
        ASSERT_EQ(have.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) EXPECT_LE(std::fabs(have[k] - want[k]), 1e-6) << "element " << k;
    }
    EXPECT_EQ(python_full_check(written), "");
}

// REVERSE_V2 exported (ONNX has no reverse operator: a backward Slice) on each axis of a 4-D
// and a 3-D input, negative axis numbers included: the checker passes and ONNX Runtime gives
// numpy's flip of the same input exactly.
TEST(ExportOnnx, ReversesRunAsNumpysFlip) {
    std::string why;
    if (runner_missing(why)) GTEST_SKIP() << why;
    struct Case {
        std::vector<int> x;
        int axis;
    };
    const std::vector<Case> cases = {{{1, 3, 4, 5}, 1}, {{1, 3, 4, 5}, 2}, {{1, 3, 4, 5}, 3},
                                     {{1, 3, 4, 5}, -1}, {{1, 4, 6}, 1}, {{1, 4, 6}, -1}};
    auto list = [](const std::vector<int>& v) {
        std::string s = "[";
        for (std::size_t k = 0; k < v.size(); ++k) s += (k ? ", " : "") + std::to_string(v[k]);
        return s + "]";
    };
    TempDir out("export_onnx_reverse");
    fs::create_directories(out.path);
    std::vector<fs::path> written;
    for (const Case& c : cases) {
        const std::string name = "reverse_" + std::to_string(c.x.size()) + "d_axis" + std::to_string(c.axis);
        SCOPED_TRACE(name);
        std::string axis;
        for (int b = 0; b < 4; ++b) axis += (axis.empty() ? "" : ", ") + std::to_string((std::uint32_t(c.axis) >> (8 * b)) & 255);
        const std::string json =
            R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 105, "builtin_code": "REVERSE_V2"}],
              "buffers": [{}, {"data": [)" + axis + R"(]}],
              "subgraphs": [{"tensors": [
                {"name": "x", "type": "FLOAT32", "shape": )" + list(c.x) + R"(},
                {"name": "a", "type": "INT32", "shape": [1], "buffer": 1},
                {"name": "y", "type": "FLOAT32", "shape": )" + list(c.x) + R"(}],
               "inputs": [0], "outputs": [2],
               "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2]}]}]})";
        const fs::path model = out.path / (name + ".tflite");
        testing_support::write_bytes(model, testing_support::tflite_from_json(json));
        const Exported e = export_model(model, out.path / name);
        EXPECT_EQ(e.ops, (std::vector<std::string>{"Slice"}));
        written.push_back(e.file);
        std::int64_t n = 1;
        for (int d : c.x) n *= d;
        std::vector<float> xs;
        for (std::int64_t k = 0; k < n; ++k) xs.push_back(float(k) * 0.25f - 3.0f);
        const NamedArrays got =
            onnx_run(e.file, {{e.proto.graph().input(0).name(), NdArray::from_values(xs, NdShape(c.x.begin(), c.x.end()))}});
        ASSERT_EQ(got.size(), 1u);
        const auto ref = testing_support::python_script(
            "export_reverse_ref", "import numpy as np\nx = (np.arange(" + std::to_string(n) +
                                      ", dtype=np.float32) * 0.25 - 3).reshape(" + list(c.x).substr(1, list(c.x).size() - 2) +
                                      ")\ny = np.flip(x, " + std::to_string(c.axis) +
                                      ")\nprint(' '.join(repr(float(v)) for v in y.ravel()))\n");
        if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
        std::istringstream values(ref->out);
        std::vector<double> want;
        for (double v; values >> v;) want.push_back(v);
        const std::vector<double> have = got[0].second.to_doubles();
        ASSERT_EQ(have.size(), want.size());
        EXPECT_EQ(have, want);
    }
    EXPECT_EQ(python_full_check(written), "");
}

// ONNX Gather (scalar index) + Unsqueeze models exported again: where the gather took over the
// Unsqueeze, its index is a list of one so that ONNX's Gather keeps the axis; the others keep
// both nodes. The checker passes them and ONNX Runtime gives the originals' outputs exactly.
TEST(ExportOnnx, ScalarIndexGathersRoundTripMergedOrNot) {
    std::string why;
    if (runner_missing(why)) GTEST_SKIP() << why;
    TempDir out("export_onnx_gather_unsqueeze");
    const auto made = corvane::testing_support::run_program(
        "/usr/bin/python3",
        {(fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "make_gather_rewrite_models.py").string(), (out.path / "fx").string()});
    if (made.status != 0) GTEST_SKIP() << "no /usr/bin/python3 with onnx and numpy: " << made.err;
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"gather_unsqueeze_h", {"Gather"}},
        {"gather_unsqueeze_3d", {"Gather"}},
        {"gather_unsqueeze_other_axis", {"Gather", "Reshape"}},
        {"gather_unsqueeze_two_uses", {}},
        // Gathers that take every position of an axis stay gathers in an export.
        {"gather_split_h", {"Gather", "Gather", "Gather", "Gather", "Add", "Mul"}},
        {"gather_split_last", {}}};
    std::vector<fs::path> written;
    int n = 0;
    for (const auto& [m, ops] : cases) {
        SCOPED_TRACE(m);
        const fs::path model = out.path / "fx" / (m + ".onnx");
        const Exported e = export_model(model, out.path / std::to_string(n++));
        if (!ops.empty()) {
            EXPECT_EQ(e.ops, ops);
        }
        written.push_back(e.file);
        onnx::ModelProto original;
        ASSERT_TRUE(original.ParseFromString(read_all(model)));
        const std::vector<std::int64_t> dims = dims_of(original.graph().input(0));
        std::int64_t count = 1;
        for (auto d : dims) count *= d;
        std::vector<float> xs;
        for (std::int64_t k = 0; k < count; ++k) xs.push_back(float(k) * 0.25f - 3.0f);
        const NdArray x = NdArray::from_values(xs, NdShape(dims.begin(), dims.end()));
        const NamedArrays want = onnx_run(model, {{original.graph().input(0).name(), x}});
        const NamedArrays got = onnx_run(e.file, {{e.proto.graph().input(0).name(), x}});
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) {
            EXPECT_EQ(got[k].second.shape(), want[k].second.shape()) << "output " << k;
            EXPECT_EQ(got[k].second.to_doubles(), want[k].second.to_doubles()) << "output " << k;
        }
    }
    EXPECT_EQ(python_full_check(written), "");
}
