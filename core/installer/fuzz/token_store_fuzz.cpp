// The sign-in's store files from any bytes, in a scratch folder with a private data folder of its own (its key
// file made on first use). The first byte picks what the rest is:
//   0: a token file and a key-set cache as they stand;
//   1: two values written through the store and read back, which give the same texts;
//   2: bytes laid over a good token file from the offset the second byte names: an altered line never restores
//      to other text than was written.
#include "core/installer/license_mgr/jwt_verify.h"
#include "core/installer/license_mgr/token_store.h"
#include "tools/testing/fuzz_target.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

const std::string& base_folder()
{
    static const std::string folder = [] {
        const std::string scratch = fuzz_scratch_folder();
        // The key file goes to this private data folder, never to the user's own.
        std::filesystem::create_directories(scratch + "private");
        if (::setenv("XDG_DATA_HOME", (scratch + "private").c_str(), 1) != 0)
            std::abort();
        return scratch + "base/";
    }();
    return folder;
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

CORVIDA_FUZZ_TARGET(token_store)
{
    if (size < 2)
        return 0;
    const std::string& base = base_folder();
    if (!make_store_folder(base))
        std::abort();
    const std::string token_path = base + "store/" + token_file_name;
    const std::string cache_path = base + "store/" + key_set_cache_name;
    const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string access;
    std::string refresh;
    std::string key_set;
    switch (data[0] % 3) {
    case 0:
        write_file(token_path, rest);
        write_file(cache_path, rest);
        (void)token_file_read(base, access, refresh);
        if (key_set_cache_read(base, key_set).ok() && jwt_check_jwks_validity(key_set).failed())
            std::abort();
        break;
    case 1: {
        const size_t split = std::min<size_t>(data[1], rest.size());
        const std::string first = rest.substr(0, split);
        const std::string second = rest.substr(split);
        if (!token_file_write(base, first, second) || !key_set_cache_write(base, first))
            std::abort();
        if (token_file_read(base, access, refresh).failed() || access != first || refresh != second)
            std::abort();
        const err_code_t cached = key_set_cache_read(base, key_set);
        if (cached != jwt_check_jwks_validity(first) || (cached.ok() && key_set != first))
            std::abort();
        break;
    }
    default: {
        const std::string good_access = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl";
        const std::string good_refresh = "refresh-6f1d2c8a";
        if (!token_file_write(base, good_access, good_refresh))
            std::abort();
        std::string file = read_file(token_path);
        const size_t at = std::min<size_t>(data[1], file.size());
        file.replace(at, std::min(rest.size(), file.size() - at), rest);
        write_file(token_path, file);
        if (token_file_read(base, access, refresh).ok() && (access != good_access || refresh != good_refresh))
            std::abort();
        break;
    }
    }
    return 0;
}
