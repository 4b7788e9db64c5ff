// The tree-ensemble kernels over hand-written tables: the leaves reached per sample against the
// trees worked out by hand (a target no reached leaf feeds stays 0, its base value not added),
// 8-bit id tables and weight codes, and the tables the kernel refuses (a child that does not
// lead to a later node of its tree, which would loop or leave the tree; ids beyond their
// tables), which set BAD_PARAMS.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"

namespace unity_test_tree_ensemble_kernel {

namespace {

// Two trees over 2 features, 3 targets, base values (10, 20, 30):
//   tree 0: x0 <= 0.5 ? (leaf 1: t0 += 1, t1 += 2) : (leaf 2: t0 += 4)
//   tree 1: x1 <= -1 ? (leaf 1: t0 += 0.5) : (x0 <= 2 ? (leaf 3: t1 += 8) : (leaf 4: t1 -= 3))
// Target 2 is never fed.
struct Tables {
    std::vector<float> base = {10, 20, 30};
    std::vector<ai_u8> mode = {1, 1};
    std::vector<ai_u16> nb_node = {3, 5}, nb_target = {3, 3};
    std::vector<ai_u16> no = {2, 0, 0, 2, 0, 4, 0, 0};
    std::vector<ai_u8> feature = {0, 0, 0, 1, 0, 0, 0, 0};
    std::vector<ai_u16> yes = {1, 0, 0, 1, 0, 3, 0, 0};
    std::vector<float> values = {0.5f, 0, 0, -1, 0, 2, 0, 0};
    std::vector<ai_u16> tid = {0, 1, 0, 0, 1, 1}, tnode = {1, 1, 2, 1, 3, 4};
    std::vector<float> weights = {1, 2, 4, 0.5f, 8, -3};
};

struct Outcome {
    ai_i32 status;
    std::vector<float> y;
};

template <typename Id>
std::vector<Id> narrowed(const std::vector<ai_u16>& v) {
    return std::vector<Id>(v.begin(), v.end());
}

// Runs the regressor on one sample; u8 narrows the four id tables, codes stores the weights as
// uint8 codes of offset -3 and step 0.5.
Outcome run(Tables t, std::vector<float> x, bool u8 = false, bool codes = false) {
    std::vector<float> y(3, -99.0f);
    std::vector<ai_u8> fed(4, 0);
    using rtfix::Tensor;
    auto tx = Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(x.size()));
    auto ty = Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 3);
    auto ts = Tensor::make(fed, LISIDUL_FORMAT_U8, 1, 1, 1, 4);
    auto vec = [](auto& v, ai_u32 f) { return Tensor::make(v, f, 1, 1, 1, ai_u32(v.size())); };
    std::vector<ai_u8> no8 = narrowed<ai_u8>(t.no), yes8 = narrowed<ai_u8>(t.yes), tid8 = narrowed<ai_u8>(t.tid),
                       tnode8 = narrowed<ai_u8>(t.tnode), w8;
    for (float w : t.weights) w8.push_back(ai_u8((w + 3.0f) / 0.5f));
    std::vector<Tensor> w = {vec(t.base, LISIDUL_FORMAT_FLOAT), vec(t.mode, LISIDUL_FORMAT_U8),
                             vec(t.nb_node, LISIDUL_FORMAT_U16), vec(t.nb_target, LISIDUL_FORMAT_U16),
                             u8 ? vec(no8, LISIDUL_FORMAT_U8) : vec(t.no, LISIDUL_FORMAT_U16),
                             vec(t.feature, LISIDUL_FORMAT_U8),
                             u8 ? vec(yes8, LISIDUL_FORMAT_U8) : vec(t.yes, LISIDUL_FORMAT_U16),
                             vec(t.values, LISIDUL_FORMAT_FLOAT),
                             u8 ? vec(tid8, LISIDUL_FORMAT_U8) : vec(t.tid, LISIDUL_FORMAT_U16),
                             u8 ? vec(tnode8, LISIDUL_FORMAT_U8) : vec(t.tnode, LISIDUL_FORMAT_U16),
                             codes ? vec(w8, LISIDUL_FORMAT_U8) : vec(t.weights, LISIDUL_FORMAT_FLOAT)};
    rtfix::Layer<ai_layer_tree_ensemble_regressor> l;
    std::vector<Tensor*> wp;
    for (auto& k : w) wp.push_back(&k);
    l.wire({&tx}, {&ty}, wp);
    l.scratch.push_back(&ts.t);
    l.l.scratch = l.scratch.data();
    l.l.n_scratch = 1;
    l.l.nodes_values_scale = 1.0f;
    l.l.target_weights_scale = codes ? 0.5f : 1.0f;
    l.l.target_weights_offset = codes ? -3.0f : 0.0f;
    forward_tree_ensemble_regressor(l.base());
    return {l.l.status, y};
}

}  // namespace

TEST(RuntimeTreeEnsemble, LeavesReachedAddTheirWeights) {
    struct Case {
        std::vector<float> x, y;
    };
    const std::vector<Case> cases = {
        // tree 0 leaf 1, tree 1 leaf 1
        {{0.0f, -2.0f}, {10 + 1 + 0.5f, 20 + 2, 0}},
        // threshold itself goes the true way: tree 0 leaf 1; tree 1 leaf 3
        {{0.5f, 0.0f}, {10 + 1, 20 + 2 + 8, 0}},
        // tree 0 leaf 2, tree 1 leaf 4
        {{3.0f, 5.0f}, {10 + 4, 20 - 3, 0}},
        // tree 0 leaf 2, tree 1 leaf 3
        {{1.0f, -1.0f + 1e-6f}, {10 + 4, 20 + 8, 0}},
    };
    for (const auto& c : cases)
        for (const bool u8 : {false, true})
            for (const bool codes : {false, true}) {
                SCOPED_TRACE(testing::Message() << "x " << c.x[0] << "," << c.x[1] << " u8 " << u8 << " codes " << codes);
                const Outcome r = run(Tables{}, c.x, u8, codes);
                EXPECT_EQ(r.status, AI_LAYER_STATUS_OK);
                EXPECT_EQ(r.y, c.y);
            }
}

TEST(RuntimeTreeEnsemble, TablesThatDoNotHoldTogetherAreRefused) {
    struct Case {
        const char* what;
        void (*spoil)(Tables&);
    };
    const std::vector<Case> cases = {
        {"a child back to its own node (a loop)", [](Tables& t) { t.no[3] = 0; }},
        {"a child to an earlier node", [](Tables& t) { t.yes[5] = 1; }},
        {"a child beyond its tree", [](Tables& t) { t.yes[0] = 3; }},
        {"a feature beyond the input", [](Tables& t) { t.feature[3] = 2; }},
        {"a target beyond the outputs", [](Tables& t) { t.tid[4] = 3; }},
        {"node counts that do not cover the nodes", [](Tables& t) { t.nb_node[1] = 4; }},
        {"node counts beyond the nodes", [](Tables& t) { t.nb_node[1] = 6; }},
        {"leaf-weight counts beyond the entries", [](Tables& t) { t.nb_target[1] = 4; }},
        {"a tree without nodes", [](Tables& t) { t.nb_node = {0, 8}; }},
        {"a branch mode other than 'x <= threshold'", [](Tables& t) { t.mode[1] = 2; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tables t;
        c.spoil(t);
        // A sample that reaches the spoiled node of tree 1 (x1 > -1, x0 <= 2).
        EXPECT_EQ(run(t, {0.0f, 0.0f}).status, AI_LAYER_STATUS_BAD_PARAMS);
    }
}

}  // namespace unity_test_tree_ensemble_kernel
