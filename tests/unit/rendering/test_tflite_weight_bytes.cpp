// The weight bytes of a real quantised model: every constant buffer of the shared TFLite file,
// rendered for a little- and a big-endian target, against the file's own bytes.
#include <filesystem>

#include <gtest/gtest.h>

#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "passes/middleend/rendering/params_renderer.hpp"
#include "utilities/nd_array.hpp"

using namespace corvane;

// Loads a quantised TFLite model, renders each constant INT8, INT32 or FLOAT32 tensor for both
// byte orders and compares the output with the bytes stored in the file. The expected bytes are
// built straight from the file buffer, with each element reversed for big-endian and zeros added
// up to a multiple of 4. Totals gathered along the way then bound the padding over the whole
// model. Without the shared model file the test is skipped.
TEST(TfliteWeightBytes, ConstantBuffersRenderToTheFileBytesPadded) {
    const std::filesystem::path file =
        std::filesystem::path(CORVANE_SHARED_MODELS) / "tflite/tinymaix/mnist_valid_q.tflite";
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "no shared models at " << file;
    const auto model = TfliteModel::load(file.string());
    ParamsRenderer pass;
    std::int64_t rendered = 0, raw = 0;
    int arrays = 0;
    for (int i = 0; i < model->tensor_count(); ++i) {
        const tflite::Tensor& t = model->tensor(i);
        const std::span<const std::uint8_t> bytes = model->tensor_data(t);
        // A tensor without stored data, such as one computed at run time, has nothing to compare.
        if (bytes.empty()) continue;
        DType dtype;
        std::size_t width;
        switch (t.type()) {
            case tflite::TensorType::INT8: dtype = DType::Int8, width = 1; break;
            case tflite::TensorType::INT32: dtype = DType::Int32, width = 4; break;
            case tflite::TensorType::FLOAT32: dtype = DType::Float32, width = 4; break;
            // This continues the loop over the tensors, so dtype and width are set whenever the
            // code below is reached.
            default: continue;
        }
        const NdArray values = NdArray::from_bytes(dtype, {static_cast<std::int64_t>(bytes.size() / width)},
                                                   bytes.data(), bytes.size());
        // The scale and zero point do not enter the expected bytes: the stored codes must come out
        // unscaled.
        auto fmt = dtype == DType::Float32
                       ? AIFormat::get_default_float32()
                       : std::make_shared<const AIFormat>(AIFormatType::SIGNED, static_cast<int>(width * 8),
                                                          std::vector<double>{0.5}, std::vector<AIZeroPoint>{0},
                                                          AIQuantizerType::UNIFORM);
        // The record is built anew for each order because render_array writes its result into it.
        for (const char* order : {"little", "big"}) {
            ValueMap rec;
            rec.insert_or_assign("values", Value(std::make_shared<NdArray>(values)));
            AIArray a(model->tensor_name(t), ArrayAttributes{{"fmt", ArrayAttr(fmt)},
                                                             {"elements", values.size()},
                                                             {"params", Value(std::move(rec))}});
            const std::int64_t size = pass.render_array(a, order, 4);
            const NdArray& data = *a.get_attribute("params").value().as_map().at("data").as_array();
            const auto* out = reinterpret_cast<const std::uint8_t*>(data.bytes());
            // The file is little-endian; a big-endian target reverses each element's bytes.
            std::vector<std::uint8_t> expected;
            for (std::size_t e = 0; e < bytes.size(); e += width)
                for (std::size_t b = 0; b < width; ++b)
                    expected.push_back(bytes[e + (std::string(order) == "big" ? width - 1 - b : b)]);
            while (expected.size() % 4) expected.push_back(0);
            ASSERT_EQ(std::vector<std::uint8_t>(out, out + data.nbytes()), expected) << model->tensor_name(t) << order;
            EXPECT_EQ(size, static_cast<std::int64_t>(expected.size()));
            // Only one of the two orders is counted, so each tensor enters the totals once.
            if (std::string(order) == "little") {
                rendered += size;
                raw += static_cast<std::int64_t>(bytes.size());
                ++arrays;
            }
        }
    }
    // Every weight and bias of the model, each padded to the alignment of 4.
    EXPECT_GT(arrays, 0);
    EXPECT_GE(rendered, raw);
    // Padding adds at most 3 bytes to an array, so the total stays strictly below 4 extra bytes
    // per array.
    EXPECT_LT(rendered, raw + 4 * arrays);
}
