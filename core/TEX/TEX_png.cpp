// The PNG reader and writer over libpng, and the reader picked by content.
//
// libpng reports errors by calling our error function, which must not return: it long-jumps back into the frame
// that called setjmp. Everything that frame touches after setjmp therefore lives in a record owned by the caller
// (texpng_read_job, texpng_write_job) and every C++ object with a destructor stays outside the jumping frames.
#include "core/TEX/TEX_readers.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/debug/low_memory.h"
#include "core/files/file_ops.h"
#include "core/files/kmap.h"
#include "core/files/paths.h"
#include "core/types/product_info.h"

#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <png.h>
#include <vector>

namespace {

// The largest chunk libpng may buffer (text, ICC profiles, unknown chunks): far above any picture's metadata,
// far below what a hostile file could make it allocate otherwise.
constexpr png_alloc_size_t texpng_chunk_limit = 8u << 20;
// The number of ancillary chunks libpng keeps (text, sPLT, unknown) before it ignores further ones.
constexpr png_uint_32 texpng_chunk_cache_limit = 256;

const char* texpng_name_or_memory(const std::string& path) { return path.empty() ? "(memory)" : path.c_str(); }

// What the error, warning and read callbacks see. Plain data: it crosses the long jump.
struct texpng_io_context {
    const char* name = "";
    const uint8_t* cursor = nullptr;
    const uint8_t* end = nullptr;
    std::vector<uint8_t>* output = nullptr; // the writer's bytes
    bool output_failed = false;
};

[[noreturn]] void texpng_on_error(png_structp png, png_const_charp message)
{
    const auto* context = static_cast<const texpng_io_context*>(png_get_error_ptr(png));
    debug_log_printf(3, "TEX", "PNG error loading %s: %s", context->name, message);
    png_longjmp(png, 1);
}

void texpng_on_warning(png_structp png, png_const_charp message)
{
    // Colour profiles that libpng finds odd are common in files from image editors and change nothing here.
    if (std::strncmp(message, "iCCP: ", 6) == 0)
        return;
    const auto* context = static_cast<const texpng_io_context*>(png_get_error_ptr(png));
    debug_log_printf(2, "TEX", "PNG warning loading %s: %s", context->name, message);
}

png_voidp texpng_on_malloc(png_structp, png_alloc_size_t size) { return flagging_malloc(size); }
void texpng_on_free(png_structp, png_voidp block) { std::free(block); }

void texpng_on_read(png_structp png, png_bytep out, size_t length)
{
    auto* context = static_cast<texpng_io_context*>(png_get_io_ptr(png));
    if (static_cast<size_t>(context->end - context->cursor) < length)
        png_error(png, "PNG Read Error, overran end of buffer!");
    std::memcpy(out, context->cursor, length);
    context->cursor += length;
}

void texpng_on_write(png_structp png, png_bytep data, size_t length)
{
    auto* context = static_cast<texpng_io_context*>(png_get_io_ptr(png));
    try {
        context->output->insert(context->output->end(), data, data + length);
    } catch (...) {
        context->output_failed = true;
        png_error(png, "out of memory for the encoded file");
    }
}

void texpng_on_flush(png_structp) { }

// libpng allocates (and clears) a buffer of the length an ancillary chunk claims before it reads the chunk, so a
// file of a few hundred bytes could make it take gigabytes. The chunks libpng reads before the image data must lie
// inside the file; beyond that point it reads only image data, a little at a time. False, naming the chunk, when one
// claims more bytes than remain.
bool texpng_chunks_fit(const uint8_t* cursor, const uint8_t* end, const char* name)
{
    while (end - cursor >= 8) {
        const uint32_t length = static_cast<uint32_t>(cursor[0]) << 24 | static_cast<uint32_t>(cursor[1]) << 16
            | static_cast<uint32_t>(cursor[2]) << 8 | static_cast<uint32_t>(cursor[3]);
        const uint8_t* type = cursor + 4;
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0)
            return true;
        if (static_cast<uint64_t>(length) + 12 > static_cast<uint64_t>(end - cursor)) {
            debug_log_printf(3, "TEX", "PNG file error: %s: chunk %.4s claims %u bytes beyond the end of the file",
                name, reinterpret_cast<const char*>(type), length);
            return false;
        }
        cursor += static_cast<size_t>(length) + 12;
    }
    return true;
}

bool texpng_is_grey_family(gfx_render_surface_format format)
{
    return format == gfx_render_surface_format::alpha8 || format == gfx_render_surface_format::r8;
}

// The bytes per pixel the PNG reader decodes into for a requested format; rg8 is decoded as RGB and packed
// afterwards. 0 for formats the reader does not produce.
int32_t texpng_decode_bytes_per_pixel(gfx_render_surface_format format)
{
    switch (format) {
    case gfx_render_surface_format::alpha8:
    case gfx_render_surface_format::r8:
        return 1;
    case gfx_render_surface_format::rg8:
    case gfx_render_surface_format::rgb8:
        return 3;
    case gfx_render_surface_format::rgba8:
        return 4;
    default:
        return 0;
    }
}

// Everything the reader's long-jumping frame needs, owned by the caller's frame.
struct texpng_read_job {
    texpng_io_context io;
    png_structp png = nullptr;
    png_infop png_info = nullptr;
    png_bytepp rows = nullptr; // from flagging_malloc
    uint8_t* allocated = nullptr; // the buffer the reader allocated, freed on failure
    // Inputs.
    uint8_t* caller_buffer = nullptr;
    size_t caller_capacity = 0;
    gfx_render_surface_format format = gfx_render_surface_format::none;
    int32_t pad_to_width = 0;
    bool pow2 = false;
    int32_t alpha_mode = 0;
    bool want_normal_kind = false;
    bool flip = false;
    int32_t max_dimension = 0;
    // Outputs.
    TEX_image_info info {};
    int32_t normal_kind = TEX_normal_kind_default;
    uint8_t* pixels = nullptr;
    bool quiet_failure = false; // already logged with its own text
};

// Clears the bytes of a padded buffer that no pixel of the image covers: the row padding of the image rows and
// every row below them.
void texpng_clear_padding(uint8_t* buffer, size_t row_bytes, size_t stride, int32_t image_rows, int32_t buffer_rows)
{
    if (stride > row_bytes) {
        for (int32_t row = 0; row < image_rows; ++row)
            std::memset(buffer + static_cast<size_t>(row) * stride + row_bytes, 0, stride - row_bytes);
    }
    if (buffer_rows > image_rows)
        std::memset(buffer + static_cast<size_t>(image_rows) * stride, 0,
            static_cast<size_t>(buffer_rows - image_rows) * stride);
}

bool texpng_key_is_comment(const char* key)
{
    static constexpr char comment[] = "comment";
    for (size_t i = 0; i < sizeof(comment); ++i) {
        const char c = key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] - 'A' + 'a') : key[i];
        if (c != comment[i])
            return false;
    }
    return true;
}

int32_t texpng_normal_kind_from_text(png_structp png, png_infop png_info)
{
    png_textp text = nullptr;
    int count = 0;
    png_get_text(png, png_info, &text, &count);
    for (int i = 0; i < count; ++i) {
        if (text[i].text == nullptr || text[i].text[0] == 0 || text[i].key == nullptr)
            continue;
        if (!texpng_key_is_comment(text[i].key))
            continue;
        if (std::strstr(text[i].text, "NORMAL_SEPARATE_ALPHA"))
            return TEX_normal_kind_separate_alpha;
        if (std::strstr(text[i].text, "NORMAL_HIGH_PRECISION"))
            return TEX_normal_kind_high_precision;
        if (std::strstr(text[i].text, "NORMAL_METALNESS"))
            return TEX_normal_kind_metalness;
        break;
    }
    return TEX_normal_kind_default;
}

// The libpng part of the reader. Returns false after a libpng error (logged by texpng_on_error) or a refusal
// (logged here). Holds no object with a destructor: libpng may jump out of any call below.
bool texpng_read_steps(texpng_read_job& job)
{
    if (setjmp(png_jmpbuf(job.png)))
        return false;

    png_structp png = job.png;
    png_infop png_info = job.png_info;
    png_set_read_fn(png, &job.io, texpng_on_read);
    png_set_user_limits(png, static_cast<png_uint_32>(job.max_dimension), static_cast<png_uint_32>(job.max_dimension));
    png_set_chunk_malloc_max(png, texpng_chunk_limit);
    png_set_chunk_cache_max(png, texpng_chunk_cache_limit);
    png_set_sig_bytes(png, 8);
    png_read_info(png, png_info);

    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bit_depth = 0;
    int color_type = 0;
    int interlace = 0;
    png_get_IHDR(png, png_info, &width, &height, &bit_depth, &color_type, &interlace, nullptr, nullptr);
    // libpng's user limits refuse these already; the reader's promise should not hang on a library setting.
    if (width < 1 || height < 1 || width > static_cast<png_uint_32>(job.max_dimension)
        || height > static_cast<png_uint_32>(job.max_dimension)) {
        debug_log_printf(
            3, "TEX", "PNG file error: %s is %ux%u, outside 1..%d", job.io.name, width, height, job.max_dimension);
        job.quiet_failure = true;
        return false;
    }
    if (interlace != PNG_INTERLACE_NONE)
        png_set_interlace_handling(png);

    const bool has_trns = png_get_valid(png, png_info, PNG_INFO_tRNS) != 0;
    if ((color_type == PNG_COLOR_TYPE_PALETTE && bit_depth <= 8) || (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8)
        || has_trns)
        png_set_expand(png);
    if (bit_depth == 16)
        png_set_strip_16(png);
    if (bit_depth < 8)
        png_set_packing(png);

    const bool has_alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0 || has_trns;
    const bool is_grey = (color_type & PNG_COLOR_MASK_COLOR) == 0;
    gfx_render_surface_format format = job.format;
    if (job.alpha_mode == TEX_png_alpha_match_mode) {
        if (has_alpha && format == gfx_render_surface_format::rgb8)
            format = gfx_render_surface_format::rgba8;
        else if (!has_alpha && format == gfx_render_surface_format::rgba8)
            format = gfx_render_surface_format::rgb8;
    } else if (job.alpha_mode == TEX_png_alpha_auto_mode) {
        if (has_alpha)
            format = gfx_render_surface_format::rgba8;
        else
            format = is_grey ? gfx_render_surface_format::alpha8 : gfx_render_surface_format::rgb8;
    }

    const int32_t bytes_per_pixel = texpng_decode_bytes_per_pixel(format);
    if (bytes_per_pixel == 0) {
        debug_log_printf(3, "TEX", "Illegal bits per pixel requested for file %s", job.io.name);
        job.quiet_failure = true;
        return false;
    }

    if (format == gfx_render_surface_format::rgba8 && !has_alpha)
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    else if (format != gfx_render_surface_format::rgba8 && has_alpha)
        png_set_strip_alpha(png);
    if (texpng_is_grey_family(format)) {
        if (!is_grey)
            png_set_rgb_to_gray_fixed(png, 1, -1, -1);
    } else if (is_grey) {
        png_set_gray_to_rgb(png);
    }

    if (format != gfx_render_surface_format::alpha8) {
        double gamma = 0.0;
        if (png_get_gAMA(png, png_info, &gamma) && std::fabs(gamma - 0.45454545) > 0.001)
            debug_log_printf(2, "TEX", "BAD GAMMA: %s\n", job.io.name);
    }
    if (job.want_normal_kind) {
        job.normal_kind = format == gfx_render_surface_format::alpha8 ? TEX_normal_kind_alpha
                                                                      : texpng_normal_kind_from_text(png, png_info);
    }

    png_read_update_info(png, png_info);
    const size_t row_bytes = static_cast<size_t>(width) * static_cast<size_t>(bytes_per_pixel);
    // Every transformation above lands on whole bytes per pixel; a mismatch would mean libpng writes rows of
    // another length than the buffer holds.
    if (png_get_rowbytes(png, png_info) != row_bytes) {
        debug_log_printf(3, "TEX", "PNG file error: %s decodes to rows of %zu bytes, not %zu", job.io.name,
            static_cast<size_t>(png_get_rowbytes(png, png_info)), row_bytes);
        job.quiet_failure = true;
        return false;
    }

    const int32_t image_width = static_cast<int32_t>(width);
    const int32_t image_height = static_cast<int32_t>(height);
    const int32_t padded_width
        = job.pow2 ? TEX_next_power_of_two(image_width) : (job.pad_to_width > 0 ? job.pad_to_width : image_width);
    const int32_t buffer_rows = job.pow2 ? TEX_next_power_of_two(image_height) : image_height;
    const size_t buffer_size
        = TEX_reader_buffer_size(image_width, image_height, bytes_per_pixel, job.pow2 ? 0 : job.pad_to_width, job.pow2);
    if (buffer_size == 0) {
        debug_log_printf(3, "TEX", "PNG file error: %s: %dx%d cannot be padded to %d pixels", job.io.name, image_width,
            image_height, job.pad_to_width);
        job.quiet_failure = true;
        return false;
    }
    uint8_t* buffer = job.caller_buffer;
    if (buffer == nullptr) {
        job.allocated = static_cast<uint8_t*>(flagging_malloc(buffer_size));
        if (job.allocated == nullptr) {
            debug_log_printf(3, "TEX", "PNG file error: %s: no memory for %zu bytes", job.io.name, buffer_size);
            job.quiet_failure = true;
            return false;
        }
        buffer = job.allocated;
    } else if (job.caller_capacity < buffer_size) {
        debug_log_printf(3, "TEX", "PNG file error: %s needs %zu bytes, the buffer holds %zu", job.io.name, buffer_size,
            job.caller_capacity);
        job.quiet_failure = true;
        return false;
    }

    const size_t stride = static_cast<size_t>(padded_width) * static_cast<size_t>(bytes_per_pixel);
    texpng_clear_padding(buffer, row_bytes, stride, image_height, buffer_rows);

    job.rows = static_cast<png_bytepp>(flagging_malloc(sizeof(png_bytep) * static_cast<size_t>(image_height)));
    if (job.rows == nullptr) {
        debug_log_printf(3, "TEX", "PNG file error: %s: no memory for the row table", job.io.name);
        job.quiet_failure = true;
        return false;
    }
    for (int32_t i = 0; i < image_height; ++i) {
        const int32_t row = job.flip ? image_height - 1 - i : i;
        job.rows[i] = buffer + static_cast<size_t>(row) * stride;
    }
    png_read_image(png, job.rows);

    int32_t row_padding = static_cast<int32_t>(stride - row_bytes);
    if (format == gfx_render_surface_format::rg8) {
        // Decoded as RGB; keep the first two bytes of each pixel, row by row, in place. The packed rows are
        // shorter, so every write lands on bytes already read.
        const size_t packed_stride = static_cast<size_t>(padded_width) * 2;
        for (int32_t row = 0; row < image_height; ++row) {
            const uint8_t* source = buffer + static_cast<size_t>(row) * stride;
            uint8_t* target = buffer + static_cast<size_t>(row) * packed_stride;
            for (int32_t x = 0; x < image_width; ++x) {
                target[2 * x] = source[3 * x];
                target[2 * x + 1] = source[3 * x + 1];
            }
            std::memset(
                target + 2 * static_cast<size_t>(image_width), 0, packed_stride - 2 * static_cast<size_t>(image_width));
        }
        const size_t packed_end = static_cast<size_t>(image_height) * packed_stride;
        std::memset(buffer + packed_end, 0, buffer_size - packed_end);
        row_padding = static_cast<int32_t>(packed_stride - 2 * static_cast<size_t>(image_width));
    }

    job.info.format = format;
    job.info.width = image_width;
    job.info.height = image_height;
    job.info.row_padding = row_padding;
    job.info.has_mips = 0;
    job.pixels = buffer;
    return true;
}

// Everything the writer's long-jumping frame needs, owned by the caller's frame.
struct texpng_write_job {
    texpng_io_context io;
    png_structp png = nullptr;
    png_infop png_info = nullptr;
    png_bytepp rows = nullptr; // from flagging_malloc
    const TEX_image_info* info = nullptr;
    const uint8_t* pixels = nullptr;
    int channels = 0;
    bool bgr = false;
    bool srgb = false;
    bool flip = false;
    size_t stride = 0;
    const char* software = "";
};

bool texpng_write_steps(texpng_write_job& job)
{
    if (setjmp(png_jmpbuf(job.png)))
        return false;

    png_structp png = job.png;
    png_infop png_info = job.png_info;
    png_set_write_fn(png, &job.io, texpng_on_write, texpng_on_flush);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 9);
    png_set_compression_mem_level(png, 8);
    png_set_compression_strategy(png, 0);
    png_set_compression_window_bits(png, 15);
    png_set_compression_method(png, 8);
    png_set_compression_buffer_size(png, 8192);

    const int color_type
        = job.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : (job.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY);
    png_set_IHDR(png, png_info, static_cast<png_uint_32>(job.info->width), static_cast<png_uint_32>(job.info->height),
        8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_set_gAMA(png, png_info, 1.0 / 2.2);
    if (job.srgb)
        png_set_sRGB(png, png_info, PNG_sRGB_INTENT_PERCEPTUAL);

    png_text text {};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<png_charp>("Software");
    text.text = const_cast<png_charp>(job.software);
    text.text_length = std::strlen(job.software);
    png_set_text(png, png_info, &text, 1);

    png_write_info(png, png_info);
    if (job.bgr)
        png_set_bgr(png);

    const int32_t height = job.info->height;
    for (int32_t i = 0; i < height; ++i) {
        const int32_t row = job.flip ? height - 1 - i : i;
        job.rows[i] = const_cast<png_bytep>(job.pixels + static_cast<size_t>(row) * job.stride);
    }
    png_write_image(png, job.rows);
    png_write_end(png, png_info);
    return true;
}

} // namespace

size_t TEX_reader_buffer_size(int32_t width, int32_t height, int32_t bytes_per_pixel, int32_t pad_to_width, bool pow2)
{
    if (width < 1 || height < 1 || bytes_per_pixel < 1)
        return 0;
    int32_t padded_width = width;
    if (pow2)
        padded_width = TEX_next_power_of_two(width);
    else if (pad_to_width != 0)
        padded_width = pad_to_width;
    if (padded_width < width)
        return 0;
    const int32_t rows = pow2 ? TEX_next_power_of_two(height) : height;
    const uint64_t size
        = static_cast<uint64_t>(padded_width) * static_cast<uint64_t>(bytes_per_pixel) * static_cast<uint64_t>(rows);
    if (size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return 0;
    return static_cast<size_t>(size);
}

bool TEX_read_png(kmap_class& file, uint8_t*& pixels, TEX_pixel_format format, int32_t pad_to_width, bool pow2,
    int32_t alpha_mode, TEX_image_info& info, int32_t* normal_kind, bool flip, size_t pixels_capacity,
    int32_t max_dimension)
{
    if (!file.is_open() || file.size() < 8)
        return false;
    const std::string& path = file.path();
    const auto* begin = reinterpret_cast<const uint8_t*>(file.begin());
    if (std::memcmp(begin, TEX_png_signature, 8) != 0) {
        debug_log_printf(3, "TEX", "PNG file error: %s is not a PNG file", texpng_name_or_memory(path));
        return false;
    }

    if (!texpng_chunks_fit(begin + 8, begin + file.size(), texpng_name_or_memory(path)))
        return false;

    texpng_read_job job;
    job.io.name = texpng_name_or_memory(path);
    job.io.cursor = begin + 8;
    job.io.end = begin + file.size();
    job.caller_buffer = pixels;
    job.caller_capacity = pixels_capacity;
    job.format = format;
    job.pad_to_width = pad_to_width;
    job.pow2 = pow2;
    job.alpha_mode = alpha_mode;
    job.want_normal_kind = normal_kind != nullptr;
    job.flip = flip;
    job.max_dimension
        = max_dimension < 1 || max_dimension > TEX_max_image_dimension ? TEX_max_image_dimension : max_dimension;

    job.png = png_create_read_struct_2(
        PNG_LIBPNG_VER_STRING, &job.io, texpng_on_error, texpng_on_warning, nullptr, texpng_on_malloc, texpng_on_free);
    if (job.png == nullptr) {
        debug_log_printf(3, "TEX", "Cannot create PNG struct: %s", job.io.name);
        return false;
    }
    job.png_info = png_create_info_struct(job.png);
    if (job.png_info == nullptr) {
        debug_log_printf(3, "TEX", "Cannot create PNG info struct: %s", job.io.name);
        png_destroy_read_struct(&job.png, nullptr, nullptr);
        return false;
    }

    const bool ok = texpng_read_steps(job);
    png_destroy_read_struct(&job.png, &job.png_info, nullptr);
    std::free(job.rows);
    if (!ok) {
        std::free(job.allocated);
        if (!job.quiet_failure)
            debug_log_printf(3, "TEX", "PNG file error: %s", job.io.name);
        return false;
    }
    pixels = job.pixels;
    info = job.info;
    if (normal_kind != nullptr)
        *normal_kind = job.normal_kind;
    return true;
}

bool TEX_read_image_file(const std::string& path, uint8_t*& pixels, TEX_pixel_format format, int32_t pad_to_width,
    int32_t alpha_mode, TEX_image_info& info)
{
    kmap_class file;
    if (file.open(path) == nullptr || file.size() < 8)
        return false;
    bool ok = false;
    if (file.begin()[0] == 'B' && file.begin()[1] == 'M')
        ok = TEX_read_bmp(file, pixels, format, pad_to_width, false, info);
    if (!ok && std::memcmp(file.begin(), TEX_png_signature, 8) == 0)
        ok = TEX_read_png(file, pixels, format, pad_to_width, false, alpha_mode, info, nullptr, true);
    file.close();
    return ok;
}

bool TEX_write_png(const std::string& path, const TEX_image_info& info, const uint8_t* pixels, bool flip)
{
    texpng_write_job job;
    switch (info.format) {
    case gfx_render_surface_format::rgb8:
        job.channels = 3;
        break;
    case gfx_render_surface_format::rgba8:
        job.channels = 4;
        break;
    case gfx_render_surface_format::srgb8:
        job.channels = 3;
        job.srgb = true;
        break;
    case gfx_render_surface_format::srgba8:
        job.channels = 4;
        job.srgb = true;
        break;
    case gfx_render_surface_format::alpha8:
    case gfx_render_surface_format::r8:
        job.channels = 1;
        break;
    case gfx_render_surface_format::bgr8:
        job.channels = 3;
        job.bgr = true;
        break;
    case gfx_render_surface_format::bgra8:
        job.channels = 4;
        job.bgr = true;
        break;
    case gfx_render_surface_format::sbgr8:
        job.channels = 3;
        job.bgr = true;
        job.srgb = true;
        break;
    case gfx_render_surface_format::sbgra8:
        job.channels = 4;
        job.bgr = true;
        job.srgb = true;
        break;
    default:
        // A screenshot of a surface in a format we cannot write loses that one picture; it is no reason to end
        // the program.
        debug_log_printf(
            3, "TEX", "Illegal pixel format %u for png-write of %s", static_cast<unsigned>(info.format), path.c_str());
        VEZARI_alert("Illegal pixel format for png-write.", path, "", "", alert_notice_2, __FILE__, __LINE__);
        return false;
    }
    // PNG holds at most 2^31 - 1 pixels a side; the row table and the stride below are computed in size_t.
    if (pixels == nullptr || info.width < 1 || info.height < 1 || info.row_padding < 0) {
        debug_log_printf(3, "TEX", "PNG write of %s refused: %dx%d, row padding %d%s", path.c_str(), info.width,
            info.height, info.row_padding, pixels == nullptr ? ", no pixels" : "");
        return false;
    }

    std::string full_path = path;
    make_full_path(full_path);
    std::string software = installer_banner();
    if (software.size() > 255)
        software.resize(255);

    std::vector<uint8_t> encoded;
    job.io.name = full_path.c_str();
    job.io.output = &encoded;
    job.info = &info;
    job.pixels = pixels;
    job.flip = flip;
    job.stride
        = static_cast<size_t>(info.row_padding) + static_cast<size_t>(job.channels) * static_cast<size_t>(info.width);
    job.software = software.c_str();
    job.rows = static_cast<png_bytepp>(flagging_malloc(sizeof(png_bytep) * static_cast<size_t>(info.height)));
    if (job.rows == nullptr) {
        debug_log_printf(3, "TEX", "PNG write of %s: no memory for the row table", full_path.c_str());
        return false;
    }

    job.png = png_create_write_struct_2(
        PNG_LIBPNG_VER_STRING, &job.io, texpng_on_error, texpng_on_warning, nullptr, texpng_on_malloc, texpng_on_free);
    if (job.png != nullptr)
        job.png_info = png_create_info_struct(job.png);
    bool ok = false;
    if (job.png == nullptr || job.png_info == nullptr)
        debug_log_printf(3, "TEX", "Cannot create PNG write struct: %s", full_path.c_str());
    else
        ok = texpng_write_steps(job);
    png_destroy_write_struct(&job.png, &job.png_info);
    std::free(job.rows);
    if (!ok)
        return false;

    const err_code_t error = FILE_write_whole_file(full_path, encoded);
    if (error.failed()) {
        debug_log_printf(
            3, "TEX", "Cannot write PNG file %s (error 0x%08X)", full_path.c_str(), static_cast<unsigned>(error.code));
        return false;
    }
    return true;
}
