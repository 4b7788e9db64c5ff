/*
 * Walks the graph's nodes once, copying each into a new list and putting Slice, Concat or Identity
 * nodes where a ReverseSequence with constant lengths stood. Each replacement ends in a node that
 * writes the original output name, so the readers behind it need no change. Slice bounds go into
 * the graph as initialisers during the walk, while the node list is swapped in only after the last
 * node. Small lambdas build the pieces and share the set of used names, the new list and the
 * current node's axes.
 */
#include "passes/frontend/onnx/onnx_reverse_sequence.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "passes/frontend/onnx/onnx_conv_spell_out.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace reverse_sequence_spell_out {

using Ints = std::vector<std::int64_t>;


std::int64_t int_attr(const onnx::NodeProto& node, const std::string& name, std::int64_t fallback) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return a.i();
    return fallback;
}

}  // namespace reverse_sequence_spell_out

void spell_out_reverse_sequences(OnnxModel& model) {
    using namespace reverse_sequence_spell_out;
    onnx::GraphProto& g = *model.proto().mutable_graph();
    bool any = false;
    for (const onnx::NodeProto& node : g.node())
        any = any || (node.op_type() == "ReverseSequence" && OnnxModel::domain_of(node).empty());
    // A model without the operator leaves here untouched, before names and types are gathered.
    if (!any) return;
    // Constant lengths: an initialiser that no graph input replaces, or a Constant node's value.
    std::map<std::string, const onnx::TensorProto*> constants;
    // The map holds pointers into the graph. They survive the initialisers added below, since a
    // RepeatedPtrField keeps its elements in place as it grows, but those into Constant nodes end
    // when the node list is replaced.
    for (const auto& t : g.initializer()) constants.emplace(t.name(), &t);
    for (const auto& in : g.input()) constants.erase(in.name());
    for (const onnx::NodeProto& node : g.node())
        if (node.op_type() == "Constant" && OnnxModel::domain_of(node).empty() && node.output_size() == 1)
            for (const auto& a : node.attribute())
                if (a.name() == "value" && a.has_t()) constants.emplace(node.output(0), &a.t());
    std::set<std::string> names = onnx_graph_names(g);
    OnnxTensorTypes types(model);
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    for (const onnx::NodeProto& node : g.node()) {
        // Replacements are appended at the place of the node they stand for, so the list stays in
        // topological order.
        if (node.op_type() != "ReverseSequence" || !OnnxModel::domain_of(node).empty()) {
            *nodes.Add() = node;
            continue;
        }
        const std::string what =
            node.name().empty() || node.output_size() < 1
                ? fmt::format("{}: the ReverseSequence node giving '{}'", model.filename(),
                              node.output_size() ? node.output(0) : std::string())
                : fmt::format("{}: ReverseSequence node '{}'", model.filename(), node.name());
        if (node.input_size() != 2 || node.output_size() != 1)
            throw InvalidModelError(fmt::format("{}: {} inputs and {} outputs (two inputs, one output expected)", what,
                                                node.input_size(), node.output_size()));
        const std::string x = node.input(0), y = node.output(0);
        // The fallbacks are the operator's defaults: time on axis 0, batch on axis 1.
        const std::int64_t batch_axis = int_attr(node, "batch_axis", 1), time_axis = int_attr(node, "time_axis", 0);
        if (!((batch_axis == 0 && time_axis == 1) || (batch_axis == 1 && time_axis == 0)))
            throw InvalidModelError(fmt::format("{}: batch_axis {} and time_axis {} (one must be 0, the other 1)", what,
                                                batch_axis, time_axis));
        // The checks of operand count and axes come first, so they also cover a node that is kept
        // for its run-time lengths.
        const auto lens_tensor = constants.find(node.input(1));
        if (lens_tensor == constants.end()) {
            // Lengths known at run time only: the layer of its own reads them.
            *nodes.Add() = node;
            continue;
        }
        const Ints lens = model.tensor_values(*lens_tensor->second, node.input(1)).to_int64s();
        const std::optional<Ints> shape = types.dims(x);
        if (!shape || shape->size() < 2)
            throw NotImplementedError(fmt::format("{}: the input '{}' has {} (known sizes of two axes or more are "
                                                  "needed)",
                                                  what, x, shape ? fmt::format("the shape {}", *shape) : "no known shape"));
        const std::int64_t batch = (*shape)[static_cast<std::size_t>(batch_axis)];
        const std::int64_t steps = (*shape)[static_cast<std::size_t>(time_axis)];
        // One length per batch entry is what lets the per-entry loop below index lens by b.
        if (static_cast<std::int64_t>(lens.size()) != batch)
            throw InvalidModelError(fmt::format("{}: {} sequence_lens for a batch of {} (axis {} of {})", what,
                                                lens.size(), batch, batch_axis, *shape));
        for (std::int64_t l : lens)
            if (l < 0 || l > steps)
                throw InvalidModelError(fmt::format("{}: a sequence length {} outside [0, {}] (the time axis {} of {})",
                                                    what, l, steps, time_axis, *shape));

        const std::string base = node.name().empty() ? y : node.name();
        // Returns a name nothing in the graph uses and reserves it at once: with base "rev", part
        // "kept" gives "rev_kept", then "rev_kept_1".
        auto fresh = [&](const std::string& part) {
            for (int k = 0;; ++k) {
                std::string n = k == 0 ? fmt::format("{}_{}", base, part) : fmt::format("{}_{}_{}", base, part, k);
                if (names.insert(n).second) return n;
            }
        };
        // Slice takes its bounds as one-dimensional tensors from operator set 10 on, the set that
        // brought ReverseSequence, so each bound is an INT64 initialiser of one element.
        auto ints = [&](const std::string& part, std::int64_t v) {
            onnx::TensorProto* t = g.add_initializer();
            t->set_name(fresh(part));
            t->set_data_type(onnx::TensorProto::INT64);
            t->add_dims(1);
            t->add_int64_data(v);
            return t->name();
        };
        // The node writing y inherits the original's name, or y itself when that was unnamed; the
        // others are named after their output.
        auto add = [&](const char* type, const std::vector<std::string>& ins, const std::string& out) {
            onnx::NodeProto* n = nodes.Add();
            n->set_op_type(type);
            n->set_name(out == y ? base : out);
            for (const std::string& i : ins) n->add_input(i);
            n->add_output(out);
            return n;
        };
        // Elements [from, to) of `in` along `axis`, by `step` (a start past the end for -1).
        auto slice = [&](const std::string& in, std::int64_t axis, std::int64_t from, std::int64_t to,
                         std::int64_t step, const std::string& out) {
            const std::string tag = fmt::format("{}_{}_{}", axis == time_axis ? "t" : "b", from, to);
            std::vector<std::string> ins = {in, ints(tag + "_start", from), ints(tag + "_end", to), ints(tag + "_axis", axis)};
            if (step != 1) ins.push_back(ints(tag + "_step", step));
            add("Slice", ins, out);
            return out;
        };
        auto concat = [&](const std::vector<std::string>& ins, std::int64_t axis, const std::string& out) {
            onnx::AttributeProto* a = add("Concat", ins, out)->add_attribute();
            a->set_name("axis");
            a->set_type(onnx::AttributeProto::INT);
            a->set_i(axis);
            return out;
        };
        // One part (all of the batch, or one entry) of length `len`: its first `len` steps
        // reversed, then the others as they are.
        auto reversed = [&](const std::string& in, std::int64_t len, const std::string& out) {
            // Reversing no step or one step changes nothing. An inner part then hands back its
            // input's name and leaves `out` unwritten, so callers must use the returned name; y
            // has to be written by some node, hence the Identity.
            if (len <= 1) {
                if (out != y) return in;  // a part read as it is
                add("Identity", {in}, out);
                return out;
            }
            // From step len-1 down to before the first (an end of -steps-1 lies before it).
            if (len == steps) return slice(in, time_axis, len - 1, -steps - 1, -1, out);
            // With 5 steps and len 3, the head starts at 2 and ends at -6, which is -1 once 5 is
            // added, so it takes 2, 1, 0; an end of -1 would mean step 4 and select nothing. The
            // tail takes 3, 4, and the joined order is 2, 1, 0, 3, 4.
            const std::string head = slice(in, time_axis, len - 1, -steps - 1, -1, fresh("reversed"));
            const std::string tail = slice(in, time_axis, len, steps, 1, fresh("kept"));
            return concat({head, tail}, time_axis, out);
        };
        // A shared length lets one set of slices cover the whole batch, so the node count does not
        // grow with the batch size.
        bool same = true;
        for (std::int64_t l : lens) same = same && l == lens.front();
        if (same) {
            reversed(x, lens.front(), y);
        } else {
            std::vector<std::string> parts;
            // Each entry keeps its batch axis at size 1, so the Concat restores the full batch.
            // For lengths {3, 1} and 5 steps, entry 0 is sliced, reversed and joined, while entry
            // 1 goes to the last Concat straight from its slice.
            for (std::int64_t b = 0; b < batch; ++b) {
                const std::string entry = slice(x, batch_axis, b, b + 1, 1, fresh(fmt::format("entry_{}", b)));
                parts.push_back(reversed(entry, lens[static_cast<std::size_t>(b)], fresh(fmt::format("part_{}", b))));
            }
            concat(parts, batch_axis, y);
        }
    }
    *g.mutable_node() = std::move(nodes);
    model.rescan_types();
}

}  // namespace corvane
