// Keras Attention, AdditiveAttention and TimeDistributed(Softmax) models of
// make_attention_models.py: dot, concat and additive scores, a scale, a key of its own, causal
// masking, the attention weights as a second output, the query and value masks of an Embedding's
// mask_zero or a Masking layer upstream, or given in the call (mask=[...]), the output's query
// mask read by a pooling after it; the generated C and validate's Keras reference against the
// generator's numpy formulas of Keras' semantics, in the Keras 2 .h5 and Keras 3 .keras forms; the
// ONNX export against the same numbers under ONNX Runtime.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "e2e/cached_onnx_runs.hpp"
#include "e2e/max_abs.hpp"
#include "e2e/onnx_model_runs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"

namespace unity_test_e2e_keras_attention {

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing_support::have_h5py;
using corvane::testing_support::max_abs;
using corvane::testing_support::run_program;

namespace {

const fs::path kFixtures = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras";

// The fixtures, written once for the program (removed at its end).
fs::path models() {
    static corvane::testing_support::TempDir dir;
    static const bool made = [] {
        const auto res = run_program("/usr/bin/python3", {(kFixtures / "make_attention_models.py").string(),
                                                          dir.path().string()});
        EXPECT_EQ(res.status, 0) << res.out << res.err;
        return res.status == 0;
    }();
    (void)made;
    return dir.path();
}

// The inputs of model `stem`: stem.x0.npy, stem.x1.npy, ...
std::vector<fs::path> inputs_of(const std::string& stem) {
    std::vector<fs::path> xs;
    for (int k = 0; fs::exists(models() / (stem + ".x" + std::to_string(k) + ".npy")); ++k)
        xs.push_back(models() / (stem + ".x" + std::to_string(k) + ".npy"));
    return xs;
}

// validate host of `file` on the inputs of model `data`: each output k of both the generated code and
// the Keras reference within 2e-6 of the numpy expectation `want`.y.npy (`want`.y<k>.npy after it).
void expect_validate_matches(const std::string& file, const std::string& data, const std::string& want,
                             const std::string& mode = "host") {
    const fs::path out = models() / ("o_" + mode + "_" + file);
    std::vector<std::string> args = {"validate", "--target", "pelmof4", "--mode", mode, "-m", (models() / file).string(),
                                      "-vi"};
    for (const fs::path& x : inputs_of(data)) args.push_back(x.string());
    for (const std::string& a :
         {std::string("-o"), out.string(), std::string("-w"), (models() / ("w_" + mode + "_" + file)).string()})
        args.push_back(a);
    const auto res = run_program(CORVANE_PROGRAM, args);
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    ASSERT_TRUE(fs::exists(models() / (want + ".y.npy"))) << want;
    for (int k = 0;; ++k) {
        const fs::path expected = models() / (want + ".y" + (k == 0 ? std::string() : std::to_string(k)) + ".npy");
        if (!fs::exists(expected)) break;
        const NdArray e = load_npy(expected);
        for (const std::string side : {"c_outputs_", "m_outputs_"}) {
            SCOPED_TRACE(side + std::to_string(k + 1));
            const NdArray got = load_npz_member(out / "network_val_io.npz", side + std::to_string(k + 1));
            ASSERT_EQ(got.size(), e.size());
            EXPECT_LE(max_abs(got, e), 2e-6);
        }
    }
}

// export-onnx of `file` under ONNX Runtime, fed the first sample of model `data`'s input (named
// `input`; `batched`: each sample the model's whole fixed batch): within 2e-6 of the first of
// `want`.y.npy.
void expect_export_matches(const std::string& file, const std::string& data, const std::string& want,
                           const std::string& input, bool batched) {
    const fs::path out = models() / ("x_" + file);
    const auto res = run_program(CORVANE_PROGRAM,
                                 {"export-onnx", "--target", "pelmof4", "-m", (models() / file).string(), "-o", out.string()});
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    fs::path model;
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().extension() == ".onnx") model = e.path();
    ASSERT_FALSE(model.empty());
    const NdArray x = load_npy(models() / (data + ".x0.npy"));
    const NdArray first = x.take({0}, 0);
    const NamedArrays got = corvane::testing_support::cached_onnx_run(
        model, {{input, batched ? first.reshape(NdShape(x.shape().begin() + 1, x.shape().end())) : first}});
    ASSERT_EQ(got.size(), 1u);
    const NdArray e = load_npy(models() / (want + ".y.npy")).take({0}, 0);
    ASSERT_EQ(got[0].second.size(), e.size());
    EXPECT_LE(max_abs(got[0].second, e), 2e-6);
}

}  // namespace

// Unmasked and masked Attention / AdditiveAttention, each in both file forms; the mask given in the
// call in the Keras 3 form only (tf.keras 2 takes a boolean tensor there, which no Input here gives).
TEST(KerasAttentionCli, AttentionLayersMatchNumpyInBothFileForms) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    for (const char* m : {"attn_dot", "attn_scale_causal_scores", "attn_concat_key", "additive", "emb_self_attn",
                          "two_emb_additive_causal_pool", "masking_attn_pool"})
        for (const std::string& file : {std::string(m) + ".h5", std::string("k3_") + m + ".keras"}) {
            SCOPED_TRACE(file);
            expect_validate_matches(file, m, m);
        }
    SCOPED_TRACE("k3_given_mask_pool.keras");
    expect_validate_matches("k3_given_mask_pool.keras", "given_mask_pool", "given_mask_pool");
}

// Attention and AdditiveAttention over (batch, groups, steps, features) and a 5-D input, batched over
// the axes before the steps: dot scores with a scale, a key of its own and the weights (tf.keras 2
// only: Keras 3 cannot run dot scores at rank 4), causal concat scores, additive scores.
TEST(KerasAttentionCli, AttentionOverMoreAxesMatchesNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    for (const auto& [file, m] : std::vector<std::pair<std::string, std::string>>{
             {"attn_groups_dot_scores.h5", "attn_groups_dot_scores"},
             {"attn_groups_concat_causal.h5", "attn_groups_concat_causal"},
             {"k3_attn_groups_concat_causal.keras", "attn_groups_concat_causal"},
             {"additive_5d.h5", "additive_5d"},
             {"k3_additive_5d.keras", "additive_5d"}}) {
        SCOPED_TRACE(file);
        expect_validate_matches(file, m, m);
    }
}

// MultiHeadAttention: self-attention; an Embedding's mask with use_causal_mask and the weights as a
// second output (masked query steps' rows: the even softmax in tf.keras 2 and in Keras 3 before 3.10,
// zeros in Keras 3.10, each its own expectation); a key of its own without biases; query / value masks and an attention_mask given in
// the call (Keras 3), the query mask on to a pooling.
TEST(KerasAttentionCli, MultiHeadAttentionMatchesNumpyInBothFileForms) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    for (const char* m : {"mha_self", "mha_emb_causal_scores", "mha_key_nobias"})
        for (const std::string& file : {std::string(m) + ".h5", std::string("k3_") + m + ".keras"}) {
            SCOPED_TRACE(file);
            // Keras 3's own expectation where it computes another result.
            const std::string own = file.substr(0, file.rfind('.'));
            expect_validate_matches(file, m, fs::exists(models() / (own + ".y.npy")) ? own : std::string(m));
        }
    {
        SCOPED_TRACE("k310_mha_emb_causal_scores.keras");
        expect_validate_matches("k310_mha_emb_causal_scores.keras", "mha_emb_causal_scores", "k310_mha_emb_causal_scores");
    }
    SCOPED_TRACE("k3_mha_given_masks_pool.keras");
    expect_validate_matches("k3_mha_given_masks_pool.keras", "mha_given_masks_pool", "mha_given_masks_pool");
}

// MultiHeadAttention over other axes, each checked against Keras' einsum equations written out in
// numpy: (rows, columns, features) attended jointly (the default axes) with the weights (batch,
// heads, rows, columns, rows', columns'); attention_axes [2] and [-3] (each row over the value's columns)
// with value_dim apart from key_dim and output_shape [2, 3]; attention_axes [1] (each column over
// the rows) with a key of its own and the weights; a 5-D input over axes [1, 3]; output_shape
// [2, 3] over (steps, features); attention_axes [-2], the heads of the projected tensor (each
// place's heads attend to each other); a fixed batch of two (its products once ran as one matrix
// and failed at run time).
TEST(KerasAttentionCli, MultiHeadAttentionOverOtherAxesMatchesNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    for (const char* m : {"mha_grid_self_scores", "mha_rows_axis2_out23", "mha_rows_axis_minus3", "mha_columns_axis1_scores",
                          "mha_5d_axes13_scores", "mha_output_shape_23", "mha_heads_axis_scores"})
        for (const std::string& file : {std::string(m) + ".h5", std::string("k3_") + m + ".keras"}) {
            SCOPED_TRACE(file);
            expect_validate_matches(file, m, m);
        }
    SCOPED_TRACE("mha_batch2.h5");
    expect_validate_matches("mha_batch2.h5", "mha_batch2", "mha_batch2");
    // Keras 3.13 counts a negative axis on the input: [-2] there is [2] (it once ran as the heads).
    SCOPED_TRACE("k313_mha_rows_axis_minus2.keras");
    expect_validate_matches("k313_mha_rows_axis_minus2.keras", "mha_rows_axis2_out23", "mha_rows_axis2_out23");
    // The heads axis alone, -1 there: each place's heads attend to each other (as -2 of older files).
    SCOPED_TRACE("k313_mha_heads_axis_scores.keras");
    expect_validate_matches("k313_mha_heads_axis_scores.keras", "mha_heads_axis_scores", "mha_heads_axis_scores");
}

// MultiHeadAttention's use_gate and sliding_window (later Keras 3 releases) against numpy: gated
// self-attention (the gate's arrays listed after the key's in the .h5 form, in their own group in
// the archive), gated with a key of its own and no biases, gated over (rows, columns, features)
// with the weights; a window of 2 with the causal mask and the weights, a window of 3 between 5
// query and 6 value steps; one target row (their ONNX export: below).
TEST(KerasAttentionCli, MultiHeadAttentionGateAndSlidingWindowMatchNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    for (const char* m :
         {"mha_gate", "mha_gate_key_nobias", "mha_grid_gate_scores", "mha_window_causal_scores", "mha_window_cross"})
        for (const std::string& file : {std::string(m) + ".h5", std::string("k3_") + m + ".keras"}) {
            SCOPED_TRACE(file);
            expect_validate_matches(file, m, m);
        }
    // A layer named "gate" holds no gate's arrays (the name is the layer's, not its projection's).
    SCOPED_TRACE("mha_named_gate.h5");
    expect_validate_matches("mha_named_gate.h5", "mha_named_gate", "mha_named_gate");
    if (run_program("/bin/sh", {"-c", "command -v qemu-system-arm && command -v arm-none-eabi-gcc"}).status == 0) {
        SCOPED_TRACE("target");
        expect_validate_matches("k3_mha_gate.keras", "mha_gate", "mha_gate", "target");
    }
}

// A TimeDistributed Softmax given an Embedding's mask: tf.keras 2 adds it along the features (as
// many as the steps here), Keras 3 masks each step's row (the even softmax before 3.10, zeros
// from 3.10 on); with other steps than
// features Keras 3 runs it and tf.keras 2 cannot (refused by name, nothing written).
TEST(KerasAttentionCli, MaskedTimeDistributedSoftmaxFollowsEachKeras) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    {
        SCOPED_TRACE("td_softmax.h5");
        expect_validate_matches("td_softmax.h5", "td_softmax", "td_softmax");
    }
    for (const char* m : {"td_softmax", "td_softmax_4"})
        for (const std::string form : {"k3_", "k310_"}) {
            SCOPED_TRACE(form + m);
            expect_validate_matches(form + m + ".keras", m, form + m);
        }
    const fs::path out = models() / "o_refused_td";
    const auto res = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m",
                                                   (models() / "td_softmax_4.h5").string(), "-o", out.string()});
    EXPECT_NE(res.status, 0);
    EXPECT_NE((res.out + res.err)
                  .find("NOT IMPLEMENTED: " + (models() / "td_softmax_4.h5").string() +
                        ": Keras layer 'td' (TimeDistributed Softmax) takes a mask of 5 steps a batch "
                        "over 4 features: tf.keras 2 adds the mask along the features and runs it only where the two "
                        "are equal"),
              std::string::npos)
        << res.out << res.err;
    EXPECT_FALSE(fs::exists(out / "network.c"));
}

// A masked Attention / AdditiveAttention of a Keras 2 model over (batch, groups..., steps, features)
// (an Embedding of (groups..., steps) ids): tf.keras 2 expands the value mask to (batch, ..., 1, Tv)
// and the query mask to (batch, ..., Tq, 1), each group its own masked attention (dot with a
// scale and its weights; additive, causal, of two masks); generated C and the Keras reference
// against numpy.
TEST(KerasAttentionCli, MaskedAttentionOverGroupsFollowsTfKeras2) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    for (const std::string m : {"attn_groups_emb_mask_scores", "additive_groups_two_masks_causal"}) {
        SCOPED_TRACE(m);
        expect_validate_matches(m + ".h5", m, m);
    }
}

// A masked MultiHeadAttention over (rows, steps, features) with attention_axes [2] (an Embedding of
// (rows, steps) ids): Keras expands the and of its masks to (batch, rows, 1, Tq, Tv), each row its
// own masked attention (a row masked whole the even softmax, zeros from Keras 3.10 on); output and
// weights of the .h5, Keras 3.9.2 and 3.10 forms, generated C and the reference against numpy.
TEST(KerasAttentionCli, MaskedMultiHeadAttentionOverRowsMatchesNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    for (const auto& [file, want] : std::vector<std::pair<std::string, std::string>>{
             {"mha_rows_emb_mask_scores.h5", "mha_rows_emb_mask_scores"},
             {"k3_mha_rows_emb_mask_scores.keras", "mha_rows_emb_mask_scores"},
             {"k310_mha_rows_emb_mask_scores.keras", "k310_mha_rows_emb_mask_scores"}}) {
        SCOPED_TRACE(file);
        expect_validate_matches(file, "mha_rows_emb_mask_scores", want);
    }
}

// A masked TimeDistributed Softmax at a fixed batch above one, over rank-4 inputs (an Embedding of
// (batch, steps, a) ids, its mask (batch, steps, a)) and over another axis, as each Keras
// broadcasts the mask: tf.keras 2 against the (batch * steps, ...) rows, Keras 3 against each
// step's (batch, ...) slice (3.9.2 and 3.10); the generated C and the Keras reference against the
// generator's numpy, two batches each, and the ONNX export of the first batch under ONNX Runtime.
// Where that Keras cannot broadcast it it stops by name.
TEST(KerasAttentionCli, MaskedTimeDistributedSoftmaxOverMoreAxesAndBatches) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    std::vector<std::pair<std::string, std::string>> built = {
        {"td_softmax_rank4.h5", "td_softmax_rank4"},
        {"td_softmax_rank4_axis1.h5", "td_softmax_rank4_axis1"},
        {"td_softmax_batch2_k2.h5", "td_softmax_batch2_k2"},
        // Unmasked over the wrapped layer's axis 1 (the model's 2), in both forms.
        {"td_softmax_plain_axis1.h5", "td_softmax_plain_axis1"},
        {"k3_td_softmax_plain_axis1.keras", "td_softmax_plain_axis1"}};
    for (const std::string m : {"td_softmax_batch4", "td_softmax_rank4", "td_softmax_rank4_axis1", "td_softmax_rank4_batch3"})
        for (const std::string form : {"k3_", "k310_"}) built.emplace_back(form + m + ".keras", m);
    const bool onnx = !corvane::testing_support::onnx_runs::runner_missing();
    for (const auto& [file, data] : built) {
        SCOPED_TRACE(file);
        const std::string want = file.substr(0, file.find('.'));
        expect_validate_matches(file, data, want);
        if (onnx) expect_export_matches(file, data, want, data.find("plain") != std::string::npos ? "x" : "ids", true);
    }
    for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
             {"td_softmax_batch4.h5",
              "NOT IMPLEMENTED: Keras layer 'td' (TimeDistributed Softmax) takes a mask of 20 steps a batch over 4 "
              "features: tf.keras 2 adds the mask along the features and runs it only where the two are equal"},
             {"td_softmax_rank4_batch3.h5",
              "NOT IMPLEMENTED: Keras layer 'td' (TimeDistributed Softmax) takes a mask whose batch * steps of size 12 "
              "adds along an axis of size 3 of its layer's input (tf.keras 2 cannot run it)"}}) {
        SCOPED_TRACE(file);
        const fs::path out = models() / ("o_refused_" + file);
        const auto res = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m",
                                                       (models() / file).string(), "-o", out.string()});
        EXPECT_NE(res.status, 0);
        EXPECT_NE((res.out + res.err).find(corvane::testing_support::with_model_file(text, (models() / file).string())), std::string::npos)
            << res.out << res.err;
        EXPECT_FALSE(fs::exists(out / "network.c"));
    }
}

// A TimeDistributed Softmax over the wrapped layer's axis 0 or several axes, unmasked and masked:
// tf.keras 2 runs the layer once on the (batch * steps, ...) rows (its axis 0 the batch with the
// steps), Keras 3 on each step's (batch, ...) slice (its axis 0 the batch: ones at a batch of
// one); several axes are one softmax over all (contiguous, out of order, apart, with the batch of
// a fixed batch above one), as is a plain Softmax over a list of axes. The generated C and the
// Keras reference against the generator's numpy, the .h5 and Keras 3 forms; one model on the
// emulated Cortex-M4 too, and the ONNX export of some under ONNX Runtime.
TEST(KerasAttentionCli, TimeDistributedSoftmaxOverAxisZeroAndSeveralAxesFollowsEachKeras) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    std::vector<std::pair<std::string, std::string>> built;
    for (const std::string m : {"td_softmax_plain_axis0", "td_softmax_plain_axis0_batch2", "td_softmax_plain_axes12",
                                "td_softmax_plain_axes_m1_1", "td_softmax_plain_axes13", "td_softmax_plain_axes02_batch2"}) {
        built.emplace_back(m + ".h5", m);
        built.emplace_back("k3_" + m + ".keras", m);
    }
    // A plain Softmax over a list of axes once stopped with an internal error.
    for (const std::string m : {"softmax_axes12", "softmax_axes_m1_1", "softmax_axes02_batch2"}) {
        built.emplace_back(m + ".h5", m);
        built.emplace_back("k3_" + m + ".keras", m);
    }
    for (const std::string m : {"td_softmax_axis0", "td_softmax_rank4_axes12"}) built.emplace_back(m + ".h5", m);
    for (const std::string m : {"td_softmax_axis0", "td_softmax_rank4_axes12", "td_softmax_rank4_batch3_axes0m1"})
        for (const std::string form : {"k3_", "k310_"}) built.emplace_back(form + m + ".keras", m);
    for (const auto& [file, data] : built) {
        SCOPED_TRACE(file);
        expect_validate_matches(file, data, file.substr(0, file.find('.')));
    }
    // The ONNX export (the axes moved, merged and put back, the batch among them) under ONNX
    // Runtime, on the first sample.
    if (!corvane::testing_support::onnx_runs::runner_missing())
        for (const auto& [file, data, input, batched] :
             std::vector<std::tuple<std::string, std::string, std::string, bool>>{
                 {"td_softmax_plain_axes13.h5", "td_softmax_plain_axes13", "x", false},
                 {"td_softmax_plain_axes02_batch2.h5", "td_softmax_plain_axes02_batch2", "x", true},
                 {"td_softmax_plain_axis0.h5", "td_softmax_plain_axis0", "x", false},
                 {"k3_td_softmax_plain_axis0.keras", "td_softmax_plain_axis0", "x", false},
                 {"k3_td_softmax_rank4_batch3_axes0m1.keras", "td_softmax_rank4_batch3_axes0m1", "ids", true}}) {
            SCOPED_TRACE("export-onnx " + file);
            expect_export_matches(file, data, file.substr(0, file.find('.')), input, batched);
        }
    if (run_program("/bin/sh", {"-c", "command -v qemu-system-arm && command -v arm-none-eabi-gcc"}).status == 0) {
        SCOPED_TRACE("target");
        expect_validate_matches("td_softmax_plain_axes13.h5", "td_softmax_plain_axes13", "td_softmax_plain_axes13",
                                "target");
    }
}

// Forms not built stop by name, nothing written: a causal MultiHeadAttention over (rows, columns,
// features) (Keras broadcasts its steps mask against the joint scores), and a sliding window there,
// attention axis -2 (Keras counts a negative one on the projected tensor: the heads) beside another
// axis or with a mask, -1 (each head's features, an invalid model), a sliding window leaving query steps no value step (Keras'
// backends differ there), an Attention over (batch, groups, steps, features) whose value has other
// groups (Keras broadcasts them); counted on the input (Keras 3.13), -1 (the heads) and -3 (axis 1)
// whose other axes differ (invalid models), and any negative axis of a Keras 3.12 file (the
// release that changed the count).
TEST(KerasAttentionCli, AttentionFormsNotBuiltAreRefusedByName) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    for (const auto& [model, text] : std::vector<std::pair<std::string, std::string>>{
             {"refused_mha_grid_causal",
              "NOT IMPLEMENTED: Keras layer 'mha' (MultiHeadAttention) of attention_axes (1, 2) over rank-4 inputs "
              "with a mask (query / value / key mask, use_causal_mask or attention_mask)"},
             {"refused_mha_negative_axis",
              "NOT IMPLEMENTED: Keras layer 'mha' (MultiHeadAttention) of attention_axes [1,-2]: -2 is the heads axis "
              "of the projected tensor, here with other axes"},
             {"refused_mha_heads_axis_causal",
              "NOT IMPLEMENTED: Keras layer 'mha' (MultiHeadAttention) of attention_axes (-2) (an attention across the "
              "heads) with a mask (query / value / key mask, use_causal_mask, sliding_window or attention_mask)"},
             {"refused_mha_head_features_axis",
              "Keras layer 'mha' (MultiHeadAttention): attention_axes [1,-1]: -1 is each head's features on the "
              "projected tensor (Keras' einsum repeats its letter)"},
             {"k3_refused_mha_grid_window",
              "NOT IMPLEMENTED: Keras layer 'mha' (MultiHeadAttention) of attention_axes (1, 2) over rank-4 inputs "
              "with a mask (query / value / key mask, use_causal_mask, sliding_window or attention_mask)"},
             {"k3_refused_mha_window_unseen",
              "NOT IMPLEMENTED: Keras layer 'mha' (MultiHeadAttention) with sliding_window 2 over 6 query steps and 2 "
              "value steps: the query steps from 3 on attend to no value step (Keras' result there depends on its "
              "backend)"},
             {"k313_mha_rows_axis_minus1",
              "Keras layer 'mha' (MultiHeadAttention) of attention_axes (-1) (an attention across the heads): value "
              "[1, 3, 6, 4] and key [1, 3, 6, 4] where the query is [1, 3, 4, 5] (the axes before the features must "
              "agree)"},
             {"k313_mha_rows_axis_minus3",
              "Keras layer 'mha' (MultiHeadAttention): value of shape 1x3x6x4 where the query is 1x3x4x5 (the axes "
              "outside attention_axes (1) must agree)"},
             {"k312_mha_rows_axis_minus2",
              "NOT IMPLEMENTED: Keras layer 'mha' (MultiHeadAttention) of attention_axes [-2] in a Keras 3.12 file: the "
              "release in which Keras counts a negative axis on the input, no longer on the projected tensor (which of "
              "the two this file follows is not known)"},
             {"k3_attn_groups_emb_mask_scores",
              "NOT IMPLEMENTED: Keras layer 'attn' (Attention) over rank-4 inputs with a mask in a Keras 3 model (its "
              "releases broadcast a value mask over such inputs differently)"},
             {"refused_attention_rank4_broadcast",
              "NOT IMPLEMENTED: Keras layer 'attn' (Attention) of inputs [1, 2, 3, 4] and [1, 1, 5, 4]: the axes before "
              "the steps differ (Keras broadcasts them)"}}) {
        SCOPED_TRACE(model);
        const fs::path out = models() / ("o_" + model);
        const std::string file = model + (model.rfind("k3", 0) == 0 ? ".keras" : ".h5");
        const auto res = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m",
                                                       (models() / file).string(), "-o", out.string()});
        EXPECT_NE(res.status, 0);
        EXPECT_NE((res.out + res.err).find(corvane::testing_support::with_model_file(text, (models() / file).string())), std::string::npos)
            << res.out << res.err;
        EXPECT_FALSE(fs::exists(out / "network.c"));
    }
}

// export-onnx of the attention models: ONNX Runtime gives the numpy expectation too.
TEST(KerasAttentionCli, ExportedAttentionRunsAsNumpyUnderOnnxRuntime) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    if (corvane::testing_support::onnx_runs::runner_missing()) GTEST_SKIP() << "no ONNX Runtime runner";
    for (const auto& [file, stem, names] : std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
             {"attn_dot.h5", "attn_dot", {"q", "v"}},
             {"attn_scale_causal_scores.h5", "attn_scale_causal_scores", {"x"}},
             {"attn_concat_key.h5", "attn_concat_key", {"q", "v", "k"}},
             {"additive.h5", "additive", {"q", "v"}},
             {"emb_self_attn.h5", "emb_self_attn", {"ids"}},
             {"two_emb_additive_causal_pool.h5", "two_emb_additive_causal_pool", {"qids", "vids"}},
             {"td_softmax.h5", "td_softmax", {"ids"}},
             {"k3_td_softmax.keras", "k3_td_softmax", {"ids"}},
             {"mha_self.h5", "mha_self", {"x"}},
             {"mha_emb_causal_scores.h5", "mha_emb_causal_scores", {"ids"}},
             {"k310_mha_emb_causal_scores.keras", "k310_mha_emb_causal_scores", {"ids"}},
             {"k310_td_softmax.keras", "k310_td_softmax", {"ids"}},
             {"mha_key_nobias.h5", "mha_key_nobias", {"q", "v", "k"}},
             {"mha_grid_self_scores.h5", "mha_grid_self_scores", {"q"}},
             {"mha_rows_axis2_out23.h5", "mha_rows_axis2_out23", {"q", "v"}},
             {"k3_mha_rows_axis_minus3.keras", "mha_rows_axis_minus3", {"q", "v"}},
             {"k3_mha_columns_axis1_scores.keras", "mha_columns_axis1_scores", {"q", "v", "k"}},
             {"mha_5d_axes13_scores.h5", "mha_5d_axes13_scores", {"q"}},
             {"mha_output_shape_23.h5", "mha_output_shape_23", {"q"}},
             {"mha_batch2.h5", "mha_batch2", {"x"}},
             {"mha_heads_axis_scores.h5", "mha_heads_axis_scores", {"q"}},
             {"mha_gate.h5", "mha_gate", {"q"}},
             {"k3_mha_gate_key_nobias.keras", "mha_gate_key_nobias", {"q", "v", "k"}},
             {"k3_mha_grid_gate_scores.keras", "mha_grid_gate_scores", {"q"}},
             {"k3_mha_window_causal_scores.keras", "mha_window_causal_scores", {"q"}},
             {"k3_mha_window_cross.keras", "mha_window_cross", {"q", "v"}},
             {"attn_groups_dot_scores.h5", "attn_groups_dot_scores", {"q", "v", "k"}},
             {"k3_attn_groups_concat_causal.keras", "attn_groups_concat_causal", {"x"}},
             {"additive_5d.h5", "additive_5d", {"q", "v"}},
             {"attn_groups_emb_mask_scores.h5", "attn_groups_emb_mask_scores", {"ids"}},
             {"mha_rows_emb_mask_scores.h5", "mha_rows_emb_mask_scores", {"ids"}},
             {"k310_mha_rows_emb_mask_scores.keras", "k310_mha_rows_emb_mask_scores", {"ids"}},
             {"additive_groups_two_masks_causal.h5", "additive_groups_two_masks_causal", {"qids", "vids"}}}) {
        SCOPED_TRACE(file);
        const fs::path out = models() / ("x_" + file);
        const auto res = run_program(CORVANE_PROGRAM,
                                     {"export-onnx", "--target", "pelmof4", "-m", (models() / file).string(), "-o", out.string()});
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        fs::path onnx;
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().extension() == ".onnx") onnx = e.path();
        ASSERT_FALSE(onnx.empty());
        const std::string data = stem.rfind("k3_", 0) == 0 ? stem.substr(3) : stem.rfind("k310_", 0) == 0 ? stem.substr(5) : stem;
        NamedArrays feed;
        const std::vector<fs::path> xs = inputs_of(data);
        ASSERT_EQ(xs.size(), names.size());
        for (std::size_t k = 0; k < xs.size(); ++k) feed.emplace_back(names[k], load_npy(xs[k]));
        const NamedArrays got = corvane::testing_support::cached_onnx_run(onnx, feed);
        for (std::size_t k = 0; k < got.size(); ++k) {
            const fs::path want = models() / (stem + ".y" + (k == 0 ? std::string() : std::to_string(k)) + ".npy");
            ASSERT_TRUE(fs::exists(want)) << want;
            const NdArray e = load_npy(want);
            ASSERT_EQ(got[k].second.size(), e.size());
            EXPECT_LE(max_abs(got[k].second, e), 2e-6) << "output " << k;
        }
        EXPECT_EQ(got.size(), stem.find("scores") != std::string::npos ? 2u : 1u);
    }
}

}  // namespace unity_test_e2e_keras_attention
