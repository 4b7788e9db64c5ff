// The workspace passes on a fake installation: which folder is the inspector workspace, what is
// copied into it, and that the installation's reference workspace is never cleaned.
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "irs/targets/ai_device_info.hpp"
#include "core/exceptions.hpp"
#include "irs/targets/installation_info.hpp"
#include "passes/backend/builds/inspector_workspace_configurator.hpp"
#include "passes/backend/builds/user_workspace_checker.hpp"
#include "unit/builds/workspace_fixture.hpp"
#include "unit/support/error_text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeInstallation;
using testing_support::PassRun;
using testing_support::read_text;
using testing_support::ScratchDir;
using testing_support::write_text;

// Drives InspectorWorkspaceConfigurator and UserWorkspaceChecker over real folders and compares
// what lies on disk afterwards. The configurator settles the inspector path and stores it in the
// run's context; the checker fills the folder at that path from the installation's reference
// workspace. A pass is driven by setting options on a PassRun, calling initialize, and then
// has_to_be_executed or exec. Tests that need a reference workspace create a FakeInstallation
// first, which swaps the installation root until the test ends. Folder listings are compared as
// sets of names, and a missing folder lists as an empty set instead of throwing.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Puts a run on the yorth1 device in simulator mode with the given compiler, the settings under
// which a tool chain's own workspace folder is expected. The device data comes from the source
// tree and not from the installation root, so it loads even while FakeInstallation has swapped
// that root. As a static local it is built on the first call and shared by later runs.
void yorth_simulator(PassRun& run, const OptionValue& compiler) {
    static const InstallationInfo info(fs::path(CORVANE_SOURCE_DIR) / "targets");
    run.context().set_device_info(std::make_shared<AIDeviceInfo>("yorth1", info));
    run.context().set_option("validate.mode", "SIMULATOR");
    run.context().set_option("target.compiler", compiler);
}

// The decision is asked for only after initialize has been given the run's ir. exec is not called,
// so a case tests the decision alone.
template <class Pass>
bool decide(PassRun& run, Pass& pass) {
    pass.initialize(run.ir);
    return pass.has_to_be_executed();
}

TEST(InspectorWorkspace, RunsForHostValidationAndHostLibrariesOnly) {
    // mode is an OptionValue and not a string because one case needs a null mode: GENERATE with
    // dll set runs when the mode is null, but not when it is TARGET.
    struct Case {
        const char* command;
        OptionValue mode;
        bool dll, dry, runs;
    };
    const Case cases[] = {
        {"ANALYZE", "HOST", false, false, false},  {"GENERATE", "HOST", false, false, false},
        {"GENERATE", "TARGET", true, false, false}, {"GENERATE", nullptr, true, false, true},
        {"VALIDATE", "HOST", false, false, true},   {"VALIDATE", "SIMULATOR", false, false, true},
        {"VALIDATE", "TARGET", false, false, false}, {"VALIDATE", "HOST", false, true, false},
    };
    for (const Case& c : cases) {
        // Both passes must answer alike, since the checker fills the folder the configurator
        // picks. The eight cases give sixteen runs, each on a fresh PassRun so that no option
        // carries over.
        for (int which = 0; which < 2; ++which) {
            PassRun run;
            run.context().set_option("general.command", c.command);
            run.context().set_option("validate.mode", c.mode);
            run.context().set_option("generate.dll", c.dll);
            run.context().set_option("env._DRY_RUN", c.dry);
            bool runs;
            if (which == 0) {
                InspectorWorkspaceConfigurator pass;
                runs = decide(run, pass);
            } else {
                UserWorkspaceChecker pass;
                runs = decide(run, pass);
            }
            EXPECT_EQ(runs, c.runs) << which << " " << c.command << " " << c.mode.dump() << " dll " << c.dll;
        }
    }
}

TEST(InspectorWorkspace, UserFolderOrInstallationAndAnEmptiedGeneratedFolder) {
    FakeInstallation inst;
    ScratchDir user;
    {
        // A user workspace: inspector_<name>/workspace inside it, created with its parents.
        PassRun run;
        // Neither deep nor ws exists yet. No reference workspace was made in this fake
        // installation either, so with a user folder the configurator has to succeed without one.
        run.context().set_option("general.workspace_dir", (user.path() / "deep" / "ws").string());
        run.context().set_option("general.name", "net");
        InspectorWorkspaceConfigurator pass;
        pass.initialize(run.ir);
        EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);
        const fs::path work = user.path() / "deep" / "ws" / "inspector_net" / "workspace";
        EXPECT_EQ(run.context().get_inspector_path(), work.string());
        EXPECT_TRUE(fs::is_directory(work / "generated"));
        EXPECT_TRUE(fs::is_empty(work / "generated"));
    }
    {
        // Old generated files go, their siblings stay.
        const fs::path work = user.path() / "inspector_net" / "workspace";
        write_text(work / "generated" / "old.c", "x");
        // The nested file checks that generated is emptied as a tree and not just of the files at
        // its top.
        write_text(work / "generated" / "sub" / "old.h", "x");
        write_text(work / "Makefile", "keep");
        PassRun run;
        run.debug_all();
        run.context().set_option("general.workspace_dir", user.path().string());
        run.context().set_option("general.name", "net");
        InspectorWorkspaceConfigurator pass;
        pass.initialize(run.ir);
        pass.exec();
        EXPECT_TRUE(fs::is_empty(work / "generated"));
        EXPECT_EQ(read_text(work / "Makefile"), "keep");
        // The notice about an ignored user workspace belongs to developer mode, so it must be
        // absent here even with debug output on.
        EXPECT_EQ(run.console.text().find("Ignoring user workspace"), std::string::npos);
    }
}

// Every run of an installation would share its workspace: in developer mode, or without a
// workspace folder, a run builds in a folder of its own that links to the installation's (read,
// never written) and goes with the run, unless a debug run keeps it.
TEST(InspectorWorkspace, TheInstallationsWorkspaceIsReadThroughAFolderOfTheRunsOwn) {
    FakeInstallation inst;
    const fs::path ref = inst.make_reference();
    // Gives the reference a generated folder with content. The run's own generated folder must
    // still come out empty; a mere link to this one would show libother.so.
    write_text(ref / "generated" / "libother.so", "another run's");
    ScratchDir user;
    // Maps each path below the installation root to its text, or to the word folder if it is no
    // regular file. Comparing two such maps reveals entries added, removed or rewritten.
    const auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(inst.root.path()))
            files[e.path().string()] = e.is_regular_file() ? read_text(e.path()) : std::string("folder");
        return files;
    };
    const auto installed = snapshot();
    for (const bool developer : {true, false}) {
        SCOPED_TRACE(developer ? "developer mode" : "no workspace folder");
        // Declared outside the inner block because the folder is looked at again after the PassRun
        // in that block is destroyed.
        fs::path work;
        {
            PassRun run;
            run.context().set_option("general.command", "VALIDATE");
            run.context().set_option("validate.mode", "HOST");
            run.context().developer_mode = developer;
            run.context().set_option("general.workspace_dir", developer ? user.path().string() : std::string());
            run.context().set_option("general.name", "net");
            InspectorWorkspaceConfigurator pass;
            pass.initialize(run.ir);
            EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);
            work = run.context().get_inspector_path();
            EXPECT_TRUE(run.context().inspector_path_is_private());
            EXPECT_EQ(work.filename(), "workspace");
            EXPECT_EQ(work.parent_path().parent_path(), fs::temp_directory_path());
            // rfind with position 0 can match only at the start, so this is a prefix test; the
            // rest of the folder name is left open.
            EXPECT_EQ(work.parent_path().filename().string().rfind("corvane_inspector_", 0), 0u) << work;
            EXPECT_TRUE(fs::is_directory(work / "generated") && fs::is_empty(work / "generated"));
            EXPECT_EQ(read_text(work / "include" / "ai_network.h"), "/* net */\n");
            EXPECT_EQ(read_text(work / "lib" / "static" / "libruntime.a"), "ar");
            // Both sides list seven names: the six top entries that make_reference writes, and
            // generated, which was added to the reference above.
            EXPECT_EQ(names_in(work), names_in(ref));
            // The checker finds the reference's files in place: nothing to copy or clean.
            UserWorkspaceChecker checker;
            checker.initialize(run.ir);
            ASSERT_TRUE(checker.has_to_be_executed());
            EXPECT_EQ(checker.exec(), AIPassOutcome::UNCHANGED);
            // Cleaning and refilling include as in an ordinary user workspace would reach the
            // installation through this link. That the link is still there shows the checker left
            // it alone.
            EXPECT_TRUE(fs::is_symlink(work / "include"));
            // Writes into the run's generated folder to show that it is separate: if it led to the
            // reference, the snapshot comparison below would find libnet.so.
            write_text(work / "generated" / "libnet.so", "this run's");
        }
        // The parent of workspace has to go as well, and its removal must delete the links without
        // following them into the installation.
        EXPECT_FALSE(fs::exists(work.parent_path())) << "left behind: " << work.parent_path();
        EXPECT_TRUE(snapshot() == installed) << "the installation's folder changed";
    }
    fs::path kept;
    {
        // A debug run keeps its folder and says where it is.
        PassRun run;
        run.debug_all();
        run.context().developer_mode = true;
        run.context().set_option("general.workspace_dir", user.path().string());
        run.context().set_option("general.name", "net");
        InspectorWorkspaceConfigurator pass;
        pass.initialize(run.ir);
        pass.exec();
        kept = run.context().get_inspector_path();
        EXPECT_NE(run.console.text().find("Ignoring user workspace: " + user.path().string()), std::string::npos);
        EXPECT_NE(run.console.text().find("Inspector workspace: " + kept.string() + " (the run's own, reading " +
                                          ref.string() + "; kept: env._DEBUG)"),
                  std::string::npos)
            << run.console.text();
    }
    EXPECT_TRUE(fs::is_directory(kept / "generated"));
    // The debug run leaves its folder behind, so the test removes it. remove_all deletes symbolic
    // links themselves and not what they point to, so the reference is not emptied by this.
    fs::remove_all(kept.parent_path());
}

TEST(InspectorWorkspace, SimulatorToolChainsAndRefusals) {
    FakeInstallation inst;
    ScratchDir user;
    for (const auto& [compiler, folder] : {std::pair<const char*, const char*>{"pemsa-gcc", "pemsa_unlocked_workspace"},
                                           {"dulvo-gcc", "dulvo_unlocked_workspace"}}) {
        PassRun run;
        yorth_simulator(run, compiler);
        run.context().set_option("general.workspace_dir", user.path().string());
        run.context().set_option("general.name", "net");
        InspectorWorkspaceConfigurator pass;
        pass.initialize(run.ir);
        pass.exec();
        // The compiler decides the last path component: pemsa-gcc gives
        // inspector_net/pemsa_unlocked_workspace, where a run without the simulator gets
        // inspector_net/workspace.
        EXPECT_EQ(run.context().get_inspector_path(), (user.path() / "inspector_net" / folder).string());
    }
    struct Refusal {
        // A null compiler counts as none given and has its own message, distinct from the one for
        // an unknown name such as foo.
        OptionValue compiler;
        std::string name;
        std::string text;
    };
    const Refusal refusals[] = {
        {"foo", "net", "E103(CliRuntimeError): Unknown compiler foo"},
        {nullptr, "net", "E103(CliRuntimeError): Unknown compiler: none given (target.compiler) for the yorth simulator"},
    };
    for (const Refusal& r : refusals) {
        ScratchDir empty;
        PassRun run;
        yorth_simulator(run, r.compiler);
        run.context().set_option("general.workspace_dir", (empty.path() / "ws").string());
        run.context().set_option("general.name", r.name);
        InspectorWorkspaceConfigurator pass;
        pass.initialize(run.ir);
        try {
            pass.exec();
            ADD_FAILURE() << "no error";
        } catch (const CliRuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), r.text);
        }
        // The compiler has to be resolved before any directory is made, so even the workspace root
        // is still absent after the error.
        EXPECT_FALSE(fs::exists(empty.path() / "ws")) << "a folder was created";
    }
    // A name that leads out of the workspace is refused before anything is touched.
    for (const char* name : {"../escape", "a/b", ""}) {
        ScratchDir empty;
        PassRun run;
        run.context().set_option("general.workspace_dir", (empty.path() / "ws").string());
        run.context().set_option("general.name", name);
        InspectorWorkspaceConfigurator pass;
        pass.initialize(run.ir);
        // The name goes into a single folder name, inspector_<name>, so a separator is refused
        // even where the result would stay inside: a/b would give inspector_a with b below it. The
        // error is a ValueError, unlike the CliRuntimeError for a bad compiler.
        EXPECT_THROW(pass.exec(), ValueError) << name;
        EXPECT_FALSE(fs::exists(empty.path() / "ws")) << name;
        EXPECT_FALSE(fs::exists(empty.path() / "escape")) << name;
    }
}

// The workspace is a real folder and only its generated entry is a link. Emptying generated by
// walking into it would delete precious.c, so exec must find out where the entry leads and throw
// before it removes anything.
TEST(InspectorWorkspace, AGeneratedFolderThatLinksOutsideIsNotEmptied) {
    ScratchDir user, outside;
    write_text(outside.path() / "precious.c", "keep");
    const fs::path work = user.path() / "inspector_net" / "workspace";
    fs::create_directories(work);
    fs::create_directory_symlink(outside.path(), work / "generated");
    PassRun run;
    run.context().set_option("general.workspace_dir", user.path().string());
    run.context().set_option("general.name", "net");
    InspectorWorkspaceConfigurator pass;
    pass.initialize(run.ir);
    EXPECT_THROW(pass.exec(), OSError);
    EXPECT_EQ(read_text(outside.path() / "precious.c"), "keep");
}

// A run set up for the checker alone: the inspector path is set by hand instead of by the
// configurator, so it need not follow the inspector_<name> layout. The constructor already calls
// initialize, so options a test sets afterwards, such as validate.desc or the simulator settings,
// must still take effect in exec. run is declared before pass and is therefore destroyed after it.
struct CheckerRun {
    PassRun run;
    UserWorkspaceChecker pass;
    CheckerRun(const fs::path& user, const char* api = "") {
        run.context().set_option("general.command", "VALIDATE");
        run.context().set_option("generate.c_api", api);
        run.context().set_inspector_path(user.string());
        pass.initialize(run.ir);
    }
};

TEST(UserWorkspace, CopiesTheSelectedFilesAndDropsStaleOnes) {
    FakeInstallation inst;
    const fs::path ref = inst.make_reference();
    ScratchDir user;
    const fs::path u = user.path() / "new" / "workspace";
    write_text(u / "include" / "stale.h", "old");
    write_text(u / "lib" / "static" / "libstale.a", "old");
    {
        CheckerRun c(u, "legacy");
        ASSERT_TRUE(c.pass.has_to_be_executed());
        // UNCHANGED is the outcome although files are copied and removed here. It is also the
        // outcome when the folder is the reference itself, so it does not tell whether the
        // workspace was updated.
        EXPECT_EQ(c.pass.exec(), AIPassOutcome::UNCHANGED);
    }
    EXPECT_EQ(names_in(u / "include"), (std::set<std::string>{"ai_network.h", "corvane_rt.h"}));
    // The reference holds four entries in lib and three in lib/static. README is left out of the
    // first, and of the second only libruntime.a is taken, not libtest_lcut_main.a or
    // xlibai_helper_convert.so.
    EXPECT_EQ(names_in(u / "lib"), (std::set<std::string>{"libai_inspector.so", "libai_observer.dylib", "static"}));
    EXPECT_EQ(names_in(u / "lib" / "static"), (std::set<std::string>{"libruntime.a"}));
    EXPECT_EQ(read_text(u / "Makefile"), "all:\n");
    EXPECT_TRUE(fs::exists(u / "runtime_lite.visibility"));
    // The legacy interface is no lite application.
    EXPECT_FALSE(fs::exists(u / "Makefile.lite"));
    EXPECT_FALSE(fs::exists(u / "yorth_crt0.S"));
    {
        // The default interface with an application description is one.
        CheckerRun c(u);
        c.run.context().set_option("validate.desc", "app");
        c.pass.exec();
        EXPECT_TRUE(fs::exists(u / "Makefile.lite"));
        EXPECT_FALSE(fs::exists(u / "yorth_crt0.S"));
    }
    // The reference workspace is unchanged.
    EXPECT_EQ(names_in(ref / "lib" / "static").size(), 3u);
}

// The four spellings are the plain path, one with a trailing slash, one through .. and one through
// a symbolic link, so comparing path strings would miss three of them. Treated as a user
// workspace, the reference would be cut down to the selected files: lib from 4 entries to 3, and
// lib/static from 3 to 1.
TEST(UserWorkspace, TheReferenceWorkspaceHoweverSpeltIsLeftAlone) {
    FakeInstallation inst;
    const fs::path ref = inst.make_reference();
    ScratchDir links;
    fs::create_directory_symlink(ref, links.path() / "link");
    const std::string spellings[] = {
        ref.string(), ref.string() + "/", (ref / ".." / "workspace").string(), (links.path() / "link").string()};
    for (const std::string& u : spellings) {
        CheckerRun c(u);
        EXPECT_EQ(c.pass.exec(), AIPassOutcome::UNCHANGED);
        EXPECT_EQ(names_in(ref / "include").size(), 2u) << u;
        EXPECT_EQ(names_in(ref / "lib" / "static").size(), 3u) << u;
        EXPECT_EQ(names_in(ref / "lib").size(), 4u) << u;
    }
}

TEST(UserWorkspace, SimulatorFoldersAndFailures) {
    FakeInstallation inst;
    // Only the pemsa folder exists at first, so the run below can succeed only if the compiler
    // selects the reference folder too.
    inst.make_reference("pemsa_unlocked_workspace");
    ScratchDir user;
    {
        CheckerRun c(user.path() / "u");
        yorth_simulator(c.run, "pemsa-gcc");
        c.pass.exec();
        // A simulator run of the default interface is a lite application: start-up file too.
        EXPECT_TRUE(fs::exists(user.path() / "u" / "Makefile.lite"));
        EXPECT_TRUE(fs::exists(user.path() / "u" / "yorth_crt0.S"));
    }
    {
        CheckerRun c(user.path() / "v");
        yorth_simulator(c.run, "foo");
        try {
            c.pass.exec();
            ADD_FAILURE();
        } catch (const CliRuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "E103(CliRuntimeError): Unknown compiler foo");
        }
        EXPECT_FALSE(fs::exists(user.path() / "v"));
    }
    {
        // A reference workspace without its visibility file: the headers stay, lib goes, and
        // the error says what was missing.
        const fs::path ref = inst.make_reference();
        fs::remove(ref / "runtime_lite.visibility");
        CheckerRun c(user.path() / "w");
        try {
            c.pass.exec();
            ADD_FAILURE();
        } catch (const OSError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("Unable to update the workspace"), std::string::npos) << text;
            EXPECT_NE(text.find("runtime_lite.visibility"), std::string::npos) << text;
        }
        EXPECT_EQ(names_in(user.path() / "w" / "include").size(), 2u);
        EXPECT_FALSE(fs::exists(user.path() / "w" / "lib"));
    }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The reference must be listed before anything in the user workspace is deleted. With lib/static
// gone the listing fails, and mine.h, which a completed update would drop because the reference
// has no such header, must survive. With the opposite order the user would lose the old files and
// get no new ones.
TEST(UserWorkspace, AReferenceWorkspaceWithoutItsLibraryFolderIsNamed) {
    FakeInstallation inst;
    const fs::path ref = inst.make_reference();
    fs::remove_all(ref / "lib" / "static");
    ScratchDir user;
    write_text(user.path() / "u" / "include" / "mine.h", "keep");
    CheckerRun c(user.path() / "u");
    // A result of 0 means the message starts with this text; the reason that follows the colon is
    // not compared.
    EXPECT_EQ(testing_support::message_of<OSError>([&] { c.pass.exec(); }).rfind(
                  "cannot list the reference workspace folder " + (ref / "lib" / "static").string() + ": ", 0),
              0u);
    // Nothing of the user workspace was removed before the failure.
    EXPECT_TRUE(fs::exists(user.path() / "u" / "include" / "mine.h"));
}

}  // namespace
}  // namespace corvane
