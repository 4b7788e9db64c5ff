// The report tests' fixture pair: a two-layer int8 network built by hand (input, conv2d with
// weights, bias and a scratch buffer, dense with weights and bias) and its deployment info in
// tests/fixtures/reports/net_c_info.json.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/targets/installation_info.hpp"
#include "irs/report/report.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layers/input_layer.hpp"
#include "pass_test_support.hpp"
#include "utilities/nd_array.hpp"

namespace corvane::testing_support {

// A layer with a fixed complexity record, parameter records and attribute parameters.
class ReportFakeLayer : public Input {
public:
    // AILayer can be named here beside Input only because it is a virtual base, and the most
    // derived class is the one that constructs it. The description `d` therefore reaches AILayer
    // through this initializer, while the empty description given to Input does not replace it.
    // Dropping the AILayer entry would lose the name, id and shapes.
    ReportFakeLayer(AILayerDescription d, std::optional<ValueMap> cplx, ParamList params, std::vector<std::string> names,
                    AILayerType type = AILayerType::INPUT, ValueMap attr_params = {})
        : AILayer(std::move(d), {}, ValueMap{}), Input(AILayerDescription{}), cplx_(std::move(cplx)),
          params_(std::move(params)), names_(std::move(names)), attr_params_(std::move(attr_params)), type_(type) {}
    // The class derives from Input for every kind of layer, so this override is what lets one fake
    // stand for an input, a convolution or a dense layer.
    AILayerType get_type_enum() const override { return type_; }
    // The shapes are ignored: the record given at construction comes back on each call, whatever
    // the graph around the layer looks like. An empty optional stands for a layer without a
    // complexity record, as the fixture's input layer has.
    std::optional<ValueMap> get_complexity(const ShapeList&, const ShapeList&) override { return cplx_; }
    // The records and get_param_names() are two separate lists that nothing here checks against
    // each other. The fixture gives both in the same order and length, weights first and then
    // bias; keep them in step when adding a parameter.
    const ParamList& get_params() const override { return params_; }
    bool has_params() const override { return !params_.empty(); }
    std::vector<std::string> get_param_names() const override { return names_; }
    ValueMap get_attributes_as_param() const override { return attr_params_; }

private:
    // Empty when the layer has no complexity record, which is different from a record with a count
    // of zero.
    std::optional<ValueMap> cplx_;
    ParamList params_;
    std::vector<std::string> names_;
    ValueMap attr_params_;
    AILayerType type_;
};

// Only the shape and the type carry information, since the values are all zero. They fix the
// sizes: {4, 3, 3, 3} of Int8 is 108 items in 108 bytes, and {4} of Int32 is 4 items in 16 bytes,
// together the 124 bytes of rom expected for conv2d_1.
inline ValueMapPtr report_param(NdShape shape, DType dtype) {
    auto rec = std::make_shared<ValueMap>();
    rec->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::zeros(shape, dtype))));
    return rec;
}

// The count is taken as given and never computed from shapes, so a caller that changes a layer's
// shape must work out the new `macc` itself. Name and id are stored again here, apart from the
// layer's own description, and have to match it.
inline ValueMap report_complexity(long long macc, std::string name, long long id) {
    ValueMap m;
    m.insert_or_assign(std::string(labels::N_MACC), Value(macc));
    m.insert_or_assign(std::string(labels::LAYER_NAME), Value(std::move(name)));
    m.insert_or_assign(std::string(labels::LAYER_ID), Value(id));
    return m;
}

// `m_id` becomes the layer's original id and `original` its type name in the source model, while
// `type` is what get_type_enum() answers. The layer gets exactly one output, and `omap` names the
// axes of `oshape` position by position, so both need the same length. Attribute parameters cannot
// be given here and stay empty.
inline std::shared_ptr<ReportFakeLayer> report_layer(const std::string& name, long long m_id, const char* original,
                                                     AILayerType type, ShapeValues oshape, ShapeMap omap,
                                                     std::optional<ValueMap> cplx, ParamList params = {},
                                                     std::vector<std::string> names = {}) {
    AILayerDescription d;
    d.name = name;
    d.original_id = m_id;
    d.original_layer_type = original;
    d.shapes.output_dl = {std::make_shared<AIShape>(std::move(oshape), std::move(omap))};
    return make_layer<ReportFakeLayer>(std::move(d), std::move(cplx), std::move(params), std::move(names), type);
}

// A metric of a fixed value whose name is its description.
class FixedMetric : public MetricItem {
public:
    // The text and JSON forms differ on purpose of their types: to_str() goes through
    // std::to_string, which prints six decimals, while value() keeps the double. A metric of 2.5
    // reads "2.500000" as text and 2.5 in JSON.
    FixedMetric(std::string n, double v) : n_(std::move(n)), v_(v) {}
    std::string name() const override { return n_; }
    std::string desc() const override { return n_; }
    std::string to_str() const override { return std::to_string(v_); }
    nlohmann::ordered_json value() const override { return v_; }

private:
    std::string n_;
    double v_;
};

// The c-graph section the fixture network prints: "Generated C-graph summary", its arrays and layers.
inline constexpr const char* kNetCGraphSection =
    "\n"
    "\n"
    "Generated C-graph summary\n"
    "------------------------------------------------------------------------------------------------------------------------\n"
    "model name            : net.tflite\n"
    "c-name                : net\n"
    "c-node #              : 2\n"
    "c-array #             : 8\n"
    "activations size      : 512 (1 segment)\n"
    "weights size          : 2724 (1 segment)\n"
    "macc                  : 9482\n"
    "inputs                : ['input_0_output']\n"
    "outputs               : ['dense_2_output']\n"
    "\n"
    "C-Arrays (8)\n"
    "------ ------------------- ----------- ------------------------- ----------- --------- \n"
    "c_id   name (*_array)      item/size   domain/mem-pool           c-type      comment   \n"
    "------ ------------------- ----------- ------------------------- ----------- --------- \n"
    "0      input_0_output      192/192     activations/activations   s8          /input    \n"
    "1      conv2d_1_weights    108/108     weights/weights           const s8              \n"
    "2      conv2d_1_bias       4/16        weights/weights           const s32             \n"
    "3      conv2d_1_output     256/256     activations/activations   s8                    \n"
    "4      dense_2_output      10/10       activations/activations   s8          /output   \n"
    "5      conv2d_1_scratch0   32/64       activations/activations   s16                   \n"
    "6      dense_2_weights     2560/2560   weights/weights           const s8              \n"
    "7      dense_2_bias        10/40       weights/weights           const s32             \n"
    "------ ------------------- ----------- ------------------------- ----------- --------- \n"
    "\n"
    "C-Layers (2)\n"
    "------ ---------------- ---- ------------ ------ ------ ---------------------- --------------------- \n"
    "c_id   name (*_layer)   id   layer_type   macc   rom    tensors                shape (array id)      \n"
    "------ ---------------- ---- ------------ ------ ------ ---------------------- --------------------- \n"
    "0      conv2d_1         1    Conv2D       6912   124    I: input_0_output      int8(1x8x8x3) (0)     \n"
    "                                                        S: conv2d_1_scratch0                         \n"
    "                                                        W: conv2d_1_weights    int8(4x3x3x3) (1)     \n"
    "                                                        W: conv2d_1_bias       int32(4) (2)          \n"
    "                                                        O: conv2d_1_output     int8(1x1x8x8x4) (3)   \n"
    "------ ---------------- ---- ------------ ------ ------ ---------------------- --------------------- \n"
    "1      dense_2          2    Dense        2570   2600   I: conv2d_1_output     int8(1x1x8x8x4) (3)   \n"
    "                                                        W: dense_2_weights     int8(10x256) (6)      \n"
    "                                                        W: dense_2_bias        int32(10) (7)         \n"
    "                                                        O: dense_2_output      int8(1x10) (4)        \n"
    "------ ---------------- ---- ------------ ------ ------ ---------------------- --------------------- \n";

// The run summary the fixture network prints, up to the workspace line and from the model format
// on; the output folder between them is the test's.
inline constexpr const char* kNetRunSummaryHead =
    "Exec/report summary (generate)\n"
    "-----------------------------------------------------------------------------------------------------\n"
    "model file         :   net.tflite                                                                    \n"
    "type               :   tflite                                                                        \n"
    "c_name             :   net                                                                           \n"
    "compression        :   lossless                                                                      \n"
    "options            :   allocate-inputs, allocate-outputs, multi-heaps, use-lite-runtime, use-qv-ai   \n"
    "optimization       :   balanced                                                                      \n"
    "target/series      :   generic                                                                       \n"
    "memory pool        :   pools.json                                                                    \n"
    "workspace dir      :   ws                                                                            \n";
// The weights line can be checked by hand. The parameters are 108 + 4 + 2,560 + 10 = 2,682 items
// and take 108 + 16 + 2,560 + 40 = 2,724 bytes. At four bytes an item they would take 10,728, so
// the difference is -8,004 bytes, or -74.6%. A change to the parameter shapes or types below
// changes these figures too.
inline constexpr const char* kNetRunSummaryTail =
    "model_fmt          :   ss/sa per channel                                                             \n"
    "model_name         :   net.tflite                                                                    \n"
    "model_hash         :   0x5eed                                                                        \n"
    "params #           :   2,682 items (2.66 KiB)                                                        \n"
    "-----------------------------------------------------------------------------------------------------\n"
    "input 1/1          :   'input_0', int8(1x8x8x3), 192 B, QLinear(0.007843138,-1,int8), activations    \n"
    "output 1/1         :   'dense_2', int8(1x10), 10 B, QLinear(0.100000000,2,int8), activations         \n"
    "macc               :   9,482                                                                         \n"
    "weights (ro)       :   2,724 B (2.66 KiB) (1 segment) / -8,004(-74.6%) vs float model                \n"
    "activations (rw)   :   512 B (512 B) (1 segment) *                                                   \n"
    "ram (total)        :   512 B (512 B) = 512 + 0 + 0                                                   \n"
    "-----------------------------------------------------------------------------------------------------\n"
    "(*) 'input'/'output' buffers are allocated in the activations buffer\n"
    " \n"
    " Memory-pools summary (activations/ domain)\n"
    " ------------------- -------- ------------------- --------- \n"
    " name                id       used                buffer#   \n"
    " ------------------- -------- ------------------- --------- \n"
    " activations         0        512 B (50.0%)       4         \n"
    " net_weights_array   1        2.66 KiB (100.0%)   4         \n"
    " ram_ext             unused   -                   0         \n"
    " ------------------- -------- ------------------- --------- \n"
    " Warning: ['ram_ext'] memory pool is not used\n";

// The operation counts and complexity sections the fixture network prints, up to the summary line.
inline constexpr const char* kNetComplexitySections =
    "Number of operations per c-layer\n"
    "------- ------ ------------------- ------- ------------ \n"
    "c_id    m_id   name (type)             #op         type \n"
    "------- ------ ------------------- ------- ------------ \n"
    "0       1      conv2d_1 (Conv2D)     6,912   smul_s8_s8 \n"
    "1       2      dense_2 (Dense)       2,570   smul_s8_s8 \n"
    "------- ------ ------------------- ------- ------------ \n"
    "total                                9,482 \n"
    "\n"
    "Number of operation types\n"
    "---------------- ------- ----------- \n"
    "operation type         #           % \n"
    "---------------- ------- ----------- \n"
    "smul_s8_s8         9,482      100.0% \n"
    "\n"
    "Complexity report (model)\n"
    "------ ---------- ------------------------- ------------------------- ------ \n"
    "m_id   name       c_macc                    c_rom                     c_id   \n"
    "------ ---------- ------------------------- ------------------------- ------ \n"
    "1      conv2d_1   ||||||||||||||||  72.9%   |                  4.6%   [0]    \n"
    "2      dense_2    ||||||            27.1%   ||||||||||||||||  95.4%   [1]    \n"
    "------ ---------- ------------------------- ------------------------- ------ \n"
    "macc=9,482 weights=2,724 act=512 ram_io=0\n";

// PassRun is the base, so its reset of the pass state and its default options come first and the
// constructor here adds to them. On the way out the order is reversed: the folder goes first, then
// the members below, and `ir` and the captured console last.
struct NetFixture : PassRun {
    // Must run inside a running test, because GoogleTest has no current test info outside one. The
    // folder path is relative, so it lies under the working directory of the test program.
    explicit NetFixture(const char* command = "GENERATE") {
        // A folder of the test's own, named the same on every run (the report texts show it).
        dir = std::filesystem::path("corvane_report_") += ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A run that ended before the destructor could leave files behind; clearing the folder
        // first keeps them out of this run's reports.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        Context& c = context();
        c.set_option("general.command", command);
        c.set_option("general.output_dir", dir.string());
        c.set_option("general.name", "net");
        c.set_option("general.model", nlohmann::ordered_json::array({"net.tflite"}));
        c.set_option("general.type", "tflite");
        c.set_option("memory.allocate_inputs", true);
        c.set_option("memory.allocate_outputs", true);
        c.set_option("general.workspace_dir", "ws");
        c.set_option("optimize.objective", "default");
        c.set_option("target.memory_pool", "pools.json");
        // `installation` has a default member initializer, so it already exists when the
        // constructor body dereferences it.
        c.set_device_info(std::make_shared<AIDeviceInfo>("", *installation));
        // Turning one side into a std::string makes this a comparison of text, not of pointers. A
        // command other than "VALIDATE" gives the verb "generate".
        c.cli_parameters = {"corvane", command == std::string("VALIDATE") ? "validate" : "generate", "-m", "net.tflite",
                            "-n", "net"};
        auto net = make_owned<AINetwork>("net");
        ValueMap model;
        model.insert_or_assign("name", Value(std::string("net")));
        model.insert_or_assign("signature", Value(std::string("0x5eed")));
        net->set_model(std::move(model));
        // The graph handle is kept in a member because `net` is moved into `ir` further down and
        // is empty from then on.
        graph = net->add_graph(&c, "main", true);
        using M = AIShapeMap;
        auto in = report_layer("input_0", 0, "INPUT", AILayerType::INPUT, {1, 8, 8, 3}, {M::BATCH, M::H, M::W, M::CH},
                               std::nullopt);
        // The count follows from the shapes: 8 x 8 x 4 output values, each from a 3 x 3 x 3
        // kernel, make 256 x 27 = 6,912.
        auto conv = report_layer("conv2d_1", 1, "CONV_2D", AILayerType::CONV_2D, {1, 8, 8, 4}, {M::BATCH, M::H, M::W, M::CH},
                                 report_complexity(6912, "conv2d_1", 1),
                                 {report_param({4, 3, 3, 3}, DType::Int8), report_param({4}, DType::Int32)},
                                 {"weights", "bias"});
        // The 256 columns of the weights are the convolution's 8 x 8 x 4 output values laid flat.
        // The count is 10 x 256 products plus 10 for the bias, 2,570, which with the convolution's
        // 6,912 gives the expected total of 9,482.
        auto dense = report_layer("dense_2", 2, "FULLY_CONNECTED", AILayerType::DENSE, {1, 10}, {M::BATCH, M::CH},
                                  report_complexity(2570, "dense_2", 2),
                                  {report_param({10, 256}, DType::Int8), report_param({10}, DType::Int32)},
                                  {"weights", "bias"});
        // Layers go in from input to output, so each link names a layer that has already been
        // added.
        graph->add_layer(in);
        graph->add_layer(conv, {{in, 0}});
        graph->add_layer(dense, {{conv, 0}});
        graph->set_output_layers(std::vector<AILayerPtr>{dense});
        ir.set_network(std::move(net));
        // The report comes last, when the options are set and the network has been handed over.
        // `ir` owns it, and `report` is only a pointer to it.
        ir.set_report(make_owned<Report>(c, *ir.get_solution()));
        report = ir.get_report();
    }
    ~NetFixture() { std::filesystem::remove_all(dir); }

    // Builds the store and, with the deployment info copied to the report's file, updates it.
    void build_and_update() {
        // The order matters: build() comes first, then the prepared deployment info takes the
        // place of whatever stands at `json_file`, and only then does update() run. Without
        // overwrite_existing the copy would fail on a file that is already there.
        report->build(ir);
        std::filesystem::copy_file(std::filesystem::path(CORVANE_FIXTURES_DIR) / "reports" / "net_c_info.json",
                                   report->json_file, std::filesystem::copy_options::overwrite_existing);
        report->update();
    }

    // `text` with the output folder written as "<out>".
    std::string masked(std::string text) const {
        // Each pass searches from the start until no match is left. This ends because the folder
        // name is never empty and "<out>" does not contain it. For a test named Foo,
        // "corvane_report_Foo/a.txt" becomes "<out>/a.txt"; in an absolute path the part before
        // the folder stays as it is.
        const std::string d = dir.string();
        for (std::size_t p; (p = text.find(d)) != std::string::npos;) text.replace(p, d.size(), "<out>");
        return text;
    }

    std::shared_ptr<const InstallationInfo> installation = std::make_shared<const InstallationInfo>();
    std::filesystem::path dir;
    AIGraphPtr graph;
    // Not owned: valid while `ir` lives and keeps this report.
    Report* report = nullptr;
};

}  // namespace corvane::testing_support
