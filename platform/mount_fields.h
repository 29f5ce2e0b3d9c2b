#pragma once
// The kernel's mount tables (/proc/self/mounts, /proc/self/mountinfo) write a blank, a tab, a line feed and a
// backslash inside a field as \ooo (three octal digits); this gives the field's real bytes back.

#include <string>
#include <string_view>

std::string unescape_mount_field(std::string_view field);
