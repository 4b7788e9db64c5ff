// Base of the model importer passes: the pass that reads a trained model and builds the
// network graph every later pass works on. A run imports its single model into the container's
// network (made here when the container has none), or, when models are merged ("generate.merge"
// or "generate.ood"), every model this importer accepts into a network of its own.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "passes/ai_pass.hpp"

namespace corvane {

class AIFormat;
class AIGraph;
class AILayer;
class InvalidModelError;
struct MergeModelObject;

class Importer : public AIPass {
public:
    using FormatPtr = std::shared_ptr<const AIFormat>;
    using FormatAssignment = std::pair<std::map<std::string, FormatPtr>, std::vector<FormatPtr>>;

    // The first `param_count` formats named "param_0".. and the formats left over.
    static FormatAssignment _map_fmt_params(std::size_t param_count, const std::vector<FormatPtr>& p_fmts);
    // An import routine for an operator that yields no layer: a new empty list.
    template <class... Args>
    static std::vector<std::shared_ptr<AILayer>> _build_hesevex(Args&&...) {
        return {};
    }
    // `layer_name`, or it + "_TYPE_NAME" as often as needed to be unused in `assigned`.
    static std::string _deduplicate_name(std::string layer_name, const std::set<std::string>& assigned);
    // Whether this importer reads the model file: by its suffix (exact, case-sensitive).
    bool _check_compatibility(const std::string& model_path) const;
    // Whether this importer reads a model held in memory: by its class name.
    bool _check_compatibility(const MergeModelObject& model) const;

    // The layers by name, which hold every layer made, also those later passes take out of the
    // graph (a folded constant's values): emptied.
    void release_working_state() override { _name_to_ai_layer.emplace(); }

    // The maps the concrete importer fills while it builds a graph.
    const std::optional<std::map<std::string, std::shared_ptr<AILayer>>>& name_to_ai_layer() const {
        return _name_to_ai_layer;
    }
    const std::map<std::string, std::pair<std::string, int>>& tensor_to_layer_index() const {
        return _tensor_to_layer_index;
    }

protected:
    explicit Importer(AIPassType this_type);

    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    AIPassOutcome _exec() override;
    // Fills `graph` with the model of `input_files` (its first entry is the model file).
    virtual void _parse(const std::vector<std::string>& input_files, AIGraph& graph) = 0;
    // Fills `graph` with a model held in memory (one `_check_compatibility` accepted).
    virtual void _parse(const MergeModelObject& model, AIGraph& graph);
    // Imports every model of the merge information this importer accepts.
    void merge_importer();
    // Whether the run imports with this importer: in a merged run, a merged model file `is_ours`
    // accepts, a model held in memory of one of `class_names`, or a first input file `is_ours`
    // accepts; else the run's network type is `net_type`.
    bool _runs_on(bool (*is_ours)(const std::string&), std::initializer_list<std::string_view> class_names,
                  std::string_view net_type) const;
    // From a handler of `e`: rethrows it as it is when its text names `file` already or it is of a
    // derived class (their texts are the user's to read as they are); else InvalidModelError
    // "<file>: <its text>".
    [[noreturn]] static void _rethrow_naming(const InvalidModelError& e, const std::string& file);

    std::optional<std::map<std::string, std::shared_ptr<AILayer>>> _name_to_ai_layer;
    std::map<std::string, std::pair<std::string, int>> _tensor_to_layer_index;
};

}  // namespace corvane
