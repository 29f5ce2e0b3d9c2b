// Preference files from any bytes: the reader takes what it can, and whatever it took is written by the writer
// and read back unchanged (keys, values and trailing blanks alike; a value only loses what follows a NUL byte,
// which the writer cuts), so a damaged file never turns into a different one on the next save.
#include "core/files/prefs_file.h"
#include "tools/testing/fuzz_target.h"

#include <cstdlib>

CORVIDA_FUZZ_TARGET(prefs)
{
    const std::string path = fuzz_write_scratch_file("in.prf", data, size);
    std::map<std::string, std::string> read;
    {
        prefs_file in(path, prefs_file::mode_read);
        read = in.values();
        // The typed readers on whatever the file holds.
        for (const auto& [key, value] : read) {
            int32_t number = 0;
            (void)in.io_int(number, key);
            static const prefs_file::enum_name names[] = { { "on", 1 }, { "off", 0 } };
            int32_t choice = -1;
            (void)in.io_enum(choice, names, 2, key);
        }
    }
    const std::string out_path = fuzz_scratch_folder() + "out.prf";
    {
        prefs_file out(out_path, prefs_file::mode_write);
        for (auto [key, value] : read)
            (void)out.io_string(value, key);
    }
    for (auto& [key, value] : read)
        value = value.substr(0, value.find('\0'));
    prefs_file again(out_path, prefs_file::mode_read);
    if (again.values() != read)
        std::abort();
    return 0;
}
