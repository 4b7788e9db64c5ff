// The DFT kernel's refusals: a description that does not fit its tensors (a twiddle table of
// another length, frames reaching past the signal, a window of another length, an output of
// another size, integer data) leaves the output as it was and reports BAD_PARAMS; the values
// themselves are checked against numpy end to end (OnnxSignal.*).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"

namespace unity_test_dft_kernel {

namespace {

struct Refusal {
    std::string what;
    std::function<void(ai_layer_dft&, std::vector<float>& window)> spoil;
};

// An STFT of 32 real samples, frames of 8 every 4 (7 frames), one-sided (5 bins).
constexpr ai_u32 samples = 32, length = 8, step = 4, frames = 7, bins = 5;

void describe(ai_layer_dft& l) {
    l.outer = 1;
    l.samples = samples;
    l.inner = 1;
    l.c_in = 1;
    l.length = length;
    l.bins = bins;
    l.inverse = 0;
    l.frames = frames;
    l.frame_step = step;
}

}  // namespace

TEST(RuntimeDft, DescriptionsThatDoNotFitAreRefusedBeforeWriting) {
    std::vector<float> x(samples);
    for (ai_u32 i = 0; i < samples; ++i) x[i] = std::sin(0.3f * static_cast<float>(i));
    std::vector<float> twiddle;
    for (ai_u32 t = 0; t < length; ++t) {
        twiddle.push_back(static_cast<float>(std::cos(2 * M_PI * t / length)));
        twiddle.push_back(static_cast<float>(std::sin(2 * M_PI * t / length)));
    }
    const std::vector<Refusal> refusals = {
        {"as described", [](ai_layer_dft&, std::vector<float>&) {}},
        {"a twiddle table of another length", [](ai_layer_dft& l, std::vector<float>&) { l.length = 6; }},
        {"a last frame past the signal's end (steps of 5)", [](ai_layer_dft& l, std::vector<float>&) { l.frame_step = 5; }},
        {"a frame longer than the signal", [](ai_layer_dft& l, std::vector<float>&) { l.samples = 4; }},
        {"a window of another length", [](ai_layer_dft&, std::vector<float>& w) { w.resize(7); }},
        {"more bins than the length", [](ai_layer_dft& l, std::vector<float>&) { l.bins = length + 1; }},
        {"three values a sample", [](ai_layer_dft& l, std::vector<float>&) { l.c_in = 3; }},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        std::vector<float> window(length, 0.5f), out(frames * bins * 2, 77.0f);
        rtfix::Layer<ai_layer_dft> l;
        describe(l.l);
        r.spoil(l.l, window);
        auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, samples);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(out.size()));
        ai_array tw{LISIDUL_FORMAT_FLOAT, ai_size(twiddle.size()), twiddle.data()};
        ai_array win{LISIDUL_FORMAT_FLOAT, ai_size(window.size()), window.data()};
        l.wire({&tx}, {&to});
        l.l.twiddle = &tw;
        l.l.window = &win;
        forward_dft(l.base());
        const bool fits = r.what == "as described";
        EXPECT_EQ(l.l.status, fits ? 0 : AI_LAYER_STATUS_BAD_PARAMS);
        if (fits) {
            // Bin 0 of frame 0: the windowed sum of its samples, no imaginary part.
            float sum = 0;
            for (ai_u32 j = 0; j < length; ++j) sum += 0.5f * x[j];
            EXPECT_NEAR(out[0], sum, 1e-5);
            EXPECT_NEAR(out[1], 0.0f, 1e-6);
        } else {
            for (float v : out) ASSERT_EQ(v, 77.0f);
        }
    }
    // Integer data: the kernel transforms float32 only.
    std::vector<ai_i32> xi(samples, 1);
    std::vector<float> out(frames * bins * 2, 77.0f);
    rtfix::Layer<ai_layer_dft> l;
    describe(l.l);
    auto tx = rtfix::Tensor::make(xi, LISIDUL_FORMAT_S32, 1, 1, 1, samples);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(out.size()));
    ai_array tw{LISIDUL_FORMAT_FLOAT, ai_size(twiddle.size()), twiddle.data()};
    l.wire({&tx}, {&to});
    l.l.twiddle = &tw;
    forward_dft(l.base());
    EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    for (float v : out) ASSERT_EQ(v, 77.0f);
}

}  // namespace unity_test_dft_kernel
