// The ONNX import of Slice: the record of the attribute and input forms, the bounds the constant
// inputs give (negative starts, INT64_MAX ends, steps) against numpy, and what the slice kernel
// takes of a stepped slice or refuses by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/slice/slice.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/onnx_node_record.hpp"
#include "unit/support/python_script.hpp"
#include "utilities/nd_array.hpp"

namespace unity_test_slice_onnx {

using namespace corvane;
using testing_support::message_of;
using testing_support::OnnxNodeRecord;

namespace {

using Ints = std::vector<std::int64_t>;
// ONNX uses this value for an open end, "to the end of the axis". Its negation, which also fits in
// int64, is the open end of a backward slice: an end of -1 would name the last element instead, so
// it can't mean "past index 0".
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Calls the import hook on the class record directly, without the importer around it. The size
// check doesn't stop the helper, so with no record at all at(0) throws and the test fails there.
AILayerDescription import(const OnnxNodeRecord& n, const std::string& name = "s") {
    auto records = Slice::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, name, "Slice", n.value()});
    EXPECT_EQ(records.size(), 1u);
    records.at(0).original_layer_type = "Slice";  // the importer's completion
    return records.at(0);
}

// Needs a value that holds an array, so the open form, whose attributes are none, must not reach
// it.
Ints ints_of(const Value& v) { return v.as_array()->to_int64s(); }

// Builds a one-dimensional tensor with one entry per sliced axis, the form ONNX gives starts,
// ends, axes and steps.
NdArrayPtr i64(const Ints& v) {
    return std::make_shared<NdArray>(NdArray::from_int64s(v, NdShape{static_cast<std::int64_t>(v.size())}, DType::Int64));
}

// Takes exactly four values in this order, so in the cases below ONNX axis 1 is H, 2 is W and 3 is
// CH.
AIShapePtr bhwc(const ShapeValues& v) {
    return std::make_shared<AIShape>(v, ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
}

}  // namespace

TEST(SliceOnnx, AttributeFormKeepsTheNodesValuesAndTheInputFormLeavesThemOpen) {
    struct Case {
        const char* what;
        ValueMap attr;
        bool open;  // the input form: all three none
        // Expected lists, not read when open is set.
        Ints axes, starts, ends;
    };
    auto attrs = [](std::initializer_list<std::pair<const char*, Ints>> kv) {
        ValueMap m;
        for (const auto& [k, v] : kv) m.insert_or_assign(k, Value(v));
        return m;
    };
    // One attribute of any name is enough to select the attribute form: the three lists then come
    // out empty, not none.
    ValueMap unrelated;
    unrelated.insert_or_assign("foo", Value(std::int64_t{3}));
    // Missing axes are numbered from the count of starts, so one start gives {0}. Negative entries
    // stay as written because the import resolves nothing against a shape.
    const std::vector<Case> cases = {
        {"no axes: 0 .. n-1", attrs({{"starts", {1}}, {"ends", {3}}}), false, {0}, {1}, {3}},
        {"negative values and axes stay", attrs({{"starts", {0, 2}}, {"ends", {-1, 5}}, {"axes", {-1, 1}}}), false,
         {-1, 1}, {0, 2}, {-1, 5}},
        {"only an unrelated attribute", unrelated, false, {}, {}, {}},
        {"no attributes", ValueMap{}, true, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OnnxNodeRecord n;
        // Before opset 10 Slice carried its bounds as attributes. The case without attributes
        // keeps this opset too and still gives the open form, so the attributes decide and not the
        // opset.
        n.opset = 9;
        n.attr = c.attr;
        const AILayerDescription d = import(n, "the_node");
        EXPECT_EQ(d.name, "the_node");
        EXPECT_EQ(d.layer_type, AILayerType::SLICE);
        EXPECT_TRUE(d.formats.empty());
        const ValueMap& a = *d.attributes;
        // Exactly three entries also means that "foo" is not carried into the layer.
        ASSERT_EQ(a.size(), 3u);
        if (c.open) {
            for (const char* k : {"orig_axes", "orig_starts", "orig_ends"}) EXPECT_TRUE(a.at(k).is_none()) << k;
            continue;
        }
        EXPECT_EQ(ints_of(a.at("orig_axes")), c.axes);
        EXPECT_EQ(ints_of(a.at("orig_starts")), c.starts);
        EXPECT_EQ(ints_of(a.at("orig_ends")), c.ends);
    }
}

TEST(SliceOnnx, ConstantInputsGiveNumpysWindowAndTheKernelTakesItsSteps) {
    // (starts, ends, axes, steps) on a (1, 6, 5, 4) input, and numpy's shape of x[...] for them.
    struct Case {
        Ints starts, ends, axes, steps;
        const char* numpy;
    };
    // On sizes 6, 5 and 4 for H, W and CH, the first case takes H 2, 4 and W 1, 3, giving [1, 2,
    // 2, 4]. The second walks CH 3, 1; the third resolves axis -2 to W and keeps 1 to 3; the
    // fourth takes H 0, 3 and clamps the end 5 to 4, leaving CH 2, 3.
    const std::vector<Case> cases = {
        {{-4, 1}, {kInt64Max, kInt64Max}, {1, 2}, {2, 2}, "x[:, -4::2, 1::2]"},
        {{-1}, {-kInt64Max}, {3}, {-2}, "x[:, :, :, ::-2]"},
        {{1}, {-1}, {-2}, {1}, "x[:, :, 1:-1]"},
        {{0, 2}, {kInt64Max, 5}, {1, 3}, {3, 1}, "x[:, 0::3, :, 2:5]"},
    };
    std::string script = "import numpy as np\nx = np.zeros((1, 6, 5, 4))\n";
    // Prints one line per case in table order, which the loop below must follow for the texts to
    // match.
    for (const Case& c : cases) script += std::string("print(list(") + c.numpy + ".shape))\n";
    const auto ref = testing_support::python_script("slice_onnx_steps", script);
    if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::string got;
    for (const Case& c : cases) {
        OnnxNodeRecord n;
        // The positions here are those of the shapes and values lists below: entry 0 is the data,
        // 1 to 4 the bounds.
        n.inputs = {"x", "starts", "ends", "axes", "steps"};
        auto l = std::dynamic_pointer_cast<Slice>(AILayerFactory::standard().create_layer(import(n)));
        ASSERT_NE(l, nullptr);
        const ShapeList shapes{bhwc({1, 6, 5, 4}), nullptr, nullptr, nullptr, nullptr};
        const AILayer::ValueArrays values{nullptr, i64(c.starts), i64(c.ends), i64(c.axes), i64(c.steps)};
        // The node sets no attributes, so the layer gets its bounds from these constants.
        l->absorb_constant_inputs(shapes, values);
        const auto r = l->compute_shapes(nullptr, shapes, values);
        got += "[";
        const ShapeValues v = r.output_shapes.at(0)->get_values();
        // Writes the shape as Python prints a list, such as "[1, 2, 2, 4]", so the outputs compare
        // as plain text.
        for (std::size_t i = 0; i < v.size(); ++i) got += (i ? ", " : "") + std::to_string(v[i]);
        got += "]\n";
        // No gather replacement is asked for: the kernel steps along H, W and CH itself.
        EXPECT_FALSE(l->get_attribute("substitute_with_gather", Value(false)).truthy()) << c.numpy;
        // Only the data shape is set: once absorbed, the bounds are no longer inputs of the
        // kernel.
        l->set_shapes({shapes[0]}, Direction::INPUT);
        l->set_shapes(r.output_shapes, Direction::OUTPUT);
        l->set_format("in_0", AIFormat::get_default_float32());
        l->set_format("out_0", AIFormat::get_default_float32());
        l->check_c_implementation(nullptr, nullptr);
        const auto [fields, arrays] = l->render_layer_params(CConf::object());
        bool stepped = false;
        for (auto s : c.steps) stepped = stepped || s != 1;
        // The steps array is rendered only when some step differs from 1, so {3, 1} gives four
        // arrays and {1} gives three. The check is fatal because arrays[3] is indexed below.
        ASSERT_EQ(arrays.size(), stepped ? 4u : 3u) << c.numpy;
        if (std::string(c.numpy) == "x[:, -4::2, 1::2]") {
            EXPECT_EQ(arrays[1].at("init"), "2, 1");  // H from 6 - 4, W from 1
            EXPECT_EQ(arrays[2].at("init"), "6, 5");  // INT64_MAX ends clamp to the axis
            EXPECT_EQ(arrays[3].at("init"), "2, 2");
            EXPECT_EQ(arrays[3].at("name"), "s_steps");
        }
    }
    EXPECT_EQ(got, ref->out);
}

TEST(SliceOnnx, StepsAlongAnAxisSharingNAndBoundsThatAreNotConstant) {
    // A step on D where D shares the tensors' n with E outside it: the (n, h, w, ch) kernel steps
    // along the middle of n, between E's two samples.
    OnnxNodeRecord n;
    n.inputs = {"x", "starts", "ends", "axes", "steps"};
    auto l = std::dynamic_pointer_cast<Slice>(AILayerFactory::standard().create_layer(import(n, "s5")));
    const auto in5 = std::make_shared<AIShape>(
        ShapeValues{1, 2, 4, 3, 2, 2},
        ShapeMap{AIShapeMap::BATCH, AIShapeMap::E, AIShapeMap::D, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
    const ShapeList shapes{in5, nullptr, nullptr, nullptr, nullptr};
    // Axis 2 is D with size 4, so start 0 and step 2 keep D 0 and 2.
    const AILayer::ValueArrays values{nullptr, i64({0}), i64({kInt64Max}), i64({2}), i64({2})};
    l->absorb_constant_inputs(shapes, values);
    const auto r = l->compute_shapes(nullptr, shapes, values);
    l->set_shapes({in5}, Direction::INPUT);
    l->set_shapes(r.output_shapes, Direction::OUTPUT);
    l->set_format("in_0", AIFormat::get_default_float32());
    l->set_format("out_0", AIFormat::get_default_float32());
    l->check_c_implementation(nullptr, nullptr);
    const auto [fields, arrays] = l->render_layer_params(CConf::object());
    ASSERT_EQ(arrays.size(), 4u);
    EXPECT_EQ(arrays[0].at("init"), "3");  // n
    EXPECT_EQ(arrays[1].at("init"), "0");
    EXPECT_EQ(arrays[2].at("init"), "4");  // INT64_MAX clamps to D
    EXPECT_EQ(arrays[3].at("init"), "2");
    // BATCH 1 times E 2 gives two outer runs. The end 4 is the size of D and not the 8 samples of
    // n, so the kernel has to repeat the window for each E: n 0, 2 and then 4, 6.
    EXPECT_NE(std::find(fields.begin(), fields.end(), ".n_outer = 2"), fields.end()) << fields.size() << " fields";

    // Bounds computed at run time (graph inputs): nothing to absorb, the shapes stop by name.
    auto open = AILayerFactory::standard().create_layer(import(n, "s6"));
    // This layer never absorbs anything and gets a null value, so its bounds stay none. The text
    // must carry the layer's own name, here s6.
    EXPECT_EQ(message_of<NotImplementedError>([&] {
                  open->compute_shapes(nullptr, {bhwc({1, 6, 5, 4})}, AILayer::ValueArrays{nullptr});
              }),
              "Slice s6: starts and ends that are not constant");
}

}  // namespace unity_test_slice_onnx
