// The importer pass of TFLite flatbuffer models: each operator of the model's first subgraph
// becomes the layers its layer class describes, each graph input an Input layer and each
// constant operand a Placeholder. Operator types whose class cannot import them yet are listed
// in one NotImplementedError before any later pass runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "passes/frontend/importer.hpp"

namespace corvane {

class AILayerFactory;
class TfliteModel;

class TFLiteImporter : public Importer {
public:
    // The standard layer factory.
    TFLiteImporter();
    // Another factory (tests use one whose class claims every operator); not owned.
    explicit TFLiteImporter(const AILayerFactory* factory);
    ~TFLiteImporter() override;

    // Reads and checks a model file: InvalidModelError "<file> does not contain a valid tflite model"
    // for a file that is no sound TFLite flatbuffer.
    static std::shared_ptr<const TfliteModel> _load_tflite_model(const std::string& filename);

    // Imports a loaded model into `graph` (the walk that `_parse` runs on its file).
    void parse_model(const TfliteModel& model, AIGraph& graph);

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    // In a merge: when a merged model or the first input file ends with "tflite"; otherwise
    // when the run's model type is "tflite".
    bool _has_to_be_executed() override;
    void _parse(const std::vector<std::string>& input_files, AIGraph& graph) override;
    // A TFLite model held in memory: a std::shared_ptr<const TfliteModel>.
    void _parse(const MergeModelObject& model, AIGraph& graph) override;

private:
    struct State;
    const AILayerFactory* factory_;
    std::unique_ptr<State> state_;
};

}  // namespace corvane
