#pragma once
// The machine's monitors and their display modes, as the shell and the analytics session see them.
//
// The monitors come from the X server's RandR extension (over the program's connection, or DISPLAY's before
// there is one), read anew on every query so that a monitor plugged in or removed shows up at the next one. They
// are numbered in a fixed order: the primary monitor first, then by the left, bottom, right and top edges of
// their rectangles, ascending; when the server marks none as primary, the first one it lists is taken as
// primary. Every mode reports 32 bits per pixel (what the program's swapchain uses whatever depth the server
// has) and its refresh rate rounded to whole hertz (0 when the server gives no timings, as a virtual frame
// buffer does). Without a display there are no monitors. Display modes are never switched here: X11 leaves that
// to the desktop, so set_monitor_mode reports failure and the program keeps the current mode.
//
// The bounds override stands in for the real monitors: start-up hands it the rectangles of "--monitor_bounds",
// and while it holds any, every query answers from it and never asks the display. A pretended monitor sits at
// (x, y), has the size width x height, 32 bits per pixel, 60 Hz, one mode and an empty name.
//
// Main thread (start-up, window placement, the analytics session start). The override is kept behind a lock
// all the same, so a stray query from another thread reads a whole list. Tests set their override through
// monitor_bounds_override_guard, which puts the previous list back.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// One display mode. A number the system does not report is -1.
struct monitor_res_struct {
    int width = -1; // pixels
    int height = -1; // pixels
    int bpp = -1; // bits per pixel
    int refresh = -1; // Hz; below 2 means the display's default rate
    std::string name; // the text shown for the mode
};

// A screen rectangle in pixels, y growing downwards; right and bottom lie just outside.
struct monitor_rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

inline constexpr uint32_t monitor_flag_primary = 1;

// What the system tells of one monitor.
struct monitor_info_struct {
    monitor_rect monitor; // the whole monitor on the desktop
    monitor_rect work; // the part windows may use; the whole monitor here (panels are the desktop's business)
    uint32_t flags = 0; // monitor_flag_primary
    std::string device; // the output's name ("DP-1"), at most 31 bytes
};

// The number of monitors: the override's rectangles when it is set, else the display's monitors.
int get_monitor_count();

// Fills `out` (when not null) with monitor `index` of the ordered list and returns its device name. An index
// outside 0 .. get_monitor_count() - 1 leaves `out` untouched and returns an empty name.
std::string get_monitor_info(int index, monitor_info_struct* out);

// The current mode of monitor `index` (0 = primary); x and y receive its top-left corner on the desktop.
// Either pointer may be null. An index outside 0 .. get_monitor_count() - 1 gives a record of -1 values and
// leaves x and y untouched. The name stays empty.
monitor_res_struct get_monitor_current_mode(int index, int* x, int* y);

// The same query as six numbers: the top-left corner, then the current mode. Each pointer may be null; all are
// left untouched when the mode is unknown.
void get_monitor_bounds(int index, int* x, int* y, int* width, int* height, int* bpp, int* refresh);

// Calls `callback` (width, height, bpp, refresh, context) for every mode of monitor `index`, in the order the
// server lists them; a pretended monitor has its one mode at 32 bits and 60 Hz.
using monitor_mode_callback = void (*)(int width, int height, int bpp, int refresh, void* context);
void enumerate_monitor_modes(int index, monitor_mode_callback callback, void* context);

// Switching a monitor's mode is not available here: always false, nothing changes.
bool set_monitor_mode(int index, int width, int height, int bpp, int refresh);

// Puts a list of monitors into the order the numbers follow (stable): primary first, then by left, bottom,
// right and top edge. The display query uses it; tests call it with lists no X server would give them.
void sort_monitor_list(std::vector<monitor_info_struct>& list);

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
