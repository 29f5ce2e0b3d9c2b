// The KTX2 reader on files the tests write: what a good file yields (format, sizes, level bytes, plain and
// Zstandard-supercompressed), every header and index fault it refuses with its code, the orientation value, and
// the level copy that never writes past its destination.
#include "core/TEX/TEX_ktx2.h"
#include "core/TEX/tests/TEX_test_ktx2.h"
#include "core/debug/debug_log.h"
#include "core/files/kmap.h"
#include "tools/testing/test_folder.h"

#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace {

using fmt = gfx_render_surface_format;

struct ktx2_read_outcome {
    // Starts at -1 and is replaced by the reader's return code, so a test only sees what
    // TEX_read_ktx2 returned.
    int32_t result = -1;
    TEX_image_info info;
    TEX_ktx2_state state;
};

// Reads bytes through a kmap over them; the kmap stays alive with the outcome's pointers.
ktx2_read_outcome ktx2t_read(kmap_class& map, const std::vector<uint8_t>& bytes, uint8_t capabilities = 3)
{
    map.from_memory(bytes.data(), bytes.size());
    ktx2_read_outcome out;
    out.result = TEX_read_ktx2(map, capabilities, out.info, out.state);
    return out;
}

// A level list of the given byte sizes, each with its own pattern.
std::vector<std::vector<uint8_t>> ktx2t_levels(std::initializer_list<size_t> sizes)
{
    std::vector<std::vector<uint8_t>> levels;
    // The seed is the level's position plus one, so level 0 is built from 1 and level 2 from 3. A
    // copy that picked the wrong level then shows up as a mismatch instead of passing on equal
    // bytes.
    for (size_t size : sizes)
        levels.push_back(TEX_test_level_bytes(size, static_cast<uint8_t>(levels.size() + 1)));
    return levels;
}

// The base file of most tests here. BC3 stores 16 bytes per 4x4 block, so 64x64 is 16 * 16 blocks
// = 4096 bytes, 32x32 is 1024 and 16x16 is 256. These are three levels of a possible seven, so
// tests that edit level 1 or 2 rely on them being there.
TEX_test_ktx2_options ktx2t_bc3_64(uint32_t supercompression = 0)
{
    TEX_test_ktx2_options o;
    o.vk_format = 137;
    o.width = 64;
    o.height = 64;
    o.supercompression = supercompression;
    o.levels = ktx2t_levels({ 4096, 1024, 256 });
    return o;
}

// The log file of a scope, to check what a refusal says.
class ktx2t_log {
public:
    ktx2t_log() { debug_log_init(m_folder.path()); }
    // Runs before m_folder is destroyed, because members go after the destructor's body. The log
    // is therefore shut down while its folder still exists.
    ~ktx2t_log() { debug_log_shutdown(); }
    std::string text() const
    {
        // Without the flush, lines still held by the logger could be absent from the file read
        // next.
        debug_log_flush_all();
        return m_folder.read("Corvida Installer Log.txt");
    }

private:
    test_folder m_folder;
};

} // namespace

// Checks sixteen values by name and then pins the total number of mapped ones, so the rows below
// need not list the whole mapping.
TEST(ktx2_formats, every_table_value_maps_and_nothing_else_does)
{
    const std::pair<uint32_t, fmt> table[] = {
        { 23, fmt::rgb8 },
        { 29, fmt::srgb8 },
        { 37, fmt::rgba8 },
        { 43, fmt::srgba8 },
        { 131, fmt::rgb_bc1 },
        { 133, fmt::rgba_bc1 },
        { 135, fmt::rgba_bc2 },
        { 137, fmt::rgba_bc3 },
        { 139, fmt::r_bc4 },
        { 141, fmt::rg_bc5 },
        { 157, fmt::astc_4x4 },
        { 158, fmt::astc_4x4_srgb },
        { 165, fmt::astc_6x6 },
        { 171, fmt::astc_8x8 },
        { 183, fmt::astc_12x12 },
        { 184, fmt::astc_12x12_srgb },
    };
    for (const auto& [vk, want] : table) {
        SCOPED_TRACE(vk);
        EXPECT_EQ(TEX_ktx2_surface_format(vk), want);
    }
    // Counts the values below 1000 that map to some format. Adding a format to the reader raises
    // the total, and the 38 expected below has to follow; a mapping that appears or vanishes by
    // accident changes it too.
    int mapped = 0;
    for (uint32_t vk = 0; vk < 1000; ++vk)
        mapped += TEX_ktx2_surface_format(vk) != fmt::none;
    EXPECT_EQ(mapped, 38);
    // The largest 32-bit value lies far outside the loop and must also give none.
    EXPECT_EQ(TEX_ktx2_surface_format(std::numeric_limits<uint32_t>::max()), fmt::none);
}

// Writes each case once plain and once with Zstandard and expects the same outcome from both,
// apart from the zstd flag. The level bytes are compared after going through TEX_ktx2_copy_level,
// so reading and copying are checked together.
TEST(ktx2_read, good_files_give_their_format_sizes_and_level_bytes)
{
    struct good_case {
        const char* name;
        uint32_t vk_format;
        uint32_t width, height;
        // Signed and 64 bits wide, so that -1 can stand beside each count the 32-bit header field
        // can hold. The row with 0 puts a zero in the header and still expects one level back.
        int64_t header_level_count;
        // Uncompressed bytes per level, largest level first. The number of entries is also the
        // number of levels the reader must report.
        std::vector<size_t> level_sizes;
        fmt want_format;
        uint32_t want_has_mips;
    };
    // Sizes are tightly packed, and partial blocks count as whole ones. RGBA8 at 5x3 gives 5 * 3 *
    // 4 = 60 bytes, then 2x1 gives 8 and 1x1 gives 4. BC4 at 6x10 needs 2 * 3 blocks of 8 bytes =
    // 48, then 3x5 needs 1 * 2 = 16. ASTC 6x6 at 13x7 needs 3 * 2 blocks of 16 bytes = 96, then
    // 6x3 fits in one.
    const good_case cases[] = {
        { "bc3 64x64, 3 levels", 137, 64, 64, -1, { 4096, 1024, 256 }, fmt::rgba_bc3, 1 },
        { "rgba8 5x3 full chain", 37, 5, 3, -1, { 60, 8, 4 }, fmt::rgba8, 1 },
        { "rgb8 4x4 one level", 23, 4, 4, -1, { 48 }, fmt::rgb8, 0 },
        { "levelCount 0 stores level 0", 43, 2, 2, 0, { 16 }, fmt::srgba8, 0 },
        { "bc1 8x8 down to blocks of one pixel", 131, 8, 8, -1, { 32, 8, 8, 8 }, fmt::rgb_bc1, 1 },
        { "bc4 partial blocks", 139, 6, 10, -1, { 48, 16 }, fmt::r_bc4, 1 },
        { "astc 6x6 13x7", 165, 13, 7, -1, { 96, 16 }, fmt::astc_6x6, 1 },
        { "astc 12x12 srgb", 184, 25, 1, -1, { 48, 16, 16 }, fmt::astc_12x12_srgb, 1 },
    };
    for (const uint32_t scheme : { 0u, 2u }) {
        for (const good_case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (scheme == 2 ? " (zstd)" : " (plain)"));
            TEX_test_ktx2_options o;
            o.vk_format = c.vk_format;
            o.width = c.width;
            o.height = c.height;
            o.level_count = c.header_level_count;
            o.supercompression = scheme;
            for (size_t size : c.level_sizes)
                o.levels.push_back(TEX_test_level_bytes(size, static_cast<uint8_t>(o.levels.size() + 1)));
            const TEX_test_ktx2_file file = TEX_test_write_ktx2(o);
            kmap_class map;
            const ktx2_read_outcome out = ktx2t_read(map, file.bytes);
            ASSERT_EQ(out.result, TEX_ktx2_ok);
            // The reader must leave the cursor just behind the fixed 48-byte start of the file,
            // however much of the index and levels it has looked at.
            EXPECT_EQ(map.cursor(), map.begin() + 48);
            EXPECT_EQ(out.info.format, c.want_format);
            EXPECT_EQ(out.info.width, static_cast<int32_t>(c.width));
            EXPECT_EQ(out.info.height, static_cast<int32_t>(c.height));
            EXPECT_EQ(out.info.row_padding, 0);
            // Set only when the file holds more than one level: the 4x4 RGB8 case has a single
            // level and expects 0, although its size would allow a longer chain.
            EXPECT_EQ(out.info.has_mips, c.want_has_mips);
            EXPECT_EQ(out.state.target, 0);
            EXPECT_FALSE(out.state.transcoding);
            // An assertion and not an expectation, because the loop below uses the same index into
            // c.level_sizes and o.levels.
            ASSERT_EQ(out.state.levels.size(), c.level_sizes.size());
            EXPECT_EQ(out.state.level_count, c.level_sizes.size());
            for (uint32_t i = 0; i < out.state.levels.size(); ++i) {
                SCOPED_TRACE(i);
                const TEX_ktx2_level& level = out.state.levels[i];
                // The size is that of the uncompressed level even when it is stored as Zstandard,
                // which is why a destination for the copy can be allocated from it.
                EXPECT_EQ(level.size, c.level_sizes[i]);
                EXPECT_EQ(level.zstd, scheme == 2);
                // Each side halves per level, rounds down and stops at 1. For 25x1 the widths are
                // 25, 12 and 6, while the height would become 0 without the lower bound.
                EXPECT_EQ(level.width, static_cast<int32_t>(std::max(c.width >> i, 1u)));
                EXPECT_EQ(level.height, static_cast<int32_t>(std::max(c.height >> i, 1u)));
                std::vector<uint8_t> copy(level.size);
                ASSERT_EQ(TEX_ktx2_copy_level(out.state, i, copy.data(), copy.size()), TEX_ktx2_ok);
                EXPECT_EQ(copy, o.levels[i]);
            }
        }
    }
}

// Every case starts from the same good BC3 file and breaks one thing, so the code and the log text
// can be tied to that fault.
TEST(ktx2_read, refuses_each_damaged_or_unsupported_header_with_its_code)
{
    struct bad_case {
        const char* name;
        const char* why; // what the log says; empty: nothing to look for
        // Runs before the file is written, for faults the writer can express itself, such as a
        // face count of 6.
        std::function<void(TEX_test_ktx2_options&)> change_options;
        // Runs on the finished bytes, for faults that contradict the rest of the file. It takes
        // the file with its recorded offsets, so it can find the level index and the key/value
        // entries.
        std::function<void(TEX_test_ktx2_file&)> damage;
        int32_t want;
    };
    // A generic lambda, so the same object fits both hooks although their parameter types differ.
    const auto none = [](auto&) {};
    // Builds a damage step that overwrites one 32-bit header field. The values are captured by
    // copy because the returned lambda runs long after this call has ended.
    const auto field = [](uint64_t at, uint32_t value) {
        return [at, value](TEX_test_ktx2_file& f) { TEX_test_put_u32(f.bytes, at, value); };
    };
    // Builds a damage step for one entry of the level index: the offset comes first and the stored
    // length 8 bytes later. The uncompressed length at byte 16 of the entry keeps its written
    // value.
    const auto level_entry = [](size_t level, uint64_t offset, uint64_t length) {
        return [=](TEX_test_ktx2_file& f) {
            const uint64_t at = f.level_index_offset + TEX_test_ktx2_level_entry_size * level;
            TEX_test_put_u64(f.bytes, at, offset);
            TEX_test_put_u64(f.bytes, at + 8, length);
        };
    };
    // Several rows sit right at a limit. The cut level index ends at 48 + 32 + 24 * 3 - 1 = 151
    // bytes, one short of its third entry. The wrapping offset is 2^64 - 16: adding 4096 in 64
    // bits gives 4080, which would look like a place inside the file, so the reader has to refuse
    // it without trusting that sum.
    const bad_case cases[] = {
        { "40-byte file", "", none, [](TEX_test_ktx2_file& f) { f.bytes.resize(40); }, TEX_ktx2_invalid },
        { "47-byte file", "", none, [](TEX_test_ktx2_file& f) { f.bytes.resize(47); }, TEX_ktx2_invalid },
        { "wrong identifier", "", none, [](TEX_test_ktx2_file& f) { f.bytes[5] = '1'; }, TEX_ktx2_not_ktx2 },
        { "a DDS file", "", none,
            [](TEX_test_ktx2_file& f) {
                // Padded to 128 bytes so that the file is long enough to get past the length
                // check. A 4-byte file would be refused as invalid, not as another format.
                f.bytes.assign({ 'D', 'D', 'S', ' ' });
                f.bytes.resize(128);
            },
            TEX_ktx2_not_ktx2 },
        { "vkFormat outside the table", "vkFormat 24 is not a format", none, field(TEX_test_ktx2_vk_format_at, 24),
            TEX_ktx2_unsupported },
        { "vkFormat of a float format", "vkFormat 97 is not a format", none, field(TEX_test_ktx2_vk_format_at, 97),
            TEX_ktx2_unsupported },
        { "BasisLZ", "Basis Universal transcoding is not available", [](auto& o) { o.supercompression = 1; }, none,
            TEX_ktx2_unsupported },
        { "UASTC with Zstandard", "Basis Universal transcoding is not available",
            [](auto& o) {
                // A vkFormat of 0 must lead to the message about Basis Universal, not to the one
                // about a vkFormat that is not a format.
                o.vk_format = 0;
                o.supercompression = 2;
            },
            none, TEX_ktx2_unsupported },
        { "UASTC stored plain", "Basis Universal transcoding is not available", [](auto& o) { o.vk_format = 0; }, none,
            TEX_ktx2_unsupported },
        { "zlib supercompression", "supercompression 3 is not supported", [](auto& o) { o.supercompression = 3; }, none,
            TEX_ktx2_unsupported },
        { "unknown supercompression", "supercompression 77 is not supported", [](auto& o) { o.supercompression = 77; },
            none, TEX_ktx2_unsupported },
        { "volume", "only single 2D textures", [](auto& o) { o.depth = 4; }, none, TEX_ktx2_unsupported },
        { "array", "only single 2D textures", [](auto& o) { o.layer_count = 2; }, none, TEX_ktx2_unsupported },
        { "cube map", "only single 2D textures", [](auto& o) { o.face_count = 6; }, none, TEX_ktx2_unsupported },
        { "no faces", "only single 2D textures", [](auto& o) { o.face_count = 0; }, none, TEX_ktx2_unsupported },
        { "width 0", "size 0x64 is outside", none, field(TEX_test_ktx2_width_at, 0), TEX_ktx2_unsupported },
        { "height 0 (1D)", "size 64x0 is outside", none, field(TEX_test_ktx2_height_at, 0), TEX_ktx2_unsupported },
        { "width above the limit", "size 16385x64 is outside", none,
            field(TEX_test_ktx2_width_at, TEX_ktx2_max_dimension + 1), TEX_ktx2_unsupported },
        { "height of 4 billion", "size 64x4294967295 is outside", none, field(TEX_test_ktx2_height_at, 0xFFFFFFFF),
            TEX_ktx2_unsupported },
        { "more levels than the chain has", "8 levels, but a 64x64 chain has only 7",
            [](auto& o) {
                // A 64x64 chain runs 64, 32, 16, 8, 4, 2, 1, which is seven levels; the eighth
                // size is the one too many. The last sizes stay at 16 because a level smaller than
                // a block still takes a whole one.
                o.levels = ktx2t_levels({ 4096, 1024, 256, 64, 16, 16, 16, 16 });
            },
            none, TEX_ktx2_invalid },
        { "levelCount of 4 billion", "4294967295 levels, but", none, field(TEX_test_ktx2_level_count_at, 0xFFFFFFFF),
            TEX_ktx2_invalid },
        { "level index cut off", "level index is cut off", none,
            [](TEX_test_ktx2_file& f) { f.bytes.resize(48 + 32 + 24 * 3 - 1); }, TEX_ktx2_invalid },
        { "level one byte short", "level 1 holds 1023 bytes, 1024 expected", none,
            [](TEX_test_ktx2_file& f) { TEX_test_put_u64(f.bytes, f.level_index_offset + 24 + 8, 1023); },
            TEX_ktx2_invalid },
        { "level offset past the end", "level 0 (4096 bytes at 1073741824) lies outside", none,
            level_entry(0, 1u << 30, 4096), TEX_ktx2_invalid },
        { "level offset + length wraps around", "level 0 (4096 bytes at 18446744073709551600) lies outside", none,
            level_entry(0, ~uint64_t { 0 } - 15, 4096), TEX_ktx2_invalid },
        { "level length of 2^64 - 1", "level 0 (18446744073709551615 bytes at 128) lies outside", none,
            level_entry(0, 128, ~uint64_t { 0 }), TEX_ktx2_invalid },
        { "level 0 cut off at the end of the file", "level 0 (4096 bytes", none,
            [](TEX_test_ktx2_file& f) { f.bytes.pop_back(); }, TEX_ktx2_invalid },
        { "key/value data past the end", "key/value data lies outside", none,
            field(TEX_test_ktx2_kvd_length_at, 1u << 20), TEX_ktx2_invalid },
        { "key/value offset + length beyond 32 bits", "key/value data lies outside", none,
            [](TEX_test_ktx2_file& f) {
                // The two fields add up to 8589934590, which does not fit in 32 bits, so the range
                // check needs wider arithmetic.
                TEX_test_put_u32(f.bytes, TEX_test_ktx2_kvd_offset_at, 0xFFFFFFFF);
                TEX_test_put_u32(f.bytes, TEX_test_ktx2_kvd_length_at, 0xFFFFFFFF);
            },
            TEX_ktx2_invalid },
        { "key without its NUL", "key without its NUL",
            [](auto& o) {
                // The entry counts 9 letters, a NUL and 4 value bytes, 14 in all. Cut to 5 it
                // covers only "KTXwr", and the search for the NUL must stop there instead of
                // running on into the following bytes.
                o.key_values = { { "KTXwriter", "test" } };
            },
            [](TEX_test_ktx2_file& f) {
                // The entry's length now ends inside the key.
                TEX_test_put_u32(f.bytes, f.key_value_offsets[0], 5);
            },
            TEX_ktx2_invalid },
        { "entry longer than its region", "runs past its region",
            [](auto& o) {
                o.key_values = { { "KTXwriter", "test" } };
            },
            [](TEX_test_ktx2_file& f) { TEX_test_put_u32(f.bytes, f.key_value_offsets[0], 1000); }, TEX_ktx2_invalid },
        { "entry length of 4 billion", "runs past its region",
            [](auto& o) {
                // The first entry is sound, so the reader has to step over it to reach the broken
                // one. The broken length plus the 4 bytes of the length field itself is exactly
                // 2^32, which is 0 in 32-bit arithmetic and would look like an entry that fits.
                o.key_values = { { "a", "b" }, { "KTXwriter", "x" } };
            },
            [](TEX_test_ktx2_file& f) { TEX_test_put_u32(f.bytes, f.key_value_offsets[1], 0xFFFFFFFC); },
            TEX_ktx2_invalid },
        { "region too short for an entry's length", "has no room for its length",
            [](auto& o) {
                o.key_values = { { "a", "b" } };
            },
            [](TEX_test_ktx2_file& f) {
                // Leaves two bytes after the last entry, too few for the 4-byte length that opens
                // another one.
                TEX_test_put_u32(f.bytes, TEX_test_ktx2_kvd_length_at, static_cast<uint32_t>(f.kvd_length + 2));
            },
            TEX_ktx2_invalid },
        { "zstd level with the wrong uncompressed length", "Zstandard level 1 does not decompress",
            [](auto& o) { o.supercompression = 2; },
            [](TEX_test_ktx2_file& f) { TEX_test_put_u64(f.bytes, f.level_index_offset + 24 + 16, 1023); },
            TEX_ktx2_invalid },
        { "zstd level that is not a Zstandard stream", "Zstandard level 1 does not decompress",
            [](auto& o) { o.supercompression = 2; }, [](TEX_test_ktx2_file& f) { f.bytes[f.level_offsets[1]] ^= 0xFF; },
            TEX_ktx2_invalid },
        { "zstd level of 0 stored bytes", "Zstandard level 1 does not decompress",
            [](auto& o) { o.supercompression = 2; },
            [](TEX_test_ktx2_file& f) { TEX_test_put_u64(f.bytes, f.level_index_offset + 24 + 8, 0); },
            TEX_ktx2_invalid },
        { "zstd level that decompresses to more than the level", "Zstandard level 2 does not decompress",
            [](auto& o) {
                // The stream is made from 257 bytes, and the damage step then sets the index
                // entry's uncompressed length to the 256 that a 16x16 BC3 level needs. The index
                // alone looks right; only the stream disagrees.
                o.supercompression = 2;
                o.levels[2].push_back(0);
            },
            [](TEX_test_ktx2_file& f) { TEX_test_put_u64(f.bytes, f.level_index_offset + 48 + 16, 256); },
            TEX_ktx2_invalid },
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        TEX_test_ktx2_options o = ktx2t_bc3_64();
        // Options must change before the file is written and damage must follow it, because the
        // damage steps use offsets that exist only once the writer has laid the file out.
        c.change_options(o);
        TEX_test_ktx2_file file = TEX_test_write_ktx2(o);
        c.damage(file);
        // Opened before the read so that the refusal is written to this case's own log, and closed
        // at the end of the pass so that no text carries over to the next case.
        ktx2t_log log;
        kmap_class map;
        const ktx2_read_outcome out = ktx2t_read(map, file.bytes);
        EXPECT_EQ(out.result, c.want);
        // A refused file must not leave levels behind, even when the fault sits in level 1 or 2
        // and level 0 was already found good.
        EXPECT_TRUE(out.state.levels.empty());
        // The reason, so that a file refused by an earlier check than the one the case aims at shows.
        EXPECT_NE(log.text().find(c.why), std::string::npos) << log.text();
    }
}

TEST(ktx2_read, basis_files_are_refused_saying_that_transcoding_is_not_available)
{
    // Either field is enough for a refusal: vkFormat 0 with scheme 2, and scheme 1 with the
    // otherwise supported vkFormat 137.
    const std::pair<uint32_t, uint32_t> basis_files[] = { { 0, 1 }, { 0, 2 }, { 137, 1 } }; // vkFormat, scheme
    // The outcome must not depend on what the device can sample. The cast is needed because the
    // combined flags are promoted to int, while a braced list in a range-for must have one element
    // type.
    for (uint8_t capabilities : { TEX_ktx2_can_bc3, static_cast<uint8_t>(TEX_ktx2_can_bc3 | TEX_ktx2_can_astc) }) {
        for (const auto& [vk_format, scheme] : basis_files) {
            SCOPED_TRACE(testing::Message()
                << "vkFormat " << vk_format << " scheme " << scheme << " caps " << int(capabilities));
            TEX_test_ktx2_options o = ktx2t_bc3_64();
            // Only the header fields change; the levels are still the BC3 patterns, so the refusal
            // has to come from the header.
            o.vk_format = vk_format;
            o.supercompression = scheme;
            const TEX_test_ktx2_file file = TEX_test_write_ktx2(o);
            ktx2t_log log;
            kmap_class map;
            const ktx2_read_outcome out = ktx2t_read(map, file.bytes, capabilities);
            EXPECT_EQ(out.result, TEX_ktx2_unsupported);
            EXPECT_EQ(out.info.format, fmt::none);
            EXPECT_TRUE(out.state.levels.empty());
            EXPECT_FALSE(out.state.transcoding);
            EXPECT_NE(log.text().find("Basis Universal transcoding is not available"), std::string::npos);
        }
    }
}

// The value is read by position: the first letter sets x, the second y and the third z, with l, u
// and i giving 1 and r, d and o giving 0.
TEST(ktx2_read, orientation_value_sets_each_axis_it_names)
{
    struct orientation_case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> key_values;
        int32_t x, y, z;
    };
    // A NUL has to be added as a string of its own, because one inside a literal would end the
    // text when it is converted to std::string.
    const std::string nul(1, '\0');
    // In "xuq" only the middle letter is known, so y becomes 1 and the others keep 0. In "l", NUL,
    // "u" the reading ends after x, so y stays 0. With "lu" followed by "rd" both axes must return
    // to 0, so r and d have to write their 0 and not merely leave the axis alone.
    const orientation_case cases[] = {
        { "none", {}, 0, 0, 0 },
        { "rd: rows go down (the loader flips)", { { "KTXorientation", "rd" + nul } }, 0, 0, 0 },
        { "ru: rows go up", { { "KTXorientation", "ru" + nul } }, 0, 1, 0 },
        { "lui", { { "KTXorientation", "lui" + nul } }, 1, 1, 1 },
        { "without the NUL", { { "KTXorientation", "lu" } }, 1, 1, 0 },
        { "unknown letters leave their axis alone", { { "KTXorientation", "xuq" } }, 0, 1, 0 },
        { "a fourth letter is ignored", { { "KTXorientation", "rdoX" } }, 0, 0, 0 },
        { "NUL stops the value", { { "KTXorientation", "l" + nul + "u" } }, 1, 0, 0 },
        { "empty value", { { "KTXorientation", "" } }, 0, 0, 0 },
        { "after other entries",
            { { "KTXwriter", "tests" + nul }, { "KTXswizzle", "rgba" + nul }, { "KTXorientation", "ru" + nul } }, 0, 1,
            0 },
        { "a longer key is another key", { { "KTXorientationX", "lui" + nul } }, 0, 0, 0 },
        { "the last of two entries wins", { { "KTXorientation", "lu" }, { "KTXorientation", "rd" } }, 0, 0, 0 },
    };
    for (const orientation_case& c : cases) {
        SCOPED_TRACE(c.name);
        TEX_test_ktx2_options o = ktx2t_bc3_64();
        o.key_values = c.key_values;
        const TEX_test_ktx2_file file = TEX_test_write_ktx2(o);
        kmap_class map;
        const ktx2_read_outcome out = ktx2t_read(map, file.bytes);
        // Odd orientation values are no fault of the file: the read must succeed for all of these,
        // including the empty one.
        ASSERT_EQ(out.result, TEX_ktx2_ok);
        EXPECT_EQ(out.state.orientation_x, c.x);
        EXPECT_EQ(out.state.orientation_y, c.y);
        EXPECT_EQ(out.state.orientation_z, c.z);
    }
}

// Reading into a used state must replace the old contents, not add to them. The second file
// differs from the first in format, size, number of levels and metadata, so anything left over
// shows.
TEST(ktx2_read, a_state_used_twice_keeps_nothing_of_the_first_file)
{
    TEX_test_ktx2_options up = ktx2t_bc3_64();
    // Sets all three axes to 1. The second file has no orientation entry, so only a reset by the
    // reader can bring them back to 0.
    up.key_values = { { "KTXorientation", "lui" } };
    const TEX_test_ktx2_file first = TEX_test_write_ktx2(up);
    TEX_test_ktx2_options rgb;
    rgb.vk_format = 23;
    rgb.width = 2;
    rgb.height = 1;
    // One row of two RGB8 pixels: 2 * 3 = 6 bytes, with no padding at the row's end.
    rgb.levels = ktx2t_levels({ 6 });
    const TEX_test_ktx2_file second = TEX_test_write_ktx2(rgb);

    // Each file has its own map, and only info and state are shared between the two reads.
    kmap_class map_first;
    kmap_class map_second;
    TEX_image_info info;
    TEX_ktx2_state state;
    map_first.from_memory(first.bytes.data(), first.bytes.size());
    ASSERT_EQ(TEX_read_ktx2(map_first, 3, info, state), TEX_ktx2_ok);
    map_second.from_memory(second.bytes.data(), second.bytes.size());
    ASSERT_EQ(TEX_read_ktx2(map_second, 3, info, state), TEX_ktx2_ok);
    EXPECT_EQ(state.levels.size(), 1u);
    EXPECT_EQ(state.orientation_x, 0);
    EXPECT_EQ(state.orientation_y, 0);
    EXPECT_EQ(state.orientation_z, 0);
    EXPECT_EQ(info.format, fmt::rgb8);
    EXPECT_EQ(info.has_mips, 0u);
}

// The one test that opens a file on disk by its path; the others hand the reader bytes from
// memory.
TEST(ktx2_read, reads_a_real_file_through_its_mapping)
{
    const TEX_test_ktx2_file file = TEX_test_write_ktx2(ktx2t_bc3_64(2));
    test_folder folder;
    folder.write("stone.ktx2", bytes_to_string(file.bytes));
    kmap_class map(folder / "stone.ktx2");
    ASSERT_TRUE(map.is_open());
    TEX_image_info info;
    TEX_ktx2_state state;
    ASSERT_EQ(TEX_read_ktx2(map, TEX_ktx2_can_bc3, info, state), TEX_ktx2_ok);
    // The state takes its path from the map, since the reader is given no file name of its own.
    EXPECT_EQ(state.path, folder / "stone.ktx2");
    // The loader's use: the kept levels one after the other in one buffer of exactly their size.
    std::vector<uint8_t> chain(4096 + 1024 + 256);
    size_t at = 0;
    for (uint32_t i = 0; i < state.levels.size(); ++i) {
        // The room passed shrinks with the position: 5376, then 1280, then 256 bytes. The last
        // level has exactly the room it needs, so a copy that asked for spare space would fail
        // here.
        ASSERT_EQ(TEX_ktx2_copy_level(state, i, chain.data() + at, chain.size() - at), TEX_ktx2_ok);
        at += state.levels[i].size;
    }
    EXPECT_EQ(at, chain.size());
    // The options are built again without compression, but the level patterns are the same as
    // those written above. Comparing the last level at offset 5120 also shows whether the earlier
    // sizes added up correctly.
    const std::vector<std::vector<uint8_t>> want = ktx2t_bc3_64().levels;
    EXPECT_TRUE(std::equal(want[2].begin(), want[2].end(), chain.begin() + 4096 + 1024));
}

// Each case copies into a buffer with guard bytes behind the room it announces, then checks that
// nothing beyond the smaller of room and level size has changed, whether the copy succeeded or was
// refused.
TEST(ktx2_copy_level, never_writes_past_the_level_or_the_room)
{
    constexpr uint8_t guard = 0xE5;
    struct copy_case {
        const char* name;
        uint32_t supercompression;
        // Whether the Zstandard stream records its uncompressed size. Without it, a stream of the
        // wrong length is only noticed while it is being decompressed.
        bool content_size;
        size_t stored_extra; // bytes the stored level has beyond the real level (the index still claims the level)
        size_t stored_cut; // bytes the stored level lacks
        uint32_t level;
        size_t room; // 0: the level's size
        int32_t want;
    };
    const copy_case cases[] = {
        { "plain", 0, true, 0, 0, 1, 0, TEX_ktx2_ok },
        { "zstd", 2, true, 0, 0, 1, 0, TEX_ktx2_ok },
        { "zstd without recorded size", 2, false, 0, 0, 1, 0, TEX_ktx2_ok },
        { "room one byte short", 0, true, 0, 0, 1, 1023, TEX_ktx2_invalid },
        { "zstd, room one byte short", 2, true, 0, 0, 1, 1023, TEX_ktx2_invalid },
        { "level that does not exist", 0, true, 0, 0, 3, 4096, TEX_ktx2_invalid },
        // Without a recorded size the reader cannot see these; the copy must.
        { "zstd stream longer than the level", 2, false, 37, 0, 1, 2048, TEX_ktx2_invalid },
        { "zstd stream shorter than the level", 2, false, 0, 100, 1, 0, TEX_ktx2_invalid },
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.name);
        TEX_test_ktx2_options o = ktx2t_bc3_64(c.supercompression);
        o.zstd_content_size = c.content_size;
        // Kept before the resize below, which alters the level that gets stored for the two cases
        // with a wrong length.
        const std::vector<uint8_t> real_level_1 = o.levels[1];
        // Level 1 has 1024 bytes, so the long case stores 1024 + 37 = 1061 and the short one 1024
        // - 100 = 924. The writer then compresses that altered level.
        o.levels[1].resize(o.levels[1].size() + c.stored_extra - c.stored_cut, 0x5A);
        TEX_test_ktx2_file file = TEX_test_write_ktx2(o);
        // Puts 1024 back as the uncompressed length of level 1, so the index claims the real size
        // whatever was stored.
        TEX_test_put_u64(file.bytes, file.level_index_offset + 24 + 16, 1024);
        kmap_class map;
        const ktx2_read_outcome out = ktx2t_read(map, file.bytes);
        // The read must succeed even in the cases that end in a refusal; otherwise the copy would
        // not be the step under test.
        ASSERT_EQ(out.result, TEX_ktx2_ok);
        const size_t room = c.room == 0 ? 1024 : c.room;
        // The copy is told only about room, and the 64 bytes after it belong to the same vector. A
        // small overrun therefore lands on guard bytes, where the loop finds it.
        std::vector<uint8_t> destination(room + 64, guard);
        EXPECT_EQ(TEX_ktx2_copy_level(out.state, c.level, destination.data(), room), c.want);
        // Starts at the smaller of the two limits. With a room of 1023 the check begins at 1023;
        // with 2048 it begins at 1024, so the 37 surplus bytes must not appear even though there
        // is space for them. What a refused copy leaves before that point is not checked.
        for (size_t i = std::min<size_t>(room, 1024); i < destination.size(); ++i)
            ASSERT_EQ(destination[i], guard) << "written at " << i;
        if (c.want == TEX_ktx2_ok) {
            EXPECT_TRUE(std::equal(real_level_1.begin(), real_level_1.end(), destination.begin()));
        }
    }
    kmap_class map;
    const ktx2_read_outcome out = ktx2t_read(map, TEX_test_write_ktx2(ktx2t_bc3_64()).bytes);
    ASSERT_EQ(out.result, TEX_ktx2_ok);
    // The room given is exactly the size of level 0, so the null destination is the only reason to
    // refuse.
    EXPECT_EQ(TEX_ktx2_copy_level(out.state, 0, nullptr, 4096), TEX_ktx2_invalid);
}
