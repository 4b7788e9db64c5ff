// Validation inputs as C data and the mock-up main: the line layout of the initialisers, the text of
// each value, the packing of one-bit inputs, and a C compiler reading the file back to the same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "passes/backend/c_writers/lite_app_c_writer.hpp"
#include "passes/pass_registry.hpp"
#include "unit/c_writers/c_writers_fixture.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::CWriterRun;
using corvane::testing_support::kStrictC;
using corvane::testing_support::run_logged;
using corvane::testing_support::slurp;
using json = nlohmann::ordered_json;

namespace corvane {
namespace {

std::vector<std::string> numbers(int n) {
    std::vector<std::string> v;
    for (int i = 1; i <= n; ++i) v.push_back(std::to_string(i));
    return v;
}

TEST(LiteAppCWriter, FourValuesALineFirstLineIndented) {
    using L = std::vector<std::string>;
    struct Case {
        int n;
        L lines;
    } cases[] = {
        {4, {"  1, 2, 3, 4"}},
        {5, {"  1, 2, 3, 4,", "5"}},
        {8, {"  1, 2, 3, 4,", "5, 6, 7, 8"}},
        {9, {"  1, 2, 3, 4,", "5, 6, 7, 8,", "9"}},
        {1, {"  1"}},
        {0, {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(LiteAppCWriter::values_to_lines(numbers(c.n)), c.lines) << c.n;
}

TEST(LiteAppCWriter, ValueTexts) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        const char* text;
    } floats[] = {{0.5f, "0.5"},
                  {100.0f, "100.0"},
                  {std::ldexp(1.0f, -16), "1.52587890625e-05"},
                  {0.1f, "0.10000000149011612"},  // the float32 value, widened exactly
                  {-3.0f, "-3.0"},
                  {1e16f, "1.0000000272564224e+16"},
                  {0.0001f, "9.999999747378752e-05"},
                  {std::numeric_limits<float>::quiet_NaN(), "NAN"},
                  {inf, "INFINITY"},
                  {-inf, "-INFINITY"}};
    for (const auto& c : floats) {
        const NdArray a = NdArray::from_bytes(DType::Float32, {1}, &c.value, sizeof c.value);
        EXPECT_EQ(LiteAppCWriter::batch_texts(a), std::vector<std::string>{c.text}) << c.text;
    }
    const std::int8_t s8[] = {-128, 0, 127};
    EXPECT_EQ(LiteAppCWriter::batch_texts(NdArray::from_bytes(DType::Int8, {3}, s8, 3)),
              (std::vector<std::string>{"-128", "0", "127"}));
    const bool b[] = {true, false};
    EXPECT_EQ(LiteAppCWriter::batch_texts(NdArray::from_bytes(DType::Bool, {2}, b, 2)),
              (std::vector<std::string>{"true", "false"}));
}

struct AppRun : CWriterRun {
    AppRun() {
        context().set_option("general.command", "VALIDATE");
        context().set_option("validate.desc", "app");
        solution().get_c_config()["net_name"] = "net";
        ir.set_input_output(make_owned<InputOutput>());
    }
    json& c_net_in() { return solution().get_c_config()["c_net_in"]; }
    void add_input(const NdArray& a, json fmt = json::object(), json shape = json::object()) {
        c_net_in().push_back({{"fmt", fmt}, {"shape", shape}});
        auto data = ir.get_input_output()->get_data(IOType::INPUT, RunPlatform::TARGET_C);
        data.push_back(a);
        ir.get_input_output()->set_data(IOType::INPUT, RunPlatform::TARGET_C, data);
    }
    std::unique_ptr<AIPass> writer() {
        auto p = pass_class("LiteAppCWriter").create();
        p->initialize(ir);
        return p;
    }
};

TEST(LiteAppCWriter, RunsForValidateOfTheApplicationOnly) {
    struct Case {
        const char* command;
        const char* c_api;
        const char* desc;
        bool runs;
    } cases[] = {{"VALIDATE", "", "app", true},       {"VALIDATE", "", "application", false},
                 {"VALIDATE", "", "library", false},  {"VALIDATE", "legacy", "app", false},
                 {"GENERATE", "", "app", false},      {"ANALYZE", "", "app", false}};
    for (const auto& c : cases) {
        AppRun run;
        run.context().set_option("general.command", c.command);
        run.context().set_option("generate.c_api", c.c_api);
        run.context().set_option("validate.desc", c.desc);
        EXPECT_EQ(run.writer()->has_to_be_executed(), c.runs) << c.command << " " << c.c_api << " " << c.desc;
    }
}

TEST(LiteAppCWriter, InputsFileCompilesAndHoldsTheSameBytes) {
    if (!corvane::testing_support::have_tool("cc")) GTEST_SKIP() << "no C compiler";
    AppRun run;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Two batches of 5 floats, with values that need every notation.
    const float f[] = {0.1f, -2.5f, 1e-7f, 3.4028235e38f, nan, inf, -inf, 0.0f, -0.0f, 123456.789f};
    run.add_input(NdArray::from_bytes(DType::Float32, {2, 5}, f, sizeof f));
    const std::int8_t s[] = {-128, -1, 0, 1, 127, 5};
    run.add_input(NdArray::from_bytes(DType::Int8, {2, 3}, s, sizeof s));
    auto pass = run.writer();
    ASSERT_TRUE(pass->has_to_be_executed());
    EXPECT_EQ(pass->exec(), AIPassOutcome::SUCCESS);
    const json& conf = run.solution().get_c_config();
    EXPECT_EQ(conf["batches"], 2);
    ASSERT_EQ(conf["c_net_in"][0]["init_c_data"].size(), 2u);
    EXPECT_EQ(conf["c_net_in"][0]["init_c_data"][1],
              json::array({"  INFINITY, -INFINITY, 0.0, -0.0,", "123456.7890625"}));
    EXPECT_EQ(conf["c_net_in"][1]["init_c_data"][0], json::array({"  -128, -1, 0"}));
    for (const char* f : {"net_main.c", "net_inputs.c", "net_inputs.h"}) EXPECT_TRUE(fs::exists(run.out / f)) << f;
    // The default interface's application says which interface it calls.
    const std::string main_c = slurp(run.out / "net_main.c");
    EXPECT_EQ(main_c.substr(0, main_c.find('\n')),
              "/* Mock-up application of the network \"net\" (qv-ai interface): runs every batch of the validation");

    // A C program prints the arrays' bytes; they must be the input bytes.
    std::ofstream(run.out / "dump.c")
        << "#include <stdio.h>\n#include \"net_inputs.h\"\n"
           "static void dump(const void* p, ai_size n) { const unsigned char* b = p; ai_size i;\n"
           "  for (i = 0; i < n; ++i) printf(\"%02x\", b[i]);\n  printf(\"\\n\");\n}\n"
           "int main(void) { dump(net_input_0, net_input_0_size); dump(net_input_1, net_input_1_size);\n"
           "  return AI_NET_INPUTS_BATCHES == 2 && AI_NET_INPUTS_NUM == 2 ? 0 : 1; }\n";
    std::string log;
    const fs::path exe = run.out / "dump";
    ASSERT_EQ(run_logged("cc " + kStrictC + " -I'" + std::string(CORVANE_SOURCE_DIR) + "/runtime/include' -I'" +
                             run.out.string() + "' '" + (run.out / "net_inputs.c").string() + "' '" +
                             (run.out / "dump.c").string() + "' -o '" + exe.string() + "'",
                         log),
              0)
        << log << slurp(run.out / "net_inputs.c");
    ASSERT_EQ(run_logged("'" + exe.string() + "'", log), 0) << log;
    auto hex = [](const void* p, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", static_cast<const unsigned char*>(p)[i]);
        return s;
    };
    EXPECT_EQ(log, hex(f, sizeof f) + "\n" + hex(s, sizeof s) + "\n");
}

TEST(LiteAppCWriter, OneBitInputsArePackedIntoWords) {
    AppRun run;
    const float v[] = {-1.0f, 1.0f, 1.0f};
    const json fmt = {{"this_type", "FORMAT"}, {"format_type", "SIGNED"}, {"bit_size", 1},
                      {"quantizer_type", "UNIFORM"}, {"scale", {2.0}}, {"zero", {-0.5}}};
    const json shape = {{"shape", {3, 1, 1, 1}}, {"axes", {"CH", "H", "W", "CH_IN"}}};
    run.add_input(NdArray::from_bytes(DType::Float32, {1, 1, 1, 3}, v, sizeof v), fmt, shape);
    EXPECT_EQ(run.writer()->exec(), AIPassOutcome::SUCCESS);
    const json& rec = run.solution().get_c_config()["c_net_in"][0];
    EXPECT_EQ(rec["init_c_data"], json::array({json::array({"  2147483648"})}));
    EXPECT_EQ(rec["init_c_type"], "ai_u32");
}

TEST(LiteAppCWriter, RefusalsWriteNothing) {
    {
        AppRun run;
        const float a[] = {1, 2, 3}, b[] = {1, 2, 3, 4, 5};
        run.add_input(NdArray::from_bytes(DType::Float32, {3, 1}, a, sizeof a));
        run.add_input(NdArray::from_bytes(DType::Float32, {5, 1}, b, sizeof b));
        try {
            run.writer()->exec();
            ADD_FAILURE() << "different batch counts accepted";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "validation inputs differ in batch count: input 0 has 3, input 1 has 5");
        }
        EXPECT_TRUE(fs::is_empty(run.out));
        EXPECT_FALSE(run.solution().get_c_config().contains("batches"));
    }
    {
        AppRun run;
        run.context().set_option("generate.c_api", "legacy");
        const float a[] = {1};
        run.add_input(NdArray::from_bytes(DType::Float32, {1, 1}, a, sizeof a));
        try {
            run.writer()->exec();
            ADD_FAILURE() << "legacy interface accepted";
        } catch (const AssertionError& e) {
            EXPECT_STREQ(e.what(), "Unexpected backend: LEGACY");
        }
        EXPECT_TRUE(fs::is_empty(run.out));
    }
}

}  // namespace
}  // namespace corvane
