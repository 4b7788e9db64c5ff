// The ONNX signal operators. Windows and MelWeightMatrix of constant scalars fold into constants
// at import; DFT and STFT run on their own kernel. Each case (make_signal_models.py) validates on
// the host against numpy (np.fft, its windows, or the node test's own matrix; compare_outputs.py,
// rtol 1e-3) and against ONNX Runtime, whose worst difference validate prints, and its C builds
// strictly for the host and the Cortex-M4. Scalars given as graph inputs set an output's shape
// at run time: the ONNX project's node tests stop by name, writing no network.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/cached_onnx_runs.hpp"
#include "e2e/generate/generate_jobs.hpp"
#include "e2e/onnx_model_runs.hpp"
#include "e2e/python_cache.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/error_text.hpp"

namespace unity_test_e2e_onnx_signal {

namespace fs = std::filesystem;
using generate_jobs::Shell;
using generate_jobs::validate_on_host;

namespace {

const fs::path kScripts = fs::path(CORVANE_FIXTURES_DIR) / "onnx";
const fs::path kNode = "/usr/share/libonnx-testdata/data/node";
const char* const kPython = "/usr/bin/python3";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

fs::path fresh_work(const std::string& name) {
    const fs::path w = fs::temp_directory_path() / ("corvane_onnx_signal_" + name + "_" + std::to_string(getpid()));
    fs::remove_all(w);
    fs::create_directories(w);
    return w;
}

// Validates each case folder on the host with its data set; "" when its outputs equal the
// expected ones and ONNX Runtime's, else what went wrong.
std::vector<std::string> validate_cases(const std::vector<fs::path>& folders, const fs::path& work) {
    std::vector<std::string> said(folders.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < folders.size(); i = next++) {
            const fs::path w = work / ("run_" + std::to_string(i));
            const fs::path set = folders[i] / "test_data_set_0";
            fs::create_directories(w);
            std::vector<std::string> options = {"--valinput"};
            for (int k = 0; fs::exists(set / ("input_" + std::to_string(k) + ".pb")); ++k)
                options.push_back((set / ("input_" + std::to_string(k) + ".pb")).string());
            const Shell run = validate_on_host(folders[i] / "model.onnx", w, options);
            if (run.status != 0) {
                said[i] = "validate exit " + std::to_string(run.status) + ": " + run.out;
                continue;
            }
            const auto compared = corvane::testing_support::cached_compare_outputs(w / "o" / "network_val_io.npz", {},
                                                                                   {set / "output_0.pb"});
            if (compared.status != 0) said[i] = compared.out + compared.err;
            // ONNX Runtime ran as the reference: its figures are in the comparison's line.
            else if (!std::regex_search(compared.out, std::regex("worst_reference=[0-9]")))
                said[i] = "no reference figure: " + compared.out;
            else if (const std::string fault = corvane::testing_support::onnx_runs::strict_c99_builds(w / "o");
                     !fault.empty())
                said[i] = "strict C99 build: " + fault;
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    return said;
}

}  // namespace

TEST(OnnxSignal, ConstantWindowsAndMelMatricesFoldAndMatchNumpyAndOnnxRuntime) {
    if (!fs::exists(kPython) || !corvane::testing_support::python_imports(kPython, "onnx, numpy"))
        GTEST_SKIP() << "no " << kPython << " with onnx and numpy";
    if (!fs::exists(kNode / "test_melweightmatrix")) GTEST_SKIP() << "no ONNX node tests at " << kNode;
    const fs::path work = fresh_work("fold");
    const auto made = corvane::testing_support::run_program(
        kPython, {(kScripts / "make_signal_models.py").string(), (work / "cases").string(), kNode.string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    std::vector<fs::path> folders;
    for (const char* kind : {"hann", "hamming", "blackman"})
        for (const char* form : {"periodic", "symmetric"})
            for (const char* size : {"10", "16"})
                folders.push_back(work / "cases" / (std::string("win_") + kind + "_" + form + "_" + size));
    folders.push_back(work / "cases" / "mel_node");
    folders.push_back(work / "cases" / "mel_speech");
    const std::vector<std::string> said = validate_cases(folders, work);
    for (std::size_t i = 0; i < folders.size(); ++i) EXPECT_EQ(said[i], "") << folders[i].filename();
    if (!testing::Test::HasFailure()) fs::remove_all(work);
}

// DFT along inner, outer and negative axes, of real and complex data, inverse, one-sided, with
// dft_length padding and cutting; STFT with a HannWindow, with frame_length alone, complex and
// two-sided, with its window a graph input; a log-mel front end (STFT, power, MelWeightMatrix, Log),
// which also runs on the emulated Cortex-M4 with a complex inverse DFT.
TEST(OnnxSignal, DftAndStftMatchNumpyAndOnnxRuntime) {
    if (!fs::exists(kPython) || !corvane::testing_support::python_imports(kPython, "onnx, numpy"))
        GTEST_SKIP() << "no " << kPython << " with onnx and numpy";
    if (!fs::exists(kNode / "test_melweightmatrix")) GTEST_SKIP() << "no ONNX node tests at " << kNode;
    const fs::path work = fresh_work("dft");
    const auto made = corvane::testing_support::run_program(
        kPython, {(kScripts / "make_signal_models.py").string(), (work / "cases").string(), kNode.string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    std::vector<fs::path> folders;
    for (const char* c : {"dft_real_axis1", "dft_complex_inverse_axis2", "dft_real_onesided_padded", "dft_complex_cut",
                          "dft_real_negative_axis", "dft_complex_axis0", "stft_hann_window", "stft_frame_length",
                          "stft_complex_twosided", "stft_run_time_window", "logmel"})
        folders.push_back(work / "cases" / c);
    const std::vector<std::string> said = validate_cases(folders, work);
    for (std::size_t i = 0; i < folders.size(); ++i) EXPECT_EQ(said[i], "") << folders[i].filename();
    // On the emulated Cortex-M4: the log-mel front end and a complex inverse transform.
    const std::string tools = "command -v qemu-system-arm && command -v arm-none-eabi-gcc";
    if (corvane::testing_support::run_program("/bin/sh", {"-c", tools}).status == 0)
        for (const char* c : {"logmel", "dft_complex_inverse_axis2"}) {
            const fs::path folder = work / "cases" / c, dir = work / (std::string("target_") + c);
            const auto run = corvane::testing_support::run_program(
                CORVANE_PROGRAM, {"validate", "--mode", "target", "--target", "pelmof4", "-m",
                                  (folder / "model.onnx").string(), "-o", (dir / "o").string(), "-w",
                                  (dir / "w").string(), "--valinput",
                                  (folder / "test_data_set_0" / "input_0.pb").string()},
                work.string());
            ASSERT_EQ(run.status, 0) << c << ": " << run.out << run.err;
            EXPECT_TRUE(contains(run.out, "emulated by qemu")) << c << ": " << run.out;
            const auto compared = corvane::testing_support::cached_compare_outputs(
                dir / "o" / "network_val_io.npz", {}, {folder / "test_data_set_0" / "output_0.pb"});
            EXPECT_EQ(compared.status, 0) << c << " on the Cortex-M4: " << compared.out << compared.err;
        }
    // The node tests as given: the DFT ones run; the STFT ones take frame_step as a graph input.
    for (const char* n : {"test_dft", "test_dft_axis", "test_dft_inverse"}) {
        const std::vector<std::string> one = validate_cases({kNode / n}, work / n);
        EXPECT_EQ(one[0], "") << n;
    }
    if (!testing::Test::HasFailure()) fs::remove_all(work);
}

// export-onnx writes one DFT or STFT node (operator set 17): ONNX Runtime runs the export as it
// runs the original.
TEST(OnnxSignal, ExportOnnxWritesDftAndStftNodesThatRunAsTheOriginal) {
    if (!fs::exists(kPython) || !corvane::testing_support::python_imports(kPython, "onnx, numpy"))
        GTEST_SKIP() << "no " << kPython << " with onnx and numpy";
    if (!fs::exists(kNode / "test_melweightmatrix")) GTEST_SKIP() << "no ONNX node tests at " << kNode;
    const fs::path work = fresh_work("export");
    const auto made = corvane::testing_support::run_program(
        kPython, {(kScripts / "make_signal_models.py").string(), (work / "cases").string(), kNode.string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const fs::path compare = fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "compare_onnx_runtime.py";
    for (const char* c : {"dft_complex_inverse_axis2", "dft_real_onesided_padded", "stft_hann_window", "logmel"}) {
        const fs::path folder = work / "cases" / c, out = work / ("export_" + std::string(c));
        const auto run = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"export-onnx", "-m", (folder / "model.onnx").string(), "--target", "pelmoh7", "-o",
                              out.string()},
            work.string());
        ASSERT_EQ(run.status, 0) << c << ":\n" << run.out << run.err;
        fs::path exported;
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().extension() == ".onnx") exported = e.path();
        ASSERT_FALSE(exported.empty()) << c << ": no .onnx in " << out;
        const auto ran = corvane::testing_support::run_program(
            kPython, {compare.string(), exported.string(), (folder / "input_0.npy").string(),
                      (work / ("ort_" + std::string(c))).string(), (folder / "model.onnx").string()});
        ASSERT_EQ(ran.status, 0) << c << ": " << ran.out << ran.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(ran.out, m, std::regex("maxabs ([0-9.eE+-]+)"))) << ran.out;
        EXPECT_LT(std::stod(m[1].str()), 1e-4) << c << ": " << ran.out;
        const auto nodes = corvane::testing_support::run_program(
            kPython, {"-c", "import onnx, sys; m = onnx.load(sys.argv[1]); "
                            "print(sorted(n.op_type for n in m.graph.node if n.op_type in ('DFT', 'STFT')), "
                            "[o.version for o in m.opset_import if o.domain == ''])",
                      exported.string()});
        EXPECT_EQ(nodes.out, std::string(std::string(c).starts_with("dft") ? "['DFT']" : "['STFT']") + " [17]\n") << c;
    }
    if (!testing::Test::HasFailure()) fs::remove_all(work);
}

// Shapes set at run time stop the import by name; so does a mel filter past the spectrum's
// last bin (an upper edge above the Nyquist frequency), which would index outside the matrix.
TEST(OnnxSignal, RunTimeScalarsAndMalformedMelEdgesAreRefusedByName) {
    if (!fs::exists(kNode / "test_hannwindow")) GTEST_SKIP() << "no ONNX node tests at " << kNode;
    const fs::path work = fresh_work("refused");
    struct Row {
        fs::path model;
        std::string text;
    };
    // The stops of the node tests name the file first.
    auto node_row = [](const char* test, const std::string& text) {
        const fs::path model = kNode / test / "model.onnx";
        return Row{model, model.string() + ": " + text};
    };
    std::vector<Row> rows = {
        node_row("test_hannwindow",
                 "the HannWindow node giving 'y': its size 'x' is a graph input; it sets the shape of the output"),
        node_row("test_blackmanwindow_symmetric", "the BlackmanWindow node giving 'y': its size 'x' is a graph input"),
        node_row("test_melweightmatrix",
                 "the MelWeightMatrix node giving 'output': its num_mel_bins 'num_mel_bins' is a graph input"),
        node_row("test_stft", "the STFT node giving 'output': its frame_step 'frame_step' is a graph input; it sets "
                              "the shape of the output"),
    };
    if (fs::exists(kPython) && corvane::testing_support::python_imports(kPython, "onnx, numpy")) {
        const fs::path bad = work / "mel_past_nyquist.onnx";
        const auto made = corvane::testing_support::run_program(
            kPython,
            {"-c",
             "import sys, numpy as np, onnx; from onnx import helper as h, numpy_helper as nh, TensorProto as T\n"
             "v = [(8, np.int64), (64, np.int64), (16000, np.int64), (20, np.float32), (12000, np.float32)]\n"
             "inits = [nh.from_array(np.array(a, t), 'p%d' % k) for k, (a, t) in enumerate(v)]\n"
             "g = h.make_graph([h.make_node('MelWeightMatrix', ['p0', 'p1', 'p2', 'p3', 'p4'], ['m']),\n"
             "                  h.make_node('MatMul', ['x', 'm'], ['y'])], 'g',\n"
             "                 [h.make_tensor_value_info('x', T.FLOAT, [1, 33])],\n"
             "                 [h.make_tensor_value_info('y', T.FLOAT, [1, 8])], inits)\n"
             "m = h.make_model(g, opset_imports=[h.make_opsetid('', 17)]); m.ir_version = 8\n"
             "onnx.save(m, sys.argv[1])\n",
             bad.string()});
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        rows.push_back({bad, bad.string() + ": the MelWeightMatrix node giving 'm': mel bin 7 falls on spectrum bin 33, outside the 33 "
                             "bins of a DFT of length 64 (upper_edge_hertz 12000 for sample_rate 16000)"});
        // A one-sided transform of complex data (ONNX Runtime refuses it too) and an axis on the
        // real / imaginary pair.
        for (const auto& [name, attrs] : std::vector<std::pair<std::string, std::string>>{
                 {"dft_onesided_complex", "onesided=1, axis=1"}, {"dft_last_axis", "axis=2"}}) {
            const fs::path file = work / (name + ".onnx");
            const auto dft = corvane::testing_support::run_program(
                kPython, {"-c",
                          "import sys, onnx; from onnx import helper as h, TensorProto as T\n"
                          "g = h.make_graph([h.make_node('DFT', ['x'], ['y'], " + attrs + ")], 'g',\n"
                          "                 [h.make_tensor_value_info('x', T.FLOAT, [1, 8, 2])],\n"
                          "                 [h.make_tensor_value_info('y', T.FLOAT, None)])\n"
                          "m = h.make_model(g, opset_imports=[h.make_opsetid('', 17)]); m.ir_version = 8\n"
                          "onnx.save(m, sys.argv[1])\n",
                          file.string()});
            ASSERT_EQ(dft.status, 0) << dft.out << dft.err;
        }
        // Behind a convolution of a channel-first graph the code holds the data channel last,
        // not in the model's order the kernel walks: refused, where it gave wrong values.
        const fs::path conv = work / "conv_dft.onnx";
        const auto conv_made = corvane::testing_support::run_program(
            kPython, {"-c",
                      "import sys, numpy as np, onnx; from onnx import helper as h, numpy_helper as nh, TensorProto as T\n"
                      "w = nh.from_array(np.ones((3, 2, 1, 1), np.float32), 'w')\n"
                      "g = h.make_graph([h.make_node('Conv', ['x', 'w'], ['c']), h.make_node('DFT', ['c'], ['y'], axis=2)],\n"
                      "                 'g', [h.make_tensor_value_info('x', T.FLOAT, [1, 2, 6, 2])],\n"
                      "                 [h.make_tensor_value_info('y', T.FLOAT, [1, 3, 6, 2])], [w])\n"
                      "m = h.make_model(g, opset_imports=[h.make_opsetid('', 17)]); m.ir_version = 8\n"
                      "onnx.save(m, sys.argv[1])\n",
                      conv.string()});
        ASSERT_EQ(conv_made.status, 0) << conv_made.out << conv_made.err;
        rows.push_back({conv, "NOT IMPLEMENTED: DFT dft_1: its input (BATCH: 1, CH: 3, H: 6, W: 2) is laid out (H: 6, "
                              "W: 2, CH: 3) in the generated code (channel last in a channel-first graph); the kernel "
                              "walks the model's order"});
        rows.push_back({work / "dft_onesided_complex.onnx",
                        "DFT 0 in " + (work / "dft_onesided_complex.onnx").string() +
                            ": onesided of a complex input (input of shape [1, 8, 2]; a one-sided transform takes "
                            "real input, its last axis 1)"});
        rows.push_back({work / "dft_last_axis.onnx", "DFT 0 in " + (work / "dft_last_axis.onnx").string() +
                                                          ": axis 2 for an input of rank 3 (the last axis holds the "
                                                          "real and imaginary parts)"});
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const fs::path out = work / ("o" + std::to_string(i));
        const auto run = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"generate", "-m", rows[i].model.string(), "--target", "pelmoh7", "-o", out.string(), "-w",
                              (work / ("w" + std::to_string(i))).string()},
            work.string());
        EXPECT_NE(run.status, 0) << rows[i].model;
        const std::string said = run.out + run.err;
        EXPECT_TRUE(contains(said, corvane::testing_support::with_model_file(rows[i].text, rows[i].model.string())))
            << rows[i].model << ":\n" << run.out << run.err;
        EXPECT_FALSE(fs::exists(out / "network.c")) << rows[i].model;
    }
    if (!testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace unity_test_e2e_onnx_signal
