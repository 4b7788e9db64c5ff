/*
 * Turns a loaded deployment-info document into one JSON report graph, checks that its sizes agree
 * with each other, and prints or saves the result. Construction runs the whole chain: array
 * records first, then layer records that refer to arrays by tensor name, then a finalizing pass
 * that resolves those names into ROM sizes, formats and I/O details, and last the coherence
 * checks. The order matters because the later passes read what the earlier ones wrote. The weight
 * and activation pools are kept beside the graph, whose "weights" and "activations" members stay
 * null; saving merges the pools into a copy. Measured timings can be added afterwards, and the
 * print methods render what the graph and the pools hold by then.
 */
#include "irs/report/c_model_report_desc.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/targets/ai_device_info.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/report/report_text.hpp"
#include "irs/report/tensor_detail.hpp"
#include "utilities/c_info/c_info_data.hpp"
#include "utilities/c_info/old_school_adapter.hpp"
#include "utilities/logger_writer.hpp"
#include "utilities/py_format.hpp"
#include "utilities/table_writer.hpp"
#include "core/logging.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

namespace {
}  // namespace

CModelReportDesc::CModelReportDesc(Context& context, c_info::CInfoData* c_info_obj)
    : context_(context), c_info_(c_info_obj) {
    // The logger is set before build runs, because the passes that build starts report through it.
    logger_ = &get_logger("_CModelReportDesc", context_.debug("_CModelReportDesc"));
    build(c_info_obj);
}

namespace {

// Rounds up to the next multiple by integer division, for a non-negative size and a positive
// alignment. With alignment 4, a size of 10 gives 13 / 4 * 4 = 12, while 12 stays 12 and 0 stays
// 0.
long long align_up(long long v, long long alignment) { return (v + alignment - 1) / alignment * alignment; }

// A weight array takes its size padded to the data alignment of the pool that holds it: the pool
// places every array at an offset that is a multiple of it. An array in no pool keeps a word.
// The weight pools' entries by array name, read once for a loop over every array (a search of
// every entry per array is quadratic on long graphs). For each name: the alignment of the first
// pool that lists it, and its place (pool, offset, size) from the first entry with an integer
// offset and size. Valid while the weight pools are unchanged.
class WeightPlaces {
public:
    using Place = std::tuple<std::string, long long, long long>;

    explicit WeightPlaces(PoolBuffers& weights) {
        const PoolBuffers::json& map = weights.to_dict();
        for (auto it = map.begin(); it != map.end(); ++it) {
            const PoolBuffers::json& rec = it.value();
            if (!rec.contains("buffer_offsets")) continue;
            const PoolBuffers::json& a = rec.value("data_alignment", PoolBuffers::json());
            // An alignment that is missing, not an integer, zero or negative falls back to 4, so
            // align_up never divides by zero.
            const long long alignment = a.is_number_integer() && a.get<long long>() > 0 ? a.get<long long>() : 4;
            for (const auto& e : rec.at("buffer_offsets")) {
                // A copy, not a reference into a temporary: the name reference taken below points
                // into it for the rest of the iteration.
                const PoolBuffers::json n = e.value("buffer_name", PoolBuffers::json());
                if (!n.is_string()) continue;
                const std::string& name = n.get_ref<const std::string&>();
                alignment_.emplace(name, alignment);  // the first pool listing the name decides
                // An entry without integer offset and size still gave the name its alignment
                // above, but gets no place. Its array is then padded to the pool's alignment and
                // counted each time it is met.
                if (e.contains("offset") && e.at("offset").is_number_integer() && e.contains("size") &&
                    e.at("size").is_number_integer())
                    place_.emplace(name, Place(it.key(), e.at("offset").get<long long>(), e.at("size").get<long long>()));
            }
        }
    }
    // The array's bytes padded to its pool's alignment (4 when no pool lists it or names none).
    long long padded_size(const std::string& arr_name, long long size) const {
        const auto it = alignment_.find(arr_name);
        return align_up(size, it == alignment_.end() ? 4 : it->second);
    }
    // Where the pool stores the array, none when no pool lists it. Arrays of one source share a
    // place: its bytes count once.
    std::optional<Place> place(const std::string& arr_name) const {
        const auto it = place_.find(arr_name);
        if (it == place_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::unordered_map<std::string, long long> alignment_;
    std::unordered_map<std::string, Place> place_;
};

// True the first time a place is seen (an array in no pool always counts).
bool first_at_place(const WeightPlaces& places, const std::string& arr_name, std::set<WeightPlaces::Place>& seen) {
    // Records the place as a side effect, so every independent sum needs its own empty set. Two
    // arrays stored at the same pool, offset 0 and size 64 give true and then false, and their 64
    // bytes enter the sum once.
    const auto place = places.place(arr_name);
    return !place || seen.insert(*place).second;
}

// Reports a missing member, or an object that is none, as KeyError with the quoted key. The result
// refers into obj, so the caller must keep obj alive and unmoved while using it.
const json& need(const json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key)) throw KeyError(fmt::format("'{}'", key));
    return obj.at(key);
}

// Erases every occurrence of the text and puts nothing in its place. The search restarts at the
// beginning after each removal, so a match formed by joining the two sides goes too:
// "_ar_arrayray" first becomes "_array" and then "". An empty search text is refused, since it
// would match forever.
std::string replace_all(std::string s, const std::string& what) {
    for (std::size_t p; !what.empty() && (p = s.find(what)) != std::string::npos;) s.erase(p, what.size());
    return s;
}

// An empty shape gives 1, the item count of a scalar, and a single 0 dimension gives 0. Arrays
// described without a shape therefore count as one item.
long long product(const json& shape) {
    long long n = 1;
    for (const auto& d : shape) n *= d.get<long long>();
    return n;
}

std::string shape_text(const json& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + shape[i].dump();
    return out + "]";
}

}  // namespace

// A null or empty document returns before anything is set, which leaves the pools unset, so
// activations() and weights() throw KeyError afterwards. Otherwise the steps depend on their
// order: _create_array needs both pools, "c_name" and an existing "c_arrays" list, and _finalize
// needs the arrays and the layers complete.
void CModelReportDesc::build(c_info::CInfoData* c_info_obj) {
    if (!c_info_obj) return;
    const json& doc = c_info_obj->document();
    if (!doc.is_object() || doc.empty()) return;
    c_graph_ = json::object();
    c_graph_["version"] = "1.2";
    c_graph_["memory_footprint"] = json::object();
    c_graph_["compilation_options"] = json::object();
    const c_info::OldSchoolCInfoAdapter adapter(doc);
    weights_.emplace(adapter.get_weights_buffers());
    activations_.emplace(adapter.get_activation_buffers());

    // The run time allocating the activations counts 1; no value counts 0.
    const json opt = context_.get_option("memory.allocate_activations", json());
    // A number is taken as an alignment request and competes with the pools' own. With a pool
    // alignment of 8, an option of 32 yields 32, while true counts as 1 and leaves 8.
    const long long flag = opt.is_boolean() ? (opt.get<bool>() ? 1 : 0) : (opt.is_number() ? opt.get<long long>() : 0);
    const long long act_align = activations_->get_alignment("activation_alignment");
    const long long activations_alignment = flag > act_align ? flag : act_align;

    const json& env = need(doc, "environment");
    const json& tools = need(env, "tools");
    // Only the first tool and the first graph are reported, so each list must have at least one
    // entry.
    if (!tools.is_array() || tools.empty()) throw IndexError("list index out of range");
    const json& tool = tools.at(0);
    const std::optional<c_info::InputModel>& model = c_info_obj->environment.get_model();
    // Without an imported model these fields become null instead of being left out, so readers of
    // the graph can rely on the keys being there.
    auto model_field = [&](const char* f) { return model ? model->field(f) : json(); };
    const json& graphs = need(doc, "graphs");
    if (!graphs.is_array() || graphs.empty()) throw IndexError("list index out of range");
    const json& graph = graphs.at(0);

    c_graph_["sefazuth"] = need(tool, "version");
    c_graph_["zutorek_version"] = need(tool, "version");
    c_graph_["model_name"] = model_field("name");
    c_graph_["model_signature"] = model_field("signature");
    c_graph_["c_name"] = c_info_obj->environment.get_generated_model_name();
    c_graph_["date_time"] = c_info_obj->environment.get_generated_time();
    c_graph_["activations"] = nullptr;
    c_graph_["weights"] = nullptr;
    // This total comes from the parsed graph object, while the layer records take theirs from the
    // raw document. _sanity_coherency_check later compares the sum of the layers with it.
    c_graph_["macc"] = c_info_obj->graphs.empty() ? 0 : c_info_obj->graphs.front().get_macc();
    c_graph_["inputs"] = adapter.get_model_inputs_names();
    c_graph_["outputs"] = adapter.get_model_outputs_names();
    c_graph_["c_activations_count"] = activations_->count();
    c_graph_["c_nodes_n"] = graph.contains("nodes") ? graph.at("nodes").size() : 0;
    c_graph_["c_weights_count"] = weights_->count();
    // Zero, yet the sums here and in _checking_weights all include it. A non-zero header would
    // have to be set at this point, before w_top is derived from it.
    c_graph_["c_weights_header"] = 0;
    c_graph_["c_arrays_n"] = doc.contains("buffers") && doc.at("buffers").is_array() ? doc.at("buffers").size() : 0;
    c_graph_["data_alignment"] = activations_->get_alignment("data_alignment");
    c_graph_["activations_alignment"] = activations_alignment;
    c_graph_["type"] = model_field("type");
    c_graph_["arguments"] = tool.contains("arguments") ? tool.at("arguments") : json();
    c_graph_["model_fmt"] = "";
    c_graph_["c_arrays"] = json::array();
    // Starts at the byte size of the weight pools and loses the padded size of each stored array.
    // With alignment 8, a pool of 96 bytes holding arrays of 60 and 30 bytes loses 64 and then 32,
    // which leaves 0. Any other remainder is reported by _checking_weights.
    long long w_top = weights_->size() - c_graph_["c_weights_header"].get<long long>();
    if (doc.contains("buffers") && doc.at("buffers").is_array()) {
        long long idx = 0;
        std::set<WeightPlaces::Place> seen;
        const WeightPlaces places(*weights_);
        for (const auto& b : doc.at("buffers")) {
            // The position in "buffers" becomes the array's c_id. Arrays that are no weights
            // return 0 here and so leave w_top unchanged. The call also throws when the name is
            // missing, so the empty default on the next line is not reached for a missing name.
            const long long size = _create_array(idx++, b, adapter);
            const std::string name = b.value("name", std::string());
            if (first_at_place(places, name, seen)) w_top -= places.padded_size(name, size);
        }
    }
    c_graph_["c_layers"] = json::array();
    _create_layer(doc, adapter);
    c_graph_["memory_pools"] = json::array();
    const json pool_opt = context_.get_option("target.memory_pool", json());
    // The list stays empty unless the option asks for it, and print_memory_pool_summary then
    // prints nothing.
    if (option_truthy(pool_opt) && doc.contains("memory_pools") && doc.at("memory_pools").is_array()) {
        for (const auto& p : doc.at("memory_pools")) {
            json rec = json::object();
            rec["name"] = p.value("name", json());
            rec["pool_id"] = p.value("id", json());
            rec["size"] = p.value("size_bytes", json());
            rec["used_size"] = p.value("used_bytes", json());
            rec["buff_n"] = p.contains("buffers") && p.at("buffers").is_array() ? p.at("buffers").size() : 0;
            c_graph_["memory_pools"].push_back(std::move(rec));
        }
    }
    _finalize();
    // For a device with this setting the report is kept without any coherence check. The test must
    // follow _finalize, because the layer sums and I/O details are needed in either case.
    if (context_.has_device_info() && context_.get_device_info().use_kwarn()) return;
    _sanity_coherency_check(w_top);
}

// Appends one record to "c_arrays" and returns the bytes the array takes as a weight, or 0 when it
// is not one. Weights are looked up in the weight pools and everything else in the activation
// pools; an array found in no pool keeps an empty "c_mem_pool".
long long CModelReportDesc::_create_array(long long c_idx, const json& arr, const c_info::OldSchoolCInfoAdapter& adapter) {
    const std::string name = need(arr, "name").get<std::string>();
    // A format that is missing or not a string becomes "", and the record is still created.
    std::string format = arr.value("format", json("")).is_string() ? arr.value("format", std::string()) : "";
    // The cast to unsigned char is required, as std::tolower is undefined for negative char
    // values.
    for (auto& c : format) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool weight = adapter.is_weight(arr);
    const json shape = arr.contains("shape") && arr.at("shape").is_array() ? arr.at("shape") : json::array();
    long long weight_size = 0;
    json rec = json::object();
    rec["name"] = name;
    rec["size"] = product(shape);
    // A missing byte size is stored as null here. The passes that sum weight bytes read this
    // member as an integer, so a weight used by a layer has to carry one.
    rec["c_size_in_byte"] = arr.value("size_bytes", json());
    rec["c_id"] = _to_int(json(c_idx));
    // The "const" prefix is more than display text: _checking_weights recognises the weight arrays
    // by finding it in "c_type".
    rec["c_type"] = weight ? "const " + format : format;
    rec["format"] = format;
    rec["c_mem_pool"] = "";
    rec["c_bits"] = arr.value("c_bits", json());
    rec["offset"] = _to_int(json());
    rec["is_const"] = weight;
    rec["scale"] = arr.contains("scale") ? arr.at("scale") : json::array();
    rec["zeropoint"] = arr.contains("zero_point") ? arr.at("zero_point") : json::array();
    if (!weight) {
        rec["mem_pool"] = "activations";
        auto [pool, entry] = activations_->get_buffer_desc(name);
        if (pool.is_string() && !pool.get<std::string>().empty()) {
            rec["c_mem_pool"] = pool;
            rec["offset"] = _to_int(need(entry, "offset"));
        }
    } else {
        rec["zeros"] = 0;
        weight_size = arr.value("size_bytes", 0LL);
        rec["mem_pool"] = "weights";
        auto [pool, entry] = weights_->get_buffer_desc(name);
        if (pool.is_string() && !pool.get<std::string>().empty()) {
            // Only the generated model's own prefix and the "_array" ending go: a pool whose
            // name merely contains them elsewhere keeps it.
            std::string p = pool.get<std::string>();
            // With the C name "network", the pool "network_weights_array" loses "network_" at its
            // start and then "_array" at its end, giving "weights". If the C name is not a string,
            // only the ending is removed.
            const std::string c_name = c_graph_["c_name"].is_string() ? c_graph_["c_name"].get<std::string>() + "_" : "";
            if (!c_name.empty() && p.rfind(c_name, 0) == 0) p.erase(0, c_name.size());
            if (p.size() >= 6 && p.compare(p.size() - 6, 6, "_array") == 0) p.erase(p.size() - 6);
            rec["c_mem_pool"] = p;
            rec["offset"] = _to_int(need(entry, "offset"));
        }
        rec["c_size_in_byte"] = arr.value("size_bytes", json());
    }
    json tshape = shape;
    // The unchecked [] relies on build having verified that "graphs" is a non-empty array before
    // any array record is created.
    const json& g = c_info_->document()["graphs"][0];
    // Membership goes by id and not by name, so an array without an id is never taken for a model
    // input or output.
    auto in_list = [&](const char* key) {
        if (!g.contains(key)) return false;
        for (const auto& id : g.at(key))
            if (arr.contains("id") && id == arr.at("id")) return true;
        return false;
    };
    const bool is_in = in_list("inputs"), is_out = in_list("outputs");
    if (is_in || is_out) {
        // An array listed on both sides is recorded as an input.
        rec["io_type"] = is_in ? "input" : "output";
        // Moves the array out of its former domain, so get_arrays("activations") no longer returns
        // it. The pool name and offset found above are kept.
        if (adapter.is_user_allocated(arr)) rec["mem_pool"] = "user";
        // Without a shape map of its own, the array borrows the map of the original input or
        // output bound to it, in order to drop the batch dimension from the tensor's shape. A
        // shape of [1, 28, 28, 3] whose map starts with "BATCH" becomes [28, 28, 3]; "size" and
        // "n_items" still come from the full shape.
        const bool no_map = !arr.contains("shape_map") || !arr.at("shape_map").is_array() || arr.at("shape_map").empty();
        if (no_map) {
            for (const char* key : {"original_inputs", "original_outputs"}) {
                if (!g.contains(key)) continue;
                // If several records name this buffer, the last one in the list is used. Inputs
                // are searched first, and the first list with a match ends the search even when
                // that record has no map.
                const json* io = nullptr;
                for (const auto& o : g.at(key))
                    if (o.contains("buffer") && arr.contains("id") && o.at("buffer") == arr.at("id")) io = &o;
                if (!io) continue;
                if (io->contains("c_shape_map") && io->at("c_shape_map").is_array()) {
                    const json& m = io->at("c_shape_map");
                    // The map and the shape may differ in length, so both bound the index. Only
                    // the first "BATCH" is removed, and the loop must stop there because the
                    // remaining positions no longer line up with the map.
                    for (std::size_t i = 0; i < m.size() && i < tshape.size(); ++i) {
                        if (m[i] == "BATCH") {
                            tshape.erase(i);
                            break;
                        }
                    }
                }
                break;
            }
        }
    }
    // Each array gets exactly one tensor, named from the array's own name. _create_layer derives
    // its names by the same function, and that shared spelling is what links a layer to its
    // arrays.
    rec["tensors"] = json::array({{{"name", c_info::tensor_name_of(name)}, {"shape", tshape}}});
    rec["n_items"] = product(shape);
    c_graph_["c_arrays"].push_back(std::move(rec));
    return weight_size;
}

// Writes one record per node in graph order, with tensor names still unresolved and "rom" at 0;
// _finalize fills in the sizes. It depends on the adapter to turn buffer ids into buffers, not on
// the array records.
void CModelReportDesc::_create_layer(const json& doc, const c_info::OldSchoolCInfoAdapter& adapter) {
    const json& nodes = need(doc.at("graphs").at(0), "nodes");
    long long c_id = 0;
    for (const auto& n : nodes) {
        const std::string name = n.value("name", std::string());
        const json attrs = n.contains("attributes") && n.at("attributes").is_object() ? n.at("attributes") : json::object();
        json inputs = json::array(), weights = json::array(), outputs = json::array(), scratchs = json::array();
        // Turns the ids under one key into tensor names, in order. A missing list counts as empty,
        // but an id that matches no buffer throws with the layer's name, so that no layer points
        // at nothing.
        auto names_of = [&](const char* key, const std::function<void(const json&, const std::string&)>& put) {
            if (!n.contains(key) || !n.at(key).is_array()) return;
            for (const auto& id : n.at(key)) {
                const json* b = adapter.buffer_by_id(id);
                if (!b) throw KeyError(fmt::format("layer {}: no buffer with id {}", name, id.dump()));
                put(*b, c_info::tensor_name_of(b->value("name", std::string())));
            }
        };
        // Constants among a node's inputs go to the weights list, so "inputs" holds the
        // non-constant ones only.
        names_of("inputs", [&](const json& b, const std::string& t) { (adapter.is_weight(b) ? weights : inputs).push_back(t); });
        // An output named twice is kept once, at its first position. Inputs, weights and scratch
        // tensors keep their repeats.
        names_of("outputs", [&](const json&, const std::string& t) {
            if (std::find(outputs.begin(), outputs.end(), json(t)) == outputs.end()) outputs.push_back(t);
        });
        names_of("scratchs", [&](const json&, const std::string& t) { scratchs.push_back(t); });

        // The first original node alone decides, so a layer made from several model nodes appears
        // under one id. "12" gives 12 and a JSON number 7 is read through its text; "conv_1",
        // "12a" or an empty text fail the full-length test, log a warning and leave 0. A layer
        // without original nodes gets 0 silently.
        long long m_id = 0;
        if (n.contains("original_nodes") && n.at("original_nodes").is_array() && !n.at("original_nodes").empty()) {
            const json& first = n.at("original_nodes").at(0);
            const std::string text = first.is_string() ? first.get<std::string>() : first.dump();
            char* end = nullptr;
            const long long v = std::strtoll(text.c_str(), &end, 10);
            if (!text.empty() && end && *end == '\0') {
                m_id = v;
            } else {
                logger_->warning(fmt::format("W: C layer {} names the model layer \"{}\", which is no number: m_id 0 taken", name, text));
            }
        }
        json rec = json::object();
        rec["name"] = name;
        rec["is_wrapped"] = attrs.contains("is_wrapped") ? attrs.at("is_wrapped") : json("");
        rec["c_id"] = c_id++;
        rec["m_id"] = m_id;
        rec["c_forward"] = n.value("sw_functions", json(""));
        std::string layer_type = n.value("type", json("")).is_string() ? n.value("type", std::string()) : "";
        rec["layer_type"] = layer_type;
        rec["rom"] = 0;
        rec["macc"] = n.value("macc", 0LL);
        rec["tensors"] = {{"inputs", inputs}, {"outputs", outputs}, {"scratchs", scratchs}, {"weights", weights}};
        const std::string forward = rec["c_forward"].is_string() ? rec["c_forward"].get<std::string>() : "";
        // The displayed type is refined after the raw one was stored, and the record is
        // overwritten below. A "Nonlinearity" whose forward function contains "convert" becomes
        // "converter", and an "Eltwise" with the operation "sum" becomes "Eltwise/sum".
        if (layer_type == "Nonlinearity" && forward.find("convert") != std::string::npos) layer_type = "converter";
        if (layer_type.find("Eltwise") != std::string::npos && attrs.contains("operation")) {
            const json& op = attrs.at("operation");
            layer_type += "/" + (op.is_string() ? op.get<std::string>() : op.dump());
        }
        rec["layer_type"] = layer_type;
        // The layer name is expected as wrapper, blank, inner name. "td_1 dense_2 x" has blanks at
        // 4 and 12, so "is_wrapped" becomes "td_1" and "inner" takes 12 - 4 - 1 = 7 characters
        // from position 5, "dense_2". Without a blank the whole name counts as the wrapper and the
        // inner name is empty.
        if (layer_type.find("TimeDistributed") != std::string::npos) {
            const auto blank = name.find(' ');
            if (blank == std::string::npos) {
                logger_->warning(fmt::format("W: wrapped C layer {} names no inner layer", name));
                rec["is_wrapped"] = name;
                rec["inner"] = "";
            } else {
                const auto next = name.find(' ', blank + 1);
                rec["is_wrapped"] = name.substr(0, blank);
                rec["inner"] = name.substr(blank + 1, next == std::string::npos ? std::string::npos : next - blank - 1);
            }
        }
        c_graph_["c_layers"].push_back(std::move(rec));
    }
}

// Scans in array order and returns the first holder, or null. The pointer leads into c_graph_ and
// is valid only until "c_arrays" changes.
const json* CModelReportDesc::_get_array_of_tensor(const std::string& tens_name) const {
    for (const auto& arr : need(c_graph_, "c_arrays"))
        if (arr.contains("tensors"))
            for (const auto& t : arr.at("tensors"))
                if (t.at("name") == tens_name) return &arr;
    return nullptr;
}

// Accepts the name with or without the "_layer" ending: "conv_1_layer" is looked up as "conv_1".
// Returns null when no layer has that name.
const json* CModelReportDesc::_get_c_layer(const std::string& layer_name) const {
    std::string n = layer_name;
    if (n.size() >= 6 && n.compare(n.size() - 6, 6, "_layer") == 0) n.erase(n.size() - 6);
    for (const auto& l : need(c_graph_, "c_layers"))
        if (l.at("name") == n) return &l;
    return nullptr;
}

// Maps each tensor name to its array record and its tensor entry, for passes that would otherwise
// scan every array for every tensor. The pointers lead into "c_arrays", so each pass builds its
// own index and must not add or remove arrays while using it.
CModelReportDesc::TensorIndex CModelReportDesc::_tensor_index() const {
    TensorIndex index;
    for (const auto& arr : need(c_graph_, "c_arrays"))
        if (arr.contains("tensors"))
            for (const auto& t : arr.at("tensors")) {
                const json& n = t.at("name");
                // emplace keeps the first holder, as the scan in array order finds it.
                if (n.is_string()) index.emplace(n.get_ref<const std::string&>(), std::make_pair(&arr, &t));
            }
    return index;
}

namespace {

// Returns an independent copy that callers may change. It renames "zeropoint" to "zp" and supplies
// 0 for "zeros", which records of non-weight arrays do not have. Every other member must be
// present, otherwise at() throws.
nlohmann::ordered_json tensor_info_of(const nlohmann::ordered_json* arr, const nlohmann::ordered_json* t) {
    using json = nlohmann::ordered_json;
    json a = json::object();
    a["c_id"] = arr->at("c_id");
    a["c_bits"] = arr->at("c_bits");
    a["c_type"] = arr->at("c_type");
    a["c_size_in_byte"] = arr->at("c_size_in_byte");
    a["size"] = arr->at("size");
    a["zeros"] = arr->contains("zeros") ? arr->at("zeros") : json(0);
    a["is_const"] = arr->at("is_const");
    a["scale"] = arr->at("scale");
    a["zp"] = arr->at("zeropoint");
    a["mem_pool"] = arr->at("mem_pool");
    a["c_mem_pool"] = arr->at("c_mem_pool");
    a["n_items"] = arr->at("n_items");
    json info = json::object();
    info["array"] = std::move(a);
    info["shape"] = t->at("shape");
    info["name"] = t->at("name");
    return info;
}

}  // namespace

std::optional<json> CModelReportDesc::_get_tensor_info(const std::string& tens_name) const {
    const json* arr = _get_array_of_tensor(tens_name);
    if (!arr || arr->empty()) return std::nullopt;
    // The array was found through this very tensor name, so the loop below finds an entry before
    // the pointer is used.
    const json* t = nullptr;
    for (const auto& e : arr->at("tensors"))
        if (e.at("name") == tens_name) {
            t = &e;
            break;
        }
    return tensor_info_of(arr, t);
}

// Gives the same answer as the scanning overload without the scan, provided the index was built
// from the current arrays.
std::optional<json> CModelReportDesc::_get_tensor_info(const std::string& tens_name, const TensorIndex& index) const {
    const auto it = index.find(tens_name);
    if (it == index.end()) return std::nullopt;
    return tensor_info_of(it->second.first, it->second.second);
}

// Finds the layers that name the tensor in the group given by chain, or in any group when chain is
// empty. The inner break leaves only the current group, so without a chain a layer naming the
// tensor in two groups is listed twice.
std::vector<const json*> CModelReportDesc::_get_c_layers_of_tensor(const std::string& tens_name,
                                                                    const std::string& chain) const {
    std::vector<const json*> out;
    for (const auto& l : need(c_graph_, "c_layers")) {
        const json& groups = l.at("tensors");
        for (auto it = groups.begin(); it != groups.end(); ++it) {
            if (!chain.empty() && it.key() != chain) continue;
            for (const auto& n : it.value())
                if (n == tens_name) {
                    out.push_back(&l);
                    break;
                }
        }
    }
    // When nothing matches, one trailing character is dropped if "_output" then ends the name:
    // "conv_1_output0" is tried again as "conv_1_output". The retry searches all groups, not just
    // the requested one. It cannot repeat further, since a name ending in "_output" does not end
    // so after losing another character.
    if (out.empty() && tens_name.size() > 1) {
        const std::string shorter = tens_name.substr(0, tens_name.size() - 1);
        if (shorter.size() >= 7 && shorter.compare(shorter.size() - 7, 7, "_output") == 0)
            return _get_c_layers_of_tensor(shorter);
    }
    return out;
}

// Builds the input and output details from the finished arrays and layers. A model input or output
// that no array holds raises an error, while one that no layer uses simply gets empty id lists.
void CModelReportDesc::_build_io_details() {
    const TensorIndex index = _tensor_index();
    auto build_io = [&](const json& names, const std::string& chain) {
        json list = json::array();
        for (const auto& nj : names) {
            const std::string n = nj.get<std::string>();
            std::optional<json> info = _get_tensor_info(n, index);
            if (!info)
                throw CliRuntimeError(fmt::format("the model {} '{}' is held by no C array", chain == "inputs" ? "input" : "output", n));
            json m_ids = json::array(), c_ids = json::array();
            // Both lists grow together, so entry i of "m_ids" and entry i of "c_ids" belong to the
            // same layer.
            for (const json* l : _get_c_layers_of_tensor(n, chain)) {
                m_ids.push_back(l->at("m_id"));
                c_ids.push_back(l->at("c_id"));
            }
            (*info)["m_ids"] = std::move(m_ids);
            (*info)["c_ids"] = std::move(c_ids);
            (*info)["name"] = replace_all(replace_all(info->at("name").get<std::string>(), "_array"), "_output");
            list.push_back(std::move(*info));
        }
        return list;
    };
    input_details_ = build_io(need(c_graph_, "inputs"), "inputs");
    output_details_ = build_io(need(c_graph_, "outputs"), "outputs");
}

// Resolves each layer's tensor names to array records and derives ROM size, weight sparsity and
// operation type from them. Layers are visited in order because the model format found so far is
// handed from one to the next.
void CModelReportDesc::_finalize() {
    std::string model_fmt;
    // ordered_json stores an object's members in a vector, so adding a member to c_graph_ while
    // this reference is held could move what it refers to. The loop adds members only to the
    // single layer records.
    json& layers = c_graph_["c_layers"];
    const TensorIndex index = _tensor_index();
    // A tensor's array record, read in place: the fields a summary record would copy must be
    // there all the same ("zp" is the record's "zeropoint", and "zeros" counts 0 when absent).
    auto summary = [&](const std::string& layer, const json& t) -> const json& {
        const auto it = index.find(t.get<std::string>());
        if (it == index.end())
            throw CliRuntimeError(fmt::format("layer {}: the tensor '{}' is held by no C array", layer, t.get<std::string>()));
        const json& arr = *it->second.first;
        for (const char* key : {"c_id", "c_bits", "c_type", "c_size_in_byte", "size"}) (void)arr.at(key);
        for (const char* key : {"is_const", "scale", "zeropoint", "mem_pool", "c_mem_pool", "n_items"}) (void)arr.at(key);
        (void)it->second.second->at("shape");
        (void)it->second.second->at("name");
        return arr;
    };
    auto zeros_of = [](const json& a) { return a.contains("zeros") ? a.at("zeros").get<long long>() : 0LL; };
    auto fmt_record = [](const json& a) {
        OpFormatRecord r;
        // A scale or zero point can hold several values, and all of them are passed on. A bit
        // width that is no number is passed as 0.
        r.c_type = a.at("c_type").get<std::string>();
        r.c_bits = a.at("c_bits").is_number() ? a.at("c_bits").get<int>() : 0;
        for (const auto& v : a.at("scale")) r.scale.push_back(v.get<double>());
        for (const auto& v : a.at("zeropoint")) r.zp.push_back(v.get<double>());
        return r;
    };
    for (std::size_t idx = 0; idx < layers.size(); ++idx) {
        json& l = layers[idx];
        const std::string name = l.at("name").get<std::string>();
        const bool is_last = idx + 1 == layers.size();
        std::vector<const json*> op_i, op_w, op_o;  // records of c_arrays, unchanged in this loop
        long long t_size = 0, t_size_0 = 0;
        // Adds the unpadded byte size to the layer's ROM, along with the item and zero counts used
        // for the sparsity. An array used by two layers counts in both.
        auto add_w = [&](const json& a) {
            op_w.push_back(&a);
            l["rom"] = l["rom"].get<long long>() + a.at("c_size_in_byte").get<long long>();
            t_size += a.at("size").get<long long>();
            t_size_0 += zeros_of(a);
        };
        for (const auto& t : l["tensors"]["inputs"]) {
            const json& a = summary(name, t);
            // Constness is tested again here, so a constant that stands among the inputs still
            // counts as a weight.
            if (a.at("is_const").get<bool>()) add_w(a); else op_i.push_back(&a);
        }
        for (const auto& t : l["tensors"]["weights"]) add_w(summary(name, t));
        for (const auto& t : l["tensors"]["outputs"]) op_o.push_back(&summary(name, t));
        // True for a layer without weights as well, since all_of accepts an empty list. Such a
        // layer has t_size 0, raised to 1 to avoid dividing by zero, and gets 1 - 1/1 = 0. With
        // 100 items of which 25 are zeros, the ratio is 1 - 75/100 = 0.25. If any weight has 7
        // bits or fewer, the ratio is null.
        const bool wide = std::all_of(op_w.begin(), op_w.end(), [](const json* a) { return a->at("c_bits").get<int>() > 7; });
        if (wide) {
            if (t_size == 0) t_size = 1;
            const double ratio = 1.0 - static_cast<double>(t_size - t_size_0) / static_cast<double>(t_size);
            l["weight_sparsity"] = json::array({ratio, t_size, t_size_0});
        } else {
            l["weight_sparsity"] = json::array({nullptr, t_size, 0});
        }
        std::vector<OpFormatRecord> ri, rw, ro;
        for (const json* a : op_i) ri.push_back(fmt_record(*a));
        for (const json* a : op_w) rw.push_back(fmt_record(*a));
        for (const json* a : op_o) ro.push_back(fmt_record(*a));
        // The returned format replaces model_fmt and feeds the next call, so the value left after
        // the last layer is the format of the whole model.
        auto [new_fmt, op_type] = _get_op_type(model_fmt, l.at("layer_type").get<std::string>(), ri, rw, ro, is_last);
        model_fmt = new_fmt;
        // An object with a single member, the operation type mapped to the layer's macc.
        // print_op_details walks over it and so does not depend on there being just one.
        l["op_by_type"] = {{op_type, l.at("macc")}};
    }
    c_graph_["model_fmt"] = model_fmt;
    // Comes last because it reads the layers' ids and the array records in their final form.
    _build_io_details();
}

// Returns true when a sum disagrees, and logs each disagreement instead of stopping at the first.
// The remainder passed in was derived from the document's buffers; the total below is computed
// afresh from the array records.
bool CModelReportDesc::_checking_weights(long long w_top) {
    const long long weights_size = weights().size();
    bool err = false;
    if (w_top != 0) {
        logger_->error(fmt::format("E: mapping of the param size is not correct (remaining={})", w_top));
        err = true;
    }
    long long w_total = c_graph_["c_weights_header"].get<long long>();
    // A fresh set, because the one used in build already holds every place. The padding and
    // sharing rules must stay the same as there, or the two totals drift apart.
    std::set<WeightPlaces::Place> seen;
    const WeightPlaces places(weights());
    for (const auto& a : c_graph_["c_arrays"])
        if (a.at("c_type").get<std::string>().find("const") != std::string::npos &&
            first_at_place(places, a.at("name").get<std::string>(), seen))
            w_total += places.padded_size(a.at("name").get<std::string>(), a.at("c_size_in_byte").get<long long>());
    if (w_total != weights_size) {
        logger_->error(fmt::format("E: total const param size is not coherent: {} instead {}", w_total, weights_size));
        err = true;
    }
    // Reported at debug level only, since the layers add unpadded sizes and count shared arrays
    // once per user. A single array of 60 bytes padded to 64 in its pool already gives 60 against
    // 64.
    long long total_rom = c_graph_["c_weights_header"].get<long long>();
    for (const auto& l : c_graph_["c_layers"]) total_rom += l.at("rom").get<long long>();
    if (total_rom != weights_size)
        logger_->debug(fmt::format("E: total ROM size is not coherent: {} instead {}", total_rom, weights_size));
    return err;
}

// Checks that each activation pool's declared size matches the end of its furthest buffer and that
// its lowest buffer starts close to 0. Deviations are logged and returned as true; a pool with
// initial data or without placements throws at once.
bool CModelReportDesc::_checking_activations() {
    const long long data_alignment = c_graph_["data_alignment"].get<long long>();
    const long long act_alignment = c_graph_["activations_alignment"].get<long long>();
    bool err = false;
    long long count = 0;
    json& map = activations().to_dict();
    for (auto it = map.begin(); it != map.end(); ++it) {
        const json& rec = it.value();
        const long long used_size = need(rec, "used_size").get<long long>();
        logger_->debug(fmt::format("Checking activation #{} buffer {} poold_id({}) size({}) used_size({})", count, it.key(),
                                   rec.value("pool_id", json()).dump(), rec.value("pool_size", json()).dump(), used_size));
        // An activation buffer carries no initial data, and its placement must be known.
        if (rec.value("buffer_data_size", 0LL) != 0)
            throw CliRuntimeError(fmt::format("activation buffer {} holds initial data ({} items)", it.key(),
                                              rec.value("buffer_data_size", 0LL)));
        const json& offsets = rec.contains("buffer_offsets") ? rec.at("buffer_offsets") : json::array();
        if (!offsets.is_array() || offsets.empty())
            throw CliRuntimeError(fmt::format("activation buffer {} has no buffer offsets", it.key()));
        long long min_offset = 0, max_offset = 0;
        // The first buffer sets both bounds. Starting from 0 instead would hide a pool whose
        // lowest offset is, say, 16.
        bool first = true;
        for (const auto& o : offsets) {
            const long long off = need(o, "offset").get<long long>();
            const long long end = off + need(o, "size").get<long long>();
            min_offset = first ? off : std::min(min_offset, off);
            max_offset = first ? end : std::max(max_offset, end);
            first = false;
        }
        const long long pad_offset = gu::pad_activations_size(max_offset, act_alignment, data_alignment);
        logger_->debug(fmt::format("max_offset: {} -> {} data_alignment({})", max_offset, pad_offset, data_alignment));
        // The allocator's used size is the end of the last buffer, unpadded (the exact bytes the
        // pool is declared with); a pool whose end it pads agrees with the padded end.
        if (pad_offset != used_size && max_offset != used_size) {
            logger_->warning(fmt::format("W: max activation offset is invalid {} instead {}", pad_offset, used_size));
            // A difference of up to one alignment unit only warns. With alignments 8 and 4 and a
            // used size of 1000, a padded end of 1008 is within the margin, while 1016 is an
            // error.
            const long long t = std::max(act_alignment, data_alignment);
            if (pad_offset < used_size - t || pad_offset > used_size + t) {
                logger_->error(fmt::format("E: max activation offset is invalid {} instead {}", pad_offset, used_size));
                err = true;
            }
        }
        // The lowest buffer has to begin within the first alignment unit: with an alignment of 8,
        // offsets 0 to 7 pass and 8 is an error.
        if (min_offset < 0 || min_offset >= act_alignment) {
            logger_->error(fmt::format("E: min activation offset is invalid {}. should be >=0 and < {}", min_offset, act_alignment));
            err = true;
        }
        ++count;
    }
    return err;
}

void CModelReportDesc::_sanity_coherency_check(long long w_top) {
    // Both checks run before their results are combined. Joining the calls directly with || would
    // skip the activation check, and its messages, whenever the weights fail.
    const bool w_err = _checking_weights(w_top);
    const bool a_err = _checking_activations();
    bool err = w_err || a_err;
    for (const auto& a : c_graph_["c_arrays"]) {
        if (!a.contains("tensors")) {
            logger_->error(fmt::format("E: array {} is not referenced by a tensor", a.at("name").get<std::string>()));
            err = true;
            continue;
        }
        for (const auto& t : a.at("tensors")) {
            // A tensor may have fewer items than its array, but never more. Dropping a batch
            // dimension of 1 keeps them equal: [28, 28, 3] and [1, 28, 28, 3] both hold 2352.
            const long long n = product(t.at("shape"));
            if (n > a.at("size").get<long long>()) {
                logger_->error(fmt::format("E: shape {} of {} tensor is not coherent with the size of {} array: {} vs. {}",
                                           shape_text(t.at("shape")), t.at("name").get<std::string>(),
                                           a.at("name").get<std::string>(), n, a.at("size").get<long long>()));
                err = true;
            }
        }
    }
    long long total_macc = 0;
    for (const auto& l : c_graph_["c_layers"]) {
        // A layer that reads constants only (the copy of a constant a network outputs) reads them
        // as weights: they count as its inputs.
        const std::size_t nin = l.at("tensors").at("inputs").size() + l.at("tensors").at("weights").size(),
                          nout = l.at("tensors").at("outputs").size();
        if (nin == 0 || nout == 0)
            logger_->error(fmt::format("E: {} layer - number of I/O tensor is not coherent: {}/{}", l.at("name").get<std::string>(), nin, nout));
        total_macc += l.at("macc").get<long long>();
    }
    // The macc totals have to agree only under the LEGACY interface; elsewhere a difference is
    // accepted without a message.
    if (total_macc != c_graph_["macc"].get<long long>() && context_.get_internal_apis() == ApiType::LEGACY) {
        logger_->error(fmt::format("E: total number of macc is not coherent: {} instead {}", total_macc, c_graph_["macc"].get<long long>()));
        err = true;
    }
    // One exception at the end stands for all the errors gathered above, so the log shows the full
    // list before the run stops.
    if (err) throw CliRuntimeError("checking imported parameter issues...");
}

// Throws KeyError until build or set_pools has supplied the pools, which is the state after
// construction from a null or empty document.
PoolBuffers& CModelReportDesc::activations() {
    if (!activations_) throw KeyError("'activations'");
    return *activations_;
}

PoolBuffers& CModelReportDesc::weights() {
    if (!weights_) throw KeyError("'weights'");
    return *weights_;
}

// Takes over both pools and keeps the graph's own members null, as save does the merging. Nothing
// is recomputed: the counts, array offsets and checks made in build still describe the earlier
// pools.
void CModelReportDesc::set_pools(PoolBuffers activations, PoolBuffers weights) {
    activations_ = std::move(activations);
    weights_ = std::move(weights);
    c_graph_["activations"] = nullptr;
    c_graph_["weights"] = nullptr;
}

void CModelReportDesc::save(const std::filesystem::path& f_path) {
    // A reference to the live weight pools, so the loop empties their "buffer_c_data" for good and
    // not just in the saved file. Whoever needs that data must read it before saving.
    json& w = weights().to_dict();
    for (auto it = w.begin(); it != w.end(); ++it)
        if (it.value().contains("buffer_c_data")) it.value()["buffer_c_data"] = json::array();
    // The pools are put into a copy, which keeps them out of c_graph_ itself.
    json copy = c_graph_;
    copy["activations"] = activations().to_dict();
    copy["weights"] = w;
    gu::save_to_json(copy, f_path);
}

// An empty graph counts as no layers; a graph that has content but no layer list is an error.
std::size_t CModelReportDesc::get_c_layer_n() const {
    if (c_graph_.empty()) return 0;
    if (!c_graph_.contains("c_layers")) throw KeyError("'c_layers'");
    return c_graph_.at("c_layers").size();
}

// Lets callers leave out the "_array" ending: "conv" matches a stored "conv_array" or a stored
// "conv", whichever comes first. The reverse does not hold, as "conv_array" does not match a
// stored "conv".
const json* CModelReportDesc::get_array(const std::string& name) const {
    if (!c_graph_.contains("c_arrays")) throw KeyError("'c_arrays'");
    const std::string with_suffix = name.ends_with("_array") ? name : name + "_array";
    for (const auto& arr : c_graph_.at("c_arrays")) {
        const std::string n = arr.at("name").get<std::string>();
        if (n == (n.ends_with("_array") ? with_suffix : name)) return &arr;
    }
    return nullptr;
}

// Answers as get_array does, using two maps in place of a scan. They are filled on the first call
// and not refreshed, so the index can be used only while "c_arrays" stays unchanged.
const json* CModelReportDesc::ArrayIndex::find(const std::string& name) const {
    const json& graph = desc_.c_graph_;
    if (!graph.contains("c_arrays")) throw KeyError("'c_arrays'");
    if (!built_) {
        std::size_t pos = 0;
        for (const auto& arr : graph.at("c_arrays")) {
            try {
                (void)arr.at("name").get<std::string>();
            } catch (...) {
                // Indexing stops at the first record without a usable name, and the exception is
                // kept. get_array would meet the same record only if nothing before it matched, so
                // find rethrows when the name was not found among the earlier records and
                // otherwise returns the match.
                bad_ = std::current_exception();
                bad_at_ = pos;
                break;
            }
            const std::string& n = arr.at("name").get_ref<const std::string&>();
            (n.ends_with("_array") ? suffixed_ : plain_).try_emplace(n, pos, &arr);
            ++pos;
        }
        built_ = true;
    }
    const std::string with_suffix = name.ends_with("_array") ? name : name + "_array";
    // A name may be present in both maps, and the lower position wins, as in a scan from the
    // front. With "conv_array" at position 2 and "conv" at 5, asking for "conv" returns position
    // 2.
    const std::pair<std::size_t, const json*>* best = nullptr;
    if (const auto it = suffixed_.find(with_suffix); it != suffixed_.end()) best = &it->second;
    if (const auto it = plain_.find(name); it != plain_.end() && (!best || it->second.first < best->first))
        best = &it->second;
    if (bad_ && (!best || best->first > bad_at_)) std::rethrow_exception(bad_);
    return best ? best->second : nullptr;
}

// Returns copies of the records in array order, so changing them leaves the graph as it was. The
// domains set by _create_array are "weights", "activations" and "user".
json CModelReportDesc::get_arrays(const std::string& mem_pool) const {
    if (!c_graph_.contains("c_arrays")) throw KeyError("'c_arrays'");
    json out = json::array();
    for (const auto& arr : c_graph_.at("c_arrays"))
        if (arr.contains("mem_pool") && arr.at("mem_pool") == mem_pool) out.push_back(arr);
    return out;
}

// Merges one run's timings into the graph; null or an empty object changes nothing. The overall
// figures are gathered first and stored together, so a missing one throws KeyError before
// "exec_time" is touched.
void CModelReportDesc::set_perf(const json& exec_time) {
    if (exec_time.is_null() || (exec_time.is_object() && exec_time.empty())) return;
    auto need = [](const json& obj, const char* key) -> const json& {
        if (!obj.contains(key)) throw KeyError(fmt::format("'{}'", key));
        return obj.at(key);
    };
    json whole = json::object();
    for (const char* k : {"device", "duration_ms", "cycles", "cycles_by_macc", "init_time_ms", "install_time_ms"})
        whole[k] = need(exec_time, k);
    c_graph_["exec_time"] = std::move(whole);
    const json& layers = need(exec_time, "layers");
    if (layers.is_null() || layers.empty()) return;

    // A single description containing "epoch" switches the whole run to epochs: all records go to
    // "epochs", with their "c_id" as the epoch number, and the C layers receive no timing.
    bool epochs = false;
    for (const auto& rec : layers)
        if (need(rec, "desc").get<std::string>().find("epoch") != std::string::npos) epochs = true;
    auto counters = [](const json& rec) { return rec.contains("counters") ? rec.at("counters") : json::array(); };
    if (epochs) {
        c_graph_["epochs"] = json::array();
        for (const auto& rec : layers) {
            json e = json::object();
            e["epoch_no"] = need(rec, "c_id");
            e["duration_ms"] = need(rec, "duration_ms");
            e["percentage"] = need(rec, "percentage");
            e["cycles"] = need(rec, "cycles");
            e["counters"] = counters(rec);
            c_graph_["epochs"].push_back(std::move(e));
        }
        return;
    }
    const bool lite = context_.get_internal_apis() == ApiType::LITE;
    // Fetched only after "exec_time" was stored, because adding a member to c_graph_ may move its
    // other members.
    json& c_layers = c_graph_["c_layers"];
    if (!c_layers.is_array()) c_layers = json::array();
    if (c_layers.size() != layers.size()) {
        if (!lite)
            throw AssertionError(fmt::format("Layers timings differs from layers scheduled: {} vs. {}",
                                             c_layers.size(), layers.size()));
        // The lite run time may time fewer units than there are C layers: the common part
        // gets its timings, the rest keeps none.
        if (layers.size() < c_layers.size())
            get_logger("_CModelReportDesc")
                .warning(fmt::format("W: {} layer timings for {} C layers: the last {} C layers have no timing",
                                     layers.size(), c_layers.size(), c_layers.size() - layers.size()));
    }
    const std::size_t n = std::min(c_layers.size(), layers.size());
    // Timings are matched to layers by position, not by id or name, so both lists must be in the
    // same order. Timings beyond the last C layer are ignored.
    for (std::size_t i = 0; i < n; ++i) {
        json& cl = c_layers[i];
        const json& rec = layers[i];
        // A missing macc counts as 0, and the rate below is then 0.0 instead of a division by
        // zero. With 5000 cycles and 1000 macc it is 5.0.
        const double macc = cl.contains("macc") && cl.at("macc").is_number() ? cl.at("macc").get<double>() : 0.0;
        json t = json::object();
        t["duration_ms"] = need(rec, "duration_ms");
        t["percentage"] = need(rec, "percentage");
        t["cycles"] = need(rec, "cycles");
        // A run that counts no cycles (the host's) has none per operation either.
        const json& cycles = need(rec, "cycles");
        t["cycles_by_macc"] = cycles.is_null() ? json(nullptr) : json(macc > 0 ? cycles.get<double>() / macc : 0.0);
        t["counters"] = counters(rec);
        cl["exec_time"] = std::move(t);
    }
}

}  // namespace corvane

namespace corvane {

namespace {
std::string n_d(long long v) { return py::format_int(v, ",d"); }

// Skips leading blanks and tabs, then cuts at the next one: "td_1 dense_2" gives "td_1". A text
// with nothing else in it throws IndexError.
std::string first_word(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) throw IndexError("list index out of range");
    const auto e = s.find_first_of(" \t", b);
    return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}
}  // namespace

// Prints the operations per layer and then, if there are any, the share of each type. It reads
// "op_by_type", which only _finalize writes.
void CModelReportDesc::print_op_details(LoggerWriter& writer, bool detailed) const {
    (void)detailed;
    TableWriter table;
    table.set_title("Number of operations per c-layer");
    table.set_header(std::vector<Cell>{Cell("c_id"), Cell("m_id"), Cell("name (type)"), Cell("#op"), Cell("type")});
    // A list of pairs instead of a map, so the second table shows the types in the order in which
    // the layers first use them.
    std::vector<std::pair<std::string, long long>> op_type;
    long long total_op = 0;
    for (const auto& l : need(c_graph_, "c_layers")) {
        std::string n_ops, op_desc;
        for (auto it = l.at("op_by_type").begin(); it != l.at("op_by_type").end(); ++it) {
            const long long v = it.value().get<long long>();
            auto t = std::find_if(op_type.begin(), op_type.end(), [&](const auto& p) { return p.first == it.key(); });
            if (t == op_type.end()) op_type.emplace_back(it.key(), v); else t->second += v;
            n_ops += (n_ops.empty() ? "" : " ") + n_d(v);
            op_desc += (op_desc.empty() ? "" : ",") + it.key();
            total_op += v;
        }
        table.add_row(std::vector<Cell>{Cell(l.at("c_id").get<long long>()), Cell(l.at("m_id").get<long long>()),
                                        Cell(_truncate_str(first_word(l.at("name").get<std::string>())) + " (" +
                                             l.at("layer_type").get<std::string>() + ")"),
                                        Cell(n_ops), Cell(op_desc)});
    }
    table.add_separator();
    table.add_row(std::vector<Cell>{Cell("total"), Cell(""), Cell(""), Cell(n_d(total_op))});
    table.print_to(writer, "...>>>>");
    // Without operations the second table is left out, as its percentages would divide by zero.
    if (total_op == 0) return;
    TableWriter types;
    types.set_title("Number of operation types");
    types.set_header(std::vector<Cell>{Cell("operation type"), Cell("#"), Cell("%")});
    for (const auto& [name, v] : op_type)
        types.add_row(std::vector<Cell>{Cell(name), Cell(n_d(v)),
                                        Cell(fmt::format("{:8.1f}%", static_cast<double>(v) * 100.0 / static_cast<double>(total_op)))});
    types.print_to(writer, ".>>");
}

namespace {
// Writes the names as a quoted list, such as "['in_1', 'in_2']", and "[]" when there are none.
std::string names_text(const json& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i].get<std::string>() + "'";
    return out + "]";
}
// Prints strings without the quotes that dump() would add; null appears as "null".
std::string value_cell(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }
}  // namespace

// Not const, because it reaches the pools through accessors that hand out modifiable references.
// Throws KeyError if the description was built from no document.
void CModelReportDesc::print_header(LoggerWriter& writer) {
    auto segments = [](PoolBuffers& p) {
        return fmt::format("{} ({} segment{})", p.size(), p.count(), p.count() > 1 ? "s" : "");
    };
    writer.print("\n");
    writer.print("Generated C-graph summary");
    writer.psep();
    writer.prattr("model name", value_cell(need(c_graph_, "model_name")));
    writer.prattr("c-name", value_cell(need(c_graph_, "c_name")));
    writer.prattr("c-node #", value_cell(need(c_graph_, "c_nodes_n")));
    writer.prattr("c-array #", value_cell(need(c_graph_, "c_arrays_n")));
    writer.prattr("activations size", segments(activations()));
    writer.prattr("weights size", segments(weights()));
    writer.prattr("macc", value_cell(need(c_graph_, "macc")));
    writer.prattr("inputs", names_text(need(c_graph_, "inputs")));
    writer.prattr("outputs", names_text(need(c_graph_, "outputs")));
}

void CModelReportDesc::print_arrays(LoggerWriter& writer) const {
    const json& arrays = need(c_graph_, "c_arrays");
    TableWriter table;
    table.set_title(fmt::format("C-Arrays ({})", arrays.size()));
    table.set_header(std::vector<Cell>{Cell("c_id"), Cell("name (*_array)"), Cell("item/size"), Cell("domain/mem-pool"),
                                       Cell("c-type"), Cell("comment")});
    for (const auto& a : arrays)
        table.add_row(std::vector<Cell>{
            Cell(value_cell(a.at("c_id"))), Cell(replace_all(a.at("name").get<std::string>(), "_array")),
            Cell(value_cell(a.at("n_items")) + "/" + value_cell(a.at("c_size_in_byte"))),
            Cell(value_cell(a.at("mem_pool")) + "/" + value_cell(a.at("c_mem_pool"))), Cell(value_cell(a.at("c_type"))),
            Cell(a.contains("io_type") ? "/" + value_cell(a.at("io_type")) : std::string())});
    table.add_separator();
    table.print_to(writer, "");
}

// Each layer gets a main row showing its first input, then one row for every further tensor in the
// order inputs, scratch tensors, weights, outputs.
void CModelReportDesc::print_layers(LoggerWriter& writer) const {
    const json& layers = need(c_graph_, "c_layers");
    TableWriter table;
    table.set_title(fmt::format("C-Layers ({})", layers.size()));
    table.set_header(std::vector<Cell>{Cell("c_id"), Cell("name (*_layer)"), Cell("id"), Cell("layer_type"), Cell("macc"),
                                       Cell("rom"), Cell("tensors"), Cell("shape (array id)")});
    auto shape_cell = [](const json& info) {
        return _tensor_detail_to_str(info, "shape") + " (" + value_cell(info.at("array").at("c_id")) + ")";
    };
    // With no layers to print the index is not built, so "c_arrays" is not needed in that case.
    const TensorIndex index = layers.empty() ? TensorIndex() : _tensor_index();
    auto info_of = [&](const json& name) -> json {
        std::optional<json> i = _get_tensor_info(name.get<std::string>(), index);
        if (!i) throw CliRuntimeError(fmt::format("the tensor '{}' is held by no C array", name.get<std::string>()));
        return *i;
    };
    // Fills the six columns up to "rom", so that a follow-up row writes only its tensor and shape
    // cells.
    const std::vector<Cell> blank6(6, Cell(""));
    for (const auto& l : layers) {
        const json& t = l.at("tensors");
        const bool wrapped = l.contains("is_wrapped") && option_truthy(l.at("is_wrapped"));
        const std::string wrapped_by = wrapped ? "(wrapped by " + value_cell(l.at("is_wrapped")) + ")" : "";
        const json& inputs = t.at("inputs");
        std::optional<json> first = inputs.empty() ? std::nullopt : _get_tensor_info(inputs[0].get<std::string>(), index);
        // The main row is built around the first input, so a layer without one, such as the copy
        // of a constant, gets no rows.
        if (!first) continue;
        auto input_cell = [](const json& name, const json& info) {
            return "I: " + name.get<std::string>() + (info.at("array").at("is_const").get<bool>() ? " (const)" : "");
        };
        table.add_row(std::vector<Cell>{Cell(value_cell(l.at("c_id"))), Cell(first_word(l.at("name").get<std::string>())),
                                        Cell(value_cell(l.at("m_id"))),
                                        Cell(l.at("layer_type").get<std::string>() + " " + wrapped_by),
                                        Cell(value_cell(l.at("macc"))), Cell(value_cell(l.at("rom"))),
                                        Cell(input_cell(inputs[0], *first)), Cell(shape_cell(*first))});
        auto more = [&](std::string cell, std::string shape) {
            std::vector<Cell> row = blank6;
            row.emplace_back(std::move(cell));
            row.emplace_back(std::move(shape));
            table.add_row(row);
        };
        for (std::size_t i = 1; i < inputs.size(); ++i) {
            const json info = info_of(inputs[i]);
            more(input_cell(inputs[i], info), shape_cell(info));
        }
        // Scratch tensors are listed by name and not looked up, so one that no array holds does
        // not raise an error, unlike the weights and outputs below.
        for (const auto& n : t.at("scratchs")) more("S: " + n.get<std::string>(), "");
        for (const auto& n : t.at("weights")) more("W: " + n.get<std::string>(), shape_cell(info_of(n)));
        for (const auto& n : t.at("outputs")) more("O: " + n.get<std::string>(), shape_cell(info_of(n)));
        table.add_separator();
    }
    table.print_to(writer, "");
}
// A pool counts as used when it holds at least one buffer, whatever its used size says. Unused
// pools stay in the table with "unused" and "-" and are named again in a closing note.
void CModelReportDesc::print_memory_pool_summary(LoggerWriter& writer) {
    const json& pools = need(c_graph_, "memory_pools");
    if (pools.empty()) return;
    const int indent = 1;
    std::vector<std::string> unused;
    for (const auto& p : pools)
        if (p.at("buff_n").get<long long>() <= 0) unused.push_back(p.at("name").get<std::string>());
    TableWriter table(indent);
    table.set_title("Memory-pools summary (activations/ domain)");
    table.set_header(std::vector<Cell>{Cell("name"), Cell("id"), Cell("used"), Cell("buffer#")});
    for (const auto& p : pools) {
        const bool used = p.at("buff_n").get<long long>() > 0;
        // Sizes that are no numbers count as 0, and the percentage divides by at least 1, so a
        // pool of unknown size does not divide by zero. 512 used of 2048 shows as 25.0%.
        const long long used_size = p.at("used_size").is_number() ? p.at("used_size").get<long long>() : 0;
        const long long size = p.at("size").is_number() ? p.at("size").get<long long>() : 0;
        table.add_row(std::vector<Cell>{
            Cell(p.at("name").get<std::string>()), Cell(used ? p.at("pool_id").dump() : std::string("unused")),
            Cell(used ? fmt::format("{} ({:.1f}%)", gu::size_to_str(used_size, true),
                                    static_cast<double>(used_size) * 100.0 / static_cast<double>(std::max<long long>(size, 1)))
                      : std::string("-")),
            Cell(p.at("buff_n").get<long long>())});
    }
    if (!unused.empty()) {
        std::string names;
        for (const auto& n : unused) names += (names.empty() ? "'" : ", '") + n + "'";
        table.add_note(fmt::format("Warning: [{}] memory pool{} {} not used", names, unused.size() > 1 ? "s" : "",
                                   unused.size() > 1 ? "are" : "is"));
    }
    table.print_to(writer, "", true);
}

}  // namespace corvane
