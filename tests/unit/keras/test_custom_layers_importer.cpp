// The import pass of the custom-layer description (--custom): it runs only when the run names a
// description, fills the run's registry from it (made when the run has none) and registers the C
// files the descriptions name; what it refuses stops with the reader's error and text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/exceptions.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "passes/frontend/custom_layers_importer.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/files.hpp"
#include "unit/support/pass_test_support.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing_support::message_of;
using corvane::testing_support::PassRun;
using corvane::testing_support::TempDir;

namespace {

TEST(CustomLayersImporterPass, RunsOnlyForADescriptionAndFillsTheRunsRegistry) {
    {
        PassRun plain;
        CustomLayersImporter pass;
        pass.initialize(plain.ir);
        EXPECT_FALSE(pass.has_to_be_executed());
    }
    TempDir dir;
    std::ofstream(dir.path() / "impl.c") << "void custom_forward_myabs(void* layer) { (void)layer; }\n";
    const fs::path description = dir.path() / "custom.json";
    std::ofstream(description) << R"({"MyAbs": {"op": "tf.math.abs", "c": "impl.c"}, "MyNet": {"python": "net.py"}})";
    PassRun run;
    run.context().set_option("general.custom", description.string());
    ASSERT_EQ(run.ir.get_custom_layers_info(), nullptr);
    CustomLayersImporter pass;
    pass.initialize(run.ir);
    ASSERT_TRUE(pass.has_to_be_executed());
    pass.exec();
    const CustomLayersInformation* info = run.ir.get_custom_layers_info();
    ASSERT_NE(info, nullptr);
    const auto abs = info->get_layer_equivalences("tf.math.abs");
    ASSERT_EQ(abs.size(), 1u);
    EXPECT_EQ(abs[0].first, "MyAbs");
    EXPECT_TRUE(info->get_user_custom_objects().contains("MyNet"));
    EXPECT_EQ(info->get_custom_layer_c_files(), std::vector<std::string>{(dir.path() / "impl.c").string()});
    EXPECT_FALSE(info->is_incomplete_model());
}

TEST(CustomLayersImporterPass, RefusedDescriptionsStopWithTheirReason) {
    TempDir dir;
    struct Row {
        std::string name, text, said;
    };
    const fs::path absent = dir.path() / "nowhere" / "x.c";
    const std::vector<Row> rows = {
        {"missing", "", (dir.path() / "missing.json").string() + " not found"},
        {"op", R"({"L": {"op": "tf.math.nonesuch"}})", "tf.math.nonesuch is not supported in custom layer"},
        // An absolute path is not checked while reading; the C file registration checks it.
        {"absolute", R"({"L": {"op": "tf.math.abs", "c": ")" + absent.string() + R"("}})",
         "custom layer L: " + absent.string() + " not found"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path description = dir.path() / (r.name + ".json");
        if (!r.text.empty()) std::ofstream(description) << r.text;
        PassRun run;
        run.context().set_option("general.custom", description.string());
        CustomLayersImporter pass;
        pass.initialize(run.ir);
        ASSERT_TRUE(pass.has_to_be_executed());
        EXPECT_EQ(message_of<InvalidCustomLayerImplementation>([&] { pass.exec(); }), r.said);
    }
}

}  // namespace
