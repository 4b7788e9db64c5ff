// The support-vector classifier's C side and counts: the scratch it asks for covers what the
// kernel uses for every class count (the kernel stops BAD_PARAMS on less), the kernel enumerator
// and scalar fields it renders whatever the kernel name's letter case, and the multiply-
// accumulate count of each kernel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layers/svc/svc.hpp"
#include "utilities/nd_array.hpp"

using namespace corvane;

namespace {

// Gives a flat list of n equal reals. The expectations below rest on list lengths, kernel names
// and kernel parameters, so the repeated value itself is never checked.
Value reals(std::size_t n, double v = 0.5) { return Value(ValueList(n, Value(v))); }

// A classifier of `classes` classes, `per_class` support vectors each, over `features` features.
std::shared_ptr<SVC> make_svc(std::int64_t classes, std::int64_t per_class, std::int64_t features,
                              const std::string& kernel = "RBF", std::vector<double> params = {0.5, 0.0, 3.0},
                              bool proba = false) {
    // The list lengths follow from the class count: 3 classes of 2 vectors give 6 support vectors
    // and 3 * 2 / 2 = 3 class pairs.
    const auto vectors = static_cast<std::size_t>(classes * per_class);
    const auto pairs = static_cast<std::size_t>(classes * (classes - 1) / 2);
    ValueMap a;
    a.insert_or_assign("kernel_type", Value(kernel));
    a.insert_or_assign("kernel_params", Value(ValueList(params.begin(), params.end())));
    a.insert_or_assign("support_vectors", reals(vectors * static_cast<std::size_t>(features)));
    a.insert_or_assign("vectors_per_class", Value(ValueList(static_cast<std::size_t>(classes), Value(per_class))));
    // Each support vector carries one coefficient per opposing class, so 3 classes with 6 vectors
    // need 6 * 2 = 12 values, while rho below holds one value per class pair.
    a.insert_or_assign("coefficients", reals(vectors * static_cast<std::size_t>(classes - 1)));
    a.insert_or_assign("rho", reals(pairs));
    ValueList labels;
    for (std::int64_t c = 0; c < classes; ++c) labels.emplace_back(c);
    a.insert_or_assign("classlabels_ints", Value(labels));
    // Without proba the two attributes are left out altogether rather than set empty, and the
    // tests expect .proba_support and the parameter list to follow their presence.
    if (proba) {
        a.insert_or_assign("prob_a", reals(pairs));
        a.insert_or_assign("prob_b", reals(pairs));
    }
    AILayerDescription d;
    d.name = "svc";
    d.layer_type = AILayerType::SVC;
    d.original_layer_type = "SVMClassifier";
    d.attributes = std::make_shared<ValueMap>(std::move(a));
    d.formats.insert_or_assign("in_0", AIFormat::get_default_float32());
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    d.formats.insert_or_assign("out_1", AIFormat::get_default_float32());
    // The cast yields null if the factory builds some other layer type for this description, so
    // the calls below depend on layer_type being SVC.
    auto layer = std::dynamic_pointer_cast<SVC>(AILayerFactory::standard().create_layer(std::move(d)));
    const AIShapePtr in = std::make_shared<AIShape>(ShapeValues{1, features}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH});
    // The output shapes come from the layer's own rule and are then stored, so a caller gets a
    // layer that can render scratch, parameters and complexity without a graph.
    const auto shapes = layer->compute_shapes(nullptr, {in}, std::nullopt);
    layer->set_shapes({in}, Direction::INPUT, Implementation::DL);
    layer->set_shapes(shapes.output_shapes, Direction::OUTPUT, Implementation::DL);
    return layer;
}

}  // namespace

// The kernel's scratch: kernel values (one per support vector), pair scores, votes, the coupling
// matrix and its product.
TEST(Svc, ScratchCoversTheKernelsBuffersForEveryClassCount) {
    // The sweep starts at 2, the smallest count that has a class pair. Both terms that grow with
    // the square of the class count and the term that grows with the vectors get to dominate: 16
    // classes of 1 vector need 424 values, of which only 16 are kernel values.
    for (std::int64_t classes = 2; classes <= 16; ++classes)
        for (std::int64_t per_class : {1, 5})
            for (std::int64_t features : {1, 4}) {
                SCOPED_TRACE(testing::Message() << classes << " classes, " << per_class << " vectors each, "
                                                << features << " features");
                auto l = make_svc(classes, per_class, features);
                const auto scratch = l->render_scratch(nullptr, nullptr, nullptr);
                // Stops the test here on a wrong count, since the lines below index the first
                // entry.
                ASSERT_EQ(scratch.size(), 1u);
                EXPECT_TRUE(scratch[0].format->is_float());
                // The sum in the order of the buffers named above. For 2 classes of 1 vector it is
                // 2 + 1 + 2 + 4 + 2 = 11, and for 16 classes of 5 vectors 80 + 120 + 16 + 256 + 16
                // = 488. The feature count has no part in it.
                const std::int64_t need = classes * per_class + classes * (classes - 1) / 2 + classes +
                                          classes * classes + classes;
                // A lower bound, not an equality: the layer may ask for more than the kernel uses,
                // but never for less.
                EXPECT_GE(scratch[0].shape->get_value(AIShapeMap::CH), need);
            }
}

TEST(Svc, RendersTheKernelEnumeratorAndFieldsWhateverTheLetterCase) {
    struct Case {
        std::string kernel;
        bool proba;
        std::vector<std::string> want;
    };
    // The three kernel parameters map by position to gamma, coef0 and degree, and are rendered for
    // the linear kernel too. "Poly" shows that the enumerator is looked up rather than made by
    // upper-casing the name, since it ends in POLYNOMIAL.
    const std::vector<Case> cases = {
        {"RBF", false, {".kernel_type = AI_SVC_KERNEL_RBF", ".gamma = 0.5", ".coef0 = 0.0", ".degree = 3.0",
                        ".proba_support = 0", ".has_classlabels_int = 1"}},
        {"rbf", true, {".kernel_type = AI_SVC_KERNEL_RBF", ".gamma = 0.5", ".coef0 = 0.0", ".degree = 3.0",
                       ".proba_support = 1", ".has_classlabels_int = 1"}},
        {"Poly", false, {".kernel_type = AI_SVC_KERNEL_POLYNOMIAL", ".gamma = 0.5", ".coef0 = 0.0", ".degree = 3.0",
                         ".proba_support = 0", ".has_classlabels_int = 1"}},
        {"linear", false, {".kernel_type = AI_SVC_KERNEL_LINEAR", ".gamma = 0.5", ".coef0 = 0.0", ".degree = 3.0",
                           ".proba_support = 0", ".has_classlabels_int = 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kernel);
        auto l = make_svc(3, 2, 4, c.kernel, {0.5, 0.0, 3.0}, c.proba);
        l->make_parameters();
        // Compares the whole list, so a missing, extra or reordered field fails as well as a wrong
        // value.
        EXPECT_EQ(l->render_layer_params(CConf::object()).first, c.want);
        // The parameters the kernel reads, in its order.
        std::vector<std::string> names = {"coefficients", "support_vectors", "rho", "classlabels_ints",
                                          "vectors_per_class"};
        // The probability arrays come last, which leaves the first five at the same positions with
        // or without them.
        if (c.proba) names.insert(names.end(), {"prob_a", "prob_b"});
        EXPECT_EQ(l->get_param_names(), names);
        EXPECT_EQ(l->get_params().size(), names.size());
    }
}

TEST(Svc, ComplexityPerKernel) {
    struct Case {
        std::string kernel;
        std::vector<double> params;
        // The expected counts are the support-vector values times a factor for the kernel: 12 * 1
        // for linear, 12 * 10 for RBF and sigmoid, and 12 * 3 for a polynomial of degree 3.
        std::int64_t per_class, features, macc;
    };
    // 2 classes of 2 vectors over 3 features: 12 support-vector values.
    const std::vector<Case> cases = {
        {"LINEAR", {0.0, 0.0, 0.0}, 2, 3, 12}, {"rbf", {0.5, 0.0, 3.0}, 2, 3, 120},
        {"SIGMOID", {0.5, 1.0, 0.0}, 2, 3, 120}, {"POLY", {0.1, 0.0, 3.0}, 2, 3, 36},
        {"POLY", {0.1, 0.0, 2.5}, 1, 3, 15},  // 6 values x 2.5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kernel);
        auto l = make_svc(2, c.per_class, c.features, c.kernel, c.params);
        const auto m = l->_get_complexity({}, {});
        // Both assertions guard the access that follows them: the optional must hold a map, and
        // the map must hold the key, before the count is read.
        ASSERT_TRUE(m.has_value());
        ASSERT_TRUE(m->contains(std::string(labels::N_MACC)));
        EXPECT_EQ(m->at(std::string(labels::N_MACC)).as_int(), c.macc);
    }
}
