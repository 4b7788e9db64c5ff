// The SSD detector's post-process (custom operator TFLite_Detection_PostProcess) generated as C99
// and run on the host as a user builds it: small models written with flatc (fast and regular
// suppression, a score threshold that cuts anchors, fewer detections than slots, equal scores)
// give TensorFlow Lite Micro's four outputs byte for byte; `validate` holds them, uint8 detectors and
// the shared detector models to the TFLite interpreter's outputs on the host and the board.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/detection_fixture.hpp"
#include "unit/support/files.hpp"
#include "unit/support/generated_host_main.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"

namespace unity_test_e2e_detection_postprocess {

namespace fs = std::filesystem;
using corvane::testing_support::Detector;
using corvane::testing_support::detector_model;
using corvane::testing_support::float_bytes;
using corvane::testing_support::from_hex;
using corvane::testing_support::kAnchors;
using corvane::testing_support::kClasses;
using corvane::testing_support::read_bytes;
using corvane::testing_support::run_program;
using corvane::testing_support::sh;
using corvane::testing_support::slurp;
using corvane::testing_support::TempDir;
using corvane::testing_support::write_bytes;

namespace {

const fs::path kShared = fs::path(CORVANE_SHARED_MODELS);
const fs::path kRunner = kShared.parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

// Lines of hex, one an output, as bytes (the reference runner's lines stop at its arena figure).
std::vector<std::vector<std::uint8_t>> hex_lines(const std::string& text, std::size_t n) {
    std::vector<std::vector<std::uint8_t>> out;
    std::istringstream in(text);
    std::string line;
    while (out.size() < n && std::getline(in, line)) {
        // Other lines (a warning on the merged error stream) are no output.
        if (line.empty() || line.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        out.push_back(from_hex(line));
    }
    return out;
}

// 728704 as "728,704", as the report writes its figures.
std::string group_thousands(std::int64_t v) {
    std::string digits = std::to_string(v), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Float value k of an output's bytes.
float at(const std::vector<std::uint8_t>& b, std::size_t k) {
    float v = 0.0f;
    if (4 * k + 4 <= b.size()) std::memcpy(&v, b.data() + 4 * k, 4);
    return v;
}

}  // namespace

// Fast and regular suppression on crafted inputs (equal scores across anchors and classes, pairs
// of boxes that suppress each other, anchors below the score threshold) and on the reference
// runner's seeded inputs: the four outputs of TensorFlow Lite Micro byte for byte, with fewer
// detections than slots in several rows, so the count and the zero tail are checked too.
TEST(DetectionPostProcess, SmallModelsGiveTfliteMicrosOutputs) {
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << kRunner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    TempDir work;
    const std::vector<Detector> rows = {
        {"fast_one_class", false, 5, 1, 100, 0.5f, 0.4f},
        {"fast_no_threshold_tight_iou", false, 6, 1, 100, 0.0f, 0.05f},
        {"regular_two_per_class", true, 6, 1, 2, 0.5f, 0.4f},
        {"regular_few_slots", true, 3, 1, 4, 0.2f, 0.6f},
        {"regular_many_slots", true, 10, 1, 100, 0.6f, 1.0f},
    };
    // Crafted: anchors 0 and 1 overlap with equal best scores; anchor 3 ties anchor 2 in class 2;
    // anchor 7 is below every threshold but the lowest; the background column is ignored.
    const std::vector<float> boxes = {0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 0.1f, 0.0f, 0.2f, 0.0f, 0.0f, 0.1f, 0.0f,
                                      0.1f, 0.1f, 0.0f, 0.0f, -0.5f, 0.3f, 0.2f, -0.2f, 0.0f, 0.0f, 0.0f, 0.0f,
                                      0.2f, -0.1f, 0.1f, 0.1f, 0.0f, 0.0f, -1.0f, -1.0f};
    const std::vector<float> scores = {0.9f, 0.8f, 0.1f, 0.3f,  0.9f, 0.8f, 0.2f, 0.1f,  0.0f, 0.4f, 0.7f, 0.7f,
                                       0.0f, 0.7f, 0.6f, 0.7f,  0.5f, 0.55f, 0.55f, 0.1f, 0.2f, 0.3f, 0.9f, 0.65f,
                                       0.1f, 0.65f, 0.9f, 0.3f, 0.99f, 0.05f, 0.1f, 0.15f};
    write_bytes(work.path() / "c.in0.bin", float_bytes(boxes));
    write_bytes(work.path() / "c.in1.bin", float_bytes(scores));
    int short_rows = 0;
    for (const Detector& d : rows) {
        SCOPED_TRACE(d.tag);
        const fs::path dir = work.path() / d.tag;
        fs::create_directories(dir);
        write_bytes(dir / "m.tflite", detector_model(d));
        const auto gen = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m", "m.tflite", "-o", "out"},
                                     dir.string());
        ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
        EXPECT_NE(slurp(dir / "out" / "network_lite.c").find("forward_detection_postprocess("), std::string::npos);
        const auto built = generate_jobs::build_shipped_app(dir);
        ASSERT_EQ(built.status, 0) << built.out;
        std::vector<std::pair<std::string, std::string>> inputs = {{(work.path() / "c.in0.bin").string(),
                                                                     (work.path() / "c.in1.bin").string()}};
        for (const char* seed : {"1", "2", "3"}) {
            const auto made = sh("'" + kRunner.string() + "' m.tflite " + seed + " . r > /dev/null", dir);
            ASSERT_EQ(made.status, 0) << made.out;
            inputs.emplace_back((dir / ("s" + std::string(seed) + ".in0.bin")).string(),
                                (dir / ("s" + std::string(seed) + ".in1.bin")).string());
        }
        for (const auto& [in0, in1] : inputs) {
            SCOPED_TRACE(in0);
            const auto ref = sh("'" + kRunner.string() + "' m.tflite --inputs '" + in0 + "' '" + in1 + "'", dir);
            ASSERT_EQ(ref.status, 0) << ref.out;
            const auto want = hex_lines(ref.out, 4);
            const auto ran = sh("./app '" + in0 + "' '" + in1 + "'", dir);
            ASSERT_EQ(ran.status, 0) << ran.out;
            const auto got = hex_lines(ran.out, 4);
            ASSERT_EQ(got.size(), 4u) << ran.out;
            ASSERT_EQ(want.size(), 4u) << ref.out;
            for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(got[k], want[k]) << "output " << k;
            const std::size_t slots = got[1].size() / 4;
            const auto count = static_cast<std::size_t>(at(got[3], 0));
            ASSERT_LE(count, slots);
            if (count < slots) ++short_rows;
            // Past the count every slot is zero.
            for (std::size_t k = count; k < slots; ++k) EXPECT_EQ(at(got[2], k), 0.0f) << "score slot " << k;
        }
    }
    EXPECT_GE(short_rows, 3) << "rows with fewer detections than slots";
}

// `validate` against the TFLite interpreter, on the host and on the emulated Cortex-M4: every output
// exactly. Fast suppression with several classes an anchor (two and three of three, where the
// kernel keeps its work area, two of five and three of seven, where it works inside its inputs): every kept
// anchor fills max_classes_per_detection slots and counts once, as the interpreter places them
// (TFLite Micro's snapshot steps one slot a class and writes past its outputs, so it is no reference
// there). With a score threshold of 0.5 some samples keep fewer anchors than slots: the interpreter
// leaves those slots as the previous sample left them, and the reference counts them as zero, as
// the generated code writes them. Five asked of three leaves two slots an anchor unwritten by the
// interpreter: the generated code zeroes them.
TEST(DetectionPostProcess, ValidateGivesTheInterpretersOutputs) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const bool board = sh("command -v qemu-system-arm && command -v arm-none-eabi-gcc").status == 0;
    TempDir work;
    struct Row {
        Detector d;
        bool on_board;
    };
    const std::vector<Row> rows = {{{"fast_one_class", false, 5, 1, 100, 0.5f, 0.4f}, true},
                                   {{"fast_two_of_three", false, 4, 2, 100, 0.3f, 0.5f}, false},
                                   {{"fast_three_of_three", false, 3, 3, 100, 0.2f, 0.3f}, false},
                                   // Rows of 2 p + 1 words or more: the kernel works inside its inputs.
                                   {{"fast_two_of_five", false, 4, 2, 100, 0.3f, 0.5f, 5}, true},
                                   {{"fast_three_of_seven", false, 3, 3, 100, 0.2f, 0.3f, 7}, false},
                                   {{"regular_two_per_class", true, 6, 1, 2, 0.5f, 0.4f}, true},
                                   // Without a background column: in place, the lists apart.
                                   {{"regular_no_background", true, 2, 1, 2, 0.4f, 0.4f, 3, false}, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.d.tag);
        const fs::path dir = work.path() / r.d.tag;
        fs::create_directories(dir);
        write_bytes(dir / "m.tflite", detector_model(r.d));
        // The work inside the inputs wherever the rows hold it (p classes an anchor in 2 p + 1 words).
        const bool in_place = r.d.regular ? r.d.max_detections <= kAnchors / 3
                                          : 2 * std::min(r.d.classes_per_detection, r.d.classes) + 1 <= r.d.classes + 1;
        const auto gen = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmoh7", "-m", "m.tflite", "-o", "g"},
                                     dir.string());
        ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
        EXPECT_NE(slurp(dir / "g" / "network.c").find(in_place ? ".in_place = 1" : ".in_place = 0"), std::string::npos);
        std::vector<std::vector<std::string>> runs = {
            {"validate", "-m", "m.tflite", "--target", "pelmoh7", "--mode", "host", "-o", "v", "-w", "w"}};
        if (board && r.on_board)
            runs.push_back({"validate", "-m", "m.tflite", "--target", "pelmof4", "--mode", "target", "-o", "vt", "-w", "wt"});
        for (const auto& args : runs) {
            SCOPED_TRACE(args[6]);
            const auto val = run_program(CORVANE_PROGRAM, args, dir.string());
            ASSERT_EQ(val.status, 0) << val.out << val.err;
            ASSERT_EQ(val.out.find("No reference outputs"), std::string::npos) << val.out;
            for (int k = 1; k <= 4; ++k)
                EXPECT_NE(val.out.find("L2 relative error of output #" + std::to_string(k) + ": 0.0\n"), std::string::npos)
                    << val.out;
        }
    }
    const Detector five{"fast_five_of_three", false, 3, 5, 100, 0.2f, 0.3f};
    const fs::path dir = work.path() / five.tag;
    fs::create_directories(dir);
    write_bytes(dir / "m.tflite", detector_model(five));
    const auto gen = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmoh7", "-m", "m.tflite", "-o", "out"},
                                 dir.string());
    ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
    ASSERT_EQ(generate_jobs::build_shipped_app(dir, {}, false).status, 0);
    std::vector<float> boxes(kAnchors * 4, 0.0f), scores(kAnchors * (kClasses + 1));
    for (std::size_t k = 0; k < scores.size(); ++k) scores[k] = float((k * 7) % 11) / 10.0f;
    write_bytes(dir / "b.bin", float_bytes(boxes));
    write_bytes(dir / "s.bin", float_bytes(scores));
    const auto got = hex_lines(sh("./app b.bin s.bin", dir).out, 4);
    ASSERT_EQ(got.size(), 4u);
    ASSERT_EQ(got[1].size(), 15u * 4);
    const auto count = static_cast<std::size_t>(at(got[3], 0));
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, 3u);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 5; ++j) {
            const std::size_t slot = i * 5 + j;
            if (i < count && j < 3) {
                EXPECT_GT(at(got[2], slot), 0.0f) << "slot " << slot;
                if (j > 0) {
                    EXPECT_LE(at(got[2], slot), at(got[2], slot - 1)) << "best class first, slot " << slot;
                }
            } else {
                EXPECT_EQ(at(got[2], slot), 0.0f) << "slot " << slot;
                EXPECT_EQ(at(got[1], slot), 0.0f) << "slot " << slot;
            }
        }
}

// Equal scores (the crafted sample; uint8 codes tie as often as their 256 levels make them): the
// interpreter orders them by an unstable sort, the generated code in anchor and class order, as
// TensorFlow Lite Micro does. `validate` says so and holds the code to the float run's detections
// exactly, which agreed with the interpreter on everything the ties leave decided.
TEST(DetectionPostProcess, EqualScoresAreHeldToTheGeneratedCodesOrder) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    TempDir work;
    const struct Row {
        Detector d;
        const char* codes;
    } rows[] = {{{"fast_two_of_three", false, 4, 2, 100, 0.3f, 0.5f}, ""},
                {{"regular_two_per_class", true, 6, 1, 2, 0.5f, 0.4f}, ""},
                {{"uint8_fast", false, 5, 1, 100, 0.5f, 0.4f}, "UINT8"},
                {{"uint8_regular", true, 6, 1, 2, 0.4f, 0.5f}, "UINT8"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.d.tag);
        const fs::path dir = work.path() / r.d.tag;
        fs::create_directories(dir);
        write_bytes(dir / "m.tflite", detector_model(r.d, r.codes));
        const auto [bq, cq] = corvane::testing_support::tied_codes();
        const bool codes = std::string(r.codes) == "UINT8";
        corvane::save_npz(dir / "in.npz",
                          {{"m_inputs_1", codes ? corvane::NdArray::from_values(bq, {1, 8, 4})
                                                : corvane::NdArray::from_values(corvane::testing_support::kTiedBoxes, {1, 8, 4})},
                           {"m_inputs_2", codes ? corvane::NdArray::from_values(cq, {1, 8, 4})
                                                : corvane::NdArray::from_values(corvane::testing_support::kTiedScores, {1, 8, 4})}});
        const auto val = run_program(CORVANE_PROGRAM,
                                     {"validate", "-m", "m.tflite", "--target", "pelmoh7", "--mode", "host", "--valinput",
                                      "in.npz", "-o", "v", "-w", "w"},
                                     dir.string());
        ASSERT_EQ(val.status, 0) << val.out << val.err;
        if (val.out.find("No reference outputs") != std::string::npos) GTEST_SKIP() << "no TFLite interpreter";
        EXPECT_NE(val.out.find("TFLite reference: equal detection scores in sample(s) 0 of operator 0 "
                               "(TFLite_Detection_PostProcess), which the interpreter orders its own way (an unstable "
                               "sort): there the detections are the IR float run's"),
                  std::string::npos)
            << val.out;
        for (int k = 1; k <= 4; ++k)
            EXPECT_NE(val.out.find("L2 relative error of output #" + std::to_string(k) + ": 0.0\n"), std::string::npos)
                << val.out;
    }
    // Scores in sixteenths over twenty samples: full regular outputs cut among equals of their
    // lowest score, where the interpreter keeps other candidates than the generated code.
    std::mt19937 rng(5);
    std::vector<float> b(20 * 32), c(20 * 32);
    for (float& v : b) v = std::uniform_real_distribution<float>(-0.5f, 0.5f)(rng);
    for (float& v : c) v = float(std::uniform_int_distribution<int>(0, 15)(rng)) / 16.0f;
    // The logits of such scores through a LOGISTIC: the interpreter's scores there are read from
    // a copy of the model listing them as an output, and differ from the float run's in their last bits.
    std::vector<float> logits = c;
    for (float& v : logits) v = std::log(std::max(v, 1.0f / 32.0f) / (1.0f - std::max(v, 1.0f / 32.0f)));
    // uint8 codes in sixteenths with three of twenty classes an anchor: where an anchor's third
    // best ties a class outside its best three, the interpreter's sort may keep that one.
    std::vector<std::uint8_t> bq, cq(20 * 8 * 21);
    for (const float v : b) bq.push_back(std::uint8_t(std::clamp(int(std::lround(v / 0.02f)) + 128, 0, 255)));
    for (std::uint8_t& v : cq) v = std::uint8_t(16 * std::uniform_int_distribution<int>(0, 15)(rng));
    const struct Sixteenths {
        Detector d;
        bool logistic;
        const char* codes;
    } sixteenths[] = {{{"regular_few_slots", true, 3, 1, 4, 0.2f, 0.6f}, false, ""},
                      {{"regular_many_slots", true, 10, 1, 100, 0.6f, 1.0f}, false, ""},
                      {{"fast_three_of_three", false, 3, 3, 100, 0.2f, 0.3f}, false, ""},
                      {{"uint8_fast_three_of_twenty", false, 3, 3, 100, 0.2f, 0.3f, 20}, false, "UINT8"},
                      {{"regular_few_slots_logistic", true, 3, 1, 4, 0.2f, 0.6f}, true, ""}};
    for (const auto& [d, logistic, codes] : sixteenths) {
        SCOPED_TRACE(d.tag);
        const fs::path dir = work.path() / (d.tag + "_sixteenths");
        fs::create_directories(dir);
        write_bytes(dir / "m.tflite", detector_model(d, codes, logistic));
        const bool u8 = std::string(codes) == "UINT8";
        corvane::save_npz(dir / "in.npz",
                          {{"m_inputs_1", u8 ? corvane::NdArray::from_values(bq, {20, 8, 4}) : corvane::NdArray::from_values(b, {20, 8, 4})},
                           {"m_inputs_2", u8 ? corvane::NdArray::from_values(cq, {20, 8, 21})
                                             : corvane::NdArray::from_values(logistic ? logits : c, {20, 8, 4})}});
        const auto val = run_program(CORVANE_PROGRAM,
                                     {"validate", "-m", "m.tflite", "--target", "pelmoh7", "--mode", "host", "--valinput",
                                      "in.npz", "-o", "v", "-w", "w"},
                                     dir.string());
        ASSERT_EQ(val.status, 0) << val.out << val.err;
        EXPECT_NE(val.out.find("there the detections are the IR float run's"), std::string::npos) << val.out;
        for (int k = 1; k <= 4; ++k)
            EXPECT_NE(val.out.find("L2 relative error of output #" + std::to_string(k) + ": 0.0\n"), std::string::npos)
                << val.out;
    }
}

// Arm NN writes one class a kept anchor in the fast form: asked for as the reference of a detector
// keeping more classes an anchor, it gives way to the interpreter by name and the generated code
// is held to the interpreter's outputs exactly; a one-class detector keeps Arm NN.
TEST(DetectionPostProcess, ArmnnGivesWayToTheInterpreterWhereAnAnchorKeepsMoreClasses) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!fs::exists(fs::path(CORVANE_BINARY_DIR) / "reference" / "armnn_tflite_runner"))
        GTEST_SKIP() << "no Arm NN reference runner";
    TempDir work;
    const struct Row {
        Detector d;
        bool gives_way;
    } rows[] = {{{"fast_three_of_three", false, 3, 3, 100, 0.2f, 0.3f}, true},
                {{"fast_two_of_three", false, 4, 2, 100, 0.3f, 0.5f}, true},
                {{"fast_one_class", false, 5, 1, 100, 0.5f, 0.4f}, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.d.tag);
        const fs::path dir = work.path() / r.d.tag;
        fs::create_directories(dir);
        write_bytes(dir / "m.tflite", detector_model(r.d));
        const auto val = run_program(CORVANE_PROGRAM,
                                     {"validate", "-m", "m.tflite", "--target", "pelmoh7", "--mode", "host", "-o", "v",
                                      "-w", "w", "--validate.reference=armnn"},
                                     dir.string());
        ASSERT_EQ(val.status, 0) << val.out << val.err;
        const std::string why = "TFLite reference: Arm NN (validate.reference=armnn) is no reference for this model: "
                                "operator 0 (TFLite_Detection_PostProcess) keeps " +
                                std::to_string(r.d.classes_per_detection) + " classes an anchor (max_classes_per_detection " +
                                std::to_string(r.d.classes_per_detection) +
                                ", fast suppression), where Arm NN writes one; TFLite's interpreter "
                                "(validate.reference=tflite) stands in";
        EXPECT_EQ(val.out.find(why) != std::string::npos, r.gives_way) << val.out;
        EXPECT_EQ(val.out.find("(validate.reference=armnn)\n") == std::string::npos, r.gives_way) << val.out;
        EXPECT_NE(val.out.find(r.gives_way ? "(validate.reference=tflite)" : "Arm NN"), std::string::npos) << val.out;
        if (r.gives_way) {
            for (int k = 1; k <= 4; ++k)
                EXPECT_NE(val.out.find("L2 relative error of output #" + std::to_string(k) + ": 0.0\n"), std::string::npos)
                    << val.out;
        }
    }
}

// A quantised detector (uint8 box codes, scores and anchors of one scale and zero point each, as a
// converter writes one): the inputs are dequantised as the framework does, and `validate` on the
// host gives the TFLite interpreter's four outputs exactly, fast and regular; with 30 classes the
// fast form's rows hold its work (one class an anchor needs 28 bytes of a row) and the kernel
// works inside them. The regular form reads the codes where they lie, its work area 5 words an
// anchor and 3 a detection. int8 inputs,
// which the framework's kernel does not run, and custom options in a format the schema lacks
// stop by name with nothing written.
TEST(DetectionPostProcess, Uint8DetectorsGiveTheInterpretersOutputsAndInt8IsRefused) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    TempDir work;
    struct Row {
        Detector d;
        const char* in_place;
        int scratch_words = -1;  // the work area's words, where checked
    };
    for (const Row& r : {Row{{"uint8_fast", false, 5, 1, 100, 0.5f, 0.4f}, ".in_place = 0"},
                         Row{{"uint8_regular", true, 6, 1, 2, 0.4f, 0.5f}, ".in_place = 0", 5 * 8 + 3 * 6},
                         Row{{"uint8_regular_no_background", true, 3, 1, 2, 0.4f, 0.5f, 3, false}, ".in_place = 0",
                             5 * 8 + 3 * 3},
                         Row{{"uint8_fast_30_classes", false, 5, 1, 100, 0.3f, 0.4f, 30}, ".in_place = 1"}}) {
        const Detector& d = r.d;
        SCOPED_TRACE(d.tag);
        const fs::path dir = work.path() / d.tag;
        fs::create_directories(dir);
        write_bytes(dir / "m.tflite", detector_model(d, "UINT8"));
        const auto gen = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmoh7", "-m", "m.tflite", "-o", "g"},
                                     dir.string());
        ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
        EXPECT_NE(slurp(dir / "g" / "network.c").find(r.in_place), std::string::npos);
        if (r.scratch_words >= 0) {
            EXPECT_NE(slurp(dir / "g" / "network.c")
                          .find("LISIDUL_FORMAT_FLOAT, 0, " + std::to_string(r.scratch_words) + ", 1, 1, 1, {0, NULL, NULL}, " +
                                std::to_string(4 * r.scratch_words) + " }"),
                      std::string::npos);
        }
        const auto val = run_program(CORVANE_PROGRAM,
                                     {"validate", "-m", "m.tflite", "--target", "pelmoh7", "--mode", "host", "-o", "v",
                                      "-w", "w"},
                                     dir.string());
        ASSERT_EQ(val.status, 0) << val.out << val.err;
        if (val.out.find("No reference outputs") != std::string::npos) GTEST_SKIP() << "no TFLite interpreter";
        for (int k = 1; k <= 4; ++k)
            EXPECT_NE(val.out.find("L2 relative error of output #" + std::to_string(k) + ": 0.0\n"), std::string::npos)
                << val.out;
        // The generated code takes the codes.
        EXPECT_NE(val.out.find("c/I[1] conversion [Q(0.02000000,128)]-> uint8"), std::string::npos) << val.out;
        EXPECT_NE(val.out.find("c/I[2] conversion [Q(0.00390625,0)]-> uint8"), std::string::npos) << val.out;
    }
    const fs::path dir = work.path() / "int8";
    fs::create_directories(dir);
    write_bytes(dir / "m.tflite", detector_model({"int8", false, 5, 1, 100, 0.5f, 0.4f}, "INT8"));
    generate_jobs::expect_generate_refuses(dir, dir / "m.tflite", dir / "out",
                                           "Operator 0 (TFLite_Detection_PostProcess): its anchors are INT8 (float32 "
                                           "or uint8, as the framework takes them)");
    // Options in a format the schema does not define: a model outside it, named (was NOT IMPLEMENTED).
    const fs::path other = work.path() / "options_format";
    fs::create_directories(other);
    write_bytes(other / "m.tflite", detector_model({"fast", false, 5, 1, 100, 0.5f, 0.4f}, "UINT8", false, false, 1));
    generate_jobs::expect_generate_refuses(
        other, other / "m.tflite", other / "out",
        "E010(InvalidModelError): Operator 0 (custom operator 'TFLite_Detection_PostProcess'): its custom options are "
        "in format 1, which the TFLite schema does not define (FLEXBUFFERS, 0, is its only one)");
}

// The shared detector models (1917 anchors, 90 classes, fast and regular): `validate` on the host
// against the TFLite interpreter gives every output exactly, and the generated program agrees with
// TensorFlow Lite Micro on the number of detections and the best score (the models declare their
// outputs without shapes, so TFLite Micro keeps one value of each).
TEST(DetectionPostProcess, SharedDetectorModelsValidateAndMatchTheReference) {
    const fs::path glow = kShared / "tflite" / "glow-ops";
    if (!fs::exists(glow / "tflite_detection_post_processing_fast.tflite")) GTEST_SKIP() << "no shared glow models";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    TempDir work;
    for (const char* kind : {"fast", "regular"}) {
        SCOPED_TRACE(kind);
        const fs::path model = glow / (std::string("tflite_detection_post_processing_") + kind + ".tflite");
        const fs::path dir = work.path() / kind;
        fs::create_directories(dir);
        const auto val = run_program(CORVANE_PROGRAM,
                                     {"validate", "-m", model.string(), "--target", "pelmoh7", "--mode", "host", "-o",
                                      "v", "-w", "w"},
                                     dir.string());
        ASSERT_EQ(val.status, 0) << val.out << val.err;
        for (int k = 1; k <= 4; ++k)
            EXPECT_NE(val.out.find("L2 relative error of output #" + std::to_string(k) + ": 0.0"), std::string::npos)
                << val.out;
        EXPECT_EQ(val.out.find("No reference outputs"), std::string::npos) << val.out;

        const auto gen = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmoh7", "-m", model.string(), "-o", "out"},
                                     dir.string());
        ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
        // The work goes inside the inputs and the outputs over the scores once read: the
        // activations are the inputs' bytes (their shapes as the shared models' index gives
        // them, read from the model file), at or below the index's live-activation bound.
        const std::string index = slurp(kShared / "INDEX.md");
        const std::string row = "| tflite/glow-ops/" + model.filename().string() + " | tflite | float32 | ";
        const std::size_t at_row = index.find(row);
        ASSERT_NE(at_row, std::string::npos);
        std::istringstream shapes(index.substr(at_row + row.size(), index.find(" |", at_row + row.size()) - at_row - row.size()));
        std::int64_t input_bytes = 0;
        for (std::string shape; std::getline(shapes, shape, ';');) {
            ASSERT_EQ(shape.rfind("float32[", 0), 0u) << shape;
            std::int64_t elements = 1;
            std::istringstream dims(shape.substr(8, shape.size() - 9));
            for (std::string d; std::getline(dims, d, ',');) elements *= std::stoll(d);
            input_bytes += 4 * elements;
        }
        EXPECT_EQ(input_bytes, 728460);
        const std::string report = slurp(dir / "out" / "network_generate_report.txt");
        EXPECT_NE(report.find("activations (rw)   :   " + group_thousands(input_bytes) + " B"),
                  std::string::npos)
            << report;
        const auto built = generate_jobs::build_shipped_app(dir, {}, false);
        ASSERT_EQ(built.status, 0) << built.out;
        if (!fs::exists(kRunner)) continue;
        for (const char* seed : {"1", "2"}) {
            SCOPED_TRACE(seed);
            const auto made = sh("'" + kRunner.string() + "' '" + model.string() + "' " + seed + " . r > /dev/null", dir);
            ASSERT_EQ(made.status, 0) << made.out;
            const std::string in = "s" + std::string(seed) + ".in0.bin s" + seed + ".in1.bin";
            const auto want = hex_lines(sh("'" + kRunner.string() + "' '" + model.string() + "' --inputs " + in, dir).out, 4);
            const auto got = hex_lines(sh("./app " + in, dir).out, 4);
            ASSERT_EQ(want.size(), 4u);
            ASSERT_EQ(got.size(), 4u);
            EXPECT_EQ(got[1].size(), 40u) << "ten detections of one class each";
            EXPECT_EQ(at(got[3], 0), at(want[3], 0)) << "count";
            EXPECT_EQ(at(got[2], 0), at(want[2], 0)) << "best score";
            EXPECT_GT(at(got[2], 0), 0.3f);
        }
    }
}

// The kernel works inside its inputs only where nothing else needs them after it: scores that
// are also a network output, or input buffers the caller provides, keep a work area of their own
// (and the scores output its logistic values).
TEST(DetectionPostProcess, InputsStillNeededKeepTheirOwnBuffers) {
    TempDir work;
    const Detector fast{"fast", false, 3, 1, 100, 0.3f, 0.5f};
    struct Case {
        const char* what;
        bool scores_out;
        std::vector<std::string> flags;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"logistic scores read by the layer alone", false, {}, ".in_place = 1"},
        {"logistic scores also a network output", true, {}, ".in_place = 0"},
        {"inputs of the caller", false, {"--no-inputs-allocation"}, ".in_place = 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = work.path() / std::to_string(&c - cases.data());
        fs::create_directories(dir);
        write_bytes(dir / "m.tflite", detector_model(fast, "", true, c.scores_out));
        std::vector<std::string> args = {"generate", "--target", "pelmoh7", "-m", "m.tflite", "-o", "out"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const auto gen = run_program(CORVANE_PROGRAM, args, dir.string());
        ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
        EXPECT_NE(slurp(dir / "out" / "network.c").find(c.want), std::string::npos) << gen.out << gen.err;
    }
}

}  // namespace unity_test_e2e_detection_postprocess
