#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace {

// A layer whose kind (input, constant) and parameter names a test chooses.
class DumpLayer : public testing_support::StandInLayer {
public:
    DumpLayer(AILayerDescription d, std::vector<std::string> params, bool input, bool placeholder)
        : StandInLayer(std::move(d)), input_(input), placeholder_(placeholder) {
        // The names live in a base class member, so they are set in the body. They pair by
        // position with the records given to set_params.
        param_names = std::move(params);
    }
    std::vector<int> get_independent_formats_idx(Direction d) const override { return _all_independent_formats(d); }
    bool is_input() const override { return input_; }
    bool is_placeholder() const override { return placeholder_; }

private:
    bool input_, placeholder_;
};

using Dims = std::vector<std::int64_t>;

// Builds a DL shape whose axes follow from the number of values: {1, 10} is batch and channel, {1,
// 5, 3} adds W between them, and four values take the whole order. Other counts take a prefix of
// that order, so more than four values would read past its end.
AIShapePtr shp(Dims values) {
    ShapeMap axes;
    static const ShapeMap order{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};
    if (values.size() == 2) axes = {AIShapeMap::BATCH, AIShapeMap::CH};
    else if (values.size() == 3) axes = {AIShapeMap::BATCH, AIShapeMap::W, AIShapeMap::CH};
    else axes.assign(order.begin(), order.begin() + static_cast<long>(values.size()));
    // The axes were chosen from values.size() above, so the move of values has to come last.
    return std::make_shared<AIShape>(std::move(values), std::move(axes));
}

// The generated code's view has no batch axis.
AIShapePtr cshp(Dims values) {
    static const ShapeMap order{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};
    // Takes the axes from the back, so the channel is present for any non-empty shape: {32} is CH,
    // {8, 16} is W and CH, {4, 4, 3} is H, W and CH. More than three values would step before the
    // start of order.
    const ShapeMap axes(order.end() - static_cast<long>(values.size()), order.end());
    return std::make_shared<AIShape>(std::move(values), axes);
}

// The defaults let a test write {"src"} for a plain identity layer and spell out just the fields
// it cares about.
struct Spec {
    std::string name;
    AILayerType type = AILayerType::IDENTITY;
    std::vector<std::string> params;
    bool input = false, placeholder = false;
};

// Creates the layer without a graph, context or logger. Net::add supplies those; tests that call
// this directly want a layer standing outside a graph.
std::shared_ptr<DumpLayer> make(const Spec& s) {
    AILayerDescription d;
    d.name = s.name;
    d.layer_type = s.type;
    return make_layer<DumpLayer>(std::move(d), s.params, s.input, s.placeholder);
}

// Wraps an array as one parameter record, under the key "values". A test may add a "port" key
// afterwards, which turns the record into an operand without a name.
ValueMapPtr record(NdArray a) {
    auto r = std::make_shared<ValueMap>();
    r->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(a))));
    return r;
}

// Records the messages a layer writes.
class Capture : public Handler {
public:
    // Keeps the bare message, before formatting, so expected lines need no indentation or prefix.
    void emit(LogRecord& r) override { lines.push_back(r.msg); }
    std::vector<std::string> lines;
};

// Layers receive the addresses of ctx and logger, so a Net has to outlive the work done with its
// layers and must not be moved meanwhile.
struct Net {
    Context ctx;
    AINetwork net{"net"};
    AIGraphPtr g = net.add_graph(nullptr, "main", true);
    Logger logger{"dump_test"};
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
    Net() {
        logger.setLevel(LogLevel::DEBUG);
        // Without propagation the messages stay with this logger's own handlers, which the tests
        // read or swap.
        logger.propagate = false;
        logger.addHandler(capture);
        // The dump checks the order of predecessors under this value; RefusedLayers switches to
        // "lite" to show the same order accepted.
        ctx.set_option("generate.c_api", OptionValue("legacy"));
    }
    // The position in inputs is the new layer's input slot, and the number in an entry is the
    // producer's output port. A producer may appear more than once.
    std::shared_ptr<DumpLayer> add(const Spec& s, const std::vector<LayerOutput>& inputs = {}) {
        auto l = make(s);
        g->add_layer(l, inputs);
        l->set_context(&ctx);
        l->set_logger(&logger);
        return l;
    }
};

// Replaces all four shape lists at once, so an empty argument clears that view rather than leaving
// earlier shapes in place.
void set_io(AILayer& l, ShapeList in_dl, ShapeList in_c, ShapeList out_dl, ShapeList out_c) {
    l.set_shapes(std::move(in_dl), Direction::INPUT, Implementation::DL);
    l.set_shapes(std::move(in_c), Direction::INPUT, Implementation::C);
    l.set_shapes(std::move(out_dl), Direction::OUTPUT, Implementation::DL);
    l.set_shapes(std::move(out_c), Direction::OUTPUT, Implementation::C);
}

// Returns the exception's kind with its message, so a test checks both in one comparison, and an
// empty string when nothing is thrown. Other exception types pass through and fail the test that
// called it.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const AssertionError& e) {
        return "AssertionError: " + e.message();
    } catch (const ValueError& e) {
        return "ValueError: " + e.message();
    }
    return "";
}

// ---------------------------------------------------------------- output tensor

TEST(BuildTensorTest, ReadOnlyDynamicAlignmentTable) {
    // The numbers a and b are the first two arguments of build_tensor. In the table, a has an
    // effect for an input layer and b for a layer feeding a placeholder. A zero on a side that
    // applies makes the array non-dynamic, and for an input with a zero also read-only. With
    // input, output, a = 8 and b = 4 the array is dynamic with alignment 4; with a = 0 and b = 4
    // it is read-only and has no alignment.
    struct Case {
        bool input, output;
        std::int64_t a, b;
        bool read_only, dynamic;
        std::optional<std::int64_t> alignment;
    };
    const std::vector<Case> cases = {
        {false, false, 8, 4, false, true, std::nullopt}, {true, false, 0, 4, true, false, std::nullopt},
        {true, false, 8, 0, false, true, 8},            {false, true, 8, 0, false, false, std::nullopt},
        {false, true, 0, 4, false, true, 4},            {true, true, 0, 4, true, false, std::nullopt},
        {true, true, 8, 0, false, false, 8},            {true, true, 8, 4, false, true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "input " << c.input << " output " << c.output << " a " << c.a << " b " << c.b);
        Net n;
        auto src = n.add({"src"});
        auto l = n.add({"dense_3", AILayerType::DENSE, {}, c.input}, {{src, 0}});
        // What makes the layer an output here is its successor: is_placeholder() answers true when
        // c.output is set.
        auto succ = n.add({c.output ? "ph" : "next", AILayerType::IDENTITY, {}, false, c.output}, {{l, 0}});
        set_io(*succ, {shp({1, 4, 4, 2})}, {cshp({32})}, {}, {});
        // build_tensor refuses a layer without this format, as RefusalsCreateNothing shows.
        l->set_format("c_out_0", AIFormat::get_default_float32());
        set_io(*l, {shp({1, 8})}, {cshp({8})}, {shp({1, 4, 4, 2})}, {cshp({32})});
        // The list holds one entry for the single output port. The entry is an empty map, since
        // this test does not look at consumer shapes.
        auto out = l->build_tensor(c.a, c.b, Value(), std::vector<ViewShapes>{ViewShapes{}});
        ASSERT_EQ(out.size(), 1u);
        const AITensorPtr& t = out.at(0);
        EXPECT_EQ(t->get_name(), "dense_3_output");
        EXPECT_EQ(t->get_type(), AITensor::TYPES::ACTIVATIONS);
        const auto arrays = t->get_arrays();
        ASSERT_EQ(arrays.size(), 1u);
        const AIArray& arr = *arrays[0];
        EXPECT_EQ(arr.get_name(), "dense_3_output_array");
        auto keys = arr.get_attributes().keys();
        std::erase(keys, "allocated_elements");  // the array's own addition
        std::vector<std::string> expected{"fmt", "padded_elements", "elements", "params", "dynamic", "read_only"};
        if (c.alignment) expected.push_back("alignment");
        // The comparison includes the order of the keys, with the optional alignment last.
        EXPECT_EQ(keys, expected);
        // The count is 4 x 4 x 2 = 32 in the DL shape and 32 in the flat C shape, so both views
        // agree.
        EXPECT_EQ(arr.get_attribute("elements").as_int(), 32);
        EXPECT_TRUE(arr.get_attribute("params").is_none());
        EXPECT_EQ(arr.get_attribute("read_only").value(), Value(c.read_only));
        EXPECT_EQ(arr.get_attribute("dynamic").value(), Value(c.dynamic));
        if (c.alignment) {
            EXPECT_EQ(arr.get_attribute("alignment").as_int(), *c.alignment);
        }
    }
}

TEST(BuildTensorTest, HandsTheEdgeShapesToTheTensor) {
    Net n;
    auto src = n.add({"src"});
    auto l = n.add({"l"}, {{src, 0}});
    // One successor fed twice (ports 0 and 2), one without model-view input shapes.
    auto twice = n.add({"twice"}, {{l, 0}, {src, 0}, {l, 0}});
    // This consumer gets an empty DL input list below, which tests that a missing slot is skipped
    // rather than indexed.
    auto c_only = n.add({"c_only"}, {{l, 0}});
    l->set_format("c_out_0", AIFormat::get_default_float32());
    // The layer itself has no DL output shape, just a C one.
    set_io(*l, {shp({1, 8})}, {cshp({8})}, {}, {cshp({8})});
    twice->set_shapes({shp({1, 8}), shp({1, 8}), shp({1, 8})}, Direction::INPUT, Implementation::DL);
    twice->set_shapes({cshp({8}), cshp({8}), cshp({8})}, Direction::INPUT, Implementation::C);
    c_only->set_shapes({}, Direction::INPUT, Implementation::DL);
    c_only->set_shapes({cshp({8})}, Direction::INPUT, Implementation::C);

    auto t = l->build_tensor(0, 0, Value(), std::vector<ViewShapes>{ViewShapes{}}).at(0);
    // No model-view output shape: the producing side holds the C shape only.
    const ShapeEntry producer_entry = t->get_shapes(Direction::INPUT, Implementation::C);
    const auto* producer = std::get_if<AIShapePtr>(&producer_entry);
    ASSERT_TRUE(producer && *producer);
    EXPECT_EQ((*producer)->get_values(), (Dims{8}));
    EXPECT_FALSE(shape_entry_truthy(t->get_shapes(Direction::INPUT, Implementation::DL)));

    const auto& l_out = l->get_all_shapes().output_dl;
    // The list was empty before the call; building the tensor has given it one entry, and that
    // entry is null.
    ASSERT_EQ(l_out.size(), 1u);
    EXPECT_EQ(l_out[0], nullptr);
    const auto& ts = twice->get_all_shapes();
    EXPECT_EQ(ts.input_dl[0], nullptr);
    // Slot 1 is fed by src, not by l, so its shape has to survive.
    EXPECT_NE(ts.input_dl[1], nullptr);
    EXPECT_EQ(ts.input_dl[2], nullptr);
    EXPECT_EQ(ts.input_c[0], nullptr);
    EXPECT_EQ(ts.input_c[2], nullptr);
    // An empty list stays empty: no null entry is added for a consumer, unlike the producer's own
    // output list.
    EXPECT_TRUE(c_only->get_all_shapes().input_dl.empty());
    EXPECT_EQ(c_only->get_all_shapes().input_c[0], nullptr);
    // Other messages may be logged during the build, so just those with this beginning are kept.
    const std::vector<std::string> setting = [&] {
        std::vector<std::string> s;
        for (const auto& m : n.capture->lines)
            if (m.rfind("Setting to None", 0) == 0) s.push_back(m);
        return s;
    }();
    // Slot 0 lost its shape in both the DL and the C view, yet one message is expected for the
    // slot, not one per view.
    EXPECT_EQ(std::count(setting.begin(), setting.end(), "Setting to None shape 0 of twice"), 1);
    EXPECT_EQ(std::count(setting.begin(), setting.end(), "Setting to None shape 2 of twice"), 1);
}

TEST(BuildTensorTest, RefusalsCreateNothing) {
    Net n;
    auto l = n.add({"l"});
    set_io(*l, {}, {}, {shp({1, 8})}, {cshp({8})});
    EXPECT_THROW(l->build_tensor(0, 0, Value(), std::vector<ViewShapes>{ViewShapes{}}), AssertionError);  // no c_out_0
    l->set_format("c_out_0", AIFormat::get_default_float32());
    // The layer has one output, so a list without an entry for port 0 is an index error, whereas a
    // value that is no list at all is a type error.
    EXPECT_THROW(l->build_tensor(0, 0, Value(), std::vector<ViewShapes>{}), IndexError);
    EXPECT_THROW(l->build_tensor(0, 0, Value(), Value(3)), TypeError);
    // Leaves the DL output shape in place but removes the C one. The shapes are set afresh here,
    // so the closing check speaks for this last refusal.
    set_io(*l, {}, {}, {shp({1, 8})}, {});
    EXPECT_THROW(l->build_tensor(0, 0, Value(), std::vector<ViewShapes>{ViewShapes{}}), AssertionError);
    // A build that succeeds would have left null here, so an intact shape shows that the refusal
    // came before the hand-over.
    EXPECT_EQ(l->get_all_shapes().output_dl[0]->get_values(), (Dims{1, 8}));
}

// ---------------------------------------------------------------- consistency checks

TEST(ShapesConsistencyTest, InputAndOutputPorts) {
    // An empty params list means that the predecessor gets no records at all, and an empty error
    // means that the check must pass.
    struct Case {
        const char* what;
        ShapeList in_dl, in_c;
        bool placeholder;
        std::vector<ValueMapPtr> params;
        std::string error;
    };
    // The two records separate "one value" from "one row": a shape counting 1 element is excused
    // against 16 by the first, and refused with the second.
    const auto one = record(NdArray::from_values<float>({2.f}));
    const auto row16 = record(NdArray::zeros({1, 16}));
    // Counts are products over the axes, so {1, 4, 4, 8} and {8, 16} agree at 128 despite their
    // ranks. Differing list lengths fail as an assertion, before any products matter. A mismatch
    // passes in one case: the DL count is 1 and the predecessor is a placeholder whose record
    // holds a single value.
    const std::vector<Case> cases = {
        {"no C shapes: nothing compared", {shp({1, 5}), shp({1, 7})}, {}, false, {}, ""},
        {"lengths differ", {shp({1, 8}), shp({1, 8})}, {cshp({8})}, false, {},
         "AssertionError: The number of INPUT IR shapes and the number of C shapes are different: [" + shp({1, 8})->str() +
             ", " + shp({1, 8})->str() + "] vs. [" + cshp({8})->str() + "]"},
        {"same count, other rank", {shp({1, 4, 4, 8})}, {cshp({8, 16})}, false, {}, ""},
        {"count differs", {shp({1, 1})}, {cshp({16})}, false, {},
         "ValueError: Layer l: Shape and C Shape do not have the same number of elements for predecessor p (1 vs 16)"},
        {"scalar constant", {shp({1, 1})}, {cshp({16})}, true, {one}, ""},
        {"constant of two", {shp({1, 2})}, {cshp({16})}, true, {one},
         "ValueError: Layer l: Shape and C Shape do not have the same number of elements for predecessor p (2 vs 16)"},
        {"constant without records", {shp({1, 1})}, {cshp({16})}, true, {},
         "ValueError: Layer l: Shape and C Shape do not have the same number of elements for predecessor p (1 vs 16)"},
        {"one row of sixteen", {shp({1, 1})}, {cshp({16})}, true, {row16},
         "ValueError: Layer l: Shape and C Shape do not have the same number of elements for predecessor p (1 vs 16)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Net n;
        // The type is the same in all cases; c.placeholder changes just the answer of
        // is_placeholder().
        auto p = n.add({"p", AILayerType::PLACEHOLDER, {}, false, c.placeholder});
        if (!c.params.empty()) p->set_params(c.params);
        auto l = n.add({"l"}, {{p, 0}});
        set_io(*l, c.in_dl, c.in_c, {}, {});
        EXPECT_EQ(error_of([&] { l->_check_shapes_consistency(Direction::INPUT); }), c.error);
    }

    // Outputs: a mismatch names the first successor by name; a port without successor is
    // not compared.
    Net n;
    auto l = n.add({"l"});
    auto b = n.add({"b"}, {{l, 0}});
    auto a = n.add({"a"}, {{l, 0}});
    set_io(*l, {}, {}, {shp({1, 4}), shp({1, 3})}, {cshp({5}), cshp({9})});
    // The successors are passed as b, then a, and the message must still name a, so the result
    // does not depend on the order in which they were connected.
    EXPECT_EQ(error_of([&] { l->_check_shapes_consistency(Direction::OUTPUT, {b, a}); }),
              "ValueError: Layer l: Shape and C Shape do not have the same number of elements for successor a (4 vs 5)");
    // Port 0 now agrees at 4, while port 1 still has 3 against 9. Nothing is raised, because no
    // successor reads port 1.
    set_io(*l, {}, {}, {shp({1, 4}), shp({1, 3})}, {cshp({4}), cshp({9})});
    EXPECT_EQ(error_of([&] { l->_check_shapes_consistency(Direction::OUTPUT, {b, a}); }), "");
}

// ---------------------------------------------------------------- dump

// in -> conv (weights, bias) -> out, with shapes, formats and attributes.
struct SmallNetwork : Net {
    std::shared_ptr<DumpLayer> in, conv, out;
    SmallNetwork() {
        in = add({"input_0", AILayerType::INPUT, {}, true});
        conv = add({"conv2d_1", AILayerType::CONV_2D, {"weights", "bias"}}, {{in, 0}});
        out = add({"dense_2", AILayerType::DENSE}, {{conv, 0}});
        in->set_original_id(0);
        conv->set_original_id(1);
        out->set_original_id(2);
        // The orders rise along the chain, because the dump refuses a predecessor with a larger
        // order than its consumer.
        in->set_order(1);
        conv->set_order(2);
        out->set_order(3);
        set_io(*in, {}, {}, {shp({1, 4, 4, 3})}, {cshp({4, 4, 3})});
        set_io(*conv, {shp({1, 4, 4, 3})}, {cshp({4, 4, 3})}, {shp({1, 2, 2, 8})}, {cshp({2, 2, 8})});
        // The C input is flat: 2 x 2 x 8 = 32 elements, which satisfies the consistency check run
        // by the dump.
        set_io(*out, {shp({1, 2, 2, 8})}, {cshp({32})}, {shp({1, 10})}, {cshp({10})});
        ValueMap pad;
        pad.insert_or_assign("H", Value::list({0, 1}));
        pad.insert_or_assign("W", Value::list({0, 1}));
        conv->set_attribute("pad", Value(pad));
        // An attribute that is present but none, so the dump is tested with such a value beside
        // the pad map and a plain number.
        conv->set_attribute("dilation", Value());
        conv->set_attribute("filters", Value(8));
        // The records follow the order of the names "weights" and "bias". The 2 x 2 array has to
        // match a weight shape of that name, or the dump is refused.
        conv->set_params({record(NdArray::from_values<float>({0.5f, -1.25f, 2.f, 0.f}, {2, 2})),
                          record(NdArray::from_values<std::int32_t>({7}))});
        WeightShapes wdl;
        wdl.insert_or_assign("weights", std::make_shared<AIShape>(Dims{2, 2}, ShapeMap{AIShapeMap::CH, AIShapeMap::CH_IN}));
        wdl.insert_or_assign("bias", std::make_shared<AIShape>(Dims{1}, ShapeMap{AIShapeMap::CH}));
        conv->set_weight_shapes(wdl, Implementation::DL);
        const auto q = std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.5},
                                                  std::vector<AIZeroPoint>{AIZeroPoint(0)}, AIQuantizerType::UNIFORM);
        conv->set_format("in_0", AIFormat::get_default_float32());
        conv->set_format("out_0", q);
        conv->set_use_overlay(true, nullptr);
        out->set_attribute("units", Value(10));
    }
    std::string dump_text() {
        std::ostringstream os;
        // The handler writes into a local stream, so it must not stay attached once this method
        // returns.
        auto h = std::make_shared<StreamHandler>(&os);
        // The handler adds nothing of its own after a record, so the text is exactly what the
        // formatter gives.
        h->terminator = "";
        h->setFormatter(std::make_shared<LoggerFormatter>());
        logger.handlers() = {h};
        // The formatter keeps state outside its instances. Resetting it makes a second dump in the
        // same process start like the first, which the comparison of two dumps relies on.
        LoggerFormatter::reset();
        for (const auto& l : {in, conv, out}) l->dump();
        logger.handlers() = {capture};  // the stream ends here
        return os.str();
    }
};

TEST(LayerDumpTest, SmallNetworkMatchesGolden) {
    SmallNetwork net;
    const std::string text = net.dump_text();
    const std::string path = std::string(CORVANE_FIXTURES_DIR) + "/dump/small_network.txt";
    // With the variable set, whatever its value, the stored text is replaced first, so this run
    // compares the output with itself. The temporary stream closes at the end of the statement,
    // which flushes the file before it is opened for reading.
    if (std::getenv("CORVANE_UPDATE_GOLDEN")) std::ofstream(path) << text;
    std::ifstream f(path);
    ASSERT_TRUE(f) << path;
    std::stringstream golden;
    golden << f.rdbuf();
    EXPECT_EQ(text, golden.str());
}

TEST(LayerDumpTest, ShapesHandedToTensorsReadTheSame) {
    SmallNetwork net;
    // Set before the first dump, so both texts contain this format and differ in nothing but the
    // tensor names.
    for (const auto& l : {net.in, net.conv, net.out}) l->set_format("c_out_0", AIFormat::get_default_float32());
    std::string before = net.dump_text();
    // Each layer's output tensor carries the consumer's shapes of both views.
    auto consumer_shapes = [](const std::shared_ptr<DumpLayer>& consumer) {
        ViewShapes v;
        for (Implementation view : {Implementation::DL, Implementation::C}) {
            auto m = std::make_shared<OutputShapes>();
            // The entry is keyed by the consumer and its input slot 0. The last layer has no
            // consumer, so its map stays empty.
            if (consumer) m->set({consumer.get(), 0}, consumer->get_shapes(Direction::INPUT, view)[0]);
            v.insert_or_assign(view, ShapeEntry(m));
        }
        return v;
    };
    const std::vector<std::pair<std::shared_ptr<DumpLayer>, std::shared_ptr<DumpLayer>>> edges = {
        {net.in, net.conv}, {net.conv, net.out}, {net.out, nullptr}};
    std::vector<std::pair<std::pair<std::shared_ptr<DumpLayer>, std::shared_ptr<DumpLayer>>, AITensorPtr>> built;
    for (const auto& [producer, consumer] : edges) {
        // The consumer's shapes are read while this argument is evaluated, before build_tensor
        // sets the consumer's input entries to null.
        auto t = producer->build_tensor(0, 0, Value(), std::vector<ViewShapes>{consumer_shapes(consumer)}).at(0);
        built.push_back({{producer, consumer}, t});
    }
    for (const auto& [edge, t] : built) {
        // An edge carries its tensor between two layers; the last tensor has no reader and is
        // registered as the output of port 0.
        if (edge.second) net.g->add_tensor(edge.first, edge.second, t);
        else net.g->set_output_tensor(edge.first, 0, t);
    }
    // Confirms that the layer no longer holds the shape, so the second dump has to find it in the
    // tensor.
    EXPECT_EQ(net.conv->get_all_shapes().output_dl[0], nullptr);
    // The same text, now with the tensor of each incoming edge.
    for (const std::string line : {"(H: 4, W: 4, CH: 3)\n   Successors", "(CH: 32)\n   Successors"}) {
        const auto at = before.find(line);
        ASSERT_NE(at, std::string::npos) << line;
        // The name goes in just before the line break, so it ends the predecessor line. The second
        // character tells the two search texts apart: 'H' belongs to the shape coming from
        // input_0.
        before.insert(at + line.find('\n'), line[1] == 'H' ? " (input_0_output)" : " (conv2d_1_output)");
    }
    EXPECT_EQ(net.dump_text(), before);
}

TEST(LayerDumpTest, RefusedLayers) {
    struct Case {
        const char* what;
        std::function<void(SmallNetwork&)> edit;
        std::string error;
    };
    // Each edit is applied to a fresh network, of which conv alone is dumped. An empty error marks
    // an input that must be accepted.
    const std::vector<Case> cases = {
        {"pad as text", [](SmallNetwork& s) { s.conv->set_attribute("pad", Value("same")); }, ""},
        {"dilation map of lists", [](SmallNetwork& s) {
             ValueMap d;
             d.insert_or_assign("H", Value::list({1, 1}));
             s.conv->set_attribute("dilation", Value(d));
         }, ""},
        {"pad value not a tuple", [](SmallNetwork& s) {
             ValueMap p;
             // The key is a valid axis but the value is a bare number, which is reported
             // differently from a proper list under an unknown key.
             p.insert_or_assign("H", Value(1));
             s.conv->set_attribute("pad", Value(p));
         }, "AssertionError: Unexpected attribute: pad: {'H': 1}"},
        {"pad key not an axis", [](SmallNetwork& s) {
             ValueMap p;
             p.insert_or_assign("top", Value::list({1}));
             s.conv->set_attribute("pad", Value(p));
         }, "AssertionError: Unexpected attribute format: pad: {'top': [1]}"},
        {"predecessor later", [](SmallNetwork& s) { s.in->set_order(5); },
         "AssertionError: Order of input_0 (5) is larger than order of conv2d_1 (2)"},
        {"predecessor later, lite API", [](SmallNetwork& s) {
             // The order 5 against 2 is the one refused in the case above; here the API option
             // alone lets it through.
             s.in->set_order(5);
             s.ctx.set_option("generate.c_api", OptionValue("lite"));
         }, ""},
        {"order unset", [](SmallNetwork& s) {
             s.in->set_order(5);
             // With no order on the consumer there is nothing to compare the predecessor's 5 with.
             s.conv->set_order(std::nullopt);
         }, ""},
        {"names and records differ", [](SmallNetwork& s) { s.conv->set_params({record(NdArray::zeros({2, 2}))}); },
         "AssertionError: Wrong number of parameters in conv2d_1 of type Conv2D. Names are ['weights', 'bias'], params are 1"},
        // A constant operand folded in by input port (an Eltwise's bias operand) has no name.
        {"a constant operand by port beside the named records", [](SmallNetwork& s) {
             ValueMapPtr port = record(NdArray::zeros({1, 1, 8}));
             // Three records stand against two names. The "port" key takes this one out of the
             // count, even though it sits between the named ones.
             port->insert_or_assign("port", Value(1));
             s.conv->set_params({record(NdArray::from_values<float>({0.5f, -1.25f, 2.f, 0.f}, {2, 2})), port,
                                 record(NdArray::from_values<std::int32_t>({7}))});
         }, ""},
        {"array matches neither shape", [](SmallNetwork& s) {
             // Four zeros hold as many elements as the 2 x 2 shape, so this shows that the
             // dimensions are compared and not the counts.
             s.conv->set_params({record(NdArray::zeros({4})), record(NdArray::from_values<std::int32_t>({7}))});
         }, "AssertionError: [conv2d_1] Shape of weights is not consistent: (4,) vs. [[2, 2]]"},
        {"array matches its C shape", [](SmallNetwork& s) {
             s.conv->set_params({record(NdArray::zeros({4})), record(NdArray::from_values<std::int32_t>({7}))});
             WeightShapes wc;
             // The DL shape is still 2 x 2 and does not match; agreement with the C shape is
             // enough.
             wc.insert_or_assign("weights", std::make_shared<AIShape>(Dims{4}, ShapeMap{AIShapeMap::CH}));
             wc.insert_or_assign("bias", std::make_shared<AIShape>(Dims{1}, ShapeMap{AIShapeMap::CH}));
             s.conv->set_weight_shapes(wc, Implementation::C);
         }, ""},
        {"a scalar of a shape of no axis", [](SmallNetwork& s) {
             s.conv->set_params({record(NdArray::from_values<float>({1.5f}, {})), record(NdArray::from_values<std::int32_t>({7}))});
             // Starts from the shapes already set, so the bias keeps its entry and just the
             // weights change.
             WeightShapes wdl = s.conv->get_weight_shapes(Implementation::DL);
             wdl.insert_or_assign("weights", std::make_shared<AIShape>());
             s.conv->set_weight_shapes(wdl, Implementation::DL);
         }, ""},
        {"a shape of no axis admits only a scalar", [](SmallNetwork& s) {
             s.conv->set_params({record(NdArray::zeros({4})), record(NdArray::from_values<std::int32_t>({7}))});
             WeightShapes wdl = s.conv->get_weight_shapes(Implementation::DL);
             // A shape without axes is not a wildcard: it matches an array of rank zero, and the
             // four-element array is refused.
             wdl.insert_or_assign("weights", std::make_shared<AIShape>());
             s.conv->set_weight_shapes(wdl, Implementation::DL);
         }, "AssertionError: [conv2d_1] Shape of weights is not consistent: (4,) vs. [[]]"},
        {"input counts differ", [](SmallNetwork& s) {
             // 4 x 4 x 3 = 48 in the DL view against 4 x 4 x 4 = 64 here.
             s.conv->set_shapes({cshp({4, 4, 4})}, Direction::INPUT, Implementation::C);
         }, "ValueError: Layer conv2d_1: Shape and C Shape do not have the same number of elements for predecessor input_0 (48 vs 64)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SmallNetwork s;
        c.edit(s);
        EXPECT_EQ(error_of([&] { s.conv->dump(); }), c.error);
    }
    {
        // The operand is listed by its port, the named records as before.
        SmallNetwork s;
        ValueMapPtr port = record(NdArray::zeros({1, 1, 8}));
        // The layer "dense_2" declares no parameter names, so a lone record with a port passes the
        // count check.
        port->insert_or_assign("port", Value(0));
        s.out->set_params({port});
        s.out->dump();
        const auto& lines = s.capture->lines;
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Constant operand at port 0: (1, 1, 8)"), lines.end());
    }
    // This layer has neither graph nor context; the message shows that the graph is checked first.
    auto lone = make({"lone"});
    EXPECT_EQ(error_of([&] { lone->dump(); }), "AssertionError: Graph not set for lone");
    SmallNetwork s;
    s.conv->set_context(nullptr);
    EXPECT_EQ(error_of([&] { s.conv->dump(); }), "AssertionError: Context not set for conv2d_1");
    // The refusal has to come before the first message, so that no half-written block reaches the
    // log.
    EXPECT_TRUE(s.capture->lines.empty());
}

TEST(LayerDumpTest, NeighbourLinesAndOptionalBlocks) {
    Net n;
    auto p = n.add({"p"});
    auto l = n.add({"l"}, {{p, 0}});
    // The arguments end with the output port 1 and the input slot 2. Slot 2 is connected before
    // slot 1, so the sorted listing below cannot come from insertion order.
    n.g->add_edge(p, l, 1, 2);  // a second edge from p, into slot 2
    n.g->add_edge(p, l, 0, 1);
    // Connected before a, while the dump is expected to list a first.
    auto b = n.add({"b"}, {{l, 0}});
    auto a = n.add({"a"}, {{l, 0}});
    // No C shapes are given, so the consistency check has nothing to compare. The second output
    // shape has no reader and appears in the output line but not among the successors.
    set_io(*l, {shp({1, 1}), shp({1, 2}), shp({1, 3})}, {}, {shp({1, 4}), shp({1, 5})}, {});
    // An order of 0 prints as N/A, while an original ID of 0 prints as 0.
    l->set_order(0);
    l->set_original_id(0);
    l->dump();
    const std::vector<std::string> expected = {
        "-->Layer l (Identity)",
        "ID 0 - order N/A",
        "-->Predecessors",
        "0: p(0) - Shape: " + shp({1, 1})->str(),
        "1: p(0) - Shape: " + shp({1, 2})->str(),
        "2: p(1) - Shape: " + shp({1, 3})->str(),
        "<--",
        "-->Successors",
        "0: a - Shape: " + shp({1, 4})->str(),
        "0: b - Shape: " + shp({1, 4})->str(),
        "<--",
        "Output shape: [" + shp({1, 4})->str() + ", " + shp({1, 5})->str() + "]",
        "Optimized: []",
        "<--",
    };
    // Compares the full list, so a heading written for an absent block, such as formats or
    // attributes, would fail here.
    EXPECT_EQ(n.capture->lines, expected);
}

TEST(LayerDumpTest, WrappedLayerBlock) {
    Net n;
    auto td = n.add({"td", AILayerType::TIME_DISTRIBUTED});
    // The wrapped layer is in no graph. It is still dumped as part of its wrapper, although a
    // graphless layer is refused when dumped by itself.
    auto inner = make({"inner", AILayerType::DENSE});
    inner->set_original_id(9);
    inner->set_shapes({shp({1, 4})}, Direction::INPUT);
    inner->set_format("out_0", AIFormat::get_default_float32());
    td->set_wrapped_layer(inner);
    td->dump();
    const std::vector<std::string> expected = {
        "-->Wrapped Layer inner (Dense)",
        "ID 9 - order N/A",
        "Input shape: [" + shp({1, 4})->str() + "]",
        "Output shape: N/A",
        "is_wrapped: True",
        "-->Formats",
        "out_0: " + AIFormat::get_default_float32()->str(),
        "<--",
        "<--",
    };
    // The block has nine lines and the wrapper's own closing arrow follows it, so the range starts
    // ten from the end and stops one short. The size check keeps that arithmetic inside the list.
    ASSERT_GE(n.capture->lines.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(n.capture->lines.end() - 10, n.capture->lines.end() - 1), expected);
    EXPECT_EQ(n.capture->lines.back(), "<--");
}

// ---------------------------------------------------------------- short names

TEST(ShortNameTest, FrameworkDecides) {
    // ONNX and TFLITE names come back as given, capitals included, while a KERAS descriptor is
    // refused.
    EXPECT_EQ(AILayer::get_short_name(OperatorDescriptor("Gather", DLFramework::ONNX)), "Gather");
    EXPECT_EQ(AILayer::get_short_name(OperatorDescriptor("GATHER", DLFramework::TFLITE)), "GATHER");
    EXPECT_EQ(error_of([] { AILayer::get_short_name(OperatorDescriptor("Conv2D", DLFramework::KERAS)); }),
              "AssertionError: _get_keras_short_name to be implemented for layer supporting Conv2D");
}

}  // namespace
}  // namespace corvane
