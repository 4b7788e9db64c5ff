// Every TFLite operator `corvane supported-ops` lists must go through `corvane generate`: users
// plan their models by that list. Operators with a one-operator model in the shared glow set are
// generated from it (its numbers are checked by the glow model test); the others get a
// one-operator float model here, generated under both C interfaces, built with the run-time
// library and run against the operator's formula in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "passes/frontend/tflite/tflite_model.hpp"
#include "unit/support/generated_host_main.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/support/tflite_min_reader.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::run_program;

namespace {

const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);

std::vector<std::string> listed_tflite_operators() {
    const auto r = run_program(CORVANE_PROGRAM, {"supported-ops", "-t", "tflite"});
    std::vector<std::string> names;
    const auto found = r.out.find("operators found");
    if (r.status != 0 || found == std::string::npos) return names;
    std::istringstream in(r.out.substr(r.out.find('\n', found) + 1));
    std::string line;
    while (std::getline(in, line) && line.rfind("elapsed time", 0) != 0) {
        std::istringstream items(line);
        std::string item;
        while (std::getline(items, item, ',')) {
            const auto b = item.find_first_not_of(' '), e = item.find_last_not_of(' ');
            if (b != std::string::npos) names.push_back(item.substr(b, e - b + 1));
        }
    }
    return names;
}

// The builtin operator of each glow model made of one operator kind.
std::map<std::string, fs::path> single_operator_glow_models() {
    std::map<std::string, fs::path> out;
    const fs::path glow = kModels / "tflite" / "glow-ops";
    if (!fs::exists(glow)) return out;
    for (const auto& e : fs::directory_iterator(glow)) {
        if (e.path().extension() != ".tflite") continue;
        const tflmin::Model m = tflmin::Model::load(e.path().string());
        std::set<int> codes;
        for (const auto& op : m.operators) codes.insert(op.builtin);
        if (codes.size() != 1 || *codes.begin() < 0) continue;
        const std::string name = corvane::tflite::EnumNameBuiltinOperator(
            static_cast<corvane::tflite::BuiltinOperator>(*codes.begin()));
        if (!out.count(name) || e.path() < out[name]) out[name] = e.path();
    }
    return out;
}

// A one-operator float model: inputs of shape [1, 4], one output of the same shape.
struct OneOperator {
    const char* op;
    int inputs;
    const char* options;  // "builtin_options_type" and "builtin_options" members, or ""
    double (*formula)(double, double);
};

const std::vector<float> kA = {-2.5f, -1.0f, 0.5f, 3.0f}, kB = {1.5f, -2.0f, 2.0f, 0.75f};
const std::vector<float> kPowBase = {0.5f, 2.0f, 3.0f, 1.5f}, kPowExp = {2.0f, -1.0f, 0.5f, 3.0f};

const OneOperator kOneOperators[] = {
    {"ATAN2", 2, "", [](double a, double b) { return std::atan2(a, b); }},
    {"FLOOR_DIV", 2, "", [](double a, double b) { return std::floor(a / b); }},
    {"FLOOR_MOD", 2, "", [](double a, double b) { return a - b * std::floor(a / b); }},
    {"SQUARED_DIFFERENCE", 2, "", [](double a, double b) { return (a - b) * (a - b); }},
    {"POW", 2, "", [](double a, double b) { return std::pow(a, b); }},
    {"ELU", 1, "", [](double x, double) { return x < 0 ? std::exp(x) - 1 : x; }},
    {"SIGN", 1, "", [](double x, double) { return double((x > 0) - (x < 0)); }},
    {"RELU_0_TO_1", 1, "", [](double x, double) { return std::min(std::max(x, 0.0), 1.0); }},
    {"GELU", 1,
     R"(, "builtin_options_type": "GeluOptions", "builtin_options": {"approximate": false})",
     [](double x, double) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }},
};

std::string one_operator_model(const OneOperator& o) {
    std::string tensors = R"({"name": "a", "shape": [1, 4]})", inputs = "0";
    if (o.inputs == 2) {
        tensors += R"(, {"name": "b", "shape": [1, 4]})";
        inputs = "0, 1";
    }
    tensors += R"(, {"name": "y", "shape": [1, 4]})";
    const std::string out = std::to_string(o.inputs);
    return R"({"version": 3, "operator_codes": [{"builtin_code": ")" + std::string(o.op) +
           R"("}], "buffers": [{}],
      "subgraphs": [{"tensors": [)" +
           tensors + R"(], "inputs": [)" + inputs + R"(], "outputs": [)" + out + R"(],
                     "operators": [{"opcode_index": 0, "inputs": [)" +
           inputs + R"(], "outputs": [)" + out + "]" + o.options + "}]}]}";
}

// Operators listed without a model here, each with the reason; a newly listed operator must
// come with a model above or a line here.
const std::map<std::string, std::string> kNotShownHere = {
    {"BATCH_MATMUL", "products of two activations: a two-input model with batch axes"},
    {"DEQUANTIZE", "needs quantised tensors (shown by the int8 models' conversions)"},
    {"QUANTIZE", "needs quantised tensors (shown by the int8 models' conversions)"},
    {"EXPAND_DIMS", "needs a constant axis input"},
    {"SQUEEZE", "needs its squeeze axes"},
    {"PADV2", "needs constant pads and value"},
    {"FlexErf", "a custom operator with flexbuffer options"},
};

corvane::testing_support::RunResult generate(const fs::path& model, const fs::path& out,
                                             bool legacy) {
    // Each run has a workspace of its own: the runs go in parallel.
    std::vector<std::string> args = {
        "generate",
        "-m",
        model.string(),
        "--target",
        "pelmoh7",
        "-o",
        out.string(),
        "--workspace",
        (out.parent_path() / (out.filename().string() + "_ws")).string()};
    if (legacy) args.insert(args.end(), {"--c-api", "legacy"});
    return run_program(CORVANE_PROGRAM, args);
}

struct Shell {
    int status;
    std::string out;
};
Shell sh(const std::string& cmd) {
    const auto r = run_program("/bin/sh", {"-c", cmd + " 2>&1"});
    return {r.status, r.out};
}

}  // namespace

TEST(ListedOperators, EveryListedTfliteOperatorGenerates) {
    if (!fs::exists(kModels / "tflite" / "glow-ops")) GTEST_SKIP() << "no shared glow models";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const auto listed = listed_tflite_operators();
    ASSERT_FALSE(listed.empty());
    const auto glow = single_operator_glow_models();
    const corvane::testing_support::TempDir work;

    // Operators with a glow model: `generate` under the default interface.
    std::vector<std::pair<std::string, std::future<corvane::testing_support::RunResult>>> runs;
    std::set<std::string> fixtures;
    for (const auto& o : kOneOperators) fixtures.insert(o.op);
    for (const auto& name : listed) {
        if (fixtures.count(name) || kNotShownHere.count(name)) continue;
        const auto it = glow.find(name);
        if (it == glow.end()) {
            ADD_FAILURE() << name
                          << " is listed, but has neither a shared model nor a model or a reason "
                             "in this test";
            continue;
        }
        const fs::path model = it->second, out = work.path() / name;
        runs.emplace_back(name, std::async(std::launch::async,
                                           [model, out] { return generate(model, out, false); }));
        if (runs.size() % 4 == 0)
            for (auto& r : runs)
                if (r.second.valid()) r.second.wait();
    }
    for (auto& [name, run] : runs) {
        const auto r = run.get();
        EXPECT_EQ(r.status, 0) << name << ": " << r.out << r.err;
    }

    // The others: both interfaces, built and run against the formula.
    for (const auto& o : kOneOperators) {
        SCOPED_TRACE(o.op);
        if (std::find(listed.begin(), listed.end(), o.op) == listed.end()) continue;
        const fs::path model = work.path() / (std::string(o.op) + ".tflite");
        corvane::testing_support::write_bytes(
            model, corvane::testing_support::tflite_from_json(one_operator_model(o)));
        const bool pow = std::string(o.op) == "POW";
        const std::vector<float>& a = pow ? kPowBase : kA;
        const std::vector<float>& b = pow ? kPowExp : kB;
        for (const bool legacy : {false, true}) {
            const fs::path out = work.path() / (std::string(o.op) + (legacy ? "_legacy" : "_lite"));
            const auto gen = generate(model, out, legacy);
            ASSERT_EQ(gen.status, 0) << (legacy ? "legacy: " : "lite: ") << gen.out << gen.err;
            std::ofstream(out / "host_main.c") << corvane::testing_support::kGeneratedHostMain;
            std::string sources;
            for (const char* f : {"host_main.c", "network.c", "network_lite.c", "network_data.c",
                                  "network_data_params.c"})
                if (fs::exists(out / f)) sources += " '" + (out / f).string() + "'";
            const Shell build =
                sh("cc -std=c99 -Wall -Wextra -Werror -ffp-contract=off -O2 -I'" +
                   std::string(CORVANE_BINARY_DIR) + "/runtime/include' -I'" + out.string() + "'" +
                   sources + " '" + CORVANE_RT_LIBRARY + "' -lm " + CORVANE_RT_HOST_LINK_FLAGS +
                   " -o '" + (out / "host").string() + "'");
            ASSERT_EQ(build.status, 0) << build.out;
            std::string args;
            for (int k = 0; k < o.inputs; ++k) {
                const std::vector<float>& v = k == 0 ? a : b;
                const fs::path raw = out / ("in" + std::to_string(k) + ".bin");
                std::ofstream(raw, std::ios::binary)
                    .write(reinterpret_cast<const char*>(v.data()), 16);
                args += " '" + raw.string() + "'";
            }
            const Shell ran = sh("'" + (out / "host").string() + "'" + args);
            ASSERT_EQ(ran.status, 0) << ran.out;
            const std::string hex = ran.out.substr(0, ran.out.find('\n'));
            ASSERT_EQ(hex.size(), 32u) << ran.out;
            for (int i = 0; i < 4; ++i) {
                std::uint32_t bits = 0;
                for (int k = 3; k >= 0; --k)
                    bits = bits << 8 | std::stoul(hex.substr(8 * i + 2 * k, 2), nullptr, 16);
                float got;
                std::memcpy(&got, &bits, 4);
                const double want = o.formula(a[i], b[i]);
                EXPECT_NEAR(got, want, 1e-6 + 1e-5 * std::fabs(want))
                    << (legacy ? "legacy" : "lite") << " element " << i << " of " << a[i] << ", "
                    << b[i];
            }
        }
    }
}
