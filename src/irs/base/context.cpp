#include "irs/base/context.hpp"

#include <algorithm>

namespace corvane {

const OptionValue& Context::get_option(std::string_view key) const {
    auto it = options_.find(std::string(key));
    if (it == options_.end()) throw KeyError(std::string(key));
    return *it;
}

OptionValue Context::get_option(std::string_view key, OptionValue default_value) const {
    auto it = options_.find(std::string(key));
    return it == options_.end() ? default_value : *it;
}

bool Context::has_option(std::string_view key) const {
    return options_.contains(std::string(key));
}

void Context::set_option(std::string_view key, OptionValue value) {
    options_[std::string(key)] = std::move(value);
}

bool Context::debug(std::string_view class_name) const {
    const OptionValue d = get_option("env._DEBUG", OptionValue());
    const bool on = d.is_boolean() ? d.get<bool>() : (d.is_number() ? d.get<double>() != 0 : false);
    if (on) return true;
    if (class_name.empty()) return false;
    return std::find(debug_classes.begin(), debug_classes.end(), class_name) != debug_classes.end();
}

void Context::set_error(const std::string& message, std::exception_ptr execp,
                        std::optional<int> val_err) {
    error_str.push_back(message);
    excep = std::move(execp);
    error = val_err.value_or(-1);
}

}  // namespace corvane
