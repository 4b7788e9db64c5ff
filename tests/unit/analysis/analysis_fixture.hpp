// Small hand-built graphs for the analysis pass tests: stand-in layers with parameters, a
// placeholder class for the weight nodes, and edges whose tensors carry shapes in both views.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/layer_class_info.hpp"
#include "passes/ai_pass.hpp"
#include "unit/allocation/allocation_fixture.hpp"
#include "utilities/nd_array.hpp"

namespace corvane::testing_support {

using SM = AIShapeMap;

// The placeholder class the test factory builds for weight nodes (the factory's own may not be
// built).
class AnaPlaceholder : public StandInLayer {
public:
    explicit AnaPlaceholder(AILayerDescription d) : StandInLayer(std::move(d)) {}
    bool is_placeholder() const override { return true; }
    CORVANE_LAYER_CLASS_RECORD()
};
inline const LayerClassInfo AnaPlaceholder::class_record{.name = "Placeholder",
                                                         .layer_type = AILayerType::PLACEHOLDER,
                                                         .construct = &construct_layer<AnaPlaceholder>,
                                                         .bases = {&AILayer::class_record}};

inline AILayerFactory& ana_factory() {
    static AILayerFactory f({LayerClassRow{AnaPlaceholder::class_record, 1, 0}});
    return f;
}

inline AIShapePtr shp(ShapeValues v, ShapeMap m) { return std::make_shared<AIShape>(std::move(v), std::move(m)); }

inline ValueMapPtr record(NdArray a) {
    auto r = std::make_shared<ValueMap>();
    r->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(a))));
    return r;
}

// 0, 1, 2, ... in the given shape.
inline NdArray iota(NdShape shape) {
    std::int64_t n = 1;
    for (auto s : shape) n *= s;
    std::vector<float> v(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    return NdArray::from_values(v, std::move(shape));
}

inline AIFormatPtr int8_fmt() { return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8); }
inline AIFormatPtr float_fmt() { return AIFormat::get_default_float32(); }

// The text of what `f` throws, or "<no error>".
template <typename E = std::exception>
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

// A stand-in with parameters: names, records and weight shapes of both views, C formats.
inline std::shared_ptr<StandInLayer> param_layer(const std::string& name, AILayerType type = AILayerType::CONV_2D) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = type;
    d.original_id = 5;
    return make_layer<StandInLayer>(std::move(d));
}
inline void add_param(StandInLayer& l, const std::string& name, const AIShapePtr& dl, const AIShapePtr& c,
                      NdArray values) {
    l.param_names.push_back(name);
    ParamList params = l.get_params();
    params.push_back(record(std::move(values)));
    l.set_params(std::move(params));
    l.get_weight_shapes(Implementation::DL).insert_or_assign(name, dl);
    l.get_weight_shapes(Implementation::C).insert_or_assign(name, c);
    l.set_format("c_" + name, float_fmt());
}

// The generated-code view of a model shape: the same axes without a batch.
inline AIShapePtr c_view(const AIShapePtr& dl) {
    ShapeMap map;
    for (const AIShapeMap a : dl->get_shape_map())
        if (a != SM::BATCH) map.push_back(a);
    return shp(dl->get_values(map), map);
}

// Sets `shape` (model view; the C view drops its batch) as the output of src:out and the input
// of dst:in, and puts an activation tensor of format `fmt` with those shapes on src -> dst.
inline AITensorPtr link(AIGraph& g, const AILayerPtr& src, int out, const AILayerPtr& dst, int in,
                        const AIShapePtr& shape, const AIFormatPtr& fmt, const std::string& name = {}) {
    for (auto* list : {&src->get_all_shapes().output_dl, &src->get_all_shapes().output_c})
        if (list->size() <= static_cast<std::size_t>(out)) list->resize(static_cast<std::size_t>(out) + 1);
    for (auto* list : {&dst->get_all_shapes().input_dl, &dst->get_all_shapes().input_c})
        if (list->size() <= static_cast<std::size_t>(in)) list->resize(static_cast<std::size_t>(in) + 1);
    const AIShapePtr cshape = c_view(shape);
    src->get_all_shapes().output_dl[static_cast<std::size_t>(out)] = shape;
    src->get_all_shapes().output_c[static_cast<std::size_t>(out)] = cshape;
    dst->get_all_shapes().input_dl[static_cast<std::size_t>(in)] = shape;
    dst->get_all_shapes().input_c[static_cast<std::size_t>(in)] = cshape;
    src->set_format("c_out_" + std::to_string(out), fmt);
    dst->set_format("c_in_" + std::to_string(in), fmt);
    TensorShapes ts;
    ViewShapes iv, ov;
    for (const Implementation v : {Implementation::DL, Implementation::C}) {
        const AIShapePtr& s = v == Implementation::C ? cshape : shape;
        iv.insert_or_assign(v, ShapeEntry(s));
        ov.insert_or_assign(v, ShapeEntry(std::make_shared<OutputShapes>(OutputShapes{{ConsumerKey{dst.get(), in}, s}})));
    }
    ts.insert_or_assign(Direction::INPUT, iv);
    ts.insert_or_assign(Direction::OUTPUT, ov);
    const std::string tname = name.empty() ? src->get_name() + "_output" : name;
    auto t = g.create_tensor(tname, std::move(ts), AITensor::TYPES::ACTIVATIONS);
    ArrayAttributes attrs{{"fmt", fmt}, {"elements", shape->get_sample_size()}};
    t->add_array(t->create_array(tname, attrs));
    g.add_tensor(src.get(), dst.get(), t);
    return t;
}

// Initialises a fresh pass of class P; the gate's answer, and the outcome when it runs.
struct Ran {
    bool gate = false;
    std::optional<AIPassOutcome> outcome;
};
template <typename P>
Ran gated_run(PassRun& run) {
    AIPass::clear();
    P pass;
    pass.initialize(run.ir);
    Ran r;
    r.gate = pass.has_to_be_executed();
    if (r.gate) r.outcome = pass.exec();
    return r;
}

}  // namespace corvane::testing_support
