/*
 * Exercises the base layer object through small concrete test classes: construction checks,
 * attribute and format maps, merging, default sub-graphs, quantization queries, graph tensors,
 * shapes and the batch-of-one rewrite. Most tests build a description with desc(), turn it into a
 * layer through make_layer or plain(), then compare results or the exact text of the raised error.
 * Wider rules are laid out as tables of cases run by one loop. Attribute maps, parameter records
 * and formats sit behind shared pointers, so several checks compare pointers to prove sharing
 * rather than equal content. The final test takes its layers from the standard factory, to reach
 * the axis check in real layer classes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "irs/objects/ai_layer_type.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/elements_padding.hpp"
#include "irs/objects/labels.hpp"
#if __has_include("passes/ai_pass_type.hpp")
#include "passes/ai_pass_type.hpp"
#endif
#include "utilities/nd_array.hpp"

namespace corvane {
namespace {

// A concrete layer whose parameter names and declarations a test chooses.
class TestLayer : public testing_support::StandInLayer {
public:
    TestLayer(AILayerDescription d, std::vector<std::string> mandatory, ValueMap optional,
              std::vector<std::string> params = {})
        : StandInLayer(std::move(d), std::move(mandatory), std::move(optional)) {
        // The names arrive after the base constructor has returned. The format key tests depend on
        // these names, so they can pass only if the check of the formats runs later than this
        // body.
        param_names = std::move(params);
    }
    std::vector<int> get_independent_formats_idx(Direction d) const override {
        return _all_independent_formats(d);
    }
    // The count is fixed whatever the shapes are, so ComplexityAndEquivalence can tell the 42 that
    // comes from this hook from the name and id that get_complexity adds to the map.
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override {
        ValueMap m;
        m.insert_or_assign(std::string(labels::N_MACC), 42);
        return m;
    }
};

// A class with C implementation variants of its own.
#define TEST_CONV_CIMPL(X) X(NONE) X(BINARY)
// This enum and the next one share the spellings NONE and BINARY in the same positions, which lets
// a test offer a member that looks right but belongs to the wrong class.
CORVANE_AI_ENUM(TestConvCImpl, TEST_CONV_CIMPL)
#define TEST_OTHER_CIMPL(X) X(NONE) X(BINARY) X(FLOAT)
CORVANE_AI_ENUM(TestOtherCImpl, TEST_OTHER_CIMPL)

class TestConv : public TestLayer {
public:
    using CImplementations = TestConvCImpl;
    using TestLayer::TestLayer;
    // Has to be overridden along with the alias: the alias is resolved at compile time, so code
    // holding a plain AILayer learns of the accepted enum only through this virtual call.
    std::type_index c_implementations_type() const override { return typeid(CImplementations); }
    // This text replaces each TYPE_NAME in a layer's name and opens the quantization scheme, hence
    // the expected "conv_1_conv" and "conv_is8os8" further down.
    std::string get_type_name() const override { return "conv"; }
};

// The default type explains why the expected error texts speak of a "layer of type Conv2D" even
// where the test has nothing to do with convolutions.
AILayerDescription desc(std::string name, AILayerType type = AILayerType::CONV_2D) {
    AILayerDescription d;
    d.name = std::move(name);
    d.layer_type = type;
    return d;
}

// Declares neither mandatory nor optional attributes. Construction then accepts any attribute key,
// as the last row of the AttributeDeclarations table checks.
std::shared_ptr<TestLayer> plain(const std::string& name, std::vector<std::string> params = {}) {
    return make_layer<TestLayer>(desc(name), std::vector<std::string>{}, ValueMap{}, std::move(params));
}

AIFormatPtr q8(std::vector<double> scale) {
    // Sized before scale is moved away in the next statement, as its length could not be relied on
    // afterwards. Each scale gets one zero point: {1.0, inf} yields two zeros.
    std::vector<AIZeroPoint> zeros(scale.size(), AIZeroPoint(0));
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, std::move(scale), std::move(zeros),
                                      AIQuantizerType::UNIFORM);
}

// ---------------------------------------------------------------- layer types

TEST(AILayerTypeTest, OrderValuesAndDisplayNames) {
    const auto members = ai_enum_members<AILayerType>();
    // A new layer type changes this count, the size of the text set at the end, and the first
    // value that to_string must refuse.
    ASSERT_EQ(members.size(), 83u);
    EXPECT_EQ(members.front(), AILayerType::ARGMINMAX);
    EXPECT_EQ(members[4], AILayerType::ARRAYFEATUREEXTRACTOR);
    EXPECT_EQ(members.back(), AILayerType::SCATTER_ELEMENTS);
    struct Case {
        AILayerType t;
        std::size_t bit;
        const char* text;
    };
    // The bit column is the position of the single set bit in the type's value, from 0 for the
    // first member to 82 for the last of the 83. The text has to be spelled out because the
    // enumerator does not determine it: SUVIFETH displays as "TimeDelay" and NON_LINEARITY as
    // "Nonlinearity".
    const Case cases[] = {
        {AILayerType::ARGMINMAX, 0, "ArgMinMax"},
        {AILayerType::CONV_2D, 7, "Conv2D"},
        {AILayerType::LSTM, 32, "LSTM"},
        {AILayerType::MATMUL, 33, "MatMul"},
        {AILayerType::NON_LINEARITY, 34, "Nonlinearity"},
        {AILayerType::GATHER_ND, 18, "GatherND"},
        {AILayerType::SOFTMAX_CROSSENTROPY_LOSS_GRAD, 53, "SoftmaxCrossEntropyLossGrad"},
        {AILayerType::IN_PLACE_ACCUMULATORV2, 24, "InPlaceAccumulatorV2"},
        {AILayerType::SUVIFETH, 61, "TimeDelay"},
        {AILayerType::SVM_REGRESSOR, 59, "SVMRegressor"},
        {AILayerType::TOPK, 63, "TopK"},
        {AILayerType::TRANSPOSE, 64, "Transpose"},
        {AILayerType::RELU_GRAD, 72, "ReluGrad"},
        {AILayerType::REVERSE_SEQUENCE, 73, "ReverseSequence"},
        {AILayerType::DET, 74, "Det"},
        {AILayerType::TFIDF_VECTORIZER, 75, "TfIdfVectorizer"},
        {AILayerType::GRID_SAMPLE, 76, "GridSample"},
        {AILayerType::ROI_ALIGN, 77, "RoiAlign"},
        {AILayerType::MAX_UNPOOL, 78, "MaxUnpool"},
        {AILayerType::DFT, 79, "DFT"},
        {AILayerType::CUMSUM, 80, "CumSum"},
        {AILayerType::KEPT_STATE, 81, "KeptState"},
        {AILayerType::SCATTER_ELEMENTS, 82, "ScatterElements"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(c.t), c.text);
        auto v = ai_layer_type_value(c.t);
        // Together with the bit test this pins the whole value. Testing the bit alone would also
        // pass for a value with further bits set.
        EXPECT_EQ(v.count(), 1u);
        EXPECT_TRUE(v.test(c.bit)) << c.text;
        // Closes the round trip from type to text and back, which can work only while no two types
        // share a text.
        EXPECT_EQ(ai_layer_type_from_display_name(c.text), c.t);
    }
    // A type has two text forms: the enumerator's spelling, given here, and the display name
    // "Conv2D" that to_string returns.
    EXPECT_EQ(ai_enum_name(AILayerType::CONV_2D), "CONV_2D");
    // One past the last bit in the table, 82, so this is the nearest value that names no type. It
    // must raise an error rather than return some text.
    EXPECT_THROW(to_string(static_cast<AILayerType>(83)), AssertionError);
    // Every display name is unique, so text forms identify types.
    std::set<std::string> texts;
    for (auto t : members) texts.insert(to_string(t));
    // A set drops duplicates, so 83 entries are left only if no two members gave the same text.
    EXPECT_EQ(texts.size(), 83u);
}

// ---------------------------------------------------------------- extra elements

TEST(ElementsPaddingTest, ValidAndRefusedCounts) {
    struct Case {
        std::int64_t padded, allocated;
        bool ok, truth;
    };
    // The accepted rows are those with 0 <= padded <= allocated: (5, 5) passes, (2, 0) and (0, -1)
    // do not. The truth value is false for (0, 0) but true for (0, 4), so allocated room counts
    // even when nothing is padded.
    const Case cases[] = {
        {0, 0, true, false}, {1, 1, true, true},   {0, 4, true, true},   {0, 2, true, true},
        {5, 5, true, true},  {2, 0, false, false}, {3, 1, false, false}, {-1, 0, false, false},
        {-2, -1, false, false}, {0, -1, false, false},
    };
    for (const auto& c : cases) {
        // Doubled braces are how fmt prints a literal brace. The same text serves as the expected
        // str() of an accepted pair and as the tail of the error for a refused one, for example
        // {'padded': 2, 'allocated': 0}.
        const std::string text = fmt::format("{{'padded': {}, 'allocated': {}}}", c.padded, c.allocated);
        if (c.ok) {
            ElementsPadding p(c.padded, c.allocated);
            EXPECT_EQ(static_cast<bool>(p), c.truth) << text;
            EXPECT_EQ(p.str(), text);
            EXPECT_EQ(p.get_allocated(), c.allocated);
        } else {
            try {
                ElementsPadding p(c.padded, c.allocated);
                // Reached only if the constructor did not throw. Without it, a wrongly accepted
                // pair would leave the try block quietly and the case would pass.
                ADD_FAILURE() << "accepted " << text;
            } catch (const AssertionError& e) {
                EXPECT_EQ(e.message(), "[ElementsPadding]: wrong args passed: " + text);
            }
        }
    }
    EXPECT_EQ(ElementsPadding().str(), "{'padded': 0, 'allocated': 0}");
}

// ---------------------------------------------------------------- constructor

std::string construction_error(AILayerDescription d, std::vector<std::string> mandatory, ValueMap optional,
                               std::vector<std::string> params = {}) {
    // The built layer is dropped at once, as just the outcome matters. An empty result means
    // success, so tables can keep good and bad cases in one column. Other exception types are not
    // caught here and fail the calling test.
    try {
        make_layer<TestLayer>(std::move(d), std::move(mandatory), std::move(optional), std::move(params));
    } catch (const AssertionError& e) {
        return e.message();
    }
    return "";
}

TEST(AILayerConstructorTest, AttributeDeclarations) {
    auto attrs = [](std::initializer_list<const char*> keys) {
        auto m = std::make_shared<ValueMap>();
        // The value 1 is filler: the declaration check looks at the names.
        for (const char* k : keys) m->insert_or_assign(k, 1);
        return m;
    };
    ValueMap opt_b;
    // As a declaration the key is what counts; a none value still makes "b" an allowed attribute.
    opt_b.insert_or_assign("b", Value());
    struct Case {
        ValueMapPtr attributes;
        std::vector<std::string> mandatory;
        ValueMap optional;
        std::string error;
    };
    // A null attribute map must count as an empty one, so the first row reports the missing "a".
    // In the second row "a" is present and "c" is neither mandatory nor optional, which makes it
    // the offender.
    const Case cases[] = {
        {nullptr, {"a"}, {}, "a not set for layer of type Conv2D"},
        {attrs({"a", "c"}), {"a"}, opt_b, "Unexpected attribute c in layer of type Conv2D"},
        {attrs({"a", "b"}), {"a"}, opt_b, ""},
        {attrs({"x", "y"}), {}, {}, ""},  // no declarations: anything goes
    };
    for (const auto& c : cases) {
        AILayerDescription d = desc("l");
        d.attributes = c.attributes;
        EXPECT_EQ(construction_error(d, c.mandatory, c.optional), c.error);
    }
    // Optional names become a map to none; the defaults are not copied into the attributes.
    auto l = make_layer<TestLayer>(desc("l"), std::vector<std::string>{},
                                   [] {
                                       ValueMap m;
                                       m.insert_or_assign("b", Value());
                                       m.insert_or_assign("c", 3);
                                       return m;
                                   }());
    EXPECT_EQ(l->_optional_attributes().keys(), (std::vector<std::string>{"b", "c"}));
    EXPECT_FALSE(l->is_attribute("c"));
}

TEST(AILayerConstructorTest, FormatKeys) {
    struct Case {
        const char* key;
        bool ok;
    };
    // A key is valid as in_, out_, c_in_ or c_out_ followed by one whole integer, or as the exact
    // name of a parameter. So "in_-1" passes because -1 is an integer, "in_1_2" fails because
    // "1_2" is not, and "weights_0" fails although "weights" is declared.
    const Case cases[] = {
        {"in_0", true},  {"out_0", true}, {"c_in_1", true}, {"c_out_2", true}, {"in_-1", true},
        {"weights", true}, {"in0", false}, {"in_x", false}, {"out_", false},  {"in_1_2", false},
        {"weights_0", false},
    };
    for (const auto& c : cases) {
        AILayerDescription d = desc("l");
        d.formats.insert_or_assign(c.key, AIFormat::get_default_float32());
        const std::string err = construction_error(d, {}, {}, {"weights"});
        EXPECT_EQ(err, c.ok ? "" : std::string("Unexpected format name ") + c.key) << c.key;
    }
}

TEST(AILayerConstructorTest, ParamFormatsAreRenamedOnlyFromParamZero) {
    auto f0 = q8({0.5});
    auto f1 = q8({0.25});
    {
        AILayerDescription d = desc("l");
        d.formats.insert_or_assign("in_0", AIFormat::get_default_float32());
        d.formats.insert_or_assign("param_0", f0);
        d.formats.insert_or_assign("param_1", f1);
        auto l = make_layer<TestLayer>(std::move(d), std::vector<std::string>{}, ValueMap{},
                                       std::vector<std::string>{"weights", "bias"});
        // The i-th parameter name replaces param_<i>, so param_0 becomes "weights" and param_1
        // becomes "bias". The expected order is that of insertion with "in_0" still in front,
        // which a sorted map would not give.
        EXPECT_EQ(l->_formats().keys(), (std::vector<std::string>{"in_0", "weights", "bias"}));
        // Compares pointers: the rename moves the format object to its new key without making
        // another one.
        EXPECT_EQ(l->get_format("bias"), f1);
    }
    {
        // A missing param_<i> is refused before any key moves.
        AILayerDescription d = desc("l");
        // Once param_0 is present, each declared parameter needs its own numbered entry. There are
        // two names here but only index 0 is supplied.
        d.formats.insert_or_assign("param_0", f0);
        EXPECT_EQ(construction_error(d, {}, {}, {"weights", "bias"}), "Unexpected format name param_1");
    }
    {
        AILayerDescription d = desc("l");
        d.formats.insert_or_assign("param_1", f1);
        auto l = make_layer<TestLayer>(std::move(d), std::vector<std::string>{}, ValueMap{},
                                       std::vector<std::string>{"weights", "bias"});
        // With no param_0 the rename is not attempted, so the key stays as given. It is not
        // refused either, although the declared names are "weights" and "bias".
        EXPECT_TRUE(l->has_format("param_1"));
    }
}

TEST(AILayerConstructorTest, NameParamsShapesAndDefaults) {
    // The placeholder occurs twice, so a replacement that stopped after the first match would fail
    // the name check below.
    AILayerDescription d = desc("TYPE_NAME_1_TYPE_NAME");
    auto arr = std::make_shared<NdArray>();
    auto record = std::make_shared<ValueMap>();
    record->insert_or_assign("values", arr);
    // Parameters may come as a bare array or as a finished record. The bare array is wrapped into
    // a new record under the key "values", while the record is kept by pointer, so later changes
    // to it are seen by the layer.
    d.params = {ParamEntry(Value(arr)), ParamEntry(record)};
    d.shapes.input_dl = {std::make_shared<AIShape>(AIShape{1, 4, 4, 3})};
    auto l = make_layer<TestConv>(std::move(d), std::vector<std::string>{}, ValueMap{});
    EXPECT_EQ(l->get_name(), "conv_1_conv");
    ASSERT_EQ(l->get_params().size(), 2u);
    EXPECT_EQ(l->get_params()[0]->keys(), (std::vector<std::string>{"values"}));
    EXPECT_EQ(l->get_params()[1], record);  // the record itself
    EXPECT_EQ(l->get_shapes(Direction::INPUT).size(), 1u);
    // Asking for a view that was never set gives an empty list, not an error. Only the input
    // shapes of the default view were supplied.
    EXPECT_TRUE(l->get_shapes(Direction::OUTPUT, Implementation::C).empty());
    EXPECT_TRUE(l->get_weight_shapes(Implementation::DL).empty());
    EXPECT_EQ(l->get_selected_internal_apis(), ApiType::LEGACY);
    EXPECT_EQ(l->get_internal_apis(), (std::vector<ApiType>{ApiType::LEGACY}));
    EXPECT_EQ(l->_graph(), nullptr);
    EXPECT_FALSE(l->_force_float());
    EXPECT_FALSE(l->get_order().has_value());
    EXPECT_TRUE(l->class_info().lite_apis().empty());

    // A wrapped layer needs a time-distributed wrapper.
    AILayerDescription w = desc("w");
    w.wrapped_layer = l;
    // The type objected to is that of the outer layer. The next case wraps the very same layer and
    // succeeds once the outer type is TIME_DISTRIBUTED.
    EXPECT_EQ(construction_error(w, {}, {}), "Invalid layer type: Conv2D");
    AILayerDescription td = desc("td", AILayerType::TIME_DISTRIBUTED);
    td.wrapped_layer = l;
    auto wrapper = make_layer<TestLayer>(std::move(td), std::vector<std::string>{}, ValueMap{});
    EXPECT_EQ(wrapper->get_wrapped_layer(), l);
    // Wrapping has a side effect on the inner layer: it is marked through its own attributes, even
    // though it was built before the wrapper existed.
    EXPECT_TRUE(l->get_attribute("is_wrapped").as_bool());
    // The wrapper answers with the wrapped layer's parameters.
    EXPECT_EQ(wrapper->get_params().size(), 2u);
}

// ---------------------------------------------------------------- bindings

TEST(AILayerBindingsTest, CImplementationNoneNeverEqualsAVariant) {
    auto conv = make_layer<TestConv>(desc("conv"), std::vector<std::string>{}, ValueMap{});
    // Before any selection the value equals the NONE of the base class and also the NONE of
    // TestConv, although these belong to different enum types.
    EXPECT_TRUE(conv->_c_implementation() == AILayer::CImplementations::NONE);
    EXPECT_FALSE(conv->_c_implementation() == TestConv::CImplementations::BINARY);
    EXPECT_TRUE(conv->_c_implementation() == TestConv::CImplementations::NONE);
    conv->_set_c_implementation(TestConv::CImplementations::BINARY);
    EXPECT_TRUE(conv->_c_implementation() == TestConv::CImplementations::BINARY);
    // A member of another class's variants is refused and the selection stays.
    EXPECT_THROW(conv->_set_c_implementation(TestOtherCImpl::FLOAT), AssertionError);
    // BINARY is spelled alike in both enums and stands second in both lists, so this refusal has
    // to rest on the enum's type. FLOAT above has no counterpart in TestConv, so it could be
    // refused by name alone.
    EXPECT_THROW(conv->_set_c_implementation(TestOtherCImpl::BINARY), AssertionError);
    EXPECT_TRUE(conv->_c_implementation() == TestConv::CImplementations::BINARY);
    // The base layer accepts only its own NONE.
    auto base = plain("base");
    EXPECT_THROW(base->_set_c_implementation(TestConv::CImplementations::BINARY), AssertionError);
    // No expectation macro is needed, since an exception thrown here would fail the test.
    base->_set_c_implementation(AILayer::CImplementations::NONE);
}

TEST(AILayerBindingsTest, LoggerReachesMergedLayersDepthFirstAndMergeCyclesAreRefused) {
    auto a = plain("a");
    auto b = plain("b");
    auto c = plain("c");
    auto d = plain("d");
    // Builds a tree two levels deep: a holds b and c, and b holds d. Because d hangs below b, it
    // shows whether a call on a goes further than its direct children.
    b->add_merged_layer(d, {});
    a->add_merged_layer(b, {});
    a->add_merged_layer(c, {});
    // An address with no object behind it, good only for storing and comparing. The layer calls in
    // this test must not log through it.
    auto* logger = reinterpret_cast<Logger*>(std::uintptr_t{0x40});
    a->set_logger(logger);
    for (const auto& l : {a, b, c, d}) EXPECT_EQ(l->get_logger(), logger) << l->get_name();
    // Calling without an argument clears the logger, and the reset has to travel down the tree
    // like the assignment did.
    a->set_logger();
    EXPECT_EQ(d->get_logger(), nullptr);

    // d would contain a, which contains d: refused, nothing merged.
    EXPECT_THROW(d->add_merged_layer(a, {}), AssertionError);
    EXPECT_THROW(a->add_merged_layer(a, {}), AssertionError);
    EXPECT_TRUE(d->get_merged_layers().empty());
    // Two entries stand for b and c, the layers merged directly into a. A listing that also went
    // down to d would have three.
    EXPECT_EQ(a->get_merged_types(), (std::vector<std::string>{"Conv2D", "Conv2D"}));
}

TEST(AILayerBindingsTest, MergedLayerTakesOverAttributesAndIdentifier) {
    AILayerDescription dc = desc("conv");
    dc.original_id = 5;
    auto conv = make_layer<TestLayer>(std::move(dc), std::vector<std::string>{}, ValueMap{},
                                      std::vector<std::string>{"weights"});
    AILayerDescription dn = desc("relu", AILayerType::NON_LINEARITY);
    dn.original_id = 9;
    dn.attributes = std::make_shared<ValueMap>();
    dn.attributes->insert_or_assign("nonlinearity", "relu");
    auto nl = make_layer<TestLayer>(std::move(dn), std::vector<std::string>{}, ValueMap{},
                                    std::vector<std::string>{"slope"});
    // The list names the attributes to take over. "alpha" is not set on the merged layer at this
    // point, and naming it is still accepted.
    conv->add_merged_layer(nl, {"nonlinearity", "alpha"});
    EXPECT_EQ(conv->get_attribute("nonlinearity"), Value("relu"));
    // The merged layer shares the attribute map of the layer it was merged into.
    conv->set_attribute("alpha", 0.5);
    EXPECT_EQ(nl->get_attribute("alpha"), Value(0.5));
    // While merged, the layer answers with the identifier of the layer it absorbed, 9 in place of
    // its own 5.
    EXPECT_EQ(conv->get_original_id(), 9);
    // The merged layer's names go behind the layer's own, so the positions of the existing
    // parameters do not shift.
    EXPECT_EQ(conv->get_param_names(), (std::vector<std::string>{"weights", "slope"}));
    conv->remove_merged_layer(nl);
    // The layer's own identifier has to survive the merge somewhere, or removal could not bring
    // the 5 back.
    EXPECT_EQ(conv->get_original_id(), 5);
    EXPECT_TRUE(conv->get_merged_layers().empty());
}

// ---------------------------------------------------------------- hooks and accessors

TEST(AILayerHooksTest, GraphDefaultSubgraph) {
    auto l = plain("add");
    auto x = plain("x");
    auto y = plain("y");
    // The node takes its inputs from the names of the given layers and uses this layer's own name
    // both as node name and as output.
    auto g1 = l->get_graph_default(Value("Add"), {x, y});
    EXPECT_EQ(Value(*g1).repr(),
              "{'initializer': [], 'node': [{'op_type': 'Add', 'name': 'add', 'input': ['x', 'y'], "
              "'output': ['add']}]}");
    // The default is built for the caller and not stored on the layer. That is why the second call
    // returns a different map with equal content.
    EXPECT_EQ(l->get_subgraph(), nullptr);
    auto g2 = l->get_graph_default(Value("Add"), {x, y});
    EXPECT_NE(g1, g2);
    EXPECT_EQ(*g1, *g2);

    // A stored sub-graph with an empty node list gains the node once.
    auto stored = std::make_shared<ValueMap>();
    stored->insert_or_assign("initializer", ValueList{Value("w")});
    stored->insert_or_assign("node", ValueList{});
    l->set_subgraph(stored);
    EXPECT_EQ(l->get_graph_default(Value("Mul"), {}), stored);
    // The node list is no longer empty, so the operator and inputs of this call are ignored and
    // the Mul node from the first call stays.
    EXPECT_EQ(l->get_graph_default(Value("Sub"), {x}), stored);
    EXPECT_EQ(stored->at("node").as_list().size(), 1u);
    EXPECT_EQ(stored->at("node").as_list()[0].as_map().at("op_type"), Value("Mul"));
}

TEST(AILayerHooksTest, AttributesAndFormatsAreSharedNotCopied) {
    auto l = plain("l");
    l->_attributes().insert_or_assign("axis", 1);
    EXPECT_EQ(l->get_attribute("axis"), Value(1));
    // Any default turns the error off, even a none value. Formats differ: there a null default
    // still counts as no default.
    EXPECT_EQ(l->get_attribute("missing", Value()), Value());
    try {
        l->get_attribute("missing");
        ADD_FAILURE();
    } catch (const AssertionError& e) {
        // The message lists the keys present at that moment, so this check has to come before
        // "axis" is popped.
        EXPECT_EQ(e.message(), "l of type Conv2D has not parameter missing. Available parameters are ['axis']");
    }
    EXPECT_EQ(l->pop_attribute("axis"), Value(1));
    try {
        l->pop_attribute("axis");
        ADD_FAILURE();
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.message(), "l of type Conv2D has no attribute axis");
    }
    EXPECT_EQ(l->pop_attribute("axis", 7), Value(7));

    // Two layers sharing one attribute map after a merge see each other's changes.
    auto other = plain("other");
    other->share_attributes(l->attributes_handle());
    l->set_attribute("k", 2);
    EXPECT_EQ(other->get_attribute("k"), Value(2));

    l->set_format("out_0", q8({0.5}));
    // Keys set later go through the same kind of name check as those given at construction, and a
    // null format is refused even under a valid key.
    EXPECT_THROW(l->set_format("in0", q8({0.5})), AssertionError);
    EXPECT_THROW(l->set_format("in_0", nullptr), AssertionError);
    try {
        l->get_format("in_3");
        ADD_FAILURE();
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.message(), "in_3 not found in l");
    }
    EXPECT_EQ(l->get_formats("out").size(), 1u);
    EXPECT_THROW(l->get_format("in_3", nullptr), AssertionError);  // a null default is no default
    // Both sides are pointers, so this also relies on get_default_float32 handing out the same
    // object on each call.
    EXPECT_EQ(l->get_format("in_3", AIFormat::get_default_float32()), AIFormat::get_default_float32());
    EXPECT_EQ(l->out_type(), l->get_format("out_0"));
    // Without an "out_0" format the output type falls back to the default float instead of raising
    // an error.
    EXPECT_EQ(plain("f")->out_type(), AIFormat::get_default_float32());
}

TEST(AILayerHooksTest, ComplexityAndEquivalence) {
    AILayerDescription d = desc("c");
    d.original_id = 3;
    auto l = make_layer<TestLayer>(std::move(d), std::vector<std::string>{}, ValueMap{});
    // No count gives no record at all, which is distinct from a record holding a number. A
    // negative count is an error.
    EXPECT_FALSE(l->_to_complexity(std::nullopt).has_value());
    EXPECT_EQ(Value(*l->_to_complexity(7)).repr(), "{'n_macc': 7}");
    EXPECT_THROW(l->_to_complexity(-1), AssertionError);
    auto s = std::make_shared<AIShape>(AIShape{1, 2});
    // The map from the _get_complexity hook comes first, then the layer's name and its original id
    // are appended.
    EXPECT_EQ(Value(*l->get_complexity({s}, {s})).repr(), "{'n_macc': 42, 'layer_name': 'c', 'layer_id': 3}");
    // The hook of TestLayer returns a count for any shapes, so this empty answer is decided
    // outside it, from the missing input shapes.
    EXPECT_FALSE(l->get_complexity({}, {s}).has_value());
    // The base answer is false even for the layer itself, so equivalence cannot be taken for
    // granted from identity.
    EXPECT_FALSE(l->is_equivalent(*l));
    // Names and values are paired by position and written like C designated initializers.
    EXPECT_EQ(l->_render_scalar({"a", "b"}, {"1", "2"}), (std::vector<std::string>{".a = 1", ".b = 2"}));
    EXPECT_EQ(l->_render_shape_4d({"s"}, {{1, 2, 3, 4}}),
              (std::vector<std::string>{".s = AI_SHAPE_INIT(4, 1, 2, 3, 4)"}));
}

// ---------------------------------------------------------------- format-fixing checks

TEST(AILayerHooksTest, IntegerScheme) {
    auto fmt = [](AIFormatType t, std::vector<double> scale, std::vector<AIZeroPoint> zero) {
        return std::make_shared<AIFormat>(t, 8, std::move(scale), std::move(zero), AIQuantizerType::UNIFORM);
    };
    struct Case {
        AIFormatPtr weights, in0;
        std::optional<std::string> scheme;
    };
    // The first two letters describe the weights and the next two the input: S or U for the sign,
    // then S for a zero point of 0 and A for any other one in these rows. Signed weights with zero
    // 0 and a signed input with zero -3 give "SSSA". Two weight scales add "_CH". If either side
    // is float there is no scheme.
    const Case cases[] = {
        {fmt(AIFormatType::SIGNED, {0.5}, {0}), fmt(AIFormatType::SIGNED, {0.1}, {-3}), "SSSA"},
        {fmt(AIFormatType::SIGNED, {0.5, 0.25}, {0, 0}), fmt(AIFormatType::UNSIGNED, {0.1}, {0}), "SSUS_CH"},
        {fmt(AIFormatType::UNSIGNED, {0.5}, {128}), fmt(AIFormatType::UNSIGNED, {0.1}, {128}), "UAUA"},
        {AIFormat::get_default_float32(), fmt(AIFormatType::SIGNED, {0.1}, {0}), std::nullopt},
        {fmt(AIFormatType::SIGNED, {0.5}, {0}), AIFormat::get_default_float32(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto l = plain("l", {"weights"});
        l->set_format("weights", c.weights);
        l->set_format("in_0", c.in0);
        EXPECT_EQ(l->_get_integer_scheme(), c.scheme);
        // The generated-code formats take over once "c_in_0" exists.
        l->set_format("c_in_0", c.in0);
        // The lookup does not fall back to "weights" once it has switched to the generated-code
        // formats. That holds for the float rows too, which gave an empty answer just before and
        // now raise an error.
        EXPECT_THROW(l->_get_integer_scheme(), AssertionError);  // no "c_weights"
    }
}

TEST(AILayerHooksTest, QuantSchemeAndFormatsSignature) {
    auto q = [](int bits) {
        return std::make_shared<AIFormat>(AIFormatType::SIGNED, bits, std::vector<double>{0.5},
                                          std::vector<AIZeroPoint>{0}, AIQuantizerType::UNIFORM);
    };
    auto conv = make_layer<TestConv>(desc("c"), std::vector<std::string>{}, ValueMap{},
                                     std::vector<std::string>{"weights", "bias"});
    conv->set_shapes({std::make_shared<AIShape>(AIShape{1, 4})}, Direction::INPUT);
    conv->set_format("in_0", q(8));
    conv->set_format("out_0", q(8));
    conv->set_format("weights", q(8));
    conv->set_format("bias", q(32));
    // TestConv's type name is "conv": no weight part.
    EXPECT_EQ(conv->get_quant_scheme(), "conv_is8os8");
    auto dense = make_layer<TestLayer>(desc("d", AILayerType::DENSE), std::vector<std::string>{}, ValueMap{},
                                       std::vector<std::string>{"weights"});
    dense->set_format("in_0", q(8));
    dense->set_format("out_0", AIFormat::get_default_float32());
    EXPECT_THROW(dense->get_quant_scheme(), AssertionError);  // no weights format
    dense->set_format("weights", q(4));
    // A float is written f32, so a signed 8-bit input, a float output and signed 4-bit weights
    // give "is8", "of32" and "ws4".
    EXPECT_EQ(dense->get_quant_scheme(), "dense_is8of32ws4");
    const AIFormat boolean(AIFormatType::BOOL, 8);
    try {
        // A format passed in wins over the stored one: the layer still holds its signed 4-bit
        // weights, yet the error names the boolean format.
        dense->get_quant_scheme("", nullptr, nullptr, &boolean);
        ADD_FAILURE();
    } catch (const NotImplementedError& e) {
        EXPECT_EQ(e.message(), "Quantization scheme with weight format " + boolean.str() + " is not supported");
    }
    // With false passed, the text ends in "wxx" although both weights and bias formats are set.
    EXPECT_EQ(conv->get_formats_signature(false),
              "i" + q(8)->get_short_name() + "o" + q(8)->get_short_name() + "wxx");
}

TEST(AILayerFormatFixTest, InfiniteScales) {
    const double inf = std::numeric_limits<double>::infinity();
    const auto f32 = AIFormat::get_default_float32();
    auto shape = [](std::initializer_list<std::int64_t> v) {
        const std::size_t n = v.size();
        ShapeMap m = AIShape::build_shape_map(n, false, true);
        return std::make_shared<AIShape>(ShapeValues(v), m);
    };
    struct Case {
        const char* name;
        AIFormatPtr in0, out0, bias, weights;
        AIShapePtr bias_shape, weights_shape;
        // True means there is an infinite scale that can be repaired, false that nothing needs
        // repair. An infinity that cannot be repaired raises an error instead of answering false.
        std::optional<bool> answer;  // none: ValueError
        const char* error;
    };
    // One infinite scale among several is enough, as in {1.0, inf}. It is repairable for a
    // parameter whose shape has one axis, but not with two axes, with none, or on an input or
    // output. Only positive infinity counts: the last row has -inf and NaN and still answers
    // false.
    const Case cases[] = {
        {"all float", f32, f32, f32, f32, shape({4}), shape({2, 2}), false, ""},
        {"inf input", q8({inf}), f32, f32, f32, shape({4}), shape({2, 2}), std::nullopt,
         "Inf in scale of I/O tensor of l"},
        {"inf output", f32, q8({1.0, inf}), f32, f32, shape({4}), shape({2, 2}), std::nullopt,
         "Inf in scale of I/O tensor of l"},
        {"fixable bias", f32, f32, q8({1.0, inf}), f32, shape({4}), shape({2, 2}), true, ""},
        {"weights with two axes", f32, f32, f32, q8({inf}), shape({4}), shape({2, 2}), std::nullopt,
         "Inf in scale of weights tensor of l"},
        {"fixable then unfixable", f32, f32, q8({inf}), q8({inf}), shape({4}), shape({2, 2}), std::nullopt,
         "Inf in scale of weights tensor of l"},
        {"no axis", f32, f32, q8({inf}), f32, std::make_shared<AIShape>(), shape({2, 2}), std::nullopt,
         "Inf in scale of bias tensor of l"},
        {"negative inf and nan", q8({-inf, std::nan("")}), f32, q8({-inf}), f32, shape({4}), shape({2, 2}),
         false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AILayerDescription d = desc("l");
        d.shapes.input_dl = {shape({1, 4})};
        d.shapes.weight_dl.insert_or_assign("bias", c.bias_shape);
        d.shapes.weight_dl.insert_or_assign("weights", c.weights_shape);
        d.formats.insert_or_assign("in_0", c.in0);
        // This infinity is present in each row, so the rows expecting true or false also prove
        // that inputs past the single input shape are skipped.
        d.formats.insert_or_assign("in_1", q8({inf}));  // beyond the input shapes: not looked at
        d.formats.insert_or_assign("out_0", c.out0);
        d.formats.insert_or_assign("bias", c.bias);
        d.formats.insert_or_assign("weights", c.weights);
        // The bias comes before the weights in this list. In the row "fixable then unfixable" the
        // repairable bias must not end the search, or the error for the weights would be missed.
        auto l = make_layer<TestLayer>(std::move(d), std::vector<std::string>{}, ValueMap{},
                                       std::vector<std::string>{"bias", "weights"});
        if (c.answer) {
            EXPECT_EQ(l->_formats_can_be_fixed(), *c.answer);
        } else {
            try {
                l->_formats_can_be_fixed();
                ADD_FAILURE() << "no error";
            } catch (const ValueError& e) {
                EXPECT_EQ(e.message(), c.error);
            }
        }
    }
    EXPECT_THROW(plain("p")->_optimize_formats_fixer(), AssertionError);
}

TEST(AILayerTensorsTest, IoTensorsArraysAndNextInfo) {
    AINetwork net("net");
    auto g = net.add_graph(nullptr, "main", true);
    auto in = plain("in");
    auto w = plain("w");
    auto l = plain("l");
    auto next = plain("next");
    g->add_layer(in);
    g->add_layer(w);
    // The layer is fed by two others, and the tensor on each edge is of a different kind:
    // activations from the first, weights from the second.
    g->add_layer(l, {{in, 0}, {w, 0}});
    g->add_layer(next, {{l, 0}});
    auto tensor = [&](const std::string& name, AITensor::TYPES kind, int arrays, int bits) {
        TensorShapes shapes;
        ViewShapes in_views;
        // The shape is stored only in the C view of the tensor's input side, which is where
        // next_info below has to find it.
        in_views.insert_or_assign(Implementation::C, std::make_shared<AIShape>(ShapeValues{2, 4}, ShapeMap{AIShapeMap::W, AIShapeMap::CH}));
        shapes.insert_or_assign(Direction::INPUT, in_views);
        auto t = g->create_tensor(name, shapes, kind);
        for (int i = 0; i < arrays; ++i) {
            ArrayAttributes attrs;
            auto f = bits == 32 ? AIFormat::get_default_float32()
                                : std::make_shared<AIFormat>(AIFormatType::SIGNED, bits, std::vector<double>{0.5},
                                                             std::vector<AIZeroPoint>{0}, AIQuantizerType::UNIFORM);
            attrs.insert_or_assign("fmt", ArrayAttr(f));
            attrs.insert_or_assign("elements", ArrayAttr(4));
            // The array gets the name passed here plus a suffix, so the first array of tensor "y"
            // ends up as "y0_array".
            t->add_array(t->create_array(name + std::to_string(i), std::move(attrs)));
        }
        return t;
    };
    auto t_in = tensor("x", AITensor::TYPES::ACTIVATIONS, 1, 32);
    auto t_w = tensor("k", AITensor::TYPES::WEIGHTS, 1, 8);
    auto t_out = tensor("y", AITensor::TYPES::ACTIVATIONS, 2, 16);
    g->add_tensor(in, l, t_in);
    g->add_tensor(w, l, t_w);
    g->add_tensor(l, next, t_out);

    auto [ins, outs] = l->get_io_tensors(*g);
    // Without an explicit set of kinds the weights tensor is left out, although it arrives on an
    // input edge just like the activations.
    EXPECT_EQ(ins, (std::vector<AITensorPtr>{t_in}));
    EXPECT_EQ(outs, (std::vector<AITensorPtr>{t_out}));
    auto both = l->get_io_tensors(*g, AILayer::TensorKinds{AITensor::TYPES::ACTIVATIONS, AITensor::TYPES::WEIGHTS});
    // Widening the set of kinds brings the weights tensor in, and the tensors keep the order in
    // which the edges were given.
    EXPECT_EQ(both.first, (std::vector<AITensorPtr>{t_in, t_w}));
    EXPECT_EQ(l->get_weights_tensors(*g), (std::vector<AITensorPtr>{t_w}));
    EXPECT_TRUE(l->get_scratch_tensors(*g).empty());
    auto [ain, aout] = l->get_io_arrays(*g);
    EXPECT_EQ(ain.size(), 1u);
    ASSERT_EQ(aout.size(), 2u);
    EXPECT_EQ(aout[0]->get_name(), "y0_array");

    const auto [shape, bytes] = l->next_info(*g, *aout[1]);
    // The arrays of this tensor are 16 bits wide, which makes 2 bytes per element.
    EXPECT_EQ(bytes, 2);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->get_values(), (ShapeValues{2, 4}));
    // This layer is the end of the chain and has no successor to describe, which is reported as an
    // IndexError.
    EXPECT_THROW(next->next_info(*g, *aout[0]), IndexError);
}

TEST(AILayerShapesTest, OpenEntriesAreFilledFromTheGraphTensors) {
    AINetwork net("net");
    auto g = net.add_graph(nullptr, "main", true);
    auto a = plain("a");
    auto l = plain("l");
    auto b = plain("b");
    g->add_layer(a);
    // The same producer is used twice, so one tensor feeds input positions 0 and 1 and the
    // position has to be part of any lookup.
    g->add_layer(l, {{a, 0}, {a, 0}});
    g->add_layer(b, {{l, 0}});
    // The layer finds its tensors through this pointer. It is a raw pointer, so the graph has to
    // outlive its use by the layer.
    l->set_graph(g.get());
    auto s_in0 = std::make_shared<AIShape>(AIShape{1, 3});
    auto s_in1 = std::make_shared<AIShape>(AIShape{1, 5});
    auto s_out = std::make_shared<AIShape>(AIShape{1, 8});
    auto consumers = std::make_shared<OutputShapes>();
    // Shapes are keyed by consumer and input position, which lets one tensor be seen as {1, 3} at
    // position 0 and as {1, 5} at position 1.
    consumers->set({l.get(), 0}, s_in0);
    consumers->set({l.get(), 1}, s_in1);
    TensorShapes in_shapes;
    ViewShapes out_view;
    out_view.insert_or_assign(Implementation::DL, consumers);
    in_shapes.insert_or_assign(Direction::OUTPUT, out_view);
    auto t_in = g->create_tensor("x", in_shapes, AITensor::TYPES::ACTIVATIONS);
    TensorShapes out_shapes;
    ViewShapes in_view;
    in_view.insert_or_assign(Implementation::DL, s_out);
    // The directions are those of the tensor: its input side is where the producer writes, so this
    // shape answers for the output of the layer l.
    out_shapes.insert_or_assign(Direction::INPUT, in_view);
    auto t_out = g->create_tensor("y", out_shapes, AITensor::TYPES::ACTIVATIONS);
    g->add_tensor(a, l, t_in);
    g->add_tensor(a, l, t_in);
    g->add_tensor(l, b, t_out);

    auto stored = std::make_shared<AIShape>(AIShape{9, 9});
    // A null entry marks an open position. One of them is enough to make the getter consult the
    // graph for the whole list.
    l->set_shapes({stored, nullptr}, Direction::INPUT);
    l->set_shapes({nullptr}, Direction::OUTPUT);
    // Bound by reference, so it is compared before the later set_shapes calls, which may change
    // the list behind it.
    const ShapeList& ins = l->get_shapes(Direction::INPUT);
    // Every position whose tensor gives a shape is taken from it, the stored one included.
    EXPECT_EQ(ins, (ShapeList{s_in0, s_in1}));
    EXPECT_EQ(l->get_shapes(Direction::OUTPUT), (ShapeList{s_out}));
    // Lists without open entries are returned as stored.
    l->set_shapes({stored, stored}, Direction::INPUT);
    EXPECT_EQ(l->get_shapes(Direction::INPUT), (ShapeList{stored, stored}));

    // A tensor that knows no shape for this consumer is an error.
    t_in->get_output_shapes(Implementation::DL)->erase({l.get(), 1});
    l->set_shapes({nullptr, nullptr}, Direction::INPUT);
    EXPECT_THROW(l->get_shapes(Direction::INPUT), AssertionError);
}

TEST(AILayerOptimizeTest, BatchOfOneRewrite) {
    using M = AIShapeMap;
    struct Case {
        const char* name;
        ShapeValues in_values;
        ShapeMap in_map;
        std::optional<Value> axis, axes;
        ShapeValues want_in;
        std::optional<Value> want_axis, want_axes;
    };
    const Case cases[] = {
        // A batch of 4: a data axis behind the batch of one, the whole tensor kept; attributes
        // on other axes untouched, one naming the batch follows its data to the new axis.
        {"batched", {4, 3}, {M::BATCH, M::CH}, axis_value(M::CH), std::nullopt, {1, 4, 3}, axis_value(M::CH),
         std::nullopt},
        {"axis on the batch", {4, 3}, {M::BATCH, M::CH}, axis_value(M::BATCH), std::nullopt, {1, 4, 3},
         axis_value(M::H), std::nullopt},
        {"batch of one", {1, 3}, {M::BATCH, M::CH}, axis_value(M::CH), std::nullopt, {1, 3}, axis_value(M::CH),
         std::nullopt},
        // No batch axis: the new leading axis shifts the attributes onto the next axis label.
        {"no batch", {8, 3}, {M::H, M::CH}, std::nullopt, Value(ValueList{axis_value(M::CH)}), {1, 8, 3},
         std::nullopt, Value(ValueList{axis_value(M::CH)})},
        {"axis on height", {8, 3}, {M::H, M::CH}, axis_value(M::H), std::nullopt, {1, 8, 3}, axis_value(M::H),
         std::nullopt},
        // A batch of one stays where it is: axes naming it (a reduction over every axis) keep
        // their labels, none moves past the last axis.
        {"every axis of a batch of one", {1, 3, 4}, {M::BATCH, M::H, M::CH}, std::nullopt,
         Value(ValueList{axis_value(M::BATCH), axis_value(M::H), axis_value(M::CH)}), {1, 3, 4}, std::nullopt,
         Value(ValueList{axis_value(M::BATCH), axis_value(M::H), axis_value(M::CH)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = plain("l");
        l->set_shapes({std::make_shared<AIShape>(c.in_values, c.in_map)}, Direction::INPUT, Implementation::DL);
        // The output gets a shape object of its own, so the rewrite has to treat both directions
        // for the two checks against want_in to hold.
        l->set_shapes({std::make_shared<AIShape>(c.in_values, c.in_map)}, Direction::OUTPUT, Implementation::DL);
        // An attribute the case leaves out is never created, so the rewrite must also cope with
        // layers lacking "axis", "axes" or both.
        if (c.axis) l->set_attribute("axis", *c.axis);
        if (c.axes) l->set_attribute("axes", *c.axes);
        // True does not mean that something changed: the rows with a batch of one return true as
        // well and keep their shape.
        EXPECT_TRUE(l->_base_optimize_add_batch_one());
        EXPECT_EQ(l->get_shapes(Direction::INPUT, Implementation::DL)[0]->get_values(), c.want_in);
        EXPECT_EQ(l->get_shapes(Direction::OUTPUT, Implementation::DL)[0]->get_values(), c.want_in);
        if (c.want_axis) {
            EXPECT_EQ(l->get_attribute("axis"), *c.want_axis);
        }
        if (c.want_axes) {
            EXPECT_EQ(l->get_attribute("axes"), *c.want_axes);
        }
    }
    // An axis the input does not have is refused before anything changes.
    auto l = plain("l");
    auto in = std::make_shared<AIShape>(ShapeValues{8, 3}, ShapeMap{M::H, M::CH});
    l->set_shapes({in}, Direction::INPUT, Implementation::DL);
    // The input's axes are H and CH, so W names nothing in it.
    l->set_attribute("axis", axis_value(M::W));
    EXPECT_THROW(l->_base_optimize_add_batch_one(), ValueError);
    // Compares pointers, so even a replacement shape with equal values would fail here.
    EXPECT_EQ(l->get_shapes(Direction::INPUT, Implementation::DL)[0], in);
}

#if __has_include("passes/ai_pass_type.hpp")
TEST(AILayerOptimizeTest, BaseProtocolKinds) {
    auto l = plain("l");
    l->set_shapes({std::make_shared<AIShape>(AIShape{1, 3})}, Direction::INPUT, Implementation::DL);
    // The input already has a batch of one and no attribute names an axis, so the rewrite has
    // nothing to offer.
    EXPECT_FALSE(l->can_be_optimized(nullptr, RewriteKind::OPT_ADD_BATCH_ONE, nullptr, nullptr, nullptr));
    l->set_attribute("axes", Value(ValueList{axis_value(AIShapeMap::BATCH)}));
    // The batch of one stays in place: naming it leaves nothing to re-label (answering true here
    // made the pass repeat the rewrite without end).
    EXPECT_FALSE(l->can_be_optimized(nullptr, RewriteKind::OPT_ADD_BATCH_ONE, nullptr, nullptr, nullptr));
    // The input now has no batch axis at all. That makes the rewrite applicable even though "axes"
    // is still set.
    l->set_shapes({std::make_shared<AIShape>(ShapeValues{3}, ShapeMap{AIShapeMap::CH})}, Direction::INPUT,
                  Implementation::DL);
    EXPECT_TRUE(l->can_be_optimized(nullptr, RewriteKind::OPT_ADD_BATCH_ONE, nullptr, nullptr, nullptr));
    l->set_shapes({std::make_shared<AIShape>(AIShape{1, 3})}, Direction::INPUT, Implementation::DL);
    l->set_shapes({std::make_shared<AIShape>(AIShape{2, 3})}, Direction::OUTPUT, Implementation::DL);
    // Removed so that the next answer can come only from the output, whose leading axis is 2 while
    // the input is back to a batch of one.
    l->pop_attribute("axes");
    EXPECT_TRUE(l->can_be_optimized(nullptr, RewriteKind::OPT_ADD_BATCH_ONE, nullptr, nullptr, nullptr));
    EXPECT_TRUE(l->can_be_optimized(nullptr, RewriteKind::OPT_FORCE_FLOAT, nullptr, nullptr, nullptr));
    EXPECT_FALSE(l->can_be_optimized(nullptr, RewriteKind::OPT_MOVE_CONVERSION, nullptr, nullptr, nullptr));
    EXPECT_TRUE(l->optimize(nullptr, RewriteKind::OPT_FORCE_FLOAT, nullptr, nullptr));
    // Here optimize does more than answer: it leaves the layer marked as forced to float.
    EXPECT_TRUE(l->is_force_float());
    EXPECT_FALSE(l->optimize(nullptr, RewriteKind::OPT_MOVE_CONVERSION, nullptr, nullptr));
    // A kind the base layer does not handle, as in the line above, answers false. The formats
    // fixer is different and raises, as the direct call to _optimize_formats_fixer does on a plain
    // layer.
    EXPECT_THROW(l->optimize(nullptr, RewriteKind::OPT_FORMATS_FIXER, nullptr, nullptr), AssertionError);
}
#endif

TEST(AILayerShapesTest, ActivationShapesAndReset) {
    auto l = plain("l");
    l->set_shapes({std::make_shared<AIShape>(ShapeValues{1, 3, 8, 8},
                                             ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H,
                                                      AIShapeMap::W})},
                  Direction::INPUT, Implementation::DL);
    l->set_shapes({std::make_shared<AIShape>(AIShape{1, 10})}, Direction::OUTPUT, Implementation::DL);
    // Fills the C view from the DL view. The input was given channel first and comes out channel
    // last, while the DL shape itself stays as it was.
    l->_set_c_activation_shapes();
    EXPECT_TRUE(l->get_shapes(Direction::INPUT, Implementation::C)[0]->is_channel_last());
    l->switch_channel_c_activation_shapes(Direction::INPUT);
    EXPECT_TRUE(l->get_shapes(Direction::INPUT, Implementation::C)[0]->is_channel_first());
    // The switch goes one way: the shape is already channel first after the first call, so a
    // repeat is an error and not a switch back.
    EXPECT_THROW(l->switch_channel_c_activation_shapes(Direction::INPUT), AssertionError);
    // This getter serves inputs and outputs; weight shapes are reached through get_weight_shapes.
    EXPECT_THROW(l->get_shapes(Direction::WEIGHT), AssertionError);

    l->set_shapes({std::make_shared<AIShape>(AIShape{2, 10})}, Direction::OUTPUT, Implementation::DL);
    // Only the output's leading value differs from the call that succeeded above, 2 in place of 1.
    EXPECT_THROW(l->_set_c_activation_shapes(), AssertionError);
    // The exported shapes are those of the DL view, so the order is still channel first although
    // the C view has been changed since.
    EXPECT_EQ(l->to_ir()["in_shapes"].dump(), R"([{"shape":[1,3,8,8],"axes":["BATCH","CH","H","W"]}])");
    EXPECT_EQ(l->to_ir()["type"], "Conv2D");
    l->reset_shapes();
    // The reset reaches both views: this line checks the DL input and the next one the C output.
    EXPECT_TRUE(l->get_shapes(Direction::INPUT).empty());
    EXPECT_TRUE(l->get_shapes(Direction::OUTPUT, Implementation::C).empty());
}

// An axis given as a position outside the first input (from the start or from the end) stops
// the layer's shapes, naming its kind, the layer, the position and the input.
TEST(AILayerShapesTest, PositionalAxesOutsideTheInputAreRefusedByName) {
    const auto in = std::make_shared<AIShape>(ShapeValues{1, 4, 9}, AIShape::build_shape_map(true, true, 3));
    struct Kind {
        AILayerType type;
        std::string name;
        ValueMap attributes;  // what the layer's construction asks beside the axis
    };
    ValueMap lp;
    lp.insert_or_assign("p", Value(2));
    lp.insert_or_assign("epsilon", Value(0.0));
    const std::vector<Kind> kinds = {{AILayerType::ARGMINMAX, "ArgMinMax", {}},
                                     {AILayerType::SPLIT, "Split", {}},
                                     {AILayerType::NORMALIZATION, "Normalization", lp},
                                     {AILayerType::TOPK, "TopK", {}}};
    // Three axes allow the positions -3 to 2, so 3 and -4 are the nearest ones outside on either
    // side.
    for (const auto& [type, kind, attributes] : kinds)
        for (const std::int64_t p : {3, -4}) {
            SCOPED_TRACE(kind + " " + std::to_string(p));
            AILayerDescription d;
            d.name = "l";
            d.layer_type = type;
            // Each round gets its own copy of the map, so the "orig_axis" written next does not
            // end up in the table or in the following round.
            d.attributes = std::make_shared<ValueMap>(attributes);
            d.attributes->insert_or_assign("orig_axis", Value(p));
            // Creating the layer succeeds despite the bad position. It can be judged only against
            // an input shape, so the error comes from compute_shapes.
            const AILayerPtr layer = AILayerFactory::standard().create_layer(std::move(d));
            EXPECT_EQ(testing_support::message_of<InvalidModelError>(
                          [&] { layer->compute_shapes(nullptr, {in}, std::nullopt); }),
                      kind + " l: axis " + std::to_string(p) + " is out of range for its input " + to_string(*in));
        }
}

}  // namespace
}  // namespace corvane
