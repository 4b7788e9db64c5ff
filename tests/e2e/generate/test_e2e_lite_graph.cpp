// A lite graph built around a float Conv2D and its ReLU (an addition before them), after the network is placed in memory
// and before its lite records are rendered (where the grouping component runs): the network
// record calls forward_lite_graph_<tag>, which runs both layers' lite functions, the C builds
// with the strict flags (host and Cortex-M cross compiler), and the outputs equal, bit for bit,
// those of the same model generated without the wrapper, and a float64 convolution.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/cli_args.hpp"
#include "cli/driver.hpp"
#include "e2e/generate/generate_jobs.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/lite_graph/lite_graph_layer.hpp"
#include "irs/targets/installation_info.hpp"
#include "passes/ai_pass_factory_qvm_ai.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/general_utilities.hpp"

namespace corvane {
namespace unity_test_e2e_lite_graph {
namespace {

using namespace generate_jobs;

// The input holds 4 x 4 x 2 = 32 floats, the output 4 x 4 x 3 = 48 and the 3x3 filter 3 x 9 x 2 =
// 54. On a 4x4 image only the inner 2x2 positions see a full window, so the other 12 exercise the
// padding.
constexpr int kH = 4, kW = 4, kIn = 2, kOut = 3;

// Model buffers are written in JSON as byte lists, so each float goes out as its four bytes in
// memory order, in decimal: on a little-endian host 1.0f becomes 0, 0, 128, 63, the order TFLite
// stores.
std::string bytes_of(const std::vector<float>& v) {
    std::vector<std::string> b;
    for (float f : v) {
        unsigned char c[4];
        std::memcpy(c, &f, 4);
        for (unsigned char x : c) b.push_back(std::to_string(int(x)));
    }
    return fmt::format("{}", fmt::join(b, ", "));
}

// Sines give repeatable values within [-1, 1] of both signs, so both generated programs get the
// same data on every run.
std::vector<float> series(std::size_t n, float a, float step) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(a + step * float(i));
    return v;
}

// x + x -> conv (3x3, SAME, OHWI filter) -> relu, the relu the network's output.
std::string conv_relu_model(const std::vector<float>& w, const std::vector<float>& b) {
    // Doubled braces are literal JSON braces to fmt; single ones take the numbered arguments.
    // Operators name tensors by their position in the list: the addition reads tensor 0 twice and
    // writes 5, the convolution reads 5 with constants 1 and 2 and writes 3, and the activation
    // writes 4. Buffer 0 is empty, which marks a tensor as computed rather than constant.
    return fmt::format(R"({{"version": 3,
 "operator_codes": [{{"deprecated_builtin_code": 3, "builtin_code": "CONV_2D", "version": 1}},
                    {{"deprecated_builtin_code": 19, "builtin_code": "RELU", "version": 1}},
                    {{"deprecated_builtin_code": 0, "builtin_code": "ADD", "version": 1}}],
 "subgraphs": [{{"tensors": [
    {{"name": "x", "shape": [1, {0}, {1}, {2}], "type": "FLOAT32", "buffer": 0}},
    {{"name": "w", "shape": [{3}, 3, 3, {2}], "type": "FLOAT32", "buffer": 1}},
    {{"name": "b", "shape": [{3}], "type": "FLOAT32", "buffer": 2}},
    {{"name": "c", "shape": [1, {0}, {1}, {3}], "type": "FLOAT32", "buffer": 0}},
    {{"name": "y", "shape": [1, {0}, {1}, {3}], "type": "FLOAT32", "buffer": 0}},
    {{"name": "a", "shape": [1, {0}, {1}, {2}], "type": "FLOAT32", "buffer": 0}}],
   "inputs": [0], "outputs": [4],
   "operators": [
    {{"opcode_index": 2, "inputs": [0, 0], "outputs": [5], "builtin_options_type": "AddOptions", "builtin_options": {{}}}},
    {{"opcode_index": 0, "inputs": [5, 1, 2], "outputs": [3], "builtin_options_type": "Conv2DOptions",
      "builtin_options": {{"padding": "SAME", "stride_w": 1, "stride_h": 1}}}},
    {{"opcode_index": 1, "inputs": [3], "outputs": [4]}}]}}],
 "buffers": [{{}}, {{"data": [{4}]}}, {{"data": [{5}]}}]}})",
                       kH, kW, kIn, kOut, bytes_of(w), bytes_of(b));
}

// Only the first line of the program's output is decoded, as the hex bytes of the output tensor. A
// failing run is recorded without stopping, so callers must check the size before they index the
// result.
std::vector<float> run_host(const fs::path& out, const fs::path& input) {
    const Shell ran = sh(quoted(out / "host") + " " + quoted(input));
    EXPECT_EQ(ran.status, 0) << ran.out;
    const auto bytes = from_hex(ran.out.substr(0, ran.out.find('\n')));
    std::vector<float> v(bytes.size() / 4);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// The grouping step: a wrapper of tag 7 around the convolution and the activation it feeds; the
// addition before them stays in the network's chain.
void wrap_conv_and_relu(AIIntermediateRepresentation& ir) {
    AINetwork& net = *ir.get_network();
    const AIGraphPtr main = net.get_graph();
    AIGraphPtr sub = net.add_graph(nullptr, "lite_graph_7", false);
    std::vector<AILayerPtr> members;
    for (const auto& l : main->get_layers())
        if (l->get_type_enum() == AILayerType::CONV_2D) {
            // The convolution goes in before its successors, so members[0] is the producer and
            // members[1] its consumer; the code below relies on that order.
            members.push_back(l);
            for (const auto& next : main->get_successor_layers(l.get())) members.push_back(next);
        }
    // Exactly two members means one convolution with one consumer. The check also guards the
    // indexing of members[1], and as it returns from the function on failure, the function has to
    // be void.
    ASSERT_EQ(members.size(), 2u);
    ASSERT_EQ(members[1]->get_type_enum(), AILayerType::NON_LINEARITY);
    sub->add_layer(members[0]);
    sub->add_layer(members[1], {{members[0], 0}});
    for (const auto& l : members) {
        l->set_graph(main.get());  // they stay the network's layers
        l->set_attribute("is_wrapped", true);
    }
    AILayerDescription d;
    d.name = "lg";
    d.layer_type = AILayerType::LITE_GRAPH;
    // The factory hands back a base layer pointer; the cast gives null if it built another type,
    // which the next check catches.
    auto lg = std::dynamic_pointer_cast<LiteGraphLayer>(AILayerFactory::standard().create_layer(std::move(d)));
    ASSERT_NE(lg, nullptr);
    // The tag ends up in the generated function name, forward_lite_graph_7, and as the id in the C
    // configuration; the test looks for both.
    lg->set_lite_graph_tag(7);
    lg->set_lite_subgraph(sub);
    lg->set_context(&ir.get_context());
    lg->set_solution(ir.get_solution());
    main->add_layer(lg);
    EXPECT_EQ(lg->get_output_tensors_number(), 1);
}

// The signature fits the command table, so launch_cli can call this as the generate command. The
// function-level try records the exception's text as a test failure, then rethrows it to the
// caller.
int wrapped_generate(AIIntermediateRepresentation& ir) try {
    AiPassFactoryQvmAI factory(ir.get_context());
    const PassList all = factory.get_generate_passes(ir);
    PassList head, tail;
    bool split = false;
    for (const PassClass* p : all) {
        // The flag is set before the pass is stored, so the renderer itself is the first pass of
        // the tail: A, B, LiteNetNodesRenderer, C splits into A, B and LiteNetNodesRenderer, C.
        if (p->name == "LiteNetNodesRenderer") split = true;
        (split ? tail : head).push_back(p);
    }
    // If no pass had that name, the tail would be empty and the wrapper would be added only after
    // everything was rendered.
    EXPECT_TRUE(split);
    {
        // The scope destroys the first batch of pass objects before the graph is changed.
        PassObjects first = factory.build_passes(head);
        factory.exec(first, ir);
    }
    wrap_conv_and_relu(ir);
    PassObjects rest = factory.build_passes(tail);
    factory.exec(rest, ir);
    return ir.get_context().return_status;
} catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    throw;
}

TEST(LiteGraph, AWrappedConvolutionAndActivationRunAsOneLiteFunctionWithTheUnwrappedOutputs) {
    gu::set_executed_from_script(true);
    const fs::path work = fresh_scratch("lite_graph");
    const std::vector<float> w = series(std::size_t(kOut) * 9 * kIn, 0.3f, 0.7f);
    // One bias for each of the kOut output channels.
    const std::vector<float> b = {0.05f, -0.4f, 0.1f};
    const std::vector<float> x = series(std::size_t(kH) * kW * kIn, 1.1f, 1.3f);
    const fs::path model = work / "conv_relu.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(conv_relu_model(w, b)));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before any program reads it.
    std::ofstream(work / "x.bin", std::ios::binary).write(reinterpret_cast<const char*>(x.data()), std::streamsize(x.size() * 4));

    // Unwrapped: the command line tool.
    const fs::path plain = work / "plain";
    const Shell gen = sh("cd " + quoted(work) + " && " + quoted(CORVANE_PROGRAM) + " generate -m " + quoted(model) +
                         " --target pelmoh7 -o " + quoted(plain) + " -w " + quoted(work / "ws_plain") + " 2>&1");
    ASSERT_EQ(gen.status, 0) << gen.out;
    ASSERT_EQ(build_host(plain).status, 0);
    const std::vector<float> unwrapped = run_host(plain, work / "x.bin");

    // Wrapped: the same passes, with the grouping step run in between.
    const fs::path out = work / "wrapped";
    {
        gu::set_installation_root(CORVANE_BINARY_DIR);  // where the program finds its run-time library
        AIIntermediateRepresentation ir(std::make_shared<const InstallationInfo>());
        setup_cli(ir, PrimaryArgs{"pelmoh7", false, true, {"corvane", "ignored"}},
                  std::vector<std::string>{"UT_CLI", "generate", "-m", model.string(), "--target", "pelmoh7", "-o",
                                           out.string(), "-w", (work / "ws_wrapped").string()});
        const CommandTable table{{Command::GENERATE, &wrapped_generate}};
        ASSERT_EQ(launch_cli(ir, table), 0);
        // This reference points into the solution owned by ir, so the checks on it stay inside the
        // block where ir lives.
        const auto& graphs = ir.get_solution()->get_c_config().at(std::string(labels::LITE_GRAPHS)).at("graphs");
        ASSERT_EQ(graphs.size(), 1u);
        EXPECT_EQ(graphs[0].at("id"), 7);
        EXPECT_EQ(graphs[0].at("name"), "lite_graph_7");
        EXPECT_EQ(graphs[0].at("sections").size(), 2u);
        EXPECT_EQ(graphs[0].at("args"), nlohmann::ordered_json({{"inputs", {0}}, {"outputs", {0}}}));
    }
    const std::string source = slurp(out / "network.c");
    EXPECT_NE(source.find(".forward = forward_lite_graph_7"), std::string::npos) << source;
    EXPECT_NE(source.find("static void forward_lite_graph_7(ai_layer* layer) {"), std::string::npos) << source;
    // The addition hands over to the wrapper, which ends the chain; the wrapped records are off it.
    EXPECT_NE(source.find(".layers = (ai_layer*)&eltwise_0_layer"), std::string::npos) << source;
    EXPECT_NE(source.find(".forward = forward_lite_eltwise_0, .next = (ai_layer*)&lg_layer"), std::string::npos) << source;
    EXPECT_NE(source.find(".forward = forward_lite_graph_7, .next = NULL"), std::string::npos) << source;
    // The wrapped layers still get records of their own, but with no successor, and nothing in the
    // chain leads to them: they run only through the wrapper's function.
    EXPECT_NE(source.find(".forward = forward_lite_conv2d_1, .next = NULL"), std::string::npos) << source;
    EXPECT_NE(source.find(".forward = forward_lite_nl_2, .next = NULL"), std::string::npos) << source;
    const Shell built = build_host(out);
    ASSERT_EQ(built.status, 0) << built.out;
    // The cross build is skipped without a message when the compiler is not installed; the host
    // checks below run either way.
    if (sh("command -v arm-none-eabi-gcc").status == 0) {
        for (const char* f : {"network.c", "network_lite.c"}) {
            // With -Werror any warning, such as one for an unused static function, fails the
            // build. -c compiles each source without linking, so no board start-up code is needed.
            const Shell cross = sh("arm-none-eabi-gcc -std=c99 -Wall -Wextra -Werror -mcpu=cortex-m4 -mthumb -O2 -I" +
                                   quoted(out / "corvane_rt" / "include") + " -I" + quoted(out) + " -c " + quoted(out / f) +
                                   " -o " + quoted(out / (std::string(f) + ".o")) + " 2>&1");
            EXPECT_EQ(cross.status, 0) << f << ": " << cross.out;
        }
    }
    const std::vector<float> wrapped = run_host(out, work / "x.bin");
    // Both sizes are fixed first, at 48 floats, so that memcmp cannot read past either vector.
    ASSERT_EQ(wrapped.size(), std::size_t(kH) * kW * kOut);
    ASSERT_EQ(unwrapped.size(), wrapped.size());
    // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 would count as different.
    EXPECT_EQ(std::memcmp(wrapped.data(), unwrapped.data(), wrapped.size() * 4), 0);
    // And both are the convolution: max(0, b + sum x * w) over the zero-padded 3x3 window.
    for (int i = 0; i < kH; ++i)
        for (int j = 0; j < kW; ++j)
            for (int o = 0; o < kOut; ++o) {
                double acc = b[std::size_t(o)];
                for (int di = 0; di < 3; ++di)
                    for (int dj = 0; dj < 3; ++dj) {
                        // Subtracting 1 centres the window on (i, j). At i = 0, di = 0 gives y =
                        // -1, which is skipped and so counts as a zero of the padding.
                        const int y = i + di - 1, z = j + dj - 1;
                        if (y < 0 || y >= kH || z < 0 || z >= kW) continue;
                        // The factor 2.0 stands for the addition x + x. The input is indexed row,
                        // column, channel: y = 1, z = 2, c = 1 is element (1 * 4 + 2) * 2 + 1 =
                        // 13. The filter has the output channel outermost: o = 1, di = 2, dj = 0,
                        // c = 1 is element ((3 + 2) * 3 + 0) * 2 + 1 = 31.
                        for (int c = 0; c < kIn; ++c)
                            acc += 2.0 * double(x[std::size_t((y * kW + z) * kIn + c)]) *
                                   double(w[std::size_t(((o * 3 + di) * 3 + dj) * kIn + c)]);
                    }
                const double want = std::max(0.0, acc);
                // The tolerance allows for float32 rounding against the double sum. Checking the
                // wrapped output is enough, as the unwrapped one was compared with it byte by byte
                // above.
                EXPECT_NEAR(wrapped[std::size_t((i * kW + j) * kOut + o)], want, 1e-5) << i << j << o;
            }
    // Setting KEEP to any value, even an empty one, leaves the generated sources and binaries for
    // inspection. A fatal assertion returns earlier, so the directory stays then too.
    if (!std::getenv("KEEP")) fs::remove_all(work);
}

}  // namespace
}  // namespace unity_test_e2e_lite_graph
}  // namespace corvane
