// Codebook compression: the choice of bits and parameters, the clustering, and the passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/exceptions.hpp"
#include "passes/middleend/rendering/compressor.hpp"
#include "passes/middleend/rendering/params_renderer.hpp"
#include "unit/rendering/render_fixture.hpp"
#include "utilities/compression_utilities.hpp"

using namespace corvane;
using namespace corvane::rendering_test;

namespace {

// Tests codebook compression from the arithmetic up to the passes. The first tests call the
// compressor's steps directly on small arrays: choosing the index width, estimating memory,
// clustering values into a table and indices. The later ones run whole passes on a small network,
// where initialize must come before has_to_be_executed and exec, and then read back the layer's
// parameters, format and attribute, which have to agree with each other.
CompressorParam param_of(NdArray values) { return {params_of(std::move(values)), Value()}; }
// The values 0 to n-1 are exact and distinct in Float32 at the sizes used here; the choice of bits
// is checked against the element count.
CompressorParam param_of_size(std::int64_t n) { return param_of(NdArray::arange(0.0, double(n), 1.0, DType::Float32)); }

}  // namespace

TEST(Compressor, BitsAndMemoryOfTheGreedyChoice) {
    NetworkCompressor c;
    struct Case {
        std::vector<std::int64_t> sizes;
        double factor;
        // One entry per parameter, in input order; 0 means the parameter keeps its 32-bit values.
        std::vector<int> bits;
        // Bytes for all parameters together, tables and uncompressed ones included.
        double memory;
    };
    // The width is 32 / factor rounded up: 4 gives 8 bits, 3 gives 11, 10 gives 4, 40 gives 1. A
    // parameter takes it only if indices plus table are smaller. For 1000 weights at 8 bits that
    // is (8000 + 256 * 32) / 8 = 2024 bytes instead of 4000, and the 10 kept floats add 40, hence
    // 2064. For 100 weights the table alone is 1024 bytes against 400, so they stay.
    for (const Case& k : {Case{{1000, 10}, 4.0, {8, 0}, 2064.0},
                          Case{{100}, 4.0, {0}, 400.0},
                          Case{{10, 1000}, 4.0, {0, 8}, 2064.0},
                          Case{{100000}, 3.0, {11}, (100000.0 * 11 + 2048 * 32) / 8},
                          Case{{100000}, 10.0, {4}, (100000.0 * 4 + 16 * 32) / 8},
                          Case{{100000}, 40.0, {1}, (100000.0 + 2 * 32) / 8},
                          Case{{1000, 10}, 1.0, {0, 0}, 4040.0}}) {
        std::vector<CompressorParam> params;
        for (auto s : k.sizes) params.push_back(param_of_size(s));
        auto [bits, memory] = c._get_compression_bits(params, k.factor, 32);
        EXPECT_EQ(bits, k.bits) << k.factor;
        EXPECT_DOUBLE_EQ(memory, k.memory) << k.factor;
    }
    // 3 indices of 1 bit and 2 table entries of 32 bits make 67 bits; the result keeps the
    // fraction of a byte instead of rounding up.
    EXPECT_DOUBLE_EQ(Compressor::_compressed_memory({3}, {1}, 32), 8.375);
}

TEST(Compressor, RefusalsAreClear) {
    NetworkCompressor c;
    try {
        // 32 / 1.9 = 16.8 rounds up to 17 bits. The array has to be this large: with few weights a
        // table of 2^17 floats would save nothing, and the parameter could be kept without
        // reaching the limit.
        c._compress_parameters({param_of_size(2000000)}, 1.9, 32);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Compression factor 1.9 needs 17 bits per index: at most 16 are supported (a factor of "
                               "at least 2.0)");
    }
    // At factor 8 the 1000 weights need (1000 * 4 + 16 * 32) / 8 = 564 bytes instead of 4000, so
    // done[0] really holds a codebook for the second call to refuse.
    auto [done, memory] = c._compress_parameters({param_of_size(1000)}, 8.0, 32);
    try {
        c._compress_parameters({{done[0], Value()}}, 4.0, 32);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Can't compress an already compressed network.");
    }
    // No parameters at all and a parameter without elements are both refused, as neither has a
    // size to reduce.
    EXPECT_THROW(c._get_compression_bits({}, 4.0, 32), AssertionError);
    EXPECT_THROW(c._get_compression_bits({param_of(NdArray(DType::Float32, {0}))}, 4.0, 32), AssertionError);
}

TEST(Compressor, ClusteringIsDeterministicAndHonoursTheMask) {
    NetworkCompressor c;
    // Two well separated groups with means 2 and 11, so both seeding modes must end at the same
    // table. The 2 x 3 shape checks that the indices keep the layout of the weights.
    const NdArray data = NdArray::from_values<float>({1, 2, 3, 10, 11, 12}, {2, 3});
    for (const char* mode : {"linear", "density"}) {
        auto [lut, index] = c._quantize_tensor(data, 2, mode);
        EXPECT_EQ(lut.to_doubles(), (std::vector<double>{2, 11})) << mode;
        EXPECT_EQ(index.to_int64s(), (std::vector<std::int64_t>{0, 0, 0, 1, 1, 1})) << mode;
        EXPECT_EQ(index.dtype(), DType::UInt16);
        EXPECT_EQ(index.shape(), data.shape());
    }
    // Random-looking weights: the same codebook on every call, in both modes.
    NdArray w(DType::Float32, {500});
    // Keeps the fractional part of a fast-varying sine: values in [0, 1) that look random but need
    // no generator or seed.
    for (int i = 0; i < 500; ++i) w.set(i, std::sin(i * 12.9898) * 43758.5453 - std::floor(std::sin(i * 12.9898) * 43758.5453));
    for (const char* mode : {"linear", "density"}) {
        auto a = c._quantize_tensor(w, 16, mode);
        auto b = c._quantize_tensor(w, 16, mode);
        EXPECT_EQ(a.first, b.first);
        EXPECT_EQ(a.second, b.second);
    }
    // Only the masked weights are clustered; the others get index 0.
    const NdArray mat = NdArray::from_values<float>({0, 10, 100, 1000}, {4});
    // The mask leaves out 100 and 1000, so the two centroids can sit exactly on 0 and 10.
    // Unmasked, the large values would pull the table away from them.
    const NdArray mask = NdArray::from_values<std::uint8_t>({1, 1, 0, 0}, {4});
    for (const char* mode : {"linear", "density"}) {
        auto [lut, index] = c._quantize_tensor(mat, 2, mode, mask);
        EXPECT_EQ(lut.to_doubles(), (std::vector<double>{0, 10})) << mode;
        EXPECT_EQ(index.to_int64s(), (std::vector<std::int64_t>{0, 1, 0, 0})) << mode;
    }
    // Equal weights: equal seeds, every index 0.
    auto [lut, index] = c._quantize_tensor(NdArray::full({5}, 3.0, DType::Float32), 4);
    EXPECT_EQ(index.to_int64s(), (std::vector<std::int64_t>{0, 0, 0, 0, 0}));
    // Indices are UInt16 and can name at most 65536 entries, so 65537 is the first count that
    // cannot be represented.
    EXPECT_THROW(c._quantize_tensor(data, 65537), AssertionError);
}

// The pass runs before the weights become graph tensors: it compresses the float "weights"
// parameter of the layers whose kernels read codebooks, and leaves every other parameter alone.
TEST(NetworkCompressor, SkipsAtLosslessAndCompressesTheFloatWeightsOfCompressibleLayers) {
    for (const char* level : {"lossless", "low", "high"}) {
        SCOPED_TRACE(level);
        Net n;
        n.context().set_option("generate.compress", level);
        n.layer("in", AILayerType::INPUT);
        auto weights_of = [](DType type) {
            NdArray w(type, {64, 64});
            // Both types repeat 97 distinct values: k / 97 for floats, and 0 to 96 for integers,
            // which fits Int8.
            for (std::int64_t i = 0; i < w.size(); ++i) w.set(i, type == DType::Float32 ? double(i % 97) / 97.0 : double(i % 97));
            return w;
        };
        struct Layer {
            const char* name;
            bool compressible;
            DType type;
            bool compressed;
        };
        // Only the first layer meets both conditions, a kernel that reads codebooks and float
        // weights; each other row breaks exactly one of them.
        const std::vector<Layer> table = {{"dense", true, DType::Float32, true},
                                          {"not_compressible", false, DType::Float32, false},
                                          {"int8_weights", true, DType::Int8, false}};
        std::string previous = "in";
        for (const Layer& l : table) {
            auto layer = n.layer(l.name, AILayerType::DENSE, {previous});
            layer->compressible = l.compressible;
            layer->param_names = {"weights", "bias"};
            ValueMap w, b;
            w.insert_or_assign("values", Value(std::make_shared<NdArray>(weights_of(l.type))));
            b.insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray(DType::Float32, {64}))));
            layer->set_params({std::make_shared<ValueMap>(w), std::make_shared<ValueMap>(b)});
            layer->set_format("c_weights", l.type == DType::Float32 ? f32() : s8());
            layer->set_format("c_bias", f32());
            previous = l.name;
        }
        n.outputs({previous});
        NetworkCompressor pass;
        pass.initialize(n.ir);
        const bool runs = pass.has_to_be_executed();
        EXPECT_EQ(runs, std::string(level) != "lossless");
        if (runs) {
            EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);
        }
        // At lossless this yields 4, but it goes unused: no layer counts as compressed there and
        // the loop continues before reading it.
        const int bits = std::string(level) == "low" ? 8 : 4;
        for (const Layer& l : table) {
            SCOPED_TRACE(l.name);
            const auto& layer = n.layers.at(l.name);
            const ValueMap& rec = *layer->get_params().at(0);
            // The checks also run when the pass did not, so lossless must leave the record, the
            // attribute and the format untouched.
            const bool compressed = runs && l.compressed;
            EXPECT_EQ(cou::is_compr_param(Value(rec)), compressed);
            EXPECT_FALSE(cou::is_compr_param(Value(*layer->get_params().at(1))));
            EXPECT_EQ(layer->get_attribute("compressed", Value(false)).truthy(), compressed);
            EXPECT_EQ(layer->get_format("c_weights")->is_compressed(), compressed);
            if (!compressed) continue;
            EXPECT_EQ(rec.at("bits").as_int(), bits);
            EXPECT_EQ(layer->get_format("c_weights")->get_bit_size(), bits);
            // Every index names the centroid nearest to its weight.
            const NdArray& lut = *rec.at("lut").as_array();
            const NdArray& idx = *rec.at("values").as_array();
            const NdArray w = weights_of(DType::Float32);
            // The table has its full 2^bits entries even at 8 bits, where 256 entries face only 97
            // distinct weights, since its size must follow the index width.
            ASSERT_EQ(lut.size(), 1 << bits);
            ASSERT_EQ(idx.size(), w.size());
            for (std::int64_t i = 0; i < w.size(); ++i) {
                double best = 1e30;
                for (std::int64_t k = 0; k < lut.size(); ++k) best = std::min(best, std::fabs(lut.get(k) - w.get(i)));
                // Compares distances rather than indices, so a tie between equal or equally near
                // centroids passes; the margin absorbs float rounding.
                ASSERT_LE(std::fabs(lut.get(idx.get_int(i)) - w.get(i)), best + 1e-7) << "weight " << i;
            }
            // The weight rendering writes the table and the indices.
            n.layer(std::string(l.name) + "_wp", AILayerType::PLACEHOLDER);
            // The tensor takes the record and the format the pass left on the layer, so rendering
            // fails here if their bit widths disagree.
            auto wt = n.tensor(std::string(l.name) + "_w", std::string(l.name) + "_wp", {},
                               shape({64, 64}, {M::CH, M::CH_IN}), nullptr, layer->get_format("c_weights"),
                               AITensor::TYPES::WEIGHTS, {}, Value(rec));
            ParamsRenderer render;
            // 256 floats and 4096 one-byte indices make 5120 bytes at low; 16 floats and 4096
            // half-byte indices make 2112 at high. Both index sizes are multiples of the alignment
            // of 4, so no padding is added.
            EXPECT_EQ(render.render_array(*wt->get_arrays().front(), "little", 4),
                      (bits == 8 ? 1024 : 64) + 64 * 64 * bits / 8);
        }
    }
}

TEST(CompressionPasses, LocalCompressionAtLosslessRunsAndChangesNothing) {
    Net n;
    // The local flag alone makes the local pass run, whatever the level; no level is set here, and
    // the pass must then report UNCHANGED rather than SUCCESS.
    n.context().set_option("generate.compress_local", true);
    NetworkLocalCompressor local;
    local.initialize(n.ir);
    ASSERT_TRUE(local.has_to_be_executed());
    EXPECT_EQ(local.exec(), AIPassOutcome::UNCHANGED);
    LayersCompressor layers;
    layers.initialize(n.ir);
    EXPECT_FALSE(layers.has_to_be_executed());  // no compression file given
    CompressionComputer summary;
    summary.initialize(n.ir);
    EXPECT_FALSE(summary.has_to_be_executed());  // lossless
}
