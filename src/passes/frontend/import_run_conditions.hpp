// The import-list passes whose work is not built yet, each gated by the feature it serves: it
// runs (and then fails with "NOT IMPLEMENTED: <feature>: pass <Name>") only when the run asks for that
// feature (a merge, an out-of-distribution detector, a cut, custom layers, a Keras or ONNX
// model); a run without it skips the pass.
#pragma once

#include "passes/unbuilt_pass.hpp"

namespace corvane {

class Context;

namespace import_gates {
// "generate.merge" / "generate.ood" set.
bool merge(const AIIntermediateRepresentation& ir, const Context& context);
bool ood(const AIIntermediateRepresentation& ir, const Context& context);
bool merge_or_ood(const AIIntermediateRepresentation& ir, const Context& context);
// Any of the "general.cut_*" options set.
bool cut(const AIIntermediateRepresentation& ir, const Context& context);
// "general.custom" set.
bool custom_layers(const AIIntermediateRepresentation& ir, const Context& context);
// The run's model (or a merged one) is a Keras file (.h5, .hdf5, .keras) / an ONNX file.
bool keras_model(const AIIntermediateRepresentation& ir, const Context& context);
bool onnx_model(const AIIntermediateRepresentation& ir, const Context& context);
}  // namespace import_gates

class GatedUnbuiltPass : public UnbuiltPass {
public:
    using Gate = bool (*)(const AIIntermediateRepresentation& ir, const Context& context);

protected:
    GatedUnbuiltPass(AIPassType this_type, std::string_view class_name, bool singleton, Gate gate)
        : UnbuiltPass(this_type, class_name, singleton), gate_(gate) {}
    bool _has_to_be_executed() override;
    // Names the feature the run asked for, from the feature-pass table, and the pass.
    AIPassOutcome _exec() override;

private:
    Gate gate_;
};

// Each line: class name, pass kind, singleton, gate.
#define CORVANE_GATED_IMPORT_PASSES(X)                                            \
    X(ModelAndParamIdentifier, MODEL_AND_PARAM_IDENTIFIER, true, merge_or_ood)   \
    X(JsonMergeInterpreter, JSON_MERGE_INTERPRETER, true, merge)                 \
    X(CutModel, CUT_MODEL, true, cut)                                            \
    X(DatasetOODImporter, DATASET_OOD_IMPORTER, true, ood)                       \
    X(DatasetOODPreprocessing, DATASET_OOD_PREPROCESSING, true, ood)             \
    X(BinaryClassifierOOD, BINARY_CLASSIFIER_OOD, true, ood)                     \
    X(OODThresholding, ZOZIHEK, true, ood)                                       \
    X(CustomLayersImporter, CUSTOM_LAYERS_IMPORTER, true, custom_layers)         \
    X(KerasImporter, KERAS_IMPORTER, true, keras_model)                          \
    X(OnnxImporter, ONNX_IMPORTER, true, onnx_model)                             \
    X(MergeInfoOOD, BONOHER, true, ood)                                          \
    X(Merge, MERGE, true, merge_or_ood)                                          \
    X(ConcatenateOutputs, CONCATENATE_OUTPUTS, true, merge_or_ood)

#define CORVANE_DECLARE_GATED_IMPORT_PASS(Name, Kind, Singleton, GateFn)                         \
    class Name final : public GatedUnbuiltPass {                                                 \
    public:                                                                                      \
        Name() : GatedUnbuiltPass(AIPassType::Kind, #Name, Singleton, &import_gates::GateFn) {} \
    };

CORVANE_GATED_IMPORT_PASSES(CORVANE_DECLARE_GATED_IMPORT_PASS)

}  // namespace corvane
