// `corvane export-onnx` end to end: the written model passes the ONNX checker and, run by ONNX
// Runtime, gives the outputs TFLite Micro recorded for the original model; a model with a layer
// the export cannot write stops by name and leaves no file behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include "e2e/run_program.hpp"
#include "core/exceptions.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/reference_runners.hpp"

using namespace corvane;
using testing_support::run_program;
namespace fs = std::filesystem;

namespace {

const fs::path kShared = fs::path(CORVANE_SHARED_MODELS);

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

NdArray float_file(const fs::path& p, NdShape shape) {
    const std::string bytes = read_all(p);
    return NdArray::from_bytes(DType::Float32, std::move(shape), bytes.data(), bytes.size());
}

struct TempDir {
    fs::path path;
    explicit TempDir(const std::string& tag) {
        path = fs::temp_directory_path() / (tag + "_" + std::to_string(::getpid()));
        fs::remove_all(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace

// The shared models whose every layer the export writes, against TFLite Micro's recorded
// outputs for three seeded inputs.
TEST(ExportOnnx, ExportedModelsRunAsTheOriginals) {
    try {
        find_reference_runner("onnx_runner.js");
    } catch (const FileNotFoundError& e) {
        GTEST_SKIP() << e.message();
    }
    struct Case {
        std::string model;  // under tflite/ and reference/, without ".tflite"
        NdShape in, out;
        std::vector<std::string> ops;
    };
    const std::vector<Case> cases{
        // Three products and the two rectifiers between them.
        {"tflite-micro/hello_world_float", {1, 1}, {1, 1}, {"Gemm", "Relu", "Gemm", "Relu", "Gemm"}},
        {"glow-ops/relu", {1, 10}, {1, 10}, {"Relu"}},
        {"glow-ops/reshape", {1, 2, 3}, {1, 6}, {"Reshape"}},
        {"glow-ops/reshape_neg_shape", {1, 2, 3}, {1, 6}, {"Reshape"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const fs::path model = kShared / "tflite" / (c.model + ".tflite");
        const fs::path ref = kShared / "reference" / c.model;
        if (!fs::exists(model) || !fs::exists(ref)) GTEST_SKIP() << "no shared model or reference data under " << kShared;
        TempDir out("export_onnx_model");
        const auto r = run_program(CORVANE_PROGRAM, {"export-onnx", "-m", model.string(), "--target", "pelmoh7", "-o",
                                                     out.path.string()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string stem = fs::path(c.model).filename().string();
        const fs::path onnx_file = out.path / (stem + "_OE_3.3.1.onnx");
        ASSERT_TRUE(fs::exists(onnx_file)) << r.out;
        EXPECT_TRUE(fs::exists(out.path / (stem + "_OE_3.3.1.json")));

        onnx::ModelProto proto;
        ASSERT_TRUE(proto.ParseFromString(read_all(onnx_file)));
        EXPECT_NO_THROW(onnx::checker::check_model(proto));
        std::vector<std::string> ops;
        for (const auto& n : proto.graph().node()) ops.push_back(n.op_type());
        EXPECT_EQ(ops, c.ops);
        ASSERT_EQ(proto.graph().input_size(), 1);
        const std::string input = proto.graph().input(0).name();

        double worst = 0.0;
        for (int seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            const NdArray x = float_file(ref / fmt::format("s{}.in0.bin", seed), c.in);
            const NdArray want = float_file(ref / fmt::format("s{}.out0.bin", seed), c.out);
            const NamedArrays got = onnx_run(onnx_file, {{input, x}});
            ASSERT_EQ(got.size(), 1u);
            ASSERT_EQ(got[0].second.size(), want.size());
            for (std::int64_t i = 0; i < want.size(); ++i) {
                const double w = want.get(i), g = got[0].second.get(i);
                EXPECT_LE(std::fabs(g - w), 1e-5 * std::fabs(w) + 1e-7) << i << ": onnx " << g << " tflite " << w;
                if (w != 0.0) worst = std::max(worst, std::fabs(g - w) / std::fabs(w));
            }
        }
        std::cout << c.model << " exported: ONNX Runtime against TFLite Micro, worst relative error " << worst
                  << " over 3 seeds\n";
    }
}

// A convolution has no ONNX writer yet: the export stops naming class and layer, and the output
// folder holds no model.
TEST(ExportOnnx, ALayerWithoutWriterStopsByNameAndWritesNothing) {
    const fs::path model = kShared / "tflite/tinymaix/cifar10_f.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared model " << model;
    TempDir out("export_onnx_conv");
    const auto r = run_program(CORVANE_PROGRAM, {"export-onnx", "-m", model.string(), "--target", "pelmoh7", "-o",
                                                 out.path.string()});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("NOT IMPLEMENTED: ONNX export of Conv2D "), std::string::npos) << r.out << r.err;
    bool any_onnx = false;
    if (fs::exists(out.path))
        for (const auto& e : fs::recursive_directory_iterator(out.path)) any_onnx = any_onnx || e.path().extension() == ".onnx";
    EXPECT_FALSE(any_onnx);
}
