#pragma once
// The machine's monitors and their current display modes, as the shell and the analytics session see them.
//
// The bounds override stands in for the real monitors: start-up hands it the rectangles of "--monitor_bounds",
// and while it holds any, every query answers from it and never asks the display. A pretended monitor sits at
// (x, y), has the size width x height, 32 bits per pixel, 60 Hz, one mode and an empty name. Without the
// override the monitors come from the display layer; none is connected here yet, so there are no monitors then.
//
// Main thread (start-up, window placement, the analytics session start). The override is kept behind a lock
// all the same, so a stray query from another thread reads a whole list. Tests set theirs through
// monitor_bounds_override_guard, which puts the previous list back.

#include <array>
#include <string>
#include <vector>

// One display mode. A number the system does not report is -1.
struct monitor_res_struct {
    int width = -1; // pixels
    int height = -1; // pixels
    int bpp = -1; // bits per pixel
    int refresh = -1; // Hz
    std::string name; // the text shown for the mode
};

// The number of monitors: the override's rectangles when it is set, else the display's monitors.
int get_monitor_count();

// The current mode of monitor `index` (0 = primary); x and y receive its top-left corner on the desktop.
// Either pointer may be null. An index outside 0 .. get_monitor_count() - 1 gives a record of -1 values and
// leaves x and y untouched.
monitor_res_struct get_monitor_current_mode(int index, int* x, int* y);

// Replaces the override by `count` rectangles of four integers each (x, y, width, height) read from `values`.
// A count of 0 (or less) or null values clears it, so the real monitors answer again.
void set_monitor_bounds_override(int count, const int* values);

// Sets the override as above for the guard's lifetime, then puts back the list it replaced.
class monitor_bounds_override_guard {
public:
    monitor_bounds_override_guard(int count, const int* values);
    ~monitor_bounds_override_guard();
    monitor_bounds_override_guard(const monitor_bounds_override_guard&) = delete;
    monitor_bounds_override_guard& operator=(const monitor_bounds_override_guard&) = delete;

private:
    std::vector<std::array<int, 4>> m_previous;
};
