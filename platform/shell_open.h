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
// An address leaves for the handler without its user information ("https://ann:pw@host/x" opens "https://host/x",
// read as core/types/address_userinfo.h reads every address): the handler's command line is readable by every local
// user, and a browser keeps what it opened in its history. A page that wants the user name and password asks for
// them. A document's path (no scheme) goes as it is.
//
// What xdg-open writes, and whatever it starts that keeps its output (a browser), is read by a thread of ours line
// by line, filtered and kept within the budget that the output of every program we start shares (helper_output.h),
// and handed to the program (shell_open_services), never left to reach the terminal past the output filter. A
// program started as a program keeps the standard output and error of ours: it is not ours to read.
//
// Any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Opens a document, folder or address, or starts the program at `path` with `parameters` (blanks separate them,
// double quotes group, \" is a quote) when `path` names an executable file. True when the process started.
bool shell_open_utf8(const char* path, const char* parameters = nullptr);

// Opens a document, folder or address with xdg-open (a program is opened, never run). The result is above 32
// when xdg-open started; otherwise 2 (not found), 5 (access denied), 31 (nothing here opens documents) or 0.
intptr_t shell_open(const char* path);

// How shell_open_utf8 splits a parameter text into arguments.
std::vector<std::string> shell_split_parameters(const char* parameters);

// Where the lines of xdg-open go, as one UTL_services record (core/types/UTL_services.h) that each program able to
// open things fills where it is put together.
struct shell_open_services {
    // One line xdg-open (or what it left running) wrote on its standard output or error, without its line end,
    // passed through the output filter whole and then cut to helper_output_shown_bytes. Called on a reader thread of
    // ours, on several at once when several openers run, at any time of the process's life: a browser can keep
    // writing long after the call that opened it. Empty: the line goes to standard error, through the output filter.
    std::function<void(std::string_view line)> opener_output {};
    // A note of ours, one line ("Opener output left out: ..."): the lines and bytes of the openers' output that the
    // budget left out since the last note. Called as opener_output is, once a minute at most and when an opener's
    // output ends with counts not yet noted. Empty: the note goes to standard error.
    std::function<void(std::string_view note)> opener_output_left_out {};
};
