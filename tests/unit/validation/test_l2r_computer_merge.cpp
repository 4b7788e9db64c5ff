// The L2 relative errors of a merged chain's outputs: the gate over the merge options, the final
// outputs taken from each model's data in the merge's order, the detector reduced to one flag
// per sample, outputs forced to another type compared as real values, figures against numpy,
// and the errors that name what is missing.
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "passes/backend/validation/l2r_computer_merge.hpp"
#include "passes/pass_registry.hpp"
#include "unit/support/formats.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace corvane {
namespace unity_test_l2r_computer_merge {
namespace {

using json = nlohmann::ordered_json;

// Builds a float array of shape s from its values listed row by row.
NdArray f32(std::vector<float> v, NdShape s) { return NdArray::from_values<float>(v, s); }

// A validation run ready for the merge pass: it has a store for the C outputs and a report, but no
// merge information and no network. A test adds those through two_models and network_outputs, sets
// its options, and then calls the pass.
struct MergeRun : testing_support::PassRun {
    MergeRun() {
        context().set_option("general.command", "VALIDATE");
        ir.set_input_output(make_owned<InputOutput>());
        ir.set_report(make_owned<Report>(context(), *ir.get_solution()));
        AIPass::clear();
        pass = pass_class("L2RComputerMerge").create();
        pass->initialize(ir);
    }
    // Two models whose runs left their outputs (the runner's platform for the second).
    void two_models(std::vector<NdArray> m0, std::vector<NdArray> m1, json records) {
        // Asking for the instance is what gives the run its merge information; the gate test
        // leaves this call out for its case without any. The models, their data and the
        // "Output_model" numbers in the records share one index, so a.tflite is model 0 and m0
        // holds its outputs.
        MergeInfo& merge = ir.get_merge_info_instance();
        merge.merge_models = json::array({"a.tflite", "b.tflite"});
        merge.merge_input_output_data = {std::make_shared<InputOutput>(), std::make_shared<InputOutput>()};
        merge.merge_input_output_data[0]->set_data(IOType::OUTPUT, RunPlatform::X86_TFLITE, std::move(m0));
        merge.merge_input_output_data[1]->set_data(IOType::OUTPUT, RunPlatform::X86_MULTIPLE, std::move(m1));
        merge.merge_outputs = std::move(records);
    }
    // The merged network's final outputs: per output, the format of the model's own output layer
    // and the format of the C output tensor behind it (a conversion when the type was forced).
    void network_outputs(const std::vector<std::pair<AIFormatPtr, AIFormatPtr>>& formats) {
        auto owned = make_owned<AINetwork>("net");
        // Kept as a plain pointer because ownership moves to the ir on the next line, while
        // tensors still have to be created on the network further down.
        AINetwork* net = owned.get();
        ir.set_network(std::move(owned));
        AIGraphPtr g = net->add_graph(&context(), "g", true);
        auto add = [&](const std::string& name, AILayerType type, std::vector<LayerOutput> inputs) {
            AILayerPtr l = make_layer<testing_support::StandInLayer>(name, type);
            l->set_context(&context());
            g->add_layer(l, inputs);
            return l;
        };
        // The graph is one input feeding a layer m0, m1, ... per output, each followed by its own
        // c0, c1, ... layer. The m layers carry the models' own formats and the tensors of the c
        // layers carry the C formats.
        AILayerPtr in = add("in", AILayerType::INPUT, {});
        std::vector<LayerOutput> models, finals;
        for (std::size_t i = 0; i < formats.size(); ++i) {
            AILayerPtr m = add(fmt::format("m{}", i), AILayerType::IDENTITY, {{in, 0}});
            m->set_format("out_0", formats[i].first);
            models.push_back({m, 0});
        }
        // The m layers have to be the graph's outputs when set_original_outputs runs, because that
        // call takes no argument. The c layers replace them as outputs only afterwards, which
        // leaves both ends of a conversion to be found: the original output and the final one.
        g->set_output_layers(models);
        g->set_original_outputs();
        for (std::size_t i = 0; i < formats.size(); ++i) {
            AILayerPtr c = add(fmt::format("c{}", i), AILayerType::IDENTITY, {models[i]});
            AITensorPtr t = net->create_tensor(fmt::format("c{}_output", i), TensorShapes{}, AITensor::TYPES::ACTIVATIONS);
            // One element is enough here: the tensor serves for its format, while the values
            // compared come from the input/output stores.
            t->add_array(t->create_array(t->get_name(), ArrayAttributes{{"fmt", formats[i].second}, {"elements", 1}}));
            g->set_output_tensor(c.get(), 0, t);
            finals.push_back({c, 0});
        }
        g->set_output_layers(finals);
        AIPass::clear();
        // Replaces the pass made in the constructor, which was initialized before the ir had this
        // network. Call network_outputs before taking a reference through l2r(), since the earlier
        // pass object is destroyed here.
        pass = pass_class("L2RComputerMerge").create();
        pass->initialize(ir);
    }
    // The cast is to a reference, so a pass of another type raises std::bad_cast instead of giving
    // a null pointer.
    L2RComputerMerge& l2r() { return dynamic_cast<L2RComputerMerge&>(*pass); }
    // Being a member of the derived struct, the pass is destroyed before the ir and the context
    // held by the base.
    std::unique_ptr<AIPass> pass;
};

// Names one final output by model and by output index within that model. The place of the record
// in the list gives the place of the final output, so record(1, 0) in front makes output 0 of
// model 1 the first one.
json record(int model, int layer) { return {{"Output_model", model}, {"Output_layer", layer}}; }

// The gate needs merge information together with the merge or the detector option. A formats file
// closes it unless per-layer data is asked for, and a model that is not executed or a dry run
// closes it as well.
TEST(L2RComputerMerge, RunsOnlyForAMergedRunWithAReference) {
    struct Case {
        const char* what;
        bool merge_info;
        // Applied in order. The merge or detector option has to come first in the list, because
        // the check on the single-model pass below looks at the first entry only.
        std::vector<std::pair<const char*, OptionValue>> options;
        bool runs;
    };
    const Case cases[] = {
        {"no merge information", false, {{"generate.merge", true}}, false},
        {"merge information, no merge option", true, {}, false},
        {"merge", true, {{"generate.merge", true}}, true},
        {"detector", true, {{"generate.ood", true}}, true},
        {"formats file without per-layer data", true, {{"generate.ood", true}, {"generate.quantization_conf", "q.json"}}, false},
        {"formats file with per-layer data",
         true,
         {{"generate.ood", true}, {"generate.quantization_conf", "q.json"}, {"validate.details", "PER_LAYER_WITH_DATA"}},
         true},
        {"original model not run", true, {{"generate.merge", true}, {"validate.no_exec_model", true}}, false},
        {"dry run", true, {{"generate.merge", true}, {"env._DRY_RUN", true}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MergeRun run;
        // One model name is enough to count as merge information; the gate is asked without any
        // output data in place.
        if (c.merge_info) run.ir.get_merge_info_instance().merge_models = json::array({"a.tflite"});
        for (const auto& [k, v] : c.options) run.context().set_option(k, v);
        EXPECT_EQ(run.pass->has_to_be_executed(), c.runs);
        // The single-model pass takes exactly the runs this one leaves.
        auto single = pass_class("L2RComputer").create();
        single->initialize(run.ir);
        // True for the six cases that have merge information and start with one of the two
        // options. The single-model pass must then stay off even where the merge pass does not run
        // either, as in the dry run, so that it never takes up a merged chain's outputs.
        const bool merge_test = c.merge_info && !c.options.empty() &&
                                (std::string(c.options[0].first) == "generate.merge" ||
                                 std::string(c.options[0].first) == "generate.ood");
        if (merge_test) {
            EXPECT_FALSE(single->has_to_be_executed());
        }
    }
}

// Two runs against figures that numpy computes on the spot: a plain merge, whose outputs are
// picked from both models, and a detector run, whose remaining outputs shrink to one flag per
// sample.
TEST(L2RComputerMerge, FinalOutputsInTheMergesOrderAndTheDetectorsFlagsGiveNumpysErrors) {
    const auto ref = testing_support::python_script("l2rm", R"(import numpy as np
def l2r(r, c):
    r, c = np.float32(r), np.float32(c)
    return np.linalg.norm(c - r) / (np.linalg.norm(c) + np.finfo(np.float32).eps)
# merge: model 1 output 0, then model 0 output 1
print(repr(float(l2r([[1, 2, 3], [4, 5, 6]], [[1, 2, 3.5], [4, 5, 6]]))), repr(float(l2r([[0.5, -1]], [[0.25, -1]]))))
# detector: the first output, then max of first values over the detector outputs > 0.5
d = np.maximum(np.array([0.1, 0.9, 0.5, 0.2]), np.array([0.3, 0.2, 0.6, 0.1])) > 0.5
print(' '.join(str(int(v)) for v in d))
print(repr(float(l2r([[1], [2], [3], [4]], [[1], [2], [3], [5]]))), repr(float(l2r(d.reshape(4, 1), [[0], [1], [0], [0]]))))
)",
                                                    std::nullopt, false);
    // Without a working Python and numpy there are no figures to compare with, so the test is
    // skipped, not failed.
    if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(ref->out);
    double merge0, merge1, ood0, ood1;
    std::string flags;
    lines >> merge0 >> merge1;
    // Extraction stops in front of the newline that ends the first line. Without this skip,
    // getline would return an empty string instead of the flags.
    lines.ignore();
    std::getline(lines, flags);
    lines >> ood0 >> ood1;

    {
        MergeRun run;
        run.context().set_option("generate.merge", true);
        // The records pick output 0 of model 1, then output 1 of model 0. The {9, 9} array is
        // picked by no record, so taking outputs in model order would show up as a wrong shape or
        // error. The first pair differs by 0.5 in one value, 0.5 / sqrt(94.25) = 0.0515; the
        // second gives 0.25 / sqrt(1.0625) = 0.2425.
        run.two_models({f32({9, 9}, {1, 2}), f32({0.5f, -1}, {1, 2})}, {f32({1, 2, 3, 4, 5, 6}, {2, 3})},
                       json::array({record(1, 0), record(0, 1)}));
        // The C outputs as their runner stores them: flat per sample.
        run.ir.get_input_output()->set_data(IOType::OUTPUT, RunPlatform::TARGET_C,
                                            {f32({1, 2, 3.5f, 4, 5, 6}, {2, 3}), f32({0.25f, -1}, {1, 2})});
        ASSERT_TRUE(run.pass->has_to_be_executed());
        ASSERT_EQ(run.pass->exec(), AIPassOutcome::SUCCESS);
        const auto& f = run.ir.get_report()->metrics().features;
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->cat, "x-cross");
        EXPECT_EQ(f->metric, "l2r0");
        // The matches are present but empty, because no per-layer data was asked for.
        EXPECT_EQ(f->matches, json::array());
        ASSERT_EQ(f->outs.size(), 2u);
        EXPECT_FLOAT_EQ(f->outs[0].get<float>(), float(merge0));
        EXPECT_FLOAT_EQ(f->outs[1].get<float>(), float(merge1));
    }
    {
        MergeRun run;
        run.context().set_option("generate.ood", true);
        run.ir.get_ood_info_instance().threshold = 0.5;
        // The first record is the model's own output and the other two belong to the detector.
        // Only the first value of each sample counts, so the 7s must have no effect; if they were
        // read, every sample would be flagged. The larger of the two detector values per sample is
        // 0.3, 0.9, 0.6, 0.2, which against 0.5 gives 0 1 1 0.
        run.two_models({f32({1, 2, 3, 4}, {4, 1}), f32({0.3f, 0.2f, 0.6f, 0.1f}, {4, 1})},
                       {f32({0.1f, 7, 0.9f, 7, 0.5f, 7, 0.2f, 7}, {4, 2})},
                       json::array({record(0, 0), record(1, 0), record(0, 1)}));
        const std::vector<NdArray> outs = run.l2r().reference_outputs();
        // Three records end as two outputs: the model's own and the combined flags.
        ASSERT_EQ(outs.size(), 2u);
        EXPECT_EQ(outs[1].dtype(), DType::Bool);
        EXPECT_EQ(outs[1].shape(), (NdShape{4, 1}));
        std::string got;
        // Joined with single spaces to match the line the script prints.
        for (const auto v : outs[1].to_int64s()) got += (got.empty() ? "" : " ") + std::to_string(v);
        EXPECT_EQ(got, flags);  // 0.5 is no more than the threshold: false
        // The C flags come as int8 while the reference is boolean, and both are read as 0 and 1.
        // They disagree on the third sample, so the error is 1 / (1 + eps). The first output gives
        // 1 / sqrt(39) = 0.160.
        run.ir.get_input_output()->set_data(IOType::OUTPUT, RunPlatform::TARGET_C,
                                            {f32({1, 2, 3, 5}, {4, 1}), NdArray::from_values<std::int8_t>({0, 1, 0, 0}, {4, 1})});
        ASSERT_EQ(run.pass->exec(), AIPassOutcome::SUCCESS);
        const auto& f = run.ir.get_report()->metrics().features;
        ASSERT_TRUE(f.has_value());
        ASSERT_EQ(f->outs.size(), 2u);
        EXPECT_FLOAT_EQ(f->outs[0].get<float>(), float(ood0));
        EXPECT_FLOAT_EQ(f->outs[1].get<float>(), float(ood1));
    }
}

// --output-data-type on a merged chain: the C model gives float32 (or uint8) where each model's
// run gave its int8 codes. Those pairs are compared as real values, each side dequantised with
// its own format; same-type pairs and the detector's flags as they stand.
TEST(L2RComputerMerge, OutputsForcedToAnotherTypeAreComparedAsRealValues) {
    // The script spells out which side is dequantised with which scale and zero point; the same
    // numbers appear again in the formats given to network_outputs and have to be changed
    // together.
    const auto ref = testing_support::python_script("l2rq", R"(import numpy as np
def l2r(r, c):
    r, c = np.float32(r), np.float32(c)
    return np.linalg.norm(c - r) / (np.linalg.norm(c) + np.finfo(np.float32).eps)
def real(q, s, z):
    return (np.array(q, np.float64) - z) * s
# merge: int8 forced to float32, int8 forced to uint8, int8 kept (codes against codes)
a = l2r(real([[90, -47, -124], [5, 20, -128]], 0.0082909567, 5), [[0.70, -0.43, -1.07], [0.0, 0.13, -1.10]])
b = l2r(real([[-100, 27]], 0.02, -3), real([[30, 160]], 0.02, 125))
c = l2r([[3, -7, 12]], [[3, -6, 12]])
# detector: the first output forced to float32; the flags 0/1 against the C codes as they stand
d = l2r(real([[10], [-20], [30], [40]], 0.1, 0), [[1.0], [-2.0], [3.0], [4.5]])
e = l2r([[0], [1], [1], [0]], [[0], [1], [0], [0]])
print(' '.join(repr(float(v)) for v in (a, b, c, d, e)))
)",
                                                    std::nullopt, false);
    if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream line(ref->out);
    double want[5];
    // The five figures arrive on one line in the order a to e: three for the merge, then two for
    // the detector run.
    for (double& w : want) line >> w;
    const auto i8 = [](std::vector<std::int8_t> v, NdShape s) { return NdArray::from_values<std::int8_t>(v, s); };
    // An absolute part for errors close to zero plus a relative part for larger ones, since the
    // pass and numpy may round differently.
    const auto near = [](const json& got, double w) {
        EXPECT_NEAR(got.get<double>(), w, 1e-7 + 1e-6 * w) << "numpy: " << w;
    };
    using testing_support::formats::s8;
    using testing_support::formats::u8;
    {
        MergeRun run;
        run.context().set_option("generate.merge", true);
        // One type per final output in the merge's order, not in the order of the models. The
        // records, the formats and the C outputs below follow the same order.
        run.context().set_option("generate.outputs_type", json::array({"float32", "uint8", "int8"}));
        run.two_models({i8({3, -7, 12}, {1, 3}), i8({-100, 27}, {1, 2})}, {i8({90, -47, -124, 5, 20, -128}, {2, 3})},
                       json::array({record(1, 0), record(0, 1), record(0, 0)}));
        // Each pair is the model's format, then the C format. Output 0: code 90 reads (90 - 5) *
        // 0.00829 = 0.705 against 0.70. Output 1: -100 reads (-100 + 3) * 0.02 = -1.94, and its
        // uint8 partner 30 reads (30 - 125) * 0.02 = -1.90. Output 2 keeps int8 but has unequal
        // formats on purpose: as real values its first codes, both 3, would be 1.0 and 0.25, while
        // as codes they agree.
        run.network_outputs({{s8(0.0082909567, 5), testing_support::formats::f32()},
                             {s8(0.02, -3), u8(0.02, 125)},
                             {s8(0.5, 1), s8(0.25, 2)}});
        run.ir.get_input_output()->set_data(
            IOType::OUTPUT, RunPlatform::TARGET_C,
            {f32({0.70f, -0.43f, -1.07f, 0.0f, 0.13f, -1.10f}, {2, 3}),
             NdArray::from_values<std::uint8_t>({30, 160}, {1, 2}), i8({3, -6, 12}, {1, 3})});
        ASSERT_EQ(run.pass->exec(), AIPassOutcome::SUCCESS);
        const auto& f = run.ir.get_report()->metrics().features;
        ASSERT_TRUE(f.has_value());
        ASSERT_EQ(f->outs.size(), 3u);
        near(f->outs[0], want[0]);
        near(f->outs[1], want[1]);
        near(f->outs[2], want[2]);
        EXPECT_LT(f->outs[0].get<double>(), 0.05);  // codes read as numbers give about 117
    }
    {
        MergeRun run;
        run.context().set_option("generate.ood", true);
        run.context().set_option("generate.outputs_type", json::array({"float32", "int8"}));
        run.ir.get_ood_info_instance().threshold = 0.5;
        // The first output reads 1, -2, 3, 4 at scale 0.1, which against the C values gives 0.5 /
        // sqrt(34.25) = 0.0854. The detector values against 0.5 give the flags 0 1 1 0.
        run.two_models({i8({10, -20, 30, 40}, {4, 1})}, {f32({0.1f, 0.9f, 0.7f, 0.2f}, {4, 1})},
                       json::array({record(0, 0), record(1, 0)}));
        // The flag output has a scale of 0.5 on both sides to show that it is not applied: a
        // dequantised C flag of 1 would read 0.5 and change the error from about 1 to about 2.24.
        run.network_outputs({{s8(0.1, 0), testing_support::formats::f32()}, {s8(0.5, 0), s8(0.5, 0)}});
        run.ir.get_input_output()->set_data(IOType::OUTPUT, RunPlatform::TARGET_C,
                                            {f32({1.0f, -2.0f, 3.0f, 4.5f}, {4, 1}), i8({0, 1, 0, 0}, {4, 1})});
        ASSERT_EQ(run.pass->exec(), AIPassOutcome::SUCCESS);
        const auto& f = run.ir.get_report()->metrics().features;
        ASSERT_TRUE(f.has_value());
        ASSERT_EQ(f->outs.size(), 2u);
        near(f->outs[0], want[3]);
        near(f->outs[1], want[4]);
    }
}

// Each case leaves out one thing the pass needs and expects an error that says which. The report
// must stay without figures, so a failed run cannot leave partial results behind.
TEST(L2RComputerMerge, MissingDataIsNamedAndNothingIsRegistered) {
    struct Case {
        const char* what;
        const char* option;
        json records;
        bool c_outputs;
        // A part of the expected message; the thrown text may hold more around it.
        std::string error;
    };
    // All cases share the same two models: model 0 has one output of four samples, model 1 one
    // output of two. So record(2, 0) asks for a third model and record(1, 1) for a second output
    // of model 1. For the detector, a single record leaves nothing after the model's own output,
    // and record(1, 0) brings two samples where four are needed.
    const Case cases[] = {
        {"no final outputs", "generate.merge", json::array(), true, "Python outputs not found"},
        {"no C outputs", "generate.merge", json::array({record(0, 0)}), false, "C outputs not found"},
        {"a model without data", "generate.merge", json::array({record(2, 0)}), true,
         "merge output 0: model 2 left no validation data (2 model(s) did)"},
        {"an output the model lacks", "generate.merge", json::array({record(0, 0), record(1, 1)}), true,
         "merge output 1: model 1 has 1 reference output(s), not output 1"},
        {"a record without its model", "generate.merge", json::array({json{{"Output_layer", 0}}}), true,
         "merge output 0: no \"Output_model\" in {\"Output_layer\":0}"},
        {"a detector without outputs", "generate.ood", json::array({record(0, 0)}), true,
         "E203(ValDataError): the out-of-distribution detector left no output: one decision per sample needs at least one"},
        {"a detector with fewer samples", "generate.ood", json::array({record(0, 0), record(1, 0)}), true,
         "E203(ValDataError): detector output 1 of shape (2, 1) has no first value for each of the 4 sample(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MergeRun run;
        run.context().set_option(c.option, true);
        run.two_models({f32({1, 2, 3, 4}, {4, 1})}, {f32({1, 2}, {2, 1})}, c.records);
        if (c.c_outputs)
            run.ir.get_input_output()->set_data(IOType::OUTPUT, RunPlatform::TARGET_C, {f32({1, 2, 3, 4}, {4, 1})});
        // Stays in place when nothing is thrown, so the comparison below fails with a readable
        // text.
        std::string error = "no error";
        try {
            run.pass->exec();
        } catch (const std::exception& e) {
            // Caught as std::exception because the cases compare texts and not the type thrown.
            error = e.what();
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_FALSE(run.ir.get_report()->metrics().features.has_value());
    }
}

// A per-layer run: each C layer is held against the operator it implements in its own model,
// though operator ids repeat across models; a C layer of no model (a conversion between them) is
// held against none. The errors are numpy's, the first above the expected error fails the run and
// names the model, and each model keeps the C layer paired with each operator.
TEST(L2RComputerMerge, EachCLayerIsHeldAgainstItsOwnModelsOperator) {
    // The figures are for a0, b0 and a1: 0.1 / sqrt(30.81) = 0.018, 0.5 / sqrt(14.25) = 0.132, and
    // 0 for equal values. The limit of 0.05 set below lies between the first two.
    const auto ref = testing_support::python_script("l2rl", R"(import numpy as np
def l2r(r, c):
    r, c = np.float32(r), np.float32(c)
    return np.linalg.norm(c - r) / (np.linalg.norm(c) + np.finfo(np.float32).eps)
print(repr(float(l2r([[1, 2], [3, 4]], [[1, 2], [3, 4.1]]))), repr(float(l2r([[2, 2, 2]], [[2, 2, 2.5]]))),
      repr(float(l2r([[5], [6]], [[5], [6]]))))
)",
                                                    std::nullopt, false);
    if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(ref->out);
    double a0, b0, a1;
    lines >> a0 >> b0 >> a1;

    MergeRun run;
    Context& c = run.context();
    c.set_option("generate.merge", true);
    c.set_option("validate.details", "PER_LAYER_WITH_DATA");
    c.set_option("validate.expected_error", "0.05");
    MergeInfo& merge = run.ir.get_merge_info_instance();
    merge.merge_models = json::array({"a.tflite", "b.tflite"});
    // Each model's own graph: model 0 operators a0, a1; model 1 operator b0.
    auto owned = make_owned<AINetwork>("net");
    for (const auto& names : std::vector<std::vector<std::string>>{{"a0", "a1"}, {"b0"}}) {
        // The number in the name is the count of graphs pushed so far, giving g0 and g1, so the
        // name agrees with the model's index. Unlike in network_outputs, the network stays owned
        // by this test and is not handed to the ir.
        AIGraphPtr g = owned->add_graph(&c, fmt::format("g{}", merge.merge_graphs.size()), false);
        for (const std::string& n : names) {
            AILayerPtr l = make_layer<testing_support::StandInLayer>(n, AILayerType::IDENTITY);
            l->set_context(&c);
            // The layers have no inputs: what the test needs from these graphs is which operator
            // names belong to which model, and in what order.
            g->add_layer(l, {});
        }
        merge.merge_graphs.push_back(g);
    }
    merge.merge_input_output_data = {std::make_shared<InputOutput>(), std::make_shared<InputOutput>()};
    // Both final outputs equal the C output, so they add no error and the failure checked at the
    // end comes from a layer.
    merge.merge_input_output_data[0]->set_data(IOType::OUTPUT, RunPlatform::X86_MULTIPLE, {f32({9}, {1, 1})});
    merge.merge_input_output_data[1]->set_data(IOType::OUTPUT, RunPlatform::X86_MULTIPLE, {f32({9}, {1, 1})});
    // Listed by operator: entry 0 of model 0 is the result of a0, entry 1 that of a1. Model 1
    // starts again at 0 with b0.
    merge.merge_input_output_data[0]->set_data(IOType::INTERNAL, RunPlatform::X86_MULTIPLE,
                                               {f32({1, 2, 3, 4}, {2, 2}), f32({5, 6}, {2, 1})});
    merge.merge_input_output_data[1]->set_data(IOType::INTERNAL, RunPlatform::X86_MULTIPLE, {f32({2, 2, 2}, {1, 3})});
    merge.merge_outputs = json::array({record(1, 0)});
    InputOutput& store = *run.ir.get_input_output();
    store.set_data(IOType::OUTPUT, RunPlatform::TARGET_C, {f32({9}, {1, 1})});
    // Run order: a0, the conversion between the models, b0, a1; a0 and b0 both implement operator 0.
    store.set_data(IOType::INTERNAL, RunPlatform::TARGET_C,
                   {f32({1, 2, 3, 4.1f}, {2, 2}), f32({7, 7, 7}, {1, 3}), f32({2, 2, 2.5f}, {1, 3}), f32({5, 6}, {2, 1})});
    // One operator id and one name per C layer, in step with the four arrays stored above. The ids
    // alone cannot tell a0, the conversion and b0 apart, as all three are 0; the names can,
    // because "join" is in neither model's graph.
    store.c_layer_model_ids = {0, 0, 0, 1};
    store.c_layer_names = {"a0", "join", "b0", "a1"};
    ASSERT_TRUE(run.pass->has_to_be_executed());
    // Position 1 has no model, so its id of 0 must not be taken for operator 0 of either one.
    EXPECT_EQ(run.l2r().c_layer_models(),
              (std::vector<std::optional<std::size_t>>{0, std::nullopt, 1, 0}));
    ASSERT_EQ(run.pass->exec(), AIPassOutcome::SUCCESS);
    const auto& f = run.ir.get_report()->metrics().features;
    ASSERT_TRUE(f.has_value() && f->matches.has_value());
    const json& m = *f->matches;
    // Four C layers give three matches, as the conversion is left out.
    ASSERT_EQ(m.size(), 3u) << m.dump();
    // ((operator id, C position), error): model 0 first, then model 1.
    EXPECT_EQ(m[0][0], json::array({0, 0}));
    EXPECT_FLOAT_EQ(m[0][1].get<float>(), float(a0));
    // Operator a1 ran last in C, at position 3, yet comes second here because the entries are
    // grouped by model.
    EXPECT_EQ(m[1][0], json::array({1, 3}));
    EXPECT_FLOAT_EQ(m[1][1].get<float>(), float(a1));
    // The same operator id as in the first entry; the C position, 2 instead of 0, is what
    // separates b0 from a0.
    EXPECT_EQ(m[2][0], json::array({0, 2}));
    EXPECT_FLOAT_EQ(m[2][1].get<float>(), float(b0));
    // b0's error (above 0.05) fails the run; a0's (below) does not.
    EXPECT_LT(a0, 0.05);
    EXPECT_GT(b0, 0.05);
    // An error above the limit is reported through the context's status, while exec itself still
    // returns SUCCESS. A caller that looks only at the outcome of the pass would miss the failure.
    EXPECT_EQ(c.return_status, 1);
    // The pass writes the paired C layers back into each model's own store, under the C platform.
    // Model 1 gets b0 alone, without the conversion that ran just before it.
    const auto& paired1 = merge.merge_input_output_data[1]->get_data(IOType::INTERNAL, RunPlatform::TARGET_C);
    ASSERT_EQ(paired1.size(), 1u);
    EXPECT_EQ(paired1[0].to_doubles(), (std::vector<double>{2, 2, 2.5}));
    const auto& paired0 = merge.merge_input_output_data[0]->get_data(IOType::INTERNAL, RunPlatform::TARGET_C);
    ASSERT_EQ(paired0.size(), 2u);
    // Index 1 is the operator id, not the C position: a1 ran at position 3 but is stored as the
    // second entry, next to its reference.
    EXPECT_EQ(paired0[1].to_doubles(), (std::vector<double>{5, 6}));
}

}  // namespace
}  // namespace unity_test_l2r_computer_merge
}  // namespace corvane
