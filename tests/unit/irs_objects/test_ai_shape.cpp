#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/ai_shape_c_view.hpp"

namespace corvane {
namespace {

using M = AIShapeMap;

TEST(AIShapeTest, StandardAxisSequences) {
    struct Case {
        std::size_t size;
        bool has_batch;
        bool channel_last;
        ShapeMap expected;
    };
    const Case cases[] = {
        {0, true, true, {}},
        {1, true, true, {M::BATCH}},
        {1, false, true, {M::CH}},
        {2, true, true, {M::BATCH, M::CH}},
        {3, true, true, {M::BATCH, M::H, M::CH}},
        {4, true, true, {M::BATCH, M::H, M::W, M::CH}},
        {4, true, false, {M::BATCH, M::CH, M::H, M::W}},
        {3, false, true, {M::H, M::W, M::CH}},
        {5, true, true, {M::BATCH, M::D, M::H, M::W, M::CH}},
        {7, true, false, {M::BATCH, M::CH, M::E, M::T, M::D, M::H, M::W}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(AIShape::build_shape_map(c.size, c.has_batch, c.channel_last), c.expected);
        // The other argument order gives the same sequence.
        EXPECT_EQ(AIShape::build_shape_map(c.has_batch, c.channel_last, c.size), c.expected);
    }
    EXPECT_THROW(AIShape::build_shape_map(8, true, true), ValueError);
}

TEST(AIShapeTest, ValuesByAxisWithAndWithoutDefault) {
    AIShape s({1, 8, 6, 3}, {M::BATCH, M::H, M::W, M::CH});
    EXPECT_EQ(s.get_value(M::W), 6);
    EXPECT_EQ(s.get_value(M::D, 0), 0);
    EXPECT_EQ(s.get_value(M::H, 0), 8);
    EXPECT_THROW(s.get_value(M::D), KeyError);
    EXPECT_EQ(s.get_values({M::CH, M::H}), (ShapeValues{3, 8}));
    s.set_value(M::CH, 4);
    EXPECT_EQ(s.get_values(), (ShapeValues{1, 8, 6, 4}));
    EXPECT_THROW(s.set_value(M::T, 2), KeyError);
    EXPECT_EQ(s.copy_update({{M::H, 2}, {M::W, 2}}).get_values(), (ShapeValues{1, 2, 2, 4}));
    EXPECT_EQ(s.get_values(), (ShapeValues{1, 8, 6, 4}));  // copy_update leaves the shape alone

    EXPECT_EQ(s.get_sample_size(), 8 * 6 * 4);
    EXPECT_EQ(s.get_non_batch_values(), (ShapeValues{8, 6, 4}));
    EXPECT_EQ(s.get_non_batch_dimensions(), (ShapeMap{M::H, M::W, M::CH}));
    EXPECT_EQ(s.get_space_values(), (ShapeValues{8, 6}));
    EXPECT_EQ(s.get_space_dimensions(), (ShapeMap{M::H, M::W}));
    EXPECT_EQ(s.str(), "(BATCH: 1, H: 8, W: 6, CH: 4)");

    // Malformed shapes are refused at construction.
    EXPECT_THROW(AIShape({1, 2}, {M::BATCH}), ValueError);
    EXPECT_THROW(AIShape({1, 2}, {M::H, M::H}), ValueError);
}

TEST(AIShapeTest, ChannelLayoutsAndBatch) {
    const AIShape first({1, 3, 8, 6}, {M::BATCH, M::CH, M::H, M::W});
    EXPECT_TRUE(first.is_channel_first());
    EXPECT_FALSE(first.is_channel_last());
    // The generated code sees one sample: its view drops a batch of one, the ONNX view keeps it.
    const AIShape last = first.to_c_channel_last();
    EXPECT_EQ(last.get_shape_map(), (ShapeMap{M::H, M::W, M::CH}));
    EXPECT_EQ(last.get_values(), (ShapeValues{8, 6, 3}));
    EXPECT_TRUE(last.is_channel_last());
    const AIShape onnx_last = first.to_onnx_channel_last();
    EXPECT_EQ(onnx_last.get_shape_map(), (ShapeMap{M::BATCH, M::H, M::W, M::CH}));
    EXPECT_EQ(onnx_last.to_onnx_channel_first(), first);
    EXPECT_EQ(first.to_c_channel_first(), AIShape({3, 8, 6}, {M::CH, M::H, M::W}));
    // A larger batch is never dropped: its size would be lost.
    const AIShape two({2, 3, 8, 6}, {M::BATCH, M::CH, M::H, M::W});
    EXPECT_EQ(two.to_c_channel_last(), AIShape({2, 8, 6, 3}, {M::BATCH, M::H, M::W, M::CH}));

    const AIShape no_batch({5, 7}, {M::W, M::CH});
    const AIShape with = no_batch.add_batch_one();
    EXPECT_EQ(with.get_values(), (ShapeValues{1, 5, 7}));
    EXPECT_EQ(with.get_shape_map().front(), M::BATCH);
    EXPECT_EQ(with.add_batch_one(), with);
    EXPECT_EQ(with.get_sample_size(), 35);
}

// A batch above one becomes a data axis right behind a batch of one, labelled outside every
// axis the shape holds in the code's layout (so the bytes keep their order), the other axes in
// their order; a batch of one is left as it is.
TEST(AIShapeTest, BatchAboveOneBecomesTheOutermostDataAxis) {
    struct Case {
        AIShape in, out;
    };
    const std::vector<Case> cases{
        {AIShape({2, 5}, {M::BATCH, M::CH}), AIShape({1, 2, 5}, {M::BATCH, M::H, M::CH})},
        {AIShape({2, 3, 4}, {M::BATCH, M::H, M::CH}), AIShape({1, 2, 3, 4}, {M::BATCH, M::D, M::H, M::CH})},
        {AIShape({8, 4, 6, 3}, {M::BATCH, M::H, M::W, M::CH}),
         AIShape({1, 8, 4, 6, 3}, {M::BATCH, M::D, M::H, M::W, M::CH})},
        // channel first: the same label, the channels stay behind it
        {AIShape({2, 3, 4, 4}, {M::BATCH, M::CH, M::H, M::W}),
         AIShape({1, 2, 3, 4, 4}, {M::BATCH, M::D, M::CH, M::H, M::W})},
        {AIShape({3, 2, 4, 4, 1}, {M::BATCH, M::D, M::H, M::W, M::CH}),
         AIShape({1, 3, 2, 4, 4, 1}, {M::BATCH, M::E, M::D, M::H, M::W, M::CH})},
        // an E axis leaves only T outside it
        {AIShape({3, 2, 5}, {M::BATCH, M::E, M::CH}), AIShape({1, 3, 2, 5}, {M::BATCH, M::T, M::E, M::CH})},
        {AIShape({1, 3, 4}, {M::BATCH, M::H, M::CH}), AIShape({1, 3, 4}, {M::BATCH, M::H, M::CH})},
    };
    for (const auto& c : cases) {
        const AIShape got = c.in.add_batch_one();
        EXPECT_EQ(got, c.out) << c.in.str() << " -> " << got.str();
        EXPECT_EQ(got.get_size(), c.in.get_size()) << c.in.str();
        EXPECT_EQ(got.add_batch_one(), got) << c.in.str();
    }
    // T is the outermost label: nothing can lie outside it.
    const AIShape full({2, 3, 4}, {M::BATCH, M::T, M::CH});
    try {
        (void)full.add_batch_one();
        ADD_FAILURE() << "no label outside T";
    } catch (const NotImplementedError& e) {
        EXPECT_NE(std::string(e.what()).find("has a batch of 2 and no free outer axis"), std::string::npos) << e.what();
    }
}

TEST(AIShapeTest, FourDimensionalGeneratedCodeSizes) {
    // (n, h, w, ch) as the tensor records of the generated code read them: (BATCH, H, W, CH) for
    // activations, (CH, H, W, CH_IN) for weights; missing axes count 1.
    struct Case {
        AIShape shape;
        ShapeValues weight_or_own;  // no argument
        ShapeValues activation;     // is_activation_shape
    };
    const std::vector<Case> cases{
        {AIShape({1, 4, 5, 3}, {M::BATCH, M::H, M::W, M::CH}), {1, 4, 5, 3}, {1, 4, 5, 3}},
        {AIShape({2, 3, 4, 5}, {M::BATCH, M::CH, M::H, M::W}), {2, 4, 5, 3}, {2, 4, 5, 3}},
        {AIShape({6}, {M::CH}), {1, 1, 1, 6}, {1, 1, 1, 6}},
        {AIShape({7, 6}, {M::W, M::CH}), {1, 1, 7, 6}, {1, 1, 7, 6}},
        {AIShape({1, 2, 3, 4}, {M::D, M::H, M::W, M::CH}), {1, 2, 3, 4}, {1, 2, 3, 4}},
        {AIShape({8, 3, 3, 2}, {M::CH, M::H, M::W, M::CH_IN}), {8, 3, 3, 2}, {1, 3, 3, 8}},
        {AIShape({16, 3}, {M::CH, M::CH_IN}), {16, 1, 1, 3}, {1, 1, 1, 16}},
        {AIShape({16, 1}, {M::CH, M::CH_IN}), {16, 1, 1, 1}, {1, 1, 1, 16}},
        {AIShape({}, {}), {1, 1, 1, 1}, {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape.str());
        EXPECT_EQ(get_c_shape_values(c.shape), c.weight_or_own);
        if (c.shape.get_value(M::CH_IN, 1) == 1) {
            EXPECT_EQ(get_c_shape_values(c.shape, true), c.activation);
        }
        // The code view of the shape (batch of one dropped, channel last) has the same sizes.
        EXPECT_EQ(get_c_shape_values(c.shape.to_c_channel_last()), c.weight_or_own);
    }
    // A size the four places cannot hold is refused, never dropped.
    auto text = [](const AIShape& s, bool activation) {
        try {
            get_c_shape_values(s, activation);
        } catch (const ValueError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(text(AIShape({2, 4, 5, 3}, {M::D, M::H, M::W, M::CH}), false),
              "shape (D: 2, H: 4, W: 5, CH: 3) has no four-dimensional activation view: axis D has size 2");
    EXPECT_EQ(text(AIShape({8, 3, 3, 2}, {M::CH, M::H, M::W, M::CH_IN}), true),
              "shape (CH: 8, H: 3, W: 3, CH_IN: 2) has no four-dimensional activation view: axis CH_IN has size 2");
    EXPECT_EQ(text(AIShape({2, 8, 2}, {M::BATCH, M::CH, M::CH_IN}), false),
              "shape (BATCH: 2, CH: 8, CH_IN: 2) has no four-dimensional weight view: axis BATCH has size 2");
}

TEST(AIShapeTest, PaddedSampleSizeFollowsTheFormat) {
    const AIShape s({1, 2, 2, 33}, {M::BATCH, M::H, M::W, M::CH});
    struct Case {
        AIFormat fmt;
        std::int64_t elements;
        std::int64_t bytes;
    };
    const Case cases[] = {
        {AIFormat(AIFormatType::FLOAT, 32), 132, 528},
        {AIFormat(AIFormatType::SIGNED, 8, {0.5}, {0}, AIQuantizerType::UNIFORM), 132, 132},
        {AIFormat(AIFormatType::SIGNED, 16, {0.5}, {0}, AIQuantizerType::UNIFORM), 132, 264},
        // Sub-byte data is packed along the channels: 33 channels need two 32-bit words of
        // 1-bit data, or 17 bytes of 4-bit data, per pixel.
        {AIFormat(AIFormatType::SIGNED, 1, {2.0}, {-0.5}, AIQuantizerType::UNIFORM), 4 * 64, 4 * 8},
        {AIFormat(AIFormatType::SIGNED, 4, {0.5}, {0}, AIQuantizerType::UNIFORM), 4 * 34, 4 * 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt.str());
        EXPECT_EQ(s.get_padded_sample_size(c.fmt), c.elements);
        EXPECT_EQ(s.get_padded_sample_size(c.fmt, true), c.bytes);
    }
    EXPECT_EQ(s.get_padded_sample_size(nullptr, true), 528);
}

// Element and byte counts are exact up to 64 bits and refused past them, never wrapped.
TEST(AIShapeTest, SizesPastSixtyFourBitsAreRefusedNotWrapped) {
    const std::int64_t big = 2147483647;
    const AIShape fits({2, big, big, 1}, {M::BATCH, M::H, M::W, M::CH});
    EXPECT_EQ(fits.get_size(), 9223372028264841218LL);  // 2 * (2^31 - 1)^2
    EXPECT_EQ(fits.get_sample_size(), 4611686014132420609LL);
    const AIFormat int4(AIFormatType::SIGNED, 4, {0.5}, {0}, AIQuantizerType::UNIFORM);
    const AIFormat f32(AIFormatType::FLOAT, 32);
    // One channel of 4-bit codes takes a byte: n bytes, although its bits pass 64 bits.
    EXPECT_EQ(fits.get_padded_sample_size(int4, true), 4611686014132420609LL);

    const AIShape past({1, big, big, big}, {M::BATCH, M::H, M::W, M::CH});
    const std::string message = "shape " + past.str() + " has more elements than a 64-bit size counts";
    for (const auto& [what, size] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"elements", [&] { (void)past.get_size(); }},
             {"sample", [&] { (void)past.get_sample_size(); }},
             // Fits in elements, not in float32 bytes.
             {"bits", [&] { (void)fits.get_padded_sample_size(f32, true); }}}) {
        SCOPED_TRACE(what);
        try {
            size();
            ADD_FAILURE() << "no error";
        } catch (const InvalidModelError& e) {
            if (std::string(what) != "bits") EXPECT_EQ(e.message(), message);
            else EXPECT_EQ(e.message(), "shape " + fits.str() + " has more bytes than a 64-bit size counts");
        }
    }
}

TEST(AIShapeTest, GeneratedCodeAxisIndicesAreDistinct) {
    std::vector<int> seen;
    for (M a : ai_enum_members<M>()) {
        const int c = to_c(a);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), c), 0) << to_string(a);
        seen.push_back(c);
    }
}

}  // namespace
}  // namespace corvane
