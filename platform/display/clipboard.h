#pragma once
// Clipboard text: the CLIPBOARD selection of the X server, which the GUI's text fields copy to and paste from.
//
// Setting the text makes the program the selection's owner: the text stays with the program and the pump
// (event_pump.h) hands it to whoever asks, until another program takes the selection. Getting it asks the
// owner, which may be the program itself. Text is UTF-8 throughout; only the STRING format, which is Latin-1, is
// converted on its way in and out (a character Latin-1 lacks goes out as '?').
//
// Main thread only. Without a display connection there is no clipboard: get answers false, set does nothing.

#include <cstddef>
#include <string>
#include <string_view>

// True when the clipboard holds text that is not empty; out receives it (up to its first NUL). Waits for the
// owning program's answer, at most a second: an owner that never answers is treated as an empty clipboard. Text
// sent in parts is bounded as a whole too: more than 16 MiB, or parts still coming after 4 seconds, count as no
// text.
bool get_clipboard_text(std::string& out);
// Takes the clipboard with the text (up to its terminating NUL). A null text does nothing.
void set_clipboard_text(const char* text);

// ---- The received data (any thread, no display) ---------------------------------------------------------------

// Adds one property value the owner sent to the text received so far: its whole answer, or one part of a
// transfer in parts. False, with the text emptied, when the text would grow past limit bytes: the transfer is
// then given up.
bool clipboard_add_received(std::string& text, std::string_view part, size_t limit);
// What the program takes of the received text: up to its first NUL. False when that is empty.
bool clipboard_received_text(std::string& text);
// The STRING format's Latin-1 and the program's UTF-8. Towards Latin-1, a character it lacks, and a byte that is
// not UTF-8, become '?'.
std::string clipboard_latin1_to_utf8(std::string_view latin1);
std::string clipboard_utf8_to_latin1(std::string_view utf8);
