#pragma once
// The display modes the shell offers for a monitor, the restore of a saved full-screen resolution, and the
// simulated monitors of "--monitor_bounds".
//
// The monitors themselves (their number, order, rectangles, current and supported modes) come from the display
// layer (platform/display/monitors.h), which answers from the simulated list while one is set. This adds the
// shell's view: which modes are worth offering and what they are called.
//
// Main thread only (window creation, window placement, start-up).

#include "platform/display/monitors.h"

#include <string>
#include <string_view>
#include <vector>

class command_line_options;
struct corvida_window_prefs;

// The callback that builds a mode list (monitor_mode_callback's shape; `mode_list` is a
// std::vector<monitor_res_struct>*). Names the mode "W×H" (the multiplication sign, UTF-8), or "W×H (R hz)" when
// the rate is 2 or more, and appends it when it is at least 800 × 720, 32 bits, at a rate of 0, 60, 70, 72, 75,
// 80, 85, 90, 100, 120, 140 or 144 Hz, and no entry of the list has that name yet.
void add_monitor_mode(int width, int height, int bpp, int refresh, void* mode_list);

// The default entry ("Default Monitor Settings", all numbers -1) followed by the monitor's modes that
// add_monitor_mode keeps, in the display's order.
std::vector<monitor_res_struct> get_monitor_modes(int monitor);

// Puts the record's saved full-screen resolution back on `monitor` when the record is full screen and the
// monitor runs another size: the saved mode when offered, else the first offered mode of the saved size. Mode
// switching is not available here, so this logs what it would have set and that the monitor keeps its mode;
// when the saved size is not offered at all it logs that and the known modes.
void attempt_restore_custom_screen_res(const corvida_window_prefs& record, int monitor);

// The rectangles of a "--monitor_bounds" value, four integers (left, top, width, height) a monitor. A single
// number is a preset (0 to 8; others give no monitors). False when two or more numbers are given and their
// count is not a multiple of four; `values` is then empty.
bool parse_monitor_bounds_option(std::string_view value, std::vector<int>& values);

// The text printed when the count is wrong.
inline constexpr const char* monitor_bounds_error_text
    = "Error: --monitor_bounds needs to define 4 arguments per monitor.\n";

// Start-up's step for "--monitor_bounds": without the option nothing changes; with it, the parsed list (possibly
// empty) becomes the simulated monitor list. A wrong count prints monitor_bounds_error_text to the standard
// error stream and ends the process with exit status 1, before any window exists.
void apply_monitor_bounds_option(const command_line_options& options);
