// The lite layer base: each layer completes its own copy of its kernel records, the class
// table never changes, and the completed records become C calls (positional and structure
// forms).
#include <gtest/gtest.h>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_lite.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/c_lite_tag.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"
#include "unit/support/stand_in_layer.hpp"

using namespace corvane;

namespace {

// Checks that a lite layer turns table records into C text, first with tensor bindings written by
// hand and then with a binding read from a graph. The table is keyed by signature: a layer picks
// its entry, its lite_update edits the records it is handed, and the renderer resolves expressions
// such as t.in[0].shape[ch] against the binding. One entry has an argument array, rendered as a
// positional call. The other has an object with fields, rendered as a structure declaration
// followed by a call that takes its address.
const CConf& test_table() {
    static const CConf table = [] {
        CConf t = CConf::object();
        t["_dense_bn"] = {{"apis", CConf::array({CConf{
                                       {"name", "forward_lite_dense_bn"},
                                       {"args", CConf::array({"t.out[0].ptr.type(f32)", "t.in[0].ptr.type(const f32)",
                                                              "t.weight[0].ptr.type(const s1)",
                                                              "t.weight[1].ptr.type(const f32)",
                                                              "t.weight[2].ptr.type(const f32)", lite_tag("shifts"),
                                                              "t.in[0].shape[ch].type(u32)"})},
                                       {"ret", CConf::array()}}})}};
        t["_dense_struct"] = {
            {"apis", CConf::array({CConf{
                         {"name", "forward_lite_dense_if32of32wf32"},
                         {"args", CConf{{"description", "float dense"},
                                        {"fields", CConf::array({CConf::array({"output", "f32*", "t.out[0].ptr.cast"}),
                                                                 CConf::array({"input", "const f32*", "t.in[0].ptr.cast"}),
                                                                 CConf::array({"n_channel_in", "const size",
                                                                               "t.in[0].shape[ch]"}),
                                                                 CConf::array({"n_elements", "const size",
                                                                               "t.out[0].shape[h|w].prod"})})},
                                        {"formatter", "({type}*)&{name}"}}},
                         {"ret", CConf::array()}}})}};
        return t;
    }();
    return table;
}

// A lite layer whose update swaps scale and offset and binds the shift placeholder, as the
// dense layer does with a bias.
using LiteLayer = testing_support::LiteStandIn<ComputationLayer>;

// Swaps scale and offset and binds the shift placeholder to `shifts`.
std::function<void(std::vector<CConf>&)> dense_bias_update(std::string shifts) {
    // The lambda owns the shift text, so it stays usable after this function returns. It edits the
    // first record only, and the vector must not be empty because front() is called on it.
    return [shifts = std::move(shifts)](std::vector<CConf>& apis) {
        CConf& args = apis.front().at("args");
        // Structure records hold an object here and pass through unchanged; editing by position
        // makes sense only for the array form.
        if (args.is_array()) {
            // Positions count from the output: 3 is weight[1] and 4 is weight[2], so afterwards
            // weight[2] comes first. The array needs at least five entries, and a new argument
            // ahead of these two in the table would make this swap the wrong pair.
            std::swap(args[3], args[4]);
            // The placeholder is found by its tag name and not by position, so the swap does not
            // affect it.
            CLiteTag::set(args, "shifts", "v.shifts.eval(" + shifts + ").type(const u8 [])");
        }
    };
}

// Builds a DENSE layer whose key selects the table entry. A key the table lacks, or an empty one,
// gives a layer without a lite kernel, and the tests use both.
std::shared_ptr<LiteLayer> make_lite(const std::string& name, const std::string& key) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::DENSE;
    return testing_support::make_stand_in<LiteLayer>(std::move(d), [&](LiteLayer& l) {
        l.param_names = {"weights"};
        // The layer gets a pointer and not a copy, so the table has to outlive it; the
        // function-local static does.
        l.lite_table = &test_table();
        l.signature = key;
        l.lite_update = dense_bias_update("1, 2");
    });
}

LiteTensor tensor(std::string ptr, AIShape shape) {
    LiteTensor t;
    // The name has to be copied before the next line moves ptr away, or it would take a moved-from
    // string.
    t.name = ptr;
    t.pointer = std::move(ptr);
    t.shape = std::move(shape);
    return t;
}

// Input and output share batch 1, height 2 and width 3 but differ in channels, 8 against 4, so a
// rendered number shows which tensor and axis it came from.
SimpleLiteBinding binding(const std::string& name) {
    using A = AIShapeMap;
    SimpleLiteBinding b;
    b.name = name;
    b.in.push_back(tensor("x", AIShape({1, 2, 3, 8}, {A::BATCH, A::H, A::W, A::CH})));
    b.out.push_back(tensor("y", AIShape({1, 2, 3, 4}, {A::BATCH, A::H, A::W, A::CH})));
    // The weight index in the expressions follows the push order: 0 is w, 1 is scale and 2 is
    // offset.
    b.weight.push_back(tensor("w", AIShape({4, 8}, {A::CH, A::CH_IN})));
    b.weight.push_back(tensor("scale", AIShape({4}, {A::CH})));
    b.weight.push_back(tensor("offset", AIShape({4}, {A::CH})));
    return b;
}

}  // namespace

TEST(AILayerLite, EachLayerCompletesItsOwnCopyOfTheKernelRecords) {
    // This has to be a copy: a reference would compare the table with itself below and could not
    // show a change.
    const CConf before = test_table();
    auto a = make_lite("a", "_dense_bn");
    auto b = make_lite("b", "_dense_bn");
    // Both layers use the same table entry and differ only in their update, so a write that
    // reached the table would show in the comparison below.
    b->lite_update = dense_bias_update("7");
    const auto apis_a = a->get_layer_lite_apis();
    const auto apis_b = b->get_layer_lite_apis();
    EXPECT_EQ(test_table(), before);
    ASSERT_EQ(apis_a.size(), 1u);
    EXPECT_EQ(apis_a[0]["args"][3], "t.weight[2].ptr.type(const f32)");
    // A bound placeholder stays an object with its expression under "value", while the plain
    // arguments are strings.
    EXPECT_EQ(apis_a[0]["args"][5]["value"], "v.shifts.eval(1, 2).type(const u8 [])");
    EXPECT_EQ(apis_b[0]["args"][5]["value"], "v.shifts.eval(7).type(const u8 [])");
    // A second request starts again from the table.
    EXPECT_EQ(a->get_layer_lite_apis()[0]["args"][3], "t.weight[2].ptr.type(const f32)");
}

// An entry for the key is what makes a layer lite. Without one the layer still reports the legacy
// interface, but asking for its records or calls raises KeyError instead of giving an empty list.
TEST(AILayerLite, InterfacesFollowTheTableKey) {
    auto lite = make_lite("a", "_dense_bn");
    auto legacy = make_lite("b", "_dense_unknown");
    auto none = make_lite("c", "");
    EXPECT_TRUE(lite->_is_lite());
    EXPECT_EQ(lite->get_internal_apis(), (std::vector<ApiType>{ApiType::LEGACY, ApiType::LITE}));
    EXPECT_FALSE(legacy->_is_lite());
    EXPECT_EQ(legacy->get_internal_apis(), std::vector<ApiType>{ApiType::LEGACY});
    EXPECT_FALSE(none->_is_lite());
    EXPECT_THROW(legacy->get_layer_lite_apis(), KeyError);
    EXPECT_THROW(legacy->render_lite_calls(binding("b")), KeyError);
    lite->_set_c_implementation(AILayerLite::CImplementations::LITE);
    EXPECT_TRUE(lite->_c_implementation() == AILayerLite::CImplementations::LITE);

    // The listing flattens the table to one row per kernel record across the keys. _dense_bn comes
    // first both by insertion and alphabetically, so the check holds for either order.
    const auto listed = AILayerLite::list_lite_apis(test_table());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["name"], "forward_lite_dense_bn");
    EXPECT_EQ(listed[1]["name"], "forward_lite_dense_if32of32wf32");
}

TEST(AILayerLite, RendersPositionalAndStructureCalls) {
    // A slash cannot appear in a C identifier, so dense/1 becomes dense_1 in the name of the
    // generated array.
    auto lite = make_lite("dense/1", "_dense_bn");
    const auto calls = lite->render_lite_calls(binding("dense/1"));
    ASSERT_EQ(calls.size(), 1u);
    // Offset precedes scale because of the swap, the two shift values become a static array of
    // size 2 declared ahead of the call, and the input's shape[ch] gives 8. The .type suffix
    // supplies the casts, with f32 written as ai_float and s1 as ai_pbits.
    EXPECT_EQ(calls[0].text(),
              "static const ai_u8 dense_1_shifts[2] = {1, 2};\n"
              "forward_lite_dense_bn((ai_float*)y, (const ai_float*)x, (const ai_pbits*)w, "
              "(const ai_float*)offset, (const ai_float*)scale, dense_1_shifts, (ai_u32)8);");
    const CConf conf = calls[0].to_conf();
    EXPECT_EQ(conf["name"], "forward_lite_dense_bn");
    // The shift array counts as one argument; its definition is kept apart under declarations.
    EXPECT_EQ(conf["args"].size(), 7u);
    EXPECT_EQ(conf["declarations"][0], "static const ai_u8 dense_1_shifts[2] = {1, 2};");

    auto st = make_lite("fc", "_dense_struct");
    const auto scalls = st->render_lite_calls(binding("fc"));
    ASSERT_EQ(scalls.size(), 1u);
    // n_elements is the product of the output's height and width, 2 * 3 = 6, with channels left
    // out. ptr.cast takes its type from the field's second entry, and the record's formatter adds
    // the cast around &fc_args.
    EXPECT_EQ(scalls[0].text(),
              "forward_lite_dense_if32of32wf32_args fc_args = {.output = (ai_float*)y, .input = (const ai_float*)x, "
              ".n_channel_in = 8, .n_elements = 6};\n"
              "forward_lite_dense_if32of32wf32((forward_lite_dense_if32of32wf32_args*)&fc_args);");
}

TEST(AILayerLite, UnboundPlaceholdersAndBadRecordsAreRefused) {
    const SimpleLiteBinding b = binding("x");
    LiteArgRenderer r(b);
    // The record is well formed but its tag has no value yet, hence ValueError where the malformed
    // ones below give TypeError or KeyError.
    const CConf unbound{{"name", "k"}, {"args", CConf::array({lite_tag("shifts")})}};
    EXPECT_THROW(AILayerLite::render_lite_call(unbound, r, "x"), ValueError);
    // A positional argument has to be an expression string or a tag, and the number 5 is neither.
    const CConf bad_item{{"name", "k"}, {"args", CConf::array({5})}};
    EXPECT_THROW(AILayerLite::render_lite_call(bad_item, r, "x"), TypeError);
    // A field is a triple of name, type and expression; this one stops after the type.
    const CConf bad_field{{"name", "k"}, {"args", CConf{{"fields", CConf::array({CConf::array({"a", "u8"})})}}}};
    EXPECT_THROW(AILayerLite::render_lite_call(bad_field, r, "x"), TypeError);
    const CConf no_name{{"args", CConf::array()}};
    EXPECT_THROW(AILayerLite::render_lite_call(no_name, r, "x"), KeyError);
    // A structure placeholder bound by CLiteTag renders its value.
    CConf st{{"name", "k"},
             {"args", CConf{{"fields", CConf::array({CConf::array({"n", "const u32", lite_tag("n")})})}}}};
    // v.eval(3) has no .type, so the value 3 is written in place and no array is declared. The
    // record has no formatter either, so the call gets a bare &x_args, named after the last
    // argument of render_lite_call.
    CLiteTag::set(st["args"], "n", "v.eval(3)");
    EXPECT_EQ(AILayerLite::render_lite_call(st, r, "x").text(), "k_args x_args = {.n = 3};\nk(&x_args);");
}

namespace {

// Creates an activation tensor with one array of the given format. The input side holds shape and
// the output side holds a shape per consumer; with a null consumer that map stays empty and
// consumer_shape goes unused.
AITensorPtr activation(AIGraph& graph, const std::string& name, AIShape shape, AIFormatPtr fmt,
                       const AILayer* consumer, AIShape consumer_shape) {
    TensorShapes shapes;
    ViewShapes in_views;
    in_views.insert_or_assign(Implementation::C, std::make_shared<AIShape>(std::move(shape)));
    shapes.insert_or_assign(Direction::INPUT, in_views);
    ViewShapes out_views;
    auto consumers = std::make_shared<OutputShapes>();
    if (consumer) consumers->set({consumer, 0}, std::make_shared<AIShape>(std::move(consumer_shape)));
    out_views.insert_or_assign(Implementation::C, consumers);
    shapes.insert_or_assign(Direction::OUTPUT, out_views);
    AITensorPtr t = graph.create_tensor(name, std::move(shapes), AITensor::TYPES::ACTIVATIONS);
    ArrayAttributes attrs;
    attrs.insert_or_assign("fmt", ArrayAttr(std::move(fmt)));
    attrs.insert_or_assign("elements", ArrayAttr(Value(8)));
    t->add_array(t->create_array(name, std::move(attrs)));
    return t;
}

}  // namespace

TEST(AILayerLite, GraphBindingReadsTensorsAddressesFormatsAndAttributes) {
    using A = AIShapeMap;
    AINetwork net("net");
    AIGraphPtr graph = net.add_graph(nullptr, "main", true);
    auto src = make_lite("src", "");
    auto layer = make_lite("nl", "_dense_bn");
    auto dst = make_lite("dst", "");
    graph->add_layer(src);
    graph->add_layer(layer, {{src, 0}});
    graph->add_layer(dst, {{layer, 0}});
    const auto q = std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.5},
                                              std::vector<AIZeroPoint>{-3}, AIQuantizerType::UNIFORM);
    // The consumer reads the input in a shape of its own: that one is used.
    auto x = activation(*graph, "x", AIShape({8}, {A::CH}), q, layer.get(),
                        AIShape({2, 4}, {A::W, A::CH}));
    auto y = activation(*graph, "y", AIShape({3}, {A::CH}), AIFormat::get_default_float32(),
                        dst.get(), AIShape({3}, {A::CH}));
    graph->add_tensor(src, layer, x);
    graph->add_tensor(layer, dst, y);
    layer->set_attribute("axis", Value(2));

    // Keyed by the array's name as the tensor reports it. Only x has an entry, so y takes the path
    // without an initialiser.
    const CConf array_init{{x->get_arrays().front()->get_name(), {{"offset", "graph->activations[0] + 32"}}}};
    const AILayerLiteBinding binding(*layer, *graph, &array_init);
    ASSERT_NE(binding.tensor(LiteTensorKind::IN, 0), nullptr);
    ASSERT_NE(binding.tensor(LiteTensorKind::OUT, 0), nullptr);
    // An index past the end gives null and no exception; the renderer is what turns a missing
    // tensor into ValueError, as the weight[0] check below shows.
    EXPECT_EQ(binding.tensor(LiteTensorKind::IN, 1), nullptr);
    EXPECT_EQ(binding.tensor(LiteTensorKind::WEIGHT, 0), nullptr);
    LiteArgRenderer r(binding);
    // The parentheses matter: a cast binds tighter than +, so without them 32 would be added to
    // the already cast pointer, in steps of ai_i8.
    EXPECT_EQ(r.render("t.in[0].ptr.type(const s8)").text, "(const ai_i8*)(graph->activations[0] + 32)");
    // Without an initialiser the array's own name stands for its address.
    EXPECT_EQ(r.render("t.out[0].ptr.type(f32)").text,
              "(ai_float*)" + lite_c_identifier(y->get_arrays().front()->get_name()));
    // The 2 comes from the consumer's {2, 4}; the tensor's own {8} has only a channel axis.
    EXPECT_EQ(r.render("t.in[0].shape[w].type(const u16)").text, "(ai_u16)2");
    EXPECT_EQ(r.render("t.out[0].shape[ch].type(const u16)").text, "(ai_u16)3");
    EXPECT_EQ(r.render("t.in[0].fmt.scale[0].type(const f32)").text, "0.5f");
    // Integers get a cast, and a negative value is also put in parentheses; the float scale above
    // became a plain literal with an f suffix.
    EXPECT_EQ(r.render("t.in[0].fmt.zero[0].type(const s8)").text, "(ai_i8)(-3)");
    EXPECT_EQ(r.render("l.attr[axis].type(const u32)").text, "(ai_u32)2");
    EXPECT_THROW(r.render("t.weight[0].ptr.type(const s8)"), ValueError);
    // The layer's own records against the same graph: the table asks for weight tensors the
    // graph does not hold, which is refused rather than rendered.
    EXPECT_THROW(layer->render_lite_calls(*graph, &array_init), ValueError);
}
