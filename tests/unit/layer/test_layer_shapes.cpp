// Shapes of a layer in both views: ONNX export positions, W axis, batch-shift test, C
// activation shapes, the output transpose rule, reset, complexity and the base format
// computation, on small graphs of test layers.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "irs/base/context.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "irs/objects/labels.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace unity_test_layer_shapes {
namespace {

using SM = AIShapeMap;

// Test layer whose answers are set from outside: the placeholder flag and the output count are
// fixed at construction, while the complexity members can be changed between calls, so one layer
// can go through several cases.
class ShapeLayer : public testing_support::StandInLayer {
public:
    explicit ShapeLayer(AILayerDescription d, std::vector<std::string> params = {}, bool placeholder = false,
                        int outputs = 1)
        : StandInLayer(std::move(d)), placeholder_(placeholder), outputs_(outputs) {
        // The member is inherited, so it cannot stand in the initializer list and is assigned
        // here.
        param_names = std::move(params);
    }
    // A set hook_ wins over macc_, and an empty macc_ means there is no count. Otherwise the count
    // is macc_ times the size of the first input: 5 with {1, 2, 2, 3} gives 5 * 12 = 60. in[0] is
    // read without a check, so an empty input list has to be turned away before this call once
    // macc_ is set.
    std::optional<ValueMap> _get_complexity(const ShapeList& in, const ShapeList&) override {
        if (hook_) return *hook_;
        if (!macc_) return std::nullopt;
        ValueMap m;
        m.insert_or_assign(std::string(labels::N_MACC), *macc_ * in[0]->get_size());
        return m;
    }
    bool is_placeholder() const override { return placeholder_; }
    int get_output_tensors_number() const override { return outputs_; }
    // Cost per element of the first input; empty means that the layer has no count.
    std::optional<std::int64_t> macc_;
    std::optional<ValueMap> hook_;  // answered as it is when set

private:
    bool placeholder_;
    int outputs_;
};

// The layer type follows the placeholder flag. The name matters to the tests: it is the key into
// the channel position table and part of several expected messages.
std::shared_ptr<ShapeLayer> layer(const std::string& name, bool placeholder = false, int outputs = 1) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = placeholder ? AILayerType::PLACEHOLDER : AILayerType::CONV_2D;
    return make_layer<ShapeLayer>(std::move(d), std::vector<std::string>{}, placeholder, outputs);
}

// Shapes are handed over by pointer, so a test can ask two different things: comparing pointers
// checks that the very same object is stored, comparing the dereferenced shapes checks only their
// content.
AIShapePtr shp(ShapeValues v, ShapeMap m) { return std::make_shared<AIShape>(std::move(v), std::move(m)); }

// The maps name the axis of each value in order, so the values given with them must follow the
// same order: a 4 by 5 image with 3 channels is {1, 4, 5, 3} here and {1, 3, 4, 5} with the map
// below.
const ShapeMap kNHWC{SM::BATCH, SM::H, SM::W, SM::CH};
const ShapeMap kNCHW{SM::BATCH, SM::CH, SM::H, SM::W};

// One input is channel last and the other channel first, so each position is reached from both
// layouts. The expected shapes come from AIShape's own conversions: the test checks which
// conversion is chosen, not what the conversion computes.
TEST(LayerOnnxShapes, InputsAndOutputsTakeThePositionAskedFor) {
    struct Case {
        std::string pos;
        bool first;  // expected conversion: channel first, channel last, or none
        bool none;
    };
    // "other" is neither of the two known positions and stands for the case without a conversion.
    for (const Case& c : {Case{"chfirst", true, false}, Case{"chlast", false, false}, Case{"other", false, true}}) {
        SCOPED_TRACE(c.pos);
        auto l = layer("l");
        const auto in0 = shp({1, 4, 5, 3}, kNHWC);
        const auto in1 = shp({1, 3, 4, 5}, kNCHW);
        const auto out = shp({1, 4, 5, 8}, kNHWC);
        l->set_shapes({in0, in1}, Direction::INPUT);
        l->set_shapes({out}, Direction::OUTPUT);
        l->compute_in_onnx_exporter_shape(nullptr, c.pos);
        l->compute_out_onnx_exporter_shape(nullptr, c.pos);
        const auto& ins = l->get_shapes(Direction::INPUT, Implementation::DL);
        ASSERT_EQ(ins.size(), 2u);
        const auto& outs = l->get_shapes(Direction::OUTPUT, Implementation::DL);
        ASSERT_EQ(outs.size(), 1u);
        if (c.none) {
            // These compare pointers: without a conversion the stored shape objects themselves
            // must stay, equal copies would fail.
            EXPECT_EQ(ins[0], in0);
            EXPECT_EQ(ins[1], in1);
            EXPECT_EQ(outs[0], out);
        } else {
            // Here the content is compared, because the converted shape need not be the object
            // that was set.
            EXPECT_EQ(*ins[0], c.first ? in0->to_onnx_channel_first() : in0->to_onnx_channel_last());
            EXPECT_EQ(*ins[1], c.first ? in1->to_onnx_channel_first() : in1->to_onnx_channel_last());
            EXPECT_EQ(*outs[0], c.first ? out->to_onnx_channel_first() : out->to_onnx_channel_last());
        }
    }
}

// With the last argument true, a shorter input is filled up in front with ones until it has as
// many axes as the first output.
TEST(LayerOnnxShapes, BroadcastPadsInputsToTheFirstOutputsRank) {
    auto l = layer("add");
    l->set_shapes({shp({3, 5}, {SM::H, SM::CH}), shp({1, 2, 3, 5}, kNHWC)}, Direction::INPUT);
    l->set_shapes({shp({1, 2, 3, 5}, kNHWC)}, Direction::OUTPUT);
    // "keep" is no known position, so the padding is seen without a channel conversion on top.
    l->compute_in_onnx_exporter_shape(nullptr, "keep", true);
    const auto& ins = l->get_shapes(Direction::INPUT, Implementation::DL);
    ASSERT_EQ(ins.size(), 2u);
    // Rank 2 grows to rank 4 by two leading ones: {3, 5} becomes {1, 1, 3, 5}. The axis names are
    // those of the four-axis layout, so the 3 that was given as H now stands under W.
    EXPECT_EQ(ins[0]->get_values(), (ShapeValues{1, 1, 3, 5}));
    EXPECT_EQ(ins[0]->get_shape_map(), kNHWC);
    EXPECT_EQ(ins[1]->get_values(), (ShapeValues{1, 2, 3, 5}));

    // No output to broadcast to; no input at all.
    auto lone = layer("lone");
    lone->set_shapes({shp({3, 5}, {SM::H, SM::CH})}, Direction::INPUT);
    // The target rank is read from the first output, so an empty output list fails even though
    // there is an input.
    EXPECT_THROW(lone->compute_in_onnx_exporter_shape(nullptr, "chfirst", true), IndexError);
    auto empty = layer("empty");
    // Written out instead of EXPECT_THROW because the message is checked too. FAIL() leaves the
    // test when nothing was thrown.
    try {
        empty->compute_in_onnx_exporter_shape(nullptr, "chfirst");
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_STREQ(e.what(), "Layer has no input shape");
    }
    // Outputs are treated differently from inputs: an empty list is accepted and stays empty.
    empty->compute_out_onnx_exporter_shape(nullptr, "chfirst");
    EXPECT_TRUE(empty->get_shapes(Direction::OUTPUT, Implementation::DL).empty());
}

// A placeholder gets its weight shape from the array in its first parameter record, whatever was
// stored before. Another layer has its stored "out_0" shape converted.
TEST(LayerOnnxShapes, WeightShapeIsRebuiltForPlaceholdersAndKeptAlone) {
    for (const std::string pos : {"chlast", "chfirst"}) {
        SCOPED_TRACE(pos);
        auto p = layer("const", true);
        auto rec = std::make_shared<ValueMap>();
        rec->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::zeros({2, 3, 4}))));
        p->set_params({rec});
        // A leftover entry that must disappear: the size check below expects "out_0" alone, so the
        // weight shapes are replaced and not added to.
        p->get_weight_shapes(Implementation::DL).insert_or_assign("other", shp({7}, {SM::CH}));
        p->compute_weight_onnx_exporter_shape(nullptr, pos);
        const auto& w = p->get_weight_shapes(Implementation::DL);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w.at("out_0")->get_values(), (ShapeValues{2, 3, 4}));
        // The last flag is true for "chlast" and false for "chfirst", so the axis names follow the
        // position while the values {2, 3, 4} keep their order.
        EXPECT_EQ(w.at("out_0")->get_shape_map(), AIShape::build_shape_map(3, true, pos != "chfirst"));
    }
    auto l = layer("l");
    const auto w0 = shp({1, 4, 5, 3}, kNHWC);
    l->get_weight_shapes(Implementation::DL).insert_or_assign("out_0", w0);
    l->compute_weight_onnx_exporter_shape(nullptr, "chfirst");
    EXPECT_EQ(*l->get_weight_shapes(Implementation::DL).at("out_0"), w0->to_onnx_channel_first());
    // The two kinds of layer fail differently: an ordinary one misses the key "out_0" in its
    // weight shapes, a placeholder misses the first entry of its parameter list.
    EXPECT_THROW(layer("none")->compute_weight_onnx_exporter_shape(nullptr, "chfirst"), KeyError);
    EXPECT_THROW(layer("p", true)->compute_weight_onnx_exporter_shape(nullptr, "chfirst"), IndexError);
}

// The table maps a layer name to true for channel last and false for channel first, and the one
// entry decides for inputs and outputs alike. The index given as last argument is returned
// unchanged, 17 for 17.
TEST(LayerOnnxShapes, ExporterShapeFollowsTheChannelLastTableAndKeepsTheIndex) {
    for (const bool last : {true, false}) {
        auto l = layer("conv");
        const auto in = shp({1, 4, 5, 3}, kNHWC);
        const auto out = shp({1, 4, 5, 8}, kNHWC);
        l->set_shapes({in}, Direction::INPUT);
        l->set_shapes({out}, Direction::OUTPUT);
        OnnxChannelPositions positions({{"conv", last}});
        EXPECT_EQ(l->compute_onnx_exporter_shape(nullptr, nullptr, positions, 17), 17);
        // Without a named view, get_shapes reads the model view.
        EXPECT_EQ(*l->get_shapes(Direction::INPUT)[0], last ? in->to_onnx_channel_last() : in->to_onnx_channel_first());
        EXPECT_EQ(*l->get_shapes(Direction::OUTPUT)[0],
                  last ? out->to_onnx_channel_last() : out->to_onnx_channel_first());
    }
    OnnxChannelPositions conv_last({{"conv", true}});
    // A layer missing from the table gets no default position. This one has no input shapes
    // either, and the KeyError shows that the table is asked first.
    EXPECT_THROW(layer("x")->compute_onnx_exporter_shape(nullptr, nullptr, conv_last, 0), KeyError);
}

// Each shape yields a flag, and the flags are then combined. In these cases a batch of 4 or a
// batch that is the only axis gives true; a batch of 1 next to channels, or no batch axis, gives
// false. With all_same the flags must agree, without it one true flag is enough. No shapes at all
// give false.
TEST(LayerShapeProtocol, ShiftBatchFlags) {
    struct Case {
        ShapeList shapes;
        bool all_same;
        std::optional<bool> expected;  // none: the mixed-configuration refusal
    };
    const auto b1 = shp({1, 4}, {SM::BATCH, SM::CH});
    const auto b_only = shp({1}, {SM::BATCH});
    const auto b4 = shp({4, 4}, {SM::BATCH, SM::CH});
    const auto nob = shp({4, 4}, {SM::H, SM::CH});
    // The pair {b4, nob} appears twice: its flags are true and false, which is refused with
    // all_same and answered true without it.
    const std::vector<Case> cases = {
        {{}, true, false},          {{b1}, true, false},         {{b_only}, true, true},
        {{b4}, true, true},         {{nob}, true, false},        {{b4, nob}, true, std::nullopt},
        {{b4, nob}, false, true},   {{b4, b_only}, true, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        // Tests whether a value is expected at all, not whether it is true; a row expecting false
        // takes this branch too.
        if (c.expected) {
            EXPECT_EQ(AILayer::_shapes_need_shift_batch(c.shapes, c.all_same), *c.expected);
        } else {
            try {
                AILayer::_shapes_need_shift_batch(c.shapes, c.all_same);
                FAIL();
            } catch (const AssertionError& e) {
                // The message lists the flags in the order of the shapes: b4 gives True, nob gives
                // False.
                EXPECT_EQ(std::string(e.what()), "Un-expected shift batch configuration: [True, False]");
            }
        }
    }
    try {
        AILayer::_shapes_need_shift_batch({b1, nullptr});
        FAIL();
    } catch (const AssertionError& e) {
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(std::string(e.what()).rfind("Invalid shapes: ", 0), 0u);
    }
}

// The new axis has size 1 and goes directly behind H. Shapes without H and shapes that already
// have W stay as they are, and so does the C view.
TEST(LayerShapeProtocol, WAxisGoesBehindHOnceInTheModelViewOnly) {
    auto l = layer("l");
    const auto c_in = shp({10, 8}, {SM::H, SM::CH});
    // Three places for H: before the channels, at the end, and behind a W that is already there.
    l->set_shapes({shp({1, 10, 8}, {SM::BATCH, SM::H, SM::CH}), shp({1, 10}, {SM::BATCH, SM::H}),
                   shp({3, 2}, {SM::W, SM::H})},
                  Direction::INPUT);
    l->set_shapes({c_in}, Direction::INPUT, Implementation::C);
    l->set_shapes({shp({1, 8}, {SM::BATCH, SM::CH})}, Direction::OUTPUT);
    // The second round must change nothing. Without the look for an existing W, {1, 10, 1, 8}
    // would grow by another axis on each call.
    for (int round = 0; round < 2; ++round) {
        l->_add_w_dimension_activations();
        const auto& in = l->get_shapes(Direction::INPUT, Implementation::DL);
        EXPECT_EQ(in[0]->get_shape_map(), (ShapeMap{SM::BATCH, SM::H, SM::W, SM::CH}));
        EXPECT_EQ(in[0]->get_values(), (ShapeValues{1, 10, 1, 8}));
        EXPECT_EQ(in[1]->get_shape_map(), (ShapeMap{SM::BATCH, SM::H, SM::W}));  // H last: W becomes last
        EXPECT_EQ(in[2]->get_shape_map(), (ShapeMap{SM::W, SM::H}));             // W already there
        // This output has no H to put W behind, so it keeps its two axes.
        EXPECT_EQ(l->get_shapes(Direction::OUTPUT, Implementation::DL)[0]->get_values(), (ShapeValues{1, 8}));
        // A pointer comparison: the C shape is still the object set above.
        EXPECT_EQ(l->get_shapes(Direction::INPUT, Implementation::C)[0], c_in);
    }
}

// The C shapes are derived from the model view for both directions, and a later switch changes the
// C view of one direction only.
TEST(LayerCShapes, ActivationShapesAreChannelLastAndSwitchable) {
    auto l = layer("l");
    l->set_shapes({shp({1, 3, 4, 5}, kNCHW)}, Direction::INPUT);
    // The second output has only H and CH; it still gets a C shape, so the list keeps its length
    // and port numbers stay valid.
    l->set_shapes({shp({1, 4, 5, 8}, kNHWC), shp({4, 8}, {SM::H, SM::CH})}, Direction::OUTPUT);
    l->_set_c_activation_shapes();
    const auto& c_in = l->get_shapes(Direction::INPUT, Implementation::C);
    ASSERT_EQ(c_in.size(), 1u);
    EXPECT_TRUE(c_in[0]->is_channel_last());
    EXPECT_EQ(*c_in[0], l->get_shapes(Direction::INPUT, Implementation::DL)[0]->to_c_channel_last());
    EXPECT_EQ(l->get_shapes(Direction::OUTPUT, Implementation::C).size(), 2u);
    l->switch_channel_c_activation_shapes(Direction::OUTPUT);
    EXPECT_FALSE(l->get_shapes(Direction::OUTPUT, Implementation::C)[0]->is_channel_last());
    // Switching the outputs leaves the inputs in their layout.
    EXPECT_TRUE(l->get_shapes(Direction::INPUT, Implementation::C)[0]->is_channel_last());
    l->_set_c_activation_shapes();  // computed afresh from the model view
    EXPECT_TRUE(l->get_shapes(Direction::OUTPUT, Implementation::C)[0]->is_channel_last());

    // Both a batch above one and a batch of zero are refused when the C shapes are built.
    for (const std::int64_t batch : {2, 0}) {
        auto b = layer("b");
        b->set_shapes({shp({batch, 4}, {SM::BATCH, SM::CH})}, Direction::OUTPUT);
        EXPECT_THROW(b->_set_c_activation_shapes(), AssertionError) << batch;
    }
    // The answer is false although the switch of the same outputs went through above: the two
    // methods are asked separately.
    EXPECT_FALSE(l->can_switch_channel_position(true, Direction::OUTPUT));
}

// Gives back the message of whatever standard exception f throws. The fixed text for no exception
// makes a missing throw fail the comparison and show up in its output. The exception type is lost,
// so tests that care about it use EXPECT_THROW as well.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// All shapes have to be checked before one is stored, or a refusal would leave the list half
// switched.
TEST(LayerCShapes, SwitchRefusesAShapeThatIsNotChannelLastAndStoresNothing) {
    auto l = layer("l", false, 2);
    const auto ok = shp({1, 4, 5, 8}, kNHWC);
    const auto first = shp({1, 8, 4, 5}, kNCHW);
    // The valid shape comes first on purpose of the check below: code that stored each result as
    // it went would already have replaced entry 0 when it reached entry 1 and failed.
    l->set_shapes({ok, first}, Direction::OUTPUT, Implementation::C);
    EXPECT_EQ(error_of([&] { l->switch_channel_c_activation_shapes(Direction::OUTPUT); }),
              "Input shape 1 of l is already channel first: " + first->str());
    EXPECT_EQ(l->get_shapes(Direction::OUTPUT, Implementation::C)[0], ok);
    l->set_shapes({}, Direction::INPUT, Implementation::C);
    // With no shapes there is nothing to refuse, so the call passes and the list stays empty.
    l->switch_channel_c_activation_shapes(Direction::INPUT);
    EXPECT_TRUE(l->get_shapes(Direction::INPUT, Implementation::C).empty());
}

// A layer that does not provide these operations names itself and its type in the refusal, while
// the plain questions get a negative answer instead of an exception.
TEST(LayerShapeProtocol, BaseRefusalsAndNeutralAnswers) {
    auto l = layer("conv_1");
    // The type text is formatted the same way as in the messages, so the test does not depend on
    // how the type is spelled.
    const std::string type = fmt::format("{}", l->get_type_enum());
    EXPECT_EQ(error_of([&] { l->compute_out_values({}, std::nullopt, {}); }),
              "compute_out_values for layer conv_1 of type " + type);
    EXPECT_EQ(error_of([&] { l->absorb_constant_inputs({}, std::nullopt); }),
              "absorb_constant_inputs for layer conv_1 of type " + type);
    // Called twice, once for the exception type and once for the message, since error_of reports
    // only the message.
    EXPECT_THROW(l->add_w_dimension(), AssertionError);
    EXPECT_EQ(error_of([&] { l->add_w_dimension(); }), "-");
    EXPECT_THROW(l->get_qkeras_declaration(), NotImplementedError);
    EXPECT_EQ(error_of([&] { l->get_qkeras_declaration(); }), "qkeras declaration cannot be generated from conv_1");
    EXPECT_FALSE(l->can_w_be_added());
    EXPECT_EQ(l->has_onnx_corresponding_layer(), std::make_tuple(false, false, std::string()));
}

// Activation shapes of both views and the input values go, weight shapes stay. The second round
// resets a layer that is already empty, which must work as well.
TEST(LayerShapes, ResetEmptiesActivationShapesAndValuesKeepsWeights) {
    auto l = layer("l");
    l->set_shapes({shp({1, 4}, {SM::BATCH, SM::CH})}, Direction::INPUT);
    l->set_shapes({shp({1, 4}, {SM::BATCH, SM::CH})}, Direction::OUTPUT, Implementation::C);
    const auto w = shp({4}, {SM::CH});
    l->get_weight_shapes(Implementation::C).insert_or_assign("weights", w);
    // An empty list is still a value, unlike an absent one, so has_value() below shows that the
    // reset removed it.
    l->set_input_values(AILayer::ValueArrays{});
    for (int round = 0; round < 2; ++round) {
        l->reset_shapes();
        for (Implementation v : {Implementation::DL, Implementation::C}) {
            EXPECT_TRUE(l->get_shapes(Direction::INPUT, v).empty());
            EXPECT_TRUE(l->get_shapes(Direction::OUTPUT, v).empty());
        }
        EXPECT_FALSE(l->get_input_values().has_value());
        // A pointer comparison: the weight shape is kept as it is, not rebuilt.
        EXPECT_EQ(l->get_weight_shapes(Implementation::C).at("weights"), w);
    }
}

// The record holds the count, the layer name and the id, in that order; the iterator walk below
// fixes the order as well as the content. If there is no count, there is no record.
TEST(LayerComplexity, RecordCarriesCountNameAndIdOrIsNone) {
    AILayerDescription d;
    d.name = "conv1";
    d.layer_type = AILayerType::CONV_2D;
    // This id is what the record reports as the layer id.
    d.original_id = 7;
    auto l = make_layer<ShapeLayer>(std::move(d));
    const ShapeList in{shp({1, 2, 2, 3}, kNHWC)};
    const ShapeList out{shp({1, 2, 2, 4}, kNHWC)};
    EXPECT_FALSE(l->get_complexity(in, out).has_value());  // no count
    l->macc_ = 5;
    const auto rec = l->get_complexity(in, out);
    ASSERT_TRUE(rec.has_value());
    ASSERT_EQ(rec->size(), 3u);
    auto it = rec->begin();
    EXPECT_EQ(it->first, std::string(labels::N_MACC));
    // 5 per element times 1 * 2 * 2 * 3 = 12 elements.
    EXPECT_EQ(it->second.as_int(), 60);
    // The iterator moves on inside the check, which evaluates its arguments once, so the next line
    // reads the value of the same entry.
    EXPECT_EQ((++it)->first, std::string(labels::LAYER_NAME));
    EXPECT_EQ(it->second.as_string(), "conv1");
    EXPECT_EQ((++it)->first, std::string(labels::LAYER_ID));
    EXPECT_EQ(it->second.as_int(), 7);
    // An empty list on either side means no record even though a count is set. For the inputs this
    // also keeps the hook from reading a first shape that is not there.
    EXPECT_FALSE(l->get_complexity({}, out).has_value());
    EXPECT_FALSE(l->get_complexity(in, {}).has_value());

    // Hook answers: a fractional count is truncated, zero is a count, a null count is none,
    // a record without the count is refused, a negative count too.
    struct Case {
        ValueMap hook;
        std::optional<std::int64_t> expected;
        bool fails;
        // The default lets rows that expect no error end after three values.
        std::string error = {};  // kind: message
    };
    // The additional entry shows that only the count is taken over from the hook's answer.
    auto macc = [](Value v) {
        ValueMap m;
        m.insert_or_assign(std::string(labels::N_MACC), std::move(v));
        m.insert_or_assign("extra", 1);
        return m;
    };
    // A record with other content but no count is an error, whereas a completely empty record
    // simply means no count.
    ValueMap no_count;
    no_count.insert_or_assign("other", 3);
    // The sign has to be tested before the fraction is cut off: -0.5 truncates to 0, which would
    // pass as a valid count. A true zero is kept and is not confused with having no count.
    const std::vector<Case> cases = {
        {macc(12.7), 12, false}, {macc(0), 0, false},        {macc(Value()), std::nullopt, false},
        {ValueMap{}, std::nullopt, false}, {no_count, std::nullopt, true, "KeyError: n_macc"},
        {macc(-1), std::nullopt, true, "AssertionError: negative MACC count -1 for conv1"},
        {macc(-0.5), std::nullopt, true, "AssertionError: negative MACC count -0.5 for conv1"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // macc_ is still 5 from above, but a set hook_ is answered first.
        l->hook_ = cases[i].hook;
        if (cases[i].fails) {
            try {
                l->get_complexity(in, out);
                ADD_FAILURE() << "expected " << cases[i].error;
            } catch (const Exception& e) {
                EXPECT_EQ(std::string(e.kind()) + ": " + e.message(), cases[i].error);
            }
            continue;
        }
        const auto r = l->get_complexity(in, out);
        ASSERT_EQ(r.has_value(), cases[i].expected.has_value());
        // The presence was compared just before, so the expected value can be read here without a
        // further check.
        if (r) {
            EXPECT_EQ(r->at(std::string(labels::N_MACC)).as_int(), *cases[i].expected);
            EXPECT_FALSE(r->contains("extra"));
        }
    }
}

// A graph of in -> l (-> out); l's shapes, its graph and context set by the test.
struct TransposeFixture {
    // The layer is given the addresses of the graph and the context, so the fixture must stay
    // where it was built; in a copy the layer would still point to the old members.
    AIGraph g;
    Context ctx;
    std::shared_ptr<ShapeLayer> in = layer("in");
    // Two outputs, so that tests can ask about port 1 as well as port 0.
    std::shared_ptr<ShapeLayer> l = layer("l", false, 2);
    TransposeFixture() {
        g.add_layer(in);
        g.add_layer(l, {{in, 0}});
        l->set_graph(&g);
        l->set_context(&ctx);
    }
};

// The C shape is channel last in every row. For a channel-first model shape the answer is true
// without the original-transpose flag and false with it. For a channel-last one it is the other
// way round, and in the last row the graph's channel-first setting turns the flagged case back to
// false.
TEST(LayerTransposes, OutputRuleWithoutTheOption) {
    struct Case {
        ShapeMap model_map;
        bool original;
        bool channel_first;
        bool expected;
    };
    const std::vector<Case> cases = {
        {kNCHW, false, false, true}, {kNCHW, true, false, false}, {kNCHW, false, true, true},
        {kNHWC, false, false, false}, {kNHWC, true, false, true}, {kNHWC, true, true, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // A new graph and layer for each row, so no flag or shape carries over.
        TransposeFixture f;
        const auto& c = cases[i];
        // The same 4 by 5 image with 8 channels in either layout, so only the axis order differs
        // between the rows.
        const auto model = std::make_shared<AIShape>(c.model_map == kNCHW ? ShapeValues{1, 8, 4, 5} : ShapeValues{1, 4, 5, 8},
                                                     c.model_map);
        f.l->set_shapes({model}, Direction::OUTPUT);
        f.l->set_shapes({shp({1, 4, 5, 8}, kNHWC)}, Direction::OUTPUT, Implementation::C);
        f.g.set_original_transpose_outputs({c.original});
        f.g.set_channel_first(c.channel_first);
        EXPECT_EQ(f.l->to_add_transpose_layer(0), c.expected);
    }
}

// The first four rows ask for "chfirst" and still expect false: what rules out a transpose has to
// be tested before the option is followed.
TEST(LayerTransposes, OutputRuleRefusalsAndTheOption) {
    struct Case {
        AIShapePtr model, cshape;
        std::string option;
        bool expected;
    };
    const auto nchw = shp({1, 8, 4, 5}, kNCHW);
    const auto nhwc_c = shp({1, 4, 5, 8}, kNHWC);
    // In the third row only one size is above one, so reordering the axes would not move any data.
    // The sixth row is true under "chfirst" although the model shape is channel last, so the
    // option replaces the layout rule. "sideways" is no known value and leaves true what "chlast"
    // makes false.
    const std::vector<Case> cases = {
        {nchw, shp({1, 4, 5, 8}, {SM::BATCH, SM::H, SM::W, SM::D}), "chfirst", false},  // no CH in C
        {shp({1, 1, 4, 5}, kNCHW), shp({1, 4, 5, 1}, kNHWC), "chfirst", false},          // one channel
        {shp({1, 10}, {SM::BATCH, SM::CH}), shp({1, 1, 1, 10}, kNHWC), "chfirst", false}, // one size
        {shp({1, 8, 5}, {SM::BATCH, SM::CH, SM::W}), shp({1, 5, 8}, {SM::BATCH, SM::W, SM::CH}), "chfirst", false},
        {nchw, nhwc_c, "chfirst", true},
        {shp({1, 4, 5, 8}, kNHWC), nhwc_c, "chfirst", true},
        {nchw, nhwc_c, "chlast", false},
        {nchw, nhwc_c, "sideways", true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        TransposeFixture f;
        // The option lives in the context the fixture gave to the layer, so it can be set after
        // the layer was built.
        f.ctx.set_option("generate.outputs_ch_position", cases[i].option);
        f.l->set_shapes({cases[i].model}, Direction::OUTPUT);
        f.l->set_shapes({cases[i].cshape}, Direction::OUTPUT, Implementation::C);
        EXPECT_EQ(f.l->to_add_transpose_layer(0), cases[i].expected);
    }
}

TEST(LayerTransposes, LooksAtThePortThatFeedsTheGraphOutput) {
    TransposeFixture f;
    // Port 0 is a vector (no transpose), port 1 a channel-first image (transpose).
    f.l->set_shapes({shp({1, 10}, {SM::BATCH, SM::CH}), shp({1, 8, 4, 5}, kNCHW)}, Direction::OUTPUT);
    f.l->set_shapes({shp({1, 1, 1, 10}, kNHWC), shp({1, 4, 5, 8}, kNHWC)}, Direction::OUTPUT, Implementation::C);
    // Both ports are graph outputs, and the flags set next follow the order of this list.
    f.g.set_output_layers(std::vector<LayerOutput>{{f.l, 0}, {f.l, 1}});
    f.g.set_original_transpose_outputs({false, false});
    // The two ports give opposite answers, so looking at port 0 for both would fail here.
    EXPECT_FALSE(f.l->to_add_transpose_layer(0));
    EXPECT_TRUE(f.l->to_add_transpose_layer(1));
}

// Each call makes a new object, so two formats can be equal in content and still be told apart by
// a pointer comparison.
AIFormatPtr s8(double scale) {
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{scale},
                                      std::vector<AIZeroPoint>{AIZeroPoint(0)}, AIQuantizerType::UNIFORM);
}

// An input format comes from the layer itself if it has one, otherwise from the producer's output.
// If the inputs agree, that format goes to every output, otherwise float does. Outputs already set
// are kept only when none is missing.
TEST(LayerFormats, InputsFromProducersOutputsFromAgreement) {
    struct Case {
        AIFormatPtr a, b;
        bool own_in1;       // the layer holds in_1 itself
        bool out0_present;  // the layer already has out_0 (but not out_1)
        bool all_out;       // every output already set
        std::string expect_out;  // "a", "float", "own"
    };
    const auto fa = s8(0.5);
    // In the first row the formats are equal but distinct objects, and the outputs must get the
    // first one. In the fourth row out_0 is set, but because out_1 is missing both are written
    // anew.
    const std::vector<Case> cases = {
        {fa, s8(0.5), false, false, false, "a"},      // equal formats (distinct objects)
        {fa, s8(0.25), false, false, false, "float"}, // different: float default
        {fa, s8(0.25), true, false, false, "a"},      // own in_1 wins over the producer's
        {fa, s8(0.25), false, true, false, "float"},  // out_0 present, out_1 missing: both written
        {fa, s8(0.25), false, false, true, "own"},    // all outputs set: kept
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        AIGraph g;
        auto p0 = layer("p0");
        auto p1 = layer("p1");
        auto l = layer("l", false, 2);
        g.add_layer(p0);
        g.add_layer(p1);
        g.add_layer(l, {{p0, 0}, {p1, 0}});
        p0->set_format("out_0", c.a);
        // With its own in_1 on the layer, the producer is left without a format. Asking it anyway
        // would throw, so this also shows that the layer's own format is looked up first.
        if (!c.own_in1) p1->set_format("out_0", c.b);
        if (c.own_in1) l->set_format("in_1", c.a);
        const auto own = s8(2.0);
        if (c.out0_present || c.all_out) l->set_format("out_0", own);
        if (c.all_out) l->set_format("out_1", own);
        // A format that is neither input nor output has to come through unchanged.
        l->set_format("weights", own);
        // A copy for the comparison at the end: the result is returned as a separate map and
        // nothing is written back to the layer.
        const AIFormatMap before = l->get_formats();
        const AIFormatMap r = l->compute_formats(g);
        EXPECT_EQ(r.at("in_0"), c.a);
        EXPECT_EQ(r.at("weights"), own);
        // The checks below compare pointers, so the float case relies on the default format being
        // one shared object.
        const AIFormatPtr expected = c.expect_out == "a"       ? c.a
                                     : c.expect_out == "float" ? AIFormat::get_default_float32()
                                                               : own;
        EXPECT_EQ(r.at("out_0"), expected);
        EXPECT_EQ(r.at("out_1"), expected);
        EXPECT_EQ(l->get_formats(), before);  // the layer's own map is untouched
        // With true as second argument a missing out_1 is not filled in. In the last row the layer
        // holds out_1 itself, and there the condition says nothing.
        EXPECT_FALSE(l->compute_formats(g, true).contains("out_1") && !c.all_out);
    }
}

// A layer without inputs has nothing to derive its outputs from, so it needs its own output
// format, and the layers it feeds depend on that format too.
TEST(LayerFormats, SourceLayersAndMissingProducerFormats) {
    AIGraph g;
    auto src = layer("src");
    auto l = layer("l");
    g.add_layer(src);
    g.add_layer(l, {{src, 0}});
    EXPECT_THROW(l->compute_formats(g), AssertionError);  // the producer has no out_0
    EXPECT_THROW(src->compute_formats(g), AssertionError);  // no input and no output format
    // This one format settles both refusals above, which left the layers usable.
    src->set_format("out_0", s8(1.0));
    EXPECT_EQ(src->compute_formats(g).at("out_0"), src->get_format("out_0"));
    // A single input always agrees with itself, so the source's format object is passed on to the
    // output of l.
    EXPECT_EQ(l->compute_formats(g).at("out_0"), src->get_format("out_0"));
}

}  // namespace
}  // namespace unity_test_layer_shapes
}  // namespace corvane
