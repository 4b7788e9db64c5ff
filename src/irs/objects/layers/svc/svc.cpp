/*
 * Turns an ONNX SVMClassifier into a layer with a label output and a score output, and prepares
 * its tables and settings for the C kernel. The importer checks the attribute sizes against each
 * other and fills in defaults, and the later methods rely on those checks when they index or
 * divide. Shapes, complexity and table sizes are worked out from the attributes alone. The
 * C-compliance rewrite then calls make_parameters, which builds the typed tables from the same
 * attributes and records has_classlabels_int, so it has to run before the layer settings are
 * rendered.
 */
#include "irs/objects/layers/svc/svc.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "formats/import_calls.hpp"
#include "irs/helpers/shape_utils.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/bases/onnx_ml_attributes.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace svc_detail {

// Costs per support-vector value of the kernels that are more than a product.
constexpr double kSigmoidCost = 10.0;
constexpr double kExpCost = 10.0;
// Multiplied with kExpCost for the RBF kernel; at 1.0 it leaves that product at 10 per
// support-vector value.
constexpr double kSquareCost = 1.0;

// Numbers arrive as doubles, so a value such as 2.5 is refused by attribute name instead of being
// cut to 2. NaN is refused too, since it compares unequal to itself.
std::vector<std::int64_t> integers_of(const Value& v, const std::string& name) {
    std::vector<std::int64_t> out;
    for (double d : onnx_ml::numbers_of(v)) {
        if (d != std::trunc(d)) throw ValueError(fmt::format("attribute {} holds {}, not an integer", name, d));
        out.push_back(static_cast<std::int64_t>(d));
    }
    return out;
}

NdArray float32_of(const Value& v) {
    // The list is held in a local so that both iterators come from the same vector; each double is
    // then rounded to the nearest float.
    const std::vector<double> d = onnx_ml::numbers_of(v);
    return NdArray::from_values(std::vector<float>(d.begin(), d.end()));
}

}  // namespace svc_detail


// The list is a function-local static, built on the first call, so the constructor can use it
// whatever the order in which static objects are initialised. One name, has_classlabels_int, is
// not required from the model: make_parameters sets it.
const std::vector<std::string>& SVC::optional_attribute_names() {
    static const std::vector<std::string> names = {
        "classlabels_ints", "classlabels_strings", "coefficients", "has_classlabels_int", "kernel_params",
        "kernel_type",      "post_transform",      "prob_a",       "prob_b",              "rho",
        "support_vectors",  "vectors_per_class"};
    return names;
}

namespace {
// The type is overwritten on a copy of the description, so the constructor yields an SVC layer
// even if the caller left another type there.
AILayerDescription as_svc(AILayerDescription d) {
    d.layer_type = AILayerType::SVC;
    return d;
}

// The integer class labels as the C table holds them (unsigned, the narrowest width). A negative
// label is refused by name: the unsigned table cannot hold it.
std::pair<AIFormat, NdArray> label_table(const AILayer& layer) {
    // Both the size report and make_parameters get their labels here, so the count, the element
    // width and the refusal of negative labels agree between them.
    const std::vector<std::int64_t> labels =
        svc_detail::integers_of(layer.get_attribute("classlabels_ints"), "classlabels_ints");
    for (std::int64_t l : labels)
        if (l < 0)
            throw NotImplementedError(fmt::format("SVMClassifier {}: class label {} in C code (its label table holds "
                                                  "labels from 0 up)",
                                                  layer.get_name(), l));
    return shape_utils::compute_optimized_uint_fmt(labels);
}
}  // namespace

SVC::SVC(AILayerDescription description) : AILayer(as_svc(std::move(description)), {}, optional_attribute_names()) {}

// Both attributes must be present. The importer drops empty lists and refuses one without the
// other, so presence here means usable tables. The answer decides the width of the score output,
// the extra tables and the proba_support flag, which must stay consistent.
bool SVC::has_probabilities() const {
    const auto names = get_attribute_names();
    return std::find(names.begin(), names.end(), "prob_a") != names.end() &&
           std::find(names.begin(), names.end(), "prob_b") != names.end();
}

// Counted from vectors_per_class because the labels may sit in either of two attributes; the
// importer has checked that both counts are equal.
std::int64_t SVC::class_count() const { return static_cast<std::int64_t>(onnx_ml::count_of(get_attribute("vectors_per_class"))); }

AILayer::ComputedShapes SVC::compute_shapes(AIGraph*, const ShapeList& input_shapes, const std::optional<ValueArrays>&) {
    const AIShape& in = *input_shapes.at(0);
    const std::int64_t n = class_count();
    // With probabilities there is one score per class, otherwise one per class pair but at least
    // 2. Four classes give 4 columns with probabilities and 4*3/2 = 6 without; two classes have a
    // single pair, which is raised to 2.
    const std::int64_t width = has_probabilities() ? n : std::max<std::int64_t>(2, n * (n - 1) / 2);
    ComputedShapes out;
    // An input that does not have exactly two axes gives an empty result, with no output shapes
    // and no exception.
    if (in.get_shape_map().size() != 2) return out;
    const std::int64_t batch = in.get_values().at(0);
    // Output 0 is the label, one per sample; output 1 holds the scores. Both reuse the axis map of
    // the input.
    out.output_shapes.push_back(std::make_shared<AIShape>(ShapeValues{batch, 1}, in.get_shape_map()));
    out.output_shapes.push_back(std::make_shared<AIShape>(ShapeValues{batch, width}, in.get_shape_map()));
    return out;
}

// The labels and the per-class vector counts are discrete values that must stay exact; the other
// tables hold real numbers.
bool SVC::can_be_dequantized(const std::string& param_name) const {
    return param_name != "classlabels_ints" && param_name != "classlabels_strings" && param_name != "vectors_per_class";
}

std::optional<ValueMap> SVC::_get_complexity(const ShapeList&, const ShapeList&) {
    // The base cost is the number of stored values, that is vectors times features. For 20 vectors
    // of 4 features it is 80: LINEAR stays at 80, RBF gives 800, SIGMOID 800, and POLY of degree 3
    // gives 240.
    double n = static_cast<double>(onnx_ml::count_of(get_attribute("support_vectors")));
    const std::string kernel = onnx_ml::upper(get_attribute("kernel_type").as_string());
    if (kernel == "RBF") n *= svc_detail::kExpCost * svc_detail::kSquareCost;
    else if (kernel == "POLY") n *= onnx_ml::numbers_of(get_attribute("kernel_params")).at(2);
    else if (kernel == "SIGMOID") n *= svc_detail::kSigmoidCost;
    // A fractional degree can leave a fractional cost, which is cut towards zero.
    return _to_complexity(static_cast<std::int64_t>(std::trunc(n)));
}

// Pairs an element count with a size in bytes per element for each table. It reads the attributes
// and not the built parameters, so it also answers before make_parameters has run. Real-valued
// tables count 4 bytes, as make_parameters stores them in float32.
ValueMap SVC::get_attributes_as_param() const {
    ValueMap out;
    out.insert_or_assign("coefficients", onnx_ml::pair_of(onnx_ml::count_of(get_attribute("coefficients")), 4));
    out.insert_or_assign("rho", onnx_ml::pair_of(onnx_ml::count_of(get_attribute("rho")), 4));
    out.insert_or_assign("support_vectors", onnx_ml::pair_of(onnx_ml::count_of(get_attribute("support_vectors")), 4));
    const auto names = get_attribute_names();
    for (const char* p : {"prob_a", "prob_b"})
        if (std::find(names.begin(), names.end(), p) != names.end())
            out.insert_or_assign(p, onnx_ml::pair_of(onnx_ml::count_of(get_attribute(p)), 4));
    // The same width selection as in make_parameters, so the reported element size matches the
    // table built there.
    const auto [vfmt, per_class] =
        shape_utils::compute_optimized_uint_fmt(svc_detail::integers_of(get_attribute("vectors_per_class"), "vectors_per_class"));
    out.insert_or_assign("vectors_per_class", onnx_ml::pair_of(static_cast<std::size_t>(per_class.size()), per_class.itemsize()));
    if (std::find(names.begin(), names.end(), "classlabels_ints") != names.end()) {
        const auto [lfmt, labels] = label_table(*this);
        out.insert_or_assign("classlabels_ints", onnx_ml::pair_of(static_cast<std::size_t>(labels.size()), labels.itemsize()));
    } else {
        const ValueList& texts = get_attribute("classlabels_strings").as_list();
        // Text labels are counted at four bytes per character of the longest one, starting from 1
        // so that the element size is never zero. The labels "cat" and "horse" give 2 elements of
        // 20 bytes, reported under the key classlabels_ints as well.
        std::size_t widest = 1;
        for (const Value& t : texts) widest = std::max(widest, t.as_string().size());
        out.insert_or_assign("classlabels_ints", onnx_ml::pair_of(texts.size(), 4 * widest));
    }
    return out;
}

std::vector<std::string> SVC::_get_param_names() const {
    const AIGraph* graph = _graph();
    // No names are given while the layer has no parameters, unless a graph is attached in which it
    // has more than one predecessor. The graph pointer may be null and is tested first.
    if (get_params().empty() && !(graph && graph->get_predecessor_layers_with_ports(this).size() > 1)) return {};
    const auto names = get_attribute_names();
    const bool ints = std::find(names.begin(), names.end(), "classlabels_ints") != names.end();
    // The order is the one in which make_parameters adds its tables; keep the two lists in step
    // when adding a table.
    std::vector<std::string> out = {"coefficients", "support_vectors", "rho",
                                    ints ? "classlabels_ints" : "classlabels_strings", "vectors_per_class"};
    if (has_probabilities()) {
        out.emplace_back("prob_a");
        out.emplace_back("prob_b");
    }
    return out;
}

// Builds the typed tables from the attributes and installs them as the layer's parameters. Called
// through make_c_compliant, and it must come before render_layer_params, which reads the
// has_classlabels_int attribute set here.
void SVC::make_parameters() {
    const auto names = get_attribute_names();
    const auto [per_class_fmt, per_class] =
        shape_utils::compute_optimized_uint_fmt(svc_detail::integers_of(get_attribute("vectors_per_class"), "vectors_per_class"));
    const bool ints = std::find(names.begin(), names.end(), "classlabels_ints") != names.end();
    set_attribute("has_classlabels_int", Value(static_cast<std::int64_t>(ints ? 1 : 0)));
    if (!ints)
        throw NotImplementedError(fmt::format("SVMClassifier {}: text class labels (classlabels_strings) in C code "
                                              "(the C label is a float)", get_name()));
    const auto [label_fmt, labels] = label_table(*this);
    // Tables are collected first and given their formats in one loop below, so a new table needs
    // an entry here and, if it is not float32, a case in that loop.
    std::vector<std::pair<std::string, NdArray>> tables;
    tables.emplace_back("coefficients", svc_detail::float32_of(get_attribute("coefficients")));
    tables.emplace_back("support_vectors", svc_detail::float32_of(get_attribute("support_vectors")));
    tables.emplace_back("rho", svc_detail::float32_of(get_attribute("rho")));
    tables.emplace_back("classlabels_ints", labels);
    tables.emplace_back("vectors_per_class", per_class);
    if (has_probabilities()) {
        tables.emplace_back("prob_a", svc_detail::float32_of(get_attribute("prob_a")));
        tables.emplace_back("prob_b", svc_detail::float32_of(get_attribute("prob_b")));
    }
    const auto f32 = std::make_shared<AIFormat>(AIFormatType::FLOAT, 32);
    WeightShapes shapes;
    ParamList params;
    for (auto& [name, array] : tables) {
        // The two integer tables keep the narrow unsigned format chosen for their values; the
        // remaining ones share one float32 format object.
        const AIFormatPtr format = name == "classlabels_ints"    ? std::make_shared<AIFormat>(label_fmt)
                                   : name == "vectors_per_class" ? std::make_shared<AIFormat>(per_class_fmt)
                                                                 : f32;
        onnx_ml::add_table(*this, shapes, params, name, std::move(array), format);
    }
    get_weight_shapes(Implementation::DL) = shapes;
    // Parameters are installed last, after every table has been added. Once they are set,
    // can_make_c_compliant answers false and the rewrite is not repeated.
    set_params(std::move(params));
}

// ---- C side ----

void SVC::check_c_implementation(const OptimizationObjective*, Context*) {
    // The refusals come before the calls that set up the C side, so a layer refused here has not
    // been through any of them.
    const AIFormatPtr& out = get_format("out_0");
    if (!out->is_float())
        throw NotImplementedError(fmt::format("{} with output type {} not supported",
                                              get_original_layer_type().value_or(std::string("SVC")), out->str()));
    // The kernel gives the raw scores or the coupled probabilities; a further transform of them
    // is not computed, so the code would answer other numbers than the model.
    const std::string transform = onnx_ml::upper(get_attribute("post_transform", Value("NONE")).as_string());
    if (transform != "NONE")
        throw NotImplementedError(fmt::format("SVMClassifier {}: post_transform {} (only NONE is supported)", get_name(),
                                              transform));
    // The default of none lets a model with text labels pass this check; make_parameters is where
    // such labels are refused.
    const Value labels = get_attribute("classlabels_ints", Value());
    if (!labels.is_none())
        for (std::int64_t l : svc_detail::integers_of(labels, "classlabels_ints"))
            if (l > (std::int64_t{1} << 24))
                throw NotImplementedError(fmt::format("SVMClassifier {}: class label {} in C code (the C label is a "
                                                      "float, exact up to 2^24)", get_name(), l));
    _keep_original_formats();
    _set_c_activation_shapes();
    onnx_ml::copy_c_weight_shapes(*this);
}

std::vector<std::string> SVC::get_c_functions() const {
    // This tests the C-side format of output 0, where check_c_implementation looked at the model's
    // own, so the C formats must be set before this is called.
    const AIFormatType t = get_format("c_out_0")->get_format_type();
    if (t != AIFormatType::FLOAT) throw AssertionError(fmt::format("Unsupported operands type: {}", ai_enum_name(t)));
    return {"svc", "forward_svc", "svc", CConf::object().dump()};
}

std::pair<std::vector<std::string>, std::vector<CConf>> SVC::render_layer_params(const CConf&) {
    const std::string k = onnx_ml::upper(get_attribute("kernel_type").as_string());
    // A name containing POLY maps to the constant spelled POLYNOMIAL; other names are appended as
    // they are, so RBF becomes AI_SVC_KERNEL_RBF. The importer admits four kernel names, which
    // keeps this from producing an arbitrary constant.
    const std::string kernel = k.find("POLY") != std::string::npos ? "AI_SVC_KERNEL_POLYNOMIAL" : "AI_SVC_KERNEL_" + k;
    std::vector<std::string> out = _render_scalar({"kernel_type"}, {kernel});
    const std::vector<double> p = onnx_ml::numbers_of(get_attribute("kernel_params"));
    const std::string flag = has_probabilities() ? "1" : "0";
    const std::int64_t ints = get_attribute("has_classlabels_int").as_int();
    // All three kernel numbers are rendered for each kernel, so kernel_params needs three entries
    // even for LINEAR, where the importer supplies zeros if needed.
    for (auto& s : _render_scalar({"gamma", "coef0", "degree", "proba_support", "has_classlabels_int"},
                                  {onnx_ml::c_real(p.at(0)), onnx_ml::c_real(p.at(1)), onnx_ml::c_real(p.at(2)), flag, std::to_string(ints)}))
        out.push_back(std::move(s));
    return {out, {}};
}

std::vector<ScratchEntry> SVC::render_scratch(AIGraph*, Context*, AILayer*) {
    const double features = static_cast<double>(get_shapes(Direction::INPUT).at(0)->get_value(AIShapeMap::CH));
    // Checked before the division below, which would otherwise give an infinite or undefined
    // number of vectors and an unusable size.
    if (features == 0) throw ValueError(fmt::format("{}: an input of 0 features", get_name()));
    const double vectors = static_cast<double>(onnx_ml::count_of(get_attribute("support_vectors"))) / features;
    const double n = static_cast<double>(class_count());
    // One float32 buffer whose size does not depend on the batch: vectors + n(n-1)/2 + 3n(n-1) + 3
    // elements. With 20 support vectors and 3 classes that is 20 + 3 + 18 + 3 = 44.
    const auto size = static_cast<std::int64_t>(std::trunc(vectors + n * (n - 1) / 2 + 3 * n * (n - 1) + 3));
    return {{std::make_shared<AIShape>(ShapeValues{size}, ShapeMap{AIShapeMap::CH}), AIFormat::get_default_float32()}};
}

// ---- import ----

std::vector<AILayerDescription> SVC::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    onnx_ml::check_opset(call, "SVMClassifier");
    // For attributes with no default: a missing one is reported by name. The result refers into
    // the attribute map of the call, so nothing is copied.
    auto need = [&](const std::string& name) -> const Value& {
        if (!attr.contains(name)) throw ValueError(fmt::format("the attribute {} is missing", name));
        return attr.at(name);
    };
    // A missing attribute counts as size 0, the same as an empty list.
    auto size = [&](const std::string& name) { return attr.contains(name) ? onnx_ml::count_of(attr.at(name)) : std::size_t{0}; };

    // The model's own spelling is kept for messages and for the stored attribute, while
    // comparisons use the upper-case form.
    const std::string kernel = attr.contains("kernel_type") ? attr.at("kernel_type").as_string() : std::string("LINEAR");
    const std::string k = onnx_ml::upper(kernel);
    if (k != "LINEAR" && k != "POLY" && k != "RBF" && k != "SIGMOID")
        throw NotImplementedError(fmt::format("SVMClassifier: kernel_type {} (LINEAR, POLY, RBF and SIGMOID are supported)",
                                              kernel));
    const std::vector<std::int64_t> per_class =
        attr.contains("vectors_per_class") ? svc_detail::integers_of(attr.at("vectors_per_class"), "vectors_per_class")
                                           : std::vector<std::int64_t>{};
    if (per_class.empty())
        throw NotImplementedError("SVMClassifier without support vectors (vectors_per_class empty: the linear mode)");
    const std::size_t n = per_class.size();
    // Labels may come as integers or as text; the larger count covers whichever list is filled.
    const std::size_t labels = std::max(size("classlabels_ints"), size("classlabels_strings"));
    if (labels != n)
        throw ValueError(fmt::format("{} class labels for the {} classes of vectors_per_class", labels, n));
    if (n < 2) throw ValueError(fmt::format("{} class (2 or more are needed)", n));
    std::int64_t vectors = 0;
    for (std::int64_t c : per_class) {
        // Negative counts are refused before they are summed, because the total is later cast to
        // an unsigned size.
        if (c < 0) throw ValueError(fmt::format("vectors_per_class holds {}", c));
        vectors += c;
    }
    // A total of zero would make the remainder and the division below divide by zero.
    if (vectors == 0) throw ValueError("vectors_per_class counts no support vector");
    const std::size_t values = onnx_ml::count_of(need("support_vectors"));
    if (values % static_cast<std::size_t>(vectors) != 0)
        throw ValueError(fmt::format("support_vectors has {} values, not a multiple of its {} vectors", values, vectors));
    // The feature count is not stated by the attributes but derived: 20 values for 5 vectors means
    // 4 features per vector.
    const std::size_t features = values / static_cast<std::size_t>(vectors);
    const std::int64_t width = onnx_ml::stated_width(call);
    // Compared only when the width obtained for the input is positive; otherwise the derived
    // feature count stands unchecked.
    if (width > 0 && static_cast<std::size_t>(width) != features)
        throw ValueError(fmt::format("support vectors of {} features for an input of {}", features, width));
    const std::size_t pairs = n * (n - 1) / 2;
    // Each support vector has one coefficient per other class, so 3 classes and 5 vectors need 2 *
    // 5 = 10. The subtraction cannot wrap, as fewer than 2 classes were refused above.
    if (onnx_ml::count_of(need("coefficients")) != (n - 1) * static_cast<std::size_t>(vectors))
        throw ValueError(fmt::format("coefficients has {} values; {} (classes - 1 times the {} support vectors) are expected",
                                     onnx_ml::count_of(attr.at("coefficients")), (n - 1) * static_cast<std::size_t>(vectors),
                                     vectors));
    if (onnx_ml::count_of(need("rho")) != pairs)
        throw ValueError(fmt::format("rho has {} values; {} (one per class pair) are expected", onnx_ml::count_of(attr.at("rho")),
                                     pairs));
    // An empty list is treated like an absent one, so two empty lists pass as a model without
    // probabilities, while one filled list alone is refused.
    const bool a = attr.contains("prob_a") && size("prob_a") > 0, b = attr.contains("prob_b") && size("prob_b") > 0;
    if (a != b) throw ValueError("prob_a and prob_b must be given together");
    if (a && (size("prob_a") != pairs || size("prob_b") != pairs))
        throw ValueError(fmt::format("prob_a has {} and prob_b {} values; {} (one per class pair) are expected",
                                     size("prob_a"), size("prob_b"), pairs));
    // LINEAR may leave kernel_params out or give another count; the other kernels need all three
    // numbers.
    if (k != "LINEAR" && (!attr.contains("kernel_params") || onnx_ml::count_of(attr.at("kernel_params")) != 3))
        throw ValueError(fmt::format("kernel_params must hold gamma, coef0 and degree for the {} kernel", kernel));

    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::SVC;
    d.attributes = std::make_shared<ValueMap>();
    ValueMap& out = *d.attributes;
    for (const auto& [name, value] : attr) {
        // Empty probability lists stand for no probability model.
        if ((name == "prob_a" || name == "prob_b") && !a) continue;
        out.insert_or_assign(name, value);
    }
    if (!out.contains("kernel_type")) out.insert_or_assign("kernel_type", Value(kernel));
    // Only LINEAR can reach this with a missing or odd-sized list, and it gets three zeros so that
    // later code can index all three entries.
    if (!out.contains("kernel_params") || onnx_ml::count_of(out.at("kernel_params")) != 3)
        out.insert_or_assign("kernel_params", Value(ValueList{Value(0.0), Value(0.0), Value(0.0)}));
    if (!out.contains("post_transform")) out.insert_or_assign("post_transform", Value("NONE"));
    // The label output is float32 like the scores, which is why check_c_implementation limits how
    // large a class label may be.
    d.formats.insert_or_assign("in_0", AIFormat::get_default_float32());
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    d.formats.insert_or_assign("out_1", AIFormat::get_default_float32());
    return {d};
}

void SVC::get_description(OperatorDescriptor& op_desc) {
    // For any other toolbox the descriptor is left untouched.
    if (op_desc.toolbox() != DLFramework::ONNX) return;
    op_desc.set_category("onnx.ml");
    op_desc.set_description("SVMClassifier layer");
    op_desc.set_input_data_types(std::vector<std::string>{"float32"});
    op_desc.add_notes(std::vector<std::string>{"used to support for example the skit-learn algo:",
                                               "* C-Support Vector Classification. (sklearn.svm.SVC)",
                                               "* Nu-Support Vector Classification (sklearn.svm.NuSVC)"});
}

// Built once, from the attributes: the rewrite is done when the layer holds its parameters.
bool SVC::can_make_c_compliant(AILayer& layer, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
    return layer.get_params().empty();
}

bool SVC::make_c_compliant(AILayer& layer, AIGraph*, AILayerFactory*, AILayer*) {
    // The cast to a reference throws std::bad_cast for a layer of another class. A refusal inside
    // make_parameters also passes through to the caller, so true is returned only when the tables
    // were built.
    dynamic_cast<SVC&>(layer).make_parameters();
    return true;
}

// Ties the class to the ONNX operator SVMClassifier and registers the rewrite that builds the
// tables; the hooks for custom objects and Keras operators do nothing. The designated initialisers
// must follow the declaration order of the fields in LayerClassInfo. The base record is stored by
// address, so it need not be initialised before this one.
const LayerClassInfo SVC::class_record{
    .name = "SVC",
    .layer_type = AILayerType::SVC,
    .operators = {.onnx = {"SVMClassifier"}},
    .construct = &construct_layer<SVC>,
    .import_onnx_layer = &SVC::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &SVC::get_description,
    .rewrites = {{RewriteKind::OPT_MAKE_C_COMPLIANT, &SVC::can_make_c_compliant, &SVC::make_c_compliant}},
    .bases = {&LabelScoresLayer::class_record},
};

}  // namespace corvane
