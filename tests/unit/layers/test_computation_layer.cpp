// Computation-layer base: format transparency, byte sizes of ports, overlay margin and the
// fixed-point shift attributes of the 16-bit kernels.
#include <gtest/gtest.h>

#include <cmath>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/c_lite_tag.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"

using namespace corvane;

namespace {

using Compute = testing_support::StandInOf<ComputationLayer>;

// Signed uniform format with one scale per channel, or a single scale for all. Despite the name,
// the bit width can be changed: the tests use 16 for activations and 32 for biases.
AIFormatPtr q8(std::vector<double> scales, int bits = 8) {
    // The zero points are sized from the scales, so this must come before the scales are moved
    // into the format below. One zero point per scale keeps the two lists equally long.
    std::vector<AIZeroPoint> zeros(scales.size(), AIZeroPoint(0));
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, bits, std::move(scales), std::move(zeros),
                                      AIQuantizerType::UNIFORM);
}
AIFormatPtr f32() { return AIFormat::get_default_float32(); }
AIShapePtr shape(std::initializer_list<std::int64_t> v) { return std::make_shared<AIShape>(ShapeValues(v)); }

// Three inputs and one output; C-view shapes differ from the model-view ones so that the
// view read is visible.
std::shared_ptr<Compute> make_compute() {
    // Starts with no formats and no use_bias attribute, so each test sets exactly the ones it
    // needs and can leave one out to provoke a refusal.
    AILayerDescription d;
    d.name = "conv_1";
    d.layer_type = AILayerType::CONV_2D;
    // Every model-view shape has 4 elements and the C-view ones have 32, 48 and 100. A byte size
    // taken from the wrong view therefore cannot match by chance.
    d.shapes.input_dl = {shape({1, 2, 2, 1}), shape({1, 2, 2, 1}), shape({1, 2, 2, 1})};
    d.shapes.input_c = {shape({1, 4, 4, 2}), shape({1, 4, 4, 3}), shape({1, 5, 5, 1})};
    d.shapes.output_dl = {shape({1, 2, 2, 1})};
    d.shapes.output_c = {shape({1, 4, 4, 4})};
    return testing_support::make_stand_in<Compute>(std::move(d), [](Compute& c) { c.param_names = {"weights", "bias"}; });
}

// Reads a typed array as well as a plain list of Values, so the comparisons of the shifts do not
// depend on how the attribute is stored. The element type is checked separately.
std::vector<std::int64_t> ints(const Value& v) {
    if (v.is_array()) return v.as_array()->to_int64s();
    std::vector<std::int64_t> out;
    for (const auto& e : v.as_list()) out.push_back(e.as_int());
    return out;
}

}  // namespace

TEST(ComputationLayer, NoPortIsFormatTransparent) {
    auto layer = make_compute();
    EXPECT_TRUE(layer->get_independent_formats_idx(Direction::INPUT).empty());
    EXPECT_TRUE(layer->get_independent_formats_idx(Direction::OUTPUT).empty());
    EXPECT_FALSE(layer->inputs_are_format_independent());
    EXPECT_TRUE(layer->is_murafal());
    try {
        // A direction that is neither input nor output is an error and not an empty answer, so a
        // caller cannot mistake it for "no such port".
        layer->get_independent_formats_idx(Direction::WEIGHT);
        FAIL() << "WEIGHT accepted";
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.message(), "Direction must be either INPUT or OUTPUT");
    }
}

TEST(ComputationLayer, IoByteSizePrefersCodeFormatAndReadsCodeShapes) {
    auto layer = make_compute();
    layer->set_format("in_0", f32());
    layer->set_format("c_in_0", q8({0.5}));  // 1 byte per element
    layer->set_format("in_2", f32());        // no C format: model format, C shape
    // The two output formats differ in width on purpose: 64 elements give 64 bytes with the 8-bit
    // C format and would give 128 with the 16-bit model format.
    layer->set_format("out_0", q8({0.5}, 16));
    layer->set_format("c_out_0", q8({0.5}));
    layer->set_format("weights", q8({0.5}));
    layer->set_format("c_weights", q8({0.25}, 16));
    const AIShape given({1, 3, 3, 2});
    struct Case {
        std::string id;
        // Null means the layer's own C shape for that port. The parameters have no port shape, so
        // the weights row has to bring one: 1*3*3*2 = 18 elements of 2 bytes make 36.
        const AIShape* shape;
        std::int64_t bytes;
    } cases[] = {
        {"in_0", nullptr, 32},        // c_in_0 (int8) over C input 0 (4*4*2)
        {"in_2", nullptr, 100},       // in_2 (float32) over C input 2 (5*5*1)
        {"c_out_0", nullptr, 64},     // c_out_0 (int8) over C output 0 (4*4*4)
        {"out_0", nullptr, 64},       // out_0 selects c_out_0
        {"out_0", &given, 18},        // the given shape, not the layer's
        {"weights", &given, 36},      // c_weights (16-bit) over the given shape
    };
    for (const auto& c : cases) EXPECT_EQ(layer->get_io_byte_size(c.id, c.shape), c.bytes) << c.id;
}

TEST(ComputationLayer, IoByteSizeRefusals) {
    auto layer = make_compute();
    // The format is set, so the refusal below is about the id: without a given shape, a parameter
    // has no port to take one from.
    layer->set_format("weights", q8({0.5}));
    layer->set_format("in_0", q8({0.5}));
    // With a format under this odd id the format lookup succeeds, and the call gets as far as
    // reading the index, where it fails.
    layer->set_format("in_x", q8({0.5}));
    try {
        layer->get_io_byte_size("weights");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "get_io_byte_size: invalid id weights");
    }
    EXPECT_THROW(layer->get_io_byte_size("in_x"), ValueError);       // index not a number
    EXPECT_THROW(layer->get_io_byte_size("in_7"), AssertionError);   // no format in_7
    // Once the format exists, the same id fails later and differently: the format is looked up
    // first, then the shape, and the layer has three inputs.
    layer->set_format("in_7", q8({0.5}));
    EXPECT_THROW(layer->get_io_byte_size("in_7"), IndexError);       // beyond the inputs
    EXPECT_EQ(layer->get_io_byte_size("in_0"), 32);
}

TEST(ComputationLayer, MarginDelta) {
    struct Case {
        std::int64_t in, out, delta;
    } cases[] = {{100, 80, 0}, {80, 100, 20}, {64, 64, 0}};
    // The margin is how far the output exceeds the input, never below zero: 80 in and 100 out give
    // 20, while 100 in and 80 out give 0 and not -20.
    for (const auto& c : cases) EXPECT_EQ(ComputationLayer::margin_delta(c.in, c.out), c.delta);
}

// A shift is log2(output scale / parameter scale), rounded. With an output scale of 0.5 and a
// weight scale of 1/256 the ratio is 128, so the shift is 7; a bias scale of 1/512 gives 8. Halves
// go to the even neighbour, so 2.5 becomes 2 and 3.5 becomes 4.
TEST(ComputationLayer, FixedPointShifts) {
    struct Case {
        const char* what;
        std::vector<double> out_scale, w_scale;
        std::optional<std::vector<double>> bias_scale;  // none: no c_bias format
        // Output channels in the C view. They fix the length of both arrays: a single weight scale
        // is repeated for each channel, and a missing bias format gives that many zeros.
        std::int64_t channels;
        std::vector<std::int64_t> shifts, bias_shifts;
    } cases[] = {
        {"per channel", {1.0}, {1.0 / 128, 1.0 / 64}, std::vector<double>{1.0 / 8192, 1.0 / 4096}, 2, {7, 6}, {13, 12}},
        {"no bias", {1.0}, {1.0 / 128, 1.0 / 64}, std::nullopt, 2, {7, 6}, {0, 0}},
        {"one weight scale", {1.0}, {1.0 / 16}, std::nullopt, 4, {4, 4, 4, 4}, {0, 0, 0, 0}},
        {"one channel", {0.5}, {1.0 / 256}, std::vector<double>{1.0 / 512}, 1, {7}, {8}},
        {"ties to even", {1.0}, {std::pow(2.0, -2.5), std::pow(2.0, -3.5)}, std::nullopt, 2, {2, 4}, {0, 0}},
    };
    for (const auto& c : cases) {
        auto layer = make_compute();
        // The channel count is read from the C output shape, so it has to be set before the shifts
        // are computed.
        layer->set_shapes({shape({1, 1, 1, c.channels})}, Direction::OUTPUT, Implementation::C);
        layer->set_format("c_weights", q8(c.w_scale));
        layer->set_format("c_out_0", q8(c.out_scale));
        if (c.bias_scale) layer->set_format("c_bias", q8(*c.bias_scale, 32));
        layer->set_fxp_shift_attributes();
        EXPECT_EQ(ints(layer->get_attribute("shifts")), c.shifts) << c.what;
        // The kernels take the shifts as unsigned 8-bit parameters, so equal numbers in a wider
        // array would not do.
        EXPECT_EQ(layer->get_attribute("shifts").as_array()->dtype(), DType::UInt8) << c.what;
        EXPECT_EQ(ints(layer->get_attribute("bias_shifts")), c.bias_shifts) << c.what;
    }
}

TEST(ComputationLayer, FixedPointShiftRefusals) {
    // Four output channels and a valid output scale, but no weights format. The first block uses
    // it as it is; the cases below add formats with three scales, which is neither one nor one per
    // channel.
    auto base = [] {
        auto layer = make_compute();
        layer->set_shapes({shape({1, 1, 1, 4})}, Direction::OUTPUT, Implementation::C);
        layer->set_format("c_out_0", q8({1.0}));
        return layer;
    };
    {
        auto layer = base();
        try {
            layer->set_fxp_shift_attributes();
            FAIL();
        } catch (const AssertionError& e) {
            EXPECT_EQ(e.message(), "Layer conv_1 has no 'c_weights' in its formats");
        }
        EXPECT_FALSE(layer->is_attribute("shifts"));
    }
    struct Case {
        const char* what;
        std::vector<double> out_scale, w_scale, bias_scale;
        std::string message;
        // The shifts are stored before the bias scales are checked. A bad bias therefore leaves
        // "shifts" on the layer without "bias_shifts", while the earlier failures leave neither.
        bool shifts_set;
    } cases[] = {
        {"output scales", {1, 0.5, 0.25}, {0.5}, {0.5}, "Invalid output scales lenght", false},
        {"weight scales", {1}, {0.5, 0.25, 0.125}, {0.5}, "Invalid weights scales lenght", false},
        {"bias scales", {1}, {0.5}, {0.5, 0.25, 0.125}, "Invalid weights scales lenght", true},
    };
    for (const auto& c : cases) {
        auto layer = base();
        layer->set_format("c_out_0", q8(c.out_scale));
        layer->set_format("c_weights", q8(c.w_scale));
        layer->set_format("c_bias", q8(c.bias_scale));
        try {
            layer->set_fxp_shift_attributes();
            FAIL() << c.what;
        } catch (const AssertionError& e) {
            EXPECT_EQ(e.message(), c.message) << c.what;
        }
        EXPECT_EQ(layer->is_attribute("shifts"), c.shifts_set) << c.what;
        EXPECT_FALSE(layer->is_attribute("bias_shifts")) << c.what;
    }
}

// A parameter scale above the output scale gives a negative shift, which must not wrap
// around in the kernel's unsigned 8-bit parameter.
TEST(ComputationLayer, NegativeShiftIsRefusedNotWrapped) {
    auto layer = make_compute();
    layer->set_shapes({shape({1, 1, 1, 2})}, Direction::OUTPUT, Implementation::C);
    layer->set_format("c_out_0", q8({1.0 / 4}));
    layer->set_format("c_weights", q8({1.0, 1.0 / 8}));  // shifts -2 and 1
    // Plain conversion to 8 unsigned bits would turn -2 into 254, a huge shift that looks valid.
    // One bad channel is enough to refuse the whole array.
    EXPECT_THROW(layer->set_fxp_shift_attributes(), ValueError);
    EXPECT_FALSE(layer->is_attribute("shifts"));
    layer->set_format("c_weights", q8({std::ldexp(1.0, -300)}));  // shift 300: beyond a u8
    // The upper end is checked too: 300 would wrap to 44.
    EXPECT_THROW(layer->set_fxp_shift_attributes(), ValueError);
    EXPECT_FALSE(layer->is_attribute("shifts"));

    // The kernel check refuses the same scales.
    layer->set_format("weights", q8({1.0, 1.0 / 8}));
    layer->set_format("out_0", q8({1.0 / 4}));
    EXPECT_FALSE(layer->has_fxp_supported_params_scales());
    layer->set_format("weights", q8({1.0 / 8, 1.0 / 16}));
    EXPECT_TRUE(layer->has_fxp_supported_params_scales());
}

TEST(ComputationLayer, FixedPointParameterScales) {
    struct Case {
        const char* what;
        std::vector<double> w;
        // Unset leaves the attribute off the layer, which counts as having no bias: the first row
        // passes without a bias format. No row sets an output format either, so the answer then
        // rests on the parameter scales.
        std::optional<bool> use_bias;
        std::optional<std::vector<double>> b;  // none: no "bias" format
        bool expected;
    } cases[] = {
        {"powers of two", {1.0 / 128, 0.25}, std::nullopt, std::nullopt, true},
        {"weights not powers", {0.3}, std::nullopt, std::nullopt, false},
        {"bias unused", {0.5}, false, std::nullopt, true},
        {"bias powers", {0.5}, true, std::vector<double>{1.0 / 1024}, true},
        {"bias not powers", {0.5}, true, std::vector<double>{0.1}, false},
    };
    for (const auto& c : cases) {
        auto layer = make_compute();
        layer->set_format("weights", q8(c.w));
        if (c.use_bias) layer->set_attribute("use_bias", *c.use_bias);
        if (c.b) layer->set_format("bias", q8(*c.b, 32));
        EXPECT_EQ(layer->has_fxp_supported_params_scales(), c.expected) << c.what;
    }
    // The bias format is required when the layer uses a bias, even after a false weight answer.
    auto layer = make_compute();
    // The weights alone would already make the answer false, so this fails if the bias format is
    // looked up just when the weights pass.
    layer->set_format("weights", q8({0.3}));
    layer->set_attribute("use_bias", true);
    EXPECT_THROW(layer->has_fxp_supported_params_scales(), AssertionError);
}

TEST(ComputationLayer, FixedPointActivationScales) {
    auto layer = make_compute();
    layer->set_format("in_0", q8({0.5}));
    EXPECT_FALSE(layer->has_16_bits_fxp_supported_activations_scales());  // out_0 never read
    layer->set_format("in_0", q8({1.0}, 16));
    // The input now passes, so the output is looked at, and its missing format is an error rather
    // than a false answer.
    EXPECT_THROW(layer->has_16_bits_fxp_supported_activations_scales(), AssertionError);
    layer->set_format("out_0", q8({1.0}, 16));
    EXPECT_TRUE(layer->has_16_bits_fxp_supported_activations_scales());
    // Both scales are powers of two and still the answer is false, so this test is stricter than
    // the one for parameters.
    layer->set_format("out_0", q8({1.0, 2.0}, 16));
    EXPECT_FALSE(layer->has_16_bits_fxp_supported_activations_scales());
    layer->set_format("out_0", f32());  // no scale
    EXPECT_FALSE(layer->has_16_bits_fxp_supported_activations_scales());
}

TEST(ComputationLayer, LiteApiBindsStaticShiftArrays) {
    auto layer = make_compute();
    // Positional arguments with the two placeholders; the second kernel has its own.
    const CConf first_args = CConf::parse(R"(["t.in[0].ptr", {"name": "shifts"}, {"name": "bias_shifts"}])");
    const CConf second_args = CConf::parse(R"([{"name": "shifts"}])");
    std::vector<CConf> apis{CConf{{"name", "forward_lite_conv"}, {"args", first_args}},
                            CConf{{"name", "other"}, {"args", second_args}}};
    try {
        // No shifts have been computed yet. The call must fail before it touches the arguments,
        // which the comparison after the block confirms.
        layer->update_fxp_shift_lite_api(apis);
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.message(), "Unexpected lite api update (layer has no fixed-point shift attributes)");
    }
    EXPECT_EQ(apis[0]["args"], first_args);

    struct Case {
        std::vector<double> w;
        std::int64_t channels;
        std::string shifts, bias_shifts;
    } cases[] = {
        {{1.0 / 128, 1.0 / 64}, 2, "v.shifts.eval(7, 6).type(const u8 [])", "v.bias_shifts.eval(0, 0).type(const u8 [])"},
        {{1.0 / 128}, 1, "v.shifts.eval(7).type(const u8 [])", "v.bias_shifts.eval(0).type(const u8 [])"},
        {{1.0 / 2}, 4, "v.shifts.eval(1, 1, 1, 1).type(const u8 [])",
         "v.bias_shifts.eval(0, 0, 0, 0).type(const u8 [])"},
    };
    // The layer and the argument lists are shared by all rounds. From the second round on the
    // placeholders already hold a value, so this also checks that new shifts replace the old ones
    // instead of being added beside them.
    for (const auto& c : cases) {
        layer->set_shapes({shape({1, 1, 1, c.channels})}, Direction::OUTPUT, Implementation::C);
        layer->set_format("c_weights", q8(c.w));
        layer->set_format("c_out_0", q8({1.0}));
        layer->set_fxp_shift_attributes();
        auto& returned = layer->update_fxp_shift_lite_api(apis);
        // The list is changed in place and handed back by reference, so callers may use either.
        EXPECT_EQ(&returned, &apis);
        EXPECT_EQ(apis[0]["args"][0], "t.in[0].ptr");
        EXPECT_EQ(apis[0]["args"][1], (CConf{{"name", "shifts"}, {"value", c.shifts}}));
        // There is no c_bias format in this test, so the bias shifts are zeros, still one per
        // channel.
        EXPECT_EQ(apis[0]["args"][2], (CConf{{"name", "bias_shifts"}, {"value", c.bias_shifts}}));
        // The second entry keeps its arguments although it holds a placeholder with the same name.
        EXPECT_EQ(apis[1]["args"], second_args);
    }
}

TEST(ComputationLayer, LiteTagBindsPlaceholdersInBothArgumentForms) {
    CConf structure = CConf::parse(R"({"fields": [["shift", "const ai_u8*", {"name": "shifts"}],
                                                  ["n", "ai_u32", "t.out[0].shape[ch]"]]})");
    // The placeholder is found by its name inside a field's triple and receives a "value" entry.
    // The field without a placeholder keeps its plain string.
    CLiteTag::set(structure, "shifts", "v.shifts.eval(1).type(const u8 [])");
    EXPECT_EQ(structure["fields"][0][2]["value"], "v.shifts.eval(1).type(const u8 [])");
    EXPECT_EQ(structure["fields"][1][2], "t.out[0].shape[ch]");
    CConf positional = CConf::parse(R"(["t.in[0].ptr"])");
    // A name without a placeholder is an error, so a tag that would bind nothing does not go
    // unnoticed.
    EXPECT_THROW(CLiteTag::set(positional, "shifts", "x"), KeyError);
}

TEST(ComputationLayer, ScaleArrayPredicates) {
    // The first list covers a negative, a zero and a positive exponent. The second has one good
    // and one bad entry, so every entry has to be tested. Zero is no power of two, and a null
    // pointer, meaning no scales, answers false to both questions.
    const std::vector<double> pow2{1.0 / 128, 1.0, 4.0}, not_pow2{0.5, 0.3}, ones{1.0, 1.0}, zero{0.0};
    EXPECT_TRUE(is_all_pow2_array(&pow2));
    EXPECT_FALSE(is_all_pow2_array(&not_pow2));
    EXPECT_FALSE(is_all_pow2_array(&zero));
    EXPECT_FALSE(is_all_pow2_array(nullptr));
    EXPECT_TRUE(is_all_one_array(&ones));
    EXPECT_FALSE(is_all_one_array(&pow2));
    EXPECT_FALSE(is_all_one_array(nullptr));
}
