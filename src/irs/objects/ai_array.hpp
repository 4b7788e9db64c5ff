// The memory array of the IR: one named buffer described by its data format and element counts,
// with optional placement attributes, and the overlay descriptions and buffer constraints that
// the memory allocator honours.
//
// Tensors create and bind arrays; the network's array collection holds them (shared handles).
// The attribute map is shared with whoever created the array: the constructor completes the
// element counts in that very map.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "irs/allocation/memory_assets.hpp"
#include "core/ai_enum.hpp"
#include "irs/objects/ai_object.hpp"
#include "core/value.hpp"

namespace corvane {

class AIFormat;
using AIFormatPtr = std::shared_ptr<const AIFormat>;
class AIArray;

// One attribute value of an array: a plain value (none, bool, int, float, text, list, map,
// numeric array handle), the array's format, or the memory property its buffer asks for.
class ArrayAttr {
public:
    ArrayAttr() = default;
    template <typename T>
        requires std::is_constructible_v<Value, T> &&
                 (!std::is_same_v<std::remove_cvref_t<T>, ArrayAttr>)
    ArrayAttr(T&& v) : data_(Value(std::forward<T>(v))) {}
    ArrayAttr(AIFormatPtr fmt) : data_(std::move(fmt)) {}
    ArrayAttr(std::shared_ptr<AIFormat> fmt) : data_(AIFormatPtr(std::move(fmt))) {}
    ArrayAttr(MemBufferProperty prop) : data_(prop) {}

    bool is_value() const { return data_.index() == 0; }
    bool is_format() const { return data_.index() == 1; }
    bool is_prop() const { return data_.index() == 2; }
    bool is_none() const { return is_value() && value().is_none(); }

    // TypeError on another kind.
    const Value& value() const;
    Value& value();
    const AIFormatPtr& as_format() const;
    const MemBufferProperty& as_prop() const;
    std::int64_t as_int() const { return value().as_int(); }

    // Python truth: a format or a property is true; a null format handle is false.
    bool truthy() const;
    // Python's str of the value.
    std::string str() const;
    // Python's name of the value's type ("int", "float", "NoneType", "AIFormat", ...).
    std::string type_name() const;
    // Export form: formats as their record, properties as their text.
    nlohmann::ordered_json to_json() const;

    bool operator==(const ArrayAttr& other) const;

private:
    std::variant<Value, AIFormatPtr, MemBufferProperty> data_;
};

using ArrayAttributes = OrderedMap<std::string, ArrayAttr>;
using ArrayAttributesPtr = std::shared_ptr<ArrayAttributes>;
using OverlayList = std::vector<OverlayInfo>;
using OverlayListPtr = std::shared_ptr<OverlayList>;
using ConstraintList = std::vector<BufferConstraint>;

// Store keys of an array.
#define CORVANE_AI_ARRAY_OBJECTS_MEMBERS(X) X(NAME) X(ATTRIBUTES) X(CONSTRAINTS) X(OVERLAYS)
CORVANE_AI_ENUM(AIArrayObjects, CORVANE_AI_ARRAY_OBJECTS_MEMBERS);

// The arrays that overlay names are resolved in, for the overlay cycle test.
using ArrayCollection = AICollection<AIArray>;
using ArrayCollectionPtr = std::shared_ptr<ArrayCollection>;

class AIArray : public AIObject {
public:
    using Objects = AIArrayObjects;

    // The two keys every array holds, in the order the constructor tests them.
    static constexpr std::array<std::string_view, 2> MANDATORY_ATTRIBUTES{"fmt", "elements"};
    // The optional keys with their stated defaults, in order. The defaults document the
    // meaning of an absent key; they are never filled in.
    static const ArrayAttributes& OPTIONAL_ATTRIBUTES();

    // `attributes` becomes the array's own map (not copied); missing `padded_elements` and
    // `allocated_elements` are completed in it. `overlays` (none: a fresh empty list) becomes
    // the array's overlay list. Every refusal is an AssertionError.
    AIArray(std::string array_name, ArrayAttributesPtr attributes, OverlayListPtr overlays = nullptr,
            Logger* logger = nullptr);
    // Convenience: a map of its own.
    AIArray(std::string array_name, ArrayAttributes attributes, OverlayListPtr overlays = nullptr,
            Logger* logger = nullptr)
        : AIArray(std::move(array_name), std::make_shared<ArrayAttributes>(std::move(attributes)),
                  std::move(overlays), logger) {}
    // A copy would share the attribute map and claim the original's bindings.
    AIArray(const AIArray&) = delete;
    AIArray& operator=(const AIArray&) = delete;

    // --- store entries themselves ---
    const std::string& _name() const { return name_; }
    ArrayAttributes& _attributes() { return *attributes_; }
    const ArrayAttributes& _attributes() const { return *attributes_; }
    const ArrayAttributesPtr& attributes_handle() const { return attributes_; }
    ConstraintList& _constraints() { return constraints_; }
    const ConstraintList& _constraints() const { return constraints_; }
    OverlayList& _overlays() { return *overlays_; }
    const OverlayList& _overlays() const { return *overlays_; }
    const OverlayListPtr& overlays_handle() const { return overlays_; }

    // Keys among `attribute_ids` that neither class table holds, each once, in given order.
    static std::vector<std::string> _check_invalid_attributes(
        const std::vector<std::string>& attribute_ids);

    const std::string& get_name() const { return name_; }
    std::string str() const { return name_; }

    // ValueError "Attribute {} not present in array {}" when absent.
    const ArrayAttr& get_attribute(const std::string& attribute_id) const;
    ArrayAttr& get_attribute(const std::string& attribute_id);
    // The stored value, else `default_value` (a key stored with none gives none).
    ArrayAttr get_attribute(const std::string& attribute_id, ArrayAttr default_value) const;
    // A shallow copy (value objects shared by handle).
    ArrayAttributes get_attributes() const { return *attributes_; }
    bool has_attribute(const std::string& attribute_id) const {
        return attributes_->contains(attribute_id);
    }
    // The removed value, or `default_value` when absent (changes nothing then).
    ArrayAttr pop_attribute(const std::string& attribute_id, ArrayAttr default_value = {});
    // "scale", "zero" and "format" change the array's format; any other key is stored as given.
    void set_attribute(const std::string& attribute_id, ArrayAttr value);

    // The array's format; none when `fmt` is absent or holds no format.
    AIFormatPtr get_format() const;
    // Integer attribute `key`, or `default_value` when absent or none.
    std::int64_t get_int_attribute(const std::string& key, std::int64_t default_value) const;

    // elements x (C bits of the format + padding_bits); elements default: `padded_elements`.
    std::int64_t get_bit_size(std::optional<std::int64_t> elements = std::nullopt,
                              std::int64_t padding_bits = 0) const;
    // Whole bytes holding get_bit_size.
    std::int64_t get_byte_size(std::optional<std::int64_t> elements = std::nullopt,
                               std::int64_t padding_bits = 0) const;
    // [bit size, format type value, format bit size].
    std::vector<std::int64_t> hash_values() const;
    std::size_t hash() const;

    // --- overlays and constraints ---
    static OverlayInfo create_overlay(std::string depends_on, std::int64_t margin,
                                      std::optional<unsigned> mode = std::nullopt,
                                      bool force = false);
    void add_constraints(const ConstraintList& constraints);
    ConstraintList& get_constraints() { return constraints_; }
    // Appends to the stored list, or (append off) makes `overlays` the stored list itself.
    // An overlay that leads back to this array, directly or through the overlays of arrays
    // in the overlay scope, is refused with nothing changed.
    void add_overlays(OverlayListPtr overlays, bool append = true);
    void add_overlays(OverlayList overlays, bool append = true) {
        add_overlays(std::make_shared<OverlayList>(std::move(overlays)), append);
    }
    // A new list holding the stored overlays.
    OverlayList get_overlays() const { return *overlays_; }

    // The arrays in which overlay names are resolved for the cycle test (set when a tensor
    // binds the array into its network's collection). Not owned.
    void set_overlay_scope(const ArrayCollectionPtr& arrays) { overlay_scope_ = arrays; }

    // How many tensors currently bind the array; the shared collection keeps the array while
    // one of them does.
    int get_binding_count() const { return binding_count_; }
    void add_binding() { ++binding_count_; }
    int remove_binding() { return binding_count_ > 0 ? --binding_count_ : 0; }

    // --- export and debug ---
    // {"name", "attributes" (all but "params"), "id"}.
    nlohmann::ordered_json to_ir() const;
    nlohmann::ordered_json to_ir(const nlohmann::ordered_json& builder) const;
    // The debug messages of the dump, in order, "-->" opening and "<--" closing the block.
    std::vector<std::string> dump_messages() const;
    // Writes the dump messages to the array's logger, at debug level.
    void dump() const;
    // Writes the dump messages to `debug`.
    void dump(const std::function<void(const std::string&)>& debug) const;

private:
    void check_overlay_cycles(const OverlayList& candidates) const;

    std::string name_;
    ArrayAttributesPtr attributes_;
    ConstraintList constraints_;
    OverlayListPtr overlays_;
    std::weak_ptr<ArrayCollection> overlay_scope_;
    int binding_count_ = 0;
};

using AIArrayPtr = std::shared_ptr<AIArray>;

std::string to_string(const AIArray& array);
std::string to_string(const ArrayAttr& attr);

}  // namespace corvane
