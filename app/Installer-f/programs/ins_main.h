#pragma once
// The installer's start-up, from the command-line text to the exit status. Runs the shell's start-up first and
// its shutdown last; the caller ends the process with app_exit (core/ui/app_startup.h), since threads that are
// never stopped still run when this returns. The status is 0, or 128 + N when signal N (SIGTERM, SIGINT, SIGHUP)
// ended the run: the install in progress stopped and taken away as "Cancel Installation" takes it, the log closed.

#include <string>

int ins_main(const std::string& command_line, const std::string& start_argument);
