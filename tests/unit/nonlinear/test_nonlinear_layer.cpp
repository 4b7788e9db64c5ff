// The activation base: kernel tables, lite call completion, signature key, formats around the
// activation, the C form of activations and their parameters, look-up tables, scratch buffers,
// weight resizing and the activation conversion, on a test-only activation class.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/bases/nonlinear_layer.hpp"
#include "passes/ai_pass_type.hpp"
#include "formats/tflite/softmax_params.hpp"
#include "unit/support/formats.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "unit/support/python_script.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::message_of;

class TestActivation : public testing_support::StandInOf<NonLinearLayer> {
public:
    // AILayer is a virtual base, so this most derived class has to initialise it itself. The same
    // description goes to both bases, which is why it is passed on and not moved.
    explicit TestActivation(AILayerDescription d) : AILayer(d, {}, ValueMap{}), StandInOf(d) {
        // Set in the body, after the base constructors have run, so the activation's record is the
        // one that stays.
        record = &NonLinearLayer::class_record;
    }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    // Opens the switch to the lite implementation to the tests; LiteOnlyWhenSelected reads the API
    // list before and after it.
    void select_lite() { _set_c_implementation(AILayerLite::CImplementations::LITE); }
};

using namespace testing_support::formats;
AIFormatPtr s16() { return q(AIFormatType::SIGNED, 16, 0.001, 0); }

// Builds the layer from a description, so each test states its activation, C formats and
// attributes in one call. The formats go in under the names of the C input and output, "c_in_0"
// and "c_out_0".
std::shared_ptr<TestActivation> layer(const std::string& nl, AIFormatPtr in, AIFormatPtr out, ValueMap extra = {}) {
    AILayerDescription d;
    d.name = "act";
    d.layer_type = AILayerType::NON_LINEARITY;
    d.attributes = std::make_shared<ValueMap>();
    // An empty name leaves the attribute out altogether, which is how the tests get a layer
    // without any activation.
    if (!nl.empty()) d.attributes->insert_or_assign("nonlinearity", nl);
    // Extras are written after the name, so an extra called "nonlinearity" would replace it.
    for (auto& [k, v] : extra) d.attributes->insert_or_assign(k, v);
    // A null format leaves its entry out of the map and stores no null pointer; the signature test
    // uses this to provoke the refusal for a missing output.
    if (in) d.formats.insert_or_assign("c_in_0", in);
    if (out) d.formats.insert_or_assign("c_out_0", out);
    return make_layer<TestActivation>(std::move(d));
}

// Keeps the table's own order, so comparing two results checks the order of the rows as well as
// their names.
std::vector<std::string> keys(const NonLinearLayer::NameTable& t) {
    std::vector<std::string> out;
    for (const auto& [k, _] : t) out.push_back(k);
    return out;
}

std::string list_repr(const ValueList& l) { return Value(l).repr(); }

TEST(NonLinearLayerTables, RowsAndWorkingTables) {
    EXPECT_EQ(NonLinearLayer::kNlForwardMap.size(), 46u);
    EXPECT_EQ(NonLinearLayer::kNlArrayMap.size(), 45u);
    EXPECT_EQ(NonLinearLayer::kNlLiteMap.size(), 46u);
    using N = NonLinearLayer;
    // One activation looked up in three tables at once. The tables do not have the same rows, so a
    // missing row is an expected result and needs a spelling of its own.
    struct Row {
        std::string name, forward, array, lite;  // "-" for no row; lite "fragment/kind"
    };
    // The rows are chosen where the tables differ. "softplus" has a forward and an array kernel
    // but no lite entry, while "soft_plus" has just the lite entry; "identity" maps to the text
    // "NULL" in the array table, which is not the same as having no row.
    const std::vector<Row> rows = {
        {"flexerf", "forward_erf", "nl_func_erf_array_f32", "erf/1"},
        {"relu_generic", "forward_relu", "nl_func_relu_generic_array_f32", "relu_generic/3"},
        {"relu", "forward_relu", "nl_func_relu_array_f32", "relu/1"},
        {"not", "forward_not", "-", "-"},
        {"logical_not", "forward_not", "nl_func_not_array_bool", "-"},
        {"identity", "-", "NULL", "-"},
        {"softplus", "forward_soft_plus", "nl_func_soft_plus_array_f32", "-"},
        {"soft_plus", "-", "-", "soft_plus/1"},
        {"hardmax", "forward_hardmax", "-", "hardmax/-"},
        {"softmax", "forward_sm", "nl_func_sm_channel_f32", "softmax/-"},
        // A float kernel across the row, no array function.
        {"log_softmax", "forward_log_sm", "-", "log_softmax/-"},
        {"probit", "-", "nl_func_probit_f32", "-"},
        {"logistic", "-", "nl_func_logistic_array_f32", "logistic/1"},
        {"square", "forward_square", "-", "square/1"},
        {"clip", "forward_clip", "nl_func_clip_array_f32", "clip/3"},
        {"gelu", "forward_gelu", "nl_func_gelu_array_f32", "gelu/2"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string* fw = N::find(N::kNlForwardMap, r.name);
        const std::string* ar = N::find(N::kNlArrayMap, r.name);
        const N::LiteEntry* li = N::find(N::kNlLiteMap, r.name);
        EXPECT_EQ(fw ? *fw : "-", r.forward);
        EXPECT_EQ(ar ? *ar : "-", r.array);
        // Two kinds of absence are kept apart: "-" alone means there is no lite entry, "hardmax/-"
        // means an entry whose kind is not set. With a kind the text is, for example, "gelu/2".
        EXPECT_EQ(li ? li->fragment + "/" + (li->kind ? std::to_string(*li->kind) : "-") : "-", r.lite);
    }
    // The integer tables and their differences.
    EXPECT_EQ(keys(N::kNlForwardMapInteger),
              (std::vector<std::string>{"prelu", "relu", "clip", "softmax", "lut", "log_softmax"}));
    EXPECT_EQ(*N::find(N::kNlForwardMapInteger, "log_softmax"), "forward_log_sm_integer");
    EXPECT_EQ(keys(N::kNlArrayMapInteger),
              (std::vector<std::string>{"prelu", "relu", "clip", "lut", "swish", "identity"}));
    // Swish has a row in the integer array table but none in the integer forward table, so the two
    // key lists cannot be swapped for each other.
    EXPECT_EQ(*N::find(N::kNlArrayMapInteger, "swish"), "nl_func_array_integer");

    // Two layers of the same activation, needed to show further down that the lite name table is
    // shared and not built per layer.
    auto a = layer("relu", f32(), f32());
    auto b = layer("relu", f32(), f32());
    // Addresses are compared, not contents: the getter has to hand out the class table itself, and
    // an equal copy would fail here.
    EXPECT_EQ(&a->nl_func_map(), &N::kNlForwardMap);
    EXPECT_EQ(&a->nl_func_map_integer(), &N::kNlForwardMapInteger);
    EXPECT_EQ(a->nl_multi(), (std::vector<std::string>{"softmax", "hardmax"}));
    // Stops the test on a wrong size, as the next line indexes the first row.
    ASSERT_EQ(a->nl_func_map_quantization().size(), 1u);
    EXPECT_EQ(a->nl_func_map_quantization()[0].second, "forward_sign_if32o1");
    // Lite names: every forward key, in order, the key itself in the float template.
    const auto& lite = a->nl_func_lite();
    EXPECT_EQ(keys(lite), keys(N::kNlForwardMap));
    // This table puts the key itself into the name, giving "flexerf". Completing a lite call uses
    // the fragment of the lite entry instead, so there the same activation ends up as
    // forward_lite_nl_erf_if32of32.
    EXPECT_EQ(*N::find(lite, "flexerf"), "forward_lite_nl_flexerf_if32of32");
    EXPECT_EQ(*N::find(lite, "softmax"), "forward_lite_nl_softmax_if32of32");
    EXPECT_EQ(*N::find(lite, "not"), "forward_lite_nl_not_if32of32");
    // "lut" is a row of the integer forward table and not of the float one, from which these names
    // are built.
    EXPECT_EQ(N::find(lite, "lut"), nullptr);
    EXPECT_EQ(&a->nl_func_lite(), &b->nl_func_lite());
    // The class record falls through to the lite base first.
    ASSERT_EQ(NonLinearLayer::class_record.bases.size(), 2u);
    // The order of the bases matters, since a lookup that falls through meets the lite record
    // before the other base.
    EXPECT_EQ(NonLinearLayer::class_record.bases[0], &AILayerLite::class_record);
}

// A layer with model and C input shapes (1, 4, 4, 8) as BATCH, H, W, CH.
void give_shapes(AILayer& l, ShapeValues values = {1, 4, 4, 8},
                 ShapeMap map = {AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH}) {
    // Assigning the whole list leaves exactly one input shape, whatever the layer had before.
    l.get_shapes(Direction::INPUT) = {std::make_shared<AIShape>(values, map)};
    // The C shape is a separate object with equal values, so changing one of the two shapes cannot
    // alter the other.
    l.get_shapes(Direction::INPUT, Implementation::C) = {std::make_shared<AIShape>(values, map)};
}

// Returns what the completion appended to the first API. The first three arguments belong to the
// template and are skipped; the list must hold at least one API, and a call with three arguments
// or fewer gives an empty result.
std::vector<std::string> extra_args(const std::vector<CConf>& apis, std::size_t common = 3) {
    std::vector<std::string> out;
    const auto& args = apis.front().at("args");
    for (std::size_t i = common; i < args.size(); ++i) out.push_back(args[i].get<std::string>());
    return out;
}

TEST(NonLinearLayerLite, CallCompletedPerActivation) {
    struct Case {
        std::string nl;
        ValueMap attributes;
        bool int8;
        std::string name;
        std::vector<std::string> extra;
    };
    // The lite entry's kind steers the tail of the call: relu and erf (kind 1) get a NULL, gelu
    // (kind 2) gets its params attribute. Softmax gets the number of elements behind the axis and
    // then the axis length: for shape (1, 4, 4, 8), axis H gives 4 x 8 = 32 and 4, axis CH gives 1
    // and 8.
    const std::vector<Case> cases = {
        {"relu", {}, false, "forward_lite_nl_relu_if32of32", {"v.eval(NULL)"}},
        {"relu", {}, true, "forward_lite_nl_relu_is8os8", {"v.eval(NULL)"}},
        {"flexerf", {}, false, "forward_lite_nl_erf_if32of32", {"v.eval(NULL)"}},
        {"gelu", {{"params", Value(ValueList{Value(1)})}}, false, "forward_lite_nl_gelu_if32of32",
         {"l.attr[params].type(const f32[]).cast(handle)"}},
        // Over CH: nothing follows it; over H: W x CH follow it.
        {"softmax", {{"axis", Value("CH")}}, false, "forward_lite_nl_softmax_if32of32", {"v.eval(1)", "v.eval(8)"}},
        {"softmax", {{"axis", Value("H")}}, false, "forward_lite_nl_softmax_if32of32", {"v.eval(32)", "v.eval(4)"}},
        {"softmax_zero_channel", {}, false, "forward_lite_nl_softmax_zero_channel_if32of32",
         {"t.in[0].shape[ch].type(const u32)", "t.in[0].shape[ch].type(const u32)",
          "t.out[0].shape[ch].type(const u32)"}},
        {"prelu", {}, false, "forward_lite_nl_prelu_if32of32", {"t.weight[0].ptr.type(const handle)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nl + (c.int8 ? " int8" : " float"));
        auto l = c.int8 ? layer(c.nl, s8(), s8(), c.attributes) : layer(c.nl, f32(), f32(), c.attributes);
        give_shapes(*l);
        // A copy of the class table's list, because the update writes the name and the arguments
        // into the list it is given.
        std::vector<CConf> apis = NonLinearLayer::kCLiteApis.at(c.int8 ? "_is8os8" : "_if32of32").at("apis");
        l->_c_functions_lite_apis_update(apis);
        EXPECT_EQ(apis.front().at("name"), c.name);
        EXPECT_EQ(extra_args(apis), c.extra);
    }
    // The class table keeps its template.
    EXPECT_EQ(NonLinearLayer::kCLiteApis["_if32of32"]["apis"][0]["name"], "forward_lite_nl_{}_if32of32");
    // Guards two things: the completed calls did not leak into the class table, and the template
    // still has the three arguments that extra_args skips by default.
    EXPECT_EQ(NonLinearLayer::kCLiteApis["_if32of32"]["apis"][0]["args"].size(), 3u);
}

TEST(NonLinearLayerLite, Int8SoftmaxFixedPointArguments) {
    // The output format has 256 steps of 1/256 starting at code -128, so it covers 0 to 255/256,
    // the range of a probability.
    auto l = layer("softmax", s8(0.0625, -10), q(AIFormatType::SIGNED, 8, 1.0 / 256, -128),
                   {{"axis", Value("CH")}, {"beta", Value(2.0)}});
    give_shapes(*l, {1, 10}, {AIShapeMap::BATCH, AIShapeMap::CH});
    std::vector<CConf> apis = NonLinearLayer::kCLiteApis.at("_is8os8").at("apis");
    l->_c_functions_lite_apis_update(apis);
    // The parameters come from the input scale and beta.
    const SoftmaxParams p = get_softmax_params(2.0, 0.0625);
    // The order is part of the contract with the kernel: elements behind the axis, axis length,
    // multiplier, shift, smallest difference, and last the 32-bit scratch table that
    // scratch_buffers describes.
    EXPECT_EQ(extra_args(apis), (std::vector<std::string>{"v.eval(1)", "v.eval(10)",
                                                          fmt::format("v.eval({})", p.quantized_multiplier),
                                                          fmt::format("v.eval({})", p.left_shift),
                                                          fmt::format("v.eval({})", p.diff_min),
                                                          "t.scratch[0].ptr.type(s32)"}));
}

TEST(NonLinearLayerLite, AttributesWrittenAndRefusals) {
    // Hardmax: kernel_params [H x W, CH], defaults of 1 for a missing H or W.
    auto h = layer("hardmax", f32(), f32());
    // H is left out on purpose: it counts as 1, so H x W is 1 x 5 = 5 and the attribute becomes
    // [5, 6].
    give_shapes(*h, {1, 5, 6}, {AIShapeMap::BATCH, AIShapeMap::W, AIShapeMap::CH});
    std::vector<CConf> apis = NonLinearLayer::kCLiteApis.at("_if32of32").at("apis");
    h->_c_functions_lite_apis_update(apis);
    EXPECT_EQ(h->get_attribute("kernel_params").repr(), "[5, 6]");
    // The call refers to the attribute by name, so kernel_params has to be on the layer by the
    // time the call is rendered.
    EXPECT_EQ(extra_args(apis), (std::vector<std::string>{"l.attr[kernel_params].type(const size[]).cast(handle)"}));

    // Clip parameters held as arrays become plain lists, once.
    auto one = [](double v) { return Value(std::make_shared<NdArray>(NdArray::from_values<float>({static_cast<float>(v)}))); };
    // Both bounds can be held exactly in float32, so the printed lists show -1.5 and 2.0 without
    // rounding noise. Each bound was a one-element array, hence the nested lists in the result.
    auto c = layer("clip", f32(), f32(), {{"params", Value(ValueList{one(-1.5), one(2.0)})}});
    apis = NonLinearLayer::kCLiteApis.at("_if32of32").at("apis");
    c->_c_functions_lite_apis_update(apis);
    EXPECT_EQ(c->get_attribute("params").repr(), "[[-1.5], [2.0]]");
    // A fresh template for the second call: the first one is already completed. The layer is the
    // same, so this shows that parameters which are already lists are not wrapped again.
    apis = NonLinearLayer::kCLiteApis.at("_if32of32").at("apis");
    c->_c_functions_lite_apis_update(apis);
    EXPECT_EQ(c->get_attribute("params").repr(), "[[-1.5], [2.0]]");

    // No lite entry: named, and the list is left as it was.
    auto n = layer("logical_not", f32(), f32());
    apis = NonLinearLayer::kCLiteApis.at("_if32of32").at("apis");
    // Taken before the refused call, to prove that a refusal leaves no half-written name or
    // argument behind. The softmax case below compares with the same snapshot.
    const std::vector<CConf> before = apis;
    EXPECT_EQ(message_of<AssertionError>([&] { n->_c_functions_lite_apis_update(apis); }),
              "logical_not: NL Lite API not supported yet.");
    EXPECT_EQ(apis, before);
    // A softmax without axis fails on the axis, before the table.
    auto s = layer("softmax", f32(), f32());
    give_shapes(*s);
    // message_of gives "<no error>" when nothing is thrown, so this asks for a refusal without
    // pinning its text.
    EXPECT_NE(message_of<AssertionError>([&] { s->_c_functions_lite_apis_update(apis); }), "<no error>");
    EXPECT_EQ(apis, before);
}

TEST(NonLinearLayerSignature, KeysFromCFormats) {
    // A one-bit format for the values -1 and 1: with (code - zero) x scale, code 0 gives (0 + 0.5)
    // x 2 = 1 and code -1 gives (-1 + 0.5) x 2 = -1.
    const AIFormatPtr pm1 = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 1, std::vector<double>{2.0},
                                                             std::vector<AIZeroPoint>{AIZeroPoint(-0.5)},
                                                             AIQuantizerType::UNIFORM);
    struct Case {
        AIFormatPtr in, out;
        std::string key;
    };
    // The key is coarser than the formats: an unsigned 8-bit input still gives "is8" and a 16-bit
    // float gives "if32". Pairs without a kernel family, such as 4-bit, 32-bit integer or bool,
    // give an empty key and no exception.
    const std::vector<Case> cases = {
        {f32(), f32(), "_if32of32"},
        {u8(), s8(), "_is8os8"},
        {plain(AIFormatType::FLOAT, 16), f32(), "_if32of32"},
        {pm1, pm1, "_is1os1"},
        {pm1, f32(), "_is1of32"},
        {s8(), f32(), "_is8of32"},
        {s16(), s16(), "_is16os16"},
        {s8(), q(AIFormatType::SIGNED, 4, 0.1, 0), ""},
        {plain(AIFormatType::SIGNED, 32), plain(AIFormatType::SIGNED, 32), ""},
        {plain(AIFormatType::BOOL, 8), plain(AIFormatType::BOOL, 8), ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(layer("relu", cases[i].in, cases[i].out)->_get_c_func_signature(), cases[i].key);
    }
    // A missing format is an error, unlike an unsupported one, which gives the empty key.
    EXPECT_NE(message_of<AssertionError>([&] { layer("relu", f32(), nullptr)->_get_c_func_signature(); }),
              "<no error>");
}

TEST(NonLinearLayerFormats, AroundTheActivation) {
    AIGraph g;
    auto producer = testing_support::stand_in("producer");
    // Deliberately unlike the activation's own input format, so the result shows which of the two
    // was read.
    producer->set_format("c_out_0", u8(0.5, 3));
    auto act = layer("relu", s8(0.2, 1), s8(0.3, 2));
    g.add_layer(producer);
    g.add_layer(act, {{producer, 0}});
    // The format before the activation comes from the producer's output, the format after it from
    // the layer's own output.
    auto [prev, next] = act->_get_nl_formats(g);
    EXPECT_EQ(*prev, *u8(0.5, 3));
    EXPECT_EQ(*next, *s8(0.3, 2));

    // Merged pool and activation, in either order: their kept formats; the graph is not asked.
    for (bool pool_first : {false, true}) {
        auto m = layer("relu", s8(0.2, 1), s8(0.3, 2));
        auto pool = testing_support::stand_in("pool", AILayerType::POOL);
        auto nl = testing_support::stand_in("nl", AILayerType::NON_LINEARITY);
        // A second pool, merged last, whose format must never be picked: the first pool found
        // decides.
        auto pool2 = testing_support::stand_in("pool2", AILayerType::POOL);
        m->add_merged_layer(pool_first ? pool : nl, {});
        m->add_merged_layer(pool_first ? nl : pool, {});
        m->add_merged_layer(pool2, {});
        const AIFormatPtr a = s8(0.7, 0), b = s8(0.8, 0), c = s8(0.9, 0);
        // The kept formats run parallel to the merged layers, so entry i belongs to the layer
        // merged as number i.
        m->get_opt_formats() = {a, b, c};
        // A graph without layers: any attempt to find the predecessor through it could not produce
        // the expected formats.
        AIGraph empty;
        auto [mp, mn] = m->_get_nl_formats(empty);
        // The first result is the entry of the merged activation, the second that of the first
        // pool. With the pool merged first, the activation is number 1, giving b and then a; the
        // other way round it gives a and then b. Pointers are compared, so these are the kept
        // objects themselves.
        EXPECT_EQ(mp, pool_first ? b : a);
        EXPECT_EQ(mn, pool_first ? a : b);
    }
    // No predecessor and nothing merged: the layer's own input format.
    auto alone = layer("relu", s8(0.2, 1), s8(0.3, 2));
    AIGraph g2;
    g2.add_layer(alone);
    auto [p2, n2] = alone->_get_nl_formats(g2);
    EXPECT_EQ(*p2, *s8(0.2, 1));
    EXPECT_EQ(*n2, *s8(0.3, 2));
}

TEST(NonLinearLayerApis, LiteOnlyWhenSelected) {
    auto l = layer("relu", f32(), f32());
    // The legacy API is there from the start; selecting lite adds to the list behind it and does
    // not replace it.
    EXPECT_EQ(l->get_internal_apis(), (std::vector<ApiType>{ApiType::LEGACY}));
    l->select_lite();
    EXPECT_EQ(l->get_internal_apis(), (std::vector<ApiType>{ApiType::LEGACY, ApiType::LITE}));
}

// Flattens a result into one line, so that each case can state its whole outcome as text, such as
// "clip [0.0, 6] None [min,max]". A missing name or format prints as "None", an empty list as
// "[]".
std::string describe(const NonLinearLayer::NlFunction& f) {
    std::string tbrs;
    for (const auto& t : f.tbrs) tbrs += (tbrs.empty() ? "" : ",") + t;
    return fmt::format("{} {} {} [{}]", f.nonlinearity.value_or("None"), list_repr(f.nl_params),
                       f.nl_params_fmt ? std::string(ai_enum_name(f.nl_params_fmt->get_format_type())) + "/" +
                                             std::to_string(f.nl_params_fmt->get_bit_size())
                                       : std::string("None"),
                       tbrs);
}

TEST(NonLinearLayerRemap, CFunctionAndParameters) {
    // Beta 1.0 is what a softmax without a beta attribute uses; 0.05 is the input scale of the
    // int8 case below.
    const SoftmaxParams sp = get_softmax_params(1.0, 0.05);
    struct Case {
        std::string nl;
        ValueMap attributes;
        AIFormatPtr in, out;
        std::string expected;
    };
    // Relu's attributes pick the function: a threshold alone gives relu_thresholded, a maximum
    // alone gives clip from 0.0, and both together or an alpha give relu_generic with threshold,
    // alpha and maximum, where -1 means no maximum. An attribute holding none counts as missing.
    // For int8 relu the list is [0], even with a threshold of 0.5. Selu without its attributes
    // becomes elu, and softmax gets fixed-point parameters when both sides are int8. The names in
    // the last brackets are listed whether or not the layer has them.
    const std::vector<Case> cases = {
        {"relu", {}, f32(), f32(), "relu [] None [alpha,max_value,threshold]"},
        {"relu", {}, s8(), s8(), "relu [0] None [alpha,max_value,threshold]"},
        {"relu", {{"threshold", Value(0.5)}}, f32(), f32(), "relu_thresholded [0.5] None [alpha,max_value,threshold]"},
        {"relu", {{"threshold", Value(0.5)}}, s8(), s8(), "relu_thresholded [0] None [alpha,max_value,threshold]"},
        {"relu", {{"max_value", Value(6)}}, f32(), f32(), "clip [0.0, 6] None [alpha,max_value,threshold]"},
        {"relu", {{"max_value", Value(6)}, {"threshold", Value(1)}}, f32(), f32(),
         "relu_generic [1, 0.0, 6] None [alpha,max_value,threshold]"},
        {"relu", {{"alpha", Value(0.1)}}, f32(), f32(), "relu_generic [0.0, 0.1, -1] None [alpha,max_value,threshold]"},
        {"relu", {{"max_value", Value()}}, f32(), f32(), "relu [] None [alpha,max_value,threshold]"},
        {"clip", {{"min", Value(-1.0)}, {"max", Value(2.0)}}, f32(), f32(), "clip [-1.0, 2.0] None [min,max]"},
        {"hard_sigmoid", {}, f32(), f32(), "hard_sigmoid [0.2, 0.5] None [alpha,beta]"},
        {"selu", {}, f32(), f32(), "elu [1.0] None [scale,alpha]"},
        {"selu", {{"scale", Value(1.0507009873554805)}, {"alpha", Value(1.6732632423543772)}}, f32(), f32(),
         "selu [1.6732632423543772, 1.0507009873554805] None [scale,alpha]"},
        {"gelu", {}, f32(), f32(), "gelu [0] BOOL/8 [approximate]"},
        {"gelu", {{"approximate", Value("tanh")}}, f32(), f32(), "gelu [1] BOOL/8 [approximate]"},
        {"gelu", {{"approximate", Value(true)}}, f32(), f32(), "gelu [1] BOOL/8 [approximate]"},
        {"gelu", {{"approximate", Value("none")}}, f32(), f32(), "gelu [0] BOOL/8 [approximate]"},
        {"softmax", {}, f32(), f32(), "softmax [] None []"},
        {"softmax", {}, s8(), f32(), "softmax [] None []"},
        {"softmax", {}, s8(0.05, 0), s8(1.0 / 256, -128),
         fmt::format("softmax [{}, {}, {}] SIGNED/32 [beta]", sp.quantized_multiplier, sp.left_shift, sp.diff_min)},
        {"flexerf", {}, f32(), f32(), "erf [] None []"},
        {"prelu", {}, s8(), s8(), "prelu [] None []"},
    };
    for (const auto& c : cases) {
        auto l = layer(c.nl, c.in, c.out, c.attributes);
        // Traced by the expected text, as several cases share the same activation name.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(describe(l->_remap_nl_function()), c.expected);
    }
    // A clip needs both bounds here; with max alone there is no default for min and the call is
    // refused.
    EXPECT_NE(message_of<AssertionError>([&] { layer("clip", f32(), f32(), {{"max", Value(1)}})->_remap_nl_function(); }),
              "<no error>");
}

// The script's output (errors included); "python failed: " and that when it fails; nullopt
// without python3 or numpy.
std::optional<std::string> run_python(const std::string& script) {
    const auto run = testing_support::python_script("nl_layer", script);
    // Looked for before the exit status, because a failed import also makes the script fail, and
    // that has to lead to a skip and not to a failed test.
    if (!run || run->out.find("No module named 'numpy'") != std::string::npos) return std::nullopt;
    // The script's output is kept in the text, so the failing assertion can show the Python error.
    if (run->status != 0) return "python failed: " + run->out;
    return run->out;
}

// A graph producer -> activation, the producer giving `prev`.
struct Chain {
    AIGraph g;
    std::shared_ptr<testing_support::StandInLayer> producer = testing_support::stand_in("producer");
    std::shared_ptr<TestActivation> act;
    Chain(const std::string& nl, AIFormatPtr prev, AIFormatPtr out, ValueMap extra = {}) {
        // The producer's output and the activation's input share one format, so it does not matter
        // to the tests which of the two the layer reads.
        producer->set_format("c_out_0", prev);
        act = layer(nl, prev, out, std::move(extra));
        g.add_layer(producer);
        // Links output 0 of the producer to the activation; without this edge the activation would
        // have no predecessor to take its format from.
        g.add_layer(act, {{producer, 0}});
    }
};

TEST(NonLinearLayerRemap, FinalDescriptionAndLookUpTables) {
    // Float and 8-bit softmax come back unchanged.
    {
        Chain c("relu", f32(), f32(), {{"max_value", Value(6)}});
        auto d = c.act->_remap_nonlinearity(c.g);
        EXPECT_EQ(d.nonlinearity, "clip");
        EXPECT_EQ(list_repr(*d.nl_params), "[0.0, 6]");
    }
    {
        Chain c("softmax", s8(), s8());
        auto d = c.act->_remap_nonlinearity(c.g);
        EXPECT_EQ(d.nonlinearity, "softmax");
        // Multiplier, shift and smallest difference, kept as 32-bit integers.
        EXPECT_EQ(d.nl_params->size(), 3u);
        EXPECT_EQ(d.nl_params_fmt->get_bit_size(), 32);
    }
    // Equal 8-bit formats: relu keeps its name and its parameters become codes of the output.
    {
        Chain c("relu", s8(0.1, -5), s8(0.1, -5), {{"max_value", Value(6.0)}});
        auto d = c.act->_remap_nonlinearity(c.g);
        EXPECT_EQ(d.nonlinearity, "clip");
        // The bound has already turned relu into a clip from 0.0 to 6.0. With scale 0.1 and zero
        // point -5 these become 0 / 0.1 - 5 = -5 and 6 / 0.1 - 5 = 55.
        EXPECT_EQ(list_repr(*d.nl_params), "[-5, 55]");
        EXPECT_EQ(*d.nl_params_fmt, *s8(0.1, -5));
    }
    // A clip over the whole int8 range does nothing; other bounds stay a clip.
    {
        // With scale 0.5 the bounds are -64 / 0.5 = -128 and 63.5 / 0.5 = 127, exactly the limits
        // of int8.
        Chain c("clip", s8(0.5, 0), s8(0.5, 0), {{"min", Value(-64.0)}, {"max", Value(63.5)}});
        auto d = c.act->_remap_nonlinearity(c.g);
        EXPECT_EQ(d.nonlinearity, "identity");
        EXPECT_FALSE(d.nl_params.has_value());
        EXPECT_EQ(d.nl_params_fmt, nullptr);
        // Nothing is listed for removal, so min and max stay on the layer when it is converted to
        // identity.
        EXPECT_TRUE(d.tbrs.empty());
        // These bounds are codes 0 and 255, the full unsigned range, and yet the clip stays: the
        // shortcut to identity holds for the int8 limits.
        Chain u("clip", u8(0.5, 0), u8(0.5, 0), {{"min", Value(0.0)}, {"max", Value(127.5)}});
        EXPECT_EQ(u.act->_remap_nonlinearity(u.g).nonlinearity, "clip");
    }
    // Bounds given as codes (the clip behind a narrow conversion) stay those codes; the same
    // numbers as real bounds are quantised with the format.
    {
        // Each format appears twice with the same numbers. As reals they are scaled: 15 / 0.25 =
        // 60 for the unsigned format, and for the signed one -8 / 0.25 + 1 = -31 and 7 / 0.25 + 1
        // = 29. As codes they pass through untouched.
        struct Case {
            AIFormatPtr fmt;
            bool codes;
            std::string params;
        } cases[] = {
            {u8(0.25, 0), true, "[0, 15]"},
            {u8(0.25, 0), false, "[0, 60]"},
            {s8(0.25, 1), true, "[-8, 7]"},
            {s8(0.25, 1), false, "[-31, 29]"},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.fmt->str() + (k.codes ? " codes" : " reals"));
            const bool is_u8 = !k.fmt->is_signed();
            ValueMap attributes{{"min", Value(std::int64_t(is_u8 ? 0 : -8))}, {"max", Value(std::int64_t(is_u8 ? 15 : 7))}};
            // The marker is added just for codes; without it the bounds are read as real values.
            if (k.codes) attributes.insert_or_assign("bounds_are_codes", Value(true));
            Chain c("clip", k.fmt, k.fmt, attributes);
            auto d = c.act->_remap_nonlinearity(c.g);
            EXPECT_EQ(d.nonlinearity, "clip");
            EXPECT_EQ(list_repr(*d.nl_params), k.params);
            EXPECT_EQ(*d.nl_params_fmt, *k.fmt);
        }
    }
    // Refusals.
    {
        // Hardmax has no row in the integer tables, so an int8 hardmax ends without a function
        // name.
        Chain c("hardmax", s8(), s8());
        EXPECT_EQ(message_of<AssertionError>([&] { c.act->_remap_nonlinearity(c.g); }), "nonlinearity attribute non set");
        // An int16 softmax is no table: its kernel takes beta and the input scale as they are.
        Chain s("softmax", s16(), s16());
        const auto sd = s.act->_remap_nonlinearity(s.g);
        EXPECT_EQ(sd.nonlinearity, "softmax");
        // Either form of "no parameters" is accepted, a missing list or an empty one.
        EXPECT_TRUE(!sd.nl_params || sd.nl_params->empty());
        Chain r("relu", s16(), s16());
        EXPECT_EQ(message_of<AssertionError>([&] { r.act->_remap_nonlinearity(r.g); }),
                  "Operands type not supported: " + s16()->str());
        // A float input with an int8 output fits neither the float path nor the table, which needs
        // integer codes to index it.
        Chain m("sigmoid", f32(), s8());
        EXPECT_EQ(message_of<AssertionError>([&] { m.act->_remap_nonlinearity(m.g); }), "nl_fmt not set");
    }
}

// 256-entry tables against numpy: quantise(f(dequantise(code))).
TEST(NonLinearLayerRemap, TablesMatchNumpy) {
    struct Case {
        std::string nl;
        AIFormatPtr prev, next;
        std::string numpy_f;  // of x (float32)
        std::string in_codes, out_lo, out_hi;
    };
    // The expression and the code range describe the same table for numpy. In the relu case code
    // 10 is 10 x 0.1 = 1.0, which is 1.0 / 0.05 - 128 = -108 in the output format; negative codes
    // give 0, so -128.
    const std::vector<Case> cases = {
        // Unsigned: a signed int8 hard swish takes the framework's integer kernel's codes instead.
        {"hard_swish", u8(0.05, 3), u8(0.04, 20), "x * np.clip(x * 0.16666666666666666 + 0.5, 0, 1)", "np.arange(0, 256)", "0", "255"},
        {"exp", u8(0.03, 100), u8(0.2, 0), "np.exp(x)", "np.arange(0, 256)", "0", "255"},
        // The formats differ: relu is dropped and the table carries it.
        {"relu", s8(0.1, 0), s8(0.05, -128), "np.maximum(x, 0)", "np.arange(-128, 128)", "-128", "127"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nl);
        Chain chain(c.nl, c.prev, c.next);
        auto d = chain.act->_remap_nonlinearity(chain.g);
        ASSERT_EQ(d.nonlinearity, "lut");
        ASSERT_EQ(d.nl_params->size(), 256u);
        EXPECT_EQ(d.nl_params_fmt->get_format_type(), c.next->get_format_type());
        EXPECT_EQ(d.nl_params_fmt->get_bit_size(), 8);
        // The entries are already codes of the output format, so the table's own format carries no
        // scale that could lead to quantising them again.
        EXPECT_FALSE(d.nl_params_fmt->get_scale().has_value());
        // The layer keeps its activation.
        EXPECT_EQ(chain.act->get_attribute("nonlinearity").as_string(), c.nl);
        const auto ps = c.prev->get_scale()->front(), ns = c.next->get_scale()->front();
        const auto pz = c.prev->get_zero()->front().as_int(), nz = c.next->get_zero()->front().as_int();
        // Follows the table's arithmetic step by step in float32, since a double or a plain
        // division could move a value across a rounding boundary. The output is multiplied by the
        // reciprocal of the scale, the zero point is added before rounding, and np.round takes
        // halves to the even neighbour.
        const auto out = run_python(fmt::format(
            "import numpy as np\n"
            "codes = {}\n"
            "x = ((codes - {}) * np.float32({})).astype(np.float32)\n"
            "y = ({}).astype(np.float32)\n"
            "q = np.clip(np.round((y * np.float32(1.0 / {})) + {}), {}, {}).astype(np.int64)\n"
            "print(' '.join(str(v) for v in q))\n",
            c.in_codes, pz, ps, c.numpy_f, ns, nz, c.out_lo, c.out_hi));
        if (!out) GTEST_SKIP() << "numpy not available";
        std::istringstream in(*out);
        std::vector<std::int64_t> expected;
        std::int64_t v;
        while (in >> v) expected.push_back(v);
        // If Python failed, its message does not parse as 256 numbers, so the count is wrong and
        // the raw output is shown.
        ASSERT_EQ(expected.size(), 256u) << *out;
        // Entries run from the lowest code upwards: for a signed input entry 0 is code -128 and
        // entry 128 is code 0.
        for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ((*d.nl_params)[i].as_int(), expected[i]) << "entry " << i;
    }
}

TEST(NonLinearLayerConvert, WritesTheFinalDescription) {
    // Int8 sigmoid becomes a table.
    {
        Chain c("sigmoid", s8(0.08, 0), s8(0.01, -100));
        // The question is asked before the change, as the layer is no longer a sigmoid once
        // optimize has run.
        EXPECT_TRUE(c.act->can_be_optimized(&c.g, RewriteKind::OPT_CONVERT_NON_LINEARITY, nullptr, nullptr, nullptr));
        EXPECT_TRUE(c.act->optimize(&c.g, RewriteKind::OPT_CONVERT_NON_LINEARITY, nullptr, nullptr));
        EXPECT_EQ(c.act->get_attribute("nonlinearity").as_string(), "lut");
        EXPECT_EQ(c.act->get_attribute("params").as_list().size(), 256u);
        const AIFormatPtr fmt = c.act->get_param_fmt();
        ASSERT_NE(fmt, nullptr);
        // Signed 8-bit without scale or zero point, the format that goes with a table of raw
        // codes.
        EXPECT_EQ(*fmt, AIFormat(AIFormatType::SIGNED, 8));
        EXPECT_FALSE(fmt->get_scale().has_value());
    }
    // Parameters become codes, the attributes they carry are removed.
    {
        Chain c("clip", s8(0.1, 0), s8(0.1, 0), {{"min", Value(-1.0)}, {"max", Value(2.0)}});
        EXPECT_TRUE(c.act->optimize(&c.g, RewriteKind::OPT_CONVERT_NON_LINEARITY, nullptr, nullptr));
        // With scale 0.1 and zero point 0, -1.0 becomes code -10 and 2.0 becomes code 20.
        EXPECT_EQ(c.act->get_attribute("params").repr(), "[-10, 20]");
        EXPECT_EQ(*c.act->get_param_fmt(), *s8(0.1, 0));
        EXPECT_FALSE(c.act->is_attribute("min"));
        EXPECT_FALSE(c.act->is_attribute("max"));
    }
    // A clip over the whole range: the name alone changes, and that is a change.
    {
        Chain c("clip", s8(0.5, 0), s8(0.5, 0), {{"min", Value(-64.0)}, {"max", Value(63.5)}});
        EXPECT_TRUE(c.act->optimize(&c.g, RewriteKind::OPT_CONVERT_NON_LINEARITY, nullptr, nullptr));
        EXPECT_EQ(c.act->get_attribute("nonlinearity").as_string(), "identity");
        // Identity has no parameters and names no attribute to remove, so the old bound stays and
        // no params are written.
        EXPECT_TRUE(c.act->is_attribute("min"));
        EXPECT_FALSE(c.act->is_attribute("params"));
    }
    // A float relu with a bound: clip with its parameters.
    {
        Chain c("relu", f32(), f32(), {{"max_value", Value(6.0)}});
        EXPECT_TRUE(c.act->optimize(&c.g, RewriteKind::OPT_CONVERT_NON_LINEARITY, nullptr, nullptr));
        EXPECT_EQ(c.act->get_attribute("nonlinearity").as_string(), "clip");
        EXPECT_EQ(c.act->get_attribute("params").repr(), "[0.0, 6.0]");
        EXPECT_FALSE(c.act->is_attribute("max_value"));
        // The rewrite template visits layers again after a change: a converted layer stays as it is.
        EXPECT_FALSE(c.act->optimize(&c.g, RewriteKind::OPT_CONVERT_NON_LINEARITY, nullptr, nullptr));
        // The first pass removed max_value and left a clip with params but no min or max. Mapping
        // it anew would find no bounds, so the second pass has to leave it alone and report no
        // change, or the repeated visits would not settle.
        EXPECT_EQ(c.act->get_attribute("nonlinearity").as_string(), "clip");
        EXPECT_EQ(c.act->get_attribute("params").repr(), "[0.0, 6.0]");
    }
    // No activation: nothing to do.
    {
        Chain c("", f32(), f32());
        EXPECT_FALSE(c.act->optimize(&c.g, RewriteKind::OPT_CONVERT_NON_LINEARITY, nullptr, nullptr));
        // The refusal must not leave an empty activation name behind as a side effect.
        EXPECT_FALSE(c.act->is_attribute("nonlinearity"));
    }
    // Other kinds fall through to the base answers.
    {
        Chain c("relu", f32(), f32());
        EXPECT_FALSE(c.act->can_be_optimized(&c.g, RewriteKind::OPT_MERGE_NL_POOL, nullptr, nullptr, nullptr));
    }
}

TEST(NonLinearLayerScratch, IntegerSoftmaxTable) {
    struct Case {
        std::string nl;
        AIFormatPtr in, out;
        Value params;
        std::int64_t size;  // 0: no buffer
    };
    // The table length is the third parameter negated: -100 gives 100 entries, while -300 ends at
    // 256. Without three parameters it is 256. An int8 input is required, and the output may be
    // signed 8 or 16 bits; an unsigned 16-bit output gets no buffer.
    const std::vector<Case> cases = {
        {"softmax", s8(), s8(), Value(), 256},
        {"softmax", s8(), s8(), Value(ValueList{Value(1), Value(2), Value(-100)}), 100},
        {"softmax", s8(), s8(), Value(ValueList{Value(1), Value(2), Value(-300)}), 256},
        {"softmax", s8(), s8(), Value(ValueList{Value(1), Value(-100)}), 256},
        {"softmax", u8(), s8(), Value(), 0},
        {"softmax", f32(), f32(), Value(), 0},
        {"softmax", s16(), s16(), Value(), 0},
        // int8 in, int16 out: the same table.
        {"softmax", s8(), q(AIFormatType::SIGNED, 16, 1.0 / 65536, -32768), Value(), 256},
        {"softmax", s8(), q(AIFormatType::SIGNED, 16, 1.0 / 65536, -32768),
         Value(ValueList{Value(1), Value(2), Value(-31)}), 31},
        {"softmax", s8(), q(AIFormatType::UNSIGNED, 16, 1.0 / 65536, 0), Value(), 0},
        {"relu", s8(), s8(), Value(), 0},
        {"", s8(), s8(), Value(), 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        ValueMap extra;
        if (!cases[i].params.is_none()) extra.insert_or_assign("params", cases[i].params);
        auto l = layer(cases[i].nl, cases[i].in, cases[i].out, extra);
        const auto buffers = l->scratch_buffers();
        if (cases[i].size == 0) {
            EXPECT_TRUE(buffers.empty());
            // Both views must agree: where no buffer is declared, none may be rendered either.
            EXPECT_TRUE(l->render_scratch(nullptr, nullptr, nullptr).empty());
            continue;
        }
        ASSERT_EQ(buffers.size(), 1u);
        EXPECT_EQ(buffers[0].first->get_values(), (ShapeValues{cases[i].size}));
        EXPECT_EQ(buffers[0].first->get_shape_map(), (ShapeMap{AIShapeMap::CH}));
        // Matches the s32 cast of the scratch pointer in the int8 softmax lite call; 256 entries
        // take 1024 bytes.
        EXPECT_EQ(*buffers[0].second, AIFormat(AIFormatType::SIGNED, 32));
        const auto rendered = l->render_scratch(nullptr, nullptr, nullptr);
        ASSERT_EQ(rendered.size(), 1u);
        EXPECT_EQ(rendered[0].shape->get_values(), buffers[0].first->get_values());
        EXPECT_EQ(*rendered[0].format, *buffers[0].second);
    }
    // A format without a C element type is refused before any other test.
    const std::string refused =
        message_of<AssertionError>([&] { layer("relu", plain(AIFormatType::STRING, 0), s8())->scratch_buffers(); });
    // A search from position 0 that returns 0 is a prefix test. Relu needs no buffer, so the
    // refusal shows that the type is looked at before the activation's name.
    EXPECT_EQ(refused.rfind("Unexpected type", 0), 0u) << refused;
}

TEST(NonLinearLayerWeights, ResizeAndPrePad) {
    struct Case {
        NdShape in, out;
    };
    // The result has rank 4 with a 1 at the end: missing leading dimensions are filled with 1, so
    // {8} becomes {1, 1, 8, 1} and {3, 4} becomes {1, 3, 4, 1}.
    const std::vector<Case> cases = {{{8}, {1, 1, 8, 1}}, {{3, 4}, {1, 3, 4, 1}}, {{2, 3, 4}, {2, 3, 4, 1}}};
    for (const auto& c : cases) {
        std::int64_t n = 1;
        for (auto d : c.in) n *= d;
        // Every element has a different value, so a reshape that moved data would show up in the
        // comparison below.
        auto a = std::make_shared<NdArray>(NdArray::arange(0.0, static_cast<double>(n), 1.0, DType::Float32).reshape(c.in));
        auto r = NonLinearLayer::resize_nl_weights(a);
        EXPECT_EQ(r->shape(), c.out);
        EXPECT_EQ(r->to_doubles(), a->to_doubles());
    }
    auto four = std::make_shared<NdArray>(NdArray::zeros({1, 2, 3, 4}));
    // An array that already has rank 4 comes back as the same object, without a copy; callers must
    // not take the result for a private one.
    EXPECT_EQ(NonLinearLayer::resize_nl_weights(four), four);
    EXPECT_EQ(message_of<AssertionError>(
                  [] { NonLinearLayer::resize_nl_weights(std::make_shared<NdArray>(NdArray::zeros({2, 3, 4, 5, 6}))); }),
              "Unexpected shape in non linearity parameter (2, 3, 4, 5, 6)");
    EXPECT_EQ(message_of<AssertionError>(
                  [] { NonLinearLayer::resize_nl_weights(std::make_shared<NdArray>(NdArray::scalar(1.0))); }),
              "Unexpected shape in non linearity parameter ()");

    auto l = layer("prelu", f32(), f32());
    // The names and the parameter records go by position, so the one name here belongs to the one
    // record set below.
    l->param_names = {"alpha"};
    auto alpha = std::make_shared<NdArray>(NdArray::zeros({1, 1, 16}));
    auto record = std::make_shared<ValueMap>();
    record->insert_or_assign("values", Value(alpha));
    l->set_params({record});
    l->_insert_float_pre_pad("alpha");
    // Read through the test's own pointer: the layer shares the record, so what it inserts is
    // visible here.
    const NdArrayPtr pre = record->at("pre_pad").as_array();
    EXPECT_EQ(pre->shape(), (NdShape{1, 1, 1}));
    EXPECT_EQ(pre->dtype(), DType::Float32);
    // A single float holding the 16 of the {1, 1, 16} alpha, in an array of the same rank.
    EXPECT_EQ(pre->item(), 16.0);
    EXPECT_EQ(record->at("values").as_array(), alpha);
    // An unknown name is refused by the search in param_names, before there is a record to write
    // to.
    EXPECT_EQ(message_of<ValueError>([&] { l->_insert_float_pre_pad("beta"); }), "'beta' is not in list");
}

}  // namespace
}  // namespace corvane
