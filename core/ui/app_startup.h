#pragma once
// The shell's start-up and shutdown: the one sequence every program of the product runs, the windowed installer
// and the headless tools alike, so that each has the same option map, log, low-memory reserve, named main
// thread, alert queues, worker pool, runloop and alert reporter, set up in the same order.
//
// app_startup() runs once, first thing in main, on the thread that becomes the main thread. app_shutdown() runs
// at most once, on the main thread, and the process ends right after it (app_exit, or a return from main when no
// thread was started). A fatal alert that ends the program runs the short shutdown through the alert reporter.
//
// What the programs need of the shell so far is the core services. The graphics device, the windows, the
// dialogs, the language choice, the command line and the preferences join the sequence at their places as they
// are built; the order below already leaves room for them.

#include <functional>
#include <string>
#include <string_view>

// Where a program's log goes when no "--log_folder" says otherwise.
enum class app_log_place {
    desktop, // the windowed program: where support staff ask users to look
    temporary_folder, // the user's private temporary folder; no log when it is refused
    none, // no log at all
};

// What differs between the programs.
struct app_startup_options {
    // The program's own usage: with it, "--help" and "-h" print it and end the program with 0 before anything
    // starts. Without it the product's information options ("--version", "--help", ...) are handled, as the
    // windowed program handles them.
    std::string_view usage_text;
    app_log_place log_place = app_log_place::desktop;
    // Whether "--log_folder=PATH" may put the log elsewhere (the tools, whose runs scripts collect).
    bool log_folder_option = false;
};

// In order: the alert reporter, the command line parsed into the option map (information options end the
// program here), the low-memory reserve, the processor-cache probe, the log with its header and the echo of
// the options, the main thread recorded, the alert queues, the profiler's main-thread buffer, the thread named
// "Main Thread", the worker pool and the runloop, the HTTP client's downloader thread, and the UI state
// "not entered". command_line is the whole
// command line without the program's name.
void app_startup(std::string_view command_line, const app_startup_options& options);

// Registers work that must be done before the process ends, whichever way it ends through app_shutdown (the
// program's work folder goes, for instance). Tasks run in reverse order of registration, on the main thread,
// with the log still open. Main thread.
void app_add_shutdown_task(std::function<void()> task);

// full: the orderly end after the program's work; false: the short form after a fatal alert (later, the form
// that skips saving preferences and caches). Both set the shutting-down flag, run the shutdown tasks, drop the
// analytics recorder unsent, park the workers and free the runloop and alert queues (when start-up made them),
// close the log and forget the product identity. Threads that are never stopped (the downloader, pipeline
// stages) keep running until the process ends.
void app_shutdown(bool full);

// Ends the process with status after app_shutdown: standard output and error are flushed, and no static
// destructor runs under the threads that are still running.
[[noreturn]] void app_exit(int status);

// The option echo that start-up writes into the log: nothing without options; otherwise a dashed line, the
// heading, one line per option ("\t'key'='value'\n", or "\t'key'\n" without a value) in key order, and a dashed
// line with an empty line after it. Credentials do not reach the log: the "user:password" of an address (and
// of a "--proxy" without a scheme) and the values of options whose names speak of a password, token or secret
// read "{redacted}".
std::string app_command_line_echo();
