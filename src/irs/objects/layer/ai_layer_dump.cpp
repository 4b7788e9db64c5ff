// A layer's output tensor, its debug text dump with the consistency checks it runs, and the
// documentation short names of layer classes.
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// Turns a layer's state into log text and, for its single output, into a tensor record in the
// graph. The dump walks the graph's edges around the layer, gathers lines by port so that they
// print in port order, and calls the shape check once per direction, so a dump can throw as well
// as print. Building the tensor hands the shapes of an edge over to the tensor and unsets them on
// the layers at both ends; the check skips unset shapes. The helpers at the top format shapes,
// integers and elements for both log lines and error messages.
std::string ai_layer_dump_shape_text(const AIShapePtr& s) { return s ? s->str() : "None"; }

// Joins the entries in port order. An unset entry is written as "None" and keeps its place, so the
// position in the text is still the port number; an empty list gives "[]".
std::string shapes_text(const ShapeList& shapes) {
    std::string out = "[";
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        if (i) out += ", ";
        out += ai_layer_dump_shape_text(shapes[i]);
    }
    return out + "]";
}

// The brackets come from the caller, so one routine writes both shape lists and array shapes. {2,
// 3} with "(" and ")" gives "(2, 3)", and an empty vector gives "()".
std::string ints_text(const std::vector<std::int64_t>& v, const char* open, const char* close) {
    std::string out = open;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(v[i]);
    }
    // Follows Python's tuple notation: {3} prints as "(3,)" in round brackets but as "[3]" in
    // square ones.
    if (v.size() == 1 && std::string(open) == "(") out += ",";
    return out + close;
}

// Element count of a shape; a shape without values counts 1.
std::int64_t shape_prod(const AIShape& s) {
    // Starting at 1 makes the product of no values 1. A dimension of 0 makes the whole count 0.
    std::int64_t n = 1;
    for (auto v : s.get_values()) n *= v;
    return n;
}

// Distinct layers in the graph's order.
std::vector<AILayerPtr> distinct(std::vector<AILayerPtr> layers) {
    // Takes the list by value so that entries can be moved out. The first occurrence of each
    // pointer is kept. Callers fetch all edges between two layers in one call, so a neighbour
    // listed twice would have its edges handled twice.
    std::vector<AILayerPtr> out;
    for (auto& l : layers)
        if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(std::move(l));
    return out;
}

// A constant of one element whose value need not follow the C shape.
bool is_scalar_constant(const AILayer& producer, std::int64_t ir_count) {
    // ir_count is the element count of the DL shape. Both this count and the stored value have to
    // be single: a placeholder whose DL shape counts 1 but whose array holds 8 elements does not
    // qualify.
    if (!producer.is_placeholder() || ir_count != 1) return false;
    if (!producer.has_params()) return false;
    const ParamList& params = producer.get_params();
    // The value is looked for in the first parameter record only; a null record or one without
    // "values" means no constant.
    if (params.empty() || !params[0] || !params[0]->contains("values")) return false;
    const Value& values = params[0]->at("values");
    // An array, a list or a bare number is accepted. The array handle can itself be null, so it is
    // tested before its size is read.
    if (values.is_array()) return values.as_array() && values.as_array()->size() == 1;
    if (values.is_list()) return values.as_list().size() == 1;
    return values.is_number();
}

// Formats the element at flat index i by the array's dtype: floats through the Python-style repr,
// booleans as True or False, everything else as an integer. The caller must keep i below the
// array's size.
std::string element_text(const NdArray& a, std::int64_t i) {
    if (dtype_is_float(a.dtype())) return py_float_repr(a.get(i));
    if (a.dtype() == DType::Bool) return a.get_int(i) ? "True" : "False";
    return std::to_string(a.get_int(i));
}

std::string order_shown(const std::optional<std::int64_t>& order) {
    // An order of 0 prints as "N/A", just like an unset one. id_shown differs here: an id of 0
    // prints as "0".
    return order && *order != 0 ? std::to_string(*order) : "N/A";
}
std::string id_shown(const std::optional<std::int64_t>& id) { return id ? std::to_string(*id) : "N/A"; }

}  // namespace

// ---------------------------------------------------------------- output tensor

std::map<int, AITensorPtr> AILayer::build_tensor(std::int64_t allocate_inputs, std::int64_t allocate_outputs,
                                                 const Value& _outputs, const Value& tensor_out_shapes) {
    // An attribute value cannot hold shapes: only "no consumer shapes" entries come this way.
    std::vector<ViewShapes> typed;
    // Converts an untyped list into the typed form, one empty ViewShapes per none entry, then
    // forwards. [None, None] becomes two empty maps; an empty list gets through here and is
    // rejected by the typed overload.
    if (!tensor_out_shapes.is_list())
        throw TypeError(fmt::format("tensor_out_shapes: a list expected, not {}", tensor_out_shapes.repr()));
    for (const Value& entry : tensor_out_shapes.as_list()) {
        if (!entry.is_none()) throw TypeError("consumer shapes go through the typed build_tensor");
        typed.emplace_back();
    }
    return build_tensor(allocate_inputs, allocate_outputs, _outputs, typed);
}

// Builds the one tensor that represents output port 0 and returns it under key 0. It first
// validates the layer's C output shape and the consumer shapes, then derives the storage flags,
// creates the tensor with its array, and last unsets the shapes the tensor has taken over. The
// _outputs argument is not used.
std::map<int, AITensorPtr> AILayer::build_tensor(std::int64_t allocate_inputs, std::int64_t allocate_outputs,
                                                 const Value&, const std::vector<ViewShapes>& tensor_out_shapes) {
    AIGraph* graph = _graph();
    const std::string& name = get_name();
    ai_assert(graph != nullptr, fmt::format("Graph not set for {}", name));
    const std::string tensor_name = fmt::format("{}_output", name);
    Logger* log = get_logger();

    // Everything that can fail is checked before the first record is written.
    const AIFormatPtr fmt_out = get_format("c_out_0");
    const ShapeList& c_outs = get_shapes(Direction::OUTPUT, Implementation::C);
    if (c_outs.empty() || !c_outs[0])
        throw AssertionError(fmt::format("Layer {} has no C output shape", name));
    // Entry 0 is read further down as the tensor's consumer side, so an empty list has to be
    // refused here. Further entries are ignored.
    if (tensor_out_shapes.empty()) throw IndexError(fmt::format("no consumer shapes for output 0 of {}", name));
    const AIShapePtr c_shape = c_outs[0];

    ir_debug(log, fmt::format("-->Building tensors for {} (single output): {}", name, tensor_name));
    const bool input = is_input();
    // The layer counts as producing a graph output as soon as one successor is a placeholder, even
    // if others are ordinary layers.
    bool output = false;
    const std::vector<AILayerPtr> successors = graph->get_successor_layers(this);
    for (const auto& s : successors)
        if (s->is_placeholder()) {
            output = true;
            break;
        }
    // A positive allocate_inputs makes an input tensor writable; otherwise an input is read-only.
    // A layer that is not an input is never read-only.
    const bool read_only = allocate_inputs > 0 ? false : input;
    // With both allocation arguments at 0, an input gives read-only and not dynamic, an inner
    // layer gives dynamic, and an output layer gives neither. Raising allocate_outputs to 4 makes
    // that output dynamic.
    const bool dynamic = read_only ? false : (!output || allocate_outputs > 0);
    ir_debug(log, fmt::format("{}Read Only", read_only ? "" : "Not "));
    ir_debug(log, fmt::format("{}Dynamic", dynamic ? "" : "Not "));

    ArrayAttributes attributes;
    attributes.insert_or_assign("fmt", ArrayAttr(fmt_out));
    // Two counts are stored for the same C shape: this one includes the padding that the output
    // format asks for, while "elements" is the plain sample size.
    attributes.insert_or_assign("padded_elements", ArrayAttr(c_shape->get_padded_sample_size(fmt_out.get())));
    attributes.insert_or_assign("elements", ArrayAttr(c_shape->get_sample_size()));
    attributes.insert_or_assign("params", ArrayAttr(Value()));
    attributes.insert_or_assign("dynamic", ArrayAttr(dynamic));
    attributes.insert_or_assign("read_only", ArrayAttr(read_only));
    if (input && allocate_inputs > 0) attributes.insert_or_assign("alignment", ArrayAttr(allocate_inputs));
    // For an output, dynamic can only be true when allocate_outputs is positive, so the alignment
    // written here is never 0. If the layer is both input and output, this line runs second and
    // replaces the alignment taken from allocate_inputs.
    if (output && dynamic) attributes.insert_or_assign("alignment", ArrayAttr(allocate_outputs));

    ViewShapes producer;
    const ShapeList& dl_outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    // The DL view is optional and left out when the layer has no DL output shapes. The C view is
    // put in every time, as it was checked above.
    if (!dl_outs.empty()) producer.insert_or_assign(Implementation::DL, ShapeEntry(dl_outs[0]));
    producer.insert_or_assign(Implementation::C, ShapeEntry(c_shape));
    TensorShapes shapes;
    // Directions are seen from the tensor: its INPUT side is the layer that produces it, its
    // OUTPUT side the layers that consume it. This is the reverse of the layer's own view, where
    // the same shape is an OUTPUT.
    shapes.insert_or_assign(Direction::INPUT, std::move(producer));
    shapes.insert_or_assign(Direction::OUTPUT, tensor_out_shapes[0]);

    AITensorPtr tensor = graph->create_tensor(tensor_name, std::move(shapes), AITensor::TYPES::ACTIVATIONS);
    tensor->add_array(tensor->create_array(tensor->get_name(), std::move(attributes)));
    ir_debug(log, fmt::format("Created tensor {}: Input shapes: {} Output shapes: {}", tensor->get_name(),
                              shape_entry_str(tensor->get_shapes(Direction::INPUT)),
                              shape_entry_str(tensor->get_shapes(Direction::OUTPUT))));

    // The tensor holds the shapes of this edge from now on.
    set_shapes(ShapeList{nullptr}, Direction::OUTPUT);
    for (const auto& succ : distinct(successors)) {
        ShapeList& dl = succ->get_shapes(Direction::INPUT, Implementation::DL);
        ShapeList& c = succ->get_shapes(Direction::INPUT, Implementation::C);
        // Each pair is (output port here, input port there). A successor that reads this tensor on
        // inputs 0 and 1 yields two pairs, and both of its entries are unset.
        for (const auto& [_out, in_idx] : graph->get_edge_order(this, succ.get())) {
            ir_debug(log, fmt::format("Setting to None shape {} of {}", in_idx, succ->get_name()));
            const auto i = static_cast<std::size_t>(in_idx);
            // A successor may have no DL input shapes at all, and then only the C entry is unset.
            // The C list has to cover the port in every case.
            if (!dl.empty()) {
                if (in_idx < 0 || i >= dl.size())
                    throw IndexError(fmt::format("input {} of {} has no shape", in_idx, succ->get_name()));
                dl[i] = nullptr;
            }
            if (in_idx < 0 || i >= c.size())
                throw IndexError(fmt::format("input {} of {} has no C shape", in_idx, succ->get_name()));
            // The entry is set to null, not erased, so the later ports keep their index. A dump
            // then prints "None" for it and the consistency check passes over it.
            c[i] = nullptr;
        }
    }
    ir_debug(log, "<--");
    return {{0, tensor}};
}

// ---------------------------------------------------------------- consistency checks

void AILayer::_check_shapes_consistency(Direction direction, const std::vector<AILayerPtr>& successors) const {
    const ShapeList& c_shapes = get_shapes(direction, Implementation::C);
    // Without C shapes there is nothing to compare, so the check succeeds before the graph is even
    // needed.
    if (c_shapes.empty()) return;
    const ShapeList& shapes = get_shapes(direction, Implementation::DL);
    // One port number indexes both lists below, so they must be equally long before any entry is
    // compared.
    if (shapes.size() != c_shapes.size())
        throw AssertionError(fmt::format("The number of {} IR shapes and the number of C shapes are different: {} vs. {}",
                                         direction, shapes_text(shapes), shapes_text(c_shapes)));
    AIGraph* graph = _graph();
    ai_assert(graph != nullptr, fmt::format("Graph not set for {}", get_name()));
    // Bounds-checked access by port. The test for a negative port comes before the cast, since a
    // negative int would turn into a huge unsigned index.
    auto at = [this](const ShapeList& l, int port) -> const AIShapePtr& {
        if (port < 0 || static_cast<std::size_t>(port) >= l.size())
            throw IndexError(fmt::format("Layer {}: an edge uses port {} beyond its {} shapes", get_name(), port, l.size()));
        return l[static_cast<std::size_t>(port)];
    };
    if (direction == Direction::INPUT) {
        for (const auto& pred : distinct(graph->get_predecessor_layers(this))) {
            auto edges = graph->get_edge_order(pred.get(), this);
            // Sorting by input port makes the first mismatch reported for a predecessor the one on
            // its lowest port.
            std::stable_sort(edges.begin(), edges.end(), [](const EdgeOrder& a, const EdgeOrder& b) { return a.second < b.second; });
            for (const auto& [_src, in_idx] : edges) {
                const AIShapePtr& c_shape = at(c_shapes, in_idx);
                const AIShapePtr& shape = at(shapes, in_idx);
                if (!shape || !c_shape) continue;
                const std::int64_t c_prod = shape_prod(*c_shape), prod = shape_prod(*shape);
                // A one-element constant is let through although the counts differ: a DL count of
                // 1 against a C count of 8 is accepted if the predecessor is such a constant,
                // while 6 against 8 throws.
                if (prod != c_prod && !is_scalar_constant(*pred, prod))
                    throw ValueError(fmt::format("Layer {}: Shape and C Shape do not have the same number of elements "
                                                 "for predecessor {} ({} vs {})",
                                                 get_name(), pred->get_name(), prod, c_prod));
            }
        }
        return;
    }
    const ShapeList& out_shapes = get_shapes(Direction::OUTPUT, Implementation::DL);
    const ShapeList& c_out_shapes = get_shapes(Direction::OUTPUT, Implementation::C);
    // Groups successor names by output port. The map walks ports in ascending order and the names
    // are sorted below, so which mismatch is reported does not depend on the order of the
    // successors.
    std::map<int, std::vector<std::string>> by_port;
    for (const auto& succ : successors)
        for (const auto& [out_idx, _in] : graph->get_edge_order(this, succ.get()))
            by_port[out_idx].push_back(succ->get_name());
    for (auto& [port, names] : by_port) {
        std::sort(names.begin(), names.end());
        for (const auto& n : names) {
            const AIShapePtr& c_shape = at(c_out_shapes, port);
            const AIShapePtr& shape = at(out_shapes, port);
            if (!shape || !c_shape) continue;
            const std::int64_t c_prod = shape_prod(*c_shape), prod = shape_prod(*shape);
            // In this direction the layer itself is the producer, so it is the one tested for
            // being a scalar constant.
            if (prod != c_prod && !is_scalar_constant(*this, prod))
                throw ValueError(fmt::format("Layer {}: Shape and C Shape do not have the same number of elements "
                                             "for successor {} ({} vs {})",
                                             get_name(), n, prod, c_prod));
        }
    }
}

// ---------------------------------------------------------------- dump

void AILayer::_dump_attribute(const std::string& attribute) const {
    ir_debug(get_logger(), fmt::format("{}: {}", attribute, get_attribute(attribute).str()));
}

// Writes the layer to the debug log as nested sections, each opened by "-->" and closed by "<--",
// and checks consistency on the way. A failed check throws at once: lines already written stay in
// the log and the open sections are not closed. The graph and the context must both be set before
// the call.
void AILayer::dump() const {
    const std::string& name = get_name();
    ai_assert(_graph() != nullptr, fmt::format("Graph not set for {}", name));
    ai_assert(_context() != nullptr, fmt::format("Context not set for {}", name));
    AIGraph& graph = *_graph();
    Logger* log = get_logger();
    auto write = [log](const std::string& m) { ir_debug(log, m); };

    // For this layer type, "pad" and "dilation" are checked before the first line is written.
    // Missing, none and string values pass; any other value must be a map whose keys are all names
    // in AIShapeMap.
    if (get_type_enum() == AILayerType::CONV_2D) {
        const auto names = get_attribute_names();
        for (const char* attr : {"pad", "dilation"}) {
            if (std::find(names.begin(), names.end(), attr) == names.end()) continue;
            const Value& v = get_attribute(attr);
            if (v.is_none() || v.is_string()) continue;
            bool axis_keys = v.is_map();
            if (axis_keys)
                for (const auto& [k, _] : v.as_map())
                    if (!ai_enum_from_name<AIShapeMap>(k)) axis_keys = false;
            if (!axis_keys) throw AssertionError(fmt::format("Unexpected attribute format: {}: {}", attr, v.str()));
            // Only "pad" has the extra demand that every map value is a list; "dilation" may hold
            // other values per axis.
            if (std::string(attr) == "pad")
                for (const auto& [_, item] : v.as_map())
                    if (!item.is_list()) throw AssertionError(fmt::format("Unexpected attribute: {}: {}", attr, v.str()));
        }
    }

    const std::string order_text = order_shown(get_order());
    write(fmt::format("-->Layer {} ({})", name, get_type()));
    write(fmt::format("ID {} - order {}", id_shown(get_original_id()), order_text));

    write("-->Predecessors");
    const ShapeList& in_dl = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& in_c = get_shapes(Direction::INPUT, Implementation::C);
    // Gives the text for one port, "None" if the shape is unset, and throws when an edge names a
    // port past the end of the list.
    auto shape_at = [this](const ShapeList& l, int port) {
        if (port < 0 || static_cast<std::size_t>(port) >= l.size())
            throw IndexError(fmt::format("Layer {}: an edge uses port {} beyond its {} shapes", get_name(), port, l.size()));
        return ai_layer_dump_shape_text(l[static_cast<std::size_t>(port)]);
    };
    // Lines are collected by input port and printed afterwards, since predecessors come in graph
    // order rather than port order. The four parts are source layer with its output port, DL
    // shape, C shape and tensor name. A later edge into the same port replaces the earlier entry.
    std::map<int, std::array<std::string, 4>> by_in_port;
    const bool lite = _context()->get_internal_apis() == ApiType::LITE;
    for (const auto& pred : distinct(graph.get_predecessor_layers(this))) {
        auto edges = graph.get_edge_order(pred.get(), this);
        std::stable_sort(edges.begin(), edges.end(), [](const EdgeOrder& a, const EdgeOrder& b) { return a.second < b.second; });
        const auto tensors = graph.get_edge_tensors(pred.get(), this);
        for (std::size_t k = 0; k < edges.size(); ++k) {
            const auto [src, dst] = edges[k];
            std::string tensor_part;
            // An empty list means this pair of layers has no edge tensors, and the name is left
            // out. Otherwise tensor k is paired with edge k after the sort by input port, so
            // get_edge_tensors has to follow that order and supply one tensor per edge.
            if (!tensors.empty()) {
                if (k >= tensors.size() || !tensors[k])
                    throw IndexError(fmt::format("Layer {}: no tensor on edge {} from {}", name, k, pred->get_name()));
                tensor_part = " (" + tensors[k]->get_name() + ")";
            }
            by_in_port[dst] = {fmt::format("{}({})", pred->get_name(), src),
                               in_dl.empty() ? "" : " - Shape: " + shape_at(in_dl, dst),
                               in_c.empty() ? "" : " - C Shape: " + shape_at(in_c, dst), tensor_part};
        }
        // Execution order is only meaningful when both layers have one.
        const auto pred_order = pred->get_order();
        // The test is skipped for the LITE API and when either order is unset. Equal orders pass;
        // a predecessor at 5 feeding a layer at 3 throws.
        if (!lite && pred_order && get_order() && *pred_order > *get_order())
            throw AssertionError(fmt::format("Order of {} ({}) is larger than order of {} ({})", pred->get_name(),
                                             *pred_order, name, *get_order()));
    }
    for (const auto& [slot, parts] : by_in_port)
        write(fmt::format("{}: {}{}{}{}", slot, parts[0], parts[1], parts[2], parts[3]));
    // Runs after the predecessor lines are written, so the log already shows the shapes in
    // question if this throws.
    _check_shapes_consistency(Direction::INPUT);
    write("<--");

    write("-->Successors");
    const std::vector<AILayerPtr> successors = distinct(graph.get_successor_layers(this));
    const ShapeList& out_dl = get_shapes(Direction::OUTPUT, Implementation::DL);
    const ShapeList& out_c = get_shapes(Direction::OUTPUT, Implementation::C);
    // Unlike an input port, an output port can feed several layers, so each port keeps a list of
    // names and prints one line per name. A successor that reads the same port twice appears
    // twice.
    std::map<int, std::vector<std::string>> by_out_port;
    for (const auto& succ : successors)
        for (const auto& [src, _dst] : graph.get_edge_order(this, succ.get())) by_out_port[src].push_back(succ->get_name());
    for (auto& [slot, names] : by_out_port) {
        std::sort(names.begin(), names.end());
        for (const auto& n : names)
            write(fmt::format("{}: {}{}{}", slot, n, out_dl.empty() ? "" : " - Shape: " + shape_at(out_dl, slot),
                              out_c.empty() ? "" : " - C Shape: " + shape_at(out_c, slot)));
    }
    _check_shapes_consistency(Direction::OUTPUT, successors);
    write("<--");

    // True when there are more output shapes than ports with a successor. With two shapes and only
    // port 0 connected, the full list is printed, because port 1 has no line above; with every
    // port connected nothing is added.
    if (out_dl.size() > by_out_port.size())
        write(fmt::format("Output shape: {}", out_dl.empty() ? "N/A" : shapes_text(out_dl)));
    if (out_c.size() > by_out_port.size())
        write(fmt::format("C output shape: {}", out_c.empty() ? "N/A" : shapes_text(out_c)));

    auto attr_names = get_attribute_names();
    // Attribute names are sorted so that two dumps can be compared line by line regardless of
    // insertion order.
    std::sort(attr_names.begin(), attr_names.end());
    for (const auto& a : attr_names) _dump_attribute(a);

    // The setting has three states: unset prints nothing, while an explicit false still prints
    // "False".
    if (const auto overlay = get_use_overlay()) write(fmt::format("Use overlay: {}", *overlay ? "True" : "False"));

    // dump is const, so get_opt_formats is reached through this cast; the list it returns is only
    // read here.
    auto& self = const_cast<AILayer&>(*this);
    const AIFormatMap& formats = _formats();
    if (!formats.empty()) {
        write("-->Formats");
        auto keys = formats.keys();
        std::sort(keys.begin(), keys.end());
        for (const auto& k : keys) {
            const AIFormatPtr& f = get_format(k);
            write(fmt::format("{}: {}", k, f ? f->str() : "None"));
        }
        write("<--");
    }

    write(fmt::format("Optimized: {}", Value(get_merged_types()).repr()));
    const auto& opt = self.get_opt_formats();
    if (!opt.empty()) {
        std::string t = "[";
        for (std::size_t i = 0; i < opt.size(); ++i) t += (i ? ", " : "") + (opt[i] ? opt[i]->str() : "None");
        write(fmt::format("Formats of merged layers: {}", t + "]"));
    }

    if (const ValueMapPtr& sub = get_subgraph(); sub && !sub->empty()) {
        write("-->Subgraph:");
        write(Value(*sub).repr());
        write("<--");
    }

    if (has_params() && !get_params().empty()) {
        // A constant operand folded in by input port is a record of its own, named by no
        // parameter: listed by its port, the named ones checked as before.
        ParamList params;
        // Separates the records that carry a "port" from the named ones. With three records of
        // which one has a port, two remain to be matched against the parameter names.
        for (const auto& r : get_params()) {
            if (r && r->contains("port")) {
                const Value& v = r->contains("values") ? r->at("values") : Value();
                const NdArrayPtr arr = v.is_array() ? v.as_array() : nullptr;
                write(fmt::format("Constant operand at port {}: {}", r->at("port").as_int(),
                                  arr ? ints_text(std::vector<std::int64_t>(arr->shape().begin(), arr->shape().end()),
                                                  "(", ")")
                                      : std::string("no values")));
                // Leaving the record out of params keeps params[i] lined up with pnames[i] in the
                // loop below.
                continue;
            }
            params.push_back(r);
        }
        write("-->Parameters:");
        const auto pnames = get_param_names();
        // The loop below indexes names and records with the same i, so the two counts must agree
        // first.
        if (pnames.size() != params.size())
            throw AssertionError(fmt::format("Wrong number of parameters in {} of type {}. Names are {}, params are {}",
                                             name, get_type_enum(), Value(pnames).repr(), params.size()));
        const WeightShapes& w_dl = get_weight_shapes(Implementation::DL);
        const WeightShapes& w_c = get_weight_shapes(Implementation::C);
        for (std::size_t i = 0; i < params.size(); ++i) {
            const std::string& p = pnames[i];
            if (!w_dl.contains(p)) throw KeyError(fmt::format("Layer {}: no weight shape for {}", name, p));
            const AIShapePtr shape = w_dl.at(p);
            AIShapePtr c_shape;
            // An empty C map is accepted and leaves c_shape unset. Once the map has any entry, it
            // must have one for every named parameter.
            if (!w_c.empty()) {
                if (!w_c.contains(p)) throw KeyError(fmt::format("Layer {}: no C weight shape for {}", name, p));
                c_shape = w_c.at(p);
            }
            // Collects the shapes the stored array may have: the DL one, the C one, or both. If
            // neither is set the list stays empty and no array can match.
            std::vector<std::vector<std::int64_t>> admitted;
            // A scalar's shape has no values and admits the rank-0 array.
            if (shape) admitted.push_back(shape->get_values());
            if (c_shape) admitted.push_back(c_shape->get_values());
            // Covers a null record, a record without "values", a value that is not an array, and a
            // null array handle, so the dereference that follows is valid.
            if (!params[i] || !params[i]->contains("values") || !params[i]->at("values").is_array() ||
                !params[i]->at("values").as_array())
                throw AssertionError(fmt::format("[{}] Parameter {} holds no array", name, p));
            const NdArray& arr = *params[i]->at("values").as_array();
            const std::vector<std::int64_t> arr_shape(arr.shape().begin(), arr.shape().end());
            // The array must match one admitted shape exactly, not just in element count. With {3,
            // 4} as the only admitted shape, an array of shape (4, 3) throws although both hold 12
            // elements.
            if (std::find(admitted.begin(), admitted.end(), arr_shape) == admitted.end()) {
                std::string adm = "[";
                for (std::size_t j = 0; j < admitted.size(); ++j) adm += (j ? ", " : "") + ints_text(admitted[j], "[", "]");
                throw AssertionError(fmt::format("[{}] Shape of {} is not consistent: {} vs. {}", name, p,
                                                 ints_text(arr_shape, "(", ")"), adm + "]"));
            }
            write("-->" + p);
            write(fmt::format("Shape: {}", ai_layer_dump_shape_text(shape)));
            if (c_shape) write(fmt::format("C Shape: {}", ai_layer_dump_shape_text(c_shape)));
            const std::string dtype(dtype_name(arr.dtype()));
            // At most the first two elements are shown, which keeps large weights out of the log.
            // The separate branches keep element 1 from being read in a one-element array and
            // element 0 in an empty one.
            if (arr.size() > 1)
                write(fmt::format("Values[0:1] ({}): {} {}", dtype, element_text(arr, 0), element_text(arr, 1)));
            else if (arr.size() == 1)
                write(fmt::format("Values[0] ({}): {}", dtype, element_text(arr, 0)));
            else
                write("Values: None");
            write("<--");
        }
        write("<--");
    }

    // The wrapped layer gets a shorter listing: identity, shapes, attributes and formats. Its
    // edges, parameters and shape consistency are not gone through, as dump is not called on it.
    if (const AILayerPtr& w = get_wrapped_layer()) {
        const AILayer& wl = *w;
        write(fmt::format("-->Wrapped Layer {} ({})", wl.get_name(), wl.get_type()));
        const ShapeList& w_in = wl.get_shapes(Direction::INPUT);
        const ShapeList& w_out = wl.get_shapes(Direction::OUTPUT);
        write(fmt::format("ID {} - order {}", id_shown(wl.get_original_id()), order_shown(wl.get_order())));
        write(fmt::format("Input shape: {}", w_in.empty() ? "N/A" : shapes_text(w_in)));
        write(fmt::format("Output shape: {}", w_out.empty() ? "N/A" : shapes_text(w_out)));
        auto w_names = wl.get_attribute_names();
        std::sort(w_names.begin(), w_names.end());
        for (const auto& a : w_names) write(fmt::format("{}: {}", a, wl.get_attribute(a).str()));
        AIFormatMap& w_formats = w->get_formats();
        if (!w_formats.empty()) {
            write("-->Formats");
            auto keys = w_formats.keys();
            std::sort(keys.begin(), keys.end());
            for (const auto& k : keys) {
                const AIFormatPtr& f = wl.get_format(k);
                write(fmt::format("{}: {}", k, f ? f->str() : "None"));
            }
            write("<--");
        }
        write("<--");
    }
    write("<--");
}

// ---------------------------------------------------------------- short names

std::string AILayer::_get_keras_short_name(const OperatorDescriptor& op_desc) {
    // This version always throws, naming the operator. It is reached when get_short_name is asked
    // about a KERAS operator and no layer-specific version answers instead.
    throw AssertionError(fmt::format("_get_keras_short_name to be implemented for layer supporting {}", op_desc.op_name()));
}

// Operators of the KERAS toolbox take their name from the layer through _get_keras_short_name;
// those of any other toolbox use the descriptor's own s_name.
std::string AILayer::get_short_name(const OperatorDescriptor& op_desc) {
    if (op_desc.toolbox() == DLFramework::KERAS) return _get_keras_short_name(op_desc);
    return op_desc.s_name();
}

}  // namespace corvane
