#pragma once
// Image files made by the tests: PNG through libpng (every colour type, bit depths 1 … 16, palettes with
// transparency, transparency keys, text chunks, interlacing, a gamma chunk), 24-bit Windows bitmaps and DDS
// headers with their data. Each writer returns the file's bytes; tests damage them on purpose where they need a
// broken file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The PNG colour types (the values of the file format).
enum class TEX_test_png_color : int {
    grey = 0,
    rgb = 2,
    palette = 3,
    grey_alpha = 4,
    rgba = 6,
};

// The channels per pixel of a colour type (a palette pixel is one index).
int TEX_test_png_channels(TEX_test_png_color color);

struct TEX_test_png_options {
    TEX_test_png_color color = TEX_test_png_color::rgba;
    int bit_depth = 8; // 1, 2, 4, 8 or 16, as the colour type allows
    // Palette entries as R, G, B triples (palette images).
    std::vector<uint8_t> palette;
    // Palette images: the alpha of the first entries. Grey and RGB images: the transparent colour (one value for
    // grey, three for RGB) in trns_key.
    std::vector<uint8_t> palette_alpha;
    std::optional<std::array<uint16_t, 3>> trns_key;
    // Text chunks, key and text, written uncompressed before the image data.
    std::vector<std::pair<std::string, std::string>> texts;
    bool interlace = false; // Adam7
    double gamma = 0.0; // the gAMA chunk's value; 0 writes none
};

// A PNG of width x height from samples: one value per channel (or palette index), rows top to bottom as a PNG
// stores them, each value in 0 … 2^bit_depth - 1. Fails the calling test (and returns nothing) when libpng refuses.
std::vector<uint8_t> TEX_test_png(
    int width, int height, const std::vector<uint16_t>& samples, const TEX_test_png_options& options = {});

// The same from 8-bit samples (a convenience for the common case).
std::vector<uint8_t> TEX_test_png8(
    int width, int height, const std::vector<uint8_t>& samples, const TEX_test_png_options& options = {});

struct TEX_test_bmp_options {
    uint16_t bits_per_pixel = 24; // the header field; the data is always written as 24-bit
    uint32_t compression = 0;
    bool top_down = false; // a negative height in the header
    std::optional<uint32_t> data_offset; // where the pixel data starts (default: behind the 54-byte headers)
};

// A bitmap of width x height from R, G, B triples, rows bottom to top as a bitmap stores them; each row is written
// as B, G, R and padded to a multiple of 4 bytes.
std::vector<uint8_t> TEX_test_bmp(
    int width, int height, const std::vector<uint8_t>& rgb, const TEX_test_bmp_options& options = {});

// Header field values of a DDS file.
inline constexpr uint32_t TEX_test_dds_flag_mip_count = 0x20000;
inline constexpr uint32_t TEX_test_dds_caps_mip_map = 0x400000;
inline constexpr uint32_t TEX_test_dds_pixel_alpha = 0x1;
inline constexpr uint32_t TEX_test_dds_pixel_four_cc = 0x4;
inline constexpr uint32_t TEX_test_dds_pixel_rgb = 0x40;

struct TEX_test_dds_options {
    uint32_t width = 4;
    uint32_t height = 4;
    uint32_t flags = 0x1007; // caps, height, width, pixel format
    uint32_t mip_count = 0;
    uint32_t pixel_flags = TEX_test_dds_pixel_four_cc;
    std::string four_cc = "DXT1"; // four characters
    uint32_t caps = 0x1000; // texture
};

// A DDS file: the 128-byte header from the options followed by data.
std::vector<uint8_t> TEX_test_dds(const TEX_test_dds_options& options, const std::vector<uint8_t>& data);

// Writes bytes to path (a whole new file); fails the calling test when it cannot.
void TEX_test_write_file(const std::string& path, const std::vector<uint8_t>& bytes);
