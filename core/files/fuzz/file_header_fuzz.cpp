// The program's file header and the data-file cursor from any bytes: the header check accepts only a version of
// its list, and every cursor operation the readers use keeps the cursor inside the data and moves it forward.
#include "core/files/file_header.h"
#include "core/files/kmap.h"
#include "core/files/tests/kmap_walk.h"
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
    if (!kmap_walk_all(file, knobs >> 3))
        std::abort();
    return 0;
}
