// The placement drawing: a PNG that an independent decoder (Python's zlib and struct) reads,
// with each buffer's rectangle over its lifetime and byte range and white free memory.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "irs/allocation/heap_overlay_allocator.hpp"
#include "core/exceptions.hpp"

using namespace corvane;

namespace {

// Places two buffers, lets render_pegopirs draw the placement and checks the picture with a
// decoder that shares no code with the renderer. decode writes the embedded script beside the PNG,
// runs it through the shell and returns what it printed. The first test turns slot positions into
// pixel coordinates and compares colours; it is skipped when no interpreter exists at this path.
// The second test needs no interpreter, because it expects the write itself to fail.
constexpr const char* kPython = "/usr/bin/python3";

// Decodes the PNG (signature, chunk CRCs, IHDR, zlib, filter 0 rows) and prints
// "<width> <height>" then one "r,g,b" per queried pixel "x:y".
const char* kDecoder = R"PY(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'signature'
pos, chunks = 8, []
while pos < len(data):
    n, = struct.unpack('>I', data[pos:pos+4]); kind = data[pos+4:pos+8]; body = data[pos+8:pos+8+n]
    crc, = struct.unpack('>I', data[pos+8+n:pos+12+n])
    assert zlib.crc32(kind + body) & 0xffffffff == crc, 'crc of %r' % kind
    chunks.append((kind, body)); pos += 12 + n
assert chunks[0][0] == b'IHDR' and chunks[-1][0] == b'IEND', 'chunk order'
w, h, depth, ctype, comp, filt, inter = struct.unpack('>IIBBBBB', chunks[0][1])
assert (depth, ctype, comp, filt, inter) == (8, 2, 0, 0, 0), 'header'
raw = zlib.decompress(b''.join(b for k, b in chunks if k == b'IDAT'))
assert len(raw) == h * (1 + 3 * w), 'size'
rows = [raw[y*(1+3*w)+1:(y+1)*(1+3*w)] for y in range(h)]
assert all(raw[y*(1+3*w)] == 0 for y in range(h)), 'filter'
print(w, h)
for q in sys.argv[2:]:
    x, y = map(int, q.split(':')); p = rows[y][3*x:3*x+3]
    print('%d,%d,%d' % (p[0], p[1], p[2]))
)PY";

// The queries are pasted into the command as they stand, so "8:32 40:96" reaches the script as two
// arguments. Error output goes to the same file as the results, so a failed assertion in the
// script shows up in the returned text.
std::string decode(const std::filesystem::path& png, const std::string& queries) {
    const auto dir = png.parent_path();
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the script before Python opens it.
        std::ofstream(dir / "decode.py") << kDecoder;
    }
    const std::string out = (dir / "decoded.txt").string();
    const std::string cmd = fmt::format("{} {} {} {} > {} 2>&1", kPython, (dir / "decode.py").string(), png.string(),
                                        queries, out);
    const int rc = std::system(cmd.c_str());
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A non-zero exit code fails the test but does not stop it; the caller still gets the text.
    EXPECT_EQ(rc, 0) << text;
    return text;
}

TEST(RenderPegopirs, ThePlacementIsDrawnAsAValidImage) {
    if (!std::filesystem::exists(kPython)) GTEST_SKIP() << "no python3";
    // a lives over steps 0-2, b over 1-3: they sit one above the other in a 128-byte pool.
    const BufferAllocation a("a", 64, 4), b("b", 64, 4);
    // The position in the list is the step. The two lifetimes overlap, so the buffers cannot share
    // bytes and the peak is 64 + 64 = 128.
    const Schedule s = {{a, true}, {b, true}, {a, false}, {b, false}};
    HeapOverlayAllocator front(nullptr, false);
    const auto start = front.allocation_init(true);
    auto [placement, ok] = front.allocation_try(start, s);
    ASSERT_TRUE(ok);
    const auto records = placement->get_allocations();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].max_size, 128);
    // Which buffer gets the lower addresses is left to the allocator, so the test looks up a's
    // slot instead of assuming it. The pointer refers into records, which must stay alive while it
    // is used.
    const Slot* sa = nullptr;
    for (const Slot& slot : records[0].slots)
        if (slot.name == "a") sa = &slot;
    ASSERT_TRUE(sa && sa->epochs);

    const auto dir = std::filesystem::temp_directory_path() / "corvane_pegopirs_test";
    // Clears whatever an interrupted earlier run left behind, so that the checks see only files
    // written now.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto png = dir / "p.png";
    std::vector<std::string> lines;
    render_pegopirs(start.name, png.string(), false, false, *placement, [&](const std::string& m) { lines.push_back(m); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(png.string()), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(png.string() + ".tmp"));

    // 4 steps of 16 pixels, one 128-row band. a's half is the upper one when it sits at 0.
    const int a_row = sa->bottom == 0 ? 32 : 96, b_row = sa->bottom == 0 ? 96 : 32;
    // Columns 8, 40 and 56 are the middles of steps 0, 2 and 3. At step 0 only a exists, at step 2
    // b is drawn, and at step 3 a is gone.
    const std::string text = decode(png, fmt::format("8:{} 40:{} 56:{} 8:{}", a_row, b_row, a_row, b_row));
    std::istringstream in(text);
    std::string size, a_early, b_late, a_after, b_before;
    // The size line contains a space and is read whole; the colours contain none, so each one is a
    // single word for the extraction below.
    std::getline(in, size);
    in >> a_early >> b_late >> a_after >> b_before;
    EXPECT_EQ(size, "64 128");
    EXPECT_NE(a_early, "255,255,255") << "a is drawn while it lives";
    EXPECT_NE(b_late, "255,255,255") << "b is drawn while it lives";
    EXPECT_NE(a_early, b_late) << "two buffers, two colours";
    EXPECT_EQ(a_after, "255,255,255") << "a's bytes are free after its release";
    EXPECT_EQ(b_before, "255,255,255") << "b's bytes are free before its allocation";
    std::filesystem::remove_all(dir);
}

// The allocation succeeds and only the drawing fails, so the exception comes from opening the
// file.
TEST(RenderPegopirs, AnUnwritableFolderIsAnErrorNamingThePath) {
    const BufferAllocation a("a", 16, 4);
    HeapOverlayAllocator front(nullptr, false);
    const auto start = front.allocation_init(true);
    auto [placement, ok] = front.allocation_try(start, Schedule{{a, true}, {a, false}});
    ASSERT_TRUE(ok);
    const std::string path = "/nonexistent_corvane_folder/p.png";
    try {
        render_pegopirs(start.name, path, false, false, *placement, {});
        // Reached only when nothing was thrown. An exception of another type passes the handler
        // and fails the test as well.
        ADD_FAILURE() << "written";
    } catch (const OSError& e) {
        // The message names the path the caller gave, followed by the system's own reason.
        EXPECT_EQ(e.message(), "cannot write /nonexistent_corvane_folder/p.png: No such file or directory");
    }
}

}  // namespace
