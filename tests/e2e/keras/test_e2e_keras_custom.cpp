// User layers bound by a custom-layer description (--custom) to the TensorFlow operation they
// compute: the generated C of each bound model equals numpy's computation of that operation, and
// a description the tool cannot take stops the run with the reader's error, writing nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "unit/support/python_script.hpp"
#include "utilities/npy.hpp"

namespace fs = std::filesystem;
using corvane::load_npz_member;
using corvane::NdArray;
using corvane::testing_support::python_script;
using corvane::testing_support::python_imports;
using corvane::testing_support::run_program;

namespace {

// The same interpreter answers the import check and runs the model script, so a passed check
// speaks for the Python that builds the models.
const char* const kKerasPython = "/usr/bin/python3";

// The one-layer models of the listed custom operators, each with its description, in `d`.
bool custom_models(const fs::path& d, const std::vector<std::string>& ops) {
    // The script takes the output directory first and then the operator names.
    std::vector<std::string> args = {std::string(CORVANE_FIXTURES_DIR) + "/keras/single_layer_cases.py", d.string()};
    args.insert(args.end(), ops.begin(), ops.end());
    const auto made = run_program(kKerasPython, args);
    // Fatal gtest assertions need a void function, so this one records the failure with the
    // script's output and returns a flag that callers assert on.
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    return made.status == 0;
}

// The tag separates the tests of one process and the process id separates parallel runs; leftovers
// under a reused id are cleared first. Each test removes its directory at the end, but a fatal
// assertion returns earlier and leaves the files in place.
fs::path scratch_dir(const std::string& tag) {
    const fs::path d = fs::temp_directory_path() / ("corvane_keras_custom_" + tag + "_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

bool have_numpy_h5py() { return python_imports(kKerasPython, "h5py, numpy"); }

}  // namespace

// The Python script saves the inputs and numpy's results as .npy files, the tool runs each bound
// model on those inputs, and the C outputs it records are compared here against numpy's.
TEST(KerasCustomLayers, BoundUserLayersEqualNumpysOperation) {
    if (!have_numpy_h5py()) GTEST_SKIP() << "no " << kKerasPython << " with h5py and numpy";
    const fs::path d = scratch_dir("numpy");
    ASSERT_TRUE(custom_models(d, {"FloorDiv(Custom)", "Pow(Custom)", "Tanh(Custom)"}));
    // TensorFlow's float floordiv is floor(a / b); pow of positive bases; tanh.
    const auto ref = python_script("keras_custom_reference",
                                   "import numpy as np\n"
                                   "r = np.random.default_rng(3)\n"
                                   "s = (1, 6, 6, 4)\n"
                                   "a = r.uniform(-5, 5, s).astype(np.float32)\n"
                                   "b = (r.uniform(0.5, 3, s) * r.choice([-1, 1], s)).astype(np.float32)\n"
                                   "p = r.uniform(0.1, 3, s).astype(np.float32)\n"
                                   "e = r.uniform(-2, 2, s).astype(np.float32)\n"
                                   "d = '" + d.string() + "/'\n"
                                   "for n, v in (('a', a), ('b', b), ('p', p), ('e', e)): np.save(d + n + '.npy', v)\n"
                                   "np.save(d + 'floordiv.npy', np.floor(a / b).astype(np.float32))\n"
                                   "np.save(d + 'pow.npy', np.power(p, e).astype(np.float32))\n"
                                   "np.save(d + 'tanh.npy', np.tanh(a).astype(np.float32))\n");
    ASSERT_TRUE(ref && ref->exited_with(0)) << (ref ? ref->out : "");
    // model is the stem of both the .h5 and the .json file; expected and inputs are stems of .npy
    // files. The order of inputs is the operand order, which matters for division and power.
    struct Row {
        std::string model, expected;
        std::vector<std::string> inputs;
        double tolerance;  // relative to the largest expected magnitude
    };
    // Floor division yields whole numbers, so it must match exactly. The other two get a relative
    // allowance: tanh stays below 1, which limits its error to 1e-6, while powers can approach
    // 0.1^-2 = 100, which allows up to about 1e-4.
    const std::vector<Row> rows = {{"FloorDiv_custom", "floordiv", {"a", "b"}, 0.0},
                                   {"Pow_custom", "pow", {"p", "e"}, 1e-6},
                                   {"Tanh_custom", "tanh", {"a"}, 1e-6}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.model);
        // The list ends in -vi on purpose: the input files appended next are its values, and -vo
        // closes them off.
        std::vector<std::string> args = {"validate", "-m", (d / (r.model + ".h5")).string(), "--custom",
                                         (d / (r.model + ".json")).string(), "--target", "pelmof4", "--no-exec-model", "-vi"};
        for (const auto& i : r.inputs) args.push_back((d / (i + ".npy")).string());
        const fs::path out = d / ("out_" + r.model);
        for (const std::string& a : {std::string("-vo"), (d / (r.expected + ".npy")).string(), std::string("-o"), out.string(),
                                     std::string("-w"), (d / "ws").string()})
            args.push_back(a);
        const auto run = run_program(CORVANE_PROGRAM, args);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const NdArray got = load_npz_member(out / "network_val_io.npz", "c_outputs_1");
        const NdArray want = corvane::load_npy(d / (r.expected + ".npy"));
        // Equal sizes are required before the loop, which indexes both arrays by the expected
        // one's length.
        ASSERT_EQ(got.size(), want.size());
        double largest = 0, worst = 0;
        for (std::int64_t i = 0; i < want.size(); ++i) {
            largest = std::max(largest, std::abs(want.get(i)));
            worst = std::max(worst, std::abs(got.get(i) - want.get(i)));
        }
        // The comparison includes equality, so a tolerance of 0 passes exactly when no difference
        // was found.
        EXPECT_LE(worst, r.tolerance * largest);
    }
    fs::remove_all(d);
}

// One valid model is combined with five descriptions, each of which must make generate fail with
// its own message.
TEST(KerasCustomLayers, DescriptionsTheReaderRefusesStopTheRunWritingNothing) {
    if (!have_numpy_h5py()) GTEST_SKIP() << "no " << kKerasPython << " with h5py and numpy";
    const fs::path d = scratch_dir("refused");
    ASSERT_TRUE(custom_models(d, {"FloorDiv(Custom)"}));
    // name is also the stem of the description file and part of the output directory. The
    // malformed JSON row expects json.json in its message, so renaming that row means changing the
    // text too.
    struct Row {
        std::string name, description, said;
    };
    // In order: an unknown operation, a wrong nested key, a C file that does not exist, text cut
    // off before its value, and a well-formed description for a class the model does not use.
    const std::vector<Row> rows = {
        {"op", R"({"UserFloorDiv": {"op": "tf.math.nonesuch"}})",
         "E010(InvalidCustomLayerImplementation): tf.math.nonesuch is not supported in custom layer"},
        {"key", R"({"UserFloorDiv": {"operation": "tf.math.floordiv"}})",
         "E010(InvalidCustomLayerImplementation): Malformed remap_layers_filename - Found unexpected nested key operation"},
        {"c", R"({"UserFloorDiv": {"op": "tf.math.floordiv", "c": "absent.c"}})",
         "E010(InvalidCustomLayerImplementation): absent.c not found in " + d.string()},
        {"json", R"({"UserFloorDiv": )", "E010(InvalidCustomLayerImplementation): " + (d / "json.json").string() + " is not valid JSON"},
        // Without the binding the user class is unknown.
        {"unbound", R"({"SomeOtherLayer": {"op": "tf.math.floordiv"}})", "Unsupported layer types: UserFloorDiv"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path description = d / (r.name + ".json");
        // The temporary stream is closed by the end of this statement, so the tool reads a
        // complete file.
        std::ofstream(description) << r.description;
        // The directory is not created here and differs per row, so a network.c found in it could
        // only come from this row's run.
        const fs::path out = d / ("out_" + r.name);
        const auto run = run_program(CORVANE_PROGRAM, {"generate", "-m", (d / "FloorDiv_custom.h5").string(), "--custom",
                                                       description.string(), "--target", "pelmoh7", "-o", out.string(), "-w",
                                                       (d / "ws").string()});
        EXPECT_NE(run.status, 0);
        // Both output streams are searched together, so the message may appear on either one.
        EXPECT_NE((run.out + run.err).find(r.said), std::string::npos) << run.out << run.err;
        EXPECT_FALSE(fs::exists(out / "network.c"));
    }
    fs::remove_all(d);
}
