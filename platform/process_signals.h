#pragma once
// A write to a pipe or a socket whose reader has gone raises SIGPIPE, which ends the process at once by default:
// `corvida-installer --script=F | head -1` would die in the middle of its run with its log open. Every program
// ignores it for the whole process from the start, so such a write fails with EPIPE instead and the writer
// handles it as the error it is. The programs we start get the default back (shell_open_utf8, process_capture),
// except the desktop's opener, which keeps it ignored for the browser it may leave writing into our pipe
// (shell_open.cpp).
//
// SIGTERM, SIGINT and SIGHUP (a service manager stopping the program, Ctrl+C in the terminal that started it, the
// end of the user's session) would end it just as abruptly, half-way through an install. A program that ends in
// order on them catches them from its start-up on: the handler only notes the first one and wakes the main
// thread's wait through a descriptor (the display pump watches it), whichever thread the signal lands on; the
// main thread reads the note and ends the run its own way. A second one, while that end runs, is not waited for:
// its default action is restored and it is raised again, so the process ends at once with the signal's own status.
// The programs we start get the defaults back, as every exec gives a caught signal.

// Sets SIGPIPE to be ignored; first thing in start-up, before any thread exists. Any later call changes nothing.
void platform_ignore_broken_pipes();

// Catches SIGTERM, SIGINT and SIGHUP as above; in start-up, on the main thread. A later call changes nothing. One
// that the program was started with ignored ("nohup", a shell's background job) stays ignored.
void platform_catch_stop_signals();

// The first of those signals caught, 0 while none came (or none is caught). Any thread.
int platform_stop_signal();

// Readable from the moment a stop signal is caught, for a wait of the main thread to watch; -1 while they are not
// caught. It stays readable until platform_clear_stop_wake, which the waiter calls once it has woken.
int platform_stop_wake_descriptor();
void platform_clear_stop_wake();

// A module the program loads that links a copy of this code (the desktop module's dialogs wait through it) holds a
// note of its own that no handler ever writes: the handlers are the program's. The program lends the module its
// two readers, and from then on the module's copy answers platform_stop_signal and platform_stop_wake_descriptor
// with the program's note and descriptor, so that a dialog open in the module closes on the program's signals.
// Given this copy's own readers (a program that links the module's code itself), or a null one, it changes nothing.
void platform_follow_stop_signals(int (*stop_signal)(), int (*wake_descriptor)());

// "SIGTERM", "SIGINT", "SIGHUP", or "signal N" for any other.
const char* platform_signal_name(int signal_number);
