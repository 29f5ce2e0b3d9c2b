#pragma once
// The installer's start-up, from the command-line text to the exit status.

#include <string>

int ins_main(const std::string& command_line, const std::string& start_argument);
