// The Keras Lambda layer's record: it makes no layer (the model walk refuses a Lambda before any
// layer is built, tests/e2e/test_e2e_keras_import.cpp), and answers the class-level hooks.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/dl_framework.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/lambda/lambda_layer.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "unit/support/error_text.hpp"

namespace corvane {
namespace {

TEST(LambdaLayerRecord, AnswersTheClassHooksAndIsNeverReportedSupported) {
    const LayerClassInfo& r = LambdaLayer::class_record;
    EXPECT_FALSE(r.is_built());
    EXPECT_TRUE(r.reaches_base());
    EXPECT_EQ(r.supported_layers(DLFramework::KERAS), std::vector<std::string>{"Lambda"});
    EXPECT_TRUE(r.supported_layers(DLFramework::ONNX).empty());
    EXPECT_TRUE(r.lambda_operators().empty());

    OperatorDescriptor lambda("Lambda", DLFramework::KERAS);
    LambdaLayer::get_description(lambda);
    EXPECT_EQ(lambda.get_category(), "custom layer");
    EXPECT_FALSE(lambda.is_supported());
    EXPECT_EQ(LambdaLayer::get_keras_short_name(lambda), "layers.Lambda");
    EXPECT_EQ(LambdaLayer::get_keras_short_name(OperatorDescriptor("TFOpLambda", DLFramework::KERAS)), "layers.TFOpLambda");
    EXPECT_EQ(testing_support::message_of<AssertionError>(
                  [] { LambdaLayer::get_keras_short_name(OperatorDescriptor("Dense", DLFramework::KERAS)); }),
              "_get_keras_short_name to be set for Dense");
}

}  // namespace
}  // namespace corvane
