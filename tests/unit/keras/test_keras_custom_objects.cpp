// The Keras custom objects the layer classes register, and the import of a user's custom layer
// that the custom-layer description declares equivalent to a TensorFlow operation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/exceptions.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "unit/keras/keras_test_support.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/python_script.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing_support::message_of;
using corvane::testing_support::python_script;

namespace {

fs::path custom_scratch(const std::string& tag) {
    const fs::path d = fs::temp_directory_path() / ("corvane_custom_objects_" + tag + "_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// A registry that has read `json` as the user's custom-layer description.
void read_description(CustomLayersInformation& info, const fs::path& dir, const std::string& json) {
    const fs::path p = dir / "custom.json";
    std::ofstream(p) << json;
    info.initialize(p.string(), AILayerFactory::standard().get_supported_tf_custom_layer(false));
}

std::map<std::string, std::string> bound(const CustomLayersInformation& info) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : info.get_keras_custom_objects()) out[k] = v.str();
    return out;
}

const char* kDescription = R"({
    "MyAbs": {"op": "tf.math.abs"},
    "MyExp": {"layer": "tf.math.exp"},
    "Both": {"op": "tf.math.abs", "layer": "tf.math.exp"},
    "Pow1": {"op": "tf.math.pow"},
    "Pow2": {"op": "tf.math.pow"},
    "Recip": {"op": "tf.reciprocal"}
})";

}  // namespace

TEST(KerasCustomObjects, Keras3RegistersTheOperationClassesOnly) {
    const fs::path d = custom_scratch("k3");
    CustomLayersInformation info;
    read_description(info, d, kDescription);
    AILayerFactory::standard().get_supported_keras_custom_objects(true, &info, "m.keras", nullptr, nullptr, [](const std::string&) {});
    const auto m = bound(info);
    // 28 of the activation layer, 17 of the element-wise layer; no user layer is bound.
    EXPECT_EQ(m.size(), 45u);
    EXPECT_EQ(m.at("relu6"), "non_linearity.relu6");
    EXPECT_EQ(m.at("Relu6"), "keras.src.ops.nn.Relu6");
    EXPECT_EQ(m.at("Erf"), "keras.src.ops.math.Erf");
    EXPECT_EQ(m.at("Absolute"), "keras.src.ops.numpy.Absolute");
    EXPECT_EQ(m.at("FloorDivide"), "keras.src.ops.numpy.FloorDivide");
    EXPECT_FALSE(m.contains("MyAbs"));
    EXPECT_FALSE(m.contains("Add"));
    fs::remove_all(d);
}

TEST(KerasCustomObjects, OlderKerasBindsTheDeclaredEquivalences) {
    const fs::path d = custom_scratch("k2");
    CustomLayersInformation info;
    read_description(info, d, kDescription);
    AILayerFactory::standard().get_supported_keras_custom_objects(false, &info, "m.h5", nullptr, nullptr, [](const std::string&) {});
    // "Both" matches abs by "op" and exp by "layer": the later row (exp) stays bound. The
    // reciprocal row names tf.math.reciprocal, so tf.reciprocal binds nothing.
    const std::map<std::string, std::string> want = {
        {"MyAbs", "CustomAbs"}, {"MyExp", "CustomExp"}, {"Both", "CustomExp"}, {"Pow1", "CustomPow"}, {"Pow2", "CustomPow"}};
    EXPECT_EQ(bound(info), want);
    EXPECT_EQ(info.get_ai_layer("Rsqrt"), "NonLinearity");
    EXPECT_EQ(message_of<NotImplementedError>([&] { info.get_ai_layer("Neg"); }), "TensorflowOpLayer with Neg not supported");
    fs::remove_all(d);
}

TEST(KerasCustomObjects, DeclaredUserLayerImportsAsTheBoundClass) {
    const auto probe = python_script("custom_objects_probe", "import h5py, numpy\nprint('ok')\n");
    if (!probe || !probe->exited_with(0)) GTEST_SKIP() << "no python3 with h5py";
    const fs::path d = custom_scratch("import");
    const fs::path model = d / "user.h5";
    const std::string script = R"(import json, h5py
layers = [{"class_name": "InputLayer", "config": {"batch_input_shape": [None, 4], "dtype": "float32", "name": "x"}},
          {"class_name": "MyAbs", "config": {"name": "mine", "trainable": True, "dtype": "float32"}}]
with h5py.File(")" + model.string() + R"(", "w") as f:
    f.attrs["model_config"] = json.dumps({"class_name": "Sequential", "config": {"name": "m", "layers": layers}})
    f.attrs["keras_version"] = "2.10.0"
    f.attrs["backend"] = "tensorflow"
    g = f.create_group("model_weights")
    g.attrs["layer_names"] = [b"mine"]
    g.create_group("mine").attrs["weight_names"] = []
)";
    const auto made = python_script("custom_objects_model", script);
    ASSERT_TRUE(made && made->exited_with(0)) << (made ? made->out : "");
    {
        testing_support::KerasImport import;
        import.run.ir.set_custom_layers_info(make_owned<CustomLayersInformation>());
        read_description(*import.run.ir.get_custom_layers_info(), d, R"({"MyAbs": {"op": "tf.math.abs"}})");
        import(model.string());
        AILayerPtr mine;
        for (const auto& l : import.graph().get_layers())
            if (l->get_name() == "mine") mine = l;
        ASSERT_TRUE(mine);
        EXPECT_EQ(mine->get_type(), "Nonlinearity");
        EXPECT_EQ(mine->get_attribute("nonlinearity"), Value("abs"));
    }
    {
        // Not declared: the class is unknown, as before.
        testing_support::KerasImport import;
        import.run.ir.set_custom_layers_info(make_owned<CustomLayersInformation>());
        import.run.context().input_files = {model.string()};
        import.pass->initialize(import.run.ir);
        const std::string msg = message_of<NotImplementedError>([&] { import.pass->exec(); });
        EXPECT_NE(msg.find("MyAbs"), std::string::npos) << msg;
    }
    fs::remove_all(d);
}
