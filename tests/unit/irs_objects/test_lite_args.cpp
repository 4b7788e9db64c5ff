// The lite argument language: every form the layer kernel tables use becomes the expected C
// text against a small binding, and values that C would silently get wrong are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/objects/lite_args.hpp"
#include "utilities/nd_array.hpp"

using namespace corvane;

namespace {

LiteTensor tensor(std::string name, std::string ptr, AIShape shape, std::vector<double> scale = {},
                  std::vector<double> zero = {}, std::optional<std::int64_t> bytes = std::nullopt) {
    LiteTensor t;
    t.name = std::move(name);
    t.pointer = std::move(ptr);
    t.shape = std::move(shape);
    t.scale = std::move(scale);
    t.zero = std::move(zero);
    t.byte_size = bytes;
    return t;
}

using A = AIShapeMap;

SimpleLiteBinding conv_binding() {
    SimpleLiteBinding b;
    b.name = "conv-1";
    b.in.push_back(tensor("x", "graph->activations[0] + 64",
                          AIShape({1, 8, 6, 3}, {A::BATCH, A::H, A::W, A::CH}), {0.5}, {-128}));
    b.out.push_back(tensor("y", "graph->activations[1] + 0",
                           AIShape({1, 4, 3, 16}, {A::BATCH, A::H, A::W, A::CH}), {0.25}, {5}));
    b.weight.push_back(tensor("w", "graph->weights[0] + 16",
                              AIShape({16, 3, 3, 3}, {A::CH, A::H, A::W, A::CH_IN}), {0.5, 0.25, 1e-05}));
    b.weight.push_back(tensor("b", "graph->weights[0] + 448", AIShape({16}, {A::CH})));
    b.scratch.push_back(tensor("s", "scratch0", AIShape({1, 300}, {A::BATCH, A::CH}), {}, {}, 1200));
    ValueMap pad;
    pad.insert_or_assign("H", Value::list({1, 2}));
    pad.insert_or_assign("W", Value::list({3, 4}));
    b.attributes.insert_or_assign("pad", Value(pad));
    b.attributes.insert_or_assign("stride", Value::list({2, 1}));
    ValueMap dilation;
    dilation.insert_or_assign("H", Value(2));
    b.attributes.insert_or_assign("dilation", Value(dilation));
    b.attributes.insert_or_assign("pad_value", Value(1));
    b.attributes.insert_or_assign("flatten_output", Value(true));
    b.attributes.insert_or_assign("out_ch_format", Value("AI_LAYER_FORMAT_CHANNEL_LAST_VALID"));
    b.attributes.insert_or_assign("params", Value::list({Value::list({0.5, 1.0}), Value::list({2.0})}));
    b.attributes.insert_or_assign("kernel_params", Value::list({48, 3}));
    b.attributes.insert_or_assign("groups", Value(4));
    b.attributes.insert_or_assign("reduction", Value(-1));
    return b;
}

}  // namespace

TEST(LiteArgs, TableFormsBecomeCArguments) {
    const SimpleLiteBinding b = conv_binding();
    struct Case {
        const char* expr;
        const char* c;
    };
    const Case cases[] = {
        // tensor pointers
        {"t.in[0].ptr.type(const s8)", "(const ai_i8*)(graph->activations[0] + 64)"},
        {"t.out[0].ptr.type(s8)", "(ai_i8*)(graph->activations[1] + 0)"},
        {"t.weight[0].ptr.type(const handle)", "(ai_handle)(graph->weights[0] + 16)"},
        {"t.scratch[0].ptr.type(f32)", "(ai_float*)scratch0"},
        {"t.in[0].ptr.type(const s1)", "(const ai_pbits*)(graph->activations[0] + 64)"},
        {"t.out[0].ptr.type(u32)", "(ai_u32*)(graph->activations[1] + 0)"},
        // shapes, products, strides, sizes
        {"t.in[0].shape[ch].type(const u32)", "(ai_u32)3"},
        {"t.in[0].shape[h].type(const u16)", "(ai_u16)8"},
        {"t.in[0].shape[w].type(const short_size)", "(ai_short_size)6"},
        {"t.out[0].shape[h|w].prod.type(const u32)", "(ai_u32)12"},
        {"t.out[0].shape[h|w].prod", "12"},
        {"t.weight[0].shape[h|w|ch_in|ch].prod.type(const u32)", "(ai_u32)432"},
        {"t.in[0].shape.prod.type(const s32)", "(ai_i32)144"},
        {"t.in[0].shape[ch]", "3"},
        {"t.scratch[0].shape[h|w|ch].prod.type(const u32)", "(ai_u32)300"},  // no H, W: size 1
        {"t.in[0].stride[ch].type(const u32)", "(ai_u32)1"},
        {"t.in[0].stride[h].type(const u32)", "(ai_u32)18"},
        {"t.scratch[0].bytesize", "1200"},
        // formats
        {"t.in[0].fmt.scale[0].type(const f32)", "0.5f"},
        {"t.in[0].fmt.zero[0].type(const s8)", "(ai_i8)(-128)"},
        {"t.out[0].fmt.zero[0].type(const u8)", "(ai_u8)5"},
        // attributes
        {"l.attr[pad][W][0].type(const s32)", "(ai_i32)3"},
        {"l.attr[pad][H][1].type(const s32)", "(ai_i32)2"},
        {"l.attr[pad][W][0]", "3"},
        {"l.attr[stride][1].type(const u16)", "(ai_u16)1"},
        {"l.attr[stride][0].default(1).type(const s16)", "(ai_i16)2"},
        {"l.attr[dilation][H].default(1).type(const u16)", "(ai_u16)2"},
        {"l.attr[dilation][W].default(1).type(const u16)", "(ai_u16)1"},
        {"l.attr[missing][0].default(7).type(const u16)", "(ai_u16)7"},
        {"l.attr[pad_value].cast(s32)", "(ai_i32)1"},
        {"l.attr[flatten_output].type(const u8)", "(ai_u8)1"},
        {"l.attr[out_ch_format].type(const layer_format_type)",
         "(ai_layer_format_type)AI_LAYER_FORMAT_CHANNEL_LAST_VALID"},
        {"l.attr[groups].cast(short_size)", "(ai_short_size)4"},
        {"l.attr[reduction].type(s32)", "(ai_i32)(-1)"},
        // values
        {"v.eval(NULL)", "NULL"},
        {"v.eval(AI_HANDLE_PTR(NULL))", "AI_HANDLE_PTR(NULL)"},
        {"v.eval(AI_HANDLE_PTR(pool_func_mp_array_f32))", "AI_HANDLE_PTR(pool_func_mp_array_f32)"},
        {"v.eval(0)", "0"},
        {"v.eval(0.5f)", "0.5f"},
        {"v.n_groups.eval(1).type(const size)", "(ai_size)1"},
        {"v.pool_size_1.eval(3).type(const u16)", "(ai_u16)3"},
    };
    for (const auto& c : cases) {
        LiteArgRenderer r(b);
        const LiteArgument a = r.render(c.expr);
        EXPECT_EQ(a.text, c.c) << c.expr;
        EXPECT_FALSE(a.declaration) << c.expr;
    }
}

TEST(LiteArgs, ArraysAreDeclaredOncePerArgumentWithLayerNames) {
    const SimpleLiteBinding b = conv_binding();
    LiteArgRenderer r(b);
    struct Case {
        const char* expr;
        const char* text;
        const char* decl;
    };
    const Case cases[] = {
        {"t.weight[0].fmt.scale[].type(const f32 [])", "conv_1_weight0_scale",
         "static const ai_float conv_1_weight0_scale[3] = {0.5f, 0.25f, 1e-05f};"},
        {"v.shifts.eval(2, 0, 7).type(const u8 [])", "conv_1_shifts",
         "static const ai_u8 conv_1_shifts[3] = {2, 0, 7};"},
        {"v.bias_shifts.eval(1).type(const u8 [])", "conv_1_bias_shifts",
         "static const ai_u8 conv_1_bias_shifts[1] = {1};"},
        // nested lists flatten; the handle cast applies to the array
        {"l.attr[params].type(const f32[]).cast(handle)", "(ai_handle)conv_1_params",
         "static const ai_float conv_1_params[3] = {0.5f, 1.0f, 2.0f};"},
        {"l.attr[kernel_params].type(const size[]).cast(handle)", "(ai_handle)conv_1_kernel_params",
         "static const ai_size conv_1_kernel_params[2] = {48, 3};"},
        // a second use of the same name gets a name of its own
        {"v.shifts.eval(4).type(u8 [])", "conv_1_shifts_1", "static ai_u8 conv_1_shifts_1[1] = {4};"},
    };
    for (const auto& c : cases) {
        const LiteArgument a = r.render(c.expr);
        EXPECT_EQ(a.text, c.text) << c.expr;
        ASSERT_TRUE(a.declaration) << c.expr;
        EXPECT_EQ(a.declaration->text(), c.decl) << c.expr;
    }
}

TEST(LiteArgs, BareCastTakesTheStructureFieldType) {
    const SimpleLiteBinding b = conv_binding();
    LiteArgRenderer r(b);
    EXPECT_EQ(r.render("t.out[0].ptr.cast", "f32*").text, "(ai_float*)(graph->activations[1] + 0)");
    EXPECT_EQ(r.render("t.weight[1].ptr.cast", "const f32*").text, "(const ai_float*)(graph->weights[0] + 448)");
    EXPECT_EQ(r.render("t.in[0].shape[ch].cast", "const u32").text, "(ai_u32)3");
    EXPECT_EQ(r.render("t.out[0].shape[ch]", "const size").text, "16");
    EXPECT_THROW(r.render("t.in[0].shape[ch].cast"), ValueError);  // no field type
    EXPECT_THROW(r.render("t.in[0].ptr.cast", "const u32"), ValueError);
}

TEST(LiteArgs, AttributeArraysAndAxisItemsOfLists) {
    SimpleLiteBinding b = conv_binding();
    b.attributes.insert_or_assign("dilation", Value::list({3, 5}));  // height first
    b.attributes.insert_or_assign("scales", Value(std::make_shared<NdArray>(NdArray::from_values<float>(std::vector<float>{0.5f, 2.0f}))));
    LiteArgRenderer r(b);
    EXPECT_EQ(r.render("l.attr[dilation][H].type(const u16)").text, "(ai_u16)3");
    EXPECT_EQ(r.render("l.attr[dilation][W].type(const u16)").text, "(ai_u16)5");
    const auto a = r.render("l.attr[scales].type(const f32 [])");
    ASSERT_TRUE(a.declaration);
    EXPECT_EQ(a.declaration->text(), "static const ai_float conv_1_scales[2] = {0.5f, 2.0f};");
    EXPECT_EQ(r.render("l.attr[scales][1].type(const f32)").text, "2.0f");
    b.attributes.insert_or_assign("beta", Value(std::make_shared<NdArray>(NdArray::scalar(3.0))));
    LiteArgRenderer r2(b);
    EXPECT_EQ(r2.render("l.attr[beta].type(const f32)").text, "3.0f");
}

TEST(LiteArgs, RefusesWhatCWouldGetWrong) {
    SimpleLiteBinding b = conv_binding();
    b.attributes.insert_or_assign("big", Value(70000));
    b.attributes.insert_or_assign("ratio", Value(0.5));
    b.attributes.insert_or_assign("evil", Value("x); system(\"rm\""));
    b.attributes.insert_or_assign("none", Value());
    const char* refused[] = {
        "l.attr[big].type(const u16)",           // does not fit
        "l.attr[reduction].type(u32)",           // negative into unsigned
        "t.in[0].fmt.zero[0].type(const u8)",    // -128 into u8
        "l.attr[ratio].type(const s32)",         // fraction into an integer
        "l.attr[evil].type(const layer_format_type)",  // not an identifier
        "v.eval(1); abort()",                    // not a plain value
        "l.attr[pad][W][2].type(const s32)",     // no such item, no default
        "l.attr[none].type(const s32)",          // unset attribute
        "l.attr[nothing]",                       // no attribute
        "t.in[1].ptr.type(const s8)",            // no such tensor
        "t.in[0].fmt.scale[1].type(const f32)",  // one scale only
        "t.out[0].bytesize",                     // unknown byte size
        "t.in[0].stride[d]",                     // no such axis
        "t.weight[0].fmt.scale[]",               // an array needs an array type
        "t.in[0].fmt.scale[0].type(const f32 [])",  // a single value as an array
        "t.in[0].ptr.type(const s8 [])",         // an array of a pointer
        "t.in[0].ptr.cast(s32)",                 // an address as a number
        "l.attr[groups].cast(handle)",           // a number as an address
        "v.shifts.eval(2, 0).type(const u8)",    // several values, scalar type
    };
    for (const char* expr : refused) {
        LiteArgRenderer r(b);
        EXPECT_THROW(r.render(expr), ValueError) << expr;
    }
    // The message names the expression and the layer.
    LiteArgRenderer r(b);
    try {
        r.render("l.attr[big].type(const u16)");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_NE(e.message().find("l.attr[big].type(const u16)"), std::string::npos);
        EXPECT_NE(e.message().find("conv-1"), std::string::npos);
        EXPECT_NE(e.message().find("ai_u16"), std::string::npos);
    }
}

TEST(LiteArgs, MalformedExpressionsAreRefusedWhenParsed) {
    const char* malformed[] = {
        "",
        "x.in[0].ptr",
        "t.inp[0].ptr",
        "t.in[a].ptr",
        "t.in[0]",
        "t.in[0].size",
        "t.in[0].shape[q]",
        "t.in[0].shape[h|w]",          // several axes without .prod
        "t.in[0].shape",               // neither axis nor .prod
        "t.in[0].ptr.type(const s8",   // unclosed
        "t.in[0].ptr.type(const q8)",  // unknown type
        "t.in[0].ptr.type(s8).type(s8)",
        "t.in[0].ptr.cast(handle).type(s8)",
        "l.foo[pad]",
        "l.attr[a b]",
        "v.eval",
        "v.x.y(1)",
        "t.in[0].ptr junk",
        "t.in[0].ptr;",
    };
    for (const char* expr : malformed) EXPECT_THROW(parse_lite_expression(expr), ValueError) << expr;

    const LiteExpression e = parse_lite_expression("l.attr[stride][1].default(1).type(const u16)");
    EXPECT_EQ(e.root, LiteExpression::Root::ATTRIBUTE);
    EXPECT_EQ(e.attribute, "stride");
    EXPECT_EQ(e.selectors, std::vector<std::string>{"1"});
    EXPECT_EQ(e.default_text, "1");
    ASSERT_TRUE(e.type);
    EXPECT_TRUE(e.type->is_const);
    EXPECT_EQ(e.type->word, "u16");
}

TEST(LiteArgs, FloatValuesMustBeFloats) {
    // What a C compiler with -Werror makes of the literal decides: values beyond FLT_MAX are
    // refused by it, values below half the smallest subnormal become 0 without a word.
    struct Case {
        double value;
        const char* c;       // the rendered argument, or nullptr when refused
        const char* reason;  // part of the refusal
    };
    const Case cases[] = {
        {3.4028234663852886e38, "3.4028234663852886e+38f", nullptr},  // FLT_MAX
        {-3.4028234663852886e38, "-3.4028234663852886e+38f", nullptr},
        {1.401298464324817e-45, "1.401298464324817e-45f", nullptr},  // smallest subnormal
        {7.1e-46, "7.1e-46f", nullptr},                              // rounds up to it
        {-0.0, "-0.0f", nullptr},
        {1e39, nullptr, "the value 1e+39 is outside the range of float"},
        {-1e39, nullptr, "the value -1e+39 is outside the range of float"},
        {1e300, nullptr, "the value 1e+300 is outside the range of float"},
        {1e-46, nullptr, "the value 1e-46 is too small for float, it would become 0"},
        {-7e-46, nullptr, "the value -7e-46 is too small for float, it would become 0"},
        {std::numeric_limits<double>::infinity(), "INFINITY", nullptr},
        {-std::numeric_limits<double>::infinity(), "-INFINITY", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        SimpleLiteBinding b = conv_binding();
        b.attributes.insert_or_assign("alpha", Value(c.value));
        b.attributes.insert_or_assign("alphas", Value::list({0.5, c.value}));
        for (const char* expr : {"l.attr[alpha].type(const f32)", "l.attr[alpha]", "l.attr[alphas].type(const f32 [])"}) {
            SCOPED_TRACE(expr);
            LiteArgRenderer r(b);
            if (c.c) {
                const LiteArgument a = r.render(expr);
                if (a.declaration) {
                    EXPECT_EQ(a.declaration->values, (std::vector<std::string>{"0.5f", c.c}));
                } else {
                    EXPECT_EQ(a.text, c.c);
                }
                continue;
            }
            try {
                r.render(expr);
                ADD_FAILURE() << "expected a refusal";
            } catch (const ValueError& e) {
                EXPECT_NE(e.message().find(c.reason), std::string::npos) << e.message();
                EXPECT_NE(e.message().find("conv-1"), std::string::npos) << e.message();
            }
        }
    }
}

TEST(LiteArgs, AbsentOptionalBuffersAreNullWithSizeZero) {
    SimpleLiteBinding b = conv_binding();
    b.scratch.clear();
    LiteArgRenderer r(b);
    EXPECT_EQ(r.render("t.scratch[0].ptr.type(s16)").text, "NULL");
    EXPECT_EQ(r.render("t.scratch[0].bytesize").text, "0");
    EXPECT_EQ(r.render("t.weight[4].ptr.type(const s32)").text, "NULL");
    // Only the pointer and the size of a buffer stand in for it: its shape is still an error,
    // and so is any field of an absent input.
    EXPECT_THROW(r.render("t.scratch[0].shape[w].type(const u16)"), ValueError);
    EXPECT_THROW(r.render("t.in[3].ptr.type(const s8)"), ValueError);
    EXPECT_THROW(r.render("t.weight[4].bytesize"), ValueError);
}
