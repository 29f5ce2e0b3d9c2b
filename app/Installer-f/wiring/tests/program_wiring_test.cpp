// Each program's composition root against every services record the program calls up through: the members its
// wiring fills, the members a step of the run fills for as long as the step lasts, and the members it leaves empty
// on purpose, each with the reason. A member that a program needs and nobody fills shows here as a failure, not as
// a feature that silently does nothing. Each list names every member of its record (a record is function objects
// alone, so its size counts them): a member added to a record fails here until each program's list says what it
// does with it. Each wiring also tells the output filter the passwords of the program's command line and
// environment: each must be hidden by value once it ran.
//
// A record is installed once a process (builds with thread checks end the process on a second install), so each
// program's wiring runs in a process of its own: the death test's child, which reports every wrong member on its
// standard error and exits with 1.

#include "app/Installer-f/engine/ins_install_notices.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/ins_common/ins_run_install_step.h"
#include "app/Installer-f/ins_common/ins_sign_in_window.h"
#include "app/Installer-f/wiring/headless_wiring.h"
#include "app/Installer-f/wiring/ins_services_wiring.h"
#include "core/CLI/CLI_base.h"
#include "core/CLI/CLI_script.h"
#include "core/GUI/cli/cli_ui_browser.h"
#include "core/GUI/gui_dropdown.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_help_tips.h"
#include "core/GUI/gui_modal.h"
#include "core/GUI/gui_shell_dialogs.h"
#include "core/GUI/gui_skin.h"
#include "core/GUI/gui_static.h"
#include "core/OGL/OGL_font.h"
#include "core/OGL/OGL_legacy_shaders.h"
#include "core/OGL/OGL_shell_services.h"
#include "core/analytics/analytics_recorder.h"
#include "core/debug/debug_log.h"
#include "core/files/file_ops.h"
#include "core/files/prefs_file.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_crash.h"
#include "core/gfx/Vulkan/gfx_vk_depth_probe.h"
#include "core/gfx/Vulkan/gfx_vk_descriptor_template.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_startup.h"
#include "core/gfx/gfx_2d_hooks.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_shader_module.h"
#include "core/installer/dvd_scan.h"
#include "core/installer/license_mgr/cv_license_mgr.h"
#include "core/installer/license_mgr/jwt_verify.h"
#include "core/installer/license_mgr/token_checks.h"
#include "core/installer/signed_urls.h"
#include "core/lang/machine_id.h"
#include "core/thread/runtime_services.h"
#include "core/types/UTL_services.h"
#include "core/types/cmd_line_services.h"
#include "core/types/command_line_options.h"
#include "core/types/output_filter.h"
#include "core/ui/alert_reporter.h"
#include "core/ui/app_startup.h"
#include "core/ui/ktim.h"
#include "core/ui/main_loop.h"
#include "core/ui/window_placement.h"
#include "core/ui/worker_threads.h"
#include "engine/effects/environment.h"
#include "platform/desktop_module/desktop_module.h"
#include "platform/shell_open.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>

namespace {

// What the program does with one member: its wiring fills it, a step of the run fills it while the step lasts, or
// it stays empty; `why` says which step, or why empty is right for this program.
enum class use { filled, during_step, empty };

template <class Record> struct member {
    const char* name;
    bool (*is_filled)(const Record&);
    use how;
    const char* why = "";
};

#define FILLED(member_name)                                                                                            \
    { #member_name, [](const auto& r) { return static_cast<bool>(r.member_name); }, use::filled }
#define STEP(member_name, why)                                                                                         \
    { #member_name, [](const auto& r) { return static_cast<bool>(r.member_name); }, use::during_step, why }
#define EMPTY(member_name, why)                                                                                        \
    { #member_name, [](const auto& r) { return static_cast<bool>(r.member_name); }, use::empty, why }

// The wrong members of the record installed now, one line each, in `problems`.
template <class Record>
void check_record(std::string& problems, const char* record_name, std::initializer_list<member<Record>> members)
{
    if (sizeof(Record) != members.size() * sizeof(std::function<void()>))
        problems += std::string(record_name) + ": the list does not name every member of the record\n";
    const auto installed = UTL_services<Record>::get();
    for (const member<Record>& m : members) {
        const bool filled = m.is_filled(*installed);
        if (filled && m.how != use::filled)
            problems += std::string(record_name) + "." + m.name + " is filled after the wiring; listed as "
                + (m.how == use::empty ? "empty: " : "filled by a step: ") + m.why + "\n";
        else if (!filled && m.how == use::filled)
            problems += std::string(record_name) + "." + m.name + " is empty after the wiring\n";
    }
}

#define CHECK_RECORD(problems, record, ...) check_record<record>(problems, #record, { __VA_ARGS__ })

// Ends the child: 0 when every record matched its list, else 1 after the wrong members on standard error.
[[noreturn]] void report(const std::string& problems)
{
    std::fputs(problems.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(problems.empty() ? 0 : 1);
}

// The command line and environment each program's wiring is given, with the passwords that must then be hidden by
// value: the output filter must hide each one standing alone in a text, where no reading of addresses finds it.
// The proxy variables are read as libcurl reads them: http_proxy in lower case only, so "HTTP_PROXY" is never used
// and stays unregistered.
constexpr const char* wiring_command_line
    = "--signing_server=http://wire:Sign1ngW1re@127.0.0.1:9 --proxy=wire:ProxyW1re42@127.0.0.1:3128";
constexpr const char* wiring_secrets[] = { "Sign1ngW1re", "ProxyW1re42", "EnvHttpW1re", "EnvHttpsW1re" };

void set_wiring_environment()
{
    ::setenv("http_proxy", "carol:EnvHttpW1re@127.0.0.1:3128", 1);
    ::setenv("HTTPS_PROXY", "http://carol:EnvHttpsW1re@127.0.0.1:3128", 1);
    ::setenv("HTTP_PROXY", "carol:NotReadW1re@127.0.0.1:3128", 1);
}

// What the wiring told the output filter: every password of the command line and the environment that the program
// uses, and nothing libcurl would not read.
void check_registered_secrets(std::string& problems)
{
    for (const char* secret : wiring_secrets) {
        const std::string text = std::string("the password is ") + secret + ".";
        if (UTL_filtered_output(text) != "the password is {redacted}.")
            problems += std::string("output filter: ") + secret + " is not hidden after the wiring\n";
    }
    if (UTL_filtered_output("NotReadW1re") != "NotReadW1re")
        problems += "output filter: HTTP_PROXY, which libcurl never reads, was registered\n";
}

// The records every program gets from the shell, with the shell's members alone: no device, window or dialog.
void check_headless_shell_records(std::string& problems)
{
    CHECK_RECORD(problems, runtime_services, FILLED(show_queued_alerts), FILLED(is_main_thread),
        FILLED(last_frame_seconds),
        EMPTY(current_frame_device, "no graphics device: the runloop's tasks run on no device"),
        EMPTY(current_device_description, "no graphics device: alerts and reports name no GPU"),
        EMPTY(reset_draw_state, "no graphics device: no frame swap to reset the draw state at"));
    CHECK_RECORD(problems, alert_reporter_services,
        EMPTY(show_message_box, "no window: an alert is written to the log and standard error"), FILLED(shutdown),
        FILLED(park_worker), EMPTY(frame_open, "no window: no frame is ever open"));
    CHECK_RECORD(problems, ktim_services, FILLED(advance_timer_queue),
        EMPTY(set_palette_entry, "no 2D layer: no palette to animate"),
        EMPTY(refresh_environment, "no graphics device: no environment block to write"));
    CHECK_RECORD(problems, debug_log_services, FILLED(elapsed_seconds));
    CHECK_RECORD(problems, output_filter_services, EMPTY(hide_secret_words, "no command line: no secret words to hide"),
        FILLED(hide_address_credentials));
}

// What the programs without a window leave to the libraries' own defaults, and the start-up's steps of a
// windowed program, which they skip.
void check_headless_defaults(std::string& problems)
{
    constexpr const char* no_window = "no display, device or window: start-up skips the step";
    CHECK_RECORD(problems, app_startup_services, EMPTY(apply_texture_resolution, no_window),
        EMPTY(command_line_allowed, "no command line: scripts and telnet are the windowed program's"),
        EMPTY(start_command_line, "no command line"), EMPTY(open_display, no_window),
        EMPTY(apply_monitor_bounds, no_window), EMPTY(start_graphics_device, no_window),
        EMPTY(create_2d_memory_controller, no_window), EMPTY(create_windows, no_window),
        EMPTY(open_startup_commands, no_window), EMPTY(bind_2d_draw_context, no_window),
        EMPTY(reset_render_settings, no_window), EMPTY(initialise_modules, no_window),
        EMPTY(initialise_environment, no_window), EMPTY(close_startup_commands, no_window),
        EMPTY(create_alert_dialogs, no_window), EMPTY(run_language_picker, "no interface language to pick"),
        EMPTY(show_init_progress, no_window), EMPTY(release_startup_commands, no_window),
        EMPTY(save_graphics_caches, no_window), EMPTY(finish_captures, "no command line: no captures"),
        EMPTY(unregister_window_class, no_window), EMPTY(stop_command_line, "no command line"));
    CHECK_RECORD(problems, spawn_thread_services, EMPTY(attach_graphics, "no graphics device to attach to"),
        EMPTY(detach_graphics, "no graphics device to attach to"));
    CHECK_RECORD(problems, file_launch_services, EMPTY(shell_open, "the program starts no other program"),
        EMPTY(app_shutdown, "the program starts no other program"));
    constexpr const char* no_opener = "the program opens nothing with the desktop's opener: no opener writes to it";
    CHECK_RECORD(
        problems, shell_open_services, EMPTY(opener_output, no_opener), EMPTY(opener_output_left_out, no_opener));
    CHECK_RECORD(problems, dvd_scan_services, EMPTY(drive_roots, "the platform layer's drives"),
        EMPTY(read_language_list, "no interface language to offer"));
    CHECK_RECORD(problems, machine_id_services, EMPTY(list_adapters, "the system's network adapters"),
        EMPTY(may_log, "the failure line goes to the log from any thread"));
    CHECK_RECORD(problems, analytics_services,
        EMPTY(list_displays, "no display layer linked: the analytics session lists no monitors"));
    CHECK_RECORD(problems, prefs_bindings, EMPTY(get_language, "no interface language: the texts are English"),
        EMPTY(set_language, "no interface language"), EMPTY(apply_language_preference, "no interface language"),
        EMPTY(get_beta, "the beta choice is the command line's (--beta)"), EMPTY(set_beta, "nothing to remember"),
        EMPTY(get_proxy, "the proxy is the command line's (--proxy)"), EMPTY(set_proxy, "nothing to remember"),
        EMPTY(get_vsync, "nothing is drawn"), EMPTY(get_dump_untranslated, "no interface language"),
        EMPTY(set_dump_untranslated, "no interface language"));
}

void check_installer()
{
    set_wiring_environment();
    ins_install_services(wiring_command_line);
    std::string problems;
    check_registered_secrets(problems);

    // The shell and its threads: the shell's, the graphics layer's and the window's members.
    CHECK_RECORD(problems, runtime_services, FILLED(show_queued_alerts), FILLED(is_main_thread),
        FILLED(last_frame_seconds), FILLED(current_frame_device), FILLED(current_device_description),
        FILLED(reset_draw_state));
    CHECK_RECORD(problems, spawn_thread_services, FILLED(attach_graphics), FILLED(detach_graphics));
    CHECK_RECORD(problems, alert_reporter_services, FILLED(show_message_box), FILLED(shutdown), FILLED(park_worker),
        FILLED(frame_open));
    CHECK_RECORD(problems, ktim_services, FILLED(advance_timer_queue), FILLED(set_palette_entry),
        EMPTY(refresh_environment, "the environment block holds nothing that changes with time: written once"));
    CHECK_RECORD(problems, debug_log_services, FILLED(elapsed_seconds));
    CHECK_RECORD(problems, output_filter_services, FILLED(hide_secret_words), FILLED(hide_address_credentials));
    CHECK_RECORD(problems, prefs_bindings, FILLED(get_language), FILLED(set_language),
        FILLED(apply_language_preference), FILLED(get_beta), FILLED(set_beta), FILLED(get_proxy), FILLED(set_proxy),
        EMPTY(get_vsync, "the installer has no vsync setting: the file keeps 0"), FILLED(get_dump_untranslated),
        FILLED(set_dump_untranslated));
    CHECK_RECORD(problems, window_placement_services, FILLED(dpi_scale));
    CHECK_RECORD(problems, main_loop_services, FILLED(command_line_allowed), FILLED(command_line_per_frame),
        FILLED(command_line_acting), FILLED(draw_installer_frame), FILLED(pace_frame));
    CHECK_RECORD(problems, app_startup_services, FILLED(apply_texture_resolution), FILLED(command_line_allowed),
        FILLED(start_command_line), FILLED(open_display), FILLED(apply_monitor_bounds),
        FILLED(start_graphics_device), FILLED(create_2d_memory_controller), FILLED(create_windows),
        FILLED(open_startup_commands), FILLED(bind_2d_draw_context), FILLED(reset_render_settings),
        FILLED(initialise_modules), FILLED(initialise_environment), FILLED(close_startup_commands),
        FILLED(create_alert_dialogs), FILLED(run_language_picker), FILLED(show_init_progress),
        FILLED(release_startup_commands), FILLED(save_graphics_caches), FILLED(finish_captures),
        EMPTY(unregister_window_class, "X11 has no window classes"), FILLED(stop_command_line));
    CHECK_RECORD(problems, file_launch_services, FILLED(shell_open), FILLED(app_shutdown));
    CHECK_RECORD(problems, shell_open_services, FILLED(opener_output), FILLED(opener_output_left_out));

    // The command line and its captures, which exist only in runs with the command line.
    constexpr const char* command_line_step = "start-up's start_command_line step, in runs with the command line";
    CHECK_RECORD(problems, command_line_services, STEP(register_command, command_line_step),
        STEP(unregister_command, command_line_step));
    CHECK_RECORD(problems, CLI_init_services, STEP(register_ui_test_commands, command_line_step),
        STEP(register_mempool_command, command_line_step));
    CHECK_RECORD(problems, CLI_credential_services, STEP(names_credential, command_line_step));
    CHECK_RECORD(problems, cli_capture_services, STEP(capture_active, command_line_step),
        STEP(main_window_bounds, command_line_step), STEP(start_recording, command_line_step),
        STEP(stop_capture, command_line_step), STEP(help_queued_work, command_line_step),
        STEP(take_screenshot, command_line_step), STEP(screenshot_in_progress, command_line_step),
        STEP(finish_captures, command_line_step), STEP(show_label, command_line_step));
    CHECK_RECORD(problems, cli_browser_services,
        STEP(evaluate, "the sign-in window fills the record while it is open"),
        STEP(close, "the sign-in window fills the record while it is open"));

    // The graphics device and its Vulkan back end.
    CHECK_RECORD(problems, gfx_shell_services, FILLED(show_message_box),
        EMPTY(register_window_classes, "X11 has no window classes to register"));
    CHECK_RECORD(problems, gfx_shader_command_services, STEP(register_command, command_line_step),
        STEP(unregister_command, command_line_step), STEP(rebuild_window_pipelines, command_line_step));
    constexpr const char* bind_step
        = "start-up's bind_2d_draw_context step: before it the device draws without the 2D layer";
    CHECK_RECORD(problems, gfx_2d_hooks, STEP(transform_constants, bind_step), STEP(set_top_left_origin, bind_step),
        STEP(reversed_depth, bind_step), STEP(unproject, bind_step), STEP(default_texture, bind_step));
    CHECK_RECORD(problems, gfx_draw_state_services, STEP(mark_draw_state_dirty, bind_step),
        STEP(mark_global_uniforms_changed, bind_step), STEP(view_count, bind_step));
    CHECK_RECORD(problems, gfx_vk_check_services, FILLED(on_device_lost));
    CHECK_RECORD(problems, gfx_vk_command_buffer_services,
        EMPTY(write_global_set, "the 2D layer writes its sets itself when it binds its shaders"),
        EMPTY(set_top_left_origin, "the 2D layer takes each pass's origin from the device hooks (gfx_2d_hooks)"),
        FILLED(make_checkpoints), FILLED(reset_queries));
    constexpr const char* checkpoint_dump
        = "the checkpoint dump's own fallback: checkpoints need AMD's buffer markers, which this driver lacks";
    CHECK_RECORD(problems, gfx_vk_checkpoint_services, EMPTY(describe_shader, checkpoint_dump),
        EMPTY(describe_set_bindings, checkpoint_dump), EMPTY(set_template, checkpoint_dump));
    CHECK_RECORD(problems, gfx_vk_depth_probe_services,
        EMPTY(reversed_depth, "the installer's frames have no depth to probe: the device's capability"),
        EMPTY(resolve_multisampled, "the installer draws no multisampled depth"));
    CHECK_RECORD(problems, gfx_vk_descriptor_services,
        EMPTY(default_texture, "an empty slot takes the 2D hooks' default texture, the texture manager's"));
    CHECK_RECORD(problems, gfx_vk_startup_services, EMPTY(load_runtime, "volk finds the system's Vulkan loader"));
    CHECK_RECORD(problems, gfx_vk_validation_services,
        EMPTY(on_message, "the validation layer's messages go to the log; a listener is the validation tests'"));
    CHECK_RECORD(problems, environment_services,
        EMPTY(mark_uniforms_dirty, "the 2D layer's draws fetch the environment block at every bind"));

    // The 2D layer.
    CHECK_RECORD(problems, OGL_shell_services, FILLED(add_pipeline_builder));
    CHECK_RECORD(problems, OGL_environment_services, FILLED(create_ubo), FILLED(get_ubo));
    CHECK_RECORD(problems, OGL_font_services, FILLED(get_font));

    // The widget toolkit.
    CHECK_RECORD(problems, gui_host_services, FILLED(now), FILLED(frame_interval), FILLED(mouse_position),
        FILLED(ui_scale), FILLED(double_click_seconds), FILLED(cursor_and_tooltip_update), FILLED(push_debug_label),
        FILLED(pop_debug_label), FILLED(draw_context), FILLED(begin_draw), FILLED(window_at_rect_centre),
        FILLED(get_clipboard_text), FILLED(set_clipboard_text), FILLED(shift_key_down));
    CHECK_RECORD(problems, gui_os_window_services, FILLED(window_count), FILLED(window_at), FILLED(desktop_bounds),
        FILLED(total_bounds), FILLED(fullscreen_bounds_for_monitor), FILLED(find_window_for_rect),
        FILLED(maps_to_screen), FILLED(create_window), FILLED(destroy_window), FILLED(os_window_bounds),
        FILLED(quit_requested));
    CHECK_RECORD(problems, gui_cursor_services, FILLED(make_cursor_from_pixels), FILLED(set_cursor),
        FILLED(set_arrow_cursor), FILLED(destroy_cursor), FILLED(hide_cursor), FILLED(show_cursor),
        FILLED(cursor_visible), FILLED(key_seen));
    CHECK_RECORD(problems, gui_modal_services, FILLED(modal_loop_frame), FILLED(can_show_dialogs), FILLED(ui_state),
        FILLED(set_ui_state), FILLED(enter_state), FILLED(suspend_open_frame), FILLED(resume_frame),
        FILLED(command_line_per_frame), FILLED(quit_requested), FILLED(modal_run));
    CHECK_RECORD(problems, gui_skin_services, FILLED(image_size), FILLED(draw_image), FILLED(draw_image_piece));
    CHECK_RECORD(problems, gui_text_services, FILLED(metrics), FILLED(measure), FILLED(wrapped_line_count),
        FILLED(draw), FILLED(font_metrics), FILLED(font_measure), FILLED(font_fit), FILLED(font_draw));
    CHECK_RECORD(problems, gui_placard_services, FILLED(set_accent_color));
    CHECK_RECORD(problems, gui_dropdown_services,
        EMPTY(show_popup, "an open list is the dropdown's own overlay"),
        EMPTY(remove_popup, "an open list is the dropdown's own overlay"),
        EMPTY(make_filter_box, "the filter box is the toolkit's search box"));
    CHECK_RECORD(problems, gui_shell_dialog_services,
        EMPTY(open_link, "the alert's link opens with the desktop's handler (shell_open)"));

    // The install engine, the account and the sign-in's browser windows.
    CHECK_RECORD(problems, ins_plan_services, FILLED(ask_file_modified));
    CHECK_RECORD(problems, ins_notice_services, FILLED(open_in_browser), FILLED(request_app_quit));
    CHECK_RECORD(problems, ins_store_copy_services,
        EMPTY(copy_store, "the run-install step copies the store through the account session itself"));
    CHECK_RECORD(problems, dvd_scan_services, EMPTY(drive_roots, "the platform layer's drives"),
        FILLED(read_language_list));
    CHECK_RECORD(problems, access_token_services, FILLED(request_token));
    CHECK_RECORD(problems, auth_refresh_timer_services, FILLED(wait));
    CHECK_RECORD(problems, jwt_clock_services, EMPTY(now, "the system clock"));
    CHECK_RECORD(problems, cv_license_mgr_sign_in_services,
        EMPTY(show_authorize_page, "the sign-in window hands each attempt its own page"));
    CHECK_RECORD(problems, ins_browser_services, FILLED(create_host), FILLED(block_main_window),
        FILLED(prompt_credentials));
    CHECK_RECORD(problems, desktop_module_services, FILLED(log));
    CHECK_RECORD(problems, machine_id_services, EMPTY(list_adapters, "the system's network adapters"),
        EMPTY(may_log, "the failure line goes to the log from any thread"));
    CHECK_RECORD(problems, analytics_services, FILLED(list_displays));
    report(problems);
}

// The windowed installer's start-up step that brings the command line up, run as a run with the command line runs
// it: every record the lists above leave to that step is filled once it ran. Its telnet server takes a free port.
void check_installer_command_line_step()
{
    set_wiring_environment();
    ins_install_services(wiring_command_line);
    get_command_line_options().parse_only("--testing --telnet_port=0");
    UTL_services<app_startup_services>::get()->start_command_line();
    std::string problems;
    CHECK_RECORD(problems, command_line_services, FILLED(register_command), FILLED(unregister_command));
    CHECK_RECORD(problems, CLI_init_services, FILLED(register_ui_test_commands), FILLED(register_mempool_command));
    CHECK_RECORD(problems, CLI_credential_services, FILLED(names_credential));
    CHECK_RECORD(problems, cli_capture_services, FILLED(capture_active), FILLED(main_window_bounds),
        FILLED(start_recording), FILLED(stop_capture), FILLED(help_queued_work), FILLED(take_screenshot),
        FILLED(screenshot_in_progress), FILLED(finish_captures), FILLED(show_label));
    CHECK_RECORD(problems, gfx_shader_command_services, FILLED(register_command), FILLED(unregister_command),
        FILLED(rebuild_window_pipelines));
    report(problems);
}

void check_headless_install()
{
    set_wiring_environment();
    headless_install_services(wiring_command_line);
    std::string problems;
    check_registered_secrets(problems);
    check_headless_shell_records(problems);
    check_headless_defaults(problems);
    CHECK_RECORD(problems, access_token_services, FILLED(request_token));
    CHECK_RECORD(problems, auth_refresh_timer_services, FILLED(wait));
    CHECK_RECORD(problems, ins_plan_services,
        STEP(ask_file_modified, "the plan's step answers from --modified_files while the plan is made"));
    CHECK_RECORD(problems, cv_license_mgr_sign_in_services,
        STEP(show_authorize_page, "the sign-in prints the address for the user's own browser while it waits"));
    CHECK_RECORD(problems, jwt_clock_services, EMPTY(now, "the system clock"));
    CHECK_RECORD(problems, ins_notice_services,
        EMPTY(open_in_browser, "linked with the install engine, never shown: the run reports a refused format itself"),
        EMPTY(request_app_quit, "never shown: the run reports a refused format itself"));
    // The device's records, which nothing fills in a program that links no graphics layer.
    constexpr const char* no_device = "no graphics device";
    CHECK_RECORD(problems, gfx_2d_hooks, EMPTY(transform_constants, no_device), EMPTY(set_top_left_origin, no_device),
        EMPTY(reversed_depth, no_device), EMPTY(unproject, no_device), EMPTY(default_texture, no_device));
    CHECK_RECORD(problems, gfx_draw_state_services, EMPTY(mark_draw_state_dirty, no_device),
        EMPTY(mark_global_uniforms_changed, no_device), EMPTY(view_count, no_device));
    CHECK_RECORD(problems, gfx_shader_command_services, EMPTY(register_command, no_device),
        EMPTY(unregister_command, no_device), EMPTY(rebuild_window_pipelines, no_device));
    CHECK_RECORD(problems, gfx_shell_services, EMPTY(show_message_box, no_device),
        EMPTY(register_window_classes, no_device));
    report(problems);
}

void check_network_diag()
{
    set_wiring_environment();
    network_diag_install_services(wiring_command_line);
    std::string problems;
    check_registered_secrets(problems);
    check_headless_shell_records(problems);
    check_headless_defaults(problems);
    report(problems);
}

} // namespace

TEST(program_wiring, the_windowed_installer_fills_every_record_it_needs)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_installer(), ::testing::ExitedWithCode(0), "");
}

TEST(program_wiring, the_windowed_installers_command_line_step_fills_the_command_lines_records)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_installer_command_line_step(), ::testing::ExitedWithCode(0), "");
}

TEST(program_wiring, the_headless_install_fills_every_record_it_needs)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_headless_install(), ::testing::ExitedWithCode(0), "");
}

TEST(program_wiring, the_network_diagnostics_fill_every_record_they_need)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_network_diag(), ::testing::ExitedWithCode(0), "");
}
