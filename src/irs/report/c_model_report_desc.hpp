// The description of the generated C graph: one ordered dictionary (tool and model identity,
// operation count, weight and activation pools, C arrays, C layers, memory pools) and the
// details of the model's input and output tensors.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/report/pool_buffers.hpp"

namespace corvane {

class Context;
class Logger;
class LoggerWriter;
namespace c_info {
class CInfoData;
class OldSchoolCInfoAdapter;
}

class CModelReportDesc {
public:
    using json = nlohmann::ordered_json;

    // Builds the description from the deployment info; without one it stays empty.
    CModelReportDesc(Context& context, c_info::CInfoData* c_info_obj);

    // The dictionary itself; "activations" and "weights" are held as pool views (below) and
    // show as their serialised maps in `save`.
    json& get_dict() { return c_graph_; }
    const json& get_dict() const { return c_graph_; }
    PoolBuffers& activations();
    PoolBuffers& weights();

    // Writes the dictionary as JSON, the weight pools' C data emptied. KeyError "'weights'"
    // for a description never built.
    void save(const std::filesystem::path& f_path);
    std::size_t get_c_layer_n() const;
    // First C-array record whose name matches (a record "x_array" matches "x" and "x_array").
    const json* get_array(const std::string& name) const;
    // The C array `get_array` finds for each name, its errors included, for a loop that looks up
    // every layer's arrays (a scan per name is quadratic on long graphs). The arrays are read at
    // the first lookup; valid while "c_arrays" is unchanged.
    class ArrayIndex {
    public:
        explicit ArrayIndex(const CModelReportDesc& desc) : desc_(desc) {}
        const json* find(const std::string& name) const;

    private:
        const CModelReportDesc& desc_;
        mutable bool built_ = false;
        // By name: the position of the first array of that name and the array. Names ending
        // in "_array" answer to the name with or without it, the others only to the name.
        mutable std::unordered_map<std::string_view, std::pair<std::size_t, const json*>> suffixed_, plain_;
        // The first array whose name the scan cannot read: lookups reaching it fail as there.
        mutable std::size_t bad_at_ = 0;
        mutable std::exception_ptr bad_;
    };
    json get_arrays(const std::string& mem_pool = "weights") const;

    const json& get_input_details() const { return input_details_; }
    const json& get_output_details() const { return output_details_; }

    // Text tables, through `writer`.
    void print_op_details(LoggerWriter& writer, bool detailed = false) const;
    void op_details(LoggerWriter& writer, bool detailed = false) const { print_op_details(writer, detailed); }
    void print_header(LoggerWriter& writer);
    void print_arrays(LoggerWriter& writer) const;
    void print_layers(LoggerWriter& writer) const;
    void summary(LoggerWriter& writer) {
        print_header(writer);
        print_arrays(writer);
        print_layers(writer);
    }
    void print_memory_pool_summary(LoggerWriter& writer);

    // The run-time figures of one run of the generated model.
    void set_perf(const json& exec_time);

    void build(c_info::CInfoData* c_info_obj);
    const json* _get_array_of_tensor(const std::string& tens_name) const;
    const json* _get_c_layer(const std::string& layer_name) const;
    std::optional<json> _get_tensor_info(const std::string& tens_name) const;
    // The first C array holding each tensor name and that tensor's record, as
    // `_get_array_of_tensor` finds them. Built once for the loops that look up every layer's
    // tensors (a scan per name is quadratic on long graphs); valid while "c_arrays" is unchanged.
    using TensorIndex = std::unordered_map<std::string_view, std::pair<const json*, const json*>>;
    TensorIndex _tensor_index() const;
    std::optional<json> _get_tensor_info(const std::string& tens_name, const TensorIndex& index) const;
    std::vector<const json*> _get_c_layers_of_tensor(const std::string& tens_name,
                                                     const std::string& chain = "") const;

    // For the store's tests and for the build: sets the parts directly.
    void set_pools(PoolBuffers activations, PoolBuffers weights);
    void set_io_details(json inputs, json outputs) {
        input_details_ = std::move(inputs);
        output_details_ = std::move(outputs);
    }

private:
    long long _create_array(long long c_idx, const json& arr, const c_info::OldSchoolCInfoAdapter& adapter);
    void _create_layer(const json& doc, const c_info::OldSchoolCInfoAdapter& adapter);
    void _finalize();
    void _build_io_details();
    bool _checking_weights(long long w_top);
    bool _checking_activations();
    void _sanity_coherency_check(long long w_top);

    json c_graph_ = json::object();
    Context& context_;
    json input_details_ = json::array();
    json output_details_ = json::array();
    c_info::CInfoData* c_info_ = nullptr;
    Logger* logger_ = nullptr;
    std::optional<PoolBuffers> activations_;
    std::optional<PoolBuffers> weights_;
};

}  // namespace corvane
