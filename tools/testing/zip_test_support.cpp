/*
 * Writes each entry in turn with minizip, in raw mode when it carries a size or checksum of its
 * own, so that those values reach the archive unchecked.
 */
#include "tools/testing/zip_test_support.h"

#include <zip.h>
#include <zlib.h>

uint32_t test_crc32(const std::string& data)
{
    return static_cast<uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

bool make_test_zip(const std::string& path, const std::vector<zip_test_entry>& entries)
{
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip)
        return false;
    bool ok = true;
    for (const zip_test_entry& entry : entries) {
        zip_fileinfo info {};
        info.external_fa = entry.external_attributes;
        const bool raw = entry.announced_size.has_value() || entry.crc.has_value();
        // Raw mode writes the bytes as they are, so a raw entry is marked stored even when deflate
        // is set.
        const int method = raw || !entry.deflate ? 0 : Z_DEFLATED;
        ok = ok
            && zipOpenNewFileInZip2_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                   Z_DEFAULT_COMPRESSION, raw ? 1 : 0, 1)
                == ZIP_OK;
        ok = ok && zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size())) == ZIP_OK;
        // A value not given is the true one: "abc" with an announced size of 1000 still gets its
        // real checksum.
        if (raw)
            ok = ok
                && zipCloseFileInZipRaw64(zip, entry.announced_size.value_or(entry.data.size()),
                       entry.crc.value_or(test_crc32(entry.data)))
                    == ZIP_OK;
        else
            ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
    }
    // zipClose stands first so that it also runs after a failed entry.
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}
