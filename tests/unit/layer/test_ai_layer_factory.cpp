/*
 * Checks the layer factory in two ways: against its standard table of classes, and against small
 * factories built from hand-made rows. A row holds a class record and two positions, the first in
 * the regular list and the second in the training list, with 0 for a list the class is not in.
 * Queries walk the regular list and, when their switch is on, the training list after it, so many
 * expected results depend on row order. message_of gives the text of the expected exception, or
 * "<no error>" when nothing is thrown, so one comparison can cover both outcomes. The Keras probes
 * write to one global call log that has to be cleared before each sweep.
 */
#include <gtest/gtest.h>

#include "unit/support/error_text.hpp"
#include "unit/support/layer_samples.hpp"
#include "unit/support/stand_in_layer.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/custom_layers_information.hpp"

namespace corvane {
namespace {

using testing_support::message_of;

using LT = AILayerType;

// Keeps the order of the input, so one comparison against a literal vector checks both membership
// and order.
std::vector<std::string> names(const std::vector<const LayerClassInfo*>& classes) {
    std::vector<std::string> out;
    for (const auto* c : classes) out.push_back(c->name);
    return out;
}

// A small built class: records the description it was given.
class ProbeLayer : public testing_support::StandInLayer {
public:
    // with_type runs while the base is still being initialised, so it has to be static: no
    // ProbeLayer object exists yet to call it on.
    explicit ProbeLayer(AILayerDescription d) : StandInLayer(with_type(std::move(d))) {}

    CORVANE_LAYER_CLASS_RECORD()

private:
    // The class hands its own type to the base, whatever the caller asked for.
    static AILayerDescription with_type(AILayerDescription d) {
        // The "ProbeOp" check further down passes a default description and still expects IDENTITY
        // back from the layer.
        d.layer_type = LT::IDENTITY;
        return d;
    }
};

// The construct pointer is what lets the factory turn a description into a ProbeLayer. The bases
// entry must lead to AILayer, because the factory's constructor rejects a built class whose bases
// do not, as the "Orphan" case shows.
const LayerClassInfo ProbeLayer::class_record{
    .name = "ProbeLayer",
    .layer_type = LT::IDENTITY,
    .operators = {.onnx = {"ProbeOp"}},
    .construct = &construct_layer<ProbeLayer>,
    .bases = {&AILayer::class_record},
};

// A listed class that is built as far as the factory's sweeps go: it registers nothing.
LayerClassInfo quiet(const char* name) {
    // Stubs the hooks that would otherwise fall through to AILayer's answers; for
    // get_lambda_operators that answer is an assertion error, as the "Bare" case shows. The record
    // is returned by value, so a caller can replace single hooks on its own copy without touching
    // other classes.
    return LayerClassInfo{
        .name = name,
        .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
        .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
        .get_lambda_operators = [] { return LambdaOperators{}; },
        .bases = {&AILayer::class_record},
    };
}

// Tag is a template parameter, so each value yields its own plain function whose address fits the
// hook. All instances register the same "MatMul" key, and the parser returns Tag, which shows
// which class's entry survived the merge.
template <int Tag>
LambdaOperators matmul_parser() {
    LambdaOperators m;
    m.insert_or_assign("MatMul", [](const Value&) { return Value(Tag); });
    return m;
}

// The calls the Keras sweep makes, as "<class>.<hook>(...)".
std::vector<std::string> g_calls;
// The hooks capture nothing: N is known at compile time and g_calls is a global. That lets two
// probes with different letters log under their own names through the same code.
template <char N>
LayerClassInfo keras_probe() {
    LayerClassInfo c = quiet(N == 'A' ? "A" : "T");
    c.add_supported_keras_custom_objects = [](CustomLayersInformation*, const std::string& h5, bool k3, Context*,
                                              Logger*) {
        // For N = 'A', a file name of "m.h5" and k3 true this logs "A.objects(m.h5,3)"; with k3
        // false the last part is 2.
        g_calls.push_back(std::string(1, N) + ".objects(" + h5 + "," + (k3 ? "3" : "2") + ")");
    };
    c.add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {
        g_calls.push_back(std::string(1, N) + ".equivalence");
    };
    c.add_keras_tensorflow_op_layer = [](CustomLayersInformation*) { g_calls.push_back(std::string(1, N) + ".tf_op"); };
    return c;
}

TEST(AILayerFactory, TablesHoldTheDocumentedClassesInOrder) {
    const auto& f = AILayerFactory::standard();
    // The numbers in this test hang together: 80 regular classes, 3 training classes and the
    // unlisted IForest make 84. Taking away the 3 classes without a type leaves the 81 entries of
    // the type map. Adding or moving a class means adjusting them together.
    EXPECT_EQ(standard_layer_classes().size(), 84u);
    const auto regular = names(f._subclasses());
    // Stops the test on a wrong size, since the iterator arithmetic below needs enough elements to
    // stay in range.
    ASSERT_EQ(regular.size(), 80u);
    EXPECT_EQ(std::vector<std::string>(regular.begin(), regular.begin() + 4),
              (std::vector<std::string>{"ArgMinMax", "ArrayFeatureExtractor", "BatchToSpace", "Bidirectional"}));
    EXPECT_EQ(std::vector<std::string>(regular.end() - 3, regular.end()),
              (std::vector<std::string>{"CumSum", "KeptState", "ScatterElements"}));
    // Gives the index of a name in the regular list, or 80, the list's size, when the name is
    // absent. That is why 80 means "not listed" for IForest and anything below 80 means "listed".
    auto pos = [&](const std::string& n) { return std::find(regular.begin(), regular.end(), n) - regular.begin(); };
    EXPECT_LT(pos("Detection"), pos("DepthToSpace"));
    EXPECT_LT(pos("LambdaLayer"), pos("LiteGraphLayer"));
    EXPECT_LT(pos("LiteGraphLayer"), pos("LinearClassifier"));
    EXPECT_LT(pos("Range"), pos("Reduce"));
    // A difference of exactly 1 demands direct neighbours, here Resize, Reverse, Rnn; the looser
    // checks above only fix which class comes first.
    EXPECT_EQ(pos("Reverse"), pos("Resize") + 1);
    EXPECT_EQ(pos("Rnn"), pos("Reverse") + 1);
    EXPECT_EQ(names(f._odl_subclasses()),
              (std::vector<std::string>{"SoftmaxCrossEntropyLoss", "SoftmaxCrossEntropyLossGrad", "ReluGrad"}));
    EXPECT_EQ(pos("IForest"), 80);  // in neither list
    EXPECT_LT(pos("InPlaceAccumulatorV2"), 80);

    // The type map: every member but MATMUL and STRIDED_SLICE, each to a class of that type.
    EXPECT_EQ(f._enum_to_class().size(), 81u);
    // Walks the enum by number, which relies on its members running from 0 to kAILayerTypeCount -
    // 1 without gaps.
    for (std::size_t i = 0; i < kAILayerTypeCount; ++i) {
        const auto t = static_cast<LT>(i);
        const bool absent = t == LT::MATMUL || t == LT::STRIDED_SLICE;
        // Fatal on a mismatch, because the lookup with at() just below needs the entry to exist.
        ASSERT_EQ(f._enum_to_class().count(t), absent ? 0u : 1u) << ai_enum_name(t);
        if (!absent) {
            EXPECT_EQ(f._enum_to_class().at(t)->layer_type, t);
        }
    }
    // The lists and the map agree: every listed class with a type is the map's class for it;
    // only Bidirectional, LambdaLayer and NoLayer have none; IForest is mapped but unlisted.
    std::set<std::string> listed, typeless;
    for (const auto* c : f._subclasses()) {
        listed.insert(c->name);
        if (!c->layer_type) {
            typeless.insert(c->name);
        } else {
            // Compares addresses, not names: the list and the map have to point at the same record
            // object.
            EXPECT_EQ(f._enum_to_class().at(*c->layer_type), c);
        }
    }
    for (const auto* c : f._odl_subclasses()) {
        listed.insert(c->name);
        EXPECT_EQ(f._enum_to_class().at(*c->layer_type), c);
    }
    EXPECT_EQ(typeless, (std::set<std::string>{"Bidirectional", "LambdaLayer", "NoLayer"}));
    std::set<std::string> mapped_only;
    for (const auto& [t, c] : f._enum_to_class())
        if (!listed.count(c->name)) mapped_only.insert(c->name);
    EXPECT_EQ(mapped_only, (std::set<std::string>{"IForest"}));
}

TEST(AILayerFactory, CreatesByTypeOrNamesTheClassThatIsNotBuilt) {
    const auto& f = AILayerFactory::standard();
    // Covers both states of a class, so it needs no edit when a pending class becomes built:
    // is_built() picks whether a layer or a refusal naming the class is expected.
    for (const auto& [type, cls] : f._enum_to_class()) {
        AILayerDescription d;
        d.name = "l";
        d.layer_type = type;
        if (cls->is_built()) {
            // Construction may need attributes that depend on the class, so they are filled in
            // first. The refusal in the other branch is expected even with a bare description.
            testing_support::fill_required_attributes(d, cls->name);
            EXPECT_NE(f.create_layer(d), nullptr) << cls->name;
        } else {
            EXPECT_EQ(message_of<NotImplementedError>([&] { f.create_layer(d); }),
                      "layer class " + cls->name);
        }
    }
    // These two are valid enum members without a map entry, so the lookup fails with a KeyError
    // that carries the enum name.
    for (LT absent : {LT::MATMUL, LT::STRIDED_SLICE}) {
        AILayerDescription d;
        d.layer_type = absent;
        EXPECT_EQ(message_of<KeyError>([&] { f.create_layer(d); }), std::string(ai_enum_name(absent)));
    }
    AILayerDescription bad;
    // 200 lies outside the enum, which is reported differently from a valid but unmapped type: an
    // AssertionError that quotes the number. Only the end of the message is compared.
    bad.layer_type = static_cast<LT>(200);
    EXPECT_NE(message_of<AssertionError>([&] { f.create_layer(bad); }).find(" passed as layer type: 200"),
              std::string::npos);
}

TEST(AILayerFactory, EveryOperatorOfEveryFormatLeadsToItsClass) {
    const auto& f = AILayerFactory::standard();
    for (DLFramework fw : {DLFramework::KERAS, DLFramework::ONNX, DLFramework::TFLITE}) {
        SCOPED_TRACE(ai_enum_name(fw));
        // The query itself throws when two claims on one name meet, so merely completing the call
        // is part of the check.
        const auto regular = f.get_dl_layer_int_layer(fw, false);  // no name claimed twice
        const auto with_odl = f.get_dl_layer_int_layer(fw, true);
        EXPECT_GE(with_odl.size(), regular.size());
        EXPECT_FALSE(regular.empty());
        for (const auto& [op, cls] : with_odl) {
            // Looking up one operator and building the whole table must agree on the same record
            // object, not just on an equal name.
            EXPECT_EQ(&f.get_layer_class(fw, op, true), cls);
            if (!cls->layer_type) continue;  // dropped or wrapper operators make no layer by type
            AILayerDescription d;
            d.name = op;
            testing_support::fill_required_attributes(d, cls->name);
            // The description has no layer type set here; the class is found through the operator
            // name. A built class is expected to give "<no error>", a pending one the refusal with
            // its name.
            EXPECT_EQ(message_of<NotImplementedError>([&] { f.create_layer_for_operator(fw, op, d, true); }),
                      cls->is_built() ? "<no error>" : "layer class " + cls->name);
        }
    }
    const auto tfl = f.get_dl_layer_int_layer(DLFramework::TFLITE, false);
    EXPECT_EQ(tfl.at("CONV_2D")->name, "Conv2D");
    EXPECT_EQ(tfl.at("CONCATENATION")->name, "Concat");
    EXPECT_EQ(tfl.at("RESHAPE")->name, "Reshape");
    EXPECT_EQ(f.get_dl_layer_int_layer(DLFramework::ONNX, false).at("Constant")->name, "NoLayer");
    // Training operators only with the switch on, after all regular classes.
    EXPECT_FALSE(f.get_dl_layer_int_layer(DLFramework::ONNX, false).contains("SoftmaxCrossEntropyLoss"));
    const auto onnx = f.get_dl_layer_int_layer(DLFramework::ONNX, true);
    // The table keeps insertion order, and ReluGrad, the last of the three training classes,
    // supplies the last key. This would fail if training classes were walked before the regular
    // ones.
    EXPECT_EQ(onnx.keys().back(), "ReluGrad");
    EXPECT_THROW(f.get_layer_class(DLFramework::TFLITE, "NO_SUCH_OP", true), KeyError);
    // "Constant" does have a class, NoLayer, but that class has no layer type and makes no layer.
    // The request therefore ends in NotImplementedError, whereas an unknown operator name gives
    // KeyError.
    EXPECT_NE(message_of<NotImplementedError>([&] {
                  f.create_layer_for_operator(DLFramework::ONNX, "Constant", AILayerDescription{});
              }).find("corvane::NoLayer"),
              std::string::npos);
}

// TFLite operator names that pending and built classes must claim, or must leave to others: a
// name claimed by the wrong class trips the duplicate check once the right class is built, and a
// missing one leaves the operator without a class.
TEST(AILayerFactory, TfliteOperatorsBelongToTheClassesThatImportThem) {
    const auto tfl = AILayerFactory::standard().get_dl_layer_int_layer(DLFramework::TFLITE, false);
    const std::vector<std::pair<const char*, const char*>> owners = {
        {"FULLY_CONNECTED", "Gemm"},       {"BATCH_MATMUL", "Gemm"},
        {"ATAN2", "Eltwise"},              {"FlexErf", "NonLinearity"},
        {"RELU_0_TO_1", "NonLinearity"},   {"LSTM", "Lstm"},
        {"UNIDIRECTIONAL_SEQUENCE_LSTM", "Lstm"}, {"TILE", "Tile"},
        {"BROADCAST_TO", "Tile"},          {"REVERSE_V2", "Reverse"},
        {"SHAPE", "Shape"},                {"BROADCAST_ARGS", "BroadcastArgs"},
        {"Predict", "Predict"},            {"AVERAGE_POOL_2D", "Pool"},
        {"TFLite_Detection_PostProcess", "Detection"},
    };
    for (const auto& [op, owner] : owners) {
        // Records the failure and moves on, so one unclaimed name neither throws from at() nor
        // hides the results for the remaining pairs.
        if (!tfl.contains(op)) {
            ADD_FAILURE() << op << " is claimed by no class";
            continue;
        }
        EXPECT_EQ(tfl.at(op)->name, owner) << op;
    }
    // Claimed by no class: Range is an ONNX operator only, Pool takes no L2 pooling, Dense no
    // TFLite operator at all.
    for (const char* op : {"RANGE", "L2_POOL_2D"}) EXPECT_FALSE(tfl.contains(op)) << op;
    // Searches by owner instead of by operator, so a claim by Dense is caught under whatever name
    // it is made.
    for (const auto& [op, cls] : tfl) {
        EXPECT_NE(cls->name, "Dense") << op;
    }
}

TEST(AILayerFactory, BuiltClassesReceiveTheDescriptionUnchanged) {
    std::vector<LayerClassRow> rows = {{ProbeLayer::class_record, 1, 0}};
    AILayerFactory f(std::move(rows));
    // The map is held through a shared pointer, so the check below can compare handles and notice
    // a copy that has equal contents.
    auto attrs = std::make_shared<ValueMap>(ValueMap{{"axis", Value(2)}});
    auto a = f.create_layer("probe", LT::IDENTITY, std::string("Op"), {}, 7, attrs, {}, {"corr"}, {});
    // Repeats the previous call with identical arguments: the two results must be different
    // objects, which rules out a factory that caches layers.
    auto b = f.create_layer("probe", LT::IDENTITY, std::string("Op"), {}, 7, attrs, {}, {"corr"}, {});
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->get_name(), "probe");
    EXPECT_EQ(a->get_original_id(), 7);
    EXPECT_EQ(a->attributes_handle(), attrs);  // the very map the caller passed
    EXPECT_EQ(f.create_layer_for_operator(DLFramework::ONNX, "ProbeOp", AILayerDescription{})->get_type_enum(),
              LT::IDENTITY);
}

TEST(AILayerFactory, QueriesWalkTheListsAndReportConflicts) {
    // Makes a pending class with no layer type. In the braces that follow, the second list holds
    // ONNX names and the third TFLite names, as the queries on them show.
    auto cls = [](const char* name, LayerOperatorNames ops) { return pending_layer_class(name, std::nullopt, ops); };
    {
        AILayerFactory f({{cls("A", {{}, {}, {"X", "Y"}}), 1, 0}, {cls("B", {{}, {}, {"Y"}}), 2, 0}});
        // A enters X and Y first; B's Y then meets the existing entry, so the message names the
        // later class before the earlier one. The ONNX query on the same factory passes, because
        // conflicts are looked for per format and when queried, not when the factory is built.
        EXPECT_EQ(message_of<AssertionError>([&] { f.get_dl_layer_int_layer(DLFramework::TFLITE, false); }),
                  "Layer Y supported by corvane::B and corvane::A");
        EXPECT_NO_THROW(f.get_dl_layer_int_layer(DLFramework::ONNX, false));
    }
    {
        AILayerFactory f({{cls("Twice", {{}, {"Z", "Z"}, {}}), 1, 0}});
        // A name repeated inside one class counts as a conflict too, which is why the same class
        // appears on both sides of the message.
        EXPECT_EQ(message_of<AssertionError>([&] { f.get_dl_layer_int_layer(DLFramework::ONNX, false); }),
                  "Layer Z supported by corvane::Twice and corvane::Twice");
    }
    // A training-list class claiming a regular name fails only with the switch on.
    {
        AILayerFactory f({{cls("R", {{}, {"Op"}, {}}), 1, 0}, {cls("T", {{}, {"Op"}, {}}), 0, 1}});
        EXPECT_NO_THROW(f.get_dl_layer_int_layer(DLFramework::ONNX, false));
        EXPECT_THROW(f.get_dl_layer_int_layer(DLFramework::ONNX, true), AssertionError);
    }

    // Lambda operators: later classes win; a class left with the base answer is named.
    auto with_lambda = [](const char* name, LayerClassInfo::GetLambdaOperators parser) {
        LayerClassInfo c = quiet(name);
        c.get_lambda_operators = parser;
        return c;
    };
    LayerClassInfo tf = quiet("TF");
    tf.get_supported_tf_custom_layer = [] { return std::vector<std::string>{"tf.math.floordiv", "tf.shape"}; };
    // The names are deliberately out of order, and "a" comes again from TF2 with an extra "from"
    // key, so that both the sorting and the handling of ties can be seen.
    tf.get_lite_apis = [] { return std::vector<CConf>{{{"name", "b_api"}}, {{"name", "Z_api"}}, {{"name", "a"}}}; };
    LayerClassInfo tf2 = quiet("TF2");
    tf2.get_supported_tf_custom_layer = [] { return std::vector<std::string>{"tf.shape"}; };
    tf2.get_lite_apis = [] { return std::vector<CConf>{{{"name", "a"}, {"from", "TF2"}}}; };
    // A pending class answers nothing but its operator names, whatever hooks it carries.
    LayerClassInfo later = pending_layer_class("Later", std::nullopt, {});
    later.get_lambda_operators = &matmul_parser<3>;
    later.get_supported_tf_custom_layer = [] { return std::vector<std::string>{"tf.later"}; };
    // The walk order is L1, L2, TF, Later, and then TF2 when training classes are included.
    AILayerFactory f({{with_lambda("L1", &matmul_parser<1>), 1, 0}, {with_lambda("L2", &matmul_parser<2>), 2, 0},
                      {tf, 3, 0}, {later, 4, 0}, {tf2, 0, 1}});
    std::vector<std::string> logs;
    const auto ops = f.get_lambda_operators(false, nullptr, [&](const std::string& m) { logs.push_back(m); });
    ASSERT_TRUE(ops.contains("MatMul"));
    // L1 registers a parser returning 1 and L2 replaces it with one returning 2. A result of 3
    // would mean that the pending class Later had been asked for its hook.
    EXPECT_EQ(ops.at("MatMul")(Value()).as_int(), 2);
    // One message for each of the four regular classes, the pending Later included; TF2 stays out
    // because the switch is off.
    EXPECT_EQ(logs.size(), 4u);
    EXPECT_EQ(logs[0], "Registering information about supported lambda operators from corvane::L1");
    EXPECT_EQ(f.get_supported_tf_custom_layer(false), (std::vector<std::string>{"tf.math.floordiv", "tf.shape"}));
    // "tf.shape" appears twice because the answers of TF and TF2 are joined without removing
    // duplicates. "tf.later" is missing since its class is pending.
    EXPECT_EQ(f.get_supported_tf_custom_layer(true),
              (std::vector<std::string>{"tf.math.floordiv", "tf.shape", "tf.shape"}));
    const auto apis = f.get_lite_apis(true);
    std::vector<std::string> api_names;
    for (const auto& a : apis) api_names.push_back(a["name"]);
    // Names sort by character code, so the capital in "Z_api" puts it before "a" and "b_api". The
    // two "a" entries are both kept.
    EXPECT_EQ(api_names, (std::vector<std::string>{"Z_api", "a", "a", "b_api"}));
    EXPECT_FALSE(apis[1].contains("from"));  // equal names keep walk order
    // The standard classes list their lite kernels: the pool's six max-pool kernels and the dense
    // layer's 19, each named.
    std::size_t pool_kernels = 0, dense_apis = 0;
    for (const auto& a : AILayerFactory::standard().get_lite_apis(true)) {
        const std::string name = a.at("name").get<std::string>();
        // rfind with start position 0 can only match at the beginning, so this is a prefix test;
        // its bool result adds 0 or 1 to the count.
        pool_kernels += name.rfind("forward_lite_maxpool_", 0) == 0;
        dense_apis += name.rfind("forward_lite_dense", 0) == 0;
    }
    EXPECT_EQ(pool_kernels, 6u);
    EXPECT_EQ(dense_apis, 19u);

    LayerClassInfo unnamed = quiet("U");
    unnamed.get_lite_apis = [] { return std::vector<CConf>{{{"title", "x"}}}; };
    AILayerFactory g({{unnamed, 1, 0}});
    // A single entry without a "name" key is enough to fail, even though there is nothing to sort
    // it against.
    EXPECT_THROW(g.get_lite_apis(false), KeyError);

    // The base's refusal is reported with the class's name.
    AILayerFactory base({{LayerClassInfo{.name = "Bare", .bases = {&AILayer::class_record}}, 1, 0}});
    // Bare sets no hooks but is not pending, so the query reaches AILayer's own answer, and the
    // error has to name Bare rather than the base.
    EXPECT_EQ(message_of<AssertionError>([&] { base.get_lambda_operators(false, nullptr); }),
              "get_lambda_operators not overriden by corvane::Bare");
    // A built class must fall through to AILayer's answers.
    EXPECT_EQ(message_of<AssertionError>([] { AILayerFactory({{LayerClassInfo{.name = "Orphan"}, 1, 0}}); }),
              "Layer class Orphan: its bases do not lead to AILayer");
}

TEST(AILayerFactory, KerasCustomObjectsAskEveryClassInOrder) {
    // An alias for the global log. The log callback below writes into the same vector as the
    // hooks, so the comparison also proves that each class is announced before its hooks run.
    std::vector<std::string>& calls = g_calls;
    calls.clear();
    AILayerFactory f({{keras_probe<'A'>(), 1, 0}, {keras_probe<'T'>(), 0, 1}});
    CustomLayersInformation info;
    Context ctx;
    auto log = [&](const std::string& m) { calls.push_back(m); };
    f.get_supported_keras_custom_objects(true, &info, "m.h5", &ctx, nullptr, log);
    // Each class leaves four entries: the announcement, then objects, equivalence and tf_op. T is
    // not asked in this run, where developer_mode keeps its default.
    EXPECT_EQ(calls, (std::vector<std::string>{"Registering information about keras custom layers from corvane::A",
                                               "A.objects(m.h5,3)", "A.equivalence", "A.tf_op"}));
    calls.clear();
    ctx.developer_mode = true;
    f.get_supported_keras_custom_objects(false, &info, "m.h5", &ctx, nullptr, log);
    // With developer_mode set, T follows A: 4 + 4 = 8 entries, and T's announcement sits at index
    // 4. No separate training switch is passed to this sweep.
    EXPECT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[4], "Registering information about keras custom layers from corvane::T");
    // The standard classes register without failing, or say which Keras side is not written yet.
    const std::string keras = message_of<NotImplementedError>(
        [&] { AILayerFactory::standard().get_supported_keras_custom_objects(false, &info, "m.h5", &ctx, nullptr); });
    // Accepts exactly two outcomes, a full sweep or the refusal from NonLinearity. A
    // NotImplementedError with another text fails, and the text is printed.
    EXPECT_TRUE(keras == "<no error>" || keras == "Keras custom activation layers of NonLinearity") << keras;
}

}  // namespace
}  // namespace corvane
