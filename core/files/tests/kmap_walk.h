#pragma once
// Drives every cursor operation of the data-file reader over its data the way the readers do, from the cursor to
// the end, starting with the operation the seed picks. The tests and the fuzz target of the reader share it.

#include "core/files/kmap.h"

#include <cstddef>
#include <cstdint>
#include <string>

// False when the cursor leaves the data or a pass does not move it forward; offset then says where.
inline bool kmap_walk_all(kmap_class& file, int seed, size_t* offset = nullptr)
{
    int step = seed;
    while (file.has_more()) {
        const char* before = file.cursor();
        std::string text;
        switch (step++ % 8) {
        case 0:
            (void)file.get_int();
            file.get_rest_of_line(&text);
            break;
        case 1:
            file.get_word(&text);
            file.read_line(&text);
            break;
        case 2:
            (void)file.get_decimal();
            file.get_rest_of_line(nullptr);
            break;
        case 3:
            (void)file.match_token("FILE", true, '=');
            file.read_line(nullptr);
            break;
        case 4: {
            char buffer[4];
            file.read_line_buf(buffer, sizeof buffer);
            break;
        }
        case 5:
            (void)file.get_until(&text, ':');
            file.get_rest_of_line(nullptr);
            break;
        case 6: {
            uint8_t bytes[3];
            if (!file.read_bytes(bytes, sizeof bytes))
                file.read_line(nullptr);
            break;
        }
        default:
            (void)file.is_blank(true);
            (void)file.at_eol();
            file.read_line(nullptr);
            break;
        }
        if (file.cursor() < file.begin() || file.cursor() > file.end() || file.cursor() <= before) {
            if (offset)
                *offset = static_cast<size_t>(before - file.begin());
            return false;
        }
    }
    return true;
}
