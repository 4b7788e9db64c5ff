// The plain records of the deployment-info file: every keyed field is a JSON value passed
// through unchanged, read and written through the record's key table (c_info_keys.hpp).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "utilities/c_info/key_table.hpp"

namespace corvane::c_info {

class EpochNode;

// Declares the reading side of a plain record: from a mutable document (json_data refers to
// the object read) or from a constant one (json_data is a copy).
#define CORVANE_C_INFO_PARSE(Record)                \
    static Record parse_dict(Json& d) {             \
        Record r;                                   \
        r.fill(d);                                  \
        return r;                                   \
    }                                               \
    static Record parse_dict(const Json& d) {       \
        Record r;                                   \
        r.fill_copy(d);                             \
        return r;                                   \
    }                                               \
    Json to_json() const { return lut().serialize_generic_object(*this); }

// One buffer (C array) of the generated model. `format` is the lower-case format name of the
// array ("float32", "s8", "u8", "s16", "bool", "lut_4_float32" ...).
class Buffer : public JsonRecord {
public:
    Buffer();
    CORVANE_C_INFO_PARSE(Buffer)
    static const KeyTable& json_lut();
    const Json& buffer_id() const { return field("buffer_id"); }
    const Json& name() const { return field("name"); }
    const Json& format() const { return field("format"); }
};

// One edge of a graph: start and end node ids and the buffer it carries (0 or null: none).
class GraphEdge : public JsonRecord {
public:
    GraphEdge();
    CORVANE_C_INFO_PARSE(GraphEdge)
    static const KeyTable& json_lut();

    struct ResolvableData {
        Json start_id;
        Json end_id;
        Json buffer_id;
    };
    ResolvableData get_resolvable_data() const {
        return {field("start_id"), field("end_id"), field("buffer_id")};
    }
    void set_resolvable_data(const EpochNode* start, const EpochNode* end, const Buffer* buffer) {
        start_node = start;
        end_node = end;
        this->buffer = buffer;
    }

    const EpochNode* start_node = nullptr;
    const EpochNode* end_node = nullptr;
    const Buffer* buffer = nullptr;
};

// One original input or output of the model.
class OriginalIO : public JsonRecord {
public:
    OriginalIO();
    CORVANE_C_INFO_PARSE(OriginalIO)
    static const KeyTable& json_lut();
};

// An execution time. Read from null it stays null and is written back as null.
class ExecTime : public JsonRecord {
public:
    ExecTime();
    static ExecTime parse_dict(const Json& d);
    Json to_json() const { return is_null_ ? Json() : lut().serialize_generic_object(*this); }
    static const KeyTable& json_lut();
    bool is_null() const { return is_null_; }

    // A measured execution from named values (duration_ms, cycles, cycles_by_macc,
    // init_time_ms, install_time_ms, percent_of_inference_time, counters, exec_layer_name), in
    // that order, a value not given null. Another name: TypeError.
    static Json get_raw_dict(const Json& named_values);

private:
    bool is_null_ = false;
};

// The model as it was given to a tool.
class InputModel : public JsonRecord {
public:
    InputModel();
    CORVANE_C_INFO_PARSE(InputModel)
    static const KeyTable& json_lut();
    const Json& name() const { return field("name"); }
    const Json& signature() const { return field("signature"); }
};

// One tool of the run, with the model it was given.
class Tool : public JsonRecord {
public:
    Tool();
    static Tool parse_dict(const Json& d);
    Json to_json() const;
    static const KeyTable& json_lut();
    const Json& name() const { return field("name"); }
    const Json& version() const { return field("version"); }
    // Short version: "major.minor" and the version text without its build suffix.
    std::pair<std::string, std::string> get_short_version() const;

    std::optional<InputModel> input_model;
};

// The generated model. Read from null it stays null and is written back as null.
class ModelDesc : public JsonRecord {
public:
    ModelDesc();
    static ModelDesc parse_dict(const Json& d);
    Json to_json() const { return is_null_ ? Json() : lut().serialize_generic_object(*this); }
    static const KeyTable& json_lut();
    bool is_null() const { return is_null_; }
    const Json& name() const;
    const Json& time() const;

private:
    bool is_null_ = false;
};

// Memory footprint of the generated code.
class Lavutin : public JsonRecord {
public:
    Lavutin();
    CORVANE_C_INFO_PARSE(Lavutin)
    static const KeyTable& json_lut();

    // The nine-member object built straight from loose values given by field name; a name that
    // is not one of the nine fields is a TypeError. Missing values are null.
    static Json get_raw_dict(const Json& named_values);
};

// Power estimate of one node.
class Likemex : public JsonRecord {
public:
    Likemex();
    CORVANE_C_INFO_PARSE(Likemex)
    static const KeyTable& json_lut();
};

// The metrics of one output of a validation run.
class ValidationMetrics : public JsonRecord {
public:
    ValidationMetrics();
    CORVANE_C_INFO_PARSE(ValidationMetrics)
    static const KeyTable& json_lut();

    // One metrics record from named values: accuracy, cosine_similarity, description, l2r,
    // mean_absolute_error, mean, nash_sutcliffe, rmse, std_dev, snr. Another name: TypeError.
    static Json get_raw_dict(const Json& named_values);
};

// One validation run: mode, device, number of batches and the metrics per output.
class ValidationRunData : public JsonRecord {
public:
    ValidationRunData();
    static ValidationRunData parse_dict(const Json& d);
    Json to_json() const;
    static const KeyTable& json_lut();

    // The validation part of this run for its error and description, with an empty metrics list.
    static Json get_raw_dict(const Json& error, const Json& error_desc);
    static std::string get_metrics_kw() { return "metrics"; }

    std::vector<ValidationMetrics> metrics;
};

}  // namespace corvane::c_info
