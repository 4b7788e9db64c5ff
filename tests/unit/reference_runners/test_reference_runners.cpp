// The reference-runner client on fake runners (failures, timeouts, bad output), the ONNX helpers
// of the client against Python's onnx package, and the real runners on tiny cases.
#include "utilities/reference_runners.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "passes/backend/builds/object_cache.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/files.hpp"
#include "utilities/npy.hpp"
#include "utilities/subprocess.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::message_of;
using namespace std::chrono_literals;

class ScratchDir {
public:
    ScratchDir() {
        std::string t = (fs::temp_directory_path() / "corvane-refrun-XXXXXX").string();
        path_ = ::mkdtemp(t.data());
    }
    ~ScratchDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    fs::path script(const std::string& name, const std::string& body) const {
        const fs::path p = path_ / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }

private:
    fs::path path_;
};

bool python_has_onnx() {
    static const bool has = [] {
        try {
            return run_process({"/usr/bin/python3", "-c", "import onnx, numpy"}).ok();
        } catch (const Exception&) {
            return false;
        }
    }();
    return has;
}

TEST(ReferenceRunnerClient, RunnerThatDiesLeavesTheCallerWithAClearError) {
    ScratchDir dir;
    const fs::path model = dir.path() / "model.tflite";
    std::ofstream(model) << "x";
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::string prefix = "reference runner armnn_tflite_runner failed on '" + model.string() + "': ";
    const std::vector<Case> cases = {
        {"echo 'parsing...' >&2; kill -ABRT $$", prefix + "killed by signal 6 (SIGABRT: Aborted): parsing..."},
        {"kill -SEGV $$", prefix + "killed by signal 11 (SIGSEGV: Segmentation fault)"},
        {"echo 'armnn_tflite_runner: Arm NN: Operator not supported' >&2; exit 1",
         prefix + "exit status 1: armnn_tflite_runner: Arm NN: Operator not supported"},
    };
    for (const auto& c : cases) {
        RunnerConfig config;
        config.program = dir.script("runner.sh", c.body);
        EXPECT_EQ(message_of<RuntimeError>([&] { armnn_tflite_info(model, config); }), c.expected) << c.body;
        EXPECT_EQ(message_of<RuntimeError>([&] { armnn_tflite_run(model, {NdArray::zeros({1})}, config); }),
                  c.expected)
            << c.body;
    }

    // Exit status 3: the engine cannot read the model, a kind of its own (no reference, no fault);
    // the engine's raw bytes do not reach the message.
    RunnerConfig unreadable;
    unreadable.program = dir.script("unreadable.sh", "printf 'armnn_tflite_runner: Arm NN: opcode:\\010 / FLOOR\\n' >&2; exit 3");
    EXPECT_EQ(message_of<ReferenceUnreadableModelError>([&] { armnn_tflite_info(model, unreadable); }),
              "reference runner armnn_tflite_runner cannot read '" + model.string() +
                  "': armnn_tflite_runner: Arm NN: opcode: / FLOOR");

    RunnerConfig slow;
    slow.program = dir.script("slow.sh", "exec sleep 60");
    slow.timeout = 200ms;
    EXPECT_EQ(message_of<RuntimeError>([&] { armnn_tflite_info(model, slow); }), prefix + "timed out after 0.2 s (killed)");

    RunnerConfig garbage;
    garbage.program = dir.script("garbage.sh", "echo 'not json'");
    EXPECT_TRUE(message_of<RuntimeError>([&] { armnn_tflite_info(model, garbage); })
                    .starts_with("reference runner armnn_tflite_runner gave unreadable output on '" + model.string() +
                                 "': "));

    // The ONNX runner is started through node; a fake "node" shows the same handling.
    RunnerConfig onnx;
    onnx.node = dir.script("node.sh", "echo 'Error: boom' >&2; kill -KILL $$").string();
    onnx.program = dir.path() / "onnx_runner.js";
    EXPECT_EQ(message_of<RuntimeError>([&] { onnx_info(dir.path() / "m.onnx", onnx); }),
              "reference runner onnx_runner.js failed on '" + (dir.path() / "m.onnx").string() +
                  "': killed by signal 9 (SIGKILL: Killed): Error: boom");
}

TEST(ReferenceRunnerClient, CompilerDoesNotLinkArmnn) {
    // Arm NN's parser holds its own TFLite schema code: it may live only in the runner.
    const ProcessResult r = run_process({"readelf", "-d", CORVANE_PROGRAM});
    ASSERT_TRUE(r.ok()) << r.stderr_data;
    EXPECT_NE(r.stdout_data.find("(NEEDED)"), std::string::npos);
    EXPECT_EQ(r.stdout_data.find("armnn"), std::string::npos) << r.stdout_data;
}

TEST(ReferenceRunnerClient, MissingRunnerSaysWhereItLooked) {
    ScratchDir dir;
    ::setenv("CORVANE_REFERENCE_DIR", dir.path().c_str(), 1);
    EXPECT_EQ(reference_runners_dir(), dir.path());
    EXPECT_EQ(message_of<FileNotFoundError>([] { armnn_tflite_info("m.tflite"); }),
              "reference runner 'armnn_tflite_runner' not found in '" + dir.path().string() +
                  "' (it is built with the project when its libraries are installed: scripts/setup)");
    ::unsetenv("CORVANE_REFERENCE_DIR");
}

TEST(ReferenceRunnerClient, FakeRunnerOutputsAreReadBack) {
    // A runner that answers as the real one does: info JSON, then one raw output per file.
    ScratchDir dir;
    const std::string info =
        R"({"runtime":"fake","inputs":[{"name":"in","index":3,"shape":[1,2],"dtype":"int8",)"
        R"("quantization":[0.5,-3],"quantization_parameters":{"scales":[0.5],"zero_points":[-3],"quantized_dimension":0}}],)"
        R"("outputs":[{"name":"out","index":7,"shape":[1,3],"dtype":"int16","quantization":[0.0,0],)"
        R"("quantization_parameters":{"scales":[],"zero_points":[],"quantized_dimension":0}}]})";
    const std::string body =
        "if [ \"$1\" = info ]; then echo '" + info +
        "'; exit 0; fi\n"
        "# run MODEL --input F --output-dir D: two samples in, output = bytes 1..12\n"
        "size=$(wc -c < \"$4\"); [ \"$size\" = 4 ] || exit 9\n"
        "mkdir -p \"$6\"; printf '\\001\\000\\002\\000\\003\\000\\004\\000\\005\\000\\006\\000' > \"$6/output_0.bin\"\n"
        "echo '{\"batches\":2,\"outputs\":[]}'";
    RunnerConfig config;
    config.program = dir.script("runner.sh", body);
    const RunnerModelInfo mi = armnn_tflite_info(dir.path() / "m.tflite", config);
    ASSERT_EQ(mi.inputs.size(), 1u);
    EXPECT_EQ(mi.inputs[0].index, 3);
    EXPECT_EQ(mi.inputs[0].dtype, DType::Int8);
    EXPECT_EQ(mi.inputs[0].scale, 0.5);
    EXPECT_EQ(mi.inputs[0].zero_point, -3);
    EXPECT_EQ(mi.outputs[0].shape, (NdShape{1, 3}));

    const auto out = armnn_tflite_run(dir.path() / "m.tflite", {NdArray::zeros({2, 2}, DType::Int8)}, config);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], NdArray::from_values<std::int16_t>({1, 2, 3, 4, 5, 6}, {2, 3}));

    // Inputs that do not fit are refused before the runner runs.
    EXPECT_EQ(message_of<ValueError>([&] {
                  armnn_tflite_run(dir.path() / "m.tflite", {NdArray::zeros({2, 2}, DType::Float32)}, config);
              }),
              "input 0 ('in') of '" + (dir.path() / "m.tflite").string() + "' is int8, the array given is float32");
    EXPECT_EQ(message_of<ValueError>([&] {
                  armnn_tflite_run(dir.path() / "m.tflite", {NdArray::zeros({3}, DType::Int8)}, config);
              }),
              "input 0 ('in') of '" + (dir.path() / "m.tflite").string() +
                  "' takes samples of shape (1, 2), the array given has shape (3,)");
}

TEST(ReferenceRunnerClient, TensorProtoFilesReadAsNumpyWroteThem) {
    if (!python_has_onnx()) GTEST_SKIP() << "/usr/bin/python3 lacks onnx or numpy";
    ScratchDir dir;
    // numpy_helper.from_array writes raw data; make_tensor with raw=False fills the typed fields.
    const std::string script = R"(
import sys, numpy as np, onnx
from onnx import numpy_helper, helper, TensorProto
d = sys.argv[1]
rng = np.random.default_rng(5)
cases = {
  'f32': rng.standard_normal((2, 3)).astype(np.float32),
  'f64': rng.standard_normal((4,)),
  'f16': rng.standard_normal((3, 1)).astype(np.float16),
  'i8': rng.integers(-128, 128, (5,)).astype(np.int8),
  'u8': rng.integers(0, 256, (2, 2)).astype(np.uint8),
  'i16': rng.integers(-3000, 3000, (3,)).astype(np.int16),
  'i32': rng.integers(-10**9, 10**9, (2,)).astype(np.int32),
  'i64': rng.integers(-10**12, 10**12, (3,)).astype(np.int64),
  'b': np.array([True, False, True]),
  'scalar': np.array(2.5, dtype=np.float32),
}
for k, a in cases.items():
  np.save(f'{d}/{k}.npy', a)
  open(f'{d}/{k}.raw.pb', 'wb').write(numpy_helper.from_array(a, k).SerializeToString())
  t = helper.make_tensor(k, onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[a.dtype], a.shape, a.flatten().tolist(), raw=False)
  open(f'{d}/{k}.typed.pb', 'wb').write(t.SerializeToString())
open(f'{d}/str.pb', 'wb').write(helper.make_tensor('s', TensorProto.STRING, [1], [b'x']).SerializeToString())
)";
    const ProcessResult r = run_process({"/usr/bin/python3", "-c", script, dir.path().string()});
    ASSERT_TRUE(r.ok()) << r.stderr_data;
    for (const std::string k : {"f32", "f64", "f16", "i8", "u8", "i16", "i32", "i64", "b", "scalar"}) {
        const NdArray expected = load_npy(dir.path() / (k + ".npy"));
        EXPECT_EQ(load_tensor_proto(dir.path() / (k + ".raw.pb")), expected) << k;
        EXPECT_EQ(load_tensor_proto(dir.path() / (k + ".typed.pb")), expected) << k;
    }
    EXPECT_EQ(message_of<ValueError>([&] { load_tensor_proto(dir.path() / "str.pb"); }),
              "'" + (dir.path() / "str.pb").string() + "': tensor 's': element type STRING has no array counterpart");
}

// x -> Relu -> a -> Neg -> y (graph output).
onnx::ModelProto relu_neg_model() {
    onnx::ModelProto m;
    m.set_ir_version(8);
    m.add_opset_import()->set_version(13);
    onnx::GraphProto* g = m.mutable_graph();
    g->set_name("g");
    auto add_value = [](onnx::ValueInfoProto* v, const std::string& name) {
        v->set_name(name);
        auto* t = v->mutable_type()->mutable_tensor_type();
        t->set_elem_type(onnx::TensorProto::FLOAT);
        t->mutable_shape()->add_dim()->set_dim_value(4);
    };
    add_value(g->add_input(), "x");
    add_value(g->add_output(), "y");
    auto* n1 = g->add_node();
    n1->set_op_type("Relu");
    n1->add_input("x");
    n1->add_output("a");
    auto* n2 = g->add_node();
    n2->set_op_type("Neg");
    n2->add_input("a");
    n2->add_output("y");
    return m;
}

TEST(ReferenceRunnerClient, NodeOutputsBecomeTypedGraphOutputs) {
    // A second output of nothing new.
    const onnx::ModelProto m = relu_neg_model();
    const onnx::ModelProto copy = with_node_outputs_as_graph_outputs(m);
    ASSERT_EQ(copy.graph().output_size(), 2);
    EXPECT_EQ(copy.graph().output(0).name(), "y");
    EXPECT_EQ(copy.graph().output(1).name(), "a");
    EXPECT_EQ(copy.graph().output(1).type().tensor_type().elem_type(), onnx::TensorProto::FLOAT);
    EXPECT_EQ(copy.graph().output(1).type().tensor_type().shape().dim(0).dim_value(), 4);
    EXPECT_EQ(m.graph().output_size(), 1);  // the original is untouched

    // And the real runner on it, when installed: relu then negation.
    try {
        find_reference_runner("onnx_runner.js");
    } catch (const FileNotFoundError& e) {
        GTEST_SKIP() << e.message();
    }
    ScratchDir dir;
    const fs::path path = dir.path() / "relu_neg.onnx";
    {
        std::ofstream out(path, std::ios::binary);
        ASSERT_TRUE(m.SerializeToOstream(&out));
    }
    const NdArray x = NdArray::from_values<float>({-1.5f, 0.0f, 2.0f, -0.25f});
    const OnnxLayerRun run = onnx_run_all_node_outputs(path, {{"x", x}});
    ASSERT_EQ(run.outputs.size(), 1u);
    ASSERT_EQ(run.node_outputs.size(), 1u);
    EXPECT_EQ(run.outputs[0].first, "y");
    EXPECT_EQ(run.outputs[0].second, NdArray::from_values<float>({-0.0f, -0.0f, -2.0f, -0.0f}));
    EXPECT_EQ(run.node_outputs[0].first, "a");
    EXPECT_EQ(run.node_outputs[0].second, NdArray::from_values<float>({0.0f, 0.0f, 2.0f, 0.0f}));

    EXPECT_EQ(message_of<RuntimeError>([&] { onnx_run(path, {{"nope", x}}); }),
              "reference runner onnx_runner.js failed on '" + path.string() +
                  "': exit status 1: onnx_runner: the model has no input 'nope' (inputs: x)");

    // Several runs in one runner process: each run's own outputs, in run order; a fault names its run.
    const std::vector<std::vector<float>> xs = {{1.0f, -2.0f, 3.0f, 0.5f}, {-1.0f, 4.0f, -0.5f, 7.0f}, {0, 0, 0, 9}};
    std::vector<NamedArrays> runs;
    for (const auto& v : xs) runs.push_back({{"x", NdArray::from_values<float>(v)}});
    const std::vector<NamedArrays> many = onnx_run_many(path, runs);
    ASSERT_EQ(many.size(), xs.size());
    for (std::size_t k = 0; k < xs.size(); ++k) {
        std::vector<float> expected;
        for (const float v : xs[k]) expected.push_back(-(v > 0 ? v : 0.0f));
        ASSERT_EQ(many[k].size(), 1u) << k;
        EXPECT_EQ(many[k][0].first, "y");
        EXPECT_EQ(many[k][0].second, NdArray::from_values<float>(expected)) << k;
    }
    runs[1] = {{"nope", x}};
    EXPECT_EQ(message_of<RuntimeError>([&] { onnx_run_many(path, runs); }),
              "reference runner onnx_runner.js failed on '" + path.string() +
                  "': exit status 1: onnx_runner: run 2 of 3: the model has no input 'nope' (inputs: x)");
}

// One serving runner for the commands of a validation: each answer and each failure is the
// command's alone, and node starts once (counted by a "node" that notes each start).
TEST(ReferenceRunnerClient, OneServingRunnerAnswersAsEachCommandAlone) {
    try {
        find_reference_runner("onnx_runner.js");
    } catch (const FileNotFoundError& e) {
        GTEST_SKIP() << e.message();
    }
    const std::string node = RunnerConfig{}.node;
    const ProcessResult which = run_process({"sh", "-c", "command -v " + node});
    ASSERT_TRUE(which.ok());
    ScratchDir dir;
    const fs::path path = dir.path() / "relu_neg.onnx";
    {
        std::ofstream out(path, std::ios::binary);
        ASSERT_TRUE(relu_neg_model().SerializeToOstream(&out));
    }
    const testing_support::CountingNode counting(dir.path(), which.stdout_lines().at(0));
    RunnerConfig counted;
    counted.node = counting.path();

    std::vector<NamedArrays> runs;
    for (const std::vector<float>& v : std::vector<std::vector<float>>{{1.0f, -2.0f, 3.0f, 0.5f}, {-1.0f, 4.0f, -0.5f, 7.0f}})
        runs.push_back({{"x", NdArray::from_values<float>(v)}});
    const NdArray x = NdArray::from_values<float>({-1.5f, 0.0f, 2.0f, -0.25f});
    std::vector<NamedArrays> bad = runs;
    bad[1] = {{"nope", x}};
    const fs::path missing = dir.path() / "missing.onnx";
    {
        OnnxRunnerSession session(counted);
        const RunnerModelInfo info = session.info(path);
        const RunnerModelInfo alone = onnx_info(path);
        EXPECT_EQ(info.runtime, alone.runtime);
        EXPECT_TRUE(info.runtime.starts_with("ONNX Runtime ")) << info.runtime;
        ASSERT_EQ(info.inputs.size(), 1u);
        ASSERT_EQ(info.outputs.size(), 1u);
        for (const auto& [a, b] : {std::pair{info.inputs[0], alone.inputs[0]}, std::pair{info.outputs[0], alone.outputs[0]}}) {
            EXPECT_EQ(a.name, b.name);
            EXPECT_EQ(a.shape, b.shape);
            EXPECT_EQ(a.dtype_name, b.dtype_name);
        }
        // Runs of two models and a single run; then failures, after which it still serves.
        for (int pass = 0; pass < 2; ++pass) {
            const std::vector<NamedArrays> many = session.run_many(path, runs);
            const std::vector<NamedArrays> want = onnx_run_many(path, runs);
            ASSERT_EQ(many.size(), want.size());
            for (std::size_t k = 0; k < many.size(); ++k) {
                ASSERT_EQ(many[k].size(), 1u);
                EXPECT_EQ(many[k][0].first, "y");
                EXPECT_EQ(many[k][0].second, want[k][0].second) << k;
            }
            const std::vector<NamedArrays> one = session.run_many(path, {{{"x", x}}});
            ASSERT_EQ(one.size(), 1u);
            EXPECT_EQ(one[0].at(0).second, NdArray::from_values<float>({-0.0f, -0.0f, -2.0f, -0.0f}));
            EXPECT_EQ(message_of<RuntimeError>([&] { session.run_many(path, bad); }),
                      message_of<RuntimeError>([&] { onnx_run_many(path, bad); }));
            EXPECT_EQ(message_of<RuntimeError>([&] { session.run_many(path, {{{"nope", x}}}); }),
                      "reference runner onnx_runner.js failed on '" + path.string() +
                          "': exit status 1: onnx_runner: the model has no input 'nope' (inputs: x)");
            EXPECT_EQ(message_of<RuntimeError>([&] { session.info(missing); }),
                      message_of<RuntimeError>([&] { onnx_info(missing); }));
        }
        EXPECT_EQ(session.starts(), 1u);
    }
    EXPECT_EQ(counting.count(), 1);

    // A runner that dies gives the message of a runner started alone, and the next command starts
    // another.
    RunnerConfig dying;
    dying.node = dir.script("dying.sh", "echo 'Error: boom' >&2; kill -KILL $$").string();
    OnnxRunnerSession session(dying);
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(message_of<RuntimeError>([&] { session.info(path); }),
                  message_of<RuntimeError>([&] { onnx_info(path, dying); }));
    EXPECT_EQ(message_of<RuntimeError>([&] { session.info(path); }),
              "reference runner onnx_runner.js failed on '" + path.string() +
                  "': killed by signal 9 (SIGKILL: Killed): Error: boom");
    EXPECT_EQ(session.starts(), 3u);

    // A runner that ends while idle (killed between two commands) is started again for the next
    // command, which it answers: the command never reached the runner that ended.
    RunnerConfig idle_end;
    idle_end.node = dir.script("idle_end.sh",
                               "read l; printf '%s\\n' '{\"status\": 0, \"stdout\": \"{\\\"runtime\\\": \\\"fake\\\", "
                               "\\\"inputs\\\": [], \\\"outputs\\\": []}\"}'; exit 0")
                        .string();
    OnnxRunnerSession ends(idle_end);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(ends.info(path).runtime, "fake");
        // Time for the runner to end after its answer, before the next command.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(ends.starts(), 3u);
}


// A logger whose debug records are kept as text, one a line.
class KeptLog {
public:
    explicit KeptLog(const std::string& name) : logger_(get_registered_logger(name)) {
        logger_.handlers().clear();
        auto h = std::make_shared<StreamHandler>(&text_);
        h->setFormatter(std::make_shared<Formatter>("%(message)s"));
        logger_.addHandler(h);
        logger_.propagate = false;
        logger_.setLevel(LogLevel::DEBUG);
    }
    Logger& logger() { return logger_; }
    std::string text() const { return text_.str(); }

private:
    Logger& logger_;
    std::ostringstream text_;
};

// What a serving runner writes to standard error after an answer, before it takes the next
// command, is the answered command's: logged under it, never in the next command's failure. A
// runner that marks where each command's messages begin writes some of them after its answer
// (the next command is already sent); one without marks writes them before the next command is
// sent. The messages the last command leaves are logged under it when the session ends.
TEST(ReferenceRunnerClient, ServingRunnerMessagesAfterAnAnswerStayWithItsCommand) {
    ScratchDir dir;
    const fs::path first = dir.path() / "first.onnx";
    const fs::path second = dir.path() / "second.onnx";
    const std::string info = R"('{"status": 0, "stdout": "{\"runtime\": \"fake\", \"inputs\": [], \"outputs\": []}"}')";
    const std::string fails = R"('{"status": 1, "stderr": "onnx_runner: second fails\n"}')";
    // Each command's own message and its answer; after the first command's answer, a moment
    // later, more of its words.
    const auto serving = [&](bool marks) {
        return "n=0\nwhile read -r line; do\n  n=$((n+1))\n" +
               std::string(marks ? "  printf '\\036serve: command %d\\n' \"$n\" >&2\n" : "") +
               "  case \"$line\" in\n"
               "    *first.onnx*) echo 'onnx_runner: reading first' >&2; printf '%s\\n' " + info + "\n" +
               std::string(marks ? "      sleep 0.3\n" : "      sleep 0.1\n") +
               "      echo 'onnx_runner: late words on first' >&2 ;;\n"
               "    *) echo 'onnx_runner: reading second' >&2; printf '%s\\n' " + fails + " ;;\n"
               "  esac\ndone\n";
    };
    for (const bool marks : {true, false}) {
        SCOPED_TRACE(marks ? "marked" : "unmarked");
        KeptLog log(marks ? "test.served.marked" : "test.served.unmarked");
        RunnerConfig config;
        config.program = dir.path() / "onnx_runner.js";
        config.node = dir.script(marks ? "marked.sh" : "unmarked.sh", serving(marks)).string();
        config.logger = &log.logger();
        {
            OnnxRunnerSession session(config);
            EXPECT_EQ(session.info(first).runtime, "fake");
            // The unmarked runner's late words are written before the next command goes (the
            // marked one writes them once that command is sent).
            if (!marks) std::this_thread::sleep_for(300ms);
            EXPECT_EQ(message_of<RuntimeError>([&] { session.info(second); }),
                      "reference runner onnx_runner.js failed on '" + second.string() +
                          "': exit status 1: onnx_runner: reading second | onnx_runner: second fails");
            EXPECT_EQ(session.info(first).runtime, "fake");
            if (!marks) std::this_thread::sleep_for(300ms);
            EXPECT_EQ(session.starts(), 1u);
        }
        const std::string text = log.text();
        const std::string command = "reference run: " + config.node + " " + config.program->string() + " info ";
        const std::string after = "reference runner onnx_runner.js after its answer on '" + first.string() + "' (" +
                                  config.node + " " + config.program->string() + " info " + first.string() + "):\n" +
                                  "  onnx_runner: late words on first\n";
        // The first command's late words come with the second command's log (marked) or before
        // it (unmarked), and the last command's at the end: under the first model each time.
        const std::string second_run = command + second.string() + "\n";
        const std::string want = command + first.string() + "\n  onnx_runner: reading first\n" +
                                 (marks ? second_run + after : after + second_run) +
                                 "  onnx_runner: reading second\n  onnx_runner: second fails\n" + command +
                                 first.string() + "\n  onnx_runner: reading first\n" + after;
        EXPECT_EQ(text, want);
    }
}

// A model without inputs (its output a constant) run several times: each run goes alone, as the
// runner takes the inputs of further runs after "--then"; every run gives the constant.
TEST(ReferenceRunnerClient, RunsOfAModelWithoutInputsEachGiveItsOutputs) {
    try {
        find_reference_runner("onnx_runner.js");
    } catch (const FileNotFoundError& e) {
        GTEST_SKIP() << e.message();
    }
    onnx::ModelProto m;
    m.set_ir_version(8);
    m.add_opset_import()->set_version(13);
    onnx::GraphProto* g = m.mutable_graph();
    g->set_name("g");
    onnx::ValueInfoProto* y = g->add_output();
    y->set_name("y");
    y->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
    y->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_value(3);
    onnx::NodeProto* c = g->add_node();
    c->set_op_type("Constant");
    c->add_output("y");
    onnx::AttributeProto* value = c->add_attribute();
    value->set_name("value");
    value->set_type(onnx::AttributeProto::TENSOR);
    onnx::TensorProto* t = value->mutable_t();
    t->set_data_type(onnx::TensorProto::FLOAT);
    t->add_dims(3);
    for (float v : {1.5f, -2.0f, 4.25f}) t->add_float_data(v);
    ScratchDir dir;
    const fs::path path = dir.path() / "constant.onnx";
    {
        std::ofstream out(path, std::ios::binary);
        ASSERT_TRUE(m.SerializeToOstream(&out));
    }
    const NdArray want = NdArray::from_values<float>({1.5f, -2.0f, 4.25f});
    const std::vector<NamedArrays> runs(3);
    OnnxRunnerSession session;
    for (const auto& got : {onnx_run_many(path, runs), session.run_many(path, runs)}) {
        ASSERT_EQ(got.size(), 3u);
        for (const NamedArrays& run : got) {
            ASSERT_EQ(run.size(), 1u);
            EXPECT_EQ(run[0].first, "y");
            EXPECT_EQ(run[0].second, want);
        }
    }
    EXPECT_EQ(session.starts(), 1u);
}


// y = x + w, w (four floats) kept in the file "w.bin" beside the model.
onnx::ModelProto add_external_model() {
    onnx::ModelProto m = relu_neg_model();
    onnx::GraphProto* g = m.mutable_graph();
    g->clear_node();
    onnx::TensorProto* w = g->add_initializer();
    w->set_name("w");
    w->set_data_type(onnx::TensorProto::FLOAT);
    w->add_dims(4);
    w->set_data_location(onnx::TensorProto::EXTERNAL);
    auto* where = w->add_external_data();
    where->set_key("location");
    where->set_value("w.bin");
    auto* add = g->add_node();
    add->set_op_type("Add");
    add->add_input("x");
    add->add_input("w");
    add->add_output("y");
    return m;
}

// Kept answers come back only for the runner, model and inputs they were given for: each row
// changes one of them and must start the runner and give ONNX Runtime's outputs for it (y = -relu(x),
// or x + w for the model with its weights in a file of their own).
TEST(ReferenceRunnerClient, KeptAnswersComeBackOnlyForTheSameRunnerModelAndInputs) {
    fs::path runner;
    try {
        runner = find_reference_runner("onnx_runner.js");
    } catch (const FileNotFoundError& e) {
        GTEST_SKIP() << e.message();
    }
    const ProcessResult which = run_process({"sh", "-c", "command -v " + RunnerConfig{}.node});
    ASSERT_TRUE(which.ok());
    ScratchDir dir;
    const testing_support::CountingNode counting(dir.path(), which.stdout_lines().at(0));
    const ObjectCache cache(dir.path() / "cache");
    const auto save = [&](const onnx::ModelProto& m, const std::string& name) {
        const fs::path p = dir.path() / name;
        std::ofstream out(p, std::ios::binary);
        EXPECT_TRUE(m.SerializeToOstream(&out));
        return p;
    };
    const fs::path model = save(relu_neg_model(), "relu_neg.onnx");
    onnx::ModelProto renamed_proto = relu_neg_model();
    renamed_proto.mutable_graph()->set_name("other");
    const fs::path renamed = save(renamed_proto, "renamed.onnx");
    // The runner script with other bytes (a comment), loading the same package.
    const fs::path edited = dir.path() / "onnx_runner.js";
    {
        std::ifstream in(fs::canonical(runner), std::ios::binary);
        std::ofstream out(edited, std::ios::binary);
        out << in.rdbuf() << "\n// edited\n";
    }
    fs::create_directory_symlink(fs::canonical(runner).parent_path() / "node_modules", dir.path() / "node_modules");
    const fs::path external = save(add_external_model(), "add_external.onnx");
    const auto write_weights = [&](float v) {
        const float w[4] = {v, v, v, v};
        std::ofstream(dir.path() / "w.bin", std::ios::binary).write(reinterpret_cast<const char*>(w), sizeof w);
    };
    write_weights(1.0f);

    const auto runs_of = [](std::vector<float> v) { return std::vector<NamedArrays>{{{"x", NdArray::from_values<float>(v)}}}; };
    const auto relu_neg = [](std::vector<float> v) {
        for (float& e : v) e = -std::max(e, 0.0f);
        return NdArray::from_values<float>(v);
    };
    const std::vector<float> x = {1.0f, -2.0f, 3.0f, 0.5f};
    std::vector<float> x2 = x;
    x2[3] = -0.5f;
    struct Row {
        const char* what;
        std::function<void()> before;
        fs::path model;
        std::optional<fs::path> program;
        std::vector<float> x;
        NdArray want;
        unsigned kept;  // answers from the cache: the description, the runs
    };
    const std::vector<Row> rows = {
        {"first run", {}, model, {}, x, relu_neg(x), 0},
        {"same again", {}, model, {}, x, relu_neg(x), 2},
        {"one input value other", {}, model, {}, x2, relu_neg(x2), 1},
        {"model of other bytes", {}, renamed, {}, x, relu_neg(x), 0},
        {"runner script of other bytes", {}, model, edited, x, relu_neg(x), 0},
        {"weights in a file", {}, external, {}, x, NdArray::from_values<float>({2.0f, -1.0f, 4.0f, 1.5f}), 0},
        {"that file rewritten", [&] { write_weights(2.0f); }, external, {}, x,
         NdArray::from_values<float>({3.0f, 0.0f, 5.0f, 2.5f}), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.before) row.before();
        RunnerConfig config;
        config.node = counting.path();
        config.program = row.program;
        OnnxRunnerSession session(config);
        session.keep_answers_in(cache.answer_store());
        const int starts = counting.count();
        const RunnerModelInfo info = session.info(row.model);
        ASSERT_EQ(info.inputs.size(), 1u);
        EXPECT_EQ(info.inputs[0].name, "x");
        EXPECT_TRUE(info.runtime.starts_with("ONNX Runtime ")) << info.runtime;
        const std::vector<NamedArrays> got = session.run_many(row.model, runs_of(row.x));
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].size(), 1u);
        EXPECT_EQ(got[0][0].first, "y");
        EXPECT_EQ(got[0][0].second, row.want);
        EXPECT_EQ(counting.count() - starts, row.kept == 2 ? 0 : 1);
        EXPECT_EQ(session.cache_hits(), row.kept);
    }

    // A failing command is not kept: it fails again, with the runner's message, and starts it again.
    for (int k = 0; k < 2; ++k) {
        RunnerConfig config;
        config.node = counting.path();
        OnnxRunnerSession session(config);
        session.keep_answers_in(cache.answer_store());
        const int starts = counting.count();
        try {
            session.run_many(model, {{{"nope", NdArray::from_values<float>(x)}}});
            ADD_FAILURE() << "a run with an unknown input name gave outputs";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("reference runner onnx_runner.js failed on"), std::string::npos) << e.what();
        }
        EXPECT_EQ(counting.count() - starts, 1);
        EXPECT_EQ(session.cache_hits(), 0u);
    }
}

// ONNX Runtime writes a session file into the temporary folder at each start unless its telemetry
// is off; the runner turns it off, so that a runner's start (a test's, a validation's) leaves the
// folder as it found it, for a description, a run and a serving runner alike.
TEST(ReferenceRunnerClient, TheOnnxRunnerLeavesNothingInTheTemporaryFolder) {
    fs::path runner;
    try {
        runner = find_reference_runner("onnx_runner.js");
    } catch (const FileNotFoundError& e) {
        GTEST_SKIP() << e.message();
    }
    ScratchDir dir, tmp;
    const fs::path model = dir.path() / "relu_neg.onnx";
    {
        std::ofstream out(model, std::ios::binary);
        ASSERT_TRUE(relu_neg_model().SerializeToOstream(&out));
    }
    save_npy(dir.path() / "x.npy", NdArray::from_values<float>({1.0f, -2.0f, 3.0f, 0.5f}));
    ProcessOptions options;
    options.env = {{"TMPDIR", tmp.path().string()}};
    const std::string node = RunnerConfig{}.node;
    struct Command {
        const char* what;
        std::vector<std::string> argv;
        std::string input;
    };
    const std::vector<Command> commands = {
        {"info", {node, runner.string(), "info", model.string()}, ""},
        {"run",
         {node, runner.string(), "run", model.string(), "--input", "x=" + (dir.path() / "x.npy").string(),
          "--output-dir", (dir.path() / "out").string()},
         ""},
        {"serve", {node, runner.string(), "serve"}, "[\"info\", \"" + model.string() + "\"]\n"},
    };
    for (const Command& c : commands) {
        SCOPED_TRACE(c.what);
        ProcessOptions o = options;
        if (!c.input.empty()) o.stdin_bytes = c.input;
        const ProcessResult r = run_process(c.argv, o);
        EXPECT_TRUE(r.ok()) << r.status_text() << "\n" << r.stderr_data;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{});
        for (const auto& e : fs::directory_iterator(tmp.path())) fs::remove_all(e.path());
    }
}

// A Dense model (3 -> 2) handed over as a folder; `activation` "linear" or "relu".
void write_dense_folder(const fs::path& dir, const std::vector<float>& kernel, const std::string& activation) {
    fs::create_directories(dir);
    std::ofstream(dir / "model.json")
        << R"({"keras_version": "2.13.1", "weights": {"dense": ["kernel", "bias"]}, "config": {"class_name": )"
        << R"("Sequential", "config": {"name": "s", "layers": [{"class_name": "InputLayer", "config": )"
        << R"({"name": "in", "batch_input_shape": [null, 3]}}, {"class_name": "Dense", "config": {"name": "dense", )"
        << R"("units": 2, "use_bias": true, "activation": ")" << activation << R"("}}]}}})";
    save_npz(dir / "weights.npz", {{"kernel", NdArray::from_values<float>(kernel).reshape({3, 2})},
                                   {"bias", NdArray::from_values<float>({0.5f, -1.0f})}});
}

// The Keras reference keeps its answers in the store it is given: the same script, model bytes and
// inputs again start no interpreter (a copy of the model elsewhere included); another input value,
// another kernel, another activation, another script, another sample count or the layer outputs in
// place of the model's run the script and give its new values, worked out by hand (x W + b).
// Failures are not kept.
TEST(ReferenceRunnerClient, KerasAnswersComeBackOnlyForTheSameScriptModelAndInputs) {
    fs::path script;
    try {
        script = fs::canonical(find_reference_runner("keras_reference.py"));
    } catch (const FileNotFoundError& e) {
        GTEST_SKIP() << e.message();
    }
    if (!run_process({"/usr/bin/python3", "-c", "import numpy, h5py"}).ok()) GTEST_SKIP() << "no numpy or h5py";
    ScratchDir dir;
    const ObjectCache cache(dir.path() / "cache");
    // The script run by a wrapper that notes each start; `edited` differs by a comment only.
    const fs::path starts = dir.path() / "starts";
    const auto wrapper = [&](const std::string& name, const std::string& extra) {
        const fs::path p = dir.path() / name;
        std::ofstream(p) << "import runpy, sys\nopen('" << starts.string() << "', 'a').write('x')\nsys.argv[0] = '"
                         << script.string() << "'\nrunpy.run_path(sys.argv[0], run_name='__main__')\n" << extra;
        return p;
    };
    const fs::path counting = wrapper("counting.py", ""), edited = wrapper("edited.py", "# edited\n");
    const auto count = [&] {
        std::error_code ec;
        const auto n = fs::file_size(starts, ec);
        return ec ? 0 : int(n);
    };
    const std::vector<float> w = {1, 0, 0, 1, 1, 1}, w2 = {2, 0, 0, 2, 2, 2};
    write_dense_folder(dir.path() / "m", w, "linear");
    write_dense_folder(dir.path() / "copy", w, "linear");
    write_dense_folder(dir.path() / "w2", w2, "linear");
    write_dense_folder(dir.path() / "relu", w, "relu");
    write_dense_folder(dir.path() / "bad", w, "no_such_activation");
    const auto x = [](std::vector<float> v) { return NdArray::from_values<float>(v).reshape({std::int64_t(v.size() / 3), 3}); };
    const auto y = [](std::vector<float> v) { return NdArray::from_values<float>(v).reshape({std::int64_t(v.size() / 2), 2}); };
    struct Row {
        const char* what;
        const char* model;
        fs::path program;
        NdArray input;
        bool layers;
        NdArray want;
        int started;
    };
    const std::vector<Row> rows = {
        {"first run", "m", counting, x({1, 2, 3}), false, y({4.5f, 4.0f}), 1},
        {"same again", "m", counting, x({1, 2, 3}), false, y({4.5f, 4.0f}), 0},
        {"a copy of the model elsewhere", "copy", counting, x({1, 2, 3}), false, y({4.5f, 4.0f}), 0},
        {"one input value other", "m", counting, x({1, -5, 0}), false, y({1.5f, -6.0f}), 1},
        {"other kernel", "w2", counting, x({1, 2, 3}), false, y({8.5f, 9.0f}), 1},
        {"other activation", "relu", counting, x({1, -5, 0}), false, y({1.5f, 0.0f}), 1},
        {"script of other bytes", "m", edited, x({1, 2, 3}), false, y({4.5f, 4.0f}), 1},
        {"two samples", "m", counting, x({1, 2, 3, 1, -5, 0}), false, y({4.5f, 4.0f, 1.5f, -6.0f}), 1},
        {"the layers' outputs", "m", counting, x({1, 2, 3}), true, y({4.5f, 4.0f}), 1},
        {"the layers' outputs again", "m", counting, x({1, 2, 3}), true, y({4.5f, 4.0f}), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RunnerConfig config;
        config.program = row.program;
        config.answers = cache.answer_store();
        const int before = count();
        const fs::path model = dir.path() / row.model;
        const std::int64_t samples = row.input.dim(0);
        if (row.layers) {
            const auto got = keras_run_all_layers(model, {row.input}, samples, config);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].first, 1u);  // the Dense layer's place in the layer list
            EXPECT_EQ(got[0].second.to_doubles(), row.want.to_doubles());
        } else {
            const NamedArrays got = keras_run_samples(model, {row.input}, samples, config);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].first, "dense");
            EXPECT_EQ(got[0].second.to_doubles(), row.want.to_doubles());
        }
        EXPECT_EQ(count() - before, row.started);
    }
    for (int k = 0; k < 2; ++k) {
        RunnerConfig config;
        config.program = counting;
        config.answers = cache.answer_store();
        const int before = count();
        const std::string message =
            message_of<RuntimeError>([&] { keras_run(dir.path() / "bad", {x({1, 2, 3})}, config); });
        EXPECT_TRUE(message.starts_with("reference runner keras_reference.py failed on '" + (dir.path() / "bad").string() +
                                        "': exit status 1"))
            << message;
        EXPECT_EQ(count() - before, 1);
    }
}

}  // namespace
}  // namespace corvane
