// The slice layer: bounds and output shape of strided and positional slices against numpy's
// slicing of the same tensor, the refusals (empty outputs, windows outside the input, negative
// starts, inconsistent maps), folding, removal and the kernel's parameter arrays.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ai_enum.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/slice/slice.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "passes/ai_pass_type.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/python_script.hpp"
#include "utilities/nd_array.hpp"

namespace unity_test_slice {

using namespace corvane;
using testing_support::message_of;

namespace {

// Checks how a slice layer turns operator attributes into bounds, shapes and kernel arrays, with
// numpy as the judge for the case tables. A test stores positional attributes (orig_starts, masks,
// steps) or bound maps keyed by axis, calls compute_shapes, and reads back the starts, ends and
// strides that call leaves on the layer. So compute_shapes comes before kept_indices, and its
// result is set as the output shape before check_c_implementation and render_layer_params run. The
// tables go to a Python script as one text line per case and come back in the same order; without
// a working interpreter those tests skip. In the masks, bit i speaks of slice entry i.
const ShapeMap BHWC{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};
// The four sizes differ, so bounds applied to the wrong axis change the result. kept_indices reads
// this shape too and therefore suits layers computed on input_shape() alone.
const ShapeValues kShape{1, 6, 5, 4};

AIShapePtr input_shape() { return std::make_shared<AIShape>(kShape, BHWC); }

// The original operator name matters as much as the attributes: "STRIDED_SLICE", "SLICE" and
// "Slice" lead to different treatment in folding and in the gather replacements. Making the layer
// can itself throw, for instance on a negative start, so refusal tests call this inside
// message_of.
std::shared_ptr<Slice> make_slice(ValueMap attributes, std::optional<std::string> original = std::nullopt,
                                  const std::string& name = "s1") {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::SLICE;
    d.original_layer_type = std::move(original);
    d.attributes = std::make_shared<ValueMap>(std::move(attributes));
    auto l = std::dynamic_pointer_cast<Slice>(AILayerFactory::standard().create_layer(std::move(d)));
    // A wrong layer class fails here, not later as a null dereference in some test.
    if (!l) throw std::runtime_error("not a Slice");
    return l;
}

Value ints(const std::vector<std::int64_t>& v) { return Value(v); }

// Keeps the entries in the order written, which the kernel array test relies on to show that the
// output order does not depend on it.
Value axis_map(std::initializer_list<std::pair<AIShapeMap, std::int64_t>> entries) {
    return slice_axis_map_value(std::vector<std::pair<AIShapeMap, std::int64_t>>(entries));
}

// The indices each axis keeps, as numpy prints them: "[[0], [1, 2], ...]".
std::string kept_indices(const Slice& l, const AIShape& out) {
    // These are the maps compute_shapes has stored, not the operator's own values, so negative
    // starts and masks have been resolved by now.
    const auto s = slice_axis_map(l.get_attribute("starts"));
    const auto e = slice_axis_map(l.get_attribute("ends"));
    // The strides may be absent, in which case each axis keeps the step of 1 set below.
    const auto st = slice_axis_map(l.get_attribute("strides", Value()));
    std::string text = "[";
    for (std::size_t i = 0; i < BHWC.size(); ++i) {
        const AIShapeMap a = BHWC[i];
        std::vector<std::int64_t> kept;
        std::optional<SliceAxisBounds> b;
        // Starts and ends are paired by position and strides by axis. The at() call throws if the
        // ends hold fewer entries than the starts.
        for (std::size_t k = 0; k < s.size(); ++k)
            if (s[k].first == a) {
                b = SliceAxisBounds{s[k].second, e.at(k).second, 1};
                for (const auto& [ax, v] : st)
                    if (ax == a) b->stride = v;
            }
        // An axis without an entry in the starts is taken whole.
        if (!b) b = SliceAxisBounds{0, kShape[i], 1};
        // Start 5 with step -2 and a count of 3 lists 5, 3, 1, so the order of the elements is
        // compared as well as the set.
        for (std::int64_t n = 0; n < b->count(); ++n) kept.push_back(b->start + n * b->stride);
        // Checks the output shape on the way: the size of each axis must equal the number of
        // indices listed for it.
        EXPECT_EQ(out.get_value(a), static_cast<std::int64_t>(kept.size())) << ai_enum_name(a);
        text += (i ? ", [" : "[") + fmt::format("{}", fmt::join(kept, ", ")) + "]";
    }
    return text + "]";
}

// One strided slice of the (1, 6, 5, 4) input as a TFLite STRIDED_SLICE gives it.
struct StridedCase {
    const char* what;
    std::vector<std::int64_t> begin, end, strides;
    // Bits 0 to 3 stand for BATCH, H, W and CH here, so a shrink mask of 0b0010 keeps a single
    // index of H.
    int begin_mask, end_mask, shrink_mask;
};

// Some rows by number: a stride of 3 from 1 with an end of 100 keeps 1 and 4 of the six rows.
// Negative strides from -1 to -7 keep 5 down to 0, since -7 lies before the first element. A
// shrunk axis uses its begin and ignores its end, so -2 on H keeps index 4; with its begin mask
// set it keeps index 0. An empty range may appear after clamping: 10 to 20 becomes 6 to 6.
const std::vector<StridedCase> kStrided = {
    {"a plain window", {0, 1, 2, 1}, {1, 4, 5, 3}, {1, 1, 1, 1}, 0, 0, 0},
    {"negative starts and ends", {0, -4, -3, 0}, {1, -1, 5, -1}, {1, 1, 1, 1}, 0, 0, 0},
    {"a negative start with the end before the last", {0, -3, 0, 0}, {1, -1, 5, 4}, {1, 1, 1, 1}, 0, 0, 0},
    {"ends beyond the axis clamped", {0, 2, 0, 0}, {1, 100, 3, 40}, {1, 1, 1, 1}, 0, 0, 0},
    {"a start below minus the size clamped", {0, -100, 0, 0}, {1, 3, 5, 4}, {1, 1, 1, 1}, 0, 0, 0},
    {"begin and end masks", {5, 5, 5, 2}, {0, 3, 2, 0}, {1, 1, 1, 1}, 0b0110, 0b1001, 0},
    {"a shrunk axis at a negative start", {0, -2, 0, 0}, {1, -1, 5, 4}, {1, 1, 1, 1}, 0, 0, 0b0010},
    {"a shrunk axis with its begin mask", {0, 0, 3, 0}, {1, 6, 4, 4}, {1, 1, 1, 1}, 0b0100, 0, 0b0100},
    {"a shrunk axis with both masks", {0, 2, 0, 0}, {1, 3, 5, 4}, {1, 1, 1, 1}, 0b0010, 0b0010, 0b0010},
    {"strides of 2", {0, 0, 1, 0}, {1, 6, 5, 4}, {1, 2, 2, 1}, 0, 0, 0},
    {"a stride of 3 past the end", {0, 1, 0, 0}, {1, 100, 5, 4}, {1, 3, 1, 1}, 0, 0, 0},
    {"negative strides", {0, -1, 0, 3}, {1, -7, 5, 0}, {1, -1, 1, -2}, 0, 0, 0},
    {"a negative stride with both masks", {0, 0, 0, 0}, {1, 0, 5, 4}, {1, -2, 1, 1}, 0b0010, 0b0010, 0},
    {"both masks and a stride of 2", {0, 3, 0, 0}, {1, 3, 5, 4}, {1, 2, 1, 1}, 0b0010, 0b0010, 0},
    {"nothing sliced", {0, 0, 0, 0}, {1, 6, 5, 4}, {1, 1, 1, 1}, 0, 0, 0},
    {"an empty range", {0, 3, 0, 0}, {1, 3, 5, 4}, {1, 1, 1, 1}, 0, 0, 0},
    {"an empty range after clamping", {0, 10, 0, 0}, {1, 20, 5, 4}, {1, 1, 1, 1}, 0, 0, 0},
    {"an empty range of a negative stride", {0, 1, 0, 0}, {1, 3, 5, 4}, {1, -1, 1, 1}, 0, 0, 0},
};

// numpy's answer for each case: the kept indices per axis, or "EMPTY" when an axis keeps none.
std::vector<std::string> numpy_indices(const std::vector<StridedCase>& cases) {
    // Six fields separated by blanks, lists joined by commas without blanks, so that the script
    // can split each line on whitespace.
    std::string input;
    for (const auto& c : cases)
        input += fmt::format("{} {} {} {} {} {}\n", fmt::join(c.begin, ","), fmt::join(c.end, ","),
                             fmt::join(c.strides, ","), c.begin_mask, c.end_mask, c.shrink_mask);
    // The script cuts twice, once through numpy's own index and once by picking the listed
    // indices, and asserts that both agree before it prints the lists. A shrunk axis is listed
    // with its one index, because the layer's output keeps such an axis with size 1.
    const auto run = testing_support::python_script("slice_numpy", R"(
import sys
import numpy as np
shape = (1, 6, 5, 4)
x = np.arange(np.prod(shape)).reshape(shape)
for line in sys.stdin:
    b, e, s, bm, em, sm = line.split()
    b, e, s = [list(map(int, v.split(','))) for v in (b, e, s)]
    bm, em, sm = int(bm), int(em), int(sm)
    index, kept = [], []
    for i in range(4):
        if sm >> i & 1:
            at = 0 if bm >> i & 1 else b[i]
            index.append(at)
            kept.append([range(shape[i])[at]])
        else:
            sl = slice(None if bm >> i & 1 else b[i], None if em >> i & 1 else e[i], s[i])
            index.append(sl)
            kept.append(list(range(shape[i])[sl]))
    y = x[tuple(index)]
    # the slice keeps numpy's elements, in numpy's order
    want = x[np.ix_(*kept)] if all(kept) else None
    assert want is None or (want.reshape(y.shape) == y).all()
    print("EMPTY" if y.size == 0 else str(kept))
)",
                                                      input);
    // An empty vector stands for no usable answer, which the caller turns into a skip.
    if (!run || run->status != 0) return {};
    std::vector<std::string> out;
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

}  // namespace

// Feeds each row of kStrided to a layer as a TFLite STRIDED_SLICE and compares the indices it
// keeps with numpy's, or the refusal with numpy's empty result.
TEST(SliceShapes, StridedSlicesKeepNumpysIndices) {
    const auto want = numpy_indices(kStrided);
    if (want.empty()) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    // Answers are matched to cases by position, so a missing or extra line must stop the test
    // here.
    ASSERT_EQ(want.size(), kStrided.size());
    for (std::size_t i = 0; i < kStrided.size(); ++i) {
        const StridedCase& c = kStrided[i];
        SCOPED_TRACE(c.what);
        ValueMap a;
        a.insert_or_assign("orig_starts", ints(c.begin));
        a.insert_or_assign("orig_ends", ints(c.end));
        a.insert_or_assign("orig_strides", ints(c.strides));
        a.insert_or_assign("begin_mask", Value(c.begin_mask));
        a.insert_or_assign("end_mask", Value(c.end_mask));
        a.insert_or_assign("shrinkaxis_mask", Value(c.shrink_mask));
        auto l = make_slice(std::move(a), "STRIDED_SLICE");
        // An output with no elements is refused while shapes are computed; it does not become a
        // shape with a zero in it.
        if (want[i] == "EMPTY") {
            const std::string m =
                message_of<NotImplementedError>([&] { l->compute_shapes(nullptr, {input_shape()}, std::nullopt); });
            EXPECT_NE(m.find("Slice s1: its output would be empty"), std::string::npos) << m;
            continue;
        }
        const auto r = l->compute_shapes(nullptr, {input_shape()}, std::nullopt);
        ASSERT_EQ(r.output_shapes.size(), 1u);
        EXPECT_EQ(r.output_shapes[0]->get_shape_map(), BHWC);
        EXPECT_EQ(kept_indices(*l, *r.output_shapes[0]), want[i]);
        // Only a step other than 1 needs the gather replacement.
        bool stepped = false;
        // A step of -1 counts as well: it keeps every element but reverses them, which a plain
        // window cannot do.
        for (const auto& [axis, stride] : slice_axis_map(l->get_attribute("strides"))) stepped |= stride != 1;
        // The default of false lets the attribute be absent when no axis has a step.
        EXPECT_EQ(l->get_attribute("substitute_with_gather", Value(false)).truthy(), stepped);
    }
}

// One TFLite STRIDED_SLICE with every option, and the numpy index it stands for.
struct MaskCase {
    // The shape comes first because rows differ in rank. The other lists have a value per slice
    // entry, which need not be one per axis: an ellipsis covers several axes and a new axis covers
    // none.
    std::vector<std::int64_t> shape, begin, end, strides;
    int begin_mask, end_mask, ellipsis_mask, new_axis_mask, shrink_mask;
    bool offset;
    // An expression on x, evaluated as it stands by the script, with np in scope.
    const char* numpy;
};

// An ellipsis shifts what follows it. In x[0:1, ..., 2] entry 1 stands for axes 1 and 2, so entry
// 2 lands on axis 3, and its shrink bit 0b100 has to become 0b1000 in the resolved masks. With the
// offset option, a start of 4 and an end of -2 at step -1 mean 4:2:-1, and a start of -3 with a
// size of 2 means -3:-1.
const std::vector<MaskCase> kMaskCases = {
    {{1, 6, 5, 4}, {0, 1}, {0, 3}, {1, 1}, 0, 0, 0b01, 0, 0, false, "x[..., 1:3]"},
    {{1, 6, 5, 4}, {0, 0, 1}, {1, 0, 3}, {1, 1, 1}, 0, 0, 0b010, 0, 0, false, "x[0:1, ..., 1:3]"},
    {{1, 6, 5, 4}, {0, 0, 2}, {1, 0, 3}, {1, 1, 1}, 0, 0, 0b010, 0, 0b100, false, "x[0:1, ..., 2]"},
    {{1, 6, 5, 4}, {0, 2, 0, 0}, {1, 0, 0, 1}, {1, 1, 1, 1}, 0, 0, 0b0100, 0, 0b1010, false, "x[0:1, 2, ..., 0]"},
    {{1, 6, 5, 4}, {0, 0, 1}, {0, 1, 4}, {1, 1, 1}, 0, 0, 0, 0b001, 0, false, "x[np.newaxis, 0:1, 1:4]"},
    {{1, 6, 5, 4}, {0, 0, 0}, {1, 0, 2}, {1, 1, 1}, 0, 0, 0, 0b010, 0, false, "x[0:1, np.newaxis, 0:2]"},
    // An ellipsis bit wins over a new-axis bit at the same entry.
    {{1, 6, 5, 4}, {0, 0, 1}, {1, 0, 3}, {1, 1, 1}, 0, 0, 0b010, 0b010, 0, false, "x[0:1, ..., 1:3]"},
    {{1, 6, 5, 4}, {0, 0, 0}, {1, 0, 0}, {1, 1, 1}, 0, 0, 0b010, 0b100, 0, false, "x[0:1, ..., np.newaxis]"},
    {{1, 6, 5, 4}, {0, 0, 0, 0, 3}, {1, 0, 0, 0, 4}, {1, 1, 1, 1, 1}, 0, 0, 0b00100, 0b01010, 0, false,
     "x[0:1, np.newaxis, ..., np.newaxis, 3:4]"},
    // A new-axis bit wins over a shrink bit.
    {{1, 6, 5, 4}, {0}, {1}, {1}, 0, 0, 0, 0b1, 0b1, false, "x[np.newaxis]"},
    {{1, 6, 5, 4}, {0, 2, 3, 1}, {1, 3, 4, 2}, {1, 1, 1, 1}, 0, 0, 0, 0, 0b1111, false, "x[0, 2, 3, 1]"},
    {{1, 6, 5, 4}, {0, -1, -2, -1}, {0, 0, 0, 0}, {1, 1, 1, 1}, 0, 0, 0, 0, 0b1111, false, "x[0, -1, -2, -1]"},
    {{1, 3, 4}, {0, 0, 1}, {1, 0, 2}, {1, 1, 1}, 0, 0, 0b010, 0, 0b101, false, "x[0, ..., 1]"},
    {{1, 3, 4}, {0, 0, 0}, {1, 0, 1}, {1, 1, 1}, 0, 0, 0b010, 0, 0, false, "x[0:1, ..., 0:1]"},
    {{1, 3, 4}, {0, 0, 0}, {1, 2, 3}, {1, 1, 1}, 0, 0, 0, 0b010, 0, false, "x[0:1, np.newaxis, 0:3]"},
    {{1, 6, 5, 4}, {0, 0}, {0, 0}, {1, -1}, 0b10, 0b10, 0b01, 0, 0, false, "x[..., ::-1]"},
    {{1, 6, 5, 4}, {0, 0, 1, 0}, {0, 1, 6, 0}, {1, 1, 2, 1}, 0, 0, 0b1000, 0b0001, 0, false,
     "x[np.newaxis, 0:1, 1:6:2, ...]"},
    // With the offset option the ends are sizes from the starts.
    {{1, 6, 5, 4}, {0, 1, 2, 0}, {1, 3, 2, 4}, {1, 1, 1, 1}, 0, 0, 0, 0, 0, true, "x[0:1, 1:4, 2:4, 0:4]"},
    {{1, 6, 5, 4}, {0, 4, 0, 1}, {1, 5, 5, 2}, {1, 1, 1, 1}, 0, 0, 0, 0, 0, true, "x[:, 4:, :, 1:3]"},
    {{1, 6, 5, 4}, {0, -3, 0, 0}, {1, 2, 5, 4}, {1, 1, 1, 1}, 0, 0, 0, 0, 0, true, "x[:, -3:-1]"},
    {{1, 6, 5, 4}, {0, 4, 0, 3}, {1, -2, 9, -3}, {1, -1, 1, -1}, 0, 0b0100, 0, 0, 0, true, "x[:, 4:2:-1, :, 3:0:-1]"},
    {{1, 6, 5, 4}, {0, 2, 0}, {1, 2, 0}, {1, 1, 1}, 0, 0, 0b100, 0, 0, true, "x[0:1, 2:4, ...]"},
};

// The resolution over the input's own axes, applied as the slice and the reshape after it apply
// it, gives numpy's answer to the operator's index: the same elements in the same shape.
TEST(SliceShapes, MasksResolveToNumpysIndex) {
    // Resolution happens here in C++; the script receives the resolved bounds together with the
    // numpy expression and sees nothing of the original masks.
    std::string input;
    for (const MaskCase& c : kMaskCases) {
        const ResolvedStridedSlice r =
            resolve_strided_slice(c.shape, c.begin, c.end, c.strides, c.begin_mask, c.end_mask, c.ellipsis_mask,
                                  c.new_axis_mask, c.shrink_mask, c.offset);
        // Fields are separated by a bar because the expression contains blanks and commas, and
        // because the output shape can be empty: x[0, 2, 3, 1] gives a scalar, whose shape prints
        // as no text at all.
        input += fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}\n", fmt::join(c.shape, ","), fmt::join(r.begin, ","),
                             fmt::join(r.end, ","), fmt::join(r.strides, ","), r.begin_mask, r.end_mask, r.shrink_mask,
                             fmt::join(r.out_shape, ","), r.adds_axes ? 1 : 0, c.numpy);
    }
    // Three things must hold for "ok": the resolved output shape is numpy's, the elements agree
    // once the cut is reshaped to it, and the adds_axes flag is set exactly when the expression
    // has a newaxis.
    const auto run = testing_support::python_script("slice_masks", R"(
import sys
import numpy as np
for line in sys.stdin:
    shape, b, e, s, bm, em, sm, out, adds, expr = line.rstrip('\n').split('|')
    ints = lambda t: [int(v) for v in t.split(',')] if t else []
    shape, b, e, s, out = ints(shape), ints(b), ints(e), ints(s), ints(out)
    bm, em, sm = int(bm), int(em), int(sm)
    x = np.arange(np.prod(shape)).reshape(shape)
    want = eval(expr)
    index = []
    for i in range(len(shape)):
        if sm >> i & 1:
            index.append(0 if bm >> i & 1 else b[i])
        else:
            index.append(slice(None if bm >> i & 1 else b[i], None if em >> i & 1 else e[i], s[i]))
    got = x[tuple(index)]
    new_axes = '1' if 'newaxis' in expr else '0'
    ok = list(want.shape) == out and (got.reshape(out) == want).all() and adds == new_axes
    print('ok' if ok else 'differs: %s %s gives %s, numpy %s' % (expr, list(got.shape), out, list(want.shape)))
)",
                                                     input);
    if (!run || run->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(run->out);
    std::size_t i = 0;
    for (std::string line; std::getline(lines, line); ++i) {
        // Guards the table lookup below against more output lines than cases.
        ASSERT_LT(i, kMaskCases.size());
        EXPECT_EQ(line, "ok") << kMaskCases[i].numpy;
    }
    // Catches a script that answered fewer lines than there are cases, which the loop alone would
    // accept.
    EXPECT_EQ(i, kMaskCases.size());
}

// Pins the error type and the full text for each malformed or unsupported combination. The one
// NotImplementedError marks an operator that is valid but not handled; the others are faults of
// the model.
TEST(SliceShapes, MaskResolutionRefusesWhatHasNoMeaning) {
    const std::vector<std::int64_t> shape{1, 6, 5, 4};
    // Bits 0 and 2 are both set, so two of the three entries claim to be the ellipsis.
    EXPECT_EQ(message_of<InvalidModelError>(
                  [&] { resolve_strided_slice(shape, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, 0, 0, 0b101, 0, 0, false); }),
              "STRIDED_SLICE: more than one ellipsis");
    // No mask is set, so each of the five entries needs an axis of its own and the fifth has none.
    EXPECT_EQ(message_of<InvalidModelError>([&] {
                  resolve_strided_slice(shape, {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, 0, 0, 0, 0, 0, false);
              }),
              "STRIDED_SLICE: 5 slice entries for an input of 4 dimensions");
    EXPECT_EQ(message_of<InvalidModelError>(
                  [&] { resolve_strided_slice(shape, {0, 0}, {1, 1, 1}, {1, 1}, 0, 0, 0, 0, 0, false); }),
              "STRIDED_SLICE: begin, end and strides hold 2, 3 and 2 values");
    // TFLite reads the entries after an ellipsis that stands for nothing otherwise than numpy.
    EXPECT_EQ(message_of<NotImplementedError>([&] {
                  resolve_strided_slice(shape, {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, 0, 0, 0b1, 0, 0, false);
              }),
              "STRIDED_SLICE: an ellipsis that stands for no dimension is not supported");
    // The zero sits in the entry after the ellipsis, so the check has to reach entries that were
    // moved to another axis.
    EXPECT_EQ(message_of<InvalidModelError>(
                  [&] { resolve_strided_slice(shape, {0, 0}, {1, 1}, {1, 0}, 0, 0, 0b1, 0, 0, false); }),
              "a slice step cannot be zero");
    // A shrunk entry names one element, so index 7 of 6 is an error, whereas a range bound that
    // far out would be clamped.
    EXPECT_EQ(message_of<InvalidModelError>(
                  [&] { resolve_strided_slice(shape, {0, 7}, {1, 8}, {1, 1}, 0, 0, 0, 0, 0b10, false); }),
              "STRIDED_SLICE: dimension 1 keeps index 7, outside its size 6");
}

// Gives each layer axes, starts, ends and steps as lists matched by position. Axes may be negative
// or repeated, and an axis not listed is kept whole.
TEST(SliceShapes, OnnxPositionalSlicesKeepNumpysIndices) {
    // (axes, starts, ends, steps) as an ONNX Slice gives them, and the numpy slices they mean.
    struct Case {
        std::vector<std::int64_t> axes, starts, ends, steps;
        std::string want;
    };
    // The third row starts at the last element and walks back by 2 to an end far before the first,
    // keeping 5, 3, 1. The second clamps a hugely negative start to 0. In the fourth, axis 2 is
    // listed twice, and the result is the cut 3:5.
    const std::vector<Case> cases = {
        // An end of -1 stops before the last element, as numpy's does.
        {{-1}, {1}, {-1}, {1}, "[[0], [0, 1, 2, 3, 4, 5], [0, 1, 2, 3, 4], [1, 2]]"},
        {{1, 2}, {-2147483647, 1}, {2147483647, 100}, {1, 1}, "[[0], [0, 1, 2, 3, 4, 5], [1, 2, 3, 4], [0, 1, 2, 3]]"},
        {{1}, {-1}, {-2147483648}, {-2}, "[[0], [5, 3, 1], [0, 1, 2, 3, 4], [0, 1, 2, 3]]"},
        {{2, 2}, {0, 3}, {5, 5}, {1, 1}, "[[0], [0, 1, 2, 3, 4, 5], [3, 4], [0, 1, 2, 3]]"},
    };
    // Works on plain ranges and needs no tensor, since the indices along one axis settle the
    // question.
    const auto check = testing_support::python_script("slice_onnx_numpy", R"(
import numpy as np
print(list(range(5))[slice(3, 5)], list(range(6))[-1:-2147483648:-2], list(range(4))[1:-1])
)");
    if (!check || check->status != 0) GTEST_SKIP() << "no /usr/bin/python3";
    // The wanted lists above are numpy's, checked here for the cases whose meaning is not plain.
    EXPECT_EQ(check->out, "[3, 4] [5, 3, 1] [1, 2]\n");
    for (const Case& c : cases) {
        ValueMap a;
        a.insert_or_assign("orig_axes", ints(c.axes));
        a.insert_or_assign("orig_starts", ints(c.starts));
        a.insert_or_assign("orig_ends", ints(c.ends));
        auto l = make_slice(std::move(a), "Slice");
        // The steps are added after the layer is made, which is early enough because
        // compute_shapes is what reads them.
        l->set_attribute("orig_steps", ints(c.steps));
        const auto r = l->compute_shapes(nullptr, {input_shape()}, std::nullopt);
        EXPECT_EQ(kept_indices(*l, *r.output_shapes[0]), c.want) << fmt::format("{}", fmt::join(c.starts, ","));
    }
}

// Goes through bounds already keyed by axis, then through the refusals. The maps are held to
// stricter rules than positional bounds: apart from the end marker, a value outside the axis is an
// error and is not clamped.
TEST(SliceShapes, BoundMapsAreCheckedAndTheEndMarkerTakesTheAxis) {
    // The bound maps a SLICE import (or a rewrite) stores.
    {
        ValueMap a;
        a.insert_or_assign("starts", axis_map({{AIShapeMap::H, 1}, {AIShapeMap::CH, 0}}));
        // AI_MAX_INT as an end means up to the end of the axis: H keeps 1 to 6, which is 5 rows. W
        // has no entry and keeps its 5.
        a.insert_or_assign("ends", axis_map({{AIShapeMap::H, AI_MAX_INT}, {AIShapeMap::CH, 2}}));
        auto l = make_slice(std::move(a), "SLICE");
        const auto r = l->compute_shapes(nullptr, {input_shape()}, std::nullopt);
        EXPECT_EQ(r.output_shapes[0]->get_values(), (ShapeValues{1, 5, 5, 2}));
        // The marker is replaced in the stored map by the real size, so later readers of the
        // attribute see 6.
        EXPECT_EQ(slice_axis_map(l->get_attribute("ends")).at(0).second, 6);
    }
    // Puts both the making of the layer and compute_shapes into the callable, so message_of
    // catches a throw from either. The map is captured by value, which leaves the caller's copy
    // unchanged.
    auto shapes_of = [](ValueMap a) {
        return [a]() mutable { make_slice(a, "SLICE")->compute_shapes(nullptr, {input_shape()}, std::nullopt); };
    };
    ValueMap outside;
    outside.insert_or_assign("starts", axis_map({{AIShapeMap::W, 2}}));
    outside.insert_or_assign("ends", axis_map({{AIShapeMap::W, 7}}));
    EXPECT_EQ(message_of<InvalidModelError>(shapes_of(outside)),
              "Slice s1: the bounds [2:7] of axis W lie outside its size 5");
    ValueMap uneven;
    uneven.insert_or_assign("starts", axis_map({{AIShapeMap::H, 0}, {AIShapeMap::W, 0}}));
    // One entry against two: the maps are compared before any size is worked out.
    uneven.insert_or_assign("ends", axis_map({{AIShapeMap::H, 2}}));
    EXPECT_EQ(message_of<AssertionError>(shapes_of(uneven)),
              "Starts and ends are not consistent: {H: 0, W: 0} vs. {H: 2}");
    ValueMap other;
    other.insert_or_assign("starts", axis_map({{AIShapeMap::W, 0}}));
    // Equal in length but for different axes, so a comparison of the sizes alone would let this
    // pair through.
    other.insert_or_assign("ends", axis_map({{AIShapeMap::H, 2}}));
    EXPECT_EQ(message_of<AssertionError>(shapes_of(other)), "W is in starts but not in ends");
    ValueMap backwards;
    backwards.insert_or_assign("starts", axis_map({{AIShapeMap::H, 4}}));
    // The bounds lie inside the axis, but 3 - 4 gives a size of -1.
    backwards.insert_or_assign("ends", axis_map({{AIShapeMap::H, 3}}));
    EXPECT_EQ(message_of<AssertionError>(shapes_of(backwards)), "Non positive value in output shape");
    // Without bounds of any form the positional ones are looked for, and their absence named.
    EXPECT_EQ(message_of<AssertionError>([] { make_slice({}, "SLICE")->compute_shapes(nullptr, {input_shape()}, std::nullopt); }),
              "s1 of type Slice has not parameter orig_axes. Available parameters are []");
    // A negative start is refused when the layer is made, unless a gather takes the slice over.
    ValueMap negative;
    negative.insert_or_assign("starts", axis_map({{AIShapeMap::H, -1}}));
    EXPECT_EQ(message_of<AssertionError>([&] { make_slice(negative); }), "Negative value (-1) for axis H");
    // The same map as above passes once the flag is set, so the refusal depends on the flag and
    // not on the value alone.
    negative.insert_or_assign("substitute_with_gather", Value(true));
    EXPECT_NO_THROW(make_slice(negative));
    // Masks over another rank than the input's.
    ValueMap masks;
    masks.insert_or_assign("orig_starts", ints({0, 0, 0}));
    masks.insert_or_assign("orig_ends", ints({1, 1, 1}));
    masks.insert_or_assign("orig_strides", ints({1, 1, 1}));
    masks.insert_or_assign("begin_mask", Value(0));
    masks.insert_or_assign("end_mask", Value(0));
    masks.insert_or_assign("shrinkaxis_mask", Value(0));
    // Three entries go with this input of three axes, where entry 2 means CH and not W. The
    // mapping follows the input's own axes and not a fixed layout of four.
    const auto three = std::make_shared<AIShape>(ShapeValues{1, 3, 4}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::CH});
    auto l = make_slice(masks, "STRIDED_SLICE");
    EXPECT_NO_THROW(l->compute_shapes(nullptr, {three}, std::nullopt));
    // A shrunk index outside its axis.
    masks.insert_or_assign("orig_starts", ints({0, 7, 0, 0}));
    masks.insert_or_assign("orig_ends", ints({1, 8, 1, 1}));
    masks.insert_or_assign("orig_strides", ints({1, 1, 1, 1}));
    // The value 2 is bit 1, so H is shrunk to index 7.
    masks.insert_or_assign("shrinkaxis_mask", Value(2));
    EXPECT_EQ(message_of<InvalidModelError>(
                  [&] { make_slice(masks, "STRIDED_SLICE")->compute_shapes(nullptr, {input_shape()}, std::nullopt); }),
              "the strided slice keeps index 7 of dimension 1, whose size is 6");
    masks.insert_or_assign("orig_strides", ints({1, 0, 1, 1}));
    // The shrink mask is cleared so that the index of 7 is no longer the reason for a refusal and
    // the zero step on H is what gets reported.
    masks.insert_or_assign("shrinkaxis_mask", Value(0));
    EXPECT_EQ(message_of<InvalidModelError>(
                  [&] { make_slice(masks, "STRIDED_SLICE")->compute_shapes(nullptr, {input_shape()}, std::nullopt); }),
              "a slice step cannot be zero");
}

// Bounds derived for one input must not outlive it. The positional attributes stay on the layer,
// and they are what the second compute_shapes starts from.
TEST(SliceShapes, ResetDerivesTheBoundsAgainForANewInput) {
    ValueMap a;
    a.insert_or_assign("orig_starts", ints({0, -2, 0, 0}));
    // On H of size 6 the start of -2 becomes 4 and the end of 100 becomes 6, which keeps two rows.
    a.insert_or_assign("orig_ends", ints({1, 100, 5, 4}));
    a.insert_or_assign("orig_strides", ints({1, 1, 1, 1}));
    a.insert_or_assign("begin_mask", Value(0));
    a.insert_or_assign("end_mask", Value(0));
    a.insert_or_assign("shrinkaxis_mask", Value(0));
    auto l = make_slice(std::move(a), "STRIDED_SLICE");
    EXPECT_EQ(l->compute_shapes(nullptr, {input_shape()}, std::nullopt).output_shapes[0]->get_values(),
              (ShapeValues{1, 2, 5, 4}));
    // Drops the two derived maps, so that the next compute_shapes cannot take them for bounds
    // given by the model.
    l->reset_shapes();
    EXPECT_FALSE(l->is_attribute("starts"));
    EXPECT_FALSE(l->is_attribute("ends"));
    const auto taller = std::make_shared<AIShape>(ShapeValues{1, 9, 5, 4}, BHWC);
    EXPECT_EQ(l->compute_shapes(nullptr, {taller}, std::nullopt).output_shapes[0]->get_values(), (ShapeValues{1, 2, 5, 4}));
    // Both inputs give two rows, so the shape could not reveal bounds left over from the first.
    // The start can: 9 - 2 is 7, where the old one was 4.
    EXPECT_EQ(slice_axis_map(l->get_attribute("starts")).at(0).second, 7);
}

// Covers what the layer answers to the graph outside shape work: folding constants, giving up
// inputs, and being dropped when it slices nothing.
TEST(SliceLayer, FoldingRemovalAndInputs) {
    // A one-dimensional constant is cut with the bound maps (python's clamping).
    ValueMap a;
    a.insert_or_assign("starts", axis_map({{AIShapeMap::BATCH, -3}}));
    a.insert_or_assign("ends", axis_map({{AIShapeMap::BATCH, 100}}));
    // Needed to make the layer at all, because the start of -3 would otherwise be refused. On four
    // elements it clamps to the window 1 to 4.
    a.insert_or_assign("substitute_with_gather", Value(true));
    auto l = make_slice(std::move(a), "SLICE");
    const auto v = std::make_shared<NdArray>(NdArray::from_values<float>({10, 20, 30, 40}));
    const auto folded = l->compute_out_values({}, AILayer::ValueArrays{v}, {});
    // Two levels can be missing: the result as a whole, and the entry for an output that was not
    // folded.
    ASSERT_TRUE(folded && (*folded)[0]);
    EXPECT_EQ((*folded)[0]->to_doubles(), (std::vector<double>{20, 30, 40}));
    // Two dimensions fold only for an ONNX slice.
    const auto m = std::make_shared<NdArray>(NdArray::from_values<float>({1, 2, 3, 4, 5, 6}, {2, 3}));
    // A null entry says that this output was not folded. It is an answer and not an error.
    EXPECT_EQ((*l->compute_out_values({}, AILayer::ValueArrays{m}, {}))[0], nullptr);
    // Cuts axis 1 from index 1 to its end, so the rows {1, 2, 3} and {4, 5, 6} leave 2, 3 and 5,
    // 6.
    ValueMap o;
    o.insert_or_assign("orig_axes", ints({1}));
    o.insert_or_assign("orig_starts", ints({1}));
    o.insert_or_assign("orig_ends", ints({AI_MAX_INT}));
    auto onnx = make_slice(std::move(o), "Slice");
    EXPECT_EQ((*onnx->compute_out_values({}, AILayer::ValueArrays{m}, {}))[0]->to_doubles(),
              (std::vector<double>{2, 3, 5, 6}));
    // An input whose value is unknown gives a null entry again, so folding can be tried without
    // checking the inputs first.
    EXPECT_EQ((*onnx->compute_out_values({}, AILayer::ValueArrays{nullptr}, {}))[0], nullptr);

    // Input 0 is the data to cut and has to stay connected; input 3 is not needed as an edge.
    EXPECT_FALSE(onnx->input_can_be_removed({0}));
    EXPECT_TRUE(onnx->input_can_be_removed({3}));
    EXPECT_FALSE(onnx->_get_complexity({}, {}).has_value());

    // Removal: only a slice with neither bound map, fed by one layer.
    AIGraph graph;
    auto nothing = make_slice({}, "SLICE", "s_nothing");
    ValueMap half;
    half.insert_or_assign("starts", axis_map({{AIShapeMap::H, 1}}));
    half.insert_or_assign("orig_starts", ints({1}));
    half.insert_or_assign("orig_ends", ints({2}));
    auto one_map = make_slice(std::move(half), "SLICE", "s_half");
    // Maps that are present but empty must count like maps that are absent.
    ValueMap empty;
    empty.insert_or_assign("starts", Value(ValueMap{}));
    empty.insert_or_assign("ends", Value(ValueMap{}));
    auto empties = make_slice(std::move(empty), "SLICE", "s_empty");
    auto feeder = make_slice({}, "SLICE", "feeder");
    // Has no bounds either, yet must stay: with no layer in front of it there is nothing to hand
    // on to its readers.
    graph.add_layer(feeder, {});
    for (const auto& s : {nothing, one_map, empties}) graph.add_layer(s, {{feeder, 0}});
    EXPECT_TRUE(nothing->to_be_removed(&graph));
    EXPECT_TRUE(empties->to_be_removed(&graph));
    // A start map alone still slices: the layer stays.
    EXPECT_FALSE(one_map->to_be_removed(&graph));
    EXPECT_FALSE(feeder->to_be_removed(&graph));
}

// Follows a layer through the last steps before code is written: shapes, formats, the check of
// what the kernel can do, then the parameter arrays. The later blocks repeat that sequence with
// slices the check has to accept or refuse.
TEST(SliceLayer, KernelArraysAreInHwChOrderAndOtherSlicesAreRefused) {
    ValueMap a;
    // Written as CH, W, H on purpose; the arrays below must still come out as H, W, CH.
    a.insert_or_assign("starts", axis_map({{AIShapeMap::CH, 1}, {AIShapeMap::W, 0}, {AIShapeMap::H, 2}}));
    a.insert_or_assign("ends", axis_map({{AIShapeMap::CH, 3}, {AIShapeMap::W, 4}, {AIShapeMap::H, 6}}));
    auto l = make_slice(std::move(a), "SLICE");
    const auto out = l->compute_shapes(nullptr, {input_shape()}, std::nullopt).output_shapes;
    // Input and output shapes are both set, and the formats after them, before the check.
    l->set_shapes({input_shape()}, Direction::INPUT);
    l->set_shapes(out, Direction::OUTPUT);
    const AIFormatPtr s8 = std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.5},
                                                      std::vector<AIZeroPoint>{3}, AIQuantizerType::UNIFORM);
    l->set_format("in_0", s8);
    l->set_format("out_0", s8);
    l->check_c_implementation(nullptr, nullptr);
    EXPECT_EQ(l->get_c_functions(), (std::vector<std::string>{"slice", "forward_slice", "slice", ""}));
    // The check also sets the format of the C output, which here equals the layer's own output
    // format with its scale and zero point.
    EXPECT_EQ(*l->get_format("c_out_0"), *s8);
    const auto [strings, arrays] = l->render_layer_params({});
    EXPECT_EQ(strings, (std::vector<std::string>{".axes = &s1_axes", ".starts = &s1_starts", ".ends = &s1_ends"}));
    ASSERT_EQ(arrays.size(), 3u);
    // The axes are numbered 0 for H, 1 for W and 2 for CH, and the other two arrays follow the
    // same order: starts 2, 0, 1 and ends 6, 4, 3.
    EXPECT_EQ(arrays[0].at("init"), "0, 1, 2");
    EXPECT_EQ(arrays[1].at("init"), "2, 0, 1");
    EXPECT_EQ(arrays[2].at("init"), "6, 4, 3");
    EXPECT_EQ(arrays[1].at("p_data"), "s1_starts_data");

    // A step other than 1, or a cut batch, would run as another slice: refused by name.
    ValueMap st;
    st.insert_or_assign("orig_starts", ints({0, 0, 0, 0}));
    st.insert_or_assign("orig_ends", ints({1, 6, 5, 4}));
    // The step of 2 on H is accepted by compute_shapes, so the refusal comes as late as the check.
    st.insert_or_assign("orig_strides", ints({1, 2, 1, 1}));
    st.insert_or_assign("begin_mask", Value(0));
    st.insert_or_assign("end_mask", Value(0));
    st.insert_or_assign("shrinkaxis_mask", Value(0));
    auto strided = make_slice(std::move(st), "STRIDED_SLICE", "s2");
    strided->set_shapes({input_shape()}, Direction::INPUT);
    strided->set_shapes(strided->compute_shapes(nullptr, {input_shape()}, std::nullopt).output_shapes, Direction::OUTPUT);
    strided->set_format("in_0", s8);
    strided->set_format("out_0", s8);
    EXPECT_EQ(message_of<NotImplementedError>([&] { strided->check_c_implementation(nullptr, nullptr); }),
              "Slice s2: a step of 2 on axis H needs the replacement by Gather: layer class Gather");
    // The mark counts together with the operator name: the same layer is a candidate when asked as
    // STRIDED_SLICE and not when asked as Slice.
    EXPECT_TRUE(Slice::is_marked_for_gather(*strided, "STRIDED_SLICE"));
    EXPECT_FALSE(Slice::is_marked_for_gather(*strided, "Slice"));
    ValueMap b;
    // The batch is listed, but 0 to 1 is all of it, so nothing is cut there. The layer passes and
    // the arrays leave the batch out, with H as their single axis.
    b.insert_or_assign("starts", axis_map({{AIShapeMap::BATCH, 0}, {AIShapeMap::H, 1}}));
    b.insert_or_assign("ends", axis_map({{AIShapeMap::BATCH, 1}, {AIShapeMap::H, 2}}));
    auto whole_batch = make_slice(b, "SLICE", "s3");
    whole_batch->set_shapes({input_shape()}, Direction::INPUT);
    whole_batch->set_shapes(whole_batch->compute_shapes(nullptr, {input_shape()}, std::nullopt).output_shapes,
                            Direction::OUTPUT);
    whole_batch->set_format("in_0", s8);
    whole_batch->set_format("out_0", s8);
    EXPECT_NO_THROW(whole_batch->check_c_implementation(nullptr, nullptr));
    EXPECT_EQ(whole_batch->render_layer_params({}).first.size(), 3u);
    EXPECT_EQ(whole_batch->render_layer_params({}).second.at(0).at("init"), "0");
    const auto two = std::make_shared<AIShape>(ShapeValues{1, 6, 5, 4, 3},
                                               ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::D, AIShapeMap::CH});
    ValueMap d;
    d.insert_or_assign("starts", axis_map({{AIShapeMap::D, 1}}));
    // Keeps 1 and 2 of the three entries of D... the size of CH follows after it in this shape,
    // and the cut is refused for its axis and not for its bounds.
    d.insert_or_assign("ends", axis_map({{AIShapeMap::D, 3}}));
    auto deep = make_slice(d, "SLICE", "s4");
    deep->set_shapes({two}, Direction::INPUT);
    deep->set_shapes(deep->compute_shapes(nullptr, {two}, std::nullopt).output_shapes, Direction::OUTPUT);
    deep->set_format("in_0", s8);
    deep->set_format("out_0", s8);
    EXPECT_EQ(message_of<NotImplementedError>([&] { deep->check_c_implementation(nullptr, nullptr); }),
              "Slice s4: slicing the D axis ([1:3]) is not supported");
    // D taken whole still has no place in the kernel's (n, h, w, ch) tensors; of size 1 it has.
    ValueMap h;
    h.insert_or_assign("starts", axis_map({{AIShapeMap::H, 1}}));
    h.insert_or_assign("ends", axis_map({{AIShapeMap::H, 3}}));
    for (const std::int64_t depth : {4, 1}) {
        const auto in = std::make_shared<AIShape>(
            ShapeValues{1, 6, 5, depth, 3},
            ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::D, AIShapeMap::CH});
        auto l = make_slice(h, "SLICE", "s5");
        l->set_shapes({in}, Direction::INPUT);
        l->set_shapes(l->compute_shapes(nullptr, {in}, std::nullopt).output_shapes, Direction::OUTPUT);
        l->set_format("in_0", s8);
        l->set_format("out_0", s8);
        // The two passes differ in the size of D alone, and the slice on H is the same, so it is
        // that size which decides.
        if (depth == 1) {
            EXPECT_NO_THROW(l->check_c_implementation(nullptr, nullptr));
        } else {
            EXPECT_EQ(message_of<NotImplementedError>([&] { l->check_c_implementation(nullptr, nullptr); }),
                      "Slice s5: the D axis of its input (BATCH: 1, H: 6, W: 5, D: 4, CH: 3) has no place in the "
                      "kernel's (n, h, w, ch) tensors");
        }
    }
}

// Each of the two gather rewrites belongs to one source operator: OPT_REPLACE_SLICE to "Slice" and
// OPT_STRIDED_SLICE to "STRIDED_SLICE". A layer must turn down the rewrite of the other.
TEST(SliceLayer, GatherReplacementsAreAskedOnlyForMarkedSlicesAndStopByName) {
    // The three layers share bounds, step and mark and differ in the operator name, so different
    // answers can come from nothing else.
    auto marked = [](const char* original) {
        ValueMap a;
        a.insert_or_assign("starts", axis_map({{AIShapeMap::H, 0}}));
        a.insert_or_assign("ends", axis_map({{AIShapeMap::H, 6}}));
        a.insert_or_assign("strides", axis_map({{AIShapeMap::H, 2}}));
        a.insert_or_assign("substitute_with_gather", Value(true));
        return make_slice(std::move(a), original, "g");
    };
    AIGraph graph;
    const auto onnx = marked("Slice"), tflite = marked("STRIDED_SLICE"), other = marked("SLICE");
    for (const auto& l : {onnx, tflite, other}) graph.add_layer(l, {});
    EXPECT_TRUE(onnx->can_be_optimized(&graph, RewriteKind::OPT_REPLACE_SLICE, nullptr, nullptr, nullptr));
    EXPECT_FALSE(onnx->can_be_optimized(&graph, RewriteKind::OPT_STRIDED_SLICE, nullptr, nullptr, nullptr));
    EXPECT_TRUE(tflite->can_be_optimized(&graph, RewriteKind::OPT_STRIDED_SLICE, nullptr, nullptr, nullptr));
    EXPECT_FALSE(tflite->can_be_optimized(&graph, RewriteKind::OPT_REPLACE_SLICE, nullptr, nullptr, nullptr));
    EXPECT_FALSE(other->can_be_optimized(&graph, RewriteKind::OPT_STRIDED_SLICE, nullptr, nullptr, nullptr));
    // Clearing the mark switches the rewrite off although the step of 2 is still there: the mark
    // is consulted, not the strides.
    tflite->set_attribute("substitute_with_gather", Value(false));
    EXPECT_FALSE(tflite->can_be_optimized(&graph, RewriteKind::OPT_STRIDED_SLICE, nullptr, nullptr, nullptr));
    // The candidate test above said yes for this layer, so the stop comes from the rewrite itself
    // and names the class it needs.
    EXPECT_EQ(message_of<NotImplementedError>(
                  [&] { onnx->optimize(&graph, RewriteKind::OPT_REPLACE_SLICE, &AILayerFactory::standard(), nullptr); }),
              "replacement of slice g (steps other than 1) by GatherND: layer class GatherND");
    // The strided slice's replacement by gathers is built: tests/unit/gather.
    EXPECT_EQ(graph.get_layers().size(), 3u);
}

// Pins the fixed texts and counts that the class gives about its operators, without making a
// layer.
TEST(SliceLayer, CatalogueTexts) {
    EXPECT_EQ(Slice::class_record.operators.tflite, (std::vector<std::string>{"SLICE", "STRIDED_SLICE"}));
    OperatorDescriptor t("STRIDED_SLICE", DLFramework::TFLITE);
    Slice::get_description(t);
    EXPECT_EQ(t.get_category(), "reshaping layer");
    EXPECT_EQ(t.get_description(), "Crops the input");
    EXPECT_EQ(t.get_input_data_types(), (std::vector<std::string>{"float32", "int8", "uint8"}));
    OperatorDescriptor k("Cropping2D", DLFramework::KERAS);
    EXPECT_EQ(Slice::_get_keras_short_name(k), "layers.Cropping2D");
    // A Keras descriptor for an operator the class has no name for asserts; it does not fall back
    // to a default.
    OperatorDescriptor bad("Slice", DLFramework::KERAS);
    EXPECT_EQ(message_of<AssertionError>([&] { Slice::_get_keras_short_name(bad); }),
              "_get_keras_short_name to be set for Slice");
    // The count depends on the operator: three for STRIDED_SLICE (begin, end and strides), two for
    // SLICE (begin and size). A name that is neither asserts.
    EXPECT_EQ(Slice::get_tflite_params_count("STRIDED_SLICE", 4), 3);
    EXPECT_EQ(Slice::get_tflite_params_count("SLICE", 1), 2);
    EXPECT_EQ(message_of<AssertionError>([] { Slice::get_tflite_params_count("GATHER", 1); }),
              "Unexpected tflite layer type: GATHER(1)");
}

// Two axes held in n cut, D and E of (1, D, E, H, CH): the second's size is one of the kernel's 16-bit
// fields, so an E of 65535 is written and one of 65536 stops by name.
TEST(SliceLayer, SecondAxisOfNFitsSixteenBitsOrStopsByName) {
    // Runs the whole sequence from making the layer to rendering for one size of E and returns the
    // parameter strings, so a refusal at any of these steps reaches the caller.
    auto rendered = [](std::int64_t e) {
        ValueMap a;
        a.insert_or_assign("starts", axis_map({{AIShapeMap::D, 1}, {AIShapeMap::E, 0}}));
        // E is cut down to one element in both runs, so the field under test holds the size of the
        // input axis and not the length of the cut.
        a.insert_or_assign("ends", axis_map({{AIShapeMap::D, 2}, {AIShapeMap::E, 1}}));
        auto l = make_slice(std::move(a), "Slice", "s6");
        const auto in = std::make_shared<AIShape>(
            ShapeValues{1, 2, e, 2, 1},
            ShapeMap{AIShapeMap::BATCH, AIShapeMap::D, AIShapeMap::E, AIShapeMap::H, AIShapeMap::CH});
        l->set_shapes({in}, Direction::INPUT);
        l->set_shapes(l->compute_shapes(nullptr, {in}, std::nullopt).output_shapes, Direction::OUTPUT);
        l->set_format("in_0", AIFormat::get_default_float32());
        l->set_format("out_0", AIFormat::get_default_float32());
        l->check_c_implementation(nullptr, nullptr);
        return l->render_layer_params({}).first;
    };
    // 65535 is 2^16 - 1, the largest value that 16 unsigned bits hold; the next size up is the
    // refused one.
    const auto fits = rendered(65535);
    EXPECT_NE(std::find(fits.begin(), fits.end(), ".n_second = 65535"), fits.end());
    EXPECT_EQ(message_of<NotImplementedError>([&] { rendered(65536); }),
              "Slice s6: n_second of 65536 does not fit the kernel's 16-bit field");
}

}  // namespace unity_test_slice
