// Attribute and parameter values of layers: one variant over none, bool, int64, double, text,
// list, insertion-ordered map and a handle to an NdArray; and the insertion-ordered map itself.
//
// Values copy deeply except the array alternative, which is a handle (arrays are large and
// shared by the layers and tensors that hold them). Attribute maps that must be shared by two
// layers are held through `ValueMapPtr`.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/exceptions.hpp"

namespace corvane {

class NdArray;
using NdArrayPtr = std::shared_ptr<NdArray>;

// A map that iterates in insertion order. Small maps are searched linearly; from
// kIndexThreshold entries on a hash index keeps look-ups O(1). Erasing keeps the order of the
// remaining entries (O(n)).
template <typename K, typename V>
class OrderedMap {
public:
    using value_type = std::pair<K, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;
    static constexpr std::size_t kIndexThreshold = 16;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<value_type> init) {
        for (const auto& kv : init) insert_or_assign(kv.first, kv.second);
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    value_type& front() { return entries_.front(); }
    value_type& back() { return entries_.back(); }

    iterator find(const K& key) { return entries_.begin() + position(key); }
    const_iterator find(const K& key) const { return entries_.begin() + position(key); }
    bool contains(const K& key) const { return position(key) != entries_.size(); }
    std::size_t count(const K& key) const { return contains(key) ? 1 : 0; }

    // KeyError naming the key when absent.
    V& at(const K& key) {
        const std::size_t i = position(key);
        if (i == entries_.size()) throw KeyError(key_text(key));
        return entries_[i].second;
    }
    const V& at(const K& key) const {
        const std::size_t i = position(key);
        if (i == entries_.size()) throw KeyError(key_text(key));
        return entries_[i].second;
    }
    // Inserts a default value at the end when absent.
    V& operator[](const K& key) {
        const std::size_t i = position(key);
        if (i != entries_.size()) return entries_[i].second;
        append(key, V{});
        return entries_.back().second;
    }
    // Keeps the position of an existing key.
    V& insert_or_assign(const K& key, V value) {
        const std::size_t i = position(key);
        if (i != entries_.size()) {
            entries_[i].second = std::move(value);
            return entries_[i].second;
        }
        append(key, std::move(value));
        return entries_.back().second;
    }
    // Inserts only when absent; returns the stored value and whether it was inserted.
    std::pair<V*, bool> emplace(const K& key, V value) {
        const std::size_t i = position(key);
        if (i != entries_.size()) return {&entries_[i].second, false};
        append(key, std::move(value));
        return {&entries_.back().second, true};
    }
    // Number of entries removed (0 or 1).
    std::size_t erase(const K& key) {
        const std::size_t i = position(key);
        if (i == entries_.size()) return 0;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        rebuild_index();
        return 1;
    }
    // Removes and returns the value (KeyError when absent): Python's dict.pop.
    V pop(const K& key) {
        const std::size_t i = position(key);
        if (i == entries_.size()) throw KeyError(key_text(key));
        V out = std::move(entries_[i].second);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        rebuild_index();
        return out;
    }
    // Renames a key in place, keeping its position (KeyError when `from` is absent,
    // KeyError when `to` is already another entry).
    void rename(const K& from, const K& to) {
        const std::size_t i = position(from);
        if (i == entries_.size()) throw KeyError(key_text(from));
        if (from == to) return;
        if (contains(to)) throw KeyError(key_text(to));
        entries_[i].first = to;
        rebuild_index();
    }
    void clear() {
        entries_.clear();
        index_.clear();
    }
    std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(entries_.size());
        for (const auto& kv : entries_) out.push_back(kv.first);
        return out;
    }

    bool operator==(const OrderedMap& other) const { return entries_ == other.entries_; }

private:
    static std::string key_text(const K& key) {
        if constexpr (std::is_convertible_v<const K&, std::string_view>)
            return std::string(std::string_view(key));
        else
            return "key";
    }
    std::size_t position(const K& key) const {
        if (!index_.empty()) {
            auto it = index_.find(key);
            return it == index_.end() ? entries_.size() : it->second;
        }
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].first == key) return i;
        return entries_.size();
    }
    void append(const K& key, V value) {
        entries_.emplace_back(key, std::move(value));
        if (!index_.empty())
            index_.emplace(key, entries_.size() - 1);
        else if (entries_.size() >= kIndexThreshold)
            rebuild_index();
    }
    void rebuild_index() {
        index_.clear();
        if (entries_.size() < kIndexThreshold) return;
        for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    }

    std::vector<value_type> entries_;
    std::unordered_map<K, std::size_t> index_;
};

class Value;
using ValueList = std::vector<Value>;
using ValueMap = OrderedMap<std::string, Value>;
using ValueMapPtr = std::shared_ptr<ValueMap>;


class Value {
public:
    enum class Kind : std::uint8_t { NONE, BOOL, INT, DOUBLE, STRING, LIST, MAP, ARRAY };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool v) : data_(v) {}
    Value(int v) : data_(static_cast<std::int64_t>(v)) {}
    Value(long v) : data_(static_cast<std::int64_t>(v)) {}
    Value(long long v) : data_(static_cast<std::int64_t>(v)) {}
    Value(unsigned v) : data_(static_cast<std::int64_t>(v)) {}
    Value(unsigned long v);
    Value(unsigned long long v);
    Value(double v) : data_(v) {}
    Value(float v) : data_(static_cast<double>(v)) {}
    Value(const char* v) : data_(std::string(v)) {}
    Value(std::string_view v) : data_(std::string(v)) {}
    Value(std::string v) : data_(std::move(v)) {}
    Value(ValueList v) : data_(std::move(v)) {}
    Value(ValueMap v) : data_(std::move(v)) {}
    Value(NdArrayPtr v) : data_(std::move(v)) {}
    // A list of numbers or texts: Value(std::vector<std::int64_t>{1, 2}).
    template <typename T>
        requires(!std::is_same_v<T, Value>)
    Value(const std::vector<T>& items) : data_(ValueList(items.begin(), items.end())) {}

    static Value list(std::initializer_list<Value> items) { return Value(ValueList(items)); }

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_none() const { return kind() == Kind::NONE; }
    bool is_bool() const { return kind() == Kind::BOOL; }
    bool is_int() const { return kind() == Kind::INT; }
    bool is_double() const { return kind() == Kind::DOUBLE; }
    // int, double or bool (Python's numbers).
    bool is_number() const { return is_int() || is_double() || is_bool(); }
    bool is_string() const { return kind() == Kind::STRING; }
    bool is_list() const { return kind() == Kind::LIST; }
    bool is_map() const { return kind() == Kind::MAP; }
    bool is_array() const { return kind() == Kind::ARRAY; }

    // Accessors raise TypeError on another kind. Numbers widen as in Python: a bool reads as
    // an int, a bool or an int reads as a double; a double never reads as an int.
    bool as_bool() const;
    std::int64_t as_int() const;
    double as_double() const;
    const std::string& as_string() const;
    const ValueList& as_list() const;
    ValueList& as_list();
    const ValueMap& as_map() const;
    ValueMap& as_map();
    const NdArrayPtr& as_array() const;

    // Python truth value: none, false, 0, 0.0, "" and empty containers are false; an array
    // handle is true when set.
    bool truthy() const;

    // Numbers compare by value across int/double/bool, containers deeply, arrays by handle.
    bool operator==(const Value& other) const;

    // Python's repr: None, True, 3, 0.5, 1e-05, 'text', [1, 2], {'a': 1}, <array>.
    std::string repr() const;
    // Python's str: as repr, but a text stands bare.
    std::string str() const;

    static const char* kind_name(Kind k);

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, ValueList, ValueMap,
                 NdArrayPtr>
        data_;
};

std::string to_string(const Value& v);

// Python float repr ("0.5", "1e-05", "1.0", "inf", "nan").
std::string py_float_repr(double v);

}  // namespace corvane
