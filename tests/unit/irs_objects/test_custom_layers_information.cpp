// The run's custom-layer registry: reading the description file, equivalence queries, the
// Keras and TensorFlow-operator maps, and the custom-layer C files and functions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "irs/objects/custom_layers_information.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

class CustomLayersFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("corvane_custom_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        std::ofstream(p) << text;
        return p.string();
    }
    // Reads `json` as the description file; returns the error message, empty on success.
    std::string read(CustomLayersInformation& info, const std::string& json,
                     const std::vector<std::string>& supported = {"tf.shape", "tf.math.floordiv"}) {
        const std::string path = write("custom.json", json);
        try {
            info.initialize(path, supported);
            return "";
        } catch (const InvalidCustomLayerImplementation& e) {
            EXPECT_EQ(e.str(), "E010(InvalidCustomLayerImplementation): " + e.message());
            return e.message();
        }
    }
    std::string dir() const { return dir_.string(); }

    fs::path dir_;
};

std::vector<std::string> names(const std::vector<std::pair<std::string, CustomLayerDescription>>& pairs) {
    std::vector<std::string> out;
    for (const auto& p : pairs) out.push_back(p.first);
    return out;
}

TEST_F(CustomLayersFile, ReadsEquivalencesAndUserObjects) {
    struct Case {
        const char* json;
        std::vector<std::string> equivalences, user_objects;
        bool incomplete;
    } cases[] = {
        {"{}", {}, {}, false},
        {R"({"A": {}})", {}, {}, false},
        {R"({"A": {"op": "tf.shape"}})", {"A"}, {}, false},
        {R"({"A": {"layer": "anything at all"}})", {"A"}, {}, false},
        {R"({"A": {"op": "tf.shape", "layer": "Slice"}})", {"A"}, {}, false},
        {R"({"A": {"python": "a.py", "output_shapes": [[1, 2]]}})", {}, {"A"}, true},
        {R"({"A": {"python": "a.py"}})", {}, {"A"}, false},
        {R"({"A": {"parameters_remapping": {"x": 1}, "default_values": {}}})", {}, {}, false},
        {R"({"A": {"layer": "X"}, "B": {"output_shapes": []}, "C": {"op": "tf.math.floordiv"}})", {"A", "C"}, {"B"},
         true},
    };
    for (const auto& c : cases) {
        CustomLayersInformation info;
        ASSERT_EQ(read(info, c.json), "") << c.json;
        EXPECT_EQ(info.get_layers_equivalences().keys(), c.equivalences) << c.json;
        EXPECT_EQ(info.get_user_custom_objects().keys(), c.user_objects) << c.json;
        EXPECT_EQ(info.is_incomplete_model(), c.incomplete) << c.json;
    }
}

TEST_F(CustomLayersFile, RefusalsKeepWhatWasReadBefore) {
    struct Case {
        const char* json;
        std::string message;  // "{dir}" stands for the file's directory
        std::vector<std::string> stored;  // equivalences stored before the failure
    } cases[] = {
        {R"({"A": {"op": "tf.reshape"}})", "tf.reshape is not supported in custom layer", {}},
        {R"({"A": {"layer": "X"}, "B": {"layer": "Y", "c": "missing.c"}})", "missing.c not found in {dir}", {"A", "B"}},
        {R"({"A": {"c": "missing.c", "op": "tf.reshape"}})", "missing.c not found in {dir}", {}},
        {R"({"A": {"layer": "X"}, "B": {"op": "tf.shape", "lyaer": "Y"}})",
         "Malformed remap_layers_filename - Found unexpected nested key lyaer", {"A", "B"}},
        // Not the shape the file must have: a clear error of the registry's own kind.
        {R"(["A"])", "{dir}/custom.json must hold a JSON object of custom layer descriptions", {}},
        {R"({"A": {"layer": "X"}, "B": "tf.shape"})", "Description of custom layer B must be a JSON object", {"A"}},
        {R"({"A": {"c": 3}})", "\"c\" of custom layer A must be a path, not 3", {}},
    };
    for (const auto& c : cases) {
        CustomLayersInformation info;
        std::string expected = c.message;
        if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir());
        EXPECT_EQ(read(info, c.json), expected) << c.json;
        EXPECT_EQ(info.get_layers_equivalences().keys(), c.stored) << c.json;
    }
    // A file that is not JSON is named with the reader's reason.
    CustomLayersInformation info;
    EXPECT_EQ(read(info, "{\"A\": ").rfind(dir() + "/custom.json is not valid JSON: ", 0), 0u);
}

TEST_F(CustomLayersFile, MissingFileNamesTheAbsolutePath) {
    CustomLayersInformation info;
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    try {
        info.initialize("nowhere.json", {});
        FAIL();
    } catch (const InvalidCustomLayerImplementation& e) {
        EXPECT_EQ(e.message(), (fs::absolute("nowhere.json")).string() + " not found");
        EXPECT_EQ(e.str(), "E010(InvalidCustomLayerImplementation): " + e.message());
    }
    fs::current_path(cwd);
}

TEST_F(CustomLayersFile, PathsAreJoinedToTheFileDirectory) {
    write("impl.c", "int custom_init_A(void) { return 0; }\n");
    write("layer.py", "# user code\n");
    CustomLayersInformation info;
    ASSERT_EQ(read(info, R"({
        "A": {"python": "layer.py", "c": "impl.c"},
        "B": {"python": "absent.py"},
        "C": {"c": "/no/such/dir/x.c"},
        "D": {"c": "impl.c", "layer": "Z", "python": "layer.py"}
    })"),
              "");
    const auto& user = info.get_user_custom_objects();
    EXPECT_EQ((*user.at("A"))["python"], (dir_ / "layer.py").string());
    EXPECT_EQ((*user.at("A"))["c"], (dir_ / "impl.c").string());
    EXPECT_EQ((*user.at("B"))["python"], "absent.py");  // kept as written
    EXPECT_FALSE(user.contains("C"));                   // only "c": in neither map
    EXPECT_FALSE(info.get_layers_equivalences().contains("C"));
    // One description, shared by both maps, rewrites included.
    EXPECT_EQ(user.at("D").get(), info.get_layers_equivalences().at("D").get());
    EXPECT_EQ((*info.get_layers_equivalences().at("D"))["c"], (dir_ / "impl.c").string());
}

TEST_F(CustomLayersFile, EquivalencesMatchOpThenLayerOncePerEntry) {
    CustomLayersInformation info;
    ASSERT_EQ(read(info, R"({
        "First": {"layer": "tf.shape"},
        "Second": {"op": "tf.shape"},
        "Third": {"op": "tf.math.floordiv", "layer": "tf.shape"},
        "Fourth": {"op": "tf.shape", "layer": "tf.shape"},
        "Other": {"op": "tf.math.floordiv"}
    })"),
              "");
    EXPECT_EQ(names(info.get_layer_equivalences("tf.shape")),
              (std::vector<std::string>{"First", "Second", "Third", "Fourth"}));
    EXPECT_EQ(names(info.get_layer_equivalences("tf.math.floordiv")), (std::vector<std::string>{"Third", "Other"}));
    EXPECT_TRUE(info.get_layer_equivalences("Conv2D").empty());
    const auto pairs = info.get_layer_equivalences("tf.shape");
    EXPECT_EQ((*pairs[1].second)["op"], "tf.shape");

    // A second file adds to the store; a later description of a name replaces the earlier.
    ASSERT_EQ(read(info, R"({"Other": {"layer": "Gather"}, "New": {"output_shapes": []}})"), "");
    EXPECT_EQ(names(info.get_layer_equivalences("Gather")), (std::vector<std::string>{"Other"}));
    EXPECT_TRUE(names(info.get_layer_equivalences("tf.math.floordiv")) == (std::vector<std::string>{"Third"}));
    EXPECT_TRUE(info.is_incomplete_model());
}

TEST(CustomLayersInformation, KerasAndOperatorMaps) {
    CustomLayersInformation info;
    EXPECT_EQ(info.get_this_type(), AIObjectType::BOHIPUK);
    info.add_keras_custom_object("MyShape", Value("TfShape"));
    info.add_keras_custom_object("MyShape", Value("TfShape2"));
    EXPECT_EQ(info.get_keras_custom_objects().size(), 1u);
    EXPECT_EQ(info.get_keras_custom_objects().at("MyShape"), Value("TfShape2"));

    info.add_keras_tensorflow_op_layer("Slice", "Slice");
    info.add_keras_tensorflow_op_layer("StridedSlice", "Slice");
    EXPECT_EQ(info.get_ai_layer("StridedSlice"), "Slice");
    try {
        info.get_ai_layer("Conv2D");
        FAIL();
    } catch (const NotImplementedError& e) {
        EXPECT_EQ(e.message(), "TensorflowOpLayer with Conv2D not supported");
    }

    EXPECT_TRUE(info.get_lambda_operators()->empty());
    auto ops = std::make_shared<LambdaOperators>();
    ops->insert_or_assign("TFOpLambda", [](const Value& v) { return v; });
    info.set_lambda_operators(ops);
    EXPECT_EQ(info.get_lambda_operators().get(), ops.get());
    auto other = std::make_shared<LambdaOperators>();
    info.set_lambda_operators(other);
    EXPECT_EQ(info.get_lambda_operators().get(), other.get());
    EXPECT_TRUE(info.get_lambda_operators()->empty());

    EXPECT_EQ(CustomLayersInformation::C_FUNCTIONS_PREFIX().keys(), (std::vector<std::string>{"init", "forward"}));
    EXPECT_EQ(CustomLayersInformation::C_FUNCTIONS_PREFIX().at("init"), "custom_init_");
    EXPECT_EQ(CustomLayersInformation::C_FUNCTIONS_PREFIX().at("forward"), "custom_forward_");
}

// A user's file with a very long run of words (a generated table of names, a long macro use)
// before the definitions; return types over several lines; declarations and blocks that are
// no definitions.
TEST_F(CustomLayersFile, LongFilesAndMultiLineDefinitions) {
    std::string words;
    for (int k = 0; k < 200000; ++k) words += "w ";
    const std::string c_file = write("long.c", "extern int " + words + R"(;
static inline
uint8_t *
custom_forward_Ptr(void)
{
    while (1) { if (x) { return 0; } }
}
int custom_init_Proto(void);
int custom_init_Long(int a, int b) { return a + b; }
)");
    CustomLayersInformation info;
    const auto parsed = info.add_custom_layer_c_file(c_file);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].signature, "static inline uint8_t * custom_forward_Ptr(void)");
    EXPECT_EQ(parsed[1].signature, "int custom_init_Long(int a, int b)");
    EXPECT_FALSE(info.has_function("custom_init_Proto"));
}

TEST_F(CustomLayersFile, CustomLayerCFunctions) {
    const std::string c_file = write("layers.c", R"(#include <stdint.h>
#define CUSTOM_SCALE(x) ((x) * 2)
/* int custom_init_commented(void) { return 0; } */
static int helper(int v) { return v + 1; }

int custom_init_Foo(void* params)
{
    if (params) { return helper(0); }
    return 0;
}

void custom_forward_Foo(const int8_t* in,
                        int8_t* out) { const char* s = "custom_forward_fake(void) {"; (void)s; }
)");
    CustomLayersInformation info;
    const auto parsed = info.add_custom_layer_c_file(c_file);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].name, "custom_init_Foo");
    EXPECT_EQ(parsed[0].signature, "int custom_init_Foo(void* params)");
    EXPECT_EQ(parsed[1].signature, "void custom_forward_Foo(const int8_t* in, int8_t* out)");
    info.add_custom_layer_c_file(c_file);
    EXPECT_EQ(info.get_custom_layer_c_files(), (std::vector<std::string>{c_file}));
    EXPECT_THROW(info.add_custom_layer_c_file(dir() + "/absent.c"), FileNotFoundError);

    EXPECT_FALSE(info.has_function("custom_init_Bar"));
    EXPECT_TRUE(info.has_function("custom_init_Foo"));
    EXPECT_FALSE(info.has_function("helper"));
    info.function_add("custom_init_Foo", std::string("int custom_init_Foo(void* params)"));
    info.function_add("custom_init_Bar", std::string("int custom_init_Bar(void* params)"));
    EXPECT_TRUE(info.has_function("custom_init_Bar"));

    struct Case {
        const char* what;
        std::optional<std::vector<std::string>> files;
        bool from_only;
        std::vector<std::string> rendered;
    } cases[] = {
        {"layers' functions", std::nullopt, false,
         {"int custom_init_Foo(void* params);", "int custom_init_Bar(void* params);"}},
        {"without implementation", std::nullopt, true, {"int custom_init_Bar(void* params);"}},
        {"from the C file", std::vector<std::string>{c_file}, false,
         {"int custom_init_Foo(void* params);", "void custom_forward_Foo(const int8_t* in, int8_t* out);"}},
        {"only in the C file", std::vector<std::string>{c_file}, true,
         {"void custom_forward_Foo(const int8_t* in, int8_t* out);"}},
        {"no files", std::vector<std::string>{}, false, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(info.function_render(c.files, c.from_only), c.rendered) << c.what;
}

}  // namespace
