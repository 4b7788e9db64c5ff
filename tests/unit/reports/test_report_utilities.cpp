// General utilities the reports rely on: size texts, atomic JSON files, folders, time stamps,
// padded activation sizes and the model description.
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <vector>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/files.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::message_of;
using json = nlohmann::ordered_json;

namespace {

// A fresh folder of the test's own, removed with the object.
using corvane::testing_support::TempDir;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ReportUtilities, SizeTextShortAndLong) {
    struct Case {
        long long n;
        const char* short_text;
        const char* long_text;
    } cases[] = {
        {0, "0 B", "0 B"},
        {1023, "1023 B", "1023 B"},
        {1024, "1.00 KiB", "1,024 B (1.00 KiB)"},
        {3072, "3.00 KiB", "3,072 B (3.00 KiB)"},
        {1536 * 1024, "1.50 MiB", "1,572,864 B (1.50 MiB)"},
        {2LL * 1024 * 1024 * 1024, "2.00 GiB", "2,147,483,648 B (2.00 GiB)"},
        {-2048, "-2.00 KiB", "-2,048 B (-2.00 KiB)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(corvane::gu::size_to_str(c.n, true), c.short_text) << c.n;
        EXPECT_EQ(corvane::gu::size_to_str(c.n), c.long_text) << c.n;
    }
}

TEST(ReportUtilities, SaveToJsonWritesIndentTwoAndReplacesAtomically) {
    const TempDir scratch;
    const fs::path& dir = scratch.path();
    const fs::path file = dir / "x.json";
    json obj = json::object();
    obj["b"] = 1;
    obj["a"] = json::array({1, "é"});
    corvane::gu::save_to_json(obj, file);
    EXPECT_EQ(read_all(file), "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    \"é\"\n  ]\n}\n");

    // A document that cannot be written (invalid UTF-8) leaves the old file and no temporary.
    json bad = json::object();
    bad["s"] = std::string("\xff\xfe");
    const std::string msg =
        message_of<corvane::OSError>([&] { corvane::gu::save_to_json(bad, file); });
    EXPECT_NE(msg.find(file.string()), std::string::npos) << msg;
    EXPECT_EQ(read_all(file), "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    \"é\"\n  ]\n}\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // A missing folder is an OSError naming the file.
    const fs::path nowhere = dir / "missing" / "y.json";
    const std::string msg2 =
        message_of<corvane::OSError>([&] { corvane::gu::save_to_json(obj, nowhere); });
    EXPECT_NE(msg2.find(nowhere.string()), std::string::npos) << msg2;
    EXPECT_FALSE(fs::exists(nowhere));
}

TEST(ReportUtilities, CreateDirectory) {
    const TempDir scratch;
    const fs::path& dir = scratch.path();
    corvane::gu::create_directory(dir / "a" / "b");
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
    corvane::gu::create_directory(dir / "a" / "b");  // existing: fine
    std::ofstream(dir / "f") << "x";
    EXPECT_EQ(message_of<corvane::OSError>([&] { corvane::gu::create_directory(dir / "f"); }),
              "cannot create the folder '" + (dir / "f").string() + "': a file of that name exists");
}

TEST(ReportUtilities, TimestampFormatAndFixedValue) {
    const std::string now = corvane::gu::generate_timestamp();
    ASSERT_EQ(now.size(), 19u) << now;
    EXPECT_EQ(now[4], '-');
    EXPECT_EQ(now[10], ' ');
    EXPECT_EQ(now[13], ':');
    corvane::gu::set_fixed_timestamp("2026-01-02 03:04:05");
    EXPECT_EQ(corvane::gu::generate_timestamp(), "2026-01-02 03:04:05");
    corvane::gu::set_fixed_timestamp("");
    EXPECT_NE(corvane::gu::generate_timestamp(), "2026-01-02 03:04:05");
}

// SOURCE_DATE_EPOCH fixes the stamp in UTC (values checked with `date -u -d @N`); a malformed
// value stops the run instead of falling back to the clock.
TEST(ReportUtilities, TimestampFollowsSourceDateEpoch) {
    struct Restore {
        ~Restore() { unsetenv("SOURCE_DATE_EPOCH"); }
    } restore;
    for (const auto& [epoch, stamp] : std::vector<std::pair<std::string, std::string>>{
             {"0", "1970-01-01 00:00:00"}, {"1700000000", "2023-11-14 22:13:20"}, {"951782400", "2000-02-29 00:00:00"}}) {
        setenv("SOURCE_DATE_EPOCH", epoch.c_str(), 1);
        EXPECT_EQ(corvane::gu::generate_timestamp(), stamp) << epoch;
    }
    for (const std::string bad : {"-1", "17e8", "1700000000 ", "now", "99999999999999999999"}) {
        setenv("SOURCE_DATE_EPOCH", bad.c_str(), 1);
        EXPECT_EQ(message_of<corvane::ValueError>([] { corvane::gu::generate_timestamp(); }),
                  "SOURCE_DATE_EPOCH '" + bad + "' is not a number of seconds since 1970")
            << bad;
    }
    setenv("SOURCE_DATE_EPOCH", "", 1);  // set but empty: the clock
    EXPECT_EQ(corvane::gu::generate_timestamp().size(), 19u);
}

TEST(ReportUtilities, PadActivationsSize) {
    struct Case {
        long long off, act, data, expect;
    } cases[] = {
        {0, 4, 4, 0}, {1, 4, 4, 4}, {4, 4, 4, 4}, {5, 4, 8, 8}, {17, 16, 4, 32},
        {17, 1, 0, 17}, {9, 0, 8, 16}, {10, 4, 3, 12},
    };
    for (const auto& c : cases)
        EXPECT_EQ(corvane::gu::pad_activations_size(c.off, c.act, c.data), c.expect)
            << c.off << " " << c.act << " " << c.data;
    EXPECT_EQ(message_of<corvane::ValueError>([] { corvane::gu::pad_activations_size(-1, 4, 4); }),
              "negative buffer offset: -1");
}

// align_size: the smallest multiple of the alignment not below the value; pad_buffers_byte_size:
// the I/O records' byte sizes, each rounded up to its own alignment, absent records left out.
TEST(ReportUtilities, AlignedSizesAndPaddedIoBytes) {
    struct Case {
        long long value, alignment, expect;
    } cases[] = {{0, 4, 0}, {1, 4, 4}, {4, 4, 4}, {5, 8, 8}, {17, 16, 32}, {12, 1, 12}, {-5, 4, -4}, {-8, 4, -8}, {7, 0, 7}};
    for (const auto& c : cases)
        EXPECT_EQ(corvane::gu::align_size(c.value, c.alignment), c.expect) << c.value << " " << c.alignment;
    const json records = json::parse(R"([{"array_byte_size": 10, "alignment": 4}, null,
                                         {"array_byte_size": 3, "alignment": 8}, {"array_byte_size": 16, "alignment": 16}])");
    EXPECT_EQ(corvane::gu::pad_buffers_byte_size(records), 12 + 8 + 16);
    EXPECT_EQ(corvane::gu::pad_buffers_byte_size(json::array()), 0);
    EXPECT_EQ(message_of<corvane::KeyError>(
                  [] { corvane::gu::pad_buffers_byte_size(json::parse(R"([{"array_byte_size": 10}])")); }),
              "'alignment' missing in an I/O buffer record");
}

TEST(ReportUtilities, ModelDescription) {
    const json d = corvane::gu::get_model_desc({"/m/Net.TFLite", ""});
    EXPECT_EQ(d.dump(), R"({"name":"Net","files":["/m/Net.TFLite"],"type":"tflite"})");
    const json two = corvane::gu::get_model_desc({"a/model.h5", "a/model.json"});
    EXPECT_EQ(two.dump(), R"({"name":"model","files":["a/model.h5","a/model.json"],"type":"h5"})");
    EXPECT_EQ(message_of<corvane::ValueError>([] { corvane::gu::get_model_desc({}); }),
              "no model file given");
}

}  // namespace

namespace {
std::map<std::string, std::string> files_under(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream text;
        if (e.is_regular_file()) text << in.rdbuf();
        out[fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : "")] = text.str();
    }
    return out;
}
}  // namespace

// One command's outputs as a whole: a failed command takes back what it made and replaced under
// its output folder (and only there); a successful one keeps it all, no backup left behind.
TEST(ReportUtilities, OutputTransactionTakesBackAFailedCommandsFiles) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "taken back");
        const TempDir scratch;
        const fs::path& dir = scratch.path();
        const fs::path out = dir / "out", elsewhere = dir / "work";
        fs::create_directories(out);
        fs::create_directories(elsewhere);
        std::ofstream(out / "old.c") << "old";
        std::ofstream(out / "user.txt") << "mine";
        std::ofstream(out / "data.npz") << "old archive";
        const auto before = files_under(dir);

        corvane::gu::begin_output_transaction(out);
        corvane::gu::write_file_atomically(out / "old.c", "new");
        corvane::gu::write_file_atomically(out / "old.c", "newer");  // twice: the first old version is what returns
        corvane::gu::write_file_atomically(out / "fresh.c", "fresh");
        corvane::gu::create_directory(out / "lib" / "sub");
        corvane::gu::write_file_atomically(out / "lib" / "sub" / "a.a", "lib");
        corvane::gu::write_file_atomically(elsewhere / "build.o", "obj");  // outside the folder: not journaled
        std::ofstream(out / ".data.npz.part") << "new archive";  // a writer's own temporary, renamed over
        EXPECT_FALSE(corvane::gu::rename_into_place(out / ".data.npz.part", out / "data.npz"));
        corvane::gu::end_output_transaction(keep);

        auto after = files_under(dir);
        EXPECT_EQ(after.at("work/build.o"), "obj");
        after.erase("work/build.o");
        if (keep) {
            EXPECT_EQ(after.at("out/old.c"), "newer");
            EXPECT_EQ(after.at("out/fresh.c"), "fresh");
            EXPECT_EQ(after.at("out/lib/sub/a.a"), "lib");
            EXPECT_EQ(after.at("out/data.npz"), "new archive");
            EXPECT_EQ(after.size(), before.size() + 4) << "a backup was left";  // fresh.c, lib/, lib/sub/, a.a
        } else {
            EXPECT_EQ(after, before);
        }
        // No transaction open any more: a write is just a write.
        corvane::gu::write_file_atomically(out / "later.c", "x");
        corvane::gu::end_output_transaction(false);
        EXPECT_TRUE(fs::exists(out / "later.c"));
    }
}

// The workspace as a second folder of the transaction, with folders the command builds anew
// (a build it runs writes in them behind the journal's back): a failed command removes them whole
// and puts back the ones it set aside; a successful one keeps the new ones, no backup left.
TEST(ReportUtilities, OutputTransactionTakesBackRebuiltWorkspaceFolders) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "taken back");
        const TempDir scratch;
        const fs::path& dir = scratch.path();
        const fs::path out = dir / "out", ws = dir / "ws";
        fs::create_directories(ws / "old" / "include");
        std::ofstream(ws / "old" / "include" / "a.h") << "old header";
        std::ofstream(ws / "user.txt") << "mine";
        std::ofstream(ws / "old" / "Makefile") << "old make";
        const auto before = files_under(dir);

        corvane::gu::begin_output_transaction(out);
        corvane::gu::add_output_transaction_root(ws);
        EXPECT_TRUE(corvane::gu::rebuild_folder(ws / "old" / "include"));
        EXPECT_FALSE(fs::exists(ws / "old" / "include"));
        fs::create_directories(ws / "old" / "include");
        std::ofstream(ws / "old" / "include" / "b.h") << "new header";  // as a copy or a build writes
        EXPECT_TRUE(corvane::gu::rebuild_folder(ws / "new" / "generated"));  // absent: made whole
        corvane::gu::create_directory(ws / "new" / "generated");
        std::ofstream(ws / "new" / "generated" / "lib.so") << "built";
        corvane::gu::copy_file_into_place(ws / "user.txt", ws / "old" / "Makefile");
        EXPECT_FALSE(corvane::gu::rebuild_folder(dir / "elsewhere"));  // outside both folders
        corvane::gu::end_output_transaction(keep);

        const auto after = files_under(dir);
        if (keep) {
            EXPECT_EQ(after.at("ws/old/include/b.h"), "new header");
            EXPECT_EQ(after.count("ws/old/include/a.h"), 0u);
            EXPECT_EQ(after.at("ws/new/generated/lib.so"), "built");
            EXPECT_EQ(after.at("ws/old/Makefile"), "mine");
            for (const auto& [name, text] : after) EXPECT_EQ(name.find(".orig"), std::string::npos) << name;
        } else {
            EXPECT_EQ(after, before);
        }
    }
}
