/*
 * Turns tensors of a loaded model into the shapes, arrays and formats the importer works with.
 * Constant data takes one path, read_array: it fetches the bytes, checks them against type and
 * shape, unpacks int4, then either hands back the stored codes or converts them to float32 with
 * the tensor's scales and zero points. The two public array readers differ only in whether that
 * conversion is forced. Formats come from TfliteHelper under the same env._USE_TF_FORMATS switch,
 * so arrays and formats must be read with the same context to agree.
 */
#include "formats/tflite/tflite_extract.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "utilities/dtype.hpp"
#include "utilities/py_format.hpp"
#include "utilities/quantization.hpp"

namespace corvane {

namespace {

std::string shape_text(const std::vector<std::int64_t>& shape) { return py::tuple_repr(shape); }

// (value - zero point) * scale in float32, channel c of axis `axis` taking scale c.
NdArray dequantize_per_channel(const NdArray& values, const TfliteQuantization& q) {
    // The codes become float32 before the subtraction, so an unsigned code below its zero point
    // gives a negative value instead of wrapping. The axis must lie inside the shape, with one
    // scale and one zero point for each channel along it.
    NdArray out = values.astype(DType::Float32);
    auto v = out.view<float>();
    const auto& shape = out.shape();
    const int axis = q.quantized_dimension;
    std::int64_t inner = 1;
    for (std::size_t k = static_cast<std::size_t>(axis) + 1; k < shape.size(); ++k) inner *= shape[k];
    const std::int64_t channels = shape[static_cast<std::size_t>(axis)];
    // Walks the flat row-major data and recovers the channel from the position. For shape (2, 3,
    // 4) and axis 1, inner is 4 and channels 3: element 17 gives 17 / 4 = 4, and 4 % 3 = 1, so it
    // takes scale 1.
    for (std::int64_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<std::size_t>((i / inner) % channels);
        const float s = static_cast<float>(q.scales[c]);
        const float z = static_cast<float>(q.zero_points[c]);
        v[static_cast<std::size_t>(i)] = (v[static_cast<std::size_t>(i)] - z) * s;
    }
    return out;
}

}  // namespace

std::vector<const tflite::Tensor*> extract_tensors(const TfliteModel& model,
                                                   std::span<const std::int32_t> tensor_indices) {
    std::vector<const tflite::Tensor*> out;
    out.reserve(tensor_indices.size());
    // Only -1 stands for an absent slot here; any other index goes to model.tensor, which does the
    // range check.
    for (std::int32_t idx : tensor_indices) out.push_back(idx == -1 ? nullptr : &model.tensor(idx));
    return out;
}

std::vector<const tflite::Tensor*> extract_tensors(const TfliteModel& model,
                                                   const flatbuffers::Vector<std::int32_t>* tensor_indices) {
    // An operator without the index vector has no slots, which gives an empty list.
    if (!tensor_indices) return {};
    return extract_tensors(model, std::span<const std::int32_t>(tensor_indices->data(), tensor_indices->size()));
}

const tflite::Tensor* extract_input_tensor(const TfliteModel& model, const tflite::Operator& op, std::size_t position) {
    const auto* inputs = op.inputs();
    // The tests run in this order because the size needs a vector and Get needs a position inside
    // it. Unlike extract_tensors, any negative index counts as an empty slot.
    if (!inputs || position >= inputs->size() || inputs->Get(static_cast<flatbuffers::uoffset_t>(position)) < 0)
        return nullptr;
    return &model.tensor(inputs->Get(static_cast<flatbuffers::uoffset_t>(position)));
}

std::optional<std::vector<std::int64_t>> extract_shape(const tflite::Tensor& tensor) {
    // The shape vector is optional: TFLite and TFLite Micro read a tensor without one as a scalar.
    const auto* shape = tensor.shape();
    if (!shape) return std::vector<std::int64_t>{};
    std::vector<std::int64_t> out(shape->begin(), shape->end());
    // One zero dimension is enough to give nullopt, so callers can tell a tensor without elements
    // from a scalar, whose shape is empty but present. Negative dimensions pass through unchanged.
    for (auto d : out)
        if (d == 0) return std::nullopt;
    return out;
}

namespace {

std::optional<NdArray> read_array(const TfliteHelper& helper, const Context& context, const TfliteModel& model,
                                  const tflite::Tensor& tensor, bool dequantize) {
    const std::span<const std::uint8_t> data = model.tensor_data(tensor);
    // Leaves before the type is looked up, so a tensor without constant data never fails here over
    // an element type the helper does not list.
    if (data.empty()) return std::nullopt;

    // A uint8 tensor is read as uint8 whatever its quantisation record holds: its format and
    // zero point are unsigned, so reading the bytes as int8 would shift every code above 127.
    const std::string type_name = helper.get_dtype(tensor);

    // The shape the data is laid out in: a missing shape vector gives a scalar.
    std::vector<std::int64_t> shape;
    if (const auto* s = tensor.shape()) shape.assign(s->begin(), s->end());
    const std::string name = model.tensor_name(tensor);
    // Elements the shape needs, bounded by what the buffer can hold so nothing overflows.
    const std::uint64_t capacity = static_cast<std::uint64_t>(data.size()) * 2;
    // Starting at 1 makes a scalar need one element.
    std::uint64_t count = 1;
    for (auto d : shape) {
        // Tested before the cast below, which would turn a negative dimension into a huge unsigned
        // one.
        if (d < 0) {
            throw InvalidModelError(fmt::format("Constant tensor '{}' has the shape {} with a negative dimension",
                                                name, shape_text(shape)));
        }
        // Once the count passes capacity it stops growing, which is enough to reject it later.
        // With 10 bytes the capacity is 20 (int4 packs two codes into a byte): shape (1000, 1000)
        // stops at 1000. A zero dimension still resets the count to 0, wherever it stands.
        count = d == 0 ? 0 : (count > capacity ? count : count * static_cast<std::uint64_t>(d));
    }
    // A shape of no elements over a buffer that holds some: the two disagree on what the tensor is.
    if (count == 0 && !shape.empty())
        throw InvalidModelError(fmt::format("Constant tensor '{}' of shape {} holds no elements, but its buffer holds {} bytes",
                                            name, shape_text(shape), data.size()));
    const bool int4 = type_name == "int4";
    // Unpacked int4 codes take a whole byte each, hence int8. The dereference relies on
    // dtype_from_name knowing every other name get_dtype can return.
    const DType dtype = int4 ? DType::Int8 : *dtype_from_name(type_name);
    // Int4 rounds up to whole bytes: shape (3, 5) has 15 codes and needs 8 bytes.
    const std::uint64_t needed = int4 ? (count + 1) / 2 : count * dtype_itemsize(dtype);
    // The count is compared as well as the bytes, since it may have stopped short of the true
    // product. A buffer longer than needed is accepted, and its tail is not read.
    if (count > capacity || needed > data.size()) {
        throw InvalidModelError(fmt::format("Constant tensor '{}' of shape {} and type {} needs more than the {} bytes its buffer holds",
                                            name, shape_text(shape), type_name, data.size()));
    }

    NdArray array;
    if (int4) {
        NdArray packed = NdArray::from_bytes(DType::UInt8, {static_cast<std::int64_t>(needed)}, data.data(), needed);
        NdArray unpacked = quantization::unpack_int4_to_int8(packed);
        // An odd count leaves the high nibble of the last byte unused.
        array = unpacked.slice(0, 0, static_cast<std::int64_t>(count)).reshape(shape);
    } else {
        array = NdArray::from_bytes(dtype, shape, data.data(), needed);
    }

    // Stored codes go out as they are only when the caller did not force float and the run keeps
    // TFLite formats; otherwise the quantisation record decides.
    if (!dequantize && use_tf_formats(context)) return array;
    const auto q = _get_quantization(tensor);
    if (!q || q->zero_points.empty()) return array;
    // Several scales mean one per channel. With a single scale the whole tensor shares it, and
    // both front() calls below have an element: a record always has a scale, and empty zero points
    // have already returned.
    if (q->scales.size() > 1) return dequantize_per_channel(array, *q);
    return quantization::dequantize(array, q->scales.front(), static_cast<double>(q->zero_points.front()));
}

}  // namespace

std::optional<NdArray> extract_array(const TfliteHelper& helper, const Context& context,
                                     const TfliteModel& model, const tflite::Tensor& tensor) {
    return read_array(helper, context, model, tensor, false);
}

std::optional<NdArray> extract_dequantized_array(const TfliteHelper& helper, const Context& context,
                                                 const TfliteModel& model, const tflite::Tensor& tensor) {
    return read_array(helper, context, model, tensor, true);
}

AIFormatPtr get_tflite_param_format(const tflite::Tensor* weight_tensor, const TfliteHelper& tflite_helper,
                                    const Context& context) {
    // A null weight tensor gives a null format.
    return tflite_helper.to_ir_format(context, weight_tensor);
}

AIFormatPtr get_tflite_bias_format(const tflite::Tensor* bias_tensor, const TfliteHelper& tflite_helper,
                                   const Context& context, Logger* logger, const std::string& what) {
    AIFormatPtr format = tflite_helper.to_ir_format(context, bias_tensor);
    if (!format || !bias_tensor) return format;
    if (bias_tensor->type() != tflite::TensorType::INT32 && bias_tensor->type() != tflite::TensorType::INT64)
        return format;
    // Only an integer format keeps the zero point (a float run dequantises the bias instead).
    const std::optional<std::vector<AIZeroPoint>> zeros = format->get_zero();
    const auto q = _get_quantization(*bias_tensor);
    // Nothing needs replacing when the format carries no zero points or they are all 0, an empty
    // list included. The record is required too, because the new format is rebuilt from its
    // scales.
    if (!q || !zeros || std::all_of(zeros->begin(), zeros->end(), [](const AIZeroPoint& z) { return z.as_int() == 0; }))
        return format;
    if (logger)
        logger->warning(fmt::format("Warning: {} has a nonzero zero point, which the integer kernels do not read: "
                                    "taken as 0",
                                    what));
    // The shared format is const, so a new one replaces it with the same type, scales and
    // quantiser. The number of zero points is kept to match per-channel scales: {0, 4, 0} becomes
    // {0, 0, 0}.
    return std::make_shared<const AIFormat>(AIFormat::build_from_numpy(
        tflite_helper.get_dtype(*bias_tensor), q->scales, std::vector<AIZeroPoint>(q->zero_points.size(), AIZeroPoint(0)),
        q->quantizer_type));
}

}  // namespace corvane
