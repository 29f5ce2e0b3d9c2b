#pragma once
// The registry of known installations: "corvida_install_12.txt" in the user's local application data folder,
// one installation folder a line, shared with the product's own updater. The installer reads it to offer the
// installations it knows and adds every installation it creates or updates.
//
// The file belongs to several programs and outlives every run: the installer never deletes it and never drops
// a line it cannot account for. A folder that is missing right now (a drive that is not plugged in) is left
// out of the list but stays in the file. Every rewrite replaces the file whole (temporary name and rename),
// so an interrupted write leaves the previous file. "--no_known_installs" turns reading and writing off.
//
// Main thread. The file is not locked against the updater.

#include <string>
#include <vector>

inline constexpr const char* known_installs_file_name = "corvida_install_12.txt";

// The registry file's path, or empty when the system gives no local application data folder.
std::string known_installs_path();

// Empties list, then fills it with the registry's existing folders, without duplicates, sorted in byte order.
// On a file system that ignores case (app_settings' case flag clear, as on Windows), lines that differ only in
// case are one installation: the form that sorts first is kept, and when a later line brings that form the file
// is rewritten without the other. Here the flag is set, and such lines are two installations. Failures are
// logged and leave the list as far as it got.
void read_known_installs(std::vector<std::string>& list);

// Adds folder to the registry unless a line holds it byte for byte already. A folder with a line end in it
// cannot be a line of the file and is refused. True when this call added the line.
bool register_known_install(const std::string& folder);

// Takes back a registration: removes the lines that hold folder byte for byte and keeps every other byte of the
// file as it was. For an installation that never came to be (a new install stopped, its folder deleted); the
// caller withdraws only what its own register_known_install added. Nothing happens when no line holds it.
void withdraw_known_install(const std::string& folder);
