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

// What a run of `model` that stops as an invalid model, or on a form not built, prints: `said` with
// the model file put after "E010(InvalidModelError): " or "NOT IMPLEMENTED: ", as every such stop
// names it (unless `said` already does). Any other text is left as written.
inline std::string with_model_file(const std::string& said, const std::string& model) {
    if (said.find(model) != std::string::npos) return said;
    for (const std::string family : {"E010(InvalidModelError): ", "NOT IMPLEMENTED: "})
        if (said.rfind(family, 0) == 0) return family + model + ": " + said.substr(family.size());
    return said;
}

}  // namespace corvane::testing_support
