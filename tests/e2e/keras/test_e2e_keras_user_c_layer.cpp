// A user Keras layer class implemented in the user's own C (the "c" key of the --custom
// description): the generated network calls the user's forward function, validate builds the
// user's file with the network and its outputs equal numpy's; a file that lacks the function
// gets the reference C file and validate's refusal; an undeclared class is refused, nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "unit/support/python_script.hpp"
#include "utilities/npy.hpp"

namespace unity_test_e2e_keras_user_c_layer {

namespace fs = std::filesystem;
using corvane::load_npz_member;
using corvane::NdArray;
using corvane::testing_support::python_script;
using corvane::testing_support::python_imports;
using corvane::testing_support::run_program;

namespace user_c_layer {

const char* const kPython = "/usr/bin/python3";

const char* const kTimesTwoC =
    "#include \"ai_layers.h\"\n"
    "void custom_forward_TimesTwo(ai_layer* layer)\n"
    "{\n"
    "    const float* in = (const float*)layer->in[0]->data;\n"
    "    float* out = (float*)layer->out[0]->data;\n"
    "    ai_size n = layer->out[0]->byte_size / sizeof(float);\n"
    "    ai_size i;\n"
    "    for (i = 0; i < n; ++i) out[i] = 2.0f * in[i];\n"
    "}\n";

fs::path scratch_dir(const std::string& tag) {
    const fs::path d = fs::temp_directory_path() / ("corvane_user_c_" + tag + "_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

bool have_numpy_h5py() { return python_imports(kPython, "h5py, numpy"); }

// A one-layer Keras 2 model of the user class "TimesTwo" on (6,) inputs, an input x and numpy's 2 x.
bool make_model(const fs::path& d) {
    const auto made = python_script(
        "user_c_layer_model",
        "import sys\n"
        "sys.path.insert(0, '" + std::string(CORVANE_FIXTURES_DIR) + "/keras')\n"
        "import numpy as np\n"
        "import single_layer_cases as s\n"
        "d = '" + d.string() + "/'\n"
        "r = np.random.default_rng(5)\n"
        "s.write_h5(d + 'tt.h5', 'TimesTwo', [(6,)], {}, [], r)\n"
        "x = r.uniform(-3, 3, (1, 6)).astype(np.float32)\n"
        "np.save(d + 'x.npy', x)\n"
        "np.save(d + 'y.npy', (2 * x).astype(np.float32))\n");
    EXPECT_TRUE(made && made->exited_with(0)) << (made ? made->out : "");
    return made && made->exited_with(0);
}

std::string text_of(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace user_c_layer

using namespace user_c_layer;

TEST(KerasUserCLayer, UserForwardRunsInTheNetworkAndEqualsNumpy) {
    if (!user_c_layer::have_numpy_h5py()) GTEST_SKIP() << "no " << kPython << " with h5py and numpy";
    const fs::path d = user_c_layer::scratch_dir("run");
    ASSERT_TRUE(make_model(d));
    std::ofstream(d / "times_two.c") << kTimesTwoC;
    std::ofstream(d / "tt.json") << R"({"TimesTwo": {"output_shapes": [[6]], "c": "times_two.c"}})";
    for (const std::string& target : {std::string("pelmof4")}) {
        SCOPED_TRACE(target);
        const fs::path out = d / ("out" + target);
        std::vector<std::string> args = {"validate", "-m", (d / "tt.h5").string(), "--custom", (d / "tt.json").string(),
                                         "--no-exec-model", "-vi", (d / "x.npy").string(), "-vo", (d / "y.npy").string(),
                                         "-o", out.string(), "-w", (d / ("ws" + target)).string()};
        args.insert(args.end(), {"--target", target});
        const auto run = run_program(CORVANE_PROGRAM, args);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        // The layer runs the user's function (from the network or its lite functions).
        const std::string network = text_of(out / "network.c") + text_of(out / "network_lite.c");
        EXPECT_NE(network.find("custom_forward_TimesTwo(layer);"), std::string::npos) << network;
        EXPECT_TRUE(fs::exists(out / "times_two.c"));
        const NdArray got = load_npz_member(out / "network_val_io.npz", "c_outputs_1");
        const NdArray want = corvane::load_npy(d / "y.npy");
        ASSERT_EQ(got.size(), want.size());
        for (std::int64_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(got.get(i), want.get(i)) << i;
    }
    fs::remove_all(d);
}

TEST(KerasUserCLayer, MissingFunctionAndUndeclaredClass) {
    if (!user_c_layer::have_numpy_h5py()) GTEST_SKIP() << "no " << kPython << " with h5py and numpy";
    const fs::path d = user_c_layer::scratch_dir("refused");
    ASSERT_TRUE(make_model(d));
    std::ofstream(d / "empty.c") << "int custom_helper_unused(void) { return 0; }\n";
    std::ofstream(d / "missing.json") << R"({"TimesTwo": {"output_shapes": [[6]], "c": "empty.c"}})";
    std::ofstream(d / "other.json") << R"({"OtherLayer": {"output_shapes": [[6]], "c": "empty.c"}})";
    struct Row {
        std::string name, command, description, said, reference;
    };
    const std::vector<Row> rows = {
        {"validate_missing", "validate", "missing.json",
         "E010(InvalidCustomLayerImplementation): Could not validate the network due to missing custom layer "
         "implementations:\n  void custom_forward_TimesTwo(ai_layer* layer);",
         "network_custom_layers.c"},
        {"undeclared", "generate", "other.json", "Unsupported layer types: TimesTwo", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path out = d / ("out_" + r.name);
        const auto run = run_program(CORVANE_PROGRAM, {r.command, "-m", (d / "tt.h5").string(), "--custom",
                                                       (d / r.description).string(), "--target", "pelmof4", "-o", out.string(), "-w",
                                                       (d / ("ws_" + r.name)).string()});
        EXPECT_NE(run.status, 0);
        EXPECT_NE((run.out + run.err).find(r.said), std::string::npos) << run.out << run.err;
        if (!r.reference.empty()) {
            // The message names the folder the reference file was written to.
            const std::string said = run.out + run.err, tag = r.reference + " has been generated in ";
            const auto at = said.find(tag);
            ASSERT_NE(at, std::string::npos) << said;
            const std::string folder = said.substr(at + tag.size(), said.find_first_of("\n\r", at + tag.size()) - at - tag.size());
            const std::string ref = text_of(fs::path(folder) / r.reference);
            EXPECT_NE(ref.find("void custom_forward_TimesTwo(ai_layer* layer)"), std::string::npos) << ref;
        }
        // Nothing else of the failed command stays; the user's file is untouched.
        EXPECT_FALSE(fs::exists(out / "network.c"));
        EXPECT_EQ(text_of(d / "empty.c"), "int custom_helper_unused(void) { return 0; }\n");
    }
    // generate with the same file: the reference file and a warning, success.
    const fs::path out = d / "out_generate_missing";
    const auto run = run_program(CORVANE_PROGRAM, {"generate", "-m", (d / "tt.h5").string(), "--custom",
                                                   (d / "missing.json").string(), "--target", "pelmof4", "-o", out.string(), "-w",
                                                   (d / "ws_gen").string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find("missing custom layer implementations"), std::string::npos) << run.out << run.err;
    EXPECT_TRUE(fs::exists(out / "network_custom_layers.c"));
    fs::remove_all(d);
}

// The user's C file is validate's input: after a run that succeeds and one that fails, from its
// own folder or from inside the output folder, it is there byte for byte; from inside the output
// folder it is built with the network (not copied onto itself).
TEST(KerasUserCLayer, TheUsersCFileStaysByteForByte) {
    if (!user_c_layer::have_numpy_h5py()) GTEST_SKIP() << "no " << kPython << " with h5py and numpy";
    const fs::path d = user_c_layer::scratch_dir("kept");
    ASSERT_TRUE(make_model(d));
    const std::string empty = "int custom_helper_unused(void) { return 0; }\n";
    struct Row {
        std::string name;
        std::string c_text;  // the user's file
        bool inside_output;  // the file sits in the output folder, named from there
        bool succeeds;
    };
    for (const Row& r : {Row{"beside_ok", kTimesTwoC, false, true}, Row{"inside_ok", kTimesTwoC, true, true},
                         Row{"beside_missing", empty, false, false}, Row{"inside_missing", empty, true, false}}) {
        SCOPED_TRACE(r.name);
        const fs::path out = d / ("out_" + r.name);
        const fs::path c_dir = r.inside_output ? out : d / ("src_" + r.name);
        fs::create_directories(c_dir);
        std::ofstream(c_dir / "user.c") << r.c_text;
        const fs::path json = d / (r.name + ".json");
        std::ofstream(json) << R"({"TimesTwo": {"output_shapes": [[6]], "c": ")" +
                                   fs::relative(c_dir / "user.c", d).string() + R"("}})";
        const auto run = run_program(CORVANE_PROGRAM, {"validate", "-m", (d / "tt.h5").string(), "--custom", json.string(),
                                                       "--no-exec-model", "-vi", (d / "x.npy").string(), "-vo",
                                                       (d / "y.npy").string(), "--target", "pelmof4", "-o", out.string(),
                                                       "-w", (d / ("ws_" + r.name)).string()});
        EXPECT_EQ(run.status == 0, r.succeeds) << run.out << run.err;
        EXPECT_EQ(text_of(c_dir / "user.c"), r.c_text);
        if (r.succeeds) {
            const NdArray got = load_npz_member(out / "network_val_io.npz", "c_outputs_1");
            const NdArray want = corvane::load_npy(d / "y.npy");
            ASSERT_EQ(got.size(), want.size());
            for (std::int64_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(got.get(i), want.get(i)) << i;
        } else {
            EXPECT_NE((run.out + run.err).find("A reference C file network_custom_layers.c has been generated in " +
                                               out.string()),
                      std::string::npos)
                << run.out << run.err;
            EXPECT_TRUE(fs::exists(out / "network_custom_layers.c"));
            EXPECT_FALSE(fs::exists(out / "network.c"));
        }
    }
    fs::remove_all(d);
}

}  // namespace unity_test_e2e_keras_user_c_layer
