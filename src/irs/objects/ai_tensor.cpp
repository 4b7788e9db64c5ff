/*
 * Keeps a tensor's shapes and its bound arrays consistent, and renders both as export records and
 * debug text. Shapes sit in a shared map from direction to view to entry; the constructor checks
 * that map once, while later writes through set_shapes are not checked. Arrays live in the
 * collection shared by the network, and the tensor holds just their ids, so a lookup goes from the
 * id list to the collection. Binding and unbinding must go through add_array and remove_array,
 * which keep id list, collection and binding count in step. The export and dump code reads through
 * the same getters as other callers.
 */
#include "irs/objects/ai_tensor.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/ir_debug.hpp"

namespace corvane {

// ---------------------------------------------------------------------------------------------
// Consumer maps and shape entries

const AIShapePtr* OutputShapes::find(const ConsumerKey& key) const {
    // Keys compare by layer address and input position, so a layer reading the tensor at inputs 0
    // and 1 has two entries. The returned pointer aims into the vector and is valid only until the
    // next append or erase. It can also point at a null handle: contains() is then true although
    // get() returns null.
    for (const auto& kv : entries_)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

void OutputShapes::set(const ConsumerKey& key, AIShapePtr shape) {
    for (auto& kv : entries_)
        if (kv.first == key) {
            // Overwriting in place keeps the consumer's position, so iteration, text and export
            // order don't change when a shape is replaced.
            kv.second = std::move(shape);
            return;
        }
    entries_.emplace_back(key, std::move(shape));
}

bool OutputShapes::erase(const ConsumerKey& key) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const value_type& kv) { return kv.first == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

// Only the handle or the map's size is tested, never the contents: a shape without axes is true,
// and so is a map whose single consumer has a null shape.
bool shape_entry_truthy(const ShapeEntry& entry) {
    if (const auto* s = std::get_if<AIShapePtr>(&entry)) return static_cast<bool>(*s);
    if (const auto* m = std::get_if<OutputShapesPtr>(&entry)) return *m && !(*m)->empty();
    return false;
}

namespace {

std::string shape_text(const AIShapePtr& s) { return s ? to_string(*s) : "None"; }

// Gives for example "(conv_1, 0)", or "(None, 0)" for a key without a layer. The layer is
// dereferenced for its name and the key does not own it, so it must still be alive when the text
// is built.
std::string consumer_text(const ConsumerKey& key) {
    return fmt::format("({}, {})", key.first ? key.first->get_name() : std::string("None"), key.second);
}

// Python's name of an entry's type, for the refusal messages.
std::string entry_type_name(const ShapeEntry& entry) {
    if (const auto* s = std::get_if<AIShapePtr>(&entry)) return *s ? "AIShape" : "NoneType";
    if (const auto* m = std::get_if<OutputShapesPtr>(&entry)) return *m ? "dict" : "NoneType";
    return "NoneType";
}

}  // namespace

// A null handle and an absent entry both read "None", while an empty consumer map reads "{}". A
// consumer with a null shape is still listed, as in "{(conv_1, 0): None}".
std::string shape_entry_str(const ShapeEntry& entry) {
    if (const auto* s = std::get_if<AIShapePtr>(&entry)) return shape_text(*s);
    if (const auto* m = std::get_if<OutputShapesPtr>(&entry)) {
        if (!*m) return "None";
        std::string out = "{";
        bool first = true;
        for (const auto& [key, shape] : **m) {
            if (!first) out += ", ";
            first = false;
            out += consumer_text(key) + ": " + shape_text(shape);
        }
        return out + "}";
    }
    return "None";
}

std::string to_string(const AITensor& tensor) { return tensor.get_name(); }

nlohmann::ordered_json shape_to_ir(const AIShape& shape) {
    nlohmann::ordered_json out;
    out["shape"] = shape.get_values();
    // Created as an array up front, since a default json value is null and a shape without axes
    // would otherwise export null instead of []. Sizes and axes match by position: sizes 1, 8 over
    // BATCH, CH give [1, 8] and ["BATCH", "CH"].
    auto axes = nlohmann::ordered_json::array();
    for (AIShapeMap a : shape.get_shape_map()) axes.push_back(to_string(a));
    out["axes"] = std::move(axes);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Construction

AITensor::AITensor(std::string name, TensorShapesPtr shapes, TYPES tensor_type,
                   ArrayCollectionPtr collection_arrays, Logger* logger)
    : AIObject(AIObjectType::TENSOR, logger),
      name_(std::move(name)),
      collection_arrays_(std::move(collection_arrays)),
      shapes_(shapes ? std::move(shapes) : std::make_shared<TensorShapes>()),
      tensor_type_(tensor_type) {
    // Catches values cast from an integer outside the enum's members.
    if (static_cast<std::size_t>(tensor_type) >= ai_enum_count<TYPES>())
        throw AssertionError("type of tensor_type is int");
    if (!collection_arrays_) throw AssertionError("type of collection_arrays is NoneType");
    for (const auto& [direction, views] : *shapes_) {
        for (const auto& [view, entry] : views) {
            if (direction == Direction::INPUT) {
                // Any false entry passes here, even a null or empty consumer map; only a map with
                // at least one consumer is refused.
                if (shape_entry_truthy(entry) && !std::holds_alternative<AIShapePtr>(entry))
                    throw AssertionError(
                        fmt::format("type of input shape is {}", entry_type_name(entry)));
                // An empty C entry (shapes of the generated code not built yet) has no axis to
                // test.
                const auto* shape = std::get_if<AIShapePtr>(&entry);
                if (view == Implementation::C && shape && *shape &&
                    (*shape)->has_axis(AIShapeMap::BATCH))
                    throw AssertionError(fmt::format("BATCH in C shape of tensor {}", name_));
            } else if (direction == Direction::OUTPUT) {
                // Stricter than the input side: the entry must hold a consumer map, though that
                // map may be empty. A tensor nobody reads yet therefore needs an empty map, not a
                // missing entry value.
                const auto* map = std::get_if<OutputShapesPtr>(&entry);
                if (!map || !*map)
                    throw AssertionError(
                        fmt::format("type of output shape is {}", entry_type_name(entry)));
            } else {
                throw AssertionError(fmt::format("Unexpected shape direction: {}", direction));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Shapes

ShapeEntry AITensor::get_shapes(Direction direction,
                                std::optional<Implementation> implementation) const {
    const Implementation view = implementation.value_or(default_implementation_);
    auto d = shapes_->find(direction);
    // The empty result is the variant's first alternative, monostate, so callers can't tell a
    // missing direction from a missing view.
    if (d == shapes_->end()) return {};
    auto v = d->second.find(view);
    if (v == d->second.end()) return {};
    return v->second;
}

AIShapePtr AITensor::get_input_shape(std::optional<Implementation> implementation) const {
    // An entry holding the other kind of handle also ends as null, not as an error.
    const ShapeEntry e = get_shapes(Direction::INPUT, implementation);
    const auto* s = std::get_if<AIShapePtr>(&e);
    return s ? *s : nullptr;
}

OutputShapesPtr AITensor::get_output_shapes(std::optional<Implementation> implementation) const {
    const ShapeEntry e = get_shapes(Direction::OUTPUT, implementation);
    const auto* m = std::get_if<OutputShapesPtr>(&e);
    return m ? *m : nullptr;
}

void AITensor::set_shapes(ShapeEntry shapes, Direction direction, Implementation implementation) {
    // Only the view is created on demand; the direction must already be in the map. A tensor built
    // without shapes starts with an empty map, so this throws for both directions until one is
    // added through the shared map.
    auto d = shapes_->find(direction);
    if (d == shapes_->end()) throw KeyError(to_string(direction));
    d->second.insert_or_assign(implementation, std::move(shapes));
}

// ---------------------------------------------------------------------------------------------
// Arrays

AIArrayPtr AITensor::create_array(const std::string& name, ArrayAttributesPtr attributes) const {
    const std::string array_name = name + "_array";
    std::string attrs_text = "{";
    if (attributes) {
        bool first = true;
        for (const auto& [k, v] : *attributes) {
            if (!first) attrs_text += ", ";
            first = false;
            attrs_text += "'" + k + "': " + v.str();
        }
    }
    attrs_text += "}";
    // The text has to be complete before the next statement, which moves the attributes handle
    // into the array. Null attributes are logged as "{}".
    ir_debug(get_logger(), fmt::format("Created array {}: {}", array_name, attrs_text));
    return std::make_shared<AIArray>(array_name, std::move(attributes), nullptr, get_logger());
}

const AIArrayPtr& AITensor::add_array(const AIArrayPtr& array) {
    if (!array) throw AssertionError("type of array is NoneType");
    const AIObjectId id = array->id();
    // Tested before anything is changed, so a refused array leaves the collection and its binding
    // count as they were. One tensor thus counts at most once per array, which remove_array relies
    // on when it takes back a single binding.
    if (std::find(tensor_arrays_.begin(), tensor_arrays_.end(), id) != tensor_arrays_.end())
        throw AssertionError(fmt::format("array {} id({}) is already bound to the tensor {}",
                                         array->get_name(), id, name_));
    collection_arrays_->add(array);
    array->add_binding();
    array->set_overlay_scope(collection_arrays_);
    tensor_arrays_.push_back(id);
    return array;
}

AIArrayPtr AITensor::remove_array(const AIArrayPtr& array) {
    if (!array) throw AssertionError("type of array is NoneType");
    auto it = std::find(tensor_arrays_.begin(), tensor_arrays_.end(), array->id());
    if (it == tensor_arrays_.end()) return nullptr;
    // The remaining ids keep their order. Removing the first one makes the next array the default
    // of get_array, and so the source of get_format.
    tensor_arrays_.erase(it);
    // Another tensor may still bind the array: the collection keeps it for that one.
    if (array->remove_binding() == 0) collection_arrays_->remove(array->id());
    return array;
}

std::vector<AIArrayPtr> AITensor::get_arrays() const {
    std::vector<AIArrayPtr> out;
    out.reserve(tensor_arrays_.size());
    for (AIObjectId id : tensor_arrays_) out.push_back(get_array(id));
    return out;
}

AIArrayPtr AITensor::get_array(std::optional<AIObjectId> array_id) const {
    // Needed before front() below, which is undefined on an empty vector.
    if (tensor_arrays_.empty()) return nullptr;
    const AIObjectId id = array_id.value_or(tensor_arrays_.front());
    // The collection also holds arrays of other tensors, so an id found there but not in this
    // tensor's list must give null.
    if (std::find(tensor_arrays_.begin(), tensor_arrays_.end(), id) == tensor_arrays_.end())
        return nullptr;
    // A listed id must be in the collection; a miss means an array was dropped from it without
    // going through remove_array, hence the assertion instead of a null result.
    AIArrayPtr a = collection_arrays_->find(id);
    ai_assert(static_cast<bool>(a));
    return a;
}

AIFormatPtr AITensor::get_format() const {
    const AIArrayPtr a = get_array();
    if (!a) throw ValueError(fmt::format("Tensor {} has no array to take its format from", name_));
    return a->get_attribute("fmt").as_format();
}

void AITensor::set_lite_graph_tag(std::optional<std::int64_t> tag) {
    lite_tag_ = tag;
    // Arrays bound after this call don't receive the tag. Clearing the tag writes an empty value
    // over the attribute instead of removing it.
    for (const auto& a : get_arrays())
        a->set_attribute("lite_tag", tag ? ArrayAttr(Value(*tag)) : ArrayAttr(Value()));
}

// ---------------------------------------------------------------------------------------------
// Export and debug dump

namespace {

// Flattens either kind of entry to a list: zero or one record for an input shape, one per consumer
// with a shape for a map. Consumer keys are dropped and equal shapes are not merged, so two
// consumers reading the same shape give two records.
nlohmann::ordered_json shape_records(const ShapeEntry& entry) {
    auto out = nlohmann::ordered_json::array();
    if (const auto* s = std::get_if<AIShapePtr>(&entry)) {
        if (*s) out.push_back(shape_to_ir(**s));
    } else if (const auto* m = std::get_if<OutputShapesPtr>(&entry)) {
        if (*m)
            for (const auto& [key, shape] : **m)
                if (shape) out.push_back(shape_to_ir(*shape));
    }
    return out;
}

}  // namespace

nlohmann::ordered_json AITensor::to_ir(const nlohmann::ordered_json& /*builder*/) const {
    return to_ir();
}

nlohmann::ordered_json AITensor::to_ir() const {
    nlohmann::ordered_json out;
    out["name"] = name_;
    out["type"] = to_string(tensor_type_);
    // Without a view argument both calls use the tensor's default view, so shapes held under
    // another view are not exported.
    out["in_shapes"] = shape_records(get_shapes(Direction::INPUT));
    out["out_shapes"] = shape_records(get_shapes(Direction::OUTPUT));
    out["arrays"] = tensor_arrays_;
    out["id"] = id();
    return out;
}

std::vector<std::string> AITensor::own_dump_messages() const {
    std::vector<std::string> out;
    out.push_back(fmt::format("-->Tensor {} ({} - d-id {})", name_, id(),
                              d_id_ ? std::to_string(*d_id_) : "None"));
    // A tag of 0 is left out just like an absent one.
    if (lite_tag_ && *lite_tag_ != 0) out.push_back(fmt::format("Lite graph tag is {}", *lite_tag_));
    struct Line {
        const char* label;
        Direction direction;
        Implementation view;
    };
    const Line lines[] = {
        {"Input shapes: ", Direction::INPUT, Implementation::DL},
        {"Output shapes: ", Direction::OUTPUT, Implementation::DL},
        {"C Input shapes: ", Direction::INPUT, Implementation::C},
        {"C Output shapes: ", Direction::OUTPUT, Implementation::C},
    };
    for (const auto& l : lines) {
        const ShapeEntry e = get_shapes(l.direction, l.view);
        if (shape_entry_truthy(e)) out.push_back(l.label + shape_entry_str(e));
    }
    return out;
}

std::vector<std::string> AITensor::dump_messages() const {
    std::vector<std::string> out = own_dump_messages();
    // Lines are gathered in binding order, the same order in which dump() writes them.
    for (const auto& a : get_arrays()) {
        auto lines = a->dump_messages();
        out.insert(out.end(), lines.begin(), lines.end());
    }
    out.push_back("<--");
    return out;
}

void AITensor::dump() const {
    for (const auto& m : own_dump_messages()) ir_debug(get_logger(), m);
    for (const auto& a : get_arrays()) a->dump();
    ir_debug(get_logger(), "<--");
}

}  // namespace corvane
