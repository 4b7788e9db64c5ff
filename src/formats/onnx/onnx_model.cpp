/*
 * Turns an ONNX model file into a checked in-memory model and decodes its tensors and attributes
 * into the program's own arrays and values. The factories funnel from path to bytes to parsed
 * proto, and the last one runs the checks before handing the model out, so a failed check leaves
 * the caller with no model. The checks run in a fixed order: an old default operator set is
 * rewritten first, then versions and node domains are tested, initialisers decoded as a trial, and
 * the tensor type table built. Inline, external and attribute tensors share the same element-type
 * and element-count helpers, whose errors carry the name passed in.
 */
#include "formats/onnx/onnx_model.hpp"

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "formats/onnx/onnx_old_opsets.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

using TP = onnx::TensorProto;

// Above this an element count is no tensor a microcontroller model holds, and the products
// below stay far from overflowing.
constexpr std::int64_t kMaxElements = std::int64_t{1} << 40;

std::string read_file(const std::string& filename) {
    std::error_code ec;
    // Opening a folder as a stream succeeds on some platforms and fails only at the read, so
    // folders are refused first under their own message. The error code overload keeps a path that
    // cannot be queried from throwing here; it falls through to the open below.
    if (fs::is_directory(filename, ec)) throw OSError(fmt::format("{}: is a folder, not an ONNX model file", filename));
    std::ifstream in(filename, std::ios::binary);
    if (!in) throw OSError(fmt::format("Cannot open the model file {}", filename));
    // Sized before it is read: a file past what a protobuf message can hold is refused unread,
    // and the rest is read into one buffer of its size.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // tellg gives -1 on failure, which must be caught before the size is cast to an unsigned
    // length for the buffer.
    if (size < 0 || !in) throw OSError(fmt::format("Cannot read the model file {}", filename));
    constexpr std::streamoff kMaxProtobuf = std::numeric_limits<int>::max();
    if (size > kMaxProtobuf)
        throw InvalidModelError(fmt::format("{}: the file holds {} bytes, more than the {} bytes an ONNX model file can hold "
                                            "(larger models keep their weights in external data files)",
                                            filename, size, kMaxProtobuf));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // A file that shrank after it was measured gives a short read and is refused, so no buffer
    // with a tail of zero bytes reaches the parser.
    if (!in.read(bytes.data(), size) || in.gcount() != size)
        throw OSError(fmt::format("Cannot read the model file {}", filename));
    return bytes;
}

// Product of the dimensions, at most 2^40. No dimensions means a scalar and gives 1; a zero
// dimension makes the product 0. Callers multiply the result by an item size of a few bytes, which
// the limit keeps well inside 64 bits.
std::int64_t onnx_model_element_count(const google::protobuf::RepeatedField<std::int64_t>& dims, const std::string& what) {
    std::int64_t n = 1;
    for (std::int64_t d : dims) {
        if (d < 0) throw InvalidModelError(fmt::format("{} has a negative dimension in [{}]", what, fmt::join(dims, ", ")));
        // Tested by division before multiplying, so the product itself cannot overflow. With n at
        // 2^40 and d = 2, the limit over d is 2^39, which n exceeds, so it is refused. The test
        // for zero guards the division.
        if (d != 0 && n > kMaxElements / d)
            throw InvalidModelError(fmt::format("{} is too large: dimensions [{}]", what, fmt::join(dims, ", ")));
        n *= d;
    }
    return n;
}

// Half-precision bits of a bfloat16 widened to float32 (exact).
float bfloat16_to_float(std::uint16_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); }

// Copies a repeated protobuf field into an array of the given shape. It does not compare lengths:
// callers run check_count first.
template <class T, class Field>
NdArray typed_field(const Field& field, DType dtype, const NdShape& shape) {
    std::vector<T> values(field.begin(), field.end());
    return NdArray::from_values(values, shape, dtype);
}

// Judges the kind of a graph value, and for tensors refuses just strings. Other element types
// without an array form pass here, since a declared type alone needs no data decoded;
// onnx_elem_dtype refuses them when values are read. A value with no type at all also passes, and
// type_of then reports it as unknown.
void refuse_value_type(const onnx::TypeProto& type, const std::string& what) {
    switch (type.value_case()) {
        case onnx::TypeProto::kTensorType:
            if (type.tensor_type().elem_type() == TP::STRING)
                throw NotImplementedError(fmt::format("{} is a string tensor; strings cannot be imported", what));
            return;
        case onnx::TypeProto::kSequenceType:
            throw NotImplementedError(fmt::format("{} is a sequence; sequences cannot be imported", what));
        case onnx::TypeProto::kMapType:
            throw NotImplementedError(fmt::format("{} is a map; maps cannot be imported", what));
        case onnx::TypeProto::kOptionalType:
            throw NotImplementedError(fmt::format("{} is an optional value; optional values cannot be imported", what));
        case onnx::TypeProto::kSparseTensorType:
            throw NotImplementedError(fmt::format("{} is a sparse tensor; sparse tensors cannot be imported", what));
        default: return;
    }
}

OnnxTensorType type_of(const onnx::ValueInfoProto& info) {
    OnnxTensorType t;
    if (!info.type().has_tensor_type()) return t;
    const auto& tt = info.type().tensor_type();
    t.elem_type = tt.elem_type();
    // An absent shape and an empty one differ: without a shape record `t.shape` stays unset (rank
    // unknown), while a record with no axes gives an empty list, which is a scalar.
    if (tt.has_shape()) {
        std::vector<OnnxDim> dims;
        for (const auto& d : tt.shape().dim()) {
            OnnxDim dim;
            // An axis with neither a size nor a name lands in the else branch and gets an empty
            // `param`, the form for an unknown axis.
            if (d.has_dim_value()) dim.value = d.dim_value();
            else dim.param = d.dim_param();
            dims.push_back(std::move(dim));
        }
        t.shape = std::move(dims);
    }
    return t;
}

}  // namespace

std::string onnx_elem_type_name(std::int32_t elem_type) {
    if (TP::DataType_IsValid(elem_type)) return TP::DataType_Name(static_cast<TP::DataType>(elem_type));
    // Types of later ONNX versions than the library's.
    static const std::map<std::int32_t, std::string> kLater = {{17, "FLOAT8E4M3FN"}, {18, "FLOAT8E4M3FNUZ"},
                                                               {19, "FLOAT8E5M2"},   {20, "FLOAT8E5M2FNUZ"},
                                                               {21, "UINT4"},        {22, "INT4"}};
    if (const auto it = kLater.find(elem_type); it != kLater.end()) return it->second;
    return fmt::format("type {}", elem_type);
}

// Picks the array type a tensor will have once read, which is not always the width it is stored
// in: a bfloat16 takes 2 bytes in the file but 4 in the array. Code that computes stored byte
// counts must therefore treat bfloat16 apart, as tensor_values and with_external_data_inline do.
DType onnx_elem_dtype(std::int32_t elem_type, const std::string& what) {
    switch (elem_type) {
        case TP::FLOAT: return DType::Float32;
        case TP::UINT8: return DType::UInt8;
        case TP::INT8: return DType::Int8;
        case TP::UINT16: return DType::UInt16;
        case TP::INT16: return DType::Int16;
        case TP::INT32: return DType::Int32;
        case TP::INT64: return DType::Int64;
        case TP::BOOL: return DType::Bool;
        case TP::FLOAT16: return DType::Float16;
        case TP::DOUBLE: return DType::Float64;
        case TP::UINT32: return DType::UInt32;
        case TP::UINT64: return DType::UInt64;
        // Widened to float32 on reading: every bfloat16 value is one exactly.
        case TP::BFLOAT16: return DType::Float32;
        case TP::UNDEFINED: throw InvalidModelError(fmt::format("{} has no element type", what));
        default: break;
    }
    if (elem_type == TP::STRING) throw NotImplementedError(fmt::format("{} is a string tensor; strings cannot be imported", what));
    // The numeric range repeats the keys of the table in onnx_elem_type_name, so that a known type
    // is reported as not importable, rather than as unknown, even when the library's enum lacks
    // it. Extend both together.
    if (TP::DataType_IsValid(elem_type) || (elem_type >= 17 && elem_type <= 22))
        throw NotImplementedError(fmt::format("{} has the element type {}, which cannot be imported", what,
                                              onnx_elem_type_name(elem_type)));
    throw InvalidModelError(fmt::format("{} has an unknown element type {}", what, elem_type));
}

// check() folds the two spellings of the default domain in the same way when it fills `opsets_`;
// if one changed alone, lookups of default-domain nodes would fail.
std::string OnnxModel::domain_of(const onnx::NodeProto& node) {
    return node.domain() == "ai.onnx" ? std::string() : node.domain();
}

onnx::ModelProto OnnxModel::inference_copy(const std::function<void(onnx::ModelProto&)>& infer) const {
    // The model is never a const object (only its factories make one), and what is lent comes
    // back: a reader sees no change once this returns.
    return onnx_inference_copy(const_cast<onnx::ModelProto&>(proto_), infer);
}

// The initialisers travel in a circle: from `own` to `held`, into the copy, and back to `own`.
// Because the list is handed back after `infer` has run, whatever `infer` adds, removes or edits
// among the initialisers ends up in `own`.
onnx::ModelProto onnx_inference_copy(onnx::ModelProto& own, const std::function<void(onnx::ModelProto&)>& infer) {
    // Swapping the fields moves pointers only.
    auto* mine = own.mutable_graph()->mutable_initializer();
    google::protobuf::RepeatedPtrField<onnx::TensorProto> held;
    // `own` must have no initialisers while it is copied, or the assignment below would duplicate
    // their data. If that assignment throws, they are still in `held` and go back from there.
    held.Swap(mine);
    onnx::ModelProto copy;
    try {
        copy = own;
    } catch (...) {
        mine->Swap(&held);
        throw;
    }
    // `theirs` points into the copy's graph and is used again after `infer`, which must therefore
    // leave that graph object in place. After the swap `held` is empty and the copy owns the
    // tensors, so from here on both ways out restore from `theirs`.
    auto* theirs = copy.mutable_graph()->mutable_initializer();
    theirs->Swap(&held);
    try {
        infer(copy);
    } catch (...) {
        mine->Swap(theirs);
        throw;
    }
    mine->Swap(theirs);
    return copy;
}

std::shared_ptr<OnnxModel> OnnxModel::load(const std::string& filename) {
    fs::path folder = fs::path(filename).parent_path();
    // A bare name such as "model.onnx" has an empty parent path. external_bytes resolves the
    // folder with fs::canonical, which fails on an empty path, so the current folder is named
    // explicitly.
    if (folder.empty()) folder = ".";
    return from_bytes(read_file(filename), folder.string(), filename);
}

std::shared_ptr<OnnxModel> OnnxModel::from_bytes(const std::string& bytes, std::string folder, std::string name) {
    onnx::ModelProto proto;
    // Zero bytes parse as a message with no fields set, so a successful parse alone does not show
    // that there is a model; the graph must be present too.
    if (bytes.empty() || !proto.ParseFromString(bytes) || !proto.has_graph())
        throw InvalidModelError(fmt::format("{} does not contain a valid ONNX model", name));
    return from_proto(std::move(proto), std::move(folder), std::move(name));
}

std::shared_ptr<OnnxModel> OnnxModel::from_proto(onnx::ModelProto proto, std::string folder, std::string name) {
    // The constructor is private, so std::make_shared cannot reach it. The name and folder are set
    // before check() because its errors quote the one and its external data reads use the other.
    std::shared_ptr<OnnxModel> model(new OnnxModel());
    model->proto_ = std::move(proto);
    model->folder_ = std::move(folder);
    model->filename_ = std::move(name);
    model->check();
    return model;
}

// Meant to run once per object: `opsets_` is filled here without being cleared. The order matters,
// since the rewrite changes the proto that the later steps read, and external data is opened as
// part of decoding the initialisers.
void OnnxModel::check() {
    // A model of an older default set is read as one of set 7: its operators of the same
    // meaning kept, the others rewritten into their set-7 form or refused by name.
    std::set<std::int64_t> default_versions;
    for (const auto& op : proto_.opset_import())
        if (op.domain().empty() || op.domain() == "ai.onnx") default_versions.insert(op.version());
    // Runs only when the model states a single default version from 1 to 6. Conflicting versions,
    // or a version of 0, are left alone and refused by the loop below, which also requires the
    // rewritten model to state a version in range.
    if (default_versions.size() == 1 && *default_versions.begin() >= 1 && *default_versions.begin() < kOnnxMinOpset)
        read_as_opset7(proto_, *default_versions.begin(), filename_);
    for (const auto& op : proto_.opset_import()) {
        const std::string domain = op.domain() == "ai.onnx" ? std::string() : op.domain();
        if (domain.empty() && (op.version() < kOnnxMinOpset || op.version() > kOnnxMaxOpset))
            throw OSError(fmt::format("{}: operator set {} of the default ONNX domain is not supported (only 1 to {})",
                                      filename_, op.version(), kOnnxMaxOpset));
        // A repeated import is fine if it agrees: "" and "ai.onnx" both at 13 collapse into one
        // entry, while 13 and 14 are refused.
        if (!opsets_.emplace(domain, op.version()).second && opsets_.at(domain) != op.version())
            throw InvalidModelError(fmt::format("{}: the domain '{}' is imported in two versions", filename_, op.domain()));
    }
    const onnx::GraphProto& g = proto_.graph();
    for (const auto& node : g.node()) {
        const std::string domain = domain_of(node);
        // A model with no operator set import at all fails here on its first node, even one of the
        // default domain. This loop covers the main graph's nodes and does not descend into
        // subgraphs.
        if (!opsets_.contains(domain))
            throw InvalidModelError(fmt::format("{}: node '{}' ({}) is of the domain '{}', which the model imports no "
                                                "operator set of", filename_, node.name(), node.op_type(), node.domain()));
    }
    if (g.sparse_initializer_size() > 0)
        throw NotImplementedError(fmt::format("{}: sparse initialiser '{}': sparse tensors cannot be imported", filename_,
                                              g.sparse_initializer(0).values().name()));

    // Every initialiser is read once here so that a bad one is named before the import starts.
    for (const auto& t : g.initializer()) (void)tensor_values(t, "initialiser");
    // Comes last, so the table describes the graph after any rewrite to set 7.
    rescan_types();
}

// Rebuilds the table from nothing, so names no longer in the graph disappear. The sources are read
// from weakest to strongest and a later one replaces an earlier one: value records, outputs,
// inputs, then initialisers. A name that is both an input with a symbolic axis N and an
// initialiser of dimensions [8, 3] ends up as [8, 3]. If a record is refused midway, the table is
// left partly filled.
void OnnxModel::rescan_types() {
    const onnx::GraphProto& g = proto_.graph();
    types_.clear();
    auto note = [&](const onnx::ValueInfoProto& info, const char* kind) {
        refuse_value_type(info.type(), fmt::format("{}: {} '{}'", filename_, kind, info.name()));
        OnnxTensorType t = type_of(info);
        // Only stated sizes are tested; symbolic and unknown axes have no value and pass. A size
        // of -1 is refused rather than taken as unknown.
        if (t.shape)
            for (const auto& d : *t.shape)
                if (d.value && *d.value < 0)
                    throw InvalidModelError(
                        fmt::format("{}: {} '{}' has a negative dimension {}", filename_, kind, info.name(), *d.value));
        types_.insert_or_assign(info.name(), std::move(t));
    };
    // A ZipMap's sequence of maps is dropped at import, its graph output being the classifier's
    // probability tensor: that output's declared type is not the tensor's.
    std::set<std::string> zipmap_outputs;
    for (const auto& n : g.node())
        if (n.op_type() == "ZipMap" && n.domain() == kOnnxMlDomain)
            for (const auto& o : n.output()) zipmap_outputs.insert(o);
    // Value records of ZipMap outputs are skipped whatever they say, but a graph output is skipped
    // only if it is declared a sequence: one declared as a tensor is recorded like the others.
    for (const auto& v : g.value_info())
        if (!zipmap_outputs.contains(v.name())) note(v, "tensor");
    for (const auto& v : g.output()) {
        if (zipmap_outputs.contains(v.name()) && v.type().has_sequence_type()) continue;
        note(v, "graph output");
    }
    for (const auto& v : g.input()) note(v, "graph input");
    for (const auto& t : g.initializer()) {
        OnnxTensorType type;
        type.elem_type = t.data_type();
        std::vector<OnnxDim> dims;
        for (std::int64_t d : t.dims()) dims.push_back(OnnxDim{d, {}});
        type.shape = std::move(dims);
        types_.insert_or_assign(t.name(), std::move(type));
    }
}

// Returns exactly `expected` bytes or throws. The location is tested twice, first as written and
// then after links are resolved, and the read uses the resolved path. Keys other than location,
// offset and length are ignored, and a repeated key takes its last value.
std::string OnnxModel::external_bytes(const onnx::TensorProto& tensor, std::size_t expected, const std::string& what) const {
    std::string location;
    std::optional<std::int64_t> offset, length;
    for (const auto& entry : tensor.external_data()) {
        auto number = [&](std::optional<std::int64_t>& slot) {
            const std::string& v = entry.value();
            // Digits only, so signs and spaces are refused. At most 18 digits means at most 10^18
            // - 1, below the 64-bit limit of about 9.22 * 10^18, so std::stoll cannot go out of
            // range.
            if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
                throw InvalidModelError(fmt::format("{}: external data {} '{}' is no whole number", what, entry.key(), v));
            slot = std::stoll(v);
        };
        if (entry.key() == "location") location = entry.value();
        else if (entry.key() == "offset") number(offset);
        else if (entry.key() == "length") number(length);
    }
    if (location.empty()) throw InvalidModelError(fmt::format("{}: external data without a location", what));
    const fs::path rel(location);
    // Three tests because on Windows "C:w.bin" has a root name and "\w.bin" a root directory, yet
    // neither counts as absolute. Appending either to the folder would replace part or all of it.
    if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory())
        throw OSError(fmt::format("{}: external data file '{}' is an absolute path; only files inside the model's "
                                  "folder are read", what, location));
    // Refuses any ".." component, even in a path like "a/../w.bin" that would stay inside the
    // folder.
    for (const auto& part : rel)
        if (part == "..")
            throw OSError(fmt::format("{}: external data file '{}' leads out of the model's folder; only files inside "
                                      "it are read", what, location));
    const fs::path path = fs::path(folder_) / rel;
    std::error_code ec;
    const fs::path root = fs::canonical(folder_, ec);
    if (ec) throw OSError(fmt::format("{}: cannot resolve the model's folder {}", what, folder_));
    if (!fs::exists(path, ec))
        throw OSError(fmt::format("{}: external data file {} does not exist", what, path.string()));
    const fs::path real = fs::canonical(path, ec);
    if (ec) throw OSError(fmt::format("{}: external data file {} cannot be resolved", what, path.string()));
    // A link inside the folder may still lead out of it.
    const auto [root_end, real_it] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (root_end != root.end())
        throw OSError(fmt::format("{}: external data file '{}' resolves to {}, outside the model's folder", what, location,
                                  real.string()));
    if (!fs::is_regular_file(real, ec))
        throw OSError(fmt::format("{}: external data file {} is no regular file", what, path.string()));
    const auto size = static_cast<std::int64_t>(fs::file_size(real, ec));
    if (ec) throw OSError(fmt::format("{}: cannot read the size of {}", what, path.string()));
    const std::int64_t start = offset.value_or(0);
    // Without a stated length, the size that the type and dimensions call for is used; a stated
    // one must equal it.
    const std::int64_t count = length.value_or(static_cast<std::int64_t>(expected));
    if (count != static_cast<std::int64_t>(expected))
        throw InvalidModelError(fmt::format("{}: external data length {} does not match the {} bytes of its type and "
                                            "dimensions", what, count, expected));
    // Written as a subtraction so that a huge offset plus the count cannot overflow; the first
    // test keeps the difference from going negative. For a file of 100 bytes, offset 90 and count
    // 20, 20 exceeds the 10 bytes left and is refused. This precedes the allocation, so oversized
    // dimensions fail before a buffer is made for them.
    if (start > size || count > size - start)
        throw OSError(fmt::format("{}: external data at offset {}, {} bytes, lies beyond the end of {} ({} bytes)", what,
                                  start, count, path.string(), size));
    std::ifstream in(real, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(count), '\0');
    in.seekg(start);
    in.read(bytes.data(), count);
    if (!in) throw OSError(fmt::format("{}: cannot read external data from {}", what, path.string()));
    return bytes;
}

// Works on a full copy, so this model keeps its external references, and a failure leaves it
// unchanged. Tensors already inline are passed over without being checked.
onnx::ModelProto OnnxModel::with_external_data_inline() const {
    onnx::ModelProto copy = proto_;
    const std::function<void(onnx::TensorProto&, const std::string&)> inline_tensor = [&](onnx::TensorProto& t,
                                                                                          const std::string& owner) {
        if (t.data_location() != TP::EXTERNAL) return;
        const std::string what = owner.empty() ? fmt::format("{}: tensor '{}'", filename_, t.name())
                                               : fmt::format("{}: {} tensor '{}'", filename_, owner, t.name());
        const DType dtype = onnx_elem_dtype(t.data_type(), what);
        const std::int64_t n = onnx_model_element_count(t.dims(), what);
        // The stored size, not the array's: onnx_elem_dtype maps bfloat16 to Float32, whose 4
        // bytes would double the expected length.
        const std::size_t item = t.data_type() == TP::BFLOAT16 ? 2 : dtype_itemsize(dtype);
        // Must come before the clearing below, as external_bytes reads the location, offset and
        // length from those entries.
        std::string bytes = external_bytes(t, static_cast<std::size_t>(n) * item, what);
        t.clear_external_data();
        t.set_data_location(TP::DEFAULT);
        t.set_raw_data(std::move(bytes));
    };
    // A std::function because it calls itself for graphs nested in attributes, such as the
    // branches of an If node.
    std::function<void(onnx::GraphProto&)> walk = [&](onnx::GraphProto& g) {
        for (auto& t : *g.mutable_initializer()) inline_tensor(t, {});
        for (auto& n : *g.mutable_node())
            for (auto& a : *n.mutable_attribute()) {
                if (a.has_t()) inline_tensor(*a.mutable_t(), fmt::format("node '{}'", n.name()));
                for (auto& t : *a.mutable_tensors()) inline_tensor(t, fmt::format("node '{}'", n.name()));
                if (a.has_g()) walk(*a.mutable_g());
                for (auto& sub : *a.mutable_graphs()) walk(sub);
            }
    };
    walk(*copy.mutable_graph());
    return copy;
}

// Picks one of three sources: external data, else raw_data, else the typed field that belongs to
// the element type. If raw bytes are present, the typed fields are not looked at. Each source must
// hold exactly the element count the dimensions give.
NdArray OnnxModel::tensor_values(const onnx::TensorProto& tensor, const std::string& owner) const {
    const std::string what = owner.empty() ? fmt::format("{}: tensor '{}'", filename_, tensor.name())
                                           : fmt::format("{}: {} tensor '{}'", filename_, owner, tensor.name());
    if (tensor.has_segment()) throw NotImplementedError(fmt::format("{} is split in segments, which cannot be imported", what));
    const std::int32_t type = tensor.data_type();
    const DType dtype = onnx_elem_dtype(type, what);
    const std::int64_t n = onnx_model_element_count(tensor.dims(), what);
    const NdShape shape(tensor.dims().begin(), tensor.dims().end());
    const bool bf16 = type == TP::BFLOAT16;
    const std::size_t stored_item = bf16 ? 2 : dtype_itemsize(dtype);
    // For dimensions [2, 3] this is 24 bytes of FLOAT but 12 of BFLOAT16, which is widened only
    // after the size check.
    const std::size_t expected = static_cast<std::size_t>(n) * stored_item;

    std::optional<std::string> external;
    if (tensor.data_location() == TP::EXTERNAL) external = external_bytes(tensor, expected, what);
    // Binds to whichever string is in use without copying it; `external` has to outlive the
    // reference, which is why it is declared outside the branch.
    const std::string& raw = external ? *external : tensor.raw_data();
    if (external || tensor.has_raw_data()) {
        if (raw.size() != expected)
            throw InvalidModelError(fmt::format("{}: raw_data holds {} bytes, its dimensions [{}] of {} need {}", what,
                                                raw.size(), fmt::join(tensor.dims(), ", "), onnx_elem_type_name(type),
                                                expected));
        if (bf16) {
            std::vector<float> values(static_cast<std::size_t>(n));
            for (std::size_t i = 0; i < values.size(); ++i) {
                std::uint16_t bits;
                // memcpy because a character buffer gives no alignment promise for 16-bit reads.
                std::memcpy(&bits, raw.data() + 2 * i, 2);
                values[i] = bfloat16_to_float(bits);
            }
            return NdArray::from_values(values, shape, DType::Float32);
        }
        // Normalises the stored bytes: any nonzero byte, such as 2, becomes 1.0, where the plain
        // byte path below would receive it unchanged.
        if (dtype == DType::Bool) {
            std::vector<bool> values(static_cast<std::size_t>(n));
            for (std::size_t i = 0; i < values.size(); ++i) values[i] = raw[i] != 0;
            NdArray out(DType::Bool, shape);
            for (std::size_t i = 0; i < values.size(); ++i) out.set(static_cast<std::int64_t>(i), values[i] ? 1.0 : 0.0);
            return out;
        }
        return NdArray::from_bytes(dtype, shape, raw.data(), raw.size());
    }

    // The typed fields: their length must be the element count.
    auto check_count = [&](int have, const char* field) {
        if (have != n)
            throw InvalidModelError(fmt::format("{}: {} holds {} values, its dimensions [{}] need {}", what, field, have,
                                                fmt::join(tensor.dims(), ", "), n));
    };
    switch (type) {
        case TP::FLOAT:
            check_count(tensor.float_data_size(), "float_data");
            return typed_field<float>(tensor.float_data(), dtype, shape);
        case TP::DOUBLE:
            check_count(tensor.double_data_size(), "double_data");
            return typed_field<double>(tensor.double_data(), dtype, shape);
        case TP::INT64:
            check_count(tensor.int64_data_size(), "int64_data");
            return typed_field<std::int64_t>(tensor.int64_data(), dtype, shape);
        // Both unsigned types are stored in uint64_data, so they are read at 64 bits and then
        // converted to the type asked for.
        case TP::UINT32:
        case TP::UINT64:
            check_count(tensor.uint64_data_size(), "uint64_data");
            return NdArray::from_values(std::vector<std::uint64_t>(tensor.uint64_data().begin(), tensor.uint64_data().end()),
                                        shape, DType::UInt64)
                .astype(dtype);
        // int32_data holds bit patterns here, not numbers: the half-precision 1.0 is stored as
        // 15360 (0x3C00). That is why this type does not go through the numeric default case.
        case TP::FLOAT16: {
            check_count(tensor.int32_data_size(), "int32_data");
            std::vector<std::uint16_t> bits;
            for (std::int32_t v : tensor.int32_data()) bits.push_back(static_cast<std::uint16_t>(v));
            return NdArray::from_values(bits, shape, DType::Float16);
        }
        // Bit patterns again: 1.0 is stored as 16256 (0x3F80), and shifting it up 16 bits gives
        // 0x3F800000, the float32 1.0.
        case TP::BFLOAT16: {
            check_count(tensor.int32_data_size(), "int32_data");
            std::vector<float> values;
            for (std::int32_t v : tensor.int32_data()) values.push_back(bfloat16_to_float(static_cast<std::uint16_t>(v)));
            return NdArray::from_values(values, shape, DType::Float32);
        }
        // Reached by INT32, INT16, INT8, UINT16, UINT8 and BOOL, the remaining types that
        // onnx_elem_dtype lets through. INT32 and BOOL keep the full 32-bit limits, so the range
        // test below cannot fail for them.
        default: {
            check_count(tensor.int32_data_size(), "int32_data");
            // The narrower types are stored widened: a value outside its type is a broken
            // tensor, not one to wrap round (a zero point of 200 in an int8 tensor).
            std::int64_t low = INT32_MIN, high = INT32_MAX;
            switch (dtype) {
                case DType::Int8: low = -128, high = 127; break;
                case DType::UInt8: low = 0, high = 255; break;
                case DType::Int16: low = -32768, high = 32767; break;
                case DType::UInt16: low = 0, high = 65535; break;
                default: break;
            }
            for (const std::int32_t v : tensor.int32_data())
                if (v < low || v > high)
                    throw InvalidModelError(fmt::format("{}: int32_data holds {}, outside the range [{}, {}] of its type {}",
                                                        what, v, low, high, dtype_name(dtype)));
            return NdArray::from_int64s(std::vector<std::int64_t>(tensor.int32_data().begin(), tensor.int32_data().end()),
                                        shape, dtype);
        }
    }
}

Value onnx_attribute_value(const onnx::AttributeProto& a, const OnnxModel& model, const std::string& node) {
    using A = onnx::AttributeProto;
    // When the type is inferred, an empty list cannot be told from an absent one, so an untyped
    // attribute with no content ends in the "has no value" error. With the type stated as INTS, an
    // empty list is valid and gives an empty ValueList.
    A::AttributeType type = a.type();
    // Old models leave the type unset: the filled field says it.
    if (type == A::UNDEFINED) {
        if (a.has_f()) type = A::FLOAT;
        else if (a.has_i()) type = A::INT;
        else if (a.has_s()) type = A::STRING;
        else if (a.has_t()) type = A::TENSOR;
        else if (a.has_g()) type = A::GRAPH;
        else if (a.floats_size()) type = A::FLOATS;
        else if (a.ints_size()) type = A::INTS;
        else if (a.strings_size()) type = A::STRINGS;
        else if (a.graphs_size()) type = A::GRAPHS;
    }
    const std::string what = fmt::format("node '{}': attribute '{}'", node, a.name());
    switch (type) {
        // Widening is exact, so the float's rounding stays visible: an attribute written as 0.1
        // arrives as about 0.10000000149. Compare such values with a tolerance or against the
        // float constant.
        case A::FLOAT: return Value(static_cast<double>(a.f()));
        case A::INT: return Value(static_cast<std::int64_t>(a.i()));
        case A::STRING: return Value(a.s());
        // `what` is passed as the owner, so a bad tensor is reported with its node and attribute;
        // tensors in attributes often have no name of their own.
        case A::TENSOR: return Value(std::make_shared<NdArray>(model.tensor_values(a.t(), what)));
        case A::FLOATS: {
            ValueList out;
            for (float f : a.floats()) out.emplace_back(static_cast<double>(f));
            return Value(std::move(out));
        }
        case A::INTS: {
            ValueList out;
            for (std::int64_t i : a.ints()) out.emplace_back(i);
            return Value(std::move(out));
        }
        case A::STRINGS: {
            ValueList out;
            for (const auto& s : a.strings()) out.emplace_back(s);
            return Value(std::move(out));
        }
        case A::GRAPH:
        case A::GRAPHS: throw NotImplementedError(fmt::format("{} holds a subgraph; subgraphs cannot be imported", what));
        case A::SPARSE_TENSOR:
        case A::SPARSE_TENSORS:
            throw NotImplementedError(fmt::format("{} is a sparse tensor; sparse tensors cannot be imported", what));
        case A::TENSORS: {
            ValueList out;
            for (const auto& t : a.tensors()) out.emplace_back(std::make_shared<NdArray>(model.tensor_values(t, what)));
            return Value(std::move(out));
        }
        case A::TYPE_PROTO:
        case A::TYPE_PROTOS: throw NotImplementedError(fmt::format("{} holds a type, which cannot be imported", what));
        default: break;
    }
    if (!a.ref_attr_name().empty())
        throw NotImplementedError(fmt::format("{} refers to a function attribute, which cannot be imported", what));
    throw InvalidModelError(fmt::format("{} has no value", what));
}

}  // namespace corvane
