// The n-gram counting kernel on cases counted by hand from the operator's definition: the skip
// example of its documentation ([94, 17, 36, 12, 28], 2-grams by up to 2 skips), unigrams counted
// once a position whatever the skips, rows counted apart, int64 tokens, the IDF and TFIDF
// weightings; and the refusal of a table or buffer that does not fit, which leaves the output as
// it was.
#include <gtest/gtest.h>

#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"

namespace unity_test_tfidf_kernel {

struct Table {
    std::vector<ai_i32> pool, lengths, outputs;
    std::vector<float> weights;
    ai_u32 min_gram, max_gram, max_skip, mode;
};

template <typename T>
std::pair<ai_i32, std::vector<float>> run_tfidf(std::vector<T> x, ai_u32 format, ai_u32 row_size, Table t,
                                                std::size_t out_size) {
    std::vector<float> out(out_size, 77.0f);
    auto tx = rtfix::Tensor::make(x, format, 1, 1, 1, ai_u32(x.size()));
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(out_size));
    ai_array pool{LISIDUL_FORMAT_S32, ai_size(t.pool.size()), t.pool.data()};
    ai_array lengths{LISIDUL_FORMAT_S32, ai_size(t.lengths.size()), t.lengths.data()};
    ai_array outputs{LISIDUL_FORMAT_S32, ai_size(t.outputs.size()), t.outputs.data()};
    ai_array weights{LISIDUL_FORMAT_FLOAT, ai_size(t.weights.size()), t.weights.data()};
    rtfix::Layer<ai_layer_tfidf_vectorizer> l;
    l.wire({&tx}, {&to});
    l.l.pool = &pool;
    l.l.lengths = &lengths;
    l.l.outputs = &outputs;
    l.l.position_weights = &weights;
    l.l.row_size = row_size;
    l.l.output_size = ai_u32(t.weights.size());
    l.l.min_gram = t.min_gram;
    l.l.max_gram = t.max_gram;
    l.l.max_skip = t.max_skip;
    l.l.mode = t.mode;
    forward_tfidf_vectorizer(l.base());
    return {l.l.status, out};
}


TEST(RuntimeTfIdf, CountsNgramsAtEverySkipAsTheOperatorDefinesThem) {
    // (94, 12) and (17, 28) stand 3 apart (2 skipped), (94, 17) next to each other; (36, 28) only
    // with 1 skipped, which max_skip 0 leaves out.
    const Table bigrams{{94, 12, 17, 28, 94, 17, 36, 28}, {2, 2, 2, 2}, {0, 1, 2, 3}, {1, 1, 1, 1}, 2, 2, 2, 0};
    EXPECT_EQ(run_tfidf<ai_i32>({94, 17, 36, 12, 28}, LISIDUL_FORMAT_S32, 5, bigrams, 4).second,
              (std::vector<float>{1, 1, 1, 1}));
    Table no_skip = bigrams;
    no_skip.max_skip = 0;
    EXPECT_EQ(run_tfidf<ai_i32>({94, 17, 36, 12, 28}, LISIDUL_FORMAT_S32, 5, no_skip, 4).second,
              (std::vector<float>{0, 0, 1, 0}));
    // Row 0 [7, 1, 7, 1, 7]: unigram 7 three times whatever the skips, (7, 7) twice at distance 2
    // (positions 0-2 and 2-4), (7, 7, 7) once at 2 (0-2-4). Two rows counted apart, int64 tokens.
    const Table mixed{{7, 7, 7, 7, 7, 7}, {1, 2, 3}, {2, 0, 1}, {1, 1, 1}, 1, 3, 1, 0};
    const auto [status, rows] = run_tfidf<ai_i64>({7, 1, 7, 1, 7, 7, 7, 7, 2, 2}, LISIDUL_FORMAT_S64, 5, mixed, 6);
    EXPECT_EQ(status, AI_LAYER_STATUS_OK);
    // Row 1 [7, 7, 7, 2, 2]: three 7s; (7, 7) twice at distance 1, once at 2; (7, 7, 7) once.
    EXPECT_EQ(rows, (std::vector<float>{2, 1, 3, 3, 1, 3}));
    // IDF: the weight where found; TFIDF: counts times weights.
    Table idf = mixed;
    idf.weights = {0.5f, 2.0f, 0.25f};
    idf.mode = 1;
    EXPECT_EQ(run_tfidf<ai_i64>({7, 1, 1, 1, 1}, LISIDUL_FORMAT_S64, 5, idf, 3).second, (std::vector<float>{0, 0, 0.25f}));
    idf.mode = 2;
    EXPECT_EQ(run_tfidf<ai_i64>({7, 1, 7, 1, 7}, LISIDUL_FORMAT_S64, 5, idf, 3).second,
              (std::vector<float>{1.0f, 2.0f, 0.75f}));
}

TEST(RuntimeTfIdf, ATableOrBufferThatDoesNotFitWritesNothing) {
    const Table ok{{1, 2}, {2}, {0}, {1}, 2, 2, 0, 0};
    Table long_gram = ok, far_output = ok, short_pool = ok;
    long_gram.lengths = {3};       // longer than max_gram
    far_output.outputs = {1};      // past the output row
    short_pool.pool = {1};         // fewer tokens than the lengths say
    for (const Table& t : {long_gram, far_output, short_pool}) {
        const auto [status, out] = run_tfidf<ai_i32>({1, 2, 3, 4}, LISIDUL_FORMAT_S32, 4, t, 1);
        EXPECT_EQ(status, AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(out, std::vector<float>(1, 77.0f));
    }
    // Tokens that are no whole rows, an output of other rows than the input's, float tokens.
    EXPECT_EQ(run_tfidf<ai_i32>({1, 2, 3, 4, 5}, LISIDUL_FORMAT_S32, 4, ok, 1).first, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(run_tfidf<ai_i32>({1, 2, 3, 4}, LISIDUL_FORMAT_S32, 4, ok, 2).first, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(run_tfidf<float>({1, 2, 3, 4}, LISIDUL_FORMAT_FLOAT, 4, ok, 1).first, AI_LAYER_STATUS_BAD_PARAMS);
}

}  // namespace unity_test_tfidf_kernel
