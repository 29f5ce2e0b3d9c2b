#pragma once
// The placement of the application's desktop windows: one record per window saying on which monitor it goes,
// in which mode, where, for what use and with which full-screen resolution.
//
// The window manager asks load_window_layout for the layout when it opens the windows at start-up. The layout is
// the default one every time: one framed window of 800 × 700 (scaled for a 150 % or 200 % display) centred on
// the primary monitor, or one per monitor with "--full_all". A saved " Window Positions.prf" is read but never
// applied, and nothing writes one; exchange_window_prefs keeps the file's form for the tools that do. Then the
// window manager lets validate_window_record move or enlarge a window that would not fit on the monitors.
//
// The DPI factor comes from the window layer through the window_placement_services record, installed once by the
// program; until then it is 1. Main thread only.

#include "core/files/prefs_file.h"
#include "core/types/UTL_services.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum wmgr_mode : int32_t {
    wmgr_mode_window = 0,
    wmgr_mode_fullscreen = 1,
    wmgr_mode_arbitrary = 2, // a borderless popup at m_arbitrary_bounds
};

enum wmgr_usage : int32_t {
    wmgr_usage_normal_visuals = 0,
    wmgr_usage_panel_only = 1,
    wmgr_usage_ios = 2,
    wmgr_usage_misc_popout = 3,
    wmgr_usage_avionics = 4,
};

// One window's placement. Rectangles are screen pixels: left, top, right, bottom, y growing downwards.
struct corvida_window_prefs {
    int32_t m_window_idx = 0;
    std::array<int32_t, 4> m_window_bounds {}; // framed window
    std::array<int32_t, 4> m_arbitrary_bounds {}; // popup (mode 2)
    int32_t m_monitor = 0;
    int32_t m_is_fullscreen = wmgr_mode_window; // wmgr_mode
    int32_t m_usage = wmgr_usage_normal_visuals; // wmgr_usage
    intptr_t m_owner = 0; // handed to the window manager as the window's owner; never stored
    int32_t m_bpp = 32; // full-screen mode
    int32_t m_refresh_rate = 0; // full-screen mode; 0 for any
    int32_t m_x_res_full = 0; // 0: the monitor's current mode
    int32_t m_y_res_full = 0;
};

// What the layout needs of the window layer, as one UTL_services record (core/types/UTL_services.h): the program
// installs it once at start-up; tests install theirs with UTL_scoped_services<window_placement_services>.
struct window_placement_services {
    std::function<float()> dpi_scale {}; // of the primary monitor: 1.0 at 96 DPI
};

// Reads or writes (by the file's mode) one record: "m_window_idx", "m_monitor", the groups "m_window_bounds" and
// "m_arbitrary_bounds" with the keys "0" to "3", "m_bpp", "m_refresh_rate", "m_x_res_full", "m_y_res_full", and
// "m_is_fullscreen" and "m_usage" by name ("wmgr_mode_window", "wmgr_usage_normal_visuals", ...).
void exchange_window_prefs(prefs_file& file, corvida_window_prefs& record);

// The preferences folder + "Corvida Window Positions.prf".
std::string window_positions_path();

// Whether the command line asks for a window arrangement: "--full", "--window", "--full_all", "--no_prefs",
// "--pref:_is_full_ALL", or both "--pref:_x_res_full_ALL" and "--pref:_y_res_full_ALL".
bool window_options_given();

// The layout of the desktop windows (see above). Empty only with "--full_all" and no monitor at all.
std::vector<corvida_window_prefs> load_window_layout(const std::string& path);

// Makes a windowed record fit: bounds whose every edge lies on some monitor stay; otherwise the window moves to
// 20 pixels inside its monitor's top-left corner when that monitor can hold it, else shrinks to 800 × 700 when
// monitor 0 can hold that, else the record turns full screen on its monitor (clamped to the existing ones).
void validate_window_record(corvida_window_prefs& record);
