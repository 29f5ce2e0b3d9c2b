#pragma once
// Clipboard text: the CLIPBOARD selection of the X server, which the GUI's text fields copy to and paste from.
//
// Setting the text makes the program the selection's owner: the text stays with the program and the pump
// (event_pump.h) hands it to whoever asks, until another program takes the selection. Getting it asks the
// owner, which may be the program itself. The bytes go both ways unchanged: text is UTF-8 throughout.
//
// Main thread only. Without a display connection there is no clipboard: get answers false, set does nothing.

#include <string>

// True when the clipboard holds text that is not empty; out receives it (up to its first NUL). Waits for the
// owning program's answer, at most a second: an owner that never answers is treated as an empty clipboard. Text
// sent in parts is bounded as a whole too: more than 16 MiB, or parts still coming after 4 seconds, count as no
// text.
bool get_clipboard_text(std::string& out);
// Takes the clipboard with the text (up to its terminating NUL). A null text does nothing.
void set_clipboard_text(const char* text);
