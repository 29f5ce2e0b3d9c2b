#pragma once
// Which shared libraries this process has mapped, as /proc/self/maps lists them.

#include <string_view>

// True when a file whose path holds the given text (e.g. "/libcurl") is mapped into this process.
bool library_is_mapped(std::string_view path_part);
