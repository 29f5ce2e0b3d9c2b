#pragma once
// Named commands and the key bindings that drive them.
//
// A command is known by a path such as "sim/operation/quit", has a description and may have one handler that is
// told when the command begins, while it is held, and when it ends. Keys, the test command line and the main
// window's close request drive commands. Several sources may hold one command at once; the hold count says how
// many do. A path that names no command resolves to index 0, the do-nothing command.
//
// The registry and the key bindings are process-wide objects built before main; everything here runs on the
// main thread without a lock. Building the registry also installs the "--cmnds" listing of the command line.

#include "core/types/cli_tables.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Told about the life cycle of the command it is registered for. The default operations do nothing.
class cmnd_handler {
public:
    virtual void command_begin(int index);
    virtual void command_continue(int index, float elapsed_seconds, float frame_seconds);
    virtual void command_end(int index);
    virtual ~cmnd_handler() = default;
};

// The built-in commands, in registration order.
enum cmnd_index : int {
    cmnd_nothing = 0,
    cmnd_quit = 1,
    cmnd_scrshot = 2,
    cmnd_menu = 3,
    cmnd_make_icons = 4,
    cmnd_make_single_icon = 5,
    cmnd_make_all_missing_icons = 6,
};

class cmnd_registry {
public:
    cmnd_registry(); // registers the built-in commands

    // The index of the first command whose path equals the text exactly, or default_index.
    int find_index(std::string_view path, int default_index) const;
    int count() const { return static_cast<int>(m_paths.size()); }
    std::string get_path(int index) const;
    std::string get_constant_name(int index) const;
    // Translated; empty for an index out of range or an empty description.
    std::string get_description(int index) const;
    // The distinct next path components below the prefix, in index order: "sim/" gives "none/" and "operation/".
    void find_by_prefix(std::string_view prefix, std::vector<std::string>& out) const;

    // The caller keeps ownership and must clear the handler (null) before it dies.
    void set_handler(int index, cmnd_handler* handler);

    // The life cycle. Begin and continue do nothing while a modal loop produces a frame or a modal run is up
    // (app_state.h): what arrives then is the dialog's, never the screen's below it. End always runs.
    void begin_command(int index);
    void continue_command(int index);
    void end_command(int index);

    int hold_count(int index) const;

private:
    bool valid(int index) const { return index >= 0 && index < count(); }
    void add(const char* constant_name, const char* path, const char* description);

    std::vector<std::string> m_constant_names;
    std::vector<std::string> m_paths;
    std::vector<std::string> m_descriptions;
    std::vector<cmnd_handler*> m_handlers; // not owned
    std::vector<int32_t> m_hold_counts;
    std::vector<float> m_hold_start_times; // frame timer's real time when the hold count last rose from 0
};

cmnd_registry& get_cmnd_registry();

// Begins, continues and ends the quit command in one go: the main window's close request.
void quit_command_callback();

// The command-line command "command <cmnd> [<float:duration>]": built from its words, it begins the command in
// the frame in which it starts, continues it every later frame and ends it once the duration has elapsed. The
// command line calls execute and then is_done every frame with its own clock's elapsed seconds.
class cli_execute_command {
public:
    explicit cli_execute_command(const std::vector<std::string>& words);
    void execute(double elapsed_seconds);
    bool is_done(double elapsed_seconds);

    int index() const { return m_index; }
    double duration() const { return m_duration; }

private:
    int m_index = 0;
    double m_duration = 0.0;
};

// The completions the "<cmnd>" placeholder offers for a typed text: every path that begins with it, in index
// order. Any word is accepted.
std::vector<std::string> cmnd_name_completions(std::string_view typed);

// Key codes the keyboard layer produces. Below 0x90 they equal the Windows virtual-key codes of the same keys;
// 0xB0..0xBD are this program's own.
enum cvpm_key : uint8_t {
    CVPM_VK_BACK = 0x08,
    CVPM_VK_TAB = 0x09,
    CVPM_VK_CLEAR = 0x0C,
    CVPM_VK_RETURN = 0x0D,
    CVPM_VK_ESCAPE = 0x1B,
    CVPM_VK_SPACE = 0x20,
    CVPM_VK_PRIOR = 0x21,
    CVPM_VK_NEXT = 0x22,
    CVPM_VK_END = 0x23,
    CVPM_VK_HOME = 0x24,
    CVPM_VK_LEFT = 0x25,
    CVPM_VK_UP = 0x26,
    CVPM_VK_RIGHT = 0x27,
    CVPM_VK_DOWN = 0x28,
    CVPM_VK_SELECT = 0x29,
    CVPM_VK_PRINT = 0x2A,
    CVPM_VK_EXECUTE = 0x2B,
    CVPM_VK_SNAPSHOT = 0x2C,
    CVPM_VK_INSERT = 0x2D,
    CVPM_VK_DELETE = 0x2E,
    CVPM_VK_HELP = 0x2F,
    CVPM_VK_0 = 0x30,
    CVPM_VK_1,
    CVPM_VK_2,
    CVPM_VK_3,
    CVPM_VK_4,
    CVPM_VK_5,
    CVPM_VK_6,
    CVPM_VK_7,
    CVPM_VK_8,
    CVPM_VK_9,
    CVPM_VK_A = 0x41,
    CVPM_VK_B,
    CVPM_VK_C,
    CVPM_VK_D,
    CVPM_VK_E,
    CVPM_VK_F,
    CVPM_VK_G,
    CVPM_VK_H,
    CVPM_VK_I,
    CVPM_VK_J,
    CVPM_VK_K,
    CVPM_VK_L,
    CVPM_VK_M,
    CVPM_VK_N,
    CVPM_VK_O,
    CVPM_VK_P,
    CVPM_VK_Q,
    CVPM_VK_R,
    CVPM_VK_S,
    CVPM_VK_T,
    CVPM_VK_U,
    CVPM_VK_V,
    CVPM_VK_W,
    CVPM_VK_X,
    CVPM_VK_Y,
    CVPM_VK_Z,
    CVPM_VK_NUMPAD0 = 0x60,
    CVPM_VK_NUMPAD1,
    CVPM_VK_NUMPAD2,
    CVPM_VK_NUMPAD3,
    CVPM_VK_NUMPAD4,
    CVPM_VK_NUMPAD5,
    CVPM_VK_NUMPAD6,
    CVPM_VK_NUMPAD7,
    CVPM_VK_NUMPAD8,
    CVPM_VK_NUMPAD9,
    CVPM_VK_MULTIPLY = 0x6A,
    CVPM_VK_ADD = 0x6B,
    CVPM_VK_SUBTRACT = 0x6D,
    CVPM_VK_DECIMAL = 0x6E,
    CVPM_VK_DIVIDE = 0x6F,
    CVPM_VK_F1 = 0x70,
    CVPM_VK_F2,
    CVPM_VK_F3,
    CVPM_VK_F4,
    CVPM_VK_F5,
    CVPM_VK_F6,
    CVPM_VK_F7,
    CVPM_VK_F8,
    CVPM_VK_F9,
    CVPM_VK_F10,
    CVPM_VK_F11,
    CVPM_VK_F12,
    CVPM_VK_F13,
    CVPM_VK_F14,
    CVPM_VK_F15,
    CVPM_VK_F16,
    CVPM_VK_F17,
    CVPM_VK_F18,
    CVPM_VK_F19,
    CVPM_VK_F20,
    CVPM_VK_F21,
    CVPM_VK_F22,
    CVPM_VK_F23,
    CVPM_VK_F24,
    CVPM_VK_EQUAL = 0xB0,
    CVPM_VK_MINUS = 0xB1,
    CVPM_VK_RBRACE = 0xB2,
    CVPM_VK_LBRACE = 0xB3,
    CVPM_VK_QUOTE = 0xB4,
    CVPM_VK_SEMICOLON = 0xB5,
    CVPM_VK_BACKSLASH = 0xB6,
    CVPM_VK_COMMA = 0xB7,
    CVPM_VK_SLASH = 0xB8,
    CVPM_VK_PERIOD = 0xB9,
    CVPM_VK_BACKQUOTE = 0xBA,
    CVPM_VK_ENTER = 0xBB,
    CVPM_VK_NUMPAD_ENT = 0xBC,
    CVPM_VK_NUMPAD_EQ = 0xBD,
};

// The symbolic name of a key code ("CVPM_VK_F4"), empty for a code the keyboard layer never produces.
std::string_view cvpm_key_name(uint8_t key);

// Key flags: modifiers in bits 0..2, the key went down (bit 3) or up (bit 4).
enum cvpm_key_flags : uint32_t {
    cvpm_ShiftFlag = 1,
    cvpm_OptionAltFlag = 2,
    // Bit 2, cvpm_ControlFlag, comes with the key names of the test commands (core/types/cli_tables.h).
    cvpm_DownFlag = 8,
    cvpm_UpFlag = 16,
};

struct key_binding {
    int32_t key = 0;
    int32_t modifiers = 0; // bits 0..2
    int32_t command = 0;
    int32_t held = 0;
};

class key_bindings {
public:
    // Load mode (0) with an empty path resets the bindings to the defaults; the bindings are never read from or
    // written to a file.
    void exchange(int mode, std::string_view path);
    // A key event from the main window. The GUI sees it first (shell_gui::on_input, core/ui/shell_gui.h); the
    // bindings run only when it did not take the key, and not during a modal frame or run (app_state.h).
    void handle_key(int character, int key, uint32_t flags);
    // Once per frame, after the frame timer: continues every held command.
    void tick_held();
    // The window lost the focus: ends every held command, once until the next bound key goes down.
    void release_all();

    const std::vector<key_binding>& bindings() const { return m_bindings; }
    bool key_seen() const { return m_key_seen != 0; }
    void set_key_seen(bool seen) { m_key_seen = seen ? 1 : 0; }

private:
    int32_t m_key_seen = 0;
    std::vector<key_binding> m_bindings;
    int32_t m_released = 0;
};

key_bindings& get_key_bindings();

// The key that types a character on a US keyboard and whether it needs Shift; false (both 0) when none does.
bool ascii_to_virtual_key(int character, uint8_t* key, bool* needs_shift);
