// Compression asked per layer (`-c <file>`) and local compression (`--generate.compress_local
// true`) on a float model of three fully connected layers: the generated weights hold codebooks
// for exactly the layers the request picks, the others' float weights byte for byte, and the
// network computes numpy's output with the stored centroids.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/model_bytes.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_e2e_layer_compression {

namespace fs = std::filesystem;

namespace {

using e2e_bytes::float_bytes;

using Shell = corvane::testing_support::RunResult;
using corvane::testing_support::sh;
using generate_jobs::build_host;

std::string q(const fs::path& p) { return generate_jobs::quoted(p); }

// Reads the weights blob and the deployment information back. For each layer k (weights
// gemm_k_weights_array) with the expected bits b: b = 0, the model's float weights unchanged;
// otherwise a 2^b-float table then ceil(n * b / 8) bytes of indices (4-bit ones high half first),
// each naming the centroid nearest its weight. Then the output of the layers (RELU but on the
// last) with the weights so stored: "ok" and the outputs, or "fault: ...".
const char* const kCheck = R"(import sys, json, re
import numpy as np
out, work = sys.argv[1:3]
dims = [int(v) for v in sys.argv[3].split(',')]
want = [int(v) for v in sys.argv[4].split(',')]
text = open(out + '/network_data_params.c').read()
body = text[text.index('{', text.index('network_weights_0[')) + 1:]
blob = bytes(int(h, 16) for h in re.findall(r'0x([0-9a-fA-F]{2})', body[:body.index('};')]))
buffers = {b['name']: b for b in json.load(open(out + '/network_c_info.json'))['buffers']}
x = np.fromfile(work + '/x.bin', dtype=np.float32).astype(np.float64)
for k, bits in enumerate(want):
    n_in, n_out = dims[k], dims[k + 1]
    w = np.fromfile(work + '/w%d.bin' % k, dtype=np.float32).reshape(n_out, n_in)
    b = np.fromfile(work + '/b%d.bin' % k, dtype=np.float32)
    buf = buffers['gemm_%d_weights_array' % k]
    start = buf['offset']
    if bits == 0:
        if buf['format'] != 'float32':
            print('fault: layer %d is %s' % (k, buf['format'])); sys.exit(0)
        if blob[start:start + w.nbytes] != w.tobytes():
            print('fault: layer %d float weights changed' % k); sys.exit(0)
        wq = w
    else:
        if buf['format'] != 'lut_%d_float32' % bits:
            print('fault: layer %d is %s, lut_%d_float32 expected' % (k, buf['format'], bits)); sys.exit(0)
        table, data = 4 << bits, (n_out * n_in * bits + 7) // 8
        if buf['size_bytes'] != table + data:
            print('fault: layer %d size_bytes %d, table %d + data %d' % (k, buf['size_bytes'], table, data)); sys.exit(0)
        lut = np.frombuffer(blob[start:start + table], dtype='<f4')
        codes = np.frombuffer(blob[start + table:start + table + data], dtype=np.uint8)
        idx = np.stack([codes >> 4, codes & 15], axis=1).reshape(-1) if bits == 4 else codes
        wq = lut[idx[:n_out * n_in]].reshape(n_out, n_in)
        nearest = np.abs(w[..., None] - lut[None, None, :]).min(axis=2)
        if not np.all(np.abs(w - wq) <= nearest + 1e-7):
            print('fault: layer %d: an index does not name the nearest centroid' % k); sys.exit(0)
    x = x @ wq.T.astype(np.float64) + b
    if k + 1 < len(want):
        x = np.maximum(x, 0)
print('ok')
print(' '.join(repr(float(v)) for v in x.astype(np.float32)))
)";

// Which layers the codebook choice takes, by the rule the compression documents, in sizes of
// weights (n) for b-bit indices: one layer alone when n > 1.1 * (n * b / 32 + 2^b); over the
// network, from the largest, while the running total stays above 1.1 times the new one.
std::vector<int> expected_bits(const std::vector<int>& dims, int bits, bool local) {
    std::vector<double> n;
    for (std::size_t k = 0; k + 1 < dims.size(); ++k) n.push_back(double(dims[k]) * dims[k + 1]);
    std::vector<int> out(n.size(), 0);
    const double table = std::ldexp(1.0, bits), keep = 1.0 - bits / 32.0;
    if (local) {
        for (std::size_t k = 0; k < n.size(); ++k) out[k] = n[k] > 1.1 * (n[k] - keep * n[k] + table) ? bits : 0;
        return out;
    }
    double total = 0;
    for (double v : n) total += v;
    // The layers here shrink from first to last.
    for (std::size_t k = 0; k < n.size(); ++k) {
        const double next = total - keep * n[k] + table;
        if (!(total > 1.1 * next)) break;
        out[k] = bits;
        total = next;
    }
    return out;
}

std::string joined(const std::vector<int>& v) {
    std::string s;
    for (int x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
    return s;
}

}  // namespace

TEST(GenerateLayerCompression, AFileOrTheLocalFlagCompressesExactlyTheLayersItPicks) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!fs::exists("/usr/bin/python3") || sh("/usr/bin/python3 -c 'import numpy'").status != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    // 9,840, 576 and 120 weights; an odd input count ends a 4-bit row in the middle of a byte.
    const std::vector<int> dims = {205, 48, 12, 10};
    const fs::path work = generate_jobs::fresh_scratch("layer_compr");
    auto raw = [](const std::vector<float>& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4); };
    std::string buffers = "{}", tensors = R"({"name": "x", "shape": [1, 205]})", operators;
    int previous = 0;
    for (std::size_t k = 0; k + 1 < dims.size(); ++k) {
        const int n_in = dims[k], n_out = dims[k + 1];
        std::vector<float> w(std::size_t(n_out) * n_in), b(n_out);
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.8f * std::sin(0.37f * float(i) + float(k)) * std::cos(0.011f * float(i));
        for (int o = 0; o < n_out; ++o) b[o] = 0.05f * float(o - 6);
        std::ofstream(work / ("w" + std::to_string(k) + ".bin"), std::ios::binary) << raw(w);
        std::ofstream(work / ("b" + std::to_string(k) + ".bin"), std::ios::binary) << raw(b);
        const int wb = 1 + 2 * int(k), t = 1 + 3 * int(k);
        buffers += R"(, {"data": [)" + float_bytes(w) + R"(]}, {"data": [)" + float_bytes(b) + "]}";
        tensors += ", {\"name\": \"w" + std::to_string(k) + "\", \"shape\": [" + std::to_string(n_out) + ", " +
                   std::to_string(n_in) + "], \"buffer\": " + std::to_string(wb) + "}";
        tensors += ", {\"name\": \"b" + std::to_string(k) + "\", \"shape\": [" + std::to_string(n_out) +
                   "], \"buffer\": " + std::to_string(wb + 1) + "}";
        tensors += ", {\"name\": \"y" + std::to_string(k) + "\", \"shape\": [1, " + std::to_string(n_out) + "]}";
        operators += std::string(k ? ", " : "") + "{\"opcode_index\": 0, \"inputs\": [" + std::to_string(previous) + ", " +
                     std::to_string(t) + ", " + std::to_string(t + 1) + "], \"outputs\": [" + std::to_string(t + 2) +
                     "], \"builtin_options_type\": \"FullyConnectedOptions\", \"builtin_options\": "
                     "{\"fused_activation_function\": \"" + (k + 2 < dims.size() ? "RELU" : "NONE") + "\"}}";
        previous = t + 2;
    }
    std::vector<float> x(dims[0]);
    for (int i = 0; i < dims[0]; ++i) x[i] = std::cos(0.21f * float(i)) - 0.1f;
    std::ofstream(work / "x.bin", std::ios::binary) << raw(x);
    std::ofstream(work / "check.py") << kCheck;
    const std::string json = R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 9, "builtin_code": "FULLY_CONNECTED"}],
        "buffers": [)" + buffers + R"(], "subgraphs": [{"tensors": [)" + tensors + R"(], "inputs": [0], "outputs": [)" +
                             std::to_string(previous) + R"(], "operators": [)" + operators + "]}]}";
    const fs::path model = work / "fc3.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
    // gemm_1 is not named; gemm_2's 120 weights shrink at 4 bits, alone.
    std::ofstream(work / "levels.json") << R"({"gemm_0": "low", "gemm_2": "high"})";

    struct Case {
        std::string name, options;
        std::vector<int> bits;
        bool build;
    };
    const std::vector<Case> cases = {
        {"file", "-c levels.json", {8, 0, 4}, true},
        // The network's choice leaves the last layer whole: its saving is under a tenth of the rest.
        {"network", "-c high", expected_bits(dims, 4, false), false},
        {"local", "-c high --generate.compress_local true --c-api legacy", expected_bits(dims, 4, true), true},
    };
    ASSERT_EQ(cases[1].bits, (std::vector<int>{4, 4, 0}));
    ASSERT_EQ(cases[2].bits, (std::vector<int>{4, 4, 4}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.options);
        const fs::path out = work / c.name;
        const Shell gen = sh("cd " + q(work) + " && " + q(CORVANE_PROGRAM) + " generate -m " + q(model) +
                             " --target pelmoh7 " + c.options + " -o " + q(out) + " -w " + q(out.string() + "_ws"));
        ASSERT_EQ(gen.status, 0) << gen.out;
        const Shell ref = sh("/usr/bin/python3 " + q(work / "check.py") + " " + q(out) + " " + q(work) + " " +
                             "205,48,12,10 " + joined(c.bits));
        ASSERT_EQ(ref.status, 0) << ref.out;
        std::istringstream lines(ref.out);
        std::string verdict, outputs;
        std::getline(lines, verdict);
        std::getline(lines, outputs);
        ASSERT_EQ(verdict, "ok") << ref.out;
        if (!c.build) continue;
        const Shell built = build_host(out);
        ASSERT_EQ(built.status, 0) << built.out;
        const Shell ran = sh(q(out / "host") + " " + q(work / "x.bin"));
        ASSERT_EQ(ran.status, 0) << ran.out;
        std::istringstream in(outputs);
        std::vector<double> y;
        for (double v; in >> v;) y.push_back(v);
        ASSERT_EQ(y.size(), std::size_t(dims.back()));
        ASSERT_GE(ran.out.size(), std::size_t(8 * dims.back()));
        for (int o = 0; o < dims.back(); ++o) {
            unsigned char bytes[4];
            for (int k = 0; k < 4; ++k) bytes[k] = static_cast<unsigned char>(std::stoi(ran.out.substr(8 * o + 2 * k, 2), nullptr, 16));
            float got;
            std::memcpy(&got, bytes, 4);
            EXPECT_NEAR(got, y[o], 1e-5 * std::fabs(y[o]) + 1e-6) << "output " << o;
        }
    }

    // A file naming a layer the network does not have: refused by name, nothing written.
    std::ofstream(work / "bad.json") << R"({"gemm_0": "low", "dense_9": "high"})";
    const fs::path out = work / "bad";
    const Shell gen = sh("cd " + q(work) + " && " + q(CORVANE_PROGRAM) + " generate -m " + q(model) +
                         " --target pelmoh7 -c bad.json -o " + q(out) + " -w " + q(out.string() + "_ws") + " 2>&1");
    EXPECT_NE(gen.status, 0);
    EXPECT_NE(gen.out.find("E102(CliArgumentError): compression file 'bad.json': the network has no layer 'dense_9' "
                           "(its layers whose weights can be compressed: gemm_0, gemm_1, gemm_2)"),
              std::string::npos)
        << gen.out;
    EXPECT_FALSE(fs::exists(out / "network.c"));
    EXPECT_FALSE(fs::exists(out / "network_data_params.c"));
    fs::remove_all(work);
}

}  // namespace unity_test_e2e_layer_compression
