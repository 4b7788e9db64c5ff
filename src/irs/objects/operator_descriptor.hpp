// The description of one operator of a model format, as the supported-operators list and report
// show it: category, text, data types, integer schemes, fused activations, notes and references.
// The layer class that claims the operator fills a descriptor made for it; the report completes
// it and reads it back.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "irs/objects/dl_framework.hpp"

namespace corvane {

class OperatorDescriptor {
public:
    OperatorDescriptor(std::string op_name, DLFramework deep_learning_toolbox)
        : name_(std::move(op_name)), toolbox_(deep_learning_toolbox) {}

    // ---- read-only properties ----
    const std::string& name() const { return name_; }
    const std::string& op_name() const { return name_; }
    // The displayed name: the short name when one is set and not empty, else the name.
    const std::string& s_name() const { return s_name_.empty() ? name_ : s_name_; }
    DLFramework toolbox() const { return toolbox_; }
    bool is_supported() const { return is_supported_; }
    bool is_custom() const { return is_custom_; }
    bool is_dropped() const { return is_dropped_; }
    bool is_not_documented() const { return not_documented_; }
    bool specific_constraint_only() const { return specific_constraints_only_; }
    // Whether the operator has constraints of its own: notes, schemes or fused activations.
    bool has_specific() const { return !notes_.empty() || !schemes_.empty() || !fused_activations_.empty(); }
    const std::vector<std::string>& schemes() const { return schemes_; }
    // Input then output data types, first occurrences only, joined by ", ".
    std::string data_types() const;

    const std::string& get_category() const { return category_; }
    const std::string& get_description() const { return description_; }
    const std::vector<std::string>& get_input_data_types() const { return input_data_types_; }
    const std::vector<std::string>& get_output_data_types() const { return output_data_types_; }
    const std::vector<std::string>& get_notes() const { return notes_; }
    const std::vector<std::string>& get_integer_schemes() const { return schemes_; }
    const std::vector<std::string>& get_fused_activations() const { return fused_activations_; }
    const std::vector<std::string>& get_external_refs() const { return ext_refs_; }

    // ---- setters (no checks; one text counts as a list of that text) ----
    void set_short_name(std::string val) { s_name_ = std::move(val); }
    void set_not_supported() { is_supported_ = false; }
    void set_custom() { is_custom_ = true; }
    void set_dropped() { is_dropped_ = true; }
    void set_not_documented() { not_documented_ = true; }
    void set_specific_only() { specific_constraints_only_ = true; }
    void set_description(std::string val) { description_ = std::move(val); }
    void set_category(std::string val) { category_ = std::move(val); }
    void set_input_data_types(std::vector<std::string> val) { input_data_types_ = std::move(val); }
    void set_input_data_types(std::string val) { input_data_types_ = {std::move(val)}; }
    void set_input_data_types(const char* val) { input_data_types_ = {val}; }
    void set_output_data_types(std::vector<std::string> val) { output_data_types_ = std::move(val); }
    void set_output_data_types(std::string val) { output_data_types_ = {std::move(val)}; }
    void set_output_data_types(const char* val) { output_data_types_ = {val}; }
    void set_integer_schemes(std::vector<std::string> val) { schemes_ = std::move(val); }
    void set_integer_schemes(std::string val) { schemes_ = {std::move(val)}; }
    void set_integer_schemes(const char* val) { schemes_ = {val}; }
    void set_fused_activations(std::vector<std::string> val) { fused_activations_ = std::move(val); }
    void set_fused_activations(std::string val) { fused_activations_ = {std::move(val)}; }
    void set_fused_activations(const char* val) { fused_activations_ = {val}; }
    void add_notes(const std::vector<std::string>& val) { notes_.insert(notes_.end(), val.begin(), val.end()); }
    void add_notes(std::string val) { notes_.push_back(std::move(val)); }
    void add_notes(const char* val) { notes_.emplace_back(val); }
    void add_external_ref(const std::vector<std::string>& ref) { ext_refs_.insert(ext_refs_.end(), ref.begin(), ref.end()); }
    void add_external_ref(std::string ref) { ext_refs_.push_back(std::move(ref)); }
    void add_external_ref(const char* ref) { ext_refs_.emplace_back(ref); }

    // ---- markdown lines, without line ends ----
    // "- integer schemes: weights / activations" and one line per scheme; none without schemes.
    std::vector<std::string> get_integer_schemes_lines() const;
    // The operator's own section body; nothing for an operator not documented.
    std::vector<std::string> get_desc() const;

private:
    std::string name_;
    DLFramework toolbox_;
    std::string description_;
    std::string category_;
    std::vector<std::string> notes_;
    std::vector<std::string> input_data_types_{"float32"};
    std::vector<std::string> output_data_types_;
    std::vector<std::string> schemes_;
    bool is_supported_ = true;
    bool specific_constraints_only_ = false;
    std::vector<std::string> fused_activations_;
    bool is_custom_ = false;
    std::string s_name_;
    bool not_documented_ = false;
    bool is_dropped_ = false;
    std::vector<std::string> ext_refs_;
};

}  // namespace corvane
