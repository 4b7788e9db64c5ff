// Binding of the arguments of a lite kernel call to the expression texts the lite rendering
// evaluates ("v.shifts.eval(7, 6).type(const u8 [])").
#pragma once

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/exceptions.hpp"

namespace corvane {

struct CLiteTag {
    // `args` is the argument list of a call: a map name -> expression (the entry is added or
    // replaced), or a list of records {"name": ..., ...} whose record of that name gets the
    // expression under "value" (KeyError when no record has that name).
    static void set(nlohmann::ordered_json& args, const std::string& name, const std::string& expr) {
        if (args.is_null()) args = nlohmann::ordered_json::object();
        if (args.is_object()) {
            args[name] = expr;
            return;
        }
        if (args.is_array()) {
            for (auto& rec : args)
                if (rec.is_object() && rec.contains("name") && rec["name"] == name) {
                    rec["value"] = expr;
                    return;
                }
            throw KeyError(fmt::format("no lite argument {}", name));
        }
        throw TypeError(fmt::format("lite arguments must be a map or a list, not {}", args.type_name()));
    }
};

}  // namespace corvane
