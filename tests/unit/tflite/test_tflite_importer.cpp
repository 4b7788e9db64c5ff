// The TFLite importer pass and the importer base: whole models into a graph of Input,
// Placeholder and operator layers, through the standard factory and through a test class that
// claims every operator.
#include <algorithm>
#include <any>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/input_layer.hpp"
#include "irs/objects/layers/placeholder/placeholder.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "passes/frontend/import_run_conditions.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "passes/frontend/tflite_importer.hpp"
#include "passes/pass_registry.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/tflite/shared_models_index.hpp"
#include "utilities/nd_array.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"

namespace unity_test_tflite_importer {

namespace fs = std::filesystem;
using corvane::testing_support::message_of;
using corvane::testing_support::PassRun;
using corvane::testing_support::TempDir;
using namespace corvane;

namespace {

// Root of the shared models. The tests that read below it first check that INDEX.md or the one
// model they need exists and skip otherwise, so a checkout without the models still passes.
const fs::path kImporterModels = CORVANE_SHARED_MODELS;

// The test class: one layer per operator, every input an activation (so every constant operand
// becomes a placeholder), the operator's output formats kept.
class AnyOp : public testing_support::StandInLayer {
public:
    explicit AnyOp(AILayerDescription d) : StandInLayer(std::move(d)) {}
    // Returns one description for the operator, with the second member of the imported layer left
    // empty. The output formats are copied in under their own keys, which is why tests can later
    // ask an imported layer for "out_0".
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call) {
        AILayerDescription d;
        d.layer_type = AILayerType::CUSTOM;
        for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
        return {{std::move(d), {}}};
    }
    // Declares the static class_record that is defined right below the class; without it that
    // definition would not compile.
    CORVANE_LAYER_CLASS_RECORD()
};

// The record names no operators, so as it stands it claims nothing; any_op_factory fills the
// operator list in a copy. The parameter count of 0 for each type means that no operand is taken
// as a parameter, so a constant operand has to show up as a placeholder layer.
const LayerClassInfo AnyOp::class_record{
    .name = "AnyOp",
    .layer_type = AILayerType::CUSTOM,
    .construct = &construct_layer<AnyOp>,
    .import_tflite_layer = &AnyOp::import_tflite_layer,
    .get_tflite_params_count = [](const std::string&, int) { return 0; },
    .bases = {&AILayer::class_record},
};

// A factory whose test class claims `types` (with the real Input and Placeholder classes).
std::unique_ptr<AILayerFactory> any_op_factory(const std::set<std::string>& types) {
    // Works on a copy, so the types claimed for one model do not leak into the static record and
    // from there into the factory of the next model.
    LayerClassInfo any = AnyOp::class_record;
    any.operators.tflite.assign(types.begin(), types.end());
    // The caller owns the factory. TFLiteImporter is given only a raw pointer to it, so the tests
    // keep the unique_ptr in a variable declared before the importer, which makes it outlive the
    // pass.
    return std::make_unique<AILayerFactory>(std::vector<LayerClassRow>{
        {Input::class_record, 1, 0}, {Placeholder::class_record, 2, 0}, {std::move(any), 3, 0}});
}

// Collects the types as the helper names them, so they match what the importer asks the factory
// for. The set folds repeats: a model with three CONV_2D operators yields the type once.
std::set<std::string> operator_types(const TfliteModel& model) {
    TfliteHelper helper;
    std::set<std::string> types;
    for (int i = 0; i < model.operator_count(); ++i) types.insert(helper.get_layer_type(model, model.op(i)));
    return types;
}

// One import of `file` by a fresh run; the pass and the run stay for inspection.
struct Import {
    // Without a factory the pass is built by its default constructor, which uses the standard
    // classes. The options are set here, before operator() or a test calls initialize.
    explicit Import(const AILayerFactory* factory = nullptr, bool tf_formats = true)
        : pass(factory ? std::make_unique<TFLiteImporter>(factory) : std::make_unique<TFLiteImporter>()) {
        // Set explicitly so that the result does not depend on the _USE_TF_FORMATS variable of the
        // environment, which a fresh Context reads.
        run.context().set_option("env._USE_TF_FORMATS", tf_formats);
        // With no merge list this value alone decides whether the importer runs, whatever the file
        // is called.
        run.context().net_type = "tflite";
    }
    // Runs the order the pass needs: input file into the context, initialize, the run condition,
    // then exec. A failed ASSERT only leaves this function, not the test that called it, so a
    // caller that must stop has to ask HasFatalFailure. An exception from exec passes through,
    // which is why the tests of refused models call initialize and exec themselves.
    void operator()(const std::string& file) {
        run.context().input_files = {file};
        pass->initialize(run.ir);
        ASSERT_TRUE(pass->has_to_be_executed());
        EXPECT_EQ(pass->exec(), AIPassOutcome::SUCCESS);
    }
    // Dereferences the network and its graph without a check, so call it only once the pass has
    // run.
    AIGraph& graph() { return *run.ir.get_network()->get_graph(); }
    // Declared before the pass and therefore destroyed after it: the pass was initialised with
    // this run's representation and must not outlive it.
    PassRun run;
    std::unique_ptr<TFLiteImporter> pass;
};

// Joins without spaces, so {1, 2, 3} gives "[1,2,3]" and an empty shape gives "[]". The text
// serves twice: as the shape part of an index entry and as a JSON array in the models built below.
std::string shape_text(const std::vector<std::int64_t>& v) { return fmt::format("[{}]", fmt::join(v, ",")); }

// Throws if the root directory does not exist, so callers check for INDEX.md first. The list is
// sorted because directory iteration has no defined order, and a failure should appear at the same
// place in each run.
std::vector<fs::path> shared_tflite_files() {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(kImporterModels))
        if (e.path().extension() == ".tflite") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// ------------------------------------------------------------------------------------------

TEST(TfliteImporter, EverySharedModelImportsWithTheTestClassAsItsIndexRowSays) {
    if (!fs::exists(kImporterModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    // The rows are keyed by the model's path relative to the root. A model without a row makes the
    // at() below throw, which fails the test rather than passing the model over.
    const auto rows = testing_support::read_index(kImporterModels);
    int files = 0;
    for (const fs::path& path : shared_tflite_files()) {
        const std::string rel = fs::relative(path, kImporterModels).string();
        SCOPED_TRACE(rel);
        ++files;
        const auto& row = rows.at(rel);
        const auto model = TfliteModel::load(path.string());
        // The factory claims exactly the types this model uses, so no operator can be refused for
        // want of a class and the test sees only how the importer builds the graph.
        const auto factory = any_op_factory(operator_types(*model));
        Import import(factory.get());
        import(path.string());
        // Stops at the first model whose import hit a fatal failure, since the checks below would
        // dereference a graph that may not be there.
        if (HasFatalFailure()) return;
        AIGraph& g = import.graph();

        // Per operator type the layer count of the index; outputs as many as the index lists.
        std::map<std::string, int> ops;
        // The layers of the graph are sorted into three groups here: inputs as text, placeholders
        // by layer name with their shape, and a count per original operator type.
        std::vector<std::string> inputs;
        std::map<std::string, std::vector<std::int64_t>> placeholders;
        // The importer records tensor name to layer; this is the reverse, needed because an input
        // layer alone does not tell which tensor it came from. Tensors that got no entry in the
        // importer's index are passed over. Operator outputs land here too, but only input layers
        // are looked up.
        std::map<std::string, const tflite::Tensor*> source_tensor;  // layer name -> tensor
        for (int t = 0; t < model->tensor_count(); ++t) {
            const auto it = import.pass->tensor_to_layer_index().find(model->tensor_name(model->tensor(t)));
            if (it != import.pass->tensor_to_layer_index().end()) source_tensor[it->second.first] = &model->tensor(t);
        }
        const auto* model_inputs = model->subgraph().inputs();
        for (const auto& layer : g.get_layers()) {
            if (layer->is_input()) {
                const tflite::Tensor* t = source_tensor.at(layer->get_name());
                // Being an input layer is not enough to be a model input: recurrent state also
                // becomes one. Such a layer must come from a variable tensor and is then left out
                // of the comparison, because the index lists only the declared inputs.
                if (std::find(model_inputs->begin(), model_inputs->end(), model->tensor_index(*t)) == model_inputs->end()) {
                    // A tensor without data that no operator writes and the model does not list
                    // as an input: the state of a recurrent operator.
                    EXPECT_TRUE(t->is_variable()) << layer->get_name();
                    continue;
                }
                const auto& s = layer->get_shapes(Direction::OUTPUT, Implementation::DL).at(0);
                // Builds the same text as an index entry: the numpy name of the format directly
                // followed by the shape.
                inputs.push_back(layer->get_format("out_0")->get_numpy_format() + shape_text(s->get_values()));
            } else if (layer->is_placeholder()) {
                placeholders[layer->get_name()] = std::dynamic_pointer_cast<Placeholder>(layer)->value_shape()->get_values();
            } else {
                // Keyed by the type the operator had in the file, since the test class gives its
                // layers the one type CUSTOM and that would fold all operators into a single
                // count.
                ++ops[*layer->get_original_layer_type()];
            }
        }
        EXPECT_EQ(ops, row.operators);
        // Only the number of outputs is compared here, not their types or shapes.
        EXPECT_EQ(g.get_output_layers().size(), row.outputs.size());
        // Sorted copies are compared because the order of the layers in the graph need not be the
        // order of the model's input list. Duplicates still count: two inputs of the same type and
        // shape must appear twice on both sides.
        std::vector<std::string> expected_inputs = row.inputs;
        std::sort(inputs.begin(), inputs.end());
        std::sort(expected_inputs.begin(), expected_inputs.end());
        EXPECT_EQ(inputs, expected_inputs);

        // One placeholder per constant operand with the tensor's shape; no edge for an omitted input.
        std::set<int> constants;
        // Counts uses, while the set beside it counts tensors. A constant read by two operators
        // adds two to the uses but is expected as a single placeholder.
        int used_inputs = 0;
        for (int i = 0; i < model->operator_count(); ++i)
            for (std::int32_t t : *model->op(i).inputs()) {
                // A negative index marks an optional operand that the operator leaves out; it has
                // no tensor to look up and must not produce an edge.
                if (t < 0) continue;
                ++used_inputs;
                if (!model->tensor_data(model->tensor(t)).empty()) constants.insert(t);
            }
        // Together with the lookup of each constant below, the equal sizes rule out a placeholder
        // that belongs to no constant operand.
        EXPECT_EQ(placeholders.size(), constants.size());
        std::set<std::string> seen;
        for (int t : constants) {
            const auto& tensor = model->tensor(t);
            const std::string name = model->tensor_name(tensor);
            ASSERT_TRUE(import.pass->tensor_to_layer_index().count(name)) << name;
            const std::string layer = import.pass->tensor_to_layer_index().at(name).first;
            ASSERT_TRUE(placeholders.count(layer)) << layer;
            std::vector<std::int64_t> dims;
            // A tensor stored without a shape field is compared as an empty shape, which keeps the
            // null pointer from being read.
            if (tensor.shape()) dims.assign(tensor.shape()->begin(), tensor.shape()->end());
            EXPECT_EQ(placeholders.at(layer), dims) << name;
        }
        int edges = 0;
        // Predecessors are taken with their ports because an operator may read one tensor through
        // two operands, and the expected number counts each of those operands.
        for (const auto& layer : g.get_layers()) edges += static_cast<int>(g.get_predecessor_layers_with_ports(layer).size());
        EXPECT_EQ(edges, used_inputs);
    }
    // A lower bound on the files seen. Without it an empty or half-filled model directory would
    // run the loop over little or nothing and still pass.
    EXPECT_GE(files, 113);
}

// Which types of a model the standard factory imports now: those whose class is built with a
// TFLite import.
bool importable(const std::string& type) {
    // Asks the standard factory itself, so the expectation follows the classes as they gain
    // imports and no list of types has to be kept up here.
    const auto map = AILayerFactory::standard().get_dl_layer_int_layer(DLFramework::TFLITE, false);
    // Must come before at(), which needs the type to be present; an unknown type simply counts as
    // not importable.
    if (!map.contains(type)) return false;
    const LayerClassInfo* cls = map.at(type);
    // Both conditions are needed: a class can be registered while still pending, and a finished
    // class may have no TFLite import.
    return !cls->pending && cls->hook(&LayerClassInfo::import_tflite_layer) != nullptr;
}

TEST(TfliteImporter, StandardFactoryImportsOrNamesExactlyTheTypesItCannotImport) {
    if (!fs::exists(kImporterModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    const auto rows = testing_support::read_index(kImporterModels);
    int imported = 0, refused = 0;
    for (const fs::path& path : shared_tflite_files()) {
        const std::string rel = fs::relative(path, kImporterModels).string();
        SCOPED_TRACE(rel);
        // The refusal has to name all types that cannot be imported, not just the first one met,
        // so they are collected from the index row before the import is tried.
        std::vector<std::string> missing;
        for (const auto& [type, count] : rows.at(rel).operators)
            if (!importable(type)) missing.push_back(type);
        // No factory is passed, so this run uses the standard classes. The steps are done by hand
        // because exec may throw here and its message is what the test compares.
        Import import;
        import.run.context().input_files = {path.string()};
        import.pass->initialize(import.run.ir);
        // message_of gives "<no error>" when nothing is thrown, so one string covers both outcomes
        // of the run.
        const std::string message = message_of<NotImplementedError>([&] { import.pass->exec(); });
        if (missing.empty()) {
            EXPECT_EQ(message, "<no error>");
            ++imported;
        } else {
            // The index lists types in map order: sorted, as the message must be.
            EXPECT_EQ(message, fmt::format("Unsupported layer types: {}, stopping.", fmt::join(missing, ", ")));
            ++refused;
        }
    }
    // Keeps the test from passing when each model is refused: that would match the messages above
    // but import nothing.
    EXPECT_GE(imported, 2) << "the reshape models";
    // Every shared model imports now (the detection post-process was the last refused); a model of
    // an operator without an import is held to the sorted refusal above.
    EXPECT_EQ(imported + refused, static_cast<int>(shared_tflite_files().size()));
}

TEST(TfliteImporter, ReshapeModelBecomesInputAndReshapeWithTheResolvedTarget) {
    const fs::path file = kImporterModels / "tflite/glow-ops/reshape_neg_shape.tflite";
    if (!fs::exists(file)) GTEST_SKIP() << "shared models absent";
    Import import;
    import(file.string());
    AIGraph& g = import.graph();
    const auto layers = g.get_layers();
    // The standard factory differs from the test class here: RESHAPE reads its constant operand as
    // a parameter, so the graph has two layers where the test class would give three.
    ASSERT_EQ(layers.size(), 2u) << "the target shape is a parameter of the reshape, not a placeholder";
    EXPECT_TRUE(layers[0]->is_input());
    // Six elements in all, which is what fixes the open dimension of the target: 1 * 2 * 3 over a
    // leading 1 leaves 6.
    EXPECT_EQ(layers[0]->get_shapes(Direction::OUTPUT, Implementation::DL).at(0)->get_values(), (ShapeValues{1, 2, 3}));
    ASSERT_TRUE(layers[1]->is_reshape());
    // The model's target holds a -1; the output tensor is [1, 6].
    EXPECT_EQ(std::dynamic_pointer_cast<Reshape>(layers[1])->target_shape().get_values(), (ShapeValues{1, 6}));
    // The original type, the operator's index and the corresponding name belong together: type
    // RESHAPE at index 0 gives "RESHAPE_0".
    EXPECT_EQ(*layers[1]->get_original_layer_type(), "RESHAPE");
    EXPECT_EQ(layers[1]->get_original_id(), 0);
    EXPECT_EQ(layers[1]->get_corresponding_name(), std::vector<std::string>{"RESHAPE_0"});
    ASSERT_EQ(g.get_output_layers().size(), 1u);
    EXPECT_EQ(g.get_output_layers()[0].first, layers[1]);
    EXPECT_EQ(g.get_predecessor_layers(layers[1]), std::vector<AILayerPtr>{layers[0]});
    // The network takes its name from the file name without directory and extension.
    EXPECT_EQ(import.run.ir.get_network()->_model().at("name").as_string(), "reshape_neg_shape");
}

// RESHAPE, SQUEEZE and EXPAND_DIMS with their target from a constant, the options or the rule.
TEST(TfliteImporter, ReshapeOperatorsTakeTheirTargetFromConstantOptionsOrRule) {
    // In op_json the operator's name comes first, in quotes and closed by a bracket, and the
    // operator's other fields follow after a comma. The code below cuts the string at these two
    // places, so a new case has to keep that form.
    struct Case {
        std::string op_json;  // opcode and operator fields
        // Left empty when the operator has no constant operand; otherwise it becomes tensor 2 and
        // points at buffer 1.
        std::string extra_tensor;
        std::vector<std::int64_t> in_shape;
        std::vector<std::int64_t> target;  // empty: refused
        std::string message;
    };
    // Tensor 0: data, 1: output, 2: the constant operand when there is one.
    const std::vector<Case> cases = {
        {R"("RESHAPE"], "inputs": [0, 2])", R"({"name": "s", "type": "INT32", "shape": [2], "buffer": 1})", {1, 2, 3},
         {3, 2}, ""},
        {R"("RESHAPE"], "inputs": [0], "builtin_options_type": "ReshapeOptions", "builtin_options": {"new_shape": [-1]})",
         "", {1, 2, 3}, {6}, ""},
        {R"("SQUEEZE"], "inputs": [0])", "", {1, 2, 1, 3}, {2, 3}, ""},
        {R"("SQUEEZE"], "inputs": [0], "builtin_options_type": "SqueezeOptions", "builtin_options": {"squeeze_dims": [-2]})",
         "", {1, 2, 1, 3}, {1, 2, 3}, ""},
        {R"("SQUEEZE"], "inputs": [0], "builtin_options_type": "SqueezeOptions", "builtin_options": {"squeeze_dims": [1]})",
         "", {1, 2, 1, 3}, {}, "Operator 0 (SQUEEZE): axis 1 cannot be squeezed from [1, 2, 1, 3]"},
        {R"("EXPAND_DIMS"], "inputs": [0, 2])", R"({"name": "a", "type": "INT32", "shape": [], "buffer": 1})",
         {2, 3}, {2, 3, 1}, ""},
    };
    // The targets traced: RESHAPE with [-1] turns 1 * 2 * 3 elements into [6]; SQUEEZE without
    // options drops each 1 of [1, 2, 1, 3]; squeeze_dims -2 means axis 2 of four, leaving [1, 2,
    // 3]; axis 1 has size 2 and is refused; EXPAND_DIMS with axis -1 appends a 1 to [2, 3].
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op_json);
        // Cuts out the name with both quotes, so it can be pasted into the JSON as it is and
        // compared with "\"RESHAPE\"" for the choice of the buffer.
        const std::string op = c.op_json.substr(0, c.op_json.find('"', 1) + 1);
        // Buffer 1 holds little-endian int32 values: 3 and 2 for RESHAPE, or four 255 bytes, which
        // read as -1, for the axis of EXPAND_DIMS. The output tensor is declared as [1], which is
        // none of the expected targets, so a target taken from the output's shape would fail the
        // test. The operator's remaining fields are what follows the first comma and space of
        // op_json.
        std::string json = R"({"version": 3, "operator_codes": [{"builtin_code": )" + op + R"(}],
          "buffers": [{}, {"data": )" +
                           (op == "\"RESHAPE\"" ? "[3, 0, 0, 0, 2, 0, 0, 0]" : "[255, 255, 255, 255]") + R"(}],
          "subgraphs": [{"tensors": [{"name": "x", "shape": )" + shape_text(c.in_shape) + R"(},
                                     {"name": "y", "shape": [1]})" +
                           (c.extra_tensor.empty() ? "" : ", " + c.extra_tensor) + R"(],
            "inputs": [0], "outputs": [1],
            "operators": [{"opcode_index": 0, "outputs": [1], )" + c.op_json.substr(c.op_json.find(',') + 2) + R"(}]}]})";
        TempDir dir;
        const fs::path file = dir.path() / "m.tflite";
        testing_support::write_bytes(file, testing_support::tflite_from_json(json));
        Import import;
        if (!c.target.empty()) {
            import(file.string());
            const auto layers = import.graph().get_layers();
            ASSERT_EQ(layers.size(), 2u);
            // SQUEEZE and EXPAND_DIMS must also arrive as Reshape layers, so the same cast serves
            // all three operators.
            EXPECT_EQ(std::dynamic_pointer_cast<Reshape>(layers[1])->target_shape().get_values(), c.target);
        } else {
            import.run.context().input_files = {file.string()};
            import.pass->initialize(import.run.ir);
            // An error found while importing an operator is given the file path as prefix; the
            // table holds only the part after it.
            EXPECT_EQ(message_of<InvalidModelError>([&] { import.pass->exec(); }), file.string() + ": " + c.message);
        }
    }
}

TEST(TfliteImporter, BadFilesAreInvalidModelErrorsNamingTheFile) {
    TempDir dir;
    const fs::path file = dir.path() / "bad.tflite";
    // Eight bytes, enough for the root offset and the identifier, but the identifier reads TFL2
    // where a TFLite file has TFL3. The file is therefore refused by its header.
    testing_support::write_bytes(file, {0x18, 0, 0, 0, 'T', 'F', 'L', '2'});
    Import import;
    import.run.context().input_files = {file.string()};
    import.pass->initialize(import.run.ir);
    EXPECT_EQ(message_of<InvalidModelError>([&] { import.pass->exec(); }),
              file.string() + " does not contain a valid tflite model");
    // What was done before the failure stays: the description and the empty default graph.
    EXPECT_EQ(import.run.ir.get_network()->get_graph()->size(), 0u);
}

// A tensor type with no counterpart here is named with its tensor, not as a bare key.
TEST(TfliteImporter, AnUnsupportedTensorTypeNamesTheTensorAndItsType) {
    // The second operand is the unsupported one. The first has a supported type, so the message
    // must pick out tensor 'c' and not merely name the operator.
    const std::string json = R"({"version": 3, "operator_codes": [{"builtin_code": "ADD"}], "buffers": [{}],
      "subgraphs": [{"tensors": [{"name": "x", "type": "FLOAT32", "shape": [1, 4]},
                                 {"name": "c", "type": "COMPLEX128", "shape": [1, 4]},
                                 {"name": "y", "type": "FLOAT32", "shape": [1, 4]}],
        "inputs": [0, 1], "outputs": [2],
        "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2]}]}]})";
    TempDir dir;
    const fs::path file = dir.path() / "complex.tflite";
    testing_support::write_bytes(file, testing_support::tflite_from_json(json));
    Import import;
    import.run.context().input_files = {file.string()};
    import.pass->initialize(import.run.ir);
    EXPECT_EQ(message_of<InvalidModelError>([&] { import.pass->exec(); }),
              file.string() + ": Operator 0 (ADD): tensor 'c' has the type COMPLEX128, which this tool does not support");
}

// ------------------------------------------------------------------------------------------
// The importer base

TEST(Importer, NamesFormatsAndCompatibility) {
    // The suffix "_TYPE_NAME" is literal text, added again and again until the name is not in the
    // given set. With both "conv" and "conv_TYPE_NAME" taken, the suffix therefore appears twice.
    EXPECT_EQ(Importer::_deduplicate_name("conv", {}), "conv");
    EXPECT_EQ(Importer::_deduplicate_name("conv", {"conv"}), "conv_TYPE_NAME");
    EXPECT_EQ(Importer::_deduplicate_name("conv", {"conv", "conv_TYPE_NAME"}), "conv_TYPE_NAME_TYPE_NAME");

    const auto f0 = AIFormat::get_default_float32();
    const auto f1 = std::make_shared<AIFormat>(AIFormat::build_from_numpy(DType::Int8));
    const auto f2 = std::make_shared<AIFormat>(AIFormat::build_from_numpy(DType::Int32));
    // The first n formats become "param_0", "param_1" and so on, and what is left over is returned
    // in its order. The formats are shared pointers, so the comparisons below ask for the very
    // same objects, not for equal copies.
    auto [two, rest] = Importer::_map_fmt_params(2, {f0, f1, f2});
    EXPECT_EQ(two.size(), 2u);
    EXPECT_EQ(two.at("param_0"), f0);
    EXPECT_EQ(two.at("param_1"), f1);
    EXPECT_EQ(rest, std::vector<Importer::FormatPtr>{f2});
    // Asking for more parameters than there are formats is no error: three wanted and two given
    // yields two entries and an empty rest.
    auto [three, none] = Importer::_map_fmt_params(3, {f0, f1});
    EXPECT_EQ(three.size(), 2u);
    EXPECT_TRUE(none.empty());
    auto [zero, all] = Importer::_map_fmt_params(0, {f0, f1});
    EXPECT_TRUE(zero.empty());
    EXPECT_EQ(all.size(), 2u);
    EXPECT_TRUE(Importer::_build_hesevex(1, "x").empty());

    TFLiteImporter importer;
    // The check looks at the end of the name, dot included and case kept: "a.b.tflite" passes,
    // while "m.TFLITE" and "mtflite" do not.
    for (const char* yes : {"m.tflite", "dir/a.b.tflite"}) EXPECT_TRUE(importer._check_compatibility(yes)) << yes;
    for (const char* no : {"m.h5", "m.hdf5", "m.keras", "m.onnx", "m.pb", "m.TFLITE", "mtflite", "m"})
        EXPECT_FALSE(importer._check_compatibility(no)) << no;
}

TEST(TfliteImporter, RunsForTfliteModelsOnly) {
    // Without a merge list net_type decides alone and the file name is not looked at. With one, a
    // path in the list, the first input file or a held model can each make the importer run, even
    // when net_type is "onnx". As the rows show, a path in the merge list matches by its ending
    // without the dot ("atflite") but in lower case only.
    struct Case {
        std::vector<std::string> merge_models;
        std::string first_input;
        std::string net_type;
        bool runs;
        // The classes of models held in memory, merged after the files.
        std::vector<std::string> held = {};
    };
    const std::vector<Case> cases = {
        {{}, "m.onnx", "tflite", true},     // the model type decides without a merge
        {{}, "m.tflite", "onnx", false},
        {{"a.onnx", "b.tflite"}, "x", "onnx", true},
        {{"a.onnx"}, "m.tflite", "onnx", true},
        {{"a.onnx"}, "m.onnx", "onnx", false},
        {{"a.TFLITE"}, "m.onnx", "onnx", false},
        {{"atflite"}, "m.onnx", "onnx", true},
        // A TFLite model held in memory is this importer's; a Keras or ONNX one is not.
        {{"a.onnx"}, "m.onnx", "onnx", true, {"Model"}},
        {{"a.onnx"}, "m.onnx", "onnx", false, {"Sequential", "Functional", "ModelProto"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {} held {}", fmt::join(c.merge_models, ","), c.first_input, c.net_type,
                                 fmt::join(c.held, ",")));
        PassRun run;
        run.context().net_type = c.net_type;
        run.context().input_files = {c.first_input};
        MergeInfo& merge = run.ir.get_merge_info_instance();
        for (const auto& m : c.merge_models) merge.merge_models.push_back(m);
        for (const auto& name : c.held) {
            // The object is stored under the index its entry is about to get, so this line must
            // come before the push_back that makes the list longer. The null entry itself marks
            // that the model is held in memory and not in a file.
            merge.merge_objects[merge.merge_models.size()] = MergeModelObject{name, "", std::any()};
            merge.merge_models.push_back(nullptr);
        }
        TFLiteImporter pass;
        pass.initialize(run.ir);
        // Only the condition is asked and exec is not called, so none of the files named in the
        // table has to exist.
        EXPECT_EQ(pass.has_to_be_executed(), c.runs);
    }
}

TEST(Importer, TwoFileMergeImportsEachModelIntoItsOwnNetwork) {
    const fs::path a = kImporterModels / "tflite/glow-ops/reshape.tflite";
    const fs::path b = kImporterModels / "tflite/glow-ops/conv2d_valid.tflite";
    if (!fs::exists(a) || !fs::exists(b)) GTEST_SKIP() << "shared models absent";
    // One factory for both models: it must claim the operator types of the two files together,
    // since the same pass imports them one after the other.
    const auto factory = any_op_factory({"RESHAPE", "CONV_2D"});
    PassRun run;
    run.context().set_option("generate.merge", true);
    run.context().net_type = "tflite";
    run.context().input_files = {a.string()};
    MergeInfo& merge = run.ir.get_merge_info_instance();
    // An ONNX path stands between the two TFLite models, so the test shows that results keep the
    // position of their entry and are not packed together.
    merge.merge_models = {a.string(), "other.onnx", b.string()};
    TFLiteImporter pass(factory.get());
    pass.initialize(run.ir);
    ASSERT_TRUE(pass.has_to_be_executed());
    EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);

    ASSERT_TRUE(merge.merge_nets.has_value());
    // One slot for each merge entry, also for those this importer leaves to others. In the lists
    // checked below such a slot stays null, an empty string or nullopt.
    ASSERT_EQ(merge.merge_nets->size(), 3u);
    EXPECT_EQ(merge.merge_nets->at(0)->get_name(), "reshape") << "a network is named after its model";
    EXPECT_EQ(merge.merge_nets->at(1), nullptr) << "an ONNX model is not this importer's";
    EXPECT_EQ(merge.merge_nets->at(2)->get_name(), "conv2d_valid");
    EXPECT_EQ(merge.net_types, (std::vector<std::string>{"tflite", "", "tflite"}));
    EXPECT_EQ(merge.channel_last_models, (std::vector<std::optional<bool>>{true, std::nullopt, true}));
    EXPECT_EQ(merge.is_keras_3, (std::vector<std::optional<bool>>{false, std::nullopt, false}));
    // The position of the last merge entry, which in this test is also the last model imported.
    EXPECT_EQ(merge.importer_index, 2u);
    // Input, the target shape's placeholder (the test class takes no parameter), reshape.
    EXPECT_EQ(merge.merge_nets->at(0)->get_graph()->size(), 3u);
    EXPECT_EQ(merge.merge_nets->at(2)->get_graph()->get_output_layers().size(), 1u);
    // The main network: the first model's description and an empty "main_model" graph.
    AINetwork* main = run.ir.get_network();
    // The description comes from the first model although the layers are in the merged networks,
    // so the main graph stays empty.
    EXPECT_EQ(main->_model().at("name").as_string(), "reshape");
    EXPECT_EQ(main->get_graph()->size(), 0u);
    // The maps hold what the last model left; the name map is emptied after a file's parse.
    EXPECT_TRUE(pass.name_to_ai_layer()->empty());
    // Unlike the name map, the tensor index is not emptied after a file, so what it holds after a
    // merge belongs to the last model only.
    EXPECT_FALSE(pass.tensor_to_layer_index().empty());
}

// A model held in memory (a cut model, for instance) sits beside files in the merge list: the
// TFLite importer takes the "Model" objects, names their graph "model<i>", types them "tflite",
// and leaves the other classes' objects alone.
TEST(Importer, MergeTakesTfliteModelsHeldInMemory) {
    const fs::path a = kImporterModels / "tflite/glow-ops/reshape.tflite";
    const fs::path b = kImporterModels / "tflite/glow-ops/conv2d_valid.tflite";
    if (!fs::exists(a) || !fs::exists(b)) GTEST_SKIP() << "shared models absent";
    const auto factory = any_op_factory({"RESHAPE", "CONV_2D"});
    PassRun run;
    run.context().set_option("generate.merge", true);
    run.context().set_option("generate.ood", true);
    run.context().net_type = "onnx";
    run.context().input_files = {"x.onnx"};
    MergeInfo& merge = run.ir.get_merge_info_instance();
    // The null entries need a matching object under the same index in merge_objects; a null entry
    // without one is an error, as the next test shows.
    merge.merge_models = {a.string(), nullptr, nullptr};
    // std::any gives its content back only under the exact type it was stored with, so the pointer
    // is spelled out as a shared pointer to a const model and not left to whatever load returns.
    merge.merge_objects[1] = MergeModelObject{"Model", "", std::shared_ptr<const TfliteModel>(TfliteModel::load(b.string()))};
    // Carries no model at all. The importer decides by the class name "Sequential" and must not
    // try to open the empty content.
    merge.merge_objects[2] = MergeModelObject{"Sequential", "seq", std::any()};
    // Starts out all true so that a write shows: the two entries this importer handles turn false,
    // and the third must still be true afterwards.
    run.ir.get_ood_info_instance().is_keras_3 = {true, true, true};
    TFLiteImporter pass(factory.get());
    pass.initialize(run.ir);
    ASSERT_TRUE(pass.has_to_be_executed()) << "a TFLite model in memory is this importer's";
    EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);

    ASSERT_EQ(merge.merge_nets->size(), 3u);
    const auto& net1 = merge.merge_nets->at(1);
    ASSERT_NE(net1, nullptr);
    // A held model has no file to be named after, so its network is called after its index, as is
    // its graph, "model1".
    EXPECT_EQ(net1->get_name(), "net_1");
    ASSERT_EQ(net1->_collection_graphs().size(), 1u);
    EXPECT_EQ(net1->_collection_graphs().get_items().front().name, "model1");
    EXPECT_EQ(net1->get_graph()->get_output_layers().size(), 1u);
    EXPECT_EQ(merge.merge_nets->at(2), nullptr) << "a Keras object is not this importer's";
    EXPECT_EQ(merge.net_types, (std::vector<std::string>{"tflite", "tflite", ""}));
    EXPECT_EQ(merge.channel_last_models, (std::vector<std::optional<bool>>{true, true, std::nullopt}));
    // The object's own Keras 3 slot is not written; the detector's is.
    EXPECT_EQ(merge.is_keras_3, (std::vector<std::optional<bool>>{false, std::nullopt, std::nullopt}));
    EXPECT_EQ(run.ir.get_ood_info_instance().is_keras_3, (std::vector<std::optional<bool>>{false, false, true}));
    // Ends at the last entry although the last model imported stands at 1: the index counts the
    // entries gone through, not the models taken.
    EXPECT_EQ(merge.importer_index, 2u);
}

TEST(Importer, AMergeEntryNeitherPathNorHeldModelIsRefusedByIndex) {
    const fs::path a = kImporterModels / "tflite/glow-ops/reshape.tflite";
    if (!fs::exists(a)) GTEST_SKIP() << "shared models absent";
    PassRun run;
    run.context().set_option("generate.merge", true);
    run.context().net_type = "tflite";
    run.context().input_files = {a.string()};
    // The second entry is null and no object is stored for index 1. The first entry is a good
    // model, so the message must carry the position of the bad one.
    run.ir.get_merge_info_instance().merge_models = {a.string(), nullptr};
    const auto factory = any_op_factory({"RESHAPE"});
    TFLiteImporter pass(factory.get());
    pass.initialize(run.ir);
    EXPECT_EQ(message_of<ValueError>([&] { pass.exec(); }),
              "merge model 1 is neither a file path nor a model held in memory");
}

// ------------------------------------------------------------------------------------------
// The unbuilt passes of the import list run only for the feature they serve.

TEST(ImportRunConditions, EachUnbuiltImportPassRunsOnlyForItsFeature) {
    // A pass is named as the registry knows it. The model may be null, which stands for a plain
    // "m.tflite"; the option may be null when the model file alone is to trigger the pass.
    struct Case {
        const char* pass;
        const char* option;  // the option that asks for the feature; null: by the model file
        OptionValue value;
        const char* model;
        const char* feature;  // how the stop names what was asked
    };
    const std::vector<Case> cases = {
        {"CutModel", "general.cut_output_tensors", OptionValue::array({"t1"}), nullptr, "a model cut (general.cut_*)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pass);
        {
            // The control run: the same model type without the option. It has its own block, so
            // its pass and its representation are gone before the second run starts.
            PassRun plain;
            plain.context().net_type = "tflite";
            plain.context().input_files = {"m.tflite"};
            auto pass = pass_class(c.pass).create();
            pass->initialize(plain.ir);
            EXPECT_FALSE(pass->has_to_be_executed()) << "a plain TFLite run skips it";
        }
        PassRun asked;
        asked.context().net_type = "tflite";
        asked.context().input_files = {c.model ? c.model : "m.tflite"};
        if (c.option) asked.context().set_option(c.option, c.value);
        auto pass = pass_class(c.pass).create();
        pass->initialize(asked.ir);
        ASSERT_TRUE(pass->has_to_be_executed());
        // The stop must consist of the feature text and nothing else, since the whole message is
        // compared.
        EXPECT_EQ(message_of<NotImplementedError>([&] { pass->exec(); }), std::string(c.feature));
    }
}

}  // namespace

namespace {

TEST(TfliteImporter, QuantisedFormatsAreKeptUnlessTheUserTurnsThemOff) {
    const char* saved = std::getenv("_USE_TF_FORMATS");
    // Copied into a string at once, because the pointer from getenv may no longer be good after
    // the setenv and unsetenv calls below.
    const std::string saved_value = saved ? saved : "";
    ::unsetenv("_USE_TF_FORMATS");
    EXPECT_EQ(Context().get_option("env._USE_TF_FORMATS"), true);
    ::setenv("_USE_TF_FORMATS", "0", 1);
    EXPECT_EQ(Context().get_option("env._USE_TF_FORMATS"), false);
    // Puts the variable back before the skip further down can leave the test; otherwise later
    // tests in the same process would see the changed value. A variable that was not set is
    // removed again rather than set to an empty text.
    if (saved) ::setenv("_USE_TF_FORMATS", saved_value.c_str(), 1);
    else ::unsetenv("_USE_TF_FORMATS");

    // An int8 model keeps its input's int8 format and scale by default; the float import stays.
    const fs::path file = kImporterModels / "tflite/tflite-micro/hello_world_int8.tflite";
    if (!fs::exists(file)) GTEST_SKIP() << "shared models absent";
    const auto model = TfliteModel::load(file.string());
    // From here on the option is set through Import, so the environment no longer matters. Each
    // round builds its own factory and run, and nothing of the first import reaches the second.
    for (bool keep : {true, false}) {
        const auto factory = any_op_factory(operator_types(*model));
        Import import(factory.get(), keep);
        import(file.string());
        const auto heads = import.graph().get_layers([](const AILayer& l) { return l.is_input(); });
        ASSERT_EQ(heads.size(), 1u);
        const auto& f = heads[0]->get_format("out_0");
        const tflite::Tensor& in = model->tensor(model->subgraph().inputs()->Get(0));
        if (keep) {
            EXPECT_EQ(f->get_dtype(), DType::Int8);
            ASSERT_TRUE(f->get_scale().has_value() && f->get_zero().has_value());
            ASSERT_EQ(f->get_scale()->size(), 1u);
            // The file stores scales as 32-bit floats, so the format's value is narrowed to float
            // before the comparison.
            EXPECT_FLOAT_EQ(static_cast<float>(f->get_scale()->at(0)), in.quantization()->scale()->Get(0));
            EXPECT_EQ(f->get_zero()->at(0), in.quantization()->zero_point()->Get(0));
        } else {
            EXPECT_EQ(f->get_dtype(), DType::Float32);
        }
    }
}

}  // namespace

namespace {

TEST(TfliteImporter, NetworkDumpOfAConvolutionModelWithTheTestClass) {
    const fs::path file = kImporterModels / "tflite/glow-ops/conv2d_valid.tflite";
    if (!fs::exists(file)) GTEST_SKIP() << "shared models absent";
    const auto model = TfliteModel::load(file.string());
    const auto factory = any_op_factory(operator_types(*model));
    Import import(factory.get());
    import(file.string());
    const std::string dump = import.run.ir.dump();
    // Only the part from the network section on is compared; what the dump prints before it is cut
    // off. The search includes the newline, which the + 1 then drops, so the expected text starts
    // at "Network".
    const auto at = dump.find("\nNetwork ");
    ASSERT_NE(at, std::string::npos) << dump;
    const fs::path golden = fs::path(CORVANE_SOURCE_DIR) / "tests/unit/tflite/golden/conv2d_valid_network_dump.txt";
    // Opened in binary so that line ends are compared as they are. A golden file that cannot be
    // opened reads as an empty text and fails the comparison.
    std::ifstream in(golden, std::ios::binary);
    const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(dump.substr(at + 1), expected);
}

}  // namespace

}  // namespace unity_test_tflite_importer
