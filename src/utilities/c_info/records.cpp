/*
 * Gives the deployment-info records their default fields and converts them from and to JSON. Each
 * default constructor passes JsonRecord the shared key table of its type and a set of null or
 * empty defaults; parse_dict then fills such a record from a copy of the document. Tool and
 * ValidationRunData also keep nested records as typed members, which their to_json writes over the
 * generic result. The get_raw_dict functions bypass the records and build JSON objects straight
 * from loose values.
 */
#include "utilities/c_info/records.hpp"

#include <algorithm>
#include <array>
#include <regex>

#include "core/exceptions.hpp"

namespace corvane::c_info {

namespace {

// Declared fields with their defaults: every keyed field of `rows` null unless overridden.
template <std::size_t N>
Json declared_fields(const std::array<KeyRow, N>& rows, Json overrides = Json::object()) {
    // Several rows may name one field: the first adds it and later ones are skipped. An override
    // counts only when a row has that field, so a name absent from the table adds nothing.
    Json fields = Json::object();
    for (const auto& [kw, field] : rows) {
        const std::string name(field);
        if (fields.contains(name)) continue;
        fields[name] = overrides.contains(name) ? overrides[name] : Json();
    }
    return fields;
}

}  // namespace

// The table is a function-local static, built on the first call and shared by reference from then
// on. A record constructed during the static initialisation of another source file therefore still
// finds its table ready.
#define CORVANE_C_INFO_LUT(Record, Rows)        \
    const KeyTable& Record::json_lut() {         \
        static const KeyTable lut(Rows);         \
        return lut;                             \
    }

CORVANE_C_INFO_LUT(Buffer, kBufferKeys)
CORVANE_C_INFO_LUT(GraphEdge, kGraphEdgeKeys)
CORVANE_C_INFO_LUT(OriginalIO, kOriginalIOKeys)
CORVANE_C_INFO_LUT(ExecTime, kExecTimeKeys)
CORVANE_C_INFO_LUT(InputModel, kInputModelKeys)
CORVANE_C_INFO_LUT(Tool, kToolKeys)
CORVANE_C_INFO_LUT(ModelDesc, kModelDescKeys)
CORVANE_C_INFO_LUT(Lavutin, kMemoryFootprintKeys)
CORVANE_C_INFO_LUT(Likemex, kPowerEstimateKeys)
CORVANE_C_INFO_LUT(ValidationMetrics, kValidationMetricsKeys)
CORVANE_C_INFO_LUT(ValidationRunData, kValidationRunDataKeys)

Buffer::Buffer() : JsonRecord(json_lut(), declared_fields(kBufferKeys, {{"shape", Json::array()},
                                                                       {"scale", Json::array()},
                                                                       {"zero_point", Json::array()}})) {}
GraphEdge::GraphEdge() : JsonRecord(json_lut(), declared_fields(kGraphEdgeKeys)) {}
// The shape starts as an empty list, so a record made without input holds an array there instead
// of null.
OriginalIO::OriginalIO()
    : JsonRecord(json_lut(), declared_fields(kOriginalIOKeys, {{"shape", Json::array()}})) {}
ExecTime::ExecTime() : JsonRecord(json_lut(), declared_fields(kExecTimeKeys)) {}
InputModel::InputModel() : JsonRecord(json_lut(), declared_fields(kInputModelKeys)) {}
Tool::Tool() : JsonRecord(json_lut(), declared_fields(kToolKeys)) {}
ModelDesc::ModelDesc() : JsonRecord(json_lut(), declared_fields(kModelDescKeys)) {}
Likemex::Likemex() : JsonRecord(json_lut(), declared_fields(kPowerEstimateKeys)) {}
ValidationMetrics::ValidationMetrics()
    : JsonRecord(json_lut(), declared_fields(kValidationMetricsKeys)) {}
// This default is the JSON field "metrics"; the typed member `metrics` is a separate vector that
// starts empty.
ValidationRunData::ValidationRunData()
    : JsonRecord(json_lut(), declared_fields(kValidationRunDataKeys, {{"metrics", Json::array()}})) {}

// Field order of the footprint differs from its table order: series and tool chain come last.
Lavutin::Lavutin()
    : JsonRecord(json_lut(), Json{{"activations_bytes", nullptr},
                                  {"weights_bytes", nullptr},
                                  {"io_bytes", Json::array()},
                                  {"kernel_flash_bytes", nullptr},
                                  {"kernel_ram_bytes", nullptr},
                                  {"toolchain_flash_bytes", nullptr},
                                  {"toolchain_ram_bytes", nullptr},
                                  {"mcu_series", nullptr},
                                  {"toolchain", nullptr}}) {}

// Null is valid input here: it sets the flag that makes to_json return null again, while the
// fields keep their defaults. An empty object is not null and takes the normal path.
ExecTime ExecTime::parse_dict(const Json& d) {
    ExecTime t;
    if (d.is_null()) {
        t.is_null_ = true;
        t.json_data = JsonRef::copy_of(d);
        return t;
    }
    // Tested after null, so this rejects only arrays, strings, numbers and booleans, with the
    // value quoted in the message.
    if (!d.is_object()) throw ValueError("exec_time: expected an object or null, got " + d.dump());
    t.fill_copy(d);
    return t;
}

// Handles null as ExecTime does, but here the flag also makes name() and time() throw.
ModelDesc ModelDesc::parse_dict(const Json& d) {
    ModelDesc m;
    if (d.is_null()) {
        m.is_null_ = true;
        m.json_data = JsonRef::copy_of(d);
        return m;
    }
    if (!d.is_object())
        throw ValueError("generated_model: expected an object or null, got " + d.dump());
    m.fill_copy(d);
    return m;
}

// Throws for a null model, because the default field would otherwise pass for a model whose name
// is null.
const Json& ModelDesc::name() const {
    if (is_null_) throw ValueError("The deployment info describes no generated model");
    return field("name");
}

const Json& ModelDesc::time() const {
    if (is_null_) throw ValueError("The deployment info describes no generated model");
    return field("time");
}

// Unlike an execution time or a generated model, a tool may not be null: null fails the object
// test too.
Tool Tool::parse_dict(const Json& d) {
    if (!d.is_object()) throw ValueError("tools: each tool must be an object, got " + d.dump());
    Tool t;
    t.fill_copy(d);
    // The typed input model is parsed from the field already copied into the record. A null field
    // leaves the optional empty.
    const Json& im = t.field("input_model");
    if (!im.is_null()) t.input_model = InputModel::parse_dict(im);
    return t;
}

// The generic pass writes the stored field; the typed member then replaces it, so changes made to
// `input_model` after parsing reach the output. An empty optional is written as null.
Json Tool::to_json() const {
    Json out = lut().serialize_generic_object(*this);
    out[*lut().get_json_kw("input_model")] = input_model ? input_model->to_json() : Json();
    return out;
}

std::pair<std::string, std::string> Tool::get_short_version() const {
    const Json& v = version();
    if (!v.is_string()) throw ValueError("Tool " + py_repr(name()) + " has no version text");
    const std::string text = v.get<std::string>();
    // Anchored at the start, with an optional third number: "8.1.0-123" gives {"8.1", "8.1.0"},
    // "2.5" gives {"2.5", "2.5"}, and "v8.1" does not match and throws.
    static const std::regex re(R"(^(\d+)\.(\d+)(\.\d+)?)");
    std::smatch m;
    if (!std::regex_search(text, m, re))
        throw ValueError("Tool " + py_repr(name()) + ": unrecognised version \"" + text + "\"");
    return {m[1].str() + "." + m[2].str(), m[0].str()};
}

Json Lavutin::get_raw_dict(const Json& named_values) {
    static constexpr std::array<std::string_view, 9> kParams{
        "activations_bytes", "weights_bytes", "io_bytes",
        "kernel_flash_bytes", "kernel_ram_bytes", "mcu_series",
        "toolchain", "toolchain_flash_bytes", "toolchain_ram_bytes"};
    // Null stands for no values at all and yields an object of nulls.
    if (!named_values.is_null() && !named_values.is_object())
        throw TypeError("get_raw_dict() takes named values only");
    if (named_values.is_object()) {
        for (const auto& [name, value] : named_values.items()) {
            if (std::find(kParams.begin(), kParams.end(), name) == kParams.end())
                throw TypeError("get_raw_dict() got an unexpected keyword argument '" + name + "'");
        }
    }
    // Values are first stored under their JSON keys, translated from the field names the caller
    // uses.
    Json out = Json::object();
    for (std::string_view p : kParams) {
        const std::string name(p);
        const Json value = named_values.is_object() && named_values.contains(name)
                               ? named_values[name]
                               : Json();
        out[*json_lut().get_json_kw(name)] = value;
    }
    // Same member order as to_json: the table's.
    Json ordered = Json::object();
    for (const auto& [kw, field] : json_lut().rows()) ordered[kw] = out[kw];
    return ordered;
}

namespace {
// A record from named values through a keyword table {keyword, record key}.
template <std::size_t N>
Json named_record(const Json& named_values, const std::array<std::pair<std::string_view, std::string_view>, N>& table) {
    // Same argument rules as Lavutin::get_raw_dict, checked before anything is built.
    if (!named_values.is_null() && !named_values.is_object())
        throw TypeError("get_raw_dict() takes named values only");
    if (named_values.is_object()) {
        for (const auto& [name, value] : named_values.items()) {
            (void)value;
            // Names are compared with the keyword column, not the record key: "accuracy" is
            // accepted, while "acc" throws.
            if (std::none_of(table.begin(), table.end(), [&](const auto& r) { return r.first == name; }))
                throw TypeError("get_raw_dict() got an unexpected keyword argument '" + name + "'");
        }
    }
    Json out = Json::object();
    // Walks the table, not the input, so the result has every key of the table whatever the caller
    // left out.
    for (const auto& [kw, key] : table) {
        const std::string name(kw);
        out[std::string(key)] = named_values.is_object() && named_values.contains(name) ? named_values[name] : Json();
    }
    return out;
}
}  // namespace

Json ExecTime::get_raw_dict(const Json& named_values) {
    // Keyword and key agree in each row. {"cycles": 1000} gives eight members, seven of them null.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTable{{
        {"duration_ms", "duration_ms"},
        {"cycles", "cycles"},
        {"cycles_by_macc", "cycles_by_macc"},
        {"init_time_ms", "init_time_ms"},
        {"install_time_ms", "install_time_ms"},
        {"percent_of_inference_time", "percent_of_inference_time"},
        {"counters", "counters"},
        {"exec_layer_name", "exec_layer_name"},
    }};
    return named_record(named_values, kTable);
}

Json ValidationMetrics::get_raw_dict(const Json& named_values) {
    // Six keywords are shortened in the record: {"std_dev": 0.5} becomes "std": 0.5, with the
    // other nine members null.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTable{{
        {"description", "desc"},
        {"accuracy", "acc"},
        {"rmse", "rmse"},
        {"mean_absolute_error", "mae"},
        {"l2r", "l2r"},
        {"mean", "mean"},
        {"std_dev", "std"},
        {"nash_sutcliffe", "nse"},
        {"cosine_similarity", "cos"},
        {"snr", "snr"},
    }};
    return named_record(named_values, kTable);
}

// The error text goes under "description". Mode, device and batches stay null, and the metrics
// list is present but empty, ready to be appended to.
Json ValidationRunData::get_raw_dict(const Json& error, const Json& error_desc) {
    Json out = Json::object();
    out["mode"] = nullptr;
    out["device"] = nullptr;
    out["batches"] = nullptr;
    out["error"] = error;
    out["description"] = error_desc;
    out[get_metrics_kw()] = Json::array();
    return out;
}

ValidationRunData ValidationRunData::parse_dict(const Json& d) {
    ValidationRunData r;
    r.fill_copy(d);
    // Null metrics are accepted and leave the vector empty; any other value that is not an array
    // throws.
    const Json& m = r.field("metrics");
    if (!m.is_null() && !m.is_array()) throw ValueError("validation metrics must be an array");
    // One typed record per element, in document order, which is the order to_json writes them
    // back.
    if (m.is_array())
        for (const auto& e : m) r.metrics.push_back(ValidationMetrics::parse_dict(e));
    return r;
}

Json ValidationRunData::to_json() const {
    Json out = lut().serialize_generic_object(*this);
    // Rebuilt from the typed vector, so metrics read as null are written as an empty array.
    Json arr = Json::array();
    for (const auto& m : metrics) arr.push_back(m.to_json());
    out["metrics"] = std::move(arr);
    return out;
}

}  // namespace corvane::c_info
