// ONNX GridSample, RoiAlign and MaxUnpool generated and validated on the host: the ONNX node
// tests against their stored outputs (the C built strict under cc and arm-none-eabi-gcc), made
// models against ONNX Runtime (every mode, padding and corner alignment with grid positions
// beyond the border, in 4-D and in opset 20's 5-D, a channel-first Conv before the sampling, max and adaptive RoiAlign, opset
// 10's coordinates, a MaxPool's positions unpooled), an output_shape given at run time refused
// by name, and the exported models run by ONNX Runtime as their sources.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/cached_onnx_runs.hpp"
#include "e2e/generate/generate_jobs.hpp"
#include "e2e/onnx_model_runs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/error_text.hpp"

namespace unity_test_e2e_sampling {

namespace {

namespace fs = std::filesystem;
using generate_jobs::quoted;
using generate_jobs::Shell;
using generate_jobs::validate_on_host;

const fs::path kNode = "/usr/share/libonnx-testdata/data/node";
const char* const kPython = "/usr/bin/python3";

struct Row {
    std::string name;
    fs::path model;      // a node test folder's model.onnx (its data sets), or a made model (drawn inputs)
    std::string kernel;  // what the generated C calls
    std::string stop = {};  // the text a refused row stops on
};

// The row's outcome: empty when it went as the row says, else what went wrong.
std::string run_row(const Row& r, const fs::path& work) {
    std::vector<fs::path> sets;
    if (r.model.filename() == "model.onnx")
        for (int n = 0; fs::is_directory(r.model.parent_path() / ("test_data_set_" + std::to_string(n))); ++n)
            sets.push_back(r.model.parent_path() / ("test_data_set_" + std::to_string(n)));
    const bool drawn = sets.empty();
    if (drawn) sets.push_back({});
    for (std::size_t n = 0; n < sets.size(); ++n) {
        const fs::path w = work / std::to_string(n);
        fs::create_directories(w);
        std::vector<std::string> options;
        std::vector<fs::path> expected;
        if (!drawn) {
            options.push_back("--valinput");
            for (int k = 0; fs::exists(sets[n] / ("input_" + std::to_string(k) + ".pb")); ++k)
                options.push_back((sets[n] / ("input_" + std::to_string(k) + ".pb")).string());
            for (int k = 0; fs::exists(sets[n] / ("output_" + std::to_string(k) + ".pb")); ++k)
                expected.push_back(sets[n] / ("output_" + std::to_string(k) + ".pb"));
        }
        const Shell run = validate_on_host(r.model, w, options);
        if (!r.stop.empty()) {
            if (run.status == 0) return "validated, but should stop on \"" + r.stop + "\"";
            const std::string stop = corvane::testing_support::with_model_file(r.stop, r.model.string());
            if (run.out.find(stop) == std::string::npos) return "stopped otherwise than on \"" + stop + "\":\n" + run.out;
            if (fs::exists(w / "o" / "network.c")) return "stopped, but wrote network.c";
            return {};
        }
        if (run.status != 0) return "validate exit " + std::to_string(run.status) + ":\n" + run.out;
        // Without data sets the reference engine's outputs (ONNX Runtime's) are the only reference.
        const auto compared = corvane::testing_support::cached_compare_outputs(w / "o" / "network_val_io.npz", {}, expected);
        if (compared.status != 0) return "compared: " + compared.out + compared.err;
        if (drawn && generate_jobs::sh(std::string(kPython) +
                                       " -c 'import sys, numpy; sys.exit(\"m_outputs_1\" not in numpy.load(sys.argv[1]).files)' " +
                                       quoted(w / "o" / "network_val_io.npz"))
                             .status != 0)
            return "no reference engine's outputs in network_val_io.npz";
        const std::string code = corvane::testing_support::slurp(w / "o" / "network.c") +
                                 corvane::testing_support::slurp(w / "o" / "network_lite.c");
        if (code.find(r.kernel) == std::string::npos) return "the generated C calls no " + r.kernel;
        if (n == 0)
            if (const std::string fault = corvane::testing_support::onnx_runs::strict_c99_builds(w / "o"); !fault.empty())
                return "strict C99 build: " + fault;
    }
    return {};
}

void run_rows(const std::vector<Row>& rows, const fs::path& work) {
    std::vector<std::string> said(rows.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < rows.size(); i = next++) said[i] = run_row(rows[i], work / rows[i].name);
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(said[i].empty()) << rows[i].name << ": " << said[i];
}

bool have_tools() {
    return fs::is_directory(kNode / "test_gridsample") &&
           corvane::testing_support::python_imports(kPython, "onnx, numpy") &&
           generate_jobs::sh("command -v arm-none-eabi-gcc && command -v cc").status == 0;
}

fs::path fresh_work(const std::string& name) {
    const fs::path w = fs::temp_directory_path() / ("corvane_sampling_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(w);
    fs::create_directories(w);
    return w;
}

fs::path made_models(const fs::path& work) {
    const auto made = corvane::testing_support::run_program(
        kPython, {(fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "make_sampling_models.py").string(),
                  (work / "models").string()});
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    return work / "models";
}

}  // namespace

TEST(SamplingModels, NodeTestsMatchTheirDataSets) {
    if (!have_tools()) GTEST_SKIP() << "no libonnx-testdata, " << kPython << " with onnx, or C compilers";
    const fs::path work = fresh_work("node");
    std::vector<Row> rows;
    for (const char* n : {"test_gridsample", "test_gridsample_aligncorners_true", "test_gridsample_bicubic",
                          "test_gridsample_bilinear", "test_gridsample_border_padding", "test_gridsample_nearest",
                          "test_gridsample_reflection_padding", "test_gridsample_zeros_padding"})
        rows.push_back({n, kNode / n / "model.onnx", "forward_grid_sample"});
    for (const char* n : {"test_roialign_aligned_false", "test_roialign_aligned_true"})
        rows.push_back({n, kNode / n / "model.onnx", "forward_roi_align"});
    rows.push_back({"test_maxunpool_export_without_output_shape",
                    kNode / "test_maxunpool_export_without_output_shape" / "model.onnx", "forward_max_unpool"});
    // The output's size would follow a graph input: refused by name. (With the shape a constant,
    // its stored output reads the positions in the 4 x 4 unpooled shape and pads that to 5 x 5;
    // ONNX Runtime, and a MaxPool's own positions, count them in the 5 x 5 output: the code does
    // as ONNX Runtime, which mu_after_maxpool shows.)
    rows.push_back({"test_maxunpool_export_with_output_shape",
                    kNode / "test_maxunpool_export_with_output_shape" / "model.onnx", "",
                    "an output_shape known at run time only"});
    run_rows(rows, work);
    if (!testing::Test::HasFailure()) fs::remove_all(work);
}

TEST(SamplingModels, MadeModelsMatchOnnxRuntime) {
    if (!have_tools()) GTEST_SKIP() << "no libonnx-testdata, " << kPython << " with onnx, or C compilers";
    if (!fs::exists(fs::path(CORVANE_BINARY_DIR) / "reference" / "onnx_runner.js")) GTEST_SKIP() << "no ONNX Runtime runner";
    const fs::path work = fresh_work("made");
    const fs::path models = made_models(work);
    std::vector<Row> rows;
    for (const char* mode : {"bilinear", "nearest", "bicubic"})
        for (const char* padding : {"zeros", "border", "reflection"})
            for (const char* align : {"0", "1"}) {
                const std::string n = std::string("gs_") + mode + "_" + padding + "_" + align;
                rows.push_back({n, models / (n + ".onnx"), "forward_grid_sample"});
            }
    rows.push_back({"gs_after_conv", models / "gs_after_conv.onnx", "forward_grid_sample"});
    // Constant grids, boxes and image numbers are read from the weights.
    rows.push_back({"gs_const_grid", models / "gs_const_grid.onnx", "forward_grid_sample"});
    rows.push_back({"ra_const_boxes", models / "ra_const_boxes.onnx", "forward_roi_align"});
    for (const char* mode : {"linear", "nearest"})
        for (const char* padding : {"zeros", "border", "reflection"})
            for (const char* align : {"0", "1"}) {
                const std::string n = std::string("gs3d_") + mode + "_" + padding + "_" + align;
                rows.push_back({n, models / (n + ".onnx"), "forward_grid_sample"});
            }
    rows.push_back({"gs3d_cubic", models / "gs3d_cubic.onnx", "",
                    "NOT IMPLEMENTED: GridSample gridsample_1: cubic sampling of a 5-D X [2, 3, 4, 5, 3] (linear and "
                    "nearest are built; ONNX Runtime has no volumetric cubic kernel to check one)"});
    for (const char* n : {"ra_max_adaptive", "ra_avg_scaled", "ra_avg_adaptive_half_pixel", "ra_opset10_max"})
        rows.push_back({n, models / (std::string(n) + ".onnx"), "forward_roi_align"});
    for (const char* n : {"mu_after_maxpool", "mu_1d_pads"})
        rows.push_back({n, models / (std::string(n) + ".onnx"), "forward_max_unpool"});
    run_rows(rows, work);
    if (!testing::Test::HasFailure()) fs::remove_all(work);
}

// export-onnx writes each layer as its one node (opset 16 where GridSample or RoiAlign needs it)
// and ONNX Runtime runs the export as the source model on the same drawn inputs.
TEST(SamplingModels, ExportedModelsRunAsTheSourcesInOnnxRuntime) {
    if (!have_tools()) GTEST_SKIP() << "no libonnx-testdata, " << kPython << " with onnx, or C compilers";
    const fs::path runner = fs::path(CORVANE_BINARY_DIR) / "reference" / "onnx_runner.js";
    if (!fs::exists(runner) || generate_jobs::sh("command -v node").status != 0) GTEST_SKIP() << "no ONNX Runtime runner";
    const fs::path work = fresh_work("export");
    const fs::path models = made_models(work);
    struct Case {
        std::string name;
        int int_high;  // integer inputs drawn in [0, int_high)
        std::string opset;
    };
    for (const Case& c : {Case{"gs_bicubic_reflection_1", 1, "[16]"}, Case{"gs_after_conv", 1, "[16]"},
                          Case{"ra_max_adaptive", 2, "[16]"}, Case{"ra_opset10_max", 2, "[16]"},
                          Case{"mu_after_maxpool", 1, "[13]"}, Case{"mu_1d_pads", 24, "[13]"}}) {
        SCOPED_TRACE(c.name);
        const fs::path model = models / (c.name + ".onnx");
        const fs::path out = work / (c.name + "_export");
        const auto r = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"export-onnx", "-m", model.string(), "--target", "pelmoh7", "-o", out.string()},
            work.string());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        fs::path exported;
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().extension() == ".onnx") exported = e.path();
        ASSERT_FALSE(exported.empty());
        const Shell same = generate_jobs::sh(
            std::string(kPython) + " " + quoted(fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "same_in_onnx_runtime.py") +
            " " + quoted(runner) + " " + quoted(model) + " " + quoted(exported) + " " + quoted(work / (c.name + "_runs")) +
            " " + std::to_string(c.int_high) + " 2>&1");
        EXPECT_EQ(same.status, 0) << same.out.substr(same.out.size() > 3000 ? same.out.size() - 3000 : 0);
        EXPECT_NE(same.out.find("same 1 opset " + c.opset), std::string::npos) << same.out;
    }
    // The volumetric node needs opset 20, past what the exporter's ONNX checker knows: refused by
    // name with nothing written.
    const fs::path out = work / "gs3d_export";
    const auto r = corvane::testing_support::run_program(
        CORVANE_PROGRAM,
        {"export-onnx", "-m", (models / "gs3d_linear_zeros_0.onnx").string(), "--target", "pelmoh7", "-o", out.string()},
        work.string());
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("NOT IMPLEMENTED: " + (models / "gs3d_linear_zeros_0.onnx").string() +
                                   ": ONNX export of GridSample gridsample_1 of a 5-D X (opset 20, above "
                                   "the opsets the exporter's ONNX checker knows)"),
              std::string::npos)
        << r.out << r.err;
    if (fs::exists(out)) {
        for (const auto& e : fs::directory_iterator(out)) {
            EXPECT_NE(e.path().extension(), ".onnx") << e.path();
        }
    }
    if (!testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace unity_test_e2e_sampling
