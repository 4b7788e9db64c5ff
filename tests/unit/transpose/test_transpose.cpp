// The transpose layer: construction, the permutation forms, shapes and folding, the switch
// dictionary, the generated-code view and parameters, the rewrites on small graphs, the TFLite
// import and the class record.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/transpose/transpose.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "passes/ai_pass_type.hpp"
#include "formats/import_calls.hpp"
#include "passes/middleend/ai_optimization_pass.hpp"
#include "unit/eltwise/tflite_import_fixture.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/rewrite_net.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace unity_test_transpose {
namespace {

using A = AIShapeMap;
using testing_support::message_of;
using testing_support::stand_in;

// A label list names the axis at each position of a shape. The same sizes under BHWC and BCHW are
// therefore different shapes: (1, 3, 8, 4) has three channels under BCHW and a height of three
// under BHWC.
const ShapeMap BHWC{A::BATCH, A::H, A::W, A::CH};
const ShapeMap BCHW{A::BATCH, A::CH, A::H, A::W};

AIShapePtr shape(ShapeValues v, ShapeMap m) { return std::make_shared<AIShape>(std::move(v), std::move(m)); }
AIFormatPtr f32() { return AIFormat::get_default_float32(); }

// Fills in the name, the type and the attributes as they are given, and adds no default. A test
// that needs a mandatory attribute to be absent has to start here, because transpose() below
// supplies one.
AILayerDescription describe(ValueMap attributes, const std::string& name = "t",
                            std::optional<std::string> original = std::nullopt) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::TRANSPOSE;
    // Set, this gives the model operator the layer came from. It matters to the shape tests: with
    // it a Transpose may fall back on reversing the axes, and without it a stored ir_remapping
    // takes precedence over dl_remapping.
    d.original_layer_type = std::move(original);
    d.attributes = std::make_shared<ValueMap>(std::move(attributes));
    return d;
}

// Builds the layer through the standard factory, so the attribute checks run as they do for a real
// layer. A refusal leaves this function as the factory's own exception, which the message tests
// catch.
std::shared_ptr<Transpose> transpose(ValueMap attributes, const std::string& name = "t",
                                     std::optional<std::string> original = std::nullopt) {
    // The flag is added only where the caller gave none. This lets a test pass a flag of the wrong
    // type and still reach the factory's type check, which an unconditional insert would hide.
    if (!attributes.contains("transpose_shape_map")) attributes.insert_or_assign("transpose_shape_map", Value(false));
    auto l = std::dynamic_pointer_cast<Transpose>(
        AILayerFactory::standard().create_layer(describe(std::move(attributes), name, std::move(original))));
    // The cast yields null when the factory returns another layer class. Throwing here makes the
    // test fail at this point instead of at a later null dereference.
    if (!l) throw std::runtime_error("not a Transpose");
    return l;
}

Value mapping(const AxisMapping& m) { return axis_mapping_value(m); }
// An entry reads as output axis first, then the input axis it takes its data from: {H, W} means
// the output's H reads the input's W. An exchange therefore needs two entries, and axes that stay
// are listed as reading themselves.
AxisMapping kSwapHWForC() { return {{A::BATCH, A::BATCH}, {A::H, A::W}, {A::W, A::H}, {A::CH, A::CH}}; }
// Wraps a positional permutation: entry i is the input position that output position i reads. The
// wrapper checks nothing, so tests can pass wrong lengths with it.
Value perm(std::vector<std::int64_t> p) { return Value(p); }

using Net = testing_support::RewriteNet;

// Reduces layers to their names in the order given, so a failed comparison prints something
// readable and the order of the layers is checked too.
std::vector<std::string> names(const std::vector<AILayerPtr>& layers) {
    std::vector<std::string> out;
    for (const auto& l : layers) out.push_back(l->get_name());
    return out;
}

// Sets one input and one output shape without naming a view. The two are stored as given and not
// compared here, so a caller can hand over a pair that the mapping does not fit.
void give_shapes(AILayer& l, AIShapePtr in, AIShapePtr out) {
    l.set_shapes({std::move(in)}, Direction::INPUT);
    l.set_shapes({std::move(out)}, Direction::OUTPUT);
}

}  // namespace

// ---------------------------------------------------------------- construction and record

TEST(TransposeModel, ConstructionChecksItsAttributes) {
    EXPECT_NO_THROW(transpose({}));
    // All the optional attributes at once. The one-entry ir_remapping and the empty c_remapping
    // pass, so construction accepts a mapping that does not cover every axis; whether it fits the
    // shapes is decided later, by the C check.
    EXPECT_NO_THROW(transpose({{"dl_remapping", perm({0, 2, 1})},
                               {"ir_remapping", mapping({{A::BATCH, A::BATCH}})},
                               {"c_remapping", mapping({})},
                               {"keep_float", Value(true)},
                               {"switch_channel_position", Value(false)},
                               {"original_transpose_input", Value(false)},
                               {"original_transpose_output", Value(false)}}));
    struct Bad {
        // The flag is the value to refuse and kind the Python-style type name the message prints
        // for it, so the null Value reads as NoneType.
        Value flag;
        std::string kind;
    };
    // The integer 1 is refused as well: the flag must be a real bool, not a value that could be
    // converted to one.
    for (const Bad& b : {Bad{Value(1), "int"}, Bad{Value(), "NoneType"}, Bad{Value("yes"), "str"}})
        EXPECT_EQ(message_of<AssertionError>([&] { transpose({{"transpose_shape_map", b.flag}}); }),
                  "The mandatory attribute 'transpose_shape_map' is of type <class '" + b.kind +
                      "'> while it must be of type <class 'bool'>");
    // The helper has already supplied the mandatory flag, so the unknown name is the only thing
    // left to refuse. "perm" is the ONNX spelling; the layer stores the permutation as
    // dl_remapping.
    EXPECT_EQ(message_of<AssertionError>([&] { transpose({{"perm", perm({0, 1})}}); }),
              "Unexpected attribute perm in layer of type Transpose");
    // Goes round the helper on purpose, since transpose() would add the flag whose absence is
    // under test.
    EXPECT_EQ(message_of<AssertionError>(
                  [&] { AILayerFactory::standard().create_layer(describe({})); }),
              "transpose_shape_map not set for layer of type Transpose");
}

TEST(TransposeModel, ComplexityIsHalfAMaccPerOutputElement) {
    auto t = transpose({});
    // The halving rounds down: 7 elements count 3, 8 count 4, and a single element costs nothing.
    for (auto [size, count] : {std::pair<std::int64_t, std::int64_t>{7, 3}, {8, 4}, {1, 0}}) {
        // The list of input shapes is empty, so the count has to come from the output shape alone.
        const auto c = t->_get_complexity({}, {shape({1, size}, {A::BATCH, A::CH})});
        ASSERT_TRUE(c);
        EXPECT_EQ(c->at(std::string(labels::N_MACC)).as_int(), count) << size;
    }
    EXPECT_TRUE(t->_get_param_names().empty());
}

TEST(TransposeRecord, OperatorsParamsCountDescriptionAndLambda) {
    // The record belongs to the class, so everything here except the parsed lambda is asked
    // without building a layer.
    const LayerClassInfo& r = Transpose::class_record;
    EXPECT_EQ(r.supported_layers(DLFramework::TFLITE), std::vector<std::string>{"TRANSPOSE"});
    EXPECT_EQ(r.supported_layers(DLFramework::ONNX), std::vector<std::string>{"Transpose"});
    EXPECT_EQ(r.supported_layers(DLFramework::KERAS), std::vector<std::string>{"Permute"});
    // The name is matched in its exact case: "TRANSPOSE" has one parameter, while the lower-case
    // spelling below is refused with a message that quotes the name and the second argument.
    EXPECT_EQ(r.tflite_params_count("TRANSPOSE", 7), 1);
    EXPECT_EQ(message_of<AssertionError>([&] { r.tflite_params_count("transpose", 1); }),
              "Unexpected tflite layer type: transpose(1)");
    // The ONNX descriptor gets one note more than the two TFLITE ones. The note on the batch is
    // the first in all three, so the checks on index 0 hold whatever the count is.
    for (const auto& [name, notes] : std::vector<std::pair<std::string, std::size_t>>{
             {"Transpose", 2}, {"TRANSPOSE", 1}, {"Permute", 1}}) {
        OperatorDescriptor d(name, name == "Transpose" ? DLFramework::ONNX : DLFramework::TFLITE);
        r.describe(d);
        EXPECT_EQ(d.get_notes().size(), notes) << name;
        EXPECT_EQ(d.get_notes().at(0),
                  "transposing the batch dimension beside a depth (a batch above one of five axes) is not supported");
        EXPECT_EQ(d.get_category(), "reshaping layer");
        EXPECT_EQ(d.get_input_data_types(), (std::vector<std::string>{"float32", "int8", "uint8"}));
    }
    // The Keras short name exists for Permute only. Transpose under the same framework is refused,
    // although it is a valid ONNX operator name.
    OperatorDescriptor permute("Permute", DLFramework::KERAS);
    EXPECT_EQ(r.short_name(permute), "layers.Permute");
    OperatorDescriptor other("Transpose", DLFramework::KERAS);
    EXPECT_EQ(message_of<AssertionError>([&] { r.short_name(other); }), "_get_keras_short_name to be set for Transpose");
    const LambdaOperators ops = r.lambda_operators();
    ASSERT_TRUE(ops.contains("Transpose"));
    // The operator is called with a null Value and still gives a complete record. That record
    // carries transpose_shape_map as False, without which the factory would refuse the layer. The
    // second element of the pair is an empty list.
    const Value parsed = ops.at("Transpose")(Value());
    EXPECT_EQ(parsed.repr(),
              "[[{'layer_type': 'TRANSPOSE', 'attributes': {'transpose_shape_map': False}, 'shapes': {}, "
              "'formats': {}}, []]]");
}

// ---------------------------------------------------------------- permutation to axis mapping

TEST(TransposeMapping, PositionalPermutationToAxisNames) {
    // dims is the positional permutation, and channel_last picks the names its positions stand
    // for. With (0, 2, 3, 1) and channel first the positions are BATCH, CH, H, W: output position
    // 1 reads input position 2, so CH reads H, then H reads W and W reads CH.
    struct Case {
        std::vector<std::int64_t> dims;
        bool channel_last;
        AxisMapping expected;
    };
    // The table also fixes the less obvious inputs. With two axes the names are BATCH and CH in
    // either layout. A negative position counts from the end, so (0, -1, 1, 2) equals (0, 3, 1,
    // 2). A repeated position is not refused here: (0, 1, 1) makes both H and CH read H.
    const std::vector<Case> cases = {
        {{0, 2, 3, 1}, false, {{A::BATCH, A::BATCH}, {A::CH, A::H}, {A::H, A::W}, {A::W, A::CH}}},
        {{0, 3, 1, 2}, true, {{A::BATCH, A::BATCH}, {A::H, A::CH}, {A::W, A::H}, {A::CH, A::W}}},
        {{1, 0}, true, {{A::BATCH, A::CH}, {A::CH, A::BATCH}}},
        {{1, 0}, false, {{A::BATCH, A::CH}, {A::CH, A::BATCH}}},
        {{0, 2, 1}, true, {{A::BATCH, A::BATCH}, {A::H, A::CH}, {A::CH, A::H}}},
        // Five axes in the order their shapes take, the depth first: (0, 1, 2, 4, 3) swaps width and
        // channel.
        {{0, 1, 2, 3, 4}, true, {{A::BATCH, A::BATCH}, {A::D, A::D}, {A::H, A::H}, {A::W, A::W}, {A::CH, A::CH}}},
        {{0, 1, 2, 4, 3}, true, {{A::BATCH, A::BATCH}, {A::D, A::D}, {A::H, A::H}, {A::W, A::CH}, {A::CH, A::W}}},
        {{0, 2, 3, 4, 1}, false, {{A::BATCH, A::BATCH}, {A::CH, A::D}, {A::D, A::H}, {A::H, A::W}, {A::W, A::CH}}},
        {{0, 1, 1}, true, {{A::BATCH, A::BATCH}, {A::H, A::H}, {A::CH, A::H}}},
        {{0, -1, 1, 2}, true, {{A::BATCH, A::BATCH}, {A::H, A::CH}, {A::W, A::H}, {A::CH, A::W}}},
        // One axis: the identity, a copy.
        {{0}, true, {{A::CH, A::CH}}},
    };
    for (const Case& c : cases) {
        const AxisMapping got = Transpose::_compute_output_input_mapping(nullptr, c.dims, c.channel_last);
        EXPECT_EQ(got, c.expected) << mapping_text(got);
    }
    // Six positions raise NotImplementedError here. The TFLite import refuses the same rank with
    // the same words but as an AssertionError, so a caller has to catch the type that belongs to
    // its path.
    EXPECT_EQ(message_of<NotImplementedError>(
                  [&] { Transpose::_compute_output_input_mapping(nullptr, {0, 1, 2, 3, 4, 5}, true); }),
              "Transpose on more than 5 dimensions is not supported");
    // The import's mapping is the one shape inference derives from the same permutation.
    auto t = transpose({{"dl_remapping", perm({0, 3, 1, 2})}});
    // Called for its side effect: inferring the shapes stores the derived mapping as ir_remapping,
    // which the next statement reads. Without this call the layer has no such attribute.
    t->compute_shapes(nullptr, {shape({1, 8, 4, 3}, BHWC)}, std::nullopt);
    EXPECT_EQ(axis_mapping_of(t->get_attribute("ir_remapping")),
              Transpose::_compute_output_input_mapping(nullptr, {0, 3, 1, 2}, true));
}

// ---------------------------------------------------------------- shapes and folding

TEST(TransposeShapes, OutputShapeFromThePermutation) {
    // TFLite's (0, 3, 1, 2) on (1, 8, 4, 3) gives (1, 3, 8, 4): the sizes move, the names stay.
    auto t = transpose({{"dl_remapping", perm({0, 3, 1, 2})}});
    // Output size i is the input size at perm[i]: sizes 0, 3, 1 and 2 of (1, 8, 4, 3) give (1, 3,
    // 8, 4). The label list stays BHWC, so H is now 3 and CH is 4.
    auto r = t->compute_shapes(nullptr, {shape({1, 8, 4, 3}, BHWC)}, std::nullopt);
    ASSERT_EQ(r.output_shapes.size(), 1u);
    EXPECT_EQ(*r.output_shapes[0], AIShape({1, 3, 8, 4}, BHWC));
    // Marked at a model input, the names travel with the data.
    auto marked = transpose({{"dl_remapping", perm({0, 2, 3, 1})}, {"original_transpose_input", Value(true)}});
    // Here the labels are permuted together with the sizes. BCHW read at positions 0, 2, 3, 1 is
    // BHWC, and (1, 3, 8, 4) becomes (1, 8, 4, 3), so H, W and CH each keep their size.
    r = marked->compute_shapes(nullptr, {shape({1, 3, 8, 4}, BCHW)}, std::nullopt);
    EXPECT_EQ(*r.output_shapes[0], AIShape({1, 8, 4, 3}, BHWC));
    // The permutation as a constant second input.
    auto from_input = transpose({}, "t", "Transpose");
    // The first array is null because the data is not known at this point; only the second, the
    // permutation, is needed. It arrives as 32-bit integers and ends up in dl_remapping, equal to
    // a list of 64-bit ones.
    r = from_input->compute_shapes(nullptr, {shape({1, 2, 3, 4}, BHWC), shape({4}, {A::CH})},
                                   AILayer::ValueArrays{nullptr, std::make_shared<NdArray>(NdArray::from_int64s(
                                                                     {0, 2, 1, 3}, {4}, DType::Int32))});
    EXPECT_EQ(from_input->get_attribute("dl_remapping"), perm({0, 2, 1, 3}));
    EXPECT_EQ(*r.output_shapes[0], AIShape({1, 3, 2, 4}, BHWC));
    // No permutation at all (an ONNX Transpose without "perm"): all axes reversed.
    auto reversed = transpose({{"dl_remapping", Value()}}, "t", "Transpose");
    // The permutation is present but null, which counts as not given. The sizes (2, 3, 4) come out
    // as (4, 3, 2).
    r = reversed->compute_shapes(nullptr, {shape({2, 3, 4}, {A::H, A::W, A::CH})}, std::nullopt);
    EXPECT_EQ(r.output_shapes[0]->get_values(), (ShapeValues{4, 3, 2}));
    // A stored mapping of a layer that does not come from a model transpose is kept.
    auto kept = transpose({{"dl_remapping", perm({0, 1, 2, 3})},
                           {"ir_remapping", mapping({{A::BATCH, A::BATCH}, {A::H, A::W}, {A::W, A::H}, {A::CH, A::CH}})}});
    // The two forms disagree so that the result tells which one was used: the identity in
    // dl_remapping would give (1, 2, 5, 3), the stored exchange of H and W gives (1, 5, 2, 3).
    r = kept->compute_shapes(nullptr, {shape({1, 2, 5, 3}, BHWC)}, std::nullopt);
    EXPECT_EQ(r.output_shapes[0]->get_values(), (ShapeValues{1, 5, 2, 3}));
}

TEST(TransposeShapes, BatchRulesAndFailures) {
    // A displaced batch takes the positional rule: the batch label moves with its data.
    auto t = transpose({{"dl_remapping", perm({1, 0, 2})}}, "t", "Transpose");
    // BATCH is the second label of the input. The permutation brings it to the front together with
    // its size of 1, so the output is labelled BATCH, H, CH although the layer has no mark that
    // says its names travel.
    auto r = t->compute_shapes(nullptr, {shape({5, 1, 3}, {A::H, A::BATCH, A::CH})}, std::nullopt);
    EXPECT_EQ(*r.output_shapes[0], AIShape({1, 5, 3}, {A::BATCH, A::H, A::CH}));
    // transpose_shape_map without a batch axis (a batch-first sequence whose batch the import read
    // as an axis of the sample) permutes by position; it gave no shape, and a valid model failed.
    auto lstm = transpose({{"dl_remapping", perm({1, 0})}, {"transpose_shape_map", Value(true)}}, "t", "Transpose");
    // The sizes swap by position, (5, 3) to (3, 5), while the labels H and CH stay where they are.
    EXPECT_EQ(*lstm->compute_shapes(nullptr, {shape({5, 3}, {A::H, A::CH})}, std::nullopt).output_shapes.at(0),
              AIShape({3, 5}, {A::H, A::CH}));
    // The model's permutation of one axis fewer than a shape led by a batch of one (a model batch
    // above one the rewrite made a data axis behind it) leaves that batch in front.
    auto behind_one = transpose({{"dl_remapping", perm({1, 0, 2})}}, "t", "Transpose");
    // Three positions against four axes led by a batch of one: the permutation is moved up by one
    // behind that batch, so (1, 0, 2) acts as (0, 2, 1, 3) and (1, 2, 3, 4) becomes (1, 3, 2, 4).
    EXPECT_EQ(*behind_one->compute_shapes(nullptr, {shape({1, 2, 3, 4}, BHWC)}, std::nullopt).output_shapes.at(0),
              AIShape({1, 3, 2, 4}, BHWC));
    // A permutation of any other wrong length is refused before anything is stored: a partial
    // mapping would decide every later inference of the layer.
    auto short_perm = transpose({{"dl_remapping", perm({1, 0})}});
    // Two positions against four axes: the allowance for a leading batch of one covers a
    // difference of one axis, not of two. The message prints the permutation and the labelled
    // input so that the mismatch can be read from it.
    EXPECT_EQ(message_of<NotImplementedError>(
                  [&] { short_perm->compute_shapes(nullptr, {shape({1, 2, 3, 4}, BHWC)}, std::nullopt); }),
              "Transpose t: its permutation (1, 0) has 2 axes, its input (BATCH: 1, H: 2, W: 3, CH: 4) has 4");
    EXPECT_FALSE(short_perm->is_attribute("ir_remapping"));
    // Neither form of the permutation: the attribute error names the layer.
    auto none = transpose({}, "bare");
    // This layer has no permutation, no stored mapping and no model operator it came from, so
    // there is no default to fall back on. Only the part of the message that names the layer and
    // the attribute is compared.
    EXPECT_NE(message_of<AssertionError>([&] { none->compute_shapes(nullptr, {shape({1, 2}, {A::BATCH, A::CH})}, std::nullopt); })
                  .find("bare of type Transpose has not parameter ir_remapping"),
              std::string::npos);
}

TEST(TransposeShapes, FoldingPermutesTheArrayAxes) {
    // Each element holds its own flat index, so a value in the output tells where it came from:
    // in[i][j][k] is 12 * i + 4 * j + k.
    std::vector<std::int64_t> data(24);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::int64_t(i);
    const auto in = std::make_shared<NdArray>(NdArray::from_int64s(data, {2, 3, 4}, DType::Int64));
    auto t = transpose({{"dl_remapping", perm({0, 2, 1})}});
    auto out = t->compute_out_values({}, AILayer::ValueArrays{in}, {});
    ASSERT_TRUE(out && out->at(0));
    EXPECT_EQ(out->at(0)->shape(), (NdShape{2, 4, 3}));
    // out[i][j][k] = in[i][k][j]: out[1][2][0] = in[1][0][2] = 12 + 2.
    EXPECT_EQ(out->at(0)->to_int64s()[1 * 12 + 2 * 3 + 0], 14);
    // An unknown input gives a result with one null entry, not an empty result. A caller therefore
    // has to test the entry as well as the returned object before reading the array.
    EXPECT_EQ(t->compute_out_values({}, AILayer::ValueArrays{nullptr}, {})->at(0), nullptr);
    // Without a permutation the axes are reversed, as for the shapes.
    auto reversed = transpose({}, "t", "Transpose");
    out = reversed->compute_out_values({}, AILayer::ValueArrays{in}, {});
    EXPECT_EQ(out->at(0)->shape(), (NdShape{4, 3, 2}));
    // With the axes reversed out[i][j][k] is in[k][j][i]. The output's steps are 6, 2 and 1, so
    // flat index 11 is out[1][2][1], which reads in[1][2][1] = 21.
    EXPECT_EQ(out->at(0)->to_int64s()[1 * 6 + 2 * 2 + 1], 12 + 2 * 4 + 1);
}

// ---------------------------------------------------------------- shape switch dictionary

TEST(TransposeSwitchDict, CouplesTable) {
    // One row is a mapping, a labelled input shape and the three couples expected for them. The
    // text in what goes into the failure message, since the loop would otherwise not show which
    // row failed.
    struct Case {
        std::string what;
        AxisMapping m;
        AIShapePtr in;
        std::vector<ShapeCouple> expected;  // batch_h, batch_ch, h_ch
    };
    // Every mapping names all four axes, including those that stay. That matters, because an axis
    // missing from the mapping changes a couple's second half from false to no value at all, as
    // the rows "no H" and "empty" show.
    const AxisMapping identity{{A::BATCH, A::BATCH}, {A::H, A::H}, {A::W, A::W}, {A::CH, A::CH}};
    const AxisMapping bh{{A::BATCH, A::H}, {A::H, A::BATCH}, {A::W, A::W}, {A::CH, A::CH}};
    const AxisMapping bc{{A::BATCH, A::CH}, {A::CH, A::BATCH}, {A::H, A::H}, {A::W, A::W}};
    const AxisMapping hc{{A::H, A::CH}, {A::CH, A::H}, {A::BATCH, A::BATCH}, {A::W, A::W}};
    // Two letters give the two halves of a couple. none differs from ff: its second half is not
    // false but absent, and the comparison tells the two apart.
    const ShapeCouple ff{false, false}, tt{true, true}, tf{true, false}, ft{false, true}, none{false, std::nullopt};
    // The first half is set where the mapping exchanges the couple's axes, but "batch-h, ch not
    // kept" clears it because CH moves too. The second half depends on sizes and layout: for
    // batch_h in a channel-last shape, a batch of 1 beside an H of 5 sets it, as does an unknown
    // batch of -1, while a batch of 2, or both sizes being 1, does not. It can also be set where
    // the first is not, as in "h-ch, one size".
    const std::vector<Case> cases = {
        {"identity", identity, shape({1, 5, 7, 3}, BHWC), {ff, ff, ff}},
        {"batch-h, batch 1", bh, shape({1, 5, 7, 3}, BHWC), {tt, ff, ff}},
        {"batch-h, batch 2", bh, shape({2, 5, 7, 3}, BHWC), {tf, ff, ff}},
        {"batch-h, unknown batch", bh, shape({-1, 5, 7, 3}, BHWC), {tt, ff, ff}},
        {"batch-h, both 1", bh, shape({1, 1, 7, 3}, BHWC), {tf, ff, ff}},
        {"batch-h, channel first", bh, shape({1, 3, 5, 7}, BCHW), {tf, ff, ff}},
        {"batch-h, channel first, one size", bh, shape({1, 1, 5, 1}, BCHW), {tt, ff, ff}},
        {"batch-ch, channel first", bc, shape({1, 3, 5, 7}, BCHW), {ff, tt, ff}},
        {"batch-ch, channel last, one size", bc, shape({1, 1, 1, 3}, BHWC), {ff, tt, ff}},
        {"batch-ch, channel last, two sizes", bc, shape({1, 2, 1, 3}, BHWC), {ff, tf, ff}},
        {"h-ch, one size", hc, shape({1, 1, 1, 8}, BHWC), {ff, ft, tt}},
        {"h-ch, two sizes", hc, shape({1, 4, 1, 8}, BHWC), {ff, ff, tf}},
        {"batch-h, ch not kept", {{A::BATCH, A::H}, {A::H, A::BATCH}, {A::CH, A::W}, {A::W, A::CH}},
         shape({1, 5, 7, 3}, BHWC), {ff, ff, ff}},
        {"no H", {{A::BATCH, A::BATCH}, {A::W, A::CH}, {A::CH, A::W}}, shape({1, 5, 7, 3}, BHWC), {none, ff, none}},
        {"identity, channel first, one size", identity, shape({1, 1, 5, 1}, BCHW), {ft, ff, ff}},
        {"empty", {}, shape({1, 5, 7, 3}, BHWC), {none, none, none}},
    };
    for (const Case& c : cases) {
        const ShapeSwitchDict d = Transpose::_compute_shape_switch_dict(c.m, *c.in);
        // Stops the test before the indexing below. The couples come in a fixed order, which the
        // expected lists rely on: they are compared by index and not looked up by name.
        ASSERT_EQ(d.size(), 3u);
        EXPECT_EQ(d[0].first, "batch_h");
        EXPECT_EQ(d[1].first, "batch_ch");
        EXPECT_EQ(d[2].first, "h_ch");
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(d[i].second, c.expected[i]) << c.what << " couple " << d[i].first;
    }
}

// ---------------------------------------------------------------- generated code

TEST(TransposeC, CodeViewMappingAndRenderedParameter) {
    // In the rendered text the first number is the count and the six after it are the axes read by
    // slots 0 to 5, so 0, 1, 2, 3, 4, 5 is a plain copy. Slots 1, 2 and 3 are CH, W and H:
    // exchanging H and W gives 0, 1, 3, 2, 4, 5.
    struct Case {
        std::string what;
        AxisMapping ir;
        bool shape_map;
        AIShapePtr out;        // model-view output of the input (1, 2, 3, 4)
        std::string rendered;  // empty: refused
    };
    const auto in = shape({1, 2, 3, 4}, BHWC);
    // Axes the mapping does not name read themselves, so an empty mapping is a copy. With
    // transpose_shape_map set, a cycle through BATCH, H and CH is accepted when CH reads H or H
    // reads CH, and is rendered as a plain exchange of those two. If neither holds, the batch
    // itself would have to move, and the layer is refused.
    const std::vector<Case> cases = {
        {"no batch", {{A::CH, A::H}, {A::H, A::CH}}, false, shape({1, 4, 3, 2}, BHWC),
         ".out_mapping = AI_SHAPE_INIT(6, 0, 3, 2, 1, 4, 5)"},
        {"batch kept", {{A::BATCH, A::BATCH}, {A::H, A::W}, {A::W, A::H}, {A::CH, A::CH}}, false,
         shape({1, 3, 2, 4}, BHWC), ".out_mapping = AI_SHAPE_INIT(6, 0, 1, 3, 2, 4, 5)"},
        {"empty", {}, false, in, ".out_mapping = AI_SHAPE_INIT(6, 0, 1, 2, 3, 4, 5)"},
        {"recurrent, ch reads h", {{A::BATCH, A::CH}, {A::CH, A::H}, {A::H, A::BATCH}}, true,
         shape({1, 4, 3, 2}, BHWC), ".out_mapping = AI_SHAPE_INIT(6, 0, 3, 2, 1, 4, 5)"},
        {"recurrent, h reads ch", {{A::BATCH, A::H}, {A::CH, A::BATCH}, {A::H, A::CH}}, true,
         shape({1, 4, 3, 2}, BHWC), ".out_mapping = AI_SHAPE_INIT(6, 0, 3, 2, 1, 4, 5)"},
        {"recurrent, neither", {{A::BATCH, A::H}, {A::H, A::BATCH}, {A::CH, A::CH}}, true, in, ""},
        {"batch moved, batch first in the input", {{A::BATCH, A::H}, {A::H, A::BATCH}, {A::W, A::W}, {A::CH, A::CH}},
         false, in, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = transpose({{"ir_remapping", mapping(c.ir)}, {"transpose_shape_map", Value(c.shape_map)}}, "tc");
        t->set_format("in_0", f32());
        t->set_format("out_0", f32());
        give_shapes(*t, in, c.out);
        if (c.rendered.empty()) {
            EXPECT_EQ(message_of<AssertionError>([&] { t->check_c_implementation(nullptr, nullptr); }),
                      "Transpose on batch not supported in layer tc");
            // The refusal comes before anything is stored. A c_remapping left behind by a failed
            // check could later be rendered as if it had been accepted.
            EXPECT_FALSE(t->is_attribute("c_remapping"));
            continue;
        }
        t->check_c_implementation(nullptr, nullptr);
        EXPECT_EQ(t->render_layer_params(CConf::object()).first, std::vector<std::string>{c.rendered});
        // The check keeps its result in c_remapping and leaves the model view's mapping as it was,
        // so the check can work from the original again.
        EXPECT_EQ(axis_mapping_of(t->get_attribute("ir_remapping")), c.ir) << "the stored mapping is not changed";
    }
    // A code-view mapping that still moves the batch would run as an identity: refused, not
    // rendered without its parameter.
    auto moved = transpose({{"c_remapping", mapping({{A::BATCH, A::H}, {A::H, A::BATCH}})}}, "tm");
    // Rendering is called without the C check, on a c_remapping given at construction, so the
    // refusal has to come from the rendering itself.
    EXPECT_EQ(message_of<AssertionError>([&] { moved->render_layer_params(CConf::object()); }),
              "Transpose on batch not supported in layer tm");
    // Four entries, with the forward function at index 1. A transpose that moves the batch held in
    // n has another name at that index, so code that picks the kernel must read it after the C
    // check.
    EXPECT_EQ(transpose({})->get_c_functions(),
              (std::vector<std::string>{"transpose", "forward_transpose", "transpose", ""}));
}

// A transpose marked at a model input carries the axis names with the data: by name the output
// is the input, and the channel-last code view copies it. Its model-view permutation would have
// the kernel exchange H and CH of equal-named sizes: wrong data, or a refusal at run time.
TEST(TransposeC, ANameCarryingTransposeCopiesInTheCodeView) {
    // The second set of sizes matters most. With H, W and CH all 4 a wrong exchange would still
    // fit both shapes, so only the rendered mapping can show it.
    for (const ShapeValues& in_sizes : {ShapeValues{1, 3, 8, 4}, ShapeValues{1, 4, 4, 4}}) {
        auto t = transpose({{"dl_remapping", perm({0, 2, 3, 1})}, {"original_transpose_input", Value(true)}}, "tin",
                           "TRANSPOSE");
        t->set_format("in_0", f32());
        t->set_format("out_0", f32());
        const auto in = shape(in_sizes, BCHW);
        t->set_shapes({in}, Direction::INPUT);
        // The output shape is inferred and not written by hand, since the test is about the labels
        // that inference gives to a marked layer.
        t->set_shapes(t->compute_shapes(nullptr, {in}, std::nullopt).output_shapes, Direction::OUTPUT);
        EXPECT_EQ(t->get_shapes(Direction::OUTPUT).at(0)->get_shape_map(), BHWC);
        // By name nothing moves: H is 8, W is 4 and CH is 3 in both (1, 3, 8, 4) under BCHW and
        // (1, 8, 4, 3) under BHWC. Since the code view works by name in one channel-last order,
        // the parameter is the identity.
        t->check_c_implementation(nullptr, nullptr);
        EXPECT_EQ(t->render_layer_params(CConf::object()).first,
                  std::vector<std::string>{".out_mapping = AI_SHAPE_INIT(6, 0, 1, 2, 3, 4, 5)"});
    }
    // A mapping that fits neither its shapes nor the identity is refused when the code is made,
    // not left to fail at run time.
    auto bad = transpose({{"ir_remapping", mapping(kSwapHWForC())}}, "bad");
    bad->set_format("in_0", f32());
    bad->set_format("out_0", f32());
    // Input and output are given the same shape while the mapping exchanges H and W. The output's
    // H would have to be the input's W, 3, but the shape says 2. The message leaves out the batch,
    // which does not move.
    give_shapes(*bad, shape({1, 2, 3, 4}, BHWC), shape({1, 2, 3, 4}, BHWC));
    EXPECT_EQ(message_of<AssertionError>([&] { bad->check_c_implementation(nullptr, nullptr); }),
              "Transpose bad: the code-view mapping {H <- W, W <- H, CH <- CH} does not fit "
              "(H: 2, W: 3, CH: 4) -> (H: 2, W: 3, CH: 4)");
    EXPECT_FALSE(bad->is_attribute("c_remapping"));
}

TEST(TransposeC, OnlyAConstantPermutationInputCanBeRemoved) {
    auto t = transpose({});
    // The second input holds a known permutation and the first an unknown array, as when the
    // permutation is a constant of the model.
    t->set_input_values(AILayer::ValueArrays{nullptr, std::make_shared<NdArray>(NdArray::from_int64s({1, 0}, {2}, DType::Int32))});
    EXPECT_TRUE(t->input_can_be_removed({1}));
    // The answer is yes for exactly the list {1}. The data input, an index that does not exist, a
    // list with more than the permutation and an empty list all give no.
    for (const std::vector<int>& other : {std::vector<int>{0}, {2}, {1, 2}, {}}) EXPECT_FALSE(t->input_can_be_removed(other));
    // With no array for the permutation its values are known only at run time, so the layer still
    // needs the input.
    t->set_input_values(AILayer::ValueArrays{nullptr, nullptr});
    EXPECT_FALSE(t->input_can_be_removed({1}));
}

// ---------------------------------------------------------------- rewrites

TEST(TransposeRewrites, RemovalOfTranspositionsThatMoveNoData) {
    // marks holds extra attributes beside the mapping, and removed is what the check and the
    // rewrite must both answer. The last two members can be left out of a row, which then has no
    // channel position asked.
    struct Case {
        std::string what;
        AxisMapping ir;
        AIShapePtr in, out;
        ValueMap marks;
        bool removed;
        const char* input_position = "";  // --inputs-ch-position
    };
    // A transpose moves no data when the axes larger than one keep their order: (1, 5, 7, 3) to
    // (5, 1, 7, 3) only shifts a size of 1, as does (1, 4, 1, 3) to (1, 1, 4, 3). With a W of 2
    // the elements of H and W interleave and the layer stays. That rule also beats the input mark,
    // as the row with a channel of one shows. The marks decide otherwise: the output mark keeps a
    // two-axis identity but lets a three-axis exchange of H and CH go.
    const std::vector<Case> cases = {
        {"H of size 1 exchanged with the batch, W kept", {{A::BATCH, A::H}, {A::H, A::BATCH}, {A::W, A::W}, {A::CH, A::CH}},
         shape({1, 5, 7, 3}, BHWC), shape({5, 1, 7, 3}, BHWC), {}, true},
        {"the same with W moved", {{A::BATCH, A::H}, {A::H, A::BATCH}, {A::W, A::CH}, {A::CH, A::W}},
         shape({1, 5, 7, 3}, BHWC), shape({5, 1, 3, 7}, BHWC), {}, false},
        {"first layout rule", {{A::BATCH, A::BATCH}, {A::CH, A::H}, {A::H, A::W}, {A::W, A::CH}},
         shape({1, 1, 4}, {A::BATCH, A::H, A::CH}), shape({1, 4, 1}, {A::BATCH, A::H, A::CH}), {}, true},
        {"second layout rule", {{A::BATCH, A::BATCH}, {A::CH, A::CH}, {A::H, A::W}, {A::W, A::H}},
         shape({1, 4, 1, 3}, BHWC), shape({1, 1, 4, 3}, BHWC), {}, true},
        {"second layout rule, W of 2", {{A::BATCH, A::BATCH}, {A::CH, A::CH}, {A::H, A::W}, {A::W, A::H}},
         shape({1, 4, 2, 3}, BHWC), shape({1, 2, 4, 3}, BHWC), {}, false},
        // A model input's own transpose stays: the network takes the model's layout, unless the
        // user asks for a channel position of the inputs.
        {"marked at the input", {{A::BATCH, A::BATCH}, {A::CH, A::H}, {A::H, A::W}, {A::W, A::CH}},
         shape({1, 3, 8, 4}, BCHW), shape({1, 8, 4, 3}, BHWC), {{"original_transpose_input", Value(true)}}, false},
        {"marked at the input, channel-last inputs asked", {{A::BATCH, A::BATCH}, {A::CH, A::H}, {A::H, A::W}, {A::W, A::CH}},
         shape({1, 3, 8, 4}, BCHW), shape({1, 8, 4, 3}, BHWC), {{"original_transpose_input", Value(true)}}, true, "chlast"},
        {"marked at the input, a channel of one", {{A::BATCH, A::BATCH}, {A::CH, A::H}, {A::H, A::W}, {A::W, A::CH}},
         shape({1, 1, 8, 4}, BCHW), shape({1, 8, 4, 1}, BHWC),
         {{"original_transpose_input", Value(true)}, {"dl_remapping", Value(std::vector<std::int64_t>{0, 2, 3, 1})}}, true},
        {"marked at the input, three channels", {{A::BATCH, A::BATCH}, {A::CH, A::H}, {A::H, A::W}, {A::W, A::CH}},
         shape({1, 3, 8, 4}, BCHW), shape({1, 8, 4, 3}, BHWC),
         {{"original_transpose_input", Value(true)}, {"dl_remapping", Value(std::vector<std::int64_t>{0, 2, 3, 1})}}, false},
        {"marked at the input, channel-first inputs asked", {{A::BATCH, A::BATCH}, {A::CH, A::H}, {A::H, A::W}, {A::W, A::CH}},
         shape({1, 3, 8, 4}, BCHW), shape({1, 8, 4, 3}, BHWC), {{"original_transpose_input", Value(true)}}, true, "chfirst"},
        {"marked at both ends", {{A::BATCH, A::BATCH}, {A::CH, A::H}, {A::H, A::W}, {A::W, A::CH}},
         shape({1, 3, 8, 4}, BCHW), shape({1, 8, 4, 3}, BHWC),
         {{"original_transpose_input", Value(true)}, {"original_transpose_output", Value(true)}}, false},
        {"batch and channels of one sample exchanged", {{A::BATCH, A::CH}, {A::CH, A::BATCH}},
         shape({1, 4}, {A::BATCH, A::CH}), shape({4, 1}, {A::BATCH, A::CH}), {}, true},
        {"marked at the output, two axes", {{A::BATCH, A::BATCH}, {A::CH, A::CH}},
         shape({1, 4}, {A::BATCH, A::CH}), shape({1, 4}, {A::BATCH, A::CH}), {{"original_transpose_output", Value(true)}},
         false},
        {"marked at the output, three axes with H", {{A::BATCH, A::BATCH}, {A::H, A::CH}, {A::CH, A::H}},
         shape({1, 3, 4}, {A::BATCH, A::H, A::CH}), shape({1, 4, 3}, {A::BATCH, A::H, A::CH}),
         {{"original_transpose_output", Value(true)}}, true},
        {"a real permutation", {{A::BATCH, A::BATCH}, {A::H, A::W}, {A::W, A::H}, {A::CH, A::CH}},
         shape({1, 2, 3, 4}, BHWC), shape({1, 3, 2, 4}, BHWC), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Net net;
        auto src = stand_in("src", AILayerType::INPUT);
        // A copy, because the row is const and the mapping is added to it.
        ValueMap attributes = c.marks;
        attributes.insert_or_assign("ir_remapping", mapping(c.ir));
        auto t = transpose(attributes);
        auto dst = stand_in("dst");
        give_shapes(*t, c.in, c.out);
        // A string literal is never null, so testing its first character tells whether the row
        // asks for a position. The option stays unset for the other rows, which is a case of its
        // own: either position, when asked, lets a marked input transpose go.
        if (c.input_position[0]) net.run.context().set_option("generate.inputs_ch_position", c.input_position);
        // The layer reads the option through this context, so it has to be set before the check is
        // asked.
        t->set_context(&net.run.context());
        net.g->add_layer(src);
        net.g->add_layer(t, {{src, 0}});
        net.g->add_layer(dst, {{t, 0}});
        net.g->set_output_layers(std::vector<LayerOutput>{{dst, 0}});
        // The check is asked before the rewrite, since the rewrite changes the graph that the
        // check looks at.
        EXPECT_EQ(t->can_be_optimized(net.g.get(), RewriteKind::FUFOPEX, nullptr, nullptr, nullptr), c.removed);
        // The apply decides as the check does, even when called on its own.
        EXPECT_EQ(t->optimize(net.g.get(), RewriteKind::FUFOPEX, &AILayerFactory::standard(), nullptr), c.removed);
        // A removed transpose leaves dst reading src directly. One that stays must still be dst's
        // only predecessor, which shows that a refused rewrite changed no link.
        EXPECT_EQ(names(net.g->get_predecessor_layers(dst)), std::vector<std::string>{c.removed ? "src" : "t"});
    }
}

// A model input's own transpose taken out (channel-last inputs asked): the input counts as
// moved (validation then moves the reference's data) unless the code still reads the model's
// own bytes, which only a channel-first graph can tell: there the code keeps channels last.
TEST(TransposeRewrites, AnInputsOwnTransposeTakenOutIsMovedOnlyWhereTheCodesBytesChange) {
    // moved is the flag expected for the one model input after the rewrite. It depends on the kind
    // of graph and on the direction of the transpose, not on whether the transpose is removed: all
    // four rows remove it.
    struct Case {
        std::string what;
        bool channel_first_graph;
        AIShapePtr in, out;
        bool moved;
    };
    const std::vector<Case> cases = {
        {"NHWC input moved to NCHW in a channel-first graph", true, shape({1, 6, 5, 3}, BHWC),
         shape({1, 3, 6, 5}, BCHW), false},
        {"the same with one channel", true, shape({1, 6, 5, 1}, BHWC), shape({1, 1, 6, 5}, BCHW), false},
        {"NCHW input moved to NHWC", true, shape({1, 3, 8, 4}, BCHW), shape({1, 8, 4, 3}, BHWC), true},
        {"a channel-last graph", false, shape({1, 6, 5, 3}, BHWC), shape({1, 3, 6, 5}, BCHW), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Net net;
        net.g->set_channel_first(c.channel_first_graph);
        auto src = stand_in("src", AILayerType::INPUT);
        // The source needs its own output shape in the model view, because the rewrite replaces it
        // and the last check reads it back.
        src->set_shapes({c.in}, Direction::OUTPUT, Implementation::DL);
        ValueMap attributes{{"original_transpose_input", Value(true)}};
        attributes.insert_or_assign(
            "ir_remapping", mapping({{A::BATCH, A::BATCH}, {A::H, A::CH}, {A::W, A::H}, {A::CH, A::W}}));
        auto t = transpose(attributes);
        auto dst = stand_in("dst");
        give_shapes(*t, c.in, c.out);
        // Without this option a transpose marked at an input stays in the graph, and the flag
        // would have nothing to record.
        net.run.context().set_option("generate.inputs_ch_position", "chlast");
        t->set_context(&net.run.context());
        net.g->add_layer(src);
        net.g->add_layer(t, {{src, 0}});
        net.g->add_layer(dst, {{t, 0}});
        net.g->set_output_layers(std::vector<LayerOutput>{{dst, 0}});
        // Called once the graph is complete, while the marked transpose is still in it. The flags
        // start as false, so a true afterwards can only come from the rewrite.
        net.g->set_original_transpose_inputs();
        ASSERT_EQ(net.g->get_moved_transpose_inputs(), std::vector<bool>{false});
        // An assertion and not an expectation: if the transpose is not removed, the two checks
        // below have no meaning.
        ASSERT_TRUE(t->optimize(net.g.get(), RewriteKind::FUFOPEX, &AILayerFactory::standard(), nullptr));
        EXPECT_EQ(net.g->get_moved_transpose_inputs(), std::vector<bool>{c.moved});
        // The input takes the layout the code now reads.
        EXPECT_EQ(*src->get_shapes(Direction::OUTPUT, Implementation::DL).at(0), *c.out);
    }
}

namespace {

// src -> first -> second -> dst, each transpose with its mapping and shapes in one view.
struct Pair {
    Net net;
    std::shared_ptr<testing_support::StandInLayer> src = stand_in("src", AILayerType::INPUT);
    std::shared_ptr<testing_support::StandInLayer> dst = stand_in("dst");
    std::shared_ptr<Transpose> first, second;
    // The attribute name and the view have to belong together: ir_remapping with DL, c_remapping
    // with C. The shapes are fixed, (1, 2, 3, 4) to (1, 3, 2, 4) to (1, 3, 4, 2), and are not
    // derived from the mappings passed in, so a test that wants to check shapes after a merge must
    // choose its mappings with these in mind.
    Pair(const std::string& attribute, AxisMapping a, AxisMapping b, Implementation view) {
        first = transpose({{attribute, mapping(a)}}, "first");
        second = transpose({{attribute, mapping(b)}}, "second");
        first->set_shapes({shape({1, 2, 3, 4}, BHWC)}, Direction::INPUT, view);
        first->set_shapes({shape({1, 3, 2, 4}, BHWC)}, Direction::OUTPUT, view);
        second->set_shapes({shape({1, 3, 2, 4}, BHWC)}, Direction::INPUT, view);
        second->set_shapes({shape({1, 3, 4, 2}, BHWC)}, Direction::OUTPUT, view);
        net.g->add_layer(src);
        net.g->add_layer(first, {{src, 0}});
        net.g->add_layer(second, {{first, 0}});
        net.g->add_layer(dst, {{second, 0}});
        // Only dst is an output and each transpose has one reader. Tests of a refused merge break
        // one of these conditions.
        net.g->set_output_layers(std::vector<LayerOutput>{{dst, 0}});
    }
};

// Each of these exchanges undoes itself, so applying one twice gives the identity, while applying
// the two in turn gives a rotation of H, W and CH whose direction depends on the order.
const AxisMapping kSwapHW{{A::BATCH, A::BATCH}, {A::H, A::W}, {A::W, A::H}, {A::CH, A::CH}};
const AxisMapping kSwapWC{{A::BATCH, A::BATCH}, {A::H, A::H}, {A::W, A::CH}, {A::CH, A::W}};

}  // namespace

TEST(TransposeRewrites, TwoTransposesThatCancelLeaveTheGraph) {
    Pair p("ir_remapping", kSwapHW, kSwapHW, Implementation::DL);
    // Composed, H reads W, which read H, and W likewise, so nothing is left to do and both layers
    // go. The second run of the pass at the end must report no change; otherwise a driver that
    // repeats passes until they settle would not stop.
    EXPECT_EQ(p.net.pass(AIPassType::OPT_MERGE_TRANSPOSES), AIPassOutcome::SUCCESS);
    EXPECT_EQ(names(p.net.g->get_layers()), (std::vector<std::string>{"src", "dst"}));
    EXPECT_EQ(names(p.net.g->get_predecessor_layers(p.dst)), std::vector<std::string>{"src"});
    EXPECT_EQ(p.net.pass(AIPassType::OPT_MERGE_TRANSPOSES), AIPassOutcome::UNCHANGED);
}

TEST(TransposeRewrites, MergeInTheCodeViewComposesTheMappings) {
    Pair p("c_remapping", kSwapWC, kSwapHW, Implementation::C);
    // The later transpose of the pair is asked and rewritten. It looks back at its predecessor,
    // takes over its mapping and stays, while first leaves the graph.
    ASSERT_TRUE(p.second->can_be_optimized(p.net.g.get(), RewriteKind::OPT_MERGE_TRANSPOSES, nullptr, nullptr, nullptr));
    ASSERT_TRUE(p.second->optimize(p.net.g.get(), RewriteKind::OPT_MERGE_TRANSPOSES, &AILayerFactory::standard(), nullptr));
    EXPECT_EQ(names(p.net.g->get_layers()), (std::vector<std::string>{"src", "second", "dst"}));
    // second's H reads first's W, which read the input's CH.
    EXPECT_EQ(axis_mapping_of(p.second->get_attribute("c_remapping")),
              (AxisMapping{{A::BATCH, A::BATCH}, {A::H, A::CH}, {A::W, A::H}, {A::CH, A::W}}));
    // The surviving layer takes the input shape of the one it replaced and keeps its own output
    // shape. The new mapping fits the two: H 3 and CH 4 become W 4 and H... read through it, each
    // output size is found in the input.
    EXPECT_EQ(*p.second->get_shapes(Direction::INPUT, Implementation::C).at(0), AIShape({1, 2, 3, 4}, BHWC));
    EXPECT_EQ(*p.second->get_shapes(Direction::OUTPUT, Implementation::C).at(0), AIShape({1, 3, 4, 2}, BHWC));
}

TEST(TransposeRewrites, MergeInTheModelViewKeepsThePositionalPermutationInStep) {
    // With a model-origin layer, shape inference derives the mapping again from dl_remapping: it
    // has to be the composed permutation too, or the merged layer would undo the merge.
    Pair p("ir_remapping", kSwapWC, kSwapHW, Implementation::DL);
    // The positional forms of the two exchanges are set after construction: (0, 1, 3, 2) swaps W
    // and CH, (0, 2, 1, 3) swaps H and W, matching the mappings in ir_remapping.
    p.first->set_attribute("dl_remapping", perm({0, 1, 3, 2}));
    p.second->set_attribute("dl_remapping", perm({0, 2, 1, 3}));
    ASSERT_EQ(p.net.pass(AIPassType::OPT_MERGE_TRANSPOSES), AIPassOutcome::SUCCESS);
    EXPECT_EQ(names(p.net.g->get_layers()), (std::vector<std::string>{"src", "second", "dst"}));
    // Entry i of the result is first's entry at second's entry i. Second is (0, 2, 1, 3), so first
    // is read at 0, 2, 1 and 3, which gives 0, 3, 1, 2. Composed the other way round it would be
    // (0, 2, 3, 1), the inverse rotation.
    EXPECT_EQ(p.second->get_attribute("dl_remapping"), perm({0, 3, 1, 2}));
    EXPECT_EQ(axis_mapping_of(p.second->get_attribute("ir_remapping")),
              Transpose::_compute_output_input_mapping(nullptr, {0, 3, 1, 2}, true));
}

TEST(TransposeRewrites, NoMergeWhenThePredecessorFeedsAnotherLayerOrTheMappingsDoNotCompose) {
    {
        Pair p("ir_remapping", kSwapHW, kSwapHW, Implementation::DL);
        auto other = stand_in("other");
        // A second reader of first's output. Merging would take away the tensor this layer reads,
        // so the pair has to stay although the two mappings cancel.
        p.net.g->add_layer(other, {{p.first, 0}});
        EXPECT_FALSE(p.second->can_be_optimized(p.net.g.get(), RewriteKind::OPT_MERGE_TRANSPOSES, nullptr, nullptr, nullptr));
        EXPECT_EQ(p.net.pass(AIPassType::OPT_MERGE_TRANSPOSES), AIPassOutcome::UNCHANGED);
        EXPECT_EQ(names(p.net.g->get_predecessor_layers(other)), std::vector<std::string>{"first"});
    }
    {
        Pair p("ir_remapping", kSwapHW, kSwapHW, Implementation::DL);
        // Here first is itself an output of the graph, so its tensor must still exist after any
        // rewrite, even with only one layer reading it.
        p.net.g->set_output_layers(std::vector<LayerOutput>{{p.dst, 0}, {p.first, 0}});
        EXPECT_FALSE(p.second->can_be_optimized(p.net.g.get(), RewriteKind::OPT_MERGE_TRANSPOSES, nullptr, nullptr, nullptr));
    }
    {
        // Same number of entries, but second reads an axis first does not name.
        Pair p("ir_remapping", {{A::BATCH, A::BATCH}, {A::H, A::H}, {A::W, A::W}, {A::CH, A::CH}},
               {{A::BATCH, A::BATCH}, {A::H, A::D}, {A::D, A::H}, {A::CH, A::CH}}, Implementation::DL);
        // Second's H reads D, and first has no entry for D, so there is no input axis to put in
        // its place. Comparing the number of entries would not notice this, since both have four.
        EXPECT_FALSE(p.second->can_be_optimized(p.net.g.get(), RewriteKind::OPT_MERGE_TRANSPOSES, nullptr, nullptr, nullptr));
    }
    {
        // A code-view layer behind a transpose that has no code-view mapping yet.
        Pair p("ir_remapping", kSwapHW, kSwapHW, Implementation::C);
        p.second->set_attribute("c_remapping", mapping(kSwapHW));
        EXPECT_FALSE(p.second->can_be_optimized(p.net.g.get(), RewriteKind::OPT_MERGE_TRANSPOSES, nullptr, nullptr, nullptr));
    }
}

TEST(TransposeRewrites, BatchOfOne) {
    // Without a batch: the shapes gain one, the mapping a BATCH entry at its end, and the
    // positional permutation a leading 0, so that inferring the shapes again agrees.
    auto t = transpose({{"dl_remapping", perm({1, 0, 2})},
                        {"ir_remapping", mapping({{A::H, A::W}, {A::W, A::H}, {A::CH, A::CH}})}},
                       "t", "Transpose");
    give_shapes(*t, shape({2, 3, 4}, {A::H, A::W, A::CH}), shape({3, 2, 4}, {A::H, A::W, A::CH}));
    // The graph is null: this rewrite needs only the layer's own shapes and attributes.
    EXPECT_TRUE(t->can_be_optimized(nullptr, RewriteKind::OPT_ADD_BATCH_ONE, nullptr, nullptr, nullptr));
    EXPECT_TRUE(t->optimize(nullptr, RewriteKind::OPT_ADD_BATCH_ONE, &AILayerFactory::standard(), nullptr));
    EXPECT_EQ(*t->get_shapes(Direction::INPUT).at(0), AIShape({1, 2, 3, 4}, BHWC));
    EXPECT_EQ(*t->get_shapes(Direction::OUTPUT).at(0), AIShape({1, 3, 2, 4}, BHWC));
    const AxisMapping expected{{A::H, A::W}, {A::W, A::H}, {A::CH, A::CH}, {A::BATCH, A::BATCH}};
    EXPECT_EQ(axis_mapping_of(t->get_attribute("ir_remapping")), expected);
    // Every position moves up by one behind the new batch: (1, 0, 2) becomes 0 followed by 2, 1,
    // 3.
    EXPECT_EQ(t->get_attribute("dl_remapping"), perm({0, 2, 1, 3}));
    // This layer comes from a model transpose, so inference writes the mapping again from
    // dl_remapping. Running it after the rewrite shows that the two forms still agree; with the
    // old three positions kept, the layer would depend on the rule for a short permutation.
    const auto again = t->compute_shapes(nullptr, t->get_shapes(Direction::INPUT), std::nullopt);
    EXPECT_EQ(*again.output_shapes.at(0), AIShape({1, 3, 2, 4}, BHWC));
    EXPECT_TRUE(same_mapping(axis_mapping_of(t->get_attribute("ir_remapping")), expected));

    // A batch above one is not cut to one sample: it becomes the outer axis D of the one sample
    // the network computes, which the mapping leaves in place (the kernel loops it in n).
    auto b = transpose({{"ir_remapping", mapping(kSwapHW)}});
    // Four samples of (2, 3, 5). After the rewrite the 4 stands behind a new batch of 1, so the
    // number of elements is the same and each sample is still transposed by itself.
    give_shapes(*b, shape({4, 2, 3, 5}, BHWC), shape({4, 3, 2, 5}, BHWC));
    EXPECT_TRUE(b->can_be_optimized(nullptr, RewriteKind::OPT_ADD_BATCH_ONE, nullptr, nullptr, nullptr));
    EXPECT_TRUE(b->optimize(nullptr, RewriteKind::OPT_ADD_BATCH_ONE, &AILayerFactory::standard(), nullptr));
    const ShapeMap bdhwc{A::BATCH, A::D, A::H, A::W, A::CH};
    EXPECT_EQ(*b->get_shapes(Direction::INPUT).at(0), AIShape({1, 4, 2, 3, 5}, bdhwc));
    EXPECT_EQ(*b->get_shapes(Direction::OUTPUT).at(0), AIShape({1, 4, 3, 2, 5}, bdhwc));
    // The new axis D has to be named as reading itself, and BATCH goes on reading itself. The
    // exchange of H and W is not touched.
    EXPECT_TRUE(same_mapping(axis_mapping_of(b->get_attribute("ir_remapping")),
                             {{A::BATCH, A::BATCH}, {A::D, A::D}, {A::H, A::W}, {A::W, A::H}, {A::CH, A::CH}}));

    // Its own test: a permutation that moves the batch of a batched input; with batch one and
    // the batch kept in place, nothing to do.
    auto moves = transpose({{"ir_remapping", mapping({{A::BATCH, A::H}, {A::H, A::BATCH}, {A::CH, A::CH}})}});
    // The batch is already 1, yet the rewrite applies, because the mapping exchanges it with H and
    // the output's batch is 5. The size of the input's batch alone does not decide.
    give_shapes(*moves, shape({1, 5, 3}, {A::BATCH, A::H, A::CH}), shape({5, 1, 3}, {A::BATCH, A::H, A::CH}));
    EXPECT_TRUE(moves->can_be_optimized(nullptr, RewriteKind::OPT_ADD_BATCH_ONE, nullptr, nullptr, nullptr));
    auto kept = transpose({{"ir_remapping", mapping(kSwapHW)}});
    give_shapes(*kept, shape({1, 2, 3, 5}, BHWC), shape({1, 3, 2, 5}, BHWC));
    EXPECT_FALSE(kept->can_be_optimized(nullptr, RewriteKind::OPT_ADD_BATCH_ONE, nullptr, nullptr, nullptr));
    // The same layer, refused for one kind of rewrite, is accepted for another, so each kind has
    // to be asked on its own.
    EXPECT_TRUE(kept->can_be_optimized(nullptr, RewriteKind::OPT_FORCE_FLOAT, nullptr, nullptr, nullptr));
}

// ---------------------------------------------------------------- TFLite import

namespace {

// x float32 [1, 8, 4, 3] -> TRANSPOSE(perm) -> y, or x -> relu -> TRANSPOSE -> y when `inner`.
std::shared_ptr<const TfliteModel> transpose_model(const std::vector<int>& p, const std::vector<int>& in_shape,
                                                   const std::vector<int>& out_shape, int rank = 4) {
    std::string data, dims, ins, outs;
    // Each position is written as the four bytes of a little-endian 32-bit integer, the low byte
    // first: 3 becomes 3, 0, 0, 0. Writing the value as one byte holds for 0 to 255 only, so
    // negative positions cannot be tested through this helper.
    for (int v : p) data += (data.empty() ? "" : ", ") + std::to_string(v) + ", 0, 0, 0";
    auto list = [](const std::vector<int>& v) {
        std::string s;
        for (int x : v) s += (s.empty() ? "" : ", ") + std::to_string(x);
        return s;
    };
    // The permutation is tensor 1 and takes its bytes from buffer 1; x and y name no buffer. The
    // size of that tensor is rank, which must equal the number of positions in p: the default fits
    // four, and a model of another rank has to pass its own.
    const std::string json = R"({"version": 3,
      "operator_codes": [{"deprecated_builtin_code": 39, "builtin_code": "TRANSPOSE"}],
      "buffers": [{}, {"data": [)" + data + R"(]}],
      "subgraphs": [{
        "tensors": [
          {"name": "x", "shape": [)" + list(in_shape) + R"(], "type": "FLOAT32"},
          {"name": "perm", "shape": [)" + std::to_string(rank) + R"(], "type": "INT32", "buffer": 1},
          {"name": "y", "shape": [)" + list(out_shape) + R"(], "type": "FLOAT32"}],
        "inputs": [0], "outputs": [2],
        "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2]}]}]})";
    return TfliteModel::from_bytes(testing_support::tflite_from_json(json), "transpose.tflite");
}

}  // namespace

TEST(TransposeTflite, ImportGivesBothFormsAndTheMarks) {
    using tflite_import_test::import_operators;
    // Each row gives the operator as the model file has it and the mapping and marks the import
    // must derive from it. Input and output of the operator are also the model's, so the marks
    // depend on the permutation alone.
    struct Case {
        std::vector<int> perm, in, out;
        AxisMapping ir;
        bool marked_in, marked_out;
    };
    const std::vector<Case> cases = {
        // The operator reads the model input and writes the model output.
        {{0, 3, 1, 2}, {1, 8, 4, 3}, {1, 3, 8, 4},
         {{A::BATCH, A::BATCH}, {A::H, A::CH}, {A::W, A::H}, {A::CH, A::W}}, false, true},
        // Channel first to last at the input: the mapping is read in channel-first names.
        {{0, 2, 3, 1}, {1, 3, 8, 4}, {1, 8, 4, 3},
         {{A::BATCH, A::BATCH}, {A::CH, A::H}, {A::H, A::W}, {A::W, A::CH}}, true, false},
        {{0, 2, 1, 3}, {1, 2, 3, 4}, {1, 3, 2, 4}, kSwapHW, false, false},
    };
    for (const Case& c : cases) {
        const auto model = transpose_model(c.perm, c.in, c.out);
        auto ops = import_operators(*model, Transpose::class_record);
        ASSERT_EQ(ops.size(), 1u);
        const auto& attrs = *ops[0].records.at(0).first.attributes;
        // The file's positions are int and the attribute holds 64-bit integers, so they are
        // widened before the comparison.
        EXPECT_EQ(attrs.at("dl_remapping"), perm(std::vector<std::int64_t>(c.perm.begin(), c.perm.end())));
        EXPECT_EQ(axis_mapping_of(attrs.at("ir_remapping")), c.ir);
        EXPECT_EQ(attrs.at("original_transpose_input").as_bool(), c.marked_in);
        EXPECT_EQ(attrs.at("original_transpose_output").as_bool(), c.marked_out);
        EXPECT_FALSE(attrs.at("transpose_shape_map").as_bool());
        // The import leaves the name empty and the list beside the record empty too, so a caller
        // cannot take a layer name from this record.
        EXPECT_TRUE(ops[0].records.at(0).first.name.empty());
        EXPECT_TRUE(ops[0].records.at(0).second.empty());
        EXPECT_EQ(ops[0].layers.at(0)->get_type_enum(), AILayerType::TRANSPOSE);
    }
    // The unmarked swap's output shape is the model's.
    const auto model = transpose_model({0, 2, 1, 3}, {1, 2, 3, 4}, {1, 3, 2, 4});
    auto ops = import_operators(*model, Transpose::class_record);
    // Runs inference on the imported layer with the importer's own input shape, so that the names
    // given to the axes, the stored mapping and the model's output sizes are checked against each
    // other.
    const auto s = ops[0].layers[0]->compute_shapes(nullptr, {ops[0].in_shapes[0]}, std::nullopt);
    EXPECT_EQ(s.output_shapes.at(0)->get_values(), ops[0].out_shape->get_values());
    const auto six = transpose_model({0, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}, 6);
    EXPECT_EQ(message_of<AssertionError>([&] { import_operators(*six, Transpose::class_record); }),
              "Transpose on more than 5 dimensions is not supported");
}

}  // namespace unity_test_transpose
}  // namespace corvane

namespace corvane {
namespace unity_test_transpose {

namespace {

// The ONNX importer's node record: one input from `input`, one output tensor `output`.
Value onnx_info(std::optional<std::vector<std::int64_t>> perm, const std::string& input, const std::string& output) {
    // The permutation is put in only when there is one. An absent key, not a null value, is how a
    // node without "perm" looks to the import.
    ValueMap attr;
    if (perm) attr.insert_or_assign("perm", Value(*perm));
    ValueMap outs;
    outs.insert_or_assign(output, Value(ValueList{}));
    ValueMap info;
    info.insert_or_assign("attr", Value(std::move(attr)));
    // The model's input is always "x" and its output always "y". A test decides whether the node
    // stands at an end of the model by passing one of these names or another one.
    info.insert_or_assign("model_inputs", Value(ValueList{Value("x")}));
    // Each input is a pair of the producing layer's name and its output index, here output 0.
    info.insert_or_assign("input_layers", Value(ValueList{Value(ValueList{Value(input), Value(0)})}));
    info.insert_or_assign("output_tensors", Value(std::move(outs)));
    info.insert_or_assign("model_outputs", Value(ValueList{Value("y")}));
    return Value(std::move(info));
}

}  // namespace

TEST(TransposeOnnx, ImportKeepsThePermutationAndMarksTheChannelFirstEnds) {
    struct Case {
        std::optional<std::vector<std::int64_t>> perm;
        std::string input, output;
        bool marked_in, marked_out;
    };
    // A mark needs both the place and the direction. (0, 3, 1, 2) is marked when it reads the
    // model input, and (0, 2, 3, 1) when it writes the model output; these are the opposite
    // directions from the TFLite import. (0, 3, 1, 2) at the output gets no mark. Six axes are
    // still accepted here.
    const std::vector<Case> cases = {
        {std::vector<std::int64_t>{0, 3, 1, 2}, "x", "t_out", true, false},
        {std::vector<std::int64_t>{0, 3, 1, 2}, "conv", "y", false, false},
        {std::vector<std::int64_t>{0, 2, 3, 1}, "conv", "y", false, true},
        {std::nullopt, "x", "y", false, false},
        {std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}, "conv", "t_out", false, false},
    };
    for (const Case& c : cases) {
        const auto records = Transpose::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "t", "Transpose", onnx_info(c.perm, c.input, c.output)});
        ASSERT_EQ(records.size(), 1u);
        const ValueMap& a = *records[0].attributes;
        EXPECT_EQ(records[0].name, "t");
        // A node without a permutation gets the attribute with a null value, not a missing one.
        // Inference reads that as a request to reverse the axes.
        EXPECT_EQ(a.at("dl_remapping"), c.perm ? Value(*c.perm) : Value());
        // Unlike the TFLite import, this one stores only the positional form. The named mapping is
        // derived when the shapes are inferred.
        EXPECT_FALSE(a.contains("ir_remapping"));
        EXPECT_EQ(a.at("original_transpose_input").as_bool(), c.marked_in);
        EXPECT_EQ(a.at("original_transpose_output").as_bool(), c.marked_out);
    }
    EXPECT_EQ(message_of<NotImplementedError>([&] {
                  // Seven positions are one more than the import takes. The six accepted above
                  // pass only this step: the mapping to axis names refuses more than five.
                  Transpose::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "t", "Transpose", onnx_info(std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6}, "x", "y")});
              }),
              "N-dimensional tensors not supported with N>6");
    // Without "perm" shape inference reverses the axes of the model view.
    AILayerDescription d = Transpose::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "t", "Transpose", onnx_info(std::nullopt, "x", "y")})[0];
    // Marks the layer as coming from a model transpose before it is built, since the fallback to
    // reversed axes belongs to such layers.
    d.original_layer_type = "Transpose";
    auto t = AILayerFactory::standard().create_layer(std::move(d));
    // (1, 3, 8, 4) read backwards is (4, 8, 3, 1). The batch is not kept in front, because a node
    // without a permutation reverses all axes.
    const auto r = t->compute_shapes(nullptr, {std::make_shared<AIShape>(ShapeValues{1, 3, 8, 4}, BCHW)}, std::nullopt);
    EXPECT_EQ(r.output_shapes.at(0)->get_values(), (ShapeValues{4, 8, 3, 1}));
}

// A model batch above one that the code holds in n (the D the batch of one puts behind it)
// moving among the other axes: the kernel that lets n move, its slots (ch, w, h) reading the input
// axis codes (6 for n). The positional permutation and the named mapping must agree; where they
// do not, nothing is trusted and the transpose is refused by name, as is a batch that shares n
// with a depth.
TEST(TransposeC, ABatchHeldInNMovesThroughTheKernelThatLetsNMove) {
    // D holds the model's batch behind a batch of one. The permutations below have three
    // positions, for D, H and CH, so they are one shorter than the shapes they apply to.
    const ShapeMap BDHC{A::BATCH, A::D, A::H, A::CH};
    struct Case {
        const char* what;
        std::vector<std::int64_t> perm;
        AxisMapping named;
        ShapeValues out;
        std::string rendered;  // empty: refused
    };
    // In "batch and h exchanged" H reads D, so the H slot, the third after the leading 0, holds 6,
    // and CH and W read themselves. In "batch last" CH reads D and H reads CH, so the CH slot
    // holds 6 and the H slot 1. There is no slot for n among the three: the output's D takes the
    // axis that is left.
    const std::vector<Case> cases = {
        {"batch and h exchanged", {1, 0, 2}, {{A::BATCH, A::BATCH}, {A::D, A::H}, {A::H, A::D}, {A::CH, A::CH}},
         {1, 3, 2, 4}, ".out_mapping = AI_SHAPE_INIT(6, 0, 1, 2, 6, 4, 5)"},
        {"batch last", {1, 2, 0}, {{A::BATCH, A::BATCH}, {A::D, A::H}, {A::H, A::CH}, {A::CH, A::D}}, {1, 3, 4, 2},
         ".out_mapping = AI_SHAPE_INIT(6, 0, 6, 2, 1, 4, 5)"},
        {"names that say another permutation", {1, 0, 2},
         {{A::BATCH, A::BATCH}, {A::D, A::CH}, {A::H, A::H}, {A::CH, A::D}}, {1, 3, 2, 4}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = transpose({{"dl_remapping", perm(c.perm)}, {"ir_remapping", mapping(c.named)}}, "tb");
        t->set_format("in_0", f32());
        t->set_format("out_0", f32());
        give_shapes(*t, shape({1, 2, 3, 4}, BDHC), shape(c.out, BDHC));
        if (c.rendered.empty()) {
            // The positions say D reads H while the names say D reads CH. No mapping is returned,
            // and the C check then throws NotImplementedError instead of choosing one of the two.
            EXPECT_EQ(t->kernel_mapping_moving_n(), std::nullopt);
            EXPECT_THROW(t->check_c_implementation(nullptr, nullptr), NotImplementedError);
            continue;
        }
        t->check_c_implementation(nullptr, nullptr);
        EXPECT_EQ(t->render_layer_params(CConf::object()).first, std::vector<std::string>{c.rendered});
        // The kernel's name changes with the mapping. The plain forward_transpose of the other
        // tests is used where n stays in place.
        EXPECT_EQ(t->get_c_functions().at(1), "forward_transpose_batch");
    }
    // Five axes: the batch (E) shares n with a depth (D), which the kernel cannot pull apart.
    auto shared = transpose({{"dl_remapping", perm({1, 0, 2, 3, 4})}}, "ts", std::string("Transpose"));
    const ShapeMap BEDHWC{A::BATCH, A::E, A::D, A::H, A::W, A::CH};
    give_shapes(*shared, shape({1, 2, 3, 2, 4, 5}, BEDHWC), shape({1, 3, 2, 2, 4, 5}, BEDHWC));
    // The named mapping is set to agree with the permutation, both exchanging E and D, so the
    // refusal can only come from the two axes sharing n and not from a disagreement between the
    // forms.
    shared->set_attribute("ir_remapping", mapping({{A::BATCH, A::BATCH}, {A::E, A::D}, {A::D, A::E}, {A::H, A::H},
                                                   {A::W, A::W}, {A::CH, A::CH}}));
    EXPECT_EQ(shared->kernel_mapping_moving_n(), std::nullopt);
}

}  // namespace unity_test_transpose
}  // namespace corvane
