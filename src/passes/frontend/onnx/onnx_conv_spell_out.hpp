// A float ONNX Conv whose weights (or bias) are known only at run time (a graph input, or computed
// from one) is rewritten before the walk. With weights of one or two spatial axes it stays one node
// for the kernel that reads its weights from a tensor (computed weights, and those of one spatial
// axis, flattened to (1, count); one spatial axis runs as two, the second of size one; any group),
// unless two-axis weights come from a producer whose layout the kernel cannot tell: that one is
// spelt out in operators that take activations: the data input padded once, then per filter tap
// a strided Slice of it and of the weights, a MatMul and an Add into the running sum, the bias
// added last and the sum reshaped to the node's output; the memory planner keeps the weights live
// until their last tap ran. A float ConvTranspose with run-time weights (one or two spatial axes,
// any group, opset 10 and above) becomes such a kernel Conv with the weights' channels swapped and
// taps reversed: a strided one a Conv of the rewrite domain that reads its input dilated by the
// strides (kOnnxRewriteDomain), so that no zero-filled copy of the input is made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace onnx {
class GraphProto;
class ModelProto;
class NodeProto;
class TypeProto;
}

namespace corvane {

class OnnxModel;
struct OnnxTensorType;

// What the model states of a tensor, else what shape inference on a copy of it finds (tensors
// computed from a graph input are often not typed in the file); the copy is made once, at the
// first tensor the model leaves unsized.
class OnnxTensorTypes {
public:
    explicit OnnxTensorTypes(const OnnxModel& model);
    ~OnnxTensorTypes();
    OnnxTensorTypes(const OnnxTensorTypes&) = delete;
    OnnxTensorTypes& operator=(const OnnxTensorTypes&) = delete;
    // Every size, or nothing when one is unknown.
    std::optional<std::vector<std::int64_t>> dims(const std::string& tensor);
    // The ONNX element type, 0 when unknown.
    std::int32_t elem_type(const std::string& tensor);

private:
    const OnnxTensorType* stated(const std::string& tensor) const;
    const onnx::TypeProto* inferred(const std::string& tensor);

    const OnnxModel& model_;
    std::unique_ptr<onnx::ModelProto> inferred_;
    // Tensor name -> its first typed record in the inferred copy (inputs, value_info, outputs).
    std::unordered_map<std::string, const onnx::TypeProto*> inferred_types_;
};

// Rewrites every such Conv of the default domain in place (types rescanned when one changed).
// NotImplementedError naming the file and node for a form not built: non-float tensors, a group
// other than 1 with a run-time bias alone or with spelt-out weights, other than one or two spatial
// axes, an unknown shape, a strided or multi-tap filter below opset 10; for ConvTranspose an opset
// below 10.
void spell_out_input_weight_convolutions(OnnxModel& model);

// Tensors computed from a graph input (not an initialiser): known only at run time.
std::set<std::string> onnx_run_time_tensors(const onnx::GraphProto& g);
// Every name the graph uses: initialisers, inputs, value records, nodes and their outputs.
std::set<std::string> onnx_graph_names(const onnx::GraphProto& g);
// `base`, else `base_1`, `base_2`, ...: the first not in `names`, which then holds it.
std::string onnx_fresh_name(std::set<std::string>& names, const std::string& base);
// Sets a node made by a spell-out: type `op`, reading `inputs`, named fresh after `base`, giving
// `output` (a fresh tensor named after `base` when empty); returns `n`.
onnx::NodeProto* onnx_make_node(onnx::NodeProto* n, std::set<std::string>& names, const std::string& op,
                                const std::vector<std::string>& inputs, const std::string& base,
                                const std::string& output = {});

}  // namespace corvane
