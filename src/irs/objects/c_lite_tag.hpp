// Binding of the placeholder arguments of a lite kernel record to the expression texts the
// lite rendering evaluates ("v.shifts.eval(7, 6).type(const u8 [])"). A placeholder is the
// record {"name": tag}; binding gives it the "value" expression.
#pragma once

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"

namespace corvane {

struct CLiteTag {
    // `args` is a kernel record's "args": the positional form (a list of expressions and
    // placeholders) or the structure form ({"fields": [[field, C type, expression], ...]}).
    // Every placeholder named `name` is bound; KeyError when there is none, unless `optional`
    // (a binding that only some kernel records hold, which the others skip).
    static void set(nlohmann::ordered_json& args, const std::string& name, const std::string& expr,
                    bool optional = false) {
        bool bound = false;
        auto bind = [&](nlohmann::ordered_json& item) {
            if (item.is_object() && item.contains("name") && item["name"] == name) {
                item["value"] = expr;
                bound = true;
            }
        };
        if (args.is_array()) {
            for (auto& item : args) bind(item);
        } else if (args.is_object() && args.contains("fields") && args["fields"].is_array()) {
            for (auto& field : args["fields"])
                if (field.is_array() && field.size() == 3) bind(field[2]);
        } else {
            throw TypeError(fmt::format("lite arguments are neither a list nor a structure: {}", args.dump()));
        }
        if (!bound && !optional) throw KeyError(fmt::format("no lite argument {} to bind", name));
    }
};

}  // namespace corvane
