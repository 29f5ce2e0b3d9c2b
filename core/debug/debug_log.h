#pragma once
// The debug log: one text file, "Corvida Installer Log.txt", rewritten at every start.
//
// debug_log_printf() is the one logging call: a level (0 debug, 1 information, 2 warning, 3 error), a short
// category tag and a printf format. Safe to call from any thread for the whole life of the process; before
// debug_log_init() and after debug_log_shutdown() a line goes nowhere.

#include <cstdarg>
#include <string>

void debug_log_init(const std::string& folder);
void debug_log_write_header();
void debug_log_printf(int level, const char* category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void debug_log_vprintf(int level, const char* category, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
void debug_log_flush_all();
void debug_log_shutdown();

// The path of the open log file, empty while none is open.
std::string debug_log_path();
