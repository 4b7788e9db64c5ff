#include "irs/allocation/alloc_trace.hpp"

#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

#include "core/exceptions.hpp"

namespace corvane {

std::vector<TraceModel> read_alloc_traces(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw FileNotFoundError(fmt::format("{}: cannot open the allocation trace", path));
    std::vector<TraceModel> models;
    // Live buffers with their rounded sizes, and the sum of those sizes.
    std::unordered_map<std::string, std::int64_t> live;
    std::int64_t live_bytes = 0;
    constexpr std::int64_t kMaxBytes = std::numeric_limits<std::int64_t>::max();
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
        live_bytes = 0;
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
            if (live.count(id)) fail(fmt::format("buffer {} allocated twice", id));
            // Checked before rounding: the rounded size and the live sum must stay in 64 bits.
            if (size > kMaxBytes - (m.alignment - 1))
                fail(fmt::format("ALLOC size {} overflows when rounded up to the alignment {}", size,
                                 m.alignment));
            const std::int64_t aligned = align_ceil(size, m.alignment);
            if (live_bytes > kMaxBytes - aligned)
                fail(fmt::format("the buffers live with {} take more than {} bytes", id, kMaxBytes));
            live.emplace(id, aligned);
            live_bytes += aligned;
            m.schedule.emplace_back(BufferAllocation(id, aligned, m.alignment), true);
        } else if (key == "FREE") {
            std::string id;
            if (!(ss >> id)) fail("FREE needs an identifier");
            const auto it = live.find(id);
            if (it == live.end()) fail(fmt::format("buffer {} freed but not allocated", id));
            live_bytes -= it->second;
            live.erase(it);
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
