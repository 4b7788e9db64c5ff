// The transpose's shapes, constant folding, generated-code view and kernel parameters.
#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/base/context.hpp"
#include "irs/base/option_reads.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/ai_graph.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/layers/transpose/transpose.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

bool transpose_shapes_has(const ShapeMap& m, AIShapeMap a) { return std::find(m.begin(), m.end(), a) != m.end(); }

std::vector<std::int64_t> ints_of(const Value& v) {
    if (v.is_array()) return v.as_array()->to_int64s();
    std::vector<std::int64_t> out;
    for (const auto& e : v.as_list()) out.push_back(e.as_int());
    return out;
}

std::string batch_refused(const AILayer& l) { return fmt::format("Transpose on batch not supported in layer {}", l.str()); }

// The axis of an (n, h, w, ch) kernel tensor that holds axis `a` of the code view `c`: n for an
// outer axis counted into it; none for an axis the kernel has no place for.
std::optional<AIShapeMap> kernel_axis(const AIShape& c, AIShapeMap a) {
    using A = AIShapeMap;
    if (a == A::BATCH || folded_into_n(c, a)) return A::BATCH;
    if (a == A::H || a == A::W || a == A::CH) return a;
    return std::nullopt;
}

// The one axis of more than one element that `c` counts into n, or BATCH when there is none;
// none when two share n.
std::optional<AIShapeMap> axis_alone_in_n(const AIShape& c) {
    std::optional<AIShapeMap> found = AIShapeMap::BATCH;
    for (std::size_t k = 0; k < c.size(); ++k) {
        const AIShapeMap a = c.get_shape_map()[k];
        if (a == AIShapeMap::BATCH || !folded_into_n(c, a) || c.get_values()[k] == 1) continue;
        if (*found != AIShapeMap::BATCH) return std::nullopt;
        found = a;
    }
    return found;
}

// The model's positional permutation `dl` over `rank` axes: the axes a batch of one put in front
// stay, the model's follow them. None when `dl` is no list, is longer than `rank`, or is no
// permutation.
std::optional<std::vector<std::int64_t>> padded_permutation(const Value& dl, std::size_t rank) {
    if (!dl.is_list() && !dl.is_array()) return std::nullopt;
    const std::vector<std::int64_t> given = ints_of(dl);
    if (given.empty() || given.size() > rank) return std::nullopt;
    const std::size_t extra = rank - given.size();
    std::vector<std::int64_t> perm;
    for (std::size_t k = 0; k < extra; ++k) perm.push_back(static_cast<std::int64_t>(k));
    for (std::int64_t p : given) perm.push_back(p + static_cast<std::int64_t>(extra));
    std::vector<std::int64_t> sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t k = 0; k < sorted.size(); ++k)
        if (sorted[k] != static_cast<std::int64_t>(k)) return std::nullopt;
    return perm;
}

// A transpose marked in front of a recurrent layer whose code views differ only by height and
// channel swapped, an outer axis of more than one element (a model batch above one held as a
// depth) counted into n on both sides alike: it swaps the two within each of n's samples.
bool swaps_height_and_channel_within_n(const AIShape& c_in, const AIShape& c_out) {
    using A = AIShapeMap;
    if (c_in.get_shape_map() != c_out.get_shape_map() || !c_in.has_axis(A::H) || !c_in.has_axis(A::CH)) return false;
    bool outer = false;
    for (std::size_t k = 0; k < c_in.size(); ++k) {
        const A a = c_in.get_shape_map()[k];
        if (a == A::H || a == A::CH) continue;
        if (c_in.get_values()[k] != c_out.get_values()[k]) return false;
        if (c_in.get_values()[k] != 1) {
            if (!folded_into_n(c_in, a)) return false;
            outer = true;
        }
    }
    return outer && c_out.get_value(A::H) == c_in.get_value(A::CH) && c_out.get_value(A::CH) == c_in.get_value(A::H);
}

// The input and output (the DL side) of a transpose whose permutation is positional, the one
// the kernel forms below read; none when a side is missing or the names travel with the axes.
std::optional<std::pair<AIShapePtr, AIShapePtr>> positional_sides(const Transpose& t) {
    const ShapeList& ins = t.get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = t.get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.empty() || !ins[0] || outs.empty() || !outs[0] || t.names_travel() ||
        t.get_attribute("transpose_shape_map").truthy())
        return std::nullopt;
    return std::pair{ins[0], outs[0]};
}

// The axes of more than one element of the code view `c` in the order the tensor's bytes hold
// them: those counted into n as the shape lists them, then h, w, ch. None when another axis holds
// more than one element: it has no place in that order.
std::optional<ShapeMap> memory_axes(const AIShape& c) {
    using A = AIShapeMap;
    ShapeMap outer;
    for (std::size_t k = 0; k < c.size(); ++k) {
        const A a = c.get_shape_map()[k];
        if (c.get_values()[k] == 1) continue;
        if (a == A::BATCH || folded_into_n(c, a)) outer.push_back(a);
        else if (a != A::H && a != A::W && a != A::CH) return std::nullopt;
    }
    for (A a : {A::H, A::W, A::CH})
        if (c.get_value(a, 1) != 1) outer.push_back(a);
    return outer;
}

}  // namespace

std::optional<AxisMapping> Transpose::kernel_mapping_moving_n() const {
    using A = AIShapeMap;
    const auto sides = positional_sides(*this);
    if (!sides) return std::nullopt;
    const AIShape& in = *sides->first;
    const AIShape& out = *sides->second;
    const AIShape c_in = in.to_c_channel_last();
    const AIShape c_out = out.to_c_channel_last();
    const auto n_in = axis_alone_in_n(c_in), n_out = axis_alone_in_n(c_out);
    if (!n_in || !n_out || (*n_in == A::BATCH && *n_out == A::BATCH)) return std::nullopt;
    // The model's positional permutation, on the axes the batch of one put in front, read by the
    // names of the shape. It must say what the named mapping says: where the two disagree (the
    // names of a five-axis TFLite permutation) nothing here is trusted.
    const ShapeMap& M = in.get_shape_map();
    if (out.get_shape_map() != M) return std::nullopt;
    const auto found = padded_permutation(get_attribute("dl_remapping", Value()), M.size());
    if (!found) return std::nullopt;
    const std::vector<std::int64_t>& perm = *found;
    const AxisMapping named = axis_mapping_of(get_attribute("ir_remapping", Value()));
    // Kernel axis of the output <- kernel axis of the input, for the axes of more than one element.
    AxisMapping kernel;
    for (std::size_t j = 0; j < M.size(); ++j) {
        const A to = M[j], from = M[static_cast<std::size_t>(perm[j])];
        if (mapping_at(named, to).value_or(to) != from) return std::nullopt;
        if (out.get_values()[j] != in.get_values()[static_cast<std::size_t>(perm[j])]) return std::nullopt;
        if (out.get_values()[j] == 1) continue;
        const auto ko = kernel_axis(c_out, to), ki = kernel_axis(c_in, from);
        if (!ko || !ki || mapping_at(kernel, *ko)) return std::nullopt;
        kernel.emplace_back(*ko, *ki);
    }
    complete_kernel_mapping(kernel);
    if (mapping_at(kernel, A::BATCH) == A::BATCH) return std::nullopt;
    return kernel_slots(kernel);
}

std::optional<Transpose::NdForm> Transpose::nd_form() const {
    using A = AIShapeMap;
    const auto sides = positional_sides(*this);
    if (!sides) return std::nullopt;
    const AIShape& in = *sides->first;
    const AIShape& out = *sides->second;
    const ShapeMap& M = in.get_shape_map();
    if (out.get_shape_map() != M) return std::nullopt;
    const auto in_axes = memory_axes(in.to_c_channel_last());
    const auto out_axes = memory_axes(out.to_c_channel_last());
    if (!in_axes || !out_axes || in_axes->size() != out_axes->size() || in_axes->size() > 6) return std::nullopt;
    const AxisMapping named = axis_mapping_of(get_attribute("ir_remapping", Value()));
    const Value dl = get_attribute("dl_remapping", Value());
    if (dl.is_none()) {
        // A permutation given by axis names alone (a rewrite's, the layout an output is given
        // back): each output axis takes an axis of the shape of its size, no two the same one.
        std::set<A> taken;
        for (std::size_t j = 0; j < M.size(); ++j) {
            const A from = mapping_at(named, M[j]).value_or(M[j]);
            const auto k = in.index_of(from);
            if (!k || !taken.insert(from).second || out.get_values()[j] != in.get_values()[*k]) return std::nullopt;
        }
    } else {
        // The named mapping must say what the model's positional permutation says (on the axes a
        // batch of one put in front).
        const auto found = padded_permutation(dl, M.size());
        if (!found) return std::nullopt;
        const std::vector<std::int64_t>& perm = *found;
        for (std::size_t j = 0; j < M.size(); ++j) {
            const std::size_t from = static_cast<std::size_t>(perm[j]);
            if (mapping_at(named, M[j]).value_or(M[j]) != M[from] || out.get_values()[j] != in.get_values()[from])
                return std::nullopt;
        }
    }
    NdForm form;
    for (A a : *in_axes) form.in_dims.push_back(in.get_value(a));
    for (A a : *out_axes) {
        const A from = mapping_at(named, a).value_or(a);
        const auto at = std::find(in_axes->begin(), in_axes->end(), from);
        if (at == in_axes->end() || std::find(form.perm.begin(), form.perm.end(), at - in_axes->begin()) != form.perm.end())
            return std::nullopt;
        form.perm.push_back(at - in_axes->begin());
    }
    if (form.in_dims.empty()) form = {{1}, {0}};
    return form;
}

std::optional<Transpose::NdForm> Transpose::positional_nd_form() const {
    const auto sides = positional_sides(*this);
    if (!sides) return std::nullopt;
    const AIShape& in = *sides->first;
    const AIShape& out = *sides->second;
    const Value dl = get_attribute("dl_remapping", Value());
    if (!dl.is_list() && !dl.is_array()) return std::nullopt;
    const std::vector<std::int64_t> perm = ints_of(dl);
    if (perm.empty() || perm.size() > in.size() || perm.size() > out.size()) return std::nullopt;
    // The axes a batch of one put in front of either side hold one element.
    const std::size_t in_extra = in.size() - perm.size(), out_extra = out.size() - perm.size();
    for (std::size_t k = 0; k < in_extra; ++k)
        if (in.get_values()[k] != 1) return std::nullopt;
    for (std::size_t k = 0; k < out_extra; ++k)
        if (out.get_values()[k] != 1) return std::nullopt;
    // Each side's positions of more than one element in the order its bytes hold them: those
    // counted into n as the shape lists them, then h, w, ch. Where that is not the positional
    // order the bytes are not the model's tensor as it stands, and nothing here applies.
    auto memory_positions = [](const AIShape& s) -> std::optional<std::vector<std::size_t>> {
        const auto order = memory_axes(s.to_c_channel_last());
        if (!order) return std::nullopt;
        std::vector<std::size_t> at;
        for (AIShapeMap a : *order) {
            const auto k = s.index_of(a);
            if (!k || (!at.empty() && *k <= at.back())) return std::nullopt;
            at.push_back(*k);
        }
        return at;
    };
    const auto in_at = memory_positions(in), out_at = memory_positions(out);
    if (!in_at || !out_at || in_at->size() != out_at->size() || in_at->size() > 6) return std::nullopt;
    std::vector<bool> taken(perm.size(), false);
    for (std::size_t j = 0; j < perm.size(); ++j) {
        const std::int64_t p = perm[j];
        if (p < 0 || static_cast<std::size_t>(p) >= perm.size() || taken[static_cast<std::size_t>(p)]) return std::nullopt;
        taken[static_cast<std::size_t>(p)] = true;
        if (out.get_values()[j + out_extra] != in.get_values()[static_cast<std::size_t>(p) + in_extra]) return std::nullopt;
    }
    NdForm form;
    for (std::size_t k : *in_at) form.in_dims.push_back(in.get_values()[k]);
    for (std::size_t k : *out_at) {
        const std::size_t from = static_cast<std::size_t>(perm[k - out_extra]) + in_extra;
        const auto it = std::find(in_at->begin(), in_at->end(), from);
        if (it == in_at->end()) return std::nullopt;
        form.perm.push_back(it - in_at->begin());
    }
    if (form.in_dims.empty()) form = {{1}, {0}};
    return form;
}

bool Transpose::names_travel() const {
    const bool in = get_attribute("original_transpose_input", Value(false)).truthy();
    const bool out = get_attribute("original_transpose_output", Value(false)).truthy();
    if (in != out) return in ? relabels_for_its_readers() : output_relabels();
    if (!in) return false;
    const Context* context = _context();
    // In a graph read channel first the input is channel last in the model itself and the output,
    // held channel last, is the input's buffer: asked channel first, the output's layout transpose
    // moves it into the model's order. Computed, the move gave that layout transpose the input's
    // names and the output came out transposed; relabelled under a channel-last output, the
    // output came out in the input's order.
    if (const AIGraph* graph = get_graph(); graph != nullptr && graph->get_channel_first())
        return context != nullptr && option_is(*context, "generate.outputs_ch_position", "chfirst");
    // A transpose from a model input straight to its output (perm 0, 2, 1 of three axes is marked
    // both ways) is the whole model: by default the network takes and gives the model's own
    // layouts, so its data moves. Only channel-last input data the user asks for is already in
    // the output's order (the import then reads the input channel first): nothing moves.
    return context != nullptr && option_is(*context, "generate.inputs_ch_position", "chlast");
}

bool Transpose::relabels_for_its_readers() const {
    // An ONNX graph with a convolution or pool keeps tensors of more than two axes channel last:
    // a model input [N, L, C] behind its own (0, 2, 1) is the transposed tensor's bytes already,
    // and only the names move; so is a channel-first tensor's channel-last buffer for the model
    // output's own (0, 2, 1). A graph of none (a product, a sum) keeps the model's own order:
    // there the transposed tensor's data must move, at an input as at an output.
    const AIGraph* graph = get_graph();
    if (graph == nullptr || graph->get_channel_first()) return true;
    const auto& original = get_original_layer_type();
    return !(original && *original == "Transpose");
}

bool Transpose::output_relabels() const {
    if (relabels_for_its_readers()) return true;
    const Context* context = _context();
    if (context == nullptr || !option_is(*context, "generate.outputs_ch_position", "chfirst")) return false;
    // A tensor of three axes in a graph of the model's own order is (N, L, C), given channel first
    // as (N, C, L): the model's own (0, 2, 1) at the output stays a move read by position, and the
    // output's layout moves its data back. Relabelled, the names would call the model's L its
    // channels, and the asked layout would give the model's order instead.
    const Value dl = get_attribute("dl_remapping", Value());
    if (!((dl.is_list() || dl.is_array()) && ints_of(dl).size() == 3)) return true;
    // A tensor whose batch a model Transpose moved away from its first axis keeps the graph's
    // reading: its first axis is no N, and the relabelled output is the layout the rest of that
    // graph gives.
    return batch_moved_before();
}

bool Transpose::batch_moved_before() const {
    const AIGraph* graph = get_graph();
    if (graph == nullptr) return false;
    std::vector<const AILayer*> todo{this};
    std::set<const AILayer*> seen{this};
    while (!todo.empty()) {
        const AILayer* at = todo.back();
        todo.pop_back();
        for (const LayerWithPorts& p : graph->get_predecessor_layers_with_ports(at)) {
            const AILayer* from = p.first.get();
            if (!from || from->is_placeholder() || !seen.insert(from).second) continue;
            const auto& original = from->get_original_layer_type();
            if (const auto* t = dynamic_cast<const Transpose*>(from); t && original && *original == "Transpose") {
                const Value m = t->get_attribute("dl_remapping", Value());
                if ((m.is_list() || m.is_array()) && !ints_of(m).empty() && ints_of(m).front() != 0) return true;
            }
            todo.push_back(from);
        }
    }
    return false;
}

bool Transpose::travelled_names_in_memory_order(const ShapeValues& values, const AxisMapping& mapping) {
    ShapeMap map;
    for (const auto& [k, v] : mapping) map.push_back(v);
    if (map.size() != values.size()) return true;
    const AIShape c = AIShape(values, map).to_c_channel_last();
    const auto order = memory_axes(c);
    if (!order) return true;
    ShapeMap listed;
    for (std::size_t k = 0; k < c.size(); ++k)
        if (c.get_values()[k] != 1) listed.push_back(c.get_shape_map()[k]);
    return listed == *order;
}

std::vector<std::int64_t> Transpose::positional_permutation(std::size_t rank) const {
    const Value dl = get_attribute("dl_remapping", Value());
    if (!dl.is_none()) return ints_of(dl);
    // No permutation given: all axes in reverse order, as ONNX reads a Transpose without "perm".
    std::vector<std::int64_t> out;
    for (std::size_t i = rank; i > 0; --i) out.push_back(static_cast<std::int64_t>(i - 1));
    return out;
}

AILayer::ComputedShapes Transpose::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values) {
    using A = AIShapeMap;
    ComputedShapes out;
    if (input_shapes.empty() || !input_shapes[0]) throw IndexError(fmt::format("{}: no input shape", get_name()));
    const AIShape& S = *input_shapes[0];
    const ShapeMap& M = S.get_shape_map();
    if (input_values && input_values->size() > 1 && (*input_values)[1])
        set_attribute("dl_remapping", Value(ints_of(Value((*input_values)[1]))));
    const bool displaced_batch = !M.empty() && transpose_shapes_has(M, A::BATCH) && M[0] != A::BATCH;
    const auto& original = get_original_layer_type();
    // A mapping named for axes the input no longer holds (a reduction without keepdims or an
    // unpack before it named them otherwise) is derived again from the model's permutation.
    const auto names_lost_axes = [&] {
        if (!is_attribute("dl_remapping") || !is_attribute("ir_remapping")) return false;
        for (const auto& [k, v] : axis_mapping_of(get_attribute("ir_remapping")))
            if (!transpose_shapes_has(M, k) || !transpose_shapes_has(M, v)) return true;
        return false;
    };
    const bool renamed = original && *original == "TRANSPOSE" && names_lost_axes();
    const bool derive = (is_attribute("dl_remapping") && !is_attribute("ir_remapping")) ||
                        (original && *original == "Transpose") || renamed;
    // The import marked a layout change at a model input or output by the names a shape of that
    // rank has; under other names the mark would carry them with the data instead of moving it.
    if (renamed) {
        set_attribute("original_transpose_input", Value(false));
        set_attribute("original_transpose_output", Value(false));
    }
    if (derive) {
        std::vector<std::int64_t> P = positional_permutation(M.size());
        // The model's permutation over a model batch above one that the batch-of-one rewrite made a
        // data axis behind a batch of one: that batch stays in front.
        if (P.size() + 1 == M.size() && M.front() == A::BATCH && S.get_values().front() == 1)
            if (const auto padded = padded_permutation(get_attribute("dl_remapping", Value()), M.size())) P = *padded;
        ir_debug(get_logger(), fmt::format("-->Computing remapping starting from ({})", fmt::join(P, ", ")));
        // Checked before anything is stored: a partial mapping would decide later inferences.
        if (P.size() != S.get_values().size())
            throw NotImplementedError(fmt::format("Transpose {}: its permutation ({}) has {} axes, its input {} has {}",
                                                  get_name(), fmt::join(P, ", "), P.size(), S.str(),
                                                  S.get_values().size()));
        AxisMapping D;
        for (std::size_t j = 0; j < P.size(); ++j) {
            if (P[j] < 0 || static_cast<std::size_t>(P[j]) >= M.size())
                throw IndexError(fmt::format("{}: permutation entry {} out of range for {}", get_name(), P[j], S.str()));
            D.emplace_back(M[j], M[static_cast<std::size_t>(P[j])]);
        }
        set_attribute("ir_remapping", axis_mapping_value(D));
        ir_debug(get_logger(), "Computed remapping is");
        for (const auto& [k, v] : D) ir_debug(get_logger(), fmt::format("---{} <- {}", ai_enum_name(k), ai_enum_name(v)));
        ir_debug(get_logger(), "<--");
    }
    const AxisMapping Q = axis_mapping_of(get_attribute("ir_remapping"));
    if (const auto b = mapping_at(Q, A::BATCH); b && *b != A::BATCH && (!transpose_shapes_has(M, A::BATCH) || S.get_value(A::BATCH) <= 0)) {
        out.output_shapes = {nullptr};
        return out;
    }
    for (const auto& [k, v] : Q) ir_debug(get_logger(), fmt::format("{} <- {}", ai_enum_name(k), ai_enum_name(v)));
    // A move of a recurrent layer's steps carries the batch label along; an input without one (a
    // batch above one the import read as an axis of the sample, a batch-first sequence of a graph
    // without spatial layers) is permuted by position below, as any other transpose.
    if ((get_attribute("transpose_shape_map").truthy() && transpose_shapes_has(M, A::BATCH)) || displaced_batch) {
        const std::vector<std::int64_t> dl = ints_of(get_attribute("dl_remapping"));
        ShapeValues values;
        for (std::int64_t i : dl) {
            if (i < 0 || static_cast<std::size_t>(i) >= S.size())
                throw IndexError(fmt::format("{}: permutation entry {} out of range for {}", get_name(), i, S.str()));
            values.push_back(S.get_values()[static_cast<std::size_t>(i)]);
        }
        const auto batch_pos = static_cast<std::int64_t>(*S.index_of(A::BATCH));
        const auto k = std::find(dl.begin(), dl.end(), batch_pos);
        if (k == dl.end()) throw ValueError(fmt::format("{}: the permutation drops the batch axis", get_name()));
        ShapeMap map;
        for (A a : M)
            if (a != A::BATCH) map.push_back(a);
        const auto at = std::min<std::size_t>(static_cast<std::size_t>(k - dl.begin()), map.size());
        map.insert(map.begin() + static_cast<std::ptrdiff_t>(at), A::BATCH);
        out.output_shapes = {std::make_shared<AIShape>(std::move(values), std::move(map))};
        return out;
    }
    ShapeValues values;
    // An axis the mapping does not name stays in place.
    for (A d : M) values.push_back(S.get_value(mapping_at(Q, d).value_or(d)));
    ShapeMap map = M;
    // The mark stands for the channel-first tensor's channel-last buffer, whose names then list the
    // code view's axes in the order its bytes hold them ([N, C, L] by (0, 2, 1) to (N, L, C)). A
    // tensor whose first axis is no batch (a reduction over the batch left (C, H, W), and (0, 2, 1)
    // gives (C, W, H)) is listed out of that order: its data moves, as any other transpose's.
    if (names_travel() && !travelled_names_in_memory_order(values, Q)) {
        set_attribute("original_transpose_input", Value(false));
        set_attribute("original_transpose_output", Value(false));
    }
    if (names_travel()) {
        map.clear();
        for (const auto& [k, v] : Q) map.push_back(v);
        if (map.size() != values.size())
            throw AssertionError(fmt::format("{}: the mapping {} does not name every axis of {}", get_name(),
                                             mapping_text(Q), S.str()));
    }
    out.output_shapes = {std::make_shared<AIShape>(std::move(values), std::move(map))};
    return out;
}

std::optional<AILayer::ValueArrays> Transpose::compute_out_values(const ShapeList&,
                                                                  const std::optional<ValueArrays>& input_values,
                                                                  const ShapeList&) {
    if (!input_values || input_values->empty() || !(*input_values)[0]) return ValueArrays{nullptr};
    const NdArray& in = *(*input_values)[0];
    const std::vector<std::int64_t> perm = positional_permutation(in.shape().size());
    if (perm.size() != in.shape().size())
        throw NotImplementedError(fmt::format("Transpose {}: its permutation ({}) has {} axes, its constant input {}",
                                              get_name(), fmt::join(perm, ", "), perm.size(), shape_str(in.shape())));
    return ValueArrays{std::make_shared<NdArray>(in.transpose(std::vector<int>(perm.begin(), perm.end())))};
}

bool Transpose::input_can_be_removed(const std::vector<int>& input_index) const {
    if (input_index != std::vector<int>{1}) return false;
    const auto& values = get_input_values();
    return values && values->size() > 1 && (*values)[1] != nullptr;
}

// ---------------------------------------------------------------- generated code

void Transpose::check_c_implementation(const OptimizationObjective*, Context*) {
    using A = AIShapeMap;
    // The kernel moves batch, height, width and channel only: an axis beyond them that holds more
    // than one element would be left out of the walk. Refused before any C format or shape is
    // set; a permutation that moves no data still runs as a copy below.
    {
        const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
        const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
        if (ins.empty() || !ins[0] || outs.empty() || !outs[0])
            throw IndexError(fmt::format("Transpose {}: no shapes", get_name()));
        const AIShape c_in = ins[0]->to_c_channel_last();
        const AIShape c_out = outs[0]->to_c_channel_last();
        // The marked transpose in front of a recurrent layer over a model batch above one: the
        // batch stays outermost (its named mapping, rebuilt for the recurrent layer's axes, does
        // not say so), the steps and features swap within each sample.
        if (get_attribute("transpose_shape_map").truthy() && swaps_height_and_channel_within_n(c_in, c_out)) {
            if (is_attribute("c_nd_dims")) {
                set_attribute("c_nd_dims", Value());
                set_attribute("c_nd_perm", Value());
            }
            _set_c_formats();
            _set_c_activation_shapes();
            set_attribute("c_remapping", axis_mapping_value({{A::CH, A::H}, {A::H, A::CH}}));
            return;
        }
        // A model batch above one held as an outer axis (counted into the tensors' n, which the
        // kernel loops) is taken where the permutation leaves it in place on both sides; moving it
        // would need the batch inside a sample.
        const AxisMapping mapping = axis_mapping_of(get_attribute("ir_remapping", axis_mapping_value({})));
        // The model's permutation must keep that axis and every one outside it where they are: the
        // axis names of a five-axis permutation need not be the shape's.
        const Value dl = get_attribute("dl_remapping", Value());
        const std::vector<std::int64_t> perm = dl.is_list() ? ints_of(dl) : std::vector<std::int64_t>{};
        auto stays = [&](A a) {
            // A permutation given by axis names alone (a rewrite's, which names every axis it
            // moves): the axis stays when the names leave it where it is.
            if (perm.empty() && !mapping.empty())
                return mapping_at(mapping, a).value_or(a) == a &&
                       std::none_of(mapping.begin(), mapping.end(), [&](const auto& e) { return e.first != a && e.second == a; });
            const auto k = ins[0]->index_of(a);
            const auto extra = static_cast<std::int64_t>(ins[0]->size()) - static_cast<std::int64_t>(perm.size());
            if (!k || perm.empty() || extra < 0 || static_cast<std::int64_t>(*k) - extra < 0) return false;
            for (std::int64_t p = 0; p <= static_cast<std::int64_t>(*k) - extra; ++p)
                if (perm[static_cast<std::size_t>(p)] != p) return false;
            if (mapping_at(mapping, a).value_or(a) != a) return false;
            return std::none_of(mapping.begin(), mapping.end(), [&](const auto& e) { return e.first != a && e.second == a; });
        };
        // A model batch above one (or a depth) alone in n moving among the other axes: the kernel
        // that lets n move takes it; what the four-axis kernels cannot run, the kernel of up to six
        // axes in memory order takes, when the axes lie in that order.
        std::optional<std::string> refusal;
        if (!(moves_no_data(*ins[0]) && c_in == c_out) && !kernel_mapping_moving_n())
            for (const AIShape* s : {&c_in, &c_out})
                for (std::size_t k = 0; k < s->get_shape_map().size(); ++k) {
                    const A a = s->get_shape_map()[k];
                    if (a == A::BATCH || a == A::H || a == A::W || a == A::CH || s->get_values()[k] == 1) continue;
                    if (refusal) break;
                    if (folded_into_n(*s, a)) {
                        if (folded_into_n(c_in, a) && folded_into_n(c_out, a) &&
                            c_in.get_value(a) == c_out.get_value(a) && stays(a))
                            continue;
                        refusal = fmt::format(
                            "Transpose {}: it moves its outer axis {} ({} to {}), which the generated tensors count "
                            "into n (a model batch above one, or a depth) and the kernel keeps in place",
                            get_name(), ai_enum_name(a), ins[0]->str(), outs[0]->str());
                        continue;
                    }
                    refusal = fmt::format(
                        "Transpose {}: its {} {} has {} elements on axis {}; the kernel transposes batch, height, "
                        "width and channel only",
                        get_name(), s == &c_in ? "input" : "output", (s == &c_in ? ins[0] : outs[0])->str(),
                        s->get_values()[k], ai_enum_name(a));
                }
        if (is_attribute("c_nd_dims")) {
            set_attribute("c_nd_dims", Value());
            set_attribute("c_nd_perm", Value());
        }
        if (refusal) {
            // A TFLite permutation is the model's, over its tensors' bytes: where the named
            // mapping does not fit the code views (an axis of another name on each side), the
            // positions say what moves.
            auto nd = nd_form();
            if (!nd && _context() && _context()->net_type == "tflite") nd = positional_nd_form();
            if (!nd) throw NotImplementedError(*refusal);
            _set_c_formats();
            _set_c_activation_shapes();
            set_attribute("c_nd_dims", Value(nd->in_dims));
            set_attribute("c_nd_perm", Value(nd->perm));
            set_attribute("c_remapping", axis_mapping_value({}));
            return;
        }
    }
    _set_c_formats();
    _set_c_activation_shapes();
    // A permutation that keeps the order of every axis longer than one (a batch of one moved
    // past a step axis, as exporters write before a recurrent layer) moves no byte: with the
    // code views alike it runs as a copy, whatever it does to the batch's name.
    {
        const AIShape& dl_in = *get_shapes(Direction::INPUT, Implementation::DL).at(0);
        const AIShapePtr& c_in = get_shapes(Direction::INPUT, Implementation::C).at(0);
        const AIShapePtr& c_out = get_shapes(Direction::OUTPUT, Implementation::C).at(0);
        if (moves_no_data(dl_in) && c_in && c_out && *c_in == *c_out) {
            set_attribute("c_remapping", axis_mapping_value({}));
            return;
        }
    }
    if (const auto moving = kernel_mapping_moving_n()) {
        set_attribute("c_remapping", axis_mapping_value(*moving));
        return;
    }
    AxisMapping m = axis_mapping_of(get_attribute("ir_remapping"));
    const auto b = mapping_at(m, A::BATCH);
    if (b && *b == A::BATCH) {
        m.erase(std::remove_if(m.begin(), m.end(), [](const auto& e) { return e.first == A::BATCH; }), m.end());
    } else if (b && get_attribute("transpose_shape_map").truthy()) {
        if (m.size() != 3) throw AssertionError(batch_refused(*this));
        if (mapping_at(m, A::CH) == A::H || mapping_at(m, A::H) == A::CH)
            m = {{A::CH, A::H}, {A::H, A::CH}};
        else
            throw AssertionError(batch_refused(*this));
    } else if (b) {
        const ShapeMap& in_map = get_shapes(Direction::INPUT, Implementation::DL).at(0)->get_shape_map();
        const ShapeMap& out_map = get_shapes(Direction::OUTPUT, Implementation::DL).at(0)->get_shape_map();
        if (in_map.empty() || in_map[0] == A::BATCH) throw AssertionError(batch_refused(*this));
        if (out_map.empty() || out_map[0] != A::BATCH) throw AssertionError(batch_refused(*this));
        const ShapeMap& c_in = get_shapes(Direction::INPUT, Implementation::C).at(0)->get_shape_map();
        const ShapeMap& c_out = get_shapes(Direction::OUTPUT, Implementation::C).at(0)->get_shape_map();
        m.clear();
        for (std::size_t i = 0; i < std::min(c_in.size(), c_out.size()); ++i) {
            auto it = std::find_if(m.begin(), m.end(), [&](const auto& e) { return e.first == c_out[i]; });
            if (it != m.end()) it->second = c_in[i];
            else m.emplace_back(c_out[i], c_in[i]);
        }
    }
    // The kernel keeps the batch where it is: a mapping that still moves it would run as an
    // identity and give wrong data, so it is refused here rather than rendered without a
    // parameter.
    if (const auto left = mapping_at(m, A::BATCH); left && *left != A::BATCH) throw AssertionError(batch_refused(*this));
    const AIShape& c_in = *get_shapes(Direction::INPUT, Implementation::C).at(0);
    const AIShape& c_out = *get_shapes(Direction::OUTPUT, Implementation::C).at(0);
    // Each output axis of the code view must have the size of the input axis it reads.
    auto fits = [&](const AxisMapping& mapping) {
        for (AIShapeMap a : c_out.get_shape_map()) {
            const AIShapeMap from = mapping_at(mapping, a).value_or(a);
            if (!c_in.has_axis(from) || c_in.get_value(from) != c_out.get_value(a)) return false;
        }
        return true;
    };
    // A transpose marked at a model input or output carries its axis names with the data: the
    // same named tensor is listed in another order, and the channel-last code view, laid out by
    // name, does not move anything.
    if (names_travel() && fits({})) m.clear();
    if (!fits(m))
        throw AssertionError(fmt::format("Transpose {}: the code-view mapping {} does not fit {} -> {}", get_name(),
                                         mapping_text(m), c_in.str(), c_out.str()));
    // The kernel keeps the outer axes (D, E) in place: a mapping that moves one among axes of a
    // single element moves no data there, so the axes that hold data are mapped among H, W and CH
    // alone (the kernel stopped on the outer slot).
    auto kernel_axis = [](A a) { return a == A::H || a == A::W || a == A::CH; };
    const bool outer_moved = std::any_of(m.begin(), m.end(), [&](const auto& e) {
        return e.first != e.second && (!kernel_axis(e.first) || !kernel_axis(e.second));
    });
    const bool outer_units = std::all_of(m.begin(), m.end(), [&](const auto& e) {
        return e.first == e.second || (kernel_axis(e.first) && kernel_axis(e.second)) ||
               (c_out.get_value(e.first, 1) == 1 && c_in.get_value(e.second, 1) == 1);
    });
    if (outer_moved && outer_units) {
        AxisMapping kept;
        for (const auto& [to, from] : m)
            if ((to == from && !kernel_axis(to)) || (kernel_axis(to) && kernel_axis(from) && c_out.get_value(to, 1) > 1))
                kept.emplace_back(to, from);
        std::vector<A> free_in;
        for (A a : {A::H, A::W, A::CH})
            if (std::none_of(kept.begin(), kept.end(), [&](const auto& e) { return e.second == a; })) free_in.push_back(a);
        std::size_t next = 0;
        for (A a : {A::H, A::W, A::CH})
            if (!mapping_at(kept, a)) kept.emplace_back(a, free_in.at(next++));
        // The code tensors always hold h, w and ch: a kernel axis a view leaves out is one
        // element on either side, and each kernel slot must read an axis of its own size.
        auto fits_kernel = [&](const AxisMapping& mapping) {
            for (A a : {A::H, A::W, A::CH}) {
                const A from = mapping_at(mapping, a).value_or(a);
                const std::int64_t in = c_in.has_axis(from) ? c_in.get_value(from) : kernel_axis(from) ? 1 : -1;
                if (in != c_out.get_value(a, 1)) return false;
            }
            for (A a : c_out.get_shape_map())
                if (!kernel_axis(a) && (mapping_at(mapping, a).value_or(a) != a || !c_in.has_axis(a) ||
                                        c_in.get_value(a) != c_out.get_value(a)))
                    return false;
            return true;
        };
        if (fits_kernel(kept)) m = std::move(kept);
    }
    set_attribute("c_remapping", axis_mapping_value(m));
}

bool Transpose::runs_nd() const { return get_attribute("c_nd_dims", Value()).is_list(); }

std::vector<std::string> Transpose::get_c_functions() const {
    if (runs_nd()) return {"transpose", "forward_transpose_nd", "transpose", ""};
    // A mapping whose slots read n: the kernel that lets the batch move.
    const AxisMapping m = axis_mapping_of(get_attribute("c_remapping", Value()));
    const bool n_moves =
        std::any_of(m.begin(), m.end(), [](const auto& e) { return e.second == AIShapeMap::BATCH; });
    return {"transpose", n_moves ? "forward_transpose_batch" : "forward_transpose", "transpose", ""};
}

std::pair<std::vector<std::string>, std::vector<CConf>> Transpose::render_layer_params(const CConf&) {
    using A = AIShapeMap;
    const AxisMapping m = axis_mapping_of(get_attribute("c_remapping"));
    if (const auto b = mapping_at(m, A::BATCH); b && *b != A::BATCH) throw AssertionError(batch_refused(*this));
    ShapeValues values;
    for (A a : {A::CH_IN, A::CH, A::W, A::H, A::D, A::E}) values.push_back(to_c(mapping_at(m, a).value_or(a)));
    // The four-axis kernels stop at run time on a mapping that moves the outer slots or reads an
    // axis twice: such a mapping is this tool's fault, said here rather than shipped.
    if (!runs_nd()) {
        std::set<std::int64_t> read;
        bool ok = values[0] == to_c(A::CH_IN) && values[4] == to_c(A::D) && values[5] == to_c(A::E);
        for (std::size_t k = 1; k <= 3; ++k)
            ok = ok && values[k] != to_c(A::D) && values[k] != to_c(A::E) && values[k] != to_c(A::CH_IN) &&
                 read.insert(values[k]).second;
        // A layout transpose of an asked channel position over a depth (a batch above one, or an
        // axis the layer made) is a form not built yet, said by name; any other is this tool's fault.
        if (!ok && get_attribute("switch_channel_position", Value(false)).truthy())
            throw NotImplementedError(fmt::format(
                "NOT IMPLEMENTED: Transpose {}: the layout transpose of the channel position asked maps {}, which "
                "moves an axis counted into n (a depth) that the transpose kernel keeps in place",
                get_name(), mapping_text(m)));
        if (!ok)
            throw AssertionError(fmt::format("Transpose {}: the code-view mapping {} moves an axis the kernel keeps "
                                             "in place",
                                             get_name(), mapping_text(m)));
    }
    std::vector<std::string> params = _render_shape_nd({"out_mapping"}, {values}, 6);
    if (runs_nd()) {
        const ShapeValues dims = ints_of(get_attribute("c_nd_dims"));
        const ShapeValues perm = ints_of(get_attribute("c_nd_perm"));
        for (std::string& p : _render_shape_nd({"in_dims", "perm"}, {dims, perm}, static_cast<int>(dims.size())))
            params.push_back(std::move(p));
    }
    return {params, {}};
}

}  // namespace corvane
