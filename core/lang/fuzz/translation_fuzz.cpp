// Translation files from any bytes: the reader loads what it can into tables for the language, reports every
// problem as a line, and a file whose header it refuses gives no tables at all.
#include "core/lang/translation_files.h"
#include "tools/testing/fuzz_target.h"

#include <cstdlib>

CORVIDA_FUZZ_TARGET(translation)
{
    // The last byte picks the language and its plural rule.
    const uint8_t knobs = size > 0 ? data[size - 1] : 0;
    const std::string path = fuzz_write_scratch_file("translation.txt", data, size);
    std::string report;
    const std::shared_ptr<translation_tables> tables
        = read_translation_file(path, 1 + knobs % 10, (knobs >> 4) % 4, report);
    if (!tables && report.empty())
        std::abort(); // a refused file always says why
    return 0;
}
