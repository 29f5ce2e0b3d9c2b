#pragma once
// Embedded resources: files compiled into the program and read in place, addressed as "RESOURCE:" + name.
//
// A resource's name is its path below the folder it was embedded from ("fonts/Sans.ttf"), looked up ignoring
// ASCII case, so "RESOURCE:french.txt" finds "French.txt". The build generates one table per program from a
// list of files (cmake/embed_resources.cmake); the table registers itself while the program starts, before
// main. Resource bytes are read-only and live for the whole run; any thread may read them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct resource_entry {
    const char* name;
    const uint8_t* data;
    size_t size;
};

// Called by a generated table's static initialiser. Tables stay registered for the run; a name found in two
// tables resolves to the one registered first.
void resource_register_table(const resource_entry* entries, size_t count);

// True and the prefix removed when path is at least 9 bytes long and begins with "RESOURCE:".
bool strip_resource_prefix(std::string& path);

bool resource_exists(std::string_view name);

// The resource's bytes and size, or null (size untouched) when there is no such resource.
const uint8_t* resource_load(std::string_view name, uint32_t& size);
