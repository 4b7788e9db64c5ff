// The node record of a windowed ONNX node's import (Conv, the pools) as the tests build it, and
// the pads the import gives, keyed by axis.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "irs/objects/layers/bases/padding_layer.hpp"

namespace corvane::testing_support {

// The record of a node of attributes `attr`, of input shape `input_shape` when given.
inline Value info_of(ValueMap attr, std::optional<std::vector<std::int64_t>> input_shape = std::nullopt) {
    ValueMap info{{"attr", Value(std::move(attr))}};
    if (input_shape) info.insert_or_assign("inp_shapes", Value(ValueList{Value(*input_shape)}));
    return Value(std::move(info));
}

// The pads of H (begin hb, end he) and of W (wb, we) as the import stores them.
inline Value pads(std::int64_t hb, std::int64_t he, std::int64_t wb, std::int64_t we) {
    ValueMap m;
    m.insert_or_assign("H", PaddingLayer::pad_pair(hb, he));
    m.insert_or_assign("W", PaddingLayer::pad_pair(wb, we));
    return Value(std::move(m));
}

}  // namespace corvane::testing_support
