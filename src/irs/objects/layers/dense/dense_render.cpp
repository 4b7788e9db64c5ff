// The C side of the dense layer: the family check and C formats, the kernel signature, the
// kernel names of both interfaces, the lite table, TXU eligibility, scratch buffers.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layer/bias_codes.hpp"
#include "irs/objects/layers/dense/dense.hpp"
#include "irs/objects/c_lite_tag.hpp"
#include "irs/objects/lite_args.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/quantization.hpp"
#include "utilities/compression_utilities.hpp"
#include "utilities/fixed_point.hpp"
#include "irs/objects/layers/rounding.hpp"

namespace corvane {

namespace {

using DenseRenderC = DenseCImplementations;

// An attribute that is not set reads as false, so callers need no check of their own before asking
// for an optional flag.
bool dense_render_flag(const AILayer& layer, const char* name) { return layer.get_attribute(name, Value(false)).truthy(); }

// Without a logger the text is dropped. The caller has already built it by then, so a debug text
// must not dereference something that may be absent.
void dense_render_debug(const AILayer& layer, const std::string& text) {
    if (layer.get_logger()) layer.get_logger()->debug(text);
}

bool has_legacy(const std::vector<ApiType>& apis) {
    return std::find(apis.begin(), apis.end(), ApiType::LEGACY) != apis.end();
}

// Entry guard of the C check, the kernel naming and the scratch code. Dense::get_internal_apis
// puts LEGACY in its list unconditionally, so for this layer the query itself does most of the
// work: it also runs _is_lite, which can throw.
void require_legacy(const AILayer& layer) {
    if (!has_legacy(layer.get_internal_apis())) throw AssertionError("Layer should have a valid runtime implementation.");
}

// The bias values of the layer, or null.
const NdArray* bias_values(const AILayer& layer) {
    // Names and parameter records are parallel lists matched by index, and the loop stops at the
    // shorter one, so a name without a record is simply not found.
    const std::vector<std::string> names = layer.get_param_names();
    const ParamList& params = layer.get_params();
    for (std::size_t i = 0; i < names.size() && i < params.size(); ++i) {
        if (names[i] != "bias") continue;
        const Value* v = params[i] && params[i]->contains("values") ? &params[i]->at("values") : nullptr;
        // The pointer is borrowed from the layer's own record: it must not be kept across a step
        // that replaces the bias values, such as the conversions in check_c_implementation.
        return v && v->is_array() && v->as_array() ? v->as_array().get() : nullptr;
    }
    return nullptr;
}

// Whether the library's 16x8 kernel runs this layer as the framework does: signed int16 codes of
// zero point 0 in and out, signed int8 weights of zero point 0 (one scale or one per output), and
// integer biases (int64 in the model) that fit the kernel's int32 words. Anything else keeps the
// kernels it had.
bool runs_16x8(const AILayer& layer, bool use_bias) {
    // An empty zero-point list passes too, because all_of over nothing is true: a format that
    // carries no zero points counts as centred on 0.
    auto zero_points_zero = [](const AIFormat& f) {
        const auto zeros = f.get_zero(std::vector<AIZeroPoint>{});
        return std::all_of(zeros.begin(), zeros.end(), [](const AIZeroPoint& z) { return z.value() == 0.0; });
    };
    const AIFormatPtr in = layer.get_format("in_0"), out = layer.get_format("out_0"), w = layer.get_format("weights");
    if (!in || !out || !w || !in->is_quantized_integer(16) || !out->is_quantized_integer(16) ||
        !w->is_quantized_integer(8) || !in->is_signed() || !out->is_signed() || !w->is_signed() ||
        !zero_points_zero(*in) || !zero_points_zero(*out) || !zero_points_zero(*w))
        return false;
    // Input and output must have exactly one scale each, while the weights may bring several; a
    // single weight scale whose exponent is above 14 turns the whole layer down. An exponent of 14
    // still leaves the kernel a rounding shift of 15 - 14 = 1, and 15 would leave 0.
    const std::vector<double> in_s = in->get_scale(std::vector<double>{}), out_s = out->get_scale(std::vector<double>{});
    if (in_s.size() != 1 || out_s.size() != 1) return false;
    // The kernel's rounding shift is 15 - shift: for a multiplier of 2^14 or more (an output scale
    // far below input times weight scale) it has none, and refused the layer at every run.
    for (double ws : w->get_scale(std::vector<double>{}))
        if (fixed_point::quantize_multiplier_ratio(float(in_s[0]), float(ws), float(out_s[0])).second > 14) return false;
    if (!use_bias) return true;
    const AIFormatPtr bias = layer.get_format("bias");
    // A float bias ends here as well: the kernel adds integer words, so just signed 32-bit and
    // 64-bit codes can go on to the range check.
    if (!bias || !bias->is_signed() || !(bias->is_quantized_integer(32) || bias->is_quantized_integer(64))) return false;
    const NdArray* v = bias_values(layer);
    // Without stored integer values the range cannot be checked, so the answer is no rather than a
    // guess. check_c_implementation relies on this when it narrows the bias without testing it
    // again.
    if (!v || dtype_is_float(v->dtype())) return false;
    // Both ends of the int32 range are accepted: 2147483647 passes and 2147483648 does not. One
    // value out of range is enough to refuse the layer.
    for (double b : v->to_doubles())
        if (b < -2147483648.0 || b > 2147483647.0) return false;
    return true;
}

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8. Adding 3 first is what makes the
// mask round up instead of down.
std::int64_t alloc_size_aligned32(std::int64_t x) { return (x + 3) & 0xFFFFFFFCLL; }

// The TXU bank figure of the run's target.
std::int64_t txu_memory(Context& context, const std::string&) { return context.get_device_info().get_txu_memory(); }

// Record of a kernel that takes plain arguments. The array order is the order of the C parameters,
// and _c_functions_lite_apis_update addresses entries by index, so an argument cannot be moved
// here without looking there.
CConf positional(const std::string& key, std::vector<CConf> args) {
    CConf rec = CConf::object();
    rec["name"] = "forward_lite_dense" + key;
    rec["args"] = CConf(std::move(args));
    rec["ret"] = CConf::array();
    return rec;
}

// Record of a kernel that takes one pointer to an argument struct. Here args is an object with a
// fields list, where positional makes it an array; _c_functions_lite_apis_update tells the two
// forms apart by exactly that.
CConf structured(const std::string& key, const std::string& description, const std::string& struct_description,
                 std::vector<std::array<const char*, 3>> fields, const std::string& formatter) {
    CConf rec = CConf::object();
    rec["description"] = description;
    rec["name"] = "forward_lite_dense" + key;
    CConf args = CConf::object();
    args["description"] = struct_description;
    CConf f = CConf::array();
    // Each triple is the member name, its C type and the expression that fills it, in the order of
    // the struct's members.
    for (const auto& t : fields) f.push_back(CConf::array({t[0], t[1], t[2]}));
    args["fields"] = f;
    args["formatter"] = formatter;
    rec["args"] = args;
    rec["ret"] = CConf::array();
    return rec;
}

// Maps a signature, as _get_c_func_signature spells it, to the record of its kernel. _is_lite
// looks signatures up here, so a key that differs by one character silently leaves the layer on
// the legacy interface.
CConf build_lite_table() {
    CConf t = CConf::object();
    // Each signature gets a list of one record, so callers can loop over the kernels of an entry
    // without caring how many there are.
    auto put = [&](const std::string& key, CConf rec) {
        CConf entry = CConf::object();
        entry["apis"] = CConf::array({std::move(rec)});
        t[key] = std::move(entry);
    };
    put("_if32of32wf32",
        structured("_if32of32wf32",
                   "@brief Forward function for a float dense layer with signed float input,\n"
                   "       signed float output, and float weights.\n"
                   "@ingroup lite_dense_if32\n"
                   "@param args pointer to @ref forward_lite_dense_if32of32wf32_args structure\n",
                   "@brief C struct for a dense layer with signed float input, signed float\n"
                   "       output and float weights.\n"
                   "@ingroup lite_dense_if32\n"
                   "@param output The pointer to output buffer.\n"
                   "@param input The pointer to input buffer.\n"
                   "@param weights The pointer to weights.\n"
                   "@param bias The pointer to bias (NULL if not available).\n"
                   "@param n_channel_in The number of channels of the input.\n"
                   "@param n_channel_out The number of channels of the output, i.e.,\n"
                   "       the number of dense hidden neurons.\n",
                   {{"output", "f32*", "t.out[0].ptr.cast"},
                    {"input", "const f32*", "t.in[0].ptr.cast"},
                    {"weights", "const f32*", "t.weight[0].ptr.cast"},
                    {"bias", "const f32*", "t.weight[1].ptr.cast"},
                    {"n_channel_in", "const size", "t.in[0].shape[ch]"},
                    {"n_channel_out", "const size", "t.out[0].shape[ch]"},
                    {"n_elements", "const size", "t.out[0].shape[h|w].prod"}},
                   "({type}*)&{name}"));
    // In the _bn entries below, t.weight[1] is the scale and t.weight[2] the offset. That holds
    // for a fused normalization; for a layer with a plain bias _c_functions_lite_apis_update
    // exchanges the two sources.
    const std::string bn_text =
        "       The batch normalization is fused: the layer requires weights, scale and offset,\n"
        "       the weights being those of the dense layer, the scale that of the normalization\n"
        "       and the offset the dense bias times the normalization scale plus its offset.\n";
    // The members of the two structured batch-normalised kernels' structs, alike in both.
    const std::string bn_struct_params =
        "       If the parameters do not agree with such convention, the behavior is undefined.\n"
        "@ingroup lite_dense_ws1\n"
        "@param output The pointer to output buffer.\n"
        "@param input The pointer to input buffer.\n"
        "@param weights The pointer to weights.\n"
        "@param scale The pointer to scale.\n"
        "@param offset The pointer to offset.\n"
        "@param scratch The pointer to the scratch buffer (unused).\n"
        "@param n_channel_in The number of channels of the input.\n"
        "@param n_channel_out The number of channels of the output.";
    // The scale has to stay field 3 and the offset field 4: the update step checks the names at
    // these positions and throws if they have moved. The f32 scratch pointer agrees with the float
    // buffer _render_scratch_binary makes for a float input.
    put("_if32os1ws1_bn",
        structured("_if32os1ws1_bn",
                   "@brief forward function for a dense layer with signed f32 input,\n"
                   "       signed binary output and signed binary weights.\n" +
                       bn_text + "@param the pointer to a @ref forward_lite_dense_if32os1ws1_bn_args struct\n",
                   "@brief C struct for a dense layer with signed f32 input,\n"
                   "       signed binary output and signed binary weights.\n" +
                       bn_text + bn_struct_params + "\n",
                   {{"output", "s1*", "t.out[0].ptr.cast"},
                    {"input", "const f32*", "t.in[0].ptr.cast"},
                    {"weights", "const s1*", "t.weight[0].ptr.cast"},
                    {"scale", "const f32*", "t.weight[1].ptr.cast"},
                    {"offset", "const f32*", "t.weight[2].ptr.cast"},
                    {"scratch", "f32*", "t.scratch[0].ptr.cast"},
                    {"n_channel_in", "const u32", "t.in[0].shape[ch].cast"},
                    {"n_channel_out", "const u32", "t.out[0].shape[ch].cast"}},
                   "&{name}"));
    // The scratch slot is filled with NULL, in line with _render_scratch_binary, which makes no
    // buffer when the output is float. The slot itself must stay, or the two channel counts would
    // move up by one argument.
    put("_if32of32ws1", positional("_if32of32ws1", {"t.out[0].ptr.type(f32)", "t.in[0].ptr.type(const f32)",
                                                    "t.weight[0].ptr.type(const s1)", "t.weight[1].ptr.type(const s1)",
                                                    "v.eval(NULL)", "t.in[0].shape[ch].type(u32)",
                                                    "t.out[0].shape[ch].type(u32)"}));
    // Scale and offset sit at indices 3 and 4 of the argument array, the two places that are
    // swapped when the layer has a bias instead of a fused normalization.
    put("_if32of32ws1_bn",
        positional("_if32of32ws1_bn", {"t.out[0].ptr.type(f32)", "t.in[0].ptr.type(const f32)",
                                       "t.weight[0].ptr.type(const s1)", "t.weight[1].ptr.type(const f32)",
                                       "t.weight[2].ptr.type(const f32)", "v.eval(NULL)",
                                       "t.in[0].shape[ch].type(u32)", "t.out[0].shape[ch].type(u32)"}));
    // This kernel does use its scratch: the signed 32-bit buffer of 32 elements that
    // _render_scratch_binary creates for a binary output with an input that is neither float nor
    // 16-bit.
    put("_is1os1ws1_bn",
        positional("_is1os1ws1_bn", {"t.out[0].ptr.type(s1)", "t.in[0].ptr.type(const s1)",
                                     "t.weight[0].ptr.type(const s1)", "t.weight[1].ptr.type(const f32)",
                                     "t.weight[2].ptr.type(const f32)", "t.scratch[0].ptr.type(s32)",
                                     "t.in[0].shape[ch]", "t.out[0].shape[ch]"}));
    put("_is1os1ws1", positional("_is1os1ws1", {"t.out[0].ptr.type(s1)", "t.in[0].ptr.type(const s1)",
                                                "t.weight[0].ptr.type(const s1)", "t.weight[1].ptr.type(const s1)",
                                                "t.scratch[0].ptr.type(s32)", "t.in[0].shape[ch]",
                                                "t.out[0].shape[ch]"}));
    put("_is1of32ws1", positional("_is1of32ws1", {"t.out[0].ptr.type(f32)", "t.in[0].ptr.type(const s1)",
                                                  "t.weight[0].ptr.type(const s1)", "t.weight[1].ptr.type(const s1)",
                                                  "v.eval(NULL)", "t.in[0].shape[ch]", "t.out[0].shape[ch]"}));
    // Like the float-output entries above it needs no buffer, so the struct's scratch member is
    // set to NULL. Fields 3 and 4 follow the same scale and offset order as in _if32os1ws1_bn.
    put("_is1of32ws1_bn",
        structured("_is1of32ws1_bn",
                   "@brief C kernel for a dense layer with signed binary input,\n"
                   "       signed float output and signed binary weights.\n" +
                       bn_text +
                       "       If the parameters do not agree with such convention, the behavior is undefined.\n"
                       "@ingroup lite_dense_is1ws1\n"
                       "@param args The pointer to @ref forward_lite_dense_is1of32ws1_bn_args struct.\n",
                   "@brief C struct for a dense layer with signed 1 bit input,\n"
                   "       signed float output and signed binary weights.\n" +
                       bn_text + bn_struct_params,
                   {{"output", "f32*", "t.out[0].ptr.cast"},
                    {"input", "const s1*", "t.in[0].ptr.cast"},
                    {"weights", "const s1*", "t.weight[0].ptr.cast"},
                    {"scale", "const f32*", "t.weight[1].ptr.cast"},
                    {"offset", "const f32*", "t.weight[2].ptr.cast"},
                    {"scratch", "s32*", "v.eval(NULL)"},
                    {"n_channel_in", "const u32", "t.in[0].shape[ch]"},
                    {"n_channel_out", "const u32", "t.out[0].shape[ch]"}},
                   "({type}*)&{name}"));
    put("_is1of32wf32", positional("_is1of32wf32", {"t.out[0].ptr.type(f32)", "t.in[0].ptr.type(const s1)",
                                                    "t.weight[0].ptr.type(const f32)",
                                                    "t.weight[1].ptr.type(const f32)", "v.eval(NULL)",
                                                    "t.in[0].shape[ch]", "t.out[0].shape[ch]"}));
    put("_is1of32wf32_bn",
        positional("_is1of32wf32_bn", {"t.out[0].ptr.type(f32)", "t.in[0].ptr.type(const s1)",
                                       "t.weight[0].ptr.type(const f32)", "t.weight[1].ptr.type(const f32)",
                                       "t.weight[2].ptr.type(const f32)", "v.eval(NULL)", "t.in[0].shape[ch]",
                                       "t.out[0].shape[ch]"}));
    // The order matters beyond this list: the first nine entries are pointers, zero points and
    // sizes, the last three the scales. The per-tensor record below is cut at that border.
    const std::vector<CConf> int8_args = {"t.out[0].ptr.type(s8)",
                                          "t.in[0].ptr.type(const s8)",
                                          "t.weight[0].ptr.type(const s8)",
                                          "t.weight[1].ptr.type(const s32)",
                                          "t.in[0].fmt.zero[0].type(const s8)",
                                          "t.out[0].fmt.zero[0].type(const s8)",
                                          "t.in[0].shape[ch].type(const u16)",
                                          "t.out[0].shape[ch].type(const u16)",
                                          "t.out[0].shape[h|w].prod.type(const u32)",
                                          "t.in[0].fmt.scale[0].type(const f32)",
                                          "t.out[0].fmt.scale[0].type(const f32)",
                                          "t.weight[0].fmt.scale[0].type(const f32)"};
    // The requantisation of a per-tensor layer is formed here once, not by the kernel on every
    // call (bound per layer in _c_functions_lite_apis_bind, from the call's tensors).
    std::vector<CConf> formed(int8_args.begin(), int8_args.begin() + 9);
    // Multiplier, shift and scratch pointer take the place of the three scales. The two tags are
    // placeholders without a value until _c_functions_lite_apis_bind fills them, which finds the
    // record by its full name, so the _rq ending must be the same in both places.
    formed.push_back(lite_tag("rq_multiplier"));
    formed.push_back(lite_tag("rq_shift"));
    formed.push_back("t.scratch[0].ptr.type(s16)");
    put("_is8os8ws8", positional("_is8os8ws8_rq", formed));
    // The TXU kernels still receive the three scales as floats, so their records have no tags and
    // the bind step passes them over. The key prefixes are those _get_c_func_signature adds for
    // modes 2 and 1.
    put("_txu_1step_is8os8ws8", positional("_txu_1step_is8os8ws8", int8_args));
    put("_txu_is8os8ws8", positional("_txu_is8os8ws8", int8_args));
    // The scratch length is handed over with its pointer, computed from the scratch tensor's own
    // shape, so a change of size in _render_scratch_binary reaches the kernel without an edit
    // here.
    put("_is8os1ws1_bn_fxp",
        positional("_is8os1ws1_bn_fxp", {"t.out[0].ptr.type(s1)", "t.in[0].ptr.type(const s8)",
                                         "t.weight[0].ptr.type(const s1)", "t.scratch[0].ptr.type(s32)",
                                         "t.scratch[0].shape[h|w|ch].prod.type(const u32)",
                                         "t.out[0].shape[ch].type(const u32)", "t.in[0].shape[ch].type(const u32)",
                                         "t.weight[1].ptr.type(const s32)"}));
    // 16-bit codes around their zero point (one for the tensor), no scratch.
    put("_is16os1ws1_bn_fxp",
        positional("_is16os1ws1_bn_fxp", {"t.out[0].ptr.type(s1)", "t.in[0].ptr.type(const s16)",
                                          "t.weight[0].ptr.type(const s1)", "t.out[0].shape[ch].type(const u32)",
                                          "t.in[0].shape[ch].type(const u32)", "t.weight[1].ptr.type(const s32)",
                                          "t.in[0].fmt.zero[0].type(const s16)"}));
    // Key and kernel suffix are the same text here. The last two arguments are tags, not
    // expressions, so such a record is complete only after _c_functions_lite_apis_update has
    // passed it to update_fxp_shift_lite_api.
    auto fxp = [&](const std::string& key, const char* in, const char* out) {
        put(key, positional(key, {out, in, "t.weight[0].ptr.type(const s16)", "t.weight[1].ptr.type(const s16)",
                                  "t.in[0].shape[ch].type(const u32)", "t.out[0].shape[ch].type(const u32)",
                                  lite_tag("shifts"), lite_tag("bias_shifts")}));
    };
    // The four sign combinations of input and output are the four names that the 16-bit branch of
    // _get_c_func_signature can build; the weights are signed in each.
    fxp("_is16os16ws16_fxp", "t.in[0].ptr.type(const s16)", "t.out[0].ptr.type(s16)");
    fxp("_iu16os16ws16_fxp", "t.in[0].ptr.type(const u16)", "t.out[0].ptr.type(s16)");
    fxp("_is16ou16ws16_fxp", "t.in[0].ptr.type(const s16)", "t.out[0].ptr.type(u16)");
    fxp("_iu16ou16ws16_fxp", "t.in[0].ptr.type(const u16)", "t.out[0].ptr.type(u16)");
    return t;
}

}  // namespace

std::pair<std::int32_t, int> dense_lite_requantisation(double in_scale, double w_scale, double out_scale) {
    // The kernel's arithmetic: the scales as the C code holds them (floats), their product
    // rounded to a float, then divided in double.
    const float product = static_cast<float>(in_scale) * static_cast<float>(w_scale);
    // The output scale is narrowed to float before it is widened again, so both sides of the
    // division carry float rounding. Scales of 0.5, 0.25 and 0.5 give a product of 0.125 and a
    // ratio of 0.25. The output scale must not be zero.
    return fixed_point::quantize_multiplier(static_cast<double>(product) /
                                            static_cast<double>(static_cast<float>(out_scale)));
}

const CConf& Dense::lite_table() {
    // Built on the first call and kept for the life of the program, so the reference stays valid.
    // The table is shared by the dense layers: per-layer edits, such as the swap or the bound
    // multiplier, belong on a copy of the records.
    static const CConf table = build_lite_table();
    return table;
}

const CConf& Dense::_c_lite_apis() const { return lite_table(); }

// ---------------------------------------------------------------- TXU

int dense_txu_mode(std::int64_t in_channel, std::int64_t out_channel, std::int64_t txu_memory, Logger* log) {
    // The log is optional. The mode is decided the same way with or without it.
    auto say = [&](const std::string& t) {
        if (log) log->debug(t);
    };
    // Both banks are held to this one limit, four times the target's bank figure.
    const std::int64_t bram = 4 * txu_memory;
    say(fmt::format("TXU_BRAM_SIZE Dense {}", bram));
    // The first bank must take the input, the output and four more units per output. For 128
    // inputs and 10 outputs that is 128 + 12 + 40 = 180. This need is the same for both modes, so
    // failing it rules out both.
    const std::int64_t bram_a = alloc_size_aligned32(in_channel) + alloc_size_aligned32(out_channel) + 4 * out_channel;
    if (in_channel < 16) return 0;
    if (bram_a > bram) {
        say("TXU FC : Fallback to PELMO : No valid variants");
        return 0;
    }
    // Mode 1 wants the whole weight matrix in the second bank and a matrix of at least 4000
    // values. 128 inputs by 32 outputs are 4096 values and qualify if the bank holds them; 128 by
    // 10 are 1280 and go on to the next test.
    std::int64_t bram_b = alloc_size_aligned32(out_channel * in_channel);
    if (bram_b <= bram && in_channel * out_channel >= 4000 && in_channel <= 1000) {
        say(fmt::format("HAL_TXU_Direct_Cnn_Fc BramA {} BramB {}", bram_a, bram_b));
        return 1;
    }
    say(fmt::format("Cannot use HAL_TXU_Direct_Cnn_Fc BramA {} BramB {}", bram_a, bram_b));
    // Mode 2 asks the second bank for just twice the input width, so it suits layers mode 1 turned
    // down for size. The 128 by 10 layer needs 256 there and passes, having more than 100 inputs;
    // one with 100 inputs gets no mode.
    bram_b = alloc_size_aligned32(2 * in_channel);
    if (bram_b <= bram && in_channel > 100) {
        say(fmt::format("HAL_TXU_Direct_Cnn_Fc2 BramA {} BramB {}", bram_a, bram_b));
        return 2;
    }
    say("TXU FC : Fallback to PELMO : No valid variants");
    return 0;
}

// Returns 0 for no TXU, else the mode from dense_txu_mode. It reads the model formats and not the
// c_ ones, so it gives an answer before the C check too. Signature, kernel name and weight layout
// each call it, and they must agree for one layer.
int Dense::can_use_txu() const {
    const AIFormat& in = *get_format("in_0");
    const AIFormat& out = *get_format("out_0");
    const AIFormat& w = *get_format("weights");
    // The formats are tested before the context is asked for, so a layer that is not signed 8-bit
    // throughout gets its 0 even without a run context.
    for (const AIFormat* f : {&in, &out, &w})
        if (!f->is_quantized_integer(8) || !f->is_signed()) return 0;
    Context* ctx = _context();
    // A missing context is an error and not a no: a quiet 0 would pick the portable kernel for a
    // target that was never consulted.
    if (!ctx) throw AssertionError(fmt::format("Dense layer {} has no run context to ask for its target", get_name()));
    if (!ctx->get_device_info().use_txu()) {
        dense_render_debug(*this, "Dense TXU Not Available");
        return 0;
    }
    const ShapeList& ins = get_shapes(Direction::INPUT);
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    // A shape without a channel axis counts as one channel, and a single input channel then falls
    // below the minimum of 16, so the answer is 0.
    const std::int64_t in_channel = ins.at(0)->get_value(AIShapeMap::CH, 1);
    const std::int64_t out_channel = outs.at(0)->get_value(AIShapeMap::CH, 1);
    return dense_txu_mode(in_channel, out_channel, txu_memory(*ctx, get_name()), get_logger());
}

// ---------------------------------------------------------------- signature

std::string Dense::_get_c_func_signature() const {
    // The C formats are dereferenced at once, so check_c_implementation must have stored them;
    // _is_lite tests for them before it calls this. The bias format alone may be absent.
    const AIFormat& in = *get_format("c_in_0");
    const AIFormat& out = *get_format("c_out_0");
    const AIFormat& w = *get_format("c_weights");
    const AIFormatPtr bias = has_format("c_bias") ? get_format("c_bias") : AIFormatPtr();
    // The _bn kernels serve two cases: a fused normalization or threshold, and binary weights with
    // a float bias. In the second there is no scale, the bias takes the offset's role, and
    // update_tensor_chain and _c_functions_lite_apis_update arrange the weights to suit.
    std::string bn;
    if (dense_render_flag(*this, "use_scale_offset") || dense_render_flag(*this, "use_threshold")) bn = "_bn";
    if ((in.is_float() || in.is_minus_plus_one()) && w.is_minus_plus_one() && bias && bias->is_float()) bn = "_bn";
    std::string scheme = get_quant_scheme("c_");
    // Removes each occurrence of the word, searching again from the start after every erase, and
    // ends because the text gets shorter each time. What is left has the form of the table keys,
    // such as _is8os1ws1.
    for (auto pos = scheme.find("dense"); pos != std::string::npos; pos = scheme.find("dense")) scheme.erase(pos, 5);
    const bool bit16 = _c_implementation() == DenseRenderC::BIT16_FXP;
    // The TXU question only matters for the first and third forms; ask it once.
    std::string txu;
    // can_use_txu may throw when the layer has no run context, so a 16-bit fixed-point layer,
    // whose name has no TXU form, is not put through it.
    if (scheme == "_is8os1ws1" || !bit16) {
        const int mode = can_use_txu();
        txu = mode == 1 ? "_txu" : mode == 2 ? "_txu_1step" : "";
    }
    // The binary-output schemes are settled before the 16-bit test because their names need the
    // _fxp ending in addition to any _bn, which the general form at the end does not add.
    if (scheme == "_is8os1ws1") return txu + "_is8os1ws1" + bn + "_fxp";
    if (scheme == "_is16os1ws1") return "_is16os1ws1" + bn + "_fxp";
    // Built from the two signs alone: a signed input with an unsigned output gives
    // _is16ou16ws16_fxp. Neither a TXU prefix nor _bn is ever part of this form.
    if (bit16) return fmt::format("_{}{}ws16_fxp", in.is_signed() ? "is16" : "iu16", out.is_signed() ? "os16" : "ou16");
    return txu + scheme + bn;
}

// ---------------------------------------------------------------- lite selection

bool Dense::requantises_in_float() const {
    return rounding::requantises_in_float(*this);
}

bool Dense::_runs_16x8() const {
    // As the C check decides it.
    const bool use_bias = dense_render_flag(*this, "use_bias");
    return !dense_render_flag(*this, "use_scale_offset") && !dense_render_flag(*this, "use_threshold") &&
           runs_16x8(*this, use_bias);
}

// The result has four meanings: no value means no clamp at all, an empty list a relu without
// ceiling, one number a relu with that ceiling, and two numbers the minimum and maximum of a clip.
// Callers must keep the empty list apart from no value.
std::optional<std::vector<double>> Dense::_merged_clamp_bounds() const {
    // Only an activation merged by the 16x8 rewrite counts (a dense layer has no other).
    const auto& merged = const_cast<Dense&>(*this).get_merged_layers();
    if (std::none_of(merged.begin(), merged.end(),
                     [](const AILayerPtr& m) { return m && m->get_type_enum() == AILayerType::NON_LINEARITY; }))
        return std::nullopt;
    // An activation that changes nothing counts as none, even though a merged layer is present, so
    // the kernel is given no clamp function for it.
    const Value nl = get_attribute("nonlinearity", Value());
    if (nl.is_none() || (nl.is_string() && (nl.as_string().empty() || nl.as_string() == "identity" || nl.as_string() == "linear")))
        return std::nullopt;
    // Takes a plain number or an array of one element. Anything else throws with the attribute's
    // name, because a bound left out would change the layer's results without a sign.
    auto number = [&](const char* a) {
        const Value& v = get_attribute(a);
        if (v.is_number()) return v.as_double();
        // The importer's RELU6 ceiling: a one-element array.
        if (v.is_array() && v.as_array() && v.as_array()->size() == 1) return v.as_array()->to_doubles().front();
        throw AssertionError(fmt::format("{}: the merged activation's {} is {}, not a number", get_name(), a, v.repr()));
    };
    if (nl.is_string() && nl.as_string() == "clip") return std::vector<double>{number("min"), number("max")};
    if (nl.is_string() && nl.as_string() == "relu") {
        // A ceiling that is missing and one that is set to none are treated alike: both give the
        // empty list, the relu bounded from below alone.
        if (!is_attribute("max_value") || get_attribute("max_value").is_none()) return std::vector<double>{};
        return std::vector<double>{number("max_value")};
    }
    // An activation that was merged no longer exists as a layer of its own, so one that cannot be
    // expressed here has to stop the run instead of being lost.
    throw AssertionError(fmt::format("{}: a merged activation {} that no dense kernel applies", get_name(), nl.repr()));
}

std::pair<std::vector<std::string>, std::vector<CConf>> Dense::render_layer_params(const CConf&) {
    // A merged relu or clip (16x8 only): the kernel's output clamp, its real bounds as float
    // parameters, rounded with the output scale at run time as the framework does.
    if (const auto bounds = _merged_clamp_bounds()) {
        // The clamp fields are written for the 16x8 kernel alone. With another family the merged
        // activation would have no effect, hence the error.
        if (_c_implementation() != DenseRenderC::INT16_BY_INT8)
            throw AssertionError(fmt::format("{}: a merged activation on a dense layer the 16x8 kernel does not run", get_name()));
        const bool clip = get_attribute("nonlinearity").as_string() == "clip";
        std::vector<std::string> fields;
        std::vector<CConf> arrays;
        // A relu without ceiling has no numbers to store, so it gets the function handle but no
        // parameter array.
        if (!bounds->empty()) {
            // The bounds become a single parameter record in the order they were returned: a clip
            // from -1 to 1 stores -1 and then 1, a relu with ceiling 6 stores just 6.
            ValueList values;
            for (double b : *bounds) values.push_back(Value(b));
            auto record = std::make_shared<ValueMap>();
            record->insert_or_assign("values", Value(std::move(values)));
            auto [f, a] = _build_param_array(get_name(), "nl_params", ParamList{record}, AIFormat::get_default_float32().get());
            fields = std::move(f);
            arrays = std::move(a);
        }
        const auto fn = _render_scalar({"nl_func"}, {clip ? "AI_HANDLE_PTR(nl_func_clip_array_integer)"
                                                           : "AI_HANDLE_PTR(nl_func_relu_array_integer)"});
        // The function handle is added after the parameter fields, so the rendered record lists
        // nl_params first when it is present.
        fields.insert(fields.end(), fn.begin(), fn.end());
        return {fields, arrays};
    }
    // Only the integer kernels' record (ai_layer_dense) has the field; the binary ones have their own.
    if (!requantises_in_float() || _c_implementation() != DenseRenderC::TFLITE || !has_format("c_in_0") ||
        !has_format("c_out_0"))
        return {};
    // The field is written for 8-bit codes on both sides. Other layers of the same family get no
    // extra fields.
    if (!get_format("c_in_0")->is_quantized_integer(8) || !get_format("c_out_0")->is_quantized_integer(8)) return {};
    return {_render_scalar({"requant_float"}, {"1"}), {}};
}

// Each test can only take the lite interface away; the last one, the table lookup, grants it. The
// cheap tests on shapes and parameters come first, the signature last, since that needs the C
// formats and may ask for the run context.
bool Dense::_is_lite() const {
    if (!_graph()) return false;
    // The lite int8 kernels take the fixed-point multiplier only.
    if (requantises_in_float() && _c_implementation() == DenseRenderC::TFLITE) return false;
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    // Only the first input and the first output are looked at, in their model shapes, and both
    // must be one-dimensional.
    if (ins.empty() || !ins[0] || !ins[0]->is_1d()) return false;
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs[0] || !outs[0]->is_1d()) return false;
    if (dense_render_flag(*this, "compressed")) return false;
    const auto names = get_param_names();
    const auto pos = std::find(names.begin(), names.end(), "weights");
    // A dense layer without a parameter called weights is broken, not merely unfit for the lite
    // interface, so this throws instead of returning false.
    if (pos == names.end()) throw ValueError(fmt::format("'weights' is not in the parameter names of {}", get_name()));
    const std::size_t i = static_cast<std::size_t>(pos - names.begin());
    const ParamList& params = get_params();
    // Weights held as a lookup table with a bit width are compressed even if the compressed flag
    // is not set, so the record itself is checked as well. Both keys must be there to count.
    if (params.size() > i && params[i]->contains("lut") && params[i]->contains("bits")) return false;
    // The lite interface needs an entry of the kernel table: whatever grants it, the layer's
    // signature must be one of the table's keys, or the lite rendering has no kernel to call.
    const CImplementation& family = _c_implementation();
    // Integer layers are admitted for the per-tensor scheme SSSA, for integer input with binary
    // weights and output, and for the 16-bit fixed-point family. The 16x8 family is not among
    // them, and the table has no entry for 16-bit codes with 8-bit weights.
    bool granted = false;
    if (family == DenseRenderC::BINARY || family == DenseRenderC::FLOAT) granted = true;
    else if (family == DenseRenderC::TFLITE && _get_integer_scheme() == std::optional<std::string>("SSSA")) granted = true;
    else if ((get_format("in_0")->is_quantized_integer() || get_format("in_0")->is_quantized_integer(16)) &&
             get_format("weights")->is_minus_plus_one() && get_format("out_0")->is_minus_plus_one())
        granted = true;
    else granted = family == DenseRenderC::BIT16_FXP;
    // Before the C check there are no C formats, hence no signature and no lite kernel yet.
    if (!granted || !has_format("c_in_0") || !has_format("c_out_0") || !has_format("c_weights")) return false;
    // A granted family can still fail here: a float input with binary weights and output has an
    // entry under _if32os1ws1_bn but none under _if32os1ws1, so without the _bn case it stays on
    // the legacy interface.
    return lite_table().contains(_get_c_func_signature());
}

std::vector<ApiType> Dense::get_internal_apis() const {
    // The legacy interface is listed first and unconditionally, which is what require_legacy
    // checks for. LITE is an addition to it and not a replacement.
    std::vector<ApiType> apis{ApiType::LEGACY};
    // An activation the lite kernel would drop keeps the layer on the legacy interface.
    if (_is_lite() && lite_kernel_covers_merged_activations(*this)) apis.push_back(ApiType::LITE);
    return apis;
}

// Adapts the records to this layer in place. The exchange of scale and offset is its own inverse,
// so running this twice on the same records would put the first order back: call it once per copy.
std::vector<CConf>& Dense::_c_functions_lite_apis_update(std::vector<CConf>& apis) {
    if (dense_render_flag(*this, "use_bias")) {
        // With a bias the second weight tensor is the bias; with a fused normalization it is the
        // scale. Both at once would leave the meaning of t.weight[1] open, so the combination is
        // refused before any record is touched.
        if (dense_render_flag(*this, "use_scale_offset")) throw AssertionError("   use_scale_offset must be False when bias is True");
        if (dense_render_flag(*this, "use_threshold")) throw AssertionError("   use_threshold must be False when bias is True");
        for (CConf& rec : apis) {
            if (rec.at("name").get<std::string>().find("_bn") == std::string::npos) continue;
            CConf& args = rec.at("args");
            if (args.is_array()) {
                // Plain arguments have no names, so exchanging the two expressions is enough: the
                // offset parameter then reads t.weight[1], where the bias is, and the scale
                // parameter reads t.weight[2].
                std::swap(args.at(3), args.at(4));
                continue;
            }
            CConf& fields = args.at("fields");
            // These are references into the record, so the checks and the later assignments work
            // on the fields themselves.
            CConf& s = fields.at(3);
            CConf& o = fields.at(4);
            if (s.at(0) != "scale") throw AssertionError(fmt::format("Field 3 is {}", s.at(0).get<std::string>()));
            if (o.at(0) != "offset") throw AssertionError(fmt::format("Field 4 is {}", o.at(0).get<std::string>()));
            // The member names keep their places, because they follow the C struct, and just type
            // and source change sides. Both new entries are built before either is assigned:
            // writing the scale first would lose the source the offset still needs.
            CConf new_s = CConf::array({"scale", o.at(1), o.at(2)});
            CConf new_o = CConf::array({"offset", s.at(1), s.at(2)});
            s = std::move(new_s);
            o = std::move(new_o);
        }
    }
    // The shift attributes are set on the layer before the records go to
    // update_fxp_shift_lite_api, which handles the shifts and bias_shifts arguments of this
    // family.
    if (_c_implementation() == DenseRenderC::BIT16_FXP) {
        set_fxp_shift_attributes();
        return update_fxp_shift_lite_api(apis);
    }
    return apis;
}

void Dense::_c_functions_lite_apis_bind(std::vector<CConf>& apis, const LiteBinding& binding) const {
    for (CConf& rec : apis) {
        // The exact name selects the one kernel whose multiplier is formed ahead of time; the
        // other records pass through unchanged.
        if (rec.at("name") != "forward_lite_dense_is8os8ws8_rq") continue;
        // The scales the kernel was handed before: those of the call's own tensors.
        auto first_scale = [&](LiteTensorKind kind) {
            // The first tensor of each kind is used. If it is missing or has no scale there is
            // nothing to form a multiplier from, and the error names the kind so that the faulty
            // tensor can be found.
            const LiteTensor* t = binding.tensor(kind, 0);
            if (!t || t->scale.empty())
                throw ValueError(fmt::format("Dense layer {}: its {} tensor has no scale for the int8 kernel",
                                             binding.layer_name(), lite_tensor_kind_name(kind)));
            return t->scale.front();
        };
        // Input, weight, output is the order the function expects. One weight scale is enough, as
        // the lite interface admits int8 layers of the per-tensor scheme SSSA.
        const auto [m, shift] = dense_lite_requantisation(first_scale(LiteTensorKind::IN),
                                                          first_scale(LiteTensorKind::WEIGHT),
                                                          first_scale(LiteTensorKind::OUT));
        // Both results enter the generated call as literal s32 constants in place of the tags, so
        // the call does no scale arithmetic at run time.
        CLiteTag::set(rec.at("args"), "rq_multiplier", fmt::format("v.eval({}).type(const s32)", m));
        CLiteTag::set(rec.at("args"), "rq_shift", fmt::format("v.eval({}).type(const s32)", shift));
    }
}

// ---------------------------------------------------------------- C check

void Dense::_dequantize_params_for_float() {
    // Turns stored integer codes into real values for the float kernel. Only the values change:
    // the model format under the plain name still describes the codes, so the dtype test below is
    // what tells converted records from unconverted ones.
    const std::vector<std::string> names = get_param_names();
    const ParamList& params = get_params();
    const WeightShapes& shapes = get_weight_shapes(Implementation::DL);
    ParamList out;
    bool changed = false;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const ValueMapPtr& rec = params[i];
        const std::string name = i < names.size() ? names[i] : std::string();
        const AIFormatPtr& f = !name.empty() && has_format(name) ? get_format(name) : nullptr;
        const Value* v = rec && rec->contains("values") ? &rec->at("values") : nullptr;
        // Records without a format, without values or with float values already are passed on as
        // they are. That makes a second run harmless: values dequantized once are not scaled
        // again.
        if (!f || !f->is_quantized_integer(AIBitSizes::any()) || !v || !v->is_array() || !v->as_array() ||
            dtype_is_float(v->as_array()->dtype())) {
            out.push_back(rec);
            continue;
        }
        // Scales per output channel lie along the first axis of (CH, CH_IN) weights.
        const bool ch_in_first = name == "weights" && shapes.contains(name) && shapes.at(name) &&
                                 shapes.at(name)->get_shape_map() == ShapeMap{AIShapeMap::CH_IN, AIShapeMap::CH};
        const NdArray& codes = *v->as_array();
        // Weights stored input-first are transposed so that their rows are output channels,
        // dequantized, and turned back, so the stored shape is the one the model had. A code of 10
        // at scale 0.5 and zero point 0 becomes 5.0.
        NdArray real = quantization::dequantize_param(ch_in_first ? codes.transpose() : codes, *f);
        if (ch_in_first) real = real.transpose();
        // The record is copied before its values are replaced, so another holder of the same
        // record goes on seeing the codes. The remaining entries of the record are carried over.
        auto copy = std::make_shared<ValueMap>(*rec);
        copy->insert_or_assign("values", Value(std::make_shared<NdArray>(real.astype(DType::Float32))));
        out.push_back(std::move(copy));
        changed = true;
    }
    // The list is handed back only if some record changed, so a layer that was float from the
    // start is not written to.
    if (changed) set_params(std::move(out));
}

// Stores the format the kernel will read, under c_ plus the name, next to the model's own. Equal
// formats are reused, a few conversions are supported, and any other pair throws. Note the
// argument order: the wanted short name comes first, the tensor's name second.
void Dense::_set_format(const std::string& c_short_name, const std::string& name) {
    const AIFormatPtr& model = get_format(name);
    const std::string short_name = model->get_short_name();
    const std::string c_key = "c_" + name;
    if (short_name == c_short_name) {
        set_format(c_key, model);
        return;
    }
    if (c_short_name == "f32") {
        // Scale and offset parameters have no float form to fall back to: refuse before
        // anything is stored.
        if (dense_render_flag(*this, "use_scale_offset")) throw AssertionError("Fallback for dense with scale and offset");
        set_format(c_key, AIFormat::get_default_float32());
        return;
    }
    if ((short_name == "s8" || short_name == "u8") && c_short_name == "s32" && name == "bias") {
        // The kernel reads int32 codes at input scale x weight scale; 8-bit codes at a scale (and
        // zero point) of their own, through a DequantizeLinear, are re-quantised there, the
        // record and the format together, or they would be read as codes of the wrong width,
        // scale and zero point.
        const auto in_scale = get_format("in_0")->get_scale();
        const auto w_scale = get_format("weights")->get_scale();
        if (!in_scale || in_scale->empty() || !w_scale || w_scale->empty())
            throw AssertionError(fmt::format("{}: an {} 8-bit bias needs the input and weights scales", get_name(),
                                             short_name == "s8" ? "signed" : "unsigned"));
        // One bias scale per weight scale: an input scale of 0.5 with weight scales 0.1 and 0.2
        // gives 0.05 and 0.1, each with zero point 0. A per-tensor layer gets a single one.
        std::vector<double> scales;
        std::vector<AIZeroPoint> zeros;
        for (double s : *w_scale) {
            scales.push_back(s * (*in_scale)[0]);
            zeros.emplace_back(0);
        }
        const auto codes_fmt = std::make_shared<AIFormat>(AIFormatType::SIGNED, 32, scales, zeros, AIQuantizerType::UNIFORM);
        // The lambda limits the conversion to values stored as 8-bit. The first case has no break
        // and counts on stop_bias_past_int32 not returning; if it did, control would run on into
        // the converted case.
        switch (bias_to_int32_codes(*this, codes_fmt, [](DType t) { return t == DType::Int8 || t == DType::UInt8; })) {
            case BiasCodes::PAST_INT32: stop_bias_past_int32(*this, short_name == "s8" ? "an int8 bias" : "a uint8 bias");
            case BiasCodes::CONVERTED: set_format(c_key, codes_fmt); return;
            case BiasCodes::UNCHANGED: break;
        }
        // An unsigned bias whose values were left unchanged still takes the new format here. A
        // signed one goes on to the plain widening below, which keeps its own scale and zero
        // point.
        if (short_name == "u8") {
            set_format(c_key, codes_fmt);
            return;
        }
    }
    // Pure widening: the type, scales and zero points of the model format are kept and the width
    // alone becomes 32 bits. It applies to whichever tensor is asked for as s32, the threshold
    // included.
    if (short_name == "s8" && c_short_name == "s32") {
        set_format(c_key, std::make_shared<AIFormat>(model->get_format_type(), 32, model->get_scale(std::vector<double>{}),
                                                     model->get_zero(std::vector<AIZeroPoint>{}),
                                                     model->get_quantizer_type()));
        return;
    }
    // The 4-bit to 8-bit step is written for the weights: it reads their format and stores
    // c_weights directly, keeping scale and zero point and fixing the type to signed.
    if (short_name == "s4" && c_short_name == "s8") {
        const AIFormatPtr& w = get_format("weights");
        set_format("c_weights", std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, w->get_scale(std::vector<double>{}),
                                                           w->get_zero(std::vector<AIZeroPoint>{}),
                                                           AIQuantizerType::UNIFORM));
        return;
    }
    // Reached by any pair not handled above. check_c_implementation catches it to put the old
    // formats back and then lets it go on.
    throw AssertionError(fmt::format("Fall back from {} to {} not supported", short_name, c_short_name));
}

// Chooses the kernel family and stores what the C side reads: formats, parameter values, shapes.
// It works in stages: pick the entry, check what can be checked, store formats with a way back,
// and last make the changes that have none. Rendering, naming and scratch rely on its results.
void Dense::check_c_implementation(const OptimizationObjective*, Context*) {
    require_legacy(*this);
    const bool use_bias = get_attribute("use_bias").truthy();
    const bool use_scale_offset = dense_render_flag(*this, "use_scale_offset");
    const bool use_threshold = dense_render_flag(*this, "use_threshold");
    // The key is made of the model's short format names, with the bias name filled in just for a
    // layer that has one, so the same formats with and without bias can map to different kernels.
    DenseFormatKey key{get_format("in_0")->get_short_name(), get_format("out_0")->get_short_name(),
                       get_format("weights")->get_short_name(), use_bias ? get_format("bias")->get_short_name() : ""};
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    ai_assert(!ins.empty() && ins[0], fmt::format("Dense layer {} has no input shape", get_name()));
    const AIShape& in_shape = *ins[0];
    dense_render_debug(*this, fmt::format("Required formats are ('{}', '{}', '{}', '{}')", key[0], key[1], key[2], key[3]));

    bool fallback = false;
    DenseCEntry entry;
    auto it = _function_mapping().find(key);
    // Asked before the mapping is used and given priority over it: a layer that qualifies takes
    // the 16x8 kernel even if the mapping has an entry for its formats.
    const bool wide = !use_scale_offset && !use_threshold && runs_16x8(*this, use_bias);
    if (wide) {
        // The framework's 16x8 arithmetic on the codes: the float detour rounds a step off.
        entry = {"s16", "s16", "s8", use_bias ? "s32" : "", DenseRenderC::INT16_BY_INT8};
    } else if (it == _function_mapping().end()) {
        fallback = true;
    } else {
        entry = it->second;
        // A format without scales, or with several, counts as not one, just as a single scale of
        // 0.5 does. Only exactly one scale equal to 1.0 passes.
        auto not_one = [](const AIFormat& f) {
            const auto& s = f.get_scale();
            return !s || s->size() != 1 || (*s)[0] != 1.0;
        };
        // With a height axis the hybrid kernels are kept only when the int8 input or weights have
        // scale 1. Weights at scale 0.5, for example, send the layer to the float kernel; without
        // the axis the scale is not looked at.
        if (entry.family == DenseRenderC::HYBRID && in_shape.has_axis(AIShapeMap::H)) {
            fallback = (entry.c_in == "s8" && not_one(*get_format("in_0"))) ||
                       (entry.c_weights == "s8" && not_one(*get_format("weights")));
        } else if (entry.family == DenseRenderC::BIT16_FXP) {
            Context* ctx = _context();
            // The tests are joined so that a missing context ends the chain before it is
            // dereferenced. The 16-bit fixed-point kernels are used on the yorth runtime alone,
            // and then only if both the parameter scales and the activation scales are supported.
            fallback = !ctx || !ctx->is_yorth_runtime() || !has_fxp_supported_params_scales() ||
                       !has_16_bits_fxp_supported_activations_scales();
        }
    }
    if (fallback) entry = {"f32", "f32", "f32", use_bias ? "f32" : "", DenseRenderC::FLOAT};
    // Decided from the chosen entry and the model format, not from the fallback flag, so a mapped
    // entry that asks for float weights also gets its codes dequantized.
    const bool dequantize = entry.c_weights == "f32" && !get_format("weights")->is_float();

    // Every model format the C side needs, checked before the first change.
    if (use_scale_offset) {
        if (!get_format("scale")->is_float()) throw AssertionError("Scale format is not float");
        if (!get_format("offset")->is_float()) throw AssertionError("Offset format is not float");
    }
    // The C shapes are gathered in a local map and stored at the very end, so a missing shape
    // throws while the layer is still as it was.
    const WeightShapes& model_weights = get_weight_shapes(Implementation::DL);
    std::vector<std::string> weight_keys{"weights"};
    if (use_bias) weight_keys.push_back("bias");
    if (use_threshold) weight_keys.push_back("threshold");
    if (use_scale_offset) {
        weight_keys.push_back("scale");
        weight_keys.push_back("offset");
    }
    WeightShapes c_weights;
    for (const std::string& k : weight_keys) {
        if (!model_weights.contains(k) || !model_weights.at(k))
            throw KeyError(fmt::format("{}: no model shape for the parameter {}", get_name(), k));
        // The C side lists weights as outputs by inputs whatever axis order the model has: 128
        // inputs and 10 outputs become (10, 128). The remaining parameters are reduced to one
        // axis, the output channels.
        const AIShape& s = *model_weights.at(k);
        if (k == "weights")
            c_weights.insert_or_assign(k, std::make_shared<AIShape>(ShapeValues{s.get_value(AIShapeMap::CH), s.get_value(AIShapeMap::CH_IN)},
                                                                    ShapeMap{AIShapeMap::CH, AIShapeMap::CH_IN}));
        else
            c_weights.insert_or_assign(k, std::make_shared<AIShape>(ShapeValues{s.get_value(AIShapeMap::CH)}, ShapeMap{AIShapeMap::CH}));
    }
    // The conversions are decided (and refused) before any C format is stored.
    const AIFormatMap before = get_formats();
    try {
        if (wide) {
            set_format("c_in_0", get_format("in_0"));
            set_format("c_out_0", get_format("out_0"));
            set_format("c_weights", get_format("weights"));
            if (use_bias) {
                const AIFormatPtr& b = get_format("bias");
                // A 64-bit bias is declared as 32-bit with its scales and zero points unchanged.
                // Format and stored words have to change together, or the kernel would read words
                // of the wrong width.
                set_format("c_bias", std::make_shared<AIFormat>(AIFormatType::SIGNED, 32, b->get_scale(std::vector<double>{}),
                                                                b->get_zero(std::vector<AIZeroPoint>{}),
                                                                b->get_quantizer_type()));
                bias_values_to_int32_words(*this);  // runs_16x8 checked that they fit
            }
        } else {
        _set_format(entry.c_in, "in_0");
        _set_format(entry.c_out, "out_0");
        _set_format(entry.c_weights, "weights");
        if (use_bias) _set_format(entry.c_bias, "bias");
        // The threshold is asked for as s32 whichever entry was chosen; the entry has no field for
        // it.
        if (use_threshold) _set_format("s32", "threshold");
        }
    } catch (...) {
        // Only the formats are restored here, and the error goes on to the caller. Parameter
        // values are outside this snapshot, which is why the dequantization waits until after the
        // block.
        set_formats(before);
        throw;
    }
    // Comes after the last conversion that can refuse the layer, because the codes are replaced by
    // real values and nothing here turns them back.
    if (dequantize) _dequantize_params_for_float();
    _set_c_implementation(entry.family);
    if (use_scale_offset) {
        // Stored unchanged: both were found to be float before the formats were touched, so no
        // conversion is needed.
        set_format("c_scale", get_format("scale"));
        set_format("c_offset", get_format("offset"));
    }
    _set_c_activation_shapes();
    set_weight_shapes(std::move(c_weights), Implementation::C);
}

// ---------------------------------------------------------------- kernel names

std::vector<std::string> Dense::get_c_functions() const {
    // Returns four strings, the second being the forward function of the legacy interface. The
    // family is tested first and the formats after it, so the order of the branches is part of the
    // choice.
    require_legacy(*this);
    const CImplementation& family = _c_implementation();
    // These families take their kernel name from the signature, so the _bn decision made there
    // applies to the legacy name as well.
    if (family == DenseRenderC::BINARY || family == DenseRenderC::HYBRID)
        return {"dense_dqnn", "forward_dense" + _get_c_func_signature(), "dense_dqnn", "{}"};
    const AIFormat& in = *get_format("c_in_0");
    const AIFormat& out = *get_format("c_out_0");
    // The family alone settles the name here, so this comes before the tests on the output format.
    // The 32-bit sums variant is chosen only for a layer with a bias whose attribute is set; an
    // attribute that is missing means no.
    if (family == DenseRenderC::INT16_BY_INT8) {
        const bool sums32 = get_attribute("use_bias").truthy() && get_attribute(rounding::kInt16Sums32, Value(false)).truthy();
        return {"dense", sums32 ? "forward_dense_is16os16ws8_32" : "forward_dense_is16os16ws8", "dense", "{}"};
    }
    // A float output needs a float input at this point, as the binary and hybrid families have
    // already returned. A mixed pair would otherwise be given a kernel that reads integer codes as
    // floats.
    if (out.is_float()) {
        if (in.is_float()) return {"dense", "forward_dense", "dense", "{}"};
        throw AssertionError(fmt::format("Unsupported input type: {}", in.str()));
    }
    if (out.is_quantized_integer()) {
        // The scheme picks the kernel, and the _CH ending selects the variant with one weight
        // scale per output. A layer without a scheme takes the general integer kernel, while a
        // scheme that is present but not listed throws.
        const std::optional<std::string> scheme = _get_integer_scheme();
        std::string fn;
        // Asymmetric int8 weights (a uint8 matrix product's, shifted): the kernel with a weight offset.
        if (!scheme || scheme->starts_with("SA")) fn = "forward_dense_integer";
        else if (*scheme == "SSSA" || *scheme == "SSSS") {
            // The TXU kernels requantise in fixed point: a float-requantising layer stays portable.
            const int mode = requantises_in_float() ? 0 : can_use_txu();
            // Modes 1 and 2 have the same meaning as in the lite signature: 1 is the direct kernel
            // and 2 the one-step kernel. Mode 0 is the portable kernel, whose weights
            // resize_weights regroups.
            fn = mode == 1 ? "forward_dense_txu_sssa8" : mode == 2 ? "forward_dense_txu_1step_sssa8" : "forward_dense_integer_SSSA";
        } else if (*scheme == "SSSA_CH" || *scheme == "SSSS_CH") fn = "forward_dense_integer_SSSA_ch";
        else if (*scheme == "SSUA" || *scheme == "SSUS") fn = "forward_dense_integer_SSUA";
        else if (*scheme == "SSUA_CH" || *scheme == "SSUS_CH") fn = "forward_dense_integer_SSUA_ch";
        else if (*scheme == "UAUA" || *scheme == "UAUS") fn = "forward_dense_integer_UAUA";
        else if (*scheme == "UAUA_CH" || *scheme == "UAUS_CH") fn = "forward_dense_integer_UAUA_ch";
        else throw AssertionError(fmt::format("Unsupported integer scheme: {}", *scheme));
        return {"dense", fn, "dense", "{}"};
    }
    // Only outputs that neither format test above took arrive here. The name is built from the
    // same two signs as in _get_c_func_signature, so both interfaces use one spelling, such as
    // is16os16ws16_fxp.
    if (family == DenseRenderC::BIT16_FXP)
        return {"dense",
                fmt::format("forward_dense_{}{}ws16_fxp", in.is_signed() ? "is16" : "iu16", out.is_signed() ? "os16" : "ou16"),
                "dense", "null"};
    throw AssertionError("Unsupported operands type: " + out.str());
}

// A _bn kernel expects weights, scale and offset, but a layer with a float bias has just weights
// and bias. The chain is widened from two entries to three, with NULL for the scale and the bias
// in the offset's place.
void Dense::update_tensor_chain(CConf& layer_conf) {
    const std::string signature = _get_c_func_signature();
    const bool float_bias = get_attribute("use_bias").truthy() && get_format("c_bias")->is_float();
    if (signature.find("_bn") == std::string::npos || !float_bias) return;
    CConf& chain = layer_conf.at("tensor_chain");
    const CConf& w = chain.at("weights");
    // The new list is complete before it is stored, since w refers to the entry being replaced.
    // Apply this once per configuration: a second pass would read the NULL at index 1 as the bias
    // and lose the real one.
    CConf updated = CConf::array({w.at(0), "NULL", w.at(1)});
    chain["weights"] = updated;
    dense_render_debug(*this, "  [update_tensor_chain] : " + updated.dump());
}

// Depends on the family, so the answer is meaningful once check_c_implementation or set_all_float
// has set one.
bool Dense::is_compressible() const {
    const CImplementation& family = _c_implementation();
    return family == DenseRenderC::FLOAT || family == DenseRenderC::TFLITE;
}

// The family is set before the base class does its part, so that a kernel chosen earlier for
// integer codes does not outlive the switch to float.
void Dense::set_all_float() {
    _set_c_implementation(DenseRenderC::FLOAT);
    AILayer::set_all_float();
}

// ---------------------------------------------------------------- weight re-layout

namespace {

// (N_Out, N_In) of the C weights shape.
std::pair<std::int64_t, std::int64_t> c_weight_extent(const AILayer& layer) {
    // Needs the C shape that check_c_implementation stores. There the axes are outputs by inputs,
    // the row order that interleave indexes by.
    const WeightShapes& w = layer.get_weight_shapes(Implementation::C);
    ai_assert(w.contains("weights") && w.at("weights"),
              fmt::format("Dense layer {} has no C weights shape", layer.get_name()));
    return {w.at("weights")->get_value(AIShapeMap::CH), w.at("weights")->get_value(AIShapeMap::CH_IN)};
}

// The weights laid out by groups of `group` output channels: per group, blocks of four input
// channels (channel-major within a block), then the tail inputs channel by channel; the rows
// left over after the last whole group follow as they are.
NdArray interleave(const NdArray& w, std::int64_t n_out, std::int64_t n_in, std::int64_t group) {
    // The layout below is computed from flat positions, so a count that does not match would read
    // outside the array or leave values behind.
    ai_assert(w.size() == n_out * n_in, fmt::format("weights of {} values for a ({}, {}) layout", w.size(), n_out, n_in));
    const NdArray flat = w.reshape({n_out * n_in});
    NdArray out = flat;
    // Whole blocks and whole groups only; the divisions drop the remainder, which the tail loop
    // and the last loop pick up. With 5 outputs, 6 inputs and groups of 2 there is one block of
    // four inputs, two tail inputs, two groups and one row left over.
    const std::int64_t n_in4 = n_in / 4, groups = n_out / group;
    std::int64_t p = 0;
    auto at = [&](std::int64_t o, std::int64_t i) { return o * n_in + i; };
    // Integer codes are moved through the integer accessors, without a detour through floating
    // point. The running position p advances once per copy, so the order of the loops is the
    // layout itself.
    auto copy = [&](std::int64_t from) {
        if (dtype_is_float(flat.dtype())) out.set(p, flat.get(from));
        else out.set_int(p, flat.get_int(from));
        ++p;
    };
    // For two outputs of six inputs the flat positions come out as 0 1 2 3, 6 7 8 9, then 4 10 and
    // 5 11: four inputs of each output in turn, and after them the tail inputs with the outputs
    // alternating.
    for (std::int64_t g = 0; g < groups; ++g) {
        for (std::int64_t b = 0; b < n_in4; ++b)
            for (std::int64_t k = 0; k < group; ++k)
                for (std::int64_t t = 0; t < 4; ++t) copy(at(group * g + k, 4 * b + t));
        for (std::int64_t j = 4 * n_in4; j < n_in; ++j)
            for (std::int64_t k = 0; k < group; ++k) copy(at(group * g + k, j));
    }
    for (std::int64_t r = groups * group; r < n_out; ++r)
        for (std::int64_t i = 0; i < n_in; ++i) copy(at(r, i));
    // The shape is given back as it was although the order inside no longer follows it, so code
    // that indexes the result by output and input would read the wrong weights.
    return out.reshape(w.shape());
}

}  // namespace

// Regroups by six outputs. The list is a copy but its records are shared pointers, so replacing
// the values changes the layer's own record without a set_params call. The weights are expected to
// be the first parameter.
void Dense::_six_ch_interleaving_resize_weights() {
    const auto [n_out, n_in] = c_weight_extent(*this);
    ParamList params = get_params();
    const NdArray& w = *params.at(0)->at("values").as_array();
    params[0]->insert_or_assign("values", Value(std::make_shared<NdArray>(interleave(w, n_out, n_in, 6))));
}

// The same step with groups of two. An odd last output stays in plain order at the end.
void Dense::_two_ch_interleaving_resize_weights() {
    const auto [n_out, n_in] = c_weight_extent(*this);
    ParamList params = get_params();
    const NdArray& w = *params.at(0)->at("values").as_array();
    params[0]->insert_or_assign("values", Value(std::make_shared<NdArray>(interleave(w, n_out, n_in, 2))));
}

// Gives the weights the order the per-tensor int8 kernels read and leaves other layers as they
// are. It needs the C formats and the C weights shape, so it has to run after
// check_c_implementation.
void Dense::resize_weights(Context* context) {
    AILayer::resize_weights(context);
    // The interleaving is a permutation: a second one would scramble the kernel's layout.
    if (interleaved_) return;
    if (can_use_txu() > 0) return;
    const AIFormat& out = *get_format("c_out_0");
    const AIFormat& in = *get_format("c_in_0");
    // The grouped order belongs to the kernels for signed 8-bit input and output; a layer with
    // other formats is read in plain order.
    if (!out.is_quantized_integer(8) || !out.is_signed() || !in.is_quantized_integer(8) || !in.is_signed()) return;
    const auto scheme = _get_integer_scheme();
    // The per-channel schemes, with their _CH ending, do not match here, nor do the unsigned ones,
    // so their weights keep the plain order.
    if (!scheme || (*scheme != "SSSA" && *scheme != "SSSS")) return;
    // Checked this late on purpose: the context is needed just to choose between groups of two and
    // six, so layers already turned away above do not depend on it here.
    ai_assert(context != nullptr, fmt::format("Dense layer {}: resizing its weights needs the run context", get_name()));
    // The run-time library's per-tensor int8 dense kernels read the grouped layout on every core
    // and under every option (they have no vector-extension or alternative-library body), so the
    // weights are grouped for a Cortex-M55 too: left plain, its outputs came out wrong.
    if (context->is_yorth_runtime()) _two_ch_interleaving_resize_weights();
    else _six_ch_interleaving_resize_weights();
    // Set after the regrouping has succeeded, so an error on the way does not mark plain weights
    // as grouped.
    interleaved_ = true;
}

// ---------------------------------------------------------------- scratch

Dense::Scratch Dense::scratch_buffers(AIGraph& graph, Context* context, AILayer* wrapper) {
    dense_render_debug(*this, "-->Rendering scratch of dense layer " + get_name());
    require_legacy(*this);
    // When a wrapper is given, the graph is asked for the wrapper's weight tensors instead of this
    // layer's own. Formats and family are still read from the dense layer.
    const AILayer* w = wrapper ? wrapper : this;
    const auto weights = graph.get_predecessor_tensors(w, AITensor::TYPES::WEIGHTS);
    if (weights.empty()) throw IndexError(fmt::format("Dense layer {} has no weights tensor", get_name()));
    const AITensor& weight = *weights.front();
    Scratch out;
    // The family is tested before the output format: a binary or hybrid layer with float output
    // belongs to the binary rule and not to the one for compressed float weights.
    const CImplementation& family = _c_implementation();
    if (family == DenseRenderC::INT16_BY_INT8) {
        // The 16x8 kernel sums in registers.
    } else if (family == DenseRenderC::BINARY || family == DenseRenderC::HYBRID) out = _render_scratch_binary();
    else if (get_format("c_out_0")->is_float()) out = _render_scratch_compressed_float(weight, context);
    else out = _render_scratch_integer(weight, context);
    dense_render_debug(*this, out.empty() ? "<--" : "<--Created");
    return out;
}

std::vector<ScratchEntry> Dense::render_scratch(AIGraph* graph, Context* context, AILayer* wrapper) {
    // Turns the pointer interface into the reference that scratch_buffers takes, and its pairs
    // into scratch entries, keeping their order.
    ai_assert(graph != nullptr, fmt::format("Dense layer {}: scratch buffers need the graph", get_name()));
    std::vector<ScratchEntry> out;
    for (const auto& [shape, format] : scratch_buffers(*graph, context, wrapper)) out.push_back({shape, format});
    return out;
}

Dense::Scratch Dense::_render_scratch_binary() const {
    // The float-output kernels in the lite table take NULL for their scratch, so a buffer made
    // here would be memory that nothing uses.
    if (get_format("c_out_0")->is_float()) {
        dense_render_debug(*this, "No scratch buffer required for this layer.");
        return {};
    }
    // The kernel for 16-bit input has no scratch argument at all, as its entry in the lite table
    // shows.
    if (get_format("c_in_0")->is_quantized_integer(16)) {
        dense_render_debug(*this, "No scratch buffer required for this layer.");
        return {};
    }
    // The length is fixed at 32 elements whatever the channel counts are. The element type follows
    // the input, f32 for float and s32 otherwise, to match the pointer types in the lite table.
    auto shape = std::make_shared<AIShape>(ShapeValues{32}, ShapeMap{AIShapeMap::CH});
    dense_render_debug(*this, "Created binary buffer of shape " + shape->str());
    if (get_format("c_in_0")->is_float()) return {{shape, AIFormatPtr(std::make_shared<AIFormat>(AIFormatType::FLOAT, 32))}};
    return {{shape, AIFormatPtr(std::make_shared<AIFormat>(AIFormatType::SIGNED, 32))}};
}

Dense::Scratch Dense::_render_scratch_compressed_float(const AITensor& weight, Context* context) const {
    // The buffer is made on request: without the option, or without a context to read it from, a
    // compressed float layer gets none.
    if (context && option_truthy(context->get_option("memory.compressed_dense_scratch", false))) {
        const AIArrayPtr array = weight.get_array();
        const AIFormatPtr fmt = array->get_attribute("fmt").as_format();
        if (fmt && fmt->is_compressed()) {
            // If the parameters hold no table, lut stays an empty value and is left to the
            // validity test, so compressed weights without a usable table end in an error instead
            // of a buffer of arbitrary size.
            const Value& params = array->get_attribute("params").value();
            Value lut;
            if (params.is_map() && params.as_map().contains("lut")) lut = params.as_map().at("lut");
            if (!is_compr_lut(lut)) throw AssertionError(fmt::format("Dense Weights are compressed but lut {} is invalid", lut.repr()));
            // One float per table entry: a table of 16 values gives a buffer of 16 floats.
            auto shape = std::make_shared<AIShape>(ShapeValues{static_cast<std::int64_t>(lut.as_array()->size())}, ShapeMap{AIShapeMap::CH});
            dense_render_debug(*this, "Created LUT scratch buffer of shape " + shape->str());
            return {{shape, AIFormatPtr(std::make_shared<AIFormat>(AIFormatType::FLOAT, 32))}};
        }
    }
    dense_render_debug(*this, "Skipping since float");
    return {};
}

Dense::Scratch Dense::_render_scratch_integer(const AITensor& weight, Context* context) const {
    ai_assert(context != nullptr, fmt::format("Dense layer {}: the integer scratch needs the run context", get_name()));
    const AIShapePtr w_shape_ptr = weight.get_input_shape();
    ai_assert(w_shape_ptr != nullptr, fmt::format("Dense layer {}: the weights tensor has no shape", get_name()));
    const AIShape& w_shape = *w_shape_ptr;
    const std::int64_t o = get_shapes(Direction::OUTPUT).at(0)->get_value(AIShapeMap::CH);
    const AIFormat& out = *get_format("c_out_0");
    const bool mve = context->get_device_info().has_mve();
    // The option may arrive as a boolean, a number, a text or null. Each is reduced to one yes or
    // no, null and absent meaning no.
    const OptionValue cmsis_opt = context->get_option("env._USE_CMSISNN", 0);
    bool cmsis = false;
    if (cmsis_opt.is_boolean()) cmsis = cmsis_opt.get<bool>();
    else if (cmsis_opt.is_number()) cmsis = cmsis_opt.get<double>() != 0.0;
    else if (cmsis_opt.is_string()) {
        const std::string text = cmsis_opt.get<std::string>();
        std::size_t used = 0;
        long long v = 0;
        try {
            // The count of characters read is compared with the length afterwards, because stoll
            // stops at the first character it cannot use: a text such as 12a would otherwise pass
            // as 12.
            v = std::stoll(text, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != text.size())
            throw ValueError(fmt::format("env._USE_CMSISNN must be a whole number, got '{}'", text));
        cmsis = v != 0;
    } else if (!cmsis_opt.is_null()) {
        throw ValueError(fmt::format("env._USE_CMSISNN must be a whole number, got {}", cmsis_opt.dump()));
    }
    const std::int64_t i = w_shape.get_value(AIShapeMap::CH_IN);
    // Sizes are counted in 16-bit elements. The base is twice the outputs with the vector
    // extension, unknown with the optimised library alone, and the input width otherwise, which is
    // also the rule for unsigned outputs.
    std::optional<std::int64_t> base;
    if (mve && out.is_signed()) base = 2 * o;
    else if (cmsis && out.is_signed()) base = std::nullopt;
    else base = i;
    std::int64_t size = 0;
    if (out.is_quantized_integer(AIBitSizes::any())) {
        const AIFormatPtr w_fmt = weight.get_array()->get_attribute("fmt").as_format();
        ai_assert(w_fmt && w_fmt->get_scale().has_value(),
                  fmt::format("Dense layer {}: the weights format has no scales", get_name()));
        const bool has_ch = w_fmt->get_scale()->size() > 1;
        if (has_ch) {
            // Per-channel weights get their buffer whatever the options say. With 128 inputs and
            // 10 outputs, the vector extension needs 20 + 40 = 60 elements, the optimised library
            // alone 40, and the portable kernel 50 + 128 = 178.
            if ((cmsis || mve) && out.is_signed()) size = base.value_or(0) + 4 * o;
            else size = 5 * w_shape.get_value(AIShapeMap::CH) + i;
        } else {
            // With one weight scale the buffer is optional and left out unless the option asks for
            // it.
            if (!option_truthy(context->get_option("memory.integer_dense_scratch", false))) return {};
            // With the vector-extension-less optimised kernels and one scale the kernel's own
            // need is not known: give it the input width, the need of the portable kernel.
            size = base.value_or(i);
        }
    } else {
        // An output that is not a quantized integer falls back to the base, or to the input width
        // where the base is unknown.
        size = base.value_or(i);
    }
    auto shape = std::make_shared<AIShape>(ShapeValues{size}, ShapeMap{AIShapeMap::CH});
    // The element type is signed 16-bit in each case, so the bytes taken are twice the size above:
    // 178 elements are 356 bytes.
    AIFormatPtr fmt16 = std::make_shared<AIFormat>(AIFormatType::SIGNED, 16);
    dense_render_debug(*this, fmt::format("Created dense scratch integer buffer of shape {} fmt {}", shape->str(), fmt16->str()));
    return {{shape, fmt16}};
}

}  // namespace corvane
