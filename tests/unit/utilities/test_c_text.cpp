/*
 * Pins, character by character, the C source text that the c_text helpers write for flags,
 * pointers, arrays and whole tensors, along with the errors they raise on input they refuse. Most
 * tests walk a table of cases and compare the returned string or list with a literal. Tensors come
 * from TensorFixture, which supplies just what render_c_qvai_tensor reads: a format, an array and
 * a C-view input shape. The last test pastes the same helpers' output into one C file and runs the
 * host compiler on it, so a change of text has to satisfy both the literals and a real C parser.
 */
#include "irs/helpers/c_text.hpp"

#include "unit/support/error_text.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/ai_tensor.hpp"

using namespace corvane;
using namespace corvane::c_text;

namespace {

using testing_support::message_of;

using V = std::vector<std::string>;

// A tensor with one array and a C-view input shape.
struct TensorFixture {
    // One collection serves every tensor the fixture makes; each AITensor is handed this same
    // shared pointer.
    ArrayCollectionPtr arrays = std::make_shared<ArrayCollection>();
    // The padded count is stored both as elements and as padded_elements, so tensors made here
    // cannot show which of the two a size was computed from. The order of map must follow the
    // order of sizes, since the channel position is read from it.
    std::unique_ptr<AITensor> make(const std::string& name, AIFormatPtr fmt, std::int64_t padded,
                                   ShapeValues sizes, ShapeMap map) {
        auto shape = std::make_shared<AIShape>(std::move(sizes), std::move(map));
        auto t = std::make_unique<AITensor>(
            name, TensorShapes{{Direction::INPUT, ViewShapes{{Implementation::C, shape}}}},
            AITensor::TYPES::ACTIVATIONS, arrays);
        t->add_array(t->create_array(
            name, ArrayAttributes{{"fmt", fmt}, {"elements", padded}, {"padded_elements", padded}}));
        return t;
    }
};

}  // namespace

TEST(CText, FlagsTablesAndNodeKinds) {
    EXPECT_EQ(TEGEZOTH_HAS_INTQ_INFO, AI_BUFFER_META_HAS_INTQ_INFO);
    // Only the union of the three flags is pinned: exchanging the values of two of them would
    // still pass.
    EXPECT_EQ(AI_LAYER_HAS_INIT_FUNC | AI_LAYER_HAS_DESTROY_FUNC | AI_LAYER_IS_STATEFUL, 0x1000005);
    EXPECT_EQ(AI_COOL_MAGIC, 2713715105u);
    EXPECT_EQ(DIMENSION_MAP[3], "AI_SHAPE_IN_CHANNEL");
    // Two spellings must lead to the same macro, so an edit to one entry has to be made to the
    // other as well.
    EXPECT_EQ(UPSAMPLE_MODE.at("linear"), UPSAMPLE_MODE.at("bilinear"));
    for (const char* k : {"add", "mul", "max", "min"})
        EXPECT_EQ(SCATTER_ND_REDUCTION.at(k), "AI_SCATTER_ND_OPERATION");
    // The entries keep their order, and this one has to stay in front.
    EXPECT_EQ(NEAREST_MODE.entries.front().first, "round_prefer_floor");
    EXPECT_EQ(COORD_TRANSF_MODE.at("tf_crop_and_resize"), "AI_TF_CROP_AND_RESIZE");
    EXPECT_EQ(RESIZE_MODE.entries.size(), 4u);
    EXPECT_THROW(RESIZE_MODE.at("bicubic"), KeyError);

    // Only the low 16 bits of the code count: 0x10103 is looked up and printed as 0x103, and -1
    // becomes 0xffff. Codes in the gaps between known ranges, such as 0x123 or 0x183, still print
    // their number. The spelling UNKNOW is part of the expected text.
    const std::vector<std::pair<std::int64_t, const char*>> kinds = {
        {0, "Output (0x0)"},          {0x100, "Base (0x100)"},       {0x103, "Conv2D (0x103)"},
        {0x10a, "Transpose (0x10a)"}, {0x122, "BroadcastArgs (0x122)"}, {0x123, "UNKNOW (0x123)"},
        {0x17f, "UNKNOW (0x17f)"},    {0x180, "Stateful (0x180)"},   {0x182, "Custom (0x182)"},
        {0x183, "UNKNOW (0x183)"},    {1, "UNKNOW (0x1)"},           {0x10103, "Conv2D (0x103)"},
        {-1, "UNKNOW (0xffff)"},
    };
    for (const auto& [code, text] : kinds) EXPECT_EQ(node_type_to_str(code), text) << code;
}

TEST(CText, LiteralsAndPointers) {
    EXPECT_EQ(to_hex(), "0x0");
    EXPECT_EQ(to_hex(255), "0xff");
    EXPECT_EQ(to_hex(16), "0x10");
    // A real value is cut toward zero, so 3.9 gives 3 and not 4.
    EXPECT_EQ(to_hex(3.9), "0x3");
    // The sign goes before the prefix, which keeps the text a valid C expression: 31 is 0x1f, so
    // -31 is -0x1f.
    EXPECT_EQ(to_hex(-31), "-0x1f");
    EXPECT_EQ(to_hex(std::int64_t{true}), "0x1");
    EXPECT_EQ(to_ptr(), "NULL");
    EXPECT_EQ(to_ptr(16), "0x10");
    // A number becomes a bare address, while a string is taken as the name of a C object and gets
    // an ampersand. Member access and indexing are allowed in that name.
    EXPECT_EQ(to_ptr("conv_weights"), "&conv_weights");
    EXPECT_EQ(to_ptr("net.layers[3]"), "&net.layers[3]");
    // Model texts that would break the surrounding C are refused.
    for (const char* bad : {"", "a b", "x\"y", "a;b", "a/*b", "p-q"})
        EXPECT_THROW(to_ptr(std::string_view(bad)), ValueError) << bad;
    EXPECT_EQ(to_bool(false), "false");
    EXPECT_EQ(to_bool(true), "true");

    struct Size { double count, c_size, pad; std::int64_t bytes; };
    // Counts are in elements and c_size in bits, with the total rounded up to whole bytes: 3
    // elements of 4 bits are 12 bits, hence 2 bytes, and 2.5 of 3 bits are 7.5 bits, hence 1. Five
    // one-bit elements fit in one byte, and a pad of 1 brings the result to 2.
    for (const auto& c : std::vector<Size>{{3, 4, 0, 2}, {10, 8, 0, 10}, {5, 1, 1, 2}, {0, 8, 0, 0}, {2.5, 3, 0, 1}})
        EXPECT_EQ(get_array_byte_size(c.count, c.c_size, c.pad), c.bytes) << c.count;

    // The element count is put in front of the values, so an empty array is (0,) and not an empty
    // tuple.
    EXPECT_EQ(py::repr(py::PyValue::tuple_of(to_qvai_array({}))), "(0,)");
    EXPECT_EQ(py::repr(py::PyValue::tuple_of(to_qvai_array({7, 9}))), "(2, 7, 9)");
    EXPECT_TRUE(null_ptr_list(0).empty());
    // A negative count acts as zero instead of failing.
    EXPECT_TRUE(null_ptr_list(-2).empty());
    EXPECT_EQ(null_ptr_list(2), (V{"NULL", "NULL"}));
    V three{"a", "b", "c"};
    // Padding works in place and only ever lengthens: a list of three asked for size 2 keeps its
    // three entries.
    tensor_list_pad(three, 2);
    EXPECT_EQ(three.size(), 3u);
    V one{"a"};
    tensor_list_pad(one, 3);
    EXPECT_EQ(one, (V{"a", "NULL", "NULL"}));
}

TEST(CText, TensorListSort) {
    struct Case {
        V texts, params;
        // The length to pad to with NULL; when it is absent, a non-empty list gets one slot per
        // parameter.
        std::optional<std::int64_t> size;
        V expected;
    };
    // A text belongs to the parameter whose name it contains, and the result follows the order of
    // params, not of texts. A parameter without a text leaves NULL in its slot, as scale does in
    // the third case, so later entries keep their positions. With no texts and no size the result
    // is empty rather than a row of NULLs. "&x_ab" contains both "a" and "ab" and goes to "ab".
    const std::vector<Case> cases = {
        {{"&conv_weights", "&conv_bias"}, {"weights", "bias"}, 3, {"&conv_weights", "&conv_bias", "NULL"}},
        {{"&conv_weights", "&conv_bias"}, {"bias", "weights"}, 3, {"&conv_bias", "&conv_weights", "NULL"}},
        {{"&w_weights", "&b_bias"}, {"weights", "scale", "bias"}, std::nullopt, {"&w_weights", "NULL", "&b_bias"}},
        {{}, {"weights"}, 2, {"NULL", "NULL"}},
        {{}, {"weights"}, std::nullopt, {}},
        // A name inside a longer matching name gives way to it.
        {{"&x_a", "&x_ab"}, {"a", "ab"}, std::nullopt, {"&x_a", "&x_ab"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tensor_list_sort(c.texts, c.params, c.size), c.expected);

    // The left-over texts are printed as a Python tuple, trailing comma included, and the
    // parameters as a Python list.
    EXPECT_EQ(message_of<ValueError>([] { tensor_list_sort({"&w_weights", "&zz"}, {"weights", "bias"}); }),
              "tensors ('&zz',) are not in the params list ['weights', 'bias']");
    // A left-over text is reported, not silently dropped behind a doubled one.
    EXPECT_EQ(message_of<ValueError>([] { tensor_list_sort({"&ab", "&zz"}, {"a", "ab"}); }),
              "tensors ('&zz',) are not in the params list ['a', 'ab']");
    // Two texts for one position, and a text holding two unrelated names, are refused.
    EXPECT_THROW(tensor_list_sort({"&w_weights", "&w_weights"}, {"weights", "bias"}), ValueError);
    EXPECT_THROW(tensor_list_sort({"&weights_bias", "&b_bias"}, {"weights", "bias"}), ValueError);
}

TEST(CText, RuntimeArrayInitialisers) {
    using E = std::vector<CArrayElement>;
    struct Case {
        E elems;
        // When empty, the element type follows from the values: int32_t if all are integers, float
        // as soon as one is real.
        std::optional<std::string> c_type;
        const char* text;
    };
    // An empty list gives a NULL pointer instead of a compound literal of length zero, which C99
    // does not allow. Real values under int16_t are written as 0, so {0.0, 1.5} gives {0, 0},
    // while integers keep their value. Strings are copied without quotes and need an explicit
    // type.
    const std::vector<Case> cases = {
        {{1, 2, 3}, {}, "{3, (const int32_t[3]){1, 2, 3}}"},
        {{0.5, 0.25}, {}, "{2, (const float[2]){0.5, 0.25}}"},
        {{1e-05}, {}, "{1, (const float[1]){1e-05}}"},
        {{3.0}, {}, "{1, (const float[1]){3.0}}"},
        {{}, {}, "{0, NULL}"},
        {{0}, {}, "{1, (const int32_t[1]){0}}"},
        {{0.0, 1.5}, "int16_t", "{2, (const int16_t[2]){0, 0}}"},
        {{3, -2}, "int16_t", "{2, (const int16_t[2]){3, -2}}"},
        // Any real element makes the array float, so 2.5 is not written into an int array.
        {{1, 2.5}, {}, "{2, (const float[2]){1, 2.5}}"},
        {{std::string("a"), std::string("b")}, "char", "{2, (const char[2]){a, b}}"},
        {{NAN, INFINITY, -INFINITY}, {}, "{3, (const float[3]){NAN, INFINITY, -INFINITY}}"},
        {{-2.5e-07, 1e16}, {}, "{2, (const float[2]){-2.5e-07, 1e+16}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_c_qvai_array(c.elems, c.c_type), c.text);

    // A 2x2 array is flattened: the count is the 4 elements, not the first dimension.
    EXPECT_EQ(render_c_qvai_array(NdArray::from_values<std::int64_t>({1, 2, 3, 4}, {2, 2}, DType::Int32)),
              "{4, (const int32_t[4]){1, 2, 3, 4}}");
    EXPECT_EQ(render_c_qvai_array(NdArray(DType::Int32, {0})), "{0, NULL}");
    // The float is widened to double before it is printed, so the digits are those of the double
    // nearest to 0.1f, not the short text 0.1.
    EXPECT_EQ(render_c_qvai_array(NdArray::from_values<float>({0.1f})), "{1, (const float[1]){0.10000000149011612}}");
    EXPECT_EQ(message_of<AssertionError>([] { render_c_qvai_array(E{std::string("a")}); }),
              "<class 'str'> is not supported");
    // Values that do not fit the element type are refused rather than wrapped: 2^40 is too large
    // for int32_t, and 40000 is above the int16_t maximum of 32767.
    EXPECT_THROW(render_c_qvai_array(std::vector<std::int64_t>{1LL << 40}), ValueError);
    EXPECT_THROW(render_c_qvai_array(std::vector<std::int64_t>{0, 40000}, std::string("int16_t")), ValueError);
}

TEST(CText, RuntimeTensorInitialiser) {
    TensorFixture fx;
    const auto f32 = AIFormat::get_default_float32();
    const auto t = fx.make("out_0", f32, 10, {5, 2}, {AIShapeMap::H, AIShapeMap::CH});
    // Ten floats of 4 bytes give 40. The shape gains a leading batch dimension of 1, so the sizes
    // {5, 2} come out as {1, 5, 2}, and the channel is last because CH ends the map. A float
    // format has no quantization, hence the two empty arrays.
    EXPECT_EQ(render_c_qvai_tensor(*t),
              ".size_bytes = 40, .flags = (QVAI_FLAG_HAS_BATCH|QVAI_FLAG_CHANNEL_LAST), "
              ".format = QVAI_FORMAT_FLOAT32, .shape = {3, (const int32_t[3]){1, 5, 2}}, "
              ".scale = {0, NULL}, .zeropoint = {0, NULL}, .name = \"out_0\"");
    const auto cf = fx.make("cf", f32, 10, {2, 5}, {AIShapeMap::CH, AIShapeMap::H});
    EXPECT_NE(render_c_qvai_tensor(*cf).find(".flags = (QVAI_FLAG_HAS_BATCH|QVAI_FLAG_CHANNEL_FIRST)"),
              std::string::npos);

    const auto s8 = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.5},
                                                     std::vector<AIZeroPoint>{-3}, AIQuantizerType::UNIFORM);
    // The format name joins signedness and bit width. Scales are written as float and zero points
    // as int16_t, whatever the width of the tensor's own elements.
    const std::string q = render_c_qvai_tensor(*fx.make("q", s8, 4, {4}, {AIShapeMap::CH}));
    EXPECT_NE(q.find(".format = QVAI_FORMAT_S8"), std::string::npos) << q;
    EXPECT_NE(q.find(".scale = {1, (const float[1]){0.5}}, .zeropoint = {1, (const int16_t[1]){-3}}"),
              std::string::npos) << q;

    // Sub-byte sizes round up: 100 one-bit elements need 13 bytes.
    const auto u1 = std::make_shared<const AIFormat>(AIFormatType::UNSIGNED, 1, std::vector<double>{1.0},
                                                     std::vector<AIZeroPoint>{0}, AIQuantizerType::UNIFORM);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(render_c_qvai_tensor(*fx.make("b", u1, 100, {100}, {AIShapeMap::CH})).rfind(".size_bytes = 13,", 0), 0u);

    // Names from the model are escaped into one well-formed C string literal.
    const std::string nasty = render_c_qvai_tensor(*fx.make("a\"b\\c\n?", f32, 1, {1}, {AIShapeMap::CH}));
    // The newline becomes a three-digit octal escape, which cannot swallow a following digit as a
    // hexadecimal one could. The question mark is escaped so that two in a row cannot begin a
    // trigraph.
    EXPECT_NE(nasty.find(".name = \"a\\\"b\\\\c\\012\\?\""), std::string::npos) << nasty;

    // No C-view input shape: a clear error.
    auto bare = std::make_unique<AITensor>("bare", TensorShapes{{Direction::INPUT, ViewShapes{}}},
                                           AITensor::TYPES::ACTIVATIONS, fx.arrays);
    bare->add_array(bare->create_array("bare", ArrayAttributes{{"fmt", f32}, {"elements", 1}}));
    EXPECT_THROW(render_c_qvai_tensor(*bare), ValueError);
}

TEST(CText, FixedPointShifts) {
    struct Case {
        std::vector<double> out, w;
        std::int64_t n;
        std::vector<double> shifts;
    };
    // Each shift is log2(out / w) rounded to an integer: 1 / 0.1875 has a log2 of about 2.42 and
    // gives 2, and 1 / 4 gives -2. A list of length one, on either side, is repeated for all n
    // results. The third case has exact logs of 1.5, 2.5 and 3.5, which round to 2, 2 and 4.
    const std::vector<Case> cases = {
        {{0.5}, {0.5, 0.25, 0.125, 0.0625}, 4, {0, 1, 2, 3}},
        {{1, 2, 4, 8}, {1}, 4, {0, 1, 2, 3}},
        {{1}, {std::exp2(-1.5), std::exp2(-2.5), std::exp2(-3.5)}, 3, {2, 2, 4}},  // ties to even
        {{1}, {4}, 1, {-2}},
        {{1}, {0.1875}, 1, {2}},
    };
    for (const auto& c : cases) EXPECT_EQ(get_fixed_point_shifts(c.out, c.w, c.n), c.shifts);
    EXPECT_EQ(message_of<AssertionError>([] { get_fixed_point_shifts({1}, {1, 1, 1}, 4); }),
              "Invalid weights scales lenght");
    // Both lists have a wrong length here, so the message also fixes that the output scales are
    // checked first.
    EXPECT_EQ(message_of<AssertionError>([] { get_fixed_point_shifts({1, 1}, {1, 1, 1}, 4); }),
              "Invalid output scales lenght");
    // None of these scales has a finite logarithm, so no integer shift exists for them.
    for (double bad : {0.0, -1.0, double(NAN), double(INFINITY)})
        EXPECT_THROW(get_fixed_point_shifts({1}, {bad}, 1), ValueError) << bad;
}

// Every literal form this module writes must compile as C99 without warnings.
TEST(CText, EmittedTextCompilesAsC) {
    if (std::system("cc --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no host C compiler";
    TensorFixture fx;
    const auto s8 = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.5, 1e-05},
                                                     std::vector<AIZeroPoint>{-3, 0}, AIQuantizerType::UNIFORM);
    // The zero point is a real number, which has to end up as a valid element of an int16_t array.
    const auto pm1 = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 1, std::vector<double>{2.0},
                                                      std::vector<AIZeroPoint>{-0.5}, AIQuantizerType::UNIFORM);
    using E = std::vector<CArrayElement>;
    // The preamble declares only the names that the emitted text uses. The fields of qvai_tensor
    // must match the designators in render_c_qvai_tensor, and a new flag or format used below
    // needs an enumerator here. base_object exists so that to_ptr has something to point at.
    std::string c = R"(#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>
enum { QVAI_FLAG_HAS_BATCH = 1, QVAI_FLAG_CHANNEL_FIRST = 2, QVAI_FLAG_CHANNEL_LAST = 4 };
typedef enum { QVAI_FORMAT_FLOAT32 = 1, QVAI_FORMAT_S8, QVAI_FORMAT_S1 } qvai_format;
typedef struct { int32_t size; const int32_t* data; } qvai_i32_array;
typedef struct { int32_t size; const float* data; } qvai_f32_array;
typedef struct { int32_t size; const int16_t* data; } qvai_i16_array;
typedef struct {
  uint32_t size_bytes; uint32_t flags; qvai_format format;
  qvai_i32_array shape; qvai_f32_array scale; qvai_i16_array zeropoint; const char* name;
} qvai_tensor;
int base_object;
)";
    // These definitions stay at file scope, where a C99 compound literal has static storage and
    // its address is a constant initialiser.
    c += "const qvai_i32_array a_ints = " + render_c_qvai_array(E{1, -2, 2147483647, -2147483647}) + ";\n";
    c += "const qvai_i32_array a_none = " + render_c_qvai_array(E{}) + ";\n";
    c += "const qvai_f32_array a_floats = " +
         render_c_qvai_array(E{0.5, -2.5e-07, 1e+16, 3.0, 0.10000000149011612, NAN, INFINITY, -INFINITY}) + ";\n";
    c += "const qvai_i16_array a_zero = " + render_c_qvai_array(E{-0.5, 1.5}, std::string("int16_t")) + ";\n";
    // The name mixes a quote, a backslash, control characters and UTF-8 bytes, so a missed escape
    // breaks the literal or triggers a warning.
    c += "const qvai_tensor t_float = {" +
         render_c_qvai_tensor(*fx.make("in\"put\\1\n\t?\x7f\xc3\xa9", AIFormat::get_default_float32(), 10, {5, 2},
                                       {AIShapeMap::H, AIShapeMap::CH})) + "};\n";
    c += "const qvai_tensor t_s8 = {" + render_c_qvai_tensor(*fx.make("q", s8, 4, {2, 2}, {AIShapeMap::CH, AIShapeMap::H})) + "};\n";
    c += "const qvai_tensor t_s1 = {" + render_c_qvai_tensor(*fx.make("b", pm1, 100, {100}, {AIShapeMap::CH})) + "};\n";
    c += "const bool flag_on = " + to_bool(true) + ", flag_off = " + to_bool(false) + ";\n";
    c += "const long flags = " + to_hex(AI_LAYER_HAS_INIT_FUNC | AI_LAYER_IS_STATEFUL) + ", neg = " + to_hex(-31) + ";\n";
    c += "const void* p_null = " + to_ptr() + ";\nconst void* p_obj = " + to_ptr("base_object") + ";\n";

    const auto dir = std::filesystem::path(CORVANE_BINARY_DIR) / "c_text_compile";
    std::filesystem::create_directories(dir);
    const auto src = dir / "emitted.c";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the compiler opens it.
    std::ofstream(src) << c;
    // With -c the file is compiled but neither linked nor run, and -Werror turns a mere warning
    // into a failing exit code. Both output streams go to the log so that a failure can show them.
    const std::string cmd = "cc -std=c99 -Wall -Wextra -Werror -c " + src.string() + " -o " +
                            (dir / "emitted.o").string() + " > " + (dir / "cc.log").string() + " 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream log(dir / "cc.log");
    const std::string log_text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << log_text << "\n" << c;
}
