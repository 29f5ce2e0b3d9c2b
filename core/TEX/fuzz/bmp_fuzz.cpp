// The bitmap reader from any bytes: it refuses, or hands back a buffer of the size its description promises,
// never reading outside the file.
#include "core/TEX/TEX_readers.h"
#include "core/files/kmap.h"
#include "tools/testing/fuzz_target.h"

#include <cstdlib>

// On acceptance the buffer belongs to this target, which frees it with std::free; on a refusal
// there must be none to free.
CORVIDA_FUZZ_TARGET(bmp)
{
    // The last byte picks the request and still belongs to the file being read. 13 asks for rgba8
    // (13 % 3 = 1) with bits 2 and 3 set: powers of two and a pad width of 64.
    const uint8_t knobs = size > 0 ? data[size - 1] : 0;
    static constexpr gfx_render_surface_format formats[]
        = { gfx_render_surface_format::rgb8, gfx_render_surface_format::rgba8, gfx_render_surface_format::alpha8 };
    const gfx_render_surface_format format = formats[knobs % 3];
    const bool pow2 = (knobs >> 2) & 1;
    const int32_t pad_to_width = (knobs >> 3) & 1 ? 64 : 0;
    constexpr int32_t limit = 1024;

    kmap_class file;
    file.from_memory(data, size);
    uint8_t* pixels = nullptr;
    TEX_image_info info {};
    if (!TEX_read_bmp(file, pixels, format, pad_to_width, pow2, info, 0, limit)) {
        if (pixels != nullptr)
            std::abort();
        return 0;
    }
    if (pixels == nullptr || info.format != format || info.width < 1 || info.height < 1 || info.width > limit
        || info.height > limit || info.row_padding < 0)
        std::abort();
    // The size is computed with a pad width of 0 whenever powers of two were asked for.
    const size_t bytes
        = TEX_reader_buffer_size(info.width, info.height, TEX_bytes_per_pixel(format), pow2 ? 0 : pad_to_width, pow2);
    if (bytes == 0)
        std::abort();
    unsigned sum = 0;
    // Reading up to the computed size makes the sanitizer report a shorter buffer.
    for (size_t i = 0; i < bytes; ++i)
        sum += pixels[i];
    std::free(pixels);
    return static_cast<int>(sum & 0);
}
