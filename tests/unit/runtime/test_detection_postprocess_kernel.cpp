// The detection post-process kernel's guards and its reading of u8 inputs: a description or a buffer that does not fit (a work
// area one word short, outputs too small, more background columns than one, an overlap threshold
// of 0, box codes of fewer than 4 values) is refused before any output is written; a decoded box
// of no height (an anchor of height 0, which the framework refuses at run time) gives no
// detection and the same status. The arithmetic is held to the framework's in the end-to-end tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"

namespace unity_test_detection_postprocess_kernel {

constexpr ai_u32 kAnchors = 3, kClasses = 2, kMaxDetections = 2;

struct Outcome {
    ai_i32 status;
    std::vector<float> boxes, classes, scores, count;
};

const std::vector<float> kAnchorBoxes = {0.2f, 0.2f, 0.2f, 0.2f, 0.5f, 0.5f, 0.2f, 0.2f, 0.8f, 0.8f, 0.2f, 0.2f};

// Three anchors, two classes and a background column, box codes and scores of `format`; `change`
// edits the description, `scratch` and `slots` size the work area and the outputs.
template <class T, class Change>
Outcome run_codes(std::vector<T> enc, std::vector<T> cls, ai_u32 format, Change change,
                  std::size_t scratch, std::size_t slots, std::vector<float> anchors = kAnchorBoxes) {
    Outcome r{0, std::vector<float>(slots * 4, 77.0f), std::vector<float>(slots, 77.0f), std::vector<float>(slots, 77.0f),
          std::vector<float>(1, 77.0f)};
    std::vector<float> work(scratch, 0.0f);
    auto te = rtfix::Tensor::make(enc, format, 1, kAnchors, 1, 4);
    auto tc = rtfix::Tensor::make(cls, format, 1, kAnchors, 1, kClasses + 1);
    auto ta = rtfix::Tensor::make(anchors, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(anchors.size()));
    auto tb = rtfix::Tensor::make(r.boxes, LISIDUL_FORMAT_FLOAT, 1, ai_u32(slots), 1, 4);
    auto tk = rtfix::Tensor::make(r.classes, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(slots));
    auto ts = rtfix::Tensor::make(r.scores, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(slots));
    auto tn = rtfix::Tensor::make(r.count, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 1);
    auto tw = rtfix::Tensor::make(work, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(scratch));
    rtfix::Layer<ai_layer_detection_postprocess> l;
    l.wire({&te, &tc}, {&tb, &tk, &ts, &tn}, {&ta});
    l.scratch.push_back(&tw.t);
    l.l.scratch = l.scratch.data();
    l.l.n_scratch = 1;
    l.l.num_anchors = kAnchors;
    l.l.box_size = 4;
    l.l.num_classes = kClasses;
    l.l.num_scores = kClasses + 1;
    l.l.max_detections = kMaxDetections;
    l.l.max_classes_per_detection = 1;
    l.l.detections_per_class = 100;
    l.l.use_regular_nms = 0;
    l.l.score_threshold = 0.5f;
    l.l.iou_threshold = 0.5f;
    l.l.y_scale = l.l.x_scale = 10.0f;
    l.l.h_scale = l.l.w_scale = 5.0f;
    change(l.l);
    forward_detection_postprocess(l.base());
    r.status = l.l.status;
    return r;
}

// Float box codes of 0 (each box its anchor) and scores 0.9 / 0.8 / 0.7 as each anchor's best.
template <class Change>
Outcome run(Change change, std::size_t scratch, std::size_t slots, std::vector<float> anchors = kAnchorBoxes) {
    const std::vector<float> enc(kAnchors * 4, 0.0f);
    const std::vector<float> cls = {0.0f, 0.9f, 0.1f, 0.0f, 0.2f, 0.8f, 0.0f, 0.6f, 0.7f};
    return run_codes(enc, cls, LISIDUL_FORMAT_FLOAT, change, scratch, slots, std::move(anchors));
}

std::size_t words(bool regular) {
    return ai_detection_postprocess_scratch_words(kAnchors, 1, kMaxDetections, 100, regular ? 1 : 0);
}

TEST(RuntimeDetectionPostProcess, ExactFitRunsAndMisfitsWriteNothing) {
    for (const bool regular : {false, true}) {
        SCOPED_TRACE(regular ? "regular" : "fast");
        auto mode = [&](ai_layer_detection_postprocess& d) { d.use_regular_nms = regular ? 1 : 0; };
        const Outcome ok = run(mode, words(regular), kMaxDetections);
        ASSERT_EQ(ok.status, AI_LAYER_STATUS_OK);
        // Anchors 0 and 2 score 0.9 (class 0) and 0.7 (class 1); anchor 1's best, 0.8 of class 1,
        // is above the threshold too: the three boxes do not overlap, the best two are kept.
        EXPECT_EQ(ok.count, std::vector<float>{2.0f});
        EXPECT_EQ(ok.scores, (std::vector<float>{0.9f, 0.8f}));
        EXPECT_EQ(ok.classes, (std::vector<float>{0.0f, 1.0f}));
        const Outcome short_work = run(mode, words(regular) - 1, kMaxDetections);
        EXPECT_EQ(short_work.status, AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(short_work.count, std::vector<float>{77.0f});
    }
    struct Case {
        const char* what;
        void (*change)(ai_layer_detection_postprocess&);
        std::size_t slots;
    };
    const std::vector<Case> misfits = {
        {"outputs one slot short", [](ai_layer_detection_postprocess&) {}, kMaxDetections - 1},
        {"two background columns", [](ai_layer_detection_postprocess& d) { d.num_classes = 1; }, kMaxDetections},
        {"overlap threshold 0", [](ai_layer_detection_postprocess& d) { d.iou_threshold = 0.0f; }, kMaxDetections},
        {"box codes of 3 values", [](ai_layer_detection_postprocess& d) { d.box_size = 3; }, kMaxDetections},
        {"no classes an anchor", [](ai_layer_detection_postprocess& d) { d.max_classes_per_detection = 0; },
         kMaxDetections},
    };
    for (const Case& c : misfits) {
        SCOPED_TRACE(c.what);
        const Outcome r = run(c.change, words(true) + words(false), c.slots);
        EXPECT_EQ(r.status, AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(r.count, std::vector<float>{77.0f});
        EXPECT_EQ(r.scores, std::vector<float>(c.slots, 77.0f));
    }
}

// u8 box codes and scores read as ((float)code - zero point) * scale: the float case's detections.
TEST(RuntimeDetectionPostProcess, Uint8InputsAreDequantisedFirst) {
    const std::vector<ai_u8> enc(kAnchors * 4, 100);  // code 100 at zero point 100: box codes of 0
    const std::vector<ai_u8> cls = {3, 12, 4, 3, 5, 11, 3, 9, 10};  // (code - 3) / 10
    const Outcome r = run_codes(
        enc, cls, LISIDUL_FORMAT_U8,
        [](ai_layer_detection_postprocess& l) {
            l.box_scale = 0.25f;
            l.box_zero_point = 100;
            l.score_scale = 0.1f;
            l.score_zero_point = 3;
        },
        words(false), kMaxDetections);
    ASSERT_EQ(r.status, AI_LAYER_STATUS_OK);
    EXPECT_EQ(r.count, std::vector<float>{2.0f});
    EXPECT_EQ(r.scores, (std::vector<float>{(12.0f - 3.0f) * 0.1f, (11.0f - 3.0f) * 0.1f}));
    EXPECT_EQ(r.classes, (std::vector<float>{0.0f, 1.0f}));
    // A box code of 0 is the anchor itself: (0.2 - 0.1, 0.2 - 0.1, 0.2 + 0.1, 0.2 + 0.1) in float.
    EXPECT_FLOAT_EQ(r.boxes[0], 0.1f);
    EXPECT_FLOAT_EQ(r.boxes[2], 0.3f);
}

TEST(RuntimeDetectionPostProcess, ABoxOfNoHeightGivesNoDetection) {
    const Outcome r = run([](ai_layer_detection_postprocess&) {}, words(false), kMaxDetections,
                      {0.2f, 0.2f, 0.0f, 0.2f, 0.5f, 0.5f, 0.2f, 0.2f, 0.8f, 0.8f, 0.2f, 0.2f});
    EXPECT_EQ(r.status, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(r.count, std::vector<float>{0.0f});
    EXPECT_EQ(r.scores, std::vector<float>(kMaxDetections, 0.0f));
    EXPECT_EQ(r.boxes, std::vector<float>(kMaxDetections * 4, 0.0f));
}

// One description run on its own copy of the inputs, with the work area of the scratch form or
// (in_place) none; the outputs' bits, the status and the count.
struct Description {
    ai_u32 anchors, classes, scores, box_size, max_detections, per_detection, per_class;
    ai_i32 regular;
};

struct Bits {
    ai_i32 status;
    std::vector<std::uint32_t> boxes, classes, scores, count;
};

std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
    std::vector<std::uint32_t> b(v.size());
    if (!v.empty()) std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
    return b;
}

// `got` holds the bits of `want`, a run that went through.
void expect_same_bits(const Bits& got, const Bits& want) {
    ASSERT_EQ(want.status, AI_LAYER_STATUS_OK);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.classes, want.classes);
    EXPECT_EQ(got.scores, want.scores);
    EXPECT_EQ(got.boxes, want.boxes);
}

// n anchors (centre y, centre x, height, width), centres in [0.3, 0.7), sizes in [0.05, 0.3).
std::vector<float> random_anchors(std::mt19937& rng, ai_u32 n) {
    std::uniform_real_distribution<float> centre(0.3f, 0.7f), size(0.05f, 0.3f);
    std::vector<float> anchors(n * 4);
    for (ai_u32 i = 0; i < n; ++i) {
        anchors[4 * i] = centre(rng);
        anchors[4 * i + 1] = centre(rng);
        anchors[4 * i + 2] = size(rng);
        anchors[4 * i + 3] = size(rng);
    }
    return anchors;
}

// The layer's sizes from the table row, the thresholds and box scales of the tests, and the work
// area where one is given.
void describe(rtfix::Layer<ai_layer_detection_postprocess>& l, const Description& d, ai_i32 regular, bool in_place,
              rtfix::Tensor* work) {
    if (work) {
        l.scratch.push_back(&work->t);
        l.l.scratch = l.scratch.data();
        l.l.n_scratch = 1;
    }
    l.l.in_place = in_place ? 1 : 0;
    l.l.num_anchors = d.anchors;
    l.l.box_size = d.box_size;
    l.l.num_classes = d.classes;
    l.l.num_scores = d.scores;
    l.l.max_detections = d.max_detections;
    l.l.max_classes_per_detection = d.per_detection;
    l.l.detections_per_class = d.per_class;
    l.l.use_regular_nms = regular;
    l.l.score_threshold = 0.3f;
    l.l.iou_threshold = 0.45f;
    l.l.y_scale = l.l.x_scale = 10.0f;
    l.l.h_scale = l.l.w_scale = 5.0f;
}

Bits run_form(const Description& d, std::vector<float> enc, std::vector<float> cls, const std::vector<float>& anchors,
              bool in_place) {
    const ai_u32 per_anchor = d.per_detection < d.classes ? d.per_detection : d.classes;
    const ai_u32 slots = d.regular ? d.max_detections : d.max_detections * d.per_detection;
    std::vector<float> boxes(slots * 4, 77.0f), classes(slots, 77.0f), scores(slots, 77.0f), count(1, 77.0f);
    // In place, the regular form without a background column keeps one word an anchor apart.
    std::vector<float> work(in_place ? ai_detection_postprocess_in_place_scratch_words(d.anchors, d.scores, d.classes,
                                                                                      d.regular)
                                     : ai_detection_postprocess_scratch_words(d.anchors, per_anchor, d.max_detections,
                                                                              d.per_class, d.regular));
    auto te = rtfix::Tensor::make(enc, LISIDUL_FORMAT_FLOAT, 1, d.anchors, 1, d.box_size);
    auto tc = rtfix::Tensor::make(cls, LISIDUL_FORMAT_FLOAT, 1, d.anchors, 1, d.scores);
    auto ta = rtfix::Tensor::make(const_cast<std::vector<float>&>(anchors), LISIDUL_FORMAT_FLOAT, 1, 1, 1,
                                  ai_u32(anchors.size()));
    auto tb = rtfix::Tensor::make(boxes, LISIDUL_FORMAT_FLOAT, 1, slots, 1, 4);
    auto tk = rtfix::Tensor::make(classes, LISIDUL_FORMAT_FLOAT, 1, 1, 1, slots);
    auto ts = rtfix::Tensor::make(scores, LISIDUL_FORMAT_FLOAT, 1, 1, 1, slots);
    auto tn = rtfix::Tensor::make(count, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 1);
    auto tw = rtfix::Tensor::make(work, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(work.size()));
    rtfix::Layer<ai_layer_detection_postprocess> l;
    describe(l, d, d.regular, in_place, work.empty() ? nullptr : &tw);
    l.wire({&te, &tc}, {&tb, &tk, &ts, &tn}, {&ta});
    // The form working in place takes its outputs over the scores' tail (past the (2 p + 1) n words or
    // the 3 max_detections rows it reads to the end), where the compiler may put them.
    const std::size_t tail = std::size_t(6) * slots + 1;
    const bool over =
        in_place && cls.size() >= (d.regular ? 3u * d.max_detections * d.scores : (2u * per_anchor + 1) * d.anchors) + tail;
    float* base = cls.data() + cls.size() - tail;
    if (over) {
        tb.t.data = base;
        tk.t.data = base + 4 * slots;
        ts.t.data = base + 5 * slots;
        tn.t.data = base + 6 * slots;
    }
    forward_detection_postprocess(l.base());
    if (over) {
        std::copy(base, base + 4 * slots, boxes.begin());
        std::copy(base + 4 * slots, base + 5 * slots, classes.begin());
        std::copy(base + 5 * slots, base + 6 * slots, scores.begin());
        count[0] = base[6 * slots];
    }
    return {l.l.status, bits_of(boxes), bits_of(classes), bits_of(scores), bits_of(count)};
}

// The form that works inside its inputs (with its outputs over the scores' tail)
// gives the scratch form's bits: crowded anchors (so that
// boxes suppress each other), scores on a grid of tenths (equal scores across anchors and
// classes, where the order rules show) and limits that cut the lists short.
TEST(RuntimeDetectionPostProcess, InPlaceFormMatchesTheScratchForm) {
    const std::vector<Description> table = {
        {40, 5, 6, 4, 6, 1, 3, 0},   {40, 5, 6, 4, 6, 1, 3, 1},   {200, 3, 4, 4, 10, 1, 100, 0},
        {200, 3, 4, 4, 10, 1, 100, 1}, {60, 2, 3, 6, 4, 1, 5, 0},  {60, 2, 3, 6, 4, 2, 5, 1},
        {50, 4, 4, 4, 5, 1, 4, 0},   {200, 1, 2, 4, 50, 1, 50, 1}, {3, 1, 2, 4, 1, 1, 1, 1},
        // Several classes an anchor in the fast form: rows just wide enough (2 p + 1 words, with
        // and without a background column), p at the stack's 8.
        {50, 4, 5, 4, 6, 2, 1, 0},   {60, 8, 9, 4, 5, 4, 1, 0},   {90, 20, 20, 4, 6, 8, 1, 0},
        {40, 6, 7, 4, 3, 3, 1, 0},
        // The regular form without a background column (its lists in n words apart).
        {60, 4, 4, 4, 6, 1, 5, 1},   {200, 3, 3, 4, 10, 1, 100, 1}, {30, 1, 1, 4, 10, 1, 10, 1},
    };
    std::mt19937 rng(61);
    std::uniform_real_distribution<float> code(-1.0f, 1.0f);
    std::uniform_int_distribution<int> tenth(0, 10);
    for (const Description& d : table) {
        for (int trial = 0; trial < 8; ++trial) {
            SCOPED_TRACE(::testing::Message() << d.anchors << " anchors, " << d.classes << " classes, "
                                              << (d.regular ? "regular" : "fast") << ", trial " << trial);
            std::vector<float> enc(d.anchors * d.box_size), cls(d.anchors * d.scores);
            for (float& v : enc) v = code(rng);
            for (float& v : cls) v = float(tenth(rng)) / 10.0f;
            // The last anchor's first class scores best: its row is read before the outputs are
            // written over it.
            cls[std::size_t(d.anchors - 1) * d.scores + (d.scores - d.classes)] = 1.05f;
            const std::vector<float> anchors = random_anchors(rng, d.anchors);
            const Bits want = run_form(d, enc, cls, anchors, false);
            const Bits got = run_form(d, enc, cls, anchors, true);
            expect_same_bits(got, want);
        }
    }
}

// One description with u8 box codes and / or u8 scores (codes at `shift` bytes past an aligned
// start, as a byte array may lie), run with the work area or (in_place) inside the scores.
Bits run_codes_form(const Description& d, bool box_codes, bool score_codes, const std::vector<ai_u8>& enc_codes,
                    const std::vector<ai_u8>& cls_codes, const std::vector<float>& anchors, bool in_place,
                    std::size_t shift, int work_delta = 0) {
    const ai_u32 per_anchor = d.per_detection < d.classes ? d.per_detection : d.classes;
    const ai_u32 slots = d.regular ? d.max_detections : d.max_detections * d.per_detection;
    std::vector<float> boxes(slots * 4, 77.0f), classes(slots, 77.0f), scores(slots, 77.0f), count(1, 77.0f);
    std::vector<float> work(in_place ? 0
                                     : ai_detection_postprocess_scratch_words_codes(d.anchors, per_anchor,
                                                                                    d.max_detections, d.per_class,
                                                                                    d.regular, box_codes, score_codes) +
                            std::size_t(std::ptrdiff_t(work_delta)));
    const float box_scale = 0.02f, score_scale = 1.0f / 256;
    const int box_zero = 128, score_zero = 0;
    // Float inputs hold the codes' values: the same detections either way.
    std::vector<float> enc_f, cls_f;
    for (ai_u8 c : enc_codes) enc_f.push_back((float(c) - float(box_zero)) * box_scale);
    for (ai_u8 c : cls_codes) cls_f.push_back((float(c) - float(score_zero)) * score_scale);
    std::vector<ai_u8> enc_b = enc_codes;
    std::vector<std::uint32_t> cls_store(cls_codes.size() / 4 + 2);  // 4-byte aligned
    auto* cls_b = reinterpret_cast<ai_u8*>(cls_store.data()) + shift;
    std::memcpy(cls_b, cls_codes.data(), cls_codes.size());
    auto te = box_codes ? rtfix::Tensor::make(enc_b, LISIDUL_FORMAT_U8, 1, d.anchors, 1, d.box_size)
                        : rtfix::Tensor::make(enc_f, LISIDUL_FORMAT_FLOAT, 1, d.anchors, 1, d.box_size);
    auto tc = rtfix::Tensor::make(cls_f, LISIDUL_FORMAT_FLOAT, 1, d.anchors, 1, d.scores);
    if (score_codes) {
        tc.t.data = cls_b;
        tc.t.format = LISIDUL_FORMAT_U8;
        tc.t.byte_size = ai_size(cls_codes.size());
    }
    auto ta = rtfix::Tensor::make(const_cast<std::vector<float>&>(anchors), LISIDUL_FORMAT_FLOAT, 1, 1, 1,
                                  ai_u32(anchors.size()));
    auto tb = rtfix::Tensor::make(boxes, LISIDUL_FORMAT_FLOAT, 1, slots, 1, 4);
    auto tk = rtfix::Tensor::make(classes, LISIDUL_FORMAT_FLOAT, 1, 1, 1, slots);
    auto ts = rtfix::Tensor::make(scores, LISIDUL_FORMAT_FLOAT, 1, 1, 1, slots);
    auto tn = rtfix::Tensor::make(count, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 1);
    auto tw = rtfix::Tensor::make(work, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(work.size()));
    rtfix::Layer<ai_layer_detection_postprocess> l;
    describe(l, d, d.regular, in_place, in_place ? nullptr : &tw);
    l.wire({&te, &tc}, {&tb, &tk, &ts, &tn}, {&ta});
    l.l.box_scale = box_scale;
    l.l.box_zero_point = box_zero;
    l.l.score_scale = score_scale;
    l.l.score_zero_point = score_zero;
    forward_detection_postprocess(l.base());
    return {l.l.status, bits_of(boxes), bits_of(classes), bits_of(scores), bits_of(count)};
}

// Where an input holds u8 codes the fast form works inside the scores (each anchor's best classes,
// the decoded boxes, the candidate list), from the scores' first 4-byte boundary whatever their
// start: the work-area form's bits, on u8 inputs, u8 box codes beside float scores and float box
// codes beside u8 scores; rows just wide enough, the shared detectors' 1917 anchors and 91 scores,
// 8 classes an anchor.
TEST(RuntimeDetectionPostProcess, InPlaceFormOfCodesMatchesTheScratchForm) {
    struct Row {
        Description d;
        bool box_codes, score_codes;
    };
    const std::vector<Row> table = {
        {{60, 30, 31, 4, 6, 1, 1, 0}, true, true},   {{40, 28, 29, 4, 5, 1, 1, 0}, true, true},
        {{50, 44, 45, 4, 6, 3, 1, 0}, true, true},   {{1917, 90, 91, 4, 10, 1, 1, 0}, true, true},
        {{30, 90, 91, 6, 10, 8, 1, 0}, true, true},  {{50, 6, 7, 4, 6, 1, 1, 0}, true, false},
        {{60, 30, 31, 4, 6, 1, 1, 0}, false, true},
    };
    std::mt19937 rng(66);
    std::uniform_int_distribution<int> code(78, 178), tenth(0, 10);
    for (const Row& r : table) {
        const Description& d = r.d;
        ASSERT_EQ(ai_detection_postprocess_in_place_fits_codes(d.anchors, d.scores, d.classes,
                                                               std::min(d.per_detection, d.classes), d.max_detections,
                                                               0, r.box_codes, r.score_codes),
                  1);
        for (int trial = 0; trial < 4; ++trial) {
            const std::size_t shift = std::size_t(trial) % 4;
            SCOPED_TRACE(::testing::Message() << d.anchors << " anchors, " << d.classes << " classes, box codes "
                                              << r.box_codes << ", score codes " << r.score_codes << ", shift " << shift);
            std::vector<ai_u8> enc(d.anchors * d.box_size), cls(d.anchors * d.scores);
            for (ai_u8& v : enc) v = ai_u8(code(rng));
            // Scores on a grid of tenths (ties across anchors and classes); the last anchor's
            // first class best of all.
            for (ai_u8& v : cls) v = ai_u8(tenth(rng) * 25);
            cls[std::size_t(d.anchors - 1) * d.scores + (d.scores - d.classes)] = 255;
            const std::vector<float> anchors = random_anchors(rng, d.anchors);
            const Bits want = run_codes_form(d, r.box_codes, r.score_codes, enc, cls, anchors, false, shift);
            const Bits got = run_codes_form(d, r.box_codes, r.score_codes, enc, cls, anchors, true, shift);
            expect_same_bits(got, want);
        }
    }
    // Rows one byte short (the 4-byte boundary needs up to 3 spare bytes in all), the regular form.
    EXPECT_EQ(ai_detection_postprocess_in_place_fits_codes(40, 28, 27, 1, 5, 0, 1, 1), 0);
    EXPECT_EQ(ai_detection_postprocess_in_place_fits_codes(1, 29, 28, 1, 1, 0, 1, 1), 0);
    EXPECT_EQ(ai_detection_postprocess_in_place_fits_codes(3, 29, 28, 1, 1, 0, 1, 1), 1);
    EXPECT_EQ(ai_detection_postprocess_in_place_fits_codes(50, 6, 5, 1, 6, 0, 1, 0), 0);
    EXPECT_EQ(ai_detection_postprocess_in_place_fits_codes(60, 31, 30, 1, 6, 1, 1, 1), 0);
    EXPECT_EQ(ai_detection_postprocess_in_place_fits_codes(60, 91, 90, 9, 6, 0, 1, 1), 0);
}

// The regular form over u8 codes keeps a work area of 5 words an anchor and 3 a detection (the
// scores read where they lie, not copied): the bits of the work-area form on float inputs holding
// the codes' values, on u8 inputs, u8 box codes beside float scores and float box codes beside u8
// scores, with and without a background column, the shared detector's sizes, limits that cut the
// lists short and scores on a grid (ties across anchors and classes); a work area one word short
// is refused with nothing written.
TEST(RuntimeDetectionPostProcess, RegularFormOfCodesMatchesTheFloatForm) {
    struct Row {
        Description d;
        bool box_codes, score_codes;
    };
    const std::vector<Row> table = {
        {{60, 30, 31, 4, 6, 1, 3, 1}, true, true},     {{200, 3, 4, 4, 10, 1, 100, 1}, true, true},
        {{1917, 90, 91, 4, 10, 1, 100, 1}, true, true}, {{60, 4, 4, 4, 6, 1, 5, 1}, true, true},
        {{200, 1, 2, 4, 50, 1, 50, 1}, true, true},    {{50, 6, 7, 4, 6, 1, 2, 1}, true, false},
        {{60, 30, 31, 6, 6, 1, 4, 1}, false, true},    {{3, 1, 2, 4, 1, 1, 1, 1}, true, true},
    };
    std::mt19937 rng(69);
    std::uniform_int_distribution<int> code(78, 178), tenth(0, 10);
    for (const Row& r : table) {
        const Description& d = r.d;
        EXPECT_EQ(ai_detection_postprocess_scratch_words_codes(d.anchors, 1, d.max_detections, d.per_class, 1,
                                                               r.box_codes, r.score_codes),
                  5u * d.anchors + 3u * d.max_detections);
        for (int trial = 0; trial < 4; ++trial) {
            const std::size_t shift = std::size_t(trial) % 4;
            SCOPED_TRACE(::testing::Message() << d.anchors << " anchors, " << d.classes << " classes, box codes "
                                              << r.box_codes << ", score codes " << r.score_codes << ", shift " << shift);
            std::vector<ai_u8> enc(d.anchors * d.box_size), cls(d.anchors * d.scores);
            for (ai_u8& v : enc) v = ai_u8(code(rng));
            for (ai_u8& v : cls) v = ai_u8(tenth(rng) * 25);
            const std::vector<float> anchors = random_anchors(rng, d.anchors);
            const Bits want = run_codes_form(d, false, false, enc, cls, anchors, false, shift);
            const Bits got = run_codes_form(d, r.box_codes, r.score_codes, enc, cls, anchors, false, shift);
            expect_same_bits(got, want);
            if (trial == 0) {
                const Bits short_work = run_codes_form(d, r.box_codes, r.score_codes, enc, cls, anchors, false, shift, -1);
                EXPECT_EQ(short_work.status, AI_LAYER_STATUS_BAD_PARAMS);
                EXPECT_EQ(short_work.count, bits_of({77.0f}));
                EXPECT_EQ(short_work.scores, bits_of(std::vector<float>(d.max_detections, 77.0f)));
            }
        }
    }
    // The float form keeps its own count.
    EXPECT_EQ(ai_detection_postprocess_scratch_words_codes(60, 1, 6, 3, 1, 0, 0),
              ai_detection_postprocess_scratch_words(60, 1, 6, 3, 1));
}

// The in_place form is refused (nothing written) where the inputs cannot hold the work: u8 codes,
// p classes an anchor in the fast form with rows below 2 p + 1 words or p above 8, more detections
// than a third of the anchors in the regular one, or there without a background column a work
// area below one word an anchor.
TEST(RuntimeDetectionPostProcess, InPlaceFormRefusedWhereTheInputsCannotHoldTheWork) {
    EXPECT_EQ(ai_detection_postprocess_in_place_fits(kAnchors, kClasses + 1, kClasses, 1, 2, 0), 1);
    EXPECT_EQ(ai_detection_postprocess_in_place_fits(kAnchors, kClasses + 1, kClasses, 2, 2, 0), 0);
    EXPECT_EQ(ai_detection_postprocess_in_place_fits(kAnchors, 5, 4, 2, 2, 0), 1);
    EXPECT_EQ(ai_detection_postprocess_in_place_fits(kAnchors, 20, 20, 8, 2, 0), 1);
    EXPECT_EQ(ai_detection_postprocess_in_place_fits(kAnchors, 20, 20, 9, 2, 0), 0);
    EXPECT_EQ(ai_detection_postprocess_in_place_fits(kAnchors, kClasses, kClasses, 1, 1, 1), 1);
    EXPECT_EQ(ai_detection_postprocess_in_place_scratch_words(kAnchors, kClasses, kClasses, 1), kAnchors);
    EXPECT_EQ(ai_detection_postprocess_in_place_scratch_words(kAnchors, kClasses + 1, kClasses, 1), 0u);
    EXPECT_EQ(ai_detection_postprocess_in_place_scratch_words(kAnchors, kClasses, kClasses, 0), 0u);
    for (const std::size_t words : {std::size_t(kAnchors - 1), std::size_t(kAnchors)}) {
        SCOPED_TRACE(::testing::Message() << "no background column, a work area of " << words << " words");
        const Outcome r = run(
            [](ai_layer_detection_postprocess& d) {
                d.in_place = 1;
                d.use_regular_nms = 1;
                d.num_classes = kClasses + 1;
                d.max_detections = 1;
            },
            words, 1);
        EXPECT_EQ(r.status, words < kAnchors ? AI_LAYER_STATUS_BAD_PARAMS : AI_LAYER_STATUS_OK);
        EXPECT_EQ(r.count, std::vector<float>{words < kAnchors ? 77.0f : 1.0f});
    }
    EXPECT_EQ(ai_detection_postprocess_in_place_fits(kAnchors, 2, 1, 1, 1, 0), 0);
    // The regular form's best so far take 3 rows each.
    EXPECT_EQ(ai_detection_postprocess_in_place_fits(kAnchors, kClasses + 1, kClasses, 1, 1, 1), 1);
    EXPECT_EQ(ai_detection_postprocess_in_place_fits(kAnchors, kClasses + 1, kClasses, 1, 2, 1), 0);
    const Outcome two = run(
        [](ai_layer_detection_postprocess& d) {
            d.in_place = 1;
            d.max_classes_per_detection = 2;
        },
        0, kMaxDetections * 2);
    EXPECT_EQ(two.status, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(two.count, std::vector<float>{77.0f});
    const std::vector<ai_u8> codes(kAnchors * (kClasses + 1), 9);
    const Outcome u8 = run_codes(std::vector<ai_u8>(kAnchors * 4, 0), codes, LISIDUL_FORMAT_U8,
                                 [](ai_layer_detection_postprocess& d) { d.in_place = 1; }, 0, kMaxDetections);
    EXPECT_EQ(u8.status, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(u8.count, std::vector<float>{77.0f});
}

}  // namespace unity_test_detection_postprocess_kernel
