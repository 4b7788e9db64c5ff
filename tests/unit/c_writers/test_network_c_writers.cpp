// The generated network end to end: a TFLite int8 model described as the rendering side describes
// it, written by the C writers (network, weights, main and inputs, run-time library), compiled
// with the strict C99 flags, run on the host (and on the emulated Cortex-M4 when its tools are
// there): the outputs equal the model's reference bytes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "passes/backend/c_writers/network_c_writers.hpp"
#include "passes/pass_registry.hpp"
#include "unit/c_writers/c_conf_from_tflite.hpp"
#include "unit/c_writers/c_writers_fixture.hpp"
#include "unit/c_writers/network_program.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/rt_manifest.hpp"

namespace corvane {
namespace unity_test_network_c_writers {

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

namespace {

const fs::path kWriterModels = fs::path(CORVANE_SHARED_MODELS);

void run_pass(CWriterRun& run, const char* name) {
    auto p = pass_class(name).create();
    p->initialize(run.ir);
    ASSERT_TRUE(p->has_to_be_executed()) << name;
    EXPECT_EQ(p->exec(), AIPassOutcome::SUCCESS) << name;
}

struct ModelRun {
    std::string model, seed;  // as the reference manifest names them
};

TEST(NetworkCWriters, GeneratedModelsGiveTheReferenceBytes) {
    const fs::path reference = kWriterModels / "reference";
    if (!fs::exists(reference / "MANIFEST.tsv")) GTEST_SKIP() << "no shared reference data at " << reference;
    if (!have_tool("cc")) GTEST_SKIP() << "no C compiler";
    const bool target = have_cortex_m4_run();
    const auto manifest = rtdata::read_tsv(reference / "MANIFEST.tsv");
    const ModelRun runs[] = {{"tflite-micro/network_tester/network_model.tflite", "given"},
                             {"tflite-micro/hello_world_int8.tflite", "1"},
                             {"tflite-micro/micro_speech_quantized.tflite", "2"},
                             {"tinymaix/mnist_resnet_q.tflite", "1"},
                             {"tinymaix/cifar10_q.tflite", "3"}};
    int host_equal = 0, target_equal = 0;
    for (const auto& r : runs) {
        SCOPED_TRACE(r.model);
        const fs::path model_file = kWriterModels / "tflite" / r.model;
        if (!fs::exists(model_file)) continue;
        const auto [inputs, expected] = reference_data(manifest, reference, r.model, r.seed);
        ASSERT_FALSE(inputs.empty());
        // network_tester's own expected output file is the reference of its given input.
        if (r.seed == "given") {
            EXPECT_EQ(expected, rtdata::read_bytes(model_file.parent_path() / "expected_output_data.bin"));
        }
        const tflmin::Model model = tflmin::Model::load(model_file.string());
        cconf_fixture::FromTflite from(model, "net");
        ASSERT_EQ(from.build(), "");
        CWriterRun run;
        run.context().set_option("general.command", "VALIDATE");
        run.context().set_option("validate.desc", "app");
        run.context().set_option("generate.binary", true);
        run.solution().get_c_config() = from.conf();
        run.solution().get_weights().push_back({{"buffer_data", json::binary(from.weights())}});
        run.ir.set_input_output(make_owned<InputOutput>());
        std::vector<NdArray> arrays;
        for (const auto& in : inputs)
            arrays.push_back(NdArray::from_bytes(DType::Int8, {1, std::int64_t(in.size())}, in.data(), in.size()));
        run.ir.get_input_output()->set_data(IOType::INPUT, RunPlatform::TARGET_C, arrays);
        for (const char* p : {"NetworkCWriter", "WeightsCWriter", "LiteAppCWriter", "RuntimeGenerator", "WeightsBinaryWriter"})
            run_pass(run, p);
        // The raw weight file holds exactly the weight pool the C tables hold.
        const std::string bin = slurp(run.out / "net_data.bin");
        EXPECT_EQ(std::vector<std::uint8_t>(bin.begin(), bin.end()), from.weights());

        const NetworkProgram program{run.out, {"net.c", "net_data.c", "net_data_params.c", "net_main.c", "net_inputs.c"}};
        std::string log;
        std::vector<std::int8_t> got;
        ASSERT_TRUE(program.run_on_host(got, log)) << log << slurp(run.out / "net.c");
        EXPECT_EQ(got, expected) << "on the host";
        host_equal += got == expected;
        // No allocation in the generated code (a sanitizer build brings its own allocator calls).
        if (std::string(CORVANE_RT_HOST_LINK_FLAGS).empty()) {
            ASSERT_EQ(run_logged("nm '" + program.host_program().string() +
                                     "' | grep -E ' U (malloc|calloc|realloc|free)$' || true",
                                 log),
                      0);
            EXPECT_EQ(log, "");
        }
        if (!target) continue;
        ASSERT_TRUE(program.run_on_qemu(got, log)) << log;
        EXPECT_EQ(got, expected) << "on qemu mps2-an386";
        target_equal += got == expected;
    }
    EXPECT_GE(host_equal, 5);
    std::cout << "[ counts  ] generated models equal on the host " << host_equal << ", on qemu " << target_equal
              << (target ? "" : " (no Cortex-M4 tool chain or qemu)") << "\n";
}

TEST(NetworkCWriters, AKernelTheLibraryLacksStopsBeforeAnyFile) {
    if (!fs::exists(kWriterModels / "tflite/tflite-micro/hello_world_int8.tflite")) GTEST_SKIP() << "no shared models";
    const tflmin::Model model = tflmin::Model::load((kWriterModels / "tflite/tflite-micro/hello_world_int8.tflite").string());
    cconf_fixture::FromTflite from(model, "net");
    ASSERT_EQ(from.build(), "");
    from.conf()["layers"][0][1]["tags"]["c_layer_forward"] = "forward_dense_nowhere";
    CWriterRun run;
    try {
        NetworkCWriter::write(from.conf(), run.out, run.out);
        ADD_FAILURE() << "an unknown kernel was accepted";
    } catch (const NotImplementedError& e) {
        EXPECT_NE(std::string(e.what()).find("layer L1: the run-time library has no kernel forward_dense_nowhere"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(fs::is_empty(run.out));
    // A function the layer hands its kernel (an element operation, an activation) is checked too:
    // an unknown one would only fail when the user builds the files.
    from.conf()["layers"][0][1]["tags"]["c_layer_forward"] = "forward_dense_integer_SSSA";
    for (const std::string field : {".operation = ai_pow_f32", ".nl_func = AI_HANDLE_PTR(nl_func_gelu_array_integer)"}) {
        from.conf()["layers"][0][1]["tags"]["c_param_strings"] = json::array({field});
        try {
            NetworkCWriter::write(from.conf(), run.out, run.out);
            ADD_FAILURE() << "an unknown function was accepted: " << field;
        } catch (const NotImplementedError& e) {
            const std::string fn = field.find('(') != std::string::npos ? "nl_func_gelu_array_integer" : "ai_pow_f32";
            EXPECT_NE(std::string(e.what()).find("layer L1: the run-time library has no function " + fn), std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(fs::is_empty(run.out));
    }
    // A layer run through the lite interface hands its kernel the same functions.
    from.conf()["layers"][0][1]["tags"]["c_param_strings"] = json::array({".operation = ai_pow_f32"});
    json lite = json::array();
    for (const auto& l : from.conf()["layers"][0])
        lite.push_back({{"layer", l}, {"lite_function", "forward_lite_" + l["layer_name"].get<std::string>()}});
    from.conf()["hybrid_lite"]["layers"] = lite;
    from.conf()["layers"] = json::array({json::array()});
    try {
        NetworkCWriter::write(from.conf(), run.out, run.out);
        ADD_FAILURE() << "an unknown function of a lite layer was accepted";
    } catch (const NotImplementedError& e) {
        EXPECT_NE(std::string(e.what()).find("layer L1: the run-time library has no function ai_pow_f32"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(fs::is_empty(run.out));
}

TEST(NetworkCWriters, NamesThatAreNoCIdentifiersAreRefused) {
    if (!fs::exists(kWriterModels / "tflite/tflite-micro/hello_world_int8.tflite")) GTEST_SKIP() << "no shared models";
    const tflmin::Model model = tflmin::Model::load((kWriterModels / "tflite/tflite-micro/hello_world_int8.tflite").string());
    struct Case {
        std::function<void(json&)> edit;
        const char* message;
    } cases[] = {
        {[](json& c) { c["tensors"][0]["name"] = "t0; system(\"x\")"; }, "is not a C identifier"},
        {[](json& c) { c["layers"][0][0]["layer_name"] = "L0 */"; }, "'L0 */' is not a C identifier"},
        {[](json& c) { c["layers"][0][0]["tensor_chain"]["input"][0] = "&nowhere"; }, "names the unknown tensor &nowhere"},
        {[](json& c) { c["arrays"][0]["fmt_data"] = "LISIDUL_FORMAT_S8); evil("; }, "malformed C format"},
        {[](json& c) { c["net_name"] = "../x"; }, "is not a C identifier"},
    };
    for (const auto& c : cases) {
        cconf_fixture::FromTflite from(model, "net");
        ASSERT_EQ(from.build(), "");
        c.edit(from.conf());
        CWriterRun run;
        try {
            NetworkCWriter::write(from.conf(), run.out, run.out);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_TRUE(fs::is_empty(run.out));
    }
}

}  // namespace
}  // namespace unity_test_network_c_writers
}  // namespace corvane

namespace corvane {
namespace unity_test_network_c_writers {
namespace {

// The fixture network: one int8 dense layer (input scale 0.5, weight scale 0.25, output scale 1,
// zero points 0), weights [[1, 2, 3, 4], [0, -2, 0, -2]], bias [0, 8]. For the input
// [8, -8, 16, 8]: accumulators 72 and 8, times 0.5 * 0.25 / 1 give the outputs 9 and 1. A blob
// whose bias is [0, 16] instead gives 9 and 2.
json fixture_conf() {
    std::ifstream in(fs::path(CORVANE_FIXTURES_DIR) / "c_writers" / "dense_int8_c_conf.json");
    json conf = json::parse(in);
    for (auto& b : conf["weights"]["buffers"]) {
        const std::string hex = b["buffer_data_hex"].get<std::string>();
        std::vector<std::uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(std::uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        b.erase("buffer_data_hex");
        b["buffer_data"] = json::binary(bytes);
    }
    return conf;
}

TEST(NetworkCWriters, FixtureNetworkRunsWithTablesAndWithABlob) {
    if (!have_tool("cc")) GTEST_SKIP() << "no C compiler";
    CWriterRun run;
    const json conf = fixture_conf();
    const auto files = NetworkCWriter::write(conf, run.out, run.out);
    const auto data = WeightsCWriter::write(conf, run.out, run.out);
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(data.size(), 4u);
    const std::string config = slurp(run.out / "tiny_config.h");
    for (const char* macro : {"#define AI_TINY_IN_NUM (1)", "#define AI_TINY_OUT_NUM (1)",
                              "#define AI_TINY_IN_1_SIZE_BYTES (4)", "#define AI_TINY_OUT_1_SIZE_BYTES (2)",
                              "#define AI_TINY_ACTIVATIONS_COUNT (1)", "#define AI_TINY_ACTIVATIONS_SIZE (16)",
                              "#define AI_TINY_WEIGHTS_SIZE (16)"})
        EXPECT_NE(config.find(macro), std::string::npos) << macro << "\n" << config;
    std::ofstream(run.out / "app.c")
        << "#include <stdio.h>\n#include <string.h>\n#include \"tiny.h\"\n"
           "static ai_u64 pool[2];\n"
           "static const ai_u8 blob[16] = {1, 2, 3, 4, 0, 0xfe, 0, 0xfe, 0, 0, 0, 0, 16, 0, 0, 0};\n"
           "static int once(ai_handle weights) {\n"
           "  ai_handle net = NULL, pools[1];\n  ai_size sizes[1];\n  ai_u16 n = 0;\n  ai_buffer* in;\n  ai_buffer* out;\n"
           "  const ai_i8 x[4] = {8, -8, 16, 8};\n"
           "  pools[0] = pool;\n  sizes[0] = sizeof pool;\n"
           "  if (tiny_create(&net).type != AI_ERROR_NONE) return 1;\n"
           "  if (!tiny_init(net, pools, sizes, 1, weights, weights ? sizeof blob : 0)) return 2;\n"
           "  in = tiny_inputs(net, &n);\n  memcpy(in[0].data, x, sizeof x);\n"
           "  if (tiny_run(net, NULL, NULL) != 1) return 3;\n"
           "  out = tiny_outputs(net, &n);\n"
           "  printf(\"%d %d %u\\n\", ((ai_i8*)out[0].data)[0], ((ai_i8*)out[0].data)[1], (unsigned)out[0].byte_size);\n"
           "  tiny_destroy(net);\n  return 0;\n}\n"
           "int main(void) { return once(NULL) || once((ai_handle)blob); }\n";
    std::string log;
    const fs::path exe = run.out / "app";
    ASSERT_EQ(run_logged("cc " + kStrictC + " -I'" + std::string(CORVANE_SOURCE_DIR) + "/runtime/include' -I'" +
                             run.out.string() + "' '" + (run.out / "tiny.c").string() + "' '" +
                             (run.out / "tiny_data_params.c").string() + "' '" + (run.out / "tiny_data.c").string() +
                             "' '" + (run.out / "app.c").string() + "' '" + CORVANE_RT_LIBRARY + "' -lm " +
                             CORVANE_RT_HOST_LINK_FLAGS + " -o '" + exe.string() + "'",
                         log),
              0)
        << log << slurp(run.out / "tiny.c");
    ASSERT_EQ(run_logged("'" + exe.string() + "'", log), 0) << log;
    EXPECT_EQ(log, "9 1 2\n9 2 2\n");
}

// The weights file of a big model holds its tables as strings, which the compilers read in a small
// part of the memory and time of a list of bytes. Either form, strict C99 with -pedantic, gives the
// arrays their exact bytes (a dump of the linked table), sizes, alignment and read-only section, and
// the network reading them its outputs; the cross compiler builds them clean too.
TEST(NetworkCWriters, WeightTablesKeepTheirBytesAsListsAndAsStrings) {
    if (!have_tool("cc") || !have_tool("nm") || !have_tool("readelf")) GTEST_SKIP() << "no C compiler";
    const bool cross = have_tool("arm-none-eabi-gcc");
    struct Case {
        size_t size;
        bool split, strings;
    };
    const size_t mib = size_t{1} << 20;
    for (const Case& c : {Case{16, false, false}, Case{mib - 1, false, false}, Case{mib, false, true},
                          Case{mib + 17, false, true}, Case{mib + 3, true, true}}) {
        SCOPED_TRACE(fmt::format("{} bytes{}", c.size, c.split ? ", split" : ""));
        CWriterRun run;
        json conf = fixture_conf();
        std::vector<std::uint8_t> bytes = conf["weights"]["buffers"][0]["buffer_data"].get_binary();
        // Past the layer's own weights, every byte value, "\0", '"' and '\\' among them.
        for (std::uint32_t x = 12345; bytes.size() < c.size;) {
            x = x * 1103515245u + 12345u;
            bytes.push_back(std::uint8_t(x >> 16));
        }
        conf["weights"]["buffers"][0]["buffer_data"] = json::binary(bytes);
        NetworkCWriter::write(conf, run.out, run.out, c.split);
        WeightsCWriter::write(conf, run.out, run.out, c.split);
        const std::string params = slurp(run.out / "tiny_data_params.c");
        EXPECT_EQ(params.find("0x") == std::string::npos, c.strings) << params.substr(0, 1200);

        std::string log;
        const std::string inc = " -I'" + std::string(CORVANE_SOURCE_DIR) + "/runtime/include' -I'" + run.out.string() + "'";
        const fs::path object = run.out / "params.o";
        ASSERT_EQ(run_logged("cc " + kStrictC + " -pedantic" + inc + " -c '" + (run.out / "tiny_data_params.c").string() +
                                 "' -o '" + object.string() + "'",
                             log),
                  0)
            << log;
        if (cross) {
            EXPECT_EQ(run_logged("arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -O2 " + kStrictC + " -pedantic" + inc + " -c '" +
                                     (run.out / "tiny_data_params.c").string() + "' -o '" + (run.out / "m4.o").string() + "'",
                                 log),
                      0)
                << log;
        }
        if (!c.split) {
            // Size and kind of the table's symbol (global, read-only data); its section aligned to 8
            // at least.
            ASSERT_EQ(run_logged("nm -S '" + object.string() + "' | awk '$4 == \"tiny_weights_0\" {print $2, $3}'", log), 0);
            EXPECT_EQ(log, fmt::format("{:016x} R\n", c.size));
            ASSERT_EQ(run_logged("readelf -SW '" + object.string() + "' | grep -F ' .rodata ' | awk '{print $NF}'", log), 0);
            EXPECT_GE(std::atoi(log.c_str()), 8) << log;
        }
        std::ofstream(run.out / "app.c")
            << "#include <stdio.h>\n#include <string.h>\n#include \"tiny.h\"\n#include \"tiny_data_params.h\"\n"
               "static ai_u64 pool[2];\n"
               "int main(int argc, char** argv) {\n"
               "  ai_handle net = NULL, pools[1];\n  ai_size sizes[1];\n  ai_u16 n = 0;\n  ai_buffer* out;\n"
               "  const ai_i8 x[4] = {8, -8, 16, 8};\n  FILE* f;\n"
               "  pools[0] = pool;\n  sizes[0] = sizeof pool;\n"
               "  if (tiny_create(&net).type != AI_ERROR_NONE || !tiny_init(net, pools, sizes, 1, NULL, 0)) return 1;\n"
               "  memcpy(tiny_inputs(net, &n)[0].data, x, sizeof x);\n"
               "  if (tiny_run(net, NULL, NULL) != 1) return 2;\n"
               "  out = tiny_outputs(net, &n);\n"
               "  printf(\"%d %d\\n\", ((ai_i8*)out[0].data)[0], ((ai_i8*)out[0].data)[1]);\n"
               "  tiny_destroy(net);\n"
               "  if (argc < 2 || !(f = fopen(argv[1], \"wb\"))) return 3;\n"
            << (c.split ? "" : "  fwrite(tiny_weights_0, 1, AI_TINY_DATA_WEIGHTS_0_SIZE, f);\n")
            << "  return fclose(f) != 0;\n}\n";
        const fs::path exe = run.out / "app", dump = run.out / "dump.bin";
        ASSERT_EQ(run_logged("cc " + kStrictC + inc + " '" + (run.out / "tiny.c").string() + "' '" + object.string() +
                                 "' '" + (run.out / "tiny_data.c").string() + "' '" + (run.out / "app.c").string() + "' '" +
                                 CORVANE_RT_LIBRARY + "' -lm " + CORVANE_RT_HOST_LINK_FLAGS + " -o '" + exe.string() + "'",
                             log),
                  0)
            << log;
        ASSERT_EQ(run_logged("'" + exe.string() + "' '" + dump.string() + "'", log), 0) << log;
        EXPECT_EQ(log, "9 1\n");
        if (!c.split) {
            const std::string got = slurp(dump);
            EXPECT_TRUE(std::vector<std::uint8_t>(got.begin(), got.end()) == bytes) << "the table's bytes differ";
        }
    }
}

// The fixture network with a state tensor (two floats at byte 8 of a 16-byte state pool) in the
// dense layer's scratch list and the layer's flags `flags`.
json stateful_conf(const std::string& flags, std::int64_t offset) {
    json conf = fixture_conf();
    conf["arrays"].push_back(json::parse(R"({"name": "dense_st_array", "fmt": {"this_type": "FORMAT",
        "format_type": "FLOAT", "bit_size": 32}, "fmt_data": "LISIDUL_FORMAT_FLOAT", "size": 2,
        "tensor_type": "STATES"})"));
    conf["tensors"].push_back(json::parse(R"({"name": "dense_st", "shape": {"shape": [2], "axes": ["CH"]},
        "tensor_type": "STATES", "arrays": [{"array": "&dense_st_array"}]})"));
    conf["states"] = json::parse(R"({"size": 16, "buffers": [{"name": "net_states", "pool_id": 0, "pool_size": 16,
        "buffer_offsets": [{"buffer_name": "dense_st_array", "offset": 0}]}]})");
    conf["states"]["buffers"][0]["buffer_offsets"][0]["offset"] = offset;
    conf["layers"][0][0]["tensor_chain"]["scratch"] = json::array({"&dense_st"});
    conf["layers"][0][0]["tags"]["c_layer_flags"] = flags;
    return conf;
}

// A state tensor lies in a state pool of the generated code; a layer whose flags ask for an init
// function its record does not have (a dense layer has none) fails the network's init with the
// layer's id rather than running without its set-up. Misplaced states and flags that are no
// number are refused by name.
TEST(NetworkCWriters, StatePoolsAndLayerFlags) {
    if (!have_tool("cc")) GTEST_SKIP() << "no C compiler";
    CWriterRun run;
    const json conf = stateful_conf("0x1000005", 8);
    NetworkCWriter::write(conf, run.out, run.out);
    WeightsCWriter::write(conf, run.out, run.out);
    const std::string c = slurp(run.out / "tiny.c");
    for (const char* text : {"static ai_u32 tiny_states_0[4];",
                             "static ai_tensor dense_st = { (ai_handle)((ai_u8*)tiny_states_0 + 8), LISIDUL_FORMAT_FLOAT",
                             "{ (ai_layer*)&dense_layer, 0x1000005 },", ".n_lifecycle = 1,"})
        EXPECT_NE(c.find(text), std::string::npos) << text << "\n" << c;
    EXPECT_EQ(c.find("AI_LITE_LAYER_CONST ai_layer_dense dense_layer"), std::string::npos) << "its init writes the record";
    std::ofstream(run.out / "app.c")
        << "#include <stdio.h>\n#include \"tiny.h\"\n"
           "static ai_u64 pool[2];\n"
           "int main(void) {\n  ai_handle net = NULL, pools[1];\n  ai_size sizes[1];\n  ai_error e;\n"
           "  pools[0] = pool;\n  sizes[0] = sizeof pool;\n"
           "  if (tiny_create(&net).type != AI_ERROR_NONE) return 1;\n"
           "  if (tiny_init(net, pools, sizes, 1, NULL, 0)) return 2;\n"
           "  e = tiny_get_error(net);\n  printf(\"%x %u\\n\", (unsigned)e.type, (unsigned)e.code);\n  return 0;\n}\n";
    std::string log;
    const fs::path exe = run.out / "app";
    ASSERT_EQ(run_logged("cc " + kStrictC + " -I'" + std::string(CORVANE_SOURCE_DIR) + "/runtime/include' -I'" +
                             run.out.string() + "' '" + (run.out / "tiny.c").string() + "' '" +
                             (run.out / "tiny_data_params.c").string() + "' '" + (run.out / "tiny_data.c").string() +
                             "' '" + (run.out / "app.c").string() + "' '" + CORVANE_RT_LIBRARY + "' -lm " +
                             CORVANE_RT_HOST_LINK_FLAGS + " -o '" + exe.string() + "'",
                         log),
              0)
        << log << c;
    ASSERT_EQ(run_logged("'" + exe.string() + "'", log), 0) << log;
    EXPECT_EQ(log, "31 0\n");  // AI_ERROR_INIT_FAILED, layer 0

    CWriterRun bad;
    EXPECT_EQ(testing_support::message_of<ValueError>(
                  [&] { NetworkCWriter::write(stateful_conf("0x1000005", 12), bad.out, bad.out); }),
              "c_conf: state array dense_st_array lies outside its state pool");
    json unplaced = stateful_conf("0x1000005", 8);
    unplaced["states"]["buffers"][0]["buffer_offsets"] = json::array();
    EXPECT_EQ(testing_support::message_of<ValueError>([&] { NetworkCWriter::write(unplaced, bad.out, bad.out); }),
              "c_conf: state array dense_st_array lies in no state pool");
    EXPECT_EQ(testing_support::message_of<ValueError>(
                  [&] { NetworkCWriter::write(stateful_conf("0x1); abort(", 8), bad.out, bad.out); }),
              "c_conf: layer dense_layer has the flags '\"0x1); abort(\"', which is no hexadecimal number");
}

// Zero points in the tensor records: bytes for 8-bit tensors (an unsigned one's 128 to 255 as the
// same byte, as before); a 16-bit tensor whose zero points a byte cannot hold gets them in 16
// bits and the flag that tells the library so (a uint16 one above 32767 as its 16 bits); a zero
// point the record cannot hold is refused by name, nothing written.
TEST(NetworkCWriters, SixteenBitZeroPointsGetRecordsOfTheirWidth) {
    struct Case {
        int bits;
        const char* format;
        std::int64_t zero;
        std::vector<std::string> texts;  // in the network source; none: refused
    };
    const std::vector<Case> cases = {
        {8, "LISIDUL_FORMAT_U8", 200,
         {"static const ai_i8 input_0_array_intq_zero[] = { -56 };", "LISIDUL_FORMAT_U8|AI_FMT_FLAG_IS_IO, 0,",
          "{1, input_0_array_intq_scale, input_0_array_intq_zero}"}},
        {16, "LISIDUL_FORMAT_S16", -5, {"static const ai_i8 input_0_array_intq_zero[] = { -5 };"}},
        {16, "LISIDUL_FORMAT_S16", -1000,
         {"static const ai_i16 input_0_array_intq_zero[] = { -1000 };",
          "LISIDUL_FORMAT_S16|AI_FMT_FLAG_IS_IO|AI_FMT_FLAG_ZERO16, 0,",
          "{1, input_0_array_intq_scale, (const ai_i8*)input_0_array_intq_zero}"}},
        {16, "LISIDUL_FORMAT_U16", 40000, {"static const ai_i16 input_0_array_intq_zero[] = { -25536 };"}},
        {8, "LISIDUL_FORMAT_S8", 300, {}},
        {16, "LISIDUL_FORMAT_S16", 40000, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.format << " zero " << k.zero);
        json conf = fixture_conf();
        json& a = conf["arrays"][0];
        a["fmt"]["bit_size"] = k.bits;
        a["fmt_data"] = std::string(k.format) + "|AI_FMT_FLAG_IS_IO";
        a["intq"]["zero"] = json::array({k.zero});
        CWriterRun run;
        if (k.texts.empty()) {
            EXPECT_EQ(testing_support::message_of<ValueError>([&] { NetworkCWriter::write(conf, run.out, run.out); }),
                      fmt::format("c_conf: array input_0_array has the zero point {}, which its {}-bit record cannot hold",
                                  k.zero, k.bits));
            EXPECT_TRUE(fs::is_empty(run.out));
            continue;
        }
        NetworkCWriter::write(conf, run.out, run.out);
        const std::string c = slurp(run.out / "tiny.c");
        for (const std::string& text : k.texts) EXPECT_NE(c.find(text), std::string::npos) << text << "\n" << c;
        // The other tensors keep their byte records.
        EXPECT_NE(c.find("static const ai_i8 dense_out_array_intq_zero[] = { 0 };"), std::string::npos) << c;
    }
}

}  // namespace
// A run into a fresh folder makes it; a path that is a file stops before any file is written.
// The files are rendered into temporary files beside them and put in place once all are done: a
// file that cannot be written names itself and leaves neither the set's files nor a temporary.
TEST(NetworkCWriters, AFileThatCannotBeWrittenLeavesNoneOfTheSet) {
    CWriterRun run;
    const fs::path src = run.out / "src", inc = run.out / "inc";
    fs::create_directories(src);
    fs::create_directories(inc);
    // A folder where the third file's temporary goes.
    fs::create_directories(src / fmt::format(".tiny_data.c.tmp{}", ::getpid()));
    try {
        WeightsCWriter::write(fixture_conf(), src, inc);
        ADD_FAILURE() << "a file that cannot be written was reported written";
    } catch (const OSError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot write " + (src / "tiny_data.c").string() + ": "), std::string::npos)
            << e.what();
    }
    fs::remove(src / fmt::format(".tiny_data.c.tmp{}", ::getpid()));
    EXPECT_TRUE(fs::is_empty(src));
    EXPECT_TRUE(fs::is_empty(inc));
    // Written, the set is whole and leaves no temporary.
    const auto files = WeightsCWriter::write(fixture_conf(), src, inc);
    EXPECT_EQ(files.size(), 4u);
    size_t in_place = 0;
    for (const auto& dir : {src, inc})
        for (const auto& f : fs::directory_iterator(dir)) {
            EXPECT_NE(f.path().filename().string()[0], '.') << f.path();
            ++in_place;
        }
    EXPECT_EQ(in_place, 4u);
}

// A write that fails partway through a weight table formatted as it is written (here at a file
// size limit, as on a full disk): the error names the file and the reason, and nothing of the set,
// no temporary either, is left.
TEST(NetworkCWriters, AWriteThatFailsInsideAStreamedTableLeavesNothing) {
    CWriterRun run;
    const fs::path src = run.out / "src", inc = run.out / "inc";
    fs::create_directories(src);
    fs::create_directories(inc);
    json conf = fixture_conf();
    std::vector<std::uint8_t> bytes = conf["weights"]["buffers"][0]["buffer_data"].get_binary();
    bytes.resize(std::size_t{2} << 20, 0x5a);
    conf["weights"]["buffers"][0]["buffer_data"] = json::binary(bytes);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Past the limit a write fails with EFBIG instead of the signal ending the program.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 1 << 20;  // the table's text is about 8 MiB
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        WeightsCWriter::write(conf, src, inc);
    } catch (const OSError& e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    const std::string expected = "cannot write " + (src / "tiny_data_params.c").string() + ": ";
    EXPECT_NE(message.find(expected), std::string::npos) << message;
    EXPECT_GT(message.size(), message.find(expected) + expected.size()) << "no reason: " << message;
    EXPECT_TRUE(fs::is_empty(src)) << fs::directory_iterator(src)->path();
    EXPECT_TRUE(fs::is_empty(inc));
}

TEST(NetworkCWriters, TheOutputFolderIsMadeAndAFileInItsPlaceIsRefused) {
    CWriterRun run;
    run.solution().get_c_config() = fixture_conf();
    const fs::path fresh = run.out / "new" / "sub";
    run.context().set_option("general.output_dir", fresh.string());
    auto p = pass_class("NetworkCWriter").create();  // one instance per run
    p->initialize(run.ir);
    EXPECT_EQ(p->exec(), AIPassOutcome::SUCCESS);
    EXPECT_TRUE(fs::exists(fresh / "tiny.c"));

    const fs::path file = run.out / "plain";
    std::ofstream(file) << "x";
    run.context().set_option("general.output_dir", file.string());
    AIPass::clear();  // a second run of the writer
    p = pass_class("NetworkCWriter").create();
    p->initialize(run.ir);
    try {
        p->exec();
        ADD_FAILURE() << "a file as output folder was accepted";
    } catch (const OSError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot create the output folder " + file.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(slurp(file), "x");
}


// The lambda-function writer has nothing to do for a network without lambda layers (no TFLite
// model has them) and stops loudly, writing nothing, for one that has.
TEST(LambdaFunctionsCWriter, SkipsWithoutLambdaLayersAndStopsLoudlyWithThem) {
    CWriterRun run;
    run.solution().get_c_config() = fixture_conf();
    auto p = pass_class("LambdaFunctionsCWriter").create();
    p->initialize(run.ir);
    EXPECT_FALSE(p->has_to_be_executed());
    run.solution().get_c_config()["lambda_functions"] = json::array();
    EXPECT_FALSE(p->has_to_be_executed());
    run.solution().get_c_config()["lambda_functions"] = json::array({{{"name", "lambda_0"}}});
    EXPECT_TRUE(p->has_to_be_executed());
    EXPECT_EQ(testing_support::message_of<NotImplementedError>([&] { p->exec(); }),
              "LambdaFunctionsCWriter: C functions of lambda layers");
    EXPECT_TRUE(fs::is_empty(run.out));
}

}  // namespace unity_test_network_c_writers
}  // namespace corvane
