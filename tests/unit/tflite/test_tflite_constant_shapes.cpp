// The shape a constant operand of an element-wise operator takes in the graph: TFLite aligns the
// operands of ADD, SUB, ... by their trailing axes, so a constant of lower rank than the
// activation beside it names the activation's last axes (a [C] vector is a channel vector, not a
// batch of C), with a batch of one in front.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_operator_inputs.hpp"
#include "passes/frontend/tflite_importer.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/nd_array.hpp"

using namespace corvane;

namespace {

using M = AIShapeMap;

std::string options_of(const std::string& op) {
    if (op == "ADD") return "AddOptions";
    if (op == "SUB") return "SubOptions";
    if (op == "MUL") return "MulOptions";
    if (op == "DIV") return "DivOptions";
    return "MaximumMinimumOptions";
}

// x of `x_shape` (op) c of `c_shape` (values 0, 1, ...) -> y, imported with the standard factory.
struct ConstantImport {
    ConstantImport(const std::string& op, const std::vector<int>& x_shape, const std::vector<int>& c_shape) {
        int count = 1;
        for (int d : c_shape) count *= d;
        std::vector<int> bytes;
        for (int i = 0; i < count; ++i) {
            const float f = float(i);
            const auto* b = reinterpret_cast<const unsigned char*>(&f);
            bytes.insert(bytes.end(), b, b + 4);
        }
        const std::string json = fmt::format(
            R"({{"version": 3, "operator_codes": [{{"builtin_code": "{}"}}],
              "buffers": [{{}}, {{"data": [{}]}}],
              "subgraphs": [{{"tensors": [{{"name": "x", "shape": [{}]}}, {{"name": "c", "shape": [{}], "buffer": 1}},
                                          {{"name": "y", "shape": [{}]}}],
                "inputs": [0], "outputs": [2],
                "operators": [{{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
                               "builtin_options_type": "{}", "builtin_options": {{}}}}]}}]}})",
            op, fmt::join(bytes, ", "), fmt::join(x_shape, ", "), fmt::join(c_shape, ", "), fmt::join(x_shape, ", "),
            options_of(op));
        const auto file = dir.path() / "m.tflite";
        testing_support::write_bytes(file, testing_support::tflite_from_json(json));
        run.context().set_option("env._USE_TF_FORMATS", true);
        run.context().net_type = "tflite";
        run.context().input_files = {file.string()};
        pass.initialize(run.ir);
        EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);
    }
    AILayerPtr layer(const std::string& name) {
        for (const AILayerPtr& l : run.ir.get_network()->get_graph()->get_layers())
            if (l->get_name() == name) return l;
        ADD_FAILURE() << "no layer " << name;
        return nullptr;
    }
    testing_support::TempDir dir;
    testing_support::PassRun run;
    TFLiteImporter pass;
};

}  // namespace

TEST(TfliteConstantShapes, ALowerRankConstantNamesTheTrailingAxesOfItsOperator) {
    struct Case {
        std::string op;
        std::vector<int> x, c;
        ShapeValues values;
        ShapeMap axes;
    };
    const std::vector<Case> cases = {
        {"SUB", {1, 2, 2, 3}, {3}, {1, 3}, {M::BATCH, M::CH}},
        {"ADD", {1, 2, 2, 3}, {2, 3}, {1, 2, 3}, {M::BATCH, M::W, M::CH}},
        {"MUL", {1, 2, 2, 3}, {2, 2, 3}, {1, 2, 2, 3}, {M::BATCH, M::H, M::W, M::CH}},
        {"MAXIMUM", {1, 2, 2, 3}, {}, {1, 1}, {M::BATCH, M::CH}},
        {"DIV", {1, 4, 3}, {3}, {1, 3}, {M::BATCH, M::CH}},
        {"SUB", {1, 5}, {5}, {1, 5}, {M::BATCH, M::CH}},
        // Same rank: as the constant stands, its first axis the batch.
        {"SUB", {1, 2, 2, 3}, {1, 1, 1, 3}, {1, 1, 1, 3}, {M::BATCH, M::H, M::W, M::CH}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} x [{}] c [{}]", c.op, fmt::join(c.x, ","), fmt::join(c.c, ",")));
        ConstantImport imported(c.op, c.x, c.c);
        const AILayerPtr k = imported.layer("c");
        ASSERT_TRUE(k && k->is_placeholder());
        const AIShapePtr& shape = k->get_weight_shapes(Implementation::DL).at("out_0");
        EXPECT_EQ(shape->get_values(), c.values);
        EXPECT_EQ(shape->get_shape_map(), c.axes);
        // The data follow the shape, values unchanged in order.
        const NdArray& data = *k->get_params().front()->at("values").as_array();
        EXPECT_EQ(data.shape(), NdShape(c.values.begin(), c.values.end()));
        std::vector<double> want;
        for (std::int64_t i = 0; i < data.size(); ++i) want.push_back(double(i));
        EXPECT_EQ(data.to_doubles(), want);
    }
}

TEST(TfliteConstantShapes, OnlyBroadcastingOperatorsAlignTheirConstants) {
    for (const char* op : {"ADD", "SUB", "MUL", "DIV", "MAXIMUM", "MINIMUM", "POW", "LESS", "SQUARED_DIFFERENCE"})
        EXPECT_TRUE(broadcasts_operands(op)) << op;
    // A convolution's bias, a dense layer's weights, a transpose's permutation: each class reads
    // its constant operand itself, laid out as stored.
    for (const char* op : {"CONV_2D", "FULLY_CONNECTED", "TRANSPOSE", "RESHAPE", "CONCATENATION", "PRELU", "MEAN"})
        EXPECT_FALSE(broadcasts_operands(op)) << op;
}
