#include "passes/backend/c_writers/network_c_view.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/labels.hpp"
#include <algorithm>
#include "irs/objects/c_conf_layout.hpp"
#include "passes/backend/c_writers/template_filler.hpp"
#include "utilities/py_format.hpp"

namespace corvane::c_writers {

using json = nlohmann::ordered_json;

namespace {

std::string key(std::string_view label) { return std::string(label); }

const json& need(const json& record, const std::string& k, const std::string& what) {
    if (!record.is_object() || !record.contains(k))
        throw ValueError(fmt::format("c_conf: {} has no '{}'", what, k));
    return record[k];
}

// Names become C symbols: anything else would change what the generated code does.
std::string c_ident(const json& v, const std::string& what) {
    if (!v.is_string()) throw ValueError(fmt::format("c_conf: {} is not a text", what));
    std::string s = v.get<std::string>();
    bool ok = !s.empty() && !std::isdigit(static_cast<unsigned char>(s[0]));
    for (char c : s) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!ok) throw ValueError(fmt::format("c_conf: {} '{}' is not a C identifier", what, s));
    return s;
}

// "&name" -> "name"; "NULL" stays.
std::string deref(const json& v, const std::string& what) {
    if (v.is_string() && v.get<std::string>() == "NULL") return "NULL";
    if (!v.is_string() || v.get<std::string>().empty() || v.get<std::string>()[0] != '&')
        throw ValueError(fmt::format("c_conf: {} is not a '&name' reference", what));
    return c_ident(json(v.get<std::string>().substr(1)), what);
}

// A C format text: flag names joined by '|'.
std::string c_format(const json& v, const std::string& what) {
    if (!v.is_string()) throw ValueError(fmt::format("c_conf: {} has no C format", what));
    const std::string s = v.get<std::string>();
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '|'))
            throw ValueError(fmt::format("c_conf: {} has a malformed C format '{}'", what, s));
    return s;
}

std::string flt(double v) {
    std::string s = py::float_repr(static_cast<float>(v));
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s + "f";
}

std::int64_t axis_value(const json& shape, const std::string& axis, std::int64_t dflt) {
    const json& axes = shape.at("axes");
    for (size_t i = 0; i < axes.size(); ++i)
        if (axes[i] == axis) return shape.at("shape").at(i).get<std::int64_t>();
    return dflt;
}

// An activation's n: its batch times the D, E and T axes that lie outside all its other axes (a
// model batch above one kept as such an axis, AIShape::add_batch_one). The kernels see (n, h, w,
// ch) and loop n, so these samples keep their bytes and each is computed; an axis inside the
// others stays out of n, as it did.
std::int64_t outer_count(const json& shape) {
    const json& axes = shape.at("axes");
    std::int64_t n = 1;
    bool batch_outside = !std::any_of(axes.begin(), axes.end(), [](const json& a) { return a == "BATCH"; });
    for (size_t i = 0; i < axes.size(); ++i) {
        if (axes[i] != "BATCH" && axes[i] != "D" && axes[i] != "E" && axes[i] != "T") break;
        if (axes[i] == "BATCH") batch_outside = true;
        n *= shape.at("shape").at(i).get<std::int64_t>();
    }
    return batch_outside ? n : axis_value(shape, "BATCH", 1);
}

// Whether an activation's axes hold its channels before a spatial axis: the library's kernels
// then index it channel first (a shape of channels alone reads the same either way).
bool channel_first_axes(const json& shape) {
    const json& axes = shape.at("axes");
    bool seen_ch = false;
    for (const auto& a : axes) {
        if (a == "CH") seen_ch = true;
        else if (seen_ch && (a == "H" || a == "W")) return true;
    }
    return false;
}

// Weights of at least this many bytes in all are written as string literals: gcc's cc1 takes about
// 100 bytes of memory per byte of a "0x..," list (4 MB: 420 MB, 5 s) and about 20 per byte of a
// string (100 MB, 0.4 s). Below it the list costs little and stays the form that readers of the
// file and compilers with small string limits know.
constexpr size_t kStringTablesFrom = size_t{1} << 20;
// Tables of at least this many bytes are formatted while they are written.
constexpr size_t kStreamedTablesFrom = size_t{1} << 20;

// A weight table of the data files: `n` bytes, sixteen a line ("0x..," or "\\x.." in a string
// piece), all lines as one text (one format call per byte and one template loop step per line
// were most of a large model's writing time). A table of a megabyte or more holds its bytes, which
// the template filler formats as it writes them: its text (four to five times the bytes) is never
// held whole.
json weight_table(const std::string& table, const std::uint8_t* bytes, size_t n, bool as_string, bool with_lines) {
    // Without its lines the table has no "lines" at all: a template that reads them fails by name.
    if (!with_lines) return {{"name", table}, {"size", n}, {"alloc", std::max<size_t>(n, 1)}};
    json lines = json::array();
    if (n >= kStreamedTablesFrom) {
        lines.push_back(byte_table_value(bytes, n, as_string));
    } else if (n == 0) {
        // An empty string table's one byte is the string's terminating zero; an empty list still
        // gets its one byte: "{}" is no ISO C initialiser.
        lines.push_back(as_string ? "    \"\"" : "    0x00,");
    } else {
        std::string text;
        text.reserve(byte_table_text_size(n, as_string));
        byte_table_text(bytes, n, as_string, [&](std::string_view piece) { text.append(piece); });
        if (text.size() != byte_table_text_size(n, as_string))
            throw AssertionError("weight table: the text is not its computed size");
        lines.push_back(std::move(text));
    }
    return {{"name", table}, {"size", n}, {"alloc", std::max<size_t>(n, 1)}, {"lines", std::move(lines)}};
}

json tensor_list(const json& chain, const char* k, const std::string& layer) {
    json out = json::array();
    if (!chain.contains(k)) return out;
    for (const auto& t : chain[k]) {
        const std::string n = deref(t, fmt::format("tensor of {} in layer {}", k, layer));
        out.push_back(n == "NULL" ? "NULL" : "&" + n);
    }
    // A list of one NULL is no list.
    if (out.size() == 1 && out[0] == "NULL") return json::array();
    return out;
}

}  // namespace

json build_network_view(const json& conf, bool split_weights, bool weight_lines) {
    json view = json::object();
    // Room for every key the view gets: an ordered record that grows copies its members (their
    // const keys leave the move unsafe), and the weight tables' text is megabytes.
    view.get_ref<json::object_t&>().reserve(64);
    const std::string name = c_ident(need(conf, "net_name", "the description"), "the network name");
    view["name"] = name;
    view["NAME"] = [&] {
        std::string u = name;
        for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
        return u;
    }();

    // Records by name, where they lie in the description (not copied).
    std::map<std::string, const json*> arrays;
    for (const auto& a : need(conf, key(labels::ARRAYS), "the description"))
        arrays[c_ident(need(a, "name", "an array record"), "an array name")] = &a;

    // Pools.
    json pools = json::array();
    const json& acts = need(conf, key(labels::ACTIVATIONS), "the description");
    if (acts.contains("buffers") && acts["buffers"].is_array() && !acts["buffers"].empty()) {
        for (const auto& b : acts["buffers"]) pools.push_back(need(b, "pool_size", "an activation pool").get<std::int64_t>());
    } else {
        pools.push_back(acts.contains("size") ? acts["size"].get<std::int64_t>() : 0);
    }
    view["pool_sizes"] = pools;
    std::int64_t max_pool = 0;
    for (const auto& p : pools) max_pool = std::max(max_pool, p.get<std::int64_t>());
    view["pool_max_size"] = max_pool;

    json weights = json::array();
    std::int64_t weights_size = 0;
    std::vector<const std::vector<std::uint8_t>*> pool_bytes;
    const json& w = need(conf, key(labels::WEIGHTS), "the description");
    bool as_strings = false;
    if (w.contains("buffers") && w["buffers"].is_array()) {
        size_t total = 0;
        for (const auto& b : w["buffers"])
            if (b.contains("buffer_data") && b["buffer_data"].is_binary()) total += b["buffer_data"].get_binary().size();
        as_strings = total >= kStringTablesFrom;
        for (size_t k = 0; k < w["buffers"].size(); ++k) {
            const json& b = w["buffers"][k];
            const json& data = need(b, "buffer_data", "a weight pool");
            if (!data.is_binary()) throw ValueError("c_conf: a weight pool's buffer_data is not bytes");
            const auto& bytes = data.get_binary();
            pool_bytes.push_back(&bytes);
            weights.push_back(
                weight_table(fmt::format("{}_weights_{}", name, k), bytes.data(), bytes.size(), as_strings, weight_lines));
            weights_size += static_cast<std::int64_t>(bytes.size());
        }
    }
    view["weights_size"] = weights_size;
    view["weights_as_strings"] = as_strings;

    // State pools: the persistent tensors of stateful layers live in buffers of the generated
    // code, one a pool, word-aligned; each state array's place is its pool's offset entry.
    json states = json::array();
    std::map<std::string, std::pair<std::size_t, std::int64_t>> state_places;
    if (conf.contains(key(labels::STATES)) && conf[key(labels::STATES)].is_object()) {
        const json& sp = conf[key(labels::STATES)];
        if (sp.contains("buffers") && sp["buffers"].is_array())
            for (size_t k = 0; k < sp["buffers"].size(); ++k) {
                const json& b = sp["buffers"][k];
                const std::int64_t size = need(b, "pool_size", "a state pool").get<std::int64_t>();
                if (size < 0) throw ValueError("c_conf: a state pool has a negative size");
                if (b.contains("buffer_offsets") && b["buffer_offsets"].is_array())
                    for (const auto& e : b["buffer_offsets"]) {
                        const std::string an = c_ident(need(e, "buffer_name", "a state pool entry"), "a state array name");
                        const std::int64_t off = need(e, "offset", "a state pool entry").get<std::int64_t>();
                        if (!state_places.emplace(an, std::make_pair(k, off)).second)
                            throw ValueError(fmt::format("c_conf: state array {} is placed twice", an));
                    }
                states.push_back({{"name", fmt::format("{}_states_{}", name, k)},
                                  {"size", size},
                                  {"words", std::max<std::int64_t>((size + 3) / 4, 1)}});
            }
    }
    view["states"] = states;

    // Tensors.
    json tensors = json::array(), act_bindings = json::array(), weight_bindings = json::array(), quant = json::array();
    // A weights blob holds the pools one after the other.
    std::vector<std::int64_t> pool_base;
    for (std::int64_t base = 0; const auto& wp : weights) {
        pool_base.push_back(base);
        base += wp["size"].get<std::int64_t>();
    }
    std::map<std::string, bool> known_tensors;
    json split_tables = json::array();
    std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, std::string> table_at;  // (pool, start, end)
    // The tensors of each array that has no place in a pool (a caller's input or output), in order.
    std::map<std::string, std::vector<std::string>> unbound_by_array;
    std::map<std::string, std::string> unbound_array_of;
    for (const auto& t : need(conf, key(labels::TENSORS), "the description")) {
        const std::string tname = c_ident(need(t, "name", "a tensor record"), "a tensor name");
        const json& tarrays = need(t, "arrays", "tensor " + tname);
        if (tarrays.empty()) throw ValueError(fmt::format("c_conf: tensor {} has no array", tname));
        const std::string aname = deref(need(tarrays[0], "array", "tensor " + tname), "the array of tensor " + tname);
        auto it = arrays.find(aname);
        if (it == arrays.end()) throw ValueError(fmt::format("c_conf: tensor {} names the unknown array {}", tname, aname));
        const json& a = *it->second;
        const json& shape = need(t, "shape", "tensor " + tname);
        const int bits = need(need(a, "fmt", "array " + aname), "bit_size", "the format of " + aname).get<int>();
        const std::int64_t elems = need(a, "size", "array " + aname).get<std::int64_t>();
        json tv = {{"name", tname}, {"format", c_format(need(a, "fmt_data", "array " + aname), "array " + aname)}};
        const bool has_in = [&] {
            for (const auto& ax : shape.at("axes"))
                if (ax == "CH_IN") return true;
            return false;
        }();
        tv["n"] = has_in ? axis_value(shape, "CH", 1) : outer_count(shape);
        tv["h"] = axis_value(shape, "H", 1);
        tv["w"] = axis_value(shape, "W", 1);
        tv["ch"] = has_in ? axis_value(shape, "CH_IN", 1) : axis_value(shape, "CH", 1);
        tv["byte_size"] = (elems * bits + 7) / 8;
        // A weight table stored with a prefix its kernel reads first (a slope table's count) holds
        // more elements than its shape: the tensor's bytes are all it stores.
        const json& stored = a.contains("allocated_elements") ? a["allocated_elements"] : json();
        if (a.contains("params") && a["params"].is_object() && stored.is_number_integer() && stored.get<std::int64_t>() > elems)
            tv["byte_size"] = (stored.get<std::int64_t>() * bits + 7) / 8;
        // A 1-bit tensor packs each position's channels into 32-bit words of their own.
        if (bits == 1) {
            const std::int64_t ch = std::max<std::int64_t>(tv["ch"].get<std::int64_t>(), 1);
            tv["byte_size"] = (elems / ch) * ((ch + 31) / 32) * 4;
        }
        tv["flags"] = !has_in && channel_first_axes(shape) ? "QVAI_FLAG_CHANNEL_FIRST" : "0";
        tv["intq"] = "{0, NULL, NULL}";
        if (a.contains("intq") && a["intq"].is_object()) {
            const json& q = a["intq"];
            const std::string qn = aname + "_intq";
            json scales = json::array(), zeros = json::array();
            for (const auto& s : need(q, "scale", qn)) scales.push_back(flt(s.get<double>()));
            std::vector<std::int64_t> zv;
            for (const auto& z : need(q, "zero", qn)) zv.push_back(z.get<std::int64_t>());
            const bool is_unsigned = tv["format"].get<std::string>().rfind("LISIDUL_FORMAT_U", 0) == 0;
            // The zero points are bytes (ai_i8): an unsigned format's 128 to 255 is written as the
            // same byte, which the library reads back unsigned for such a tensor. A 16-bit tensor
            // whose zero points need more than a byte gets 16-bit ones and a flag saying so.
            const bool wide = bits == 16 && std::any_of(zv.begin(), zv.end(), [](std::int64_t v) { return v < -128 || v > 127; });
            const std::int64_t lo = wide ? (is_unsigned ? 0 : -32768) : -128;
            const std::int64_t hi = wide ? (is_unsigned ? 65535 : 32767) : 255;
            for (const std::int64_t v : zv) {
                if (v < lo || v > hi)
                    throw ValueError(fmt::format("c_conf: array {} has the zero point {}, which its {}-bit record cannot hold",
                                                 aname, v, bits));
                if (wide)
                    zeros.push_back(std::to_string(v > 32767 ? v - 65536 : v));
                else
                    zeros.push_back(std::to_string(v > 127 ? v - 256 : v));
            }
            // Views of one array (a tensor read under another shape) share its quantisation.
            if (std::none_of(quant.begin(), quant.end(), [&](const json& e) { return e["name"] == qn; }))
                quant.push_back({{"name", qn}, {"scales", scales}, {"zeros", zeros}, {"ctype", wide ? "ai_i16" : "ai_i8"}});
            tv["intq"] = wide ? fmt::format("{{{}, {}_scale, (const ai_i8*){}_zero}}", scales.size(), qn, qn)
                              : fmt::format("{{{}, {}_scale, {}_zero}}", scales.size(), qn, qn);
            if (wide) tv["format"] = tv["format"].get<std::string>() + "|AI_FMT_FLAG_ZERO16";
        }
        const std::string kind = a.contains("tensor_type") && a["tensor_type"].is_string()
                                     ? a["tensor_type"].get<std::string>()
                                     : (t.contains("tensor_type") ? t["tensor_type"].get<std::string>() : "");
        const std::int64_t offset = a.contains("offset") && a["offset"].is_number() ? a["offset"].get<std::int64_t>() : 0;
        const std::int64_t pool = a.contains("pool_id") && a["pool_id"].is_number() ? a["pool_id"].get<std::int64_t>() : 0;
        // A constant operand (a placeholder's tensor) holds its data in the weights as well.
        if (kind == "STATES") {
            const auto place = state_places.find(aname);
            if (place == state_places.end())
                throw ValueError(fmt::format("c_conf: state array {} lies in no state pool", aname));
            const auto [k, off] = place->second;
            if (off < 0 || off + tv["byte_size"].get<std::int64_t>() > states[k]["size"].get<std::int64_t>())
                throw ValueError(fmt::format("c_conf: state array {} lies outside its state pool", aname));
            tv["data"] = fmt::format("(ai_handle)((ai_u8*){} + {})", states[k]["name"].get<std::string>(), off);
        } else if (kind == "WEIGHTS" || kind == "PLACEHOLDER") {
            if (pool < 0 || static_cast<size_t>(pool) >= weights.size())
                throw ValueError(fmt::format("c_conf: array {} lies in no weight pool", aname));
            if (offset + tv["byte_size"].get<std::int64_t>() > weights[pool]["size"].get<std::int64_t>())
                throw ValueError(fmt::format("c_conf: array {} lies outside its weight pool", aname));
            if (split_weights) {
                // One table per array; the tensors that read one array under several shapes share it.
                // A codebook array's table holds its codebook too, which the kernels read just before
                // the codes.
                std::string table = c_ident(name + "_" + aname, "a weight array name");
                const std::int64_t start =
                    a.contains("lut_offset") && a["lut_offset"].is_number_integer() ? a["lut_offset"].get<std::int64_t>() : offset;
                if (start < 0 || start > offset)
                    throw ValueError(fmt::format("c_conf: array {} has its codebook after its codes", aname));
                // Arrays of one source stored once in the pool share one table too.
                const auto place = std::make_tuple(pool, start, offset + tv["byte_size"].get<std::int64_t>());
                if (const auto at = table_at.find(place); at != table_at.end()) table = at->second;
                else table_at.emplace(place, table);
                if (std::none_of(split_tables.begin(), split_tables.end(), [&](const json& e) { return e["name"] == table; }))
                    split_tables.push_back(weight_table(table, pool_bytes[static_cast<size_t>(pool)]->data() + start,
                                                        static_cast<size_t>(offset - start + tv["byte_size"].get<std::int64_t>()),
                                                        as_strings, weight_lines));
                tv["data"] = offset == start ? fmt::format("(ai_handle)({})", table)
                                             : fmt::format("(ai_handle)({} + {})", table, offset - start);
            } else {
                tv["data"] = fmt::format("(ai_handle)({} + {})", weights[pool]["name"].get<std::string>(), offset);
            }
            weight_bindings.push_back({{"tensor", tname}, {"offset", pool_base[static_cast<size_t>(pool)] + offset}});
        } else {
            if (pool < 0 || static_cast<size_t>(pool) >= pools.size())
                throw ValueError(fmt::format("c_conf: array {} lies in no activation pool", aname));
            tv["data"] = "NULL";
            // An input or output the application provides (not allocated in the activations) has
            // no place in a pool: it stays unbound and the run takes the caller's buffer.
            if (a.contains("offset") && a["offset"].is_number()) {
                act_bindings.push_back({{"tensor", tname}, {"pool", pool}, {"offset", offset}});
            } else {
                unbound_by_array[aname].push_back(tname);
                unbound_array_of[tname] = aname;
            }
        }
        known_tensors[tname] = true;
        tensors.push_back(std::move(tv));
    }
    view["tensors"] = tensors;
    view["quant"] = std::move(quant);
    // The blob that init may be given keeps the pools' layout (the weight bindings' offsets and
    // the weights size); only the tables the files hold are one per array. Moved, not copied: the
    // tables' text is several bytes a weight byte.
    const std::size_t weight_pools = weights.size();
    view["weights"] = split_weights ? std::move(split_tables) : std::move(weights);
    // The C functions of merged element-wise layers, defined before the layers that name them.
    json functions = json::array();
    if (conf.contains("functions"))
        for (const auto& f : conf["functions"]) {
            const std::string fname = c_ident(need(f, "name", "a custom function"), "a custom function name");
            const json& text = need(f, "text", "a custom function");
            if (!text.is_string()) throw ValueError("c_conf: a custom function without its C text");
            functions.push_back({{"name", fname}, {"text", text}});
        }
    view["functions"] = std::move(functions);
    view["activations"] = std::move(act_bindings);
    view["weight_bindings"] = std::move(weight_bindings);

    // Layers.
    json layers = json::array(), params = json::array();
    auto add_layer = [&](const json& l, const json* lite_function) {
            const std::string lname = c_ident(need(l, "layer_name", "a layer record"), "a layer name");
        const json& tags = need(l, "tags", "layer " + lname);
        const json& chain = need(l, "tensor_chain", "layer " + lname);
        json lv = {{"name", lname},
                   {"model_name", l.contains("name") ? l["name"] : json(lname)},
                   {"postfix", c_ident(need(tags, "c_layer_postfix", "layer " + lname), "a layer postfix")},
                   {"type", c_ident(need(tags, "c_layer_type", "layer " + lname), "a layer type")},
                   {"forward", lite_function ? c_ident(*lite_function, "a lite function")
                                             : c_ident(need(tags, "c_layer_forward", "layer " + lname), "a forward function")},
                   {"lite", lite_function != nullptr},
                   {"custom", !lite_function && tags.contains("c_layer_type") && tags["c_layer_type"] == "custom_type"},
                   {"read_only", false},
                   {"id", tags.contains("c_layer_id") && tags["c_layer_id"].is_number() ? tags["c_layer_id"] : json(0)}};
        for (const char* k : {"input", "output", "weights", "scratch"}) {
            json list = tensor_list(chain, k, lname);
            for (const auto& ref : list)
                if (ref != "NULL" && !known_tensors.count(ref.get<std::string>().substr(1)))
                    throw ValueError(fmt::format("c_conf: layer {} names the unknown tensor {}", lname, ref.get<std::string>()));
            lv[k] = list;
        }
        // Layers with C flags (set-up, tear-down, state) are listed for the network's init and
        // destroy; the flags are a hexadecimal number.
        lv["flags"] = "0x0";
        if (tags.contains("c_layer_flags")) {
            const std::string f = tags["c_layer_flags"].is_string() ? tags["c_layer_flags"].get<std::string>() : "";
            static const std::regex hex(R"(0x[0-9a-fA-F]{1,8})");
            if (!std::regex_match(f, hex))
                throw ValueError(fmt::format("c_conf: layer {} has the flags '{}', which is no hexadecimal number", lname,
                                             tags["c_layer_flags"].dump()));
            lv["flags"] = f;
        }
        std::string extra;
        if (tags.contains("c_param_strings"))
            for (const auto& s : tags["c_param_strings"]) extra += ", " + s.get<std::string>();
        lv["params"] = extra;
        if (l.contains("arrays"))
            for (const auto& pa : l["arrays"]) {
                json values = json::array();
                const std::string what = "a parameter array of " + lname;
                if (pa.contains("values")) {
                    for (const auto& v : need(pa, "values", what))
                        values.push_back(v.is_number_float() ? flt(v.get<double>()) : v.dump());
                } else {
                    // The layers' own records: the values as C texts joined by ", ".
                    const json& init = need(pa, "init", what);
                    if (!init.is_string()) throw ValueError(fmt::format("c_conf: {} has no value texts", what));
                    static const std::regex number(R"([-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?f?|[-+]?(NAN|INFINITY))");
                    std::string item;
                    std::istringstream in(init.get<std::string>());
                    while (std::getline(in, item, ',')) {
                        const auto b = item.find_first_not_of(' '), e = item.find_last_not_of(' ');
                        item = b == std::string::npos ? "" : item.substr(b, e - b + 1);
                        if (!std::regex_match(item, number))
                            throw ValueError(fmt::format("c_conf: {} holds '{}', which is no number", what, item));
                        values.push_back(item);
                    }
                    if (pa.contains("size") && pa["size"].is_number() &&
                        pa["size"].get<std::int64_t>() != static_cast<std::int64_t>(values.size()))
                        throw ValueError(fmt::format("c_conf: {} holds {} values, not its size {}", what, values.size(),
                                                     pa["size"].dump()));
                }
                if (values.empty()) throw ValueError(fmt::format("c_conf: {} holds no value", what));
                params.push_back({{"name", c_ident(need(pa, "name", what), "a parameter array name")},
                                  {"format", c_format(pa.contains("format") ? pa["format"] : need(pa, "fmt_data", what), lname)},
                                  {"c_type", c_ident(need(pa, "c_type", "a parameter array of " + lname), "a C type")},
                                  {"values", values}});
            }
        layers.push_back(std::move(lv));
    };
    need(conf, key(labels::LAYERS), "the description");
    // Layers rendered for the lite interface run through their generated lite function; a lite
    // run leaves the legacy chain empty.
    bool lite = false, legacy = false;
    json lite_graphs = json::array();
    for (const auto& s : c_conf::scheduled_layers(conf)) {
        if (s.lite == nullptr) {
            add_layer(*s.layer, nullptr);
            legacy = true;
            continue;
        }
        if (legacy)
            throw ValueError("c_conf: layers are both in the legacy chain and in the lite part; their run order is unknown");
        add_layer(need(*s.lite, "layer", "a lite layer record"), &need(*s.lite, "lite_function", "a lite layer record"));
        // Only a record that no kernel receives may be read-only: a lite function without lite
        // kernels runs the legacy forward on the record, which writes its status and caches there.
        bool read_only = s.lite->contains("calls") && (*s.lite)["calls"].is_array() && !(*s.lite)["calls"].empty();
        if (read_only)
            for (const auto& c : (*s.lite)["calls"])
                for (const auto& a : c.value("args", json::array()))
                    if (a.is_string() && a.get<std::string>().find("layer") != std::string::npos &&
                        a.get<std::string>().find("layer->") == std::string::npos)
                        read_only = false;
        layers.back()["read_only"] = read_only;
        // A layer of a lite graph keeps its record, run by the graph's function, not the chain;
        // the graph's own record stands in the chain for the group.
        if (s.lite->contains("lite_graph")) layers.back()["chained"] = false;
        if (s.lite->contains("lite_graph_members")) {
            json members = json::array();
            for (const auto& m : (*s.lite)["lite_graph_members"]) members.push_back(c_ident(m, "a lite graph member"));
            lite_graphs.push_back({{"name", layers.back()["forward"]}, {"members", std::move(members)}});
        }
        lite = true;
    }
    view["lite"] = lite;
    json lifecycle = json::array();
    for (auto& l : layers)
        if (std::stoul(l["flags"].get<std::string>(), nullptr, 16) != 0) {
            // Its init and destroy functions write the record's status.
            l["read_only"] = false;
            lifecycle.push_back({{"layer", l["name"]}, {"flags", l["flags"]}});
        }
    view["lifecycle"] = std::move(lifecycle);
    // The chain: every layer a lite graph does not run, in order; the records first in the list.
    std::vector<std::size_t> chain;
    for (size_t i = 0; i < layers.size(); ++i) {
        if (layers[i].value("chained", true)) chain.push_back(i);
        layers[i]["next"] = "NULL";
    }
    for (size_t k = 0; k + 1 < chain.size(); ++k)
        layers[chain[k]]["next"] = "(ai_layer*)&" + layers[chain[k + 1]]["name"].get<std::string>();
    if (!chain.empty() && chain.front() != 0) {
        // The network starts at its first record: put the first chained one there.
        json first = layers[chain.front()];
        layers.erase(layers.begin() + static_cast<std::ptrdiff_t>(chain.front()));
        layers.insert(layers.begin(), std::move(first));
    }
    for (const auto& g : lite_graphs)
        for (const auto& m : g["members"]) {
            bool known = false;
            for (const auto& l : layers) known = known || l["name"] == m;
            if (!known) throw ValueError(fmt::format("c_conf: lite graph {} runs the unknown layer {}", g["name"].get<std::string>(),
                                                     m.get<std::string>()));
        }
    // The maps a lite graph's record names: one entry per activation pool and per weight pool.
    // The generated graph functions reach their tensors through their layers' records, so the
    // maps are declared for the records' fields and stay empty.
    json maps = json::array();
    if (!lite_graphs.empty()) {
        auto map_of = [&](std::string_view label, std::size_t count) {
            const std::string k(label);
            if (!conf.contains(k) || !conf[k].contains("map") || !conf[k]["map"].is_string()) return;
            const std::string n = conf[k]["map"].get<std::string>();
            if (!n.empty()) maps.push_back({{"name", c_ident(json(n), "a memory map")}, {"count", std::max<std::size_t>(count, 1)}});
        };
        map_of(labels::ACTIVATIONS, view["pool_sizes"].size());
        map_of(labels::WEIGHTS, weight_pools);
    }
    view["maps"] = std::move(maps);
    view["lite_graphs"] = std::move(lite_graphs);
    view["layers"] = std::move(layers);
    view["param_arrays"] = std::move(params);

    auto io = [&](const char* k) {
        json out = json::array();
        if (!conf.contains(k)) return out;
        for (const auto& r : conf[k]) {
            const std::string t = deref(need(r, "ptr", fmt::format("a record of {}", k)), k);
            if (!known_tensors.count(t)) throw ValueError(fmt::format("c_conf: {} names the unknown tensor {}", k, t));
            for (const auto& tv : tensors)
                if (tv["name"] == t) out.push_back({{"tensor", t}, {"byte_size", tv["byte_size"]}});
        }
        return out;
    };
    view["inputs"] = io("c_net_in");
    view["outputs"] = io("c_net_out");
    // The other tensors of a caller's input or output array (that array read under another
    // shape) take the caller's buffer with it at each run; left unbound they would read NULL.
    json io_views = json::array();
    for (const char* k : {"inputs", "outputs"})
        for (const auto& r : view[k]) {
            const std::string of = r["tensor"].get<std::string>();
            const auto a = unbound_array_of.find(of);
            if (a == unbound_array_of.end()) continue;
            for (const std::string& t : unbound_by_array[a->second])
                if (t != of && std::none_of(io_views.begin(), io_views.end(), [&](const json& v) { return v["view"] == t; }))
                    io_views.push_back({{"view", t}, {"of", of}});
        }
    view["io_views"] = std::move(io_views);
    return view;
}

}  // namespace corvane::c_writers
