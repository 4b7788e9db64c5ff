/*
 * Pins down the shape and naming helpers with small tables of inputs and expected results. The
 * first tests cover axis permutations and shape comparison, the next ones the output sizes of
 * filters and pools, and the last ones layer names, record clean-up, integer formats and neighbour
 * look-up in a graph. Each test builds its own data, but some helpers edit what they are given, so
 * the order of calls inside a test can matter.
 */
#include "irs/helpers/shape_utils.hpp"

#include "unit/support/error_text.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/support/stand_in_layer.hpp"

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"

using namespace corvane;
using namespace corvane::shape_utils;

namespace {

using testing_support::message_of;

// The shared stand-in: a named identity (an input when of type INPUT).
using NodeLayer = testing_support::StandInLayer;

}  // namespace

TEST(AxisOrders, PresetsAndPermutations) {
    EXPECT_EQ(axis_order(), (Dims{1, 2, 0}));
    EXPECT_EQ(axis_order(2), (Dims{1, 0}));
    EXPECT_EQ(axis_order(2, false), (Dims{1, 0}));
    EXPECT_EQ(axis_order(1), (Dims{0}));
    EXPECT_EQ(axis_order(1, false), (Dims{0}));
    EXPECT_EQ(axis_order(5, false), (Dims{4, 0, 1, 2, 3}));
    // The third argument keeps axis 0 in place and orders the rest, and the rank counts that fixed
    // axis. For rank 4 the rank 3 order {1, 2, 0} is shifted by one and put after 0, giving {0, 2,
    // 3, 1}.
    EXPECT_EQ(axis_order(3, true, true), (Dims{0, 2, 1}));
    EXPECT_EQ(axis_order(2, true, true), (Dims{0, 1}));
    EXPECT_EQ(axis_order(4, true, true), (Dims{0, 2, 3, 1}));
    EXPECT_EQ(axis_order(4, false, true), (Dims{0, 3, 1, 2}));
    EXPECT_THROW(axis_order(0), ValueError);
    const auto as_dims = [](const auto& a) { return Dims(a.begin(), a.end()); };
    EXPECT_EQ(as_dims(CHW_TO_HWC), axis_order(3, true));
    EXPECT_EQ(as_dims(CHWD_TO_HWDC), axis_order(4, true));
    EXPECT_EQ(as_dims(HWC_TO_CHW), axis_order(3, false));
    EXPECT_EQ(as_dims(HWC_TO_CHW), (Dims{2, 0, 1}));

    EXPECT_EQ(permute_shape({8, 16, 3}, {1, 2, 0}), (Dims{16, 3, 8}));
    // The result is as long as the permutation, not the shape, and an axis may be repeated.
    EXPECT_EQ(permute_shape({8, 16, 3}, {0, 0}), (Dims{8, 8}));
    EXPECT_EQ(permute_shape({8, 16, 3}, {-1}), (Dims{3}));
    EXPECT_THROW(permute_shape({8, 16, 3}, {3}), IndexError);
    // Each axis is used as an index into the order: entry 0 holds 1 and entry 2 holds 0. Looking
    // up positions instead would give {2, 1}.
    EXPECT_EQ(permute_axes({0, 2}, {1, 2, 0}), (Dims{1, 0}));
    EXPECT_THROW(permute_axes({5}, {1, 2, 0}), IndexError);
}

TEST(AxisOrders, ConvertPermuteTable) {
    struct Case {
        Dims dims, first, last;
    };
    // Three-entry rows renumber a permutation between CHW and HWC axes. {0, 2, 1} swaps H and W
    // when read over CHW; over HWC that same swap is {1, 0, 2}, the last column. Rotations such as
    // {1, 2, 0} stay as they are. Two-entry rows are swapped under either flag.
    const std::vector<Case> cases = {
        {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}}, {{0, 2, 1}, {2, 1, 0}, {1, 0, 2}}, {{1, 0, 2}, {0, 2, 1}, {2, 1, 0}},
        {{1, 2, 0}, {1, 2, 0}, {1, 2, 0}}, {{2, 0, 1}, {2, 0, 1}, {2, 0, 1}}, {{2, 1, 0}, {1, 0, 2}, {0, 2, 1}},
        {{0, 1}, {1, 0}, {1, 0}},          {{1, 0}, {0, 1}, {0, 1}},          {{}, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert_permute(c.dims, true), c.first);
        EXPECT_EQ(convert_permute(c.dims, false), c.last);
    }
    // A repeated axis of an accepted length fails as a bad value, while the unsupported lengths
    // below fail as an index error.
    EXPECT_EQ(message_of<AssertionError>([] { convert_permute({1, 1}); }), "Unexpected dims value: (1, 1)");
    EXPECT_THROW(convert_permute({0, 1, 2, 3}), IndexError);
    EXPECT_THROW(convert_permute({0}), IndexError);
}

TEST(AxisOrders, ComparePadAndPrintShapes) {
    struct Eq {
        Dims lhs, rhs;
        std::int64_t axis;
        bool equal;
    };
    // Different lengths are unequal whatever the axis. An axis of -1 is not counted from the end:
    // like 5, it excludes nothing, so {1, 2} and {1, 3} still differ.
    for (const auto& c : std::vector<Eq>{{{1, 5, 3}, {1, 2, 3}, 1, true}, {{4, 2}, {5, 2}, 0, true},
                                         {{3}, {4}, 0, true}, {{1, 2}, {1, 2, 3}, 0, false},
                                         {{1, 2}, {1, 3}, -1, false}, {{1, 2}, {1, 3}, 5, false}}) {
        EXPECT_EQ(equal_except_axis(c.lhs, c.rhs, c.axis), c.equal);
    }
    EXPECT_EQ(pad_dimensions(5), (Dims{5, 1}));
    EXPECT_EQ(pad_dimensions(Dims{5}, 3, false), (Dims{1, 1, 5}));
    EXPECT_EQ(pad_dimensions(Dims{2}), (Dims{2, 1}));
    // A shape already longer than the target length of 2 is returned whole, never cut.
    EXPECT_EQ(pad_dimensions(Dims{2, 3, 4}), (Dims{2, 3, 4}));
    EXPECT_EQ(shapes({NdArray(DType::Int8, {2, 3}), NdArray(DType::Int8, {4})}), "(2, 3), (4,)");
    EXPECT_EQ(shapes({}), "");
}

TEST(WindowArithmetic, PaddingAndFilterSizes) {
    EXPECT_EQ(normalize_pad(std::nullopt, 2), std::make_pair(Dims{0, 0}, Dims{0, 0}));
    EXPECT_EQ(normalize_pad(Dims{1, 2}, 2), std::make_pair(Dims{1, 2}, Dims{1, 2}));
    EXPECT_EQ(normalize_pad(Dims{1, 2, 3, 4}, 2), std::make_pair(Dims{1, 2}, Dims{3, 4}));
    // The list is split after the first two entries and its length is not checked here, so the
    // second part may come out short.
    EXPECT_EQ(normalize_pad(Dims{1, 2, 3}, 2), std::make_pair(Dims{1, 2}, Dims{3}));
    // The size is (3 - 1) * 2 + 1 = 5 for dilation 2.
    EXPECT_EQ(dilated_filter_size({3, 3}, {2, 1}), (Dims{5, 3}));
    EXPECT_EQ(dilated_filter_size({3, 3, 3}, {2}), (Dims{5}));

    const auto ceil_fn = [](double v) { return std::ceil(v); };
    struct Case {
        Dims in, size, stride;
        std::optional<Dims> pad;
        bool ceil;
        Dims out;
    };
    // Each size is (in + both pads - size) / stride + 1, rounded, with 0 as the lower limit. For
    // in 5, size 3, stride 2 and pads 0 and 1 this is 2.5, hence 2 by default and 3 with ceil.
    const std::vector<Case> cases = {
        {{5, 5}, {3, 3}, {1, 1}, {}, false, {3, 3}},
        {{5}, {3}, {2}, Dims{1}, false, {3}},
        {{5}, {3}, {2}, Dims{0, 1}, false, {2}},
        {{5}, {3}, {2}, Dims{0, 1}, true, {3}},
        {{6}, {3}, {2}, {}, false, {2}},
        {{2}, {5}, {1}, {}, false, {0}},
        {{224, 224}, {3, 3}, {2, 2}, Dims{0, 0, 1, 1}, false, {112, 112}},
    };
    for (const auto& c : cases) {
        // A null function selects the default rounding, which is downwards.
        EXPECT_EQ(filter_output_shape(c.in, c.size, c.stride, c.pad, c.ceil ? std::function<double(double)>(ceil_fn) : nullptr),
                  c.out);
    }
    EXPECT_THROW(filter_output_shape({5}, {3}, {0}), ValueError);
    EXPECT_THROW(filter_output_shape({5, 5}, {3}, {1, 1}), IndexError);
    EXPECT_THROW(filter_output_shape({5, 5}, {3, 3}, {1, 1}, Dims{1, 1, 1}), IndexError);
}

TEST(WindowArithmetic, PoolOutputShape) {
    struct Case {
        Dims in, size, stride;
        std::optional<Dims> pad;
        Dims out;
    };
    // The division is rounded up before 1 is added, then a window starting beyond the input and
    // its leading pad is dropped. For in 5, size 3, stride 3 and pad 1, 4 / 3 gives 2 + 1 = 3
    // windows; the third would start at 6, which is 5 + 1, so 2 remain.
    const std::vector<Case> cases = {
        {{5}, {2}, {2}, {}, {3}},        // last window covers one row only
        {{6}, {2}, {2}, {}, {3}},
        {{5}, {3}, {3}, Dims{1}, {2}},   // a window starting in the trailing padding is dropped
        {{5}, {2}, {2}, Dims{1}, {3}},
        {{6}, {3}, {2}, Dims{1}, {4}},
        {{2}, {3}, {1}, {}, {0}},
        {{1}, {5}, {1}, {}, {0}},        // never a negative size
        {{8, 8}, {2, 3}, {2, 3}, {}, {4, 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(pool_output_shape(c.in, c.size, c.stride, c.pad), c.out);
    EXPECT_THROW(pool_output_shape({5}, {2}, {0}), ValueError);
    EXPECT_THROW(pool_output_shape({5}, {2}, {-1}), ValueError);
}

TEST(LayerNaming, RulesInOrder) {
    using J = nlohmann::ordered_json;
    J rec{{"name", "model/conv/Relu"}, {"layer_type", "Conv2D"}};
    EXPECT_EQ(get_layer_name(nullptr, "layer", "Operator", &rec, 3), "model_conv_Relu");
    // The name is erased from the caller's record, so the calls below that share rec must stay
    // after the first one.
    EXPECT_FALSE(rec.contains("name"));
    // Second call with the same record: the layer's own name, sanitised.
    EXPECT_EQ(get_layer_name(nullptr, "my layer-1", "Operator", &rec, 3), "my_layer_1");
    EXPECT_EQ(get_layer_name(nullptr, std::nullopt, "Operator", &rec, 3), "TYPE_NAME_3");
    // With no layer_type in the record either, the prefix comes from the third argument.
    J empty = J::object();
    EXPECT_EQ(get_layer_name(nullptr, std::nullopt, "Operator", &empty, 3), "Operator_3");
    // No record at all is taken as an empty one rather than failing.
    EXPECT_EQ(get_layer_name(nullptr, std::nullopt, "Operator", nullptr, 0), "Operator_0");
}

TEST(LayerNaming, RecordsFormatsAndTables) {
    using J = nlohmann::ordered_json;
    std::vector<J> layers{J{{"a", 1}, {"b", 2}}, J{{"b", 3}}};
    // The records are edited in place and a reference to the same vector comes back. Keys that a
    // record lacks, such as "c", are ignored.
    auto& same = remove_aux_variables(layers, {"b", "c"});
    EXPECT_EQ(&same, &layers);
    EXPECT_EQ(layers[0], (J{{"a", 1}}));
    EXPECT_EQ(layers[1], J::object());
    std::vector<J> untouched{J{{"a", 1}}};
    EXPECT_EQ(remove_aux_variables(untouched)[0], (J{{"a", 1}}));

    const std::vector<std::string> fmts{"f0", "f1", "f2", "f3"};
    const auto [named, rest] = map_fmt_params(2, fmts);
    EXPECT_EQ(named, (std::vector<std::pair<std::string, std::string>>{{"param_0", "f0"}, {"param_1", "f1"}}));
    EXPECT_EQ(rest, (std::vector<std::string>{"f2", "f3"}));
    // Pairing stops at the shorter list, while the rest still starts at index 2, so "f1" is in
    // neither result.
    const auto [one, rest1] = map_fmt_params(2, fmts, std::vector<std::string>{"w"});
    EXPECT_EQ(one, (std::vector<std::pair<std::string, std::string>>{{"w", "f0"}}));
    EXPECT_EQ(rest1, (std::vector<std::string>{"f2", "f3"}));

    struct Case {
        std::vector<std::int64_t> data;
        int bits;
    };
    // The largest value picks the narrowest of 8, 16 or 32 bits: 255 still fits 8, 256 needs 16
    // and 65536 needs 32. Empty data gets 8.
    for (const auto& c : std::vector<Case>{{{3, 255, 0}, 8}, {{256}, 16}, {{65535}, 16}, {{65536}, 32},
                                           {{4294967295LL}, 32}, {{}, 8}}) {
        const auto [f, arr] = compute_optimized_uint_fmt(c.data);
        EXPECT_EQ(f.get_format_type(), AIFormatType::UNSIGNED);
        EXPECT_EQ(f.get_bit_size(), c.bits);
        EXPECT_EQ(dtype_bits(arr.dtype()), c.bits);
        EXPECT_EQ(arr.to_int64s(), c.data);
    }
    for (const auto& bad : std::vector<std::vector<std::int64_t>>{{4294967296LL}, {-1}})
        EXPECT_EQ(message_of<ValueError>([&] { compute_optimized_uint_fmt(bad); }),
                  "Every value must be a positive integer < 2^32");
    // Floating-point arrays are refused by type, even when the value is whole.
    EXPECT_THROW(compute_optimized_uint_fmt(NdArray::from_values<double>({1.0})), ValueError);
    const auto [f2, flat] = compute_optimized_uint_fmt(NdArray::from_values<std::int64_t>({1, 2, 3, 300}, {2, 2}));
    EXPECT_EQ(flat.shape(), (NdShape{4}));
    EXPECT_EQ(f2.get_bit_size(), 16);

    // The entries are read in stored order, so reordering the table breaks these checks as much as
    // adding to it.
    std::vector<std::string> keys;
    for (const auto& [k, v] : NL_MAP.entries) keys.emplace_back(k);
    EXPECT_EQ(keys.size(), 18u);
    EXPECT_EQ(keys.front(), "gelu");
    EXPECT_EQ(keys.back(), "softsign");
    for (const char* k : {"relu6", "leaky_relu", "relu_0_to_1", "quantized_relu"}) EXPECT_EQ(NL_MAP.at(k), "relu");
    EXPECT_EQ(NL_MAP.at("elu"), "selu");
    EXPECT_EQ(NL_MAP.get("swish"), "swish");
}

TEST(LayerNaming, SingleNeighbourLookUp) {
    // a -> b -> {c, d}
    AIGraph g;
    auto a = make_layer<NodeLayer>("a");
    auto b = make_layer<NodeLayer>("b");
    auto c = make_layer<NodeLayer>("c");
    auto d = make_layer<NodeLayer>("d");
    for (const auto& l : {a, b, c, d}) g.add_layer(l);
    g.add_edge(a, b, 0, 0);
    g.add_edge(b, c, 0, 0);
    g.add_edge(b, d, 0, 0);
    const LayerCondition always = [](const AIGraph&, const AILayerPtr&) { return true; };
    const LayerCondition never = [](const AIGraph&, const AILayerPtr&) { return false; };
    // A layer is returned only when it is the sole neighbour and the condition accepts it;
    // otherwise the result is null. Passing false as the last argument looks at predecessors
    // instead of successors.
    EXPECT_EQ(get_to_layer(g, a.get(), always), b);
    EXPECT_EQ(get_to_layer(g, a.get(), never), nullptr);
    EXPECT_EQ(get_to_layer(g, b.get(), always), nullptr);  // two successors
    EXPECT_EQ(get_to_layer(g, b.get(), always, false), a);
    EXPECT_EQ(get_to_layer(g, a.get(), always, false), nullptr);
}
