// InputForcer on small graphs: the requested input data types, the conversions behind the
// inputs, and the refusals.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "passes/middleend/formats/input_forcer.hpp"
#include "unit/conversions/conversions_fixture.hpp"
#include "unit/support/error_text.hpp"

namespace corvane {
namespace {

using namespace testing_support;
using json = nlohmann::ordered_json;

// `inputs` network inputs of format `fmt` (both views), each feeding two consumers that read
// `fmt` in the model view.
struct Inputs {
    PassRun run;
    ConvNet net{run};
    std::vector<AILayerPtr> heads, consumers;
    Inputs(const AIFormatPtr& fmt, int inputs = 1) {
        for (int i = 0; i < inputs; ++i) {
            AILayerPtr in = net.layer("in" + std::to_string(i));
            ConvNet::formats(in, {"out_0", "c_out_0"}, fmt);
            heads.push_back(in);
            for (const char* suffix : {"_a", "_b"}) {
                AILayerPtr c = net.layer("in" + std::to_string(i) + suffix, {{in, 0}});
                ConvNet::formats(c, {"in_0", "c_in_0"}, fmt);
                ConvNet::formats(c, {"out_0", "c_out_0"}, fmt);
                consumers.push_back(c);
            }
        }
    }
    // Runs the pass with "generate.inputs_type" = `types`; false when it is skipped.
    std::optional<AIPassOutcome> force(const json& types) {
        run.context().set_option("generate.inputs_type", types);
        InputForcer pass;
        pass.initialize(run.ir);
        if (!pass.has_to_be_executed()) return std::nullopt;
        return pass.exec();
    }
};

TEST(InputForcer, Uint8OnAnInt8ModelRaisesTheZeroPointAndAddsOneConversion) {
    Inputs m(s8(0.5, -3));
    EXPECT_EQ(m.force(json::array({"uint8"})), AIPassOutcome::SUCCESS);
    const AILayerPtr& in = m.heads[0];
    const AIFormat expected(AIFormatType::UNSIGNED, 8, {0.5}, {AIZeroPoint(125)}, AIQuantizerType::UNIFORM);
    EXPECT_EQ(*in->get_format("c_out_0"), expected);
    EXPECT_EQ(*in->get_format("out_0"), *s8(0.5, -3));  // the model view stays
    ASSERT_EQ(m.net.graph->size(), 4u);
    const AILayerPtr conv = m.net.named("in0_0_conversion");
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(*conv->get_format("in_0"), expected);
    EXPECT_EQ(*conv->get_format("out_0"), *s8(0.5, -3));
    for (const AILayerPtr& c : m.consumers) EXPECT_EQ(m.net.feeder(c, 0), (LayerOutput{conv, 0})) << c->get_name();
    EXPECT_EQ(m.net.feeder(conv, 0), (LayerOutput{in, 0}));
    // Sorted: every layer after its producers.
    EXPECT_LT(m.net.graph->get_layer_index(conv), m.net.graph->get_layer_index(m.consumers[0]));
}

TEST(InputForcer, RequestedTypeAgainstTheInputFormat) {
    const AIFormatPtr s16 = quant(AIFormatType::SIGNED, 16, 0.5, 0);
    const AIFormatPtr u16 = quant(AIFormatType::UNSIGNED, 16, 0.5, 0);
    struct Case {
        AIFormatPtr format;
        const char* type;
        std::optional<AIFormat> new_format;  // nullopt: unchanged
        std::string error;                   // CliArgumentError text, else empty
    };
    // The user's request that the model cannot meet: an option error naming the option and the input.
    auto refusal = [](const char* type, const std::string& reason) {
        return std::string("--input-data-type ") + type + " is refused for input 'in0': " + reason;
    };
    auto float_refusal = [&](const char* type) {
        return refusal(type, "The input of this model is not quantized, changing input data type from " + f32()->str() +
                                 " to " + type + " is not supported");
    };
    const std::vector<Case> cases = {
        {f32(), "float32", std::nullopt, ""},
        {f32(), "int8", std::nullopt, float_refusal("int8")},
        {f32(), "uint8", std::nullopt, float_refusal("uint8")},
        {s8(), "int8", std::nullopt, ""},
        {s16, "int8", std::nullopt,
         refusal("int8", "int8 :Input data type not supported for this model (its format is " + s16->str() + ")")},
        {u16, "uint8", std::nullopt,
         refusal("uint8", "uint8 :Input data type not supported for this model (its format is " + u16->str() + ")")},
        {s8(), "float32", *f32(), ""},
        {u8(), "int8", AIFormat(AIFormatType::SIGNED, 8, {0.5}, {AIZeroPoint(-3)}, AIQuantizerType::UNIFORM), ""},
        {u8(), "uint8", std::nullopt, ""},
        {s8(), "int16", std::nullopt, ""},  // a name the command line refuses: nothing to do
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format->str() + " " + c.type);
        Inputs m(c.format);
        if (!c.error.empty()) {
            EXPECT_EQ(message_of<CliArgumentError>([&] { m.force(json::array({c.type})); }), c.error);
            continue;
        }
        const auto outcome = m.force(json::array({c.type}));
        EXPECT_EQ(outcome, c.new_format ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED);
        EXPECT_EQ(*m.heads[0]->get_format("c_out_0"), c.new_format ? *c.new_format : *c.format);
        EXPECT_EQ(m.net.graph->size(), c.new_format ? 4u : 3u);
    }
}

TEST(InputForcer, NamesPerInput) {
    struct Case {
        json types;
        std::vector<bool> forced;  // per input
    };
    const std::vector<Case> cases = {
        {json::array({"uint8"}), {true, true, true}},          // one name serves every input
        {json::array({"null", "uint8", "uint8"}), {false, true, true}},  // one per input, "null" keeps it
        {json::array(), {false, false, false}},
        {"uint8,null,uint8", {true, false, true}},  // the command line's text form
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.types.dump());
        Inputs m(s8(), 3);
        const auto outcome = m.force(c.types);
        ASSERT_TRUE(outcome.has_value());
        bool any = false;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(m.heads[i]->get_format("c_out_0")->is_unsigned(), c.forced[i]) << i;
            any = any || c.forced[i];
        }
        EXPECT_EQ(*outcome, any ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED);
    }
    Inputs m(s8());
    EXPECT_EQ(m.force(json()), std::nullopt);  // no request: skipped
    // Another count names no type for some input, or a type for none: refused, nothing changed.
    for (const json& types : {json::array({"uint8", "uint8"}), json::array({"null", "uint8", "uint8", "uint8"})}) {
        Inputs three(s8(), 3);
        EXPECT_EQ(message_of<CliArgumentError>([&] { three.force(types); }),
                  fmt::format("--input-data-type {}: {} data types for a model of 3 inputs (give one type for all, or "
                              "one per input separated by commas)",
                              types.size() == 2 ? "uint8,uint8" : "null,uint8,uint8,uint8", types.size()));
        for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(three.heads[i]->get_format("c_out_0")->is_unsigned()) << i;
    }
}

TEST(InputForcer, ConversionThatAlreadyProducesTheNewFormatGoes) {
    // A uint8 input whose consumer is a conversion to float; the float request needs it no longer.
    PassRun run;
    ConvNet net(run);
    AILayerPtr in = net.layer("in");
    ConvNet::formats(in, {"out_0", "c_out_0"}, u8());
    AILayerPtr deq = ConversionLayer::create_vovenex(AILayerFactory::standard(), *net.graph, in, 0, u8(), f32(),
                                                     Implementation::DL);
    AILayerPtr a = net.layer("a", {{deq, 0}});
    ConvNet::formats(a, {"in_0", "c_in_0", "out_0", "c_out_0"}, f32());
    net.graph->set_output_layers(std::vector<LayerOutput>{{a, 0}});
    run.context().set_option("generate.inputs_type", json::array({"float32"}));
    InputForcer pass;
    pass.initialize(run.ir);
    ASSERT_TRUE(pass.has_to_be_executed());
    EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);
    EXPECT_FALSE(net.graph->contains(deq));
    EXPECT_EQ(net.feeder(a, 0), (LayerOutput{in, 0}));
    EXPECT_EQ(in->get_format("c_out_0"), f32());
    EXPECT_EQ(net.graph->size(), 2u);
}

TEST(InputForcer, SetFormatWithoutConversionStillCountsAsAChange) {
    // The consumers read the model's int8 while the input now writes uint8 in the code view;
    // an input without a code-view format is read from its model view.
    PassRun run;
    ConvNet net(run);
    AILayerPtr in = net.layer("in");
    in->set_format("out_0", s8());
    AILayerPtr a = net.layer("a", {{in, 0}});
    a->set_format("in_0", u8());
    run.context().set_option("generate.inputs_type", json::array({"uint8"}));
    InputForcer pass;
    pass.initialize(run.ir);
    EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);
    EXPECT_EQ(*in->get_format("c_out_0"), *u8());
    EXPECT_EQ(net.graph->size(), 2u);
}

TEST(InputForcer, SingletonPerRun) {
    PassRun run;
    ConvNet net(run);
    InputForcer first, second;
    EXPECT_EQ(first.get_type(), AIPassType::ZIZEPAD);
    first.initialize(run.ir);
    EXPECT_EQ(message_of<RuntimeError>([&] { second.initialize(run.ir); }), "ZIZEPAD already instantiated");
}

}  // namespace
}  // namespace corvane
