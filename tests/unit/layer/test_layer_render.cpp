#include <gtest/gtest.h>

#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"

#include <functional>
#include <string>
#include <vector>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_lite.hpp"
#include "irs/objects/layer/lite_render_index.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/labels.hpp"

namespace corvane {
namespace unity_test_layer_render {
namespace {

// A renderable layer whose C functions and parameter texts a test chooses.
class RenderLayer : public testing_support::StandInLayer {
public:
    // The texts in c_functions stand in the order type, forward function, postfix, capabilities.
    RenderLayer(std::string name, std::vector<std::string> c_functions, bool in_place = false,
                AILayerType type = AILayerType::GATHER)
        : StandInLayer(name, type), in_place_(in_place) {
        // The parameter hides the member of the same name, so this-> is needed to reach the
        // member.
        this->c_functions = std::move(c_functions);
    }
    std::vector<int> get_independent_formats_idx(Direction d) const override { return _all_independent_formats(d); }
    std::vector<std::string> _get_param_names() const override { return params; }
    // Records the capabilities and the axis attribute as they stand at this call, which lets a
    // test prove that both were in place before the parameters were rendered. The fixed strings
    // returned here come back as c_param_strings in the tags, and the array record comes back
    // under arrays in the entry.
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override {
        seen_caps = l_caps;
        seen_attr = get_attribute("axis", Value());
        CConf arr = {{"name", get_name() + "_indices"}};
        return {{".axis = 1", ".batch = 0"}, {arr}};
    }
    // As an in-place concatenation does: its C code is left out.
    CConf _render_layer(AIGraph* g, AILayer& layer, const CConf* node) override {
        // The base builds the whole entry first and the flag is overwritten afterwards, so an
        // in-place layer differs from a normal one in c_code_emit alone.
        CConf out = AILayer::_render_layer(g, layer, node);
        if (in_place_) out["c_code_emit"] = false;
        return out;
    }
    bool is_input() const override { return input; }
    CConf seen_caps;
    Value seen_attr;
    // Answer of is_input(); LiteFixture sets it on the layer that feeds the graph.
    bool input = false;
    // Names without a prefix: "weights" here leads to a format called "c_weights" in the format
    // tests.
    std::vector<std::string> params;

private:
    bool in_place_;
};

// The default has all four C function texts, which render_layer demands; tests pass shorter or
// broken lists to provoke a refusal.
std::shared_ptr<RenderLayer> layer(const std::string& name, std::vector<std::string> f = {"gather", "forward_gather", "gather", ""},
                                   bool in_place = false) {
    return make_layer<RenderLayer>(name, std::move(f), in_place);
}

// One outer list holding one empty list, because render_layer appends its entry to
// conf["layers"][0]. A description without this list is refused.
CConf empty_description() { return {{std::string(labels::LAYERS), CConf::array({CConf::array()})}}; }

TEST(LegacyRenderTest, LayerEntryKeysTagsAndOrder) {
    AIGraph g;
    auto l = layer("g1");
    l->set_original_id(7);
    CConf conf = empty_description();
    CConf chain = {{"input", {"&x"}}, {"output", {"&y"}}};
    l->render_layer(conf, g, chain);
    const CConf& e = conf["layers"][0][0];
    // The keys are collected in iteration order, so the comparison fails on a changed order as
    // well as on a missing or extra key.
    std::vector<std::string> keys;
    for (const auto& [k, _] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "tensor_chain", "layer_name", "c_code_emit", "is_wrapped", "arrays", "tags"}));
    EXPECT_EQ(e["name"], "g1");
    EXPECT_EQ(e["tensor_chain"], chain);
    // The layer name gets the suffix _layer, so g1 becomes g1_layer.
    EXPECT_EQ(e["layer_name"], "g1_layer");
    EXPECT_EQ(e["c_code_emit"], true);
    EXPECT_EQ(e["is_wrapped"], false);
    EXPECT_EQ(e["arrays"], CConf::array({{{"name", "g1_indices"}}}));
    // The type text gains the suffix _type, so gather becomes gather_type, while the forward and
    // postfix texts go in unchanged. The id 7 is the original id set above.
    const CConf tags = {{"c_layer_type", "gather_type"},    {"c_layer_id", 7},
                        {"c_layer_forward", "forward_gather"}, {"c_layer_postfix", "gather"},
                        {"c_param_strings", {".axis = 1", ".batch = 0"}}, {"c_layer_flags", "0x0"},
                        {"c_layer_klass", "NULL"}};
    EXPECT_EQ(e["tags"].dump(), tags.dump());  // dump compares the key order too

    // A wrapped layer, an in-place layer (still listed, flag false), appended in call order.
    auto w = layer("g2");
    w->set_attribute("is_wrapped", Value(true));
    w->render_layer(conf, g, chain);
    layer("cat", {"concat", "forward_concat", "concat", "{\"inplace\": true}"}, true)->render_layer(conf, g, chain);
    // An assertion that ends the test, since the lines below index up to the third entry.
    ASSERT_EQ(conf["layers"][0].size(), 3u);
    EXPECT_EQ(conf["layers"][0][1]["is_wrapped"], true);
    EXPECT_EQ(conf["layers"][0][2]["name"], "cat");
    EXPECT_EQ(conf["layers"][0][2]["c_code_emit"], false);
}

// Calls _render_layer directly with a layer node, whose attr values must be copied onto the layer
// before render_layer_params runs.
TEST(LegacyRenderTest, CapabilitiesAndLayerNodeReachTheLayer) {
    AIGraph g;
    // The fourth text is parsed as JSON, and the resulting object is what arrives as l_caps.
    auto l = layer("g1", {"gather", "forward_gather", "gather", "{\"flags\": 3}"});
    CConf node = {{"attr", {{"axis", 2}, {"mode", "fast"}}}};
    CConf out = l->_render_layer(&g, *l, &node);
    EXPECT_EQ(l->seen_caps, CConf({{"flags", 3}}));
    EXPECT_EQ(l->seen_attr, Value(2));  // set before the parameters are rendered
    EXPECT_EQ(l->get_attribute("mode"), Value("fast"));
    // No original id was set on this layer, so the tag is present but null.
    EXPECT_EQ(out["tags"]["c_layer_id"], nullptr);
    // A node that is given must have an attr key; its absence is a lookup error and is not treated
    // as an empty set of attributes.
    CConf no_attr = CConf::object();
    EXPECT_THROW(l->_render_layer(&g, *l, &no_attr), KeyError);
    // Three items: a kernel without capabilities (the activations answer so).
    auto plain = layer("nl", {"nl", "forward_relu", "nl"});
    CConf plain_node = {{"attr", {{"axis", 1}}}};
    // With three texts the capabilities reach the layer as an empty object, not as null. Two texts
    // are too few, as the next test shows.
    plain->_render_layer(&g, *plain, &plain_node);
    EXPECT_EQ(plain->seen_caps, CConf::object());
}

// The refusals must come before anything is written: render_layer may not leave a half-made entry
// in the description.
TEST(LegacyRenderTest, FailuresLeaveTheDescriptionUnchanged) {
    AIGraph g;
    CConf chain = CConf::object();
    struct Case {
        std::vector<std::string> functions;
        // The description the case starts from; it also serves as the expected state after the
        // refusal.
        CConf conf;
        std::string kind;
        std::string message;  // its beginning
    };
    const std::vector<Case> cases = {
        {{"gather", "forward_gather"}, empty_description(), "AssertionError",
         "C functions of x must be 4 items (type, forward, postfix, capabilities), got 2"},
        {{"gather", "forward_gather", "gather", "{bad"}, empty_description(), "ValueError",
         "C capabilities of x are not valid JSON: "},
        {{"gather", "forward_gather", "gather", ""}, CConf::object(), "AssertionError",
         "the network description has no layer list to render x into"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Rendering works on a copy, so that c.conf stays untouched for the comparison at the end
        // of the loop.
        CConf conf = c.conf;
        try {
            layer("x", c.functions)->render_layer(conf, g, chain);
            // Reached when nothing was thrown; without it a missing refusal would pass unnoticed.
            ADD_FAILURE() << "expected a refusal";
        } catch (const Exception& e) {
            // The handler catches the common base class, so the kind text is what tells an
            // AssertionError from a ValueError.
            EXPECT_EQ(e.kind(), c.kind);
            // Compares the beginning only, because the text after "not valid JSON: " is not fixed
            // here. A message shorter than expected simply compares unequal.
            EXPECT_EQ(e.message().substr(0, c.message.size()), c.message);
        }
        EXPECT_EQ(conf, c.conf);
    }
    CConf sub;
    EXPECT_THROW(layer("x")->render_subgraph(sub), AssertionError);
}

TEST(ImportHooksTest, BaseAnswersAndRefusals) {
    // Being static, the reference can be used inside the lambdas below without a capture.
    static const LayerClassInfo& base = AILayer::class_record;
    using testing_support::message_of;
    struct Case {
        const char* hook;
        std::function<void()> call;
        std::string message;
    };
    // Each of these calls must raise an AssertionError whose whole message is a single dash. The
    // null arguments are enough because the refusal is expected whatever is passed.
    const std::vector<Case> cases = {
        {"get_tflite_params_count", [] { base.tflite_params_count("CONV_2D", 1); }, "-"},
        {"add_equivalence_to_custom_objects", [] { base.equivalence_to_custom_objects(nullptr, false); }, "-"},
        {"get_lambda_operators", [] { base.lambda_operators(); }, "-"},
        {"add_keras_tensorflow_op_layer", [] { base.keras_tensorflow_op_layer(nullptr); }, "-"},
        {"_render_subgraph", [] {
             CConf c;
             layer("x")->render_subgraph(c);
         }, "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hook);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const AssertionError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // Deliberately unsorted, so that any reordering by the hook would show; the base must hand
    // back 3, 1, 2 as it came.
    const std::vector<std::int64_t> order{3, 1, 2};
    EXPECT_EQ(base.reorder_inputs("TRANSPOSE_CONV", order), order);
    EXPECT_EQ(base.onnx_placeholder(nullptr, 2, AILayerType::CONV_2D, nullptr),
              (std::pair<bool, std::optional<bool>>{true, std::nullopt}));
    EXPECT_FALSE(base.onnx_channel_first(nullptr, AILayerType::CONV_2D));
    auto a = base.supported_tf_custom_layer();
    a.push_back("tf.add");
    EXPECT_TRUE(base.supported_tf_custom_layer().empty());
    // A class that declares no hook of its own answers as the base does.
    const LayerClassInfo bare{.name = "Bare", .bases = {&AILayer::class_record}};
    EXPECT_EQ(message_of<AssertionError>([&] { bare.tflite_params_count("CONV_2D", 1); }), "-");
    EXPECT_EQ(bare.reorder_inputs("TRANSPOSE_CONV", order), order);
}

// Names are gathered depth first: the layer's own, then those of each merged layer in merge order,
// with that layer's own merged layers directly after it. Duplicates are kept, so alpha appears
// twice.
TEST(LayerNamesAndFormatsTest, ParamNamesFollowMergedLayers) {
    auto l = layer("l");
    l->params = {"weights", "bias"};
    auto act = layer("act");
    act->params = {"alpha"};
    auto inner = layer("inner");
    inner->params = {"gamma"};
    auto act2 = layer("act2");
    act2->params = {"alpha"};
    act->add_merged_layer(inner, {});
    l->add_merged_layer(act, {});
    l->add_merged_layer(act2, {});
    EXPECT_EQ(l->get_param_names(), (std::vector<std::string>{"weights", "bias", "alpha", "gamma", "alpha"}));
    // Removing act also takes away gamma, which came from inner merged into act. The alpha that
    // remains belongs to act2.
    l->remove_merged_layer(act);
    EXPECT_EQ(l->get_param_names(), (std::vector<std::string>{"weights", "bias", "alpha"}));
    EXPECT_TRUE(layer("none")->get_param_names().empty());
}

TEST(LayerNamesAndFormatsTest, FloatAndOriginalCodeFormats) {
    const auto f32 = AIFormat::get_default_float32();
    // An 8-bit format that differs from the float default, so the checks below can tell a format
    // that was kept from one that was replaced.
    const auto q = std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.5},
                                              std::vector<AIZeroPoint>{AIZeroPoint(0)}, AIQuantizerType::UNIFORM);
    auto l = layer("l");
    l->params = {"weights", "bias"};
    auto act = layer("act");
    act->params = {"alpha"};
    l->add_merged_layer(act, {});
    // Null shapes still count: two entries give two inputs and hence c_in_0 and c_in_1.
    l->set_shapes({nullptr, nullptr}, Direction::INPUT);
    l->set_all_float();
    std::vector<std::string> keys = l->get_formats().keys();
    // The order is inputs, output, own parameters, then the parameters of merged layers.
    EXPECT_EQ(keys, (std::vector<std::string>{"c_in_0", "c_in_1", "c_out_0", "c_weights", "c_bias", "c_alpha"}));
    for (const auto& k : keys) EXPECT_EQ(l->get_format(k), f32) << k;
    // Setting float formats does not switch on the force-float state.
    EXPECT_FALSE(l->is_force_float());

    // The input count follows the input shapes: a stale "c_in_1" stays.
    auto m = layer("m");
    m->set_shapes({nullptr}, Direction::INPUT);
    m->set_format("c_in_1", q);
    m->set_format("in_0", q);
    m->set_format("out_0", q);
    // Copies in_0 to c_in_0 and out_0 to c_out_0. It needs the plain format of every input and
    // output it copies.
    m->_keep_original_formats();
    EXPECT_EQ(m->get_format("c_in_0"), q);  // the same object
    EXPECT_EQ(m->get_format("c_out_0"), q);
    EXPECT_EQ(m->get_format("c_in_1"), q);
    // One input shape means that c_in_0 is the only input format to be reset, so c_in_1 keeps q.
    m->set_all_float();
    EXPECT_EQ(m->get_format("c_in_1"), q);

    // A missing twin stops the copy there.
    auto o = layer("o");
    o->set_shapes({nullptr}, Direction::INPUT);
    // out_0 is left unset on purpose, so the copy succeeds for the input and then fails at the
    // output.
    o->set_format("in_0", q);
    try {
        o->_keep_original_formats();
        ADD_FAILURE() << "no error";
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.message(), "out_0 not found in o");
    }
    // The failure does not roll back: the input copy made before it stays on the layer.
    EXPECT_TRUE(o->has_format("c_in_0"));
    EXPECT_FALSE(o->has_format("c_out_0"));
}

TEST(LayerNamesAndFormatsTest, TypeNameAndPredicates) {
    struct Case {
        AILayerType type;
        std::string type_name;
    };
    // The type name is the enumerator in lower case without underscores, so GATHER_ND gives
    // gathernd.
    for (const Case& c : {Case{AILayerType::RESHAPE, "reshape"}, Case{AILayerType::GATHER_ND, "gathernd"},
                          Case{AILayerType::CONV_2D, "conv2d"}}) {
        auto l = make_layer<RenderLayer>("TYPE_NAME_1_TYPE_NAME", std::vector<std::string>{}, false, c.type);
        EXPECT_EQ(l->get_type_name(), c.type_name);
        // Every TYPE_NAME in the given name is replaced, not just the first: for GATHER_ND the
        // result is gathernd_1_gathernd.
        EXPECT_EQ(l->get_name(), c.type_name + "_1_" + c.type_name);
    }
    auto g = layer("g");
    EXPECT_EQ(g->get_type_name(), "gather");
    EXPECT_FALSE(g->is_placeholder() || g->is_passthrough() || g->is_vovenex() || g->is_compressible());
    EXPECT_TRUE(g->get_json_input_layers().empty());
    CConf entry = {{"name", "g"}, {"tensor_chain", {{"weights", {"&w"}}}}};
    const CConf before = entry;
    // The base version has nothing to add to a chain, so the entry must come back unchanged.
    g->update_tensor_chain(entry);
    EXPECT_EQ(entry, before);
}

// in (graph input) --x--> l <--t_1-- mid ; k --k(weights)--> l ; l --t_2--> nxt
struct LiteFixture {
    // Declared first, so it is destroyed last and outlives the layers that are given a pointer to
    // it. In the same way net must stand before g, which is created from it.
    Context ctx;
    AINetwork net{"net"};
    AIGraphPtr g = net.add_graph(nullptr, "main", true);
    std::shared_ptr<RenderLayer> in = layer("in"), mid = layer("mid"), k = layer("k"), l = layer("l"), nxt = layer("nxt");
    AITensorPtr x, t_1, kw, t_2;

    LiteFixture() {
        in->input = true;
        g->add_layer(in);
        g->add_layer(mid, {{in, 0}});
        g->add_layer(k, {{in, 0}});
        // The source order fixes the inputs of l: in, then mid, then k. The tensor from k is of
        // the weights kind and shows up in the weights part of the chain, not among the inputs.
        g->add_layer(l, {{in, 0}, {mid, 0}, {k, 0}});
        g->add_layer(nxt, {{l, 0}});
        for (auto& x_ : {in, mid, k, l, nxt}) x_->set_context(&ctx);
        l->set_original_id(4);
        x = tensor("x", AITensor::TYPES::ACTIVATIONS, 16);
        t_1 = tensor("t_1", AITensor::TYPES::ACTIVATIONS, 8);
        // Has no offset of its own, so its address can come from nothing but the weights buffers
        // of the description.
        kw = tensor("k", AITensor::TYPES::WEIGHTS, std::nullopt);
        t_2 = tensor("t_2", AITensor::TYPES::ACTIVATIONS, 32);
        g->add_tensor(in, l, x);
        g->add_tensor(mid, l, t_1);
        g->add_tensor(k, l, kw);
        g->add_tensor(l, nxt, t_2);
    }
    // Makes a tensor with one float array of four elements. The offset attribute is left out
    // altogether when none is given, which is not the same as an offset of 0.
    AITensorPtr tensor(const std::string& name, AITensor::TYPES kind, std::optional<int> offset) {
        auto t = g->create_tensor(name, TensorShapes{}, kind);
        ArrayAttributes attrs;
        attrs.insert_or_assign("fmt", ArrayAttr(AIFormat::get_default_float32()));
        attrs.insert_or_assign("elements", ArrayAttr(4));
        if (offset) attrs.insert_or_assign("offset", ArrayAttr(*offset));
        t->add_array(t->create_array(name, std::move(attrs)));
        return t;
    }
    // Static, so that test cases can build buffer entries without a fixture at hand. Offsets are
    // texts because they are joined into C address expressions.
    static CConf entry(std::string_view n, std::string_view offset, std::string_view start) {
        return {{"buffer_name", n}, {"offset", offset}, {"start_offset", start}};
    }
    // The matching description, built anew at each call because rendering consumes parts of it. It
    // has gaps on purpose: t_2_array has no record under arrays and t_1 none under tensors, so the
    // tests show that records are copied where they exist and not invented.
    CConf conf() const {
        // Tensor references carry a leading "&", which the returned code section drops. The
        // scratch key must exist even when its list is empty.
        CConf chain = {{"input", {"&x", "&t_1"}}, {"output", {"&t_2"}}, {"weights", {"&k"}}, {"scratch", CConf::array()}};
        return {
            {"hybrid_lite", {{"classic", {{"l", {{"name", "l"}, {"layer_name", "l_layer"}, {"tensor_chain", chain}}}}}}},
            {"weights",
             {{"buffers",
               {{{"buffer_offsets", {entry("k_array", "0", "0")}}},
                {{"buffer_offsets", {entry("other", "8", "8"), entry("k_array", "64", "60"), entry("k_array", "96", "96")}}}}}}},
            // t_10 must not be taken for t_1.
            {"activations",
             {{"buffers",
               {{{"buffer_offsets", {entry("t_10_array", "0", "0"), entry("t_2_array", "32", "32")}}},
                {{"buffer_offsets", {entry("t_1_array", "8", "8")}}}}}}},
            {"states", {{"buffers", CConf::array()}}},
            {"arrays",
             {{{"name", "x_array"}, {"intq", nullptr}},
              {{"name", "t_1_array"}, {"intq", {{"scale", {0.5}}}}},
              {{"name", "t_10_array"}, {"intq", {{"scale", {0.25}}}}},
              {{"name", "k_array"}, {"intq", false}}}},
            {"tensors", {{{"name", "x"}}, {{"name", "t_10"}}, {{"name", "k"}}, {{"name", "t_2"}}}},
        };
    }
};

// The expected address pair of one array: offset is where its data lies, start_offset where its
// storage begins.
CConf init(const std::string& off, const std::string& start) { return {{"offset", off}, {"start_offset", start}}; }

TEST(LiteRenderTest, PoolAddressesRecordsAndCodeSection) {
    LiteFixture f;
    CConf conf = f.conf();
    // Has two results: out is the code section, while the layer record and its arrays, intqs and
    // tensors are moved or copied into the hybrid_lite part of conf.
    CConf out = f.l->render_layer_lite(*f.g, conf, nullptr);

    const CConf& hyb = conf["hybrid_lite"];
    EXPECT_TRUE(hyb["classic"].empty());
    ASSERT_EQ(hyb["layers"].size(), 1u);
    const CConf& rec = hyb["layers"][0];
    // The number in brackets is the index of the buffer holding the entry. k_array stands in
    // buffer 0 and twice in buffer 1: the later buffer wins, and within it the first entry, hence
    // 64 and 60 rather than 96.
    const CConf expected_init = {
        {"x_array", init("net_ctx->_inputs[0] + 16", "net_ctx->_inputs[0] + 16")},  // its own offset
        {"t_1_array", init("net_ctx->_activations[1] + 8", "net_ctx->_activations[1] + 8")},
        {"k_array", init("net_ctx->_weights[1] + 64", "net_ctx->_weights[1] + 60")},  // later buffer wins
        {"t_2_array", init("net_ctx->_activations[0] + 32", "net_ctx->_activations[0] + 32")},
    };
    // Comparing dumps pins the order too: inputs, weights, then outputs.
    EXPECT_EQ(rec["array_init"].dump(), expected_init.dump());
    EXPECT_EQ(rec["forward"], "forward_gather");
    EXPECT_EQ(rec["lite_function"], "forward_lite_l");
    // The record points to its own layer object, although nxt follows l in the graph.
    EXPECT_EQ(rec["layer"]["next"], "l_layer");
    // These are x_array, t_1_array and k_array; t_2_array has no record to copy.
    EXPECT_EQ(hyb["arrays"].size(), 3u);
    EXPECT_FALSE(hyb["arrays"].contains("t_10_array"));
    // An intq of null or false, as for x_array and k_array, yields no entry here.
    EXPECT_EQ(hyb["intqs"], CConf({{"t_1_array", {{"scale", {0.5}}}}}));
    std::vector<std::string> tensors;
    for (const auto& [n, _] : hyb["tensors"].items()) tensors.push_back(n);
    EXPECT_EQ(tensors, (std::vector<std::string>{"x", "k", "t_2"}));

    ASSERT_EQ(out.size(), 1u);
    // The order of the tensor chain is input, scratch, weights, output, which differs from the
    // order in the description, and the dump comparison below depends on it.
    const CConf section = {
        {"name", "l"},
        {"funcs", {{{"name", "forward_lite_l"}, {"outputs", CConf::array()}, {"args", {"net_ctx"}}}}},
        {"is_wrapped", false},
        {"c_code_emit", true},
        {"tags", {{"c_layer_id", 4}, {"c_layer_forward", "forward_gather"}, {"c_layer_type", "gather_type"}, {"c_layer_postfix", "gather"}}},
        {"tensor_chain", {{"input", {"x", "t_1"}}, {"scratch", CConf::array()}, {"weights", {"k"}}, {"output", {"t_2"}}}},
    };
    EXPECT_EQ(out[0].dump(), section.dump());

    // The kernel-argument binding takes its data addresses from these records.
    const AILayerLiteBinding binding(*f.l, *f.g, &rec["array_init"]);
    ASSERT_NE(binding.tensor(LiteTensorKind::IN, 1), nullptr);
    EXPECT_EQ(binding.tensor(LiteTensorKind::IN, 0)->pointer, "net_ctx->_inputs[0] + 16");
    EXPECT_EQ(binding.tensor(LiteTensorKind::IN, 1)->pointer, "net_ctx->_activations[1] + 8");
    // The binding uses offset and not start_offset: 64, where the storage begins at 60.
    EXPECT_EQ(binding.tensor(LiteTensorKind::WEIGHT, 0)->pointer, "net_ctx->_weights[1] + 64");
    EXPECT_EQ(binding.tensor(LiteTensorKind::OUT, 0)->pointer, "net_ctx->_activations[0] + 32");

    // Consumed once: a second rendering finds no entry.
    EXPECT_THROW(f.l->render_layer_lite(*f.g, conf, nullptr), KeyError);
}

TEST(LiteRenderTest, GraphOutputKeepsItsArrayOffset) {
    LiteFixture f;
    // Has to happen before rendering. As a graph output, t_2 is addressed through _outputs instead
    // of _activations, with the offset still 32.
    f.g->set_output_layers(std::vector<LayerOutput>{{f.l, 0}});
    CConf conf = f.conf();
    f.l->render_layer_lite(*f.g, conf, nullptr);
    EXPECT_EQ(conf["hybrid_lite"]["layers"][0]["array_init"]["t_2_array"],
              init("net_ctx->_outputs[0] + 32", "net_ctx->_outputs[0] + 32"));
}

// Each case damages one part of a valid description; rendering must fail and leave the damaged
// description exactly as it was, including the classic entry that a success would consume.
TEST(LiteRenderTest, FailuresChangeNothing) {
    struct Case {
        const char* what;
        std::function<void(CConf&)> edit;
        std::string message;  // empty: a lookup error
    };
    const std::vector<Case> cases = {
        {"no weights entry", [](CConf& c) { c["weights"]["buffers"] = CConf::array(); }, "offset of k_array cannot be found"},
        {"activations missing",
         [](CConf& c) { c["activations"]["buffers"][1]["buffer_offsets"] = CConf::array(); },
         "Tensor t_1 not found in activations buffers"},
        {"activations twice",
         [](CConf& c) { c["activations"]["buffers"][0]["buffer_offsets"].push_back(LiteFixture::entry("t_1_array", "4", "4")); },
         "Tensor t_1 has been found multiple times in activations buffers"},
        {"no classic entry", [](CConf& c) { c["hybrid_lite"]["classic"].erase("l"); }, ""},
        {"chain without scratch", [](CConf& c) { c["hybrid_lite"]["classic"]["l"]["tensor_chain"].erase("scratch"); }, ""},
        {"array record without intq", [](CConf& c) { c["arrays"][1].erase("intq"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new graph and description for each case, so no edit carries over into the next.
        LiteFixture f;
        CConf conf = f.conf();
        c.edit(conf);
        // Taken after the edit, since the damaged state is the one to be preserved.
        const CConf before = conf;
        try {
            f.l->render_layer_lite(*f.g, conf, nullptr);
            ADD_FAILURE() << "no error";
        } catch (const AssertionError& e) {
            EXPECT_EQ(e.message(), c.message);
        } catch (const KeyError&) {
            // A lookup error is accepted only for cases with an empty message; elsewhere it means
            // the wrong check failed.
            EXPECT_EQ(c.message, "");
        }
        EXPECT_EQ(conf, before);
    }
}

// What a rendering gives: the sections (or the error) and the description afterwards.
std::string rendered(LiteFixture& f, CConf conf, bool indexed, const std::vector<AILayer*>& layers) {
    // Built once, before the first layer is rendered, and then used for all layers although each
    // successful rendering changes conf.
    LiteRenderIndex index = make_lite_render_index(*f.g, conf);
    std::string out;
    try {
        for (AILayer* l : layers)
            out += (indexed ? l->render_layer_lite_indexed(*f.g, conf, nullptr, &index)
                            : l->render_layer_lite(*f.g, conf, nullptr)).dump();
    } catch (const AssertionError& e) {
        out += "AssertionError: " + e.message();
    } catch (const KeyError& e) {
        out += "KeyError: " + e.message();
    }
    // The description is added after an error as well, so a difference in what a failed rendering
    // leaves behind is also caught.
    return out + "\n" + conf.dump();
}

// The scanning version serves as the reference: for valid and damaged descriptions alike, the
// indexed version must give the same sections, the same error text and the same final description.
TEST(LiteRenderTest, TheIndexedRenderingIsTheScannedOne) {
    using Edit = std::function<void(CConf&)>;
    // Gives mid an entry of its own, so that two layers can be rendered in a row with one index.
    // Its output t_1 is an input of l, so both renderings touch the records of x and t_1.
    const auto mid_entry = [](CConf& c) {
        CConf chain = {{"input", {"&x"}}, {"output", {"&t_1"}}, {"weights", CConf::array()}, {"scratch", CConf::array()}};
        c["hybrid_lite"]["classic"]["mid"] = {{"name", "mid"}, {"tensor_chain", chain}};
    };
    const std::vector<std::pair<const char*, Edit>> cases = {
        {"as made", [](CConf&) {}},
        {"a record named twice",
         [](CConf& c) {
             // The first x_array record has a null intq and this one a scale, so the result shows
             // which of the two was used.
             c["arrays"].push_back({{"name", "x_array"}, {"intq", {{"scale", {2.0}}}}});
             c["tensors"].push_back({{"name", "k"}, {"other", 1}});
         }},
        {"records already in the hybrid part",
         [](CConf& c) {
             // Values that no rendering would produce: they reveal whether a record already
             // present is kept or replaced, and zz, which belongs to no tensor here, whether the
             // order of keys is preserved.
             c["hybrid_lite"]["arrays"] = {{"zz", 1}, {"t_1_array", 2}};
             c["hybrid_lite"]["tensors"] = {{"k", 3}};
         }},
        {"a weight in three buffers",
         [](CConf& c) { c["weights"]["buffers"].push_back({{"buffer_offsets", {LiteFixture::entry("k_array", "128", "120")}}}); }},
        {"a weight entry without offset",
         [](CConf& c) { c["weights"]["buffers"][0]["buffer_offsets"][0].erase("offset"); }},
        {"a buffer without entries after the hit",
         [](CConf& c) { c["activations"]["buffers"].push_back(CConf::object()); }},
        {"an entry without name", [](CConf& c) { c["activations"]["buffers"][1]["buffer_offsets"].push_back(CConf::object()); }},
        {"a record without name", [](CConf& c) { c["tensors"].push_back({{"other", 1}}); }},
        {"records as an object", [](CConf& c) { c["arrays"] = {{"a", {{"name", "x_array"}, {"intq", 1}}}}; }},
        {"activations missing", [](CConf& c) { c["activations"]["buffers"][1]["buffer_offsets"] = CConf::array(); }},
        {"activations twice",
         [](CConf& c) { c["activations"]["buffers"][0]["buffer_offsets"].push_back(LiteFixture::entry("t_1_array", "4", "4")); }},
        {"no weights entry", [](CConf& c) { c["weights"]["buffers"] = CConf::array(); }},
        {"array record without intq", [](CConf& c) { c["arrays"][1].erase("intq"); }},
        {"no classic entry", [](CConf& c) { c["hybrid_lite"]["classic"].erase("l"); }},
    };
    for (const auto& [what, edit] : cases) {
        for (bool two : {false, true}) {
            SCOPED_TRACE(std::string(what) + (two ? ", mid then l" : ""));
            LiteFixture f;
            CConf conf = f.conf();
            // Added before the edit, so that the edit works on the complete description.
            if (two) mid_entry(conf);
            edit(conf);
            std::vector<AILayer*> layers{f.l.get()};
            // Puts mid in front, so l is rendered against a hybrid part that mid has already
            // filled.
            if (two) layers.insert(layers.begin(), f.mid.get());
            EXPECT_EQ(rendered(f, conf, true, layers), rendered(f, conf, false, layers));
        }
    }
}

}  // namespace
}  // namespace unity_test_layer_render
}  // namespace corvane
