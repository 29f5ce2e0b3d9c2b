#pragma once
// The shell's one interface to the GUI toolkit.
//
// The toolkit is built after the shell, so the shell reaches it through this abstract class, which the toolkit
// implements and installs once at start-up (core/GUI/gui_shell.h). Everything the shell hands the GUI goes
// through it, as one event stream and one frame cycle:
// - input: every mouse, wheel, key and focus event of the windows, in the order they came, through on_input,
//   which answers whether the GUI took the event (the window callbacks of wmgr.cpp and the key bindings);
// - the frame: repeat_held_mouse first thing in every frame (the main loop's frame callback), then, where a frame
//   is drawn, update_frame, draw_frame and post_frame in this order (wmgr_draw_gui, wmgr_frame.h);
// - the GUI root: which controller the GUI shows, as the UI state says (app_set_ui_state, app_enter_state) and
//   as the modal runs save and restore it;
// - the modal loop's turn: a modal frame is bracketed by begin_modal_frame and end_modal_frame;
// - the alert dialog, which the alert reporter runs when the dialogs are ready.
// Every operation has a neutral default (input not taken, nothing drawn, no root, no dialog), which is what the
// shell sees while no toolkit is installed: the headless tools and most of the shell's tests.
//
// The toolkit registers its own command-line commands; nothing here knows them.
//
// Threads: main thread only, except shell_gui_get, which any thread may call (the alert reporter asks on the
// thread that raised an alert, and only uses the dialog on the main thread).

#include <cstdint>

class OGL_draw_context;
class gui_widget_controller;
struct alert_contents;
struct wmgr_rect;

// What happened. Pointer events carry a position; keys carry a character, a key code and flags.
enum class shell_input_kind : int32_t {
    mouse_down,
    mouse_up,
    // The pointer moved (hover). Followed by one mouse_drag per button 0 and 1 at the same place.
    mouse_move,
    mouse_drag,
    wheel,
    key_down,
    key_up,
    // The window gained or lost the keyboard focus.
    focus_gained,
    focus_lost,
};

struct shell_input_event {
    shell_input_kind kind = shell_input_kind::mouse_move;
    // Pointer events: window-manager coordinates (y upwards, UI units), the GUI's coordinates.
    float x = 0.0f;
    float y = 0.0f;
    // mouse_down, mouse_up, mouse_drag: 0 left, 1 right.
    int32_t button = 0;
    // wheel: notches, positive away from the user (X11 button 4 gives +1, button 5 -1).
    int32_t wheel_steps = 0;
    // Keys: the character the key typed (a Unicode code point, 0 for none; "ä" is 0xE4); the key code (cvpm_key,
    // core/ui/cmnd_registry.h); the key flags (cvpm_key_flags: Shift 1, Alt 2, Control 4, down without repeat 8,
    // up 16).
    int32_t character = 0;
    int32_t key = 0;
    uint32_t key_flags = 0;
    // Seconds of the frame timer (its frame time stamp) when the event was delivered.
    double time = 0.0;
};

// The answers of on_input: the toolkit's convention.
inline constexpr int32_t shell_input_taken = 0;
inline constexpr int32_t shell_input_not_taken = 1; // the application may treat it as its own

class shell_gui {
public:
    virtual ~shell_gui() = default;

    // ---- Input ----

    // One event of a window: shell_input_taken when the GUI took it, shell_input_not_taken when the application
    // may have it (the key bindings then run). A press the GUI does not take moves the focus to the GUI root.
    virtual int32_t on_input(const shell_input_event& event);
    // Once per frame, before anything else of the frame: buttons held without moving repeat their drag.
    virtual void repeat_held_mouse() { }

    // ---- The frame, in this order ----

    // The timers and the GUI root's update and layout into the window's rectangle (window-manager coordinates).
    virtual void update_frame(const wmgr_rect& window) { (void)window; }
    // Draws the GUI root into the 2D draw context; the caller has set a 2D projection covering the window.
    virtual void draw_frame(const wmgr_rect& window, OGL_draw_context& context)
    {
        (void)window;
        (void)context;
    }
    // The deferred calls and the deletion of closed controllers; answers the cursor and tooltip update's value.
    virtual uint8_t post_frame() { return 0; }

    // ---- The GUI root ----

    // The controller the GUI shows, or null.
    virtual gui_widget_controller* root_controller() const { return nullptr; }
    // Mode 0 normal, 1 a modal dialog on top of the old root. Null clears the root.
    virtual void set_root_controller(gui_widget_controller* controller, int32_t mode)
    {
        (void)controller;
        (void)mode;
    }
    // The floating window manager, the root of the normal UI state, becomes the GUI root with the focus mode.
    virtual void show_window_manager(int32_t focus_mode) { (void)focus_mode; }

    // ---- The modal loop's turn ----

    // Around one modal frame: the GUI's modal-frame flag, and its timers and deferred calls held back.
    virtual void begin_modal_frame() { }
    virtual void end_modal_frame() { }

    // ---- Dialogs ----

    // Runs the modal alert dialog for the contents (main thread) and returns when the user closed it; the type
    // tells whether the UI state is restored afterwards. False when the GUI has no alert dialog (then the
    // reporter prints the alert instead).
    virtual bool run_alert_dialog(const alert_contents& contents, uint32_t type)
    {
        (void)contents;
        (void)type;
        return false;
    }
};

// The installed GUI; before any is installed (and after shell_gui_install(nullptr)) one whose operations all
// keep their neutral defaults. Never null.
shell_gui& shell_gui_get();
// Installs the GUI (not owned: it lives as long as it is installed) and returns the one it replaced, null for the
// default. Start-up installs the toolkit once on the main thread; tests put a fake in place and the old one back.
shell_gui* shell_gui_install(shell_gui* gui);

// A test's GUI for the length of a scope.
class shell_gui_scope {
public:
    explicit shell_gui_scope(shell_gui& gui)
        : m_previous(shell_gui_install(&gui))
    {
    }
    ~shell_gui_scope() { (void)shell_gui_install(m_previous); }
    shell_gui_scope(const shell_gui_scope&) = delete;
    shell_gui_scope& operator=(const shell_gui_scope&) = delete;

private:
    shell_gui* m_previous;
};
