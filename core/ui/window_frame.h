#pragma once
// The frame arithmetic of the shell's windows. The window manager draws the frame outside the client area, so a
// window rectangle and its client rectangle are the same here whatever the style mode. The DPI factor of the UI
// comes from the display layer (x11_get_dpi_scale, platform/display/native_window.h).

#include "core/gfx/gfx_window.h"

#include <cstdint>

inline gfx_screen_rect x11_client_to_window_rect(const gfx_screen_rect& rect, int32_t) { return rect; }
inline gfx_screen_rect x11_window_to_client_rect(const gfx_screen_rect& rect, int32_t) { return rect; }
