#pragma once
// The user-interface test commands: a script or a telnet user operates the user interface the way a person
// would, one step per frame so that the toolkit has frames in which to react, redraw and animate.
//
// Pointer: "click <string>", "click_if_exists <string>" and "double_click <string>" press what shows the text
// (cli_widget_lookup.h: the first candidate that takes the press wins) and release it after the next frame has
// been drawn; "check <string>" and "uncheck <string>" press a check box only when it is not in the wanted state;
// "click at <int> <int> for <float>" presses at a point through the toolkit's mouse entry and holds for the
// seconds. A click takes seven frames: find, press, idle, release, idle, wait for running transitions, finish.
//
// Keyboard: "type <string>", "press <key name> [<int>]" and "mash keyboard [<int>]" send key events through the
// application's key entry (key_bindings::handle_key), as the window's keyboard callback does: each key pressed in
// one frame and released two frames later, five frames per key.
//
// A widget is held across frames only as an address: before every later use it is looked up in the live tree,
// and a command whose widget went away meanwhile (its screen replaced by a frame's update) ends with an error
// line. A command that has no key to send says so and ends.
//
// Browser: "browser click <string>" clicks, in the top frame of the page the program's open browser window shows,
// the first button, link or submit input whose text (a button's or link's text, an input's value, without the
// blanks around it) is the string, through a script the browser runs; "wait browser <string> <float>" waits until
// a browser window is open and its page shows such an element, failing after the seconds; "browser close" asks the
// open browser window to close, as its close box does. Click and close fail with a reported expectation when no
// browser window is open; a click also when nothing matches or the page could not run the script. The program
// reaches its browser through cli_browser_services.
//
// Main thread only, inside the command line's per-frame step; the deferred releases run later in the same frame.

#include "core/types/UTL_services.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The program's open browser window, for the "browser" commands. Empty members, or false answers: no browser
// window is open.
struct cli_browser_services {
    // Runs the script in the top frame of the open window's page; done gets the script's value as text (none when
    // it failed), later, on the main thread. False when no window is open (done is then never called).
    std::function<bool(const std::string& script, std::function<void(std::optional<std::string> value)> done)>
        run_script {};
    // The open window's close box. False when no window is open.
    std::function<bool()> request_close {};
};
using cli_browser_seam = UTL_services<cli_browser_services>;

// The script "browser click" (click true) and "wait browser" run: it finds the first matching element, clicks it
// when asked to, and answers "clicked" or "found"; "none" when nothing matches.
std::string cli_browser_script(const std::string& text, bool click);

// Registers every user-interface test command. Called once while the command line starts (CLI_init, through
// CLI_init_services::register_ui_test_commands).
void CLI_register_ui_test_commands();

// The word's value when it begins with a decimal digit, '+' or '-' and strtol in base 10 takes all of it;
// otherwise the lowest int.
int cli_parse_int(std::string_view word);

// The most keys one "press" or "mash keyboard" command sends; a longer request is refused.
inline constexpr int cli_max_generated_keys = 10000;
