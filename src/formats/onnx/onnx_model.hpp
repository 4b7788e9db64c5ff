// A loaded ONNX model file: the parsed ModelProto, checked by this reader (not by the ONNX
// checker, which refuses newer IR versions and unsorted graphs that run fine elsewhere).
//
// Loading checks what later readers rely on: the operator sets (default domain 7 to 22; a model
// of sets 1 to 6 is rewritten into one of set 7 first, onnx_old_opsets.hpp), every
// initialiser's element type, dimensions and data size, the external data files (inside the
// model's folder only) and the value types of the graph (no sequences, maps or strings). A file
// that is no ModelProto is an InvalidModelError "<file> does not contain a valid ONNX model";
// an operator set outside the range, an unreadable or unsafe external file an OSError (a load
// error) naming the file; a tensor that contradicts itself an InvalidModelError naming it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "core/value.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

// The range of default-domain operator sets the importer reads.
inline constexpr int kOnnxMinOpset = 7;
inline constexpr int kOnnxMaxOpset = 22;
// The contributed-operator domain whose quantised operators some classes import.
inline constexpr const char* kOnnxContribDomain = "com.microsoft";
// The domain of the importer's own rewrites: a "Conv" there is a run-time-weight convolution of
// an input dilated by "input_dilations" (a transposed convolution's strides), which the default
// domain's Conv cannot state.
inline constexpr const char* kOnnxRewriteDomain = "corvane.rewrite";
// The ONNX-ML domain, and its operators the importer hands to a layer class (the others stay
// unsupported by name: Normalizer, LinearRegressor, ...).
inline constexpr const char* kOnnxMlDomain = "ai.onnx.ml";
inline bool is_onnx_ml_operator(const std::string& op_type) {
    return op_type == "TreeEnsembleRegressor" || op_type == "TreeEnsembleClassifier" || op_type == "SVMClassifier" ||
           op_type == "ArrayFeatureExtractor" || op_type == "LabelEncoder" || op_type == "Scaler" ||
           op_type == "LinearClassifier" || op_type == "SVMRegressor" || op_type == "ZipMap";
}

// A shape axis as the model states it: a size, a symbolic name, or nothing known.
struct OnnxDim {
    std::optional<std::int64_t> value;
    std::string param;  // the symbolic name when `value` is absent (may be empty: unknown)
};

// What the model says of one tensor: its element type and, when stated, its shape.
struct OnnxTensorType {
    std::int32_t elem_type = 0;
    std::optional<std::vector<OnnxDim>> shape;
};

class OnnxModel {
public:
    // Reads and checks `filename` (named in messages exactly as given). OSError when the file
    // cannot be read.
    static std::shared_ptr<OnnxModel> load(const std::string& filename);
    // Parses and checks the bytes of a model file; `folder` holds its external data files,
    // `name` stands for the file in messages.
    static std::shared_ptr<OnnxModel> from_bytes(const std::string& bytes, std::string folder, std::string name);
    // Checks a model already parsed; `folder` holds its external data files, `name` stands
    // for the file in messages.
    static std::shared_ptr<OnnxModel> from_proto(onnx::ModelProto proto, std::string folder, std::string name);

    const std::string& filename() const { return filename_; }
    const onnx::ModelProto& proto() const { return proto_; }
    onnx::ModelProto& proto() { return proto_; }
    const onnx::GraphProto& graph() const { return proto_.graph(); }

    // Domain ("" for the default one, whether the model says "" or "ai.onnx") -> version.
    const std::map<std::string, std::int64_t>& opsets() const { return opsets_; }
    // A node's domain as `opsets` keys it.
    static std::string domain_of(const onnx::NodeProto& node);

    // The values of a tensor (an initialiser, a Constant node's value, a TENSOR attribute),
    // external data read and checked. InvalidModelError naming the tensor when its data does
    // not match its type and dimensions; NotImplementedError for an element type without an
    // array form (strings, complex numbers, 8-bit and 4-bit floats).
    NdArray tensor_values(const onnx::TensorProto& tensor, const std::string& owner = {}) const;

    // The model's proto with the data of every tensor kept in external files (initialisers,
    // Constant values and tensor attributes, in subgraphs too) read into the proto, checked as
    // tensor_values checks it: a copy written elsewhere needs no file beside it.
    onnx::ModelProto with_external_data_inline() const;

    // A copy of the proto for ONNX's shape inference, which `infer` runs on. The copy borrows the
    // main graph's initialisers (most of a large model) instead of copying them: they are in the
    // copy while `infer` runs, and back in this model, the same objects, when this returns, thrown
    // or not; the copy returned has none. Nothing else may read the model meanwhile.
    onnx::ModelProto inference_copy(const std::function<void(onnx::ModelProto&)>& infer) const;

    // Tensor name -> what the graph's inputs, outputs, value_info and initialisers state.
    const std::map<std::string, OnnxTensorType>& tensor_types() const { return types_; }
    // Reads the tensor types again after the graph's value records were changed (fixed sizes).
    void rescan_types();

private:
    OnnxModel() = default;
    void check();
    std::string external_bytes(const onnx::TensorProto& tensor, std::size_t expected, const std::string& what) const;

    std::string filename_;
    std::string folder_;
    onnx::ModelProto proto_;
    std::map<std::string, std::int64_t> opsets_;
    std::map<std::string, OnnxTensorType> types_;
};

// OnnxModel::inference_copy for a proto held elsewhere: `proto` lends its main graph's initialisers.
onnx::ModelProto onnx_inference_copy(onnx::ModelProto& proto, const std::function<void(onnx::ModelProto&)>& infer);

// The array element type of an ONNX element type; NotImplementedError naming the type for one
// without an array form, InvalidModelError for an unknown number.
DType onnx_elem_dtype(std::int32_t elem_type, const std::string& what);
// "FLOAT", "STRING", ... for an element type number ("type 99" when unknown).
std::string onnx_elem_type_name(std::int32_t elem_type);

// An attribute decoded for a hook: int, double, text (a STRING), a list of int / double /
// text, an NdArray (a TENSOR). Graphs, sparse tensors and type protos are refused by name.
Value onnx_attribute_value(const onnx::AttributeProto& attribute, const OnnxModel& model, const std::string& node);

}  // namespace corvane
