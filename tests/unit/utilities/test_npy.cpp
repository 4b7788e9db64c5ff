// The fixtures in tests/fixtures/npy were written by numpy (see make_fixtures.py there).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/npy.hpp"

namespace unity_test_npy {

using namespace corvane;
namespace fs = std::filesystem;

namespace {

fs::path fixture(const char* name) { return fs::path(CORVANE_FIXTURES_DIR) / "npy" / name; }

// Owns a randomly named directory for as long as the object lives. Pass it by reference, since a
// copy's destructor would delete the directory under the original.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("corvane-npy-" + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // a destructor would end the program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs /usr/bin/python3 on a script; returns its standard output, or nullopt when python or
// numpy is missing.
std::optional<std::string> run_python(const std::string& script, const fs::path& dir) {
    if (!fs::exists("/usr/bin/python3")) return std::nullopt;
    const fs::path file = dir / "check.py";
    // The temporary stream is closed at the end of this statement, so the script is on disk in
    // full before the interpreter starts.
    std::ofstream(file) << script;
    // Changing directory lets scripts open files by bare name. Standard error is joined to the
    // output because Python's missing-module message, searched for below, goes there.
    const std::string cmd = "cd '" + dir.string() + "' && /usr/bin/python3 '" + file.string() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int rc = pclose(p);
    // This has to come before the exit status check: a missing numpy also gives a nonzero exit,
    // but should skip the test and not fail it. Other failures return text that cannot match the
    // expected output, so the test fails and shows what Python printed.
    if (out.find("No module named 'numpy'") != std::string::npos) return std::nullopt;
    if (rc != 0) return "python failed: " + out;
    return out;
}

// Joins kind and message so that one comparison covers both. Only the library's own Exception is
// caught; std::bad_alloc passes through, which the memory-limit tests below depend on.
std::string what_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return std::string(e.kind()) + ": " + e.what();
    }
    return "no error";
}

}  // namespace

TEST(Npy, ReadsNumpyFilesOfEveryLayout) {
    struct Case {
        const char* file;
        DType dtype;
        NdShape shape;
        std::vector<double> values;
    };
    // Values are listed in row-major order whatever the file's layout: f8_fortran.npy keeps its
    // numbers column by column, as 0, 3, 1, 4, 2, 5, and must still read back as 0 to 5. A shape
    // of {} holds one element, while {0, 3} holds none.
    const Case cases[] = {
        {"f4_c.npy", DType::Float32, {2, 3}, {-1.0, -0.5, 0.0, 0.5, 1.0, 1.5}},
        {"i2_big_endian.npy", DType::Int16, {3}, {1, -2, 300}},
        {"f8_fortran.npy", DType::Float64, {2, 3}, {0, 1, 2, 3, 4, 5}},
        {"u1_v2.npy", DType::UInt8, {3}, {0, 7, 255}},
        {"i8_v3.npy", DType::Int64, {1, 2}, {-1, 2}},
        {"b1.npy", DType::Bool, {3}, {1, 0, 1}},
        {"f2.npy", DType::Float16, {3}, {0.5, -2.0, 65504.0}},
        {"scalar_i8.npy", DType::Int64, {}, {7}},
        {"empty_f4.npy", DType::Float32, {0, 3}, {}},
    };
    for (const auto& c : cases) {
        const NdArray a = load_npy(fixture(c.file));
        EXPECT_EQ(a.dtype(), c.dtype) << c.file;
        EXPECT_EQ(a.shape(), c.shape) << c.file;
        EXPECT_EQ(a.to_doubles(), c.values) << c.file;
    }
    // Big-endian and Fortran order together, three axes.
    const NdArray u = load_npy(fixture("u4_big_fortran_3d.npy"));
    EXPECT_EQ(u.shape(), (NdShape{2, 3, 4}));
    // In row-major order element [i, j, k] is 12i + 4j + k. Three different axis lengths show up a
    // reader that merely swaps two axes, which would do for a two-axis file.
    EXPECT_TRUE(np::array_equal(u, NdArray::arange(24).reshape({2, 3, 4})));
}

TEST(Npy, WritesWhatNumpyWrites) {
    // numpy.save of the same array gives these very bytes.
    const NdArray f = NdArray::from_values<float>({-1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 1.5f}, {2, 3});
    EXPECT_EQ(npy_to_bytes(f), slurp(fixture("f4_c.npy")));
    EXPECT_EQ(npy_to_bytes(NdArray::scalar(7, DType::Int64)), slurp(fixture("scalar_i8.npy")));
    EXPECT_EQ(npy_to_bytes(NdArray::from_values<bool>({true, false, true})), slurp(fixture("b1.npy")));
    EXPECT_EQ(npy_descr(DType::Float32), "<f4");
    EXPECT_EQ(npy_descr(DType::UInt8), "|u1");
    EXPECT_EQ(npy_descr(DType::Bool), "|b1");
    const std::string img = npy_to_bytes(NdArray::zeros({3}, DType::UInt16));
    EXPECT_EQ(img.size() % 64, 6u);  // 64-byte aligned header plus 6 data bytes
}

TEST(Npy, RoundTripsEveryDtype) {
    TempDir dir;
    for (DType t : {DType::Bool, DType::Int8, DType::Int16, DType::Int32, DType::Int64, DType::UInt8,
                    DType::UInt16, DType::UInt32, DType::UInt64, DType::Float16, DType::Float32,
                    DType::Float64}) {
        const NdArray a = NdArray::arange(0, 12, 1, t).reshape({3, 1, 4});
        const fs::path p = dir / (std::string(dtype_name(t)) + ".npy");
        save_npy(p, a);
        EXPECT_EQ(load_npy(p), a) << dtype_name(t);
    }
    // int4 has no numpy type: it comes back as int8 with the same values.
    const NdArray q = NdArray::from_int64s({-8, 7, 0}, {3}, DType::Int4);
    save_npy(dir / "q.npy", q);
    const NdArray back = load_npy(dir / "q.npy");
    EXPECT_EQ(back.dtype(), DType::Int8);
    EXPECT_EQ(back.to_int64s(), (std::vector<std::int64_t>{-8, 7, 0}));
    // No temporary file is left behind.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) files += e.path().extension() == ".part";
    EXPECT_EQ(files, 0u);
}

TEST(Npy, ErrorsNameTheFileAndTheReason) {
    TempDir dir;
    const std::string bad = (dir / "bad.npy").string();
    std::ofstream(bad) << "not numpy at all";
    const std::string huge = (dir / "huge.npy").string();
    {
        // The length argument is needed because the literal contains a zero byte, at which a plain
        // C string would end. The next two bytes are the little-endian header length, 0x76 = 118,
        // and 10 + 118 gives the 128 bytes padded to below.
        std::string h("\x93NUMPY\x01\x00", 8);
        h += static_cast<char>(0x76);
        h += '\0';
        // 4611686018427387904 is 2^62, so the element count 2^62 * 4 is 2^64 and wraps to 0 in 64
        // bits. An unchecked product would make this shape look empty.
        h += "{'descr': '<f4', 'fortran_order': False, 'shape': (4611686018427387904, 4), }";
        h.resize(128, ' ');
        h.back() = '\n';
        std::ofstream(huge, std::ios::binary) << h;
    }
    const std::string version = (dir / "v9.npy").string();
    std::ofstream(version, std::ios::binary) << std::string("\x93NUMPY\x09\x00\x00\x00", 10);
    const std::string missing = (dir / "missing.npy").string();

    struct Case {
        std::string file;
        std::string want;
    };
    // v9.npy ends right after a zero header length, so its version must be judged before any
    // header text is parsed. For truncated.npy the needed size is 2 * 3 * 4 = 24 bytes.
    const Case cases[] = {
        {missing, "FileNotFoundError: No such file or directory: '" + missing + "'"},
        {bad, "ValueError: '" + bad + "' is not a .npy file: the magic string is not correct"},
        {version, "ValueError: '" + version + "' has the unsupported .npy format version 9.0"},
        {fixture("c8.npy").string(), "ValueError: '" + fixture("c8.npy").string() + "' has an unsupported dtype '<c8'"},
        {fixture("truncated.npy").string(),
         "ValueError: '" + fixture("truncated.npy").string() +
             "' is truncated: shape (2, 3) of <f4 needs 24 bytes of data, 21 found"},
        {huge, "ValueError: '" + huge + "' has an impossible shape (4611686018427387904, 4)"},
    };
    for (const auto& c : cases) EXPECT_EQ(what_of([&] { load_npy(c.file); }), c.want);
    // The 15 bytes are ten of preamble and five of header text, {'a'}. The offset counts from the
    // start of that text: the closing brace, found where ':' should be, is its byte 4.
    EXPECT_EQ(what_of([&] { npy_from_bytes("\x93NUMPY\x01\x00\x05\x00{'a'}", 15, "mem"); }),
              "ValueError: cannot parse the header of 'mem': expected ':' at offset 4");
    EXPECT_THROW(save_npy(dir / "no-such-dir" / "x.npy", NdArray::zeros({1})), OSError);
}

TEST(Npz, ReadsMembersInStoredOrder) {
    const NpzMembers stored = load_npz(fixture("stored.npz"));
    // ASSERT stops the test if the count is wrong, since the lines below index into the vector.
    // "zeta" ahead of "alpha" shows that members are not sorted by name.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].first, "zeta");
    EXPECT_EQ(stored[0].second.dtype(), DType::Int32);
    EXPECT_EQ(stored[0].second.to_int64s(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(stored[1].first, "alpha");
    EXPECT_EQ(stored[1].second.shape(), (NdShape{1, 1}));

    const NpzMembers deflated = load_npz(fixture("deflated.npz"));
    ASSERT_EQ(deflated.size(), 2u);
    EXPECT_EQ(deflated[0].first, "w");
    EXPECT_TRUE(np::array_equal(deflated[0].second, NdArray::arange(100)));
    EXPECT_EQ(deflated[1].second.to_int64s(), (std::vector<std::int64_t>{0, 1}));

    EXPECT_EQ(load_npz(fixture("plain_name.npz"))[0].first, "raw");
    EXPECT_EQ(load_npz_member(fixture("plain_name.npz"), "raw").to_int64s(), (std::vector<std::int64_t>{9, 8}));
    EXPECT_EQ(load_npz_member(fixture("stored.npz"), "alpha.npy").item(), 1.5);
    EXPECT_THROW(load_npz_member(fixture("stored.npz"), "beta"), KeyError);
    EXPECT_THROW(load_npz(fixture("missing.npz")), FileNotFoundError);
    EXPECT_THROW(load_npz(fixture("f4_c.npy")), ValueError);
}

TEST(Npz, RoundTripsStoredAndDeflated) {
    TempDir dir;
    // "w.npy" goes in with the suffix and comes back as "w". The {2, 0} array has a shape but no
    // elements, so its member is a header alone.
    const NpzMembers members = {{"w.npy", NdArray::arange(0, 50, 1, DType::Float32)},
                                {"b", NdArray::from_values<bool>({true})},
                                {"a", NdArray::zeros({2, 0}, DType::Int8)}};
    for (bool compressed : {false, true}) {
        const fs::path p = dir / (compressed ? "d.npz" : "s.npz");
        save_npz(p, members, compressed);
        const NpzMembers back = load_npz(p);
        ASSERT_EQ(back.size(), 3u);
        EXPECT_EQ(back[0].first, "w");
        EXPECT_EQ(back[1].first, "b");
        EXPECT_EQ(back[2].first, "a");
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(back[k].second, members[k].second);
    }
    EXPECT_LT(fs::file_size(dir / "d.npz"), fs::file_size(dir / "s.npz"));
    save_npz(dir / "empty.npz", {});
    EXPECT_TRUE(load_npz(dir / "empty.npz").empty());
    // Both names map to the member x.npy, so the second is a duplicate, and the refusal must leave
    // no file behind.
    EXPECT_THROW(save_npz(dir / "dup.npz", {{"x", NdArray()}, {"x.npy", NdArray()}}), ValueError);
    EXPECT_FALSE(fs::exists(dir / "dup.npz"));
}

// The members carry a fixed time, not the clock's: two writes of the same arrays a few seconds
// apart give the same bytes (the result caches key model folders by them). Python's zipfile reads
// the times.
TEST(Npz, MembersCarryAFixedTimeSoTheSameArraysGiveTheSameBytes) {
    TempDir dir;
    save_npz(dir / "s.npz", {{"k", NdArray::arange(6, DType::Float32)}, {"b", NdArray::scalar(0.5)}});
    save_npz(dir / "d.npz", {{"k", NdArray::arange(6, DType::Float32)}}, true);
    const auto out = run_python(R"(
import zipfile
for name in ('s.npz', 'd.npz'):
    print(name, [i.date_time for i in zipfile.ZipFile(name).infolist()])
)",
                                dir.path());
    if (!out) GTEST_SKIP() << "no /usr/bin/python3";
    // The start of 1980 is the earliest date that a zip entry's time field can hold.
    EXPECT_EQ(*out, "s.npz [(1980, 1, 1, 0, 0, 0), (1980, 1, 1, 0, 0, 0)]\nd.npz [(1980, 1, 1, 0, 0, 0)]\n");
}

TEST(Npy, InteroperatesWithNumpy) {
    TempDir dir;
    save_npy(dir / "ours.npy", NdArray::from_values<std::int16_t>({-3, 0, 1000, 7}, {2, 2}));
    // The script views these as raw 16-bit words, which show rounding and sign exactly. 0.1 is 1.6
    // * 2^-4: the exponent field 11 gives 11 * 1024, and the fraction 0.6 * 1024 rounds to 614,
    // together 11878. Negative zero is the sign bit alone, 32768.
    save_npy(dir / "half.npy", NdArray::from_doubles({0.1, 65504, -0.0}, {3}, DType::Float16));
    save_npz(dir / "ours.npz", {{"second", NdArray::scalar(2.5)}, {"first", NdArray::arange(4, DType::UInt8)}}, true);
    const auto out = run_python(R"(
import numpy as np
a = np.load('ours.npy'); print(a.dtype, a.shape, a.tolist())
h = np.load('half.npy'); print(h.dtype, h.view(np.uint16).tolist())
z = np.load('ours.npz'); print(z.files, z['second'].tolist(), z['first'].dtype, z['first'].tolist())
np.save('theirs.npy', np.array([[1.25, -2], [3, 4]], dtype='>f8', order='F'))
np.savez_compressed('theirs.npz', y=np.arange(3, dtype=np.int64), x=np.array(True))
)",
                                dir.path());
    if (!out) GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    EXPECT_EQ(*out,
              "int16 (2, 2) [[-3, 0], [1000, 7]]\n"
              "float16 [11878, 31743, 32768]\n"
              "['second', 'first'] 2.5 uint8 [0, 1, 2, 3]\n");
    const NdArray t = load_npy(dir / "theirs.npy");
    EXPECT_EQ(t.dtype(), DType::Float64);
    EXPECT_EQ(t.to_doubles(), (std::vector<double>{1.25, -2, 3, 4}));
    const NpzMembers z = load_npz(dir / "theirs.npz");
    ASSERT_EQ(z.size(), 2u);
    EXPECT_EQ(z[0].first, "y");
    EXPECT_EQ(z[1].second.shape(), NdShape{});
    EXPECT_EQ(z[1].second.item(), 1.0);
}

TEST(Npy, SavetxtWritesWhatNumpyWrites) {
    TempDir dir;
    struct Case {
        NdArray a;
        std::string fmt, delimiter, header, footer;
        const char* want;
    };
    // A one-axis array gives one value per line, and each line of header and footer gets its own
    // "# ". A format with several conversions describes the whole row and the delimiter goes
    // unused: {1.5, 2} with "%.1f;%d" prints "1.5;2" without the "|", and the 2 passes through %d
    // though stored as a double.
    const Case cases[] = {
        {NdArray::from_values<std::uint32_t>({255, 4294967295u}, {1, 2}), "0x%.8x", ",", "", "",
         "0x000000ff,0xffffffff\n"},
        {NdArray::from_values<double>({1.0, 2.5, -3, 0.1}, {2, 2}), "%.18e", " ", "", "",
         "1.000000000000000000e+00 2.500000000000000000e+00\n-3.000000000000000000e+00 1.000000000000000056e-01\n"},
        {NdArray::from_values<std::int8_t>({1, 2, 3}), "%d", " ", "a\nb", "end", "# a\n# b\n1\n2\n3\n# end\n"},
        {NdArray::from_values<double>({1.5, 2}, {1, 2}), "%.1f;%d", "|", "", "", "1.5;2\n"},
    };
    for (const auto& c : cases) {
        const fs::path p = dir / "out.txt";
        savetxt(p, c.a, c.fmt, c.delimiter, "\n", c.header, c.footer);
        EXPECT_EQ(slurp(p), c.want);
    }
    EXPECT_EQ(what_of([&] { savetxt(dir / "x.txt", NdArray::zeros({1, 2}), "%d %d %d"); }),
              "ValueError: fmt has wrong number of % formats:  %d %d %d");
    EXPECT_THROW(savetxt(dir / "x.txt", NdArray::zeros({1, 2, 2})), ValueError);
    EXPECT_THROW(savetxt(dir / "x.txt", NdArray::zeros({1, 2}), "%x"), TypeError);
    // Covers the three refusals above together: none may leave a file at this path.
    EXPECT_FALSE(fs::exists(dir / "x.txt"));
}

namespace {

// Overwrites four bytes in place, lowest first, so the image keeps its length: 0x80000000 becomes
// 00 00 00 80. The position at + 3 must lie inside the string.
void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) s[at + k] = static_cast<char>((v >> (8 * k)) & 0xff);
}

// Rewrites the sizes every local and central header of a zip image claims for its members.
void claim_sizes(std::string& zip, std::optional<std::uint32_t> compressed, std::uint32_t uncompressed) {
    // This searches raw bytes and does not walk the archive, so member data must not contain
    // either signature.
    for (std::size_t at = 0; (at = zip.find("PK", at)) != std::string::npos; ++at) {
        if (zip.compare(at, 4, std::string("PK\x03\x04", 4)) == 0) {
            if (compressed) put_le32(zip, at + 18, *compressed);
            put_le32(zip, at + 22, uncompressed);
        } else if (zip.compare(at, 4, std::string("PK\x01\x02", 4)) == 0) {
            // The central header has an extra two-byte field near its start, so both sizes sit two
            // bytes further on than in the local header. Both headers get the same claim, so that
            // the image agrees with itself.
            if (compressed) put_le32(zip, at + 20, *compressed);
            put_le32(zip, at + 24, uncompressed);
        }
    }
}

}  // namespace

// A member's claimed size is checked against what the archive holds before memory is taken
// for it; a member shorter or longer than its claim is refused, naming the file and member.
TEST(Npz, RefusesMemberSizesTheArchiveCannotHold) {
    TempDir dir;
    const NdArray x = NdArray::arange(0, 40, 1, DType::Float32);
    struct Case {
        const char* name;
        bool compressed;
        std::uint32_t claim;
        std::optional<std::uint32_t> compressed_claim;
        std::string want;  // after "ValueError: cannot read member 'x.npy' of '<file>': "
    };
    const std::size_t image = npy_to_bytes(x).size();
    std::size_t deflated = 0;
    {
        // A probe archive tells how many bytes x deflates to. The figure holds for the deflated
        // archives built below because equal arrays give equal bytes.
        save_npz(dir / "probe.npz", {{"x", x}}, true);
        const std::string zip = slurp(dir / "probe.npz");
        const std::size_t at = zip.find(std::string("PK\x01\x02", 4));
        ASSERT_NE(at, std::string::npos);
        // Reads the little-endian compressed size from its highest byte down: 20 01 00 00 in hex
        // gives 1 * 256 + 32 = 288. The cast keeps bytes from 0x80 up from counting as negative.
        for (int k = 3; k >= 0; --k) deflated = deflated * 256 + static_cast<unsigned char>(zip[at + 20 + k]);
    }
    const auto u32 = [](std::size_t v) { return static_cast<std::uint32_t>(v); };
    // Claims beyond what the archive could yield are refused up front; plausible but wrong ones
    // show only as the data is read. So image + 100 must stay within the expansion bound to reach
    // the "short read" error. The ratio claim goes past 1032 times the deflated size by another
    // 1032 and one byte: 100 deflated bytes would give 104233.
    const Case cases[] = {
        {"stored_2g.npz", false, 0x80000000u, std::nullopt,
         fmt::format("it claims 2147483648 bytes, more than its {} bytes in the archive can hold", image)},
        {"deflated_2g.npz", true, 0x80000000u, std::nullopt,
         fmt::format("it claims 2147483648 bytes, more than its {} bytes in the archive can hold", deflated)},
        {"stored_short.npz", false, u32(image - 1), std::nullopt,
         fmt::format("it holds more than the {} bytes it claims", image - 1)},
        {"deflated_long.npz", true, u32(image + 100), std::nullopt,
         fmt::format("short read, {} of the {} bytes it claims", image, image + 100)},
        {"deflated_short.npz", true, u32(image - 8), std::nullopt,
         fmt::format("it holds more than the {} bytes it claims", image - 8)},
        // Deflate expands at most about 1032 times: a bigger claim cannot be true.
        {"deflated_ratio.npz", true, u32(deflated * 1032 + 1032 + 1), std::nullopt,
         fmt::format("it claims {} bytes, more than its {} bytes in the archive can hold",
                     deflated * 1032 + 1032 + 1, deflated)},
        {"compressed_2g.npz", true, u32(image), 0x80000000u,
         fmt::format("it claims 2147483648 compressed bytes, more than the archive's {} bytes",
                     fs::file_size(dir / "probe.npz"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / c.name;
        save_npz(p, {{"x", x}}, c.compressed);
        std::string zip = slurp(p);
        claim_sizes(zip, c.compressed_claim, c.claim);
        std::ofstream(p, std::ios::binary | std::ios::trunc) << zip;
        const std::string prefix = "cannot read member 'x.npy' of '" + p.string() + "': ";
        // Both entry points must give the same error. The second asks for "x", yet the message
        // names the stored 'x.npy'.
        for (const auto& load : {std::function<void()>([&] { load_npz(p); }),
                                 std::function<void()>([&] { load_npz_member(p, "x"); })}) {
            const std::string got = testing_support::message_of<ValueError>(load);
            // rfind at position 0 is a starts-with test. It has to be ASSERT, because substr below
            // throws when the message is shorter than the prefix.
            ASSERT_EQ(got.rfind(prefix, 0), 0u) << got;
            EXPECT_EQ(got.substr(prefix.size()), c.want);
        }
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers reserve huge ranges of address space for shadow memory, far above the limit set
// below. __has_feature is tested on a nested line because a preprocessor without it could not
// parse a combined condition.
#define CORVANE_NO_ADDRESS_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_NO_ADDRESS_LIMIT 1
#endif
#endif

#ifndef CORVANE_NO_ADDRESS_LIMIT
namespace {
// In a death-test child: limits the address space to what is in use plus 32 MiB, runs each
// load and exits 0 when each fails with `want`.
[[noreturn]] void load_under_memory_limit(const std::vector<std::function<void()>>& loads, const std::string& want) {
    // The first number in statm is the process's total virtual size in pages, the quantity that
    // RLIMIT_AS bounds. With 5000 pages of 4096 bytes the limit is 20480000 + 33554432 = 54034432
    // bytes.
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    statm >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{32} << 20);
    const rlimit lim{limit, limit};
    // The limit holds for the whole process, which is why this runs in a child. Exit code 2 means
    // the limit could not be set, 1 a wrong message and 0 success.
    if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(2);
    for (const auto& load : loads) {
        const std::string got = what_of(load);
        if (got != want) {
            std::fprintf(stderr, "got [%s]\n", got.c_str());
            std::_Exit(1);
        }
    }
    std::_Exit(0);
}

// A sparse .npy file: its header and `nbytes` of data that take no room on disk.
void write_sparse_npy(const fs::path& p, const std::string& descr_shape, std::uint64_t nbytes) {
    std::string h("\x93NUMPY\x01\x00", 8);
    std::string dict = "{" + descr_shape + ", }";
    // Padding to 118 plus a newline makes 119 bytes, which fits the low length byte; the high one
    // is fixed at 0. Longer text would be cut here. The data starts at 10 + 119 = 129.
    dict.resize(118, ' ');
    dict += '\n';
    h += static_cast<char>(dict.size());
    h += '\0';
    h += dict;
    std::ofstream out(p, std::ios::binary);
    out << h;
    // Seeking past the end and writing one byte sets the file's length, and the gap reads as
    // zeros. nbytes must be at least 1, or that byte would land on the header's newline.
    out.seekp(static_cast<std::streamoff>(h.size() + nbytes - 1));
    out.put('\0');
}
}  // namespace
#endif

// Under a memory limit, a member that is real but too big for the memory left is an error of
// ours naming it, never std::bad_alloc ending the program.
TEST(Npz, RunningOutOfMemoryIsAnErrorNamingTheMember) {
#ifdef CORVANE_NO_ADDRESS_LIMIT
    GTEST_SKIP() << "an address-space limit does not work under the address sanitizer";
#else
    TempDir dir;
    const fs::path p = dir / "big.npz";
    constexpr std::int64_t kBig = std::int64_t{96} << 20;
    // The small member comes first and fits, so the error has to name the member that failed and
    // not simply the first. The big one is 96 MiB against 32 MiB of headroom.
    save_npz(p, {{"small", NdArray::arange(3, DType::Int8)}, {"big", NdArray::zeros({kBig}, DType::UInt8)}}, true);
    // Zeros deflate about a thousandfold, to roughly 0.1 MiB. This makes sure that it is the
    // unpacked member, not the archive's own bytes, that exceeds the limit.
    ASSERT_LT(fs::file_size(p), std::uintmax_t{1} << 20);
    const std::string want = "OSError: cannot read member 'big.npy' of '" + p.string() + "': not enough memory";
    const std::vector<std::function<void()>> loads = {[&] { load_npz(p); }, [&] { load_npz_member(p, "big"); }};
    // The statement runs in a child process, so the limit never touches this one. The empty
    // pattern accepts whatever is on standard error; the exit code decides.
    EXPECT_EXIT(load_under_memory_limit(loads, want), ::testing::ExitedWithCode(0), "");
#endif
}

// Likewise for an .npy file too big for the memory left, or whose Fortran order needs a second
// copy that does not fit.
TEST(Npy, RunningOutOfMemoryIsAnErrorNamingTheFile) {
#ifdef CORVANE_NO_ADDRESS_LIMIT
    GTEST_SKIP() << "an address-space limit does not work under the address sanitizer";
#else
    TempDir dir;
    struct Case {
        const char* name;
        std::string header;
        std::uint64_t nbytes;
    };
    // 100663296 bytes is 96 MiB, too big even once. 4096 * 6144 = 25165824 bytes is 24 MiB: one
    // buffer fits in the 32 MiB of headroom, but the reordered copy would bring the total to 48.
    const Case cases[] = {
        {"big.npy", "'descr': '|u1', 'fortran_order': False, 'shape': (100663296,)", std::uint64_t{96} << 20},
        {"fortran.npy", "'descr': '|u1', 'fortran_order': True, 'shape': (4096, 6144)", std::uint64_t{24} << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / c.name;
        write_sparse_npy(p, c.header, c.nbytes);
        // The message counts the file's data once, also when it is the second copy that does not
        // fit.
        const std::string want =
            fmt::format("OSError: cannot read '{}': not enough memory for its {} bytes of data", p.string(), c.nbytes);
        const std::vector<std::function<void()>> loads = {[&] { load_npy(p); }};
        EXPECT_EXIT(load_under_memory_limit(loads, want), ::testing::ExitedWithCode(0), "");
    }
#endif
}

#undef CORVANE_NO_ADDRESS_LIMIT
}  // namespace unity_test_npy
