#pragma once
// The restart from the product DVD: an installer started from the disc runs a copy of itself from the hard disk,
// so that the disc can be changed while it installs.
//
// The copy goes into a folder the process makes for itself below the temporary folder (mkdtemp: a fresh name,
// mode 0700, nobody else's), under the program's own file name, created exclusively (a file or link already there
// is never followed or overwritten). Before it is started its size and MD5 digest are compared with the bytes read
// from the running program: a copy that differs is never started. Only the program file is copied, with the files
// of its folder it opens later (the desktop's module), each checked the same way; the rest of the disc stays where
// it is. On any failure the folder is removed again, the reason is logged ("INS") and the
// installer goes on from the disc.
//
// Main thread, before the shell's start-up or after it.

#include <functional>
#include <string>
#include <vector>

struct ins_relaunch_setup {
    // The running program's file.
    std::string program;
    // The folder (ending with '/') below which the private folder is made: the user's temporary folder.
    std::string temp_folder;
    // Starts the checked copy with no arguments. When it started, the program normally ends inside the call
    // (FILE_launch_program's short shutdown and exit 0); true when it started and returned, false when it could
    // not be started.
    std::function<bool(const std::string& copy)> launch;
    // Names of files beside the program that the copy needs beside it: copied into the private folder and checked
    // like the program; one that is not beside the program is left out.
    std::vector<std::string> beside {};
    // Runs between the copy and its check (tests change the copy here); empty normally.
    std::function<void(const std::string& copy)> before_check {};
};

// True when the program file lies on the disc: the DVD root is not empty and the two paths agree byte for byte
// over the shorter one's length.
bool ins_program_is_on_dvd(const std::string& program, const std::string& dvd_root);

enum class ins_relaunch_result {
    launched, // the copy started (and the launcher returned)
    not_copied, // the private folder or the copy could not be made
    copy_differs, // a copy is not its original byte for byte: not started
    launch_failed, // the checked copy could not be started
};

// Copies the program into a new private folder, checks the copy and starts it. copy_out, when given, receives
// the copy's path (empty when none was made). Whatever is not started is removed again.
ins_relaunch_result ins_relaunch_from_copy(const ins_relaunch_setup& setup, std::string* copy_out = nullptr);
