// A stateful float simple RNN, GRU or LSTM that is also given its initial states as inputs starts
// a run from them while its whole kept state is zero (after init, or after a run that left zeros)
// and from the kept state once any value is not: run by run against the recurrence written out.
// Zero inputs and biases: the simple RNN (R = I) steps h = tanh(h), the LSTM halves its cell.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"

namespace unity_test_recurrent_kept_or_given_states {

namespace {

constexpr ai_u32 kUnits = 2, kSteps = 2, kBatch = 2;

// One stateful layer of kBatch sequences of kSteps steps (one feature, all zero) whose state
// tensor lives across the runs; init_* first, then one forward a run with that run's given states.
struct Stateful {
    bool lstm;
    std::vector<float> x = std::vector<float>(std::size_t(kBatch) * kSteps, 0.0f);
    std::vector<float> w, r, b, h0, c0, y, scratch, state;
    rtfix::Tensor tx, tw, tr, tb, th0, tc0, ty, ts, tstate;
    rtfix::Layer<ai_layer_gru> g;
    rtfix::Layer<ai_layer_lstm> l;

    explicit Stateful(bool is_lstm)
        : lstm(is_lstm),
          w(std::size_t(is_lstm ? 4 : 1) * kUnits, 0.0f),
          r(std::size_t(is_lstm ? 4 : 1) * kUnits * kUnits, 0.0f),
          b(std::size_t(is_lstm ? 4 : 2) * kUnits, 0.0f),
          h0(std::size_t(kBatch) * kUnits, 0.0f),
          c0(std::size_t(kBatch) * kUnits, 0.0f),
          y(std::size_t(kBatch) * kUnits, 7.0f),
          scratch(std::size_t(7) * kUnits, 0.0f),
          state(std::size_t(2) * kBatch * kUnits, 5.0f),
          tx(rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, kBatch, kSteps, 1, 1)),
          tw(rtfix::Tensor::make(w, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(w.size()))),
          tr(rtfix::Tensor::make(r, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(r.size()))),
          tb(rtfix::Tensor::make(b, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(b.size()))),
          th0(rtfix::Tensor::make(h0, LISIDUL_FORMAT_FLOAT, kBatch, 1, 1, kUnits)),
          tc0(rtfix::Tensor::make(c0, LISIDUL_FORMAT_FLOAT, kBatch, 1, 1, kUnits)),
          ty(rtfix::Tensor::make(y, LISIDUL_FORMAT_FLOAT, kBatch, 1, 1, kUnits)),
          ts(rtfix::Tensor::make(scratch, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(scratch.size()))),
          tstate(rtfix::Tensor::make(state, LISIDUL_FORMAT_FLOAT, 1, 1, 1,
                                     ai_u32(is_lstm ? 2 * kBatch * kUnits : kBatch * kUnits))) {
        // R = I: the simple RNN's h = tanh(h); the LSTM's gates read h through their own rows.
        for (ai_u32 u = 0; u < kUnits; ++u) r[u * kUnits + u] = 1.0f;
        if (lstm) {
            l.wire({&tx, &th0, &tc0}, {&ty}, {&tw, &tr, nullptr, nullptr, nullptr, &tb, nullptr, nullptr, nullptr});
            l.scratch = {&ts.t, &tstate.t};
            l.l.scratch = l.scratch.data();
            l.l.n_scratch = 2;
            l.l.n_units = kUnits;
            l.l.n_batch = kBatch;
            l.l.activation_nl = (ai_handle)nl_func_tanh_array_f32;
            l.l.recurrent_nl = (ai_handle)nl_func_sigmoid_array_f32;
            l.l.out_nl = (ai_handle)nl_func_tanh_array_f32;
            l.l.initial_state_inputs = true;
            l.l.init = AI_LAYER_FUNC(init_lstm);
            init_lstm(l.base());
        } else {
            g.wire({&tx, &th0}, {&ty}, {&tw, &tr, &tb});
            g.scratch = {&ts.t, &tstate.t};
            g.l.scratch = g.scratch.data();
            g.l.n_scratch = 2;
            g.l.n_units = kUnits;
            g.l.activation_nl = (ai_handle)nl_func_tanh_array_f32;
            g.l.n_directions = 1;
            g.l.n_batch = kBatch;
            g.l.input_mask = 0x21u;  // x and initial_h as inputs
            g.l.weight_mask = 0xEu;
            g.l.output_mask = 0x2u;  // Y_h
            g.l.batch_first = true;
            g.l.init = AI_LAYER_FUNC(init_gru);
            init_gru(g.base());
        }
    }

    ai_i32 status() const { return lstm ? l.l.status : g.l.status; }

    // One run from the given states `given` (h, and the LSTM's c the same); the last outputs.
    std::vector<float> run(const std::vector<float>& given) {
        std::copy(given.begin(), given.end(), h0.begin());
        std::copy(given.begin(), given.end(), c0.begin());
        if (lstm) forward_lstm(l.base());
        else forward_rnn(g.base());
        return y;
    }
};

}  // namespace

TEST(RecurrentKeptOrGivenStates, GivenStatesStartARunOnlyWhileTheKeptStateIsAllZero) {
    // The simple RNN: h = tanh(h) each step, so a start s ends at tanh(tanh(s)).
    Stateful rnn(false);
    ASSERT_EQ(rnn.status(), AI_LAYER_STATUS_OK);
    const std::vector<float> a = {0.5f, -0.25f, 1.0f, 0.75f}, b = {-0.6f, 0.3f, 0.2f, -0.9f}, zero(4, 0.0f);
    auto twice = [](const std::vector<float>& s) {
        std::vector<float> v = s;
        for (float& e : v) e = std::tanh(std::tanh(e));
        return v;
    };
    // Run 1: the state init left is zero (whatever the inputs held then), so the given a starts it.
    std::vector<float> y = rnn.run(a);
    ASSERT_EQ(rnn.status(), AI_LAYER_STATUS_OK);
    const std::vector<float> after_a = twice(a);
    for (std::size_t k = 0; k < y.size(); ++k) EXPECT_FLOAT_EQ(y[k], after_a[k]) << k;
    // Run 2: one kept value is not zero, so the kept state goes on and b is not read.
    y = rnn.run(b);
    const std::vector<float> after_kept = twice(after_a);
    for (std::size_t k = 0; k < y.size(); ++k) EXPECT_FLOAT_EQ(y[k], after_kept[k]) << k;
    // A fresh layer given zeros keeps zeros (tanh(0) = 0), so the next run starts from b again.
    Stateful again(false);
    y = again.run(zero);
    for (float v : y) EXPECT_EQ(v, 0.0f);
    y = again.run(b);
    const std::vector<float> after_b = twice(b);
    for (std::size_t k = 0; k < y.size(); ++k) EXPECT_FLOAT_EQ(y[k], after_b[k]) << k;
}

TEST(RecurrentKeptOrGivenStates, AStatefulLstmTakesItsGivenStatesFirstThenItsKeptOnes) {
    // Inputs, kernel and bias zero: every gate is sigmoid(0) = 0.5 or tanh(0) = 0 but for R h;
    // the cell c = 0.5 c + i * 0 halves at each step and h = 0.5 tanh(c): c alone carries over.
    Stateful lstm(true);
    ASSERT_EQ(lstm.status(), AI_LAYER_STATUS_OK);
    const std::vector<float> a = {0.8f, -0.4f, 0.6f, 1.2f}, b = {-0.3f, 0.9f, -0.7f, 0.1f};
    auto after = [](const std::vector<float>& c) {
        std::vector<float> h(c.size());
        for (std::size_t k = 0; k < c.size(); ++k) h[k] = 0.5f * std::tanh(c[k] * 0.25f);
        return h;
    };
    std::vector<float> y = lstm.run(a);
    ASSERT_EQ(lstm.status(), AI_LAYER_STATUS_OK);
    std::vector<float> want = after(a);
    for (std::size_t k = 0; k < y.size(); ++k) EXPECT_FLOAT_EQ(y[k], want[k]) << k;
    // From the kept cell a / 4: a / 16 after this run, b unread.
    y = lstm.run(b);
    std::vector<float> quarter = a;
    for (float& v : quarter) v *= 0.25f;
    want = after(quarter);
    for (std::size_t k = 0; k < y.size(); ++k) EXPECT_FLOAT_EQ(y[k], want[k]) << k;
}

// Stacked cells (a simple RNN, then an LSTM) choose together: the first counts both kept states
// and keeps the choice after its own state, the LSTM reads it there. A first cell whose own kept
// state is zero starts from it, not from its given states, once the LSTM's is not.
TEST(RecurrentKeptOrGivenStates, StackedCellsStartFromTheirKeptStatesOnceAnyCellsIsNonzero) {
    Stateful rnn(false), lstm(true);
    rnn.tstate = rtfix::Tensor::make(rnn.state, LISIDUL_FORMAT_FLOAT, 1, 1, 1, kBatch * kUnits + 1);
    rnn.g.scratch = {&rnn.ts.t, &rnn.tstate.t, &lstm.tstate.t};
    rnn.g.l.scratch = rnn.g.scratch.data();
    rnn.g.l.n_scratch = 3;
    rnn.g.l.state_stack = 1;
    lstm.l.scratch = {&lstm.ts.t, &lstm.tstate.t, &rnn.tstate.t};
    lstm.l.l.scratch = lstm.l.scratch.data();
    lstm.l.l.n_scratch = 3;
    lstm.l.l.state_stack = 2;
    const std::vector<float> a = {0.8f, -0.4f, 0.6f, 1.2f}, b = {-0.3f, 0.9f, -0.7f, 0.1f}, zero(4, 0.0f);
    // Run 1: all kept states zero: both cells from their given states (the RNN's zeros stay zero).
    std::vector<float> y = rnn.run(zero);
    y = lstm.run(a);
    ASSERT_EQ(rnn.status(), AI_LAYER_STATUS_OK);
    ASSERT_EQ(lstm.status(), AI_LAYER_STATUS_OK);
    // Run 2: the LSTM's kept state is not zero: the RNN goes on from its kept zeros (b unread;
    // alone it would start from b), the LSTM from its kept cell a / 4.
    y = rnn.run(b);
    for (float v : y) EXPECT_EQ(v, 0.0f);
    y = lstm.run(b);
    for (std::size_t k = 0; k < y.size(); ++k) EXPECT_FLOAT_EQ(y[k], 0.5f * std::tanh(a[k] * 0.0625f)) << k;
    // A first cell missing the others' states is refused.
    rnn.g.l.n_scratch = 2;
    rnn.run(b);
    EXPECT_EQ(rnn.status(), AI_LAYER_STATUS_BAD_PARAMS);
}

}  // namespace unity_test_recurrent_kept_or_given_states
