// The build-object cache under `corvane validate --mode host`: the validation program's objects of
// sources compiled before, byte for byte, come from the cache (`--generate.sizing_cache DIR`), and
// the run gives the same outputs as a run that compiles them all; a source that changed is
// compiled, and an entry whose bytes were spoilt is compiled again and replaced. Under `--mode
// target` the board program's objects too, and the board's output for the very same program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/cached_onnx_runs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/files.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/build_tools.hpp"
#include "utilities/general_utilities.hpp"

namespace unity_test_e2e_validate_object_cache {

namespace fs = std::filesystem;
using corvane::testing_support::run_program;
using corvane::testing_support::slurp;
using corvane::testing_support::TempDir;

namespace {

const fs::path kModel = fs::path(CORVANE_FIXTURES_DIR) / "onnx/conv_pool/conv1d_same_upper_s2_len5.onnx";

struct Validated {
    int status = -1;
    std::string said;
    std::string arrays;                          // every array of network_val_io.npz
    std::map<std::string, std::string> objects;  // folder/name -> bytes
    std::string program;                         // the host program's bytes
};

// `cache` is the option's value; none: the option is not given.
Validated validate(const fs::path& work, const std::string& cache, const std::vector<std::string>& extra = {},
                   const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args = {"validate", "-m", kModel.string(), "--target", "pelmoh7", "--mode", "host",
                                     "-o", (work / "o").string(), "-w", (work / "w").string()};
    if (!cache.empty()) args.insert(args.end(), {"--generate.sizing_cache", cache});
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = run_program(CORVANE_PROGRAM, args, {}, env);
    Validated v{r.status, r.out + r.err, {}, {}};
    const fs::path npz = work / "o" / "network_val_io.npz";
    if (fs::exists(npz))
        v.arrays = corvane::testing_support::named_arrays_text({corvane::load_npz(npz)});
    // The validation program's.
    for (const fs::path& build : {work / "o" / "validation_build"})
        if (fs::exists(build))
            for (const auto& e : fs::directory_iterator(build)) {
                if (e.path().extension() == ".o")
                    v.objects[build.parent_path().filename().string() + "/" + e.path().filename().string()] =
                        slurp(e.path());
                else if (e.path().filename().string().ends_with("_val_host"))
                    v.program = slurp(e.path());
            }
    return v;
}

struct Entry {
    std::string bytes;
    ino_t inode = 0;
};

// The cache's objects by file name.
std::map<std::string, Entry> entries(const fs::path& cache) {
    std::map<std::string, Entry> out;
    if (!fs::exists(cache)) return out;
    for (const auto& e : fs::directory_iterator(cache)) {
        if (e.path().extension() != ".o") continue;
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        out[e.path().filename().string()] = {slurp(e.path()), st.st_ino};
    }
    return out;
}

// The entry holding each of the program's objects (by its bytes); "" for one the cache lacks.
std::map<std::string, std::string> entries_of(const Validated& v, const std::map<std::string, Entry>& cache) {
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : v.objects) {
        out[name] = "";
        for (const auto& [entry, e] : cache)
            if (e.bytes == bytes) out[name] = entry;
    }
    return out;
}

bool usable() { return fs::exists(kModel) && fs::exists(CORVANE_PROGRAM); }

TEST(ValidateObjectCache, ARepeatValidateTakesEveryObjectFromTheCacheAndGivesTheSameOutputs) {
    if (!usable()) GTEST_SKIP() << "no fixture";
    TempDir work;
    const std::string cache = (work.path() / "cache").string();
    const Validated cold = validate(work.path() / "cold", cache);
    ASSERT_EQ(cold.status, 0) << cold.said;
    // The model's sources and the harness.
    ASSERT_GE(cold.objects.size(), 2u) << cold.said;
    const auto stored = entries(cache);
    const auto held = entries_of(cold, stored);
    for (const auto& [name, entry] : held) EXPECT_NE(entry, "") << name << " was not kept";

    // Other folders, the same sources: each object is the entry itself (a compile would have
    // stored it anew, under another inode), and the outputs are those of the first run.
    const Validated warm = validate(work.path() / "warm", cache);
    ASSERT_EQ(warm.status, 0) << warm.said;
    EXPECT_EQ(warm.objects, cold.objects);
    EXPECT_EQ(warm.arrays, cold.arrays);
    ASSERT_FALSE(cold.arrays.empty());
    ASSERT_FALSE(cold.program.empty());
    // The link of the same objects: its stored output, byte for byte what the linker made.
    EXPECT_EQ(warm.program, cold.program);
    const auto after = entries(cache);
    EXPECT_EQ(after.size(), stored.size());
    for (const auto& [name, entry] : held) {
        if (!entry.empty()) {
            EXPECT_EQ(after.at(entry).inode, stored.at(entry).inode) << name << " was compiled again";
        }
    }

    // Without the cache: the same objects and outputs.
    const Validated off = validate(work.path() / "off", "false");
    ASSERT_EQ(off.status, 0) << off.said;
    EXPECT_EQ(off.objects, cold.objects);
    EXPECT_EQ(off.arrays, cold.arrays);
    EXPECT_EQ(off.program, cold.program);
    EXPECT_EQ(entries(cache).size(), stored.size());
}

// Other inputs make another harness: only its object is compiled, and the run equals one without
// the cache.
TEST(ValidateObjectCache, AChangedSourceIsCompiledAndTheOthersAreReused) {
    if (!usable()) GTEST_SKIP() << "no fixture";
    TempDir work;
    const std::string cache = (work.path() / "cache").string();
    const Validated first = validate(work.path() / "first", cache);
    ASSERT_EQ(first.status, 0) << first.said;
    const auto stored = entries(cache);
    const Validated other = validate(work.path() / "other", cache, {"-b", "3"});
    ASSERT_EQ(other.status, 0) << other.said;
    const auto after = entries(cache);
    const auto held = entries_of(other, after);
    size_t reused = 0, compiled = 0;
    for (const auto& [name, entry] : held) {
        ASSERT_NE(entry, "") << name << " was not kept";
        const bool old = stored.count(entry) && stored.at(entry).inode == after.at(entry).inode;
        (old ? reused : compiled) += 1;
        if (name.find("_val_main") != std::string::npos) {
            EXPECT_FALSE(old) << "the harness for other inputs came from the cache";
            EXPECT_NE(other.objects.at(name), first.objects.at(name));
        }
    }
    EXPECT_EQ(compiled, 1u);
    EXPECT_EQ(reused, held.size() - 1);
    const Validated off = validate(work.path() / "off", "false", {"-b", "3"});
    ASSERT_EQ(off.status, 0) << off.said;
    EXPECT_EQ(other.objects, off.objects);
    EXPECT_EQ(other.arrays, off.arrays);
    // Another harness object: linked anew, not the first run's program.
    EXPECT_EQ(other.program, off.program);
    EXPECT_NE(other.program, first.program);
    EXPECT_NE(other.arrays, first.arrays);
}

// Entries spoilt past their object header (still "ELF" to a quick look): each is compiled again,
// the run is as without them, and the entries hold the right bytes again.
TEST(ValidateObjectCache, ASpoiltEntryIsCompiledAgainAndReplaced) {
    if (!usable()) GTEST_SKIP() << "no fixture";
    TempDir work;
    const std::string cache = (work.path() / "cache").string();
    const Validated first = validate(work.path() / "first", cache);
    ASSERT_EQ(first.status, 0) << first.said;
    const auto held = entries_of(first, entries(cache));
    for (const auto& [name, entry] : held) {
        ASSERT_NE(entry, "") << name;
        std::string bytes = first.objects.at(name);
        ASSERT_GT(bytes.size(), 64u);
        for (size_t k = 64; k < bytes.size(); k += 7) bytes[k] = static_cast<char>(~bytes[k]);
        corvane::testing_support::write_bytes(fs::path(cache) / entry,
                                              std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    const Validated again = validate(work.path() / "again", cache);
    ASSERT_EQ(again.status, 0) << again.said;
    EXPECT_EQ(again.objects, first.objects);
    EXPECT_EQ(again.arrays, first.arrays);
    const auto after = entries(cache);
    for (const auto& [name, entry] : held) EXPECT_EQ(after.at(entry).bytes, first.objects.at(name)) << name;
}

// Without a folder named, the objects go to the user's cache folder, which XDG_CACHE_HOME moves.
TEST(ValidateObjectCache, TheDefaultFolderFollowsTheUsersCacheHome) {
    if (!usable()) GTEST_SKIP() << "no fixture";
    TempDir work;
    const fs::path home = work.path() / "cache home";
    const Validated v = validate(work.path(), "", {}, {{"XDG_CACHE_HOME", home.string()}});
    ASSERT_EQ(v.status, 0) << v.said;
    ASSERT_FALSE(v.objects.empty());
    for (const auto& [name, entry] : entries_of(v, entries(home / "corvane" / "sizing_objects")))
        EXPECT_NE(entry, "") << name << " is not in the folder XDG_CACHE_HOME names";
}

}  // namespace
}  // namespace unity_test_e2e_validate_object_cache

namespace unity_test_e2e_validate_object_cache_board {
namespace {

namespace fs = std::filesystem;
using corvane::testing_support::run_program;
using corvane::testing_support::slurp;
using corvane::testing_support::TempDir;

const fs::path kModel = fs::path(CORVANE_FIXTURES_DIR) / "onnx/conv_pool/conv1d_same_upper_s2_len5.onnx";
const char* const kEarlierRun = "the output of an earlier run of the same program";

struct BoardValidated {
    int status = -1;
    std::string said;
    std::string arrays;
    std::string elf;
    std::map<std::string, std::string> objects;  // name -> bytes
};

BoardValidated validate_on_board(const fs::path& work, const std::string& cache,
                                 const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"validate", "-m", kModel.string(), "--target", "pelmof4", "--mode", "target",
                                     "-o", (work / "o").string(), "-w", (work / "w").string(),
                                     "--generate.sizing_cache", cache};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = run_program(CORVANE_PROGRAM, args);
    BoardValidated v{r.status, r.out + r.err, {}, {}, {}};
    // The execution record's line (the run, its instruction count) is in the report.
    const fs::path report = work / "o" / "network_validate_report.txt";
    if (fs::exists(report)) v.said += slurp(report);
    const fs::path npz = work / "o" / "network_val_io.npz";
    if (fs::exists(npz)) v.arrays = corvane::testing_support::named_arrays_text({corvane::load_npz(npz)});
    const fs::path build = work / "o" / "validation_build";
    if (fs::exists(build / "network_val.elf")) v.elf = slurp(build / "network_val.elf");
    if (fs::exists(build))
        for (const auto& e : fs::directory_iterator(build))
            if (e.path().extension() == ".o") v.objects[e.path().filename().string()] = slurp(e.path());
    return v;
}

// The cache's files of one kind (".o" objects, ".run" board outputs) by name, with their inodes.
std::map<std::string, ino_t> kept(const fs::path& cache, const std::string& ext) {
    std::map<std::string, ino_t> out;
    if (!fs::exists(cache)) return out;
    for (const auto& e : fs::directory_iterator(cache)) {
        if (e.path().extension() != ext) continue;
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        out[e.path().filename().string()] = st.st_ino;
    }
    return out;
}

bool usable() {
    return fs::exists(kModel) && fs::exists(CORVANE_PROGRAM) && corvane::gu::which("arm-none-eabi-gcc") &&
           corvane::gu::which("qemu-system-arm");
}

// The board program is built source by source: a second validate of the same model takes every
// object and the board's output from the cache (no compile, no run), and its program, outputs and
// instruction count are those of a validate without the cache. Other inputs make another program:
// it is built and run, never given the first one's output; a spoilt output entry runs again.
TEST(ValidateObjectCache, ABoardValidateTakesObjectsAndTheRunFromTheCacheForTheSameProgramOnly) {
    if (!usable()) GTEST_SKIP() << "no fixture, arm-none-eabi-gcc or qemu-system-arm";
    TempDir work;
    const fs::path cache = work.path() / "cache";
    const BoardValidated cold = validate_on_board(work.path() / "cold", cache.string());
    ASSERT_EQ(cold.status, 0) << cold.said;
    ASSERT_FALSE(cold.elf.empty());
    ASSERT_FALSE(cold.arrays.empty());
    EXPECT_EQ(cold.said.find(kEarlierRun), std::string::npos) << cold.said;
    // The model's sources, the harness and the board's start-up.
    ASSERT_GE(cold.objects.size(), 3u);
    const auto objects = kept(cache, ".o");
    const auto runs = kept(cache, ".run");
    // The sizing's objects are kept there too.
    ASSERT_GE(objects.size(), cold.objects.size());
    ASSERT_EQ(runs.size(), 1u);

    const BoardValidated warm = validate_on_board(work.path() / "warm", cache.string());
    ASSERT_EQ(warm.status, 0) << warm.said;
    EXPECT_NE(warm.said.find(kEarlierRun), std::string::npos) << warm.said;
    EXPECT_EQ(warm.elf, cold.elf);
    EXPECT_EQ(warm.arrays, cold.arrays);
    EXPECT_EQ(kept(cache, ".o"), objects) << "an object was compiled again";
    EXPECT_EQ(kept(cache, ".run"), runs) << "the board ran again";

    // Without the cache: every object compiled, the board run, the same program and outputs.
    const BoardValidated off = validate_on_board(work.path() / "off", "false");
    ASSERT_EQ(off.status, 0) << off.said;
    EXPECT_EQ(off.said.find(kEarlierRun), std::string::npos);
    EXPECT_EQ(off.elf, cold.elf);
    EXPECT_EQ(off.objects, cold.objects);
    EXPECT_EQ(off.arrays, cold.arrays);
    auto count = [](const std::string& said) {
        const auto at = said.find(" instructions per inference");
        const auto from = said.rfind(", ", at);
        return at == std::string::npos || from == std::string::npos ? std::string() : said.substr(from, at - from);
    };
    EXPECT_FALSE(count(cold.said).empty()) << cold.said;
    EXPECT_EQ(count(warm.said), count(cold.said));
    EXPECT_EQ(count(off.said), count(cold.said));

    // Three samples: another harness, another program, its own run and outputs.
    const BoardValidated other = validate_on_board(work.path() / "other", cache.string(), {"-b", "3"});
    ASSERT_EQ(other.status, 0) << other.said;
    EXPECT_EQ(other.said.find(kEarlierRun), std::string::npos) << other.said;
    EXPECT_NE(other.elf, cold.elf);
    EXPECT_NE(other.arrays, cold.arrays);
    EXPECT_EQ(kept(cache, ".run").size(), 2u);

    // A kept output spoilt: the board runs again and gives the first run's outputs.
    for (const auto& [name, inode] : runs) {
        std::string text = slurp(cache / name);
        ASSERT_GT(text.size(), 100u);
        text[text.size() - 2] = text[text.size() - 2] == '0' ? '1' : '0';
        corvane::testing_support::write_bytes(cache / name, std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    const BoardValidated again = validate_on_board(work.path() / "again", cache.string());
    ASSERT_EQ(again.status, 0) << again.said;
    EXPECT_EQ(again.said.find(kEarlierRun), std::string::npos) << again.said;
    EXPECT_EQ(again.arrays, cold.arrays);
    EXPECT_EQ(count(again.said), count(cold.said));
}

// A cache folder given relative is the working folder's: the compiles, which run in the build
// folder, once wrote their dependency lists beside a folder that did not exist there and failed.
TEST(ValidateObjectCache, ARelativeCacheFolderIsTheWorkingFolders) {
    if (!usable()) GTEST_SKIP() << "no fixture, arm-none-eabi-gcc or qemu-system-arm";
    TempDir work;
    for (const char* mode : {"host", "target"}) {
        SCOPED_TRACE(mode);
        const std::string out = std::string("o_") + mode;
        const auto r = run_program(CORVANE_PROGRAM,
                                   {"validate", "-m", kModel.string(), "--target", "pelmof4", "--mode", mode, "-o",
                                    out, "-w", out + "_w", "--generate.sizing_cache", "rel/cache"},
                                   work.path().string());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(kept(work.path() / "rel" / "cache", ".o").empty());
    }
}

}  // namespace
}  // namespace unity_test_e2e_validate_object_cache_board
