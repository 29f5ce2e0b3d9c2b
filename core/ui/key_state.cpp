/*
 * Each query asks the display layer anew; no key state is kept here.
 */
#include "core/ui/key_state.h"

#include "platform/display/x11_key_state.h"

bool is_alt_key_down() { return display_alt_key_down(); }

bool is_shift_key_down() { return display_shift_key_down(); }

bool shift_key_down(int) { return display_shift_key_down(); }
