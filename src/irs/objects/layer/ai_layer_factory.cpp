/*
 * Maps layer types and per-framework operator names to layer classes, constructs layers from
 * descriptions, and gathers what the classes declare about custom objects, lambda operators and
 * lite APIs. A table of class rows is the single source: the constructor turns it into two
 * position-ordered lists, regular and training, plus an index by layer type. Construction goes
 * through the type index, while operator lookup and the gathering methods walk the lists, adding
 * the training one on request. Both lists and the index hold pointers into the factory's own rows,
 * so those rows must stay in place once the tables are built.
 */
#include "irs/objects/layer/ai_layer_factory.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/layers/argminmax/argminmax.hpp"
#include "irs/objects/layers/concat/concat.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/conv_transpose/conv_transpose.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "irs/objects/layers/dense/dense.hpp"
#include "irs/objects/layers/dropout_layer.hpp"
#include "irs/objects/layers/lstm/lstm.hpp"
#include "irs/objects/layers/rnn/rnn_layers.hpp"
#include "irs/objects/layers/eltwise/eltwise.hpp"
#include "irs/objects/layers/gemm/gemm.hpp"
#include "irs/objects/layers/custom/custom_layer.hpp"
#include "irs/objects/layers/identity/identity.hpp"
#include "irs/objects/layers/input_layer.hpp"
#include "irs/objects/layers/no_layer.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "irs/objects/layers/pad/pad.hpp"
#include "irs/objects/layers/placeholder/placeholder.hpp"
#include "irs/objects/layers/pool/pool.hpp"
#include "irs/objects/layers/reduce/reduce.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "irs/objects/layers/resize/resize.hpp"
#include "irs/objects/layers/scale_bias/scale_bias.hpp"
#include "irs/objects/layers/slice/slice.hpp"
#include "irs/objects/layers/depth_space/depth_space.hpp"
#include "irs/objects/layers/space_batch/space_batch.hpp"
#include "irs/objects/layers/transpose/transpose.hpp"
#include "irs/objects/layers/tile/tile.hpp"
#include "irs/objects/layers/reverse/reverse.hpp"
#include "irs/objects/layers/reverse/reverse_sequence.hpp"
#include "irs/objects/layers/det/det.hpp"
#include "irs/objects/layers/tfidf/tfidf_vectorizer.hpp"
#include "irs/objects/layers/sampling/sampling.hpp"
#include "irs/objects/layers/signal/dft.hpp"
#include "irs/objects/layers/cumsum/cumsum.hpp"
#include "irs/objects/layers/kept_state/kept_state.hpp"
#include "irs/objects/layers/shape/shape.hpp"
#include "irs/objects/layers/detection/detection.hpp"
#include "irs/objects/layers/range/range.hpp"
#include "irs/objects/layers/gather/gather.hpp"
#include "irs/objects/layers/scatter/scatter_nd.hpp"
#include "irs/objects/layers/tree_ensemble/tree_ensemble.hpp"
#include "irs/objects/layers/svc/svc.hpp"
#include "irs/objects/layers/linear_ml/linear_ml.hpp"
#include "irs/objects/layers/zipmap/zipmap.hpp"
#include "irs/objects/layers/array_feature_extractor/array_feature_extractor.hpp"
#include "irs/objects/layers/split/split.hpp"
#include "irs/objects/layers/topk/topk.hpp"
#include "irs/objects/layers/instance_norm/instance_normalization.hpp"
#include "irs/objects/layers/normalization/layer_normalization.hpp"
#include "irs/objects/layers/normalization/lp_normalization.hpp"
#include "irs/objects/layers/normalization/lrn.hpp"
#include "irs/objects/layers/pack/pack.hpp"
#include "irs/objects/layers/where/where.hpp"
#include "irs/objects/layers/fill/fill.hpp"
#include "irs/objects/layers/unpack/unpack.hpp"
#include "irs/objects/layers/scaler/scaler.hpp"
#include "irs/objects/layers/einsum/einsum.hpp"
#include "irs/objects/layers/lambda/lambda_layer.hpp"
#include "irs/objects/layers/lite_graph/lite_graph_layer.hpp"
#include "irs/objects/layers/time_delay/time_delay.hpp"
#include "irs/objects/layers/label_encoder/label_encoder.hpp"
#include "irs/objects/layers/i_forest/i_forest.hpp"
#include "irs/objects/layers/training/training_ops.hpp"
#include "irs/objects/layers/wrappers/keras_wrappers.hpp"

namespace corvane {

namespace {

// Every layer class, in load order, with its list positions and the operator names it
// answers per format (Keras layer class names, ONNX operator types, TFLite builtin names).
// A class not built yet would stand here as a `pending_layer_class` row listing the same names.
std::vector<LayerClassRow> make_standard_rows() {
    // Push order and list position are independent. The first number places a class in the regular
    // list and the second in the training list, both counted from 1, and 0 keeps it out of that
    // list. For example, the second row pushed has position 3 and the third has position 2, so a
    // walk meets the third row first.
    std::vector<LayerClassRow> r;
    r.push_back({ArgMinMax::class_record, 1, 0});
    r.push_back({BatchToSpace::class_record, 3, 0});
    r.push_back({ArrayFeatureExtractor::class_record, 2, 0});
    r.push_back({Bidirectional::class_record, 4, 0});
    r.push_back({BroadcastArgs::class_record, 5, 0});
    r.push_back({Cast::class_record, 6, 0});
    r.push_back({Concat::class_record, 7, 0});
    r.push_back({ConstantOfShape::class_record, 8, 0});
    r.push_back({Conv2D::class_record, 9, 0});
    r.push_back({ConvTranspose::class_record, 10, 0});
    r.push_back({Conversion::class_record, 11, 0});
    r.push_back({Custom::class_record, 12, 0});
    r.push_back({Dense::class_record, 13, 0});
    r.push_back({DepthToSpace::class_record, 15, 0});
    r.push_back({Detection::class_record, 14, 0});
    r.push_back({Dropout::class_record, 16, 0});
    r.push_back({Einsum::class_record, 17, 0});
    r.push_back({Eltwise::class_record, 18, 0});
    r.push_back({Gather::class_record, 19, 0});
    r.push_back({GatherElements::class_record, 20, 0});
    r.push_back({GatherND::class_record, 21, 0});
    r.push_back({Gemm::class_record, 22, 0});
    r.push_back({Gru::class_record, 23, 0});
    // With 0 in both columns this class is in neither list, so no operator name resolves to it and
    // the gathering walks pass it by. It can still be constructed by layer type if its record
    // carries one, because the type index is filled from the rows and not from the lists.
    r.push_back({IForest::class_record, 0, 0});
    r.push_back({Identity::class_record, 24, 0});
    r.push_back({InPlaceAccumulatorV2::class_record, 25, 0});
    r.push_back({Input::class_record, 26, 0});
    r.push_back({InstanceNormalization::class_record, 27, 0});
    r.push_back({LabelEncoder::class_record, 28, 0});
    r.push_back({LayerNormalization::class_record, 29, 0});
    r.push_back({LinearClassifier::class_record, 32, 0});
    r.push_back({LiteGraphLayer::class_record, 31, 0});
    r.push_back({LambdaLayer::class_record, 30, 0});
    r.push_back({LocalResponseNormalization::class_record, 33, 0});
    r.push_back({Lstm::class_record, 34, 0});
    r.push_back({NoLayer::class_record, 35, 0});
    r.push_back({NonLinearity::class_record, 36, 0});
    r.push_back({Normalization::class_record, 37, 0});
    r.push_back({Pack::class_record, 38, 0});
    r.push_back({Pad::class_record, 39, 0});
    r.push_back({Placeholder::class_record, 40, 0});
    r.push_back({Pool::class_record, 41, 0});
    r.push_back({Predict::class_record, 42, 0});
    r.push_back({Reduce::class_record, 44, 0});
    r.push_back({ReduceLogSumExp::class_record, 45, 0});
    r.push_back({Range::class_record, 43, 0});
    r.push_back({Reshape::class_record, 46, 0});
    r.push_back({Resize::class_record, 47, 0});
    r.push_back({Rnn::class_record, 49, 0});
    r.push_back({ScaleBias::class_record, 50, 0});
    r.push_back({Scaler::class_record, 51, 0});
    r.push_back({ScatterND::class_record, 52, 0});
    r.push_back({Shape::class_record, 53, 0});
    r.push_back({Slice::class_record, 54, 0});
    // Training-only rows have 0 in the first column and number their own list from 1, so operator
    // lookup finds them only when the caller enables that list.
    r.push_back({SoftmaxCrossEntropyLoss::class_record, 0, 1});
    r.push_back({SoftmaxCrossEntropyLossGrad::class_record, 0, 2});
    r.push_back({SpaceToBatch::class_record, 55, 0});
    r.push_back({SpaceToDepth::class_record, 56, 0});
    r.push_back({Split::class_record, 57, 0});
    r.push_back({SVC::class_record, 58, 0});
    r.push_back({SVMRegressor::class_record, 59, 0});
    r.push_back({Tile::class_record, 60, 0});
    r.push_back({TimeDelay::class_record, 61, 0});
    r.push_back({TimeDistributed::class_record, 62, 0});
    r.push_back({TopK::class_record, 63, 0});
    r.push_back({Transpose::class_record, 64, 0});
    r.push_back({TreeEnsembleClassifier::class_record, 65, 0});
    r.push_back({TreeEnsembleRegressor::class_record, 66, 0});
    r.push_back({Unpack::class_record, 67, 0});
    r.push_back({Where::class_record, 68, 0});
    r.push_back({ZipMap::class_record, 69, 0});
    r.push_back({ZerosLike::class_record, 70, 0});
    // This position fills the gap between 47 and 49 left by the rows above; without it the table
    // would be rejected when the factory is constructed.
    r.push_back({Reverse::class_record, 48, 0});
    r.push_back({ReluGrad::class_record, 0, 3});
    r.push_back({ReverseSequence::class_record, 71, 0});
    r.push_back({Det::class_record, 72, 0});
    r.push_back({TfIdfVectorizer::class_record, 73, 0});
    r.push_back({GridSample::class_record, 74, 0});
    r.push_back({RoiAlign::class_record, 75, 0});
    r.push_back({MaxUnpool::class_record, 76, 0});
    r.push_back({Dft::class_record, 77, 0});
    r.push_back({CumSum::class_record, 78, 0});
    r.push_back({KeptState::class_record, 79, 0});
    // 80 is the highest regular position, so a class appended to the regular list takes 81.
    // Inserting one earlier means renumbering the positions after it, as each number may occur
    // once and none may be skipped.
    r.push_back({ScatterElements::class_record, 80, 0});
    return r;
}

}  // namespace

const std::vector<LayerClassRow>& standard_layer_classes() {
    // Built on the first call and then shared. A factory copies these rows, so its pointers refer
    // to its own copy and not to this vector.
    static const std::vector<LayerClassRow> rows = make_standard_rows();
    return rows;
}

// Uses the standard table. Table errors surface here as an AssertionError, so a factory that
// exists has passed the checks in build_tables.
AILayerFactory::AILayerFactory() : rows_(standard_layer_classes()) { build_tables(); }

// Takes a caller's own table, which must meet the same numbering and uniqueness rules as the
// standard one.
AILayerFactory::AILayerFactory(std::vector<LayerClassRow> rows) : rows_(std::move(rows)) { build_tables(); }

AILayerFactory& AILayerFactory::standard() {
    // Created on first use and shared for the rest of the program. If construction throws, the
    // static stays uninitialised and the next call tries again.
    static AILayerFactory factory;
    return factory;
}

// Must run after rows_ has its final contents, because the addresses of its elements are stored
// here. Adding to or reordering rows_ later would leave the lists and the type index pointing at
// the wrong or freed records.
void AILayerFactory::build_tables() {
    // Builds one list from whichever position column the callback reads, so the regular and
    // training lists obey the same rules. Rows whose position is 0 or less are left out.
    auto fill = [this](auto position_of) {
        std::vector<std::pair<int, const LayerClassInfo*>> positioned;
        for (const auto& row : rows_)
            if (position_of(row) > 0) positioned.emplace_back(position_of(row), &row.cls);
        std::sort(positioned.begin(), positioned.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<const LayerClassInfo*> out;
        for (std::size_t i = 0; i < positioned.size(); ++i) {
            // After sorting, the entry at index i must hold position i + 1, which catches gaps and
            // repeats with one test. Positions 1, 3 fail at i = 1 and report position 2; positions
            // 1, 2, 2 fail at i = 2 and report position 3. The number in the message is therefore
            // the one expected, and the class named is the one found in its place.
            if (positioned[i].first != static_cast<int>(i) + 1)
                throw AssertionError(fmt::format("Layer class list position {} is missing or repeated (class {})",
                                                 i + 1, positioned[i].second->name));
            out.push_back(positioned[i].second);
        }
        return out;
    };
    subclasses_ = fill([](const LayerClassRow& r) { return r.regular; });
    odl_subclasses_ = fill([](const LayerClassRow& r) { return r.training; });
    for (const auto& row : rows_) {
        // A built class's hooks and rewrites fall through to AILayer's answers.
        if (!row.cls.pending && !row.cls.reaches_base())
            throw AssertionError(fmt::format("Layer class {}: its bases do not lead to AILayer", row.cls.name));
        // A class without a layer type stays in its list, so its operator names and other
        // declarations still count, but it cannot be constructed by type.
        if (!row.cls.layer_type) continue;
        // A plain emplace would silently keep the first class for a repeated type, so the result
        // is checked and a duplicate stops construction. Pending classes are indexed too, which
        // lets create_layer tell a class that is not built yet from a type nobody registered.
        if (!enum_to_class_.emplace(*row.cls.layer_type, &row.cls).second)
            throw AssertionError(fmt::format("Layer type {} registered twice", ai_enum_name(*row.cls.layer_type)));
    }
}

// Works from description.layer_type alone and has three distinct failures: AssertionError for a
// value outside the enum, KeyError for a type with no class, and NotImplementedError for a class
// that is not built. Training classes are found here without any flag, since the type index covers
// both lists.
AILayerPtr AILayerFactory::create_layer(AILayerDescription description) const {
    // The unsigned cast lets one upper-bound test reject negative values as well, since they wrap
    // to very large numbers. The message prints the raw number, and the name lookup further down
    // only sees values in range.
    const auto ordinal = static_cast<std::size_t>(description.layer_type);
    if (ordinal >= kAILayerTypeCount)
        throw AssertionError(fmt::format("{} passed as layer type: {}", "AILayerType value", ordinal));
    const auto it = enum_to_class_.find(description.layer_type);
    if (it == enum_to_class_.end()) throw KeyError(std::string(ai_enum_name(description.layer_type)));
    const LayerClassInfo& cls = *it->second;
    if (cls.pending || !cls.is_built()) throw NotImplementedError("layer class " + cls.name);
    // The description is handed over by move, so this stays the last use of it.
    return cls.construct(std::move(description));
}

// Convenience overload that packs its arguments into a description and forwards it, so both ways
// of creating a layer share the same checks and errors. The layer type is not validated here.
AILayerPtr AILayerFactory::create_layer(std::string name, AILayerType layer_type,
                                        std::optional<std::string> original_layer_type, std::vector<ParamEntry> params,
                                        std::optional<std::int64_t> original_id, ValueMapPtr attributes,
                                        AIFormatMap formats, std::vector<std::string> corresponding_name,
                                        LayerShapes shapes) const {
    AILayerDescription d;
    d.name = std::move(name);
    d.layer_type = layer_type;
    d.original_layer_type = std::move(original_layer_type);
    d.params = std::move(params);
    d.original_id = original_id;
    d.attributes = std::move(attributes);
    d.formats = std::move(formats);
    d.corresponding_name = std::move(corresponding_name);
    d.shapes = std::move(shapes);
    return create_layer(std::move(d));
}

// The returned reference points into the factory's rows and not into the temporary map, so it
// outlives this call but not the factory.
const LayerClassInfo& AILayerFactory::get_layer_class(DLFramework dl_framework, const std::string& operator_name,
                                                    bool enable_odl) const {
    // The whole operator map is rebuilt on each call, so a caller resolving many names does less
    // work by fetching the map once. A name claimed by two classes raises AssertionError here even
    // when a different operator was asked for.
    const auto map = get_dl_layer_int_layer(dl_framework, enable_odl);
    if (!map.contains(operator_name))
        throw KeyError(fmt::format("{} operator {} is not supported", ai_enum_name(dl_framework), operator_name));
    return *map.at(operator_name);
}

AILayerPtr AILayerFactory::create_layer_for_operator(DLFramework dl_framework, const std::string& operator_name,
                                                     AILayerDescription description, bool enable_odl) const {
    const LayerClassInfo& cls = get_layer_class(dl_framework, operator_name, enable_odl);
    // Resolving a name is not enough to build a layer: a class may claim an operator and have no
    // layer type, and this reports it before the empty optional would be read.
    if (!cls.layer_type)
        throw NotImplementedError(fmt::format("{} operator {} is handled by {}, which makes no layer",
                                              ai_enum_name(dl_framework), operator_name, cls.str()));
    // Overwrites whatever type the caller put in the description, so the operator name decides the
    // class. The other fields pass through unchanged.
    description.layer_type = *cls.layer_type;
    return create_layer(std::move(description));
}

// Returns a fresh list of pointers in position order, with training classes after the regular
// ones. The order matters to callers: it decides which class wins a repeated lambda operator and
// how lite APIs with equal names are arranged.
std::vector<const LayerClassInfo*> AILayerFactory::walk(bool enable_odl) const {
    std::vector<const LayerClassInfo*> out = subclasses_;
    if (enable_odl) out.insert(out.end(), odl_subclasses_.begin(), odl_subclasses_.end());
    return out;
}

FrameworkOperatorMap AILayerFactory::get_dl_layer_int_layer(DLFramework dl_framework, bool enable_odl) const {
    FrameworkOperatorMap map;
    for (const LayerClassInfo* c : walk(enable_odl)) {
        for (const std::string& n : c->supported_layers(dl_framework)) {
            // A name may have one owner per framework, so a second claim is an error instead of a
            // silent override. The check also fires when one class lists the same name twice, in
            // which case the message names that class on both sides. Training classes take part
            // only when enabled, so a clash with one of them shows up only then.
            if (map.contains(n))
                throw AssertionError("Layer " + n + " supported by " + c->str() + " and " + map.at(n)->str());
            map.insert_or_assign(n, c);
        }
    }
    return map;
}

void AILayerFactory::get_supported_keras_custom_objects(bool is_keras_3, CustomLayersInformation* custom_layers_info,
                                                        const std::string& h5_file, Context* context, Logger* logger,
                                                        const FactoryLog& debug) const {
    // A null context counts as developer mode off, which leaves the training classes out. The
    // pointer is still passed on to the class hooks as it is.
    const bool odl = context && context->developer_mode;
    for (const LayerClassInfo* c : walk(odl)) {
        const std::string line = "Registering information about keras custom layers from " + c->str();
        // A supplied callback replaces the logger for these lines; the two never both receive the
        // same message.
        if (debug) debug(line);
        else ir_debug(logger, line);
        // The three hooks of one class run in this order before the next class starts, and they
        // all write to the same custom_layers_info, so later hooks work on an object that earlier
        // ones may already have filled.
        c->keras_custom_objects(custom_layers_info, h5_file, is_keras_3, context, logger);
        c->equivalence_to_custom_objects(custom_layers_info, is_keras_3);
        c->keras_tensorflow_op_layer(custom_layers_info);
    }
}

std::vector<std::string> AILayerFactory::get_supported_tf_custom_layer(bool enable_odl) const {
    // Names are concatenated in walk order without removing duplicates, so a name declared by two
    // classes appears twice.
    std::vector<std::string> out;
    for (const LayerClassInfo* c : walk(enable_odl))
        for (auto& n : c->supported_tf_custom_layer()) out.push_back(std::move(n));
    return out;
}

// Merges the lambda operators of the walked classes into one map. Unlike the operator map, a
// repeated key is accepted and the class later in the walk wins, so an enabled training class can
// replace a regular entry.
LambdaOperators AILayerFactory::get_lambda_operators(bool enable_odl, Logger* logger, const FactoryLog& debug) const {
    LambdaOperators out;
    for (const LayerClassInfo* c : walk(enable_odl)) {
        try {
            const std::string line = "Registering information about supported lambda operators from " + c->str();
            if (debug) debug(line);
            else ir_debug(logger, line);
            for (auto& [k, v] : c->lambda_operators()) out.insert_or_assign(k, v);
        } catch (const AssertionError&) {
            // Rethrown with the class name so the failing class can be identified; the original
            // message is dropped. Other exception types pass through unchanged.
            throw AssertionError("get_lambda_operators not overriden by " + c->str());
        }
    }
    return out;
}

std::vector<CConf> AILayerFactory::get_lite_apis(bool enable_odl) const {
    std::vector<CConf> items;
    for (const LayerClassInfo* c : walk(enable_odl))
        for (auto& i : c->lite_apis()) items.push_back(std::move(i));
    // Checked before sorting because the comparator reads the name as a string reference without
    // testing it. The tests short-circuit from object to key to string, so the key is read only
    // once it is known to exist. One bad entry fails the whole call and no partial list is
    // returned.
    for (const auto& i : items)
        if (!i.is_object() || !i.contains("name") || !i["name"].is_string()) throw KeyError("name");
    // Sorts by name in byte order, so "Z" comes before "a". The stable sort keeps entries with
    // equal names in walk order, which makes the result repeatable.
    std::stable_sort(items.begin(), items.end(), [](const CConf& a, const CConf& b) {
        return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
    });
    return items;
}

}  // namespace corvane
