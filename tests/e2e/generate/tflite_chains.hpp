// TFLite graphs of a few operators as tables (tensors, operators, outputs), written as the flatc JSON
// of a model: the chains of the operator-chain tests, int8 or float.
#pragma once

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

inline std::string list(const std::vector<int>& v) { return json_list(v); }

inline std::vector<int> graph_inputs(const Chain& c) {
    std::vector<int> in;
    for (std::size_t t = 0; t < c.tensors.size(); ++t) {
        bool written = false;
        for (const Op& op : c.ops)
            for (int o : op.outputs) written = written || o == int(t);
        if (!written && c.tensors[t].data.empty()) in.push_back(int(t));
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
        tensors += std::string(i ? ", " : "") + R"({"name": "t)" + std::to_string(i) + R"(", "type": ")" + o.type +
                   R"(", "shape": )" + list(o.shape);
        if (const auto own = c.quantization.find(int(i)); own != c.quantization.end())
            tensors += R"(, "quantization": )" + own->second;
        else if (o.scale != 0.0)
            tensors += R"(, "quantization": {"scale": [)" + scale.str() + R"(], "zero_point": [)" +
                       std::to_string(o.zero_point) + "]}";
        if (!o.data.empty()) {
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

}  // namespace tflite_chains
