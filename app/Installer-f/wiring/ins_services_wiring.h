#pragma once
// The windowed installer's composition root: the one function that installs every services record through which
// the installer's layers call up into the ones built after them, each built whole and installed once. The shell's,
// the graphics layers' and the widget toolkit's records come from the shell wiring (ins_shell_wiring.h), the
// browser windows' from the browser wiring (ins_browser_wiring.h); the rest are the program's own: the output
// filter of every text that leaves the program, the launcher and the shutdown behind it, the account session
// behind the signed downloads and its refresh timer, the engine's notices, the product DVD's language list.
//
// The records a program leaves empty on purpose, and why, are listed with its test (tests/program_wiring_test.cpp).
// Main thread, once, first thing in ins_main, while no other thread runs.

#include <string_view>

// Installs every record of the windowed installer (see above), and tells the output filter the secrets of the
// command line (without the program's name) and of the proxy variables of the environment
// (UTL_http_register_program_secrets), so that they are hidden from the first line the program writes.
void ins_install_services(std::string_view command_line);

// The shell has started (hl_init ran): from here a program start shuts the shell down after it. The DVD restart
// happens before and shuts nothing down.
void ins_note_shell_started();
