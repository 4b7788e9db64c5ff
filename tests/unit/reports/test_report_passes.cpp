// The report pass: the deployment-info JSON patched and written, the summary on the log and
// the whole text report file, on the fixture pair.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "passes/ai_pass_factory_qvm_ai.hpp"
#include "passes/backend/reports/reports_generator.hpp"
#include "passes/backend/reports/summary_displayer.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/report_fixture.hpp"
#include "utilities/c_info/c_info_data.hpp"
#include "utilities/json_schema_validator.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing_support::message_of;
using corvane::testing_support::NetFixture;
using corvane::testing_support::kNetCGraphSection;
using corvane::testing_support::kNetComplexitySections;
using corvane::testing_support::kNetRunSummaryHead;
using corvane::testing_support::kNetRunSummaryTail;
using json = nlohmann::ordered_json;

namespace {

using corvane::testing_support::slurp;

TEST(ReportPasses, ReportReadsTheNpuFlagThePassFactorySets) {
    // The option name is defined on both sides, once in the report and once in the pass factory.
    // If one changed alone, the flag the factory sets would no longer reach the report. Wrapping
    // one side in string_view makes this a comparison of the text, not of addresses.
    EXPECT_EQ(std::string_view(Report::kOzmirnRtOption), kOzmirnRtOption);
}

TEST(ReportPasses, ReportFileNameStaysInTheOutputFolder) {
    // The command goes into the name in lower case. The names refused below either carry a folder
    // part, are empty or are "..", so they could lead elsewhere or leave no proper file name.
    EXPECT_EQ(ReportsGenerator::report_file_name("Net", "GENERATE"), "Net_generate_report.txt");
    for (const char* bad : {"../net", "/tmp/net", "sub/net", "", ".."})
        EXPECT_EQ(message_of<ValueError>([&] { ReportsGenerator::report_file_name(bad, "GENERATE"); }),
                  fmt::format("the run name '{}' would put the report outside the output folder", bad))
            << bad;
}

TEST(ReportPasses, GenerateWritesTheJsonAndTheTextReport) {
    NetFixture f;
    f.context().set_option("general.report", true);
    // Only the names are recorded; the test creates neither file. They come back in the order
    // given as the last section of the text report, with the count 2.
    f.report->append_generated_file("corvane_report_x/net.c");
    f.report->append_generated_file("corvane_report_x/net_data.c");
    f.build_and_update();
    // Pinned before exec and released right after it, because the Created date line of the report
    // is compared literally.
    gu::set_fixed_timestamp("2026-12-19 10:00:00");
    ReportsGenerator pass;
    pass.initialize(f.ir);
    pass.exec();
    gu::set_fixed_timestamp("");

    const fs::path json_file = f.report->json_file;
    JsonSchemaValidator(fs::path(CORVANE_SOURCE_DIR) / "schemas" / "c_info.schema.json").validate(json_file);
    const json written = json::parse(slurp(json_file));
    // The figure agrees with the table below: the two layers take 124 and 2,600 bytes, together
    // 2,724. The macc total adds up the same way, 6,912 + 2,570 = 9,482.
    EXPECT_EQ(written["memory_footprint"]["weights"], 2724);
    EXPECT_EQ(written["memory_footprint"]["series"], "generic");
    // The whole file is compared, trailing spaces included, so a change in one column width
    // already breaks it. The output dir row carries this test's own name and so is spelled out
    // here, between the shared head and tail.
    EXPECT_EQ(slurp(f.dir / "net_generate_report.txt"),
              std::string("\n"
              "Created date          : 2026-12-19 10:00:00\n"
              "Parameters            : generate -m net.tflite -n net\n"
              "\n") +
              kNetRunSummaryHead +
              std::string("output dir         :   corvane_report_GenerateWritesTheJsonAndTheTextReport                          \n") +
              kNetRunSummaryTail +
              std::string(
              "\n"
              "Model name - net.tflite\n"
              "------ ---------------------------------- ------------------- ------------- ------- -------------- --- -------- -------- -------------- \n"
              "m_id   layer (type,original)              oshape              param/size       macc   connected to   | c_size   c_macc   c_type         \n"
              "------ ---------------------------------- ------------------- ------------- ------- -------------- --- -------- -------- -------------- \n"
              "0      input_0 (Input, INPUT)             [b:1,h:8,w:8,c:3]                                          |                   \n"
              "------ ---------------------------------- ------------------- ------------- ------- -------------- --- -------- -------- -------------- \n"
              "1      conv2d_1 (Conv2D, CONV_2D)         [b:1,h:8,w:8,c:4]   112/124         6,912        input_0   |                   Conv2D_[0]     \n"
              "------ ---------------------------------- ------------------- ------------- ------- -------------- --- -------- -------- -------------- \n"
              "2      dense_2 (Dense, FULLY_CONNECTED)   [b:1,c:10]          2,570/2,600     2,570       conv2d_1   |                   Dense_[o][1]   \n"
              "------ ---------------------------------- ------------------- ------------- ------- -------------- --- -------- -------- -------------- \n"
              "model/c-model: macc=9,482/9,482  weights=2,724/2,724  activations=--/512 io=--/0\n"
              "\n") +
              kNetCGraphSection +
              std::string("\n\n\n") + kNetComplexitySections +
              std::string(
              "\n"
              "Generated files (2)\n"
              "----------------------------- \n"
              "corvane_report_x/net.c        \n"
              "corvane_report_x/net_data.c   \n"));
}

}  // namespace

namespace {

TEST(ReportPasses, SummaryDisplayerSectionsByCommand) {
    struct Case {
        const char* cmd;
        int verbosity;
        const char* details;
        // Compared as a vector, so the order counts too. For ANALYZE verbosity 2 appends c-graph,
        // for GENERATE it appends header and c-graph. VALIDATE lists nothing on its own;
        // PER_LAYER_WITH_DATA brings in complexity, and raising the verbosity to 2 changes nothing
        // there.
        std::vector<std::string> sections;
    } cases[] = {
        {"ANALYZE", 1, "", {"header", "graph", "complexity"}},
        {"ANALYZE", 2, "", {"header", "graph", "complexity", "c-graph"}},
        {"GENERATE", 1, "", {"gen_files"}},
        {"GENERATE", 2, "", {"gen_files", "header", "c-graph"}},
        {"VALIDATE", 1, "", {}},
        {"VALIDATE", 1, "PER_LAYER_WITH_DATA", {"complexity"}},
        {"VALIDATE", 2, "PER_LAYER_WITH_DATA", {"complexity"}},
    };
    for (const auto& c : cases) {
        NetFixture f(c.cmd);
        f.context().set_option("general.verbosity", c.verbosity);
        f.context().set_option("validate.details", c.details);
        SummaryDisplayer pass;
        pass.initialize(f.ir);
        EXPECT_EQ(pass.sections(), c.sections) << c.cmd << " " << c.verbosity;
        // The pass does not ask to run in any of these cases, even where sections() is filled. The
        // section list is available after initialize alone, without exec.
        EXPECT_FALSE(pass.has_to_be_executed());
    }
}

}  // namespace

namespace {

using Fixed = corvane::testing_support::FixedMetric;

TEST(ReportPasses, ValidateWritesOnlyTheValidationJson) {
    NetFixture f("VALIDATE");
    f.build_and_update();
    const fs::path generate_json = f.dir / "net_c_info.json";
    // Stands for the file of an earlier generate run. Its content is not a real deployment info,
    // so reading it back after the pass shows at once whether it was touched.
    std::ofstream(generate_json) << "{\"kept\": true}\n";
    // Two executed layers, the first with one extra hybrid part, and two metric records.
    f.report->append_execution_report(json(), json::parse(R"({"device": "host", "duration_ms": 4.0, "cycles": 1000,
        "cycles_by_macc": 0.1, "init_time_ms": 0.5, "install_time_ms": 0.25, "layers": [
        {"desc": "conv", "c_id": 0, "m_id": 1, "node_name": "conv2d_1", "cycles": 600, "duration_ms": 2.0, "percentage": 50.0,
         "counters": [5], "extra_hybrids": [2]},
        {"desc": "dense", "c_id": 1, "m_id": 2, "node_name": "dense_2", "cycles": 300, "duration_ms": 1.0, "percentage": 25.0,
         "extra_hybrids": []},
        {"desc": "hybrid", "c_id": 2, "m_id": 1, "node_name": "conv2d_1_h", "cycles": 100, "duration_ms": 1.0, "percentage": 25.0,
         "counters": [1], "extra_hybrids": []}]})"));
    MetricsInput in;
    in.n_samples = 5;
    OutputMetricsEntry e;
    e.desc = "x86 c-model #1";
    e.n_metrics = {std::make_shared<Fixed>("acc", 0.8), std::make_shared<Fixed>("rmse", 0.25)};
    OutputMetricsEntry x = e;
    x.desc = "X-cross #1";
    in.cats = MetricCategories{{"c-model", {e}}, {"x-cross", {x}}};
    f.report->set_metrics(std::move(in));
    // Without val_from_json the output names come from the fixture network: the tensor name, the 5
    // samples with type and shape, and the id of the model layer.
    EXPECT_EQ(*f.report->metrics().c_outputs,
              std::vector<std::string>{"'dense_2', 5 x int8(1x10), m_id=[2]"});
    f.report->set_final_val_error("c-model", "rmse", 0, 0.25);

    ReportsGenerator pass;
    pass.initialize(f.ir);
    pass.exec();
    EXPECT_EQ(slurp(generate_json), "{\"kept\": true}\n");
    const fs::path valid = f.dir / "net_c_info_valid.json";
    JsonSchemaValidator(fs::path(CORVANE_SOURCE_DIR) / "schemas" / "c_info.schema.json").validate(valid);
    const std::string first = slurp(valid);
    const json d = json::parse(first);
    // The first layer lists part 2 in extra_hybrids, and its node gets the sum of both: 600 + 100
    // cycles and counters 5 + 1. The second layer has no extra parts and keeps its own 25.0
    // percent.
    EXPECT_EQ(d["graphs"][0]["nodes"][0]["exec_time"]["cycles"], 700);
    EXPECT_EQ(d["graphs"][0]["nodes"][0]["exec_time"]["counters"], json::array({6}));
    EXPECT_EQ(d["graphs"][0]["nodes"][1]["exec_time"]["percent_of_inference_time"], 25.0);
    // One record for the whole run, described by the final error; its metrics hold one row for
    // each registered entry, c-model first and X-cross second.
    ASSERT_EQ(d["validation"].size(), 1u);
    EXPECT_EQ(d["validation"][0]["description"], "c-model (rmse) #0");
    EXPECT_EQ(d["validation"][0]["metrics"].size(), 2u);
    EXPECT_EQ(d["validation"][0]["metrics"][1]["desc"], "X-cross #1");
    // Loaded again, it writes back byte for byte; a second update gives the same file.
    c_info::CInfoData again = c_info::CInfoData::from_file(valid);
    again.save_to_json(f.dir / "again.json");
    EXPECT_EQ(slurp(f.dir / "again.json"), first);
    // A repeated update has to set the execution times and the validation record, not add to them:
    // adding the hybrid part again would turn 700 cycles into 800, and the file would differ.
    f.report->update_c_info();
    f.report->c_info_obj().save_to_json(valid);
    EXPECT_EQ(slurp(valid), first);
}

}  // namespace
