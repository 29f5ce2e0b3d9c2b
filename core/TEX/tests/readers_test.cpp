// The image file readers and the PNG writer, on files made by libpng, libjpeg and the small writers of the tests.
#include "core/TEX/TEX_readers.h"
#include "core/TEX/tests/TEX_test_files.h"
#include "core/debug/low_memory.h"
#include "core/files/kmap.h"
#include "core/types/product_info.h"
#include "tools/testing/test_folder.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <memory>
#include <png.h>
#include <string>
#include <vector>

namespace {

using fmt = gfx_render_surface_format;
using bytes = std::vector<uint8_t>;

// Allocations through the program's allocator come back full of 0xCD, as reused heap memory would, so that a
// test sees every byte a reader forgot to write; the largest request is kept.
size_t s_largest_allocation = 0;

// The size is recorded before malloc runs, so a request that cannot be met still counts towards
// the largest one. A null result is passed on unfilled. The blocks come from std::malloc, so
// whoever takes one over must release it with free.
void* dirty_malloc(size_t size)
{
    if (size > s_largest_allocation)
        s_largest_allocation = size;
    void* block = std::malloc(size);
    if (block != nullptr)
        std::memset(block, 0xCD, size);
    return block;
}

// Puts dirty_malloc in place for one scope and starts the record of the largest request at zero.
// The destructor passes null instead of the hook that was set before, so two guards must not
// overlap: the inner one would take the hook away from the outer. For the same reason a guard
// cannot be copied.
class dirty_allocator {
public:
    dirty_allocator()
    {
        s_largest_allocation = 0;
        low_memory_set_malloc(&dirty_malloc);
    }
    ~dirty_allocator() { low_memory_set_malloc(nullptr); }
    dirty_allocator(const dirty_allocator&) = delete;
    dirty_allocator& operator=(const dirty_allocator&) = delete;
};

// A reader's buffer is released with free, matching the malloc behind dirty_malloc; the array
// delete of a plain unique_ptr would not match it. unique_ptr does not call its deleter on null,
// so an owner made after a refused read does nothing.
struct free_deleter {
    void operator()(uint8_t* block) const { std::free(block); }
};
using owned_pixels = std::unique_ptr<uint8_t, free_deleter>;

// One PNG read into a buffer the reader allocates.
struct png_result {
    bool ok = false;
    TEX_image_info info {};
    bytes pixels; // the whole buffer
    // Starts at a value that none of the tests expects, so a successful read that forgets to
    // report the kind shows up.
    int32_t normal_kind = -1;
};

// Runs the PNG reader with a null pointer and a buffer size of 0, so that the reader makes the
// buffer itself, and returns a copy of the whole buffer with its padding. The copy lets the tests
// compare vectors and leaves nothing for them to free.
png_result read_png(const bytes& file_bytes, fmt format, int32_t alpha_mode = TEX_png_alpha_fixed_mode,
    bool flip = true, bool pow2 = false, int32_t pad_to_width = 0, int32_t max_dimension = TEX_max_image_dimension)
{
    kmap_class file;
    // The map refers to the given bytes instead of copying them, which the DDS test relies on when
    // it compares data pointers. The vector must therefore outlive the map.
    file.from_memory(file_bytes.data(), file_bytes.size());
    png_result result;
    uint8_t* pixels = nullptr;
    result.ok = TEX_read_png(
        file, pixels, format, pad_to_width, pow2, alpha_mode, result.info, &result.normal_kind, flip, 0, max_dimension);
    // The owner is made after the call because the reader sets the pointer through a reference.
    // From here on the buffer is freed on every way out of the function.
    owned_pixels owner(pixels);
    if (result.ok) {
        // The size must be worked out as the reader does it, or the copy below would run past the
        // buffer. Two-byte pixels are decoded as RGB first and packed afterwards, so their buffer
        // is sized for three bytes: 3 x 3 rg8 with pow2 takes 4 * 4 * 3 = 48 bytes, although the
        // packed rows fill only 32.
        const int32_t bpp = TEX_bytes_per_pixel(result.info.format);
        const size_t size = TEX_reader_buffer_size(
            result.info.width, result.info.height, bpp == 2 ? 3 : bpp, pow2 ? 0 : pad_to_width, pow2);
        result.pixels.assign(pixels, pixels + size);
    } else {
        // A refused read must leave the pointer null. Otherwise the owner above would free
        // something the reader did not hand over.
        EXPECT_EQ(pixels, nullptr);
    }
    return result;
}

// The CRC-32 that PNG chunks carry, worked out bit by bit without a table: the register starts
// with all bits set, takes the low bit of each byte first and is inverted at the end.
uint32_t test_crc32(const uint8_t* data, size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // Subtracting the low bit from 0 gives a mask: 1 becomes 0xFFFFFFFF and lets the
        // polynomial through, 0 stays 0 and leaves a plain shift. This does the conditional XOR
        // without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Stores the highest byte first, as PNG wants its numbers: 9000 is 0x00002328 and becomes 00 00 23
// 28. The four bytes must already exist in the vector, because nothing here makes it grow.
void put_be32(bytes& out, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Rewrites the IHDR's width and height (bytes 16 … 23) and its CRC, as a hostile file would.
bytes with_ihdr_size(bytes png, uint32_t width, uint32_t height)
{
    // The sizes go in before the checksum, which covers them. The signature takes 8 bytes and the
    // chunk length 4, so the chunk type starts at byte 12; type and data are 4 + 13 = 17 bytes,
    // which puts the CRC at byte 29. With a matching CRC the reader has to refuse the size itself,
    // not a damaged chunk.
    put_be32(png, 16, width);
    put_be32(png, 20, height);
    put_be32(png, 29, test_crc32(png.data() + 12, 17));
    return png;
}

// A JPEG through libjpeg; rows top to bottom, components 1 or 3.
bytes make_jpeg(int width, int height, int components, const bytes& samples, bool progressive = false)
{
    jpeg_compress_struct compress {};
    jpeg_error_mgr error {};
    // The error manager has to be in place before jpeg_create_compress, which may already report
    // through it.
    compress.err = jpeg_std_error(&error);
    jpeg_create_compress(&compress);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    // With a null pointer and a size of 0 libjpeg allocates the output itself and replaces it as
    // it grows. The pointer and size are final only after jpeg_finish_compress, so the result is
    // copied after that, and the block is released with free.
    jpeg_mem_dest(&compress, &out, &out_size);
    compress.image_width = static_cast<JDIMENSION>(width);
    compress.image_height = static_cast<JDIMENSION>(height);
    compress.input_components = components;
    // The input colour space must be known before jpeg_set_defaults, which chooses the colour
    // space of the file from it. Quality and progression come after the defaults, which would
    // overwrite them.
    compress.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&compress);
    jpeg_set_quality(&compress, 95, TRUE);
    if (progressive)
        jpeg_simple_progression(&compress);
    jpeg_start_compress(&compress, TRUE);
    while (compress.next_scanline < compress.image_height) {
        // next_scanline is moved on by jpeg_write_scanlines, so it serves as the loop counter and
        // as the row index. For a picture 16 pixels wide with 3 components, row 2 starts at byte 2
        // * 48 = 96. The cast only satisfies libjpeg's non-const parameter.
        JSAMPROW row = const_cast<JSAMPROW>(
            samples.data() + static_cast<size_t>(compress.next_scanline) * static_cast<size_t>(width * components));
        jpeg_write_scanlines(&compress, &row, 1);
    }
    jpeg_finish_compress(&compress);
    jpeg_destroy_compress(&compress);
    bytes result(out, out + out_size);
    std::free(out);
    return result;
}

// ---- PNG ----

TEST(png_reader, formats_follow_the_request_and_the_alpha_mode)
{
    // Default options make an RGBA picture, which is why this set is left as it is and its sample
    // list has four values per pixel. The other sets change only what their case is about.
    TEX_test_png_options rgba;
    TEX_test_png_options rgb;
    rgb.color = TEX_test_png_color::rgb;
    TEX_test_png_options grey;
    grey.color = TEX_test_png_color::grey;
    TEX_test_png_options grey_alpha;
    grey_alpha.color = TEX_test_png_color::grey_alpha;
    TEX_test_png_options palette;
    palette.color = TEX_test_png_color::palette;
    palette.palette = { 255, 0, 0, 0, 0, 255 };
    TEX_test_png_options palette_trns = palette;
    // The alpha list is shorter than the palette. PNG treats entries beyond its end as opaque, so
    // index 0 (red) becomes transparent and index 1 (blue) gets 255.
    palette_trns.palette_alpha = { 0 };
    TEX_test_png_options grey1;
    grey1.color = TEX_test_png_color::grey;
    grey1.bit_depth = 1;
    TEX_test_png_options rgb16;
    rgb16.color = TEX_test_png_color::rgb;
    rgb16.bit_depth = 16;
    TEX_test_png_options rgb_key = rgb;
    // The key equals the second pixel of rgb_px, so that pixel alone must come out with alpha 0
    // while the first one stays opaque.
    rgb_key.trns_key = std::array<uint16_t, 3> { 50, 60, 70 };
    TEX_test_png_options palette4 = palette;
    palette4.bit_depth = 4;

    const std::vector<uint16_t> rgba_px = { 10, 20, 30, 40, 50, 60, 70, 255 };
    const std::vector<uint16_t> rgb_px = { 10, 20, 30, 50, 60, 70 };
    // Equal red, green and blue make the expected grey independent of how the three channels are
    // weighted: 90, 90, 90 is 90 under any weights that add up to one.
    const std::vector<uint16_t> rgb_grey_px = { 90, 90, 90, 200, 200, 200 };

    struct png_case {
        const char* name;
        std::vector<uint16_t> samples;
        TEX_test_png_options options;
        fmt requested;
        // As the cases show, 0 delivers the requested format, 1 keeps the requested colour layout
        // but adds or drops alpha to agree with the file, and 2 ignores the request and chooses by
        // the file's contents.
        int32_t alpha_mode;
        fmt want_format;
        bytes want; // two pixels, one row
    };
    // Some rows worth following: 16-bit samples are cut, not rounded, so 0x00FF gives 0 where
    // rounding would give 1. A 1-bit grey of 1 is stretched to 255, not kept as 1. The 4-bit
    // palette case stores index 1 first and therefore reads blue, then red.
    const png_case cases[] = {
        { "rgba as rgba", rgba_px, rgba, fmt::rgba8, 0, fmt::rgba8, { 10, 20, 30, 40, 50, 60, 70, 255 } },
        { "rgba as rgb strips alpha", rgba_px, rgba, fmt::rgb8, 0, fmt::rgb8, { 10, 20, 30, 50, 60, 70 } },
        { "rgba, rgb matched to alpha", rgba_px, rgba, fmt::rgb8, 1, fmt::rgba8, { 10, 20, 30, 40, 50, 60, 70, 255 } },
        { "rgba automatic", rgba_px, rgba, fmt::r8, 2, fmt::rgba8, { 10, 20, 30, 40, 50, 60, 70, 255 } },
        { "rgb as rgba adds opaque alpha", rgb_px, rgb, fmt::rgba8, 0, fmt::rgba8,
            { 10, 20, 30, 255, 50, 60, 70, 255 } },
        { "rgb, rgba matched to no alpha", rgb_px, rgb, fmt::rgba8, 1, fmt::rgb8, { 10, 20, 30, 50, 60, 70 } },
        { "rgb automatic", rgb_px, rgb, fmt::rgba8, 2, fmt::rgb8, { 10, 20, 30, 50, 60, 70 } },
        { "rgb as rg keeps two bytes", rgb_px, rgb, fmt::rg8, 0, fmt::rg8, { 10, 20, 50, 60 } },
        { "rgb as alpha8 is grey", rgb_grey_px, rgb, fmt::alpha8, 0, fmt::alpha8, { 90, 200 } },
        { "rgb as r8 is grey", rgb_grey_px, rgb, fmt::r8, 0, fmt::r8, { 90, 200 } },
        { "grey as rgb", { 0, 200 }, grey, fmt::rgb8, 0, fmt::rgb8, { 0, 0, 0, 200, 200, 200 } },
        { "grey automatic is alpha8", { 0, 200 }, grey, fmt::rgb8, 2, fmt::alpha8, { 0, 200 } },
        { "1-bit grey expands to bytes", { 0, 1 }, grey1, fmt::r8, 0, fmt::r8, { 0, 255 } },
        { "grey with alpha as rgba", { 100, 50, 200, 255 }, grey_alpha, fmt::rgba8, 0, fmt::rgba8,
            { 100, 100, 100, 50, 200, 200, 200, 255 } },
        { "grey with alpha as alpha8 keeps grey", { 100, 50, 200, 255 }, grey_alpha, fmt::alpha8, 0, fmt::alpha8,
            { 100, 200 } },
        { "palette with transparency, rgb matched", { 0, 1 }, palette_trns, fmt::rgb8, 1, fmt::rgba8,
            { 255, 0, 0, 0, 0, 0, 255, 255 } },
        { "palette automatic without transparency", { 0, 1 }, palette, fmt::rgba8, 2, fmt::rgb8,
            { 255, 0, 0, 0, 0, 255 } },
        { "4-bit palette", { 1, 0 }, palette4, fmt::rgb8, 0, fmt::rgb8, { 0, 0, 255, 255, 0, 0 } },
        { "16-bit keeps the high bytes", { 0x1234, 0xABCD, 0xFFFF, 0, 0x8000, 0x00FF }, rgb16, fmt::rgb8, 0, fmt::rgb8,
            { 0x12, 0xAB, 0xFF, 0, 0x80, 0 } },
        { "colour key becomes transparent", rgb_px, rgb_key, fmt::rgba8, 0, fmt::rgba8,
            { 10, 20, 30, 255, 50, 60, 70, 0 } },
    };
    dirty_allocator allocator;
    for (const png_case& c : cases) {
        SCOPED_TRACE(c.name);
        const png_result result = read_png(TEX_test_png(2, 1, c.samples, c.options), c.requested, c.alpha_mode);
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(result.info.format, c.want_format);
        EXPECT_EQ(result.info.width, 2);
        EXPECT_EQ(result.info.height, 1);
        EXPECT_EQ(result.info.row_padding, 0);
        EXPECT_EQ(result.info.has_mips, 0u);
        // Only the leading bytes are compared because the buffer can be longer than the pixels:
        // the two rg8 pixels need 4 bytes, but their buffer was sized for RGB and holds 6.
        EXPECT_EQ(bytes(result.pixels.begin(), result.pixels.begin() + static_cast<long>(c.want.size())), c.want);
    }
}

TEST(png_reader, rows_come_bottom_up_with_flip_and_interlacing_changes_nothing)
{
    // Three rows, top to bottom: red, green, blue; each two pixels wide.
    const bytes samples = { 255, 0, 0, 255, 0, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 0, 0, 255 };
    TEX_test_png_options rgb;
    rgb.color = TEX_test_png_color::rgb;
    const bytes top_down(samples);
    const bytes bottom_up = { 0, 0, 255, 0, 0, 255, 0, 255, 0, 0, 255, 0, 255, 0, 0, 255, 0, 0 };
    TEX_test_png_options interlaced = rgb;
    interlaced.interlace = true;
    for (const TEX_test_png_options* options : { &rgb, &interlaced }) {
        SCOPED_TRACE(options->interlace ? "interlaced" : "plain");
        const bytes png = TEX_test_png8(2, 3, samples, *options);
        // The whole buffer is compared, so its size is checked as well: 2 * 3 * 3 = 18 bytes
        // without padding. Turning the flip off must give the samples in exactly the order in
        // which they went in.
        EXPECT_EQ(read_png(png, fmt::rgb8, 0, true).pixels, bottom_up);
        EXPECT_EQ(read_png(png, fmt::rgb8, 0, false).pixels, top_down);
    }

    // A larger interlaced picture, whose passes cover pixels unevenly, decodes like the plain one.
    bytes noise(13 * 11 * 4);
    // Each pixel starts 4 * 37 = 148 further on than the one before, modulo 256, so a first byte
    // comes back only after 64 pixels. A pixel put in the wrong column or a neighbouring row by an
    // interlace pass therefore shows.
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<uint8_t>(i * 37 + 11);
    TEX_test_png_options rgba;
    TEX_test_png_options rgba_interlaced;
    rgba_interlaced.interlace = true;
    EXPECT_EQ(read_png(TEX_test_png8(13, 11, noise, rgba), fmt::rgba8).pixels,
        read_png(TEX_test_png8(13, 11, noise, rgba_interlaced), fmt::rgba8).pixels);
}

TEST(png_reader, padding_bytes_and_rows_are_cleared)
{
    dirty_allocator allocator;
    // The pixel value differs both from 0 and from the allocator's 0xCD, so the checks below can
    // tell a pixel, cleared padding and a byte that was never written apart.
    bytes samples(3 * 3 * 4, 0x11);
    const bytes png = TEX_test_png8(3, 3, samples);

    // pow2: three rows of three pixels in a 4 x 4 buffer; each row's fourth pixel and the fourth row are zero.
    png_result result = read_png(png, fmt::rgba8, 0, true, true);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.info.width, 3);
    EXPECT_EQ(result.info.height, 3);
    EXPECT_EQ(result.info.row_padding, 4);
    ASSERT_EQ(result.pixels.size(), 4u * 16u);
    for (size_t row = 0; row < 4; ++row) {
        for (size_t i = 0; i < 16; ++i) {
            const uint8_t want = row < 3 && i < 12 ? 0x11 : 0;
            ASSERT_EQ(result.pixels[row * 16 + i], want) << "row " << row << " byte " << i;
        }
    }

    // pad_to_width pads the rows only; rg8 rows are packed to two bytes per pixel with their own padding.
    result = read_png(png, fmt::rgb8, 0, true, false, 5);
    // Rows are padded from 3 to 5 pixels, 5 * 3 = 15 bytes, of which (5 - 3) * 3 = 6 are padding.
    // The number of rows stays at 3, so the buffer has 45 bytes; only pow2 adds rows.
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.info.row_padding, 6);
    ASSERT_EQ(result.pixels.size(), 3u * 15u);
    for (size_t row = 0; row < 3; ++row)
        EXPECT_EQ(bytes(result.pixels.begin() + static_cast<long>(row * 15 + 9),
                      result.pixels.begin() + static_cast<long>(row * 15 + 15)),
            bytes(6, 0));

    // Here the padding is counted in packed pixels: 4 columns of two bytes make 8-byte rows with 6
    // bytes of picture and 2 of padding. The four rows end at byte 32 of the 48 in the buffer.
    // Padding cleared before the packing, at the RGB positions, would not be enough.
    result = read_png(png, fmt::rg8, 0, true, true);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.info.format, fmt::rg8);
    EXPECT_EQ(result.info.row_padding, 2);
    for (size_t row = 0; row < 4; ++row) {
        for (size_t i = 0; i < 8; ++i) {
            const uint8_t want = row < 3 && i < 6 ? 0x11 : 0;
            ASSERT_EQ(result.pixels[row * 8 + i], want) << "row " << row << " byte " << i;
        }
    }
    // The rest of the buffer, sized for RGB while decoding, is cleared too.
    for (size_t i = 32; i < result.pixels.size(); ++i)
        ASSERT_EQ(result.pixels[i], 0) << "byte " << i;
}

TEST(png_reader, a_caller_buffer_is_used_only_when_it_is_large_enough)
{
    const bytes png = TEX_test_png8(3, 3, bytes(36, 0x22));
    kmap_class file;
    file.from_memory(png.data(), png.size());
    ASSERT_EQ(TEX_reader_buffer_size(3, 3, 4, 0, true), 64u);

    bytes buffer(64, 0xAA);
    uint8_t* pixels = buffer.data();
    TEX_image_info info {};
    // One byte short of the 64 needed for a 4 x 4 buffer of four-byte pixels. The reader must
    // neither write into the buffer nor replace the pointer with a block of its own, since the
    // caller would not know that it had to free it.
    EXPECT_FALSE(TEX_read_png(file, pixels, fmt::rgba8, 0, true, 0, info, nullptr, true, 63));
    EXPECT_EQ(pixels, buffer.data());
    EXPECT_EQ(buffer, bytes(64, 0xAA));

    // The same map is read again without a rewind, so a refused call must not leave behind a state
    // that spoils the next one. With exactly 64 bytes the pointer must still be the caller's,
    // which rules out a hidden allocation.
    EXPECT_TRUE(TEX_read_png(file, pixels, fmt::rgba8, 0, true, 0, info, nullptr, true, 64));
    EXPECT_EQ(pixels, buffer.data());
    EXPECT_EQ(buffer[0], 0x22);
    EXPECT_EQ(buffer[12], 0); // row padding
    EXPECT_EQ(buffer[63], 0); // the padding row
}

// The kind comes from searching the text of the first non-empty entry whose key is the word
// comment, in small or capital letters. A mark is found in the middle of a sentence too. Without a
// known mark the kind is 2, and later comments are not looked at, even when the first one holds no
// mark.
TEST(png_reader, normal_kind_comes_from_the_first_comment)
{
    struct kind_case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> texts;
        fmt requested;
        int32_t want;
    };
    const kind_case cases[] = {
        { "no text", {}, fmt::rgba8, 2 },
        { "high precision", { { "comment", "NORMAL_HIGH_PRECISION" } }, fmt::rgba8, 4 },
        { "separate alpha, key in capitals", { { "COMMENT", "made with NORMAL_SEPARATE_ALPHA here" } }, fmt::rgba8, 3 },
        { "separate alpha wins over high precision", { { "Comment", "NORMAL_HIGH_PRECISION NORMAL_SEPARATE_ALPHA" } },
            fmt::rgba8, 3 },
        { "metalness", { { "comment", "NORMAL_METALNESS" } }, fmt::rgba8, 6 },
        { "empty comment is skipped", { { "comment", "" }, { "comment", "NORMAL_METALNESS" } }, fmt::rgba8, 6 },
        { "only the first non-empty comment counts", { { "comment", "plain" }, { "comment", "NORMAL_METALNESS" } },
            fmt::rgba8, 2 },
        { "another key", { { "Title", "NORMAL_METALNESS" } }, fmt::rgba8, 2 },
        { "alpha8 is 1 whatever the text", { { "comment", "NORMAL_METALNESS" } }, fmt::alpha8, 1 },
    };
    for (const kind_case& c : cases) {
        SCOPED_TRACE(c.name);
        TEX_test_png_options options;
        options.texts = c.texts;
        const png_result result = read_png(TEX_test_png8(1, 1, { 1, 2, 3, 4 }, options), c.requested);
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(result.normal_kind, c.want);
    }
}

TEST(png_reader, malformed_or_oversized_files_are_refused_before_allocating)
{
    const bytes good = TEX_test_png8(4, 4, bytes(64, 7));
    bytes bad_crc = good;
    // Byte 20 is the highest byte of the height, so the header now claims 0x01000004 rows under
    // the checksum that belongs to 4.
    bad_crc[20] ^= 0x01; // inside IHDR, CRC left as it was
    bytes bad_signature = good;
    bad_signature[1] = 'Q';
    // The end chunk has no data and takes 12 bytes: 4 for the length, 4 for the type and 4 for the
    // checksum. Cutting exactly these leaves the image data whole, which is why this file must be
    // accepted further down, unlike the one cut by 20 bytes.
    bytes no_iend(good.begin(), good.end() - 12);
    // A text chunk that claims 640 MiB in a file of a few hundred bytes.
    TEX_test_png_options with_text;
    with_text.texts = { { "comment", "hello" } };
    bytes huge_text = TEX_test_png8(4, 4, bytes(64, 7), with_text);
    const std::string text_type = "tEXt";
    const auto text_at = std::search(huge_text.begin(), huge_text.end(), text_type.begin(), text_type.end());
    ASSERT_NE(text_at, huge_text.end());
    // A chunk's length stands in the four bytes before its type, hence the step back from the
    // position that was found. The assertion above matters: without a match the offset would point
    // at the end of the vector.
    put_be32(huge_text, static_cast<size_t>(text_at - huge_text.begin()) - 4, 0x28000000u);
    struct refusal_case {
        const char* name;
        bytes file;
        fmt requested;
        int32_t pad_to_width = 0;
        int32_t max_dimension = TEX_max_image_dimension;
    };
    // The limits are met from both sides: 9000 and 8193 exceed the largest side of 8192, which is
    // accepted at the end of this test. The good picture is 4 pixels wide, so it fails against a
    // caller's limit of 3 and against a padded width of 3.
    const refusal_case cases[] = {
        { "empty", {}, fmt::rgba8 },
        { "shorter than the signature", bytes(good.begin(), good.begin() + 7), fmt::rgba8 },
        { "not a PNG", bad_signature, fmt::rgba8 },
        { "signature only", bytes(good.begin(), good.begin() + 8), fmt::rgba8 },
        { "cut inside IHDR", bytes(good.begin(), good.begin() + 20), fmt::rgba8 },
        { "cut inside the image data", bytes(good.begin(), good.end() - 20), fmt::rgba8 },
        { "IHDR checksum wrong", bad_crc, fmt::rgba8 },
        { "text chunk longer than the file", huge_text, fmt::rgba8 },
        { "width 0", with_ihdr_size(good, 0, 4), fmt::rgba8 },
        { "9000 x 10", with_ihdr_size(good, 9000, 10), fmt::rgba8 },
        { "10 x 8193", with_ihdr_size(good, 10, 8193), fmt::rgba8 },
        { "2^31 wide", with_ihdr_size(good, 0x7FFFFFFF, 1), fmt::rgba8 },
        { "above the caller's limit", good, fmt::rgba8, 0, 3 },
        { "padded width below the width", good, fmt::rgba8, 3 },
        { "format the reader does not make", good, fmt::bgra8 },
        { "block format", good, fmt::rgba_bc3 },
    };
    dirty_allocator allocator;
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The hook only ever raises the record, so it has to be cleared for each case; otherwise
        // one large request would fail all the cases after it. The bound used below is telling for
        // the oversized files: 9000 x 10 in RGBA would ask for 360000 bytes, well above 65536.
        s_largest_allocation = 0;
        const png_result result = read_png(c.file, c.requested, 0, true, false, c.pad_to_width, c.max_dimension);
        EXPECT_FALSE(result.ok);
        // libpng's own structures and row buffers stay small; no picture-sized buffer was made.
        EXPECT_LT(s_largest_allocation, 64u * 1024u);
    }
    // A file without its end chunk still holds the whole picture.
    EXPECT_TRUE(read_png(no_iend, fmt::rgba8).ok);
    // The largest accepted side.
    EXPECT_TRUE(read_png(TEX_test_png8(8192, 1, bytes(8192 * 4, 3)), fmt::rgba8).ok);
}

// ---- BMP ----

struct bmp_result {
    bool ok = false;
    TEX_image_info info {};
    bytes pixels;
};

// The counterpart of read_png for bitmaps. The size needs no exception for two-byte pixels,
// because this reader refuses rg8, and the buffer always has the size that its final format gives.
bmp_result read_bmp(const bytes& file_bytes, fmt format, bool pow2 = false, int32_t pad_to_width = 0)
{
    kmap_class file;
    file.from_memory(file_bytes.data(), file_bytes.size());
    bmp_result result;
    uint8_t* pixels = nullptr;
    result.ok = TEX_read_bmp(file, pixels, format, pad_to_width, pow2, result.info);
    owned_pixels owner(pixels);
    if (result.ok) {
        const size_t size = TEX_reader_buffer_size(result.info.width, result.info.height,
            TEX_bytes_per_pixel(result.info.format), pow2 ? 0 : pad_to_width, pow2);
        result.pixels.assign(pixels, pixels + size);
    } else {
        EXPECT_EQ(pixels, nullptr);
    }
    return result;
}

TEST(bmp_reader, pixels_by_format_with_the_magenta_key)
{
    // Bottom row first: (10, 20, 30) and magenta; top row: (255, 255, 255) and (0, 3, 6).
    const bytes rgb = { 10, 20, 30, 255, 0, 255, 255, 255, 255, 0, 3, 6 };
    const bytes bmp = TEX_test_bmp(2, 2, rgb);
    struct bmp_case {
        fmt format;
        bytes want;
    };
    // The grey value is the mean of the three channels: (10 + 20 + 30) / 3 = 20 and (255 + 0 +
    // 255) / 3 = 170. Magenta counts as a key only where there is an alpha channel to express it:
    // rgba8 turns it into four zero bytes, colour included, while rgb8 and alpha8 treat it as an
    // ordinary colour.
    const bmp_case cases[] = {
        { fmt::rgb8, { 10, 20, 30, 255, 0, 255, 255, 255, 255, 0, 3, 6 } },
        { fmt::rgba8, { 10, 20, 30, 255, 0, 0, 0, 0, 255, 255, 255, 255, 0, 3, 6, 255 } },
        { fmt::alpha8, { 20, 170, 255, 3 } },
    };
    dirty_allocator allocator;
    for (const bmp_case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        const bmp_result result = read_bmp(bmp, c.format);
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(result.info.format, c.format);
        EXPECT_EQ(result.info.width, 2);
        EXPECT_EQ(result.info.height, 2);
        EXPECT_EQ(result.info.row_padding, 0);
        EXPECT_EQ(result.pixels, c.want);
    }
}

TEST(bmp_reader, odd_widths_read_their_row_padding_and_pow2_clears)
{
    dirty_allocator allocator;
    // 3 x 3: the file's rows are 9 bytes of pixels padded to 12.
    bytes rgb(27);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<uint8_t>(i + 1);
    // With pow2 the rows in memory are 4 * 3 = 12 bytes long, the same as in the file, but the
    // last three bytes must be zero and a fourth row must be added.
    const bmp_result result = read_bmp(TEX_test_bmp(3, 3, rgb), fmt::rgb8, true);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.info.row_padding, 3);
    ASSERT_EQ(result.pixels.size(), 4u * 12u);
    for (size_t row = 0; row < 4; ++row) {
        for (size_t i = 0; i < 12; ++i) {
            // The numbers run on across rows: row 0 ends with 9 and row 1 starts with 10. If the
            // file's three padding bytes were taken for pixels, row 1 would start too early and
            // every later row would be shifted further.
            const uint8_t want = row < 3 && i < 9 ? static_cast<uint8_t>(row * 9 + i + 1) : 0;
            ASSERT_EQ(result.pixels[row * 12 + i], want) << "row " << row << " byte " << i;
        }
    }
}

TEST(bmp_reader, a_caller_buffer_gets_its_padding_cleared_or_is_refused_untouched)
{
    const bytes bmp = TEX_test_bmp(3, 3, bytes(27, 0x33));
    kmap_class file;
    file.from_memory(bmp.data(), bmp.size());
    // 4 * 4 * 4 = 64 bytes. The first call announces one byte less and must leave the fill of 0xAA
    // as it is; the second announces the exact size.
    const size_t need = TEX_reader_buffer_size(3, 3, 4, 0, true);
    bytes buffer(need, 0xAA);
    uint8_t* pixels = buffer.data();
    TEX_image_info info {};
    EXPECT_FALSE(TEX_read_bmp(file, pixels, fmt::rgba8, 0, true, info, need - 1));
    EXPECT_EQ(buffer, bytes(need, 0xAA));

    ASSERT_TRUE(TEX_read_bmp(file, pixels, fmt::rgba8, 0, true, info, need));
    EXPECT_EQ(pixels, buffer.data());
    for (size_t row = 0; row < 4; ++row) {
        for (size_t i = 0; i < 16; ++i) {
            // Picture pixels get the opaque alpha that the file does not store, so every fourth
            // byte is 255. Padding pixels are zero in all four bytes, alpha included.
            const uint8_t want = row < 3 && i < 12 ? (i % 4 == 3 ? 255 : 0x33) : 0;
            ASSERT_EQ(buffer[row * 16 + i], want) << "row " << row << " byte " << i;
        }
    }
}

TEST(reader_buffer_size, padding_and_limits)
{
    struct size_case {
        int32_t width, height, bytes_per_pixel, pad_to_width;
        bool pow2;
        size_t want;
    };
    // pow2 rounds both sides up, while pad_to_width widens the rows only: 5 * 3 * 3 = 45 against 4
    // * 4 * 3 = 48. A result of 0 means refused. 46341 squared is 2147488281, just above the
    // largest int32 of 2147483647. 0x40000001 would round up to 2^31, which no longer fits a
    // signed 32-bit width.
    const size_case cases[] = {
        { 3, 3, 4, 0, false, 36 },
        { 3, 3, 4, 0, true, 64 },
        { 3, 3, 3, 5, false, 45 },
        { 3, 3, 3, 5, true, 48 }, // pow2 wins over pad_to_width
        { 1, 1, 1, 0, true, 1 },
        { 100, 60, 4, 0, true, 128 * 64 * 4 },
        { 8192, 8192, 4, 0, true, size_t { 8192 } * 8192 * 4 },
        { 3, 3, 4, 2, false, 0 }, // padded below the width
        { 0, 3, 4, 0, false, 0 },
        { 3, -1, 4, 0, false, 0 },
        { 3, 3, 0, 0, false, 0 },
        { 46341, 46341, 1, 0, false, 0 }, // above INT32_MAX bytes
        { 0x40000001, 1, 1, 0, true, 0 },
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " bpp " << c.bytes_per_pixel << " pad "
                                        << c.pad_to_width << " pow2 " << c.pow2);
        EXPECT_EQ(TEX_reader_buffer_size(c.width, c.height, c.bytes_per_pixel, c.pad_to_width, c.pow2), c.want);
    }
}

TEST(bmp_reader, short_files_keep_missing_pixels_zero)
{
    dirty_allocator allocator;
    const bytes rgb(4 * 2 * 3, 9);
    // Each row is 4 * 3 = 12 bytes and needs no padding, so the pixels take 24 bytes. Cutting 16
    // leaves 8: two whole pixels and two bytes of the third. The expected result shows that a
    // pixel cut in the middle is dropped as a whole and not filled halfway.
    bytes bmp = TEX_test_bmp(4, 2, rgb);
    // The top row gone, and one pixel of the bottom row cut in the middle.
    bmp.erase(bmp.end() - 16, bmp.end());
    const bmp_result result = read_bmp(bmp, fmt::rgb8);
    ASSERT_TRUE(result.ok);
    const bytes want = { 9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
    EXPECT_EQ(result.pixels, want);

    // A data offset near the end of the 32-bit range points past the file without wrapping around.
    bytes far_bmp = TEX_test_bmp(2, 2, {}, {});
    // Bytes 10 to 13 hold the offset with the lowest byte first, which makes it 0xFFFFFFF0. Two
    // file rows of 8 bytes added to it come to exactly 2^32, which is 0 in 32-bit arithmetic, so a
    // wrapped sum would look like a valid place in the file. The read must succeed with all 16
    // bytes zero, alpha included.
    far_bmp[10] = 0xF0;
    far_bmp[11] = far_bmp[12] = far_bmp[13] = 0xFF;
    const bmp_result far_result = read_bmp(far_bmp, fmt::rgba8);
    ASSERT_TRUE(far_result.ok);
    EXPECT_EQ(far_result.pixels, bytes(16, 0));
}

TEST(bmp_reader, wrong_depth_and_compression_raise_notices_and_decode_as_24_bit)
{
    const bytes rgb = { 1, 2, 3 };
    struct notice_case {
        TEX_test_bmp_options options;
        const char* title;
        const char* message;
    };
    TEX_test_bmp_options depth32;
    depth32.bits_per_pixel = 32;
    TEX_test_bmp_options compressed;
    compressed.compression = 1;
    const notice_case cases[] = {
        { depth32, "Corvida attempted to load a bitmap texture with the wrong color depth.", "We need 24-bit color." },
        { compressed, "Corvida attempted to load a compressed bitmap texture.",
            "We do not support compressed bitmaps." },
    };
    for (const notice_case& c : cases) {
        SCOPED_TRACE(c.title);
        // Captured anew for each case, so that the count below covers this one read only.
        alert_capture alerts;
        const bmp_result result = read_bmp(TEX_test_bmp(1, 1, rgb, c.options), fmt::rgb8);
        ASSERT_TRUE(result.ok);
        // The notice does not stop the read: the header's depth or compression is ignored and the
        // data is taken as three bytes per pixel, which is how the test file holds it.
        EXPECT_EQ(result.pixels, rgb);
        ASSERT_EQ(alerts.alerts().size(), 1u);
        const captured_alert& alert = alerts.alerts()[0];
        EXPECT_EQ(alert.title, c.title);
        EXPECT_EQ(alert.message, c.message);
        EXPECT_EQ(alert.detail,
            "You may need to remove the third-party add-on that caused this, or rerun the Corvida installer.");
        EXPECT_EQ(alert.link_text, "The problem file was: (memory)");
        EXPECT_LE(alert.type, 3u); // a notice: the file's content never ends the program
    }
}

TEST(bmp_reader, refusals)
{
    const bytes rgb(12, 5);
    const bytes good = TEX_test_bmp(2, 2, rgb);
    TEX_test_bmp_options top_down;
    top_down.top_down = true;
    struct refusal_case {
        const char* name;
        bytes file;
        fmt format;
        // A damaged or oversized file is refused silently and the caller learns it from the
        // result. Only a requested format that the reader cannot make raises a notice, because
        // there the file is fine and the request is not.
        size_t want_alerts;
    };
    const refusal_case cases[] = {
        { "top-down (negative height)", TEX_test_bmp(2, 2, rgb, top_down), fmt::rgb8, 0 },
        { "width 0", TEX_test_bmp(0, 2, {}), fmt::rgb8, 0 },
        { "9000 wide", TEX_test_bmp(9000, 1, {}), fmt::rgb8, 0 },
        { "header only", bytes(good.begin(), good.begin() + 20), fmt::rgb8, 0 },
        { "empty", {}, fmt::rgb8, 0 },
        { "format it cannot make", good, fmt::rg8, 1 },
    };
    dirty_allocator allocator;
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        alert_capture alerts;
        s_largest_allocation = 0;
        EXPECT_FALSE(read_bmp(c.file, c.format).ok);
        EXPECT_EQ(alerts.alerts().size(), c.want_alerts);
        for (const captured_alert& alert : alerts.alerts())
            EXPECT_LE(alert.type, 3u);
        // Stricter than the PNG check, which has to allow for libpng's own structures: here the
        // header and the format must be judged before the allocator is called at all.
        EXPECT_EQ(s_largest_allocation, 0u);
    }
    // A map that was never given a file must be refused like an empty one.
    kmap_class closed;
    uint8_t* pixels = nullptr;
    TEX_image_info info {};
    EXPECT_FALSE(TEX_read_bmp(closed, pixels, fmt::rgb8, 0, false, info));
}

// ---- DDS ----

TEST(dds_reader, header_fields_and_formats)
{
    struct dds_case {
        const char* name;
        TEX_test_dds_options options;
        bool ok;
        fmt format;
        uint32_t has_mips;
    };
    // Builds the header of one case. The pixel flags replace the default ones, while the other
    // flags and caps are added to those the options start with, so a case names only the bits it
    // is about.
    auto with = [](const char* four_cc, uint32_t pixel_flags, uint32_t flags, uint32_t caps, uint32_t mips) {
        TEX_test_dds_options options;
        options.four_cc = four_cc;
        options.pixel_flags = pixel_flags;
        options.flags |= flags;
        options.caps |= caps;
        options.mip_count = mips;
        options.width = 8;
        options.height = 4;
        return options;
    };
    constexpr uint32_t four_cc = TEX_test_dds_pixel_four_cc;
    constexpr uint32_t rgb = TEX_test_dds_pixel_rgb;
    constexpr uint32_t alpha = TEX_test_dds_pixel_alpha;
    constexpr uint32_t mip_flag = TEX_test_dds_flag_mip_count;
    constexpr uint32_t mip_caps = TEX_test_dds_caps_mip_map;
    // has_mips needs three things at once: the count flag, the caps bit and a count above 0; the
    // three cases after the DXT5 one with mips each take one of them away. For the pixel layout
    // the RGB flag is looked at first, with the alpha flag choosing between bgr8 and bgra8, and
    // the four-character code counts only when its own flag is set.
    const dds_case cases[] = {
        { "DXT1", with("DXT1", four_cc, 0, 0, 0), true, fmt::rgb_bc1, 0 },
        { "DXT3", with("DXT3", four_cc, 0, 0, 0), true, fmt::rgba_bc2, 0 },
        { "DXT5 with mips", with("DXT5", four_cc, mip_flag, mip_caps, 4), true, fmt::rgba_bc3, 1 },
        { "mips without the caps bit", with("DXT5", four_cc, mip_flag, 0, 4), true, fmt::rgba_bc3, 0 },
        { "mips without the count flag", with("DXT5", four_cc, 0, mip_caps, 4), true, fmt::rgba_bc3, 0 },
        { "mip flags with a count of 0", with("DXT5", four_cc, mip_flag, mip_caps, 0), true, fmt::rgba_bc3, 0 },
        { "BGR", with("", rgb, 0, 0, 0), true, fmt::bgr8, 0 },
        { "BGRA", with("", rgb | alpha, 0, 0, 0), true, fmt::bgra8, 0 },
        { "RGB flag wins over a code", with("DXT1", four_cc | rgb | alpha, 0, 0, 0), true, fmt::bgra8, 0 },
        { "unknown code", with("ATI2", four_cc, 0, 0, 0), false, fmt::none, 0 },
        { "code without its flag", with("DXT1", 0, 0, 0, 0), false, fmt::none, 0 },
    };
    for (const dds_case& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes file_bytes = TEX_test_dds(c.options, bytes(64, 1));
        kmap_class file;
        file.from_memory(file_bytes.data(), file_bytes.size());
        const uint8_t* data = nullptr;
        TEX_image_info info {};
        int32_t mips = -1;
        ASSERT_EQ(TEX_read_dds(file, data, info, mips), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(info.format, c.format);
        EXPECT_EQ(info.width, 8);
        EXPECT_EQ(info.height, 4);
        EXPECT_EQ(info.row_padding, 0);
        EXPECT_EQ(info.has_mips, c.has_mips);
        // The count is passed on as the header states it, even where has_mips is 0: the case
        // without the caps bit still reports 4. A caller has to look at has_mips before relying on
        // the number.
        EXPECT_EQ(mips, static_cast<int32_t>(c.options.mip_count));
        // The data starts after the 4-byte magic and the 124-byte header. The pointer leads into
        // the file's own memory, so nothing is allocated, nothing may be freed, and it is valid
        // only as long as those bytes are.
        EXPECT_EQ(data, file_bytes.data() + 128);
    }
}

TEST(dds_reader, refuses_short_or_foreign_headers)
{
    const bytes good = TEX_test_dds({}, bytes(8, 0));
    bytes wrong_magic = good;
    wrong_magic[3] = 'X';
    TEX_test_dds_options zero_height;
    zero_height.height = 0;
    TEX_test_dds_options huge;
    // One above the largest signed 32-bit number. Stored in the signed width of the image info it
    // would turn negative, so it has to be refused first.
    huge.width = 0x80000000u;
    const bytes cases[] = {
        {},
        bytes(good.begin(), good.begin() + 127), // the header cut by one byte
        bytes(good.begin(), good.begin() + 4),
        wrong_magic,
        TEX_test_dds(zero_height, {}),
        TEX_test_dds(huge, {}),
    };
    int index = 0;
    for (const bytes& file_bytes : cases) {
        SCOPED_TRACE(index++);
        kmap_class file;
        file.from_memory(file_bytes.data(), file_bytes.size());
        const uint8_t* data = nullptr;
        TEX_image_info info {};
        int32_t mips = -1;
        EXPECT_FALSE(TEX_read_dds(file, data, info, mips));
        EXPECT_EQ(data, nullptr);
    }
    // The header alone is a file whose data the caller finds missing; the reader accepts it.
    kmap_class file;
    // The good file has 8 bytes of data after the header; the length of 128 leaves them out. This
    // is the shortest accepted file, one byte more than the refused one of 127.
    file.from_memory(good.data(), 128);
    const uint8_t* data = nullptr;
    TEX_image_info info {};
    int32_t mips = -1;
    EXPECT_TRUE(TEX_read_dds(file, data, info, mips));
}

// ---- JPEG ----

struct jpeg_result {
    bool ok = false;
    TEX_image_info info {};
    bytes pixels;
};

// The JPEG reader hands its buffer back twice, as the return value and through the reference. Both
// must agree, on success as well as on refusal, where both are null; only one of them is given an
// owner, or the block would be freed twice. Rows have no padding, so the size is width * height *
// 3 or 4.
jpeg_result read_jpeg(const bytes& file_bytes, bool rgb, int32_t max_dimension = TEX_max_image_dimension)
{
    kmap_class file;
    file.from_memory(file_bytes.data(), file_bytes.size());
    jpeg_result result;
    uint8_t* pixels = nullptr;
    uint8_t* returned = TEX_read_jpeg(pixels, file, rgb, result.info, max_dimension);
    owned_pixels owner(returned);
    EXPECT_EQ(returned, pixels);
    result.ok = returned != nullptr;
    if (result.ok) {
        result.pixels.assign(returned,
            returned
                + static_cast<size_t>(result.info.width) * static_cast<size_t>(result.info.height) * (rgb ? 3 : 4));
    }
    return result;
}

// 16 x 16: the top half red, the bottom half blue.
bytes red_over_blue(int components)
{
    // The grey version uses 200 and 40 instead of the extremes, so that neither clipping nor an
    // inverted picture can pass for the right result.
    bytes samples;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            if (components == 1) {
                samples.push_back(y < 8 ? 200 : 40);
            } else {
                samples.push_back(y < 8 ? 255 : 0);
                samples.push_back(0);
                samples.push_back(y < 8 ? 0 : 255);
            }
        }
    }
    return samples;
}

// JPEG is lossy, so colours are compared with some slack. 24 is wide enough for the coding error
// at quality 95 and far below the distance between the two halves, which is 160 in grey and 255 in
// colour.
bool near_value(int value, int want) { return std::abs(value - want) <= 24; }

TEST(jpeg_reader, decodes_bottom_up_in_both_layouts)
{
    struct jpeg_case {
        const char* name;
        int components;
        bool progressive;
        bool rgb;
        std::array<int, 3> bottom; // expected colour of the first row in memory
        std::array<int, 3> top;
    };
    const jpeg_case cases[] = {
        { "colour as rgba8", 3, false, false, { 0, 0, 255 }, { 255, 0, 0 } },
        { "colour as rgb8", 3, false, true, { 0, 0, 255 }, { 255, 0, 0 } },
        { "progressive colour", 3, true, false, { 0, 0, 255 }, { 255, 0, 0 } },
        { "grey replicated", 1, false, false, { 40, 40, 40 }, { 200, 200, 200 } },
    };
    for (const jpeg_case& c : cases) {
        SCOPED_TRACE(c.name);
        const jpeg_result result
            = read_jpeg(make_jpeg(16, 16, c.components, red_over_blue(c.components), c.progressive), c.rgb);
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(result.info.format, c.rgb ? fmt::rgb8 : fmt::rgba8);
        EXPECT_EQ(result.info.width, 16);
        EXPECT_EQ(result.info.height, 16);
        EXPECT_EQ(result.info.row_padding, 0);
        const size_t bpp = c.rgb ? 3 : 4;
        // Rows 0 and 15 lie farthest from the edge between the two halves, where the compression
        // smears the colours. Row 0 in memory is the bottom of the picture, so it must be blue; a
        // reader that forgot to turn the rows round would give red.
        for (int y : { 0, 15 }) {
            const std::array<int, 3>& want = y == 0 ? c.bottom : c.top;
            for (int x : { 0, 7, 15 }) {
                const uint8_t* pixel
                    = result.pixels.data() + (static_cast<size_t>(y) * 16 + static_cast<size_t>(x)) * bpp;
                for (int channel = 0; channel < 3; ++channel) {
                    EXPECT_TRUE(near_value(pixel[channel], want[static_cast<size_t>(channel)]))
                        << "y " << y << " x " << x << " channel " << channel << ": " << int(pixel[channel]);
                }
                if (!c.rgb) {
                    EXPECT_EQ(pixel[3], 255);
                }
            }
        }
    }
}

TEST(jpeg_reader, refusals_give_null)
{
    const bytes good = make_jpeg(16, 16, 3, red_over_blue(3));
    // Keeps the next line within the vector and makes sure that the 199 bytes are really a cut
    // file and not the whole one.
    ASSERT_GT(good.size(), 200u);
    bytes padded_199(good.begin(), good.begin() + 199);
    // 400 bytes, well above the length of the short case, so that this file has to be refused for
    // what it contains.
    bytes not_jpeg(400, 0x42);
    bytes bad_marker = good;
    bad_marker[1] = 0x00; // SOI gone
    struct refusal_case {
        const char* name;
        bytes file;
        int32_t max_dimension = TEX_max_image_dimension;
    };
    const refusal_case cases[] = {
        { "199 bytes", padded_199 },
        { "empty", {} },
        { "not a JPEG", not_jpeg },
        { "no start marker", bad_marker },
        { "larger than the caller's limit", good, 15 },
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(read_jpeg(c.file, false, c.max_dimension).ok);
    }
    // A small progressive file whose frame header claims 8000 x 8000: its coefficient buffers alone would take
    // some 370 MiB, and the picture 250 MB more.
    bytes huge_progressive = make_jpeg(16, 16, 3, red_over_blue(3), true);
    // FF C2 marks the frame header of a progressive JPEG. The predicate looks at the byte after
    // the current one through its address, so the search has to stop one byte before the end; that
    // end position also means that nothing was found.
    const auto frame = std::find_if(huge_progressive.begin(), huge_progressive.end() - 1,
        [&](const uint8_t& byte) { return byte == 0xFF && (&byte)[1] == 0xC2; });
    ASSERT_NE(frame, huge_progressive.end() - 1);
    const size_t at = static_cast<size_t>(frame - huge_progressive.begin());
    // After the two marker bytes come two bytes of length and one of sample precision, so the
    // height stands at offset 5 and the width at 7, high byte first. 8000 is 0x1F40 and is written
    // as 1F 40.
    for (size_t dimension : { at + 5, at + 7 }) {
        huge_progressive[dimension] = 8000 >> 8;
        huge_progressive[dimension + 1] = 8000 & 0xFF;
    }
    dirty_allocator allocator;
    EXPECT_FALSE(read_jpeg(huge_progressive, false).ok);
    // The picture alone would be 8000 * 8000 * 4 = 256 million bytes, so a limit of 64 MiB shows
    // that the refusal came before its buffer was made. Only requests that pass through the
    // program's allocator are counted.
    EXPECT_LT(s_largest_allocation, 64u << 20);

    // A file cut short decodes what it holds or is refused; either way the reader returns.
    const bytes cut(good.begin(), good.begin() + static_cast<long>(good.size() * 2 / 3));
    (void)read_jpeg(cut, false);
}

// ---- PNG writer ----

TEST(png_writer, round_trips_through_the_reader)
{
    test_folder folder;
    // 3 x 2, bottom row first, with two bytes of row padding.
    struct write_case {
        const char* name;
        fmt format;
        int channels;
        fmt read_as;
        bool swap; // written in BGR order: read back as RGB, the first and third bytes trade places
    };
    const write_case cases[] = {
        { "rgba8", fmt::rgba8, 4, fmt::rgba8, false },
        { "rgb8", fmt::rgb8, 3, fmt::rgb8, false },
        { "srgba8", fmt::srgba8, 4, fmt::rgba8, false },
        { "bgra8", fmt::bgra8, 4, fmt::rgba8, true },
        { "sbgr8", fmt::sbgr8, 3, fmt::rgb8, true },
        { "alpha8", fmt::alpha8, 1, fmt::alpha8, false },
    };
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t padding = 2;
        const size_t stride = static_cast<size_t>(3 * c.channels + padding);
        // The fill of 0xEE marks the padding. The pixel bytes run up to 28 at most, so a writer
        // that took the row length without the padding would let 0xEE into the picture.
        bytes source(stride * 2, 0xEE);
        bytes want;
        for (size_t row = 0; row < 2; ++row) {
            for (size_t i = 0; i < static_cast<size_t>(3 * c.channels); ++i)
                source[row * stride + i] = static_cast<uint8_t>(16 * row + i + 1);
        }
        for (size_t row = 0; row < 2; ++row) {
            for (size_t x = 0; x < 3; ++x) {
                const uint8_t* pixel = source.data() + row * stride + x * static_cast<size_t>(c.channels);
                for (int channel = 0; channel < c.channels; ++channel) {
                    // For the BGR formats the expected colour is read from the mirrored position:
                    // a bgra8 pixel stored as 1, 2, 3, 4 must come back as 3, 2, 1, 4. Alpha is
                    // channel 3 and is left out of the exchange.
                    int from = channel;
                    if (c.swap && channel < 3)
                        from = 2 - channel;
                    want.push_back(pixel[from]);
                }
            }
        }
        const TEX_image_info info { c.format, 3, 2, padding, 0 };
        const std::string path = folder / (std::string(c.name) + ".png");
        ASSERT_TRUE(TEX_write_png(path, info, source.data(), true));

        kmap_class file(path);
        uint8_t* pixels = nullptr;
        TEX_image_info read_info {};
        // Writer and reader both turn the rows round, so the picture comes back in the order of
        // the source and without its padding. The order inside the file is checked separately, in
        // the test that looks at the stored rows. The srgba8 case also shows that the bytes pass
        // through without a gamma conversion.
        ASSERT_TRUE(TEX_read_png(file, pixels, c.read_as, 0, false, 0, read_info, nullptr, true));
        owned_pixels owner(pixels);
        EXPECT_EQ(read_info.width, 3);
        EXPECT_EQ(read_info.height, 2);
        EXPECT_EQ(bytes(pixels, pixels + want.size()), want);
    }
}

// What libpng itself finds in a written file.
struct png_facts {
    bool srgb = false;
    double gamma = 0;
    std::string software;
    int color_type = -1;
    std::vector<bytes> rows; // as stored, top first
};

png_facts inspect_png(const std::string& path)
{
    png_facts facts;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return facts;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    // The identity transform keeps the rows as the file stores them, so the test sees the writer's
    // channel order and not one adjusted by libpng.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    int intent = 0;
    facts.srgb = png_get_sRGB(png, info, &intent) != 0;
    png_get_gAMA(png, info, &facts.gamma);
    png_textp text = nullptr;
    int count = 0;
    png_get_text(png, info, &text, &count);
    for (int i = 0; i < count; ++i) {
        if (std::string(text[i].key) == "Software")
            facts.software = text[i].text;
    }
    facts.color_type = png_get_color_type(png, info);
    png_bytepp rows = png_get_rows(png, info);
    for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y)
        facts.rows.emplace_back(rows[y], rows[y] + png_get_rowbytes(png, info));
    // This frees the rows and texts that libpng returned pointers to, so everything the caller
    // needs has been copied into the facts before.
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return facts;
}

TEST(png_writer, chunks_colour_types_and_row_order)
{
    test_folder folder;
    const bytes rgb = { 1, 2, 3, 4, 5, 6 }; // one pixel a row, bottom row first
    const TEX_image_info rgb_info { fmt::srgb8, 1, 2, 0, 0 };
    const std::string flipped = folder / "flipped.png";
    ASSERT_TRUE(TEX_write_png(flipped, rgb_info, rgb.data(), true));
    png_facts facts = inspect_png(flipped);
    EXPECT_TRUE(facts.srgb);
    // PNG stores gamma as a whole number of 1/100000, so 1 / 2.2 comes back as about 0.45455 and
    // has to be compared with a small tolerance.
    EXPECT_NEAR(facts.gamma, 1.0 / 2.2, 0.0001);
    EXPECT_EQ(facts.software, installer_banner());
    EXPECT_EQ(facts.color_type, PNG_COLOR_TYPE_RGB);
    // The buffer starts with the bottom row, so the second pixel in memory, 4, 5, 6, has to be the
    // first row in the file.
    EXPECT_EQ(facts.rows, (std::vector<bytes> { { 4, 5, 6 }, { 1, 2, 3 } }));

    const std::string kept = folder / "kept.png";
    // With one byte per pixel the picture uses only the first two bytes of the array. The flip is
    // off, so they must be stored in memory order, and a format without sRGB must not get the sRGB
    // chunk.
    ASSERT_TRUE(TEX_write_png(kept, { fmt::alpha8, 1, 2, 0, 0 }, rgb.data(), false));
    facts = inspect_png(kept);
    EXPECT_FALSE(facts.srgb);
    EXPECT_EQ(facts.color_type, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(facts.rows, (std::vector<bytes> { { 1 }, { 2 } }));
}

TEST(png_writer, refusals_leave_existing_files_alone)
{
    test_folder folder;
    // The refused writes aim at this file, apart from the one into the missing folder. It keeps
    // its contents only if the writer checks format, sizes and pixel pointer before it opens the
    // file, because opening for writing would empty it.
    folder.write("old.png", "old contents");
    const bytes pixels(64, 1);
    struct refusal_case {
        const char* name;
        std::string path;
        TEX_image_info info;
        const uint8_t* pixels;
        size_t want_alerts;
    };
    const refusal_case cases[] = {
        { "format it cannot write", folder / "old.png", { fmt::rgba_bc3, 4, 4, 0, 0 }, pixels.data(), 1 },
        { "float format", folder / "old.png", { fmt::rgba16f, 2, 2, 0, 0 }, pixels.data(), 1 },
        { "no pixels", folder / "old.png", { fmt::rgba8, 2, 2, 0, 0 }, nullptr, 0 },
        { "width 0", folder / "old.png", { fmt::rgba8, 0, 2, 0, 0 }, pixels.data(), 0 },
        { "negative padding", folder / "old.png", { fmt::rgba8, 2, 2, -1, 0 }, pixels.data(), 0 },
        { "missing folder", folder / "no/such/folder/x.png", { fmt::rgba8, 2, 2, 0, 0 }, pixels.data(), 0 },
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        alert_capture alerts;
        EXPECT_FALSE(TEX_write_png(c.path, c.info, c.pixels, true));
        EXPECT_EQ(alerts.alerts().size(), c.want_alerts);
        for (const captured_alert& alert : alerts.alerts()) {
            EXPECT_EQ(alert.title, "Illegal pixel format for png-write.");
            EXPECT_LE(alert.type, 3u);
        }
        EXPECT_EQ(folder.read("old.png"), "old contents");
    }
}

// ---- by content ----

TEST(image_file_reader, picks_the_reader_by_content)
{
    test_folder folder;
    TEX_test_write_file(folder / "a.bmp", TEX_test_bmp(1, 1, { 1, 2, 3 }));
    TEX_test_write_file(folder / "b.png", TEX_test_png8(1, 2, { 1, 2, 3, 4, 5, 6, 7, 8 }));
    // A PNG under a bitmap's name is still read by its content.
    TEX_test_write_file(folder / "c.bmp", TEX_test_png8(1, 1, { 9, 8, 7, 6 }));
    folder.write("d.png", "just some text, not a picture");
    // Only the first four of the signature's eight bytes. The start looks like a PNG, but the
    // reader must not accept it or read on past the end. The escape ends by itself, because P is
    // not a hexadecimal digit.
    folder.write("e.png", "\x89PNG");

    struct content_case {
        const char* name;
        bool ok;
        bytes want;
    };
    // The pictures are asked for as rgb8, so the fourth byte of each PNG pixel, 4 and 8 in b.png,
    // is missing from the expected result.
    const content_case cases[] = {
        { "a.bmp", true, { 1, 2, 3 } },
        { "b.png", true, { 5, 6, 7, 1, 2, 3 } }, // bottom row first
        { "c.bmp", true, { 9, 8, 7 } },
        { "d.png", false, {} },
        { "e.png", false, {} },
        { "missing.png", false, {} },
    };
    for (const content_case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t* pixels = nullptr;
        TEX_image_info info {};
        ASSERT_EQ(TEX_read_image_file(folder / c.name, pixels, fmt::rgb8, 0, 0, info), c.ok);
        owned_pixels owner(pixels);
        if (c.ok) {
            EXPECT_EQ(bytes(pixels, pixels + c.want.size()), c.want);
        } else {
            EXPECT_EQ(pixels, nullptr);
        }
    }
    uint8_t* pixels = nullptr;
    TEX_image_info info {};
    // A name with the resource prefix that leads to no picture is refused like a missing file,
    // without a buffer.
    EXPECT_FALSE(TEX_read_image_file("RESOURCE:no_such_picture.png", pixels, fmt::rgb8, 0, 0, info));
}

} // namespace
