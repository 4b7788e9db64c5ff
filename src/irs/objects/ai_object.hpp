// Base of the IR's objects (layers, tensors, arrays, formats, networks, reports, custom-layer
// information) and the identifier-keyed collection that tensors share their arrays through.
//
// Each subclass keeps its state in typed members named after its store keys; the base holds
// the object kind, the logger handed to it for the current pass and a unique identifier.
#pragma once

#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/ai_enum.hpp"
#include "core/exceptions.hpp"

namespace corvane {

class Logger;

#define CORVANE_AI_OBJECT_TYPE_MEMBERS(X) \
    X(LAYER) X(TENSOR) X(ARRAY) X(NETWORK) X(FORMAT) X(REPORT) X(BOHIPUK)
CORVANE_AI_ENUM(AIObjectType, CORVANE_AI_OBJECT_TYPE_MEMBERS);

using AIObjectId = std::int64_t;

class AIObject {
public:
    explicit AIObject(AIObjectType this_type, Logger* logger = nullptr);
    // A copy is a new object: it gets an identifier of its own.
    AIObject(const AIObject& other);
    AIObject& operator=(const AIObject& other);
    virtual ~AIObject() = default;

    AIObjectType get_this_type() const { return this_type_; }
    // Unique per object for the process's lifetime; 0 is a valid identifier.
    AIObjectId id() const { return id_; }

    // The logger of the pass that is running (none between passes). Not owned.
    Logger* get_logger() const { return logger_; }
    virtual void set_logger(Logger* logger) { logger_ = logger; }

protected:
    AIObjectType this_type_;
    Logger* logger_ = nullptr;

private:
    AIObjectId id_;
};

// Objects of one kind keyed by identifier, iterated in insertion order. Shared by handle
// (std::shared_ptr<AICollection<T>>) between the network and its tensors. All look-ups,
// insertions and removals are O(1).
template <typename T>
class AICollection {
public:
    using Ptr = std::shared_ptr<T>;
    using Entry = std::pair<AIObjectId, Ptr>;
    using const_iterator = typename std::list<Entry>::const_iterator;

    // Stores `obj` under `key`; refuses a key already taken by another object.
    void insert(AIObjectId key, Ptr obj) {
        auto it = index_.find(key);
        if (it != index_.end()) {
            if (it->second->second == obj) return;
            throw KeyError(fmt::format("identifier {} already in the collection", key));
        }
        entries_.emplace_back(key, std::move(obj));
        index_.emplace(key, std::prev(entries_.end()));
    }
    // Stores `obj` under its own identifier (T derives from AIObject).
    void add(Ptr obj) {
        const AIObjectId key = obj->id();
        insert(key, std::move(obj));
    }
    bool contains(AIObjectId key) const { return index_.count(key) != 0; }
    // KeyError when absent.
    const Ptr& get(AIObjectId key) const {
        auto it = index_.find(key);
        if (it == index_.end()) throw KeyError(fmt::format("{}", key));
        return it->second->second;
    }
    Ptr find(AIObjectId key) const {
        auto it = index_.find(key);
        return it == index_.end() ? Ptr{} : it->second->second;
    }
    // True when something was removed.
    bool remove(AIObjectId key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        entries_.erase(it->second);
        index_.erase(it);
        return true;
    }
    void clear() {
        entries_.clear();
        index_.clear();
    }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

private:
    std::list<Entry> entries_;
    std::unordered_map<AIObjectId, typename std::list<Entry>::iterator> index_;
};

}  // namespace corvane
