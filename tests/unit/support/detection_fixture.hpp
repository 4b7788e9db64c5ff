// A small SSD detector for tests: one TFLite_Detection_PostProcess operator written with flatc
// (eight anchors, three classes and a background column), its options a FlexBuffers map as the
// converter writes them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "unit/support/tflite_fixture.hpp"

namespace corvane::testing_support {

// One option of the custom operator: an integer, a float or a boolean.
using Option = std::variant<std::int32_t, float, bool>;

// A FlexBuffers map of `options` (keys sorted, every value inline in 4 bytes), as the converter
// writes the operator's options.
inline std::vector<std::uint8_t> flexbuffer_map(std::vector<std::pair<std::string, Option>> options) {
    std::sort(options.begin(), options.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::uint8_t> out;
    auto put32 = [&](std::uint32_t v) {
        for (int k = 0; k < 4; ++k) out.push_back(std::uint8_t(v >> (8 * k)));
    };
    auto align4 = [&] {
        while (out.size() % 4) out.push_back(0);
    };
    std::vector<std::size_t> key_at;
    for (const auto& [key, value] : options) {
        key_at.push_back(out.size());
        out.insert(out.end(), key.begin(), key.end());
        out.push_back(0);
    }
    align4();
    put32(std::uint32_t(options.size()));
    const std::size_t keys = out.size();
    for (std::size_t i = 0; i < options.size(); ++i) put32(std::uint32_t(out.size() - key_at[i]));
    // The map: offset to the keys, their width, the size, the values, a type byte per value.
    put32(std::uint32_t(out.size() - keys));
    put32(4);
    put32(std::uint32_t(options.size()));
    const std::size_t values = out.size();
    std::vector<std::uint8_t> types;
    for (const auto& [key, value] : options) {
        if (const auto* i = std::get_if<std::int32_t>(&value)) {
            put32(std::uint32_t(*i));
            types.push_back(std::uint8_t(1 << 2 | 2));  // int, 32 bits
        } else if (const auto* f = std::get_if<float>(&value)) {
            std::uint32_t bits;
            std::memcpy(&bits, f, 4);
            put32(bits);
            types.push_back(std::uint8_t(3 << 2 | 2));  // float, 32 bits
        } else {
            put32(std::get<bool>(value) ? 1u : 0u);
            types.push_back(std::uint8_t(26 << 2 | 2));  // bool
        }
    }
    out.insert(out.end(), types.begin(), types.end());
    // The root: the offset back to the map, its type (map, 32-bit entries), the root's width.
    const std::size_t root = out.size();
    out.push_back(std::uint8_t(root - values));
    out.push_back(std::uint8_t(9 << 2 | 2));
    out.push_back(1);
    return out;
}

inline std::string bytes_json(const std::vector<std::uint8_t>& b) {
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) s += (i ? ", " : "") + std::to_string(b[i]);
    return s;
}

inline std::vector<std::uint8_t> float_bytes(const std::vector<float>& v) {
    std::vector<std::uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

constexpr int kAnchors = 8, kClasses = 3;

struct Detector {
    std::string tag;
    bool regular;
    std::int32_t max_detections, classes_per_detection, per_class;
    float score_threshold, iou_threshold;
    std::int32_t classes = kClasses;  // besides the background column
    bool background = true;           // a leading background column in the scores
};

// Eight anchors in four overlapping pairs and two apart, (y, x, h, w).
inline const std::vector<float> kAnchorBoxes = {0.2f, 0.2f, 0.2f, 0.2f, 0.22f, 0.21f, 0.2f, 0.2f, 0.6f, 0.6f, 0.3f, 0.2f,
                                         0.61f, 0.6f, 0.3f, 0.22f, 0.4f, 0.8f, 0.1f, 0.1f, 0.8f, 0.3f, 0.2f, 0.3f,
                                         0.82f, 0.31f, 0.2f, 0.3f, 0.1f, 0.9f, 0.05f, 0.05f};

// Crafted inputs of one sample with equal scores: anchors 0 and 1 overlap with equal best scores;
// anchor 3 ties anchor 2 in class 2; anchor 7 is below every threshold but the lowest; the first
// column is the background.
inline const std::vector<float> kTiedBoxes = {0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 0.1f, 0.0f, 0.2f, 0.0f, 0.0f, 0.1f, 0.0f,
                                              0.1f, 0.1f, 0.0f, 0.0f, -0.5f, 0.3f, 0.2f, -0.2f, 0.0f, 0.0f, 0.0f, 0.0f,
                                              0.2f, -0.1f, 0.1f, 0.1f, 0.0f, 0.0f, -1.0f, -1.0f};
inline const std::vector<float> kTiedScores = {0.9f, 0.8f, 0.1f, 0.3f,  0.9f, 0.8f, 0.2f, 0.1f,  0.0f, 0.4f, 0.7f,
                                               0.7f, 0.0f, 0.7f, 0.6f, 0.7f,  0.5f, 0.55f, 0.55f, 0.1f, 0.2f, 0.3f,
                                               0.9f, 0.65f, 0.1f, 0.65f, 0.9f, 0.3f, 0.99f, 0.05f, 0.1f, 0.15f};

// The codes of the crafted inputs in the quantisation of detector_model's "UINT8" (boxes 0.02
// around 128, scores 1/256 from 0): the ties stay.
inline std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> tied_codes() {
    std::vector<std::uint8_t> b, c;
    for (const float v : kTiedBoxes) b.push_back(std::uint8_t(std::clamp(int(std::lround(v / 0.02f)) + 128, 0, 255)));
    for (const float v : kTiedScores) c.push_back(std::uint8_t(std::clamp(int(std::lround(v * 256.0f)), 0, 255)));
    return {b, c};
}

// A one-operator model: box encodings [1, 8, 4] and scores [1, 8, 1 + d.classes] (d.classes
// without the background column) in, the anchors a
// constant, the four outputs with the static shapes TFLite Micro needs. `codes` "UINT8" or "INT8"
// makes the inputs and the anchors quantised, as a converter writes a quantised detector.
// `logistic` (float only) puts a LOGISTIC in front of the scores, the model taking their logits;
// `scores_output` (with it) lists the logistic's scores as a fifth network output.
// `options_format` is the operator's custom_options_format byte (0, FlexBuffers, the schema's only one).
inline std::vector<std::uint8_t> detector_model(const Detector& d, const std::string& codes = "", bool logistic = false,
                                                bool scores_output = false, int options_format = 0) {
    const std::vector<std::uint8_t> options = flexbuffer_map({
        {"max_detections", d.max_detections},
        {"max_classes_per_detection", d.classes_per_detection},
        {"detections_per_class", d.per_class},
        {"nms_score_threshold", d.score_threshold},
        {"nms_iou_threshold", d.iou_threshold},
        {"num_classes", d.classes},
        {"y_scale", 10.0f},
        {"x_scale", 10.0f},
        {"h_scale", 5.0f},
        {"w_scale", 5.0f},
        {"use_regular_nms", d.regular},
    });
    const int m = d.regular ? d.max_detections : d.max_detections * d.classes_per_detection;
    const std::string ms = std::to_string(m);
    std::vector<std::uint8_t> anchors = float_bytes(kAnchorBoxes);
    std::string in_type = "FLOAT32", box_q, score_q, anchor_q;
    if (!codes.empty()) {
        const int zero = codes == "UINT8" ? 0 : -128;
        anchors.clear();
        for (const float a : kAnchorBoxes) anchors.push_back(std::uint8_t(int(a * 200.0f + 0.5f) + zero));
        in_type = codes;
        box_q = R"(, "quantization": {"scale": [0.02], "zero_point": [)" + std::to_string(zero + 128) + "]}";
        score_q = R"(, "quantization": {"scale": [0.00390625], "zero_point": [)" + std::to_string(zero) + "]}";
        anchor_q = R"(, "quantization": {"scale": [0.005], "zero_point": [)" + std::to_string(zero) + "]}";
    }
    const std::string logistic_code = logistic ? R"(, {"deprecated_builtin_code": 14, "builtin_code": "LOGISTIC"})" : "";
    const std::string row = std::to_string(d.classes + (d.background ? 1 : 0));
    const std::string logits = logistic ? R"(, {"name": "logits", "type": "FLOAT32", "shape": [1, 8, )" + row + "]}" : "";
    const std::string inputs = logistic ? "[0, 7]" : "[0, 1]";
    const std::string logistic_op = logistic ? R"({"opcode_index": 1, "inputs": [7], "outputs": [1]}, )" : "";
    return tflite_from_json(
        R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 32, "builtin_code": "CUSTOM",
              "custom_code": "TFLite_Detection_PostProcess", "version": 1})" + logistic_code + R"(],
            "buffers": [{}, {"data": [)" + bytes_json(anchors) + R"(]}],
            "subgraphs": [{"tensors": [
              {"name": "boxes_in", "type": ")" + in_type + R"(", "shape": [1, 8, 4])" + box_q + R"(},
              {"name": "scores_in", "type": ")" + in_type + R"(", "shape": [1, 8, )" + row + "]" + score_q + R"(},
              {"name": "anchors", "type": ")" + in_type + R"(", "shape": [8, 4], "buffer": 1)" + anchor_q + R"(},
              {"name": "boxes", "type": "FLOAT32", "shape": [1, )" + ms + R"(, 4]},
              {"name": "classes", "type": "FLOAT32", "shape": [1, )" + ms + R"(]},
              {"name": "scores", "type": "FLOAT32", "shape": [1, )" + ms + R"(]},
              {"name": "count", "type": "FLOAT32", "shape": [1]})" + logits + R"(],
            "inputs": )" + inputs + R"(, "outputs": [3, 4, 5, 6)" + (scores_output ? ", 1" : "") + R"(], "operators": [)" + logistic_op + R"({"opcode_index": 0, "inputs": [0, 1, 2],
              "outputs": [3, 4, 5, 6], "custom_options_format": )" + std::to_string(options_format) +
        R"(, "custom_options": [)" + bytes_json(options) + "]}]}]}");
}

}  // namespace corvane::testing_support
