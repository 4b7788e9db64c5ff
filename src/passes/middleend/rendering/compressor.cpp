#include "passes/middleend/rendering/compressor.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "irs/base/exceptions.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "passes/middleend/rendering/net_nodes_renderer.hpp"
#include "utilities/compression_utilities.hpp"
#include "utilities/logging.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

namespace {

constexpr double kMargin = 1.1;
constexpr std::int64_t kMaxCentroids = 65536;
constexpr int kMaxIterations = 300;

std::int64_t size_of(const Value& record) {
    if (!record.is_map() || !record.as_map().contains("values")) return 0;
    const Value& v = record.as_map().at("values");
    return v.is_array() && v.as_array() ? v.as_array()->size() : 0;
}

// The centroid nearest to `v` in the sorted `c`; ties go to the lower index.
std::size_t nearest(const std::vector<double>& c, double v) {
    auto it = std::lower_bound(c.begin(), c.end(), v);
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
            if (!count[j]) continue;
            const double m = sum[j] / static_cast<double>(count[j]);
            if (m != c[j]) moved = true;
            c[j] = m;
        }
        std::sort(c.begin(), c.end());
        if (!moved) break;
    }
    return c;
}

std::string size_text(double v, bool integral) {
    return integral ? std::to_string(static_cast<std::int64_t>(v)) : py::float_repr(v);
}

}  // namespace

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
    const int bit_size = static_cast<int>(std::ceil(static_cast<double>(precision) / factor));
    const double real_factor = static_cast<double>(precision) / bit_size;
    std::vector<std::int64_t> sizes;
    for (const auto& p : params) sizes.push_back(size_of(p.first));
    if (sizes.empty() || std::any_of(sizes.begin(), sizes.end(), [](std::int64_t s) { return s <= 0; }))
        throw AssertionError("");
    std::vector<std::size_t> order(sizes.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] < sizes[b]; });
    std::reverse(order.begin(), order.end());
    std::vector<int> bits(sizes.size(), 0);
    double old_size = static_cast<double>(std::accumulate(sizes.begin(), sizes.end(), std::int64_t{0}));
    bool old_integral = true;
    for (std::size_t pos : order) {
        const double new_size = old_size - (1.0 - 1.0 / real_factor) * static_cast<double>(sizes[pos]) +
                                std::ldexp(1.0, bit_size);
        if (_logger)
            _logger->debug(fmt::format("Old Size: {}, New Size: {}", size_text(old_size, old_integral),
                                       py::float_repr(new_size)));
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
    for (std::int64_t i = 0; i < mat.size(); ++i)
        if (!mask || mask->get(i) != 0) {
            data.push_back(mat.get(i));
            where.push_back(i);
        }
    std::vector<double> seeds(static_cast<std::size_t>(n_centroids), 0.0);
    if (!data.empty()) {
        std::vector<double> sorted = data;
        std::sort(sorted.begin(), sorted.end());
        const double lo = sorted.front(), hi = sorted.back();
        for (std::int64_t j = 0; j < n_centroids; ++j) {
            const double t = n_centroids == 1 ? 0.0 : static_cast<double>(j) / static_cast<double>(n_centroids - 1);
            if (mode == "linear") {
                seeds[static_cast<std::size_t>(j)] = n_centroids == 1 ? lo : lo + (hi - lo) * t;
            } else {
                // Quantile seeds: as many centroids where the weights are dense, and no random start.
                const double q = t * static_cast<double>(sorted.size() - 1);
                const std::size_t a = static_cast<std::size_t>(std::floor(q));
                const std::size_t b = std::min(a + 1, sorted.size() - 1);
                seeds[static_cast<std::size_t>(j)] = sorted[a] + (sorted[b] - sorted[a]) * (q - static_cast<double>(a));
            }
        }
    }
    const std::vector<double> codebook = data.empty() ? seeds : kmeans(data, seeds);
    NdArray table = NdArray::from_doubles(codebook, {n_centroids}, DType::Float32);
    NdArray index(DType::UInt16, mat.shape());
    for (std::size_t i = 0; i < data.size(); ++i)
        index.set_int(where[i], static_cast<std::int64_t>(nearest(codebook, data[i])));
    return {std::move(table), std::move(index)};
}

std::pair<std::vector<Value>, double> Compressor::_compress_parameters(const std::vector<CompressorParam>& params,
                                                                       double factor, int precision) {
    for (const auto& p : params)
        if (cou::is_compr_param(p.first)) throw ValueError("Can't compress an already compressed network.");
    auto [bits, memory] = _get_compression_bits(params, factor, precision);
    std::vector<Value> out;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (bits[i] > 0) {
            const NdArray& values = *params[i].first.as_map().at("values").as_array();
            auto [lut, index] = _quantize_tensor(values, std::int64_t{1} << bits[i]);
            ValueMap rec;
            rec.insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(index))));
            rec.insert_or_assign("lut", Value(std::make_shared<NdArray>(std::move(lut))));
            rec.insert_or_assign("bits", Value(bits[i]));
            out.push_back(Value(std::move(rec)));
        } else {
            out.push_back(params[i].first);
        }
    }
    return {out, memory};
}

std::string Compressor::compression_level() const {
    const OptionValue v = _context->get_option("generate.compress", OptionValue("lossless"));
    std::string level = v.is_string() ? v.get<std::string>() : std::string("lossless");
    return level;
}

std::optional<double> compression_factor(const std::string& level) {
    if (level == "none" || level == "lossless") return std::nullopt;
    if (level == "low") return 4.0;
    if (level == "medium" || level == "high") return 8.0;
    throw ValueError(fmt::format("Unknown compression level {}", level));
}

namespace {

bool is_level_file(const std::string& level) {
    std::error_code ec;
    return !level.empty() && std::filesystem::is_regular_file(level, ec);
}

// A layer's float weights that the codebook may replace: the "weights" parameter of a layer whose
// kernel family reads compressed weights, still a 32-bit float array. Integer weights stay as
// they are: a codebook of floats would change the integer arithmetic the model defines.
struct Compressible {
    AILayerPtr layer;
    ValueMapPtr record;
};

std::vector<Compressible> compressible_weights(const AIGraph& graph) {
    std::vector<Compressible> out;
    for (const AILayerPtr& layer : graph.get_layers()) {
        if (!layer || !layer->is_compressible()) continue;
        const auto names = layer->get_param_names();
        const auto it = std::find(names.begin(), names.end(), "weights");
        if (it == names.end()) continue;
        const ParamList& params = layer->get_params();
        const auto i = static_cast<std::size_t>(it - names.begin());
        if (i >= params.size() || !params[i] || !params[i]->contains("values")) continue;
        const Value& values = params[i]->at("values");
        if (!values.is_array() || !values.as_array() || values.as_array()->size() == 0) continue;
        if (values.as_array()->dtype() != DType::Float32) continue;
        const AIFormatPtr fmt = layer->get_format("c_weights");
        if (!fmt || !fmt->is_float() || fmt->get_bit_size() != 32) continue;
        out.push_back({layer, params[i]});
    }
    return out;
}

}  // namespace

bool NetworkCompressor::_has_to_be_executed() {
    const std::string level = compression_level();
    return !is_level_file(level) && compression_factor(level).has_value();
}

AIPassOutcome NetworkCompressor::_exec() {
    const double factor = *compression_factor(compression_level());
    const AIGraphPtr graph = _network->get_graph();
    if (!graph) throw AssertionError("The network has no graph");
    const auto found = compressible_weights(*graph);
    if (found.empty()) {
        _logger->info(fmt::format("Compression \"{}\": no layer has float weights its kernel reads compressed; "
                                  "the weights stay as they are",
                                  compression_level()));
        return AIPassOutcome::UNCHANGED;
    }
    std::vector<CompressorParam> params;
    for (const auto& c : found) params.emplace_back(Value(ValueMap(*c.record)), Value(c.layer->get_name()));
    auto [records, memory] = _compress_parameters(params, factor, 32);
    bool changed = false;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (!cou::is_compr_param(records[i])) continue;
        const int bits = static_cast<int>(records[i].as_map().at("bits").as_int());
        // The record is shared with the layer's parameter list: replaced in place.
        *found[i].record = records[i].as_map();
        found[i].layer->set_format("c_weights", std::make_shared<AIFormat>(AIFormatType::LUT_FLOAT, bits));
        // The flag the kernel choice reads once the record has moved to the weights tensor.
        found[i].layer->set_attribute("compressed", Value(true));
        _logger->debug(fmt::format("Weights of {} compressed to {}-bit indices", found[i].layer->get_name(), bits));
        changed = true;
    }
    _logger->debug(fmt::format("Compressed weights: {} bytes", py::float_repr(memory)));
    return changed ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

bool LayersCompressor::_has_to_be_executed() { return is_level_file(compression_level()); }

AIPassOutcome LayersCompressor::_exec() {
    throw NotImplementedError(
        fmt::format("NOT IMPLEMENTED: per-layer compression from the file {}", compression_level()));
}

bool NetworkLocalCompressor::_has_to_be_executed() {
    return option_truthy(_context->get_option("generate.compress_local", OptionValue(false)));
}

AIPassOutcome NetworkLocalCompressor::_exec() {
    throw NotImplementedError("NOT IMPLEMENTED: local network compression");
}

bool CompressionComputer::_has_to_be_executed() {
    const std::string level = compression_level();
    return is_level_file(level) || compression_factor(level).has_value();
}

AIPassOutcome CompressionComputer::_exec() {
    const AIGraphPtr graph = _network->get_graph();
    if (!graph) throw AssertionError("The network has no graph");
    double before = 0, after = 0;
    nlohmann::ordered_json layers = nlohmann::ordered_json::array();
    for (const auto& a : graph_arrays(*graph)) {
        const ArrayAttr p = a->get_attribute("params", ArrayAttr(Value()));
        if (!p.is_value() || !p.value().is_map()) continue;
        const ValueMap& rec = p.value().as_map();
        const std::int64_t n = size_of(p.value());
        if (cou::is_compr_param(p.value())) {
            const int b = static_cast<int>(rec.at("bits").as_int());
            before += static_cast<double>(n) * 4;
            after += _compressed_memory({n}, {b}, 32);
            layers.push_back(a->get_name());
        } else if (n) {
            const AIFormatPtr fmt = a->get_format();
            const double bytes = static_cast<double>(n) * (fmt ? fmt->get_bit_size() : 32) / 8.0;
            before += bytes;
            after += bytes;
        }
    }
    nlohmann::ordered_json summary = nlohmann::ordered_json::object();
    summary["factor"] = after > 0 ? before / after : 1.0;
    summary["layers"] = std::move(layers);
    _solution->get_c_config()["compression"] = std::move(summary);
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
