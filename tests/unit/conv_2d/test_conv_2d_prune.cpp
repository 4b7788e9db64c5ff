// Zero-channel pruning on small graphs: src -> pointwise -> [pad] -> depthwise -> [pad] ->
// pointwise -> sink, float, with all-zero filters in the first convolution. Which blocks are
// pruned (a table), what a pruned block looks like (shapes, attributes, formats, the message),
// and numpy's output of the block before and after, which must agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "passes/ai_pass_type.hpp"
#include "passes/pass_registry.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/conv_2d/conv_layer_builder.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace unity_test_conv_2d_prune {
namespace {

using V = std::vector<std::int64_t>;
// The order of the weight dimensions used for all three convolutions. A pointwise weight is
// (filters, 1, 1, inputs); a depthwise one is (1, 3, 3, channels), so its channels are counted
// under CH_IN and not under CH.
const ShapeMap kOutFirst{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN};

// Keeps the text of each log record, so that a test can look for the pruning message after the
// pass has run.
class Capture : public Handler {
public:
    void emit(LogRecord& r) override { lines.push_back(r.msg); }
    std::vector<std::string> lines;
};

AIFormatPtr f32() { return AIFormat::get_default_float32(); }
// One scale describes the whole tensor, several describe one channel each, and the zero point is
// repeated to the same length. The count is taken first because the scales are moved into the
// format in the same call that needs it.
AIFormatPtr s8(std::vector<double> scales, std::int64_t zero = 0) {
    const std::size_t n = scales.size();
    return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8, std::move(scales), std::vector<AIZeroPoint>(n, zero),
                                            AIQuantizerType::UNIFORM);
}
AIFormatPtr s32(std::vector<double> scales) {
    const std::size_t n = scales.size();
    return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 32, std::move(scales), std::vector<AIZeroPoint>(n, 0),
                                            AIQuantizerType::UNIFORM);
}

// Describes one block to build. The defaults are a 6x6x3 input, five channels between the
// convolutions and two at the end, with the filters of channels 1 and 3 zero; a table row changes
// just the fields it is about.
struct Spec {
    std::int64_t h = 6, cin = 3, mid = 5, cout = 2;
    std::vector<std::int64_t> zero_filters{1, 3};
    bool dw_pad = false;             // the depthwise convolution pads (1, 1) on H and W
    bool pad_before_dw = false;      // a zero Pad layer (1, 1) between the first and the depthwise
    bool zero_last_at_pruned = false;  // the last convolution reads nothing from the pruned channels
    bool first_activation = false, dw_activation = false;
    bool second_consumer = false;    // the first convolution feeds another layer too
    bool int8 = false;
};

// Repeatable numbers in [-1, 1): the 32-bit seed wraps around, its upper 24 bits are divided by
// 2^23 and 1 is subtracted. The cast through float means that storing the result as Float32 loses
// nothing, so script and layer work with the same values.
std::vector<double> values(std::size_t n, std::uint32_t seed) {
    std::vector<double> v(n);
    for (double& d : v) {
        seed = seed * 1664525u + 1013904223u;
        d = static_cast<float>(static_cast<double>(seed >> 8) / static_cast<double>(1u << 23) - 1.0);
    }
    return v;
}

ValueMapPtr record(const std::vector<double>& v, NdShape shape, DType t) {
    auto m = std::make_shared<ValueMap>();
    m->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::from_doubles(v, std::move(shape), t))));
    return m;
}

// The layers get a plain pointer to the logger in here, so a Block must stay at one address while
// they are in use; block() therefore returns it in a unique_ptr.
struct Block {
    AIGraph graph;
    Logger logger{"prune_test"};
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
    std::shared_ptr<Conv2D> pw1, dw, pw2;
    // Stays null unless the spec asks for a Pad layer; the checks on its shapes test for that.
    AILayerPtr pad;
    std::int64_t dw_out_h = 0;
};

// Makes one square convolution with hi as input height and width. A depthwise one expects ci and
// co to be equal: it has one filter per group and as many groups as input channels.
std::shared_ptr<Conv2D> conv(const std::string& name, const Spec& s, std::int64_t hi, std::int64_t ci, std::int64_t co,
                             bool depthwise, bool padded, std::vector<double> w, std::vector<double> b,
                             std::vector<double> w_scales) {
    const std::int64_t k = depthwise ? 3 : 1;
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::CONV_2D;
    d.original_layer_type = depthwise ? "DEPTHWISE_CONV_2D" : "CONV_2D";
    d.attributes = conv_test::conv_attributes({.filter = {k, k},
                                               .stride = {1, 1},
                                               .pad = padded ? V{1, 1, 1, 1} : V{0, 0, 0, 0},
                                               .num_filters = depthwise ? 1 : co,
                                               .groups = depthwise ? ci : 1,
                                               .depthwise = depthwise});
    const V wshape = depthwise ? V{1, k, k, co} : V{co, 1, 1, ci};
    if (s.int8) {
        d.formats.insert_or_assign("in_0", s8({0.05}, -3));
        d.formats.insert_or_assign("out_0", s8({0.04}, 5));
        d.formats.insert_or_assign("weights", s8(w_scales));
        std::vector<double> bs;
        // The usual bias scale, input scale times weight scale for each channel: 0.05 * 0.010 =
        // 0.0005 for the first. It gives the bias as many entries as the weights, so pruning has
        // to shorten both.
        for (double ws : w_scales) bs.push_back(0.05 * ws);
        d.formats.insert_or_assign("bias", s32(bs));
    } else {
        for (const char* key : {"in_0", "out_0", "weights", "bias"}) d.formats.insert_or_assign(key, f32());
    }
    d.shapes.weight_dl.insert_or_assign("weights", std::make_shared<AIShape>(wshape, kOutFirst));
    d.shapes.weight_dl.insert_or_assign("bias", std::make_shared<AIShape>(V{co}, ShapeMap{AIShapeMap::CH}));
    const DType wt = s.int8 ? DType::Int8 : DType::Float32, bt = s.int8 ? DType::Int32 : DType::Float32;
    if (s.int8) {
        // Values in [-1, 1) become whole numbers from -100 to 99, which fit Int8. Zeros stay
        // exactly zero, so the filters to prune are still recognised.
        for (double& v : w) v = static_cast<double>(static_cast<std::int64_t>(v * 100));
        for (double& v : b) v = static_cast<double>(static_cast<std::int64_t>(v * 1000));
    }
    // Weights first, bias second. The script writer and the tests read the parameters by these
    // positions.
    d.params = {record(w, NdShape(wshape.begin(), wshape.end()), wt), record(b, {co}, bt)};
    auto c = make_layer<Conv2D>(std::move(d));
    c->set_context(conv_test::generic_context());
    // The padding of 1 exists to keep the size under a 3x3 kernel. Without it the 3x3 kernel turns
    // 6 into 4, and a 1x1 kernel leaves 6 as it is.
    const std::int64_t ho = padded ? hi : hi - k + 1;
    // With true the sizes are read as N, H, W, C. The shapes are set by hand, so they must agree
    // with those of the neighbouring layers that block() connects.
    c->set_shapes({std::make_shared<AIShape>(AIShape(V{1, hi, hi, ci}, true))}, Direction::INPUT, Implementation::DL);
    c->set_shapes({std::make_shared<AIShape>(AIShape(V{1, ho, ho, co}, true))}, Direction::OUTPUT, Implementation::DL);
    return c;
}

std::unique_ptr<Block> block(const Spec& s) {
    auto b = std::make_unique<Block>();
    b->logger.setLevel(LogLevel::DEBUG);
    b->logger.propagate = false;
    b->logger.addHandler(b->capture);
    // Row c of this mid by cin table is filter c, so with three inputs filter 1 occupies entries 3
    // to 5. The bias of pw1 is not cleared: a zero filter still puts out a constant, its bias.
    std::vector<double> w1 = values(std::size_t(s.mid * s.cin), 1);
    for (std::int64_t c : s.zero_filters)
        for (std::int64_t k = 0; k < s.cin; ++k) w1[std::size_t(c * s.cin + k)] = 0.0;
    // Here a middle channel is a column: with five middle channels, channel 1 is read through
    // entries 1 and 6. Clearing them makes the block's output independent of whatever the pruned
    // channels hold.
    std::vector<double> w2 = values(std::size_t(s.cout * s.mid), 5);
    if (s.zero_last_at_pruned)
        for (std::int64_t o = 0; o < s.cout; ++o)
            for (std::int64_t c : s.zero_filters) w2[std::size_t(o * s.mid + c)] = 0.0;
    // Each channel gets a scale of its own, 0.010, 0.011, 0.012 and so on, so that a test can tell
    // which entries were kept and not just how many.
    auto scales = [](std::int64_t n) {
        std::vector<double> v;
        for (std::int64_t i = 0; i < n; ++i) v.push_back(0.01 + 0.001 * double(i));
        return v;
    };
    b->pw1 = conv("pw1", s, s.h, s.cin, s.mid, false, false, w1, values(std::size_t(s.mid), 2), scales(s.mid));
    const std::int64_t hd = s.pad_before_dw ? s.h + 2 : s.h;
    // Under an activation the pruned channels' constants are negative: the activation changes them.
    std::vector<double> bd = values(std::size_t(s.mid), 4);
    // A constant channel leaves the depthwise sum with at most 9 * 1 * 1 in size, so a bias of -20
    // keeps the result below -10. The relu then makes it 0, and a rewrite that carried the
    // negative constant forward would change the output.
    if (s.dw_activation)
        for (std::int64_t c : s.zero_filters) bd[std::size_t(c)] = -20.0;
    b->dw = conv("dw", s, hd, s.mid, s.mid, true, s.dw_pad, values(std::size_t(9 * s.mid), 3), bd, scales(s.mid));
    // The 3x3 kernel takes two rows away unless the convolution pads itself: 6 becomes 4 in the
    // plain block, and 8 becomes 6 behind a Pad layer.
    b->dw_out_h = s.dw_pad ? hd : hd - 2;
    b->pw2 = conv("pw2", s, b->dw_out_h, s.mid, s.cout, false, false, w2, values(std::size_t(s.cout), 6), scales(s.cout));
    if (s.first_activation) b->pw1->set_attribute("nonlinearity", Value("relu"));
    if (s.dw_activation) b->dw->set_attribute("nonlinearity", Value("relu"));
    for (auto* c : {b->pw1.get(), b->dw.get(), b->pw2.get()}) c->set_logger(&b->logger);
    auto src = testing_support::stand_in("src");
    b->graph.add_layer(src);
    b->graph.add_layer(b->pw1, {{src, 0}});
    // Whatever feeds the depthwise convolution: pw1 itself or, when there is one, the Pad layer
    // placed between them.
    AILayerPtr before_dw = b->pw1;
    if (s.pad_before_dw) {
        AILayerDescription d;
        d.name = "pad";
        d.layer_type = AILayerType::PAD;
        d.original_layer_type = "PAD";
        d.attributes = std::make_shared<ValueMap>();
        ValueMap pads;
        // Only H and W are padded. The channel axis has no entry, so the Pad layer passes on the
        // same channels and must shrink with its neighbours when they are pruned.
        pads.insert_or_assign("H", PaddingLayer::pad_pair(1, 1));
        pads.insert_or_assign("W", PaddingLayer::pad_pair(1, 1));
        d.attributes->insert_or_assign("pads", Value(std::move(pads)));
        d.attributes->insert_or_assign("mode", Value("constant"));
        d.attributes->insert_or_assign("constant_value", Value(0.0));
        b->pad = AILayerFactory::standard().create_layer(std::move(d));
        b->pad->set_shapes({std::make_shared<AIShape>(AIShape(V{1, s.h, s.h, s.mid}, true))}, Direction::INPUT,
                           Implementation::DL);
        b->pad->set_shapes({std::make_shared<AIShape>(AIShape(V{1, s.h + 2, s.h + 2, s.mid}, true))}, Direction::OUTPUT,
                           Implementation::DL);
        b->graph.add_layer(b->pad, {{b->pw1, 0}});
        before_dw = b->pad;
    }
    b->graph.add_layer(b->dw, {{before_dw, 0}});
    b->graph.add_layer(b->pw2, {{b->dw, 0}});
    b->graph.add_layer(testing_support::stand_in("sink"), {{b->pw2, 0}});
    // This layer reads all the channels of pw1, so taking some away would change its input; that
    // is why the block must then be left alone.
    if (s.second_consumer) b->graph.add_layer(testing_support::stand_in("other"), {{b->pw1, 0}});
    return b;
}

// The pass's question and, when yes, its rewrite.
bool prune(Block& b) {
    auto& f = AILayerFactory::standard();
    // Asks before rewriting, as optimize() is meant for blocks that passed the question. A refusal
    // must leave the block as it was, which the table test checks on its parameters and shapes.
    if (!b.pw1->can_be_optimized(&b.graph, RewriteKind::OPT_ZERO_CHANNEL_PRUNE, nullptr, nullptr, nullptr)) return false;
    return b.pw1->optimize(&b.graph, RewriteKind::OPT_ZERO_CHANNEL_PRUNE, &f, nullptr);
}

std::string list_text(const NdArray& a) {
    std::ostringstream o;
    // Nine significant digits are enough to bring back any float32 exactly, so the text adds no
    // error to the comparison.
    o.precision(9);
    o << "np.array([";
    for (double v : a.to_doubles()) o << v << ",";
    o << "], dtype=np.float32).reshape(" << fmt::format("{}", fmt::join(a.shape(), ",")) << ")";
    return o.str();
}

// numpy's output of the block for one input, with the layers' parameters as they are now.
std::string block_python(const Block& b, const Spec& s) {
    // Reads the parameters at the moment of the call, so the same function describes the block
    // before the pass and after it.
    auto p = [](const Conv2D& c, int i) { return list_text(*c.get_params().at(std::size_t(i))->at("values").as_array()); };
    std::ostringstream py;
    py << "w1=" << p(*b.pw1, 0) << "\nb1=" << p(*b.pw1, 1) << "\nwd=" << p(*b.dw, 0) << "\nbd=" << p(*b.dw, 1)
       << "\nw2=" << p(*b.pw2, 0) << "\nb2=" << p(*b.pw2, 1) << "\n";
    // The kernel is 1x1, so indexing both spatial axes with 0 leaves a filters by inputs matrix,
    // applied at each position.
    py << "y = np.einsum('hwc,oc->hwo', x, w1[:, 0, 0, :]) + b1\n";
    // Padding comes after the bias of pw1 was added. The border is therefore 0 while the inside of
    // a zero-filter channel is its bias, which is why such a channel is not constant for the
    // depthwise kernel.
    if (s.pad_before_dw) py << "y = np.pad(y, ((1, 1), (1, 1), (0, 0)))\n";
    if (s.dw_pad) py << "y = np.pad(y, ((1, 1), (1, 1), (0, 0)))\n";
    // Sizes and channel count are taken from y, so the text fits blocks with either padding and
    // with five channels or three. The depthwise product is formed channel by channel.
    py << "H = y.shape[0] - 2\nz = np.zeros((H, H, y.shape[2]), np.float64)\n"
       << "for i in range(3):\n  for j in range(3):\n    z += y[i:i + H, j:j + H, :] * wd[0, i, j, :]\n"
       << "z += bd\n";
    if (s.dw_activation) py << "z = np.maximum(z, 0)\n";
    py << "out = np.einsum('hwc,oc->hwo', z, w2[:, 0, 0, :]) + b2\n";
    return py.str();
}

// numpy's largest difference between the block's outputs for one input under two parameter sets.
double numpy_difference(const Spec& s, const std::string& before, const std::string& after) {
    // Joins both descriptions into one script. The input x is drawn once and shared, and the first
    // result is saved because the second description assigns out again.
    std::ostringstream py;
    py << "import numpy as np\nrng = np.random.default_rng(3)\nx = rng.uniform(-2, 2, (" << s.h << ", " << s.h << ", "
       << s.cin << ")).astype(np.float32)\n"
       << before << "first = out\n" << after << "print(np.abs(out - first).max())\n";
    const auto r = testing_support::python_script("conv_prune", py.str());
    if (!r || !r->exited_with(0)) {
        ADD_FAILURE() << (r ? r->out : std::string("no python3"));
        // The large value fails the caller's tolerance too, and spares parsing output that holds
        // no number.
        return 1e9;
    }
    return std::stod(r->out);
}

// A probe of its own, so that a machine without python or numpy skips the comparison instead of
// failing it.
bool numpy_available() {
    const auto r = testing_support::python_script("conv_prune_probe", "import numpy\n");
    return r && r->exited_with(0);
}

std::int64_t channels(const AILayer& l, Direction d) {
    return l.get_shapes(d, Implementation::DL).at(0)->get_value(AIShapeMap::CH);
}

TEST(Conv2DZeroChannelPrune, WhichBlocksArePrunedAndTheOutputStays) {
    if (!numpy_available()) GTEST_SKIP() << "no numpy";
    struct Row {
        const char* what;
        Spec spec;
        bool pruned;
    };
    const Spec base;
    auto with = [&](auto edit) { return conv_test::with(base, edit); };
    // A zero filter gives a constant channel. It can go if the last bias can take over its effect,
    // or if the last convolution has zero weights for it. Padding spoils the first way, because
    // the border then differs from the inside. The two last rows are refused although the filters
    // are zero: the output of pw1 passes an activation, or another layer reads it.
    const std::vector<Row> rows = {
        {"plain block", base, true},
        {"one zero filter", with([](Spec& s) { s.zero_filters = {4}; }), true},
        {"no zero filter", with([](Spec& s) { s.zero_filters = {}; }), false},
        // The depthwise border reads the padding, not the constant: pruned only where the last
        // convolution does not read those channels.
        {"padded depthwise", with([](Spec& s) { s.dw_pad = true; }), false},
        {"padded depthwise, last reads nothing there", with([](Spec& s) {
             s.dw_pad = true;
             s.zero_last_at_pruned = true;
         }),
         true},
        {"activation on the depthwise", with([](Spec& s) { s.dw_activation = true; }), false},
        {"activation on the depthwise, last reads nothing there", with([](Spec& s) {
             s.dw_activation = true;
             s.zero_last_at_pruned = true;
         }),
         true},
        {"a pad layer between", with([](Spec& s) { s.pad_before_dw = true; }), false},
        {"a pad layer between, last reads nothing there", with([](Spec& s) {
             s.pad_before_dw = true;
             s.zero_last_at_pruned = true;
         }),
         true},
        {"activation on the first", with([](Spec& s) { s.first_activation = true; }), false},
        {"first feeds two layers", with([](Spec& s) { s.second_consumer = true; }), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto b = block(row.spec);
        // Has to be taken before prune(), which replaces the parameters that the text is written
        // from.
        const std::string before = block_python(*b, row.spec);
        const auto w1_before = *b->pw1->get_params().at(0)->at("values").as_array();
        const auto b2_before = *b->pw2->get_params().at(1)->at("values").as_array();
        const bool pruned = prune(*b);
        EXPECT_EQ(pruned, row.pruned);
        // After a wrong decision the checks below would all fail for the same reason, so the loop
        // goes on to the next row.
        if (pruned != row.pruned) continue;
        // For a refused row n is 0, and the same checks then demand that no channel count has
        // changed. The plain block goes from 5 to 5 - 2 = 3.
        const std::int64_t n = row.pruned ? static_cast<std::int64_t>(row.spec.zero_filters.size()) : 0;
        EXPECT_EQ(channels(*b->pw1, Direction::OUTPUT), row.spec.mid - n);
        EXPECT_EQ(channels(*b->dw, Direction::INPUT), row.spec.mid - n);
        EXPECT_EQ(channels(*b->dw, Direction::OUTPUT), row.spec.mid - n);
        EXPECT_EQ(channels(*b->pw2, Direction::INPUT), row.spec.mid - n);
        if (b->pad) {
            EXPECT_EQ(channels(*b->pad, Direction::INPUT), row.spec.mid - n);
            EXPECT_EQ(channels(*b->pad, Direction::OUTPUT), row.spec.mid - n);
        }
        EXPECT_EQ(b->pw1->get_attribute("num_filters").as_int(), row.spec.mid - n);
        EXPECT_EQ(b->dw->get_attribute("groups").as_int(), row.spec.mid - n);
        // For the depthwise convolution this is the number of filters per group. It stays 1, and
        // the groups carry the change.
        EXPECT_EQ(b->dw->get_attribute("num_filters").as_int(), 1);
        EXPECT_EQ(b->pw1->get_weight_shapes(Implementation::DL).at("weights")->get_value(AIShapeMap::CH), row.spec.mid - n);
        // Both this weight and that of pw2 lose entries along CH_IN, the depthwise one because its
        // layout keeps the channels last, the pw2 one because it reads fewer inputs. The filters
        // of pw1 go along CH.
        EXPECT_EQ(b->dw->get_weight_shapes(Implementation::DL).at("weights")->get_value(AIShapeMap::CH_IN), row.spec.mid - n);
        EXPECT_EQ(b->pw2->get_weight_shapes(Implementation::DL).at("weights")->get_value(AIShapeMap::CH_IN), row.spec.mid - n);
        if (!row.pruned) {
            EXPECT_EQ(*b->pw1->get_params().at(0)->at("values").as_array(), w1_before);
            EXPECT_EQ(*b->pw2->get_params().at(1)->at("values").as_array(), b2_before);
        }
        // In a pruned row the constants have been folded in float32, so small rounding differences
        // are allowed. In a refused row both descriptions are the same text if nothing was
        // touched.
        EXPECT_LT(numpy_difference(row.spec, before, block_python(*b, row.spec)), 1e-5);
        // A pruned block has no zero filter left to prune: the pass settles.
        if (row.pruned) {
            EXPECT_FALSE(prune(*b));
        }
    }
}

TEST(Conv2DZeroChannelPrune, PerChannelFormatsLoseThePrunedEntriesAndTheMessageNamesTheBlock) {
    Spec s;
    s.int8 = true;
    auto b = block(s);
    // Holding the old format through the rewrite lets the end of the test see whether that object
    // was changed in place.
    const AIFormatPtr w_before = b->pw1->get_format("weights");
    ASSERT_TRUE(prune(*b));
    // Channels 1 and 3 of five go: scales 0.010, 0.012, 0.014 stay, in order.
    for (Conv2D* c : {b->pw1.get(), b->dw.get()}) {
        const auto ws = c->get_format("weights")->get_scale(std::vector<double>{});
        ASSERT_EQ(ws.size(), 3u) << c->get_name();
        EXPECT_DOUBLE_EQ(ws[0], 0.010);
        EXPECT_DOUBLE_EQ(ws[1], 0.012);
        EXPECT_DOUBLE_EQ(ws[2], 0.014);
        EXPECT_EQ(c->get_format("bias")->get_scale(std::vector<double>{}).size(), 3u);
        // Zero points are listed per channel like the scales, so both lists have to lose the same
        // entries.
        EXPECT_EQ(c->get_format("weights")->get_zero(std::vector<AIZeroPoint>{}).size(), 3u);
        // Per-tensor activations keep their one scale.
        EXPECT_EQ(c->get_format("out_0")->get_scale(std::vector<double>{}).size(), 1u);
    }
    // A changed format is a new object: the old one is untouched.
    EXPECT_EQ(w_before->get_scale(std::vector<double>{}).size(), 5u);
    // The last convolution's per-output-channel formats stay whole.
    EXPECT_EQ(b->pw2->get_format("weights")->get_scale(std::vector<double>{}).size(), 2u);
    // The values of this bias may take up the constants of the pruned channels, but its type must
    // stay the integer one.
    EXPECT_EQ(b->pw2->get_params().at(1)->at("values").as_array()->dtype(), DType::Int32);
    bool said = false;
    // Looks for the whole line among all captured ones, since other messages may be logged too.
    // The names must come in the order of the data flow.
    for (const auto& line : b->capture->lines) said = said || line == "Removed 2 channels in layer: ['pw1', 'dw', 'pw2']";
    EXPECT_TRUE(said);
}

// The two rewrites run only when the user asks: the hidden options reach their passes' gates.
TEST(Conv2DZeroChannelPrune, ThePassesRunOnlyWhenAsked) {
    for (const auto& [pass, option] : {std::pair{"OptZeroChannelPrune", "optimize.zero_channel_prune"},
                                       std::pair{"OptSplitTensors", "optimize.split_tensors"}}) {
        SCOPED_TRACE(pass);
        for (const bool asked : {false, true}) {
            // A new run for each combination, so an option set in one round cannot carry over to
            // the next.
            testing_support::PassRun run;
            run.debug_all();
            auto net = make_owned<AINetwork>("net");
            net->add_graph(&run.context(), "main", true);
            run.ir.set_network(std::move(net));
            // When not asked, the option is left alone instead of being set to false, so the
            // default is what gets tested. It has to be set before initialize() and the question
            // that follows.
            if (asked) run.context().set_option(option, true);
            auto p = pass_class(pass).create();
            p->initialize(run.ir);
            EXPECT_EQ(p->has_to_be_executed(), asked);
            if (!asked) {
                // The skip message is looked for as part of the console text, which may hold more;
                // debug output was switched on above for this run.
                EXPECT_NE(run.console.text().find(fmt::format("{}: skipped, not asked for", pass)), std::string::npos);
            }
        }
    }
}

}  // namespace
}  // namespace unity_test_conv_2d_prune
}  // namespace corvane
