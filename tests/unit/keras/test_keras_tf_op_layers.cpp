// Keras TensorFlow-operator layers (TensorFlowOpLayer): the operation types the element-wise and
// activation classes register, and the layer records one such layer becomes.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/keras_tf_op_layer.hpp"
#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/eltwise/eltwise.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "irs/objects/layers/shape/shape.hpp"
#include "irs/objects/layers/slice/slice.hpp"
#include "irs/objects/layers/topk/topk.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/nd_array.hpp"

using namespace corvane;
using corvane::testing_support::message_of;

namespace {

// Collects the registered types in the container's own iteration order. The expected lists depend
// on that being the order of registration: "Minimum" stands before "Maximum" in the Eltwise list,
// so a container sorted by key would fail the comparison.
std::vector<std::string> tf_op_keys(const CustomLayersInformation& info) {
    std::vector<std::string> out;
    for (const auto& [op, cls] : info.get_tensorflow_op_layers()) out.push_back(op);
    return out;
}

// Looks the import up through the class record instead of calling it by name, so a test that uses
// this helper also covers that the record is wired to its import.
std::vector<KerasTfOpRecord> tf_op_import(const LayerClassInfo& cls, const KerasTfOpLayer& raw,
                                          const std::vector<KerasTfOpInput>& inputs) {
    // The hook tests false for a class that sets no such function. Throwing here replaces a call
    // through null with a named failure; import_error would report it as an AssertionError, but
    // with a text that no row expects.
    const auto hook = cls.hook(&LayerClassInfo::import_keras_tensorflow_op_layer);
    if (!hook) throw AssertionError("no TensorFlowOpLayer import for " + cls.name);
    // The first argument is null, so an import run from these tests has to get by on the layer and
    // its inputs.
    return hook(nullptr, raw, inputs);
}

// The keys of `constants` are operand positions: {{1, 2.0}} says that operand 1 is the constant
// 2.0, while operand 0 is left to a tensor. An empty input_shape stands for a shape that is not
// known.
KerasTfOpLayer tf_op(const std::string& name, const std::string& op, std::map<std::int64_t, double> constants = {},
                     std::vector<std::int64_t> input_shape = {}) {
    KerasTfOpLayer raw;
    raw.name = name;
    raw.op = op;
    raw.input_shape = std::move(input_shape);
    // A scalar has an empty shape. The Eltwise test checks that the placeholder keeps it so and
    // does not widen it to one axis.
    for (const auto& [k, v] : constants) raw.constants.insert_or_assign(k, NdArray::scalar(v, DType::Float32));
    return raw;
}

// The kind and the message of the error the import of `raw` by `cls` raises ("none" and "").
std::pair<std::string, std::string> import_error(const LayerClassInfo& cls, const KerasTfOpLayer& raw,
                                                 const std::vector<KerasTfOpInput>& inputs) {
    // Turns the exception into a pair, so that a table row can state kind and text as plain data.
    // An exception of a type not listed here passes through and fails the running test, so it
    // cannot be mistaken for one of these four.
    try {
        (void)tf_op_import(cls, raw, inputs);
    } catch (const AssertionError& e) {
        return {"AssertionError", e.message()};
    } catch (const NotImplementedError& e) {
        return {"NotImplementedError", e.message()};
    } catch (const InvalidModelError& e) {
        return {"InvalidModelError", e.message()};
    } catch (const ValueError& e) {
        return {"ValueError", e.message()};
    }
    // Reached when the import returns normally, which lets a row expect success too, as "int32
    // indices" does in the TopK table.
    return {"none", ""};
}

// The operation types `cls` registers, in order, each checked to lead to the class `layer`.
std::vector<std::string> registered_types(const LayerClassInfo& cls, const std::string& layer) {
    // A fresh object holds nothing but what this one class adds, so a type registered by another
    // class cannot slip into the list.
    CustomLayersInformation info;
    cls.keras_tensorflow_op_layer(&info);
    const std::vector<std::string> types = tf_op_keys(info);
    // EXPECT reports a wrong class and lets the loop go on. ASSERT would not compile here, because
    // it returns without a value and this function returns a vector.
    for (const std::string& op : types) EXPECT_EQ(info.get_ai_layer(op), layer) << op;
    return types;
}

}  // namespace

TEST(KerasTfOpLayers, EachClassRegistersItsOperationTypesInOrder) {
    EXPECT_EQ(registered_types(Eltwise::class_record, "Eltwise"),
              (std::vector<std::string>{"Add", "AddV2", "FloorDiv", "FloorMod", "Minimum", "Maximum", "Pow"}));
    // This list and the types the import accepts are separate: "Neg" is absent here, yet the
    // NonLinearity import takes it in a later test. Whoever adds a type to one has to think about
    // the other.
    EXPECT_EQ(registered_types(NonLinearity::class_record, "NonLinearity"),
              (std::vector<std::string>{"Abs", "Acos", "Acosh", "Asin", "Asinh", "Atan", "Atanh", "Ceil", "Cos", "Exp",
                                        "Floor", "Log", "Round", "Reciprocal", "Rsqrt", "Sign", "Sin", "Sqrt", "Square",
                                        "Tanh"}));

    // What the Keras importer asks: the factory's walk over every class registers both sets, and
    // each registered type leads to a class that imports it; "Neg" is never registered.
    CustomLayersInformation all;
    AILayerFactory::standard().get_supported_keras_custom_objects(false, &all, "m.h5", nullptr, nullptr);
    EXPECT_EQ(all.get_ai_layer("AddV2"), "Eltwise");
    EXPECT_EQ(all.get_ai_layer("Rsqrt"), "NonLinearity");
    // Looking up a type that no class registered throws and does not return an empty name, so a
    // caller cannot carry on with a class that does not exist.
    EXPECT_EQ(message_of<NotImplementedError>([&] { all.get_ai_layer("Neg"); }), "TensorflowOpLayer with Neg not supported");
    for (const auto& [op, cls] : all.get_tensorflow_op_layers()) {
        // Stays false when no class carries the name, so a misspelt class name fails just like a
        // class without the import hook.
        bool imports = false;
        for (const LayerClassInfo* c : AILayerFactory::standard()._subclasses())
            if (c->name == cls) imports = c->hook(&LayerClassInfo::import_keras_tensorflow_op_layer) != nullptr;
        EXPECT_TRUE(imports) << op << " -> " << cls;
        if (cls == "Slice" || cls == "Shape" || cls == "TopK") continue;  // tested below
        // One call has to suit both classes. For Eltwise, the tensor x and the constant at operand
        // 1 make a full pair of operands; NonLinearity needs just the tensor and must not stumble
        // over the constant.
        EXPECT_NO_THROW(tf_op_import(cls == "Eltwise" ? Eltwise::class_record : NonLinearity::class_record,
                                     tf_op("l", op, {{1, 1.0}}), {{"x", 0}}))
            << op;
    }
}

TEST(KerasTfOpLayers, EltwiseRecordsPutTheConstantInTheOperandSlotItNames) {
    // y has tensor index 2, so a record that dropped the index or reset it to 0 would compare
    // unequal.
    const KerasTfOpInput x{"x", 0}, y{"y", 2};
    struct Case {
        const char* what;
        KerasTfOpLayer raw;
        std::vector<KerasTfOpInput> inputs;
        const char* operation;
        const char* placeholder;  // "" when none
        double constant;
        // The order is part of the expectation, because Pow, FloorDiv and FloorMod give another
        // result when their operands are swapped.
        std::vector<KerasTfOpInput> eltwise_inputs;
    };
    // A placeholder is named after its layer, with '/' turned into '_', followed by "_input_" and
    // the operand position. With one tensor and constants at both positions, operand 0 wins:
    // Maximum with 1.0 at 0 and 7.0 at 1 reads the placeholder of 1.0 first and x second, and 7.0
    // is not used.
    const std::vector<Case> cases = {
        {"two inputs, constants ignored", tf_op("a", "AddV2", {{1, 9.0}}), {x, y}, "add", "", 0, {x, y}},
        {"Add as AddV2", tf_op("a", "Add", {{1, 2.0}}), {x}, "add", "a_input_1", 2.0, {x, {"a_input_1", 0}}},
        {"constant at operand 0", tf_op("p", "Pow", {{0, 3.5}}), {y}, "pow", "p_input_0", 3.5, {{"p_input_0", 0}, y}},
        {"both keys: operand 0", tf_op("m", "Maximum", {{0, 1.0}, {1, 7.0}}), {x}, "max", "m_input_0", 1.0,
         {{"m_input_0", 0}, x}},
        {"every '/' replaced", tf_op("model/sub/FloorMod", "FloorMod", {{1, 0.5}}), {x}, "floor_mod",
         "model_sub_FloorMod_input_1", 0.5, {x, {"model_sub_FloorMod_input_1", 0}}},
        {"FloorDiv", tf_op("d", "FloorDiv", {{1, 4.0}}), {x}, "floor_div", "d_input_1", 4.0, {x, {"d_input_1", 0}}},
        {"Minimum", tf_op("n", "Minimum", {{1, 0.0}}), {x}, "min", "n_input_1", 0.0, {x, {"n_input_1", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<KerasTfOpRecord> r = tf_op_import(Eltwise::class_record, c.raw, c.inputs);
        const bool constant = *c.placeholder != '\0';
        // ASSERT, because front() and back() need a non-empty vector and the checks of the
        // placeholder rely on it being a record of its own.
        ASSERT_EQ(r.size(), constant ? 2u : 1u);
        // The element-wise record comes last and its placeholder before it, so whoever walks the
        // list in order meets the constant before the layer that reads it.
        const KerasTfOpRecord& e = r.back();
        // The layer keeps its name with the slashes; the replacement concerns the placeholder.
        EXPECT_EQ(e.description.name, c.raw.name);
        EXPECT_EQ(e.description.layer_type, AILayerType::ELTWISE);
        ASSERT_TRUE(e.description.attributes);
        EXPECT_EQ(e.description.attributes->size(), 1u);
        EXPECT_EQ(e.description.attributes->at("operation").as_string(), c.operation);
        EXPECT_EQ(e.inputs, c.eltwise_inputs);
        if (!constant) continue;
        const AILayerDescription& p = r.front().description;
        EXPECT_EQ(p.name, c.placeholder);
        EXPECT_EQ(p.layer_type, AILayerType::PLACEHOLDER);
        EXPECT_TRUE(r.front().inputs.empty());
        ASSERT_EQ(p.params.size(), 1u);
        const NdArray& v = *p.params[0].value.as_array();
        EXPECT_EQ(v.dtype(), DType::Float32);
        EXPECT_TRUE(v.shape().empty());
        // Exact comparison works because the constants of the table, such as 3.5 and 0.5, have
        // exact Float32 values. A constant like 0.1 would come back slightly changed.
        EXPECT_EQ(v.to_doubles(), std::vector<double>{c.constant});
        EXPECT_TRUE(p.formats.at("out_0")->is_float());
    }
}

TEST(KerasTfOpLayers, ImportsRefuseOtherTypesAndMissingOperandsByKind) {
    const KerasTfOpInput x{"x", 0};
    // The type is tested before the inputs: an unknown type with no constant is the assertion.
    EXPECT_EQ(message_of<AssertionError>([&] { tf_op_import(Eltwise::class_record, tf_op("s", "Sub"), {x}); }),
              "Unexpected tflite operator Sub");
    // "addv2" differs from "AddV2" in case alone, so types are matched exactly.
    EXPECT_EQ(message_of<AssertionError>([&] { tf_op_import(Eltwise::class_record, tf_op("s", "addv2"), {}); }),
              "Unexpected tflite operator addv2");
    // Eltwise takes two tensors, or one tensor with a constant at operand 0 or 1. These rows break
    // that rule: a constant cannot stand in for the missing tensor, three tensors are too many,
    // and a constant at operand 2 fills neither slot of the pair.
    for (const auto& [what, raw, inputs] :
         std::vector<std::tuple<const char*, KerasTfOpLayer, std::vector<KerasTfOpInput>>>{
             {"no input", tf_op("a", "AddV2", {{1, 1.0}}), {}},
             {"three inputs", tf_op("a", "AddV2", {{1, 1.0}}), {x, x, x}},
             {"one input, no constant", tf_op("a", "AddV2"), {x}},
             {"one input, constant of operand 2 only", tf_op("a", "AddV2", {{2, 1.0}}), {x}}}) {
        // Four different causes share this one text, so `what` is needed to tell which row failed.
        EXPECT_EQ(message_of<ValueError>([&] { tf_op_import(Eltwise::class_record, raw, inputs); }),
                  "Error in layer configuration")
            << what;
    }

    struct Row {
        const char* op;
        const char* kind;  // "" when refused
    };
    // The expected kind is the TensorFlow name in lower case, but the type itself must keep its
    // capital: "Abs" is a registered type, while "abs" is refused.
    for (const Row& r : {Row{"Rsqrt", "rsqrt"}, Row{"Reciprocal", "reciprocal"}, Row{"Neg", "neg"},
                         Row{"Acosh", "acosh"}, Row{"abs", ""}, Row{"Relu", ""}}) {
        SCOPED_TRACE(r.op);
        // An empty kind marks a refusal, and the message must repeat the type exactly as it was
        // given.
        if (*r.kind == '\0') {
            EXPECT_EQ(message_of<AssertionError>([&] { tf_op_import(NonLinearity::class_record, tf_op("t", r.op), {x}); }),
                      std::string("Unexpected tflite operator ") + r.op);
            continue;
        }
        // Neither a constant nor an input shape is given, so the import must manage with the one
        // tensor. The slash in the name must survive, as it does for Eltwise.
        const auto out = tf_op_import(NonLinearity::class_record, tf_op("model/t", r.op), {x});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].description.name, "model/t");
        EXPECT_EQ(out[0].description.layer_type, AILayerType::NON_LINEARITY);
        EXPECT_EQ(out[0].description.attributes->size(), 1u);
        EXPECT_EQ(out[0].description.attributes->at("nonlinearity").as_string(), r.kind);
        EXPECT_TRUE(out[0].description.params.empty());
        EXPECT_EQ(out[0].inputs, std::vector<KerasTfOpInput>{x});
    }
}

namespace {

// A one-axis Float32 array, matching the scalars of tf_op. The slice and top-k imports therefore
// have to turn whole numbers held as floats back into integers.
NdArray ints(const std::vector<double>& v) {
    return NdArray::from_values(v, NdShape{static_cast<std::int64_t>(v.size())}, DType::Float32);
}

// Operand 0 is the tensor, so the lists in `c` start at operand 1. For "Slice" they are begin and
// size, for "StridedSlice" begin, end and strides. Passing two lists to a "StridedSlice" leaves
// operand 3 unset, which the refusal test uses.
KerasTfOpLayer slice_op(const std::string& op, std::vector<std::int64_t> shape, const std::vector<std::vector<double>>& c,
                        std::map<std::string, std::int64_t> attrs = {}) {
    KerasTfOpLayer raw = tf_op("sl", op, {}, std::move(shape));
    for (std::size_t k = 0; k < c.size(); ++k) raw.constants.insert_or_assign(static_cast<std::int64_t>(k + 1), ints(c[k]));
    raw.int_attrs = std::move(attrs);
    return raw;
}

// Writes an axis map as text such as "H:2 CH:0 ", in the order slice_axis_map yields. Each entry
// ends in a space, so the expected strings need the trailing space too. A key that is absent gives
// "-", which differs from the empty text of an empty map.
std::string axis_map_text(const AILayerDescription& d, const char* key) {
    if (!d.attributes->contains(key)) return "-";
    std::string s;
    for (const auto& [axis, v] : slice_axis_map(d.attributes->at(key))) s += fmt::format("{}:{} ", ai_enum_name(axis), v);
    return s;
}

}  // namespace

TEST(KerasTfOpLayers, SliceRegistersBothSliceTypes) {
    EXPECT_EQ(registered_types(Slice::class_record, "Slice"), (std::vector<std::string>{"Slice", "StridedSlice"}));
}

// The bounds the records carry, compared with the numpy index each row names.
TEST(KerasTfOpLayers, SliceRecordsHoldTheDecodedBoundsAndAReshapeForShrunkAxes) {
    const std::vector<KerasTfOpInput> in{{"x", 0}};
    struct Row {
        const char* numpy;
        // In the masks, bit i speaks for position i. begin_mask 5 is binary 101, so the begin
        // values at positions 0 and 2 are ignored and, with a positive step, those axes start at
        // 0. shrink_axis_mask 2 is binary 10 and drops position 1.
        KerasTfOpLayer raw;
        // Starts are held as absolute positions. For x[:, -4:-1, 1:, -3:5] on (1, 6, 8, 5), H
        // starts at 6 - 4 = 2 and CH at 5 - 3 = 2, while W keeps its 1.
        const char* starts;
        // Ends are exclusive. For "Slice" the end is begin plus size, 2 + 3 = 5, and a size of -1
        // runs to the end of the axis. With a negative step and its end bit set, the end is -1,
        // which here means the place before element 0 and not the last element: x[:, 5::-2] on six
        // rows takes rows 5, 3 and 1.
        const char* ends;
        const char* strides;  // "-" when the slice takes every step of 1
        // The slice leaves a shrunk axis at size 1 and the reshape removes it. x[:, 2, :, 1:4] on
        // (1, 6, 8, 5) slices to (1, 1, 8, 3) and becomes [1, 8, 3]. In x[:, 1:6:2, 3], rows 1, 3
        // and 5 give a size of 3, CH stays whole at 5, and the target is [1, 3, 5].
        const char* reshape;  // the reshape's target, "-" without one
    };
    // An axis that a "StridedSlice" takes whole is left out of the maps, as CH is in x[:, 1:8:3],
    // whereas "Slice" keeps it, as CH:0 to CH:4 in the first row shows. When one step differs from
    // 1, the strides name the same axes as the starts, so the last row also holds W:1.
    const std::vector<Row> rows = {
        // x[:, 2:5, :] on (B, 10, 4), axes B, H, CH: the batch entry is checked, then left out
        {"x[:, 2:5, :]", slice_op("Slice", {1, 10, 4}, {{0, 2, 0}, {-1, 3, -1}}), "H:2 CH:0 ", "H:5 CH:4 ", "-", "-"},
        {"x[:, 1:5, :7, 1:4]", slice_op("StridedSlice", {1, 6, 8, 5}, {{0, 1, 0, 1}, {0, 5, 7, 4}, {1, 1, 1, 1}},
                                        {{"begin_mask", 5}, {"end_mask", 1}}),
         "H:1 W:0 CH:1 ", "H:5 W:7 CH:4 ", "-", "-"},
        // negative bounds count from the end
        {"x[:, -4:-1, 1:, -3:5]", slice_op("StridedSlice", {1, 6, 8, 5}, {{0, -4, 1, -3}, {0, -1, 0, 5}, {1, 1, 1, 1}},
                                            {{"begin_mask", 1}, {"end_mask", 5}}),
         "H:2 W:1 CH:2 ", "H:5 W:8 CH:5 ", "-", "-"},
        {"x[:, 1:8:3]", slice_op("StridedSlice", {1, 8, 5}, {{0, 1, 0}, {0, 8, 5}, {1, 3, 1}}, {{"begin_mask", 1}, {"end_mask", 1}}),
         "H:1 ", "H:8 ", "H:3 ", "-"},
        {"x[:, 5::-2]", slice_op("StridedSlice", {1, 6, 5}, {{0, 5, 0}, {0, 0, 5}, {1, -2, 1}}, {{"begin_mask", 1}, {"end_mask", 3}}),
         "H:5 ", "H:-1 ", "H:-2 ", "-"},
        // x[:, 2, :, 1:4]: position 1 shrunk
        {"x[:, 2, :, 1:4]", slice_op("StridedSlice", {1, 6, 8, 5}, {{0, 2, 0, 1}, {0, 3, 0, 4}, {1, 1, 1, 1}},
                                      {{"begin_mask", 5}, {"end_mask", 5}, {"shrink_axis_mask", 2}}),
         "H:2 CH:1 ", "H:3 CH:4 ", "-", "[1, 8, 3]"},
        // fewer entries than axes: the rest is taken whole, a shrink bit past them is not read
        {"x[:, 1:6:2, 3]", slice_op("StridedSlice", {1, 6, 8, 5}, {{0, 1, 3}, {0, 6, 4}, {1, 2, 1}},
                                     {{"begin_mask", 1}, {"end_mask", 1}, {"shrink_axis_mask", 4 | 8}}),
         "H:1 W:3 ", "H:6 W:4 ", "H:2 W:1 ", "[1, 3, 5]"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.numpy);
        const auto out = tf_op_import(Slice::class_record, r.raw, in);
        // The reshape column decides how many records are due. ASSERT keeps the later access to
        // out[1] within the vector.
        ASSERT_EQ(out.size(), std::string(r.reshape) == "-" ? 1u : 2u);
        const AILayerDescription& s = out[0].description;
        EXPECT_EQ(s.layer_type, AILayerType::SLICE);
        EXPECT_EQ(out[0].inputs, in);
        EXPECT_EQ(axis_map_text(s, "starts"), r.starts);
        EXPECT_EQ(axis_map_text(s, "ends"), r.ends);
        EXPECT_EQ(axis_map_text(s, "strides"), r.strides);
        // The last record carries the Keras layer's name.
        EXPECT_EQ(out.back().description.name, "sl");
        if (out.size() == 2) {
            const AILayerDescription& rs = out[1].description;
            EXPECT_EQ(rs.layer_type, AILayerType::RESHAPE);
            EXPECT_EQ(rs.attributes->at("shape").repr(), r.reshape);
            // The reshape reads output 0 of the slice by the slice's name, so the two names have
            // to be kept in step.
            EXPECT_EQ(out[1].inputs, (std::vector<KerasTfOpInput>{{s.name, 0}}));
            // Two records may not share a name. The reshape takes "sl", because layers further on
            // look for the result under the Keras name, and the slice has to be called something
            // else.
            EXPECT_NE(s.name, "sl");
        }
    }
    // x[:, 2] on (B, 6): only the batch is left.
    const auto all = tf_op_import(Slice::class_record,
                                  slice_op("StridedSlice", {1, 6}, {{0, 2}, {1, 3}, {1, 1}},
                                           {{"begin_mask", 1}, {"end_mask", 1}, {"shrink_axis_mask", 2}}),
                                  in);
    // Element 2 of six is a slice 2:3 of size 1, and shrinking it removes the one axis beside the
    // batch.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].description.attributes->at("shape").repr(), "[1]");
}

TEST(KerasTfOpLayers, SliceImportsRefuseByKindAndText) {
    const std::vector<KerasTfOpInput> in{{"x", 0}};
    struct Row {
        const char* what;
        KerasTfOpLayer raw;
        const char* kind;
        // An empty text means that the message is not compared, just the kind.
        const char* text;
    };
    // Begin, end and strides shared by the rows whose refusal comes from the operation type or
    // from a mask.
    const std::vector<std::vector<double>> c3 = {{0, 1, 0}, {0, 3, 2}, {1, 1, 1}};
    // The bounds are checked against the input shape. In "window outside" H starts at 3 and asks
    // for 2 elements, which would end at 5 on an axis of 4. In "short size" two sizes face three
    // axes. "batch sliced" takes 1:2 of a batch of 2, which is not the whole batch.
    const std::vector<Row> rows = {
        {"other type", slice_op("Gather", {1, 4, 3}, c3), "AssertionError", "Unexpected op: Gather"},
        // tested before the new-axis mask
        {"ellipsis", slice_op("StridedSlice", {1, 4, 3}, c3, {{"ellipsis_mask", 2}, {"new_axis_mask", 2}}),
         "NotImplementedError", "ellipsis_mask attribute not supported"},
        {"new axis", slice_op("StridedSlice", {1, 4, 3}, c3, {{"new_axis_mask", 4}}), "NotImplementedError",
         "new_axis_mask attribute not supported"},
        {"batch sliced", slice_op("StridedSlice", {2, 4, 3}, {{1, 0, 0}, {2, 4, 3}, {1, 1, 1}}), "NotImplementedError",
         "Slice on batch dimension not supported"},
        {"batch shrunk", slice_op("StridedSlice", {1, 4, 3}, c3, {{"shrink_axis_mask", 1}}), "NotImplementedError",
         "Slice on batch dimension not supported"},
        {"Slice of the batch", slice_op("Slice", {2, 4, 3}, {{1, 0, 0}, {1, -1, -1}}), "NotImplementedError",
         "Slice on batch dimension not supported"},
        {"no strides", slice_op("StridedSlice", {1, 4, 3}, {{0, 1, 0}, {0, 3, 2}}), "ValueError",
         "StridedSlice without a constant strides (operand 3)"},
        {"short size", slice_op("Slice", {1, 4, 3}, {{0, 1, 0}, {-1, 2}}), "ValueError",
         "Slice: begin [0, 1, 0] and size [-1, 2] do not hold one value per axis of the input [1, 4, 3]"},
        {"window outside", slice_op("Slice", {1, 4, 3}, {{0, 3, 0}, {-1, 2, -1}}), "ValueError",
         "Slice: begin [0, 3, 0] and size [-1, 2, -1] do not fit the input [1, 4, 3]"},
        {"step 0", slice_op("StridedSlice", {1, 4, 3}, {{0, 1, 0}, {0, 3, 2}, {1, 0, 1}}), "InvalidModelError", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const auto [kind, text] = import_error(Slice::class_record, r.raw, in);
        EXPECT_EQ(kind, r.kind);
        if (*r.text) {
            EXPECT_EQ(text, r.text);
        }
    }
}

TEST(KerasTfOpLayers, ShapeRegistersAndImportsOneShapeRecord) {
    EXPECT_EQ(registered_types(Shape::class_record, "Shape"), std::vector<std::string>{"Shape"});
    const std::vector<KerasTfOpInput> in{{"x", 0}};
    const auto out = tf_op_import(Shape::class_record, tf_op("model/shape", "Shape"), in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].description.name, "model/shape");
    EXPECT_EQ(out[0].description.layer_type, AILayerType::SHAPE);
    // The attributes must be present but empty: the check dereferences them.
    EXPECT_TRUE(out[0].description.attributes->empty());
    EXPECT_TRUE(out[0].description.params.empty());
    EXPECT_EQ(out[0].inputs, in);
    // The type is refused although the input is valid, and the row after it refuses a valid type
    // without an input, so both conditions are tested apart.
    EXPECT_EQ(message_of<AssertionError>([&] { tf_op_import(Shape::class_record, tf_op("s", "Size"), in); }),
              "Unexpected op: Size");
    EXPECT_EQ(message_of<ValueError>([&] { tf_op_import(Shape::class_record, tf_op("s", "Shape"), {}); }),
              "Shape with 0 tensor inputs, not 1");
}

namespace {

// Leaving k out builds a layer that has neither the operand nor the attribute, which is how the
// refusal test obtains its missing k.
KerasTfOpLayer top_k_op(const std::string& op, std::vector<std::int64_t> shape, std::optional<double> k,
                        std::map<std::string, bool> bools = {}) {
    KerasTfOpLayer raw = tf_op("model/top_k", op, {}, std::move(shape));
    if (k) {
        // Operand 1 is used for "TopKV2" alone. Any other type, including the unsupported
        // "ArgMax", gets an integer attribute, so a fraction in k would be cut off there; the row
        // with k = 2.5 therefore uses "TopKV2".
        if (op == "TopKV2") raw.constants.insert_or_assign(1, NdArray::scalar(*k, DType::Float32));
        else raw.int_attrs.insert_or_assign("k", static_cast<std::int64_t>(*k));
    }
    raw.bool_attrs = std::move(bools);
    return raw;
}

}  // namespace

// tf.math.top_k saves "TopKV2" (k a constant operand); its first version "TopK" holds k as an
// attribute. Both give one TopK layer whose two outputs are the Keras layer's two tensors.
TEST(KerasTfOpLayers, TopKImportsOneRecordWhoseTwoOutputsAreTheLayersTensors) {
    EXPECT_EQ(registered_types(TopK::class_record, "TopK"), (std::vector<std::string>{"TopK", "TopKV2"}));
    CustomLayersInformation all;
    AILayerFactory::standard().get_supported_keras_custom_objects(false, &all, "m.h5", nullptr, nullptr);
    EXPECT_EQ(all.get_ai_layer("TopKV2"), "TopK");
    EXPECT_EQ(all.get_ai_layer("TopK"), "TopK");

    const std::vector<KerasTfOpInput> in{{"x", 0}};
    struct Row {
        const char* what;
        KerasTfOpLayer raw;
        std::int64_t k, sorted;
    };
    // k may equal the size of the last axis, as 9 of 9 shows. Without a shape there is nothing to
    // compare k with, so 40 passes the import. A missing "sorted" counts as true.
    const std::vector<Row> rows = {
        {"TopKV2 sorted", top_k_op("TopKV2", {1, 4, 9}, 3, {{"sorted", true}}), 3, 1},
        {"TopKV2 unsorted, k the whole axis", top_k_op("TopKV2", {1, 4, 9}, 9, {{"sorted", false}}), 9, 0},
        {"TopKV2 without sorted: TensorFlow's default", top_k_op("TopKV2", {1, 2, 3, 5}, 1), 1, 1},
        {"TopK, k an attribute", top_k_op("TopK", {1, 6}, 2, {{"sorted", false}}), 2, 0},
        {"shape not known: the layer checks k", top_k_op("TopKV2", {}, 40), 40, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const auto out = tf_op_import(TopK::class_record, r.raw, in);
        ASSERT_EQ(out.size(), 1u);
        const AILayerDescription& d = out[0].description;
        EXPECT_EQ(d.name, "model/top_k");
        EXPECT_EQ(d.layer_type, AILayerType::TOPK);
        EXPECT_EQ(out[0].inputs, in);
        // Output 0 of the record is the Keras layer's tensor 0 and output 1 its tensor 1, so
        // readers of either tensor find their source in this one layer.
        EXPECT_EQ(out[0].tensors, (std::vector<int>{0, 1}));
        ASSERT_TRUE(d.attributes);
        EXPECT_EQ(d.attributes->size(), 3u);
        EXPECT_EQ(d.attributes->at("orig_axis").as_int(), -1);
        EXPECT_EQ(d.attributes->at("largest").as_int(), 1);
        EXPECT_EQ(d.attributes->at("sorted").as_int(), r.sorted);
        ASSERT_EQ(d.params.size(), 1u);
        const NdArray& k = *d.params[0].value.as_array();
        // k arrives as a Float32 operand or as an integer attribute and ends up in the same form
        // either way: an Int32 array with one entry, not a scalar. Its format and its shape must
        // describe that same array.
        EXPECT_EQ(k.dtype(), DType::Int32);
        EXPECT_EQ(k.shape(), (NdShape{1}));
        EXPECT_EQ(k.get_int(0), r.k);
        EXPECT_EQ(d.formats.at("k")->get_format_type(), AIFormatType::SIGNED);
        EXPECT_EQ(d.formats.at("k")->get_bit_size(), 32);
        ASSERT_TRUE(d.shapes.weight_dl.contains("k"));
        EXPECT_EQ(d.shapes.weight_dl.at("k")->get_values(), (ShapeValues{1}));
    }

    // The record makes a layer whose two outputs hold k on the last axis.
    AILayerDescription d = tf_op_import(TopK::class_record, top_k_op("TopKV2", {1, 4, 9}, 3), in)[0].description;
    // Set by hand, because the import hook runs on its own here and the factory is given the
    // description directly.
    d.original_layer_type = "TensorFlowOpLayer";
    const AILayerPtr layer = AILayerFactory::standard().create_layer(std::move(d));
    const ShapeValues dims{1, 4, 9};
    const auto shapes = layer->compute_shapes(
        nullptr, {std::make_shared<AIShape>(dims, AIShape::build_shape_map(true, true, dims.size()))}, std::nullopt);
    // k = 3 replaces the last size, so (1, 4, 9) becomes (1, 4, 3) for both outputs. ASSERT_EQ on
    // the count also keeps the loop from passing over an empty list.
    ASSERT_EQ(shapes.output_shapes.size(), 2u);
    for (const auto& s : shapes.output_shapes) EXPECT_EQ(s->get_values(), (ShapeValues{1, 4, 3}));
}

TEST(KerasTfOpLayers, TopKImportsRefuseByKindAndText) {
    const std::vector<KerasTfOpInput> in{{"x", 0}};
    // The pair differs in the index type alone, so the refusal of DT_INT64 can be put down to that
    // attribute and not to k or the shape.
    KerasTfOpLayer int64_indices = top_k_op("TopKV2", {1, 4, 9}, 3);
    int64_indices.type_attrs.insert_or_assign("index_type", "DT_INT64");
    KerasTfOpLayer int32_indices = top_k_op("TopKV2", {1, 4, 9}, 3);
    int32_indices.type_attrs.insert_or_assign("index_type", "DT_INT32");
    struct Row {
        const char* what;
        KerasTfOpLayer raw;
        std::vector<KerasTfOpInput> inputs;
        const char* kind;
        const char* text;
    };
    // A missing constant has two outcomes. With a second tensor input, k is computed by the model
    // and the import calls that unsupported; with one input, k is simply absent and the layer is
    // in error. In "over the batch" the shape has one axis, so the last axis is the batch itself.
    const std::vector<Row> rows = {
        {"other type", top_k_op("ArgMax", {1, 4, 9}, 3), in, "AssertionError", "Unexpected op: ArgMax"},
        {"k from another layer", top_k_op("TopKV2", {1, 4, 9}, std::nullopt), {{"x", 0}, {"shape", 0}},
         "NotImplementedError",
         "TopKV2 with k computed by the model (operand 1 from layer 'shape'); only a constant k is supported"},
        {"no constant k", top_k_op("TopKV2", {1, 4, 9}, std::nullopt), in, "ValueError",
         "TopKV2 without a constant k (operand 1)"},
        {"no k attribute", top_k_op("TopK", {1, 4, 9}, std::nullopt), in, "ValueError", "TopK without its attribute k"},
        {"no input", top_k_op("TopKV2", {1, 4, 9}, 3), {}, "ValueError", "TopKV2 with 0 tensor inputs, not 1"},
        {"k beyond the axis", top_k_op("TopKV2", {1, 4, 9}, 10), in, "ValueError",
         "TopKV2: k = 10 is larger than 9, the size of the last axis of the input [1, 4, 9]"},
        {"k not an integer", top_k_op("TopKV2", {1, 4, 9}, 2.5), in, "ValueError", "TopKV2: k = 2.5 is not an integer"},
        {"k negative", top_k_op("TopKV2", {1, 4, 9}, -1), in, "ValueError", "TopKV2: k = -1 is negative"},
        {"k zero", top_k_op("TopK", {1, 4, 9}, 0), in, "NotImplementedError", "TopK: k = 0 (empty outputs) not supported"},
        {"int64 indices", int64_indices, in, "NotImplementedError",
         "TopKV2: indices of type DT_INT64 not supported (int32 only)"},
        {"int32 indices", int32_indices, in, "none", ""},
        {"over the batch", top_k_op("TopKV2", {1}, 1), in, "NotImplementedError", "TopKV2 on batch dimension not supported"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const auto [kind, text] = import_error(TopK::class_record, r.raw, r.inputs);
        EXPECT_EQ(kind, r.kind);
        EXPECT_EQ(text, r.text);
    }
    // A k of two values.
    KerasTfOpLayer two = top_k_op("TopKV2", {1, 4, 9}, std::nullopt);
    // Operand 1 exists here but holds two entries, which must not be cut down to the first one.
    two.constants.insert_or_assign(1, ints({2, 3}));
    EXPECT_EQ(message_of<ValueError>([&] { tf_op_import(TopK::class_record, two, in); }),
              "TopKV2: k (operand 1) holds 2 values, not one");
}
