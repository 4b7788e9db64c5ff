// Keras text models whose Embedding has mask_zero, read by LSTM, GRU and SimpleRNN layers that
// skip the masked steps: the generated C and validate's Keras reference against the numpy masked
// recurrence of make_masked_rnn_models.py, over ids padded at the end, zero in the middle, at the
// start, and not at all (one validation sample each); a GlobalAveragePooling1D after them averages
// the kept steps only.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e/max_abs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"

namespace unity_test_e2e_keras_masking {

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing_support::max_abs;
using corvane::testing_support::run_program;

namespace {

const fs::path kFixtures = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras";

using corvane::testing_support::have_h5py;

// validate's generated-code and reference outputs (its network_val_io.npz in `out`) both within
// 2e-6 of numpy's `expected`.
void expect_both_sides_near(const fs::path& out, const NdArray& expected) {
    for (const char* side : {"c_outputs_1", "m_outputs_1"}) {
        SCOPED_TRACE(side);
        const NdArray got = load_npz_member(out / "network_val_io.npz", side);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_LE(max_abs(got, expected), 2e-6);
    }
}

}  // namespace

TEST(KerasMaskingCli, RecurrentLayersSkipTheMaskedStepsAsNumpyDoes) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    const auto made = run_program("/usr/bin/python3", {(kFixtures / "make_masked_rnn_models.py").string(), d.string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    // The last output, the sequence (the carried output at masked steps), each layer class,
    // go_backwards, a sequence passing the mask on, a Dropout passing it on; a Masking layer's mask;
    // Bidirectional (zeros at the masked steps of its sequences); GlobalAveragePooling1D averaging the
    // kept steps of an Embedding, a Masking or a recurrent sequence (keepdims or not), the max
    // pooling taking every step (Keras drops the mask there), as do the layers after a Conv1D or a
    // MaxPooling1D; a TimeDistributed Dense or ReLU passing the mask on; an RNN of stacked cells,
    // forwards and backwards (the cells after the first reading the mask in the order run).
    for (const char* model : {"lstm_last", "lstm_seq", "gru_seq", "gru_last", "rnn_seq", "lstm_back_seq",
                              "gru_back_last", "stacked_lstm_gru", "dropout_rnn_dense", "masking_rnn_seq",
                              "masking_lstm_last", "bidir_lstm_seq_concat", "bidir_gru_last_sum", "lstm_seq_pool",
                              "gru_back_seq_pool", "pool", "masking_pool", "gru_seq_maxpool", "conv_pool",
                              "masking_conv_lstm", "maxpool_gru_pool", "td_dense_lstm_seq", "td_dense_pool",
                              "masking_td_relu_gru", "stacked_seq_pool", "stacked_back_last",
                              "masking_stacked_back_seq"}) {
        SCOPED_TRACE(model);
        const std::string m = model;
        const fs::path out = d / ("o_" + m);
        const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "--mode", "host", "-m",
                                                       (d / (m + ".h5")).string(), "-vi", (d / (m + ".x.npy")).string(),
                                                       "-o", out.string(), "-w", (d / ("w_" + m)).string()});
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        const NdArray expected = load_npy(d / (m + ".y.npy"));
        expect_both_sides_near(out, expected);
    }
}

// Functional models whose LSTM, GRU or SimpleRNN is given initial states (further inputs, one row a
// sample), masked or not: each sequence starts from its own states (a masked step leaves them), the
// generated C and validate's Keras reference against numpy; the ONNX export stops by name.
TEST(KerasMaskingCli, RecurrentLayersStartFromTheirInitialStates) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    const auto made = run_program("/usr/bin/python3", {(kFixtures / "make_masked_rnn_models.py").string(), d.string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    // Keras 3 states the initial states as the call's keyword argument (initial_state).
    for (const char* m : {"masked_lstm_initial_state", "rnn_initial_state"}) {
        const auto k3 = run_program("/usr/bin/python3", {(kFixtures / "make_keras3.py").string(),
                                                         (d / (std::string(m) + ".h5")).string(),
                                                         (d / (std::string("k3_") + m)).string()});
        ASSERT_EQ(k3.status, 0) << k3.out << k3.err;
    }
    for (const auto& [file, m] : std::vector<std::pair<std::string, std::string>>{
             {"lstm_initial_state.h5", "lstm_initial_state"},
             {"masked_lstm_initial_state.h5", "masked_lstm_initial_state"},
             {"masked_gru_back_initial_state.h5", "masked_gru_back_initial_state"},
             {"rnn_initial_state.h5", "rnn_initial_state"},
             {"k3_masked_lstm_initial_state.keras", "masked_lstm_initial_state"},
             {"k3_rnn_initial_state.keras", "rnn_initial_state"}}) {
        SCOPED_TRACE(file);
        const fs::path out = d / ("o_" + file);
        std::vector<std::string> args = {"validate", "--target", "pelmof4", "--mode", "host", "-m",
                                         (d / file).string(), "-vi", (d / (m + ".x.npy")).string(),
                                         (d / (m + ".h0.npy")).string()};
        if (fs::exists(d / (m + ".c0.npy"))) args.push_back((d / (m + ".c0.npy")).string());
        for (const std::string& a : {std::string("-o"), out.string(), std::string("-w"), (d / ("w_" + file)).string()})
            args.push_back(a);
        const auto res = run_program(CORVANE_PROGRAM, args);
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        const NdArray expected = load_npy(d / (m + ".y.npy"));
        expect_both_sides_near(out, expected);
    }
    const fs::path onnx = d / "o_onnx";
    const auto res = run_program(CORVANE_PROGRAM, {"export-onnx", "--target", "pelmof4", "-m",
                                                   (d / "lstm_initial_state.h5").string(), "-o", onnx.string()});
    EXPECT_NE(res.status, 0);
    EXPECT_NE((res.out + res.err).find("NOT IMPLEMENTED: ONNX export of LSTM lstm: initial states given as inputs"),
              std::string::npos)
        << res.out << res.err;
}

// A stateful layer taking a mask, a tf.keras 2 TimeDistributed Softmax given a mask of other steps than its
// features (tf.keras 2 cannot run it) and a masked layer given initial states that gives its states stop by
// name; nothing is written.
TEST(KerasMaskingCli, MaskReadersNotBuiltAreRefusedByName) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    const auto made = run_program("/usr/bin/python3", {(kFixtures / "make_masked_rnn_models.py").string(), d.string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    for (const auto& [model, text] : std::vector<std::pair<std::string, std::string>>{
             {"refused_stateful", "NOT IMPLEMENTED: Keras layer 'lstm_0' (LSTM) is stateful and takes a mask"},
             {"refused_td_softmax", "NOT IMPLEMENTED: Keras layer 'timedistributed_0' (TimeDistributed Softmax) takes a "
                                    "mask of 7 steps a batch over 4 features: tf.keras 2 adds the mask along the "
                                    "features and runs it only where the two are equal"},
             {"refused_masked_initial_return_state",
              "NOT IMPLEMENTED: Keras layer 'lstm' (LSTM) takes a mask and initial states and gives its states "
              "(return_state)"}}) {
        SCOPED_TRACE(model);
        const fs::path out = d / ("o_" + model);
        const auto res = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m",
                                                       (d / (model + ".h5")).string(), "-o", out.string()});
        EXPECT_NE(res.status, 0);
        EXPECT_NE((res.out + res.err).find(text), std::string::npos) << res.out << res.err;
        EXPECT_FALSE(fs::exists(out / "network.c"));
    }
}

}  // namespace unity_test_e2e_keras_masking
