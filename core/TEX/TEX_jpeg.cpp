// The JPEG reader over libjpeg.
//
// libjpeg's default error handler ends the process; ours long-jumps back into the frame that called setjmp
// instead. That frame (texjpeg_decode_steps) and the record it works on (texjpeg_read_job) hold nothing with a
// destructor, so the jump skips no cleanup.
#include "core/TEX/TEX_readers.h"
#include "core/debug/debug_log.h"
#include "core/debug/low_memory.h"
#include "core/files/kmap.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

namespace {

// Smaller data is no picture worth decoding (a header alone is larger).
constexpr size_t texjpeg_minimum_size = 200;
// A progressive file may hold any number of scans, each a pass over the whole image; real encoders write a
// dozen. This bounds the work a hostile file can ask for.
constexpr int texjpeg_scan_limit = 1000;
// A progressive file keeps every coefficient of the picture in memory until its last scan: two bytes a sample, set
// to zero first. A few hundred bytes claiming a huge progressive picture would cost that much before the first
// scan, so such files are refused above this size (about 6000 x 6000 in colour). Baseline files need no such
// buffer.
constexpr uint64_t texjpeg_coefficient_memory_limit = 256u << 20;

struct texjpeg_error_context {
    jpeg_error_mgr manager; // first: libjpeg hands back this pointer
    jmp_buf jump;
};

[[noreturn]] void texjpeg_on_error_exit(j_common_ptr info)
{
    auto* context = reinterpret_cast<texjpeg_error_context*>(info->err);
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    debug_log_printf(2, "TEX", "JPEG error: %s", text);
    std::longjmp(context->jump, 1);
}

// Corrupt-data warnings of a picture that still decodes are of no use to anyone reading the log.
void texjpeg_on_output_message(j_common_ptr info)
{
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
}

void texjpeg_on_progress(j_common_ptr info)
{
    if (info->is_decompressor) {
        auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
        if (decompress->input_scan_number > texjpeg_scan_limit) {
            // Reported through libjpeg's own error path so that the decompressor is unwound as for any error.
            info->err->msg_code = JERR_NOTIMPL;
            (*info->err->error_exit)(info);
        }
    }
}

struct texjpeg_read_job {
    jpeg_decompress_struct decompress {};
    texjpeg_error_context error {};
    jpeg_progress_mgr progress {};
    bool created = false;
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool rgb = false;
    int32_t max_dimension = 0;
    uint8_t* pixels = nullptr; // from flagging_malloc; freed by the caller on failure
    int32_t width = 0;
    int32_t height = 0;
    bool refused = false; // logged here with its own text
};

bool texjpeg_decode_steps(texjpeg_read_job& job)
{
    if (setjmp(job.error.jump))
        return false;

    jpeg_decompress_struct& decompress = job.decompress;
    decompress.err = jpeg_std_error(&job.error.manager);
    job.error.manager.error_exit = texjpeg_on_error_exit;
    job.error.manager.output_message = texjpeg_on_output_message;
    jpeg_create_decompress(&decompress);
    job.created = true;
    job.progress.progress_monitor = texjpeg_on_progress;
    decompress.progress = &job.progress;
    jpeg_mem_src(&decompress, const_cast<unsigned char*>(job.data), static_cast<unsigned long>(job.size));
    if (jpeg_read_header(&decompress, TRUE) != JPEG_HEADER_OK)
        return false;
    if (decompress.image_width < 1 || decompress.image_height < 1
        || decompress.image_width > static_cast<JDIMENSION>(job.max_dimension)
        || decompress.image_height > static_cast<JDIMENSION>(job.max_dimension)) {
        debug_log_printf(3, "TEX", "JPEG file is %ux%u, outside 1..%d", static_cast<unsigned>(decompress.image_width),
            static_cast<unsigned>(decompress.image_height), job.max_dimension);
        job.refused = true;
        return false;
    }
    if (decompress.progressive_mode) {
        const uint64_t coefficient_bytes = static_cast<uint64_t>(decompress.image_width) * decompress.image_height
            * static_cast<uint64_t>(decompress.num_components) * 2;
        if (coefficient_bytes > texjpeg_coefficient_memory_limit) {
            debug_log_printf(3, "TEX", "JPEG file is a progressive %ux%u picture, too large to decode",
                static_cast<unsigned>(decompress.image_width), static_cast<unsigned>(decompress.image_height));
            job.refused = true;
            return false;
        }
    }
    jpeg_start_decompress(&decompress);

    const int components = decompress.output_components;
    if (components < 1 || components > 4 || decompress.output_width < 1 || decompress.output_height < 1
        || decompress.output_width > static_cast<JDIMENSION>(job.max_dimension)
        || decompress.output_height > static_cast<JDIMENSION>(job.max_dimension)) {
        debug_log_printf(3, "TEX", "JPEG file decodes to %ux%u with %d components, which is not supported",
            static_cast<unsigned>(decompress.output_width), static_cast<unsigned>(decompress.output_height),
            components);
        job.refused = true;
        return false;
    }
    job.width = static_cast<int32_t>(decompress.output_width);
    job.height = static_cast<int32_t>(decompress.output_height);
    const size_t bytes_per_pixel = job.rgb ? 3 : 4;
    const size_t stride = static_cast<size_t>(job.width) * bytes_per_pixel;
    const size_t buffer_size = stride * static_cast<size_t>(job.height);
    job.pixels = static_cast<uint8_t*>(flagging_malloc(buffer_size));
    if (job.pixels == nullptr) {
        debug_log_printf(3, "TEX", "JPEG file: no memory for %zu bytes", buffer_size);
        job.refused = true;
        return false;
    }
    // Rows a damaged file never delivers stay black rather than holding stale heap bytes.
    std::memset(job.pixels, 0, buffer_size);

    JSAMPARRAY scanline = (*decompress.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&decompress), JPOOL_IMAGE,
        decompress.output_width * static_cast<JDIMENSION>(components), 1);
    while (decompress.output_scanline < decompress.output_height) {
        const JDIMENSION from_top = decompress.output_scanline;
        if (jpeg_read_scanlines(&decompress, scanline, 1) == 0)
            break;
        uint8_t* target = job.pixels + static_cast<size_t>(job.height - 1 - static_cast<int32_t>(from_top)) * stride;
        const JSAMPLE* source = scanline[0];
        for (int32_t x = 0; x < job.width; ++x) {
            uint8_t* pixel = target + static_cast<size_t>(x) * bytes_per_pixel;
            if (components == 1) {
                pixel[0] = pixel[1] = pixel[2] = source[x];
            } else {
                const JSAMPLE* sample = source + static_cast<size_t>(x) * static_cast<size_t>(components);
                pixel[0] = sample[0];
                pixel[1] = components > 1 ? sample[1] : sample[0];
                pixel[2] = components > 2 ? sample[2] : sample[0];
            }
            if (!job.rgb)
                pixel[3] = 255;
        }
    }
    // Finishing a decompression that stopped early is itself an error in libjpeg; what was read is kept.
    if (decompress.output_scanline == decompress.output_height)
        jpeg_finish_decompress(&decompress);
    else
        jpeg_abort_decompress(&decompress);
    return true;
}

} // namespace

uint8_t* TEX_read_jpeg(uint8_t*& pixels, kmap_class& file, bool rgb, TEX_image_info& info, int32_t max_dimension)
{
    if (!file.is_open() || file.size() < texjpeg_minimum_size)
        return nullptr;
    texjpeg_read_job job;
    job.data = reinterpret_cast<const uint8_t*>(file.begin());
    job.size = file.size();
    job.rgb = rgb;
    job.max_dimension
        = max_dimension < 1 || max_dimension > TEX_max_image_dimension ? TEX_max_image_dimension : max_dimension;
    bool ok = false;
    try {
        ok = texjpeg_decode_steps(job);
    } catch (...) {
        ok = false;
    }
    if (job.created)
        jpeg_destroy_decompress(&job.decompress);
    if (!ok) {
        std::free(job.pixels);
        if (!job.refused)
            debug_log_printf(3, "TEX", "JPEG file error: %s", file.path().empty() ? "(memory)" : file.path().c_str());
        return nullptr;
    }
    info.format = rgb ? gfx_render_surface_format::rgb8 : gfx_render_surface_format::rgba8;
    info.width = job.width;
    info.height = job.height;
    info.row_padding = 0;
    info.has_mips = 0;
    pixels = job.pixels;
    return job.pixels;
}
