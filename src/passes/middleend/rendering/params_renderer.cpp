/*
 * Serialises the parameters of the graph's arrays into byte buffers for the target's endianness
 * and alignment. The pass gathers the arrays that hold a non-empty "params" map, then renders them
 * one by one, with each result written back into the same map under "lut" and "data". Weights of
 * plus or minus one are packed into words of sign bits on the way, and look-up tables are
 * serialised ahead of their indices. The byte counts are summed for the log. When the validation
 * option is on, the values are also written as text, one file per array.
 */
#include "passes/middleend/rendering/params_renderer.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "passes/middleend/rendering/net_nodes_renderer.hpp"
#include "utilities/compression_utilities.hpp"
#include "core/logging.hpp"
#include "utilities/py_format.hpp"
#include "irs/helpers/weight_bytes.hpp"

namespace corvane {

namespace {

// The element's text as the array facility prints it.
std::string element_text(const NdArray& values, std::int64_t flat) {
    if (dtype_is_float(values.dtype())) return py::float_repr(values.get(flat));
    return std::to_string(values.get_int(flat));
}

// An absent or empty stream gives a UInt8 array of length zero rather than a null pointer, so
// callers can dereference the result without a check.
NdArrayPtr bytes_array(const std::optional<weight_bytes::ByteStream>& stream) {
    const std::size_t n = stream ? stream->size() : 0;
    auto out = std::make_shared<NdArray>(NdArray::from_bytes(DType::UInt8, {static_cast<std::int64_t>(n)},
                                                             n ? stream->data() : nullptr, n));
    return out;
}

}  // namespace

// Drops "_array" wherever it occurs and turns other characters outside letters, digits and
// underscore into "_", so no path separator or dot of the name survives. For example
// "conv/1_weights_array" gives "conv_1_weights.txt", and "_array" alone gives "_.txt".
std::string lcut_file_name(const std::string& array_name) {
    std::string base;
    for (std::size_t i = 0; i < array_name.size();) {
        if (array_name.compare(i, 6, "_array") == 0) {
            i += 6;
            continue;
        }
        // The unsigned cast is needed because std::isalnum is undefined for negative char values.
        const unsigned char c = static_cast<unsigned char>(array_name[i++]);
        base += (std::isalnum(c) || c == '_') ? static_cast<char>(c) : '_';
    }
    if (base.empty()) base = "_";
    return base + ".txt";
}

// Packs one sign bit per value (1 for -1, 0 for +1) and starts a new word at each group of
// `channels` values. With 8-bit words, 3 channels, padding and pack_msb, the values -1, 1, -1 set
// bits 7 and 5 (0xa0) and the five free bits are filled with ones: 0xbf, stored as -65. Returns
// the signed words and their unsigned hex texts, index for index.
std::pair<NdArray, std::vector<std::string>> ParamsRenderer::_pack_binary(const NdArray& values, std::int64_t channels,
                                                                          int bits, bool pad_bit, bool pack_msb) const {
    if (bits != 8 && bits != 16 && bits != 32 && bits != 64) throw AssertionError("");
    std::string shape_text = "(";
    for (std::size_t i = 0; i < values.shape().size(); ++i)
        shape_text += std::to_string(values.shape()[i]) + (values.shape().size() == 1 ? "," : i + 1 < values.shape().size() ? ", " : "");
    shape_text += ")";
    if (_logger) _logger->debug(fmt::format("Number of elements is {} ({})", values.size(), shape_text));
    // Without a positive channel count a group is the last axis, or a single value for an array
    // without axes.
    const std::int64_t channels_number = channels > 0 ? channels : (values.ndim() ? values.dim(-1) : 1);
    if (_logger) _logger->debug(fmt::format("Number of input channels is {}", channels_number));

    const unsigned ubits = static_cast<unsigned>(bits);
    // A 64-bit word needs its own case because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t all = ubits == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << ubits) - 1);
    // `pos` counts down from the top bit, so the first value lands in the highest bit with
    // pack_msb and in bit 0 without it.
    auto place = [&](std::uint64_t bit, unsigned pos) -> std::uint64_t {
        return pack_msb ? bit << pos : bit << (ubits - 1 - pos);
    };
    // Ones for the `remaining` unused positions: the low end of the word with pack_msb, the high
    // end otherwise. The early return for zero also avoids a shift by the full word width.
    auto fill = [&](unsigned remaining) -> std::uint64_t {
        if (remaining == 0) return 0;
        const std::uint64_t mask = remaining >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << remaining) - 1);
        return pack_msb ? mask : (mask << (ubits - remaining)) & all;
    };
    std::vector<std::uint64_t> words;
    unsigned element_counter = ubits;
    std::uint64_t packed = 0;
    std::int64_t channel_index = 0;
    const std::int64_t n = values.size();
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = values.get(i);
        // The comparison is exact, so zero, NaN or a scaled weight raises an error instead of
        // being reduced to its sign.
        if (!(v == 1.0 || v == -1.0))
            throw AssertionError(fmt::format("Unexpected value in binary weights {}", element_text(values, i)));
        --element_counter;
        packed |= place(v < 0 ? 1u : 0u, element_counter);
        ++channel_index;
        const bool group_end = channel_index == channels_number;
        // The values after the last full group close their word too (none is lost).
        const bool last = i + 1 == n;
        // A word closes when it is full or when its group ends. A full word in mid-group leaves
        // channel_index running, so 40 channels in 32-bit words take two words per group, the
        // second with 24 padding bits.
        if (element_counter == 0 || group_end || last) {
            if (group_end || last) {
                channel_index = 0;
                if (pad_bit) packed |= fill(element_counter);
            }
            words.push_back(packed & all);
            element_counter = ubits;
            packed = 0;
        }
    }
    const DType dtype = bits == 8 ? DType::Int8 : bits == 16 ? DType::Int16 : bits == 32 ? DType::Int32 : DType::Int64;
    NdArray out(dtype, {static_cast<std::int64_t>(words.size())});
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::uint64_t w = words[i];
        std::int64_t s;
        if (ubits == 64) s = static_cast<std::int64_t>(w);
        else s = (w >> (ubits - 1)) ? static_cast<std::int64_t>(w) - (std::int64_t{1} << ubits) : static_cast<std::int64_t>(w);
        out.set_int(static_cast<std::int64_t>(i), s);
        texts.push_back(fmt::format("0x{:x}", w));
    }
    return {std::move(out), std::move(texts)};
}

// Returns the bytes of the data plus those of the look-up table, or 0 for an array without
// parameters. The map's "values" and "pre_pad" stay as they were, because the work is done on a
// copy. "lut" and "data" are replaced at the very end, so an error leaves both untouched, though
// "allocated_elements" may already have changed.
std::int64_t ParamsRenderer::render_array(AIArray& array, const std::string& endianness, std::int64_t alignment,
                                          const std::optional<std::string>& lcut_dir) const {
    ArrayAttr& attr = array.get_attribute("params");
    if (!attr.is_value() || !attr.value().is_map() || attr.value().as_map().empty()) return 0;
    ValueMap& rec = attr.value().as_map();
    auto get = [&](const char* key) { return rec.contains(key) ? rec.at(key) : Value(); };
    const Value values_v = get("values");
    const Value lut = get("lut");
    // A missing or non-integer "bits" means 8, and a missing "channels" means 0, which lets the
    // packing fall back to the last axis.
    const std::int64_t bits = get("bits").is_int() ? get("bits").as_int() : 8;
    const Value pre_pad = get("pre_pad");
    const std::int64_t channels = get("channels").is_int() ? get("channels").as_int() : 0;

    if (!values_v.is_array() || !values_v.as_array()) throw AssertionError("Values is not a numpy array");
    NdArray values = *values_v.as_array();
    if (pre_pad.is_array() && pre_pad.as_array()) {
        const NdArray pad = pre_pad.as_array()->flatten();
        NdArray joined = np::concatenate({pad.astype(values.dtype()), values.flatten()}, 0);
        // The pre-pad is stored with the array: its place in the weights counts it.
        array.set_attribute("allocated_elements", joined.size());
        // The number of axes is kept but the whole length moves to the last one: a (2, 3) array
        // with 4 pad values becomes (1, 10). An array without axes gets one.
        NdShape shape(static_cast<std::size_t>(std::max(values.ndim(), 1)), 1);
        shape.back() = joined.size();
        values = joined.reshape(shape);
    }
    // These checks run after the padding is joined, so pad values count towards the size compared
    // with `channels`.
    if (values.size() == 0) throw AssertionError("Rendering empty numpy array");
    if (values.size() < channels) throw AssertionError("Rendering inconsistent numpy array");
    if (values.dtype() == DType::Float64) throw AssertionError("Rendering float64 array");
    if (bits != 4 && bits != 8) throw AssertionError(fmt::format("bit size is {}", bits));

    const AIFormatPtr fmt = array.get_format();
    std::optional<std::vector<std::string>> hex_words;
    // Arrays with no format, or with one that is not a quantized integer, pass through unpacked.
    if (fmt && fmt->is_quantized_integer(AIBitSizes::any())) {
        if (fmt->is_minus_plus_one()) {
            // The count set below is in bits, not words: 3 rows of 40 channels make 6 words, hence
            // 192 allocated elements. It replaces a count set for the pre-pad.
            auto [words, texts] = _pack_binary(values, channels, 32, true, true);
            // Each row starts a word: the array holds the words' bits, padding included.
            array.set_attribute("allocated_elements", words.size() * 32);
            values = std::move(words);
            hex_words = std::move(texts);
        } else if (!fmt->is_quantized_integer({8, 32, 16})) {
            throw AssertionError(fmt::format("Unexpected format type to be rendered: {}", fmt->str()));
        }
    }
    std::int64_t size = 0;
    std::optional<NdArrayPtr> lut_bytes;
    if (cou::is_compr_lut(lut)) {
        // The table may be held as an array or as a list of numbers; both become Float32 before
        // they are serialised.
        NdArray table = lut.is_array() ? lut.as_array()->astype(DType::Float32)
                                       : NdArray::from_doubles(
                                             [&] {
                                                 std::vector<double> d;
                                                 for (const Value& x : lut.as_list()) d.push_back(x.as_double());
                                                 return d;
                                             }(),
                                             {static_cast<std::int64_t>(lut.as_list().size())}, DType::Float32);
        auto [stream, len] = weight_bytes::bitstream_emit_params(table, 8, alignment, endianness);
        // The kernel finds the table a fixed distance before the indices, from their width: a
        // table of another size (or one the alignment pads) would be read from the wrong place.
        if (len != cou::codebook_table_bytes(bits))
            throw AssertionError(fmt::format("Look-up table of {} renders to {} bytes: {} expected for {}-bit indices",
                                             array.get_name(), len, cou::codebook_table_bytes(bits), bits));
        lut_bytes = bytes_array(stream);
        // One run of indices over the whole array: 4-bit codes never pad a row, so the data is
        // exactly ceil(elements * bits / 8) bytes, the size the C description gives the array.
        values = values.astype(DType::UInt8).flatten();
        // From here `values` holds the indices, and the table's length is already part of the
        // returned size.
        size += len;
    } else if (lut.truthy()) {
        // A table of another kind has no defined byte form: copying host memory would hide it.
        throw AssertionError(fmt::format("Unrecognised look-up table in the parameters of {}: {} entries of a "
                                         "codebook (16 or 256) expected",
                                         array.get_name(), lut.is_list() ? std::to_string(lut.as_list().size())
                                                          : lut.is_array() && lut.as_array()
                                                              ? std::to_string(lut.as_array()->size())
                                                              : std::string("no")));
    }
    if (lcut_dir) {
        const std::filesystem::path dir = std::filesystem::weakly_canonical(*lcut_dir);
        const std::filesystem::path file = dir / lcut_file_name(array.get_name());
        if (file.parent_path() != dir)
            throw AssertionError(fmt::format("Validation file of {} would leave the output folder", array.get_name()));
        std::string line;
        // Packed weights are listed as hex words. Other arrays are listed as fixed-point decimals,
        // so a table index of 3 reads "3.000000" and not the weight it selects.
        if (hex_words) {
            for (std::size_t i = 0; i < hex_words->size(); ++i) line += (i ? ", " : "") + (*hex_words)[i];
        } else {
            for (std::int64_t i = 0; i < values.size(); ++i) line += (i ? ", " : "") + fmt::format("{:f}", values.get(i));
        }
        std::ofstream out(file);
        out << line << "\n";
        // A file stream does not throw by default, so this test is also what reports a file that
        // could not be opened, for instance in a folder that does not exist.
        if (!out) throw OSError(fmt::format("Cannot write the validation file {}", file.string()));
    }
    auto [stream, len] = weight_bytes::bitstream_emit_params(values, static_cast<int>(bits), alignment, endianness);
    size += len;
    // "lut" is always set, with an empty list when there is no table. Since the original table is
    // overwritten by its bytes, an array should be rendered once per run.
    rec.insert_or_assign("lut", lut_bytes ? Value(*lut_bytes) : Value(ValueList{}));
    rec.insert_or_assign("data", Value(bytes_array(stream)));
    if (_logger)
        _logger->debug(fmt::format("Rendered array {} size: {} lut: {}", array.get_name(), len,
                                   lut_bytes ? (*lut_bytes)->size() : 0));
    return size;
}

AIPassOutcome ParamsRenderer::_exec() {
    const AIGraphPtr graph = _network->get_graph();
    if (!graph) throw AssertionError("The network has no graph to render");
    const std::string endianness = _context->get_device_info().get_endianness();
    const std::int64_t alignment = _context->get_device_info().get_data_alignment();
    _logger->debug(fmt::format("-->[ParamsRenderer] endianness: {} alignment: {}", endianness, alignment));
    std::optional<std::string> lcut_dir;
    if (option_truthy(_context->get_option("validate.generate_lcut", OptionValue(false)))) {
        // An output folder that is not a string falls back to the current directory.
        const OptionValue& dir = _context->get_option("general.output_dir");
        lcut_dir = dir.is_string() ? dir.get<std::string>() : std::string(".");
    }
    std::vector<AIArrayPtr> collected;
    // graph_arrays lists an array shared by several tensors once, so its parameters are neither
    // rendered nor counted twice.
    for (const auto& a : graph_arrays(*graph)) {
        const ArrayAttr p = a->get_attribute("params", ArrayAttr(Value()));
        if (p.is_value() && p.value().is_map() && !p.value().as_map().empty()) collected.push_back(a);
    }
    std::int64_t params_size = 0;
    // An error in one array ends the pass, and the arrays before it keep their rendered data.
    for (const auto& a : collected) params_size += render_array(*a, endianness, alignment, lcut_dir);
    _logger->debug(fmt::format("<--[ParamsRenderer] Rendered {} params, size is: {} bytes", collected.size(), params_size));
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
