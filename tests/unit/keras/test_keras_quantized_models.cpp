// Quantisation-aware Keras files (a Larq binary CNN, a QKeras mix) written by the fixture script
// as those frameworks serialise them, imported by the real importer: the layers, their formats
// and the quantised kernels, against the +-1 kernels numpy computed in the script.
#include <gtest/gtest.h>

#include <filesystem>

#include "irs/objects/ai_format.hpp"
#include "unit/keras/keras_test_support.hpp"
#include "unit/support/python_script.hpp"
#include "utilities/npy.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing_support::python_script;

namespace {

// The fixture models in a fresh folder; empty when python3 with h5py is absent.
fs::path quantized_fixtures() {
    const auto probe = python_script("quantized_probe", "import h5py, numpy\nprint('ok')\n");
    if (!probe || !probe->exited_with(0)) return {};
    const fs::path d = fs::temp_directory_path() / ("corvane_quantized_models_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    const auto made = python_script(
        "quantized_fixture", "import runpy, sys\nsys.argv = ['make_quantized_models.py', '" + d.string() + "']\n" +
                                 "runpy.run_path('" +
                                 (fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras/make_quantized_models.py").string() +
                                 "', run_name='__main__')\n");
    EXPECT_TRUE(made && made->exited_with(0)) << (made ? made->out : "");
    return d;
}

std::map<std::string, AILayerPtr> by_name(const AIGraph& graph) {
    std::map<std::string, AILayerPtr> out;
    for (const auto& l : graph.get_layers()) out[l->get_name()] = l;
    return out;
}

std::vector<double> kernel_of(const AILayerPtr& l) { return l->get_params().at(0)->at("values").as_array()->to_doubles(); }

}  // namespace

TEST(KerasQuantizedModels, LarqBinaryCnnImportsBinaryLayers) {
    const fs::path d = quantized_fixtures();
    if (d.empty()) GTEST_SKIP() << "no python3 with h5py";
    testing_support::KerasImport import;
    import((d / "larq_bnn.h5").string());
    const auto layers = by_name(import.graph());
    // Every quantised layer reads a +-1 input: a conversion first, which takes the Keras layer's
    // name, then the layer itself.
    for (const char* name : {"qconv1", "qconv2", "qdense"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(layers.contains(name));
        EXPECT_EQ(layers.at(name)->get_type(), "Conversion");
        EXPECT_TRUE(layers.at(name)->get_format("out_0")->is_minus_plus_one());
        const std::string layer_name = std::string(name) + (std::string(name) == "qdense" ? "_dense" : "_conv2d");
        ASSERT_TRUE(layers.contains(layer_name));
        const AILayerPtr& l = layers.at(layer_name);
        EXPECT_TRUE(l->get_format("weights")->is_minus_plus_one());
        // The kernel is the +-1 kernel numpy made of the file's one.
        const auto want = load_npy(d / (std::string("larq_bnn_") + name + "_sign.npy")).to_doubles();
        EXPECT_EQ(kernel_of(l), want);
    }
    EXPECT_EQ(layers.at("qconv1_conv2d")->get_attribute("pad_value"), Value(0));
    fs::remove_all(d);
}

TEST(KerasQuantizedModels, QKerasMixFormats) {
    const fs::path d = quantized_fixtures();
    if (d.empty()) GTEST_SKIP() << "no python3 with h5py";
    testing_support::KerasImport import;
    import((d / "qkeras_mix.h5").string());
    const auto layers = by_name(import.graph());
    const auto q = [](AIFormatType t, int bits, double scale) {
        return AIFormat(t, bits, {scale}, {0}, AIQuantizerType::UNIFORM).str();
    };
    // quantized_bits(4, 0, keep_negative) and the text form quantized_bits(8,3,1).
    EXPECT_EQ(layers.at("qc")->get_format("weights")->str(), q(AIFormatType::SIGNED, 4, 0.125));
    EXPECT_EQ(layers.at("qc")->get_format("bias")->str(), q(AIFormatType::SIGNED, 8, 0.0625));
    // The kernel and bias QKeras computes with, as numpy quantised them in the script.
    EXPECT_EQ(kernel_of(layers.at("qc")), load_npy(d / "qkeras_mix_qc_kernel.npy").to_doubles());
    EXPECT_EQ(layers.at("qc")->get_params().at(1)->at("values").as_array()->to_doubles(),
              load_npy(d / "qkeras_mix_qc_bias.npy").to_doubles());
    // quantized_relu(4,2): a relu of 4-bit unsigned output, steps of 1/4.
    EXPECT_EQ(layers.at("qa")->get_attribute("nonlinearity"), Value("relu"));
    EXPECT_EQ(layers.at("qa")->get_format("out_0")->str(), q(AIFormatType::UNSIGNED, 4, 0.25));
    EXPECT_TRUE(layers.at("qdw")->get_format("weights")->is_minus_plus_one());
    EXPECT_EQ(layers.at("qdw")->get_format("bias"), AIFormat::get_default_float32());
    // quantized_tanh without use_real_tanh: the hard tanh, clip(x, -1, 1), on a 4-bit grid.
    EXPECT_EQ(layers.at("qt")->get_attribute("nonlinearity"), Value("clip"));
    EXPECT_EQ(layers.at("qt")->get_format("out_0")->str(), q(AIFormatType::SIGNED, 4, 0.125));
    // quantized_bits(2,1,1) kernel: steps of 1; no bias quantiser: a float bias.
    EXPECT_EQ(layers.at("qd")->get_format("weights")->str(), q(AIFormatType::SIGNED, 2, 1.0));
    EXPECT_EQ(layers.at("qd")->get_format("bias"), AIFormat::get_default_float32());
    fs::remove_all(d);
}
