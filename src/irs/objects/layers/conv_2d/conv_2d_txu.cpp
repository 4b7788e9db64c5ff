// Whether the TXU kernels can run a convolution, and which variant: each of the unit's two
// memory banks (A, B) must hold the variant's buffers.
#include <fmt/format.h>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/conv_2d/conv_2d_values.hpp"
#include "core/logging.hpp"

namespace corvane {

// Picks a kernel variant for a signed 8-bit convolution by comparing each variant's buffer sizes
// with the bank size; 1 to 3 name the variant and 0 means none is to be used. Formats are tested
// first, then the device and pooling, and then one of three families decides: unpadded 1x1,
// depthwise, or the rest. Each family tries whole filters in bank B before a variant that holds a
// slice of them. The helper here rounds a buffer size up to a multiple of 4, so 5 becomes 8 and 8
// stays 8.
std::int64_t Conv2D::alloc_size_aligned32_32(std::int64_t x) { return (x + 3) & 0xFFFFFFFCLL; }

int Conv2D::can_use_txu() const {
    const auto& in_fmt = get_format("in_0");
    const auto& out_fmt = get_format("out_0");
    const auto& w_fmt = get_format("weights");
    for (const auto* f : {in_fmt.get(), out_fmt.get(), w_fmt.get()})
        if (!f->is_quantized_integer(8)) return 0;
    for (const auto* f : {in_fmt.get(), out_fmt.get(), w_fmt.get()})
        if (!f->is_signed()) return 0;

    auto log = [this](const std::string& m) {
        if (Logger* l = get_logger()) l->debug(m);
    };
    const auto filter = conv_values::ints(get_attribute("filter_size"));
    ai_assert(_context() != nullptr, fmt::format("Conv2D {} has no run context", get_name()));
    const bool txu = _context()->get_device_info().use_txu();
    const bool depthwise = get_attribute("is_depthwise", Value(false)).as_bool();
    if (!txu || _merged_with_pool()) {
        log("Conv2D TXU Not Available");
        return 0;
    }
    // A and B are each compared with this same limit, so room left in one bank does not make up
    // for a shortage in the other.
    const std::int64_t M = 4 * _context()->get_device_info().get_txu_memory();
    log(fmt::format("TXU_BRAM_SIZE Conv2D {}", M));

    const auto stride = conv_values::ints(get_attribute("stride"));
    const std::int64_t Fh = filter.at(0), Fw = filter.at(1), Sh = stride.at(0);
    const bool padded = has_pad();
    // Any pad counts as the filter size minus one in total, whatever its real amounts: a padded
    // filter 3 wide adds 2 columns to the row.
    const std::int64_t Pw = padded ? Fw - 1 : 0, Ph = padded ? Fh - 1 : 0;
    const AIShape& in = *get_shapes(Direction::INPUT).at(0);
    const AIShape& out = *get_shapes(Direction::OUTPUT).at(0);
    const std::int64_t Cin = in.get_value(AIShapeMap::CH, 1), Wi = in.get_value(AIShapeMap::W, 1),
                       Hi = in.get_value(AIShapeMap::H, 1);
    const std::int64_t Co = out.get_value(AIShapeMap::CH, 1), Wo = out.get_value(AIShapeMap::W, 1),
                       Ho = out.get_value(AIShapeMap::H, 1);
    // The channels missing to the next multiple of 4: 5 channels give 3, 8 give 0.
    const std::int64_t P = (4 - (Cin & 3)) & 3;
    auto a4 = &Conv2D::alloc_size_aligned32_32;
    const auto bram = [](std::int64_t a, std::int64_t b) { return fmt::format("A {} B {}", a, b); };
    const auto brams = [](std::int64_t a, std::int64_t b) { return fmt::format("BramA {} BramB {}", a, b); };

    // This test comes before the depthwise one, so an unpadded 1x1 depthwise convolution is sized
    // here too.
    if (filter == std::vector<std::int64_t>{1, 1} && !padded) {
        if (Wi == 1 && Hi == 1) return 0;
        if (Wi * Hi * Cin * Co <= 256) return 0;
        // With Wi = Wo = 10, Cin = 16 and Co = 32, A is 320 + 640 + 384 = 1344 and B is 16 * 32 =
        // 512.
        std::int64_t A = a4(2 * Wi * Cin) + a4(2 * Wo * Co) + a4(12 * Co);
        std::int64_t B = a4((Cin + P) * Co);
        if (A <= M && B <= M) {
            if (Cin <= 4 || Hi == 1) {
                log("HAL_TXU_Direct_Cnn_Pointwise1Step  " + bram(A, B));
                return 1;
            }
            log("HAL_TXU_Direct_Cnn_Pointwise2Step " + bram(A, B));
            return 2;
        }
        if (Hi == 1) {
            log("HAL_TXU_Direct_Cnn_Pointwise3Step : Fallback to PELMO : in_height == 1");
            return 0;
        }
        // The output row moves to B, which now has room for the weights of two output channels
        // instead of all: the sizes above give A = 704 and B = 640 + 32 = 672, so an M of 1024
        // admits this variant after refusing the first two.
        A = a4(2 * Wi * Cin) + a4(12 * Co);
        B = a4(2 * Wo * Co) + a4(2 * (Cin + P));
        if (A <= M && B <= M && Cin > 4) {
            log("HAL_TXU_Direct_Cnn_Pointwise3Step " + bram(A, B));
            return 3;
        }
        log("TXU PW : Fallback to PELMO : No valid variants");
        return 0;
    }

    if (depthwise) {
        std::int64_t A = a4((Wi + Pw) * Cin * (Sh + Fh)) + a4(2 * Wo * Co) + a4(12 * Co);
        std::int64_t B = a4((P + Cin) * Fw * Fh);
        if (A <= M && B <= M) {
            log("HAL_TXU_Direct_Cnn_Depthwise1Step " + brams(A, B));
            return (Hi + Ph == 1 || Cin <= 4) ? 1 : 2;
        }
        log("Cannot use HAL_TXU_Direct_Cnn_Depthwise1Step " + brams(A, B));
        if (Cin <= 8) {
            log("TXU DW : Fallback to PELMO : in_channel <= 8");
            return 0;
        }
        if (Hi + Ph == 1) {
            log("TXU DW : Fallback to PELMO : in_height == 1");
            return 0;
        }
        A = a4((Sh + Fh) * (Wi + Pw) * Cin) + a4(12 * Co);
        // B holds filters for eight channels at a time, which takes less than the full set only
        // when Cin is above 8, the case left after the returns above.
        B = a4(2 * Wo * Co) + 8 * Fw * Fh;
        if (A <= M && B <= M) {
            log("HAL_TXU_Direct_Cnn_Depthwise3Step " + brams(A, B));
            return 3;
        }
        log("Cannot use HAL_TXU_Direct_Cnn_Depthwise3Step " + brams(A, B));
        return 0;
    }

    const auto scheme = _get_integer_scheme();
    if (scheme && (*scheme == "SSSA" || *scheme == "SSSS")) return 0;
    std::int64_t A = a4((Wi + Pw) * Cin * (Sh + Fh)) + a4(2 * Wo * Co) + a4(12 * Co);
    std::int64_t B = a4((Cin * Fw + 3) * Co * Fh);
    const std::pair<std::int64_t, std::int64_t> f{Fh, Fw};
    // A filter in this list skips variants 1 and 2 but can still get variant 3 when Cin is 5 or
    // more. A 1x1 filter gets this far only when padded.
    const bool small = (f == std::pair<std::int64_t, std::int64_t>{1, 1} && Cin == 1) ||
                       f == std::pair<std::int64_t, std::int64_t>{2, 1} || f == std::pair<std::int64_t, std::int64_t>{1, 2} ||
                       f == std::pair<std::int64_t, std::int64_t>{3, 1} || f == std::pair<std::int64_t, std::int64_t>{1, 3} ||
                       f == std::pair<std::int64_t, std::int64_t>{4, 1};
    const bool few_3x3 = f == std::pair<std::int64_t, std::int64_t>{3, 3} && (Cin == 1 || Cin == 3);
    const auto bank = [](std::int64_t a, std::int64_t b) { return fmt::format("Bram ({}, {})", a, b); };
    if (A <= M && B <= M && !small) {
        if (few_3x3 || Ho == 1) {
            log("HAL_TXU_Direct_Cnn_Conv2D1Step " + bank(A, B));
            return 1;
        }
        log("HAL_TXU_Direct_Cnn_Conv2D2Step " + bank(A, B));
        return 2;
    }
    if (Cin >= 5 && !few_3x3) {
        A = a4((Sh + Fh) * (Wi + Pw) * Cin) + 12 * Co;
        // B needs room for the filters of two output channels instead of all Co: for 3x3, Cin = 16
        // and Co = 32 the filter part falls from 51 * 32 * 3 = 4896 to 2 * 51 * 3 = 306, rounded
        // up to 308.
        B = a4(2 * Wo * Co) + a4(2 * (Cin * Fh + 3) * Fw);
        if (A <= M && B <= M) {
            log("HAL_TXU_Direct_Cnn_Conv2D1Step " + bank(A, B));
            return 3;
        }
        log("HAL_TXU_Direct_Cnn_Conv2D No valid Variant " + bank(A, B));
    }
    log("HAL_TXU_Direct_Cnn_Conv2D No valid Variant");
    return 0;
}

}  // namespace corvane
