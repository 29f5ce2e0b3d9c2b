#pragma once
// Whether Alt or Shift is down now, for the GUI toolkit's clicks and the window layout. Main thread; false
// without a display.

bool is_alt_key_down();
bool is_shift_key_down();
// is_shift_key_down with an argument that is ignored, for use where a callback of that shape is wanted.
bool shift_key_down(int ignored);
