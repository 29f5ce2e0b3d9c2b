#pragma once
// A file only its owner may read, for text that may be sensitive (the debug log): made with mode 0600, or an
// existing one of ours emptied and narrowed to 0600. The name must be a plain file of the running user: a
// symbolic link, a file with another hard link, a FIFO, a device, a folder or another user's file is refused
// and left exactly as it is, so that nobody can point the program's writing at a file of their choosing by
// planting a name in a folder they can write to.
//
// Stateless; any thread.

#include <cstdio>
#include <string>

// Opens path for writing as above, close-on-exec. Returns the stream, or null with error set to a Linux errno
// value: ELOOP for a link, EMLINK for a file with other hard links, EPERM for another user's file, EINVAL for
// something other than a plain file, or what open says.
FILE* platform_create_private_file(const std::string& path, int& error);

// Makes the folder (one level) with mode 0700, or narrows an existing one of ours to 0700. 0 on success, else a
// Linux errno value: ENOTDIR for something that is not a folder (a link included), EPERM for another user's.
int platform_create_private_folder(const std::string& path);
