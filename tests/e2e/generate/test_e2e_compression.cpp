// `corvane generate -c low|medium|high` on a float fully connected model: the weights the generated
// C stores are a codebook of the model's weights (every index names the centroid nearest to its
// weight), the network computes with exactly those weights, and the weight memory shrinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/model_bytes.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using e2e_bytes::float_bytes;

using Shell = corvane::testing_support::RunResult;
using corvane::testing_support::sh;
using generate_jobs::build_host;

// Plain strings convert to fs::path at the call, so the program macro and `out.string() + "_ws"`
// go through the same quoting as real paths.
std::string q(const fs::path& p) { return generate_jobs::quoted(p); }

// The codebook read back from the generated files, checked against the model's weights, and the
// network's output computed with it: numpy's "ok <max weight error>" then the outputs, or the fault.
const char* const kCheck = R"(import sys, json, re
import numpy as np
out, wfile, bfile, xfile = sys.argv[1:5]
n_out, n_in = int(sys.argv[5]), int(sys.argv[6])
w = np.fromfile(wfile, dtype=np.float32).reshape(n_out, n_in)
b = np.fromfile(bfile, dtype=np.float32)
x = np.fromfile(xfile, dtype=np.float32)
text = open(out + '/network_data_params.c').read()
body = text[text.index('{', text.index('network_weights_0[')) + 1:]
blob = bytes(int(h, 16) for h in re.findall(r'0x([0-9a-fA-F]{2})', body[:body.index('};')]))
info = json.load(open(out + '/network_c_info.json'))
lut_buffers = [x for x in info['buffers'] if str(x.get('format', '')).startswith('lut_')]
if len(lut_buffers) != 1:
    print('fault: %d codebook buffers' % len(lut_buffers)); sys.exit(0)
buf = lut_buffers[0]
bits = buf['c_bits']
entries = 1 << bits
table_bytes = 4 * entries
data_bytes = (n_out * n_in * bits + 7) // 8
if buf['size_bytes'] != table_bytes + data_bytes:
    print('fault: size_bytes %d, table %d + data %d' % (buf['size_bytes'], table_bytes, data_bytes)); sys.exit(0)
start = buf['offset']
lut = np.frombuffer(blob[start:start + table_bytes], dtype='<f4')
codes = np.frombuffer(blob[start + table_bytes:start + table_bytes + data_bytes], dtype=np.uint8)
if bits == 4:
    idx = np.stack([codes >> 4, codes & 15], axis=1).reshape(-1)[:n_out * n_in]
else:
    idx = codes[:n_out * n_in]
wq = lut[idx].reshape(n_out, n_in)
nearest = np.abs(w[..., None] - lut[None, None, :]).min(axis=2)
if not np.all(np.abs(w - wq) <= nearest + 1e-7):
    print('fault: an index does not name the nearest centroid'); sys.exit(0)
y = (x.astype(np.float64) @ wq.T.astype(np.float64) + b).astype(np.float32)
print('ok %d %r' % (bits, float(np.abs(w - wq).max())))
print(' '.join(repr(float(v)) for v in y))
)";

}  // namespace

// Builds one model, then for each level checks three things in turn: the weight memory in the
// report, the stored codebook against the model's weights (in Python), and the output of the
// compiled network against the output Python computes from that codebook. The last comparison
// means something only once the codebook check has passed, hence the ASSERTs between the steps.
TEST(GenerateCompression, TheStoredWeightsAreTheNearestCentroidsAndTheNetworkUsesThem) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    // Probes the same absolute interpreter path that runs check.py below, since another python3 on
    // the PATH may have different modules.
    if (!fs::exists("/usr/bin/python3") || sh("/usr/bin/python3 -c 'import numpy'").status != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    // An odd input count: 4-bit indices of one output row end in the middle of a byte.
    const int n_out = 12, n_in = 205;
    // Fixed formulas give the same model on every run. Weights stay within 0.8 of zero and biases
    // run from -0.30 to 0.25.
    std::vector<float> w(n_out * n_in), b(n_out), x(n_in);
    for (int i = 0; i < n_out * n_in; ++i) w[i] = 0.8f * std::sin(0.37f * i) * std::cos(0.011f * i);
    for (int o = 0; o < n_out; ++o) b[o] = 0.05f * (o - 6);
    for (int i = 0; i < n_in; ++i) x[i] = std::cos(0.21f * i) - 0.1f;
    const fs::path work = generate_jobs::fresh_scratch("compr");
    // The explicit length keeps zero bytes in the string. The floats are written in the host's
    // byte order, which numpy's float32 reads back.
    auto raw = [](const std::vector<float>& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4); };
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // any command reads them.
    std::ofstream(work / "w.bin", std::ios::binary) << raw(w);
    std::ofstream(work / "b.bin", std::ios::binary) << raw(b);
    std::ofstream(work / "x.bin", std::ios::binary) << raw(x);
    std::ofstream(work / "check.py") << kCheck;
    // The shapes are literals and must follow n_out and n_in when those change. x and y name no
    // buffer and so fall to index 0, the empty one; w and b point at buffers 1 and 2.
    const std::string json =
        R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 9, "builtin_code": "FULLY_CONNECTED"}],
        "buffers": [{}, {"data": [)" + float_bytes(w) + R"(]}, {"data": [)" + float_bytes(b) +
        R"(]}], "subgraphs": [{"tensors": [{"name": "x", "shape": [1, 205]},
        {"name": "w", "shape": [12, 205], "buffer": 1}, {"name": "b", "shape": [12], "buffer": 2},
        {"name": "y", "shape": [1, 12]}], "inputs": [0], "outputs": [3],
        "operators": [{"opcode_index": 0, "inputs": [0, 1, 2], "outputs": [3],
        "builtin_options_type": "FullyConnectedOptions", "builtin_options": {}}]}]})";
    const fs::path model = work / "fc.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));

    struct Case {
        const char* level;
        bool legacy;
        // Expected index width; the table has 1 << bits floats, so 256 entries for 8 and 16 for 4.
        int bits;
    };
    for (const Case& c : {Case{"low", false, 8}, Case{"high", false, 4}, Case{"medium", true, 4}}) {
        SCOPED_TRACE(std::string("-c ") + c.level + (c.legacy ? " --c-api legacy" : ""));
        // Every case has its own output and workspace folder, so no case can read files left by
        // the one before.
        const fs::path out = work / (std::string(c.level) + (c.legacy ? "_legacy" : ""));
        const Shell gen = sh("cd " + q(work) + " && " + q(CORVANE_PROGRAM) + " generate -m " + q(model) +
                             " --target pelmoh7 -c " + c.level + (c.legacy ? " --c-api legacy" : "") + " -o " + q(out) +
                             " -w " + q(out.string() + "_ws"));
        ASSERT_EQ(gen.status, 0) << gen.out;
        // The report's weight memory: the table and the indices, the float bias, each 4-byte aligned.
        const long long want = 4LL * (1 << c.bits) + (n_out * n_in * c.bits + 7) / 8 + 4 * n_out;
        std::ifstream report(out / "network_generate_report.txt");
        const std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
        const auto at = text.find("weights (ro)");
        ASSERT_NE(at, std::string::npos) << text;
        // Takes the first word after the colon. The commas must go because stoll stops at the
        // first one and would read "3,532" as 3.
        std::string figure = text.substr(text.find(':', at) + 1, 40);
        figure.erase(0, figure.find_first_not_of(' '));
        figure = figure.substr(0, figure.find(' '));
        figure.erase(std::remove(figure.begin(), figure.end(), ','), figure.end());
        // Rounds up to a multiple of 4. At 8 bits: 1024 + 2460 + 48 = 3532, already aligned. At 4
        // bits: 64 + 1230 + 48 = 1342, which becomes 1344. The float weights alone would take
        // 9840.
        EXPECT_EQ(std::stoll(figure), (want + 3) / 4 * 4) << text.substr(at, 120);

        // Has to come before the run of out/host below.
        const Shell built = build_host(out);
        ASSERT_EQ(built.status, 0) << built.out;
        const Shell ref = sh("/usr/bin/python3 " + q(work / "check.py") + " " + q(out) + " " + q(work / "w.bin") + " " +
                             q(work / "b.bin") + " " + q(work / "x.bin") + " " + std::to_string(n_out) + " " +
                             std::to_string(n_in));
        ASSERT_EQ(ref.status, 0) << ref.out;
        std::istringstream lines(ref.out);
        std::string verdict, outputs;
        std::getline(lines, verdict);
        std::getline(lines, outputs);
        // The script exits with 0 on a fault too, so its first line decides. rfind from position 0
        // is a prefix test, which also pins the index width.
        ASSERT_EQ(verdict.rfind("ok " + std::to_string(c.bits) + " ", 0), 0u) << ref.out;
        const Shell ran = sh(q(out / "host") + " " + q(work / "x.bin"));
        ASSERT_EQ(ran.status, 0) << ran.out;
        std::istringstream in(outputs);
        std::vector<double> y;
        for (double v; in >> v;) y.push_back(v);
        // Parsing stops at the first token that is not a number; the count catches that.
        ASSERT_EQ(y.size(), static_cast<std::size_t>(n_out));
        ASSERT_GE(ran.out.size(), static_cast<std::size_t>(8 * n_out));
        for (int o = 0; o < n_out; ++o) {
            unsigned char bytes[4];
            // The program prints each output as 8 hex digits, two per byte in memory order, so
            // output 1 starts at character 8. On a little-endian host 1.0f reads "0000803f".
            for (int k = 0; k < 4; ++k) bytes[k] = static_cast<unsigned char>(std::stoi(ran.out.substr(8 * o + 2 * k, 2), nullptr, 16));
            float got;
            std::memcpy(&got, bytes, 4);
            // The absolute part keeps the bound usable for outputs near zero; for 0.5 the
            // tolerance is 6e-6.
            EXPECT_NEAR(got, y[o], 1e-5 * std::fabs(y[o]) + 1e-6) << "output " << o;
        }
    }
    // A failed ASSERT returns before this line, so the scratch folder then stays for inspection.
    fs::remove_all(work);
}
