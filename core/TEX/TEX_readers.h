#pragma once
// The image file readers and the PNG writer: PNG (libpng), JPEG (libjpeg), uncompressed 24-bit Windows bitmaps
// and DDS (own code), each turning the bytes of a mapped file into pixels described by a TEX_image_info, and the
// PNG writer for screenshots and cached pictures.
//
// Every reader reads from a kmap_class (a mapped file, an embedded resource or a caller's buffer) and treats its
// bytes as outside input: a malformed file gives a failed result and a log line, never a crash, a read outside the
// mapping or the end of the program. Dimensions are checked before anything is allocated. Unless asked otherwise
// the readers deliver rows bottom-up: the first row in memory is the bottom row of the picture.
//
// Pixel buffers the readers allocate come from flagging_malloc and go back with free(); they belong to the caller
// from the successful return on. A failed read frees what it allocated and leaves the caller's pointer as it was.
// A caller may hand in its own buffer instead (pixels set on entry); it then gives the buffer's size, and a buffer
// too small for the image fails the read without writing to it.
//
// Every function keeps its state on the stack and may run on any thread; two threads may read different files at
// the same time. One kmap_class belongs to one thread at a time.

#include "core/TEX/TEX_image.h"

#include <cstddef>
#include <cstdint>
#include <string>

class kmap_class;

// The largest width or height (in pixels) the PNG, BMP and JPEG readers accept; larger images are refused before
// anything is allocated. A caller may ask for a smaller limit (the device's largest texture).
inline constexpr int32_t TEX_max_image_dimension = 8192;

// The largest width or height of a DDS header the DDS reader accepts. DDS data is not copied by the reader, so
// this only keeps the sizes computed from the header far from the 32-bit range.
inline constexpr int32_t TEX_max_dds_dimension = 16384;

// The PNG reader's alpha modes (the values the loader's colour table hands over as they are).
//   0 fixed: the requested format as it is.
//   1 match: a requested rgb8 becomes rgba8 when the file has alpha (an alpha channel or a transparency chunk); a
//     requested rgba8 becomes rgb8 when it has none.
//   2 automatic: rgba8 when the file has alpha, else rgb8 for colour files and alpha8 for grey files.
inline constexpr int32_t TEX_png_alpha_fixed_mode = 0;
inline constexpr int32_t TEX_png_alpha_match_mode = 1;
inline constexpr int32_t TEX_png_alpha_auto_mode = 2;

// The normal kinds the PNG reader reports: 1 for an alpha8 image, else 2, or one of the other three when the
// first non-empty text chunk with the key "comment" (any letter case) names it.
inline constexpr int32_t TEX_normal_kind_alpha = 1;
inline constexpr int32_t TEX_normal_kind_default = 2;
inline constexpr int32_t TEX_normal_kind_separate_alpha = 3; // "NORMAL_SEPARATE_ALPHA"
inline constexpr int32_t TEX_normal_kind_high_precision = 4; // "NORMAL_HIGH_PRECISION"
inline constexpr int32_t TEX_normal_kind_metalness = 6; // "NORMAL_METALNESS"

// The 8-byte PNG signature, for callers that pick a reader by content.
inline constexpr uint8_t TEX_png_signature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };

// The bytes a PNG or BMP read of a width x height image puts into its buffer: rows of width pixels of
// bytes_per_pixel bytes, padded to pad_to_width pixels (0: no padding), or with pow2 to the next power of two of
// the width, and height rows (the next power of two with pow2). 0 when the arguments make no image (a dimension
// below 1, pad_to_width below width, bytes_per_pixel below 1) or the size would not fit an int32_t.
[[nodiscard]] size_t TEX_reader_buffer_size(
    int32_t width, int32_t height, int32_t bytes_per_pixel, int32_t pad_to_width, bool pow2);

// Decodes a PNG into format (alpha8, r8, rg8, rgb8 or rgba8; the alpha mode may change rgb8/rgba8/alpha8, see
// above). info gets the delivered format, the file's width and height, the row padding in bytes and has_mips 0.
// Rows are padded to pad_to_width pixels (0: none) or, with pow2, to the next power of two of the width, and with
// pow2 the buffer has the next power of two of the height in rows; padding bytes and rows are zero. With flip the
// bottom row of the picture comes first in memory, else the top row. normal_kind (may be null) gets the normal
// kind. Width and height must lie in 1 … max_dimension (at most TEX_max_image_dimension). pixels: null on entry to
// have the reader allocate; otherwise the caller's buffer of pixels_capacity bytes (for rg8 sized as for 3 bytes a
// pixel: it is decoded as RGB and packed in place). Returns false, with a log line (category "TEX"), for anything
// that is not a readable PNG of an accepted size and format.
[[nodiscard]] bool TEX_read_png(kmap_class& file, uint8_t*& pixels, TEX_pixel_format format, int32_t pad_to_width,
    bool pow2, int32_t alpha_mode, TEX_image_info& info, int32_t* normal_kind, bool flip, size_t pixels_capacity = 0,
    int32_t max_dimension = TEX_max_image_dimension);

// Decodes an uncompressed 24-bit bitmap into rgb8 (R, G, B), rgba8 (R, G, B, 255; the colour key magenta becomes
// four zero bytes) or alpha8 (the mean of R, G and B). Rows stay in the file's order, which for a bitmap is
// bottom-up; a top-down bitmap (negative height) is refused. Another depth or a compressed bitmap raises a notice
// and is decoded as if it were uncompressed 24-bit; another requested format raises a notice and fails. Padding
// and the buffer as in TEX_read_png; pixels whose source bytes lie beyond the end of the file keep what the
// buffer held (zero in a buffer the reader allocated). Width and height must lie in 1 … max_dimension.
[[nodiscard]] bool TEX_read_bmp(kmap_class& file, uint8_t*& pixels, TEX_pixel_format format, int32_t pad_to_width,
    bool pow2, TEX_image_info& info, size_t pixels_capacity = 0, int32_t max_dimension = TEX_max_image_dimension);

// The header bytes of a DDS file; its data starts right behind them.
inline constexpr size_t TEX_dds_header_size = 128;

// Reads the header of a DDS file (DXT1 → rgb_bc1, DXT3 → rgba_bc2, DXT5 → rgba_bc3, or uncompressed BGR(A) →
// bgr8/bgra8) and points data at the first level inside the mapping; nothing is copied, so data stays valid as
// long as the mapping. info gets format, width, height, padding 0 and has_mips (the header says the mip count is
// valid, the caps say mip map, and the count is not 0); mip_count gets the header's count. Fails for a file
// shorter than its header, a wrong magic, an unknown pixel format or a dimension outside
// 1 … TEX_max_dds_dimension. Whether the file holds all the data of its levels is for the caller to check.
[[nodiscard]] bool TEX_read_dds(const kmap_class& file, const uint8_t*& data, TEX_image_info& info, int32_t& mip_count);

// Decodes a JPEG (at least 200 bytes) into rgba8 (alpha 255) or, with rgb set, rgb8, rows bottom-up, no padding.
// Grey images are replicated into R, G and B. A progressive file is refused when its coefficient buffers would
// exceed 256 MiB (about 6000 x 6000 in colour), or when it holds more than 1000 scans. Returns the pixels (from
// flagging_malloc, freed with free()) and stores them in pixels too; null, pixels untouched, for anything that is
// not a decodable JPEG with both dimensions in 1 … max_dimension (at most TEX_max_image_dimension).
[[nodiscard]] uint8_t* TEX_read_jpeg(uint8_t*& pixels, kmap_class& file, bool rgb, TEX_image_info& info,
    int32_t max_dimension = TEX_max_image_dimension);

// Maps path (a file, or an embedded resource with "RESOURCE:") and decodes it by content: "BM" with the bitmap
// reader, the PNG signature with the PNG reader (alpha_mode, flip on), both without pow2; unmaps the file.
// pixels as in the readers (null to have the buffer allocated).
[[nodiscard]] bool TEX_read_image_file(const std::string& path, uint8_t*& pixels, TEX_pixel_format format,
    int32_t pad_to_width, int32_t alpha_mode, TEX_image_info& info);

// Writes level 0 of an image as an 8-bit PNG file: rgb8/srgb8/bgr8/sbgr8 as RGB, rgba8/srgba8/bgra8/sbgra8 as
// RGBA (BGR byte orders swapped on the way, the sRGB formats with an sRGB chunk), alpha8 and r8 as grey. Rows are
// read with the info's row padding; with flip the last row in memory becomes the first of the file (a bottom-up
// image becomes a normal PNG). A relative path is taken below the program's base folder. The file is encoded in
// memory and put in place whole, so a failure leaves any older file of that name as it was. Returns false, with a
// log line, for a format it cannot write (also a notice), bad sizes, a libpng error or a file it cannot write.
[[nodiscard]] bool TEX_write_png(const std::string& path, const TEX_image_info& info, const uint8_t* pixels, bool flip);
