// `corvane validate --val-json FILE --mode target`: a model generated before is validated from
// the deployment-info file `generate` wrote, without generating it again. Its inputs, reference
// and C outputs equal those of a normal validate of the same model and options; the user's
// file is left as it was and the run's own copy, patched with the metrics, follows the schema;
// per-layer data pair each C layer with its operator as the deployment info lists them, and on
// TensorFlow Lite Micro's samples the model gives that reference's bytes.
// A file that is missing, no JSON, short of what a validation needs, made for another model or
// without its generated model beside it is refused with the file named and the reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/cached_onnx_runs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/json_schema_validator.hpp"
#include "utilities/npy.hpp"

namespace unity_test_e2e_validate_from_c_info {

namespace fs = std::filesystem;
using corvane::testing_support::run_program;
using json = nlohmann::ordered_json;

namespace {

const fs::path kModels = fs::path(CORVANE_SHARED_MODELS) / "tflite";

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

corvane::testing_support::RunResult corvane_run(const std::string& command, const fs::path& model,
                                                std::vector<std::string> extra) {
    std::vector<std::string> args = {command, "-m", model.string(), "--target", "pelmof4"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program(CORVANE_PROGRAM, args);
}

bool have_tool(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The members of two validations' network_val_io.npz are equal, type, shape and bytes.
void expect_same_members(const fs::path& want_dir, const fs::path& got_dir, const std::vector<std::string>& members) {
    for (const std::string& member : members) {
        SCOPED_TRACE(member);
        const corvane::NdArray want = corvane::load_npz_member(want_dir / "network_val_io.npz", member);
        const corvane::NdArray got = corvane::load_npz_member(got_dir / "network_val_io.npz", member);
        EXPECT_EQ(got.dtype(), want.dtype());
        EXPECT_EQ(got.shape(), want.shape());
        ASSERT_EQ(got.nbytes(), want.nbytes());
        EXPECT_EQ(std::memcmp(got.bytes(), want.bytes(), want.nbytes()), 0);
    }
}

}  // namespace

TEST(ValidateFromDeploymentInfo, TheOutputsEqualThoseOfANormalValidate) {
    // Without the shared models there is nothing to count: skip, as the other model tests do.
    if (!std::filesystem::is_directory(CORVANE_SHARED_MODELS)) GTEST_SKIP() << "no shared models at " << CORVANE_SHARED_MODELS;
    if (!have_tool("cc") || !have_tool("arm-none-eabi-gcc") || !have_tool("qemu-system-arm"))
        GTEST_SKIP() << "no C compiler, Cortex-M tool chain or qemu";
    const corvane::JsonSchemaValidator schema(fs::path(CORVANE_SOURCE_DIR) / "schemas" / "c_info.schema.json");
    struct Case {
        const char* model;
        std::vector<std::string> options;
    };
    // With float I/O forced on an int8 model the model's own formats are no longer the C ones:
    // the inputs and the reference stay int8 while the C outputs are float.
    const Case cases[] = {
        {"tflite-micro/hello_world_int8.tflite", {}},
        {"tinymaix/mnist_valid_q.tflite", {}},
        {"tinymaix/mnist_valid_q.tflite", {"--input-data-type", "float32", "--output-data-type", "float32"}},
    };
    int runs = 0;
    for (const Case& c : cases) {
        const fs::path model = kModels / c.model;
        SCOPED_TRACE(model.string() + (c.options.empty() ? "" : " " + c.options[1]));
        if (!fs::exists(model)) continue;
        corvane::testing_support::TempDir work;
        const fs::path gen = work.path() / "gen", val = work.path() / "val", from = work.path() / "from";
        std::vector<std::string> opts = c.options;
        opts.insert(opts.end(), {"-o", gen.string(), "-w", (work.path() / "w1").string()});
        auto r = corvane_run("generate", model, opts);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        opts = c.options;
        opts.insert(opts.end(), {"-o", val.string(), "-w", (work.path() / "w2").string()});
        r = corvane_run("validate", model, opts);
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        const fs::path info = gen / "network_c_info.json";
        const std::string before = read_text(info);
        r = corvane_run("validate", model, {"--val-json", info.string(), "--mode", "target", "-o", from.string()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Reading the generated model's description from " + info.string()), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Running the generated C model on the mps2-an386 Cortex-M4 (emulated by qemu)"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Validation passed: x-cross "), std::string::npos) << r.out;
        expect_same_members(val, from, {"m_inputs_1", "m_outputs_1", "c_outputs_1"});
        // The run writes its own deployment info, with the metrics, and leaves the user's alone.
        EXPECT_EQ(read_text(info), before);
        std::ifstream in(from / "network_c_info_valid.json");
        ASSERT_TRUE(in);
        const json doc = json::parse(in);
        EXPECT_NO_THROW(schema.validate(doc));
        ASSERT_TRUE(doc.at("validation").is_array());
        ASSERT_FALSE(doc.at("validation").empty());
        EXPECT_FALSE(doc.at("validation")[0].at("metrics").empty());
        EXPECT_EQ(doc.at("environment").at("device"), "mps2-an386 Cortex-M4 (emulated by qemu)");
        ++runs;
        if (std::string(c.model).find("hello_world") == std::string::npos) continue;
        // Per layer: each C layer paired with the operator it implements, as the deployment info
        // lists them.
        r = corvane_run("validate", model, {"--val-json", info.string(), "--mode", "target", "-o",
                                            (work.path() / "layers").string(), "--validate.details=PER_LAYER_WITH_DATA"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (const char* row : {"layer    0 -> c    0 gemm_0_layer ", "layer    1 -> c    1 gemm_1_layer ",
                                "layer    2 -> c    2 gemm_2_layer "})
            EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;
        // TensorFlow Lite Micro's samples as the user's data: the generated model gives its bytes.
        const fs::path ref = fs::path(CORVANE_SHARED_MODELS) / "reference/tflite-micro/hello_world_int8";
        if (!fs::exists(ref / "s3.out0.bin")) continue;
        for (const char* kind : {"in0", "out0"}) {
            std::vector<std::int8_t> values;
            for (int k = 1; k <= 3; ++k) {
                const std::string bytes = read_text(ref / ("s" + std::to_string(k) + "." + kind + ".bin"));
                ASSERT_EQ(bytes.size(), 1u);
                values.push_back(static_cast<std::int8_t>(bytes[0]));
            }
            corvane::save_npy(work.path() / (std::string(kind) + ".npy"),
                              corvane::NdArray::from_bytes(corvane::DType::Int8, {3, 1}, values.data(), 3));
        }
        r = corvane_run("validate", model, {"--val-json", info.string(), "--mode", "target", "-o",
                                            (work.path() / "micro").string(), "--valinput",
                                            (work.path() / "in0.npy").string(), "--valoutput",
                                            (work.path() / "out0.npy").string()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Validation passed: c-model max_lsb=0 "), std::string::npos) << r.out;
    }
    EXPECT_EQ(runs, 3);
}

TEST(ValidateFromDeploymentInfo, AFileThatCannotServeIsRefusedWithItsNameAndTheReason) {
    const fs::path model = kModels / "tflite-micro/hello_world_int8.tflite";
    const fs::path other = kModels / "tflite-micro/hello_world_float.tflite";
    if (!fs::exists(model) || !fs::exists(other)) GTEST_SKIP() << "no shared models";
    corvane::testing_support::TempDir work;
    const fs::path gen = work.path() / "gen";
    auto r = corvane_run("generate", model, {"-o", gen.string(), "-w", (work.path() / "w").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const fs::path info = gen / "network_c_info.json";
    const json good = json::parse(read_text(info));

    const auto write = [&](const std::string& name, const std::string& text) {
        const fs::path p = gen / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    };
    json no_outputs = good;
    no_outputs["graphs"][0].erase("original_outputs");
    json no_format = good;
    for (auto& b : no_format["buffers"])
        if (b.at("id") == good["graphs"][0]["original_inputs"][0]["buffer"]) b["format"] = "q7";
    json bad_name = good;
    bad_name["graphs"][0]["name"] = "../net";
    const fs::path alone = work.path() / "alone" / "network_c_info.json";
    fs::create_directories(alone.parent_path());
    fs::copy_file(info, alone);

    struct Case {
        fs::path file;
        fs::path model;
        std::string error;
    };
    const fs::path truncated = write("truncated.json", good.dump().substr(0, 40));
    const fs::path outputs = write("no_outputs.json", no_outputs.dump());
    const fs::path format = write("no_format.json", no_format.dump());
    const fs::path name = write("bad_name.json", bad_name.dump());
    const std::vector<Case> cases = {
        {truncated, model,
         "E204(ValParamError): " + truncated.string() + ": not a readable deployment-info file (invalid JSON in '" +
             truncated.string() + "': [json.exception.parse_error.101] parse error at line 1, column 41: syntax error "},
        {outputs, model,
         "E204(ValParamError): " + outputs.string() + ": the deployment info has no graphs[0].original_outputs list"},
        {format, model,
         "E204(ValParamError): " + format.string() + ": the deployment info graphs[0].original_inputs[0]: buffer " +
             good["graphs"][0]["original_inputs"][0]["buffer"].dump() +
             " has no readable format (format, scale, zero_point)"},
        {name, model,
         "E204(ValParamError): " + name.string() +
             ": the deployment info names no network that is a C identifier (graphs[0].name \"../net\")"},
        {info, other,
         "E204(ValParamError): " + info.string() + " was generated from another model than " + other.string() +
             " (model signature "},
        {alone, model,
         "E204(ValParamError): " + alone.string() + ": the generated model network is not beside it (network.c and "
             "network.h in " + alone.parent_path().string() + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        const fs::path out = work.path() / "out";
        r = corvane_run("validate", c.model, {"--val-json", c.file.string(), "--mode", "target", "-o", out.string()});
        EXPECT_NE(r.status, 0);
        EXPECT_NE((r.out + r.err).find(c.error), std::string::npos) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("NOT IMPLEMENTED"), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(fs::exists(out / "network_val_io.npz"));
    }
    // A missing file is refused by the command line itself.
    const fs::path missing = work.path() / "missing.json";
    r = corvane_run("validate", model, {"--val-json", missing.string(), "--mode", "target"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("argument --val-json: \"" + missing.string() + "\" not existing regular file"),
              std::string::npos)
        << r.err;
}

// `--mode host-io-only`: the host builds the files the deployment info describes and nothing is
// generated again — the user's folder keeps its files byte for byte even when it is the run's
// output folder, the model they describe gives TensorFlow Lite Micro's bytes, and a model whose
// weights were spoilt after generation fails (a model generated afresh would have passed).
TEST(ValidateFromDeploymentInfo, OnTheHostTheDescribedFilesAreBuiltAndLeftAsTheyAre) {
    if (!have_tool("cc")) GTEST_SKIP() << "no C compiler";
    const fs::path model = kModels / "tflite-micro/hello_world_int8.tflite";
    const fs::path ref = fs::path(CORVANE_SHARED_MODELS) / "reference/tflite-micro/hello_world_int8";
    if (!fs::exists(model) || !fs::exists(ref / "s3.out0.bin")) GTEST_SKIP() << "no shared model or reference";
    corvane::testing_support::TempDir work;
    const fs::path gen = work.path() / "gen";
    // Another interface than the default: a model generated again with this run's options differs.
    auto r = corvane_run("generate", model, {"--c-api", "legacy", "-o", gen.string(), "-w", (work.path() / "w").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(gen))
        if (e.is_regular_file()) before[fs::relative(e.path(), gen).string()] = read_text(e.path());
    ASSERT_TRUE(before.count("network.c"));

    std::vector<std::string> data;
    for (const char* kind : {"in0", "out0"}) {
        std::vector<std::int8_t> values;
        for (int k = 1; k <= 3; ++k) {
            const std::string bytes = read_text(ref / ("s" + std::to_string(k) + "." + kind + ".bin"));
            ASSERT_EQ(bytes.size(), 1u);
            values.push_back(static_cast<std::int8_t>(bytes[0]));
        }
        data.push_back((work.path() / (std::string(kind) + ".npy")).string());
        corvane::save_npy(data.back(), corvane::NdArray::from_bytes(corvane::DType::Int8, {3, 1}, values.data(), 3));
    }
    const fs::path info = gen / "network_c_info.json";
    const std::vector<std::string> val = {"--val-json", info.string(), "--mode", "host-io-only", "--valinput",
                                          data[0], "--valoutput", data[1]};
    std::vector<std::string> args = val;
    args.insert(args.end(), {"-o", gen.string(), "-w", (work.path() / "w2").string()});
    r = corvane_run("validate", model, args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Validation passed: c-model max_lsb=0 "), std::string::npos) << r.out;
    for (const auto& [name, text] : before) EXPECT_TRUE(read_text(gen / name) == text) << name << " changed";
    EXPECT_FALSE(fs::exists(gen / "network_lite.c")) << "the model was generated again";

    // Weights spoilt after generation: every weight byte zero.
    const fs::path params = gen / "network_data_params.c";
    const std::string spoilt = std::regex_replace(read_text(params), std::regex("0x[0-9a-fA-F]{2}"), "0x00");
    ASSERT_NE(spoilt, read_text(params));
    std::ofstream(params, std::ios::binary | std::ios::trunc) << spoilt;
    args = val;
    args.insert(args.end(), {"-o", (work.path() / "out").string(), "-w", (work.path() / "w3").string()});
    r = corvane_run("validate", model, args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\nE: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Validation passed"), std::string::npos) << r.out;
}

// An ONNX model validated from its deployment info: the data sets' inputs (the model's own
// channel-first layout, an int32 index input beside a float one) give the generated code the
// outputs the data set stores (rtol 1e-3, atol 1e-7), and the inputs, ONNX Runtime's outputs and
// the code's equal those of a normal validate byte for byte. Before, every such run stopped
// "NOT IMPLEMENTED: validation from a deployment-info file of a model of type 'onnx'".
TEST(ValidateFromDeploymentInfo, AnOnnxModelGivesItsDataSetsOutputs) {
    if (!have_tool("cc")) GTEST_SKIP() << "no C compiler";
    const fs::path onnx = fs::path(CORVANE_SHARED_MODELS) / "onnx" / "onnx2c";
    int runs = 0;
    for (const char* m : {"mnist/model.onnx", "local_ops/test_gather_basic/model.onnx"}) {
        const fs::path model = onnx / m;
        const fs::path set = model.parent_path() / "test_data_set_0";
        SCOPED_TRACE(model.string());
        if (!fs::exists(set / "output_0.pb")) continue;
        std::vector<std::string> data = {"--valinput"};
        for (int k = 0; fs::exists(set / ("input_" + std::to_string(k) + ".pb")); ++k)
            data.push_back((set / ("input_" + std::to_string(k) + ".pb")).string());
        corvane::testing_support::TempDir work;
        const fs::path gen = work.path() / "gen", val = work.path() / "val", from = work.path() / "from";
        auto r = corvane_run("generate", model, {"-o", gen.string(), "-w", (work.path() / "w1").string()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::vector<std::string> args = data;
        args.insert(args.end(), {"--mode", "host-io-only", "-o", val.string(), "-w", (work.path() / "w2").string()});
        r = corvane_run("validate", model, args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const fs::path info = gen / "network_c_info.json";
        args = data;
        args.insert(args.end(), {"--val-json", info.string(), "--mode", "host-io-only", "-o", from.string(), "-w",
                                 (work.path() / "w3").string()});
        r = corvane_run("validate", model, args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Reading the generated model's description from " + info.string()), std::string::npos)
            << r.out;
        std::vector<fs::path> expected;
        for (int k = 0; fs::exists(set / ("output_" + std::to_string(k) + ".pb")); ++k)
            expected.push_back(set / ("output_" + std::to_string(k) + ".pb"));
        const auto compared = corvane::testing_support::cached_compare_outputs(from / "network_val_io.npz", {}, expected);
        EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
        std::vector<std::string> members = {"m_outputs_1", "c_outputs_1"};
        for (std::size_t k = 1; k < data.size(); ++k) members.push_back("m_inputs_" + std::to_string(k));
        expect_same_members(val, from, members);
        ++runs;
    }
    if (runs == 0) GTEST_SKIP() << "no shared ONNX models";
    EXPECT_EQ(runs, 2);
}

// A Keras model (Keras 2 HDF5 and Keras 3 archive) validated from its deployment info: the same
// seeded inputs, numpy's float reference of the model and the code's outputs as a normal validate,
// byte for byte, and the validation passes. Before, it stopped "NOT IMPLEMENTED: validation from
// a deployment-info file of a model of type 'keras'".
TEST(ValidateFromDeploymentInfo, AKerasModelValidatesAsANormalRun) {
    if (!have_tool("cc")) GTEST_SKIP() << "no C compiler";
    const fs::path keras = fs::path(CORVANE_SHARED_MODELS) / "keras";
    int runs = 0;
    for (const char* m : {"tinymaix/mnist_dw.h5", "flownet/final_model.keras"}) {
        const fs::path model = keras / m;
        SCOPED_TRACE(model.string());
        if (!fs::exists(model)) continue;
        corvane::testing_support::TempDir work;
        const fs::path gen = work.path() / "gen", val = work.path() / "val", from = work.path() / "from";
        auto r = corvane_run("generate", model, {"-o", gen.string(), "-w", (work.path() / "w1").string()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = corvane_run("validate", model, {"--mode", "host-io-only", "-o", val.string(), "-w", (work.path() / "w2").string()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const fs::path info = gen / "network_c_info.json";
        r = corvane_run("validate", model, {"--val-json", info.string(), "--mode", "host-io-only", "-o", from.string(),
                                            "-w", (work.path() / "w3").string()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Reading the generated model's description from " + info.string()), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Validation passed: "), std::string::npos) << r.out;
        expect_same_members(val, from, {"m_inputs_1", "m_outputs_1", "c_outputs_1"});
        ++runs;
    }
    if (runs == 0) GTEST_SKIP() << "no shared Keras models";
    EXPECT_EQ(runs, 2);
}

}  // namespace unity_test_e2e_validate_from_c_info
