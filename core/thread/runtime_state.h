#pragma once
// The process's runtime facts that every layer may ask about: which thread is the main one, whether the program
// has been asked to quit, and whether its orderly shutdown has begun. They belong to no layer above the runtime:
// the graphics back end defers work to the main thread and its windows stop following sizes once a quit is asked
// for, the shell's start-up records the main thread, and its loop runs until the quit flag is set.
//
// Written on the main thread (the quit flag from wherever a quit is decided); read from any thread (atomics).
// The flags are set once and never cleared in a run; only a test puts them back (app_scoped_runtime_flags), so that
// a test that quits or shuts down leaves the next test of its process a process that has not.

// Records the calling thread as the main thread (start-up, once).
void app_record_main_thread();
// True on the main thread once start-up has recorded it; false everywhere before.
bool is_main_thread();

// The quit flag: the window's close request, the command line's quit command, the installer's exit or its launch
// of the simulator set it; the main loop runs until it is set (core/ui/main_loop.h).
void request_app_quit();
bool app_quit_requested();

// Set first thing by the orderly shutdown.
bool app_shutting_down();
void app_set_shutting_down();

// Tests only: the quit and shutdown flags as they are when the guard starts, put back when it ends, whatever the
// test set meanwhile. Main thread, while no other thread reads the flags to decide anything.
class app_scoped_runtime_flags {
public:
    app_scoped_runtime_flags();
    ~app_scoped_runtime_flags();
    app_scoped_runtime_flags(const app_scoped_runtime_flags&) = delete;
    app_scoped_runtime_flags& operator=(const app_scoped_runtime_flags&) = delete;

private:
    bool m_quit_requested;
    bool m_shutting_down;
};
