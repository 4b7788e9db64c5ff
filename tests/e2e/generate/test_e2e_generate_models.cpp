// `corvane generate` on shared TFLite models, then the generated C built with the run-time library
// into a host program: its outputs against the reference outputs of TFLite Micro's reference
// kernels (int8 byte for byte, float32 within 1e-5 relative).
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <functional>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/operator_models.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/generated_host_main.hpp"
#include "unit/support/rt_manifest.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_e2e_generate_models {

namespace fs = std::filesystem;

namespace {

using namespace generate_jobs;

// The root comes from a macro set at build time. Below it the tests read reference, tflite and
// INDEX.md, and they skip or pass over what is absent.
const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);


// The conversion to unsigned is modulo 256, so each byte keeps its bit pattern: -1 becomes 255 and
// -128 becomes 128.
std::vector<std::uint8_t> bytes_of(const std::vector<int8_t>& v) { return {v.begin(), v.end()}; }

// Generates, builds and runs each listed model once per interface, then feeds the host program the
// inputs of three seeds. An ASSERT that fails in the loops leaves the whole test, so later models
// are not tried and the scratch folder stays for inspection.
TEST(GenerateModels, TheGeneratedCGivesTheReferenceOutputs) {
    const fs::path reference = kModels / "reference";
    if (!fs::exists(reference / "MANIFEST.tsv")) GTEST_SKIP() << "no shared reference data";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const auto manifest = rtdata::read_tsv(reference / "MANIFEST.tsv");
    // Every shared CNN and MLP model with reference data, through the legacy and the lite interface.
    const std::vector<std::string>& models = operator_models::kReferenceModels;
    const fs::path work = fresh_scratch("gen");
    int compared = 0;
    for (const auto& model : models)
    for (const bool legacy : {true, false}) {
        SCOPED_TRACE(model + (legacy ? " (legacy interface)" : " (lite interface)"));
        // A listed model without its file is passed over without a message; the minimum count at
        // the end is what notices when too many are gone.
        if (!fs::exists(kModels / "tflite" / model)) continue;
        // Each interface has its own folder, so the files and the host program of one run can't
        // stand in for those of the other: x.tflite gives x_legacy and x_lite.
        const fs::path out = work / (fs::path(model).stem().string() + (legacy ? "_legacy" : "_lite"));
        std::vector<std::string> args = {"generate", "-m", (kModels / "tflite" / model).string(), "--target", "pelmoh7",
                                         "-o", out.string()};
        // The lite run passes no option, so it also checks that lite is what the generator gives
        // by default.
        if (legacy) args.insert(args.end(), {"--c-api", "legacy"});
        const auto gen = corvane::testing_support::run_program(CORVANE_PROGRAM, args, work.string());
        EXPECT_EQ(gen.status, 0) << gen.out << gen.err;
        for (const char* f : {"network.c", "network.h", "network_config.h", "network_data.c", "network_data_params.c"})
            ASSERT_TRUE(fs::exists(out / f)) << f << "\n" << gen.out;
        const Shell build = build_host(out);
        ASSERT_EQ(build.status, 0) << build.out;
        for (const char* seed : {"1", "2", "3"}) {
            std::string args;
            std::vector<std::map<std::string, std::string>> outs;
            // Row order matters twice: input files become arguments in the order of the manifest,
            // and output rows are paired with the printed lines in that same order.
            for (const auto& row : manifest) {
                if (row.at("model") != model || row.at("seed") != seed) continue;
                if (row.at("direction") == "in") args += " '" + (reference / row.at("file")).string() + "'";
                else outs.push_back(row);
            }
            // A seed without output rows has nothing to compare, so the program isn't run and the
            // count doesn't grow.
            if (outs.empty()) continue;
            const Shell ran = sh("'" + (out / "host").string() + "'" + args);
            ASSERT_EQ(ran.status, 0) << ran.out;
            std::istringstream lines(ran.out);
            // The program prints one line of hex per output. If it prints too few, getline leaves
            // the line empty and the size check below fails.
            for (const auto& row : outs) {
                std::string line;
                std::getline(lines, line);
                const auto got = from_hex(line);
                const auto want = bytes_of(rtdata::read_bytes(reference / row.at("file")));
                ASSERT_EQ(got.size(), want.size()) << "seed " << seed;
                SCOPED_TRACE(std::string("seed ") + seed);
                corvane::testing_support::expect_reference_output(got, want, row.at("dtype"));
                ++compared;
            }
        }
    }
    // Counts compared outputs, not models: two interfaces times three seeds times 17 is at least
    // 102. Without this floor, a run where models or rows were missing could pass having compared
    // almost nothing.
    EXPECT_GE(compared, 2 * 3 * 17);
    fs::remove_all(work);
}

// The operator models of the glow test set (one header byte before each raw tensor), each
// generated through the legacy and the lite interface, built and run: float outputs within 1e-5
// relative (1e-6 absolute) of the file, other types byte for byte. Every model of kPassing must
// pass under both; a model whose operator no layer class imports is skipped with the reason.
TEST(GenerateModels, FloatOperatorModelsGiveTheirRecordedOutputs) {
    const fs::path glow = kModels / "tflite" / "glow-ops";
    if (!fs::exists(glow)) GTEST_SKIP() << "no shared glow models";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const std::set<std::string>& kPassing = operator_models::kGlowPassing;
    // The element type of each output, from the models' index (float32 is compared with tolerance).
    std::map<std::string, std::vector<std::string>> out_types;
    {
        // If the index can't be opened the loop ends at once and the map stays empty, which makes
        // every output below a byte for byte comparison.
        std::ifstream index(kModels / "INDEX.md");
        std::string line;
        while (std::getline(index, line)) {
            const std::string head = "| tflite/glow-ops/";
            // rfind with position 0 can match only at the start of the line, so this is a prefix
            // test that doesn't search the rest.
            if (line.rfind(head, 0) != 0) continue;
            std::vector<std::string> cols;
            // The row starts with a bar, so cols[0] is empty, the model path is in cols[1] and the
            // outputs are in cols[5]; hence the minimum of six columns.
            std::stringstream row(line);
            std::string col;
            while (std::getline(row, col, '|')) cols.push_back(col);
            if (cols.size() < 6) continue;
            // 9 is the length of "glow-ops/". A cell " tflite/glow-ops/add.tflite " gives
            // "add.tflite ", and the next line cuts it to "add", the stem by which the jobs are
            // named.
            const std::string file = cols[1].substr(cols[1].find("glow-ops/") + 9);
            const std::string name = file.substr(0, file.find(".tflite"));
            // Outputs are separated by semicolons, and each keeps the text from its first
            // non-blank up to the bracket: " float32[1,4]; int8[2]" gives "float32" and "int8", in
            // output order.
            std::stringstream outs(cols[5]);
            std::string t;
            while (std::getline(outs, t, ';')) out_types[name].push_back(t.substr(t.find_first_not_of(' '), t.find('[') - t.find_first_not_of(' ')));
        }
    }
    std::vector<std::string> models;
    for (const auto& e : fs::directory_iterator(glow))
        if (e.path().extension() == ".tflite") models.push_back(e.path().stem().string());
    // Directory iteration has no specified order; sorting keeps the jobs and the printed report
    // the same from run to run.
    std::sort(models.begin(), models.end());
    const fs::path work = fresh_scratch("glow");
    // One job per model and interface: the generations, then the builds, four at a time (each job
    // in its own folder, a generation's workspace included); runs and comparisons one by one.
    std::vector<Job> jobs;
    for (const auto& name : models)
        add_jobs(jobs, name, glow / (name + ".tflite"), work);
    generate_and_build(jobs, work);
    // Leaves its verdict in job.why: empty means the outputs matched, otherwise it holds the first
    // failure. A job that was unsupported or already failed to generate or build is returned
    // untouched, so its earlier reason survives.
    auto run_job = [&](Job& job) {
        if (job.unsupported || !job.why.empty()) return;
        const std::string& name = job.name;
        const fs::path& out = job.out;
        std::string inputs;
        // Inputs are numbered from 0 without gaps; the first missing number ends the list. A model
        // without input files runs with no arguments.
        for (int k = 0; fs::exists(glow / (name + ".inp" + std::to_string(k))); ++k) {
            const fs::path raw = out / ("in" + std::to_string(k) + ".bin");
            // The temporary stream is destroyed at the end of this statement, so the file is
            // flushed and closed before the host program opens it. substr(1) drops the header
            // byte.
            std::ofstream(raw, std::ios::binary) << slurp(glow / (name + ".inp" + std::to_string(k))).substr(1);
            inputs += " '" + raw.string() + "'";
        }
        const Shell ran = sh("'" + (out / "host").string() + "'" + inputs);
        if (ran.status != 0) {
            job.why = "run: status " + std::to_string(ran.status) + " " + ran.out;
            return;
        }
        std::istringstream lines(ran.out);
        const auto types = out_types.count(name) ? out_types.at(name) : std::vector<std::string>{};
        // Testing job.why in the condition stops at the first output that differs, so a later one
        // can't overwrite the reason.
        for (int k = 0; job.why.empty() && fs::exists(glow / (name + ".out" + std::to_string(k))); ++k) {
            std::string line;
            std::getline(lines, line);
            const std::string want = slurp(glow / (name + ".out" + std::to_string(k))).substr(1);
            const auto got = from_hex(line);
            // An output the index doesn't list counts as non-float and gets the stricter byte
            // comparison.
            const bool is_float = std::size_t(k) < types.size() && types[std::size_t(k)] == "float32";
            // Sizes are settled first because both comparisons below read want.size() bytes from
            // got.
            if (got.size() != want.size()) {
                job.why = "output " + std::to_string(k) + ": " + std::to_string(got.size()) + " bytes, the file has " +
                          std::to_string(want.size());
            } else if (!is_float) {
                if (std::memcmp(got.data(), want.data(), want.size()) != 0)
                    job.why = "output " + std::to_string(k) + " differs from the file";
            } else {
                // The bound i + 3 keeps each four-byte read inside the buffer: for 8 bytes, i
                // takes 0 and 4.
                for (std::size_t i = 0; job.why.empty() && i + 3 < want.size(); i += 4) {
                    float a, b;
                    std::memcpy(&a, got.data() + i, 4);
                    std::memcpy(&b, want.data() + i, 4);
                    // Written as a negated <= so that a NaN on either side fails, since every
                    // ordered comparison with NaN is false. For an expected 2.0 the allowed
                    // difference is 0.000021.
                    if (!(std::fabs(a - b) <= 1e-6f + 1e-5f * std::fabs(b)))
                        job.why = "output " + std::to_string(k) + " element " + std::to_string(i / 4) + ": " +
                                  std::to_string(a) + " vs " + std::to_string(b);
                }
            }
        }
    };
    for (Job& job : jobs) run_job(job);

    std::map<std::string, int> passing;  // per interface
    std::vector<std::string> unexpected;
    for (const Job& job : jobs) {
        const std::string api = job.legacy ? "legacy" : "lite";
        SCOPED_TRACE(job.name + " (" + api + " interface)");
        const bool expected = kPassing.count(job.name) > 0;
        // Unsupported is a failure only for a listed model. The notice is printed for the legacy
        // job alone, so that a model isn't announced twice.
        if (job.unsupported) {
            EXPECT_FALSE(expected) << job.said;
            if (job.legacy) std::cout << "[ SKIPPED  ] " << job.name << ": " << job.said << "\n";
        } else if (job.why.empty()) {
            ++passing[api];
            if (!expected) unexpected.push_back(job.name + " (" + api + ")");
        } else {
            // A failure outside the list is only printed, cut to 200 characters, so known gaps
            // don't break the test.
            EXPECT_FALSE(expected) << job.why;
            if (!expected) std::cout << "[ NOT YET  ] " << job.name << " (" << api << "): " << job.why.substr(0, 200) << "\n";
        }
    }
    std::cout << "glow models passing: legacy " << passing["legacy"] << ", lite " << passing["lite"] << " of "
              << models.size() << "\n";
    // A model that passes outside the list belongs in it (so that it is kept passing).
    EXPECT_TRUE(unexpected.empty()) << "passing but not listed: " << ::testing::PrintToString(unexpected);
    // The counts also catch a listed model whose file has left the folder: it gets no job, so no
    // check in the loop above would mention it.
    EXPECT_EQ(passing["legacy"], int(kPassing.size()));
    EXPECT_EQ(passing["lite"], int(kPassing.size()));
    fs::remove_all(work);
}

// Operators no shared model holds, each in a one-operator float model written with flatc, through
// both interfaces against numpy on the same inputs (float32 within 1e-5 relative).
TEST(GenerateModels, OneOperatorFloatModelsMatchNumpy) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!fs::exists("/usr/bin/python3") || sh("/usr/bin/python3 -c 'import numpy'").status != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    using Op = operator_models::OneOperator;
    const auto& ops = operator_models::kOneOperators;
    // Eight values each, to fill the [1, 8] tensors of the generated models. Zero occurs in a but
    // not in b, so dividing a by b stays finite.
    const std::vector<float> a = {-3.25f, -1.5f, -0.5f, 0.0f, 0.75f, 1.5f, 2.5f, 7.0f};
    const std::vector<float> b = {2.0f, -0.75f, 1.5f, -3.0f, 0.5f, 4.0f, -2.0f, 3.0f};
    const fs::path work = fresh_scratch("oneop");
    auto raw = [](const std::vector<float>& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4); };
    std::ofstream(work / "a.bin", std::ios::binary) << raw(a);
    std::ofstream(work / "b.bin", std::ios::binary) << raw(b);
    std::vector<Job> jobs;
    // The script grows by one print per operator in the loop below, and numpy then runs once for
    // the whole table.
    std::string script = "import sys, math\nimport numpy as np\nnp.seterr(all='ignore')\n"
                         "a = np.fromfile(sys.argv[1], dtype=np.float32)\nb = np.fromfile(sys.argv[2], dtype=np.float32)\n";
    for (const Op& op : ops) {
        // Codes past 127 are named by builtin_code alone, under the placeholder deprecated code.
        const std::string json =
            std::string(R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": )") +
            (std::string(op.code) == "GELU" ? "127" : "0") + R"(, "builtin_code": ")" + op.code +
            R"("}], "buffers": [{}], "subgraphs": [{"tensors": [{"name": "a", "shape": [1, 8]}, {"name": "b", "shape": [1, 8]},
            {"name": "y", "shape": [1, 8]}], "inputs": )" + (op.inputs == 2 ? "[0, 1]" : "[0]") +
            R"(, "outputs": [2], "operators": [{"opcode_index": 0, "inputs": )" + (op.inputs == 2 ? "[0, 1]" : "[0]") +
            R"(, "outputs": [2])" + (op.options[0] ? std::string(", ") + op.options : std::string()) + "}]}]}";
        const fs::path model = work / (std::string(op.name) + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
        add_jobs(jobs, op.name, model, work);
        // repr of the value as a Python float loses no digits, so the text carries the exact
        // float32 result. Lines come out in table order, which the comparison loop relies on.
        script += std::string("print(' '.join(repr(float(v)) for v in np.asarray(") + op.numpy + ", dtype=np.float32)))\n";
    }
    std::ofstream(work / "ref.py") << script;
    const Shell ref = sh("/usr/bin/python3 '" + (work / "ref.py").string() + "' '" + (work / "a.bin").string() + "' '" +
                         (work / "b.bin").string() + "'");
    ASSERT_EQ(ref.status, 0) << ref.out;
    generate_and_build(jobs, work);
    std::istringstream ref_lines(ref.out);
    int compared = 0;
    for (const Op& op : ops) {
        std::string line;
        std::getline(ref_lines, line);
        std::istringstream in(line);
        std::vector<double> want;
        // Reading stops at the first token that isn't a number, so the size check that follows
        // also catches an error text or a short line.
        for (double v; in >> v;) want.push_back(v);
        ASSERT_EQ(want.size(), a.size()) << op.name << ": " << ref.out;
        for (const Job& job : jobs) {
            if (job.name != op.name) continue;
            SCOPED_TRACE(job.name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
            ASSERT_FALSE(job.unsupported) << job.said;
            ASSERT_TRUE(job.why.empty()) << job.why;
            // The second file is passed only to two-input operators, matching the inputs declared
            // in their model.
            const Shell ran = sh("'" + (job.out / "host").string() + "' '" + (work / "a.bin").string() + "'" +
                                 (op.inputs == 2 ? " '" + (work / "b.bin").string() + "'" : std::string()));
            ASSERT_EQ(ran.status, 0) << ran.out;
            const auto got = from_hex(ran.out.substr(0, ran.out.find('\n')));
            ASSERT_EQ(got.size(), a.size() * 4);
            for (std::size_t i = 0; i < a.size(); ++i) {
                float v;
                std::memcpy(&v, got.data() + 4 * i, 4);
                EXPECT_LE(std::fabs(double(v) - want[i]), 1e-6 + 1e-5 * std::fabs(want[i])) << "a=" << a[i] << " b=" << b[i];
            }
            ++compared;
        }
    }
    // Both interfaces must have been compared for each operator; one without a matching job would
    // otherwise go unnoticed.
    EXPECT_EQ(compared, 2 * int(std::size(ops)));
    fs::remove_all(work);
}


}  // namespace

}  // namespace unity_test_e2e_generate_models
