// The program's file header and the data-file cursor from any bytes: the header check accepts only a version of
// its list, and every cursor operation the readers use keeps the cursor inside the data and moves it forward.
#include "core/files/file_header.h"
#include "core/files/kmap.h"
#include "tools/testing/fuzz_target.h"

#include <cstdlib>

CORVIDA_FUZZ_TARGET(file_header)
{
    // The last byte picks the header type, the keyword and the order of operations.
    const uint8_t knobs = size > 0 ? data[size - 1] : 0;
    kmap_class file;
    file.from_memory(data, size);
    static const int32_t versions[] = { 10, 1100, 0 };
    static const char* const keywords[] = { nullptr, "SERVERS", "INSTALLER" };
    std::string rest;
    const int type = (knobs & 1) ? file_header_binary : file_header_text;
    const int32_t version = file.check_file(type, versions, keywords[(knobs >> 1) % 3], &rest);
    if (version != 0 && version != 10 && version != 1100)
        std::abort();
    if (file.cursor() < file.begin() || file.cursor() > file.end())
        std::abort();

    if (version == 0)
        file.set_cursor(file.begin());
    int step = knobs >> 3;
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
        if (file.cursor() < file.begin() || file.cursor() > file.end() || file.cursor() <= before)
            std::abort();
    }
    return 0;
}
