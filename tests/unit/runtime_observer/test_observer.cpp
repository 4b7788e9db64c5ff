// The per-layer observer, compiled in with CORVANE_RT_OBSERVER: called once after each layer,
// in order, with the layer's output already written.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "unit/support/rt_tiny_network.hpp"

namespace {

// Runs a tiny network over a caller-owned pool while a callback copies each layer's first output
// into a record passed as the context pointer, then compares those copies with the pool's final
// bytes.
struct Seen {
    std::vector<ai_u16> ids;
    std::vector<std::vector<ai_i8>> outputs;
};

void observe(void* ctx, const ai_layer* layer) {
    auto* s = static_cast<Seen*>(ctx);
    s->ids.push_back(layer->id);
    const ai_tensor* t = layer->out[0];
    const auto* p = static_cast<const ai_i8*>(t->data);
    // Copies the bytes during the call, so the record shows what the output held at that moment,
    // not after the run.
    s->outputs.emplace_back(p, p + t->byte_size);
}

TEST(RuntimeObserver, CalledAfterEveryLayer) {
    rtnet::Tiny t;
    ai_handle h = nullptr;
    ASSERT_EQ(ai_network_create(&t.net, &h).type, AI_ERROR_NONE);
    // Bytes 0-5 take the input, 6-9 the first layer's output and 10-13 the second's; since these
    // don't overlap, both outputs can still be compared after the run.
    alignas(4) ai_u8 pool[14];
    ai_handle pools[1] = {pool};
    ai_size sizes[1] = {sizeof pool};
    ASSERT_TRUE(ai_network_init(&t.net, pools, sizes, 1, nullptr, 0));
    Seen seen;
    ai_network_set_observer(&t.net, observe, &seen);
    const std::vector<ai_i8> x = {1, 2, 3, 4, 5, 6};
    std::memcpy(pool, x.data(), 6);
    ASSERT_EQ(ai_network_run(&t.net, nullptr, nullptr), 1);
    // Must stop the test on a mismatch, as the lines below index two recorded outputs.
    ASSERT_EQ(seen.ids, (std::vector<ai_u16>{0, 1}));
    EXPECT_EQ(seen.outputs[0], std::vector<ai_i8>(reinterpret_cast<ai_i8*>(pool) + 6, reinterpret_cast<ai_i8*>(pool) + 10));
    EXPECT_EQ(seen.outputs[1], std::vector<ai_i8>(reinterpret_cast<ai_i8*>(pool) + 10, reinterpret_cast<ai_i8*>(pool) + 14));
}

}  // namespace
