#pragma once
// Helpers shared by the install engine's text readers. Private to core/installer.

#include <cstdint>
#include <string>

class kmap_class;

// The 1-based number of the line that holds place; CR, LF and CR LF each end a line.
int32_t ins_line_number(const kmap_class& file, const char* place);

// "<path> line <n>: <what>", the form every reader's error text takes.
std::string ins_line_error(const kmap_class& file, const char* place, const std::string& what);

// The numbers of one file that did not read cleanly. The server list and the manifest take such a number as far
// as it reads and go on, as the programs that share these files always have; the notes only feed one log line.
struct ins_number_notes {
    int32_t count = 0;
    std::string first; // "line <n>: \"<token>\" read as <value>" for the first one
};

// The integer field at the cursor. Skips blanks and '+' signs; at a line end gives 0 and stays there. Otherwise
// the field runs to the next blank or line end and the cursor goes behind it: an optional '-' (then an optional
// '+') and the digits that follow make the value, computed in 32-bit arithmetic that wraps (a number beyond the
// range is not checked). "12abc" reads as 12, "abc" as 0, "-+5" as -5; the first two go into notes.
int32_t ins_read_int(kmap_class& file, ins_number_notes& notes);

// The decimal field at the cursor. Skips blanks; the field runs to the next blank or line end and the cursor goes
// behind it. '-' makes the value negative and '+' positive again, '.' starts the fraction, and each digit counts
// at its place, in double precision; the first other character ends the value ("1.5k" reads as 1.5, a note).
// The result is rounded to single precision; beyond its range it is an infinity (also a note).
float ins_read_decimal(kmap_class& file, ins_number_notes& notes);

// Logs the notes, if any, once: the first number and how many there were. kind names the file ("manifest").
void ins_log_number_notes(const kmap_class& file, const ins_number_notes& notes, const char* kind);
