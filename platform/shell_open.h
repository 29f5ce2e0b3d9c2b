#pragma once
// Opening documents, folders and web addresses with the desktop's handler, and starting programs.
//
// Documents and addresses go to `xdg-open`, programs are started themselves; either way through posix_spawn with
// an argument vector, never a shell, so nothing in a path, an address or a parameter is ever read as a command.
// The started process is detached: it gets a session of its own and /dev/null as its input, the call does not
// wait for it, and a thread of ours collects its end so that no zombie is left. Whether the desktop then finds a
// handler (a browser, a viewer) is the desktop's business: a missing one is not reported as a failure here,
// only a handler that cannot be started at all.
//
// Any thread.

#include <cstdint>
#include <string>
#include <vector>

// Opens a document, folder or address, or starts the program at `path` with `parameters` (blanks separate them,
// double quotes group, \" is a quote) when `path` names an executable file. True when the process started.
bool shell_open_utf8(const char* path, const char* parameters = nullptr);

// Opens a document, folder or address with xdg-open (a program is opened, never run). The result is above 32
// when xdg-open started; otherwise 2 (not found), 5 (access denied), 31 (nothing here opens documents) or 0.
intptr_t shell_open(const char* path);

// How shell_open_utf8 splits a parameter text into arguments.
std::vector<std::string> shell_split_parameters(const char* parameters);
