#include "passes/frontend/tflite_importer.hpp"

#include <algorithm>
#include <any>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/constant_origin.hpp"
#include "irs/objects/samples_axis.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

bool ends_with_tflite(const std::string& text) {
    constexpr std::string_view suffix = "tflite";
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A constant's shape: its dimensions channel-last with a batch axis; below the rank of its
// operator's widest tensor, a batch of one before that shape's trailing axes, which is how
// TFLite broadcasting aligns the two (a [C] vector beside [1, H, W, C] is a channel vector, a
// scalar one value on the channel axis).
AIShape tflite_importer_aligned_shape(const NdShape& dims, std::size_t operator_rank) {
    const std::size_t rank = dims.size();
    if (rank >= operator_rank || operator_rank < 2)
        return AIShape(dims, AIShape::build_shape_map(true, true, rank));
    const std::size_t kept = std::max<std::size_t>(rank, 1);
    const ShapeMap wide = AIShape::build_shape_map(true, true, operator_rank);
    ShapeMap axes{AIShapeMap::BATCH};
    axes.insert(axes.end(), wide.end() - static_cast<std::ptrdiff_t>(kept), wide.end());
    ShapeValues values(kept + 1 - rank, 1);
    values.insert(values.end(), dims.begin(), dims.end());
    return AIShape(std::move(values), std::move(axes));
}

AIShape constant_shape(const TfliteSourceTensor& record) { return tflite_importer_aligned_shape(record.data->shape(), record.operator_rank); }

// The graph side of the walk: layers made by the factory, entered in the importer's name map
// and connected in the graph.
class GraphBuilder : public TfliteGraphSink {
public:
    GraphBuilder(AIGraph& graph, const AILayerFactory& factory, std::map<std::string, AILayerPtr>& names,
                 Context* context)
        : graph_(graph), factory_(factory), names_(names), context_(context) {}

    void add_source(const std::string& name, int original_id, const TfliteSourceTensor& record,
                    AIFormatPtr format) override {
        AILayerDescription d;
        d.name = name;
        d.original_id = original_id;
        d.original_layer_type = std::string();
        if (format) d.formats.insert_or_assign("out_0", std::move(format));
        if (record.is_constant()) {
            auto shape = std::make_shared<AIShape>(constant_shape(record));
            const ShapeValues& sizes = shape->get_values();
            d.layer_type = AILayerType::PLACEHOLDER;
            d.params.emplace_back(Value(std::make_shared<NdArray>(record.data->reshape(NdShape(sizes.begin(), sizes.end())))));
            d.shapes.weight_dl.insert_or_assign("out_0", std::move(shape));
        } else {
            d.layer_type = AILayerType::INPUT;
            // Of lower rank than the broadcasting operator that reads it first: its trailing axes.
            const bool aligned = record.channel_last && !record.shape.empty() && record.shape.size() < record.operator_rank;
            // A leading size above 1 that the first user indexes is data: no batch axis (the batch
            // rewrite puts a batch of one in front), where a batch label would refuse the model.
            const bool no_batch = record.leading_axis_indexed && record.shape.size() > 1 && record.shape[0] > 1;
            if (aligned)
                d.shapes.output_dl = {std::make_shared<AIShape>(
                    tflite_importer_aligned_shape(NdShape(record.shape.begin(), record.shape.end()), record.operator_rank))};
            else if (no_batch)
                d.shapes.output_dl = {std::make_shared<AIShape>(
                    record.shape, AIShape::build_shape_map(false, record.channel_last, record.shape.size()))};
            else
                d.shapes.output_dl = {std::make_shared<AIShape>(record.shape, record.channel_last)};
        }
        const bool no_batch_input = d.layer_type == AILayerType::INPUT && record.leading_axis_indexed &&
                                    record.shape.size() > 1 && record.shape[0] > 1;
        AILayerPtr layer = factory_.create_layer(std::move(d));
        layer->set_context(context_);
        if (record.is_constant()) tag_untagged_params(*layer, record.origin);
        // That leading axis holds the model's samples: the batch rewrite, which notes them where a
        // batch axis held them, sees none here, and a layout transpose would take it for a depth.
        if (no_batch_input) {
            const AIShapePtr& s = layer->get_shapes(Direction::OUTPUT, Implementation::DL).at(0);
            layer->set_attribute(kSamplesAxesAttribute, Value(ValueList{axis_value(s->get_shape_map().front())}));
        }
        names_[layer->get_name()] = layer;
        graph_.add_layer(layer, {});
    }

    void add_layer(const std::string& name, const std::string& original_layer_type, int original_id,
                   std::vector<std::string> corresponding_name, TfliteSubLayer sub_layer,
                   const std::vector<TfliteInputRef>& inputs) override {
        auto imported = std::any_cast<TfliteImportedLayer>(std::move(sub_layer.description));
        AILayerDescription d = std::move(imported.first);
        d.name = name;
        d.original_layer_type = original_layer_type;
        d.original_id = original_id;
        d.corresponding_name = std::move(corresponding_name);
        for (auto& record : imported.second) d.params.emplace_back(std::move(record));
        std::vector<LayerOutput> producers;
        for (const auto& [producer, slot] : inputs) producers.emplace_back(names_.at(producer), slot);
        AILayerPtr layer = factory_.create_layer(std::move(d));
        layer->set_context(context_);
        // The arrays it made from the operator's constants are of their buffers.
        tag_untagged_params(*layer, sub_layer.param_origin);
        names_[name] = layer;
        graph_.add_layer(layer, producers);
    }

    void finalize(const std::vector<TfliteInputRef>& outputs) override {
        std::vector<LayerOutput> out;
        for (const auto& [producer, slot] : outputs) out.emplace_back(names_.at(producer), slot);
        graph_.finalize(std::move(out));
    }

private:
    AIGraph& graph_;
    const AILayerFactory& factory_;
    std::map<std::string, AILayerPtr>& names_;
    Context* context_;
};

// The wiring a class's import states through reserved attributes, moved into the sub-layer.
void take_wiring(AILayerDescription& d, TfliteSubLayer& sub) {
    if (!d.attributes) return;
    if (const auto it = d.attributes->find(kTfliteReadsAttribute); it != d.attributes->end()) {
        std::vector<std::pair<int, int>> reads;
        for (const Value& pair : it->second.as_list())
            reads.emplace_back(static_cast<int>(pair.as_list().at(0).as_int()), static_cast<int>(pair.as_list().at(1).as_int()));
        sub.reads = std::move(reads);
        d.attributes->erase(kTfliteReadsAttribute);
    }
    if (const auto it = d.attributes->find(kTfliteOutputsAttribute); it != d.attributes->end()) {
        for (const Value& k : it->second.as_list()) sub.op_outputs.push_back(static_cast<int>(k.as_int()));
        d.attributes->erase(kTfliteOutputsAttribute);
    }
}

// The walk's view of a class record: its TFLite protocol, or nothing when the class cannot
// import (not built yet, or built without a TFLite import).
TfliteImportHooks hooks_of(const LayerClassInfo* record) {
    TfliteImportHooks h;
    h.get_tflite_params_count = [record](const std::string& type, int version) {
        return record->tflite_params_count(type, version);
    };
    h.reorder_input_tensors = [record](const std::string& type, std::vector<std::int64_t> inputs) {
        return record->reorder_inputs(type, std::move(inputs));
    };
    h.import_tflite_layer = [record](const TfliteImportCall& call) {
        std::vector<TfliteSubLayer> out;
        for (TfliteImportedLayer& layer : record->import_tflite(call)) {
            TfliteSubLayer sub;
            if (!layer.first.name.empty()) sub.name = layer.first.name;
            layer.first.name.clear();
            take_wiring(layer.first, sub);
            sub.description = std::move(layer);
            out.push_back(std::move(sub));
        }
        return out;
    };
    return h;
}

// The walk makes an input when an operator first reads it; the network takes its inputs in the
// subgraph's order, so they are moved, as one run where the first of them stands, into that order.
// `before`: the tensor map before the walk (a merge's earlier models), whose layers stay put.
void order_tflite_inputs(const TfliteModel& model, const TfliteWalkState& walk,
                         const std::map<std::string, TfliteInputRef>& before,
                         const std::map<std::string, AILayerPtr>& names, AIGraph& graph) {
    std::vector<const AILayer*> inputs;
    const auto* listed = model.subgraph().inputs();
    if (!listed) return;
    for (const std::int32_t t : *listed) {
        if (t < 0) continue;
        const auto ref = walk.tensor_to_layer_index.find(model.tensor_name(model.tensor(t)));
        if (ref == walk.tensor_to_layer_index.end()) continue;
        if (const auto kept = before.find(ref->first); kept != before.end() && kept->second == ref->second) continue;
        const auto layer = names.find(ref->second.first);
        if (layer == names.end() || !layer->second->is_input() || !graph.contains(layer->second)) continue;
        if (std::find(inputs.begin(), inputs.end(), layer->second.get()) == inputs.end())
            inputs.push_back(layer->second.get());
    }
    if (inputs.size() < 2) return;
    const AILayer* front = nullptr;
    for (const AILayerPtr& l : graph.get_layers())
        if (std::find(inputs.begin(), inputs.end(), l.get()) != inputs.end()) {
            front = l.get();
            break;
        }
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) {
        graph.move_layer_before(*it, front);
        front = *it;
    }
}

}  // namespace

struct TFLiteImporter::State {
    std::optional<FrameworkOperatorMap> tflite_to_ir;
    std::unique_ptr<TfliteHelper> tflite_helper;
    std::map<const LayerClassInfo*, TfliteImportHooks> hooks;
};

TFLiteImporter::TFLiteImporter() : TFLiteImporter(&AILayerFactory::standard()) {}

TFLiteImporter::TFLiteImporter(const AILayerFactory* factory)
    : Importer(AIPassType::KEBEZUR), factory_(factory), state_(std::make_unique<State>()) {}

TFLiteImporter::~TFLiteImporter() = default;

std::shared_ptr<const TfliteModel> TFLiteImporter::_load_tflite_model(const std::string& filename) {
    try {
        return TfliteModel::load(filename);
    } catch (const InvalidModelError& e) {
        // The model's own checks name the tensor or operator; the user also needs the file.
        _rethrow_naming(e, filename);
    }
}

void TFLiteImporter::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    Importer::_initialize(ai_intermediate_representation);
    state_->tflite_to_ir = factory_->get_dl_layer_int_layer(DLFramework::TFLITE, _context->developer_mode);
    state_->tflite_helper = std::make_unique<TfliteHelper>();
}

bool TFLiteImporter::_has_to_be_executed() { return _runs_on(ends_with_tflite, {"Model"}, "tflite"); }

void TFLiteImporter::_parse(const std::vector<std::string>& input_files, AIGraph& graph) {
    if (input_files.empty() || input_files.front().empty()) throw ValueError("no model file given");
    const std::string& file = input_files.front();
    const auto model = _load_tflite_model(file);
    try {
        parse_model(*model, graph);
    } catch (const InvalidModelError& e) {
        // The walk names the operator or tensor; the user also needs the file.
        _rethrow_naming(e, file);
    }
}

void TFLiteImporter::_parse(const MergeModelObject& model, AIGraph& graph) {
    const auto* held = std::any_cast<std::shared_ptr<const TfliteModel>>(&model.model);
    if (held == nullptr || *held == nullptr)
        throw ValueError(fmt::format("a merged {} model held in memory is not a TFLite model", model.class_name));
    parse_model(**held, graph);
}

void TFLiteImporter::parse_model(const TfliteModel& model, AIGraph& graph) {
    ai_assert(_context != nullptr && state_->tflite_helper && state_->tflite_to_ir,
              "TFLite import before initialisation");
    if (!_name_to_ai_layer) _name_to_ai_layer.emplace();
    const FrameworkOperatorMap& classes = *state_->tflite_to_ir;
    const TfliteHookLookup lookup = [&](const std::string& type) -> const TfliteImportHooks* {
        if (!classes.contains(type)) return nullptr;
        const LayerClassInfo* record = classes.at(type);
        if (record->pending || !record->hook(&LayerClassInfo::import_tflite_layer)) return nullptr;
        auto it = state_->hooks.find(record);
        if (it == state_->hooks.end()) it = state_->hooks.emplace(record, hooks_of(record)).first;
        return &it->second;
    };
    GraphBuilder sink(graph, *factory_, *_name_to_ai_layer, _context);
    TfliteWalkState walk;
    walk.tensor_to_layer_index = _tensor_to_layer_index;
    // The maps keep what was made, also when the walk stops.
    struct KeepMap {
        TfliteWalkState& walk;
        std::map<std::string, std::pair<std::string, int>>& target;
        ~KeepMap() { target = walk.tensor_to_layer_index; }
    } keep{walk, _tensor_to_layer_index};
    check_tflite_operator_arities(model, *state_->tflite_helper);
    const std::map<std::string, TfliteInputRef> before = walk.tensor_to_layer_index;
    walk_tflite_operators(model, *state_->tflite_helper, *_context, lookup, sink, walk, _logger);
    order_tflite_inputs(model, walk, before, *_name_to_ai_layer, graph);
}

}  // namespace corvane
