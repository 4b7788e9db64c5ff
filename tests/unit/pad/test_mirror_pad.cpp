// The mirror pads (TFLite MIRROR_PAD): the modes' widths, the kernel and parameters they render,
// and the TFLite import of the mode. The padded values are checked against numpy.pad on generated
// models (tests/e2e/generate/test_e2e_mirror_pad.cpp).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/layers/pad/pad.hpp"
#include "unit/eltwise/tflite_import_fixture.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/formats.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_mirror_pad {

using namespace corvane;
using namespace corvane::tflite_import_test;
using testing_support::message_of;

namespace {

// Only the H pad varies. W always gets (1, 0), which both modes allow on the width of 4 used
// below, so a refusal can only be about H.
std::shared_ptr<Pad> mirror_pad(const std::string& mode, std::int64_t before, std::int64_t after) {
    AILayerDescription d;
    d.name = "pad";
    d.layer_type = AILayerType::PAD;
    d.attributes = std::make_shared<ValueMap>();
    ValueMap pads;
    pads.insert_or_assign("H", Value::list({Value(before), Value(after)}));
    pads.insert_or_assign("W", Value::list({Value(std::int64_t{1}), Value(std::int64_t{0})}));
    d.attributes->insert_or_assign("pads", Value(std::move(pads)));
    d.attributes->insert_or_assign("mode", Value(mode));
    auto l = std::dynamic_pointer_cast<Pad>(AILayerFactory::standard().create_layer(std::move(d)));
    // Throws because the function returns a value, and gtest's ASSERT macros work only in
    // functions returning void.
    if (!l) throw std::runtime_error("not a Pad");
    return l;
}

AIShapePtr bhwc(std::int64_t h, std::int64_t w, std::int64_t c) {
    return std::make_shared<AIShape>(ShapeValues{1, h, w, c},
                                     ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
}

}  // namespace

TEST(MirrorPad, EachModeTakesItsWidthAndRendersTheMirrorKernel) {
    using testing_support::formats::q;
    // Reflecting leaves out the border row itself, so 3 rows offer 2 to copy; the symmetric pad
    // repeats the border and may take all 3. The limit holds for each side alone: (2, 2) is taken
    // though it adds 4 rows, while (3, 0) is refused for its first side.
    struct Case {
        const char* mode;
        std::int64_t before, after;
        std::string error;  // empty: the pad is taken
        const char* c_mode;
    };
    // An input 3 high: reflecting copies at most 2 rows on a side, the symmetric pad 3.
    const std::vector<Case> cases = {
        {"reflect", 2, 2, "", "AI_PAD_REFLECT"},
        {"reflect", 3, 0, "Pad pad: reflect pad (3, 0) on axis H of size 3: at most 2 on a side", ""},
        {"symmetric", 3, 3, "", "AI_PAD_SYMMETRIC"},
        {"symmetric", 0, 4, "Pad pad: symmetric pad (0, 4) on axis H of size 3: at most 3 on a side", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.before) + "," + std::to_string(c.after));
        // Creation has to succeed for the refused widths as well, since the limit depends on the
        // input size, which is first known in compute_shapes.
        auto l = mirror_pad(c.mode, c.before, c.after);
        // A mirror pad of zero width on the convolution's axes is still no zero pad to merge.
        EXPECT_FALSE(l->is_zero_pad());
        if (!c.error.empty()) {
            EXPECT_EQ(message_of<InvalidModelError>([&] { l->compute_shapes(nullptr, {bhwc(3, 4, 2)}, std::nullopt); }),
                      c.error);
            continue;
        }
        const auto s = l->compute_shapes(nullptr, {bhwc(3, 4, 2)}, std::nullopt);
        // Height 3 with (2, 2) becomes 7 and with (3, 3) it becomes 9; the width is 4 + 1 + 0 = 5
        // in each row.
        EXPECT_EQ(s.output_shapes[0]->get_values(), (ShapeValues{1, 3 + c.before + c.after, 5, 2}));
        const AIFormatPtr fmt = q(AIFormatType::SIGNED, 8, 0.5, 3);
        l->set_format("in_0", fmt);
        l->set_format("out_0", fmt);
        // Formats and shapes must both be in place before check_c_implementation, which settles
        // the c_ formats that are read next.
        l->set_shapes({bhwc(3, 4, 2)}, Direction::INPUT);
        l->set_shapes(s.output_shapes, Direction::OUTPUT);
        l->check_c_implementation(nullptr, nullptr);
        // Mirroring copies codes from the input, so with equal formats on both sides the output
        // stays 8-bit and needs no conversion to float.
        EXPECT_TRUE(l->get_format("c_out_0")->is_quantized_integer(8));
        EXPECT_EQ(l->get_c_functions(), (std::vector<std::string>{"pad", "forward_pad_mirror", "pad", ""}));
        // No pad value: the mode instead.
        EXPECT_EQ(l->render_layer_params({}).first,
                  (std::vector<std::string>{".pads = AI_SHAPE_INIT(4, " + std::to_string(c.before) + ", 1, " +
                                                std::to_string(c.after) + ", 0)",
                                            std::string(".mode = ") + c.c_mode}));
    }
}

namespace {

// x (float [1, 3, 3, 1]) -> MIRROR_PAD with paddings ((0, 0), (1, 2), (0, 0), (0, 0)) -> y; `options`
// the operator's option fields, or empty.
std::shared_ptr<const TfliteModel> mirror_model(const std::string& options) {
    // The option fields are put in after a comma behind the operator's outputs; with an empty
    // string neither comma nor fields appear, and the JSON stays valid. The declared height of y
    // is 3 + 1 + 2 = 6, written by hand, so the test can hold the layer's inference against it.
    const std::string json = R"({"version": 3,
      "operator_codes": [{"deprecated_builtin_code": 100, "builtin_code": "MIRROR_PAD"}],
      "buffers": [{}, {"data": [0,0,0,0, 0,0,0,0, 1,0,0,0, 2,0,0,0, 0,0,0,0, 0,0,0,0, 0,0,0,0, 0,0,0,0]}],
      "subgraphs": [{
        "tensors": [
          {"name": "x", "shape": [1, 3, 3, 1], "type": "FLOAT32"},
          {"name": "paddings", "shape": [4, 2], "type": "INT32", "buffer": 1},
          {"name": "y", "shape": [1, 6, 3, 1], "type": "FLOAT32"}],
        "inputs": [0], "outputs": [2],
        "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2])" +
                             (options.empty() ? std::string() : ", " + options) + "}]}]}";
    return TfliteModel::from_bytes(testing_support::tflite_from_json(json), "mirror.tflite");
}

}  // namespace

TEST(MirrorPadTflite, TheModeComesFromTheOptionsAndReflectIsTheDefault) {
    struct Row {
        std::string options, mode;
    };
    // The last row has no options at all, which must give the same mode as REFLECT written out.
    const std::vector<Row> rows = {
        {R"("builtin_options_type": "MirrorPadOptions", "builtin_options": {"mode": "SYMMETRIC"})", "symmetric"},
        {R"("builtin_options_type": "MirrorPadOptions", "builtin_options": {"mode": "REFLECT"})", "reflect"},
        {"", "reflect"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode + " " + row.options);
        const auto model = mirror_model(row.options);
        auto ops = import_operators(*model, Pad::class_record);
        ASSERT_EQ(ops.size(), 1u);
        // at() throws if the operator was imported without a layer, so the cast below never reads
        // past the list.
        auto l = std::dynamic_pointer_cast<Pad>(ops[0].layers.at(0));
        ASSERT_TRUE(l);
        EXPECT_EQ(l->mode(), row.mode);
        using P = std::pair<std::int64_t, std::int64_t>;
        // Axes whose pads are (0, 0) in the model do not appear in the map; of the four pairs only
        // H is left. Its 2 rows after are just within the reflect limit for height 3, so
        // compute_shapes accepts both modes.
        EXPECT_EQ(l->pads(), (std::map<AIShapeMap, P>{{AIShapeMap::H, P{1, 2}}}));
        EXPECT_EQ(l->compute_shapes(nullptr, {ops[0].in_shapes[0]}, std::nullopt).output_shapes[0]->get_values(),
                  ops[0].out_shape->get_values());
    }
}

}  // namespace unity_test_mirror_pad
