#include "irs/objects/ai_array.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/ir_export.hpp"
#include "utilities/dtype.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

// ---------------------------------------------------------------------------------------------
// ArrayAttr

const Value& ArrayAttr::value() const {
    if (!is_value()) throw TypeError(fmt::format("attribute of type {} is not a plain value", type_name()));
    return std::get<Value>(data_);
}

Value& ArrayAttr::value() {
    if (!is_value()) throw TypeError(fmt::format("attribute of type {} is not a plain value", type_name()));
    return std::get<Value>(data_);
}

const AIFormatPtr& ArrayAttr::as_format() const {
    if (!is_format()) throw TypeError(fmt::format("attribute of type {} is not a format", type_name()));
    return std::get<AIFormatPtr>(data_);
}

const MemBufferProperty& ArrayAttr::as_prop() const {
    if (!is_prop())
        throw TypeError(fmt::format("attribute of type {} is not a memory property", type_name()));
    return std::get<MemBufferProperty>(data_);
}

bool ArrayAttr::truthy() const {
    if (is_value()) return value().truthy();
    if (is_format()) return static_cast<bool>(as_format());
    return true;
}

std::string ArrayAttr::str() const {
    if (is_value()) return value().str();
    if (is_format()) return as_format() ? as_format()->str() : "None";
    return as_prop().str();
}

std::string ArrayAttr::type_name() const {
    if (is_format()) return as_format() ? "AIFormat" : "NoneType";
    if (is_prop()) return "MemBufferProperty";
    switch (std::get<Value>(data_).kind()) {
        case Value::Kind::NONE: return "NoneType";
        case Value::Kind::BOOL: return "bool";
        case Value::Kind::INT: return "int";
        case Value::Kind::DOUBLE: return "float";
        case Value::Kind::STRING: return "str";
        case Value::Kind::LIST: return "list";
        case Value::Kind::MAP: return "dict";
        case Value::Kind::ARRAY: return "ndarray";
    }
    return "object";
}


nlohmann::ordered_json ArrayAttr::to_json() const {
    if (is_value()) return value_to_ir(value());
    if (is_format()) return as_format() ? as_format()->to_ir() : nlohmann::ordered_json(nullptr);
    return as_prop().str();
}

bool ArrayAttr::operator==(const ArrayAttr& other) const {
    if (data_.index() != other.data_.index()) return false;
    if (is_value()) return value() == other.value();
    if (is_format()) {
        const auto& a = as_format();
        const auto& b = other.as_format();
        return a == b || (a && b && *a == *b);
    }
    return as_prop() == other.as_prop();
}

std::string to_string(const ArrayAttr& attr) { return attr.str(); }
std::string to_string(const AIArray& array) { return array.get_name(); }

// ---------------------------------------------------------------------------------------------
// AIArray: class tables and construction

const ArrayAttributes& AIArray::OPTIONAL_ATTRIBUTES() {
    static const ArrayAttributes table{
        {"alignment", Value(1)},
        {"dynamic", Value(true)},
        {"lite_tag", Value()},
        {"offset", Value(0)},
        {"padded_elements", Value()},
        {"allocated_elements", Value()},
        {"params", Value()},
        {"pool_id", Value()},
        {"prop", Value()},
        {"read_only", Value(false)},
        {"persistent", Value(false)},
    };
    return table;
}

std::vector<std::string> AIArray::_check_invalid_attributes(
    const std::vector<std::string>& attribute_ids) {
    std::vector<std::string> out;
    for (const auto& key : attribute_ids) {
        const bool mandatory = std::find(MANDATORY_ATTRIBUTES.begin(), MANDATORY_ATTRIBUTES.end(),
                                         key) != MANDATORY_ATTRIBUTES.end();
        if (mandatory || OPTIONAL_ATTRIBUTES().contains(key)) continue;
        if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
    }
    return out;
}

namespace {

// Python's text of a list of texts: ['a', 'b'].
std::string py_str_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += "'" + items[i] + "'";
    }
    return out + "]";
}

// An element count as an integer; floats and other kinds are refused.
std::int64_t count_value(const ArrayAttr& v, const std::string& key) {
    if (v.is_value() && v.value().is_double()) throw AssertionError("Type of " + key + " is float");
    if (!v.is_value() || !(v.value().is_int() || v.value().is_bool()))
        throw AssertionError("Type of " + key + " is " + v.type_name());
    return v.value().as_int();
}

}  // namespace

AIArray::AIArray(std::string array_name, ArrayAttributesPtr attributes, OverlayListPtr overlays,
                 Logger* logger)
    : AIObject(AIObjectType::ARRAY, logger) {
    if (!overlays) overlays = std::make_shared<OverlayList>();
    if (!attributes) throw AssertionError("Array attributes must be a dict. They are NoneType");
    ArrayAttributes& attrs = *attributes;
    for (std::string_view key : MANDATORY_ATTRIBUTES)
        if (!attrs.contains(std::string(key)))
            throw AssertionError(fmt::format("Array {} without {} attribute", array_name, key));

    // The creator's padded count, when given, is what the reserved count must reach.
    const bool has_padded = attrs.contains("padded_elements");
    const ArrayAttr reference_attr = attrs.at(has_padded ? "padded_elements" : "elements");
    for (const char* key : {"allocated_elements", "padded_elements"}) {
        if (!attrs.contains(key)) attrs.insert_or_assign(key, reference_attr);
        const std::int64_t v = count_value(attrs.at(key), key);
        const std::int64_t reference =
            count_value(reference_attr, has_padded ? "padded_elements" : "elements");
        if (v < reference)
            throw AssertionError(fmt::format("Inconsistent {} value: {} vs. {}", key, v, reference));
    }
    // A padded count below the element count would size the buffer too small for the data.
    const std::int64_t elements = count_value(attrs.at("elements"), "elements");
    const std::int64_t padded = count_value(attrs.at("padded_elements"), "padded_elements");
    if (padded < elements)
        throw AssertionError(
            fmt::format("Inconsistent {} value: {} vs. {}", "padded_elements", padded, elements));

    const ArrayAttr& fmt_attr = attrs.at("fmt");
    if (!fmt_attr.is_format() || !fmt_attr.as_format())
        throw AssertionError(
            fmt::format("Array format must be of type AIFormat. It is {}", fmt_attr.type_name()));

    const auto invalid = _check_invalid_attributes(attrs.keys());
    if (!invalid.empty())
        throw AssertionError(fmt::format("[Array {}] missing_attributes: {}. Add them to class.",
                                         array_name, py_str_list(invalid)));

    name_ = std::move(array_name);
    attributes_ = std::move(attributes);
    overlays_ = std::make_shared<OverlayList>();
    add_overlays(std::move(overlays), false);
}

// ---------------------------------------------------------------------------------------------
// Attribute access

const ArrayAttr& AIArray::get_attribute(const std::string& attribute_id) const {
    auto it = attributes_->find(attribute_id);
    if (it == attributes_->end())
        throw ValueError(fmt::format("Attribute {} not present in array {}", attribute_id, get_name()));
    return it->second;
}

ArrayAttr& AIArray::get_attribute(const std::string& attribute_id) {
    auto it = attributes_->find(attribute_id);
    if (it == attributes_->end())
        throw ValueError(fmt::format("Attribute {} not present in array {}", attribute_id, get_name()));
    return it->second;
}

ArrayAttr AIArray::get_attribute(const std::string& attribute_id, ArrayAttr default_value) const {
    auto it = attributes_->find(attribute_id);
    return it == attributes_->end() ? std::move(default_value) : it->second;
}

ArrayAttr AIArray::pop_attribute(const std::string& attribute_id, ArrayAttr default_value) {
    if (!attributes_->contains(attribute_id)) return default_value;
    return attributes_->pop(attribute_id);
}

namespace {

std::vector<double> to_doubles(const ArrayAttr& v, const char* what) {
    if (!v.is_value()) throw TypeError(fmt::format("{} must be a number or a list of numbers", what));
    const Value& x = v.value();
    std::vector<double> out;
    if (x.is_list()) {
        for (const auto& item : x.as_list()) out.push_back(item.as_double());
    } else {
        out.push_back(x.as_double());
    }
    return out;
}

std::vector<AIZeroPoint> to_zero_points(const ArrayAttr& v) {
    if (!v.is_value()) throw TypeError("zero must be a number or a list of numbers");
    const Value& x = v.value();
    std::vector<AIZeroPoint> out;
    auto one = [](const Value& item) {
        return item.is_double() ? AIZeroPoint(item.as_double()) : AIZeroPoint(item.as_int());
    };
    if (x.is_list()) {
        for (const auto& item : x.as_list()) out.push_back(one(item));
    } else {
        out.push_back(one(x));
    }
    return out;
}

}  // namespace

void AIArray::set_attribute(const std::string& attribute_id, ArrayAttr value) {
    if (attribute_id == "format" || attribute_id == "scale" || attribute_id == "zero") {
        if (!attributes_->contains("fmt")) throw ValueError("fmt is not in array attributes");
        const AIFormatPtr current = get_format();
        if (attribute_id == "format") {
            if (!value.is_format() || !value.as_format())
                throw TypeError(fmt::format("format must be an AIFormat, not {}", value.type_name()));
            attributes_->insert_or_assign("fmt", std::move(value));
            return;
        }
        if (!current) throw ValueError("fmt is not in array attributes");
        // Formats are shared (the float32 one by every float tensor): change a private copy.
        auto changed = std::make_shared<AIFormat>(*current);
        if (attribute_id == "scale")
            changed->set_scale(to_doubles(value, "scale"));
        else
            changed->set_zero(to_zero_points(value));
        attributes_->insert_or_assign("fmt", ArrayAttr(AIFormatPtr(std::move(changed))));
        return;
    }
    attributes_->insert_or_assign(attribute_id, std::move(value));
}

AIFormatPtr AIArray::get_format() const {
    auto it = attributes_->find("fmt");
    if (it == attributes_->end() || !it->second.is_format()) return nullptr;
    return it->second.as_format();
}

std::int64_t AIArray::get_int_attribute(const std::string& key, std::int64_t default_value) const {
    auto it = attributes_->find(key);
    if (it == attributes_->end() || it->second.is_none()) return default_value;
    return it->second.as_int();
}

// ---------------------------------------------------------------------------------------------
// Sizes and hash

std::int64_t AIArray::get_bit_size(std::optional<std::int64_t> elements,
                                   std::int64_t padding_bits) const {
    const AIFormatPtr f = get_format();
    if (!f)
        throw AssertionError(
            fmt::format("Array {} must have a format defined to get its size in bits", get_name()));
    const std::int64_t n = elements ? *elements : attributes_->at("padded_elements").as_int();
    return n * (f->get_c_bit_size() + padding_bits);
}

std::int64_t AIArray::get_byte_size(std::optional<std::int64_t> elements,
                                    std::int64_t padding_bits) const {
    const std::int64_t bits = get_bit_size(elements, padding_bits);
    // Floor division, as for a negative bit count too.
    const std::int64_t q = (bits + 7) / 8;
    return ((bits + 7) % 8 != 0 && (bits + 7) < 0) ? q - 1 : q;
}

std::vector<std::int64_t> AIArray::hash_values() const {
    std::vector<std::int64_t> out{get_bit_size()};
    const auto fv = get_format()->hash_values();
    out.insert(out.end(), fv.begin(), fv.end());
    return out;
}

std::size_t AIArray::hash() const {
    std::size_t h = 0x9e3779b97f4a7c15ULL;
    for (std::int64_t v : hash_values())
        h ^= std::hash<std::int64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

// ---------------------------------------------------------------------------------------------
// Overlays and constraints

OverlayInfo AIArray::create_overlay(std::string depends_on, std::int64_t margin,
                                    std::optional<unsigned> mode, bool force) {
    return OverlayInfo(std::move(depends_on), margin, mode.value_or(OverlayInfo::DOWN), force);
}

void AIArray::add_constraints(const ConstraintList& constraints) {
    for (const auto& c : constraints) ai_assert(static_cast<bool>(c.fnc));
    constraints_.insert(constraints_.end(), constraints.begin(), constraints.end());
}

void AIArray::check_overlay_cycles(const OverlayList& candidates) const {
    const std::string& own = name_;
    auto refuse = [&]() {
        throw AssertionError("Circular reference found adding overlays for array " + own);
    };
    // Direct self-reference first: it needs no scope.
    for (const auto& o : candidates)
        if (o.depends_on() == own) refuse();
    const auto scope = overlay_scope_.lock();
    if (!scope) return;
    // Follow the overlay names through the arrays of the scope; reaching this array again
    // closes a cycle. Names of arrays outside the scope end the walk.
    // The arrays that lay over others, by name: one pass over the scope, not one a name.
    std::unordered_multimap<std::string_view, const AIArray*> overlaying;
    for (const auto& [id, other] : *scope)
        if (other && other.get() != this && !other->_overlays().empty())
            overlaying.emplace(other->get_name(), other.get());
    std::unordered_set<std::string_view> seen;
    std::vector<std::string_view> todo;
    for (const auto& o : candidates) todo.push_back(o.depends_on());
    while (!todo.empty()) {
        const std::string_view name = todo.back();
        todo.pop_back();
        if (name == own) refuse();
        if (!seen.insert(name).second) continue;
        const auto [first, last] = overlaying.equal_range(name);
        for (auto it = first; it != last; ++it)
            for (const auto& o : it->second->_overlays()) todo.push_back(o.depends_on());
    }
}

void AIArray::add_overlays(OverlayListPtr overlays, bool append) {
    if (!overlays) overlays = std::make_shared<OverlayList>();
    if (append) {
        OverlayList all = *overlays_;
        all.insert(all.end(), overlays->begin(), overlays->end());
        check_overlay_cycles(all);
        overlays_->insert(overlays_->end(), overlays->begin(), overlays->end());
    } else {
        check_overlay_cycles(*overlays);
        overlays_ = std::move(overlays);
    }
}

// ---------------------------------------------------------------------------------------------
// Export and debug dump

nlohmann::ordered_json AIArray::to_ir(const nlohmann::ordered_json& /*builder*/) const {
    return to_ir();
}

nlohmann::ordered_json AIArray::to_ir() const {
    nlohmann::ordered_json out;
    out["name"] = name_;
    auto attrs = nlohmann::ordered_json::object();
    for (const auto& [key, v] : *attributes_)
        if (key != "params") attrs[key] = v.to_json();
    out["attributes"] = std::move(attrs);
    out["id"] = id();
    return out;
}

namespace {

// Text of one element of a numeric array, as numpy's scalars print.
std::string element_text(const NdArray& a, std::int64_t i) {
    if (i >= a.size())
        throw IndexError(fmt::format("index {} is out of bounds for size {}", i, a.size()));
    if (a.dtype() == DType::Bool) return a.get_int(i) ? "True" : "False";
    if (dtype_is_float(a.dtype())) return py_float_repr(a.get(i));
    return std::to_string(a.get_int(i));
}

}  // namespace

std::vector<std::string> AIArray::dump_messages() const {
    std::vector<std::string> out;
    out.push_back("-->Array: " + get_name());
    for (const auto& [key, v] : *attributes_) {
        if (key != "params") {
            out.push_back(key + ": " + v.str());
            continue;
        }
        if (!v.truthy()) continue;
        // Weight arrays keep their parameter record ({"values": ...}); other arrays hold the data.
        const Value& params = v.value();
        const Value& values = params.is_map() ? params.as_map().at("values") : params;
        const NdArrayPtr& a = values.as_array();
        // An empty data array has no element to show: say so rather than fail the run.
        if (!a || a->size() == 0) {
            out.push_back(key + "[] (" + (a ? std::string(dtype_name(a->dtype())) : "None") +
                          "): empty");
            continue;
        }
        const std::string type = std::string(dtype_name(a->dtype()));
        if (a->size() > 1)
            out.push_back(key + "[0:1] (" + type + "): " + element_text(*a, 0) + " " +
                          element_text(*a, 1));
        else
            out.push_back(key + "[0] (" + type + "): " + element_text(*a, 0));
    }
    std::vector<std::string> records;
    for (const auto& c : constraints_) records.push_back(c.to_ir(0));
    for (const auto& r : records) out.push_back("Constraint: " + r);
    records.clear();
    for (const auto& o : *overlays_) records.push_back(o.to_ir(0));
    for (const auto& r : records) out.push_back("Overlay: " + r);
    out.push_back("<--");
    return out;
}

void AIArray::dump() const {
    for (const auto& m : dump_messages()) ir_debug(get_logger(), m);
}

void AIArray::dump(const std::function<void(const std::string&)>& debug) const {
    for (const auto& m : dump_messages()) debug(m);
}

}  // namespace corvane
