// What a validate run on this machine writes into its deployment info beyond the C graph: each
// node's layer settings, read back against the model's own operator options (flatc's JSON of the
// .tflite), and the measured times of the inference and of each layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/json_schema_validator.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

class ValidateRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        model_ = fs::path(CORVANE_SHARED_MODELS) / "tflite/tinymaix/mnist_resnet_q.tflite";
        if (!fs::exists(model_)) return;
        work_ = std::make_unique<corvane::testing_support::TempDir>();
        const auto run = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"validate", "-m", model_.string(), "--target", "pelmoh7", "-o",
                              (work_->path() / "o").string(), "-w", (work_->path() / "w").string()});
        log_ = run.out + run.err;
        status_ = run.status;
        std::ifstream in(work_->path() / "o" / "network_c_info_valid.json");
        if (in) info_ = ordered_json::parse(in);
    }
    static void TearDownTestSuite() { work_.reset(); }
    void SetUp() override {
        if (!fs::exists(model_)) GTEST_SKIP() << "no shared models";
        ASSERT_EQ(status_, 0) << log_;
        ASSERT_TRUE(info_.is_object()) << "no network_c_info_valid.json";
    }
    static const ordered_json& nodes() { return info_.at("graphs").at(0).at("nodes"); }

    static inline fs::path model_;
    static inline std::unique_ptr<corvane::testing_support::TempDir> work_;
    static inline std::string log_;
    static inline int status_ = -1;
    static inline ordered_json info_;
};

TEST_F(ValidateRun, NodeAttributesAreTheOperatorsSettings) {
    const ordered_json model = ordered_json::parse(corvane::testing_support::tflite_to_json(model_));
    const ordered_json& sg = model.at("subgraphs").at(0);
    int convs = 0, checked = 0;
    for (const auto& n : nodes()) {
        SCOPED_TRACE(n.at("name").get<std::string>());
        const ordered_json& attrs = n.at("attributes");
        ASSERT_TRUE(attrs.is_object());
        const std::size_t op_index = std::stoul(n.at("original_nodes").at(0).get<std::string>());
        const ordered_json& op = sg.at("operators").at(op_index);
        const std::string code = model.at("operator_codes").at(op.at("opcode_index").get<int>()).at("builtin_code");
        const ordered_json& opts = op.contains("builtin_options") ? op.at("builtin_options") : ordered_json::object();
        const auto input_shape = [&](int k) { return sg.at("tensors").at(op.at("inputs").at(k).get<int>()).at("shape"); };
        if (code == "CONV_2D") {
            ++convs;
            const ordered_json filter = input_shape(1);  // [out channels, kh, kw, in channels]
            EXPECT_EQ(attrs.at("num_filters"), filter.at(0));
            EXPECT_EQ(attrs.at("filter_size"), ordered_json::array({filter.at(1), filter.at(2)}));
            EXPECT_EQ(attrs.at("stride"), ordered_json::array({opts.at("stride_h"), opts.at("stride_w")}));
            EXPECT_EQ(attrs.at("dilation").at("H"), opts.at("dilation_h_factor"));
            EXPECT_EQ(attrs.at("dilation").at("W"), opts.at("dilation_w_factor"));
            const ordered_json& pad = attrs.at("pad");
            const bool no_pad = pad.at("H") == ordered_json::array({0, 0}) && pad.at("W") == ordered_json::array({0, 0});
            EXPECT_EQ(no_pad, opts.at("padding") == "VALID") << pad.dump();
            ++checked;
        } else if (code == "ADD") {
            EXPECT_EQ(attrs.at("operation"), "add");
            ++checked;
        } else if (code == "FULLY_CONNECTED") {
            EXPECT_EQ(attrs.at("num_units"), input_shape(1).at(0));
            ++checked;
        } else if (code == "SOFTMAX") {
            EXPECT_EQ(attrs.at("nonlinearity"), "softmax");
            ++checked;
        }
    }
    EXPECT_EQ(convs, 4);
    EXPECT_EQ(checked, 7);
}

TEST_F(ValidateRun, TheInferenceAndEveryLayerAreTimed) {
    const corvane::JsonSchemaValidator schema(fs::path(CORVANE_SOURCE_DIR) / "schemas" / "c_info.schema.json");
    EXPECT_NO_THROW(schema.validate(info_));
    const ordered_json& whole = info_.at("graphs").at(0).at("exec_time");
    ASSERT_TRUE(whole.is_object()) << whole.dump();
    const double total = whole.at("duration_ms").get<double>();
    EXPECT_GT(total, 0.0);
    EXPECT_EQ(whole.at("percent_of_inference_time"), 100.0);
    double shares = 0.0, durations = 0.0;
    for (const auto& n : nodes()) {
        SCOPED_TRACE(n.at("name").get<std::string>());
        const ordered_json& t = n.at("exec_time");
        ASSERT_TRUE(t.is_object() && t.contains("duration_ms")) << t.dump();
        // Each node holds its own layer's time, not another's.
        EXPECT_EQ(t.at("exec_layer_name"), n.at("name").get<std::string>() + "_layer");
        const double ms = t.at("duration_ms").get<double>();
        EXPECT_GT(ms, 0.0);
        EXPECT_NEAR(t.at("percent_of_inference_time").get<double>(), ms / total * 100.0, 1e-9);
        shares += t.at("percent_of_inference_time").get<double>();
        durations += ms;
    }
    // The layers take all of the inference but the few calls between them.
    EXPECT_LE(durations, total);
    EXPECT_GT(shares, 80.0);
    EXPECT_LE(shares, 100.0);
    // The text report shows the time per inference.
    const std::string report =
        corvane::testing_support::slurp(work_->path() / "o" / "network_validate_report.txt");
    EXPECT_NE(report.find("ms per inference"), std::string::npos) << report;
}

}  // namespace
