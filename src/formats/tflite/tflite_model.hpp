// A loaded TFLite model file: the file's bytes, checked once, and the flatbuffer root over them.
//
// Loading runs the flatbuffers verifier over the whole file before any accessor reads it, then
// checks every index the first subgraph holds (operator codes, tensors, buffers, quantisation
// counts), so later readers can index without checking again. A file that is no TFLite flatbuffer
// is an InvalidModelError "<file> does not contain a valid tflite model" (the user's file is at
// fault, not the tool); a sound flatbuffer whose model contradicts itself is one naming the
// operator or tensor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tflite_model_generated.h"

namespace corvane {

class TfliteModel {
public:
    // Reads and checks `filename` (the name is repeated in messages exactly as given).
    // OSError when the file cannot be read.
    static std::shared_ptr<const TfliteModel> load(const std::string& filename);
    // Checks bytes already in memory; `name` stands for the file in messages.
    static std::shared_ptr<const TfliteModel> from_bytes(std::vector<std::uint8_t> bytes,
                                                         std::string name);

    const std::string& filename() const { return filename_; }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

    const tflite::Model& root() const { return *root_; }
    // Subgraph 0, the only one imported.
    const tflite::SubGraph& subgraph() const { return *subgraph_; }

    int tensor_count() const;
    int operator_count() const;
    // The tensor of subgraph 0 at `index`; InvalidModelError when out of range.
    const tflite::Tensor& tensor(int index) const;
    // Index of a tensor table of subgraph 0 (as handed out by `tensor`).
    int tensor_index(const tflite::Tensor& tensor) const;
    const tflite::Operator& op(int index) const;
    const tflite::OperatorCode& operator_code(const tflite::Operator& op) const;

    // The tensor's name; "tensor_<index>" for a tensor stored without one.
    std::string tensor_name(const tflite::Tensor& tensor) const;

    // The bytes of the buffer a tensor names: the buffer's data vector, or the byte range of the
    // file it points to. Empty for a tensor without constant data.
    std::span<const std::uint8_t> tensor_data(const tflite::Tensor& tensor) const;
    // True for a DEQUANTIZE of float16 constant weights (what the converter writes for float16
    // weights): its float32 output holds the widened values as constant data (tensor_data) and
    // the operator itself computes nothing more. True too for a float32 SUM of a stored tensor of
    // no elements, whose output is zeros.
    bool folded(int op_index) const { return folded_ops_.contains(op_index); }

    // The bytes of an operator's custom options (the vector, or the byte range of the file);
    // empty when it has none.
    std::span<const std::uint8_t> custom_options(const tflite::Operator& op) const;

private:
    TfliteModel(std::vector<std::uint8_t> bytes, std::string name);
    void check_file() const;
    void check_model();
    std::span<const std::uint8_t> file_range(std::uint64_t offset, std::uint64_t size) const;

    std::string filename_;
    std::vector<std::uint8_t> bytes_;
    const tflite::Model* root_ = nullptr;
    const tflite::SubGraph* subgraph_ = nullptr;
    std::vector<const tflite::Tensor*> tensors_;
    std::unordered_map<const tflite::Tensor*, int> tensor_indices_;
    void fold_float16_weights();
    void fold_empty_sums();
    // Float32 bytes of the outputs of folded DEQUANTIZE operators, by tensor.
    std::unordered_map<const tflite::Tensor*, std::vector<std::uint8_t>> folded_data_;
    std::set<int> folded_ops_;
};

using TfliteModelPtr = std::shared_ptr<const TfliteModel>;

// The message of a file that is no TFLite model.
std::string invalid_tflite_file_message(const std::string& filename);

}  // namespace corvane
