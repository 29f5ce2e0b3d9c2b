#pragma once
// The composition roots of the programs without a device, window or dialog: the headless install
// (corvida-headless-install) and the network diagnostics (corvida-network-diag). Each function installs every
// services record its program calls up through, each built whole and installed once: the output filter (the
// credentials of addresses; no command line, so no secret words), the shell's records with the shell's members
// alone (runtime, alert reporter, frame timer, log), and the headless install's account records besides. The
// records a program leaves empty on purpose, and why, are listed with its test (tests/program_wiring_test.cpp).
//
// Each also tells the output filter the secrets of the program's command line (without the program's name) and of
// the proxy variables of its environment (UTL_http_register_program_secrets), so that they are hidden from the
// first line the program writes.
//
// Main thread, once, first thing in the program's main, before start-up and before any other thread runs.

#include <string_view>

// corvida-headless-install: the shell's records; the sign-in's refresh timer on the frame timer, and the account
// session behind the content network's signed addresses. The run itself answers two questions for one step each
// (the file-modified question while the plan is made, the sign-in's authorisation page while the user signs in).
void headless_install_services(std::string_view command_line);

// corvida-network-diag: the shell's records (network_diag_wiring.cpp, a library of its own, so that the
// diagnostics link nothing of the account sign-in).
void network_diag_install_services(std::string_view command_line);
