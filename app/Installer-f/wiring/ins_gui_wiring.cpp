#include "app/Installer-f/wiring/ins_gui_wiring.h"

#include "app/Installer-f/ins_common/ins_dialogs.h"

#include "core/CLI/CLI_base.h"
#include "core/CLI/CLI_script.h"
#include "core/GUI/gui_help_tips.h"
#include "core/GUI/gui_popup.h"
#include "core/GUI/gui_shell.h"
#include "core/thread/runtime_state.h"
#include "core/types/UTL_services.h"
#include "core/debug/alert.h"
#include "core/types/command_line_options.h"
#include "core/ui/app_state.h"
#include "core/ui/cmnd_registry.h"
#include "core/ui/main_loop.h"
#include "core/ui/wmgr.h"
#include "core/ui/wmgr_frame.h"
#include "platform/display/cursors.h"
#include "platform/display/x11_connection.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace {

wmgr_rect to_wmgr(const gui_rect& r) { return wmgr_rect { r.left, r.bottom, r.right, r.top }; }
gui_rect to_gui(const wmgr_rect& r) { return gui_rect { r.left, r.bottom, r.right, r.top }; }

// The close callbacks of the OS windows made for floating windows, by window. Main thread only.
std::map<corvida_window*, std::function<void()>>& close_callbacks()
{
    static auto* callbacks = new std::map<corvida_window*, std::function<void()>>();
    return *callbacks;
}

void os_window_close_box(corvida_window* window, void*)
{
    auto& callbacks = close_callbacks();
    const auto found = callbacks.find(window);
    if (found == callbacks.end())
        return;
    // A copy: the callback takes the floating window down, which destroys this OS window and its entry.
    const std::function<void()> callback = found->second;
    if (callback)
        callback();
}

bool window_is_live(corvida_window* window)
{
    for (int32_t i = 0; i < wmgr_window_count(); ++i)
        if (wmgr_get_window(i) == window)
            return true;
    return false;
}

gui_os_window create_os_window(bool fullscreen, const gui_rect& rect, int32_t monitor, int32_t min_width,
    int32_t min_height, int32_t max_width, int32_t max_height, bool resizable, const std::string& title,
    std::function<void()> closed)
{
    gfx_screen_rect screen;
    if (!fullscreen && !wmgr_rect_to_screen(to_wmgr(rect), screen))
        return nullptr;
    if (fullscreen) {
        // The full-screen window covers its monitor; the rectangle only matters when it leaves that mode.
        if (!wmgr_rect_to_screen(to_wmgr(rect), screen))
            screen = gfx_screen_rect { 0, 0, rect.width(), rect.height() };
    }
    corvida_window* window = wmgr_create_window(fullscreen ? wmgr_mode_fullscreen : wmgr_mode_window,
        wmgr_usage_misc_popout, screen, fullscreen ? monitor : 0, 0, 1, min_width, min_height, max_width,
        max_height, resizable, title);
    if (!window)
        return nullptr;
    close_callbacks()[window] = std::move(closed);
    window->set_owner(&os_window_close_box, nullptr);
    return window;
}

void destroy_os_window(gui_os_window handle)
{
    auto* window = static_cast<corvida_window*>(handle);
    close_callbacks().erase(window);
    if (window && window_is_live(window))
        wmgr_destroy_window(window);
}

// The main window's frame suspended by a modal run, to be begun again after it. Main thread only.
corvida_window* s_suspended_window = nullptr;

// Who answers a dialog: the UI script of a UI-scripted run (its commands run in every modal frame and press the
// dialog's buttons), else a user at a window on a display. Any other automated run ("--script", "--fps_test",
// ...), a run without a display and a run whose window cannot draw take each dialog's default at once.
bool dialogs_can_be_answered()
{
    if (wmgr_main_window() == nullptr || UTL_window_not_ready())
        return false;
    const command_line_options& options = get_command_line_options();
    if (options.is_automated(9))
        return false;
    if (options.has_option("--ui_script"))
        return CLI_allowed();
    return display_is_open();
}

} // namespace

gui_os_window_services ins_os_window_record()
{
    return gui_os_window_services {
        .window_count = &wmgr_window_count,
        .window_at =
            [](int32_t index, gui_rect& bounds, int32_t& usage) {
                const corvida_window* window = wmgr_get_window(index);
                if (!window)
                    return false;
                wmgr_rect r;
                window->get_bounds(r);
                bounds = to_gui(r);
                usage = window->get_usage();
                return true;
            },
        .desktop_bounds =
            [](gui_rect& out) {
                wmgr_rect r;
                wmgr_get_desktop_bounds(r);
                out = to_gui(r);
            },
        .total_bounds =
            [](gui_rect& out) {
                wmgr_rect r;
                wmgr_get_total_bounds(r);
                out = to_gui(r);
            },
        .fullscreen_bounds_for_monitor =
            [](int32_t monitor, gui_rect& out) {
                wmgr_rect r;
                if (!wmgr_fullscreen_bounds_for_monitor(monitor, r))
                    return false;
                out = to_gui(r);
                return true;
            },
        .find_window_for_rect =
            [](const gui_rect& rect, gui_rect& out) {
                wmgr_rect r;
                if (!wmgr_find_window_for_rect(to_wmgr(rect), r))
                    return false;
                out = to_gui(r);
                return true;
            },
        .maps_to_screen =
            [](const gui_rect& rect) {
                gfx_screen_rect screen;
                return wmgr_rect_to_screen(to_wmgr(rect), screen);
            },
        .create_window = &create_os_window,
        .destroy_window = &destroy_os_window,
        .os_window_bounds =
            [](gui_os_window handle, gui_rect& out) {
                auto* window = static_cast<corvida_window*>(handle);
                if (!window || !window_is_live(window))
                    return false;
                wmgr_rect r;
                window->get_bounds(r);
                out = to_gui(r);
                return true;
            },
        .quit_requested = &app_quit_requested,
    };
}

gui_modal_services ins_modal_record()
{
    return gui_modal_services {
        .modal_loop_frame = &modal_loop_frame,
        .can_show_dialogs = &dialogs_can_be_answered,
        .ui_state = [] { return static_cast<int32_t>(app_ui_state()); },
        .set_ui_state =
            [](int32_t state, int32_t focus_mode) { app_set_ui_state(static_cast<ui_state>(state), focus_mode); },
        .enter_state =
            [](int32_t state, gui_widget_controller* root) { app_enter_state(static_cast<ui_state>(state), root); },
        .suspend_open_frame =
            [] {
                corvida_window* window = wmgr_open_frame_window();
                if (!window)
                    return false;
                wmgr_window_end(window);
                s_suspended_window = window;
                return true;
            },
        .resume_frame =
            [] {
                if (corvida_window* window = std::exchange(s_suspended_window, nullptr); window && window_is_live(window))
                    wmgr_window_begin(window);
            },
        .command_line_per_frame =
            [] {
                if (CLI_allowed())
                    CLI_per_frame();
            },
        .quit_requested = &app_quit_requested,
        // A close request or a key command during a dialog is the dialog's: the command registry drops it.
        .modal_run = [](bool running) { running ? app_begin_modal_run() : app_end_modal_run(); },
    };
}

gui_cursor_services ins_cursor_record()
{
    return gui_cursor_services {
        .make_cursor_from_pixels =
            [](int32_t width, int32_t height, int32_t row_padding, const uint8_t* pixels, int32_t hot_x, int32_t hot_y) {
                return gui_os_cursor { make_cursor_from_pixels(width, height, row_padding, pixels, hot_x, hot_y) };
            },
        .set_cursor = [](gui_os_cursor cursor) { set_cursor(display_cursor { cursor }); },
        .set_arrow_cursor = &set_arrow_cursor,
        .destroy_cursor = [](gui_os_cursor cursor) { destroy_cursor_image(display_cursor { cursor }); },
        .hide_cursor = &hide_cursor,
        .show_cursor = [] { (void)show_cursor(); },
        .cursor_visible = &cursor_visible,
        .key_seen = [] { return get_key_bindings().key_seen(); },
    };
}

ins_plan_services ins_plan_record() { return ins_plan_services { .ask_file_modified = &ins_ask_file_modified }; }

void ins_install_gui_wiring()
{
    UTL_services<gui_os_window_services>::install(ins_os_window_record());
    UTL_services<gui_cursor_services>::install(ins_cursor_record());
    UTL_services<gui_modal_services>::install(ins_modal_record());
    // A changed file the update would replace or delete is put to the user (the dialog runs in the modal frames
    // above; where nobody can answer it, the planning keeps the file and says so).
    UTL_services<ins_plan_services>::install(ins_plan_record());
    gui_shell_instance().set_window_manager(gui_get_floating_window_mgr());
}
