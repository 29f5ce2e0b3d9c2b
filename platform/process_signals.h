#pragma once
// A write to a pipe or a socket whose reader has gone raises SIGPIPE, which ends the process at once by default:
// `corvida-installer --script=F | head -1` would die in the middle of its run with its log open. Every program
// ignores it for the whole process from the start, so such a write fails with EPIPE instead and the writer
// handles it as the error it is. The programs we start get the default back (shell_open, process_capture).

// Sets SIGPIPE to be ignored; first thing in start-up, before any thread exists. Any later call changes nothing.
void platform_ignore_broken_pipes();
