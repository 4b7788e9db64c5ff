// The linear regressor as a matrix product: the constant operand placeholders, the rewrite and
// its pass, on graphs built from hand-made ONNX-ML LinearRegressor records.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layers/float_run.hpp"
#include "irs/objects/layers/placeholder/placeholder.hpp"
#include "passes/ai_pass_type.hpp"
#include "formats/import_calls.hpp"
#include "passes/pass_registry.hpp"
#include "unit/dense/dense_support.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/stand_in_layer.hpp"

using namespace corvane;
using namespace corvane::dense_test;
using testing_support::message_of;
using A = AIShapeMap;

namespace {

// The import call takes the node as a record whose attributes sit one level down, under "attr".
Value onnx_node(ValueMap attr) { return Value(ValueMap{{"attr", Value(std::move(attr))}}); }

// Two targets over three features: coefficients row by row, as the node lists them.
const std::vector<double> kCoefficients{0.5, -1.0, 2.0, 1.5, 0.25, -0.75};
// Unlike the coefficients, which are exact binary fractions, 0.1 and -0.2 are rounded when they
// become float32. Tests may therefore compare the coefficients directly but must round the
// expected intercepts the same way first.
const std::vector<double> kIntercepts{0.1, -0.2};

// A post_transform of "-" stands for a node without that attribute, which is a different case from
// an explicit "NONE". Without intercepts the key is missing altogether, not present with an empty
// list.
ValueMap regressor_node(std::string post_transform = "NONE", bool with_intercepts = true) {
    ValueMap attr{{"coefficients", Value(kCoefficients)}, {"targets", Value(2)}};
    if (with_intercepts) attr.insert_or_assign("intercepts", Value(kIntercepts));
    if (post_transform != "-") attr.insert_or_assign("post_transform", Value(post_transform));
    return attr;
}

// The layer the ONNX import makes of the node, as the importer completes the record.
std::shared_ptr<Gemm> regressor(const ValueMap& node, const std::string& original = "LinearRegressor") {
    // The node name "lr_1" given here becomes the prefix of the constants' names and part of the
    // activation's name in the expected wirings below.
    auto records = Gemm::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "lr_1", "LinearRegressor", onnx_node(node)});
    EXPECT_EQ(records.size(), 1u);
    AILayerDescription d = records.at(0);
    d.original_layer_type = original;
    // The id shows up in generated names and ids: the tests expect 7 on the post-transform
    // activation and 8 on the constant operands. Changing it means changing those strings too.
    d.original_id = 7;
    d.formats.insert_or_assign("in_0", f32());
    d.formats.insert_or_assign("out_0", f32());
    // Two samples of three features give two samples of two targets, in line with the 2 by 3
    // coefficients.
    d.shapes.input_dl = {bc(2, 3)};
    d.shapes.output_dl = {bc(2, 2)};
    // The cast yields null if the factory builds anything but a Gemm, and callers dereference the
    // result without a check.
    return std::dynamic_pointer_cast<Gemm>(AILayerFactory::standard().create_layer(std::move(d)));
}

// Joins the axis names with single spaces inside brackets, so two axes read "(BATCH CH)" and an
// empty list reads "()". Both overloads must give the same form, because the layout table compares
// shape maps and attribute lists against strings of one style.
std::string axes_text(const Value& v) {
    std::string out;
    for (const Value& a : v.as_list()) out += (out.empty() ? "" : " ") + a.as_string();
    return "(" + out + ")";
}

std::string axes_text(const ShapeMap& m) {
    std::string out;
    for (A a : m) out += (out.empty() ? "" : " ") + std::string(ai_enum_name(a));
    return "(" + out + ")";
}

// A run whose network is x -> lr_1 -> next, next also reading `side`; the outputs are side,
// then lr_1 (when `output`).
struct RegressorRun : testing_support::PassRun {
    // Builds the graph by hand in producer-before-consumer order. The flag two_ports makes next
    // read the product twice, around side, and output decides whether the product itself is listed
    // as a graph output.
    explicit RegressorRun(const ValueMap& node, bool two_ports = false, bool output = true) {
        context().net_type = "onnx";
        auto net = make_owned<AINetwork>("net");
        graph = net->add_graph(&context(), "main", true);
        x = testing_support::stand_in("x", AILayerType::INPUT);
        side = testing_support::stand_in("side", AILayerType::INPUT);
        next = testing_support::stand_in("next");
        lr = regressor(node);
        for (const AILayerPtr& l : std::vector<AILayerPtr>{x, side, lr, next}) l->set_context(&context());
        graph->add_layer(x);
        graph->add_layer(side);
        graph->add_layer(lr, {{x, 0}});
        // A producer's place in the list is the input port it feeds: here the product lands on
        // ports 0 and 2 with side on 1, otherwise side is on 0 and the product on 1.
        if (two_ports) graph->add_layer(next, {{lr, 0}, {side, 0}, {lr, 0}});
        else graph->add_layer(next, {{side, 0}, {lr, 0}});
        // The product's entry sits between two others, so a rewrite that appended its replacement
        // at the end, rather than putting it in place, would show up in outputs().
        std::vector<LayerOutput> outputs{{side, 0}};
        if (output) outputs.emplace_back(lr, 0);
        outputs.emplace_back(next, 0);
        graph->set_output_layers(outputs);
        ir.set_network(std::move(net));
    }
    // The rewrite through the layer's dispatch, once.
    void rewrite_once() {
        // The ASSERT macros return from the enclosing function, which is why this helper returns
        // void. A failure here ends only the helper, and the calling test goes on with its own
        // checks.
        ASSERT_TRUE(lr->can_be_optimized(graph.get(), RewriteKind::OPT_CONVERT_LINEAR_REGRESSOR, nullptr, &context(), nullptr));
        ASSERT_TRUE(lr->optimize(graph.get(), RewriteKind::OPT_CONVERT_LINEAR_REGRESSOR, &AILayerFactory::standard(), nullptr));
    }
    // The pass; the template repeats a rewrite whose check still answers true, so the tests
    // ask the check first.
    AIPassOutcome convert() {
        AIPass::clear();
        auto pass = pass_class("OptConvertLinearRegressor").create();
        pass->initialize(ir);
        // This is expected to hold even on a graph that is already converted, so an UNCHANGED
        // outcome comes from running the pass and not from skipping it.
        EXPECT_TRUE(pass->has_to_be_executed());
        return pass->exec();
    }
    // Each layer with its producers and ports: "name <- producer:out>in ...".
    std::vector<std::string> wiring() const {
        // One line per layer in the graph's own order, so a comparison covers where new layers
        // were inserted as well as their edges. A layer without producers ends in "<-", as in "x
        // <-".
        std::vector<std::string> out;
        for (const AILayerPtr& l : graph->get_layers()) {
            std::string line = l->get_name() + " <-";
            for (const auto& [p, order] : graph->get_predecessor_layers_with_ports(l))
                line += fmt::format(" {}:{}>{}", p->get_name(), order.first, order.second);
            out.push_back(line);
        }
        return out;
    }
    std::vector<std::string> outputs() const {
        std::vector<std::string> out;
        for (const auto& [l, port] : graph->get_output_layers()) out.push_back(fmt::format("{}:{}", l->get_name(), port));
        return out;
    }
    // Gives null when no layer has the name, so tests assert on the result before using it. Lookup
    // by name also finds a layer that has replaced another under the same name, which the handles
    // held below would not.
    AILayerPtr layer(const std::string& name) const {
        for (const AILayerPtr& l : graph->get_layers())
            if (l->get_name() == name) return l;
        return nullptr;
    }

    AIGraphPtr graph;
    // These handles keep pointing at the layers made in the constructor, whatever a rewrite later
    // does to the graph.
    AILayerPtr x, side, next;
    std::shared_ptr<Gemm> lr;
};

}  // namespace

TEST(LinearRegressor, IsRewrittenOnce) {
    // Once rewritten, the check answers false: a second rewrite would attach a second set of
    // constants, and the pass, which repeats while a check answers true, would never end.
    RegressorRun once(regressor_node("SOFTMAX"));
    // The direct dispatch comes first, and its wiring serves as the reference that the pass on a
    // fresh graph must reproduce.
    once.rewrite_once();
    const auto wiring = once.wiring();
    ASSERT_FALSE(once.lr->can_be_optimized(once.graph.get(), RewriteKind::OPT_CONVERT_LINEAR_REGRESSOR, nullptr,
                                           &once.context(), nullptr));
    EXPECT_EQ(once.convert(), AIPassOutcome::UNCHANGED);
    EXPECT_EQ(once.wiring(), wiring);
    // The pass on a fresh graph makes the same graph, and a second run changes nothing.
    RegressorRun fresh(regressor_node("SOFTMAX"));
    EXPECT_EQ(fresh.convert(), AIPassOutcome::SUCCESS);
    EXPECT_EQ(fresh.wiring(), wiring);
    EXPECT_EQ(fresh.convert(), AIPassOutcome::UNCHANGED);
    EXPECT_EQ(fresh.wiring(), wiring);
    // Weights absorbed into the product (its constants gone) count as rewritten too.
    RegressorRun absorbed(regressor_node("NONE"));
    // This regressor has not been rewritten and still has x as its sole producer, so the
    // parameters set here are what turns the check's answer to false.
    absorbed.lr->set_params({record(NdArray::zeros({2, 3}, DType::Float32))});
    EXPECT_FALSE(Gemm::can_convert_linear_regressor(*absorbed.lr, absorbed.graph.get(), nullptr, nullptr, nullptr));
}

TEST(LinearRegressor, CoefficientsAndInterceptsBecomeTheProductsOperands) {
    RegressorRun run(regressor_node("NONE"));
    // Taken before the rewrite so that the later comparison is between pointers: it proves the
    // attribute still holds the same array, not merely equal values.
    const NdArrayPtr own_coefficients = run.lr->get_attribute("coefficients").as_array();
    run.rewrite_once();
    // The constants go into the graph ahead of the product that reads them. Port 0 stays with x,
    // the coefficients take port 1 and the intercepts port 2, while next keeps its own port
    // numbers.
    EXPECT_EQ(run.wiring(), (std::vector<std::string>{"x <-", "side <-", "lr_1_coefficients_8 <-", "lr_1_intercepts_8 <-",
                                                      "lr_1 <- x:0>0 lr_1_coefficients_8:0>1 lr_1_intercepts_8:0>2",
                                                      "next <- side:0>0 lr_1:0>1"}));
    // No post-transform: the consumers and the outputs are those of before.
    EXPECT_EQ(run.outputs(), (std::vector<std::string>{"side:0", "lr_1:0", "next:0"}));

    // The constants in float32, with the node's values; the layer keeps its own 64-bit arrays.
    const auto coefficients = std::dynamic_pointer_cast<Placeholder>(run.layer("lr_1_coefficients_8"));
    const auto intercepts = std::dynamic_pointer_cast<Placeholder>(run.layer("lr_1_intercepts_8"));
    ASSERT_TRUE(coefficients && intercepts);
    const NdArrayPtr b = coefficients->get_value().as_array();
    const NdArrayPtr c = intercepts->get_value().as_array();
    EXPECT_EQ(b->dtype(), DType::Float32);
    EXPECT_EQ(b->shape(), (NdShape{2, 3}));
    EXPECT_EQ(b->to_doubles(), kCoefficients);
    EXPECT_EQ(c->dtype(), DType::Float32);
    EXPECT_EQ(c->shape(), (NdShape{2}));
    // The expected values pass through float32 as well, since 0.1 stored in float32 and widened
    // again no longer equals the double 0.1.
    EXPECT_EQ(c->astype(DType::Float64).to_doubles(), (NdArray::from_doubles(kIntercepts, {2}, DType::Float32)
                                                           .astype(DType::Float64)
                                                           .to_doubles()));
    EXPECT_EQ(run.lr->get_attribute("coefficients").as_array(), own_coefficients);
    EXPECT_EQ(own_coefficients->dtype(), DType::Float64);
    // The coefficients are stored as targets by features, so the second operand has to be
    // transposed: (2,3) times the transpose of (2,3) gives (2,2), one column per target.
    EXPECT_EQ(run.lr->get_attribute("transb").as_int(), 1);
    for (const auto& p : {coefficients, intercepts}) {
        EXPECT_EQ(p->get_original_id(), std::optional<std::int64_t>(8));
        EXPECT_EQ(p->get_original_layer_type(), std::optional<std::string>("LinearRegressor"));
        EXPECT_TRUE(*p->get_format("out_0") == *f32());
        // The shape set on the output and the one derived from the held value must agree, or
        // consumers would see other extents than the data has.
        EXPECT_EQ(p->get_shapes(Direction::OUTPUT).at(0)->str(), p->value_shape()->str());
    }
    EXPECT_EQ(axes_text(coefficients->value_shape()->get_shape_map()), "(BATCH CH)");
    EXPECT_EQ(axes_text(intercepts->value_shape()->get_shape_map()), "(BATCH)");

    // The product over its new operands gives the regressor's Y = X coefficients^T + intercepts
    // (numpy, float32: [[4.6, -0.45], [7.1, -4.575]]).
    auto xs = array(NdArray::from_values<float>({1, 2, 3, -1, 0.5f, 4}, {2, 3}));
    const auto y = float_run_outputs(*run.lr, {xs, b, c});
    ASSERT_EQ(y.size(), 1u);
    const std::vector<double> expected{4.6, -0.45, 7.1, -4.575};
    const std::vector<double> got = y[0].to_doubles();
    ASSERT_EQ(got.size(), expected.size());
    // The tolerance leaves room for float32 rounding, whose steps near 7.1 are about 5e-7.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-6) << i;

    // The pass finds the regressor converted and adds nothing.
    const auto before = run.wiring();
    // Asserted before the pass runs, because a check that still answered true would keep the pass
    // repeating.
    ASSERT_FALSE(Gemm::can_convert_linear_regressor(*run.lr, run.graph.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(run.convert(), AIPassOutcome::UNCHANGED);
    EXPECT_EQ(run.wiring(), before);
}

TEST(LinearRegressor, PostTransformsBecomeAnActivationThatTakesOverTheConsumers) {
    // One row per transform: the attribute text, the nonlinearity expected from it, whether an
    // axis is expected, and whether the node has intercepts.
    struct Case {
        std::string post_transform;
        std::string kind;
        bool last_axis;
        bool intercepts;
    };
    // The LOGISTIC row also leaves out the intercepts, so the product with just two operands is
    // covered here too.
    for (const Case& c : {Case{"SOFTMAX", "softmax", true, true}, Case{"LOGISTIC", "logistic", false, false},
                          Case{"SOFTMAX_ZERO", "softmax_zero", true, true}, Case{"PROBIT", "probit", false, true}}) {
        SCOPED_TRACE(c.post_transform);
        // next reads the product on its ports 0 and 2.
        RegressorRun run(regressor_node(c.post_transform, c.intercepts), true);
        run.rewrite_once();
        const std::string operands = c.intercepts ? " lr_1_coefficients_8:0>1 lr_1_intercepts_8:0>2" : " lr_1_coefficients_8:0>1";
        std::vector<std::string> wiring{"x <-", "side <-", "lr_1_coefficients_8 <-"};
        if (c.intercepts) wiring.push_back("lr_1_intercepts_8 <-");
        wiring.push_back("lr_1 <- x:0>0" + operands);
        // The activation's name combines the regressor's original id and its name, and the layer
        // stands directly behind the product and before the consumer.
        wiring.push_back("Post_transformation_7_lr_1 <- lr_1:0>0");
        // Both edges from the product move to the activation with their port numbers kept, and the
        // edge from side between them is untouched.
        wiring.push_back("next <- Post_transformation_7_lr_1:0>0 side:0>1 Post_transformation_7_lr_1:0>2");
        EXPECT_EQ(run.wiring(), wiring);
        // The product's output entry moves to the activation at its position; the others stay.
        EXPECT_EQ(run.outputs(), (std::vector<std::string>{"side:0", "Post_transformation_7_lr_1:0", "next:0"}));
        const AILayerPtr act = run.layer("Post_transformation_7_lr_1");
        ASSERT_TRUE(act);
        EXPECT_EQ(act->get_type_enum(), AILayerType::NON_LINEARITY);
        EXPECT_EQ(act->get_attribute("nonlinearity").as_string(), c.kind);
        // The fallback is a none value, so the elementwise kinds pass whether the attribute is
        // missing or is set to none.
        const Value axis = act->get_attribute("orig_axis", Value());
        if (c.last_axis) {
            // The last axis holds the targets, so a softmax normalises over the targets of each
            // sample and not over the batch.
            EXPECT_EQ(axis.as_int(), -1);
        } else {
            EXPECT_TRUE(axis.is_none()) << axis.repr();
        }
        // The activation carries the regressor's own id, while the constants carry 8.
        EXPECT_EQ(act->get_original_id(), std::optional<std::int64_t>(7));
        EXPECT_EQ(act->get_original_layer_type(), std::optional<std::string>("LinearRegressor"));
        EXPECT_TRUE(*act->get_format("in_0") == *f32());
        EXPECT_TRUE(*act->get_format("out_0") == *f32());
    }

    // A product that is no output and has no consumer: the activation hangs on it alone.
    ValueMap node = regressor_node("SOFTMAX");
    RegressorRun lone(node, false, false);
    // Removing next also takes its entry out of the graph outputs, which leaves side alone in the
    // list.
    lone.graph->remove_layer(lone.next);
    lone.rewrite_once();
    EXPECT_EQ(lone.wiring().back(), "Post_transformation_7_lr_1 <- lr_1:0>0");
    // A product that was no output does not make its activation one: the rewrite replaces an
    // existing entry and adds none.
    EXPECT_EQ(lone.outputs(), (std::vector<std::string>{"side:0"}));
}

TEST(LinearRegressor, RefusalsLeaveTheGraphAsItWas) {
    struct Case {
        std::string what;
        ValueMap node;
        std::string message;
        // Picks the expected exception type: InvalidModelError for a transform name the model got
        // wrong, AssertionError for a missing coefficients attribute.
        bool model_error;
    };
    const std::vector<Case> cases{
        {"lower-case transform", regressor_node("softmax"),
         "LinearRegressor lr_1: unknown post_transform 'softmax' (NONE, SOFTMAX, LOGISTIC, SOFTMAX_ZERO or PROBIT)", true},
        {"unknown transform", regressor_node("EXP"),
         "LinearRegressor lr_1: unknown post_transform 'EXP' (NONE, SOFTMAX, LOGISTIC, SOFTMAX_ZERO or PROBIT)", true},
        {"no coefficients", regressor_node("NONE"), "Coefficients must be defined for LinearRegression", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegressorRun run(c.node);
        // The fixture always builds a complete node, so the attribute is emptied after the import
        // to reach the rewrite's own check.
        if (!c.model_error) run.lr->set_attribute("coefficients", Value());
        const auto wiring = run.wiring();
        const auto outputs = run.outputs();
        AIGraph& graph = *run.graph;
        Gemm& lr = *run.lr;
        // The rewrite is called directly, without asking the check first, so its own validation
        // has to raise the error.
        const std::string message =
            c.model_error ? message_of<InvalidModelError>([&] { Gemm::convert_linear_regressor(lr, &graph, &AILayerFactory::standard(), nullptr); })
                          : message_of<AssertionError>([&] { Gemm::convert_linear_regressor(lr, &graph, &AILayerFactory::standard(), nullptr); });
        EXPECT_EQ(message, c.message);
        // Equal wiring and outputs show that the refusal comes before any edit. An unknown
        // transform found only after the constants were attached would leave extra layers behind.
        EXPECT_EQ(run.wiring(), wiring);
        EXPECT_EQ(run.outputs(), outputs);
    }

    // Only the exact operator name is a regressor; other products are not asked.
    for (const std::string original : {"Gemm", "MatMul", "linearregressor", "LINEARREGRESSOR"}) {
        // The attributes are those of a real regressor and just the original operator name
        // differs, so the name alone decides the answer.
        const auto g = regressor(regressor_node("NONE"), original);
        EXPECT_FALSE(Gemm::can_convert_linear_regressor(*g, nullptr, nullptr, nullptr, nullptr)) << original;
    }
    // A node that leaves out post_transform can still be converted. The null graph shows that the
    // check needs none for a layer in this state.
    EXPECT_TRUE(Gemm::can_convert_linear_regressor(*regressor(regressor_node("-")), nullptr, nullptr, nullptr, nullptr));
}

TEST(GemmPlaceholder, LayoutsByRankAndChannelOrder) {
    // The string axes is the expected layout with the batch in front, and other is the one
    // alternative layout that reads every axis as a data axis. For sizes {2, 3, 4} with channels
    // last, that is batch 2, height 3, channel 4 against height 2, width 3, channel 4.
    struct Case {
        NdShape sizes;
        bool channel_first;
        std::string axes;
        std::string other;
    };
    // Channel order alters the main layout from three axes up. With two axes it changes just the
    // alternative, and with one axis neither. A scalar has no axes to read otherwise, so its list
    // of alternatives must be empty.
    const std::vector<Case> cases{
        {{}, false, "()", ""},
        {{4}, false, "(BATCH)", "(CH)"},
        {{4}, true, "(BATCH)", "(CH)"},
        {{2, 3}, false, "(BATCH CH)", "(H CH)"},
        {{2, 3}, true, "(BATCH CH)", "(CH H)"},
        {{2, 3, 4}, false, "(BATCH H CH)", "(H W CH)"},
        {{2, 3, 4}, true, "(BATCH CH H)", "(CH H W)"},
        {{1, 2, 3, 4}, false, "(BATCH H W CH)", "(H W D CH)"},
        {{1, 2, 3, 4}, true, "(BATCH CH H W)", "(CH H W D)"},
        {{1, 2, 1, 2, 3}, false, "(BATCH H W D CH)", "(H W D E CH)"},
        {{1, 2, 1, 2, 3}, true, "(BATCH CH H W D)", "(CH H W D E)"},
    };
    const auto g = regressor(regressor_node("NONE"));
    for (const Case& c : cases) {
        SCOPED_TRACE(shape_str(c.sizes));
        // The channel order is taken from the graph passed to the call, not from the regressor, so
        // one layer serves all rows.
        AIGraph graph(c.channel_first);
        const auto data = array(NdArray::zeros(c.sizes, DType::Float32));
        const AILayerPtr p = g->_create_placeholder(data, graph, AILayerFactory::standard(), f32(), "g_w_");
        EXPECT_EQ(p->get_name(), "g_w_8");
        EXPECT_EQ(p->get_type_enum(), AILayerType::PLACEHOLDER);
        // The call returns a placeholder that is not yet in the graph; adding and connecting it is
        // left to the caller.
        EXPECT_FALSE(graph.contains(p));
        const AIShapePtr out = p->get_shapes(Direction::OUTPUT).at(0);
        EXPECT_EQ(out->get_values(), ShapeValues(c.sizes.begin(), c.sizes.end()));
        EXPECT_EQ(axes_text(out->get_shape_map()), c.axes);
        EXPECT_EQ(p->get_weight_shapes(Implementation::DL).at("out_0")->str(), out->str());
        const Value others = p->get_attribute("other_shape_maps");
        // Asserted before front() is called, which would be undefined on an empty list.
        ASSERT_EQ(others.as_list().size(), c.other.empty() ? 0u : 1u);
        if (!c.other.empty()) {
            EXPECT_EQ(axes_text(others.as_list().front()), c.other);
        }
        EXPECT_EQ(std::dynamic_pointer_cast<Placeholder>(p)->get_value().as_array(), data) << "the array itself";
    }
    AIGraph graph;
    // Six axes are one more than the widest layout in the table, and the message names the layer,
    // the operand prefix and the limit.
    EXPECT_EQ(message_of<IndexError>([&] {
                  g->_create_placeholder(array(NdArray::zeros({1, 1, 1, 1, 1, 2}, DType::Float32)), graph,
                                         AILayerFactory::standard(), f32(), "g_w_");
              }),
              "Gemm lr_1: a constant operand g_w_ of 6 axes has no layout (at most 5)");
}

// The rewritten regressor takes the road of every product with constant operands: its shapes
// follow from the constants, and it becomes a dense layer holding the regressor's weights.
TEST(LinearRegressor, TheRewrittenProductBecomesADenseLayerOfTheRegressorsWeights) {
    RegressorRun run(regressor_node("NONE"));
    run.rewrite_once();
    const auto coefficients = std::dynamic_pointer_cast<Placeholder>(run.layer("lr_1_coefficients_8"));
    const auto intercepts = std::dynamic_pointer_cast<Placeholder>(run.layer("lr_1_intercepts_8"));
    ASSERT_TRUE(coefficients && intercepts);
    // Shapes and values are both listed by input port: x, coefficients, intercepts. They must stay
    // in step with the wiring that the rewrite made.
    const ShapeList ins{bc(2, 3), coefficients->value_shape(), intercepts->value_shape()};
    // Port 0 has a null entry because x is no constant; the two others hold the arrays that the
    // dense layer takes over.
    const AILayer::ValueArrays values{nullptr, coefficients->get_value().as_array(), intercepts->get_value().as_array()};
    const auto computed = run.lr->compute_shapes(run.graph.get(), ins, values);
    ASSERT_EQ(computed.output_shapes.size(), 1u);
    EXPECT_EQ(*computed.output_shapes[0], *bc(2, 2)) << computed.output_shapes[0]->str();
    run.lr->set_shapes(ins, Direction::INPUT, Implementation::DL);
    run.lr->set_shapes(computed.output_shapes, Direction::OUTPUT, Implementation::DL);
    run.lr->set_input_values(values);
    // The record named formats for in_0 and out_0 alone, so the two ports added by the rewrite get
    // theirs here, before the dense conversion is asked.
    run.lr->set_format("in_1", f32());
    run.lr->set_format("in_2", f32());
    const auto ctx = context_for("pelmof4");
    ASSERT_TRUE(run.lr->can_be_optimized(run.graph.get(), RewriteKind::OPT_CONVERT_GEMM_DENSE, nullptr, ctx.get(), nullptr));
    ASSERT_TRUE(run.lr->optimize(run.graph.get(), RewriteKind::OPT_CONVERT_GEMM_DENSE, &test_factory(), nullptr));
    // Both constants have left the graph, and next still reads lr_1 on port 1.
    EXPECT_EQ(run.wiring(), (std::vector<std::string>{"x <-", "side <-", "lr_1 <- x:0>0", "next <- side:0>0 lr_1:0>1"}));
    // The dense layer took over the product's name, so it has to be looked up in the graph; run.lr
    // still refers to the Gemm.
    const auto dense = std::dynamic_pointer_cast<Dense>(run.layer("lr_1"));
    ASSERT_NE(dense, nullptr);
    // One unit per target, one input per feature; the weights are the node's coefficients row
    // by row, the bias its intercepts.
    EXPECT_EQ(dense->get_attribute("num_units").as_int(), 2);
    // With transb set, each row of the coefficients belongs to one target, so the rows become the
    // units (CH) and the columns the inputs (CH_IN) without any reordering.
    EXPECT_EQ(*dense->get_weight_shapes(Implementation::DL).at("weights"), AIShape({2, 3}, {A::CH, A::CH_IN}));
    EXPECT_EQ(dense->get_params().at(0)->at("values").as_array()->to_doubles(), kCoefficients);
    EXPECT_EQ(dense->get_params().at(1)->at("values").as_array()->to_doubles(),
              NdArray::from_doubles(kIntercepts, {2}, DType::Float32).to_doubles());
    EXPECT_EQ(run.outputs(), (std::vector<std::string>{"side:0", "lr_1:0", "next:0"}));
}

TEST(GemmPlaceholder, ReshapeToTheKernelsSizes) {
    const auto g = regressor(regressor_node("NONE"));
    AIGraph graph;
    const NdArray vector = NdArray::from_values<float>({1, 2, 3, 4}, {4});
    const NdArray matrix = NdArray::arange(0.0, 12.0, 1.0, DType::Float32).reshape({3, 4});
    // Both rounds expect the same results, so the reshape must work with no graph at all as well
    // as with an empty one.
    for (AIGraph* where : {static_cast<AIGraph*>(nullptr), &graph}) {
        const auto v = g->reshape_placeholder(where, where ? 2 : 0, vector, *bc(1, 4));
        // The values are widened to four axes, while the shape returned beside them names just the
        // axes in use. A vector goes to the last axis; a 3 by 4 matrix keeps its first size in
        // front and its last at the end, giving (3, 1, 1, 4).
        EXPECT_EQ(v.values->shape(), (NdShape{1, 1, 1, 4}));
        EXPECT_EQ(v.values->to_doubles(), vector.to_doubles());
        EXPECT_EQ(v.shape, AIShape({4}, {A::CH}));
        const auto m = g->reshape_placeholder(where, 1, matrix, *shape({3, 4}, {A::CH, A::CH_IN}));
        EXPECT_EQ(m.values->shape(), (NdShape{3, 1, 1, 4}));
        EXPECT_EQ(m.values->to_doubles(), matrix.to_doubles()) << "row-major order kept";
        EXPECT_EQ(m.shape, AIShape({3, 4}, {A::CH, A::CH_IN}));
    }
    EXPECT_EQ(vector.shape(), (NdShape{4})) << "the value is left as it was";
    // The target asks for five elements where the vector has four, so the reshape fails rather
    // than padding or cutting the data.
    EXPECT_EQ(message_of<ValueError>([&] { g->reshape_placeholder(nullptr, 1, vector, *bc(1, 5)); }),
              "cannot reshape array of size 4 into shape " + shape_str({1, 1, 1, 5}));
    // The element counts agree here, 2*3*4 = 24, so it is the number of axes alone that causes the
    // refusal.
    EXPECT_EQ(message_of<NotImplementedError>(
                  [&] { g->reshape_placeholder(nullptr, 1, NdArray::zeros({2, 3, 4}, DType::Float32), *bc(1, 24)); }),
              "Gemm lr_1: a constant operand of 3 axes " + shape_str({2, 3, 4}) + " for the product's kernel");
}
