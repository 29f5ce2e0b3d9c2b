/*
 * Keeps the table of commands and turns keys, command-line words and close requests into begin,
 * continue and end calls on a command's handler. A key passes through handle_key to the GUI first
 * and, if not taken there, to the bindings, which call the registry; tick_held then repeats the
 * continue until the key-up or release_all ends it. A command is addressed by its index into
 * parallel arrays, and its hold count lets several sources share it. The bindings start out empty,
 * so exchange has to load the defaults before a key can drive a command.
 */
#include "core/ui/cmnd_registry.h"

#include "core/types/command_line_options.h"
#include "core/types/translate.h"
#include "core/ui/app_state.h"
#include "core/ui/ktim.h"
#include "core/ui/shell_gui.h"

#include <atomic>
#include <cstdlib>
#include <utility>

void cmnd_handler::command_begin(int) { }
void cmnd_handler::command_continue(int, float, float) { }
void cmnd_handler::command_end(int) { }

namespace {

struct builtin_command {
    const char* constant_name;
    const char* path;
    const char* description;
    // 0 means that exchange makes no binding for the command.
    uint8_t default_key;
    // Compared for equality with the low three flag bits, so 0 demands that no modifier is down.
    int32_t default_modifiers;
};

// The position in this table becomes the command's index, so the rows must stay in the order of
// cmnd_index; a row put in the middle would shift the constants after it onto the wrong commands.
constexpr builtin_command builtin_commands[] = {
    { "cmnd_nothing", "sim/none/none", "Do nothing.", 0, 0 },
    { "cmnd_quit", "sim/operation/quit", "Quit Corvida.", CVPM_VK_F4, cvpm_OptionAltFlag },
    { "cmnd_scrshot", "sim/operation/screenshot", "Take a screenshot.", CVPM_VK_SPACE, cvpm_ShiftFlag },
    { "cmnd_menu", "sim/operation/show_menu", "Show the in-sim menu.", CVPM_VK_ESCAPE, 0 },
    { "cmnd_make_icons", "sim/operation/make_current_aircraft_icons",
        "(Re)generate all icons for the current aircraft.", 0, 0 },
    { "cmnd_make_single_icon", "sim/operation/make_single_icon",
        "(Re)generate the icon for the current aircraft & livery.", 0, 0 },
    { "cmnd_make_all_missing_icons", "sim/operation/make_missing_icons",
        "Generate all missing aircraft & livery icons.", 0, 0 },
};

// One character and the keystroke that types it; 'a' and 'A' share key 0x41 and differ only in
// shift.
struct key_row {
    uint8_t character;
    uint8_t key;
    bool shift;
};

// A US keyboard, searched in order up to the terminating zero: the control codes first, then every printable
// character from the space to '~'.
constexpr key_row key_table[] = {
    { 13, 0x0D, false },
    { 27, 0x1B, false },
    { 9, 0x09, false },
    { 8, 0x08, false },
    { 28, 0x25, false },
    { 29, 0x27, false },
    { 30, 0x26, false },
    { 31, 0x28, false },
    { ' ', 0x20, false },
    { '!', 0x31, true },
    { '"', 0xB4, true },
    { '#', 0x33, true },
    { '$', 0x34, true },
    { '%', 0x35, true },
    { '&', 0x37, true },
    { '\'', 0xB4, false },
    { '(', 0x39, true },
    { ')', 0x30, true },
    { '*', 0x38, true },
    { '+', 0xB0, true },
    { ',', 0xB7, false },
    { '-', 0xB1, false },
    { '.', 0xB9, false },
    { '/', 0xB8, false },
    { '0', 0x30, false },
    { '1', 0x31, false },
    { '2', 0x32, false },
    { '3', 0x33, false },
    { '4', 0x34, false },
    { '5', 0x35, false },
    { '6', 0x36, false },
    { '7', 0x37, false },
    { '8', 0x38, false },
    { '9', 0x39, false },
    { ':', 0xB5, true },
    { ';', 0xB5, false },
    { '<', 0xB7, true },
    { '=', 0xB0, false },
    { '>', 0xB9, true },
    { '?', 0xB8, true },
    { '@', 0x32, true },
    { 'A', 0x41, true },
    { 'B', 0x42, true },
    { 'C', 0x43, true },
    { 'D', 0x44, true },
    { 'E', 0x45, true },
    { 'F', 0x46, true },
    { 'G', 0x47, true },
    { 'H', 0x48, true },
    { 'I', 0x49, true },
    { 'J', 0x4A, true },
    { 'K', 0x4B, true },
    { 'L', 0x4C, true },
    { 'M', 0x4D, true },
    { 'N', 0x4E, true },
    { 'O', 0x4F, true },
    { 'P', 0x50, true },
    { 'Q', 0x51, true },
    { 'R', 0x52, true },
    { 'S', 0x53, true },
    { 'T', 0x54, true },
    { 'U', 0x55, true },
    { 'V', 0x56, true },
    { 'W', 0x57, true },
    { 'X', 0x58, true },
    { 'Y', 0x59, true },
    { 'Z', 0x5A, true },
    { '[', 0xB3, false },
    { '\\', 0xB6, false },
    { ']', 0xB2, false },
    { '^', 0x36, true },
    { '_', 0xB1, true },
    { '`', 0xBA, false },
    { 'a', 0x41, false },
    { 'b', 0x42, false },
    { 'c', 0x43, false },
    { 'd', 0x44, false },
    { 'e', 0x45, false },
    { 'f', 0x46, false },
    { 'g', 0x47, false },
    { 'h', 0x48, false },
    { 'i', 0x49, false },
    { 'j', 0x4A, false },
    { 'k', 0x4B, false },
    { 'l', 0x4C, false },
    { 'm', 0x4D, false },
    { 'n', 0x4E, false },
    { 'o', 0x4F, false },
    { 'p', 0x50, false },
    { 'q', 0x51, false },
    { 'r', 0x52, false },
    { 's', 0x53, false },
    { 't', 0x54, false },
    { 'u', 0x55, false },
    { 'v', 0x56, false },
    { 'w', 0x57, false },
    { 'x', 0x58, false },
    { 'y', 0x59, false },
    { 'z', 0x5A, false },
    { '{', 0xB3, true },
    { '|', 0xB6, true },
    { '}', 0xB2, true },
    { '~', 0xBA, true },
    { 0, 0, false },
};
// A row added or removed has to change this count too. The zero row must stay last, as it is what
// stops the search.
static_assert(std::size(key_table) == 104, "103 rows and the terminating zero");

}

cmnd_registry::cmnd_registry()
{
    for (const builtin_command& c : builtin_commands)
        add(c.constant_name, c.path, c.description);
}

// Appends one element to each array, which keeps them the same length. valid() checks an index
// against m_paths alone, so an array left out here would be read past its end.
void cmnd_registry::add(const char* constant_name, const char* path, const char* description)
{
    m_constant_names.emplace_back(constant_name);
    m_paths.emplace_back(path);
    m_descriptions.emplace_back(description);
    m_handlers.push_back(nullptr);
    m_hold_counts.push_back(0);
    m_hold_start_times.push_back(0.0f);
}

int cmnd_registry::find_index(std::string_view path, int default_index) const
{
    for (int i = 0; i < count(); ++i)
        if (m_paths[static_cast<size_t>(i)] == path)
            return i;
    return default_index;
}

std::string cmnd_registry::get_path(int index) const
{
    return valid(index) ? m_paths[static_cast<size_t>(index)] : std::string();
}

std::string cmnd_registry::get_constant_name(int index) const
{
    return valid(index) ? m_constant_names[static_cast<size_t>(index)] : std::string();
}

std::string cmnd_registry::get_description(int index) const
{
    if (!valid(index) || m_descriptions[static_cast<size_t>(index)].empty())
        return {};
    // Translated at each call, since the table keeps the text as it was registered.
    return translate_string(m_descriptions[static_cast<size_t>(index)], 0, {});
}

void cmnd_registry::find_by_prefix(std::string_view prefix, std::vector<std::string>& out) const
{
    out.clear();
    for (const std::string& path : m_paths) {
        // A path equal to the prefix is skipped, as nothing would be left to offer.
        if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string rest = path.substr(prefix.size());
        const size_t slash = rest.find('/');
        // Cuts behind the first slash and keeps it, which marks a component that has more below
        // it: with "sim/", "operation/quit" becomes "operation/", while with "sim/operation/" the
        // rest "quit" has no slash and stays whole.
        if (slash != std::string::npos)
            rest.erase(slash + 1);
        bool seen = false;
        // Several paths can shorten to the same component; the scan keeps the first, which
        // preserves index order.
        for (const std::string& o : out)
            seen = seen || o == rest;
        if (!seen)
            out.push_back(std::move(rest));
    }
}

void cmnd_registry::set_handler(int index, cmnd_handler* handler)
{
    if (valid(index))
        m_handlers[static_cast<size_t>(index)] = handler;
}

int cmnd_registry::hold_count(int index) const { return valid(index) ? m_hold_counts[static_cast<size_t>(index)] : 0; }

void cmnd_registry::begin_command(int index)
{
    if (app_in_modal_loop() || app_in_modal_run() || !valid(index))
        return;
    const size_t i = static_cast<size_t>(index);
    // Only the first holder sets the start time, so a second source that joins does not set the
    // elapsed time back.
    if (m_hold_counts[i] == 0)
        m_hold_start_times[i] = static_cast<float>(get_ktim().real_time());
    ++m_hold_counts[i];
    // Called for each begin, not just the first: two sources holding the command give the handler
    // two begins, and later two ends.
    if (cmnd_handler* h = m_handlers[i])
        h->command_begin(index);
}

void cmnd_registry::continue_command(int index)
{
    if (app_in_modal_loop() || app_in_modal_run() || !valid(index))
        return;
    const size_t i = static_cast<size_t>(index);
    // A source whose begin was not counted gets it here, so the handler hears a begin before the
    // continue. That begin also stamps the start time, from which the elapsed time below is
    // measured.
    if (m_hold_counts[i] == 0)
        begin_command(index);
    const ktim_class& timer = get_ktim();
    const float elapsed = static_cast<float>(timer.real_time() - m_hold_start_times[i]);
    if (cmnd_handler* h = m_handlers[i])
        h->command_continue(index, elapsed, timer.clamped_frame_time());
}

void cmnd_registry::end_command(int index)
{
    if (!valid(index))
        return;
    const size_t i = static_cast<size_t>(index);
    // The count stops at zero, but the handler below is told regardless. It must therefore cope
    // with an end that had no begin, as when a close request arrives during a modal run and its
    // begin and continue are dropped.
    if (m_hold_counts[i] > 0)
        --m_hold_counts[i];
    if (cmnd_handler* h = m_handlers[i])
        h->command_end(index);
}

cmnd_registry& get_cmnd_registry()
{
    // Never destroyed: the "--cmnds" listing and late callers may reach it during exit.
    static cmnd_registry* registry = [] {
        auto* r = new cmnd_registry;
        command_listing listing;
        // The listing functions capture the raw pointer, which stays valid because the registry is
        // never freed. Code that runs inside this initializer must use r: calling
        // get_cmnd_registry here would enter the static's initialization again.
        listing.all = [r] {
            std::vector<std::pair<std::string, std::string>> out;
            for (int i = 0; i < r->count(); ++i)
                out.emplace_back(r->get_path(i), r->get_description(i));
            return out;
        };
        listing.matching = [r](std::string_view filter) {
            std::vector<std::string> out;
            r->find_by_prefix(filter, out);
            return out;
        };
        set_command_listing(std::move(listing));
        return r;
    }();
    return *registry;
}

void quit_command_callback()
{
    // The three calls balance: a count of 0 goes to 1 and back to 0, and if a key already holds
    // the command its hold remains.
    cmnd_registry& r = get_cmnd_registry();
    r.begin_command(cmnd_quit);
    r.continue_command(cmnd_quit);
    r.end_command(cmnd_quit);
}

cli_execute_command::cli_execute_command(const std::vector<std::string>& words)
{
    // words[0] is the command word itself, so the path is words[1] and the duration words[2]. A
    // missing or unknown path gives index 0, and a duration that does not start with a number
    // reads as 0.
    m_index = words.size() > 1 ? get_cmnd_registry().find_index(words[1], 0) : 0;
    m_duration = words.size() > 2 ? std::strtod(words[2].c_str(), nullptr) : 0.0;
}

void cli_execute_command::execute(double elapsed_seconds)
{
    // Zero marks the starting frame and should come once per run, since each begin adds a hold and
    // is_done gives back one. With a duration of 0.5 and frames at 0, 0.3 and 0.6, the calls are
    // begin, continue, then continue and end.
    if (elapsed_seconds == 0.0)
        get_cmnd_registry().begin_command(m_index);
    else
        get_cmnd_registry().continue_command(m_index);
}

bool cli_execute_command::is_done(double elapsed_seconds)
{
    if (elapsed_seconds < m_duration)
        return false;
    // The answer true also ends the command, so the caller must not ask again after it. A duration
    // of 0 ends it in the frame that began it.
    get_cmnd_registry().end_command(m_index);
    return true;
}

std::vector<std::string> cmnd_name_completions(std::string_view typed)
{
    std::vector<std::string> out;
    const cmnd_registry& r = get_cmnd_registry();
    for (int i = 0; i < r.count(); ++i) {
        std::string path = r.get_path(i);
        // compare clamps to the path's length, so a typed text longer than the path simply does
        // not match. An empty text matches every path.
        if (path.compare(0, typed.size(), typed) == 0)
            out.push_back(std::move(path));
    }
    return out;
}

// The views point into static tables, so they stay valid after the call.
std::string_view cvpm_key_name(uint8_t key)
{
    static const struct {
        uint8_t key;
        const char* name;
    } named[] = {
        { 0x08, "CVPM_VK_BACK" },
        { 0x09, "CVPM_VK_TAB" },
        { 0x0C, "CVPM_VK_CLEAR" },
        { 0x0D, "CVPM_VK_RETURN" },
        { 0x1B, "CVPM_VK_ESCAPE" },
        { 0x20, "CVPM_VK_SPACE" },
        { 0x21, "CVPM_VK_PRIOR" },
        { 0x22, "CVPM_VK_NEXT" },
        { 0x23, "CVPM_VK_END" },
        { 0x24, "CVPM_VK_HOME" },
        { 0x25, "CVPM_VK_LEFT" },
        { 0x26, "CVPM_VK_UP" },
        { 0x27, "CVPM_VK_RIGHT" },
        { 0x28, "CVPM_VK_DOWN" },
        { 0x29, "CVPM_VK_SELECT" },
        { 0x2A, "CVPM_VK_PRINT" },
        { 0x2B, "CVPM_VK_EXECUTE" },
        { 0x2C, "CVPM_VK_SNAPSHOT" },
        { 0x2D, "CVPM_VK_INSERT" },
        { 0x2E, "CVPM_VK_DELETE" },
        { 0x2F, "CVPM_VK_HELP" },
        { 0x6A, "CVPM_VK_MULTIPLY" },
        { 0x6B, "CVPM_VK_ADD" },
        { 0x6D, "CVPM_VK_SUBTRACT" },
        { 0x6E, "CVPM_VK_DECIMAL" },
        { 0x6F, "CVPM_VK_DIVIDE" },
        { 0xB0, "CVPM_VK_EQUAL" },
        { 0xB1, "CVPM_VK_MINUS" },
        { 0xB2, "CVPM_VK_RBRACE" },
        { 0xB3, "CVPM_VK_LBRACE" },
        { 0xB4, "CVPM_VK_QUOTE" },
        { 0xB5, "CVPM_VK_SEMICOLON" },
        { 0xB6, "CVPM_VK_BACKSLASH" },
        { 0xB7, "CVPM_VK_COMMA" },
        { 0xB8, "CVPM_VK_SLASH" },
        { 0xB9, "CVPM_VK_PERIOD" },
        { 0xBA, "CVPM_VK_BACKQUOTE" },
        { 0xBB, "CVPM_VK_ENTER" },
        { 0xBC, "CVPM_VK_NUMPAD_ENT" },
        { 0xBD, "CVPM_VK_NUMPAD_EQ" },
    };
    // The names that follow a rule are built once into a table of their own.
    static const auto ruled = [] {
        std::vector<std::pair<uint8_t, std::string>> names;
        for (int i = 0; i <= 9; ++i)
            names.emplace_back(static_cast<uint8_t>(0x30 + i), "CVPM_VK_" + std::to_string(i));
        for (int i = 0; i < 26; ++i)
            names.emplace_back(static_cast<uint8_t>(0x41 + i), std::string("CVPM_VK_") + static_cast<char>('A' + i));
        for (int i = 0; i <= 9; ++i)
            names.emplace_back(static_cast<uint8_t>(0x60 + i), "CVPM_VK_NUMPAD" + std::to_string(i));
        // F1 is 0x70, hence the base 0x6F: F4 gives 0x73 and F24 gives 0x87. 0x6F itself is the
        // divide key in the other table.
        for (int i = 1; i <= 24; ++i)
            names.emplace_back(static_cast<uint8_t>(0x6F + i), "CVPM_VK_F" + std::to_string(i));
        return names;
    }();
    for (const auto& n : named)
        if (n.key == key)
            return n.name;
    for (const auto& [code, name] : ruled)
        if (code == key)
            return name;
    return {};
}

void key_bindings::exchange(int mode, std::string_view path)
{
    // Any other mode, or a path that is not empty, leaves the bindings as they are.
    if (mode != 0 || !path.empty())
        return;
    const cmnd_registry& r = get_cmnd_registry();
    m_bindings.clear();
    for (const builtin_command& c : builtin_commands) {
        if (c.default_key == 0)
            continue;
        m_bindings.push_back({ c.default_key, c.default_modifiers, r.find_index(c.path, 0), 0 });
    }
}

void key_bindings::handle_key(int character, int key, uint32_t flags)
{
    shell_input_event event;
    // Without the up flag the GUI is told of a key-down; the bindings below test the down flag
    // itself.
    event.kind = (flags & cvpm_UpFlag) ? shell_input_kind::key_up : shell_input_kind::key_down;
    // The character as the keyboard typed it, of 128 and above too: a field takes "ä" as it takes "a".
    event.character = character;
    event.key = key;
    event.key_flags = flags;
    event.time = get_ktim().frame_time_stamp();
    if (shell_gui_get().on_input(event) == shell_input_taken)
        return;
    // A key that reaches no widget during a modal run is the run's too: it neither begins a command now nor
    // leaves one held to begin after the run.
    if (app_ui_state() == ui_state::keyboard_blocked || key == 0 || app_in_modal_loop() || app_in_modal_run())
        return;
    cmnd_registry& r = get_cmnd_registry();
    // Keeps the Shift, Alt and Control bits. The match is exact: Alt+F4 gives 2 and quits,
    // Shift+Alt+F4 gives 3 and does not.
    const int32_t modifiers = static_cast<int32_t>(flags & 7u);
    for (key_binding& b : m_bindings) {
        if (b.key != key)
            continue;
        // The held test swallows the repeated key-downs of a key kept pressed, which would
        // otherwise raise the hold count each time with only one end to follow.
        if (modifiers == b.modifiers && (flags & cvpm_DownFlag) && !b.held) {
            // Arms release_all again, which does nothing while this is 1.
            m_released = 0;
            b.held = 1;
            r.begin_command(b.command);
            return;
        }
        // The modifiers are not compared on the way up, so letting go of Alt before F4 still ends
        // the command.
        if (b.held && (flags & cvpm_UpFlag)) {
            b.held = 0;
            if (!m_released)
                r.end_command(b.command);
        }
    }
}

void key_bindings::tick_held()
{
    cmnd_registry& r = get_cmnd_registry();
    // Handlers run inside this loop, so they must not call exchange, which clears the list being
    // walked.
    for (const key_binding& b : m_bindings)
        if (b.held)
            r.continue_command(b.command);
}

void key_bindings::release_all()
{
    if (m_released)
        return;
    m_released = 1;
    cmnd_registry& r = get_cmnd_registry();
    for (key_binding& b : m_bindings) {
        // Cleared so that the key-up arriving later finds nothing held and does not end the
        // command a second time.
        b.held = 0;
        // The count is checked first because end_command tells the handler even when nothing is
        // held.
        if (r.hold_count(b.command) > 0)
            r.end_command(b.command);
    }
}

// Made at the first call and never freed.
key_bindings& get_key_bindings()
{
    static key_bindings* bindings = new key_bindings;
    return *bindings;
}

bool ascii_to_virtual_key(int character, uint8_t* key, bool* needs_shift)
{
    // The comparison is made in int, so 321 is not mistaken for 'A' (65) through its low byte.
    // Character 0 is never found, since the loop stops at the zero row before comparing it.
    for (const key_row* row = key_table; row->character != 0; ++row) {
        if (row->character == character) {
            *key = row->key;
            *needs_shift = row->shift;
            return true;
        }
    }
    *key = 0;
    *needs_shift = false;
    return false;
}

namespace {
// The registry exists before main, so that "--cmnds" lists the commands at the very start of start-up.
[[maybe_unused]] const bool s_registry_ready = (get_cmnd_registry(), true);
}
