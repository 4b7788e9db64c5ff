/*
 * Turns a deployment-info document and the model file into the entries of the network description
 * and, when this run generated nothing itself, registers the C files found beside the document.
 * _exec loads and checks the document, lets description_entries build the entries, compares model
 * signatures and reads the model's own formats with the reader for its type; only after that does
 * it write to the solution's C configuration. description_entries indexes the buffers by id and
 * calls read_side once for the inputs and once for the outputs, and read_side turns each tensor's
 * buffer into a format through buffer_format. The search for the generated sources comes last, so
 * a failure there leaves the configuration already filled.
 */
#include "passes/frontend/c_info_importer.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/keras/keras_file.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "passes/frontend/keras/keras_model_walk.hpp"
#include "passes/backend/validation/io_data.hpp"
#include "irs/objects/c_conf_layout.hpp"
#include "utilities/c_info/c_info_data.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// A value that is no string, such as a bare true, gives an empty path. _has_to_be_executed only
// asks whether the option is truthy, so _exec has to refuse the empty path itself.
std::string option_path(const Context& context) {
    const json v = context.get_option("validate.val_from_json", json());
    return v.is_string() ? v.get<std::string>() : std::string();
}

// A buffer's element format as the deployment info names it ("s8", "u16", "float32", "bool"),
// with its scales and zero points: quantised when both are given.
std::optional<AIFormat> buffer_format(const json& buffer) {
    // One branch is a temporary, so the conditional yields a copy in both cases, and the const
    // reference keeps it alive to the end of the scope. The same form is used throughout the file
    // to read a member that may be absent as null.
    const json& name = buffer.contains("format") ? buffer.at("format") : json();
    if (!name.is_string()) return std::nullopt;
    const std::string f = name.get<std::string>();
    AIFormatType type;
    std::string bits;
    if (f == "bool") return AIFormat(AIFormatType::BOOL, 8);
    // The width is what follows the prefix: "float32" leaves "32", "s8" leaves "8". A bare "float"
    // or "s" leaves nothing and is refused below.
    if (f.rfind("float", 0) == 0) {
        type = AIFormatType::FLOAT;
        bits = f.substr(5);
    } else if (!f.empty() && (f[0] == 's' || f[0] == 'u')) {
        type = f[0] == 's' ? AIFormatType::SIGNED : AIFormatType::UNSIGNED;
        bits = f.substr(1);
    } else {
        return std::nullopt;
    }
    // At most two digits get through, so stoi can neither overflow nor meet a sign or a stray
    // letter; "s128" already fails here.
    if (bits.empty() || bits.size() > 2 || !std::all_of(bits.begin(), bits.end(), ::isdigit)) return std::nullopt;
    const int size = std::stoi(bits);
    // Two digits still allow 0 and 65 to 99, which are refused here.
    if (size < 1 || size > 64) return std::nullopt;
    std::vector<double> scales;
    std::vector<AIZeroPoint> zeros;
    // An absent or null member leaves its list empty and is no error, while a member of another
    // type than array makes the whole format unreadable. The first letter of the key tells the two
    // apart inside the loop.
    for (const char* key : {"scale", "zero_point"}) {
        const json& v = buffer.contains(key) ? buffer.at(key) : json();
        if (v.is_null()) continue;
        if (!v.is_array()) return std::nullopt;
        for (const json& x : v) {
            if (!x.is_number()) return std::nullopt;
            // Zero points keep their kind: an integer in the document is stored as an integer and
            // anything else as a double. Scales are doubles either way.
            if (key[0] == 's')
                scales.push_back(x.get<double>());
            else if (x.is_number_integer())
                zeros.emplace_back(x.get<std::int64_t>());
            else
                zeros.emplace_back(x.get<double>());
        }
    }
    // Quantisation needs both lists. With scales [0.5] and no zero point, "s8" becomes a plain
    // signed 8-bit format.
    if (scales.empty() || zeros.empty()) return AIFormat(type, size);
    // Scales and zero points pair up by position, so two scales with one zero point are refused;
    // the single zero point is not spread over both.
    if (scales.size() != zeros.size()) return std::nullopt;
    return AIFormat(type, size, std::move(scales), std::move(zeros), AIQuantizerType::UNIFORM);
}

// Parallel lists for one side of the network: entry k of each belongs to the k-th tensor of the
// document's list. They start as empty arrays because a default json value is null.
struct Side {
    json names = json::array(), shapes = json::array(), formats = json::array();
    json model_shapes = json::array(), code_shapes = json::array(), records = json::array();
};

// Builds all lists of a side in one pass and throws at the first fault, so a Side that is returned
// is complete and holds at least one tensor. The buffer pointers are only read during the call.
Side read_side(const json& graph, const char* member, const std::map<long long, const json*>& buffers,
               const std::string& file) {
    // Builds the exception without throwing it, so that each place of use keeps a visible throw.
    const auto bad = [&](const std::string& why) {
        return ValParamError(fmt::format("{}: the deployment info {}", file, why));
    };
    const json& list = graph.contains(member) ? graph.at(member) : json();
    if (!list.is_array() || list.empty()) throw bad(fmt::format("has no graphs[0].{} list", member));
    Side side;
    for (std::size_t k = 0; k < list.size(); ++k) {
        const json& io = list[k];
        const std::string at = fmt::format("graphs[0].{}[{}]", member, k);
        if (!io.is_object()) throw bad(at + " is no object");
        if (!io.contains("name") || !io.at("name").is_string() || io.at("name").get<std::string>().empty())
            throw bad(at + " has no name");
        const json& sizes = io.contains("shape") ? io.at("shape") : json();
        const json& axes = io.contains("c_shape_map") ? io.at("c_shape_map") : json();
        if (!sizes.is_array() || !axes.is_array() || sizes.size() != axes.size())
            throw bad(at + " has no shape whose sizes match its axes (c_shape_map)");
        // The per-sample shape, filled while the axes are checked. Sizes 1, 28, 28, 3 whose first
        // axis is BATCH leave 28, 28, 3; the full sizes stay in shape_record.
        json sample = json::array();
        ShapeMap seen;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const auto axis = axes[i].is_string() ? ai_enum_from_name<AIShapeMap>(axes[i].get<std::string>())
                                                  : std::nullopt;
            // Each axis may occur once, since the sizes are told apart by axis and not by
            // position. The lookup gives nullopt for an unknown name, and an entry that is no
            // string is treated the same way.
            if (!axis || std::find(seen.begin(), seen.end(), *axis) != seen.end())
                throw bad(fmt::format("{} has an unknown or repeated axis {}", at, axes[i].dump()));
            seen.push_back(*axis);
            // Zero passes, a negative size does not. A size written as 3.0 is refused too, because
            // the JSON library holds it as a floating-point number.
            if (!sizes[i].is_number_integer() || sizes[i].get<std::int64_t>() < 0)
                throw bad(fmt::format("{} has a size that is no whole number: {}", at, sizes[i].dump()));
            // One sample as the generated code takes it: no batch axis.
            if (*axis != AIShapeMap::BATCH && *axis != AIShapeMap::CH_IN) sample.push_back(sizes[i]);
        }
        const json& id = io.contains("buffer") ? io.at("buffer") : json();
        // The end iterator stands for both failures, an id that is no integer and an id that is
        // not in the list, so one test covers them.
        const auto buffer = id.is_number_integer() ? buffers.find(id.get<long long>()) : buffers.end();
        if (buffer == buffers.end()) throw bad(fmt::format("{} names no buffer of the \"buffers\" list", at));
        const std::optional<AIFormat> format = buffer_format(*buffer->second);
        if (!format)
            throw bad(fmt::format("{}: buffer {} has no readable format (format, scale, zero_point)", at,
                                  id.get<long long>()));
        const json shape_record = {{"shape", sizes}, {"axes", axes}};
        const json format_record = c_conf::format_record(*format);
        // Only the last axis decides: axes ending in "CH" are flagged channel last, and all
        // others, an empty list included, channel first.
        const bool channel_last = !axes.empty() && axes.back() == "CH";
        side.names.push_back(io.at("name"));
        side.shapes.push_back(std::move(sample));
        side.formats.push_back(format_record);
        // The generated code keeps the model's layout at its edges: both views are the model's.
        side.model_shapes.push_back(shape_record);
        // The same record goes into both views, so model and code shapes agree entry by entry. If
        // the code's layout ever differed from the model's, this is the line that would have to
        // change.
        side.code_shapes.push_back(shape_record);
        side.records.push_back({{"name", io.at("name")},
                                {"fmt", format_record},
                                {"flags", channel_last ? "QVAI_FLAG_CHANNEL_LAST" : "QVAI_FLAG_CHANNEL_FIRST"},
                                {"dl_shape", shape_record}});
    }
    return side;
}

// A TFLite model's own I/O formats, from the model file.
std::pair<json, json> tflite_model_formats(const Context& context, const std::string& model_file) {
    const TfliteModelPtr model = TfliteModel::load(model_file);
    const tflite::SubGraph& sub = model->subgraph();
    const TfliteHelper helper;
    std::pair<json, json> out{json::array(), json::array()};
    for (auto [indices, list] : {std::pair{sub.inputs(), &out.first}, {sub.outputs(), &out.second}}) {
        // An absent FlatBuffers vector reads as null and leaves its list empty. The count check in
        // _exec then refuses the model, because read_side never returns a side without tensors.
        if (indices == nullptr) continue;
        for (const std::int32_t index : *indices) {
            const AIFormatPtr f = helper.to_ir_format(context, &model->tensor(index));
            if (!f) throw ValueError(fmt::format("{}: I/O tensor {} has no format", model_file, index));
            list->push_back(c_conf::format_record(*f));
        }
    }
    return out;
}

// An ONNX model's I/O formats as its importer gives them: float16 and float64 tensors are
// computed in float32, and an integer input or output that the code holds in the same type
// keeps the code's scale and zero point (the importer takes those from the quantising nodes
// next to it; the graph's tensor types carry none). `code_in` and `code_out` are the
// deployment info's format records.
std::pair<json, json> onnx_model_formats(const std::string& model_file, const json& code_in, const json& code_out) {
    const std::shared_ptr<OnnxModel> model = OnnxModel::load(model_file);
    const onnx::GraphProto& g = model->graph();
    // ONNX allows an initializer to be listed among the graph inputs as well. Such an input is a
    // stored weight that nobody feeds, so the input loop below has to leave it out.
    std::set<std::string> constants;
    for (const onnx::TensorProto& t : g.initializer()) constants.insert(t.name());
    const auto format_of = [&](const onnx::ValueInfoProto& v, const json& code) {
        // Protobuf returns a default instance for a message that is not set, so elem_type can be
        // read before has_tensor_type is tested; it is UNDEFINED in that case.
        const std::int32_t elem = v.type().tensor_type().elem_type();
        if (!v.type().has_tensor_type() || elem == onnx::TensorProto::UNDEFINED)
            throw ValueError(fmt::format("{}: graph I/O '{}' is no typed tensor", model_file, v.name()));
        const bool real = elem == onnx::TensorProto::FLOAT || elem == onnx::TensorProto::DOUBLE ||
                          elem == onnx::TensorProto::FLOAT16;
        const AIFormat own = real ? *AIFormat::get_default_float32()
                                  : AIFormat::build_from_numpy(onnx_elem_dtype(elem, "graph I/O '" + v.name() + "'"));
        // The code's record is taken only when its numpy type equals the model's. An int8 tensor
        // held as "s8" with scale 0.5 keeps that scale, while one held as "u8" gets the plain
        // format of its own type. A null record, passed when the code lists fewer tensors, falls
        // through as well.
        if (!real && code.is_object() && IOData::format_from_record(code).get_numpy_format() == own.get_numpy_format())
            return code;
        return c_conf::format_record(own);
    };
    std::pair<json, json> out{json::array(), json::array()};
    std::size_t k = 0;
    // k counts the fed inputs only. With inputs x, w, y and w an initializer, y is compared with
    // code_in[1]; counting w would pair it with the wrong record.
    for (const onnx::ValueInfoProto& v : g.input()) {
        if (constants.contains(v.name())) continue;
        out.first.push_back(format_of(v, k < code_in.size() ? code_in[k] : json()));
        ++k;
    }
    k = 0;
    for (const onnx::ValueInfoProto& v : g.output()) {
        // An index beyond the code's list passes null and does not throw, so a differing number of
        // outputs is reported by the count check in _exec, with both counts.
        out.second.push_back(format_of(v, k < code_out.size() ? code_out[k] : json()));
        ++k;
    }
    return out;
}

// A Keras model's I/O formats: float32 each, the only type its importer takes (it refuses
// other dtypes); the counts are the model's inputs and outputs.
std::pair<json, json> keras_model_formats(const std::string& model_file) {
    const KerasModelGraph graph = walk_keras_model(read_keras_file(model_file).config);
    const json real = c_conf::format_record(*AIFormat::get_default_float32());
    std::pair<json, json> out{json::array(), json::array()};
    // Inputs are counted by layer class and outputs by the graph's output list. Since every record
    // is the same, only the counts carry information, and _exec compares them with the document.
    for (const KerasLayerNode& node : graph.layers)
        if (node.class_name == "InputLayer") out.first.push_back(real);
    for (std::size_t k = 0; k < graph.outputs.size(); ++k) out.second.push_back(real);
    return out;
}

}  // namespace

// Works on the document alone and touches no run state, so a throw leaves nothing half done. Only
// graphs[0] is read; further graphs are ignored.
json CINFOImporter::description_entries(const json& document, const std::string& file) {
    const auto bad = [&](const std::string& why) {
        return ValParamError(fmt::format("{}: the deployment info {}", file, why));
    };
    if (!document.is_object()) throw bad("is no JSON object");
    const json& graphs = document.contains("graphs") ? document.at("graphs") : json();
    if (!graphs.is_array() || graphs.empty() || !graphs[0].is_object()) throw bad("holds no graph (\"graphs\")");
    const json& graph = graphs[0];
    const json& name = graph.contains("name") ? graph.at("name") : json();
    const std::string net = name.is_string() ? name.get<std::string>() : std::string();
    // The name becomes file names and C identifiers.
    const bool identifier = !net.empty() && !std::isdigit(static_cast<unsigned char>(net[0])) &&
                            std::all_of(net.begin(), net.end(), [](unsigned char ch) { return std::isalnum(ch) || ch == '_'; });
    if (!identifier) throw bad(fmt::format("names no network that is a C identifier (graphs[0].name {})", name.dump()));
    // The pointers lead into `list` below, a local copy of the document's member, and hold only
    // until this function returns. `list` must therefore stay unchanged and in scope until both
    // read_side calls are done.
    std::map<long long, const json*> buffers;
    const json& list = document.contains("buffers") ? document.at("buffers") : json();
    if (!list.is_array()) throw bad("has no \"buffers\" list");
    // Entries without an integer id are passed over, and for a repeated id emplace keeps the
    // first. A skipped buffer matters only if an input or output names it, which read_side then
    // reports.
    for (const json& b : list)
        if (b.is_object() && b.contains("id") && b.at("id").is_number_integer())
            buffers.emplace(b.at("id").get<long long>(), &b);
    const Side in = read_side(graph, "original_inputs", buffers, file);
    const Side out = read_side(graph, "original_outputs", buffers, file);
    json entries;
    // Three parallel lists in a fixed order: names, per-sample shapes, formats. _exec relies on
    // it, taking the tensor count from position 0 and the formats from position 2.
    entries["json_c_net_in"] = json::array({in.names, in.shapes, in.formats});
    entries["json_c_net_out"] = json::array({out.names, out.shapes, out.formats});
    entries["m_in_ai_shapes"] = in.model_shapes;
    entries["in_ai_shapes"] = in.code_shapes;
    entries["m_out_ai_shapes"] = out.model_shapes;
    entries["out_ai_shapes"] = out.code_shapes;
    // The C layers in run order, each with the model operator whose output it gives: the last
    // of the operators it implements.
    json layers = json::array();
    const json& nodes = graph.contains("nodes") ? graph.at("nodes") : json();
    // Unlike the inputs and outputs, the nodes are optional: a missing list gives no layers, and a
    // node without a name is skipped.
    if (nodes.is_array())
        for (const json& n : nodes) {
            if (!n.is_object() || !n.contains("name") || !n.at("name").is_string()) continue;
            long long model_id = -1;
            if (n.contains("original_nodes") && n.at("original_nodes").is_array())
                for (const json& o : n.at("original_nodes")) {
                    const std::string t = o.is_string() ? o.get<std::string>() : std::string();
                    // At most nine digits reach stoll, so it cannot overflow; other strings are
                    // ignored. The last operator is found as the greatest number and not by
                    // position: "3", "7", "5" give 7, and no usable entry leaves -1.
                    if (!t.empty() && t.size() < 10 && std::all_of(t.begin(), t.end(), ::isdigit))
                        model_id = std::max(model_id, std::stoll(t));
                }
            layers.push_back({{"layer_name", n.at("name").get<std::string>() + "_layer"}, {"model_id", model_id}});
        }
    entries["json_c_layers"] = std::move(layers);
    entries["net_name"] = name;
    entries["c_net_in"] = in.records;
    entries["c_net_out"] = out.records;
    return entries;
}

// A directory that cannot be opened gives an empty result and no exception, which _exec reports as
// a missing model. For the net "network", network.c and network_data.c are taken, while main.c and
// network_test.c are not.
std::vector<std::string> CINFOImporter::model_sources(const fs::path& dir, const std::string& net) {
    std::vector<std::string> out;
    std::error_code ec;
    // increment(ec) is used because ++ would throw on a read error; here the loop ends and what
    // was found so far is returned.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".c" || !it->is_regular_file(ec)) continue;
        const std::string stem = p.stem().string();
        // The writers' files; an application's own main or inputs file is no part of the model.
        if (stem == net || stem == net + "_data" || stem == net + "_data_params" || stem == net + "_lite" ||
            stem.rfind(net + "_custom_layers", 0) == 0)
            out.push_back(p.string());
    }
    // Directory iteration has no defined order; sorting gives the same list of sources on each
    // run.
    std::sort(out.begin(), out.end());
    return out;
}

bool CINFOImporter::_has_to_be_executed() {
    const Context& c = *_context;
    return c.get_command() == Command::VALIDATE && option_truthy(c.get_option("validate.val_from_json", json()));
}

AIPassOutcome CINFOImporter::_exec() {
    Context& c = *_context;
    const std::string file = option_path(c);
    if (file.empty()) throw ValParamError("--val-json: the deployment-info file is no path");
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) throw ValParamError(fmt::format("{}: no such deployment-info file", file));
    json document;
    try {
        document = gu::load_json(file);
        // The records every later reader of the document relies on.
        (void)c_info::CInfoData::from_json(document);
    } catch (const ValueError& e) {
        throw ValParamError(fmt::format("{}: not a readable deployment-info file ({})", file, e.str()));
    } catch (const OSError& e) {
        throw ValParamError(fmt::format("{}: not a readable deployment-info file ({})", file, e.str()));
    }
    _logger->info(fmt::format("\nReading the generated model's description from {}", file));
    // Validates the whole description before anything of the run is changed.
    json entries = description_entries(document, file);
    const std::string net = entries.at("net_name").get<std::string>();

    // The model file the reference runs must be the one the model was generated from.
    if (c.input_files.empty()) throw ValParamError("validation from a deployment-info file needs the model (-m)");
    const std::string& model_file = c.input_files.front();
    // Each level is tested before the next at(), which would throw on a missing key. Any gap on
    // the way to the signature leaves `wanted` null.
    const json& tools = document.contains("environment") && document.at("environment").is_object() &&
                                document.at("environment").contains("tools")
                            ? document.at("environment").at("tools")
                            : json();
    const json& wanted = tools.is_array() && !tools.empty() && tools[0].is_object() && tools[0].contains("input_model") &&
                                 tools[0].at("input_model").is_object() &&
                                 tools[0].at("input_model").contains("signature")
                             ? tools[0].at("input_model").at("signature")
                             : json();
    const json given = gu::get_model_desc(c.input_files).value("signature", json());
    // The signatures are compared only when both are strings, so a document that carries none is
    // accepted without this check.
    if (wanted.is_string() && given.is_string() && wanted != given)
        throw ValParamError(fmt::format("{} was generated from another model than {} (model signature {}, not {})",
                                        file, model_file, wanted.get<std::string>(), given.get<std::string>()));

    json& conf = _solution->get_c_config();
    // The model's formats; a run that could not import the model has no other source of them.
    if (c.net_type != "tflite" && c.net_type != "onnx" && c.net_type != "keras")
        throw NotImplementedError(fmt::format(
            "validation from a deployment-info file of a model of type '{}': its importer is not built, so the "
            "model's own I/O formats are unknown",
            c.net_type));
    // The type test above leaves three cases, so the last branch is TFLite. Only the ONNX reader
    // needs the code's formats, because it may take over their scales.
    auto [m_in, m_out] = c.net_type == "onnx"    ? onnx_model_formats(model_file, entries.at("json_c_net_in").at(2),
                                                                      entries.at("json_c_net_out").at(2))
                         : c.net_type == "keras" ? keras_model_formats(model_file)
                                                 : tflite_model_formats(c, model_file);
    // The formats are matched to the document's tensors by position alone, so unequal counts have
    // to stop the run before the lists are stored.
    if (m_in.size() != entries.at("json_c_net_in").at(0).size() ||
        m_out.size() != entries.at("json_c_net_out").at(0).size())
        throw ValParamError(fmt::format("{} describes {} input(s) and {} output(s), {} has {} and {}", file,
                                        entries.at("json_c_net_in").at(0).size(),
                                        entries.at("json_c_net_out").at(0).size(), model_file, m_in.size(),
                                        m_out.size()));

    // A run that generated the model itself keeps its own network name and I/O records.
    const bool generated_here = conf.contains("net_name") && conf.at("net_name").is_string();
    // generated_here has to be settled before this loop, because the loop may write net_name
    // itself and the test would then hold for every run.
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const bool stand_in = it.key() == "net_name" || it.key() == "c_net_in" || it.key() == "c_net_out" ||
                              it.key() == "json_c_layers";
        if (!stand_in || !generated_here) conf[it.key()] = it.value();
    }
    conf["m_in_fmts"] = m_in;
    conf["m_out_fmts"] = m_out;
    conf["m_out_puhenirs"] = m_out;
    if (generated_here) return AIPassOutcome::SUCCESS;

    // The generated files lie where `generate` put the deployment info.
    const fs::path dir = fs::path(file).parent_path().empty() ? fs::path(".") : fs::path(file).parent_path();
    // A bare file name such as info.json has an empty parent path, for which the current directory
    // is searched.
    const std::vector<std::string> sources = model_sources(dir, net);
    if (sources.empty() || !fs::exists(dir / (net + ".h")))
        throw ValParamError(fmt::format("{}: the generated model {} is not beside it ({}.c and {}.h in {})", file, net,
                                        net, net, dir.string()));
    for (const std::string& s : sources) _report->append_generated_file(s);
    // The report patches and writes its own copy of the deployment info, never the user's file.
    if (!fs::equivalent(file, _report->json_file, ec)) {
        // equivalent also gives false, with ec set, when the report's file does not exist yet, so
        // the first copy is made here. When both paths lead to one file, nothing is written.
        const fs::path parent = fs::path(_report->json_file).parent_path();
        if (!parent.empty()) gu::create_directory(parent.string());
        gu::save_to_json(document, _report->json_file, 2);
        _report->written_c_info(document);
    }
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
