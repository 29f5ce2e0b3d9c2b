#pragma once
// The Windows command line, rebuilt from argv.
//
// The program's option parser reads the single command-line text that Windows hands a program. On Linux the
// shell has already split it; this joins argv[1..] back with blanks, and an element that contains a blank
// becomes one quoted token, so the parser sees what it would see on Windows. The scripted-start argument is
// taken from argv whole.

#include <string>

std::string platform_command_line_text(int argc, const char* const* argv);

// The scripted-start argument: argv[1] whole when it is the only argument and not an option; otherwise empty.
std::string platform_start_argument(int argc, const char* const* argv);
