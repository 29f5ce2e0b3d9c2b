// The DDS header reader from any bytes: it refuses, or describes an image of a known format whose data pointer
// lies right behind the header inside the file.
#include "core/TEX/TEX_readers.h"
#include "core/files/kmap.h"
#include "tools/testing/fuzz_target.h"

#include <cstdlib>

CORVIDA_FUZZ_TARGET(dds)
{
    kmap_class file;
    file.from_memory(data, size);
    const uint8_t* level = nullptr;
    TEX_image_info info {};
    int32_t mip_count = -1;
    if (!TEX_read_dds(file, level, info, mip_count))
        return 0;
    if (size < TEX_dds_header_size || level != data + TEX_dds_header_size || info.width < 1 || info.height < 1
        || info.width > TEX_max_dds_dimension || info.height > TEX_max_dds_dimension || mip_count < 0
        || info.row_padding != 0 || (info.has_mips != 0 && mip_count == 0))
        std::abort();
    switch (info.format) {
    case gfx_render_surface_format::rgb_bc1:
    case gfx_render_surface_format::rgba_bc2:
    case gfx_render_surface_format::rgba_bc3:
    case gfx_render_surface_format::bgr8:
    case gfx_render_surface_format::bgra8:
        break;
    default:
        std::abort();
    }
    return 0;
}
