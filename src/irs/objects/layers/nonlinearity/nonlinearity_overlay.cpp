// The activation's answer before the activations are placed: its output may take its input's
// buffer, since each element is computed from the same element of the input.
#include <algorithm>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "irs/objects/layers/overlay_readers.hpp"

namespace corvane {

namespace {

// Kinds whose output element depends on more than its own input element (a softmax reads the
// whole axis; "max" is left out as it is not a plain unary function).
bool element_wise(const std::string& kind) {
    return kind != "softmax" && kind != "log_softmax" && kind != "hardmax" && kind != "max";
}

bool same_storage(const AIArray& in, const AIArray& out) {
    const AIFormatPtr fi = in.get_attribute("fmt").as_format();
    const AIFormatPtr fo = out.get_attribute("fmt").as_format();
    if (!fi || !fo || fi->get_format_type() != fo->get_format_type()) return false;
    if (fi->get_c_bit_size() != fo->get_c_bit_size()) return false;
    if (in.get_attribute("elements").value().as_int() != out.get_attribute("elements").value().as_int()) return false;
    return in.get_attribute("padded_elements").value().as_int() <= out.get_attribute("padded_elements").value().as_int();
}

}  // namespace

bool NonLinearity::is_in_place() const { return element_wise(get_attribute("nonlinearity").as_string()); }

void NonLinearity::add_overlay_info(AIGraph* graph, Context*, AILayer* wrapper) {
    if (wrapper || !is_in_place()) return;
    ai_assert(graph != nullptr, fmt::format("{}: overlay information needs the graph", get_name()));
    const auto [ins, outs] = get_io_tensors(*graph);
    if (ins.size() != 1 || outs.size() != 1) return;
    const auto in_arrays = ins[0]->get_arrays();
    const auto out_arrays = outs[0]->get_arrays();
    if (in_arrays.size() != 1 || out_arrays.size() != 1) return;
    AIArray& in = *in_arrays[0];
    AIArray& out = *out_arrays[0];
    if (!in.get_attribute("dynamic").value().truthy() || !same_storage(in, out)) return;
    if (read_after_layer(*graph, this, ins[0].get())) return;
    const OverlayInfo overlay = AIArray::create_overlay(in.get_name(), margin_delta(in.get_byte_size(), out.get_byte_size()));
    const OverlayList present = out.get_overlays();
    if (std::find(present.begin(), present.end(), overlay) != present.end()) return;
    out.add_overlays(OverlayList{overlay});
}

}  // namespace corvane
