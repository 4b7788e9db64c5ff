// A Keras import hook's reading of its `raw_layer` (formats/import_calls.hpp): the config
// entries, the weights and the input shapes, with errors that name the layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"

namespace corvane {

class KerasLayerView {
public:
    explicit KerasLayerView(const Value& raw_layer);

    const std::string& class_name() const { return class_name_; }
    const std::string& name() const { return name_; }
    // Whether the config has the entry (also when it holds none).
    bool has(const std::string& key) const;
    // A config entry; InvalidModelError naming the layer when absent.
    const Value& at(const std::string& key) const;
    // A config entry, or `fallback` when absent or none.
    Value get(const std::string& key, Value fallback) const;
    std::int64_t get_int(const std::string& key, std::int64_t fallback) const;
    double get_double(const std::string& key, double fallback) const;
    bool get_bool(const std::string& key, bool fallback) const;
    // The weight arrays in file order.
    const ValueList& weights() const;
    // Input i's shape, batch first; none when it is not known.
    std::optional<std::vector<std::int64_t>> input_shape(std::size_t i) const;
    std::size_t input_count() const;
    // InvalidModelError "Keras layer '<name>' (<class>): <text>".
    [[noreturn]] void fail(const std::string& text) const;

private:
    const Value& raw_;
    std::string class_name_;
    std::string name_;
};

}  // namespace corvane
