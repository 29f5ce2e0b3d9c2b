#include "app/Installer-f/wiring/ins_shell_wiring.h"

#include "app/Installer-f/wiring/ins_gui_wiring.h"
#include "app/Installer-f/windows/ins_init_progress.h"
#include "app/Installer-f/windows/ins_ui_main.h"
#include "app/Installer-f/windows/ui_screen_loading.h"

#include "core/CLI/CLI_base.h"
#include "core/CLI/CLI_script.h"
#include "core/CLI/CLI_session.h"
#include "core/CLI/CLI_telnet.h"
#include "core/GUI/cli/cli_ui_commands.h"
#include "core/GUI/cli/cli_widget_lookup.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_help_tips.h"
#include "core/GUI/gui_popup.h"
#include "core/GUI/gui_shell.h"
#include "core/GUI/gui_shell_dialogs.h"
#include "core/GUI/gui_skin_images.h"
#include "core/GUI/gui_skin_text.h"
#include "core/GUI/gui_static.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_font.h"
#include "core/OGL/OGL_glyph_effects.h"
#include "core/OGL/OGL_legacy_shaders.h"
#include "core/OGL/OGL_memory_controller.h"
#include "core/OGL/OGL_palette.h"
#include "core/OGL/OGL_settings.h"
#include "core/OGL/OGL_shell_services.h"
#include "core/OGL/OGL_thread_state.h"
#include "core/TEX/TEX_load.h"
#include "core/TEX/tman.h"
#include "core/debug/debug_log.h"
#include "core/debug/tunables.h"
#include "core/files/zip_archive.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_crash.h"
#include "core/gfx/Vulkan/gfx_vk_startup.h"
#include "core/gfx/gfx_2d_hooks.h"
#include "core/gfx/gfx_buffer_allocator.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_shader_commands.h"
#include "core/gfx/gfx_shader_module.h"
#include "core/thread/UTL_thread.h"
#include "core/thread/runtime_services.h"
#include "core/thread/runtime_state.h"
#include "core/types/UTL_services.h"
#include "core/types/cmd_line_services.h"
#include "core/types/command_line_options.h"
#include "core/ui/app_startup.h"
#include "core/ui/key_state.h"
#include "core/ui/ktim.h"
#include "core/ui/main_loop.h"
#include "core/ui/monitor_modes.h"
#include "core/ui/shell_hooks.h"
#include "core/ui/window_placement.h"
#include "core/ui/wmgr.h"
#include "core/ui/wmgr_capture.h"
#include "core/ui/wmgr_frame.h"
#include "core/ui/wmgr_offscreen.h"
#include "core/ui/worker_threads.h"
#include "engine/effects/environment.h"
#include "platform/display/clipboard.h"
#include "platform/display/monitors.h"
#include "platform/display/native_window.h"
#include "platform/display/x11_connection.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- The command line's record for the layers below it ----

// A command registered through command_line_services. The registry never forgets a command, so unregistering
// only empties the body: the line still matches and then prints nothing.
struct registered_body {
    command_line_services::body_type body;
};

// Main thread only (registration happens in start-up and in the subsystems' start and stop on that thread).
std::vector<std::shared_ptr<registered_body>>& registered_bodies()
{
    static auto* bodies = new std::vector<std::shared_ptr<registered_body>>();
    return *bodies;
}

uint64_t register_command_line_body(
    const std::string& syntax, const std::string& help, command_line_services::body_type body)
{
    auto entry = std::make_shared<registered_body>(registered_body { std::move(body) });
    registered_bodies().push_back(entry);
    const auto run = [entry](CLI_output_pipe* pipe, const std::vector<std::string>& words) {
        if (!entry->body)
            return;
        std::string output;
        entry->body(words, output);
        if (!output.empty())
            pipe->printf("%s", output.c_str());
    };
    CLI_register_command(syntax, new CLI_callable_command_factory<decltype(run)>(run), help);
    return registered_bodies().size();
}

void unregister_command_line_body(uint64_t id)
{
    std::vector<std::shared_ptr<registered_body>>& bodies = registered_bodies();
    if (id >= 1 && id <= bodies.size())
        bodies[id - 1]->body = {};
}

void install_command_line_records()
{
    UTL_services<command_line_services>::install(
        { .register_command = &register_command_line_body, .unregister_command = &unregister_command_line_body });
    UTL_services<gfx_shader_command_services>::install({
        .register_command =
            [](const std::string& syntax, const std::string& help, std::function<void()> body) {
                return register_command_line_body(
                    syntax, help, [body = std::move(body)](const std::vector<std::string>&, std::string&) { body(); });
            },
        .unregister_command = &unregister_command_line_body,
        .rebuild_window_pipelines = &wmgr_rerun_pipeline_builders,
    });
    UTL_services<cli_capture_services>::install({
        .capture_active = &wmgr_capture_active,
        .main_window_bounds = &wmgr_cli_main_window_bounds,
        .start_recording = &wmgr_cli_start_recording,
        .stop_capture = &wmgr_stop_capture,
        .help_queued_work = &wmgr_cli_help_queued_work,
        .take_screenshot = &wmgr_cli_take_screenshot,
        .screenshot_in_progress = &screenshot_in_progress,
        .finish_captures = &wmgr_finish_captures,
        .show_label = [](const std::string& label, double seconds) { gui_show_banner(label, seconds); },
    });
    UTL_services<CLI_init_services>::install({
        .register_ui_test_commands = &CLI_register_ui_test_commands,
        .register_mempool_command = &OGL_register_mempool_command,
    });
    UTL_services<CLI_credential_services>::install({ .names_credential = &cli_text_names_credential });
}

// "--telnet_port=N" moves the telnet server off its usual port (0 lets the system pick a free one), so that runs
// side by side, tests among them, do not fight over it. A value that is not a whole port number is refused.
void apply_telnet_port_option()
{
    const command_line_options& options = get_command_line_options();
    if (!options.has_option("--telnet_port"))
        return;
    const std::string value = options.get_value("--telnet_port");
    int port = -1;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (error != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
        debug_log_printf(
            2, "CLI", "--telnet_port=%s is not a port number; the telnet server keeps its port", value.c_str());
        return;
    }
    CLI_set_telnet_port(port);
}

void start_command_line()
{
    install_command_line_records();
    apply_telnet_port_option();
    CLI_init();
    wmgr_register_commands();
    gfx_register_shader_commands(); // "shader_module reload all" and "shader_module stats"
}

// ---- The start-up command buffer ----

// From start-up's open to its release; main thread.
gfx_object_handle<gfx_command_buffer>& startup_commands()
{
    static auto* buffer = new gfx_object_handle<gfx_command_buffer>();
    return *buffer;
}

void open_startup_commands()
{
    gfx_logical_device* device = gfx_get_current_device();
    if (!device)
        return;
    gfx_object_handle<gfx_command_buffer> buffer = device->create_command_buffer(gfx_work_graphics, "Init");
    buffer->begin();
    device->push_command_buffer(buffer.get());
    startup_commands() = std::move(buffer);
}

void close_startup_commands()
{
    gfx_logical_device* device = gfx_get_current_device();
    gfx_command_buffer* buffer = startup_commands().get();
    if (!device || !buffer)
        return;
    (void)buffer->end();
    buffer->submit();
    device->pop_command_buffer();
    device->clear_frame_capture();
}

// ---- The monitors, the device and the 2D layer ----

void apply_monitor_bounds()
{
    apply_monitor_bounds_option(get_command_line_options());
    // Without a display there are no monitors to place the windows on: the run pretends one 1920 x 1080 monitor,
    // so that its headless windows, frames and captures get the size a desktop would give them.
    if (!display_is_open() && get_monitor_count() == 0) {
        const int full_hd[4] = { 0, 0, 1920, 1080 };
        set_monitor_bounds_override(1, full_hd);
    }
}

void start_graphics_device()
{
    // The program draws with a small share of the pipeline states its modules declare: each pipeline is built when
    // a draw first needs it, so that the first frame does not wait for all of them.
    gfx_init_device([] {
        const gfx_startup_status status = gfx_vk_start_device();
        if (gfx_logical_device* device = gfx_get_current_device())
            device->caps().pipelines_on_first_use = true;
        return status;
    });
}

void create_2d_memory_controller()
{
    // It registers itself with the device and lives as long as the process; nothing ever deletes it.
    if (gfx_logical_device* device = gfx_get_current_device())
        (void)new OGL_memory_controller(device);
}

void bind_2d_draw_context()
{
    // The hooks read the thread's 2D state, so it exists first. The 2D layer's records for the device layer are
    // installed here, at their step, rather than with the rest of the wiring: before it the device draws without
    // the 2D layer (the device's own depth setting, no default texture).
    (void)OGL_create_thread_state();
    UTL_services<gfx_2d_hooks>::install(OGL_device_hooks());
    UTL_services<gfx_draw_state_services>::install(OGL_draw_state_services());
    OGL_global_draw_context().init();
}

void reset_render_settings()
{
    if (const gfx_logical_device* device = gfx_get_current_device())
        render_settings_set_defaults(render_options(), *device);
}

void initialise_modules(UTL_continuation_group* group)
{
    // The first frames' backgrounds decode meanwhile. Not earlier: another thread of the process running while the
    // loader loads the drivers or the window gets its swapchain has the pages they touch flushed from its
    // processor's TLB too, which costs them more than the decode saves.
    ins_prefetch_first_pictures();
    OGL_legacy_shader_init(group);
    OGL_font::init_once(group);
    OGL_minify_init(group);
    ogl_blur_init(group);
    (void)tman_class::global().TEX_init(&OGL_make_aa_lines_texture);
    zip_archive_registry::init();
}

void save_graphics_caches()
{
    if (gfx_logical_device* device = gfx_get_current_device())
        device->save_validation_cache();
    gfx_save_pipeline_caches();
}

// ---- Scripts ----

// The scripts of "--script" run once the window has shown its first frame. Those of "--ui_script" are the
// start-up's to queue, from the GUI's post pass of that frame (ins_main.cpp).
void queue_command_line_scripts()
{
    if (!CLI_allowed())
        return;
    if (const std::string value = get_command_line_options().get_value("--script"); !value.empty())
        CLI_queue_scripts(value);
}

uint64_t s_frames_drawn = 0; // main thread
uint64_t s_frames_paced = 0; // main thread
uint64_t s_frames_hurried = 0; // main thread

} // namespace

gui_host_services shell_gui_host_record()
{
    return gui_host_services {
        .now = [] { return get_ktim().real_time(); },
        .frame_interval = [] { return get_ktim().clamped_frame_time(); },
        .mouse_position = &wmgr_get_mouse_position,
        .ui_scale = &wmgr_get_ui_scale,
        .double_click_seconds = &get_double_click_seconds,
        // Help tips beside the resting pointer, and the OS cursor the GUI asks for.
        .cursor_and_tooltip_update = [] { return gui_help_tip_mgr().update(); },
        .push_debug_label = [](const char* name) { gfx_push_debug_label(name); },
        .pop_debug_label = &gfx_pop_debug_label,
        .draw_context = []() -> OGL_draw_context* { return &OGL_global_draw_context(); },
        .begin_draw =
            [](OGL_draw_context& context) {
                context.init();
                context.reset_state();
            },
        // The OS window under the rectangle's centre (an open dropdown list stays inside it); the rectangle itself
        // when none is there.
        .window_at_rect_centre =
            [](const gui_rect& rect) {
                const wmgr_rect wanted { rect.left, rect.bottom, rect.right, rect.top };
                corvida_window* window = wmgr_find_window_at_rect_centre(wanted);
                if (!window)
                    return rect;
                wmgr_rect bounds;
                window->get_bounds(bounds);
                return gui_rect { bounds.left, bounds.bottom, bounds.right, bounds.top };
            },
        .get_clipboard_text = [](std::string& out) { return get_clipboard_text(out); },
        .set_clipboard_text = [](const std::string& text) { set_clipboard_text(text.c_str()); },
        .shift_key_down = &is_shift_key_down,
    };
}

void ins_apply_texture_resolution()
{
    const command_line_options& options = get_command_line_options();
    const std::string value = options.get_value("--tex_res");
    const int32_t level = render_tex_res_level(options.has_option("--tex_res") ? &value : nullptr);
    // The render options hold the level; the texture loader reads its own setting of the same name.
    render_options().tex_res = level;
    tunable_set_int(TEX_tex_res_tunable(), level);
}

void ins_prefetch_first_pictures()
{
    // Images of the first image type, by their plain resource names (what the skin resolves them to at scale 1).
    const uint32_t flags = gui_image_type_option_word(0);
    std::vector<TEX_prefetch_request> requests;
    for (const std::string* name : { &ui_screen_loading_background(), &ins_ui_main::background_image() })
        requests.push_back({ .path = "RESOURCE:" + *name, .flags = flags, .keep_orientation = false });
    TEX_prefetch_files(std::move(requests));
}

void ins_forget_first_pictures() { TEX_drop_prefetched_files(); }

int32_t ins_frame_pause_ms(double previous_frame_seconds)
{
    if (!(previous_frame_seconds < 0.03))
        return 0;
    return static_cast<int32_t>((0.033 - previous_frame_seconds) * 1000.0);
}

void ins_draw_frame()
{
    corvida_window* window = wmgr_main_window();
    if (!window)
        return;
    // Paced from the second frame on: the first is shown as soon as it can be. Input that ends the pause is taken
    // before the GUI's update; it may have closed the window or asked to quit.
    if (s_frames_drawn > 0) {
        ins_pace_frame();
        window = wmgr_main_window();
        if (!window || app_quit_requested())
            return;
    }
    // The GUI's update, drawing and post pass; without a GUI root the frame is the window's cleared pass. A frame
    // that would show what the window shows already is not drawn again.
    (void)wmgr_present_gui_frame(window, wmgr_gui_pass::main);
    // Every further window (a popped-out floating window) shows its part of the same GUI.
    for (int32_t i = 1; i < wmgr_window_count(); ++i)
        (void)wmgr_present_gui_frame(wmgr_get_window(i), wmgr_gui_pass::part);
    if (s_frames_drawn++ == 0)
        queue_command_line_scripts();
}

uint64_t ins_frames_drawn() { return s_frames_drawn; }

void ins_pace_frame()
{
    ++s_frames_paced;
    // A script's click or keys go on in the next frame; it is drawn at once, as a user's input is.
    if (CLI_acting()) {
        ++s_frames_hurried;
        return;
    }
    pause_frame_for_input(ins_frame_pause_ms(get_ktim().clamped_frame_time()));
}

uint64_t ins_frames_paced() { return s_frames_paced; }

uint64_t ins_frames_hurried() { return s_frames_hurried; }

void ins_install_shell_wiring()
{
    // The job system's record: the shell's members (queued alerts, main thread, frame time) and the graphics
    // layer's (frame device, GPU name, the frame swap's draw-state reset). The thread start's graphics hooks.
    runtime_services runtime;
    shell_runtime_members(runtime);
    graphics_runtime_members(runtime);
    UTL_services<runtime_services>::install(std::move(runtime));
    UTL_services<spawn_thread_services>::install(shell_graphics_spawn_services());
    // The alerts: the shell's short shutdown and worker parking, the window's message box and open frame.
    alert_reporter_services alerts;
    shell_alert_members(alerts);
    window_alert_members(alerts);
    UTL_services<alert_reporter_services>::install(std::move(alerts));
    // The frame timer: its wait queue (the shell's), and the pulse of the palette's status colours 82 to 87 (the
    // 2D layer's table). The environment block holds nothing that changes with time here: no refresh per frame.
    ktim_services timer = shell_ktim_services();
    timer.set_palette_entry = &OGL_palette_set;
    UTL_services<ktim_services>::install(std::move(timer));
    UTL_services<debug_log_services>::install(shell_debug_log_services());
    // A device that cannot run says so in the same message box; X11 has no window classes to register.
    UTL_services<gfx_shell_services>::install({ .show_message_box = &alert_system_message_box });
    // A lost device is reported with what its queues were doing; the command buffers make their checkpoints and
    // read their queries back through the same diagnostics.
    UTL_services<gfx_vk_check_services>::install(gfx_vk_diagnostic_check_services());
    UTL_services<gfx_vk_command_buffer_services>::install(gfx_vk_diagnostic_command_buffer_services());
    UTL_services<prefs_bindings>::install(shell_prefs_bindings());
    UTL_services<OGL_shell_services>::install(wmgr_ogl_shell_services());
    // The window is sized for the display's DPI by the same factor that chooses the UI scale, so that a 200 %
    // display gets a window twice the size for a GUI drawn twice as large.
    UTL_services<window_placement_services>::install({ .dpi_scale = &x11_get_dpi_scale });
    UTL_services<OGL_environment_services>::install({
        .create_ubo = &environment_create_ubo,
        .get_ubo = []() -> gfx_buffer* { return environment_get_ubo(); },
    });
    // The widget toolkit: what it reads of the shell, and the shell's one GUI interface.
    UTL_services<gui_host_services>::install(shell_gui_host_record());
    gui_shell_install();
    // Its floating windows and modal runs through the shell's windows and modal frames.
    ins_install_gui_wiring();
    // Its skin: images, fonts and text styles from the embedded resources, the image cache released per frame. The
    // 2D layer's font-id measures and the placards read the skin's font table and accent colour.
    UTL_services<gui_skin_services>::install(gui_skin_services_record());
    UTL_services<gui_text_services>::install(gui_text_services_record());
    UTL_services<OGL_font_services>::install(gui_skin_font_services());
    UTL_services<gui_placard_services>::install(gui_skin_placard_services());
    gui_skin_hook_cache_release();
    UTL_services<main_loop_services>::install({
        .command_line_allowed = &CLI_allowed,
        .command_line_per_frame = &CLI_per_frame,
        .command_line_acting = &CLI_acting,
        .draw_installer_frame = &ins_draw_frame,
        // The modal frames of the dialogs keep the installer's pace.
        .pace_frame = &ins_pace_frame,
    });
    UTL_services<app_startup_services>::install({
        .apply_texture_resolution = &ins_apply_texture_resolution,
        .command_line_allowed = &CLI_allowed,
        .start_command_line = &start_command_line,
        .open_display = [] { (void)display_open(nullptr); },
        .apply_monitor_bounds = &apply_monitor_bounds,
        .start_graphics_device = &start_graphics_device,
        .create_2d_memory_controller = &create_2d_memory_controller,
        .create_windows = &wmgr_create_windows,
        .open_startup_commands = &open_startup_commands,
        .bind_2d_draw_context = &bind_2d_draw_context,
        .reset_render_settings = &reset_render_settings,
        .initialise_modules = &initialise_modules,
        .initialise_environment = &OGL_environment_init,
        .close_startup_commands = &close_startup_commands,
        .create_alert_dialogs = &create_alert_dialogs,
        .run_language_picker = &run_language_picker,
        .show_init_progress = &show_init_progress,
        .release_startup_commands = [] { startup_commands() = {}; },
        .save_graphics_caches = &save_graphics_caches,
        .finish_captures = &wmgr_finish_captures,
        .stop_command_line = &CLI_shutdown,
    });
}
