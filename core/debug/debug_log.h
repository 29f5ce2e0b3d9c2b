#pragma once
// The debug log: one text file, "Corvida Installer Log.txt", rewritten at every start, that support staff read.
//
// debug_log_printf() is the one logging call: a level (0 debug, 1 information, 2 warning, 3 error), a short
// category tag and a printf format. Each line starts with the frame clock's time, the level tag and the category
// ("0:01:05.250 I/INS: ") and is written and flushed at once. One lock serialises every line, so any thread may
// log, for the whole life of the process: before debug_log_init() and after debug_log_shutdown() a line goes
// nowhere (the console echo still works), and nothing is ever freed that a late caller could touch. Every text,
// the console echo's too, passes the program's output filter (core/types/output_filter.h) on its way in; of a
// line, the message does, not the time and category the log puts before it.
//
// The shell opens the log early in start-up with the desktop folder, writes the header, and closes the log
// last at shutdown.

#include "core/types/UTL_services.h"

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

// Opens (truncates) "Corvida Installer Log.txt" in the folder, readable by its owner only (0600). A name that is
// a link or anything but a plain file of the user's own is refused and left alone (platform/private_file.h). A
// file that cannot be created or is refused loses its lines, with one line on the error stream to say so; the
// program goes on. Opening again closes the previous file first.
void debug_log_init(const std::string& folder);

// Writes the header of system information (build, start time, operating system, processor, memory, folders)
// and fills the operating-system text and the memory size class of app_settings.
void debug_log_write_header();

void debug_log_printf(int level, const char* category, const char* format, ...) __attribute__((format(printf, 3, 4)));
void debug_log_vprintf(int level, const char* category, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Text that goes into the log stream as it is, without the line prefix (the shell's option echo, the thread
// diagnostics, the file and unzip diagnostics).
void debug_log_write_raw(std::string_view text);
void debug_log_raw_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes every buffered byte to the file and flushes it.
void debug_log_flush_all();

// Flushes and closes the file. Later lines go nowhere.
void debug_log_shutdown();

// The path of the open log file, empty while none is open.
std::string debug_log_path();

// A line that the desktop's opener wrote (shell_open_services, platform/shell_open.h): a line "Opener: <line>" of
// the category SYS while the log is open, else the line alone on standard error; through the output filter either
// way, so that what the opener read from its arguments or its environment leaves the program as every text does.
// Any thread.
void debug_log_opener_line(std::string_view line);
// The note that some of the openers' output was left out (shell_open_services): a warning of the category SYS
// while the log is open, else the note alone on standard error. Any thread.
void debug_log_opener_note(std::string_view note);

// What the log asks of the shell above it, as one UTL_services record (core/types/UTL_services.h). The frame
// timer installs its clock when it is created, before main; tests install theirs with
// UTL_scoped_services<debug_log_services>.
struct debug_log_services {
    // The clock of the line prefix: seconds since the first frame; empty: 0. Called under the log lock from any
    // thread, so it must not log.
    std::function<double()> elapsed_seconds {};
};

// Hours, minutes and seconds of a time in seconds, in single precision, as the line prefix prints them:
// 3725.5 gives 1, 2 and 5.5.
void split_hours_minutes_seconds(float t, float& hours, float& minutes, float& seconds);
