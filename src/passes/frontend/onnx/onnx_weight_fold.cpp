/*
 * Evaluates a single ONNX node from input tensors already at hand and returns its output tensor,
 * leaving the graph untouched. is_foldable_constant_node tells which operators fold_constant_node
 * can take, and is to be asked first. The inputs come in the node's order with an empty optional
 * for one that is not given, and `where` opens each error message. Shape operators work out new
 * sizes and reshape the data, while casts, dequantisation and arithmetic compute new values. A
 * malformed node throws InvalidModelError, and arithmetic on operand types that are not folded
 * throws NotImplementedError.
 */
#include "passes/frontend/onnx/onnx_weight_fold.hpp"

#include <cstdint>
#include <numeric>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "utilities/dtype.hpp"

namespace corvane {

namespace {

// The pointer refers into `node` and lives no longer than it; null means the attribute is absent.
const onnx::AttributeProto* attribute(const onnx::NodeProto& node, const std::string& name) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return &a;
    return nullptr;
}

std::int64_t int_attribute(const onnx::NodeProto& node, const std::string& name, std::int64_t fallback) {
    const onnx::AttributeProto* a = attribute(node, name);
    return a ? a->i() : fallback;
}

// An absent attribute and an empty list are kept apart, because Squeeze treats them differently:
// without axes it drops every axis of size 1, with an empty list it drops none.
std::optional<std::vector<std::int64_t>> ints_attribute(const onnx::NodeProto& node, const std::string& name) {
    const onnx::AttributeProto* a = attribute(node, name);
    if (!a) return std::nullopt;
    return std::vector<std::int64_t>(a->ints().begin(), a->ints().end());
}

// An input counts as missing when the list is too short or its entry is empty. The reference
// points into `inputs`, which must outlive it.
const NdArray& required(const std::vector<std::optional<NdArray>>& inputs, std::size_t k, const std::string& where) {
    if (k >= inputs.size() || !inputs[k]) throw InvalidModelError(fmt::format("{}: input {} is missing", where, k));
    return *inputs[k];
}

// An axis in [-rank, rank) as a position.
std::int64_t axis_in(std::int64_t axis, std::int64_t rank, const std::string& where) {
    // For rank 4 the axes -4 to 3 pass, and -1 becomes 3. A scalar has rank 0, so every axis is
    // refused for it.
    if (axis < -rank || axis >= rank)
        throw InvalidModelError(fmt::format("{}: axis {} is outside a tensor of rank {}", where, axis, rank));
    return axis < 0 ? axis + rank : axis;
}

bool is_float(DType t) { return t == DType::Float32 || t == DType::Float64 || t == DType::Float16; }

// The axes of Squeeze and Unsqueeze: an attribute before opset 13, the second input after.
std::optional<std::vector<std::int64_t>> axes_of(const onnx::NodeProto& node,
                                                 const std::vector<std::optional<NdArray>>& inputs) {
    // The attribute wins if a node has both. No value at all is left to the caller to judge:
    // Squeeze accepts it, Unsqueeze does not.
    if (auto a = ints_attribute(node, "axes")) return a;
    if (inputs.size() > 1 && inputs[1]) return inputs[1]->to_int64s();
    return std::nullopt;
}

// Resolves the sizes 0 and -1 of an ONNX target shape, then checks the element count. Data of
// 2x3x4 with the shape [0, -1] copies 2 from axis 0, leaves 24 / 2 = 12 for the -1 and gives 2x12.
NdArray reshaped(const NdArray& data, const NdArray& shape, bool allow_zero, const std::string& where) {
    std::vector<std::int64_t> dims = shape.to_int64s();
    std::int64_t known = 1;
    int unknown = -1;
    for (std::size_t k = 0; k < dims.size(); ++k) {
        // A 0 copies the data's size at the same position, counted in the target shape. With
        // `allow_zero` it is a real size of 0 instead and goes into the product below.
        if (dims[k] == 0 && !allow_zero) {
            if (k >= data.shape().size())
                throw InvalidModelError(fmt::format("{}: size 0 copies axis {}, which the data {} lacks", where, k,
                                                    fmt::join(data.shape(), "x")));
            dims[k] = data.shape()[k];
        }
        // Tested after the copy above, so a copied size is counted in `known` like a written one.
        if (dims[k] == -1) {
            if (unknown >= 0) throw InvalidModelError(fmt::format("{}: the shape holds -1 twice", where));
            unknown = static_cast<int>(k);
        } else if (dims[k] < 0) {
            throw InvalidModelError(fmt::format("{}: the shape holds the size {}", where, dims[k]));
        } else {
            known *= dims[k];
        }
    }
    if (unknown >= 0) {
        // With a known product of 0 any size would fit the -1, so it has no single answer, and the
        // remainder would divide by zero.
        if (known == 0 || data.size() % known != 0)
            throw InvalidModelError(fmt::format("{}: {} values cannot take the shape [{}]", where, data.size(),
                                                fmt::join(shape.to_int64s(), ", ")));
        dims[static_cast<std::size_t>(unknown)] = data.size() / known;
    }
    // Catches a shape without -1 whose product differs from the data, such as 2x5 for 12 values.
    // The error prints the shape as the model wrote it, before 0 and -1 were filled in.
    if (shape_size(dims) != data.size())
        throw InvalidModelError(fmt::format("{}: {} values cannot take the shape [{}]", where, data.size(),
                                            fmt::join(shape.to_int64s(), ", ")));
    return data.reshape(dims);
}

// (x - zero point) * scale in the scale's type; a scale of several values runs along `axis`.
NdArray dequantised(const onnx::NodeProto& node, const std::vector<std::optional<NdArray>>& inputs,
                    const std::string& where) {
    const NdArray& x = required(inputs, 0, where);
    const NdArray& scale = required(inputs, 1, where);
    if (!is_float(scale.dtype())) throw InvalidModelError(fmt::format("{}: the scale is not a float tensor", where));
    const DType out = scale.dtype() == DType::Float16 ? DType::Float32 : scale.dtype();
    // Subtracting in double avoids wrapping in the stored integer type: a uint8 value 3 with zero
    // point 128 gives -125, not 131.
    NdArray v = x.astype(DType::Float64);
    const std::optional<NdArray> zero = inputs.size() > 2 ? inputs[2] : std::nullopt;
    // The shape the scale and zero point are given so that they broadcast against x: all ones for
    // a single scale, and the channel count at `axis` for several. For x of 8x3x5x5 with axis 1
    // and 3 scales it is 1x3x1x1.
    NdShape along(static_cast<std::size_t>(x.ndim()), 1);
    if (scale.size() > 1) {
        // The axis is read and checked only when there are several scales; a single one applies to
        // the whole tensor.
        const std::int64_t axis = axis_in(int_attribute(node, "axis", 1), x.ndim(), where);
        if (scale.ndim() != 1 || scale.size() != x.shape()[static_cast<std::size_t>(axis)])
            throw InvalidModelError(fmt::format("{}: {} scales for axis {} of size {}", where, scale.size(), axis,
                                                x.shape()[static_cast<std::size_t>(axis)]));
        along[static_cast<std::size_t>(axis)] = scale.size();
    } else {
        along.assign(static_cast<std::size_t>(x.ndim()), 1);
    }
    if (zero) {
        // Zero points are reshaped to the scales' broadcast shape, so their number must match.
        if (zero->size() != scale.size())
            throw InvalidModelError(fmt::format("{}: {} zero points for {} scales", where, zero->size(), scale.size()));
        v = np::subtract(v, zero->astype(DType::Float64).reshape(along));
    }
    // The product rounded once to the scale's type, as a float computation of it is.
    return np::multiply(v, scale.astype(DType::Float64).reshape(along)).astype(out);
}

}  // namespace

// The operators named here and the branches of fold_constant_node belong together: a name added
// here without a branch there would end in the arithmetic at its end and be computed as a
// subtraction.
bool is_foldable_constant_node(const onnx::NodeProto& node) {
    if (!OnnxModel::domain_of(node).empty() || node.output_size() != 1) return false;
    static const std::set<std::string> kFolded = {"Identity", "Cast",    "Transpose", "Reshape", "Flatten", "Squeeze",
                                                  "Unsqueeze", "DequantizeLinear", "Mul", "Div", "Add", "Sub"};
    return kFolded.contains(node.op_type());
}

NdArray fold_constant_node(const onnx::NodeProto& node, const std::vector<std::optional<NdArray>>& inputs,
                           const std::string& where) {
    const std::string& type = node.op_type();
    if (type == "Identity") return required(inputs, 0, where);
    if (type == "Cast") {
        const onnx::AttributeProto* to = attribute(node, "to");
        if (!to) throw InvalidModelError(fmt::format("{}: Cast without the attribute 'to'", where));
        return required(inputs, 0, where).astype(onnx_elem_dtype(static_cast<std::int32_t>(to->i()), where));
    }
    if (type == "Transpose") {
        const NdArray& x = required(inputs, 0, where);
        const auto perm = ints_attribute(node, "perm");
        // Without perm ONNX reverses the axes, so 2x3x4 becomes 4x3x2.
        if (!perm) return x.transpose();
        // The permutation must name as many axes as the tensor has; each entry is then
        // range-checked and made non-negative.
        if (static_cast<int>(perm->size()) != x.ndim())
            throw InvalidModelError(fmt::format("{}: perm [{}] for a tensor of rank {}", where, fmt::join(*perm, ", "),
                                                x.ndim()));
        std::vector<int> axes;
        for (std::int64_t p : *perm) axes.push_back(static_cast<int>(axis_in(p, x.ndim(), where)));
        return x.transpose(axes);
    }
    if (type == "Reshape") {
        const NdArray& x = required(inputs, 0, where);
        // Before opset 5 the shape is an attribute.
        if (const auto s = ints_attribute(node, "shape"); s && (inputs.size() < 2 || !inputs[1]))
            return reshaped(x, NdArray::from_int64s(*s, NdShape{static_cast<std::int64_t>(s->size())}, DType::Int64),
                            false, where);
        // `allowzero` defaults to 0, so a size of 0 copies from the data unless the node says
        // otherwise.
        return reshaped(x, required(inputs, 1, where), int_attribute(node, "allowzero", 0) != 0, where);
    }
    if (type == "Flatten") {
        const NdArray& x = required(inputs, 0, where);
        const std::int64_t axis = int_attribute(node, "axis", 1);
        // Flatten also allows an axis equal to the rank, which axis_in would refuse. For 2x3x4,
        // axis 0 gives 1x24, axis 2 gives 6x4 and axis 3 gives 24x1.
        const std::int64_t at = axis == x.ndim() ? axis : axis_in(axis, x.ndim(), where);
        std::int64_t rows = 1;
        for (std::int64_t k = 0; k < at; ++k) rows *= x.shape()[static_cast<std::size_t>(k)];
        return x.reshape({rows, rows == 0 ? 0 : x.size() / rows});
    }
    if (type == "Squeeze" || type == "Unsqueeze") {
        const NdArray& x = required(inputs, 0, where);
        const auto axes = axes_of(node, inputs);
        NdShape dims = x.shape();
        if (type == "Squeeze") {
            if (!axes) {
                NdShape kept;
                for (std::int64_t d : dims)
                    if (d != 1) kept.push_back(d);
                return x.reshape(kept);
            }
            // Positions are gathered in a set after negative axes are resolved, so an axis named
            // twice is dropped once.
            std::set<std::int64_t> drop;
            for (std::int64_t a : *axes) {
                const std::int64_t k = axis_in(a, x.ndim(), where);
                // Dropping an axis of another size would change the number of elements.
                if (dims[static_cast<std::size_t>(k)] != 1)
                    throw InvalidModelError(fmt::format("{}: axis {} has size {}, not 1", where, a,
                                                        dims[static_cast<std::size_t>(k)]));
                drop.insert(k);
            }
            NdShape kept;
            for (std::size_t k = 0; k < dims.size(); ++k)
                if (!drop.contains(static_cast<std::int64_t>(k))) kept.push_back(dims[k]);
            return x.reshape(kept);
        }
        if (!axes) throw InvalidModelError(fmt::format("{}: Unsqueeze without axes", where));
        // Unsqueeze axes count positions in the output, not in x. For x of 3x4 and axes [0, -1]
        // the rank is 4, the new axes are 0 and 3, and the result is 1x3x4x1.
        const std::int64_t rank = x.ndim() + static_cast<std::int64_t>(axes->size());
        std::set<std::int64_t> add;
        // Duplicates are refused after resolving, so -1 and 3 clash at rank 4. The next loop
        // depends on this: with distinct axes exactly x.ndim() positions are left to take a size
        // from `dims`, and `from` cannot run past its end.
        for (std::int64_t a : *axes)
            if (!add.insert(axis_in(a, rank, where)).second)
                throw InvalidModelError(fmt::format("{}: axis {} is named twice", where, a));
        NdShape out;
        std::size_t from = 0;
        for (std::int64_t k = 0; k < rank; ++k) out.push_back(add.contains(k) ? 1 : dims[from++]);
        return x.reshape(out);
    }
    if (type == "DequantizeLinear") return dequantised(node, inputs, where);
    // Mul, Div, Add, Sub: float operands of one type (a weight-norm g * v / |v|, a bias offset).
    const NdArray& a = required(inputs, 0, where);
    const NdArray& b = required(inputs, 1, where);
    // Integer arithmetic and mixed float types are refused rather than converted, so the result
    // has the type the operands share.
    if (!is_float(a.dtype()) || a.dtype() != b.dtype())
        throw NotImplementedError(fmt::format("{}: only float operands of one type are folded into constant weights, "
                                              "not {} and {}", where, dtype_name(a.dtype()), dtype_name(b.dtype())));
    // Called for its exception alone: shapes that do not broadcast become an InvalidModelError
    // naming the node before any arithmetic starts.
    try {
        broadcast_shapes(a.shape(), b.shape());
    } catch (const ValueError& e) {
        throw InvalidModelError(fmt::format("{}: {}", where, e.message()));
    }
    if (type == "Mul") return np::multiply(a, b);
    if (type == "Div") return np::divide(a, b);
    if (type == "Add") return np::add(a, b);
    // Reached for Sub by elimination. Operand order matters here and for Div: the first input is
    // the left one.
    return np::subtract(a, b);
}

}  // namespace corvane
