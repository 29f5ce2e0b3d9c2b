#pragma once
// The environment block and the render options.
//
// The drawing shaders read one small uniform block of scene-wide constants (bound as "u_environment_data"): 20
// floats, 80 bytes, rewritten once per frame at the end of the frame timer's tick and whenever a draw finds its
// copy expired. Each rewrite takes a fresh streaming allocation, so a draw recorded earlier in the frame keeps
// the copy it bound. The block has one writer, the main thread: the streaming buffer behind it belongs to one
// thread at a time, and a write from any other thread is a fatal assertion.
//
// The render options (zire_class) are the program's renderer switches, one process-wide record whose defaults
// start-up sets once the device exists; the settings registry exposes every field as a "zire/" setting. Plain
// values without locks, as the settings registry changes them.

#include <cstdint>
#include <functional>
#include <string>

class gfx_buffer_factory;
class gfx_constant_buffer_streaming;
class gfx_logical_device;

// Block layout, in words.
inline constexpr uint32_t environment_block_words = 20;
inline constexpr uint32_t environment_block_bytes = environment_block_words * 4;

// Creates the block's streaming buffer on the calling thread's current device (start-up, once).
void environment_create_ubo();
// The same on a given buffer factory; replaces any earlier buffer.
void environment_create_ubo_on(gfx_buffer_factory* factory);
// Drops the buffer (shutdown and tests).
void environment_destroy_ubo();
// Writes the block into a fresh allocation. Main thread.
void environment_update_ubo();
// The block, rewritten first when its last allocation has expired. Main thread.
gfx_constant_buffer_streaming* environment_get_ubo();

// The 20 words a write puts in the block, from the fixed environment record and the light storage scale. Words
// 15-19 carry nothing and are written as 0, so a reused allocation never hands the shaders stale bytes.
void environment_block_values(float out[environment_block_words]);

// What the block asks of the 2D layer, which sits above it: after each write, the calling thread's next draw must
// rebind its uniform data. Installed by the 2D layer (UTL_services<environment_services>); empty until then.
struct environment_services {
    std::function<void()> mark_uniforms_dirty {};
};

// The render options. Field order is fixed; one integer has no setting.
struct zire_class {
    int32_t tex_res = 5; // texture resolution level 0-5
    int32_t aniso_filter = 0;
    int32_t default_view = 0;
    float rcas_rat = 0.0f;
    float LOD_bias_rat = 0.0f;
    int32_t draw_objs_06 = 0;
    int32_t draw_vecs_03 = 0;
    int32_t draw_detail_apt_03 = 0;
    int32_t draw_cars_05 = 0;
    int32_t draw_view_ind = 0;
    int32_t draw_gload = 0;
    int32_t comp_texes = 0;
    int32_t unnamed_switch = 0;
    int32_t draw_volume_fog01 = 0;
    int32_t draw_HDR = 0;
    int32_t draw_fft_water = 0;
    int32_t draw_water3d = 0;
    int32_t use_bump_maps = 0;
    int32_t use_detail_textures = 0;
};

// The process-wide render options, the storage of the "zire/" settings.
zire_class& render_options();

// The defaults: the anisotropy limit from the device (16 on a device of bucket 2, else 4, never above the
// device's maximum), the view and ratios, and the switches. tex_res is left alone.
void render_settings_set_defaults(zire_class& record, const gfx_logical_device& device);

// The texture level for the "--tex_res" option's value (null: the option is absent): 5 without it, the decimal
// value clamped to 0-5 otherwise; text that is not a number counts as 0, as a decimal read of it gives.
int32_t render_tex_res_level(const std::string* option_value);
