// The conversion rewrites on small graphs: redundant conversions bypassed or removed, two
// conversions in a row merged or kept, and each pass run to its fixed point twice.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "passes/ai_pass_type.hpp"
#include "passes/middleend/ai_optimization_pass.hpp"
#include "unit/support/formats.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/rewrite_net.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace corvane {
namespace unity_test_conversion_rewrites {
namespace {

using testing_support::stand_in;
using testing_support::StandInLayer;

using namespace testing_support::formats;
AIFormatPtr s16(double scale = 0.001) { return q(AIFormatType::SIGNED, 16, scale, 0); }
AIFormatPtr i32() { return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 32); }
AIFormatPtr plain(AIFormatType type, int bits) { return std::make_shared<const AIFormat>(type, bits); }
AIFormatPtr binary() {
    return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 1, std::vector<double>{2.0},
                                            std::vector<AIZeroPoint>{AIZeroPoint(-0.5)}, AIQuantizerType::UNIFORM);
}

AIShapePtr shape(std::int64_t c) {
    return std::make_shared<AIShape>(ShapeValues{1, 2, 2, c},
                                     ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
}

// A conversion with both views' formats; shapes on both sides.
AILayerPtr conversion(const std::string& name, AIFormatPtr in, AIFormatPtr out, std::int64_t channels = 4) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::CONVERSION;
    d.attributes = std::make_shared<ValueMap>();
    d.formats.insert_or_assign("in_0", in);
    d.formats.insert_or_assign("c_in_0", in);
    d.formats.insert_or_assign("out_0", out);
    d.formats.insert_or_assign("c_out_0", out);
    d.shapes.input_dl = {shape(channels)};
    d.shapes.output_dl = {shape(channels)};
    return AILayerFactory::standard().create_layer(std::move(d));
}

class ConcatStandIn : public StandInLayer {
public:
    using StandInLayer::StandInLayer;
    bool is_concat() const override { return true; }
};

std::shared_ptr<StandInLayer> reader(const std::string& name, AIFormatPtr c_in, bool concat = false) {
    std::shared_ptr<StandInLayer> l = concat ? std::static_pointer_cast<StandInLayer>(make_layer<ConcatStandIn>(name))
                                             : stand_in(name);
    l->set_format("c_in_0", c_in);
    l->set_format("c_in_1", c_in);
    return l;
}

std::shared_ptr<StandInLayer> producer(AIFormatPtr c_out, AIFormatPtr c_in = nullptr) {
    auto p = stand_in("p", AILayerType::CONV_2D);
    p->set_format("c_out_0", c_out);
    p->set_format("c_out_1", c_out);
    if (c_in) p->set_format("c_in_0", c_in);
    return p;
}

using Net = testing_support::RewriteNet;

std::vector<std::string> names(const std::vector<AILayerPtr>& layers) {
    std::vector<std::string> out;
    for (const auto& l : layers) out.push_back(l->get_name());
    return out;
}

constexpr AIPassType kRedundant = AIPassType::OPT_RM_REDUNDANTCONVERSIONS;
constexpr AIPassType kMerge = AIPassType::OPT_MERGE_CONSECUTIVE_CONVERSIONS;

// ---------------------------------------------------------------- redundant conversions

TEST(ConversionRedundant, ChecksTable) {
    struct Case {
        std::string what;
        AIFormatPtr prev, c_in, c_out;
        std::vector<std::pair<AIFormatPtr, bool>> readers;  // reader's c_in_0, is a concatenation
        bool expected;
    };
    const AIFormatPtr a = s8(0.1, 0), b = s8(0.2, 3);
    const std::vector<Case> cases = {
        {"equal formats", a, a, s8(0.1, 0), {{f32(), false}}, true},
        {"producer gives the output format", b, a, b, {{b, false}}, true},
        {"a reader takes the input format", a, a, b, {{a, false}, {b, false}}, true},
        {"binary output: no bypass", a, a, binary(), {{a, false}}, false},
        {"8-bit concatenation, same signedness", a, a, b, {{b, true}}, true},
        {"8-bit concatenation, other signedness", a, a, u8(), {{u8(), true}}, false},
        {"16-bit concatenation", s16(0.1), s16(0.1), s16(0.2), {{s16(0.2), true}}, false},
        {"float in front of a concatenation", f32(), f32(), a, {{a, true}}, false},
        {"reader needs the output", a, a, b, {{b, false}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Net net;
        auto p = producer(c.prev);
        auto conv = conversion("cv", c.c_in, c.c_out);
        net.g->add_layer(p);
        net.g->add_layer(conv, {{p, 0}});
        int k = 0;
        for (const auto& [fmt, concat] : c.readers) net.g->add_layer(reader("r" + std::to_string(k++), fmt, concat), {{conv, 0}});
        EXPECT_EQ(net.check(*conv, kRedundant), c.expected);
        if (!c.expected) {
            EXPECT_FALSE(net.apply(*conv, kRedundant));
            EXPECT_TRUE(net.g->contains(conv));
            EXPECT_EQ(net.g->get_successor_layers(conv).size(), c.readers.size());
        }
    }
}

TEST(ConversionRedundant, RemovedOrBypassed) {
    const AIFormatPtr a = s8(0.1, 0), b = s8(0.2, 3);
    // Equal formats, and a producer that already gives the output: the conversion leaves and
    // its reader reads the producer's port.
    for (bool equal : {true, false}) {
        SCOPED_TRACE(equal);
        Net net;
        auto p = producer(equal ? a : b);
        auto conv = conversion("cv", a, equal ? a : b);
        auto r = reader("r", b);
        net.g->add_layer(p);
        net.g->add_layer(conv, {{p, 1}});
        net.g->add_layer(r, {{conv, 0}});
        net.g->set_output_layers(std::vector<LayerOutput>{{r, 0}});
        net.settles(kRedundant);
        EXPECT_FALSE(net.g->contains(conv));
        EXPECT_EQ(net.g->get_edge_order(p, r), (std::vector<EdgeOrder>{{1, 0}}));
    }
    // One reader takes the input format on two ports, another needs the output: both ports move
    // to the producer's port, the conversion stays for the other reader.
    {
        Net net;
        auto p = producer(a);
        auto conv = conversion("cv", a, b);
        auto direct = reader("direct", a);
        auto needs = reader("needs", b);
        net.g->add_layer(p);
        net.g->add_layer(conv, {{p, 1}});
        net.g->add_layer(direct, {{conv, 0}});
        net.g->add_edge(conv, direct, 0, 1);
        net.g->add_layer(needs, {{conv, 0}});
        net.g->set_output_layers(std::vector<LayerOutput>{{direct, 0}, {needs, 0}});
        net.settles(kRedundant);
        EXPECT_EQ(net.g->get_edge_order(p, direct), (std::vector<EdgeOrder>{{1, 0}, {1, 1}}));
        EXPECT_EQ(names(net.g->get_successor_layers(conv)), std::vector<std::string>{"needs"});
    }
    // Every reader moved: an unused conversion leaves, unless it is a graph output.
    for (bool output : {false, true}) {
        SCOPED_TRACE(output);
        Net net;
        auto p = producer(a);
        auto conv = conversion("cv", a, b);
        auto direct = reader("direct", a);
        net.g->add_layer(p);
        net.g->add_layer(conv, {{p, 0}});
        net.g->add_layer(direct, {{conv, 0}});
        std::vector<LayerOutput> outs{{direct, 0}};
        if (output) outs.push_back({conv, 0});
        net.g->set_output_layers(outs);
        net.settles(kRedundant);
        EXPECT_EQ(net.g->contains(conv), output);
        EXPECT_EQ(net.g->get_edge_order(p, direct), (std::vector<EdgeOrder>{{0, 0}}));
    }
    // A conversion of a model output that is a model output too stays (the code keeps both
    // outputs) where its formats are equal or its producer already gives its output format; its
    // reader still moves to the producer.
    for (bool equal : {true, false}) {
        SCOPED_TRACE(equal);
        Net net;
        auto p = producer(equal ? a : b);
        auto conv = conversion("cv", a, equal ? a : b);
        auto r = reader("r", a);
        net.g->add_layer(p);
        net.g->add_layer(conv, {{p, 0}});
        net.g->add_layer(r, {{conv, 0}});
        net.g->set_output_layers(std::vector<LayerOutput>{{conv, 0}, {p, 0}, {r, 0}});
        net.settles(kRedundant);
        EXPECT_TRUE(net.g->contains(conv));
        EXPECT_EQ(net.g->get_output_layers()[0].first, conv);
        EXPECT_EQ(net.g->get_edge_order(p, r), (std::vector<EdgeOrder>{{0, 0}}));
    }
}

TEST(ConversionRedundant, ConcatenationTakesTheInputOnlyOfItsOwnSignedness) {
    const AIFormatPtr a = s8(0.1, 0);
    // Same signedness: the concatenation reads the producer and takes the input format itself.
    {
        Net net;
        auto p = producer(a);
        auto conv = conversion("cv", a, s8(0.2, 3));
        auto cat = reader("cat", s8(0.2, 3), true);
        net.g->add_layer(p);
        net.g->add_layer(conv, {{p, 0}});
        net.g->add_layer(cat, {{conv, 0}});
        net.g->set_output_layers(std::vector<LayerOutput>{{cat, 0}});
        net.settles(kRedundant);
        EXPECT_FALSE(net.g->contains(conv));
        EXPECT_EQ(cat->get_format("c_in_0"), a);
    }
    // An int8 -> uint8 conversion in front of a concatenation stays, also when another reader's
    // edge is bypassed: the concatenation would otherwise read int8 codes as uint8.
    {
        Net net;
        auto p = producer(a);
        const AIFormatPtr unsigned_out = u8();
        auto conv = conversion("cv", a, unsigned_out);
        auto direct = reader("direct", a);
        auto cat = reader("cat", unsigned_out, true);
        net.g->add_layer(p);
        net.g->add_layer(conv, {{p, 0}});
        net.g->add_layer(direct, {{conv, 0}});
        net.g->add_layer(cat, {{conv, 0}});
        net.g->set_output_layers(std::vector<LayerOutput>{{direct, 0}, {cat, 0}});
        net.settles(kRedundant);
        EXPECT_EQ(names(net.g->get_successor_layers(conv)), std::vector<std::string>{"cat"});
        EXPECT_EQ(cat->get_format("c_in_0"), unsigned_out);
        EXPECT_EQ(names(net.g->get_predecessor_layers(cat)), std::vector<std::string>{"cv"});
    }
    // A concatenation that already requantises this input (a conversion bypassed before, its input
    // format no longer the output's): a second conversion stays, two roundings are not made one.
    {
        Net net;
        auto p = producer(a);
        const AIFormatPtr middle = s8(0.3, 1);
        auto conv = conversion("cv", a, middle);
        auto cat = reader("cat", middle, true);
        cat->set_format("c_out_0", s8(0.2, 3));
        net.g->add_layer(p);
        net.g->add_layer(conv, {{p, 0}});
        net.g->add_layer(cat, {{conv, 0}});
        net.g->set_output_layers(std::vector<LayerOutput>{{cat, 0}});
        EXPECT_FALSE(net.check(*conv, kRedundant));
        EXPECT_FALSE(net.apply(*conv, kRedundant));
        EXPECT_TRUE(net.g->contains(conv));
        EXPECT_EQ(cat->get_format("c_in_0"), middle);
    }
}

// ---------------------------------------------------------------- consecutive conversions

struct Pair {
    Net net;
    std::shared_ptr<StandInLayer> p, s;
    AILayerPtr c1, c2;
    Pair(AIFormatPtr in, AIFormatPtr mid, AIFormatPtr out, bool c2_output = false) {
        p = producer(in);
        c1 = conversion("c1", in, mid);
        c2 = conversion("c2", mid, out);
        s = reader("s", out);
        net.g->add_layer(p);
        net.g->add_layer(c1, {{p, 0}});
        net.g->add_layer(c2, {{c1, 0}});
        if (c2_output) {
            net.g->set_output_layers(std::vector<LayerOutput>{{c2, 0}});
        } else {
            net.g->add_layer(s, {{c2, 0}});
            net.g->set_output_layers(std::vector<LayerOutput>{{s, 0}});
        }
    }
};

TEST(ConversionMerge, ChecksTable) {
    struct Case {
        std::string what;
        AIFormatPtr in, mid, out;
        bool c2_output;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"float -> s8 -> s8", f32(), s8(0.1, 0), s8(0.2, 3), false, true},
        {"s8 -> s8 -> s8, other quantisation", s8(0.05, 0), s8(0.1, 0), s8(0.2, 3), false, false},
        {"s8 -> float -> s8", s8(0.1, 0), f32(), s8(0.2, 3), false, true},
        {"binary in between", f32(), binary(), s8(), false, false},
        // The middle codes' rounding is lost in one float -> float conversion.
        {"float -> s8 -> float", f32(), s8(0.1, 0), f32(), false, false},
        {"float -> s16 -> float, output", f32(), s16(), f32(), true, false},
        // The apply refuses these: the check says so too.
        {"float -> u8 -> s8", f32(), u8(), s8(), false, false},
        {"s8 -> float -> int32", s8(), f32(), i32(), false, false},
        {"int32 -> float -> s8", i32(), f32(), s8(), false, false},
        // The second conversion is a graph output.
        {"float -> u8 -> s8, output", f32(), u8(), s8(), true, true},
        {"s8 -> float -> s8, output", s8(0.1, 0), f32(), s8(0.2, 3), true, false},
        {"float -> s8 -> int32 output", f32(), s8(), i32(), true, false},
        // The top bit flipped and back: exact both ways, nothing converted.
        {"s8 -> u8 -> s8, flipped and back", s8(0.1, -3), u8(0.1, 125), s8(0.1, -3), false, true},
        {"u8 -> s8 -> u8, flipped and back", u8(0.1, 140), s8(0.1, 12), u8(0.1, 140), false, true},
        {"s16 -> u16 -> s16, flipped and back", s16(), q(AIFormatType::UNSIGNED, 16, 0.001, 32768), s16(), false, true},
        // Not exact, or not back where it started: kept.
        {"s8 -> u8 -> s8, another scale between", s8(0.1, -3), u8(0.2, 125), s8(0.1, -3), false, false},
        {"s8 -> u8 -> s8, a zero point off by one", s8(0.1, -3), u8(0.1, 126), s8(0.1, -3), false, false},
        {"s8 -> u8 -> s8, another zero point at the end", s8(0.1, -3), u8(0.1, 125), s8(0.1, -2), false, false},
        {"s8 -> u8 -> s8, output", s8(0.1, -3), u8(0.1, 125), s8(0.1, -3), true, false},
        // Plain integers: a cast to bool (not zero -> 1) or to a narrower type (saturating) between
        // changes values, a widening one does not.
        {"u8 -> bool -> float", plain(AIFormatType::UNSIGNED, 8), plain(AIFormatType::BOOL, 8), f32(), false, false},
        {"s16 -> u8 -> float", plain(AIFormatType::SIGNED, 16), plain(AIFormatType::UNSIGNED, 8), f32(), false, false},
        {"u16 -> s16 -> float", plain(AIFormatType::UNSIGNED, 16), plain(AIFormatType::SIGNED, 16), f32(), false, false},
        {"u8 -> s16 -> float", plain(AIFormatType::UNSIGNED, 8), plain(AIFormatType::SIGNED, 16), f32(), false, true},
        {"bool -> u8 -> float", plain(AIFormatType::BOOL, 8), plain(AIFormatType::UNSIGNED, 8), f32(), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair pr(c.in, c.mid, c.out, c.c2_output);
        EXPECT_EQ(pr.net.check(*pr.c1, kMerge), c.expected);
        // The check changes nothing.
        EXPECT_EQ(pr.c1->get_format("c_out_0"), c.mid);
        EXPECT_EQ(pr.c1->get_format("out_0"), c.mid);
        if (!c.expected) {
            EXPECT_FALSE(pr.net.apply(*pr.c1, kMerge));
            EXPECT_TRUE(pr.net.g->contains(pr.c2));
            EXPECT_EQ(pr.c1->get_format("c_out_0"), c.mid);
        }
    }
    // Two readers, or a reader that is no conversion.
    {
        Pair pr(f32(), s8(), s8(0.2, 3));
        pr.net.g->add_layer(stand_in("other"), {{pr.c1, 0}});
        EXPECT_FALSE(pr.net.check(*pr.c1, kMerge));
    }
    {
        Pair pr(f32(), s8(), s8(0.2, 3));
        EXPECT_FALSE(pr.net.check(*pr.c2, kMerge));
    }
}

// A cast to float16 in a float32 network: float32 on both sides, yet it rounds each value, so
// neither rewrite may take it out or fold it into a neighbour (the same cast without the
// rounding goes, as the control row shows).
TEST(ConversionRewrites, ARoundingToFloat16IsNeitherRemovedNorMerged) {
    auto cast = [](const std::string& name, AIFormatPtr in, AIFormatPtr out, bool rounds) {
        AILayerDescription d;
        d.name = name;
        d.layer_type = AILayerType::CAST;
        d.attributes = std::make_shared<ValueMap>();
        if (rounds) d.attributes->insert_or_assign(Cast::kToFloat16, Value(true));
        for (const char* k : {"in_0", "c_in_0"}) d.formats.insert_or_assign(k, in);
        for (const char* k : {"out_0", "c_out_0"}) d.formats.insert_or_assign(k, out);
        d.shapes.input_dl = {shape(4)};
        d.shapes.output_dl = {shape(4)};
        return AILayerFactory::standard().create_layer(std::move(d));
    };
    for (bool rounds : {true, false}) {
        SCOPED_TRACE(rounds ? "rounding" : "control: no rounding");
        Net net;
        auto p = producer(f32());
        auto c = cast("half", f32(), f32(), rounds);
        net.g->add_layer(p);
        net.g->add_layer(c, {{p, 0}});
        net.g->add_layer(reader("r", f32()), {{c, 0}});
        EXPECT_EQ(net.check(*c, kRedundant), !rounds);
        EXPECT_EQ(net.apply(*c, kRedundant), !rounds);
        EXPECT_EQ(net.g->contains(c), rounds);
    }
    // The rounding first, then a cast to plain int16 or a quantisation; or a dequantisation, then
    // the rounding. Each pair, without the rounding's attribute, is one the merge takes.
    const AIFormatPtr i16 = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 16);
    struct Case {
        std::string what;
        AIFormatPtr in, mid, out;
        bool first_rounds;
    };
    const std::vector<Case> cases = {
        {"rounding, then to int16", f32(), f32(), i16, true},
        {"rounding, then quantised", f32(), f32(), s8(0.1, 0), true},
        {"dequantised, then rounding", s8(0.1, 0), f32(), f32(), false},
    };
    for (const Case& k : cases)
        for (bool rounds : {true, false}) {
            SCOPED_TRACE(k.what + (rounds ? "" : " (control: no rounding)"));
            Net net;
            auto p = producer(k.in);
            auto c1 = cast("c1", k.in, k.mid, rounds && k.first_rounds);
            auto c2 = cast("c2", k.mid, k.out, rounds && !k.first_rounds);
            net.g->add_layer(p);
            net.g->add_layer(c1, {{p, 0}});
            net.g->add_layer(c2, {{c1, 0}});
            auto s = reader("s", k.out);
            net.g->add_layer(s, {{c2, 0}});
            net.g->set_output_layers(std::vector<LayerOutput>{{s, 0}});
            EXPECT_EQ(net.check(*c1, kMerge), !rounds);
            if (rounds) {
                EXPECT_FALSE(net.apply(*c1, kMerge));
                EXPECT_TRUE(net.g->contains(c2));
                EXPECT_EQ(c1->get_format("c_out_0"), k.mid);
            }
        }
}

// Between two layers that each run on signed codes in a uint8 model: both conversions leave, the
// reader takes the producer's codes as they are.
TEST(ConversionMerge, AFlipToTheOtherSignednessAndBackLeavesNoConversion) {
    const AIFormatPtr own = s8(0.1, -3);
    Pair pr(own, u8(0.1, 125), own);
    pr.net.g->add_layer(stand_in("other"), {{pr.s, 0}});
    pr.net.settles(kMerge);
    EXPECT_EQ(names(pr.net.g->get_layers()), (std::vector<std::string>{"p", "s", "other"}));
    EXPECT_EQ(pr.net.g->get_predecessor_layers(pr.s.get()), (std::vector<AILayerPtr>{pr.p}));
    EXPECT_EQ(pr.net.g->get_edge_order(pr.p.get(), pr.s.get()), (std::vector<EdgeOrder>{{0, 0}}));
    EXPECT_EQ(pr.s->get_format("c_in_0"), own);
    // A pair that reshapes on the way stays (the merged conversion keeps the reshape).
    Pair reshaping(own, u8(0.1, 125), own);
    reshaping.c2->set_shapes({shape(2)}, Direction::OUTPUT);
    EXPECT_EQ(reshaping.net.pass(kMerge), AIPassOutcome::UNCHANGED);
    EXPECT_TRUE(reshaping.net.g->contains(reshaping.c1));
    EXPECT_TRUE(reshaping.net.g->contains(reshaping.c2));
}

TEST(ConversionMerge, TheFirstConversionTakesTheSecondsOutput) {
    for (bool c2_output : {false, true}) {
        SCOPED_TRACE(c2_output);
        const AIFormatPtr out = s8(0.2, 3);
        Pair pr(f32(), u8(), out, c2_output);
        if (!c2_output) {
            // float -> u8 -> s8 stays two conversions when the second is inside the graph.
            EXPECT_EQ(pr.net.pass(kMerge), AIPassOutcome::UNCHANGED);
            continue;
        }
        pr.net.settles(kMerge);
        EXPECT_FALSE(pr.net.g->contains(pr.c2));
        EXPECT_EQ(pr.c1->get_format("out_0"), out);
        EXPECT_EQ(pr.c1->get_format("c_out_0"), out);
        EXPECT_EQ(pr.net.g->get_output_layers(), (std::vector<LayerOutput>{{pr.c1, 0}}));
    }
    // A chain of three becomes one conversion from float to the last format.
    Net net;
    auto p = producer(f32());
    const AIFormatPtr last = s8(0.3, -2);
    auto c1 = conversion("c1", f32(), s8(0.1, 0));
    auto c2 = conversion("c2", s8(0.1, 0), f32());
    auto c3 = conversion("c3", f32(), last);
    auto s = reader("s", last);
    net.g->add_layer(p);
    net.g->add_layer(c1, {{p, 0}});
    net.g->add_layer(c2, {{c1, 0}});
    net.g->add_layer(c3, {{c2, 0}});
    net.g->add_layer(s, {{c3, 0}});
    net.g->set_output_layers(std::vector<LayerOutput>{{s, 0}});
    net.settles(kMerge);
    EXPECT_EQ(names(net.g->get_layers()), (std::vector<std::string>{"p", "c1", "s"}));
    EXPECT_EQ(c1->get_format("c_out_0"), last);
    EXPECT_EQ(c1->get_format("out_0"), last);
    EXPECT_EQ(c1->get_format("c_in_0"), f32());
}

TEST(ConversionMerge, BinaryReshapeMovesInFrontOfTheFloatToBinaryConversion) {
    for (bool from_float : {true, false}) {
        SCOPED_TRACE(from_float);
        Net net;
        // p converts float -> binary; c1 binary -> float (4 channels); c2 float -> binary read
        // with 8 channels: a reshape between them, which moves to p's input.
        auto p = conversion("to_binary", from_float ? f32() : s8(), binary(), 4);
        auto c1 = conversion("c1", binary(), f32(), 4);
        auto c2 = conversion("c2", f32(), binary(), 8);
        auto s = reader("s", binary());
        auto head = producer(f32());
        net.g->add_layer(head);
        net.g->add_layer(p, {{head, 0}});
        net.g->add_layer(c1, {{p, 0}});
        net.g->add_layer(c2, {{c1, 0}});
        net.g->add_layer(s, {{c2, 0}});
        net.g->set_output_layers(std::vector<LayerOutput>{{s, 0}});
        EXPECT_EQ(net.check(*c1, kMerge), from_float);
        if (!from_float) {
            EXPECT_FALSE(net.apply(*c1, kMerge));
            continue;
        }
        EXPECT_TRUE(net.apply(*c1, kMerge));
        EXPECT_EQ(names(net.g->get_layers()), (std::vector<std::string>{"p", "to_binary", "s"}));
        EXPECT_FALSE(net.g->contains(c1));
        EXPECT_FALSE(net.g->contains(c2));
        EXPECT_EQ(names(net.g->get_successor_layers(p)), std::vector<std::string>{"s"});
        EXPECT_EQ(p->get_shapes(Direction::INPUT).at(0)->get_values(), (ShapeValues{1, 2, 2, 8}));
    }
}

}  // namespace
}  // namespace unity_test_conversion_rewrites
}  // namespace corvane
