// Pad: construction, shapes, the generated-code side (formats, kernel, the pad code) and the
// TFLite import on the shared model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/layers/pad/pad.hpp"
#include "unit/eltwise/tflite_import_fixture.hpp"
#include "unit/support/formats.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/support/rt_host_build.hpp"

namespace unity_test_pad {

using namespace corvane;
using namespace corvane::tflite_import_test;
using testing_support::message_of;

namespace {

// Each entry is an axis name with its widths before and after. A name given twice keeps the last
// pair, as insert_or_assign overwrites.
Value pads(std::initializer_list<std::tuple<const char*, std::int64_t, std::int64_t>> axes) {
    ValueMap m;
    for (const auto& [a, b, e] : axes) m.insert_or_assign(a, Value::list({Value(b), Value(e)}));
    return Value(std::move(m));
}

AILayerDescription description(Value p, std::optional<double> value = std::nullopt,
                               std::optional<std::string> mode = std::nullopt) {
    AILayerDescription d;
    d.name = "pad";
    d.layer_type = AILayerType::PAD;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("pads", std::move(p));
    // An absent value or mode leaves its attribute out and does not write a default, so these
    // tests also cover the defaults of the layer itself.
    if (value) d.attributes->insert_or_assign("constant_value", Value(*value));
    if (mode) d.attributes->insert_or_assign("mode", Value(*mode));
    return d;
}

std::shared_ptr<Pad> pad(Value p, std::optional<double> value = std::nullopt) {
    auto l = std::dynamic_pointer_cast<Pad>(AILayerFactory::standard().create_layer(description(std::move(p), value)));
    // An exception, since ASSERT macros cannot be used in a function that returns a value.
    if (!l) throw std::runtime_error("not a Pad");
    return l;
}

AIShapePtr bhwc(std::int64_t b, std::int64_t h, std::int64_t w, std::int64_t c) {
    return std::make_shared<AIShape>(ShapeValues{b, h, w, c},
                                     ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
}

using namespace testing_support::formats;
AIFormatPtr qs8(double scale, std::int64_t zero) { return q(AIFormatType::SIGNED, 8, scale, zero); }

// Brings a pad to the state in which its C side can be read: formats first, then input shapes,
// then the output shapes inferred from them, and check_c_implementation last because it works on
// what was set before. Input and output share one format, so no conversion comes into play.
std::shared_ptr<Pad> checked(Value p, const AIFormatPtr& fmt, std::optional<double> value = std::nullopt) {
    auto l = pad(std::move(p), value);
    l->set_format("in_0", fmt);
    l->set_format("out_0", fmt);
    l->set_shapes({bhwc(1, 4, 4, 3)}, Direction::INPUT);
    l->set_shapes(l->compute_shapes(nullptr, {bhwc(1, 4, 4, 3)}, std::nullopt).output_shapes, Direction::OUTPUT);
    l->check_c_implementation(nullptr, nullptr);
    return l;
}

}  // namespace

TEST(PadModel, ShapesAndRefusals) {
    auto l = pad(pads({{"H", 1, 2}, {"W", 0, 3}}));
    const auto s = l->compute_shapes(nullptr, {bhwc(2, 4, 5, 3)}, std::nullopt);
    // Height 4 + 1 + 2 = 7 and width 5 + 0 + 3 = 8; batch and channels pass through. The next
    // check uses bhwc only for its axis order, the sizes of 1 mean nothing.
    EXPECT_EQ(s.output_shapes[0]->get_values(), (ShapeValues{2, 7, 8, 3}));
    EXPECT_EQ(s.output_shapes[0]->get_shape_map(), bhwc(1, 1, 1, 1)->get_shape_map());
    EXPECT_TRUE(l->is_zero_pad());
    // The pad value counts as well as the mode: a constant 0.5 makes it no zero pad.
    EXPECT_FALSE(pad(pads({{"H", 1, 1}}), 0.5)->is_zero_pad());
    // An axis the input lacks is accepted at creation, where no input shape is known, and refused
    // once compute_shapes sees one. The negative width, the lone number and the unknown mode
    // further down are wrong on their own, so creation already refuses them.
    auto ch = pad(pads({{"D", 1, 1}}));
    EXPECT_EQ(message_of<InvalidModelError>([&] { ch->compute_shapes(nullptr, {bhwc(1, 2, 2, 2)}, std::nullopt); }),
              "Pad pad: axis D is not in its input (BATCH: 1, H: 2, W: 2, CH: 2)");
    EXPECT_EQ(message_of<InvalidModelError>([] { pad(pads({{"H", -1, 0}})); }), "Pad pad: negative pad (-1, 0) on axis H");
    ValueMap odd;
    // One number where a pair is expected; the message shows the list as it was given.
    odd.insert_or_assign("W", Value::list({Value(1)}));
    EXPECT_EQ(message_of<InvalidModelError>([&] { pad(Value(odd)); }),
              "Pad pad: pad [1] of axis W is no (before, after) pair");
    EXPECT_EQ(message_of<NotImplementedError>(
                  [] { AILayerFactory::standard().create_layer(description(pads({{"H", 1, 1}}), std::nullopt, "wrap")); }),
              "Pad pad: mode wrap");
}

TEST(PadC, FormatsKernelAndThePadCode) {
    struct Case {
        std::string what;
        AIFormatPtr fmt;
        std::optional<double> value;
        std::string value_text;
        std::int64_t code;
    };
    // The rendered layer has two pad fields, and the format decides which one carries the value.
    // Float uses .value and leaves the code at 0; the 8-bit formats use the code and render .value
    // as 0.0f even when a value is given. The clamped row is 1000 / 0.5 + 3 = 2003, cut to 127,
    // the top of int8.
    const std::vector<Case> cases = {
        {"float zero", f32(), std::nullopt, "0.0f", 0},
        {"float value", f32(), -1.5, "-1.5f", 0},
        // An int8 zero pad is the zero point.
        {"int8 zero", qs8(0.25, -5), std::nullopt, "0.0f", -5},
        // 1.0 / 0.5 + 3, and a value past the code range clamped.
        {"int8 value", qs8(0.5, 3), 1.0, "0.0f", 5},
        {"int8 clamped", qs8(0.5, 3), 1000.0, "0.0f", 127},
        {"uint8 zero", q(AIFormatType::UNSIGNED, 8, 0.1, 128), std::nullopt, "0.0f", 128},
    };
    for (const auto& c : cases) {
        auto l = checked(pads({{"H", 1, 2}, {"W", 3, 4}}), c.fmt, c.value);
        // The C-side output format must equal the one given: a constant pad in 8 bits runs on the
        // codes and is not sent through float.
        EXPECT_EQ(*l->get_format("c_out_0"), *c.fmt) << c.what;
        EXPECT_EQ(l->get_c_functions(), (std::vector<std::string>{"pad", "forward_pad", "pad", ""})) << c.what;
        EXPECT_EQ(l->pad_code(), c.code) << c.what;
        // The widths are grouped by side, not by axis: H before, W before, H after, W after. H (1,
        // 2) and W (3, 4) become 1, 3, 2, 4, and four different numbers make any mix-up visible.
        EXPECT_EQ(l->render_layer_params({}).first,
                  (std::vector<std::string>{".pads = AI_SHAPE_INIT(4, 1, 3, 2, 4)", ".value = " + c.value_text,
                                            ".int_value = " + std::to_string(c.code)}))
            << c.what;
    }
    // Channel pads follow the four spatial values; a pad of the batch is beyond the kernel.
    auto ch = checked(pads({{"H", 1, 0}, {"CH", 2, 1}}), f32());
    EXPECT_EQ(ch->render_layer_params({}).first,
              (std::vector<std::string>{".pads = AI_SHAPE_INIT(6, 1, 0, 0, 0, 2, 1)", ".value = 0.0f", ".int_value = 0"}));
    // (A batch pad makes the batch larger than 1, which the code view refuses first; the kernel
    // choice refuses it on its own too.)
    auto l = pad(pads({{"BATCH", 0, 1}}));
    // Only the C output format is set, and check_c_implementation is left out, so the calls below
    // reach the kernel choice and the rendering directly. Each of the two refuses the batch pad
    // itself.
    l->set_format("c_out_0", f32());
    EXPECT_EQ(message_of<NotImplementedError>([&] { l->get_c_functions(); }),
              "pad pad on axis BATCH: the kernel pads H, W and CH only");
    EXPECT_EQ(message_of<NotImplementedError>([&] { l->render_layer_params({}); }),
              "pad pad on axis BATCH: the kernel pads H, W and CH only");
    // An 8-bit input and a 16-bit output cannot be a byte copy: both go to float.
    auto mixed = pad(pads({{"H", 1, 1}}));
    mixed->set_format("in_0", qs8(0.5, 0));
    mixed->set_format("out_0", q(AIFormatType::SIGNED, 16, 0.5, 0));
    mixed->set_shapes({bhwc(1, 4, 4, 3)}, Direction::INPUT);
    // The output shape is written by hand here: 4 + 1 + 1 = 6 rows.
    mixed->set_shapes({bhwc(1, 6, 4, 3)}, Direction::OUTPUT);
    mixed->check_c_implementation(nullptr, nullptr);
    EXPECT_TRUE(mixed->get_format("c_in_0")->is_float());
    EXPECT_TRUE(mixed->get_format("c_out_0")->is_float());
}

TEST(PadTflite, SharedModelGetsItsOwnShape) {
    // The model is a file outside the test, so its absence skips the test and does not fail it.
    // The models built from JSON below need no such file.
    if (!fs::exists(glow_ops())) GTEST_SKIP() << "shared models absent";
    const auto model = TfliteModel::load((glow_ops() / "pad.tflite").string());
    auto ops = import_operators(*model, Pad::class_record);
    ASSERT_EQ(ops.size(), 1u);
    auto l = std::dynamic_pointer_cast<Pad>(ops[0].layers.at(0));
    ASSERT_TRUE(l);
    // The expected shape is the one the model declares for its output, so the check needs no
    // numbers of its own.
    EXPECT_EQ(l->compute_shapes(nullptr, {ops[0].in_shapes[0]}, std::nullopt).output_shapes[0]->get_values(),
              ops[0].out_shape->get_values());
    EXPECT_TRUE(l->is_zero_pad());
    // The count covers the operands that are parameters of the layer and not data: the paddings
    // for PAD, the paddings and the pad value for PADV2.
    EXPECT_EQ(Pad::class_record.tflite_params_count("PAD", 1), 1);
    EXPECT_EQ(Pad::class_record.tflite_params_count("PADV2", 1), 2);
}

namespace {

// x (int8 [1, 2, 2, 1], scale 0.5, zero 3) -> `op` with paddings ((0, 0), (1, 1), (2, 0), (0, 0))
// and, for PADV2, the code 5 (the real value 1.0) -> y.
std::shared_ptr<const TfliteModel> pad_model(int code, const std::string& name) {
    // Both operators share this one model. The value tensor is there in either case, but PAD does
    // not list it among its inputs, so only PADV2 reads it. The output is declared as 2 + 1 + 1 =
    // 4 high and 2 + 2 + 0 = 4 wide.
    const std::string json = R"({"version": 3,
      "operator_codes": [{"deprecated_builtin_code": )" + std::to_string(code) + R"(, "builtin_code": ")" + name + R"("}],
      "buffers": [{}, {"data": [0,0,0,0, 0,0,0,0, 1,0,0,0, 1,0,0,0, 2,0,0,0, 0,0,0,0, 0,0,0,0, 0,0,0,0]}, {"data": [5]}],
      "subgraphs": [{
        "tensors": [
          {"name": "x", "shape": [1, 2, 2, 1], "type": "INT8", "quantization": {"scale": [0.5], "zero_point": [3]}},
          {"name": "paddings", "shape": [4, 2], "type": "INT32", "buffer": 1},
          {"name": "value", "shape": [], "type": "INT8", "buffer": 2, "quantization": {"scale": [0.5], "zero_point": [3]}},
          {"name": "y", "shape": [1, 4, 4, 1], "type": "INT8", "quantization": {"scale": [0.5], "zero_point": [3]}}],
        "inputs": [0], "outputs": [3],
        "operators": [{"opcode_index": 0, "inputs": )" + std::string(name == "PAD" ? "[0, 1]" : "[0, 1, 2]") +
                             R"(, "outputs": [3]}]}]})";
    return TfliteModel::from_bytes(testing_support::tflite_from_json(json), name + ".tflite");
}

}  // namespace

TEST(PadTflite, PadValueOfPadV2IsItsCodeAndOfPadTheZeroPoint) {
    struct Row {
        int code;
        std::string name;
        double value;
        std::int64_t pad_code;
    };
    // The constant travels as a code, then a real value, then a code again. PADV2 stores 5, which
    // is (5 - 3) * 0.5 = 1.0 on import, and 1.0 / 0.5 + 3 = 5 for the kernel. PAD has the real
    // value 0.0, whose code is the zero point 3 and not 0.
    for (const Row& row : {Row{34, "PAD", 0.0, 3}, Row{60, "PADV2", 1.0, 5}}) {
        SCOPED_TRACE(row.name);
        const auto model = pad_model(row.code, row.name);
        auto ops = import_operators(*model, Pad::class_record);
        ASSERT_EQ(ops.size(), 1u);
        auto l = std::dynamic_pointer_cast<Pad>(ops[0].layers.at(0));
        ASSERT_TRUE(l);
        using P = std::pair<std::int64_t, std::int64_t>;
        // The pairs of batch and channels are (0, 0) in the model and are missing from the map. W
        // has different widths before and after, so swapped sides would show.
        EXPECT_EQ(l->pads(), (std::map<AIShapeMap, P>{{AIShapeMap::H, P{1, 1}}, {AIShapeMap::W, P{2, 0}}}));
        EXPECT_DOUBLE_EQ(l->constant_value(), row.value);
        const auto s = l->compute_shapes(nullptr, {ops[0].in_shapes[0]}, std::nullopt);
        EXPECT_EQ(s.output_shapes[0]->get_values(), ops[0].out_shape->get_values());
        // The code of the pad value depends on scale and zero point, so the format has to be set
        // before pad_code is read. It is the one the model gives for x.
        l->set_format("in_0", ops[0].in_fmts[0]);
        l->set_shapes({ops[0].in_shapes[0]}, Direction::INPUT);
        l->set_shapes(s.output_shapes, Direction::OUTPUT);
        l->check_c_implementation(nullptr, nullptr);
        EXPECT_EQ(l->pad_code(), row.pad_code);
    }
}

namespace {

using testing_support::run_shell;

}  // namespace

// The rendered kernel and parameters, compiled into a C program with the run-time library, pad
// as numpy's constant pad does (numpy via /usr/bin/python3).
TEST(PadC, RenderedLayerRunsAsNumpysConstantPad) {
    // The test needs a C compiler and Python from the system and is skipped where one of them is
    // missing.
    if (!fs::exists("/usr/bin/python3") || !fs::exists("/usr/bin/cc")) GTEST_SKIP() << "no python3 or cc";
    struct Case {
        std::string what;
        AIFormatPtr fmt;
        std::optional<double> value;
        std::string c_type, numpy_value;
    };
    // numpy works on the stored numbers, so for int8 its pad value is the code: 3 for the real 0.0
    // and 5 for 1.0. For float it is the value itself.
    const std::vector<Case> cases = {
        {"int8, zero pad", qs8(0.5, 3), std::nullopt, "ai_i8", "3"},
        {"int8, value 1.0", qs8(0.5, 3), 1.0, "ai_i8", "5"},
        {"float, value -1.5", f32(), -1.5, "float", "-1.5"},
    };
    // One directory serves all the cases; each case writes its sources and its program over the
    // previous ones.
    testing_support::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto l = pad(pads({{"H", 1, 2}, {"W", 3, 0}}), c.value);
        l->set_format("in_0", c.fmt);
        l->set_format("out_0", c.fmt);
        l->set_shapes({bhwc(1, 2, 2, 3)}, Direction::INPUT);
        l->set_shapes(l->compute_shapes(nullptr, {bhwc(1, 2, 2, 3)}, std::nullopt).output_shapes, Direction::OUTPUT);
        l->check_c_implementation(nullptr, nullptr);
        const auto functions = l->get_c_functions();
        const auto params = l->render_layer_params({}).first;
        // The rendered parameters are designated initializers, so joined by commas they form the
        // body of the struct's initializer. The program therefore compiles the very text the layer
        // renders, and a wrong field name stops the build.
        std::string init;
        for (const auto& s : params) init += (init.empty() ? "" : ", ") + s;
        const std::string fmt_code = c.c_type == "float" ? "LISIDUL_FORMAT_FLOAT" : "LISIDUL_FORMAT_S8";
        // Input (1, 2, 2, 3) has 12 elements; the output is 2 + 1 + 2 = 5 high and 2 + 3 + 0 = 5
        // wide, 75 elements with 3 channels. The inputs i * 7 % 11 - 5 lie between -5 and 5, so
        // they fit int8 and are exact in float. The tensors are attached after the initializer,
        // which holds parameters only. A layer that reports a status ends the program with code 3.
        std::ostringstream src;
        src << "#include <stdio.h>\n#include \"ai_kernels.h\"\n"
            << "static " << c.c_type << " in_data[12], out_data[5 * 5 * 3];\n"
            << (c.c_type == "float" ? "" : "static const ai_float scale[1] = {0.5f};\nstatic const ai_i8 zero[1] = {3};\n")
            << "int main(void) {\n  int i;\n  for (i = 0; i < 12; ++i) in_data[i] = (" << c.c_type << ")(i * 7 % 11 - 5);\n"
            << "  ai_tensor ti = {0}, to = {0};\n"
            << "  ti.data = in_data; ti.format = " << fmt_code << "; ti.n = 1; ti.h = 2; ti.w = 2; ti.ch = 3;\n"
            << "  to = ti; to.data = out_data; to.h = 5; to.w = 5;\n"
            << (c.c_type == "float" ? "" : "  ti.intq.size = to.intq.size = 1; ti.intq.scale = to.intq.scale = scale;\n"
                                           "  ti.intq.zeropoint = to.intq.zeropoint = zero;\n")
            << "  ai_tensor* ins[1] = {&ti};\n  ai_tensor* outs[1] = {&to};\n"
            << "  ai_layer_" << functions[0] << " l = {" << init << "};\n"
            << "  l.in = ins; l.n_in = 1; l.out = outs; l.n_out = 1;\n"
            << "  " << functions[1] << "((ai_layer*)&l);\n  if (l.status) return 3;\n"
            << "  for (i = 0; i < 75; ++i) printf(\"%g \", (double)out_data[i]);\n  return 0;\n}\n";
        testing_support::write_text(dir.path() / "main.c", src.str());
        const std::string exe = (dir.path() / "pad").string();
        const std::string built = testing_support::build_with_runtime(dir.path() / "main.c", exe);
        // The helper returns a text, and one that begins with "failed" means there is no program
        // to run. The C source is added to the message, since the directory may not outlast the
        // test.
        ASSERT_EQ(built.rfind("failed", 0), std::string::npos) << built << "\n" << src.str();
        const std::string got = run_shell("'" + exe + "'");
        // The reference repeats the input formula of the C program; the two must change together.
        // It prints with %g and a space after the last number, as the C loop does, because the
        // results are compared as text.
        testing_support::write_text(dir.path() / "ref.py",
                                    "import numpy as np\n"
                                    "x = np.array([(i * 7 % 11 - 5) for i in range(12)], dtype=np.float64).reshape(1, 2, 2, 3)\n"
                                    "y = np.pad(x, ((0, 0), (1, 2), (3, 0), (0, 0)), constant_values=" +
                                        c.numpy_value + ")\nprint(' '.join('%g' % v for v in y.ravel()), end=' ')\n");
        const std::string expected = run_shell("/usr/bin/python3 '" + (dir.path() / "ref.py").string() + "'");
        // Without this check a Python that lacks numpy would look like a wrong pad.
        ASSERT_EQ(expected.rfind("failed", 0), std::string::npos) << expected;
        EXPECT_EQ(got, expected);
    }
}

// Two axes held in n padded, D and E of (1, D, E, H, CH): the sizes of the second are the kernel's
// 16-bit fields, so an E of 65535 is written and one of 65536 stops by name.
TEST(PadC, SecondAxisOfNFitsSixteenBitsOrStopsByName) {
    // Builds, checks and renders the whole layer for one size of E. No value array is made, so a
    // large E costs nothing here.
    auto rendered = [](std::int64_t e) {
        auto l = pad(pads({{"D", 1, 0}, {"E", 0, 1}}));
        const auto in = std::make_shared<AIShape>(
            ShapeValues{1, 2, e, 2, 1},
            ShapeMap{AIShapeMap::BATCH, AIShapeMap::D, AIShapeMap::E, AIShapeMap::H, AIShapeMap::CH});
        l->set_format("in_0", f32());
        l->set_format("out_0", f32());
        l->set_shapes({in}, Direction::INPUT);
        l->set_shapes(l->compute_shapes(nullptr, {in}, std::nullopt).output_shapes, Direction::OUTPUT);
        l->check_c_implementation(nullptr, nullptr);
        return l->render_layer_params({}).first;
    };
    const auto fits = rendered(65535);
    // The field holds the size of E before padding: the pad of 1 makes the output 65536, yet 65535
    // is written. That is the largest number 16 unsigned bits can hold.
    EXPECT_NE(std::find(fits.begin(), fits.end(), ".n_second = 65535"), fits.end())
        << fmt::format("{}", fmt::join(fits, " "));
    // One more does not fit and would wrap to 0 in such a field, so the layer has to stop and name
    // the field and the size.
    EXPECT_EQ(message_of<NotImplementedError>([&] { rendered(65536); }),
              "Pad pad: n_second of 65536 does not fit the kernel's 16-bit field");
}

}  // namespace unity_test_pad
