// Reading what the end-to-end tests compare: a file's bytes, one row of the shared models'
// INDEX.md table, a figure of an analyze report, and the live-bytes lower bound of a generated
// schedule from its deployment info.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "unit/support/tflite_fixture.hpp"

namespace e2e_reports {

using corvane::testing_support::slurp;

// One row of INDEX.md's model table, column title -> cell; empty when the file has no row.
inline std::map<std::string, std::string> index_row(const std::filesystem::path& index, const std::string& file) {
    std::ifstream in(index);
    std::vector<std::string> header;
    auto cells = [](const std::string& line) {
        std::vector<std::string> out;
        std::stringstream ss(line.substr(1));
        for (std::string c; std::getline(ss, c, '|');) {
            c.erase(0, c.find_first_not_of(' '));
            c.erase(c.find_last_not_of(' ') + 1);
            out.push_back(c);
        }
        return out;
    };
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| file |", 0) == 0) header = cells(line);
        else if (!header.empty() && line.rfind("| " + file + " |", 0) == 0) {
            std::map<std::string, std::string> row;
            const auto c = cells(line);
            for (std::size_t i = 0; i < header.size() && i < c.size(); ++i) row[header[i]] = c[i];
            return row;
        }
    }
    return {};
}

// The figure after "<key> :" in an analyze report (thousands separators dropped), or -1.
inline long long report_bytes(const std::string& report, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(report, m, std::regex("\n" + key + " *: +([0-9,]+)"))) return -1;
    std::string digits = m[1];
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    return std::stoll(digits);
}

// The live-bytes lower bound of the generated schedule, from the deployment info's graph: at each
// node, the activation buffers alive (from the node that writes them, or the start for inputs,
// to their last reader, or the end for outputs) and the node's scratch buffers; a reshape's output
// may take its input's bytes when that input has no later reader. Buffers start on the pool's
// alignment; the topmost one needs no padding after it.
inline long long live_lower_bound(const nlohmann::json& info) {
    const auto& graph = info.at("graphs").at(0);
    std::map<int, nlohmann::json> buffers;
    for (const auto& b : info.at("buffers")) buffers[b.at("id").get<int>()] = b;
    nlohmann::json pool;
    for (const auto& p : info.at("memory_pools"))
        if (p.at("kind") == "activations") pool = p;
    const long long align = std::max<long long>(1, pool.at("activation_alignment").get<long long>());
    const std::string pool_name = pool.at("name");
    const auto& nodes = graph.at("nodes");
    const int n = static_cast<int>(nodes.size());
    std::map<int, int> first, last, alias;  // alias: reshape output -> the buffer whose bytes it takes
    for (const auto& b : graph.at("inputs")) first[b.get<int>()] = 0;
    for (int i = 0; i < n; ++i) {
        for (const auto& b : nodes[i].at("outputs")) first.emplace(b.get<int>(), i);
        for (const auto& b : nodes[i].at("inputs")) last[b.get<int>()] = i;
    }
    for (const auto& b : graph.at("outputs")) last[b.get<int>()] = n - 1;
    auto root = [&](int b) {
        while (alias.count(b)) b = alias[b];
        return b;
    };
    for (int i = 0; i < n; ++i) {
        const auto& node = nodes[i];
        if (node.at("type") != "Reshape" || node.at("inputs").size() != 1 || node.at("outputs").size() != 1) continue;
        const int in = node.at("inputs")[0], out = node.at("outputs")[0];
        if (last[in] == i && buffers[in].at("size_bytes") == buffers[out].at("size_bytes")) alias[out] = in;
    }
    std::map<int, std::pair<int, int>> life;  // storage -> [first, last]
    for (const auto& [b, f] : first) {
        if (buffers[b].at("mem_pool") != pool_name) continue;
        auto [it, fresh] = life.emplace(root(b), std::make_pair(f, last.count(b) ? last[b] : f));
        if (!fresh) it->second = {std::min(it->second.first, f), std::max(it->second.second, last.count(b) ? last[b] : f)};
    }
    long long peak = 0;
    for (int i = 0; i < n; ++i) {
        std::vector<long long> sizes;
        for (const auto& [b, span] : life)
            if (span.first <= i && i <= span.second) sizes.push_back(buffers[b].at("size_bytes").get<long long>());
        for (const auto& s : nodes[i].at("scratchs")) sizes.push_back(buffers[s.get<int>()].at("size_bytes").get<long long>());
        long long padded = 0, waste = 0;
        for (const long long s : sizes) {
            const long long p = (s + align - 1) / align * align;
            padded += p;
            waste = std::max(waste, p - s);
        }
        peak = std::max(peak, padded - waste);
    }
    return peak;
}

// The "file" cells of INDEX.md's model table that start with `prefix`, in table order.
inline std::vector<std::string> index_files(const std::filesystem::path& index, const std::string& prefix) {
    std::ifstream in(index);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| " + prefix, 0) != 0) continue;
        const auto end = line.find(" |", 2);
        if (end != std::string::npos) out.push_back(line.substr(2, end - 2));
    }
    return out;
}

// Pairs of activation buffers of the deployment info that are alive together across a node
// boundary (each written before, or a network input, and read after, or a network output) and
// yet share bytes of one pool, one text per pair. Buffers that touch at one node only are left
// out: there a layer's output may lie over the input it is reading (an overlay); and a reshape's
// output may take its input's bytes. Read from the file alone, without the planner's code.
inline std::vector<std::string> overlapping_live_buffers(const nlohmann::json& info) {
    const auto& graph = info.at("graphs").at(0);
    std::map<int, nlohmann::json> buffers;
    for (const auto& b : info.at("buffers")) buffers[b.at("id").get<int>()] = b;
    std::map<std::string, std::string> pool_kind;
    for (const auto& p : info.at("memory_pools")) pool_kind[p.at("name")] = p.at("kind");
    const auto& nodes = graph.at("nodes");
    const int n = static_cast<int>(nodes.size());
    std::map<int, int> first, last, alias;
    for (const auto& b : graph.at("inputs")) first[b.get<int>()] = 0;
    for (int i = 0; i < n; ++i) {
        for (const auto& b : nodes[i].at("outputs")) first.emplace(b.get<int>(), i);
        for (const auto& b : nodes[i].at("inputs")) last[b.get<int>()] = i;
        for (const auto& b : nodes[i].at("scratchs")) {
            first.emplace(b.get<int>(), i);
            last[b.get<int>()] = i;
        }
        const auto& node = nodes[i];
        if (node.at("type") == "Reshape" && node.at("inputs").size() == 1 && node.at("outputs").size() == 1)
            alias[node.at("outputs")[0].get<int>()] = node.at("inputs")[0].get<int>();
    }
    for (const auto& b : graph.at("outputs")) last[b.get<int>()] = n - 1;
    auto root = [&](int b) {
        while (alias.count(b)) b = alias[b];
        return b;
    };
    std::vector<std::pair<int, std::pair<int, int>>> live;
    for (const auto& [b, f] : first) {
        const std::string pool = buffers.at(b).at("mem_pool");
        if (pool_kind.count(pool) && pool_kind[pool] == "weights") continue;
        live.push_back({b, {f, last.count(b) ? last[b] : f}});
    }
    std::vector<std::string> faults;
    for (std::size_t x = 0; x < live.size(); ++x)
        for (std::size_t y = x + 1; y < live.size(); ++y) {
            const auto& [a, la] = live[x];
            const auto& [b, lb] = live[y];
            const auto& ba = buffers.at(a);
            const auto& bb = buffers.at(b);
            if (root(a) == root(b) || ba.at("mem_pool") != bb.at("mem_pool")) continue;
            if (std::max(la.first, lb.first) >= std::min(la.second, lb.second)) continue;
            const long long oa = ba.at("offset"), ob = bb.at("offset");
            const long long sa = ba.at("size_bytes"), sb = bb.at("size_bytes");
            if (oa < ob + sb && ob < oa + sa)
                faults.push_back(ba.at("name").get<std::string>() + " [" + std::to_string(oa) + ", " +
                                 std::to_string(oa + sa) + ") and " + bb.at("name").get<std::string>() + " [" +
                                 std::to_string(ob) + ", " + std::to_string(ob + sb) + ")");
        }
    return faults;
}

}  // namespace e2e_reports
