#include "platform/memory_status.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {

// Reads a small /proc file into a fixed buffer; no heap, since the caller may be out of memory.
bool read_small_file(const char* path, char* buffer, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t used = 0;
    while (used + 1 < size) {
        const ssize_t n = read(fd, buffer + used, size - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    buffer[used] = '\0';
    return used > 0;
}

// The value of a "Key:   1234 kB" line, in bytes.
bool find_kb(const char* text, const char* key, uint64_t& out)
{
    const size_t key_len = std::strlen(key);
    for (const char* line = text; line && *line;) {
        if (std::strncmp(line, key, key_len) == 0 && line[key_len] == ':') {
            out = std::strtoull(line + key_len + 1, nullptr, 10) * 1024u;
            return true;
        }
        line = std::strchr(line, '\n');
        if (line)
            ++line;
    }
    return false;
}

// x86-64 user space: 47 bits of address. Where the process has a lower limit, that limit is its space.
uint64_t address_space_size()
{
    uint64_t total = uint64_t(1) << 47;
    rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < total)
        total = limit.rlim_cur;
    return total;
}

}

bool platform_global_memory_status(platform_memory_status& out)
{
    out = platform_memory_status();
    char text[8192];
    uint64_t total = 0, available = 0, swap_total = 0, swap_free = 0;
    if (read_small_file("/proc/meminfo", text, sizeof text) && find_kb(text, "MemTotal", total)
        && find_kb(text, "MemAvailable", available)) {
        find_kb(text, "SwapTotal", swap_total);
        find_kb(text, "SwapFree", swap_free);
    } else {
        struct sysinfo info { };
        if (sysinfo(&info) != 0)
            return false;
        const uint64_t unit = info.mem_unit ? info.mem_unit : 1;
        total = info.totalram * unit;
        available = (info.freeram + info.bufferram) * unit;
        swap_total = info.totalswap * unit;
        swap_free = info.freeswap * unit;
    }
    out.total_physical = total;
    out.available_physical = available;
    out.total_page_file = total + swap_total;
    out.available_page_file = available + swap_free;
    out.total_virtual = address_space_size();
    platform_process_memory process;
    const uint64_t mapped = platform_process_memory_counters(process) ? process.virtual_size : 0;
    out.available_virtual = mapped < out.total_virtual ? out.total_virtual - mapped : 0;
    return true;
}

bool platform_process_memory_counters(platform_process_memory& out, const char* status_path)
{
    out = platform_process_memory();
    char text[8192];
    if (!read_small_file(status_path, text, sizeof text))
        return false;
    const bool ok = find_kb(text, "VmRSS", out.working_set) && find_kb(text, "VmSize", out.virtual_size);
    if (!find_kb(text, "VmHWM", out.peak_working_set))
        out.peak_working_set = out.working_set;
    if (!find_kb(text, "VmPeak", out.peak_virtual_size))
        out.peak_virtual_size = out.virtual_size;
    return ok;
}

void platform_prefer_huge_pages(void* data, size_t size, size_t huge_page_bytes)
{
#if defined(MADV_HUGEPAGE)
    if (!data || size == 0)
        return;
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size + page - 1) / page * page;
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    // The allocator wrote its header into the first page before the advice: that page is a small one already.
    // Made one huge page now (the header moves along with it), the range serves later faults like the others.
#if defined(MADV_COLLAPSE)
    constexpr int collapse = MADV_COLLAPSE;
#else
    constexpr int collapse = 25; // MADV_COLLAPSE: the system's headers are older than it
#endif
    if (huge_page_bytes > 0 && begin % huge_page_bytes == 0 && end - begin >= huge_page_bytes)
        (void)::madvise(reinterpret_cast<void*>(begin), huge_page_bytes, collapse);
#else
    (void)data;
    (void)size;
    (void)huge_page_bytes;
#endif
}
