// The tool's pass factory: for every command and kind of target, which pass classes run and in
// which order. It runs nothing itself; its base builds and runs the lists.
#pragma once

#include "irs/base/context.hpp"
#include "passes/ai_pass_factory.hpp"

namespace corvane {

class AiPassFactoryQvmAI : public AIPassFactory {
public:
    explicit AiPassFactoryQvmAI(const Context& context);

    // The complete list of each command. They log the scheduled-passes line at debug level.
    PassList get_analyze_passes(AIIntermediateRepresentation& ai_intermediate_representation);
    PassList get_generate_passes(AIIntermediateRepresentation& ai_intermediate_representation);
    PassList get_validate_passes(AIIntermediateRepresentation& ai_intermediate_representation);
    PassList get_export_qkeras_passes(AIIntermediateRepresentation& _ai_intermediate_representation);
    PassList get_export_onnx_passes(AIIntermediateRepresentation& _ai_intermediate_representation);
    PassList get_nulisad_passes(AIIntermediateRepresentation& ai_intermediate_representation);

    // Sub-lists; they read no option and log nothing.
    PassList _get_optimization_passes(bool export_onnx = false, bool only_onnx_export_opt = false) const;
    PassList _get_import_passes() const;
    PassList _get_common_passes(bool export_onnx = false, bool only_onnx_export_opt = false) const;
    PassList _get_analyze_passes(bool export_onnx = false, bool only_onnx_export_opt = false) const;
    PassList _get_code_gen_passes_val_on_host() const;
    PassList _get_code_gen_passes() const;
    PassList _get_generate_passes(bool export_onnx = false, bool only_onnx_export_opt = false,
                                  bool generate_for_kwarn = false, bool generate_for_zaruzo = false) const;
    PassList _get_export_onnx_passes() const;

protected:
    // What the lists need of the target: whether the device runs the model on the neural
    // processing unit, and whether it belongs to the microprocessor family.
    struct TargetKind {
        bool call_kwarn = false;
        bool call_zaruzo = false;
    };
    virtual TargetKind target_kind(AIIntermediateRepresentation& ai_intermediate_representation) const;
    // Tells the run whether the unit's run time is used.
    virtual void set_ozmirn_rt(AIIntermediateRepresentation& ai_intermediate_representation, bool value) const;

private:
    void log_scheduled(std::string_view command, const PassList& list) const;
};

// Key under which the run keeps whether the unit's run time is used, until the report takes it.
inline constexpr std::string_view kOzmirnRtOption = "report.ozmirn_rt";

// Truth value of an option as the lists read it: not null, false, zero or empty text.
bool option_is_set(const OptionValue& value);

}  // namespace corvane
