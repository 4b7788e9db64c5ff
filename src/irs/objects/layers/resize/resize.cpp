// The resize layer: construction, shapes, the generated-code view and the class record.
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/samples_axis.hpp"
#include "irs/objects/layers/resize/resize.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ai_enum.hpp"
#include "core/exceptions.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "formats/import_calls.hpp"
#include "formats/keras/keras_file.hpp"
#include "formats/keras/keras_layer_view.hpp"
#include "irs/helpers/c_text.hpp"
#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "irs/objects/layer/keras_tf_op_layer.hpp"
#include "irs/objects/layers/batchless_join.hpp"
#include "irs/objects/layers/eltwise/eltwise_rewrites.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "irs/objects/layers/slice/slice.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// The parameter is taken by value, so the caller's description keeps its own layer type while the
// copy handed to the AILayer base is forced to RESIZE. An importer or rewrite that left the type
// unset still gets a consistent layer.
AILayerDescription as_resize(AILayerDescription d) {
    d.layer_type = AILayerType::RESIZE;
    return d;
}

// "scales" has to be present but may hold an empty Value. The ONNX and UpSampling importers insert
// it that way, and settle() replaces it with an axis map once the input shape and the constants
// are known. Code that reads it as a map has to run after that.
const std::vector<std::string> kMandatory{"mode", "scales"};
const std::vector<std::string> kOptional{"align",         "sizes",           "coordinate",    "port_roles",
                                          "nearest_mode",  "cubic_coeff_a",   "exclude_outside", "onnx_axes",
                                          "aspect_policy", "antialias",       "extrapolation", "roi",
                                          "upsample_scales", "cubic_phases",    "resample_filter", "tf_index_scale"};

// The coordinate transformations of ONNX the kernels run, by their code (tf_half_pixel_for_nn:
// nearest only).
const std::vector<std::string> kCoordinates{"half_pixel",         "align_corners",      "asymmetric",
                                            "pytorch_half_pixel", "tf_half_pixel_for_nn", "tf_crop_and_resize",
                                            "half_pixel_symmetric"};
// The nearest kernel's rounding rules, by its code.
const std::vector<std::string> kNearestModes{"round_prefer_floor", "round_prefer_ceil", "floor", "ceil"};

}  // namespace

// The code is the name's position in the list plus one: "lanczos3" gives 1, "keyscubic" 6 and
// "area" 7. The number is written into the generated code by render_layer_params, so reordering
// the list or inserting a name in the middle changes what the kernel is told. An unlisted name
// throws rather than yielding a code past the end.
int resample_filter_code(const std::string& name) {
    static const std::vector<std::string> kFilterCodes{"lanczos3", "lanczos5", "gaussian", "mitchellcubic",
                                                       "triangle", "keyscubic", "area"};
    const auto it = std::find(kFilterCodes.begin(), kFilterCodes.end(), name);
    if (it == kFilterCodes.end())
        throw InvalidModelError(fmt::format("resample filter \"{}\" is none of lanczos3, lanczos5, gaussian, "
                                            "mitchellcubic, triangle, keyscubic, area", name));
    return static_cast<int>(it - kFilterCodes.begin()) + 1;
}

// The three sized modes leave the constructor early, because their scales may still be empty here
// and are checked later by settle(). For "upsample_zeros" the scales must already be complete: the
// closing call to factors() discards its result and serves to throw on a bad map at construction
// instead of during shape computation.
Resize::Resize(AILayerDescription description) : AILayer(as_resize(std::move(description)), kMandatory, kOptional) {
    const Value& mode = get_attribute("mode");
    if (is_sized()) return;
    if (!mode.is_string() || mode.as_string() != "upsample_zeros")
        throw NotImplementedError(fmt::format("Resize {}: mode {} is not built (only \"upsample_zeros\", \"linear\", "
                                              "\"nearest\" and \"cubic\" are)", get_name(),
                                              mode.is_string() ? "\"" + mode.as_string() + "\"" : mode.repr()));
    (void)factors();
}

// A mode that is not a string gives false here and in the two sibling tests instead of throwing,
// so the constructor can report such a mode itself with its printed form.
bool Resize::is_linear() const {
    const Value& mode = get_attribute("mode");
    return mode.is_string() && mode.as_string() == "linear";
}

bool Resize::is_nearest() const {
    const Value& mode = get_attribute("mode");
    return mode.is_string() && mode.as_string() == "nearest";
}

// The flag counts in nearest mode alone; in the others the answer is false whatever the attribute
// says. Where it is set, the coordinate rule has to be one of three, and another one, or a missing
// one, throws instead of being ignored. to_size() meets this by pairing the flag with
// "tf_half_pixel_for_nn".
bool Resize::tf_index_scale() const {
    if (!is_nearest() || get_attribute("tf_index_scale", Value(std::int64_t{0})).as_int() == 0) return false;
    const Value& c = get_attribute("coordinate", Value());
    const std::string rule = c.is_string() ? c.as_string() : "";
    if (rule != "align_corners" && rule != "asymmetric" && rule != "tf_half_pixel_for_nn")
        throw AssertionError(fmt::format("Resize {}: TensorFlow's index scale under coordinate \"{}\"", get_name(), rule));
    return true;
}

bool Resize::is_cubic() const {
    const Value& mode = get_attribute("mode");
    return mode.is_string() && mode.as_string() == "cubic";
}

// Sized modes carry a "sizes" map giving the absolute output size of each axis. The remaining
// mode, "upsample_zeros", has whole factors and derives its output from them. Most methods below
// branch on this test first.
bool Resize::is_sized() const { return is_linear() || is_nearest() || is_cubic(); }

// Linear and cubic compute new values, so they normally get no independent formats. A layer that
// came from RESIZE_BILINEAR is the exception, matching the int8 case that check_c_implementation
// accepts with equal input and output formats. Nearest and "upsample_zeros" copy samples and use
// the rule of DataMovementLayer.
std::vector<int> Resize::get_independent_formats_idx(Direction direction) const {
    const auto& original = get_original_layer_type();
    if ((is_linear() || is_cubic()) && !(original && *original == "RESIZE_BILINEAR"))
        return _no_independent_formats(direction);
    return DataMovementLayer::get_independent_formats_idx(direction);
}

// Only attributes are read here; the scales, sizes and roi that arrive as inputs are not. Their
// ports are recorded by role in "port_roles" and "scales" is left empty, which is the state
// absorb_constant_inputs looks for when the input values become available.
std::vector<AILayerDescription> Resize::import_onnx_layer(const OnnxImportCall& call) {
    const std::string where = fmt::format("{} node {}", call.layer_type, call.layer_name);
    const ValueMap& info = call.layer_info.as_map();
    const ValueMap& attr = info.at("attr").as_map();
    // These three readers return the fallback when the attribute is absent, so the ONNX defaults
    // stand at the call sites below.
    auto text = [&](const std::string& name, const std::string& fallback) {
        const auto it = attr.find(name);
        return it == attr.end() ? fallback : it->second.as_string();
    };
    auto integer = [&](const std::string& name, std::int64_t fallback) {
        const auto it = attr.find(name);
        return it == attr.end() ? fallback : it->second.as_int();
    };
    // An attribute stored as an integer is accepted where a real is expected: an
    // extrapolation_value of 0 held as an integer becomes 0.0.
    auto real = [&](const std::string& name, double fallback) {
        const auto it = attr.find(name);
        if (it == attr.end()) return fallback;
        return it->second.is_int() ? static_cast<double>(it->second.as_int()) : it->second.as_double();
    };
    const bool upsample = call.layer_type == "Upsample";
    std::string mode = text("mode", "nearest");
    // Upsample's first opsets named the linear mode "bilinear".
    if (upsample && mode == "bilinear") mode = "linear";
    // The check comes after the renaming, so "bilinear" passes for Upsample but is refused for
    // Resize.
    if (mode != "linear" && mode != "nearest" && mode != "cubic")
        throw NotImplementedError(
            fmt::format("{}: mode \"{}\" is not built (\"linear\", \"nearest\" and \"cubic\" are)", where, mode));
    if (upsample && mode == "cubic")
        throw InvalidModelError(fmt::format("{}: Upsample has no mode \"cubic\"", where));
    // Upsample maps an output index o to o / scale and takes the sample below.
    const std::string coordinate = upsample ? "asymmetric" : text("coordinate_transformation_mode", "half_pixel");
    // tf_half_pixel_for_nn is a rule of the nearest mode only.
    if (std::find(kCoordinates.begin(), kCoordinates.end(), coordinate) == kCoordinates.end() ||
        (mode != "nearest" && coordinate == "tf_half_pixel_for_nn"))
        throw NotImplementedError(fmt::format("{}: coordinate_transformation_mode \"{}\" is not built", where, coordinate));
    // For Upsample the rounding is fixed together with the asymmetric coordinate: with a scale of
    // 2, output index 3 maps to 1.5 and reads sample 1. A nearest_mode attribute on such a node is
    // not consulted.
    const std::string nearest_mode = upsample ? "floor" : text("nearest_mode", "round_prefer_floor");
    if (mode == "nearest" && std::find(kNearestModes.begin(), kNearestModes.end(), nearest_mode) == kNearestModes.end())
        throw InvalidModelError(fmt::format("{}: unknown nearest_mode \"{}\"", where, nearest_mode));
    const std::string policy = text("keep_aspect_ratio_policy", "stretch");
    if (policy != "stretch" && policy != "not_larger" && policy != "not_smaller")
        throw InvalidModelError(fmt::format("{}: unknown keep_aspect_ratio_policy \"{}\"", where, policy));
    // The ONNX role of each port: opset 10 reads (X, scales), later ones (X, roi, scales, sizes).
    std::int64_t opset = 11;
    // The empty key is the default ONNX operator domain. When the model gives no opset for it, the
    // 11 set above stands and the four-input signature is used.
    if (const auto o = info.find("model_opsets"); o != info.end() && o->second.is_map())
        if (const auto d = o->second.as_map().find(""); d != o->second.as_map().end()) opset = d->second.as_int();
    // The list is indexed by the input's position in the node. Reading an opset 10 node with the
    // later list would take its scales for a roi.
    const std::vector<std::string> roles = upsample || opset < 11 ? std::vector<std::string>{"X", "scales"}
                                                                  : std::vector<std::string>{"X", "roi", "scales", "sizes"};
    // An omitted optional ONNX input has an empty name. It gets no entry, yet its position still
    // counts when the role is looked up: inputs (X, "", scales) give the roles X and scales, not X
    // and roi. The resulting list lines up with the connected inputs, which is how
    // absorb_constant_inputs walks it.
    ValueList ports;
    const ValueList& inputs = info.at("input_layers").as_list();
    for (std::size_t k = 0; k < inputs.size(); ++k)
        if (!inputs[k].as_string().empty()) ports.emplace_back(k < roles.size() ? roles[k] : std::string("extra"));
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::RESIZE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("mode", Value(mode));
    d.attributes->insert_or_assign("scales", Value());
    if (mode == "nearest") d.attributes->insert_or_assign("nearest_mode", Value(nearest_mode));
    if (mode == "cubic") {
        d.attributes->insert_or_assign("cubic_coeff_a", Value(real("cubic_coeff_a", -0.75)));
        // Any non-zero value is stored as 1, so the number printed into the generated parameters
        // is 0 or 1.
        d.attributes->insert_or_assign("exclude_outside", Value(static_cast<std::int64_t>(integer("exclude_outside", 0) != 0)));
    }
    // Antialiasing changes only what linear and cubic shrink (checked once the scales are known).
    if (mode != "nearest" && integer("antialias", 0) != 0) d.attributes->insert_or_assign("antialias", Value(std::int64_t{1}));
    // The axes are stored as the model gives them, negative ones included, because the rank is not
    // at hand here. settle() resolves them and refuses duplicates and positions outside the input.
    if (const auto it = attr.find("axes"); it != attr.end()) {
        const auto axes = onnx_int_list(it->second, where + " axes");
        if (!axes || axes->empty()) throw InvalidModelError(fmt::format("{}: an empty axes attribute", where));
        d.attributes->insert_or_assign("onnx_axes", Value(*axes));
    }
    if (policy != "stretch") d.attributes->insert_or_assign("aspect_policy", Value(policy));
    // The value is kept for this coordinate rule alone; elsewhere readers fall back to 0.0.
    if (coordinate == "tf_crop_and_resize")
        d.attributes->insert_or_assign("extrapolation", Value(real("extrapolation_value", 0.0)));
    // Upsample of opset 7 and 8: the scales are an attribute.
    if (upsample)
        if (const auto it = attr.find("scales"); it != attr.end()) {
            ValueList f;
            // Whole numbers are widened to doubles here because compute_shapes reads each entry
            // back with as_double.
            for (const Value& v : it->second.as_list()) f.emplace_back(v.is_int() ? double(v.as_int()) : v.as_double());
            d.attributes->insert_or_assign("upsample_scales", Value(std::move(f)));
        }
    d.attributes->insert_or_assign("coordinate", Value(coordinate));
    d.attributes->insert_or_assign("port_roles", Value(std::move(ports)));
    // Formats already known for the layer at import are carried over into the description.
    for (const auto& [k, f] : call.formats) d.formats.insert_or_assign(k, f);
    return {d};
}

// Builds a resize whose input and output sizes are both known, so scales and sizes are filled at
// once and settle() is not needed. The input sizes are divisors and must not be zero. No name is
// set; the caller supplies it.
AILayerDescription Resize::to_size(std::int64_t height, std::int64_t width, std::int64_t in_height,
                                   std::int64_t in_width, bool bilinear) {
    AILayerDescription d;
    d.layer_type = AILayerType::RESIZE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("mode", Value(std::string(bilinear ? "linear" : "nearest")));
    ValueMap scales, sizes;
    // The ratio is rounded to float32 and then widened again, the same rounding settle() applies
    // to given sizes: 3 samples out of 10 are stored as about 0.300000012, not 0.3. The map names
    // H and W alone, and render_layer_params writes 1.0 for an axis it does not find.
    scales.insert_or_assign(
        "H", Value(static_cast<double>(static_cast<float>(static_cast<double>(height) /
                                                          static_cast<double>(in_height)))));
    scales.insert_or_assign(
        "W", Value(static_cast<double>(static_cast<float>(static_cast<double>(width) /
                                                          static_cast<double>(in_width)))));
    sizes.insert_or_assign("H", Value(height));
    sizes.insert_or_assign("W", Value(width));
    d.attributes->insert_or_assign("scales", Value(std::move(scales)));
    d.attributes->insert_or_assign("sizes", Value(std::move(sizes)));
    if (bilinear) {
        d.attributes->insert_or_assign("coordinate", Value(std::string("half_pixel")));
    } else {
        // floor((o + 0.5) * in / out), as TensorFlow's half-pixel nearest neighbour computes it.
        d.attributes->insert_or_assign("coordinate", Value(std::string("tf_half_pixel_for_nn")));
        // These attributes work as a set. With 4 samples resized to 8, output index 3 gives
        // floor(3.5 * 4 / 8) = floor(1.75) = 1. tf_index_scale() throws if its flag is combined
        // with a coordinate rule outside its list, so changing the rule above means checking that
        // list too.
        d.attributes->insert_or_assign("nearest_mode", Value(std::string("floor")));
        d.attributes->insert_or_assign("tf_index_scale", Value(std::int64_t{1}));
    }
    return d;
}

// import_keras_resizing asks this first and reports an unsupported interpolation as not
// implemented. tf_image_resize asks again and treats a miss as a programming error. Names are
// matched exactly, including case.
bool Resize::is_tf_image_method(const std::string& method) {
    static const std::set<std::string> kMethods{"bilinear", "nearest",  "bicubic",  "area",
                                                "lanczos3", "lanczos5", "gaussian", "mitchellcubic"};
    return kMethods.contains(method);
}

// Starts from the plain linear or nearest description of to_size() and overwrites its mode where
// TensorFlow uses another kernel. "area" and the four named filters become cubic with a resample
// filter; bilinear and bicubic do so only when antialiasing meets a shrinking axis. Otherwise
// bicubic becomes the plain cubic, and bilinear and nearest are returned as built.
AILayerDescription Resize::tf_image_resize(std::int64_t height, std::int64_t width, std::int64_t in_height,
                                           std::int64_t in_width, const std::string& method, bool antialias) {
    if (!is_tf_image_method(method)) throw AssertionError("TensorFlow image resize method " + method);
    static const std::set<std::string> kFilters{"lanczos3", "lanczos5", "gaussian", "mitchellcubic"};
    // TensorFlow ignores antialias for nearest and area.
    antialias = antialias && method != "nearest" && method != "area";
    // One shrinking axis is enough: going from 100 x 50 to 200 x 25 counts as shrinking, and the
    // filter chosen below then covers both axes.
    const bool shrinks = height < in_height || width < in_width;
    AILayerDescription d = to_size(height, width, in_height, in_width, method != "nearest");
    std::string filter;
    if (method == "area" || kFilters.contains(method))
        filter = method;
    else if (antialias && shrinks)
        filter = method == "bilinear" ? "triangle" : "keyscubic";
    // A non-empty filter name decides the kernel path. The early return keeps the Keys coefficient
    // and the phase table of the plain bicubic case out of a filtered description.
    if (!filter.empty()) {
        // TensorFlow's ScaleAndTranslate (or its area resize) over height and width.
        d.attributes->insert_or_assign("mode", Value(std::string("cubic")));
        d.attributes->insert_or_assign("coordinate", Value(std::string("half_pixel")));
        d.attributes->insert_or_assign("resample_filter", Value(filter));
        if (antialias) d.attributes->insert_or_assign("antialias", Value(std::int64_t{1}));
        return d;
    }
    if (method == "bicubic") {
        // Where no axis shrinks ScaleAndTranslate's Keys filter is the plain bicubic resize of
        // exact weights; resize_bicubic looks them up in a table of 1024 phases.
        d.attributes->insert_or_assign("mode", Value(std::string("cubic")));
        // Taps outside the input get weight 0 and the phase table is used only without antialias.
        // With antialias requested but no axis shrinking, the same coefficient runs without
        // "cubic_phases", so the parameter is left out of the generated code.
        d.attributes->insert_or_assign("cubic_coeff_a", Value(-0.5));
        d.attributes->insert_or_assign("exclude_outside", Value(std::int64_t{1}));
        if (!antialias) d.attributes->insert_or_assign("cubic_phases", Value(std::int64_t{1024}));
    }
    return d;
}

// Returns one description, or two when a crop to the target's aspect ratio is needed: first a
// slice, then the resize. The input shape has to be known because both the crop window and the
// scales are computed from it here.
std::vector<AILayerDescription> Resize::import_keras_resizing(const KerasImportCall& call) {
    const KerasLayerView layer(call.raw_layer);
    const auto in = layer.input_shape(0);
    if (!in) layer.fail("the shape of its input is not known");
    if (in->size() != 4)
        throw NotImplementedError(fmt::format(
            "Keras layer '{}' (Resizing): an input of rank {} (batch, height, width, channels is taken)",
            layer.name(), in->size()));
    // A missing or null-like size falls to 0 and is refused by the next test, which also prints
    // the raw attribute so that the message shows what the model held.
    const std::int64_t height = layer.get_int("height", 0), width = layer.get_int("width", 0);
    if (height < 1 || width < 1)
        layer.fail(fmt::format("height {} and width {} are not sizes of at least 1", layer.get("height", Value()).repr(),
                               layer.get("width", Value()).repr()));
    const Value interpolation = layer.get("interpolation", Value(std::string("bilinear")));
    const std::string how = interpolation.is_string() ? interpolation.as_string() : interpolation.repr();
    if (!is_tf_image_method(how))
        throw NotImplementedError(fmt::format(
            "Keras layer '{}' (Resizing): interpolation {} (bilinear, nearest, bicubic, area, lanczos3, lanczos5, "
            "gaussian and mitchellcubic are imported)",
            layer.name(), interpolation.repr()));
    std::vector<AILayerDescription> out;
    // These start as the input's height and width and are replaced by the window's sizes after a
    // crop, so that the resize below computes its scales from what it really receives.
    std::int64_t in_h = (*in)[1], in_w = (*in)[2];
    if (layer.get_bool("crop_to_aspect_ratio", false)) {
        // The largest centred window of the target's aspect ratio, its sizes and offsets
        // truncated as Keras's smart resize computes them in float32.
        const auto crop_h = std::min<std::int64_t>(
            in_h, static_cast<std::int64_t>(static_cast<float>(in_w * height) / static_cast<float>(width)));
        // Each side is the smaller of the input's size and the size the other side implies. For an
        // input of 100 x 200 and a target of 50 x 50, crop_h is min(100, 200) = 100 and crop_w is
        // min(200, 100) = 100, leaving a square window.
        const auto crop_w = std::min<std::int64_t>(
            in_w, static_cast<std::int64_t>(static_cast<float>(in_h * width) / static_cast<float>(height)));
        // The spare samples are halved and truncated, so an odd remainder leaves the larger part
        // at the bottom or right: with 5 spare columns the window starts at column 2. In the 100 x
        // 200 example, left is 50 and the window covers columns 50 to 149.
        const auto top = static_cast<std::int64_t>(static_cast<float>(in_h - crop_h) / 2.0F);
        const auto left = static_cast<std::int64_t>(static_cast<float>(in_w - crop_w) / 2.0F);
        // Extreme ratios can truncate to nothing: an input 1 high and 100 wide with a target 100
        // high and 1 wide gives crop_w = 1 * 1 / 100 = 0.
        if (crop_h < 1 || crop_w < 1) layer.fail("the crop to the target's aspect ratio is empty");
        // When the input already has the target's aspect ratio the window is the whole input and
        // no slice is emitted, so the chain stays a single layer.
        if (crop_h != in_h || crop_w != in_w) {
            // The crop is expressed as a TensorFlow StridedSlice and passed to the slice layer's
            // own importer, so its description is made the same way as that of a slice found in a
            // model. Constants 1, 2 and 3 are the operator's begin, end and strides inputs.
            KerasTfOpLayer raw;
            raw.name = layer.name() + "_crop";
            raw.op = "StridedSlice";
            const NdShape n{4};
            const std::vector<double> begin{0, static_cast<double>(top), static_cast<double>(left), 0};
            // The zeros at the batch and channel positions are not real bounds. Bits 0 and 3 of
            // the masks below tell the operator to ignore them; without the masks an end of 0
            // would select nothing on those axes.
            const std::vector<double> end{0, static_cast<double>(top + crop_h), static_cast<double>(left + crop_w), 0};
            raw.constants.insert_or_assign(1, NdArray::from_doubles(begin, n, DType::Float32));
            raw.constants.insert_or_assign(2, NdArray::from_doubles(end, n, DType::Float32));
            raw.constants.insert_or_assign(3, NdArray::from_doubles({1, 1, 1, 1}, n, DType::Float32));
            // The batch and channel axes whole.
            raw.int_attrs = {{"begin_mask", 0b1001}, {"end_mask", 0b1001}, {"shrink_axis_mask", 0}};
            raw.input_shape = *in;
            std::vector<KerasTfOpRecord> records = slice_import_keras_tensorflow_op_layer(nullptr, raw, {{"x", 0}});
            ai_assert(records.size() == 1, "a crop is one slice");
            // The slice goes in before the resize because the returned order is the order of the
            // chain.
            out.push_back(std::move(records.front().description));
            in_h = crop_h;
            in_w = crop_w;
        }
    }
    // Keras 3's antialias (Keras 2 has none: false).
    AILayerDescription d = tf_image_resize(height, width, in_h, in_w, how, layer.get_bool("antialias", false));
    // The first layer of the chain takes the Keras layer's name.
    d.name = out.empty() ? layer.name() : layer.name() + "_resize";
    out.push_back(std::move(d));
    return out;
}

// Handles the whole-factor upsamplings and passes "Resizing" on. The factors are stored as
// "upsample_scales" with "scales" empty, and compute_shapes turns them into scale and size maps
// once it sees the input shape, so the input shape may be unknown during import.
std::vector<AILayerDescription> Resize::import_keras_layer(const KerasImportCall& call) {
    const KerasLayerView layer(call.raw_layer);
    if (layer.class_name() == "Resizing") return import_keras_resizing(call);
    const bool two = layer.class_name() == "UpSampling2D";
    if (!two && layer.class_name() != "UpSampling1D") throw AssertionError("Unexpected raw layer type: " + layer.class_name());
    // In a TimeDistributed over (batch, steps, rows, cols, channels) the steps count into the batch.
    const bool steps = two && keras_require_steps_of_planes(KerasLayerRecord(call.raw_layer, call.is_keras_3));
    // The rank counts batch and channels, so rank - 2 is the number of spatial axes: 2 for
    // UpSampling2D and 1 for UpSampling1D. The check below is skipped when the shape is unknown or
    // when a steps axis makes the input one axis longer.
    const std::size_t rank = two ? 4 : 3;
    if (const auto in = layer.input_shape(0); in && !steps && in->size() != rank)
        layer.fail(fmt::format("its input has {} axes, not {}", in->size(), rank));
    // A factor per spatial axis: one count for all, or (2D) a pair.
    const Value size = layer.get("size", Value(std::int64_t{2}));
    std::vector<std::int64_t> factors;
    if (size.is_list()) {
        // An entry that is not an integer is stored as 0, so the range test below rejects it
        // together with zero and negative factors and one message serves them all.
        for (const Value& v : size.as_list()) factors.push_back(v.is_int() ? v.as_int() : 0);
    } else {
        // A single number applies to each spatial axis: a size of 2 becomes {2, 2} for the 2D
        // layer and {2} for the 1D layer.
        factors.assign(rank - 2, size.is_int() ? size.as_int() : 0);
    }
    if (factors.size() != rank - 2 || std::any_of(factors.begin(), factors.end(), [](std::int64_t f) { return f < 1; }))
        layer.fail(fmt::format("'size' holds {}, not {} whole factors of at least 1", size.repr(), rank - 2));
    const Value interpolation = layer.get("interpolation", Value(std::string("nearest")));
    const std::string how = interpolation.is_string() ? interpolation.as_string() : interpolation.repr();
    // TensorFlow's scale-and-translate filters, by the cubic kernel's filter code.
    static const std::set<std::string> kFilters{"lanczos3", "lanczos5", "gaussian", "mitchellcubic"};
    // Tested before any attribute is written, which lets the last branch of the mode selection
    // below stand for "bicubic" without testing for it.
    if (how != "nearest" && how != "bilinear" && how != "bicubic" && how != "area" && !kFilters.contains(how))
        layer.fail(fmt::format("interpolation {} is none of Keras's (nearest, bilinear, bicubic, area, lanczos3, "
                               "lanczos5, gaussian, mitchellcubic)", interpolation.repr()));
    // The bilinear rule of a file written before Keras 2.4 (see below).
    std::string coordinate = "half_pixel";
    if (how == "bilinear") {
        // A model record that is not a map, or lacks a key, yields an empty text. An empty back
        // end is treated below like "tensorflow".
        const ValueMap* model = call.model.is_map() ? &call.model.as_map() : nullptr;
        auto text_of = [&](const char* key) {
            return model && model->contains(key) && model->at(key).is_string() ? model->at(key).as_string() : std::string();
        };
        const std::string version = text_of("keras_version");
        const std::string backend = text_of("backend");
        // The pair compares as numbers, so version 2.10 is later than 2.4. "2.2.4" on TensorFlow
        // takes the asymmetric rule, while "2.2.4-tf" and "2.3.1" are refused. If no version can
        // be read from the text, the half-pixel rule stays. Other interpolations skip this test.
        if (const auto mm = keras_major_minor_version(version); mm && *mm < std::pair<int, int>{2, 4}) {
            // Keras 2.2 and before resized with TensorFlow 1's resize_bilinear and its defaults
            // (no half-pixel centres, corners not aligned): input o / factor. Keras 2.3 and the
            // "-tf" Keras of TensorFlow 1.x and 2.0-2.3 followed the TensorFlow release, which
            // the file does not name; other back ends had rules of their own.
            const bool standalone = version.find("-tf") == std::string::npos;
            if (standalone && *mm < std::pair<int, int>{2, 3} && (backend.empty() || backend == "tensorflow"))
                coordinate = "asymmetric";
            else
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: Keras {} '{}': interpolation \"bilinear\" in a file of Keras {}{} (before Keras "
                    "2.4 the resize rule followed the TensorFlow release; the half-pixel rule of Keras 2.4 and later "
                    "and TensorFlow 1's rule of Keras 2.2 and before are imported)",
                    layer.class_name(), layer.name(), version,
                    backend.empty() || backend == "tensorflow" ? "" : " on the " + backend + " back end"));
        }
    }
    // The factors per axis of the (batch, spatial..., channel) input; the sizes follow from its shape.
    ValueList per_axis{Value(1.0)};
    // The steps axis is an extra unscaled entry behind the batch. The list must have one entry per
    // input axis, since settle() compares the counts: a size of (2, 3) gives {1, 2, 3, 1}, or {1,
    // 1, 2, 3, 1} with steps.
    if (steps) per_axis.emplace_back(1.0);
    for (const std::int64_t f : factors) per_axis.emplace_back(static_cast<double>(f));
    per_axis.emplace_back(1.0);
    AILayerDescription d;
    d.name = layer.name();
    d.layer_type = AILayerType::RESIZE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("scales", Value());
    d.attributes->insert_or_assign("upsample_scales", Value(std::move(per_axis)));
    if (how == "nearest" || how == "area") {
        // Each sample repeated: an output index o reads o / factor, floored. Under whole factors
        // an output's area lies in one input sample, so "area" repeats it too.
        d.attributes->insert_or_assign("mode", Value(std::string("nearest")));
        // With a factor of 3, output indices 0 to 2 read sample 0 and index 5 maps to 1.67 and
        // reads sample 1.
        d.attributes->insert_or_assign("coordinate", Value(std::string("asymmetric")));
        d.attributes->insert_or_assign("nearest_mode", Value(std::string("floor")));
    } else if (how == "bilinear") {
        // TensorFlow's image resize: half-pixel centres, corners not aligned.
        d.attributes->insert_or_assign("mode", Value(std::string("linear")));
        // Either "half_pixel" or, for the old files recognised above, "asymmetric".
        d.attributes->insert_or_assign("coordinate", Value(coordinate));
    } else if (kFilters.contains(how)) {
        // TensorFlow's ScaleAndTranslate without antialias (an upsampling never widens the
        // filter): half-pixel centres, the taps inside the input normalised to sum 1.
        d.attributes->insert_or_assign("mode", Value(std::string("cubic")));
        d.attributes->insert_or_assign("coordinate", Value(std::string("half_pixel")));
        d.attributes->insert_or_assign("resample_filter", Value(how));
    } else {
        // TensorFlow's bicubic resize: Keys' cubic of a = -0.5 at half-pixel centres, the taps
        // outside the input weighing 0 and the others scaled to sum 1.
        d.attributes->insert_or_assign("mode", Value(std::string("cubic")));
        d.attributes->insert_or_assign("coordinate", Value(std::string("half_pixel")));
        d.attributes->insert_or_assign("cubic_coeff_a", Value(-0.5));
        d.attributes->insert_or_assign("exclude_outside", Value(std::int64_t{1}));
        // TensorFlow weighs by a table of 1024 phases: at a factor of 3 the exact weights differ
        // from Keras's by up to 1e-3 of the input's range.
        d.attributes->insert_or_assign("cubic_phases", Value(std::int64_t{1024}));
    }
    return {std::move(d)};
}

// Turns constant scales, sizes and roi inputs into attributes. It returns without effect when
// there is nothing to read or when the scales are already a map, so repeated calls do not settle
// twice. For the ONNX importer's layers this is what completes the description left open at
// import.
void Resize::absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) {
    if (!is_sized() || !input_values || input_shapes.empty() || !input_shapes[0]) return;
    if (!get_attribute("scales").is_none()) return;
    const ValueList roles = get_attribute("port_roles", Value(ValueList{})).as_list();
    std::optional<std::vector<double>> scales, sizes, roi;
    bool roi_unknown = false;
    // Port 0 is the data and is skipped. The loop stops at the shorter of the two lists, so a role
    // without a value entry is not read.
    for (std::size_t p = 1; p < roles.size() && p < input_values->size(); ++p) {
        const std::string& role = roles[p].as_string();
        const NdArrayPtr& v = (*input_values)[p];
        if (role == "roi" && !v) roi_unknown = true;
        // An empty tensor counts as not given, the way an ONNX model marks scales as unused when
        // it passes sizes. A missing pointer means the value is not a constant; for the roi that
        // is remembered separately, because it matters under one coordinate rule.
        if (!v || v->size() == 0) continue;
        if (role == "scales") scales = v->to_doubles();
        if (role == "sizes") sizes = v->to_doubles();
        if (role == "roi") roi = v->to_doubles();
    }
    // With neither value known the layer stays unsettled and nothing is thrown here.
    // compute_shapes then finds no size map and refuses the layer with a message about run-time
    // shapes.
    if (!scales && !sizes) return;
    if (roi_unknown && get_attribute("coordinate").as_string() == "tf_crop_and_resize")
        throw NotImplementedError(fmt::format("Resize {}: its roi is not a constant (tf_crop_and_resize reads it while "
                                              "the code is generated)", get_name()));
    settle(*input_shapes[0], scales, sizes, roi);
}

// Converts values given per listed axis into maps over all axes of the input. At least one of
// scales and sizes must be present, because the code dereferences sizes when scales are absent;
// both callers ensure it. All checks come before the first set_attribute, so a refused resize
// keeps its former attributes.
void Resize::settle(const AIShape& in, const std::optional<std::vector<double>>& scales,
                    const std::optional<std::vector<double>>& sizes, const std::optional<std::vector<double>>& roi) {
    const ShapeMap& map = in.get_shape_map();
    const auto rank = static_cast<std::int64_t>(map.size());
    // The axes the values are given for (the attribute "axes" of opset 18, else every axis).
    std::vector<std::size_t> listed;
    if (const Value& a = get_attribute("onnx_axes", Value()); a.is_list()) {
        for (const Value& v : a.as_list()) {
            // Negative axes count from the end: on a rank of 4, -1 becomes 3. Range and duplicates
            // are tested on the resolved position, so giving both 3 and -1 is refused as the same
            // axis twice.
            const std::int64_t p = v.as_int() < 0 ? v.as_int() + rank : v.as_int();
            if (p < 0 || p >= rank)
                throw InvalidModelError(fmt::format("Resize {}: axis {} is outside its input {}", get_name(), v.as_int(),
                                                    in.str()));
            if (std::find(listed.begin(), listed.end(), std::size_t(p)) != listed.end())
                throw InvalidModelError(fmt::format("Resize {}: axis {} is given twice", get_name(), v.as_int()));
            listed.push_back(std::size_t(p));
        }
    } else {
        // Without an axes attribute, value j belongs to axis j of the input's own order.
        for (std::size_t k = 0; k < map.size(); ++k) listed.push_back(k);
    }
    if (scales && sizes) throw InvalidModelError(fmt::format("Resize {}: both scales and sizes are given", get_name()));
    const std::string role = scales ? "scales" : "sizes";
    const std::vector<double>& values = scales ? *scales : *sizes;
    if (values.size() != listed.size())
        throw InvalidModelError(fmt::format("Resize {}: {} holds {} values for {} axes of its input {}", get_name(), role,
                                            values.size(), listed.size(), in.str()));
    // Axes that are not listed keep a scale of 1 and their input size, so both maps end up
    // covering the whole shape.
    std::vector<double> axis_scale(map.size(), 1.0);
    std::vector<std::int64_t> axis_size(in.get_values().begin(), in.get_values().end());
    const std::string policy = get_attribute("aspect_policy", Value("stretch")).as_string();
    // Sizes arrive as doubles, so wholeness is tested before the casts below; a value such as 7.5
    // would otherwise be cut to 7 silently.
    if (sizes) {
        for (std::size_t j = 0; j < listed.size(); ++j)
            if (values[j] < 1 || values[j] != std::floor(values[j]))
                throw InvalidModelError(fmt::format("Resize {}: the size {} of axis {} is no whole number of at least 1",
                                                    get_name(), values[j], ai_enum_name(map[listed[j]])));
        if (policy == "stretch") {
            for (std::size_t j = 0; j < listed.size(); ++j) {
                const std::size_t k = listed[j];
                // For an input of 3 and a requested size of 10 the output size is exactly 10 and
                // the scale is about 3.33333325. The size is taken from the request, not
                // recomputed from the rounded scale.
                axis_size[k] = static_cast<std::int64_t>(values[j]);
                // The kernel's scale: output size over input size, as ONNX takes it then.
                axis_scale[k] = static_cast<double>(static_cast<float>(values[j] / static_cast<double>(in.get_values()[k])));
            }
        } else {
            // One scale for the listed axes keeps their aspect ratio: the largest that fits in
            // the sizes (not_larger) or the smallest that covers them (not_smaller), in float32;
            // the sizes are then rounded half away from zero, as ONNX Runtime does.
            float s = 0.0f;
            // The first ratio seeds s; starting the minimum from 0 would keep it at 0. For a 10 x
            // 20 input and sizes of 30 x 30 the ratios are 3 and 1.5. not_larger takes 1.5 and
            // gives 15 x 30, not_smaller takes 3 and gives 30 x 60.
            for (std::size_t j = 0; j < listed.size(); ++j) {
                const float r = static_cast<float>(values[j]) / static_cast<float>(in.get_values()[listed[j]]);
                s = j == 0 ? r : policy == "not_larger" ? std::min(s, r) : std::max(s, r);
            }
            for (const std::size_t k : listed) {
                axis_scale[k] = static_cast<double>(s);
                axis_size[k] = static_cast<std::int64_t>(std::round(s * static_cast<float>(in.get_values()[k])));
                // A strong common reduction can round a short axis to 0, for example 1 * 0.3. At
                // least one sample is kept, while the axis keeps the common scale.
                if (axis_size[k] < 1) axis_size[k] = 1;
            }
        }
    } else {
        for (std::size_t j = 0; j < listed.size(); ++j) {
            const std::size_t k = listed[j];
            // Written as a negated comparison so that a NaN is refused along with zero and
            // negative scales.
            if (!(values[j] > 0))
                throw InvalidModelError(fmt::format("Resize {}: the scale {} of axis {} is not above 0", get_name(),
                                                    values[j], ai_enum_name(map[k])));
            // The lower bound of 1 holds for Upsample nodes alone; a Resize node may shrink.
            if (get_original_layer_type() && *get_original_layer_type() == "Upsample" && values[j] < 1)
                throw InvalidModelError(fmt::format("Resize {}: the Upsample scale {} of axis {} is below 1", get_name(),
                                                    values[j], ai_enum_name(map[k])));
            // The scale is stored at full double precision, and only the size calculation below
            // works in float32.
            axis_scale[k] = values[j];
            // The product in float32, as ONNX Runtime sizes the output: 10 x 0.7f is 7 there, while
            // in double (6.99999988) it floors to 6.
            axis_size[k] = static_cast<std::int64_t>(
                std::floor(static_cast<float>(in.get_values()[k]) * static_cast<float>(values[j])));
        }
    }
    // Antialiasing widens the filter of an axis it shrinks; an axis of one sample stays that sample.
    // The kernels widen it along H, W and CH, not over a cropped region.
    if (get_attribute("antialias", Value(std::int64_t{0})).as_int() != 0 &&
        get_attribute("coordinate").as_string() == "tf_crop_and_resize")
        for (std::size_t k = 0; k < map.size(); ++k)
            if (axis_scale[k] < 1.0 && in.get_values()[k] > 1)
                throw NotImplementedError(fmt::format("Resize {}: antialias 1 on the axis {} it shrinks (scale {}) under "
                                                      "tf_crop_and_resize is not built: the antialiasing kernel reads "
                                                      "the whole input, not a region",
                                                      get_name(), ai_enum_name(map[k]), axis_scale[k]));
    // The maps are keyed by axis name, not position, so they still apply when the input's axes are
    // reordered, and relabel_maps_for_height can rename their keys.
    ValueMap scale_map, size_map;
    for (std::size_t k = 0; k < map.size(); ++k) {
        const std::string axis(ai_enum_name(map[k]));
        scale_map.insert_or_assign(axis, Value(axis_scale[k]));
        size_map.insert_or_assign(axis, Value(axis_size[k]));
    }
    if (get_attribute("coordinate").as_string() == "tf_crop_and_resize") {
        // The region of each axis as fractions of the input: the roi's starts then its ends, over
        // the listed axes; the others take all of it. ONNX Runtime refuses an omitted or empty roi.
        if (!roi || roi->size() != 2 * listed.size())
            throw InvalidModelError(fmt::format("Resize {}: tf_crop_and_resize needs a roi of 2 values per axis ({}), "
                                                "its roi holds {}", get_name(), 2 * listed.size(),
                                                roi ? roi->size() : 0));
        // Each axis begins with the full range 0 to 1, so an axis the roi does not list is read
        // whole.
        ValueMap region;
        for (std::size_t k = 0; k < map.size(); ++k)
            region.insert_or_assign(std::string(ai_enum_name(map[k])), Value(ValueList{Value(0.0), Value(1.0)}));
        // The start of listed axis j is at index j and its end a full list length further on. With
        // two listed axes, a roi of {0.1, 0.2, 0.8, 0.9} gives the first axis {0.1, 0.8} and the
        // second {0.2, 0.9}.
        for (std::size_t j = 0; j < listed.size(); ++j)
                region.insert_or_assign(std::string(ai_enum_name(map[listed[j]])),
                                        Value(ValueList{Value((*roi)[j]), Value((*roi)[j + listed.size()])}));
        set_attribute("roi", Value(std::move(region)));
    }
    // A filled "scales" is the sign that the layer is settled: absorb_constant_inputs stops on it
    // and input_can_be_removed starts to allow its constant inputs to go.
    set_attribute("scales", Value(std::move(scale_map)));
    set_attribute("sizes", Value(std::move(size_map)));
}

// For the sized modes one port may be dropped at a time, not the data port 0, and only after the
// scales were absorbed; before that, the input is the sole holder of its values. A request naming
// several ports gets false.
bool Resize::input_can_be_removed(const std::vector<int>& input_index) const {
    if (!is_sized()) return AILayer::input_can_be_removed(input_index);
    return input_index.size() == 1 && input_index[0] >= 1 && !get_attribute("scales").is_none();
}

// Returns the scales of "upsample_zeros" as whole numbers per axis, throwing on anything else. It
// is recomputed from the attribute at each call, so later changes to the map are seen.
std::map<AIShapeMap, std::int64_t> Resize::factors() const {
    const Value& scales = get_attribute("scales");
    if (!scales.is_map()) throw InvalidModelError(fmt::format("Resize {}: scales {} are no axis map", get_name(), scales.repr()));
    std::map<AIShapeMap, std::int64_t> out;
    for (const auto& [axis, v] : scales.as_map()) {
        // A value that is neither integer nor double becomes -1 and fails the range test below.
        // That test accepts 2 and 2.0 but refuses 1.5, NaN and anything above 65535, so the cast
        // to an integer loses nothing.
        const double f = v.is_int() ? double(v.as_int()) : v.is_double() ? v.as_double() : -1.0;
        if (!(f >= 1.0) || f != std::floor(f) || f > 65535.0)
            throw InvalidModelError(
                fmt::format("Resize {}: the factor {} of axis {} is not a whole number of at least 1", get_name(), v.repr(), axis));
        const auto a = ai_enum_from_name<AIShapeMap>(axis);
        if (!a) throw InvalidModelError(fmt::format("Resize {}: scales name no axis {}", get_name(), axis));
        out[*a] = std::int64_t(f);
    }
    return out;
}

// Renames the axis keys for an input whose depth is relabelled as height. A map {D: 2, H: 3}
// becomes {H: 2, W: 3}. The flag makes the change happen once: a second pass would take the new H
// for the old one and turn it into W. Both compute_shapes and the add-batch-one rewrite call this.
void Resize::relabel_maps_for_height() {
    if (get_attribute("depth_on_height", Value(false)) == Value(true)) return;
    // The labels depth_put_on_height gives: an H behind the depth becomes W, the depth H.
    auto renamed = [](const std::string& axis) -> std::string {
        return axis == "H" ? "W" : axis == "D" ? "H" : axis;
    };
    for (const char* key : {"scales", "sizes", "roi"}) {
        const Value& m = get_attribute(key, Value());
        if (!m.is_map()) continue;
        // The renamed entries go into a fresh map, so an H just made from D is not met again and
        // renamed to W within the same pass.
        ValueMap out;
        for (const auto& [axis, v] : m.as_map()) out.insert_or_assign(renamed(axis), v);
        set_attribute(key, Value(std::move(out)));
    }
    set_attribute("depth_on_height", Value(true));
}

// Works in stages: settle factors known from import, relabel the spatial axes if needed and start
// again with the new shape, then apply the sizes or factors. It can change the layer's attributes
// along the way through settle() and relabel_maps_for_height.
AILayer::ComputedShapes Resize::compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                               const std::optional<ValueArrays>& values) {
    if (input_shapes.empty() || !input_shapes[0]) throw IndexError(fmt::format("Resize {}: no input shape", get_name()));
    const AIShape& in = *input_shapes[0];
    std::map<AIShapeMap, std::int64_t> updates;
    if (is_sized()) {
        // Import-time factors are settled against the first input shape seen. Afterwards "sizes"
        // is a map, so later calls skip this block and keep those sizes.
        if (!get_attribute("sizes", Value()).is_map() && get_attribute("upsample_scales", Value()).is_list()) {
            std::vector<double> f;
            for (const Value& v : get_attribute("upsample_scales").as_list()) f.push_back(v.as_double());
            settle(in, f, std::nullopt, std::nullopt);
        }
    }
    // A channel-first input whose spatial axes a reduction left as D and H (or D and W): the code
    // holds that D outside H as it holds an H outside a W, so the kernel resizes it as H and W once
    // a reshape in front relabels it (the add-batch-one rewrite) and the maps name those axes.
    // A TFLite plane an unpack of five axes left as (BATCH, D, W, CH): the operator resizes its two
    // middle positions, H and W, once a reshape in front relabels it (the add-batch-one rewrite).
    if (tflite_plane_labelled_otherwise(*this, in)) {
        // The list is copied before its first entry is replaced, which leaves the caller's shapes
        // untouched.
        ShapeList relabelled = input_shapes;
        relabelled[0] = std::make_shared<AIShape>(plane_on_height_and_width(in));
        return compute_shapes(graph, relabelled, values);
    }
    // The relabelling waits until the map of the current mode exists. An unsettled layer goes on
    // to the checks below and is refused there, not marked as renamed while it has no maps.
    if (spatial_as_depth_and_width(in) && get_attribute(is_sized() ? "sizes" : "scales", Value()).is_map()) {
        // The maps have to be renamed before the recursive call, because that call looks up their
        // axis names in the relabelled shape and would not find D there.
        relabel_maps_for_height();
        ShapeList relabelled = input_shapes;
        relabelled[0] = std::make_shared<AIShape>(depth_put_on_height(in));
        return compute_shapes(graph, relabelled, values);
    }
    if (is_sized()) {
        const Value& sizes = get_attribute("sizes", Value());
        if (!sizes.is_map())
            throw NotImplementedError(fmt::format("Resize {}: its scales or sizes are not constants (computed at run "
                                                  "time, they would make its output's shape a run-time value; the "
                                                  "generated code's buffers have fixed sizes)", get_name()));
        // The sizes are absolute, so they replace the axis values directly. An axis name the input
        // does not have means that the map and the shape have drifted apart, and it is refused.
        for (const auto& [axis, v] : sizes.as_map()) {
            const auto a = ai_enum_from_name<AIShapeMap>(axis);
            if (!a || !in.has_axis(*a))
                throw InvalidModelError(fmt::format("Resize {}: its input {} has no {} axis", get_name(), in.str(), axis));
            updates[*a] = v.as_int();
        }
        ComputedShapes r;
        r.input_shapes = input_shapes;
        r.output_shapes = {std::make_shared<AIShape>(in.copy_update(updates))};
        return r;
    }
    // Factors of 1 are passed over before the axis lookup, so a map may name an axis the input
    // lacks as long as it does not scale it.
    for (const auto& [axis, s] : factors()) {
        if (s == 1) continue;
        if (!in.has_axis(axis))
            throw InvalidModelError(fmt::format("Resize {}: its input {} has no {} axis to scale", get_name(), in.str(),
                                                ai_enum_name(axis)));
        const std::int64_t n = in.get_value(axis);
        // There are s - 1 positions between neighbouring samples and none after the last: 4
        // samples with a factor of 2 give (4 - 1) * 2 + 1 = 7. A size below 1 is passed through
        // unchanged, since the formula would turn 0 into 1 - s.
        updates[axis] = n < 1 ? n : (n - 1) * s + 1;
    }
    ComputedShapes r;
    r.output_shapes = {std::make_shared<AIShape>(in.copy_update(updates))};
    return r;
}

// Decides whether a kernel exists for the chosen formats and axes, throwing when none does. The C
// formats are set first because all the tests read them; the activation shapes are set last, on
// both paths, after the axes were accepted.
void Resize::check_c_implementation(const OptimizationObjective*, Context*) {
    _set_c_formats();
    if (is_sized()) {
        const AIFormatPtr& in = get_format("c_in_0");
        const AIFormatPtr& out = get_format("c_out_0");
        // int8 runs TFLite's integer interpolation: codes of one format, its coordinate rules only.
        const bool float_linear = in && out && in->is_float() && in->get_bit_size() == 32 && *in == *out;
        // The int8 route needs the original operator as well as the format, so an int8 linear
        // resize from ONNX or Keras is refused although its tensors look the same.
        const bool tflite_int8 = in && out && *in == *out && in->get_format_type() == AIFormatType::SIGNED &&
                                 in->get_bit_size() == 8 && get_original_layer_type() &&
                                 *get_original_layer_type() == "RESIZE_BILINEAR";
        if (is_cubic() && !float_linear)
            throw NotImplementedError(fmt::format("Resize {}: the cubic kernel runs float32 tensors, not {} to {}",
                                                  get_name(), in ? in->str() : "None", out ? out->str() : "None"));
        if (is_linear() && !float_linear && !tflite_int8)
            throw NotImplementedError(fmt::format("Resize {}: the linear kernel runs float32 tensors, and int8 tensors "
                                                  "of one format from TFLite's RESIZE_BILINEAR, not {} to {}",
                                                  get_name(), in ? in->str() : "None", out ? out->str() : "None"));
        // Nearest moves codes: the same format (scale and zero point too) on both sides.
        const bool moves = in && out && *in == *out &&
                           ((in->is_float() && in->get_bit_size() == 32) ||
                            ((in->get_format_type() == AIFormatType::SIGNED ||
                              in->get_format_type() == AIFormatType::UNSIGNED) && in->get_bit_size() == 8) ||
                            (in->get_format_type() == AIFormatType::SIGNED && in->get_bit_size() == 16));
        if (is_nearest() && !moves)
            throw NotImplementedError(fmt::format("Resize {}: the nearest kernel runs float32, int8, uint8 and int16 tensors "
                                                  "of one format, not {} to {}", get_name(), in ? in->str() : "None",
                                                  out ? out->str() : "None"));
        // Crop on 8-bit integers writes the extrapolation value as ONNX Runtime casts it; a
        // quantised tensor's code for it is not built.
        const bool plain_integers = moves && !in->is_float() && extrapolation_code(*in).has_value();
        // Cropping needs a value to write outside the region. Float tensors take the extrapolation
        // value itself; integer ones need the code computed by extrapolation_code, which exists
        // only for 8-bit formats without a real scale or zero point.
        if (get_attribute("coordinate").as_string() == "tf_crop_and_resize" && !float_linear &&
            !(is_nearest() && plain_integers))
            throw NotImplementedError(fmt::format("Resize {}: tf_crop_and_resize runs float32 tensors, and int8 and uint8 "
                                                  "tensors without scale or zero point in mode nearest, not {} to {}",
                                                  get_name(), in ? in->str() : "None", out ? out->str() : "None"));
        const ShapeList& ins = get_shapes(Direction::INPUT);
        if (ins.empty() || !ins[0]) throw IndexError(fmt::format("Resize {}: no input shape", get_name()));
        // The sizes keep the model's batch: a batch above one is the samples axis behind the batch of
        // one now, which the kernel loops.
        const std::optional<AIShapeMap> samples = samples_axis(*this, 0);
        // If the model's batch of 8 is now held as a batch of 1 with a samples axis of 8, the
        // product is 8 again and matches the BATCH entry that settle() stored.
        const std::int64_t model_batch =
            ins[0]->get_value(AIShapeMap::BATCH, 1) * (samples ? ins[0]->get_value(*samples, 1) : 1);
        // The size map covers all axes, so those outside H, W and CH are compared with the input:
        // an unchanged size is accepted, and any real resize of them is refused.
        for (const auto& [axis, v] : get_attribute("sizes").as_map()) {
            const auto a = ai_enum_from_name<AIShapeMap>(axis);
            if (a && *a != AIShapeMap::H && *a != AIShapeMap::W && *a != AIShapeMap::CH &&
                v.as_int() != (*a == AIShapeMap::BATCH ? model_batch : ins[0]->get_value(*a)))
                throw NotImplementedError(fmt::format("Resize {}: the kernel resizes H, W and CH, not {}", get_name(), axis));
        }
        refuse_axes_outside_nhwc(*ins[0], fmt::format("Resize {}", get_name()));
        _set_c_activation_shapes();
        return;
    }
    const AIFormatPtr& in = get_format("c_in_0");
    const AIFormatPtr& out = get_format("c_out_0");
    // The upsampling path takes the same kinds of format as the nearest kernel above: float32,
    // 8-bit signed or unsigned, and 16-bit signed, with input and output formats equal.
    auto runs = [](const AIFormat& f) {
        return (f.is_float() && f.get_bit_size() == 32) ||
               ((f.get_format_type() == AIFormatType::SIGNED || f.get_format_type() == AIFormatType::UNSIGNED) &&
                f.get_bit_size() == 8) ||
               (f.get_format_type() == AIFormatType::SIGNED && f.get_bit_size() == 16);
    };
    if (!in || !out || !(*in == *out) || !runs(*in))
        throw NotImplementedError(fmt::format("Resize {}: the upsampling kernel runs float32, int8, uint8 and int16 tensors of "
                                              "one format, not {} to {}",
                                              get_name(), in ? in->str() : "None", out ? out->str() : "None"));
    const ShapeList& ins = get_shapes(Direction::INPUT);
    if (ins.empty() || !ins[0]) throw IndexError(fmt::format("Resize {}: no input shape", get_name()));
    // Channel scaling is refused here, unlike in the sized kernels, while a factor of 1 on any
    // axis is harmless and passes.
    for (const auto& [axis, s] : factors())
        if (s != 1 && axis != AIShapeMap::H && axis != AIShapeMap::W)
            throw NotImplementedError(
                fmt::format("Resize {}: the kernel upsamples H and W only, not {}", get_name(), ai_enum_name(axis)));
    refuse_axes_outside_nhwc(*ins[0], fmt::format("Resize {}", get_name()));
    _set_c_activation_shapes();
}

// The final return needs no test of its own, because the constructor admits no mode besides the
// sized ones and "upsample_zeros".
std::vector<std::string> Resize::get_c_functions() const {
    if (is_linear()) return {"resize", "forward_resize_linear", "resize", ""};
    if (is_nearest()) return {"resize", "forward_resize_nearest", "resize", ""};
    if (is_cubic()) return {"resize", "forward_resize_cubic", "resize", ""};
    return {"resize", "forward_upsample_zeros", "resize", ""};
}

// Gives the integer an 8-bit tensor should hold outside the cropped region, or nothing when the
// format is float, has another width or is really quantised. A scale of exactly 1 and a zero point
// of 0 count as unquantised. check_c_implementation uses the absence as a refusal and
// render_layer_params as a reason to omit the parameter.
std::optional<std::int64_t> Resize::extrapolation_code(const AIFormat& f) const {
    if (f.is_float() || f.get_bit_size() != 8) return std::nullopt;
    const auto& scale = f.get_scale();
    const auto& zero = f.get_zero();
    if ((scale && !scale->empty() && (scale->size() != 1 || (*scale)[0] != 1.0)) ||
        (zero && !zero->empty() && (zero->size() != 1 || (*zero)[0].as_int() != 0)))
        return std::nullopt;
    // Truncated toward zero (ONNX Runtime's cast), saturated to the type.
    const double e = std::trunc(get_attribute("extrapolation", Value(0.0)).as_double());
    // The limits follow the sign: -3.7 becomes -3 for int8 and 0 for uint8, and 300 becomes 127 or
    // 255.
    const bool is_signed = f.get_format_type() == AIFormatType::SIGNED;
    const double lo = is_signed ? -128.0 : 0.0, hi = is_signed ? 127.0 : 255.0;
    return static_cast<std::int64_t>(std::clamp(e, lo, hi));
}

// The code that stands for a real zero in the input format, which render_layer_params passes to
// the upsampling kernel. Float formats and formats without zero points give 0. The input format
// has to be set before the call, since it is dereferenced unchecked.
std::int64_t Resize::zero_code() const {
    const AIFormat& f = *get_format("c_in_0");
    if (f.is_float()) return 0;
    const auto& zeros = f.get_zero();
    return zeros && !zeros->empty() ? (*zeros)[0].as_int() : 0;
}

// Names and values are built as two parallel lists, so a parameter added to one needs its partner
// at the same place in the other. Optional parameters are appended only when they apply. The sized
// modes need settled scales here, since the attribute is read as a map.
std::pair<std::vector<std::string>, std::vector<CConf>> Resize::render_layer_params(const CConf&) {
    if (is_sized()) {
        const ValueMap& scales = get_attribute("scales").as_map();
        auto scale = [&](const char* axis) {
            const auto it = scales.find(axis);
            // An axis missing from the map, as after to_size() which names only H and W, is
            // written as a scale of 1.
            return c_text::c_float32_literal(it == scales.end() ? 1.0f : static_cast<float>(it->second.as_double()));
        };
        const std::string& c = get_attribute("coordinate").as_string();
        // The position in kCoordinates is the number the kernel receives: half_pixel is 0,
        // align_corners 1 and asymmetric 2. The order of that list is therefore part of the
        // interface with the generated code.
        const auto code = std::find(kCoordinates.begin(), kCoordinates.end(), c) - kCoordinates.begin();
        std::vector<std::string> names{"coordinate", "scale_h", "scale_w", "scale_ch"};
        std::vector<std::string> values{std::to_string(code), scale("H"), scale("W"), scale("CH")};
        if (is_cubic()) {
            names.insert(names.end(), {"cubic_a", "exclude_outside"});
            values.push_back(c_text::c_float32_literal(
                static_cast<float>(get_attribute("cubic_coeff_a", Value(-0.75)).as_double())));
            values.push_back(std::to_string(get_attribute("exclude_outside", Value(std::int64_t{0})).as_int()));
            // A count of 0, the default, means no table of phases, and the parameter is left out.
            if (const std::int64_t phases = get_attribute("cubic_phases", Value(std::int64_t{0})).as_int(); phases > 0) {
                names.emplace_back("cubic_phases");
                values.push_back(std::to_string(phases));
            }
            if (const Value f = get_attribute("resample_filter", Value()); f.is_string()) {
                names.emplace_back("resample_filter");
                values.push_back(std::to_string(resample_filter_code(f.as_string())));
            }
        }
        if (is_nearest()) {
            // The default covers a description without "nearest_mode". The search result is
            // checked before use, since a name that is not found would yield a number one past the
            // last rule.
            const std::string m = get_attribute("nearest_mode", Value("round_prefer_floor")).as_string();
            const auto mcode = std::find(kNearestModes.begin(), kNearestModes.end(), m) - kNearestModes.begin();
            if (static_cast<std::size_t>(mcode) >= kNearestModes.size())
                throw InvalidModelError(fmt::format("Resize {}: unknown nearest_mode \"{}\"", get_name(), m));
            names.emplace_back("nearest_mode");
            values.push_back(std::to_string(mcode));
            if (tf_index_scale()) {
                names.emplace_back("tf_index_scale");
                values.emplace_back("1");
            }
        }
        if (const Value& region = get_attribute("roi", Value()); region.is_map()) {
            auto pair_of = [&](const char* axis) {
                const auto it = region.as_map().find(axis);
                // An axis the region map does not name is written as {0, 1}, the whole of it.
                const ValueList se = it == region.as_map().end() ? ValueList{Value(0.0), Value(1.0)} : it->second.as_list();
                return fmt::format("{{{}, {}}}", c_text::c_float32_literal(static_cast<float>(se[0].as_double())),
                                   c_text::c_float32_literal(static_cast<float>(se[1].as_double())));
            };
            names.insert(names.end(), {"roi_h", "roi_w", "roi_ch", "extrapolation"});
            values.insert(values.end(), {pair_of("H"), pair_of("W"), pair_of("CH"),
                                         c_text::c_float32_literal(static_cast<float>(
                                             get_attribute("extrapolation", Value(0.0)).as_double()))});
            // Integer tensors get the converted code in addition to the float extrapolation value.
            if (const AIFormatPtr& in = get_format("c_in_0"); in && !in->is_float())
                if (const auto code = extrapolation_code(*in)) {
                    names.emplace_back("extrapolation_code");
                    values.push_back(std::to_string(*code));
                }
        }
        // Under tf_crop_and_resize nothing shrinks (settle refuses it otherwise): the plain taps.
        const bool antialias = get_attribute("antialias", Value(std::int64_t{0})).as_int() != 0;
        if (antialias && c != "tf_crop_and_resize") {
            names.emplace_back("antialias");
            values.emplace_back("1");
        }
        // An ONNX model's linear resize of two adjacent axes of a 4-D tensor (by
        // their labels, whatever the code's layout: H and W, or W and CH): ONNX Runtime sums the four
        // samples by their weights' products; the kernel's blend one axis after the other gives
        // another last bit, the other side of a following quantisation's half-step.
        const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
        // Compares with exactly 1.0, so the slightest scaling counts. An axis absent from the map
        // counts as unscaled.
        auto scaled = [&](const char* axis) {
            const auto it = scales.find(axis);
            return it != scales.end() && it->second.as_double() != 1.0;
        };
        // The model's axes in its order (its inner two the later two here): positional labels, or
        // channel first.
        const ShapeMap positional{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};
        const ShapeMap channel_first{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W};
        // A model batch above one is a data axis behind the batch of one, which the tensors count
        // into n and the kernel loops: the sample's axes follow it.
        ShapeMap sample_axes = !ins.empty() && ins[0] ? ins[0]->get_shape_map() : ShapeMap{};
        // Dropping the samples label leaves four axes, which can then match one of the two orders
        // above. It happens only if the batch is 1, the label is folded into the sample count and
        // that axis is not scaled; otherwise the five axes stay and no weighted form is chosen.
        if (sample_axes.size() == 5 && sample_axes[0] == AIShapeMap::BATCH && ins[0]->get_value(AIShapeMap::BATCH) == 1 &&
            n_label(sample_axes[1]) && folded_into_n(*ins[0], sample_axes[1]) &&
            !scaled(std::string(ai_enum_name(sample_axes[1])).c_str()))
            sample_axes.erase(sample_axes.begin() + 1);
        if (is_linear() && !antialias && _context() && _context()->net_type == "onnx" && get_format("c_in_0")->is_float() &&
            (sample_axes == positional || sample_axes == channel_first)) {
            // Exactly two scaled axes are needed: H with W gives form 1, W with CH gives form 2.
            // One scaled axis, all three, or H with CH give 0, and the parameter is then left out.
            const int form = scaled("H") && scaled("W") && !scaled("CH")   ? 1
                             : !scaled("H") && scaled("W") && scaled("CH") ? 2
                                                                           : 0;
            if (form != 0) {
                names.emplace_back("weighted");
                values.push_back(std::to_string(form));
            }
        }
        // A TFLite model's float bilinear resize: TFLite multiplies the index by in/out and sums
        // the four weighted samples at once; the blend one axis after another differs in the last bit.
        if (is_linear() && !antialias && _context() && _context()->net_type == "tflite" &&
            get_format("c_in_0")->is_float() && sample_axes == positional && !scaled("CH") && code <= 2) {
            // This branch and the ONNX one test for different network types, so "weighted" is
            // added at most once. The limit on the coordinate code admits half_pixel,
            // align_corners and asymmetric.
            names.emplace_back("weighted");
            values.emplace_back("3");
        }
        return {_render_scalar(names, values), {}};
    }
    const auto f = factors();
    // An axis without a factor counts as 1, so the kernel gets a number for both spatial axes.
    auto at = [&](AIShapeMap a) { return f.contains(a) ? f.at(a) : std::int64_t(1); };
    // The pair is given in the order W, H, not H, W.
    std::vector<std::string> texts = _render_shape_2d({"scale"}, {{at(AIShapeMap::W), at(AIShapeMap::H)}});
    const auto z = _render_scalar({"zero_code"}, {std::to_string(zero_code())});
    texts.insert(texts.end(), z.begin(), z.end());
    return {texts, {}};
}

// Each toolbox branch returns on its own, so what remains at the end is ONNX. The Keras "Resizing"
// test has to come before the general Keras one, which would otherwise describe it as an
// upsampling by whole factors.
void Resize::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("resizing layer");
    if (op_desc.toolbox() == DLFramework::KERAS && op_desc.name() == "Resizing") {
        op_desc.set_description("Resizes the input to a stated height and width");
        op_desc.add_notes("interpolations bilinear, nearest, bicubic, area, lanczos3, lanczos5, gaussian and "
                          "mitchellcubic as TensorFlow's image resize computes them (antialias too; float32); "
                          "crop_to_aspect_ratio (a centred crop first)");
        return;
    }
    if (op_desc.toolbox() == DLFramework::KERAS) {
        op_desc.set_description("Repeats or interpolates the input's samples by whole factors");
        op_desc.add_notes(op_desc.name() == "UpSampling1D"
                              ? "each sample repeated"
                              : "interpolations nearest, area (each sample repeated), bilinear, bicubic, lanczos3, "
                                "lanczos5, gaussian and mitchellcubic (float32); bilinear of Keras 2.3 and of "
                                "TensorFlow's Keras before 2.4 is not imported");
        return;
    }
    if (op_desc.toolbox() == DLFramework::TFLITE) {
        // The two TFLite operators differ in their accepted types: uint8 is listed for the nearest
        // one only.
        const bool bilinear = op_desc.name() == "RESIZE_BILINEAR";
        op_desc.set_input_data_types(bilinear ? std::vector<std::string>{"float32", "int8"}
                                              : std::vector<std::string>{"float32", "int8", "uint8"});
        op_desc.set_description(bilinear ? "Resizes the input by bilinear interpolation"
                                         : "Resizes the input to the nearest sample");
        op_desc.add_notes("a constant output size; align_corners and half_pixel_centers");
        return;
    }
    op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
    if (op_desc.name() == "Upsample") {
        op_desc.set_description("Upsamples the input by whole or fractional factors, nearest sample or linear");
        op_desc.add_notes("modes nearest (float32, int8, uint8) and linear (float32), constant scales of at least 1; "
                          "H, W and channel axes");
        return;
    }
    op_desc.set_description("Resizes the input by linear or cubic interpolation or to the nearest sample");
    op_desc.add_notes("modes linear (float32), cubic (float32; cubic_coeff_a and exclude_outside) and "
                      "nearest (float32, int8, uint8), with constant scales or sizes, the axes attribute and "
                      "keep_aspect_ratio_policy; coordinate transformations half_pixel, half_pixel_symmetric, "
                      "align_corners, asymmetric, pytorch_half_pixel, tf_crop_and_resize (float32, and int8 and uint8 in mode "
                      "nearest: constant roi, extrapolation_value) and (nearest) tf_half_pixel_for_nn; every nearest_mode; antialias "
                      "(linear and cubic; not with tf_crop_and_resize where an axis shrinks); H, W and channel axes");
}

// ONNX Resize and Upsample, the two TFLite resize operators and Keras UpSampling1D/2D and
// Resizing import.
namespace {

// The rewrite applies when the input needs relabelling, and otherwise when the base class's own
// add-batch-one check says so. The shape is read from the DL side, the model's axes, as in the
// apply function below; the two have to agree on these conditions.
bool check_resize_add_batch_one(AILayer& l, const AIGraph* g, AILayer* w, Context* c, const OptimizationObjective* o) {
    const ShapeList& ins = l.get_shapes(Direction::INPUT, Implementation::DL);
    if (!ins.empty() && ins[0] && (spatial_as_depth_and_width(*ins[0]) || tflite_plane_labelled_otherwise(l, *ins[0]))) return true;
    const LayerRewrite* base = DataMovementLayer::class_record.find_rewrite(RewriteKind::OPT_ADD_BATCH_ONE);
    return base != nullptr && base->check(l, g, w, c, o);
}

// Tries the depth relabelling, then the plane relabelling, then the base rewrite, stopping at the
// first that reports success. False means that nothing was applied.
bool apply_resize_add_batch_one(AILayer& l, AIGraph* g, AILayerFactory* f, AILayer* w) {
    const ShapeList& ins = l.get_shapes(Direction::INPUT, Implementation::DL);
    if (!ins.empty() && ins[0] && spatial_as_depth_and_width(*ins[0])) {
        // The maps are renamed along with the reshape that relabels the input, so scales, sizes
        // and roi name the axes the layer will then see. If compute_shapes has already renamed
        // them, the flag turns this into no action.
        if (auto* r = dynamic_cast<Resize*>(&l)) r->relabel_maps_for_height();
        if (eltwise_rewrites::relabel_depth_as_height(l, g, f)) return true;
    }
    if (relabel_plane(l, g, f)) return true;
    // The base record is searched at run time, so a DataMovementLayer without this rewrite yields
    // a null pointer, and the function returns false.
    const LayerRewrite* base = DataMovementLayer::class_record.find_rewrite(RewriteKind::OPT_ADD_BATCH_ONE);
    return base != nullptr && base->apply(l, g, f, w);
}

}  // namespace

// Ties the operator names of the three toolboxes to the importers above. The add-batch-one entry
// stands in front of the inherited one and calls it explicitly as its fallback, so the base
// behaviour is kept for inputs that need no relabelling. The hooks for custom objects, TensorFlow
// operator layers and lambda operators do nothing here.
const LayerClassInfo Resize::class_record{
    .name = "Resize",
    .layer_type = AILayerType::RESIZE,
    .operators = {.keras = {"UpSampling1D", "UpSampling2D", "Resizing"},
                  .onnx = {"Resize", "Upsample"},
                  .tflite = {"RESIZE_BILINEAR", "RESIZE_NEAREST_NEIGHBOR"}},
    .construct = &construct_layer<Resize>,
    .import_keras_layer = &Resize::import_keras_layer,
    .import_onnx_layer = &Resize::import_onnx_layer,
    .import_tflite_layer = &Resize::import_tflite_layer,
    .get_tflite_params_count = &Resize::get_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &Resize::get_description,
    .get_keras_short_name = [](const OperatorDescriptor& op_desc) { return "layers." + op_desc.name(); },
    .rewrites = {{RewriteKind::OPT_ADD_BATCH_ONE, &check_resize_add_batch_one, &apply_resize_add_batch_one}},
    .bases = {&DataMovementLayer::class_record},
};

}  // namespace corvane
