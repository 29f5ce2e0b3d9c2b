// The PNG reader from any bytes: it either refuses the file or hands back a buffer of the promised size in a format
// it produces, with dimensions inside the limit it was given.
#include "core/TEX/TEX_readers.h"
#include "core/files/kmap.h"
#include "tools/testing/fuzz_target.h"

#include <cstdlib>

CORVIDA_FUZZ_TARGET(png)
{
    // The last byte picks the request; the limit keeps each run's buffer small.
    const uint8_t knobs = size > 0 ? data[size - 1] : 0;
    static constexpr gfx_render_surface_format formats[]
        = { gfx_render_surface_format::rgba8, gfx_render_surface_format::rgb8, gfx_render_surface_format::rg8,
              gfx_render_surface_format::alpha8, gfx_render_surface_format::r8, gfx_render_surface_format::bgra8 };
    const gfx_render_surface_format format = formats[knobs % 6];
    const int32_t alpha_mode = (knobs >> 3) % 3;
    const bool pow2 = (knobs >> 5) & 1;
    const bool flip = (knobs >> 6) & 1;
    const int32_t pad_to_width = (knobs >> 7) & 1 ? 100 : 0;
    constexpr int32_t limit = 1024;

    kmap_class file;
    file.from_memory(data, size);
    uint8_t* pixels = nullptr;
    TEX_image_info info {};
    int32_t normal_kind = -1;
    if (!TEX_read_png(file, pixels, format, pad_to_width, pow2, alpha_mode, info, &normal_kind, flip, 0, limit)) {
        if (pixels != nullptr)
            std::abort();
        return 0;
    }
    if (pixels == nullptr || info.width < 1 || info.height < 1 || info.width > limit || info.height > limit
        || info.row_padding < 0 || info.has_mips != 0 || normal_kind < 1 || normal_kind > 6)
        std::abort();
    // The reader produces these layouts only.
    using fmt = gfx_render_surface_format;
    if (info.format != fmt::alpha8 && info.format != fmt::r8 && info.format != fmt::rg8 && info.format != fmt::rgb8
        && info.format != fmt::rgba8)
        std::abort();
    const int32_t bytes_per_pixel = TEX_bytes_per_pixel(info.format);
    // Every byte the description covers lies in the buffer (the sanitizer checks the reads).
    const size_t stride = static_cast<size_t>(info.width) * static_cast<size_t>(bytes_per_pixel)
        + static_cast<size_t>(info.row_padding);
    unsigned sum = 0;
    for (size_t i = 0; i < stride * static_cast<size_t>(info.height); ++i)
        sum += pixels[i];
    std::free(pixels);
    return static_cast<int>(sum & 0);
}
