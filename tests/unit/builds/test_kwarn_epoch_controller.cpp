// The epoch-controller post-processing with fake scripts and tools on PATH: the two command
// lines, the published header with uniform line ends, and the failures of each step.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "passes/backend/builds/kwarn_epoch_controller.hpp"
#include "unit/builds/workspace_fixture.hpp"
#include "unit/support/error_text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::message_of;
using testing_support::PassRun;
using testing_support::read_text;
using testing_support::ScratchDir;
using testing_support::write_text;

// Replaces PATH for the lifetime of the object and puts the earlier value back at its end, so one
// test's fake tools do not leak into the next.
struct ScopedPath {
    std::string old;
    // The old value is copied before setenv runs, because the pointer getenv returned may not
    // outlive the change. An unset PATH is kept as an empty string, since a std::string cannot be
    // built from null.
    explicit ScopedPath(const std::string& value) : old(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() { ::setenv("PATH", old.c_str(), 1); }
};

// The execute bit matters: a lookup on PATH is expected to find these files as programs, not as
// plain text.
void executable(const fs::path& p, const std::string& text) {
    write_text(p, text);
    fs::permissions(p, fs::perms::owner_all);
}

// A folder of fake tools (python runs the real interpreter) and the two scripts.
struct EpochSetUp {
    // Declared first because the paths below are built from it. Members are destroyed in reverse
    // order, so PATH is restored before this folder object goes.
    ScratchDir dir{"kwarn"};
    fs::path bin = dir.path() / "bin";
    fs::path scripts = dir.path() / "scripts";
    fs::path ws = dir.path() / "ws";
    fs::path out = dir.path() / "out";
    std::unique_ptr<ScopedPath> path;

    // generate_status is the exit status of the fake generate script. Without with_gcc the
    // compiler cannot be found at all, as PATH will hold nothing but bin.
    explicit EpochSetUp(int generate_status = 0, bool with_gcc = true) {
        // These need only exist and be executable: the fake scripts record the tool paths they are
        // given and never run them.
        for (const char* tool : {"g++", "ar"}) executable(bin / tool, "#!/bin/sh\nexit 0\n");
        if (with_gcc) executable(bin / "gcc", "#!/bin/sh\nexit 0\n");
        // The interpreter is named by its full path, since the replaced PATH would not find it.
        // With exec the script's exit status becomes the wrapper's own, and the quoted "$@" keeps
        // each argument whole.
        executable(bin / "python", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
        // Creates the folder given as --outdir, then writes its own argument list as JSON beside
        // itself for argv_of to read.
        write_text(scripts / "prepare_ec_trace.py",
                   "import sys, os, json\n"
                   "a = sys.argv[1:]\n"
                   "os.makedirs(a[a.index('--outdir') + 1], exist_ok=True)\n"
                   "open(os.path.join(os.path.dirname(__file__), 'prepare.json'), 'w').write(json.dumps(sys.argv))\n");
        // Derives the header's name from --inputfile, so net_blob_trace.c gives net_ecblobs.h in
        // --workdir. The text mixes CRLF, a lone CR and blank lines at the end. The header is
        // written before the exit, so even a run with a nonzero status leaves one behind in the
        // work folder.
        write_text(scripts / "generate_ec_trace.py",
                   "import sys, os, json\n"
                   "a = sys.argv[1:]\n"
                   "open(os.path.join(os.path.dirname(__file__), 'generate.json'), 'w').write(json.dumps(sys.argv))\n"
                   "w = a[a.index('--workdir') + 1]\n"
                   "os.makedirs(w, exist_ok=True)\n"
                   "name = os.path.basename(a[a.index('--inputfile') + 1]).replace('_blob_trace.c', '_ecblobs.h')\n"
                   "open(os.path.join(w, name), 'wb').write(b'#pragma once\\r\\nint a;\\rint b;\\r\\n\\r\\n\\r\\n')\n"
                   "sys.exit(" + std::to_string(generate_status) + ")\n");
        write_text(ws / "kwarn__net" / "net_blob_trace.c", "int x;\n");
        // A marker for the scratch folder: it disappears once the pass empties that folder and
        // survives when the pass stops earlier or does not run.
        write_text(ws / "kwarn__net" / "tracer_workspace" / "stale.txt", "old");
        fs::create_directories(out);
        // Done last, and replacing PATH rather than extending it, so that a compiler installed on
        // the host cannot stand in for a missing fake one.
        path = std::make_unique<ScopedPath>(bin.string());
    }

    // Gives the run its report, options and configuration; the tests call it before the pass is
    // initialized. Only the flag pushed for epoch_controller decides whether the pass has to be
    // executed.
    void configure(PassRun& run, bool epoch_controller = true) const {
        run.ir.set_report(make_owned<Report>(run.context(), *run.ir.get_solution()));
        run.context().set_option("general.name", "net");
        run.context().set_option("general.workspace_dir", ws.string());
        run.context().set_option("general.output_dir", out.string());
        json flags = json::array({"--optimization", "3"});
        if (epoch_controller) flags.push_back("--enable-epoch-controller");
        run.ir.get_solution()->get_c_config()["Kwarn_profile"] = {{"flags", flags}};
        run.ir.get_solution()->get_c_config()["Kwarn_Compiler"] = {{"ec_scripts_path", scripts.string()},
                                                                  {"ozmirh_path", "/opt/npu/ozmir.h"}};
    }
};

json argv_of(const fs::path& p) { return json::parse(read_text(p)); }

TEST(KwarnEpochController, RunsBothScriptsAndPublishesTheHeaderWithOneLineEndEach) {
    EpochSetUp s;
    PassRun run;
    s.configure(run);
    KwarnEpochControllerPostProcess pass;
    pass.initialize(run.ir);
    ASSERT_TRUE(pass.has_to_be_executed());
    EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);

    // The pass works with resolved paths, so the expected ones are resolved too; otherwise a
    // symbolic link in the temporary folder's path would make them differ.
    const fs::path kw = fs::weakly_canonical(s.ws / "kwarn__net");
    // The lone CR after "int a;" counts as a line end like the CRLFs, and the blank lines at the
    // end are dropped.
    const std::string expected = "#pragma once\nint a;\nint b;\n";
    EXPECT_EQ(read_text(kw / "net_ecblobs.h"), expected);
    EXPECT_EQ(read_text(s.out / "net_ecblobs.h"), expected);
    EXPECT_FALSE(fs::exists(kw / "tracer_workspace" / "working_dir" / "net_ecblobs.h"));
    EXPECT_FALSE(fs::exists(kw / "tracer_workspace" / "stale.txt")) << "the scratch folder was not emptied";
    ASSERT_EQ(run.ir.get_report()->generated_files().size(), 1u);
    EXPECT_EQ(run.ir.get_report()->generated_files()[0], (fs::weakly_canonical(s.out) / "net_ecblobs.h").string());

    const std::string tracer = (kw / "tracer_workspace" / "ectracer").string();
    const std::string work = (kw / "tracer_workspace" / "working_dir").string();
    const json prep = argv_of(s.scripts / "prepare.json");
    // Arrays compare element by element, so the order of the options is checked as well. The first
    // element is the script, because Python leaves the interpreter out of sys.argv.
    EXPECT_EQ(prep, json::array({(s.scripts / "prepare_ec_trace.py").string(), "--srcdir", s.scripts.string(),
                                 "--ozmirh", "/opt/npu/ozmir.h", "--outdir", tracer, "--cc", (s.bin / "gcc").string(),
                                 "--ar", (s.bin / "ar").string(), "--work-dir", work}));
    const json gen = argv_of(s.scripts / "generate.json");
    // --ectrace must be the folder that the prepare step received as --outdir: this is how the
    // first script's result reaches the second.
    EXPECT_EQ(gen, json::array({(s.scripts / "generate_ec_trace.py").string(), "--ectrace", tracer, "--inputfile",
                                (kw / "net_blob_trace.c").string(), "--cc", (s.bin / "gcc").string(), "--cxx",
                                (s.bin / "g++").string(), "--workdir", work}));
}

TEST(KwarnEpochController, WithoutTheEpochControllerNothingIsTouched) {
    // gcc is left out as well, so the answer must come without looking for the tools.
    EpochSetUp s(0, false);
    PassRun run;
    s.configure(run, false);
    KwarnEpochControllerPostProcess pass;
    pass.initialize(run.ir);
    EXPECT_FALSE(pass.has_to_be_executed());
    EXPECT_TRUE(fs::exists(s.ws / "kwarn__net" / "tracer_workspace" / "stale.txt"));
}

TEST(KwarnEpochController, FailuresOfEachStep) {
    {
        // A missing compiler stops the pass before the scratch folder is touched.
        EpochSetUp s(0, false);
        PassRun run;
        s.configure(run);
        KwarnEpochControllerPostProcess pass;
        pass.initialize(run.ir);
        EXPECT_EQ(message_of<CliRuntimeError>([&] { pass.exec(); }), "gcc not found: gcc");
        EXPECT_TRUE(fs::exists(s.ws / "kwarn__net" / "tracer_workspace" / "stale.txt"));
        EXPECT_EQ(run.console.text().find("EXECUTING EPOCH_CONTROLLER"), std::string::npos);
    }
    {
        // The prepare step succeeds and the generate step writes its header before exiting with 2,
        // so the checks below show that a header from a failed run is neither published nor
        // reported.
        EpochSetUp s(2);
        PassRun run;
        s.configure(run);
        KwarnEpochControllerPostProcess pass;
        pass.initialize(run.ir);
        EXPECT_EQ(message_of<CliRuntimeError>([&] { pass.exec(); }), "Error calling the Epoch controller post-processing");
        EXPECT_FALSE(fs::exists(s.out / "net_ecblobs.h"));
        EXPECT_TRUE(run.ir.get_report()->generated_files().empty());
    }
    {
        // A program that cannot be started: the script named, the cause kept.
        EpochSetUp s;
        PassRun run;
        s.configure(run);
        KwarnEpochControllerPostProcess pass;
        pass.initialize(run.ir);
        // Calls the helper directly with a program that does not exist. The message must begin
        // with the fixed text naming the script, hence rfind at position 0, and mention the
        // program somewhere after it.
        const std::string text = message_of<CliRuntimeError>(
            [&] { pass._handle_external_calls({(s.dir.path() / "no_such_python").string(), "script.py"}); });
        EXPECT_EQ(text.rfind("Error while executing the epoch controller scripts (script.py)", 0), 0u) << text;
        EXPECT_NE(text.find("no_such_python"), std::string::npos) << text;
    }
    {
        PassRun run;
        // With an empty configuration initialize still succeeds; the missing key is only met, and
        // named, when has_to_be_executed reads the flags.
        run.ir.get_solution()->get_c_config() = json::object();
        KwarnEpochControllerPostProcess pass;
        pass.initialize(run.ir);
        EXPECT_EQ(message_of<KeyError>([&] { pass.has_to_be_executed(); }), "Kwarn_profile");
    }
}

TEST(KwarnEpochController, ToolPathsOfEachInstallation) {
    EpochSetUp s;
    using Layout = KwarnEpochControllerPostProcess::Layout;
    struct Case {
        Layout layout;
        std::string cc, ar, python;
    };
    const fs::path project = "/opt/corvane/project";
    // Kept with its "../.." because the paths are compared as text and the pass does not shorten
    // them.
    const std::string root = "/opt/corvane/project/../..";
    // With the first field true, all three tools come from PATH, even for Windows. With it false,
    // python comes from the project folder, while gcc and ar come from PATH on XNIX and from the
    // Utilities folder on Windows.
    const Case cases[] = {
        {{true, OSPlatform::WINDOWS, project}, (s.bin / "gcc").string(), (s.bin / "ar").string(), (s.bin / "python").string()},
        {{false, OSPlatform::XNIX, project}, (s.bin / "gcc").string(), (s.bin / "ar").string(), "/opt/corvane/project/python"},
        {{false, OSPlatform::WINDOWS, project}, root + "/Utilities/windows/mingw64/bin/gcc.exe",
         root + "/Utilities/windows/mingw64/x86_64-w64-mingw32/bin/ar.exe", "/opt/corvane/project/python.exe"},
    };
    for (const Case& c : cases) {
        KwarnEpochControllerPostProcess::set_layout_for_tests(c.layout);
        PassRun run;
        s.configure(run);
        KwarnEpochControllerPostProcess pass;
        pass.initialize(run.ir);
        // Only the paths are worked out here and no tool is started, so the project folder need
        // not exist.
        pass._populate_fields();
        // The layout is static and would carry over to other tests, so it is reset before the
        // checks.
        KwarnEpochControllerPostProcess::set_layout_for_tests(std::nullopt);
        EXPECT_EQ(pass.cc_bin.string(), c.cc);
        EXPECT_EQ(pass.ar_bin.string(), c.ar);
        EXPECT_EQ(pass.python_bin.string(), c.python);
        EXPECT_EQ(pass.ws_dir, fs::weakly_canonical(s.ws / "kwarn__net"));
        EXPECT_EQ(pass.input_file, pass.ws_dir / "net_blob_trace.c");
        EXPECT_EQ(pass.output_file_name, "net_ecblobs.h");
        EXPECT_EQ(pass.tracer_ws_dir, pass.ws_dir / "tracer_workspace");
    }
}

TEST(KwarnEpochController, LineEndsBecomeOneLineFeedAndTheFileEndsInOne) {
    ScratchDir dir;
    const fs::path f = dir.path() / "h.h";
    struct Case {
        std::string in, out;
    };
    // A blank line inside the text stays ("a\r\n\r\nb" gives "a\n\nb\n"), while those at the end
    // shrink to one feed. An empty file stays empty. The form feed and the UTF-8 line separator
    // are ordinary characters here, not line ends.
    const Case cases[] = {
        {"a\r\nb\r\n", "a\nb\n"},      {"a\rb", "a\nb\n"},          {"", ""},
        {"a\fb\n", "a\fb\n"},          {"a\n\n\n", "a\n"},          {"a", "a\n"},
        {"a\r\n\r\nb", "a\n\nb\n"},    {"\xe2\x80\xa8x\r\n", "\xe2\x80\xa8x\n"},
    };
    for (const Case& c : cases) {
        write_text(f, c.in);
        KwarnEpochControllerPostProcess::_sanitize_eol(f);
        EXPECT_EQ(read_text(f), c.out) << testing::PrintToString(c.in);
    }
    EXPECT_THROW(KwarnEpochControllerPostProcess::_sanitize_eol(dir.path() / "missing.h"), OSError);
}

}  // namespace
}  // namespace corvane
