// The kept-state kernels of an unrolled stateful layer: the read layer gives the kept states, or
// the given initial ones while every kept value (of all the states together) is zero, as tf.keras
// 2 decides; the write layer keeps its inputs and passes the first through; init clears the states;
// a description whose sizes or formats do not fit is refused with nothing written.
#include <gtest/gtest.h>

#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"

namespace unity_test_kept_state_kernel {

using rtfix::Tensor;

// Two states of 3 floats each, as a ConvLSTM's h and c.
struct States {
    std::vector<float> h = {0, 0, 0}, c = {0, 0, 0};
    Tensor th = Tensor::make(h, LISIDUL_FORMAT_FLOAT, 3, 1, 1, 1), tc = Tensor::make(c, LISIDUL_FORMAT_FLOAT, 3, 1, 1, 1);
};

struct Kept : rtfix::Layer<ai_layer_kept_state> {
    std::vector<ai_tensor*> states;
    void keep(States& s) {
        states = {&s.th.t, &s.tc.t};
        l.scratch = states.data();
        l.n_scratch = 2;
        l.init = AI_LAYER_FUNC(init_kept_state);
        l.destroy = AI_LAYER_FUNC(destroy_kept_state);
    }
};

TEST(KeptStateKernel, ReadGivesTheGivenStatesOnlyWhileAllKeptValuesAreZero) {
    std::vector<float> x = {9, 9}, h0 = {1, 2, 3}, c0 = {4, 5, 6}, ho(3, -1.0f), co(3, -1.0f);
    Tensor tx = Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 2), th0 = Tensor::make(h0, LISIDUL_FORMAT_FLOAT, 3, 1, 1, 1),
           tc0 = Tensor::make(c0, LISIDUL_FORMAT_FLOAT, 3, 1, 1, 1), tho = Tensor::make(ho, LISIDUL_FORMAT_FLOAT, 3, 1, 1, 1),
           tco = Tensor::make(co, LISIDUL_FORMAT_FLOAT, 3, 1, 1, 1);
    States s;
    Kept read;
    read.wire({&tx, &th0, &tc0}, {&tho, &tco});
    read.keep(s);
    s.h = {7, 7, 7};
    init_kept_state(read.base());
    ASSERT_EQ(read.l.status, AI_LAYER_STATUS_OK);
    EXPECT_EQ(s.h, (std::vector<float>{0, 0, 0}));
    forward_kept_state_read(read.base());
    ASSERT_EQ(read.l.status, AI_LAYER_STATUS_OK);
    EXPECT_EQ(ho, h0);
    EXPECT_EQ(co, c0);
    // One nonzero value in the second state: both states come from the kept ones.
    s.c[2] = 0.5f;
    forward_kept_state_read(read.base());
    EXPECT_EQ(ho, (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(co, (std::vector<float>{0, 0, 0.5f}));
    // Without given states (the layer's input alone), the kept ones, zero or not.
    Kept plain;
    plain.wire({&tx}, {&tho, &tco});
    plain.keep(s);
    s.h = {1.5f, -2, 0};
    forward_kept_state_read(plain.base());
    ASSERT_EQ(plain.l.status, AI_LAYER_STATUS_OK);
    EXPECT_EQ(ho, s.h);
    EXPECT_EQ(co, s.c);
}

TEST(KeptStateKernel, WriteKeepsItsInputsAndPassesTheFirstThrough) {
    std::vector<float> h = {1, 2, 3}, c = {4, 5, 6}, out(3, 0.0f);
    Tensor th = Tensor::make(h, LISIDUL_FORMAT_FLOAT, 3, 1, 1, 1), tc = Tensor::make(c, LISIDUL_FORMAT_FLOAT, 3, 1, 1, 1),
           tout = Tensor::make(out, LISIDUL_FORMAT_FLOAT, 3, 1, 1, 1);
    States s;
    Kept write;
    write.wire({&th, &tc}, {&tout});
    write.keep(s);
    write.l.init = write.l.destroy = NULL;
    forward_kept_state_write(write.base());
    ASSERT_EQ(write.l.status, AI_LAYER_STATUS_OK);
    EXPECT_EQ(s.h, h);
    EXPECT_EQ(s.c, c);
    EXPECT_EQ(out, h);
    destroy_kept_state(write.base());
    EXPECT_EQ(s.h, (std::vector<float>{0, 0, 0}));
}

// Refusals leave the outputs and the kept states as they were.
TEST(KeptStateKernel, ADescriptionThatDoesNotFitIsRefused) {
    std::vector<float> x = {9}, small = {1, 2}, h = {1, 2, 3}, ho(3, -1.0f), co(3, -1.0f);
    std::vector<ai_i8> codes = {1, 2, 3};
    Tensor tx = Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 1), tsmall = Tensor::make(small, LISIDUL_FORMAT_FLOAT, 2, 1, 1, 1),
           th = Tensor::make(h, LISIDUL_FORMAT_FLOAT, 3, 1, 1, 1), tho = Tensor::make(ho, LISIDUL_FORMAT_FLOAT, 3, 1, 1, 1),
           tco = Tensor::make(co, LISIDUL_FORMAT_FLOAT, 3, 1, 1, 1), tcodes = Tensor::make(codes, LISIDUL_FORMAT_S8, 3, 1, 1, 1);
    struct Case {
        const char* what;
        std::vector<Tensor*> in, out;
        bool write;
    };
    const std::vector<Case> cases = {
        {"a read output of other size than its state", {&tx}, {&tsmall, &tco}, false},
        {"one output for two states", {&tx}, {&tho}, false},
        {"a given state of other size", {&tx, &tsmall, &th}, {&tho, &tco}, false},
        {"two inputs for two states (one given state)", {&tx, &th}, {&tho, &tco}, false},
        {"a written input of other size than its state", {&th, &tsmall}, {&tho}, true},
        {"a written input of int8 codes", {&th, &tcodes}, {&tho}, true},
        {"a write output of other size than its input", {&th, &th}, {&tsmall}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        States s;
        s.h = {7, 8, 9};
        Kept k;
        k.wire(c.in, c.out);
        k.keep(s);
        ho.assign(3, -1.0f);
        small = {1, 2};
        (c.write ? forward_kept_state_write : forward_kept_state_read)(k.base());
        EXPECT_EQ(k.l.status, AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(s.h, (std::vector<float>{7, 8, 9}));
        EXPECT_EQ(ho, std::vector<float>(3, -1.0f));
        EXPECT_EQ(small, (std::vector<float>{1, 2}));
    }
    // A layer without its state tensors: init refuses it.
    Kept none;
    none.wire({&tx}, {&tho, &tco});
    init_kept_state(none.base());
    EXPECT_EQ(none.l.status, AI_LAYER_STATUS_BAD_PARAMS);
}

}  // namespace unity_test_kept_state_kernel
