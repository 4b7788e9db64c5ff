/*
 * Replaces 32-bit float weights with a table of centroids and an index per weight where that saves
 * enough, and reports the resulting sizes. The shared base picks the bit widths, clusters the
 * values and builds new records; the passes differ in which weights they hand it together: the
 * whole network, one layer at a time, or the layers named in a file. An accepted record overwrites
 * the layer's own and changes its weight format. The summary pass later recognises compressed
 * arrays by that format, so it has to run after the compressing passes.
 */
#include "passes/middleend/rendering/compressor.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <numeric>

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "passes/middleend/rendering/net_nodes_renderer.hpp"
#include "utilities/compression_utilities.hpp"
#include "core/logging.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

namespace {

// A codebook is accepted only when the size before it is more than 1.1 times the size after it.
constexpr double kMargin = 1.1;
// Indices are stored as unsigned 16-bit integers, so 65535 is the highest index a table may need.
constexpr std::int64_t kMaxCentroids = 65536;
constexpr int kMaxIterations = 300;

// Counts elements, not bytes. A value that is no record, or has no array under "values", gives 0,
// which the bit choice refuses and the summary skips.
std::int64_t size_of(const Value& record) {
    if (!record.is_map() || !record.as_map().contains("values")) return 0;
    const Value& v = record.as_map().at("values");
    return v.is_array() && v.as_array() ? v.as_array()->size() : 0;
}

// The centroid nearest to `v` in the sorted `c`; ties go to the lower index.
std::size_t nearest(const std::vector<double>& c, double v) {
    // Requires a sorted, non-empty `c`. Repeated centroids resolve to the first of their run, so
    // equal values share one index. With c = {1, 1, 3} and v = 2, the search stops at index 2, the
    // value below is 1 and its run starts at 0; both distances are 1, so the result is 0.
    auto it = std::lower_bound(c.begin(), c.end(), v);
    // A value above the last centroid belongs to that centroid, again at the first index holding
    // it.
    if (it == c.end()) return static_cast<std::size_t>(std::lower_bound(c.begin(), c.end(), c.back()) - c.begin());
    std::size_t hi = static_cast<std::size_t>(it - c.begin());
    if (hi == 0) return 0;
    const double below = c[hi - 1];
    const std::size_t lo = static_cast<std::size_t>(std::lower_bound(c.begin(), c.end(), below) - c.begin());
    return (v - below) <= (c[hi] - v) ? lo : hi;
}

// Lloyd's rounds on one axis from sorted seeds; a centroid without values stays where it is.
std::vector<double> kmeans(const std::vector<double>& data, std::vector<double> c) {
    for (int round = 0; round < kMaxIterations; ++round) {
        std::vector<double> sum(c.size(), 0.0);
        std::vector<std::int64_t> count(c.size(), 0);
        for (double v : data) {
            const std::size_t j = nearest(c, v);
            sum[j] += v;
            ++count[j];
        }
        bool moved = false;
        for (std::size_t j = 0; j < c.size(); ++j) {
            // Skipping an empty centroid also avoids a division by zero, and the table keeps its
            // requested length.
            if (!count[j]) continue;
            const double m = sum[j] / static_cast<double>(count[j]);
            if (m != c[j]) moved = true;
            c[j] = m;
        }
        // The next round searches by bisection, which needs ascending centroids. Callers also
        // index against the returned table, so it has to leave here sorted.
        std::sort(c.begin(), c.end());
        // Once no mean has changed, further rounds would give the same assignment. Otherwise the
        // round limit ends the loop.
        if (!moved) break;
    }
    return c;
}

std::string size_text(double v, bool integral) {
    return integral ? std::to_string(static_cast<std::int64_t>(v)) : py::float_repr(v);
}

}  // namespace

// Works in bits and divides by 8 at the end. A compressed parameter costs its indices plus a table
// of 2^bits entries at full precision; one with 0 bits costs its plain values. For 1000 weights at
// 4 bits and precision 32 that is 4000 + 16 * 32 = 4512 bits, or 564 bytes against 4000
// uncompressed.
double Compressor::_compressed_memory(const std::vector<std::int64_t>& param_sizes, const std::vector<int>& bits,
                                      int precision) {
    double total = 0;
    for (std::size_t i = 0; i < param_sizes.size() && i < bits.size(); ++i) {
        const double size = static_cast<double>(param_sizes[i]);
        total += bits[i] ? size * bits[i] + std::ldexp(1.0, bits[i]) * precision : size * precision;
    }
    return total / 8.0;
}

std::pair<std::vector<int>, double> Compressor::_get_compression_bits(const std::vector<CompressorParam>& params,
                                                                      double factor, int precision) {
    // Rounding up to whole bits can make the reached factor smaller than the requested one:
    // precision 32 with factor 5 gives 7 bits and a real factor of about 4.57. Factors 4 and 8
    // give exactly 8 and 4 bits.
    const int bit_size = static_cast<int>(std::ceil(static_cast<double>(precision) / factor));
    const double real_factor = static_cast<double>(precision) / bit_size;
    std::vector<std::int64_t> sizes;
    for (const auto& p : params) sizes.push_back(size_of(p.first));
    if (sizes.empty() || std::any_of(sizes.begin(), sizes.end(), [](std::int64_t s) { return s <= 0; }))
        throw AssertionError("");
    std::vector<std::size_t> order(sizes.size());
    std::iota(order.begin(), order.end(), 0);
    // Reversing the ascending stable sort puts the largest parameter first; among equal sizes the
    // later one comes first.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] < sizes[b]; });
    std::reverse(order.begin(), order.end());
    std::vector<int> bits(sizes.size(), 0);
    // Sizes in this loop are counted in full-precision values, not bytes, so a table costs
    // 2^bit_size units.
    double old_size = static_cast<double>(std::accumulate(sizes.begin(), sizes.end(), std::int64_t{0}));
    bool old_integral = true;
    for (std::size_t pos : order) {
        // The running total covers all parameters, so each candidate is weighed against what the
        // earlier choices left. Take sizes 10000 and 100 at factor 8: the first brings 10100 down
        // to 10100 - 8750 + 16 = 1366 and is accepted. The second would give 1294.5, and 1.1 times
        // that is 1423.95, more than 1366, so it stays whole.
        const double new_size = old_size - (1.0 - 1.0 / real_factor) * static_cast<double>(sizes[pos]) +
                                std::ldexp(1.0, bit_size);
        if (_logger)
            _logger->debug(fmt::format("Old Size: {}, New Size: {}", size_text(old_size, old_integral),
                                       py::float_repr(new_size)));
        // Stopping at the first failure loses nothing: a smaller parameter saves no more against
        // the same total, so it would fail too.
        if (!(old_size > new_size * kMargin)) break;
        // Indices are at most 16 bits wide: say so instead of failing deep in the clustering.
        if (bit_size > 16)
            throw ValueError(fmt::format("Compression factor {} needs {} bits per index: at most 16 are supported "
                                         "(a factor of at least {})",
                                         py::float_repr(factor), bit_size, py::float_repr(precision / 16.0)));
        bits[pos] = bit_size;
        old_size = new_size;
        old_integral = false;
    }
    std::string bits_text = "[";
    for (std::size_t i = 0; i < bits.size(); ++i) bits_text += (i ? ", " : "") + std::to_string(bits[i]);
    bits_text += "]";
    if (_logger)
        _logger->debug(fmt::format("factor: {} precision: {} real_factor: {} bits: {}", py::float_repr(factor), precision,
                                   py::float_repr(real_factor), bits_text));
    // The loop's estimate only ranks and accepts; the memory returned is computed anew in bytes
    // from the final bits.
    return {bits, _compressed_memory(sizes, bits, precision)};
}

std::pair<NdArray, NdArray> Compressor::_quantize_tensor(const NdArray& mat, std::int64_t n_centroids,
                                                         const std::string& mode,
                                                         const std::optional<NdArray>& mask) const {
    if (n_centroids > kMaxCentroids || n_centroids < 1) throw AssertionError("");
    if (mask && mask->size() != mat.size())
        throw ValueError(fmt::format("A mask of {} elements for {} weights", mask->size(), mat.size()));
    std::vector<double> data;
    std::vector<std::int64_t> where;
    // Only the elements selected by the mask are clustered, and `where` keeps their flat positions
    // so that the indices can be written back in place.
    for (std::int64_t i = 0; i < mat.size(); ++i)
        if (!mask || mask->get(i) != 0) {
            data.push_back(mat.get(i));
            where.push_back(i);
        }
    // With no element selected, the table stays all zeros and clustering is skipped, since there
    // is no minimum or maximum to seed from.
    std::vector<double> seeds(static_cast<std::size_t>(n_centroids), 0.0);
    if (!data.empty()) {
        std::vector<double> sorted = data;
        std::sort(sorted.begin(), sorted.end());
        const double lo = sorted.front(), hi = sorted.back();
        for (std::int64_t j = 0; j < n_centroids; ++j) {
            // The single-centroid case is separate because the divisor n_centroids - 1 would be
            // zero.
            const double t = n_centroids == 1 ? 0.0 : static_cast<double>(j) / static_cast<double>(n_centroids - 1);
            if (mode == "linear") {
                // Seeds include both ends of the range: five centroids over -1 to 1 start at -1,
                // -0.5, 0, 0.5 and 1.
                seeds[static_cast<std::size_t>(j)] = n_centroids == 1 ? lo : lo + (hi - lo) * t;
            } else {
                // Quantile seeds: as many centroids where the weights are dense, and no random start.
                const double q = t * static_cast<double>(sorted.size() - 1);
                const std::size_t a = static_cast<std::size_t>(std::floor(q));
                // At the top quantile `a` is already the last position, so `b` is held there
                // instead of running past the end. For sorted values {0, 1, 2, 10} and three
                // centroids, the middle seed has q = 1.5 and lies halfway between 1 and 2, at 1.5.
                const std::size_t b = std::min(a + 1, sorted.size() - 1);
                seeds[static_cast<std::size_t>(j)] = sorted[a] + (sorted[b] - sorted[a]) * (q - static_cast<double>(a));
            }
        }
    }
    const std::vector<double> codebook = data.empty() ? seeds : kmeans(data, seeds);
    NdArray table = NdArray::from_doubles(codebook, {n_centroids}, DType::Float32);
    NdArray index(DType::UInt16, mat.shape());
    // Indices are computed anew against the final centroids, because the last clustering round may
    // have moved or reordered them.
    for (std::size_t i = 0; i < data.size(); ++i)
        index.set_int(where[i], static_cast<std::int64_t>(nearest(codebook, data[i])));
    return {std::move(table), std::move(index)};
}

std::pair<std::vector<Value>, double> Compressor::_compress_parameters(const std::vector<CompressorParam>& params,
                                                                       double factor, int precision) {
    // All parameters are checked before any work is done, so one compressed entry refuses the
    // whole call.
    for (const auto& p : params)
        if (cou::is_compr_param(p.first)) throw ValueError("Can't compress an already compressed network.");
    auto [bits, memory] = _get_compression_bits(params, factor, precision);
    std::vector<Value> out;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (bits[i] > 0) {
            const NdArray& values = *params[i].first.as_map().at("values").as_array();
            // The number of centroids follows from the index width: 4 bits give 16 and 8 bits give
            // 256. The call uses the default linear seeding.
            auto [lut, index] = _quantize_tensor(values, std::int64_t{1} << bits[i]);
            ValueMap rec;
            rec.insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(index))));
            rec.insert_or_assign("lut", Value(std::make_shared<NdArray>(std::move(lut))));
            rec.insert_or_assign("bits", Value(bits[i]));
            out.push_back(Value(std::move(rec)));
        } else {
            // Output stays parallel to the input. An uncompressed parameter returns its given
            // record, which callers tell apart by its lack of a codebook.
            out.push_back(params[i].first);
        }
    }
    return {out, memory};
}

// The text may also be a file path, so callers test for a file before they ask for its factor. An
// option that is not a string counts as "lossless".
std::string Compressor::compression_level() const {
    const OptionValue v = _context->get_option("generate.compress", OptionValue("lossless"));
    std::string level = v.is_string() ? v.get<std::string>() : std::string("lossless");
    return level;
}

// An empty result means that nothing is to be compressed and is not an error. A file path would
// throw here like any other unknown word.
std::optional<double> compression_factor(const std::string& level) {
    if (level == "none" || level == "lossless") return std::nullopt;
    if (level == "low") return 4.0;
    if (level == "medium" || level == "high") return 8.0;
    throw ValueError(fmt::format("Unknown compression level {}", level));
}

namespace {

bool is_level_file(const std::string& level) {
    std::error_code ec;
    // The error_code overload keeps a failed file lookup from throwing; the level is then simply
    // not a file.
    return !level.empty() && std::filesystem::is_regular_file(level, ec);
}

bool local_compression_asked(const Context& context) {
    return option_truthy(context.get_option("generate.compress_local", OptionValue(false)));
}

// A layer's float weights that the codebook may replace: the "weights" parameter of a layer whose
// kernel family reads compressed weights, still a 32-bit float array. Integer weights stay as
// they are: a codebook of floats would change the integer arithmetic the model defines.
struct Compressible {
    AILayerPtr layer;
    ValueMapPtr record;
};

// The weights of `layer` a codebook may replace, or why it may not (then `record` is null).
std::pair<ValueMapPtr, std::string> compressible_weights_of(const AILayer& layer) {
    // The checks run from the kernel's ability to the array's type, and the first that fails
    // supplies the reason shown to the user.
    if (!layer.is_compressible()) return {nullptr, "its kernel does not read compressed weights"};
    const auto names = layer.get_param_names();
    const auto it = std::find(names.begin(), names.end(), "weights");
    const ParamList& params = layer.get_params();
    // Names and parameters are parallel lists, so the position of "weights" among the names
    // selects the record. Its validity is tested in the next condition before it is used.
    const auto i = static_cast<std::size_t>(it - names.begin());
    if (it == names.end() || i >= params.size() || !params[i] || !params[i]->contains("values"))
        return {nullptr, "it has no weights"};
    const Value& values = params[i]->at("values");
    if (!values.is_array() || !values.as_array() || values.as_array()->size() == 0) return {nullptr, "it has no weights"};
    if (cou::is_compr_param(Value(*params[i]))) return {nullptr, "its weights are compressed already"};
    const AIFormatPtr fmt = layer.get_format("c_weights");
    // Both the stored array and the declared format must be 32-bit float.
    if (values.as_array()->dtype() != DType::Float32 || !fmt || !fmt->is_float() || fmt->get_bit_size() != 32)
        return {nullptr, "its weights are not 32-bit floats"};
    return {params[i], std::string()};
}

std::vector<Compressible> compressible_weights(const AIGraph& graph) {
    std::vector<Compressible> out;
    for (const AILayerPtr& layer : graph.get_layers()) {
        if (!layer) continue;
        // The record is the layer's own and not a copy, which lets apply_codebook write through it
        // later.
        if (ValueMapPtr record = compressible_weights_of(*layer).first) out.push_back({layer, record});
    }
    return out;
}

// The weights the two network-wide compressors work on; when there are none, says so.
std::vector<Compressible> network_compressible(const AIGraphPtr& graph, const std::string& level, Logger* logger) {
    if (!graph) throw AssertionError("The network has no graph");
    auto found = compressible_weights(*graph);
    if (found.empty() && logger)
        logger->info(fmt::format("Compression \"{}\": no layer has float weights its kernel reads compressed; "
                                 "the weights stay as they are",
                                 level));
    return found;
}

// Puts a codebook record in place of the layer's weights; false when the choice kept them.
bool apply_codebook(const Compressible& c, const Value& record, Logger* logger) {
    if (!cou::is_compr_param(record)) return false;
    const int bits = static_cast<int>(record.as_map().at("bits").as_int());
    // The record is shared with the layer's parameter list: replaced in place.
    *c.record = record.as_map();
    // The format carries the index width, which the summary pass reads back to work out the
    // compressed size.
    c.layer->set_format("c_weights", std::make_shared<AIFormat>(AIFormatType::LUT_FLOAT, bits));
    // The flag the kernel choice reads once the record has moved to the weights tensor.
    c.layer->set_attribute("compressed", Value(true));
    if (logger) logger->debug(fmt::format("Weights of {} compressed to {}-bit indices", c.layer->get_name(), bits));
    return true;
}

std::string names_text(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// The codebook's size against the weights it would replace, for the message of a layer kept whole.
std::string kept_reason(std::int64_t weights, double factor) {
    // Repeats the width calculation of the bit choice for 32-bit values, so the message names the
    // table that was tried: factor 8 gives 4 bits and 16 floats.
    const int bits = static_cast<int>(std::ceil(32.0 / factor));
    return fmt::format("a table of {} floats and {}-bit indices would not make its {} weights 1.1 times smaller",
                       std::int64_t{1} << bits, bits, weights);
}

}  // namespace

std::vector<LayerCompressionRequest> read_compression_file(const std::string& path) {
    // Builds the exception without throwing it, so each failure below throws it with the path
    // already in the message.
    auto refuse = [&](const std::string& why) {
        return CliArgumentError(fmt::format("compression file '{}': {}", path, why));
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) throw refuse("cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::ordered_json doc;
    try {
        doc = nlohmann::ordered_json::parse(text.str());
    } catch (const nlohmann::json::parse_error& e) {
        throw refuse(fmt::format("not valid JSON ({})", e.what()));
    }
    if (!doc.is_object())
        throw refuse("a JSON object of layer names and their compression levels expected, e.g. "
                     "{\"dense_1\": \"high\", \"dense_2\": \"low\"}");
    if (doc.empty()) throw refuse("names no layer");
    std::vector<LayerCompressionRequest> out;
    for (const auto& [name, v] : doc.items()) {
        // The -c shortcuts stand for the same levels here: 1 lossless, 4 low, 8 high.
        std::string level;
        // A boolean, null, list or object leaves the level empty, which the level check below
        // turns into a refusal naming the layer and its value.
        if (v.is_string()) level = v.get<std::string>();
        else if (v.is_number_integer()) level = std::to_string(v.get<long long>());
        else if (v.is_number()) level = fmt::format("{}", v.get<double>());
        // The unsigned char parameter matters: std::tolower is undefined for negative character
        // values.
        std::transform(level.begin(), level.end(), level.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (level == "1") level = "lossless";
        else if (level == "4") level = "low";
        else if (level == "8") level = "high";
        std::optional<double> factor;
        try {
            // The level's ValueError is replaced by an argument error that names the file, the
            // layer and the accepted spellings.
            factor = compression_factor(level);
        } catch (const ValueError&) {
            throw refuse(fmt::format("layer '{}': compression level {} is not one of none, lossless, low, medium, "
                                     "high, 1, 4, 8",
                                     name, v.dump()));
        }
        out.push_back({name, level, factor});
    }
    return out;
}

bool NetworkCompressor::_has_to_be_executed() {
    const std::string level = compression_level();
    // The file test comes first because a path would make compression_factor throw. A misspelled
    // level that is no file raises its error here, before the pass body starts.
    return !is_level_file(level) && compression_factor(level).has_value() && !local_compression_asked(*_context);
}

AIPassOutcome NetworkCompressor::_exec() {
    // The factor can be dereferenced directly because the execution check has already required
    // one.
    const double factor = *compression_factor(compression_level());
    const auto found = network_compressible(_network->get_graph(), compression_level(), _logger);
    if (found.empty()) return AIPassOutcome::UNCHANGED;
    std::vector<CompressorParam> params;
    // Each record is copied for the call, so the layer's own stays unchanged until a codebook is
    // applied to it.
    for (const auto& c : found) params.emplace_back(Value(ValueMap(*c.record)), Value(c.layer->get_name()));
    auto [records, memory] = _compress_parameters(params, factor, 32);
    bool changed = false;
    // Records come back in the order of `found`. Putting the call before || makes it run for every
    // layer, even after one has changed.
    for (std::size_t i = 0; i < found.size(); ++i) changed = apply_codebook(found[i], records[i], _logger) || changed;
    _logger->debug(fmt::format("Compressed weights: {} bytes", py::float_repr(memory)));
    return changed ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

bool LayersCompressor::_has_to_be_executed() { return is_level_file(compression_level()); }

AIPassOutcome LayersCompressor::_exec() {
    const std::string path = compression_level();
    const AIGraphPtr graph = _network->get_graph();
    if (!graph) throw AssertionError("The network has no graph");
    const auto requests = read_compression_file(path);
    // Every name is checked before the first layer changes.
    std::vector<AILayerPtr> layers;
    // Names are matched exactly, including case. The error for an unknown name lists the layers
    // that could be compressed, so the user can correct the file.
    for (const auto& r : requests) {
        AILayerPtr match;
        for (const AILayerPtr& layer : graph->get_layers())
            if (layer && layer->get_name() == r.layer) match = layer;
        if (!match) {
            std::vector<std::string> usable;
            for (const auto& c : compressible_weights(*graph)) usable.push_back(c.layer->get_name());
            throw CliArgumentError(fmt::format(
                "compression file '{}': the network has no layer '{}' ({})", path, r.layer,
                usable.empty() ? std::string("none of its layers has float weights that can be compressed")
                               : "its layers whose weights can be compressed: " + names_text(usable)));
        }
        layers.push_back(match);
    }
    bool changed = false;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        // A "none" or "lossless" entry still has to name an existing layer, but then leaves it
        // alone without a warning.
        if (!r.factor) {
            _logger->debug(fmt::format("Layer {}: compression \"{}\", its weights stay as they are", r.layer, r.level));
            continue;
        }
        // An existing layer that cannot take a codebook gets a warning with its reason, and the
        // remaining requests go on.
        const auto [record, why] = compressible_weights_of(*layers[i]);
        if (!record) {
            _logger->warning(fmt::format("Compression file {}: layer {} keeps its weights: {}", path, r.layer, why));
            continue;
        }
        // Each named layer is judged on its own weights, not against the rest of the network.
        const Compressible c{layers[i], record};
        auto [records, memory] = _compress_parameters({{Value(ValueMap(*record)), Value(r.layer)}}, *r.factor, 32);
        if (!apply_codebook(c, records[0], _logger)) {
            _logger->warning(fmt::format("Compression file {}: layer {} keeps its weights: {}", path, r.layer,
                                         kept_reason(size_of(Value(*record)), *r.factor)));
            continue;
        }
        _logger->debug(fmt::format("Layer {} at \"{}\": {} bytes", r.layer, r.level, py::float_repr(memory)));
        changed = true;
    }
    return changed ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

bool NetworkLocalCompressor::_has_to_be_executed() {
    // A compression file takes precedence: when the level names one, this pass stays out even if
    // local compression is asked for.
    return local_compression_asked(*_context) && !is_level_file(compression_level());
}

AIPassOutcome NetworkLocalCompressor::_exec() {
    const std::optional<double> factor = compression_factor(compression_level());
    // The execution check does not look at the factor, so "none" and "lossless" arrive here and
    // end with a message.
    if (!factor) {
        _logger->info(fmt::format("Local compression at \"{}\": nothing to compress", compression_level()));
        return AIPassOutcome::UNCHANGED;
    }
    const auto found = network_compressible(_network->get_graph(), compression_level(), _logger);
    if (found.empty()) return AIPassOutcome::UNCHANGED;
    // The greedy choice made for each layer alone: a layer whose own weights shrink enough takes
    // its codebook, however small it is beside the others.
    bool changed = false;
    for (const auto& c : found) {
        // A call with one parameter measures the saving against that layer alone. At factor 8 a
        // layer of 100 weights goes from 100 to 28.5 units and is compressed, though beside a
        // layer of 10000 it would be left whole.
        auto [records, memory] = _compress_parameters({{Value(ValueMap(*c.record)), Value(c.layer->get_name())}},
                                                      *factor, 32);
        if (apply_codebook(c, records[0], _logger)) {
            changed = true;
        } else {
            _logger->debug(fmt::format("Layer {} keeps its weights: {}", c.layer->get_name(),
                                       kept_reason(size_of(Value(*c.record)), *factor)));
        }
    }
    return changed ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

bool CompressionComputer::_has_to_be_executed() {
    const std::string level = compression_level();
    // As in the other passes, the file test shields compression_factor from a path. Runs without a
    // factor get no summary.
    return is_level_file(level) || compression_factor(level).has_value();
}

AIPassOutcome CompressionComputer::_exec() {
    const AIGraphPtr graph = _network->get_graph();
    if (!graph) throw AssertionError("The network has no graph");
    double before = 0, after = 0;
    // Bytes before and after of each compressed array, for the factors per layer.
    std::map<const AIArray*, std::pair<double, double>> compressed;
    for (const auto& a : graph_arrays(*graph)) {
        const ArrayAttr p = a->get_attribute("params", ArrayAttr(Value()));
        // An array without a parameter record holds no weights to count.
        if (!p.is_value() || !p.value().is_map()) continue;
        const std::int64_t n = size_of(p.value());
        const AIFormatPtr fmt = a->get_format();
        // Known by its format: once rendered, the record's "lut" holds the table's bytes, no
        // longer its 16 or 256 entries.
        if (fmt && fmt->is_compressed() && n) {
            const int b = fmt->get_bit_size();
            // The original size assumes 4 bytes per weight, since only 32-bit floats are given a
            // codebook. With 1000 weights at 4 bits the pair is 4000 and 564 bytes.
            const double full = static_cast<double>(n) * 4, small = _compressed_memory({n}, {b}, 32);
            before += full;
            after += small;
            compressed[a.get()] = {full, small};
        } else if (n) {
            // An uncompressed array adds the same amount to both sums, which pulls the network's
            // factor towards 1. Without a format, 32 bits per element are assumed.
            const double bytes = static_cast<double>(n) * (fmt ? fmt->get_bit_size() : 32) / 8.0;
            before += bytes;
            after += bytes;
        }
    }
    // The report reads a factor per layer name: the layer's compressed weights before over after.
    nlohmann::ordered_json layers = nlohmann::ordered_json::object();
    for (const AILayerPtr& layer : graph->get_layers()) {
        if (!layer) continue;
        double b = 0, s = 0;
        for (const auto& t : graph->get_predecessor_tensors(layer, AITensor::TYPES::WEIGHTS))
            for (const auto& a : t->get_arrays()) {
                // Arrays are matched by address, so only those recorded in the loop above count
                // towards the layer.
                const auto it = compressed.find(a.get());
                if (it == compressed.end()) continue;
                b += it->second.first;
                s += it->second.second;
            }
        // Layers with no compressed array are left out of the map; the test also prevents a
        // division by zero.
        if (s > 0) layers[layer->get_name()] = b / s;
    }
    nlohmann::ordered_json summary = nlohmann::ordered_json::object();
    // A network without any weights reports a factor of 1 instead of dividing by zero.
    summary["factor"] = after > 0 ? before / after : 1.0;
    summary["layers"] = std::move(layers);
    _solution->get_c_config()["compression"] = std::move(summary);
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
