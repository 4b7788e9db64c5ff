/*
 * Collects the figures of the imported network layer by layer, joins them with those of the
 * generated C graph, and renders both as text tables and as one JSON dictionary. The constructor
 * walks the graph and makes one entry per layer. update() then builds the C description, attaches
 * the C layers it can match to those entries and refreshes the C totals. set_perf() and
 * set_errors() find their entries through the C ids that update() stored, so they belong after it.
 * Access to the C description goes through desc(), which throws until update() has run;
 * get_dict_report() and print_imported_model() also work before that.
 */
#include "irs/report/model_report_store.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/c_conf_layout.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/report/tensor_detail.hpp"
#include "irs/targets/ai_device_info.hpp"
#include "irs/report/report_text.hpp"
#include "irs/base/versions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/direction.hpp"
#include "irs/objects/labels.hpp"
#include "utilities/c_info/c_info_data.hpp"
#include "core/logging.hpp"
#include "utilities/logger_writer.hpp"
#include "utilities/py_format.hpp"
#include "utilities/table_writer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

// The key "c_err" is present only once an error has been set, so a reader has to test for it. The
// position of the entry's model in a merge is not part of this record.
json ModelLayerEntry::to_json() const {
    json e = json::object();
    e["name"] = name;
    e["type"] = type;
    e["original"] = original;
    e["m_id"] = m_id;
    e["previous"] = previous;
    e["next"] = next;
    e["o_shapes"] = o_shapes;
    e["n_params"] = n_params;
    e["params_size"] = params_size;
    e["n_macc"] = n_macc;
    e["c_id"] = c_id;
    e["perf"] = json::array({perf[0], perf[1]});
    e["c_size"] = c_size;
    e["c_n_macc"] = c_n_macc;
    e["c_type"] = c_type;
    if (c_err) e["c_err"] = *c_err;
    return e;
}

namespace {

// A double loses its fraction (12.9 gives 12). Any other kind of value throws rather than counting
// as zero, so a malformed figure cannot slip into the totals.
long long value_int(const Value& v) {
    if (v.is_int() || v.is_bool()) return v.as_int();
    if (v.is_double()) return static_cast<long long>(v.as_double());
    throw TypeError("not an integer: " + v.repr());
}

// Null, which is what an unset option gives here, counts as false, and so do strings and lists. A
// number has to be above zero: 1 is true, 0 and -1 are false.
bool option_positive(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() > 0;
    return false;
}

}  // namespace

namespace {
// Groups the digits in thousands: 1234567 becomes "1,234,567".
std::string model_report_store_n_d(long long v) { return py::format_int(v, ",d"); }

// A layer's id as the tables show it: in a merge, its model's position in front ("1:2").
std::string entry_id(const ModelLayerEntry& e) {
    return e.model ? fmt::format("{}:{}", *e.model, e.m_id) : std::to_string(e.m_id);
}

}  // namespace

ModelReportStore::ModelReportStore(AIIntermediateRepresentation& ir) : context_(ir.get_context()) {
    AINetwork* network = ir.get_network();
    if (!network) throw RuntimeError("the run has no network to report");
    AIGraphPtr graph = network->get_graph();
    if (!graph) throw RuntimeError("the network has no default graph to report");
    // Only a bare pointer is kept, and the local `graph` is gone when the constructor returns. The
    // network has to keep its graph alive for as long as this store is used; the same holds for
    // `ir` itself, whose address is stored below.
    graph_ = graph.get();
    logger_ = &get_logger("_ModelReportStore", context_.debug("_ModelReportStore"));
    _model_name = network->get_name();
    _model_hash = network->get_hash();
    for (const auto& l : graph_->get_head_layers()) _model_inputs.push_back(l->get_name());
    for (const auto& o : graph_->get_output_layers()) _model_outputs.push_back(o.first->get_name());
    ir_ = &ir;
    // A merged network's layers are the models' own objects (a fused layer: those it took in).
    const MergeInfo& merge = ir.get_merge_info_instance();
    // Layer name to the position of its model in the merge. A null graph is skipped but still
    // takes up its position, so the numbers stay those of `merge_graphs`. If two models hold a
    // layer of the same name, emplace keeps the first.
    std::map<std::string, std::size_t> model_of;
    for (std::size_t k = 0; k < merge.merge_graphs.size(); ++k)
        if (merge.merge_graphs[k])
            for (const AILayerPtr& l : merge.merge_graphs[k]->get_layers())
                if (l) model_of.emplace(l->get_name(), k);
    // Without merged graphs `model_of_layer_` stays empty, and update() takes that emptiness as
    // the sign that ids alone are enough to match C layers.
    if (!model_of.empty())
        for (const auto& layer : graph_->get_layers()) {
            // The layer's own name decides first. Only if it is unknown are the layers it took in
            // searched, and the first of them with a known model settles it. A layer with neither
            // gets no model, and its id is then shown without a prefix.
            if (const auto m = model_of.find(layer->get_name()); m != model_of.end()) {
                model_of_layer_[layer->get_name()] = m->second;
                continue;
            }
            for (const AILayerPtr& taken : layer->get_merged_layers())
                if (const auto m = taken ? model_of.find(taken->get_name()) : model_of.end(); m != model_of.end()) {
                    model_of_layer_[layer->get_name()] = m->second;
                    break;
                }
        }

    // Arrays of one origin with equal values are one stored array: the totals count it once. A
    // matrix one layer holds transposed (an embedding table read back as a product's weights)
    // is the same array too.
    std::map<std::string, std::vector<NdArrayPtr>> counted;
    // Compares raw bytes, so the element types must agree. The first test ignores the shape: the
    // same bytes under another shape count as the same array. The transposed copy is built only
    // when that test fails and the two shapes mirror each other. For instance, a 2x3 matrix 1 2 3
    // 4 5 6 equals a 3x2 matrix 1 4 2 5 3 6.
    auto same_values = [](const NdArray& a, const NdArray& b) {
        if (a.dtype() != b.dtype() || a.nbytes() != b.nbytes()) return false;
        if (std::equal(a.bytes(), a.bytes() + a.nbytes(), b.bytes())) return true;
        if (a.ndim() != 2 || b.ndim() != 2 || a.dim(0) != b.dim(1) || a.dim(1) != b.dim(0)) return false;
        const NdArray t = a.transpose({1, 0});
        return std::equal(t.bytes(), t.bytes() + t.nbytes(), b.bytes());
    };
    // This test also records: the first array of its kind is added to the list of its origin and
    // gives false, and a later equal one gives true. Call it exactly once per parameter, or an
    // array would be found equal to itself. A parameter without a text "origin" is never taken as
    // shared.
    auto counted_before = [&](const ValueMap& rec, const NdArrayPtr& a) {
        if (!rec.contains("origin") || !rec.at("origin").is_string()) return false;
        std::vector<NdArrayPtr>& same = counted[rec.at("origin").as_string()];
        for (const NdArrayPtr& b : same)
            if (same_values(*a, *b)) return true;
        same.push_back(a);
        return false;
    };
    // Each entry carries the layer's full figures, including arrays that other layers hold too.
    // What was counted before is gathered in `shared_items` and `shared_size` and taken off the
    // totals only.
    for (const auto& layer : graph_->get_layers()) {
        ModelLayerEntry e;
        long long shared_items = 0, shared_size = 0;
        e.name = _reduce_name(layer->get_name());
        e.type = layer->get_type();
        e.original = layer->get_original_layer_type().value_or("");
        // The id its C layer gives (the first of the nodes it stands for), so that the two meet.
        const std::vector<std::int64_t> ids = layer->get_original_ids();
        // A layer that stands for no original node gets -1.
        e.m_id = ids.empty() ? -1 : ids.front();
        if (const auto m = model_of_layer_.find(layer->get_name()); m != model_of_layer_.end()) e.model = m->second;
        for (const auto& p : graph_->get_predecessor_layers(layer)) e.previous.push_back(_reduce_name(p->get_name()));
        for (const auto& s : graph_->get_successor_layers(layer)) e.next.push_back(_reduce_name(s->get_name()));
        const ShapeList out_shapes = layer->get_shapes(Direction::OUTPUT);
        // A null shape still adds an empty string, so the list keeps one element per output.
        for (const auto& s : out_shapes) e.o_shapes.push_back(s ? _model_act_shape_desc(*s) : std::string());
        const ShapeList in_shapes = layer->get_shapes(Direction::INPUT);
        const std::optional<ValueMap> cplx = layer->get_complexity(in_shapes, out_shapes);
        // A layer without complexity figures keeps a zero macc. When the record names another id
        // or layer, that is only logged: the entry keeps its own id, and the macc is still counted
        // for it.
        if (cplx && !cplx->empty()) {
            const long long cid = value_int(cplx->at(std::string(labels::LAYER_ID)));
            const std::string cname = cplx->at(std::string(labels::LAYER_NAME)).as_string();
            if (cid != e.m_id || _reduce_name(cname) != e.name)
                logger_->debug(fmt::format("W: \"{}\" reported ID is not consistent: {} instead {}", e.name, cid, e.m_id));
            e.n_macc = value_int(cplx->at(std::string(labels::N_MACC)));
            _model_n_macc += e.n_macc;
        }
        if (layer->has_params()) {
            const ParamList& params = layer->get_params();
            const std::vector<std::string> names = layer->get_param_names();
            // Goes no further than the shorter of the two lists, so a parameter without a name is
            // not counted.
            for (std::size_t i = 0; i < std::min(params.size(), names.size()); ++i) {
                const Value& v = params[i]->at("values");
                if (!v.is_array() || !v.as_array()) throw TypeError("a parameter's values are not an array");
                e.n_params += v.as_array()->size();
                e.params_size += v.as_array()->size() * static_cast<long long>(v.as_array()->itemsize());
                if (counted_before(*params[i], v.as_array())) {
                    shared_items += v.as_array()->size();
                    shared_size += v.as_array()->size() * static_cast<long long>(v.as_array()->itemsize());
                }
            }
        }
        // Attributes that count as parameters come as (element count, bytes per element): a pair
        // (10, 4) adds 10 parameters and 40 bytes. They have no origin to compare, so they are
        // always counted in full.
        for (const auto& [attr, pair] : layer->get_attributes_as_param()) {
            (void)attr;
            const ValueList& cs = pair.as_list();
            if (cs.size() != 2) throw ValueError("an attribute parameter is not a (count, size) pair");
            const long long count = value_int(cs[0]);
            e.n_params += count;
            e.params_size += count * value_int(cs[1]);
        }
        // Example: two layers read the same 1000 floats of 4 bytes. Both entries show 1000
        // parameters and 4000 bytes, while the second layer has 1000 shared items. The model
        // totals therefore stay at 1000 and 4000, and `_model_shared_size` becomes 4000.
        _model_n_params += e.n_params - shared_items;
        _model_size += e.params_size - shared_size;
        _model_shared_size += shared_size;
        graph_desc_.push_back(std::move(e));
    }
    // Read once, here. When a flag is set, those buffers lie inside the activations buffer, so the
    // size reported for them on their own is zero; counting them again would inflate the RAM
    // total.
    _c_allocate_io = {option_positive(context_.get_option("memory.allocate_inputs", json())),
                      option_positive(context_.get_option("memory.allocate_outputs", json()))};
}

ModelReportStore::~ModelReportStore() = default;

// Returns the position and the entry, or (-1, null) when no entry has the id. Ids can repeat in a
// merge and the first one wins, which is why update() tries the model and the id together before
// it comes here. The pointer is good only while `graph_desc_` is not resized.
std::pair<long long, ModelLayerEntry*> ModelReportStore::_get_m_layer_from_id(long long m_id) {
    for (std::size_t i = 0; i < graph_desc_.size(); ++i)
        if (graph_desc_[i].m_id == m_id) return {static_cast<long long>(i), &graph_desc_[i]};
    return {-1, nullptr};
}

// Stores the footprint and copies it into the C description if there is one. The two are handled
// differently: `memory_footprint_` is replaced as a whole, while the description keeps those of
// its keys that the new footprint does not mention.
void ModelReportStore::update_mf(json memory_footprint) {
    if (!memory_footprint.is_object()) throw TypeError("the memory footprint is not a map");
    // A missing, null, zero or empty "io" is filled in from the known buffer sizes. With the
    // inputs inside the activations and 1000 bytes of outputs it becomes [0, 1000]. contains() has
    // to come first, because operator[] would insert the missing key.
    const bool empty_io = !memory_footprint.contains("io") || memory_footprint["io"].is_null() ||
                          (memory_footprint["io"].is_number() && memory_footprint["io"].get<double>() == 0) ||
                          (memory_footprint["io"].is_array() && memory_footprint["io"].empty());
    if (empty_io)
        memory_footprint["io"] = json::array({_c_allocate_io.first ? 0 : _c_ram_io_size.first,
                                              _c_allocate_io.second ? 0 : _c_ram_io_size.second});
    if (c_graph_desc_) {
        json& mf = c_graph_desc_->get_dict()["memory_footprint"];
        if (!mf.is_object()) mf = json::object();
        for (auto it = memory_footprint.begin(); it != memory_footprint.end(); ++it) mf[it.key()] = it.value();
    }
    memory_footprint_ = std::move(memory_footprint);
}

CModelReportDesc& ModelReportStore::desc() const {
    if (!c_graph_desc_) throw RuntimeError("the model report store has no C-graph description yet");
    return *c_graph_desc_;
}

const json& ModelReportStore::get_input_details() const { return desc().get_input_details(); }
const json& ModelReportStore::get_output_details() const { return desc().get_output_details(); }

// Needs the C ids that update() stored. The position `k` in "layers" is taken as the C id, and an
// entry made of several C layers sums their figures: 0.5 ms at 10% and 0.25 ms at 5% give 0.75 ms
// and 15%. Positions that no entry holds are passed over. The figures are added to what the entry
// already has.
void ModelReportStore::set_perf(const json& exec_time) {
    desc().set_perf(exec_time);
    if (!exec_time.contains("layers")) throw KeyError("'layers'");
    const json& layers = exec_time.at("layers");
    if (layers.is_null() || layers.empty()) return;
    for (std::size_t k = 0; k < layers.size(); ++k) {
        for (auto& e : graph_desc_) {
            if (std::find(e.c_id.begin(), e.c_id.end(), static_cast<long long>(k)) == e.c_id.end()) continue;
            const json& rec = layers.at(k);
            if (!rec.contains("duration_ms")) throw KeyError("'duration_ms'");
            if (!rec.contains("percentage")) throw KeyError("'percentage'");
            e.perf[0] += rec.at("duration_ms").get<double>();
            e.perf[1] += rec.at("percentage").get<double>();
        }
    }
}

// `matches` is both input and output: the errors of the network's outputs are appended to the
// caller's list, which becomes an array if it was null. Every element has the form [[m_id, c_id],
// error]. With neither outputs nor matches nothing changes, not even the error name.
void ModelReportStore::set_errors(const json& outs, json& matches, const std::optional<std::string>& err_name) {
    const bool no_outs = outs.is_null() || outs.empty();
    const bool no_matches = matches.is_null() || matches.empty();
    if (no_outs && no_matches) return;
    if (matches.is_null()) matches = json::array();
    if (!no_outs) {
        const json& details = get_output_details();
        if (details.size() != outs.size())
            logger_->warning(fmt::format("W: Number of reported outputs is not compatible: {} instead {}",
                                         outs.size(), details.size()));
        // Only the outputs that have an error are paired; the others are left without one.
        const std::size_t n = std::min(details.size(), outs.size());
        // A differing number of outputs is only logged, and the loop then stops at the shorter
        // list.
        for (std::size_t k = 0; k < n; ++k) {
            const json& d = details.at(k);
            const json& m_ids = d.at("m_ids");
            const json& c_ids = d.at("c_ids");
            // An output no layer computes (a network left with no layers hands its input on):
            // its error stands for no layer.
            if (m_ids.empty() || c_ids.empty()) {
                logger_->info(fmt::format("Output #{} is computed by no layer: its error is not given to a layer",
                                          k + 1));
                continue;
            }
            // An output may list several layers, and its error goes to the last of them. With
            // m_ids [4, 5], c_ids [7, 8] and an error of 0.01, the appended match is [[5, 8],
            // 0.01].
            matches.push_back(json::array({json::array({m_ids.back(), c_ids.back()}), outs.at(k)}));
        }
    }
    // An empty name leaves the current one, which heads the error column in
    // print_complexity_table().
    if (err_name && !err_name->empty()) _c_err_name = *err_name;
    for (const auto& match : matches) {
        if (!match.is_array() || match.size() != 2 || !match[0].is_array() || match[0].size() != 2)
            throw ValueError("a match is not a pair ((m_id, c_id), error)");
        const json& ids = match[0];
        const json& e = match[1];
        // A null error means there is nothing to report for this pair, so the entry keeps whatever
        // it had.
        if (e.is_null()) continue;
        for (auto& entry : graph_desc_) {
            if (entry.m_id != ids[0].get<long long>()) continue;
            // Both ids have to agree. The model id can repeat across merged models, and the C id
            // tells those entries apart. If several matches reach one entry the last error stays,
            // while `_c_err_max` keeps the largest value seen.
            if (std::find(entry.c_id.begin(), entry.c_id.end(), ids[1].get<long long>()) == entry.c_id.end()) continue;
            entry.c_err = e.get<double>();
            _c_err_max = std::max(_c_err_max, *entry.c_err);
        }
    }
}

json ModelReportStore::get_dict_report() const {
    json d = json::object();
    std::string words;
    // Element 0 is left out and the rest are joined with single spaces, so ["x", "a", "b"] gives
    // "a b".
    for (std::size_t i = 1; i < context_.cli_parameters.size(); ++i)
        words += (i > 1 ? " " : "") + context_.cli_parameters[i];
    d["cli_parameters"] = words;
    d["model_n_params"] = _model_n_params;
    d["model_size"] = _model_size;
    d["hash"] = _model_hash;
    d["model_files"] = context_.get_option("general.model", json());
    d["model_type"] = context_.get_option("general.type", json());
    d["model_name"] = _model_name;
    d["strategy"] = _c_strategy;
    d["compression"] = _c_compression;
    d["_allocate_inputs"] = context_.get_option("memory.allocate_inputs", json());
    d["_allocate_outputs"] = context_.get_option("memory.allocate_outputs", json());
    d["inputs"] = _model_inputs;
    d["outputs"] = _model_outputs;
    d["date_time"] = _c_date_time;
    d["name"] = context_.get_option("general.name", json());
    d["tools_api_version"] = _tools_api_version;
    d["tools_version"] = _zutorek_version;
    d["report_version"] = JSON_REPORT_VERSION;
    d["error"] = context_.error;
    // The type varies: the text of the last error if there is one, otherwise an empty list.
    d["error_str"] = context_.error_str.empty() ? json::array() : json(context_.error_str.back());
    std::string cmd;
    const json c = context_.get_option("general.command", json());
    cmd = c.is_string() ? c.get<std::string>() : c.dump();
    // The parameter is an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold for text outside ASCII.
    std::transform(cmd.begin(), cmd.end(), cmd.begin(), [](unsigned char ch) { return std::tolower(ch); });
    d["exec_cmd"] = cmd;
    d["exec_duration"] = 0.0;
    // Before update() the report ends here: the keys set below, "layers" among them, are then
    // absent rather than empty.
    if (!c_graph_desc_) return d;

    json layers = json::array();
    // Looking up each layer through the index avoids scanning all C arrays every time. It stays
    // valid here because nothing below changes the description.
    const CModelReportDesc::ArrayIndex arrays(*c_graph_desc_);
    for (const auto& e : graph_desc_) {
        json rec = json::object();
        rec["name"] = e.name;
        rec["id"] = e.m_id;
        // Ids repeat across merged models: there the record also names its model's position.
        if (e.model) rec["model"] = *e.model;
        rec["c_id"] = e.c_id;
        rec["type"] = e.type;
        rec["original"] = e.original;
        rec["inputs"] = e.previous;
        json extras = json::object();
        extras["n_macc"] = e.n_macc;
        extras["n_params"] = e.n_params;
        extras["psize"] = e.params_size;
        extras["rom_size"] = e.c_size;
        // The lookup relies on the C array being named after the layer: for a layer "x" it finds
        // "x_output" or "x_output_array". A layer without such an array, for example one merged
        // away in the C code, has no "rom_output" key.
        if (const json* arr = arrays.find(e.name + "_output")) {
            json shape = arr->at("tensors").at(0).at("shape");
            // Moves the first dimension to the end: [1, 24, 24, 8] becomes [24, 24, 8, 1]. A shape
            // with one dimension or none is left as it is.
            if (shape.size() > 1) {
                json rotated = json::array();
                for (std::size_t i = 1; i < shape.size(); ++i) rotated.push_back(shape[i]);
                rotated.push_back(shape[0]);
                shape = std::move(rotated);
            }
            json out = json::object();
            out["c_size"] = arr->at("c_size_in_byte");
            out["shape"] = std::move(shape);
            // The double braces build an object with the single key "format"; with one pair of
            // braces the text and the type would not be nested under "fmt" as a list of key-value
            // pairs.
            out["fmt"] = {{"format", arr->at("c_type")}};
            extras["rom_output"] = std::move(out);
        }
        rec["extras"] = std::move(extras);
        layers.push_back(std::move(rec));
    }
    d["layers"] = std::move(layers);
    d["rom_n_macc"] = _c_n_macc;
    d["code_size"] = _code_size;
    d["rom_size"] = _c_size;
    d["ram_size"] = _c_ram_size;
    d["ram_io_size"] = json::array({_c_ram_io_size.first, _c_ram_io_size.second});
    auto io = [](const json& details) {
        json list = json::array();
        for (const auto& t : details) {
            json r = json::object();
            r["c_type"] = t.at("array").at("c_type");
            r["c_size"] = t.at("array").at("c_size_in_byte");
            r["name"] = t.at("name");
            list.push_back(std::move(r));
        }
        return list;
    };
    d["rom_inputs"] = io(c_graph_desc_->get_input_details());
    d["rom_outputs"] = io(c_graph_desc_->get_output_details());
    d["rom_heap_inspector"] = 2048;
    d["rom_cfact"] = 1.0;
    return d;
}

void ModelReportStore::update(c_info::CInfoData& c_info_obj) {
    // Replaces any earlier description, so references obtained before through desc(),
    // get_input_details() or get_output_details() are no longer valid. It has to come first, since
    // everything below reads from it.
    c_graph_desc_ = std::make_unique<CModelReportDesc>(context_, &c_info_obj);
    // From here on, the names of the inputs and outputs are those of the C graph instead of the
    // layer names the constructor collected.
    _model_inputs.clear();
    for (const auto& t : get_input_details()) _model_inputs.push_back(t.at("name").get<std::string>());
    _model_outputs.clear();
    for (const auto& t : get_output_details()) _model_outputs.push_back(t.at("name").get<std::string>());
    json& d = c_graph_desc_->get_dict();
    // Turns a missing key into a KeyError with the quoted key, instead of the JSON library's own
    // exception.
    auto need = [](const json& obj, const char* key) -> const json& {
        if (!obj.contains(key)) throw KeyError(fmt::format("'{}'", key));
        return obj.at(key);
    };
    _model_name = need(d, "model_name").get<std::string>();
    _model_hash = need(d, "model_signature").get<std::string>();
    logger_->debug("Update the model description with the c-graph...");
    // A second update describes the same C model again: the C side of the entries is
    // rebuilt rather than appended to, so the figures are not doubled.
    for (auto& e : graph_desc_) {
        e.c_id.clear();
        e.c_type.clear();
        e.c_size = 0;
        e.c_n_macc = 0;
    }
    int unlinked = 0;
    // In a merge, a C layer belongs to the entry of its own model with its id: its graph node's model.
    std::map<std::string, std::string> node_of;  // C layer name -> graph node name
    // Needed only in a merge. Without a solution the map stays empty, and the C layer's name is
    // then looked up directly as a graph node name.
    if (!model_of_layer_.empty() && ir_ && ir_->get_solution())
        for (const c_conf::ScheduledLayer& s : c_conf::scheduled_layers(ir_->get_solution()->get_c_config()))
            if (s.layer && s.layer->is_object() && s.layer->contains("layer_name") && s.layer->contains("name") &&
                s.layer->at("layer_name").is_string() && s.layer->at("name").is_string())
                node_of.emplace(s.layer->at("layer_name").get<std::string>(), s.layer->at("name").get<std::string>());
    const json& c_layers = need(d, "c_layers");
    // Runs parallel to `c_layers`: the model each C layer belongs to, empty while unknown or when
    // there is no merge.
    std::vector<std::optional<std::size_t>> c_model(c_layers.size());
    if (!model_of_layer_.empty()) {
        for (std::size_t i = 0; i < c_layers.size(); ++i) {
            const std::string name = need(c_layers[i], "name").get<std::string>();
            const auto n = node_of.find(name);
            if (const auto m = model_of_layer_.find(n == node_of.end() ? name : n->second); m != model_of_layer_.end())
                c_model[i] = m->second;
        }
        // A C layer the merge added for a model's layer (a flatten in front of a dense layer, say)
        // goes with the nearest C layer of the same id whose model is known, the next first.
        const std::vector<std::optional<std::size_t>> known = c_model;
        // Neighbours are read from the copy `known`, so a model filled in here never serves as
        // evidence for the next layer. With i = 2 the positions are tried in the order 3, 1, 4, 0.
        for (std::size_t i = 0; i < c_layers.size(); ++i) {
            if (known[i]) continue;
            const long long id = need(c_layers[i], "m_id").get<long long>();
            // `i - k` is unsigned and wraps to a huge number once k exceeds i; the test `j <
            // c_layers.size()` rejects that value, so it must stay ahead of the accesses to
            // `known[j]` and `c_layers[j]`. If no neighbour fits, the model stays unknown.
            for (std::size_t k = 1; k < c_layers.size() && !c_model[i]; ++k)
                for (const std::size_t j : {i + k, i - k})
                    if (j < c_layers.size() && known[j] && need(c_layers[j], "m_id").get<long long>() == id) {
                        c_model[i] = known[j];
                        break;
                    }
        }
    }
    const CModelReportDesc::ArrayIndex arrays(*c_graph_desc_);
    for (std::size_t i = 0; i < c_layers.size(); ++i) {
        const json& c = c_layers[i];
        const std::string name = need(c, "name").get<std::string>();
        const long long c_m_id = need(c, "m_id").get<long long>();
        ModelLayerEntry* entry = nullptr;
        // Searched only when the model is known. Two empty optionals compare equal, so without
        // this condition an unknown model would match entries that have no model.
        if (c_model[i])
            for (auto& e : graph_desc_)
                if (e.m_id == c_m_id && e.model == c_model[i]) {
                    entry = &e;
                    break;
                }
        // Falls back to the first entry with this id. Outside a merge this is the normal path.
        if (!entry) entry = _get_m_layer_from_id(c_m_id).second;
        if (!entry) {
            // A C layer without an entry is only counted and logged. Its macc and size reach no
            // entry, so the entries can add up to less than the totals set further down, which
            // come from the C graph and its pools.
            logger_->debug(fmt::format("No model layer/op found for c_name=\"{}\" (m_id={}, c_id={}, c_type={})", name,
                                       need(c, "m_id").get<long long>(), need(c, "c_id").get<long long>(),
                                       need(c, "layer_type").get<std::string>()));
            ++unlinked;
            continue;
        }
        // `c_id` and `c_type` grow by one element together for each linked C layer, and
        // print_imported_model() shows them side by side.
        entry->c_id.push_back(need(c, "c_id").get<long long>());
        std::string marker;
        // Adds one "[o]" for each tensor that is an output of the network. The underscore is
        // always there: a type "dense" becomes "dense_[o]" for a final layer and "dense_" for an
        // inner one.
        for (const auto& out : need(need(c, "tensors"), "outputs")) {
            const json* arr = arrays.find(out.get<std::string>());
            if (!arr) throw KeyError(fmt::format("no C array named '{}'", out.get<std::string>()));
            if (arr->contains("io_type") && arr->at("io_type") == "output") marker += "[o]";
        }
        // Several C layers can stand for one model layer, so the figures are summed: C layers of
        // 100 and 20 macc give the entry 120.
        entry->c_n_macc += need(c, "macc").get<long long>();
        entry->c_size += need(c, "rom").get<long long>();
        entry->c_type.push_back(need(c, "layer_type").get<std::string>() + "_" + marker);
    }
    long long in_bytes = 0, out_bytes = 0;
    for (const auto& t : get_input_details()) in_bytes += t.at("array").at("c_size_in_byte").get<long long>();
    for (const auto& t : get_output_details()) out_bytes += t.at("array").at("c_size_in_byte").get<long long>();
    // Buffers placed inside the activations are already part of that pool's size and count as zero
    // here.
    if (_c_allocate_io.first) in_bytes = 0;
    if (_c_allocate_io.second) out_bytes = 0;
    _c_ram_io_size = {in_bytes, out_bytes};
    // The largest entry sets the scale of the bars in print_complexity_table().
    for (const auto& e : graph_desc_) {
        _c_n_macc_max = std::max(_c_n_macc_max, e.c_n_macc);
        _c_size_max = std::max(_c_size_max, e.c_size);
    }
    _c_date_time = c_info_obj.environment.get_generated_time().is_string()
                       ? c_info_obj.environment.get_generated_time().get<std::string>()
                       : c_info_obj.environment.get_generated_time().dump();
    // Checked before front(), which is undefined on an empty vector; the same goes for the graphs
    // below.
    if (c_info_obj.environment.tools.empty()) throw IndexError("list index out of range");
    _tools_api_version = c_info_obj.environment.tools.front().version();
    _zutorek_version = c_info_obj.environment.tools.front().version();
    if (c_info_obj.graphs.empty()) throw IndexError("list index out of range");
    // The total macc is taken from the first C graph and the two sizes from the memory pools, not
    // from the entries, so unlinked C layers are included.
    _c_n_macc = c_info_obj.graphs.front().get_macc();
    _c_ram_size = c_graph_desc_->activations().size();
    _c_size = c_graph_desc_->weights().size();
    logger_->debug(fmt::format("Number of c-layer not linked with a m-layer: {}", unlinked));
    // Comes last because it needs the pool and buffer sizes set above. "io" is given as a
    // two-element list, so update_mf() keeps it as it is and copies the whole footprint into the
    // new description.
    json mf = json::object();
    mf["series"] = "generic";
    mf["weights"] = _c_size;
    mf["activations"] = _c_ram_size;
    mf["io"] = json::array({_c_ram_io_size.first, _c_ram_io_size.second});
    update_mf(std::move(mf));
}

namespace {
// Strings are taken as they are, since dump() would put quotes around them. Null and booleans are
// written as None, True and False.
std::string cell_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}
}  // namespace

void ModelReportStore::_add_options(TableWriter& table) const {
    auto opt = [&](const char* key) { return context_.get_option(key, json()); };
    auto row = [&](const std::string& label, const std::string& value) {
        table.add_row(std::vector<Cell>{Cell(label), Cell(":"), Cell(value)});
    };
    if (option_truthy(opt("generate.compress"))) row("compression", cell_text(opt("generate.compress")));
    json& d = desc().get_dict();
    const json objective_opt = opt("optimize.objective");
    // The table and the description both show "default" as "balanced".
    const json objective = objective_opt == "default" ? json("balanced") : objective_opt;
    // Although the method is const, it writes into the C description: compression, optimization
    // and options are set here. Since print_header() calls it, printing the header before
    // save_c_graph_desc() changes what is saved. The entry "compilation_options" must already be
    // an object.
    json& co = d["compilation_options"];
    if (!co.is_object()) throw KeyError("'compilation_options'");
    co["compression"] = opt("generate.compress");
    co["optimization"] = objective;
    if (option_truthy(opt("generate.quantization_conf"))) row("quantize", cell_text(opt("generate.quantization_conf")));
    const json pool = opt("target.memory_pool");
    std::vector<std::string> words;
    if (option_truthy(opt("memory.allocate_inputs"))) words.push_back("allocate-inputs");
    if (option_truthy(opt("memory.allocate_outputs"))) words.push_back("allocate-outputs");
    if (option_truthy(pool)) words.push_back("multi-heaps");
    if (option_truthy(opt("generate.split_params"))) words.push_back("split-weights");
    if (context_.get_internal_apis() != ApiType::LEGACY) words.push_back("use-lite-runtime");
    if (context_.get_public_apis() == ApiType::ZUTOREK) words.push_back("use-qv-ai");
    if (option_truthy(context_.get_option("generate.relocatable", false))) words.push_back("relocatable");
    if (!words.empty()) {
        std::string joined;
        for (const auto& w : words) joined += (joined.empty() ? "" : ", ") + w;
        row("options", joined);
    }
    // Stored even when the list is empty, whereas the table row appears only when there is at
    // least one word.
    co["options"] = words;
    row("optimization", cell_text(objective));
    row("target/series", context_.get_device_info().get_target());
    if (option_truthy(pool)) row("memory pool", cell_text(pool));
}

// `attr` selects the list, where anything but "input" means the outputs, and also forms the
// labels: two inputs give "input 1/2", "input 2/2" and then "inputs (total)". With a single tensor
// the total would repeat its size, so it is left out.
void ModelReportStore::_add_io_desc(TableWriter& table, const std::string& attr) const {
    const json& details = attr == "input" ? desc().get_input_details() : desc().get_output_details();
    long long total = 0;
    const std::size_t n = details.size();
    for (std::size_t i = 0; i < n; ++i) {
        total += details[i].at("array").at("c_size_in_byte").get<long long>();
        table.add_row(std::vector<Cell>{Cell(fmt::format("{} {}/{}", attr, i + 1, n)), Cell(":"),
                                        Cell(_tensor_detail_to_str(details[i]))});
    }
    if (n > 1) table.add_row(std::vector<Cell>{Cell(attr + "s (total)"), Cell(":"), Cell(gu::size_to_str(total))});
}

// The table is filled completely before it is printed, so if the C description is missing, the
// exception from desc() comes before any output.
void ModelReportStore::print_header(LoggerWriter& writer) {
    TableWriter table(0, "-");
    const json cmd = context_.get_option("general.command", json());
    std::string cmd_text = cell_text(cmd);
    std::transform(cmd_text.begin(), cmd_text.end(), cmd_text.begin(), [](unsigned char c) { return std::tolower(c); });
    table.set_title("Exec/report summary (" + cmd_text + ")");
    auto row = [&](const std::string& label, const std::string& value) {
        table.add_row(std::vector<Cell>{Cell(label), Cell(":"), Cell(value)});
    };
    if (context_.error && !context_.error_str.empty()) row("error", context_.error_str.back());
    const json models = context_.get_option("general.model", json());
    if (models.is_array())
        for (const auto& m : models) row("model file", cell_text(m));
    else if (!models.is_null())
        row("model file", cell_text(models));
    row("type", cell_text(context_.get_option("general.type", json())));
    row("c_name", cell_text(context_.get_option("general.name", json())));
    _add_options(table);
    // Under --no-workspace the folder is gone when the report is read: say so rather than name it bare.
    std::string workspace = cell_text(context_.get_option("general.workspace_dir", json()));
    const json keep_workspace = context_.get_option("general.workspace", json());
    // Only an explicit false counts; an unset option is null and does not lead to this remark.
    if (keep_workspace.is_boolean() && !keep_workspace.get<bool>())
        workspace += " (--no-workspace: a temporary folder, removed at the end)";
    else if (workspace.empty())
        workspace = "(none: folders of the run's own, removed at the end)";
    row("workspace dir", workspace);
    row("output dir", cell_text(context_.get_option("general.output_dir", json())));
    const json vo = context_.get_option("validate.valoutput", json());
    const json vi = context_.get_option("validate.valinput", json());
    if (!vi.is_null() && vi.is_array())
        for (const auto& f : vi) {
            // A file given both as validation input and output is listed once, among the outputs.
            if (option_truthy(vo) && vo.is_array() && std::find(vo.begin(), vo.end(), f) != vo.end()) continue;
            row("vinput files", cell_text(f));
        }
    if (!vo.is_null() && vo.is_array())
        for (const auto& f : vo) row("voutput files", cell_text(f));
    row("model_fmt", cell_text(desc().get_dict().value("model_fmt", json(""))));
    row("model_name", _model_name);
    row("model_hash", _model_hash);
    row("params #", model_report_store_n_d(_model_n_params) + " items (" + gu::size_to_str(_model_size, true) + ")" +
                        (_model_shared_size != 0 ? ", an array read by several layers counted once" : ""));
    table.add_separator();
    _add_io_desc(table, "input");
    _add_io_desc(table, "output");
    row("macc", model_report_store_n_d(_c_n_macc));
    // Gives an empty string for 0, "(1 segment)" for 1 and "(3 segments)" for 3.
    auto segments = [](std::size_t n) {
        return n == 0 ? std::string() : fmt::format("({} segment{})", n, n > 1 ? "s" : "");
    };
    std::string extra = segments(desc().weights().count());
    // The reference is the parameter count at four bytes each, the size of a 32-bit float model,
    // whatever types the model really stores: 1000 parameters are compared as 4000 bytes.
    const std::string diff = _diff_to_str(_c_size, _model_n_params * 4);
    row("weights (ro)", fmt::format("{} B ({}) {}{}", model_report_store_n_d(_c_size), gu::size_to_str(_c_size, true), extra,
                                    diff.empty() ? std::string() : " / " + diff + " vs float model"));
    extra = segments(desc().activations().count());
    long long io_in = _c_ram_io_size.first, io_out = _c_ram_io_size.second;
    std::vector<std::string> allocated;
    if (_c_allocate_io.first) {
        io_in = 0;
        allocated.push_back("'input'");
    }
    if (_c_allocate_io.second) {
        io_out = 0;
        allocated.push_back("'output'");
    }
    if (!allocated.empty()) {
        std::string joined;
        for (const auto& a : allocated) joined += (joined.empty() ? "" : "/") + a;
        table.add_note("(*) " + joined + " buffers are allocated in the activations buffer");
        extra += " *";
    }
    row("activations (rw)", fmt::format("{} B ({}) {}", model_report_store_n_d(_c_ram_size), gu::size_to_str(_c_ram_size, true), extra));
    // Buffers inside the activations were set to zero above so that they are not added twice. With
    // 10,000 bytes of activations that include the input and 1,000 bytes of outputs, the row reads
    // 11,000 = 10,000 + 0 + 1,000.
    const long long total_ram = _c_ram_size + io_in + io_out;
    row("ram (total)", fmt::format("{} B ({}) = {} + {} + {}", model_report_store_n_d(total_ram), gu::size_to_str(total_ram, true),
                                   model_report_store_n_d(_c_ram_size), model_report_store_n_d(io_in), model_report_store_n_d(io_out)));
    table.print_to(writer, "", true);
    desc().print_memory_pool_summary(writer);
}

void ModelReportStore::print_imported_model(LoggerWriter& writer, int indent, bool detailed) {
    (void)indent;
    TableWriter table(0, " ");
    table.set_title(fmt::format("Model name - {}", _model_name));
    std::vector<Cell> header{Cell("m_id"), Cell(detailed ? "layer (type,original)" : "layer (original)"), Cell("oshape"),
                             Cell("param/size"), Cell("macc"), Cell("connected to")};
    if (detailed) {
        header.emplace_back("|");
        header.emplace_back("c_size");
        header.emplace_back("c_macc");
        header.emplace_back("c_type");
    }
    table.set_header(header);
    // Consecutive entries with the same id form one group: the id is shown only on the first, and
    // no separator is drawn between them. The starting value keeps a separator from appearing
    // above the first row.
    std::string prev = "-1";
    for (const auto& e : graph_desc_) {
        const std::string id = entry_id(e);
        if (id != prev && prev != "-1") table.add_separator();
        std::vector<Cell> row;
        row.emplace_back(id != prev ? id : std::string());
        row.emplace_back(detailed ? fmt::format("{} ({}, {})", _truncate_str(e.name), e.type, e.original)
                                  : fmt::format("{} ({})", _truncate_str(e.name), e.original));
        std::string shapes;
        for (const auto& s : e.o_shapes) shapes += s;
        row.emplace_back(shapes);
        row.emplace_back(e.n_params != 0 ? model_report_store_n_d(e.n_params) + "/" + model_report_store_n_d(e.params_size) : std::string());
        row.emplace_back(e.n_macc != 0 ? model_report_store_n_d(e.n_macc) : std::string());
        row.emplace_back(e.previous.empty() ? std::string() : _truncate_str(e.previous.front()));
        if (detailed) {
            row.emplace_back("|");
            // A zero on the C side is still compared when the model layer has bytes, which shows
            // that its weights are gone or held elsewhere in the C model. The cell is blank only
            // if both are zero; the macc cell below follows the same rule.
            row.emplace_back(e.c_size != 0 ? _diff_to_str(e.c_size, e.params_size)
                                           : (e.params_size != 0 ? _diff_to_str(0, e.params_size) : std::string()));
            row.emplace_back(e.c_n_macc != 0 ? _diff_to_str(e.c_n_macc, e.n_macc)
                                             : (e.n_macc != 0 ? _diff_to_str(0, e.n_macc) : std::string()));
            // Types are joined with "/" and followed by the C ids: types "a_" and "b_[o]" with ids
            // 3 and 4 give "a_/b_[o][3, 4]". An entry without C layers gets no cell here.
            if (!e.c_type.empty()) {
                std::string types, ids;
                for (std::size_t i = 0; i < e.c_type.size(); ++i) types += (i ? "/" : "") + e.c_type[i];
                for (std::size_t i = 0; i < e.c_id.size(); ++i) ids += (i ? ", " : "") + std::to_string(e.c_id[i]);
                row.emplace_back(types + "[" + ids + "]");
            }
        }
        table.add_row(row);
        // The first predecessor is already in the main row. Each further one gets its own row,
        // where five blank cells push the name under "connected to".
        for (std::size_t i = 1; i < e.previous.size(); ++i) {
            std::vector<Cell> more(5, Cell(""));
            more.emplace_back(_truncate_str(e.previous[i]));
            if (detailed) more.emplace_back("|");
            table.add_row(more);
        }
        prev = id;
    }
    if (!detailed) {
        table.add_note("model: macc=" + model_report_store_n_d(_model_n_macc) + " weights=" + model_report_store_n_d(_model_size) + " activations=-- io=--");
    } else {
        // Before update() the C figures in this note have not been filled in from a C model.
        const long long io = (_c_allocate_io.first ? 0 : _c_ram_io_size.first) + (_c_allocate_io.second ? 0 : _c_ram_io_size.second);
        table.add_note("model/c-model: macc=" + model_report_store_n_d(_model_n_macc) + "/" + model_report_store_n_d(_c_n_macc) + " " +
                       _diff_to_str(_c_n_macc, _model_n_macc) + " weights=" + model_report_store_n_d(_model_size) + "/" + model_report_store_n_d(_c_size) +
                       " " + _diff_to_str(_c_size, _model_size) + " activations=--/" + model_report_store_n_d(_c_ram_size) +
                       " io=--/" + model_report_store_n_d(io));
    }
    if (_model_shared_size != 0)
        table.add_note(fmt::format("model weights count an array read by several layers once ({} B less than the "
                                   "layers' own figures add up to)",
                                   model_report_store_n_d(_model_shared_size)));
    table.print_to(writer, "....>>>");
}
// Needs update() first, since the operator details come from the C description. The duration and
// error columns appear only when at least one entry has such a figure, and the header and the rows
// test the same two flags so that their cells line up.
void ModelReportStore::print_complexity_table(LoggerWriter& writer, bool detailed) {
    desc().op_details(writer, detailed);
    const bool with_error = std::any_of(graph_desc_.begin(), graph_desc_.end(), [](const auto& e) { return e.c_err.has_value(); });
    const bool with_perf = std::any_of(graph_desc_.begin(), graph_desc_.end(), [](const auto& e) { return e.perf[0] != 0.0; });
    TableWriter table;
    const long long ram_io_size = (_c_allocate_io.first ? 0 : _c_ram_io_size.first) + (_c_allocate_io.second ? 0 : _c_ram_io_size.second);
    table.set_title("Complexity report (model)");
    std::vector<Cell> header{Cell("m_id"), Cell("name"), Cell("c_macc"), Cell("c_rom"), Cell("c_id")};
    if (with_perf) header.emplace_back("c_dur");
    if (with_error) header.emplace_back(_c_err_name);
    table.set_header(header);
    for (const auto& e : graph_desc_) {
        // A layer that no C layer was linked to has no C figures to show.
        if (e.c_id.empty()) continue;
        std::vector<Cell> row{Cell(entry_id(e)), Cell(_truncate_str(e.name, 40)),
                              Cell(h_bar_to_str(static_cast<double>(e.c_n_macc), static_cast<double>(_c_n_macc_max),
                                                static_cast<double>(_c_n_macc), 15)),
                              Cell(h_bar_to_str(static_cast<double>(e.c_size), static_cast<double>(_c_size_max),
                                                static_cast<double>(_c_size), 15))};
        std::string ids = "[";
        for (std::size_t i = 0; i < e.c_id.size(); ++i) ids += (i ? ", " : "") + std::to_string(e.c_id[i]);
        row.emplace_back(ids + "]");
        // Formatted in two steps so that the percent sign is part of the padded text: 5.25 first
        // becomes a text like "5.2%" and is then right-aligned to six characters.
        if (with_perf) row.emplace_back(fmt::format("{:>6}", fmt::format("{:.1f}%", e.perf[1])));
        if (with_error) {
            std::string cell;
            if (e.c_err) {
                cell = fmt::format("{:.8e}", *e.c_err);
                // Marks the largest error. The exact comparison of doubles works because
                // `_c_err_max` is a plain copy of one of the stored errors; entries that tie are
                // all marked.
                if (_c_err_max == *e.c_err) cell += " *";
            }
            row.emplace_back(cell);
        }
        table.add_row(row);
    }
    table.add_note("macc=" + model_report_store_n_d(_c_n_macc) + " weights=" + model_report_store_n_d(_c_size) + " act=" + model_report_store_n_d(_c_ram_size) +
                   " ram_io=" + model_report_store_n_d(ram_io_size));
    table.print_to(writer, "");
}

void ModelReportStore::print_c_graph_desc(LoggerWriter& writer, int) { desc().summary(writer); }
void ModelReportStore::save_c_graph_desc(const std::filesystem::path& f_path) { desc().save(f_path); }

}  // namespace corvane
