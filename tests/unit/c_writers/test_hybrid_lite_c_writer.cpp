// The lite forward functions: every lite kernel record of the layer classes, rendered against a
// sample layer, compiles against the run-time library's prototype (host and Cortex-M4 compilers,
// strict C99); the writer refuses what is not the C it claims to be; and whole TFLite models run
// through lite kernel calls give the reference bytes of TFLite Micro.
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <iostream>
#include <set>
#include <sstream>

#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/objects/c_lite_tag.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layer/ai_layer_lite.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/dense/dense.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/pool/pool.hpp"
#include "irs/objects/lite_args.hpp"
#include "passes/backend/c_writers/network_c_writers.hpp"
#include "irs/objects/c_conf_layout.hpp"
#include "passes/pass_registry.hpp"
#include "unit/c_writers/c_conf_from_tflite.hpp"
#include "unit/c_writers/c_writers_fixture.hpp"
#include "unit/c_writers/network_program.hpp"
#include "unit/support/rt_manifest.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::CWriterRun;
using corvane::testing_support::have_tool;
using corvane::testing_support::kStrictC;
using corvane::testing_support::run_logged;
using corvane::testing_support::slurp;
using corvane::testing_support::have_cortex_m4_run;
using corvane::testing_support::NetworkProgram;
using corvane::testing_support::reference_data;
using json = nlohmann::ordered_json;

namespace corvane {
namespace {

const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);

// The axes are named as well as ordered, because lite arguments can pick a dimension by name, as
// in shape[w].
AIShape bhwc(std::int64_t n, std::int64_t h, std::int64_t w, std::int64_t c) {
    return c_conf::shape_from_record({{"shape", {n, h, w, c}}, {"axes", {"BATCH", "H", "W", "CH"}}});
}

// The pointer is the C text that ends up in the generated call, for example layer->in[0]->data.
// byte_size is 256 whatever the shape, which is enough because calls built from these samples are
// compiled and not run.
LiteTensor sample_tensor(const std::string& list, int k, AIShape shape, std::vector<double> scale,
                         std::vector<double> zero) {
    LiteTensor t;
    t.name = list + std::to_string(k);
    t.pointer = "layer->" + list + "[" + std::to_string(k) + "]->data";
    t.shape = std::move(shape);
    t.scale = std::move(scale);
    t.zero = std::move(zero);
    t.byte_size = 256;
    return t;
}

// A layer with every tensor and attribute the lite tables read.
SimpleLiteBinding sample_layer(const std::string& name) {
    // Three tensors of each kind let a table entry use indices 0 to 2. The weights carry eight
    // scales and zeros, one for each of their 8 CH entries, which also equals the 8 output
    // channels.
    SimpleLiteBinding b;
    b.name = name;
    // Zero points that fit every code type the tables take (the uint8 kernels read them unsigned).
    for (int k = 0; k < 3; ++k) {
        b.in.push_back(sample_tensor("in", k, bhwc(1, 8, 8, 4), {0.02}, {3}));
        b.out.push_back(sample_tensor("out", k, bhwc(1, 4, 4, 8), {0.05}, {7}));
        b.weight.push_back(sample_tensor(
            "weights", k,
            c_conf::shape_from_record({{"shape", {8, 3, 3, 4}}, {"axes", {"CH", "H", "W", "CH_IN"}}}),
            {0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08}, {0, 0, 0, 0, 0, 0, 0, 0}));
        b.scratch.push_back(sample_tensor("scratch", k, bhwc(1, 1, 16, 4), {}, {}));
    }
    ValueMap pair{{"H", Value(std::vector<std::int64_t>{1, 1})}, {"W", Value(std::vector<std::int64_t>{1, 1})}};
    b.attributes = {{"pad", Value(pair)},
                    {"stride", Value(std::vector<std::int64_t>{2, 2})},
                    {"dilation", Value(ValueMap{{"H", Value(1)}, {"W", Value(1)}})},
                    {"filter_size", Value(std::vector<std::int64_t>{3, 3})},
                    {"groups", Value(1)},
                    {"pool_size", Value(std::vector<std::int64_t>{2, 2})},
                    {"pool_stride", Value(std::vector<std::int64_t>{2, 2})},
                    {"pool_pad", Value(pair)},
                    {"legacy_pool_pad", Value(std::vector<std::int64_t>{0, 0, 0, 0})},
                    {"pad_value", Value(0)},
                    {"flatten_output", Value(0)},
                    {"out_ch_format", Value("AI_LAYER_FORMAT_CHANNEL_LAST_VALID")}};
    return b;
}

// What the layers' updates bind, in the forms their placeholders take.
const std::map<std::string, std::string>& sample_bindings() {
    // Maps a placeholder's name to the expression a layer update would put in its value. The
    // numbers only have to render and compile. The map is built once and handed out by reference.
    static const std::map<std::string, std::string> m = {
        {"shifts", "v.shifts.eval(2, 0, 7).type(const u8 [])"},
        {"bias_shifts", "v.bias_shifts.eval(1, 1, 1).type(const u8 [])"},
        {"filt_height_dilated", "v.eval(3)"},
        {"filt_width_dilated", "v.eval(3)"},
        {"n_groups", "v.n_groups.eval(1).type(const size)"},
        {"pScratch_init", "t.scratch[0].ptr.type(f32)"},
        {"pWeights_prefetch", "v.eval(NULL)"},
        {"width_conv_out", "t.scratch[0].shape[w].type(const short_size)"},
        {"height_conv_out", "v.eval(4)"},
        {"pool_func", "v.eval(AI_HANDLE_PTR(pool_func_mp_array_f32))"},
        {"rq_multiplier", "v.eval(1319413900).type(const s32)"},
        {"rq_shift", "v.eval(-10).type(const s32)"},
        {"rq_multipliers", "v.rq_mult.eval(1319413900, 1073741824).type(const s32 [])"},
        {"rq_shifts", "v.rq_shift.eval(-10, 3).type(const s8 [])"}};
    return m;
}

// Fills the open places of one argument record in place, standing in for the layer's update.
// Callers pass their own copy of the table entry, so the shared class tables stay as they are.
void bind_placeholders(CConf& args) {
    auto visit = [](CConf& item) {
        // Plain strings and items that already have a value are left alone; only a named item
        // without a value is a placeholder.
        if (!item.is_object() || !item.contains("name") || item.contains("value")) return;
        const std::string tag = item["name"].get<std::string>();
        // The assertion returns from the lambda only. The test is marked as failed, but the
        // remaining arguments are still visited.
        ASSERT_TRUE(sample_bindings().count(tag)) << "no sample binding for placeholder " << tag;
        item["value"] = sample_bindings().at(tag);
    };
    // The pool's record leaves two positions to its update: the window width and the scale ratio.
    const std::map<std::size_t, std::string> pool_slots = {{5, "l.attr[pool_size][1].type(const u16)"}, {13, "v.eval(1.25f)"}};
    // Arguments come either as an array or as an object with fields, whose third element is the
    // value.
    if (args.is_array())
        for (std::size_t i = 0; i < args.size(); ++i) {
            // Only a null at position 5 or 13 is filled; a null elsewhere keeps its meaning. The
            // filled slot is then a string, so visit passes over it.
            if (args[i].is_null() && pool_slots.count(i)) args[i] = pool_slots.at(i);
            visit(args[i]);
        }
    else if (args.is_object() && args.contains("fields"))
        for (auto& f : args["fields"]) visit(f[2]);
}

// Arguments given as an object count as one item, whatever number of fields they have.
std::size_t argument_count(const CConf& table) {
    std::size_t n = 0;
    for (const auto& api : AILayerLite::list_lite_apis(table)) n += api["args"].is_array() ? api["args"].size() : 1;
    return n;
}

bool in_library(const std::string& kernel) {
    const auto& k = runtime_kernel_names();
    return std::find(k.begin(), k.end(), kernel) != k.end();
}

// Every record names the same existing legacy function, so that the calls are what differs between
// records.
json lite_record(const std::string& function, const std::string& layer, const json& calls) {
    return {{"lite_function", function}, {"forward", "forward_dense"}, {"layer", {{"name", layer}}}, {"calls", calls}};
}

// Starts from the initial configuration and fills only the lite layers. The net name "net" is what
// makes the writer produce net_lite.c, the file compile_lite expects.
json lite_conf(const json& records) {
    json conf = c_conf::initial();
    conf["net_name"] = "net";
    conf[std::string(labels::HYBRID_LITE)][std::string(labels::LAYERS)] = records;
    return conf;
}

// Compiles without linking, so a call is checked against its prototype and no kernel code is
// needed. Returns the compiler's status, 0 on success. The object is named after the compiler, so
// host and target builds in one folder do not overwrite each other.
int compile_lite(const fs::path& dir, const std::string& compiler, const std::string& flags, std::string& log) {
    const std::string inc = " -I'" + (fs::path(CORVANE_SOURCE_DIR) / "runtime" / "include").string() + "' -I'" +
                            dir.string() + "'";
    return run_logged(compiler + " " + flags + " " + kStrictC + inc + " -c '" + (dir / "net_lite.c").string() +
                          "' -o '" + (dir / (compiler + ".o")).string() + "'",
                      log);
}

}  // namespace

TEST(HybridLiteCWriter, TheConvolutionTableHoldsEveryLiteKernel) {
    // The convolution's table: the family's 50 kernels and our library's dilated depthwise one;
    // the eleven int8 per-channel ones not for the TXU call their _rq forms, which take two
    // tables (multipliers, shifts) in place of three scale arguments: 1035 - 11 argument items.
    EXPECT_EQ(AILayerLite::list_lite_apis(Conv2D::kCLiteApis).size(), 51u);
    EXPECT_EQ(argument_count(Conv2D::kCLiteApis), 1024u);
    EXPECT_EQ(Conv2D::kCLiteApis["_dw_dilated_sssa8_ch"]["apis"][0]["args"].size(), 25u);
    int rq = 0;
    for (const auto& [key, entry] : Conv2D::kCLiteApis.items()) {
        // The suffix _sssa8_ch has 9 characters. Testing the length first keeps the unsigned
        // subtraction from wrapping on a shorter key. For example _conv2d_sssa8_ch is formed and
        // must name forward_lite_conv2d_sssa8_ch_rq, while a key containing _txu_ keeps its plain
        // name.
        const bool formed = key.size() > 9 && key.compare(key.size() - 9, 9, "_sssa8_ch") == 0 &&
                            key.find("_txu_") == std::string::npos;
        rq += formed;
        EXPECT_EQ(entry["apis"][0]["name"], "forward_lite" + key + (formed ? "_rq" : ""));
    }
    EXPECT_EQ(rq, 11);
    // Calls that the kernel prototypes pin: cifar10_q conv 1's kernel takes 24 arguments.
    EXPECT_EQ(Conv2D::kCLiteApis["_conv2d_sssa8_ch"]["apis"][0]["args"].size(), 24u);
    EXPECT_EQ(Conv2D::kCLiteApis["_conv2d_rgb_sssa8_ch"]["apis"][0]["args"].size(), 17u);
    EXPECT_EQ(Conv2D::kCLiteApis["_conv2d_if32of32wf32_pool"]["apis"][0]["args"].size(), 36u);
    // Every entry, bound as the update binds it, renders against a sample layer.
    int rendered = 0;
    // Taken by value, because bind_placeholders writes into the arguments.
    for (CConf api : AILayerLite::list_lite_apis(Conv2D::kCLiteApis)) {
        SCOPED_TRACE(api["name"].get<std::string>());
        bind_placeholders(api["args"]);
        const SimpleLiteBinding b = sample_layer("conv");
        LiteArgRenderer renderer(b);
        const LiteCall call = AILayerLite::render_lite_call(api, renderer, "conv");
        // Every table argument must give exactly one C argument, so a dropped or split one shows
        // up here before any compiler is involved.
        EXPECT_EQ(call.arguments.size(), api["args"].size());
        ++rendered;
    }
    EXPECT_EQ(rendered, 51);
}

TEST(HybridLiteCWriter, EveryLiteKernelOfTheLibraryCompilesAgainstItsPrototype) {
    if (!have_tool("cc")) GTEST_SKIP() << "no C compiler";
    // Holds pointers to the class tables, so that the tables themselves are not copied.
    const std::vector<std::pair<std::string, const CConf*>> tables = {
        {"Conv2D", &Conv2D::kCLiteApis}, {"Dense", &Dense::lite_table()}, {"Pool", &Pool::c_lite_apis_table()}};
    json records = json::array();
    std::set<std::string> rendered_kernels;
    int absent = 0, n = 0;
    for (const auto& [cls, table] : tables) {
        for (CConf api : AILayerLite::list_lite_apis(*table)) {
            const std::string kernel = api["name"].get<std::string>();
            // Tables may name kernels that the library does not have. The writer refuses such a
            // call, so these are counted and left out of the generated file.
            if (!in_library(kernel)) {
                ++absent;
                continue;
            }
            bind_placeholders(api["args"]);
            // All calls land in one source file, so each gets its own layer name, l0, l1 and so
            // on, to keep the function names apart.
            const std::string layer = "l" + std::to_string(n++);
            const SimpleLiteBinding b = sample_layer(layer);
            LiteArgRenderer renderer(b);
            const LiteCall call = AILayerLite::render_lite_call(api, renderer, layer);
            records.push_back(lite_record("forward_lite_" + layer, layer, json::array({call.to_conf()})));
            rendered_kernels.insert(kernel);
        }
    }
    // Every lite kernel of the library is reached by some table, but those kept for code
    // generated before (the kernel program and the runtime tests call them).
    // The int8 per-channel convolutions' scale forms, which the _rq ones replaced in the tables, too.
    std::set<std::string> kept = {"forward_lite_dense_is8os8ws8"};
    // The suffix sssa8_ch_rq has 11 characters, and cutting the last 3 gives the name of the older
    // form: forward_lite_conv2d_sssa8_ch_rq leads to forward_lite_conv2d_sssa8_ch.
    for (const auto& k : runtime_kernel_names())
        if (k.size() > 11 && k.compare(k.size() - 11, 11, "sssa8_ch_rq") == 0) kept.insert(k.substr(0, k.size() - 3));
    // One dense kernel and eleven convolution forms. The exact count keeps the list of exceptions
    // from growing unnoticed and hiding a kernel that no table reaches.
    EXPECT_EQ(kept.size(), 12u);
    // Activation kernels are left out because none of the three tables above holds them; they come
    // from NonLinearLayer's own table, which the next test uses.
    for (const auto& k : runtime_kernel_names())
        if (k.rfind("forward_lite_", 0) == 0 && k.rfind("forward_lite_nl_", 0) != 0 && !kept.count(k)) {
            EXPECT_TRUE(rendered_kernels.count(k)) << k << " is in the library but in no lite table";
        }
    CWriterRun run;
    HybridLiteCWriter::write(lite_conf(records), run.out, run.out);
    std::string log;
    EXPECT_EQ(compile_lite(run.out, "cc", "", log), 0) << log << slurp(run.out / "net_lite.c");
    // The cross compiler is optional. Without it the host compile alone decides the result, and
    // the test does not skip.
    if (have_tool("arm-none-eabi-gcc")) {
        EXPECT_EQ(compile_lite(run.out, "arm-none-eabi-gcc", "-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16", log), 0)
            << log;
    }
    std::cout << "[ counts  ] " << n << " lite calls compiled (" << rendered_kernels.size() << " kernels), " << absent
              << " table kernels not in the library\n";
}

TEST(HybridLiteCWriter, ActivationLiteCallsCompileAgainstTheirPrototypes) {
    if (!have_tool("cc")) GTEST_SKIP() << "no C compiler";
    const auto f32 = AIFormat::get_default_float32();
    // An int8 format with a single scale and zero point for the whole tensor.
    auto s8 = [](double scale, std::int64_t zero) {
        return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{scale},
                                                std::vector<AIZeroPoint>{AIZeroPoint(zero)}, AIQuantizerType::UNIFORM);
    };
    struct Case {
        std::string kind;
        ValueMap attributes;
        bool int8;
        std::string kernel;
    };
    // The five float cases start from the same table entry and differ only in kind and attributes.
    // Softmax appears twice, since its int8 form has an entry of its own.
    const std::vector<Case> cases = {
        {"relu", {}, false, "forward_lite_nl_relu_if32of32"},
        {"clip", {{"min", Value(-1.0)}, {"max", Value(1.0)}}, false, "forward_lite_nl_clip_if32of32"},
        {"sigmoid", {}, false, "forward_lite_nl_sigmoid_if32of32"},
        {"tanh", {}, false, "forward_lite_nl_tanh_if32of32"},
        {"softmax", {{"axis", Value("CH")}}, false, "forward_lite_nl_softmax_if32of32"},
        {"softmax", {{"axis", Value("CH")}, {"beta", Value(1.0)}}, true, "forward_lite_nl_softmax_is8os8"},
    };
    json records = json::array();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kernel);
        AILayerDescription d;
        d.name = "act" + std::to_string(n);
        d.layer_type = AILayerType::NON_LINEARITY;
        d.attributes = std::make_shared<ValueMap>(c.attributes);
        // The kind travels as an attribute, and the factory call below creates the layer from this
        // description. Dereferencing nl further down relies on that layer being a NonLinearLayer.
        d.attributes->insert_or_assign("nonlinearity", c.kind);
        AILayerPtr layer = AILayerFactory::standard().create_layer(d);
        auto* nl = dynamic_cast<NonLinearLayer*>(layer.get());
        ASSERT_NE(nl, nullptr);
        // The parameters as the remapping of the C check leaves them.
        if (c.kind == "clip") layer->set_attribute("params", Value(ValueList{Value(-1.0), Value(1.0)}));
        layer->set_format("c_in_0", c.int8 ? s8(1.0 / 16, -10) : f32);
        // Scale 1/256 with zero point -128 covers 0 to 255/256, the range of softmax results:
        // (-128 + 128) / 256 = 0 and (127 + 128) / 256 = 255/256.
        layer->set_format("c_out_0", c.int8 ? s8(1.0 / 256, -128) : f32);
        const AIShape shape = bhwc(1, 4, 4, 8);
        // The general shape and the C shape are set to the same value, so the update sees one
        // consistent input whichever of them it reads.
        layer->get_shapes(Direction::INPUT) = {std::make_shared<AIShape>(shape)};
        layer->get_shapes(Direction::INPUT, Implementation::C) = {std::make_shared<AIShape>(shape)};
        // A copy of the class table's entry, because the update below changes the records in
        // place.
        std::vector<CConf> apis = NonLinearLayer::kCLiteApis.at(c.int8 ? "_is8os8" : "_if32of32").at("apis");
        nl->_c_functions_lite_apis_update(apis);
        // Checks the name after the update: float kinds share one entry, so the right kernel is
        // known only once the update has run.
        ASSERT_EQ(apis.front()["name"], c.kernel);
        ASSERT_TRUE(in_library(c.kernel));
        SimpleLiteBinding b = sample_layer(d.name);
        // The sample layer's input and output differ in shape (8x8x4 against 4x4x8). An activation
        // keeps its shape, so both are replaced by the layer's.
        for (auto& t : b.in) t.shape = shape;
        for (auto& t : b.out) t.shape = shape;
        // Read after the update, so any attribute it sets on the layer reaches the renderer as
        // well.
        b.attributes = layer->get_attributes();
        LiteArgRenderer renderer(b);
        const LiteCall call = AILayerLite::render_lite_call(apis.front(), renderer, d.name);
        records.push_back(lite_record("forward_lite_" + d.name, d.name, json::array({call.to_conf()})));
        ++n;
    }
    CWriterRun run;
    HybridLiteCWriter::write(lite_conf(records), run.out, run.out);
    std::string log;
    EXPECT_EQ(compile_lite(run.out, "cc", "", log), 0) << log << slurp(run.out / "net_lite.c");
    if (have_tool("arm-none-eabi-gcc")) {
        EXPECT_EQ(compile_lite(run.out, "arm-none-eabi-gcc", "-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16", log), 0)
            << log;
    }
    const std::string c = slurp(run.out / "net_lite.c");
    // The expected text fixes the element count, 1 * 4 * 4 * 8 = 128, and the 8 that matches the
    // channel axis. It stops before the quantisation arguments, whose values are not pinned here.
    EXPECT_NE(c.find("forward_lite_nl_softmax_is8os8((ai_i8*)(layer->out[0]->data), (const ai_i8*)(layer->in[0]->data), (ai_u32)128, 1, 8, "),
              std::string::npos)
        << c;
}

TEST(HybridLiteCWriter, RefusesWhatIsNotTheCItClaimsToBe) {
    // A call the cases start from; each one spoils a single part of it, so the refusal can be put
    // down to that part.
    const json good_call = {{"name", "forward_lite_dense_is8os8ws8"},
                            {"args", {"(ai_i8*)layer->out[0]->data", "NULL"}},
                            {"declarations", json::array()}};
    struct Case {
        const char* what;
        json record;
        const char* message;
        // Chooses the exception type: NotImplementedError for a kernel the library lacks,
        // ValueError for text that is not the C it should be.
        bool not_implemented;
    };
    // Works on a copy of good_call, so the cases do not affect each other.
    auto with = [&](const char* key, json value) {
        json c = good_call;
        c[key] = std::move(value);
        return lite_record("forward_lite_fc", "fc", json::array({c}));
    };
    // "1, 2" would be valid C by itself through the comma operator, but inside a call the comma
    // separates arguments, and one table item would turn into two.
    const std::vector<Case> cases = {
        {"kernel the library lacks", with("name", "forward_lite_dense_nowhere"),
         "layer fc: the run-time library has no kernel forward_lite_dense_nowhere", true},
        {"statement in an argument", with("args", {"0); system(\"x\"", "NULL"}), "is no single C expression", false},
        {"two arguments in one", with("args", {"1, 2"}), "is no single C expression", false},
        {"comment in an argument", with("args", {"1 /* x */"}), "is no single C expression", false},
        {"unbalanced parenthesis", with("args", {"(1"}), "is no single C expression", false},
        {"declaration with code", with("declarations", {"static const ai_u8 a[1] = {1}; int x;"}), "is malformed", false},
        {"function name", lite_record("forward lite", "fc", json::array({good_call})), "is not a C identifier", false},
        {"legacy forward the library lacks",
         json{{"lite_function", "forward_lite_fc"}, {"forward", "forward_nowhere"}, {"layer", {{"name", "fc"}}}},
         "layer fc: the run-time library has no kernel forward_nowhere", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new output folder for every case, which the emptiness check at the end of the loop
        // depends on.
        CWriterRun run;
        try {
            HybridLiteCWriter::write(lite_conf(json::array({c.record})), run.out, run.out);
            ADD_FAILURE() << "accepted";
        } catch (const NotImplementedError& e) {
            EXPECT_TRUE(c.not_implemented) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        } catch (const ValueError& e) {
            EXPECT_FALSE(c.not_implemented) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // A refusal must come before the first file is written, so no partial output is left
        // behind.
        EXPECT_TRUE(fs::is_empty(run.out));
    }
    // Two layers declaring the same array.
    json d = good_call;
    // The declaration is well formed; what gets refused is the same name, fc_w, coming from both
    // layer a and layer b. The check therefore has to span all records and not one call at a time.
    d["declarations"] = {"static const ai_float fc_w[1] = {1.0f};"};
    CWriterRun run;
    EXPECT_THROW(HybridLiteCWriter::write(lite_conf(json::array({lite_record("forward_lite_a", "a", json::array({d})),
                                                                 lite_record("forward_lite_b", "b", json::array({d}))})),
                                          run.out, run.out),
                 ValueError);
}

// ------------------------------------------------------------------ whole models

namespace {

// The fixture's layer records moved to the lite part; where a lite kernel serves the operator,
// its call is rendered from the class table against the record's tensors (as the layer update
// would complete it), otherwise the record runs its legacy forward function.
class LiteForm {
public:
    // Keeps references to the model and the configuration, so both must outlive this object. The
    // tensor and array records are copied into maps by name, which lets lite_call follow
    // references without searching the configuration.
    LiteForm(const tflmin::Model& m, json& conf) : m_(m), conf_(conf) {
        for (const auto& t : conf_["tensors"]) tensors_[t["name"].get<std::string>()] = t;
        for (const auto& a : conf_["arrays"]) arrays_[a["name"].get<std::string>()] = a;
    }

    int lite_calls = 0;
    std::map<std::string, int> kernels;

    // Rewrites the configuration in place and is meant to run once: afterwards the ordinary layer
    // list is empty, so a second run would replace the lite records with an empty list.
    void convert() {
        json records = json::array();
        for (auto& l : conf_["layers"][0]) {
            // A layer's name is one letter followed by the index of its operator in the model,
            // which is how the record is matched to its TFLite options.
            const int i = std::stoi(l["name"].get<std::string>().substr(1));
            json rec = {{"lite_function", "forward_lite_" + l["name"].get<std::string>()},
                        {"forward", l["tags"]["c_layer_forward"]},
                        {"layer", l}};
            // Without a "calls" entry the record stays on the legacy function named in "forward",
            // so a layer that no lite kernel can serve still runs.
            if (auto call = lite_call(i, l)) {
                rec["calls"] = json::array({*call});
                ++lite_calls;
                ++kernels[(*call)["name"].get<std::string>()];
            }
            records.push_back(rec);
        }
        // The list keeps its nested form, one empty inner array. The layers have already been
        // copied into the records, so clearing it here loses nothing.
        conf_["layers"] = json::array({json::array()});
        conf_[std::string(labels::HYBRID_LITE)] = c_conf::initial()[std::string(labels::HYBRID_LITE)];
        conf_[std::string(labels::HYBRID_LITE)][std::string(labels::LAYERS)] = records;
    }

private:
    const tflmin::Model& m_;
    json& conf_;
    std::map<std::string, json> tensors_, arrays_;

    // Follows a reference string to its tensor record and on to the array record that holds the
    // quantisation. Both names carry one leading character that is cut off. An unknown name makes
    // at() throw.
    LiteTensor tensor(const json& ref, const std::string& list, int k) {
        const std::string name = ref.get<std::string>().substr(1);
        const json& t = tensors_.at(name);
        const json& a = arrays_.at(t["arrays"][0]["array"].get<std::string>().substr(1));
        LiteTensor out;
        out.name = name;
        out.pointer = "layer->" + list + "[" + std::to_string(k) + "]->data";
        out.shape = c_conf::shape_from_record(t["shape"]);
        // An array without quantisation leaves scale and zero empty, so code that later asks for
        // element 0 with at() throws instead of reading past the end.
        if (a["intq"].is_object()) {
            for (const auto& s : a["intq"]["scale"]) out.scale.push_back(s.get<double>());
            for (const auto& z : a["intq"]["zero"]) out.zero.push_back(z.get<double>());
        }
        return out;
    }

    // Takes the first zero point only, which suits the softmax input and output this is used for.
    // The tensor has to be quantised.
    static AIFormatPtr int8_format(const LiteTensor& t) {
        return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8, t.scale,
                                                std::vector<AIZeroPoint>{AIZeroPoint(std::int64_t(t.zero.at(0)))},
                                                AIQuantizerType::UNIFORM);
    }

    // The int8 softmax through the activation layer's own completion of its record.
    std::optional<json> softmax_call(const tflmin::Operator& op, const json& l) {
        SimpleLiteBinding b;
        b.name = l["name"].get<std::string>();
        b.in.push_back(tensor(l["tensor_chain"]["input"][0], "in", 0));
        b.out.push_back(tensor(l["tensor_chain"]["output"][0], "out", 0));
        AILayerDescription d;
        d.name = b.name;
        d.layer_type = AILayerType::NON_LINEARITY;
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("nonlinearity", "softmax");
        d.attributes->insert_or_assign("axis", Value("CH"));
        // The scaling factor is read from the operator's first option field, with 1.0 when the
        // model does not store it.
        d.attributes->insert_or_assign("beta", Value(double(op.options.scalar<float>(0, 1.0f))));
        AILayerPtr layer = AILayerFactory::standard().create_layer(d);
        layer->set_format("c_in_0", int8_format(b.in[0]));
        layer->set_format("c_out_0", int8_format(b.out[0]));
        layer->get_shapes(Direction::INPUT) = {std::make_shared<AIShape>(b.in[0].shape)};
        layer->get_shapes(Direction::INPUT, Implementation::C) = {std::make_shared<AIShape>(b.in[0].shape)};
        std::vector<CConf> apis = NonLinearLayer::kCLiteApis.at("_is8os8").at("apis");
        // The cast is to a reference, so a layer of another class throws std::bad_cast and does
        // not pass on a null pointer. The update works on the local copy of the table entry.
        dynamic_cast<NonLinearLayer&>(*layer)._c_functions_lite_apis_update(apis);
        LiteArgRenderer renderer(b);
        return AILayerLite::render_lite_call(apis.front(), renderer, b.name).to_conf();
    }

    // Brings any rank to four by putting ones in front: {1, 10} becomes {1, 1, 1, 10}. With more
    // than four dimensions only the last four are kept. The channel count is therefore always at
    // index 3.
    static std::vector<int> dims4(const std::vector<int32_t>& s) {
        std::vector<int> v(s.size() < 4 ? 4 - s.size() : 0, 1);
        v.insert(v.end(), s.begin(), s.end());
        return {v[v.size() - 4], v[v.size() - 3], v[v.size() - 2], v[v.size() - 1]};
    }
    static int same_pad(int in, int f, int s, int d, int out) { return cconf_fixture::same_pad(in, f, s, d, out); }

    // Builds the lite call for operator i, or returns nullopt when the layer has to stay on its
    // legacy function. Each early return below is such a case and not an error.
    std::optional<json> lite_call(int i, const json& l) {
        using namespace tflmin;
        const Operator& op = m_.operators.at(i);
        const std::string forward = l["tags"]["c_layer_forward"].get<std::string>();
        std::string key;
        const CConf* table = nullptr;
        // The legacy function chosen by the fixture already tells the operator and its number
        // types, so it selects the table entry. Softmax leaves here, since its layer class
        // completes the record itself.
        if (forward == "forward_conv2d_sssa8_ch") key = "_conv2d_sssa8_ch", table = &Conv2D::kCLiteApis;
        else if (forward == "forward_dw_dm_sssa8_ch") key = "_dw_dm_sssa8_ch", table = &Conv2D::kCLiteApis;
        else if (forward == "forward_dense_integer_SSSA") key = "_is8os8ws8", table = &Dense::lite_table();
        else if (forward == "forward_sm_integer") return softmax_call(op, l);
        else return std::nullopt;
        SimpleLiteBinding b;
        b.name = l["name"].get<std::string>();
        const json& chain = l["tensor_chain"];
        for (int k = 0; k < int(chain["input"].size()); ++k) b.in.push_back(tensor(chain["input"][k], "in", k));
        for (int k = 0; k < int(chain["output"].size()); ++k) b.out.push_back(tensor(chain["output"][k], "out", k));
        // A NULL slot adds no tensor. The pointer text keeps the original slot number k, while the
        // position in b.weight counts only the tensors present.
        for (int k = 0; k < int(chain["weights"].size()); ++k)
            if (chain["weights"][k] != "NULL") b.weight.push_back(tensor(chain["weights"][k], "weights", k));
        // No scratch buffer: the kernels take a null one.
        LiteTensor none;
        none.name = "no_scratch";
        none.pointer = "NULL";
        none.byte_size = 0;
        b.scratch.push_back(none);
        // A fused activation reaches the lite kernels only through the output's range.
        const LiteTensor& out = b.out.at(0);
        // The activation sits in a different option field for each operator: 4 for depthwise, 3
        // for convolution and 0 for dense. An absent field reads as 0, no activation.
        const int act = op.options.scalar<int8_t>(op.builtin == DEPTHWISE_CONV_2D ? 4 : (op.builtin == CONV_2D ? 3 : 0), 0);
        // The real values that int8 codes -128 and 127 stand for. With scale 0.0235 and zero point
        // -128 they are 0 and 5.9925, so saturating to int8 already clamps to that range.
        const double low = (-128 - out.zero.at(0)) * out.scale.at(0), high = (127 - out.zero.at(0)) * out.scale.at(0);
        // Activation 1 can be dropped only if the output cannot go below 0, and activation 3 only
        // if it also stays at or below 6. With scale 0.0235 and zero point 0 the range starts at
        // -3.008, and the layer keeps its legacy function.
        if (act == 1 && !(low >= 0)) return std::nullopt;
        if (act == 3 && !(low >= 0 && high <= 6)) return std::nullopt;
        if (act != 0 && act != 1 && act != 3) return std::nullopt;
        // Only the convolutions need padding and strides; a dense call is rendered without
        // attributes.
        if (key != "_is8os8ws8") {
            const bool dw = op.builtin == DEPTHWISE_CONV_2D;
            // The first input is the data and the second the weights. After dims4, index 1 is the
            // height, 2 the width and 3 the channels.
            const auto id = dims4(m_.tensors[op.inputs[0]].shape);
            const auto wd = dims4(m_.tensors[op.inputs[1]].shape);
            const auto od = dims4(m_.tensors[op.outputs[0]].shape);
            const int padding = op.options.scalar<int8_t>(0, 0);
            // The model stores the width stride before the height stride, while the stride
            // attribute below is written height first. Mixing the two up would show only on models
            // with unequal strides.
            const int sw = op.options.scalar<int32_t>(1, 1), sh = op.options.scalar<int32_t>(2, 1);
            const int dlw = op.options.scalar<int32_t>(dw ? 5 : 4, 1), dlh = op.options.scalar<int32_t>(dw ? 6 : 5, 1);
            // The entries used here are called only for undilated filters, so the same_pad calls
            // below always get a dilation of 1.
            if (dlw != 1 || dlh != 1) return std::nullopt;
            // Padding mode 0 works the amount out from the input, filter, stride and output size;
            // other modes use none. The one amount per axis is then given to both of its sides.
            const int ph = padding == 0 ? same_pad(id[1], wd[1], sh, dlh, od[1]) : 0;
            const int pw = padding == 0 ? same_pad(id[2], wd[2], sw, dlw, od[2]) : 0;
            b.attributes = {{"pad", Value(ValueMap{{"H", Value(std::vector<std::int64_t>{ph, ph})},
                                                   {"W", Value(std::vector<std::int64_t>{pw, pw})}})},
                            {"stride", Value(std::vector<std::int64_t>{sh, sw})},
                            {"out_ch_format", Value("AI_LAYER_FORMAT_CHANNEL_LAST_VALID")}};
            // For example, 16 input channels with filters that read 8 mean two groups. A depthwise
            // filter is exempt from the comparison.
            if (!dw && id[3] != wd[3]) return std::nullopt;  // grouped: no lite kernel
        }
        // A copy, so that setting the multipliers and shifts below does not reach the table shared
        // by all layers.
        CConf api = (*table)[key]["apis"][0];
        if (key == "_is8os8ws8") {
            // The layer binds its requantisation as the generator forms it.
            const auto [m, shift] = dense_lite_requantisation(b.in.at(0).scale.at(0), b.weight.at(0).scale.at(0),
                                                              b.out.at(0).scale.at(0));
            // A dense layer has one multiplier and shift, formed from the input scale, the first
            // weight scale and the output scale.
            CLiteTag::set(api["args"], "rq_multiplier", "v.eval(" + std::to_string(m) + ").type(const s32)");
            CLiteTag::set(api["args"], "rq_shift", "v.eval(" + std::to_string(shift) + ").type(const s32)");
        } else {
            // So does the convolution, a pair per output channel.
            const std::size_t channels = std::size_t(dims4(m_.tensors[op.outputs[0]].shape)[3]);
            const auto [m, shift] = conv_lite_requantisation(b.in.at(0).scale, b.weight.at(0).scale,
                                                             b.out.at(0).scale, channels, b.name);
            // The values are joined into one expression, for example v.rq_mult.eval(1319413900,
            // 1073741824).type(const s32 []). The shifts take the same form as s8, and both lists
            // hold one value per channel in the same order.
            CLiteTag::set(api["args"], "rq_multipliers", fmt::format("v.rq_mult.eval({}).type(const s32 [])", fmt::join(m, ", ")));
            CLiteTag::set(api["args"], "rq_shifts", fmt::format("v.rq_shift.eval({}).type(const s8 [])", fmt::join(shift, ", ")));
        }
        LiteArgRenderer renderer(b);
        return AILayerLite::render_lite_call(api, renderer, b.name).to_conf();
    }
};


}  // namespace

TEST(HybridLiteCWriter, ModelsThroughLiteCallsGiveTheReferenceBytes) {
    const fs::path reference = kModels / "reference";
    if (!fs::exists(reference / "MANIFEST.tsv")) GTEST_SKIP() << "no shared reference data at " << reference;
    if (!have_tool("cc")) GTEST_SKIP() << "no C compiler";
    // Asked once for the whole test. Without the Cortex-M4 tools the models are still compared on
    // the host.
    const bool target = have_cortex_m4_run();
    const auto manifest = rtdata::read_tsv(reference / "MANIFEST.tsv");
    // The second item selects which reference input and output of the model are used.
    const std::pair<const char*, const char*> runs[] = {{"tflite-micro/network_tester/network_model.tflite", "given"},
                                                        {"tflite-micro/hello_world_int8.tflite", "1"},
                                                        {"tflite-micro/micro_speech_quantized.tflite", "2"},
                                                        {"tinymaix/mnist_resnet_q.tflite", "1"},
                                                        {"tinymaix/cifar10_q.tflite", "3"}};
    int host_equal = 0, target_equal = 0, calls = 0;
    std::map<std::string, int> kernels;
    for (const auto& [model_name, seed] : runs) {
        SCOPED_TRACE(model_name);
        const fs::path model_file = kModels / "tflite" / model_name;
        // A missing model is passed over here, but the final count requires five host matches from
        // these five entries, so the test still fails.
        if (!fs::exists(model_file)) continue;
        const auto [inputs, expected] = reference_data(manifest, reference, model_name, seed);
        ASSERT_FALSE(inputs.empty());
        const tflmin::Model model = tflmin::Model::load(model_file.string());
        cconf_fixture::FromTflite from(model, "net");
        // build() reports by text: an empty string means that the whole model was converted.
        ASSERT_EQ(from.build(), "");
        LiteForm lite(model, from.conf());
        // Must come before the configuration is copied into the solution further down, because the
        // passes would otherwise see the ordinary layer list.
        lite.convert();
        calls += lite.lite_calls;
        for (const auto& [k, v] : lite.kernels) kernels[k] += v;
        CWriterRun run;
        // The options are in place before any pass is created, since each pass is asked whether it
        // has to run and the loop requires a yes from all of them.
        run.context().set_option("general.command", "VALIDATE");
        run.context().set_option("validate.desc", "app");
        run.solution().get_c_config() = from.conf();
        run.ir.set_input_output(make_owned<InputOutput>());
        std::vector<NdArray> arrays;
        // The inputs are handed over as flat rows of int8, shape {1, byte count}, without the
        // model's own dimensions.
        for (const auto& in : inputs)
            arrays.push_back(NdArray::from_bytes(DType::Int8, {1, std::int64_t(in.size())}, in.data(), in.size()));
        run.ir.get_input_output()->set_data(IOType::INPUT, RunPlatform::TARGET_C, arrays);
        // The passes run in this order on one IR and together write the sources listed for the
        // program below.
        for (const char* p : {"HybridLiteCWriter", "NetworkCWriter", "WeightsCWriter", "LiteAppCWriter", "RuntimeGenerator"}) {
            auto pass = pass_class(p).create();
            pass->initialize(run.ir);
            ASSERT_TRUE(pass->has_to_be_executed()) << p;
            ASSERT_EQ(pass->exec(), AIPassOutcome::SUCCESS) << p;
        }
        const NetworkProgram program{run.out, {"net.c", "net_lite.c", "net_data.c", "net_data_params.c", "net_main.c", "net_inputs.c"}};
        std::string log;
        std::vector<std::int8_t> got;
        ASSERT_TRUE(program.run_on_host(got, log)) << log << slurp(run.out / "net_lite.c");
        EXPECT_EQ(got, expected) << "on the host";
        // Adds one on a match. The comparison above does not stop the test, so one differing model
        // leaves the others to be tried and counted.
        host_equal += got == expected;
        if (!target) continue;
        // Runs the same generated sources on the emulated target and reuses got, so the host
        // result must have been compared by now.
        ASSERT_TRUE(program.run_on_qemu(got, log)) << log;
        EXPECT_EQ(got, expected) << "on qemu mps2-an386";
        target_equal += got == expected;
    }
    EXPECT_GE(host_equal, 5);
    // Legacy functions alone could also give the reference bytes, so this makes sure that at least
    // one layer really went through a lite kernel.
    EXPECT_GT(calls, 0);
    std::cout << "[ counts  ] lite-form models equal on the host " << host_equal << ", on qemu " << target_equal
              << (target ? "" : " (no Cortex-M4 tool chain or qemu)") << "; " << calls << " layers through lite calls:";
    for (const auto& [k, v] : kernels) std::cout << " " << k << " " << v;
    std::cout << "\n";
}

}  // namespace corvane
