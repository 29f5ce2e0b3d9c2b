#pragma once
// The optical drives that hold a disc, as the DVD search sees them.
//
// Linux has no drive letters: a drive that holds a disc is a mounted file system. Every mount of type iso9660
// or udf counts, and so does any mount whose source is an optical device (/dev/sr*), in the order the kernel
// lists the mounts in /proc/self/mountinfo. A drive's root is its mount point with a trailing '/', so a root
// followed by a file name names a file on the disc. An empty drive is not mounted and so not listed.
//
// Stateless; any thread.

#include <string>
#include <string_view>
#include <vector>

// The roots of the mounted discs, from /proc/self/mountinfo; empty when it cannot be read.
std::vector<std::string> platform_optical_drive_roots();

// The same from the text of a table in /proc/self/mountinfo's form (one mount a line: mount id, parent id,
// major:minor, root, mount point, options, optional fields up to a lone "-", then type, source and the file
// system's options; fields escaped as in the mounts table). Lines of any other form are skipped.
std::vector<std::string> platform_parse_optical_mountinfo(std::string_view mountinfo_text);

// The same from the text of a mounts table (one mount a line: source, mount point, type, options, ...; blanks
// and other bytes in the first two fields escaped as \ooo). A mount point listed twice gives one root.
std::vector<std::string> platform_parse_optical_mounts(std::string_view mounts_text);
