// The pass classes by class name: one registration list (pass_registry.cpp) in catalogue order.
// Pass lists hold handles to these entries; a handle gives the class name and creates a new
// pass object of that class with no argument.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "passes/ai_pass.hpp"

namespace corvane {

struct PassClass {
    std::string_view name;
    AIPassType kind;
    std::unique_ptr<AIPass> (*create)();
};

// A pass list: pass classes in run order; a class may stand at several places.
using PassList = std::vector<const PassClass*>;

// Every registered class, in catalogue order (importers, middle-end passes, back-end passes).
const std::vector<PassClass>& pass_catalogue();
// The class registered under `name`; KeyError naming it when there is none.
const PassClass& pass_class(std::string_view name);
// Handles for several names, in the given order.
PassList pass_classes(std::initializer_list<std::string_view> names);

// The class names of a list as the logs show it: ['A', 'B'] ("[]" when empty).
std::string pass_names_text(const PassList& list);
// Any list of texts in the same form.
std::string py_list_text(const std::vector<std::string>& items);

}  // namespace corvane
