// The L2 relative error of every output of the generated C model against the reference run of
// the original model, handed to the report as the run's feature metrics ("l2r0", "x-cross").
// With per-layer data of both runs, the C layers are paired with the reference layers (by TFLite
// operator id for TFLite models, else by nearest distance or by the reference positions the C
// layers carry) and every pair's error is reported too; one above the expected error makes the
// command return 1.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "passes/ai_pass.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

class AIGraph;
class Context;
class CustomLayersInformation;
class Logger;

// The output comparisons the single-model and the merged-model passes share.
// ||c - r|| / (||c|| + eps32) per output pair (NaN and infinities read as 0, booleans as 0/1).
// AssertionError for lists of different lengths or a pair of different shapes.
std::vector<float> l2r_output_errors(const std::vector<NdArray>& outputs, const std::vector<NdArray>& c_outputs,
                                     Logger* logger);
// Where a reference output and its C output differ in type (an output forced to another data
// type), both become the real values of their quantised codes: the C side by its output tensor's
// format, the reference by the model's original output format when "generate.outputs_type" is set
// (else the C one). Only the first `count` pairs; same-type pairs stay as they are.
void as_real_values_where_types_differ(std::vector<NdArray>& refs, std::vector<NdArray>& c_outputs, const AIGraph* graph,
                                       const Context& context, std::size_t count);
// A board ("validate.mode" naming the target) that hands its outputs over in reverse order:
// reversed when every reversed shape matches (and the given order does not). Whether it did.
bool fix_c_output_order(const std::vector<NdArray>& m_outputs, std::vector<NdArray>& c_outputs, const Context& context,
                        Logger* logger);
// Whether a run has outputs to compare: the model is executed (no "validate.no_exec_model"),
// not dry ("env._DRY_RUN"), complete (by `custom`, when given), and has a reference run (a
// "generate.quantization_conf" run has one only with "validate.details" PER_LAYER_WITH_DATA).
bool l2r_has_outputs_to_compare(const Context& context, const CustomLayersInformation* custom);

class L2RComputer final : public AIPass {
public:
    L2RComputer() : AIPass(AIPassType::VESULITH) {}

    // sqrt(sum(t^2)) of a float32 view of `t`, the squares summed in double so that no integer
    // type overflows.
    static float _magnitude(const NdArray& t);
    // ||c - r|| / (||c|| + eps32) per output (NaN and infinities read as 0, booleans as 0/1).
    // AssertionError for lists of different lengths or a pair of different shapes.
    std::vector<float> _output_errors(const std::vector<NdArray>& outputs, const std::vector<NdArray>& c_outputs) const;
    // sqrt(mean((r - c)^2)) per pair, float32 (a NaN stays NaN).
    static std::vector<float> _rmse(const std::vector<NdArray>& values, const std::vector<NdArray>& c_values);
    // A board that hands its outputs over in reverse order: reversed when every reversed shape
    // matches (and the given order does not). Whether it reversed them.
    bool _fix_c_output_order(const std::vector<NdArray>& m_outputs, std::vector<NdArray>& c_outputs) const;

    // A per-layer pairing: ids of the reference and of the C result (as each routine defines
    // them) and their error, none where no error was computed. `max_lsb`: the largest
    // |reference - C| of integer first arrays, where both are integer.
    struct LayerMatch {
        std::int64_t ref_id = 0;
        std::int64_t c_id = 0;
        std::optional<double> error;
        std::optional<std::int64_t> max_lsb;
        bool operator==(const LayerMatch&) const = default;
    };
    struct LayerMatching {
        std::vector<LayerMatch> matches;
        std::map<std::int64_t, std::vector<NdArray>> m_internal;
        std::map<std::int64_t, std::vector<NdArray>> c_internal;
    };
    // A C layer's result: the reference position or TFLite id it carries, and its arrays.
    struct CFeature {
        std::int64_t id = -1;
        std::vector<NdArray> arrays;
    };

    // Nearest same-shape reference per C feature; each reference keeps its nearest C feature.
    // Pairs (C label, C position), sorted. NaN distances are ignored.
    LayerMatching _match_features(const std::vector<NdArray>& features, const std::vector<CFeature>& c_features) const;
    // C layers paired with reference layers from the positions they carry: pairs (reference
    // position, C position), sorted.
    std::vector<LayerMatch> _l2_error_by_layer(const std::vector<NdArray>& f_s, const std::vector<CFeature>& c_fs,
                                               bool verbose = true) const;
    // TFLite models: reference entries by operator id (nullopt: no data for that operator), C
    // records by the id they carry; pairs (id, C position) with the mean L2 relative error of the
    // layer's arrays. A layer that cannot be compared is logged as failed and skipped.
    LayerMatching _tflite_l2_error_by_layer(const std::vector<std::optional<std::vector<NdArray>>>& f_s,
                                            const std::vector<CFeature>& c_fs) const;
    // _tflite_l2_error_by_layer for a caller that is no L2RComputer (the merged-model pass): its
    // messages in `log`, its options read from `ctx`.
    static LayerMatching tflite_layer_errors(const std::vector<std::optional<std::vector<NdArray>>>& f_s,
                                             const std::vector<CFeature>& c_fs, Logger& log, const Context& ctx);
    // The per-layer threshold: the largest of the numbers joined by '|' or '_', 0.01 without.
    static double feature_threshold(const nlohmann::ordered_json& expected_error);
    static constexpr double kErrorThreshold = 0.01;
    // ONNX: an integer C layer (its name in `c_names`) held against real values is turned into the
    // real values of its output array's format (the graph's layer the C description `conf` renders
    // it from), and its reference into the values that format holds.
    static void onnx_real_values(std::vector<NdArray>& features, std::vector<CFeature>& c_fs,
                                 const std::vector<std::string>& c_names, AIGraph* graph,
                                 const nlohmann::ordered_json& conf, Logger* log);


protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;

private:
    std::vector<LayerMatch> _feature_phase(const std::vector<NdArray>& features, const std::vector<NdArray>& c_features);
    std::vector<std::string> c_layer_names_;
};

}  // namespace corvane
