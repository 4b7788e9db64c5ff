/*
 * Tests the ONNX helpers in three layers: parsing a shape option and rewriting graph dimensions,
 * fixing whole models, and converting attributes, padding, element types and axes. Models are
 * either built in memory with abs_model and set_dims or read from disk with load, and dims_of then
 * flattens a tensor's axes to one string so that a whole shape is compared at once. Expected
 * errors are mostly compared by text through message_of. The tests share no mutable state: each
 * builds its own models and contexts, and the ones that write files use a temporary folder named
 * after the process id. Tests that need model files skip when their folder is absent.
 */
#include <gtest/gtest.h>

#include "unit/support/error_text.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {
namespace {

using testing_support::message_of;

namespace fs = std::filesystem;
using py::PyValue;

// Tests that read from here first check that the folder exists and skip otherwise, so a machine
// without the package does not report failures.
const fs::path kTestData = "/usr/share/libonnx-testdata/data";

// A file that cannot be opened or parsed is recorded as a test failure, but the model is still
// returned, empty or partly filled, so the caller runs on. An ASSERT would not compile here,
// because it returns without a value.
onnx::ModelProto load(const fs::path& p) {
    onnx::ModelProto m;
    std::ifstream in(p, std::ios::binary);
    EXPECT_TRUE(in && m.ParseFromIstream(&in)) << p;
    return m;
}

// A record whose axes are sizes (int) or names (text).
void set_dims(onnx::ValueInfoProto* vi, const std::string& name, const std::vector<PyValue>& dims) {
    vi->set_name(name);
    auto* tt = vi->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(onnx::TensorProto_DataType_FLOAT);
    // Asking for the mutable shape creates it even when dims is empty, so an empty list gives a
    // tensor of rank 0 and not one of unknown rank.
    auto* sh = tt->mutable_shape();
    sh->clear_dim();
    for (const auto& d : dims) {
        // The axis is added before its kind is looked at, so a None entry still counts as an axis,
        // with neither a name nor a size. {"N", 3, None} becomes three axes that dims_of prints as
        // "N,3,?".
        auto* x = sh->add_dim();
        if (d.is_str()) x->set_dim_param(std::get<std::string>(d.variant()));
        else if (d.is_int()) x->set_dim_value(std::get<std::int64_t>(d.variant()));
    }
}

// Joins the axes with commas, as in "b,3,w,h". A tensor of rank 0 and one with no shape at all
// both give an empty text, so a test that must tell them apart has to ask has_shape as well.
std::string dims_of(const onnx::ValueInfoProto& vi) {
    std::string out;
    for (const auto& d : vi.type().tensor_type().shape().dim()) {
        if (!out.empty()) out += ",";
        out += d.has_dim_param() ? d.dim_param() : d.has_dim_value() ? std::to_string(d.dim_value()) : "?";
    }
    return out;
}

// An Abs model over the given input and output axes.
onnx::ModelProto abs_model(const std::vector<PyValue>& in, const std::vector<PyValue>& out) {
    onnx::ModelProto m;
    // The checker refuses a model without an IR version, an opset import or a graph name, so all
    // three are set even though the dimension tests do not read them.
    m.set_ir_version(7);
    m.add_opset_import()->set_version(13);
    auto* g = m.mutable_graph();
    g->set_name("g");
    set_dims(g->add_input(), "x", in);
    set_dims(g->add_output(), "y", out);
    auto* n = g->add_node();
    n->set_op_type("Abs");
    n->add_input("x");
    n->add_output("y");
    return m;
}

// Each parsed value is compared through its repr, which checks kind and value together: "(5)" must
// come back as the number 5 and "(5,)" as a tuple. Neighbouring strings are joined, so "a'b" and
// 'c' give one text, shown in double quotes because it contains a single one.
TEST(OnnxLiteral, ParsesPythonLiteralsAndRefusesEverythingElse) {
    const std::vector<std::pair<std::string, std::string>> ok = {
        {" {'input': (1, 3, 224, 224), 'N': 4} ", "{'input': (1, 3, 224, 224), 'N': 4}"},
        {"[(2,3), None, [True, False]]", "[(2, 3), None, [True, False]]"},
        {"(5,)", "(5,)"}, {"(5)", "5"}, {"()", "()"}, {"-7", "-7"}, {"1.5e3", "1500.0"},
        {"\"a'b\" 'c'", "\"a'bc\""}, {"{}", "{}"}, {"[1, 2,]", "[1, 2]"},
    };
    for (const auto& [text, repr] : ok) EXPECT_EQ(py::repr(parse_py_literal(text)), repr) << text;
    // The whole text has to be one literal: "[1]]" starts with a valid list and is refused for
    // what follows it, while "1 + 2" and "f(1)" are expressions that would need evaluating.
    for (const std::string bad : {"", "x", "(1, 2", "[1 2]", "{'a' 1}", "1 + 2", "f(1)", "'open", "[1]]"})
        EXPECT_THROW(parse_py_literal(bad), ValueError) << bad;
}

TEST(OnnxDims, CustomUpdateWritesSizesAndNames) {
    onnx::ModelProto m;
    auto* g = m.mutable_graph();
    // Axes 2 and 3 start with neither name nor size, so the update has to fill them in, while axis
    // 1 already holds 3 and is given the same 3 again, which is no contradiction.
    set_dims(g->add_input(), "input_1", {"N", 3, PyValue(), PyValue()});
    set_dims(g->add_input(), "input_2", {PyValue(), 4});
    set_dims(g->add_output(), "output", {PyValue(), PyValue(), PyValue()});
    // The entry "unused" matches no input of the graph and must be passed over without an error.
    OnnxDims in{{"input_1", {"b", 3, "w", "h"}}, {"input_2", {"b", 4}}, {"unused", {1}}};
    // A negative size asks for a generated name, made of the tensor's name and the axis number: -1
    // on axis 1 of output gives "output_1".
    OnnxDims out{{"output", {"b", -1, 5}}};
    // The model is changed in place and the same object is returned, hence the comparison of
    // addresses.
    EXPECT_EQ(&custom_update_inputs_outputs_dims(m, in, out), &m);
    EXPECT_EQ(dims_of(g->input(0)), "b,3,w,h");
    EXPECT_EQ(dims_of(g->input(1)), "b,4");
    EXPECT_EQ(dims_of(g->output(0)), "b,output_1,5");

    // A second negative value for the same axis: the generated name is now in use.
    EXPECT_EQ(message_of<ValueError>([&] { custom_update_inputs_outputs_dims(m, in, out); }),
              "Unable to generate unique dim_param for axis 1 of output.Please manually provide a dim_param value.");
}

TEST(OnnxDims, UpdateErrorsAndEdgeValues) {
    struct Case {
        std::vector<PyValue> dims;
        std::string expected_dims;  // or the ValueError text
    };
    // Every row is applied to input axes {"N", 3}. A name may be replaced by a size, as 2 for "N",
    // but a stored size may only be repeated: 4 against 3 is refused.
    const std::vector<Case> cases = {
        {{0, 3}, "0,3"},                // 0 is a fixed size, not a name
        {{true, 3}, "1,3"},             // a bool counts as 0/1
        {{}, "N,3"},                    // nothing given: unchanged
        {{"N"}, "N,3"},                 // shorter: the rest stays
        {{2, 4}, "Unable to set dimension value to 4 for axis 1 of x.Contradicts existing dimension value 3."},
        {{2, 1.5}, "Only int or str is accepted as dimension value, incorrect type: <class 'float'>"},
    };
    for (const auto& c : cases) {
        // A fresh model for each row, because the update works in place and one row's sizes would
        // contradict those of the next.
        auto m = abs_model({"N", 3}, {"N", 3});
        std::string got;
        try {
            // y gets an empty entry, which changes nothing, because a graph tensor without an
            // entry in the map is a KeyError, as the call after the loop shows for x.
            custom_update_inputs_outputs_dims(m, {{"x", c.dims}}, {{"y", {}}});
            got = dims_of(m.graph().input(0));
        } catch (const ValueError& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.expected_dims);
    }
    auto m = abs_model({"N", 3}, {"N", 3});
    EXPECT_THROW(custom_update_inputs_outputs_dims(m, {}, {{"y", {}}}), KeyError);
    // The first two values fit the axes {"N", 3}, so it is the third, for an axis that does not
    // exist, that raises.
    EXPECT_THROW(custom_update_inputs_outputs_dims(m, {{"x", {1, 3, 5}}}, {{"y", {}}}), IndexError);
}

TEST(OnnxDims, GeneratedNamesNeverCollideWithNamesWrittenInTheSameCall) {
    // x's axis 0 is named "y_1" as text; y's axis 1 would then get the same "unique" name.
    onnx::ModelProto m;
    set_dims(m.mutable_graph()->add_input(), "x", {PyValue(), 2});
    set_dims(m.mutable_graph()->add_output(), "y", {1, PyValue()});
    EXPECT_EQ(message_of<ValueError>([&] { custom_update_inputs_outputs_dims(m, {{"x", {"y_1", 2}}}, {{"y", {1, -1}}}); }),
              "Unable to generate unique dim_param for axis 1 of y.Please manually provide a dim_param value.");
    // A tensor that is both input and output gets its own generated name on both lists.
    onnx::ModelProto same;
    set_dims(same.mutable_graph()->add_input(), "t", {PyValue()});
    set_dims(same.mutable_graph()->add_output(), "t", {PyValue()});
    // Both requests lead to the name "t_0". Unlike "y_1" above, this must not be taken for a
    // clash, since it is the same axis of the same tensor.
    custom_update_inputs_outputs_dims(same, {{"t", {-1}}}, {{"t", {-1}}});
    EXPECT_EQ(dims_of(same.graph().output(0)), "t_0");
}

TEST(OnnxFix, ComputedShapesFollowTheUsersShapes) {
    onnx::ModelProto m;
    auto* g = m.mutable_graph();
    set_dims(g->add_input(), "input", {"N", 3, "S", "S"});
    set_dims(g->add_input(), "fixed", {2, PyValue()});
    struct Case {
        // No option at all is a case of its own: it asks for the default shapes and is not the
        // same as an option text that is parsed.
        std::optional<std::string> option;
        std::string result;  // the shapes, or the error text
    };
    // The inputs are [N, 3, S, S] and [2, unset]. Without a request a named or unset axis becomes
    // 1. A dictionary may name an axis or an input, and the input's own shape wins, so the
    // unusable value for 'N' in the third row does no harm. A list goes by position: None keeps
    // the default for that input, and a list shorter than the inputs gives a shorter result.
    const std::vector<Case> cases = {
        {std::nullopt, "[[1, 3, 1, 1], [2, 1]]"},
        {"{'N': 4, 'other': 'x'}", "[[4, 3, 1, 1], [2, 1]]"},
        {"{'input': (2, 3, 'h', -1), 'N': 'ignored'}", "[[2, 3, 'h', -1], [2, 1]]"},
        {"[(5, 3, 7, 7)]", "[[5, 3, 7, 7]]"},
        {"[None, (2, 0)]", "[[1, 3, 1, 1], [2, 0]]"},  // equal to the size stored (none: 0)
        {"{'input': [1, 3, 224, 224]}", "Unexpected value for input: [1, 3, 224, 224]"},
        {"[(1, 3, 224)]", "Mismatch in the number of dimensions of the shape for input 0: "
                          "[dim_param: \"N\", dim_value: 3, dim_param: \"S\", dim_param: \"S\"] vs. [1, 3, 224]"},
        {"[None, (3, None)]", "Mismatch in position 0 of input 1: 2 vs. 3"},
        {"[None, (2, 5)]", "Mismatch in position 1 of input 1: 0 vs. 5"},
        {"{'N': 2.5}", "N is not of type int but 2.5"},
    };
    for (const auto& c : cases) {
        std::string got;
        std::vector<std::string> logs;
        try {
            auto shapes = _compute_new_tensor_shapes(g->input(), c.option, [&](const std::string& s) { logs.push_back(s); });
            // The result is optional and empty when there is nothing to fix, so it has to be
            // tested before it is read.
            ASSERT_TRUE(shapes);
            // The shapes are wrapped into one Python list so that a single repr shows all of them
            // and can be held against the text in the table.
            std::vector<PyValue> outer;
            for (const auto& s : *shapes) outer.emplace_back(PyValue(PyValue::List{s}));
            got = py::repr(PyValue(PyValue::List{outer}));
        } catch (const ValueError& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.result) << c.option.value_or("None");
        if (!c.option) {
            // The first input alone gives six messages: one heading, one for each of its four
            // axes, and the new shape. The size is asserted first because the checks below index
            // up to 5.
            ASSERT_GE(logs.size(), 6u);
            EXPECT_EQ(logs[0], "-->Considering input 0 input - Required shape is None");
            EXPECT_EQ(logs[1], "---Position 0: dim_param: \"N\" vs. None");
            EXPECT_EQ(logs[5], "<--New shape is [1, 3, 1, 1]");
        }
    }
    // A bare shape is not a list of shapes.
    EXPECT_THROW(_compute_new_tensor_shapes(g->input(), "(1, 3, 4, 4)", {}), TypeError);
    // Only fixed sizes: nothing to do.
    onnx::ModelProto fixed;
    set_dims(fixed.mutable_graph()->add_input(), "x", {1, 3});
    // The empty result says that no axis needs a change, but the requested shape is still compared
    // with the stored one, so (2, 3) against [1, 3] raises on the next line.
    EXPECT_FALSE(_compute_new_tensor_shapes(fixed.graph().input(), "[(1, 3)]", {}));
    EXPECT_THROW(_compute_new_tensor_shapes(fixed.graph().input(), "[(2, 3)]", {}), ValueError);
}

TEST(OnnxFix, TestDataModelsWithFixedInputsComeBackUnchanged) {
    if (!fs::exists(kTestData)) GTEST_SKIP() << "libonnx-testdata is not installed";
    int seen = 0;
    for (const char* name : {"node/test_abs", "node/test_add", "node/test_conv_with_strides_padding",
                             "pytorch-converted/test_Conv2d", "simple/test_single_relu_model"}) {
        const auto path = kTestData / name / "model.onnx";
        ASSERT_TRUE(fs::exists(path)) << path;
        auto m = load(path);
        // The serialised bytes are taken before the call because fix_model works on the model in
        // place. Comparing them shows that nothing at all was touched, not only that the shapes
        // are equal.
        const std::string before = m.SerializeAsString();
        EXPECT_EQ(&fix_model(m, nullptr, OnnxLog{}), &m);
        EXPECT_EQ(m.SerializeAsString(), before) << name;
        ++seen;
    }
    EXPECT_EQ(seen, 5);
}

TEST(OnnxFix, SymbolicInputsAndMissingInitialisersAreFixed) {
    if (!fs::exists(kTestData)) GTEST_SKIP() << "libonnx-testdata is not installed";
    // The sequence model's input X has the symbolic axis "n".
    auto seq = load(kTestData / "simple/test_sequence_model8/model.onnx");
    // With no context there is no requested shape, so the symbolic axis falls back to 1.
    fix_model(seq, nullptr, OnnxLog{});
    EXPECT_EQ(dims_of(seq.graph().input(0)), "1");
    EXPECT_NO_THROW(onnx::checker::check_model(seq));

    // Conv2d with its weights dropped from the graph inputs and a symbolic batch axis.
    auto m = load(kTestData / "pytorch-converted/test_Conv2d/model.onnx");
    // From IR version 4 on an initialiser need not be listed among the graph inputs. The newer
    // version keeps the model legal once the weights are dropped from that list.
    m.set_ir_version(7);
    auto* inputs = m.mutable_graph()->mutable_input();
    // Removes two entries from index 1 on, which leaves the data input alone in the list.
    inputs->DeleteSubrange(1, 2);
    // A dimension holds either a name or a size, so setting the name discards the size that was
    // stored.
    inputs->Mutable(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(0)->set_dim_param("N");
    Context ctx;
    ctx.set_option("generate.input_shapes", "{'N': 2}");
    fix_model(m, &ctx, OnnxLog{});
    // The two dropped entries must be back, each made from its initialiser: name, axes and element
    // type. The data input takes 2 from the option for "N" and keeps its other sizes.
    ASSERT_EQ(m.graph().input_size(), 3);
    EXPECT_EQ(dims_of(m.graph().input(0)), "2,3,7,5");
    EXPECT_EQ(m.graph().input(1).name(), "1");
    EXPECT_EQ(dims_of(m.graph().input(1)), "4,3,3,2");
    EXPECT_EQ(dims_of(m.graph().input(2)), "4");
    EXPECT_EQ(m.graph().input(2).type().tensor_type().elem_type(), onnx::TensorProto_DataType_FLOAT);
    EXPECT_NO_THROW(onnx::checker::check_model(m));

    // Fewer positional shapes than inputs: the update finds no entry for the second input.
    ctx.set_option("generate.input_shapes", "[(2, 3)]");
    auto two = abs_model({"N", 3}, {"N", 3});
    // The second input has a symbolic axis of its own, but the one-entry list gives a shape for x
    // only.
    set_dims(two.mutable_graph()->add_input(), "x2", {"M"});
    EXPECT_THROW(fix_model(two, &ctx, OnnxLog{}), KeyError);

    // Normal mode checks the updated model: an operator the checker does not know fails.
    ctx.set_option("generate.input_shapes", "{'N': 2}");
    auto unknown = abs_model({"N", 3}, {"N", 3});
    // The model is still well formed as a message and its axes can be updated, so the failure
    // comes from the check that follows the update.
    unknown.mutable_graph()->mutable_node(0)->set_op_type("NoSuchOperator");
    EXPECT_NE(message_of<ValueError>([&] { fix_model(unknown, &ctx, OnnxLog{}); })
                  .find("ONNX model check failed after the dimension update: "),
              std::string::npos);

    // Developer mode with a shape the model refuses.
    ctx.developer_mode = true;
    // The model's last axis is 5, so the 6 contradicts a stored size.
    ctx.set_option("generate.input_shapes", "[(2, 3, 7, 6)]");
    auto again = load(kTestData / "pytorch-converted/test_Conv2d/model.onnx");
    EXPECT_THROW(fix_model(again, &ctx, OnnxLog{}), ValueError);
}

TEST(OnnxFix, ScalarInitialiserAndSharedModel) {
    auto m = abs_model({"N", 3}, {"N", 3});
    // The initialiser has no dims and is therefore a scalar. Its new graph input must carry a
    // shape with zero axes, since a missing shape would mean that the rank is unknown.
    auto* t = m.mutable_graph()->add_initializer();
    t->set_name("scale");
    t->set_data_type(onnx::TensorProto_DataType_INT64);
    t->add_int64_data(2);
    fix_model(m, nullptr, OnnxLog{});
    ASSERT_EQ(m.graph().input_size(), 2);
    EXPECT_EQ(dims_of(m.graph().input(0)), "1,3");
    // Only the inputs get fixed sizes: the output keeps its name "N" although the input's "N" has
    // become 1.
    EXPECT_EQ(dims_of(m.graph().output(0)), "N,3");
    EXPECT_EQ(m.graph().input(1).type().tensor_type().shape().dim_size(), 0);
    EXPECT_TRUE(m.graph().input(1).type().tensor_type().has_shape());

    const fs::path shared = fs::path(CORVANE_SHARED_MODELS) / "onnx/onnx2c/simple_networks/conv_k2.onnx";
    // The scalar checks above have already run at this point, and a failure among them still
    // counts when the rest is skipped.
    if (!fs::exists(shared)) GTEST_SKIP() << "shared models are absent";
    auto conv = load(shared);
    const int before = conv.graph().input_size();
    fix_model(conv, nullptr, OnnxLog{});
    EXPECT_EQ(dims_of(conv.graph().input(0)), "1,5,5,1");
    // The sum holds because none of this model's initialisers is listed as an input beforehand;
    // one that already was would not be added a second time.
    EXPECT_EQ(conv.graph().input_size(), before + conv.graph().initializer_size());
    EXPECT_NO_THROW(onnx::checker::check_model(conv));
}

TEST(OnnxFix, SharedModelsComeOutWithFixedInputsAndEveryInitialiserAsInput) {
    const fs::path root = fs::path(CORVANE_SHARED_MODELS) / "onnx";
    if (!fs::exists(root)) GTEST_SKIP() << "shared models are absent";
    int fixed = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.path().extension() != ".onnx") continue;
        SCOPED_TRACE(e.path().string());
        auto m = load(e.path());
        try {
            // The model is checked before the fix so that a failed check afterwards can be put
            // down to fix_model and not to the file.
            onnx::checker::check_model(m);
        } catch (const std::exception&) {
            continue;  // models the checker refuses as given are not what this test is about
        }
        fix_model(m, nullptr, OnnxLog{});
        std::set<std::string> inputs;
        for (const auto& i : m.graph().input()) {
            inputs.insert(i.name());
            // An axis name left on any input, including those added for initialisers, is a
            // failure.
            for (const auto& d : i.type().tensor_type().shape().dim()) EXPECT_FALSE(d.has_dim_param()) << i.name();
        }
        for (const auto& t : m.graph().initializer()) EXPECT_TRUE(inputs.count(t.name())) << t.name();
        EXPECT_NO_THROW(onnx::checker::check_model(m));
        ++fixed;
    }
    // The Python onnx package's checker accepts 62 of the 99 shared models as given.
    EXPECT_EQ(fixed, 62);
}

TEST(OnnxFix, FailedChecksReportBothErrorsAndLeaveNoFiles) {
    const fs::path ws = fs::temp_directory_path() / ("corvane_ws_" + std::to_string(::getpid()));
    fs::remove_all(ws);
    fs::create_directories(ws);
    Context ctx;
    ctx.developer_mode = true;
    // Points the helper's files at a folder that starts empty, so that anything left behind can be
    // seen at the end.
    ctx.set_option("general.workspace_dir", ws.string());
    auto m = abs_model({"N", 3}, {"N", 3});
    m.mutable_graph()->mutable_node(0)->set_op_type("NoSuchOperator");
    // The model fails the check in memory and again after being saved with external data. The one
    // message has to report both, so the user sees that the second way was tried too.
    const std::string msg = message_of<ValueError>([&] { fix_model(m, &ctx, OnnxLog{}); });
    EXPECT_NE(msg.find("ONNX model check failed: "), std::string::npos) << msg;
    EXPECT_NE(msg.find("saved with external data failed too"), std::string::npos) << msg;
    // The files of the second attempt must be removed even though the call ends in an exception.
    EXPECT_TRUE(fs::is_empty(ws));
    fs::remove_all(ws);
}

TEST(OnnxFix, ExternalDataSaveIsReadableByTheChecker) {
    if (!fs::exists(kTestData)) GTEST_SKIP() << "libonnx-testdata is not installed";
    auto m = load(kTestData / "pytorch-converted/test_Conv2d/model.onnx");
    const fs::path dir = fs::temp_directory_path() / ("corvane_ext_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    save_model_with_external_data(m, (dir / "model.onnx").string());
    // The checker is given the path and not the loaded model, because it needs the folder to find
    // the external data file.
    EXPECT_NO_THROW(onnx::checker::check_model((dir / "model.onnx").string()));
    auto back = load(dir / "model.onnx");
    ASSERT_EQ(back.graph().initializer_size(), 2);
    EXPECT_EQ(back.graph().initializer(0).data_location(), onnx::TensorProto_DataLocation_EXTERNAL);
    // The data file must hold the raw bytes of the two tensors and nothing else, so padding
    // between them would show up as a larger size.
    const auto total = m.graph().initializer(0).raw_data().size() + m.graph().initializer(1).raw_data().size();
    EXPECT_EQ(fs::file_size(dir / "model.onnx.data"), total);
    EXPECT_TRUE(m.graph().initializer(0).has_raw_data());  // the model in memory keeps its data
    fs::remove_all(dir);
    EXPECT_THROW(save_model_with_external_data(m, "/nonexistent/dir/model.onnx"), OSError);
}

TEST(OnnxConversions, Attributes) {
    // A stored value is returned even when it is zero or an empty list: what counts is that the
    // key is present, not whether Python would treat the value as true. The default is used for a
    // missing key only, and is 0 when none is given.
    ValueMap attr{{"group", Value(1)}, {"zero", Value(0)}, {"empty", Value(ValueList{})}};
    EXPECT_EQ(get_onnx_param(attr, "group").as_int(), 1);
    EXPECT_EQ(get_onnx_param(attr, "missing").as_int(), 0);
    EXPECT_EQ(get_onnx_param(attr, "missing", Value("d")).as_string(), "d");
    EXPECT_EQ(get_onnx_param(attr, "zero", Value(7)).as_int(), 0);
    EXPECT_TRUE(get_onnx_param(attr, "empty", Value(7)).is_list());
}

TEST(OnnxConversions, Padding) {
    using V = std::vector<std::int64_t>;
    // Pads come in ONNX order, all begins and then all ends, so {1, 2, 3, 4} means 1 and 3 for the
    // height, 2 and 4 for the width. With one spatial axis the values go to H and W gets zeros.
    struct Case {
        V pads;
        std::string strategy;
        V filter, strides, dilation;
        // With the size n given, the total pad is (ceil(n / stride) - 1) * stride + filter - n,
        // and at least 0. For 224, filter 3, stride 2 this is 111 * 2 + 3 - 224 = 1; for 8 and
        // stride 4 it is -1, hence 0.
        std::optional<V> input;
        std::int64_t hb, he, wb, we;
    };
    // An odd total puts the extra one at the end for SAME_UPPER and at the start for SAME_LOWER:
    // filter 4 with stride 1 needs 3, split as (1, 2) or (2, 1). Dilation 2 spreads a filter of 3
    // over 5 places, so the total is 4 and each side gets 2.
    const std::vector<Case> cases = {
        {{1, 2, 3, 4}, "NOTSET", {3, 3}, {1, 1}, {1, 1}, {}, 1, 3, 2, 4},
        {{2, 5}, "NOTSET", {3}, {1, 1}, {1, 1}, {}, 2, 5, 0, 0},
        {{1, 2, 3, 4}, "VALID", {3, 3}, {1, 1}, {1, 1}, {}, 0, 0, 0, 0},
        {{}, "SAME_UPPER", {3, 3}, {1, 1}, {1, 1}, {}, 1, 1, 1, 1},
        {{}, "SAME_UPPER", {2, 4}, {1, 1}, {1, 1}, {}, 0, 1, 1, 2},
        {{}, "SAME_LOWER", {2, 4}, {1, 1}, {1, 1}, {}, 1, 0, 2, 1},
        {{}, "SAME_UPPER", {3, 3}, {2, 2}, {1, 1}, {}, 0, 2, 0, 2},
        {{}, "SAME_UPPER", {3, 3}, {4, 4}, {1, 1}, {}, 0, 2, 0, 2},
        {{}, "SAME_UPPER", {3, 3}, {1, 1}, {2, 2}, {}, 2, 2, 2, 2},
        {{}, "SAME_UPPER", {3}, {1, 1}, {1, 1}, {}, 1, 1, 0, 0},
        // With the input size the pads are ONNX's: 225, k3, s2 -> (1, 1); 224 -> (0, 1).
        {{}, "SAME_UPPER", {3, 3}, {2, 2}, {1, 1}, V{225, 224}, 1, 1, 0, 1},
        {{}, "SAME_LOWER", {3, 3}, {2, 2}, {1, 1}, V{225, 224}, 1, 1, 1, 0},
        {{}, "SAME_UPPER", {3, 3}, {4, 4}, {1, 1}, V{8, 9}, 0, 0, 1, 1},
        {{}, "SAME_UPPER", {1, 1}, {2, 2}, {1, 1}, V{7, 7}, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strategy + " " + ::testing::PrintToString(c.filter) + " " + ::testing::PrintToString(c.strides));
        const auto p = get_onnx_padding(c.pads, c.strategy, c.filter, c.strides, c.dilation, c.input);
        ASSERT_EQ(p.size(), 2u);
        EXPECT_EQ(p.at(AIShapeMap::H), std::make_pair(c.hb, c.he));
        EXPECT_EQ(p.at(AIShapeMap::W), std::make_pair(c.wb, c.we));
    }
    // Strategy names are matched by exact case, so the lower-case spelling is refused.
    for (const std::string bad : {"same_upper", ""})
        EXPECT_EQ(message_of<NotImplementedError>([&] { get_onnx_padding({0, 0, 0, 0}, bad, {3, 3}); }),
                  " pad type not handled: " + bad);
    EXPECT_THROW(get_onnx_padding({1, 2, 3}, "NOTSET", {3, 3}), IndexError);
    EXPECT_THROW(get_onnx_padding({}, "SAME_UPPER", {}), IndexError);
    // A stride of 0 has to be reported as a bad value before anything is divided by it.
    EXPECT_THROW(get_onnx_padding({}, "SAME_UPPER", {3, 3}, {0, 1}), ValueError);
}

TEST(OnnxConversions, ElementTypesAndAxes) {
    EXPECT_EQ(get_numpy_type(1), "float32");
    EXPECT_EQ(get_numpy_type(8), "str");
    EXPECT_EQ(get_numpy_type(10), "float16");
    EXPECT_EQ(get_numpy_type(11), "float64");
    // These ids are known but have no numpy type here, which is a different error from an id
    // outside the table, such as -1.
    for (std::int64_t bad : {0, 12, 16})
        EXPECT_EQ(message_of<NotImplementedError>([&] { get_numpy_type(bad); }), "UNDEFINED in onnx type");
    EXPECT_THROW(get_numpy_type(-1), KeyError);
    // Ids 1 to 9 survive the way there and back. Ids 10 and 11 go one way only: their names
    // float16 and float64 are refused below.
    for (std::int64_t id = 1; id <= 9; ++id) EXPECT_EQ(get_data_type_enum(get_numpy_type(id)), id);
    for (const std::string bad : {"float64", "float16", "Float32"})
        EXPECT_EQ(message_of<NotImplementedError>([&] { get_data_type_enum(bad); }), "Unsupported numpy type");

    using M = AIShapeMap;
    // Without a batch axis the number is shifted by one before the lookup: 0 becomes 1 (CH), 4
    // becomes 5 (E) and -1 becomes 0 (BATCH). With a batch axis, -1 is therefore out of range.
    const std::vector<std::tuple<std::int64_t, bool, M>> axes = {
        {0, true, M::BATCH}, {1, true, M::CH}, {2, true, M::H}, {3, true, M::W}, {4, true, M::D}, {5, true, M::E},
        {0, false, M::CH},   {4, false, M::E}, {-1, false, M::BATCH}};
    for (const auto& [axis, batch, expected] : axes) EXPECT_EQ(convert_axis_to_aishapemap(axis, batch), expected);
    EXPECT_EQ(message_of<NotImplementedError>([] { convert_axis_to_aishapemap(6, true); }), "Axis 6 not supported");
    EXPECT_EQ(message_of<NotImplementedError>([] { convert_axis_to_aishapemap(-1, true); }), "Axis -1 not supported");
}

}  // namespace
}  // namespace corvane
