#pragma once
// The generated name tables behind gfx_vk_names.h: the name of one flag bit, or null for a bit the registry does
// not name. The value functions of gfx_vk_names.h are generated in the same file (gfx_vk_names_tables.cpp).

#include <cstdint>

const char* gfx_vk_queue_flag_bit_name(uint32_t bit);
const char* gfx_vk_surface_transform_flag_bit_name(uint32_t bit);
const char* gfx_vk_debug_severity_flag_bit_name(uint32_t bit);
const char* gfx_vk_debug_type_flag_bit_name(uint32_t bit);
const char* gfx_vk_memory_heap_flag_bit_name(uint32_t bit);
const char* gfx_vk_memory_property_flag_bit_name(uint32_t bit);
