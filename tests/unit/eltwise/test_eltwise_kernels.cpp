// The element-wise layer's generated-code view: the C formats and shapes its check fixes, and
// the kernel record (layer type, forward kernel, element and buffer functions) chosen from them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "unit/eltwise/eltwise_fixture.hpp"
#include "unit/support/error_text.hpp"

using namespace corvane;
using namespace corvane::eltwise_test;
using testing_support::message_of;

namespace {

// A layer of `op` with the given model formats, its shapes all (1, 2, 2, 3), after the C check.
std::shared_ptr<Eltwise> checked(const std::string& op, const std::vector<AIFormatPtr>& ins, const AIFormatPtr& out) {
    // The number of formats decides the number of inputs, and their position is the port: ins[1]
    // becomes in_1. All shapes are equal, so nothing here depends on broadcasting.
    auto l = eltwise(op);
    ShapeList shapes;
    for (std::size_t i = 0; i < ins.size(); ++i) {
        l->set_format("in_" + std::to_string(i), ins[i]);
        shapes.push_back(bhwc(1, 2, 2, 3));
    }
    l->set_format("out_0", out);
    l->set_shapes(shapes, Direction::INPUT);
    l->set_shapes({bhwc(1, 2, 2, 3)}, Direction::OUTPUT);
    // This call fills in c_in_0, c_in_1 and c_out_0 from the model formats. The kernel choice
    // reads those C entries, so it has to come after the formats and shapes are set.
    l->check_c_implementation(nullptr, nullptr);
    return l;
}

// MODEL means that each C input is the very format object of the model input; FLOAT means that
// each is the shared float32 one.
enum class Kept { MODEL, FLOAT };

}  // namespace

// The inputs and the output are decided separately. An int8 pow falls back to float on both sides,
// while a float comparison with a bool output has float inputs and still keeps the bool format.
TEST(EltwiseCCheck, KeepsModelFormatsOnlyWhereAKernelRunsThem) {
    struct Case {
        std::string what, op;
        std::vector<AIFormatPtr> ins;
        AIFormatPtr out;
        Kept inputs;
        bool out_is_model;  // c_out_0 is the model output format (else the shared float32)
    };
    // One object serves as inputs and output of a case, and the checks below compare pointers.
    // This shows that the model format was kept, but not which input it was taken from; the int16
    // sub case has distinct objects for that.
    const auto q = qs8(0.5, -1);
    const auto b = boolean();
    // Neighbouring rows mark the borders. int32 equal keeps its formats while uint32 not_equal
    // goes to float; a signed and an unsigned 32-bit input may mix while 8-bit ones may not; int16
    // add and sub have a kernel while int16 mul has none.
    const std::vector<Case> cases = {
        {"float add", "add", {f32(), f32()}, f32(), Kept::FLOAT, false},
        {"float greater, bool out", "greater", {f32(), f32()}, b, Kept::FLOAT, true},
        {"one float input", "add", {q, f32()}, q, Kept::FLOAT, false},
        {"int8 add", "add", {q, q}, q, Kept::MODEL, true},
        {"int8 max", "max", {q, q}, q, Kept::MODEL, true},
        {"int8 bitshift", "bitshift_left", {q, q}, q, Kept::MODEL, true},
        {"uint8 sub, not quantised", "sub", {u(8), u(8)}, u(8), Kept::MODEL, true},
        {"int8 pow: no integer kernel", "pow", {q, q}, q, Kept::FLOAT, false},
        {"int8 equal, bool out", "equal", {q, q}, b, Kept::MODEL, true},
        {"int32 equal, bool out", "equal", {s(32), s(32)}, b, Kept::MODEL, true},
        {"uint32 not_equal, bool out", "not_equal", {u(32), u(32)}, b, Kept::FLOAT, true},
        {"uint32 add, bool out", "add", {u(32), u(32)}, b, Kept::MODEL, true},
        {"bool and", "and", {b, b}, b, Kept::MODEL, true},
        {"mixed 32-bit add", "add", {s(32), u(32)}, s(32), Kept::MODEL, true},
        {"mixed 8-bit add", "add", {s(8), u(8)}, s(8), Kept::FLOAT, false},
        {"int16 add", "add", {qs16(0.5, 0), qs16(0.5, 0)}, qs16(0.5, 0), Kept::MODEL, true},
        {"int16 sub", "sub", {qs16(0.5, 0), qs16(0.25, 0)}, qs16(0.5, 0), Kept::MODEL, true},
        {"int16 mul: no int16 kernel", "mul", {qs16(0.5, 0), qs16(0.5, 0)}, qs16(0.5, 0), Kept::FLOAT, false},
    };
    for (const auto& c : cases) {
        auto l = checked(c.op, c.ins, c.out);
        for (std::size_t i = 0; i < c.ins.size(); ++i) {
            const AIFormatPtr& got = l->get_format("c_in_" + std::to_string(i));
            if (c.inputs == Kept::MODEL)
                EXPECT_EQ(got, c.ins[i]) << c.what;
            else
                EXPECT_EQ(got, f32()) << c.what;
        }
        // A bool output counts as a model format, so a case can expect FLOAT inputs together with
        // out_is_model true.
        EXPECT_EQ(l->get_format("c_out_0"), c.out_is_model ? c.out : f32()) << c.what;
    }
}

// An input that lacks axes gets them with length 1. The values {16} on the channel axis become {1,
// 1, 16} on H, W and CH, which broadcast against the 8 by 8 by 16 output.
TEST(EltwiseCCheck, WidensInputShapesToTheOutputAxes) {
    auto l = eltwise("add");
    l->set_format("in_0", f32());
    l->set_format("in_1", f32());
    l->set_format("in_2", f32());
    l->set_format("out_0", f32());
    // Three inputs of falling completeness: all four axes, channels alone, and H, W and CH with a
    // W of 1 that has to stay 1.
    l->set_shapes({bhwc(1, 8, 8, 16), shape({16}, {AIShapeMap::CH}),
                   shape({8, 1, 16}, {AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH})},
                  Direction::INPUT);
    l->set_shapes({bhwc(1, 8, 8, 16)}, Direction::OUTPUT);
    l->check_c_implementation(nullptr, nullptr);
    const ShapeList& c_in = l->get_shapes(Direction::INPUT, Implementation::C);
    ASSERT_EQ(c_in.size(), 3u);
    EXPECT_EQ(c_in[1]->get_values(), (ShapeValues{1, 1, 16}));
    // The batch axis is not among the C axes, so the widened map has three entries even though the
    // model output has four.
    EXPECT_EQ(c_in[1]->get_shape_map(), (ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH}));
    // The values are read by axis, not by position, so these checks hold whatever order the C
    // shape stores them in.
    EXPECT_EQ(c_in[2]->get_value(AIShapeMap::H), 8);
    EXPECT_EQ(c_in[2]->get_value(AIShapeMap::W), 1);
    EXPECT_EQ(c_in[2]->get_value(AIShapeMap::CH), 16);
    // The output is compared by value, through the dereferenced pointer, with the channel-last
    // form of its model shape.
    EXPECT_EQ(*l->get_shapes(Direction::OUTPUT, Implementation::C)[0], bhwc(1, 8, 8, 16)->to_c_channel_last());
    // The check must give a C format to every input, not just to the usual two.
    EXPECT_EQ(l->get_format("c_in_2"), f32());
}

// The record has four strings: the C layer type, the forward kernel, the layer type again, and a
// JSON text with the element and buffer functions. Each row fixes all of them for one combination
// of operation and formats.
TEST(EltwiseKernel, RecordPerOutputFormat) {
    struct Case {
        std::string op;
        std::vector<AIFormatPtr> ins;
        AIFormatPtr out;
        std::string c_type, forward, operation, buffer_operation;
    };
    const auto b = boolean();
    // Quantised int8 codes take the integer layer type, and their element function is still the
    // f32 one; only the buffer function has the INT8 suffix. Plain integers without a scale use
    // the ordinary layer type with functions such as ai_sum_s32, and floor_div or greater on
    // floats have no type suffix.
    const std::vector<Case> cases = {
        {"add", {f32(), f32()}, f32(), "eltwise", "forward_eltwise", "ai_sum_f32", "ai_sum_buffer_f32"},
        {"add", {qs8(0.5, 1), qs8(0.5, 1)}, qs8(0.25, 3), "eltwise_integer", "forward_eltwise_integer_INT8",
         "ai_sum_f32", "ai_sum_buffer_INT8"},
        {"mul", {qs8(0.5, 1), qs8(0.5, 1)}, qs8(0.25, 3), "eltwise_integer", "forward_eltwise_integer_INT8",
         "ai_mul_f32", "ai_mul_buffer_INT8"},
        {"add", {qu8(0.5, 128), qu8(0.5, 128)}, qu8(0.5, 120), "eltwise_integer", "forward_eltwise_integer_UINT8",
         "ai_sum_f32", "ai_sum_buffer_UINT8"},
        {"mul", {qu8(0.5, 128), qu8(0.5, 128)}, qu8(0.5, 120), "eltwise_integer", "forward_eltwise_integer_UINT8",
         "ai_mul_f32", "ai_mul_buffer_UINT8"},
        {"add", {s(32), s(32)}, s(32), "eltwise", "forward_eltwise", "ai_sum_s32", "ai_sum_buffer_s32"},
        {"bitshift_left", {u(8), u(8)}, u(8), "eltwise", "forward_eltwise", "ai_bitshift_left_u8",
         "ai_bitshift_left_buffer_u8"},
        {"floor_div", {f32(), f32()}, f32(), "eltwise", "forward_eltwise", "ai_floor_div", "ai_floor_div_buffer"},
        {"greater", {f32(), f32()}, b, "eltwise", "forward_eltwise", "ai_greater", "ai_greater_buffer"},
        {"less", {s(32), s(32)}, b, "eltwise", "forward_eltwise", "ai_less_s32", "ai_less_buffer_s32"},
        {"and", {b, b}, b, "eltwise", "forward_eltwise", "ai_and", "ai_and_buffer"},
        // After the check an int8 comparison runs on the codes, each side on its own scale.
        {"equal", {qs8(0.5, 1), qs8(0.25, 1)}, b, "eltwise_integer", "forward_eltwise_integer_INT8", "ai_equal_s8",
         "ai_equal_buffer_s8"},
    };
    for (const auto& c : cases) {
        auto l = checked(c.op, c.ins, c.out);
        const auto f = l->get_c_functions();
        // An ASSERT, because the lines below index up to f[3] and would read past a shorter list.
        ASSERT_EQ(f.size(), 4u);
        EXPECT_EQ(f[0], c.c_type) << c.op;
        EXPECT_EQ(f[1], c.forward) << c.op;
        EXPECT_EQ(f[2], c.c_type) << c.op;
        // The last entry is JSON text and has to be parsed before its names can be compared; at()
        // throws if a key is absent, which also fails the test.
        const auto caps = nlohmann::ordered_json::parse(f[3]);
        EXPECT_EQ(caps.at("operation"), c.operation) << c.op;
        EXPECT_EQ(caps.at("buffer_operation"), c.buffer_operation) << c.op;
        // The parsed names go back into the layer, which turns them into the two C initialiser
        // lines. An element-wise layer needs no arrays of its own, so the second list stays empty.
        const auto [texts, arrays] = l->render_layer_params(caps);
        EXPECT_EQ(texts, (std::vector<std::string>{".operation = " + c.operation,
                                                   ".buffer_operation = " + c.buffer_operation}));
        EXPECT_TRUE(arrays.empty());
    }
}

// An ONNX add, subtract or multiply of 8-bit codes, or an add or subtract of int16 ones (its
// import marks the rounding half to even) runs the float kernel of its zero-point order; another operation, or float operands, keep the
// record chosen without the mark.
TEST(EltwiseKernel, HalfEvenRoundingChoosesTheFloatKernel) {
    // Only the forward kernel and the two functions are compared here; the layer type is covered
    // by the test above.
    struct Case {
        std::string op, rounding;
        std::vector<AIFormatPtr> ins;
        AIFormatPtr out;
        std::string forward, operation, buffer_operation;
    };
    // Why a pick needs equal scales: code 9 with scale 0.25 and zero 1 is 2.0, code 7 with scale
    // 0.5 and zero 1 is 3.0. Taking the larger code would choose 9, the smaller value. When both
    // inputs and the output share scale and zero point, the order of codes is the order of values
    // and the INT8 kernel stays.
    const std::vector<Case> cases = {
        {"add", "half_even", {qs8(0.5, 1), qs8(0.25, 1)}, qs8(0.25, 3), "forward_eltwise_integer_float", "ai_sum_f32",
         "ai_sum_buffer_f32"},
        {"sub", "half_even", {qs8(0.5, 1), qs8(0.25, 1)}, qs8(0.25, 3), "forward_eltwise_integer_float", "ai_sub_f32",
         "ai_sub_buffer_f32"},
        {"mul", "half_even", {qu8(0.5, 128), qu8(0.5, 128)}, qu8(0.5, 120), "forward_eltwise_integer_float",
         "ai_mul_f32", "ai_mul_buffer_f32"},
        {"add", "half_even_with_zero", {qs8(0.5, 1), qs8(0.5, 1)}, qs8(0.25, 3),
         "forward_eltwise_integer_float_qlinear", "ai_sum_f32", "ai_sum_buffer_f32"},
        // int16 codes: a QDQ add or subtract too.
        {"add", "half_even", {qs16(0.5, 1), qs16(0.25, -1)}, qs16(0.25, 3), "forward_eltwise_integer_float",
         "ai_sum_f32", "ai_sum_buffer_f32"},
        {"sub", "half_even", {qs16(0.5, 0), qs16(0.5, 0)}, qs16(0.25, 0), "forward_eltwise_integer_float",
         "ai_sub_f32", "ai_sub_buffer_f32"},
        // Kept: an operation the float kernels do not run; float operands; an int16 product, an
        // int16 add unmarked or beside an int8 operand.
        {"max", "half_even", {qs8(0.5, 1), qs8(0.5, 1)}, qs8(0.5, 1), "forward_eltwise_integer_INT8", "ai_max_f32",
         "ai_max_buffer_INT8"},
        {"mul", "half_even", {qs16(0.5, 0), qs16(0.5, 0)}, qs16(0.25, 0), "forward_eltwise", "ai_mul_f32",
         "ai_mul_buffer_f32"},
        {"add", "", {qs16(0.5, 0), qs16(0.5, 0)}, qs16(0.25, 0), "forward_eltwise_integer_INT16", "ai_sum_f32",
         "ai_sum_buffer_INT16"},
        {"add", "half_even", {qs16(0.5, 0), qs8(0.5, 0)}, qs16(0.25, 0), "forward_eltwise", "ai_sum_f32",
         "ai_sum_buffer_f32"},
        {"add", "half_even", {f32(), f32()}, f32(), "forward_eltwise", "ai_sum_f32", "ai_sum_buffer_f32"},
        // A pick of codes of other scales or zero points than the output's is not the pick of
        // their values: dequantised, picked and quantised again, whatever the mark.
        {"max", "", {qs8(0.5, 1), qs8(0.25, 1)}, qs8(0.5, 1), "forward_eltwise_integer_float", "ai_max_f32",
         "ai_max_buffer_f32"},
        {"min", "", {qu8(0.5, 128), qu8(0.5, 128)}, qu8(0.5, 120), "forward_eltwise_integer_float", "ai_min_f32",
         "ai_min_buffer_f32"},
    };
    for (const auto& c : cases) {
        auto l = checked(c.op, c.ins, c.out);
        // The mark is set after the check has fixed the C formats, so the rows show what
        // get_c_functions alone makes of it. The two marks pick different kernels:
        // half_even_with_zero leads to the one ending in qlinear.
        l->set_attribute("rounding", c.rounding);
        const auto f = l->get_c_functions();
        ASSERT_EQ(f.size(), 4u);
        // The second input's format is part of the message because several rows share the
        // operation and the mark and differ only there.
        EXPECT_EQ(f[1], c.forward) << c.op << " " << c.rounding << " " << c.ins[1]->str();
        const auto caps = nlohmann::ordered_json::parse(f[3]);
        EXPECT_EQ(caps.at("operation"), c.operation) << c.op;
        EXPECT_EQ(caps.at("buffer_operation"), c.buffer_operation) << c.op;
    }
}

TEST(EltwiseKernel, UnsupportedOutputsAndMissingCheck) {
    // Without the check there is no c_out_0, so the layer counts no outputs and the error says 0.
    auto l = eltwise("add", "add_9");
    EXPECT_EQ(message_of<AssertionError>([&] { l->get_c_functions(); }), "Eltwise layer add_9 have 0 outputs!");
    // The C formats are written directly, without the check, to bring the kernel choice to an
    // output format it has no kernel for. The message has to contain the text of that format.
    auto lut = std::make_shared<AIFormat>(AIFormatType::LUT_FLOAT, 8);
    l->set_format("c_in_0", f32());
    l->set_format("c_out_0", lut);
    EXPECT_EQ(message_of<AssertionError>([&] { l->get_c_functions(); }), "Unsupported output format type: " + lut->str());
    // A quantised input with a bool output: the signed 8-bit comparison whatever its sign.
    l->set_attribute("operation", "equal");
    l->set_format("c_in_0", qu8(0.5, 128));
    l->set_format("c_out_0", boolean());
    const auto f = l->get_c_functions();
    EXPECT_EQ(f[1], "forward_eltwise_integer_INT8");
    EXPECT_EQ(nlohmann::ordered_json::parse(f[3]).at("operation"), "ai_equal_s8");
}

// The scheme follows the model's output format. With a uint8 output it is UINT8 even though in_0
// is float32, and with a float output there is no integer scheme, so the call throws.
TEST(EltwiseIntegerScheme, FromTheOutputFormat) {
    auto l = eltwise("add");
    l->set_format("out_0", qu8(0.5, 3));
    l->set_format("in_0", f32());
    EXPECT_EQ(l->_get_integer_scheme(), "UINT8");
    l->set_format("out_0", f32());
    EXPECT_THROW(l->_get_integer_scheme(), AssertionError);
}
