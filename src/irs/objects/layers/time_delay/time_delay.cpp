/*
 * Works out the shapes, cost and C parameters of a dense layer applied at several frame offsets,
 * all from one normalised mask. The constructor rejects an empty mask, which the later steps rely
 * on when they take its minimum and maximum. Shape computation shortens the frame axis by the
 * largest offset. The C check then confirms that the stored shapes and offsets fit the kernel and
 * sets the float formats and C weight shapes, before the function names are chosen and the offsets
 * are written out as bytes.
 */
#include "irs/objects/layers/time_delay/time_delay.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "utilities/nd_array.hpp"
#include "irs/objects/operator_descriptor.hpp"

namespace corvane {

namespace {

// Takes the description by value and overwrites its layer type, so whatever type the caller gave
// has no effect.
AILayerDescription as_time_delay(AILayerDescription d) {
    d.layer_type = AILayerType::SUVIFETH;
    return d;
}

// The attribute may be a list, an integer array or a bare integer; a bare 3 becomes the one-tap
// mask [3]. Order and duplicates are kept, and an empty list gives an empty result.
std::vector<std::int64_t> mask_of(const AILayer& l) {
    const Value m = l.get_attribute("mask");
    std::vector<std::int64_t> out;
    if (m.is_list())
        for (const Value& v : m.as_list()) out.push_back(v.as_int());
    else if (m.is_array())
        out = m.as_array()->to_int64s();
    else
        out.push_back(m.as_int());
    return out;
}

}  // namespace

TimeDelay::TimeDelay(AILayerDescription description)
    : AILayer(as_time_delay(std::move(description)), {"mask", "num_units", "use_bias"}, std::vector<std::string>{}) {
    // Must stay ahead of any use of offsets(), which dereferences the smallest element and has
    // none to read in an empty mask.
    if (mask_of(*this).empty()) throw InvalidModelError(fmt::format("TimeDelay {}: an empty mask", get_name()));
    if (get_attribute("num_units").as_int() < 1)
        throw InvalidModelError(fmt::format("TimeDelay {}: {} units", get_name(), get_attribute("num_units").as_int()));
}

// Shifts the mask so that its smallest entry becomes 0, without sorting it: [3, -1, 1] gives [4,
// 0, 2]. The order has to survive because the k-th offset belongs to the k-th block of weight
// rows.
std::vector<std::int64_t> TimeDelay::offsets() const {
    std::vector<std::int64_t> m = mask_of(*this);
    const std::int64_t low = *std::min_element(m.begin(), m.end());
    for (auto& v : m) v -= low;
    return m;
}

bool TimeDelay::use_bias() const { return get_attribute("use_bias").truthy(); }

// The weights come first and the bias second, the order in which the Keras import stores the
// parameters.
std::vector<std::string> TimeDelay::_get_param_names() const {
    if (use_bias()) return {"weights", "bias"};
    return {"weights"};
}

std::optional<ValueMap> TimeDelay::_get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) {
    if (in_shapes.empty() || !in_shapes[0] || out_shapes.empty() || !out_shapes[0]) return std::nullopt;
    const std::int64_t units = get_attribute("num_units").as_int();
    const std::int64_t taps = static_cast<std::int64_t>(offsets().size());
    const std::int64_t cin = in_shapes[0]->get_value(AIShapeMap::CH);
    // Dividing the output's sample size by the units leaves its frame count. With 6 output frames,
    // 16 units, 3 taps, 8 input channels and a bias, the result is 6 * (16 * 3 * 8 + 16) = 2400.
    const std::int64_t steps = out_shapes[0]->get_sample_size() / units;
    // Every output frame, not one.
    return _to_complexity(steps * (units * taps * cin + (use_bias() ? units : 0)));
}

AILayer::ComputedShapes TimeDelay::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>&) {
    if (input_shapes.size() != 1 || !input_shapes[0])
        throw AssertionError(fmt::format("TimeDelay {} has {} input shapes, one expected", get_name(), input_shapes.size()));
    const AIShape& in = *input_shapes[0];
    // The frames: the one axis besides the batch and the channels.
    std::optional<AIShapeMap> time;
    // The frame axis is found by elimination rather than by a fixed label or position, so a second
    // axis that is neither batch nor channels would leave the choice ambiguous.
    for (AIShapeMap a : in.get_shape_map())
        if (a != AIShapeMap::BATCH && a != AIShapeMap::CH) {
            if (time) throw NotImplementedError(fmt::format("TimeDelay {}: an input {} of more than one frame axis",
                                                            get_name(), to_string(in)));
            time = a;
        }
    if (!time || !in.has_axis(AIShapeMap::CH))
        throw InvalidModelError(fmt::format("TimeDelay {}: an input {} without frames and channels", get_name(), to_string(in)));
    const std::vector<std::int64_t> m = offsets();
    const std::int64_t frames = in.get_value(*time);
    const std::int64_t span = *std::max_element(m.begin(), m.end());
    // Offsets start at 0, so the largest one is the number of frames lost. Mask [-2, 0, 2] has
    // span 4 and turns 10 frames into 6; with 4 frames nothing is left and it throws. The message
    // reports span + 1, the frames that one output needs.
    if (frames - span < 1)
        throw InvalidModelError(fmt::format("TimeDelay {}: the mask [{}] spans {} frames, more than the {} of its input",
                                            get_name(), fmt::join(mask_of(*this), ", "), span + 1, frames));
    ShapeValues values;
    // The output keeps the input's axis labels and their order; just the frame and channel sizes
    // change.
    for (AIShapeMap a : in.get_shape_map())
        values.push_back(a == *time ? frames - span : a == AIShapeMap::CH ? get_attribute("num_units").as_int() : in.get_value(a));
    ComputedShapes out;
    out.input_shapes = input_shapes;
    out.output_shapes = {std::make_shared<AIShape>(values, in.get_shape_map())};
    return out;
}

void TimeDelay::check_c_implementation(const OptimizationObjective*, Context*) {
    const std::vector<std::int64_t> m = offsets();
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    ai_assert(ins.size() == 1 && ins[0] && outs.size() == 1 && outs[0], fmt::format("TimeDelay {}: shapes missing", get_name()));
    // Every tap of every output frame reads a frame of the input, and fits the kernel's mask.
    const std::int64_t frames = ins[0]->get_sample_size() / ins[0]->get_value(AIShapeMap::CH);
    const std::int64_t steps = outs[0]->get_sample_size() / outs[0]->get_value(AIShapeMap::CH);
    for (std::int64_t o : m) {
        // The limit applies to the shifted offset, not to the mask entry: [-200, 100] becomes [0,
        // 300] and is refused. The message therefore shows the original mask beside the shifted
        // value.
        if (o > 255)
            throw InvalidModelError(fmt::format("TimeDelay {}: the mask [{}] reaches {} frames ahead (the kernel's mask "
                                                "holds offsets up to 255)",
                                                get_name(), fmt::join(mask_of(*this), ", "), o));
        // Checking the last output frame is enough, since earlier ones read lower positions. With
        // 10 input frames and offset 4, 6 output frames end at frame 9 and pass, while 7 would
        // reach frame 10 and throw.
        if (steps < 1 || steps - 1 + o >= frames)
            throw InvalidModelError(fmt::format("TimeDelay {}: with the mask [{}] output frame {} reads frame {} of the {} "
                                                "of its input",
                                                get_name(), fmt::join(mask_of(*this), ", "), steps - 1, steps - 1 + o,
                                                frames));
    }
    set_all_float();
    _set_c_activation_shapes();
    WeightShapes& c = get_weight_shapes(Implementation::C);
    const WeightShapes& dl = get_weight_shapes(Implementation::DL);
    for (const std::string& name : get_param_names()) {
        ai_assert(dl.contains(name) && dl.at(name), fmt::format("{} of {} has no weight shape", name, get_name()));
        const AIShape& s = *dl.at(name);
        // The C shape puts the units first, whatever order the DL shape uses, by reading the sizes
        // through their labels: a 24 x 16 kernel (3 taps of 8 features, 16 units) is declared as
        // 16 x 24. The bias keeps its shape in a copy of its own.
        if (name == "weights")
            c.insert_or_assign(name, std::make_shared<AIShape>(
                                         ShapeValues{s.get_value(AIShapeMap::CH), s.get_value(AIShapeMap::CH_IN)},
                                         ShapeMap{AIShapeMap::CH, AIShapeMap::CH_IN}));
        else
            c.insert_or_assign(name, std::make_shared<AIShape>(s));
    }
}

std::vector<std::string> TimeDelay::get_c_functions() const {
    const AIFormatType t = get_format("c_out_0")->get_format_type();
    if (t != AIFormatType::FLOAT)
        throw NotImplementedError(fmt::format("TimeDelay {}: Unsupported operands type: {}", get_name(), ai_enum_name(t)));
    return {"suvifeth", "forward_suvifeth", "suvifeth", ""};
}

std::pair<std::vector<std::string>, std::vector<CConf>> TimeDelay::render_layer_params(const CConf&) {
    ValueList values;
    // Writes the shifted offsets, since an unsigned byte cannot hold a negative mask entry; the
    // upper bound of 255 is enforced in check_c_implementation.
    for (std::int64_t o : offsets()) values.push_back(Value(o));
    auto record = std::make_shared<ValueMap>();
    record->insert_or_assign("values", Value(std::move(values)));
    const AIFormat u8(AIFormatType::UNSIGNED, 8);
    return _build_param_array(get_name(), "mask", ParamList{record}, &u8);
}

const LayerClassInfo TimeDelay::class_record{
    .name = "TimeDelay",
    .layer_type = AILayerType::SUVIFETH,
    .operators = {.keras = {"TimeDelayLayer"}},
    .construct = &construct_layer<TimeDelay>,
    .import_keras_layer = &TimeDelay::import_keras_layer,
    // The Python reference loads the model with the custom layer's class, which is not built.
    .add_supported_keras_custom_objects = [](CustomLayersInformation*, const std::string&, bool, Context*, Logger*) {},
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = [](OperatorDescriptor& op_desc) { op_desc.set_not_supported(); },
    .get_keras_short_name = &TimeDelay::_get_keras_short_name,
    .bases = {&ComputationLayer::class_record},
};

}  // namespace corvane
