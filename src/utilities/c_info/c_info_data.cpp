/*
 * Converts a deployment-info JSON document into typed records and back. load and from_written both
 * end in from_json, which fills the records, then links graphs to buffers; both put the path in
 * front of its errors. The document sits on the heap because records refer into it. save goes
 * through to_json, which rewrites the known members from the records, while save_to_json writes
 * the patcher's copy, or the raw document, without consulting the records.
 */
#include "utilities/c_info/c_info_data.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"

namespace corvane::c_info {

namespace {

// An absent key is inserted as null, so reading a document also adds the members it lacks.
Json& member(Json& doc, const char* key) {
    if (!doc.contains(key)) doc[key] = nullptr;
    return doc[key];
}

template <typename Record>
Json to_array(const std::vector<Record>& records) {
    // Starting from an array makes an empty vector come out as [] and not null; to_json treats the
    // members that may be null separately.
    Json arr = Json::array();
    for (const auto& r : records) arr.push_back(r.to_json());
    return arr;
}

void require_array(const Json& v, const char* key) {
    if (!v.is_null() && !v.is_array())
        throw ValueError(fmt::format("\"{}\" must be an array, got {}", key, v.type_name()));
}

// The records of the array `key` of `doc` appended to `into`, each read from the document itself
// where the record can refer to it; nothing for a null or absent member.
template <typename Record>
void read_records(Json& doc, const char* key, std::vector<Record>& into) {
    Json& list = member(doc, key);
    require_array(list, key);
    if (list.is_array())
        for (auto& e : list) into.push_back(Record::parse_dict(e));
}

}  // namespace

// Every key of kCInfoDataKeys starts as null; the values of the record fields appear in the result
// of to_json, not here.
CInfoData::CInfoData() : document_(std::make_unique<Json>(Json::object())) {
    for (const auto& [kw, field] : kCInfoDataKeys) (*document_)[std::string(kw)] = nullptr;
    environment.generated_model = ModelDesc::parse_dict(Json());
}

CInfoData::~CInfoData() = default;
// Moving hands over the pointer, so the Json keeps its address and references into it stay valid;
// the moved-from object is left with a null document_.
CInfoData::CInfoData(CInfoData&&) noexcept = default;
CInfoData& CInfoData::operator=(CInfoData&&) noexcept = default;

CInfoPatcher& CInfoData::patcher() {
    // The constructor throws when there is no graph, as for a default-built CInfoData whose
    // "graphs" is null (IndexError); patcher_ then stays empty and a later call tries again.
    if (!patcher_)
        patcher_ = std::make_unique<CInfoPatcher>(*document_, "validation", "accelerator_validation",
                                                  "memory_footprint", "environment", "graphs", "buffers",
                                                  "memory_pools");
    return *patcher_;
}

void CInfoData::save_to_json(const std::filesystem::path& path) {
    gu::save_to_json(patcher_ ? patcher_->get_patched_data() : *document_, path, 2);
}

CInfoData CInfoData::from_json(Json document) {
    if (!document.is_object())
        throw ValueError(fmt::format("a deployment-info document must be a JSON object, got {}",
                                     document.type_name()));
    CInfoData data;
    // Has to come before any parsing: records must refer to the heap document, not to the
    // parameter, which dies on return.
    data.document_ = std::make_unique<Json>(std::move(document));
    Json& doc = *data.document_;
    if (doc.contains("json_schema_version")) data.json_schema_version = doc["json_schema_version"];
    data.environment = Environment::parse_dict(member(doc, "environment"));

    read_records(doc, "buffers", data.buffers);
    read_records(doc, "graphs", data.graphs);

    if (doc.contains("memory_pools")) data.memory_pools = doc["memory_pools"];
    if (Json& fp = member(doc, "memory_footprint"); !fp.is_null())
        data.memory_footprint = Lavutin::parse_dict(fp);
    read_records(doc, "power_estimates", data.power_estimates);
    read_records(doc, "validation", data.validation);

    // Needs both lists complete, so it runs after the reads, whatever order the members have in
    // the document.
    for (auto& g : data.graphs) g.resolve_buffers(data.buffers, false);
    return data;
}

namespace {

// What a value becomes written with dump and parsed again: a whole number of no sign reads back
// unsigned, a number that is not finite is written as null; the rest reads back as it was
// (floats are written to round-trip exactly, and keys keep their order).
void as_read_back(Json& v) {
    switch (v.type()) {
        case Json::value_t::object:
        case Json::value_t::array:
            for (auto it = v.begin(); it != v.end(); ++it) as_read_back(*it);
            break;
        case Json::value_t::number_integer:
            // Zero counts as unsigned too: a signed 5 becomes an unsigned 5, while -3 keeps its
            // type.
            if (const auto n = v.get<std::int64_t>(); n >= 0) v = static_cast<std::uint64_t>(n);
            break;
        case Json::value_t::number_float:
            if (!std::isfinite(v.get<double>())) v = nullptr;
            break;
        default:
            break;
    }
}

}  // namespace

CInfoData CInfoData::from_written(const std::filesystem::path& path, Json document) {
    as_read_back(document);
    try {
        return from_json(std::move(document));
    } catch (const Exception& e) {
        throw ValueError(fmt::format("{}: {}", path.string(), e.str()));
    }
}

CInfoData CInfoData::load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ValueError(fmt::format("{}: cannot open the deployment-info file", path.string()));
    Json doc;
    try {
        doc = Json::parse(in);
    } catch (const nlohmann::json::parse_error& e) {
        throw ValueError(fmt::format("{}: not a JSON document ({})", path.string(), e.what()));
    }
    try {
        return from_json(std::move(doc));
    } catch (const Exception& e) {
        throw ValueError(fmt::format("{}: {}", path.string(), e.str()));
    }
}

Json CInfoData::to_json() const {
    // The copy carries members that have no record, such as "accelerator_validation", through
    // unchanged.
    Json out = *document_;
    out["json_schema_version"] = json_schema_version;
    out["environment"] = environment.to_json();
    out["graphs"] = to_array(graphs);
    out["buffers"] = to_array(buffers);
    out["memory_pools"] = memory_pools;
    out["memory_footprint"] = memory_footprint ? memory_footprint->to_json() : Json();
    // An empty list alone cannot tell null from []. The document decides: absent or null gives
    // null, [] stays [], and a non-empty list is written whatever the document held.
    out["power_estimates"] = power_estimates.empty() && document_->value("power_estimates", Json()).is_null()
                                 ? Json()
                                 : to_array(power_estimates);
    out["validation"] = validation.empty() && document_->value("validation", Json()).is_null()
                            ? Json()
                            : to_array(validation);
    return out;
}

void CInfoData::save(const std::filesystem::path& path) const {
    // The text is complete before the file is touched, so a throw during conversion leaves the
    // target as it was.
    const std::string text = to_json().dump(4) + "\n";
    gu::write_file_atomically(path, text);
}

Graph& CInfoData::main_graph() {
    if (graphs.empty()) throw ValueError("The deployment info holds no graph");
    return graphs.front();
}

const Graph& CInfoData::main_graph() const {
    if (graphs.empty()) throw ValueError("The deployment info holds no graph");
    return graphs.front();
}

}  // namespace corvane::c_info
