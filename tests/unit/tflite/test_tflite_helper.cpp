// Schema name maps, tensor formats and constant data of TFLite models.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/npy.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::message_of;
using corvane::testing_support::TempDir;
using corvane::testing_support::tflite_from_json;
using corvane::testing_support::tflite_to_json;
using corvane::testing_support::write_text;
using nlohmann::ordered_json;
using namespace corvane;

namespace {

const fs::path kModels = CORVANE_SHARED_MODELS;

Context context_with_tf_formats(bool on) {
    Context c;
    c.set_option("env._USE_TF_FORMATS", on);
    return c;
}

// A model whose subgraph holds the given tensors (and buffers 1.. for those that carry "data").
TfliteModelPtr tensors_model(const std::vector<ordered_json>& tensors) {
    ordered_json m = {{"version", 3},
                      {"operator_codes", ordered_json::array()},
                      {"subgraphs", ordered_json::array()},
                      {"buffers", ordered_json::array({ordered_json::object()})}};
    ordered_json sg = {{"tensors", ordered_json::array()}, {"inputs", ordered_json::array()},
                       {"outputs", ordered_json::array()}, {"operators", ordered_json::array()}};
    for (ordered_json t : tensors) {
        if (t.contains("data")) {
            t["buffer"] = m["buffers"].size();
            m["buffers"].push_back({{"data", t["data"]}});
            t.erase("data");
        }
        sg["tensors"].push_back(t);
    }
    m["subgraphs"].push_back(sg);
    return TfliteModel::from_bytes(tflite_from_json(m.dump()), "tensors.tflite");
}

TEST(TfliteHelper, OperatorTypeIsTheLargerOfTheTwoCodesOrTheCustomCode) {
    const ordered_json codes = ordered_json::parse(R"([
      {"deprecated_builtin_code": 3, "builtin_code": "ADD"},
      {"deprecated_builtin_code": 127, "builtin_code": "GELU", "version": 2},
      {"deprecated_builtin_code": 0, "builtin_code": "ADD", "version": 3},
      {"deprecated_builtin_code": 32, "builtin_code": "CUSTOM", "custom_code": "TFLite_Detection_PostProcess"},
      {"deprecated_builtin_code": 32, "builtin_code": "ADD", "custom_code": "lower_case_op"},
      {"deprecated_builtin_code": 0, "builtin_code": 250},
      {"deprecated_builtin_code": 32, "builtin_code": "CUSTOM"}
    ])");
    ordered_json m = {{"version", 3}, {"operator_codes", codes}, {"buffers", {ordered_json::object()}}};
    ordered_json ops = ordered_json::array();
    for (std::size_t i = 0; i < codes.size(); ++i) ops.push_back({{"opcode_index", i}});
    m["subgraphs"] = {{{"operators", ops}}};
    auto model = TfliteModel::from_bytes(tflite_from_json(m.dump()), "codes.tflite");
    TfliteHelper h;
    // A file written before codes above 127 existed keeps the code in the deprecated field only.
    EXPECT_EQ(h.get_layer_type(*model, model->op(0)), "CONV_2D");
    EXPECT_EQ(h.get_layer_type(*model, model->op(1)), "GELU");
    EXPECT_EQ(h.get_layer_type(*model, model->op(2)), "ADD");
    EXPECT_EQ(h.get_layer_type(*model, model->op(3)), "TFLite_Detection_PostProcess");
    EXPECT_EQ(h.get_layer_type(*model, model->op(4)), "lower_case_op");
    EXPECT_EQ(message_of<KeyError>([&] { h.get_layer_type(*model, model->op(5)); }),
              "Unknown TFLite builtin operator code 250");
    EXPECT_EQ(message_of<InvalidModelError>([&] { h.get_layer_type(*model, model->op(6)); }),
              "Operator code 6 is a custom operator without a custom code");
    EXPECT_EQ(h.get_layer_version(*model, model->op(0)), 1);
    EXPECT_EQ(h.get_layer_version(*model, model->op(1)), 2);
    EXPECT_EQ(h.get_layer_version(*model, model->op(2)), 3);
}

TEST(TfliteHelper, ActivationPaddingAndElementTypeNames) {
    TfliteHelper h;
    const std::vector<std::pair<int, std::string>> nl = {
        {0, "none"}, {1, "relu"}, {2, "relu_n1_to_1"}, {3, "relu6"}, {4, "tanh"}, {5, "sign_bit"}};
    for (const auto& [code, name] : nl) EXPECT_EQ(h.get_nl(code), name);
    EXPECT_EQ(h.get_nl(std::string_view("LeakyReLU")), "leakyrelu");
    EXPECT_EQ(message_of<KeyError>([&] { h.get_nl(6); }), "Unknown TFLite activation code 6");
    EXPECT_EQ(h.padding_name(0), "same");
    EXPECT_EQ(h.padding_name(1), "valid");
    EXPECT_EQ(message_of<KeyError>([&] { h.padding_name(2); }), "Unknown TFLite padding code 2");
    // The schema's full name map, and the types that have an element type.
    EXPECT_EQ(h.layer_name_map().at(9), "FULLY_CONNECTED");
    EXPECT_EQ(h.layer_name_map().at(152), "RELU_0_TO_1");
    EXPECT_EQ(h.layer_name_map().size(), 210u);

    const std::vector<std::pair<std::string, std::string>> types = {
        {"FLOAT32", "float32"}, {"INT32", "int32"}, {"UINT8", "uint8"}, {"INT64", "int64"},
        {"INT16", "int16"},     {"INT8", "int8"},   {"INT4", "int4"},   {"BOOL", "bool"},
        {"FLOAT16", ""},        {"STRING", ""},     {"FLOAT64", ""},    {"UINT32", ""}};
    std::vector<ordered_json> tensors;
    for (const auto& [type, dtype] : types) tensors.push_back({{"name", type}, {"type", type}, {"shape", {1}}});
    auto model = tensors_model(tensors);
    const Context off = context_with_tf_formats(false);
    for (std::size_t i = 0; i < types.size(); ++i) {
        const auto& t = model->tensor(static_cast<int>(i));
        if (!types[i].second.empty()) {
            EXPECT_EQ(h.get_dtype(t), types[i].second);
        } else {
            const std::string key = "'" + types[i].first + "'";
            EXPECT_EQ(message_of<KeyError>([&] { h.get_dtype(t); }), key);
            // The type is asked before the option is looked at.
            EXPECT_EQ(message_of<KeyError>([&] { h.to_ir_format(off, &t); }), key);
        }
    }
}

TEST(TfliteHelper, TensorFormatsFollowTheOptionAndTheStoredQuantisation) {
    const ordered_json per_tensor = {{"scale", {0.5}}, {"zero_point", {3}}};
    auto model = tensors_model({
        {{"name", "i8"}, {"type", "INT8"}, {"shape", {2}}, {"quantization", per_tensor}},
        {{"name", "u8"}, {"type", "UINT8"}, {"shape", {2}}, {"quantization", {{"scale", {0.25}}, {"zero_point", {128}}}}},
        {{"name", "i64"}, {"type", "INT64"}, {"shape", {2}}},
        {{"name", "i32"}, {"type", "INT32"}, {"shape", {2}}},
        {{"name", "f32q"}, {"type", "FLOAT32"}, {"shape", {2}}, {"quantization", per_tensor}},
        {{"name", "pc"}, {"type", "INT8"}, {"shape", {3, 2}},
         {"quantization", {{"scale", {0.5, 0.25, 2.0}}, {"zero_point", {0, 1, -1}}}}},
        {{"name", "bad_zero"}, {"type", "INT8"}, {"shape", {2}}, {"quantization", {{"scale", {0.5}}, {"zero_point", {300}}}}},
        {{"name", "b"}, {"type", "BOOL"}, {"shape", {2}}},
    });
    TfliteHelper h;
    const Context on = context_with_tf_formats(true);
    const Context off = context_with_tf_formats(false);
    EXPECT_EQ(h.to_ir_format(on, nullptr), nullptr);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(h.to_ir_format(off, &model->tensor(i)), AIFormat::get_default_float32()) << i;
    EXPECT_EQ(h.to_ir_format(on, &model->tensor(4)), AIFormat::get_default_float32());

    struct Expect {
        int tensor;
        AIFormatType type;
        int bits;
        std::optional<std::vector<double>> scale;
        std::optional<std::vector<AIZeroPoint>> zero;
    };
    const std::vector<Expect> cases = {
        {0, AIFormatType::SIGNED, 8, std::vector<double>{0.5}, std::vector<AIZeroPoint>{3}},
        {1, AIFormatType::UNSIGNED, 8, std::vector<double>{0.25}, std::vector<AIZeroPoint>{128}},
        {2, AIFormatType::SIGNED, 32, std::nullopt, std::nullopt},
        {3, AIFormatType::SIGNED, 32, std::nullopt, std::nullopt},
        {5, AIFormatType::SIGNED, 8, std::vector<double>{0.5, 0.25, 2.0}, std::vector<AIZeroPoint>{0, 1, -1}},
        {7, AIFormatType::BOOL, 8, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tensor);
        const AIFormatPtr f = h.to_ir_format(on, &model->tensor(c.tensor));
        ASSERT_NE(f, nullptr);
        EXPECT_NE(f, AIFormat::get_default_float32());
        EXPECT_EQ(f->get_format_type(), c.type);
        EXPECT_EQ(f->get_bit_size(), c.bits);
        EXPECT_EQ(f->get_scale(), c.scale);
        EXPECT_EQ(f->get_zero(), c.zero);
        EXPECT_EQ(f->get_quantizer_type(),
                  c.scale ? std::optional<AIQuantizerType>(AIQuantizerType::UNIFORM) : std::nullopt);
        EXPECT_EQ(get_tflite_param_format(&model->tensor(c.tensor), h, on)->to_ir(), f->to_ir());
    }
    EXPECT_THAT(message_of<InvalidModelError>([&] { h.to_ir_format(on, &model->tensor(6)); }),
                ::testing::StartsWith("Tensor 'bad_zero' has an unusable quantisation: "));
}

TEST(TfliteHelper, QuantisationRecordsAndShapes) {
    auto model = tensors_model({
        {{"name", "none"}, {"type", "INT8"}},
        {{"name", "empty_scale"}, {"type", "INT8"}, {"shape", ordered_json::array()},
         {"quantization", {{"scale", ordered_json::array()}, {"zero_point", ordered_json::array()}}}},
        {{"name", "two"}, {"type", "INT8"}, {"shape", {1, 2, 3}},
         {"quantization", {{"scale", {0.5, 0.25}}, {"zero_point", {0, 0}}, {"quantized_dimension", 1}}}},
        {{"name", "zero_dim"}, {"type", "INT8"}, {"shape", {1, 0, 3}}},
    });
    EXPECT_FALSE(_get_quantization(model->tensor(0)).has_value());
    EXPECT_FALSE(_get_quantization(model->tensor(1)).has_value());
    const auto q = _get_quantization(model->tensor(2));
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->scales, (std::vector<double>{0.5, 0.25}));
    EXPECT_EQ(q->zero_points, (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(q->quantizer_type, AIQuantizerType::UNIFORM);
    EXPECT_EQ(q->quantized_dimension, 1);

    // No shape vector is a scalar, as an empty one is.
    EXPECT_EQ(extract_shape(model->tensor(0)), std::vector<std::int64_t>{});
    EXPECT_EQ(extract_shape(model->tensor(1)), std::vector<std::int64_t>{});
    EXPECT_EQ(extract_shape(model->tensor(2)), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(extract_shape(model->tensor(3)), std::nullopt);
}

TEST(TfliteExtract, ConstantDataByTypeAndMode) {
    const ordered_json no_min = {{"quantized_dimension", 0}};
    const ordered_json with_min = {{"min", {0.0}}, {"max", {1.0}}};
    auto model = tensors_model({
        {{"name", "no_data"}, {"type", "INT8"}, {"shape", {2}}},
        {{"name", "empty_data"}, {"type", "FLOAT32"}, {"shape", {2}}, {"data", ordered_json::array()}},
        {{"name", "u8_no_min"}, {"type", "UINT8"}, {"shape", {2}}, {"data", {0xFF, 0x01}}, {"quantization", no_min}},
        {{"name", "u8_min"}, {"type", "UINT8"}, {"shape", {2}}, {"data", {0xFF, 0x01}}, {"quantization", with_min}},
        {{"name", "u8"}, {"type", "UINT8"}, {"shape", {2}}, {"data", {0xFF, 0x01}}},
        {{"name", "i4"}, {"type", "INT4"}, {"shape", {2, 2}}, {"data", {0x21, 0xF3}}},
        {{"name", "i4_odd"}, {"type", "INT4"}, {"shape", {3}}, {"data", {0x21, 0xF3}}},
        {{"name", "q7"}, {"type", "INT8"}, {"shape", {1}}, {"data", {7}},
         {"quantization", {{"scale", {0.5}}, {"zero_point", {3}}}}},
        {{"name", "pc_first"}, {"type", "INT8"}, {"shape", {3, 1, 1, 2}}, {"data", {1, 2, 3, 4, 5, 6}},
         {"quantization", {{"scale", {0.5, 0.25, 2.0}}, {"zero_point", {0, 1, -1}}, {"quantized_dimension", 0}}}},
        {{"name", "pc_last"}, {"type", "INT8"}, {"shape", {1, 1, 3, 2}}, {"data", {1, 2, 3, 4, 5, 6}},
         {"quantization", {{"scale", {0.5, 0.25}}, {"zero_point", {0, 1}}, {"quantized_dimension", 3}}}},
        {{"name", "empty_scale"}, {"type", "INT8"}, {"shape", {1}}, {"data", {7}},
         {"quantization", {{"scale", ordered_json::array()}, {"zero_point", {3}}}}},
        {{"name", "f32"}, {"type", "FLOAT32"}, {"shape", {1}}, {"data", {0x00, 0x00, 0xC0, 0x3F}}},
        {{"name", "i32_scalar"}, {"type", "INT32"}, {"shape", ordered_json::array()}, {"data", {0x2A, 0, 0, 0}}},
        {{"name", "u8_zp128_no_min"}, {"type", "UINT8"}, {"shape", {3}}, {"data", {0x00, 0x80, 0xFF}},
         {"quantization", {{"scale", {0.5}}, {"zero_point", {128}}}}},
    });
    TfliteHelper h;
    const Context on = context_with_tf_formats(true);
    const Context off = context_with_tf_formats(false);
    auto read = [&](const Context& c, int i) { return extract_array(h, c, *model, model->tensor(i)); };
    auto expect = [&](const Context& c, int i, DType dtype, NdShape shape, std::vector<double> values) {
        SCOPED_TRACE(model->tensor_name(model->tensor(i)));
        const auto a = read(c, i);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->dtype(), dtype);
        EXPECT_EQ(a->shape(), shape);
        EXPECT_EQ(a->to_doubles(), values);
    };
    for (const Context* c : {&on, &off}) {
        EXPECT_FALSE(read(*c, 0).has_value());
        EXPECT_FALSE(read(*c, 1).has_value());
        // Unsigned data stays unsigned without min values in its quantisation record.
        expect(*c, 2, DType::UInt8, {2}, {255, 1});
        expect(*c, 3, DType::UInt8, {2}, {255, 1});
        expect(*c, 4, DType::UInt8, {2}, {255, 1});
        expect(*c, 5, DType::Int8, {2, 2}, {1, 2, 3, -1});
        // An odd count leaves the last high nibble unused.
        expect(*c, 6, DType::Int8, {3}, {1, 2, 3});
        expect(*c, 10, DType::Int8, {1}, {7});
        expect(*c, 11, DType::Float32, {1}, {1.5});
        expect(*c, 12, DType::Int32, {}, {42});
    }
    expect(on, 7, DType::Int8, {1}, {7});
    expect(off, 7, DType::Float32, {1}, {2.0});
    expect(on, 8, DType::Int8, {3, 1, 1, 2}, {1, 2, 3, 4, 5, 6});
    // One scale and zero point per channel, along the quantised dimension.
    expect(off, 8, DType::Float32, {3, 1, 1, 2}, {0.5, 1.0, 0.5, 0.75, 12.0, 14.0});
    expect(off, 9, DType::Float32, {1, 1, 3, 2}, {0.5, 0.25, 1.5, 0.75, 2.5, 1.25});
    // (q - 128) * 0.5 over the codes 0, 128, 255: read as int8 they would give 0, -128, -1.
    expect(on, 13, DType::UInt8, {3}, {0, 128, 255});
    expect(off, 13, DType::Float32, {3}, {-64.0, 0.0, 63.5});
}

// Per-channel constants of the shared models dequantised by numpy from flatc's reading of the
// same file (data, shapes, zero points and quantised dimensions), with the float32 scales.
TEST(TfliteExtract, PerChannelConstantsOfSharedModelsMatchNumpy) {
    if (!fs::exists(kModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    const char* script = R"PY(
import json, sys
import numpy as np
model = json.load(open(sys.argv[1]))
scales = np.load(sys.argv[2])
types = {"INT8": np.int8, "INT32": np.int32, "INT16": np.int16, "INT64": np.int64}
out = {}
for i, t in enumerate(model["subgraphs"][0]["tensors"]):
    key = "t%d" % i
    if key not in scales.files:
        continue
    q = t["quantization"]
    data = bytes(model["buffers"][t["buffer"]]["data"])
    values = np.frombuffer(data, dtype=types[t["type"]])[: int(np.prod(t["shape"]))].reshape(t["shape"])
    s = scales[key].astype(np.float32)
    # flatc prints six decimals.
    assert np.allclose(s, np.array(q["scale"], dtype=np.float32), rtol=0, atol=6e-7), key
    bshape = [1] * len(t["shape"])
    bshape[q["quantized_dimension"]] = -1
    z = np.array(q["zero_point"], dtype=np.int64).astype(np.float32).reshape(bshape)
    out[key] = (values.astype(np.float32) - z) * s.reshape(bshape)
np.savez(sys.argv[3], **out)
)PY";
    TempDir dir;
    write_text(dir.path() / "ref.py", script);
    TfliteHelper h;
    const Context on = context_with_tf_formats(true);
    const Context off = context_with_tf_formats(false);
    int models_with_per_channel = 0, tensors_checked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kModels)) {
        if (entry.path().extension() != ".tflite") continue;
        auto model = TfliteModel::load(entry.path().string());
        NpzMembers scales;
        std::vector<std::pair<int, NdArray>> ours;
        for (int i = 0; i < model->tensor_count(); ++i) {
            const auto& t = model->tensor(i);
            const auto q = _get_quantization(t);
            if (!q || q->scales.size() < 2 || !extract_array(h, on, *model, t)) continue;
            std::vector<float> s(q->scales.begin(), q->scales.end());
            scales.emplace_back("t" + std::to_string(i), NdArray::from_values(s));
            ours.emplace_back(i, *extract_array(h, off, *model, t));
        }
        if (scales.empty()) continue;
        SCOPED_TRACE(entry.path().string());
        ++models_with_per_channel;
        save_npz(dir.path() / "scales.npz", scales);
        write_text(dir.path() / "model.json", tflite_to_json(entry.path()));
        const auto r = run_process({"/usr/bin/python3", (dir.path() / "ref.py").string(),
                                    (dir.path() / "model.json").string(), (dir.path() / "scales.npz").string(),
                                    (dir.path() / "ref.npz").string()});
        ASSERT_TRUE(r.ok()) << r.stderr_data;
        for (const auto& [i, array] : ours) {
            const NdArray ref = load_npz_member(dir.path() / "ref.npz", "t" + std::to_string(i));
            EXPECT_TRUE(array == ref) << "tensor " << i;
            ++tensors_checked;
        }
    }
    EXPECT_EQ(models_with_per_channel, 9);
    EXPECT_GT(tensors_checked, 40);
}

}  // namespace
