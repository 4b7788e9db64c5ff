// The training layers on layers built here: the float32 labels of the C side refuse class counts
// and ignore indices a float cannot hold exactly (2^24 and beyond), naming the layer; the
// parameter text the kernels read; the shape checks that keep the kernels inside their tensors.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/training/training_ops.hpp"

namespace {

using namespace corvane;

// Typed parameters let callers pass brace lists, which std::make_shared cannot forward by itself.
AIShapePtr training_shape(ShapeValues v, ShapeMap m) {
    return std::make_shared<AIShape>(std::move(v), std::move(m));
}

// A loss (or gradient) layer over `rows` x `classes` scores, its shapes stored as shape
// inference leaves them.
template <typename L>
std::shared_ptr<L> training_layer(std::int64_t rows, std::int64_t classes,
                                  std::optional<std::int64_t> ignore,
                                  const std::string& reduction = "mean") {
    AILayerDescription d;
    d.name = "sce";
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("reduction", Value(reduction));
    // A missing ignore index leaves the attribute out instead of storing 0, because 0 is itself a
    // valid label; the rendered .has_ignore_index tells the two apart.
    if (ignore) d.attributes->insert_or_assign("ignore_index", Value(*ignore));
    const AIShapePtr scores = training_shape({rows, classes}, {AIShapeMap::H, AIShapeMap::CH});
    const AIShapePtr labels = training_shape({rows}, {AIShapeMap::CH});
    const AIShapePtr one = training_shape({1}, {AIShapeMap::CH});
    // The two layers differ in port order. The loss reads scores and labels and returns the loss
    // and a tensor shaped like the scores; the gradient layer has the incoming gradient first,
    // which moves the labels to port 2. In both, the labels are the last input and start as signed
    // 32-bit integers.
    if constexpr (std::is_same_v<L, SoftmaxCrossEntropyLoss>) {
        d.shapes.input_dl = {scores, labels};
        d.shapes.output_dl = {one, scores};
        d.formats.insert_or_assign("in_0", AIFormat::get_default_float32());
        d.formats.insert_or_assign("in_1", std::make_shared<AIFormat>(AIFormatType::SIGNED, 32));
        d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
        d.formats.insert_or_assign("out_1", AIFormat::get_default_float32());
    } else {
        d.shapes.input_dl = {one, scores, labels};
        d.shapes.output_dl = {scores};
        d.formats.insert_or_assign("in_0", AIFormat::get_default_float32());
        d.formats.insert_or_assign("in_1", AIFormat::get_default_float32());
        d.formats.insert_or_assign("in_2", std::make_shared<AIFormat>(AIFormatType::SIGNED, 32));
        d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    }
    return make_layer<L>(std::move(d));
}

// The type name is passed as text because each refusal begins with it; otherwise both layers must
// give the same messages at the same limits.
template <typename L>
void check_float_label_limits(const std::string& type) {
    struct Case {
        std::int64_t classes;
        std::optional<std::int64_t> ignore;
        std::string refusal;  // "" when accepted
    };
    // A float32 has 24 significant bits, so 16777217 rounds to 16777216. With 16777216 classes the
    // highest label is 16777215, still exact; one class more brings in the label 16777216 and is
    // refused. For the ignore index the magnitude counts, so -16777215 passes and -16777216 does
    // not: it is exact itself, but -16777217 would round to it.
    const std::vector<Case> cases = {
        {16777216, std::nullopt, ""},
        {16777217, std::nullopt,
         type + " sce: 16777217 classes; labels at or above 2^24 = 16777216 cannot be held exactly "
                "by the float32 labels of the C code"},
        {10, -100, ""},
        {10, 16777215, ""},
        {10, -16777215, ""},
        {10, -16777216,
         type + " sce: ignore_index -16777216 is at or beyond 2^24 = 16777216, which the float32 "
                "labels of the C code cannot tell from its neighbours"},
        {10, std::int64_t{1} << 40,
         type + " sce: ignore_index 1099511627776 is at or beyond 2^24 = 16777216, which the "
                "float32 labels of the C code cannot tell from its neighbours"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(type + " classes " + std::to_string(c.classes) +
                     (c.ignore ? " ignore_index " + std::to_string(*c.ignore) : ""));
        // The layer holds shapes and formats but no tensor data, so even the cases with 16 million
        // classes are cheap.
        auto layer = training_layer<L>(2, c.classes, c.ignore);
        if (!c.refusal.empty()) {
            try {
                layer->check_c_implementation(nullptr, nullptr);
                // Reached only if the check returns normally; it records a failure without
                // throwing, so the handler below does not run as well.
                ADD_FAILURE() << "accepted";
            } catch (const NotImplementedError& e) {
                EXPECT_EQ(e.what(), c.refusal);
            }
            continue;
        }
        // Has to come before the reads below, which look at the C side's formats and not at those
        // the layer was built with.
        layer->check_c_implementation(nullptr, nullptr);
        // Every port float32 on the C side, the labels included.
        const std::size_t ins = std::is_same_v<L, SoftmaxCrossEntropyLoss> ? 2 : 3;
        for (std::size_t i = 0; i < ins; ++i)
            EXPECT_TRUE(layer->get_format("c_in_" + std::to_string(i))->is_float()) << i;
        // The labels are the last input, c_in_1 for the loss and c_in_2 for the gradient. They
        // were built as integers, so this port shows that the conversion took place.
        EXPECT_EQ(layer->get_format("c_in_" + std::to_string(ins - 1))->get_bit_size(), 32);
        // Without an ignore index the field still renders as 0, with .has_ignore_index = 0 beside
        // it; with -100 the pair reads -100 and 1.
        const std::string ignore_text = std::to_string(c.ignore.value_or(0));
        EXPECT_EQ(layer->render_layer_params(CConf()).first,
                  (std::vector<std::string>{
                      ".reduction = \"mean\"", ".ignore_index = " + ignore_text,
                      std::string(".has_ignore_index = ") + (c.ignore ? "1" : "0")}));
    }
}

}  // namespace

TEST(TrainingLayers, FloatLabelLimitsAreRefusedByName) {
    check_float_label_limits<SoftmaxCrossEntropyLoss>("SoftmaxCrossEntropyLoss");
    check_float_label_limits<SoftmaxCrossEntropyLossGrad>("SoftmaxCrossEntropyLossGrad");
}

TEST(TrainingLayers, ShapesTheKernelsCannotWalkAreRefused) {
    auto scores = [](std::int64_t r, std::int64_t c) {
        return training_shape({r, c}, {AIShapeMap::H, AIShapeMap::CH});
    };
    auto vec = [](std::int64_t n) { return training_shape({n}, {AIShapeMap::CH}); };
    // Looks for the text anywhere in the message, unlike the exact comparison used for the label
    // limits. An exception of another type is not caught here and fails the test.
    auto expect_invalid = [](auto&& call, const std::string& text) {
        try {
            call();
            ADD_FAILURE() << "accepted: " << text;
        } catch (const InvalidModelError& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    };
    // With reduction none there is one loss per row, so 4 rows of 5 scores give a loss of 4
    // values, and the second output keeps the (4, 5) of the scores.
    auto loss = training_layer<SoftmaxCrossEntropyLoss>(4, 5, std::nullopt, "none");
    const auto shapes =
        loss->compute_shapes(nullptr, {scores(4, 5), vec(4)}, std::nullopt).output_shapes;
    ASSERT_EQ(shapes.size(), 2u);
    EXPECT_EQ(shapes[0]->get_values(), (ShapeValues{4}));
    EXPECT_EQ(shapes[1]->get_values(), (ShapeValues{4, 5}));
    expect_invalid(
        [&] {
            loss->compute_shapes(nullptr, {scores(4, 5), vec(3)}, std::nullopt);
        },
        "SoftmaxCrossEntropyLoss sce: 3 labels for 4 rows of scores");
    auto grad = training_layer<SoftmaxCrossEntropyLossGrad>(4, 5, std::nullopt, "none");
    expect_invalid(
        [&] {
            // The scores and labels agree here; what is wrong is the single incoming gradient
            // value, as reduction none needs one for each of the 4 rows.
            grad->compute_shapes(nullptr, {vec(1), scores(4, 5), vec(4)}, std::nullopt);
        },
        "SoftmaxCrossEntropyLossGrad sce: the loss's gradient holds 1 values, 4 expected for "
        "reduction none");
    AILayerDescription d;
    d.name = "acc";
    auto acc = make_layer<InPlaceAccumulatorV2>(std::move(d));
    expect_invalid(
        [&] {
            // The value is judged by its element count: the buffer has 2 * 3 = 6 elements and the
            // value 3 * 3 = 9.
            acc->compute_shapes(nullptr, {scores(2, 3), scores(3, 3), vec(1)}, std::nullopt);
        },
        "InPlaceAccumulatorV2 acc: the value (H: 3, CH: 3) does not hold the 6 elements of the "
        "buffer");
    expect_invalid(
        [&] {
            // Buffer and value match this time, so the check gets as far as the flag, which has
            // two elements where one is required.
            acc->compute_shapes(nullptr, {scores(2, 3), scores(2, 3), vec(2)}, std::nullopt);
        },
        "InPlaceAccumulatorV2 acc: its overwrite flag (CH: 2) is not one value");
}
