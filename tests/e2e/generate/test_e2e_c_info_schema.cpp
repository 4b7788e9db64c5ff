// The deployment-info files that real runs write follow the schema other tools read them by:
// generate's <name>_c_info.json (also with compressed weights, whose buffers carry a codebook)
// and validate's <name>_c_info_valid.json, patched with the run's execution and metrics.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/run_program.hpp"
#include "utilities/json_schema_validator.hpp"

namespace fs = std::filesystem;

TEST(DeploymentInfo, TheFilesOfRealRunsFollowTheSchema) {
    const fs::path models = fs::path(CORVANE_SHARED_MODELS) / "tflite";
    if (!fs::exists(models / "tinymaix/mnist_valid_f.tflite")) GTEST_SKIP() << "no shared models";
    const corvane::JsonSchemaValidator schema(fs::path(CORVANE_SOURCE_DIR) / "schemas" / "c_info.schema.json");
    const fs::path work = fs::temp_directory_path() / ("corvane_cinfo_" + std::to_string(::getpid()));
    fs::remove_all(work);
    struct Run {
        const char* command;
        const char* model;
        std::vector<std::string> options;
        const char* file;
    };
    const std::vector<Run> runs = {
        {"generate", "tflite-micro/hello_world_int8.tflite", {}, "network_c_info.json"},
        {"generate", "tinymaix/mnist_valid_f.tflite", {"-c", "high"}, "network_c_info.json"},
        {"validate", "tinymaix/mnist_resnet_q.tflite", {}, "network_c_info_valid.json"},
    };
    int k = 0;
    for (const Run& r : runs) {
        SCOPED_TRACE(std::string(r.command) + " " + r.model);
        const fs::path out = work / std::to_string(k++);
        std::vector<std::string> args = {r.command, "-m", (models / r.model).string(), "--target", "pelmoh7",
                                         "-o", (out / "o").string(), "-w", (out / "w").string()};
        args.insert(args.end(), r.options.begin(), r.options.end());
        const auto run = corvane::testing_support::run_program(CORVANE_PROGRAM, args);
        ASSERT_EQ(run.status, 0) << run.out;
        std::ifstream in(out / "o" / r.file);
        ASSERT_TRUE(in) << r.file;
        const auto doc = nlohmann::ordered_json::parse(in);
        EXPECT_NO_THROW(schema.validate(doc));
        bool codebook = false;
        for (const auto& b : doc.at("buffers"))
            codebook = codebook || b.value("format", nlohmann::ordered_json()).dump().find("lut_") != std::string::npos;
        EXPECT_EQ(codebook, !r.options.empty());
        if (std::string(r.command) == "validate") {
            EXPECT_FALSE(doc.at("validation").empty());
        }
    }
    fs::remove_all(work);
}
