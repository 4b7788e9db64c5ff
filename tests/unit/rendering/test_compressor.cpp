// Codebook compression: the choice of bits and parameters, the clustering, and the passes.
#include <gtest/gtest.h>

#include "irs/base/exceptions.hpp"
#include "passes/middleend/rendering/compressor.hpp"
#include "passes/middleend/rendering/params_renderer.hpp"
#include "unit/rendering/render_fixture.hpp"
#include "utilities/compression_utilities.hpp"

using namespace corvane;
using namespace corvane::rendering_test;

namespace {

CompressorParam param_of(NdArray values) { return {params_of(std::move(values)), Value()}; }
CompressorParam param_of_size(std::int64_t n) { return param_of(NdArray::arange(0.0, double(n), 1.0, DType::Float32)); }

}  // namespace

TEST(Compressor, BitsAndMemoryOfTheGreedyChoice) {
    NetworkCompressor c;
    struct Case {
        std::vector<std::int64_t> sizes;
        double factor;
        std::vector<int> bits;
        double memory;
    };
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
    EXPECT_DOUBLE_EQ(Compressor::_compressed_memory({3}, {1}, 32), 8.375);
}

TEST(Compressor, RefusalsAreClear) {
    NetworkCompressor c;
    try {
        c._compress_parameters({param_of_size(2000000)}, 1.9, 32);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Compression factor 1.9 needs 17 bits per index: at most 16 are supported (a factor of "
                               "at least 2.0)");
    }
    auto [done, memory] = c._compress_parameters({param_of_size(1000)}, 8.0, 32);
    try {
        c._compress_parameters({{done[0], Value()}}, 4.0, 32);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Can't compress an already compressed network.");
    }
    EXPECT_THROW(c._get_compression_bits({}, 4.0, 32), AssertionError);
    EXPECT_THROW(c._get_compression_bits({param_of(NdArray(DType::Float32, {0}))}, 4.0, 32), AssertionError);
}

TEST(Compressor, ClusteringIsDeterministicAndHonoursTheMask) {
    NetworkCompressor c;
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
    for (int i = 0; i < 500; ++i) w.set(i, std::sin(i * 12.9898) * 43758.5453 - std::floor(std::sin(i * 12.9898) * 43758.5453));
    for (const char* mode : {"linear", "density"}) {
        auto a = c._quantize_tensor(w, 16, mode);
        auto b = c._quantize_tensor(w, 16, mode);
        EXPECT_EQ(a.first, b.first);
        EXPECT_EQ(a.second, b.second);
    }
    // Only the masked weights are clustered; the others get index 0.
    const NdArray mat = NdArray::from_values<float>({0, 10, 100, 1000}, {4});
    const NdArray mask = NdArray::from_values<std::uint8_t>({1, 1, 0, 0}, {4});
    for (const char* mode : {"linear", "density"}) {
        auto [lut, index] = c._quantize_tensor(mat, 2, mode, mask);
        EXPECT_EQ(lut.to_doubles(), (std::vector<double>{0, 10})) << mode;
        EXPECT_EQ(index.to_int64s(), (std::vector<std::int64_t>{0, 1, 0, 0})) << mode;
    }
    // Equal weights: equal seeds, every index 0.
    auto [lut, index] = c._quantize_tensor(NdArray::full({5}, 3.0, DType::Float32), 4);
    EXPECT_EQ(index.to_int64s(), (std::vector<std::int64_t>{0, 0, 0, 0, 0}));
    EXPECT_THROW(c._quantize_tensor(data, 65537), AssertionError);
}

TEST(NetworkCompressor, SkipsAtLosslessAndCompressesFloatWeightsOtherwise) {
    for (const char* level : {"lossless", "low", "high"}) {
        Net n;
        n.context().set_option("generate.compress", level);
        n.layer("in", AILayerType::INPUT);
        n.layer("wp", AILayerType::PLACEHOLDER, {}, {});
        n.layer("dense", AILayerType::DENSE, {"in", "wp"});
        n.tensor("x", "in", {"dense"}, shape({64}, {M::CH}), shape({64}, {M::CH}));
        NdArray w(DType::Float32, {64, 64});
        for (std::int64_t i = 0; i < w.size(); ++i) w.set(i, double(i % 97) / 97.0);
        auto wt = n.tensor("w", "wp", {"dense"}, shape({64, 64}, {M::CH, M::CH_IN}), nullptr, f32(),
                           AITensor::TYPES::WEIGHTS, {}, params_of(w));
        n.tensor("y", "dense", {}, shape({64}, {M::CH}), shape({64}, {M::CH}));
        n.outputs({"dense"});
        NetworkCompressor pass;
        pass.initialize(n.ir);
        const bool runs = pass.has_to_be_executed();
        EXPECT_EQ(runs, std::string(level) != "lossless");
        if (runs) EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);
        const Value& rec = wt->get_arrays().front()->get_attribute("params").value();
        EXPECT_EQ(cou::is_compr_param(rec), runs) << level;
        if (!runs) continue;
        const int bits = std::string(level) == "low" ? 8 : 4;
        EXPECT_EQ(rec.as_map().at("bits").as_int(), bits);
        // The weight rendering writes the table and the indices.
        ParamsRenderer render;
        EXPECT_EQ(render.render_array(*wt->get_arrays().front(), "little", 4),
                  (bits == 8 ? 1024 : 64) + 64 * 64 * bits / 8);
    }
}

TEST(CompressionPasses, TheUnspecifiedOnesFailLoudlyWhenAsked) {
    Net n;
    n.context().set_option("generate.compress_local", true);
    NetworkLocalCompressor local;
    local.initialize(n.ir);
    ASSERT_TRUE(local.has_to_be_executed());
    try {
        local.exec();
        FAIL();
    } catch (const NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "NOT IMPLEMENTED: local network compression");
    }
    LayersCompressor layers;
    layers.initialize(n.ir);
    EXPECT_FALSE(layers.has_to_be_executed());  // no compression file given
    CompressionComputer summary;
    summary.initialize(n.ir);
    EXPECT_FALSE(summary.has_to_be_executed());  // lossless
}
