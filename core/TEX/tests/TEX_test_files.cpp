/*
 * Builds PNG, bitmap and DDS files in memory from samples and option structs, and puts byte
 * vectors on disk. A PNG goes from samples to byte rows, through libpng and a write callback into
 * a vector; bitmaps and DDS files are written field by field at fixed header offsets, in
 * little-endian order. Failures are reported through gtest expectations, so the PNG and disk
 * writers belong inside a running test. Many header fields take the options as given, which lets a
 * caller describe something other than the data that follows.
 */
#include "core/TEX/tests/TEX_test_files.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <png.h>

namespace {

// Collects the output of libpng. It lives in the frame of TEX_test_png, outside the frame that
// libpng's error jump leaves.
struct tfile_png_sink {
    std::vector<uint8_t> bytes;
};

// libpng hands over the file in pieces, in file order, so appending each one rebuilds the stream.
void tfile_png_on_write(png_structp png, png_bytep data, size_t length)
{
    auto* sink = static_cast<tfile_png_sink*>(png_get_io_ptr(png));
    sink->bytes.insert(sink->bytes.end(), data, data + length);
}

// An empty function rather than null: with null, libpng would use its default flush, which takes
// the io pointer for a FILE.
void tfile_png_on_flush(png_structp) { }

// The rows as libpng takes them: packed below 8 bits (through png_set_packing, one value per byte here),
// big-endian at 16 bits.
std::vector<uint8_t> tfile_png_rows(
    int width, int height, int channels, int bit_depth, const std::vector<uint16_t>& samples)
{
    const size_t values = static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(channels);
    std::vector<uint8_t> rows;
    rows.reserve(values * (bit_depth == 16 ? 2 : 1));
    for (size_t i = 0; i < values; ++i) {
        // A short sample list is filled up with zeros and surplus samples are ignored, so the row
        // buffer always has the size the row pointers assume.
        const uint16_t value = i < samples.size() ? samples[i] : 0;
        if (bit_depth == 16) {
            // High byte first: 0x1234 becomes 0x12, 0x34.
            rows.push_back(static_cast<uint8_t>(value >> 8));
            rows.push_back(static_cast<uint8_t>(value & 0xFF));
        } else {
            rows.push_back(static_cast<uint8_t>(value));
        }
    }
    return rows;
}

// The libpng part; nothing with a destructor lives in this frame, so libpng's long jump skips no cleanup.
bool tfile_png_encode(png_structp png, png_infop info, int width, int height, const TEX_test_png_options& options,
    png_bytepp row_pointers, png_textp texts, int text_count)
{
    // A libpng error lands here a second time with a non-zero value. The png and info structs stay
    // with the caller, which destroys them on both outcomes.
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), options.bit_depth,
        static_cast<int>(options.color), options.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    if (options.color == TEX_test_png_color::palette) {
        png_color palette[256] {};
        // Three bytes make an entry and an incomplete triple is dropped: 7 bytes give 2 entries.
        const int entries = static_cast<int>(options.palette.size() / 3);
        for (int i = 0; i < entries && i < 256; ++i)
            palette[i] = { options.palette[3 * i], options.palette[3 * i + 1], options.palette[3 * i + 2] };
        png_set_PLTE(png, info, palette, entries);
        if (!options.palette_alpha.empty()) {
            png_set_tRNS(
                png, info, options.palette_alpha.data(), static_cast<int>(options.palette_alpha.size()), nullptr);
        }
    } else if (options.trns_key) {
        png_color_16 key {};
        // The first key value serves as both grey and red, so one array covers both colour types:
        // grey images use the grey field, RGB images the other three.
        key.gray = (*options.trns_key)[0];
        key.red = (*options.trns_key)[0];
        key.green = (*options.trns_key)[1];
        key.blue = (*options.trns_key)[2];
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    if (options.gamma > 0.0)
        png_set_gAMA(png, info, options.gamma);
    if (text_count > 0)
        png_set_text(png, info, texts, text_count);
    // This writes the chunks that precede the image data, so palette, transparency, gamma and
    // texts have to be set by now.
    png_write_info(png, info);
    // The rows hold one byte per value; libpng packs them, for example eight 1-bit values into one
    // byte of the file.
    if (options.bit_depth < 8)
        png_set_packing(png);
    // Takes the whole picture at once, and libpng runs the seven Adam7 passes itself when
    // interlacing is on.
    png_write_image(png, row_pointers);
    png_write_end(png, info);
    return true;
}

// Lowest byte first, without a bounds check: the caller makes sure that at + 1 lies inside the
// vector.
void tfile_put_u16(std::vector<uint8_t>& out, size_t at, uint16_t value)
{
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}

void tfile_put_u32(std::vector<uint8_t>& out, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

int TEX_test_png_channels(TEX_test_png_color color)
{
    switch (color) {
    case TEX_test_png_color::grey:
    case TEX_test_png_color::palette:
        return 1;
    case TEX_test_png_color::grey_alpha:
        return 2;
    case TEX_test_png_color::rgb:
        return 3;
    case TEX_test_png_color::rgba:
        return 4;
    }
    // Reached only by a value outside the enumeration, for instance one cast from a number.
    return 0;
}

std::vector<uint8_t> TEX_test_png(
    int width, int height, const std::vector<uint16_t>& samples, const TEX_test_png_options& options)
{
    const int channels = TEX_test_png_channels(options.color);
    std::vector<uint8_t> rows = tfile_png_rows(width, height, channels, options.bit_depth, samples);
    // Must match the layout of tfile_png_rows: 16-bit samples take two bytes, all others one. An
    // RGB row of width 5 has 15 bytes at depth 8 and 30 at depth 16.
    const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(channels)
        * static_cast<size_t>(options.bit_depth == 16 ? 2 : 1);
    std::vector<png_bytep> row_pointers(static_cast<size_t>(height));
    // The pointers lead into rows, which must not grow or move until the encoder has returned.
    for (int y = 0; y < height; ++y)
        row_pointers[static_cast<size_t>(y)] = rows.data() + static_cast<size_t>(y) * stride;
    std::vector<png_text> texts(options.texts.size());
    for (size_t i = 0; i < options.texts.size(); ++i) {
        texts[i].compression = PNG_TEXT_COMPRESSION_NONE;
        // png_text wants mutable pointers; the strings still belong to options, which outlives the
        // encoding.
        texts[i].key = const_cast<png_charp>(options.texts[i].first.c_str());
        texts[i].text = const_cast<png_charp>(options.texts[i].second.c_str());
        texts[i].text_length = options.texts[i].second.size();
    }

    tfile_png_sink sink;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = false;
    if (png != nullptr && info != nullptr) {
        png_set_write_fn(png, &sink, tfile_png_on_write, tfile_png_on_flush);
        ok = tfile_png_encode(
            png, info, width, height, options, row_pointers.data(), texts.data(), static_cast<int>(texts.size()));
    }
    // Runs after success and failure alike, and does nothing when the png struct could not be
    // created.
    png_destroy_write_struct(&png, &info);
    EXPECT_TRUE(ok) << "libpng refused the test picture";
    // After an error the sink may hold the start of a file, so an empty vector is returned
    // instead.
    return ok ? sink.bytes : std::vector<uint8_t> {};
}

std::vector<uint8_t> TEX_test_png8(
    int width, int height, const std::vector<uint8_t>& samples, const TEX_test_png_options& options)
{
    return TEX_test_png(width, height, std::vector<uint16_t>(samples.begin(), samples.end()), options);
}

std::vector<uint8_t> TEX_test_bmp(
    int width, int height, const std::vector<uint8_t>& rgb, const TEX_test_bmp_options& options)
{
    constexpr size_t headers = 54;
    // Rounds the row up to a multiple of 4: width 5 has 15 bytes and takes 16, width 4 has 12 and
    // stays at 12.
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t { 3 };
    const uint32_t data_offset = options.data_offset.value_or(static_cast<uint32_t>(headers));
    // Sized for all 54 header bytes even when the requested offset is smaller. The pixels are
    // written after the header, so such an offset makes them overwrite the header's end.
    std::vector<uint8_t> out(std::max<size_t>(headers, data_offset) + stride * static_cast<size_t>(height), 0);
    out[0] = 'B';
    out[1] = 'M';
    tfile_put_u32(out, 2, static_cast<uint32_t>(out.size()));
    tfile_put_u32(out, 10, data_offset);
    tfile_put_u32(out, 14, 40);
    tfile_put_u32(out, 18, static_cast<uint32_t>(width));
    // The cast keeps the two's complement bits: a top-down height of 2 is stored as 0xFFFFFFFE.
    // Only the field changes, the rows keep their order.
    tfile_put_u32(out, 22, static_cast<uint32_t>(options.top_down ? -height : height));
    tfile_put_u16(out, 26, 1);
    tfile_put_u16(out, 28, options.bits_per_pixel);
    tfile_put_u32(out, 30, options.compression);
    tfile_put_u32(out, 34, static_cast<uint32_t>(stride * static_cast<size_t>(height)));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t source = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
            const size_t target = data_offset + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3;
            // Pixels without a source triple stay zero, so a short rgb list still gives a file of
            // full size.
            if (source + 2 >= rgb.size() || target + 2 >= out.size())
                continue;
            // Swaps red and blue: the triple 1, 2, 3 is stored as 3, 2, 1.
            out[target] = rgb[source + 2];
            out[target + 1] = rgb[source + 1];
            out[target + 2] = rgb[source];
        }
    }
    return out;
}

std::vector<uint8_t> TEX_test_dds(const TEX_test_dds_options& options, const std::vector<uint8_t>& data)
{
    // 4 bytes of magic and the 124-byte header; fields not set below stay zero.
    std::vector<uint8_t> out(128, 0);
    std::memcpy(out.data(), "DDS ", 4);
    tfile_put_u32(out, 4, 124);
    tfile_put_u32(out, 8, options.flags);
    tfile_put_u32(out, 12, options.height);
    tfile_put_u32(out, 16, options.width);
    tfile_put_u32(out, 28, options.mip_count);
    tfile_put_u32(out, 76, 32);
    tfile_put_u32(out, 80, options.pixel_flags);
    // A code shorter than four characters is padded with zeros, a longer one is cut.
    for (size_t i = 0; i < 4 && i < options.four_cc.size(); ++i)
        out[84 + i] = static_cast<uint8_t>(options.four_cc[i]);
    // Bit count and masks are written for uncompressed pixels only. The masks put blue in the
    // lowest byte, so the data reads B, G, R and, with the alpha flag, A.
    if (options.pixel_flags & TEX_test_dds_pixel_rgb) {
        const bool alpha = (options.pixel_flags & TEX_test_dds_pixel_alpha) != 0;
        tfile_put_u32(out, 88, alpha ? 32 : 24);
        tfile_put_u32(out, 92, 0x00FF0000);
        tfile_put_u32(out, 96, 0x0000FF00);
        tfile_put_u32(out, 100, 0x000000FF);
        tfile_put_u32(out, 104, alpha ? 0xFF000000 : 0);
    }
    tfile_put_u32(out, 108, options.caps);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

void TEX_test_write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close, so that a failure while flushing the last buffered bytes counts as
    // well.
    EXPECT_TRUE(out.good()) << "cannot write " << path;
}
