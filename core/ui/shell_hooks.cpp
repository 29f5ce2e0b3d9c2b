#include "core/ui/shell_hooks.h"

#include "core/OGL/OGL_palette.h"
#include "core/OGL/OGL_thread_state.h"
#include "core/debug/app_settings.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/http/http_settings.h"
#include "core/lang/language.h"
#include "core/lang/translation_files.h"

#include <string>

namespace {

UTL_frame_device* current_frame_device() { return gfx_get_current_device(); }

std::string current_device_description()
{
    // The GPU is the same for every thread: a thread that never attached still names it.
    const gfx_logical_device* device = gfx_get_process_device();
    return device ? device->get_device_name() : std::string();
}

// The frame swap's reset of the 2D colour: opaque white, written to the draw colour slot at once. Nothing is
// recorded, since the frame's command buffer has been submitted by now. A thread without a 2D state of its own
// has nothing to reset.
void reset_draw_state()
{
    OGL_thread_state* state = OGL_get_thread_state();
    if (!state)
        return;
    state->color[0] = state->color[1] = state->color[2] = state->color[3] = 1.0f;
    OGL_set_color_slot(OGL_color_slot_draw, 1.0f, 1.0f, 1.0f, 1.0f);
}

bool attach_graphics()
{
    gfx_logical_device* device = gfx_get_process_device();
    if (!device)
        return false;
    device->attach_thread();
    OGL_create_thread_state();
    return true;
}

void detach_graphics()
{
    OGL_destroy_thread_state();
    if (gfx_logical_device* device = gfx_get_current_device())
        device->detach_thread();
}

} // namespace

void graphics_runtime_members(runtime_services& record)
{
    record.current_frame_device = &current_frame_device;
    record.current_device_description = &current_device_description;
    record.reset_draw_state = &reset_draw_state;
}

spawn_thread_services shell_graphics_spawn_services()
{
    return { .attach_graphics = &attach_graphics, .detach_graphics = &detach_graphics };
}

prefs_bindings shell_prefs_bindings()
{
    prefs_bindings bindings;
    bindings.get_language = [] { return get_app_settings().language.load(); };
    bindings.set_language = [](int32_t language) { get_app_settings().language.store(language); };
    bindings.apply_language_preference = &apply_language_preference;
    // The HTTP client's setting is the one the program acts on (the user agent names it): no copy to drift from.
    bindings.get_beta = [] { return UTL_http_beta_builds() ? 1 : 0; };
    bindings.set_beta = [](int32_t beta) { UTL_http_set_beta_builds(beta != 0); };
    bindings.get_proxy = [] { return UTL_http_get_proxy(); };
    bindings.set_proxy = [](const std::string& proxy) { UTL_http_set_proxy(proxy); };
    bindings.get_dump_untranslated = &get_dump_untranslated;
    bindings.set_dump_untranslated = &set_dump_untranslated;
    return bindings;
}
