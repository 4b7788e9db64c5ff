// The tensor of the IR: a named piece of data of one kind, with its shapes per direction and
// view, bound to the arrays (in the network's shared array collection) that hold its data.
//
// Shape map: direction -> view -> entry. An INPUT entry is the shape the producing layer
// writes (or none); an OUTPUT entry maps (consuming layer, input position) to the shape that
// consumer reads. Maps and shapes are shared by handle with whoever built them: a change made
// through any holder is a change of the tensor's shapes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/ai_enum.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_object.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/ai_tensor_fwd.hpp"
#include "irs/objects/direction.hpp"
#include "irs/objects/implementation.hpp"
#include "core/value.hpp"

namespace corvane {

class AILayer;
class AIFormat;
using AIFormatPtr = std::shared_ptr<const AIFormat>;

// A consumer of a tensor: the reading layer (not owned) and the tensor's position among its
// inputs.
using ConsumerKey = std::pair<const AILayer*, int>;

// The shapes in which a tensor's consumers read it, in insertion order.
class OutputShapes {
public:
    using value_type = std::pair<ConsumerKey, AIShapePtr>;

    OutputShapes() = default;
    OutputShapes(std::initializer_list<value_type> init) {
        for (const auto& kv : init) set(kv.first, kv.second);
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    bool contains(const ConsumerKey& key) const { return find(key) != nullptr; }
    // None when absent.
    AIShapePtr get(const ConsumerKey& key) const {
        const AIShapePtr* p = find(key);
        return p ? *p : nullptr;
    }
    // Replaces in place, or appends.
    void set(const ConsumerKey& key, AIShapePtr shape);
    bool erase(const ConsumerKey& key);

private:
    const AIShapePtr* find(const ConsumerKey& key) const;
    std::vector<value_type> entries_;
};

// Python truth of an entry: none, a null handle and an empty consumer map are false.
bool shape_entry_truthy(const ShapeEntry& entry);
std::string shape_entry_str(const ShapeEntry& entry);

using TensorShapes = OrderedMap<Direction, ViewShapes>;
using TensorShapesPtr = std::shared_ptr<TensorShapes>;

#define CORVANE_AI_TENSOR_OBJECTS_MEMBERS(X) \
    X(ARRAYS) X(D_ID) X(DEFAULT_IMPLEMENTATION) X(LITE_TAG) X(NAME) X(SHAPES) X(TENSOR_ARRAYS) X(TENSOR_TYPE)
// Store keys of a tensor.
CORVANE_AI_ENUM(AITensorObjects, CORVANE_AI_TENSOR_OBJECTS_MEMBERS);

class AITensor : public AIObject {
public:
    using Objects = AITensorObjects;
    using TYPES = AITensorTypes;

    // `shapes` is held itself (none: an empty map of the tensor's own). Refusals are
    // AssertionError, first failing test first.
    AITensor(std::string name, TensorShapesPtr shapes, TYPES tensor_type,
             ArrayCollectionPtr collection_arrays, Logger* logger = nullptr);
    AITensor(std::string name, TensorShapes shapes, TYPES tensor_type,
             ArrayCollectionPtr collection_arrays, Logger* logger = nullptr)
        : AITensor(std::move(name), std::make_shared<TensorShapes>(std::move(shapes)), tensor_type,
                   std::move(collection_arrays), logger) {}
    // A copy would list arrays it never bound.
    AITensor(const AITensor&) = delete;
    AITensor& operator=(const AITensor&) = delete;

    std::string str() const { return name_; }

    // --- store entries themselves ---
    std::vector<AIObjectId>& _arrays() { return tensor_arrays_; }
    const std::vector<AIObjectId>& _arrays() const { return tensor_arrays_; }
    const ArrayCollectionPtr& _collection_arrays() const { return collection_arrays_; }
    const std::string& _name() const { return name_; }
    TYPES _type() const { return tensor_type_; }
    const TensorShapesPtr& _shapes() const { return shapes_; }

    const std::string& get_name() const { return name_; }
    TYPES get_type() const { return tensor_type_; }
    const std::optional<std::int64_t>& get_d_id() const { return d_id_; }
    void set_d_id(std::optional<std::int64_t> d_id) { d_id_ = d_id; }
    Implementation get_default_implementation() const { return default_implementation_; }

    // --- shapes ---
    // The stored entry itself (shared handles); none when the direction or view is absent.
    // No view: the tensor's default view.
    ShapeEntry get_shapes(Direction direction,
                          std::optional<Implementation> implementation = std::nullopt) const;
    // Typed forms: the input shape (null when none), the consumer map (null when none).
    AIShapePtr get_input_shape(std::optional<Implementation> implementation = std::nullopt) const;
    OutputShapesPtr get_output_shapes(std::optional<Implementation> implementation = std::nullopt) const;
    // Stores `shapes` under direction and view, unchecked. KeyError when the shape map has no
    // entry for `direction`.
    void set_shapes(ShapeEntry shapes, Direction direction, Implementation implementation);

    // --- arrays ---
    // A new array named "<name>_array", with the tensor's logger; not bound.
    AIArrayPtr create_array(const std::string& name, ArrayAttributesPtr attributes) const;
    AIArrayPtr create_array(const std::string& name, ArrayAttributes attributes) const {
        return create_array(name, std::make_shared<ArrayAttributes>(std::move(attributes)));
    }
    // Binds the array: into the shared collection, its id at the end of the tensor's list.
    const AIArrayPtr& add_array(const AIArrayPtr& array);
    // Unbinds the array; the shared collection drops it when no tensor binds it any more.
    // Null when the array was not bound to this tensor.
    AIArrayPtr remove_array(const AIArrayPtr& array);
    // The bound arrays in binding order (a new list of the shared objects).
    std::vector<AIArrayPtr> get_arrays() const;
    // The bound array with that id (no id: the first bound array); null when not bound.
    AIArrayPtr get_array(std::optional<AIObjectId> array_id = std::nullopt) const;
    // The format of the first bound array. ValueError for a tensor without arrays.
    AIFormatPtr get_format() const;

    const std::optional<std::int64_t>& get_lite_graph_tag() const { return lite_tag_; }
    // Stores the tag and stamps it on every array bound now.
    void set_lite_graph_tag(std::optional<std::int64_t> tag);

    // --- export and debug ---
    // {"name", "type", "in_shapes", "out_shapes", "arrays", "id"}.
    nlohmann::ordered_json to_ir() const;
    nlohmann::ordered_json to_ir(const nlohmann::ordered_json& builder) const;
    // The tensor's own messages, then each bound array's dump, then "<--".
    std::vector<std::string> dump_messages() const;
    // Writes the tensor's messages to its logger and each array's dump to the array's logger.
    void dump() const;

private:
    std::vector<std::string> own_dump_messages() const;

    std::string name_;
    std::vector<AIObjectId> tensor_arrays_;
    ArrayCollectionPtr collection_arrays_;
    std::optional<std::int64_t> d_id_;
    Implementation default_implementation_ = Implementation::DL;
    TensorShapesPtr shapes_;
    TYPES tensor_type_;
    std::optional<std::int64_t> lite_tag_;
};

std::string to_string(const AITensor& tensor);

// Export record of a shape: {"shape": [...], "axes": ["BATCH", ...]}.
nlohmann::ordered_json shape_to_ir(const AIShape& shape);

}  // namespace corvane
