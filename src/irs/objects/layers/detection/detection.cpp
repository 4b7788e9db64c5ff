/*
 * Brings the SSD detection post-process of TFLite into the graph and renders it for a C kernel,
 * and reads the Predict operator far enough to refuse it by name. For Detection, the importer
 * turns the custom options into attributes and the constant anchors into a weight; compute_shapes
 * checks them against the inputs and records the sizes the later steps read. The C check then
 * limits the formats. render_scratch decides whether the kernel may work inside its own inputs and
 * stores the answer in "c_in_place", which add_overlay_info and render_layer_params read, so it
 * has to run before them. Predict keeps two options, and its shape and C steps throw.
 */
#include "irs/objects/layers/detection/detection.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/tflite/flexbuffer_options.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "irs/helpers/c_text.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/overlay_readers.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// The class, not the importer, has the last word on the layer type: both constructors pass their
// description through here.
AILayerDescription typed(AILayerDescription d, AILayerType t) {
    d.layer_type = t;
    return d;
}

// Names the layer in error messages by type, name and original operator; a layer with no recorded
// operator shows "?".
std::string layer_text(const AILayer& l) {
    return fmt::format("{} layer {} ({})", l.get_type(), l.get_name(), l.get_original_layer_type().value_or("?"));
}

// Being [[noreturn]], it can stand as the whole body of a method that returns a value, as
// Predict's methods use it.
[[noreturn]] void no_kernel(const AILayer& l, const char* step) {
    throw NotImplementedError(fmt::format("{} of {}: the operator has no C implementation", step, layer_text(l)));
}

// The named options of a custom operator, read after the buffer is verified.
ValueMap custom_options(const TfliteImportCall& call, const std::string& what) {
    const std::vector<std::uint8_t> bytes = get_custom_options(call.model, call.raw_layer);
    return read_flexbuffer_map(bytes, what);
}

// The result is a reference into `options`, so the caller must keep that map alive while using it;
// Predict's importer holds it in a local.
const Value& option(const ValueMap& options, const std::string& key, const std::string& what) {
    if (!options.contains(key)) throw InvalidModelError(fmt::format("{}: its custom options lack '{}'", what, key));
    return options.at(key);
}

bool is_number(const Value& v) { return v.is_int() || v.is_double(); }

// Marks an operator as listed but not supported; Predict's class record uses it, while Detection
// describes itself as a library kernel.
void describe_custom(OperatorDescriptor& op_desc) {
    op_desc.set_category("custom layer");
    op_desc.set_not_supported();
    op_desc.set_custom();
}

}  // namespace

// ---------------------------------------------------------------- Detection

namespace {

// The words of 4 bytes of the kernel's work area (ai_detection_postprocess_scratch_words_codes of
// the run-time library, which checks the buffer against the same count). The regular form over u8
// codes reads the scores where they lie: decoded boxes, one candidate list and the best so far.
std::int64_t scratch_words(std::int64_t anchors, std::int64_t per_anchor, std::int64_t max_detections,
                           std::int64_t per_class, bool regular, bool codes = false) {
    // With 100 anchors and 10 detections this is 5 * 100 + 3 * 10 = 530 words. The fast form
    // ignores `codes` and takes the general count below.
    if (regular && codes) return 5 * anchors + 3 * max_detections;
    const std::int64_t selected = std::max(max_detections, per_class);
    // With 100 anchors, 1 class an anchor, 10 detections and 100 per class, both forms start from
    // 10 * 100 + 100 = 1100 words. The fast form adds 100 * 1 and needs 1200; the regular form
    // adds 8 * 110 and needs 1980.
    std::int64_t words = 10 * anchors + selected;
    words += regular ? 8 * (max_detections + per_class) : anchors * per_anchor;
    return words;
}

// The names starting with "c_" do not come from the model: compute_shapes sets the three sizes and
// render_scratch sets "c_in_place". An attribute added to the layer has to be listed here as well.
const std::vector<std::string> kDetectionAttributes = {
    "max_detections", "max_classes_per_detection", "detections_per_class", "nms_score_threshold",
    "nms_iou_threshold", "num_classes", "y_scale", "x_scale", "h_scale", "w_scale", "use_regular_nms",
    "c_num_anchors", "c_box_size", "c_num_scores", "c_in_place"};

}  // namespace

Detection::Detection(AILayerDescription description)
    : AILayer(typed(std::move(description), AILayerType::DETECTION), {}, kDetectionAttributes) {}

namespace {

// A model may ask for more classes an anchor than it has: 5 asked of 3 classes gives 3. The work
// area and the in-place test use this bounded count, while the output size keeps the number asked
// for.
std::int64_t classes_per_anchor(const AILayer& l) {
    return std::min(l.get_attribute("max_classes_per_detection").as_int(), l.get_attribute("num_classes").as_int());
}

// The slots of the outputs: in the fast form every kept anchor takes max_classes_per_detection.
std::int64_t detections_out(const AILayer& l) {
    // For 10 detections and 3 classes per detection the fast form has 30 slots and the regular
    // form 10. The factor is not bounded by num_classes, so the outputs keep the size the options
    // ask for.
    const std::int64_t m = l.get_attribute("max_detections").as_int();
    return l.get_attribute("use_regular_nms").truthy() ? m : m * l.get_attribute("max_classes_per_detection").as_int();
}

}  // namespace

AILayer::ComputedShapes Detection::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>&) {
    // The operator's third input, the anchors, is not counted here: the importer has made it a
    // weight.
    if (input_shapes.size() != 2 || !input_shapes[0] || !input_shapes[1])
        throw AssertionError(fmt::format("Detection {} takes 2 activation inputs, found {}", get_name(),
                                         input_shapes.size()));
    const ShapeValues& boxes = input_shapes[0]->get_values();
    const ShapeValues& scores = input_shapes[1]->get_values();
    const std::int64_t classes = get_attribute("num_classes").as_int();
    // A missing weight becomes a null pointer instead of a failed lookup, so that it is reported
    // below together with the anchor count that was expected.
    const auto* anchors = get_weight_shapes(Implementation::DL).contains("anchors")
                              ? get_weight_shapes(Implementation::DL).at("anchors").get()
                              : nullptr;
    // The -1 stands in for boxes of a wrong rank; the first test below reports that case before
    // the count is put to use.
    const std::int64_t n = boxes.size() == 3 ? boxes[1] : -1;
    // Keeps the first fault found. The order of the tests matters: the scores are compared with an
    // anchor count that the box test has confirmed, and the anchors' 4 * n relies on it too. The
    // overlap threshold is tested as a negated range, so that a NaN, for which both comparisons
    // are false, is refused as well.
    std::string fault;
    if (boxes.size() != 3 || boxes[0] != 1 || boxes[2] < 4)
        fault = fmt::format("box encodings of shape {} (1 x anchors x 4 or more expected)", boxes);
    else if (scores.size() != 3 || scores[0] != 1 || scores[1] != n || scores[2] < classes || scores[2] > classes + 1)
        fault = fmt::format("class scores of shape {} for {} anchors and {} classes (1 x anchors x classes, one "
                            "background entry at most)",
                            scores, n, classes);
    else if (!anchors || anchors->get_sample_size() != 4 * n)
        fault = fmt::format("anchors of {} values for {} anchors (4 each)",
                            anchors ? anchors->get_sample_size() : 0, n);
    else if (classes < 1 || get_attribute("max_detections").as_int() < 1 || classes_per_anchor(*this) < 1 ||
             (get_attribute("use_regular_nms").truthy() && get_attribute("detections_per_class").as_int() < 1))
        fault = fmt::format("num_classes {}, max_detections {}, max_classes_per_detection {} and "
                            "detections_per_class {} (each must be 1 or more)",
                            classes, get_attribute("max_detections").as_int(),
                            get_attribute("max_classes_per_detection").as_int(),
                            get_attribute("detections_per_class").as_int());
    else if (!(get_attribute("nms_iou_threshold").as_double() > 0.0 &&
               get_attribute("nms_iou_threshold").as_double() <= 1.0))
        fault = fmt::format("nms_iou_threshold {} (above 0 and at most 1)", get_attribute("nms_iou_threshold").as_double());
    // The kernel counts bytes in 32 bits: outputs and a work area above 2 GiB are the options' fault.
    if (fault.empty()) {
        // The importer keeps both factors within 32-bit integers, so this 64-bit product stays
        // below 2^62 and can be compared with the limits afterwards.
        const std::int64_t slots = detections_out(*this);
        const std::int64_t words =
            scratch_words(n, classes_per_anchor(*this), get_attribute("max_detections").as_int(),
                          get_attribute("detections_per_class").as_int(), get_attribute("use_regular_nms").truthy());
        // The kernel's own bounds (ai_detection.c): byte counts within 32 bits on the device.
        const std::int64_t k = get_attribute("max_classes_per_detection").as_int();
        // Here `m` is the option itself; the `m` declared after the checks is the number of output
        // slots, which is larger in the fast form with several classes.
        const std::int64_t m = get_attribute("max_detections").as_int();
        const std::int64_t per_class = get_attribute("detections_per_class").as_int();
        // At 0x7ffffff slots the boxes, 16 bytes a slot, take 2147483632 bytes, just under 2^31.
        // The anchor limit divides instead of multiplying: for k up to 10 it is 134217727 / 10 =
        // 13421772 anchors. It also comes before the product with the row lengths, which is
        // reached with a bounded n.
        if (m > 0xffffff || per_class > 0xffffff || slots > 0x7ffffff || n > 0x7ffffff / std::max<std::int64_t>(k, 10) ||
            n * std::max(scores[2], boxes[2]) > 0x7fffffff)
            fault = fmt::format("{} output slots and a work area of {} words for {} anchors (above what 32-bit byte "
                                "counts hold)",
                                slots, words, n);
    }
    // Nothing is stored on the layer before this point, so a refused input leaves the attributes
    // as they were.
    if (!fault.empty()) throw InvalidModelError(fmt::format("Detection {}: {}", get_name(), fault));
    // These three sizes are recorded for later: render_layer_params hands them to the kernel, and
    // the scratch, in-place and overlay steps read them without looking at the shapes again.
    set_attribute("c_num_anchors", Value(n));
    set_attribute("c_box_size", Value(boxes[2]));
    set_attribute("c_num_scores", Value(scores[2]));
    const std::int64_t m = detections_out(*this);
    ComputedShapes out;
    out.input_shapes = input_shapes;
    // The order is boxes, classes, scores and the number of detections. The sizes are the largest
    // possible, since the real number is known at run time and stands in the last output, which
    // has one value and no batch axis.
    out.output_shapes = {std::make_shared<AIShape>(ShapeValues{1, m, 4}, AIShape::build_shape_map(3, true, true)),
                         std::make_shared<AIShape>(ShapeValues{1, m}, AIShape::build_shape_map(2, true, true)),
                         std::make_shared<AIShape>(ShapeValues{1, m}, AIShape::build_shape_map(2, true, true)),
                         std::make_shared<AIShape>(ShapeValues{1}, AIShape::build_shape_map(1, false, true))};
    return out;
}

std::optional<ValueMap> Detection::_get_complexity(const ShapeList& in_shapes, const ShapeList&) {
    // Without the scores' shape there is no estimate, and no exception either.
    if (in_shapes.size() < 2 || !in_shapes[1]) return std::nullopt;
    // A look at every score and the decoding of every box; the suppression depends on the data.
    return _to_complexity(in_shapes[1]->get_sample_size() + 8 * in_shapes[1]->get_values()[1]);
}

namespace {

bool is_float32(const AIFormat& f) { return f.is_float() && f.get_bit_size() == 32; }

// A uint8 input of one scale and zero point, which the framework dequantises before it starts.
bool is_uint8_codes(const AIFormat& f) {
    // The generated parameters have room for one scale and one zero point an input, so per-channel
    // codes do not qualify. A missing zero point is accepted and is rendered as 0.
    return f.get_format_type() == AIFormatType::UNSIGNED && f.get_bit_size() == 8 && f.get_scale() &&
           f.get_scale()->size() == 1 && f.get_zero_ints().size() <= 1;
}

}  // namespace

void Detection::check_c_implementation(const OptimizationObjective*, Context*) {
    // The list covers both activation inputs, the anchor weight and the four outputs. Codes of
    // uint8 are accepted for the two inputs alone; the anchors are float32 by now because the
    // importer has dequantised them.
    for (const std::string key : {"in_0", "in_1", "anchors", "out_0", "out_1", "out_2", "out_3"}) {
        const AIFormatPtr f = get_format(key);
        const bool input = key == "in_0" || key == "in_1";
        if (!f || !(is_float32(*f) || (input && is_uint8_codes(*f))))
            throw NotImplementedError(fmt::format(
                "{}: its {} is {} (box encodings and scores of float32 or uint8 of one scale, as the framework runs "
                "them; float32 anchors and outputs)",
                layer_text(*this), key, f ? f->str() : "none"));
    }
    _keep_original_formats();
    // The kernel walks the flat tensors: the C shapes keep the model's sizes.
    ShapeList ins, outs;
    // The shapes are dereferenced without a test, so compute_shapes must have filled both lists
    // first.
    for (const auto& s : get_shapes(Direction::INPUT)) ins.push_back(std::make_shared<AIShape>(s->to_c_channel_last()));
    for (const auto& s : get_shapes(Direction::OUTPUT))
        outs.push_back(std::make_shared<AIShape>(s->to_c_channel_last()));
    get_shapes(Direction::INPUT, Implementation::C) = ins;
    get_shapes(Direction::OUTPUT, Implementation::C) = outs;
    // Each weight gets a shape object of its own for C, so a later change to the C shape does not
    // reach the model's; entries without a shape are left out.
    WeightShapes& c = get_weight_shapes(Implementation::C);
    for (const auto& [name, shape] : get_weight_shapes(Implementation::DL))
        if (shape) c.insert_or_assign(name, std::make_shared<AIShape>(*shape));
}

std::vector<std::string> Detection::get_c_functions() const {
    return {"detection_postprocess", "forward_detection_postprocess", "detection_postprocess", ""};
}

std::pair<std::vector<std::string>, std::vector<CConf>> Detection::render_layer_params(const CConf&) {
    // Writes an integer attribute as an unsigned C literal: 90 classes become "90u".
    auto u = [&](const char* key) { return std::to_string(get_attribute(key).as_int()) + "u"; };
    auto f = [&](const char* key) { return c_text::c_float32_literal(get_attribute(key).as_double()); };
    // The dequantisation of a uint8 input (unused for a float one).
    auto scale = [&](const char* port) {
        // The format is dereferenced at once, so check_c_implementation must have accepted both
        // inputs before this runs. A float input gets a scale of 1.
        const AIFormatPtr fmt = get_format(port);
        return c_text::c_float32_literal(is_uint8_codes(*fmt) ? fmt->get_scale()->front() : 1.0);
    };
    auto zero = [&](const char* port) {
        const AIFormatPtr fmt = get_format(port);
        // An empty list covers both a float input and codes without a zero point; each is written
        // as 0.
        const std::vector<std::int64_t> z = is_uint8_codes(*fmt) ? fmt->get_zero_ints() : std::vector<std::int64_t>{};
        return std::to_string(z.empty() ? 0 : z.front());
    };
    // Names and values are two lists matched by position, 19 of each: an entry added to one needs
    // its partner at the same place in the other. "in_place" falls back to 0 when render_scratch
    // has not stored a decision.
    return {_render_scalar({"num_anchors", "box_size", "num_classes", "num_scores", "max_detections",
                            "max_classes_per_detection", "detections_per_class", "use_regular_nms", "score_threshold",
                            "iou_threshold", "y_scale", "x_scale", "h_scale", "w_scale", "box_scale",
                            "box_zero_point", "score_scale", "score_zero_point", "in_place"},
                           {u("c_num_anchors"), u("c_box_size"), u("num_classes"), u("c_num_scores"),
                            u("max_detections"), u("max_classes_per_detection"), u("detections_per_class"),
                            get_attribute("use_regular_nms").truthy() ? "1" : "0", f("nms_score_threshold"),
                            f("nms_iou_threshold"), f("y_scale"), f("x_scale"), f("h_scale"), f("w_scale"),
                            scale("in_0"), zero("in_0"), scale("in_1"), zero("in_1"),
                            get_attribute("c_in_place", Value(std::int64_t{0})).truthy() ? "1" : "0"}),
            {}};
}

namespace {

// The ports of the graph's layers that read `tensor`.
std::size_t readers_of(const AIGraph& graph, const AITensor* tensor) {
    // Counts ports and not layers: a layer that reads the tensor on two ports counts twice, which
    // makes overwritable refuse it.
    std::size_t n = 0;
    for (const auto& layer : graph.get_layers())
        for (const auto& [port, t] : graph.get_predecessor_tensors_with_ports(layer.get()))
            if (t.get() == tensor) ++n;
    return n;
}

// Null means that no layer of the graph writes the tensor; overwritable ends its walk there.
const AILayer* producer_of(const AIGraph& graph, const AITensor* tensor) {
    for (const auto& layer : graph.get_layers())
        for (const auto& t : graph.get_successor_tensors(layer.get()))
            if (t.get() == tensor) return layer.get();
    return nullptr;
}

// Whether the kernel may overwrite `tensor`: a buffer of the activations (not the caller's) that
// this layer alone reads and that is no network output. A reshape's output shares its input's
// buffer whatever reads that input later, so through reshapes the same holds of their inputs.
bool overwritable(const AIGraph& graph, const AILayer* layer, const AITensorPtr& tensor) {
    // `t` is the tensor under test and `reader` the layer that reads it. Both move up together
    // through the reshapes, so each round asks the same question of the next tensor sharing the
    // buffer.
    const AITensor* t = tensor.get();
    const AILayer* reader = layer;
    // The bound of 64 steps ends the walk on a long chain; running out of steps answers false,
    // which costs a work area but does not let the kernel overwrite anything.
    for (int depth = 0; t != nullptr && depth < 64; ++depth) {
        // The tensor must lie in exactly one array, as the kernel overwrites one buffer; a
        // constant array or one marked "read_only" is refused.
        const auto arrays = t->get_arrays();
        if (arrays.size() != 1 || !arrays[0]->get_attribute("dynamic").value().truthy() ||
            arrays[0]->get_attribute("read_only", ArrayAttr(Value(false))).value().truthy())
            return false;
        // Any other reader, counted on this tensor or found by read_after_layer, would meet the
        // kernel's work data in place of the values it expects.
        if (readers_of(graph, t) != 1 || read_after_layer(graph, reader, t)) return false;
        const AILayer* producer = producer_of(graph, t);
        // A producer other than a reshape ends the chain of shared buffers, and each tensor passed
        // on the way has met the conditions, so the answer is yes.
        if (producer == nullptr || producer->get_type_enum() != AILayerType::RESHAPE) return true;
        const auto ins = graph.get_predecessor_tensors(producer);
        // The walk can follow one input alone; a reshape with another number of inputs is refused.
        if (ins.size() != 1) return false;
        reader = producer;
        t = ins[0].get();
    }
    return false;
}

}  // namespace

namespace {

// ai_detection_postprocess_in_place_fits_codes of the run-time library: float inputs hold the
// work in both forms (the regular form's candidate lists in the background column, or without
// one in a work area of one word an anchor); where an input holds u8 codes the fast form puts p classes an anchor, the
// decoded boxes and the candidate list, (2 p + 5) words an anchor, inside the scores from their
// first 4-byte boundary (up to 3 bytes in).
bool in_place_fits(const AILayer& l, bool box_codes, bool score_codes) {
    // `row` is the number of scores an anchor, background column included: 90 classes with a
    // background give 91.
    const std::int64_t classes = l.get_attribute("num_classes").as_int();
    const std::int64_t row = l.get_attribute("c_num_scores").as_int();
    const std::int64_t anchors = l.get_attribute("c_num_anchors").as_int();
    const std::int64_t p = classes_per_anchor(l);
    const bool regular = l.get_attribute("use_regular_nms").truthy();
    // The regular form needs 3 rows of scores a detection, so 10 detections ask for at least 30
    // anchors. The fast form needs 2 p + 1 scores a row: 3 for one class an anchor, 7 for three.
    if (!box_codes && !score_codes)
        return regular ? (row == classes + 1 || row == classes) && l.get_attribute("max_detections").as_int() <= anchors / 3
                       : p >= 1 && p <= 8 && row >= 2 * p + 1;
    // With codes in either input the regular form is refused, and so is a fast form that keeps
    // more than 8 classes an anchor.
    if (regular || anchors < 1 || p < 1 || p > 8) return false;
    // For one class an anchor the need is 4 * 7 = 28 bytes a row: at least 28 u8 scores, or 7
    // float scores when the boxes alone hold codes.
    const std::int64_t row_bytes = score_codes ? row : 4 * row, need = 4 * (2 * p + 5);
    if (row_bytes < need) return false;
    // The start may move up to 3 bytes to reach a 4-byte boundary, and the spare bytes of all rows
    // together must cover that. Rows of 28 bytes leave none and are refused; rows of 29 bytes over
    // 3 anchors leave exactly 3.
    return !score_codes || (row_bytes - need) * anchors >= 3;
}

}  // namespace

// Answers from the formats, the sizes and the graph without changing the layer. It reads the
// tensors' arrays, so those must exist, and compute_shapes must have recorded the "c_" sizes.
bool Detection::_work_in_place(AIGraph* graph) const {
    const AIFormatPtr f0 = get_format("in_0"), f1 = get_format("in_1");
    if (graph == nullptr || !f0 || !f1) return false;
    // Formats that the C check would refuse are turned down here too, because in_place_fits takes
    // whatever is not uint8 codes for float32.
    if (!(is_float32(*f0) || is_uint8_codes(*f0)) || !(is_float32(*f1) || is_uint8_codes(*f1))) return false;
    if (!in_place_fits(*this, is_uint8_codes(*f0), is_uint8_codes(*f1))) return false;
    // The box encodings (port 0) and the scores (port 1); the anchors are weights.
    AITensorPtr boxes, scores;
    for (const auto& [port, t] : graph->get_predecessor_tensors_with_ports(this)) {
        if (port == 0) boxes = t;
        if (port == 1) scores = t;
    }
    // One tensor on both ports is refused: work written over the boxes would destroy the scores,
    // and the other way round.
    if (!boxes || !scores || boxes == scores) return false;
    return overwritable(*graph, this, boxes) && overwritable(*graph, this, scores);
}

void Detection::add_overlay_info(AIGraph* graph, Context*, AILayer* wrapper) {
    // Working inside its inputs the kernel reads, to the end, the scores' first (2 p + 1) n words
    // (fast form, p classes an anchor; (2 p + 5) n words where the box codes are u8) or rows
    // 3 max_detections (regular form), and writes the outputs last: the outputs
    // may lie over the rest of the scores, one after another up to the scores' last byte, each at
    // its own alignment.
    if (wrapper || graph == nullptr || !get_attribute("c_in_place", Value(std::int64_t{0})).truthy()) return;
    // Stays null when the scores are spread over several arrays; the outputs then keep their own
    // buffers.
    AIArrayPtr scores;
    for (const auto& [port, t] : graph->get_predecessor_tensors_with_ports(this))
        if (port == 1 && t->get_arrays().size() == 1) scores = t->get_arrays()[0];
    const std::vector<AIArrayPtr> outs = get_io_arrays(*graph).second;
    if (!scores || outs.size() != 4) return;
    // Placement runs backwards from the end of the scores' buffer, so the first output, the boxes,
    // lies last in memory.
    std::int64_t cursor = scores->get_byte_size();
    const AIFormatPtr f0 = get_format("in_0"), f1 = get_format("in_1");
    // Since u8 scores return just below, a true value matters further on for u8 boxes with float
    // scores.
    const bool codes = (f0 && is_uint8_codes(*f0)) || (f1 && is_uint8_codes(*f1));
    // u8 scores: the kernel's work starts at their first 4-byte boundary, which the byte array's
    // own placement decides; the float outputs keep buffers of their own.
    if (f1 && is_uint8_codes(*f1)) return;
    const std::int64_t p = classes_per_anchor(*this), n = get_attribute("c_num_anchors").as_int();
    // The bytes at the front that the outputs must not touch. In the regular form 3 rows a
    // detection of 4-byte scores make the factor 12. In the fast form with float inputs, 100
    // anchors and one class an anchor keep 4 * 3 * 100 = 1200 bytes; with u8 boxes it is 4 * 7 *
    // 100 = 2800.
    const std::int64_t kept = get_attribute("use_regular_nms").truthy()
                                  ? 12 * get_attribute("max_detections").as_int() * get_attribute("c_num_scores").as_int()
                              : codes ? 4 * (2 * p + 5) * n
                                      : 4 * (2 * p + 1) * n;
    // The offsets are collected first and applied after the loop, so an output that does not fit
    // leaves all four without an overlay instead of some of them.
    std::vector<std::int64_t> at;
    for (const auto& out : outs) {
        if (!out->get_attribute("dynamic").value().truthy()) return;
        // The outputs are float32, so 4 bytes is the least alignment whatever the array asks for.
        const std::int64_t align =
            std::max<std::int64_t>(4, out->get_attribute("alignment", ArrayAttr(Value(1))).value().as_int());
        // The division rounds the offset down to the alignment. For 100 anchors of 91 float scores
        // the buffer ends at 36400; ten slots at alignment 4 put the boxes at 36240, the classes
        // at 36200, the scores at 36160 and the number at 36156. An alignment of 8 would move that
        // last one to 36152.
        cursor = (cursor - out->get_byte_size()) / align * align;
        // Below this mark the output would cover scores the kernel still has to read, so the whole
        // plan is dropped.
        if (cursor < kept) return;
        at.push_back(cursor);
    }
    // Each overlay ties an output to the scores' array by name, at the byte offset found above.
    for (std::size_t i = 0; i < outs.size(); ++i)
        outs[i]->add_overlays({AIArray::create_overlay(scores->get_name(), at[i], OverlayInfo::UP)});
}

std::vector<ScratchEntry> Detection::render_scratch(AIGraph* graph, Context*, AILayer* wrapper) {
    // A layer rendered through a wrapper does not work in place, whatever its graph would allow;
    // add_overlay_info makes the same exception.
    const bool in_place = wrapper == nullptr && _work_in_place(graph);
    // Both answers are stored, so a second call replaces an earlier decision instead of leaving an
    // old 1 behind.
    set_attribute("c_in_place", Value(std::int64_t{in_place ? 1 : 0}));
    if (in_place) {
        // ai_detection_postprocess_in_place_scratch_words: the regular form without a background
        // column keeps its candidate lists apart.
        if (!get_attribute("use_regular_nms").truthy() ||
            get_attribute("c_num_scores").as_int() != get_attribute("num_classes").as_int())
            return {};
        // One 4-byte word an anchor: 100 anchors take 400 bytes, where the full regular work area
        // would take 10 words an anchor and more.
        return {{std::make_shared<AIShape>(ShapeValues{get_attribute("c_num_anchors").as_int()}, ShapeMap{AIShapeMap::CH}),
                 AIFormat::get_default_float32()}};
    }
    const AIFormatPtr f0 = get_format("in_0"), f1 = get_format("in_1");
    // One input in codes is enough to choose the smaller count of the regular form; for the fast
    // form the flag changes nothing in scratch_words.
    const bool codes = (f0 && is_uint8_codes(*f0)) || (f1 && is_uint8_codes(*f1));
    const std::int64_t words =
        scratch_words(get_attribute("c_num_anchors").as_int(), classes_per_anchor(*this),
                      get_attribute("max_detections").as_int(), get_attribute("detections_per_class").as_int(),
                      get_attribute("use_regular_nms").truthy(), codes);
    // The words are declared as float32 entries because each takes 4 bytes: 530 words reserve 2120
    // bytes.
    return {{std::make_shared<AIShape>(ShapeValues{words}, ShapeMap{AIShapeMap::CH}), AIFormat::get_default_float32()}};
}

// Reads the options into attributes, then the anchors into one float32 weight record. What the
// model lacks or holds in a wrong form is reported with the operator's index, since the layer has
// no name yet.
std::vector<TfliteImportedLayer> Detection::import_tflite_layer(const TfliteImportCall& call) {
    const std::string type = call.layer_type();
    const std::string what = fmt::format("Operator {} ({})", call.index, type);
    const ValueMap options = custom_options(call, what);
    AILayerDescription d;
    d.layer_type = AILayerType::DETECTION;
    d.attributes = std::make_shared<ValueMap>();
    // The framework's defaults for the two options a converter may leave out.
    struct Opt {
        const char* key;
        // Chooses how the value is stored: as a 64-bit integer after a range test, or as a double
        // rounded to float precision.
        bool integer;
        // Empty for an option the model has to give; its absence is an error.
        std::optional<Value> fallback;
    };
    const Opt opts[] = {{"max_detections", true, {}},
                        {"max_classes_per_detection", true, {}},
                        {"detections_per_class", true, Value(std::int64_t{100})},
                        {"nms_score_threshold", false, {}},
                        {"nms_iou_threshold", false, {}},
                        {"num_classes", true, {}},
                        {"y_scale", false, {}},
                        {"x_scale", false, {}},
                        {"h_scale", false, {}},
                        {"w_scale", false, {}},
                        {"use_regular_nms", true, Value(std::int64_t{0})}};
    for (const Opt& o : opts) {
        Value v;
        // An option that is present but holds no value is treated like a missing one.
        if (options.contains(o.key) && !options.at(o.key).is_none())
            v = options.at(o.key);
        else if (o.fallback)
            v = *o.fallback;
        else
            throw InvalidModelError(fmt::format("{}: its custom options lack '{}'", what, o.key));
        if (!v.is_number())
            throw InvalidModelError(fmt::format("{}: option '{}' is {}, not a number", what, o.key, v.repr()));
        // Booleans count as 1 and 0, so use_regular_nms may be written as true or as 1. Going
        // through double loses nothing that the 32-bit limit would have let through.
        const double x = v.is_double() ? v.as_double() : v.is_bool() ? (v.as_bool() ? 1.0 : 0.0) : double(v.as_int());
        if (o.integer) {
            // The comparison with floor refuses 2.5 and also NaN, which differs from itself; the
            // range refuses infinities. The cast that follows is therefore defined for whatever
            // gets past this test.
            if (x != std::floor(x) || x < -2147483648.0 || x > 2147483647.0)
                throw InvalidModelError(fmt::format("{}: option '{}' is {}, not a 32-bit integer", what, o.key, v.repr()));
            d.attributes->insert_or_assign(o.key, Value(static_cast<std::int64_t>(x)));
        } else {
            // Read as the framework reads it: a float.
            d.attributes->insert_or_assign(o.key, Value(static_cast<double>(static_cast<float>(x))));
        }
    }
    // Tested on the stored value, after the rounding to float: a scale of 1e-60 has become 0 by
    // now and is refused as well.
    for (const char* key : {"y_scale", "x_scale", "h_scale", "w_scale"})
        if (d.attributes->at(key).as_double() == 0.0)
            throw InvalidModelError(fmt::format("{}: option '{}' is 0 (a box code is divided by it)", what, key));
    // compute_shapes produces four shapes whatever the model declares, so another number of
    // outputs has to stop here.
    const auto* outputs = call.raw_layer.outputs();
    if (!outputs || outputs->size() != 4)
        throw InvalidModelError(fmt::format("{}: {} outputs (boxes, classes, scores and their number expected)", what,
                                            outputs ? outputs->size() : 0));
    const tflite::Tensor* anchors_tensor = extract_input_tensor(call.model, call.raw_layer, 2);
    if (anchors_tensor && anchors_tensor->type() != tflite::TensorType::FLOAT32 &&
        anchors_tensor->type() != tflite::TensorType::UINT8)
        throw NotImplementedError(fmt::format("{}: its anchors are {} (float32 or uint8, as the framework takes them)",
                                              what, tflite::EnumNameTensorType(anchors_tensor->type())));
    // Stays empty when the operator has no third input or no array can be extracted from it; the
    // type test above comes first, and the empty case is reported after the uint8 branch.
    std::optional<NdArray> anchors =
        anchors_tensor ? extract_array(call.tflite_helper, call.context, call.model, *anchors_tensor) : std::nullopt;
    if (anchors && anchors_tensor->type() == tflite::TensorType::UINT8) {
        // uint8 anchors (a quantised detector) are dequantised here as the framework does at each
        // run, in float: (code - zero point) * scale.
        const auto* q = anchors_tensor->quantization();
        // One scale has to serve every anchor value, so per-channel quantisation is refused; a
        // missing zero point is read as 0 below.
        if (!q || !q->scale() || q->scale()->size() != 1 || (q->zero_point() && q->zero_point()->size() > 1))
            throw NotImplementedError(fmt::format("{}: its uint8 anchors have no single scale and zero point", what));
        const float scale = q->scale()->Get(0);
        const float zero = q->zero_point() && q->zero_point()->size() == 1 ? float(q->zero_point()->Get(0)) : 0.0f;
        const std::span<const std::uint8_t> codes = call.model.tensor_data(*anchors_tensor);
        std::vector<double> values;
        // With scale 0.5 and zero point 128 a code of 140 becomes (140 - 128) * 0.5 = 6. The
        // product is formed in float and widened afterwards, which keeps float precision in the
        // result.
        for (const std::uint8_t c : codes) values.push_back(double((float(c) - zero) * scale));
        NdShape shape(anchors->shape().begin(), anchors->shape().end());
        // The codes come from the tensor's raw bytes and the shape from the extracted array, so
        // the two must agree before they are joined into a new array.
        if (static_cast<std::int64_t>(values.size()) != anchors->size())
            throw InvalidModelError(fmt::format("{}: its anchors hold {} codes for shape {}", what, values.size(),
                                                std::vector<std::int64_t>(shape.begin(), shape.end())));
        anchors = NdArray::from_values(values, shape, DType::Float32);
    }
    if (!anchors)
        throw NotImplementedError(fmt::format("{}: its anchors (input 2) are computed by the model (only constant "
                                              "anchors are supported)",
                                              what));
    // The rank is tested before the second axis is read. The number of anchors is not compared
    // with the boxes here; compute_shapes does that.
    if (anchors->ndim() != 2 || anchors->shape()[1] != 4)
        throw InvalidModelError(fmt::format("{}: anchors of shape {} (anchors x 4 expected)", what,
                                            std::vector<std::int64_t>(anchors->shape().begin(), anchors->shape().end())));
    // The rows are laid end to end, 100 x 4 becoming 400 values, which is the 4 * n that
    // compute_shapes expects of this weight.
    NdArray flat = anchors->astype(DType::Float32).reshape({static_cast<std::int64_t>(anchors->size())});
    d.formats.insert_or_assign("anchors", AIFormat::get_default_float32());
    for (const auto& [key, f] : call.out_fmts) d.formats.insert_or_assign(key, f);
    // compute_shapes looks the weight up under this very key, as does the format check, so the
    // name must stay the same in all three places.
    d.shapes.weight_dl.insert_or_assign(
        "anchors", std::make_shared<AIShape>(ShapeValues{static_cast<std::int64_t>(flat.size())}, ShapeMap{AIShapeMap::CH}));
    LayerParamRecords records;
    auto rec = std::make_shared<ValueMap>();
    // The array is moved into the record, which is why its size was read for the shape beforehand.
    rec->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(flat))));
    records.push_back(std::move(rec));
    std::vector<TfliteImportedLayer> out;
    out.emplace_back(std::move(d), std::move(records));
    return out;
}

// Must agree with the single record the importer returns; another operator name is an error of the
// caller.
int Detection::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "TFLite_Detection_PostProcess") return 1;  // the anchors
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

// The operator is found by its TFLite name alone: the Keras and ONNX lists are empty. Both bases
// are listed because the layer has several outputs and also computes.
const LayerClassInfo Detection::class_record{
    .name = "Detection",
    .layer_type = AILayerType::DETECTION,
    .operators = {.keras = {}, .onnx = {}, .tflite = {"TFLite_Detection_PostProcess"}},
    .construct = &construct_layer<Detection>,
    .import_tflite_layer = &Detection::import_tflite_layer,
    .get_tflite_params_count = &Detection::get_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            // A kernel of the library: listed with the built-in operators, not as a user's layer.
            op_desc.set_category("detection post-process");
            op_desc.set_input_data_types(std::vector<std::string>{"float32"});
            op_desc.set_description("The SSD detector's post-process: boxes decoded on constant anchors, fast or "
                                    "regular non-maximum suppression; boxes, classes, scores and their number out");
        },
    .bases = {&MultipleOutputLayer::class_record, &ComputationLayer::class_record},
};

// ---------------------------------------------------------------- Predict

Predict::Predict(AILayerDescription description)
    : AILayer(typed(std::move(description), AILayerType::PREDICT), {"num_outputs", "weight_thr"},
              std::vector<std::string>{}) {}

// Importing a Predict succeeds, but asking for its shapes throws, naming the layer and the step
// that was tried.
AILayer::ComputedShapes Predict::compute_shapes(AIGraph*, const ShapeList&, const std::optional<ValueArrays>&) {
    no_kernel(*this, "Shape computation");
}
std::optional<ValueMap> Predict::_get_complexity(const ShapeList&, const ShapeList&) { no_kernel(*this, "Complexity"); }
std::vector<std::string> Predict::get_c_functions() const { no_kernel(*this, "C functions"); }
std::pair<std::vector<std::string>, std::vector<CConf>> Predict::render_layer_params(const CConf&) {
    no_kernel(*this, "C parameters");
}

// Throws for any format or objective, with a message that leads with the operator's original name,
// or "Predict" when none is recorded.
void Predict::check_c_implementation(const OptimizationObjective*, Context*) {
    throw NotImplementedError(fmt::format("{} not supported (layer {})", get_original_layer_type().value_or("Predict"),
                                          get_name()));
}

std::vector<TfliteImportedLayer> Predict::import_tflite_layer(const TfliteImportCall& call) {
    const std::string what = fmt::format("Operator {} ({})", call.index, call.layer_type());
    const ValueMap options = custom_options(call, what);
    // Both options are required, and `option` throws when one is missing. The references point
    // into the local map above, which lives until the function ends.
    const Value& n = option(options, "num_output", what);
    const Value& thr = option(options, "weight_threshold", what);
    // The number of outputs must be an integer, while the threshold may be an integer or a real
    // number.
    if (!n.is_int() || !is_number(thr))
        throw InvalidModelError(fmt::format("{}: num_output {} and weight_threshold {} are no numbers of their kinds",
                                            what, n.repr(), thr.repr()));
    AILayerDescription d;
    d.layer_type = AILayerType::PREDICT;
    d.attributes = std::make_shared<ValueMap>();
    // The stored names differ from the operator's, "num_output" becoming "num_outputs" and
    // "weight_threshold" becoming "weight_thr"; they must match the names the constructor passes
    // on.
    d.attributes->insert_or_assign("num_outputs", n);
    d.attributes->insert_or_assign("weight_thr", thr);
    std::vector<TfliteImportedLayer> out;
    // The empty record list goes with the count of 0 in get_tflite_params_count: this operator
    // brings no weights.
    out.emplace_back(std::move(d), LayerParamRecords{});
    return out;
}

int Predict::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "Predict") return 0;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

// Having a record lets the importer recognise the operator and keep its options, while
// describe_custom lists it as not supported.
const LayerClassInfo Predict::class_record{
    .name = "Predict",
    .layer_type = AILayerType::PREDICT,
    .operators = {.keras = {}, .onnx = {}, .tflite = {"Predict"}},
    .construct = &construct_layer<Predict>,
    .import_tflite_layer = &Predict::import_tflite_layer,
    .get_tflite_params_count = &Predict::get_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &describe_custom,
    .bases = {&ComputationLayer::class_record},
};

}  // namespace corvane
