// The constant data of a TFLite model as the generated code holds it: the per-tensor int8
// weights of a dense layer grouped as its kernel reads them, every other tensor as it stands.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "rt_reference.hpp"
#include "tflite_min_reader.hpp"

namespace rtref {

class ModelData {
public:
    explicit ModelData(const tflmin::Model& m) : m_(m) {}
    const std::vector<std::uint8_t>& of(int k) const {
        const auto it = grouped_.find(k);
        return it != grouped_.end() ? it->second : m_.data(k);
    }
    // Tensor k holds the weights of a dense layer with n_in inputs.
    void group_dense_weights(int k, std::size_t n_in) {
        const auto& t = m_.tensors.at(k);
        if (t.type != tflmin::INT8 || t.scale.size() > 1 || grouped_.count(k)) return;
        const auto& raw = m_.data(k);
        grouped_[k] = grouped_dense_rows(raw, raw.size() / n_in, n_in);
    }

private:
    const tflmin::Model& m_;
    std::map<int, std::vector<std::uint8_t>> grouped_;
};

}  // namespace rtref
