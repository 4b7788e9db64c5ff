// The developer-mode drawing of a placement: a PNG image, one band per pool, schedule steps
// from left to right and pool offsets from top (offset 0) to bottom; each placed buffer is a
// filled rectangle over its lifetime and its byte range, free memory is white.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "irs/allocation/heap_overlay_allocator.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"

namespace corvane {

namespace {

constexpr int kBandHeight = 128;  // pixels per pool
constexpr int kBandGap = 4;       // grey rows between pools

// Most significant byte first, as PNG requires on every host: 1024 becomes 00 00 04 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Chunk layout is length, type, data, checksum. The length counts the data alone, while the CRC
// covers type and data but not the length, hence the separate body.
void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    std::string body(type, 4);
    body += data;
    out += body;
    put_u32(out, static_cast<std::uint32_t>(
                     crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// Distinct, not too light colours, by buffer index.
void colour_of(std::size_t i, unsigned char rgb[3]) {
    static const unsigned char palette[][3] = {{31, 119, 180}, {255, 127, 14}, {44, 160, 44},  {214, 39, 40},
                                               {148, 103, 189}, {140, 86, 75},  {227, 119, 194}, {127, 127, 127},
                                               {188, 189, 34},  {23, 190, 207}};
    // The palette has ten entries and wraps, so buffer 10 gets the colour of buffer 0.
    const auto& c = palette[i % (sizeof(palette) / sizeof(palette[0]))];
    std::copy(c, c + 3, rgb);
}

}  // namespace

void render_pegopirs(const std::string& name, const std::string& path, bool /*flag_a*/, bool /*flag_b*/,
                     const HeapOverlay& placement, const AllocLogger& logger) {
    const std::vector<PoolRecord> records = placement.get_allocations();
    // Starts at 1 so that the division below has a divisor even when no slot has epochs. The
    // release step is drawn too, hence the + 1: epochs (0, 9) need 10 steps.
    std::int64_t steps = 1;
    for (const auto& r : records)
        for (const auto& s : r.slots)
            if (s.epochs) steps = std::max(steps, s.epochs->second + 1);
    // Ten steps give 102, cut to 16 pixels each and a width of 160. Above 1024 steps the division
    // gives 0, raised to 1, and the image grows by one pixel per step.
    const int cell = static_cast<int>(std::clamp<std::int64_t>(1024 / steps, 1, 16));
    const int width = static_cast<int>(std::max<std::int64_t>(64, steps * cell));
    // Without pools one white band is still drawn, since PNG does not allow a height of 0.
    const int bands = std::max<int>(1, static_cast<int>(records.size()));
    const int height = bands * kBandHeight + (bands - 1) * kBandGap;

    // Three bytes per pixel, row by row, all starting as white.
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, 255);
    // Upper bounds are exclusive, and the rectangle is clipped to the image, so callers may pass
    // coordinates beyond its edges.
    auto fill = [&](int x0, int x1, int y0, int y1, const unsigned char rgb[3]) {
        for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(width, x1); ++x)
                std::copy(rgb, rgb + 3, &pixels[(static_cast<std::size_t>(y) * width + x) * 3]);
    };
    const unsigned char grey[3] = {200, 200, 200};
    // Runs on across pools, so the colours do not start over with each band.
    std::size_t index = 0;
    for (int b = 0; b < static_cast<int>(records.size()); ++b) {
        const PoolRecord& r = records[static_cast<std::size_t>(b)];
        const int top = b * (kBandHeight + kBandGap);
        if (b > 0) fill(0, width, top - kBandGap, top, grey);
        // At least 1, because a pool with a maximum size of 0 would otherwise divide by zero
        // below.
        const std::int64_t extent = std::max<std::int64_t>(1, r.max_size);
        for (const Slot& s : r.slots) {
            unsigned char rgb[3];
            colour_of(index++, rgb);
            // A slot without epochs has no known lifetime and fills the whole width.
            const int x0 = s.epochs ? static_cast<int>(s.epochs->first * cell) : 0;
            const int x1 = s.epochs ? static_cast<int>((s.epochs->second + 1) * cell) : width;
            // Multiplying before dividing keeps the fraction: with an extent of 1024, bytes 256 to
            // 512 cover rows 32 to 64 of the band.
            const int y0 = top + static_cast<int>(s.bottom * kBandHeight / extent);
            // At least one row, so that a small buffer stays visible.
            const int y1 = std::max(y0 + 1, top + static_cast<int>(s.top * kBandHeight / extent));
            fill(x0, x1, y0, y1, rgb);
        }
    }

    std::string raw;
    raw.reserve(static_cast<std::size_t>(height) * (width * 3 + 1));
    // PNG wants a filter byte before each row, so a row takes width * 3 + 1 bytes.
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // filter: none
        raw.append(reinterpret_cast<const char*>(&pixels[static_cast<std::size_t>(y) * width * 3]),
                   static_cast<std::size_t>(width) * 3);
    }
    // The worst-case size; compress2 replaces it with the real one, to which the buffer is then
    // cut. Without that cut the image data would end in stray zero bytes.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
        throw RuntimeError(fmt::format("drawing of {}: image compression failed", name));
    packed.resize(packed_size);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put_u32(ihdr, static_cast<std::uint32_t>(width));
    put_u32(ihdr, static_cast<std::uint32_t>(height));
    // The explicit length is needed because the text holds zero bytes, at which a plain C string
    // would end.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
    // The order is fixed by the format: header first, then pixels, then the empty end chunk.
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", "");

    // No half-written image on failure.
    gu::write_file_atomically(path, png);
    // Comes after the write, so a write that throws leaves no message.
    if (logger) logger(fmt::format("Drew {} ({} pool(s), {}x{} px) to {}", name, records.size(), width, height, path));
}

}  // namespace corvane
