/*
 * Replaces float initialisers of an ONNX export with integer codes and a DequantizeLinear node
 * where the codes give the same values back. write_quantised_parameters gathers a layer's usable
 * formats and the integer codes its parameter records hold, then tries the float tensors against
 * the formats. codes_of prepares the scales and zero points and finds the axis; encode computes
 * the codes and checks each one by decoding it again. The node outputs the tensor's old name, so
 * its consumers need no change.
 */
#include "passes/backend/c_writers/onnx_quantised_parameters.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "irs/objects/ai_format.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// scales and zeros have equal length: one entry when axis is empty, otherwise one per slice of
// that axis. values follows the tensor's element order, zero point included.
struct Codes {
    std::int32_t type = 0;  // onnx::TensorProto element type of the codes
    std::vector<std::int64_t> values;
    std::vector<float> scales;
    std::vector<std::int64_t> zeros;
    std::optional<std::int64_t> axis;  // per-channel: the axis the scales run along
};

// The element type a format's codes are written in, or none when DequantizeLinear (opset 13)
// takes no such codes.
std::optional<std::int32_t> code_type(const AIFormat& f) {
    if (!f.get_scale() || f.get_scale()->empty() || !f.get_zero() || f.get_zero()->empty()) return std::nullopt;
    if (f.get_bit_size() == 8 && (f.is_signed() || f.is_unsigned()))
        return f.is_signed() ? onnx::TensorProto::INT8 : onnx::TensorProto::UINT8;
    if (f.get_bit_size() == 32 && f.is_signed()) return onnx::TensorProto::INT32;
    return std::nullopt;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// The codes whose DequantizeLinear gives `real` exactly (ONNX Runtime's float((q - zero)) * scale
// in float32), slice k along `axis` with scale k; none when some value has no such code.
std::optional<Codes> encode(const std::vector<float>& real, const std::vector<std::int64_t>& dims,
                            std::optional<std::int64_t> axis, const std::vector<float>& scales,
                            const std::vector<std::int64_t>& zeros, std::int32_t type) {
    const std::int64_t lo = type == onnx::TensorProto::INT8    ? -128
                            : type == onnx::TensorProto::UINT8 ? 0
                                                               : std::numeric_limits<std::int32_t>::min();
    const std::int64_t hi = type == onnx::TensorProto::INT8    ? 127
                            : type == onnx::TensorProto::UINT8 ? 255
                                                               : std::numeric_limits<std::int32_t>::max();
    // inner is the distance between neighbours along the axis. With dims {2, 3, 4} and axis 1 it
    // is 4, so element 17 lies in slice 17 / 4 % 3 = 1 and uses scale 1.
    std::int64_t inner = 1;
    if (axis)
        for (std::size_t d = static_cast<std::size_t>(*axis) + 1; d < dims.size(); ++d) inner *= dims[d];
    Codes c{type, {}, scales, zeros, axis};
    c.values.reserve(real.size());
    for (std::size_t i = 0; i < real.size(); ++i) {
        const std::size_t k = axis ? static_cast<std::size_t>((static_cast<std::int64_t>(i) / inner) % dims[*axis]) : 0;
        const float s = scales[k];
        // Written as !(s > 0) so that a NaN scale is refused along with zero and negative ones.
        if (!(s > 0.0f) || !std::isfinite(real[i])) return std::nullopt;
        // Scale 0.5, zero point 3 and value -1.0 give -2 + 3 = code 1, and decoding below gives (1
        // - 3) * 0.5 = -1.0 again.
        const double q = std::nearbyint(static_cast<double>(real[i]) / static_cast<double>(s)) + static_cast<double>(zeros[k]);
        // Tested while still a double: casting a double beyond the range of int64 is undefined.
        if (q < static_cast<double>(lo) || q > static_cast<double>(hi)) return std::nullopt;
        const auto code = static_cast<std::int64_t>(q);
        const float back = static_cast<float>(static_cast<std::int32_t>(code - zeros[k])) * s;
        // -0.0 decodes to 0.0 and is let through by the second test; every other value must match
        // in each bit.
        if (!same_bits(back, real[i]) && !(back == 0.0f && real[i] == 0.0f)) return std::nullopt;
        c.values.push_back(code);
    }
    return c;
}

// None when the format has no usable code type, has a float zero point, or has a number of zero
// points that is neither one nor the number of scales.
std::optional<Codes> codes_of(const onnx::TensorProto& t, const AIFormat& f) {
    const auto type = code_type(f);
    if (!type) return std::nullopt;
    std::vector<float> scales;
    for (double s : *f.get_scale()) scales.push_back(static_cast<float>(s));
    std::vector<std::int64_t> zeros;
    for (const AIZeroPoint& z : *f.get_zero()) {
        if (z.is_float()) return std::nullopt;
        zeros.push_back(z.as_int());
    }
    if (zeros.size() != 1 && zeros.size() != scales.size()) return std::nullopt;
    if (zeros.size() == 1) zeros.resize(scales.size(), zeros.front());
    const std::vector<float> real = onnx_tensor_floats(t);
    std::vector<std::int64_t> dims(t.dims().begin(), t.dims().end());
    // Slices that all share one scale and zero point need no axis and collapse into a single pair;
    // a lone scale lands here as well.
    bool uniform = true;
    for (std::size_t k = 1; k < scales.size(); ++k)
        uniform = uniform && same_bits(scales[k], scales[0]) && zeros[k] == zeros[0];
    if (uniform) return encode(real, dims, std::nullopt, {scales[0]}, {zeros[0]}, *type);
    // Each dimension as long as the scale list is a candidate, and the first that encodes every
    // value wins. For dims {8, 8} and 8 differing scales, axis 0 is tried before axis 1.
    for (std::size_t a = 0; a < dims.size(); ++a)
        if (dims[a] == static_cast<std::int64_t>(scales.size()))
            if (auto c = encode(real, dims, static_cast<std::int64_t>(a), scales, zeros, *type)) return c;
    return std::nullopt;
}

}  // namespace

std::vector<float> onnx_tensor_floats(const onnx::TensorProto& t) {
    std::vector<float> v;
    if (t.has_raw_data()) {
        // The division drops a trailing partial float; memcpy is used because the bytes of a
        // string need not be aligned for float.
        v.resize(t.raw_data().size() / sizeof(float));
        std::memcpy(v.data(), t.raw_data().data(), v.size() * sizeof(float));
    } else {
        v.assign(t.float_data().begin(), t.float_data().end());
    }
    return v;
}

void write_quantised_parameters(const AILayer& layer, OnnxTensorNode& records) {
    std::vector<AIFormatPtr> formats;
    for (const auto& [key, f] : layer.get_formats(""))
        if (f && key.rfind("in_", 0) != 0 && key.rfind("out_", 0) != 0 && code_type(*f)) formats.push_back(f);
    if (formats.empty()) return;
    // The codes each integer parameter record holds, sorted: a tensor is written as codes only
    // when they are those of one of the records (in any axis order the layer wrote it in).
    std::vector<std::pair<int, std::vector<std::int64_t>>> held;
    for (const ValueMapPtr& p : layer.get_params()) {
        if (!p || !p->contains("values") || !p->at("values").is_array()) continue;
        const NdArrayPtr& v = p->at("values").as_array();
        if (!v || v->dtype() == DType::Float32 || v->dtype() == DType::Float64) continue;
        std::vector<std::int64_t> codes;
        codes.reserve(static_cast<std::size_t>(v->size()));
        for (double x : v->to_doubles()) codes.push_back(static_cast<std::int64_t>(x));
        std::sort(codes.begin(), codes.end());
        held.emplace_back(static_cast<int>(8 * v->itemsize()), std::move(codes));
    }
    // Of the record's own width too: a bias of zeros is 8-bit codes of the weights' scales as well.
    auto held_codes = [&](const Codes& c) {
        std::vector<std::int64_t> sorted = c.values;
        std::sort(sorted.begin(), sorted.end());
        const int bits = c.type == onnx::TensorProto::INT32 ? 32 : 8;
        return std::find(held.begin(), held.end(), std::make_pair(bits, sorted)) != held.end();
    };
    std::vector<onnx::NodeProto> dequantise;
    // Scales and zero points wait here: pushing them into records.initializers inside the loop
    // could reallocate it and invalidate t.
    std::vector<onnx::TensorProto> added;
    for (onnx::TensorProto& t : records.initializers) {
        if (t.data_type() != onnx::TensorProto::FLOAT) continue;
        std::optional<Codes> codes;
        // codes is overwritten on each turn, so after the loop it may hold the last format's
        // attempt without having passed held_codes; hence the second test below.
        for (const AIFormatPtr& f : formats)
            if ((codes = codes_of(t, *f)) && held_codes(*codes)) break;
        if (!codes || !held_codes(*codes)) continue;
        // The node outputs this name while the code tensor gets a new one, since two producers of
        // one name would make the graph invalid.
        const std::string name = t.name();
        onnx::TensorProto q;
        q.set_name(name + "_quantized");
        q.set_data_type(codes->type);
        for (std::int64_t d : t.dims()) q.add_dims(d);
        std::string raw;
        if (codes->type == onnx::TensorProto::INT32) {
            raw.resize(codes->values.size() * 4);
            for (std::size_t i = 0; i < codes->values.size(); ++i) {
                const auto v = static_cast<std::int32_t>(codes->values[i]);
                std::memcpy(raw.data() + 4 * i, &v, 4);
            }
        } else {
            raw.resize(codes->values.size());
            // A uint8 code such as 200 becomes the byte 0xC8 whether char is signed or not.
            for (std::size_t i = 0; i < codes->values.size(); ++i) raw[i] = static_cast<char>(codes->values[i]);
        }
        q.set_raw_data(std::move(raw));
        onnx::TensorProto s;
        s.set_name(name + "_scale");
        s.set_data_type(onnx::TensorProto::FLOAT);
        onnx::TensorProto z;
        z.set_name(name + "_zero");
        z.set_data_type(codes->type);
        // Without an axis both stay without dimensions and so are scalars, the per-tensor form of
        // DequantizeLinear.
        if (codes->axis) {
            s.add_dims(static_cast<std::int64_t>(codes->scales.size()));
            z.add_dims(static_cast<std::int64_t>(codes->zeros.size()));
        }
        for (float v : codes->scales) s.add_float_data(v);
        for (std::int64_t v : codes->zeros) z.add_int32_data(static_cast<std::int32_t>(v));
        onnx::NodeProto node = onnx_node("DequantizeLinear", {q.name(), s.name(), z.name()}, {name}, name + "_dequantize");
        if (codes->axis) add_onnx_attribute(node, "axis", *codes->axis);
        dequantise.push_back(std::move(node));
        t = std::move(q);
        added.push_back(std::move(s));
        added.push_back(std::move(z));
    }
    for (onnx::TensorProto& t : added) records.initializers.push_back(std::move(t));
    // ONNX wants nodes in topological order, so these go ahead of the nodes that consume their
    // outputs.
    records.nodes.insert(records.nodes.begin(), dequantise.begin(), dequantise.end());
}

}  // namespace corvane
