// Names of the run-time library's headers and symbols that generated C must not take.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace corvane {

// A layer or tensor name N becomes the generated C's symbols N_layer, N_output, N_weights,
// N_bias, N_scale, ... and forward_lite_N. These stems give one the run-time headers declare
// (a type, a kernel): ai_layer, ai_layer_nl, ai_layer_scale_bias, forward_scale_bias and every
// forward_lite_<kernel>. The unit test derives the list from runtime/include, so a kernel added
// there without its stem here fails it.
inline constexpr std::array<std::string_view, 83> kRuntimeSymbolStems = {
    "ai", "ai_layer", "ai_layer_scale", "conv2d_deep_3x3_sssa8_ch", "conv2d_deep_3x3_sssa8_ch_rq",
    "conv2d_deep_sssa8_ch", "conv2d_deep_sssa8_ch_rq", "conv2d_dilated_sssa8_ch", "conv2d_dilated_sssa8_ch_rq",
    "conv2d_if32of32wf32", "conv2d_if32of32wf32_group", "conv2d_if32of32wf32_group_pool",
    "conv2d_if32of32wf32_pool", "conv2d_is16os16ws1_fxp", "conv2d_is16os1ws1_bn_fxp",
    "conv2d_is1os16ws1_bn_pad0_fxp", "conv2d_is1os16ws1_bn_pad1_fxp", "conv2d_is1os16ws1_bn_pad1_optim1_fxp",
    "conv2d_is1os1ws1_bn", "conv2d_is1os1ws1_bn_pad0", "conv2d_is1os1ws1_bn_pad0_optim0",
    "conv2d_is1os1ws1_bn_pad1", "conv2d_is1os1ws1_bn_pad1_optim2", "conv2d_is1os8ws1_bn_pad1_optim1",
    "conv2d_is1ou16ws1_bn_pad0_fxp", "conv2d_is1ou16ws1_bn_pad1_fxp", "conv2d_is1ou16ws1_bn_pad1_optim1_fxp",
    "conv2d_rgb_sssa8_ch", "conv2d_rgb_sssa8_ch_rq", "conv2d_sssa8_ch", "conv2d_sssa8_ch_rq",
    "dense_if32of32wf32", "dense_if32of32wf32_args", "dense_if32of32wf32_args_", "dense_if32of32ws1",
    "dense_if32of32ws1_bn", "dense_is16os1ws1_bn_fxp", "dense_is1of32wf32", "dense_is1of32wf32_bn",
    "dense_is1of32ws1", "dense_is1of32ws1_bn", "dense_is1of32ws1_bn_args", "dense_is1of32ws1_bn_args_",
    "dense_is1os1ws1", "dense_is1os1ws1_bn", "dense_is8os1ws1_bn_fxp", "dense_is8os8ws8", "dense_is8os8ws8_rq",
    "dw_3x3_ch1st_sssa8_ch", "dw_3x3_ch1st_sssa8_ch_rq", "dw_3x3_sssa8_ch", "dw_3x3_sssa8_ch_rq",
    "dw_dilated_sssa8_ch", "dw_dilated_sssa8_ch_rq", "dw_dm_sssa8_ch", "dw_dm_sssa8_ch_rq", "dw_if32of32wf32",
    "dw_if32of32wf32_pool", "dw_is1os1ws1_bn_pad0", "dw_is1os1ws1_bn_pad0_optim3", "dw_is1os1ws1_bn_pad1",
    "dw_is1os1ws1_bn_pad1_optim3", "dw_sssa8_ch", "dw_sssa8_ch_rq", "forward_scale", "maxpool_is16os16_scalepos",
    "maxpool_is8os8_scaleneg", "maxpool_is8os8_scalepos", "maxpool_iu8ou8_scaleneg", "maxpool_iu8ou8_scalepos",
    "nl_clip_if32of32", "nl_log_softmax_if32of32", "nl_log_softmax_is8os8", "nl_relu_if32of32",
    "nl_sigmoid_if32of32", "nl_softmax_beta_if32of32", "nl_softmax_if32of32", "nl_softmax_is8os8",
    "nl_tanh_if32of32", "pw_is1os1ws1_bn", "pw_is1os1ws1_bn_optim2", "pw_sssa8_ch", "pw_sssa8_ch_rq",
};

// The run-time headers shipped beside the generated files: a network named so would have its
// <name>.h (or <name>_lite.h, ...) written over the include it needs.
inline constexpr std::array<std::string_view, 6> kRuntimeHeaderStems = {
    "ai_kernels", "ai_layers", "ai_lite_types", "ai_math", "ai_network", "corvane_rt",
};

inline bool is_runtime_symbol_stem(std::string_view name) {
    return std::find(kRuntimeSymbolStems.begin(), kRuntimeSymbolStems.end(), name) != kRuntimeSymbolStems.end();
}

// A sanitized layer or tensor name that would declare a run-time symbol again takes a trailing
// '_' (the importers' deduplication then keeps it apart from a name that already ends so).
inline std::string avoid_runtime_symbols(std::string name) {
    if (is_runtime_symbol_stem(name)) name += '_';
    return name;
}

}  // namespace corvane
