#pragma once
// The installer's start-up, from the command-line text to the exit status. Runs the shell's start-up first and
// its shutdown last; the caller ends the process with app_exit (core/ui/app_startup.h), since threads that are
// never stopped still run when this returns.

#include <string>

int ins_main(const std::string& command_line, const std::string& start_argument);
