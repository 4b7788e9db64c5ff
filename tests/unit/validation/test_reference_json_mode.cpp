// The reference runs from a JSON description (option "validate.val_from_json"): the layouts
// come from the description's shape lists, not from a graph. The flags over a table of
// descriptions, and whole runs of a TFLite and an ONNX pooling model whose generated code holds
// its tensors in the other layout, against stored outputs moved to that layout by hand.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "passes/backend/validation/onnx_runner.hpp"
#include "passes/backend/validation/tflite_runner.hpp"
#include "passes/pass_registry.hpp"
#include "unit/support/pass_test_support.hpp"
#include "utilities/reference_runners.hpp"
#include "utilities/validation_gu.hpp"

namespace corvane {
namespace unity_test_reference_json_mode {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Checks that a reference run takes its tensor layouts from a description's paired lists, "m_" for
// the model and the bare names for the generated code. Two tests call json_mode_transpose_flags
// directly and look at both its result and the store it appends to. Two more fill the solution's
// configuration, place input already in the code's layout in InputOutput, then create, initialize
// and execute a runner pass and read the flags and outputs back from the same InputOutput.
// Expected values come from stored tensors permuted by the two loop helpers here, so they do not
// depend on the pass's own transposition. The whole runs skip when the models or runner programs
// are absent.
json shape(std::vector<std::int64_t> sizes, std::vector<std::string> axes) {
    return {{"shape", sizes}, {"axes", axes}};
}
// The same 4 by 4 image of three channels in both layouts: the sizes are permuted together with
// their axis names.
const json kLast = shape({1, 4, 4, 3}, {"BATCH", "H", "W", "CH"});
const json kFirst = shape({1, 3, 4, 4}, {"BATCH", "CH", "H", "W"});
// With no H or W axis, a CH directly behind BATCH does not count as channel-first: the first test
// expects false for this shape.
const json kFlat = shape({1, 10}, {"BATCH", "CH"});

TEST(TFLiteRunnerJsonMode, FlagsFollowTheShapesAndOnTheHostTheGraph) {
    const std::vector<bool> tt{true, true}, ft{false, true};
    // A null graph stands for a run that has no graph flags; want is the returned list, while the
    // store is checked separately because it is the same in each case.
    struct Case {
        const char* what;
        bool host;
        const std::vector<bool>* graph;
        std::vector<bool> want;
    };
    const Case cases[] = {
        {"target: the description's model shapes", false, &tt, {false, true}},
        {"host: the graph's flags where they differ", true, &tt, {true, true}},
        {"host: equal graph flags", true, &ft, {false, true}},
        {"host without a graph: the description's", true, nullptr, {false, true}},
    };
    // Inputs and outputs run through the same table, so only the key names may differ between the
    // two directions.
    for (const bool inputs : {true, false}) {
        const std::string m = inputs ? "m_in_ai_shapes" : "m_out_ai_shapes", c = inputs ? "in_ai_shapes" : "out_ai_shapes";
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.what) + (inputs ? " (inputs)" : " (outputs)"));
            // The model list has two shapes and the code list three, which shows that the lists
            // are read independently: the result has one flag per model shape, the store gains one
            // per code shape.
            const json conf = {{m, {kLast, kFirst}}, {c, {kFirst, kFlat, kLast}}};
            // Starting from a store that is not empty tells appending apart from overwriting.
            std::vector<bool> store{false, true};
            EXPECT_EQ(json_mode_transpose_flags(conf, inputs, k.host, k.graph, store), k.want);
            // The code's flags appended after what the store held: channel-first, flat, last.
            EXPECT_EQ(store, (std::vector<bool>{false, true, true, false, false}));
        }
    }
}

TEST(TFLiteRunnerJsonMode, AHalfPairOrABadShapeChangesNothing) {
    // The error is the full what() text, so a change of wording, list name or index in a message
    // has to be made here too.
    struct Case {
        json conf;
        const char* error;
    };
    const Case cases[] = {
        {{{"m_in_ai_shapes", {kLast}}},
         "'in_ai_shapes': the generated model's description has no such list of shapes"},
        {{{"in_ai_shapes", {kLast}}},
         "'m_in_ai_shapes': the generated model's description has no such list of shapes"},
        {{{"m_in_ai_shapes", {kLast}}, {"in_ai_shapes", {kLast, shape({1, 3}, {"BATCH", "C"})}}},
         "E204(ValParamError): the generated model's description: in_ai_shapes[1] names an unknown axis \"C\""},
        {{{"m_in_ai_shapes", {shape({1, 3}, {"CH", "CH"})}}, {"in_ai_shapes", {kLast}}},
         "E204(ValParamError): the generated model's description: m_in_ai_shapes[0] repeats the axis \"CH\""},
        {{{"m_in_ai_shapes", {{{"shape", {1, 2}}, {"axes", {"BATCH"}}}}}, {"in_ai_shapes", {kLast}}},
         "E204(ValParamError): the generated model's description: m_in_ai_shapes[0] has sizes that do not match its "
         "axes"},
        {{{"m_in_ai_shapes", {kLast}}, {"in_ai_shapes", {json::array({1, 2})}}},
         "E204(ValParamError): the generated model's description: in_ai_shapes[0] is no shape record with axes"},
    };
    // A description with no layouts at all: the graph's flags, the store as it was.
    const std::vector<bool> graph{true, false};
    // One vector passes through both calls below, so an append by either would show in the final
    // comparison. Without layouts the graph's flags come back as they are, and without a graph the
    // result is empty.
    std::vector<bool> kept{true};
    EXPECT_EQ(json_mode_transpose_flags(json::object(), true, false, &graph, kept), graph);
    EXPECT_EQ(json_mode_transpose_flags(json::object(), false, true, nullptr, kept), std::vector<bool>{});
    EXPECT_EQ(kept, std::vector<bool>{true});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.conf.dump());
        std::vector<bool> store{true};
        // This text stays if nothing is thrown, so a description that is wrongly accepted fails
        // the comparison with a readable message.
        std::string error = "no error";
        try {
            json_mode_transpose_flags(k.conf, true, false, nullptr, store);
        } catch (const KeyError& e) {
            error = e.what();
        } catch (const ValParamError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, k.error);
        // A rejected description leaves no partial result: in the case with the unknown axis,
        // in_ai_shapes[0] is valid, yet its flag must not reach the store either.
        EXPECT_EQ(store, std::vector<bool>{true});
    }
}

// Channel-first (n, c, h, w) values moved to channel-last (n, h, w, c), element by element.
std::vector<double> to_channel_last(const std::vector<double>& v, std::int64_t n, std::int64_t c, std::int64_t h,
                                    std::int64_t w) {
    // The sizes come in the source's order and their product must equal v.size(), since the
    // indices are computed from them alone. With sizes 1, 3, 4, 4, the element k=1, y=2, x=3 is
    // read at (1*4+2)*4+3 = 27 and written at (2*4+3)*3+1 = 34.
    std::vector<double> out(v.size());
    for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t k = 0; k < c; ++k)
            for (std::int64_t y = 0; y < h; ++y)
                for (std::int64_t x = 0; x < w; ++x)
                    out[std::size_t(((b * h + y) * w + x) * c + k)] = v[std::size_t(((b * c + k) * h + y) * w + x)];
    return out;
}

// Channel-last (n, h, w, c) values moved to channel-first (n, c, h, w), element by element.
std::vector<float> to_channel_first(const std::vector<float>& v, std::int64_t n, std::int64_t h, std::int64_t w,
                                    std::int64_t c) {
    // The inverse of to_channel_last, but the sizes are again in the source's order, here n, h, w,
    // c, so a channel-last shape can be passed index by index. With sizes 1, 4, 4, 3, the element
    // at 34 goes back to 27.
    std::vector<float> out(v.size());
    for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t y = 0; y < h; ++y)
            for (std::int64_t x = 0; x < w; ++x)
                for (std::int64_t k = 0; k < c; ++k)
                    out[std::size_t(((b * c + k) * h + y) * w + x)] = v[std::size_t(((b * h + y) * w + x) * c + k)];
    return out;
}

std::vector<float> glow_floats(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    // The count leaves out the header byte: a file of 193 bytes gives 192 / 4 = 48 floats. Copying
    // the bytes avoids reading floats through a pointer one byte off their alignment.
    std::vector<float> v((bytes.size() - 1) / 4);
    std::memcpy(v.data(), bytes.data() + 1, v.size() * 4);  // one header byte, then the raw tensor
    return v;
}

// No graph here, as in a run from the JSON description: without the description's shapes the
// channel-first data went to the engine unmoved and the reference came back channel-last.
TEST(TFLiteRunnerJsonMode, ChannelFirstCodeGetsTheReferenceInItsLayout) {
    const fs::path dir = fs::path(CORVANE_SHARED_MODELS) / "tflite" / "glow-ops";
    const fs::path runner = fs::path(CORVANE_BINARY_DIR) / "reference" / "armnn_tflite_runner";
    const fs::path model = dir / "avgpool2d_same.tflite";
    if (!fs::exists(model) || !fs::exists(runner)) GTEST_SKIP() << "no shared models or no Arm NN runner";
    RunnerConfig cfg;
    cfg.program = runner;
    // The model's names and shapes are asked from the runner, so the description below is built
    // from what the engine itself reports.
    const RunnerModelInfo info = armnn_tflite_info(model, cfg);
    ASSERT_EQ(info.inputs.size(), 1u);
    ASSERT_EQ(info.outputs.size(), 1u);
    const NdShape is = info.inputs[0].shape, os = info.outputs[0].shape;
    ASSERT_EQ(is.size(), 4u);
    ASSERT_EQ(os.size(), 4u);
    // With a single channel both layouts list the values in the same order, and the test would
    // pass even if nothing were transposed.
    ASSERT_GT(is[3], 1) << "one channel shows no layout";

    testing_support::PassRun run;
    run.context().set_option("general.command", "VALIDATE");
    run.context().set_option("validate.reference", "armnn");
    run.context().set_option("validate.val_from_json", "network_c_info.json");
    run.context().set_option("validate.mode", "target");
    run.context().net_type = "tflite";
    run.context().input_files = {model.string()};
    run.ir.set_input_output(make_owned<InputOutput>());
    run.ir.set_report(make_owned<Report>(run.context(), *run.ir.get_solution()));
    json& conf = run.ir.get_solution()->get_c_config();
    conf["json_c_net_in"] = json::array({json::array({gu::sanitize_name(info.inputs[0].name)}), json::array(), json::array()});
    // The model side keeps the engine's channel-last sizes and the code side takes them in the
    // order 0, 3, 1, 2, so (1, 4, 4, 3) would become (1, 3, 4, 4). The explicit json::array keeps
    // a list of one shape a list, which braces around a single json value do not guarantee.
    conf["m_in_ai_shapes"] = json::array({shape(is, {"BATCH", "H", "W", "CH"})});
    conf["in_ai_shapes"] = json::array({shape({is[0], is[3], is[1], is[2]}, {"BATCH", "CH", "H", "W"})});
    conf["m_out_ai_shapes"] = json::array({shape(os, {"BATCH", "H", "W", "CH"})});
    conf["out_ai_shapes"] = json::array({shape({os[0], os[3], os[1], os[2]}, {"BATCH", "CH", "H", "W"})});
    // The stored input is channel-last; it is moved first because the pass receives user data in
    // the code's layout.
    const std::vector<float> in_cf = to_channel_first(glow_floats(dir / "avgpool2d_same.inp0"), is[0], is[1], is[2], is[3]);
    run.ir.get_input_output()->set_data(IOType::INPUT, RunPlatform::USER_FILE,
                                        {NdArray::from_bytes(DType::Float32, {is[0], is[3], is[1], is[2]},
                                                             in_cf.data(), in_cf.size() * 4)});
    AIPass::clear();
    auto pass = pass_class("TFLiteRunner").create();
    pass->initialize(run.ir);
    // The program is set after initialize and before exec, so the run uses this path whatever
    // initialize put there. The cast to a reference throws if the registry created another type.
    dynamic_cast<TFLiteRunner&>(*pass).runner_config.program = runner;
    ASSERT_EQ(pass->exec(), AIPassOutcome::SUCCESS);

    const InputOutput& store = *run.ir.get_input_output();
    // True records that the code is channel-first.
    EXPECT_EQ(store.transpose_input, std::vector<bool>{true});
    EXPECT_EQ(store.transpose_output, std::vector<bool>{true});
    const auto& outs = store.get_data(IOType::OUTPUT, RunPlatform::X86_TFLITE);
    ASSERT_EQ(outs.size(), 1u);
    const std::vector<double> got = outs[0].to_doubles();
    const std::vector<float> want = to_channel_first(glow_floats(dir / "avgpool2d_same.out0"), os[0], os[1], os[2], os[3]);
    // The sizes must agree before the loop indexes both vectors.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
}

// The ONNX reference from a JSON description: a channel-first ONNX pooling model (three
// channels) whose generated code takes and gives channel-last tensors, against the stored
// onnx2c tensors moved to that layout by hand (rtol 1e-3, atol 1e-7).
TEST(OnnxRunnerJsonMode, ChannelLastCodeGetsTheReferenceInItsLayout) {
    const fs::path dir = fs::path(CORVANE_SHARED_MODELS) / "onnx" / "onnx2c" / "local_ops" / "test_maxpool_stride_1";
    const fs::path runner = fs::path(CORVANE_BINARY_DIR) / "reference" / "onnx_runner.js";
    if (!fs::exists(dir / "model.onnx") || !fs::exists(runner)) GTEST_SKIP() << "no shared models or no ONNX runner";
    const NdArray in = load_tensor_proto(dir / "test_data_set_0" / "input_0.pb");
    // The pooled values and the indices of their maxima.
    const std::vector<NdArray> want = {load_tensor_proto(dir / "test_data_set_0" / "output_0.pb"),
                                       load_tensor_proto(dir / "test_data_set_0" / "output_1.pb")};
    ASSERT_EQ(in.ndim(), 4);
    for (const NdArray& w : want) ASSERT_EQ(w.ndim(), 4);
    // The shape of the pooled values serves for both outputs, because ONNX MaxPool gives its
    // indices the same shape.
    const NdShape is = in.shape(), os = want[0].shape();
    ASSERT_GT(is[1], 1) << "one channel shows no layout";

    testing_support::PassRun run;
    run.context().set_option("general.command", "VALIDATE");
    run.context().set_option("validate.val_from_json", "network_c_info.json");
    run.context().set_option("validate.mode", "target");
    run.context().net_type = "onnx";
    run.context().input_files = {(dir / "model.onnx").string()};
    run.ir.set_input_output(make_owned<InputOutput>());
    run.ir.set_report(make_owned<Report>(run.context(), *run.ir.get_solution()));
    json& conf = run.ir.get_solution()->get_c_config();
    conf["m_in_ai_shapes"] = json::array({shape(is, {"BATCH", "CH", "H", "W"})});
    // The reverse of the TFLite case: the code's sizes are the model's in the order 0, 2, 3, 1.
    conf["in_ai_shapes"] = json::array({shape({is[0], is[2], is[3], is[1]}, {"BATCH", "H", "W", "CH"})});
    conf["m_out_ai_shapes"] = {shape(os, {"BATCH", "CH", "H", "W"}), shape(os, {"BATCH", "CH", "H", "W"})};
    conf["out_ai_shapes"] = {shape({os[0], os[2], os[3], os[1]}, {"BATCH", "H", "W", "CH"}),
                             shape({os[0], os[2], os[3], os[1]}, {"BATCH", "H", "W", "CH"})};
    const std::vector<double> in_cl = to_channel_last(in.to_doubles(), is[0], is[1], is[2], is[3]);
    // from_bytes takes raw storage, so the doubles must be narrowed to four-byte floats first;
    // values that began as floats come back unchanged.
    std::vector<float> in_f(in_cl.begin(), in_cl.end());
    run.ir.get_input_output()->set_data(
        IOType::INPUT, RunPlatform::USER_FILE,
        {NdArray::from_bytes(DType::Float32, {is[0], is[2], is[3], is[1]}, in_f.data(), in_f.size() * 4)});
    AIPass::clear();
    auto pass = pass_class("OnnxRunner").create();
    pass->initialize(run.ir);
    dynamic_cast<OnnxRunner&>(*pass).runner_config.program = runner;
    ASSERT_EQ(pass->exec(), AIPassOutcome::SUCCESS);

    const InputOutput& store = *run.ir.get_input_output();
    // The flags describe the code's layout, not whether data was moved: they are false here
    // although input and outputs both change layout on the way.
    EXPECT_EQ(store.transpose_input, std::vector<bool>{false});
    EXPECT_EQ(store.transpose_output, (std::vector<bool>{false, false}));
    const auto& outs = store.get_data(IOType::OUTPUT, RunPlatform::X86_PYTHON);
    ASSERT_EQ(outs.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE(k);
        const std::vector<double> got = outs[k].to_doubles();
        const std::vector<double> w = to_channel_last(want[k].to_doubles(), os[0], os[1], os[2], os[3]);
        ASSERT_EQ(got.size(), w.size());
        // The tolerance grows with the expected value: 2.0 allows about 0.002, while an expected
        // zero allows only 1e-7.
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_LE(std::fabs(got[i] - w[i]), 1e-7 + 1e-3 * std::fabs(w[i])) << i;
    }
}

}  // namespace
}  // namespace unity_test_reference_json_mode
}  // namespace corvane
