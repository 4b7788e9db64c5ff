/*
 * Turns validation data from outside into arrays and describes the generated C model's I/O for the
 * code that compares the two. CSV text and archive members become NdArray values, while the JSON
 * records of the C description become per-sample shapes and formats, with format_from_record
 * turning each record's format into an AIFormat. The loaders and the statistics line are static
 * and keep no state. Only _get_c_io_infos depends on the run: it reads the C description through
 * _solution and throws KeyError when that is null. Malformed input ends in an exception, so
 * callers get no partial result.
 */
#include "passes/backend/validation/io_data.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "core/exceptions.hpp"
#include "irs/base/solution.hpp"
#include "utilities/logger_writer.hpp"
#include "utilities/npy.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

namespace {

std::string shape_text(const NdShape& shape) {
    return py::tuple_repr(std::vector<std::int64_t>(shape.begin(), shape.end()));
}

// True only when strtod consumes the whole cell, so "1.5x" fails because the end pointer stops at
// the x. An empty cell is refused first, since strtod would consume nothing and the end test would
// still pass.
bool parse_number(std::string_view cell, double& out) {
    std::string s(cell);
    if (s.empty()) return false;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size();
}

}  // namespace

NdArray IOData::_load_csv(const std::filesystem::path& filename) {
    std::ifstream in(filename, std::ios::binary);
    if (!in) throw OSError(fmt::format("cannot read the data file '{}'", filename.string()));
    std::vector<double> values;
    // cols stays -1 until the first data row sets the width. line_no also counts skipped lines, so
    // error messages match what an editor shows.
    std::int64_t rows = 0, cols = -1, line_no = 0;
    for (std::string line; std::getline(in, line);) {
        ++line_no;
        // The file is opened in binary mode, so the carriage return of a CRLF line end is still
        // there and would otherwise stick to the last cell.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::int64_t count = 0;
        std::size_t pos = 0;
        // The bound is inclusive, so the position just past the last separator is visited too.
        // With "1,2," that last cell is empty and no comma follows it, so it is ignored and the
        // row holds two values.
        while (pos <= line.size()) {
            std::size_t next = line.find_first_of(", \t", pos);
            if (next == std::string::npos) next = line.size();
            std::string_view cell(line.data() + pos, next - pos);
            const bool comma = next < line.size() && line[next] == ',';
            // An empty cell between blanks is just a run of separators and is skipped. An empty
            // cell ended by a comma is a missing value: it goes to parse_number, which refuses it,
            // so "1,,2" is an error and not a shorter row.
            if (!cell.empty() || comma) {
                double v = 0.0;
                if (!parse_number(cell, v))
                    throw ValParamError(fmt::format("'{}' line {}: '{}' is not a number", filename.string(), line_no,
                                                    std::string(cell)));
                values.push_back(v);
                ++count;
            }
            pos = next + 1;
        }
        if (cols >= 0 && count != cols)
            throw ValParamError(fmt::format("'{}' line {}: {} values where the rows before hold {}", filename.string(),
                                            line_no, count, cols));
        cols = count;
        ++rows;
    }
    // getline ends the loop both at end of file and on a read failure; only the bad bit tells them
    // apart, so a file that breaks off midway is not taken as complete.
    if (in.bad()) throw OSError(fmt::format("cannot read the data file '{}'", filename.string()));
    if (rows == 0) return NdArray(DType::Float64, {0});
    // Only a single row drops the row axis: one row of 4 values gives {4}, while 4 rows of one
    // value give {4, 1}.
    const NdShape shape = rows == 1 ? NdShape{cols} : NdShape{rows, cols};
    return NdArray::from_doubles(values, shape, DType::Float64);
}

std::pair<std::vector<NdArray>, std::vector<NdArray>> IOData::_load_npz(const std::filesystem::path& filename,
                                                                        LoggerWriter& /*writer*/) {
    NpzMembers members = load_npz(filename);
    // Keyed by number and not by name, so that iteration is numeric: member 10 comes after member
    // 2, where text order would put it before.
    std::map<std::int64_t, NdArray> ins, outs;
    bool named = false;
    for (auto& [name, array] : members) {
        for (auto [prefix, target] : {std::pair{std::string_view("m_inputs_"), &ins}, {"m_outputs_", &outs}}) {
            if (!name.starts_with(prefix)) continue;
            const std::string digits = name.substr(prefix.size());
            // At most 9 digits are accepted so that stoll cannot overflow. A name that fails this
            // test counts as not numbered, and is left out when other members are numbered.
            if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit) || digits.size() > 9) continue;
            (*target)[std::stoll(digits)] = array;
            named = true;
        }
    }
    std::pair<std::vector<NdArray>, std::vector<NdArray>> result;
    if (!named) {
        for (auto& m : members) result.first.push_back(std::move(m.second));
        return result;
    }
    for (auto [source, target, what] : {std::tuple{&ins, &result.first, "m_inputs_"}, {&outs, &result.second, "m_outputs_"}}) {
        std::int64_t k = 1;
        for (auto& [index, array] : *source) {
            // Keys come in ascending order, so the first mismatch is the lowest missing number.
            // Members 1 and 3 stop at k = 2 and report number 2; a member numbered 0 fails at
            // once, as counting starts at 1.
            if (index != k)
                throw ValParamError(fmt::format("'{}': member {}{} is missing", filename.string(), what, k));
            target->push_back(std::move(array));
            ++k;
        }
    }
    return result;
}

AIFormat IOData::format_from_record(const json& record) {
    // The presence tests must come before the lookups: operator[] on a const json object does not
    // insert a missing key, and using it there is undefined behaviour.
    if (!record.is_object() || !record.contains("format_type") || !record["format_type"].is_string() ||
        !record.contains("bit_size") || !record["bit_size"].is_number_integer())
        throw ValueError(fmt::format("malformed format record {}", record.dump()));
    const std::string type_name = record["format_type"].get<std::string>();
    std::optional<AIFormatType> type;
    const auto names = ai_enum_names(AIFormatType{});
    // The position in the name list is cast to the enum, which relies on ai_enum_names giving the
    // names in enumerator order, counted from 0.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == type_name) type = static_cast<AIFormatType>(i);
    if (!type) throw ValueError(fmt::format("malformed format record: unknown format type '{}'", type_name));
    std::vector<double> scales;
    std::vector<AIZeroPoint> zeros;
    if (record.contains("scale") && record["scale"].is_array())
        for (const auto& s : record["scale"]) scales.push_back(s.get<double>());
    if (record.contains("zero") && record["zero"].is_array())
        for (const auto& z : record["zero"]) {
            // Integer zero points stay integers and others are kept as doubles, so the zero point
            // keeps the kind it has in the record.
            if (z.is_number_integer())
                zeros.emplace_back(z.get<std::int64_t>());
            else
                zeros.emplace_back(z.get<double>());
        }
    std::optional<AIQuantizerType> qtype;
    if (record.contains("quantizer_type") && record["quantizer_type"].is_string()) {
        const auto qnames = ai_enum_names(AIQuantizerType{});
        for (std::size_t i = 0; i < qnames.size(); ++i)
            if (qnames[i] == record["quantizer_type"].get<std::string>()) qtype = static_cast<AIQuantizerType>(i);
    }
    // Scales together with zero points mean a quantized format, so a missing or unknown quantizer
    // name falls back to UNIFORM. An unknown format type, by contrast, throws above.
    if (!scales.empty() && !zeros.empty() && !qtype) qtype = AIQuantizerType::UNIFORM;
    return AIFormat(*type, record["bit_size"].get<int>(), std::move(scales), std::move(zeros), qtype);
}

CIoInfos IOData::_get_c_io_infos(std::string_view key) const {
    if (_solution == nullptr) throw KeyError(fmt::format("'{}': no C description in this run", key));
    const json& conf = _solution->get_c_config();
    const std::string k(key);
    if (!conf.contains(k) || !conf[k].is_array())
        throw KeyError(fmt::format("'{}': the C description has no I/O records", key));
    CIoInfos out;
    for (const json& r : conf[k]) {
        const std::string name = r.contains("name") && r["name"].is_string() ? r["name"].get<std::string>() : "";
        // The model view without its batch axis: what one sample looks like to the user.
        const json* shape_rec = r.contains("dl_shape") && r["dl_shape"].is_object() ? &r["dl_shape"]
                                : r.contains("shape") ? &r["shape"]
                                                      : nullptr;
        if (!shape_rec || !shape_rec->contains("shape") || !(*shape_rec)["shape"].is_array())
            throw ValueError(fmt::format("{} record '{}' has no shape", key, name));
        const json& sizes = (*shape_rec)["shape"];
        // Without axis names no axis is recognised as batch or channel, so the sizes are all kept
        // in their given order.
        const json axes = shape_rec->contains("axes") ? (*shape_rec)["axes"] : json::array();
        NdShape shape;
        std::optional<std::int64_t> channels;
        // A channel-last C tensor holds the channels innermost whatever the model's own order.
        const bool channel_last = r.contains("flags") && r["flags"].is_string() &&
                                  r["flags"].get<std::string>().find("CHANNEL_LAST") != std::string::npos;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string axis = i < axes.size() && axes[i].is_string() ? axes[i].get<std::string>() : "";
            if (axis == "BATCH" || axis == "CH_IN") continue;
            // The channel size is held back and appended after the loop. Sizes 1, 3, 32, 24 with
            // axes BATCH, CH, H, W give {32, 24, 3} when the flag is set, and {3, 32, 24} when it
            // is not.
            if (axis == "CH" && channel_last) {
                channels = sizes[i].get<std::int64_t>();
                continue;
            }
            shape.push_back(sizes[i].get<std::int64_t>());
        }
        if (channels) shape.push_back(*channels);
        if (!r.contains("fmt")) throw ValueError(fmt::format("{} record '{}' has no format", key, name));
        // The three vectors are parallel: entry i of each describes the same tensor, so they must
        // grow together.
        out.names.push_back(name);
        out.shapes.push_back(std::move(shape));
        out.formats.push_back(format_from_record(r["fmt"]));
    }
    return out;
}

// Takes two passes, because the deviation needs the mean first. The divisor is the number of
// non-NaN values (population deviation): 1, NaN, 3 gives mean 2.000 and std 1.000.
std::string IOData::_stat_desc(const NdArray& array) {
    std::string head = fmt::format("{}, {}", dtype_name(array.dtype()), shape_text(array.shape()));
    double lo = INFINITY, hi = -INFINITY, sum = 0.0;
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < array.size(); ++i) {
        const double v = array.get(i);
        if (std::isnan(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += v;
        ++n;
    }
    // Covers an empty array as well as one holding only NaNs; it avoids dividing by zero and
    // printing the infinite start values of lo and hi.
    if (n == 0) return head + ", no values";
    const double mean = sum / static_cast<double>(n);
    double sq = 0.0;
    for (std::int64_t i = 0; i < array.size(); ++i) {
        const double v = array.get(i);
        if (!std::isnan(v)) sq += (v - mean) * (v - mean);
    }
    return fmt::format("{}, min={:.3f}, max={:.3f}, mean={:.3f}, std={:.3f}", head, lo, hi, mean,
                       std::sqrt(sq / static_cast<double>(n)));
}

}  // namespace corvane
