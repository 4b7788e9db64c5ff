// Merging a float chain that starts at a two-input element-wise layer (with the scalar activations
// that feed its operands and nothing else) and goes on through scalar activations and operations
// with one scalar constant into one element-wise layer of operation
// "custom": its record lists every operation and constant of the chain, and the generated code
// computes it in one C function (custom_function_c_text).
#pragma once

#include <string>

#include "irs/objects/layers/eltwise/eltwise.hpp"

namespace corvane::eltwise_merge {

// Why the chain from `start` cannot be merged ("" when it can).
std::string refusal(const AIGraph& graph, const AILayer& start);

// Merges the chain from `start` into one custom layer whose C function is named `function`.
// Returns false (nothing changed) when the chain cannot be merged; every layer is made before
// the first edit.
bool merge_chain(AIGraph& graph, AILayer& start, AILayerFactory& factory, const std::string& function);

// The C definitions of a custom layer's function and its buffer loop (the element-wise kernel's
// buffer operation), from its record. ValueError for a record without the layout merge_chain
// writes.
std::string custom_function_c_text(const AILayer& layer);

}  // namespace corvane::eltwise_merge
