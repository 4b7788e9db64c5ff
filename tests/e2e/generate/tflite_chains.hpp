// TFLite graphs of a few operators as tables (tensors, operators, outputs), written as the flatc JSON
// of a model: the chains of the operator-chain tests, int8 or float.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/int8_models.hpp"

namespace tflite_chains {

using generate_jobs::json_list;
using int8_models::Operand;

struct Op {
    std::string code;
    std::vector<int> inputs, outputs;
    std::string options = "";  // builtin_options_type and builtin_options, or empty
};

// A graph: its tensors (graph inputs are those without data that no operator writes), its
// operators in order and its outputs.
struct Chain {
    std::string name;
    std::vector<Operand> tensors;
    std::vector<Op> ops;
    std::vector<int> outputs;
    std::map<int, std::string> quantization = {};  // a tensor's own quantisation JSON (per channel, say)
};

// `n` draws of splitmix64 from `x`: the tests' pseudo-random inputs.
inline std::vector<std::uint64_t> splitmix64(std::size_t n, std::uint64_t x) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        out.push_back(z ^ (z >> 31));
    }
    return out;
}

inline std::string list(const std::vector<int>& v) { return json_list(v); }

inline std::vector<int> graph_inputs(const Chain& c) {
    std::vector<int> in;
    for (std::size_t t = 0; t < c.tensors.size(); ++t) {
        bool written = false;
        for (const Op& op : c.ops)
            for (int o : op.outputs) written = written || o == int(t);
        if (!written && c.tensors[t].data.empty() && !c.tensors[t].empty_buffer) in.push_back(int(t));
    }
    return in;
}

inline std::string chain_json(const Chain& c) {
    std::string tensors, buffers = "{}", codes, ops;
    std::vector<std::string> names;
    int buffer = 1;
    for (std::size_t i = 0; i < c.tensors.size(); ++i) {
        const Operand& o = c.tensors[i];
        std::ostringstream scale;
        scale.precision(17);
        scale << o.scale;
        tensors += std::string(i ? ", " : "") + R"({"name": "t)" + std::to_string(i) + R"(", "type": ")" + o.type + R"(")";
        if (o.shape_field) tensors += R"(, "shape": )" + list(o.shape);
        if (const auto own = c.quantization.find(int(i)); own != c.quantization.end())
            tensors += R"(, "quantization": )" + own->second;
        else if (o.scale != 0.0)
            tensors += R"(, "quantization": {"scale": [)" + scale.str() + R"(], "zero_point": [)" +
                       std::to_string(o.zero_point) + "]}";
        if (o.empty_buffer) {
            tensors += R"(, "buffer": )" + std::to_string(buffer++);
            buffers += ", {}";
        } else if (!o.data.empty()) {
            std::vector<int> bytes(o.data.begin(), o.data.end());
            tensors += R"(, "buffer": )" + std::to_string(buffer++);
            buffers += R"(, {"data": )" + list(bytes) + "}";
        }
        tensors += "}";
    }
    for (const Op& op : c.ops) {
        std::size_t code = 0;
        while (code < names.size() && names[code] != op.code) ++code;
        if (code == names.size()) {
            names.push_back(op.code);
            codes += std::string(code ? ", " : "") + R"({"deprecated_builtin_code": 0, "builtin_code": ")" + op.code + R"("})";
        }
        ops += std::string(ops.empty() ? "" : ", ") + R"({"opcode_index": )" + std::to_string(code) + R"(, "inputs": )" +
               list(op.inputs) + R"(, "outputs": )" + list(op.outputs) + (op.options.empty() ? "" : ", " + op.options) + "}";
    }
    return R"({"version": 3, "operator_codes": [)" + codes + R"(], "buffers": [)" + buffers +
           R"(], "subgraphs": [{"tensors": [)" + tensors + R"(], "inputs": )" + list(graph_inputs(c)) +
           R"(, "outputs": )" + list(c.outputs) + R"(, "operators": [)" + ops + "]}]}";
}

// The chains' runs: their generation jobs (two interfaces each), input files and TensorFlow Lite
// Micro's output lines, chain by chain.
struct ChainRuns {
    std::vector<generate_jobs::Job> jobs;
    std::vector<std::vector<std::filesystem::path>> inputs;
    std::vector<std::vector<std::string>> want;
};

// Writes each chain into `work` with its inputs (the bytes `input_bytes` gives graph input k), takes
// the runner's output lines, then generates and builds each through both interfaces. A fatal failure
// where the runner does not run a chain.
inline void run_chains(const std::vector<Chain>& chains, const std::filesystem::path& work,
                       const std::filesystem::path& runner,
                       const std::function<std::vector<std::uint8_t>(const Operand&, std::size_t)>& input_bytes,
                       ChainRuns& runs) {
    for (const Chain& c : chains) {
        const std::filesystem::path model = work / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(chain_json(c)));
        runs.inputs.emplace_back();
        for (int t : graph_inputs(c)) {
            const std::size_t k = runs.inputs.back().size();
            runs.inputs.back().push_back(work / (c.name + ".in" + std::to_string(k) + ".bin"));
            corvane::testing_support::write_bytes(runs.inputs.back().back(), input_bytes(c.tensors[std::size_t(t)], k));
        }
        const generate_jobs::FrameworkRun run = generate_jobs::framework_run(runner, model, runs.inputs.back());
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.out;
        ASSERT_EQ(run.lines.size(), c.outputs.size()) << c.name << ": " << run.out;
        runs.want.push_back(run.lines);
        generate_jobs::add_jobs(runs.jobs, c.name, model, work);
    }
    generate_jobs::generate_and_build(runs.jobs, work);
}

// Runs each job's host program on its chain's inputs and hands `compare` every output line: its
// index, the generated program's line and the runner's.
inline void compare_outputs(const ChainRuns& runs,
                            const std::function<void(std::size_t, const std::string&, const std::string&)>& compare) {
    for (const generate_jobs::Job& job : runs.jobs) {
        const std::size_t i = std::size_t(&job - runs.jobs.data()) / 2;
        SCOPED_TRACE(job.name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
        generate_jobs::expect_generated(job);
        if (job.unsupported || !job.why.empty()) continue;
        const std::vector<std::string> got = generate_jobs::host_lines(job, runs.inputs[i]);
        ASSERT_EQ(got.size(), runs.want[i].size());
        for (std::size_t k = 0; k < got.size(); ++k) compare(k, got[k], runs.want[i][k]);
    }
}

}  // namespace tflite_chains
