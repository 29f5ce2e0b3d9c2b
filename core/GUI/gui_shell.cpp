#include "core/GUI/gui_shell.h"

#include "core/CLI/CLI_base.h"
#include "core/CLI/CLI_session.h"
#include "core/GUI/gui_commander.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_shell_dialogs.h"
#include "core/GUI/gui_widget.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/types/UTL_services.h"
#include "core/ui/wmgr.h"

#include <cstdio>
#include <vector>

namespace {

gui_rect to_gui_rect(const wmgr_rect& r) { return gui_rect { r.left, r.bottom, r.right, r.top }; }

gui_mouse_event mouse_event_of(const shell_input_event& event)
{
    gui_mouse_event out;
    out.x = event.x;
    out.y = event.y;
    out.button = event.button;
    out.click_count = 1;
    out.time = event.time;
    return out;
}

// A press nothing in the GUI took: the root's tree takes the focus back from whatever had it.
void focus_root_after_untaken_press()
{
    gui_widget_controller* root = gui_get_root_controller();
    if (!root)
        return;
    if (gui_widget* widget = root->root_widget())
        (void)gui_take_focus(widget);
    else
        (void)gui_take_focus(root);
}

gui_widget* find_by_address(gui_widget* widget, const std::string& address)
{
    char printed[32];
    std::snprintf(printed, sizeof printed, "%p", static_cast<void*>(widget));
    if (address == printed)
        return widget;
    for (gui_widget* child : widget->children())
        if (gui_widget* found = find_by_address(child, address))
            return found;
    return nullptr;
}

// ---- The toolkit's command-line commands ----

struct gui_show_hierarchy {
    void operator()(CLI_output_pipe*, const std::vector<std::string>&) const
    {
        gui_widget_controller* root = gui_get_root_controller();
        if (!root || !root->root_widget())
            return;
        root->root_widget()->dump_tree(0);
        std::fflush(stdout);
    }
};

struct gui_widget_edit {
    void operator()(CLI_output_pipe* pipe, const std::vector<std::string>& words) const
    {
        if (words.size() < 4)
            return;
        if (!gui_find_live_widget(words[3])) {
            pipe->printf("No widget at %s.\n", words[3].c_str());
            return;
        }
        // The GUI editor window comes with the floating windows.
        pipe->printf("The widget editor is not available in this program.\n");
    }
};

struct gui_pick_window {
    void operator()(CLI_output_pipe* pipe, const std::vector<std::string>&) const
    {
        // Picking waits for a click on a floating window; there are none yet.
        pipe->printf("Window picking is not available in this program.\n");
    }
};

CLI_register_helper<gui_show_hierarchy> g_gui_show_hierarchy("gui show hierarchy", "");
CLI_register_helper<gui_widget_edit> g_gui_widget_edit("gui widget edit <string>", "");
CLI_register_helper<gui_pick_window> g_gui_pick_window("gui pick window", "");

} // namespace

int32_t gui_shell::on_input(const shell_input_event& event)
{
    switch (event.kind) {
    case shell_input_kind::mouse_down: {
        const int32_t answer = gui_mouse_down(mouse_event_of(event), 1);
        if (answer != shell_input_taken)
            focus_root_after_untaken_press();
        return answer;
    }
    case shell_input_kind::mouse_up:
        return gui_mouse_up(mouse_event_of(event));
    case shell_input_kind::mouse_move:
        gui_mouse_move(event.x, event.y);
        return shell_input_not_taken;
    case shell_input_kind::mouse_drag:
        return gui_mouse_drag(mouse_event_of(event));
    case shell_input_kind::wheel:
        return gui_mouse_wheel(event.x, event.y, static_cast<float>(event.wheel_steps));
    case shell_input_kind::key_down:
    case shell_input_kind::key_up:
        return gui_dispatch_key(event.character, event.key, event.key_flags) ? shell_input_taken
                                                                             : shell_input_not_taken;
    case shell_input_kind::focus_gained:
    case shell_input_kind::focus_lost:
        break;
    }
    return shell_input_not_taken;
}

void gui_shell::repeat_held_mouse() { gui_repeat_held_mouse_drag(); }

void gui_shell::update_frame(const wmgr_rect& window)
{
    gui_rect area = to_gui_rect(window);
    // The desktop spans every OS window (a popped-out floating window sits in one of its own), so that it is laid
    // out and hit over all of them; each window then draws its own part.
    if (m_window_manager && gui_get_root_controller() == m_window_manager) {
        const auto windows = UTL_services<gui_os_window_services>::get();
        if (windows->total_bounds)
            windows->total_bounds(area);
    }
    gui_update_frame(area);
}

void gui_shell::draw_frame(const wmgr_rect& window, OGL_draw_context& context)
{
    (void)context;
    gui_draw_frame(to_gui_rect(window));
}

uint8_t gui_shell::post_frame() { return gui_post_frame(); }

gui_widget_controller* gui_shell::root_controller() const { return gui_get_root_controller(); }

void gui_shell::set_root_controller(gui_widget_controller* controller, int32_t mode)
{
    gui_set_root_controller(controller, mode);
}

void gui_shell::show_window_manager(int32_t focus_mode)
{
    if (m_window_manager)
        gui_set_root_controller(m_window_manager, focus_mode);
}

void gui_shell::begin_modal_frame()
{
    ++m_modal_depth;
    gui_set_modal_frame(true);
    gui_suspend_deferred();
}

void gui_shell::end_modal_frame()
{
    gui_resume_deferred();
    // A modal frame inside another one leaves the flag up for the outer one.
    if (m_modal_depth > 0)
        --m_modal_depth;
    gui_set_modal_frame(m_modal_depth > 0);
}

bool gui_shell::run_alert_dialog(const alert_contents& contents, uint32_t type)
{
    return gui_run_alert_dialog(contents, type);
}

gui_shell& gui_shell_instance()
{
    static gui_shell* instance = new gui_shell;
    return *instance;
}

void gui_shell_install() { (void)shell_gui_install(&gui_shell_instance()); }

gui_widget* gui_find_live_widget(const std::string& address)
{
    gui_widget_controller* root = gui_get_root_controller();
    if (!root || !root->root_widget() || address.empty())
        return nullptr;
    return find_by_address(root->root_widget(), address);
}
