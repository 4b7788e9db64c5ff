// The GRU and simple RNN kernels (forward_gru, forward_rnn) against numpy's ONNX formulas: both
// reset orders, both directions, batches, batch first, a backward run written in run order,
// operands read from the weights list; and the descriptions they refuse, leaving the outputs as
// they were.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/python_script.hpp"
#include "unit/support/rt_layers.hpp"

namespace unity_test_gru_rnn_kernel {

namespace {

// Each case: a header line "gates units dirs batch steps features lbr batch_first backwards
// reverse_seq in_weights", then X, W, R, B, initial_h, Y, Y_h as comma-separated floats.
const char* const kNumpy = R"(
import numpy as np
sig = lambda v: 1 / (1 + np.exp(-v))
def run(g, u, d, n, s, f, lbr, bf, back, rev, inw, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (n, s, f) if bf else (s, n, f)).astype(np.float32)
    w = rng.uniform(-0.7, 0.7, (d, g * u, f)).astype(np.float32)
    r = rng.uniform(-0.7, 0.7, (d, g * u, u)).astype(np.float32)
    b = rng.uniform(-0.5, 0.5, (d, 2 * g * u)).astype(np.float32)
    h0 = rng.uniform(-0.5, 0.5, (n, d, u) if bf else (d, n, u)).astype(np.float32)
    y = np.zeros((n, s, d, u) if bf else (s, d, n, u)); yh = np.zeros((n, d, u) if bf else (d, n, u))
    for di in range(d):
        W, R, Wb, Rb = [a.astype(np.float64) for a in (w[di], r[di], b[di, :g * u], b[di, g * u:])]
        backwards = di == 1 or (d == 1 and back)
        for k in range(n):
            h = (h0[k, di] if bf else h0[di, k]).astype(np.float64)
            order = list(range(s))[::-1] if backwards else list(range(s))
            for step, t in enumerate(order):
                xt = (x[k, t] if bf else x[t, k]).astype(np.float64)
                if g == 1:
                    h = np.tanh(W @ xt + R @ h + Wb + Rb)
                else:
                    z = sig(W[:u] @ xt + R[:u] @ h + Wb[:u] + Rb[:u])
                    rr = sig(W[u:2*u] @ xt + R[u:2*u] @ h + Wb[u:2*u] + Rb[u:2*u])
                    if lbr:
                        hh = np.tanh(W[2*u:] @ xt + rr * (R[2*u:] @ h + Rb[2*u:]) + Wb[2*u:])
                    else:
                        hh = np.tanh(W[2*u:] @ xt + R[2*u:] @ (rr * h) + Rb[2*u:] + Wb[2*u:])
                    h = (1 - z) * hh + z * h
                at = step if (backwards and rev) else t
                if bf: y[k, at, di] = h
                else: y[at, di, k] = h
            if bf: yh[k, di] = h
            else: yh[di, k] = h
    print(g, u, d, n, s, f, lbr, bf, int(back), int(rev), inw)
    for a in (x, w, r, b, h0, y, yh):
        print(",".join(repr(float(v)) for v in a.ravel()))
cases = [(3, 4, 1, 1, 5, 3, 0, 0, 0, 0, 0), (3, 4, 1, 1, 5, 3, 1, 0, 0, 0, 0), (3, 3, 2, 2, 4, 2, 1, 0, 0, 0, 0),
         (3, 5, 1, 3, 3, 4, 0, 1, 0, 0, 1), (3, 2, 1, 1, 6, 3, 1, 1, 1, 1, 1), (1, 4, 1, 1, 5, 3, 0, 0, 0, 0, 0),
         (1, 3, 2, 3, 4, 2, 0, 1, 0, 0, 0), (1, 5, 1, 1, 4, 2, 0, 1, 1, 1, 1)]
for i, c in enumerate(cases): run(*c, seed=i)
)";

// Splits one printed array back into floats. The script prints repr of each value, so the float32
// operands come back bit for bit, while the float64 results in Y and Y_h are rounded to float.
// Text that is no number makes std::stof throw.
std::vector<float> parse(const std::string& line) {
    std::vector<float> v;
    std::stringstream in(line);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) v.push_back(std::stof(item));
    return v;
}

struct KernelResult {
    ai_i32 status;
    std::vector<float> y, yh;
};

// Shape and flags of one case. steps and features are never handed to the layer, so the kernel has
// only the tensor sizes to find them from: 12 floats of W with 3 gates, 2 units and 1 direction
// give 12 / 6 = 2 features.
struct Dims {
    ai_u32 gates, units, dirs, batch, steps, features;
    bool lbr, batch_first, backwards, reverse_seq, in_weights;
};

// One kernel run; Y and Y_h start as 7.0 so that an untouched output shows. `mangle` edits the
// description before the run.
KernelResult run_kernel(const Dims& d, std::vector<float> x, std::vector<float> w, std::vector<float> r, std::vector<float> b,
               std::vector<float> h0, std::size_t y_size, std::size_t yh_size,
               void (*mangle)(ai_layer_gru&) = nullptr) {
    // No correct run can produce 7.0: each state is a tanh result or blends one with the previous
    // state, and the initial states lie within -0.5 to 0.5, so outputs stay inside -1 to 1.
    std::vector<float> y(y_size, 7.0f), yh(yh_size, 7.0f), scratch(std::size_t(7) * d.units);
    // The tensors are flat, 1 x 1 x 1 x size, and tell only how many elements there are; the
    // layout has to come from layer fields such as n_directions, n_batch and batch_first.
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(x.size()));
    auto tw = rtfix::Tensor::make(w, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(w.size()));
    auto tr = rtfix::Tensor::make(r, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(r.size()));
    auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(b.size()));
    auto th = rtfix::Tensor::make(h0, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(h0.size()));
    auto ty = rtfix::Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(y.size()));
    auto tyh = rtfix::Tensor::make(yh, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(yh.size()));
    auto ts = rtfix::Tensor::make(scratch, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(scratch.size()));
    rtfix::Layer<ai_layer_gru> l;
    // Mask bits follow the ONNX operand positions: X 0, W 1, R 2, B 3, initial_h 5; bit 4,
    // sequence_lens, stays clear. List entries go in the order of the set bits, so 0x2E (bits 1,
    // 2, 3, 5) names the four tensors of the weights list and 0x2F names all five as inputs.
    if (d.in_weights) {
        l.wire({&tx}, {&ty, &tyh}, {&tw, &tr, &tb, &th});
        l.l.input_mask = 0x1u;
        l.l.weight_mask = 0x2Eu;
    } else {
        l.wire({&tx, &tw, &tr, &tb, &th}, {&ty, &tyh});
        l.l.input_mask = 0x2Fu;
    }
    // The push comes before data() is read, since growing the vector can move its storage and
    // leave the layer with a stale pointer.
    l.scratch.push_back(&ts.t);
    l.l.scratch = l.scratch.data();
    l.l.n_scratch = 1;
    l.l.n_units = d.units;
    l.l.activation_nl = (ai_handle)nl_func_tanh_array_f32;
    l.l.recurrent_nl = (ai_handle)nl_func_sigmoid_array_f32;
    l.l.go_backwards = d.backwards;
    l.l.reverse_seq = d.reverse_seq;
    l.l.linear_before_reset = d.lbr;
    l.l.n_directions = d.dirs;
    l.l.n_batch = d.batch;
    l.l.output_mask = 0x3u;
    l.l.batch_first = d.batch_first;
    // Runs after every field is set; any earlier, the assignments above would overwrite its edit.
    if (mangle) mangle(l.l);
    if (d.gates == 3) forward_gru(l.base());
    else forward_rnn(l.base());
    return {l.l.status, y, yh};
}

}  // namespace

TEST(GruRnnKernel, OutputsAreNumpysOnnxFormulas) {
    const auto py = corvane::testing_support::python_script("gru_rnn_kernel_numpy", kNumpy);
    if (!py || py->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(py->out);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    // Eight cases of eight lines: one header and seven arrays. Case c starts at index c * 8, so
    // case 2 has its header at 16 and its arrays at 17 to 23.
    ASSERT_EQ(all.size(), 8u * 8u);
    for (std::size_t c = 0; c < 8; ++c) {
        SCOPED_TRACE(all[c * 8]);
        std::istringstream h(all[c * 8]);
        Dims d{};
        int lbr, bf, back, rev, inw;
        h >> d.gates >> d.units >> d.dirs >> d.batch >> d.steps >> d.features >> lbr >> bf >> back >> rev >> inw;
        d.lbr = lbr, d.batch_first = bf, d.backwards = back, d.reverse_seq = rev, d.in_weights = inw;
        std::vector<std::vector<float>> a;
        // a[0] to a[4] are the operands in run_kernel's argument order; a[5] and a[6] are the
        // expected Y and Y_h, which also size the output buffers.
        for (std::size_t k = 1; k < 8; ++k) a.push_back(parse(all[c * 8 + k]));
        const KernelResult got = run_kernel(d, a[0], a[1], a[2], a[3], a[4], a[5].size(), a[6].size());
        ASSERT_EQ(got.status, AI_LAYER_STATUS_OK);
        // The reference works in float64 and the kernel on floats, so the match is within an
        // absolute 2e-6, about 17 float steps of 1.2e-7 near 1.
        for (std::size_t i = 0; i < a[5].size(); ++i) ASSERT_NEAR(got.y[i], a[5][i], 2e-6) << "Y " << i;
        for (std::size_t i = 0; i < a[6].size(); ++i) ASSERT_NEAR(got.yh[i], a[6][i], 2e-6) << "Y_h " << i;
    }
}

TEST(GruRnnKernel, DescriptionsThatDoNotFitAreRefusedUntouched) {
    // These sizes fit together: X 3 steps x 2 features = 6, W 3 gates x 2 units x 2 features = 12,
    // R 3 x 2 x 2 = 12, B 2 x 3 x 2 = 12, Y 3 x 2 = 6.
    const Dims d{3, 2, 1, 1, 3, 2, true, false, false, false, false};
    const std::vector<float> x(6, 0.5f), w(12, 0.1f), r(12, 0.1f), b(12, 0.0f), h0(2, 0.0f);
    struct Bad {
        const char* what;
        std::vector<float> w;
        std::size_t y_size;
        void (*mangle)(ai_layer_gru&);
    };
    // Each case departs from the fitting description in one respect. 11 floats of W do not divide
    // by 3 gates x 2 units = 6. With 4 units W still divides, 12 / 12 = 1 feature, but R would
    // need 3 x 4 x 4 = 48 floats and has 12.
    const std::vector<Bad> cases = {
        {"W of a size no feature count makes", std::vector<float>(11, 0.1f), 6, nullptr},
        {"Y of the wrong size", w, 5, nullptr},
        {"three directions", w, 6, [](ai_layer_gru& l) { l.n_directions = 3; }},
        {"no units", w, 6, [](ai_layer_gru& l) { l.n_units = 0; }},
        {"an operand named by both masks", w, 6, [](ai_layer_gru& l) { l.weight_mask = 0x2u; }},
        {"R missing from the masks", w, 6, [](ai_layer_gru& l) { l.input_mask = 0x2Bu; }},
        {"an output bit the kernel has not", w, 6, [](ai_layer_gru& l) { l.output_mask = 0x7u; }},
        {"more units than R holds", w, 6, [](ai_layer_gru& l) { l.n_units = 4; }},
        // int8 weights are the simple RNN's hybrid form only: a GRU would read their codes as floats.
        {"a GRU of int8 W and R", w, 6, [](ai_layer_gru& l) { l.in[1]->format = l.in[2]->format = LISIDUL_FORMAT_S8; }},
    };
    // The fitting description runs.
    ASSERT_EQ(run_kernel(d, x, w, r, b, h0, 6, 2).status, AI_LAYER_STATUS_OK);
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        const KernelResult got = run_kernel(d, x, c.w, r, b, h0, c.y_size, 2, c.mangle);
        EXPECT_EQ(got.status, AI_LAYER_STATUS_BAD_PARAMS);
        // Exact comparison is right here: the fill value must survive unchanged, with no
        // arithmetic done on it.
        for (float v : got.y) EXPECT_EQ(v, 7.0f);
        for (float v : got.yh) EXPECT_EQ(v, 7.0f);
    }
}

}  // namespace unity_test_gru_rnn_kernel
