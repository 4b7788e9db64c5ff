/*
 * Folds an arithmetic sequence given by three one-element constants into an array while shapes are
 * being computed. sequence() does the work: it checks the inputs, derives the element count and
 * fills the array. compute_shapes() and compute_out_values() both go through it, so shape and
 * values cannot disagree, and a refusal surfaces from either as the same exception. The methods
 * for code generation and graph optimisation throw, since the layer has to be folded away before
 * they are called.
 */
#include "irs/objects/layers/range/range.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

AILayerDescription as_range(AILayerDescription d) {
    d.layer_type = AILayerType::RANGE;
    return d;
}

// Beyond this many elements a sequence is taken for a fault of the model, not a constant to hold.
constexpr std::int64_t kMaxElements = std::int64_t{1} << 26;

}  // namespace

Range::Range(AILayerDescription description) : AILayer(as_range(std::move(description)), {}, ValueMap{}) {}

NdArray Range::sequence(const std::optional<ValueArrays>& input_values) const {
    static const char* kNames[] = {"start", "limit", "delta"};
    // A missing input list, a list that is too short and a null entry are treated alike: the value
    // is not known as a constant. This loop has to run first, as the code after it dereferences
    // the three entries unchecked.
    for (std::size_t k = 0; k < 3; ++k)
        if (!input_values || input_values->size() <= k || !(*input_values)[k])
            throw NotImplementedError(fmt::format("Cannot compute output shape of {} because {} cannot be computed as a "
                                                  "constant",
                                                  get_name(), kNames[k]));
    const NdArray& s = *(*input_values)[0];
    for (std::size_t k = 0; k < 3; ++k)
        if ((*input_values)[k]->size() != 1)
            throw InvalidModelError(fmt::format("Range {}: its {} holds {} values, not one", get_name(), kNames[k],
                                                (*input_values)[k]->size()));
    const DType type = s.dtype();
    // These doubles serve the finiteness and zero tests and the floating-point branch. The integer
    // branch reads the inputs again as int64, because a double cannot hold every integer above
    // 2^53.
    const double start = s.get(0), limit = (*input_values)[1]->get(0), delta = (*input_values)[2]->get(0);
    if (!std::isfinite(start) || !std::isfinite(limit) || !std::isfinite(delta))
        throw InvalidModelError(fmt::format("Range {}: start {}, limit {} and delta {} must be finite", get_name(), start,
                                            limit, delta));
    if (delta == 0.0) throw InvalidModelError(fmt::format("Range {}: delta is 0", get_name()));
    std::int64_t n = 0;
    if (dtype_is_float(type)) {
        const double steps = std::ceil((limit - start) / delta);
        // The cap is tested on the double, before the cast: converting a value beyond int64 is
        // undefined, and an overflowing difference can make steps infinite. For start 0, limit 1
        // and delta 0.3 the quotient 3.33 rounds up to 4 elements: 0, 0.3, 0.6, 0.9.
        if (steps > double(kMaxElements))
            throw InvalidModelError(fmt::format("Range {}: {} elements is too long a sequence", get_name(), steps));
        n = steps > 0 ? static_cast<std::int64_t>(steps) : 0;
    } else {
        const std::int64_t a = s.get_int(0), b = (*input_values)[1]->get_int(0), d = (*input_values)[2]->get_int(0);
        // ceil of (b - a) / d on integers; a difference beyond int64 is no sequence to hold.
        std::int64_t num = 0;
        if (__builtin_sub_overflow(b, a, &num))
            throw InvalidModelError(fmt::format("Range {}: start {} and limit {} are too far apart", get_name(), a, b));
        // Division by -1 is handled apart because it overflows for the smallest int64; that case
        // gets a count just above the cap and is refused below.
        std::int64_t q = (d == -1) ? (num == std::numeric_limits<std::int64_t>::min() ? kMaxElements + 1 : -num) : num / d;
        // C++ division truncates toward zero, which is already the ceiling of a negative quotient;
        // a positive one with a remainder needs one more. Start 10, limit 3, delta -3: num is -7,
        // q is 2 with remainder -1, so q becomes 3 for 10, 7, 4.
        if (d != -1 && num % d != 0 && ((num > 0) == (d > 0))) ++q;
        if (q > kMaxElements)
            throw InvalidModelError(fmt::format("Range {}: start {}, limit {} and delta {} give too long a sequence",
                                                get_name(), a, b, d));
        // A delta pointing away from limit gives q of 0 or less and so an empty sequence, not an
        // error.
        n = q > 0 ? static_cast<std::int64_t>(q) : 0;
    }
    NdArray out(type, NdShape{n});
    for (std::int64_t i = 0; i < n; ++i) {
        // Multiplying by the index, not adding delta repeatedly, keeps rounding errors from piling
        // up. The integer form cannot overflow, as the elements lie between start and limit.
        if (dtype_is_float(type)) out.set(i, start + double(i) * delta);
        else out.set_int(i, s.get_int(0) + i * (*input_values)[2]->get_int(0));
    }
    return out;
}

AILayer::ComputedShapes Range::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                              const std::optional<ValueArrays>& input_values) {
    // The array goes back as output_values too, so one call yields both the shape and the folded
    // constant.
    auto value = std::make_shared<NdArray>(sequence(input_values));
    ComputedShapes out;
    out.input_shapes = input_shapes;
    out.output_shapes = {std::make_shared<AIShape>(ShapeValues{value->size()}, ShapeMap{AIShapeMap::BATCH})};
    out.output_values = ValueArrays{value};
    return out;
}

std::optional<AILayer::ValueArrays> Range::compute_out_values(const ShapeList&,
                                                              const std::optional<ValueArrays>& input_values,
                                                              const ShapeList&) {
    return ValueArrays{std::make_shared<NdArray>(sequence(input_values))};
}

std::vector<int> Range::get_independent_formats_idx(Direction direction) const {
    if (direction != Direction::INPUT && direction != Direction::OUTPUT)
        throw AssertionError("Direction must be either INPUT or OUTPUT");
    return {};
}

std::vector<std::string> Range::get_c_functions() const {
    throw AssertionError(fmt::format("{} of type range has not been removed", get_name()));
}
std::pair<std::vector<std::string>, std::vector<CConf>> Range::render_layer_params(const CConf&) {
    throw AssertionError(fmt::format("{} of type range has not been removed", get_name()));
}
void Range::check_c_implementation(const OptimizationObjective*, Context*) {
    throw AssertionError(fmt::format("{} of type range has not been removed", get_name()));
}
bool Range::_optimize_add_batch_one() {
    throw AssertionError(fmt::format("{} of type range has not been removed", get_name()));
}

// No attributes are read from the node, as start, limit and delta arrive as inputs; the map is
// created empty, not left null.
std::vector<AILayerDescription> Range::import_onnx_layer(const OnnxImportCall& call) {
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::RANGE;
    d.attributes = std::make_shared<ValueMap>();
    return {d};
}

const LayerClassInfo Range::class_record{
    .name = "Range",
    .layer_type = AILayerType::RANGE,
    .operators = {.keras = {}, .onnx = {"Range"}, .tflite = {}},
    .construct = &construct_layer<Range>,
    .import_onnx_layer = &Range::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            if (op_desc.toolbox() != DLFramework::ONNX && op_desc.toolbox() != DLFramework::TFLITE) return;
            op_desc.set_category("generic layer");
            op_desc.set_description("Generates a tensor containing a sequence of numbers; computed at conversion");
        },
    .bases = {&AILayer::class_record},
};

}  // namespace corvane
