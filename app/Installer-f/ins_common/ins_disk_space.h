#pragma once
// The disk-space texts of the installer's screens: the size text, whether the installation's volume holds the
// planned install, and the summary of the volume, the sizes and the download time. The operating system is asked
// afresh on every call. Main thread only (they read and may recompute the program-wide install totals).

#include <string>

// A size in kilobytes as the disk-space texts write it: above 1024000 "%.1f GB" of size / 1048576, above 1024
// "%.0f MB" of size / 1024, otherwise "%.0f KB". A size that is not a number or below 0 reads as 0 KB.
std::string format_size(double kilobytes);

// Whether the volume holding path has room for the planned install: the installed size of the totals is at most
// the kilobytes free for this user. Totals still at 0 are recomputed first. Yes when the volume cannot be asked.
bool ins_has_enough_disk_space(const std::string& path);

// The disk-space screen's text for the volume holding path: its size, its free space, the space the install
// needs and, when the manifest download rate is known, the download size with the time it takes at that rate,
// then the enough or the short message (an empty message leaves the text at the sizes). Totals still at 0 are
// recomputed first. Empty when the volume cannot be asked. The operating system is asked afresh on every call.
std::string ins_disk_space_summary(
    const std::string& path, const std::string& enough_message, const std::string& short_message);
