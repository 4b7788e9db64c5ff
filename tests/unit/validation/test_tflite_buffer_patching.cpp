// Pointing a TFLite model's first output at another tensor, in a copy of its bytes: model
// buffers built here with the FlatBuffers builder over the TFLite schema (two outputs, none, an
// empty list, no subgraph) and a shared model, read back through the schema's accessors.
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "passes/backend/validation/tflite_runner.hpp"
#include "formats/tflite/tflite_model.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace tfl = corvane::tflite;

enum class Outputs { TWO, NO_FIELD, EMPTY, NO_SUBGRAPH };

// A model of ten tensors whose subgraph lists outputs 5 and 9 (or none, or no subgraph).
std::vector<std::uint8_t> model_buffer(Outputs kind) {
    flatbuffers::FlatBufferBuilder fb;
    std::vector<flatbuffers::Offset<tfl::Tensor>> tensors;
    for (int i = 0; i < 10; ++i) {
        const std::vector<int> shape{1, 4};
        tensors.push_back(tfl::CreateTensor(fb, fb.CreateVector(shape), tfl::TensorType::FLOAT32, 0,
                                            fb.CreateString("t" + std::to_string(i))));
    }
    const auto tv = fb.CreateVector(tensors);
    const std::vector<int> in{0}, two{5, 9}, none{};
    const auto iv = fb.CreateVector(in);
    flatbuffers::Offset<flatbuffers::Vector<int>> ov;
    if (kind == Outputs::TWO) ov = fb.CreateVector(two);
    if (kind == Outputs::EMPTY) ov = fb.CreateVector(none);
    std::vector<flatbuffers::Offset<tfl::SubGraph>> subgraphs;
    if (kind != Outputs::NO_SUBGRAPH) subgraphs.push_back(tfl::CreateSubGraph(fb, tv, iv, ov));
    const auto sv = fb.CreateVector(subgraphs);
    std::vector<flatbuffers::Offset<tfl::Buffer>> buffers{tfl::CreateBuffer(fb)};
    const auto bv = fb.CreateVector(buffers);
    fb.Finish(tfl::CreateModel(fb, 3, 0, sv, fb.CreateString("patch fixture"), bv), "TFL3");
    return {fb.GetBufferPointer(), fb.GetBufferPointer() + fb.GetSize()};
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);  // the host is little-endian, as the format
    return v;
}

const tfl::SubGraph& subgraph0(const std::vector<std::uint8_t>& b) { return *tfl::GetModel(b.data())->subgraphs()->Get(0); }

TEST(TFLiteBufferPatching, OffsetsOfEachOutputAndOfNone) {
    const auto two = model_buffer(Outputs::TWO);
    const std::size_t p = TFLiteRunner::get_outputs_offset(two, subgraph0(two), 0);
    ASSERT_GT(p, 0u);
    EXPECT_EQ(le32(two, p), 5u);
    EXPECT_EQ(TFLiteRunner::get_outputs_offset(two, subgraph0(two), 1), p + 4);
    EXPECT_EQ(le32(two, p + 4), 9u);
    // The accessors agree on where the vector's elements lie.
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(subgraph0(two).outputs()->data()) - two.data(), std::ptrdiff_t(p));
    const auto none = model_buffer(Outputs::NO_FIELD);
    EXPECT_EQ(TFLiteRunner::get_outputs_offset(none, subgraph0(none), 0), 0u);
}

TEST(TFLiteBufferPatching, OnlyTheFirstOutputsFourBytesChange) {
    const auto two = model_buffer(Outputs::TWO);
    const std::size_t p = TFLiteRunner::get_outputs_offset(two, subgraph0(two), 0);
    struct Case {
        std::int64_t index;
        std::uint8_t bytes[4];
    };
    const Case cases[] = {{300, {0x2C, 0x01, 0x00, 0x00}}, {-1, {0xFF, 0xFF, 0xFF, 0xFF}}, {7, {7, 0, 0, 0}},
                          {0x1'0000'0003LL, {3, 0, 0, 0}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.index);
        const auto out = TFLiteRunner::buffer_change_output_tensor_to(two, k.index);
        ASSERT_EQ(out.size(), two.size());
        EXPECT_EQ(std::memcmp(out.data() + p, k.bytes, 4), 0);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < out.size(); ++i) differ += out[i] != two[i];
        EXPECT_LE(differ, 4u);
        EXPECT_EQ(0, std::memcmp(out.data(), two.data(), p));
        EXPECT_EQ(0, std::memcmp(out.data() + p + 4, two.data() + p + 4, out.size() - p - 4));
        // Read back through the schema: the first output is the new tensor, the second kept.
        EXPECT_EQ(subgraph0(out).outputs()->Get(0), std::int32_t(std::uint32_t(std::uint64_t(k.index))));
        EXPECT_EQ(subgraph0(out).outputs()->Get(1), 9);
        EXPECT_EQ(TFLiteRunner::buffer_change_output_tensor_to(out, 5), two) << "the way back";
    }
}

TEST(TFLiteBufferPatching, NoOutputToReplaceIsAnErrorNotACorruptedBuffer) {
    const std::vector<std::uint8_t> junk(64, 0x11);
    const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
        // Without the check the root offset at byte 0 (no field) or the next vector (empty
        // list) would be overwritten.
        {model_buffer(Outputs::NO_FIELD), "subgraph 0 of the model buffer has no output to replace"},
        {model_buffer(Outputs::EMPTY), "subgraph 0 of the model buffer has no output to replace"},
        {model_buffer(Outputs::NO_SUBGRAPH), "the model buffer has no subgraph whose output could change"},
        {junk, "the model buffer does not contain a valid tflite model"},
    };
    for (const auto& [buffer, text] : cases) {
        std::string error = "no error";
        try {
            TFLiteRunner::buffer_change_output_tensor_to(buffer, 1);
        } catch (const ValueError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, text);
    }
}

// A shared model pointed at the input of its last operator: the copy passes the model checks and
// lists that tensor first.
TEST(TFLiteBufferPatching, ASharedModelPointedAtAnInnerTensorStaysValid) {
    const fs::path file = fs::path(CORVANE_SHARED_MODELS) / "tflite" / "tflite-micro" / "hello_world_int8.tflite";
    if (!fs::exists(file)) GTEST_SKIP() << "no shared models";
    const auto model = TfliteModel::load(file.string());
    const tfl::Operator& last = model->op(model->operator_count() - 1);
    const std::int32_t inner = last.inputs()->Get(0);
    ASSERT_NE(inner, model->subgraph().outputs()->Get(0));
    const auto out = TFLiteRunner::buffer_change_output_tensor_to(model->bytes(), inner);
    const auto patched = TfliteModel::from_bytes(out, "patched");
    EXPECT_EQ(patched->subgraph().outputs()->Get(0), inner);
    EXPECT_EQ(patched->operator_count(), model->operator_count());
}

}  // namespace
}  // namespace corvane
