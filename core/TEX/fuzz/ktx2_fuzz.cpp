// The KTX2 reader from any bytes: a file it accepts describes levels that lie inside the data, sized as their
// format and dimensions say, and every level then copies (plain) or decompresses (Zstandard) into a buffer of
// exactly its size without touching anything beyond it.
#include "core/TEX/TEX_ktx2.h"
#include "core/files/kmap.h"
#include "tools/testing/fuzz_target.h"

#include <cstdlib>
#include <vector>

CORVIDA_FUZZ_TARGET(ktx2)
{
    // The reader takes the capabilities byte from the device; the input's last byte stands in for it.
    const uint8_t capabilities = size > 0 ? data[size - 1] : 0;
    kmap_class file;
    file.from_memory(data, size);
    TEX_image_info info;
    TEX_ktx2_state state;
    const int32_t result = TEX_read_ktx2(file, capabilities, info, state);
    if (result < TEX_ktx2_ok || result > TEX_ktx2_unsupported)
        std::abort();
    if (result != TEX_ktx2_ok)
        return 0;

    if (state.levels.empty() || state.level_count != state.levels.size() || state.transcoding)
        std::abort();
    if (info.width < 1 || info.height < 1 || info.width > static_cast<int32_t>(TEX_ktx2_max_dimension)
        || info.height > static_cast<int32_t>(TEX_ktx2_max_dimension) || info.row_padding != 0
        || (info.has_mips != 0) != (state.levels.size() > 1))
        std::abort();
    for (const int32_t axis : { state.orientation_x, state.orientation_y, state.orientation_z })
        if (axis != 0 && axis != 1)
            std::abort();

    std::vector<uint8_t> level_bytes;
    for (uint32_t i = 0; i < state.levels.size(); ++i) {
        const TEX_ktx2_level& level = state.levels[i];
        if (level.data < data || level.stored_size > size
            || level.data - data > static_cast<ptrdiff_t>(size - level.stored_size))
            std::abort();
        if (level.size == 0
            || level.size != static_cast<uint64_t>(TEX_level_size(info.format, level.width, level.height)))
            std::abort();
        if (!level.zstd && level.stored_size != level.size)
            std::abort();
        // A few bytes of Zstandard can claim a level of a gigabyte, which is a legal texture but no use here.
        if (level.size > (uint64_t { 16 } << 20))
            continue;
        // Exactly the level's size, so that the sanitizer sees any byte written beyond it.
        level_bytes.assign(static_cast<size_t>(level.size), 0);
        const int32_t copied = TEX_ktx2_copy_level(state, i, level_bytes.data(), level_bytes.size());
        if (copied != TEX_ktx2_ok && (copied != TEX_ktx2_invalid || !level.zstd))
            std::abort();
    }
    return 0;
}
