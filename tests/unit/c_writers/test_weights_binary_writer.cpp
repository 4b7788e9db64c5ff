// Raw weight files: one file per weight buffer holding exactly its bytes, named after the network,
// noted in the buffer record and in the report.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/exceptions.hpp"
#include "passes/pass_registry.hpp"
#include "unit/c_writers/c_writers_fixture.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::CWriterRun;
using corvane::testing_support::slurp;
using json = nlohmann::ordered_json;

namespace corvane {
namespace {

json record(const std::string& bytes) {
    return {{"buffer_data", json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))}, {"other", 7}};
}

std::unique_ptr<AIPass> make_writer(CWriterRun& run) {
    auto pass = pass_class("WeightsBinaryWriter").create();
    pass->initialize(run.ir);
    return pass;
}

TEST(WeightsBinaryWriter, RunsOnlyWhenAskedAndThereAreWeights) {
    struct Case {
        json binary;
        size_t n_weights;
        bool runs;
    } cases[] = {{false, 2, false}, {nullptr, 2, false}, {true, 0, false}, {true, 1, true}, {1, 3, true}};
    for (const auto& c : cases) {
        CWriterRun run;
        if (!c.binary.is_null()) run.context().set_option("generate.binary", c.binary);
        for (size_t i = 0; i < c.n_weights; ++i) run.solution().get_weights().push_back(record("ab"));
        EXPECT_EQ(make_writer(run)->has_to_be_executed(), c.runs) << c.binary << " " << c.n_weights;
    }
}

TEST(WeightsBinaryWriter, OneBufferOneFileNamedAfterTheNetwork) {
    CWriterRun run;
    run.context().set_option("generate.binary", true);
    run.solution().get_c_config()["net_name"] = "mnist";
    const std::string bytes("\x00\x01\xff\x7f\x80\n\r", 7);
    run.solution().get_weights().push_back(record(bytes));
    // An older file of the same name is replaced, not appended to.
    std::ofstream(run.out / "mnist_data.bin") << "stale content that is longer";
    auto pass = make_writer(run);
    ASSERT_TRUE(pass->has_to_be_executed());
    EXPECT_EQ(pass->exec(), AIPassOutcome::SUCCESS);
    EXPECT_EQ(slurp(run.out / "mnist_data.bin"), bytes);
    EXPECT_EQ(run.solution().get_weights()[0]["buffer_file_bin"], "mnist_data.bin");
    EXPECT_EQ(run.solution().get_weights()[0]["other"], 7);
    EXPECT_EQ(run.report().generated_files(), std::vector<std::string>{(run.out / "mnist_data.bin").string()});
    // No temporary file is left beside the outputs.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(run.out)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST(WeightsBinaryWriter, SeveralBuffersAreNumberedInListOrder) {
    CWriterRun run;
    run.context().set_option("generate.binary", true);
    run.solution().get_c_config()["net_name"] = "net";
    const std::vector<std::string> contents = {"first", "", std::string(70000, '\x5a')};
    for (const auto& c : contents) run.solution().get_weights().push_back(record(c));
    EXPECT_EQ(make_writer(run)->exec(), AIPassOutcome::SUCCESS);
    std::vector<std::string> expected_paths;
    for (size_t i = 0; i < contents.size(); ++i) {
        const std::string name = "net_data_000" + std::to_string(i) + ".bin";
        EXPECT_EQ(slurp(run.out / name), contents[i]) << name;
        EXPECT_EQ(fs::file_size(run.out / name), contents[i].size());
        EXPECT_EQ(run.solution().get_weights()[i]["buffer_file_bin"], name);
        expected_paths.push_back((run.out / name).string());
    }
    EXPECT_EQ(run.report().generated_files(), expected_paths);
}

TEST(WeightsBinaryWriter, ValidateWithAWorkspaceWritesIntoItsGeneratedFolder) {
    for (const bool with_workspace : {true, false})
        for (const std::string command : {"VALIDATE", "GENERATE"}) {
            CWriterRun run;
            run.context().set_option("generate.binary", true);
            run.context().set_option("general.command", command);
            run.solution().get_c_config()["net_name"] = "n";
            run.solution().get_weights().push_back(record("xy"));
            const fs::path generated = fs::path(run.context().get_inspector_path()) / "generated";
            if (with_workspace) fs::create_directories(generated);
            make_writer(run)->exec();
            const fs::path expected = (with_workspace && command == "VALIDATE") ? generated : run.out;
            EXPECT_EQ(slurp(expected / "n_data.bin"), "xy") << command << " " << with_workspace;
        }
}

// A workspace of the run's own goes with the run: the file the report names goes to the output
// folder instead.
TEST(WeightsBinaryWriter, ValidateWithAWorkspaceOfTheRunsOwnWritesIntoTheOutputFolder) {
    CWriterRun run;
    run.context().set_option("generate.binary", true);
    run.context().set_option("general.command", "VALIDATE");
    run.solution().get_c_config()["net_name"] = "n";
    run.solution().get_weights().push_back(record("xy"));
    const fs::path work = run.out / "own" / "workspace";
    fs::create_directories(work / "generated");
    run.context().set_inspector_path(work.string(), std::make_shared<int>(0));
    make_writer(run)->exec();
    EXPECT_EQ(slurp(run.out / "n_data.bin"), "xy");
    EXPECT_TRUE(fs::is_empty(work / "generated"));
    EXPECT_EQ(run.report().generated_files(), std::vector<std::string>{(run.out / "n_data.bin").string()});
}

TEST(WeightsBinaryWriter, BadRecordsStopAtTheirPlace) {
    CWriterRun run;
    run.context().set_option("generate.binary", true);
    run.solution().get_c_config()["net_name"] = "net";
    run.solution().get_weights().push_back(record("ok"));
    run.solution().get_weights().push_back(json{{"buffer_data", "not bytes"}});
    run.solution().get_weights().push_back(record("never"));
    EXPECT_THROW(make_writer(run)->exec(), AssertionError);
    EXPECT_EQ(slurp(run.out / "net_data_0000.bin"), "ok");
    EXPECT_EQ(run.solution().get_weights()[0]["buffer_file_bin"], "net_data_0000.bin");
    EXPECT_FALSE(run.solution().get_weights()[1].contains("buffer_file_bin"));
    EXPECT_FALSE(fs::exists(run.out / "net_data_0002.bin"));
    EXPECT_EQ(run.report().generated_files().size(), 1u);
}

TEST(WeightsBinaryWriter, ANameThatIsNoCIdentifierWritesNothing) {
    for (const std::string name : {"../up", "a/b", "", "9lives", "has space"}) {
        CWriterRun run;
        run.context().set_option("generate.binary", true);
        run.solution().get_c_config()["net_name"] = name;
        run.solution().get_weights().push_back(record("x"));
        try {
            make_writer(run)->exec();
            ADD_FAILURE() << "accepted " << name;
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("is not a C identifier"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(fs::is_empty(run.out)) << name;
        EXPECT_TRUE(run.report().generated_files().empty());
    }
}

TEST(WeightsBinaryWriter, MissingNetNameAndMissingFolder) {
    {
        CWriterRun run;
        run.context().set_option("generate.binary", true);
        run.solution().get_weights().push_back(record("x"));
        EXPECT_THROW(make_writer(run)->exec(), KeyError);
    }
    {
        CWriterRun run;
        run.context().set_option("generate.binary", true);
        run.context().set_option("general.output_dir", (run.out / "missing").string());
        run.solution().get_c_config()["net_name"] = "net";
        run.solution().get_weights().push_back(record("x"));
        try {
            make_writer(run)->exec();
            ADD_FAILURE() << "wrote into a missing folder";
        } catch (const OSError& e) {
            EXPECT_NE(std::string(e.what()).find("net_data.bin"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(run.solution().get_weights()[0].contains("buffer_file_bin"));
        EXPECT_TRUE(run.report().generated_files().empty());
    }
}

}  // namespace
}  // namespace corvane
