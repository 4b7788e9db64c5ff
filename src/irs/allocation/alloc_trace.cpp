#include "irs/allocation/alloc_trace.hpp"

#include <fstream>
#include <sstream>
#include <unordered_set>

#include <fmt/format.h>

#include "irs/base/exceptions.hpp"

namespace corvane {

std::vector<TraceModel> read_alloc_traces(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw FileNotFoundError(fmt::format("{}: cannot open the allocation trace", path));
    std::vector<TraceModel> models;
    std::unordered_set<std::string> live;
    std::string line;
    int lineno = 0;
    const auto fail = [&](const std::string& why) {
        throw ValueError(fmt::format("{}:{}: {}", path, lineno, why));
    };
    const auto close_model = [&]() {
        if (!models.empty() && !live.empty())
            throw ValueError(fmt::format("{}: model {} (line {}) leaves {} buffer(s) allocated",
                                         path, models.back().name, models.back().line,
                                         live.size()));
        live.clear();
    };
    while (std::getline(in, line)) {
        ++lineno;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream ss(line);
        std::string key;
        if (!(ss >> key) || key[0] == '#') continue;
        if (key == "MODEL") {
            close_model();
            TraceModel m;
            if (!(ss >> m.name)) fail("MODEL without a name");
            m.line = lineno;
            models.push_back(std::move(m));
            continue;
        }
        if (models.empty()) fail(fmt::format("{} before the first MODEL", key));
        TraceModel& m = models.back();
        if (key == "ALIGN") {
            std::int64_t a = 0;
            if (!(ss >> a) || a <= 0 || (a & (a - 1)) != 0)
                fail("ALIGN needs a power of two above 0");
            if (!m.schedule.empty()) fail("ALIGN after the first ALLOC");
            m.alignment = a;
        } else if (key == "ALLOC") {
            std::string id;
            std::int64_t size = -1;
            if (!(ss >> id >> size) || size < 0) fail("ALLOC needs an identifier and a size");
            if (!live.insert(id).second) fail(fmt::format("buffer {} allocated twice", id));
            m.schedule.emplace_back(
                BufferAllocation(id, align_ceil(size, m.alignment), m.alignment), true);
        } else if (key == "FREE") {
            std::string id;
            if (!(ss >> id)) fail("FREE needs an identifier");
            if (live.erase(id) == 0) fail(fmt::format("buffer {} freed but not allocated", id));
            for (const auto& [buf, allocated] : m.schedule)
                if (allocated && buf.name == id) {
                    m.schedule.emplace_back(buf, false);
                    break;
                }
        } else if (key == "MEM") {
            std::int64_t v = 0;
            if (!(ss >> v) || v < 0) fail("MEM needs a byte count");
            m.mem = v;
        } else if (key == "EFF") {
            // Efficiency of the reference placement: not needed here.
        } else {
            fail(fmt::format("unknown keyword {}", key));
        }
    }
    close_model();
    return models;
}

}  // namespace corvane
