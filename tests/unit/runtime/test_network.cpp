// The network runtime: the generated API over a static context, caller-owned pools, weights from
// tables or a blob, and errors that name their cause instead of a silent success.
#include <gtest/gtest.h>

#include <cstring>

#include "unit/support/rt_tiny_network.hpp"

namespace {

rtnet::Tiny tiny;
AI_NETWORK_DEFINE_API(tiny, tiny.net)

// The expected output, computed layer by layer with the kernels' own reference-tested pieces.
std::vector<ai_i8> expected_for(const std::vector<ai_i8>& in) {
    rtnet::Tiny t;
    std::vector<ai_i8> pool(14);
    t.input.data = pool.data();
    t.hidden.data = pool.data() + 6;
    t.output.data = pool.data() + 10;
    std::memcpy(pool.data(), in.data(), 6);
    forward_dense_integer_SSSA(reinterpret_cast<ai_layer*>(&t.dense));
    forward_sm_integer(reinterpret_cast<ai_layer*>(&t.softmax));
    return std::vector<ai_i8>(pool.begin() + 10, pool.end());
}

TEST(RuntimeNetwork, CreateInitRunDestroy) {
    ai_handle h = nullptr;
    ASSERT_EQ(tiny_create(&h).type, AI_ERROR_NONE);
    ASSERT_NE(h, nullptr);
    // One static context: a second create is refused.
    ai_handle h2 = reinterpret_cast<ai_handle>(1);
    EXPECT_EQ(tiny_create(&h2).type, AI_ERROR_CREATE_FAILED);
    EXPECT_EQ(h2, nullptr);

    // Running before init is an error, not a success.
    EXPECT_EQ(tiny_run(h, nullptr, nullptr), 0);
    EXPECT_EQ(tiny_get_error(h).type, AI_ERROR_INVALID_STATE);

    // A pool smaller than the network needs is refused.
    alignas(4) ai_u8 small[13];
    ai_handle pools_small[1] = {small};
    ai_size sizes_small[1] = {sizeof small};
    EXPECT_FALSE(tiny_init(h, pools_small, sizes_small, 1, nullptr, 0));
    const ai_error e = tiny_get_error(h);
    EXPECT_EQ(e.type, AI_ERROR_INVALID_SIZE);
    EXPECT_EQ(e.code, 0u);

    alignas(4) ai_u8 pool[14];
    ai_handle pools[1] = {pool};
    ai_size sizes[1] = {sizeof pool};
    ASSERT_TRUE(tiny_init(h, pools, sizes, 1, nullptr, 0));
    ai_u16 n_in = 0, n_out = 0;
    ai_buffer* ins = tiny_inputs(h, &n_in);
    ai_buffer* outs = tiny_outputs(h, &n_out);
    ASSERT_EQ(n_in, 1);
    ASSERT_EQ(n_out, 1);
    EXPECT_EQ(ins[0].format, ai_u32(AI_BUFFER_FORMAT_S8));
    EXPECT_EQ(ins[0].data, pool);
    EXPECT_EQ(ins[0].byte_size, 6u);
    EXPECT_EQ(outs[0].data, pool + 10);
    EXPECT_EQ(outs[0].meta_flags & AI_BUFFER_META_HAS_INTQ_INFO, AI_BUFFER_META_HAS_INTQ_INFO);
    EXPECT_FLOAT_EQ(outs[0].intq->scale[0], 1.0f / 256);

    const std::vector<ai_i8> x = {10, -20, 30, 40, -50, 60};
    std::vector<ai_i8> y(4, 0);
    ai_buffer in_b = ins[0], out_b = outs[0];
    in_b.data = const_cast<ai_i8*>(x.data());
    out_b.data = y.data();
    EXPECT_EQ(tiny_run(h, &in_b, &out_b), 1);
    EXPECT_EQ(tiny_get_error(h).type, AI_ERROR_NONE);
    EXPECT_EQ(y, expected_for(x));

    // An output buffer too small is reported.
    out_b.byte_size = 3;
    EXPECT_EQ(tiny_run(h, &in_b, &out_b), 0);
    EXPECT_EQ(tiny_get_error(h).type, AI_ERROR_INVALID_OUTPUT);

    // Weights from a blob: the same numbers give the same result; a short blob is refused.
    std::vector<ai_u8> blob(sizeof rtnet::weights_table + sizeof rtnet::bias_table);
    std::memcpy(blob.data(), rtnet::weights_table, sizeof rtnet::weights_table);
    std::memcpy(blob.data() + sizeof rtnet::weights_table, rtnet::bias_table, sizeof rtnet::bias_table);
    EXPECT_FALSE(tiny_init(h, pools, sizes, 1, blob.data(), ai_size(blob.size() - 1)));
    EXPECT_EQ(tiny_get_error(h).type, AI_ERROR_INVALID_SIZE);
    ASSERT_TRUE(tiny_init(h, pools, sizes, 1, blob.data(), ai_size(blob.size())));
    EXPECT_EQ(tiny.weights.data, blob.data());
    out_b.byte_size = 4;
    std::fill(y.begin(), y.end(), 0);
    EXPECT_EQ(tiny_run(h, &in_b, &out_b), 1);
    EXPECT_EQ(y, expected_for(x));

    // A layer that cannot run stops the inference and names the layer.
    tiny.softmax.axis = 99;
    EXPECT_EQ(tiny_run(h, &in_b, &out_b), 0);
    const ai_error le = tiny_get_error(h);
    EXPECT_EQ(le.type, AI_ERROR_LAYER);
    EXPECT_EQ(le.code, 1u);
    tiny.softmax.axis = AI_AXIS_CHANNEL;

    // A foreign handle is refused.
    int other = 0;
    EXPECT_EQ(tiny_run(&other, &in_b, &out_b), 0);
    EXPECT_EQ(tiny_get_error(&other).type, AI_ERROR_INVALID_HANDLE);

    EXPECT_EQ(tiny_destroy(h), nullptr);
    EXPECT_EQ(tiny_run(h, &in_b, &out_b), 0);
    ai_handle again = nullptr;
    EXPECT_EQ(tiny_create(&again).type, AI_ERROR_NONE);
    tiny_destroy(again);
}

}  // namespace
