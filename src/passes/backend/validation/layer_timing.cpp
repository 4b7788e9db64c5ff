#include "passes/backend/validation/layer_timing.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/exceptions.hpp"

namespace corvane::layer_timing {

using json = nlohmann::ordered_json;

std::vector<LayerTime> parse(const std::string& text) {
    std::vector<LayerTime> out;
    const auto b = text.find("BEGIN-RESULTS\n");
    const auto e = text.find("END-RESULTS", b == std::string::npos ? 0 : b);
    if (b == std::string::npos || e == std::string::npos) return out;
    std::istringstream in(text.substr(b, e - b));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("@P ", 0) != 0) continue;
        std::istringstream words(line.substr(3));
        LayerTime t;
        std::string rest;
        if (!(words >> t.position >> t.ticks >> t.name) || (words >> rest))
            throw ValueError(fmt::format("unreadable layer time line: {}", line));
        out.push_back(std::move(t));
    }
    return out;
}

json layer_entries(const std::vector<LayerTime>& times, const std::vector<Scheduled>& scheduled, std::int64_t samples,
                   double ms_per_tick, double total_ms, std::string& why) {
    why.clear();
    json entries = json::array();
    if (samples <= 0) {
        why = "no sample was run";
        return entries;
    }
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < scheduled.size(); ++i) index.emplace(scheduled[i].c_name, i);
    std::vector<std::uint64_t> sum(scheduled.size(), 0);
    std::vector<std::int64_t> seen(scheduled.size(), 0);
    for (const LayerTime& t : times) {
        const auto it = index.find(t.name);
        if (it == index.end()) {
            why = fmt::format("the program timed a layer {} that the description does not schedule", t.name);
            return json::array();
        }
        sum[it->second] += t.ticks;
        ++seen[it->second];
    }
    for (std::size_t i = 0; i < scheduled.size(); ++i)
        if (seen[i] != samples) {
            why = fmt::format("layer {} was timed {} time(s), {} sample(s) run", scheduled[i].c_name, seen[i], samples);
            return json::array();
        }
    for (std::size_t i = 0; i < scheduled.size(); ++i) {
        const double ms = double(sum[i]) / double(samples) * ms_per_tick;
        json e;
        e["desc"] = scheduled[i].node_name;
        e["c_id"] = static_cast<long long>(i);
        e["m_id"] = scheduled[i].m_id;
        e["node_name"] = scheduled[i].c_name;
        e["cycles"] = nullptr;
        e["duration_ms"] = ms;
        e["percentage"] = total_ms > 0.0 ? ms / total_ms * 100.0 : 0.0;
        e["counters"] = json::array();
        e["extra_hybrids"] = json::array();
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<std::string> lookup_ids(const std::vector<std::vector<std::string>>& original_nodes) {
    std::vector<std::string> out;
    std::set<std::string> taken;
    for (const auto& ids : original_nodes) {
        std::string pick = "-";
        for (const std::string& id : ids)
            if (!taken.count(id)) {
                pick = id;
                break;
            }
        taken.insert(ids.begin(), ids.end());
        out.push_back(pick);
    }
    return out;
}

}  // namespace corvane::layer_timing
