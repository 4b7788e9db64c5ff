// The deployment-info document of a run ("<model>_c_info.json") and its records.
//
// The document owns the JSON; the records read from it refer into it (their json_data), so a
// write through a record's json_data lands in the document. The container is move-only for
// that reason.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "utilities/c_info/c_info_patcher.hpp"
#include "utilities/c_info/graph.hpp"

namespace corvane::c_info {

inline constexpr const char* kCInfoSchemaVersion = "2.0";

class CInfoData {
public:
    CInfoData();
    ~CInfoData();
    CInfoData(CInfoData&&) noexcept;
    CInfoData& operator=(CInfoData&&) noexcept;
    CInfoData(const CInfoData&) = delete;
    CInfoData& operator=(const CInfoData&) = delete;

    // Reads a document; ValueError naming the file and the reason when it cannot.
    static CInfoData load(const std::filesystem::path& path);
    static CInfoData from_json(Json document);
    // The document just written to `path` from `document`, as `load` would read it back: the
    // same values and the same errors, without parsing the file again.
    static CInfoData from_written(const std::filesystem::path& path, Json document);

    // The document with every known member rewritten from its record, in place; members this
    // version does not know are kept as they were.
    Json to_json() const;
    // Writes the document atomically (a temporary file renamed over the target).
    void save(const std::filesystem::path& path) const;

    static CInfoData from_file(const std::filesystem::path& path) { return load(path); }
    // The patcher over a copy of the document as it was at the first call (made then).
    CInfoPatcher& patcher();
    // Writes the patcher's data (the document itself when no patcher was made), indent 2,
    // replacing the file atomically.
    void save_to_json(const std::filesystem::path& path);
    Graph& get_main_graph() { return main_graph(); }

    Json& document() { return *document_; }
    const Json& document() const { return *document_; }
    // The first graph; ValueError when the document has none.
    Graph& main_graph();
    const Graph& main_graph() const;

    Json json_schema_version = kCInfoSchemaVersion;
    Environment environment;
    std::vector<Graph> graphs;
    std::vector<Buffer> buffers;
    Json memory_pools = Json::array();
    std::optional<Lavutin> memory_footprint;
    std::vector<Likemex> power_estimates;
    std::vector<ValidationRunData> validation;

private:
    std::unique_ptr<Json> document_;
    std::unique_ptr<CInfoPatcher> patcher_;
};

}  // namespace corvane::c_info
