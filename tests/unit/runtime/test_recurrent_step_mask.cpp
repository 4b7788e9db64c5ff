// The per-step mask of the float GRU, simple RNN and LSTM kernels (Keras masking): a masked run
// of each sample equals the unmasked run over its kept steps alone, the masked steps' rows
// repeating the last kept row (zeros before the first, or always with zero_masked_output), for a
// float mask and an s32 one alike; a mask of the wrong size is refused, the outputs untouched.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"

namespace unity_test_recurrent_step_mask {

namespace {

// The kind picks both the weight sizes in make_weights and the entry point in run: Lstm goes to
// forward_lstm with its own layer struct, while Gru and Rnn share one struct and part only at the
// final call.
enum class Kind { Gru, Rnn, Lstm };

constexpr ai_u32 kUnits = 3, kFeatures = 2, kSteps = 6;

struct Weights {
    std::vector<float> w, r, b;
};

// The fixed seed gives the same weights on each call for a kind, so differences between runs come
// from the input and mask alone.
Weights make_weights(Kind k) {
    std::mt19937 gen(68);
    std::uniform_real_distribution<float> u(-0.8f, 0.8f);
    // Number of gate blocks stacked in each weight array: 4, 3 or 1.
    const ai_u32 g = k == Kind::Lstm ? 4 : k == Kind::Gru ? 3 : 1;
    Weights out;
    out.w.resize(std::size_t(g) * kUnits * kFeatures);
    out.r.resize(std::size_t(g) * kUnits * kUnits);
    // LSTM takes one bias set, the other two take two: 4 * 3 = 12 values for LSTM, 2 * 3 * 3 = 18
    // for GRU, 2 * 1 * 3 = 6 for the simple RNN.
    out.b.resize(std::size_t(k == Kind::Lstm ? 1 : 2) * g * kUnits);
    for (auto* v : {&out.w, &out.r, &out.b})
        for (float& x : *v) x = u(gen);
    return out;
}

// y holds batch * steps rows of kUnits, sample by sample; yh holds one final row per sample.
struct MaskRun {
    ai_i32 status;
    std::vector<float> y, yh;
};

// One run over `batch` sequences of `steps` (batch first); `mask` empty: none, else its elements
// as float (s32 false) or s32 values.
MaskRun run(Kind k, const Weights& wt, std::vector<float> x, ai_u32 batch, ai_u32 steps, const std::vector<int>& mask,
        bool s32, bool zero_masked) {
    // 7 lies outside what these tanh-bounded layers can produce, so an element still at 7 was not
    // written.
    std::vector<float> y(std::size_t(batch) * steps * kUnits, 7.0f), yh(std::size_t(batch) * kUnits, 7.0f);
    std::vector<float> scratch(std::size_t(7) * kUnits), w = wt.w, r = wt.r, b = wt.b;
    std::vector<float> mf(mask.begin(), mask.end());
    std::vector<ai_i32> mi(mask.begin(), mask.end());
    // Only the input's shape carries the batch and step axes; the other tensors are flat, so the
    // batch count is also set on the layer.
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, batch, steps, 1, kFeatures);
    auto ty = rtfix::Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(y.size()));
    auto tyh = rtfix::Tensor::make(yh, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(yh.size()));
    auto ts = rtfix::Tensor::make(scratch, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(scratch.size()));
    auto tw = rtfix::Tensor::make(w, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(w.size()));
    auto tr = rtfix::Tensor::make(r, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(r.size()));
    auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(b.size()));
    auto tm = s32 ? rtfix::Tensor::make(mi, LISIDUL_FORMAT_S32, 1, 1, 1, ai_u32(mi.size()))
                  : rtfix::Tensor::make(mf, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(mf.size()));
    std::vector<rtfix::Tensor*> ins = {&tx};
    // The mask travels as a second input, and the layer's own mask setting below has to agree with
    // its presence.
    if (!mask.empty()) ins.push_back(&tm);
    if (k == Kind::Lstm) {
        rtfix::Layer<ai_layer_lstm> l;
        l.wire(ins, {&ty, &tyh}, {&tw, &tr, nullptr, nullptr, nullptr, &tb, nullptr, nullptr, nullptr});
        l.scratch.push_back(&ts.t);
        // Taken after the push_back, since growing the vector later could move its storage and
        // leave this pointer dangling.
        l.l.scratch = l.scratch.data();
        l.l.n_scratch = 1;
        l.l.n_units = kUnits;
        l.l.n_batch = batch;
        l.l.activation_nl = (ai_handle)nl_func_tanh_array_f32;
        l.l.recurrent_nl = (ai_handle)nl_func_sigmoid_array_f32;
        l.l.out_nl = (ai_handle)nl_func_tanh_array_f32;
        l.l.step_mask = !mask.empty();
        l.l.zero_masked_output = zero_masked;
        forward_lstm(l.base());
        return {l.l.status, y, yh};
    }
    rtfix::Layer<ai_layer_gru> l;
    l.wire(ins, {&ty, &tyh}, {&tw, &tr, &tb});
    l.scratch.push_back(&ts.t);
    l.l.scratch = l.scratch.data();
    l.l.n_scratch = 1;
    l.l.n_units = kUnits;
    l.l.activation_nl = (ai_handle)nl_func_tanh_array_f32;
    l.l.recurrent_nl = (ai_handle)nl_func_sigmoid_array_f32;
    l.l.linear_before_reset = true;
    l.l.n_directions = 1;
    l.l.n_batch = batch;
    // Bit 6 is added exactly when the mask tensor was wired as the second input.
    l.l.input_mask = mask.empty() ? 0x1u : 0x41u;
    l.l.weight_mask = 0xEu;
    l.l.output_mask = 0x3u;
    l.l.batch_first = true;
    l.l.zero_masked_output = zero_masked;
    if (k == Kind::Gru) forward_gru(l.base());
    else forward_rnn(l.base());
    return {l.l.status, y, yh};
}

}  // namespace

TEST(RecurrentStepMask, AMaskedRunIsTheRunOverTheKeptStepsAlone) {
    // Sample 0 masks steps in the middle and at the end, sample 1 at the start; sample 2 all.
    const std::vector<std::vector<int>> masks = {{1, 0, 1, 1, 0, 0}, {0, 0, 1, 0, 1, 1}, {0, 0, 0, 0, 0, 0}};
    std::vector<int> mask;
    for (const auto& m : masks) mask.insert(mask.end(), m.begin(), m.end());
    const ai_u32 batch = ai_u32(masks.size());
    std::vector<float> x(std::size_t(batch) * kSteps * kFeatures);
    // The cast to int comes before the subtraction because an unsigned 0 - 5 would wrap. Values
    // stay within -1 to 1: i = 0 gives -1, i = 1 gives 0.4, i = 2 gives -0.4.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(int(i * 7 % 11) - 5) / 5.0f;
    for (const Kind k : {Kind::Gru, Kind::Rnn, Kind::Lstm})
        for (const bool s32 : {false, true})
            for (const bool zero : {false, true}) {
                SCOPED_TRACE(testing::Message() << "kind " << int(k) << " s32 " << s32 << " zero " << zero);
                const Weights wt = make_weights(k);
                const MaskRun got = run(k, wt, x, batch, kSteps, mask, s32, zero);
                ASSERT_EQ(got.status, AI_LAYER_STATUS_OK);
                for (ai_u32 n = 0; n < batch; ++n) {
                    std::vector<float> kept;
                    std::vector<std::size_t> at;
                    for (ai_u32 t = 0; t < kSteps; ++t)
                        if (masks[n][t]) {
                            at.push_back(t);
                            kept.insert(kept.end(), x.begin() + (n * kSteps + t) * kFeatures,
                                        x.begin() + (n * kSteps + t + 1) * kFeatures);
                        }
                    // A sample with no kept step has nothing to run, so its reference is written
                    // by hand: no rows and a zero final state.
                    const MaskRun alone = at.empty() ? MaskRun{AI_LAYER_STATUS_OK, {}, std::vector<float>(kUnits, 0.0f)}
                                                 : run(k, wt, kept, 1, ai_u32(at.size()), {}, false, false);
                    ASSERT_EQ(alone.status, AI_LAYER_STATUS_OK);
                    std::size_t j = 0;
                    for (ai_u32 t = 0; t < kSteps; ++t) {
                        // j counts the kept steps up to and including t. Sample 0 keeps steps 0, 2
                        // and 3, so j runs 1, 1, 2, 3, 3, 3 and the rows compared are 0, 0, 1, 2,
                        // 2, 2.
                        if (j < at.size() && at[j] == t) ++j;
                        const bool masked = !masks[n][t];
                        for (ai_u32 u = 0; u < kUnits; ++u) {
                            // j - 1 cannot wrap: a kept step has just raised j to at least 1, and
                            // a masked step with j at 0 takes the zero branch, which also keeps
                            // the empty alone.y of sample 2 from being indexed.
                            const float want = masked && (zero || j == 0) ? 0.0f : alone.y[(j - 1) * kUnits + u];
                            // Exact equality, with no tolerance: skipping a step must leave the
                            // arithmetic of the kept ones bit for bit the same.
                            EXPECT_EQ(got.y[(n * kSteps + t) * kUnits + u], want) << "sample " << n << " step " << t;
                        }
                    }
                    // The final state ignores zero_masked_output: sample 0 ends on masked steps
                    // whose rows may be zero, yet yh must still be the state after step 3.
                    for (ai_u32 u = 0; u < kUnits; ++u)
                        EXPECT_EQ(got.yh[n * kUnits + u], alone.yh[u]) << "sample " << n << " last";
                }
            }
}

TEST(RecurrentStepMask, AMaskOfTheWrongSizeIsRefusedUntouched) {
    std::vector<float> x(std::size_t(kSteps) * kFeatures, 0.5f);
    for (const Kind k : {Kind::Gru, Kind::Rnn, Kind::Lstm}) {
        SCOPED_TRACE(int(k));
        // Five mask values for one sequence of six steps. All are 1, so only the count can cause
        // the refusal.
        const MaskRun got = run(k, make_weights(k), x, 1, kSteps, std::vector<int>(kSteps - 1, 1), false, false);
        EXPECT_EQ(got.status, AI_LAYER_STATUS_BAD_PARAMS);
        for (float v : got.y) ASSERT_EQ(v, 7.0f);
    }
}

}  // namespace unity_test_recurrent_step_mask
