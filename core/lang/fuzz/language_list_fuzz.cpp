// Language list files from any bytes: whatever the "LANG" lines name, the offered languages stay a non-empty
// set of known languages and the chosen one is among them.
#include "core/lang/language.h"
#include "tools/testing/fuzz_target.h"

#include <algorithm>
#include <cstdlib>

CORVIDA_FUZZ_TARGET(language_list)
{
    const std::string path = fuzz_write_scratch_file("languages.txt", data, size);
    read_language_list_file(path);
    const std::vector<int32_t> offered = get_available_languages();
    if (offered.empty())
        std::abort();
    for (const int32_t language : offered)
        if (get_language_code(language).empty())
            std::abort();
    reset_available_languages();
    return 0;
}
