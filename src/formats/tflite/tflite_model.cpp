/*
 * Reads a model into one byte buffer, proves it sound and hands out typed views that point into
 * that buffer. Loading from disk and from memory both run the same fixed steps: header and
 * flatbuffer verification, the root pointer, the index checks that also build the tensor tables,
 * then two folding passes. The order matters, because the checks read through the verified root
 * and the folds index without repeating what the checks proved. A fold stores computed bytes under
 * the output tensor and notes the operator's index, and data lookups try those bytes before the
 * stored buffers. Spans and table references point into memory the model owns, so they must not
 * outlive it.
 */
#include "formats/tflite/tflite_model.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

namespace {

// Bytes 1 to 7 of a TFLite file: the high bytes of a root offset below 256, then "TFL3".
constexpr std::array<std::uint8_t, 7> kHeaderTail = {0x00, 0x00, 0x00, 0x54, 0x46, 0x4C, 0x33};

// Data stored outside the flatbuffer is marked by an offset above 1.
bool is_external(std::uint64_t offset) { return offset > 1; }

// A flatbuffer accessor gives null for a vector the file leaves out, so an absent vector counts as
// an empty one and loops over it simply do not run.
template <class V>
std::uint32_t length(const V* v) {
    return v ? v->size() : 0;
}

// Names end up in JSON reports and generated C comments: they must be well-formed UTF-8.
bool is_utf8(const flatbuffers::String* s) {
    // An absent name is accepted here; tensor_name later supplies a substitute.
    if (!s) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(s->data());
    const auto* end = p + s->size();
    while (p < end) {
        // The lead byte tells how many continuation bytes follow and gives the top bits of the
        // code point. For E2 82 AC: extra is 2 and cp starts at 2, then becomes 0x82, then 0x20AC,
        // which is above the 0x800 minimum for three bytes.
        const unsigned c = *p;
        int extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07;
        } else {
            // Reached by a continuation byte (0x80 to 0xBF) where a lead byte is due, and by 0xF8
            // and above.
            return false;
        }
        // The distance to the end includes the lead byte, so a sequence needs extra + 1 bytes.
        // This test must come before the loop, which reads up to p[extra].
        if (end - p <= extra) return false;
        for (int k = 1; k <= extra; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // Refuses code points written in more bytes than they need (C0 80 decodes to 0, below the
        // two-byte minimum 0x80), values past the Unicode range, and surrogate halves.
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

}  // namespace

std::string invalid_tflite_file_message(const std::string& filename) {
    return fmt::format("{} does not contain a valid tflite model", filename);
}

// Only stores its arguments: root_ and subgraph_ stay null until from_bytes has run the later
// steps, so no accessor may be used before then.
TfliteModel::TfliteModel(std::vector<std::uint8_t> bytes, std::string name)
    : filename_(std::move(name)), bytes_(std::move(bytes)) {}

std::shared_ptr<const TfliteModel> TfliteModel::load(const std::string& filename) {
    std::ifstream in(filename, std::ios::binary);
    if (!in) {
        throw OSError(fmt::format("[Errno {}] {}: '{}'", errno, std::strerror(errno), filename));
    }
    // Sized before it is read: a file past what a flatbuffer can address is refused unread,
    // and the rest is read into one buffer of its size.
    in.seekg(0, std::ios::end);
    // tellg gives -1 on failure, which the size < 0 test below turns into an OSError.
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0 || !in) throw OSError(fmt::format("Cannot read '{}'", filename));
    // The cast to unsigned is sound only after the negative size was refused above.
    if (static_cast<std::uint64_t>(size) >= FLATBUFFERS_MAX_BUFFER_SIZE)
        throw InvalidModelError(fmt::format("{}: the file holds {} bytes, more than the {} bytes a TFLite model can hold",
                                            invalid_tflite_file_message(filename), size,
                                            FLATBUFFERS_MAX_BUFFER_SIZE - 1));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    // A file that turns out shorter than measured fails the read. An empty file passes with zero
    // bytes and is refused by check_file as too short for a header.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size) || in.gcount() != size)
        throw OSError(fmt::format("Cannot read '{}'", filename));
    return from_bytes(std::move(bytes), filename);
}

std::shared_ptr<const TfliteModel> TfliteModel::from_bytes(std::vector<std::uint8_t> bytes,
                                                           std::string name) {
    // The constructor is private, so std::make_shared cannot call it. The object is built
    // non-const for the steps below to fill, and leaves as a pointer to const.
    std::shared_ptr<TfliteModel> model(new TfliteModel(std::move(bytes), std::move(name)));
    model->check_file();
    // Taken from the member's bytes, as the parameter has been moved from. GetModel only follows
    // the root offset and checks nothing, so check_file must have passed first.
    model->root_ = tflite::GetModel(model->bytes_.data());
    model->check_model();
    model->fold_float16_weights();
    model->fold_empty_sums();
    return model;
}

void TfliteModel::check_file() const {
    // Eight bytes are the root offset and the file identifier, four each. The comparison starts at
    // byte 1 because byte 0, the low byte of the offset, differs between files: 1C 00 00 00 54 46
    // 4C 33 passes.
    const bool header_ok = bytes_.size() >= 8 &&
                           std::equal(kHeaderTail.begin(), kHeaderTail.end(), bytes_.begin() + 1);
    // The upper limit is tested here as well because bytes given straight to from_bytes never went
    // through load.
    if (!header_ok || bytes_.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) {
        throw InvalidModelError(invalid_tflite_file_message(filename_));
    }
    flatbuffers::Verifier verifier(bytes_.data(), bytes_.size());
    // The verifier proves that the tables, vectors and strings lie inside the buffer. It knows
    // nothing of what an index means, which is left to check_model.
    if (!tflite::VerifyModelBuffer(verifier)) throw InvalidModelError(invalid_tflite_file_message(filename_));
}

std::span<const std::uint8_t> TfliteModel::file_range(std::uint64_t offset, std::uint64_t size) const {
    // Written as a subtraction so that a huge offset plus size cannot wrap round. With 100 bytes,
    // offset 90 and size 20, 20 exceeds the remaining 10 and the result is empty. Callers detect a
    // refusal by comparing the span's size with the size they asked for.
    if (offset > bytes_.size() || size > bytes_.size() - offset) return {};
    return {bytes_.data() + offset, static_cast<std::size_t>(size)};
}

namespace {

// Bits of one element of a TFLite type (strings and handles count a byte each: their size is not
// the shape's).
unsigned element_bits(tflite::TensorType type) {
    switch (type) {
        // Sizes are counted in bits for the sake of this type, whose elements are smaller than a
        // byte.
        case tflite::TensorType::INT4: return 4;
        case tflite::TensorType::FLOAT16:
        case tflite::TensorType::BFLOAT16:
        case tflite::TensorType::INT16:
        case tflite::TensorType::UINT16: return 16;
        case tflite::TensorType::FLOAT32:
        case tflite::TensorType::INT32:
        case tflite::TensorType::UINT32: return 32;
        case tflite::TensorType::INT64:
        case tflite::TensorType::UINT64:
        case tflite::TensorType::FLOAT64:
        case tflite::TensorType::COMPLEX64: return 64;
        case tflite::TensorType::COMPLEX128: return 128;
        // Also covers the one-byte types such as INT8, UINT8 and BOOL, and any type code not named
        // above.
        default: return 8;
    }
}

// Sizes in the generated code and the run-time library are 32-bit (ai_size) on every core: a
// tensor of more bytes cannot be addressed, and its sizes would wrap in every figure after.
constexpr std::uint64_t kMaxTensorBytes = 0xFFFFFFFFull;

// Refuses a tensor whose bytes, by its shape, pass what the target can address (a dimension of
// zero makes it empty; negative ones, dynamic sizes, are left to the readers that check them).
void check_tensor_size(const tflite::Tensor& t, const std::string& name) {
    std::vector<std::int64_t> shape;
    if (t.shape()) shape.assign(t.shape()->begin(), t.shape()->end());
    // Starts as the width of one element and is multiplied by each positive dimension, so a scalar
    // keeps just its element's width.
    std::uint64_t bits = element_bits(t.type());
    bool overflow = false;
    for (const std::int64_t d : shape) {
        if (d == 0) return;
        // An overflow is only noted, not thrown, because a later zero dimension still makes the
        // tensor empty and acceptable. Float32 of shape [65536, 65536, 65536, 65536] would need
        // 2^69 bits and sets the flag at the last dimension.
        if (d > 0 && __builtin_mul_overflow(bits, static_cast<std::uint64_t>(d), &bits)) overflow = true;
    }
    // Rounds up to whole bytes without adding 7 first, which could wrap. Three INT4 elements are
    // 12 bits: 1 + 1 = 2 bytes.
    const std::uint64_t bytes = bits / 8 + (bits % 8 != 0);
    // The limit is inclusive. Float32 of shape [1024, 1024, 1024] needs 4294967296 bytes, one too
    // many.
    if (!overflow && bytes <= kMaxTensorBytes) return;
    // After an overflow bits holds a wrapped value, so the message gives a bound instead: 2^64
    // bits are 2^61 bytes.
    throw InvalidModelError(fmt::format(
        "Tensor '{}' of shape {} needs {} bytes, past the 4 GiB (4294967295 bytes) that the target's 32-bit sizes "
        "address",
        name, py::tuple_repr(shape), overflow ? std::string("more than 2^61") : std::to_string(bytes)));
}

}  // namespace

// Fills subgraph_, tensors_ and tensor_indices_ while checking, so it must run before either fold
// and before the accessors that read them. The first contradiction found throws.
void TfliteModel::check_model() {
    const auto* subgraphs = root_->subgraphs();
    if (length(subgraphs) == 0) throw InvalidModelError(fmt::format("'{}' holds no subgraph", filename_));
    subgraph_ = subgraphs->Get(0);

    const auto n_tensors = length(subgraph_->tensors());
    const auto n_buffers = length(root_->buffers());
    const auto n_codes = length(root_->operator_codes());
    tensors_.reserve(n_tensors);
    for (std::uint32_t i = 0; i < n_tensors; ++i) {
        tensors_.push_back(subgraph_->tensors()->Get(i));
        // Two entries of the vector may refer to the same table; emplace keeps the first, so
        // tensor_index then gives the lower index.
        tensor_indices_.emplace(tensors_.back(), static_cast<int>(i));
    }

    for (std::uint32_t i = 0; i < n_tensors; ++i) {
        const tflite::Tensor& t = *tensors_[i];
        if (!is_utf8(t.name()))
            throw InvalidModelError(fmt::format("Tensor {} has a name that is not valid UTF-8", i));
        // Same substitute as tensor_name gives, so messages agree on what an unnamed tensor is
        // called.
        const std::string name = t.name() ? t.name()->str() : fmt::format("tensor_{}", i);
        check_tensor_size(t, name);
        const std::uint32_t b = t.buffer();
        // Buffer 0 is the empty sentinel; a model without any buffer has no constants at all.
        if (b >= n_buffers && !(b == 0 && n_buffers == 0)) {
            throw InvalidModelError(fmt::format("Tensor '{}' names buffer {}, but the model has {} buffers",
                                                name, b, n_buffers));
        }
        // False only for a model without buffers, where there is nothing to look up.
        if (b < n_buffers) {
            // The file range is checked only when the buffer has no inline data, matching
            // tensor_data, which prefers inline data and then ignores the offset.
            const tflite::Buffer* buf = root_->buffers()->Get(b);
            if (length(buf->data()) == 0 && is_external(buf->offset()) &&
                file_range(buf->offset(), buf->size()).size() != buf->size()) {
                throw InvalidModelError(fmt::format(
                    "Tensor '{}': its buffer {} lies outside the file (offset {}, size {}, file {} bytes)",
                    name, b, buf->offset(), buf->size(), bytes_.size()));
            }
        }
        // Zero points without any scale are ignored. With scales, the counts must match so that
        // readers can pair them by position.
        if (const auto* q = t.quantization(); q && length(q->scale()) > 0) {
            const auto n_scales = length(q->scale());
            if (length(q->zero_point()) != n_scales) {
                throw InvalidModelError(fmt::format(
                    "Tensor '{}' has {} quantisation scales but {} zero points", name, n_scales,
                    length(q->zero_point())));
            }
            // A scale that is no finite number makes every real value of the tensor undefined.
            for (std::uint32_t k = 0; k < n_scales; ++k)
                if (!std::isfinite(q->scale()->Get(k)))
                    throw InvalidModelError(
                        fmt::format("Tensor '{}' has the quantisation scale {}", name, q->scale()->Get(k)));
            // A single scale applies to the whole tensor, so its quantised dimension is not looked
            // at.
            if (n_scales > 1) {
                const int rank = static_cast<int>(length(t.shape()));
                const int dim = q->quantized_dimension();
                // Converters write per-channel biases of rank 1 with the convolution's channel axis
                // (3) as their dimension; one scale per element leaves only axis 0 to mean.
                const bool rank1_one_scale_each = rank == 1 && static_cast<std::int64_t>(t.shape()->Get(0)) == n_scales;
                // A bias of shape [16] with 16 scales and dimension 3 passes through the
                // exception, while a rank 4 tensor with dimension 4 is refused.
                if ((dim < 0 || dim >= rank) && !rank1_one_scale_each) {
                    throw InvalidModelError(fmt::format(
                        "Tensor '{}': quantised dimension {} is outside its rank {}", name, dim, rank));
                }
                // Get(dim) is in range here, since the test above threw otherwise. Shape [16, 3,
                // 3, 8] with 16 scales passes for dimension 0 and is refused for dimension 3,
                // which has size 8.
                if (!rank1_one_scale_each && static_cast<std::int64_t>(t.shape()->Get(dim)) != n_scales) {
                    throw InvalidModelError(fmt::format(
                        "Tensor '{}' has {} quantisation scales for {} channels along dimension {}",
                        name, n_scales, t.shape()->Get(dim), dim));
                }
            }
        }
    }

    // Shared by the model's and the operators' lists. A null list passes as empty, and the index
    // is tested for being negative before the unsigned cast, which would hide the sign.
    auto check_tensor_list = [&](const flatbuffers::Vector<std::int32_t>* list, bool absent_allowed,
                                 const std::string& owner, const char* what) {
        for (std::uint32_t k = 0; k < length(list); ++k) {
            const std::int32_t idx = list->Get(k);
            if (absent_allowed && idx == -1) continue;
            if (idx < 0 || static_cast<std::uint32_t>(idx) >= n_tensors) {
                throw InvalidModelError(fmt::format("{} {} {}: tensor index {} is out of range ({} tensors)",
                                                    owner, what, k, idx, n_tensors));
            }
        }
    };
    check_tensor_list(subgraph_->inputs(), false, "Model", "input");
    check_tensor_list(subgraph_->outputs(), false, "Model", "output");

    // Each code is checked, even one that no operator names.
    for (std::uint32_t i = 0; i < n_codes; ++i) {
        if (!is_utf8(root_->operator_codes()->Get(i)->custom_code()))
            throw InvalidModelError(fmt::format("Operator code {} has a custom code that is not valid UTF-8", i));
    }

    const auto n_ops = length(subgraph_->operators());
    for (std::uint32_t i = 0; i < n_ops; ++i) {
        const tflite::Operator& o = *subgraph_->operators()->Get(i);
        const std::string owner = fmt::format("Operator {}", i);
        // The index is unsigned, so only the upper bound needs a test; operator_code relies on it.
        if (o.opcode_index() >= n_codes) {
            throw InvalidModelError(fmt::format("{} names operator code {}, but the model has {}", owner,
                                                o.opcode_index(), n_codes));
        }
        // An operator's input may be -1, which TFLite stores for an optional input left out, such
        // as a missing bias. Outputs and the model's own lists must name real tensors.
        check_tensor_list(o.inputs(), true, owner, "input");
        check_tensor_list(o.outputs(), false, owner, "output");
        // Same rule as for tensor buffers: the range in the file counts only when the inline
        // vector is empty.
        if (length(o.custom_options()) == 0 && is_external(o.large_custom_options_offset()) &&
            file_range(o.large_custom_options_offset(), o.large_custom_options_size()).size() !=
                o.large_custom_options_size()) {
            throw InvalidModelError(fmt::format(
                "{}: its custom options lie outside the file (offset {}, size {}, file {} bytes)", owner,
                o.large_custom_options_offset(), o.large_custom_options_size(), bytes_.size()));
        }
    }
}

int TfliteModel::tensor_count() const { return static_cast<int>(tensors_.size()); }

int TfliteModel::operator_count() const { return static_cast<int>(length(subgraph_->operators())); }

const tflite::Tensor& TfliteModel::tensor(int index) const {
    if (index < 0 || index >= tensor_count()) {
        throw InvalidModelError(
            fmt::format("Tensor index {} is out of range ({} tensors)", index, tensor_count()));
    }
    return *tensors_[static_cast<std::size_t>(index)];
}

// Looks the tensor up by address, so a reference to a table of another subgraph or another loaded
// model throws.
int TfliteModel::tensor_index(const tflite::Tensor& tensor) const {
    const auto it = tensor_indices_.find(&tensor);
    if (it == tensor_indices_.end()) throw ValueError("The tensor is not one of subgraph 0");
    return it->second;
}

const tflite::Operator& TfliteModel::op(int index) const {
    if (index < 0 || index >= operator_count()) {
        throw InvalidModelError(
            fmt::format("Operator index {} is out of range ({} operators)", index, operator_count()));
    }
    return *subgraph_->operators()->Get(static_cast<std::uint32_t>(index));
}

const tflite::OperatorCode& TfliteModel::operator_code(const tflite::Operator& op) const {
    // In range: checked when the model was loaded.
    return *root_->operator_codes()->Get(op.opcode_index());
}

// An unnamed tensor must belong to subgraph 0, because its substitute name needs the index and
// tensor_index throws without one.
std::string TfliteModel::tensor_name(const tflite::Tensor& tensor) const {
    if (const auto* name = tensor.name()) return name->str();
    return fmt::format("tensor_{}", tensor_index(tensor));
}

void TfliteModel::fold_float16_weights() {
    const auto n_ops = length(subgraph_->operators());
    for (std::uint32_t i = 0; i < n_ops; ++i) {
        const tflite::Operator& o = *subgraph_->operators()->Get(i);
        const tflite::OperatorCode& code = operator_code(o);
        // The larger field is the code: a file that holds 6 in the deprecated field and leaves the
        // newer one at 0 yields 6.
        const int builtin = std::max<int>(code.deprecated_builtin_code(), static_cast<int>(code.builtin_code()));
        if (builtin != static_cast<int>(tflite::BuiltinOperator::DEQUANTIZE)) continue;
        // An absent input (-1) is skipped here, as tensor() would throw for it. The output needs
        // no such test: check_model allows no -1 there.
        if (length(o.inputs()) != 1 || length(o.outputs()) != 1 || o.inputs()->Get(0) < 0) continue;
        const tflite::Tensor& in = tensor(o.inputs()->Get(0));
        const tflite::Tensor& out = tensor(o.outputs()->Get(0));
        // A variable tensor can change while the model runs, so its stored bytes are no constant.
        if (in.type() != tflite::TensorType::FLOAT16 || in.is_variable() || out.type() != tflite::TensorType::FLOAT32)
            continue;
        const std::span<const std::uint8_t> data = tensor_data(in);
        // Without stored bytes the input is computed at run time and the operator must stay. An
        // output that already has data, stored or from an earlier fold, is left as it is.
        if (data.empty() || !tensor_data(out).empty()) continue;
        const std::vector<std::int64_t> in_shape = in.shape() ? std::vector<std::int64_t>(in.shape()->begin(), in.shape()->end())
                                                              : std::vector<std::int64_t>{};
        const std::vector<std::int64_t> out_shape = out.shape() ? std::vector<std::int64_t>(out.shape()->begin(), out.shape()->end())
                                                                : std::vector<std::int64_t>{};
        if (in_shape != out_shape) {
            throw InvalidModelError(fmt::format("Operator {} (DEQUANTIZE) gives '{}' of shape {} from '{}' of shape {}", i,
                                                tensor_name(out), py::tuple_repr(out_shape), tensor_name(in),
                                                py::tuple_repr(in_shape)));
        }
        // Sizes were bounded when the model was checked: the count cannot overflow.
        std::uint64_t count = 1;
        // An empty shape leaves count at 1, a scalar.
        for (const std::int64_t d : in_shape) {
            if (d < 0) {
                throw InvalidModelError(fmt::format("Constant tensor '{}' has the shape {} with a negative dimension",
                                                    tensor_name(in), py::tuple_repr(in_shape)));
            }
            count *= static_cast<std::uint64_t>(d);
        }
        // Two bytes per element: shape [2, 3] needs 12. A longer buffer is accepted and its tail
        // ignored.
        if (count * 2 > data.size()) {
            throw InvalidModelError(fmt::format("Constant tensor '{}' of shape {} and type float16 needs more than the {} bytes its buffer holds",
                                                tensor_name(in), py::tuple_repr(in_shape), data.size()));
        }
        // Widened exactly, as the DEQUANTIZE does at run time.
        std::vector<std::uint8_t> widened(static_cast<std::size_t>(count) * 4);
        for (std::size_t k = 0; k < count; ++k) {
            std::uint16_t h = 0;
            // memcpy rather than a pointer cast, because the data may start at any byte of the
            // file and need not be aligned for a 16-bit read.
            std::memcpy(&h, data.data() + 2 * k, 2);
            const float f = half_to_float(h);
            std::memcpy(widened.data() + 4 * k, &f, 4);
        }
        // Keyed by the output, so operators that read it find a float32 constant through
        // tensor_data. The map never moves its nodes, so spans handed out stay valid when more
        // tensors are added.
        folded_data_[&out] = std::move(widened);
        folded_ops_.insert(static_cast<int>(i));
    }
}

// A float32 SUM of a stored tensor that holds no elements (a size of zero, no data) into an output
// that holds some: TFLite Micro's kernel fills the output with zeros and reads nothing, so the
// output is a constant of zeros. Only where the stored output is the reduction's own shape; the
// other forms are left to the import, which names them.
void TfliteModel::fold_empty_sums() {
    // Collects the tensors that get their values at run time: the graph's inputs and the
    // operators' outputs. An empty tensor has no bytes to show that it is stored, so being absent
    // from this set is the evidence.
    std::set<std::int32_t> sources;
    if (const auto* ins = subgraph_->inputs())
        for (std::int32_t t : *ins) sources.insert(t);
    const auto n_ops = length(subgraph_->operators());
    for (std::uint32_t i = 0; i < n_ops; ++i)
        if (const auto* outs = subgraph_->operators()->Get(i)->outputs())
            for (std::int32_t t : *outs) sources.insert(t);
    // Caps a fold at 2^24 elements, 64 MiB of zeros, since the bytes are really allocated.
    constexpr std::int64_t kMaxZeros = std::int64_t{1} << 24;
    for (std::uint32_t i = 0; i < n_ops; ++i) {
        const tflite::Operator& o = *subgraph_->operators()->Get(i);
        const tflite::OperatorCode& code = operator_code(o);
        const int builtin = std::max<int>(code.deprecated_builtin_code(), static_cast<int>(code.builtin_code()));
        if (builtin != static_cast<int>(tflite::BuiltinOperator::SUM)) continue;
        if (length(o.inputs()) != 2 || length(o.outputs()) != 1 || o.inputs()->Get(0) < 0 || o.inputs()->Get(1) < 0 ||
            o.outputs()->Get(0) < 0)
            continue;
        const tflite::Tensor& in = tensor(o.inputs()->Get(0));
        const tflite::Tensor& axes = tensor(o.inputs()->Get(1));
        const tflite::Tensor& out = tensor(o.outputs()->Get(0));
        // The shape tests also guard the dereferences below, as a tensor may be stored without a
        // shape.
        if (sources.contains(o.inputs()->Get(0)) || in.is_variable() || !tensor_data(in).empty() || !in.shape() ||
            in.type() != tflite::TensorType::FLOAT32 || out.type() != tflite::TensorType::FLOAT32 || !out.shape())
            continue;
        const std::vector<std::int64_t> in_shape(in.shape()->begin(), in.shape()->end());
        // Needs at least one size of zero and no negative size.
        if (std::find(in_shape.begin(), in_shape.end(), 0) == in_shape.end() ||
            std::any_of(in_shape.begin(), in_shape.end(), [](std::int64_t d) { return d < 0; }))
            continue;
        // The axes: a stored int32 or int64 vector (one computed at run time is left to the import).
        const std::span<const std::uint8_t> axes_bytes = tensor_data(axes);
        // A width of 0 marks an axis type that is not handled. The size must be a whole number of
        // axes, or the operator is left alone.
        const std::size_t width = axes.type() == tflite::TensorType::INT32 ? 4 : axes.type() == tflite::TensorType::INT64 ? 8 : 0;
        if (width == 0 || axes_bytes.empty() || axes_bytes.size() % width != 0) continue;
        const auto rank = static_cast<std::int64_t>(in_shape.size());
        // One flag per axis, so an axis named twice, such as 1 and -1 at rank 2, is reduced once.
        std::vector<bool> reduced(in_shape.size(), false);
        bool valid = true;
        for (std::size_t k = 0; k < axes_bytes.size() / width && valid; ++k) {
            std::int64_t a = 0;
            if (width == 4) {
                std::int32_t v = 0;
                std::memcpy(&v, axes_bytes.data() + 4 * k, 4);
                a = v;
            } else {
                std::memcpy(&a, axes_bytes.data() + 8 * k, 8);
            }
            // Negative axes count from the end: at rank 4, -1 becomes 3, while -5 becomes -1 and
            // stops the loop as invalid.
            if (a < 0) a += rank;
            valid = a >= 0 && a < rank;
            if (valid) reduced[static_cast<std::size_t>(a)] = true;
        }
        if (!valid) continue;
        // Null when the operator carries no reducer options; reduced axes are then dropped from
        // the shape.
        const auto* options = o.builtin_options_as_ReducerOptions();
        const bool keep = options && options->keep_dims();
        // The shape the reduction must give. Input [0, 4] over axis 0 gives [1, 4] with keep_dims
        // and [4] without; either way the fold stores 4 floats, 16 bytes.
        std::vector<std::int64_t> expected;
        for (std::size_t k = 0; k < in_shape.size(); ++k)
            if (!reduced[k]) expected.push_back(in_shape[k]);
            else if (keep) expected.push_back(1);
        const std::vector<std::int64_t> out_shape(out.shape()->begin(), out.shape()->end());
        std::int64_t count = 1;
        // Once a size is not positive or the running product has passed the cap, count becomes 0
        // and stays 0. The product is tested before each multiplication, so it cannot overflow 64
        // bits. The last multiplication may still pass the cap, hence the second test below.
        for (std::int64_t d : expected) count = d > 0 && count <= kMaxZeros ? count * d : 0;
        // A count of 0 also covers an empty axis that was not reduced, where the output holds no
        // elements to fill. Reducing all axes without keep_dims leaves an empty shape and a count
        // of 1.
        if (out_shape != expected || count == 0 || count > kMaxZeros) continue;
        folded_data_[&out] = std::vector<std::uint8_t>(static_cast<std::size_t>(count) * 4, 0);  // +0.0f
        folded_ops_.insert(static_cast<int>(i));
    }
}

std::span<const std::uint8_t> TfliteModel::tensor_data(const tflite::Tensor& tensor) const {
    // Folded bytes come first, as the fold's output has no data of its own in the file.
    if (const auto it = folded_data_.find(&tensor); it != folded_data_.end()) return it->second;
    const std::uint32_t b = tensor.buffer();
    // Happens for a model without buffers, whose tensors all name buffer 0.
    if (b >= length(root_->buffers())) return {};
    const tflite::Buffer* buf = root_->buffers()->Get(b);
    // An inline vector of zero length falls through to the file range, as in the check at load.
    if (const auto* data = buf->data(); data && data->size() > 0) return {data->data(), data->size()};
    if (is_external(buf->offset())) return file_range(buf->offset(), buf->size());
    return {};
}

std::span<const std::uint8_t> TfliteModel::custom_options(const tflite::Operator& op) const {
    // Same precedence as tensor_data: inline bytes first, then the range in the file, which
    // check_model has already bounded.
    if (const auto* v = op.custom_options(); v && v->size() > 0) return {v->data(), v->size()};
    if (is_external(op.large_custom_options_offset()))
        return file_range(op.large_custom_options_offset(), op.large_custom_options_size());
    return {};
}

}  // namespace corvane
