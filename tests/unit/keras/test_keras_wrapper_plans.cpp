// The Keras wrapper classes' reading of a wrapper into the layers it stands for: names, weights
// per direction, the merge, and the forms refused by kind and text.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/keras/keras_wrapper_plan.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/wrappers/keras_wrappers.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/nd_array.hpp"

using namespace corvane;
using corvane::testing_support::message_of;
using json = nlohmann::json;

namespace {

// Makes a one-element array, so the single value v identifies the weight after a plan has sorted
// or split the list, and the shape {1} shows whether the plan reshaped it.
KerasWeight weight(const std::string& name, float v) { return {name, NdArray::from_values(std::vector<float>{v})}; }

// Runs the planning hook of the given record on a wrapper that is named "w" in every call. The
// expected texts below therefore begin with "Keras layer 'w'", and names taken from the wrapper
// come out as "w". Without other arguments the wrapper has no weights and is read as not Keras 3.
KerasWrapperPlan plan_of(const LayerClassInfo& record, const std::string& cls, const json& config,
                         const std::vector<KerasWeight>& weights = {}, bool keras_3 = false) {
    const std::string name = "w";
    return record.plan_keras_wrapper(KerasWrapperCall{name, cls, config, weights, keras_3});
}

// Builds the record of a wrapped GRU named "rec". update replaces keys that are already there and
// adds new ones, so gru({{"return_sequences", true}}) turns that default around while
// gru({{"stateful", true}}) adds a key.
json gru(const json& extra = json::object()) {
    json c = {{"name", "rec"}, {"units", 2}, {"return_sequences", false}, {"go_backwards", false}};
    c.update(extra);
    return {{"class_name", "GRU"}, {"config", c}};
}

}  // namespace

// Both wrapper rows are built records that the Keras list reaches; no standard row is pending.
TEST(KerasWrapperPlans, TheWrapperRowsAreBuiltAndListedForKeras) {
    // Walks the whole standard table, so a row added later and still marked pending fails here,
    // with its name in the output.
    for (const auto& row : standard_layer_classes()) EXPECT_FALSE(row.cls.pending) << row.cls.name;
    const auto keras = AILayerFactory::standard().get_dl_layer_int_layer(DLFramework::KERAS, false);
    for (const char* wrapper : {"Bidirectional", "TimeDistributed"}) {
        EXPECT_EQ(keras.at(wrapper)->name, wrapper);
        // A non-null hook means the record itself carries a planning function, which is the one
        // plan_of calls in the tests below.
        EXPECT_NE(keras.at(wrapper)->hook(&LayerClassInfo::plan_keras_wrapper), nullptr) << wrapper;
    }
    EXPECT_EQ(keras.at("LayerNormalization")->name, "LayerNormalization");
}

// Weights go to the direction their name says, whatever their order; without such names the
// first half is the forward layer's. The merge modes give their merge layers.
TEST(KerasWrapperPlans, BidirectionalSplitsWeightsAndNamesTheMerge) {
    // forward and backward hold the values expected in each direction, in the order the plan must
    // list them.
    struct Case {
        std::vector<KerasWeight> weights;
        std::vector<float> forward, backward;
    };
    // The first case interleaves the directions: cutting the list in half would give {1, 2} and
    // {3, 4}, while going by name gives {1, 3} and {2, 4}. The second case has no direction in its
    // names, so position decides and the halves are the expected answer.
    const std::vector<Case> cases = {
        {{weight("w/forward_rec/kernel:0", 1), weight("w/backward_rec/kernel:0", 2),
          weight("w/forward_rec/bias:0", 3), weight("w/backward_rec/bias:0", 4)},
         {1, 3},
         {2, 4}},
        {{weight("kernel:0", 1), weight("bias:0", 2), weight("kernel_1:0", 3), weight("bias_1:0", 4)}, {1, 2}, {3, 4}},
    };
    for (const Case& c : cases) {
        const KerasWrapperPlan p = plan_of(Bidirectional::class_record, "Bidirectional",
                                           {{"layer", gru()}, {"merge_mode", "sum"}}, c.weights);
        // The forward layer comes first and the backward layer second. The checks below index
        // both, so a wrong count has to stop the test here.
        ASSERT_EQ(p.layers.size(), 2u);
        // Each direction's name is a prefix plus the inner layer's own name, "rec", not the
        // wrapper's "w".
        EXPECT_EQ(p.layers[0].name, "forward_rec");
        EXPECT_EQ(p.layers[1].name, "backward_rec");
        // gru() says go_backwards false and no backward_layer is given, so the plan derives the
        // backward layer from the same record and turns the flag over.
        EXPECT_EQ(p.layers[1].config["go_backwards"], true);
        EXPECT_FALSE(p.layers[1].back_in_time_order);  // last states only
        ASSERT_EQ(p.layers[0].weights.size(), 2u);
        ASSERT_EQ(p.layers[1].weights.size(), 2u);
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_EQ(p.layers[0].weights[k].values.get(0), c.forward[k]);
            EXPECT_EQ(p.layers[1].weights[k].values.get(0), c.backward[k]);
        }
    }
    // mode is json rather than a string because null is a merge mode of its own, different from
    // leaving the key out.
    struct Merge {
        json mode;
        const char* merge;
    };
    // The null mode gives an empty merge_class, meaning the two outputs are not merged. The other
    // four each map to one merge layer class.
    for (const Merge& m : {Merge{"concat", "Concatenate"}, Merge{"sum", "Add"}, Merge{"mul", "Multiply"},
                           Merge{"ave", "Average"}, Merge{nullptr, ""}}) {
        const KerasWrapperPlan p = plan_of(Bidirectional::class_record, "Bidirectional",
                                           {{"layer", gru({{"return_sequences", true}})}, {"merge_mode", m.mode}});
        EXPECT_EQ(p.merge_class, m.merge) << m.mode.dump();
        // With return_sequences true the backward layer yields a step for each input step in
        // reverse, so its output has to be turned back into time order before it can line up with
        // the forward one. This holds for the null mode too.
        EXPECT_TRUE(p.layers[1].back_in_time_order);
    }
    // With merge_mode absent the plan still joins over the last axis, and the merge layer takes
    // the wrapper's name, so the wrapper's result is found under "w".
    EXPECT_EQ(plan_of(Bidirectional::class_record, "Bidirectional", {{"layer", gru()}}).merge_config,
              (json{{"name", "w"}, {"axis", -1}}));
}

TEST(KerasWrapperPlans, RefusedFormsNameTheWrapper) {
    // The plan is dropped, since these calls matter only for the error they throw. The texts are
    // compared in full, so rewording a message in the planner means changing it here as well.
    const auto bi = [](const json& config, std::vector<KerasWeight> w = {}) {
        plan_of(Bidirectional::class_record, "Bidirectional", config, w);
    };
    // None of these names carries a direction, so the list would have to be cut in half, which
    // three arrays do not allow.
    EXPECT_EQ(message_of<InvalidModelError>([&] {
                  bi({{"layer", gru()}}, {weight("a", 1), weight("b", 2), weight("c", 3)});
              }),
              "Keras layer 'w' (Bidirectional): 3 weight arrays, not two equal halves");
    // Here the names do carry directions, so the two groups are counted and compared. The total is
    // also three, yet the text differs from the one above, which shows that names are looked at
    // before halves.
    EXPECT_EQ(message_of<InvalidModelError>([&] {
                  bi({{"layer", gru()}}, {weight("forward_a", 1), weight("forward_b", 2), weight("backward_a", 3)});
              }),
              "Keras layer 'w' (Bidirectional): 2 forward and 1 backward weight arrays");
    // The refused mode is printed as JSON, hence the quotes around max inside the text.
    EXPECT_EQ(message_of<InvalidModelError>([&] { bi({{"layer", gru()}, {"merge_mode", "max"}}); }),
              "Keras layer 'w' (Bidirectional): merge_mode \"max\" (concat, sum, mul, ave or none)");
    EXPECT_EQ(message_of<NotImplementedError>([&] { bi({{"layer", {{"class_name", "Dense"}, {"config", json::object()}}}}); }),
              "Keras layer 'w' (Bidirectional): a wrapped Dense layer (only GRU, LSTM and SimpleRNN are taken)");
    EXPECT_EQ(message_of<NotImplementedError>([&] { bi({{"layer", gru({{"stateful", true}})}}); }),
              "Keras layer 'w' (Bidirectional): stateful in the wrapped layer");
    // An explicit backward_layer is read from its own record instead of being derived. It already
    // runs backwards as it should, which leaves the differing return_state as the reason for the
    // refusal.
    EXPECT_EQ(message_of<InvalidModelError>([&] {
                  bi({{"layer", gru({{"return_state", true}})},
                      {"backward_layer", gru({{"go_backwards", true}, {"return_state", false}})}});
              }),
              "Keras layer 'w' (Bidirectional): one direction gives its states and the other does not");
    EXPECT_EQ(message_of<InvalidModelError>([&] { bi({{"layer", 3}}); }),
              "Keras layer 'w' (Bidirectional): its 'layer' is no layer record");
    const auto td = [](const json& inner) {
        plan_of(TimeDistributed::class_record, "TimeDistributed", {{"layer", inner}});
    };
    // A wrapped Softmax's axis counts without the steps: axis 1 is the model's 2, one from the end
    // stays; axis 0 is the batch in Keras 3 and the batch with the steps in tf.keras 2; several
    // axes (or the batch) stay a list of the model's axes.
    struct AxisCase {
        json given;
        bool keras_3;
        json planned;
    };
    // A non-negative axis moves up by one for the steps axis, so {1, 2} becomes {2, 3}; negative
    // ones count from the end and stay. A list with one entry is planned as a plain number, {2} to
    // 3, unless it names the batch. The order given is kept, as {-1, 0} shows, and in tf.keras 2 a
    // 0 expands in place, so {0, -1} becomes {0, 1, -1}.
    for (const AxisCase& c : std::vector<AxisCase>{{json(1), false, json(2)},
                                                   {json::array({2}), true, json(3)},
                                                   {json(-2), false, json(-2)},
                                                   {json::array({-1}), true, json(-1)},
                                                   {json(0), true, json::array({0})},
                                                   {json(0), false, json::array({0, 1})},
                                                   {json::array({1, 2}), true, json::array({2, 3})},
                                                   {json::array({0, -1}), false, json::array({0, 1, -1})},
                                                   {json::array({-1, 0}), true, json::array({-1, 0})}}) {
        const KerasWrapperPlan s = plan_of(TimeDistributed::class_record, "TimeDistributed",
                                           {{"layer", {{"class_name", "Softmax"}, {"config", {{"axis", c.given}}}}}}, {},
                                           c.keras_3);
        ASSERT_EQ(s.layers.size(), 1u);
        EXPECT_EQ(s.layers[0].config["axis"], c.planned) << c.given.dump() << (c.keras_3 ? " keras 3" : " keras 2");
    }
    EXPECT_EQ(message_of<InvalidModelError>([&] { td({{"class_name", "Softmax"}, {"config", {{"axis", "x"}}}}); }),
              "Keras layer 'w' (TimeDistributed): a wrapped Softmax over axis \"x\" (an axis or a list of axes)");
    EXPECT_EQ(message_of<InvalidModelError>(
                  [&] { td({{"class_name", "Softmax"}, {"config", {{"axis", json::array()}}}}); }),
              "Keras layer 'w' (TimeDistributed): a wrapped Softmax over no axis ([])");
    // The text lists every class the wrapper takes, so supporting another one changes this
    // expectation.
    EXPECT_EQ(message_of<NotImplementedError>([&] { td({{"class_name", "Conv3D"}, {"config", json::object()}}); }),
              "Keras layer 'w' (TimeDistributed): a wrapped Conv3D layer (only Activation, BatchNormalization, Dense, "
              "Dropout, LayerNormalization, LeakyReLU, ReLU, Softmax, the one-dimensional convolutions and pools, and "
              "AveragePooling2D, "
              "Conv2D, Conv2DTranspose, Cropping2D, DepthwiseConv2D, Flatten, GlobalAveragePooling2D, GlobalMaxPooling2D, MaxPooling2D, "
              "SeparableConv2D, UpSampling2D, ZeroPadding2D over steps of planes are taken)");
    EXPECT_EQ(message_of<NotImplementedError>(
                  [&] { td({{"class_name", "MaxPooling2D"}, {"config", {{"data_format", "channels_middle"}}}}); }),
              "Keras layer 'w' (TimeDistributed): a wrapped MaxPooling2D of data_format \"channels_middle\" (only "
              "channels_last and channels_first are taken)");
    // channels_first: planned channels_last, each step's channels moved last before the layer and
    // back after it; a softmax activation (over the last axis) runs after the move back. Channels
    // last (or a data format of none, Keras' default) moves nothing.
    struct FirstCase {
        // Empty to_last and back mean that no move is planned. A null activation means the row
        // does not check that key, and after is the activation left to run once the channels are
        // back in place.
        const char* cls;
        json config;
        std::vector<std::int64_t> to_last, back;
        const char* activation;
        const char* after;
    };
    // For planes, {0, 1, 3, 4, 2} turns (batch, steps, channels, height, width) into (batch,
    // steps, height, width, channels), and {0, 1, 4, 2, 3} undoes it. For one dimension {0, 1, 3,
    // 2} swaps the last two axes and is its own inverse. Softmax depends on which axis is last, so
    // the layer itself becomes linear; relu works element by element and can stay inside.
    for (const FirstCase& c : std::vector<FirstCase>{
             {"Conv2D", {{"data_format", "channels_first"}, {"activation", "softmax"}}, {0, 1, 3, 4, 2}, {0, 1, 4, 2, 3},
              "linear", "softmax"},
             {"Flatten", {{"data_format", "channels_first"}}, {0, 1, 3, 4, 2}, {0, 1, 4, 2, 3}, nullptr, ""},
             {"Conv1D", {{"data_format", "channels_first"}, {"kernel_size", 2}, {"activation", "relu"}}, {0, 1, 3, 2},
              {0, 1, 3, 2}, "relu", ""},
             {"AveragePooling1D", {{"data_format", "channels_first"}, {"pool_size", 2}}, {0, 1, 3, 2}, {0, 1, 3, 2},
              nullptr, ""},
             {"Conv2D", {{"data_format", "channels_last"}, {"activation", "softmax"}}, {}, {}, "softmax", ""},
             {"MaxPooling2D", {{"data_format", nullptr}}, {}, {}, nullptr, ""}}) {
        SCOPED_TRACE(std::string(c.cls) + " " + c.config.dump());
        const KerasWrapperPlan q =
            plan_of(TimeDistributed::class_record, "TimeDistributed", {{"layer", {{"class_name", c.cls}, {"config", c.config}}}});
        ASSERT_EQ(q.layers.size(), 1u);
        const KerasWrappedLayer& l = q.layers[0];
        // The config is const here, and operator[] on const json requires the key to exist, so
        // each row of the table must give data_format, even if only as null.
        if (!c.config["data_format"].is_null()) {
            EXPECT_EQ(l.config["data_format"], "channels_last");
        }
        EXPECT_EQ(l.to_channels_last, c.to_last);
        EXPECT_EQ(l.to_channels_first, c.back);
        // Rows without an activation must not read the key, for the same reason: it may be absent
        // from the planned config.
        if (c.activation) {
            EXPECT_EQ(l.config["activation"], c.activation);
        }
        EXPECT_EQ(l.model_order_activation, c.after);
    }
    // The two-dimensional layers over steps of planes keep their class, config and weights, flagged
    // to keep the steps; a wrapped BatchNormalization's axes gain the steps axis.
    for (const char* cls : {"Conv2D", "DepthwiseConv2D", "SeparableConv2D", "MaxPooling2D", "AveragePooling2D",
                            "ZeroPadding2D", "Cropping2D", "UpSampling2D", "Conv2DTranspose", "Flatten",
                            "GlobalAveragePooling2D", "GlobalMaxPooling2D"}) {
        SCOPED_TRACE(cls);
        const KerasWrapperPlan q = plan_of(TimeDistributed::class_record, "TimeDistributed",
                                           {{"layer", {{"class_name", cls}, {"config", {{"padding", "same"}}}}}},
                                           {weight("w/kernel:0", 4.0f)});
        ASSERT_EQ(q.layers.size(), 1u);
        EXPECT_EQ(q.layers[0].class_name, cls);
        EXPECT_EQ(q.layers[0].config[keras_keeps_steps_key], true);
        EXPECT_EQ(q.layers[0].config["padding"], "same");
        ASSERT_EQ(q.layers[0].weights.size(), 1u);
        // The weight keeps its shape, unlike the kernels of the one-dimensional layers further
        // down, which gain a leading 1.
        EXPECT_EQ(q.layers[0].weights[0].values.shape(), (NdShape{1}));
    }
    // Axis 3 becomes 4 because the steps axis is inserted after the batch, while 0 and -1 still
    // point at the same axes. Unlike the Softmax case, a list with one entry stays a list.
    for (const auto& [given, planned] : std::vector<std::pair<json, json>>{
             {json(-1), json(-1)}, {json(3), json(4)}, {json::array({3}), json::array({4})}, {json(0), json(0)}}) {
        const KerasWrapperPlan b = plan_of(TimeDistributed::class_record, "TimeDistributed",
                                           {{"layer", {{"class_name", "BatchNormalization"}, {"config", {{"axis", given}}}}}});
        ASSERT_EQ(b.layers.size(), 1u);
        EXPECT_EQ(b.layers[0].config["axis"], planned) << given.dump();
    }
    // Causal padding is refused for a pool although the convolutions take it, so the accepted
    // paddings depend on the kind of layer.
    EXPECT_EQ(message_of<NotImplementedError>(
                  [&] { td({{"class_name", "MaxPooling1D"}, {"config", {{"pool_size", 2}, {"padding", "causal"}}}}); }),
              "Keras layer 'w' (TimeDistributed): a wrapped MaxPooling1D of padding 'causal' (only valid and same are "
              "taken)");
    EXPECT_EQ(message_of<NotImplementedError>(
                  [&] { td({{"class_name", "Conv1D"}, {"config", {{"kernel_size", 3}, {"padding", "full"}}}}); }),
              "Keras layer 'w' (TimeDistributed): a wrapped Conv1D of padding 'full' (only valid, causal and same are "
              "taken)");
    // A causal convolution is planned valid, with (k - 1) * dilation zeros before the length.
    for (const auto& [config, before] : std::vector<std::pair<json, int>>{
             {{{"kernel_size", 3}, {"padding", "causal"}}, 2},
             {{{"kernel_size", json::array({3})}, {"dilation_rate", json::array({2})}, {"padding", "causal"}}, 4},
             {{{"kernel_size", 1}, {"padding", "causal"}}, 0}}) {
        const KerasWrapperPlan q = plan_of(TimeDistributed::class_record, "TimeDistributed",
                                           {{"layer", {{"class_name", "SeparableConv1D"}, {"config", config}}}});
        ASSERT_EQ(q.layers.size(), 1u);
        EXPECT_EQ(q.layers[0].config["padding"], "valid") << config.dump();
        EXPECT_EQ(q.layers[0].config[keras_length_pad_before_key], before) << config.dump();
    }
    // A one-dimensional convolution or pool at each step is the two-dimensional one over (steps,
    // length) whose window spans one step: sizes and kernels gain a leading 1, a bias stays.
    struct OneD {
        const char* cls;
        const char* planned;
        json config;
        json sizes;
    };
    // Both 3 and {3} become {1, 3}, and the leading 1 in strides and dilation keeps the window
    // from skipping or mixing steps. Null strides stay null rather than turning into a pair.
    for (const OneD& c : std::vector<OneD>{
             {"Conv1D", "Conv2D", {{"kernel_size", json::array({3})}, {"strides", json::array({2})},
                                   {"dilation_rate", 1}, {"padding", "same"}}, {{"kernel_size", {1, 3}},
                                                                                 {"strides", {1, 2}},
                                                                                 {"dilation_rate", {1, 1}}}},
             {"DepthwiseConv1D", "DepthwiseConv2D", {{"kernel_size", 2}}, {{"kernel_size", {1, 2}}}},
             {"SeparableConv1D", "SeparableConv2D", {{"kernel_size", 2}, {"strides", 1}},
              {{"kernel_size", {1, 2}}, {"strides", {1, 1}}}},
             {"MaxPooling1D", "MaxPooling2D", {{"pool_size", json::array({2})}, {"strides", nullptr}},
              {{"pool_size", {1, 2}}, {"strides", nullptr}}},
             {"AveragePooling1D", "AveragePooling2D", {{"pool_size", 3}, {"strides", 2}},
              {{"pool_size", {1, 3}}, {"strides", {1, 2}}}}}) {
        SCOPED_TRACE(c.cls);
        // Twelve values fill the 3 x 2 x 2 kernel. The same two arrays go to every row, pools
        // included, because only the change of shape is checked, not whether the kernel matches
        // kernel_size.
        const std::vector<KerasWeight> ws = {{"w/kernel:0", NdArray::from_values(std::vector<float>(12, 1.0f)).reshape({3, 2, 2})},
                                             weight("w/bias:0", 1)};
        const KerasWrapperPlan q = plan_of(TimeDistributed::class_record, "TimeDistributed",
                                           {{"layer", {{"class_name", c.cls}, {"config", c.config}}}}, ws);
        ASSERT_EQ(q.layers.size(), 1u);
        EXPECT_EQ(q.layers[0].class_name, c.planned);
        // Only the keys listed in sizes are compared; other keys of the planned config are left
        // unchecked.
        for (const auto& [key, value] : c.sizes.items()) EXPECT_EQ(q.layers[0].config[key], value) << key;
        ASSERT_EQ(q.layers[0].weights.size(), 2u);
        // The rank-3 kernel gains the leading 1 that matches a window of one step, while the
        // rank-1 bias has no spatial axis to extend.
        EXPECT_EQ(q.layers[0].weights[0].values.shape(), (NdShape{1, 3, 2, 2}));
        EXPECT_EQ(q.layers[0].weights[1].values.shape(), (NdShape{1}));
    }
    // The wrapped layer takes the wrapper's name and weights.
    const KerasWrapperPlan p = plan_of(TimeDistributed::class_record, "TimeDistributed",
                                       {{"layer", {{"class_name", "Dense"}, {"config", {{"name", "d"}, {"units", 3}}}}}},
                                       {weight("w/kernel:0", 5)});
    ASSERT_EQ(p.layers.size(), 1u);
    EXPECT_EQ(p.layers[0].class_name, "Dense");
    // The inner name "d" is replaced by the wrapper's, so the planned layer stands in the model
    // where the wrapper stood.
    EXPECT_EQ(p.layers[0].config["name"], "w");
    EXPECT_EQ(p.layers[0].weights.size(), 1u);
    // There is a single layer and nothing to join, so the merge class stays empty, as it does for
    // a Bidirectional whose merge mode is null.
    EXPECT_TRUE(p.merge_class.empty());
}
