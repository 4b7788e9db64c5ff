/*
 * Compares the tensor on each edge with the shapes and formats that the layers at both ends have
 * stored. The walk goes from each target to its distinct sources, then over the edges between the
 * two, pairing the i-th edge order with the i-th tensor. Disagreements are gathered as text and
 * thrown together at the end, so one failure shows problems from the whole graph. Shapes are
 * compared in both views, with one tolerance for constants, and formats only for activation
 * tensors that hold an array.
 */
#include "passes/middleend/analysis/tensor_consistency_checker.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

// Limits the message and not the check: 13 disagreements are counted as 13, the first 10 are
// listed, and the last line says 3 more.
constexpr std::size_t kMaxListed = 10;

// The stored list itself: `get_shapes` would fill open entries from the tensors being checked.
const ShapeList& stored(AILayer& layer, Direction direction, Implementation view) {
    const LayerShapes& s = layer.get_all_shapes();
    if (direction == Direction::INPUT) return view == Implementation::C ? s.input_c : s.input_dl;
    return view == Implementation::C ? s.output_c : s.output_dl;
}

// A port outside the list gives null, the same as an entry nobody has set, so callers handle both
// with one test.
AIShapePtr at(const ShapeList& list, int port) {
    return port >= 0 && static_cast<std::size_t>(port) < list.size() ? list[static_cast<std::size_t>(port)] : nullptr;
}

const char* view_name(Implementation view) { return view == Implementation::C ? "C" : "model"; }

// The sizes other than 1, in order: two shapes with the same ones lay the same bytes out alike.
ShapeValues non_unit_sizes(const AIShape& shape) {
    // For example, 1 x 4 x 1 x 8 and 4 x 8 both give 4, 8.
    ShapeValues sizes;
    for (const std::int64_t v : shape.get_values())
        if (v != 1) sizes.push_back(v);
    return sizes;
}

// Whether `view`'s sizes other than 1 are runs of `record`'s multiplied together, in order: then
// both lay the same bytes out alike.
bool merges_runs_of(const AIShape& record, const AIShape& view) {
    // With a record of 2 x 3 x 4, a view of 6 x 4 matches: 2 * 3 makes 6, then 4 makes 4. A view
    // of 4 x 6 fails at once, as the run goes from 2 to 6 and misses 4.
    const ShapeValues r = non_unit_sizes(record);
    std::size_t at = 0;
    for (const std::int64_t v : non_unit_sizes(view)) {
        // Taking sizes greedily is enough: with the ones gone, positive sizes make the product
        // grow at each step, so a run that has passed v can never come back to it.
        std::int64_t run = 1;
        while (run < v && at < r.size()) run *= r[at++];
        if (run != v) return false;
    }
    // Sizes left over mean that the view covers only part of the record: 2 x 3 x 4 seen as 6
    // leaves the 4 unused.
    return at == r.size();
}

// A constant's tensor carries its consumer's view of the constant (an element-wise layer merges
// the axes along which it broadcasts alike); the bytes are the constant's own when that view
// only merges neighbouring axes of it or drops or adds axes of size 1.
bool same_constant_bytes(const AITensor& t, Implementation view, const AIShape& produced, const AIShape& written) {
    // Other tensor types, and the model view of constants, get no tolerance and must match
    // exactly.
    return t.get_type() == AITensor::TYPES::PLACEHOLDER && view == Implementation::C &&
           merges_runs_of(produced, written);
}

}  // namespace

AIPassOutcome TensorConsistencyChecker::_exec() {
    const AIGraph& graph = *_graph;
    std::vector<std::string> faults;
    std::size_t edges = 0;
    for (const AILayerPtr& target : graph.get_layers()) {
        std::unordered_set<const AILayer*> sources;
        for (const LayerWithPorts& p : graph.get_predecessor_layers_with_ports(target.get())) {
            AILayer* source = p.first.get();
            // A source feeding two ports of the same target is listed once for each, while
            // get_edge_order returns all the edges between them. Without this test those edges
            // would be counted and reported twice.
            if (!sources.insert(source).second) continue;
            const std::vector<EdgeOrder> orders = graph.get_edge_order(source, target.get());
            const std::vector<AITensorPtr> tensors = graph.get_edge_tensors(source, target.get());
            edges += orders.size();
            if (tensors.size() != orders.size()) {
                faults.push_back(fmt::format("{} of the {} edge(s) {} -> {} carry no tensor",
                                             orders.size() - tensors.size(), orders.size(), source->get_name(),
                                             target->get_name()));
                // With unequal counts the positions no longer pair up, so this source's edges get
                // the one fault and no further comparison.
                continue;
            }
            for (std::size_t i = 0; i < orders.size(); ++i) {
                const auto [out, in] = orders[i];
                const AITensor& t = *tensors[i];
                const std::string edge =
                    fmt::format("tensor {} on edge {}:{} -> {}:{}", t.get_name(), source->get_name(), out,
                                target->get_name(), in);
                for (const Implementation view : {Implementation::DL, Implementation::C}) {
                    const AIShapePtr produced = at(stored(*source, Direction::OUTPUT, view), out);
                    const AIShapePtr written = t.get_input_shape(view);
                    // Shapes are compared by value, and a null on either side is passed over.
                    if (produced && written && *produced != *written &&
                        !same_constant_bytes(t, view, *produced, *written))
                        faults.push_back(fmt::format("{}: {} shape {} differs from the producer's output shape {}",
                                                     edge, view_name(view), written->str(), produced->str()));
                    const AIShapePtr expected = at(stored(*target, Direction::INPUT, view), in);
                    // Goes on to the next view, not the next edge. State slots end here, since
                    // StateTensorsAdder stores null for them.
                    if (!expected) continue;
                    const OutputShapesPtr read = t.get_output_shapes(view);
                    const AIShapePtr for_consumer = read ? read->get(ConsumerKey{target.get(), in}) : nullptr;
                    // Once the consumer has a shape for this port, a tensor without an entry for
                    // it is a fault in itself, unlike a missing shape on the producer's side.
                    if (!for_consumer)
                        faults.push_back(fmt::format("{}: no {} shape for its consumer", edge, view_name(view)));
                    else if (*for_consumer != *expected)
                        faults.push_back(fmt::format("{}: {} shape {} differs from the consumer's input shape {}",
                                                     edge, view_name(view), for_consumer->str(), expected->str()));
                }
                // The format is asked of the tensor only when it has an array.
                if (t.get_type() != AITensor::TYPES::ACTIVATIONS || t.get_arrays().empty()) continue;
                const AIFormatPtr fmt = t.get_format();
                const std::string out_key = fmt::format("c_out_{}", out);
                const std::string in_key = fmt::format("c_in_{}", in);
                // An absent format becomes null and drops its comparison. An edge from port 1 to
                // port 0 reads "c_out_1" and "c_in_0".
                const AIFormatPtr produced = source->has_format(out_key) ? source->get_format(out_key) : nullptr;
                const AIFormatPtr consumed = target->has_format(in_key) ? target->get_format(in_key) : nullptr;
                if (fmt && produced && !(*fmt == *produced))
                    faults.push_back(fmt::format("{}: format {} differs from the producer's {} {}", edge, fmt->str(),
                                                 out_key, produced->str()));
                // Tested apart from the producer's format, so one edge can report both. When all
                // three formats are set and the two ends differ, at least one of the tests fails.
                if (fmt && consumed && !(*fmt == *consumed))
                    faults.push_back(fmt::format("{}: format {} differs from the consumer's {} {}", edge, fmt->str(),
                                                 in_key, consumed->str()));
            }
        }
    }
    // The edge count includes edges skipped above for want of a tensor.
    _logger->debug(fmt::format("{} edge(s) checked, {} disagreement(s)", edges, faults.size()));
    if (faults.empty()) return AIPassOutcome::UNCHANGED;
    std::string text = fmt::format("{} tensor disagreement(s):", faults.size());
    for (std::size_t i = 0; i < faults.size() && i < kMaxListed; ++i) text += "\n  " + faults[i];
    if (faults.size() > kMaxListed) text += fmt::format("\n  ... and {} more", faults.size() - kMaxListed);
    throw AssertionError(text);
}

}  // namespace corvane
