// The pack layer: shapes, stacked constants, the split into Concat + Reshape (checked by
// running the split chain's own value rules against index arithmetic), the generated-code
// rendering as a concatenation, and the refusals.
#include <gtest/gtest.h>

#include <map>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/pack/pack.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace unity_test_pack {
namespace {

using A = AIShapeMap;
using testing_support::message_of;

// The cast hands split_pack a pointer without const to the standard factory itself, not to a copy,
// so whatever is done through it is seen by the other users of standard() in this program.
AILayerFactory* factory() { return const_cast<AILayerFactory*>(&AILayerFactory::standard()); }

// Sizes and axes are parallel lists: the size at position i belongs to the axis at position i. The
// order matters beyond the names, because stacked() takes it as the row-major order of the values.
AIShapePtr shape(ShapeValues v, ShapeMap m) { return std::make_shared<AIShape>(std::move(v), std::move(m)); }

// A pack of `n` inputs of `in` along `axis`; `out` is the shape it is made with (none: the
// standard axes).
AILayerPtr make_pack(const std::string& name, AIShapeMap axis, const AIShapePtr& in, std::size_t n,
                     const AIShapePtr& out = nullptr) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::PACK;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("ir_axis", axis_value(axis));
    // One format entry per input port, in_0 up to in_(n-1); the port number is part of the key.
    for (std::size_t k = 0; k < n; ++k) d.formats.insert_or_assign("in_" + std::to_string(k), AIFormat::get_default_float32());
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    // The list repeats one shared pointer, so the inputs are equal by construction. A test of
    // unequal inputs has to pass its own list to compute_shapes.
    d.shapes.input_dl = ShapeList(n, in);
    if (out) d.shapes.output_dl = {out};
    AILayerPtr l = AILayerFactory::standard().create_layer(std::move(d));
    const ShapeList ins(n, in);
    l->set_shapes(ins, Direction::INPUT);
    // The output shape set here is the layer's own inference, not `out`, so a test that compares
    // it with the wanted shape checks the layer. When the axis has no place the exception leaves
    // this function and no layer is returned.
    l->set_shapes(l->compute_shapes(nullptr, ins, std::nullopt).output_shapes, Direction::OUTPUT);
    return l;
}

// Input k holds 100 k + its flat index.
NdArray input_values(std::size_t k, const ShapeValues& dims) {
    // Starting at 1 makes the product right for a shape without axes too, which holds one element.
    std::int64_t count = 1;
    for (auto d : dims) count *= d;
    std::vector<float> v(static_cast<std::size_t>(count));
    // Element 5 of input 2 is 205. The hundreds name the input and the rest the element as long as
    // an input has at most 100 elements; the largest one here has 24. Integers of this size are
    // exact in float, so the tests may compare with ==.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = float(100 * k + i);
    return NdArray::from_values<float>(v, NdShape(dims.begin(), dims.end()));
}

// The stacked values by index arithmetic: output element (outer, k, inner) is input k's
// element (outer, inner), the stacking position splitting the input index.
std::vector<double> stacked(std::size_t n, const ShapeValues& dims, std::size_t p) {
    // For dims (2, 3, 4) and p = 1, outer is 2 and inner is 12. With p equal to the number of axes
    // inner stays 1, which is the innermost stacking.
    std::int64_t outer = 1, inner = 1;
    for (std::size_t i = 0; i < dims.size(); ++i) (i < p ? outer : inner) *= dims[i];
    std::vector<double> out;
    // The nesting outer, k, inner is the row-major order of the output, so appending is enough and
    // no output index is needed. With three inputs of (2, 3, 4) and p = 1, the element o = 1, k =
    // 2, i = 0 is 200 + 12 = 212 and lands at position 1 * 36 + 2 * 12 = 60.
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::size_t k = 0; k < n; ++k)
            for (std::int64_t i = 0; i < inner; ++i) out.push_back(double(100 * k + o * inner + i));
    return out;
}

TEST(PackLayer, TheFactoryBuildsItAndItStacksAtItsAxisAmongTheOutputAxes) {
    struct Row {
        const char* what;
        AIShapePtr in;
        std::size_t n;
        AIShapeMap axis;
        AIShapePtr made_with;  // the output shape given at creation
        AIShape want;
    };
    // In the third row the input's H of 10 ends up under W: the new axis takes the place of H
    // among the standard axes of rank four, and the old sizes fill the remaining places in order.
    // The first two rows give an output shape because their axis orders are not the standard ones.
    const std::vector<Row> rows = {
        {"sequence of two directions, axis W second", shape({10, 1, 8}, {A::H, A::BATCH, A::CH}), 2, A::W,
         shape({10, 2, 1, 8}, {A::H, A::W, A::BATCH, A::CH}), AIShape({10, 2, 1, 8}, {A::H, A::W, A::BATCH, A::CH})},
        {"last states of two directions, axis H first", shape({1, 8}, {A::BATCH, A::CH}), 2, A::H,
         shape({2, 1, 8}, {A::H, A::BATCH, A::CH}), AIShape({2, 1, 8}, {A::H, A::BATCH, A::CH})},
        {"no output shape given: the standard axes of that rank", shape({1, 10, 12}, {A::BATCH, A::H, A::CH}), 4, A::H,
         nullptr, AIShape({1, 4, 10, 12}, {A::BATCH, A::H, A::W, A::CH})},
        {"stacked innermost", shape({1, 3}, {A::BATCH, A::CH}), 3, A::CH, nullptr,
         AIShape({1, 3, 3}, {A::BATCH, A::H, A::CH})},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const AILayerPtr l = make_pack("p", r.axis, r.in, r.n, r.made_with);
        EXPECT_TRUE(l->is_pack());
        EXPECT_EQ(l->get_type_enum(), AILayerType::PACK);
        EXPECT_EQ(*l->get_shapes(Direction::OUTPUT)[0], r.want);
        // Shapes reset and inferred again give the same output.
        l->reset_shapes();
        // The input shapes are passed in again, but the output axes are not, so the layer has to
        // remember the ones it was made with. For the rows that start with H the standard axes
        // would give another shape.
        EXPECT_EQ(*l->compute_shapes(nullptr, ShapeList(r.n, r.in), std::nullopt).output_shapes[0], r.want);
    }
}

TEST(PackLayer, RefusesUnequalInputsAndAnAxisItsOutputLacks) {
    // The layer itself is built from two equal inputs, so the refusal below can come only from the
    // list given to compute_shapes.
    const AILayerPtr l = make_pack("p", A::W, shape({10, 1, 8}, {A::H, A::BATCH, A::CH}), 2,
                                   shape({10, 2, 1, 8}, {A::H, A::W, A::BATCH, A::CH}));
    EXPECT_EQ(message_of<InvalidModelError>([&] {
                  l->compute_shapes(nullptr,
                                    {shape({10, 1, 8}, {A::H, A::BATCH, A::CH}), shape({9, 1, 8}, {A::H, A::BATCH, A::CH})},
                                    std::nullopt);
              }),
              "Pack layer p: input 1 has the shape (H: 9, BATCH: 1, CH: 8) where input 0 has (H: 10, BATCH: 1, CH: 8)");
    // Made with a three-axis output, a W stacking axis has no place among the standard axes
    // of rank three.
    EXPECT_EQ(message_of<ValueError>([&] { make_pack("q", A::W, shape({1, 8}, {A::BATCH, A::CH}), 2); }),
              "Pack layer q: its stacking axis W is not among its output axes (BATCH, H, CH)");
}

TEST(PackLayer, StackedConstantsMatchIndexArithmetic) {
    // Inputs (H, W, CH) stacked at each place of (BATCH, H, W, CH): only the place counts.
    const std::vector<std::pair<AIShapeMap, std::size_t>> places = {{A::BATCH, 0}, {A::H, 1}, {A::W, 2}, {A::CH, 3}};
    for (const auto& [axis, p] : places) {
        SCOPED_TRACE(std::string(ai_enum_name(axis)));
        // The stacking count is 3, the same as the middle size, so places 1 and 2 both give the
        // output shape (2, 3, 3, 4). The values tell them apart: output element 4 is 4 for place
        // 1, where inner is 12, and 100 for place 2, where inner is 4.
        const ShapeValues dims{2, 3, 4};
        ShapeValues out_dims = dims;
        out_dims.insert(out_dims.begin() + std::ptrdiff_t(p), 3);
        const AILayerPtr l = make_pack("p", axis, shape(dims, {A::H, A::W, A::CH}), 3,
                                       shape(out_dims, {A::BATCH, A::H, A::W, A::CH}));
        AILayer::ValueArrays values;
        for (std::size_t k = 0; k < 3; ++k) values.push_back(std::make_shared<NdArray>(input_values(k, dims)));
        // The list of input shapes is left empty, so the stacking has to work from the arrays and
        // the output shape.
        const auto out = l->compute_out_values({}, values, l->get_shapes(Direction::OUTPUT));
        // A fatal check, because the lines below dereference both the optional and the first
        // array.
        ASSERT_TRUE(out && (*out)[0]);
        EXPECT_EQ((*out)[0]->shape(), NdShape(out_dims.begin(), out_dims.end()));
        EXPECT_EQ((*out)[0]->to_doubles(), stacked(3, dims, p));
    }
}

// The split on a graph src_k -> pack -> sink (input 1), the pack also a graph output.
struct Net {
    // The graph is held by value and the tests pass its address on, so Net is handled through a
    // unique_ptr and does not move. The layer pointers beside it keep the pack usable after the
    // split has taken it out of the graph.
    AIGraph graph;
    std::vector<AILayerPtr> src;
    AILayerPtr pack, sink;
};

std::unique_ptr<Net> net(const AIShapePtr& in, std::size_t n, AIShapeMap axis, const AIShapePtr& out) {
    auto net = std::make_unique<Net>();
    net->pack = make_pack("pk", axis, in, n, out);
    std::vector<LayerOutput> inputs;
    for (std::size_t k = 0; k < n; ++k) {
        net->src.push_back(testing_support::stand_in("src" + std::to_string(k)));
        net->src.back()->set_format("out_0", AIFormat::get_default_float32());
        net->graph.add_layer(net->src.back());
        // The position in this list is the pack's input port, and the 0 is the output port of the
        // source.
        inputs.emplace_back(net->src.back(), 0);
    }
    net->graph.add_layer(net->pack, inputs);
    net->sink = testing_support::stand_in("sink");
    net->graph.add_layer(net->sink);
    // The pack feeds port 1 of the sink, not port 0, so a split that reconnects its last layer to
    // a default port is noticed.
    net->graph.add_edge(net->pack, net->sink, 0, 1);
    // Besides its edge to the sink the pack is named as a graph output, a second reference which
    // the split has to move.
    net->graph.set_output_layers(std::vector<LayerOutput>{{net->pack, 0}});
    return net;
}

// Runs the value rules of the layers between the sources and the sink, in graph order.
NdArrayPtr run_chain(Net& net, const std::vector<NdArray>& in) {
    std::map<const AILayer*, NdArrayPtr> value;
    for (std::size_t k = 0; k < in.size(); ++k) value[net.src[k].get()] = std::make_shared<NdArray>(in[k]);
    // Works only if producers come before their consumers in get_layers(): value.at() throws on a
    // predecessor that has no value yet. It thus also checks that the split inserts its layers in
    // a usable order.
    for (const auto& l : net.graph.get_layers()) {
        if (value.count(l.get()) || l == net.sink) continue;
        AILayer::ValueArrays vs(l->get_shapes(Direction::INPUT).size());
        // The second number of the edge order is the consumer's input port. Filling by port, not
        // by the order of the predecessors, gives Concat its operands in the right sequence.
        for (const auto& [p, order] : net.graph.get_predecessor_layers_with_ports(l)) vs[order.second] = value.at(p.get());
        const ShapeList& ins = l->get_shapes(Direction::INPUT);
        auto computed = l->compute_shapes(&net.graph, ins, vs);
        // A layer may deliver its values together with its shapes; only when it does not is
        // compute_out_values asked. A layer that answers neither way stops the run by name.
        NdArrayPtr v = computed.output_values && !computed.output_values->empty() ? (*computed.output_values)[0] : nullptr;
        if (!v) {
            const auto out = l->compute_out_values(ins, vs, l->get_shapes(Direction::OUTPUT));
            if (out && !out->empty()) v = (*out)[0];
        }
        if (!v) throw AssertionError("no value from " + l->get_name());
        value[l.get()] = v;
    }
    return value.at(net.graph.get_predecessor_layers(net.sink).at(0).get());
}

TEST(PackSplit, ConcatAndReshapeGiveTheStackedValuesAndTakeThePacksPlace) {
    struct Row {
        const char* what;
        AIShapePtr in;
        std::size_t n;
        AIShapeMap axis;
        AIShapePtr out;
        std::vector<std::string> layers;  // between the sources and the sink, in order
        std::vector<AILayerType> types;
    };
    // Concatenating along the input axis at the stacking place and then splitting that axis leaves
    // the row-major order right: three inputs (2, 3, 4) at place 1 give (2, 9, 4), then (2, 3, 3,
    // 4). Stacked innermost there is no input axis at that place, so each input first gets a
    // trailing 1: two of (3, 4, 1) give (3, 4, 2).
    const std::vector<Row> rows = {
        {"stacked first: concatenation along the first input axis", shape({2, 3, 4}, {A::H, A::W, A::CH}), 2, A::BATCH,
         shape({2, 2, 3, 4}, {A::BATCH, A::H, A::W, A::CH}), {"pk_concat", "pk_reshape"},
         {AILayerType::CONCAT, AILayerType::RESHAPE}},
        {"stacked in the middle", shape({2, 3, 4}, {A::H, A::BATCH, A::CH}), 3, A::W,
         shape({2, 3, 3, 4}, {A::H, A::W, A::BATCH, A::CH}), {"pk_concat", "pk_reshape"},
         {AILayerType::CONCAT, AILayerType::RESHAPE}},
        {"stacked before the last axis", shape({2, 3, 4}, {A::BATCH, A::H, A::CH}), 2, A::W,
         shape({2, 3, 2, 4}, {A::BATCH, A::H, A::W, A::CH}), {"pk_concat", "pk_reshape"},
         {AILayerType::CONCAT, AILayerType::RESHAPE}},
        {"stacked innermost: reshapes, then the concatenation", shape({3, 4}, {A::BATCH, A::CH}), 2, A::CH,
         shape({3, 4, 2}, {A::BATCH, A::H, A::CH}), {"pk_reshape_0", "pk_reshape_1", "pk_concat"},
         {AILayerType::RESHAPE, AILayerType::RESHAPE, AILayerType::CONCAT}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto n = net(r.in, r.n, r.axis, r.out);
        // The place is counted among the output axes, the count that stacked() expects.
        const std::size_t p = *r.out->index_of(r.axis);
        std::vector<NdArray> in;
        for (std::size_t k = 0; k < r.n; ++k) in.push_back(input_values(k, r.in->get_values()));
        const AILayerPtr pack = n->pack;
        // The rewrite must be registered with the layer class; the test then calls the function
        // directly and not through that entry.
        ASSERT_TRUE(pack->class_info().find_rewrite(RewriteKind::BAMAVUK));
        ASSERT_TRUE(Pack::split_pack(*pack, &n->graph, factory(), nullptr));
        EXPECT_FALSE(n->graph.contains(pack));
        std::vector<std::string> names;
        std::vector<AILayerType> types;
        // The new layers take their names from the pack's name "pk", which no source and not the
        // sink begins with, so the prefix picks out just what the split added.
        for (const auto& l : n->graph.get_layers())
            if (l->get_name().rfind("pk", 0) == 0) {
                names.push_back(l->get_name());
                types.push_back(l->get_type_enum());
            }
        EXPECT_EQ(names, r.layers);
        EXPECT_EQ(types, r.types);
        const auto last = n->graph.get_predecessor_layers_with_ports(n->sink);
        ASSERT_EQ(last.size(), 1u);
        // The single edge into the sink still ends at port 1, now coming from port 0 of the
        // split's last layer, and the graph output must name that same layer.
        EXPECT_EQ(last[0].second, (EdgeOrder{0, 1}));
        EXPECT_EQ(n->graph.get_output_layers(), (std::vector<LayerOutput>{{last[0].first, 0}}));
        EXPECT_EQ(*last[0].first->get_shapes(Direction::OUTPUT)[0], *r.out);
        const NdArrayPtr got = run_chain(*n, in);
        EXPECT_EQ(got->shape(), NdShape(r.out->get_values().begin(), r.out->get_values().end()));
        EXPECT_EQ(got->to_doubles(), stacked(r.n, r.in->get_values(), p));
    }
}

TEST(PackSplit, InputsKeepTheirPortOrder) {
    // The sources feed the pack crosswise: input 0 comes from src1.
    auto n = net(shape({2, 3, 4}, {A::H, A::BATCH, A::CH}), 2, A::W, shape({2, 2, 3, 4}, {A::H, A::W, A::BATCH, A::CH}));
    // Both edges go before either is added back, so no input port has two producers in between. In
    // the graph src0 still stands before src1, so a split that followed the layer order and not
    // the ports would swap the operands.
    n->graph.remove_layer_edge(n->src[0], n->pack);
    n->graph.remove_layer_edge(n->src[1], n->pack);
    n->graph.add_edge(n->src[1], n->pack, 0, 0);
    n->graph.add_edge(n->src[0], n->pack, 0, 1);
    ASSERT_TRUE(Pack::split_pack(*n->pack, &n->graph, factory(), nullptr));
    AILayerPtr concat;
    for (const auto& l : n->graph.get_layers())
        if (l->get_name() == "pk_concat") concat = l;
    ASSERT_TRUE(concat);
    EXPECT_EQ(n->graph.get_predecessor_layers_with_ports(concat),
              (std::vector<LayerWithPorts>{{n->src[1], EdgeOrder{0, 0}}, {n->src[0], EdgeOrder{0, 1}}}));
}

TEST(PackSplit, ARefusedSplitLeavesTheGraphAsItWas) {
    auto n = net(shape({2, 3, 4}, {A::H, A::BATCH, A::CH}), 2, A::W, shape({2, 2, 3, 4}, {A::H, A::W, A::BATCH, A::CH}));
    // The pack keeps its two input shapes, so it still expects an input 1 that no edge supplies.
    n->graph.remove_layer_edge(n->src[1], n->pack);  // input 1 left without producer
    // `auto` makes a copy of the list here, so it stays as it was whatever the split does to the
    // graph.
    const auto before = n->graph.get_layers();
    // The missing producer has to be found before the first edit: layers, graph outputs and the
    // edge to the sink are all compared with their state before the call.
    EXPECT_EQ(message_of<AssertionError>([&] { Pack::split_pack(*n->pack, &n->graph, factory(), nullptr); }),
              "Pack pk: input 1 has no producer");
    EXPECT_EQ(n->graph.get_layers(), before);
    EXPECT_EQ(n->graph.get_output_layers(), (std::vector<LayerOutput>{{n->pack, 0}}));
    EXPECT_EQ(n->graph.get_successor_layers(n->pack), std::vector<AILayerPtr>{n->sink});
}

TEST(PackRender, AStackAlongAnAxisTheInputsLackIsTheConcatenationKernel) {
    // Inputs (H, BATCH, CH) stacked along W: a concatenation along W in the axis-indexed view.
    const AILayerPtr l = make_pack("p", A::W, shape({10, 1, 8}, {A::H, A::BATCH, A::CH}), 2,
                                   shape({10, 2, 1, 8}, {A::H, A::W, A::BATCH, A::CH}));
    auto* pack = dynamic_cast<Pack*>(l.get());
    ASSERT_TRUE(pack);
    // H, BATCH and CH have the same sizes in input and output, and only W grows, from absent to 2.
    // That is what lets the pack use the concatenation kernel as it is.
    EXPECT_TRUE(pack->is_concat_like());
    pack->check_c_implementation(nullptr, nullptr);
    EXPECT_EQ(pack->get_c_functions(), (std::vector<std::string>{"concat", "forward_concat", "concat", ""}));
    const auto [strings, arrays] = pack->render_layer_params(CConf::object());
    // The parameter is the numeric code of the axis, taken from to_c and not written out, so the
    // test does not fix its value.
    EXPECT_EQ(strings, (std::vector<std::string>{".axis = " + std::to_string(to_c(A::W))}));

    // Inputs (BATCH, H, CH) stacked at the place of H among (BATCH, H, W, CH): the input's H
    // becomes the output's W, which no concatenation does.
    const AILayerPtr m = make_pack("q", A::H, shape({1, 10, 12}, {A::BATCH, A::H, A::CH}), 4);
    auto* relabelled = dynamic_cast<Pack*>(m.get());
    EXPECT_FALSE(relabelled->is_concat_like());
    EXPECT_EQ(message_of<NotImplementedError>([&] { relabelled->check_c_implementation(nullptr, nullptr); }),
              "NOT IMPLEMENTED: C code of Pack layer q stacking (BATCH: 1, H: 10, CH: 12) into (BATCH: 1, H: 4, W: 10, "
              "CH: 12) along H: only inputs without that axis are stacked as a concatenation (split the pack into "
              "Concat + Reshape first)");
}

}  // namespace
}  // namespace unity_test_pack
}  // namespace corvane
