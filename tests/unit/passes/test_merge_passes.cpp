// The passes of a merged run: when they run, what they refuse before any work, how the merge
// description file is checked, and the element-type names a merge reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/base/merge_info.hpp"
#include "passes/frontend/merge/merge_passes.hpp"
#include "passes/pass_registry.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing_support::message_of;
using corvane::testing_support::PassRun;
using corvane::testing_support::TempDir;

namespace {

// No merge option is set here, so each pass must decline after initialisation and log its reason.
TEST(MergePasses, APlainRunSkipsEveryMergePassAndSaysWhy) {
    for (const char* name : {"ModelAndParamIdentifier", "JsonMergeInterpreter", "Merge", "ConcatenateOutputs"}) {
        SCOPED_TRACE(name);
        PassRun plain;
        // Debug output has to be on before the pass is initialised, as the skip line is looked up
        // in the console text afterwards.
        plain.debug_all();
        plain.context().input_files = {"m.tflite"};
        auto pass = pass_class(name).create();
        pass->initialize(plain.ir);
        EXPECT_FALSE(pass->has_to_be_executed());
        // The search ends at the colon after "not asked for", so the wording of the reason that
        // follows can change freely.
        EXPECT_NE(plain.console.text().find(std::string(name) + ": skipped, not asked for: "), std::string::npos)
            << plain.console.text();
    }
}

// What a merged run refuses before it imports anything: each with its error kind and text.
TEST(MergePasses, RefusalsBeforeAnyWork) {
    TempDir dir;
    const fs::path conf = dir.path() / "merge.json";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a pass opens it. The description itself is well formed; its fault is Output_model 3,
    // since a run with two models has only the numbers 0 and 1.
    std::ofstream(conf) << R"({"generate": {"merge": true}, "merge": {"inputs": [{"Input_model": 0, "Input_layer": 0}],
        "outputs": [{"Output_model": 3, "Output_layer": 0}]}})";
    const fs::path broken = dir.path() / "broken.json";
    // This parses as JSON, so the expected "Invalid JSON contents" is about the values it holds
    // and not about its syntax.
    std::ofstream(broken) << R"({"generate": {"merge": true}, "merge": {"inputs": [{"Input_model": -1, "Input_layer": 0}], "outputs": []}})";
    struct Case {
        std::string name, pass;
        std::vector<std::string> models;
        std::string conf;  // general.conf ("" : none)
        // The kind is the exception's class name, and the text is a part of its message that must
        // appear.
        std::string kind, text;
    };
    const std::string no_description = "generate.merge needs a merge description (--conf)";
    // The rows for ModelAndParamIdentifier with a description use the file that names model 3, yet
    // expect errors about the model list: that pass must refuse a single model or a .pb file
    // before the description's model numbers matter.
    const std::vector<Case> cases = {
        {"identifier without description", "ModelAndParamIdentifier", {"a.tflite", "b.tflite"}, "", "ValParamError",
         no_description},
        {"interpreter without description", "JsonMergeInterpreter", {"a.tflite", "b.tflite"}, "", "ValParamError",
         no_description},
        {"merge without description", "Merge", {"a.tflite", "b.tflite"}, "", "ValParamError", no_description},
        {"one model", "ModelAndParamIdentifier", {"a.tflite"}, conf.string(), "ValParamError",
         "a merge needs two or more models (-m), got 1"},
        {"unknown kind", "ModelAndParamIdentifier", {"a.tflite", "b.pb"}, conf.string(), "ValParamError",
         "b.pb: a merge takes .tflite, .onnx and Keras (.h5, .hdf5, .keras) models only"},
        {"description names a missing model", "JsonMergeInterpreter", {"a.tflite", "b.tflite"}, conf.string(),
         "ValParamError",
         "merge description " + conf.string() + ": Output_model 3 names no model (the run has 2 models, -m)"},
        {"description breaks the schema", "JsonMergeInterpreter", {"a.tflite", "b.tflite"}, broken.string(),
         "ValParamError", "merge description " + broken.string() + ": Invalid JSON contents"},
        {"description file missing", "JsonMergeInterpreter", {"a.tflite", "b.tflite"}, (dir.path() / "none.json").string(),
         "ValParamError", "merge description " + (dir.path() / "none.json").string() + ": cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PassRun run;
        run.context().set_option("generate.merge", true);
        // An empty string leaves the option unset, which is the state the rows without a
        // description need.
        if (!c.conf.empty()) run.context().set_option("general.conf", c.conf);
        run.context().input_files = c.models;
        // The interpreter checks model numbers against merge_models, which ModelAndParamIdentifier
        // fills in a full run. That pass is not executed here, so the list is filled by hand;
        // without it the text "the run has 2 models" could not come out.
        if (c.pass == "JsonMergeInterpreter")
            for (const auto& m : c.models) run.ir.get_merge_info_instance().merge_models.push_back(m);
        auto pass = pass_class(c.pass).create();
        pass->initialize(run.ir);
        // The pass must still want to run: the refusal belongs to exec, and a pass that quietly
        // skipped itself would hide the user's mistake.
        ASSERT_TRUE(pass->has_to_be_executed());
        try {
            pass->exec();
            ADD_FAILURE() << "no error";
        } catch (const QvmAiException& e) {
            // The catch takes the base class, so the exact kind is checked by name.
            EXPECT_EQ(e.class_name(), c.kind);
            // The text may stand in either what() or str(), and only as a part, so prefixes such
            // as an error code are not fixed by this test.
            EXPECT_EQ(std::string(e.what()).find(c.text) != std::string::npos || e.str().find(c.text) != std::string::npos,
                      true)
                << e.str();
        } catch (const NotImplementedError& e) {
            EXPECT_EQ(c.kind, "NotImplementedError");
            EXPECT_EQ(e.message(), c.text);
        }
    }
}

// Runs the two passes that prepare a merge on one representation and checks that the description's
// structure arrives unchanged in MergeInfo.
TEST(MergePasses, TheDescriptionFillsTheMergeInformation) {
    TempDir dir;
    const fs::path conf = dir.path() / "merge.json";
    // The first input is a list of two entries, one merged input that feeds models 0 and 1, while
    // the second is a single object. Code that reads merge_inputs must handle both forms.
    std::ofstream(conf) << R"({"generate": {"merge": true}, "merge": {
        "inputs": [[{"Input_model": 0, "Input_layer": 0}, {"Input_model": 1, "Input_layer": 0}], {"Input_model": 2, "Input_layer": 1}],
        "outputs": [{"Output_model": 2, "Output_layer": 0}, {"Output_model": 0, "Output_layer": 1}],
        "connections": [[{"Output_model": 1, "Output_layer": 0}, {"Input_model": 2, "Input_layer": 0}]]}})";
    PassRun run;
    run.context().set_option("generate.merge", true);
    run.context().set_option("general.conf", conf.string());
    run.context().input_files = {"a.tflite", "b.onnx", "c.tflite"};
    // The order matters: the identifier records the models first, and the interpreter then
    // resolves the description's model numbers against them.
    for (const char* name : {"ModelAndParamIdentifier", "JsonMergeInterpreter"}) {
        auto pass = pass_class(name).create();
        pass->initialize(run.ir);
        ASSERT_TRUE(pass->has_to_be_executed());
        pass->exec();
    }
    const MergeInfo& info = run.ir.get_merge_info_instance();
    // The models keep the order of input_files, because a model's position is the number the
    // description uses: 2 means c.tflite.
    EXPECT_EQ(info.merge_models, nlohmann::ordered_json::parse(R"(["a.tflite", "b.onnx", "c.tflite"])"));
    // The pair counts as one merged input, so three layer references give two entries.
    EXPECT_EQ(info.merge_inputs.size(), 2u);
    EXPECT_TRUE(info.merge_inputs[0].is_array());
    EXPECT_EQ(info.merge_inputs[1].at("Input_layer"), 1);
    // Outputs keep the description's order and are not sorted by model: model 2 comes before model
    // 0.
    EXPECT_EQ(info.merge_outputs[0].at("Output_model"), 2);
    EXPECT_EQ(info.merge_outputs[1].at("Output_layer"), 1);
    ASSERT_EQ(info.merge_connections.size(), 1u);
    // In a connection the producing output stands at index 0 and the consuming input at index 1.
    EXPECT_EQ(info.merge_connections[0][1].at("Input_model"), 2);
}

// Matching is by exact spelling: "float32" and "FLOAT" are known, but "Float32" is not. Unknown
// and empty names give an empty optional instead of an exception, so a caller has to test the
// result before using it.
TEST(MergePasses, ElementTypeNamesIncludeUnsignedAndHalfTypes) {
    struct Case {
        const char* name;
        std::optional<DType> type;
    };
    const Case cases[] = {
        {"tensor(float)", DType::Float32}, {"float32", DType::Float32}, {"FLOAT", DType::Float32},
        {"tensor(double)", DType::Float64}, {"DOUBLE", DType::Float64}, {"tensor(int8)", DType::Int8},
        {"INT8", DType::Int8},              {"int64", DType::Int64},     {"tensor(bool)", DType::Bool},
        {"tensor(uint8)", DType::UInt8},    {"uint8", DType::UInt8},     {"UINT16", DType::UInt16},
        {"tensor(float16)", DType::Float16}, {"float16", DType::Float16}, {"tensor(string)", std::nullopt},
        {"Float32", std::nullopt},          {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Merge::_convert_to_numpy_dtype(c.name), c.type) << c.name;
}

}  // namespace
