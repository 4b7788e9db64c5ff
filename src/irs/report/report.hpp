// The run's report: what the run learns about the imported and the generated model, the
// texts, files and comments passes contribute, the execution record and the validation
// metrics; rendered as text sections, as the JSON report and into the deployment info.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/objects/ai_object.hpp"

namespace corvane {

class AIIntermediateRepresentation;
class Context;
class LoggerWriter;
class Solution;
class ModelReportStore;
namespace c_info {
class CInfoData;
}

// One computed metric of one output; the metric facility fills these.
class MetricItem {
public:
    virtual ~MetricItem() = default;
    virtual std::string name() const = 0;
    virtual std::string desc() const = 0;
    virtual bool is_custom() const { return false; }
    virtual bool is_experimental() const { return false; }
    // Text of the value for the tables.
    virtual std::string to_str() const = 0;
    // The value itself (a number, or a list for per-class values).
    virtual nlohmann::ordered_json value() const = 0;
};
using MetricItemPtr = std::shared_ptr<const MetricItem>;

// The results of one output in one comparison category.
struct OutputMetricsEntry {
    std::vector<MetricItemPtr> n_metrics;
    int idx = 0;
    std::string desc;
    std::vector<std::string> notes;
    nlohmann::ordered_json stats = nlohmann::ordered_json::object();
};
// Categories in insertion order ("c-model", "model", "x-cross").
using MetricCategories = std::vector<std::pair<std::string, std::vector<OutputMetricsEntry>>>;

// Per-output errors and per-feature matches ([[m_id, c_id], error-or-null]) of one metric.
struct FeatureErrors {
    std::string cat;
    nlohmann::ordered_json outs = nlohmann::ordered_json::array();
    std::optional<nlohmann::ordered_json> matches;  // nullopt: no value
    std::string metric;
};

// What a metrics pass hands to set_metrics.
struct MetricsInput {
    std::optional<nlohmann::ordered_json> n_samples;  // required
    nlohmann::ordered_json mode;
    std::optional<MetricCategories> cats;
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();  // further keys, kept
};

// The validation records of the report.
struct ReportMetrics {
    std::optional<FeatureErrors> features;
    std::optional<nlohmann::ordered_json> n_samples;
    nlohmann::ordered_json mode;
    std::optional<MetricCategories> cats;
    std::optional<std::vector<std::string>> c_outputs;
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

struct GlobalValError {
    double value = -1.0;
    std::optional<std::string> metric;
    long long idx = -1;
    std::optional<std::string> cat;
};

class Report : public AIObject {
public:
    using json = nlohmann::ordered_json;

    Report(Context& context, Solution& solution);
    ~Report() override;

    // "<output_dir>/<name>_c_info.json", or "_c_info_valid.json" for validate.
    std::string json_file;

    // The deployment info, loaded from json_file on first use and kept.
    c_info::CInfoData& c_info_obj();
    bool has_c_info_obj() const { return c_info_obj_ != nullptr; }
    // The document just written to json_file: the first use takes it as the file reads back
    // instead of parsing the file again (a large model's takes long to parse).
    void written_c_info(json document);

    int get_detailed_level() const;
    // AssertionError "Already Built" on a second call.
    void build(AIIntermediateRepresentation& ai_intermediate_representation);
    void update();

    void set_metrics(MetricsInput metrics);
    void set_ood_info(json ood_info) { ood_info_ = std::move(ood_info); }
    void set_features_metrics(json outs, std::optional<json> matches, const std::string& metric,
                              const std::string& cat);
    void set_final_val_error(const std::string& cat, const std::string& metric, long long idx, double val);

    void print_sections(LoggerWriter& writer, const std::vector<std::string>& sec_desc = {"full"},
                        int detailed_level = 0);
    void print_sections(LoggerWriter& writer, const std::string& sec_desc, int detailed_level = 0) {
        print_sections(writer, std::vector<std::string>{sec_desc}, detailed_level);
    }
    void save_c_graph_desc(const std::string& f_name);
    json get_input_details() const;
    json get_output_details() const;
    void _print_metrics(LoggerWriter* writer);
    void _print_ood(LoggerWriter* writer);
    json get_dict_report() const;

    // Text records: a value that is not a text is ignored.
    void append_validation_report(const json& buff);
    void append_execution_report(const json& buff, std::optional<json> exec_time = std::nullopt);
    void append_generation_report(const json& buff);
    const std::string& generation_report() const { return generation_report_; }
    void append_generated_file(std::string filename) { generated_files_.push_back(std::move(filename)); }
    void update_memory_footprint(json memory_footprint);
    void append_comment(const json& comment, const std::function<void(const std::string&)>& writer = {});
    void set_ozmirn_rt(bool value) { is_ozmirn_runtime_ = value; }
    // The run option the pass factory sets when it builds the lists.
    static constexpr const char* kOzmirnRtOption = "report.ozmirn_rt";
    ModelReportStore* get_c_graph_store() const { return graph_desc_store_.get(); }

    void update_c_info();

    const std::string& validation_report() const { return validation_report_; }
    const std::vector<std::string>& generated_files() const { return generated_files_; }
    const std::string& execution_report() const { return execution_report_; }
    const json& execution_report_dict() const { return execution_report_dict_; }
    const ReportMetrics& metrics() const { return metrics_; }
    const GlobalValError& global_val() const { return global_val_; }
    const std::optional<json>& ood_info() const { return ood_info_; }
    const std::vector<std::string>& comments() const { return comments_; }
    // The flag given to set_ozmirn_rt; until then the run option (exactly true).
    bool is_ozmirn_rt() const;

    json to_ir(const json& builder = json()) const;

    Context& context() const { return context_; }
    Solution& solution() const { return solution_; }

private:
    Context& context_;
    Solution& solution_;
    std::unique_ptr<ModelReportStore> graph_desc_store_;
    GlobalValError global_val_;
    std::unique_ptr<c_info::CInfoData> c_info_obj_;
    std::optional<std::pair<std::string, json>> written_c_info_;  // the file's path and document
    std::string validation_report_;
    std::string execution_report_;
    json execution_report_dict_ = json::object();
    std::string generation_report_;
    std::vector<std::string> generated_files_;
    ReportMetrics metrics_;
    std::vector<std::string> comments_;
    std::optional<json> ood_info_;
    std::optional<bool> is_ozmirn_runtime_;
};

}  // namespace corvane
