// OutputForcer on small graphs: the requested output data types, the conversions that take the
// place of the network outputs, and the refusals.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "passes/middleend/graph/output_forcer.hpp"
#include "unit/conversions/conversions_fixture.hpp"
#include "unit/support/error_text.hpp"

namespace corvane {
namespace {

using namespace testing_support;
using json = nlohmann::ordered_json;

// An input feeding `outputs` layers of format `fmt`, each a network output (out0, out1, ...).
struct Outputs {
    PassRun run;
    // Built from `run`, so `run` has to be declared above it: members are initialised in
    // declaration order.
    ConvNet net{run};
    AILayerPtr in;
    // The original producers, in output order. The tests compare them with what the graph delivers
    // after the pass, which is how a replaced output is told from a kept one.
    std::vector<AILayerPtr> outs;
    // `fmts` must hold at least one format, because the input and the "in_0" of each output layer
    // take `fmts.front()`. Only the layers' own "out_0" follows `fmts[i]`: with {s8, f32}, out1
    // reads int8 and delivers float. Only the model view is set here, no "c_" format.
    explicit Outputs(const std::vector<AIFormatPtr>& fmts) {
        in = net.layer("in");
        ConvNet::formats(in, {"out_0"}, fmts.front());
        std::vector<LayerOutput> graph_outputs;
        for (std::size_t i = 0; i < fmts.size(); ++i) {
            AILayerPtr o = net.layer("out" + std::to_string(i), {{in, 0}});
            ConvNet::formats(o, {"in_0"}, fmts.front());
            ConvNet::formats(o, {"out_0"}, fmts[i]);
            outs.push_back(o);
            graph_outputs.push_back({o, 0});
        }
        // Output `i` of the network is `outs[i]` at port 0, so the position of a type name in a
        // request selects the layer of the same index.
        net.graph->set_output_layers(graph_outputs);
    }
    // Returns nullopt when the pass declines to run, which differs from UNCHANGED, where it ran
    // and found nothing to do. The option is set before the pass is initialised and asked. A
    // refusal thrown by the pass goes through to the caller, which reads its text with
    // `message_of`.
    std::optional<AIPassOutcome> force(const json& types) {
        run.context().set_option("generate.outputs_type", types);
        OutputForcer pass;
        pass.initialize(run.ir);
        if (!pass.has_to_be_executed()) return std::nullopt;
        return pass.exec();
    }
    // The format the network delivers at output `i`, and the layer delivering it.
    LayerOutput output(std::size_t i) const { return net.graph->get_output_layers().at(i); }
};

TEST(OutputForcer, AConversionTakesThePlaceOfEachForcedOutput) {
    // Changing the sign of an 8-bit format moves the zero point by 128 and keeps the scale: -3 +
    // 128 = 125 here, and 125 - 128 = -3 below. Stored values shift by the same 128, so 0.5 * (q -
    // zero point) gives the same real number.
    const AIFormat u8_from_s8(AIFormatType::UNSIGNED, 8, {0.5}, {AIZeroPoint(125)}, AIQuantizerType::UNIFORM);
    const AIFormat s8_from_u8(AIFormatType::SIGNED, 8, {0.5}, {AIZeroPoint(-3)}, AIQuantizerType::UNIFORM);
    struct Case {
        AIFormatPtr format;
        const char* type;
        std::optional<AIFormat> delivered;  // nullopt: the output stays as it is
    };
    const std::vector<Case> cases = {
        {s8(), "float32", *f32()},    {s8(), "uint8", u8_from_s8}, {u8(), "int8", s8_from_u8},
        {u8(), "float32", *f32()},    {s8(), "int8", std::nullopt}, {u8(), "uint8", std::nullopt},
        {f32(), "float32", std::nullopt}, {s8(), "null", std::nullopt},
        {s8(), "int16", std::nullopt},  // a name the command line refuses: nothing to do
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format->str() + " " + c.type);
        // A new graph for each case, since the pass edits the graph in place.
        Outputs m({c.format});
        const auto outcome = m.force(json::array({c.type}));
        // Even "null" or the type already delivered counts as a request: the pass runs and reports
        // UNCHANGED. The assertion also guards the dereferences of `outcome` below.
        ASSERT_TRUE(outcome.has_value());
        const auto [layer, port] = m.output(0);
        if (!c.delivered) {
            EXPECT_EQ(*outcome, AIPassOutcome::UNCHANGED);
            EXPECT_EQ(layer, m.outs[0]);
            // The input and out0 only; a forced output makes it 3 with the conversion.
            EXPECT_EQ(m.net.graph->size(), 2u);
            continue;
        }
        EXPECT_EQ(*outcome, AIPassOutcome::SUCCESS);
        // Fatal, because the checks below describe the conversion and would mean nothing on the
        // producer itself.
        ASSERT_NE(layer, m.outs[0]);
        // The name joins the producer's name and its output port: out0, port 0.
        EXPECT_EQ(layer->get_name(), "out0_0_conversion");
        EXPECT_EQ(port, 0);
        EXPECT_TRUE(layer->is_vovenex());
        EXPECT_EQ(*layer->get_format("in_0"), *c.format);
        EXPECT_EQ(*layer->get_format("out_0"), *c.delivered);
        EXPECT_EQ(m.net.feeder(layer, 0), (LayerOutput{m.outs[0], 0}));
        EXPECT_EQ(*m.outs[0]->get_format("out_0"), *c.format);  // the producer keeps its format
        EXPECT_EQ(m.net.graph->size(), 3u);
        // The conversion has to come after its producer in the layer order.
        EXPECT_GT(m.net.graph->get_layer_index(layer), m.net.graph->get_layer_index(m.outs[0]));
    }
}

TEST(OutputForcer, NamesPerOutput) {
    struct Case {
        json types;
        std::vector<bool> forced;  // per output
    };
    const std::vector<Case> cases = {
        {json::array({"float32"}), {true, true, true}},                 // one name serves every output
        {json::array({"null", "float32", "float32"}), {false, true, true}},  // one per output
        {"float32,null,uint8", {true, false, true}},                    // the command line's text form
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.types.dump());
        Outputs m({s8(), s8(), s8()});
        ASSERT_TRUE(m.force(c.types).has_value());
        // An output counts as forced when another layer now delivers it. With
        // "float32,null,uint8", outputs 0 and 2 come from conversions and output 1 still from
        // out1.
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(m.output(i).first != m.outs[i], c.forced[i]) << i;
    }
    Outputs m({s8()});
    EXPECT_EQ(m.force(json()), std::nullopt);  // no request: skipped
    // Two names for three outputs fit neither accepted form, one for all or one per output.
    Outputs three({s8(), s8(), s8()});
    EXPECT_EQ(message_of<CliArgumentError>([&] { three.force(json::array({"float32", "float32"})); }),
              "--output-data-type float32,float32: 2 data types for a model of 3 outputs (give one type for all, or "
              "one per output separated by commas)");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(three.output(i).first, three.outs[i]) << i;
}

TEST(OutputForcer, RequestsTheModelCannotMeetAreOptionErrorsBeforeAnyChange) {
    const AIFormatPtr s16 = quant(AIFormatType::SIGNED, 16, 0.5, 0);
    // Builds the whole expected message, as the comparison is exact; `output` is the name of the
    // layer that delivers the refused output.
    auto refusal = [](const char* type, const char* output, const std::string& reason) {
        return std::string("--output-data-type ") + type + " is refused for output '" + output + "': " + reason;
    };
    struct Case {
        std::vector<AIFormatPtr> formats;
        // Comma-separated text that `force` receives as a JSON string, not an array.
        const char* types;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{f32()}, "int8",
         refusal("int8", "out0", "The output of this model is not quantized, changing output data type from " +
                                     f32()->str() + " to int8 is not supported")},
        {{s16}, "int8",
         refusal("int8", "out0",
                 "int8 :Output data type not supported for this model (its format is " + s16->str() + ")")},
        {{s16}, "uint8",
         refusal("uint8", "out0",
                 "uint8 :Output data type not supported for this model (its format is " + s16->str() + ")")},
        // The first output could be converted; the second cannot: nothing changes.
        {{s8(), f32()}, "float32,uint8",
         refusal("uint8", "out1", "The output of this model is not quantized, changing output data type from " +
                                      f32()->str() + " to uint8 is not supported")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.types);
        Outputs m(c.formats);
        // Taken from the graph because it varies by case: 2 layers with one output, 3 with two.
        const std::size_t before = m.net.graph->size();
        EXPECT_EQ(message_of<CliArgumentError>([&] { m.force(c.types); }), c.error);
        EXPECT_EQ(m.net.graph->size(), before);
        // The size shows that no layer was added; this shows that each output still comes from its
        // own producer, including out0, whose float32 request could have been met.
        for (std::size_t i = 0; i < c.formats.size(); ++i) EXPECT_EQ(m.output(i).first, m.outs[i]);
    }
}

}  // namespace
}  // namespace corvane
