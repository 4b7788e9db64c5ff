// Keys shared by the dictionaries that layers, rendering passes and reports build (the network
// description `c_conf`, complexity maps, report sections). Values only need to be distinct.
#pragma once

#include <string_view>

namespace corvane::labels {

inline constexpr std::string_view ACTIVATIONS = "activations";
inline constexpr std::string_view ARRAYS = "arrays";
inline constexpr std::string_view CUSTOM = "custom";
inline constexpr std::string_view DATA = "data";
inline constexpr std::string_view FORMATS = "formats";
inline constexpr std::string_view FUNCTIONS = "functions";
inline constexpr std::string_view HYBRID_LITE = "hybrid_lite";
inline constexpr std::string_view INTQS = "intqs";
inline constexpr std::string_view LAYERS = "layers";
inline constexpr std::string_view LAYER_ID = "layer_id";
inline constexpr std::string_view LAYER_NAME = "layer_name";
inline constexpr std::string_view LITE_GRAPHS = "lite_graphs";
inline constexpr std::string_view N_MACC = "n_macc";
inline constexpr std::string_view STATES = "states";
inline constexpr std::string_view TENSORS = "tensors";
inline constexpr std::string_view WEIGHTS = "weights";
// Name of the memory pool that holds everything no explicit pool claims.
inline constexpr std::string_view DEFAULT_MEM_POOL_NAME = "default_pool";

}  // namespace corvane::labels
