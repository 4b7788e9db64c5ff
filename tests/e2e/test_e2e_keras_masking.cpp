// Keras text models whose Embedding has mask_zero, read by LSTM, GRU and SimpleRNN layers that
// skip the masked steps: the generated C and validate's Keras reference against the numpy masked
// recurrence of make_masked_rnn_models.py, over ids padded at the end, zero in the middle, at the
// start, and not at all (one validation sample each); a GlobalAveragePooling1D after them averages
// the kept steps only.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/exceptions.hpp"
#include "e2e/max_abs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"
#include "utilities/reference_runners.hpp"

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

// ONNX Runtime's runner, or empty where it is absent.
std::string onnx_runner() {
    try {
        return find_reference_runner("onnx_runner.js").string();
    } catch (const FileNotFoundError&) {
        return {};
    }
}

// Exports `file` (in `d`) to ONNX and runs each sample of <m>.x.npy in ONNX Runtime, each further
// input (an initial state) from <m>.<input name>.npy; every output (<m>.<y>.npy, <m>.<y>1.npy, ...)
// within 2e-6 of numpy's. A stateful layer's kept states (inputs <layer>_state_h / _c, outputs
// <name>_out after the model's own) start at zeros and are fed from one sample's run into the next.
void expect_export_near(const fs::path& d, const std::string& file, const std::string& m, const std::string& runner,
                        const std::string& y = "y") {
    SCOPED_TRACE("export-onnx " + file);
    const fs::path dir = d / ("x_" + file);
    const auto ex = run_program(CORVANE_PROGRAM, {"export-onnx", "--target", "pelmof4", "-m", (d / file).string(), "-o",
                                                  dir.string()});
    ASSERT_EQ(ex.status, 0) << ex.out << ex.err;
    fs::path model;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".onnx") model = e.path();
    ASSERT_FALSE(model.empty());
    const auto info = run_program("/usr/bin/node", {runner, "info", model.string()});
    ASSERT_EQ(info.status, 0) << info.out << info.err;
    const nlohmann::json j = nlohmann::json::parse(info.out);
    std::vector<NdArray> expected = {load_npy(d / (m + "." + y + ".npy"))};
    for (int k = 1; fs::exists(d / fmt::format("{}.{}{}.npy", m, y, k)); ++k)
        expected.push_back(load_npy(d / fmt::format("{}.{}{}.npy", m, y, k)));
    auto is_state = [](const std::string& name, const char* tail) {
        for (const char* s : {"_state_h", "_state_c"})
            if (name.ends_with(std::string(s) + tail)) return true;
        return false;
    };
    std::size_t kept = 0;
    for (const auto& out : j["outputs"]) kept += is_state(out["name"].get<std::string>(), "_out") ? 1 : 0;
    ASSERT_EQ(j["outputs"].size(), expected.size() + kept);
    const std::int64_t samples = load_npy(d / (m + ".x.npy")).shape().at(0);
    std::map<std::string, fs::path> carried;
    for (std::int64_t s = 0; s < samples; ++s) {
        SCOPED_TRACE(fmt::format("sample {}", s));
        const fs::path ran = d / fmt::format("r_{}_{}", file, s);
        fs::create_directories(ran);
        std::vector<std::string> args = {runner, "run", model.string()};
        for (std::size_t k = 0; k < j["inputs"].size(); ++k) {
            const auto& in = j["inputs"][k];
            const std::string name = in["name"].get<std::string>();
            ASSERT_EQ(in["dtype"].get<std::string>(), "float32") << name;
            const std::vector<std::int64_t> dims = in["shape"].get<std::vector<std::int64_t>>();
            const fs::path fed = ran / ("in_" + name + ".npy");
            if (k > 0 && is_state(name, "")) {
                if (const auto last = carried.find(name + "_out"); last != carried.end())
                    fs::copy_file(last->second, fed);
                else
                    save_npy(fed, NdArray::zeros(NdShape(dims.begin(), dims.end())).astype(DType::Float32));
            } else {
                const NdArray all = load_npy(d / (k == 0 ? m + ".x.npy" : m + "." + name + ".npy"));
                save_npy(fed, all.slice(0, s, s + 1).astype(DType::Float32).reshape(NdShape(dims.begin(), dims.end())));
            }
            args.insert(args.end(), {"--input", name + "=" + fed.string()});
        }
        args.insert(args.end(), {"--output-dir", ran.string()});
        const auto r = run_program("/usr/bin/node", args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (std::size_t o = expected.size(); o < j["outputs"].size(); ++o)
            carried[j["outputs"][o]["name"].get<std::string>()] = ran / fmt::format("output_{}.npy", o);
        for (std::size_t o = 0; o < expected.size(); ++o) {
            const NdArray want = expected[o].slice(0, s, s + 1);
            const NdArray got = load_npy(ran / fmt::format("output_{}.npy", o));
            ASSERT_EQ(got.size(), want.size()) << "output " << o;
            EXPECT_LE(max_abs(got.reshape(want.shape()), want), 2e-6) << "output " << o;
        }
    }
}

// Runs a fixture generator into `d`, then writes the Keras 3 twins (k3_<m>.keras / .h5) of `k3`.
void make_fixtures(const fs::path& d, const std::string& script, std::initializer_list<const char*> k3 = {}) {
    const auto made = run_program("/usr/bin/python3", {(kFixtures / script).string(), d.string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    for (const char* m : k3) {
        const auto r = run_program("/usr/bin/python3", {(kFixtures / "make_keras3.py").string(),
                                                        (d / (std::string(m) + ".h5")).string(),
                                                        (d / (std::string("k3_") + m)).string()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
}

// validate --mode host of `file` (in `d`) on <m>.x.npy and, after it, each <m>.<state>.npy of
// `states` that the fixture wrote; the run's folder is `out`.
void validate_with_states(const fs::path& d, const std::string& file, const std::string& m,
                          std::initializer_list<const char*> states, const fs::path& out) {
    std::vector<std::string> args = {"validate", "--target", "pelmof4", "--mode", "host", "-m",
                                     (d / file).string(), "-vi", (d / (m + ".x.npy")).string()};
    for (const char* state : states)
        if (const fs::path p = d / fmt::format("{}.{}.npy", m, state); fs::exists(p)) args.push_back(p.string());
    for (const std::string& a : {std::string("-o"), out.string(), std::string("-w"), (d / ("w_" + file)).string()})
        args.push_back(a);
    const auto res = run_program(CORVANE_PROGRAM, args);
    ASSERT_EQ(res.status, 0) << res.out << res.err;
}

// Every output tensor k of validate's run in `out` (<m>.y.npy, <m>.y1.npy, ...), generated code and
// reference, within 2e-6 of numpy's.
void expect_every_output_near(const fs::path& d, const std::string& m, const fs::path& out) {
    for (int k = 1;; ++k) {
        const fs::path y = d / (k == 1 ? m + ".y.npy" : fmt::format("{}.y{}.npy", m, k - 1));
        if (!fs::exists(y)) break;
        SCOPED_TRACE(k);
        const NdArray expected = load_npy(y);
        for (const std::string side : {"c_outputs_", "m_outputs_"}) {
            const NdArray got = load_npz_member(out / "network_val_io.npz", side + std::to_string(k));
            ASSERT_EQ(got.size(), expected.size()) << side;
            EXPECT_LE(max_abs(got, expected), 2e-6) << side;
        }
    }
}

}  // namespace

TEST(KerasMaskingCli, RecurrentLayersSkipTheMaskedStepsAsNumpyDoes) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    ASSERT_NO_FATAL_FAILURE(make_fixtures(d, "make_masked_rnn_models.py"));
    // The last output, the sequence (the carried output at masked steps), each layer class,
    // go_backwards, a sequence passing the mask on, a Dropout passing it on; a Masking layer's mask;
    // Bidirectional (zeros at the masked steps of its sequences); GlobalAveragePooling1D averaging the
    // kept steps of an Embedding, a Masking or a recurrent sequence (keepdims or not), the max
    // pooling taking every step (Keras drops the mask there), as do the layers after a Conv1D or a
    // MaxPooling1D; a TimeDistributed Dense or ReLU passing the mask on; an RNN of stacked cells,
    // forwards and backwards (the cells after the first reading the mask in the order run); stateful
    // layers, each sample a run going on from the states the one before left; zero_output_for_mask's
    // zeros at the masked steps of a sequence (forwards, backwards, after a Masking layer) and, giving
    // the last output only, where the last step run is masked (a GRU's last step, a backward LSTM's
    // first, a SimpleRNN's read by a Dense, stacked cells run backwards).
    for (const char* model : {"lstm_last", "lstm_seq", "gru_seq", "gru_last", "rnn_seq", "lstm_back_seq",
                              "gru_back_last", "stacked_lstm_gru", "dropout_rnn_dense", "masking_rnn_seq",
                              "masking_lstm_last", "bidir_lstm_seq_concat", "bidir_gru_last_sum", "lstm_seq_pool",
                              "gru_back_seq_pool", "pool", "masking_pool", "gru_seq_maxpool", "conv_pool",
                              "masking_conv_lstm", "maxpool_gru_pool", "td_dense_lstm_seq", "td_dense_pool",
                              "masking_td_relu_gru", "stacked_seq_pool", "stacked_back_last",
                              "masking_stacked_back_seq", "stateful_lstm_last", "stateful_gru_back_seq",
                              "masking_stateful_rnn_last", "stateful_stacked_gru_rnn_last",
                              "stateful_stacked_lstm_lstm_back_seq", "lstm_seq_zero_output", "gru_back_seq_zero_output",
                              "masking_rnn_seq_zero_output", "gru_last_zero_output", "lstm_back_last_zero_output",
                              "masking_rnn_last_zero_output_dense", "stacked_back_last_zero_output"}) {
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
// sample), masked or not, time-major (Keras 2) or stateful (Keras 3: from them at every run; Keras 2:
// from them, then from the kept states) too: each sequence starts from its own states (a masked step leaves them), the
// generated C and validate's Keras reference against numpy, and the ONNX export in ONNX Runtime.
TEST(KerasMaskingCli, RecurrentLayersStartFromTheirInitialStates) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    // Keras 3 states the initial states as the call's keyword argument (initial_state).
    // A stateful layer given initial states in Keras 3 starts every run from them.
    ASSERT_NO_FATAL_FAILURE(make_fixtures(d, "make_masked_rnn_models.py",
                                          {"masked_lstm_initial_state", "rnn_initial_state",
                                           "stateful_lstm_initial_state", "stateful_gru_initial_state",
                                           "stateful_masked_lstm_back_return_state_kept"}));
    for (const auto& [file, m] : std::vector<std::pair<std::string, std::string>>{
             {"lstm_initial_state.h5", "lstm_initial_state"},
             {"masked_lstm_initial_state.h5", "masked_lstm_initial_state"},
             {"masked_gru_back_initial_state.h5", "masked_gru_back_initial_state"},
             {"rnn_initial_state.h5", "rnn_initial_state"},
             {"k3_masked_lstm_initial_state.keras", "masked_lstm_initial_state"},
             {"k3_rnn_initial_state.keras", "rnn_initial_state"},
             {"k3_stateful_lstm_initial_state.keras", "stateful_lstm_initial_state"},
             {"k3_stateful_gru_initial_state.h5", "stateful_gru_initial_state"},
             {"time_major_lstm_initial_state.h5", "time_major_lstm_initial_state"},
             {"time_major_gru_initial_state_last.h5", "time_major_gru_initial_state_last"},
             {"time_major_rnn_initial_state.h5", "time_major_rnn_initial_state"}}) {
        SCOPED_TRACE(file);
        const fs::path out = d / ("o_" + file);
        ASSERT_TRUE(fs::exists(d / (m + ".h0.npy")));
        ASSERT_NO_FATAL_FAILURE(validate_with_states(d, file, m, {"h0", "c0"}, out));
        expect_both_sides_near(out, load_npy(d / (m + ".y.npy")));
    }
    // The same stateful layers in Keras 2 models: tf.keras starts them from the given states while
    // their kept states are all zero (the first run) and from the kept ones after, each sample a
    // run in order (masked LSTM, GRU sequence).
    for (const char* m : {"stateful_lstm_initial_state", "stateful_gru_initial_state"}) {
        SCOPED_TRACE(m);
        const fs::path out = d / (std::string("o_keras2_") + m);
        ASSERT_NO_FATAL_FAILURE(validate_with_states(d, std::string(m) + ".h5", m, {"h0", "c0"}, out));
        expect_both_sides_near(out, load_npy(d / (std::string(m) + ".keras2.y.npy")));
    }
    // Masked, giving its states with its sequence or without it: a sample whose steps are all masked
    // (the last, after runs that left nonzero states) gives the kept states it started from, not the
    // given ones (nor zeros, where none are given), and zeros as its last output.
    for (const std::string m :
         {"stateful_masked_lstm_seq_return_state", "stateful_masked_gru_seq_return_state",
          "stateful_masked_rnn_back_seq_return_state", "stateful_masked_gru_seq_return_state_kept",
          "stateful_masked_rnn_back_seq_return_state_kept", "stateful_masked_lstm_return_state",
          "stateful_masked_gru_back_return_state", "stateful_masked_rnn_return_state",
          "stateful_masked_lstm_back_return_state_kept", "stateful_masked_gru_return_state_kept",
          "stateful_masked_rnn_return_state_kept"}) {
        SCOPED_TRACE(m);
        const fs::path out = d / ("o_keras2_" + m);
        ASSERT_NO_FATAL_FAILURE(validate_with_states(d, m + ".h5", m, {"h0", "c0"}, out));
        expect_every_output_near(d, m + ".keras2", out);
    }
    // Keras 3 starts a stateful layer given no initial states from its kept states too.
    {
        const std::string m = "stateful_masked_lstm_back_return_state_kept";
        const fs::path out = d / ("o_k3_" + m);
        ASSERT_NO_FATAL_FAILURE(validate_with_states(d, "k3_" + m + ".keras", m, {}, out));
        expect_every_output_near(d, m + ".keras2", out);
    }
    // The ONNX export feeds the states to the node's initial_h / initial_c (a time-major layer's too).
    const std::string runner = onnx_runner();
    if (runner.empty()) GTEST_SKIP() << "no onnx_runner.js";
    for (const char* m : {"lstm_initial_state", "masked_lstm_initial_state", "masked_gru_back_initial_state",
                          "rnn_initial_state", "time_major_lstm_initial_state", "time_major_gru_initial_state_last"})
        expect_export_near(d, std::string(m) + ".h5", m, runner);
}

// A tf.keras 2 TimeDistributed Softmax given a mask of other steps than its features (tf.keras 2
// cannot run it) and stacked cells given fewer initial states than they hold stop by name; nothing
// is written.
TEST(KerasMaskingCli, MaskReadersNotBuiltAreRefusedByName) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    ASSERT_NO_FATAL_FAILURE(make_fixtures(d, "make_masked_rnn_models.py"));
    for (const auto& [model, text] : std::vector<std::pair<std::string, std::string>>{
             {"refused_td_softmax", "NOT IMPLEMENTED: Keras layer 'timedistributed_0' (TimeDistributed Softmax) takes a "
                                    "mask of 7 steps a batch over 4 features: tf.keras 2 adds the mask along the "
                                    "features and runs it only where the two are equal"},
             {"refused_stacked_initial_count",
              "NOT IMPLEMENTED: Keras layer 'rnn' (RNN) takes 2 initial states for its 2 stacked cells, which hold 3"}}) {
        SCOPED_TRACE(model);
        const fs::path out = d / ("o_" + model);
        const auto res = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m",
                                                       (d / (model + ".h5")).string(), "-o", out.string()});
        EXPECT_NE(res.status, 0);
        EXPECT_NE((res.out + res.err).find(corvane::testing_support::with_model_file(text, (d / (model + ".h5")).string())), std::string::npos)
            << res.out << res.err;
        EXPECT_FALSE(fs::exists(out / "network.c"));
    }
}

// Masks meeting at Add / Subtract / Multiply / Average / Maximum / Minimum (AND-ed, an unmasked
// input taking no part), at a Concatenate along the features (AND-ed) or the steps (joined, all
// kept for an unmasked input, at a batch of several sequences too), a merge's mask combined again, an
// Embedding's beside an unmasked one, an unmasked input of one step broadcast by the merge;
// and masks stopping at Cropping1D, UpSampling1D and Permute (tf.keras 2's rules): the LSTM, GRU,
// SimpleRNN, Bidirectional or pooling after them, generated C and the Keras reference, against numpy;
// a combined mask nothing reads, in Keras 2 and Keras 3.
TEST(KerasMaskingCli, MasksCombineAtMergesAndStopWhereKerasDropsThem) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    const auto made = run_program("/usr/bin/python3", {(kFixtures / "make_merged_mask_models.py").string(), d.string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    // A combined mask that nothing reads needs no rule: the Keras 3 form is built too.
    const auto unread = run_program("/usr/bin/python3", {(kFixtures / "make_keras3.py").string(),
                                                         (d / "emb_add_dense_unread.h5").string(), (d / "k3_unread").string()});
    ASSERT_EQ(unread.status, 0) << unread.out << unread.err;
    fs::copy_file(d / "emb_add_dense_unread.x.npy", d / "k3_unread.x.npy");
    fs::copy_file(d / "emb_add_dense_unread.y.npy", d / "k3_unread.y.npy");
    for (const char* model :
         {"masks_add_lstm_last", "masks_subtract_gru_seq", "masks_multiply_rnn_last", "masks_average_pool",
          "masks_maximum_lstm_seq_pool", "masks_minimum_bidir_last", "masks_concat_features_gru_last",
          "masks_concat_steps_lstm_last", "masks_concat_steps_unmasked_pool", "masks_add_then_concat_lstm_last",
          "emb_add_lstm_seq", "emb_concat_steps_gru_last", "emb_concat_features_pool", "masking_crop_lstm_last",
          "masking_upsample_pool", "masking_permute_gru_last", "emb_add_dense_unread", "k3_unread",
          // A batch of several sequences (the unmasked input's ones for each); a merge broadcasting
          // an unmasked input of one step over the masked one's.
          "masks_concat_steps_unmasked_pool_batch3", "emb_concat_steps_gru_last_batch2",
          "masks_add_broadcast_lstm_last",
          // Joined along the batch: two sequences out of one sample, each with its own mask.
          "masks_concat_batch_lstm_last"}) {
        SCOPED_TRACE(model);
        const std::string m = model;
        const fs::path out = d / ("o_" + m);
        const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "--mode", "host", "-m",
                                                       (d / (m + ".h5")).string(), "-vi", (d / (m + ".x.npy")).string(),
                                                       "-o", out.string(), "-w", (d / ("w_" + m)).string()});
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        expect_both_sides_near(out, load_npy(d / (m + ".y.npy")));
    }
    // The export of a combined Embedding mask into a pooling (no recurrent layer): the ONNX model,
    // run by ONNX Runtime (validate's reference for it) and as generated C, against numpy.
    const fs::path onnx = d / "o_export";
    const auto exported = run_program(CORVANE_PROGRAM, {"export-onnx", "--target", "pelmof4", "-m",
                                                        (d / "emb_concat_features_pool.h5").string(), "-o", onnx.string()});
    ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
    fs::path model;
    for (const auto& e : fs::directory_iterator(onnx))
        if (e.path().extension() == ".onnx") model = e.path();
    ASSERT_FALSE(model.empty());
    const auto ran = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "--mode", "host", "-m", model.string(),
                                                   "-vi", (d / "emb_concat_features_pool.x.npy").string(), "-o",
                                                   (d / "o_onnx").string(), "-w", (d / "w_onnx").string()});
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    expect_both_sides_near(d / "o_onnx", load_npy(d / "emb_concat_features_pool.y.npy"));
    // Masks of 7 and 1 steps meeting at an Add: tf.keras cannot join them, refused by name.
    {
        const fs::path out = d / "o_refused_steps";
        const auto res = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m",
                                                       (d / "refused_masks_add_steps.h5").string(), "-o", out.string()});
        EXPECT_NE(res.status, 0);
        EXPECT_NE((res.out + res.err).find("NOT IMPLEMENTED: " + (d / "refused_masks_add_steps.h5").string() +
                                           ": Keras layer 'add' (Add) takes a mask of 1 step into an "
                                           "output of 7 steps (tf.keras cannot run it"),
                  std::string::npos)
            << res.out << res.err;
        EXPECT_FALSE(fs::exists(out / "network.c"));
    }
}

// Keras 3 (3.4 on) ORs the masks meeting at Add / Subtract / Average (none once an input is
// unmasked, broadcast over the steps: 7 and 1 steps meet) and at a Concatenate (an unmasked
// input's features kept; joined along the steps): the LSTM, GRU or pooling after, generated C and
// the Keras reference against numpy by those rules, in both Keras 3 forms, at batches of 1, 2 and 3,
// one on the emulated board. Multiply, Maximum and Minimum merge without their inputs' masked values
// (a masked Multiply input's masked steps 1, the product 0 where every input is masked and none
// keeps the step; Maximum / Minimum taking the other inputs' values there), read after them or
// not, three inputs, an unmasked one among them. Releases before 3.4 are refused by name.
TEST(KerasMaskingCli, Keras3MergesOrTheirInputsMasks) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    const auto made = run_program("/usr/bin/python3", {(kFixtures / "make_merged_mask_models.py").string(), d.string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    auto to_keras3 = [&](const std::string& m, const std::string& stem, const std::string& version = "3.9.2") {
        const auto r = run_program("/usr/bin/python3", {(kFixtures / "make_keras3.py").string(),
                                                        (d / ("k3src_" + m + ".h5")).string(), (d / stem).string(), version});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    };
    for (const std::string m :
         {"masks_add_lstm_last", "masks_add_same_lstm_last", "masks_average_same_pool",
          "masks_subtract_unmasked_gru_seq", "masks_concat_features_unmasked_pool",
          "masks_concat_features_same_gru_last", "masks_concat_steps_lstm_last", "emb_concat_steps_gru_last",
          "masks_add_then_concat_same_lstm_last", "masks_add_steps_lstm_last",
          "masks_concat_steps_lstm_last_batch3", "masks_add_same_lstm_last_batch2", "masks_multiply_rnn_last",
          "masks_maximum_unread", "masks_minimum_three_gru_seq", "masks_multiply_unmasked_pool",
          "masks_maximum_unmasked_lstm_last"}) {
        ASSERT_NO_FATAL_FAILURE(to_keras3(m, "k3_" + m));
        for (const std::string ext : {".keras", ".h5"}) {
            const std::string file = "k3_" + m + ext;
            SCOPED_TRACE(file);
            const fs::path out = d / ("o_" + file);
            const fs::path x = d / ("k3src_" + m + ".x.npy");
            const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "--mode", "host", "-m",
                                                           (d / file).string(), "-vi", x.string(), "-o", out.string(),
                                                           "-w", (d / ("w_" + file)).string()});
            ASSERT_EQ(res.status, 0) << res.out << res.err;
            expect_both_sides_near(out, load_npy(d / ("k3src_" + m + ".y.npy")));
        }
    }
    // One on the emulated Cortex-M4 board.
    if (run_program("/bin/sh", {"-c", "command -v qemu-system-arm && command -v arm-none-eabi-gcc"}).status == 0) {
        const fs::path out = d / "o_target";
        const auto res = run_program(CORVANE_PROGRAM,
                                     {"validate", "--target", "pelmof4", "--mode", "target", "-m",
                                      (d / "k3_masks_concat_features_same_gru_last.keras").string(), "-vi",
                                      (d / "k3src_masks_concat_features_same_gru_last.x.npy").string(), "-o",
                                      out.string(), "-w", (d / "w_target").string()});
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        expect_both_sides_near(out, load_npy(d / "k3src_masks_concat_features_same_gru_last.y.npy"));
    }
    // Refused by name: an Add of masks saved by Keras 3.3 (releases before 3.4 combine them otherwise).
    ASSERT_NO_FATAL_FAILURE(to_keras3("masks_add_lstm_last", "k33_add", "3.3.3"));
    for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
             {"k33_add.keras", "NOT IMPLEMENTED: Keras layer 'add' (Add) takes a mask in a model of Keras '3.3.3' "
                               "(Keras 3 releases before 3.4"},
             {"k33_add.h5", "NOT IMPLEMENTED: Keras layer 'add' (Add) takes a mask in a model of Keras '3.3.3'"}}) {
        SCOPED_TRACE(file);
        const fs::path out = d / ("o_" + file);
        const auto res = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m", (d / file).string(),
                                                       "-o", out.string()});
        EXPECT_NE(res.status, 0);
        EXPECT_NE((res.out + res.err).find(corvane::testing_support::with_model_file(text, (d / file).string())), std::string::npos)
            << res.out << res.err;
        EXPECT_FALSE(fs::exists(out / "network.c"));
    }
}

// A masked LSTM, GRU or SimpleRNN given initial states that gives its states (return_state, every
// tensor an output), its last output or its sequence, forwards or backwards: where every step of a
// sample is masked Keras gives zeros as the output but the initial states as the states; each
// tensor, generated C and the Keras reference, against numpy, in the Keras 2 .h5 and Keras 3 .keras.
TEST(KerasMaskingCli, MaskedLayersGiveTheirInitialStatesWhereEveryStepIsMasked) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    ASSERT_NO_FATAL_FAILURE(make_fixtures(d, "make_masked_rnn_models.py",
                                          {"masked_lstm_initial_return_state", "masked_gru_initial_return_state"}));
    for (const auto& [file, m] : std::vector<std::pair<std::string, std::string>>{
             {"masked_lstm_initial_return_state.h5", "masked_lstm_initial_return_state"},
             {"masked_lstm_seq_initial_return_state.h5", "masked_lstm_seq_initial_return_state"},
             {"masked_gru_initial_return_state.h5", "masked_gru_initial_return_state"},
             {"masked_gru_back_seq_initial_return_state.h5", "masked_gru_back_seq_initial_return_state"},
             {"masked_rnn_initial_return_state.h5", "masked_rnn_initial_return_state"},
             {"k3_masked_lstm_initial_return_state.keras", "masked_lstm_initial_return_state"},
             {"k3_masked_gru_initial_return_state.keras", "masked_gru_initial_return_state"}}) {
        SCOPED_TRACE(file);
        const fs::path out = d / ("o_" + file);
        const bool lstm = fs::exists(d / (m + ".c0.npy"));
        ASSERT_TRUE(fs::exists(d / (m + ".h0.npy")));
        // Every tensor is an output: the sequence or last output, h, and an LSTM's c.
        ASSERT_TRUE(fs::exists(d / fmt::format("{}.y{}.npy", m, lstm ? 2 : 1)));
        ASSERT_NO_FATAL_FAILURE(validate_with_states(d, file, m, {"h0", "c0"}, out));
        expect_every_output_near(d, m, out);
    }
}

// A Bidirectional given initial states (the forward layer's, then the backward layer's) and an RNN
// of stacked cells given them (each cell's in cell order), masked or not, forwards or backwards,
// LSTM / GRU / SimpleRNN, sequences or last outputs: each direction and each cell starts from its
// own states, generated C and the Keras reference against numpy, in the Keras 2 .h5 and (the
// Bidirectional) both Keras 3 forms, and the ONNX export in ONNX Runtime.
TEST(KerasMaskingCli, BidirectionalAndStackedLayersStartFromTheirOwnInitialStates) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    ASSERT_NO_FATAL_FAILURE(make_fixtures(d, "make_masked_rnn_models.py",
                                          {"bidir_lstm_initial_state", "masked_bidir_gru_initial_state"}));
    for (const auto& [file, m] : std::vector<std::pair<std::string, std::string>>{
             {"bidir_lstm_initial_state.h5", "bidir_lstm_initial_state"},
             {"masked_bidir_gru_initial_state.h5", "masked_bidir_gru_initial_state"},
             {"masked_bidir_lstm_seq_initial_state.h5", "masked_bidir_lstm_seq_initial_state"},
             {"masked_bidir_rnn_initial_state.h5", "masked_bidir_rnn_initial_state"},
             {"k3_bidir_lstm_initial_state.keras", "bidir_lstm_initial_state"},
             {"k3_bidir_lstm_initial_state.h5", "bidir_lstm_initial_state"},
             {"k3_masked_bidir_gru_initial_state.keras", "masked_bidir_gru_initial_state"},
             {"stacked_initial_state.h5", "stacked_initial_state"},
             {"masked_stacked_initial_state_seq.h5", "masked_stacked_initial_state_seq"},
             {"masked_stacked_back_initial_state.h5", "masked_stacked_back_initial_state"}}) {
        SCOPED_TRACE(file);
        const fs::path out = d / ("o_" + file);
        ASSERT_NO_FATAL_FAILURE(
            validate_with_states(d, file, m, {"fh", "fc", "bh", "bc", "s0", "s1", "s2", "s3"}, out));
        expect_both_sides_near(out, load_npy(d / (m + ".y.npy")));
    }
    // Stateful stacked cells given initial states in a Keras 2 model, each sample a run in order:
    // tf.keras starts them all from the given states while the kept states of all of them are
    // zero, all from their kept ones once any is nonzero (the masked one's first cell from its kept
    // zeros after an all-masked first run, the other cells' kept states being nonzero).
    for (const std::string m : {"stateful_stacked_initial_state", "masked_stateful_stacked_initial_state"}) {
        SCOPED_TRACE(m);
        const fs::path out = d / ("o_keras2_" + m);
        ASSERT_NO_FATAL_FAILURE(validate_with_states(d, m + ".h5", m, {"s0", "s1", "s2", "s3"}, out));
        expect_both_sides_near(out, load_npy(d / (m + ".keras2.y.npy")));
    }
    // The ONNX export: each direction's node (a masked one's Scan) from its own states; the
    // stateful stacked cells' each from its kept states where any cell's kept state (the graph's
    // state inputs, carried from run to run) is nonzero.
    const std::string runner = onnx_runner();
    if (runner.empty()) GTEST_SKIP() << "no onnx_runner.js";
    for (const std::string m : {"stateful_stacked_initial_state", "masked_stateful_stacked_initial_state"})
        expect_export_near(d, m + ".h5", m, runner, "keras2.y");
    for (const auto& [file, m] : std::vector<std::pair<std::string, std::string>>{
             {"bidir_lstm_initial_state.h5", "bidir_lstm_initial_state"},
             {"k3_masked_bidir_gru_initial_state.keras", "masked_bidir_gru_initial_state"},
             {"masked_bidir_lstm_seq_initial_state.h5", "masked_bidir_lstm_seq_initial_state"},
             {"masked_bidir_rnn_initial_state.h5", "masked_bidir_rnn_initial_state"},
             {"masked_stacked_initial_state_seq.h5", "masked_stacked_initial_state_seq"},
             {"masked_stacked_back_initial_state.h5", "masked_stacked_back_initial_state"}})
        expect_export_near(d, file, m, runner);
}

// A Bidirectional giving its states (return_state, every tensor an output): its output (both
// without a merge; concat / sum / mul / ave), then the forward layer's h (and c), then the
// backward layer's, as Keras orders them; masked or not, given initial states or not (a masked
// one keeps its initial states where every step of a sample is masked), LSTM / GRU / SimpleRNN:
// every tensor, generated C and the Keras reference against numpy, in the Keras 2 .h5 and both
// Keras 3 forms, and the ONNX export in ONNX Runtime.
TEST(KerasMaskingCli, BidirectionalLayersGiveTheirStatesInKerasOrder) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    ASSERT_NO_FATAL_FAILURE(make_fixtures(d, "make_masked_rnn_models.py",
                                          {"masked_bidir_lstm_seq_return_state", "masked_bidir_gru_return_state"}));
    const std::vector<std::pair<std::string, std::string>> models = {
        {"bidir_lstm_return_state.h5", "bidir_lstm_return_state"},
        {"masked_bidir_lstm_seq_return_state.h5", "masked_bidir_lstm_seq_return_state"},
        {"masked_bidir_gru_return_state.h5", "masked_bidir_gru_return_state"},
        {"masked_bidir_rnn_seq_return_state.h5", "masked_bidir_rnn_seq_return_state"},
        {"bidir_gru_seq_return_state.h5", "bidir_gru_seq_return_state"},
        {"k3_masked_bidir_lstm_seq_return_state.keras", "masked_bidir_lstm_seq_return_state"},
        {"k3_masked_bidir_gru_return_state.keras", "masked_bidir_gru_return_state"},
        {"k3_masked_bidir_gru_return_state.h5", "masked_bidir_gru_return_state"}};
    for (const auto& [file, m] : models) {
        SCOPED_TRACE(file);
        const fs::path out = d / ("o_" + file);
        // Without a merge two outputs come first; an LSTM's sides give h and c each.
        ASSERT_TRUE(fs::exists(d / fmt::format("{}.y2.npy", m)));
        ASSERT_NO_FATAL_FAILURE(validate_with_states(d, file, m, {"fh", "fc", "bh", "bc"}, out));
        expect_every_output_near(d, m, out);
    }
    const std::string runner = onnx_runner();
    if (runner.empty()) GTEST_SKIP() << "no onnx_runner.js";
    for (const auto& [file, m] : models)
        if (!file.ends_with(".h5") || !file.starts_with("k3_")) expect_export_near(d, file, m, runner);
}

// Keras 2 time-major layers taking a mask, which tf.keras gives steps first as their input (a
// Masking's, an Embedding's), over one sequence or a batch of several, forwards or backwards, with initial states and return_state too (an
// all-masked sample keeping its initial states): every tensor, generated C and the Keras
// reference, against numpy.
TEST(KerasMaskingCli, TimeMajorLayersTakeTheirMaskStepsFirst) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    ASSERT_NO_FATAL_FAILURE(make_fixtures(d, "make_masked_rnn_models.py"));
    // Over a batch of several sequences too (the mask (steps, batch), each sequence its own pattern).
    for (const std::string m : {"time_major_masking_lstm_seq", "time_major_masking_gru_back_last",
                                "time_major_embedding_rnn_seq", "time_major_masked_lstm_initial_return_state",
                                "time_major_masking_lstm_seq_batch3", "time_major_embedding_gru_back_last_batch2",
                                "time_major_masking_rnn_last_batch2", "time_major_masking_gru_seq_batch2",
                                "time_major_embedding_rnn_back_seq_batch3",
                                "time_major_stateful_masked_lstm_back_return_state"}) {
        SCOPED_TRACE(m);
        const fs::path out = d / ("o_" + m);
        ASSERT_NO_FATAL_FAILURE(validate_with_states(d, m + ".h5", m, {"h0", "c0"}, out));
        expect_every_output_near(d, m, out);
        if (const std::string runner = onnx_runner(); !runner.empty()) expect_export_near(d, m + ".h5", m, runner);
    }
}

// A Bidirectional of Keras 2 time-major layers giving their sequences: the backward one comes back
// in time order along its steps (axis 0), over one sequence or a batch of two; generated C and the
// Keras reference against numpy, and the ONNX export in ONNX Runtime.
TEST(KerasMaskingCli, TimeMajorBidirectionalSequencesComeBackInTimeOrder) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    ASSERT_NO_FATAL_FAILURE(make_fixtures(d, "make_masked_rnn_models.py"));
    const std::string runner = onnx_runner();
    // Their last outputs too, joined along the units (the export wrote one of them with an axis too many).
    for (const std::string m : {"time_major_bidir_lstm_seq", "time_major_bidir_gru_seq_batch2", "time_major_bidir_gru_last"}) {
        SCOPED_TRACE(m);
        const fs::path out = d / ("o_" + m);
        ASSERT_NO_FATAL_FAILURE(validate_with_states(d, m + ".h5", m, {}, out));
        expect_every_output_near(d, m, out);
        if (!runner.empty()) expect_export_near(d, m + ".h5", m, runner);
    }
}

// A Bidirectional of Keras 2 time-major layers taking a mask (a Masking's, an Embedding's), which
// both sides read steps first as their input: over one sequence or a batch of several, sequences
// (zeros at the masked steps) and last outputs, merged by concat / sum / ave; generated C and the
// Keras reference against numpy, and the ONNX export in ONNX Runtime.
TEST(KerasMaskingCli, MaskedTimeMajorBidirectionalMatchesNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    ASSERT_NO_FATAL_FAILURE(make_fixtures(d, "make_masked_rnn_models.py"));
    const std::string runner = onnx_runner();
    for (const std::string m : {"time_major_masked_bidir_lstm_seq", "time_major_masked_bidir_gru_seq_batch3",
                                "time_major_masked_bidir_rnn_last_batch2", "time_major_masked_bidir_lstm_last"}) {
        SCOPED_TRACE(m);
        const fs::path out = d / ("o_" + m);
        ASSERT_NO_FATAL_FAILURE(validate_with_states(d, m + ".h5", m, {}, out));
        expect_every_output_near(d, m, out);
        if (!runner.empty()) expect_export_near(d, m + ".h5", m, runner);
    }
}

// The ONNX export of masked models: the Embedding's and the Masking layer's masks computed in the
// graph, each masked recurrent layer a Scan over the steps that keeps its states at the masked
// ones, LSTM / GRU / SimpleRNN, forwards and backwards, stacked, Bidirectional, sequences, last
// outputs and return_state, the pooling averaging the kept steps, masks combined at merges, beside
// 1-D poolings and convolutions, stateful layers carrying their states from run to run; ONNX
// Runtime's outputs against numpy's.
TEST(KerasMaskingCli, MaskedModelsExportToOnnxAndRunInOnnxRuntimeAsNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    const std::string runner = onnx_runner();
    if (runner.empty()) GTEST_SKIP() << "no onnx_runner.js";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    for (const char* script : {"make_masked_rnn_models.py", "make_merged_mask_models.py"}) {
        const auto made = run_program("/usr/bin/python3", {(kFixtures / script).string(), d.string()});
        ASSERT_EQ(made.status, 0) << made.out << made.err;
    }
    for (const std::string m :
         {"lstm_last", "lstm_seq", "gru_seq", "rnn_seq", "lstm_back_seq", "gru_back_last", "stacked_lstm_gru",
          "dropout_rnn_dense", "masking_rnn_seq", "masking_lstm_last", "bidir_lstm_seq_concat", "bidir_gru_last_sum",
          "lstm_seq_pool", "gru_back_seq_pool", "masking_pool", "td_dense_lstm_seq", "masking_td_relu_gru",
          "stacked_back_last", "masking_stacked_back_seq", "masked_lstm_initial_return_state",
          "masked_lstm_seq_initial_return_state", "masked_gru_back_seq_initial_return_state",
          "masked_rnn_initial_return_state", "masks_add_lstm_last", "masks_concat_steps_lstm_last",
          "masks_concat_features_gru_last", "masks_minimum_bidir_last", "masks_subtract_gru_seq",
          "emb_concat_steps_gru_last", "masking_crop_lstm_last", "masks_add_broadcast_lstm_last",
          "masks_concat_batch_lstm_last",
          // A masked with an unmasked input joined along the steps at a batch above one: the
          // unmasked one's ones for each sequence.
          "masks_concat_steps_unmasked_pool_batch3", "emb_concat_steps_gru_last_batch2",
          // Beside a 1-D pooling or convolution, whose part is exported channel first: the sequence
          // comes in and goes out with the features ahead of the steps.
          "gru_seq_maxpool", "maxpool_gru_pool", "masking_conv_lstm"})
        expect_export_near(d, m + ".h5", m, runner);
    // Stateful layers: their kept states go out of one run and into the next, each sample a run
    // of its own in order, as numpy carries them; given initial states too (a Keras 2 model: the
    // kept ones once any is nonzero, else the given ones, which differs from Keras 3's rule).
    // Unmasked ones behind a Conv1D (which drops the mask) and an LSTM over a fixed batch of two,
    // a state for each sequence, three runs.
    const auto made = run_program("/usr/bin/python3", {(kFixtures / "make_lstm_model.py").string(),
                                                       (d / "lstm_stateful_b2.h5").string(),
                                                       (d / "lstm_stateful_b2.x.npy").string(),
                                                       (d / "lstm_stateful_b2.y.npy").string(), "sequences", "sigmoid",
                                                       "stateful"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    for (const std::string m : {"stateful_lstm_last", "stateful_gru_back_seq", "masking_stateful_rnn_last",
                                "conv_stateful_lstm_seq", "conv_stateful_gru_back_last", "lstm_stateful_b2"})
        expect_export_near(d, m + ".h5", m, runner);
    // Masked ones giving their states, with their sequence or without it, given initial states or
    // not: a sample whose steps are all masked gives the states it started from.
    for (const std::string m :
         {"stateful_lstm_initial_state", "stateful_gru_initial_state", "stateful_masked_lstm_seq_return_state",
          "stateful_masked_gru_seq_return_state", "stateful_masked_rnn_back_seq_return_state",
          "stateful_masked_gru_seq_return_state_kept", "stateful_masked_lstm_return_state",
          "stateful_masked_gru_back_return_state", "stateful_masked_lstm_back_return_state_kept",
          "stateful_masked_rnn_return_state_kept"})
        expect_export_near(d, m + ".h5", m, runner, "keras2.y");
}

}  // namespace unity_test_e2e_keras_masking
