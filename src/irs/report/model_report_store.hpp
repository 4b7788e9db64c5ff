// What the reports say about the imported model and the C model generated from it: model
// facts, one ModelLayerEntry per model layer, and the C-side figures later steps attach.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/report/c_model_report_desc.hpp"

namespace corvane {

class AIGraph;
class AIIntermediateRepresentation;
class Context;
class Logger;
class LoggerWriter;
class TableWriter;
namespace c_info {
class CInfoData;
}

struct ModelLayerEntry {
    std::string name;
    std::string type;
    std::string original;
    long long m_id = 0;
    std::vector<std::string> previous;
    std::vector<std::string> next;
    std::vector<std::string> o_shapes;
    long long n_params = 0;
    long long params_size = 0;
    long long n_macc = 0;
    std::vector<long long> c_id;
    double perf[2] = {0.0, 0.0};
    long long c_size = 0;
    long long c_n_macc = 0;
    std::vector<std::string> c_type;
    std::optional<double> c_err;
    // In a merge, the position of the model the layer comes from (ids repeat across models).
    std::optional<std::size_t> model;

    // The entry as a map with the keys in their fixed order ("c_err" last, when present).
    nlohmann::ordered_json to_json() const;
};

class ModelReportStore {
public:
    using json = nlohmann::ordered_json;

    explicit ModelReportStore(AIIntermediateRepresentation& ai_intermediate_representation);
    ~ModelReportStore();

    // (index, entry) of the first entry with this model id; (-1, nullptr) when none has it.
    std::pair<long long, ModelLayerEntry*> _get_m_layer_from_id(long long m_id);
    void update_mf(json memory_footprint);
    const std::optional<json>& get_memory_footprint() const { return memory_footprint_; }
    // The C-graph description's tensor details; RuntimeError before `update`.
    const json& get_input_details() const;
    const json& get_output_details() const;

    void update(c_info::CInfoData& c_info_obj);
    void set_perf(const json& exec_time);
    // `matches`: list of [[m_id, c_id], error-or-null]; it grows by one match per output.
    void set_errors(const json& outs, json& matches, const std::optional<std::string>& err_name = std::nullopt);

    json get_dict_report() const;
    void _add_options(TableWriter& table) const;
    void _add_io_desc(TableWriter& table, const std::string& attr) const;
    void print_header(LoggerWriter& writer);
    void print_imported_model(LoggerWriter& writer, int indent = 0, bool detailed = false);
    void print_complexity_table(LoggerWriter& writer, bool detailed = false);
    void print_c_graph_desc(LoggerWriter& writer, int indent = 0);
    void save_c_graph_desc(const std::filesystem::path& f_path);

    const std::vector<ModelLayerEntry>& graph_desc() const { return graph_desc_; }
    std::vector<ModelLayerEntry>& graph_desc() { return graph_desc_; }
    CModelReportDesc* c_graph_desc() { return c_graph_desc_.get(); }
    // Attaches a description made elsewhere (tests, and `update`).
    void set_c_graph_desc(std::unique_ptr<CModelReportDesc> desc) { c_graph_desc_ = std::move(desc); }

    // Model side.
    std::string _model_name;
    std::string _model_hash;
    long long _model_n_params = 0;
    long long _model_size = 0;
    // Bytes of arrays read by several layers that the totals count once (the rows count each layer's own).
    long long _model_shared_size = 0;
    long long _model_n_macc = 0;
    std::vector<std::string> _model_inputs;
    std::vector<std::string> _model_outputs;
    // C side.
    json _tools_api_version;
    json _zutorek_version;
    double _c_err_max = -1.0;
    std::string _c_err_name;
    long long _c_n_macc = 0;
    long long _code_size = 0;
    long long _c_size = 0;
    std::string _c_strategy;
    long long _c_ram_size = 0;
    std::pair<long long, long long> _c_ram_io_size{0, 0};
    std::pair<bool, bool> _c_allocate_io{false, false};
    json _c_compression = json::array();
    std::string _c_date_time;
    long long _c_n_macc_max = 0;
    long long _c_size_max = 0;

    Context& context() const { return context_; }
    Logger& logger() const { return *logger_; }

private:
    CModelReportDesc& desc() const;

    AIGraph* graph_ = nullptr;
    AIIntermediateRepresentation* ir_ = nullptr;
    // In a merge, each graph layer's model by the layer's name.
    std::map<std::string, std::size_t> model_of_layer_;
    Context& context_;
    Logger* logger_ = nullptr;
    std::unique_ptr<CModelReportDesc> c_graph_desc_;
    std::vector<ModelLayerEntry> graph_desc_;
    std::optional<json> memory_footprint_;
};

}  // namespace corvane
