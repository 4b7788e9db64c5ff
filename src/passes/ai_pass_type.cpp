#include "passes/ai_pass_type.hpp"

namespace corvane {

std::bitset<kAIPassTypeCount> ai_pass_type_value(AIPassType kind) {
    std::bitset<kAIPassTypeCount> value;
    value.set(ai_enum_ordinal(kind));
    return value;
}

std::vector<std::string> ai_pass_type_list() {
    std::vector<std::string> names;
    names.reserve(kAIPassTypeCount);
    for (AIPassType kind : ai_enum_members<AIPassType>()) names.emplace_back(ai_enum_name(kind));
    return names;
}

}  // namespace corvane
