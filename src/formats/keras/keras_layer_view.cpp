#include "formats/keras/keras_layer_view.hpp"

#include <fmt/format.h>

#include "core/exceptions.hpp"

namespace corvane {

namespace {

const Value& entry(const Value& map, const std::string& key) {
    static const Value none;
    if (!map.is_map() || !map.as_map().contains(key)) return none;
    return map.as_map().at(key);
}

}  // namespace

KerasLayerView::KerasLayerView(const Value& raw_layer) : raw_(raw_layer) {
    const Value& cls = entry(raw_, "class_name");
    const Value& name = entry(raw_, "name");
    class_name_ = cls.is_string() ? cls.as_string() : std::string();
    name_ = name.is_string() ? name.as_string() : std::string();
    if (!entry(raw_, "config").is_map()) fail("has no config record");
}

bool KerasLayerView::has(const std::string& key) const { return entry(raw_, "config").as_map().contains(key); }

const Value& KerasLayerView::at(const std::string& key) const {
    if (!has(key)) fail(fmt::format("has no '{}'", key));
    return entry(raw_, "config").as_map().at(key);
}

Value KerasLayerView::get(const std::string& key, Value fallback) const {
    if (!has(key) || at(key).is_none()) return fallback;
    return at(key);
}

std::int64_t KerasLayerView::get_int(const std::string& key, std::int64_t fallback) const {
    const Value v = get(key, Value(fallback));
    if (!v.is_int()) fail(fmt::format("'{}' is not an integer", key));
    return v.as_int();
}

double KerasLayerView::get_double(const std::string& key, double fallback) const {
    const Value v = get(key, Value(fallback));
    if (!v.is_number() || v.is_bool()) fail(fmt::format("'{}' is not a number", key));
    return v.as_double();
}

bool KerasLayerView::get_bool(const std::string& key, bool fallback) const {
    const Value v = get(key, Value(fallback));
    if (!v.is_bool()) fail(fmt::format("'{}' is not true or false", key));
    return v.as_bool();
}

const ValueList& KerasLayerView::weights() const {
    static const ValueList none;
    const Value& w = entry(raw_, "weights");
    return w.is_list() ? w.as_list() : none;
}

std::size_t KerasLayerView::input_count() const {
    const Value& shapes = entry(raw_, "input_shapes");
    return shapes.is_list() ? shapes.as_list().size() : 0;
}

std::optional<std::vector<std::int64_t>> KerasLayerView::input_shape(std::size_t i) const {
    const Value& shapes = entry(raw_, "input_shapes");
    if (!shapes.is_list() || i >= shapes.as_list().size()) return std::nullopt;
    const Value& s = shapes.as_list()[i];
    if (!s.is_list()) return std::nullopt;
    std::vector<std::int64_t> out;
    for (const Value& d : s.as_list()) {
        if (!d.is_int()) return std::nullopt;
        out.push_back(d.as_int());
    }
    return out;
}

void KerasLayerView::fail(const std::string& text) const {
    throw InvalidModelError(fmt::format("Keras layer '{}' ({}): {}", name_, class_name_, text));
}

}  // namespace corvane
