#pragma once
// A small KTX2 writer for the tests: a valid container around the levels a test gives (stored plain, or each
// level Zstandard-compressed through libzstd), with key/value data and a level index. Tests damage the result
// on purpose through the offsets it reports and TEX_test_put_u32/u64.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct TEX_test_ktx2_options {
    uint32_t vk_format = 37; // VK_FORMAT_R8G8B8A8_UNORM
    uint32_t type_size = 1;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;
    uint32_t layer_count = 0;
    uint32_t face_count = 1;
    // The header's levelCount; -1 writes levels.size().
    int64_t level_count = -1;
    uint32_t supercompression = 0; // 0 plain, 2 Zstandard (levels are compressed here); others written as given
    int zstd_level = 3;
    // Whether each Zstandard frame records its decompressed size (streams without it are legal).
    bool zstd_content_size = true;
    // Level 0 first, as the texture uses them (uncompressed).
    std::vector<std::vector<uint8_t>> levels;
    // Keys and values as stored: the writer adds the key's NUL, the value is written byte for byte (a value that
    // should end with a NUL must carry it).
    std::vector<std::pair<std::string, std::string>> key_values;
};

struct TEX_test_ktx2_file {
    std::vector<uint8_t> bytes;
    uint64_t level_index_offset = 0; // the first level entry (byteOffset, byteLength, uncompressedByteLength)
    uint64_t kvd_offset = 0;
    uint64_t kvd_length = 0;
    std::vector<uint64_t> key_value_offsets; // where each entry's keyAndValueByteLength lies
    std::vector<uint64_t> level_offsets; // level 0 first
    std::vector<uint64_t> level_lengths; // stored bytes, level 0 first
};

// The byte offsets of the header fields and of the index fields.
inline constexpr uint64_t TEX_test_ktx2_vk_format_at = 12;
inline constexpr uint64_t TEX_test_ktx2_width_at = 20;
inline constexpr uint64_t TEX_test_ktx2_height_at = 24;
inline constexpr uint64_t TEX_test_ktx2_level_count_at = 40;
inline constexpr uint64_t TEX_test_ktx2_kvd_offset_at = 56;
inline constexpr uint64_t TEX_test_ktx2_kvd_length_at = 60;
inline constexpr uint64_t TEX_test_ktx2_level_entry_size = 24;

TEX_test_ktx2_file TEX_test_write_ktx2(const TEX_test_ktx2_options& options);

void TEX_test_put_u32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value);
void TEX_test_put_u64(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t value);

// count bytes of a pattern that differs from level to level and from byte to byte, so a level read from the
// wrong place or in the wrong order shows.
std::vector<uint8_t> TEX_test_level_bytes(size_t count, uint8_t seed);
