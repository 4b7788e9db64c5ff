// The detection post-process kernel's guards and its reading of u8 inputs: a description or a buffer that does not fit (a work
// area one word short, outputs too small, more background columns than one, an overlap threshold
// of 0, box codes of fewer than 4 values) is refused before any output is written; a decoded box
// of no height (an anchor of height 0, which the framework refuses at run time) gives no
// detection and the same status. The arithmetic is held to the framework's in the end-to-end tests.
#include <gtest/gtest.h>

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

}  // namespace unity_test_detection_postprocess_kernel
