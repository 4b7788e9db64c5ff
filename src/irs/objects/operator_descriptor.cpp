/*
 * Builds the text lines that describe an operator from the lists and strings held in its
 * descriptor. get_desc assembles the whole text in a fixed order, taking the scheme lines from
 * get_integer_schemes_lines and turning each note into a bullet through note_line. Scheme names
 * and reference keys are resolved in tables of the supported_ops namespace. The methods are const
 * and build fresh results at each call, so no call order is needed.
 */
#include "irs/objects/operator_descriptor.hpp"

#include <algorithm>

#include "passes/backend/supported_ops/supported_operators_report.hpp"

namespace corvane {

namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out;
}

// Linear search where the first match wins. The result points into the table, so it is valid only
// while that table lives unchanged; null means the key is absent.
const std::string* looked_up(const std::vector<std::pair<std::string, std::string>>& table, const std::string& key) {
    for (const auto& [k, v] : table)
        if (k == key) return &v;
    return nullptr;
}

// One bullet per note; stars in the first word nest it one level per star.
std::string note_line(const std::string& note) {
    const std::string first_word = note.substr(0, note.find(' '));
    // Stars are counted anywhere in the first word, which is the whole note when it has no space.
    // "** abc" counts 2, so level is 3 and the result is "abc" behind four spaces and a dash.
    const auto stars = std::count(first_word.begin(), first_word.end(), '*');
    if (stars == 0) return "- " + note;
    const std::size_t level = static_cast<std::size_t>(stars) + 1;
    // The leading stars go, and at most one blank after them: a star written directly before a
    // letter must not cost that letter, and stars inside the word are the note's own text.
    std::size_t cut = 0;
    while (cut < note.size() && note[cut] == '*') ++cut;
    if (cut > 0 && cut < note.size() && note[cut] == ' ') ++cut;
    const std::string text = note.substr(cut);
    std::string indent;
    for (std::size_t i = 1; i < level; ++i) indent += "  ";
    return indent + "- " + text;
}

}  // namespace

std::string OperatorDescriptor::data_types() const {
    std::vector<std::string> all;
    // Inputs come first and repeats are dropped, so inputs {s8, f32} with outputs {f32, u8} give
    // "s8, f32, u8".
    for (const auto* list : {&input_data_types_, &output_data_types_})
        for (const std::string& t : *list)
            if (std::find(all.begin(), all.end(), t) == all.end()) all.push_back(t);
    return joined(all);
}

std::vector<std::string> OperatorDescriptor::get_integer_schemes_lines() const {
    std::vector<std::string> lines;
    if (schemes_.empty()) return lines;
    lines.emplace_back("- integer schemes: weights / activations");
    for (const std::string& scheme : schemes_) {
        // A scheme without a description is printed under its own key.
        const std::string* desc = looked_up(supported_ops::integer_scheme_desc(), scheme);
        lines.push_back("     - " + (desc ? *desc : scheme));
    }
    return lines;
}

std::vector<std::string> OperatorDescriptor::get_desc() const {
    std::vector<std::string> lines;
    if (not_documented_) return lines;
    const std::string in_text = joined(input_data_types_);
    // An empty output list means the outputs share the input types.
    const std::string out_text = output_data_types_.empty() ? in_text : joined(output_data_types_);
    if (!description_.empty()) {
        lines.push_back(description_);
        lines.emplace_back(" ");
    }
    if (!category_.empty()) lines.push_back("- category: " + category_);
    lines.push_back("- input data types: " + in_text);
    lines.push_back("- output data types: " + out_text);
    if (!fused_activations_.empty()) lines.push_back("- fused activations (if present): " + joined(fused_activations_));
    for (std::string& l : get_integer_schemes_lines()) lines.push_back(std::move(l));
    if (!notes_.empty()) {
        lines.emplace_back(" ");
        lines.emplace_back("Specific constraints/recommendations:");
        lines.emplace_back(" ");
        for (const std::string& note : notes_) lines.push_back(note_line(note));
        for (const std::string& key : ext_refs_)
            if (const std::string* text = looked_up(supported_ops::external_refs(), key)) lines.push_back("- " + *text);
    }
    return lines;
}

}  // namespace corvane
