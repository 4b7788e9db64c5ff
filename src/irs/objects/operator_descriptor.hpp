// The description of one operator of a model format, as the supported-operators report lists
// it: category, text, input data types, notes and whether the import drops the operator.
// Layer classes complete a descriptor created for each operator they claim.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "irs/objects/dl_framework.hpp"

namespace corvane {

class OperatorDescriptor {
public:
    OperatorDescriptor(std::string op_name, DLFramework deep_learning_toolbox)
        : op_name_(std::move(op_name)), toolbox_(deep_learning_toolbox) {}

    const std::string& op_name() const { return op_name_; }
    DLFramework toolbox() const { return toolbox_; }

    void set_category(std::string val) { category_ = std::move(val); }
    void set_description(std::string val) { description_ = std::move(val); }
    void set_dropped() { dropped_ = true; }
    // Replaces the list.
    void set_input_data_types(std::vector<std::string> val) { input_data_types_ = std::move(val); }
    void set_input_data_types(std::string val) { input_data_types_ = {std::move(val)}; }
    // Appends.
    void add_notes(const std::vector<std::string>& val) {
        notes_.insert(notes_.end(), val.begin(), val.end());
    }
    void add_notes(std::string val) { notes_.push_back(std::move(val)); }
    // Replace the lists.
    void set_integer_schemes(std::vector<std::string> val) { integer_schemes_ = std::move(val); }
    void set_fused_activations(std::vector<std::string> val) { fused_activations_ = std::move(val); }
    // Appends a key of the report's external references.
    void add_external_ref(std::string key) { external_refs_.push_back(std::move(key)); }

    const std::string& get_category() const { return category_; }
    const std::string& get_description() const { return description_; }
    bool is_dropped() const { return dropped_; }
    const std::vector<std::string>& get_input_data_types() const { return input_data_types_; }
    const std::vector<std::string>& get_notes() const { return notes_; }
    const std::vector<std::string>& get_integer_schemes() const { return integer_schemes_; }
    const std::vector<std::string>& get_fused_activations() const { return fused_activations_; }
    const std::vector<std::string>& get_external_refs() const { return external_refs_; }

private:
    std::string op_name_;
    DLFramework toolbox_;
    std::string category_;
    std::string description_;
    bool dropped_ = false;
    std::vector<std::string> input_data_types_{"float32"};
    std::vector<std::string> notes_;
    std::vector<std::string> integer_schemes_;
    std::vector<std::string> fused_activations_;
    std::vector<std::string> external_refs_;
};

}  // namespace corvane
