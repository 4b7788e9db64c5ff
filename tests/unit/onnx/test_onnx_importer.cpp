// The ONNX importer pass: bad files refused with an error naming the file, node or tensor; what
// a hook receives; constants, inputs, order and the channel position of the graph; every shared
// ONNX model through a test class that claims every operator and through the standard factory.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <typeinfo>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "core/exceptions.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "passes/ai_pass_factory.hpp"
#include "passes/frontend/onnx/onnx_node_walk.hpp"
#include "unit/onnx/onnx_test_support.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/tflite/shared_models_index.hpp"
#include "utilities/nd_array.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing_support::any_onnx_factory;
using corvane::testing_support::OnnxImport;
using corvane::testing_support::PassRun;
using corvane::testing_support::seen_calls;

namespace {

// The folder is fixed when the tests are built. The tests that read from it first check that it
// exists and skip without it, so a machine that lacks the shared models still passes.
const fs::path kModels = CORVANE_SHARED_MODELS;
const fs::path kOnnx2c = kModels / "onnx/onnx2c";

// The family of what `f` raised and its text: "invalid", "not implemented", "load" (an OS
// error), "other <what>" for anything else, "none" when it returned.
template <class F>
std::pair<std::string, std::string> failure_of(F&& f) {
    // The first matching handler wins, so the specific families stand before Exception, and
    // Exception before std::exception. A gtest ASSERT that fails inside f does not throw: it
    // records its failure and returns, and the family is then "none".
    try {
        f();
    } catch (const InvalidModelError& e) {
        // The text of this error is optional. An empty string takes its place, so an error without
        // text fails the caller's comparison instead of raising again from here.
        return {"invalid", e.mess().value_or("")};
    } catch (const NotImplementedError& e) {
        return {"not implemented", e.message()};
    } catch (const OSError& e) {
        return {"load", e.message()};
    } catch (const Exception& e) {
        // The mangled type name is only there for the failure report. Callers look for the prefix
        // "other", which this answer and the next one share.
        return {std::string("other ") + typeid(e).name(), e.message()};
    } catch (const std::exception& e) {
        return {"other std", e.what()};
    }
    return {"none", ""};
}

// Every operator type of a model file, as the importer names them.
std::set<std::string> model_types(const fs::path& file) {
    // The file is parsed with protobuf directly, so the types are known even for a model the
    // importer refuses. The walk covers the nodes of the main graph, not those inside the branches
    // of an If, and the names come without their domain.
    std::ifstream in(file, std::ios::binary);
    onnx::ModelProto m;
    EXPECT_TRUE(m.ParseFromIstream(&in)) << file;
    std::set<std::string> out;
    for (const auto& n : m.graph().node()) out.insert(n.op_type());
    return out;
}

// {3,3,8,8} becomes "[3,3,8,8]" and an empty shape "[]". There is no space after the comma because
// the text is compared with what fixed_sizes builds from an index row.
std::string shape_text(const std::vector<std::int64_t>& v) { return fmt::format("[{}]", fmt::join(v, ",")); }

// A scalar's shape is an empty list and gives an empty vector. An unknown shape is a none value
// instead, so callers test is_none where that can occur.
std::vector<std::int64_t> ints(const Value& v) {
    std::vector<std::int64_t> out;
    for (const Value& x : v.as_list()) out.push_back(x.as_int());
    return out;
}

// ------------------------------------------------------------------------------------------

TEST(OnnxImporter, BadModelsAreRefusedNamingTheFileNodeOrTensor) {
    // The macro declares dir, and it can also return from the function it stands in, by a skip or
    // a failed assertion. It therefore belongs in the test body itself and before anything that
    // uses dir.
    CORVANE_ONNX_FIXTURES(dir);
    struct Case {
        std::string file;
        std::string family;
        std::vector<std::string> says;  // parts of the message, in any order
    };
    // The fixture folder carries the process id in its name, so this path is known only at run
    // time and two of the expected messages have to be put together from it.
    const std::string abs_weights = (dir / "ext_weights.bin").string();
    // The sizes in the messages follow from the tensor w of 2 x 3 FLOAT values, 6 * 4 = 24 bytes.
    // 20 bytes of raw data are too few, an external length of 20 disagrees with the dimensions,
    // and offset 16 plus 24 bytes ends at 40, beyond a file of 32.
    const std::vector<Case> cases = {
        {"opset0.onnx", "load", {"operator set 0 of the default ONNX domain is not supported (only 1 to 22)"}},
        {"opset23.onnx", "load", {"operator set 23 of the default ONNX domain is not supported (only 1 to 22)"}},
        {"opset6_upsample.onnx", "not implemented",
         {"node 'up' (Upsample) of operator set 6: mode 'bilinear' of this set places its samples otherwise"}},
        {"undefined_tensor.onnx", "invalid",
         {"Node 'adder' (Add) reads the tensor 'ghost', which no node, graph input or initialiser defines"}},
        {"cycle.onnx", "invalid", {"(Add) is on a cycle of the graph", "Node 'loop_add'"}},
        {"raw_short.onnx", "invalid",
         {"initialiser tensor 'w': raw_data holds 20 bytes, its dimensions [2, 3] of FLOAT need 24"}},
        {"negative_dims.onnx", "invalid", {"initialiser tensor 'w' has a negative dimension in [-2, 3]"}},
        {"negative_input_dims.onnx", "invalid", {"graph input 'x' has a negative dimension -3"}},
        {"string_initialiser.onnx", "not implemented", {"tensor 's' is a string tensor; strings cannot be imported"}},
        {"sequence_input.onnx", "not implemented", {"graph input 's' is a sequence; sequences cannot be imported"}},
        {"ext_dotdot.onnx", "load", {"tensor 'w': external data file '../ext_weights.bin' leads out of the model's folder"}},
        {"ext_absolute.onnx", "load", {"tensor 'w': external data file '" + abs_weights + "' is an absolute path"}},
        {"ext_missing.onnx", "load", {"tensor 'w': external data file", "no_such_file.bin does not exist"}},
        {"ext_beyond.onnx", "load", {"external data at offset 16, 24 bytes, lies beyond the end of", "(32 bytes)"}},
        {"ext_length.onnx", "invalid", {"external data length 20 does not match the 24 bytes of its type and dimensions"}},
        {"sub/ext_link_outside.onnx", "load",
         {"external data file 'w.bin' resolves to " + abs_weights + ", outside the model's folder"}},
        {"if_node.onnx", "not implemented",
         {"Node 'branch' (If): its condition 'c' is computed at run time, so both branches are computed and a Where "
          "chooses each output; its branches' output 0 differ in shape or type (then_branch: FLOAT (1, 4), "
          "else_branch: FLOAT (1, 1))"}},
        {"if_no_branch.onnx", "invalid", {"Node 'branch' (If): its condition is true but it has no then_branch"}},
        {"if_short_branch.onnx", "invalid", {"Node 'branch' (If): its then_branch gives 1 outputs, the node 2"}},
        // A stored true training_mode of the default ratio drops at random: that is the reason,
        // not the mask.
        {"dropout_mask_used.onnx", "not implemented",
         {"Node 'drop' (Dropout): its training_mode 'training' is true, of the default ratio 0.5 (the training form "
          "drops elements at random)"}},
        {"seven_axes_input.onnx", "not implemented",
         {"graph input 'x' has 7 axes; the generated code's tensors hold at most 6"}},
        {"seven_axes_reshape.onnx", "not implemented",
         {"Node 'to7' (Reshape): its output 'r' has 7 axes; the generated code's tensors hold at most 6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = dir / c.file;
        // The test class claims every operator: the refusal is not a missing class.
        const auto factory = any_onnx_factory(model_types(file));
        OnnxImport import(factory.get());
        const auto [family, text] = failure_of([&] { import(file.string()); });
        EXPECT_EQ(family, c.family) << text;
        for (const std::string& part : c.says) EXPECT_NE(text.find(part), std::string::npos) << text;
        EXPECT_NE(text.find(file.string()), std::string::npos) << "names the file: " << text;
    }
}

TEST(OnnxImporter, EmptyAndNonProtobufFilesAreNoModels) {
    testing_support::TempDir work;
    // No bytes at all parse as a protobuf message with no field set, so a successful parse alone
    // does not make a model. All four contents must end in the same error text.
    const std::vector<std::string> contents = {"", "not a model at all\n", std::string("\x08\x07\x12", 3),
                                               std::string(64, '\xff')};
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const fs::path file = work.path() / fmt::format("bad{}.onnx", i);
        std::ofstream(file, std::ios::binary) << contents[i];
        OnnxImport import(any_onnx_factory({}).get());
        const auto [family, text] = failure_of([&] { import(file.string()); });
        EXPECT_EQ(family, "invalid") << i;
        EXPECT_EQ(text, file.string() + " does not contain a valid ONNX model") << i;
    }
    // A file that cannot be opened belongs to another family than one with unusable content:
    // "load" here, "invalid" above.
    OnnxImport missing;
    const auto [family, text] = failure_of([&] { missing((work.path() / "none.onnx").string()); });
    EXPECT_EQ(family, "load");
    EXPECT_EQ(text, "Cannot open the model file " + (work.path() / "none.onnx").string());
}

// Every truncation of a real model and seeded byte flips: a clear refusal or an import, never
// another failure (under the sanitizers: never a bad memory access).
TEST(OnnxImporter, TruncatedAndFlippedModelsFailCleanly) {
    const fs::path file = kOnnx2c / "mnist/model.onnx";
    if (!fs::exists(file)) GTEST_SKIP() << "shared models absent";
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A very short file would leave few prefixes and few bytes to flip, and the loops below would
    // then prove little.
    ASSERT_GT(bytes.size(), 20000u);
    const auto factory = any_onnx_factory(model_types(file));

    std::map<std::string, int> families;
    // n stops one short of the size, so the complete model is never among the prefixes. That is
    // why not a single one may load, which the count of "none" after the loop checks. Only the
    // parsing and loading from memory runs here, not the whole pass, as there is one round per
    // byte of the file.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        const auto [family, text] = failure_of([&] { (void)OnnxModel::from_bytes(bytes.substr(0, n), ".", "m.onnx"); });
        ++families[family];
        if (family != "invalid" && family != "load") ADD_FAILURE() << n << " bytes: " << family << ": " << text;
    }
    EXPECT_EQ(families["none"], 0);

    // A flip imports through the whole walk, or is refused by name.
    std::mt19937 rng(20261228);
    std::map<std::string, int> flips;
    testing_support::TempDir work;
    for (int k = 0; k < 600; ++k) {
        std::string changed = bytes;
        // Both ends of the distribution are included, hence size - 1: any byte of the file can be
        // hit, the first and the last too.
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(rng);
        // The mask is drawn from 1 to 255. A mask of 0 would leave the byte as it was and the
        // round would test the unchanged model; 0x41 with mask 0x01, for example, becomes 0x40.
        changed[at] = static_cast<char>(changed[at] ^ static_cast<char>(std::uniform_int_distribution<int>(1, 255)(rng)));
        const fs::path flipped = work.path() / "flipped.onnx";
        // Each round overwrites the same file. The stream is a temporary that closes at the end of
        // this statement, so the bytes are written out before the import opens the file.
        std::ofstream(flipped, std::ios::binary | std::ios::trunc) << changed;
        // The factory claims the types of the unchanged model. A flip inside an operator's name
        // can give a type it does not claim, which is a refusal like the others and not a failure
        // of the test.
        OnnxImport import(factory.get());
        const auto [family, text] = failure_of([&] { import(flipped.string()); });
        ++flips[family];
        if (family.rfind("other", 0) == 0) ADD_FAILURE() << "byte " << at << ": " << family << ": " << text;
    }
    // Both outcomes must occur. If every flip were refused, or none were, the loop would have
    // exercised only one side of the importer.
    EXPECT_GT(flips["none"], 0) << "flips in weight values still import";
    EXPECT_GT(flips["invalid"], 0);
}

// Run by a pass list, the importer keeps no layer once it is done: a constant a later pass takes
// out of the graph goes with its values (a large model's weights were held to the end).
TEST(OnnxImporter, APassListLeavesTheImportedLayersToTheGraph) {
    CORVANE_ONNX_FIXTURES(dir);
    const auto factory = any_onnx_factory({"MatMul"});
    OnnxImport import(factory.get());
    import.run.context().input_files = {(dir / "ext_good.onnx").string()};
    // The pass moves into the list and import.pass is null from here on. For that reason the input
    // file is set by hand above instead of calling import(), and the importer is reached through
    // list.front() below.
    PassObjects list;
    list.push_back(std::move(import.pass));
    AIPassFactory(import.run.context(), AIPassFactoryType::FRONTEND).exec(list, import.run.ir);
    const auto* importer = dynamic_cast<const OnnxImporter*>(list.front().get());
    ASSERT_NE(importer, nullptr);
    // The map is emptied, not taken away: the optional still holds a value after the list has run,
    // so a reader finds a map without entries.
    ASSERT_TRUE(importer->name_to_ai_layer().has_value());
    EXPECT_TRUE(importer->name_to_ai_layer()->empty());
    AIGraph& g = import.graph();
    // This pointer is itself an owner of the layer. It has to be released below before the check,
    // or the values would live on whatever the importer does.
    AILayerPtr w;
    for (const auto& l : g.get_layers())
        if (l->get_name() == "w") w = l;
    ASSERT_TRUE(w) << "the graph still holds the layers";
    // A weak pointer watches the array without keeping it alive. Once the graph and w have let go
    // of the layer, it expires only if nobody else still holds the layer or its values.
    const std::weak_ptr<NdArray> values = w->get_params().at(0)->at("values").as_array();
    g.remove_layer(w, false);
    w.reset();
    EXPECT_TRUE(values.expired());
}

TEST(OnnxImporter, ExternalDataInsideTheModelsFolderIsRead) {
    CORVANE_ONNX_FIXTURES(dir);
    for (const char* name : {"ext_good.onnx", "ext_link_inside.onnx"}) {
        SCOPED_TRACE(name);
        const auto factory = any_onnx_factory({"MatMul"});
        OnnxImport import(factory.get());
        import((dir / name).string());
        const auto& names = *import.pass->name_to_ai_layer();
        // A hard assertion, because the next line looks the name up with at(), which throws when
        // it is missing.
        ASSERT_TRUE(names.contains("w"));
        auto w = std::dynamic_pointer_cast<Placeholder>(names.at("w"));
        ASSERT_TRUE(w);
        const NdArray& values = *w->get_params().at(0)->at("values").as_array();
        EXPECT_EQ(values.shape(), (NdShape{2, 3}));
        // The script wrote 0/4, 1/4, ..., 5/4.
        for (int i = 0; i < 6; ++i) EXPECT_EQ(values.get(i), i / 4.0) << i;
    }
}

// What the hooks receive, the constants and inputs made, and the order and ids of the layers.
TEST(OnnxImporter, HooksReceiveTheNodeRecordAndConstantsBecomePlaceholders) {
    CORVANE_ONNX_FIXTURES(dir);
    // The record of hook calls is one static map for the whole program, and a later call with the
    // same layer name replaces the earlier one. Clearing it makes sure that what is read below was
    // written by this import.
    seen_calls().clear();
    // Conv goes to the second test class, which answers channel first. The two other types stay
    // with the class that gives no such answer, so one Conv is enough to decide for the whole
    // graph.
    const auto factory = any_onnx_factory({"Clip", "LeakyRelu"}, {"Conv"});
    OnnxImport import(factory.get());
    import.run.context().set_option("generate.input_shapes", "(3,3,8,8)");
    import((dir / "layer_info.onnx").string());
    AIGraph& g = import.graph();
    EXPECT_TRUE(g.get_channel_first()) << "a class answering channel first makes the graph so";

    // at() throws when the hook was never called for this name, so a missing call ends the test
    // here instead of comparing an empty record.
    const auto& conv = seen_calls().at("conv");
    EXPECT_EQ(conv.type, "Conv");
    const ValueMap& info = conv.layer_info.as_map();
    const ValueMap& attr = info.at("attr").as_map();
    EXPECT_EQ(ints(attr.at("kernel_shape")), (std::vector<std::int64_t>{3, 3}));
    EXPECT_EQ(ints(attr.at("pads")), (std::vector<std::int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(attr.at("auto_pad").as_string(), "NOTSET");
    EXPECT_TRUE(attr.at("group").is_int());
    EXPECT_EQ(info.at("model_opsets").as_map().at("").as_int(), 13);
    EXPECT_EQ(ints(info.at("inp_shapes").as_list().at(0)), (std::vector<std::int64_t>{3, 3, 8, 8})) << "the user's size";
    EXPECT_EQ(ints(info.at("inp_shapes").as_list().at(1)), (std::vector<std::int64_t>{2, 3, 3, 3}));
    EXPECT_EQ(info.at("input_layers").as_list().at(1).as_string(), "conv_w");
    EXPECT_TRUE(info.at("output_tensors").as_map().at("c").is_none()) << "no value info states it";
    // The weights conv_w are not counted as an input of the model although the Conv reads them: x
    // is the only entry.
    EXPECT_EQ(info.at("model_inputs").as_list().size(), 1u);
    EXPECT_EQ(info.at("model_outputs").as_list().at(0).as_string(), "z");
    EXPECT_EQ(conv.formats.at("in_0"), AIFormat::get_default_float32());
    EXPECT_EQ(conv.formats.at("in_1"), AIFormat::get_default_float32());

    const ValueMap& clip = seen_calls().at("clip").layer_info.as_map();
    const ValueList& clip_inputs = clip.at("input_layers").as_list();
    // The size is asserted before the elements are indexed. An omitted input is an empty name with
    // a none shape, while the scalar in the third slot has a known shape without axes; a hook can
    // tell the two apart.
    ASSERT_EQ(clip_inputs.size(), 3u);
    EXPECT_EQ(clip_inputs[1].as_string(), "") << "an omitted optional input keeps its slot";
    EXPECT_TRUE(clip.at("inp_shapes").as_list()[1].is_none());
    EXPECT_EQ(ints(clip.at("inp_shapes").as_list()[2]), std::vector<std::int64_t>{}) << "the Constant's scalar";
    const ValueMap& leaky = seen_calls().at("leaky").layer_info.as_map();
    EXPECT_EQ(leaky.at("attr").as_map().at("alpha").as_double(), 0.25);
    EXPECT_EQ(leaky.at("attr").as_map().at("extra_floats").as_list().at(1).as_double(), 1.5);
    EXPECT_EQ(leaky.at("attr").as_map().at("extra_strings").as_list().at(0).as_string(), "a");
    EXPECT_EQ(ints(leaky.at("output_tensors").as_map().at("z")), (std::vector<std::int64_t>{3, 2, 4, 4}));

    // Layers: the input, the constants a layer reads (Constant nodes make no layer), one per node.
    std::map<std::string, std::string> kinds;
    // The original layer type is optional and is read only for layers that are neither input nor
    // constant. The map is compared as a whole, so a surplus layer fails the test just as a
    // missing one does.
    for (const auto& l : g.get_layers())
        kinds[l->get_name()] = l->is_input() ? "input" : l->is_placeholder() ? "constant" : *l->get_original_layer_type();
    EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"x", "input"}, {"conv_w", "constant"}, {"cmax", "constant"},
                                                         {"conv", "Conv"}, {"clip", "Clip"}, {"leaky", "LeakyRelu"}}));
    const auto& names = *import.pass->name_to_ai_layer();
    // The original id is the position of the node in the model's list, not a running number of the
    // layers. The ids go from 0 to 2 because the node between them is the Constant, which makes no
    // layer.
    EXPECT_EQ(names.at("conv")->get_original_id(), 0);
    EXPECT_EQ(names.at("clip")->get_original_id(), 2);
    EXPECT_EQ(names.at("leaky")->get_original_id(), 3);
    const auto x_shape = names.at("x")->get_shapes(Direction::OUTPUT, Implementation::DL).at(0);
    EXPECT_EQ(x_shape->get_values(), (ShapeValues{3, 3, 8, 8}));
    EXPECT_EQ(x_shape->get_value(AIShapeMap::CH), 3) << "channel first: the axis after the batch";
    EXPECT_EQ(x_shape->get_value(AIShapeMap::BATCH), 3) << "a channel-first graph's first axis is its batch";
    EXPECT_EQ(x_shape->get_value(AIShapeMap::W), 8);
    const auto w = std::dynamic_pointer_cast<Placeholder>(names.at("conv_w"));
    EXPECT_EQ(w->value_shape()->get_values(), (ShapeValues{2, 3, 3, 3})) << "ONNX order";
    // The clip reads two tensors: no edge for the omitted one.
    const auto clip_preds = g.get_predecessor_layers_with_ports(names.at("clip"));
    EXPECT_EQ(clip_preds.size(), 2u);
    // The map leads from a tensor name to the layer that writes it and the index of the output
    // there: y is output 0 of clip.
    EXPECT_EQ(import.pass->tensor_to_layer_index().at("y"), (std::pair<std::string, int>{"clip", 0}));
    ASSERT_EQ(g.get_output_layers().size(), 1u);
    EXPECT_EQ(g.get_output_layers()[0].first->get_name(), "leaky");
}

// Outside channel-first graphs a first axis above 1 is an axis of the sample (rows of a
// product), not a batch the generated code would refuse.
TEST(OnnxImporter, InputsOfOtherGraphsHaveABatchAxisOnlyWhenTheirFirstSizeIsOne) {
    CORVANE_ONNX_FIXTURES(dir);
    const auto factory = any_onnx_factory({"MatMul"});
    // The same model is imported twice, and only the user's size for x differs. A first size of 1
    // is read as the batch; with 5 rows the axis becomes H, and the second axis is CH both times.
    for (const auto& [asked, axes] : std::vector<std::pair<std::string, ShapeMap>>{
             {"(1,2)", {AIShapeMap::BATCH, AIShapeMap::CH}}, {"(5,2)", {AIShapeMap::H, AIShapeMap::CH}}}) {
        SCOPED_TRACE(asked);
        OnnxImport import(factory.get());
        import.run.context().set_option("generate.input_shapes", asked);
        import((dir / "symbolic_matmul.onnx").string());
        const auto s = import.pass->name_to_ai_layer()->at("x")->get_shapes(Direction::OUTPUT, Implementation::DL).at(0);
        EXPECT_EQ(s->get_shape_map(), axes);
        EXPECT_EQ(s->get_values().at(0), asked == "(1,2)" ? 1 : 5);
    }
}

TEST(OnnxImporter, NodesAreImportedInDependencyOrder) {
    CORVANE_ONNX_FIXTURES(dir);
    const auto factory = any_onnx_factory({"Relu"});
    OnnxImport import(factory.get());
    import((dir / "unsorted.onnx").string());
    std::vector<std::string> order;
    for (const auto& l : import.graph().get_layers()) order.push_back(l->get_name());
    // The layers stand in the order of the import, with the producer before its consumer. The id 1
    // below shows that the node "first" is not the first one in the file.
    EXPECT_EQ(order, (std::vector<std::string>{"x", "first", "second"}));
    EXPECT_EQ(import.pass->name_to_ai_layer()->at("first")->get_original_id(), 1);

    // The order itself: consumers after producers, the model's order where it is one.
    onnx::GraphProto g;
    // Adds one node to g. The type is the same for all of them, as only the names of the tensors
    // decide the order.
    auto node = [&](const std::string& name, std::vector<std::string> in, std::vector<std::string> out) {
        auto* n = g.add_node();
        n->set_name(name);
        n->set_op_type("Add");
        for (auto& t : in) n->add_input(t);
        for (auto& t : out) n->add_output(t);
    };
    g.add_input()->set_name("x");
    node("d", {"c", "b"}, {"e"});
    node("a", {"x"}, {"a"});
    node("c", {"b", ""}, {"c"});
    node("b", {"a", "x"}, {"b"});
    node("z", {"x"}, {"z"});
    // By position the nodes are d 0, a 1, c 2, b 3, z 4. d needs c and b, c needs b, and b needs
    // a, which gives 1, 3, 2, 0. z reads only the graph input and could run at once, yet it keeps
    // its place at the end. The empty input name of c is an omitted input and no dependency.
    EXPECT_EQ(onnx_topological_order(g), (std::vector<int>{1, 3, 2, 0, 4}));
    // A tensor may have only one writer. This node writes "a" a second time, and the error names
    // both nodes, the later one first.
    node("twice", {"x"}, {"a"});
    const auto [family, text] = failure_of([&] { (void)onnx_topological_order(g); });
    EXPECT_EQ(family, "invalid");
    EXPECT_EQ(text, "Node 'twice' (Add) writes 'a', which Node 'a' (Add) writes too");
}

TEST(OnnxImporter, OtherDomainsAreListedOnceAndTheNameMapsStay) {
    CORVANE_ONNX_FIXTURES(dir);
    // Claimed by the test class, yet of the other domains only the ONNX-ML operators built for
    // their classes (Normalizer is not one) and the contributed QLinear operators are imported.
    const auto factory = any_onnx_factory({"Relu", "Gelu", "Normalizer"});
    OnnxImport import(factory.get());
    const auto [family, text] = failure_of([&] { import((dir / "other_domains.onnx").string()); });
    EXPECT_EQ(family, "not implemented");
    EXPECT_EQ(text, "Unsupported layer types: ai.onnx.ml.Normalizer, com.microsoft.Gelu, stopping.");
    // The refusal comes as an exception, yet both maps can still be read afterwards and hold the
    // Relu that was imported, with its output tensor a.
    EXPECT_EQ(import.pass->tensor_to_layer_index().at("a"), (std::pair<std::string, int>{"r", 0}));
    EXPECT_TRUE(import.pass->name_to_ai_layer()->contains("r"));

    // An unused MaxPool Indices output is no reason to stop.
    const auto pool_factory = any_onnx_factory({"MaxPool"});
    OnnxImport pool(pool_factory.get());
    pool((dir / "maxpool_indices_unused.onnx").string());
    // Only the pooled values leave the graph. The Indices output, which nothing reads, must not
    // show up as a second output.
    EXPECT_EQ(pool.graph().get_output_layers().size(), 1u);
}

// A hook that finds the node's record unusable (an assertion, a missing key, a bad value) makes
// the import an InvalidModelError naming the file and the node.
TEST(OnnxImporter, AHooksRefusalNamesTheFileAndTheNode) {
    CORVANE_ONNX_FIXTURES(dir);
    // A copy of the shared record, so the changed operator list and hook stay within this test and
    // the other factories keep the original.
    LayerClassInfo refusing = testing_support::AnyOnnxOp::class_record;
    refusing.operators.onnx = {"Relu"};
    // The lambda captures nothing, as the record takes a plain function pointer. The lookup of a
    // key that is not there throws, and this is the failure the importer has to translate.
    refusing.import_onnx_layer = [](const OnnxImportCall& call) -> std::vector<AILayerDescription> {
        (void)call.layer_info.as_map().at("attr").as_map().at("no_such_attribute");
        return {};
    };
    AILayerFactory factory(std::vector<LayerClassRow>{
        {Input::class_record, 1, 0}, {Placeholder::class_record, 2, 0}, {std::move(refusing), 3, 0}});
    OnnxImport import(&factory);
    const fs::path file = dir / "unsorted.onnx";
    const auto [family, text] = failure_of([&] { import(file.string()); });
    EXPECT_EQ(family, "invalid");
    // rfind from position 0 tests for a prefix, so the file and the node must open the message and
    // the hook's own reason follows. The node is "first" because it is imported before its
    // consumer.
    EXPECT_EQ(text.rfind(file.string() + ": Node 'first' (Relu): ", 0), 0u) << text;
    EXPECT_NE(text.find("no_such_attribute"), std::string::npos) << text;
}

// A merge: each ONNX model of the list, a file or a ModelProto held in memory, into a network
// of its own with its channel position; the TFLite file is left to its importer.
TEST(OnnxImporter, MergeImportsTheOnnxModelsOfTheListIntoTheirOwnNetworks) {
    CORVANE_ONNX_FIXTURES(dir);
    const auto factory = any_onnx_factory({"MatMul", "Clip", "LeakyRelu"}, {"Conv"});
    PassRun run;
    run.context().set_option("generate.merge", true);
    run.context().net_type = "onnx";
    run.context().input_files = {(dir / "symbolic_matmul.onnx").string()};
    MergeInfo& merge = run.ir.get_merge_info_instance();
    onnx::ModelProto held;
    std::ifstream in(dir / "layer_info.onnx", std::ios::binary);
    ASSERT_TRUE(held.ParseFromIstream(&in));
    // The two null entries mark models held in memory. Their objects are stored in merge_objects
    // under the same positions, 2 and 3.
    merge.merge_models = {(dir / "symbolic_matmul.onnx").string(), "other.tflite", nullptr, nullptr};
    merge.merge_objects[2] = MergeModelObject{"ModelProto", "held", held};
    // A loaded model held in memory is imported from a copy: its symbolic sizes stay symbolic.
    const std::shared_ptr<OnnxModel> loaded = OnnxModel::load((dir / "symbolic_matmul.onnx").string());
    // The serialised bytes are kept to be compared after the pass. Sizes fixed during the import
    // must not reach the caller's model, which may be imported again with other sizes.
    const std::string before = loaded->proto().SerializeAsString();
    merge.merge_objects[3] = MergeModelObject{"ModelProto", "loaded", loaded};
    OnnxImporter pass(factory.get());
    pass.initialize(run.ir);
    ASSERT_TRUE(pass.has_to_be_executed());
    EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);
    ASSERT_TRUE(merge.merge_nets.has_value());
    // The results keep the positions of the list, so entry i of the networks, of the types and of
    // the channel positions belongs to model i. The TFLite slot stays in place, with a null
    // network, an empty type and no channel position.
    ASSERT_EQ(merge.merge_nets->size(), 4u);
    EXPECT_EQ(merge.merge_nets->at(1), nullptr) << "a TFLite model is not this importer's";
    EXPECT_EQ(merge.net_types, (std::vector<std::string>{"onnx", "", "onnx", "onnx"}));
    // The third model holds the Conv and is channel first, so its entry is false. The models
    // around it are channel last, which shows that the answer of one model does not carry over to
    // the next.
    EXPECT_EQ(merge.channel_last_models, (std::vector<std::optional<bool>>{true, std::nullopt, false, true}));
    EXPECT_EQ(merge.merge_nets->at(0)->get_graph()->size(), 3u) << "input, weights, product";
    EXPECT_EQ(merge.merge_nets->at(2)->get_graph()->get_output_layers().size(), 1u);
    EXPECT_EQ(merge.merge_nets->at(3)->get_graph()->size(), 3u) << "input, weights, product";
    EXPECT_EQ(loaded->proto().SerializeAsString(), before);
}

// ------------------------------------------------------------------------------------------
// The shared ONNX models.

std::vector<fs::path> shared_onnx_files() {
    std::vector<fs::path> files;
    // The directory iterator throws on a folder that does not exist, so the missing folder gives
    // an empty list here.
    if (!fs::exists(kOnnx2c)) return files;
    for (const auto& e : fs::recursive_directory_iterator(kOnnx2c))
        if (e.path().extension() == ".onnx") files.push_back(e.path());
    // A directory is listed in no particular order. Sorting makes each run visit the models in the
    // same sequence.
    std::sort(files.begin(), files.end());
    return files;
}

// "float32[N,5,5,1]" with every symbolic size 1, as the importer fixes them without a user's;
// 64-bit integers in the 32 bits the IR's formats hold them in.
std::string fixed_sizes(const std::string& text) {
    // The text must hold a '[' and end in ']'. For "int64[N,5]" open is 5, the type becomes
    // "int32", and the 10 - 5 - 2 = 3 characters after the bracket are "N,5", which gives
    // "int32[1,5]".
    const auto open = text.find('[');
    std::string type = text.substr(0, open);
    if (type == "int64" || type == "uint64") type.replace(type.size() - 2, 2, "32");
    std::vector<std::string> dims = testing_support::split(text.substr(open + 1, text.size() - open - 2), ',');
    // Anything that is not all digits counts as symbolic, a name as well as an expression. An
    // empty entry has no such character and stays empty.
    for (auto& d : dims)
        if (d.find_first_not_of("0123456789") != std::string::npos) d = "1";
    return type + "[" + fmt::format("{}", fmt::join(dims, ",")) + "]";
}

// Operators of a row the importer reads from outside the default domain: the contributed ones,
// and the ONNX-ML operators it hands to layer classes.
std::string row_type(const std::string& type) {
    // "com.microsoft.QLinearAdd" becomes "QLinearAdd". An ONNX-ML name loses its domain only if
    // the importer knows the operator. A name that comes back unchanged and still has a dot is how
    // the next test recognises a foreign operator.
    const std::string contrib = "com.microsoft.";
    const std::string ml = std::string(kOnnxMlDomain) + ".";
    if (type.rfind(ml, 0) == 0 && is_onnx_ml_operator(type.substr(ml.size()))) return type.substr(ml.size());
    return type.rfind(contrib, 0) == 0 ? type.substr(contrib.size()) : type;
}

TEST(OnnxImporter, EverySharedModelImportsWithTheTestClassAsItsIndexRowSays) {
    if (!fs::exists(kModels / "INDEX.md") || !fs::exists(kOnnx2c)) GTEST_SKIP() << "shared models absent";
    const auto rows = testing_support::read_index(kModels, "onnx/");
    int imported = 0;
    for (const fs::path& path : shared_onnx_files()) {
        const std::string rel = fs::relative(path, kModels).string();
        SCOPED_TRACE(rel);
        // Every model file needs a row in the index. A file without one ends the whole test,
        // because nothing could be expected of it.
        ASSERT_TRUE(rows.contains(rel));
        const auto& row = rows.at(rel);
        const auto factory = any_onnx_factory(model_types(path));
        OnnxImport import(factory.get());
        const auto [family, text] = failure_of([&] { import(path.string()); });

        // What the test class cannot take: other domains.
        std::vector<std::string> foreign;
        // A type with a dot is foreign only when row_type leaves it as it is. Such a model must be
        // refused with exactly these names; it is then left behind without counting as imported.
        for (const auto& [type, count] : row.operators)
            if (type.find('.') != std::string::npos && row_type(type) == type) foreign.push_back(type);
        if (!foreign.empty()) {
            EXPECT_EQ(text, fmt::format("Unsupported layer types: {}, stopping.", fmt::join(foreign, ", ")));
            continue;
        }
        ASSERT_EQ(family, "none") << text;
        ++imported;
        AIGraph& g = import.graph();
        std::map<std::string, int> ops;
        std::vector<std::string> inputs;
        for (const auto& layer : g.get_layers()) {
            if (layer->is_input()) {
                const auto& s = layer->get_shapes(Direction::OUTPUT, Implementation::DL).at(0);
                // Format and shape are joined into the form of an index row, such as
                // "float32[1,5,5,1]", so that they can be compared with fixed_sizes.
                inputs.push_back(layer->get_format("out_0")->get_numpy_format() + shape_text(s->get_values()));
            } else if (!layer->is_placeholder()) {
                ++ops[*layer->get_original_layer_type()];
            }
        }
        std::map<std::string, int> expected_ops;
        for (const auto& [type, count] : row.operators)
            if (type != "Constant") expected_ops[row_type(type)] += count;
        // A node of constants read only as a product's or convolution's weights (mnist's Reshape
        // of the dense weights) is folded into a constant, no layer.
        {
            std::ifstream in(path, std::ios::binary);
            onnx::ModelProto proto;
            ASSERT_TRUE(proto.ParseFromIstream(&in));
            // Names of the tensors whose values the file itself states: the initialisers and the
            // outputs of Constant nodes. The results of folded nodes are not added, so only nodes
            // that read these directly are looked at.
            std::set<std::string> constants;
            for (const auto& t : proto.graph().initializer()) constants.insert(t.name());
            for (const auto& n : proto.graph().node())
                if (n.op_type() == "Constant") constants.insert(n.output(0));
            for (const auto& n : proto.graph().node()) {
                // Left out are Constant nodes, nodes with several outputs and nodes with at least
                // one input that is not constant. An omitted input has an empty name, which is not
                // in the set, so a node with one is left out too.
                if (n.op_type() == "Constant" || n.output_size() != 1 ||
                    !std::all_of(n.input().begin(), n.input().end(), [&](const std::string& t) { return constants.contains(t); }))
                    continue;
                // Each read of the result is counted by its slot: input 1 of a MatMul, or input 1
                // or 2 of a Conv or Gemm, is a weight read. A single read elsewhere, even next to
                // weight reads, keeps the node as a layer.
                int weight_reads = 0, other_reads = 0;
                for (const auto& u : proto.graph().node())
                    for (int k = 0; k < u.input_size(); ++k)
                        if (u.input(k) == n.output(0))
                            ++((u.op_type() == "MatMul" && k == 1) ||
                                       ((u.op_type() == "Conv" || u.op_type() == "Gemm") && (k == 1 || k == 2))
                                   ? weight_reads
                                   : other_reads);
                // The count goes down only when both conditions before it hold. A type that
                // reaches 0 is erased, because the counted layers have no entry for an absent type
                // and the two maps would differ.
                if (weight_reads > 0 && other_reads == 0 && --expected_ops[n.op_type()] == 0) expected_ops.erase(n.op_type());
            }
            // A Shape of a graph input whose sizes the model states is a constant: no layer.
            std::set<std::string> sized;
            for (const auto& i : proto.graph().input()) {
                const auto& dims = i.type().tensor_type().shape().dim();
                // has_shape is needed as well: an input without a shape has no dimensions, and
                // all_of is true for an empty range. A scalar that does state its shape rightly
                // counts as sized.
                if (i.type().tensor_type().has_shape() &&
                    std::all_of(dims.begin(), dims.end(), [](const auto& d) { return d.has_dim_value(); }))
                    sized.insert(i.name());
            }
            for (const auto& n : proto.graph().node())
                if (n.op_type() == "Shape" && n.input_size() == 1 && sized.contains(n.input(0)) && --expected_ops["Shape"] == 0)
                    expected_ops.erase("Shape");
        }
        EXPECT_EQ(ops, expected_ops);
        std::vector<std::string> expected_inputs;
        for (const auto& i : row.inputs) expected_inputs.push_back(fixed_sizes(i));
        // The inputs are compared as a list, so their order matters, while the operators above are
        // compared by count only.
        EXPECT_EQ(inputs, expected_inputs) << "in the model's order";
        EXPECT_EQ(g.get_output_layers().size(), row.outputs.size());
        // Each layer has as many producers as its node names inputs.
        std::ifstream in(path, std::ios::binary);
        onnx::ModelProto proto;
        ASSERT_TRUE(proto.ParseFromIstream(&in));
        for (const auto& layer : g.get_layers()) {
            if (layer->is_input() || layer->is_placeholder()) continue;
            // The original id is the index of the node in the file, which leads from a layer back
            // to its node. The type check on the next line confirms that the index points at the
            // right one.
            const auto& node = proto.graph().node(static_cast<int>(*layer->get_original_id()));
            EXPECT_EQ(node.op_type(), *layer->get_original_layer_type());
            std::size_t named = 0;
            // Adds 1 for a named input and 0 for an omitted one: the inputs "x", "", "max" count
            // as 2. A tensor read through two slots counts twice, as predecessors are listed by
            // port.
            for (const auto& t : node.input()) named += !t.empty();
            EXPECT_EQ(g.get_predecessor_layers_with_ports(layer).size(), named) << layer->get_name();
        }
    }
    // A lower bound on the models that really were imported. Without it the test would also pass
    // on a nearly empty folder, or if almost every model took the way of the foreign operators.
    EXPECT_GE(imported, 90);
}

// Which node types of a model the standard factory imports now.
bool importable(const std::string& row_type_name) {
    // Built on the first call and kept, since the tests ask for every operator of every model.
    static const auto map = AILayerFactory::standard().get_dl_layer_int_layer(DLFramework::ONNX, false);
    std::string type = row_type_name;
    const std::string ml = std::string(kOnnxMlDomain) + ".";
    if (type.rfind(ml, 0) == 0 && is_onnx_ml_operator(type.substr(ml.size()))) {
        type = type.substr(ml.size());
    } else if (type.find('.') != std::string::npos) {
        // Of the names that still have a domain here, only the contributed QLinear ones go on, so
        // "com.microsoft.QLinearAdd" is looked up as "QLinearAdd" and "com.microsoft.Gelu" is not
        // importable.
        if (type.rfind("com.microsoft.QLinear", 0) != 0) return false;
        type = type.substr(std::string("com.microsoft.").size());
    }
    if (!map.contains(type)) return false;
    const LayerClassInfo* cls = map.at(type);
    // An entry in the map is not enough. The class must not be marked as pending, and it must have
    // an import hook for ONNX.
    return !cls->pending && cls->hook(&LayerClassInfo::import_onnx_layer) != nullptr;
}

// A float16 graph computes in float32; as ONNX Runtime does, the value is rounded to binary16
// where a float16 graph output takes it (a rounding cast after its layer), not between nodes:
// the Add reads the Mul's own output though that is a graph output too. An output that holds
// binary16 values already (a Max of float16 inputs, through a Transpose) and a float32 output
// get no cast.
TEST(OnnxImporter, Float16GraphOutputsAreRoundedWhereTheirValuesNeedIt) {
    onnx::ModelProto m;
    m.set_ir_version(8);
    m.add_opset_import()->set_version(13);
    onnx::GraphProto& g = *m.mutable_graph();
    g.set_name("half");
    // Every input and output has the shape {1, 8}, so no operator has to broadcast and the tensors
    // differ only in their element type.
    const auto info = [](onnx::ValueInfoProto* v, const char* name, int type) {
        v->set_name(name);
        auto* t = v->mutable_type()->mutable_tensor_type();
        t->set_elem_type(type);
        for (int d : {1, 8}) t->mutable_shape()->add_dim()->set_dim_value(d);
    };
    const int half = onnx::TensorProto::FLOAT16;
    info(g.add_input(), "a", half);
    info(g.add_input(), "b", half);
    info(g.add_input(), "f", onnx::TensorProto::FLOAT);
    const auto node = [&](const char* op, std::vector<const char*> in, const char* out) {
        onnx::NodeProto& n = *g.add_node();
        n.set_op_type(op);
        // The node takes the name of its output tensor. The layers can therefore be looked up
        // below by tensor name, "t" for the first Mul and "y" for the Add.
        n.set_name(out);
        for (const char* i : in) n.add_input(i);
        n.add_output(out);
    };
    node("Mul", {"a", "b"}, "t");
    node("Add", {"t", "b"}, "y");
    node("Max", {"a", "b"}, "mx");
    node("Transpose", {"mx"}, "tr");
    node("Mul", {"f", "f"}, "ff");
    for (const char* o : {"t", "y", "tr"}) info(g.add_output(), o, half);
    info(g.add_output(), "ff", onnx::TensorProto::FLOAT);
    // The process id keeps test programs that run at the same time from writing the same file. The
    // inner scope below closes the stream, so the model is complete on disk before it is imported.
    const fs::path file = fs::temp_directory_path() / fmt::format("corvane_half_{}.onnx", ::getpid());
    {
        std::ofstream out(file, std::ios::binary);
        ASSERT_TRUE(m.SerializeToOstream(&out));
    }
    OnnxImport import;
    import(file.string());
    fs::remove(file);
    AIGraph& graph = import.graph();
    std::map<std::string, std::string> rounded;  // rounding cast -> the layer it reads
    // The predicate picks out the rounding casts alone. Each must read exactly one layer, and the
    // map then tells which one.
    for (const AILayerPtr& l : graph.get_layers(Cast::rounds_to_float16)) {
        const auto from = graph.get_predecessor_layers(l);
        ASSERT_EQ(from.size(), 1u) << l->get_name();
        rounded[l->get_name()] = from.front()->get_name();
    }
    // t and y are results computed in float32, and each gets a cast named after its tensor. tr has
    // none, since a Max picks one of its float16 inputs and a Transpose only moves values. ff is a
    // float32 output.
    EXPECT_EQ(rounded, (std::map<std::string, std::string>{{"t_float16", "t"}, {"y_float16", "y"}}));
    const auto adds = graph.get_layers([](const AILayer& l) { return l.get_name() == "y"; });
    ASSERT_EQ(adds.size(), 1u);
    const auto add_reads = graph.get_predecessor_layers(adds.front());
    ASSERT_FALSE(add_reads.empty());
    EXPECT_EQ(add_reads.front()->get_name(), "t") << "the Add reads the unrounded product";
    std::vector<std::string> outputs;
    for (const auto& [layer, slot] : graph.get_output_layers()) outputs.push_back(layer->get_name());
    // The cast takes the place of its layer among the outputs, and the order of the model's
    // outputs is kept.
    EXPECT_EQ(outputs, (std::vector<std::string>{"t_float16", "y_float16", "tr", "ff"}));
}

TEST(OnnxImporter, StandardFactoryImportsOrNamesExactlyTheTypesItCannotImport) {
    if (!fs::exists(kModels / "INDEX.md") || !fs::exists(kOnnx2c)) GTEST_SKIP() << "shared models absent";
    const auto rows = testing_support::read_index(kModels, "onnx/");
    int refused = 0;
    for (const fs::path& path : shared_onnx_files()) {
        const std::string rel = fs::relative(path, kModels).string();
        SCOPED_TRACE(rel);
        std::vector<std::string> missing;
        // The full name from the index goes into the list, domain included, because the importer's
        // message names the types that way.
        for (const auto& [type, count] : rows.at(rel).operators)
            if (type != "Constant" && !importable(type)) missing.push_back(type);
        // The message lists the types in sorted order, so the expected names are sorted before
        // they are joined.
        std::sort(missing.begin(), missing.end());
        OnnxImport import;
        const auto [family, text] = failure_of([&] { import(path.string()); });
        if (missing.empty()) {
            // Nothing more is asked of a model whose types are all importable. It may still be
            // refused for another reason, as long as the message does not blame a missing layer
            // class.
            EXPECT_EQ(text.find("Unsupported layer types"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, fmt::format("Unsupported layer types: {}, stopping.", fmt::join(missing, ", ")));
            ++refused;
        }
    }
    EXPECT_GT(refused, 0) << "LSTM, Gather, ScatterND and others have no class yet";
}


// A window or a permutation no kernel can take, set on a real node test's model: refused at
// import naming the file, the node and the value (it used to fail in the memory planning or the
// C generation, as a tool's internal error).
TEST(OnnxImporter, WindowGeometryAndPermutationsOutOfRangeAreInvalid) {
    const fs::path node_tests = "/usr/share/libonnx-testdata/data/node";
    if (!fs::exists(node_tests)) GTEST_SKIP() << "libonnx-testdata is not installed";
    struct Case {
        const char* test;
        const char* attribute;
        std::vector<std::int64_t> value;
        std::string says;
    };
    // Only one element of each list is at fault: in the strides {2, 93936} the 2 is accepted and
    // the second value refused. Pads may be 0, while strides, dilations and kernel sizes start at
    // 1. In a permutation -1 is not counted from the end, and {0, 1, 1} repeats 1 and lacks 2.
    const std::vector<Case> cases = {
        {"test_conv_with_strides_padding", "strides", {2, 93936}, "stride 93936 is out of range (1..65535)"},
        {"test_conv_with_strides_padding", "dilations", {1, 2147483647}, "dilation 2147483647 is out of range (1..65535)"},
        {"test_maxpool_2d_pads", "pads", {2, 2, -56, 2}, "pad -56 is out of range (0..65535)"},
        {"test_maxpool_2d_pads", "kernel_shape", {3, -1}, "kernel size -1 is out of range (1..65535)"},
        {"test_maxpool_2d_pads", "strides", {0, 1}, "stride 0 is out of range (1..65535)"},
        {"test_transpose_all_permutations_0", "perm", {0, 1, -1}, "perm 0,1,-1 is not a permutation of 0..2"},
        {"test_transpose_all_permutations_0", "perm", {0, 1, 1}, "perm 0,1,1 is not a permutation of 0..2"},
    };
    const fs::path dir = fs::temp_directory_path() / ("corvane_onnx_windows_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(fmt::format("{} {}={}", c.test, c.attribute, fmt::join(c.value, ",")));
        onnx::ModelProto m;
        {
            std::ifstream in(node_tests / c.test / "model.onnx", std::ios::binary);
            ASSERT_TRUE(m.ParseFromIstream(&in));
        }
        // The node tests give the weights as graph inputs: made initialisers, as exporters write them.
        onnx::GraphProto& g = *m.mutable_graph();
        // Works from the last input back to the second and leaves input 0 as the real input. With
        // three inputs, input_2.pb is read first and then input_1.pb. The file number and the name
        // both come from the current last input, so they are read before it is removed.
        while (g.input_size() > 1) {
            onnx::TensorProto t;
            std::ifstream in(node_tests / c.test / "test_data_set_0" / fmt::format("input_{}.pb", g.input_size() - 1),
                             std::ios::binary);
            ASSERT_TRUE(t.ParseFromIstream(&in));
            // The node finds its weights by name, so the tensor must carry the name of the graph
            // input it replaces.
            t.set_name(g.input(g.input_size() - 1).name());
            *g.add_initializer() = t;
            g.mutable_input()->RemoveLast();
        }
        onnx::NodeProto& node = *g.mutable_node(0);
        onnx::AttributeProto* attr = nullptr;
        for (auto& a : *node.mutable_attribute())
            if (a.name() == c.attribute) attr = &a;
        // The model may leave the attribute out. It is then added with its type set, since an ONNX
        // attribute states explicitly which of its fields holds the value.
        if (!attr) {
            attr = node.add_attribute();
            attr->set_name(c.attribute);
            attr->set_type(onnx::AttributeProto::INTS);
        }
        // add_ints appends. Without clearing, the test's values would follow the old ones and the
        // list would have the wrong length.
        attr->clear_ints();
        for (std::int64_t v : c.value) attr->add_ints(v);
        const fs::path file = dir / fmt::format("case{}.onnx", i);
        {
            std::ofstream out(file, std::ios::binary);
            ASSERT_TRUE(m.SerializeToOstream(&out));
        }
        // The standard factory is used here, not a test class, because the ranges are checked by
        // the import of the real layer classes.
        OnnxImport import;
        const auto [family, text] = failure_of([&] { import(file.string()); });
        EXPECT_EQ(family, "invalid") << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_NE(text.find(file.string()), std::string::npos) << "names the file: " << text;
        EXPECT_NE(text.find("Layer '"), std::string::npos) << "names the node: " << text;
    }
    fs::remove_all(dir);
}

}  // namespace
