// ConversionsAdder on small graphs: conversions on edges and network outputs, quantize-dequantize
// pairs, clips behind narrow conversions, and what the pass reports.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "passes/middleend/formats/conversions_adder.hpp"
#include "unit/conversions/conversions_fixture.hpp"
#include "unit/support/error_text.hpp"

namespace corvane {
namespace {

using namespace testing_support;

// Four-bit signed codes run from -8 to 7, a width the pass widens to 8 bits when a conversion
// writes it. Scale 0.25 and zero point 1 differ from the defaults of s8(), so a mix-up of the two
// shows in the format comparisons.
AIFormatPtr s4(double scale = 0.25, std::int64_t zero = 1) { return quant(AIFormatType::SIGNED, 4, scale, zero); }

// Each call builds a fresh pass and initializes it with the run's representation before asking
// whether it applies and executing it. The check is EXPECT and not ASSERT because GoogleTest's
// ASSERT macros can't be used in a function that returns a value.
AIPassOutcome run_adder(PassRun& run) {
    ConversionsAdder pass;
    pass.initialize(run.ir);
    EXPECT_TRUE(pass.has_to_be_executed());
    return pass.exec();
}

// Producer p (both views `p_fmt`) feeding consumers; each consumer input reads `c_in` in the
// code view.
struct Fan {
    PassRun run;
    // ConvNet keeps a reference to run and uses it in its constructor, so run has to be declared
    // first. A copied Fan would have a net that still refers to the run of the original.
    ConvNet net{run};
    AILayerPtr p;
    std::vector<AILayerPtr> consumers;
    explicit Fan(const AIFormatPtr& p_fmt) {
        // Turned on before any pass runs, so that the console already holds the debug lines when a
        // test searches it with log_lines.
        debug_lines_on(run);
        p = net.layer("p");
        // Both views start out equal, so p alone gives no reason for a conversion. Tests that need
        // the model to disagree with the code overwrite out_0 afterwards.
        ConvNet::formats(p, {"out_0", "c_out_0"}, p_fmt);
    }
    // The length of c_in sets the number of inputs, and each of them reads output 0 of p. Passing
    // {f32(), f32()} therefore gives two edges from the same port, to inputs 0 and 1 of one
    // consumer.
    AILayerPtr consumer(const std::string& name, const std::vector<AIFormatPtr>& c_in) {
        std::vector<LayerOutput> ins(c_in.size(), LayerOutput{p, 0});
        AILayerPtr c = net.layer(name, ins);
        for (std::size_t i = 0; i < c_in.size(); ++i) {
            c->set_format("c_in_" + std::to_string(i), c_in[i]);
            // The model view copies what p's out_0 holds at this moment. A test that changes out_0
            // has to do so before it adds consumers, or their in_ formats keep the old value.
            c->set_format("in_" + std::to_string(i), p->get_format("out_0"));
        }
        // With equal views on its output, a consumer can be made a network output without needing
        // a conversion there.
        ConvNet::formats(c, {"out_0", "c_out_0"}, f32());
        consumers.push_back(c);
        return c;
    }
};

TEST(ConversionsAdder, OneConversionPerProducerOutputAndTargetFormat) {
    struct Case {
        const char* what;
        std::vector<std::vector<AIFormatPtr>> consumers;  // code-view inputs of each consumer
        // feeding layer of each consumer input, in order
        std::vector<std::vector<std::string>> feeders;
        // Layers the pass is expected to insert. The graph size, the outcome and the logged count
        // are all checked against this one number.
        std::size_t added;
    };
    // Conversions are shared by producer port and target format. Scale and zero point are part of
    // that format: s8(0.25, 0) has the width and signedness of p's s8() but still needs a
    // conversion. Names are built from the producer and its port, and a second target on the same
    // port gets the suffix _2 because p_0_conversion is taken.
    const std::vector<Case> cases = {
        {"consistent graph", {{s8()}, {s8()}}, {{"p"}, {"p"}}, 0},
        {"two consumers, one target format", {{f32()}, {f32()}}, {{"p_0_conversion"}, {"p_0_conversion"}}, 1},
        {"two consumers, two target formats",
         {{f32()}, {s8(0.25, 0)}},
         {{"p_0_conversion"}, {"p_0_conversion_2"}},
         2},
        {"one consumer fed at two inputs", {{f32(), f32()}}, {{"p_0_conversion", "p_0_conversion"}}, 1},
        {"one of two inputs mismatching", {{s8(), f32()}}, {{"p", "p_0_conversion"}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fan fan(s8());
        for (std::size_t i = 0; i < c.consumers.size(); ++i) fan.consumer("c" + std::to_string(i), c.consumers[i]);
        const AIPassOutcome outcome = run_adder(fan.run);
        // The 1 is p itself. For two consumers with two target formats this gives 1 + 2 + 2 = 5
        // layers, so a duplicate conversion left in the graph would be noticed even if nothing
        // read it.
        EXPECT_EQ(fan.net.graph->size(), 1 + c.consumers.size() + c.added);
        for (std::size_t i = 0; i < c.consumers.size(); ++i)
            for (std::size_t port = 0; port < c.feeders[i].size(); ++port) {
                const auto [feeder, out_port] = fan.net.feeder(fan.consumers[i], static_cast<int>(port));
                // feeder returns a null layer with port -1 when no edge reaches the input, so the
                // test has to stop here before the pointer is used.
                ASSERT_NE(feeder, nullptr);
                EXPECT_EQ(feeder->get_name(), c.feeders[i][port]) << "consumer " << i << " input " << port;
                EXPECT_EQ(out_port, 0);
                // Whatever feeds the input writes the format the input reads.
                EXPECT_EQ(*feeder->get_format("c_out_0"), *c.consumers[i][port]);
            }
        // The outcome must follow the real change: an already consistent graph reports UNCHANGED,
        // yet still logs a count of 0.
        EXPECT_EQ(outcome, c.added ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED);
        EXPECT_EQ(log_lines(fan.run, "conversions nodes"),
                  std::vector<std::string>{"Added " + std::to_string(c.added) + " conversions nodes"});
    }
}

TEST(ConversionsAdder, EachOutputPortReadsItsOwnFormats) {
    // Output 0 agrees with its consumer, output 1 does not: only port 1 gets a conversion.
    PassRun run;
    ConvNet net(run);
    AILayerPtr p = net.layer("p", {}, 2);
    ConvNet::formats(p, {"out_0", "c_out_0"}, f32());
    ConvNet::formats(p, {"out_1", "c_out_1"}, s8());
    // Input 0 reads port 0 and input 1 reads port 1. Both want float, so whether a conversion is
    // needed depends only on what each port of p writes.
    AILayerPtr a = net.layer("a", {{p, 0}, {p, 1}});
    a->set_format("c_in_0", f32());
    a->set_format("c_in_1", f32());
    EXPECT_EQ(run_adder(run), AIPassOutcome::SUCCESS);
    EXPECT_EQ(net.feeder(a, 0), (LayerOutput{p, 0}));
    const AILayerPtr conv = net.feeder(a, 1).first;
    EXPECT_EQ(conv->get_name(), "p_1_conversion");
    EXPECT_EQ(net.feeder(conv, 0), (LayerOutput{p, 1}));
    // The input format has to come from port 1. Had the pass looked up port 0 by mistake, this
    // would be float and the conversion would turn float into float.
    EXPECT_EQ(*conv->get_format("c_in_0"), *s8());
}

TEST(ConversionsAdder, CreatedConversionsCarryTheCodeViewFormats) {
    Fan fan(s8());
    fan.consumer("c0", {f32()});
    run_adder(fan.run);
    const AILayerPtr conv = fan.net.feeder(fan.consumers[0], 0).first;
    EXPECT_TRUE(conv->is_vovenex());
    EXPECT_EQ(conv->get_type_enum(), AILayerType::CONVERSION);
    EXPECT_EQ(*conv->get_format("c_in_0"), *s8());
    EXPECT_EQ(*conv->get_format("c_out_0"), *f32());
    // A conversion made by the pass exists in the code view only: its c_ formats are set, while
    // the model-view key is absent and not a copy of them.
    EXPECT_FALSE(conv->has_format("in_0"));
    EXPECT_EQ(fan.net.feeder(conv, 0), (LayerOutput{fan.p, 0}));
}

TEST(ConversionsAdder, QuantizeDequantizePairsWhereTheProducerComputesInAnotherFormat) {
    struct Case {
        const char* what;
        bool option;
        std::string net_type;
        std::size_t added;
    };
    // The pair appears when the option is on or when the net type is one of the three keras ones.
    // With the option off, tflite and onnx leave the graph alone, although p's two views disagree
    // in every row.
    for (const Case& c : {Case{"off", false, "tflite", 0}, Case{"option on", true, "tflite", 2},
                          Case{"keras dump", false, "keras_dump", 2}, Case{"keras conf", false, "keras_conf", 2},
                          Case{"keras model file", false, "keras", 2}, Case{"onnx", false, "onnx", 0}}) {
        SCOPED_TRACE(c.what);
        Fan fan(s8());
        // Set before the consumers are added, because they copy out_0 into their own model-view
        // input.
        fan.p->set_format("out_0", f32());  // the model computes in float, the code in int8
        fan.consumer("c0", {s8()});
        fan.consumer("c1", {s8()});
        fan.run.context().set_option("optimize.add_quantize_dequantize", c.option);
        fan.run.context().net_type = c.net_type;
        run_adder(fan.run);
        // Three layers are the fixed part, p and two consumers. The pair adds 2 in total and not 2
        // for each consumer, which shows that it is shared.
        EXPECT_EQ(fan.net.graph->size(), 3 + c.added);
        for (const AILayerPtr& consumer : fan.consumers) {
            const AILayerPtr back = fan.net.feeder(consumer, 0).first;
            if (!c.added) {
                EXPECT_EQ(back, fan.p);
                continue;
            }
            // Both consumers read the one pair: int8 -> float -> int8.
            EXPECT_EQ(back->get_name(), "p_0_conversion_0_conversion");
            // p writes int8 and the consumer reads the same int8, so a plain format comparison
            // would add nothing here. The float in the middle is the model's format, and passing
            // through it is the whole purpose of the pair.
            EXPECT_EQ(*back->get_format("c_in_0"), *f32());
            EXPECT_EQ(*back->get_format("c_out_0"), *s8());
            const AILayerPtr to_model = fan.net.feeder(back, 0).first;
            EXPECT_EQ(to_model->get_name(), "p_0_conversion");
            EXPECT_EQ(*to_model->get_format("c_out_0"), *f32());
            EXPECT_EQ(fan.net.feeder(to_model, 0).first, fan.p);
        }
    }
}

TEST(ConversionsAdder, QuantizeDequantizeThroughANarrowModelFormatAndAnOutputOnThePair) {
    // The code computes in 8 bits, the model in 4: int8 -> 4-bit (widened to 8, clipped) -> int8.
    Fan fan(s8());
    // Only the model view becomes 4-bit. The code view stays s8() on both ends of the edge, so the
    // narrow format can enter the graph only through the pair.
    fan.p->set_format("out_0", s4());
    AILayerPtr c = fan.consumer("c0", {s8()});
    fan.net.graph->set_output_layers(std::vector<LayerOutput>{{fan.p, 0}});
    fan.run.context().set_option("optimize.add_quantize_dequantize", true);
    EXPECT_EQ(run_adder(fan.run), AIPassOutcome::SUCCESS);
    // The chain is walked backwards from the consumer: back to int8, then the clip, then the
    // conversion to the model's format, then p.
    const AILayerPtr back = fan.net.feeder(c, 0).first;
    const AILayerPtr clip = fan.net.feeder(back, 0).first;
    const AILayerPtr to_model = fan.net.feeder(clip, 0).first;
    EXPECT_EQ(back->get_name(), "p_0_conversion_0_conversion");
    EXPECT_EQ(clip->get_name(), "p_0_conversion_0_Clip");
    EXPECT_EQ(to_model->get_name(), "p_0_conversion");
    EXPECT_EQ(fan.net.feeder(to_model, 0).first, fan.p);
    // Only the width grows, from 4 to 8 bits. Scale 0.25 and zero point 1 stay, so a code stands
    // for the same real value before and after the widening.
    const AIFormat widened(AIFormatType::SIGNED, 8, {0.25}, {AIZeroPoint(1)}, AIQuantizerType::UNIFORM);
    EXPECT_EQ(*to_model->get_format("c_out_0"), widened);
    EXPECT_EQ(*back->get_format("c_in_0"), widened);
    EXPECT_EQ(*back->get_format("c_out_0"), *s8());
    // The network output wants the model's format, which the pair's first conversion writes:
    // it reuses that conversion, and reads it through the clip.
    EXPECT_EQ(fan.net.graph->get_output_layers()[0], (LayerOutput{clip, 0}));
    // The five are p, c0, the two conversions and the clip. Three of them are new, which is the
    // count logged below.
    EXPECT_EQ(fan.net.graph->size(), 5u);
    EXPECT_EQ(log_lines(fan.run, "conversions nodes"), std::vector<std::string>{"Added 3 conversions nodes"});
}

TEST(ConversionsAdder, NetworkOutputsDeliverTheirModelFormat) {
    Fan fan(s8());
    // The code writes int8 where the model promises float. The consumer reads int8 and is content,
    // so only the network output needs a conversion.
    fan.p->set_format("out_0", f32());
    fan.consumer("c0", {s8()});
    // p's output is a network output twice; c0's output is one whose two views agree.
    fan.net.graph->set_output_layers(std::vector<LayerOutput>{{fan.p, 0}, {fan.consumers[0], 0}, {fan.p, 0}});
    EXPECT_EQ(run_adder(fan.run), AIPassOutcome::SUCCESS);
    const auto& outputs = fan.net.graph->get_output_layers();
    // The entries are indexed below, so a wrong count has to end the test here. The pass replaces
    // entries in place and keeps their number and order.
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0].first->get_name(), "p_0_conversion");
    EXPECT_EQ(outputs[0].second, 0);
    EXPECT_EQ(outputs[2], outputs[0]);  // one conversion for both entries
    EXPECT_EQ(outputs[1], (LayerOutput{fan.consumers[0], 0}));
    EXPECT_EQ(*outputs[0].first->get_format("c_in_0"), *s8());
    EXPECT_EQ(*outputs[0].first->get_format("c_out_0"), *f32());
    // The consumer still reads p directly: its formats agree.
    EXPECT_EQ(fan.net.feeder(fan.consumers[0], 0).first, fan.p);
    // An output conversion is an added layer like any other: counted, and the outcome says so.
    EXPECT_EQ(log_lines(fan.run, "conversions nodes"), std::vector<std::string>{"Added 1 conversions nodes"});
}

TEST(ConversionsAdder, NarrowConversionGetsAnEightBitFormatAndOneClipBeforeEveryConsumer) {
    // p computes in float; three consumers read 4-bit codes; the result is also a network output.
    Fan fan(f32());
    for (const char* name : {"c0", "c1", "c2"}) fan.consumer(name, {s4()});
    fan.net.graph->set_output_layers(std::vector<LayerOutput>{{fan.p, 0}});
    fan.p->set_format("c_out_0", f32());
    EXPECT_EQ(run_adder(fan.run), AIPassOutcome::SUCCESS);

    const AILayerPtr conv = fan.net.named("p_0_conversion");
    ASSERT_NE(conv, nullptr);
    const AIFormat widened(AIFormatType::SIGNED, 8, {0.25}, {AIZeroPoint(1)}, AIQuantizerType::UNIFORM);
    // The consumers asked for 4-bit codes, but the conversion writes them in 8 bits. That leaves
    // room for codes outside -8 to 7, which is why the clip has to follow.
    EXPECT_EQ(*conv->get_format("c_out_0"), widened);
    EXPECT_EQ(*conv->get_format("c_in_0"), *f32());

    // The clip must be the only reader of the conversion. A consumer still attached here would see
    // codes that have not been limited to 4 bits.
    const auto clips = fan.net.graph->get_successor_layers(conv);
    ASSERT_EQ(clips.size(), 1u);
    const AILayerPtr clip = clips[0];
    EXPECT_EQ(clip->get_name(), "p_0_conversion_0_Clip");
    EXPECT_EQ(clip->get_type_enum(), AILayerType::NON_LINEARITY);
    EXPECT_EQ(clip->get_attribute("nonlinearity").as_string(), "clip");
    // The bounds come from the narrow width: -8 is -2^3 and 7 is 2^3 - 1. As real values in this
    // format they would be 0.25 * (-8 - 1) = -2.25 and 0.25 * (7 - 1) = 1.5, so the two readings
    // must not be confused.
    EXPECT_EQ(clip->get_attribute("min").as_double(), -8.0);
    EXPECT_EQ(clip->get_attribute("max").as_double(), 7.0);
    // Codes of the widened format, marked so: the activation's C form takes them as they stand.
    EXPECT_TRUE(clip->get_attribute("bounds_are_codes").truthy());
    // Input and output formats are the same, so the clip limits codes without rescaling them.
    EXPECT_EQ(*clip->get_format("c_in_0"), widened);
    EXPECT_EQ(*clip->get_format("c_out_0"), widened);
    EXPECT_FALSE(clip->has_format("in_0"));
    EXPECT_EQ(clip->get_shapes(Direction::OUTPUT, Implementation::C).size(), 1u);
    for (const AILayerPtr& consumer : fan.consumers) {
        EXPECT_EQ(fan.net.feeder(consumer, 0), (LayerOutput{clip, 0})) << consumer->get_name();
        // The consumer's own input format is rewritten from 4 to 8 bits. Without that it would
        // disagree with the clip that now feeds it.
        EXPECT_EQ(*consumer->get_format("c_in_0"), widened) << consumer->get_name();
    }
    // The network output reads p in float: its formats agree, it stays.
    EXPECT_EQ(fan.net.graph->get_output_layers()[0], (LayerOutput{fan.p, 0}));
    // The conversion and the clip are both counted.
    EXPECT_EQ(log_lines(fan.run, "conversions nodes"), std::vector<std::string>{"Added 2 conversions nodes"});
}

TEST(ConversionsAdder, ClipRangesNamesAndNetworkOutputsBehindTheClip) {
    struct Case {
        AIFormatPtr narrow;
        std::vector<std::string> taken;  // names already in the graph
        std::string clip_name;
        double min, max;
        int widened_bits;
    };
    // Unsigned widths give 0 to 2^n - 1, so 24 bits end at 16777215; signed 12 bits give -2048 to
    // 2047. Scale and zero point don't enter the bounds. When a name is taken, a number is
    // appended to the last name tried, and the number grows: conv_0_Clip, then conv_0_Clip_0, then
    // conv_0_Clip_0_1.
    const std::vector<Case> cases = {
        {quant(AIFormatType::UNSIGNED, 4, 0.1, 3), {}, "conv_0_Clip", 0, 15, 8},
        {quant(AIFormatType::SIGNED, 2, 0.1, 0), {"conv_0_Clip"}, "conv_0_Clip_0", -2, 1, 8},
        {quant(AIFormatType::SIGNED, 12, 0.1, 0), {"conv_0_Clip", "conv_0_Clip_0"}, "conv_0_Clip_0_1", -2048, 2047, 16},
        {quant(AIFormatType::UNSIGNED, 24, 0.1, 0), {}, "conv_0_Clip", 0, 16777215, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.narrow->str());
        PassRun run;
        ConvNet net(run);
        AILayerPtr p = net.layer("p");
        ConvNet::formats(p, {"out_0", "c_out_0"}, f32());
        // These layers only occupy names. They have to be in the graph before the pass looks for a
        // free name for the clip.
        for (const auto& t : c.taken) net.layer(t);
        // A conversion already in the graph writes the narrow format to a consumer and to a
        // network output.
        AILayerPtr conv = ConversionLayer::create_vovenex(AILayerFactory::standard(), *net.graph, p, 0, f32(),
                                                          c.narrow, Implementation::C);
        // Renamed so that the clip's name, built from its producer's name and port, is predictable
        // in the table.
        conv->set_name("conv");
        conv->set_format("out_0", c.narrow);
        AILayerPtr consumer = net.layer("consumer", {{conv, 0}});
        ConvNet::formats(consumer, {"in_0", "c_in_0"}, c.narrow);
        ConvNet::formats(consumer, {"out_0", "c_out_0"}, f32());
        net.graph->set_output_layers(std::vector<LayerOutput>{{conv, 0}});
        EXPECT_EQ(run_adder(run), AIPassOutcome::SUCCESS);
        const AILayerPtr clip = net.feeder(consumer, 0).first;
        EXPECT_EQ(clip->get_name(), c.clip_name);
        EXPECT_EQ(clip->get_attribute("min").as_double(), c.min);
        EXPECT_EQ(clip->get_attribute("max").as_double(), c.max);
        EXPECT_EQ(conv->get_format("c_out_0")->get_bit_size(), c.widened_bits);
        EXPECT_EQ(conv->get_format("c_out_0")->is_signed(), c.narrow->is_signed());
        // Scale and zero point must survive the widening. If either changed, the clip's bounds,
        // which are codes, would cut at different real values.
        EXPECT_EQ(conv->get_format("c_out_0")->get_scale(), c.narrow->get_scale());
        EXPECT_EQ(conv->get_format("c_out_0")->get_zero(), c.narrow->get_zero());
        // The network output reads the clipped values too, not the widened codes.
        EXPECT_EQ(net.graph->get_output_layers()[0], (LayerOutput{clip, 0}));
    }
}

// A narrow conversion that only the network reads: its output is clipped all the same, and the
// network output moves behind the clip.
TEST(ConversionsAdder, ANarrowConversionReadOnlyByTheNetworkIsClippedToo) {
    PassRun run;
    ConvNet net(run);
    AILayerPtr p = net.layer("p");
    ConvNet::formats(p, {"out_0", "c_out_0"}, f32());
    const AIFormatPtr narrow = quant(AIFormatType::SIGNED, 4, 0.1, 0);
    // create_vovenex also puts the conversion into the graph behind port 0 of p, so no separate
    // add_layer call is needed; the final size of 3 counts it.
    AILayerPtr conv =
        ConversionLayer::create_vovenex(AILayerFactory::standard(), *net.graph, p, 0, f32(), narrow, Implementation::C);
    conv->set_name("conv");
    // Gives the model view the same narrow format as the code view, so the network output asks for
    // no conversion of its own and the clip is the only layer added.
    conv->set_format("out_0", narrow);
    net.graph->set_output_layers(std::vector<LayerOutput>{{conv, 0}});
    EXPECT_EQ(run_adder(run), AIPassOutcome::SUCCESS);
    const LayerOutput out = net.graph->get_output_layers().at(0);
    // The test stops here if the output did not move, since the attributes read below belong to
    // the clip.
    ASSERT_NE(out.first, conv) << "the network still reads the widened codes unclipped";
    EXPECT_EQ(out.first->get_name(), "conv_0_Clip");
    EXPECT_EQ(out.first->get_attribute("min").as_double(), -8.0);
    EXPECT_EQ(out.first->get_attribute("max").as_double(), 7.0);
    EXPECT_EQ(net.feeder(out.first, 0), (LayerOutput{conv, 0}));
    EXPECT_EQ(conv->get_format("c_out_0")->get_bit_size(), 8);
    EXPECT_EQ(net.graph->size(), 3u);  // p, the conversion and its clip
}

TEST(ConversionsAdder, SupportedWidthsAndOtherLayersGetNoClip) {
    // A conversion to 1, 8, 16 or 32 bits, to float, or to an integer without scale, and a
    // non-conversion layer producing 4 bits: nothing is added.
    const std::vector<AIFormatPtr> formats = {quant(AIFormatType::SIGNED, 1, 2.0, 0), s8(), quant(AIFormatType::SIGNED, 16, 0.1, 0),
                                              quant(AIFormatType::SIGNED, 32, 0.1, 0), f32(),
                                              std::make_shared<const AIFormat>(AIFormatType::SIGNED, 4)};
    for (const AIFormatPtr& f : formats) {
        SCOPED_TRACE(f->str());
        PassRun run;
        ConvNet net(run);
        AILayerPtr p = net.layer("p");
        ConvNet::formats(p, {"out_0", "c_out_0"}, f32());
        AILayerPtr conv = ConversionLayer::create_vovenex(AILayerFactory::standard(), *net.graph, p, 0, f32(), f,
                                                          Implementation::C);
        conv->set_format("out_0", f);
        AILayerPtr consumer = net.layer("consumer", {{conv, 0}});
        ConvNet::formats(consumer, {"c_in_0"}, f);
        EXPECT_EQ(run_adder(run), AIPassOutcome::UNCHANGED);
        EXPECT_EQ(net.feeder(consumer, 0).first, conv);
    }
    PassRun run;
    ConvNet net(run);
    AILayerPtr p = net.layer("p");
    // The 4-bit format has a scale, just like those that are clipped elsewhere, so the width is no
    // reason by itself: p is not a conversion and keeps its narrow codes.
    ConvNet::formats(p, {"out_0", "c_out_0"}, s4());
    AILayerPtr consumer = net.layer("consumer", {{p, 0}});
    ConvNet::formats(consumer, {"c_in_0"}, s4());
    EXPECT_EQ(run_adder(run), AIPassOutcome::UNCHANGED);
    EXPECT_EQ(net.graph->size(), 2u);
}

TEST(ConversionsAdder, SupportedQcdqFormat) {
    // The widths sit on both sides of the limits at 8 and 16 bits: 7 goes to 8, 9 and 15 go to 16,
    // and 17 and 31 go to 32.
    for (int bits : {2, 3, 7, 9, 15, 17, 31}) {
        const AIFormat narrow(AIFormatType::UNSIGNED, bits, {0.5}, {AIZeroPoint(2)}, AIQuantizerType::UNIFORM);
        const AIFormat wide = ConversionsAdder::_get_supported_QCDQ_format(narrow);
        EXPECT_EQ(wide.get_bit_size(), bits < 8 ? 8 : bits < 16 ? 16 : 32) << bits;
        EXPECT_TRUE(wide.is_unsigned());
        EXPECT_EQ(wide.get_scale(), narrow.get_scale());
        EXPECT_EQ(wide.get_zero(), narrow.get_zero());
        EXPECT_EQ(wide.get_quantizer_type(), narrow.get_quantizer_type());
    }
    // These widths are refused and not returned unchanged, including 1 bit, which is not widened
    // to 8, and 64, for which there is no larger target. Callers have to filter out such formats
    // before asking for a wider one.
    for (int bits : {1, 8, 16, 32, 64}) {
        const AIFormat f(AIFormatType::SIGNED, bits, {0.5}, {AIZeroPoint(0)}, AIQuantizerType::UNIFORM);
        EXPECT_EQ(message_of<AssertionError>([&] { ConversionsAdder::_get_supported_QCDQ_format(f); }),
                  "Format \"" + f.str() + "\" not supported")
            << bits;
    }
}

TEST(ConversionsAdder, MissingFormatEndsThePass) {
    Fan fan(s8());
    // Added through net.layer and not fan.consumer, so no code-view input format is set. The pass
    // raises an error naming the key and the layer instead of assuming that the edge is
    // consistent.
    AILayerPtr c = fan.net.layer("c0", {{fan.p, 0}});
    EXPECT_EQ(message_of<AssertionError>([&] { run_adder(fan.run); }), "c_in_0 not found in c0");
}

TEST(AddConversion, NetworkOutputRefusalsLeaveTheGraphAsItWas) {
    Fan fan(s8());
    fan.net.graph->set_output_layers(std::vector<LayerOutput>{{fan.p, 0}});
    ConversionCache cache;
    AILayerFactory& factory = AILayerFactory::standard();
    // A null consumer means the conversion is for a network output. The pair holds p's output port
    // and the consumer's input port, the latter empty for an output. Only port 0 is listed as an
    // output, so port 1 is refused.
    EXPECT_EQ(message_of<AssertionError>([&] {
                  ConversionLayer::add_conversion(cache, *fan.net.graph, factory, fan.p, nullptr, {1, std::nullopt},
                                                  s8(), f32(), Implementation::C);
              }),
              "(p, 1) is not in outputs");
    // Port 0 is a network output, but an input port of 2 makes no sense without a consumer to own
    // it, so this is refused as well.
    EXPECT_EQ(message_of<AssertionError>([&] {
                  ConversionLayer::add_conversion(cache, *fan.net.graph, factory, fan.p, nullptr, {0, 2}, s8(), f32(),
                                                  Implementation::C);
              }),
              "Unexpected target_in_order 2");
    // Both refusals must come before anything is created or cached: the graph still holds only p.
    EXPECT_EQ(fan.net.graph->size(), 1u);
    EXPECT_TRUE(cache.empty());
    // Accepted: the conversion takes the output's place, and the cache serves it again.
    const AILayerPtr conv = ConversionLayer::add_conversion(cache, *fan.net.graph, factory, fan.p, nullptr,
                                                            {0, std::nullopt}, s8(), f32(), Implementation::C);
    EXPECT_EQ(fan.net.graph->get_output_layers()[0], (LayerOutput{conv, 0}));
    // The consumer starts out reading p directly; the next call is what moves its edge behind the
    // conversion.
    AILayerPtr c = fan.consumer("c0", {f32()});
    // Same producer, port and formats as the accepted call, so the cache returns that conversion.
    // The call still rewires input 0 of the consumer, so a cache hit is more than a lookup.
    EXPECT_EQ(ConversionLayer::add_conversion(cache, *fan.net.graph, factory, fan.p, c, {0, 0}, s8(), f32(),
                                              Implementation::C),
              conv);
    EXPECT_EQ(fan.net.feeder(c, 0), (LayerOutput{conv, 0}));
}

}  // namespace
}  // namespace corvane
