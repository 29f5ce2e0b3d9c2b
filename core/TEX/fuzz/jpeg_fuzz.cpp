// The JPEG reader from any bytes: null, or a bottom-up buffer of width x height pixels in the format asked for.
#include "core/TEX/TEX_readers.h"
#include "core/files/kmap.h"
#include "tools/testing/fuzz_target.h"

#include <cstdlib>

CORVIDA_FUZZ_TARGET(jpeg)
{
    // The lowest bit of the last byte picks RGB; an empty input asks for RGBA.
    const bool rgb = size > 0 && (data[size - 1] & 1) != 0;
    constexpr int32_t limit = 1024;
    kmap_class file;
    file.from_memory(data, size);
    uint8_t* pixels = nullptr;
    TEX_image_info info {};
    uint8_t* result = TEX_read_jpeg(pixels, file, rgb, info, limit);
    if (result == nullptr) {
        // A null result must leave the pointer null too, because this path frees nothing.
        if (pixels != nullptr)
            std::abort();
        return 0;
    }
    if (result != pixels || info.width < 1 || info.height < 1 || info.width > limit || info.height > limit
        || info.row_padding != 0
        || info.format != (rgb ? gfx_render_surface_format::rgb8 : gfx_render_surface_format::rgba8))
        std::abort();
    // Widened before multiplying, and both factors are already known to lie in 1 … 1024.
    const size_t size_bytes = static_cast<size_t>(info.width) * static_cast<size_t>(info.height) * (rgb ? 3 : 4);
    unsigned sum = 0;
    for (size_t i = 0; i < size_bytes; ++i)
        sum += pixels[i];
    // JPEG stores no alpha, so the first pixel must come out opaque; byte 3 exists because both
    // dimensions are at least 1.
    if (!rgb && pixels[3] != 255)
        std::abort();
    std::free(pixels);
    return static_cast<int>(sum & 0);
}
