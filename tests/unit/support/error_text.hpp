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

// What a run of `model` that stops as an invalid model prints: `said` with the model file put
// after "E010(InvalidModelError): ", as every such stop names it (unless `said` already does).
inline std::string with_model_file(const std::string& said, const std::string& model) {
    const std::string invalid = "E010(InvalidModelError): ";
    if (said.rfind(invalid, 0) != 0 || said.find(model) != std::string::npos) return said;
    return invalid + model + ": " + said.substr(invalid.size());
}

}  // namespace corvane::testing_support
