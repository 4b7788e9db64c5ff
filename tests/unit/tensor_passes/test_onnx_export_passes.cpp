// The passes around the ONNX export that are not layer rewrites: the W-axis check at the head
// of the list, and the constants folded into their readers.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "passes/middleend/tensors/add_w_dimension.hpp"
#include "passes/middleend/tensors/onnx_shape_mapper.hpp"
#include "utilities/nd_array.hpp"
#include "unit/support/error_text.hpp"
#include "unit/tensor_passes/tensor_fixture.hpp"

namespace unity_test_onnx_export_passes {

using namespace corvane;
using namespace corvane::testing_support;
using A = AIShapeMap;

namespace {

// A layer that takes a W axis, as convolutions and pools do.
class Widenable : public StandInLayer {
public:
    using StandInLayer::StandInLayer;
    bool can_w_be_added() const override { return true; }
};

AIPassOutcome run_export_pass(PassRun& run) {
    AddWDimension pass;
    pass.initialize(run.ir);
    EXPECT_TRUE(pass.has_to_be_executed());
    return pass.exec();
}

}  // namespace

TEST(AddWDimension, TwoSpatialAxesNeedNothingAndOneStopsByName) {
    {
        PassRun run;
        ShapedNet net(run);
        auto in = net.add("in", AILayerType::INPUT, {}, shape({1, 8, 8, 3}, {A::BATCH, A::H, A::W, A::CH}));
        net.add(make_layer<Widenable>("conv", AILayerType::CONV_2D), {{in, 0}},
                shape({1, 8, 8, 3}, {A::BATCH, A::H, A::W, A::CH}), f32());
        EXPECT_EQ(run_export_pass(run), AIPassOutcome::UNCHANGED);
    }
    PassRun run;
    ShapedNet net(run);
    auto in = net.add("in", AILayerType::INPUT, {}, shape({1, 8, 3}, {A::BATCH, A::H, A::CH}));
    // A one-dimensional layer that cannot take the axis is not this pass's concern.
    net.add("other", AILayerType::ELTWISE, {{in, 0}}, shape({1, 8, 3}, {A::BATCH, A::H, A::CH}));
    net.add(make_layer<Widenable>("conv1d", AILayerType::CONV_2D), {{in, 0}}, shape({1, 8, 3}, {A::BATCH, A::H, A::CH}),
            f32());
    EXPECT_EQ(message_of<NotImplementedError>([&] { run_export_pass(run); }),
              "pass AddWDimension: the W axis of the one-dimensional layer conv1d (AILayer)");
}

// The layout layers a dense layer puts around itself get their channel positions in the shape
// mapping's record, the one at the graph output also its output position.
TEST(OnnxShapeMapper, LayoutLayersOfADenseLayerEnterTheRecord) {
    PassRun run;
    ShapedNet net(run);
    const ShapeMap bhwc{A::BATCH, A::H, A::W, A::CH};
    auto in = net.add("in", AILayerType::INPUT, {}, shape({1, 8, 8, 16}, bhwc));
    AILayerDescription d;
    d.name = "fc";
    d.layer_type = AILayerType::DENSE;
    d.attributes = std::make_shared<ValueMap>(ValueMap{{"num_units", Value(32)}, {"use_bias", Value(false)}});
    d.formats.insert_or_assign("weights", f32());
    auto w = std::make_shared<ValueMap>();
    w->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::zeros({32, 16}))));
    d.params.emplace_back(w);
    d.shapes.weight_dl.insert_or_assign("weights", shape({32, 16}, {A::CH, A::CH_IN}));
    AILayerPtr fc = AILayerFactory::standard().create_layer(std::move(d));
    WeightShapes ws = fc->get_weight_shapes(Implementation::DL);
    net.add(fc, {{in, 0}}, shape({1, 8, 8, 32}, bhwc), f32());
    fc->set_shapes(ShapeList{shape({1, 8, 8, 16}, bhwc)}, Direction::INPUT);
    fc->set_weight_shapes(ws, Implementation::DL);
    net.graph->set_output_layers(std::vector<LayerOutput>{{fc, 0}});

    OnnxShapeMapper pass;
    pass.initialize(run.ir);
    EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);
    EXPECT_EQ(net.names(), (std::vector<std::string>{"in", "reshape_before_dense_0", "fc", "reshape_after_dense_1"}));
    const auto& record = run.ir.get_onnx_exporter_info().at("is_onnx_ch_last_layers");
    EXPECT_EQ(record.at("reshape_before_dense_0"), true);
    EXPECT_EQ(record.at("reshape_after_dense_1"), true);
    EXPECT_EQ(record.at("in_out_ch_pos").at("reshape_after_dense_1"), "chlast");
}

}  // namespace unity_test_onnx_export_passes
