// The metrics of a merged network: the pass runs for merged runs only (and the single-model one
// does not), compares the C outputs with the merged models' run in integer steps, and writes the
// detector's accuracy table, also when the baseline figure is missing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/input_output.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/report/report.hpp"
#include "passes/backend/validation/metrics_computer.hpp"
#include "passes/pass_registry.hpp"
#include "unit/support/pass_test_support.hpp"

namespace corvane {
namespace {

using json = nlohmann::ordered_json;

// Fixture for a merged validation: the constructor meets the conditions the gate test below
// switches off one at a time, and gives the pass a data store, a report and an output format to
// work with. Tests fill the store, then create the pass.
struct MergedMetricsRun : testing_support::PassRun {
    MergedMetricsRun() {
        context().set_option("general.command", "VALIDATE");
        context().set_option("validate.mode", "HOST");
        context().set_option("generate.merge", true);
        // Two entries make this a merged run; the gate test empties the list to close the gate
        // with the other options unchanged.
        ir.get_merge_info_instance().merge_models = json::array({"a.tflite", "b.tflite"});
        ir.set_input_output(make_owned<InputOutput>());
        ir.set_report(make_owned<Report>(context(), *ir.get_solution()));
        // One int8 output (scale 0.5, zero point 0) described in JSON mode.
        context().set_option("validate.val_from_json", true);
        // With scale 0.5 and zero point 0 one code step is 0.5 in real value, so codes 4 and 6 lie
        // 1.0 apart but two steps apart. The scale differs from 1 so that the two measures cannot
        // be confused.
        const AIFormat f = AIFormat::build_from_numpy(DType::Int8, {0.5}, {AIZeroPoint(0)}, AIQuantizerType::UNIFORM);
        json& conf = ir.get_solution()->get_c_config();
        // The output's name stands in the first inner array and its format in the third. The next
        // entry repeats the same format.
        conf["json_c_net_out"] = json::array({json::array({"out"}), json::array(), json::array({f.to_ir()})});
        conf["m_out_puhenirs"] = json::array({f.to_ir()});
    }
    std::unique_ptr<AIPass> pass(const char* name) {
        // Called on the class and not on an instance, before each creation, because one fixture
        // may make several passes in a row.
        AIPass::clear();
        auto p = pass_class(name).create();
        p->initialize(ir);
        return p;
    }
    InputOutput& store() { return *ir.get_input_output(); }
};

// Lays the values out as rows of two: four codes become a 2 x 2 array. The count must be even, as
// five values would give a shape of only four elements. The size is read before the vector is
// moved from.
NdArray i8(std::vector<std::int8_t> v) {
    const auto n = std::int64_t(v.size());
    return NdArray::from_values<std::int8_t>(std::move(v), {n / 2, 2});
}

TEST(MetricsComputerMerge, RunsForMergedRunsOnlyInPlaceOfTheSingleModelPass) {
    MergedMetricsRun merged;
    EXPECT_TRUE(merged.pass("MetricsComputerMerge")->has_to_be_executed());
    EXPECT_FALSE(merged.pass("MetricsComputer")->has_to_be_executed());
    // Set after the positive checks on the same fixture, since a dry run closes the gate for the
    // rest of its use.
    merged.context().set_option("env._DRY_RUN", true);
    EXPECT_FALSE(merged.pass("MetricsComputerMerge")->has_to_be_executed());
    // A fresh fixture, free of the dry-run option, so the empty model list is the sole reason for
    // the refusal.
    MergedMetricsRun single;
    single.ir.get_merge_info_instance().merge_models = json::array();
    EXPECT_FALSE(single.pass("MetricsComputerMerge")->has_to_be_executed());
    MergedMetricsRun asked_not;
    asked_not.context().set_option("generate.merge", false);
    EXPECT_FALSE(asked_not.pass("MetricsComputerMerge")->has_to_be_executed());
}

TEST(MetricsComputerMerge, TheMergedRunIsTheHostReferenceInIntegerSteps) {
    // The reference is 1, -2, 3, 4 both times. Equal codes give max_lsb=0; a last code of 6 gives
    // 6 - 4 = 2, where a comparison of real values would give 1.0.
    for (const auto& [c_out, lsb] : std::vector<std::pair<std::vector<std::int8_t>, std::string>>{
             {{1, -2, 3, 4}, "max_lsb=0"}, {{1, -2, 3, 6}, "max_lsb=2"}}) {
        MergedMetricsRun run;
        // Matches the two rows that i8 makes of four codes.
        run.store().set_batch_size(2);
        run.store().set_data(IOType::OUTPUT, RunPlatform::TARGET_C, {i8(c_out)});
        // What the merged-model runner leaves: the merge's final outputs.
        run.store().set_data(IOType::OUTPUT, RunPlatform::X86_PYTHON, {i8({1, -2, 3, 4})});
        auto p = run.pass("MetricsComputerMerge");
        ASSERT_EQ(p->exec(), AIPassOutcome::SUCCESS);
        const std::string text = run.ir.get_report()->validation_report();
        EXPECT_NE(text.find("Cross accuracy report #1 (reference vs C-model)"), std::string::npos) << text;
        EXPECT_NE(text.find(lsb), std::string::npos) << text;
    }
}

TEST(MetricsComputerMerge, TheDetectorTableShowsAMissingBaselineAsNotAvailable) {
    // The first figure is the detector's accuracy, the second the baseline's. With one entry the
    // table still has to be written, with n/a in place of the second.
    const auto lines = MetricsComputerMerge::ood_table(json::array({93.75}));
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    EXPECT_NE(text.find("OOD accuracy report (OOD Balanced Accuracy vs Baseline Balanced Accuracy)"), std::string::npos);
    EXPECT_NE(text.find("93.75%"), std::string::npos) << text;
    EXPECT_NE(text.find("n/a"), std::string::npos) << text;
    // With both figures present n/a must disappear, which shows that it stands for the absent
    // entry and is not fixed text.
    const auto both = MetricsComputerMerge::ood_table(json::array({93.75, 88.5}));
    std::string t2;
    for (const auto& l : both) t2 += l + "\n";
    EXPECT_NE(t2.find("88.5%"), std::string::npos) << t2;
    EXPECT_EQ(t2.find("n/a"), std::string::npos) << t2;
}

}  // namespace
}  // namespace corvane
