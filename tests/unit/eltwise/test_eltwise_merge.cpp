// The merge of a float element-wise chain into one custom layer: what the layer's record holds,
// the C text of its function, and the chains that stay as they are.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/exceptions.hpp"
#include "irs/objects/layers/eltwise/eltwise_merge.hpp"
#include "unit/eltwise/eltwise_fixture.hpp"

namespace corvane::eltwise_test {
namespace unity_test_eltwise_merge {
namespace {

AILayerFactory& standard() { return const_cast<AILayerFactory&>(AILayerFactory::standard()); }

// Eight channels, so that a constant of eight values fits a layer elementwise and is refused for
// its size alone, not for a shape mismatch.
AIShapePtr bc8() { return shape({1, 8}, {AIShapeMap::BATCH, AIShapeMap::CH}); }

AILayerPtr activation(const std::string& name, const std::string& kind, AIFormatPtr fmt) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::NON_LINEARITY;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("nonlinearity", Value(kind));
    d.formats.insert_or_assign("in_0", fmt);
    d.formats.insert_or_assign("out_0", fmt);
    d.shapes.input_dl = {bc8()};
    d.shapes.output_dl = {bc8()};
    return AILayerFactory::standard().create_layer(std::move(d));
}

// All ports share one format and one shape, also where a one-element constant feeds a port; the
// size of a constant is taken from the constant, not from these shapes.
std::shared_ptr<Eltwise> op(const std::string& operation, const std::string& name, AIFormatPtr fmt) {
    auto l = eltwise(operation, name);
    for (const char* k : {"in_0", "in_1", "out_0"}) l->set_format(k, fmt);
    l->set_shapes({bc8(), bc8()}, Direction::INPUT);
    l->set_shapes({bc8()}, Direction::OUTPUT);
    return l;
}

// a, b -> first(a, b) -> middle -> last(middle, k) or last(k, middle) -> reader; last is the output.
struct Chain {
    // The struct holds its own pointers to the layers, so a test can still ask the graph about a
    // layer after the merge has removed it.
    AIGraph g;
    std::shared_ptr<StandInLayer> a, b, reader;
    std::shared_ptr<Eltwise> first, last;
    AILayerPtr middle, k;
};
// The defaults give the chain that merges. A test changes one argument at a time: the activation,
// the last operation, the constant's size, the format of every layer, or the side of the constant.
std::unique_ptr<Chain> chain(const std::string& middle_kind, const std::string& last_op, const NdArray& k_values,
                             AIFormatPtr fmt = f32(), bool k_left = false) {
    auto c = std::make_unique<Chain>();
    c->a = producer("a", fmt);
    c->b = producer("b", fmt);
    c->reader = producer("reader", fmt);
    c->first = op("add", "first", fmt);
    c->middle = activation("middle", middle_kind, fmt);
    c->last = op(last_op, "last", fmt);
    c->k = constant("k", k_values, fmt);
    c->g.add_layer(c->a);
    c->g.add_layer(c->b);
    c->g.add_layer(c->k);
    c->g.add_layer(c->first, {{c->a, 0}, {c->b, 0}});
    c->g.add_layer(c->middle, {{c->first, 0}});
    // The order of this list is the port order, so k_left puts the constant on port 0. For a
    // subtraction that decides between k - middle and middle - k.
    c->g.add_layer(c->last, k_left ? std::vector<LayerOutput>{{c->k, 0}, {c->middle, 0}}
                                   : std::vector<LayerOutput>{{c->middle, 0}, {c->k, 0}});
    c->g.add_layer(c->reader, {{c->last, 0}});
    // The last layer is a network output as well as the reader's input, so a merge has to move
    // both roles to the new layer.
    c->g.set_output_layers(std::vector<LayerOutput>{{c->last, 0}});
    return c;
}

// Unwraps a list value into plain strings, so that operand names can be compared in one
// expectation.
std::vector<std::string> texts(const Value& v) {
    std::vector<std::string> out;
    for (const Value& x : v.as_list()) out.push_back(x.as_string());
    return out;
}

TEST(EltwiseMerge, AFloatChainBecomesOneCustomLayerHoldingEveryOperationAndConstant) {
    auto c = chain("relu", "mul", NdArray::full({1}, 2.0, DType::Float32));
    // The result is true only when the graph was changed; the last argument becomes the name of
    // the generated C function.
    ASSERT_TRUE(eltwise_merge::merge_chain(c->g, *c->first, standard(), "ai_custom_fn_0"));
    // a, b, the merged layer and the reader: the chain and its constant are gone.
    ASSERT_EQ(c->g.size(), 4u);
    // The merged layer is new, so it is reached through its reader. It takes the name of the last
    // layer of the chain, whose result it now produces.
    const AILayerPtr merged = c->g.get_predecessor_layers(c->reader.get()).at(0);
    EXPECT_EQ(merged->get_name(), "last");
    EXPECT_TRUE(merged->is_eltwise());
    EXPECT_EQ(merged->get_attribute("operation").as_string(), "custom");
    // The inputs stay in the order of the first layer's operands, which is what ties in0 to a and
    // in1 to b in the function.
    EXPECT_EQ(c->g.get_predecessor_layers(merged.get()), (std::vector<AILayerPtr>{c->a, c->b}));
    // The output list must name the new layer; an entry left on the old one would point outside
    // the graph.
    EXPECT_EQ(c->g.get_output_layers(), (std::vector<LayerOutput>{{merged, 0}}));
    const ValueMap& rec = *merged->get_subgraph();
    const ValueList& nodes = rec.at("node").as_list();
    ASSERT_EQ(nodes.size(), 3u);
    // Operands are named by origin: in for inputs, t for the results of earlier steps, k for
    // constants. With a = 1 and b = 2 the steps give t0 = 3, relu t1 = 3 and t2 = 3 * 2 = 6; with
    // b = -3 the relu yields 0 and so does the product.
    const std::vector<std::pair<std::string, std::vector<std::string>>> want{
        {"add", {"in0", "in1"}}, {"relu", {"t0"}}, {"mul", {"t1", "k0"}}};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i].as_map().at("op_type").as_string(), want[i].first);
        EXPECT_EQ(texts(nodes[i].as_map().at("input")), want[i].second);
    }
    ASSERT_EQ(rec.at("initializer").as_list().size(), 1u);
    // The constant is stored as one number in the record, since the layer that held it has left
    // the graph.
    EXPECT_EQ(rec.at("initializer").as_list()[0].as_map().at("float_data").as_double(), 2.0);
    // The text is made from the merged layer alone. Constants are printed with ten significant
    // digits, enough to read back the same float32. The last line searched for is the loop over
    // buffers: a step of 0 would reuse one operand value for all elements, a step of 1 walks
    // along.
    const std::string text = eltwise_merge::custom_function_c_text(*merged);
    for (const char* line : {"static ai_float ai_custom_fn_0(ai_float in0, ai_float in1) {",
                             "const ai_float k0 = 2.000000000e+00f;", "const ai_float t0 = (in0 + in1);",
                             "const ai_float t1 = (t0 > 0.0f ? t0 : 0.0f);", "const ai_float t2 = (t1 * k0);",
                             "return t2;", "o[i] = ai_custom_fn_0(x[i * a_step], y[i * b_step]);"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// A constant on the left of a subtraction stays there; a float "mod" is the floor modulo in C
// (a - floor(a / b) * b), never the integer operator.
TEST(EltwiseMerge, OperandOrderAndTheFloatModulo) {
    // The final argument puts the constant on port 0, so the subtraction must come out as k0 - t1;
    // swapping the operands would flip the sign of the result.
    auto c = chain("sigmoid", "sub", NdArray::full({1}, 1.5, DType::Float32), f32(), true);
    ASSERT_TRUE(eltwise_merge::merge_chain(c->g, *c->first, standard(), "ai_custom_fn_1"));
    const AILayerPtr merged = c->g.get_predecessor_layers(c->reader.get()).at(0);
    const std::string text = eltwise_merge::custom_function_c_text(*merged);
    EXPECT_NE(text.find("const ai_float t1 = ai_sigmoidf(t0);"), std::string::npos) << text;
    EXPECT_NE(text.find("const ai_float t2 = (k0 - t1);"), std::string::npos) << text;

    // The two modulos differ for negative values. With t1 = -0.5 and k0 = 0.75, floor(-0.67) is -1
    // and the result is -0.5 + 0.75 = 0.25, whereas a remainder that truncates would give -0.5.
    auto m = chain("tanh", "mod", NdArray::full({1}, 0.75, DType::Float32));
    ASSERT_TRUE(eltwise_merge::merge_chain(m->g, *m->first, standard(), "ai_custom_fn_2"));
    const std::string mod = eltwise_merge::custom_function_c_text(*m->g.get_predecessor_layers(m->reader.get()).at(0));
    EXPECT_NE(mod.find("const ai_float t2 = (t1 - floorf(t1 / k0) * k0);"), std::string::npos) << mod;
    // The whole text is searched, because the C operator % does not accept floats and would stop
    // the generated code from compiling.
    EXPECT_EQ(mod.find('%'), std::string::npos) << mod;
}

// What cannot be one float function changes nothing: quantised formats, a constant of more than
// one value, an activation without a C form, a step whose result another layer also reads.
TEST(EltwiseMerge, ChainsThatCannotBeMergedStayAsTheyAre) {
    // The unique_ptr makes a case movable but not copyable, which is why the list is filled with
    // push_back and not from an initialiser list.
    struct Case {
        const char* what;
        std::unique_ptr<Chain> c;
        std::string refusal;
    };
    std::vector<Case> cases;
    // Every layer of this chain has the qs8 format, so the refusal already comes from the first
    // layer, before any later step matters.
    cases.push_back({"quantised", chain("relu", "mul", NdArray::full({1}, 2.0, DType::Float32), qs8(0.1, 0)), "not float32"});
    // The middle activation has no C form: the chain ends at the first layer.
    cases.push_back({"gelu", chain("gelu", "mul", NdArray::full({1}, 2.0, DType::Float32)), "nothing to merge"});
    {
        auto c = chain("relu", "mul", NdArray::full({1}, 2.0, DType::Float32));
        auto other = producer("other", f32());
        // The second reader needs the sum itself. If the addition were folded into a function, its
        // result would exist only inside that function and this layer would lose its input.
        c->g.add_layer(other, {{c->first, 0}});
        cases.push_back({"the first result read twice", std::move(c), "nothing to merge"});
    }
    for (Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::size_t before = k.c->g.size();
        // The refusal text is checked apart from the merge result, so a chain turned down for the
        // wrong reason fails too.
        EXPECT_EQ(eltwise_merge::refusal(k.c->g, *k.c->first), k.refusal);
        EXPECT_FALSE(eltwise_merge::merge_chain(k.c->g, *k.c->first, standard(), "ai_custom_fn_0"));
        // An unchanged size alone could hide a replacement of one layer by another, so the first
        // layer's presence and its operation are checked as well.
        EXPECT_EQ(k.c->g.size(), before);
        EXPECT_TRUE(k.c->g.contains(k.c->first));
        EXPECT_EQ(k.c->first->get_attribute("operation").as_string(), "add");
    }
    // A constant of eight values: the multiplication stays, the addition and the relu merge.
    auto c = chain("relu", "mul", NdArray::full({8}, 2.0, DType::Float32));
    // The chain is cut where it stops being mergeable rather than given up. The function covers
    // two steps, and the multiplication with its constant remains and reads the merged layer on
    // port 0.
    ASSERT_TRUE(eltwise_merge::merge_chain(c->g, *c->first, standard(), "ai_custom_fn_0"));
    EXPECT_TRUE(c->g.contains(c->last));
    EXPECT_TRUE(c->g.contains(c->k));
    const AILayerPtr merged = c->g.get_predecessor_layers(c->last.get()).at(0);
    EXPECT_EQ(merged->get_subgraph()->at("node").as_list().size(), 2u);
}

// Activations that feed an operand of the first layer and nothing else join the function ahead
// of it: the merged layer reads their inputs. Cases: a tanh then a sigmoid on the left operand
// with the chain after the layer; a lone activation on the right operand and no chain after it
// (the layer itself is the last); activations that also feed another layer or the network's
// output, or that feed both operands, stay.
TEST(EltwiseMerge, ActivationsAheadOfTheFirstLayerJoinItsFunction) {
    auto c = chain("relu", "mul", NdArray::full({1}, 2.0, DType::Float32));
    // a -> tanh -> sigmoid -> first (left operand).
    auto tanh = activation("tanh_a", "tanh", f32());
    auto sig = activation("sig_a", "sigmoid", f32());
    // The direct edge from a has to go first: port 0 of the first layer takes one input, and the
    // sigmoid is connected to it below.
    c->g.remove_edge_order(c->a.get(), c->first.get(), {0, 0}, true);
    c->g.add_layer(tanh, {{c->a, 0}});
    c->g.add_layer(sig, {{tanh, 0}});
    // This puts the sigmoid on output 0 to port 0, the place a had, so the left operand is now
    // sigmoid(tanh(a)).
    c->g.add_edge(sig.get(), c->first.get(), 0, 0);
    // An empty refusal means that the merge may go ahead.
    ASSERT_EQ(eltwise_merge::refusal(c->g, *c->first), "");
    ASSERT_TRUE(eltwise_merge::merge_chain(c->g, *c->first, standard(), "ai_custom_fn_3"));
    EXPECT_FALSE(c->g.contains(tanh));
    EXPECT_FALSE(c->g.contains(sig));
    const AILayerPtr merged = c->g.get_predecessor_layers(c->reader.get()).at(0);
    // The merged layer reads a directly again, because the tanh and the sigmoid now run inside its
    // function.
    EXPECT_EQ(c->g.get_predecessor_layers(merged.get()), (std::vector<AILayerPtr>{c->a, c->b}));
    const ValueList& nodes = merged->get_subgraph()->at("node").as_list();
    // Steps ahead of the first layer are named by operand and position: p0_0 is the first step on
    // operand 0 and p0_1 the second. The t numbering still starts at the first layer, so the steps
    // after it keep the names they have without a prefix.
    const std::vector<std::pair<std::string, std::vector<std::string>>> want{
        {"tanh", {"in0"}}, {"sigmoid", {"p0_0"}}, {"add", {"p0_1", "in1"}}, {"relu", {"t0"}}, {"mul", {"t1", "k0"}}};
    ASSERT_EQ(nodes.size(), want.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i].as_map().at("op_type").as_string(), want[i].first) << i;
        EXPECT_EQ(texts(nodes[i].as_map().at("input")), want[i].second) << i;
    }
    const std::string text = eltwise_merge::custom_function_c_text(*merged);
    for (const char* line : {"const ai_float p0_0 = ai_tanhf(in0);", "const ai_float p0_1 = ai_sigmoidf(p0_0);",
                             "const ai_float t0 = (p0_1 + in1);"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

    // b -> exp -> first (right operand), nothing after the layer but its reader.
    AIGraph g;
    // A separate graph, because here nothing follows the first layer: one activation ahead of it
    // has to be enough for a merge.
    auto a = producer("a", f32()), b = producer("b", f32()), reader = producer("reader", f32());
    auto e = activation("exp_b", "exp", f32());
    auto first = op("sub", "first", f32());
    g.add_layer(a);
    g.add_layer(b);
    g.add_layer(e, {{b, 0}});
    // The exp is on port 1, so its step is called p1_0 and the function must compute in0 - p1_0,
    // in that order.
    g.add_layer(first, {{a, 0}, {e, 0}});
    g.add_layer(reader, {{first, 0}});
    ASSERT_TRUE(eltwise_merge::merge_chain(g, *first, standard(), "ai_custom_fn_4"));
    const AILayerPtr lone = g.get_predecessor_layers(reader.get()).at(0);
    // With no chain after it the first layer is also the last, so the merged layer has its name.
    EXPECT_EQ(lone->get_name(), "first");
    EXPECT_EQ(g.get_predecessor_layers(lone.get()), (std::vector<AILayerPtr>{a, b}));
    EXPECT_NE(eltwise_merge::custom_function_c_text(*lone).find("const ai_float t0 = (in0 - p1_0);"), std::string::npos);
    // a, b, the merged layer and the reader are left; the exp has gone into the function.
    EXPECT_EQ(g.size(), 4u);

    // Each edit gives the activation's result a use that the function could not serve, or uses it
    // on both sides. Without the activation only a single operation is left, and there is nothing
    // to merge it with.
    struct Kept {
        const char* what;
        std::function<void(AIGraph&, const AILayerPtr& act, const AILayerPtr& first)> edit;
    };
    const std::vector<Kept> kept{
        {"the activation also feeds another layer",
         [](AIGraph& k, const AILayerPtr& act, const AILayerPtr&) { k.add_layer(producer("other", f32()), {{act, 0}}); }},
        {"the activation is the network's output",
         [](AIGraph& k, const AILayerPtr& act, const AILayerPtr&) { k.set_output_layers(std::vector<LayerOutput>{{act, 0}}); }},
        {"the activation feeds both operands",
         [](AIGraph& k, const AILayerPtr& act, const AILayerPtr& f) {
             // The left producer is looked up before its edge is removed; then the activation
             // takes port 0 in addition to port 1, so both operands read the same tensor.
             const AILayerPtr left = k.get_predecessor_layers(f.get()).at(0);
             k.remove_edge_order(left.get(), f.get(), {0, 0}, true);
             k.add_edge(act.get(), f.get(), 0, 0);
         }},
    };
    for (const Kept& kcase : kept) {
        SCOPED_TRACE(kcase.what);
        AIGraph k;
        auto ka = producer("a", f32()), kb = producer("b", f32()), kr = producer("reader", f32());
        auto act = activation("exp_b", "exp", f32());
        auto kf = op("add", "first", f32());
        k.add_layer(ka);
        k.add_layer(kb);
        k.add_layer(act, {{kb, 0}});
        k.add_layer(kf, {{ka, 0}, {act, 0}});
        k.add_layer(kr, {{kf, 0}});
        kcase.edit(k, act, kf);
        // Counted after the edit, since one of the edits adds a layer of its own.
        const std::size_t before = k.size();
        EXPECT_EQ(eltwise_merge::refusal(k, *kf), "nothing to merge");
        EXPECT_FALSE(eltwise_merge::merge_chain(k, *kf, standard(), "ai_custom_fn_5"));
        EXPECT_EQ(k.size(), before);
        EXPECT_TRUE(k.contains(act));
    }
}

// One computed input (its other operand a scalar constant, or the same tensor twice): the chain
// becomes one custom activation of that input, its function of one operand.
TEST(EltwiseMerge, AChainOfOneInputBecomesACustomActivation) {
    struct Case {
        const char* what;
        std::string operation, kind;
        int constant_port;  // -1: the input twice
        std::vector<std::pair<std::string, std::vector<std::string>>> nodes;
        std::string line;
    };
    const std::vector<Case> cases{
        {"constant on the right", "add", "relu", 1, {{"add", {"in0", "k0"}}, {"relu", {"t0"}}}, "const ai_float t0 = (in0 + k0);"},
        {"constant on the left", "sub", "sigmoid", 0, {{"sub", {"k0", "in0"}}, {"sigmoid", {"t0"}}},
         "const ai_float t0 = (k0 - in0);"},
        {"the input twice", "mul", "tanh", -1, {{"mul", {"in0", "in0"}}, {"tanh", {"t0"}}}, "const ai_float t0 = (in0 * in0);"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AIGraph g;
        auto a = producer("a", f32()), reader = producer("reader", f32());
        // The constant is built for every case but joins the graph only where a port is given;
        // otherwise it would be an extra layer and upset the count of three.
        auto k = constant("k", NdArray::full({1}, 0.25, DType::Float32), f32());
        auto first = op(c.operation, "first", f32());
        auto act = activation("act", c.kind, f32());
        g.add_layer(a);
        if (c.constant_port >= 0) g.add_layer(k);
        // Both ports start on a, and the constant then replaces one of them. Port 0 gives {k, a},
        // hence k0 - in0; with -1 nothing is replaced and the operation reads a twice.
        std::vector<LayerOutput> ins{{a, 0}, {a, 0}};
        if (c.constant_port >= 0) ins[static_cast<std::size_t>(c.constant_port)] = {k, 0};
        g.add_layer(first, ins);
        g.add_layer(act, {{first, 0}});
        g.add_layer(reader, {{act, 0}});
        ASSERT_EQ(eltwise_merge::refusal(g, *first), "");
        ASSERT_TRUE(eltwise_merge::merge_chain(g, *first, standard(), "ai_custom_fn_6"));
        // a, the merged activation and the reader.
        EXPECT_EQ(g.size(), 3u);
        const AILayerPtr merged = g.get_predecessor_layers(reader.get()).at(0);
        EXPECT_EQ(merged->get_name(), "act");
        // With a single computed input the result is an activation and not an element-wise layer:
        // the word "custom" is under "nonlinearity", and "fn" holds the function's name.
        EXPECT_EQ(merged->get_type_enum(), AILayerType::NON_LINEARITY);
        EXPECT_EQ(merged->get_attribute("nonlinearity").as_string(), "custom");
        EXPECT_EQ(merged->get_attribute("fn").as_string(), "ai_custom_fn_6");
        // An input read on both ports appears once here, and once as in0 in the record, while the
        // node itself lists in0 twice.
        EXPECT_EQ(g.get_predecessor_layers(merged.get()), (std::vector<AILayerPtr>{a}));
        const ValueMap& rec = *merged->get_subgraph();
        EXPECT_EQ(texts(rec.at("input")), (std::vector<std::string>{"in0"}));
        const ValueList& nodes = rec.at("node").as_list();
        ASSERT_EQ(nodes.size(), c.nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            EXPECT_EQ(nodes[i].as_map().at("op_type").as_string(), c.nodes[i].first) << i;
            EXPECT_EQ(texts(nodes[i].as_map().at("input")), c.nodes[i].second) << i;
        }
        // The initializer list exists even without a constant and is then empty, so the lookup
        // does not throw.
        EXPECT_EQ(rec.at("initializer").as_list().size(), c.constant_port >= 0 ? 1u : 0u);
        const std::string text = eltwise_merge::custom_function_c_text(*merged);
        // The function keeps two parameters although it uses one. The second is cast to void so
        // that a C compiler does not warn about an unused parameter.
        for (const std::string& line : {std::string("static ai_float ai_custom_fn_6(ai_float in0, ai_float unused_operand) {"),
                                        std::string("(void)unused_operand;"), c.line})
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }

    // What changes nothing: a lone operation with a constant, a constant of eight values or one
    // another layer also reads, two constants.
    struct Kept {
        const char* what;
        std::function<void(AIGraph&, const AILayerPtr& first, const AILayerPtr& act, const AILayerPtr& k)> edit;
        NdArray k;
        std::string refusal;
    };
    const std::vector<Kept> kept{
        {"no chain after it",
         [](AIGraph& g, const AILayerPtr&, const AILayerPtr& act, const AILayerPtr&) { g.remove_layer(act.get(), true); },
         NdArray::full({1}, 0.25, DType::Float32), "nothing to merge"},
        {"a constant of eight values", [](AIGraph&, const AILayerPtr&, const AILayerPtr&, const AILayerPtr&) {},
         NdArray::full({8}, 0.25, DType::Float32), "the first layer reads a constant that is not one float read by it alone"},
        {"a constant read twice",
         [](AIGraph& g, const AILayerPtr&, const AILayerPtr&, const AILayerPtr& k) { g.add_layer(producer("other", f32()), {{k, 0}}); },
         NdArray::full({1}, 0.25, DType::Float32), "the first layer reads a constant that is not one float read by it alone"},
        {"two constants",
         [](AIGraph& g, const AILayerPtr& first, const AILayerPtr&, const AILayerPtr&) {
             // k2 takes the place of a on port 0 while k stays on port 1, so the first layer has
             // no computed input left that a function could take.
             auto k2 = constant("k2", NdArray::full({1}, 2.0, DType::Float32), f32());
             g.add_layer(k2);
             const AILayerPtr left = g.get_predecessor_layers(first.get()).at(0);
             g.remove_edge_order(left.get(), first.get(), {0, 0}, true);
             g.add_edge(k2.get(), first.get(), 0, 0);
         },
         NdArray::full({1}, 0.25, DType::Float32), "the first layer reads two constants"},
    };
    for (const Kept& kcase : kept) {
        SCOPED_TRACE(kcase.what);
        AIGraph g;
        auto a = producer("a", f32()), reader = producer("reader", f32());
        auto k = constant("k", kcase.k, f32());
        auto first = op("add", "first", f32());
        auto act = activation("act", "relu", f32());
        g.add_layer(a);
        g.add_layer(k);
        // The constant is on port 1 here, which leaves port 0 to the computed input; the
        // two-constants edit relies on this when it frees port 0.
        g.add_layer(first, {{a, 0}, {k, 0}});
        g.add_layer(act, {{first, 0}});
        g.add_layer(reader, {{act, 0}});
        // The edit has to come before the size is taken, because it may add or remove layers
        // itself; only changes made by the merge should count.
        kcase.edit(g, first, act, k);
        const std::size_t before = g.size();
        EXPECT_EQ(eltwise_merge::refusal(g, *first), kcase.refusal);
        EXPECT_FALSE(eltwise_merge::merge_chain(g, *first, standard(), "ai_custom_fn_7"));
        EXPECT_EQ(g.size(), before);
        EXPECT_TRUE(g.contains(first));
        // A merged layer would carry "custom" somewhere; that the operation is still "add" shows
        // the layer was not altered in place.
        EXPECT_EQ(first->get_attribute("operation").as_string(), "add");
    }
}

}  // namespace
}  // namespace unity_test_eltwise_merge
}  // namespace corvane::eltwise_test
