/*
 * Assembles a KTX2 container in one growing byte vector: identifier and header, a reserved index,
 * a data format descriptor, key/value entries and then the levels. Offsets are known only once a
 * part has been appended, so the index is reserved first and patched through TEX_test_put_u32 and
 * TEX_test_put_u64. The same offsets go into the returned struct, where a test finds the fields it
 * wants to change. Trouble inside zstd surfaces as an exception.
 */
#include "core/TEX/tests/TEX_test_ktx2.h"

#include <stdexcept>
#include <zstd.h>

namespace {

// Pads with zeros up to the next multiple: 10 bytes aligned to 4 become 12, while 12 stay 12.
void ktx2w_align(std::vector<uint8_t>& bytes, size_t alignment)
{
    while (bytes.size() % alignment != 0)
        bytes.push_back(0);
}

void ktx2w_append_u32(std::vector<uint8_t>& bytes, uint32_t value)
{
    bytes.resize(bytes.size() + 4);
    TEX_test_put_u32(bytes, bytes.size() - 4, value);
}

// The context is freed by hand, so it has to be released ahead of each throw. The compression
// bound is the capacity for both ways of compressing.
std::vector<uint8_t> ktx2w_compress(const std::vector<uint8_t>& level, int compression_level, bool content_size)
{
    std::vector<uint8_t> out(ZSTD_compressBound(level.size()));
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, compression_level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
    size_t written = 0;
    if (content_size) {
        written = ZSTD_compress2(context, out.data(), out.size(), level.data(), level.size());
    } else {
        // One-shot compression always knows the size; a stream without a pledged size does not record it.
        ZSTD_outBuffer output { out.data(), out.size(), 0 };
        ZSTD_inBuffer input { level.data(), level.size(), 0 };
        // With ZSTD_e_end, 0 means the frame is complete and flushed; any other value that is not
        // an error means output is still waiting for room.
        written = ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
        if (!ZSTD_isError(written) && written != 0) {
            ZSTD_freeCCtx(context);
            throw std::runtime_error("zstd stream did not end");
        }
        // The stream call returns what is left to flush, not a length, so the frame's size comes
        // from the output position.
        if (!ZSTD_isError(written))
            written = output.pos;
    }
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(written))
        throw std::runtime_error(ZSTD_getErrorName(written));
    out.resize(written);
    return out;
}

} // namespace

void TEX_test_put_u32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value)
{
    // The checked access throws std::out_of_range for an offset beyond the file instead of writing
    // there.
    for (int i = 0; i < 4; ++i)
        bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

void TEX_test_put_u64(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t value)
{
    // Low half first, which makes the eight bytes little-endian as a whole.
    TEX_test_put_u32(bytes, offset, static_cast<uint32_t>(value));
    TEX_test_put_u32(bytes, offset + 4, static_cast<uint32_t>(value >> 32));
}

std::vector<uint8_t> TEX_test_level_bytes(size_t count, uint8_t seed)
{
    std::vector<uint8_t> bytes(count);
    // i * 7 alone repeats after 256 bytes; i >> 8 shifts each following block. With seed 1, byte 0
    // is 31 and byte 256 is 32.
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
    return bytes;
}

TEX_test_ktx2_file TEX_test_write_ktx2(const TEX_test_ktx2_options& options)
{
    static const uint8_t identifier[12] = { 0xAB, 'K', 'T', 'X', ' ', '2', '0', 0xBB, 0x0D, 0x0A, 0x1A, 0x0A };
    TEX_test_ktx2_file file;
    std::vector<uint8_t>& b = file.bytes;
    const size_t level_count = options.levels.size();
    const uint32_t header_level_count
        = options.level_count < 0 ? static_cast<uint32_t>(level_count) : static_cast<uint32_t>(options.level_count);

    b.assign(identifier, identifier + 12);
    // Nine fields of 4 bytes behind the 12-byte identifier end at byte 48, where the index begins.
    for (uint32_t v : { options.vk_format, options.type_size, options.width, options.height, options.depth,
             options.layer_count, options.face_count, header_level_count, options.supercompression })
        ktx2w_append_u32(b, v);
    // Index: dfd offset/length, kvd offset/length, sgd offset/length (u64), then the level entries.
    b.resize(b.size() + 32);
    // 48 + 32 = 80. The entries are only reserved here, and the level loop fills them once the
    // offsets are known.
    file.level_index_offset = b.size();
    b.resize(b.size() + TEX_test_ktx2_level_entry_size * level_count);

    // A basic data format descriptor without samples: the reader does not look at it, real files always have one.
    const uint64_t dfd_offset = b.size();
    // 28 counts this length word and the six words after it: 4 + 6 * 4.
    ktx2w_append_u32(b, 28);
    for (int i = 0; i < 6; ++i)
        ktx2w_append_u32(b, i == 1 ? 24u << 16 : 0u);
    TEX_test_put_u32(b, 48, static_cast<uint32_t>(dfd_offset));
    TEX_test_put_u32(b, 52, 28);

    file.kvd_offset = b.size();
    for (const auto& [key, value] : options.key_values) {
        ktx2w_align(b, 4);
        file.key_value_offsets.push_back(b.size());
        // The length covers the key, its NUL and the value, but not the padding: a 3-byte key with
        // a 2-byte value gives 6.
        ktx2w_append_u32(b, static_cast<uint32_t>(key.size() + 1 + value.size()));
        b.insert(b.end(), key.begin(), key.end());
        b.push_back(0);
        b.insert(b.end(), value.begin(), value.end());
    }
    ktx2w_align(b, 4);
    // Measured after aligning, so the last entry's padding is included. Without entries both
    // offset and length are 0.
    file.kvd_length = options.key_values.empty() ? 0 : b.size() - file.kvd_offset;
    if (options.key_values.empty())
        file.kvd_offset = 0;
    TEX_test_put_u32(b, TEX_test_ktx2_kvd_offset_at, static_cast<uint32_t>(file.kvd_offset));
    TEX_test_put_u32(b, TEX_test_ktx2_kvd_length_at, static_cast<uint32_t>(file.kvd_length));

    // Levels are stored smallest first, as KTX2 files keep them; the index lists level 0 first.
    file.level_offsets.assign(level_count, 0);
    file.level_lengths.assign(level_count, 0);
    // Counts down without wrapping: the test sees i before the decrement, so the last round has i
    // = 0 and no levels means no round.
    for (size_t i = level_count; i-- > 0;) {
        const std::vector<uint8_t> stored = options.supercompression == 2
            ? ktx2w_compress(options.levels[i], options.zstd_level, options.zstd_content_size)
            : options.levels[i];
        ktx2w_align(b, 16);
        file.level_offsets[i] = b.size();
        file.level_lengths[i] = stored.size();
        b.insert(b.end(), stored.begin(), stored.end());
        const uint64_t entry = file.level_index_offset + TEX_test_ktx2_level_entry_size * i;
        TEX_test_put_u64(b, entry, file.level_offsets[i]);
        TEX_test_put_u64(b, entry + 8, stored.size());
        // The entry's third field is the size before compression; for plain levels it equals the
        // stored size.
        TEX_test_put_u64(b, entry + 16, options.levels[i].size());
    }
    return file;
}
