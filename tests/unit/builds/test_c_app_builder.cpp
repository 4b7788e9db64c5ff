#include "passes/backend/builds/c_app_builder.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "irs/targets/ai_device_info.hpp"
#include "core/exceptions.hpp"
#include "irs/targets/installation_info.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/build_tools.hpp"
#include "utilities/subprocess.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::message_of;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tpl = (fs::temp_directory_path() / "corvane_bld_XXXXXX").string();
        path = ::mkdtemp(tpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Flag strings split as Python's shlex.split does (the independent reference); the expected lists
// below were taken from it and are checked against it again when python3 is there.
TEST(SplitPosixWords, MatchesShellWordRules) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"  \t\r\n ", {}},
        {"-mthumb -O2", {"-mthumb", "-O2"}},
        {"-DNAME=\"a b\" -I'x y'", {"-DNAME=a b", "-Ix y"}},
        {"a\\ b c", {"a b", "c"}},
        {"\"\" ''", {"", ""}},
        {"\"q\\\"x\\\\y\\n\"", {"q\"x\\y\\n"}},
        {"'sin\\gle' ab'cd'\"ef\"", {"sin\\gle", "abcdef"}},
        {"# not a comment", {"#", "not", "a", "comment"}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(gu::split_posix_words(text), expected) << text;

    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3 to compare with";
    ordered_json inputs = ordered_json::array();
    for (const auto& c : cases) inputs.push_back(c.first);
    ProcessOptions options;
    options.stdin_bytes = inputs.dump();
    const auto r = run_process({"/usr/bin/python3", "-c",
                                "import json,shlex,sys; print(json.dumps([shlex.split(t) for t in json.load(sys.stdin)]))"},
                               options);
    ASSERT_TRUE(r.ok()) << r.stderr_data;
    const auto reference = ordered_json::parse(r.stdout_data);
    for (size_t k = 0; k < cases.size(); ++k)
        EXPECT_EQ(gu::split_posix_words(cases[k].first), reference[k].get<std::vector<std::string>>()) << cases[k].first;
}

TEST(SplitPosixWords, UnfinishedQuotesAndEscapesAreRefused) {
    EXPECT_EQ(message_of<ValueError>([] { gu::split_posix_words("-DX=\"open"); }), "No closing quotation");
    EXPECT_EQ(message_of<ValueError>([] { gu::split_posix_words("a 'b"); }), "No closing quotation");
    EXPECT_EQ(message_of<ValueError>([] { gu::split_posix_words("a\\"); }), "No escaped character");
}

TEST(StrPth, OneWrittenFormPerPath) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "."}, {".", "."}, {"a//b/./c/", "a/b/c"}, {"/x/../y", "/x/../y"}, {"./Net.C", "Net.C"}, {"//abs", "/abs"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(_str_pth(in), out) << in;
}

TEST(VersionOrder, NumbersCompareByValue) {
    EXPECT_LT(gu::compare_version_paths("lib/V9", "lib/V10"), 0);
    EXPECT_LT(gu::compare_version_paths("x-1.2.0", "x-1.10.0"), 0);
    EXPECT_GT(gu::compare_version_paths("b", "a/z"), 0);
    EXPECT_EQ(gu::compare_version_paths("a/V3", "a/V3"), 0);
    EXPECT_LT(gu::compare_version_paths("a", "a/b"), 0);
}

// The sources and scripts a build takes come in byte order whatever order the folder lists them
// in; hidden files only through an explicit dot, as the shell's wildcards have it.
TEST(SortedGlob, ByteOrderWhateverTheCreationOrder) {
    TempDir tmp;
    for (const char* name : {"b.c", "x.s", "a10.c", ".hidden.c", "B.c", "a9.c", "sub/c.c", "b.h"})
        write(tmp.path / name, "x");
    const auto names = [&](const std::string& pattern) {
        std::vector<std::string> out;
        for (const auto& p : gu::sorted_glob((tmp.path / pattern).string()))
            out.push_back(p.lexically_relative(tmp.path).string());
        return out;
    };
    EXPECT_EQ(names("*.c"), (std::vector<std::string>{"B.c", "a10.c", "a9.c", "b.c"}));
    EXPECT_EQ(names("*.[cs]"), (std::vector<std::string>{"B.c", "a10.c", "a9.c", "b.c", "x.s"}));
    EXPECT_EQ(names(".*.c"), (std::vector<std::string>{".hidden.c"}));
    EXPECT_EQ(names("*/*.c"), (std::vector<std::string>{"sub/c.c"}));
    EXPECT_EQ(names("*.none"), (std::vector<std::string>{}));
}

// Where a program finds its source tree, for the layouts a developer or an installation gives: a
// build folder inside the checkout, one outside it (found through its record), a record that no
// longer names a checkout, a build folder of one checkout inside another, an installed program.
TEST(ProjectRoot, SourceTreeOfEachBuildLayout) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path);
    auto make_tree = [](const fs::path& dir) {
        fs::create_directories(dir / "src" / "cli");
        fs::create_directories(dir / "targets");
        std::ofstream(dir / "CMakeLists.txt") << "project(x)\n";
    };
    auto make_build = [](const fs::path& dir, const std::string& record) {
        fs::create_directories(dir);
        if (!record.empty()) std::ofstream(dir / gu::kSourceTreeRecord) << record;
    };
    make_tree(root / "checkout");
    make_build(root / "checkout" / "build", "");
    make_build(root / "ide" / "out" / "build", (root / "checkout").string() + "\n");
    make_build(root / "moved" / "build", (root / "gone").string() + "\n");
    make_tree(root / "other");
    make_build(root / "other" / "build-of-checkout", (root / "checkout").string() + "\n");
    make_build(root / "prefix" / "bin", "");
    fs::create_directories(root / "prefix" / "share" / "corvane" / "targets");

    const struct {
        fs::path start;
        std::optional<fs::path> tree;
    } cases[] = {
        {root / "checkout" / "build", root / "checkout"},
        {root / "ide" / "out" / "build", root / "checkout"},
        {root / "moved" / "build", std::nullopt},
        {root / "other" / "build-of-checkout", root / "checkout"},
        {root / "prefix" / "bin", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(gu::source_tree_above(c.start), c.tree) << c.start;
}

// The test programs run from a build folder of the checkout (inside it or not): the source tree is
// the project root, and its commit is git's own short hash; a folder outside any checkout has none.
TEST(ProjectRoot, TheSourceTreeAndItsCommit) {
    const fs::path source = fs::canonical(CORVANE_SOURCE_DIR);
    EXPECT_TRUE(gu::executed_from_source());
    EXPECT_EQ(fs::canonical(gu::get_project_root()), source);
    if (!gu::which("git")) GTEST_SKIP() << "no git";
    ProcessOptions options;
    options.cwd = source;
    const ProcessResult log = run_process({"git", "log", "-1", "--format=%h"}, options);
    if (!log.ok() || log.stdout_lines().empty()) GTEST_SKIP() << "the source tree is no git checkout";
    EXPECT_EQ(gu::get_git_commit(), log.stdout_lines().front());
    TempDir outside;
    EXPECT_EQ(gu::get_git_commit(outside.path), "");
}

// Every microcontroller of the installation, read from its device file: the sizing build links it
// with a script of exactly its flash and RAM, compiles for its own core and takes the library
// folder of that core.
TEST(DeviceEntries, EachMicrocontrollerLinksInItsOwnMemoryForItsOwnCore) {
    const fs::path targets = fs::path(CORVANE_SOURCE_DIR) / "targets";
    const ordered_json devices = ordered_json::parse(read(targets / "pelmo" / "resources" / "pelmo_devices.json"));
    const InstallationInfo installation(targets);
    ASSERT_GE(devices.at("devices").size(), 5u);
    const std::regex length(R"((FLASH|RAM) \([a-z]+\)\s*:\s*ORIGIN = 0x[0-9A-Fa-f]+, LENGTH = ([0-9]+))");
    for (const auto& d : devices.at("devices")) {
        const std::string name = d.at("name").get<std::string>(), tag = d.at("tag").get<std::string>();
        SCOPED_TRACE(name);
        const AIDeviceInfo info(name, installation);
        EXPECT_EQ(info.get_lib_dir(), "lib/" + tag);
        const ordered_json& gcc = d.at("compiler").at("gcc");
        std::string cpu = tag;
        std::replace(cpu.begin(), cpu.end(), '_', '-');
        EXPECT_NE(gcc.at("core_flags").get<std::string>().find("-mcpu=" + cpu + " "), std::string::npos)
            << gcc.at("core_flags");
        const std::string script =
            read(targets / "pelmo" / "resources" / "dummy_app" / gcc.at("ldfile").get<std::string>());
        std::map<std::string, std::int64_t> sizes;
        for (auto it = std::sregex_iterator(script.begin(), script.end(), length); it != std::sregex_iterator(); ++it)
            sizes[(*it)[1].str()] = std::stoll((*it)[2].str());
        EXPECT_EQ(sizes["FLASH"], d.at("rom_size").get<std::int64_t>());
        EXPECT_EQ(sizes["RAM"], d.at("ram_size").get<std::int64_t>());
    }
}

TEST(GeneratedFiles, OnlyModelSourcesAndHeaders) {
    const auto [c, h] = CAppBuilder::split_generated_files(
        {"out/network.c", "out/network_img_rel.c", "out/network.h", "out/network_img_rel.h", "out/network.C",
         "out/startup.s", "out/img_rel.cpp"});
    EXPECT_EQ(c, std::vector<std::string>{"out/network.c"});
    EXPECT_EQ(h, std::vector<std::string>{"out/network.h"});
}

TEST(ObjectNames, RepeatedStemsGetDistinctObjects) {
    EXPECT_EQ(CAppBuilder::object_names({"gen/net.c", "app/net.c", "app/net_1.c", "app/main.c", "x/net.c"}),
              (std::vector<std::string>{"net.o", "net_2.o", "net_1.o", "main.o", "net_3.o"}));
}

// Two sources with one base name, as the generated model and the dummy application can have:
// each keeps its own object and the link sees both definitions.
TEST(CompileAndLink, SameBaseNameKeepsBothObjects) {
    if (!gu::which("cc")) GTEST_SKIP() << "no host C compiler";
    TempDir tmp;
    write(tmp.path / "gen" / "model.c", "int model_value(void) { return 42; }\n");
    write(tmp.path / "app" / "model.c", "int model_value(void);\nint main(void) { return model_value() == 42 ? 7 : 1; }\n");
    const fs::path build = tmp.path / "build";
    fs::create_directories(build);
    const std::vector<std::string> sources{(tmp.path / "gen" / "model.c").string(), (tmp.path / "app" / "model.c").string()};
    const auto objects = CAppBuilder::object_names(sources);
    for (size_t k = 0; k < sources.size(); ++k)
        ASSERT_EQ(CAppBuilder::_compile_c_file("cc", sources[k], "-O1 -DUNUSED=\"a b\"", {}, build.string(), objects[k]), 0);
    EXPECT_TRUE(fs::exists(build / "model.o"));
    EXPECT_TRUE(fs::exists(build / "model_1.o"));
    ASSERT_EQ(CAppBuilder::_link("cc", objects, "-o prog", build.string()), 0);
    const auto run = run_process({(build / "prog").string()});
    EXPECT_EQ(run.exit_code, 7);
    // A source that does not compile is reported through the status, not as an error.
    write(tmp.path / "bad.c", "int broken( {\n");
    EXPECT_NE(CAppBuilder::_compile_c_file("cc", (tmp.path / "bad.c").string(), "", {}, build.string(), "bad.o"), 0);
    EXPECT_EQ(message_of<ValueError>([&] {
                  CAppBuilder::_compile_c_file("cc", sources[0], "-D'x", {}, build.string(), "x.o");
              }),
              "No closing quotation");
    EXPECT_FALSE(fs::exists(build / "x.o"));
}

TEST(CompilerDesc, FirstVersionLineOrUndefined) {
    TempDir tmp;
    write(tmp.path / "fakecc", "#!/bin/sh\necho 'fakecc (Tool) 12.2.1'\necho second\n");
    write(tmp.path / "failcc", "#!/bin/sh\necho oops\nexit 3\n");
    fs::permissions(tmp.path / "fakecc", fs::perms::owner_all);
    fs::permissions(tmp.path / "failcc", fs::perms::owner_all);
    EXPECT_EQ(CAppBuilder::_compiler_desc((tmp.path / "fakecc").string()), "fakecc (Tool) 12.2.1");
    EXPECT_EQ(CAppBuilder::_compiler_desc((tmp.path / "failcc").string()), "undefined");
}

TEST(Render, TemplateToFileWithoutCarriageReturns) {
    TempDir tmp;
    write(tmp.path / "main.c.tpl", "/* {{ name }} */\r\nint a[{{ sizes | join(\", \") }}];\r\nx\ry\n");
    const std::string dst = (tmp.path / "main.c").string();
    CAppBuilder::render((tmp.path / "main.c.tpl").string(), dst, {{"name", "net"}, {"sizes", {1, 2}}});
    EXPECT_EQ(read(dst), "/* net */\nint a[1, 2];\nxy\n");
    // Empty parameters: nothing read or written.
    write(dst, "kept");
    CAppBuilder::render((tmp.path / "missing.c.tpl").string(), dst, ordered_json::object());
    EXPECT_EQ(read(dst), "kept");
    // A template that fails leaves the destination as it was.
    write(tmp.path / "bad.c.tpl", "{{ unknown_name }}");
    EXPECT_THROW(CAppBuilder::render((tmp.path / "bad.c.tpl").string(), dst, {{"name", "net"}}), ValueError);
    EXPECT_EQ(read(dst), "kept");
}

// A fake installation: <tmp>/pkg holds "targets"; libraries below <tmp>.
struct FakeInstall {
    TempDir tmp;
    BuildLayout layout;
    BuildDevice device;
    FakeInstall() {
        fs::create_directories(tmp.path / "pkg" / "targets");
        layout.from_source = false;
        layout.package_dir = tmp.path / "pkg";
        layout.project_root = tmp.path / "proj";
        device.family = TargetFamily::PELMO_MCU;
        device.lib_dir = "lib/cortex_m4";
        device.target = "pelmof4";
        device.conf = ordered_json::parse(R"({
            "compiler": {"gcc": {"app_exe": "sh", "cflags": "-O2", "ldflags": "-lm",
                                  "core_flags": "-mcpu=cortex-m4 -mthumb"}},
            "ai_runtime_lib": {"root": ["Runtime/V*"], "lib_extension": {"gcc": "libcorvane_rt*.a"},
                               "inc_dir": "include"},
            "tag": "pelmof4"})");
    }
    fs::path lib(const std::string& version, const std::string& file = "libcorvane_rt_cortex_m4.a") {
        const fs::path p = tmp.path / "Runtime" / version / "lib" / "cortex_m4" / file;
        write(p, "!<arch>\n");
        return p;
    }
    auto options(const std::string& tag = "gcc") { return CAppBuilder::_get_build_options(device, tag, nullptr, layout); }
};

TEST(BuildOptions, FourFailuresThenSuccess) {
    FakeInstall f;
    // 1. no description for the tag, then an executable that is not in PATH.
    auto [o1, m1] = f.options("iar");
    EXPECT_FALSE(o1);
    EXPECT_EQ(m1, "compiler \"iar:\" is not in the PATH");
    f.device.conf["compiler"]["gcc"]["app_exe"] = "no-such-compiler-corvane";
    EXPECT_EQ(f.options().second, "compiler \"gcc:no-such-compiler-corvane\" is not in the PATH");
    f.device.conf["compiler"]["gcc"]["app_exe"] = "sh";
    // 2. no library folder: the root is one level above the package folder (no "Middlewares").
    const std::string root = fs::absolute(f.tmp.path).lexically_normal().string();
    const std::string root_no_slash = root.back() == '/' ? root.substr(0, root.size() - 1) : root;
    EXPECT_EQ(f.options().second, "\"" + root_no_slash + ":None\" is not a valid directory");
    // A pattern matching only files gives no folder either.
    write(f.tmp.path / "Runtime" / "V1", "a file");
    EXPECT_EQ(f.options().second, "\"" + root_no_slash + ":None\" is not a valid directory");
    fs::remove(f.tmp.path / "Runtime" / "V1");
    // 3. a folder without a matching archive.
    fs::create_directories(f.tmp.path / "Runtime" / "V2" / "lib" / "cortex_m4");
    EXPECT_EQ(f.options().second, "AI runtime library not found with pattern: " +
                                      (f.tmp.path / "Runtime" / "V2" / "lib" / "cortex_m4" / "libcorvane_rt*.a").string());
    // 4. the pattern matches a folder, not an archive.
    fs::create_directories(f.tmp.path / "Runtime" / "V2" / "lib" / "cortex_m4" / "libcorvane_rt_dir.a");
    EXPECT_EQ(f.options().second, "AI runtime library is not available..\n  " +
                                      (f.tmp.path / "Runtime" / "V2" / "lib" / "cortex_m4" / "libcorvane_rt_dir.a").string());
    fs::remove(f.tmp.path / "Runtime" / "V2" / "lib" / "cortex_m4" / "libcorvane_rt_dir.a");
    // Success.
    const fs::path lib = f.lib("V2");
    auto [options, msg] = f.options();
    EXPECT_EQ(msg, "");
    ASSERT_TRUE(options);
    const ordered_json expected = {
        {"target", "pelmof4"},
        {"compiler", "sh"},
        {"c_flags", "-mcpu=cortex-m4 -mthumb -O2"},
        {"ld_flags", "-mcpu=cortex-m4 -mthumb -lm"},
        {"ld_file_name", "*.ld"},
        {"inc_dir", {(f.tmp.path / "Runtime" / "V2" / "include").string()}},
        {"lib_dir", (f.tmp.path / "Runtime" / "V2" / "lib" / "cortex_m4").string()},
        {"lib_path", lib.string()}};
    EXPECT_EQ(*options, expected);
    EXPECT_EQ(options->dump(), expected.dump());  // the order of the entries too
    // A missing entry of the device record is an error, not a message.
    f.device.conf["ai_runtime_lib"].erase("inc_dir");
    EXPECT_EQ(message_of<KeyError>([&] { f.options(); }), "'inc_dir'");
}

TEST(BuildOptions, NewestLibraryByVersionWhateverTheListingOrder) {
    // Created in both orders: the folder listing order must not matter.
    for (const bool ten_first : {false, true}) {
        FakeInstall f;
        if (ten_first) {
            f.lib("V10");
            f.lib("V9");
        } else {
            f.lib("V9");
            f.lib("V10");
        }
        f.lib("V10", "libcorvane_rt_cortex_m4_b.a");
        auto [options, msg] = f.options();
        ASSERT_TRUE(options) << msg;
        EXPECT_EQ((*options)["lib_dir"], (f.tmp.path / "Runtime" / "V10" / "lib" / "cortex_m4").string());
        // Of two matching archives the first by name, every time.
        EXPECT_EQ((*options)["lib_path"],
                  (f.tmp.path / "Runtime" / "V10" / "lib" / "cortex_m4" / "libcorvane_rt_cortex_m4.a").string());
    }
}

TEST(BuildOptions, MiddlewaresRootAndSourceTreeLayout) {
    FakeInstall f;
    // With "Middlewares" two levels up, the root is there.
    fs::create_directories(f.tmp.path / "up" / "pkg" / "targets");
    fs::create_directories(f.tmp.path / "Middlewares");
    f.layout.package_dir = f.tmp.path / "up" / "pkg";
    f.lib("V3");
    auto [o, m] = f.options();
    ASSERT_TRUE(o) << m;
    EXPECT_EQ((*o)["lib_dir"], (f.tmp.path / "Runtime" / "V3" / "lib" / "cortex_m4").string());

    // Source tree: a fixed archive name below targets/common/Vornix, no pattern involved.
    f.layout.from_source = true;
    f.layout.package_dir = f.tmp.path / "src";
    const fs::path lib = f.tmp.path / "src" / "targets" / "common" / "Vornix" / "pelmo" / "Tarvel-Lib" / "build" /
                         "armgcc" / "pelmof4" / "network_runtime.a";
    EXPECT_EQ(f.options().second, "AI runtime library is not available..\n  " + lib.string());
    write(lib, "!<arch>\n");
    auto [o2, m2] = f.options();
    ASSERT_TRUE(o2) << m2;
    EXPECT_EQ((*o2)["inc_dir"][0],
              (f.tmp.path / "src" / "targets" / "common" / "Vornix" / "tools" / "inspector" / "workspace" / "include").string());
}

}  // namespace
}  // namespace corvane
