// The dense layer's model side: construction, the format table, shapes, MACC, parameters.
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "unit/support/error_text.hpp"
#include "unit/dense/dense_support.hpp"
#include "utilities/compression_utilities.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/layers/binary_sign_merge.hpp"

using namespace corvane;
using namespace corvane::dense_test;
using testing_support::message_of;

namespace {

AILayerDescription bare(ValueMap attributes) {
    AILayerDescription d;
    d.name = "fc1";
    d.layer_type = AILayerType::DENSE;
    d.attributes = std::make_shared<ValueMap>(std::move(attributes));
    return d;
}

}  // namespace

TEST(DenseModel, ConstructionThroughTheFactory) {
    AILayerFactory& factory = AILayerFactory::standard();
    AILayerPtr layer = factory.create_layer(bare({{"num_units", Value(10)}, {"use_bias", Value(true)}}));
    auto* dense = dynamic_cast<Dense*>(layer.get());
    ASSERT_NE(dense, nullptr);
    EXPECT_EQ(layer->get_type(), "Dense");
    EXPECT_TRUE(layer->is_dense());
    EXPECT_TRUE(layer->_c_implementation() == Dense::CImplementations::NONE);
    // The format rows, with the two of float biases binary layers take (8-bit codes in) and the
    // two of 16-bit codes into a 1-bit output.
    EXPECT_EQ(dense->_function_mapping().size(), 49u);
    // The operators the class answers: Keras and ONNX, no TFLite operator (those are Gemm's).
    EXPECT_EQ(Dense::class_record.supported_layers(DLFramework::KERAS),
              (std::vector<std::string>{"Dense", "QDense", "QuantDense"}));
    EXPECT_EQ(Dense::class_record.supported_layers(DLFramework::ONNX), std::vector<std::string>{"QLinearMatMul"});
    EXPECT_TRUE(Dense::class_record.supported_layers(DLFramework::TFLITE).empty());
    EXPECT_EQ(factory.get_layer_class(DLFramework::TFLITE, "FULLY_CONNECTED", false).name, "Gemm");

    struct Bad {
        ValueMap attributes;
        AIFormatMap formats;
        std::string message;
    };
    const std::vector<Bad> bad{
        {{}, {}, "num_units not set for layer of type Dense"},
        {{{"num_units", Value(3)}}, {}, "use_bias not set for layer of type Dense"},
        {{{"num_units", Value(3)}, {"use_bias", Value(false)}, {"use_threshold", Value(true)}},
         {},
         "Unexpected attribute use_threshold in layer of type Dense"},
        {{{"num_units", Value(3)}, {"use_bias", Value(false)}}, {{"bias", f32()}}, "Unexpected format name bias"},
    };
    for (const Bad& b : bad) {
        AILayerDescription d = bare(b.attributes);
        d.formats = b.formats;
        EXPECT_EQ(message_of<AssertionError>([&] { factory.create_layer(d); }), b.message);
    }
}

TEST(DenseModel, ParameterNamesFollowTheFlags) {
    auto dense = make_dense({.fb = ""});
    struct Case {
        bool scale_offset, bias, threshold;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases{
        {true, true, true, {"weights", "scale", "offset"}},
        {false, true, true, {"weights", "bias"}},
        {false, false, true, {"weights", "threshold"}},
        {false, false, false, {"weights"}},
    };
    for (const Case& c : cases) {
        dense->set_attribute("use_scale_offset", c.scale_offset);
        dense->set_attribute("use_bias", c.bias);
        dense->set_attribute("use_threshold", c.threshold);
        EXPECT_EQ(dense->_get_param_names(), c.names);
    }
}

TEST(DenseModel, FormatTableRows) {
    auto dense = make_dense({});
    struct Case {
        DenseFormatKey key;
        DenseCEntry entry;
    };
    using C = Dense::CImplementations;
    const std::vector<Case> cases{
        {{"s8", "s8", "s8", "s8"}, {"s8", "s8", "s8", "s32", C::TFLITE}},
        {{"s8", "s8", "s4", "s32"}, {"s8", "s8", "s8", "s32", C::TFLITE}},
        {{"u8", "u8", "u8", "u8"}, {"u8", "u8", "u8", "s32", C::TFLITE}},
        {{"s16", "s16", "s16", ""}, {"s16", "s16", "s16", "s16", C::BIT16_FXP}},
        {{"s1", "f32", "f32", ""}, {"s1", "f32", "f32", "", C::BINARY}},
        {{"s8", "s1", "s1", "s8"}, {"s8", "s1", "s1", "s8", C::HYBRID}},
        // 8-bit codes times signs with a float bias: the bias is folded into the float offset.
        {{"s8", "f32", "s1", "f32"}, {"s8", "f32", "s1", "f32", C::HYBRID}},
        // 16-bit codes times signs into a 1-bit output, with the float bias of the sign merge.
        {{"s16", "s1", "s1", "f32"}, {"s16", "s1", "s1", "f32", C::HYBRID}},
        // Not in the table: the float fall-back.
        {{"f32", "f32", "f32", "f32"}, {"f32", "f32", "f32", "f32", C::FLOAT}},
        {{"u8", "u8", "s8", "s32"}, {"f32", "f32", "f32", "f32", C::FLOAT}},
    };
    for (const Case& c : cases) EXPECT_EQ(dense->lookup_function_mapping(c.key), c.entry) << c.key[0] << c.key[2];
    EXPECT_FALSE(dense->_function_mapping().contains({"f32", "f32", "f32", ""}));
    // Every row's C side equals its key but in the documented places.
    int changed = 0;
    for (const auto& [key, entry] : dense_function_mapping_rows())
        changed += (key[0] != entry.c_in) + (key[1] != entry.c_out) + (key[2] != entry.c_weights) + (key[3] != entry.c_bias);
    EXPECT_EQ(changed, 7);
}

TEST(DenseModel, OutputShapes) {
    using A = AIShapeMap;
    struct Case {
        AIShapePtr in;
        std::int64_t weights_in;
        AIShapePtr out;
    };
    const std::vector<Case> cases{
        {shape({1, 64}, {A::BATCH, A::CH}), 64, shape({1, 10}, {A::BATCH, A::CH})},
        {shape({4, 7, 64}, {A::BATCH, A::T, A::CH}), 64, shape({4, 7, 10}, {A::BATCH, A::T, A::CH})},
        // Channel first: the weights are not compared.
        {shape({2, 64, 5, 5}, {A::BATCH, A::CH, A::H, A::W}), 32, shape({2, 10, 5, 5}, {A::BATCH, A::CH, A::H, A::W})},
        {shape({7, 4, 64}, {A::T, A::BATCH, A::CH}), 64, shape({7, 4, 10}, {A::T, A::BATCH, A::CH})},
        {shape({64}, {A::CH}), 64, shape({10}, {A::CH})},
        {shape({1, 3, 3, 64}, {A::BATCH, A::H, A::W, A::CH}), 64, shape({1, 3, 3, 10}, {A::BATCH, A::H, A::W, A::CH})},
    };
    for (const Case& c : cases) {
        auto dense = make_dense({.in = 64, .units = 10});
        dense->get_weight_shapes(Implementation::DL)
            .insert_or_assign("weights", shape({10, c.weights_in}, {A::CH, A::CH_IN}));
        const auto r = dense->compute_shapes(nullptr, {c.in, bc(9, 9)}, std::nullopt);
        ASSERT_EQ(r.output_shapes.size(), 1u);
        EXPECT_EQ(*r.output_shapes[0], *c.out) << c.in->str();
    }
    auto dense = make_dense({.name = "fc1", .in = 64});
    dense->get_weight_shapes(Implementation::DL).insert_or_assign("weights", shape({10, 32}, {A::CH, A::CH_IN}));
    EXPECT_EQ(message_of<ValueError>([&] { dense->compute_shapes(nullptr, {bc(1, 64)}, std::nullopt); }),
              "Weights of dense is not coherent with input for layer fc1");
    AILayerDescription d = bare({{"num_units", Value(10)}, {"use_bias", Value(false)}});
    d.original_layer_type = "MatMul";
    d.shapes.weight_dl.insert_or_assign("weights", shape({10, 64}, {A::CH, A::CH_IN}));
    auto matmul = make_layer<Dense>(std::move(d));
    EXPECT_EQ(message_of<NotImplementedError>([&] {
                  matmul->compute_shapes(nullptr, {shape({1, 3, 3, 64}, {A::BATCH, A::H, A::W, A::CH})}, std::nullopt);
              }),
              "Dense layer with more than 2D input not supported");
    // Constant folding never computes a dense output; only port 0 keeps its producer.
    const auto values = matmul->compute_out_values({}, std::nullopt, {});
    ASSERT_TRUE(values && values->size() == 1);
    EXPECT_EQ((*values)[0], nullptr);
    EXPECT_FALSE(matmul->input_can_be_removed({0}));
    EXPECT_TRUE(matmul->input_can_be_removed({1}));
    EXPECT_TRUE(matmul->input_can_be_removed({7}));
}

TEST(DenseModel, MaccOfTheReferenceModels) {
    // (model layer, inputs, units, bias, output sample) -> multiply-accumulates, independent
    // arithmetic: inputs x output sample, plus one addition per output element for the bias.
    struct Case {
        const char* layer;
        std::int64_t in, units;
        bool bias;
        std::int64_t expected;
    };
    const std::vector<Case> cases{
        {"hello_world FC 1", 1, 16, true, 32},   {"hello_world FC 2", 16, 16, true, 272},
        {"hello_world FC 3", 16, 1, true, 17},   {"cifar10 FC", 1024, 10, true, 10250},
        {"mnist_resnet FC", 432, 10, true, 4330}, {"magic_wand FC 1", 224, 16, true, 3600},
        {"magic_wand FC 2", 16, 4, true, 68},    {"micro_speech FC", 4000, 4, true, 16004},
        {"no bias", 64, 10, false, 640},
    };
    for (const Case& c : cases) {
        auto dense = make_dense({.in = c.in, .units = c.units, .fb = c.bias ? "f32" : ""});
        const auto r = dense->get_complexity({bc(1, c.in)}, {bc(1, c.units)});
        ASSERT_TRUE(r) << c.layer;
        EXPECT_EQ(r->at("n_macc").as_int(), c.expected) << c.layer;
        EXPECT_EQ(r->at("n_macc").as_int(), c.in * c.units + (c.bias ? c.units : 0)) << c.layer;
    }
    // Time steps multiply in; the batch does not.
    auto dense = make_dense({.in = 64, .units = 10});
    using A = AIShapeMap;
    EXPECT_EQ(dense->get_complexity({bc(4, 64)}, {shape({4, 7, 10}, {A::BATCH, A::T, A::CH})})->at("n_macc").as_int(), 4550);
}

TEST(DenseModel, ThresholdsAgainstNumpy) {
    auto dense = make_dense({.in = 8, .units = 6, .fin = "s8", .fout = "s1", .fw = "s1", .fb = ""});
    const std::vector<float> offsets{2.5f, -1.25f, -0.75f, -3.0f, 0.0f, 1.0f};
    const std::vector<float> scales{1.0f, 1.0f, 0.25f, 1.0f, 2.0f, -0.5f};
    // The reference: numpy's float32 ceil of -offset / scale.
    std::string cmd = "/usr/bin/python3 -c \"import numpy as np; o=np.array([";
    for (float o : offsets) cmd += std::to_string(o) + ",";
    cmd += "],dtype=np.float32); s=np.array([";
    for (float s : scales) cmd += std::to_string(s) + ",";
    cmd += "],dtype=np.float32); print(' '.join(str(v) for v in np.ceil(-o/s).astype(np.int32)))\"";
    std::vector<std::int64_t> expected;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        long v;
        while (std::fscanf(p, "%ld", &v) == 1) expected.push_back(v);
        pclose(p);
    }
    ASSERT_EQ(expected, (std::vector<std::int64_t>{-2, 2, 3, 3, 0, 2}));

    const auto param_shape = shape({6}, {AIShapeMap::CH});
    EXPECT_EQ(message_of<AssertionError>([&] {
                  dense->compute_threshold(NdArray::from_values(offsets), NdArray::from_values(scales), 6, param_shape);
              }),
              "use_threshold is: False");
    dense->set_attribute("use_threshold", true);
    dense->compute_threshold(NdArray::from_values(offsets), NdArray::from_values(scales), 6, param_shape);
    ASSERT_EQ(dense->get_params().size(), 2u);
    const NdArray& t = *dense->get_params()[1]->at("values").as_array();
    EXPECT_EQ(t.dtype(), DType::Int32);
    EXPECT_EQ(t.to_int64s(), expected);
    EXPECT_EQ(dense->get_format("threshold")->get_short_name(), "s32");
    EXPECT_EQ(dense->get_weight_shapes(Implementation::DL).at("threshold"), param_shape);

    // A zero scale cannot give an int32; a float input is not the scheme.
    EXPECT_EQ(message_of<AssertionError>([&] {
                  dense->compute_threshold(NdArray::from_values<float>({1.0f}), NdArray::from_values<float>({0.0f}), 1,
                                           param_shape);
              }).rfind("Threshold cannot be casted to int32, threhsold value: ", 0),
              0u);
    // 16-bit codes: ceil(-offset / step) in double, the step as the format has it. A bias of
    // 0.3f at a step of 0.1 needs a sum of 4 steps (3 steps give 0.3 - 0.3f < 0, -1); the float32
    // quotient 0.3f / 0.1f rounds to 3.0 and would give +1 at 3. A bias of -1.5 at a step of
    // 2^-13 is exactly -12288 steps: a sum on it gives +1.
    auto b16 = make_dense({.in = 8, .units = 2, .fin = "s16", .fout = "s1", .fw = "s1", .fb = ""});
    b16->set_attribute("use_threshold", true);
    b16->compute_threshold(NdArray::from_values<float>({-0.3f, 1.5f}), NdArray::from_values<double>({0.1, 1.0 / 8192}), 2,
                           shape({2}, {AIShapeMap::CH}));
    EXPECT_EQ(b16->get_params().back()->at("values").as_array()->to_int64s(), (std::vector<std::int64_t>{4, -12288}));
    auto float_in = make_dense({.fin = "f32", .fout = "s1", .fw = "s1", .fb = ""});
    float_in->set_attribute("use_threshold", true);
    EXPECT_EQ(message_of<AssertionError>([&] {
                  float_in->compute_threshold(NdArray::from_values<float>({1.0f}), NdArray::from_values<float>({1.0f}), 1,
                                              param_shape);
              }),
              "Compute threshold is defined only for is8os1ws1 quant. scheme");
}

TEST(DenseModel, AbsorbsTheConstantsOfAQuantisedMatrixProduct) {
    const auto desc = Dense::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "qmm", "QLinearMatMul", Value()});
    ASSERT_EQ(desc.size(), 1u);
    EXPECT_EQ(message_of<AssertionError>([] { Dense::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "x", "MatMul", Value()}); }),
              "Unexpected layer type: MatMul");
    auto dense = make_layer<Dense>(desc[0]);
    AILayer::ValueArrays values(8);
    values[1] = array(NdArray::from_values<float>({0.05f}, {}));
    values[2] = array(NdArray::from_values<std::int8_t>({-3}, {}));
    values[3] = array(NdArray::from_values<std::int8_t>({1, 2, 3, 4, 5, 6}, {3, 2}));
    values[4] = array(NdArray::from_values<float>({0.1f, 0.2f}));
    values[5] = array(NdArray::from_values<std::int8_t>({0, 0}));
    values[6] = array(NdArray::from_values<float>({0.5f}, {}));
    values[7] = array(NdArray::from_values<std::uint8_t>({7}, {}));
    dense->absorb_constant_inputs({}, values);
    EXPECT_EQ(dense->get_attribute("num_units").as_int(), 2);
    EXPECT_EQ(dense->get_format("in_0")->get_short_name(), "s8");
    EXPECT_EQ(dense->get_format("out_0")->get_short_name(), "u8");
    EXPECT_EQ(dense->get_format("weights")->get_scale()->size(), 2u);
    // A scale per column: B is held units first, so that the per-channel conversions read its
    // columns (along B's rows, uint8 codes took the wrong zero points).
    EXPECT_EQ(*dense->get_weight_shapes(Implementation::DL).at("weights"),
              AIShape({2, 3}, {AIShapeMap::CH, AIShapeMap::CH_IN}));
    EXPECT_EQ(dense->get_params()[0]->at("values").as_array()->to_int64s(), (std::vector<std::int64_t>{1, 3, 5, 2, 4, 6}));
    // One weight scale keeps B as the model states it.
    auto one = make_layer<Dense>(desc[0]);
    AILayer::ValueArrays single = values;
    single[4] = array(NdArray::from_values<float>({0.1f}, {}));
    single[5] = array(NdArray::from_values<std::int8_t>({0}, {}));
    one->absorb_constant_inputs({}, single);
    EXPECT_EQ(*one->get_weight_shapes(Implementation::DL).at("weights"), AIShape({3, 2}, {AIShapeMap::CH_IN, AIShapeMap::CH}));
    EXPECT_EQ(one->get_params()[0]->at("values").as_array(), values[3]);

    // A weight operand of three axes (a batched product: valid ONNX) is not built, refused before
    // anything changes.
    auto other = make_layer<Dense>(desc[0]);
    values[3] = array(NdArray::zeros({1, 3, 2}, DType::Int8));
    EXPECT_EQ(message_of<NotImplementedError>([&] { other->absorb_constant_inputs({}, values); }),
              "QLinearMatMul node qmm: a weight operand of shape (1, 3, 2) (a batch of weight matrices); the int8 "
              "dense kernel takes one matrix of two axes");
    EXPECT_FALSE(other->has_format("in_0"));
}

// The two small helpers the dense kernels' choice leans on: a shape with no extent beyond its
// batch and channels, and a codebook of 16 or 256 entries.
TEST(DenseModel, OneDimensionalShapesAndCodebooks) {
    using A = AIShapeMap;
    struct Case {
        AIShapePtr s;
        bool one_d;
    };
    for (const Case& c : std::vector<Case>{{bc(4, 16), true},
                                           {shape({1, 1, 1, 16}, {A::BATCH, A::H, A::W, A::CH}), true},
                                           {shape({1, 2, 1, 16}, {A::BATCH, A::H, A::W, A::CH}), false},
                                           {shape({1, 16, 1}, {A::BATCH, A::CH, A::W}), true},
                                           {shape({16, 3}, {A::CH, A::CH_IN}), false}})
        EXPECT_EQ(c.s->is_1d(), c.one_d) << c.s->str();
    for (std::int64_t n : {16, 256}) EXPECT_TRUE(cou::is_compr_lut(Value(array(NdArray::zeros({n}))))) << n;
    for (std::int64_t n : {15, 255, 17}) EXPECT_FALSE(cou::is_compr_lut(Value(array(NdArray::zeros({n}))))) << n;
    EXPECT_FALSE(cou::is_compr_lut(Value()));
    EXPECT_FALSE(cou::is_compr_lut(Value(std::string("lut"))));
}

// A binary dense layer whose output the next layer binarises takes the sign into itself on 16-bit
// signed codes whatever their zero point (the kernel and its record read 16-bit zero points), on
// 8-bit signed codes only around 0 (that kernel is handed no zero point), and never on uint16
// codes (the kernel reads signed ones).
TEST(DenseModel, SignFoldOnIntegerCodesTakesTheZeroPointsItsKernelReads) {
    struct Case {
        AIFormatPtr in;
        bool folds;
    };
    const std::vector<Case> cases = {
        {q(AIFormatType::SIGNED, 16, {1.0 / 8192}, {0}), true},
        {q(AIFormatType::SIGNED, 16, {1.0 / 8192}, {-1000}), true},
        {q(AIFormatType::SIGNED, 16, {1.0 / 8192}, {300}), true},
        {q(AIFormatType::SIGNED, 8, {1.0 / 128}, {0}), true},
        {q(AIFormatType::SIGNED, 8, {1.0 / 128}, {-7}), false},
        {q(AIFormatType::UNSIGNED, 16, {1.0 / 16384}, {0}), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.in->str());
        auto dense = make_dense({.in = 8, .units = 3, .fin = "s16", .fout = "f32", .fw = "s1", .fb = ""});
        dense->set_format("in_0", k.in);
        std::vector<float> w(24);
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = (i * 5) % 3 ? 1.0f : -1.0f;
        dense->set_params({record(NdArray::from_values<float>(w, {3, 8}))});
        AILayerDescription d;
        d.name = "sign";
        d.layer_type = AILayerType::CONVERSION;
        d.attributes = std::make_shared<ValueMap>();
        d.formats = {{"in_0", f32()}, {"out_0", s1()}};
        AILayerPtr sign = AILayerFactory::standard().create_layer(std::move(d));
        AIGraph graph;
        auto src = testing_support::stand_in("src");
        auto sink = testing_support::stand_in("sink");
        graph.add_layer(src);
        graph.add_layer(dense, {{src, 0}});
        graph.add_layer(sign, {{dense, 0}});
        graph.add_layer(sink, {{sign, 0}});
        EXPECT_EQ(binary_sign_merge::check_dense(*dense, &graph, nullptr, nullptr, nullptr), k.folds);
        if (!k.folds) continue;
        ASSERT_TRUE(binary_sign_merge::apply_dense(*dense, &graph, nullptr, nullptr));
        EXPECT_TRUE(dense->get_format("out_0")->is_minus_plus_one());
        EXPECT_FALSE(graph.contains(sign));
    }
}
