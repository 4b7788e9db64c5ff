/*
 * Checks how layer class records answer for their layers: which class supplies a rewrite or an
 * import hook, and what is raised when that code is not written yet. Records point to their bases,
 * and a lookup follows those links in linearized order towards AILayer's record. The tests come at
 * this through an optimization pass run over a graph, direct searches on small hierarchies, a
 * layer whose record is swapped, and the standard factory. Links and layers hold plain pointers to
 * records, so a record has to stay in place while it is in use.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layers/input_layer.hpp"
#include "irs/objects/layers/no_layer.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "passes/ai_pass_type.hpp"
#include "passes/middleend/ai_optimization_pass.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/layer_samples.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "irs/base/context.hpp"

namespace corvane {
namespace {

using testing_support::message_of;
using testing_support::PassRun;
using testing_support::StandInLayer;

// The same rewrite in two enums: records are keyed by the first and the pass is built with the
// second. They have to stay in step, or the pass would ask about a kind these records do not
// declare.
constexpr RewriteKind kKind = RewriteKind::OPT_MERGE_NL_POOL;
constexpr AIPassType kPassKind = AIPassType::OPT_MERGE_NL_POOL;

// A written rewrite: folds the layer's "fold" attribute away.
const LayerClassInfo kFolder{
    .name = "Folder",
    .rewrites = {{kKind,
                  [](AILayer& l, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
                      // The question depends on the very attribute that the rewrite removes, so
                      // one rewrite turns the answer to false and the pass can settle.
                      return l.is_attribute("fold");
                  },
                  [](AILayer& l, AIGraph*, AILayerFactory*, AILayer*) {
                      l.pop_attribute("fold");
                      return true;
                  }}},
    .bases = {&AILayer::class_record},
};
// Declares the kind, its rewrite not written yet.
const LayerClassInfo kPending{.name = "Pending", .rewrites = {pending_rewrite(kKind)}, .bases = {&AILayer::class_record}};
// Inherits a pending rewrite from a family base.
const LayerClassInfo kFamily{.name = "NonLinearBase", .rewrites = {pending_rewrite(kKind)},
                             .bases = {&AILayer::class_record}};
// Has no rewrite of its own, so the kind is reached only through kFamily, and the error text then
// names both classes.
const LayerClassInfo kChild{.name = "Child", .bases = {&kFamily}};
// Declares other kinds only.
const LayerClassInfo kSilent{.name = "Silent",
                             .rewrites = {pending_rewrite(RewriteKind::OPT_SPLIT_PAD)},
                             .bases = {&AILayer::class_record}};

// Counts every question the template puts to it.
class CountingLayer : public StandInLayer {
public:
    using StandInLayer::StandInLayer;
    bool can_be_optimized(AIGraph* g, RewriteKind kind, AILayer* w, Context* c,
                          const OptimizationObjective* o) override {
        // Counted before delegating, so a question that ends in NotImplementedError is counted
        // too.
        ++asked;
        return StandInLayer::can_be_optimized(g, kind, w, c, o);
    }
    int asked = 0;
};

// The layer keeps the address of the record and not a copy. The record must therefore outlive its
// use by the layer, and tests can compare records by address.
std::shared_ptr<CountingLayer> layer(const char* name, const LayerClassInfo& record) {
    AILayerDescription d;
    d.name = name;
    auto l = make_layer<CountingLayer>(std::move(d));
    l->record = &record;
    return l;
}

class KindPass : public AIOptimizationPass {
public:
    KindPass() : AIOptimizationPass(kPassKind, "KindPass", false) {}
    // Sets the inherited pointer directly, so the pass runs on a network the test built itself.
    // The network has to outlive the run.
    void give_network(AINetwork& network) { _network = &network; }
};

TEST(LayerClassRecord, TemplateAsksOnlyClassesThatDeclareTheKind) {
    struct Case {
        const char* what;
        std::vector<const LayerClassInfo*> classes;
        std::string error;  // NotImplementedError text; empty: the run succeeds
    };
    // The classes of a case share one graph, in the listed order. kSilent declares another kind,
    // so its layer must be passed over without a question.
    const std::vector<Case> cases = {
        {"written rewrite", {&kSilent, &AILayer::class_record, &kFolder}, ""},
        {"pending rewrite", {&kSilent, &kPending}, "rewrite OPT_MERGE_NL_POOL of layer class Pending"},
        {"pending in a base",
         {&kFolder, &kChild},
         "rewrite OPT_MERGE_NL_POOL of layer class Child (declared by NonLinearBase)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PassRun run;
        AINetwork network("net");
        AIGraphPtr graph = network.add_graph(nullptr, "main", true);
        std::vector<std::shared_ptr<CountingLayer>> layers;
        for (const LayerClassInfo* record : c.classes) {
            layers.push_back(layer(record->name.c_str(), *record));
            // Every layer carries the attribute, so a missing one afterwards points to kFolder's
            // rewrite.
            layers.back()->set_attribute("fold", Value(true));
            graph->add_layer(layers.back());
        }
        KindPass pass;
        pass.initialize(run.ir);
        pass.give_network(network);
        if (c.error.empty()) {
            EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);
        } else {
            // In the third case kFolder's layer is already folded when kChild raises. The error
            // does not undo earlier rewrites, and the attribute check below expects exactly that.
            EXPECT_EQ(message_of<NotImplementedError>([&] { pass.exec(); }), c.error);
        }
        // These checks come before the second pass, which may question the layers again and add to
        // counts that are never reset.
        for (const auto& l : layers) {
            const LayerClassInfo& record = l->class_info();
            if (!record.declares(kKind)) {
                EXPECT_EQ(l->asked, 0) << record.name;
            } else {
                // Only a lower bound is fixed, as the pass may ask a layer more than once. It
                // holds for runs that end in an error as well.
                EXPECT_GE(l->asked, 1) << record.name;
            }
            // Only the written rewrite changes its layer.
            EXPECT_EQ(l->is_attribute("fold"), &record != &kFolder) << record.name;
        }
        if (c.error.empty()) {
            // A fresh pass on the same network finds the attribute gone, so one run was enough to
            // reach a stable result.
            KindPass again;
            again.initialize(run.ir);
            again.give_network(network);
            EXPECT_EQ(again.exec(), AIPassOutcome::UNCHANGED);
        }
    }
}

// A rewrite is found in the first record along the linearization that holds one, a shared base
// counting at its last place; a hierarchy too wide for the short walk and a cycle answer alike.
TEST(LayerClassRecord, RewritesAreFoundAlongTheLinearization) {
    // The function bodies do not matter in this test: entries are told apart by their address and
    // by the record that holds them.
    const auto written = [](RewriteKind kind) {
        return LayerRewrite{kind, [](AILayer&, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) { return true; },
                            [](AILayer&, AIGraph*, AILayerFactory*, AILayer*) { return false; }};
    };
    const LayerClassInfo shared{.name = "Shared", .rewrites = {written(kKind)}, .bases = {&AILayer::class_record}};
    // Left has nothing of its own and inherits from Shared, while Right has its own entry. If
    // Shared counted at its first place, Diamond would get Shared's entry through Left; counting
    // at its last place lets Right win.
    const LayerClassInfo left{.name = "Left", .bases = {&shared}};
    const LayerClassInfo right{.name = "Right", .rewrites = {written(kKind)}, .bases = {&shared}};
    // Depth first: Diamond, Left, Shared, ..., Right, Shared, ...; Shared counts after Right.
    const LayerClassInfo diamond{.name = "Diamond", .bases = {&left, &right}};
    // Forty bases with no rewrite of the kind before one that has it, each on the shared base.
    std::vector<LayerClassInfo> plain(40);
    // The vector has its full size before any address is taken. Growing it later could move the
    // elements and leave the pointers in Wide dangling.
    for (std::size_t k = 0; k < plain.size(); ++k) {
        plain[k].name = "Plain" + std::to_string(k);
        plain[k].bases = {&shared};
    }
    LayerClassInfo wide{.name = "Wide"};
    for (const auto& p : plain) wide.bases.push_back(&p);
    // Shared is a base of the forty plain records and of Right, so its last place is after Right,
    // and Right's entry is still the one found.
    wide.bases.push_back(&right);
    LayerClassInfo orphan_wide{.name = "OrphanWide"};
    // One base listed forty times counts once: the order is OrphanWide, Left, Shared, and Shared
    // holds the entry.
    for (std::size_t k = 0; k < 40; ++k) orphan_wide.bases.push_back(&left);

    struct Case {
        const LayerClassInfo* cls;
        RewriteKind kind;
        const LayerClassInfo* owner;  // null: none declared
    };
    const std::vector<Case> cases = {
        {&diamond, kKind, &right},          {&left, kKind, &shared},
        {&diamond, RewriteKind::OPT_SPLIT_PAD, nullptr},
        {&wide, kKind, &right},             {&orphan_wide, kKind, &shared},
        {&wide, RewriteKind::OPT_SPLIT_PAD, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls->name);
        // The reference: the first record of the linearization that lists the kind.
        const LayerClassInfo* expected = nullptr;
        // The loops run to the end without a break, so the null check is what keeps a later match
        // from replacing the first.
        for (const LayerClassInfo* r : c.cls->linearized())
            for (const LayerRewrite& w : r->rewrites)
                if (w.kind == c.kind && expected == nullptr) expected = r;
        ASSERT_EQ(expected, c.owner);
        const LayerClassInfo* owner = nullptr;
        // The owner starts as null and must still be null when nothing is found. On a hit it is
        // the record that holds the entry, which need not be the class that was asked.
        const LayerRewrite* found = c.cls->find_rewrite(c.kind, &owner);
        EXPECT_EQ(owner, c.owner);
        // Compared by address: the search returns the entry inside the owner's record, so the
        // pointer is good only while that record's rewrites stay in place.
        EXPECT_EQ(found, c.owner ? &c.owner->rewrites.front() : nullptr);
        EXPECT_EQ(c.cls->declares(c.kind), c.owner != nullptr);
        EXPECT_TRUE(c.cls->reaches_base());
    }
    // A null base is tolerated and leads nowhere, so the answer is false and not a crash.
    EXPECT_FALSE((LayerClassInfo{.name = "Lone", .bases = {nullptr}}.reaches_base()));

    // This record is not const because the loop can be closed only once B exists. Neither record
    // has a rewrite, so the search cannot stop early: it goes from A to B and back to A, and the
    // error names B, whose base closes the loop.
    LayerClassInfo a{.name = "A"};
    const LayerClassInfo b{.name = "B", .bases = {&a}};
    a.bases = {&b};
    EXPECT_EQ(message_of<AssertionError>([&] { a.find_rewrite(kKind); }), "Layer class B: its bases form a cycle");
    EXPECT_EQ(message_of<AssertionError>([&] { a.reaches_base(); }), "Layer class B: its bases form a cycle");
}

TEST(LayerClassRecord, LayerProtocolAnswersThroughTheRecord) {
    auto l = layer("l", kPending);
    l->set_shapes({std::make_shared<AIShape>(AIShape{2, 3})}, Direction::INPUT, Implementation::DL);
    // The base kinds fall through to AILayer's record; an undeclared kind is refused quietly.
    EXPECT_TRUE(l->can_be_optimized(nullptr, RewriteKind::OPT_ADD_BATCH_ONE, nullptr, nullptr, nullptr));
    EXPECT_FALSE(l->can_be_optimized(nullptr, RewriteKind::OPT_SPLIT_PAD, nullptr, nullptr, nullptr));
    EXPECT_FALSE(l->optimize(nullptr, RewriteKind::OPT_SPLIT_PAD, nullptr, nullptr));
    // Pending is kept apart from undeclared: the question itself raises, as does the rewrite
    // below, so unwritten code is not mistaken for a rewrite that does not apply.
    EXPECT_EQ(message_of<NotImplementedError>([&] { l->can_be_optimized(nullptr, kKind, nullptr, nullptr, nullptr); }),
              "rewrite OPT_MERGE_NL_POOL of layer class Pending");
    EXPECT_EQ(message_of<NotImplementedError>([&] { l->optimize(nullptr, kKind, nullptr, nullptr); }),
              "rewrite OPT_MERGE_NL_POOL of layer class Pending");
    // A class's own entry comes before its bases'.
    const LayerClassInfo refined{.name = "Refined",
                                 .rewrites = {{RewriteKind::OPT_FORCE_FLOAT,
                                               [](AILayer&, const AIGraph*, AILayer*, Context*,
                                                  const OptimizationObjective*) { return false; },
                                               [](AILayer&, AIGraph*, AILayerFactory*, AILayer*) { return false; }}},
                                 .bases = {&AILayer::class_record}};
    // Swapping the pointer changes the answers of the existing layer at once, because it looks the
    // rewrite up through its current record.
    l->record = &refined;
    // Refined's false is final: the search stops at the first entry and does not go on to
    // AILayer's, which answers true for the same layer below.
    EXPECT_FALSE(l->can_be_optimized(nullptr, RewriteKind::OPT_FORCE_FLOAT, nullptr, nullptr, nullptr));
    l->record = &AILayer::class_record;
    EXPECT_TRUE(l->can_be_optimized(nullptr, RewriteKind::OPT_FORCE_FLOAT, nullptr, nullptr, nullptr));
}

// Ignores its arguments; a 7 in a result marks an answer that came through this hook.
int seven(const std::string&, int) { return 7; }
// Takes the vector by value and builds the result from its reverse iterators, so the caller's list
// is left as it was.
std::vector<std::int64_t> reversed(const std::string&, std::vector<std::int64_t> v) { return {v.rbegin(), v.rend()}; }

TEST(LayerClassRecord, HooksFallThroughTheBasesInOrder) {
    const LayerClassInfo mid{.name = "Mid", .get_tflite_params_count = &seven, .bases = {&AILayer::class_record}};
    const LayerClassInfo other{.name = "Other", .reorder_input_tensors = &reversed, .bases = {&AILayer::class_record}};
    // Bases are asked depth first, in their order: Mid's count, Other's reordering.
    const LayerClassInfo leaf{.name = "Leaf", .bases = {&mid, &other}};
    const std::vector<std::int64_t> order{3, 1, 2};
    EXPECT_EQ(leaf.tflite_params_count("TILE", 1), 7);
    // Mid has no reordering, and AILayer, which both bases share, would leave the order as it is.
    // Getting {2, 1, 3} from {3, 1, 2} shows that Other is asked before AILayer, although Mid also
    // leads there.
    EXPECT_EQ(leaf.reorder_inputs("TRANSPOSE_CONV", order), (std::vector<std::int64_t>{2, 1, 3}));
    EXPECT_EQ(mid.reorder_inputs("TRANSPOSE_CONV", order), order);  // AILayer's answer
    // Not every hook has a usable default: with none set in Leaf, Mid or Other, this one raises.
    EXPECT_EQ(message_of<AssertionError>([&] { leaf.lambda_operators(); }), "-");
    EXPECT_TRUE(leaf.reaches_base());
    EXPECT_FALSE((LayerClassInfo{.name = "Orphan"}.reaches_base()));

    // Imports: a pending class is named as such; a built one without the hook names the hook.
    const LayerClassInfo pending = pending_layer_class("Tile", AILayerType::TILE, {{}, {"Tile"}, {"TILE"}});
    // The last of the three name lists is the one that answers for TFLITE.
    EXPECT_EQ(pending.supported_layers(DLFramework::TFLITE), std::vector<std::string>{"TILE"});
    EXPECT_EQ(message_of<NotImplementedError>([&] { pending.import_onnx(OnnxImportCall{nullptr, nullptr, "t", "Tile", Value()}); }),
              "layer class Tile");
    // The parameter count raises as well, and for a pending class the text names the class without
    // the hook.
    EXPECT_EQ(message_of<NotImplementedError>([&] { pending.tflite_params_count("TILE", 1); }), "layer class Tile");
    // The text names Leaf, the class that was asked, and not a base where the search went on.
    EXPECT_EQ(message_of<NotImplementedError>([&] { leaf.import_onnx(OnnxImportCall{nullptr, nullptr, "t", "Tile", Value()}); }),
              "import_onnx_layer of layer class Leaf");
    // The import calls below refer to the model and its first operator, so the model is kept in a
    // variable until the end of the test.
    const auto model = TfliteModel::from_bytes(
        testing_support::tflite_from_json(testing_support::one_operator_json("Xop")), "x.tflite");
    const TfliteHelper helper;
    Context context;
    EXPECT_EQ(message_of<NotImplementedError>(
                  [&] { leaf.import_tflite(TfliteImportCall{nullptr, context, *model, model->op(0), helper, 0, {}}); }),
              "import_tflite_layer of layer class Leaf");
    // A Constant gives an empty result, which is a valid answer and not an error. The same record
    // refuses the TFLite operator below and quotes its raw type.
    EXPECT_TRUE(NoLayer::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "c", "Constant", Value()}).empty());
    EXPECT_EQ(message_of<AssertionError>(
                  [&] { NoLayer::class_record.import_tflite(TfliteImportCall{nullptr, context, *model, model->op(0), helper, 0, {}}); }),
              "Unexpected raw layer type: Xop");
}

TEST(LayerClassRecord, FactoryBuildsLayersThatAnswerWithTheirRecord) {
    AILayerDescription d;
    d.name = "in";
    d.layer_type = AILayerType::INPUT;
    d.shapes.output_dl = {std::make_shared<AIShape>(AIShape{1, 4})};
    const AILayerPtr in = AILayerFactory::standard().create_layer(d);
    // Compared by address: the layer has to answer with the class's own record, and an equal copy
    // would not do.
    EXPECT_EQ(&in->class_info(), &Input::class_record);
    EXPECT_EQ(&AILayerFactory::standard().get_layer_class(DLFramework::KERAS, "InputLayer", false),
              AILayerFactory::standard()._enum_to_class().at(AILayerType::INPUT));
    // Every built standard class reaches AILayer and answers its own record.
    for (const auto& row : standard_layer_classes()) {
        // Classes that are not built are left out, since the loop goes on to construct a layer
        // from each row.
        if (!row.cls.is_built()) continue;
        // Each class starts from a fresh copy of the input description, so attributes filled in
        // for one class do not carry over to the next. The layer type copied from d is then
        // replaced by the row's own.
        AILayerDescription e = d;
        e.layer_type = *row.cls.layer_type;
        testing_support::fill_required_attributes(e, row.cls.name);
        // Constructs through the row's record and not through the factory, so a class wired to
        // another class's record shows up as a name mismatch.
        EXPECT_EQ(row.cls.construct(e)->class_info().name, row.cls.name);
    }
}

}  // namespace
}  // namespace corvane
