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
// line. A command that has no key to send, or is asked for more keys than it sends, refuses its arguments
// (CLI_refuse_arguments): it ends, failed, and in a script run the run ends with it.
//
// Main thread only, inside the command line's per-frame step; the deferred releases run later in the same frame.

#include <string_view>

// Registers every user-interface test command. Called once while the command line starts (CLI_init, through
// CLI_init_services::register_ui_test_commands).
void CLI_register_ui_test_commands();

// The word's value when it begins with a decimal digit, '+' or '-' and strtol in base 10 takes all of it;
// otherwise the lowest int.
int cli_parse_int(std::string_view word);

// The most keys one "press" or "mash keyboard" command sends; a longer request is refused.
inline constexpr int cli_max_generated_keys = 10000;
