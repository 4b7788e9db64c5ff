// The dense layer's C side: family check and C formats, kernel names of both interfaces, the
// lite calls, the parameters the kernels need, scratch buffers, TXU eligibility.
#include <gtest/gtest.h>

#include <sstream>

#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/lite_args.hpp"
#include "unit/dense/dense_support.hpp"
#include "unit/support/error_text.hpp"
#include "core/logging.hpp"

using namespace corvane;
using namespace corvane::dense_test;
using testing_support::message_of;
using C = Dense::CImplementations;

namespace {

// A dense layer checked for the C code on `target`.
struct Checked {
    std::unique_ptr<Context> ctx;
    std::shared_ptr<Dense> dense;
};

Checked checked(const DenseSpec& spec, const std::string& target = "pelmof4") {
    Checked c{context_for(target), make_dense(spec)};
    c.dense->set_context(c.ctx.get());
    c.dense->check_c_implementation(nullptr, c.ctx.get());
    return c;
}

LiteTensor tensor(const std::string& name, AIShapePtr s, std::vector<double> scale = {}, std::vector<double> zero = {}) {
    LiteTensor t;
    t.name = name;
    t.pointer = name + "_data";
    t.shape = *s;
    t.scale = std::move(scale);
    t.zero = std::move(zero);
    return t;
}

}  // namespace

TEST(DenseC, FamilyAndKernelByFormats) {
    struct Case {
        DenseSpec spec;
        std::string target;
        C family;
        std::string forward, c_type, c_bias;
    };
    const std::vector<Case> cases{
        {{.fin = "f32", .fout = "f32", .fw = "f32", .fb = "f32"}, "pelmof4", C::FLOAT, "forward_dense", "dense", "f32"},
        {{.fin = "s8", .fout = "s8", .fw = "s8", .fb = "s8"}, "pelmof4", C::TFLITE, "forward_dense_integer_SSSA", "dense", "s32"},
        {{.fin = "u8", .fout = "u8", .fw = "u8", .fb = "u8"}, "pelmof4", C::TFLITE, "forward_dense_integer_UAUA", "dense", "s32"},
        {{.fin = "s8", .fout = "s8", .fw = "s4", .fb = "s32"}, "pelmof4", C::TFLITE, "forward_dense_integer_SSSA", "dense", "s32"},
        // 16-bit fixed point only on the in-sensor unit's run time; elsewhere float.
        {{.fin = "s16", .fout = "s16", .fw = "s16", .fb = "s16"}, "yorth1", C::BIT16_FXP, "forward_dense_is16os16ws16_fxp", "dense", "s16"},
        {{.fin = "s16", .fout = "s16", .fw = "s16", .fb = "s16"}, "pelmof4", C::FLOAT, "forward_dense", "dense", "f32"},
        {{.fin = "f32", .fout = "f32", .fw = "s1", .fb = "f32"}, "pelmof4", C::BINARY, "forward_dense_if32of32ws1_bn", "dense_dqnn", "f32"},
        {{.fin = "s1", .fout = "s1", .fw = "s1", .fb = ""}, "pelmof4", C::BINARY, "forward_dense_is1os1ws1", "dense_dqnn", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.forward + " " + c.target);
        Checked k = checked(c.spec, c.target);
        EXPECT_TRUE(k.dense->_c_implementation() == c.family);
        const auto f = k.dense->get_c_functions();
        ASSERT_EQ(f.size(), 4u);
        EXPECT_EQ(f[0], c.c_type);
        EXPECT_EQ(f[1], c.forward);
        EXPECT_EQ(f[2], c.c_type);
        if (c.c_bias.empty()) EXPECT_FALSE(k.dense->has_format("c_bias"));
        else EXPECT_EQ(k.dense->get_format("c_bias")->get_short_name(), c.c_bias);
        EXPECT_EQ(*k.dense->get_weight_shapes(Implementation::C).at("weights"),
                  AIShape({10, 64}, {AIShapeMap::CH, AIShapeMap::CH_IN}));
    }
}

TEST(DenseC, IntegerSchemesAndBias) {
    // Per-channel weights pick the _ch kernel; an unsigned 8-bit bias gets the product scales.
    DenseSpec spec{.fin = "s8", .fout = "s8", .fw = "s8", .fb = ""};
    auto ctx = context_for("pelmof4");
    auto dense = make_dense(spec);
    dense->set_format("weights", q(AIFormatType::SIGNED, 8, {0.25, 0.125}, {0, 0}));
    dense->set_context(ctx.get());
    dense->check_c_implementation(nullptr, ctx.get());
    EXPECT_EQ(dense->get_c_functions()[1], "forward_dense_integer_SSSA_ch");

    auto u = make_dense({.fin = "u8", .fout = "u8", .fw = "u8", .fb = "u8"});
    u->set_format("in_0", u8(0.5));
    u->set_format("weights", q(AIFormatType::UNSIGNED, 8, {0.25, 0.125}, {128, 128}));
    u->set_context(ctx.get());
    u->check_c_implementation(nullptr, ctx.get());
    EXPECT_EQ(*u->get_format("c_bias")->get_scale(), (std::vector<double>{0.125, 0.0625}));
    EXPECT_EQ(u->get_format("c_bias")->get_short_name(), "s32");
    EXPECT_EQ(u->get_c_functions()[1], "forward_dense_integer_UAUA_ch");

    // Uint8 bias codes at a scale and zero point of their own become the int32 codes of zero
    // point 0 at input scale x weight scale (0.5 x 0.25) that the kernel reads, format and record
    // together: (132 - 128) x 0.25 = 1 is 8 steps of 0.125. They were kept as uint8 codes under
    // the int32 format once.
    auto ub = make_dense({.fin = "u8", .fout = "u8", .fw = "u8", .fb = "u8"});
    ub->set_format("in_0", u8(0.5));
    ub->set_format("weights", u8(0.25));
    ub->set_format("bias", u8(0.25));
    ParamList params = ub->get_params();
    params[1] = record(NdArray::from_values<std::uint8_t>({132, 120, 128, 255, 0, 129, 127, 200, 1, 64}));
    ub->set_params(params);
    ub->set_context(ctx.get());
    ub->check_c_implementation(nullptr, ctx.get());
    const NdArray& codes = *ub->get_params()[1]->at("values").as_array();
    EXPECT_EQ(codes.dtype(), DType::Int32);
    EXPECT_EQ(codes.to_int64s(), (std::vector<std::int64_t>{8, -16, 0, 254, -256, 2, -2, 144, -254, -128}));
    for (const char* key : {"bias", "c_bias"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(ub->get_format(key)->get_short_name(), "s32");
        EXPECT_EQ(*ub->get_format(key)->get_scale(), (std::vector<double>{0.125}));
        EXPECT_EQ(ub->get_format(key)->get_zero_ints(), (std::vector<std::int64_t>{0}));
    }

    // An int8 layer without bias gains a zero int32 bias; asking again changes nothing.
    auto nb = checked({.fin = "s8", .fout = "s8", .fw = "s8", .fb = ""});
    nb.dense->add_missing_parameters();
    ASSERT_EQ(nb.dense->get_params().size(), 2u);
    const NdArray& bias = *nb.dense->get_params()[1]->at("values").as_array();
    EXPECT_EQ(bias.dtype(), DType::Int32);
    EXPECT_EQ(bias.to_int64s(), std::vector<std::int64_t>(10, 0));
    nb.dense->add_missing_parameters();
    EXPECT_EQ(nb.dense->get_params().size(), 2u);
}

TEST(DenseC, FormatFallBacks) {
    // A conversion no rule covers names both short names and stores no C format.
    auto ctx = context_for("pelmof4");
    auto dense = make_dense({.fin = "s8", .fout = "s8", .fw = "s8", .fb = "s8"});
    dense->set_attribute("use_threshold", true);
    dense->set_format("threshold", u8());
    dense->get_weight_shapes(Implementation::DL).insert_or_assign("threshold", shape({10}, {AIShapeMap::CH}));
    dense->set_context(ctx.get());
    EXPECT_EQ(message_of<AssertionError>([&] { dense->check_c_implementation(nullptr, ctx.get()); }),
              "Fall back from u8 to s32 not supported");
    EXPECT_FALSE(dense->has_format("c_in_0"));
    EXPECT_TRUE(dense->_c_implementation() == C::NONE);

    // Scale and offset that are not float are refused before any C format is set.
    auto so = make_dense({.fin = "s8", .fout = "s1", .fw = "s1", .fb = ""});
    so->set_attribute("use_scale_offset", true);
    so->set_format("scale", s8());
    so->set_format("offset", f32());
    so->set_context(ctx.get());
    EXPECT_EQ(message_of<AssertionError>([&] { so->check_c_implementation(nullptr, ctx.get()); }), "Scale format is not float");
    EXPECT_FALSE(so->has_format("c_in_0"));

    // Hybrid with a height axis and a scaled 8-bit input: float kernels.
    auto hy = make_dense({.fin = "s8", .fout = "s1", .fw = "s1", .fb = ""});
    hy->set_shapes({shape({1, 3, 64}, {AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::CH})}, Direction::INPUT, Implementation::DL);
    hy->set_context(ctx.get());
    hy->check_c_implementation(nullptr, ctx.get());
    EXPECT_TRUE(hy->_c_implementation() == C::FLOAT);
    EXPECT_EQ(hy->get_format("c_in_0"), AIFormat::get_default_float32());
}

TEST(DenseC, HybridScaleAndOffset) {
    // Input scale 0.5, per-channel weights 0.25 / 0.5: each channel keeps its own scale, and
    // the quantised bias enters the offset in real units.
    auto ctx = context_for("pelmof4");
    auto dense = make_dense({.in = 8, .units = 2, .fin = "s8", .fout = "s8", .fw = "s8", .fb = "s8"});
    dense->set_format("in_0", s8(0.5));
    dense->set_format("out_0", s8(0.5));
    dense->set_format("weights", q(AIFormatType::SIGNED, 8, {0.25, 0.5}, {0, 0}));
    dense->set_format("bias", q(AIFormatType::SIGNED, 8, {0.125}, {2}));
    dense->get_params()[1]->insert_or_assign("values", Value(array(NdArray::from_values<std::int8_t>({10, -6}))));
    // Force the hybrid family as an 8-bit/1-bit combination would.
    dense->set_context(ctx.get());
    dense->check_c_implementation(nullptr, ctx.get());
    dense->_set_c_implementation(C::HYBRID);
    dense->add_missing_parameters();
    EXPECT_EQ(dense->_get_param_names(), (std::vector<std::string>{"weights", "scale", "offset"}));
    EXPECT_FALSE(dense->get_attribute("use_bias").truthy());
    EXPECT_FALSE(dense->has_format("bias"));
    const auto& params = dense->get_params();
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(params[1]->at("values").as_array()->to_doubles(), (std::vector<double>{0.125, 0.25}));
    // (10 - 2) * 0.125, (-6 - 2) * 0.125
    EXPECT_EQ(params[2]->at("values").as_array()->to_doubles(), (std::vector<double>{1.0, -1.0}));
    EXPECT_EQ(dense->get_format("c_scale"), AIFormat::get_default_float32());
    EXPECT_EQ(*dense->get_weight_shapes(Implementation::C).at("offset"), AIShape({2}, {AIShapeMap::CH}));
}

TEST(DenseC, LiteCallOfAFloatLayer) {
    // hello_world's second fully connected layer: 16 -> 16, float.
    auto ctx = context_for("pelmof4");
    auto dense = make_dense({.name = "fc2", .in = 16, .units = 16});
    AIGraph graph;
    graph.add_layer(dense);
    dense->set_context(ctx.get());
    dense->check_c_implementation(nullptr, ctx.get());
    EXPECT_EQ(dense->_get_c_func_signature(), "_if32of32wf32");
    EXPECT_EQ(dense->get_internal_apis(), (std::vector<ApiType>{ApiType::LEGACY, ApiType::LITE}));
    SimpleLiteBinding b;
    b.name = "fc2";
    b.in = {tensor("in", bc(1, 16))};
    b.out = {tensor("out", bc(1, 16))};
    b.weight = {tensor("w", shape({16, 16}, {AIShapeMap::CH, AIShapeMap::CH_IN})), tensor("b", shape({16}, {AIShapeMap::CH}))};
    const auto calls = dense->render_lite_calls(b);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "forward_lite_dense_if32of32wf32");
    const std::string text = calls[0].text();
    for (const char* field : {".n_channel_in = 16", ".n_channel_out = 16", ".n_elements = 1", ".bias = (const ai_float*)b_data"})
        EXPECT_NE(text.find(field), std::string::npos) << field << "\n" << text;

    // Without a graph there is no lite call, nor for a layer whose input is not 1-D.
    auto alone = make_dense({.in = 16, .units = 16});
    alone->check_c_implementation(nullptr, ctx.get());
    EXPECT_EQ(alone->get_internal_apis(), std::vector<ApiType>{ApiType::LEGACY});
}

TEST(DenseC, LiteCallOfAnInt8LayerWithoutScratch) {
    // cifar10's quantised layer: 1024 -> 10, per-tensor int8, input zero point -128.
    auto ctx = context_for("pelmof4");
    auto dense = make_dense({.name = "fc", .in = 1024, .units = 10, .fin = "s8", .fout = "s8", .fw = "s8", .fb = "s32"});
    dense->set_format("in_0", s8(0.02, -128));
    AIGraph graph;
    graph.add_layer(dense);
    dense->set_context(ctx.get());
    dense->check_c_implementation(nullptr, ctx.get());
    EXPECT_EQ(dense->get_internal_apis(), (std::vector<ApiType>{ApiType::LEGACY, ApiType::LITE}));
    SimpleLiteBinding b;
    b.name = "fc";
    b.in = {tensor("in", bc(1, 1024), {0.02}, {-128})};
    b.out = {tensor("out", bc(1, 10), {0.1}, {5})};
    b.weight = {tensor("w", shape({10, 1024}, {AIShapeMap::CH, AIShapeMap::CH_IN}), {0.003}, {0}),
                tensor("b", shape({10}, {AIShapeMap::CH}))};
    const auto calls = dense->render_lite_calls(b);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "forward_lite_dense_is8os8ws8_rq");
    const auto& args = calls[0].arguments;
    ASSERT_EQ(args.size(), 12u);
    EXPECT_EQ(args[4], "(ai_i8)(-128)");
    EXPECT_EQ(args[6], "(ai_u16)1024");
    EXPECT_EQ(args[7], "(ai_u16)10");
    EXPECT_EQ(args[8], "(ai_u32)1");
    // The requantisation of the call's tensors' scales (numpy: float32(0.02) * float32(0.003)
    // rounded to float32, over float32(0.1), through QuantizeMultiplier), not the layer's own.
    EXPECT_EQ(args[9], "(ai_i32)1319413900");
    EXPECT_EQ(args[10], "(ai_i32)(-10)");
    EXPECT_EQ(args[11], "NULL");

    // A tensor without a scale cannot give the kernel its multiplier.
    SimpleLiteBinding no_scale = b;
    no_scale.out[0].scale.clear();
    EXPECT_EQ(message_of<ValueError>([&] { dense->render_lite_calls(no_scale); }),
              "Dense layer fc: its out tensor has no scale for the int8 kernel");

    // A missing input is still an error, not a null pointer.
    SimpleLiteBinding no_input = b;
    no_input.in.clear();
    EXPECT_THROW(dense->render_lite_calls(no_input), ValueError);
}

TEST(DenseC, TheLiteRequantisationIsTheKernelsOwn) {
    // Expected pairs from numpy: the float32 scale product over the float32 output scale, then
    // frexp and round half away from zero. The first rows differ from the product taken in
    // double (1746833694, 1860563353, 2039655736): a derivation in double fails them.
    struct Case {
        float in, w, out;
        std::int32_t m;
        int shift;
    };
    const std::vector<Case> cases{
        {0.01430206f, 0.04244797f, 0.38212353f, 1746833649, -9},
        {0.0655077f, 0.039541807f, 0.047835935f, 1860563281, -4},
        {0.024480116f, 0.004039009f, 0.013325124f, 2039655759, -7},  // hello_world's first layer
        {3.0f, 2.0f, 1.0f, 1610612736, 3},                             // above one: a left shift
        {1e-10f, 1e-10f, 1.0f, 0, 0},                                   // below 2^-32: no multiplier
    };
    for (const Case& c : cases) {
        const auto [m, shift] = dense_lite_requantisation(double(c.in), double(c.w), double(c.out));
        EXPECT_EQ(m, c.m) << c.in << " " << c.w << " " << c.out;
        EXPECT_EQ(shift, c.shift) << c.in << " " << c.w << " " << c.out;
    }
}

TEST(DenseC, TxuModes) {
    struct Case {
        std::int64_t in, out, memory;
        int mode;
    };
    const std::vector<Case> cases{
        {64, 64, 1024, 1}, {64, 64, 1023, 0}, {2000, 10, 1000, 2}, {15, 400, 100000, 0},
        {16, 250, 100000, 1}, {100, 39, 100000, 0}, {1001, 4, 100000, 2}, {17, 18, 28, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(dense_txu_mode(c.in, c.out, c.memory), c.mode) << c.in << "x" << c.out << " " << c.memory;
}

namespace {

// A weights tensor of (C, I) with one array in `fmt`.
std::shared_ptr<AITensor> weight_tensor(std::int64_t c, std::int64_t i, const AIFormatPtr& fmt) {
    auto arrays = std::make_shared<ArrayCollection>();
    TensorShapes shapes;
    shapes.insert_or_assign(Direction::INPUT, ViewShapes{});
    auto t = std::make_shared<AITensor>("w", shapes, AITensor::TYPES::WEIGHTS, arrays);
    t->set_shapes(ShapeEntry(shape({c, i}, {AIShapeMap::CH, AIShapeMap::CH_IN})), Direction::INPUT, Implementation::DL);
    ArrayAttributes attributes;
    attributes.insert_or_assign("fmt", ArrayAttr(fmt));
    attributes.insert_or_assign("elements", ArrayAttr(Value(c * i)));
    t->add_array(std::make_shared<AIArray>("w_array", attributes));
    return t;
}

}  // namespace

TEST(DenseC, IntegerScratch) {
    // Per-channel int8 weights, C = 10, I = 64, signed output: sizes by target and option.
    std::vector<double> scales;
    for (int c = 0; c < 10; ++c) scales.push_back(0.1 + 0.01 * c);
    const AIFormatPtr per_channel = q(AIFormatType::SIGNED, 8, scales, std::vector<std::int64_t>(10, 0));
    const auto w = weight_tensor(10, 64, per_channel);
    struct Case {
        std::string target;
        int cmsis;
        std::int64_t size;
    };
    const std::vector<Case> cases{{"pelmof4", 0, 5 * 10 + 64}, {"pelmof4", 1, 4 * 10}, {"pelmoki", 0, 6 * 10}};
    for (const Case& c : cases) {
        Checked k = checked({.in = 64, .units = 10, .fin = "s8", .fout = "s8", .fw = "s8", .fb = "s32"}, c.target);
        k.ctx->set_option("env._USE_CMSISNN", c.cmsis);
        const auto scratch = k.dense->_render_scratch_integer(*w, k.ctx.get());
        ASSERT_EQ(scratch.size(), 1u) << c.target;
        EXPECT_EQ(*scratch[0].first, AIShape({c.size}, {AIShapeMap::CH})) << c.target << " " << c.cmsis;
        EXPECT_EQ(scratch[0].second->get_short_name(), "s16");
    }
    // One scale: no buffer unless asked for; then the input width, also in the case the
    // optimised kernels leave open.
    const auto wt = weight_tensor(10, 64, s8());
    Checked k = checked({.in = 64, .units = 10, .fin = "s8", .fout = "s8", .fw = "s8", .fb = "s32"});
    EXPECT_TRUE(k.dense->_render_scratch_integer(*wt, k.ctx.get()).empty());
    k.ctx->set_option("memory.integer_dense_scratch", true);
    k.ctx->set_option("env._USE_CMSISNN", "1");
    const auto open_case = k.dense->_render_scratch_integer(*wt, k.ctx.get());
    ASSERT_EQ(open_case.size(), 1u);
    EXPECT_EQ(open_case[0].first->get_value(AIShapeMap::CH), 64);
}

TEST(DenseC, TxuKernelOnATargetWithTheUnit) {
    // 64 x 64 int8 on a target whose TXU memory is 4096 words: banks of 16384, the one-matrix kernel.
    Checked k = checked({.in = 64, .units = 64, .fin = "s8", .fout = "s8", .fw = "s8", .fb = "s32"}, "pelmoh7txu");
    EXPECT_EQ(k.dense->can_use_txu(), 1);
    EXPECT_EQ(k.dense->_get_c_func_signature(), "_txu_is8os8ws8");
    EXPECT_EQ(k.dense->get_c_functions()[1], "forward_dense_txu_sssa8");
    // Without the unit: the integer kernel.
    Checked plain = checked({.in = 64, .units = 64, .fin = "s8", .fout = "s8", .fw = "s8", .fb = "s32"}, "pelmoh7");
    EXPECT_EQ(plain.dense->can_use_txu(), 0);
    EXPECT_EQ(plain.dense->get_c_functions()[1], "forward_dense_integer_SSSA");
}

// Each kernel decision asks the TXU question once. Every question writes the bank size as a
// debug line, so the lines count the questions.
TEST(DenseC, EachKernelDecisionAsksTheTxuOnce) {
    struct Case {
        std::int64_t in, units;
        int mode;
        std::string signature, kernel;
    };
    // Banks of 16384 bytes: 64 x 64 fits the one-matrix kernel; 128 x 16 is too small a
    // product for it but has more than 100 inputs (the two-step kernel); 64 x 16 fits neither.
    for (const Case& c : {Case{64, 64, 1, "_txu_is8os8ws8", "forward_dense_txu_sssa8"},
                          Case{128, 16, 2, "_txu_1step_is8os8ws8", "forward_dense_txu_1step_sssa8"},
                          Case{64, 16, 0, "_is8os8ws8", "forward_dense_integer_SSSA"}}) {
        SCOPED_TRACE(c.kernel);
        Checked k = checked({.in = c.in, .units = c.units, .fin = "s8", .fout = "s8", .fw = "s8", .fb = "s32"}, "pelmoh7txu");
        std::ostringstream out;
        Logger logger("dense_txu_test");
        logger.setLevel(LogLevel::DEBUG);
        logger.propagate = false;
        logger.addHandler(std::make_shared<StreamHandler>(&out));
        k.dense->set_logger(&logger);
        auto questions = [&] {
            const std::string text = out.str();
            out.str({});
            int n = 0;
            for (auto pos = text.find("TXU_BRAM_SIZE Dense 16384"); pos != std::string::npos;
                 pos = text.find("TXU_BRAM_SIZE Dense 16384", pos + 1))
                ++n;
            return n;
        };
        EXPECT_EQ(k.dense->can_use_txu(), c.mode);
        EXPECT_EQ(questions(), 1);
        EXPECT_EQ(k.dense->get_c_functions()[1], c.kernel);
        EXPECT_EQ(questions(), 1);
        EXPECT_EQ(k.dense->_get_c_func_signature(), c.signature);
        EXPECT_EQ(questions(), 1);
        k.dense->set_logger(nullptr);
    }
}

TEST(DenseC, FusedKernelOfALayerWithBiasReadsTheBiasAsOffset) {
    // Float input, binary weights, float bias: the "_bn" kernel; its scale argument reads a
    // tensor the layer does not have and takes NULL, its offset the bias.
    auto ctx = context_for("pelmof4");
    auto dense = make_dense({.name = "fcb", .in = 16, .units = 8, .fin = "f32", .fout = "f32", .fw = "s1", .fb = "f32"});
    AIGraph graph;
    graph.add_layer(dense);
    dense->set_context(ctx.get());
    dense->check_c_implementation(nullptr, ctx.get());
    EXPECT_EQ(dense->_get_c_func_signature(), "_if32of32ws1_bn");
    SimpleLiteBinding b;
    b.name = "fcb";
    b.in = {tensor("in", bc(1, 16))};
    b.out = {tensor("out", bc(1, 8))};
    b.weight = {tensor("w", shape({8, 16}, {AIShapeMap::CH, AIShapeMap::CH_IN})), tensor("bias", shape({8}, {AIShapeMap::CH}))};
    const auto calls = dense->render_lite_calls(b);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].arguments.size(), 8u);
    EXPECT_EQ(calls[0].arguments[3], "NULL");
    EXPECT_EQ(calls[0].arguments[4], "(const ai_float*)bias_data");
    // The legacy tensor chain gets the same order: weights, no scale, the bias as offset.
    CConf conf = {{"tensor_chain", {{"weights", {"&w", "&bias"}}}}};
    dense->update_tensor_chain(conf);
    EXPECT_EQ(conf["tensor_chain"]["weights"], CConf({"&w", "NULL", "&bias"}));
    // A bias together with scale and offset is refused.
    dense->set_attribute("use_scale_offset", true);
    std::vector<CConf> apis = {Dense::lite_table()["_if32of32ws1_bn"]["apis"][0]};
    EXPECT_EQ(message_of<AssertionError>([&] { dense->_c_functions_lite_apis_update(apis); }),
              "   use_scale_offset must be False when bias is True");
}

TEST(DenseC, LiteOnlyForAKernelOfTheTable) {
    // 8-bit input, binary weights and output without thresholds: the lite tests would grant the
    // interface, but "_is8os1ws1_fxp" names no lite kernel, so only the legacy one is offered.
    auto ctx = context_for("pelmof4");
    auto dense = make_dense({.in = 16, .units = 8, .fin = "s8", .fout = "s1", .fw = "s1", .fb = ""});
    AIGraph graph;
    graph.add_layer(dense);
    dense->set_context(ctx.get());
    dense->check_c_implementation(nullptr, ctx.get());
    EXPECT_TRUE(dense->_c_implementation() == C::HYBRID);
    EXPECT_EQ(dense->_get_c_func_signature(), "_is8os1ws1_fxp");
    EXPECT_EQ(dense->get_internal_apis(), std::vector<ApiType>{ApiType::LEGACY});
    EXPECT_EQ(dense->get_c_functions()[1], "forward_dense_is8os1ws1_fxp");
}

TEST(DenseC, BatchNormalisationMergeCheck) {
    struct Case {
        DenseSpec spec;
        const char* out;
        bool after, mergeable;
    };
    const std::vector<Case> cases{
        {{.fin = "f32", .fout = "f32", .fw = "f32", .fb = "f32"}, "f32", false, true},  // always-mergeable float key
        {{.fin = "s8", .fout = "s8", .fw = "s8", .fb = "s32"}, "s8", false, false},
        {{.fin = "s8", .fout = "s8", .fw = "s8", .fb = "s32"}, "s8", true, true},       // TFLITE row
        {{.fin = "u8", .fout = "u8", .fw = "s8", .fb = "s32"}, "u8", true, false},      // no row: float names differ
        {{.fin = "s8", .fout = "s8", .fw = "s1", .fb = ""}, "s8", true, true},          // HYBRID without H
    };
    for (const Case& c : cases) {
        auto dense = make_dense(c.spec);
        EXPECT_EQ(dense->can_be_merged_bn(format_of(c.out).get(), c.after), c.mergeable) << c.spec.fin << c.spec.fw << c.after;
    }
}

namespace {

// W[o][i] = 10 o + i, int8, for a checked 8-bit layer of `out` x `in` on `target`, resized.
std::vector<std::int64_t> interleaved(std::int64_t out, std::int64_t in, const std::string& target, int resizes = 1) {
    Checked k = checked({.in = in, .units = out, .fin = "s8", .fout = "s8", .fw = "s8", .fb = "s32"}, target);
    NdArray w = NdArray::zeros({out, in}, DType::Int8);
    for (std::int64_t o = 0; o < out; ++o)
        for (std::int64_t i = 0; i < in; ++i) w.set_int(o * in + i, 10 * o + i);
    k.dense->get_params()[0]->insert_or_assign("values", Value(array(w)));
    for (int r = 0; r < resizes; ++r) k.dense->resize_weights(k.ctx.get());
    return k.dense->get_params()[0]->at("values").as_array()->to_int64s();
}

std::vector<std::int64_t> rows(std::vector<std::vector<std::pair<int, int>>> table) {
    std::vector<std::int64_t> out;
    for (const auto& row : table)
        for (const auto& [o, i] : row) out.push_back(10 * o + i);
    return out;
}

}  // namespace

TEST(DenseC, WeightsInterleavedForTheIntegerKernels) {
    // Six output channels at a time, 7 x 6 weights.
    const auto six = rows({{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}},
                           {{1, 2}, {1, 3}, {2, 0}, {2, 1}, {2, 2}, {2, 3}},
                           {{3, 0}, {3, 1}, {3, 2}, {3, 3}, {4, 0}, {4, 1}},
                           {{4, 2}, {4, 3}, {5, 0}, {5, 1}, {5, 2}, {5, 3}},
                           {{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 4}},
                           {{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}},
                           {{6, 0}, {6, 1}, {6, 2}, {6, 3}, {6, 4}, {6, 5}}});
    EXPECT_EQ(interleaved(7, 6, "pelmof4"), six);
    // A second resize leaves the interleaved weights as they are.
    EXPECT_EQ(interleaved(7, 6, "pelmof4", 2), six);
    // Two at a time on the in-sensor unit's run time, 3 x 6 weights.
    EXPECT_EQ(interleaved(3, 6, "yorth1"), rows({{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}},
                                                {{1, 2}, {1, 3}, {0, 4}, {1, 4}, {0, 5}, {1, 5}},
                                                {{2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}}}));
    // A core with the vector extension runs the same grouped-layout kernels of the library.
    EXPECT_EQ(interleaved(7, 6, "pelmoki"), six);
}
