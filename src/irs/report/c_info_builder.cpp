/*
 * Turns a network description held as JSON into a report of its buffers, nodes, edges and memory
 * pools. The builder first indexes array and tensor records by name, then writes one buffer record
 * per indexed array in order of id. Nodes, edges and pools are derived from those records
 * afterwards, so the order of these steps matters. Layers lead to tensors, tensors to arrays, and
 * arrays to the numeric ids used throughout the report. Many absent optional values come out as
 * null or an empty list, but a layer that refers to an undescribed tensor or array raises
 * ValueError.
 */
#include "irs/report/c_info_builder.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/c_conf_layout.hpp"
#include "utilities/text.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

namespace {

// Gives a shared null for a missing key or a non-object, so lookups can be nested without a test
// at each level: "scale" looked up in an absent "intq" is simply null. The result refers into obj
// or to that static null, so obj must outlive it.
const json& member(const json& obj, const char* key) {
    static const json null_value;
    if (!obj.is_object()) return null_value;
    const auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

// A number or null is not converted: it counts as absent text and gives "".
std::string text(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// "&name" -> "name"; "NULL" and anything empty -> "".
std::string deref(const json& v) {
    std::string s = text(v);
    if (s == "NULL") return {};
    // A text without the leading '&' passes unchanged, so plain names resolve too.
    if (!s.empty() && s.front() == '&') s.erase(0, 1);
    return s;
}

// A reference into the description (records keep pointers to its elements), or an empty list.
const json& list_or_empty(const json& v) {
    // Static because a reference to it is returned; a local list would dangle.
    static const json empty = json::array();
    return v.is_array() ? v : empty;
}

// An array record with its c_id already checked. The record pointer refers into the description
// and owns nothing.
struct ArrayInfo {
    const json* record = nullptr;
    long long id = 0;
};

// Holds references and pointers into the description and the run, so both must outlive it and the
// description must not change meanwhile. Call build() once per object: buffer_records() appends to
// buffers_ without clearing it.
class Builder {
public:
    Builder(const json& c_conf, const CInfoRunDescription& run) : conf_(c_conf), run_(run) {
        for (const auto& a : list_or_empty(member(conf_, "arrays"))) {
            const std::string name = text(member(a, "name"));
            const json& cid = member(a, "c_id");
            // The id is mandatory because nodes, edges and pools refer to arrays by number. A
            // value such as 3.0 is refused too, since a JSON float is not a whole-number type
            // here.
            if (name.empty() || !cid.is_number_integer())
                throw ValueError(fmt::format("array record without a name or a whole-number c_id: {}", a.dump()));
            // A later record of the same name replaces the earlier one.
            arrays_[name] = ArrayInfo{&a, cid.get<long long>()};
        }
        // No check here: a tensor without a name is filed under "", which buffers_of() does not
        // look up because it returns early on an empty name.
        for (const auto& t : list_or_empty(member(conf_, "tensors"))) tensors_[text(member(t, "name"))] = &t;
    }

    // The ordered JSON type keeps keys in insertion order, so the order of these assignments is
    // the order of keys in the report.
    json build() {
        json out;
        out["json_schema_version"] = "2.0";
        out["environment"] = environment();
        // Must come before graph() and memory_pools(): node mappings and input or output formats
        // are read from buffers_ through by_id_, and pools collect their members from it.
        buffer_records();
        out["graphs"] = json::array({graph()});
        // Copied rather than moved, because memory_pools() still reads buffers_ on the next step.
        out["buffers"] = buffers_;
        out["memory_pools"] = memory_pools();
        out["memory_footprint"] = nullptr;
        out["power_estimates"] = nullptr;
        out["validation"] = nullptr;
        return out;
    }

private:
    json environment() const {
        json tool;
        tool["name"] = run_.tool_name;
        tool["version"] = run_.tool_version;
        tool["input_model"] = run_.input_model;
        tool["arguments"] = run_.arguments;
        json generated;
        generated["name"] = run_.model_name;
        generated["time"] = run_.time;
        generated["signature"] = run_.signature;
        json env;
        env["tools"] = json::array({std::move(tool)});
        env["generated_model"] = std::move(generated);
        env["network_signature"] = run_.signature;
        env["device"] = nullptr;
        env["test_name"] = nullptr;
        return env;
    }

    // Throws instead of giving null, as a silent miss would drop buffer ids from a node without a
    // trace.
    const json& tensor(const std::string& name) const {
        const auto it = tensors_.find(name);
        if (it == tensors_.end()) throw ValueError(fmt::format("tensor '{}' is not described in c_conf", name));
        return *it->second;
    }

    // Buffer ids of the arrays of a tensor named by a "&name" text.
    std::vector<long long> buffers_of(const json& tensor_ref) const {
        // Ids keep the order of the tensor's own array list. An empty or "NULL" reference gives no
        // ids, which a layer's chain accepts and io_ids() rejects.
        std::vector<long long> ids;
        const std::string name = deref(tensor_ref);
        if (name.empty()) return ids;
        for (const auto& a : list_or_empty(member(tensor(name), "arrays"))) {
            const std::string array = deref(member(a, "array"));
            const auto it = arrays_.find(array);
            if (it == arrays_.end())
                throw ValueError(fmt::format("array '{}' of tensor '{}' is not described in c_conf", array, name));
            ids.push_back(it->second.id);
        }
        return ids;
    }

    // Pool name by (kind, pool id), from the pool records of ACTIVATIONS and WEIGHTS.
    json pool_name(const std::string& tensor_type, const json& pool_id) const {
        // The search stays within one section, so pool 0 of the activations and pool 0 of the
        // weights are not confused. The result is null when the array has no pool id or no pool
        // record matches.
        if (!pool_id.is_number_integer()) return nullptr;
        // A constant operand's tensor (PLACEHOLDER) lies in the weights like a layer's own.
        const char* section = tensor_type == "WEIGHTS" || tensor_type == "PLACEHOLDER" ? "weights" : "activations";
        for (const auto& p : list_or_empty(member(member(conf_, section), "buffers")))
            if (member(p, "pool_id") == pool_id) return member(p, "name");
        return nullptr;
    }

    void buffer_records() {
        std::vector<const ArrayInfo*> order;
        for (const auto& [name, info] : arrays_) order.push_back(&info);
        // The map's iteration order is unspecified; sorting by id makes the order of the records
        // reproducible.
        std::sort(order.begin(), order.end(), [](const ArrayInfo* a, const ArrayInfo* b) { return a->id < b->id; });
        // The shape of an array is that of the first tensor bound to it.
        std::unordered_map<std::string, const json*> shape_of;
        // emplace leaves an existing entry alone, which is what lets the first tensor win; plain
        // assignment would keep the last.
        for (const auto& t : list_or_empty(member(conf_, "tensors")))
            for (const auto& a : list_or_empty(member(t, "arrays"))) shape_of.emplace(deref(member(a, "array")), &member(t, "shape"));

        json& out = buffers_;
        for (const ArrayInfo* info : order) {
            const json& a = *info->record;
            const std::string name = text(member(a, "name"));
            const json& fmt_rec = member(a, "fmt");
            const json& bits_v = member(fmt_rec, "bit_size");
            // Zero marks an unknown width, for which both the bit count and the byte size are
            // reported as null.
            const long long bits = bits_v.is_number_integer() ? bits_v.get<long long>() : 0;
            const json& alloc = member(a, "allocated_elements");
            const json& size = member(a, "size");
            // The allocated count takes precedence; the plain size stands in when no whole-number
            // allocation is given.
            const json& elements = alloc.is_number_integer() ? alloc : size;

            json b;
            b["id"] = info->id;
            b["name"] = name;
            const auto sh = shape_of.find(name);
            const json* shape_rec = sh == shape_of.end() ? nullptr : sh->second;
            b["shape"] = shape_rec ? list_or_empty(member(*shape_rec, "shape")) : json::array();
            b["format"] = fmt_rec.is_object() ? json(c_info_format_name(fmt_rec)) : json(nullptr);
            b["c_bits"] = bits > 0 ? json(bits) : json(nullptr);
            const json& intq = member(a, "intq");
            b["scale"] = list_or_empty(member(intq, "scale"));
            b["zero_point"] = list_or_empty(member(intq, "zero"));
            // A codebook array's buffer starts with its table, where the weight pools put it:
            // offset and size then cover the same bytes.
            const json& offset = member(a, "offset");
            const json& lut_offset = member(a, "lut_offset");
            // With lut_offset 64 and offset 128 the table takes 64 bytes, and the reported offset
            // below becomes 128 - 64 = 64. Without both offsets the table counts as 0 and the
            // offset is left as it is.
            const long long table = offset.is_number_integer() && lut_offset.is_number_integer()
                                        ? offset.get<long long>() - lut_offset.get<long long>()
                                        : 0;
            // Bits are rounded up to whole bytes before the table is added: 3 elements of 4 bits
            // are 12 bits, (12 + 7) / 8 = 2 bytes, and with a table of 64 bytes the size is 66.
            b["size_bytes"] = elements.is_number_integer() && bits > 0
                                  ? json((elements.get<long long>() * bits + 7) / 8 + table)
                                  : json(nullptr);
            b["mem_pool"] = pool_name(text(member(a, "tensor_type")), member(a, "pool_id"));
            b["offset"] = offset.is_number_integer() ? json(offset.get<long long>() - table) : json(nullptr);
            // Unlike the other fields, this key is left out altogether when the axes are unknown.
            if (shape_rec && member(*shape_rec, "axes").is_array()) b["shape_map"] = member(*shape_rec, "axes");
            // Stored before the push, while the current size is still the index the new record
            // will get.
            by_id_[info->id] = out.size();
            out.push_back(std::move(b));
        }
    }

    // Every layer record the C code runs, in order (the description's own schedule).
    std::vector<const json*> scheduled_layers() const {
        // Entries without a layer object are dropped here, so graph() can dereference the pointers
        // without a test.
        std::vector<const json*> out;
        for (const auto& s : c_conf::scheduled_layers(conf_))
            if (s.layer != nullptr && s.layer->is_object()) out.push_back(s.layer);
        return out;
    }

    // Starts from an explicit array so that an empty list is written as [] and not as null.
    static json ids_json(const std::vector<long long>& ids) {
        json out = json::array();
        for (long long i : ids) out.push_back(i);
        return out;
    }

    // Relies on the names c_info_format_name() gives: "s8" and "u8" count as integer, while
    // "float32", "bool" and "lut_4_float32" do not. A null format reads as empty text and is
    // passed over. Changing those names changes the node mapping.
    bool any_integer(const std::vector<long long>& ids) const {
        for (long long id : ids) {
            const auto it = by_id_.find(id);
            if (it == by_id_.end()) continue;
            const std::string f = text(buffers_[it->second]["format"]);
            if (!f.empty() && (f[0] == 's' || f[0] == 'u')) return true;
        }
        return false;
    }

    json io_ids(const char* key) const {
        std::vector<long long> ids;
        for (const auto& r : list_or_empty(member(conf_, key))) {
            const std::vector<long long> b = buffers_of(member(r, "ptr"));
            // A network input or output must resolve to at least one buffer; an empty list would
            // leave the graph without an endpoint.
            if (b.empty()) throw ValueError(fmt::format("{} record '{}' names no tensor", key, text(member(r, "name"))));
            ids.insert(ids.end(), b.begin(), b.end());
        }
        return ids_json(ids);
    }

    json original_io(const char* key) const {
        json out = json::array();
        long long index = 0;
        for (const auto& r : list_or_empty(member(conf_, key))) {
            const std::string tname = deref(member(r, "ptr"));
            const std::vector<long long> b = buffers_of(member(r, "ptr"));
            const json& dl = member(r, "dl_shape");
            // The record's own dl_shape wins over the shape of the C tensor, and the axes reported
            // below come from the same choice, so shape and axes match.
            const json& shape_rec = dl.is_object() ? dl : member(tensor(tname), "shape");
            json io;
            io["name"] = member(r, "name").is_string() ? member(r, "name") : json(tname);
            io["shape"] = list_or_empty(member(shape_rec, "shape"));
            // A tensor may own several arrays; its first one supplies both the format and the
            // buffer id.
            const auto it = b.empty() ? by_id_.end() : by_id_.find(b.front());
            io["format"] = it == by_id_.end() ? json(nullptr) : buffers_[it->second]["format"];
            io["buffer"] = b.empty() ? json(nullptr) : json(b.front());
            io["index"] = index++;
            io["c_shape_map"] = member(shape_rec, "axes").is_array() ? member(shape_rec, "axes") : json(nullptr);
            out.push_back(std::move(io));
        }
        return out;
    }

    json graph() const {
        json nodes = json::array();
        // Kept in step with nodes: the position in this list equals the node id, which is what the
        // edges store as start and end.
        std::vector<std::pair<std::vector<long long>, std::vector<long long>>> io;  // per node
        long long id = 0;
        for (const json* rec : scheduled_layers()) {
            const json& chain = member(*rec, "tensor_chain");
            std::vector<long long> ins, outs, scratch;
            // Weights are listed among the inputs, after the data inputs, so they also count
            // towards the integer mapping.
            for (const char* part : {"input", "weights"})
                for (const auto& t : list_or_empty(member(chain, part))) {
                    const auto b = buffers_of(t);
                    ins.insert(ins.end(), b.begin(), b.end());
                }
            for (const auto& t : list_or_empty(member(chain, "output"))) {
                const auto b = buffers_of(t);
                outs.insert(outs.end(), b.begin(), b.end());
            }
            // Scratch buffers stay apart: they affect neither the mapping nor the edges.
            for (const auto& t : list_or_empty(member(chain, "scratch"))) {
                const auto b = buffers_of(t);
                scratch.insert(scratch.end(), b.begin(), b.end());
            }
            const std::string name = text(member(*rec, "name"));
            const json& tags = member(*rec, "tags");
            // The run's details are found by C layer name. For a layer it does not know, macc is
            // 0, the original nodes and attributes are empty, and the type falls back to the C
            // layer type.
            const auto origin = run_.layers.find(name);
            json n;
            n["name"] = name;
            n["id"] = id++;
            n["inputs"] = ids_json(ins);
            n["outputs"] = ids_json(outs);
            n["scratchs"] = ids_json(scratch);
            n["subgraph_nodes"] = json::array();
            // One integer buffer is enough: a float32 input with s8 weights gives NODE_SW_INTEGER.
            n["mapping"] = any_integer(ins) || any_integer(outs) ? "NODE_SW_INTEGER" : "NODE_SW_FLOAT";
            n["macc"] = origin == run_.layers.end() ? 0LL : origin->second.macc;
            json orig = json::array();
            if (origin != run_.layers.end())
                for (const auto& o : origin->second.original_nodes) orig.push_back(o);
            n["original_nodes"] = std::move(orig);
            n["exec_time"] = nullptr;
            if (origin != run_.layers.end() && !origin->second.type.empty())
                n["type"] = origin->second.type;
            else
                n["type"] = member(tags, "c_layer_type").is_string() ? member(tags, "c_layer_type") : json(nullptr);
            n["attributes"] = origin != run_.layers.end() && origin->second.attributes.is_object()
                                  ? origin->second.attributes
                                  : json::object();
            n["sw_functions"] = member(tags, "c_layer_forward").is_string() ? member(tags, "c_layer_forward") : json(nullptr);
            nodes.push_back(std::move(n));
            // The id lists are moved away only here, after the mapping has read them.
            io.emplace_back(std::move(ins), std::move(outs));
        }
        // An edge for every buffer one node writes and a later node reads.
        json edges = json::array();
        for (std::size_t end = 0; end < io.size(); ++end)
            for (long long buffer : io[end].first)
                for (std::size_t start = 0; start < io.size(); ++start) {
                    const auto& outs = io[start].second;
                    // A node that writes a buffer it also reads gets no edge to itself. The search
                    // stops at the first writer in schedule order, so one input entry yields at
                    // most one edge.
                    if (start != end && std::find(outs.begin(), outs.end(), buffer) != outs.end()) {
                        json e;
                        e["start"] = static_cast<long long>(start);
                        e["end"] = static_cast<long long>(end);
                        e["buffer"] = buffer;
                        edges.push_back(std::move(e));
                        break;
                    }
                }

        json g;
        g["name"] = member(conf_, "net_name").is_string() ? member(conf_, "net_name") : json(run_.model_name);
        g["id"] = 0;
        g["inputs"] = io_ids("c_net_in");
        g["outputs"] = io_ids("c_net_out");
        g["exec_time"] = nullptr;
        g["nodes"] = std::move(nodes);
        g["edges"] = std::move(edges);
        g["original_inputs"] = original_io("c_net_in");
        g["original_outputs"] = original_io("c_net_out");
        return g;
    }

    json memory_pools() const {
        json out = json::array();
        for (const char* kind : {"activations", "weights"}) {
            const json& section = member(conf_, kind);
            for (const auto& p : list_or_empty(member(section, "buffers"))) {
                const json& name = member(p, "name");
                json ids = json::array();
                // The highest end of the pool's buffers, not the sum of their sizes, as buffers
                // may overlap: one at 0 of 100 bytes and one at 64 of 136 bytes give 200, not 236.
                long long used = 0;
                // Buffers are matched by pool name. The string test keeps a pool without a name
                // from collecting the buffers whose mem_pool is null. A buffer lacking an offset
                // or a size is listed but adds nothing to the used bytes.
                for (const auto& b : buffers_)
                    if (b["mem_pool"] == name && name.is_string()) {
                        ids.push_back(b["id"]);
                        if (b["offset"].is_number_integer() && b["size_bytes"].is_number_integer())
                            used = std::max(used, b["offset"].get<long long>() + b["size_bytes"].get<long long>());
                    }
                // The weights blob is written whole, each array padded to the data alignment: a
                // last array of an odd byte count still uses its padding.
                if (std::string(kind) == "weights" && member(p, "pool_size").is_number_integer())
                    used = std::max(used, member(p, "pool_size").get<long long>());
                json r;
                r["name"] = name;
                r["id"] = member(p, "pool_id").is_number_integer() ? member(p, "pool_id") : json(nullptr);
                r["kind"] = kind;
                r["size_bytes"] = member(p, "pool_size").is_number_integer() ? member(p, "pool_size") : json(nullptr);
                r["used_bytes"] = used;
                // The pool's own alignment: the weights pad each array to it; the allocator raises
                // an activation pool's to that of every buffer in it (an input or output kept
                // there with --input/--output-memory-alignment), so its start needs it.
                const json& align = member(p, "alignment");
                r["activation_alignment"] = align.is_number_integer() ? align : json(nullptr);
                r["data_alignment"] = align.is_number_integer() ? align : json(nullptr);
                r["buffers"] = std::move(ids);
                out.push_back(std::move(r));
            }
        }
        return out;
    }

    const json& conf_;
    const CInfoRunDescription& run_;
    std::unordered_map<std::string, ArrayInfo> arrays_;
    std::unordered_map<std::string, const json*> tensors_;
    // Maps a c_id to the index of its record in buffers_, so records must not be reordered or
    // removed once it is filled.
    std::unordered_map<long long, std::size_t> by_id_;
    json buffers_ = json::array();
};

}  // namespace

// Builds the short name from type and width: SIGNED with 8 bits gives "s8", LUT_FLOAT with 4 bits
// gives "lut_4_float32". BOOL drops the width, and a missing width adds no digits.
std::string c_info_format_name(const json& format_record) {
    const std::string type = text(member(format_record, "format_type"));
    const json& bits_v = member(format_record, "bit_size");
    const std::string bits = bits_v.is_number_integer() ? std::to_string(bits_v.get<long long>()) : std::string();
    if (type == "SIGNED") return "s" + bits;
    if (type == "UNSIGNED") return "u" + bits;
    if (type == "FLOAT") return "float" + bits;
    if (type == "BOOL") return "bool";
    if (type == "LUT_FLOAT") return "lut_" + bits + "_float32";
    // A type not named above falls through to its lower-case form with the width appended, instead
    // of failing.
    return ascii_lower(type) + bits;
}

// Rejects a description that is not an object up front, since member() would otherwise read it as
// empty and yield a plausible but blank report.
json build_c_info(const json& c_conf, const CInfoRunDescription& run) {
    if (!c_conf.is_object()) throw ValueError("the network description c_conf is not a JSON object");
    return Builder(c_conf, run).build();
}

}  // namespace corvane
