#pragma once
// The Windows command line, rebuilt from argv.
//
// The program's option parser reads the single command-line text that Windows hands a program. On Linux the
// shell has already split it; this joins argv[1..] back with blanks, and an element that contains a blank, or a
// quote in its value, becomes one quoted token with each quote in it doubled, so that the parser reads every
// "--key=value" element back whole, whatever its value holds. The scripted-start argument is made of the plain
// words alone.

#include <string>

std::string platform_command_line_text(int argc, const char* const* argv);

// The scripted-start argument: the arguments that are not options (an option begins with '-'), each whole, joined
// by single blanks; empty when there are none.
std::string platform_start_argument(int argc, const char* const* argv);
