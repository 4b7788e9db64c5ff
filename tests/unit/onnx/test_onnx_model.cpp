// The ONNX model reader: tensor data in each form ONNX stores it (typed fields, raw bytes),
// its checks against type and dimensions, and the decoded attributes.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include "core/exceptions.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "utilities/nd_array.hpp"

using namespace corvane;
using TP = onnx::TensorProto;

namespace {

std::shared_ptr<OnnxModel> empty_model() {
    onnx::ModelProto m;
    m.set_ir_version(8);
    auto* op = m.add_opset_import();
    op->set_version(13);
    m.mutable_graph()->set_name("g");
    return OnnxModel::from_proto(m, ".", "m.onnx");
}

template <class T>
std::string bytes_of(const std::vector<T>& v) {
    std::string out(v.size() * sizeof(T), '\0');
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

TEST(OnnxModel, TensorDataReadsAlikeFromTypedFieldsAndRawBytes) {
    struct Case {
        const char* what;
        TP tensor;
        DType dtype;
        std::vector<double> values;
    };
    auto make = [](int type, std::vector<std::int64_t> dims, auto fill) {
        TP t;
        t.set_name("t");
        t.set_data_type(type);
        for (auto d : dims) t.add_dims(d);
        fill(t);
        return t;
    };
    const std::vector<Case> cases = {
        {"float_data", make(TP::FLOAT, {2}, [](TP& t) { t.add_float_data(1.5f); t.add_float_data(-2.0f); }),
         DType::Float32, {1.5, -2.0}},
        {"float raw", make(TP::FLOAT, {2}, [](TP& t) { t.set_raw_data(bytes_of<float>({1.5f, -2.0f})); }),
         DType::Float32, {1.5, -2.0}},
        {"int64_data", make(TP::INT64, {3}, [](TP& t) { t.add_int64_data(-7); t.add_int64_data(0); t.add_int64_data(1LL << 40); }),
         DType::Int64, {-7, 0, 1099511627776.0}},
        {"int8 in int32_data", make(TP::INT8, {2}, [](TP& t) { t.add_int32_data(-3); t.add_int32_data(7); }),
         DType::Int8, {-3, 7}},
        {"uint16 in int32_data", make(TP::UINT16, {1}, [](TP& t) { t.add_int32_data(65535); }), DType::UInt16, {65535}},
        {"bool raw", make(TP::BOOL, {3}, [](TP& t) { t.set_raw_data(std::string("\0\1\2", 3)); }), DType::Bool, {0, 1, 1}},
        {"float16 bits", make(TP::FLOAT16, {2}, [](TP& t) { t.add_int32_data(0x3C00); t.add_int32_data(0xC000); }),
         DType::Float16, {1.0, -2.0}},
        {"bfloat16 bits", make(TP::BFLOAT16, {2}, [](TP& t) { t.add_int32_data(0x3F80); t.add_int32_data(0xC040); }),
         DType::Float32, {1.0, -3.0}},
        {"bfloat16 raw", make(TP::BFLOAT16, {2}, [](TP& t) { t.set_raw_data(bytes_of<std::uint16_t>({0x3F80, 0xC040})); }),
         DType::Float32, {1.0, -3.0}},
        {"double_data", make(TP::DOUBLE, {1}, [](TP& t) { t.add_double_data(0.1); }), DType::Float64, {0.1}},
        {"uint64_data", make(TP::UINT64, {1}, [](TP& t) { t.add_uint64_data(1ULL << 40); }), DType::UInt64, {1099511627776.0}},
        {"scalar", make(TP::FLOAT, {}, [](TP& t) { t.add_float_data(4.0f); }), DType::Float32, {4.0}},
        {"empty", make(TP::FLOAT, {0, 3}, [](TP&) {}), DType::Float32, {}},
    };
    const auto model = empty_model();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const NdArray a = model->tensor_values(c.tensor);
        EXPECT_EQ(a.dtype(), c.dtype);
        EXPECT_EQ(a.shape(), NdShape(c.tensor.dims().begin(), c.tensor.dims().end()));
        EXPECT_EQ(a.to_doubles(), c.values);
    }
}

TEST(OnnxModel, TensorDataThatContradictsItsTypeOrDimensionsIsRefusedByName) {
    struct Case {
        const char* what;
        int type;
        std::vector<std::int64_t> dims;
        void (*fill)(TP&);
        bool invalid;  // else not implemented
        std::string message;
    };
    const std::vector<Case> cases = {
        {"short field", TP::FLOAT, {2}, [](TP& t) { t.add_float_data(1.0f); }, true,
         "m.onnx: tensor 'w': float_data holds 1 values, its dimensions [2] need 2"},
        {"long raw", TP::INT32, {1}, [](TP& t) { t.set_raw_data(std::string(8, '\0')); }, true,
         "m.onnx: tensor 'w': raw_data holds 8 bytes, its dimensions [1] of INT32 need 4"},
        {"negative", TP::FLOAT, {2, -1}, [](TP&) {}, true, "m.onnx: tensor 'w' has a negative dimension in [2, -1]"},
        {"too large", TP::FLOAT, {1 << 30, 1 << 30, 1 << 30}, [](TP&) {}, true,
         "m.onnx: tensor 'w' is too large: dimensions [1073741824, 1073741824, 1073741824]"},
        {"no type", TP::UNDEFINED, {1}, [](TP&) {}, true, "m.onnx: tensor 'w' has no element type"},
        {"unknown type", 99, {1}, [](TP&) {}, true, "m.onnx: tensor 'w' has an unknown element type 99"},
        {"string", TP::STRING, {1}, [](TP& t) { t.add_string_data("a"); }, false,
         "m.onnx: tensor 'w' is a string tensor; strings cannot be imported"},
        {"complex", TP::COMPLEX64, {1}, [](TP& t) { t.add_float_data(1); t.add_float_data(2); }, false,
         "m.onnx: tensor 'w' has the element type COMPLEX64, which cannot be imported"},
        {"float8", 17, {1}, [](TP& t) { t.set_raw_data(std::string(1, '\0')); }, false,
         "m.onnx: tensor 'w' has the element type FLOAT8E4M3FN, which cannot be imported"},
    };
    const auto model = empty_model();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TP t;
        t.set_name("w");
        t.set_data_type(c.type);
        for (auto d : c.dims) t.add_dims(d);
        c.fill(t);
        std::string got = "<no error>";
        bool invalid = false;
        try {
            (void)model->tensor_values(t);
        } catch (const InvalidModelError& e) {
            got = e.mess().value_or("");
            invalid = true;
        } catch (const NotImplementedError& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.message);
        EXPECT_EQ(invalid, c.invalid);
    }
}

TEST(OnnxModel, AttributesDecodeToWhatHooksRead) {
    using A = onnx::AttributeProto;
    const auto model = empty_model();
    A f;
    f.set_name("alpha");
    f.set_type(A::FLOAT);
    f.set_f(0.25f);
    EXPECT_EQ(onnx_attribute_value(f, *model, "n").as_double(), 0.25);
    A i;
    i.set_name("axis");
    i.set_i(-1);  // no type stated, as old exporters write it
    EXPECT_EQ(onnx_attribute_value(i, *model, "n").as_int(), -1);
    A s;
    s.set_name("auto_pad");
    s.set_type(A::STRING);
    s.set_s("SAME_UPPER");
    EXPECT_EQ(onnx_attribute_value(s, *model, "n").as_string(), "SAME_UPPER");
    A fl;
    fl.set_name("scales");
    fl.set_type(A::FLOATS);
    fl.add_floats(0.5f);
    fl.add_floats(2.0f);
    const Value v = onnx_attribute_value(fl, *model, "n");
    ASSERT_EQ(v.as_list().size(), 2u);
    EXPECT_EQ(v.as_list()[1].as_double(), 2.0);
    A strs;
    strs.set_name("activations");
    strs.set_type(A::STRINGS);
    strs.add_strings("Tanh");
    EXPECT_EQ(onnx_attribute_value(strs, *model, "n").as_list()[0].as_string(), "Tanh");
    A t;
    t.set_name("value");
    t.set_type(A::TENSOR);
    t.mutable_t()->set_data_type(TP::INT64);
    t.mutable_t()->add_dims(2);
    t.mutable_t()->add_int64_data(3);
    t.mutable_t()->add_int64_data(-4);
    EXPECT_EQ(onnx_attribute_value(t, *model, "n").as_array()->to_int64s(), (std::vector<std::int64_t>{3, -4}));
    A g;
    g.set_name("body");
    g.set_type(A::GRAPH);
    g.mutable_g()->set_name("b");
    try {
        (void)onnx_attribute_value(g, *model, "loop");
        ADD_FAILURE() << "a subgraph attribute was decoded";
    } catch (const NotImplementedError& e) {
        EXPECT_EQ(e.message(), "node 'loop': attribute 'body' holds a subgraph; subgraphs cannot be imported");
    }
}

// A model of set 4 read as one of set 7: the old broadcast of a computed operand gains an
// Unsqueeze placed before its node, named apart from the model's own tensors; a Reshape of a
// shape attribute inside a branch gains its shape as a Constant of that branch; the default
// domain is then imported at 7, in the reader's sets and in the proto passes read.
TEST(OnnxModel, OlderOperatorSetsAreRewrittenIntoSetSevenInPlaceAndInBranches) {
    using A = onnx::AttributeProto;
    auto value = [](onnx::GraphProto& g, bool input, const std::string& name, std::vector<std::int64_t> dims) {
        onnx::ValueInfoProto* v = input ? g.add_input() : g.add_output();
        v->set_name(name);
        v->mutable_type()->mutable_tensor_type()->set_elem_type(TP::FLOAT);
        for (auto d : dims) v->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_value(d);
    };
    auto int_attr = [](onnx::NodeProto& n, const std::string& name, std::int64_t v) {
        A* a = n.add_attribute();
        a->set_name(name);
        a->set_type(A::INT);
        a->set_i(v);
    };
    onnx::ModelProto m;
    m.set_ir_version(3);
    m.add_opset_import()->set_version(4);
    onnx::GraphProto& g = *m.mutable_graph();
    g.set_name("g");
    value(g, true, "a", {2, 3, 4});
    value(g, true, "b", {2});
    value(g, true, "b_aligned", {1});  // the name the rewrite would take first
    value(g, true, "c", {});
    onnx::NodeProto& add = *g.add_node();
    add.set_op_type("Add");
    add.set_name("add");
    add.add_input("a");
    add.add_input("b");
    add.add_output("s");
    int_attr(add, "broadcast", 1);
    int_attr(add, "axis", 0);
    onnx::NodeProto& branch = *g.add_node();
    branch.set_op_type("If");
    branch.set_name("if");
    branch.add_input("c");
    branch.add_output("r");
    A* then_attr = branch.add_attribute();
    then_attr->set_name("then_branch");
    then_attr->set_type(A::GRAPH);
    onnx::GraphProto& then_g = *then_attr->mutable_g();
    then_g.set_name("then");
    onnx::NodeProto& reshape = *then_g.add_node();
    reshape.set_op_type("Reshape");
    reshape.set_name("flat");
    reshape.add_input("s");
    reshape.add_output("t");
    A* shape = reshape.add_attribute();
    shape->set_name("shape");
    shape->set_type(A::INTS);
    shape->add_ints(2);
    shape->add_ints(-1);
    value(then_g, false, "t", {2, 12});
    value(g, false, "r", {2, 12});

    const auto model = OnnxModel::from_proto(m, ".", "m.onnx");
    EXPECT_EQ(model->opsets().at(""), 7);
    ASSERT_EQ(model->proto().opset_import_size(), 1);
    EXPECT_EQ(model->proto().opset_import(0).version(), 7);
    const onnx::GraphProto& out = model->graph();
    ASSERT_EQ(out.node_size(), 3);
    const onnx::NodeProto& unsqueeze = out.node(0);
    EXPECT_EQ(unsqueeze.op_type(), "Unsqueeze");
    ASSERT_EQ(unsqueeze.attribute_size(), 1);
    EXPECT_EQ(std::vector<std::int64_t>(unsqueeze.attribute(0).ints().begin(), unsqueeze.attribute(0).ints().end()),
              (std::vector<std::int64_t>{1, 2}));
    EXPECT_NE(unsqueeze.output(0), "b_aligned");
    const onnx::NodeProto& added = out.node(1);
    EXPECT_EQ(added.op_type(), "Add");
    EXPECT_EQ(added.attribute_size(), 0);
    EXPECT_EQ(added.input(1), unsqueeze.output(0));
    const onnx::GraphProto& then_out = out.node(2).attribute(0).g();
    ASSERT_EQ(then_out.node_size(), 2);
    EXPECT_EQ(then_out.node(0).op_type(), "Constant");
    EXPECT_EQ(then_out.node(1).input_size(), 2);
    EXPECT_EQ(then_out.node(1).input(1), then_out.node(0).output(0));
    EXPECT_EQ(model->tensor_values(then_out.node(0).attribute(0).t()).to_int64s(), (std::vector<std::int64_t>{2, -1}));
    EXPECT_EQ(then_out.node(1).attribute_size(), 0);
}



// Shape inference runs on a copy that borrows the initialisers: while it runs they are there (a
// Reshape's shape is read from one), afterwards the model is byte for byte what it was, holding
// the same tensor objects, whether the inference returned or threw; the copy keeps none.
TEST(OnnxModel, AnInferenceCopyBorrowsTheInitialisersAndGivesThemBack) {
    onnx::ModelProto m;
    m.set_ir_version(8);
    m.add_opset_import()->set_version(13);
    auto* g = m.mutable_graph();
    g->set_name("g");
    auto* x = g->add_input();
    x->set_name("x");
    x->mutable_type()->mutable_tensor_type()->set_elem_type(TP::FLOAT);
    for (int d : {1, 4}) x->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_value(d);
    auto* shape = g->add_initializer();
    shape->set_name("shape");
    shape->set_data_type(TP::INT64);
    shape->add_dims(2);
    shape->set_raw_data(bytes_of<std::int64_t>({2, 2}));
    auto* w = g->add_initializer();
    w->set_name("w");
    w->set_data_type(TP::FLOAT);
    w->add_dims(4);
    w->set_raw_data(bytes_of<float>({1, 2, 3, 4}));
    auto* r = g->add_node();
    r->set_op_type("Reshape");
    r->add_input("x");
    r->add_input("shape");
    r->add_output("r");
    auto* a = g->add_node();
    a->set_op_type("Add");
    a->add_input("r");
    a->add_input("w");
    a->add_output("y");
    g->add_output()->set_name("y");
    const auto model = OnnxModel::from_proto(m, ".", "m.onnx");
    const std::string before = model->proto().SerializeAsString();
    const std::vector<const TP*> objects = {&model->graph().initializer(0), &model->graph().initializer(1)};

    std::vector<std::string> seen;
    const onnx::ModelProto copy = model->inference_copy([&](onnx::ModelProto& c) {
        for (const auto& t : c.graph().initializer()) seen.push_back(t.name());
        onnx::shape_inference::InferShapes(c);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"shape", "w"}));
    EXPECT_EQ(copy.graph().initializer_size(), 0);
    std::vector<std::int64_t> r_dims;
    for (const auto& v : copy.graph().value_info())
        if (v.name() == "r")
            for (const auto& d : v.type().tensor_type().shape().dim()) r_dims.push_back(d.dim_value());
    EXPECT_EQ(r_dims, (std::vector<std::int64_t>{2, 2}));
    EXPECT_TRUE(model->proto().SerializeAsString() == before);
    ASSERT_EQ(model->graph().initializer_size(), 2);
    EXPECT_EQ(&model->graph().initializer(0), objects[0]);
    EXPECT_EQ(&model->graph().initializer(1), objects[1]);

    EXPECT_THROW(model->inference_copy([](onnx::ModelProto&) { throw ValueError("inference failed"); }), ValueError);
    EXPECT_TRUE(model->proto().SerializeAsString() == before);
    EXPECT_EQ(&model->graph().initializer(1), objects[1]);
}

}  // namespace
