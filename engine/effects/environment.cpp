/*
 * Fills a small constant buffer with environment values for rendering and keeps the record of
 * render options beside it. The values come from a fixed record and one tunable, are assembled in
 * a local array and then copied into the mapped buffer. The buffer has to be created before it is
 * updated or fetched; fetching writes it first when its contents are not valid. The tunables
 * register themselves during static initialization and are bound to the fields of the same options
 * record that render_options() returns.
 */
#include "engine/effects/environment.h"

#include "core/debug/tunables.h"
#include "core/gfx/gfx_buffer_allocator.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/thread/runtime_services.h"
#include "core/types/UTL_services.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The fixed environment record the block is filled from; nothing in the program changes it.
constexpr float s_environment_record[28] = { 10, 100000, 10, 100000, 10, 100000, 1, 100000, 75000, 100000, 1.5e-05f, 0,
    0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };

// Owned here for the run; one writer, the main thread.
std::unique_ptr<gfx_constant_buffer_streaming> s_environment_ubo;

// Registered before main: the block's inputs and statistics, and the render options.
struct environment_tunables {
    tunable_var num_write;
    tunable_var sun_lx;
    tunable_var moon_lx;
    tunable_var light_storage_scale;
    // One slot for each bound option, handed out in order by n in the constructor; a new binding
    // needs the array to be large enough.
    tunable_var zire[19];

    // Calling render_options() in here completes the options record before this object is
    // complete. Statics are destroyed in reverse order, so the record outlives the bindings that
    // were given the addresses of its fields.
    environment_tunables()
    {
        tunable_register(num_write, "ubo/num_write/environment", tunable_per_frame, 0.0f);
        tunable_register(sun_lx, "lighting/E_sun_lx", tunable_setting, 133000.0f);
        tunable_register(moon_lx, "lighting/E_moon_lx", tunable_setting, 0.6f);
        tunable_register(light_storage_scale, "photometric/light_storage_scale", tunable_setting, 1.0f);
        zire_class& r = render_options();
        int n = 0;
        tunable_bind_int(zire[n++], &r.tex_res, "zire/tex_res", tunable_setting);
        tunable_bind_int(zire[n++], &r.aniso_filter, "zire/aniso_filter", tunable_setting);
        tunable_bind_int(zire[n++], &r.default_view, "zire/default_view", tunable_setting);
        tunable_bind_float(zire[n++], &r.rcas_rat, "zire/rcas_rat", tunable_setting);
        tunable_bind_float(zire[n++], &r.LOD_bias_rat, "zire/LOD_bias_rat", tunable_setting);
        tunable_bind_int(zire[n++], &r.draw_objs_06, "zire/draw_objs_06", tunable_setting);
        tunable_bind_int(zire[n++], &r.draw_vecs_03, "zire/draw_vecs_03", tunable_setting);
        tunable_bind_int(zire[n++], &r.draw_detail_apt_03, "zire/draw_detail_apt_03", tunable_setting);
        tunable_bind_int(zire[n++], &r.draw_cars_05, "zire/draw_cars_05", tunable_setting);
        tunable_bind_int(zire[n++], &r.draw_view_ind, "zire/draw_view_ind", tunable_setting);
        tunable_bind_int(zire[n++], &r.draw_gload, "zire/draw_gload", tunable_setting);
        tunable_bind_int(zire[n++], &r.comp_texes, "zire/comp_texes", tunable_setting);
        tunable_bind_int(zire[n++], &r.draw_volume_fog01, "zire/draw_volume_fog01", tunable_setting);
        tunable_bind_int(zire[n++], &r.draw_HDR, "zire/draw_HDR", tunable_setting);
        tunable_bind_int(zire[n++], &r.draw_fft_water, "zire/draw_fft_water", tunable_setting);
        tunable_bind_int(zire[n++], &r.draw_water3d, "zire/draw_water3d", tunable_setting);
        tunable_bind_int(zire[n++], &r.use_bump_maps, "zire/use_bump_maps", tunable_setting);
        tunable_bind_int(zire[n++], &r.use_detail_textures, "zire/use_detail_textures", tunable_setting);
    }
};

// A function-local static is built on the first call, so this works even when another static
// initializer gets here first.
environment_tunables& tunables()
{
    static environment_tunables instance;
    return instance;
}
// Its initializer is what makes the registration happen at start-up; without it the tunables would
// first appear when the block is first written.
const environment_tunables& s_register_at_start = tunables();

// The check depends on a hook: where no is_main_thread service is installed, it lets every thread
// through.
void check_main_thread()
{
    const auto services = UTL_services<runtime_services>::get();
    if (services->is_main_thread)
        GFX_ASSERT_MSG(services->is_main_thread(), "The environment block is written on the main thread only");
}

} // namespace

// A function-local static, because the tunables' constructor needs the record during static
// initialization, when a namespace-scope object in another file might not exist yet.
zire_class& render_options()
{
    static zire_class record;
    return record;
}

// Computes the block without touching the buffer. The caller's array must hold
// environment_block_words floats.
void environment_block_values(float out[environment_block_words])
{
    const float* record = s_environment_record;
    const float angle = record[24];
    const float scale = tunables().light_storage_scale.get_float();
    // Words that get no value below must read as zero, since the whole array is uploaded.
    std::fill(out, out + environment_block_words, 0.0f);
    out[0] = record[19];
    out[1] = record[20];
    out[2] = record[21];
    out[3] = record[10];
    out[4] = record[11];
    out[5] = record[12];
    out[6] = record[13];
    out[7] = 1000.0f;
    out[8] = 0.0f;
    out[9] = record[25];
    // The scale and its reciprocal travel together: the default 1 gives 1 and 1, a scale of 4
    // gives 4 and 0.25.
    out[10] = scale;
    out[11] = 1.0f / scale;
    // The angle as a unit vector, followed by the angle itself. The record's angle of 0 gives -1
    // and 0; a quarter turn would give 0 and 1.
    out[12] = -std::cos(angle);
    out[13] = std::sin(angle);
    out[14] = angle;
}

// Needs a current device to be set already.
void environment_create_ubo()
{
    gfx_logical_device* device = gfx_get_current_device();
    GFX_ASSERT(device != nullptr);
    environment_create_ubo_on(device);
}

// Allocates the buffer object but writes no values; the first update or fetch does that. Called
// again, it replaces the old buffer, and pointers fetched earlier dangle.
void environment_create_ubo_on(gfx_buffer_factory* factory)
{
    s_environment_ubo = std::make_unique<gfx_constant_buffer_streaming>(factory, gfx_buffer_usage_constant);
}

// Does nothing when there is no buffer. Afterwards update and fetch assert until one is created
// again.
void environment_destroy_ubo() { s_environment_ubo.reset(); }

// Rewrites the whole block each time. The dirty hook is called last, after the unmap, so whoever
// it notifies finds the new contents in place.
void environment_update_ubo()
{
    check_main_thread();
    GFX_ASSERT(s_environment_ubo != nullptr);
    float words[environment_block_words];
    environment_block_values(words);
    uint8_t* bytes = s_environment_ubo->map(environment_block_bytes);
    GFX_ASSERT(bytes != nullptr);
    // Reads environment_block_bytes from words, so that constant must not exceed the size of the
    // array.
    std::memcpy(bytes, words, environment_block_bytes);
    s_environment_ubo->unmap();
    tunable_var& count = tunables().num_write;
    tunable_set_float(count, count.get_float() + 1.0f);
    const auto services = UTL_services<environment_services>::get();
    if (services->mark_uniforms_dirty)
        services->mark_uniforms_dirty();
}

// May write the buffer, so a fetch falls under the main-thread rule whenever the contents are not
// valid. The pointer stays owned here and must not be kept past a destroy or a new create.
gfx_constant_buffer_streaming* environment_get_ubo()
{
    GFX_ASSERT(s_environment_ubo != nullptr);
    if (!s_environment_ubo->is_valid())
        environment_update_ubo();
    GFX_ASSERT(s_environment_ubo->is_valid());
    return s_environment_ubo.get();
}

// Fills the record it is given, which need not be the shared one, and leaves tex_res as it was.
void render_settings_set_defaults(zire_class& record, const gfx_logical_device& device)
{
    const gfx_device_caps& caps = device.caps();
    // The device's maximum is capped by its bucket: a maximum of 16 stays 16 in bucket 2 and
    // becomes 4 in any other, while a maximum of 2 stays 2.
    const int32_t limit = caps.bucket == 2 ? 16 : 4;
    record.aniso_filter = std::min(static_cast<int32_t>(caps.max_anisotropy), limit);
    record.default_view = 2;
    record.rcas_rat = 0.0f;
    record.LOD_bias_rat = 1.0f;
    record.draw_objs_06 = 1;
    record.draw_vecs_03 = 1;
    record.draw_detail_apt_03 = 1;
    record.draw_cars_05 = 0;
    record.draw_view_ind = 1;
    record.draw_gload = 1;
    record.comp_texes = 1;
    record.unnamed_switch = 0;
    record.draw_volume_fog01 = 1;
    record.draw_HDR = 0;
    record.draw_fft_water = 1;
    record.draw_water3d = 1;
    record.use_bump_maps = 1;
    record.use_detail_textures = 1;
}

// Reads an option's text as a level from 0 to 5: "3" gives 3, "9" gives 5 and "-2" gives 0.
int32_t render_tex_res_level(const std::string* option_value)
{
    // A missing option means the highest level, whereas text that does not start with a number
    // parses as 0.
    if (!option_value)
        return 5;
    const long value = std::strtol(option_value->c_str(), nullptr, 10);
    // Clamped while still a long; strtol saturates on overflow, so a huge number ends at 5 instead
    // of being cut off by the cast.
    return static_cast<int32_t>(std::clamp(value, 0L, 5L));
}
