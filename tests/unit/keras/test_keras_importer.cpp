// The Keras importer pass: whole models into a graph, through a test class that claims every
// Keras class a model holds.
#include <any>
#include <filesystem>
#include <functional>
#include <set>
#include <string_view>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/objects/ai_shape.hpp"
#include "unit/keras/keras_test_support.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/subprocess.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::testing_support;

namespace {

// Root of the shared model files. The tests that read from it first check that the file or folder
// they need exists, and skip rather than fail on a machine without it.
const fs::path kModels = CORVANE_SHARED_MODELS;

// Gives {1, 28, 28, 1} as "[1, 28, 28, 1]". The spacing matters, because the result is compared as
// text with the input column of the index.
std::string dims_text(const std::vector<std::int64_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

// "[None, 28, 28, 1]" with the batch of one sample the run computes.
std::string with_batch_one(std::string text) {
    // Only the first "None" is replaced, which is the batch in a text such as "[None, 28, 28, 1]".
    // A text with a fixed batch comes back unchanged.
    const auto at = text.find("None");
    if (at != std::string::npos) text.replace(at, 4, "1");
    return text;
}

}  // namespace

TEST(KerasImporter, TinymaixModelsImportAsTheirIndexRowsSay) {
    if (!fs::exists(kModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    const auto rows = read_keras_index(kModels);
    int files = 0;
    for (const auto& [rel, row] : rows) {
        // rfind with start position 0 can match only at the beginning, so this is a prefix test
        // that keeps the tinymaix rows.
        if (rel.rfind("keras/tinymaix/", 0) != 0) continue;
        SCOPED_TRACE(rel);
        ++files;
        std::set<std::string> classes;
        for (const auto& [c, n] : row.classes) classes.insert(c);
        // The importer below gets a raw pointer to this factory, so the factory is declared first
        // and is destroyed after it.
        const auto factory = any_keras_factory(classes);
        KerasImport import(factory.get());
        import((kModels / rel).string());
        // A fatal assertion inside a called function ends only that function. The test has to ask
        // for it here, before it reads a graph that may not be there.
        if (HasFatalFailure()) return;
        AIGraph& g = import.graph();
        std::map<std::string, int> counted;
        std::vector<std::string> inputs;
        for (const auto& layer : g.get_layers()) {
            // Input layers are counted under the fixed key "InputLayer", and the continue keeps
            // them from being counted a second time by their original type.
            if (layer->is_input()) {
                inputs.push_back(dims_text(layer->get_shapes(Direction::OUTPUT, Implementation::DL).at(0)->get_values()));
                ++counted["InputLayer"];
                continue;
            }
            // A layer without an original type is counted as "?", so it shows up as a difference
            // between the maps instead of going unnoticed.
            ++counted[layer->get_original_layer_type().value_or("?")];
        }
        // Dropout gives no layer.
        std::map<std::string, int> expected = row.classes;
        expected.erase("Dropout");
        EXPECT_EQ(counted, expected);
        // Comparing with a list of one element checks two things at once: the model has exactly
        // one input, and its shape is the one of the index row.
        EXPECT_EQ(inputs, std::vector<std::string>{with_batch_one(row.input)});
        EXPECT_EQ(g.get_output_layers().size(), 1u);
    }
    // Without this count the test would pass with nothing checked if no row matched the prefix.
    EXPECT_EQ(files, 8);
}

namespace {

const fs::path kMakeKeras3 = fs::path(CORVANE_FIXTURES_DIR) / "keras" / "make_keras3.py";

bool have_h5py() {
    // The path is looked up first, so no process is started where the interpreter is absent. The
    // probe then imports numpy as well as h5py.
    if (!fs::exists("/usr/bin/python3")) return false;
    return run_process({"/usr/bin/python3", "-c", "import h5py, numpy"}).ok();
}

// What an import gave, layer by layer: name, class, producers, an input's shape, and for a
// layer with weights the input shapes and the weights its hook saw.
std::vector<std::string> graph_summary(AIGraph& g, bool with_classes) {
    // The lines follow the order of get_layers(), so two graphs with the same layers in another
    // order give different summaries.
    std::vector<std::string> out;
    for (const auto& layer : g.get_layers()) {
        std::string line = layer->get_name();
        // Callers leave the class out when the compared files name the same operation by different
        // classes.
        if (with_classes) line += " " + layer->get_original_layer_type().value_or("");
        line += " <-";
        for (const auto& p : g.get_predecessor_layers(layer)) line += " " + p->get_name();
        if (layer->is_input())
            line += " shape " + dims_text(layer->get_shapes(Direction::OUTPUT, Implementation::DL).at(0)->get_values());
        if (layer->is_attribute("keras_raw")) {
            const ValueMap& raw = layer->get_attribute("keras_raw").as_map();
            // Input shapes are written only for layers that have weights; for the others the line
            // ends after the producers.
            if (!raw.at("weights").as_list().empty()) line += " inputs " + raw.at("input_shapes").repr();
            for (const Value& w : raw.at("weights").as_list()) {
                const NdArray& a = *w.as_array();
                line += fmt::format(" w{}:", shape_str(a.shape()));
                // The raw bytes are hashed so that a summary line stays short while a changed
                // weight still shows. std::hash promises equal results only within one run of the
                // program, which is enough here because the summaries compared are all made in the
                // same run.
                line += std::to_string(std::hash<std::string_view>{}(
                    std::string_view(reinterpret_cast<const char*>(a.bytes()), a.nbytes())));
            }
        }
        out.push_back(line);
    }
    // The outputs come last, after every layer line, so a graph that ends in another layer differs
    // even when its layers agree.
    for (const auto& [layer, slot] : g.get_output_layers()) out.push_back("output " + layer->get_name());
    return out;
}

}  // namespace

TEST(KerasImporter, Keras3FormsOfAModelImportToTheGraphOfTheirSource) {
    if (!fs::exists(kModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    if (!have_h5py()) GTEST_SKIP() << "no python3 with h5py";
    const auto rows = read_keras_index(kModels);
    TempDir work;
    int files = 0;
    for (const auto& [rel, row] : rows) {
        if (rel.rfind("keras/tinymaix/", 0) != 0) continue;
        SCOPED_TRACE(rel);
        // The stem is the file name without folder and extension, placed in the temporary folder:
        // keras/tinymaix/mnist_fc.h5 becomes mnist_fc there. The script gets this stem, and the
        // loop below reads stem.keras and stem.h5.
        const std::string stem = (work.path() / fs::path(rel).stem()).string();
        const auto made = run_process({"/usr/bin/python3", kMakeKeras3.string(), (kModels / rel).string(), stem});
        // The output of the script is printed on failure, since the imports below need both files
        // it writes.
        ASSERT_TRUE(made.ok()) << made.stdout_data << made.stderr_data;
        std::set<std::string> classes;
        for (const auto& [c, n] : row.classes) classes.insert(c);
        // Keras 3 has an Add layer where Keras 2 traced a TFOpLambda.
        if (classes.contains("TFOpLambda")) classes.insert("Add");
        const auto factory = any_keras_factory(classes);
        std::vector<std::vector<std::string>> summaries;
        // The source file comes first, so summaries[0] is the reference for the two Keras 3 forms.
        for (const std::string& file : {(kModels / rel).string(), stem + ".keras", stem + ".h5"}) {
            SCOPED_TRACE(file);
            KerasImport import(factory.get());
            import(file);
            if (HasFatalFailure()) return;
            // With a TFOpLambda in the source the class names differ between the forms, so they
            // are left out. Names, producers, shapes and weights are still compared.
            summaries.push_back(graph_summary(import.graph(), !classes.contains("TFOpLambda")));
            // The Keras 3 flag reaches the hooks.
            for (const auto& layer : import.graph().get_layers()) {
                if (layer->is_attribute("keras_3")) {
                    // The flag must be false for the source file and true for both converted ones.
                    // Layers without the attribute are passed over.
                    EXPECT_EQ(layer->get_attribute("keras_3").as_bool(), file != (kModels / rel).string()) << layer->get_name();
                }
            }
        }
        // Indexes 1 and 2 exist here, because the loop above either adds a summary for each of its
        // three files or leaves the test.
        EXPECT_EQ(summaries[1], summaries[0]);
        EXPECT_EQ(summaries[2], summaries[0]);
        ++files;
    }
    EXPECT_EQ(files, 8);
}

TEST(KerasImporter, RealKeras3ArchivesImport) {
    const fs::path folder = kModels / "keras" / "flownet";
    if (!fs::exists(folder)) GTEST_SKIP() << "shared models absent";
    struct Case {
        const char* file;
        std::vector<std::string> layers;  // "name class <- producers inputs [weight shapes]"
    };
    const std::vector<Case> cases = {
        {"model_25-06.keras",
         {"input_layer InputLayer <- shape [1, 4]", "dense Dense <- input_layer w(4, 64) w(64,)", "dense_1 Dense <- dense w(64, 128) w(128,)",
          "dense_2 Dense <- dense_1 w(128, 64) w(64,)", "dense_3 Dense <- dense_2 w(64, 2) w(2,)", "output dense_3"}},
        {"final_model.keras",
         {"input_layer InputLayer <- shape [1, 2]", "dense Dense <- input_layer w(2, 128) w(128,)",
          "dense_1 Dense <- dense w(128, 64) w(64,)", "leaky_re_lu LeakyReLU <- dense_1", "dense_2 Dense <- leaky_re_lu w(64, 32) w(32,)",
          "leaky_re_lu_1 LeakyReLU <- dense_2", "dense_3 Dense <- leaky_re_lu_1 w(32, 2) w(2,)", "output dense_3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // One set of classes serves both models. InputLayer is not in it, yet each expected list
        // starts with one.
        const auto factory = any_keras_factory({"Dense", "LeakyReLU"});
        KerasImport import(factory.get());
        import((folder / c.file).string());
        if (HasFatalFailure()) return;
        // These lines are built like those of graph_summary, but show weight shapes in place of
        // hashes, so the expected text can be written by hand. A Dense layer from 4 to 64 units
        // reads "w(4, 64) w(64,)".
        std::vector<std::string> got;
        for (const auto& layer : import.graph().get_layers()) {
            std::string line = layer->get_name() + " " + layer->get_original_layer_type().value_or("") + " <-";
            for (const auto& p : import.graph().get_predecessor_layers(layer)) line += " " + p->get_name();
            if (layer->is_input())
                line += " shape " + dims_text(layer->get_shapes(Direction::OUTPUT, Implementation::DL).at(0)->get_values());
            if (layer->is_attribute("keras_raw"))
                for (const Value& w : layer->get_attribute("keras_raw").as_map().at("weights").as_list())
                    line += " w" + shape_str(w.as_array()->shape());
            got.push_back(line);
        }
        for (const auto& [layer, slot] : import.graph().get_output_layers()) got.push_back("output " + layer->get_name());
        EXPECT_EQ(got, c.layers);
    }
}

TEST(KerasImporter, RunsForKerasModelsOnly) {
    struct Case {
        std::vector<std::string> merge_models;
        std::string first_input;
        std::string net_type;
        bool runs;
    };
    // With merge models present, a Keras suffix on one of them or on the first input makes the
    // pass run, whatever the model type: {"a.onnx"} with "m.keras" runs. The suffix is matched by
    // case, so "a.H5" does not count.
    const std::vector<Case> cases = {
        {{}, "m.tflite", "keras", true},  // the model type decides without a merge
        {{}, "m.h5", "tflite", false},
        {{"a.onnx", "b.h5"}, "x", "onnx", true},
        {{"a.onnx", "b.hdf5"}, "x", "onnx", true},
        {{"a.onnx", "b.keras"}, "x", "onnx", true},
        {{"a.onnx"}, "m.keras", "onnx", true},
        {{"a.onnx"}, "m.onnx", "onnx", false},
        {{"a.H5"}, "m.onnx", "onnx", false},
        {{"a.tflite"}, "m.tflite", "tflite", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", fmt::join(c.merge_models, ","), c.first_input, c.net_type));
        // Each case gets its own run, so merge models of an earlier case cannot decide a later
        // one.
        PassRun run;
        run.context().net_type = c.net_type;
        run.context().input_files = {c.first_input};
        for (const auto& m : c.merge_models) run.ir.get_merge_info_instance().merge_models.push_back(m);
        KerasImporter pass;
        pass.initialize(run.ir);
        EXPECT_EQ(pass.has_to_be_executed(), c.runs);
    }
    // A Keras model held in memory is this importer's.
    PassRun run;
    // Neither the model type nor a file name points to Keras here, so only the object in memory
    // can make the pass run.
    run.context().net_type = "onnx";
    run.context().input_files = {"m.onnx"};
    run.ir.get_merge_info_instance().merge_models = {"a.onnx", nullptr};
    // The key 1 is the position of the null entry in merge_models, which ties the object to that
    // slot.
    run.ir.get_merge_info_instance().merge_objects[1] = MergeModelObject{"Functional", "f", std::any()};
    KerasImporter pass;
    pass.initialize(run.ir);
    EXPECT_TRUE(pass.has_to_be_executed());
}

TEST(KerasImporter, MergeRecordsEachKerasFileWithItsKeras3Flag) {
    const fs::path a = kModels / "keras/tinymaix/mnist_fc.h5";
    const fs::path b = kModels / "keras/flownet/model_25-06.keras";
    if (!fs::exists(a) || !fs::exists(b)) GTEST_SKIP() << "shared models absent";
    const auto factory = any_keras_factory({"Flatten", "Dense", "Activation"});
    PassRun run;
    run.context().set_option("generate.merge", true);
    run.context().set_option("generate.ood", true);
    run.context().net_type = "keras";
    run.context().input_files = {a.string()};
    MergeInfo& merge = run.ir.get_merge_info_instance();
    // The foreign model stands between the two Keras files, so the checks below show that results
    // are stored by position in this list and not packed together.
    merge.merge_models = {a.string(), "other.tflite", b.string()};
    // One empty entry for each merge model. The pass is expected to fill slots 0 and 2 and leave
    // slot 1 empty.
    run.ir.get_ood_info_instance().is_keras_3 = {std::nullopt, std::nullopt, std::nullopt};
    KerasImporter pass(factory.get());
    pass.initialize(run.ir);
    ASSERT_TRUE(pass.has_to_be_executed());
    EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);

    ASSERT_TRUE(merge.merge_nets.has_value());
    // The size is asserted before at() is used, and has_value() before that, so a missing result
    // ends the test with a clear message.
    ASSERT_EQ(merge.merge_nets->size(), 3u);
    ASSERT_NE(merge.merge_nets->at(0), nullptr);
    EXPECT_EQ(merge.merge_nets->at(1), nullptr) << "a TFLite model is not this importer's";
    ASSERT_NE(merge.merge_nets->at(2), nullptr);
    EXPECT_EQ(merge.net_types, (std::vector<std::string>{"keras", "", "keras"}));
    // An empty entry differs from false: slot 0 is known not to be Keras 3, while slot 1 was not
    // looked at by this pass.
    EXPECT_EQ(merge.is_keras_3, (std::vector<std::optional<bool>>{false, std::nullopt, true}));
    EXPECT_EQ(run.ir.get_ood_info_instance().is_keras_3, (std::vector<std::optional<bool>>{false, std::nullopt, true}));
    EXPECT_EQ(merge.channel_last_models, (std::vector<std::optional<bool>>{true, std::nullopt, true}));
    // Input, Flatten, Dense, Activation; Input and four Dense.
    EXPECT_EQ(merge.merge_nets->at(0)->get_graph()->size(), 4u);
    EXPECT_EQ(merge.merge_nets->at(2)->get_graph()->size(), 5u);
}
