// The run's report: deployment-info file name, lazy loading, build, run records, text
// sections, validation metrics and their tables, and the JSON report document.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/targets/installation_info.hpp"
#include "irs/report/model_report_store.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "utilities/c_info/c_info_data.hpp"
#include "utilities/logger_writer.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/files.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing_support::message_of;
using json = nlohmann::ordered_json;

namespace {

// Metric with fixed answers, so the tests decide which values, descriptions and flags the report
// sees. With no description given it makes one from the name, such as "cust metric".
class FakeMetric : public MetricItem {
public:
    FakeMetric(std::string name, json value, std::string desc = "", bool custom = false, bool experimental = false)
        : name_(std::move(name)), value_(std::move(value)), desc_(std::move(desc)), custom_(custom), exp_(experimental) {}
    std::string name() const override { return name_; }
    std::string desc() const override { return desc_.empty() ? name_ + " metric" : desc_; }
    bool is_custom() const override { return custom_; }
    bool is_experimental() const override { return exp_; }
    // Floats get six decimals, so 0.9 becomes 0.900000. Other values are dumped as JSON, so a
    // string keeps its quotes; that is why the summary table below shows "75.00%" with them.
    std::string to_str() const override { return value_.is_number_float() ? fmt::format("{:.6f}", value_.get<double>()) : value_.dump(); }
    json value() const override { return value_; }

private:
    std::string name_;
    json value_;
    std::string desc_;
    bool custom_, exp_;
};

MetricItemPtr metric(std::string name, json value, std::string desc = "", bool custom = false, bool exp = false) {
    return std::make_shared<FakeMetric>(std::move(name), std::move(value), std::move(desc), custom, exp);
}

// A representation with the options a Report reads, but without a network or a model report store.
// The options are set in the constructor because the file name is fixed when make() builds the
// Report. _DEBUG is 0 so that the JSON report leaves out its version key.
struct ReportRun {
    explicit ReportRun(const char* command = "GENERATE") : ir(std::make_shared<const InstallationInfo>()) {
        Context& c = ir.get_context();
        c.set_option("general.command", command);
        c.set_option("general.output_dir", "out");
        c.set_option("general.name", "net");
        c.set_option("general.verbosity", 1);
        c.set_option("env._DEBUG", 0);
    }
    // Each call gives a separate Report over the same context and solution. The Report looks at
    // both again later (an option set after make() still changes is_ozmirn_rt()), so this object
    // has to outlive it.
    Report make() { return Report(ir.get_context(), *ir.get_solution()); }
    AIIntermediateRepresentation ir;
};

std::string printed(const std::function<void(LoggerWriter&)>& f) {
    LoggerWriter w;
    f(w);
    return w.str();
}

TEST(ReportObject, DeploymentInfoFileNameFollowsTheCommand) {
    const std::pair<const char*, const char*> cases[] = {
        {"VALIDATE", "out/net_c_info_valid.json"},
        {"GENERATE", "out/net_c_info.json"},
        {"ANALYZE", "out/net_c_info.json"},
        {"NULISAD", "out/net_c_info.json"},
    };
    for (const auto& [cmd, file] : cases) {
        ReportRun r(cmd);
        EXPECT_EQ(r.make().json_file, file) << cmd;
    }
}

TEST(ReportObject, FreshStateAndTextRecords) {
    ReportRun r;
    Report rep = r.make();
    EXPECT_EQ(rep.get_c_graph_store(), nullptr);
    EXPECT_FALSE(rep.has_c_info_obj());
    EXPECT_FALSE(rep.is_ozmirn_rt());
    EXPECT_EQ(rep.global_val().value, -1.0);
    EXPECT_EQ(rep.global_val().idx, -1);
    EXPECT_FALSE(rep.global_val().metric || rep.global_val().cat);
    EXPECT_FALSE(rep.metrics().features);

    // Text is joined as it comes, without separators, and a number or null is ignored without an
    // error: the four calls leave just the first and the last text, one after the other.
    rep.append_validation_report("a\n");
    rep.append_validation_report(3);
    rep.append_validation_report(json());
    rep.append_validation_report("b");
    EXPECT_EQ(rep.validation_report(), "a\nb");

    rep.append_execution_report("x");
    EXPECT_TRUE(rep.execution_report_dict().empty());
    json rec = {{"device", "host"}, {"layers", json::array()}};
    rep.append_execution_report(json(), rec);  // no store yet: held only
    EXPECT_EQ(rep.execution_report_dict(), rec);
    EXPECT_EQ(rep.execution_report(), "x");
    // The record is replaced, not merged: an empty object wipes the earlier one. The null text in
    // the call before had left the report text at "x".
    rep.append_execution_report("y", json::object());
    EXPECT_TRUE(rep.execution_report_dict().empty());

    // Callers may keep the reference from generated_files(): the list grows in place, and a name
    // recorded twice stays in it twice.
    const auto* files = &rep.generated_files();
    rep.append_generated_file("a.c");
    rep.append_generated_file("a.c");
    EXPECT_EQ(&rep.generated_files(), files);
    EXPECT_EQ(rep.generated_files(), (std::vector<std::string>{"a.c", "a.c"}));

    std::vector<std::string> seen;
    rep.append_comment("note", [&](const std::string& s) { seen.push_back(s); });
    rep.append_comment(5, [&](const std::string& s) { seen.push_back(s); });
    EXPECT_EQ(seen, std::vector<std::string>{"note"});
    EXPECT_EQ(rep.comments(), std::vector<std::string>{"note"});

    rep.update_memory_footprint({{"weights", 10}});  // no store: dropped, no error
    EXPECT_TRUE(rep.get_output_details().empty());
    // The report was built before this option was set, so is_ozmirn_rt() must look it up at the
    // time of the call. From then on the setter decides, in both directions.
    r.ir.get_context().set_option(Report::kOzmirnRtOption, true);  // what the pass factory sets
    EXPECT_TRUE(rep.is_ozmirn_rt());
    rep.set_ozmirn_rt(false);
    EXPECT_FALSE(rep.is_ozmirn_rt());
    rep.set_ozmirn_rt(true);
    EXPECT_TRUE(rep.is_ozmirn_rt());
    EXPECT_EQ(message_of<RuntimeError>([&] { rep.save_c_graph_desc("x.json"); }), "the report has no model report store");
}

TEST(ReportObject, DeploymentInfoLoadsOnceAndUpdateWithoutStoreReadsNothing) {
    const testing_support::TempDir scratch;
    const fs::path& dir = scratch.path();
    ReportRun r;
    r.ir.get_context().set_option("general.output_dir", dir.string());
    Report rep = r.make();
    rep.update();  // no store: nothing read, no error although the file is missing
    EXPECT_FALSE(rep.has_c_info_obj());
    // A failed load leaves nothing behind: has_c_info_obj() stays false, and once the file exists
    // the next call tries again and succeeds.
    EXPECT_THROW(rep.c_info_obj(), Exception);
    EXPECT_FALSE(rep.has_c_info_obj());

    const fs::path fixture = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/c_info/network_c_info.json";
    fs::copy_file(fixture, rep.json_file);
    c_info::CInfoData& first = rep.c_info_obj();
    // The temporary stream is closed at the end of the statement, so the file on disk is already
    // broken when c_info_obj() is asked again. The same address shows that the loaded object is
    // reused and the file is not read a second time.
    std::ofstream(rep.json_file) << "not json";
    EXPECT_EQ(&rep.c_info_obj(), &first);
}

TEST(ReportObject, DetailLevelByCommandAndVerbosity) {
    // For ANALYZE the level is the verbosity minus one (4 gives 3). GENERATE reaches level 1 at
    // verbosity 3 and stays there, even for 9. VALIDATE and NULISAD give 0 at verbosity 5.
    struct Case {
        const char* cmd;
        int v;
        int level;
    } cases[] = {{"ANALYZE", 1, 0}, {"ANALYZE", 2, 1}, {"ANALYZE", 4, 3}, {"GENERATE", 2, 0},
                 {"GENERATE", 3, 1}, {"GENERATE", 9, 1}, {"VALIDATE", 5, 0}, {"NULISAD", 5, 0}};
    for (const auto& c : cases) {
        ReportRun r(c.cmd);
        r.ir.get_context().set_option("general.verbosity", c.v);
        EXPECT_EQ(r.make().get_detailed_level(), c.level) << c.cmd << " " << c.v;
    }
}

TEST(ReportObject, SectionsPrintInFixedOrderWithCommentsAlways) {
    ReportRun r;
    Report rep = r.make();
    EXPECT_EQ(printed([&](LoggerWriter& w) { rep.print_sections(w, std::vector<std::string>{"warnings"}); }), "");
    EXPECT_EQ(printed([&](LoggerWriter& w) { rep.print_sections(w, "execution"); }), "\n");  // one empty print
    EXPECT_EQ(printed([&](LoggerWriter& w) { rep.print_sections(w, "generation"); }), "");
    rep.append_execution_report("exec text");
    rep.append_validation_report("val text");
    rep.append_generation_report("gen text");
    rep.append_comment("resolver: builtin");
    rep.append_generated_file("out/net.c");
    rep.append_generated_file("out/net_data.c");
    rep.append_generated_file("out/net.h");
    // The request names gen_files first, yet execution comes out first and the comments appear
    // unasked; the caller's order has no effect. Entries are padded to three characters beyond the
    // longest one: out/net_data.c has 14, so each line is 17 wide. The title does not count.
    EXPECT_EQ(printed([&](LoggerWriter& w) { rep.print_sections(w, std::vector<std::string>{"gen_files", "validation", "execution"}); }),
              "exec text\n"
              "val text\n"
              "\n"
              "Comments\n"
              "------------------- \n"
              "resolver: builtin   \n"
              "\n"
              "Generated files (3)\n"
              "---------------- \n"
              "out/net.c        \n"
              "out/net_data.c   \n"
              "out/net.h        \n");
    EXPECT_EQ(printed([&](LoggerWriter& w) { rep.print_sections(w, "generation"); }),
              "\nComments\n------------------- \nresolver: builtin   \ngen text\n");
    // Sections of the model report store need the store.
    EXPECT_EQ(message_of<RuntimeError>([&] { LoggerWriter w; rep.print_sections(w, "c-graph"); }),
              "the report has no model report store");
}

// Two categories with two outputs each. cust is flagged custom and exp experimental, and neither
// may show up in the summary table or the JSON records.
MetricCategories three_categories() {
    auto entry = [](std::string desc, int idx, std::vector<MetricItemPtr> m) {
        OutputMetricsEntry e;
        e.desc = std::move(desc);
        e.idx = idx;
        e.n_metrics = std::move(m);
        return e;
    };
    MetricCategories cats;
    cats.push_back({"c-model", {entry("x86 c-model #1", 0, {metric("acc", 0.9, "Classification accuracy"), metric("rmse", 0.125, "Root mean square error"), metric("cust", 1, "", true)}),
                                entry("x86 c-model #2", 1, {metric("acc", 0.123456), metric("rmse", 0.5)})}});
    // The original model's entries list "rmse" first and lack "acc": cells go by name.
    cats.push_back({"model", {entry("original model #1", 0, {metric("rmse", 0.25), metric("exp", 2, "", false, true)}),
                              entry("original model #2", 1, {metric("acc", "75.00%"), metric("rmse", 0.75)})}});
    return cats;
}

TEST(ReportObject, EvaluationSummaryPlacesCellsByMetricName) {
    ReportRun r("VALIDATE");
    r.ir.get_context().set_option("validate.val_from_json", true);
    // With val_from_json the output names are taken from the first item of this array; the entries
    // with index 0 and 1 then show as out_a and out_b in the tensor column.
    r.ir.get_solution()->get_c_config()["json_c_net_out"] = json::array({json::array({"out_a", "out_b"}), 0, json::array()});
    Report rep = r.make();
    EXPECT_EQ(printed([&](LoggerWriter& w) { rep._print_metrics(&w); }), "");  // nothing registered
    MetricsInput in;
    in.n_samples = 10;
    in.mode = "x86";
    in.cats = three_categories();
    rep.set_metrics(std::move(in));
    EXPECT_EQ(*rep.metrics().c_outputs, (std::vector<std::string>{"out_a", "out_b"}));
    // A metric that an entry lacks leaves a blank cell, as acc does for original model #1. The
    // legend takes its descriptions from the first entry; the later ones carry just the default,
    // such as "acc metric".
    EXPECT_EQ(printed([&](LoggerWriter& w) { rep._print_metrics(&w); }),
              "\n"
              "Evaluation report (summary)\n"
              "---------------------------------------------------\n"
              "Output              acc        rmse       tensor   \n"
              "---------------------------------------------------\n"
              "x86 c-model #1      0.900000   0.125000   out_a    \n"
              "x86 c-model #2      0.123456   0.500000   out_b    \n"
              "original model #1              0.250000   out_a    \n"
              "original model #2   \"75.00%\"   0.750000   out_b    \n"
              "---------------------------------------------------\n"
              "\n"
              " acc  : Classification accuracy\n"
              " rmse : Root mean square error\n");

    const json doc = rep.get_dict_report();
    // Here acc becomes a percent text, 0.123456 giving 12.35%, while rmse stays a number. A value
    // that is already text is kept as it is, and a missing metric drops its key instead of giving
    // null.
    EXPECT_EQ(doc["val_metrics"].dump(),
              R"([{"ts_name":"out_a","desc":"x86 c-model #1","acc":"90.00%","rmse":0.125},)"
              R"({"ts_name":"out_b","desc":"x86 c-model #2","acc":"12.35%","rmse":0.5},)"
              R"({"ts_name":"out_a","desc":"original model #1","rmse":0.25},)"
              R"({"ts_name":"out_b","desc":"original model #2","acc":"75.00%","rmse":0.75}])");
    EXPECT_EQ(doc["val_error_desc"], "None (None) #-1");
    EXPECT_EQ(doc["val_error"], -1.0);

    // The final error takes the chosen metric's values as the registered output errors.
    rep.set_final_val_error("c-model", "rmse", 1, 0.5);
    ASSERT_TRUE(rep.metrics().features);
    EXPECT_EQ(rep.metrics().features->outs.dump(), "[0.125,0.5]");
    EXPECT_EQ(rep.metrics().features->metric, "rmse");
    EXPECT_FALSE(rep.metrics().features->matches);
    EXPECT_EQ(rep.get_dict_report()["val_error_desc"], "c-model (rmse) #1");
    EXPECT_EQ(message_of<KeyError>([&] { rep.set_final_val_error("x-cross", "rmse", 0, 1.0); }), "'x-cross'");
    EXPECT_EQ(rep.global_val().value, 1.0);  // written before the failure
}

TEST(ReportObject, SetMetricsNeedsItsInputs) {
    ReportRun r("VALIDATE");
    Report rep = r.make();
    MetricsInput none;
    // The checks run in order: first the number of samples, then the output names. Without
    // val_from_json the names need the model report store, which this run lacks.
    EXPECT_EQ(message_of<KeyError>([&] { rep.set_metrics(none); }), "'n_samples'");
    MetricsInput in;
    in.n_samples = 2;
    EXPECT_EQ(message_of<RuntimeError>([&] { rep.set_metrics(in); }), "the report has no model report store");
    r.ir.get_context().set_option("validate.val_from_json", true);
    Report rep2 = r.make();
    // c_conf is changed after rep2 was built and still takes effect, since it is read inside
    // set_metrics(). The array must have three items; here just the name list is given.
    r.ir.get_solution()->get_c_config()["json_c_net_out"] = json::array({json::array({"o"})});
    EXPECT_EQ(message_of<ValueError>([&] { rep2.set_metrics(in); }), "json_c_net_out: expected 3 items, got 1");
    EXPECT_FALSE(rep2.metrics().c_outputs);  // nothing merged
}

TEST(ReportObject, OodTable) {
    ReportRun r;
    Report rep = r.make();
    // The table has columns for the first two figures, so the 3 does not show. Numbers are printed
    // in their own form with % added, without a fixed number of decimals: 87.5% here, while below
    // 90 gives 90% and 91.0 gives 91.0%.
    rep.set_ood_info(json::array({91.25, 87.5, 3}));
    const std::string expect_tail =
        "\n"
        " OOD_bal_acc : OOD Balanced Accuracy\n"
        " bl_bal_acc  : Baseline Balanced Accuracy\n"
        "\n";
    EXPECT_EQ(printed([&](LoggerWriter& w) { rep._print_ood(&w); }),
              "\n"
              "OOD accuracy report (OOD Balanced Accuracy vs Baseline Balanced Accuracy)\n"
              "---------------------------\n"
              "OOD_bal_acc   bl_bal_acc   \n"
              "---------------------------\n"
              "91.25%        87.5%        \n"
              "---------------------------\n" + expect_tail);
    rep.set_ood_info(json::array({90, 91.0}));
    EXPECT_NE(printed([&](LoggerWriter& w) { rep._print_ood(&w); }).find("90%           91.0%        \n"), std::string::npos);
    // The threshold pass gives the detector's own accuracy alone: no baseline, the table still prints.
    rep.set_ood_info(json::array({64.58}));
    EXPECT_NE(printed([&](LoggerWriter& w) { rep._print_ood(&w); }).find("64.58%        n/a          \n"), std::string::npos);
    rep.set_ood_info(json::array());
    EXPECT_EQ(message_of<ValueError>([&] { LoggerWriter w; rep._print_ood(&w); }), "no OOD accuracy figures to report");
}

TEST(ReportObject, JsonReportWithoutStore) {
    ReportRun r;
    Report rep = r.make();
    json doc = rep.get_dict_report();
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"val_error", "val_error_desc", "val_metrics", "cli_version", "cli_version_str"}));
    // The document is made anew on each call and reads the debug level then, so the same report
    // now has the extra version key.
    r.ir.get_context().set_option("env._DEBUG", 1);
    doc = rep.get_dict_report();
    EXPECT_EQ(doc["version"], "1.0.0");
    const json ir = rep.to_ir();
    EXPECT_EQ(ir.begin().key(), "report");
}

}  // namespace
