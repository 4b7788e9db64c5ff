// Codebook compression of weight parameters: a table of 2^b centroids found by 1-D k-means and
// a b-bit index per weight, one b for all parameters of a call (from the requested factor), the
// parameters chosen greedily from the largest. And the passes built on it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "irs/objects/value.hpp"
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
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override {
        AIPass::_initialize(ai_intermediate_representation);
    }
    // The compression level of the run ("generate.compress"), lower case.
    std::string compression_level() const;
};

// The codebook factor of a compression level: "low" 4 (8-bit indices), "medium" and "high" 8
// (4-bit indices: the weight data holds 4- or 8-bit indices only); none for "none" and
// "lossless". ValueError naming any other level.
std::optional<double> compression_factor(const std::string& level);

// Compresses the float weight arrays of the network with the factor of the run's level.
class NetworkCompressor : public Compressor {
public:
    NetworkCompressor() : Compressor(AIPassType::NETWORK_COMPRESSOR) {}

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

// Per-layer factors from a compression file: runs when the level names a file.
class LayersCompressor : public Compressor {
public:
    LayersCompressor() : Compressor(AIPassType::LAYERS_COMPRESSOR) {}

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

// Compression restricted to parts of the network: runs when "generate.compress_local" is set.
class NetworkLocalCompressor : public Compressor {
public:
    NetworkLocalCompressor() : Compressor(AIPassType::NETWORK_LOCAL_COMPRESSOR) {}

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

// The compression summary of c_conf: "compression" = {"factor": weight bytes before over after,
// "layers": [names of the compressed arrays]}.
class CompressionComputer : public Compressor {
public:
    CompressionComputer() : Compressor(AIPassType::COMPRESSION_COMPUTER) {}

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
