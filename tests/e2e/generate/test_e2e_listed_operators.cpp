// Every TFLite operator `corvane supported-ops` lists must go through `corvane generate`: users
// plan their models by that list. Each listed operator must be in a glow model that the glow test
// requires to give its recorded outputs under both interfaces, or in a one-operator model that
// the one-operator test checks against numpy, or be named below with the reason it is shown
// elsewhere; a newly listed operator without either fails here. Every listed ONNX operator must
// generate alone, in one of the ONNX project's one-node test models, or be named with its stop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/generate/operator_models.hpp"
#include "e2e/run_program.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "unit/support/tflite_min_reader.hpp"

namespace unity_test_e2e_listed_operators {

namespace fs = std::filesystem;

namespace {

const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);

std::vector<std::string> listed_operators(const std::string& type) {
    const auto r = corvane::testing_support::run_program(CORVANE_PROGRAM, {"supported-ops", "-t", type});
    std::vector<std::string> names;
    const auto found = r.out.find("operators found");
    if (r.status != 0 || found == std::string::npos) return names;
    std::istringstream in(r.out.substr(r.out.find('\n', found) + 1));
    std::string line;
    while (std::getline(in, line) && line.rfind("elapsed time", 0) != 0) {
        std::istringstream items(line);
        std::string item;
        while (std::getline(items, item, ',')) {
            const auto b = item.find_first_not_of(' '), e = item.find_last_not_of(' ');
            if (b != std::string::npos) names.push_back(item.substr(b, e - b + 1));
        }
    }
    return names;
}

// Listed operators shown by other tests, each with where.
const std::map<std::string, std::string> kShownElsewhere = {
    {"DEQUANTIZE", "no shared model holds one; GenerateInt8Operators (int8 against TFLite Micro's arithmetic)"},
    {"QUANTIZE", "no shared model holds one; GenerateInt8Operators (int8 against TFLite Micro's arithmetic)"},
    {"BATCH_MATMUL", "no shared model holds one; Gemm's tests"},
    {"EXPAND_DIMS", "no shared model holds one; the reshape layer's tests"},
    {"SQUEEZE", "no shared model holds one; the reshape layer's tests"},
    {"PADV2", "no shared model holds one; GenerateInt8Operators (int8 against TFLite Micro's arithmetic)"},
    {"FlexErf", "a custom operator with flexbuffer options; the non-linearity tests"},
    {"SUM", "no shared model holds one; GenerateInt8Operators2 (int8 and float against the framework's arithmetic)"},
    {"REDUCE_MAX", "no shared model holds one; GenerateInt8Operators2 (int8 and float against the framework's arithmetic)"},
    {"REDUCE_MIN", "no shared model holds one; GenerateInt8Operators2 (int8 and float against the framework's arithmetic)"},
    {"REDUCE_PROD", "no shared model holds one; GenerateInt8Operators2 (float against the framework's arithmetic)"},
    {"MIRROR_PAD", "no shared model holds one; MirrorPadModels (int8 and float against numpy.pad)"},
    {"REDUCE_ANY", "no shared model holds one; ReduceAnyModels (bool against numpy.any)"},
    {"UNIDIRECTIONAL_SEQUENCE_LSTM", "the trained_lstm reference models; LstmGenerate (one-operator models against "
                                     "numpy and TFLite Micro)"},
    {"LSTM", "the LSTM class's operator, refused by name (the non-sequence kind): LstmGenerate's refusals"},
    {"BIDIRECTIONAL_SEQUENCE_LSTM", "no shared model holds one; LstmGenerate (one-operator float models against numpy "
                                    "and TFLite's interpreter)"},
    {"UNIDIRECTIONAL_SEQUENCE_RNN", "no shared model holds one; SequenceRnnGenerate (one-operator float and hybrid "
                                    "int8-weight models against numpy and TFLite's interpreter)"},
    {"TRANSPOSE_CONV",
     "no shared model holds one; TransposeConvModels (float against numpy's scatter form, int8 against TFLite Micro's "
     "bytes)"},
    {"BROADCAST_TO", "no shared model holds one; TileModels (int8 and float against numpy.broadcast_to)"},
    {"BROADCAST_ARGS", "no shared model holds one; TileModels (folded into a BROADCAST_TO's target shape)"},
    {"REVERSE_V2", "no shared model holds one; TileModels (int8 and float against numpy.flip)"},
    {"SHAPE", "no shared model holds one; TileModels (folded into a RESHAPE's target shape)"},
    {"SCATTER_ND", "no shared model holds one; GatherModels (one-operator models against numpy's add.at)"},
    {"TOPK_V2", "no shared model holds one; TopKModels (float, int8 and uint8 against numpy's stable sort)"},
    {"SPLIT_V", "no shared model holds one; SplitModels (float and int8 against numpy.split)"},
    {"ARG_MAX", "the glow model declares int64 positions, given as int32: ArgMinMaxModels (it against its .out0; "
                "float, int8 and uint8 one-operator models against numpy.argmax)"},
    {"ARG_MIN", "the glow model declares int64 positions, given as int32: ArgMinMaxModels (it against its .out0; "
                "float, int8 and uint8 one-operator models against numpy.argmin)"},
    {"SELECT_V2", "no shared model holds one; WhereModels (float, int8 and uint8 broadcasts against numpy.where)"},
    {"FILL", "no shared model holds one; FoldedConstantModels (folded, against numpy)"},
    {"ZEROS_LIKE", "no shared model holds one; FoldedConstantModels (folded, against numpy)"},
    {"L2_NORMALIZATION", "no shared model holds one; NormalizationModels (int8 byte for byte and float against TFLite "
                         "Micro)"},
    {"LOCAL_RESPONSE_NORMALIZATION", "no shared model holds one; NormalizationModels (float against numpy)"},
    {"CUMSUM", "no shared model holds one; TfliteCumSum (float and int8 against TFLite Micro's bytes)"},
    {"TFLite_Detection_PostProcess", "a custom operator: the glow detection models and DetectionPostProcess (fast and "
                                     "regular against TFLite Micro's bytes and the TFLite interpreter)"},
};

}  // namespace

TEST(ListedOperators, EveryListedTfliteOperatorHasAModelThatGenerates) {
    const fs::path glow = kModels / "tflite" / "glow-ops";
    if (!fs::exists(glow)) GTEST_SKIP() << "no shared glow models";
    const auto listed = listed_operators("tflite");
    ASSERT_FALSE(listed.empty());

    std::set<std::string> shown;
    for (const auto& name : operator_models::kGlowPassing) {
        const tflmin::Model m = tflmin::Model::load((glow / (name + ".tflite")).string());
        for (const auto& op : m.operators)
            if (op.builtin >= 0)
                shown.insert(corvane::tflite::EnumNameBuiltinOperator(
                    static_cast<corvane::tflite::BuiltinOperator>(op.builtin)));
    }
    for (const auto& o : operator_models::kOneOperators) shown.insert(o.code);

    for (const auto& name : listed)
        EXPECT_TRUE(shown.count(name) || kShownElsewhere.count(name))
            << name << " is listed, but no model of the generate tests holds it";
    for (const auto& [name, where] : kShownElsewhere) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end())
            << name << " is no longer listed";
        EXPECT_FALSE(shown.count(name)) << name << " has a model here now: drop its line";
    }
}

namespace {

const fs::path kNodeCases = "/usr/share/libonnx-testdata/data/node";
const char* const kPython = "/usr/bin/python3";

// Listed ONNX operators that no one-node model of the ONNX project's node tests shows
// generating, each with a text its runs stop on, and where else it is shown (or what is missing).
struct NotAlone {
    std::string stop, where;
};
const std::map<std::string, NotAlone> kOnnxNotAlone = {
    {"ConstantOfShape", {"its shape is computed at run time; only a constant shape folds",
                         "the node models read the shape as a graph input; FoldedConstantModels (from a Shape or an "
                         "initializer)"}},
    {"Range", {"because start cannot be computed as a constant", "start, limit and delta are graph inputs there; TileExpandShapeAndRange"}},
};
// Listed ONNX operators without a one-node model in the node tests, and where they are shown.
const std::map<std::string, std::string> kOnnxNoNodeModel = {
    {"ArrayFeatureExtractor", "ONNX-ML; the ml fixtures (tests/fixtures/onnx/ml)"},
    {"InPlaceAccumulatorV2", "com.microsoft training domain; the training fixtures (OnnxTrainingModels)"},
    {"Gelu", "no node model of an opset this data holds; the activation models (OnnxLayerModels)"},
    {"Mish", "no node model of an opset this data holds; the activation models (OnnxLayerModels unary_Mish, mish_wide)"},
    {"LinearClassifier", "ONNX-ML; the ml fixtures (tests/fixtures/onnx/ml)"},
    {"LinearRegressor", "ONNX-ML; the ml fixtures (tests/fixtures/onnx/ml)"},
    {"LpNormalization", "the node tests hold none; NormalizationModels (one-node models against numpy)"},
    {"QGemm", "com.microsoft; the rewritten operator fixtures (OnnxValidate.ContributedQGemm...) and OnnxQuantised"},
    {"QLinearAdd", "com.microsoft; the shared local_ops/test_qlinearadd_* models"},
    {"QLinearAveragePool", "com.microsoft; the quantised fixtures (OnnxQuantised)"},
    {"QLinearConcat", "com.microsoft; the quantised fixtures (OnnxQuantised)"},
    {"QLinearGlobalAveragePool", "com.microsoft; the quantised fixtures (OnnxQuantised)"},
    {"QLinearMul", "com.microsoft; the shared local_ops/test_qlinearmul_* models"},
    {"Scaler", "ONNX-ML; the ml fixtures (tests/fixtures/onnx/ml)"},
    {"SVMClassifier", "ONNX-ML; the ml fixtures (tests/fixtures/onnx/ml)"},
    {"SVMRegressor", "ONNX-ML; the ml fixtures (tests/fixtures/onnx/ml)"},
    {"TreeEnsembleClassifier", "ONNX-ML; the shared simple_networks/treeensembleclassifier.onnx (TreeEnsembles)"},
    {"TreeEnsembleRegressor", "ONNX-ML; the tree ensemble tests (TreeEnsembles)"},
    {"LabelEncoder", "ONNX-ML; the ml fixtures (tests/fixtures/onnx/ml)"},
    {"ZipMap", "ONNX-ML; the ml fixtures (tests/fixtures/onnx/ml lc_logreg_3_zipmap)"},
};

}  // namespace

// Each listed ONNX operator through `corvane generate` alone: up to three one-node models of the
// ONNX project's node tests a operator, each as it stands, with its parameters made constants,
// and that copy at opset 13 with a batch of 1; one generating is enough. The operators that stop
// in every form are named above with their stop; the lists are kept exact.
TEST(ListedOperators, EveryListedOnnxOperatorGeneratesAlone) {
    if (!fs::is_directory(kNodeCases)) GTEST_SKIP() << "no " << kNodeCases;
    if (!fs::exists(kPython) ||
        !corvane::testing_support::python_imports(kPython, "onnx, numpy"))
        GTEST_SKIP() << "no " << kPython << " with onnx and numpy";
    const auto listed = listed_operators("onnx");
    ASSERT_FALSE(listed.empty());
    const fs::path work = fs::temp_directory_path() / ("corvane_listed_onnx_" + std::to_string(getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    std::vector<std::string> args = {std::string(CORVANE_FIXTURES_DIR) + "/onnx/single_node_cases.py",
                                     kNodeCases.string(), "3", (work / "forms").string()};
    args.insert(args.end(), listed.begin(), listed.end());
    const auto found = corvane::testing_support::run_program(kPython, args);
    ASSERT_EQ(found.status, 0) << found.out << found.err;

    std::map<std::string, std::vector<std::string>> models;  // operator -> its models, in order
    std::istringstream lines(found.out);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        auto& list = models[line.substr(0, tab)];
        if (tab + 1 < line.size()) list.push_back(line.substr(tab + 1));
    }
    std::vector<std::string> ops;
    for (const auto& [op, list] : models)
        if (!list.empty()) ops.push_back(op);
    // Per operator: whether one model generated, and what the runs said.
    std::vector<bool> generated(ops.size(), false);
    std::vector<std::string> said(ops.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < ops.size(); i = next++) {
            const auto& list = models.at(ops[i]);
            for (std::size_t k = 0; k < list.size() && !generated[i]; ++k) {
                const fs::path w = work / "runs" / (ops[i] + "_" + std::to_string(k));
                fs::create_directories(w);
                const auto run = corvane::testing_support::run_program(
                    CORVANE_PROGRAM,
                    {"generate", "-m", list[k], "--target", "pelmoh7", "-o", (w / "o").string(), "-w", (w / "w").string(),
                     "--generate.sizing_cache", (work / "sizing").string()},
                    w.string());
                generated[i] = run.status == 0;
                said[i] += run.out + run.err;
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();

    std::size_t alone = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const auto known = kOnnxNotAlone.find(ops[i]);
        if (generated[i]) {
            ++alone;
            EXPECT_EQ(known, kOnnxNotAlone.end()) << ops[i] << " generates alone now: drop its line";
            continue;
        }
        if (known == kOnnxNotAlone.end()) {
            ADD_FAILURE() << ops[i] << " is listed, but none of its one-node models generates:\n" << said[i];
            continue;
        }
        EXPECT_NE(said[i].find(known->second.stop), std::string::npos)
            << ops[i] << " no longer stops on \"" << known->second.stop << "\":\n" << said[i];
        std::cout << "not alone: " << ops[i] << ": " << known->second.stop << " (" << known->second.where << ")\n";
    }
    for (const auto& [op, list] : models) {
        if (!list.empty()) continue;
        EXPECT_TRUE(kOnnxNoNodeModel.count(op)) << op << " is listed, but the node tests hold no one-node model of it";
    }
    for (const auto& [op, where] : kOnnxNoNodeModel) {
        EXPECT_TRUE(models.count(op) && models.at(op).empty()) << op << ": listed with a one-node model now, or no longer listed";
    }
    for (const auto& [op, known] : kOnnxNotAlone) {
        EXPECT_TRUE(models.count(op)) << op << " is no longer listed";
    }
    std::cout << alone << " of " << listed.size() << " listed ONNX operators generate alone\n";
    if (!testing::Test::HasFailure()) fs::remove_all(work);
}

namespace {

// Listed Keras classes the one-layer fixture writes no model of, and where they are shown.
const std::map<std::string, std::string> kKerasNoModel = {
    {"layers.InputLayer", "every model holds one; each one-layer model here"},
};
// Listed Keras classes whose one-layer model does not generate, with the text the run stops on.
// A custom operator is a user layer class that the custom-layer description (--custom) binds to
// its operation; each such model comes with its description.
const std::map<std::string, std::string> kKerasNotAlone = {
};

}  // namespace

// Each listed Keras class through `corvane generate` alone: one model of an input (two for a
// merge or a binary operation) and that layer, as Keras 2 saves a layer and Keras 3 an operation.
// The classes that stop are named above with their stop; the lists are kept exact.
TEST(ListedOperators, EveryListedKerasOperatorGeneratesAlone) {
    if (!fs::exists(kPython) ||
        !corvane::testing_support::python_imports(kPython, "h5py, numpy"))
        GTEST_SKIP() << "no " << kPython << " with h5py and numpy";
    auto listed = listed_operators("keras");
    // The count line of the custom operators that follow the standard ones.
    std::erase_if(listed, [](const std::string& n) { return n.find("operators found") != std::string::npos; });
    ASSERT_FALSE(listed.empty());
    const fs::path work = fs::temp_directory_path() / ("corvane_listed_keras_" + std::to_string(getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    std::vector<std::string> args = {std::string(CORVANE_FIXTURES_DIR) + "/keras/single_layer_cases.py",
                                     (work / "models").string()};
    args.insert(args.end(), listed.begin(), listed.end());
    const auto made = corvane::testing_support::run_program(kPython, args);
    ASSERT_EQ(made.status, 0) << made.out << made.err;

    std::vector<std::pair<std::string, std::string>> models;  // class -> its model, in order
    std::set<std::string> without;
    std::istringstream lines(made.out);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        if (tab + 1 < line.size())
            models.emplace_back(line.substr(0, tab), line.substr(tab + 1));
        else
            without.insert(line.substr(0, tab));
    }
    std::vector<int> status(models.size(), -1);
    std::vector<std::string> said(models.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < models.size(); i = next++) {
            const fs::path w = work / "runs" / models[i].first;
            fs::create_directories(w);
            std::vector<std::string> generate = {"generate", "-m", models[i].second, "--target", "pelmoh7",
                                                 "-o", (w / "o").string(), "-w", (w / "w").string(),
                                                 "--generate.sizing_cache", (work / "sizing").string()};
            // A user layer's model comes with the description that binds its class.
            const fs::path description = fs::path(models[i].second).replace_extension(".json");
            if (fs::exists(description)) generate.insert(generate.end(), {"--custom", description.string()});
            const auto run = corvane::testing_support::run_program(CORVANE_PROGRAM, generate, w.string());
            status[i] = run.status;
            said[i] = run.out + run.err;
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();

    std::size_t alone = 0;
    for (std::size_t i = 0; i < models.size(); ++i) {
        const auto& name = models[i].first;
        const auto known = kKerasNotAlone.find(name);
        if (status[i] == 0) {
            ++alone;
            EXPECT_EQ(known, kKerasNotAlone.end()) << name << " generates alone now: drop its line";
            continue;
        }
        if (known == kKerasNotAlone.end()) {
            ADD_FAILURE() << name << " is listed, but its one-layer model does not generate:\n" << said[i];
            continue;
        }
        EXPECT_NE(said[i].find(known->second), std::string::npos)
            << name << " no longer stops on \"" << known->second << "\":\n" << said[i];
        std::cout << "not alone: " << name << ": " << known->second << "\n";
    }
    for (const auto& name : without)
        EXPECT_TRUE(kKerasNoModel.count(name)) << name << " is listed, but the fixture writes no model of it";
    for (const auto& [name, where] : kKerasNoModel)
        EXPECT_TRUE(without.count(name)) << name << ": has a one-layer model now, or is no longer listed";
    for (const auto& [name, stop] : kKerasNotAlone)
        EXPECT_TRUE(std::any_of(models.begin(), models.end(), [&](const auto& m) { return m.first == name; }))
            << name << " is no longer listed";
    std::cout << alone << " of " << listed.size() << " listed Keras classes generate alone\n";
    if (!testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace unity_test_e2e_listed_operators
