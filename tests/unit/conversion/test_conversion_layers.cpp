// Conversion and cast layers (creation on a producer's output, kernels, predicates, TFLite
// import) and the identity layer.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "irs/objects/layers/identity/identity.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "passes/ai_pass_type.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "unit/support/formats.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::message_of;

const fs::path kModels = CORVANE_SHARED_MODELS;

using namespace testing_support::formats;

struct Producer {
    AIGraph g;
    std::shared_ptr<testing_support::StandInLayer> conv1 = testing_support::stand_in("conv1");
    AIShapePtr dl = std::make_shared<AIShape>(ShapeValues{1, 4, 4, 8}, true);
    AIShapePtr c = std::make_shared<AIShape>(ShapeValues{1, 4, 4, 8}, true);
    Producer(bool with_c = true) {
        conv1->get_shapes(Direction::OUTPUT, Implementation::DL) = {dl};
        if (with_c) conv1->get_shapes(Direction::OUTPUT, Implementation::C) = {c};
        g.add_layer(conv1);
    }
};

TEST(ConversionLayer, CreatedOnAProducerOutput) {
    struct Case {
        AIFormatPtr from, to;
        std::string name;
        AILayerType type;
    };
    const std::vector<Case> cases = {
        {s8(0.1, 0), s8(0.2, 3), "conv1_0_conversion", AILayerType::CONVERSION},
        {f32(), s8(), "conv1_0_conversion", AILayerType::CONVERSION},
        {s8(), f32(), "conv1_0_conversion", AILayerType::CONVERSION},
        {plain(AIFormatType::FLOAT, 16), f32(), "conv1_0_cast", AILayerType::CAST},
        {plain(AIFormatType::SIGNED, 32), f32(), "conv1_0_cast", AILayerType::CAST},
        {plain(AIFormatType::BOOL, 8), s8(), "conv1_0_cast", AILayerType::CAST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from->str() + " -> " + c.to->str());
        Producer p;
        auto l = ConversionLayer::create_vovenex(AILayerFactory::standard(), p.g, p.conv1, 0, c.from, c.to,
                                                 Implementation::DL);
        EXPECT_EQ(l->get_name(), c.name);
        EXPECT_EQ(l->get_type_enum(), c.type);
        EXPECT_EQ(l->get_format("in_0"), c.from);
        EXPECT_EQ(l->get_format("out_0"), c.to);
        EXPECT_FALSE(l->has_format("c_in_0"));
        // The producer's own shape object on both sides; no generated-code shapes.
        EXPECT_EQ(l->get_all_shapes().input_dl.at(0), p.dl);
        EXPECT_EQ(l->get_all_shapes().output_dl.at(0), p.dl);
        EXPECT_TRUE(l->get_all_shapes().input_c.empty());
        ASSERT_EQ(p.g.get_predecessor_layers(l).size(), 1u);
        EXPECT_EQ(p.g.get_predecessor_layers(l)[0], p.conv1);
        EXPECT_TRUE(l->get_attributes().empty());
    }
    // Taken names grow the candidate itself.
    Producer p;
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i)
        names.push_back(
            ConversionLayer::create_vovenex(AILayerFactory::standard(), p.g, p.conv1, 0, s8(), f32(), Implementation::DL)
                ->get_name());
    EXPECT_EQ(names, (std::vector<std::string>{"conv1_0_conversion", "conv1_0_conversion_2", "conv1_0_conversion_2_3"}));

    // The generated-code view: C formats and the shapes of both views.
    Producer pc;
    auto c = ConversionLayer::create_vovenex(AILayerFactory::standard(), pc.g, pc.conv1, 0, s8(), f32(), Implementation::C);
    EXPECT_EQ(*c->get_format("c_in_0"), *s8());
    EXPECT_EQ(c->get_format("c_out_0"), f32());
    EXPECT_FALSE(c->has_format("in_0"));
    EXPECT_EQ(c->get_all_shapes().input_c.at(0), pc.c);
    EXPECT_EQ(c->get_all_shapes().input_dl.at(0), pc.dl);
    // No generated-code shapes: refused before anything is created.
    Producer none(false);
    const std::size_t before = none.g.size();
    EXPECT_EQ(message_of<IndexError>([&] {
                  ConversionLayer::create_vovenex(AILayerFactory::standard(), none.g, none.conv1, 0, s8(), f32(),
                                                  Implementation::C);
              }),
              "list index out of range");
    EXPECT_EQ(none.g.size(), before);
}

TEST(ConversionLayer, KernelsAndPredicates) {
    struct Case {
        AIFormatPtr in, out;
        std::string kernel;
        bool quantize, dequantize, requantize;
    };
    const std::vector<Case> cases = {
        {f32(), s8(), "forward_quantize", true, false, false},
        {s8(), f32(), "forward_dequantize", false, true, false},
        {s8(0.1, 0), q(AIFormatType::UNSIGNED, 8, 0.1, 128), "forward_requantize", false, false, true},
        {q(AIFormatType::SIGNED, 16, 0.01, 0), s8(), "forward_requantize", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kernel);
        Producer p;
        auto l = ConversionLayer::create_vovenex(AILayerFactory::standard(), p.g, p.conv1, 0, c.in, c.out,
                                                 Implementation::DL);
        auto& conv = dynamic_cast<Conversion&>(*l);
        conv.check_c_implementation(nullptr, nullptr);
        EXPECT_EQ(conv.get_format("c_in_0"), c.in);
        EXPECT_EQ(conv.get_format("c_out_0"), c.out);
        const std::string type = c.kernel.substr(std::string("forward_").size());
        EXPECT_EQ(conv.get_c_functions(), (std::vector<std::string>{type, c.kernel, type, ""}));
        EXPECT_TRUE(conv.is_vovenex());
        EXPECT_EQ(conv.is_quantize(), c.quantize);
        EXPECT_EQ(conv.is_dequantize(), c.dequantize);
        EXPECT_EQ(conv.is_requantize(), c.requantize);
        // One operation per element of a sample.
        const auto m = conv.get_complexity({p.dl}, {p.dl});
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->at("n_macc").as_int(), 128);
    }
    Producer p;
    auto cast = ConversionLayer::create_vovenex(AILayerFactory::standard(), p.g, p.conv1, 0, f32(),
                                                plain(AIFormatType::SIGNED, 32), Implementation::DL);
    dynamic_cast<Cast&>(*cast).check_c_implementation(nullptr, nullptr);
    EXPECT_EQ(cast->get_c_functions(), (std::vector<std::string>{"cast", "forward_cast", "cast", ""}));
    // A 64-bit integer end has no kernel: refused by name.
    Producer q;
    auto wide = ConversionLayer::create_vovenex(AILayerFactory::standard(), q.g, q.conv1, 0, f32(),
                                                plain(AIFormatType::SIGNED, 64), Implementation::DL);
    ASSERT_TRUE(std::dynamic_pointer_cast<Cast>(wide));
    dynamic_cast<Cast&>(*wide).check_c_implementation(nullptr, nullptr);
    EXPECT_NE(message_of<NotImplementedError>([&] { wide->get_c_functions(); }).find("C kernel of cast conv1_0_cast"),
              std::string::npos);
    EXPECT_FALSE(cast->is_quantize() || cast->is_dequantize() || cast->is_requantize());
    // A cast accepts keep_float.
    AILayerDescription d;
    d.name = "c";
    d.layer_type = AILayerType::CAST;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("keep_float", false);
    EXPECT_NO_THROW(AILayerFactory::standard().create_layer(d));
}

// A quantisation or requantisation a pass puts into an ONNX graph stands for the model's
// QuantizeLinear (behind a DequantizeLinear) and rounds half to even; one in a TFLite or Keras
// graph (or a run without a model type) keeps TFLite's kernel, and dequantisations are left as
// they were.
TEST(ConversionLayer, InsertedQuantisationRoundsHalfToEvenInOnnxGraphsOnly) {
    struct Case {
        std::string net_type;
        AIFormatPtr in, out;
        std::string kernel, rounding;
    };
    const std::vector<Case> cases = {
        {"onnx", f32(), s8(), "forward_quantize_half_even", "half_even"},
        {"onnx", f32(), u8(), "forward_quantize_half_even", "half_even"},
        {"onnx", s8(), f32(), "forward_dequantize", ""},
        {"onnx", s8(0.1, 0), q(AIFormatType::UNSIGNED, 8, 0.1, 128), "forward_requantize_half_even", "half_even"},
        {"onnx", s8(0.1, 0), s8(0.3, 0), "forward_requantize_half_even", "half_even"},
        {"tflite", s8(0.1, 0), s8(0.3, 0), "forward_requantize", ""},
        {"tflite", f32(), s8(), "forward_quantize", ""},
        {"keras", f32(), s8(), "forward_quantize", ""},
        {"", f32(), s8(), "forward_quantize", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.net_type + " " + c.kernel);
        Context context;
        context.net_type = c.net_type;
        Producer p;
        p.g.set_context(&context);
        auto l = ConversionLayer::create_vovenex(AILayerFactory::standard(), p.g, p.conv1, 0, c.in, c.out,
                                                 Implementation::DL);
        auto& conv = dynamic_cast<Conversion&>(*l);
        conv.check_c_implementation(nullptr, nullptr);
        const std::string type = conv.get_c_functions().front();
        EXPECT_EQ(conv.get_c_functions(), (std::vector<std::string>{type, c.kernel, type, ""}));
        EXPECT_EQ(conv.get_attribute("rounding", Value(std::string())).as_string(), c.rounding);
    }
}

// TFLite QUANTIZE, DEQUANTIZE (a small model) and CAST (a shared model).
TEST(ConversionLayer, TfliteImport) {
    const ordered_json m = ordered_json::parse(R"({
      "version": 3,
      "operator_codes": [{"deprecated_builtin_code": 114}, {"deprecated_builtin_code": 6}],
      "buffers": [{}],
      "subgraphs": [{
        "tensors": [
          {"shape": [1, 4], "type": "FLOAT32", "name": "x"},
          {"shape": [1, 4], "type": "INT8", "name": "q",
           "quantization": {"scale": [0.5], "zero_point": [-3]}},
          {"shape": [1, 4], "type": "FLOAT32", "name": "y"}
        ],
        "inputs": [0], "outputs": [2],
        "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]},
                      {"opcode_index": 1, "inputs": [1], "outputs": [2]}]
      }]
    })");
    const auto model = TfliteModel::from_bytes(testing_support::tflite_from_json(m.dump()), "q.tflite");
    const TfliteHelper helper;
    Context context;
    context.set_option("env._USE_TF_FORMATS", true);
    auto outs = [&](int op) {
        std::vector<std::pair<std::string, AIFormatPtr>> out;
        const auto tensors = extract_tensors(*model, model->op(op).outputs());
        for (std::size_t i = 0; i < tensors.size(); ++i)
            out.emplace_back("out_" + std::to_string(i), helper.to_ir_format(context, tensors[i]));
        return out;
    };
    const auto quantize = Conversion::import_tflite_layer(TfliteImportCall{nullptr, context, *model, model->op(0), helper, 0, outs(0)});
    ASSERT_EQ(quantize.size(), 1u);
    EXPECT_EQ(quantize[0].first.layer_type, AILayerType::CONVERSION);
    const AIFormatPtr out_fmt = quantize[0].first.formats.at("out_0");
    EXPECT_TRUE(out_fmt->is_quantized_integer());
    const auto dequantize = Conversion::import_tflite_layer(TfliteImportCall{nullptr, context, *model, model->op(1), helper, 1, outs(1)});
    ASSERT_EQ(dequantize.size(), 1u);
    EXPECT_TRUE(dequantize[0].first.formats.at("out_0")->is_float());
    EXPECT_EQ(AILayerFactory::standard().get_layer_class(DLFramework::TFLITE, "QUANTIZE", false).name, "Conversion");
    EXPECT_EQ(AILayerFactory::standard().get_layer_class(DLFramework::TFLITE, "CAST", false).name, "Cast");
    EXPECT_EQ(message_of<AssertionError>(
                  [&] { Cast::import_tflite_layer(TfliteImportCall{nullptr, context, *model, model->op(0), helper, 0, outs(0)}); }),
              "Unexpected layer type QUANTIZE");

    const fs::path cast_file = kModels / "tflite" / "glow-ops" / "cast_f32_to_int32.tflite";
    if (!fs::exists(cast_file)) GTEST_SKIP() << "no shared models";
    const auto cast_model = TfliteModel::load(cast_file.string());
    const auto tensors = extract_tensors(*cast_model, cast_model->op(0).outputs());
    std::vector<std::pair<std::string, AIFormatPtr>> cast_outs{{"out_0", helper.to_ir_format(context, tensors[0])}};
    const auto cast = Cast::import_tflite_layer(TfliteImportCall{nullptr, context, *cast_model, cast_model->op(0), helper, 0, cast_outs});
    ASSERT_EQ(cast.size(), 1u);
    EXPECT_EQ(cast[0].first.layer_type, AILayerType::CAST);
    EXPECT_EQ(*cast[0].first.formats.at("out_0"), AIFormat(AIFormatType::SIGNED, 32));
}

TEST(Identity, PassesThrough) {
    AILayerDescription d;
    d.name = "id";
    d.layer_type = AILayerType::IDENTITY;
    d.formats.insert_or_assign("in_0", s8(0.1, 0));
    d.formats.insert_or_assign("out_0", s8(0.2, 0));
    d.shapes.input_dl = {std::make_shared<AIShape>(ShapeValues{1, 3}, true)};
    d.shapes.output_dl = d.shapes.input_dl;
    auto id = std::dynamic_pointer_cast<Identity>(AILayerFactory::standard().create_layer(d));
    ASSERT_NE(id, nullptr);
    const ShapeList shapes{std::make_shared<AIShape>(ShapeValues{1, 3}, true)};
    const auto computed = id->compute_shapes(nullptr, shapes, std::nullopt);
    EXPECT_EQ(computed.output_shapes, shapes);
    EXPECT_EQ(computed.output_shapes[0], shapes[0]);
    EXPECT_FALSE(id->get_complexity(shapes, shapes).has_value());
    EXPECT_TRUE(id->get_c_functions().empty());
    const auto [fields, arrays] = id->render_layer_params(CConf::object());
    EXPECT_TRUE(fields.empty() && arrays.empty());
    id->check_c_implementation(nullptr, nullptr);
    EXPECT_EQ(*id->get_format("c_in_0"), *s8(0.1, 0));
    EXPECT_EQ(*id->get_format("c_out_0"), *s8(0.2, 0));
    EXPECT_EQ(id->get_json_input_layers(), (std::set<std::string>{"Identity"}));

    // Removed unless it is a graph output.
    AIGraph g;
    auto producer = testing_support::stand_in("producer");
    g.add_layer(producer);
    g.add_layer(id, {{producer, 0}});
    EXPECT_TRUE(id->to_be_removed(&g));
    g.set_output_layers(std::vector<LayerOutput>{{id, 0}});
    EXPECT_FALSE(id->to_be_removed(&g));

    const auto records = Identity::import_onnx_layer(OnnxImportCall{nullptr, nullptr, "n", "Identity", Value()});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].layer_type, AILayerType::IDENTITY);
    EXPECT_TRUE(records[0].name.empty());
    EXPECT_TRUE(records[0].attributes->empty());
    EXPECT_EQ(Identity::class_record.operators.of(DLFramework::ONNX), (std::vector<std::string>{"Identity"}));
    EXPECT_TRUE(Identity::class_record.operators.of(DLFramework::TFLITE).empty());
    OperatorDescriptor desc("Identity", DLFramework::ONNX);
    Identity::get_description(desc);
    EXPECT_EQ(desc.get_category(), "Identity layer");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

std::shared_ptr<Identity> identity(AIFormatMap formats) {
    AILayerDescription d;
    d.name = "id";
    d.layer_type = AILayerType::IDENTITY;
    d.original_layer_type = "Identity";
    d.original_id = 7;
    d.formats = std::move(formats);
    d.shapes.input_dl = {std::make_shared<AIShape>(ShapeValues{1, 3}, true)};
    d.shapes.output_dl = d.shapes.input_dl;
    return std::dynamic_pointer_cast<Identity>(AILayerFactory::standard().create_layer(d));
}

TEST(Identity, RebuiltAsAConversionWhenItsFormatsDiffer) {
    struct Case {
        AIFormatMap formats;
        bool rebuild;
    };
    auto map = [](std::initializer_list<std::pair<std::string, AIFormatPtr>> l) {
        AIFormatMap m;
        for (const auto& [k, v] : l) m.insert_or_assign(k, v);
        return m;
    };
    const std::vector<Case> cases = {
        {map({{"in_0", f32()}, {"out_0", s8()}}), true},
        {map({{"in_0", s8()}, {"out_0", s8()}}), false},
        // The generated-code view decides where its keys are present.
        {map({{"in_0", f32()}, {"out_0", s8()}, {"c_in_0", s8()}, {"c_out_0", s8()}}), false},
        {map({{"in_0", f32()}, {"out_0", s8()}, {"c_in_0", s8()}}), false},
        {map({{"in_0", plain(AIFormatType::SIGNED, 32)}, {"out_0", plain(AIFormatType::SIGNED, 32)}}), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        AIGraph g;
        auto producer = testing_support::stand_in("producer");
        auto consumer = testing_support::stand_in("consumer");
        auto id = identity(cases[i].formats);
        g.add_layer(producer);
        g.add_layer(id, {{producer, 0}});
        g.add_layer(consumer, {{id, 0}});
        EXPECT_EQ(id->can_be_optimized(&g, RewriteKind::VIBULETH, nullptr, nullptr, nullptr), cases[i].rebuild);
        if (!cases[i].rebuild) continue;
        EXPECT_TRUE(id->optimize(&g, RewriteKind::VIBULETH, &AILayerFactory::standard(), nullptr));
        EXPECT_FALSE(g.contains(id));
        const auto preds = g.get_predecessor_layers(consumer);
        ASSERT_EQ(preds.size(), 1u);
        EXPECT_EQ(preds[0]->get_type_enum(), AILayerType::CONVERSION);
        EXPECT_EQ(preds[0]->get_name(), "id");
        EXPECT_EQ(preds[0]->get_original_id(), 7);
        EXPECT_EQ(preds[0]->get_format("out_0"), cases[i].formats.at("out_0"));
        EXPECT_EQ(g.get_predecessor_layers(preds[0]).at(0), producer);
        EXPECT_EQ(dynamic_cast<Conversion&>(*preds[0]).is_quantize(), true);
    }
    // A missing key is named.
    auto bad = identity(map({{"in_0", f32()}}));
    EXPECT_EQ(message_of<AssertionError>([&] { bad->_can_be_optimized_rebuild_conversion(); }), "out_0 not found in id");
}

}  // namespace
}  // namespace corvane
