// Custom layers: missing C functions give a reference file that compiles (and an E010 for
// validate); implemented ones get the user's C files copied, never onto themselves.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "passes/backend/c_writers/custom_layers_checker.hpp"
#include "passes/pass_registry.hpp"
#include "unit/c_writers/c_writers_fixture.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::CWriterRun;
using corvane::testing_support::kStrictC;
using corvane::testing_support::run_logged;
using corvane::testing_support::slurp;
using corvane::testing_support::stand_in;

namespace corvane {
namespace {

// Run with a small network, in -> my_layer (id 3) -> Conv-1 (id 7), whose layers ask for three
// user functions: two for my_layer and one for Conv-1. No user file is registered at first, so a
// bare CustomRun means that all three are missing.
struct CustomRun : CWriterRun {
    CustomRun() {
        // Replaces the base's "network"; the expected names of the reference file,
        // net_custom_layers.c and its _copy form, start with it.
        context().set_option("general.name", "net");
        auto net = make_owned<AINetwork>("net");
        graph = net->add_graph(&context(), "main", true);
        auto in = stand_in("in", AILayerType::INPUT);
        graph->add_layer(in);
        auto c1 = custom("my_layer", 3, {"custom_init_my", "custom_forward_my"});
        graph->add_layer(c1, {{in, 0}});
        graph->add_layer(custom("Conv-1", 7, {"custom_forward_conv"}), {{c1, 0}});
        ir.set_network(std::move(net));
        ir.set_custom_layers_info(make_owned<CustomLayersInformation>());
    }
    // The first three slots of c_functions hold forward_custom and two empty names, and the user's
    // names follow. The tests expect only these later ones to be reported or declared as missing.
    static std::shared_ptr<testing_support::StandInLayer> custom(const std::string& name, std::int64_t id,
                                                                 std::vector<std::string> functions) {
        auto l = stand_in(name, AILayerType::CUSTOM);
        l->c_functions = {"forward_custom", "", ""};
        l->c_functions.insert(l->c_functions.end(), functions.begin(), functions.end());
        l->set_original_id(id);
        return l;
    }
    // Makes a new pass object through the registry, already initialised on this run's
    // representation.
    std::unique_ptr<AIPass> checker() {
        auto p = pass_class("CustomLayersChecker").create();
        p->initialize(ir);
        return p;
    }
    // Writes the C text and registers its path exactly as spelled, so a `dir` holding ".." stays
    // unnormalised. The temporary stream closes at the end of its statement, which finishes the
    // file before the path is registered.
    fs::path user_file(const fs::path& dir, const std::string& body) {
        fs::create_directories(dir);
        const fs::path f = dir / "user_layers.c";
        std::ofstream(f) << body;
        ir.get_custom_layers_info()->add_custom_layer_c_file(f.string());
        return f;
    }
    std::shared_ptr<AIGraph> graph;
};

// Must define each function that CustomRun's layers name; one left out would send the copy test
// down the missing-function path.
const char* kAllThree =
    "#include \"ai_layers.h\"\nvoid custom_init_my(ai_layer* layer) { (void)layer; }\n"
    "void custom_forward_my(ai_layer* layer) { (void)layer; }\nvoid custom_forward_conv(ai_layer* layer) { (void)layer; }\n";

TEST(CustomLayersChecker, MacroNamesAreCIdentifiers) {
    // Letters turn to upper case, and characters that C does not allow in a name turn to
    // underscores: "a.b/c d" gives A_B_C_D between the fixed prefix and _ID.
    struct Case {
        const char* name;
        const char* macro;
    } cases[] = {{"my_layer", "AI_LAYER_CUSTOM_MY_LAYER_ID"},
                 {"Conv-1", "AI_LAYER_CUSTOM_CONV_1_ID"},
                 {"a.b/c d", "AI_LAYER_CUSTOM_A_B_C_D_ID"}};
    for (const auto& c : cases) EXPECT_EQ(CustomLayersChecker::_name_to_macro(c.name), c.macro);
}

TEST(CustomLayersChecker, RunsOnlyWithCustomLayersAndNotForTargetValidation) {
    {
        CustomRun run;
        EXPECT_TRUE(run.checker()->has_to_be_executed());
    }
    {
        CustomRun run;
        // CWriterRun sets the command to GENERATE, so the mode alone must not switch the pass off;
        // the next block adds VALIDATE and expects it to.
        run.context().set_option("validate.mode", "TARGET");
        EXPECT_TRUE(run.checker()->has_to_be_executed()) << "target mode of another command";
    }
    {
        CustomRun run;
        run.context().set_option("validate.mode", "TARGET");
        run.context().set_option("general.command", "VALIDATE");
        EXPECT_FALSE(run.checker()->has_to_be_executed());
    }
    {
        // The custom-layer information is present but the graph holds only an input, so the pass
        // has to decline for want of a custom layer.
        CWriterRun run;
        auto net = make_owned<AINetwork>("net");
        net->add_graph(&run.context(), "main", true)->add_layer(stand_in("in", AILayerType::INPUT));
        run.ir.set_network(std::move(net));
        run.ir.set_custom_layers_info(make_owned<CustomLayersInformation>());
        auto p = pass_class("CustomLayersChecker").create();
        p->initialize(run.ir);
        EXPECT_FALSE(p->has_to_be_executed());
    }
}

TEST(CustomLayersChecker, MissingFunctionsGiveAReferenceFileThatCompiles) {
    CustomRun run;
    // One of the three is implemented by the user.
    run.user_file(run.out / "user", "void custom_init_my(ai_layer* layer) { (void)layer; }\n");
    std::ofstream(run.out / "net_custom_layers.c") << "taken";  // the name is taken: a new one is chosen
    auto p = run.checker();
    ASSERT_TRUE(p->has_to_be_executed());
    // SUCCESS goes with a newly written reference file; the tests with nothing missing expect
    // UNCHANGED, even when a user file was copied.
    EXPECT_EQ(p->exec(), AIPassOutcome::SUCCESS);
    const fs::path ref = run.out / "net_custom_layers_copy.c";
    ASSERT_TRUE(fs::exists(ref));
    EXPECT_EQ(slurp(run.out / "net_custom_layers.c"), "taken");
    EXPECT_EQ(run.report().generated_files(), std::vector<std::string>{ref.string()});
    const std::string text = slurp(ref);
    EXPECT_NE(text.find("#define AI_LAYER_CUSTOM_CONV_1_ID (7)"), std::string::npos) << text;
    // Macros cover both layers, with their original ids, even though part of my_layer is
    // implemented.
    EXPECT_NE(text.find("#define AI_LAYER_CUSTOM_MY_LAYER_ID (3)"), std::string::npos) << text;
    EXPECT_NE(text.find("void custom_forward_my(ai_layer* layer)"), std::string::npos) << text;
    EXPECT_EQ(text.find("void custom_init_my(ai_layer* layer)"), std::string::npos) << "implemented by the user";
    EXPECT_FALSE(fs::exists(run.out / "user_layers.c")) << "user files are not copied when some are missing";
    // Stands after the text checks, so these still count on a machine without a compiler.
    if (!corvane::testing_support::have_tool("cc")) GTEST_SKIP() << "no C compiler";
    std::string log;
    // Compiled only, not linked. -Werror in the strict flags makes a warning in the generated text
    // fail the test.
    EXPECT_EQ(run_logged("cc " + kStrictC + " -c -I'" + std::string(CORVANE_SOURCE_DIR) + "/runtime/include' '" +
                             ref.string() + "' -o '" + (run.out / "ref.o").string() + "'",
                         log),
              0)
        << log << text;
}

TEST(CustomLayersChecker, ValidateStopsWithTheMissingDeclarations) {
    CustomRun run;
    run.context().set_option("general.command", "VALIDATE");
    auto p = run.checker();
    ASSERT_TRUE(p->has_to_be_executed());
    try {
        p->exec();
        ADD_FAILURE() << "validate went on";
    } catch (const InvalidCustomLayerImplementation& e) {
        // With no user file all three declarations are listed, in graph order and then in each
        // layer's own order.
        EXPECT_EQ(std::string(e.what()),
                  "E010(InvalidCustomLayerImplementation): Could not validate the network due to missing custom layer "
                  "implementations:\n  void custom_init_my(ai_layer* layer); void custom_forward_my(ai_layer* layer); "
                  "void custom_forward_conv(ai_layer* layer);\nA reference C file net_custom_layers.c has been "
                  "generated in " + run.out.string());
    }
    // The file has to be written before the exception leaves exec(), since the message points the
    // user to it.
    EXPECT_TRUE(fs::exists(run.out / "net_custom_layers.c"));
}

TEST(CustomLayersChecker, ImplementedFunctionsCopyTheUserFiles) {
    {
        CustomRun run;
        const fs::path f = run.user_file(run.out / "user", kAllThree);
        auto p = run.checker();
        ASSERT_TRUE(p->has_to_be_executed());
        EXPECT_EQ(p->exec(), AIPassOutcome::UNCHANGED);
        EXPECT_EQ(slurp(run.out / "user_layers.c"), kAllThree);
        EXPECT_EQ(run.report().generated_files(), std::vector<std::string>{(run.out / "user_layers.c").string()});
        EXPECT_FALSE(fs::exists(run.out / "net_custom_layers.c"));
    }
    {
        // The user's file already lies in the output folder, named by another path text.
        CustomRun run;
        // out/sub/../user_layers.c and out/user_layers.c are one file under two spellings, so a
        // comparison of path texts would not notice. The text read back must still be whole.
        run.user_file(run.out / "sub" / "..", kAllThree);
        auto p = run.checker();
        ASSERT_TRUE(p->has_to_be_executed());
        EXPECT_EQ(p->exec(), AIPassOutcome::UNCHANGED);
        EXPECT_EQ(slurp(run.out / "user_layers.c"), kAllThree) << "copied onto itself";
        // Not written, but built with the network all the same (left out, the link failed).
        EXPECT_EQ(run.report().generated_files(), std::vector<std::string>{(run.out / "user_layers.c").string()});
    }
}

}  // namespace
}  // namespace corvane
