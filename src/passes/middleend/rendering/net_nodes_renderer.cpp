/*
 * Turns the network graph into the JSON description from which the C code is written. The order of
 * work matters: wrapped layers first get tensors without the time axis, then tensors and arrays
 * are rendered, and layers render themselves last, because their chains look up tensor names
 * recorded during tensor rendering. Network inputs and outputs get buffer records of their own,
 * paired with the shapes of the boundary layers. Layer records end up in linked sequences in a
 * legacy run, or set aside under the hybrid part in a lite one. The renderer carries state across
 * these steps: the tensor id counter, the array names already rendered, the wrapped tensors and
 * the per-consumer names.
 */
#include "passes/middleend/rendering/net_nodes_renderer.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "irs/targets/ai_device_info.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/base/solution.hpp"
#include "irs/base/versions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/c_conf_layout.hpp"
#include "irs/helpers/c_text.hpp"
#include "core/logging.hpp"
#include "utilities/shape_maps.hpp"

namespace corvane {

namespace {

using json = nlohmann::ordered_json;
using c_text::to_hex;
using c_text::to_ptr;


// Throws on an absent part, where a plain conf[key] would quietly create a null one and move the
// failure far from its cause. The reference points into conf's own storage, so adding top-level
// keys to conf can invalidate it.
json& net_nodes_renderer_part(json& conf, std::string_view label) {
    const std::string key(label);
    if (!conf.is_object() || !conf.contains(key))
        throw KeyError(fmt::format("'{}' missing in the network description", key));
    return conf[key];
}

bool truthy(const json& v) { return option_truthy(v); }

// Lets an option be written as a boolean, a number or something else: true gives 1, 16 gives 16,
// and any other kind counts as 1 or 0 by its truthiness.
std::int64_t option_int(const Context& context, std::string_view key) {
    const OptionValue& v = context.get_option(key);
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number()) return v.get<std::int64_t>();
    return truthy(v) ? 1 : 0;
}

// An option that is not text reads as empty, which _render_io_tensor takes as "no position
// chosen".
std::string option_text(const Context& context, std::string_view key) {
    const OptionValue& v = context.get_option(key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// The separator goes between items only: "A" and "B" with "|" give "A|B", one item stands alone
// and an empty list gives empty text.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// Text for logs and error messages: two names give ['a', 'b'], none gives [].
std::string net_nodes_renderer_names_text(const std::vector<std::string>& names) {
    std::vector<std::string> quoted;
    for (const auto& n : names) quoted.push_back("'" + n + "'");
    return "[" + join(quoted, ", ") + "]";
}

// Holds the null check in one place, so callers dereference the result directly.
AIShapePtr c_input_shape(const AITensor& tensor) {
    AIShapePtr s = tensor.get_input_shape(Implementation::C);
    if (!s) throw AssertionError(fmt::format("Tensor {} has no code-view shape to render", tensor.get_name()));
    return s;
}

// Needs every buffer to be a filled record: at("ptr") throws on a null placeholder, which is why
// _exec checks the buffers before it calls this.
std::string io_names(const json& buffers) {
    std::vector<std::string> ptrs;
    for (const auto& b : buffers) ptrs.push_back(b.at("ptr").get<std::string>());
    return join(ptrs, ", ");
}

}  // namespace

// ---------------------------------------------------------------- stateless pieces

json _render_io_tensor(const json& c_tensor, json& c_array, const Context& context, const AIShape& dl_shape,
                       bool is_input) {
    // Each side's own option: the inputs' position says nothing of the outputs, nor the other way.
    const std::string ch =
        option_text(context, is_input ? "generate.inputs_ch_position" : "generate.outputs_ch_position");
    // One option carries two facts: 0 means the user supplies the buffer, which then gets an
    // alignment of 4, and any other value means it is preallocated with that value as its
    // alignment, so 32 gives 32.
    const std::int64_t allocate_io = option_int(context, is_input ? "memory.allocate_inputs" : "memory.allocate_outputs");
    const std::int64_t alignment = allocate_io == 0 ? 4 : allocate_io;

    // The buffer's shape is rebuilt in a fixed axis order, whatever the order of the tensor
    // record, with absent axes as 1: a record holding only 10 channels starts as 10, 1, 1.
    const AIShape src = c_conf::shape_from_record(c_tensor.at("shape"));
    ShapeValues values{src.get_value(AIShapeMap::CH, 1), src.get_value(AIShapeMap::H, 1), src.get_value(AIShapeMap::W, 1)};
    ShapeMap axes{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W};
    // The two further axes appear only when the tensor has them, so shapes without them do not
    // grow.
    for (AIShapeMap extra : {AIShapeMap::D, AIShapeMap::E})
        if (src.has_axis(extra)) {
            values.push_back(src.get_value(extra));
            axes.push_back(extra);
        }
    // A closing CH_IN of 1 ends the shape in every case: 3 channels of 32 by 32 become 3, 32, 32,
    // 1, and a D axis would sit before that last 1.
    values.push_back(1);
    axes.push_back(AIShapeMap::CH_IN);
    const AIShape io_shape(std::move(values), std::move(axes));

    // Two sets of flags are built side by side: this list becomes the "flags" text of the buffer
    // record, while c_flags below is the array's own text.
    std::vector<std::string> flags{is_input ? "QVAI_FLAG_INPUTS" : "QVAI_FLAG_OUTPUTS"};
    if (allocate_io != 0) flags.push_back("QVAI_FLAG_PREALLOCATED");
    // Without a chosen position the model's shape decides. Once one is given, "chlast" means
    // channel last and any other text means channel first.
    const bool channel_last = ch.empty() ? dl_shape.is_channel_last() : ch == "chlast";
    // The array's flags are text in which each entry brings its own trailing bar, so additions are
    // appended without a separator. The record is edited in place: for a tensor that is both input
    // and output, the second call adds to what the first one wrote.
    std::string c_flags = c_array.at("c_flags").get<std::string>();
    if (channel_last) {
        flags.push_back("QVAI_FLAG_CHANNEL_LAST");
    } else {
        flags.push_back("QVAI_FLAG_CHANNEL_FIRST");
        c_flags += "QVAI_FLAG_CHANNEL_FIRST|";
        c_array["c_flags"] = c_flags;
    }
    // Depends on the batch axis of the model's shape, which is why model_shape puts a batch back
    // when it falls back on the code's shape.
    if (dl_shape.has_axis(AIShapeMap::BATCH)) flags.push_back("QVAI_FLAG_HAS_BATCH");
    c_array["c_flags"] = c_flags + (is_input ? "QVAI_FLAG_INPUTS|" : "QVAI_FLAG_OUTPUTS|");
    const json& fmt = c_array.at("fmt");
    // A format without a C name cannot be declared as a network buffer, so it stops the pass here.
    if (!fmt.at("c_format").is_string())
        throw NotImplementedError(fmt::format("Not supported type {}", fmt.at("format_type").get<std::string>()));
    c_array["fmt_data"] = fmt.at("c_format").get<std::string>() + "|AI_FMT_FLAG_IS_IO";
    c_array["user_allocated"] = allocate_io == 0;
    // Counted in bits and rounded up to whole bytes, for formats narrower than a byte: 10 elements
    // of 1 bit are 10 bits, aligned to 16, hence 2 bytes.
    const std::int64_t bits = c_array.at("size").get<std::int64_t>() * fmt.at("bit_size").get<std::int64_t>();
    const std::int64_t byte_size = gu::align_size(bits, 8) / 8;

    // The record joins both sources: pointer, name and shape describe the tensor, while the
    // element counts, offset and pool describe the array that holds the data. These are read with
    // at(), so an array record lacking one of them throws.
    json rec = json::object();
    rec["ptr"] = to_ptr(std::string_view(c_tensor.at("name").get<std::string>()));
    rec["shape"] = c_conf::shape_record(io_shape);
    rec["fmt_data"] = c_array["fmt_data"];
    rec["fmt"] = fmt;
    rec["array_byte_size"] = byte_size;
    rec["array_name"] = c_array.at("name");
    rec["name"] = c_tensor.at("name");
    rec["allocate_elements"] = c_array.at("allocated_elements");
    rec["padded_elements"] = c_array.at("padded_elements");
    rec["offset"] = c_array.at("offset");
    rec["pool_id"] = c_array.at("pool_id");
    rec["alignment"] = alignment;
    rec["flags"] = join(flags, "|");
    return rec;
}

// The name comes as JSON, so its kind is checked here. The four lists are taken over as given, in
// the caller's order.
json _tensor_chain_init(const json& name, json inputs, json outputs, json weights, json scratchs) {
    if (!name.is_string()) throw AssertionError("Name is not a string");
    json rec = json::object();
    rec["name"] = name;
    rec["input"] = std::move(inputs);
    rec["output"] = std::move(outputs);
    rec["weights"] = std::move(weights);
    rec["scratch"] = std::move(scratchs);
    return rec;
}

// A missing name still takes a place in the list, as an empty pointer, so the entries after it
// keep their positions.
json _and(const std::vector<std::optional<std::string>>& values) {
    json out = json::array();
    for (const auto& v : values) out.push_back(v ? to_ptr(std::string_view(*v)) : to_ptr());
    return out;
}

// For lists without gaps: one pointer per name, in the same order.
json _and(const std::vector<std::string>& values) {
    json out = json::array();
    for (const auto& v : values) out.push_back(to_ptr(std::string_view(v)));
    return out;
}

// Links the layer records of each sequence through "next" and returns all sequences as one flat
// list. The last layer of a sequence points at itself, which marks the end. With a and c emitting
// C code and b between them not, a's next is c, c's next is c, and b gets none.
json _join_layer_sequences(json& layer_lists) {
    if (!layer_lists.is_array() || layer_lists.empty() || !layer_lists[0].is_array() || layer_lists[0].empty())
        throw AssertionError("The parsed model is empty since the list of layers is empty");
    // A record without the flag counts as having it false.
    auto flag = [](const json& rec, const char* key) { return rec.contains(key) && truthy(rec.at(key)); };
    // Every sequence is checked before any record changes.
    for (std::size_t s = 0; s < layer_lists.size(); ++s) {
        const json& seq = layer_lists[s];
        if (!seq.is_array())
            throw AssertionError(fmt::format("Layer sequence {} is not a list of layer records", s));
        // At least one emitting layer that is not wrapped is required, because the linking below
        // dereferences the last such layer of each sequence without testing for null.
        const bool any = std::any_of(seq.begin(), seq.end(),
                                     [&](const json& r) { return flag(r, "c_code_emit") && !flag(r, "is_wrapped"); });
        if (!any)
            throw AssertionError(fmt::format("Layer sequence {} has no layer that emits C code to chain", s));
    }
    json out = json::array();
    for (auto& seq : layer_lists) {
        // Starts afresh for each sequence, so no link crosses from one sequence to the next.
        // Adding "next" grows a record but not the list holding it, so the pointer stays valid.
        json* previous = nullptr;
        for (auto& rec : seq) {
            if (!flag(rec, "c_code_emit")) continue;
            // A wrapped layer points at itself and never becomes the previous one, so the outer
            // chain steps over it from its wrapper to the following layer.
            if (flag(rec, "is_wrapped")) {
                rec["next"] = rec.at("layer_name");
                continue;
            }
            if (previous) (*previous)["next"] = rec.at("layer_name");
            previous = &rec;
        }
        (*previous)["next"] = (*previous).at("layer_name");
        // All records are kept, including those that emit no code and got no link.
        for (auto& rec : seq) out.push_back(rec);
    }
    return out;
}

// Chooses the C functions for one operation, or none if the map does not serve it. The "forward"
// member comes in two forms: an object keyed by operation, or a single value for the whole layer.
std::optional<LayerCFunctions> _get_custom_forward(const LayerCFunctions& layer_map, const std::string& operation) {
    // With a single forward there is no key to look up, so the operation must be listed in "extra"
    // or be "custom" itself. The map is then returned unchanged.
    if (!layer_map.forward.is_object()) {
        if ((layer_map.extra.is_object() && layer_map.extra.contains(operation)) || operation == "custom")
            return layer_map;
        return std::nullopt;
    }
    if (!layer_map.forward.contains(operation)) return std::nullopt;
    // Works on a copy, narrowed to the one operation's forward, so the caller's map keeps its full
    // table for later lookups.
    LayerCFunctions out = layer_map;
    out.forward = layer_map.forward.at(operation);
    return out;
}

// Tells whether two code views can share one tensor record. Small shapes match if their CH, H, W
// and T sizes agree with absent axes as 1, so 8 channels alone match 8, 1, 1.
bool _same_c_shape(const AIShape& shape1, const AIShape& shape2) {
    if (shape1 == shape2) return true;
    // With more than three axes on either side, only full equality counts.
    if (shape1.get_shape_map().size() > 3 || shape2.get_shape_map().size() > 3) return false;
    for (AIShapeMap axis : {AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::T})
        if (shape1.get_value(axis, 1) != shape2.get_value(axis, 1)) return false;
    return true;
}

// Gives the shape of one time step, for a layer that its wrapper runs over time.
AIShape _update_shape(const AIShape& shape) {
    const ShapeMap& axes = shape.get_shape_map();
    // An explicit time axis is the one to go, even if the shape also has H. The remaining axes
    // keep their labels and sizes.
    if (auto t = shape.index_of(AIShapeMap::T)) {
        ShapeMap rest = axes;
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(*t));
        return AIShape(shape.get_values(rest), rest);
    }
    // Without a T axis, H is the one dropped, and the remaining sizes are labelled anew: CH 16, H
    // 10, W 8 leaves the sizes 16 and 8. If a single size is left it becomes the channel.
    if (auto h = shape.index_of(AIShapeMap::H)) {
        ShapeValues sizes = shape.get_values();
        sizes.erase(sizes.begin() + static_cast<std::ptrdiff_t>(*h));
        if (sizes.size() == 1) return AIShape(sizes, ShapeMap{AIShapeMap::CH});
        return AIShape(sizes, AIShape::build_shape_map(false, true, sizes.size()));
    }
    throw AssertionError(shape.str());
}

// Lists each tensor attached to a layer once, in the order the layers meet it. Identity is the
// tensor object, not its name, so two tensors of one name are both listed.
std::vector<AITensorPtr> graph_tensors(const AIGraph& graph) {
    std::vector<AITensorPtr> out;
    std::set<const AITensor*> seen;
    auto add = [&](const AITensorPtr& t) {
        if (t && seen.insert(t.get()).second) out.push_back(t);
    };
    // A layer's predecessors come before its successors, so the order follows the layer order. A
    // tensor that touches no layer is not found this way.
    for (const auto& layer : graph.get_layers()) {
        for (const auto& t : graph.get_predecessor_tensors(layer.get())) add(t);
        for (const auto& t : graph.get_successor_tensors(layer.get())) add(t);
    }
    return out;
}

// An array shared by several tensors is listed once, where it is first met. ParamsBuffersGenerator
// lays out the weight pool in this order, so changing it moves the weights' offsets.
std::vector<AIArrayPtr> graph_arrays(const AIGraph& graph) {
    std::vector<AIArrayPtr> out;
    for (const auto& t : graph_tensors(graph))
        for (const auto& a : t->get_arrays())
            if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    return out;
}

// ---------------------------------------------------------------- the pass

bool NetNodesRenderer::transpose_input(std::size_t) const { return false; }
// Answers, like its input twin, whether the data at that position arrives channel last and must be
// turned back; false keeps channel_shapes out of that branch.
bool NetNodesRenderer::transpose_output(std::size_t) const { return false; }
ApiType NetNodesRenderer::internal_apis() const { return _context->get_internal_apis(); }

// Fills in the model-wide entries. It reads the array records to learn whether there are
// parameters, so it has to run after the tensors and arrays are rendered.
void NetNodesRenderer::_c_conf_update(json& conf) {
    const int data_alignment = _context->get_device_info().get_data_alignment();
    const OptionValue& name_opt = _context->get_option("general.name");
    const std::string name = name_opt.is_string() ? name_opt.get<std::string>() : std::string();
    bool params = false;
    // A null "params" is a valid record of an array without parameters, while an absent key is an
    // error. The loop goes on after finding parameters so that every record is checked.
    for (const auto& rec : net_nodes_renderer_part(conf, labels::ARRAYS)) {
        if (!rec.contains("params")) throw KeyError("'params' missing in an array record");
        if (!rec.at("params").is_null()) params = true;
    }
    // JSON false stands for "no map". A name appears only if the network is named and the
    // activations take space: size 0 leaves false, and a network "net" with size 128 gives
    // g_net_activations_map.
    json a_map = false;
    if (!name.empty()) {
        const json& acts = net_nodes_renderer_part(conf, labels::ACTIVATIONS);
        if (!acts.contains("size")) throw KeyError("'size' missing in the activations part");
        if (acts.at("size").get<double>() > 0) a_map = fmt::format("g_{}_activations_map", name);
    }
    const json w_map = (!name.empty() && params) ? json(fmt::format("g_{}_weights_map", name)) : json(false);

    // The character goes through unsigned char because tolower is undefined for negative values,
    // which a plain char can hold for non-ASCII letters.
    std::string origin = _network->get_name();
    std::transform(origin.begin(), origin.end(), origin.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string signature = _network->get_hash();
    // Room for the keys added below: an ordered record that grows copies its members, the arrays'
    // weights among them, each time it moves to a larger buffer (its keys are const, so they are
    // not moved).
    if (conf.is_object()) conf.get_ref<json::object_t&>().reserve(conf.size() + 16);
    conf["model_name"] = name;
    conf["model_origin_name"] = origin;
    conf["model_signature"] = signature;
    conf["copyright"] = gu::get_project_copyright();
    conf["sefazuth"] = _context->get_sefazuth_dict();
    conf["tool_api_version"] = _context->get_tool_api_version_dict();
    conf["data_alignment"] = data_alignment;
    conf["date_time"] = gu::get_current_date();
    conf["net_name"] = name;
    conf["net_signature"] = "0x0";
    conf["git_commit"] = "";
    conf["data_module"] = fmt::format("{}_data", name);
    json version = ZUTOREK_VERSION.to_dict();
    conf["zutorek_version"] = std::move(version);
    // Fetched after the keys above are added, since adding keys to conf can move its parts. The
    // table names are written even where the map is false.
    json& acts = net_nodes_renderer_part(conf, labels::ACTIVATIONS);
    acts["map"] = a_map;
    acts["table"] = fmt::format("g_{}_activations_table", name);
    json& weights = net_nodes_renderer_part(conf, labels::WEIGHTS);
    weights["map"] = w_map;
    weights["table"] = fmt::format("g_{}_weights_table", name);
    // The whole description as text: built only when it is logged (a large model's is megabytes).
    if (_logger->is_enabled_for(LogLevel::DEBUG))
        _logger->debug(fmt::format("Updated c_conf file: {}", c_conf::dump(conf, -1)));
}

// Puts arrays and tensors in the order of their ids, which undoes the order in which rendering
// happened to append them.
AIPassOutcome NetNodesRenderer::_c_conf_finalize(json& conf) {
    // The records are moved, not copied (an array's holds its weights' bytes), once all are checked.
    auto sorted = [](json& list, const char* key) {
        // The check runs over the whole list before the moves start, because a throw partway would
        // leave emptied records behind in the description.
        for (const auto& r : list)
            if (!r.contains(key)) throw KeyError(fmt::format("'{}' missing in a record to sort", key));
        std::vector<json> items(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
        // Stable, so records with equal keys stay in the order they were rendered.
        std::stable_sort(items.begin(), items.end(),
                         [&](const json& a, const json& b) { return a.at(key) < b.at(key); });
        json out = json::array();
        for (auto& r : items) out.push_back(std::move(r));
        return out;
    };
    // Sorting empties the records of the part it is given, so the sorted list has to be put back
    // in its place.
    json arrays = sorted(net_nodes_renderer_part(conf, labels::ARRAYS), "c_id");
    net_nodes_renderer_part(conf, labels::ARRAYS) = std::move(arrays);
    json tensors = sorted(net_nodes_renderer_part(conf, labels::TENSORS), "id");
    net_nodes_renderer_part(conf, labels::TENSORS) = std::move(tensors);
    // The whole description as text: built only when it is logged (a large model's is megabytes).
    if (_logger->is_enabled_for(LogLevel::DEBUG))
        _logger->debug(fmt::format("Finalized c_conf file: {}", c_conf::dump(conf, -1)));
    return AIPassOutcome::SUCCESS;
}

// Builds the chain of inputs, outputs, weights and scratch for one layer. Call it after
// _render_tensor_node has handled the layer's input tensors, since the names come from the
// renaming that it fills. For a wrapped layer, pass the wrapper, which is the layer that owns the
// weights in the graph.
json NetNodesRenderer::_dispatch_tensors(const AIGraph& graph, const AILayer& layer, const AILayer* wrapper) {
    const std::string layer_name = layer.get_name();
    const auto wrapped = _wrapped_layers_tensors.find(layer_name);
    std::vector<AITensorPtr> inputs;
    if (wrapped != _wrapped_layers_tensors.end()) {
        // Of each pair, the first is the wrapped layer's own tensor without the time axis, and the
        // second is the wrapper's tensor it was made from.
        for (const auto& [t, _] : wrapped->second.in_tensors) inputs.push_back(t);
    } else {
        inputs = graph.get_predecessor_tensors(&layer, std::vector<AITensor::TYPES>{AITensor::TYPES::ACTIVATIONS,
                                                                                  AITensor::TYPES::PLACEHOLDER});
    }
    _logger->debug(fmt::format("Dispatch tensors of {}layer {}", wrapper ? "wrapped" : "", layer_name));
    std::vector<std::string> in_names;
    for (const auto& t : inputs) in_names.push_back(t->get_name());
    _logger->debug(fmt::format("Input tensors are {}", net_nodes_renderer_names_text(in_names)));
    std::vector<std::string> in_c_names;
    for (const auto& t : inputs) {
        // The key is the consumer together with the tensor, because one tensor can be rendered
        // under several shapes: one layer may read "t" while another reads its reshaped twin "t0".
        auto it = _tensor_renaming.find({&layer, t->get_name()});
        if (it == _tensor_renaming.end())
            throw AssertionError(fmt::format("({} {}) not found in tensor renaming", layer_name, t->get_name()));
        in_c_names.push_back(it->second);
    }
    _logger->debug(fmt::format("in_tensors are {}", net_nodes_renderer_names_text(in_c_names)));
    std::vector<std::string> out_names;
    if (wrapped != _wrapped_layers_tensors.end()) {
        // Outputs go by the tensor's own name, that of its first record. The reshaped names matter
        // only to consumers.
        for (const auto& [t, _] : wrapped->second.out_tensors) out_names.push_back(t->get_name());
    } else {
        for (const auto& t : graph.get_successor_tensors(&layer)) out_names.push_back(t->get_name());
    }
    std::vector<std::string> weight_names, scratch_names;
    // A time-distributed wrapper gets no weights or scratch in its own chain; they go to the
    // wrapped layer, whose call passes the wrapper as owner. Any other layer lists its own.
    if (!(layer.get_wrapped_layer() && layer.get_type_enum() == AILayerType::TIME_DISTRIBUTED)) {
        const AILayer* owner = wrapper ? wrapper : &layer;
        for (const auto& t : graph.get_predecessor_tensors(owner, AITensor::TYPES::WEIGHTS))
            weight_names.push_back(t->get_name());
        for (const auto& t : graph.get_predecessor_tensors(owner, AITensor::TYPES::SCRATCH))
            scratch_names.push_back(t->get_name());
    }
    return _tensor_chain_init(fmt::format("{}_chain", layer_name), _and(in_c_names), _and(out_names),
                              _and(weight_names), _and(scratch_names));
}

// Renders one tensor into its records, one per distinct shape its consumers read, and returns them
// with the array records not rendered before. On the way it records which name each consumer must
// use, hands out tensor ids and remembers the array names. A tensor given with its wrapper's
// tensor is one made for a wrapped layer.
std::pair<std::vector<json>, std::vector<json>> NetNodesRenderer::_render_tensor_node(const AITensorPtr& tensor,
                                                                                      const AIGraph& /*graph*/,
                                                                                      const AITensorPtr& tensor_wrapper) {
    const std::string name = tensor->get_name();
    _logger->debug("-->Rendering tensor");
    tensor->dump();
    const AIShapePtr c_in_shape = c_input_shape(*tensor);
    std::vector<json> c_arrays;
    for (const auto& array : tensor->get_arrays())
        c_arrays.push_back(_render_array(*array, *tensor, *c_in_shape, _data_alignment));
    // One array is required because the code below takes the first as the data of every record
    // made for this tensor.
    if (c_arrays.size() != 1)
        throw AssertionError(fmt::format("Tensor {} holds {} arrays: exactly one is rendered", name, c_arrays.size()));
    // The record under the tensor's own name and input shape comes first; _exec relies on that
    // position when it builds the network's input buffers.
    std::vector<json> c_tensors{_render_tensor(name, *c_in_shape, *tensor)};
    std::vector<AIShape> reshape_c_out_shapes;
    const OutputShapesPtr c_out_shapes = tensor->get_output_shapes(Implementation::C);
    if (c_out_shapes) {
        // A consumer reading the same shape uses the tensor itself, another gets a numbered twin,
        // and consumers with equal shapes share one. If three consumers of "t" read shapes A, B
        // and A, both differing from t's own, they use t0, t1 and t0, and the records are t, t0
        // and t1.
        for (const auto& [key, c_out_shape] : *c_out_shapes) {
            // Output layers are consumers like the others: without their entry the dispatch of
            // every output layer would fail.
            const AILayer* successor = key.first;
            if (!c_out_shape) continue;
            std::string tensor_name;
            if (_same_c_shape(*c_in_shape, *c_out_shape)) {
                tensor_name = name;
            } else {
                auto it = std::find(reshape_c_out_shapes.begin(), reshape_c_out_shapes.end(), *c_out_shape);
                // For a new shape the search ends at the list's end, so the distance equals the
                // list's size, which is the next free number.
                const std::size_t index = static_cast<std::size_t>(it - reshape_c_out_shapes.begin());
                tensor_name = fmt::format("{}{}", name, index);
                if (it == reshape_c_out_shapes.end()) {
                    reshape_c_out_shapes.push_back(*c_out_shape);
                    c_tensors.push_back(_render_tensor(tensor_name, *c_out_shape, *tensor));
                }
            }
            // A wrapped layer's tensor has the wrapper as consumer, taken over from the original,
            // but the wrapped layer is the one that will look it up. Consumers that wrap nothing
            // read the original tensor and are skipped.
            if (tensor_wrapper && !successor->get_wrapped_layer()) continue;
            const AILayer* out_layer = tensor_wrapper ? successor->get_wrapped_layer().get() : successor;
            _logger->debug(fmt::format("For layer {} using tensor {}", out_layer->get_name(), tensor_name));
            _tensor_renaming[{out_layer, name}] = tensor_name;
        }
    }
    const json& c_array = c_arrays.front();
    // All the records point at this one array: the reshaped twins are other views of the same
    // data, not copies.
    json t_entry = json::object();
    t_entry["array"] = to_ptr(std::string_view(c_array.at("name").get<std::string>()));
    const json t_arrays = json::array({t_entry});
    const bool has_intq = truthy(c_array.at("intq"));
    // The ids run on from tensor to tensor, and _c_conf_finalize sorts by them, so a tensor's
    // records stay together with the main one first.
    for (auto& rec : c_tensors) {
        rec["id"] = _tensor_id;
        rec["flags"] = has_intq ? to_hex(1) : to_hex(0);
        rec["intq"] = has_intq ? to_ptr(std::string_view(c_array.at("intq").at("name").get<std::string>())) : to_ptr();
        rec["arrays"] = t_arrays;
        ++_tensor_id;
    }
    _logger->debug("<--");
    // The records are moved on (an array's holds its weights' bytes); only the names of the
    // duplicated ones are kept.
    std::vector<json> fresh;
    std::vector<std::string> duplicated;
    // A name seen before is fine for a shared array, whose record is already in the description
    // and is not returned again. With a reference count of 1 nobody shares it, so the repeat means
    // two different arrays with one name.
    for (auto& rec : c_arrays) {
        const std::string n = rec.at("name").get<std::string>();
        const bool known = std::find(_c_arrays_names.begin(), _c_arrays_names.end(), n) != _c_arrays_names.end();
        if (!known) fresh.push_back(std::move(rec));
        else if (rec.at("refcount") == 1) duplicated.push_back(n);
    }
    if (!duplicated.empty())
        throw AssertionError(fmt::format("There are duplicates arrays names that are not shared: {}",
                                         net_nodes_renderer_names_text(duplicated)));
    // Names are noted only after the duplicate check, from the records still held in the fresh
    // list.
    for (const auto& rec : fresh) _c_arrays_names.push_back(rec.at("name").get<std::string>());
    // The second list is empty when the array was rendered for an earlier tensor; array_record in
    // _exec handles that case.
    return {std::move(c_tensors), std::move(fresh)};
}

// Makes a wrapped layer's version of one of its wrapper's tensors: same type and array attributes,
// a new name, and code-view shapes without the time axis. The new tensor is created through the
// graph, and the original is left as it is.
AITensorPtr NetNodesRenderer::_update_tensor(const AITensorPtr& tensor, const std::string& new_name, bool is_in_tensor) {
    _logger->debug("Updating tensor");
    tensor->dump();
    AIShapePtr new_in = std::make_shared<AIShape>(_update_shape(*c_input_shape(*tensor)));
    auto new_out = std::make_shared<OutputShapes>();
    // The consumers keep their keys, so they still name the layers around the wrapper;
    // _render_tensor_node translates them to the wrapped layer. Consumers without a shape are left
    // out.
    if (const OutputShapesPtr outs = tensor->get_output_shapes(Implementation::C))
        for (const auto& [key, shape] : *outs)
            if (shape) new_out->set(key, std::make_shared<AIShape>(_update_shape(*shape)));
    // With a single consumer the two ends must agree in size, and the wrapped layer's side wins:
    // for an input that is the consumer's shape, for an output the producer's. With none or
    // several consumers both sides stay as computed.
    if (new_out->size() == 1) {
        const auto& [key, shape] = *new_out->begin();
        if (new_in->get_values() != shape->get_values()) {
            if (is_in_tensor) new_in = shape;
            else new_out->set(key, new_in);
        }
    }
    TensorShapes shapes;
    ViewShapes in_view, out_view;
    in_view.insert_or_assign(Implementation::C, ShapeEntry(new_in));
    out_view.insert_or_assign(Implementation::C, ShapeEntry(OutputShapesPtr(new_out)));
    shapes.insert_or_assign(Direction::INPUT, std::move(in_view));
    shapes.insert_or_assign(Direction::OUTPUT, std::move(out_view));
    // Only the code view is set, so asking this tensor for its model-view shape, as model_shape
    // does, is not provided for here.
    AITensorPtr wrapped = _graph->create_tensor(new_name, std::move(shapes), tensor->get_type());
    const auto arrays = tensor->get_arrays();
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        // Several arrays would all be named after the tensor: an index keeps them apart.
        const std::string array_name = arrays.size() == 1 ? new_name : fmt::format("{}_{}", new_name, i);
        // A new array with the original's attributes, so the two have separate names in the
        // description.
        wrapped->add_array(wrapped->create_array(array_name, arrays[i]->get_attributes()));
    }
    _logger->debug("Updated tensor");
    wrapped->dump();
    return wrapped;
}

// Gives the shape the user sees at a network input or output: the model's own, or the code's where
// the data keeps the code's layout.
AIShape NetNodesRenderer::model_shape(const AITensor& tensor, bool is_input, std::size_t head_index) const {
    AIShapePtr dl = tensor.get_input_shape(Implementation::DL);
    if (!dl) throw AssertionError(fmt::format("Tensor {} has no model-view shape", tensor.get_name()));
    AIShape dl_shape = *dl;
    bool use_c;
    if (is_input) {
        // An input takes the code's shape if the graph is channel first and no transpose is added,
        // or if its position is marked as transposed originally. The bounds test makes positions
        // beyond the list count as unmarked.
        use_c = (_graph->get_channel_first() &&
                 !option_truthy(_context->get_option("optimize.add_input_transpose", OptionValue(false)))) ||
                (head_index < _graph->get_original_transpose_inputs().size() &&
                 _graph->get_original_transpose_inputs()[head_index]);
    } else {
        // Outputs follow the graph and the option alone; the position plays no part.
        use_c = _graph->get_channel_first() &&
                !option_truthy(_context->get_option("optimize.add_output_transpose", OptionValue(false)));
    }
    if (use_c) {
        const AIShape c_shape = *c_input_shape(tensor);
        // The code's shape may lack the batch that the model has, so a batch of 1 goes in front:
        // 3, 32, 32 becomes 1, 3, 32, 32. Without it the buffer would lose its batch flag.
        if (dl_shape.has_axis(AIShapeMap::BATCH) && !c_shape.has_axis(AIShapeMap::BATCH)) {
            ShapeValues v{1};
            ShapeMap m{AIShapeMap::BATCH};
            for (auto x : c_shape.get_values()) v.push_back(x);
            for (auto a : c_shape.get_shape_map()) m.push_back(a);
            dl_shape = AIShape(v, m);
        } else {
            dl_shape = c_shape;
        }
    }
    // A batch of zero or below is not a usable size, so it becomes 1; a real batch stays.
    if (dl_shape.has_axis(AIShapeMap::BATCH) && dl_shape.get_value(AIShapeMap::BATCH) <= 0)
        dl_shape = dl_shape.copy_update({{AIShapeMap::BATCH, 1}});
    return dl_shape;
}

// Pairs each network buffer with its shape, batch removed and channel placed in the order the user
// sees. Position p of the buffers must belong to position p of the head or output layers.
json NetNodesRenderer::channel_shapes(const json& buffers, bool inputs) const {
    json out = json::array();
    std::vector<const AILayer*> ends;
    if (inputs) {
        for (const auto& l : _graph->get_head_layers()) ends.push_back(l.get());
    } else {
        for (const auto& o : _graph->get_output_layers()) ends.push_back(o.first.get());
    }
    // The shorter list sets the count, so an entry without a partner is dropped.
    const std::size_t n = std::min(ends.size(), buffers.size());
    for (std::size_t p = 0; p < n; ++p) {
        const AILayer& layer = *ends[p];
        // The shape is taken at the network's edge: what a head layer gives out, or what an output
        // layer takes in.
        const ShapeList& shapes = layer.get_shapes(inputs ? Direction::OUTPUT : Direction::INPUT, Implementation::C);
        if (shapes.empty() || !shapes.front())
            throw AssertionError(fmt::format("Layer {} has no code-view {} shape", layer.get_name(),
                                             inputs ? "output" : "input"));
        const AIShape& shape = *shapes.front();
        ShapeValues sizes = shape.get_values();
        ShapeMap axes = shape.get_shape_map();
        // Sizes and axes are edited together here and below, since each size is matched to its
        // label by position.
        if (auto b = shape.index_of(AIShapeMap::BATCH)) {
            sizes.erase(sizes.begin() + static_cast<std::ptrdiff_t>(*b));
            axes.erase(axes.begin() + static_cast<std::ptrdiff_t>(*b));
        }
        // The canonical labels have four spatial axes: a code view of six axes besides its batch
        // (a model batch above one counted into n beside five more) keeps its own.
        if (!inputs && std::find(axes.begin(), axes.end(), AIShapeMap::H) != axes.end()) {
            ShapeMap canonical = remap_shape_map_without_time_dim(axes);
            if (canonical.size() == axes.size()) axes = std::move(canonical);
        }
        const bool flag = inputs ? transpose_input(p) : transpose_output(p);
        const char* opt = inputs ? "optimize.add_input_transpose" : "optimize.add_output_transpose";
        // Stays true as long as the channel may be moved; the cases below switch it off where both
        // orders describe the same data.
        bool rearrange = true;
        if (!flag && option_truthy(_context->get_option(opt, OptionValue(false))) && axes.size() > 1 &&
            axes.front() == AIShapeMap::CH && !shape.has_axis(AIShapeMap::CH)) {
            // No channel in the code's shape (an arg-max's indices): both orders read the same.
            rearrange = false;
        } else if (!flag && option_truthy(_context->get_option(opt, OptionValue(false))) && axes.size() > 1 &&
                   axes.front() == AIShapeMap::CH) {
            // With the transpose option on, a channel still in front is accepted only where its
            // position changes nothing. For inputs that is a channel of 1. For outputs it is also
            // a channel that makes up the whole sample, such as 10 channels in a sample of 10, and
            // the shape is then left alone.
            const std::int64_t c = shape.get_value(AIShapeMap::CH);
            if (inputs && c != 1) throw AssertionError("Inputs are not transposed");
            if (!inputs) {
                if (c != shape.get_sample_size() && c != 1) throw AssertionError("Outputs are not transposed");
                rearrange = false;
            }
        }
        const auto ch = std::find(axes.begin(), axes.end(), AIShapeMap::CH);
        if (rearrange && flag) {
            // The data comes channel last; the model's order puts the channel first again, and
            // the axes move with their sizes.
            _logger->debug("Recreating channel first");
            if (!sizes.empty()) {
                // Rotating from the back by one brings the last entry to the front: 32, 32, 3
                // becomes 3, 32, 32.
                std::rotate(sizes.rbegin(), sizes.rbegin() + 1, sizes.rend());
                std::rotate(axes.rbegin(), axes.rbegin() + 1, axes.rend());
            }
        } else if (rearrange && ch != axes.end() && axes.size() > 1 &&
                   (inputs ? axes.front() == AIShapeMap::CH : axes.back() != AIShapeMap::CH)) {
            // Channel last: the channel axis and its size move to the end.
            _logger->debug("Creating channel last shape from channel first");
            // Position and size are read before the erasures, which shift what follows: CH 3, H
            // 32, W 32 becomes 32, 32, 3. Inputs get here only with the channel in front, outputs
            // with it anywhere but last.
            const auto pos = static_cast<std::size_t>(ch - axes.begin());
            const std::int64_t c = sizes[pos];
            sizes.erase(sizes.begin() + static_cast<std::ptrdiff_t>(pos));
            axes.erase(axes.begin() + static_cast<std::ptrdiff_t>(pos));
            sizes.push_back(c);
            axes.push_back(AIShapeMap::CH);
        }
        const AIShape rebuilt(sizes, axes);
        _logger->debug(fmt::format("Rebuilt original {} shape {}", inputs ? "input" : "output", rebuilt.str()));
        // The buffer is copied into the pair, so it must be complete by the time this method runs.
        out.push_back(json::array({c_conf::shape_record(rebuilt), buffers[p]}));
    }
    return out;
}

// Runs the whole rendering: wrapped tensors, then graph tensors with the network's buffers, the
// model-wide entries, the layers, and lastly the closing entries and the sort. Layers cannot come
// earlier, because their chains need the names recorded while the tensors are rendered.
AIPassOutcome NetNodesRenderer::_exec() {
    // Names left from an earlier run would make this run's arrays look rendered already, and their
    // records would be missing.
    _c_arrays_names.clear();
    AIGraphPtr graph_handle = _network->get_graph();
    if (!graph_handle) throw AssertionError("The network has no graph to render");
    // model_shape, channel_shapes and _update_tensor work through this pointer, so it is set
    // before any of them is called.
    _graph = graph_handle.get();
    json& conf = _solution->get_c_config();
    const std::vector<AITensorPtr> heads = _graph->get_head_tensors();
    const std::vector<AITensorPtr> outs = _graph->get_output_tensors();
    // A buffer is filled at the first position where its tensor is found, so a repeated input
    // would leave the later position empty. This check names both positions.
    for (std::size_t i = 0; i < heads.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (heads[i] == heads[j])
                throw AssertionError(fmt::format("Tensor {} is listed twice among the network inputs (positions {} and {})",
                                                 heads[i]->get_name(), j, i));
    json in_buffers = json::array();
    json out_buffers = json::array();
    // One null per position: tensors are visited by name, yet each buffer lands in the network's
    // own order, and a null left over shows a buffer nobody filled.
    for (std::size_t i = 0; i < heads.size(); ++i) in_buffers.push_back(nullptr);
    for (std::size_t i = 0; i < outs.size(); ++i) out_buffers.push_back(nullptr);
    const std::vector<AILayerPtr> layers = _graph->get_layers();
    for (const auto& layer : layers)
        if (layer->get_type_enum() == AILayerType::LITE_GRAPH && !layer->get_wrapped_layer())
            throw NotImplementedError(
                fmt::format("NOT IMPLEMENTED: lite graph layer {} reached the network renderer: a lite graph is made "
                            "after its layers are rendered and before their lite records are",
                            layer->get_name()));
    const ApiType internal = internal_apis();

    // Wrapped layers get tensors of their own, without the time axis.
    std::vector<std::pair<AITensorPtr, AITensorPtr>> wrapped_pairs;
    for (const auto& layer : layers) {
        const AILayerPtr& wrapped = layer->get_wrapped_layer();
        if (!wrapped) continue;
        _logger->debug(fmt::format("-->Creating wrapped tensors for {}", layer->get_name()));
        const std::string wrapped_name = wrapped->get_name();
        WrappedTensors entry;
        // Inputs and outputs are numbered separately from 0: a wrapped layer "cell" gets cell_in0,
        // cell_in1 and cell_out0.
        int idx = 0;
        for (const auto& t : _graph->get_predecessor_tensors(
                 layer.get(), std::vector<AITensor::TYPES>{AITensor::TYPES::ACTIVATIONS, AITensor::TYPES::PLACEHOLDER}))
            entry.in_tensors.emplace_back(_update_tensor(t, fmt::format("{}_in{}", wrapped_name, idx++)), t);
        idx = 0;
        for (const auto& t : _graph->get_successor_tensors(layer.get()))
            entry.out_tensors.emplace_back(_update_tensor(t, fmt::format("{}_out{}", wrapped_name, idx++), false), t);
        for (const auto& p : entry.in_tensors) p.first->dump();
        for (const auto& p : entry.in_tensors) wrapped_pairs.push_back(p);
        for (const auto& p : entry.out_tensors) wrapped_pairs.push_back(p);
        // Stored under the wrapped layer's name, by which _dispatch_tensors later finds it.
        _wrapped_layers_tensors[wrapped_name] = std::move(entry);
        _logger->debug("<--");
    }
    // These references hold through the two loops below, which add nothing at conf's top level.
    // _c_conf_update does add keys there, so they are not to be used after it.
    json& tensors_part = net_nodes_renderer_part(conf, labels::TENSORS);
    json& arrays_part = net_nodes_renderer_part(conf, labels::ARRAYS);
    json& formats_part = net_nodes_renderer_part(conf, labels::FORMATS);
    _logger->debug("-->Rendering wrapped tensors");
    for (const auto& [wrapped_t, wrapper_t] : wrapped_pairs) {
        _logger->debug("Wrapped tensor is");
        wrapped_t->dump();
        auto [c_tensors, c_arrays] = _render_tensor_node(wrapped_t, *_graph, wrapper_t);
        for (auto& r : c_tensors) tensors_part.push_back(std::move(r));
        // Records are moved in, not copied: an array's holds its weights' bytes.
        for (auto& r : c_arrays) {
            if (truthy(r.at("intq"))) formats_part.push_back(r.at("intq"));
            // Lite runs also keep the record by name in the hybrid part. The copy has to be made
            // before the next line moves the record away.
            if (internal == ApiType::LITE) net_nodes_renderer_part(conf, labels::HYBRID_LITE)["arrays"][r.at("name").get<std::string>()] = r;
            arrays_part.push_back(std::move(r));
        }
    }
    _logger->debug("<--");

    std::vector<AITensorPtr> tensors = graph_tensors(*_graph);
    // Ordering by name makes the tensor ids independent of the order in which the graph lists its
    // layers.
    std::stable_sort(tensors.begin(), tensors.end(),
                     [](const AITensorPtr& a, const AITensorPtr& b) { return a->get_name() < b->get_name(); });
    _logger->debug(fmt::format("-->Rendering {} tensors", tensors.size()));
    std::unordered_set<std::string> c_tensor_names;
    // The records of arrays_part by their name: a record equal to a new one has its name. The
    // linear search of the whole part for every array was quadratic in the arrays.
    std::unordered_map<std::string, std::vector<std::size_t>> arrays_by_name;
    // Starts with the records the wrapped tensors left behind. Positions are stored rather than
    // pointers, so the index survives the growth of the part.
    for (std::size_t k = 0; k < arrays_part.size(); ++k)
        if (arrays_part[k].is_object() && arrays_part[k].contains("name") && arrays_part[k].at("name").is_string())
            arrays_by_name[arrays_part[k].at("name").get<std::string>()].push_back(k);
    // Returns a reference because _render_io_tensor writes flags and format into the array's
    // record. It must therefore be used before the fresh records are moved into the part.
    auto array_record = [&](const AITensorPtr& tensor, std::vector<json>& fresh) -> json& {
        if (!fresh.empty()) return fresh.front();
        // Rendered for an earlier tensor (a shared array): the record already in the part.
        const std::string n = tensor->get_arrays().front()->get_name();
        for (auto& r : arrays_part)
            if (r.at("name") == n) return r;
        throw AssertionError(fmt::format("Array {} of tensor {} has no record", n, tensor->get_name()));
    };
    for (const auto& tensor : tensors) {
        auto [c_tensors, c_arrays] = _render_tensor_node(tensor, *_graph);
        if (auto it = std::find(heads.begin(), heads.end(), tensor); it != heads.end()) {
            const std::size_t idx = static_cast<std::size_t>(it - heads.begin());
            const AIShape dl_shape = model_shape(*tensor, true, idx);
            json rec = _render_io_tensor(c_tensors.front(), array_record(tensor, c_arrays), *_context, dl_shape, true);
            rec["dl_shape"] = c_conf::shape_record(dl_shape);
            in_buffers[idx] = std::move(rec);
        }
        if (auto it = std::find(outs.begin(), outs.end(), tensor); it != outs.end()) {
            const std::size_t idx = static_cast<std::size_t>(it - outs.begin());
            const AIShape dl_shape = model_shape(*tensor, false, idx);
            // Two records mean that the tensor has one reshaped twin, and the output buffer
            // describes that twin's shape. In other cases the tensor's main record serves.
            const json& c_tensor = c_tensors.size() == 2 ? c_tensors[1] : c_tensors[0];
            json rec = _render_io_tensor(c_tensor, array_record(tensor, c_arrays), *_context, dl_shape, false);
            rec["dl_shape"] = c_conf::shape_record(dl_shape);
            out_buffers[idx] = std::move(rec);
        }
        for (auto& r : c_tensors) {
            const std::string n = r.at("name").get<std::string>();
            // The first record of a name wins; later ones of the same name are dropped.
            if (!c_tensor_names.insert(n).second) continue;
            tensors_part.push_back(std::move(r));
        }
        std::stable_sort(c_arrays.begin(), c_arrays.end(),
                         [](const json& a, const json& b) { return a.at("name") < b.at("name"); });
        for (auto& r : c_arrays) {
            const json& name = r.at("name");
            const std::optional<std::string> key =
                name.is_string() ? std::optional<std::string>(name.get<std::string>()) : std::nullopt;
            bool listed = false;
            if (key) {
                const auto it = arrays_by_name.find(*key);
                // Only a record equal in its whole content counts as listed; one with the same
                // name but other content is still added.
                listed = it != arrays_by_name.end() &&
                         std::any_of(it->second.begin(), it->second.end(),
                                     [&](std::size_t k) { return arrays_part[k] == r; });
            } else {
                listed = std::find(arrays_part.begin(), arrays_part.end(), r) != arrays_part.end();
            }
            if (listed) continue;
            if (truthy(r.at("intq"))) formats_part.push_back(r.at("intq"));
            // The size before the push is the position the record is about to take, so this line
            // has to stay ahead of the push.
            if (key) arrays_by_name[*key].push_back(arrays_part.size());
            arrays_part.push_back(std::move(r));
        }
    }
    _logger->debug("<--");

    // Placed after the tensor loop, which fills the buffers that are copied into these pairs.
    const json in_shapes = channel_shapes(in_buffers, true);
    const json out_shapes = channel_shapes(out_buffers, false);

    _c_conf_update(conf);
    if (internal != ApiType::LEGACY && internal != ApiType::LITE)
        throw AssertionError(fmt::format("Unsupported internal C API {}: layers are rendered for LEGACY or LITE only",
                                         to_string(internal)));
    // Fetched after _c_conf_update, which adds top-level keys and can move conf's parts; an
    // earlier reference could point at the old place.
    json& layers_part = net_nodes_renderer_part(conf, labels::LAYERS);
    // Takes the last record of the first layer sequence out of the list and files it under the
    // layer's name for the lite rendering. It relies on render_layer having just appended that
    // record, so it must directly follow the rendering of the layer it names.
    auto move_to_classic = [&](const std::string& name) {
        json& first = layers_part.at(0);
        json rec = first.back();
        first.erase(first.size() - 1);
        net_nodes_renderer_part(conf, labels::HYBRID_LITE)["classic"][name] = std::move(rec);
        // The layer runs through the lite interface: a lite graph wrapping it renders its record.
        for (const auto& l : layers)
            if (l->get_name() == name) l->set_internal_apis(ApiType::LITE);
    };
    for (const auto& layer : layers) {
        const std::vector<ApiType> apis = layer->get_internal_apis();
        std::vector<std::string> api_names;
        for (ApiType a : apis) api_names.push_back(to_string(a));
        _logger->debug(fmt::format("-->Generating c conf for layer {} - Available apis {}", layer->get_name(),
                                   "[" + join(api_names, ", ") + "]"));
        // A layer with no interface at all needs no C code and leaves no record.
        if (apis.empty()) {
            _logger->debug("<--No c required");
            continue;
        }
        auto has = [&](ApiType a) { return std::find(apis.begin(), apis.end(), a) != apis.end(); };
        const AILayerPtr& wrapped = layer->get_wrapped_layer();
        if (internal == ApiType::LEGACY) {
            _logger->debug("Using legacy API");
            if (!has(ApiType::LEGACY))
                throw AssertionError(fmt::format("LEGACY api is not available for {}", layer->get_name()));
            _logger->debug(fmt::format("-->Rendering {} ({})", layer->get_name(), layer->get_type_name()));
            json chain = _dispatch_tensors(*_graph, *layer);
            layer->set_custom_layers_info(_custom_layers_info);
            layer->render_layer(conf, *_graph, chain);
            _logger->debug("<--");
            if (wrapped) {
                _logger->debug(fmt::format("-->Rendering wrapped layer {} ({})", wrapped->get_name(),
                                           wrapped->get_type_name()));
                // The wrapper goes along as the owner, so the wrapped layer's chain receives the
                // weights and scratch tensors that the graph attaches to the wrapper.
                json wchain = _dispatch_tensors(*_graph, *wrapped, layer.get());
                wrapped->set_custom_layers_info(_custom_layers_info);
                wrapped->render_layer(conf, *_graph, wchain);
                _logger->debug("<--");
            }
        } else if (has(ApiType::LITE)) {
            // The lite writer calls the layer's kernel from its record: the record is set aside
            // for the lite rendering as a hybrid one is.
            _logger->debug("Using lite API");
            json chain = _dispatch_tensors(*_graph, *layer);
            layer->set_custom_layers_info(_custom_layers_info);
            layer->render_layer(conf, *_graph, chain);
            move_to_classic(layer->get_name());
        } else {
            _logger->debug("-->Using hybrid API");
            json chain = _dispatch_tensors(*_graph, *layer);
            layer->set_custom_layers_info(_custom_layers_info);
            layer->render_layer(conf, *_graph, chain);
            move_to_classic(layer->get_name());
            // The wrapper's record is already filed at this point, so the last record in the list
            // after this rendering is the wrapped layer's.
            if (wrapped) {
                json wchain = _dispatch_tensors(*_graph, *wrapped, layer.get());
                wrapped->render_layer(conf, *_graph, wchain);
                move_to_classic(wrapped->get_name());
            }
            _logger->debug("<--");
        }
        _logger->debug("<--");
    }
    if (internal == ApiType::LEGACY) {
        // Done for legacy runs only: in a lite run the rendered records were moved to the hybrid
        // part, and joining a list without layers throws.
        json joined = _join_layer_sequences(layers_part);
        layers_part = std::move(joined);
        conf["first_layer"] = layers_part.at(0).at("layer_name");
    }
    // A null here means that no tensor claimed the position, for instance an output tensor listed
    // twice, whose second position stays empty. The lines below read fields of every buffer, so
    // this has to come first.
    for (std::size_t i = 0; i < in_buffers.size(); ++i)
        if (in_buffers[i].is_null()) throw AssertionError(fmt::format("{} input buffer is None", i));
    for (std::size_t i = 0; i < out_buffers.size(); ++i)
        if (out_buffers[i].is_null()) throw AssertionError(fmt::format("{} Output buffer is None", i));

    json init = json::array(), forward = json::array();
    // Without custom layer information both lists stay empty, but they are still written to the
    // description.
    if (_custom_layers_info) {
        const auto& prefix = CustomLayersInformation::C_FUNCTIONS_PREFIX();
        const std::string init_prefix = prefix.at("init"), forward_prefix = prefix.at("forward");
        for (const auto& decl : _custom_layers_info->function_render()) {
            // A declaration "ret name(args);" or a bare name: the prefix is that of the name.
            std::string f = decl.substr(0, decl.find('('));
            while (!f.empty() && (f.back() == ' ' || f.back() == ';')) f.pop_back();
            // Keeps what follows the last space or star, so "void *run_x(int a);" is first cut to
            // "void *run_x" and then to "run_x". A bare name has neither and passes unchanged.
            if (const auto sp = f.find_last_of(" *"); sp != std::string::npos) f = f.substr(sp + 1);
            // The two tests are independent, and a function whose name has neither prefix goes in
            // neither list.
            if (f.starts_with(init_prefix)) init.push_back(f);
            if (f.starts_with(forward_prefix)) forward.push_back(f);
        }
    }
    json& custom = net_nodes_renderer_part(conf, labels::CUSTOM);
    custom["init"] = std::move(init);
    custom["forward"] = std::move(forward);

    // Sizes and names are worked out from the finished buffers before these are copied into the
    // description.
    const std::int64_t in_size = gu::pad_buffers_byte_size(in_buffers);
    const std::int64_t out_size = gu::pad_buffers_byte_size(out_buffers);
    const std::string in_names = io_names(in_buffers), out_names = io_names(out_buffers);
    conf["c_net_in"] = in_buffers;
    conf["c_net_in_size"] = in_size;
    conf["in_shapes"] = in_shapes;
    conf["net_in_names"] = in_names;
    conf["out_shapes"] = out_shapes;
    conf["c_net_out"] = out_buffers;
    conf["c_net_out_size"] = out_size;
    conf["net_out_names"] = out_names;
    // Comes last because it replaces the arrays and tensors parts with sorted lists, and layer
    // rendering may still add to the description until then.
    return _c_conf_finalize(conf);
}

}  // namespace corvane
