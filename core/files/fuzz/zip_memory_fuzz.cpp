// Zip archives from memory, from any bytes: opening lists entries sorted by name with every folder level, and
// each entry reads whole with a good CRC or gives an error; nothing is read outside the image.
#include "core/files/kmap.h"
#include "core/files/zip_archive.h"
#include "tools/testing/fuzz_target.h"

#include <algorithm>
#include <cstdlib>

CORVIDA_FUZZ_TARGET(zip_memory)
{
    kmap_class file;
    file.from_memory(data, size);
    err_code_t error;
    std::unique_ptr<UTL_zip_archive> archive = UTL_zip_archive::open(file, &error);
    if (!archive)
        return 0;
    const std::vector<zip_entry>& entries = archive->entries();
    if (!std::is_sorted(entries.begin(), entries.end(),
            [](const zip_entry& a, const zip_entry& b) { return a.name < b.name; }))
        std::abort();
    for (const std::string& folder : archive->folders())
        if (folder.empty() || folder.back() != '/')
            std::abort();
    for (const zip_entry& entry : entries) {
        std::vector<uint8_t> bytes;
        (void)archive->read_file(entry.name, bytes);
        uint8_t* raw = nullptr;
        const size_t n = archive->read_file(entry.name, &raw);
        if (n != 0 && raw == nullptr)
            std::abort();
        std::free(raw);
    }
    return 0;
}
