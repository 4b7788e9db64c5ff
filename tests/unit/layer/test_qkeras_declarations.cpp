// The QKeras declaration texts of the convolution, the pool, the activation and the base layer:
// the exact source text a QKeras export writes, and the refusals.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "irs/objects/layers/pool/pool.hpp"
#include "unit/support/error_text.hpp"

namespace unity_test_qkeras_declarations {

using namespace corvane;
using corvane::testing_support::message_of;

namespace {

// Wraps each number in its own Value before the list as a whole is wrapped, so kernel sizes,
// strides and pad pairs all reach the layers as lists of integer Values.
Value int_list(std::initializer_list<std::int64_t> v) {
    ValueList l;
    for (auto x : v) l.push_back(Value(x));
    return Value(std::move(l));
}

// The batch is fixed at 1. The values and the axis names are matched by position, so the two lists
// must keep the same order.
AIShapePtr nhwc_shape(std::int64_t h, std::int64_t w, std::int64_t c) {
    return std::make_shared<AIShape>(ShapeValues{1, h, w, c}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
}

// The defaults describe a convolution that the declaration accepts: float32 weights, no bias, an
// output as large as the input and no merged activation. A test then changes just the fields it is
// about.
struct ConvCase {
    bool bias = false;
    AIFormatPtr weights = AIFormat::get_default_float32();
    AIFormatPtr bias_format = AIFormat::get_default_float32();
    // Used for both height and width of the output. The input is fixed at 32x32 with stride 1, so
    // 32 means same padding and 16 does not.
    std::int64_t out_hw = 32;
    std::optional<std::string> nonlinearity;
};

// Builds the layer in the order the declaration depends on: attributes and formats go into the
// description, then the layer is made, then the merged activation and the shapes are put on the
// finished layer.
std::shared_ptr<Conv2D> declared_conv(const ConvCase& c) {
    AILayerDescription d;
    d.name = "conv";
    d.layer_type = AILayerType::CONV_2D;
    d.attributes = std::make_shared<ValueMap>();
    auto& a = *d.attributes;
    a.insert_or_assign("filter_size", int_list({3, 3}));
    a.insert_or_assign("stride", int_list({1, 1}));
    a.insert_or_assign("use_bias", Value(c.bias));
    a.insert_or_assign("num_filters", Value(16));
    a.insert_or_assign("groups", Value(1));
    a.insert_or_assign("is_grouped_conv", Value(false));
    a.insert_or_assign("is_depthwise", Value(false));
    // A pad that says nothing of same or valid: the shapes decide.
    ValueMap pad;
    pad.insert_or_assign("H", int_list({0, 0}));
    pad.insert_or_assign("W", int_list({0, 0}));
    a.insert_or_assign("pad", Value(std::move(pad)));
    d.formats.insert_or_assign("weights", c.weights);
    // The bias format is present just when use_bias is true, so a declaration without bias has to
    // work with no such format to read.
    if (c.bias) d.formats.insert_or_assign("bias", c.bias_format);
    auto l = make_layer<Conv2D>(std::move(d));
    // As the merge of a following activation leaves it.
    if (c.nonlinearity) l->get_attributes().insert_or_assign("nonlinearity", Value(*c.nonlinearity));
    // The 8 input channels are arbitrary for the text, while the 16 output channels agree with
    // num_filters. Height and width are what the padding test compares.
    l->set_shapes({nhwc_shape(32, 32, 8)}, Direction::INPUT);
    l->set_shapes({nhwc_shape(c.out_hw, c.out_hw, 16)}, Direction::OUTPUT);
    return l;
}

// Sets neither shapes nor formats, so the pool declaration has to get everything from these four
// attributes. That differs from the convolution, whose padding is derived from its shapes.
std::shared_ptr<Pool> declared_pool(const std::string& function, Value size, Value stride, Value pad) {
    AILayerDescription d;
    d.name = "pool";
    d.layer_type = AILayerType::POOL;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("pool_function", Value(function));
    d.attributes->insert_or_assign("pool_size", std::move(size));
    d.attributes->insert_or_assign("pool_stride", std::move(stride));
    d.attributes->insert_or_assign("pool_pad", std::move(pad));
    return make_layer<Pool>(std::move(d));
}

// Each axis holds the padding before and then the padding after. pad_map(0, 2, 0, 1) therefore
// pads two rows at the bottom and one column at the right.
Value pad_map(std::int64_t hb, std::int64_t he, std::int64_t wb, std::int64_t we) {
    ValueMap m;
    m.insert_or_assign("H", int_list({hb, he}));
    m.insert_or_assign("W", int_list({wb, we}));
    return Value(std::move(m));
}

// An empty alpha leaves the attribute out altogether, which is not the same as a slope of zero:
// the first fails when the attribute is read, the second is refused as a declaration.
std::shared_ptr<NonLinearity> declared_nl(const std::string& name, const std::string& kind, std::optional<Value> alpha) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::NON_LINEARITY;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("nonlinearity", Value(kind));
    if (alpha) d.attributes->insert_or_assign("alpha", *alpha);
    return make_layer<NonLinearity>(std::move(d));
}

}  // namespace

TEST(QKerasDeclaration, ConvolutionTexts) {
    // Float weights give a kernel_quantizer of None, and without a bias the bias_quantizer line is
    // dropped rather than written as None. The padding is 'same' because 32 in and 32 out at
    // stride 1 agree, although the pad attribute holds zeros.
    EXPECT_EQ(declared_conv({})->get_qkeras_declaration(),
              "qkeras.QConv2D(\n"
              "        filters=16,\n"
              "        kernel_size=[3, 3],\n"
              "        kernel_quantizer=None,\n"
              "        strides=[1, 1],\n"
              "        padding='same',\n"
              "        use_bias=False\n"
              "    )");
    ConvCase binary;
    binary.bias = true;
    // A signed 1-bit number is -1 or 0. Read as scale * (q - zero point), these become 2 * (-1 +
    // 0.5) = -1 and 2 * (0 + 0.5) = 1, the two values of binary(alpha=1).
    binary.weights = std::make_shared<AIFormat>(AIFormatType::SIGNED, 1, std::vector<double>{2.0}, std::vector<AIZeroPoint>{-0.5},
                                                AIQuantizerType::UNIFORM);
    // The scale 0.125 is 2^-3, so three of the 8 bits are fraction. One more is the sign, which
    // leaves 8 - 3 - 1 = 4 integer bits, the second argument of quantized_bits.
    binary.bias_format = std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.125}, std::vector<AIZeroPoint>{0},
                                                    AIQuantizerType::UNIFORM);
    EXPECT_EQ(declared_conv(binary)->get_qkeras_declaration(),
              "qkeras.QConv2D(\n"
              "        filters=16,\n"
              "        kernel_size=[3, 3],\n"
              "        kernel_quantizer=binary(alpha=1),\n"
              "        bias_quantizer='quantized_bits(8, 4, alpha=1)',\n"
              "        strides=[1, 1],\n"
              "        padding='same',\n"
              "        use_bias=True\n"
              "    )");
}

TEST(QKerasDeclaration, ConvolutionRefusals) {
    // A 3x3 kernel at stride 1 turns 32 into 32 with same padding and into 30 without any, so an
    // output of 16 cannot pass for same.
    ConvCase smaller;
    smaller.out_hw = 16;
    EXPECT_EQ(message_of<NotImplementedError>([&] { declared_conv(smaller)->get_qkeras_declaration(); }),
              "Convolution only with same padding is supported");
    // The output stays at 32 here, so the padding test passes and the merged activation alone
    // causes the refusal.
    ConvCase merged;
    merged.nonlinearity = "relu";
    EXPECT_EQ(message_of<NotImplementedError>([&] { declared_conv(merged)->get_qkeras_declaration(); }),
              "Convolution with nonlinearity is not supported");
    // Both faults: the padding is reported, its test comes first.
    merged.out_hw = 16;
    EXPECT_EQ(message_of<NotImplementedError>([&] { declared_conv(merged)->get_qkeras_declaration(); }),
              "Convolution only with same padding is supported");
}

TEST(QKerasDeclaration, MaxPoolTextsAndRefusals) {
    // Zero padding on both axes gives 'valid'; the stride of 2 does not matter for that.
    EXPECT_EQ(declared_pool("max", int_list({2, 2}), int_list({2, 2}), pad_map(0, 0, 0, 0))->get_qkeras_declaration(),
              "keras.layers.MaxPooling2D(\n"
              "        pool_size=[2, 2],\n"
              "        strides=[2, 2],\n"
              "        padding='valid'\n"
              "    )");
    // Same at stride 1: size - 1 after, on each axis.
    EXPECT_EQ(declared_pool("max", int_list({3, 2}), int_list({1, 1}), pad_map(0, 2, 0, 1))->get_qkeras_declaration(),
              "keras.layers.MaxPooling2D(\n"
              "        pool_size=[3, 2],\n"
              "        strides=[1, 1],\n"
              "        padding='same'\n"
              "    )");
    // The same size, stride and pad are refused for max as well, but with the pad message below.
    // Getting the function message here shows that the function is tested before the pad.
    EXPECT_EQ(message_of<NotImplementedError>(
                  [] { declared_pool("avg", int_list({2, 2}), int_list({2, 2}), pad_map(0, 1, 0, 1))->get_qkeras_declaration(); }),
              "Qkeras generation for pool layer with avg function not supported");
    // The pad is size - 1 after on each axis, as in the accepted case, but the stride is 2, so it
    // does not count as same. The message prints the pad as a Python dict.
    EXPECT_EQ(message_of<NotImplementedError>(
                  [] { declared_pool("max", int_list({2, 2}), int_list({2, 2}), pad_map(0, 1, 0, 1))->get_qkeras_declaration(); }),
              "Qkeras generation for MaxPool with pool pad {'H': [0, 1], 'W': [0, 1]} is not supported");
}

TEST(QKerasDeclaration, LeakyReluOnly) {
    // These three pin how the slope is printed: the short form 0.1, the sign kept for a negative
    // slope, and Python's exponent form with two digits for 1e-05.
    EXPECT_EQ(declared_nl("act", "relu", Value(0.1))->get_qkeras_declaration(), "keras.layers.LeakyReLU(alpha=0.1)");
    EXPECT_EQ(declared_nl("act", "relu", Value(-0.5))->get_qkeras_declaration(), "keras.layers.LeakyReLU(alpha=-0.5)");
    EXPECT_EQ(declared_nl("act", "relu", Value(1e-05))->get_qkeras_declaration(), "keras.layers.LeakyReLU(alpha=1e-05)");
    // A zero slope is refused both as an integer and as a double, and a usable slope does not help
    // a kind other than relu. The message carries the layer name, hence act_3.
    for (const auto& [kind, alpha] : std::vector<std::pair<std::string, Value>>{
             {"relu", Value(0)}, {"relu", Value(0.0)}, {"relu_generic", Value(0.2)}, {"sigmoid", Value(0.2)}})
        EXPECT_EQ(message_of<NotImplementedError>([&] { declared_nl("act_3", kind, alpha)->get_qkeras_declaration(); }),
                  "Qkeras declaration cannot be generated for act_3")
            << kind;
    // A relu without a slope fails in the read itself, not with the refusal.
    EXPECT_EQ(message_of<AssertionError>([] { declared_nl("act_3", "relu", std::nullopt)->get_qkeras_declaration(); }),
              "act_3 of type Nonlinearity has not parameter alpha. Available parameters are ['nonlinearity']");
}

}  // namespace unity_test_qkeras_declarations
