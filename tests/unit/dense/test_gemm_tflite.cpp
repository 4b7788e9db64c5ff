// Every FULLY_CONNECTED operator of the shared models: imported as a matrix product, shaped as
// the model says, counted, and converted into a dense layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/layers/gemm/gemm_import.hpp"
#include "passes/ai_pass_type.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "unit/dense/dense_support.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/tflite_fixture.hpp"

using namespace corvane;
using namespace corvane::dense_test;
namespace fs = std::filesystem;
using A = AIShapeMap;

namespace {

// The directory comes from a macro set by the build. Tests that need the models skip themselves
// when it is not populated.
const fs::path kModels = CORVANE_SHARED_MODELS;

// The counts are listed in operator order, one per fully connected layer. A reshape value means
// the first dense layer must be fed through a reshape and gives its input shape afterwards;
// without one, the producer must feed it directly.
struct Expected {
    std::vector<std::int64_t> macc;
    std::optional<ShapeValues> reshape;  // of the first product
};

// Multiply-accumulates per fully connected layer (one per weight, one addition per unit).
const std::map<std::string, Expected> kModelsExpected{
    {"tflite-micro/hello_world_float.tflite", {{32, 272, 17}, std::nullopt}},
    {"tflite-micro/hello_world_int8.tflite", {{32, 272, 17}, std::nullopt}},
    {"tinymaix/cifar10_f.tflite", {{10250}, std::nullopt}},
    {"tinymaix/cifar10_q.tflite", {{10250}, std::nullopt}},
    {"tinymaix/mnist_resnet_f.tflite", {{4330}, std::nullopt}},
    {"tinymaix/mnist_resnet_q.tflite", {{4330}, std::nullopt}},
    {"tflite-micro/magic_wand.tflite", {{3600, 68}, ShapeValues{1, 224}}},
    {"tflite-micro/micro_speech_quantized.tflite", {{16004}, ShapeValues{1, 4000}}},
    {"tflite-micro/trained_lstm.tflite", {{5610}, std::nullopt}},
    {"glow-ops/fully_connected.tflite", {{60}, std::nullopt}},
};

AIShapePtr model_shape(const tflite::Tensor& t) { return std::make_shared<AIShape>(*extract_shape(t), true); }

}  // namespace

TEST(GemmTflite, FullyConnectedOperatorsOfTheSharedModels) {
    // The index file stands for the whole set: without it the test is skipped, but with it a
    // single missing model is a failure.
    if (!fs::exists(kModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    static const Context context;
    static const TfliteHelper helper;
    for (const auto& [rel, expected] : kModelsExpected) {
        SCOPED_TRACE(rel);
        ASSERT_TRUE(fs::exists(kModels / "tflite" / rel));
        const auto model = TfliteModel::load((kModels / "tflite" / rel).string());
        // Collected over the whole model and compared at the end, so a layer too many or too few
        // fails the test as well as a wrong count.
        std::vector<std::int64_t> maccs;
        bool first = true;
        for (int i = 0; i < model->operator_count(); ++i) {
            const auto& op = model->op(i);
            if (helper.get_layer_type(*model, op) != "FULLY_CONNECTED") continue;
            SCOPED_TRACE(i);
            const auto records = import_tflite_gemm(*model, op, helper, {{"out_0", f32()}});
            const auto& o = get_options<tflite::FullyConnectedOptions>(op);
            const bool fused = o.fused_activation_function() != tflite::ActivationFunctionType::NONE;
            // A fused activation comes out of the import as a second record behind the product, so
            // the product is always at index 0.
            ASSERT_EQ(records.size(), fused ? 2u : 1u);
            if (fused) {
                EXPECT_EQ(records[1].first.layer_type, AILayerType::NON_LINEARITY);
            }
            AILayerDescription d = records[0].first;
            EXPECT_EQ(d.layer_type, AILayerType::GEMM);
            EXPECT_EQ(d.attributes->at("transa").as_int(), 0);
            // The weights are stored as units by inputs, so the product has to transpose its
            // second operand.
            EXPECT_EQ(d.attributes->at("transb").as_int(), 1);
            EXPECT_TRUE(records[0].second.empty());
            // The operator index keeps the names distinct within a model. The dense layer is found
            // by this same name after the conversion.
            d.name = fmt::format("fc_{}", i);
            d.original_layer_type = "FULLY_CONNECTED";
            d.formats.insert_or_assign("in_0", f32());
            d.formats.insert_or_assign("in_1", f32());

            const auto inputs = extract_tensors(*model, op.inputs());
            const auto a = model_shape(*inputs[0]);
            const auto b_values = extract_array(helper, context, *model, *inputs[1]);
            ASSERT_TRUE(b_values);
            // The first extent is the number of units and the second the number of inputs per
            // unit, whatever the axes are called here.
            const AIShapePtr b = bc(b_values->dim(0), b_values->dim(1));
            const auto out = model_shape(model->tensor(op.outputs()->Get(0)));
            auto gemm = make_layer<Gemm>(d);
            // Neither a graph nor constant values are given: the output shape must follow from the
            // two input shapes alone.
            const auto computed = gemm->compute_shapes(nullptr, {a, b}, std::nullopt);
            ASSERT_EQ(computed.output_shapes.size(), 1u);
            EXPECT_EQ(computed.output_shapes[0]->get_values(), out->get_values());
            const std::int64_t macc = gemm->get_complexity({a, b}, {out})->at("n_macc").as_int();
            // Independent of the layer: the weights' own extents.
            EXPECT_EQ(macc, b_values->dim(0) * b_values->dim(1) + b_values->dim(0));
            maccs.push_back(macc);

            // Into a dense layer, with the model's constants as producers.
            AIGraph graph;
            // The producers are added before the product, because its connections refer to layers
            // that should already be in the graph.
            auto producer = testing_support::stand_in("input");
            auto weights = testing_support::stand_in("w", AILayerType::PLACEHOLDER);
            weights->set_params({record(*b_values)});
            weights->set_shapes({b}, Direction::OUTPUT);
            graph.add_layer(producer);
            graph.add_layer(weights);
            // The lists ins, values and in_shapes run in parallel by input port, so whatever is
            // appended to one must be appended to the other two.
            std::vector<LayerOutput> ins{{producer, 0}, {weights, 0}};
            // The null entry marks port 0 as data known only at run time.
            AILayer::ValueArrays values{nullptr, array(*b_values)};
            ShapeList in_shapes{a, b};
            std::shared_ptr<testing_support::StandInLayer> bias;
            // The bias is optional in two ways: the operator may list just two inputs, or list a
            // third that is null. In both cases the product keeps two operands.
            if (inputs.size() > 2 && inputs[2]) {
                const auto c = extract_array(helper, context, *model, *inputs[2]);
                ASSERT_TRUE(c);
                bias = testing_support::stand_in("b", AILayerType::PLACEHOLDER);
                bias->set_params({record(*c)});
                bias->set_format("out_0", f32());
                // The bias has one value per unit, hence a single channel axis.
                bias->set_shapes({shape({c->dim(0)}, {A::CH})}, Direction::OUTPUT);
                graph.add_layer(bias);
                ins.push_back({bias, 0});
                values.push_back(array(*c));
                in_shapes.push_back(shape({c->dim(0)}, {A::CH}));
            }
            graph.add_layer(gemm, ins);
            gemm->set_shapes(in_shapes, Direction::INPUT, Implementation::DL);
            gemm->set_shapes({computed.output_shapes[0]}, Direction::OUTPUT, Implementation::DL);
            gemm->set_input_values(values);
            auto ctx = context_for("pelmof4");
            // A FULLY_CONNECTED is no LinearRegressor: the import-list rewrite leaves it alone.
            EXPECT_FALSE(
                gemm->can_be_optimized(&graph, RewriteKind::OPT_CONVERT_LINEAR_REGRESSOR, nullptr, ctx.get(), nullptr));
            // Shapes, formats and constant values are all set by this point; the conversion is
            // asked only on a product that is fully described.
            ASSERT_TRUE(gemm->can_be_optimized(&graph, RewriteKind::OPT_CONVERT_GEMM_DENSE, nullptr, ctx.get(), nullptr));
            ASSERT_TRUE(gemm->optimize(&graph, RewriteKind::OPT_CONVERT_GEMM_DENSE, &test_factory(), nullptr));
            // The conversion puts a new layer in the graph under the old name, while gemm still
            // points at the product, so the result is searched by name.
            AILayerPtr dense_layer;
            for (const auto& l : graph.get_layers())
                if (l->get_name() == d.name) dense_layer = l;
            auto dense = std::dynamic_pointer_cast<Dense>(dense_layer);
            ASSERT_NE(dense, nullptr);
            EXPECT_EQ(dense->get_attribute("num_units").as_int(), b_values->dim(0));
            EXPECT_EQ(*dense->get_weight_shapes(Implementation::DL).at("weights"),
                      AIShape({b_values->dim(0), b_values->dim(1)}, {A::CH, A::CH_IN}));
            // The conversion must not change the reported cost, so the dense layer has to give the
            // same count as the product it replaces.
            EXPECT_EQ(dense->get_complexity(dense->get_shapes(Direction::INPUT, Implementation::DL),
                                            dense->get_shapes(Direction::OUTPUT, Implementation::DL))
                          ->at("n_macc")
                          .as_int(),
                      macc);
            const auto feeders = graph.get_predecessor_layers(dense);
            // Weights and bias are now held by the dense layer itself, which leaves the data input
            // as its single producer.
            ASSERT_EQ(feeders.size(), 1u);
            // Just the first product of a model can expect a reshape; later ones must be connected
            // straight to their producer. In micro_speech, the reshape gives {1, 4000}.
            if (first && expected.reshape) {
                EXPECT_EQ(feeders[0]->get_type_enum(), AILayerType::RESHAPE);
                EXPECT_EQ(dense->get_shapes(Direction::INPUT, Implementation::DL)[0]->get_values(), *expected.reshape);
            } else {
                EXPECT_EQ(feeders[0]->get_name(), "input");
            }
            // Reached only for fully connected operators, since others leave the loop body early,
            // so the flag does not depend on where the first one stands in the model.
            first = false;
        }
        EXPECT_EQ(maccs, expected.macc);
    }
}

// Both product operators count as zero parameters whatever the number passed with them; another
// type is an assertion error that repeats its name and that number.
TEST(GemmTflite, ParameterCount) {
    EXPECT_EQ(gemm_tflite_params_count("FULLY_CONNECTED", 12), 0);
    EXPECT_EQ(gemm_tflite_params_count("BATCH_MATMUL", 4), 0);
    EXPECT_EQ(testing_support::message_of<AssertionError>([] { gemm_tflite_params_count("CONV_2D", 3); }),
              "Unexpected tflite layer type: CONV_2D(3)");
}

// Shuffled weights hold another layout than (units, inputs): refused by name, never read as
// plain weights.
TEST(GemmTflite, ShuffledWeightsAreRefused) {
    const fs::path source = kModels / "tflite/glow-ops/fully_connected.tflite";
    if (!fs::exists(source)) GTEST_SKIP() << "shared models absent";
    // The model is turned into JSON, changed in one option and written back, which gives a file
    // that differs from a loadable one in its weights format.
    std::string json = testing_support::tflite_to_json(source);
    const std::string plain = "\"weights_format\": \"DEFAULT\"";
    const auto at = json.find(plain);
    ASSERT_NE(at, std::string::npos) << "the model's options name no weights format";
    // Replaces the first match only, which is enough because the final check expects exactly one
    // fully connected operator in the model.
    json.replace(at, plain.size(), "\"weights_format\": \"SHUFFLED4x16INT8\"");
    // Declared before the model so that it is destroyed after it, as locals are destroyed in
    // reverse order; the file stays in place while the model is in use.
    testing_support::TempDir dir;
    const fs::path file = dir.path() / "shuffled.tflite";
    testing_support::write_bytes(file, testing_support::tflite_from_json(json));
    const auto model = TfliteModel::load(file.string());
    static const TfliteHelper helper;
    int checked = 0;
    for (int i = 0; i < model->operator_count(); ++i) {
        const auto& op = model->op(i);
        if (helper.get_layer_type(*model, op) != "FULLY_CONNECTED") continue;
        // The refusal comes from the import call itself, so no product record is ever produced
        // from such weights.
        EXPECT_EQ(testing_support::message_of<NotImplementedError>(
                      [&] { import_tflite_gemm(*model, op, helper, {{"out_0", f32()}}); }),
                  "FULLY_CONNECTED weights format SHUFFLED4x16INT8");
        ++checked;
    }
    // Without this count, the test would also pass on a model in which the loop met no fully
    // connected operator.
    EXPECT_EQ(checked, 1);
}
