// Runtime memory sizing: links a small application around the generated model with the target's
// tool chain and reports the code and data sizes of the run-time from the linker map, with the
// model's own buffers, as two tables of the generation report and the memory footprint.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "passes/backend/builds/c_app_builder.hpp"

namespace corvane {

class CachedCompiles;
class TableWriter;

// Sizes of the sections text, rodata, data and bss.
using SectionSizes = std::array<std::int64_t, 4>;

// The "pool_size" of each buffer record, in order. KeyError for a record without one.
std::vector<std::int64_t> _get_buffer_sizes(const nlohmann::ordered_json& buffers);

// 1234567 -> "1,234,567".
std::string thousands(std::int64_t value);

// What the totals stage needs of the earlier stages.
struct SizingTotalsInput {
    std::string target;
    bool yorth = false;
    bool runtime_zutorek = false;
    bool call_kwarn = false;
    bool binary = false;
    SectionSizes rt_total{};       // run-time objects and tool-chain libraries
    SectionSizes rt_toolchain{};
    SectionSizes weights_map{};    // the weights module(s) of the map
    nlohmann::ordered_json render_params;
    std::string toolchain_desc;
};

struct SizingTotals {
    std::string section_text;
    std::string summary_text;
    nlohmann::ordered_json memory_footprint;
};

// Adds the totals, weights and buffer rows to `table` (which holds the module rows), renders it
// and the summary table, and builds the ten-entry memory footprint.
SizingTotals finish_sizing_tables(TableWriter& table, const SizingTotalsInput& in);

class RtMemorySizeComputer final : public CAppBuilder {
public:
    RtMemorySizeComputer() : CAppBuilder(AIPassType::HEBIGATH) {}
    static constexpr const char* kDescription = "Compute and report the data/text memory size to execute the c-model";

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;

private:
    // A sizing that cannot run: logged, and said in the report, so that the missing tables are
    // not taken for a model without run-time cost. The run goes on.
    AIPassOutcome skipped(const std::string& reason, bool log_reason);
    // Compiles every source into its object; the first `n_generated` are the generated files.
    // The source that failed, if one did.
    std::optional<std::string> compile_sources(const std::string& cc, const std::vector<std::string>& c_files,
                                               const std::vector<std::string>& objects, const std::string& c_flags,
                                               const std::vector<std::string>& inc_dir,
                                               const std::filesystem::path& build_dir, size_t n_generated,
                                               std::unique_ptr<CachedCompiles>& cached);
};

}  // namespace corvane
