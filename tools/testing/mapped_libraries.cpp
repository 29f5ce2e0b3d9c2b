/*
 * Searches this process's memory map line by line until the text appears; an unreadable map gives
 * false.
 */
#include "tools/testing/mapped_libraries.h"

#include <fstream>
#include <string>

bool library_is_mapped(std::string_view path_part)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(path_part) != std::string::npos)
            return true;
    return false;
}
