// One-operator UNIDIRECTIONAL_SEQUENCE_LSTM models for tests, float or int8, in the JSON form
// that flatc turns into a model file.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lstm_models {

using json = nlohmann::ordered_json;
constexpr int kLstmBuiltin = 44;

// A linear congruential stream for weights, biases and scales.
struct Stream {
    uint32_t state;
    uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    int in(int lo, int hi) { return lo + int(next() % uint32_t(hi - lo + 1)); }
    float uniform(float lo, float hi) { return lo + (hi - lo) * float(next() & 0xFFFF) / 65535.0f; }
};

struct Case {
    std::string name;
    int units, features, steps;
    bool int8;
    int in_zero = 0;        // int8: the input's zero point
    float clip = 0.0f;      // cell clip, 0: none
    int cell_log2 = -12;    // int8: the cell state's scale is 2^cell_log2
    int hidden_zero = 0;    // int8: the hidden state's (and output's) zero point
    std::string act = "TANH";
    bool peepholes = false; // float: cell-to-gate weights on the three gates
    float weight_range = 1.0f;  // float: weights in [-range, range]
    int batch = 1;          // sequences of the input (batch first), each with its own state
    // int8: 16-bit activations (input, states and output int16 at zero point 0) with 8-bit
    // weights and biases of bias_type (TFLite's 16x8 quantisation).
    bool act16 = false;
    std::string bias_type = "INT64";
    bool time_major = false;  // the input (steps, batch, features), the output (steps, batch, units)
    double weight_scale = 1.0;  // int8: the weights' scales times this
};

template <typename T>
inline json bytes_of(const std::vector<T>& v) {
    std::vector<uint8_t> b(v.size() * sizeof(T));
    if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
    json out = json::array();
    for (uint8_t c : b) out.push_back(c);
    return out;
}

// A one-operator LSTM model for `c` in the schema's JSON form (flatc), weights drawn from `seed`.
inline json lstm_model(const Case& c, uint32_t seed) {
    Stream r{seed};
    const int H = c.units, F = c.features, T = c.steps, B = c.batch;
    json tensors = json::array(), buffers = json::array({json::object()});
    auto quant = [](double scale, int zero) { return json{{"scale", {scale}}, {"zero_point", {zero}}}; };
    auto add = [&](json t) {
        tensors.push_back(std::move(t));
        return int(tensors.size()) - 1;
    };
    auto constant = [&](json t, json data) {
        buffers.push_back(json{{"data", std::move(data)}});
        t["buffer"] = int(buffers.size()) - 1;
        return add(std::move(t));
    };
    std::vector<int> in(24, -1);
    const double in_scale = c.act16 ? 1.0 / 32768.0 : 1.0 / 255.0, h_scale = c.act16 ? 1.0 / 32768.0 : 1.0 / 128.0;
    const char* act_type = c.act16 ? "INT16" : "INT8";
    const json seq_shape = c.time_major ? json{T, B, F} : json{B, T, F};
    if (c.int8) {
        in[0] = add({{"name", "x"}, {"shape", seq_shape}, {"type", act_type}, {"quantization", quant(in_scale, c.in_zero)}});
        std::vector<double> w_scales;
        for (int k = 1; k <= 8; ++k) {
            const int cols = k <= 4 ? F : H;
            std::vector<int8_t> w(size_t(H) * cols);
            for (auto& v : w) v = int8_t(r.in(-127, 127));
            const double s = (0.004 + 0.008 * double(r.next() % 1000) / 1000.0) * c.weight_scale;
            w_scales.push_back(s);
            in[size_t(k)] = constant({{"name", "w" + std::to_string(k)}, {"shape", {H, cols}}, {"type", "INT8"},
                                      {"quantization", quant(s, 0)}},
                                     bytes_of(w));
        }
        for (int g = 0; g < 4; ++g) {
            std::vector<int32_t> b(static_cast<size_t>(H));
            // 16-bit inputs: the bias scale is 128 times finer for the same range of values.
            for (auto& v : b) v = c.act16 ? r.in(-6000, 6000) * 128 : r.in(-6000, 6000);
            // The bias at input scale x weight scale, as the converter writes it (float product).
            const double s = double(float(in_scale) * float(w_scales[size_t(g)]));
            json data = bytes_of(b);
            std::string type = "INT32";
            if (c.act16 && c.bias_type == "INT64") {
                std::vector<int64_t> wide(b.begin(), b.end());
                data = bytes_of(wide);
                type = "INT64";
            }
            in[size_t(12 + g)] = constant({{"name", "b" + std::to_string(g)}, {"shape", {H}}, {"type", type},
                                           {"quantization", quant(s, 0)}},
                                          data);
        }
        in[18] = add({{"name", "h_state"}, {"shape", {B, H}}, {"type", act_type}, {"is_variable", true},
                      {"quantization", quant(h_scale, c.hidden_zero)}});
        in[19] = add({{"name", "c_state"}, {"shape", {B, H}}, {"type", "INT16"}, {"is_variable", true},
                      {"quantization", quant(std::ldexp(1.0, c.cell_log2), 0)}});
    } else {
        in[0] = add({{"name", "x"}, {"shape", seq_shape}, {"type", "FLOAT32"}});
        auto floats = [&](size_t n) {
            std::vector<float> v(n);
            for (auto& e : v) e = r.uniform(-c.weight_range, c.weight_range);
            return v;
        };
        for (int k = 1; k <= 8; ++k)
            in[size_t(k)] = constant({{"name", "w" + std::to_string(k)}, {"shape", {H, k <= 4 ? F : H}}, {"type", "FLOAT32"}},
                                     bytes_of(floats(size_t(H) * (k <= 4 ? F : H))));
        if (c.peepholes)
            for (int g = 0; g < 3; ++g)
                in[size_t(9 + g)] = constant({{"name", "p" + std::to_string(g)}, {"shape", {H}}, {"type", "FLOAT32"}},
                                             bytes_of(floats(size_t(H))));
        for (int g = 0; g < 4; ++g)
            in[size_t(12 + g)] = constant({{"name", "b" + std::to_string(g)}, {"shape", {H}}, {"type", "FLOAT32"}},
                                          bytes_of(floats(size_t(H))));
        in[18] = add({{"name", "h_state"}, {"shape", {B, H}}, {"type", "FLOAT32"}, {"is_variable", true}});
        in[19] = add({{"name", "c_state"}, {"shape", {B, H}}, {"type", "FLOAT32"}, {"is_variable", true}});
    }
    json out_tensor = {{"name", "y"}, {"shape", c.time_major ? json{T, B, H} : json{B, T, H}},
                       {"type", c.int8 ? act_type : "FLOAT32"}};
    if (c.int8) out_tensor["quantization"] = quant(h_scale, c.hidden_zero);
    const int y = add(out_tensor);
    json op = {{"opcode_index", 0},
               {"inputs", in},
               {"outputs", {y}},
               {"builtin_options_type", "UnidirectionalSequenceLSTMOptions"},
               {"builtin_options", {{"fused_activation_function", c.act}, {"cell_clip", c.clip}, {"time_major", c.time_major}}}};
    if (c.int8) {
        json inter = json::array();
        for (const char* n : {"i_inter", "f_inter", "c_inter", "o_inter"})
            inter.push_back(add({{"name", n}, {"shape", {0}}, {"type", "FLOAT32"}}));
        inter.push_back(add({{"name", "hidden_inter"}, {"shape", {0}}, {"type", act_type}, {"quantization", quant(h_scale, c.hidden_zero)}}));
        op["intermediates"] = inter;
    }
    json model = {{"version", 3},
                  {"operator_codes", {{{"deprecated_builtin_code", kLstmBuiltin}, {"builtin_code", "UNIDIRECTIONAL_SEQUENCE_LSTM"}}}},
                  {"buffers", buffers},
                  {"subgraphs", {{{"tensors", tensors}, {"inputs", {in[0]}}, {"outputs", {y}}, {"operators", {op}}}}}};
    return model;
}

// A one-operator float BIDIRECTIONAL_SEQUENCE_LSTM model of `c` (its units, features, steps,
// batch, activation, cell clip, peepholes, time_major), the two directions' outputs joined on
// the units (`merge`) or given apart, weights drawn from `seed`.
inline json bilstm_model(const Case& c, bool merge, uint32_t seed) {
    Stream r{seed};
    const int H = c.units, F = c.features, T = c.steps, B = c.batch;
    json tensors = json::array(), buffers = json::array({json::object()});
    auto add = [&](json t) {
        tensors.push_back(std::move(t));
        return int(tensors.size()) - 1;
    };
    auto floats = [&](const std::string& name, json shape, size_t n) {
        std::vector<float> v(n);
        for (auto& e : v) e = r.uniform(-c.weight_range, c.weight_range);
        buffers.push_back(json{{"data", bytes_of(v)}});
        return add({{"name", name}, {"shape", std::move(shape)}, {"type", "FLOAT32"}, {"buffer", int(buffers.size()) - 1}});
    };
    std::vector<int> in(48, -1);
    in[0] = add({{"name", "x"}, {"shape", c.time_major ? json{T, B, F} : json{B, T, F}}, {"type", "FLOAT32"}});
    for (const int base : {1, 18}) {
        const std::string d = base == 1 ? "fw_" : "bw_";
        for (int k = 0; k < 8; ++k)
            in[size_t(base + k)] = floats(d + "w" + std::to_string(k), {H, k < 4 ? F : H}, size_t(H) * (k < 4 ? F : H));
        if (c.peepholes)
            for (int g = 0; g < 3; ++g) in[size_t(base + 8 + g)] = floats(d + "p" + std::to_string(g), {H}, size_t(H));
        for (int g = 0; g < 4; ++g) in[size_t(base + 11 + g)] = floats(d + "b" + std::to_string(g), {H}, size_t(H));
    }
    for (const auto& [k, n] : {std::pair{35, "fw_h"}, std::pair{36, "fw_c"}, std::pair{37, "bw_h"}, std::pair{38, "bw_c"}})
        in[size_t(k)] = add({{"name", n}, {"shape", {B, H}}, {"type", "FLOAT32"}, {"is_variable", true}});
    auto out_shape = [&](int u) { return c.time_major ? json{T, B, u} : json{B, T, u}; };
    json outs = json::array();
    outs.push_back(add({{"name", "y"}, {"shape", out_shape(merge ? 2 * H : H)}, {"type", "FLOAT32"}}));
    if (!merge) outs.push_back(add({{"name", "y_bw"}, {"shape", out_shape(H)}, {"type", "FLOAT32"}}));
    json op = {{"opcode_index", 0},
               {"inputs", in},
               {"outputs", outs},
               {"builtin_options_type", "BidirectionalSequenceLSTMOptions"},
               {"builtin_options",
                {{"fused_activation_function", c.act}, {"cell_clip", c.clip}, {"merge_outputs", merge}, {"time_major", c.time_major}}}};
    return {{"version", 3},
            {"operator_codes", {{{"deprecated_builtin_code", 52}, {"builtin_code", "BIDIRECTIONAL_SEQUENCE_LSTM"}}}},
            {"buffers", buffers},
            {"subgraphs", {{{"tensors", tensors}, {"inputs", {in[0]}}, {"outputs", outs}, {"operators", {op}}}}}};
}

}  // namespace lstm_models
