#include "core/GUI/gui_shell.h"

#include "core/CLI/CLI_base.h"
#include "core/CLI/CLI_session.h"
#include "core/GUI/gui_commander.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_shell_dialogs.h"
#include "core/GUI/gui_ui_editor.h"
#include "core/GUI/gui_widget.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/types/UTL_services.h"
#include "core/ui/wmgr.h"

#include <cstdint>
#include <cstdio>
#include <limits>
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

// The text as "%p" prints an address: an optional "0x" (either case) and 1 to 16 hexadecimal digits, nothing
// before or after. False for anything else, and for a number too large for an address.
bool parse_address(const std::string& text, uintptr_t& out)
{
    size_t at = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        at = 2;
    if (at == text.size())
        return false;
    uintptr_t value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        uintptr_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<uintptr_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uintptr_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uintptr_t>(c - 'A' + 10);
        else
            return false;
        if (value > (std::numeric_limits<uintptr_t>::max() >> 4))
            return false;
        value = (value << 4) | digit;
    }
    out = value;
    return true;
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

// The argument names a widget only when it is the address of one in a live tree; the number itself is never
// followed.
struct gui_widget_edit {
    void operator()(CLI_output_pipe* pipe, const std::vector<std::string>& words) const
    {
        if (words.size() < 4)
            return;
        const std::string& text = words[3];
        uintptr_t address = 0;
        if (!parse_address(text, address)) {
            pipe->printf("Not a widget address: %s\n", text.c_str());
            return;
        }
        gui_widget* widget = gui_live_widget_at(address);
        if (!widget) {
            pipe->printf("No widget at %s.\n", text.c_str());
            return;
        }
        (void)gui_open_ui_editor(widget);
    }
};

// The next click on a floating window opens the editor on the root widget of that window's content.
struct gui_pick_window {
    void operator()(CLI_output_pipe*, const std::vector<std::string>&) const
    {
        gui_get_floating_window_mgr()->select_window_by_mouse([](gui_widget_controller* picked) {
            if (picked && picked->root_widget())
                (void)gui_open_ui_editor(picked->root_widget());
        });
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
    uintptr_t value = 0;
    return parse_address(address, value) ? gui_live_widget_at(value) : nullptr;
}
