// A value held on the heap, so that a class can keep a member whose type its header only
// forward-declares (a JSON value under <nlohmann/json_fwd.hpp>). It copies and moves like the
// value itself: a moved-from box still holds a (moved-from) value, never nothing.
//
// Every member that builds, copies or destroys the value needs the complete type, so a class
// holding a Box declares its special members in its header and defines them (`= default`) in
// its .cpp, where the full type is known.
#pragma once

#include <memory>
#include <utility>

namespace corvane {

template <typename T>
class Box {
public:
    Box() : value_(std::make_unique<T>()) {}
    explicit Box(T value) : value_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& other) : value_(std::make_unique<T>(*other.value_)) {}
    Box(Box&& other) : value_(std::make_unique<T>(std::move(*other.value_))) {}
    Box& operator=(const Box& other) {
        *value_ = *other.value_;
        return *this;
    }
    Box& operator=(Box&& other) {
        *value_ = std::move(*other.value_);
        return *this;
    }
    ~Box() = default;

    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }

private:
    std::unique_ptr<T> value_;
};

}  // namespace corvane
