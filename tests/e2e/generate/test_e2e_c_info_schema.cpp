// The deployment-info files that real runs write follow the schema other tools read them by:
// generate's <name>_c_info.json (also with compressed weights, whose buffers carry a codebook)
// and validate's <name>_c_info_valid.json, patched with the run's execution and metrics. Each
// node lists the ids of the model nodes it stands for: a convolution that took in its activation
// and its pool, the ids of all three.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/json_schema_validator.hpp"

namespace fs = std::filesystem;

TEST(DeploymentInfo, TheFilesOfRealRunsFollowTheSchema) {
    const fs::path models = fs::path(CORVANE_SHARED_MODELS) / "tflite";
    if (!fs::exists(models / "tinymaix/mnist_valid_f.tflite")) GTEST_SKIP() << "no shared models";
    const corvane::JsonSchemaValidator schema(fs::path(CORVANE_SOURCE_DIR) / "schemas" / "c_info.schema.json");
    const fs::path work = fs::temp_directory_path() / ("corvane_cinfo_" + std::to_string(::getpid()));
    fs::remove_all(work);
    struct Run {
        const char* command;
        const char* model;
        std::vector<std::string> options;
        const char* file;
    };
    const std::vector<Run> runs = {
        {"generate", "tflite-micro/hello_world_int8.tflite", {}, "network_c_info.json"},
        {"generate", "tinymaix/mnist_valid_f.tflite", {"-c", "high"}, "network_c_info.json"},
        {"validate", "tinymaix/mnist_resnet_q.tflite", {}, "network_c_info_valid.json"},
    };
    int k = 0;
    for (const Run& r : runs) {
        SCOPED_TRACE(std::string(r.command) + " " + r.model);
        const fs::path out = work / std::to_string(k++);
        std::vector<std::string> args = {r.command, "-m", (models / r.model).string(), "--target", "pelmoh7",
                                         "-o", (out / "o").string(), "-w", (out / "w").string()};
        args.insert(args.end(), r.options.begin(), r.options.end());
        const auto run = corvane::testing_support::run_program(CORVANE_PROGRAM, args);
        ASSERT_EQ(run.status, 0) << run.out;
        std::ifstream in(out / "o" / r.file);
        ASSERT_TRUE(in) << r.file;
        const auto doc = nlohmann::ordered_json::parse(in);
        EXPECT_NO_THROW(schema.validate(doc));
        bool codebook = false;
        for (const auto& b : doc.at("buffers"))
            codebook = codebook || b.value("format", nlohmann::ordered_json()).dump().find("lut_") != std::string::npos;
        EXPECT_EQ(codebook, !r.options.empty());
        if (std::string(r.command) == "validate") {
            EXPECT_FALSE(doc.at("validation").empty());
        }
    }
    fs::remove_all(work);
}

namespace {

// A model node as the model file itself gives it: its type and the node whose output it reads
// first (-1 for none).
struct ModelNode {
    std::string type;
    int producer = -1;
};

// The nodes of an ONNX model in graph order, read by the onnx package.
std::vector<ModelNode> onnx_model_nodes(const fs::path& model) {
    const char* script =
        "import onnx, sys\n"
        "g = onnx.load(sys.argv[1]).graph\n"
        "made = {}\n"
        "for i, n in enumerate(g.node):\n"
        "    p = [made[t] for t in n.input if t in made]\n"
        "    print(n.op_type, p[0] if p else -1)\n"
        "    made.update({o: i for o in n.output})\n";
    const auto run = corvane::testing_support::run_program("/usr/bin/python3", {"-c", script, model.string()});
    std::vector<ModelNode> out;
    std::istringstream lines(run.status == 0 ? run.out : std::string());
    for (ModelNode n; lines >> n.type >> n.producer;) out.push_back(n);
    return out;
}

// The operators of a TFLite model's first subgraph, through flatc's JSON of the file.
std::vector<ModelNode> tflite_model_nodes(const fs::path& model) {
    const auto doc = nlohmann::json::parse(corvane::testing_support::tflite_to_json(model));
    const auto& sg = doc.at("subgraphs").at(0);
    std::map<int, int> made;
    std::vector<ModelNode> out;
    for (const auto& op : sg.at("operators")) {
        const auto& code = doc.at("operator_codes").at(op.at("opcode_index").get<int>());
        ModelNode n;
        // Older files name the operator in the deprecated byte only.
        n.type = code.at("builtin_code").get<std::string>();
        if (n.type == "ADD") n.type = code.at("deprecated_builtin_code").dump();
        for (const auto& t : op.at("inputs"))
            if (const auto it = made.find(t.get<int>()); it != made.end() && n.producer < 0) n.producer = it->second;
        for (const auto& t : op.at("outputs")) made[t.get<int>()] = int(out.size());
        out.push_back(n);
    }
    return out;
}

// flatc writes the deprecated byte as a number: 1 AVERAGE_POOL_2D, 3 CONV_2D, 4 DEPTHWISE_CONV_2D,
// 17 MAX_POOL_2D.
bool is_convolution(const std::string& t) {
    return t == "Conv" || t == "CONV_2D" || t == "DEPTHWISE_CONV_2D" || t == "3" || t == "4";
}
bool is_activation(const std::string& t) { return t == "Relu"; }
bool is_pool(const std::string& t) { return t == "MaxPool" || t == "MAX_POOL_2D" || t == "17"; }

// A float Conv 3x3 -> Relu -> MaxPool 2x2, made by the onnx package.
void make_conv_relu_pool(const fs::path& file) {
    const char* script =
        "import numpy as np, onnx, sys\n"
        "from onnx import helper, numpy_helper, TensorProto as T\n"
        "rng = np.random.default_rng(3)\n"
        "w = numpy_helper.from_array(rng.standard_normal((4, 3, 3, 3)).astype(np.float32), 'w')\n"
        "b = numpy_helper.from_array(rng.standard_normal(4).astype(np.float32), 'b')\n"
        "nodes = [helper.make_node('Conv', ['x', 'w', 'b'], ['c'], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),\n"
        "         helper.make_node('Relu', ['c'], ['r']),\n"
        "         helper.make_node('MaxPool', ['r'], ['y'], kernel_shape=[2, 2], strides=[2, 2])]\n"
        "g = helper.make_graph(nodes, 'g', [helper.make_tensor_value_info('x', T.FLOAT, [1, 3, 8, 8])],\n"
        "                      [helper.make_tensor_value_info('y', T.FLOAT, [1, 4, 4, 4])], [w, b])\n"
        "m = helper.make_model(g, opset_imports=[helper.make_opsetid('', 13)])\n"
        "m.ir_version = 7\n"
        "onnx.save(m, sys.argv[1])\n";
    fs::create_directories(file.parent_path());
    const auto run = corvane::testing_support::run_program("/usr/bin/python3", {"-c", script, file.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
}

}  // namespace

// A convolution that took in its pool (and the activation between) listed the pool's id first and
// the activation's, never its own: a look-up by the convolution's id found no node. Now such a
// node lists its convolution's id first, then each merged one, and each of them is listed by that
// node alone. The model files' own operator lists are the reference; the deployment info still
// follows its schema.
TEST(DeploymentInfo, AMergedConvolutionListsItsOwnIdFirstAndEachMergedOneOnce) {
    const fs::path models(CORVANE_SHARED_MODELS);
    if (!fs::exists(models / "tflite/tflite-micro/magic_wand.tflite")) GTEST_SKIP() << "no shared models";
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "onnx, numpy"))
        GTEST_SKIP() << "no /usr/bin/python3 with onnx and numpy";
    const corvane::JsonSchemaValidator schema(fs::path(CORVANE_SOURCE_DIR) / "schemas" / "c_info.schema.json");
    const fs::path work = fs::temp_directory_path() / ("corvane_cinfo_ids_" + std::to_string(::getpid()));
    fs::remove_all(work);
    ASSERT_NO_FATAL_FAILURE(make_conv_relu_pool(work / "conv_relu_pool.onnx"));
    struct Model {
        fs::path file;
        std::size_t chains;  // convolutions followed by a pool, through an activation or not
    };
    const std::vector<Model> table = {
        {work / "conv_relu_pool.onnx", 1},
        {models / "onnx/onnx2c/simple_networks/conv_k2_maxpool_k2.onnx", 1},
        // DEPTHWISE_CONV_2D and CONV_2D with a fused RELU, each followed by a MAX_POOL_2D.
        {models / "tflite/tflite-micro/magic_wand.tflite", 2},
    };
    for (const Model& m : table) {
        SCOPED_TRACE(m.file.filename().string());
        const std::vector<ModelNode> nodes =
            m.file.extension() == ".tflite" ? tflite_model_nodes(m.file) : onnx_model_nodes(m.file);
        ASSERT_FALSE(nodes.empty()) << "the model's operators were not read";
        // Each chain: the convolution, then the operators it took in, in model order.
        std::vector<std::vector<int>> chains;
        for (int i = 0; i < int(nodes.size()); ++i) {
            if (!is_pool(nodes[size_t(i)].type)) continue;
            std::vector<int> chain = {i};
            int p = nodes[size_t(i)].producer;
            if (p >= 0 && is_activation(nodes[size_t(p)].type)) {
                chain.insert(chain.begin(), p);
                p = nodes[size_t(p)].producer;
            }
            if (p < 0 || !is_convolution(nodes[size_t(p)].type)) continue;
            chain.insert(chain.begin(), p);
            chains.push_back(chain);
        }
        ASSERT_EQ(chains.size(), m.chains);
        const fs::path out = work / m.file.stem();
        const auto run = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"generate", "-m", m.file.string(), "--target", "pelmoh7", "-o", (out / "o").string(),
                              "-w", (out / "w").string()});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        std::ifstream in(out / "o" / "network_c_info.json");
        ASSERT_TRUE(in) << "no network_c_info.json";
        const auto doc = nlohmann::ordered_json::parse(in);
        EXPECT_NO_THROW(schema.validate(doc));
        // Each model id -> the nodes listing it, as (name, place in its list).
        std::map<int, std::vector<std::pair<std::string, std::size_t>>> listed;
        for (const auto& n : doc.at("graphs").at(0).at("nodes")) {
            const auto& ids = n.at("original_nodes");
            for (std::size_t k = 0; k < ids.size(); ++k)
                listed[std::stoi(ids.at(k).get<std::string>())].emplace_back(n.at("name").get<std::string>(), k);
        }
        for (const auto& chain : chains) {
            const auto& conv = listed[chain.front()];
            ASSERT_EQ(conv.size(), 1u) << "convolution " << chain.front() << ": listed by " << conv.size() << " nodes";
            EXPECT_EQ(conv.front().second, 0u) << "convolution " << chain.front() << " is not its node's first id";
            for (std::size_t k = 1; k < chain.size(); ++k) {
                const auto& merged = listed[chain[k]];
                ASSERT_EQ(merged.size(), 1u) << nodes[size_t(chain[k])].type << " " << chain[k] << ": listed by "
                                             << merged.size() << " nodes";
                EXPECT_EQ(merged.front(), std::make_pair(conv.front().first, k)) << nodes[size_t(chain[k])].type;
            }
        }
    }
    if (!testing::Test::HasFailure()) fs::remove_all(work);
}
