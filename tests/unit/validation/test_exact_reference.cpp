// The exact TFLite reference against TFLite Micro's reference kernels: on every shared int8
// model and on the int16 one-operator models, with the framework's stored outputs and with the
// framework's runner on fresh random inputs, every output byte must be the framework's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/tflite_exact/exact_engine.hpp"
#include "utilities/reference_runners.hpp"
#include "unit/support/rt_manifest.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::DType;
using corvane::NdArray;
using corvane::TfliteModel;
using corvane::tflite_exact::exact_engine_lacks;
using corvane::tflite_exact::exact_run;

// CORVANE_SHARED_MODELS names the models folder itself, so its parent is the root that also holds
// the tools and the int16 set. The constants below are built from this one in order of definition,
// so it has to stay above them.
const fs::path kShared = fs::path(CORVANE_SHARED_MODELS).parent_path();
const fs::path kTflm = kShared / "tools" / "tflm-reference" / "tflm_ref_runner";

// Where one collection of models and its stored data lie. Both collections have a MANIFEST.tsv of
// the same columns under their reference folder, which lets read_manifest and check_set serve
// either.
struct Set {
    fs::path models;     // model paths of the manifest are relative to this
    fs::path reference;  // file paths are relative to this
};
const Set kInt8{kShared / "models" / "tflite", kShared / "models" / "reference"};
const Set kInt16{kShared / "int16", kShared / "int16" / "reference"};

// Turns a manifest's type name into a DType. A name outside the table gives nullopt, and arrays_of
// then throws through value() instead of reading the bytes at a wrong width.
std::optional<DType> dtype_named(const std::string& n) {
    static const std::map<std::string, DType> names{{"int8", DType::Int8},   {"uint8", DType::UInt8},
                                                    {"int16", DType::Int16}, {"int32", DType::Int32},
                                                    {"float32", DType::Float32}, {"bool", DType::Bool}};
    const auto it = names.find(n);
    return it == names.end() ? std::nullopt : std::optional<DType>(it->second);
}

// One input or output as raw bytes, low byte first for the wider types. It carries no shape, since
// the engine is handed flat arrays. The type matters for inputs, where arrays_of needs the item
// size; compare looks at the bytes alone.
struct Tensor {
    std::string dtype;
    std::vector<std::int8_t> bytes;
};
// model -> seed -> direction -> index -> tensor
using Manifest = std::map<std::string, std::map<std::string, std::map<std::string, std::map<int, Tensor>>>>;

// Reads the manifest and loads the data files it names at once. The tensor index is turned into a
// number so that the map orders it as one: as text, "10" would come before "2" and the inputs
// would reach the engine in the wrong order. A second row with the same four keys replaces the
// first.
Manifest read_manifest(const Set& set) {
    Manifest m;
    for (const auto& row : rtdata::read_tsv(set.reference / "MANIFEST.tsv"))
        m[row.at("model")][row.at("seed")][row.at("direction")][std::stoi(row.at("index"))] =
            Tensor{row.at("dtype"), rtdata::read_bytes(set.reference / row.at("file"))};
    return m;
}

// The models of a set whose inputs are all integer (the quantised models).
std::vector<std::string> integer_models(const Manifest& m) {
    std::vector<std::string> names;
    for (const auto& [model, seeds] : m) {
        // A model without seeds has nothing to compare and is left out. One float32 or bool input
        // under one seed is enough to exclude a model, while the types of its outputs are not
        // looked at.
        bool integer = !seeds.empty();
        for (const auto& [seed, dirs] : seeds)
            for (const auto& [dir, tensors] : dirs)
                for (const auto& [k, t] : tensors)
                    if (dir == "in" && (t.dtype == "float32" || t.dtype == "bool")) integer = false;
        if (integer) names.push_back(model);
    }
    return names;
}

// Makes the engine's input list, in index order because the map is sorted by it. The arrays are
// one-dimensional: the engine takes a count of values that makes up whole samples and does not
// need the model's shape.
std::vector<NdArray> arrays_of(const std::map<int, Tensor>& tensors) {
    std::vector<NdArray> a;
    for (const auto& [k, t] : tensors) {
        const DType d = dtype_named(t.dtype).value();
        const std::size_t item = corvane::dtype_itemsize(d);
        // The length is in values and not in bytes: 6 bytes of int16 make an array of 3.
        a.push_back(NdArray::from_bytes(d, {std::int64_t(t.bytes.size() / item)}, t.bytes.data(), t.bytes.size()));
    }
    return a;
}

// Tab-separated lines without a header.
std::vector<std::vector<std::string>> read_rows(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    // Splitting with getline keeps an empty cell between two tabs but drops one after a last tab:
    // "a\t\tb" gives three cells and "a\t" gives one. Callers therefore check the number of cells
    // before they index a row.
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t')) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

// Copies an array's storage as int8 whatever its type, so that outputs of different types can be
// compared byte for byte.
std::vector<std::int8_t> bytes_of(const NdArray& a) {
    const auto* p = reinterpret_cast<const std::int8_t*>(a.bytes());
    return {p, p + a.nbytes()};
}

// Counts of differing bytes, as "<output>: <n> of <m> bytes differ, first at <i> (<got> vs <want>)".
std::string compare(const std::vector<NdArray>& got, const std::map<int, Tensor>& want) {
    std::string diffs;
    // A differing number of outputs ends the comparison at once, because the loop below takes the
    // engine's outputs by position and would read past the end of a shorter list.
    if (got.size() != want.size()) return fmt::format("{} outputs, the framework {}", got.size(), want.size());
    std::size_t k = 0;
    // The wanted tensors are walked in index order and the engine's by position, so the two agree
    // as long as the order does, even if the indices have gaps. An empty result means that the
    // bytes are equal, which is why callers compare it with "".
    for (const auto& [index, t] : want) {
        const auto g = bytes_of(got[k++]);
        if (g.size() != t.bytes.size()) {
            diffs += fmt::format(" out{}: {} bytes vs {}", index, g.size(), t.bytes.size());
            continue;
        }
        // n counts the differing bytes and first keeps the place of the first one: n++ == 0 is
        // true once, and it is evaluated only where the bytes differ. With differences at 4 and 9,
        // n ends at 2 and first at 4.
        std::size_t n = 0, first = 0;
        for (std::size_t i = 0; i < g.size(); ++i)
            if (g[i] != t.bytes[i] && n++ == 0) first = i;
        // The int casts make the two codes print as numbers and not as characters.
        if (n) diffs += fmt::format(" out{}: {} of {} bytes differ, first at {} ({} vs {})", index, n, g.size(), first,
                                    int(g[first]), int(t.bytes[first]));
    }
    return diffs;
}

// TFLite Micro's reference runner on `model` with the input files `args` (each " 'path'"): its outputs'
// bytes, one hex line each on its standard output (a line holding '=' is none); nullopt, with the
// command in `cmd`, where it did not run. Its messages go to dir/err.txt.
std::optional<std::map<int, Tensor>> tflm_outputs(const fs::path& model, const std::string& args, const fs::path& dir,
                                                  std::string& cmd) {
    // args follows --inputs without a space because each path in it brings its own. The paths
    // stand in single quotes so that the shell leaves spaces alone. cmd is filled before the run,
    // so a caller can print it when the result is nullopt.
    cmd = fmt::format("'{}' '{}' --inputs{} > '{}' 2> '{}'", kTflm.string(), model.string(), args,
                      (dir / "hex.txt").string(), (dir / "err.txt").string());
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    std::map<int, Tensor> out;
    std::ifstream hex(dir / "hex.txt");
    for (std::string line; std::getline(hex, line);) {
        if (line.empty() || line.find('=') != std::string::npos) continue;
        // The key is the number of tensors read so far, so outputs get 0, 1, 2 in the order of
        // their lines. The type stays empty, since the hex text does not tell it.
        Tensor& t = out[int(out.size())];
        // Two hex digits make one byte: "ff80" gives -1 and -128. Going through uint8 first keeps
        // the bit pattern of values above 127.
        for (std::size_t i = 0; i + 1 < line.size(); i += 2)
            t.bytes.push_back(std::int8_t(std::uint8_t(std::stoul(line.substr(i, 2), nullptr, 16))));
    }
    return out;
}

// Runs the models of one set over their stored inputs and compares the outputs. Both results are
// added to what the caller passes in, so one call per set builds a common total. Differences are
// recorded without stopping, so a single run of the test lists every model that differs.
void check_set(const Set& set, int& runs, std::set<std::string>& lacking) {
    const Manifest m = read_manifest(set);
    for (const std::string& name : integer_models(m)) {
        SCOPED_TRACE(name);
        const auto model = TfliteModel::load((set.models / name).string());
        // An empty reason means that the engine can run the model. A reason puts the model on the
        // lacking list and does not fail the test, provided that it names an operator; a model
        // refused for anything else is a failure.
        if (const std::string why = exact_engine_lacks(*model); !why.empty()) {
            // Only an operator the engine names may keep a model out, never a wrong result.
            EXPECT_NE(why.find("operator "), std::string::npos) << why;
            lacking.insert(name + ": " + why);
            continue;
        }
        for (const auto& [seed, dirs] : m.at(name)) {
            const auto got = exact_run(*model, arrays_of(dirs.at("in")));
            EXPECT_EQ(compare(got, dirs.at("out")), "") << name << " seed " << seed;
            ++runs;
        }
    }
}

// Writes the one-operator model `json`, fills its inputs (every int8 code in turn, then random
// codes, or only random ones; element 3 of the second input `zero_at_3` when given) and expects
// the engine's bytes to be the framework runner's.
void expect_runner_bytes(const fs::path& dir, const std::string& json,
                         const std::vector<std::pair<std::string, std::int64_t>>& inputs, std::mt19937& rng,
                         int zero_at_3 = 0, bool every_code = true) {
    // The file names are fixed, so a further call with the same folder overwrites the files of the
    // one before. The calls must follow one another and not share a folder at the same time.
    const fs::path file = dir / "op.tflite";
    corvane::testing_support::write_bytes(file, corvane::testing_support::tflite_from_json(json));
    const auto model = TfliteModel::load(file.string());
    // A failed ASSERT returns from this function and not from the test, so the caller goes on with
    // its next case.
    ASSERT_EQ(exact_engine_lacks(*model), "");
    std::map<int, Tensor> in;
    std::string args;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        Tensor& t = in[int(k)];
        t.dtype = inputs[k].first;
        const bool wide = t.dtype == "int16";
        std::uniform_int_distribution<int> code(wide ? -32768 : -128, wide ? 32767 : 127);
        // A short divisor would miss its zero point without zero_at_3: 16 elements in turn take
        // the codes -128 to -113 and never reach -5. The value 0 stands for "none given", so a
        // zero point of 0 cannot be asked for this way; the full run of 256 codes holds it
        // already, at element 128. int16 inputs are random throughout, having too many codes to
        // list.
        for (std::int64_t e = 0; e < inputs[k].second; ++e) {
            // Every code in turn (the divisor's zero point among them), then random ones.
            const int v = k == 1 && e == 3 && zero_at_3 ? zero_at_3 : every_code && !wide && e < 256 ? int(e) - 128 : code(rng);
            // Low byte first, as the runner reads its input files: -2 as int16 becomes the bytes
            // -2 and -1, that is 0xfe and 0xff.
            for (int byte = 0; byte < (wide ? 2 : 1); ++byte) t.bytes.push_back(std::int8_t(std::uint8_t(v >> (8 * byte))));
        }
        const fs::path f = dir / fmt::format("in{}.bin", k);
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the runner opens it.
        std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(t.bytes.data()), std::streamsize(t.bytes.size()));
        args += " '" + f.string() + "'";
    }
    std::string cmd;
    const auto want = tflm_outputs(file, args, dir, cmd);
    ASSERT_TRUE(want) << cmd;
    // The models given here have one output. Checking the runner's side first keeps a stray or
    // missing hex line from looking like an engine fault.
    ASSERT_EQ(want->size(), 1u);
    EXPECT_EQ(compare(exact_run(*model, arrays_of(in)), *want), "");
}

TEST(ExactReference, EverySharedQuantisedModelGivesTfliteMicrosStoredBytes) {
    if (!fs::exists(kInt8.reference / "MANIFEST.tsv")) GTEST_SKIP() << "no shared models";
    int runs = 0;
    std::set<std::string> lacking;
    check_set(kInt8, runs, lacking);
    // runs goes on counting through the int16 set, so the int8 share is kept here and the int16
    // share is the difference from it.
    const int int8_runs = runs;
    // The int16 set is optional: the test needs the int8 one alone, and the last expectation
    // guards that some int8 run was made.
    if (fs::exists(kInt16.reference / "MANIFEST.tsv")) check_set(kInt16, runs, lacking);
    std::printf("[ counts  ] exact reference byte-equal runs: int8 %d, int16 %d\n", int8_runs, runs - int8_runs);
    // Models left out are printed so that a loss of coverage can be seen in the log although it
    // does not fail the test.
    for (const auto& l : lacking) std::printf("[ lacking ] %s\n", l.c_str());
    EXPECT_GT(int8_runs, 0);
}

// The framework's runner on inputs no stored file holds (its own seeded generator).
TEST(ExactReference, EverySharedQuantisedModelGivesTfliteMicrosRunnerBytesOnRandomInputs) {
    if (!fs::exists(kInt8.reference / "MANIFEST.tsv") || !fs::exists(kTflm)) GTEST_SKIP() << "no shared models or runner";
    // The process number keeps two test processes that run at the same time from writing into each
    // other's files.
    const fs::path dir = fs::temp_directory_path() / fmt::format("corvane_exact_{}", ::getpid());
    int runs = 0;
    for (const Set* set : {&kInt8, &kInt16}) {
        if (!fs::exists(set->reference / "MANIFEST.tsv")) continue;
        fs::create_directories(dir);
        const Manifest m = read_manifest(*set);
        for (const std::string& name : integer_models(m)) {
            SCOPED_TRACE(name);
            const auto model = TfliteModel::load((set->models / name).string());
            // Passed over without a word here, since the test on stored bytes lists the models the
            // engine cannot run together with the reasons.
            if (!exact_engine_lacks(*model).empty()) continue;
            for (const int seed : {101, 202}) {
                // Without --inputs the runner makes its own inputs from the seed, writes inputs
                // and outputs to files in dir and prints one row per file. Its error messages go
                // to the same file as the rows, so a stray line of text with fewer than nine cells
                // is caught by the size check below.
                const std::string cmd = fmt::format("'{}' '{}' {} '{}' case > '{}' 2>&1", kTflm.string(),
                                                    (set->models / name).string(), seed, dir.string(),
                                                    (dir / "rows.tsv").string());
                ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
                // The runner's rows: model seed direction index dtype ... file (relative to dir).
                std::map<std::string, std::map<int, Tensor>> tensors;
                for (const auto& row : read_rows(dir / "rows.tsv")) {
                    ASSERT_GE(row.size(), 9u);
                    // Cells 2, 3, 4 and 8 are direction, index, type and file, hence the nine
                    // cells asked for above. The file is looked up by its bare name in dir,
                    // whatever folder the row puts before it.
                    tensors[row[2]][std::stoi(row[3])] =
                        Tensor{row[4], rtdata::read_bytes(dir / fs::path(row[8]).filename())};
                }
                const auto got = exact_run(*model, arrays_of(tensors["in"]));
                EXPECT_EQ(compare(got, tensors["out"]), "") << name << " seed " << seed;
                ++runs;
            }
            // Inputs over a narrow band around the zero point, as quantised real data often is
            // (full-range codes hide rounding differences that such inputs show).
            std::mt19937 rng(7);
            // Steps around the zero point: up to 20 either side for int8, and up to 20 * 64 = 1280
            // for int16, where 20 steps would be next to nothing of the range.
            std::uniform_int_distribution<int> band(-20, 20);
            std::map<int, Tensor> in;
            std::string args;
            const auto* inputs = model->subgraph().inputs();
            // inputs may be null in a flatbuffer that leaves the list out, so it is tested before
            // its size is read; such a model is run with no inputs.
            for (flatbuffers::uoffset_t k = 0; inputs && k < inputs->size(); ++k) {
                const auto& t = model->tensor(inputs->Get(k));
                const bool wide = t.type() == corvane::tflite::TensorType::INT16;
                const bool narrow = t.type() == corvane::tflite::TensorType::INT8;
                // The byte writing below knows these three integer types. integer_models has kept
                // out float32 and bool inputs; another type, such as uint8, stops here with the
                // model's name instead of being fed wrong bytes.
                ASSERT_TRUE(wide || narrow || t.type() == corvane::tflite::TensorType::INT32) << name;
                std::int64_t n = 1;
                for (const std::int32_t d : *t.shape()) n *= d;
                // Each level of the quantisation may be absent from the model, so each is tested
                // before the next is read. A tensor without a zero point, as an int32 one often
                // is, gets values around 0.
                const std::int64_t zp =
                    t.quantization() && t.quantization()->zero_point() && t.quantization()->zero_point()->size()
                        ? t.quantization()->zero_point()->Get(0)
                        : 0;
                Tensor& tensor = in[int(k)];
                tensor.dtype = wide ? "int16" : narrow ? "int8" : "int32";
                const int item = wide ? 2 : narrow ? 1 : 4;
                for (std::int64_t e = 0; e < n; ++e) {
                    // Clamping matters where the zero point lies at the edge of the range: at -128
                    // a step of -5 would give -133, which does not fit in a byte, and becomes
                    // -128. int32 inputs use the int8 limits too and so stay small numbers.
                    const std::int64_t v = std::clamp<std::int64_t>(zp + band(rng) * (wide ? 64 : 1), wide ? -32768 : -128,
                                                                    wide ? 32767 : 127);
                    // An int32 value takes four bytes, the shift filling the upper ones with its
                    // sign: -3 is written as 0xfd, 0xff, 0xff, 0xff.
                    for (int byte = 0; byte < item; ++byte) tensor.bytes.push_back(std::int8_t(std::uint8_t(v >> (8 * byte))));
                }
                const fs::path file = dir / fmt::format("narrow{}.bin", k);
                std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(tensor.bytes.data()),
                                                            std::streamsize(tensor.bytes.size()));
                args += " '" + file.string() + "'";
            }
            std::string cmd;
            const auto want = tflm_outputs(set->models / name, args, dir, cmd);
            ASSERT_TRUE(want) << cmd;
            EXPECT_EQ(compare(exact_run(*model, arrays_of(in)), *want), "") << name << " narrow inputs";
            ++runs;
        }
    }
    fs::remove_all(dir);
    std::printf("[ counts  ] exact reference byte-equal runs against the framework's runner: %d\n", runs);
    // With no model run, the loops above would pass without having compared anything.
    EXPECT_GT(runs, 0);
}

// int8 logistic and tanh (no shared model holds them): one-operator models over a table of input
// quantisations, every code of the input range, against the framework's runner.
TEST(ExactReference, Int8LogisticAndTanhGiveTheFrameworksRunnerBytes) {
    if (!fs::exists(kTflm)) GTEST_SKIP() << "no TFLite Micro reference runner";
    // One input quantisation for one operator. op and code name the same operator twice, because
    // the model format holds it both as a name and as a number; the two have to agree.
    struct Case {
        const char* op;
        int code;
        double scale;
        int zero_point;
    };
    // The scales decide which part of the curve the 256 codes cover. At 0.002 and zero point 30
    // the inputs run from -0.316 to 0.194, where the logistic is almost straight; at 0.41 and 12
    // they run from -57.4 to 47.15, nearly all of it flat.
    const Case cases[] = {{"LOGISTIC", 14, 0.0625, 0},  {"LOGISTIC", 14, 0.0371, -7}, {"LOGISTIC", 14, 0.002, 30},
                          {"LOGISTIC", 14, 0.41, 12},   {"TANH", 28, 0.0625, 0},      {"TANH", 28, 0.0219, 5},
                          {"TANH", 28, 0.003, -40},     {"TANH", 28, 0.37, -3}};
    corvane::testing_support::TempDir dir;
    for (const Case& c : cases) {
        const bool tanh = std::string(c.op) == "TANH";
        SCOPED_TRACE(fmt::format("{} scale {} zero point {}", c.op, c.scale, c.zero_point));
        // The output quantisation follows from the operator: 1/128 and zero point 0 for tanh,
        // whose values lie between -1 and 1, and 1/256 and -128 for the logistic, between 0 and 1.
        // The doubled braces are fmt's way of writing one brace of the JSON.
        const std::string json = fmt::format(
            R"({{"version": 3, "operator_codes": [{{"deprecated_builtin_code": {}, "builtin_code": "{}"}}],
            "buffers": [{{}}], "subgraphs": [{{"tensors": [
              {{"name": "x", "type": "INT8", "shape": [1, 256], "quantization": {{"scale": [{}], "zero_point": [{}]}}}},
              {{"name": "y", "type": "INT8", "shape": [1, 256], "quantization": {{"scale": [{}], "zero_point": [{}]}}}}],
            "inputs": [0], "outputs": [1], "operators": [{{"opcode_index": 0, "inputs": [0], "outputs": [1]}}]}}]}})",
            c.code, c.op, c.scale, c.zero_point, tanh ? 0.0078125 : 0.00390625, tanh ? 0 : -128);
        const fs::path file = dir.path() / "op.tflite";
        corvane::testing_support::write_bytes(file, corvane::testing_support::tflite_from_json(json));
        const auto model = TfliteModel::load(file.string());
        ASSERT_EQ(exact_engine_lacks(*model), "");
        std::map<int, Tensor> in;
        in[0].dtype = "int8";
        // The counter is an int because an int8 could not reach the end value 128. The 256 codes
        // fill the model's [1, 256] input exactly.
        for (int v = -128; v < 128; ++v) in[0].bytes.push_back(std::int8_t(v));
        std::ofstream(dir.path() / "x.bin", std::ios::binary).write(reinterpret_cast<const char*>(in[0].bytes.data()), 256);
        std::string cmd;
        const auto want = tflm_outputs(file, " '" + (dir.path() / "x.bin").string() + "'", dir.path(), cmd);
        ASSERT_TRUE(want) << cmd;
        EXPECT_EQ(compare(exact_run(*model, arrays_of(in)), *want), "");
    }
}

// int8 DIV (broadcast either way, a fused RELU, divisor codes at their zero point) and
// RESIZE_NEAREST_NEIGHBOR (up and down, each corner option, int8 and int16): one-operator models
// against the framework's runner. The DIV quantisations keep the framework's rounding shift within
// 31 bits for every code pair (output multipliers of 2^7 and more): past it the framework's
// arithmetic is undefined and the bytes differ between cores.
TEST(ExactReference, Int8DivideAndNearestResizeGiveTheFrameworksRunnerBytes) {
    if (!fs::exists(kTflm)) GTEST_SKIP() << "no TFLite Micro reference runner";
    struct Case {
        const char* label;
        std::string json;
        std::vector<std::pair<std::string, std::int64_t>> inputs;  // dtype, element count
        int zero_at_3 = 0;  // a code element 3 of the second input takes (the divisor's zero point)
    };
    // Builds a one-operator DIV model. The output multiplier is sa / (sb * sy), which the cases
    // below keep above 128: 0.5 / (0.02 * 0.05) = 500 for the first, 250 for the second and 800
    // for the third. A new case has to keep to this too.
    const auto div = [](const char* shape_a, const char* shape_b, const char* shape_y, double sa, int za, double sb, int zb,
                        double sy, int zy, const char* act) {
        return fmt::format(
            R"({{"version": 3, "operator_codes": [{{"deprecated_builtin_code": 42, "builtin_code": "DIV"}}],
            "buffers": [{{}}], "subgraphs": [{{"tensors": [
              {{"name": "a", "type": "INT8", "shape": {}, "quantization": {{"scale": [{}], "zero_point": [{}]}}}},
              {{"name": "b", "type": "INT8", "shape": {}, "quantization": {{"scale": [{}], "zero_point": [{}]}}}},
              {{"name": "y", "type": "INT8", "shape": {}, "quantization": {{"scale": [{}], "zero_point": [{}]}}}}],
            "inputs": [0, 1], "outputs": [2], "operators": [{{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
              "builtin_options_type": "DivOptions", "builtin_options": {{"fused_activation_function": "{}"}}}}]}}]}})",
            shape_a, sa, za, shape_b, sb, zb, shape_y, sy, zy, act);
    };
    // Builds a resize of a 5 by 6 image of 3 channels, 90 values. The target size is a constant
    // int32 tensor given as bytes, low byte first, with one byte filled per number: 9 becomes 9,
    // 0, 0, 0. Heights and widths must therefore stay below 256.
    const auto resize = [](const char* type, int oh, int ow, bool align, bool half) {
        return fmt::format(
            R"({{"version": 3, "operator_codes": [{{"deprecated_builtin_code": 97, "builtin_code": "RESIZE_NEAREST_NEIGHBOR"}}],
            "buffers": [{{}}, {{"data": [{}, 0, 0, 0, {}, 0, 0, 0]}}], "subgraphs": [{{"tensors": [
              {{"name": "x", "type": "{}", "shape": [1, 5, 6, 3], "quantization": {{"scale": [0.1], "zero_point": [0]}}}},
              {{"name": "size", "type": "INT32", "shape": [2], "buffer": 1}},
              {{"name": "y", "type": "{}", "shape": [1, {}, {}, 3], "quantization": {{"scale": [0.1], "zero_point": [0]}}}}],
            "inputs": [0], "outputs": [2], "operators": [{{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
              "builtin_options_type": "ResizeNearestNeighborOptions",
              "builtin_options": {{"align_corners": {}, "half_pixel_centers": {}}}}}]}}]}})",
            oh, ow, type, type, oh, ow, align ? "true" : "false", half ? "true" : "false");
    };
    // The element counts must equal the products of the shapes in the JSON, 4 * 4 * 16 = 256 for
    // the large operand. The first case names -5, the divisor's zero point, because its 16
    // elements would not come to it by themselves.
    const std::vector<Case> cases = {
        {"div, divisor along channels", div("[1, 4, 4, 16]", "[1, 1, 1, 16]", "[1, 4, 4, 16]", 0.5, 3, 0.02, -5, 0.05, 1, "NONE"),
         {{"int8", 256}, {"int8", 16}}, -5},
        {"div, dividend along pixels, relu", div("[1, 4, 4, 1]", "[1, 4, 4, 16]", "[1, 4, 4, 16]", 0.25, -2, 0.01, 7, 0.1, -128, "RELU"),
         {{"int8", 16}, {"int8", 256}}},
        {"div, same shapes", div("[1, 256]", "[1, 256]", "[1, 256]", 0.8, 0, 0.05, 0, 0.02, 0, "NONE"), {{"int8", 256}, {"int8", 256}}},
        {"resize up", resize("INT8", 9, 13, false, false), {{"int8", 90}}},
        {"resize down", resize("INT8", 3, 4, false, false), {{"int8", 90}}},
        {"resize up, align corners", resize("INT8", 9, 13, true, false), {{"int8", 90}}},
        {"resize down, half pixel centers", resize("INT8", 3, 4, false, true), {{"int8", 90}}},
        {"resize up, int16, both", resize("INT16", 8, 11, true, true), {{"int16", 90}}},
    };
    corvane::testing_support::TempDir dir;
    // A fixed seed makes a failure repeatable. The int8 inputs here have at most 256 elements and
    // take the codes in turn, so the int16 resize is the one case that draws from the generator.
    std::mt19937 rng(54);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        expect_runner_bytes(dir.path(), c.json, c.inputs, rng, c.zero_at_3);
    }
}

// Reductions over any axes (negative and repeated ones too), keeping dimensions or not: int8 and
// int16 SUM saturating where the sum leaves the output's range and scaling by a multiplier either
// side of one, int8 MEAN, and int8 REDUCE_MAX / REDUCE_MIN, against the framework's runner.
TEST(ExactReference, ReductionsGiveTheFrameworksRunnerBytes) {
    if (!fs::exists(kTflm)) GTEST_SKIP() << "no TFLite Micro reference runner";
    struct Case {
        const char* label;
        std::string json;
        std::vector<std::pair<std::string, std::int64_t>> inputs;
    };
    // Builds a model of one reduction. The axes are a constant tensor and no input of the model,
    // so the engine reads them from the buffer. The caller gives the output shape itself, which
    // must match the axes and keep: [1, 4, 5, 3] over axis 1 is [1, 5, 3] without keeping and [1,
    // 1, 5, 3] with it.
    const auto reduce = [](const char* op, int code, const char* type, const char* shape_x, const std::vector<int>& axes,
                           const char* shape_y, bool keep, double sx, int zx, double sy, int zy) {
        // The axes as int32 bytes, low byte first: 1 becomes 1, 0, 0, 0 and -1 becomes four times
        // 255. The cast to unsigned makes the shift of a negative axis give its plain bit pattern.
        std::string data;
        for (const int a : axes)
            for (int byte = 0; byte < 4; ++byte) data += fmt::format("{}{}", data.empty() ? "" : ", ", (unsigned(a) >> (8 * byte)) & 255);
        return fmt::format(
            R"({{"version": 3, "operator_codes": [{{"deprecated_builtin_code": {}, "builtin_code": "{}"}}],
            "buffers": [{{}}, {{"data": [{}]}}], "subgraphs": [{{"tensors": [
              {{"name": "x", "type": "{}", "shape": {}, "quantization": {{"scale": [{}], "zero_point": [{}]}}}},
              {{"name": "axes", "type": "INT32", "shape": [{}], "buffer": 1}},
              {{"name": "y", "type": "{}", "shape": {}, "quantization": {{"scale": [{}], "zero_point": [{}]}}}}],
            "inputs": [0], "outputs": [2], "operators": [{{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
              "builtin_options_type": "ReducerOptions", "builtin_options": {{"keep_dims": {}}}}}]}}]}})",
            code, op, data, type, shape_x, sx, zx, axes.size(), type, shape_y, sy, zy, keep ? "true" : "false");
    };
    // With equal scales a sum leaves the int8 range easily: four codes of 100 at zero point 3 give
    // 3 + 4 * 97 = 391, held at 127. The multiplier is the input scale over the output scale, 0.02
    // / 0.3 or about 0.07 in the second case and 0.1 / 0.03 or about 3.3 in the one above one. In
    // the repeated-axes case -1 and 2 are the same axis of a rank 3 input and must be reduced
    // once.
    const std::vector<Case> cases = {
        {"sum over H, one quantisation (saturates)", reduce("SUM", 74, "INT8", "[1, 4, 5, 3]", {1}, "[1, 5, 3]", false, 0.02, 3, 0.02, 3),
         {{"int8", 60}}},
        {"sum over H and W, kept", reduce("SUM", 74, "INT8", "[1, 4, 5, 3]", {1, 2}, "[1, 1, 1, 3]", true, 0.02, 3, 0.3, -7),
         {{"int8", 60}}},
        {"sum, negative and repeated axes", reduce("SUM", 74, "INT8", "[2, 3, 4]", {-1, 2}, "[2, 3]", false, 0.05, -4, 0.11, 9),
         {{"int8", 24}}},
        {"sum over every axis", reduce("SUM", 74, "INT8", "[4, 8, 16]", {0, 1, 2}, "[1, 1, 1]", true, 0.01, 0, 2.5, 1),
         {{"int8", 512}}},
        {"sum, multiplier above one", reduce("SUM", 74, "INT8", "[3, 100]", {0}, "[100]", false, 0.1, 2, 0.03, -1),
         {{"int8", 300}}},
        {"sum, int16 over W, kept", reduce("SUM", 74, "INT16", "[1, 4, 5, 3]", {2}, "[1, 4, 1, 3]", true, 0.001, 0, 0.004, 0),
         {{"int16", 60}}},
        {"sum, int16, one quantisation", reduce("SUM", 74, "INT16", "[2, 6]", {1}, "[2]", false, 0.001, 0, 0.001, 0),
         {{"int16", 12}}},
        {"mean over channels", reduce("MEAN", 40, "INT8", "[1, 4, 5, 3]", {3}, "[1, 4, 5]", false, 0.02, 3, 0.015, -2),
         {{"int8", 60}}},
        {"mean, one quantisation", reduce("MEAN", 40, "INT8", "[1, 4, 5, 16]", {1, 2}, "[1, 1, 1, 16]", true, 0.02, 3, 0.02, 3),
         {{"int8", 320}}},
        {"max over H and W, kept", reduce("REDUCE_MAX", 82, "INT8", "[1, 4, 5, 3]", {1, 2}, "[1, 1, 1, 3]", true, 0.02, 3, 0.02, 3),
         {{"int8", 60}}},
        {"max, negative axis", reduce("REDUCE_MAX", 82, "INT8", "[16, 16]", {-2}, "[16]", false, 0.1, -128, 0.1, -128),
         {{"int8", 256}}},
        {"min over the first and last axes", reduce("REDUCE_MIN", 89, "INT8", "[2, 3, 4]", {0, 2}, "[3]", false, 0.02, 3, 0.02, 3),
         {{"int8", 24}}},
        // A scalar (a reduction of a reduction to one value): the framework ignores the axes.
        {"mean of a scalar, axis -1 kept", reduce("MEAN", 40, "INT8", "[]", {-1}, "[]", true, 0.02, 3, 0.015, -2),
         {{"int8", 1}}},
        {"sum of a scalar, axis 0", reduce("SUM", 74, "INT8", "[]", {0}, "[]", false, 0.02, 3, 0.05, 1), {{"int8", 1}}},
    };
    corvane::testing_support::TempDir dir;
    // One generator runs through all the cases, so a case added in the middle changes the codes of
    // those after it. Add new ones at the end to keep the earlier inputs.
    std::mt19937 rng(58);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Random codes: a short reduction over codes in order would only saturate.
        expect_runner_bytes(dir.path(), c.json, c.inputs, rng, 0, false);
    }
}

// uint8 DIV (broadcast either way, a fused RELU, divisor codes at their zero point, zero points on
// both sides of 128) against TFLite's interpreter, whose own uint8 kernel it is, and against the
// framework's runner on the int8 twin (every code and zero point less 128: the framework's divide is
// one template for both types, so the twin's bytes are the uint8 ones with the top bit flipped; the
// runner takes no uint8 DIV). Output multipliers of 2^7 and more keep the rounding shift within 31
// bits, where the framework's arithmetic is defined.
TEST(ExactReference, Uint8DivideGivesTheInterpretersAndTheInt8TwinsBytes) {
    // The interpreter is a script in the build folder. Both it and the runner are needed, as each
    // case is checked against the one and then the other.
    const fs::path interpreter = fs::path(CORVANE_BINARY_DIR) / "reference" / "tflite_runner.js";
    if (!fs::exists(kTflm) || !fs::exists(interpreter)) GTEST_SKIP() << "no TFLite Micro runner or TFLite interpreter";
    struct Case {
        const char* label;
        std::vector<int> a, b, y;  // shapes
        double sa, sb, sy;
        int za, zb, zy;
        const char* act;
    };
    // The multipliers sa / (sb * sy) are about 167, 250 and 800, all above 128. The zero points
    // are uint8 codes; less 128 they must still fit in int8, as 131 becomes 3 and 0 becomes -128.
    const std::vector<Case> cases = {
        {"divisor along channels", {1, 4, 4, 16}, {1, 1, 1, 16}, {1, 4, 4, 16}, 0.5, 0.02, 0.15, 131, 123, 129, "NONE"},
        {"dividend along pixels, relu", {1, 4, 4, 1}, {1, 4, 4, 16}, {1, 4, 4, 16}, 0.25, 0.01, 0.1, 126, 135, 0, "RELU"},
        {"same shapes, relu6", {1, 256}, {1, 256}, {1, 256}, 0.8, 0.05, 0.02, 128, 200, 60, "RELU6"},
    };
    const auto shape = [](const std::vector<int>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); };
    // One text serves both models, so the twins differ in nothing but the type and the zero
    // points: shift is 0 for uint8 and 128 for int8. Numbered places are used because the type is
    // needed for three tensors.
    const auto model = [&](const Case& c, const char* type, int shift) {
        return fmt::format(
            R"({{"version": 3, "operator_codes": [{{"deprecated_builtin_code": 42, "builtin_code": "DIV"}}],
            "buffers": [{{}}], "subgraphs": [{{"tensors": [
              {{"name": "a", "type": "{0}", "shape": {1}, "quantization": {{"scale": [{2}], "zero_point": [{3}]}}}},
              {{"name": "b", "type": "{0}", "shape": {4}, "quantization": {{"scale": [{5}], "zero_point": [{6}]}}}},
              {{"name": "y", "type": "{0}", "shape": {7}, "quantization": {{"scale": [{8}], "zero_point": [{9}]}}}}],
            "inputs": [0, 1], "outputs": [2], "operators": [{{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
              "builtin_options_type": "DivOptions", "builtin_options": {{"fused_activation_function": "{10}"}}}}]}}]}})",
            type, shape(c.a), c.sa, c.za - shift, shape(c.b), c.sb, c.zb - shift, shape(c.y), c.sy, c.zy - shift, c.act);
    };
    corvane::testing_support::TempDir dir;
    std::mt19937 rng(66);
    corvane::RunnerConfig config;
    config.program = interpreter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path u8 = dir.path() / "u8.tflite", s8 = dir.path() / "s8.tflite";
        corvane::testing_support::write_bytes(u8, corvane::testing_support::tflite_from_json(model(c, "UINT8", 0)));
        corvane::testing_support::write_bytes(s8, corvane::testing_support::tflite_from_json(model(c, "INT8", 128)));
        const auto m = TfliteModel::load(u8.string());
        ASSERT_EQ(exact_engine_lacks(*m), "");
        std::vector<NdArray> in;
        std::string args;
        for (int k = 0; k < 2; ++k) {
            std::vector<std::uint8_t> codes;
            std::int64_t n = 1;
            for (int d : k ? c.b : c.a) n *= d;
            std::uniform_int_distribution<int> code(0, 255);
            // Every code in turn (the divisor's zero point among them), then random ones; a short
            // divisor takes its zero point at element 3.
            for (std::int64_t e = 0; e < n; ++e)
                codes.push_back(std::uint8_t(k == 1 && n < 256 && e == 3 ? c.zb : e < 256 ? int(e) : code(rng)));
            // The uint8 array is made before the loop below flips the codes in place; the file
            // written after that holds the twin's input.
            in.push_back(NdArray::from_bytes(DType::UInt8, {n}, codes.data(), codes.size()));
            // Flipping the top bit is the same as subtracting 128 and storing the result as int8:
            // 131 is 0x83 and becomes 0x03, which is 3.
            for (std::uint8_t& b : codes) b ^= 0x80;
            const fs::path f = dir.path() / fmt::format("in{}.bin", k);
            std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(codes.data()), std::streamsize(codes.size()));
            args += " '" + f.string() + "'";
        }
        const std::vector<NdArray> got = exact_run(*m, in);
        ASSERT_EQ(got.size(), 1u);
        // The interpreter runs the uint8 model on the very arrays the engine had, so this
        // comparison does not depend on the argument about the twin.
        const std::vector<NdArray> theirs = corvane::tflite_reference_run(corvane::TfliteEngine::TFLITE, u8, in, config);
        ASSERT_EQ(theirs.size(), 1u);
        EXPECT_EQ(bytes_of(got[0]), bytes_of(theirs[0])) << "TFLite's interpreter";
        std::string cmd;
        auto want = tflm_outputs(s8, args, dir.path(), cmd);
        ASSERT_TRUE(want) << cmd;
        // The twin's int8 codes, back to the uint8 model's.
        for (auto& [k, t] : *want)
            for (std::int8_t& b : t.bytes) b = std::int8_t(std::uint8_t(b) ^ 0x80);
        // A failure here with the comparison above passing would point to the twin's conversion or
        // to a difference between the two frameworks, and not to the engine alone.
        EXPECT_EQ(compare(got, *want), "") << "the int8 twin on the framework's runner";
    }
}

// TFLite's quantised REDUCE_PROD (TFLite Micro has none): int8 and int16 products over one and two
// axes, every step requantised, against TFLite's own interpreter on random codes.
TEST(ExactReference, QuantisedProductsGiveTheInterpretersBytes) {
    const fs::path interpreter = fs::path(CORVANE_BINARY_DIR) / "reference" / "tflite_runner.js";
    if (!fs::exists(interpreter)) GTEST_SKIP() << "no TFLite interpreter";
    struct Case {
        const char* label;
        const char* type;
        std::vector<int> x, axes, y;
        double sx, sy;
        int zx, zy;
    };
    // The axis -3 of a rank 4 input is axis 1, so the second case reduces H and W, named in
    // reverse and in mixed form. The output shapes keep a 1 for each reduced axis, as keep_dims is
    // set in the model.
    const std::vector<Case> cases = {
        {"int8 over H", "INT8", {1, 3, 8, 11}, {1}, {1, 1, 8, 11}, 0.05, 0.8, -3, 3},
        {"int8 over H and W, saturating", "INT8", {1, 2, 3, 43}, {2, -3}, {1, 1, 1, 43}, 0.03, 0.1, 10, -7},
        {"int16 over W", "INT16", {1, 4, 3, 8}, {2}, {1, 4, 1, 8}, 1.0 / 4096, 0.0157, 0, 0},
        {"int16 over H and W", "INT16", {1, 2, 3, 16}, {1, 2}, {1, 1, 1, 16}, 2.0 / 32768, 0.001, 0, 0},
    };
    const auto list = [](const std::vector<int>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); };
    corvane::testing_support::TempDir dir;
    std::mt19937 rng(73);
    corvane::RunnerConfig config;
    config.program = interpreter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The axes as bytes of int32 numbers, low byte first: -3 becomes 253, 255, 255, 255. They
        // are held as ints so that list can print them.
        std::vector<int> axis_bytes;
        for (int a : c.axes)
            for (int k = 0; k < 4; ++k) axis_bytes.push_back(int((std::uint32_t(a) >> (8 * k)) & 0xffu));
        const std::string json = fmt::format(
            R"({{"version": 3, "operator_codes": [{{"deprecated_builtin_code": 81, "builtin_code": "REDUCE_PROD"}}],
            "buffers": [{{}}, {{"data": {0}}}], "subgraphs": [{{"tensors": [
              {{"name": "x", "type": "{1}", "shape": {2}, "quantization": {{"scale": [{3}], "zero_point": [{4}]}}}},
              {{"name": "axes", "type": "INT32", "shape": [{5}], "buffer": 1}},
              {{"name": "y", "type": "{1}", "shape": {6}, "quantization": {{"scale": [{7}], "zero_point": [{8}]}}}}],
            "inputs": [0], "outputs": [2], "operators": [{{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
              "builtin_options_type": "ReducerOptions", "builtin_options": {{"keep_dims": true}}}}]}}]}})",
            list(axis_bytes), c.type, list(c.x), c.sx, c.zx, c.axes.size(), list(c.y), c.sy, c.zy);
        const fs::path path = dir.path() / "prod.tflite";
        corvane::testing_support::write_bytes(path, corvane::testing_support::tflite_from_json(json));
        const auto m = TfliteModel::load(path.string());
        ASSERT_EQ(exact_engine_lacks(*m), "");
        std::int64_t n = 1;
        for (int d : c.x) n *= d;
        const bool wide = std::string(c.type) == "INT16";
        std::uniform_int_distribution<int> code(wide ? -32768 : -128, wide ? 32767 : 127);
        // The input as the tensor stores it, one byte per int8 value and two per int16 value, low
        // byte first. The array made from it is told the number of values n and not the number of
        // bytes.
        std::vector<std::uint8_t> bytes;
        for (std::int64_t e = 0; e < n; ++e) {
            const int v = code(rng);
            bytes.push_back(std::uint8_t(v & 0xff));
            if (wide) bytes.push_back(std::uint8_t((v >> 8) & 0xff));
        }
        const std::vector<NdArray> in = {NdArray::from_bytes(wide ? DType::Int16 : DType::Int8, {n}, bytes.data(), bytes.size())};
        const std::vector<NdArray> got = exact_run(*m, in);
        ASSERT_EQ(got.size(), 1u);
        const std::vector<NdArray> theirs = corvane::tflite_reference_run(corvane::TfliteEngine::TFLITE, path, in, config);
        ASSERT_EQ(theirs.size(), 1u);
        EXPECT_EQ(bytes_of(got[0]), bytes_of(theirs[0])) << "TFLite's interpreter";
    }
}

// An int16 FULLY_CONNECTED sums and requantises in 64 bits with int64 biases (or none) and in 32 bits
// with int32 ones, as the framework picks its kernel by the bias type: full-range codes over many
// rows, per-channel weights, against the framework's runner.
TEST(ExactReference, Int16FullyConnectedSumsInTheWidthOfItsBiases) {
    if (!fs::exists(kTflm)) GTEST_SKIP() << "no TFLite Micro reference runner";
    const int rows = 40, depth = 16, units = 6;
    std::mt19937 rng(11);
    // Weights leave out -128, as TensorFlow Lite's symmetric int8 weights do. A row sums 16
    // products of at most 127 * 32768, about 66.6 million, and a bias of at most 200,000; that
    // fits in 32 bits, so differences between the two widths come from the requantising.
    std::uniform_int_distribution<int> w8(-127, 127), x16(-32768, 32767), b(-200000, 200000);
    std::string weights, scales, bias_scales;
    // The model's JSON gives buffers as unsigned bytes, so a weight of -3 is written as 253.
    for (int i = 0; i < units * depth; ++i) weights += fmt::format("{}{}", i ? ", " : "", std::uint8_t(std::int8_t(w8(rng))));
    std::vector<std::int32_t> biases;
    for (int u = 0; u < units; ++u) {
        // Each unit has a weight scale of its own, from 0.002 to 0.017, so a kernel that used one
        // scale for all the units would differ. The bias scale is the input scale times the weight
        // scale; 0.0004 is the scale of x in the JSON below, and the two must be changed together.
        const double sw = 0.002 + 0.003 * u;
        scales += fmt::format("{}{}", u ? ", " : "", sw);
        bias_scales += fmt::format("{}{}", u ? ", " : "", 0.0004 * sw);
        biases.push_back(b(rng));
    }
    std::map<int, Tensor> in;
    in[0].dtype = "int16";
    for (int i = 0; i < rows * depth; ++i) {
        const int v = x16(rng);
        in[0].bytes.push_back(std::int8_t(std::uint8_t(v & 0xff)));
        in[0].bytes.push_back(std::int8_t(std::uint8_t((v >> 8) & 0xff)));
    }
    corvane::testing_support::TempDir dir;
    std::ofstream(dir.path() / "x.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(in[0].bytes.data()), std::streamsize(in[0].bytes.size()));
    // Weights, inputs and bias values are the same in the three rounds, so nothing but the type of
    // the biases, or their absence, changes between them.
    for (const std::string type : {"INT32", "INT64", ""}) {
        SCOPED_TRACE(type.empty() ? "no bias" : type + " biases");
        std::string bias_bytes;
        // The same int32 values in either width: widening through int64 repeats the sign in the
        // upper bytes, so -1 becomes four or eight times 255.
        for (std::int32_t v : biases)
            for (int k = 0; k < (type == "INT64" ? 8 : 4); ++k)
                bias_bytes += fmt::format("{}{}", bias_bytes.empty() ? "" : ", ", std::uint8_t(std::uint64_t(std::int64_t(v)) >> (8 * k)));
        // Without biases the tensor is left out of the list, which moves the output from index 2
        // to... wait
        const std::string bias_tensor =
            type.empty() ? "" : fmt::format(R"({{"name": "b", "type": "{}", "shape": [{}], "buffer": 2, "quantization": {{"scale": [{}], "zero_point": [{}], "quantized_dimension": 0}}}},)",
                                            type, units, bias_scales, fmt::join(std::vector<int>(units, 0), ", "));
        const std::string json = fmt::format(
            R"({{"version": 3, "operator_codes": [{{"deprecated_builtin_code": 9, "builtin_code": "FULLY_CONNECTED"}}],
            "buffers": [{{}}, {{"data": [{}]}}, {{"data": [{}]}}], "subgraphs": [{{"tensors": [
              {{"name": "x", "type": "INT16", "shape": [{}, {}], "quantization": {{"scale": [0.0004], "zero_point": [0]}}}},
              {{"name": "w", "type": "INT8", "shape": [{}, {}], "buffer": 1, "quantization": {{"scale": [{}], "zero_point": [{}], "quantized_dimension": 0}}}},
              {}
              {{"name": "y", "type": "INT16", "shape": [{}, {}], "quantization": {{"scale": [0.002], "zero_point": [0]}}}}],
            "inputs": [0], "outputs": [{}], "operators": [{{"opcode_index": 0, "inputs": [0, 1, {}], "outputs": [{}],
            "builtin_options_type": "FullyConnectedOptions", "builtin_options": {{"fused_activation_function": "NONE"}}}}]}}]}})",
            weights, bias_bytes, rows, depth, units, depth, scales, fmt::join(std::vector<int>(units, 0), ", "), bias_tensor,
            rows, units, type.empty() ? 2 : 3, type.empty() ? -1 : 2, type.empty() ? 2 : 3);
        const fs::path file = dir.path() / "fc.tflite";
        corvane::testing_support::write_bytes(file, corvane::testing_support::tflite_from_json(json));
        const auto model = TfliteModel::load(file.string());
        ASSERT_EQ(exact_engine_lacks(*model), "");
        std::string cmd;
        const auto want = tflm_outputs(file, " '" + (dir.path() / "x.bin").string() + "'", dir.path(), cmd);
        ASSERT_TRUE(want) << cmd;
        ASSERT_EQ(want->size(), 1u);
        // 40 rows of 6 int16 values are 480 bytes. The check makes sure that the runner printed
        // the whole output before it is taken as the reference.
        ASSERT_EQ(want->at(0).bytes.size(), std::size_t(2 * rows * units));
        EXPECT_EQ(compare(exact_run(*model, arrays_of(in)), *want), "");
    }
}

// The int8 softmax writes int8 at 1/256 and zero point -128 or int16 at 1/65536 and -32768, and
// the framework prepares no other output: the exact engine runs the forms the runner runs (its
// bytes) and names the others, where it once wrote such an output as if it were the framework's.
TEST(ExactReference, Int8SoftmaxRunsTheOutputQuantisationsTheFrameworkTakes) {
    if (!fs::exists(kTflm)) GTEST_SKIP() << "no TFLite Micro reference runner";
    struct Case {
        const char* type;
        double scale;
        int zero_point;
    };
    // The table does not say which forms are accepted: the runner decides that below, case by
    // case. It mixes the two accepted pairs with cases where the scale, the zero point or both are
    // off.
    const Case cases[] = {{"INT8", 0.00390625, -128},       {"INT8", 0.00390625, 0},
                          {"INT8", 0.0078125, -128},        {"INT16", 0.0000152587890625, -32768},
                          {"INT16", 0.000030517578125, 0},  {"INT16", 0.0000152587890625, 0},
                          {"INT16", 0.0000305, -32768}};
    corvane::testing_support::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} scale {} zero point {}", c.type, c.scale, c.zero_point));
        const std::string json = fmt::format(
            R"({{"version": 3, "operator_codes": [{{"deprecated_builtin_code": 25, "builtin_code": "SOFTMAX"}}],
            "buffers": [{{}}], "subgraphs": [{{"tensors": [
              {{"name": "x", "type": "INT8", "shape": [2, 128], "quantization": {{"scale": [0.07], "zero_point": [4]}}}},
              {{"name": "y", "type": "{}", "shape": [2, 128], "quantization": {{"scale": [{}], "zero_point": [{}]}}}}],
            "inputs": [0], "outputs": [1], "operators": [{{"opcode_index": 0, "inputs": [0], "outputs": [1],
              "builtin_options_type": "SoftmaxOptions", "builtin_options": {{"beta": 1.0}}}}]}}]}})",
            c.type, c.scale, c.zero_point);
        const fs::path file = dir.path() / "op.tflite";
        corvane::testing_support::write_bytes(file, corvane::testing_support::tflite_from_json(json));
        const auto model = TfliteModel::load(file.string());
        std::map<int, Tensor> in;
        in[0].dtype = "int8";
        // 37 is odd, so v * 37 % 256 meets each of the 256 codes once, in scattered order: -128,
        // -91, -54 and so on. Each of the two rows of 128 thus gets low and high codes; in plain
        // order one row would hold the negative codes and the other the rest.
        for (int v = 0; v < 256; ++v) in[0].bytes.push_back(std::int8_t(v * 37 % 256 - 128));
        std::ofstream(dir.path() / "x.bin", std::ios::binary).write(reinterpret_cast<const char*>(in[0].bytes.data()), 256);
        std::string cmd;
        auto want = tflm_outputs(file, " '" + (dir.path() / "x.bin").string() + "'", dir.path(), cmd);
        const std::string lacks = exact_engine_lacks(*model);
        // The runner's refusal is the measure: where it does not run the model, the engine has to
        // refuse it too, naming the operator and the reason. Where it does run, the engine must
        // have nothing to object and give the same bytes.
        if (!want) {
            EXPECT_NE(lacks.find("SOFTMAX"), std::string::npos) << lacks;
            EXPECT_NE(lacks.find("an output quantisation the framework's kernel does not take"), std::string::npos)
                << lacks;
            continue;
        }
        ASSERT_EQ(lacks, "");
        ASSERT_EQ(want->size(), 1u);
        (*want)[0].dtype = c.type == std::string("INT8") ? "int8" : "int16";
        EXPECT_EQ(compare(exact_run(*model, arrays_of(in)), *want), "");
    }
}

// Models whose tensors contradict their operator, and inputs that do not fit: refused with the
// error kind and a message naming the operator, tensor or input, never a read past a buffer.
TEST(ExactReference, ContradictoryModelsAndUnfitInputsAreRefusedByName) {
    // The text of n zeros for a JSON list: 3 gives "0, 0, 0".
    const auto zeros = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += i ? ", 0" : "0";
        return s;
    };
    // Eight filters with four biases. The buffers fit their own tensors, 8 * 8 = 64 bytes of
    // weights and 4 * 4 = 16 of biases, so the disagreement between the shapes is the one thing
    // wrong. The text does not pass through fmt, hence the single braces.
    const std::string conv = R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 3, "builtin_code": "CONV_2D"}],
        "buffers": [{}, {"data": [)" + zeros(64) + R"(]}, {"data": [)" + zeros(16) + R"(]}], "subgraphs": [{"tensors": [
          {"name": "x", "type": "INT8", "shape": [1, 2, 2, 8], "quantization": {"scale": [0.1], "zero_point": [0]}},
          {"name": "w", "type": "INT8", "shape": [8, 1, 1, 8], "buffer": 1, "quantization": {"scale": [0.1], "zero_point": [0]}},
          {"name": "b", "type": "INT32", "shape": [4], "buffer": 2, "quantization": {"scale": [0.01], "zero_point": [0]}},
          {"name": "y", "type": "INT8", "shape": [1, 2, 2, 8], "quantization": {"scale": [0.1], "zero_point": [0]}}],
        "inputs": [0], "outputs": [3], "operators": [{"opcode_index": 0, "inputs": [0, 1, 2], "outputs": [3],
          "builtin_options_type": "Conv2DOptions", "builtin_options": {"padding": "VALID", "stride_w": 1, "stride_h": 1}}]}]})";
    // The permutation's eight zero bytes are the int32 pair 0, 0, which names the first axis
    // twice, while the shapes by themselves are those of a proper transpose.
    const std::string transpose = R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 39, "builtin_code": "TRANSPOSE"}],
        "buffers": [{}, {"data": [0, 0, 0, 0, 0, 0, 0, 0]}], "subgraphs": [{"tensors": [
          {"name": "x", "type": "INT8", "shape": [2, 3], "quantization": {"scale": [0.1], "zero_point": [0]}},
          {"name": "p", "type": "INT32", "shape": [2], "buffer": 1},
          {"name": "y", "type": "INT8", "shape": [3, 2], "quantization": {"scale": [0.1], "zero_point": [0]}}],
        "inputs": [0], "outputs": [2], "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2]}]}]})";
    // A plain reshape whose input scale is 0, to show that the quantisation is checked even for an
    // operator that moves values without computing on them.
    const std::string unscaled = R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 22, "builtin_code": "RESHAPE"}],
        "buffers": [{}], "subgraphs": [{"tensors": [
          {"name": "x", "type": "INT8", "shape": [1, 16], "quantization": {"scale": [0.0], "zero_point": [0]}},
          {"name": "y", "type": "INT8", "shape": [16], "quantization": {"scale": [0.1], "zero_point": [0]}}],
        "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]}]}]})";
    // json is a pointer because two cases share the convolution model; the strings above must
    // outlive the table.
    struct Case {
        const char* name;
        const std::string* json;
        std::int64_t values;  // input values given
        const char* kind;
        const char* message;
    };
    // A sample of the convolution is 2 * 2 * 8 = 32 values. The last case gives 31 to the model
    // whose biases are wrong as well and expects the complaint about the input, so the input has
    // to be checked before the operator's shapes.
    const Case cases[] = {
        {"bias count", &conv, 32, "InvalidModelError", "operator 0 (CONV_2D): the filter, bias and output shapes disagree"},
        {"permutation", &transpose, 6, "InvalidModelError",
         "operator 0 (TRANSPOSE): the permutation does not map the input to the output"},
        {"zero scale", &unscaled, 16, "NotImplementedError", "tensor 'x': no positive quantisation scale"},
        {"short input", &conv, 31, "ValueError", "input 0 (x): 31 values do not make samples of 32"},
    };
    corvane::testing_support::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path() / "m.tflite";
        corvane::testing_support::write_bytes(file, corvane::testing_support::tflite_from_json(*c.json));
        const auto model = TfliteModel::load(file.string());
        const NdArray in = NdArray::zeros({c.values}, DType::Int8);
        std::string kind, message;
        // The kind of error is kept as text so that one expectation covers the three types. If
        // nothing is thrown, kind stays empty and fails the comparison; an exception of another
        // type leaves the test body and is reported by the test framework.
        try {
            exact_run(*model, {in});
        } catch (const corvane::InvalidModelError& e) {
            kind = "InvalidModelError", message = e.what();
        } catch (const corvane::NotImplementedError& e) {
            kind = "NotImplementedError", message = e.what();
        } catch (const corvane::ValueError& e) {
            kind = "ValueError", message = e.what();
        }
        EXPECT_EQ(kind, c.kind) << message;
        // The expected text need only be contained in the message, so what the error class puts
        // around it does not matter here.
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

}  // namespace
