/*
 * Checks how a tensor keeps its shapes, its array bindings and its tags, and what it exports or
 * prints from them. Shapes are looked up by direction and then by view, in a map the tensor may
 * share with its caller. Arrays are reached in two steps: the tensor lists the ids it binds, and a
 * collection shared between tensors holds the arrays behind those ids. So creating an array,
 * binding it and unbinding it are separate steps, and an array leaves the collection with its last
 * binding. The refusal tests compare the full message of the AssertionError in most cases, so
 * those texts count as behaviour here.
 */
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "utilities/nd_array.hpp"

namespace unity_test_ai_tensor {

using namespace corvane;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

using D = Direction;
using I = Implementation;
using T = AITensor::TYPES;

// Four values with no axis map given, which yields a BATCH axis: the refusal cases rely on that
// when they use this shape as a C input. Each call builds a new object, so tests that compare
// pointers keep one result.
AIShapePtr dl_shape() { return std::make_shared<AIShape>(ShapeValues{1, 8, 8, 3}); }
// Has no BATCH axis, so it is accepted where a C input shape is tested for one.
AIShapePtr c_shape() {
    return std::make_shared<AIShape>(ShapeValues{8, 8, 3}, ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
}
AIFormatPtr int8_fmt() { return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8); }

ArrayAttributes int8_attrs(std::int64_t elements) {
    return ArrayAttributes{{"fmt", int8_fmt()}, {"elements", elements}};
}

// Turns a refusal into text that can be compared. Other exception types are not caught here and
// fail the calling test, so a KeyError cannot pass for an assertion.
template <typename F>
std::string assertion_of(F&& f) {
    try {
        f();
    } catch (const AssertionError& e) {
        return e.message();
    }
    // Stands for success, so an accepted case and a refused one go through the same comparison.
    return "<no error>";
}

// GoogleTest builds a new fixture for each test, so each starts with an empty collection, while
// all tensors made within one test share it.
struct AITensorTest : ::testing::Test {
    ArrayCollectionPtr arrays = std::make_shared<ArrayCollection>();
    // Takes the map by value, so the tensor does not share it with the test. A test that needs
    // sharing calls the constructor with a pointer instead.
    AITensor make(const std::string& name, TensorShapes shapes = {}, T type = T::ACTIVATIONS) {
        return AITensor(name, std::move(shapes), type, arrays);
    }
};

TEST(AITensorEnums, StoreKeysAndKinds) {
    const auto keys = ai_enum_members<AITensor::Objects>();
    const char* key_names[] = {"ARRAYS", "D_ID", "DEFAULT_IMPLEMENTATION", "LITE_TAG",
                               "NAME", "SHAPES", "TENSOR_ARRAYS", "TENSOR_TYPE"};
    // Must be an ASSERT: the loop indexes key_names with the same counter, and a longer enum would
    // read past the end of the array.
    ASSERT_EQ(keys.size(), 8u);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(to_string(keys[i]), key_names[i]);
        // Members are single bits in declaration order: LITE_TAG at index 3 has the value 1 << 3 =
        // 8.
        EXPECT_EQ(ai_enum_value(keys[i]), 1u << i);
    }
    const auto kinds = ai_enum_members<T>();
    const char* kind_names[] = {"ACTIVATIONS", "PLACEHOLDER", "SCRATCH", "WEIGHTS", "STATES"};
    ASSERT_EQ(kinds.size(), 5u);
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(to_string(kinds[i]), kind_names[i]);
        EXPECT_EQ(ai_enum_value(kinds[i]), 1u << i);
    }
}

TEST_F(AITensorTest, RecordAccessors) {
    AITensor t = make("t0", {}, T::SCRATCH);
    EXPECT_EQ(t.str(), "t0");
    EXPECT_EQ(to_string(t), t.get_name());
    EXPECT_EQ(t.get_type(), T::SCRATCH);
    EXPECT_EQ(t.get_default_implementation(), I::DL);
    EXPECT_FALSE(t.get_d_id().has_value());
    t.set_d_id(3);
    EXPECT_EQ(t.get_d_id(), 3);
    AITensor u = make("t1");
    u.set_d_id(3);  // two tensors may share one
    EXPECT_EQ(u.get_d_id(), 3);
    t.set_d_id(std::nullopt);
    EXPECT_FALSE(t.get_d_id().has_value());
    // Both tensors hold the one collection; their id lists are their own.
    EXPECT_EQ(t._collection_arrays(), u._collection_arrays());
    EXPECT_NE(&t._arrays(), &u._arrays());
    EXPECT_TRUE(t._arrays().empty());
}

TEST_F(AITensorTest, ShapeMapAcceptedAndSharedNotCopied) {
    const AIShapePtr a = dl_shape();
    const AIShapePtr b = c_shape();
    const auto out_dl = std::make_shared<OutputShapes>();
    const auto out_c = std::make_shared<OutputShapes>();
    auto shapes = std::make_shared<TensorShapes>(TensorShapes{
        {D::INPUT, ViewShapes{{I::DL, a}, {I::C, b}}},
        {D::OUTPUT, ViewShapes{{I::DL, out_dl}, {I::C, out_c}}},
    });
    // Passing the shared pointer, not a map value, is what makes the caller's later changes
    // visible through the tensor.
    AITensor t("t", shapes, T::ACTIVATIONS, arrays);
    EXPECT_EQ(t._shapes(), shapes);
    EXPECT_EQ(t.get_input_shape(), a);
    EXPECT_EQ(t.get_input_shape(I::DL), a);
    EXPECT_EQ(t.get_input_shape(I::C), b);
    EXPECT_EQ(t.get_output_shapes(I::C), out_c);
    EXPECT_EQ(std::get<OutputShapesPtr>(t.get_shapes(D::OUTPUT, I::C)), out_c);

    // A consumer added through the caller's map is seen by the tensor.
    out_dl->set({nullptr, 0}, a);
    EXPECT_EQ(t.get_output_shapes()->get({nullptr, 0}), a);
    // A direction added to the caller's map after construction is seen too.
    shapes->insert_or_assign(D::WEIGHT, ViewShapes{});
    // The direction has to be in the map already, but the view does not: WEIGHT holds an empty
    // ViewShapes here, and the DL entry is added to it.
    EXPECT_NO_THROW(t.set_shapes(ShapeEntry{}, D::WEIGHT, I::DL));

    // set_shapes stores the object itself, replacing or adding a view.
    const auto x = std::make_shared<OutputShapes>();
    t.set_shapes(x, D::OUTPUT, I::C);
    EXPECT_EQ(t.get_output_shapes(I::C), x);
    // With the C view gone, the next call has to add an entry, where the call above replaced one.
    shapes->at(D::INPUT).erase(I::C);
    t.set_shapes(b, D::INPUT, I::C);
    EXPECT_EQ(t.get_input_shape(I::C), b);
}

TEST_F(AITensorTest, MissingEntriesAndEmptyMaps) {
    AITensor t = make("t");  // empty map: accepted without tests
    // Reading and writing differ on a missing direction: a read gives the empty alternative, a
    // write throws KeyError and does not create the direction.
    for (D d : ai_enum_members<D>())
        for (I i : ai_enum_members<I>()) {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(t.get_shapes(d, i)));
            EXPECT_THROW(t.set_shapes(dl_shape(), d, i), KeyError);
        }
    // A null shape map behaves as an empty one.
    AITensor n("n", TensorShapesPtr{}, T::ACTIVATIONS, arrays);
    EXPECT_FALSE(shape_entry_truthy(n.get_shapes(D::INPUT)));
    EXPECT_FALSE(n.get_input_shape());
}

TEST_F(AITensorTest, ConstructionRefusals) {
    struct Case {
        const char* what;
        TensorShapes shapes;
        std::string message;  // empty: accepted
    };
    // The two output maps differ in truthiness. As an input entry the empty one passes like a
    // missing shape, while the filled one is refused for its type.
    const auto empty_out = std::make_shared<OutputShapes>();
    // Its shape has a BATCH axis, so using the map as a C output shows that the BATCH test covers
    // input entries and not the shapes inside an output map.
    const auto full_out = std::make_shared<OutputShapes>(OutputShapes{{{nullptr, 0}, dl_shape()}});
    // An input entry may be empty, but an output entry has to be a map: the same empty ShapeEntry
    // is accepted under INPUT and refused under OUTPUT.
    const std::vector<Case> cases = {
        {"weight with empty map", {{D::WEIGHT, ViewShapes{}}}, ""},
        {"weight with one view", {{D::WEIGHT, ViewShapes{{I::DL, dl_shape()}}}},
         "Unexpected shape direction: WEIGHT"},
        {"none as input entry", {{D::INPUT, ViewShapes{{I::DL, ShapeEntry{}}}}}, ""},
        {"empty C input entry", {{D::INPUT, ViewShapes{{I::C, AIShapePtr{}}}}}, ""},
        {"BATCH in C input shape", {{D::INPUT, ViewShapes{{I::C, dl_shape()}}}},
         "BATCH in C shape of tensor t1"},
        {"BATCH in DL input shape", {{D::INPUT, ViewShapes{{I::DL, dl_shape()}}}}, ""},
        {"BATCH in C output map", {{D::OUTPUT, ViewShapes{{I::C, full_out}}}}, ""},
        {"map as input entry", {{D::INPUT, ViewShapes{{I::DL, full_out}}}},
         "type of input shape is dict"},
        {"empty map as input entry", {{D::INPUT, ViewShapes{{I::DL, empty_out}}}}, ""},
        {"shape as output entry", {{D::OUTPUT, ViewShapes{{I::DL, dl_shape()}}}},
         "type of output shape is AIShape"},
        {"none as output entry", {{D::OUTPUT, ViewShapes{{I::DL, ShapeEntry{}}}}},
         "type of output shape is NoneType"},
        {"first failing direction wins",
         {{D::WEIGHT, ViewShapes{{I::C, dl_shape()}}}, {D::INPUT, ViewShapes{{I::C, dl_shape()}}}},
         "Unexpected shape direction: WEIGHT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The name t1 is part of the expected BATCH message, so the two must change together.
        EXPECT_EQ(assertion_of([&] { AITensor("t1", c.shapes, T::ACTIVATIONS, arrays); }),
                  c.message.empty() ? "<no error>" : c.message);
    }
    // The kind is tested before the collection.
    EXPECT_EQ(assertion_of([&] { AITensor("t", TensorShapes{}, static_cast<T>(40), nullptr); }),
              "type of tensor_type is int");
    // A valid kind gets past the first test, so this time the null collection is what is reported.
    EXPECT_EQ(assertion_of([&] { AITensor("t", TensorShapes{}, T::WEIGHTS, nullptr); }),
              "type of collection_arrays is NoneType");
}

TEST_F(AITensorTest, CreateAndBindArrays) {
    AITensor t = make("t0");
    // Creating only builds the array: neither the tensor nor the collection knows it until
    // add_array. The name given gets the suffix _array.
    const AIArrayPtr a = t.create_array(t.get_name(), int8_attrs(4));
    EXPECT_EQ(a->get_name(), "t0_array");
    EXPECT_TRUE(t.get_arrays().empty());
    EXPECT_TRUE(arrays->empty());
    EXPECT_EQ(t.create_array(std::to_string(3), int8_attrs(1))->get_name(), "3_array");

    // add_array returns the array it was given, which lets later tests create and bind in one
    // expression.
    EXPECT_EQ(t.add_array(a), a);
    EXPECT_THAT(t.get_arrays(), ElementsAre(a));
    EXPECT_EQ(t.get_array(), a);
    EXPECT_EQ(t.get_array(a->id()), a);
    EXPECT_EQ(t.get_format(), a->get_format());
    EXPECT_THAT(t._arrays(), ElementsAre(a->id()));

    EXPECT_EQ(assertion_of([&] { t.add_array(a); }),
              "array t0_array id(" + std::to_string(a->id()) + ") is already bound to the tensor t0");
    // The refused second binding left the id list at one entry.
    EXPECT_EQ(t._arrays().size(), 1u);
    EXPECT_THAT(assertion_of([&] { t.add_array(nullptr); }), StartsWith("type of array is "));

    const AIArrayPtr b = t.create_array("t0b", int8_attrs(2));
    t.add_array(b);
    EXPECT_THAT(t.get_arrays(), ElementsAre(a, b));
    EXPECT_EQ(t.remove_array(a), a);
    // Without an id, get_array gives the first array still bound, so b moves up once a is removed.
    EXPECT_EQ(t.get_array(), b);
    EXPECT_EQ(t.get_format(), b->get_format());
    EXPECT_FALSE(arrays->contains(a->id()));
    // Never bound here: nothing changes.
    EXPECT_EQ(t.remove_array(a), nullptr);
    // An id the collection holds but the tensor does not bind.
    AITensor other = make("other");
    // The tensor's own id list decides: b is in the shared collection, yet this tensor gets null
    // for it.
    EXPECT_EQ(other.get_array(b->id()), nullptr);
    EXPECT_THROW(other.get_format(), ValueError);
}

TEST_F(AITensorTest, SharedArrayStaysWhileAnotherTensorBindsIt) {
    AITensor t1 = make("t1");
    AITensor t2 = make("t2");
    const AIArrayPtr a = t1.create_array("t1", int8_attrs(4));
    t1.add_array(a);
    t2.add_array(a);
    // One count per tensor that binds the array. The first removal below leaves one binding, the
    // second leaves none and takes the array out of the collection.
    EXPECT_EQ(a->get_binding_count(), 2);
    EXPECT_EQ(t1.remove_array(a), a);
    // Still listed by t2: the collection keeps it, and t2 still reaches it.
    EXPECT_TRUE(arrays->contains(a->id()));
    EXPECT_EQ(t2.get_array(), a);
    t2.remove_array(a);
    EXPECT_FALSE(arrays->contains(a->id()));
}

TEST_F(AITensorTest, ArrayIdZeroIsARealId) {
    // The first object of a process gets the identifier 0 (ctest runs this case in a process of
    // its own: tests/ctest_costs/alone.txt): build that array first and bind it behind
    // another one.
    const auto zero = std::make_shared<AIArray>("zero", int8_attrs(1));
    // No line checks that the identifier is 0, so the array above must stay the first object built
    // in this test.
    AITensor t = make("t");
    const AIArrayPtr first = t.add_array(t.create_array("first", int8_attrs(1)));
    t.add_array(zero);
    // If 0 were read as "no id given", this call would return the first bound array. Binding
    // another array ahead of it makes the two answers differ.
    EXPECT_EQ(t.get_array(zero->id()), zero);
    EXPECT_EQ(t.get_array(), first);
    EXPECT_THAT(t.get_arrays(), ElementsAre(first, zero));
}

TEST_F(AITensorTest, LiteGraphTagStampsBoundArraysOnly) {
    AITensor t = make("t");
    EXPECT_FALSE(t.get_lite_graph_tag().has_value());
    t.set_lite_graph_tag(5);  // no arrays: only the tag
    EXPECT_EQ(t.get_lite_graph_tag(), 5);
    const AIArrayPtr a = t.add_array(t.create_array("a", int8_attrs(1)));
    // The tag 5 was set before this array was bound, and binding does not pass it on. Setting a
    // tag stamps the arrays bound at that moment, so the next call marks a, and b, bound later,
    // stays unmarked.
    EXPECT_FALSE(a->has_attribute("lite_tag"));
    t.set_lite_graph_tag(2);
    EXPECT_EQ(t.get_lite_graph_tag(), 2);
    EXPECT_EQ(a->get_attribute("lite_tag").as_int(), 2);
    const AIArrayPtr b = t.add_array(t.create_array("b", int8_attrs(1)));
    EXPECT_FALSE(b->has_attribute("lite_tag"));
}

TEST_F(AITensorTest, ExportRecord) {
    const auto out = std::make_shared<OutputShapes>(OutputShapes{{{nullptr, 0}, dl_shape()}});
    AITensor t = make("t", {{D::INPUT, ViewShapes{{I::DL, dl_shape()}}}, {D::OUTPUT, ViewShapes{{I::DL, out}}}},
                      T::WEIGHTS);
    const AIArrayPtr a = t.add_array(t.create_array("t", int8_attrs(1)));
    const auto rec = t.to_ir({});
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    // The order of the keys is part of the check, not just their presence.
    EXPECT_THAT(keys, ElementsAre("name", "type", "in_shapes", "out_shapes", "arrays", "id"));
    EXPECT_EQ(rec["type"], "WEIGHTS");
    EXPECT_EQ(rec["in_shapes"].size(), 1u);
    EXPECT_EQ(rec["in_shapes"][0]["shape"], nlohmann::json({1, 8, 8, 3}));
    EXPECT_EQ(rec["out_shapes"].size(), 1u);
    // Arrays are exported as ids, not as nested records.
    EXPECT_EQ(rec["arrays"], nlohmann::json({a->id()}));

    AITensor bare = make("bare");
    const auto r2 = bare.to_ir({});
    // A tensor with no shapes and no arrays still exports these keys, with empty values.
    EXPECT_TRUE(r2["in_shapes"].empty());
    EXPECT_TRUE(r2["out_shapes"].empty());
    EXPECT_TRUE(r2["arrays"].empty());
}

TEST_F(AITensorTest, DumpMessages) {
    AITensor bare = make("bare");
    EXPECT_THAT(bare.dump_messages(),
                ElementsAre("-->Tensor bare (" + std::to_string(bare.id()) + " - d-id None)", "<--"));
    bare.set_lite_graph_tag(0);  // 0 counts as no tag
    bare.set_d_id(7);
    EXPECT_THAT(bare.dump_messages(),
                ElementsAre("-->Tensor bare (" + std::to_string(bare.id()) + " - d-id 7)", "<--"));

    // Model-view shapes only: no generated-code lines; output side only: no input line.
    const AIShapePtr s = dl_shape();
    const auto out = std::make_shared<OutputShapes>(OutputShapes{{{nullptr, 1}, s}});
    // The C output map exists but is empty, so it adds no line to the dump.
    AITensor t = make("t", {{D::OUTPUT, ViewShapes{{I::DL, out}, {I::C, std::make_shared<OutputShapes>()}}}});
    t.set_lite_graph_tag(3);
    const AIArrayPtr a = t.add_array(t.create_array("t", int8_attrs(1)));
    const AIArrayPtr b = t.add_array(t.create_array("u", int8_attrs(2)));
    std::vector<std::string> want = {
        "-->Tensor t (" + std::to_string(t.id()) + " - d-id None)",
        "Lite graph tag is 3",
        "Output shapes: {(None, 1): " + to_string(*s) + "}",
    };
    // Each array adds its own messages in binding order, after the shape lines and before the
    // closing mark.
    for (const auto& arr : {a, b})
        for (const auto& m : arr->dump_messages()) want.push_back(m);
    want.push_back("<--");
    EXPECT_EQ(t.dump_messages(), want);
    EXPECT_NO_THROW(t.dump());

    // With both views filled, the model view comes first and the C view gets its own prefix. There
    // is no OUTPUT direction, hence no output line.
    AITensor both = make("both", {{D::INPUT, ViewShapes{{I::DL, s}, {I::C, c_shape()}}}});
    EXPECT_THAT(both.dump_messages(),
                ElementsAre(StartsWith("-->Tensor both"), "Input shapes: " + to_string(*s),
                            "C Input shapes: " + to_string(*c_shape()), "<--"));
}

}  // namespace
}  // namespace unity_test_ai_tensor
