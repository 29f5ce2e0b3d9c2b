#pragma once
// Whether a modifier key is down on the keyboard now, as the X server sees it (any window's focus). Main thread;
// false without a display connection.

bool display_shift_key_down();
bool display_alt_key_down();
