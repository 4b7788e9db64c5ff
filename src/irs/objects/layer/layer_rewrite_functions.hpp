// The function types of a rewrite table entry's check and apply (LayerRewrite::Check and
// LayerRewrite::Apply without the pointer), so that a class declares its rewrites by name:
// `static RewriteCheckFunction can_merge_x;` and `static RewriteApplyFunction merge_x;`.
#pragma once

#include <type_traits>

#include "irs/objects/layer/layer_class_info.hpp"

namespace corvane {

using RewriteCheckFunction = std::remove_pointer_t<LayerRewrite::Check>;
using RewriteApplyFunction = std::remove_pointer_t<LayerRewrite::Apply>;

}  // namespace corvane
