// UNIDIRECTIONAL_SEQUENCE_RNN through `corvane generate`: one-operator float models written with
// flatc, the generated C built and run on the host against numpy (h = act(W x + R h + b) from a
// zero state), and the forms the tool refuses, each by name, with nothing written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/lstm_models.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/subprocess.hpp"

namespace unity_test_e2e_sequence_rnn {

namespace fs = std::filesystem;
using lstm_models::json;
using namespace generate_jobs;

namespace {

struct RnnCase {
    std::string name;
    int units, features, steps;
    std::string act = "TANH";
    std::string type = "FLOAT32";  // of the weights
    bool time_major = false;
};

// A one-operator UNIDIRECTIONAL_SEQUENCE_RNN model in the schema's JSON form, weights from `seed`.
json rnn_model(const RnnCase& c, uint32_t seed) {
    lstm_models::Stream r{seed};
    const int H = c.units, F = c.features, T = c.steps;
    json tensors = json::array(), buffers = json::array({json::object()});
    auto add = [&](json t) {
        tensors.push_back(std::move(t));
        return int(tensors.size()) - 1;
    };
    auto constant = [&](json t, json data) {
        buffers.push_back(json{{"data", std::move(data)}});
        t["buffer"] = int(buffers.size()) - 1;
        return add(std::move(t));
    };
    auto floats = [&](size_t n) {
        std::vector<float> v(n);
        for (auto& e : v) e = r.uniform(-0.8f, 0.8f);
        return v;
    };
    const int x = add({{"name", "x"}, {"shape", c.time_major ? json{T, 1, F} : json{1, T, F}}, {"type", "FLOAT32"}});
    int w, rw;
    if (c.type == "INT8") {
        std::vector<int8_t> q(size_t(H) * F), qr(size_t(H) * H);
        for (auto& v : q) v = int8_t(r.in(-127, 127));
        for (auto& v : qr) v = int8_t(r.in(-127, 127));
        json quant = {{"scale", {0.01}}, {"zero_point", {0}}};
        w = constant({{"name", "w"}, {"shape", {H, F}}, {"type", "INT8"}, {"quantization", quant}}, lstm_models::bytes_of(q));
        rw = constant({{"name", "r"}, {"shape", {H, H}}, {"type", "INT8"}, {"quantization", quant}}, lstm_models::bytes_of(qr));
    } else {
        w = constant({{"name", "w"}, {"shape", {H, F}}, {"type", "FLOAT32"}}, lstm_models::bytes_of(floats(size_t(H) * F)));
        rw = constant({{"name", "r"}, {"shape", {H, H}}, {"type", "FLOAT32"}}, lstm_models::bytes_of(floats(size_t(H) * H)));
    }
    const int b = constant({{"name", "b"}, {"shape", {H}}, {"type", "FLOAT32"}}, lstm_models::bytes_of(floats(size_t(H))));
    const int h = add({{"name", "h_state"}, {"shape", {1, H}}, {"type", "FLOAT32"}, {"is_variable", true}});
    const int y = add({{"name", "y"}, {"shape", c.time_major ? json{T, 1, H} : json{1, T, H}}, {"type", "FLOAT32"}});
    json op = {{"opcode_index", 0},
               {"inputs", {x, w, rw, b, h}},
               {"outputs", {y}},
               {"builtin_options_type", "SequenceRNNOptions"},
               {"builtin_options", {{"fused_activation_function", c.act}, {"time_major", c.time_major}}}};
    return {{"version", 3},
            {"operator_codes", {{{"deprecated_builtin_code", 35}, {"builtin_code", "UNIDIRECTIONAL_SEQUENCE_RNN"}}}},
            {"buffers", buffers},
            {"subgraphs", {{{"tensors", tensors}, {"inputs", {x}}, {"outputs", {y}}, {"operators", {op}}}}}};
}

// TFLite's float sequence RNN in numpy over the model's JSON.
const char* const kNumpyRnn = R"(
import json, sys, numpy as np
m = json.load(open(sys.argv[1])); sg = m['subgraphs'][0]; op = sg['operators'][0]; t = sg['tensors']
def arr(k):
    i = op['inputs'][k]
    return np.frombuffer(bytes(m['buffers'][t[i]['buffer']]['data']), np.float32).reshape(t[i]['shape']).astype(np.float64)
act = {'TANH': np.tanh, 'RELU': lambda v: np.maximum(v, 0), 'NONE': lambda v: v}[op['builtin_options']['fused_activation_function']]
W, R, B = arr(1), arr(2), arr(3)
H, F = W.shape; x = np.fromfile(sys.argv[2], np.float32).astype(np.float64).reshape(-1, F)
h = np.zeros(H); out = []
for xt in x:
    h = act(W @ xt + R @ h + B); out.append(h)
np.array(out, np.float32).tofile(sys.argv[3])
)";

std::vector<float> floats_of(const std::vector<std::uint8_t>& b) {
    std::vector<float> v(b.size() / 4);
    if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

}  // namespace

// Float models of each activation, both C interfaces, against numpy within 1e-5.
TEST(SequenceRnnGenerate, FloatModelsGiveNumpysOutputs) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "numpy")) GTEST_SKIP() << "no numpy";
    corvane::testing_support::TempDir dir;
    corvane::testing_support::write_text(dir.path() / "rnn.py", kNumpyRnn);
    for (const RnnCase& c : {RnnCase{"tanh", 12, 5, 9}, RnnCase{"relu", 6, 3, 4, "RELU"}, RnnCase{"none", 4, 7, 3, "NONE"},
                             RnnCase{"one_step", 16, 2, 1}}) {
        SCOPED_TRACE(c.name);
        const fs::path work = dir.path() / c.name;
        fs::create_directories(work);
        const json model = rnn_model(c, 9);
        corvane::testing_support::write_text(work / "m.json", model.dump());
        corvane::testing_support::write_bytes(work / "m.tflite", corvane::testing_support::tflite_from_json(model.dump()));
        lstm_models::Stream r{31};
        std::vector<float> x(static_cast<std::size_t>(c.steps * c.features));
        for (auto& v : x) v = r.uniform(-1.0f, 1.0f);
        std::vector<std::uint8_t> xb(x.size() * 4);
        std::memcpy(xb.data(), x.data(), xb.size());
        corvane::testing_support::write_bytes(work / "x.bin", xb);
        const auto py = corvane::run_process({"/usr/bin/python3", (dir.path() / "rnn.py").string(), (work / "m.json").string(),
                                              (work / "x.bin").string(), (work / "y.bin").string()});
        ASSERT_TRUE(py.ok()) << py.stderr_data;
        const std::vector<float> want = floats_of(corvane::testing_support::read_bytes(work / "y.bin"));
        for (const bool legacy : {true, false}) {
            const fs::path out = work / (legacy ? "out_legacy" : "out_lite");
            std::vector<std::string> args = {"generate", "-m", (work / "m.tflite").string(), "--target", "pelmoh7", "-o",
                                             out.string()};
            if (legacy) args.insert(args.end(), {"--c-api", "legacy"});
            const auto gen = corvane::testing_support::run_program(CORVANE_PROGRAM, args, work.string());
            ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
            const Shell build = build_host(out);
            ASSERT_EQ(build.status, 0) << build.out;
            const Shell ran = sh(quoted(out / "host") + " " + quoted(work / "x.bin"));
            ASSERT_EQ(ran.status, 0) << ran.out;
            std::istringstream lines(ran.out);
            std::string line;
            std::getline(lines, line);
            const std::vector<float> got = floats_of(from_hex(line));
            ASSERT_EQ(got.size(), want.size()) << (legacy ? "legacy" : "lite");
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_NEAR(got[i], want[i], 1e-5f * std::max(1.0f, std::fabs(want[i]))) << i << (legacy ? " legacy" : " lite");
        }
    }
}

// The hybrid form (int8 weights, float input) and time-major sequences stop by name, with no
// output folder left behind.
TEST(SequenceRnnGenerate, RefusalsNameTheFeatureAndWriteNothing) {
    corvane::testing_support::TempDir dir;
    struct Refusal {
        RnnCase c;
        std::string said;
    };
    for (const Refusal& f : {Refusal{{"hybrid", 4, 3, 5, "TANH", "INT8"}, "int8 input 1 (only float32; the hybrid"},
                             Refusal{{"time_major", 4, 3, 5, "TANH", "FLOAT32", true}, "with time_major"},
                             Refusal{{"sign", 4, 3, 5, "SIGN_BIT"}, "the fused activation sign_bit"}}) {
        SCOPED_TRACE(f.c.name);
        const fs::path work = dir.path() / f.c.name;
        fs::create_directories(work);
        corvane::testing_support::write_bytes(work / "m.tflite",
                                              corvane::testing_support::tflite_from_json(rnn_model(f.c, 3).dump()));
        const auto gen = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"generate", "-m", (work / "m.tflite").string(), "--target", "pelmoh7", "-o", (work / "o").string()},
            work.string());
        EXPECT_NE(gen.status, 0);
        const std::string said = gen.out + gen.err;
        EXPECT_NE(said.find("NOT IMPLEMENTED: UNIDIRECTIONAL_SEQUENCE_RNN"), std::string::npos) << said;
        EXPECT_NE(said.find(f.said), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(work / "o" / "network.c"));
    }
}

}  // namespace unity_test_e2e_sequence_rnn
