// Builds run-time tensors and layer descriptions around test data.
#pragma once

#include <cstring>
#include <vector>

#include "ai_kernels.h"

namespace rtfix {

// A tensor with storage and quantisation owned by the test.
struct Tensor {
    ai_tensor t{};
    std::vector<float> scales;
    std::vector<ai_i8> zeros;
    std::vector<ai_i16> zeros16;

    template <typename T>
    static Tensor make(std::vector<T>& data, ai_u32 format, ai_u32 n, ai_u32 h, ai_u32 w, ai_u32 ch) {
        Tensor r;
        r.t.data = data.data();
        r.t.format = format;
        r.t.n = n;
        r.t.h = h;
        r.t.w = w;
        r.t.ch = ch;
        r.t.byte_size = ai_size(data.size() * sizeof(T));
        return r;
    }
    void quant(std::vector<float> s, int zp) {
        scales = std::move(s);
        zeros.assign(1, ai_i8(zp));
        t.intq.size = ai_u32(scales.size());
        t.intq.scale = scales.data();
        t.intq.zeropoint = zeros.data();
    }
    // One scale and zero point per channel (zero points of uint8 tensors stored as their byte).
    void quant(std::vector<float> s, const std::vector<int>& zps) {
        scales = std::move(s);
        zeros.clear();
        for (int z : zps) zeros.push_back(ai_i8(ai_u8(z & 0xFF)));
        t.intq.size = ai_u32(scales.size());
        t.intq.scale = scales.data();
        t.intq.zeropoint = zeros.data();
    }
    // 16-bit zero points, as the generator writes them for a 16-bit tensor whose zero points need
    // more than a byte (an unsigned tensor's above 32767 stored as their 16 bits).
    void quant16(std::vector<float> s, const std::vector<int>& zps) {
        scales = std::move(s);
        zeros16.clear();
        for (int z : zps) zeros16.push_back(ai_i16(ai_u16(z & 0xFFFF)));
        t.format |= AI_FMT_FLAG_ZERO16;
        t.intq.size = ai_u32(scales.size());
        t.intq.scale = scales.data();
        t.intq.zeropoint = reinterpret_cast<const ai_i8*>(zeros16.data());
    }
};

// Wires tensor pointers into a layer's lists. The Tensor objects must outlive the layer.
template <typename L>
struct Layer {
    L l{};
    std::vector<ai_tensor*> in, out, weights, scratch;
    void wire(std::vector<Tensor*> i, std::vector<Tensor*> o, std::vector<Tensor*> w = {}) {
        for (auto* t : i) in.push_back(&t->t);
        for (auto* t : o) out.push_back(&t->t);
        for (auto* t : w) weights.push_back(t ? &t->t : nullptr);
        l.in = in.data();
        l.n_in = ai_u16(in.size());
        l.out = out.data();
        l.n_out = ai_u16(out.size());
        l.weights = weights.empty() ? nullptr : weights.data();
        l.n_weights = ai_u16(weights.size());
    }
    ai_layer* base() { return reinterpret_cast<ai_layer*>(&l); }
};

}  // namespace rtfix
