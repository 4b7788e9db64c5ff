// The rounds of the ONNX shape folding: a chain whose every link waits on the round before it
// folds through when the bound allows, and is refused, naming the file, when it does not.
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "core/exceptions.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "passes/frontend/onnx/onnx_shape_fold.hpp"

namespace corvane {
namespace {

// An empty model of the default domain's opset 13 whose graph is named `name`.
onnx::ModelProto opset13_model(const std::string& name) {
    onnx::ModelProto m;
    m.set_ir_version(8);
    auto* opset = m.add_opset_import();
    opset->set_domain("");
    opset->set_version(13);
    m.mutable_graph()->set_name(name);
    return m;
}

// x (2, 3, 4) through `links` Reshapes, each to the Shape of the one before: the Shape of a
// Reshape's output is known only in the round after the one that folds its target.
std::shared_ptr<OnnxModel> reshape_chain(int links) {
    onnx::ModelProto m = opset13_model("chain");
    onnx::GraphProto& g = *m.mutable_graph();
    auto value = [](onnx::ValueInfoProto* v, const std::string& name, bool sized) {
        v->set_name(name);
        auto* t = v->mutable_type()->mutable_tensor_type();
        t->set_elem_type(onnx::TensorProto::FLOAT);
        auto* s = t->mutable_shape();
        if (sized)
            for (int d : {2, 3, 4}) s->add_dim()->set_dim_value(d);
    };
    value(g.add_input(), "x", true);
    std::string prev = "x";
    for (int k = 0; k < links; ++k) {
        auto* shape = g.add_node();
        shape->set_op_type("Shape");
        shape->add_input(prev);
        shape->add_output("s" + std::to_string(k));
        auto* reshape = g.add_node();
        reshape->set_op_type("Reshape");
        reshape->add_input("x");
        reshape->add_input("s" + std::to_string(k));
        reshape->add_output("r" + std::to_string(k));
        prev = "r" + std::to_string(k);
    }
    value(g.add_output(), prev, false);
    return OnnxModel::from_proto(std::move(m), ".", "chain.onnx");
}

int shapes_left(const OnnxModel& model) {
    int n = 0;
    for (const auto& node : model.graph().node()) n += node.op_type() == "Shape";
    return n;
}

TEST(OnnxShapeFold, AChainFoldsWithinTheBoundAndBeyondItIsRefusedNamingTheFile) {
    {
        auto model = reshape_chain(12);
        fold_onnx_shape_arithmetic(*model, 16);
        EXPECT_EQ(shapes_left(*model), 0);
    }
    {
        auto model = reshape_chain(12);
        try {
            fold_onnx_shape_arithmetic(*model, 4);
            FAIL() << "a chain of 12 links folded in 4 rounds";
        } catch (const NotImplementedError& e) {
            EXPECT_EQ(e.message(), "NOT IMPLEMENTED: chain.onnx: the shape arithmetic needs more than 4 folding rounds");
        }
    }
    // The same chain under the default bound: 12 links are far inside it.
    auto model = reshape_chain(12);
    fold_onnx_shape_arithmetic(*model);
    EXPECT_EQ(shapes_left(*model), 0);
}

// NonZero of stored tensors: a bool (2, 2, 3) and a float holding NaN (true, as numpy reads it)
// fold to numpy's np.nonzero, stacked [rank, count]; an all-zero tensor (an empty result), a
// scalar and a graph input stay nodes.
TEST(OnnxShapeFold, NonZeroOfAStoredTensorFoldsToNumpysIndicesAndOtherFormsStay) {
    onnx::ModelProto m = opset13_model("nonzero");
    onnx::GraphProto& g = *m.mutable_graph();
    auto stored = [&](const std::string& name, std::int32_t elem, std::vector<std::int64_t> dims, std::string raw) {
        onnx::TensorProto* t = g.add_initializer();
        t->set_name(name);
        t->set_data_type(elem);
        for (auto d : dims) t->add_dims(d);
        t->set_raw_data(std::move(raw));
    };
    const unsigned char mask[] = {1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 1, 0};
    stored("mask", onnx::TensorProto::BOOL, {2, 2, 3}, std::string(reinterpret_cast<const char*>(mask), sizeof mask));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float floats[] = {0.5f, 0.0f, -2.0f, 0.0f, nan, 0.0f};
    stored("floats", onnx::TensorProto::FLOAT, {2, 3}, std::string(reinterpret_cast<const char*>(floats), sizeof floats));
    stored("zeros", onnx::TensorProto::FLOAT, {4}, std::string(4 * sizeof(float), '\0'));
    const float one = 1.0f;
    stored("scalar", onnx::TensorProto::FLOAT, {}, std::string(reinterpret_cast<const char*>(&one), sizeof one));
    auto* x = g.add_input();
    x->set_name("x");
    x->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
    x->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_value(3);
    for (const std::string in : {"mask", "floats", "zeros", "scalar", "x"}) {
        auto* n = g.add_node();
        n->set_op_type("NonZero");
        n->add_input(in);
        n->add_output(in + "_at");
        g.add_output()->set_name(in + "_at");
    }
    auto model = OnnxModel::from_proto(std::move(m), ".", "nonzero.onnx");
    fold_constant_nonzeros(*model);
    std::map<std::string, std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> folded;
    std::set<std::string> left;
    for (const auto& n : model->graph().node()) {
        if (n.op_type() == "NonZero") left.insert(n.input(0));
        if (n.op_type() != "Constant") continue;
        const onnx::TensorProto& t = n.attribute(0).t();
        EXPECT_EQ(t.data_type(), onnx::TensorProto::INT64) << n.output(0);
        folded[n.output(0)] = {std::vector<std::int64_t>(t.dims().begin(), t.dims().end()), model->tensor_values(t).to_int64s()};
    }
    EXPECT_EQ(left, (std::set<std::string>{"zeros", "scalar", "x"}));
    ASSERT_EQ(folded.size(), 2u);
    EXPECT_EQ(folded["mask_at"].first, (std::vector<std::int64_t>{3, 6}));
    EXPECT_EQ(folded["mask_at"].second,
              (std::vector<std::int64_t>{0, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1, 1, 0, 2, 2, 1, 0, 1}));
    EXPECT_EQ(folded["floats_at"].first, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(folded["floats_at"].second, (std::vector<std::int64_t>{0, 0, 1, 0, 2, 1}));
}

}  // namespace
// Unique of a stored tensor folds to numpy's np.unique (sorted, inverse, counts): one Constant per
// named output, none for the output the node leaves unnamed, and the nodes behind read them.
TEST(OnnxShapeFold, UniqueOfAStoredTensorFoldsToNumpysOutputsOneConstantPerNamedOutput) {
    onnx::ModelProto m = opset13_model("unique");
    onnx::GraphProto& g = *m.mutable_graph();
    onnx::TensorProto* t = g.add_initializer();
    t->set_name("c");
    t->set_data_type(onnx::TensorProto::INT64);
    t->add_dims(6);
    for (std::int64_t v : {3, 1, 3, 2, 1, 3}) t->add_int64_data(v);
    auto* u = g.add_node();
    u->set_op_type("Unique");
    u->set_name("uniq");
    u->add_input("c");
    for (const char* o : {"u", "", "inverse", "counts"}) u->add_output(o);
    for (const char* o : {"u", "inverse", "counts"}) {
        auto* n = g.add_node();
        n->set_op_type("Identity");
        n->add_input(o);
        n->add_output(std::string(o) + "_out");
        g.add_output()->set_name(std::string(o) + "_out");
    }
    auto model = OnnxModel::from_proto(std::move(m), ".", "unique.onnx");
    fold_constant_value_sized(*model);
    std::map<std::string, std::vector<std::int64_t>> folded;
    std::set<std::string> names;
    for (const auto& n : model->graph().node()) {
        EXPECT_NE(n.op_type(), "Unique");
        EXPECT_TRUE(names.insert(n.name()).second || n.name().empty()) << n.name();
        if (n.op_type() != "Constant") continue;
        ASSERT_EQ(n.output_size(), 1);
        EXPECT_EQ(n.attribute(0).t().data_type(), onnx::TensorProto::INT64) << n.output(0);
        folded[n.output(0)] = model->tensor_values(n.attribute(0).t()).to_int64s();
    }
    EXPECT_EQ(folded, (std::map<std::string, std::vector<std::int64_t>>{
                          {"u", {1, 2, 3}}, {"inverse", {2, 0, 2, 1, 0, 2}}, {"counts", {2, 1, 3}}}));
}

}  // namespace corvane
