#pragma once
// CPU-side pixel routines behind texture uploads: conversion of pixel runs between the uncompressed
// formats, block compression of 8-bit data into the BC formats, and the copy of one level into staging memory.
//
// They hold no state, allocate nothing but the arrays they return, and may be called from any thread (whichever
// thread specifies the texture). A format outside what a routine supports is fatal through gfx_abort; nothing
// is returned then.
//
// Conversion works within and between these groups, converted alike within a group:
//   one channel, 8-bit:    r8, alpha8
//   two channels, 8-bit:   rg8
//   three channels, 8-bit: rgb8, srgb8, bgr8, sbgr8
//   four channels, 8-bit:  rgba8, srgba8, bridge_rgba, bridge_srgba, bgra8, sbgra8
//   half float:            r16f, rg16f, rgba16f
//   float:                 r32f, rg32f, rgba32f
// It never swaps red and blue and never converts between sRGB and linear values: a bgr8 source written as
// rgba8 keeps its bytes in stored order. Source and destination need no particular alignment.

#include "core/gfx/gfx_format.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// Converts pixel_count pixels. Destination channel k takes source channel k; a colour channel the source lacks
// becomes 0 and a missing alpha (fourth channel) becomes 1 (255, 1.0 or the half 0x3C00). Bytes become floats
// as value / 255; floats become bytes clamped to 0..1, times 255, truncated toward zero (NaN becomes 0). Either
// format outside the groups above is fatal ("Unsupported texture format %s!"), the source checked first.
void gfx_convert_pixels(const void* source, gfx_render_surface_format source_format, size_t pixel_count,
    void* destination, gfx_render_surface_format destination_format);

// Single to half precision the way the texture data of this program has always been made: magnitudes truncate
// toward zero (no rounding, 0.999 gives 0x3BFD), anything finite above 65504 becomes infinity, values below the
// smallest normal half become subnormals by truncation, and a NaN stays a NaN with its top mantissa bits.
[[nodiscard]] uint16_t gfx_float_to_half(float value);

// Half to single precision, exact for every half (subnormals, infinities and NaN payloads included).
[[nodiscard]] float gfx_half_to_float(uint16_t half);

// Compresses a width x height image of 8-bit data (r8, rg8, rgb8, srgb8, rgba8 or srgba8, rows packed, first
// row first) into a BC block format (rgb_bc1 to rg_bc5). Blocks run in bands of 4 rows from the first row, left
// to right within a band; texels of edge blocks beyond the image are zero. Returns the ceil(width / 4) x
// ceil(height / 4) blocks of 8 or 16 bytes. A data format outside the list is fatal ("Unknown render surface
// format"), so is a block format outside rgb_bc1..rg_bc5 ("Invalid compressed texture format").
[[nodiscard]] std::unique_ptr<uint8_t[]> gfx_compress_blocks(const void* data, uint32_t width, uint32_t height,
    gfx_render_surface_format data_format, gfx_render_surface_format block_format);

// Writes one level of width x height x depth texels into staging memory: converted when the formats differ,
// reordered out of Morton order for the Morton-ordered block formats, otherwise copied byte for byte
// (region_size x depth bytes). The destination must hold the level in the destination format.
void gfx_texture_copy_level(const void* source, const gfx_format_info& source_info, void* destination,
    const gfx_format_info& destination_info, uint32_t width, uint32_t height, uint32_t depth);

// The Morton index of block (x, y) in a grid of grid_width x grid_height blocks: the bits of y in the even
// positions and those of x in the odd ones. Where the grid is not square the interleaving stops at the smaller
// side's bits and the rest of the longer side's bits follow above them, so that every block of a
// power-of-two grid maps inside the grid.
[[nodiscard]] uint64_t gfx_morton_block_index(uint32_t x, uint32_t y, uint32_t grid_width, uint32_t grid_height);
