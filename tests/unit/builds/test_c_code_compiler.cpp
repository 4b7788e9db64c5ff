// A host validation build end to end over the build tree's reference workspace: the inspector
// workspace chosen and filled, network_tester's generated C built into the validation program,
// which gives the model's expected output.
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "irs/base/exceptions.hpp"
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

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::CWriterRun;
using testing_support::message_of;

const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);

void run_pass(CWriterRun& run, const char* name) {
    auto p = pass_class(name).create();
    p->initialize(run.ir);
    ASSERT_TRUE(p->has_to_be_executed()) << name;
    p->exec();
}

std::vector<std::uint8_t> results(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    const auto b = text.find("BEGIN-RESULTS"), e = text.find("END-RESULTS");
    if (b == std::string::npos || e == std::string::npos) return bytes;
    std::istringstream in(text.substr(b + 13, e - b - 13));
    for (std::string w; in >> w;)
        for (size_t i = 0; i + 1 < w.size(); i += 2) bytes.push_back(std::uint8_t(std::stoi(w.substr(i, 2), nullptr, 16)));
    return bytes;
}

TEST(CCodeCompiler, HostValidationOfNetworkTesterThroughTheWorkspace) {
    const fs::path dir = kModels / "tflite" / "tflite-micro" / "network_tester";
    if (!fs::exists(dir / "network_model.tflite")) GTEST_SKIP() << "no shared model in " << dir;
    const fs::path ref = workspace::inspector_folder() / "workspace";
    if (!fs::exists(ref / "lib" / "static" / "libruntime.a")) GTEST_SKIP() << "no reference workspace at " << ref;
    const tflmin::Model model = tflmin::Model::load((dir / "network_model.tflite").string());
    cconf_fixture::FromTflite from(model, "net");
    ASSERT_EQ(from.build(), "");
    const std::string input = testing_support::slurp(dir / "input_data.bin");
    const std::string expected = testing_support::slurp(dir / "expected_output_data.bin");

    CWriterRun run;
    run.context().set_option("general.command", "VALIDATE");
    run.context().set_option("validate.mode", "HOST");
    run.context().set_option("validate.desc", "app");
    run.context().set_option("general.name", "net");
    run.solution().get_c_config() = from.conf();
    run.ir.set_input_output(make_owned<InputOutput>());
    run.ir.get_input_output()->set_data(
        IOType::INPUT, RunPlatform::TARGET_C,
        {NdArray::from_bytes(DType::Int8, {1, std::int64_t(input.size())}, input.data(), input.size())});
    run_pass(run, "InspectorWorkspaceConfigurator");
    const fs::path work = run.out / "ws" / "inspector_net" / "workspace";
    ASSERT_EQ(run.context().get_inspector_path(), work.string());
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
    EXPECT_EQ(results(r.stdout_data), std::vector<std::uint8_t>(expected.begin(), expected.end()));
}

TEST(CCodeCompiler, RefusesAWorkspaceWithoutTheLibraryAndALibraryBuild) {
    CWriterRun run;
    run.context().set_option("general.command", "VALIDATE");
    run.context().set_option("general.name", "net");
    run.context().set_inspector_path((run.out / "empty").string());
    CCodeCompiler pass;
    pass.initialize(run.ir);
    ASSERT_TRUE(pass.has_to_be_executed());
    EXPECT_EQ(message_of<OSError>([&] { pass.exec(); }),
              "the workspace " + (run.out / "empty").string() + " holds no run-time library (include/ and lib/static/libruntime.a)");
    {
        CWriterRun plain;
        plain.context().set_option("general.command", "GENERATE");
        CCodeCompiler skipped;
        skipped.initialize(plain.ir);
        EXPECT_FALSE(skipped.has_to_be_executed());
    }
    {
        CWriterRun lib;
        lib.context().set_option("general.command", "VALIDATE");
        lib.context().set_option("general.name", "net");
        const fs::path ws = lib.out / "w";
        fs::create_directories(ws / "include");
        fs::create_directories(ws / "lib" / "static");
        std::ofstream(ws / "lib" / "static" / "libruntime.a") << "!<arch>\n";
        lib.context().set_inspector_path(ws.string());
        lib.report().append_generated_file((lib.out / "net.c").string());
        CCodeCompiler p;
        p.initialize(lib.ir);
        EXPECT_EQ(message_of<NotImplementedError>([&] { p.exec(); }),
                  "CCodeCompiler: a host validation library without the generated application main (validate.desc \"app\")");
    }
}

}  // namespace
}  // namespace corvane
