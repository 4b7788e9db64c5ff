// The message of the error of kind E that `f` raises, or "<no error>" when it raises none.
#pragma once

#include <string>

namespace corvane::testing_support {

template <class E, class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.message();
    }
    return "<no error>";
}

}  // namespace corvane::testing_support
