// Codebook compression of weight parameters: a table of 2^b centroids found by 1-D k-means and
// a b-bit index per weight, one b for all parameters of a call (from the requested factor), the
// parameters chosen greedily from the largest. And the passes built on it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "passes/ai_pass.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

// One parameter: its record (a map with "values") and a companion item the caller keeps.
using CompressorParam = std::pair<Value, Value>;

class Compressor : public AIPass {
public:
    // (records, compressed memory in bytes): a compressed record {"values": uint16 indices,
    // "lut": centroids, "bits"} or the given record itself. ValueError for an already compressed
    // entry and for a factor that needs more than 16 bits per index.
    std::pair<std::vector<Value>, double> _compress_parameters(const std::vector<CompressorParam>& params,
                                                               double factor = 4.0, int precision = 32);
    // (bits per parameter, 0 for uncompressed; compressed memory). AssertionError for no
    // parameter or one without elements.
    std::pair<std::vector<int>, double> _get_compression_bits(const std::vector<CompressorParam>& params, double factor,
                                                              int precision);
    // (codebook of `n_centroids` float32 values, uint16 index of the nearest centroid per element,
    // `mat`'s shape; 0 outside `mask`). "linear" seeds the clustering evenly from the minimum to
    // the maximum; any other mode seeds it at evenly spaced quantiles. Both are deterministic and
    // both cluster only the masked elements.
    std::pair<NdArray, NdArray> _quantize_tensor(const NdArray& mat, std::int64_t n_centroids,
                                                 const std::string& mode = "linear",
                                                 const std::optional<NdArray>& mask = std::nullopt) const;
    static double _compressed_memory(const std::vector<std::int64_t>& param_sizes, const std::vector<int>& bits,
                                     int precision);

protected:
    explicit Compressor(AIPassType pass_type) : AIPass(pass_type) {}
    // The compression level of the run ("generate.compress"), lower case.
    std::string compression_level() const;
};

// The codebook factor of a compression level: "low" 4 (8-bit indices), "medium" and "high" 8
// (4-bit indices: the weight data holds 4- or 8-bit indices only); none for "none" and
// "lossless". ValueError naming any other level.
std::optional<double> compression_factor(const std::string& level);

// One entry of a compression file: a layer name and its level (lower case, shortcuts resolved),
// with the level's factor (none for "none" and "lossless").
struct LayerCompressionRequest {
    std::string layer;
    std::string level;
    std::optional<double> factor;
};

// A compression file: a JSON object of layer names and levels, each a level name or one of the
// -c shortcuts 1, 4, 8, e.g. {"dense_1": "high", "dense_2": 4}. CliArgumentError naming the
// file and the reason when it cannot be read, is no such object, names no layer or gives a level
// of no known kind.
std::vector<LayerCompressionRequest> read_compression_file(const std::string& path);

// Compresses the float weight arrays of the network with the factor of the run's level: one
// greedy choice over all of them, so a small layer is left whole when its share would not pay.
// Leaves the run to NetworkLocalCompressor when "generate.compress_local" is set.
class NetworkCompressor : public Compressor {
public:
    NetworkCompressor() : Compressor(AIPassType::NETWORK_COMPRESSOR) {}

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

// Per-layer levels from a compression file: runs when the level names a file. Every named layer
// must exist (CliArgumentError naming the file and the layer, nothing changed); each is judged on
// its own weights; a layer whose kernel cannot read a codebook, or whose codebook would not save
// enough, keeps its weights with a warning.
class LayersCompressor : public Compressor {
public:
    LayersCompressor() : Compressor(AIPassType::LAYERS_COMPRESSOR) {}

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

// Local compression ("generate.compress_local" with a level): the greedy choice of the level's
// factor made for every compressible layer alone instead of over the whole network, so each
// layer whose own weights shrink by the margin is compressed, the small ones included.
class NetworkLocalCompressor : public Compressor {
public:
    NetworkLocalCompressor() : Compressor(AIPassType::NETWORK_LOCAL_COMPRESSOR) {}

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

// The compression summary of c_conf: "compression" = {"factor": weight bytes before over after,
// "layers": {layer name: the factor of its compressed weights}}.
class CompressionComputer : public Compressor {
public:
    CompressionComputer() : Compressor(AIPassType::COMPRESSION_COMPUTER) {}

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
