#pragma once
// A file only its owner may read, for text that may be sensitive (the debug log): made with mode 0600, or an
// existing one of ours emptied and narrowed to 0600. The name must be a plain file of the running user: a
// symbolic link, a file with another hard link, a FIFO, a device, a folder or another user's file is refused
// and left exactly as it is, so that nobody can point the program's writing at a file of their choosing by
// planting a name in a folder they can write to.
//
// Stateless; any thread.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

// Opens path for writing as above, close-on-exec. Returns the stream, or null with error set to a Linux errno
// value: ELOOP for a link, EMLINK for a file with other hard links, EPERM for another user's file, EINVAL for
// something other than a plain file, or what open says.
FILE* platform_create_private_file(const std::string& path, int& error);

// Makes the folder (one level) with mode 0700, or narrows an existing one of ours to 0700. 0 on success, else a
// Linux errno value: ENOTDIR for something that is not a folder (a link included), EPERM for another user's.
int platform_create_private_folder(const std::string& path);

// What reads and copies hand over, chunk by chunk.
using platform_bytes_sink = std::function<void(const void* data, size_t size)>;

// Makes a new folder below parent whose name is prefix followed by six random characters (mkdtemp), mode 0700.
// 0 with the folder's path (no trailing '/') in folder, else a Linux errno value.
int platform_make_private_temp_folder(const std::string& parent, const std::string& prefix, std::string& folder);

// Copies source into target, which must not exist yet: it is created exclusively with the given mode, and a file
// or link already under the name is refused (EEXIST), never followed or overwritten. Every chunk written goes to
// sink as well. 0 on success (the data closed into the file), else a Linux errno value; a partial target stays
// for the caller to remove.
int platform_copy_to_new_file(const std::string& source, const std::string& target, unsigned mode,
    const platform_bytes_sink& sink);

// Reads the whole of path into sink. The name must be a regular file of the running user reached without
// following a link: ELOOP for a link, EPERM for another user's file, EINVAL for anything but a regular file,
// otherwise 0 or what open and read say.
int platform_read_own_file(const std::string& path, const platform_bytes_sink& sink);
