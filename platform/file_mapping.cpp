#include "platform/file_mapping.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

uint64_t platform_page_size()
{
    static const uint64_t size = [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<uint64_t>(page) : uint64_t { 4096 };
    }();
    return size;
}

file_mapping_result platform_map_file(const std::string& path, uint64_t offset, uint64_t& length, file_mapping& out)
{
    out = {};
    file_mapping_result result;
    // Non-blocking, so that a FIFO (or a device) in a data file's place is refused below instead of waiting
    // for a writer for ever; a plain file reads and maps the same either way.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        result.error = file_mapping_error::cannot_open;
        result.errno_value = errno;
        return result;
    }
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        result.error = file_mapping_error::cannot_map;
        result.errno_value = errno;
        ::close(fd);
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.error = file_mapping_error::cannot_open;
        result.errno_value = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
        ::close(fd);
        return result;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    result.file_size = size;
    const uint64_t delta = offset % platform_page_size();
    const uint64_t aligned = offset - delta;
    uint64_t count = 0;
    if (length == UINT64_MAX) {
        // An offset at or past the end leaves nothing to view, even where the rounded start is inside the file.
        if (size == 0 || offset >= size) {
            result.error = file_mapping_error::empty_or_beyond;
            ::close(fd);
            return result;
        }
        length = size - offset;
        count = size - aligned;
    } else {
        if (offset > size || length > size - offset) {
            result.error = file_mapping_error::cannot_map;
            result.errno_value = EINVAL;
            ::close(fd);
            return result;
        }
        count = length + delta;
    }
    if (count == 0) {
        result.error = file_mapping_error::cannot_map;
        result.errno_value = EINVAL;
        ::close(fd);
        return result;
    }
    void* view = ::mmap(nullptr, static_cast<size_t>(count), PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(aligned));
    const int map_errno = errno;
    ::close(fd); // the mapping keeps the file referenced
    if (view == MAP_FAILED) {
        result.error = file_mapping_error::cannot_map;
        result.errno_value = map_errno;
        return result;
    }
    out.view = view;
    out.aligned_offset = aligned;
    out.mapped_length = count;
    out.delta = delta;
    return result;
}

void platform_unmap_file(file_mapping& mapping)
{
    if (mapping.view)
        ::munmap(mapping.view, static_cast<size_t>(mapping.mapped_length));
    mapping = {};
}
