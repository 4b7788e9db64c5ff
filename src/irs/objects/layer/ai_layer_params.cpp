// Layer parameters prepared for the generated code: weight resizing to the C layout, the zero
// bias, the weight tensors that turn parameter records into graph nodes, and the description
// of a constant parameter array.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/helpers/c_text.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/py_format.hpp"
#include "utilities/quantization.hpp"

namespace corvane {

namespace {

void log_debug(Logger* logger, const std::string& msg) {
    if (logger) logger->debug(msg);
}

std::string sizes_text(const ShapeValues& v) {
    if (v.size() == 1) return fmt::format("({},)", v[0]);
    return fmt::format("({})", fmt::join(v, ", "));
}

const AIShapePtr& weight_shape(const WeightShapes& shapes, const std::string& name) {
    if (!shapes.contains(name)) throw KeyError(name);
    return shapes.at(name);
}

// The C text of one element: integers in decimal, floats as the shortest text that reads back
// at the element's own precision, NaN and infinities as the C macros.
std::string ai_layer_params_element_text(double v, bool is_float32) {
    if (std::isnan(v) || std::isinf(v)) return c_text::c_float_literal(v);
    if (is_float32) return py::float32_repr(static_cast<float>(v));
    return py::float_repr(v);
}

}  // namespace

// ---------------------------------------------------------------- resizing

void AILayer::resize_weights(Context*) {
    const auto names = get_param_names();
    const ParamList& params = get_params();
    ai_assert(names.size() == params.size(),
              fmt::format("{} has {} parameter names and {} parameter records", get_name(), names.size(),
                          params.size()));
    // Every parameter is laid out first and stored only when all of them fit, so a failure
    // leaves the layer as it was.
    std::vector<NdArrayPtr> resized;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const AIShapePtr& model = weight_shape(get_weight_shapes(Implementation::DL), name);
        const AIShapePtr& cshape = weight_shape(get_weight_shapes(Implementation::C), name);
        ai_assert(model && cshape, fmt::format("{} of {} has no weight shape in both views", name, get_name()));
        log_debug(get_logger(),
                  fmt::format("{} has to be resized from {} to {}", name, model->str(), cshape->str()));
        const NdArrayPtr& values = params[i]->at("values").as_array();
        ai_assert(values != nullptr, fmt::format("{} of {} holds no array", name, get_name()));
        NdArray array = *values;
        ShapeMap model_map = model->get_shape_map();
        if (!model_map.empty() && model_map.front() == AIShapeMap::BATCH) {
            model_map.erase(model_map.begin());
            ai_assert(array.ndim() > 0 && array.shape()[0] == 1,
                      fmt::format("{} of {} has a batch of {}, 1 expected", name, get_name(),
                                  array.ndim() > 0 ? array.shape()[0] : 0));
            NdShape dropped(array.shape().begin() + 1, array.shape().end());
            array = std::move(array).reshape(std::move(dropped));
        }
        std::vector<int> perm;
        for (const AIShapeMap axis : cshape->get_shape_map()) {
            auto it = std::find(model_map.begin(), model_map.end(), axis);
            if (it != model_map.end()) perm.push_back(static_cast<int>(it - model_map.begin()));
        }
        const ShapeValues expected = model->get_values(model_map);
        if (NdShape(expected.begin(), expected.end()) != array.shape())
            throw AssertionError(fmt::format("IR shape and numpy shape are different: {} vs. {}",
                                             sizes_text(model->get_values(model->get_shape_map())),
                                             sizes_text(ShapeValues(array.shape().begin(), array.shape().end()))));
        ai_assert(perm.size() == model_map.size(),
                  fmt::format("C shape {} of {} lacks axes of the model shape {}", cshape->str(), name, model->str()));
        log_debug(get_logger(), fmt::format("Transpose argument is {}", sizes_text(ShapeValues(perm.begin(), perm.end()))));
        const ShapeValues c_sizes = cshape->get_values(cshape->get_shape_map());
        resized.push_back(std::make_shared<NdArray>(array.transpose(perm).reshape(NdShape(c_sizes.begin(), c_sizes.end()))));
    }
    // The constant inputs the layer took its parameters from, kept from the shape computation,
    // are the replaced arrays in the model's order: dropped with them, not kept beside the new ones.
    for (std::size_t i = 0; i < resized.size(); ++i) {
        const NdArrayPtr replaced = params[i]->at("values").as_array();
        params[i]->insert_or_assign("values", Value(resized[i]));
        if (input_values_)
            for (NdArrayPtr& v : *input_values_)
                if (v == replaced) v = nullptr;
    }
}

void AILayer::resize_bias(AIGraph*) {
    const ParamList& params = get_params();
    const std::size_t idx = _get_bias_index();
    ai_assert(idx < params.size(), fmt::format("{} has no bias record", get_name()));
    const NdArrayPtr& values = params[idx]->at("values").as_array();
    ai_assert(values != nullptr, fmt::format("bias of {} holds no array", get_name()));
    params[idx]->insert_or_assign("values", Value(std::make_shared<NdArray>(values->reshape({1, 1, values->size(), 1}))));
}

// ---------------------------------------------------------------- zero bias

void AILayer::_add_zero_bias(std::optional<std::int64_t> bias_size) {
    if (get_attribute("use_bias", Value(false)).truthy()) return;
    const ParamList& params = get_params();
    std::optional<AIQuantizerType> weight_quantizer;
    if (has_format("weights") && get_format("weights")) weight_quantizer = get_format("weights")->get_quantizer_type();
    const bool dorefa = weight_quantizer == AIQuantizerType::DOREFA;
    const AIFormatPtr& out_fmt = get_format("c_out_0");
    AIFormatPtr bias_fmt;
    if ((out_fmt && out_fmt->is_quantized_integer()) || dorefa)
        bias_fmt = std::make_shared<AIFormat>(AIFormatType::SIGNED, 32, std::vector<double>{1.0},
                                              std::vector<AIZeroPoint>{AIZeroPoint(0)}, AIQuantizerType::UNIFORM);
    else
        bias_fmt = AIFormat::get_default_float32();
    std::int64_t size = 0;
    if (bias_size) {
        size = *bias_size;
    } else {
        const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::C);
        if (outs.empty() || !outs[0]) throw IndexError(fmt::format("{} has no C output shape to size its bias", get_name()));
        size = outs[0]->get_value(AIShapeMap::CH);
    }
    ai_assert(size >= 0, fmt::format("negative bias size {} for {}", size, get_name()));
    // The class lists "bias" among its parameters only once "use_bias" is on: switch it on to
    // find the position, and back off again when the bias cannot be placed there.
    const bool had_attribute = is_attribute("use_bias");
    const Value previous = had_attribute ? get_attribute("use_bias") : Value();
    set_attribute("use_bias", true);
    std::size_t idx = 0;
    try {
        idx = _get_bias_index();
        ai_assert(idx <= params.size(), fmt::format("bias position {} of {} lies beyond its {} parameter records",
                                                    idx, get_name(), params.size()));
    } catch (...) {
        if (had_attribute) set_attribute("use_bias", previous);
        else pop_attribute("use_bias");
        throw;
    }
    NdArray values = quantization::q_quantize_weight(get_logger(), NdArray::zeros({size}), *bias_fmt, get_name() + "_bias");
    set_format("bias", bias_fmt);
    set_format("c_bias", bias_fmt);
    get_weight_shapes(Implementation::DL).insert_or_assign("bias", nullptr);
    get_weight_shapes(Implementation::C)
        .insert_or_assign("bias", std::make_shared<AIShape>(ShapeValues{size}, ShapeMap{AIShapeMap::CH}));
    auto record = std::make_shared<ValueMap>();
    record->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(values))));
    // The zero bias of weights of one source is of that source too: readers of one kernel share it.
    if (!params.empty() && params[0] && params[0]->contains("origin") && params[0]->at("origin").is_string())
        record->insert_or_assign("origin", Value(params[0]->at("origin").as_string() + "/zero_bias"));
    auto& list = const_cast<ParamList&>(params);
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(idx), std::move(record));
}

// ---------------------------------------------------------------- weight tensors

bool AILayer::build_weight_tensors(AILayerFactory* nuboveth, AIGraph& graph) {
    const auto names = get_param_names();
    if (names.empty()) return false;
    const ParamList records = get_params();
    // Nothing left to turn into nodes (a second call): the graph does not change.
    if (records.empty()) return false;
    ai_assert(names.size() == records.size(),
              fmt::format("{} has {} parameter names and {} parameter records", get_name(), names.size(),
                          records.size()));
    ai_assert(nuboveth != nullptr, fmt::format("no layer factory to build the weights of {}", get_name()));
    const AILayer& naming = get_wrapped_layer() ? *get_wrapped_layer() : *this;

    // Everything each parameter needs is looked up before the graph changes.
    struct Pending {
        std::string name, weight_name;
        AIFormatPtr c_fmt;
        AIShapePtr dl, c;
        ValueMapPtr record;
    };
    std::vector<Pending> pending;
    for (std::size_t i = 0; i < names.size(); ++i) {
        Pending p;
        p.name = names[i];
        p.weight_name = fmt::format("{}_{}", naming.get_name(), names[i]);
        p.c_fmt = get_format("c_" + names[i]);
        p.dl = weight_shape(get_weight_shapes(Implementation::DL), names[i]);
        p.c = weight_shape(get_weight_shapes(Implementation::C), names[i]);
        p.record = records[i];
        // 16-bit codes (a model's int16 constant kept as its codes) read by a float kernel: their
        // real values, not the codes as floats in a pool sized for the codes.
        const AIFormatPtr dl_fmt = has_format(names[i]) ? get_format(names[i]) : nullptr;
        if (p.c_fmt && p.c_fmt->is_float() && dl_fmt && dl_fmt->is_quantized_integer(16) && p.record &&
            p.record->contains("values") && p.record->at("values").is_array() && p.record->at("values").as_array() &&
            p.record->at("values").as_array()->dtype() != DType::Float32) {
            auto real = std::make_shared<ValueMap>(*p.record);
            real->insert_or_assign("values", Value(std::make_shared<NdArray>(quantization::dequantize_values(
                                                 *p.record->at("values").as_array(), *dl_fmt))));
            p.record = std::move(real);
        }
        pending.push_back(std::move(p));
    }

    // New ports follow every existing input, also one whose edge holds no tensor yet.
    int k = static_cast<int>(graph.get_predecessor_tensors(this).size());
    for (const auto& [producer, order] : graph.get_predecessor_layers_with_ports(this)) k = std::max(k, order.second + 1);
    for (const auto& p : pending) {
        log_debug(get_logger(), fmt::format("-->Considering {}", p.name));
        auto shapes = std::make_shared<TensorShapes>();
        ViewShapes in_views;
        in_views.insert_or_assign(Implementation::DL, ShapeEntry(p.dl));
        in_views.insert_or_assign(Implementation::C, ShapeEntry(p.c));
        ViewShapes out_views;
        out_views.insert_or_assign(Implementation::DL, ShapeEntry(std::make_shared<OutputShapes>(
                                                           OutputShapes{{ConsumerKey{this, k}, p.dl}})));
        out_views.insert_or_assign(Implementation::C, ShapeEntry(std::make_shared<OutputShapes>(
                                                          OutputShapes{{ConsumerKey{this, k}, p.c}})));
        shapes->insert_or_assign(Direction::INPUT, std::move(in_views));
        shapes->insert_or_assign(Direction::OUTPUT, std::move(out_views));
        AITensorPtr tensor =
            graph.build_weight_node(p.record, shapes, p.weight_name, p.c_fmt, AITensor::TYPES::WEIGHTS).first;

        AILayerDescription d;
        d.name = p.weight_name;
        d.layer_type = AILayerType::PLACEHOLDER;
        d.original_layer_type = "";
        d.original_id = get_original_id();
        d.attributes = std::make_shared<ValueMap>();
        d.shapes.weight_dl.insert_or_assign(p.name, p.dl);
        d.shapes.weight_c.insert_or_assign(p.name, p.c);
        AILayerPtr placeholder = nuboveth->create_layer(std::move(d));
        placeholder->set_lite_graph_tag(get_lite_graph_tag());

        get_shapes(Direction::INPUT, Implementation::DL).push_back(nullptr);
        get_shapes(Direction::INPUT, Implementation::C).push_back(nullptr);
        graph.add_layer(placeholder, {});
        graph.add_edge(placeholder.get(), this, 0, k);
        graph.add_tensor(placeholder.get(), this, tensor);
        log_debug(get_logger(), fmt::format("<--Adding tensor {} on edge {}-{} with output shape {}", p.weight_name,
                                            placeholder->get_name(), get_name(),
                                            shape_entry_str(tensor->get_shapes(Direction::OUTPUT))));
        ++k;
    }
    remove_params();
    return true;
}

// ---------------------------------------------------------------- C parameter arrays

std::pair<std::vector<std::string>, std::vector<CConf>> AILayer::_build_param_array(
    const std::string& layer_name, const std::string& param_name, const ParamList& params,
    const AIFormat* fmt) const {
    if (params.empty()) return {};
    // A list of records describes one constant: the values of the records, in order.
    std::vector<std::string> elements;
    bool any = false;
    for (const auto& rec : params) {
        ai_assert(rec && rec->contains("values"), fmt::format("{} is not well formed", param_name));
        const Value& v = rec->at("values");
        if (v.is_string()) {
            ai_assert(params.size() == 1, fmt::format("{} of {} mixes a text with values", param_name, layer_name));
            if (v.as_string().empty()) return {};
            return {_render_scalar({param_name}, {v.as_string()}), {}};
        }
        if (v.is_array()) {
            ai_assert(v.as_array() != nullptr, fmt::format("{} of {} holds no array", param_name, layer_name));
            const NdArray& a = *v.as_array();
            const bool f32 = a.dtype() == DType::Float32;
            const bool is_float = dtype_is_float(a.dtype());
            for (const double d : a.to_doubles())
                elements.push_back(is_float ? ai_layer_params_element_text(d, f32) : fmt::format("{}", static_cast<std::int64_t>(d)));
        } else if (v.is_list()) {
            for (const auto& e : v.as_list()) {
                if (e.is_int() || e.is_bool()) elements.push_back(fmt::format("{}", e.as_int()));
                else if (e.is_double()) elements.push_back(ai_layer_params_element_text(e.as_double(), false));
                // An imported bound kept as a one-element array (a relu6's 6 as float32).
                else if (e.is_array() && e.as_array() != nullptr) {
                    const bool f32 = e.as_array()->dtype() == DType::Float32;
                    const bool is_float = dtype_is_float(e.as_array()->dtype());
                    for (const double d : e.as_array()->to_doubles())
                        elements.push_back(is_float ? ai_layer_params_element_text(d, f32) : fmt::format("{}", static_cast<std::int64_t>(d)));
                } else
                    throw TypeError(fmt::format("{} of {} holds a value that is no number", param_name, layer_name));
            }
        } else if (v.is_int() || v.is_bool()) {
            elements.push_back(fmt::format("{}", v.as_int()));
        } else if (v.is_double()) {
            elements.push_back(ai_layer_params_element_text(v.as_double(), false));
        } else if (!v.is_none()) {
            throw TypeError(fmt::format("{} of {} holds a value that is no number", param_name, layer_name));
        }
        any = true;
    }
    if (!any || elements.empty()) return {};
    const AIFormat& f = fmt ? *fmt : *AIFormat::get_default_float32();
    const std::string array_name = fmt::format("{}_{}", layer_name, param_name);
    CConf record;
    record["name"] = array_name;
    record["fmt_data"] = f.get_c_format();
    record["init"] = fmt::format("{}", fmt::join(elements, ", "));
    record["size"] = static_cast<std::int64_t>(elements.size());
    record["c_type"] = f.get_c_type();
    record["p_data"] = fmt::format("{}_data", array_name);
    return {_render_scalar({param_name}, {c_text::to_ptr(array_name)}), {std::move(record)}};
}

}  // namespace corvane

namespace corvane {

// ---------------------------------------------------------------- axis-keyed attributes

std::pair<std::int64_t, std::int64_t> AILayer::_to_shape_2d(const std::map<AIShapeMap, std::int64_t>& shape) const {
    ai_assert(shape.size() == 2, fmt::format("a two-dimensional C shape of {} needs exactly two axes, not {}",
                                             get_name(), shape.size()));
    auto w = shape.find(AIShapeMap::W);
    auto h = shape.find(AIShapeMap::H);
    if (w == shape.end()) throw KeyError(fmt::format("{}", AIShapeMap::W));
    if (h == shape.end()) throw KeyError(fmt::format("{}", AIShapeMap::H));
    return {w->second, h->second};
}

std::vector<std::int64_t> AILayer::_to_shape_2d(const std::vector<std::int64_t>& shape) const {
    return {shape.rbegin(), shape.rend()};
}

std::vector<std::int64_t> AILayer::_to_tuple(const std::map<AIShapeMap, std::int64_t>& values) {
    std::vector<std::int64_t> out;
    for (const AIShapeMap axis : AIShape(ShapeValues{1, 1, 1, 1, 1, 1}).get_space_dimensions()) {
        auto it = values.find(axis);
        if (it != values.end()) out.push_back(it->second);
    }
    return out;
}

}  // namespace corvane
