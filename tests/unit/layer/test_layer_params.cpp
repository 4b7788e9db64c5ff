// Layer parameters: resizing to the C layout, the bias index and zero bias, weight tensors on a
// small graph, constant parameter arrays, merged-layer ids and the wrapped layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <limits>
#include <string>
#include <vector>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace unity_test_layer_params {
namespace {

using SM = AIShapeMap;

// Parameter names: `params`, with "bias" appended while "use_bias" is on (as convolutions do).
class ParamLayer : public testing_support::StandInLayer {
public:
    // The description goes to StandInLayer and the names are stored here. With bias_follows_attr
    // left false the names stay exactly as given, so "bias" is listed only if the caller passes
    // it.
    explicit ParamLayer(AILayerDescription d, std::vector<std::string> params = {}, bool bias_follows_attr = false)
        : StandInLayer(std::move(d)), bias_follows_attr_(bias_follows_attr) {
        param_names = std::move(params);
    }
    // Builds a fresh list on each call and leaves param_names alone, so switching "use_bias" on or
    // off changes the answer at once and repeated calls never pile up "bias" entries. With params
    // {"weights"} the answer is {"weights"} while the attribute is absent or false and {"weights",
    // "bias"} once it is true.
    std::vector<std::string> _get_param_names() const override {
        auto names = param_names;
        if (bias_follows_attr_ && get_attribute("use_bias", Value(false)).truthy()) names.push_back("bias");
        return names;
    }

private:
    // Set once by the constructor. The zero-bias tests need it true: the name has to appear after
    // the layer turns "use_bias" on, otherwise the added bias would have no slot.
    bool bias_follows_attr_;
};

// The placeholder class the factory builds for weight tensors.
class TestPlaceholder : public ParamLayer {
public:
    explicit TestPlaceholder(AILayerDescription d) : ParamLayer(std::move(d)) {}
    bool is_placeholder() const override { return true; }
    CORVANE_LAYER_CLASS_RECORD()
};
// The record ties the PLACEHOLDER type to a construct function, and the factories below receive it
// so that weight placeholders come out as this class. The designated initialisers must keep the
// order in which LayerClassInfo declares its members.
const LayerClassInfo TestPlaceholder::class_record{.name = "Placeholder",
                                                   .layer_type = AILayerType::PLACEHOLDER,
                                                   .construct = &construct_layer<TestPlaceholder>,
                                                   .bases = {&AILayer::class_record}};

// Layers made here share original id 3, which lets the weight tensor tests check that a
// placeholder takes over the id of the layer it was built for.
std::shared_ptr<ParamLayer> make(const std::string& name, std::vector<std::string> params = {},
                                 AILayerType type = AILayerType::CONV_2D, bool bias_follows_attr = false) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = type;
    d.original_id = 3;
    return make_layer<ParamLayer>(std::move(d), std::move(params), bias_follows_attr);
}

AIShapePtr shp(ShapeValues v, ShapeMap m) { return std::make_shared<AIShape>(std::move(v), std::move(m)); }

// Wraps an array as one parameter record under the key "values". Each call makes a new map, so two
// records with equal contents are still different pointers; the removal and wrapping tests compare
// lists by those pointers.
ValueMapPtr record(NdArray a) {
    auto r = std::make_shared<ValueMap>();
    r->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(a))));
    return r;
}

// Fills the shape with 0, 1, 2 and so on in storage order. Distinct values make a wrong axis order
// visible: {2, 3} holds 0 to 5, and a plain reshape to {3, 2} differs from a transpose. An empty
// shape gives one element, as the product starts at 1.
NdArray iota(NdShape shape) {
    std::int64_t n = 1;
    for (auto s : shape) n *= s;
    std::vector<float> v(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    return NdArray::from_values(v, std::move(shape));
}

// Returns a reference into the array held by the record, so take it after a resize rather than
// before, and keep the record alive while it is used.
const NdArray& values_of(const ParamList& params, std::size_t i) { return *params[i]->at("values").as_array(); }

// Gives the message of a thrown std::exception so that tests can compare the exact text. A call
// that does not throw yields "<no error>", which makes the comparison fail with a readable value.
// Exceptions of other types pass through.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(LayerResize, WeightsFollowTheCAxisOrder) {
    struct Case {
        ShapeValues dl_sizes;
        ShapeMap dl_map;
        ShapeValues c_sizes;
        ShapeMap c_map;
        NdShape expected;
        // Entry k names the model axis that becomes C axis k, counted after a leading batch axis
        // is dropped. {3, 0, 1, 2} on {3, 3, 8, 16} takes axis 3 first and gives {16, 3, 3, 8}.
        std::vector<int> perm;  // how the C array reads the model array
    };
    // The cases are, in order: channels moved to the front, a batch axis of size 1 dropped, a W
    // axis of size 1 inserted that the model lacks, and equal layouts where nothing moves.
    const std::vector<Case> cases = {
        {{3, 3, 8, 16}, {SM::H, SM::W, SM::CH_IN, SM::CH}, {16, 3, 3, 8}, {SM::CH, SM::H, SM::W, SM::CH_IN},
         {16, 3, 3, 8}, {3, 0, 1, 2}},
        {{1, 10}, {SM::BATCH, SM::CH}, {10}, {SM::CH}, {10}, {0}},
        {{4, 6}, {SM::H, SM::CH}, {4, 1, 6}, {SM::H, SM::W, SM::CH}, {4, 1, 6}, {0, 1}},
        {{4, 6}, {SM::H, SM::CH}, {4, 6}, {SM::H, SM::CH}, {4, 6}, {0, 1}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        auto l = make("conv", {"weights"});
        const NdShape array_shape(c.dl_sizes.begin(), c.dl_sizes.end());
        const NdArray original = iota(array_shape);
        l->set_params({record(original)});
        // Both views are keyed by parameter name. The DL shape says what the axes of the stored
        // array mean and the C shape says where they must go, so the resize needs the two entries.
        l->get_weight_shapes(Implementation::DL).insert_or_assign("weights", shp(c.dl_sizes, c.dl_map));
        l->get_weight_shapes(Implementation::C).insert_or_assign("weights", shp(c.c_sizes, c.c_map));
        l->resize_weights(nullptr);
        const NdArray& got = values_of(l->get_params(), 0);
        EXPECT_EQ(got.shape(), c.expected);
        NdArray base = original;
        // The permutation has no entry for the batch axis, so it is removed first: {1, 10} becomes
        // {10}, which {0} can then permute.
        if (c.dl_map.front() == SM::BATCH) base = base.reshape(NdShape(array_shape.begin() + 1, array_shape.end()));
        // The final reshape only adds axes of size 1, for example {4, 6} to {4, 1, 6}; it does not
        // reorder elements, so the transpose alone decides the order.
        const NdArray want = base.transpose(c.perm).reshape(c.expected);
        // Shapes alone would not be enough here: swapping H and W of a 3 by 3 kernel leaves the
        // shape the same and shows up only in the values.
        EXPECT_EQ(got.to_doubles(), want.to_doubles());
    }
}

// Sizes are checked for the whole parameter list before an array is replaced. The weights are
// given a valid transposition and the bias a wrong size, so a resize that worked parameter by
// parameter would be caught.
TEST(LayerResize, MismatchesChangeNothing) {
    auto l = make("conv", {"weights", "bias"});
    const auto w = record(iota({2, 3}));
    const auto b = record(iota({5}));
    l->set_params({w, b});
    for (auto v : {Implementation::DL, Implementation::C}) {
        l->get_weight_shapes(v).insert_or_assign("weights", shp({3, 2}, {SM::CH, SM::H}));
        l->get_weight_shapes(v).insert_or_assign("bias", shp({4}, {SM::CH}));  // the array has 5
    }
    // Overrides the DL entry from the loop so that it fits the {2, 3} array while the C entry
    // stays {3, 2}. Resizing the weights would therefore visibly change their shape.
    l->get_weight_shapes(Implementation::DL).insert_or_assign("weights", shp({2, 3}, {SM::H, SM::CH}));
    EXPECT_EQ(error_of([&] { l->resize_weights(nullptr); }), "IR shape and numpy shape are different: (4,) vs. (5,)");
    // The first parameter, which fitted, is not half-resized either.
    EXPECT_EQ(values_of(l->get_params(), 0).shape(), (NdShape{2, 3}));

    // Two names but one record: the lists must match in length, or a name would have no array to
    // resize.
    auto fewer = make("conv", {"weights", "bias"});
    fewer->set_params({record(iota({2}))});
    EXPECT_THROW(fewer->resize_weights(nullptr), AssertionError);
    // The counts agree here, but neither view has an entry for "weights", so the failure is a
    // KeyError from the lookup instead of an AssertionError.
    auto missing = make("conv", {"weights"});
    missing->set_params({record(iota({2}))});
    EXPECT_THROW(missing->resize_weights(nullptr), KeyError);
}

TEST(LayerResize, BiasBecomesFourAxes) {
    auto l = make("conv", {"weights", "bias"});
    l->set_params({record(iota({2})), record(iota({16}))});
    // The 16 values move to the third axis of {1, 1, 16, 1} and keep their order. The weights
    // record sits at index 0, so the bias has to be found by its name.
    l->resize_bias(nullptr);
    EXPECT_EQ(values_of(l->get_params(), 1).shape(), (NdShape{1, 1, 16, 1}));
    EXPECT_EQ(values_of(l->get_params(), 1).to_doubles(), iota({16}).to_doubles());
    EXPECT_EQ(error_of([&] { make("nob", {"weights"})->resize_bias(nullptr); }), "nob has not bias");
}

// The index is a position in the parameter names, not in the stored records, which are empty here.
// With a repeated name the last one counts: {"bias", "weights", "bias"} gives 2.
TEST(LayerBias, IndexIsTheLastBiasName) {
    EXPECT_EQ(make("a", {"weights", "bias"})->_get_bias_index(), 1u);
    EXPECT_EQ(make("a", {"bias", "weights", "bias"})->_get_bias_index(), 2u);
    EXPECT_EQ(error_of([] { make("c1", {"weights"})->_get_bias_index(); }), "c1 has not bias");
}

// Uses 0.5 on purpose: the integer bias format expected below holds 1.0, so a bias format merely
// copied from the output or the weights would not match.
AIFormatPtr qfmt(int bits, AIQuantizerType q = AIQuantizerType::UNIFORM) {
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, bits, std::vector<double>{0.5},
                                      std::vector<AIZeroPoint>{AIZeroPoint(0)}, q);
}

// The output and weights formats together decide between an int32 and a float32 bias. An 8-bit
// output with 8-bit weights gives int32, and so does a float output with DOREFA weights; a plain
// float output, or a 16-bit output, gives float32. Without a given size the bias takes the 16
// channels of the C output shape {1, 4, 4, 16}.
TEST(LayerBias, ZeroBiasFormatAndSize) {
    struct Case {
        AIFormatPtr out;
        AIFormatPtr weights;
        std::optional<std::int64_t> size;
        bool int32;
        std::int64_t expected_size;
    };
    const auto f32 = AIFormat::get_default_float32();
    const std::vector<Case> cases = {
        {qfmt(8), qfmt(8), std::nullopt, true, 16},
        {f32, nullptr, std::nullopt, false, 16},
        {f32, qfmt(8, AIQuantizerType::DOREFA), std::nullopt, true, 16},
        {qfmt(16), qfmt(8), std::nullopt, false, 16},
        {qfmt(8), qfmt(8), 40, true, 40},  // a given size wins over the output shape
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        // The last argument lets "bias" join the names once the call turns "use_bias" on, which
        // gives the new record its place at index 1.
        auto l = make("conv", {"weights"}, AILayerType::CONV_2D, true);
        l->set_params({record(iota({2}))});
        l->set_format("c_out_0", c.out);
        // A null entry means that the layer has no "weights" format at all, which must be accepted
        // when the output is float.
        if (c.weights) l->set_format("weights", c.weights);
        l->set_shapes({shp({1, 4, 4, 16}, {SM::BATCH, SM::H, SM::W, SM::CH})}, Direction::OUTPUT, Implementation::C);
        l->_add_zero_bias(c.size);
        EXPECT_TRUE(l->get_attribute("use_bias").truthy());
        const AIFormatPtr& bf = l->get_format("bias");
        // Compares pointers: the two names refer to one shared format object, so a change made
        // through one name is visible through the other.
        EXPECT_EQ(bf, l->get_format("c_bias"));
        if (c.int32) {
            EXPECT_EQ(*bf, AIFormat(AIFormatType::SIGNED, 32, {1.0}, {AIZeroPoint(0)}, AIQuantizerType::UNIFORM));
        } else {
            // Also a pointer comparison: the float case reuses the shared default format instead
            // of building an equal one.
            EXPECT_EQ(bf, f32);
        }
        // The key has to exist with a null shape, since at() would throw on a missing one. The
        // model itself has no bias, so only the C view gets a real shape.
        EXPECT_EQ(l->get_weight_shapes(Implementation::DL).at("bias"), nullptr);
        EXPECT_EQ(*l->get_weight_shapes(Implementation::C).at("bias"), AIShape({c.expected_size}, {SM::CH}));
        ASSERT_EQ(l->get_params().size(), 2u);
        const NdArray& bias = values_of(l->get_params(), 1);
        EXPECT_EQ(bias.shape(), (NdShape{c.expected_size}));
        EXPECT_EQ(bias.dtype(), c.int32 ? DType::Int32 : DType::Float32);
        EXPECT_EQ(bias.to_doubles(), std::vector<double>(static_cast<std::size_t>(c.expected_size), 0.0));
        // A second call finds the bias and changes nothing.
        l->_add_zero_bias();
        EXPECT_EQ(l->get_params().size(), 2u);
    }
}

// Each of the three layers fails at a different check, and each must end without a bias format,
// without records and with "use_bias" as it was before the call.
TEST(LayerBias, ZeroBiasFailuresLeaveNoClaimedBias) {
    // No "c_out_0", no C output shape, and a class that never lists "bias".
    auto no_fmt = make("a", {"weights"}, AILayerType::CONV_2D, true);
    EXPECT_THROW(no_fmt->_add_zero_bias(), AssertionError);
    auto no_shape = make("b", {"weights"}, AILayerType::CONV_2D, true);
    no_shape->set_format("c_out_0", qfmt(8));
    // The format is present, so the call gets as far as reading the size from output 0 of the C
    // shapes, which is an empty list.
    EXPECT_THROW(no_shape->_add_zero_bias(), IndexError);
    auto no_name = make("c", {"weights"});
    no_name->set_format("c_out_0", qfmt(8));
    no_name->set_attribute("use_bias", false);
    // Passing size 4 avoids the need for an output shape, so the call reaches the name lookup.
    // This class does not follow the attribute, hence "bias" is not found even with "use_bias" on.
    EXPECT_EQ(error_of([&] { no_name->_add_zero_bias(4); }), "c has not bias");
    for (const auto& l : {no_fmt, no_shape, no_name}) {
        EXPECT_FALSE(l->get_attribute("use_bias", Value(false)).truthy()) << l->get_name();
        EXPECT_FALSE(l->has_format("bias"));
        EXPECT_TRUE(l->get_params().empty());
    }
    EXPECT_TRUE(no_name->is_attribute("use_bias"));  // given false, stays false
    EXPECT_FALSE(no_fmt->is_attribute("use_bias"));   // never given, stays absent
    // A layer that already has a bias is left alone whatever its formats.
    auto has = make("d", {"weights"}, AILayerType::CONV_2D, true);
    has->set_attribute("use_bias", true);
    // This layer has no "c_out_0" format either, so the call would throw as it did for no_fmt if
    // it did not return early on "use_bias".
    has->_add_zero_bias();
    EXPECT_FALSE(has->has_format("bias"));
}

// in -> conv1 in a network's graph, with a factory that builds test placeholders.
struct WeightsFixture {
    // Declared first because g is initialised from it; members are built in declaration order, so
    // moving g above net would use an unbuilt network.
    AINetwork net{"net"};
    std::shared_ptr<AIGraph> g = net.add_graph(nullptr, "main", true);
    AILayerFactory factory{{{TestPlaceholder::class_record, 1, 0}}};
    std::shared_ptr<ParamLayer> in = make("in");
    std::shared_ptr<ParamLayer> conv;
    // The shapes and records are kept as members so that tests can check by pointer that the layer
    // shares them rather than copying them.
    AIShapePtr w_dl = shp({3, 3, 2, 4}, {SM::H, SM::W, SM::CH_IN, SM::CH});
    AIShapePtr w_c = shp({4, 3, 3, 2}, {SM::CH, SM::H, SM::W, SM::CH_IN});
    AIShapePtr b_c = shp({4}, {SM::CH});
    ValueMapPtr w = record(iota({3, 3, 2, 4}));
    ValueMapPtr b = record(iota({4}));

    explicit WeightsFixture(AILayerType type = AILayerType::CONV_2D) {
        conv = make("conv1", {"weights", "bias"}, type);
        // Differs from the original id 3, so the test can tell the two apart when both are carried
        // over to the placeholders.
        conv->set_lite_graph_tag(9);
        g->add_layer(in);
        g->add_layer(conv, {{in, 0}});
        const auto act = std::make_shared<AIShape>(ShapeValues{1, 4, 4, 2}, ShapeMap{SM::BATCH, SM::H, SM::W, SM::CH});
        conv->set_shapes({act}, Direction::INPUT, Implementation::DL);
        conv->set_shapes({act}, Direction::INPUT, Implementation::C);
        conv->get_weight_shapes(Implementation::DL).insert_or_assign("weights", w_dl);
        // The bias has no model-side shape, the same state that adding a zero bias leaves behind.
        // Building its tensor must cope with the null entry.
        conv->get_weight_shapes(Implementation::DL).insert_or_assign("bias", nullptr);
        conv->get_weight_shapes(Implementation::C).insert_or_assign("weights", w_c);
        conv->get_weight_shapes(Implementation::C).insert_or_assign("bias", b_c);
        // A "c_" format is needed for each parameter before its tensor can be built; the refusal
        // test removes "c_bias" to show that.
        conv->set_format("c_weights", AIFormat::get_default_float32());
        conv->set_format("c_bias", AIFormat::get_default_float32());
        conv->set_params({w, b});
        TensorShapes ts;
        ViewShapes iv;
        iv.insert_or_assign(Implementation::DL, ShapeEntry(act));
        ViewShapes ov;
        // Output shapes are stored per consumer, keyed by the raw layer pointer and input port 0.
        // The pointer owns nothing; the fixture's own conv member keeps the layer alive.
        ov.insert_or_assign(Implementation::DL, ShapeEntry(std::make_shared<OutputShapes>(
                                                    OutputShapes{{ConsumerKey{conv.get(), 0}, act}})));
        ts.insert_or_assign(Direction::INPUT, iv);
        ts.insert_or_assign(Direction::OUTPUT, ov);
        g->add_tensor(in.get(), conv.get(), g->create_tensor("x", ts, AITensor::TYPES::ACTIVATIONS));
    }
};

// Port 0 is already fed by "in", so the parameters take the next ports in the order of their
// names: weights on 1 and bias on 2. The records leave the layer once the placeholders stand for
// them.
TEST(LayerWeightTensors, ParametersBecomePlaceholdersOnNewPorts) {
    WeightsFixture f;
    EXPECT_TRUE(f.conv->build_weight_tensors(&f.factory, *f.g));
    EXPECT_TRUE(f.conv->get_params().empty());
    const auto preds = f.g->get_predecessor_layers(f.conv.get());
    ASSERT_EQ(preds.size(), 3u);
    const std::vector<std::pair<std::string, AIShapePtr>> expected = {{"conv1_weights", f.w_c}, {"conv1_bias", f.b_c}};
    // Predecessors come back in port order with "in" at index 0, so parameter k is found at index
    // k + 1.
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const auto& p = preds[static_cast<std::size_t>(k) + 1];
        EXPECT_EQ(p->get_name(), expected[static_cast<std::size_t>(k)].first);
        EXPECT_TRUE(p->is_placeholder());
        EXPECT_EQ(p->get_original_id(), 3);
        EXPECT_EQ(p->get_lite_graph_tag(), 9);
        EXPECT_TRUE(p->get_params().empty());
        // Read as output 0 of the placeholder feeding input k + 1 of the convolution.
        EXPECT_EQ(f.g->get_edge_order(p.get(), f.conv.get()), (std::vector<EdgeOrder>{{0, k + 1}}));
    }
    // The new input ports read their shapes from the weight tensors, shared with the layer.
    const auto& c_in = f.conv->get_shapes(Direction::INPUT, Implementation::C);
    ASSERT_EQ(c_in.size(), 3u);
    EXPECT_EQ(c_in[1], f.w_c);
    EXPECT_EQ(c_in[2], f.b_c);
    EXPECT_EQ(f.conv->get_shapes(Direction::INPUT, Implementation::DL)[1], f.w_dl);
    EXPECT_EQ(f.conv->get_weight_shapes(Implementation::C).at("weights"), f.w_c);
    // Nothing left: a second call reports no change and adds nothing.
    EXPECT_FALSE(f.conv->build_weight_tensors(&f.factory, *f.g));
    EXPECT_EQ(f.g->get_predecessor_layers(f.conv.get()).size(), 3u);
    // No parameter names: no change.
    EXPECT_FALSE(f.in->build_weight_tensors(&f.factory, *f.g));
}

TEST(LayerWeightTensors, RefusalsComeBeforeTheGraphChanges) {
    {
        WeightsFixture f;  // a parameter without its C format
        // Removes the format of the second parameter, not the first. If the checks ran one
        // parameter at a time, a weights placeholder would already be in the graph and the
        // predecessor count would be 2.
        f.conv->pop_format("c_bias");
        EXPECT_THROW(f.conv->build_weight_tensors(&f.factory, *f.g), AssertionError);
        EXPECT_EQ(f.g->get_predecessor_layers(f.conv.get()).size(), 1u);
        EXPECT_EQ(f.conv->get_params().size(), 2u);
        EXPECT_EQ(f.conv->get_shapes(Direction::INPUT, Implementation::C).size(), 1u);
    }
    {
        WeightsFixture f;  // more records than names would lose the extra records
        f.conv->set_params({f.w, f.b, record(iota({2}))});
        EXPECT_THROW(f.conv->build_weight_tensors(&f.factory, *f.g), AssertionError);
        EXPECT_EQ(f.conv->get_params().size(), 3u);
        EXPECT_EQ(f.g->get_predecessor_layers(f.conv.get()).size(), 1u);
    }
}

// The first new port is counted from the edges into the layer, not from its tensors. "fed" has an
// edge on port 0 but no tensor there, and its weights still go to port 1; "alone" has no edge, so
// its weights start at port 0.
TEST(LayerWeightTensors, PortsFollowInputsWithoutTensorsAndStartAtZeroWithoutInputs) {
    AINetwork net("net");
    auto g = net.add_graph(nullptr, "main", true);
    AILayerFactory factory({{TestPlaceholder::class_record, 1, 0}});
    auto in = make("in");
    auto fed = make("fed", {"weights"});
    auto alone = make("alone", {"weights"});
    g->add_layer(in);
    g->add_layer(fed, {{in, 0}});  // an edge without a tensor
    g->add_layer(alone);
    for (const auto& l : {fed, alone}) {
        l->get_weight_shapes(Implementation::DL).insert_or_assign("weights", shp({2}, {SM::CH}));
        l->get_weight_shapes(Implementation::C).insert_or_assign("weights", shp({2}, {SM::CH}));
        l->set_format("c_weights", AIFormat::get_default_float32());
        l->set_params({record(iota({2}))});
        EXPECT_TRUE(l->build_weight_tensors(&factory, *g));
    }
    const auto fed_preds = g->get_predecessor_layers(fed.get());
    ASSERT_EQ(fed_preds.size(), 2u);
    EXPECT_EQ(g->get_edge_order(fed_preds[1].get(), fed.get()), (std::vector<EdgeOrder>{{0, 1}}));
    const auto alone_preds = g->get_predecessor_layers(alone.get());
    ASSERT_EQ(alone_preds.size(), 1u);
    EXPECT_EQ(alone_preds[0]->get_name(), "alone_weights");
    EXPECT_EQ(g->get_edge_order(alone_preds[0].get(), alone.get()), (std::vector<EdgeOrder>{{0, 0}}));
}

TEST(LayerWeightTensors, AWrappingLayerNamesTensorsAfterTheWrappedOne) {
    WeightsFixture f(AILayerType::TIME_DISTRIBUTED);
    auto dense = make("dense_1", {"weights", "bias"}, AILayerType::DENSE);
    // The wrapped layer holds no records of its own, so the parameters still come from conv1,
    // while the names of the new tensors come from dense_1.
    f.conv->set_wrapped_layer(dense);
    EXPECT_TRUE(f.conv->build_weight_tensors(&f.factory, *f.g));
    const auto preds = f.g->get_predecessor_layers(f.conv.get());
    ASSERT_EQ(preds.size(), 3u);
    EXPECT_EQ(preds[1]->get_name(), "dense_1_weights");
    EXPECT_EQ(preds[2]->get_name(), "dense_1_bias");
}

// The pair holds struct fields and array descriptions. An empty list gives no field, a text value
// is written straight into the field, and an array gives a field with the address of a named array
// plus one description of that array.
TEST(LayerParamArrays, FieldAndArrayRecord) {
    auto l = make("conv_1");
    const ParamList none;
    EXPECT_TRUE(l->_build_param_array("conv_1", "axes", none).first.empty());
    auto text = std::make_shared<ValueMap>();
    text->insert_or_assign("values", Value(std::string("AI_AXIS_W")));
    // The text is a C constant name, so it goes out without quotes and needs no array behind it.
    const auto [t_fields, t_arrays] = l->_build_param_array("conv_1", "axis", {text});
    EXPECT_EQ(t_fields, (std::vector<std::string>{".axis = AI_AXIS_W"}));
    EXPECT_TRUE(t_arrays.empty());

    const AIFormat u8(AIFormatType::UNSIGNED, 8);
    const auto [fields, arrays] =
        l->_build_param_array("conv_1", "axes", {record(NdArray::from_values(std::vector<std::int64_t>{0, 2}))}, &u8);
    EXPECT_EQ(fields, (std::vector<std::string>{".axes = &conv_1_axes"}));
    ASSERT_EQ(arrays.size(), 1u);
    EXPECT_EQ(arrays[0]["name"], "conv_1_axes");
    EXPECT_EQ(arrays[0]["init"], "0, 2");
    EXPECT_EQ(arrays[0]["size"], 2);
    EXPECT_EQ(arrays[0]["p_data"], "conv_1_axes_data");
    EXPECT_EQ(arrays[0]["fmt_data"], u8.get_c_format());
    // The description keeps its insertion order, so "name" being first is part of what is checked.
    EXPECT_EQ(arrays[0].begin().key(), "name");

    // Default float format; floats at their own precision, NaN and infinities as C macros.
    const float inf = std::numeric_limits<float>::infinity();
    // 0.1f must print as 0.1; widened to double first it would show digits such as 0.10000000149.
    // The whole number keeps its ".0" so that it stays a floating literal in C.
    const auto [f_fields, f_arrays] = l->_build_param_array(
        "conv_1", "k", {record(NdArray::from_values(std::vector<float>{0.1f, 2.0f, std::nanf(""), -inf}))});
    ASSERT_EQ(f_arrays.size(), 1u);
    EXPECT_EQ(f_arrays[0]["init"], "0.1, 2.0, NAN, -INFINITY");
    EXPECT_EQ(f_arrays[0]["c_type"], "ai_float");
}

TEST(LayerCInitialisers, ShapeFieldsAndAxisKeyedAttributes) {
    auto l = make("pool");
    // Names and values are paired up to the shorter list: "c" has no value and yields no field.
    EXPECT_EQ(l->_render_scalar({"a", "b", "c"}, {"1", "2.5"}), (std::vector<std::string>{".a = 1", ".b = 2.5"}));
    EXPECT_EQ(l->_render_shape_2d({"filter_stride"}, {{2, 1}}),
              (std::vector<std::string>{".filter_stride = AI_SHAPE_2D_INIT(2, 1)"}));
    // The number of axes is written ahead of the sizes, so three sizes become four macro
    // arguments.
    EXPECT_EQ(l->_render_shape_nd({"s"}, {{1, 2, 3}}, 3), (std::vector<std::string>{".s = AI_SHAPE_INIT(3, 1, 2, 3)"}));
    EXPECT_EQ(l->_render_shape_4d({"s"}, {{1, 2, 3, 4}}), (std::vector<std::string>{".s = AI_SHAPE_INIT(4, 1, 2, 3, 4)"}));

    using P = std::pair<std::int64_t, std::int64_t>;
    // With axis keys the result is W then H, however the map was written. A plain list has no keys
    // and is simply reversed, so {5, 3} gives {3, 5} and {1, 2, 3} gives {3, 2, 1}.
    EXPECT_EQ(l->_to_shape_2d(std::map<SM, std::int64_t>{{SM::W, 3}, {SM::H, 5}}), (P{3, 5}));
    EXPECT_EQ(l->_to_shape_2d(std::map<SM, std::int64_t>{{SM::H, 5}, {SM::W, 3}}), (P{3, 5}));
    EXPECT_EQ(l->_to_shape_2d(std::vector<std::int64_t>{5, 3}), (std::vector<std::int64_t>{3, 5}));
    EXPECT_EQ(l->_to_shape_2d(std::vector<std::int64_t>{1, 2, 3}), (std::vector<std::int64_t>{3, 2, 1}));
    EXPECT_THROW(l->_to_shape_2d(std::map<SM, std::int64_t>{{SM::H, 5}, {SM::CH, 3}}), KeyError);
    // W is missing here as well, yet the error is an AssertionError: the number of entries is
    // checked before the keys are looked up.
    EXPECT_THROW(l->_to_shape_2d(std::map<SM, std::int64_t>{{SM::H, 5}}), AssertionError);

    using PP = std::map<SM, std::pair<std::int64_t, std::int64_t>>;
    // The order is the first value of H, the first of W, the second of H, the second of W, so H
    // {1, 2} and W {3, 4} give {1, 3, 2, 4}. An axis that is absent counts as {0, 0}.
    EXPECT_EQ(AILayer::_to_size4_tuple(PP{{SM::H, {1, 2}}, {SM::W, {3, 4}}}), (std::array<std::int64_t, 4>{1, 3, 2, 4}));
    EXPECT_EQ(AILayer::_to_size4_tuple(PP{{SM::H, {1, 1}}}), (std::array<std::int64_t, 4>{1, 0, 1, 0}));
    EXPECT_EQ(AILayer::_to_size4_tuple(PP{}), (std::array<std::int64_t, 4>{0, 0, 0, 0}));

    // Channels are not a space dimension and are dropped, here leaving nothing.
    EXPECT_TRUE(AILayer::_to_tuple({{SM::CH, 4}}).empty());
    const auto hw = AILayer::_to_tuple({{SM::W, 3}, {SM::H, 2}, {SM::CH, 9}});
    const auto space = AIShape(ShapeValues{1, 1, 1, 1, 1, 1}).get_space_dimensions();
    // The tuple follows the order of get_space_dimensions, so the expected value is derived from
    // that order instead of assuming that H or W leads.
    const bool h_first = std::find(space.begin(), space.end(), SM::H) < std::find(space.begin(), space.end(), SM::W);
    EXPECT_EQ(hw, h_first ? (std::vector<std::int64_t>{2, 3}) : (std::vector<std::int64_t>{3, 2}));
}

TEST(LayerParamsStore, ChecksWrappedListsAndRemovals) {
    auto l = make("conv", {"weights", "bias"});
    EXPECT_FALSE(l->has_params());
    const auto w = record(iota({2}));
    const auto b = record(iota({3}));
    l->set_params({w, b});
    auto shaped = record(iota({1}));
    // A record must have "values" and must not have "shape". The list is checked before it is
    // stored, so the two earlier records survive the failed call.
    shaped->insert_or_assign("shape", 1);
    EXPECT_EQ(error_of([&] { l->set_params({w, shaped}); }), "shape in param of conv");
    EXPECT_EQ(l->get_params().size(), 2u);
    auto bare = std::make_shared<ValueMap>();
    EXPECT_EQ(error_of([&] { l->set_params({bare}); }), "value is not in param");

    // A record the list does not hold refuses the whole removal.
    EXPECT_THROW(l->remove_params(ParamList{b, record(iota({1}))}), ValueError);
    EXPECT_EQ(l->get_params(), (ParamList{w, b}));
    l->remove_params(ParamList{b});
    EXPECT_EQ(l->get_params(), (ParamList{w}));

    // A wrapping layer answers the wrapped layer's records while there are any.
    auto td = make("td", {"weights"}, AILayerType::TIME_DISTRIBUTED);
    auto inner = make("dense", {"weights"}, AILayerType::DENSE);
    const auto iw = record(iota({4}));
    inner->set_params({iw});
    td->set_params({w});
    td->set_wrapped_layer(inner);
    EXPECT_EQ(td->get_params(), (ParamList{iw}));
    // Reading goes to the wrapped layer, but removal works on the layer's own list. That list
    // holds w, so iw is not found even though get_params has just returned it.
    EXPECT_THROW(td->remove_params(ParamList{iw}), ValueError);
    // Without an argument the call empties the list, after which the wrapping layer falls back to
    // its own records.
    inner->remove_params();
    EXPECT_EQ(td->get_params(), (ParamList{w}));
}

TEST(LayerMergedIds, RemovalsInAnyOrderRestoreTheIds) {
    // Ids: the layer 1, merged a 10, b 20; after each removal the id is that of the latest merged
    // layer still there, or the layer's own. The ids the layer stands for are its own first, then
    // those of the layers still merged (a layer merged into a merged one too), each once.
    for (const bool latest_first : {true, false}) {
        SCOPED_TRACE(latest_first);
        AILayerDescription d;
        d.name = "conv";
        d.layer_type = AILayerType::CONV_2D;
        d.original_id = 1;
        auto l = make_layer<ParamLayer>(d);
        auto merged = [](const std::string& n, std::int64_t id) {
            AILayerDescription md;
            md.name = n;
            md.layer_type = AILayerType::NON_LINEARITY;
            md.original_id = id;
            return make_layer<ParamLayer>(md);
        };
        auto a = merged("a", 10);
        auto b = merged("b", 20);
        auto c = merged("c", 30);
        // Merged before b joins l, so b already answers with id 30 when l takes it in. That is why
        // l ends at 30 and not 20, and why 30 follows 20 in the id list.
        b->add_merged_layer(c, {});
        l->add_merged_layer(a, {});
        l->add_merged_layer(b, {});
        EXPECT_EQ(l->get_original_id(), 30);
        EXPECT_EQ(l->get_original_ids(), (std::vector<std::int64_t>{1, 10, 20, 30}));
        l->remove_merged_layer(latest_first ? b : a);
        // Removing b brings back 10, the id from a. Removing a first leaves 30, because b is still
        // merged and was the later one.
        EXPECT_EQ(l->get_original_id(), latest_first ? 10 : 30);
        EXPECT_EQ(l->get_original_ids(), latest_first ? (std::vector<std::int64_t>{1, 10})
                                                       : (std::vector<std::int64_t>{1, 20, 30}));
        l->remove_merged_layer(latest_first ? a : b);
        EXPECT_EQ(l->get_original_id(), 1);
        EXPECT_EQ(l->get_original_ids(), (std::vector<std::int64_t>{1}));
    }
}

// The "is_wrapped" attribute on the inner layer must follow the wrapping: set when taken in,
// cleared when replaced or released. A refused layer must leave the current one wrapped and
// marked.
TEST(LayerWrapped, ValidatedBeforeTheOldOneIsReleased) {
    auto td = make("td", {}, AILayerType::TIME_DISTRIBUTED);
    auto a = make("a");
    auto b = make("b");
    td->set_wrapped_layer(a);
    EXPECT_THROW(td->set_wrapped_layer(td), AssertionError);
    EXPECT_EQ(td->get_wrapped_layer(), a);
    EXPECT_TRUE(a->get_attribute("is_wrapped").truthy());
    td->set_wrapped_layer(b);
    EXPECT_FALSE(a->get_attribute("is_wrapped").truthy());
    EXPECT_TRUE(b->get_attribute("is_wrapped").truthy());
    // The layer type is checked too: make gives CONV_2D by default, and such a layer cannot wrap
    // another.
    EXPECT_EQ(error_of([&] { make("c")->set_wrapped_layer(a); }), "Invalid layer type: Conv2D");
    // Null is a valid argument that releases the current layer without putting another in its
    // place.
    td->set_wrapped_layer(nullptr);
    EXPECT_FALSE(b->get_attribute("is_wrapped").truthy());
}

}  // namespace
}  // namespace unity_test_layer_params
}  // namespace corvane
