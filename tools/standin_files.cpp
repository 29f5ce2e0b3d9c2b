/*
 * Writes and reads whole files through C stdio and reports a failed step as an error code with the
 * path in its message. A unique_ptr owns the open file, so early returns close it.
 */
#include "tools/standin_files.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

struct file_close {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

err_code_t standin_write_file(const std::string& path, const std::string& data, standin_file_access access)
{
    // Cleared so that a failure which sets no errno does not report one left by an earlier call.
    errno = 0;
    std::unique_ptr<std::FILE, file_close> f(std::fopen(path.c_str(), "wb"));
    if (!f)
        return err_from_errno(errno, "cannot create " + path);
    if (access == standin_file_access::owner_only) {
        std::error_code ec;
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
            std::filesystem::perm_options::replace, ec);
        if (ec)
            return err_from_errno(ec.value(), "cannot restrict " + path);
    }
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f.get()) != data.size())
        return err_from_errno(errno, "cannot write " + path);
    // Buffered data may reach the disk only at the close, so its result must be checked. release()
    // keeps the deleter from closing the file a second time.
    std::FILE* raw = f.release();
    if (std::fclose(raw) != 0)
        return err_from_errno(errno, "cannot write " + path);
    return err_no_error;
}

err_code_t standin_read_file(const std::string& path, std::string& out)
{
    out.clear();
    errno = 0;
    std::unique_ptr<std::FILE, file_close> f(std::fopen(path.c_str(), "rb"));
    if (!f)
        return err_from_errno(errno, "cannot open " + path);
    char buffer[65536];
    for (;;) {
        size_t n = std::fread(buffer, 1, sizeof buffer, f.get());
        out.append(buffer, n);
        // A short count means end of file or an error, and ferror tells which. A file of exactly
        // 65536 bytes takes a second read that returns 0.
        if (n < sizeof buffer) {
            if (std::ferror(f.get()))
                return err_from_errno(errno, "cannot read " + path);
            break;
        }
    }
    return err_no_error;
}
