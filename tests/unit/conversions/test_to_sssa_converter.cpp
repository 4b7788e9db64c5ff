// ToSssaConverter on small graphs, the conversion layers' own signed-scheme rule, and the run's
// input/output record.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "passes/middleend/formats/to_sssa_converter.hpp"
#include "unit/conversions/conversions_fixture.hpp"
#include "unit/support/error_text.hpp"

namespace corvane {
namespace {

using namespace testing_support;

// A layer that keeps its formats whatever the scheme (as a class with its own rule may).
class KeepsFormats : public StandInLayer {
public:
    using StandInLayer::StandInLayer;
    // Returning false reports that nothing changed, so a SUCCESS from the pass over this layer has
    // to come from something else, such as an added output conversion.
    bool to_sssa(ValueMap*, AILayerFactory*, AILayerFactory*) override { return false; }
};

// Runs the pass in its required order: initialize with the run's container, ask whether it
// applies, then execute. An empty optional means the pass declined to run, which is different from
// UNCHANGED, where it ran and altered nothing.
std::optional<AIPassOutcome> convert(PassRun& run) {
    ToSssaConverter pass;
    pass.initialize(run.ir);
    if (!pass.has_to_be_executed()) return std::nullopt;
    return pass.exec();
}

// in (uint8) -> mid (uint8 in and out) -> network output.
struct Uint8Chain {
    // Members are initialised in declaration order and net is built from run, so run has to stay
    // declared first.
    PassRun run;
    ConvNet net{run};
    AILayerPtr in, mid;
    // A middle layer passed in keeps its own name. A caller that expects the conversion to be
    // called "mid_0_conversion" must therefore name its layer "mid".
    explicit Uint8Chain(AILayerPtr middle = nullptr) {
        run.context().set_option("generate.sssa", true);
        in = net.layer("in");
        in->set_format("out_0", u8());
        mid = middle ? net.add(middle, {{in, 0}}) : net.layer("mid", {{in, 0}});
        // Both sides of mid are uint8, so the signed scheme has to change the input and the output
        // format, not just the one that the network delivers.
        ConvNet::formats(mid, {"in_0", "out_0"}, u8());
        net.graph->set_output_layers(std::vector<LayerOutput>{{mid, 0}});
    }
};

TEST(ToSssaConverter, InternalFormatsSignedAndUint8OutputsKeptThroughAConversion) {
    Uint8Chain m;
    EXPECT_EQ(convert(m.run), AIPassOutcome::SUCCESS);
    // The scale stays and the zero point drops by 128, here from 125 to -3. Codes shift by the
    // same 128, so each real value survives: uint8 code 127 gives (127 - 125) x 0.5 = 1, and int8
    // code -1 gives (-1 + 3) x 0.5 = 1.
    const AIFormat signed_fmt(AIFormatType::SIGNED, 8, {0.5}, {AIZeroPoint(-3)}, AIQuantizerType::UNIFORM);
    EXPECT_EQ(*m.in->get_format("out_0"), signed_fmt);
    EXPECT_EQ(*m.mid->get_format("in_0"), signed_fmt);
    EXPECT_EQ(*m.mid->get_format("out_0"), signed_fmt);
    const auto& outputs = m.net.graph->get_output_layers();
    // A fatal assertion, because outputs[0] below would read past the end of an empty list.
    ASSERT_EQ(outputs.size(), 1u);
    const AILayerPtr conv = outputs[0].first;
    EXPECT_EQ(conv->get_name(), "mid_0_conversion");
    EXPECT_EQ(outputs[0].second, 0);
    // The conversion reads the signed codes and writes the uint8 the network delivered before.
    EXPECT_EQ(*conv->get_format("in_0"), signed_fmt);
    EXPECT_EQ(*conv->get_format("out_0"), *u8());
    // The conversion must hang on output 0 of mid itself; the name check alone would not show
    // where its data comes from.
    EXPECT_EQ(m.net.feeder(conv, 0), (LayerOutput{m.mid, 0}));
}

TEST(ToSssaConverter, OutputConversionsOnlyForUnsignedQuantisedOutputsOfOtherLayers) {
    struct Case {
        const char* what;
        AIFormatPtr out;
        bool conversion_layer;
        bool outputs_type;
        bool converted;
    };
    // Only the first row gets a conversion. Each other row removes one condition for it: no output
    // type requested, unsigned, quantised, with a scale, and not already written by a conversion
    // layer.
    const std::vector<Case> cases = {
        {"uint8", u8(), false, false, true},
        {"uint8, output types requested", u8(), false, true, false},
        {"int8", s8(), false, false, false},
        {"float", f32(), false, false, false},
        {"unsigned without scale", std::make_shared<const AIFormat>(AIFormatType::UNSIGNED, 8), false, false, false},
        {"uint8 written by a conversion", u8(), true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PassRun run;
        run.context().set_option("generate.sssa", true);
        if (c.outputs_type) run.context().set_option("generate.outputs_type", nlohmann::ordered_json::array({"uint8"}));
        ConvNet net(run);
        AILayerPtr in = net.layer("in");
        // A float input leaves the last layer as the only possible reason for a conversion.
        in->set_format("out_0", f32());
        AILayerPtr last = c.conversion_layer ? ConversionLayer::create_vovenex(AILayerFactory::standard(), *net.graph,
                                                                               in, 0, f32(), c.out, Implementation::DL)
                                             : net.layer("last", {{in, 0}});
        if (!c.conversion_layer) ConvNet::formats(last, {"in_0", "out_0"}, c.out);
        net.graph->set_output_layers(std::vector<LayerOutput>{{last, 0}});
        // The outcome is ignored; the graph is what each row checks.
        convert(run);
        // This compares layer identity: an added conversion takes the place of last in the output
        // list, while last stays in the graph behind it. The size is then 3 (in, last, conversion)
        // instead of 2.
        EXPECT_EQ(net.graph->get_output_layers()[0].first != last, c.converted);
        EXPECT_EQ(net.graph->size(), c.converted ? 3u : 2u);
    }
}

TEST(ToSssaConverter, AnAddedOutputConversionIsAChangeEvenWhenNoLayerChanges) {
    Uint8Chain m(make_layer<KeepsFormats>("mid"));
    // With a signed input and a middle layer that refuses to change, the uint8 output of mid is
    // the one thing left for the pass to act on.
    m.in->set_format("out_0", s8());
    EXPECT_EQ(convert(m.run), AIPassOutcome::SUCCESS);
    const AILayerPtr conv = m.net.graph->get_output_layers()[0].first;
    EXPECT_EQ(conv->get_name(), "mid_0_conversion");
    // Sorted after its producer.
    EXPECT_GT(m.net.graph->get_layer_index(conv), m.net.graph->get_layer_index(m.mid));
}

TEST(ToSssaConverter, NothingUnsignedNothingChanged) {
    Uint8Chain m;
    ConvNet::formats(m.mid, {"in_0", "out_0"}, s8());
    m.in->set_format("out_0", s8());
    // The option is on, so the pass runs and reports UNCHANGED; the second run below sets no
    // option and is declined before exec.
    EXPECT_EQ(convert(m.run), AIPassOutcome::UNCHANGED);
    EXPECT_EQ(m.net.graph->size(), 2u);
    PassRun off;
    ConvNet net(off);
    EXPECT_EQ(convert(off), std::nullopt);
}

// Calls to_sssa on the layer directly, without the pass, so generate.sssa plays no part and the
// result depends on the two formats and on whether the layer is a network output.
TEST(ToSssaConverter, ConversionLayersFollowTheirOwnRule) {
    const AIFormatPtr i32 = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 32);
    const AIFormatPtr boolean = std::make_shared<const AIFormat>(AIFormatType::BOOL, 8);
    struct Case {
        AIFormatPtr in, out;
        bool network_output;
        bool changed;
        // Start of the expected assertion message; empty when the call must not throw.
        std::string error;
    };
    // Inside the graph, a layer changes when an unsigned side meets a float or another unsigned
    // side; a signed partner on either side leaves it alone. As a network output, a layer that
    // writes uint8 stays as it is, while uint8 to float still changes because its unsigned side is
    // the input.
    const std::vector<Case> cases = {
        {s8(), u8(), false, false, ""},  // keeps an unsigned network output
        {u8(), s8(), false, false, ""},
        {f32(), s8(), false, false, ""},
        {s8(), f32(), false, false, ""},
        {s8(), s8(0.25, 0), false, false, ""},
        {i32, u8(), false, false, ""},
        {f32(), f32(), false, false, ""},
        {f32(), u8(), false, true, ""},
        {u8(), f32(), false, true, ""},
        {u8(), f32(), true, true, ""},
        {f32(), u8(), true, false, ""},  // a network output keeps its unsigned format
        // A requantisation between unsigned formats inside the graph turns signed on both sides;
        // as a network output it keeps its unsigned output.
        {u8(), u8(0.25, 128), false, true, ""},
        {u8(), u8(0.25, 128), true, false, ""},
        {u8(), boolean, false, false, "Unexpected conversion in_0_cast from "},  // a cast to bool
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in->str() + " -> " + c.out->str());
        PassRun run;
        ConvNet net(run);
        AILayerPtr in = net.layer("in");
        in->set_format("out_0", c.in);
        AILayerPtr conv = ConversionLayer::create_vovenex(AILayerFactory::standard(), *net.graph, in, 0, c.in, c.out,
                                                          Implementation::DL);
        // Must precede to_sssa, whose answer depends on it: the same float to uint8 conversion
        // changes inside the graph and stays put as a network output.
        if (c.network_output) net.graph->set_output_layers(std::vector<LayerOutput>{{conv, 0}});
        ValueMap cache;
        if (!c.error.empty()) {
            const std::string said = message_of<AssertionError>(
                [&] { conv->to_sssa(&cache, &AILayerFactory::standard(), &AILayerFactory::standard()); });
            // rfind with position 0 can only match at the very start, so this is a prefix test.
            // The rest of the message is left open and printed on failure.
            EXPECT_EQ(said.rfind(c.error, 0), 0u) << said;
            continue;
        }
        EXPECT_EQ(conv->to_sssa(&cache, &AILayerFactory::standard(), &AILayerFactory::standard()), c.changed);
        if (c.changed) {
            // Each unsigned side becomes its signed counterpart: same scale, zero point 128 lower.
            const auto signed_of = [](const AIFormatPtr& f) {
                // For u8(0.25, 128) this gives int8 with scale 0.25 and zero point 0. A float side
                // passes through untouched, so the same helper serves both sides of every changed
                // row. It reads just the first scale and zero point, which suits per-tensor
                // formats only.
                return f->is_unsigned()
                           ? quant(AIFormatType::SIGNED, 8, f->get_scale()->at(0), f->get_zero_ints().at(0) - 128)
                           : f;
            };
            EXPECT_EQ(*conv->get_format("in_0"), *signed_of(c.in));
            EXPECT_EQ(*conv->get_format("out_0"), *signed_of(c.out));
            EXPECT_FALSE(conv->get_format("in_0")->is_unsigned());
            EXPECT_FALSE(conv->get_format("out_0")->is_unsigned());
        } else {
            // A false return also promises that neither format was touched, so both sides are
            // compared with what the layer was created with.
            EXPECT_EQ(*conv->get_format("in_0"), *c.in);
            EXPECT_EQ(*conv->get_format("out_0"), *c.out);
        }
    }
}

TEST(InputOutputRecord, InTheContainerFromTheStart) {
    PassRun run;
    // This raw pointer is kept for the whole test to detect whether a later set_input_output
    // replaces the object instead of filling it.
    InputOutput* record = run.ir.get_input_output();
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->transpose_input.empty());
    EXPECT_TRUE(record->transpose_output.empty());
    EXPECT_TRUE(record->empty());
    // A record handed in while the run's one is empty fills it in place: pointers stay good.
    auto given = make_owned<InputOutput>();
    given->transpose_input = {false, true};
    run.ir.set_input_output(std::move(given));
    EXPECT_EQ(run.ir.get_input_output(), record);
    EXPECT_EQ(record->transpose_input, (std::vector<bool>{false, true}));
    // Once the record has content, even an empty one is refused, and the check after it shows that
    // the refusal leaves the stored values alone.
    EXPECT_EQ(message_of<RuntimeError>([&] { run.ir.set_input_output(make_owned<InputOutput>()); }),
              "the run's input/output record is already set");
    EXPECT_EQ(record->transpose_input, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace corvane
