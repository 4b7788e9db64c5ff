// The supported-operators catalogue: every operator of one model format (or of all three) that a
// built layer class claims and describes as supported, as a list on the log and, for one
// format, as a markdown document with data types, integer schemes, fused activations and
// constraints.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "irs/objects/dl_framework.hpp"
#include "irs/objects/operator_descriptor.hpp"

namespace corvane {

class Logger;
struct LayerClassInfo;

namespace supported_ops {

// Display name, overview lines and left-out operators of each model format.
const std::string& tool_box_name(DLFramework framework);
const std::vector<std::string>& tool_box_desc(DLFramework framework);
const std::vector<std::string>& tool_boxes_removed(DLFramework framework);
// Integer-scheme key -> display text, reference key -> reference line (in filling order).
const std::vector<std::pair<std::string, std::string>>& integer_scheme_desc();
const std::vector<std::pair<std::string, std::string>>& external_refs();

}  // namespace supported_ops

// (operator name, model format) -> the class that imports it, in insertion order.
using LayerFunctionKey = std::pair<std::string, DLFramework>;
using LayerFunctionMap = std::vector<std::pair<LayerFunctionKey, const LayerClassInfo*>>;

class SupportedOperatorsReport {
public:
    // Collects and completes every descriptor. `deep_learning_framework` is none when the map
    // covers several formats; the descriptors are then keyed by name and format, so that an
    // operator name two formats share keeps both.
    SupportedOperatorsReport(Logger* logger, std::optional<DLFramework> deep_learning_framework,
                             const LayerFunctionMap& layer_functions, std::string net_type, const std::string& profile);

    // Logs the count and the names, many to a line.
    void generate_list(bool print_framework) const;
    // Writes the markdown document to `filepath` + ".md" (UTF-8, replaced as a whole).
    // ValueError, before anything is built or written, for a report covering several formats.
    void generate(const std::string& filepath);

    // The format's text form in upper case, "NONE" without a single format.
    std::string name() const;
    std::size_t size() const { return op_desc_.size() + op_custom_desc_.size(); }

    using DescMap = std::vector<std::pair<std::string, OperatorDescriptor>>;
    const DescMap& op_desc() const { return op_desc_; }
    const DescMap& op_custom_desc() const { return op_custom_desc_; }
    const std::vector<std::string>& lines() const { return lines_; }
    bool force_all_op() const { return force_all_op_; }

    // ---- the pieces of the document (appended to lines()) ----
    void _build_header();
    void _build_section(const std::string& title, int level = 1);
    void _build_summary_table();
    void _build_common_constraints();

private:
    void _log_list(const DescMap& op_list, bool print_framework) const;
    static void _complete_desc(OperatorDescriptor& op_desc);
    static void store(DescMap& map, const std::string& key, OperatorDescriptor desc);

    std::optional<DLFramework> dlf_;
    Logger* logger_;
    std::vector<std::string> lines_;
    std::string net_type_;
    std::vector<std::string> fused_activations_;
    std::vector<std::string> nl_func_map_;
    std::vector<std::string> nl_func_map_integer_;
    std::vector<std::string> profile_;
    std::string tool_name_ = "Corvane Core";
    bool force_all_op_ = true;
    DescMap op_desc_;
    DescMap op_custom_desc_;
};

}  // namespace corvane
