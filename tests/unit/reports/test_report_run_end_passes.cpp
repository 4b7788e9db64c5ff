// The passes that end a run beside the report: the debug conversion summary, the
// microprocessor-target report and the usage record.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/base/solution.hpp"
#include "passes/backend/reports/analytics.hpp"
#include "passes/backend/reports/conversion_report_logger.hpp"
#include "passes/backend/reports/zaruzo_report.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/pass_test_support.hpp"
#include "utilities/stats.hpp"

using namespace corvane;
using corvane::testing_support::message_of;
using corvane::testing_support::PassRun;
using json = nlohmann::ordered_json;

namespace {

// A null compression leaves the entry out, as a run that compressed nothing does.
json c_conf(json compression) {
    // Minimal description with the entries that the summary and the usage record read. The same
    // numbers return below: 2724 bytes print as 2.66 KiB (2724 / 1024), and 3072 as 3.00 KiB.
    json conf{{"Macc", 9482}, {"weights", {{"size", 2724}}}, {"activations", {{"size", 3072}, {"min_size", 512}}}};
    if (!compression.is_null()) conf["compression"] = std::move(compression);
    return conf;
}

TEST(ConversionReportLogger, RunsFromDebugLevelTwo) {
    // A boolean true does not count as level 2, so it does not start the pass; 2 is the lowest
    // level here that does.
    for (const auto& [level, runs] : {std::pair{json(0), false}, {json(1), false}, {json(true), false},
                                      {json(2), true}, {json(5), true}}) {
        PassRun run;
        run.context().set_option("env._DEBUG", level);
        ConversionReportLogger pass;
        pass.initialize(run.ir);
        EXPECT_EQ(pass.has_to_be_executed(), runs) << level;
    }
}

TEST(ConversionReportLogger, PrintsTheSummaryLines) {
    // A factor of 0 and a missing compression entry both print no compression lines. An empty
    // layers object gives the factor line alone; otherwise each layer follows on its own line,
    // with three decimals (3.25 as 3.250).
    struct Case {
        json compression;
        std::string tail;
    } cases[] = {
        // The closing empty message prints nothing on this logger.
        {json{{"factor", 0}}, ""},
        {json(), ""},
        {json{{"factor", 1.5}, {"layers", json::object()}}, "\n  Comp. factor: 1.500\n"},
        {json{{"factor", 4.0}, {"layers", {{"conv_1", 3.25}, {"dense_2", 8.0}}}},
         "\n  Comp. factor: 4.000\n   conv_1: 3.250\n   dense_2: 8.000\n"},
    };
    for (const Case& c : cases) {
        PassRun run;
        run.context().set_option("env._DEBUG", 2);
        run.ir.get_solution()->get_c_config() = c_conf(c.compression);
        ConversionReportLogger pass;
        pass.initialize(run.ir);
        run.console.clear();
        EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);
        // The pass base adds its own debug lines around the summary.
        const std::string text = run.console.text();
        // The summary is searched for and then compared over its own length only, because other
        // lines may stand before and after it. The ASSERT has to come before the substr, which
        // would throw on npos.
        const std::size_t start = text.find("  MACC");
        ASSERT_NE(start, std::string::npos) << text;
        const std::string expected = "  MACC / frame: 9482\n"
                                     "  ROM size:     2,724 B (2.66 KiB)\n"
                                     "  RAM size:     3,072 B (3.00 KiB) (Minimum: 512 B)\n" +
                                     c.tail;
        EXPECT_EQ(text.substr(start, expected.size()), expected)
            << c.compression;
    }
}

TEST(ConversionReportLogger, AMissingEntryPrintsNothing) {
    PassRun run;
    json conf = c_conf(json{{"factor", 0}});
    conf["activations"].erase("min_size");
    run.ir.get_solution()->get_c_config() = conf;
    ConversionReportLogger pass;
    pass.initialize(run.ir);
    run.console.clear();
    // The entries are read before the first line is printed. A missing one therefore stops the
    // pass with nothing of the summary on the console, not with half of it.
    EXPECT_EQ(message_of<KeyError>([&] { pass.exec(); }), "the network description has no 'min_size' in its activations");
    EXPECT_EQ(run.console.text().find("MACC"), std::string::npos);
}

TEST(ZaruzoReport, NamesAndPathsFromTheOptions) {
    PassRun run;
    run.context().set_option("general.output_dir", "out/./x/..");
    run.context().set_option("general.workspace_dir", "ws");
    run.context().set_option("general.model", json::array({"models//./net.small.onnx"}));
    ZaruzoReport pass;
    pass.initialize(run.ir);
    // The model path comes from a list option and is normalized but stays relative, while the
    // output folder is normalized and made absolute: out/./x/.. ends as out below the current
    // directory. The name loses its last extension only, so net.small.onnx gives net.small and the
    // file net.small.nb.
    EXPECT_EQ(pass.model(), "models/net.small.onnx");
    EXPECT_EQ(pass.model_name(), "net.small");
    EXPECT_EQ(pass.output_dir(), (std::filesystem::current_path() / "out").string());
    EXPECT_EQ(pass.nb_path(), (std::filesystem::current_path() / "out" / "net.small.nb").string());
    // The workspace stays as given, relative too.
    EXPECT_EQ(pass.report_path("pelmo_mpu"), "ws/report_net.small_pelmo_mpu.json");
    // A leading dot does not start an extension, nor does a dot at the very end. The second case
    // differs from std::filesystem::path::stem(), which would turn net. into net.
    for (const auto& [file, name] : {std::pair{".hidden", ".hidden"}, {"net.", "net."}, {"a/b.tflite", "b"}}) {
        PassRun r;
        r.context().set_option("general.model", json::array({file}));
        ZaruzoReport p;
        p.initialize(r.ir);
        EXPECT_EQ(p.model_name(), name) << file;
    }
}

TEST(ZaruzoReport, WithoutReportsNothingIsAskedAndWithThemTheMissingToolkitIsNamed) {
    PassRun run;
    run.context().set_option("general.model", json::array({"net.tflite"}));
    run.context().set_option("general.report", false);
    ZaruzoReport quiet;
    quiet.initialize(run.ir);
    // With reports off exec succeeds although the toolkit is absent. With reports on, in the
    // second run, initialize still goes through and the error comes from exec.
    EXPECT_EQ(quiet.exec(), AIPassOutcome::SUCCESS);

    PassRun run2;
    run2.context().set_option("general.model", json::array({"net.tflite"}));
    run2.context().set_option("general.report", true);
    ZaruzoReport pass;
    pass.initialize(run2.ir);
    EXPECT_EQ(message_of<CliRuntimeError>([&] { pass.exec(); }),
              "the report of 'net' for a microprocessor target needs the accelerator "
              "toolkit (zaruzolib), which is not installed");
}

// Sets or clears one environment variable for the scope.
class EnvVar {
public:
    // The old value is copied into a string before setenv or unsetenv runs, since these may
    // invalidate the pointer getenv returned. A null value means the variable is removed for the
    // scope.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~EnvVar() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Analytics, RunsOnlyWithAnEndpointAndNotSwitchedOff) {
    // Presence counts, not meaning: with "0" DISABLE_STATS_EV still switches the pass off, and
    // ENABLE_ANALYTICS_PASS still switches it on. Without an endpoint the pass does not run, and
    // when started from a script it needs ENABLE_ANALYTICS_PASS as well.
    struct Case {
        const char* disable;
        const char* endpoint;
        bool from_script;
        const char* enable;
        bool runs;
    } cases[] = {
        {nullptr, "", false, nullptr, false},   {nullptr, "stats.local", false, nullptr, true},
        {"0", "stats.local", false, nullptr, false}, {"", "stats.local", false, nullptr, true},
        {nullptr, "stats.local", true, nullptr, false}, {nullptr, "stats.local", true, "", false},
        {nullptr, "stats.local", true, "0", true},
    };
    // The flag is not tied to a run object, so the value found here is put back after the last
    // case.
    const bool script = gu::is_executed_from_script();
    for (const Case& c : cases) {
        EnvVar d("DISABLE_STATS_EV", c.disable), e("ENABLE_ANALYTICS_PASS", c.enable);
        gu::set_executed_from_script(c.from_script);
        PassRun run;
        run.context().set_option("general.stat_service_endpoint", c.endpoint);
        Analytics pass;
        pass.initialize(run.ir);
        EXPECT_EQ(pass.has_to_be_executed(), c.runs)
            << (c.disable ? c.disable : "-") << " " << c.endpoint << " " << c.from_script;
    }
    gu::set_executed_from_script(script);
}

TEST(Analytics, RecordHoldsSizesAndOptionsButNoSignatureOrHostName) {
    // Pins these variables whatever the machine has set. The "0" in GENERATE_FOR_PRODUCTION is
    // recorded as true, and the removed ZUK_MCU as null.
    EnvVar p("GENERATE_FOR_PRODUCTION", "0"), b("ZUK_BOARD", "board-x"), m("ZUK_MCU", nullptr),
        q("ISCUSTOMER", "0");
    PassRun run;
    json conf = c_conf(json{{"factor", 0}});
    conf["model_signature"] = "0x5eed";
    conf["memory_strategy"] = "heap_overlay";
    run.ir.get_solution()->get_c_config() = conf;
    run.context().set_option("general.command", "GENERATE");
    run.context().set_option("validate.mode", nullptr);
    run.context().net_type = "tflite";
    // The stacked records do not belong to one pass or run; without this call a record left by an
    // earlier test would be counted in the size check at the end.
    stats::clear();
    Analytics pass;
    pass.initialize(run.ir);
    EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS) << "sending is not possible, the run goes on";
    const json& r = pass.record();
    EXPECT_EQ(r["macc"], 9482);
    EXPECT_EQ(r["rom"], 2724);
    EXPECT_EQ(r["ram"], 3072);
    EXPECT_EQ(r["memory_strategy"], "heap_overlay");
    EXPECT_TRUE(r["zutorek_version"].is_null());
    // A description without a layers entry counts as zero layers; the next test shows that a null
    // entry is treated as an error instead.
    EXPECT_EQ(r["nb_layer"], 0);
    EXPECT_EQ(r["command"], "generate");
    EXPECT_EQ(r["mode"], "none");
    EXPECT_EQ(r["compression"], "lossless");
    EXPECT_EQ(r["valinput"], false);
    EXPECT_EQ(r["generate_for_production"], true);
    EXPECT_EQ(r["marlomx_board"], "board-x");
    EXPECT_TRUE(r["marlomx_mcu"].is_null());
    EXPECT_EQ(r["platform"], "linux");
    EXPECT_FALSE(r.contains("model_signature"));
    EXPECT_FALSE(r.contains("is_from_qv"));
    EXPECT_FALSE(r.contains("error_c_config"));
    ASSERT_EQ(stats::stacked().size(), 1u);
    EXPECT_EQ(stats::stacked()[0], r);
}

TEST(Analytics, ABrokenDescriptionIsNotedAndTheRestCollected) {
    PassRun run;
    json conf = c_conf(json{{"factor", 0}});
    // With layers null the reading of c_conf breaks off part way: macc is kept, nb_layer and reloc
    // are missing, and error_c_config notes it. The command is still recorded, so the failure does
    // not stop the collecting of the options.
    conf["layers"] = nullptr;
    run.ir.get_solution()->get_c_config() = conf;
    run.context().set_option("general.command", "ANALYZE");
    Analytics pass;
    pass.initialize(run.ir);
    EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);
    const json& r = pass.record();
    EXPECT_EQ(r["macc"], 9482);
    EXPECT_FALSE(r.contains("nb_layer"));
    EXPECT_FALSE(r.contains("reloc"));
    EXPECT_EQ(r["error_c_config"], "Error getting c_config data");
    EXPECT_EQ(r["command"], "analyze");
    stats::clear();
}

}  // namespace
