#include "platform/display/x11_key_state.h"

#include "platform/display/x11_internal.h"

#include <X11/keysym.h>
#include <initializer_list>

namespace {

bool any_key_down(std::initializer_list<KeySym> symbols)
{
    x11_connection* connection = x11_current();
    if (!connection)
        return false;
    char keys[32] = {};
    XQueryKeymap(connection->display, keys);
    for (const KeySym symbol : symbols) {
        const KeyCode code = XKeysymToKeycode(connection->display, symbol);
        if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0)
            return true;
    }
    return false;
}

} // namespace

bool display_shift_key_down() { return any_key_down({ XK_Shift_L, XK_Shift_R }); }

// Alt_R is AltGr on many layouts, which the key codes count as Control and Alt together: either Alt key counts.
bool display_alt_key_down() { return any_key_down({ XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R }); }
