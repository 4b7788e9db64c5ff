// ONNX-ML tree ensembles, support-vector classifiers and regressors, and linear classifiers end
// to end. The models of
// tools/models/make_ml_models.py (checked in under fixtures/onnx/ml: hand-made regressors and
// classifiers, each post transform, a target no reached leaf feeds, the opset-3 tensor form,
// scikit-learn-trained forests, scikit-learn SVCs of each kernel with and without the
// probability model for 2, 3 and 4 classes, linear classifiers (logistic regressions, linear
// SVCs, each post transform, a ZipMap tail) and support-vector regressors (each kernel, the
// linear mode, one class), all with scikit-learn's own outputs) validate on the host against
// ONNX Runtime and scikit-learn
// (labels equal, values within 1e-5), and their C builds strictly under cc and
// arm-none-eabi-gcc. The shared random forest validates on inputs in [0, 8) and gives the known
// rows; "lossless" narrows its id tables to uint8 with bit-identical outputs. Models outside the
// kernel's table layout are refused, naming the fault, with nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/onnx_model_runs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/error_text.hpp"

namespace unity_test_e2e_tree_ensembles {

namespace fs = std::filesystem;
using corvane::testing_support::python_imports;
using corvane::testing_support::run_program;

namespace {

struct Shell {
    int status;
    std::string out;
};

Shell sh(const std::string& command) {
    const auto r = run_program("/bin/sh", {"-c", command});
    return {r.status, r.out + r.err};
}

Shell validate_on_host(const fs::path& model, const fs::path& work, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"validate", "-m", model.string(), "--target", "pelmoh7", "--mode", "host",
                                     "-o", (work / "o").string(), "-w", (work / "w").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    fs::create_directories(work);
    const auto run = run_program(CORVANE_PROGRAM, args, work.string());
    return {run.status, run.out + run.err};
}

const fs::path kModels = fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "ml";
const fs::path kChecker = fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "check_ml_outputs.py";
const fs::path kShared = fs::path(CORVANE_SHARED_MODELS) / "onnx" / "onnx2c" / "simple_networks" / "treeensembleclassifier.onnx";
const char* const kPython = "/usr/bin/python3";

bool have_numpy() { return fs::exists(kPython) && python_imports(kPython, "numpy"); }

fs::path fresh(const std::string& name) {
    const fs::path w = fs::temp_directory_path() / ("corvane_trees_" + name + "_" + std::to_string(getpid()));
    fs::remove_all(w);
    fs::create_directories(w);
    return w;
}

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The checker's verdict on a validation folder: "" when within tolerance, else what broke.
std::string check(const fs::path& work, const std::vector<std::string>& extra, std::string* figures = nullptr) {
    std::vector<std::string> args = {kChecker.string(), (work / "o" / "network_val_io.npz").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = run_program(kPython, args);
    if (figures) *figures = r.out;
    return r.status == 0 ? std::string() : r.out + r.err;
}

std::string strict_builds(const fs::path& out) {
    // One compile a source through the compiler cache: the other suite's identical sources hit.
    return corvane::testing_support::onnx_runs::strict_c99_builds(out);
}

}  // namespace

TEST(TreeEnsembles, ModelsMatchOnnxRuntimeAndScikitLearnAndBuildStrictly) {
    if (!have_numpy()) GTEST_SKIP() << "no " << kPython << " with numpy";
    const fs::path work = fresh("models");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(kModels))
        if (e.path().extension() == ".onnx") names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    ASSERT_GE(names.size(), 1u);
    // Four runs at a time; each one's verdict, judged after.
    std::vector<std::string> faults(names.size()), figures(names.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < names.size(); i = next++) {
            const std::string& name = names[i];
            const fs::path w = work / name;
            const auto run = validate_on_host(kModels / (name + ".onnx"), w,
                                              {"--valinput", (kModels / (name + ".input.npy")).string()});
            if (run.status != 0) {
                faults[i] = "validate: " + run.out;
                continue;
            }
            std::vector<std::string> extra;
            if (fs::exists(kModels / (name + ".sklearn.npz"))) extra.push_back((kModels / (name + ".sklearn.npz")).string());
            faults[i] = check(w, extra, &figures[i]);
            if (faults[i].empty()) faults[i] = strict_builds(w / "o");
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(faults[i], "") << names[i];
        std::cout << names[i] << ": " << figures[i];
    }
    if (!testing::Test::HasFailure()) fs::remove_all(work);
}

// The probit post transform of a tree ensemble and of a linear classifier over scores from 1e-4
// to 1 - 1e-4 equals ONNX Runtime's within 1.5e-6 (a pi rounded to 3.14159 in the inverse error
// function is off by up to 4.8e-6 there).
TEST(TreeEnsembles, ProbitEqualsOnnxRuntimeOverATableOfScores) {
    if (!have_numpy()) GTEST_SKIP() << "no " << kPython << " with numpy";
    const fs::path work = fresh("probit");
    const auto made = run_program(kPython, {(fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "make_probit_models.py").string(),
                                            (work / "models").string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    for (const std::string name : {"probit_tree", "probit_linear"}) {
        SCOPED_TRACE(name);
        const fs::path w = work / name;
        const auto run = validate_on_host(work / "models" / (name + ".onnx"), w,
                                          {"--valinput", (work / "models" / (name + ".input.npy")).string()});
        ASSERT_EQ(run.status, 0) << run.out;
        std::string figures;
        EXPECT_EQ(check(w, {"--tol", "1.5e-6"}, &figures), "");
        std::cout << name << ": " << figures;
    }
    if (!testing::Test::HasFailure()) fs::remove_all(work);
}

// Leaf weights all equal: the lossy compression keeps them (scale 1, codes 0, offset the weight).
TEST(TreeEnsembles, LossyCompressionOfEqualWeights) {
    if (!have_numpy()) GTEST_SKIP() << "no " << kPython << " with numpy";
    const fs::path work = fresh("equal");
    const auto run = validate_on_host(kModels / "reg_equal_weights.onnx", work,
                                      {"--valinput", (kModels / "reg_equal_weights.input.npy").string(), "-c", "high"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(check(work, {}), "");
    // One code, 0, standing for the weight: scale 1, offset 0.5 (a scale of 0 leaves the codes
    // undefined: the weights divided by 0).
    const std::string c = read(work / "o" / "network.c");
    EXPECT_NE(c.find(".target_weights_offset = 0.5, .target_weights_scale = 1.0"), std::string::npos) << c;
    if (!testing::Test::HasFailure()) fs::remove_all(work);
}

TEST(TreeEnsembles, SharedRandomForest) {
    if (!fs::exists(kShared)) GTEST_SKIP() << "no shared model " << kShared;
    if (!have_numpy()) GTEST_SKIP() << "no " << kPython << " with numpy";
    const fs::path work = fresh("shared");
    // 200 inputs in [0, 8): labels equal ONNX Runtime's, probabilities within 1e-6; at each
    // compression level, "lossless" with the four id tables in uint8.
    std::string none_c;
    for (const std::string level : {"none", "lossless", "high"}) {
        SCOPED_TRACE(level);
        const fs::path w = work / level;
        const auto run = validate_on_host(kShared, w, {"--range", "0", "8", "-b", "200", "-c", level});
        ASSERT_EQ(run.status, 0) << run.out;
        std::string figures;
        EXPECT_EQ(check(w, {"--tol", "1e-6"}, &figures), "");
        std::cout << level << ": " << figures;
        const std::string report = read(w / "o" / "network_validate_report.txt");
        for (const char* table : {"nodes_truenodeids", "nodes_falsenodeids", "target_ids", "target_nodeids"}) {
            const std::string row = report.substr(report.find(std::string("TreeEnsembleClassifier_") + table), 120);
            EXPECT_NE(row.find(level == "none" ? "const u16" : "const u8"), std::string::npos) << row;
        }
        // The same seeded inputs: "lossless" changes no bit of the outputs.
        const auto dumped = run_program(kPython, {"-c",
                                                  "import numpy as np,sys; z=np.load(sys.argv[1]);"
                                                  "print(z['c_outputs_1'].tobytes().hex(), z['c_outputs_2'].tobytes().hex())",
                                                  (w / "o" / "network_val_io.npz").string()});
        ASSERT_EQ(dumped.status, 0) << dumped.err;
        if (level == "none") {
            none_c = dumped.out;
        } else if (level == "lossless") {
            EXPECT_EQ(dumped.out, none_c);
        }
    }
    // Three known rows (features 0-3 of 25 are used).
    const fs::path rows = work / "rows.npy";
    const auto made = run_program(kPython, {"-c",
                                            "import numpy as np,sys; x=np.zeros((3,25),np.float32);"
                                            "x[:,:4]=[[5.1,3.5,1.4,0.2],[6.2,2.9,4.3,1.3],[5.9,3.0,5.1,1.8]];"
                                            "np.save(sys.argv[1],x)",
                                            rows.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto run = validate_on_host(kShared, work / "rows", {"--valinput", rows.string()});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(check(work / "rows", {"--tol", "1e-6"}), "");
    const auto got = run_program(
        kPython, {"-c",
                  "import numpy as np,sys; z=np.load(sys.argv[1]); l=z['c_outputs_1'].reshape(-1); p=z['c_outputs_2'];"
                  "e=np.array([[1,0,0],[0,0.99,0.01],[0,0.04,0.96]]);"
                  "print('ok' if list(l)==[0,1,2] and np.abs(p-e).max()<0.006 else ('bad', l, p))",
                  (work / "rows" / "o" / "network_val_io.npz").string()});
    EXPECT_EQ(got.out, "ok\n") << got.err;
    EXPECT_EQ(strict_builds(work / "rows" / "o"), "");

    // On the emulated Cortex-M4 board the same inputs give the host's bits.
    if (sh("command -v qemu-system-arm").status == 0) {
        const std::vector<std::string> same = {"--range", "0", "8", "-b", "5"};
        ASSERT_EQ(validate_on_host(kShared, work / "host5", same).status, 0);
        std::vector<std::string> args = {"validate", "-m", kShared.string(), "--target", "pelmof4", "--mode", "target",
                                         "-o", (work / "target" / "o").string(), "-w", (work / "target" / "w").string()};
        args.insert(args.end(), same.begin(), same.end());
        fs::create_directories(work / "target");
        const auto target = run_program(CORVANE_PROGRAM, args, (work / "target").string());
        ASSERT_EQ(target.status, 0) << target.out << target.err;
        EXPECT_EQ(check(work / "target", {"--tol", "1e-6"}), "");
        const auto equal = run_program(kPython, {"-c",
                                                 "import numpy as np,sys; a=np.load(sys.argv[1]); b=np.load(sys.argv[2]);"
                                                 "print(all(a[k].tobytes()==b[k].tobytes() for k in "
                                                 "('m_inputs_1','c_outputs_1','c_outputs_2')))",
                                                 (work / "host5" / "o" / "network_val_io.npz").string(),
                                                 (work / "target" / "o" / "network_val_io.npz").string()});
        EXPECT_EQ(equal.out, "True\n") << equal.err;
    }
    if (!testing::Test::HasFailure()) fs::remove_all(work);
}

// A model the tables cannot hold is refused at import, naming the fault; the output folder
// stays empty.
TEST(TreeEnsembles, RefusedLayouts) {
    const fs::path refused = kModels / "refused";
    const fs::path work = fresh("refused");
    int seen = 0;
    for (const auto& e : fs::directory_iterator(refused)) {
        if (e.path().extension() != ".onnx") continue;
        const std::string name = e.path().stem().string();
        SCOPED_TRACE(name);
        std::string expect = read(refused / (name + ".expect"));
        while (!expect.empty() && expect.back() == '\n') expect.pop_back();
        const fs::path out = work / name / "o";
        const auto r = run_program(CORVANE_PROGRAM, {"generate", "-m", e.path().string(), "--target", "pelmoh7", "-o",
                                                     out.string(), "-w", (work / name / "w").string()},
                                   work.string());
        EXPECT_NE(r.status, 0);
        EXPECT_NE((r.out + r.err).find(corvane::testing_support::with_model_file(expect, e.path().string())), std::string::npos)
            << r.out << r.err;
        EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << "files written to " << out;
        ++seen;
    }
    EXPECT_GE(seen, 14);
    fs::remove_all(work);
}

// A support-vector classifier on the emulated Cortex-M4 board: labels equal ONNX Runtime's and
// the host run's, probabilities within 1e-5 (the board's exp differs from the host's in the last
// bits, so the two runs need not agree bit for bit).
TEST(TreeEnsembles, SupportVectorClassifierOnTheBoard) {
    if (!have_numpy()) GTEST_SKIP() << "no " << kPython << " with numpy";
    if (sh("command -v qemu-system-arm").status != 0) GTEST_SKIP() << "no qemu-system-arm";
    const fs::path work = fresh("svc_target");
    const std::string name = "svc_rbf_3_proba";
    const fs::path input = kModels / (name + ".input.npy");
    fs::create_directories(work / "target");
    const auto target = run_program(CORVANE_PROGRAM,
                                    {"validate", "-m", (kModels / (name + ".onnx")).string(), "--target", "pelmof4",
                                     "--mode", "target", "-o", (work / "target" / "o").string(), "-w",
                                     (work / "target" / "w").string(), "--valinput", input.string()},
                                    (work / "target").string());
    ASSERT_EQ(target.status, 0) << target.out << target.err;
    EXPECT_EQ(check(work / "target", {(kModels / (name + ".sklearn.npz")).string()}), "");
    ASSERT_EQ(validate_on_host(kModels / (name + ".onnx"), work / "host", {"--valinput", input.string()}).status, 0);
    const auto same = run_program(kPython, {"-c",
                                            "import numpy as np,sys; a=np.load(sys.argv[1]); b=np.load(sys.argv[2]);"
                                            "print(a['c_outputs_1'].tobytes()==b['c_outputs_1'].tobytes(),"
                                            " float(np.abs(a['c_outputs_2']-b['c_outputs_2']).max())<1e-5)",
                                            (work / "host" / "o" / "network_val_io.npz").string(),
                                            (work / "target" / "o" / "network_val_io.npz").string()});
    EXPECT_EQ(same.out, "True True\n") << same.err;
    if (!testing::Test::HasFailure()) fs::remove_all(work);
}

// The linear classifier (softmax scores, behind a ZipMap the compiler drops) and the
// support-vector regressors (RBF, and one-class signs) on the emulated Cortex-M4 board: labels and
// values against ONNX Runtime and scikit-learn within 1e-5.
TEST(TreeEnsembles, LinearClassifierAndSvmRegressorsOnTheBoard) {
    if (!have_numpy()) GTEST_SKIP() << "no " << kPython << " with numpy";
    if (sh("command -v qemu-system-arm").status != 0) GTEST_SKIP() << "no qemu-system-arm";
    const fs::path work = fresh("linear_target");
    for (const std::string name : {"lc_logreg_3_zipmap", "svr_rbf", "svr_one_class_rbf"}) {
        SCOPED_TRACE(name);
        const fs::path w = work / name;
        fs::create_directories(w);
        const auto target = run_program(CORVANE_PROGRAM,
                                        {"validate", "-m", (kModels / (name + ".onnx")).string(), "--target", "pelmof4",
                                         "--mode", "target", "-o", (w / "o").string(), "-w", (w / "w").string(),
                                         "--valinput", (kModels / (name + ".input.npy")).string()},
                                        w.string());
        ASSERT_EQ(target.status, 0) << target.out << target.err;
        EXPECT_EQ(check(w, {(kModels / (name + ".sklearn.npz")).string()}), "");
    }
    if (!testing::Test::HasFailure()) fs::remove_all(work);
}

// An exported isolation forest (per tree a gather, a tree regressor, two label encoders and the
// path-length correction; one scoring tail) becomes one isolation-forest C layer, whatever the
// number of trees; a forest whose constants are not those the layer's kernel computes keeps its
// ordinary layers (its numbers are checked against ONNX Runtime with the other models).
TEST(TreeEnsembles, IsolationForestIsOneLayerOnlyInItsExportedForm) {
    struct Case {
        const char* model;
        bool one_layer;
    };
    const Case cases[] = {{"skl_iforest", true},
                          {"skl_iforest_subset", true},
                          {"skl_iforest_one_tree", true},
                          {"iforest_other_tree_constant", false},
                          {"iforest_other_power_base", false}};
    const fs::path work = fresh("iforest_layers");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const fs::path w = work / c.model;
        fs::create_directories(w);
        const auto r = run_program(CORVANE_PROGRAM,
                                   {"analyze", "-m", (kModels / (std::string(c.model) + ".onnx")).string(), "--target",
                                    "pelmoh7", "-o", (w / "o").string(), "-w", (w / "w").string()},
                                   w.string());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::size_t from = r.out.find("Number of operations per c-layer");
        ASSERT_NE(from, std::string::npos) << r.out;
        const std::string c_layers = r.out.substr(from, r.out.find("Number of operation types") - from);
        if (c.one_layer) {
            EXPECT_NE(c_layers.find(" iforest (IForest) "), std::string::npos) << c_layers;
            EXPECT_EQ(c_layers.find("TreeEnsembleRegressor"), std::string::npos) << c_layers;
            EXPECT_EQ(c_layers.find("LabelEncoder"), std::string::npos) << c_layers;
        } else {
            EXPECT_EQ(c_layers.find("IForest"), std::string::npos) << c_layers;
            EXPECT_NE(c_layers.find("(TreeEnsembleRegressor)"), std::string::npos) << c_layers;
        }
    }
    if (!testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace unity_test_e2e_tree_ensembles
