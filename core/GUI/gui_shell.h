#pragma once
// The toolkit's side of the shell's GUI interface (core/ui/shell_gui.h): window events go to the toolkit's mouse
// and key entries, the shell's frames run the toolkit's three passes, the shell's root changes set the GUI root,
// and its modal frames suspend the timers and deferred calls.
//
// The program installs the one instance once at start-up, on the main thread (gui_shell_install), next to the
// toolkit's host record (gui_host_services, gui_frame.h). The toolkit's command-line commands ("gui show
// hierarchy", "gui widget edit <string>", "gui pick window") are registered by this file's static records (see
// gui_find_live_widget below).
//
// Main thread only.

#include "core/ui/shell_gui.h"

#include <cstdint>
#include <string>

class gui_widget;
class gui_widget_controller;

class gui_shell final : public shell_gui {
public:
    // Mouse events go to gui_mouse_down (click count 1), gui_mouse_up, gui_mouse_move, gui_mouse_drag and
    // gui_mouse_wheel, keys to gui_dispatch_key; their answers are passed on. A press the GUI leaves gives the
    // focus to the GUI root's root widget (the root controller itself when it has none). Focus events are not
    // the GUI's.
    int32_t on_input(const shell_input_event& event) override;
    void repeat_held_mouse() override;
    void update_frame(const wmgr_rect& window) override;
    // The toolkit draws into its host's draw context, which the program's wiring makes the same global context
    // the shell passes here.
    void draw_frame(const wmgr_rect& window, OGL_draw_context& context) override;
    uint8_t post_frame() override;

    gui_widget_controller* root_controller() const override;
    void set_root_controller(gui_widget_controller* controller, int32_t mode) override;
    // The registered window manager becomes the root; without one the root is left as it is.
    void show_window_manager(int32_t focus_mode) override;

    void begin_modal_frame() override;
    void end_modal_frame() override;

    // The shell's alert dialog (gui_shell_dialogs.h): false when it is not built or cannot be shown now.
    bool run_alert_dialog(const alert_contents& contents, uint32_t type) override;

    // The controller shown in the normal UI state (the floating window manager); null: none. Not owned.
    void set_window_manager(gui_widget_controller* controller) { m_window_manager = controller; }
    gui_widget_controller* window_manager() const { return m_window_manager; }

private:
    gui_widget_controller* m_window_manager = nullptr;
    int32_t m_modal_depth = 0; // modal frames begun and not yet ended

};

// The toolkit's instance (made on first use, never destroyed).
gui_shell& gui_shell_instance();
// Installs the instance as the shell's GUI. Once, at start-up.
void gui_shell_install();

// The widget of the live trees (the GUI root's and every floating window's, gui_live_widget_at) whose address is
// the text as "%p" prints it (as the tree dump and the widget descriptions do): an optional "0x" and at most 16
// hexadecimal digits, nothing else. Null for any other text, a number too large for an address, or an address no
// live widget has. The number is compared with the widgets' addresses, never followed.
//
// "gui widget edit <string>" opens the GUI editor on that widget, and answers a line of its own to text that is not
// an address ("Not a widget address: <text>") and to an address of no live widget ("No widget at <text>.").
// "gui pick window" opens the editor on the root widget of the floating window that the next click picks.
gui_widget* gui_find_live_widget(const std::string& address);
