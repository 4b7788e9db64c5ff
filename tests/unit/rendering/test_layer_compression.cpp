// Compression asked per layer (a file of levels) and local compression (the greedy choice made
// for each layer alone): which weights take a codebook, and the refusals of a bad file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "passes/middleend/rendering/compressor.hpp"
#include "unit/rendering/render_fixture.hpp"
#include "utilities/compression_utilities.hpp"

using namespace corvane;
using namespace corvane::rendering_test;
namespace fs = std::filesystem;

namespace {

struct DenseSpec {
    std::string name;
    std::int64_t n_out, n_in;
    bool compressible = true;
    DType type = DType::Float32;
};

NdArray weights_of(const DenseSpec& d) {
    NdArray w(d.type, {d.n_out, d.n_in});
    for (std::int64_t i = 0; i < w.size(); ++i)
        w.set(i, d.type == DType::Float32 ? std::sin(0.37 * double(i)) : double(i % 97));
    return w;
}

// in -> the given dense layers in a chain, each with "weights" and "bias" parameters.
void chain(Net& n, const std::vector<DenseSpec>& specs) {
    n.layer("in", AILayerType::INPUT);
    std::string previous = "in";
    for (const DenseSpec& d : specs) {
        auto layer = n.layer(d.name, AILayerType::DENSE, {previous});
        layer->compressible = d.compressible;
        layer->param_names = {"weights", "bias"};
        ValueMap w, b;
        w.insert_or_assign("values", Value(std::make_shared<NdArray>(weights_of(d))));
        b.insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray(DType::Float32, {d.n_out}))));
        layer->set_params({std::make_shared<ValueMap>(w), std::make_shared<ValueMap>(b)});
        layer->set_format("c_weights", d.type == DType::Float32 ? f32() : s8());
        layer->set_format("c_bias", f32());
        previous = d.name;
    }
    n.outputs({previous});
}

// The bits of each layer's weights after the passes (0: left as they were, bit for bit).
std::map<std::string, int> bits_by_layer(Net& n, const std::vector<DenseSpec>& specs) {
    std::map<std::string, int> out;
    for (const DenseSpec& d : specs) {
        const auto& layer = n.layers.at(d.name);
        const ValueMap& rec = *layer->get_params().at(0);
        if (!cou::is_compr_param(Value(rec))) {
            EXPECT_EQ(*rec.at("values").as_array(), weights_of(d)) << d.name << " changed without a codebook";
            EXPECT_FALSE(layer->get_attribute("compressed", Value(false)).truthy()) << d.name;
            out[d.name] = 0;
            continue;
        }
        const int bits = static_cast<int>(rec.at("bits").as_int());
        EXPECT_EQ(layer->get_format("c_weights")->get_bit_size(), bits) << d.name;
        EXPECT_TRUE(layer->get_format("c_weights")->is_compressed()) << d.name;
        EXPECT_TRUE(layer->get_attribute("compressed", Value(false)).truthy()) << d.name;
        EXPECT_EQ(rec.at("lut").as_array()->size(), 1 << bits) << d.name;
        out[d.name] = bits;
    }
    return out;
}

struct TempFile {
    explicit TempFile(const std::string& text) {
        path = fs::temp_directory_path() / ("corvane_layers_compr_" + std::to_string(::getpid()) + "_" +
                                            std::to_string(counter++) + ".json");
        std::ofstream(path) << text;
    }
    ~TempFile() { fs::remove(path); }
    fs::path path;
    static inline int counter = 0;
};

// Runs the three compression passes in their list order; true when any of them ran.
bool run_compressors(Net& n) {
    bool ran = false;
    NetworkCompressor network;
    LayersCompressor layers;
    NetworkLocalCompressor local;
    for (AIPass* p : std::vector<AIPass*>{&network, &layers, &local}) {
        p->initialize(n.ir);
        if (!p->has_to_be_executed()) continue;
        p->exec();
        ran = true;
    }
    return ran;
}

}  // namespace

// A 64x64 layer at each level, a 10x10 one too small for a 256-entry table, a layer whose kernel
// reads no codebook, int8 weights, one left at "none" and one the file does not name.
TEST(LayersCompressor, CompressesExactlyTheNamedLayersAtTheirLevels) {
    const std::vector<DenseSpec> specs = {{"hi", 64, 64},         {"lo", 64, 64},        {"four", 64, 64},
                                          {"tiny", 10, 10},       {"none", 64, 64},      {"conv_like", 64, 64, false},
                                          {"q8", 64, 64, true, DType::Int8}, {"unnamed", 64, 64}};
    Net n;
    chain(n, specs);
    const TempFile file(R"({"hi": "high", "lo": "LOW", "four": 4, "tiny": "low", "none": "none",
                            "conv_like": "high", "q8": "medium"})");
    n.context().set_option("generate.compress", file.path.string());
    ASSERT_TRUE(run_compressors(n));
    const std::map<std::string, int> want = {{"hi", 4},   {"lo", 8},        {"four", 8}, {"tiny", 0},
                                             {"none", 0}, {"conv_like", 0}, {"q8", 0},   {"unnamed", 0}};
    EXPECT_EQ(bits_by_layer(n, specs), want);
    // The layers named but kept say why, with the file's name.
    const std::string log = n.console.text();
    const std::string f = file.path.string();
    for (const std::string& line :
         {"Compression file " + f + ": layer tiny keeps its weights: a table of 256 floats and 8-bit indices would "
                                    "not make its 100 weights 1.1 times smaller",
          "Compression file " + f + ": layer conv_like keeps its weights: its kernel does not read compressed weights",
          "Compression file " + f + ": layer q8 keeps its weights: its weights are not 32-bit floats"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n--- log:\n" << log;
}

TEST(LayersCompressor, ABadFileIsRefusedWithItsNameAndTheReasonAndNothingChanges) {
    const std::vector<DenseSpec> specs = {{"d1", 64, 64}, {"d2", 64, 64}, {"other", 8, 8, false}};
    struct Case {
        const char* text;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {R"({"d1": "high",)", "not valid JSON"},
        {R"(["d1", "high"])",
         "a JSON object of layer names and their compression levels expected, e.g. {\"dense_1\": \"high\", "
         "\"dense_2\": \"low\"}"},
        {"{}", "names no layer"},
        {R"({"d1": "high", "d2": 2})", "layer 'd2': compression level 2 is not one of none, lossless, low, medium, high, 1, 4, 8"},
        {R"({"d1": "extreme"})",
         "layer 'd1': compression level \"extreme\" is not one of none, lossless, low, medium, high, 1, 4, 8"},
        {R"({"d1": true})", "layer 'd1': compression level true is not one of none, lossless, low, medium, high, 1, 4, 8"},
        // The first entry is good: the unknown second one still leaves d1 as it was.
        {R"({"d1": "high", "dense_9": "low"})",
         "the network has no layer 'dense_9' (its layers whose weights can be compressed: d1, d2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Net n;
        chain(n, specs);
        const TempFile file(c.text);
        n.context().set_option("generate.compress", file.path.string());
        try {
            run_compressors(n);
            FAIL() << "accepted";
        } catch (const CliArgumentError& e) {
            const std::string want = "E102(CliArgumentError): compression file '" + file.path.string() + "': " + c.reason;
            EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want);
        }
        EXPECT_EQ(bits_by_layer(n, specs), (std::map<std::string, int>{{"d1", 0}, {"d2", 0}, {"other", 0}}));
    }
    // A network with nothing to compress says so in the refusal.
    Net n;
    chain(n, {{"other", 8, 8, false}});
    const TempFile file(R"({"d1": "high"})");
    n.context().set_option("generate.compress", file.path.string());
    try {
        run_compressors(n);
        FAIL() << "accepted";
    } catch (const CliArgumentError& e) {
        EXPECT_STREQ(e.what(), ("E102(CliArgumentError): compression file '" + file.path.string() +
                                "': the network has no layer 'd1' (none of its layers has float weights that can be "
                                "compressed)")
                                   .c_str());
    }
}

// The network's greedy choice stops at a layer whose saving is under a tenth of what is left of
// the whole; the local one asks each layer alone whether its own size shrinks by the margin.
// Sizes in weights (b bits, n weights, table 2^b): a layer shrinks enough alone when
// n > 1.1 * (n * b / 32 + 2^b): n > 20.4 at "high" (b 4), n > 388.4 at "low" (b 8).
// Network, "high": 4154 weights -> 586 after the 64x64 layer; the 48-weight one would save 26,
// under 586 / 11: kept. "low": 4586 -> 1770; the 480-weight one would save 104 < 1770 / 11: kept.
TEST(NetworkLocalCompressor, CompressesEveryLayerThatShrinksAloneWhereTheNetworkChoiceStops) {
    struct Case {
        const char* level;
        std::int64_t small_out, small_in;
        int bits;
    };
    for (const Case& c : {Case{"high", 6, 8, 4}, Case{"low", 16, 30, 8}, Case{"medium", 6, 8, 4}}) {
        for (const bool local : {false, true}) {
            SCOPED_TRACE(std::string(c.level) + (local ? " local" : " network"));
            // The tiny layer shrinks at neither level, alone or not.
            const std::vector<DenseSpec> specs = {{"big", 64, 64}, {"small", c.small_out, c.small_in}, {"tiny", 2, 5}};
            Net n;
            chain(n, specs);
            n.context().set_option("generate.compress", c.level);
            if (local) n.context().set_option("generate.compress_local", true);
            ASSERT_TRUE(run_compressors(n));
            const std::map<std::string, int> want = {{"big", c.bits}, {"small", local ? c.bits : 0}, {"tiny", 0}};
            EXPECT_EQ(bits_by_layer(n, specs), want);
        }
    }
}

// Which compressor runs: a level the network choice, a file the per-layer one, the local flag the
// local one instead of the network one; lossless and none run none that changes anything.
TEST(CompressionPasses, WhichOneRunsForTheLevelTheFileAndTheLocalFlag) {
    const TempFile file(R"({"d": "low"})");
    struct Case {
        std::string level;
        bool local;
        bool network, layers, local_pass, summary;
    };
    const std::vector<Case> cases = {
        {"lossless", false, false, false, false, false}, {"none", false, false, false, false, false},
        {"low", false, true, false, false, true},        {"high", true, false, false, true, true},
        {file.path.string(), false, false, true, false, true}, {file.path.string(), true, false, true, false, true},
        {"lossless", true, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level + (c.local ? " local" : ""));
        Net n;
        chain(n, {{"d", 64, 64}});
        n.context().set_option("generate.compress", c.level);
        if (c.local) n.context().set_option("generate.compress_local", true);
        NetworkCompressor network;
        LayersCompressor layers;
        NetworkLocalCompressor local;
        CompressionComputer summary;
        const std::vector<std::pair<AIPass*, bool>> passes = {
            {&network, c.network}, {&layers, c.layers}, {&local, c.local_pass}, {&summary, c.summary}};
        for (const auto& [pass, runs] : passes) {
            pass->initialize(n.ir);
            EXPECT_EQ(pass->has_to_be_executed(), runs) << static_cast<int>(pass->get_type());
        }
        if (c.local_pass && c.level == "lossless") {
            // Asked at a level that compresses nothing: the weights stay.
            EXPECT_EQ(local.exec(), AIPassOutcome::UNCHANGED);
            EXPECT_EQ(bits_by_layer(n, {{"d", 64, 64}}), (std::map<std::string, int>{{"d", 0}}));
        }
    }
}
