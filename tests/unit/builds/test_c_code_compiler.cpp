// A host validation build end to end over the build tree's reference workspace: the inspector
// workspace chosen and filled, network_tester's generated C built into the validation program,
// which gives the model's expected output.
#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "passes/backend/builds/c_code_compiler.hpp"
#include "passes/backend/builds/workspace_paths.hpp"
#include "passes/pass_registry.hpp"
#include "unit/c_writers/c_conf_from_tflite.hpp"
#include "unit/c_writers/c_writers_fixture.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/build_tools.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/subprocess.hpp"

#include "../runtime/include/ai_lite_types.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::CWriterRun;
using testing_support::message_of;

const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);

// Looks the pass up by its registered name and takes it through initialize, the has_to_be_executed
// check and exec, so a pass that would skip is reported by name. ASSERT_TRUE returns from this
// helper alone, which is why it is void; the calling test carries on with its own checks.
void run_pass(CWriterRun& run, const char* name) {
    auto p = pass_class(name).create();
    p->initialize(run.ir);
    ASSERT_TRUE(p->has_to_be_executed()) << name;
    p->exec();
}

// Turns the hex dump between the two markers of the program's output into bytes: the words "0aff
// 7f" give 0x0a, 0xff, 0x7f. With either marker absent the result is empty, so the caller's
// comparison fails and shows the difference instead of this function throwing.
std::vector<std::uint8_t> results(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    const auto b = text.find("BEGIN-RESULTS"), e = text.find("END-RESULTS");
    if (b == std::string::npos || e == std::string::npos) return bytes;
    // 13 is the length of "BEGIN-RESULTS"; the slice starts just behind that marker and stops
    // before the end marker.
    std::istringstream in(text.substr(b + 13, e - b - 13));
    // White space and line breaks separate words, so the dump may be wrapped anywhere between
    // bytes. Within a word the digits are taken two at a time.
    for (std::string w; in >> w;)
        for (size_t i = 0; i + 1 < w.size(); i += 2) bytes.push_back(std::uint8_t(std::stoi(w.substr(i, 2), nullptr, 16)));
    return bytes;
}

// network_tester (an int8 model with its input and expected output) as the C configuration of
// "net", for the builds over the build tree's reference workspace; `missing` names what is not
// here (the model or the workspace), and the tests skip.
struct NetworkTester {
    const fs::path dir = kModels / "tflite" / "tflite-micro" / "network_tester";
    const fs::path ref = workspace::inspector_folder() / "workspace";
    std::string missing;
    std::unique_ptr<tflmin::Model> model;
    // Declared after the model it is made from, so it is destroyed before that model.
    std::unique_ptr<cconf_fixture::FromTflite> from;
    std::string input, expected;

    // When something is absent the constructor only fills `missing` and leaves `model` and `from`
    // null. A test therefore has to check `missing` and skip before it touches `from`.
    NetworkTester() {
        if (!fs::exists(dir / "network_model.tflite")) {
            missing = "no shared model in " + dir.string();
        } else if (!fs::exists(ref / "lib" / "static" / "libruntime.a")) {
            missing = "no reference workspace at " + ref.string();
        } else {
            model = std::make_unique<tflmin::Model>(tflmin::Model::load((dir / "network_model.tflite").string()));
            from = std::make_unique<cconf_fixture::FromTflite>(*model, "net");
            input = testing_support::slurp(dir / "input_data.bin");
            expected = testing_support::slurp(dir / "expected_output_data.bin");
        }
    }
};

TEST(CCodeCompiler, HostValidationOfNetworkTesterThroughTheWorkspace) {
    NetworkTester nt;
    if (!nt.missing.empty()) GTEST_SKIP() << nt.missing;
    // An empty string means that the configuration was built; conf() is read only after this
    // check.
    ASSERT_EQ(nt.from->build(), "");

    CWriterRun run;
    run.context().set_option("general.command", "VALIDATE");
    run.context().set_option("validate.mode", "HOST");
    run.context().set_option("validate.desc", "app");
    run.context().set_option("general.name", "net");
    // The configuration goes straight into the solution, so the writer passes can run without the
    // passes that would normally come before them.
    run.solution().get_c_config() = nt.from->conf();
    run.ir.set_input_output(make_owned<InputOutput>());
    // The program is later started without arguments, so its input has to be in place before the
    // writers run. The shape is one batch of N elements, and with Int8 the element count equals
    // the byte count.
    run.ir.get_input_output()->set_data(
        IOType::INPUT, RunPlatform::TARGET_C,
        {NdArray::from_bytes(DType::Int8, {1, std::int64_t(nt.input.size())}, nt.input.data(), nt.input.size())});
    // This pass has to come first: it sets the inspector path under the run's output folder, which
    // the next check reads back.
    run_pass(run, "InspectorWorkspaceConfigurator");
    const fs::path work = run.out / "ws" / "inspector_net" / "workspace";
    ASSERT_EQ(run.context().get_inspector_path(), work.string());
    // Checked before the writers run, so what the folder holds afterwards comes from this run.
    EXPECT_TRUE(fs::is_empty(work / "generated"));
    for (const char* p : {"NetworkCWriter", "WeightsCWriter", "LiteAppCWriter", "UserWorkspaceChecker"}) run_pass(run, p);
    EXPECT_TRUE(fs::exists(work / "lib" / "static" / "libruntime.a"));
    EXPECT_TRUE(fs::exists(work / "include" / "ai_network.h"));
    EXPECT_TRUE(fs::exists(work / "Makefile"));
    run_pass(run, "CCodeCompiler");
    const fs::path program = work / "generated" / "net_validation";
    ASSERT_TRUE(fs::exists(program)) << run.console.text();
    const ProcessResult r = run_process({program.string()});
    ASSERT_TRUE(r.ok()) << r.status_text() << r.stdout_data;
    // Compared as raw bytes with no tolerance; an int8 output of -1 has to appear as 0xff.
    EXPECT_EQ(results(r.stdout_data), std::vector<std::uint8_t>(nt.expected.begin(), nt.expected.end()));
}

TEST(CCodeCompiler, RefusesAWorkspaceWithoutTheLibraryAndSkipsWithoutAHostLibrary) {
    CWriterRun run;
    run.context().set_option("general.command", "VALIDATE");
    run.context().set_option("general.name", "net");
    run.context().set_inspector_path((run.out / "empty").string());
    CCodeCompiler pass;
    pass.initialize(run.ir);
    // The absent library does not make the pass skip: it still asks to be executed, and the
    // refusal comes from exec.
    ASSERT_TRUE(pass.has_to_be_executed());
    EXPECT_EQ(message_of<OSError>([&] { pass.exec(); }),
              "the workspace " + (run.out / "empty").string() + " holds no run-time library (include/ and lib/static/libruntime.a)");
    {
        CWriterRun plain;
        // GENERATE without generate.dll needs no host build, so the pass skips.
        plain.context().set_option("general.command", "GENERATE");
        CCodeCompiler skipped;
        skipped.initialize(plain.ir);
        EXPECT_FALSE(skipped.has_to_be_executed());
    }
}

// Without the application main the same workspace gives a shared library of the network API,
// which runs network_tester when loaded.
TEST(CCodeCompiler, HostLibraryOfNetworkTesterLoadsAndRuns) {
    NetworkTester nt;
    if (!nt.missing.empty()) GTEST_SKIP() << nt.missing;
    ASSERT_EQ(nt.from->build(), "");
    CWriterRun run;
    run.context().set_option("general.command", "VALIDATE");
    run.context().set_option("validate.mode", "HOST");
    run.context().set_option("general.name", "net");
    run.solution().get_c_config() = nt.from->conf();
    // Neither validate.desc nor LiteAppCWriter is used here, so no main is written and the build
    // ends in libnet.so instead of net_validation.
    for (const char* p : {"InspectorWorkspaceConfigurator", "NetworkCWriter", "WeightsCWriter", "UserWorkspaceChecker",
                          "CCodeCompiler"})
        run_pass(run, p);
    const fs::path so = run.out / "ws" / "inspector_net" / "workspace" / "generated" / "libnet.so";
    ASSERT_TRUE(fs::exists(so)) << run.console.text();
    // RTLD_NOW resolves undefined functions while loading, so a run-time function left out of the
    // link fails here and not at its first call.
    void* handle = ::dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    using Create = ai_error (*)(ai_handle*);
    using Init = ai_bool (*)(ai_handle, const ai_handle*, const ai_size*, ai_u16, ai_handle, ai_size);
    using Io = ai_buffer* (*)(ai_handle, ai_u16*);
    using Run = ai_i32 (*)(ai_handle, const ai_buffer*, ai_buffer*);
    // The symbol prefix is general.name. dlsym returns an untyped pointer, so the aliases above
    // must match the generated signatures exactly.
    const auto create = reinterpret_cast<Create>(::dlsym(handle, "net_create"));
    const auto init = reinterpret_cast<Init>(::dlsym(handle, "net_init"));
    const auto inputs = reinterpret_cast<Io>(::dlsym(handle, "net_inputs"));
    const auto outputs = reinterpret_cast<Io>(::dlsym(handle, "net_outputs"));
    const auto run_net = reinterpret_cast<Run>(::dlsym(handle, "net_run"));
    ASSERT_TRUE(create && init && inputs && outputs && run_net);
    // Only the network API and the run-time entry points are exported.
    EXPECT_EQ(::dlsym(handle, "net_data_weights_table"), nullptr);
    std::vector<std::vector<std::uint64_t>> pools;
    std::vector<ai_handle> pool_ptrs;
    std::vector<ai_size> sizes;
    for (const auto& b : nt.from->conf()["activations"]["buffers"]) {
        const auto n = b["pool_size"].get<std::int64_t>();
        // Rounds the byte size up to 64-bit words and adds a spare one: 20 bytes give 27 / 8 + 1 =
        // 4 words. The uint64_t elements also align the pool for 64-bit access.
        pools.emplace_back(static_cast<std::size_t>((n + 7) / 8 + 1));
        // The network is told the size it asked for, not the rounded one. Entry i of `sizes` and
        // of `pool_ptrs` describe the same pool.
        sizes.push_back(static_cast<ai_size>(n));
    }
    for (auto& p : pools) pool_ptrs.push_back(p.data());
    ai_handle net = nullptr;
    ASSERT_EQ(create(&net).type, 0u);
    ASSERT_TRUE(init(net, pool_ptrs.data(), sizes.data(), static_cast<ai_u16>(sizes.size()), nullptr, 0));
    ai_u16 n_in = 0, n_out = 0;
    ai_buffer* in = inputs(net, &n_in);
    ai_buffer* out = outputs(net, &n_out);
    ASSERT_EQ(n_in, 1);
    ASSERT_EQ(n_out, 1);
    // These vectors own the memory that the buffers point to, so they have to outlive the run
    // call.
    std::vector<std::int8_t> in_bytes(nt.input.begin(), nt.input.end()), out_bytes(nt.expected.size());
    in[0].data = in_bytes.data();
    out[0].data = out_bytes.data();
    EXPECT_EQ(run_net(net, in, out), 1);
    // Converting both sides to uint8_t compares bit patterns, whether or not plain char is signed.
    EXPECT_EQ(std::vector<std::uint8_t>(out_bytes.begin(), out_bytes.end()),
              std::vector<std::uint8_t>(nt.expected.begin(), nt.expected.end()));
    ::dlclose(handle);
}

// In developer mode the build runs in a workspace of the run's own that reads the installation's:
// a generation's shared library goes to the output folder, the run's folder goes with the run and
// the installation's workspace is left as it was.
TEST(CCodeCompiler, ADeveloperGenerationsLibraryLeavesTheInstallationsWorkspaceAlone) {
    NetworkTester nt;
    if (!nt.missing.empty()) GTEST_SKIP() << nt.missing;
    ASSERT_EQ(nt.from->build(), "");
    std::error_code ec;
    // Takes a snapshot of the installation's generated folder: its modification time, or "none"
    // without a folder, plus the names in it. The time also reveals a file that was created and
    // deleted again, which the names alone would miss.
    const auto generated_state = [&] {
        std::set<std::string> state;
        const fs::path g = nt.ref / "generated";
        state.insert(fs::exists(g, ec) ? std::to_string(fs::last_write_time(g, ec).time_since_epoch().count()) : "none");
        if (fs::is_directory(g, ec))
            for (const auto& e : fs::directory_iterator(g)) state.insert(e.path().filename().string());
        return state;
    };
    const auto before = generated_state();
    // Kept outside the block so that the path can still be checked once the run is destroyed.
    fs::path work;
    {
        CWriterRun run;
        run.context().developer_mode = true;
        run.context().set_option("general.command", "GENERATE");
        run.context().set_option("generate.dll", true);
        run.context().set_option("general.name", "net");
        run.solution().get_c_config() = nt.from->conf();
        for (const char* p : {"InspectorWorkspaceConfigurator", "NetworkCWriter", "WeightsCWriter",
                              "UserWorkspaceChecker", "CCodeCompiler"})
            run_pass(run, p);
        work = run.context().get_inspector_path();
        // A different parent folder shows that the build did not take place in the installation's
        // workspace.
        EXPECT_NE(work.parent_path(), nt.ref.parent_path());
        const fs::path so = run.out / "libnet.so";
        ASSERT_TRUE(fs::exists(so)) << run.console.text();
        // The library in the output folder has to be a byte-for-byte copy of the one built in the
        // workspace.
        EXPECT_EQ(testing_support::slurp(so), testing_support::slurp(work / "generated" / "libnet.so"));
        const auto& files = run.report().generated_files();
        EXPECT_NE(std::find(files.begin(), files.end(), so.string()), files.end());
        void* handle = ::dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << ::dlerror();
        EXPECT_NE(::dlsym(handle, "net_run"), nullptr);
        ::dlclose(handle);
    }
    // The block's end destroyed the run, and its whole folder has to go with it, not just the
    // workspace inside.
    EXPECT_FALSE(fs::exists(work.parent_path())) << work;
    EXPECT_EQ(generated_state(), before);
}

}  // namespace
}  // namespace corvane
