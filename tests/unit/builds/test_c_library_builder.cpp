// The run-time library rebuild on a fake installation whose build script is a small shell
// script: when it builds, what it records, when it skips, and how failures are reported.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "passes/backend/builds/c_library_builder.hpp"
#include "passes/backend/builds/user_workspace_checker.hpp"
#include "passes/backend/builds/workspace_paths.hpp"
#include "unit/builds/workspace_fixture.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/build_tools.hpp"
#include "utilities/subprocess.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeInstallation;
using testing_support::message_of;
using testing_support::PassRun;
using testing_support::read_text;
using testing_support::write_text;

// A build script that logs its arguments (one run a line) and installs a library, or fails.
void write_script(const FakeInstallation& inst, int status = 0, bool makes_library = true) {
    std::string body = "#!/bin/sh\necho \"$@\" >> runs.log\n";
    body += "inst=${1#--install=}\n";
    if (makes_library) body += "mkdir -p \"$inst/lib/static\" && echo lib > \"$inst/lib/static/libruntime.a\"\n";
    body += "exit " + std::to_string(status) + "\n";
    write_text(inst.runtime() / "build_linux.sh", body);
}

struct LibraryRun {
    PassRun run;
    CLibraryBuilder pass;
    explicit LibraryRun(bool debug = false, bool clg = false) {
        run.context().developer_mode = true;
        run.context().set_option("env._BUILD_C_LIBRARY", true);
        run.context().set_option("env.BASH_PATH", "/bin/sh");
        run.context().set_option("env._WITH_CLG", clg);
        if (debug) run.debug_all();
        pass.initialize(run.ir);
    }
};

std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(p));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

TEST(CLibraryBuilder, BuildsOnceRecordsItAndRebuildsWhenTheSettingsChange) {
    FakeInstallation inst;
    write_script(inst);
    const fs::path rec = inst.inspector() / "workspace" / ".last_build";
    {
        LibraryRun r;
        ASSERT_TRUE(r.pass.has_to_be_executed());
        EXPECT_EQ(r.pass.exec(), AIPassOutcome::SUCCESS);
        EXPECT_EQ(lines_of(rec), (std::vector<std::string>{r.pass.git_rev(), "DEBUG=0", "WITH_CLG=0"}));
    }
    EXPECT_EQ(lines_of(inst.runtime() / "runs.log"), (std::vector<std::string>{"--install=tools/inspector/workspace"}));
    {
        LibraryRun r;
        EXPECT_FALSE(r.pass.has_to_be_executed()) << "same revision and settings";
    }
    {
        LibraryRun r(true, true);
        ASSERT_TRUE(r.pass.has_to_be_executed());
        // The change message shows what the record held.
        EXPECT_NE(r.run.console.text().find("Library configuration changed (mode): current True previous False"),
                  std::string::npos)
            << r.run.console.text();
        r.pass.exec();
        EXPECT_EQ(lines_of(rec), (std::vector<std::string>{r.pass.git_rev(), "DEBUG=1", "WITH_CLG=1"}));
    }
    EXPECT_EQ(lines_of(inst.runtime() / "runs.log").back(), "--install=tools/inspector/workspace --debug --operators");
}

TEST(CLibraryBuilder, RecordLinesAreReadAsTheToolWroteThem) {
    FakeInstallation inst;
    const fs::path ws = inst.inspector() / "workspace";
    write_text(ws / "lib" / "static" / "libruntime.a", "lib");
    struct Case {
        std::string record;  // "@" stands for the current revision
        bool debug;
        bool current;
    };
    const Case cases[] = {
        {"", false, true},  // no record at all: see below
        {"@  \nDEBUG=0\nWITH_CLG=0\n", false, true},
        {"@\n", false, false},
        {"@\nDEBUG=true\nWITH_CLG=0\n", false, true},
        {"@\nDEBUGX=1\nWITH_CLG=0\n", true, true},
        {"@\nDEBUG=10\nWITH_CLG=0\n", true, false},
        {"other\nDEBUG=0\nWITH_CLG=0\n", false, false},
    };
    for (const Case& c : cases) {
        fs::remove(ws / ".last_build");
        LibraryRun r(c.debug);
        std::string text = c.record;
        if (const auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, r.pass.git_rev());
        if (!c.record.empty()) write_text(ws / ".last_build", text);
        EXPECT_EQ(r.pass._check_build_conf(), c.current) << c.record;
    }
}

TEST(CLibraryBuilder, SkipsAndFailures) {
    FakeInstallation inst;
    {
        PassRun run;  // not in developer mode
        run.context().set_option("env._BUILD_C_LIBRARY", true);
        CLibraryBuilder pass;
        pass.initialize(run.ir);
        EXPECT_FALSE(pass.has_to_be_executed());
    }
    {
        LibraryRun r;
        r.run.context().set_option("env._DRY_RUN", true);
        EXPECT_FALSE(r.pass.has_to_be_executed());
    }
    {
        CLibraryBuilder::set_host_platform_for_tests("darwin");
        LibraryRun r;
        EXPECT_EQ(message_of<NotImplementedError>([&] { r.pass.has_to_be_executed(); }),
                  "CLibrary could not be compiled on darwin platform.");
        CLibraryBuilder::set_host_platform_for_tests(std::nullopt);
    }
    const fs::path ws = inst.inspector() / "workspace";
    {
        // A script that fails although it leaves a library: the status is reported, no record.
        write_script(inst, 2, true);
        LibraryRun r;
        ASSERT_TRUE(r.pass.has_to_be_executed());
        EXPECT_EQ(message_of<OSError>([&] { r.pass.exec(); }),
                  "Unable to build runtime library. (build_linux.sh ended with status 2)");
        EXPECT_FALSE(fs::exists(ws / ".last_build"));
    }
    {
        // A script that succeeds without a library; the old include and lib are gone.
        write_script(inst, 0, false);
        write_text(ws / "include" / "old.h", "x");
        write_text(ws / ".last_build", "old\n");
        LibraryRun r;
        ASSERT_TRUE(r.pass.has_to_be_executed());
        EXPECT_EQ(message_of<OSError>([&] { r.pass.exec(); }), "Unable to build runtime library.");
        EXPECT_FALSE(fs::exists(ws / "include"));
        EXPECT_EQ(read_text(ws / ".last_build"), "old\n");
    }
    {
        LibraryRun r;
        r.run.context().set_option("env.BASH_PATH", "/no/such/shell");
        EXPECT_EQ(message_of<CliRuntimeError>([&] { r.pass.exec(); }),
                  "env.BASH_PATH '/no/such/shell' is not an executable file");
        r.run.context().set_option("env.BASH_PATH", nullptr);
    }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The installation's own build script over the run-time sources: a real library, with the
// network API in it, where the user workspace checker copies from.
TEST(CLibraryBuilder, TheInstalledScriptBuildsTheRunTimeLibrary) {
    if (!gu::which("cmake") || !gu::which("cc") || !gu::which("nm")) GTEST_SKIP() << "no cmake, cc or nm";
    FakeInstallation inst;
    const fs::path src = CORVANE_SOURCE_DIR;
    fs::create_directories(inst.runtime());
    fs::copy(src / "runtime" / "src", inst.runtime() / "src", fs::copy_options::recursive);
    fs::copy(src / "runtime" / "include", inst.runtime() / "include", fs::copy_options::recursive);
    fs::copy_file(src / "targets" / "common" / "resources" / "build_linux.sh", inst.runtime() / "build_linux.sh");
    LibraryRun r;
    ASSERT_TRUE(r.pass.has_to_be_executed());
    ASSERT_EQ(r.pass.exec(), AIPassOutcome::SUCCESS) << r.run.console.text();
    const fs::path lib = inst.inspector() / "workspace" / "lib" / "static" / "libruntime.a";
    ASSERT_TRUE(fs::exists(lib));
    EXPECT_TRUE(fs::exists(inst.inspector() / "workspace" / "include" / "ai_network.h"));
    const ProcessResult nm = run_process({"nm", "-g", "--defined-only", lib.string()});
    EXPECT_NE(nm.stdout_data.find(" T ai_network_run"), std::string::npos) << nm.stdout_data.substr(0, 500);
    EXPECT_EQ(lines_of(inst.inspector() / "workspace" / ".last_build").size(), 3u);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Two developer runs that both found no library rebuild at once: the second waits for the first's
// build and finds its library, so the script runs once and the library is whole. Without the
// lock the second removed the first's half-written library and both scripts wrote into one file.
// A build script that takes a second between the two halves of the library it writes.
void write_slow_script(const FakeInstallation& inst) {
    write_text(inst.runtime() / "build_linux.sh",
               "#!/bin/sh\necho \"$@\" >> runs.log\ninst=${1#--install=}\n"
               "mkdir -p \"$inst/lib/static\" \"$inst/include\"\n"
               "echo start > \"$inst/lib/static/libruntime.a\"\nsleep 1\n"
               "echo end >> \"$inst/lib/static/libruntime.a\"\necho h > \"$inst/include/ai_network.h\"\n");
}

TEST(CLibraryBuilder, TwoRebuildsAtOnceBothSucceedAndLeaveAWholeLibrary) {
    FakeInstallation inst;
    write_slow_script(inst);
    LibraryRun first, second;
    ASSERT_TRUE(first.pass.has_to_be_executed());
    ASSERT_TRUE(second.pass.has_to_be_executed());
    AIPassOutcome a = AIPassOutcome::FAILURE, b = AIPassOutcome::FAILURE;
    std::string a_error, b_error;
    auto run = [](CLibraryBuilder& pass, AIPassOutcome& outcome, std::string& error) {
        try {
            outcome = pass.exec();
        } catch (const std::exception& e) {
            error = e.what();
        }
    };
    std::thread ta(run, std::ref(first.pass), std::ref(a), std::ref(a_error));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread tb(run, std::ref(second.pass), std::ref(b), std::ref(b_error));
    ta.join();
    tb.join();
    EXPECT_EQ(a, AIPassOutcome::SUCCESS) << a_error;
    EXPECT_EQ(b, AIPassOutcome::SUCCESS) << b_error;
    const fs::path ws = inst.inspector() / "workspace";
    EXPECT_EQ(read_text(ws / "lib" / "static" / "libruntime.a"), "start\nend\n");
    EXPECT_TRUE(fs::exists(ws / "include" / "ai_network.h"));
    EXPECT_EQ(lines_of(inst.runtime() / "runs.log").size(), 1u);
    EXPECT_NE(second.run.console.text().find("built by another run meanwhile"), std::string::npos)
        << second.run.console.text();
    EXPECT_EQ(lines_of(ws / ".last_build").size(), 3u);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A run that reads the installed library (a validation's workspace copy, the validation program's
// compiles and link) holds the rebuild's lock shared: it waits for a rebuild under way and gets
// the whole library, and a rebuild waits for it. Without the shared lock the copy read the
// library the script had half written, or found its folders removed.
TEST(CLibraryBuilder, AWorkspaceCopyWaitsForARebuildAndARebuildForAReader) {
    FakeInstallation inst;
    const fs::path ws = inst.make_reference();
    write_slow_script(inst);
    // The installed library is of another revision: a developer run rebuilds it.
    const auto make_stale = [&] { write_text(ws / ".last_build", "another\nDEBUG=0\nWITH_CLG=0\n"); };
    make_stale();
    testing_support::ScratchDir user;
    {
        LibraryRun rebuild;
        ASSERT_TRUE(rebuild.pass.has_to_be_executed());
        std::string error;
        std::thread t([&] {
            try {
                rebuild.pass.exec();
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        PassRun run;
        run.context().set_option("general.command", "VALIDATE");
        run.context().set_inspector_path((user.path() / "u").string());
        UserWorkspaceChecker copy;
        copy.initialize(run.ir);
        std::string copy_error;
        try {
            copy.exec();
        } catch (const std::exception& e) {
            copy_error = e.what();
        }
        t.join();
        ASSERT_EQ(error, "");
        ASSERT_EQ(copy_error, "");
        EXPECT_EQ(read_text(user.path() / "u" / "lib" / "static" / "libruntime.a"), "start\nend\n");
        EXPECT_EQ(read_text(user.path() / "u" / "include" / "ai_network.h"), "h\n");
        EXPECT_NE(run.console.text().find("Waiting for another run's build of the runtime library to end"),
                  std::string::npos)
            << run.console.text();
    }
    // The other way round: a reader holds the lock, the rebuild's script starts only once it ends.
    make_stale();
    fs::remove(inst.runtime() / "runs.log");
    LibraryRun rebuild;
    ASSERT_TRUE(rebuild.pass.has_to_be_executed());
    std::optional<FileLock> reader = workspace::lock_runtime_library_for_reading(nullptr);
    ASSERT_TRUE(reader.has_value());
    std::thread t([&] { rebuild.pass.exec(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(inst.runtime() / "runs.log")) << "the rebuild did not wait for the reader";
    reader.reset();
    t.join();
    EXPECT_EQ(lines_of(inst.runtime() / "runs.log").size(), 1u);
    EXPECT_EQ(read_text(ws / "lib" / "static" / "libruntime.a"), "start\nend\n");
}

}  // namespace
}  // namespace corvane
