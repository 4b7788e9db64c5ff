// Reshape's generated-code side: formats, kernel, parameters, buffer overlay and the batch of one.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "unit/support/formats.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "unit/support/rt_host_build.hpp"

namespace unity_test_reshape_c {

using namespace corvane;
using testing_support::message_of;

namespace {

using namespace testing_support::formats;
// Calls with default arguments give equal formats, which the overlay cases below use as matching
// input and output.
AIFormatPtr qs8(double scale = 0.5, std::int64_t zero = 0) { return q(AIFormatType::SIGNED, 8, scale, zero); }

AIShapePtr shape(ShapeValues v, ShapeMap m) { return std::make_shared<AIShape>(std::move(v), std::move(m)); }

// Goes through the standard factory, so the target reaches the layer as the "shape" attribute, a
// list of integer values. The cast back to Reshape fails with an exception if the factory hands
// out another type, so callers never get a null layer.
std::shared_ptr<Reshape> reshape(std::vector<std::int64_t> target, const std::string& name = "r") {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::RESHAPE;
    d.attributes = std::make_shared<ValueMap>();
    ValueList dims;
    for (auto v : target) dims.emplace_back(v);
    d.attributes->insert_or_assign("shape", Value(std::move(dims)));
    auto l = std::dynamic_pointer_cast<Reshape>(AILayerFactory::standard().create_layer(std::move(d)));
    if (!l) throw std::runtime_error("not a Reshape");
    return l;
}

// Brings a layer to the state the C-side tests need, and the order matters: formats and input
// shape first, then the output shape derived from them by compute_shapes, and last
// check_c_implementation, after which the "c_in_0" and "c_out_0" formats can be read. The input
// (1, 2, 3, 4) holds 24 elements, as many as the target (1, 24).
std::shared_ptr<Reshape> checked(const AIFormatPtr& in, const AIFormatPtr& out) {
    auto l = reshape({1, 24});
    l->set_format("in_0", in);
    l->set_format("out_0", out);
    auto s = shape({1, 2, 3, 4}, {AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
    l->set_shapes({s}, Direction::INPUT);
    l->set_shapes(l->compute_shapes(nullptr, {s}, std::nullopt).output_shapes, Direction::OUTPUT);
    l->check_c_implementation(nullptr, nullptr);
    return l;
}

}  // namespace

TEST(ReshapeC, FormatsKernelAndNoParameters) {
    struct Case {
        std::string what;
        AIFormatPtr in, out;
        bool kept;  // else both sides run in float
    };
    // Equal formats are not enough to be kept: the 4-bit case has the same format on both sides
    // and still goes to float. With two scales the same byte means two values: a stored 10 with
    // zero point 3 is (10 - 3) * 0.5 = 3.5 on the input but (10 - 3) * 0.25 = 1.75 on the output.
    const std::vector<Case> cases = {
        {"float", f32(), f32(), true},
        {"int8, one format", qs8(0.5, 3), qs8(0.5, 3), true},
        {"int16", q(AIFormatType::SIGNED, 16, 0.25, 0), q(AIFormatType::SIGNED, 16, 0.25, 0), true},
        // A copy cannot rescale: two different int8 formats go to float.
        {"int8, two scales", qs8(0.5, 3), qs8(0.25, 3), false},
        {"4-bit", q(AIFormatType::SIGNED, 4, 0.5, 0), q(AIFormatType::SIGNED, 4, 0.5, 0), false},
    };
    for (const auto& c : cases) {
        auto l = checked(c.in, c.out);
        if (c.kept) {
            EXPECT_EQ(*l->get_format("c_in_0"), *c.in) << c.what;
            EXPECT_EQ(*l->get_format("c_out_0"), *c.out) << c.what;
        } else {
            EXPECT_TRUE(l->get_format("c_in_0")->is_float()) << c.what;
            EXPECT_TRUE(l->get_format("c_out_0")->is_float()) << c.what;
        }
        // The first entry ends the name of the C layer struct and the second is the function to
        // call; the rendered-layer test at the end builds its program from these two.
        EXPECT_EQ(l->get_c_functions(), (std::vector<std::string>{"reshape", "forward_reshape", "reshape", ""}))
            << c.what;
        EXPECT_TRUE(l->render_layer_params({}).first.empty()) << c.what;
        ASSERT_EQ(l->get_shapes(Direction::OUTPUT, Implementation::C).size(), 1u) << c.what;
        EXPECT_EQ(l->get_shapes(Direction::OUTPUT, Implementation::C)[0]->get_sample_size(), 24) << c.what;
    }
    // Formats set by hand past the check: a copy that would have to convert is refused.
    auto l = checked(qs8(0.5, 3), qs8(0.5, 3));
    // Only the C output format changes, after the check has settled both sides, so get_c_functions
    // has to compare the two formats itself.
    l->set_format("c_out_0", qs8(0.25, 3));
    EXPECT_EQ(message_of<AssertionError>([&] { l->get_c_functions(); }),
              "Reshape r: a copy cannot convert " + qs8(0.5, 3)->str() + " to " + qs8(0.25, 3)->str());
}

namespace {

// producer -> reshape -> consumer, with the reshape's input and output arrays.
struct OverlayGraph {
    AINetwork net{"net"};
    // Borrowed from the pointer add_graph returns; the graph belongs with net, so the pointer must
    // not be used after this object is gone.
    AIGraph* g = nullptr;
    std::shared_ptr<Reshape> layer = reshape({1, 24});
    AIArrayPtr input, output;

    // Makes a one-array activation tensor in the graph and hands the array back through made, so a
    // test can inspect it later. It needs g, so the constructor adds the graph first. Padded and
    // plain element counts are equal, which leaves the byte size to depend on the format and the
    // count alone.
    AITensorPtr tensor(const std::string& name, const AIFormatPtr& fmt, std::int64_t elements, bool dynamic,
                       AIArrayPtr* made) {
        TensorShapes shapes;
        ViewShapes views;
        views.insert_or_assign(Implementation::C, shape({elements}, {AIShapeMap::CH}));
        shapes.insert_or_assign(Direction::INPUT, views);
        auto t = g->create_tensor(name, shapes, AITensor::TYPES::ACTIVATIONS);
        ArrayAttributes attrs;
        attrs.insert_or_assign("fmt", ArrayAttr(fmt));
        attrs.insert_or_assign("elements", ArrayAttr(elements));
        attrs.insert_or_assign("padded_elements", ArrayAttr(elements));
        attrs.insert_or_assign("dynamic", ArrayAttr(dynamic));
        *made = t->create_array(name, std::move(attrs));
        t->add_array(*made);
        return t;
    }
    // The dynamic flag applies to the input array only; the output array is always dynamic. The
    // layers are linked before the tensors are placed between them.
    OverlayGraph(const AIFormatPtr& in_fmt, const AIFormatPtr& out_fmt, bool dynamic, std::int64_t out_elements = 24) {
        g = net.add_graph(nullptr, "main", true).get();
        auto p = testing_support::stand_in("p");
        auto n = testing_support::stand_in("n");
        g->add_layer(p);
        g->add_layer(layer, {{p, 0}});
        g->add_layer(n, {{layer, 0}});
        g->add_tensor(p, layer, tensor("x", in_fmt, 24, dynamic, &input));
        g->add_tensor(layer, n, tensor("y", out_fmt, out_elements, true, &output));
    }
};

}  // namespace

TEST(ReshapeC, OutputTakesTheInputBufferWhenItHoldsTheSameBytes) {
    struct Case {
        std::string what;
        AIFormatPtr in, out;
        bool dynamic;
        std::int64_t out_elements;
        bool overlaid;
    };
    // An overlay needs a dynamic input and equal byte sizes. 24 int8 elements take 24 bytes while
    // 24 floats take 96, and 12 int8 outputs take 12 bytes against 24, so neither of those pairs
    // shares a buffer.
    const std::vector<Case> cases = {
        {"int8 activation", qs8(), qs8(), true, 24, true},
        {"float activation", f32(), f32(), true, 24, true},
        {"input is a constant", qs8(), qs8(), false, 24, false},
        {"different byte sizes", qs8(), f32(), true, 24, false},
        {"fewer output elements", qs8(), qs8(), true, 12, false},
    };
    for (const auto& c : cases) {
        OverlayGraph og(c.in, c.out, c.dynamic, c.out_elements);
        og.layer->add_overlay_info(og.g, nullptr, nullptr);
        const auto overlays = og.output->get_overlays();
        ASSERT_EQ(overlays.size(), c.overlaid ? 1u : 0u) << c.what;
        if (c.overlaid) {
            // The array was created under the name "x"; the overlay refers to it as "x_array".
            EXPECT_EQ(overlays[0].depends_on(), "x_array") << c.what;
            EXPECT_EQ(overlays[0].margin(), 0) << c.what;
        }
    }
    // A wrapped layer leaves the record to its wrapper.
    OverlayGraph wrapped(qs8(), qs8(), true);
    // The third argument is the wrapper; any non-null layer will do here, so the layer stands in
    // for its own wrapper.
    wrapped.layer->add_overlay_info(wrapped.g, nullptr, wrapped.layer.get());
    EXPECT_TRUE(wrapped.output->get_overlays().empty());
}

TEST(ReshapeC, BatchOfOneExtendsTheTarget) {
    // (4, 6) without a batch axis -> (2, 12): both gain the batch, and so does the target.
    auto l = reshape({2, 12});
    l->set_shapes({shape({4, 6}, {AIShapeMap::H, AIShapeMap::CH})}, Direction::INPUT, Implementation::DL);
    l->set_shapes({shape({2, 12}, {AIShapeMap::H, AIShapeMap::CH})}, Direction::OUTPUT, Implementation::DL);
    EXPECT_TRUE(l->_optimize_add_batch_one());
    EXPECT_EQ(l->get_shapes(Direction::OUTPUT, Implementation::DL)[0]->get_values(), (ShapeValues{1, 2, 12}));
    EXPECT_EQ(l->target_shape().get_values(), (ShapeValues{1, 2, 12}));
    // The shapes then agree with the target.
    const auto out = l->compute_shapes(nullptr, l->get_shapes(Direction::INPUT, Implementation::DL), std::nullopt);
    // Recomputing from the extended input must give the stored output shape again, which shows
    // that the input, output and target changed together.
    EXPECT_EQ(out.output_shapes[0]->get_values(), (ShapeValues{1, 2, 12}));

    // A target that carries the batch already is left as it is.
    auto b = reshape({1, 24});
    b->set_shapes({shape({1, 4, 6}, {AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::CH})}, Direction::INPUT,
                  Implementation::DL);
    b->set_shapes({shape({1, 24}, {AIShapeMap::BATCH, AIShapeMap::CH})}, Direction::OUTPUT, Implementation::DL);
    b->_optimize_add_batch_one();
    EXPECT_EQ(b->target_shape().get_values(), (ShapeValues{1, 24}));
}

namespace {

using testing_support::run_shell;

}  // namespace

// The rendered kernel, compiled with the run-time library: a copy between two buffers, and
// nothing moved (the bytes left as they are) when the output overlays the input.
TEST(ReshapeC, RenderedLayerCopiesOrLeavesTheSharedBuffer) {
    if (!std::filesystem::exists("/usr/bin/cc")) GTEST_SKIP() << "no cc";
    auto l = checked(qs8(0.5, 3), qs8(0.5, 3));
    const auto functions = l->get_c_functions();
    ASSERT_TRUE(l->render_layer_params({}).first.empty());
    // The process id in the folder name keeps test runs going on at the same time apart.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("reshape_c_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The program fills a with -12 to 11 and runs the kernel once from a to b and once with a as
    // both input and output. C does not fix the order of the two calls, but the result is the same
    // either way. The layer struct is zeroed and gets only its tensors, as there are no parameters
    // to render.
    std::ofstream(dir / "main.c") << "#include <stdio.h>\n#include \"ai_kernels.h\"\n"
                                  << "static ai_i8 a[24], b[24];\n"
                                  << "static int call(ai_i8* in, ai_i8* out) {\n"
                                  << "  ai_tensor ti = {0}, to = {0};\n"
                                  << "  ti.data = in; ti.format = LISIDUL_FORMAT_S8; ti.n = 1; ti.h = 2; ti.w = 3; ti.ch = 4;\n"
                                  << "  to = ti; to.data = out; to.h = 1; to.w = 1; to.ch = 24;\n"
                                  << "  ai_tensor* ins[1] = {&ti};\n  ai_tensor* outs[1] = {&to};\n"
                                  << "  ai_layer_" << functions[0] << " l = {0};\n"
                                  << "  l.in = ins; l.n_in = 1; l.out = outs; l.n_out = 1;\n"
                                  << "  " << functions[1] << "((ai_layer*)&l);\n  return (int)l.status;\n}\n"
                                  << "int main(void) {\n  int i, s;\n  for (i = 0; i < 24; ++i) a[i] = (ai_i8)(i - 12);\n"
                                  << "  s = call(a, b) + call(a, a);\n"
                                  << "  for (i = 0; i < 24; ++i) printf(\"%d,%d \", a[i], b[i]);\n  return s;\n}\n";
    const std::string built = testing_support::build_with_runtime(dir / "main.c", dir / "reshape");
    // The build helper reports failure through its text; rfind with position 0 matches "failed"
    // only at the very start.
    ASSERT_EQ(built.rfind("failed", 0), std::string::npos) << built;
    const std::string got = run_shell("'" + (dir / "reshape").string() + "'");
    std::filesystem::remove_all(dir);
    std::string want;
    // Each pair is a[i],b[i]. As b starts out zeroed, a missing copy would print "-12,0" first
    // instead of "-12,-12", and a shared buffer that was disturbed would show in the first number.
    // The trailing space matches the printf format.
    for (int i = 0; i < 24; ++i) want += std::to_string(i - 12) + "," + std::to_string(i - 12) + " ";
    EXPECT_EQ(got, want);
}

}  // namespace unity_test_reshape_c
