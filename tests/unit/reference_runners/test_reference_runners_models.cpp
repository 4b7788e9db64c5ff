// The reference runners on the shared third-party models and their published reference data:
// what `validate` may trust them for. Each test prints its figures; skipped without the models
// or the runners.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "core/exceptions.hpp"
#include "utilities/reference_runners.hpp"

namespace corvane {
namespace unity_test_reference_runners_models {
namespace {

namespace fs = std::filesystem;

// The folder beside the source tree; CORVANE_SHARED_MODELS_DIR points elsewhere (a work tree
// whose parent has no shared folder).
const fs::path kModels = [] {
    // An unset variable and an empty one are treated alike: both fall back to the path compiled in
    // as CORVANE_SHARED_MODELS. The pointer is tested first because getenv returns null for a
    // variable that is not set.
    const char* env = std::getenv("CORVANE_SHARED_MODELS_DIR");
    return env && *env ? fs::path(env) : fs::path(CORVANE_SHARED_MODELS);
}();

std::string read_all(const fs::path& p) {
    // Binary mode keeps the bytes as stored, with no newline translation. A file that cannot be
    // opened yields an empty string and no error, so callers have to notice a missing file through
    // the size they get.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Skips the test unless the shared models and the named runner are there.
#define REQUIRE_MODELS_AND_RUNNER(runner)                                                   \
    do {                                                                                    \
        if (!fs::is_directory(kModels)) GTEST_SKIP() << "no shared models at " << kModels; \
        try {                                                                               \
            find_reference_runner(runner);                                                  \
        } catch (const FileNotFoundError& e) {                                              \
            GTEST_SKIP() << e.message();                                                    \
        }                                                                                   \
    } while (0)

// The first line of a runner failure, without the runner's own prefix, for the summary.
std::string short_reason(const std::string& message) {
    // Works by cutting: first everything up to and including the first "': ", then a known runner
    // prefix. What is left is either condensed around its operator name or limited to 160
    // characters. A message with none of these markers passes through with only the length limit.
    std::string m = message;
    if (auto p = m.find("': "); p != std::string::npos) m = m.substr(p + 3);
    for (const char* prefix : {"exit status 1: armnn_tflite_runner: ", "exit status 1: onnx_runner: "})
        if (m.starts_with(prefix)) m = m.substr(std::string(prefix).size());
    // An operator refusal keeps the text before " subgraph:" and the name between " / " and the
    // double-spaced "  at ". The sample below becomes "Operator not supported. ABS".
    if (auto p = m.find(" subgraph:"); p != std::string::npos) {
        // "Operator not supported. subgraph:0 operator:0 opcode_index:0 opcode:e / ABS  at ..."
        const auto slash = m.find(" / ", p);
        const auto at = m.find("  at ", p);
        // Both markers are needed to work out the length of the name; if either is absent the
        // message takes the plain cut at the end.
        if (slash != std::string::npos && at != std::string::npos)
            return m.substr(0, p) + " " + m.substr(slash + 3, at - slash - 3);
    }
    return m.substr(0, 160);
}

// Largest |a - b| over two arrays of one shape (any numeric type).
double max_abs_diff(const NdArray& a, const NdArray& b) {
    // The loop runs over the size of `a` and reads `b` at the same positions, so callers compare
    // sizes first. Two empty arrays give 0.
    double worst = 0.0;
    for (std::int64_t i = 0; i < a.size(); ++i) {
        const double x = a.get(i), y = b.get(i);
        if (std::isnan(x) && std::isnan(y)) continue;
        // A NaN on one side only counts as an infinite difference. Passing the NaN itself to
        // std::max would lose it, since every comparison with NaN is false and `worst` would be
        // kept.
        worst = std::max(worst, std::isnan(x) || std::isnan(y) ? INFINITY : std::fabs(x - y));
    }
    return worst;
}

// Each model is either refused by the runner, set aside for want of input files, or run and
// compared output by output. Refusals and missing inputs are only printed; a mismatch, or not a
// single match, fails the test.
TEST(ReferenceRunnerModels, ArmnnMatchesGlowOpsOutputs) {
    // This has to stand in the test body itself: GTEST_SKIP returns from the function it is
    // written in, so from a helper function it would not end the test.
    REQUIRE_MODELS_AND_RUNNER("armnn_tflite_runner");
    const fs::path dir = kModels / "tflite" / "glow-ops";
    std::vector<fs::path> models;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".tflite") models.push_back(e.path());
    // Directory iteration has no specified order; sorting keeps the printed lists the same from
    // run to run.
    std::sort(models.begin(), models.end());
    ASSERT_FALSE(models.empty());

    int matched = 0;
    std::vector<std::string> refused, no_data, mismatched;
    double worst_float = 0.0;
    for (const auto& model : models) {
        const std::string name = model.stem().string();
        RunnerModelInfo info;
        // Asking for the model's inputs already starts the runner, so a refusal can show up here,
        // before any data is read. The same handling is repeated around the actual run.
        try {
            info = armnn_tflite_info(model);
        } catch (const RuntimeError& e) {
            // A refusal or a crash of the runner is an error here, never the end of the test.
            EXPECT_NE(e.message().find(model.string()), std::string::npos) << e.message();
            refused.push_back(name + ": " + short_reason(e.message()));
            continue;
        }
        // Only the first input file is looked for. A model that takes no inputs needs none and
        // goes on to run with an empty list.
        if (!info.inputs.empty() && !fs::exists(dir / (name + ".inp0"))) {
            no_data.push_back(name);
            continue;
        }
        std::vector<NdArray> inputs;
        for (std::size_t k = 0; k < info.inputs.size(); ++k) {
            const std::string raw = read_all(dir / fmt::format("{}.inp{}", name, k)).substr(1);  // 1 header byte
            // The type is dereferenced on the next line, so an input whose type is not known must
            // stop the test here.
            ASSERT_TRUE(info.inputs[k].dtype) << name;
            inputs.push_back(NdArray::from_bytes(*info.inputs[k].dtype, info.inputs[k].shape, raw.data(), raw.size()));
        }
        std::vector<NdArray> outputs;
        try {
            outputs = armnn_tflite_run(model, inputs);
        } catch (const RuntimeError& e) {
            // The error has to name the model file, so that a failure in a long list can be traced
            // to its model.
            EXPECT_NE(e.message().find(model.string()), std::string::npos) << e.message();
            refused.push_back(name + ": " + short_reason(e.message()));
            continue;
        }
        bool ok = true;
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            const std::string raw = read_all(dir / fmt::format("{}.out{}", name, k));
            // substr(1) on an empty string throws std::out_of_range. A missing or empty .out file
            // therefore stays empty and reaches the size check below, where it is reported as 0
            // bytes expected.
            const std::string expected_bytes = raw.empty() ? raw : raw.substr(1);
            // The byte counts must agree before the comparison, because the expected array is
            // built with the shape and type of the runner's output. After a mismatch the remaining
            // outputs of the model are still checked.
            if (expected_bytes.size() != outputs[k].nbytes()) {
                mismatched.push_back(fmt::format("{} output {}: {} bytes, {} expected", name, k, outputs[k].nbytes(),
                                                 expected_bytes.size()));
                ok = false;
                continue;
            }
            const NdArray expected = NdArray::from_bytes(outputs[k].dtype(), outputs[k].shape(), expected_bytes.data(),
                                                         expected_bytes.size());
            const double d = max_abs_diff(outputs[k], expected);
            const bool is_float = outputs[k].dtype() == DType::Float32;
            if (is_float) worst_float = std::max(worst_float, d);
            // Float32 outputs may differ by up to 1e-6; every other type has to match exactly. An
            // int8 output that is one step off gives d = 1, which is above 0.0 and so a mismatch.
            if (d > (is_float ? 1e-6 : 0.0)) {
                mismatched.push_back(fmt::format("{} output {}: max |diff| {:g}", name, k, d));
                ok = false;
            }
        }
        // Adds 1 only when all outputs of the model passed, since a bool converts to 0 or 1.
        matched += ok;
    }
    std::cout << fmt::format("glow-ops: {} models; Arm NN runs {} of them, {} within 1e-6 of .out (largest float "
                             "difference {:g}); {} without input data; {} refused:\n",
                             models.size(), matched + mismatched.size(), matched, worst_float, no_data.size(),
                             refused.size());
    for (const auto& r : refused) std::cout << "  refused " << r << "\n";
    for (const auto& n : no_data) std::cout << "  no data " << n << "\n";
    for (const auto& m : mismatched) std::cout << "  MISMATCH " << m << "\n";
    EXPECT_TRUE(mismatched.empty());
    EXPECT_GT(matched, 0);
}

// Measures how far the runner is from a bit-exact output and accepts a distance of at most one
// step per element. The number of differing bytes is printed but does not decide the result.
TEST(ReferenceRunnerModels, ArmnnGapToNetworkTesterBitExactOutput) {
    REQUIRE_MODELS_AND_RUNNER("armnn_tflite_runner");
    const fs::path dir = kModels / "tflite" / "tflite-micro" / "network_tester";
    const RunnerModelInfo info = armnn_tflite_info(dir / "network_model.tflite");
    ASSERT_EQ(info.inputs.size(), 1u);
    const std::string in = read_all(dir / "input_data.bin");
    const std::string expected = read_all(dir / "expected_output_data.bin");
    const NdArray x = NdArray::from_bytes(DType::Int8, info.inputs[0].shape, in.data(), in.size());
    const auto out = armnn_tflite_run(dir / "network_model.tflite", {x});
    ASSERT_EQ(out.size(), 1u);
    // Equal sizes are required before the element loops, which index the output by positions taken
    // from the expected array and the other way round.
    ASSERT_EQ(out[0].nbytes(), expected.size());
    const NdArray e = NdArray::from_bytes(DType::Int8, out[0].shape(), expected.data(), expected.size());
    int differing = 0;
    for (std::int64_t i = 0; i < e.size(); ++i) differing += out[0].get_int(i) != e.get_int(i);
    const double worst = max_abs_diff(out[0], e);
    std::cout << fmt::format("network_tester: Arm NN differs from expected_output_data.bin in {} of {} bytes, "
                             "largest difference {:g} step(s)\n",
                             differing, e.size(), worst);
    // Arm NN requantises in float: a step off is its own rounding, more would be a wrong run.
    EXPECT_LE(worst, 1.0);
}

// One row of reference/MANIFEST.tsv.
struct ManifestRow {
    // `seed` stays text because it serves only as a key that groups rows into samples. `direction`
    // is compared with "in" and "out", and `file` is a path below the reference folder.
    std::string model, seed, direction;
    int index = 0;
    std::string dtype, file;
    NdShape shape;
};

// Splits each line at tabs and uses cells 0 to 5 and 8. The header line is dropped unread, and a
// file that cannot be opened gives no rows.
std::vector<ManifestRow> read_manifest(const fs::path& path) {
    std::vector<ManifestRow> rows;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, '\t');) f.push_back(cell);
        // Short lines, blank ones included, are passed over. A trailing empty cell is not produced
        // by getline, so a line whose ninth cell is empty also counts as short.
        if (f.size() < 9) continue;
        ManifestRow r{f[0], f[1], f[2], std::stoi(f[3]), f[4], f[8], {}};
        std::stringstream dims(f[5]);
        // The shape cell is a comma-separated list: "1,49,40" becomes {1, 49, 40}. An empty cell
        // leaves the shape empty, which the test below turns into {1}.
        for (std::string d; std::getline(dims, d, ',');) r.shape.push_back(std::stoll(d));
        rows.push_back(r);
    }
    return rows;
}

// Joins the samples of a model into one batch, runs the batch once and sorts each output element
// into equal, one step off or worse. Those counts are figures to read and set no limit: the test
// fails when no model runs or when an output has another size than its reference.
TEST(ReferenceRunnerModels, ArmnnAgainstTfliteMicroInt8Reference) {
    REQUIRE_MODELS_AND_RUNNER("armnn_tflite_runner");
    const fs::path ref = kModels / "reference";
    if (!fs::exists(ref / "MANIFEST.tsv")) GTEST_SKIP() << "no reference data";
    const auto rows = read_manifest(ref / "MANIFEST.tsv");
    // Models whose outputs are int8, with their rows in file order.
    std::map<std::string, std::vector<ManifestRow>> by_model;
    // The map sorts by model name, so this list remembers the order in which models first appear
    // in the manifest.
    std::vector<std::string> order;
    for (const auto& r : rows) {
        if (!by_model.count(r.model)) order.push_back(r.model);
        by_model[r.model].push_back(r);
    }
    int models_run = 0;
    long total_equal = 0, total_one = 0, total_worse = 0;
    std::vector<std::string> refused;
    std::cout << "Arm NN against the TFLite Micro int8 reference (elements: equal / one step off / worse):\n";
    for (const auto& model : order) {
        const auto& mrows = by_model[model];
        bool int8_out = false;
        // One int8 output row is enough to take the model in; && binds tighter than |=, so both
        // conditions apply to the same row.
        for (const auto& r : mrows) int8_out |= r.direction == "out" && r.dtype == "int8";
        if (!int8_out) continue;
        // Samples by seed, each seed's inputs and outputs in index order; run all seeds at once.
        std::map<std::string, std::vector<const ManifestRow*>> ins, outs;
        std::vector<std::string> seeds;
        // The groups hold pointers to the rows in `by_model`. They stay valid because that map and
        // its vectors are not changed while the models are run.
        for (const auto& r : mrows) {
            if (!ins.count(r.seed) && !outs.count(r.seed)) seeds.push_back(r.seed);
            (r.direction == "in" ? ins : outs)[r.seed].push_back(&r);
        }
        const fs::path model_path = kModels / "tflite" / model;
        // The first seed sets the number of inputs; every other seed is indexed with the same k
        // and so needs at least as many input rows.
        const std::size_t n_in = ins[seeds[0]].size();
        std::vector<NdArray> inputs;
        for (std::size_t k = 0; k < n_in; ++k) {
            std::string bytes;
            // Appending whole samples one after the other amounts to stacking them along the first
            // dimension. The outputs below are joined in the same seed order, which keeps element
            // i on the same sample on both sides.
            for (const auto& s : seeds) bytes += read_all(ref / ins[s][k]->file);
            NdShape shape = ins[seeds[0]][k]->shape;
            if (shape.empty()) shape = {1};
            // Only the first dimension grows: with three seeds, {1, 49, 40} becomes {3, 49, 40}. A
            // shape without dimensions was given one above, so that there is something to
            // multiply.
            shape[0] *= static_cast<std::int64_t>(seeds.size());
            inputs.push_back(NdArray::from_bytes(*dtype_from_name(ins[seeds[0]][k]->dtype), shape, bytes.data(),
                                                 bytes.size()));
        }
        std::vector<NdArray> outputs;
        try {
            outputs = armnn_tflite_run(model_path, inputs);
        } catch (const RuntimeError& e) {
            refused.push_back(model + ": " + short_reason(e.message()));
            continue;
        }
        ++models_run;
        long equal = 0, one = 0, worse = 0;
        int worst = 0;
        for (std::size_t o = 0; o < outputs.size(); ++o) {
            std::string bytes;
            for (const auto& s : seeds) bytes += read_all(ref / outs[s][o]->file);
            ASSERT_EQ(bytes.size(), outputs[o].nbytes()) << model;
            const NdArray e = NdArray::from_bytes(outputs[o].dtype(), outputs[o].shape(), bytes.data(), bytes.size());
            for (std::int64_t i = 0; i < e.size(); ++i) {
                // The absolute difference of the stored integers, so 1 means one quantisation
                // step: 12 against 13 goes to `one`, 12 against 14 to `worse`.
                const int d = static_cast<int>(std::llabs(outputs[o].get_int(i) - e.get_int(i)));
                worst = std::max(worst, d);
                (d == 0 ? equal : d == 1 ? one : worse)++;
            }
        }
        total_equal += equal;
        total_one += one;
        total_worse += worse;
        std::cout << fmt::format("  {:45s} {} seed(s): {:5d} / {:4d} / {:4d}  (largest {} step(s))\n", model,
                                 seeds.size(), equal, one, worse, worst);
    }
    std::cout << fmt::format("  total over {} model(s): {} / {} / {}\n", models_run, total_equal, total_one,
                             total_worse);
    for (const auto& r : refused) std::cout << "  refused " << r << "\n";
    EXPECT_GT(models_run, 0);
}

// The non-initialiser graph inputs of an ONNX model, in order.
std::vector<std::string> onnx_input_names(const fs::path& model) {
    onnx::ModelProto m;
    std::ifstream in(model, std::ios::binary);
    // A model that cannot be parsed gives no names. The caller then passes its inputs with empty
    // names and leaves it to the runner to accept or refuse the model.
    if (!m.ParseFromIstream(&in)) return {};
    // ONNX models may list their initialisers among the graph inputs as well. Without this filter
    // those names would shift the pairing of names with input_0.pb, input_1.pb and so on.
    std::set<std::string> inits;
    for (const auto& t : m.graph().initializer()) inits.insert(t.name());
    std::vector<std::string> names;
    for (const auto& i : m.graph().input())
        if (!inits.count(i.name())) names.push_back(i.name());
    return names;
}

// Groups the data sets by model folder, runs each through the shared session and compares the
// results with the stored outputs. A refused data set keeps its model out of `passed` but does not
// fail the test, whereas an entry in `failures` does.
TEST(ReferenceRunnerModels, OnnxRuntimeMatchesOnnx2cTestData) {
    REQUIRE_MODELS_AND_RUNNER("onnx_runner.js");
    const fs::path root = kModels / "onnx" / "onnx2c";
    // Every folder with test data sets and its model: "model.onnx", else its only .onnx file.
    std::map<fs::path, std::vector<fs::path>> sets;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_directory() && e.path().filename().string().starts_with("test_data_set_"))
            sets[e.path().parent_path()].push_back(e.path());
    ASSERT_FALSE(sets.empty());
    int passed = 0, data_sets = 0;
    std::vector<std::string> failures, refused;
    // Every data set of every model to one serving runner: its answers are those of a run alone.
    OnnxRunnerSession session;
    for (auto& [dir, data] : sets) {
        // `data` is a reference into the map, so this sorts in place. The order is that of text:
        // test_data_set_10 comes before test_data_set_2.
        std::sort(data.begin(), data.end());
        fs::path model = dir / "model.onnx";
        if (!fs::exists(model)) {
            std::vector<fs::path> found;
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().extension() == ".onnx") found.push_back(e.path());
            // With no .onnx file, or with several, there is no telling which model the data
            // belongs to, so the folder is recorded as a failure and none of its sets is run.
            if (found.size() != 1) {
                failures.push_back(fs::relative(dir, root).string() + ": no single model file");
                continue;
            }
            model = found[0];
        }
        const auto names = onnx_input_names(model);
        bool ok = true;
        for (const auto& set : data) {
            NamedArrays inputs;
            std::vector<NdArray> expected;
            // Files are numbered from 0 without gaps; reading stops at the first number that is
            // absent. An input beyond the known names gets an empty name.
            for (int k = 0; fs::exists(set / fmt::format("input_{}.pb", k)); ++k)
                inputs.emplace_back(k < static_cast<int>(names.size()) ? names[k] : "", load_tensor_proto(set / fmt::format("input_{}.pb", k)));
            for (int k = 0; fs::exists(set / fmt::format("output_{}.pb", k)); ++k)
                expected.push_back(load_tensor_proto(set / fmt::format("output_{}.pb", k)));
            ++data_sets;
            NamedArrays got;
            try {
                // The session takes a list of samples and this passes a list of one, so at(0) is
                // the answer to it.
                got = session.run_many(model, {inputs}).at(0);
            } catch (const RuntimeError& e) {
                // The runtime refusing a model that breaks the ONNX rules is its right.
                refused.push_back(fs::relative(set, root).string() + ": " + short_reason(e.message()));
                ok = false;
                continue;
            }
            // Extra outputs are accepted and ignored. Fewer than expected is a failure, and has to
            // be caught before the loop below indexes `got` by the expected count.
            if (got.size() < expected.size()) {
                failures.push_back(fmt::format("{}: {} outputs, {} expected", fs::relative(set, root).string(),
                                               got.size(), expected.size()));
                ok = false;
                continue;
            }
            for (std::size_t k = 0; k < expected.size(); ++k) {
                const NdArray& a = got[k].second;
                const NdArray& b = expected[k];
                std::string why;
                // Outputs are paired by position and their names are not compared. The type comes
                // first, then the number of elements: {1, 10} against {10} passes, as the shapes
                // are only printed when the counts differ.
                if (a.dtype() != b.dtype()) why = fmt::format("type {} vs {}", dtype_name(a.dtype()), dtype_name(b.dtype()));
                else if (a.size() != b.size()) why = fmt::format("shape {} vs {}", shape_str(a.shape()), shape_str(b.shape()));
                else
                    for (std::int64_t i = 0; i < a.size() && why.empty(); ++i) {
                        const double x = a.get(i), y = b.get(i);
                        if (std::isnan(x) && std::isnan(y)) continue;
                        // Written as a negated <= so that a NaN on one side, which makes the
                        // comparison false, counts as a difference. For an expected value of 2 the
                        // limit is 0.0020001.
                        if (!(std::fabs(x - y) <= 1e-7 + 1e-3 * std::fabs(y)))
                            why = fmt::format("element {}: {:g} vs {:g}", i, x, y);
                    }
                if (!why.empty()) {
                    failures.push_back(fmt::format("{} output {}: {}", fs::relative(set, root).string(), k, why));
                    ok = false;
                }
            }
        }
        passed += ok;
    }
    std::cout << fmt::format("onnx2c: {} of {} models with test data ({} data sets) within rtol 1e-3, atol 1e-7; "
                             "{} refused by the runtime\n",
                             passed, sets.size(), data_sets, refused.size());
    for (const auto& r : refused) std::cout << "  refused " << r << "\n";
    for (const auto& f : failures) std::cout << "  FAILED " << f << "\n";
    EXPECT_TRUE(failures.empty());
    EXPECT_GT(passed, 0);
}

}  // namespace

#undef REQUIRE_MODELS_AND_RUNNER
}  // namespace unity_test_reference_runners_models
}  // namespace corvane
