/*
 * Turns the text of command-line options into checked values and tells a model's kind from its
 * file suffixes. The resolve functions take a value that may not be text and hand anything else
 * back unchanged, while the converters start from the raw text. A refused value leaves as an
 * exception that carries the message for the user. Shapes and addresses are only checked here and
 * go on as the text typed, so a later reader has to parse them itself.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "cli/cli_args.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "utilities/onnx_utils.hpp"
#include "utilities/py_format.hpp"
#include "irs/targets/installation_info.hpp"

namespace corvane {

namespace fs = std::filesystem;

// The order of the kinds matters: supported_dl_type lists them in it, and get_dl_type returns the
// first that matches.
const std::vector<ModelKind>& SUPPORTED_EXTENSION() {
    static const std::vector<ModelKind> kinds{
        {"tflite", {".tflite"}}, {"keras", {".h5", ".hdf5", ".keras"}}, {"onnx", {".onnx"}}};
    return kinds;
}

std::vector<std::string> supported_dl_type() {
    std::vector<std::string> out;
    for (const auto& k : SUPPORTED_EXTENSION()) out.push_back(k.name);
    return out;
}

ArgValue resolve_lower_str(const ArgValue& string) {
    if (!string.is_string()) return string;
    std::string s = string.get<std::string>();
    // The cast to unsigned char is needed because tolower is undefined for a negative char, which
    // a non-ASCII byte can be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The result is the normalized path, not the text given.
ArgValue resolve_check_file_exist(const ArgValue& path) {
    if (!path.is_string()) return path;
    const std::string normalized = gu::normalize_path(path.get<std::string>());
    std::error_code ec;
    // With the error code overload a path that cannot be examined counts as no regular file, so it
    // ends in the same refusal instead of a filesystem exception.
    if (!fs::is_regular_file(normalized, ec))
        throw ArgumentTypeError(fmt::format("\"{}\" not existing regular file", normalized));
    return normalized;
}

ArgValue resolve_check_target(const ArgValue& target) {
    if (!target.is_string() || target.get<std::string>().empty()) return target;
    InstallationInfo installation;
    // The object is built only for its constructor, which throws on a target it does not know, and
    // is dropped at once.
    AIDeviceInfo(target.get<std::string>(), installation);
    return target;
}

namespace {
// Keeps empty pieces and trims nothing: "a,,b" gives "a", "" and "b", and an empty text gives one
// empty piece.
std::vector<std::string> split_commas(const std::string& value) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        pieces.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return pieces;
}
}  // namespace

// One piece outside the list refuses the whole option. Pieces are compared exactly, so "a, b"
// looks up " b" with its space.
ArgValue comma_separated_choices(const std::string& value) {
    ArgValue out = ArgValue::array();
    for (const auto& piece : split_commas(value)) {
        if (std::find(STR_IN_OUT_DATA_TYPE.begin(), STR_IN_OUT_DATA_TYPE.end(), piece) == STR_IN_OUT_DATA_TYPE.end())
            throw ArgumentTypeError(piece + " is not a valid choice.");
        out.push_back(piece);
    }
    return out;
}

ArgValue comma_separated_io_cut(const std::string& value) {
    ArgValue out = ArgValue::array();
    for (const auto& piece : split_commas(value)) out.push_back(piece);
    return out;
}

// The same list that comma_separated_choices checks against, so the choices shown and those
// accepted agree.
std::vector<std::string> supported_io_data_type() { return STR_IN_OUT_DATA_TYPE; }

namespace {
// The text is parsed by int_converter, whose own errors pass through; only a parsed number reaches
// the range test. Both parameters are plain function pointers, so the lambdas given here cannot
// capture anything.
Converter ranged_int(bool (*ok)(long long), std::string (*why)(long long)) {
    return {"int", [ok, why](const std::string& text) -> ArgValue {
                const ArgValue v = int_converter().fn(text);
                const long long n = v.get<long long>();
                if (!ok(n)) throw ArgumentTypeError(why(n));
                return v;
            }};
}
}  // namespace

Converter alignment_converter() {
    // Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, but 12 & 11 is
    // 8. Zero would pass that test too, hence n > 0 first.
    return ranged_int([](long long n) { return n > 0 && (n & (n - 1)) == 0; },
                      [](long long n) { return fmt::format("invalid alignment: {} (a power of two is required)", n); });
}

Converter seed_converter() {
    return ranged_int([](long long n) { return n >= 0 && n <= 0xffffffffLL; },
                      [](long long n) { return fmt::format("invalid seed: {} (outside [0, 2^32 - 1])", n); });
}

Converter batch_size_converter() {
    return ranged_int([](long long n) { return n >= 1 && n <= kMaxBatchSize; }, [](long long n) {
        return fmt::format("invalid batch size: {} (a whole number from 1 to {} is required)", n, kMaxBatchSize);
    });
}

namespace {
// A size of a required shape: None (no requirement) or a size of at least 1. A name would leave
// the axis symbolic, which no generated code can hold.
bool shape_entry(const py::PyValue& v) {
    return v.is_none() || (v.is_int() && std::get<std::int64_t>(v.variant()) >= 1);
}
// The pointer refers into v and lives no longer than it; null means neither a list nor a tuple.
const std::vector<py::PyValue>* sequence(const py::PyValue& v) {
    if (const auto* l = std::get_if<py::PyValue::List>(&v.variant())) return &l->items;
    if (const auto* t = std::get_if<py::PyValue::Tuple>(&v.variant())) return &t->items;
    return nullptr;
}
bool shape(const py::PyValue& v) {
    const auto* items = sequence(v);
    // The empty test is needed because all_of is true for an empty sequence.
    return items && !items->empty() && std::all_of(items->begin(), items->end(), shape_entry);
}
// The forms the importers read (ONNX symbolic axes, Keras input layers): a shape alone (the
// first input's), one shape or None per input in order, or a map from an input's name to its
// shape and from a symbolic axis name to its size.
bool parametric_shapes(const py::PyValue& v) {
    if (const auto* d = std::get_if<py::PyValue::Dict>(&v.variant())) {
        if (d->keys.empty()) return false;
        for (std::size_t k = 0; k < d->keys.size(); ++k) {
            const py::PyValue& value = d->values[k];
            const bool size = value.is_int() && std::get<std::int64_t>(value.variant()) >= 1;
            // Unlike an entry of a per-input list, a value of the map cannot be None.
            if (!d->keys[k].is_str() || !(size || shape(value))) return false;
        }
        return true;
    }
    // A mix of both forms fails: in [(1,10), 5] the first item is no size and the second no shape.
    if (shape(v)) return true;
    const auto* items = sequence(v);
    return items && !items->empty() &&
           std::all_of(items->begin(), items->end(), [](const py::PyValue& s) { return s.is_none() || shape(s); });
}
}  // namespace

Converter parametric_shapes_converter() {
    return {"shapes", [](const std::string& text) -> ArgValue {
                bool ok = false;
                try {
                    ok = parametric_shapes(parse_py_literal(text));
                } catch (const std::exception&) {
                    ok = false;  // not a literal: refused below with the forms it may take
                }
                if (!ok)
                    throw ArgumentTypeError(fmt::format(
                        "invalid shapes: {} (one shape per input, sizes of at least 1: (1,224,224,3) or "
                        "[(1,10),(1,5)], or sizes by input or axis name: {{'input_1': (1,10), 'N': 1}})",
                        py_repr(text)));
                return text;
            }};
}

Converter address_converter() {
    return {"address", [](const std::string& text) -> ArgValue {
                // A bare "0x" is not taken as hexadecimal, so its "x" then fails the digit check.
                const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
                const std::string digits = hex ? text.substr(2) : text;
                const auto ok = [hex](char c) {
                    return std::isdigit(static_cast<unsigned char>(c)) ||
                           (hex && std::isxdigit(static_cast<unsigned char>(c)));
                };
                if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ok)) throw ValueError(text);
                // For zeros alone the search returns npos; the min turns that into the text's
                // length, so substr yields an empty text instead of throwing.
                const std::string significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
                // The limit is tested on the digits, so no length of input can overflow an
                // integer. Texts of equal length compare as their numbers do: "4294967296" is
                // refused, while "0x00ffffffff" keeps eight digits and passes.
                const bool too_big = hex ? significant.size() > 8
                                         : significant.size() > 10 || (significant.size() == 10 && significant > "4294967295");
                if (too_big) throw ArgumentTypeError(fmt::format("invalid address: {} (above 0xffffffff)", py_repr(text)));
                return text;
            }};
}

namespace {
std::string suffix_of(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return "";
    // For ".onnx" the first other character is at 1 and the last dot at 0, so there is no suffix;
    // "a.b.onnx" gives 0 and 3 and yields ".onnx".
    if (name.find_first_not_of('.') >= dot) return "";  // ".onnx" or "..x": no suffix
    return name.substr(dot);
}
}  // namespace

// All files must fit one kind: a ".h5" with a ".keras" is "keras", a ".h5" with a ".onnx" gives
// nullopt. Suffixes are compared with their case.
std::optional<std::string> get_dl_type(const std::vector<std::string>& files) {
    std::vector<std::string> suffixes;
    for (const auto& f : files) suffixes.push_back(suffix_of(f));
    std::vector<std::string> names;
    for (const auto& kind : SUPPORTED_EXTENSION()) {
        auto has = [&](const std::string& s) {
            return std::find(kind.extension.begin(), kind.extension.end(), s) != kind.extension.end();
        };
        // An empty file list matches every kind, so the message below is printed and the first
        // kind returned.
        const bool match = std::all_of(suffixes.begin(), suffixes.end(), has);
        if (match) names.push_back(kind.name);
    }
    if (names.empty()) return std::nullopt;
    if (names.size() > 1) {
        std::string joined;
        for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? "," : "") + names[i];
        std::cout << fmt::format("Multiple model kind identified ({}) you may want to specify with --type", joined)
                  << std::endl;
    }
    return names[0];
}

}  // namespace corvane
