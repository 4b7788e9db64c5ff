// The sizing's object cache: an object is reused only for the very same compile (source, headers,
// flags), a changed input gets a fresh compile's object, a spoilt entry is not used, and a
// failing compile among cached ones is still reported as failed.
#include "passes/backend/builds/object_cache.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "passes/backend/builds/c_app_builder.hpp"
#include "utilities/build_tools.hpp"

namespace corvane {
namespace unity_test_object_cache {
namespace {

namespace fs = std::filesystem;

// Known answers of the SHA-256 standard's examples.
TEST(ObjectCache, Sha256GivesTheStandardsAnswers) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: the length no longer fits the first padding block.
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Pseudo-random texts of lengths around the block and padding bounds, and long ones, against the
// system's own sha256sum.
TEST(ObjectCache, Sha256AgreesWithTheSystemsToolOnManyLengths) {
    if (!gu::which("sha256sum")) GTEST_SKIP() << "no sha256sum";
    const fs::path file = fs::temp_directory_path() / ("corvane_sha_" + std::to_string(::getpid()));
    std::uint32_t seed = 12345;
    for (size_t n : {1ul, 55ul, 56ul, 63ul, 64ul, 65ul, 119ul, 120ul, 128ul, 4113ul, (1ul << 20) + 3}) {
        SCOPED_TRACE(n);
        std::string bytes(n, '\0');
        for (auto& c : bytes) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
        std::ofstream(file, std::ios::binary) << bytes;
        std::string expected(64, '\0');
        FILE* pipe = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        ASSERT_EQ(std::fread(expected.data(), 1, 64, pipe), 64u);
        ::pclose(pipe);
        EXPECT_EQ(sha256_hex(bytes), expected);
    }
    fs::remove(file);
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The entries stored in the cache folder `cache` (none when it is absent).
size_t stored_entries(const fs::path& cache) {
    size_t n = 0;
    if (fs::exists(cache))
        for (const auto& e : fs::directory_iterator(cache)) n += e.path().extension() == ".o";
    return n;
}

struct CacheBench {
    fs::path root;
    fs::path src, build, cache, first, inc;  // headers looked for in first/, then inc/
    std::string flags = "-O2 -std=c99";

    CacheBench() {
        root = fs::temp_directory_path() / ("corvane_object_cache_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        src = root / "src";
        build = root / "build";
        cache = root / "cache";
        first = root / "first";
        inc = root / "inc";
        fs::create_directories(src);
        fs::create_directories(build);
        fs::create_directories(first);
        fs::create_directories(inc);
        write(inc / "table.h", "#define TABLE_SIZE 16\n");
        write(src / "a.c", "#include \"table.h\"\nconst unsigned char a_table[TABLE_SIZE] = {1, 2, 3};\n");
        write(src / "b.c", "int b_twice(int x) { return 2 * x; }\n");
    }
    ~CacheBench() { fs::remove_all(root); }

    struct Outcome {
        std::vector<int> statuses;
        size_t reused = 0;
        std::vector<std::string> lists;  // the dependency files the compiles were told to write
    };
    // Compiles a.c and b.c (and `extra`) into build/, with the cache when `cached`.
    Outcome compile(bool cached = true, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> c_files{(src / "a.c").string(), (src / "b.c").string()};
        for (const auto& e : extra) c_files.push_back((root / e).string());
        const auto objects = CAppBuilder::object_names(c_files);
        for (const auto& o : objects) fs::remove(build / o);
        CachedCompiles hooks(cached ? std::optional<ObjectCache>(ObjectCache(cache)) : std::nullopt, build,
                             c_files.size());
        Outcome out;
        out.statuses = CAppBuilder::_compile_c_files(
            "cc", c_files, objects, flags, {first.string(), inc.string()}, build.string(), 4, nullptr, {},
            [&](size_t k, std::vector<std::string>& cmd) {
                const bool found = hooks.reuse(k, cmd);
                const std::lock_guard<std::mutex> lock(lists_mutex);
                for (size_t i = 0; i + 1 < cmd.size(); ++i)
                    if (cmd[i] == "-MF") out.lists.push_back(cmd[i + 1]);
                return found;
            },
            [&](size_t k, const std::vector<std::string>& cmd) { return hooks.compiled(k, cmd); });
        out.reused = hooks.reused();
        return out;
    }
    std::mutex lists_mutex;
    std::string object(const char* name) const { return read(build / name); }
    size_t entries() const { return stored_entries(cache); }
};

TEST(ObjectCache, TheSameCompileIsReusedAndAChangedInputIsCompiledAfresh) {
    if (!gu::which("cc")) GTEST_SKIP() << "no cc";
    CacheBench bench;
    auto first = bench.compile();
    EXPECT_EQ(first.statuses, (std::vector<int>{0, 0}));
    EXPECT_EQ(first.reused, 0u);
    EXPECT_EQ(bench.entries(), 2u);
    const std::string a0 = bench.object("a.o"), b0 = bench.object("b.o");
    ASSERT_FALSE(a0.empty());

    auto again = bench.compile();
    EXPECT_EQ(again.statuses, (std::vector<int>{0, 0}));
    EXPECT_EQ(again.reused, 2u);
    EXPECT_EQ(bench.object("a.o"), a0);
    EXPECT_EQ(bench.object("b.o"), b0);

    // Each change of an input: a.c's object is the one a compile without the cache makes, and
    // differs from the cached one; b.c's stays reused.
    struct Change {
        const char* what;
        std::function<void()> apply;
        size_t reused;  // b.c, which reads no header, is not compiled again for a new one
    } changes[] = {
        {"the source", [&] { write(bench.src / "a.c", "#include \"table.h\"\nconst unsigned char a_table[TABLE_SIZE + 8] = {1};\n"); }, 1},
        {"an included header", [&] { write(bench.inc / "table.h", "#define TABLE_SIZE 40\n"); }, 1},
        // Found first now, the old one unchanged.
        {"a header that hides it", [&] { write(bench.first / "table.h", "#define TABLE_SIZE 72\n"); }, 1},
    };
    std::string previous = a0;
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        c.apply();
        auto run = bench.compile();
        EXPECT_EQ(run.statuses, (std::vector<int>{0, 0}));
        EXPECT_EQ(run.reused, c.reused);
        const std::string fresh_cached = bench.object("a.o");
        auto plain = bench.compile(false);
        EXPECT_EQ(plain.reused, 0u);
        EXPECT_EQ(bench.object("a.o"), fresh_cached);
        EXPECT_NE(fresh_cached, previous);
        previous = fresh_cached;
        // And the new object is reused in its turn.
        auto next = bench.compile();
        EXPECT_EQ(next.reused, 2u);
        EXPECT_EQ(bench.object("a.o"), fresh_cached);
    }
    // Files of other names in the folders searched (a previous run's report, say): both reused.
    write(bench.first / "network_generate_report.txt", "#define TABLE_SIZE 99\n");
    write(bench.src / "table.hh", "#define TABLE_SIZE 99\n");
    EXPECT_EQ(bench.compile().reused, 2u);
    EXPECT_EQ(bench.object("a.o"), previous);
    // Other flags: nothing reused.
    bench.flags = "-O0 -std=c99";
    EXPECT_EQ(bench.compile().reused, 0u);
}

// The headers are those the compile itself lists: one reached through another, in a folder
// whose name the list must escape (a blank, a hash), is keyed by its text; the list is neither
// written in the build folder nor left behind.
TEST(ObjectCache, AHeaderTheCompileListsIsKeyedByItsText) {
    if (!gu::which("cc")) GTEST_SKIP() << "no cc";
    CacheBench bench;
    const fs::path odd = bench.root / "odd dir#1";
    fs::create_directories(odd);
    write(odd / "rows.h", "#define ROWS 3\n");
    write(bench.inc / "table.h", "#include \"" + (odd / "rows.h").string() + "\"\n#define TABLE_SIZE (16 * ROWS)\n");
    auto first = bench.compile();
    EXPECT_EQ(first.statuses, (std::vector<int>{0, 0}));
    // Written outside the build folder (whose listing keys a source in it), and removed.
    ASSERT_EQ(first.lists.size(), 2u);
    for (const auto& list : first.lists) {
        const fs::path at = fs::path(list).is_absolute() ? fs::path(list) : bench.build / list;  // the compile's folder
        EXPECT_NE(at.parent_path(), bench.build) << list;
        EXPECT_FALSE(fs::exists(at)) << list;
    }
    ASSERT_EQ(bench.compile().reused, 2u);
    const std::string a0 = bench.object("a.o");

    write(odd / "rows.h", "#define ROWS 5\n");
    auto changed = bench.compile();
    EXPECT_EQ(changed.statuses, (std::vector<int>{0, 0}));
    EXPECT_EQ(changed.reused, 1u);
    const std::string a1 = bench.object("a.o");
    EXPECT_NE(a1, a0);
    bench.compile(false);
    EXPECT_EQ(bench.object("a.o"), a1);
    EXPECT_EQ(bench.compile().reused, 2u);
    EXPECT_EQ(bench.object("a.o"), a1);
    // Back as it was: a.c's manifest keeps a block for each text of the header it was compiled
    // with, so the first object is found again, not compiled, and so is the second after it.
    write(odd / "rows.h", "#define ROWS 3\n");
    EXPECT_EQ(bench.compile().reused, 2u);
    EXPECT_EQ(bench.object("a.o"), a0);
    write(odd / "rows.h", "#define ROWS 5\n");
    EXPECT_EQ(bench.compile().reused, 2u);
    EXPECT_EQ(bench.object("a.o"), a1);
}

// One source text compiled with many header texts in turn (the weight tables' source of each
// model a suite generates): every one is found again in a second round; a manifest whose last
// block a store left cut short is written anew by the next store, which the round after finds.
TEST(ObjectCache, OneSourceWithManyHeaderTextsKeepsEachObject) {
    if (!gu::which("cc")) GTEST_SKIP() << "no cc";
    CacheBench bench;
    std::vector<std::string> objects;
    for (int n = 1; n <= 6; ++n) {
        write(bench.inc / "table.h", "#define TABLE_SIZE " + std::to_string(8 * n) + "\n");
        EXPECT_EQ(bench.compile().reused, n == 1 ? 0u : 1u);
        objects.push_back(bench.object("a.o"));
    }
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        write(bench.inc / "table.h", "#define TABLE_SIZE " + std::to_string(8 * n) + "\n");
        EXPECT_EQ(bench.compile().reused, 2u);
        EXPECT_EQ(bench.object("a.o"), objects[size_t(n - 1)]);
    }
    // a.c's manifest (the largest: six blocks) cut short, as by a store that stopped: the whole
    // blocks before the cut still serve, and the next store writes the file anew.
    fs::path largest;
    for (const auto& e : fs::directory_iterator(bench.cache))
        if (e.path().extension() == ".m" && (largest.empty() || fs::file_size(e.path()) > fs::file_size(largest)))
            largest = e.path();
    ASSERT_FALSE(largest.empty());
    const std::string text = read(largest);
    write(largest, text.substr(0, text.size() - 3));
    write(bench.inc / "table.h", "#define TABLE_SIZE 8\n");
    EXPECT_EQ(bench.compile().reused, 2u);
    EXPECT_EQ(bench.object("a.o"), objects[0]);
    write(bench.inc / "table.h", "#define TABLE_SIZE 99\n");
    EXPECT_EQ(bench.compile().reused, 1u);
    const std::string a99 = bench.object("a.o");
    EXPECT_EQ(bench.compile().reused, 2u);
    EXPECT_EQ(bench.object("a.o"), a99);
}

// A source that probes for a header it does not find: the header appearing in a folder searched
// is a new input, though no file read before bears its name.
TEST(ObjectCache, AProbedHeaderThatAppearsIsCompiledAgain) {
    if (!gu::which("cc")) GTEST_SKIP() << "no cc";
    CacheBench bench;
    write(bench.src / "a.c",
          "#if __has_include(\"extra.h\")\n#include \"extra.h\"\n#else\n#define EXTRA 1\n#endif\n"
          "const unsigned char a_table[EXTRA] = {1};\n");
    ASSERT_EQ(bench.compile().statuses, (std::vector<int>{0, 0}));
    ASSERT_EQ(bench.compile().reused, 2u);
    const std::string a0 = bench.object("a.o");
    write(bench.inc / "extra.h", "#define EXTRA 64\n");
    const auto run = bench.compile();
    EXPECT_EQ(run.statuses, (std::vector<int>{0, 0}));
    EXPECT_EQ(run.reused, 1u);
    const std::string a1 = bench.object("a.o");
    EXPECT_NE(a1, a0);
    bench.compile(false);
    EXPECT_EQ(bench.object("a.o"), a1);
}

// An assembler source the compiler does not preprocess: two texts of one name, used in turn,
// each get their own object (they used to share one key, so the first text got the second's
// object back).
TEST(ObjectCache, TwoAssemblerTextsOfOneNameKeepTheirOwnObjects) {
    if (!gu::which("cc")) GTEST_SKIP() << "no cc";
    CacheBench bench;
    fs::create_directories(bench.root / "asm");
    const fs::path start = bench.root / "asm" / "start.s";
    const std::string one = "\t.data\n\t.globl start_word\nstart_word:\n\t.long 1\n";
    const std::string two = "\t.data\n\t.globl start_word\nstart_word:\n\t.long 2, 3, 4, 5\n";
    std::string objects[2];
    for (int k = 0; k < 2; ++k) {
        write(start, k == 0 ? one : two);
        auto plain = bench.compile(false, {"asm/start.s"});
        ASSERT_EQ(plain.statuses, (std::vector<int>{0, 0, 0}));
        objects[k] = bench.object("start.o");
    }
    ASSERT_NE(objects[0], objects[1]);
    for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE("round " + std::to_string(round) + " text " + std::to_string(k));
            write(start, k == 0 ? one : two);
            auto run = bench.compile(true, {"asm/start.s"});
            EXPECT_EQ(run.statuses, (std::vector<int>{0, 0, 0}));
            EXPECT_EQ(run.reused, round == 0 && k == 0 ? 0u : round == 0 ? 2u : 3u);
            EXPECT_EQ(bench.object("start.o"), objects[k]);
        }
    }
}

TEST(ObjectCache, ASpoiltEntryIsNotUsed) {
    if (!gu::which("cc")) GTEST_SKIP() << "no cc";
    CacheBench bench;
    bench.compile();
    const std::string a0 = bench.object("a.o");
    ASSERT_EQ(bench.entries(), 2u);
    for (const auto& e : fs::directory_iterator(bench.cache)) write(e.path(), "not an object");
    auto run = bench.compile();
    EXPECT_EQ(run.statuses, (std::vector<int>{0, 0}));
    EXPECT_EQ(run.reused, 0u);
    EXPECT_EQ(bench.object("a.o"), a0);
}

TEST(ObjectCache, AFailingCompileAmongCachedOnesIsReportedAndNotKept) {
    if (!gu::which("cc")) GTEST_SKIP() << "no cc";
    CacheBench bench;
    bench.compile();
    // In a folder of its own.
    fs::create_directories(bench.root / "more");
    write(bench.root / "more" / "broken.c", "int broken(void) { return ; \n");
    for (int round = 0; round < 2; ++round) {
        auto run = bench.compile(true, {"more/broken.c"});
        EXPECT_EQ(run.reused, 2u);
        ASSERT_EQ(run.statuses.size(), 3u);
        EXPECT_EQ(run.statuses[0], 0);
        EXPECT_EQ(run.statuses[1], 0);
        EXPECT_NE(run.statuses[2], 0);
        EXPECT_FALSE(fs::exists(bench.build / "broken.o"));
        EXPECT_EQ(bench.entries(), 2u);
    }
}

TEST(ObjectCache, DebugInformationIsNotCached) {
    if (!gu::which("cc")) GTEST_SKIP() << "no cc";
    CacheBench bench;
    bench.flags = "-O2 -g";
    bench.compile();
    EXPECT_EQ(bench.entries(), 0u);
    EXPECT_EQ(bench.compile().reused, 0u);
}

// Beyond its size the cache drops the least recently used entries (a fetch counts as a use).
TEST(ObjectCache, AFullCacheDropsTheLeastRecentlyUsed) {
    CacheBench bench;
    const fs::path obj = bench.build / "x.o";
    write(obj, std::string("\x7f" "ELF") + std::string(996, 'x'));  // 1000 bytes
    ObjectCache cache(bench.cache, 3500);
    auto age = [&](const char* key, int seconds) {
        fs::last_write_time(cache.entry_path(key), fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
    };
    cache.store("k1", obj);
    cache.store("k2", obj);
    cache.store("k3", obj);
    age("k1", 30);
    age("k2", 20);
    age("k3", 10);
    EXPECT_TRUE(cache.fetch("k1", bench.build / "y.o"));  // k1 now the most recent
    cache.store("k4", obj);                             // 4000 bytes: down to 2625 at most
    EXPECT_TRUE(fs::exists(cache.entry_path("k1")));
    EXPECT_FALSE(fs::exists(cache.entry_path("k2")));
    EXPECT_FALSE(fs::exists(cache.entry_path("k3")));
    EXPECT_TRUE(fs::exists(cache.entry_path("k4")));
    // A dropped object takes its sum with it.
    EXPECT_FALSE(fs::exists(cache.sum_path("k2")));
    EXPECT_TRUE(fs::exists(cache.sum_path("k4")));
}

// An entry whose bytes changed after the store, its object header intact, or whose sum is gone,
// is not used: the caller compiles and the store replaces it.
TEST(ObjectCache, AnEntryThatIsNotTheObjectStoredIsNotUsed) {
    CacheBench bench;
    const fs::path obj = bench.build / "x.o";
    const std::string bytes = std::string("\x7f" "ELF") + std::string(252, 'x');
    write(obj, bytes);
    ObjectCache cache(bench.cache);
    cache.store("k", obj);
    const fs::path got = bench.build / "got.o";
    ASSERT_TRUE(cache.fetch("k", got));
    EXPECT_EQ(read(got), bytes);
    std::string spoilt = bytes;
    spoilt[100] = 'y';
    write(cache.entry_path("k"), spoilt);
    EXPECT_FALSE(cache.fetch("k", got));
    EXPECT_FALSE(fs::exists(got));
    cache.store("k", obj);
    EXPECT_TRUE(cache.fetch("k", got));
    EXPECT_EQ(read(got), bytes);
    fs::remove(cache.sum_path("k"));
    EXPECT_FALSE(cache.fetch("k", got));
}

// A kept run's output is found only for the same tool, arguments and program bytes (the program's
// own path aside), and comes back whole, or not at all once its entry was changed.
TEST(ObjectCache, ARunsOutputIsKeptForTheSameProgramBytesAndArgumentsOnly) {
    if (!gu::which("sh")) GTEST_SKIP() << "no sh";
    CacheBench bench;
    const fs::path p = bench.build / "p.elf", same = bench.build / "same.elf", other = bench.build / "other.elf";
    write(p, std::string("\x7f" "ELF program one"));
    write(same, std::string("\x7f" "ELF program one"));
    write(other, std::string("\x7f" "ELF program two"));
    auto key = [](const std::vector<std::string>& run) { return ObjectCache::run_key(run, run.size() - 1); };
    const auto k = key({"sh", "-M", "board", "-kernel", p.string()});
    ASSERT_TRUE(k);
    EXPECT_EQ(key({"sh", "-M", "board", "-kernel", same.string()}), k);
    EXPECT_NE(key({"sh", "-M", "board", "-kernel", other.string()}), k);
    EXPECT_NE(key({"sh", "-M", "board2", "-kernel", p.string()}), k);
    EXPECT_NE(key({"sh", "-M", "board", "-v", "-kernel", p.string()}), k);
    EXPECT_FALSE(key({"sh", "-kernel", (bench.build / "missing.elf").string()}));
    EXPECT_FALSE(key({"corvane-no-such-tool", "-kernel", p.string()}));
    EXPECT_FALSE(ObjectCache::run_key({"sh", p.string()}, 0));

    ObjectCache cache(bench.cache);
    EXPECT_FALSE(cache.fetch_output(*k));
    const std::string output = std::string("@T 12\n@R 00ff\n\0tail", 19);
    cache.store_output(*k, output);
    EXPECT_EQ(cache.fetch_output(*k), output);
    EXPECT_FALSE(cache.fetch_output(*key({"sh", "-M", "board", "-kernel", other.string()})));
    fs::path entry;
    for (const auto& e : fs::directory_iterator(bench.cache))
        if (e.path().extension() == ".run") entry = e.path();
    ASSERT_FALSE(entry.empty());
    std::string text = read(entry);
    text[text.size() - 3] = 'X';
    write(entry, text);
    EXPECT_FALSE(cache.fetch_output(*k));
    write(entry, read(entry).substr(0, 30));
    EXPECT_FALSE(cache.fetch_output(*k));
    cache.store_output(*k, output);
    EXPECT_EQ(cache.fetch_output(*k), output);
}

// Links through the cache: a served output is the very bytes of a plain link of the same line,
// a changed object, archive or version script links anew, a spoilt entry is not served, and a
// line with an option the key cannot tell is always linked.
struct LinkBench {
    fs::path root, objs, cache, plain;

    LinkBench() {
        root = fs::temp_directory_path() / ("corvane_link_cache_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        objs = root / "objs";
        cache = root / "cache";
        plain = root / "plain";
        fs::create_directories(objs);
        fs::create_directories(plain);
        write(objs / "main.c", "#include <stdio.h>\n#include <math.h>\nint triple(int);\n"
                               "int main(void) { printf(\"%d\\n\", triple((int)sqrt(196.0))); return 0; }\n");
        write(objs / "triple.c", "int triple(int x) { return 3 * x; }\n");
        write(objs / "api.c", "int triple(int);\nint api_value(void) { return triple(5); }\n"
                              "int api_hidden(void) { return 1; }\n");
        write(objs / "api.map", "{ global: api_value; local: *; };\n");
        compile("main.c", "main.o");
        compile("api.c", "api.o");
        compile("triple.c", "triple.o");
        archive();
    }
    ~LinkBench() { fs::remove_all(root); }

    void compile(const char* source, const char* object) const {
        const auto r = run_process({"cc", "-O2", "-fPIC", "-c", (objs / source).string(), "-o", (objs / object).string()},
                                   ProcessOptions{});
        ASSERT_TRUE(r.ok()) << r.stdout_data << r.stderr_data;
    }
    void archive() const {
        fs::remove(objs / "libtriple.a");
        const auto r = run_process({"ar", "rcs", (objs / "libtriple.a").string(), (objs / "triple.o").string()},
                                   ProcessOptions{});
        ASSERT_TRUE(r.ok()) << r.stdout_data << r.stderr_data;
    }
    // The line of a program, or of a shared library with a version script, into `out`.
    std::vector<std::string> line(bool shared, const fs::path& out) const {
        std::vector<std::string> argv = {"cc"};
        if (shared) argv.insert(argv.end(), {"-shared", "-Wl,--version-script=" + (objs / "api.map").string()});
        argv.push_back((objs / (shared ? "api.o" : "main.o")).string());
        argv.insert(argv.end(), {(objs / "libtriple.a").string(), "-lm", "-o", out.string()});
        return argv;
    }
    // Links `argv` through the cache into its output; whether it was served, and the output.
    std::pair<bool, std::string> cached(const std::vector<std::string>& argv) const {
        const fs::path out = argv.back();
        fs::remove(out);
        const LinkRun run = cached_link(ObjectCache(cache), argv, ProcessOptions{});
        EXPECT_TRUE(run.result.ok()) << run.result.stdout_data << run.result.stderr_data;
        return {run.from_cache, read(out)};
    }
    // The same line linked by the linker alone, into a file of another name and folder.
    std::string reference(bool shared) const {
        const fs::path out = plain / (shared ? "libother.so" : "other_program");
        const auto r = run_process(line(shared, out), ProcessOptions{});
        EXPECT_TRUE(r.ok()) << r.stdout_data << r.stderr_data;
        return read(out);
    }
    size_t entries() const { return stored_entries(cache); }
};

TEST(LinkCache, AServedLinkIsThePlainLinksBytesAndAChangedInputLinksAnew) {
    if (!gu::which("cc") || !gu::which("ar")) GTEST_SKIP() << "no cc or ar";
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared library" : "program");
        LinkBench bench;
        const fs::path out = bench.root / "out" / (shared ? "libmodel.so" : "model_program");
        fs::create_directories(out.parent_path());
        const auto argv = bench.line(shared, out);
        const auto first = bench.cached(argv);
        EXPECT_FALSE(first.first);
        EXPECT_EQ(first.second, bench.reference(shared));
        EXPECT_EQ(bench.entries(), 1u);
        const auto again = bench.cached(argv);
        EXPECT_TRUE(again.first);
        EXPECT_EQ(again.second, bench.reference(shared));
        if (!shared) {
            // Served runnable, and computing what the sources say: 3 * sqrt(196).
            const auto ran = run_process({out.string()}, ProcessOptions{});
            EXPECT_TRUE(ran.ok()) << ran.status_text();
            EXPECT_EQ(ran.stdout_data, "42\n");
        }
        // Each input changed in turn: linked anew, and the new link's bytes.
        const std::vector<std::pair<const char*, std::function<void()>>> changes = {
            {"an object", [&] {
                 write(bench.objs / (shared ? "api.c" : "main.c"),
                       read(bench.objs / (shared ? "api.c" : "main.c")) + "int one_more(void) { return 7; }\n");
                 bench.compile(shared ? "api.c" : "main.c", shared ? "api.o" : "main.o");
             }},
            {"the archive", [&] {
                 write(bench.objs / "triple.c", "int triple(int x) { return x + x + x + 0 * x; }\nint four = 4;\n");
                 bench.compile("triple.c", "triple.o");
                 bench.archive();
             }},
            {"the version script", [&] { write(bench.objs / "api.map", "{ global: api_value; api_hidden; local: *; };\n"); }},
        };
        for (const auto& [what, change] : changes) {
            SCOPED_TRACE(what);
            const std::string before = read(out);
            change();
            const auto after = bench.cached(argv);
            const std::string expected = bench.reference(shared);
            // The version script is a shared library's only.
            if (!shared && std::string(what) == "the version script") {
                EXPECT_TRUE(after.first);
                EXPECT_EQ(after.second, before);
                continue;
            }
            EXPECT_FALSE(after.first);
            EXPECT_NE(expected, before);
            EXPECT_EQ(after.second, expected);
            EXPECT_TRUE(bench.cached(argv).first);
        }
    }
}

TEST(LinkCache, ASpoiltOrCutEntryIsNotServed) {
    if (!gu::which("cc") || !gu::which("ar")) GTEST_SKIP() << "no cc or ar";
    const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> spoils = {
        {"cut short", [](const std::string& s) { return s.substr(0, s.size() / 2); }},
        {"one byte changed", [](const std::string& s) {
             std::string t = s;
             t[t.size() / 2] = static_cast<char>(t[t.size() / 2] ^ 0x5a);
             return t;
         }},
        {"empty", [](const std::string&) { return std::string(); }},
    };
    for (const auto& [what, spoil] : spoils) {
        SCOPED_TRACE(what);
        LinkBench bench;
        const auto argv = bench.line(false, bench.root / "model_program");
        ASSERT_FALSE(bench.cached(argv).first);
        ASSERT_EQ(bench.entries(), 1u);
        for (const auto& e : fs::directory_iterator(bench.cache))
            if (e.path().extension() == ".o") write(e.path(), spoil(read(e.path())));
        const auto again = bench.cached(argv);
        EXPECT_FALSE(again.first);
        EXPECT_EQ(again.second, bench.reference(false));
        // Nothing beside the output: no temporary file left.
        for (const auto& e : fs::directory_iterator(bench.root))
            EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
    }
}

// An option whose effect the key does not cover (a run path, a folder searched): linked each time.
TEST(LinkCache, ALineWithAnOptionTheKeyCannotTellIsAlwaysLinked) {
    if (!gu::which("cc") || !gu::which("ar")) GTEST_SKIP() << "no cc or ar";
    LinkBench bench;
    for (const std::string& option : {"-Wl,-rpath," + bench.root.string(), "-L" + bench.objs.string()}) {
        SCOPED_TRACE(option);
        auto argv = bench.line(false, bench.root / "model_program");
        argv.insert(argv.begin() + 1, option);
        EXPECT_FALSE(bench.cached(argv).first);
        EXPECT_FALSE(bench.cached(argv).first);
        EXPECT_EQ(bench.entries(), 0u);
    }
}

// A link that fails on its own account runs once (it used to run again without the dependency
// list, to say the same); one that fails for the list (a linker without the option) is linked
// again without it. The driver is a wrapper of cc that counts its runs.
TEST(LinkCache, ALinkThatFailsOnItsOwnRunsOnce) {
    if (!gu::which("cc") || !gu::which("ar") || !gu::which("sh")) GTEST_SKIP() << "no cc, ar or sh";
    struct Case {
        const char* what;
        bool refuses_list;  // the wrapper refuses the dependency list as a linker without it would
        bool archive;       // the line names the archive that defines triple()
        int runs;
        bool ok;
    } cases[] = {
        {"a good link", false, true, 1, true},
        {"a missing symbol", false, false, 1, false},
        {"a linker without the list", true, true, 2, true},
        {"a linker without the list, a missing symbol", true, false, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LinkBench bench;
        const fs::path count = bench.root / "runs", driver = bench.root / "counting-cc";
        // Only a line with an output counts: the driver is also asked where its linker is.
        std::string script = "#!/bin/sh\ncase \" $* \" in *\" -o \"*) echo run >> '" + count.string() + "';; esac\n";
        if (c.refuses_list)
            script += "for a in \"$@\"; do case \"$a\" in -Wl,--dependency-file=*) "
                      "echo \"ld: unrecognized option '${a#-Wl,}'\" >&2; exit 1;; esac; done\n";
        script += "exec cc \"$@\"\n";
        write(driver, script);
        fs::permissions(driver, fs::perms::owner_all);
        const fs::path out = bench.root / "model_program";
        auto argv = bench.line(false, out);
        argv.front() = driver.string();
        if (!c.archive) argv.erase(std::find(argv.begin(), argv.end(), (bench.objs / "libtriple.a").string()));
        const LinkRun run = cached_link(ObjectCache(bench.cache), argv, ProcessOptions{});
        EXPECT_FALSE(run.from_cache);
        EXPECT_EQ(run.result.ok(), c.ok) << run.result.stdout_data << run.result.stderr_data;
        EXPECT_EQ(run.result.argv, argv);
        const std::string runs = read(count);
        EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), c.runs);
        if (c.ok) {
            EXPECT_EQ(read(out), bench.reference(false));
            // Stored only when the list told what the link read.
            EXPECT_EQ(bench.entries(), c.refuses_list ? 0u : 1u);
        } else {
            // The link's own reason, not the wrapper's.
            EXPECT_NE((run.result.stdout_data + run.result.stderr_data).find("triple"), std::string::npos)
                << run.result.stdout_data << run.result.stderr_data;
            EXPECT_EQ(bench.entries(), 0u);
        }
    }
}

}  // namespace
}  // namespace unity_test_object_cache
}  // namespace corvane
