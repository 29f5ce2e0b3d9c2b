// Unpacking any bytes as a zip into a folder: whatever the entries are named, nothing is created, renamed,
// linked or deleted outside the folder. A guard folder beside it (with a file and a folder of its own) and the
// parent's listing are compared before and after every run; inside, no entry may be a link.
#include "core/files/zip_archive.h"
#include "tools/testing/fuzz_target.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every path below root with its kind and size, skipping the folder the archive unpacks into.
std::vector<std::string> listing(const fs::path& root, const fs::path& skip)
{
    std::vector<std::string> out;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        const fs::file_status status = it->symlink_status();
        std::string line = it->path().string() + " " + std::to_string(static_cast<int>(status.type()));
        if (status.type() == fs::file_type::regular)
            line += " " + std::to_string(fs::file_size(it->path()));
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

CORVIDA_FUZZ_TARGET(zip_extract)
{
    const fs::path base = fs::path(fuzz_scratch_folder()) / "extract";
    const fs::path out = base / "run" / "out";
    static const std::vector<std::string> before = [&] {
        fs::create_directories(base / "guard" / "folder");
        std::FILE* f = std::fopen((base / "guard" / "file.txt").c_str(), "wb");
        std::fputs("guard", f);
        std::fclose(f);
        fs::create_directories(out);
        return listing(base, out);
    }();

    std::string first_name;
    (void)unzip_buffer_to_folder(data, size, out.string() + "/", &first_name);

    if (listing(base, out) != before)
        std::abort();
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(out, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        if (it->symlink_status().type() == fs::file_type::symlink)
            std::abort();
    fs::remove_all(out, error);
    fs::create_directories(out, error);
    return 0;
}
