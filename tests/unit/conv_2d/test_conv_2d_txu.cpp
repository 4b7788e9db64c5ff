// TXU suitability of a convolution: the variant whose two memory banks hold the layer's buffers.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/context.hpp"
#include "irs/targets/installation_info.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "unit/conv_2d/conv_layer_builder.hpp"
#include "core/logging.hpp"

namespace corvane {
namespace unity_test_conv_2d_txu {
namespace {

using V = std::vector<std::int64_t>;

// Loads the target data from the source tree and selects the device by name. The layers receive a
// raw pointer to the returned context, so the caller must keep the shared pointer alive while it
// uses them.
std::shared_ptr<Context> context_for(const std::string& target) {
    auto installation = std::make_shared<InstallationInfo>(std::filesystem::path(CORVANE_SOURCE_DIR) / "targets");
    auto ctx = std::make_shared<Context>(installation);
    ctx->set_device_info(std::make_shared<AIDeviceInfo>(target, *installation));
    return ctx;
}

// The scales differ from one another (0.5, 0.75, 1.0 and so on), and their count decides the
// scheme: one scale is per tensor, more are per channel. Zero points are all 0.
AIFormatPtr s8(std::size_t scales = 1) {
    std::vector<double> s;
    for (std::size_t i = 0; i < scales; ++i) s.push_back(0.5 + 0.25 * static_cast<double>(i));
    return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8, s,
                                            std::vector<AIZeroPoint>(scales, 0), AIQuantizerType::UNIFORM);
}
// The unsigned counterpart of s8 with the same scale, so a changed answer comes from the sign
// alone.
AIFormatPtr u8() {
    return std::make_shared<const AIFormat>(AIFormatType::UNSIGNED, 8, std::vector<double>{0.5}, std::vector<AIZeroPoint>{0},
                                            AIQuantizerType::UNIFORM);
}

// One row of the table. The value expected is what can_use_txu returns: 0 when no variant fits,
// otherwise the number of the variant chosen, 1, 2 or 3.
struct TxuCase {
    const char* what;
    V filter;
    std::int64_t hi, wi, cin, co;
    bool depthwise = false;
    bool padded = false;
    // Two scales stand for per channel whatever the filter count is. The 3x3 rows on 3 channels
    // show the effect: same sizes, answer 0 with one scale and 1 with two.
    std::size_t weight_scales = 2;  // per channel unless 1
    int expected;
};

// Builds a stride 1 layer without weights data, with shapes and context set, as the answer is
// asked from the layer alone. A null out_fmt means the signed default.
std::shared_ptr<Conv2D> txu_conv(const TxuCase& c, Context* ctx, AIFormatPtr out_fmt = nullptr) {
    AILayerDescription d;
    d.name = "c";
    d.layer_type = AILayerType::CONV_2D;
    // Padding adds the filter size less one in total, smaller half first, so the output keeps the
    // input size. A filter of 4 would get 1 before and 2 after.
    const std::int64_t ph = c.padded ? (c.filter[0] - 1) / 2 : 0, pw = c.padded ? (c.filter[1] - 1) / 2 : 0;
    // For depthwise rows the filter count is per group: 1 filter in each of cin groups, so co has
    // to equal cin in the table.
    d.attributes = conv_test::conv_attributes({.filter = c.filter,
                                               .stride = {1, 1},
                                               .pad = {ph, c.padded ? c.filter[0] - 1 - ph : 0, pw, c.padded ? c.filter[1] - 1 - pw : 0},
                                               .num_filters = c.depthwise ? 1 : c.co,
                                               .groups = c.depthwise ? c.cin : 1,
                                               .depthwise = c.depthwise});
    d.formats.insert_or_assign("in_0", s8());
    d.formats.insert_or_assign("out_0", out_fmt ? out_fmt : s8());
    d.formats.insert_or_assign("weights", s8(c.weight_scales));
    auto layer = make_layer<Conv2D>(std::move(d));
    // Without padding the output shrinks by the filter size less one, for example 8 - 3 + 1 = 6
    // rows. The shape is worked out here and not asked from the layer, so it must match the
    // attributes above.
    const std::int64_t ho = c.padded ? c.hi : c.hi - c.filter[0] + 1, wo = c.padded ? c.wi : c.wi - c.filter[1] + 1;
    layer->set_shapes({std::make_shared<AIShape>(AIShape(V{1, c.hi, c.wi, c.cin}, true))}, Direction::INPUT);
    layer->set_shapes({std::make_shared<AIShape>(AIShape(V{1, ho, wo, c.co}, true))}, Direction::OUTPUT);
    layer->set_context(ctx);
    return layer;
}

// The answer, and the debug lines it writes (one per line).
int txu_answer(Conv2D& layer, std::string* log) {
    std::ostringstream out;
    Logger logger("conv_txu_test");
    logger.setLevel(LogLevel::DEBUG);
    // Keeps the lines out of parent loggers, so that the stream below receives them and the test
    // output stays free of them.
    logger.propagate = false;
    logger.addHandler(std::make_shared<StreamHandler>(&out));
    layer.set_logger(&logger);
    const int r = layer.can_use_txu();
    // The logger lives on this stack frame while the layer lives on, so the pointer has to be
    // taken back before returning.
    layer.set_logger(nullptr);
    *log = out.str();
    return r;
}

// Bank size 4 x 4096 = 16384 bytes on the TXU series of the target data. The bank figures of
// each case are worked out in the comment next to it.
TEST(Conv2DTxu, VariantTable) {
    auto ctx = context_for("pelmoh7txu");
    // The columns follow TxuCase: filter, input height and width, input and output channels,
    // depthwise, padded, weight scales, answer.
    const std::vector<TxuCase> cases{
        // Pointwise.
        {"pw 1x1 plane", {1, 1}, 1, 1, 64, 64, false, false, 2, 0},
        {"pw 256 elements", {1, 1}, 2, 2, 8, 8, false, false, 2, 0},
        // A = 4*2*4*... : 2*8*4=64, 2*8*8=128, 96 -> 288; B = 4*8 = 32: fits, Cin <= 4.
        {"pw fits, 4 channels", {1, 1}, 3, 8, 4, 8, false, false, 2, 1},
        // A = 80 + 128 + 96, B = align4(8*8) = 64: fits, Cin 5 and Hi 3.
        {"pw fits, 5 channels", {1, 1}, 3, 8, 5, 8, false, false, 2, 2},
        {"pw fits, one row", {1, 1}, 1, 8, 5, 8, false, false, 2, 1},
        // B = 128*128 = 16384 fits exactly; A = 2*64*128 * 2 + 1536 > M: no 1/2-step, one row.
        {"pw too large, one row", {1, 1}, 1, 64, 128, 128, false, false, 2, 0},
        // Three-step needs Cin > 4: A = 2*4000*4 + 12*4 = 32048 > M anyway.
        {"pw too large, 4 channels", {1, 1}, 2, 4000, 4, 4, false, false, 2, 0},
        // Regular.
        {"regular per tensor", {3, 3}, 8, 8, 3, 8, false, false, 1, 0},
        // A = align4(8*3*4) + 2*6*8 + 96 = 96+96+96; B = align4((9+3)*8*3) = 288: 3x3 on 3 channels.
        {"regular 3x3 rgb", {3, 3}, 8, 8, 3, 8, false, false, 2, 1},
        {"regular 3x3 16 ch", {3, 3}, 8, 8, 16, 8, false, false, 2, 2},
        // Small: no one- or two-step; three-step A = 5*8*16 + 96 = 736, B = 128 + align4(134) = 264.
        {"regular (4, 1) small", {4, 1}, 8, 8, 16, 8, false, false, 2, 3},
        {"regular (1, 4) not small", {1, 4}, 8, 8, 16, 8, false, false, 2, 2},
        // Depthwise.
        {"dw fits, 4 channels", {3, 3}, 8, 8, 4, 4, true, true, 2, 1},
        {"dw fits, 16 channels", {3, 3}, 8, 8, 16, 16, true, true, 2, 2},
        // A = align4(1002*8*4) + 2*1000*8 + 96 = 48160 > M; 8 channels: no three-step.
        {"dw too large, 8 channels", {3, 3}, 8, 1000, 8, 8, true, true, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string log;
        // The log goes into the failure message, where its bank sizes show which limit decided.
        EXPECT_EQ(txu_answer(*txu_conv(c, ctx.get()), &log), c.expected) << log;
    }
}

TEST(Conv2DTxu, FormatsAndDevice) {
    const TxuCase fits{"fits", {1, 1}, 3, 8, 4, 8, false, false, 2, 1};
    auto txu = context_for("pelmoh7txu");
    // Asked without a logger set by the test: the answer must not depend on one.
    EXPECT_EQ(txu_conv(fits, txu.get())->can_use_txu(), 1);
    // Only the output format changes from the fitting case, first to unsigned 8 bit, then to
    // float, and either is enough for a refusal.
    EXPECT_EQ(txu_conv(fits, txu.get(), u8())->can_use_txu(), 0);
    EXPECT_EQ(txu_conv(fits, txu.get(), AIFormat::get_default_float32())->can_use_txu(), 0);
    std::string log;
    EXPECT_EQ(txu_answer(*txu_conv(fits, txu.get(), u8()), &log), 0);
    EXPECT_EQ(log, "");  // the format test logs nothing
    // The same layer on a device without the unit: the answer is 0 again, but this time with a
    // line that gives the reason.
    auto plain = context_for("pelmoh7");
    EXPECT_EQ(txu_answer(*txu_conv(fits, plain.get()), &log), 0);
    EXPECT_EQ(log, "Conv2D TXU Not Available\n");
    EXPECT_EQ(txu_answer(*txu_conv(fits, txu.get()), &log), 1);
    // The figures are those of the table's row: A = 64 + 128 + 96 = 288, B = 4 * 8 = 32. The text
    // is compared whole, so the wording and the double space are pinned too.
    EXPECT_EQ(log, "TXU_BRAM_SIZE Conv2D 16384\nHAL_TXU_Direct_Cnn_Pointwise1Step  A 288 B 32\n");
    const TxuCase dw8{"dw", {3, 3}, 8, 1000, 8, 8, true, true, 2, 0};
    EXPECT_EQ(txu_answer(*txu_conv(dw8, txu.get()), &log), 0);
    // A = 1002 * 8 * 4 + 2 * 1000 * 8 + 96 = 32064 + 16000 + 96 = 48160, and B = 3 * 3 * 8 = 72. B
    // fits easily; A alone rules the variant out.
    EXPECT_EQ(log, "TXU_BRAM_SIZE Conv2D 16384\nCannot use HAL_TXU_Direct_Cnn_Depthwise1Step BramA 48160 BramB 72\n"
                   "TXU DW : Fallback to PELMO : in_channel <= 8\n");

    // Rounds up to a multiple of 4 in 32 bits: 17 gives 20, and 2^32 + 1 is first cut to 1 and so
    // gives 4.
    for (auto [x, r] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}, {1, 4}, {4, 4}, {5, 8}, {17, 20}, {(1LL << 32) + 1, 4}})
        EXPECT_EQ(Conv2D::alloc_size_aligned32_32(x), r) << x;
}

}  // namespace
}  // namespace unity_test_conv_2d_txu
}  // namespace corvane
