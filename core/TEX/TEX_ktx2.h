#pragma once
// KTX2 containers: the reader that checks a KTX2 file and describes its levels, and the call that brings one
// level's bytes into a destination buffer (copied, or decompressed when the file stores its levels
// Zstandard-supercompressed).
//
// Files that keep their levels in a GPU format this program knows (8-bit RGB/RGBA, BC1 … BC5, the ASTC family)
// are read, with their levels stored plain or Zstandard-supercompressed. Files whose levels are Basis Universal
// data (BasisLZ supercompression, or a Basis format such as UASTC with vkFormat 0) are refused as unsupported:
// this program carries no Basis Universal transcoder, and the refusal says so in the log.
//
// A TEX_ktx2_state belongs to one load on one thread. Its level records point into the mapped file, so they stay
// valid only as long as the kmap_class the file was read from stays open. Nothing here allocates texture memory;
// the reader only checks and describes. Every size and offset the file gives is checked (in 64 bits, without
// wrapping) against the file's end before the state is filled, so a caller may copy the levels the state lists
// without further bounds checks of its own.

#include "core/TEX/TEX_image.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class kmap_class;

// The results of TEX_read_ktx2, TEX_start_ktx2_transcoding and TEX_ktx2_copy_level. The values are what the
// loader's log lines depend on ("Unknown file format", "Invalid KTX file", "Unsupported KTX file").
enum TEX_ktx2_result : int32_t {
    TEX_ktx2_ok = 0,
    TEX_ktx2_not_ktx2 = 1, // not a KTX2 file (wrong identifier)
    TEX_ktx2_invalid = 2, // a KTX2 file that is damaged: truncated, sizes that do not add up, bad key/value data
    TEX_ktx2_unsupported = 3, // a valid file this program cannot use (format, layout, Basis Universal data)
};

// The capabilities byte of the target device, as the loader passes it.
inline constexpr uint8_t TEX_ktx2_can_astc = 1; // bit 0: ASTC textures can be used
inline constexpr uint8_t TEX_ktx2_can_bc3 = 2; // bit 1: BC3 textures can be used (the loader always sets it)

// The supercompression schemes of the container header.
enum class TEX_ktx2_supercompression : uint32_t {
    none = 0,
    basis_lz = 1,
    zstd = 2,
    zlib = 3,
};

// The largest width or height the reader accepts. Keeps every level size well inside int32_t (a full rgba8
// chain of 16384 x 16384 is below 1.5 GiB); the loader checks the device's own limit afterwards.
inline constexpr uint32_t TEX_ktx2_max_dimension = 16384;

// One level of the file, level 0 (full size) first.
struct TEX_ktx2_level {
    const uint8_t* data = nullptr; // the stored bytes inside the mapped file (compressed when zstd is set)
    uint64_t size = 0; // bytes of the level as the texture uses it: TEX_level_size of the level's dimensions
    uint64_t stored_size = 0; // bytes the file stores for the level (equals size for plain levels)
    int32_t width = 0; // pixels of this level
    int32_t height = 0;
    bool zstd = false; // the stored bytes are a Zstandard stream that decompresses to exactly size bytes
};

// The state of one KTX2 load.
struct TEX_ktx2_state {
    // Always 0 here: no Basis Universal transcoder is built in, so no target is ever chosen. Kept so the loader's
    // "transcode or copy" decision reads the same whichever way a file is stored.
    int32_t target = 0;
    std::vector<TEX_ktx2_level> levels; // level 0 first; at least one after a successful read
    // From the "KTXorientation" value: 0 for "r", "d", "o"; 1 for "l", "u", "i". An orientation_y of 0 means the
    // first row stored is the top one, so the loader flips the levels to bottom-up.
    int32_t orientation_x = 0;
    int32_t orientation_y = 0;
    int32_t orientation_z = 0;
    // The number of level records (levels.size()). A file with levelCount 0 ("make the mip chain yourself")
    // has one record here.
    uint32_t level_count = 0;
    bool transcoding = false; // always false: see target
    TEX_ktx2_supercompression supercompression = TEX_ktx2_supercompression::none;
    uint32_t vk_format = 0; // the file's vkFormat
    std::string path; // names the file in log lines
};

// The texture format of a vkFormat value that plain files may use (23, 29, 37, 43, 131 … 141 odd, 157 … 184),
// gfx_render_surface_format::none for every other value.
[[nodiscard]] gfx_render_surface_format TEX_ktx2_surface_format(uint32_t vk_format);

// Reads the KTX2 container starting at the cursor of file (offsets in the file are taken from that point) and
// leaves the cursor behind its 48-byte header. On TEX_ktx2_ok, info holds the format, width, height, no row
// padding and has_mips (more than one level), and state lists every level with its checked pointer and sizes.
// capabilities is the target device's byte (TEX_ktx2_can_astc, TEX_ktx2_can_bc3); it matters only for Basis
// Universal files, which are refused. On any other result info and state are to be discarded. Logs under
// "KTX2": the file's description, and why a file is refused.
[[nodiscard]] int32_t TEX_read_ktx2(
    kmap_class& file, uint8_t capabilities, TEX_image_info& info, TEX_ktx2_state& state);

// The step that would set up transcoding of a Basis Universal file. No transcoder is built in: logs that Basis
// Universal transcoding is not available for the file and returns TEX_ktx2_unsupported, leaving info alone.
[[nodiscard]] int32_t TEX_start_ktx2_transcoding(
    kmap_class& file, uint8_t capabilities, TEX_image_info& info, TEX_ktx2_state& state);

// Writes level's bytes (state.levels[level].size of them) to destination: copied when stored plain, decompressed
// with libzstd when stored Zstandard-supercompressed. destination_size is the room at destination; nothing is
// written past it. TEX_ktx2_invalid (logged, naming the file) when the level does not exist, the room is
// smaller than the level, or the Zstandard data is damaged or does not decompress to exactly the level's size;
// the destination's contents are then unspecified. Any thread, as long as the mapping stays open.
[[nodiscard]] int32_t TEX_ktx2_copy_level(
    const TEX_ktx2_state& state, uint32_t level, void* destination, size_t destination_size);
