#include "irs/objects/layers/bases/onnx_ml_attributes.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "utilities/nd_array.hpp"

namespace corvane::onnx_ml {

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::vector<double> numbers_of(const Value& v) {
    if (v.is_none()) return {};
    if (v.is_array()) return v.as_array()->to_doubles();
    std::vector<double> out;
    if (v.is_number()) {
        out.push_back(v.as_double());
        return out;
    }
    for (const Value& x : v.as_list()) out.push_back(x.as_double());
    return out;
}

std::size_t count_of(const Value& v) {
    if (v.is_none()) return 0;
    if (v.is_array()) return static_cast<std::size_t>(v.as_array()->size());
    if (v.is_list()) return v.as_list().size();
    return 1;
}

std::string c_real(double v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

Value pair_of(std::size_t count, std::size_t bytes) {
    return Value(ValueList{Value(static_cast<std::int64_t>(count)), Value(static_cast<std::int64_t>(bytes))});
}

void check_opset(const OnnxImportCall& call, const std::string& who) {
    const Value& opsets = call.layer_info.as_map().at("model_opsets");
    if (!opsets.is_map() || !opsets.as_map().contains(kOnnxMlDomain)) return;
    const std::int64_t v = opsets.as_map().at(kOnnxMlDomain).as_int();
    if (v < 1 || v > 3)
        throw NotImplementedError(fmt::format("{}: ai.onnx.ml opset {} (opsets 1 to 3 are supported)", who, v));
}

std::int64_t stated_width(const OnnxImportCall& call) {
    const Value& shapes = call.layer_info.as_map().at("inp_shapes");
    if (shapes.is_list() && !shapes.as_list().empty() && shapes.as_list()[0].is_list() &&
        !shapes.as_list()[0].as_list().empty() && shapes.as_list()[0].as_list().back().is_int())
        return std::max<std::int64_t>(0, shapes.as_list()[0].as_list().back().as_int());
    return 0;
}

void add_table(AILayer& layer, WeightShapes& shapes, ParamList& params, const std::string& name, NdArray array,
               const AIFormatPtr& format) {
    layer.set_format(name, format);
    shapes.insert_or_assign(name, std::make_shared<AIShape>(ShapeValues{array.size()}, ShapeMap{AIShapeMap::CH}));
    auto record = std::make_shared<ValueMap>();
    record->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(array))));
    params.push_back(record);
}

void copy_c_weight_shapes(AILayer& layer) {
    const WeightShapes dl = layer.get_weight_shapes(Implementation::DL);
    WeightShapes& c = layer.get_weight_shapes(Implementation::C);
    for (const auto& name : layer.get_param_names()) {
        const auto it = dl.find(name);
        if (it == dl.end()) throw KeyError(fmt::format("'{}'", name));
        c.insert_or_assign(name, it->second);
    }
}

}  // namespace corvane::onnx_ml
