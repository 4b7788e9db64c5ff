// Gathers and scatters end to end: the glow GATHER model against its recorded outputs and
// TensorFlow Lite Micro's on three seeded inputs; one-operator GATHER, GATHER_ND, SCATTER_ND and
// stepped STRIDED_SLICE models (written with flatc, float and int8) against numpy and, where its
// runner can run them, the framework's bytes; an index outside its axis from a model input stops
// the run with the network's error; gathers the kernel cannot run stop by name with nothing
// written; and ONNX embedding lookups at a batch above one against ONNX Runtime.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/int8_models.hpp"
#include "e2e/generate/onnx_tie_runs.hpp"
#include "e2e/onnx_model_runs.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/support/error_text.hpp"

namespace unity_test_e2e_gather {

namespace fs = std::filesystem;
using namespace generate_jobs;
using int8_models::f32;
using int8_models::i32_constant;
using int8_models::Int8Case;
using int8_models::Operand;
using int8_models::q8;

namespace {

const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);
const fs::path kTflm = kModels.parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

std::string gather_options(int axis) {
    return R"("builtin_options_type": "GatherOptions", "builtin_options": {"axis": )" + std::to_string(axis) +
           R"(, "batch_dims": 0})";
}

// Every interface's host program of the model `name` runs on `input` and prints `want` first;
// `check_c` looks at the generated C of each.
void expect_jobs_print(const std::vector<Job>& jobs, const std::string& name, const fs::path& input,
                       const std::string& want, const std::function<void(const std::string&)>& check_c) {
    for (const Job& job : jobs) {
        if (job.name != name) continue;
        SCOPED_TRACE(job.name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
        ASSERT_TRUE(job.why.empty() && !job.unsupported) << job.said.substr(0, 600) << job.why.substr(0, 600);
        const Shell ran = sh(quoted(job.out / "host") + " " + quoted(input));
        ASSERT_EQ(ran.status, 0) << ran.out;
        EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')), want);
        check_c(slurp(job.out / "network.c") + slurp(job.out / "network_lite.c"));
    }
}

std::string hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// A host program that runs the network once and prints the run's answer, the error type and
// the first output's bytes.
const char* const kErrorMain = R"(#include <stdio.h>
#include "network.h"
static unsigned char pool0[AI_NETWORK_ACTIVATIONS_SIZE + 16] __attribute__((aligned(16)));
int main(int argc, char** argv) {
    ai_handle net = NULL, pools[1];
    ai_size sizes[1];
    ai_u16 n_in = 0, n_out = 0, i;
    ai_buffer *in, *out;
    ai_i32 batches;
    pools[0] = pool0;
    sizes[0] = AI_NETWORK_ACTIVATIONS_0_SIZE;
    if (network_create(&net).type != AI_ERROR_NONE) return 2;
    if (!network_init(net, pools, sizes, AI_NETWORK_ACTIVATIONS_COUNT, NULL, 0)) return 3;
    in = network_inputs(net, &n_in);
    if (argc != n_in + 1) return 4;
    for (i = 0; i < n_in; ++i) {
        FILE* f = fopen(argv[i + 1], "rb");
        if (!f) return 5;
        if (fread(in[i].data, 1, in[i].byte_size, f) != in[i].byte_size) return 6;
        fclose(f);
    }
    out = network_outputs(net, &n_out);
    for (i = 0; i < out[0].byte_size; ++i) ((unsigned char*)out[0].data)[i] = 0xA5;
    batches = network_run(net, NULL, NULL);
    printf("run %d error %x\n", (int)batches, (unsigned)network_get_error(net).type);
    for (i = 0; i < out[0].byte_size; ++i) printf("%02x", ((const unsigned char*)out[0].data)[i]);
    printf("\n");
    return 0;
}
)";

}  // namespace

// gather_nd's data [2, 3, 4] and coordinates [2, 3] have a leading size of 2 that the gather
// indexes: read as a batch, the model was refused ("has a batch of 2").
TEST(GatherModels, GlowGathersGiveTheirRecordedAndTheFrameworksOutputs) {
    const fs::path glow = kModels / "tflite" / "glow-ops";
    if (!fs::exists(glow / "gather_axis1.tflite") || !fs::exists(kModels / "reference" / "glow-ops"))
        GTEST_SKIP() << "no shared glow models";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    struct Model {
        std::string name;
        std::string in_code;  // a line the network's C must hold
    };
    // Along the batch: the width of a view of the data, the reshapes around it sharing its buffers.
    const std::vector<Model> models = {{"gather_axis0", "{ &gather_0_in_view_output, 0, 500 }"},
                                       {"gather_axis1", ".axis = 3"},  // H
                                       {"gather_nd", "gathernd_0_dims_data[] = { 2, 3, 4 }"}};  // the whole data, no batch
    const fs::path work = fresh_scratch("gather_glow");
    std::vector<Job> jobs;
    for (const Model& m : models)
        add_jobs(jobs, m.name, glow / (m.name + ".tflite"), work);
    generate_and_build(jobs, work);
    for (const Model& m : models)
        for (const std::string k : {"0", "1"})
            std::ofstream(work / (m.name + ".in" + k + ".bin"), std::ios::binary)
                << slurp(glow / (m.name + ".inp" + k)).substr(1);
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const Job& job = jobs[j];
        const Model& m = models[j / 2];
        const fs::path ref = kModels / "reference" / "glow-ops" / m.name;
        SCOPED_TRACE(m.name + (job.legacy ? ", legacy interface" : ", lite interface"));
        ASSERT_TRUE(job.why.empty() && !job.unsupported) << job.said.substr(0, 600) << job.why.substr(0, 600);
        EXPECT_NE(slurp(job.out / "network.c").find(m.in_code), std::string::npos);
        const Shell ran = sh(quoted(job.out / "host") + " " + quoted(work / (m.name + ".in0.bin")) + " " +
                             quoted(work / (m.name + ".in1.bin")));
        ASSERT_EQ(ran.status, 0) << ran.out;
        EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')), hex(slurp(glow / (m.name + ".out0")).substr(1)));
        for (int seed = 1; seed <= 3; ++seed) {
            const std::string s = "s" + std::to_string(seed);
            const Shell r = sh(quoted(job.out / "host") + " " + quoted(ref / (s + ".in0.bin")) + " " +
                               quoted(ref / (s + ".in1.bin")));
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out.substr(0, r.out.find('\n')), hex(slurp(ref / (s + ".out0.bin")))) << s;
        }
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

TEST(GatherModels, OneOperatorGathersAreNumpysTakeAndTheFrameworksBytes) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const Operand s8 = q8({1, 5, 4, 6}, 0.05, -3);
    auto s8_out = [](std::vector<int> shape) { return q8(std::move(shape), 0.05, -3); };
    struct Case {
        Int8Case model;
        std::string numpy;  // of x, the input
        // A scalar index off the channel axis: the gather keeps the axis (size 1) and a reshape
        // behind it gives the model's output shape.
        bool behind_reshape = false;
        // An axis the kernel does not gather along: the kernel's gather along a view of the data.
        bool viewed = false;
    };
    const std::vector<Case> cases = {
        {{"h_1d_s8", "GATHER", {s8, i32_constant({3}, {4, 0, 2})}, s8_out({1, 3, 4, 6}), gather_options(1)},
         "np.take(x, [4, 0, 2], axis=1)"},
        {{"w_2d_s8", "GATHER", {s8, i32_constant({2, 2}, {3, 3, 1, 0})}, s8_out({1, 5, 2, 2, 6}), gather_options(2)},
         "np.take(x, [[3, 3], [1, 0]], axis=2)"},
        {{"ch_1d_s8", "GATHER", {s8, i32_constant({4}, {5, 0, 5, 2})}, s8_out({1, 5, 4, 4}), gather_options(-1)},
         "np.take(x, [5, 0, 5, 2], axis=-1)"},
        {{"ch_2d_s8", "GATHER", {s8, i32_constant({1, 3}, {1, 4, 2})}, s8_out({1, 5, 4, 1, 3}), gather_options(3)},
         "np.take(x, [[1, 4, 2]], axis=3)"},
        {{"h_1d_f32", "GATHER", {f32({1, 5, 4, 6}), i32_constant({2}, {1, 3})}, f32({1, 2, 4, 6}), gather_options(1)},
         "np.take(x, [1, 3], axis=1)"},
        {{"w_3d_f32", "GATHER", {f32({1, 3, 7}), i32_constant({2}, {6, 0})}, f32({1, 3, 2}), gather_options(2)},
         "np.take(x, [6, 0], axis=2)"},
        // GATHER_ND: pairs of coordinates of the first two dimensions take rows of the last.
        {{"nd_pairs_s8", "GATHER_ND", {q8({1, 3, 4}, 0.05, -3), i32_constant({1, 3, 2}, {0, 2, 0, 0, 0, 2})},
          s8_out({1, 3, 4})},
         "x[tuple(np.moveaxis(np.array([[[0, 2], [0, 0], [0, 2]]]), -1, 0))]"},
        // Scalar indices remove the axis.
        {{"h_scalar_s8", "GATHER", {s8, i32_constant({}, {3})}, s8_out({1, 4, 6}), gather_options(1)},
         "np.take(x, 3, axis=1)", true},
        {{"w_scalar_f32", "GATHER", {f32({1, 5, 4, 6}), i32_constant({}, {0})}, f32({1, 5, 6}), gather_options(2)},
         "np.take(x, 0, axis=2)", true},
        {{"w_scalar_3d_s8", "GATHER", {q8({1, 3, 7}, 0.05, -3), i32_constant({}, {6})}, s8_out({1, 3}), gather_options(-1)},
         "np.take(x, 6, axis=-1)"},
        {{"ch_scalar_s8", "GATHER", {s8, i32_constant({}, {5})}, s8_out({1, 5, 4}), gather_options(3)},
         "np.take(x, 5, axis=3)"},
        {{"nd_elements_f32", "GATHER_ND", {f32({1, 3, 4}), i32_constant({1, 2, 3}, {0, 1, 3, 0, 2, 0})}, f32({1, 2})},
         "x[tuple(np.moveaxis(np.array([[[0, 1, 3], [0, 2, 0]]]), -1, 0))]"},
        // The batch, an axis the kernel does not gather along: the kernel's gather along a view of the data.
        {{"n_f32", "GATHER", {f32({1, 5, 4, 6}), i32_constant({3}, {0, 0, 0})}, f32({3, 5, 4, 6}), gather_options(0)},
         "np.take(x, [0, 0, 0], axis=0)", false, true},
        {{"n_2d_s8", "GATHER", {s8, i32_constant({2, 1}, {0, 0})}, s8_out({2, 1, 5, 4, 6}), gather_options(0)},
         "np.take(x, [[0], [0]], axis=0)", false, true},
        {{"n_scalar_f32", "GATHER", {f32({1, 5, 4, 6}), i32_constant({}, {0})}, f32({5, 4, 6}), gather_options(0)},
         "np.take(x, 0, axis=0)", false, true},
    };
    const fs::path work = fresh_scratch("gather_ops");
    std::vector<Job> jobs;
    std::string script = "import numpy as np\n";
    for (const Case& c : cases) {
        corvane::testing_support::write_bytes(work / (c.model.name + ".tflite"),
                                              corvane::testing_support::tflite_from_json(int8_models::model_json(c.model)));
        const Operand& in = c.model.inputs[0];
        const fs::path input = work / (c.model.name + ".in.bin");
        corvane::testing_support::write_bytes(input, int8_models::input_bytes(in, 0, 0.0));
        std::string shape;
        for (int d : in.shape) shape += std::to_string(d) + ",";
        script += "x = np.fromfile('" + input.string() + "', dtype=np." + (in.type == "FLOAT32" ? "float32" : "int8") +
                  ").reshape((" + shape + "))\nprint(np.ascontiguousarray(" + c.numpy + ").tobytes().hex())\n";
        add_jobs(jobs, c.model.name, work / (c.model.name + ".tflite"), work);
    }
    std::vector<std::string> want;
    ASSERT_TRUE(reference_lines(work, script, want));
    ASSERT_EQ(want.size(), cases.size());
    generate_and_build(jobs, work);
    const bool tflm = fs::exists(kTflm);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string& name = cases[i].model.name;
        const fs::path input = work / (name + ".in.bin");
        // The framework's own bytes where its runner is at hand: the int8 gathers must be its codes.
        if (tflm && (cases[i].model.inputs[0].type == "INT8" || cases[i].viewed)) {
            const FrameworkRun fw = framework_run(kTflm, work / (name + ".tflite"), input);
            ASSERT_EQ(fw.status, 0) << fw.out;
            EXPECT_EQ(fw.line, want[i]) << name << ": numpy and the framework differ";
        }
        expect_jobs_print(jobs, name, input, want[i], [&](const std::string& c_text) {
            EXPECT_NE(c_text.find("forward_gather"), std::string::npos);
            EXPECT_EQ(c_text.find("_out_reshape") != std::string::npos, cases[i].behind_reshape);
            EXPECT_EQ(c_text.find("_in_view") != std::string::npos, cases[i].viewed);
        });
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// Strided slices with steps other than 1 run as gathers: numpy's slices of the same inputs, and
// for int8 the framework's bytes.
TEST(GatherModels, StridedSlicesWithStepsRunAsGathers) {
    auto strided = [](const std::string& name, const Operand& in, std::vector<std::int32_t> begin,
                      std::vector<std::int32_t> end, std::vector<std::int32_t> strides, Operand out, int begin_mask,
                      int end_mask) {
        const int r = int(begin.size());
        return Int8Case{name, "STRIDED_SLICE",
                        {in, i32_constant({r}, begin), i32_constant({r}, end), i32_constant({r}, strides)},
                        std::move(out),
                        R"("builtin_options_type": "StridedSliceOptions", "builtin_options": {"begin_mask": )" +
                            std::to_string(begin_mask) + R"(, "end_mask": )" + std::to_string(end_mask) + "}"};
    };
    const Operand s8 = q8({1, 6, 5, 4}, 0.05, -3);
    const std::vector<std::pair<Int8Case, std::string>> cases = {
        {strided("step2_ch_s8", s8, {0, 0, 0, 0}, {1, 6, 5, 4}, {1, 1, 1, 2}, q8({1, 6, 5, 2}, 0.05, -3), 0, 0),
         "x[..., ::2]"},
        {strided("reverse_w_s8", s8, {0, 0, -1, 0}, {1, 6, 0, 4}, {1, 1, -1, 1}, q8({1, 6, 5, 4}, 0.05, -3), 0, 0b0100),
         "x[:, :, ::-1]"},
        {strided("steps_hw_f32", f32({1, 6, 5, 4}), {0, 1, 4, 0}, {1, 6, 0, 3}, {1, 2, -2, 1}, f32({1, 3, 2, 3}), 0, 0),
         "x[:, 1:6:2, 4:0:-2, 0:3]"},
    };
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const fs::path work = fresh_scratch("gather_strided");
    std::vector<Job> jobs;
    std::string script = "import numpy as np\n";
    for (const auto& [model, numpy] : cases) {
        corvane::testing_support::write_bytes(work / (model.name + ".tflite"),
                                              corvane::testing_support::tflite_from_json(int8_models::model_json(model)));
        const Operand& in = model.inputs[0];
        const fs::path input = work / (model.name + ".in.bin");
        corvane::testing_support::write_bytes(input, int8_models::input_bytes(in, 0, 0.0));
        script += "x = np.fromfile('" + input.string() + "', dtype=np." + (in.type == "FLOAT32" ? "float32" : "int8") +
                  ").reshape((1, 6, 5, 4))\nprint(np.ascontiguousarray(" + numpy + ").tobytes().hex())\n";
        add_jobs(jobs, model.name, work / (model.name + ".tflite"), work);
    }
    std::vector<std::string> want;
    ASSERT_TRUE(reference_lines(work, script, want));
    ASSERT_EQ(want.size(), cases.size());
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string& name = cases[i].first.name;
        const fs::path input = work / (name + ".in.bin");
        if (fs::exists(kTflm) && cases[i].first.inputs[0].type == "INT8") {
            const FrameworkRun fw = framework_run(kTflm, work / (name + ".tflite"), input);
            ASSERT_EQ(fw.status, 0) << fw.out;
            EXPECT_EQ(fw.line, want[i]) << name << ": numpy and the framework differ";
        }
        expect_jobs_print(jobs, name, input, want[i], [](const std::string& c) {
            EXPECT_NE(c.find("forward_gather"), std::string::npos);
            EXPECT_EQ(c.find("forward_slice"), std::string::npos);
        });
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// One-operator SCATTER_ND models: the framework adds every update into a zeroed output, so
// updates naming one place twice sum; the output is zeros + numpy's add.at, and the framework's
// own bytes where its runner is at hand. The scatter adds into a zero data input of its own.
TEST(GatherModels, OneOperatorScattersSumTheirUpdatesAsTheFrameworkDoes) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    struct Case {
        Int8Case model;
        std::string indices;  // numpy, of the same values
        std::vector<int> shape;
    };
    auto scatter = [](const std::string& name, Operand updates, std::vector<int> ishape, std::vector<std::int32_t> idx,
                      std::vector<int> shape, Operand out) {
        return Int8Case{name, "SCATTER_ND",
                        {i32_constant(ishape, idx), std::move(updates), i32_constant({int(shape.size())}, shape)},
                        std::move(out)};
    };
    const std::vector<Case> cases = {
        // Coordinates of one dimension: rows; the first and the third name the same row.
        {scatter("rows_f32", f32({1, 3, 3, 2}), {1, 3, 1}, {0, 0, 0}, {1, 3, 2}, f32({1, 3, 2})), "[[[0], [0], [0]]]",
         {1, 3, 2}},
        // Two dimensions, one place named twice.
        {scatter("pairs_f32", f32({1, 3, 3}), {1, 3, 2}, {0, 1, 0, 3, 0, 1}, {1, 4, 3}, f32({1, 4, 3})),
         "[[[0, 1], [0, 3], [0, 1]]]", {1, 4, 3}},
        {scatter("pairs_s8", q8({1, 3, 3}, 0.05, 0), {1, 3, 2}, {0, 2, 0, 0, 0, 2}, {1, 4, 3}, q8({1, 4, 3}, 0.05, 0)),
         "[[[0, 2], [0, 0], [0, 2]]]", {1, 4, 3}},
        {scatter("elements_s8", q8({1, 4}, 0.05, 0), {1, 4, 3}, {0, 1, 2, 0, 3, 0, 0, 1, 2, 0, 0, 0}, {1, 4, 3},
                 q8({1, 4, 3}, 0.05, 0)),
         "[[[0, 1, 2], [0, 3, 0], [0, 1, 2], [0, 0, 0]]]", {1, 4, 3}},
    };
    const fs::path work = fresh_scratch("scatter_ops");
    std::vector<Job> jobs;
    std::string script = "import numpy as np\n";
    for (const Case& c : cases) {
        corvane::testing_support::write_bytes(work / (c.model.name + ".tflite"),
                                              corvane::testing_support::tflite_from_json(int8_models::model_json(c.model)));
        const Operand& in = c.model.inputs[1];
        const fs::path input = work / (c.model.name + ".in.bin");
        corvane::testing_support::write_bytes(input, int8_models::input_bytes(in, 0, 0.0));
        std::string ushape, shape;
        for (int d : in.shape) ushape += std::to_string(d) + ",";
        for (int d : c.shape) shape += std::to_string(d) + ",";
        const std::string dtype = in.type == "FLOAT32" ? "np.float32" : "np.int8";
        script += "u = np.fromfile('" + input.string() + "', dtype=" + dtype + ").reshape((" + ushape +
                  "))\ni = np.array(" + c.indices + ")\nx = np.zeros((" + shape + "), dtype=" + dtype +
                  ")\nnp.add.at(x, tuple(np.moveaxis(i, -1, 0)), u)\nprint(x.tobytes().hex())\n";
        add_jobs(jobs, c.model.name, work / (c.model.name + ".tflite"), work);
    }
    std::vector<std::string> want;
    ASSERT_TRUE(reference_lines(work, script, want));
    ASSERT_EQ(want.size(), cases.size());
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string& name = cases[i].model.name;
        const fs::path input = work / (name + ".in.bin");
        if (fs::exists(kTflm)) {
            const FrameworkRun fw = framework_run(kTflm, work / (name + ".tflite"), input);
            if (fw.status == 0) {
                EXPECT_EQ(fw.line, want[i]) << name << ": numpy and the framework differ";
            }
        }
        // The scatter reads its zero data as the ONNX operator's first input.
        expect_jobs_print(jobs, name, input, want[i], [](const std::string& c_text) {
            EXPECT_NE(c_text.find("scatternd_0_layer_in[] = { &placeholder_scatter_nd1, "), std::string::npos);
        });
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// The indices come from a model input: one outside the axis makes the run return 0 with the
// network's layer error, and the output keeps what the caller left there; along the batch too
// (the kernel's gather along a view of the data checks the batch's size).
TEST(GatherModels, AnIndexOutsideTheAxisStopsTheRunWithTheNetworksError) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const fs::path work = fresh_scratch("gather_oob");
    struct Row {
        Int8Case model;
        std::vector<std::int32_t> good, high, negative;
        int out_bytes;
    };
    const std::vector<Row> rows = {
        {{"oob", "GATHER", {f32({1, 4, 3}), {{1, 3}, "INT32"}}, f32({1, 1, 3, 3}), gather_options(1)},
         {3, 0, 1}, {0, 1, 4}, {0, -1, 2}, 36},
        {{"oob_n", "GATHER", {f32({1, 4, 3}), {{1, 3}, "INT32"}}, f32({1, 3, 4, 3}), gather_options(0)},
         {0, 0, 0}, {0, 1, 0}, {0, 0, -1}, 144},
    };
    auto indices = [&](const std::string& file, std::vector<std::int32_t> v) {
        std::string b(reinterpret_cast<const char*>(v.data()), v.size() * 4);
        std::ofstream(work / file, std::ios::binary) << b;
    };
    for (const Row& row : rows) {
        const Int8Case& model = row.model;
        const std::string& name = model.name;
        corvane::testing_support::write_bytes(work / (name + ".tflite"),
                                              corvane::testing_support::tflite_from_json(int8_models::model_json(model)));
        corvane::testing_support::write_bytes(work / (name + "_x.bin"), int8_models::input_bytes(model.inputs[0], 0, 0.0));
        indices(name + "_good.bin", row.good);
        indices(name + "_high.bin", row.high);
        indices(name + "_negative.bin", row.negative);
        for (const bool legacy : {true, false}) {
            SCOPED_TRACE(name + (legacy ? " legacy interface" : " lite interface"));
            const fs::path out = work / (name + (legacy ? "_legacy" : "_lite"));
            const Shell gen = sh("cd " + quoted(work) + " && " + quoted(CORVANE_PROGRAM) + " generate -m " +
                                 quoted(work / (name + ".tflite")) + " --target pelmoh7 -o " + quoted(out) +
                                 (legacy ? " --c-api legacy" : "") + " 2>&1");
            ASSERT_EQ(gen.status, 0) << gen.out;
            // The usual strict build, with the main above in place of the usual one.
            const std::string command = build_host_command(out);
            std::ofstream(out / "host_main.c") << kErrorMain;
            const Shell built = sh(command);
            ASSERT_EQ(built.status, 0) << built.out;
            // The same program with the sanitizers, the library instrumented too: a read or write
            // outside a tensor would stop it.
            std::string checked = build_host_command(out, "-fsanitize=address,undefined -fno-sanitize-recover=all -g");
            std::ofstream(out / "host_main.c") << kErrorMain;  // the command wrote the usual main again
            const std::string archive = std::string("'") + CORVANE_RT_LIBRARY + "'";
            ASSERT_NE(checked.find(archive), std::string::npos);
            checked.replace(checked.find(archive), archive.size(), std::string("'") + CORVANE_RT_SANITIZED_LIBRARY + "'");
            checked.replace(checked.find(quoted(out / "host")), quoted(out / "host").size(), quoted(out / "host_checked"));
            const Shell built_checked = sh(checked);
            ASSERT_EQ(built_checked.status, 0) << checked << "\n" << built_checked.out;
            std::string a5;
            for (int k = 0; k < row.out_bytes; ++k) a5 += "a5";
            const fs::path x = work / (name + "_x.bin");
            const Shell good = sh(quoted(out / "host") + " " + quoted(x) + " " + quoted(work / (name + "_good.bin")));
            EXPECT_EQ(good.out.substr(0, good.out.find('\n')), "run 1 error 0");
            for (const std::string bad : {"_high.bin", "_negative.bin"})
                for (const char* program : {"host", "host_checked"}) {
                    const Shell ran = sh(quoted(out / program) + " " + quoted(x) + " " + quoted(work / (name + bad)));
                    ASSERT_EQ(ran.status, 0) << program << ": " << ran.out;
                    EXPECT_EQ(ran.out, "run 0 error 40\n" + a5 + "\n") << program << " " << bad;
                }
        }
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// What the kernel cannot run stops the generation by name, with the refusals' exit status and no
// network file.
TEST(GatherModels, GathersTheKernelCannotRunStopByName) {
    const fs::path work = fresh_scratch("gather_refused");
    struct Refused {
        fs::path model;
        std::string said;
    };
    std::vector<Refused> cases;
    auto flat = [&](const Int8Case& c, std::string said) {
        corvane::testing_support::write_bytes(work / (c.name + ".tflite"),
                                              corvane::testing_support::tflite_from_json(int8_models::model_json(c)));
        cases.push_back({work / (c.name + ".tflite"), std::move(said)});
    };
    // The output's scale differs from the data's: moving the codes would change the values.
    flat({"rescaled", "GATHER", {q8({1, 4, 3}, 0.05, -3), i32_constant({2}, {1, 0})}, q8({1, 2, 3}, 0.1, 0),
          gather_options(1)},
         "differ; moving the codes would change their values");
    flat({"batch_dims", "GATHER", {f32({1, 4, 3}), i32_constant({1, 2}, {1, 0})}, f32({1, 2, 3}),
          R"("builtin_options_type": "GatherOptions", "builtin_options": {"axis": 1, "batch_dims": 1})"},
         "NOT IMPLEMENTED: BatchDims > 0 is not handled");
    flat({"axis_outside", "GATHER", {f32({1, 4, 3}), i32_constant({2}, {1, 0})}, f32({1, 2, 3}), gather_options(3)},
         "Gather gather_0: axis 3 is outside the data's 3 dimensions");
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.model.string());
        const fs::path out = work / (c.model.stem().string() + "_out");
        const Shell ran = sh("cd " + quoted(work) + " && " + quoted(CORVANE_PROGRAM) + " generate -m " + quoted(c.model) +
                             " --target pelmoh7 -o " + quoted(out) + " 2>&1");
        EXPECT_NE(ran.status, 0);
        EXPECT_NE(ran.out.find(corvane::testing_support::with_model_file(c.said, c.model.string())), std::string::npos) << ran.out;
        EXPECT_FALSE(fs::exists(out / "network.c"));
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// Four int8 GATHERs of one input, scalar indices 3, 1, 0, 2 along W, each a graph output: one
// split and a reshape per position in the code, every output numpy's take and the framework's
// bytes, through both interfaces.
TEST(GatherModels, ScalarGathersOfEveryPositionRunAsOneSplit) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const std::vector<int> positions = {3, 1, 0, 2};
    const std::string q = R"("quantization": {"scale": [0.05], "zero_point": [-3]})";
    std::string tensors = R"({"name": "x", "type": "INT8", "shape": [1, 3, 4, 2], )" + q + "}";
    std::string buffers = "{}", ops, outs;
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const int t = int(1 + 2 * k);
        buffers += R"(, {"data": [)" + std::to_string(positions[k]) + ", 0, 0, 0]}";
        tensors += R"(, {"name": "i)" + std::to_string(k) + R"(", "type": "INT32", "shape": [], "buffer": )" +
                   std::to_string(k + 1) + "}";
        tensors += R"(, {"name": "g)" + std::to_string(k) + R"(", "type": "INT8", "shape": [1, 3, 2], )" + q + "}";
        ops += std::string(k ? ", " : "") + R"({"opcode_index": 0, "inputs": [0, )" + std::to_string(t) +
               R"(], "outputs": [)" + std::to_string(t + 1) + "], " + gather_options(2) + "}";
        outs += std::string(k ? ", " : "") + std::to_string(t + 1);
    }
    const std::string json = R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 36, "builtin_code": )"
                             R"("GATHER"}], "buffers": [)" + buffers + R"(], "subgraphs": [{"tensors": [)" + tensors +
                             R"(], "inputs": [0], "outputs": [)" + outs + R"(], "operators": [)" + ops + "]}]}";
    const fs::path work = fresh_scratch("gather_group");
    const fs::path model = work / "group.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
    const fs::path input = work / "in.bin";
    corvane::testing_support::write_bytes(input, int8_models::input_bytes(q8({1, 3, 4, 2}, 0.05, -3), 1, 0.0));
    std::string script = "import numpy as np\nx = np.fromfile('" + input.string() +
                         "', dtype=np.int8).reshape((1, 3, 4, 2))\n";
    for (int p : positions) script += "print(np.take(x, " + std::to_string(p) + ", axis=2).tobytes().hex())\n";
    std::ofstream(work / "reference.py") << script;
    const Shell ref = sh("/usr/bin/python3 " + quoted(work / "reference.py"));
    ASSERT_EQ(ref.status, 0) << ref.out;
    if (fs::exists(kTflm)) {
        const FrameworkRun fw = framework_run(kTflm, model, input);
        ASSERT_EQ(fw.status, 0) << fw.out;
        std::string lines;
        for (const std::string& line : fw.lines) lines += line + "\n";
        EXPECT_EQ(lines, ref.out) << "numpy and the framework differ";
    }
    std::vector<Job> jobs;
    for (const bool legacy : {true, false}) {
        const std::string tag = legacy ? "legacy" : "lite";
        jobs.push_back({"group", model, legacy, work / tag, work / (tag + "_cwd")});
    }
    generate_and_build(jobs, work);
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.legacy ? "legacy interface" : "lite interface");
        ASSERT_TRUE(job.why.empty() && !job.unsupported) << job.said.substr(0, 600) << job.why.substr(0, 600);
        const Shell ran = sh(quoted(job.out / "host") + " " + quoted(input));
        ASSERT_EQ(ran.status, 0) << ran.out;
        EXPECT_EQ(ran.out, ref.out);
        const std::string c_text = slurp(job.out / "network.c") + slurp(job.out / "network_lite.c");
        EXPECT_NE(c_text.find("forward_split"), std::string::npos);
        EXPECT_EQ(c_text.find("forward_gather"), std::string::npos);
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// Embedding lookups as PyTorch exports them (make_embedding_models.py): a constant table [10, 6]
// gathered along its first axis by int64 indices [B, 5] that carry the model's batch, float and
// int8 QDQ tables, alone or followed by ReduceMean or MatMul, at batch 1, 2 and 3. validate on the
// host (and one on the emulated Cortex-M4) gives ONNX Runtime's outputs: the gathered rows exact.
// Before, every one with two index axes stopped "Gather with axis dimension != H, W or CH".
TEST(GatherModels, EmbeddingLookupsOfABatchOfIndicesEqualOnnxRuntime) {
    const char* const python = "/usr/bin/python3";
    if (!corvane::testing_support::python_imports(python, "onnx, numpy"))
        GTEST_SKIP() << "no " << python << " with onnx and numpy";
    if (corvane::testing_support::onnx_runs::runner_missing()) GTEST_SKIP() << "no ONNX Runtime runner";
    corvane::testing_support::onnx_runs::TempDir work("corvane_embedding");
    const auto made = corvane::testing_support::run_program(
        python, {(fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "make_embedding_models.py").string(), work.path.string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const bool board = onnx_tie_runs::validate_modes().size() > 1;
    for (const std::string kind : {"float", "qdq"})
        for (const std::string tail : {"alone", "mean", "matmul"})
            for (const std::string batch : {"1", "2", "3"}) {
                const std::string model = "embed_" + kind + "_" + tail + "_b" + batch;
                std::vector<std::string> modes = {"host"};
                if (board && model == "embed_qdq_mean_b2") modes.push_back("target");
                for (const std::string& mode : modes) {
                    SCOPED_TRACE(model + " " + mode);
                    const fs::path out = work.path / (model + "_" + mode);
                    const auto val = corvane::testing_support::run_program(
                        CORVANE_PROGRAM, {"validate", "-m", (work.path / (model + ".onnx")).string(), "--target",
                                          "pelmof4", "--mode", mode, "-o", out.string(), "-w", (work.path / "ws").string()});
                    ASSERT_EQ(val.status, 0) << val.out << val.err;
                    EXPECT_NE(slurp(out / "network_lite.c").find("forward_gather(layer)"), std::string::npos);
                    const corvane::NdArray got = corvane::load_npz_member(out / "network_val_io.npz", "c_outputs_1");
                    const corvane::NdArray want = corvane::load_npz_member(out / "network_val_io.npz", "m_outputs_1");
                    ASSERT_EQ(got.size(), want.size());
                    const double tolerance = tail == "alone" ? 0.0 : 1e-5;
                    for (std::int64_t i = 0; i < got.size(); ++i)
                        EXPECT_LE(std::abs(got.get(i) - want.get(i)), tolerance * (1.0 + std::abs(want.get(i)))) << i;
                }
            }
    // export-onnx writes an int8 table as the real values its codes stand for (it stopped "a
    // constant non-float input 0" before): ONNX Runtime runs the export (int32 indices, as the code
    // takes them) as it runs the model (int64 indices), the same positions.
    static const char* const compare = R"(
import os, sys
import numpy as np, onnx
sys.path.insert(0, sys.argv[1])
from compare_onnx_runtime import run
orig, exported, work = sys.argv[2:5]
os.makedirs(work, exist_ok=True)
s = [d.dim_value for d in onnx.load(orig).graph.input[0].type.tensor_type.shape.dim]
idx = np.random.default_rng(7).integers(0, 10, s)
np.save(os.path.join(work, "i64.npy"), idx.astype(np.int64))
want = np.load(run(orig, os.path.join(work, "i64.npy"), os.path.join(work, "o"))[0])
# The export takes the original's own int64 indices.
got = np.load(run(exported, os.path.join(work, "i64.npy"), os.path.join(work, "e"))[0])
print("maxabs", float(np.abs(want - got.reshape(want.shape)).max()) if got.size == want.size else "sizes differ")
)";
    for (const std::string model : {"embed_qdq_alone_b1", "embed_qdq_alone_b3", "embed_qdq_mean_b2", "embed_qdq_matmul_b2"}) {
        SCOPED_TRACE(model + " export");
        const fs::path out = work.path / (model + "_export");
        const auto run = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"export-onnx", "-m", (work.path / (model + ".onnx")).string(), "--target", "pelmof4", "-o",
                              out.string(), "-w", (work.path / "ws").string()});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        fs::path exported;
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().extension() == ".onnx") exported = e.path();
        ASSERT_FALSE(exported.empty()) << "no .onnx in " << out;
        const auto ran = corvane::testing_support::run_program(
            python, {"-c", compare, (fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference").string(),
                     (work.path / (model + ".onnx")).string(), exported.string(), (work.path / (model + "_ort")).string()});
        ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
        const std::size_t at = ran.out.find("maxabs ");
        ASSERT_NE(at, std::string::npos) << ran.out;
        EXPECT_LT(std::stod(ran.out.substr(at + 7)), 1e-6) << ran.out;
    }
}

// Lookups make_embedding_models.py writes beside those: a table of three axes [10, 4, 6] by [B, 5]
// (B 1-3), alone and before a ReduceMean, stopped "Gather with axis dimension != H, W or CH"; a
// text CNN (table [20, 8], Transpose, Conv1d, Relu, ReduceMax, Gemm) ended at batch 1 on an internal
// error (the table laid out for the channel-first graph one way, its gather another) and at batch 4
// stopped at the indices input; its QDQ form at batch 2 likewise. Each now gives ONNX Runtime's
// outputs (the gathered rows exact, the QDQ codes within one step); the QDQ one on the emulated
// Cortex-M4 too. A GatherElements behind a convolution gave wrong elements (its kernel walked the
// model's order over a buffer laid out channel last) and then stopped by name: data, indices and
// output of the same axes are walked in the code's order, indices computed or given as an input,
// along each axis, and over a batch held as samples behind a batch of one (it stopped by name, the
// batch of one taken for an axis of the model's); constant indices still stop. A Gather
// along axis 0 of a Conv2d's output (a batch of one, by constant or input indices) stopped "Gather
// with axis dimension != H, W or CH": it is the kernel's gather along a view of the data.
TEST(GatherModels, ThreeAxisTablesAndTextCnnsOverABatchEqualOnnxRuntime) {
    const char* const python = "/usr/bin/python3";
    if (!corvane::testing_support::python_imports(python, "onnx, numpy"))
        GTEST_SKIP() << "no " << python << " with onnx and numpy";
    if (corvane::testing_support::onnx_runs::runner_missing()) GTEST_SKIP() << "no ONNX Runtime runner";
    corvane::testing_support::onnx_runs::TempDir work("corvane_embedding_forms");
    const auto made = corvane::testing_support::run_program(
        python, {(fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "make_embedding_models.py").string(), work.path.string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const bool board = onnx_tie_runs::validate_modes().size() > 1;
    struct Row {
        std::string model;
        double tolerance;  // relative, of float outputs; integer codes: steps
    };
    const std::vector<Row> rows = {{"embed3d_alone_b1", 0.0}, {"embed3d_alone_b2", 0.0}, {"embed3d_alone_b3", 0.0},
                                   {"embed3d_mean_b2", 1e-5}, {"embed3d_mean_b3", 1e-5}, {"textcnn_b1", 1e-5},
                                   {"textcnn_b4", 1e-5},      {"q_textcnn_b2", 1.0},
                                   {"conv_gather_elements_b1", 1e-5},
                                   {"conv_gather_elements_b3", 1e-5},
                                   {"conv2d_gather_elements_input_ax1", 1e-5},
                                   {"conv2d_gather_elements_input_ax2", 1e-5},
                                   {"conv2d_gather_elements_input_ax3", 1e-5},
                                   {"conv2d_gather_elements_topk", 1e-5},
                                   {"conv2d_gather_ax0_const_b1", 1e-5},
                                   {"conv2d_gather_ax0_const_b2", 1e-5},
                                   {"conv2d_gather_ax0_input_b1", 1e-5}};
    for (const Row& row : rows) {
        std::vector<std::string> modes = {"host"};
        if (board && (row.model == "q_textcnn_b2" || row.model == "conv2d_gather_ax0_input_b1")) modes.push_back("target");
        for (const std::string& mode : modes) {
            SCOPED_TRACE(row.model + " " + mode);
            const fs::path out = work.path / (row.model + "_" + mode);
            const auto val = corvane::testing_support::run_program(
                CORVANE_PROGRAM, {"validate", "-m", (work.path / (row.model + ".onnx")).string(), "--target", "pelmof4",
                                  "--mode", mode, "-o", out.string(), "-w", (work.path / "ws").string()});
            ASSERT_EQ(val.status, 0) << val.out << val.err;
            const corvane::NdArray got = corvane::load_npz_member(out / "network_val_io.npz", "c_outputs_1");
            const corvane::NdArray want = corvane::load_npz_member(out / "network_val_io.npz", "m_outputs_1");
            ASSERT_EQ(got.size(), want.size());
            const bool codes = row.model.starts_with("q_");
            for (std::int64_t i = 0; i < got.size(); ++i)
                EXPECT_LE(std::abs(got.get(i) - want.get(i)), codes ? row.tolerance : row.tolerance * (1.0 + std::abs(want.get(i))))
                    << i;
        }
    }
    // What the one order the kernel walks cannot give stops by name: indices held in the model's
    // order (a constant).
    for (const auto& [model, why] : std::vector<std::pair<std::string, std::string>>{
             {"conv2d_gather_elements_const_ax1", "(constant indices are held in the model's order)"},
             {"conv2d_gather_elements_const_ax3", "(constant indices are held in the model's order)"}}) {
        SCOPED_TRACE(model);
        const fs::path out = work.path / (model + "_out");
        const auto gen = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"generate", "-m", (work.path / (model + ".onnx")).string(), "--target", "pelmof4", "-o",
                              out.string(), "-w", (work.path / "ws").string()});
        EXPECT_NE(gen.status, 0);
        EXPECT_NE((gen.out + gen.err).find("NOT IMPLEMENTED: " + (work.path / (model + ".onnx")).string() +
                                           ": GatherElements gatherelements_1: its data"),
                  std::string::npos)
            << gen.out << gen.err;
        EXPECT_NE((gen.out + gen.err).find("is channel first, which the generated code lays out channel last; the "
                                           "kernel walks one order for all three tensors " + why),
                  std::string::npos)
            << gen.out << gen.err;
        EXPECT_FALSE(fs::exists(out / "network.c"));
    }
}

}  // namespace unity_test_e2e_gather
