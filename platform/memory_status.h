#pragma once
// The machine's and the process's memory figures (stand-in for the global memory status and the process
// memory counters): /proc/meminfo, sysinfo, getrlimit and /proc/self/status.
//
// Called from the low-memory report, possibly when the heap is exhausted: the readers allocate nothing. Any
// thread may call them.

#include <cstddef>
#include <cstdint>

struct platform_memory_status {
    uint64_t total_physical = 0;
    uint64_t available_physical = 0;
    uint64_t total_virtual = 0; // the address space a process may use
    uint64_t available_virtual = 0; // of it, what this process has not mapped yet
    uint64_t total_page_file = 0; // physical memory plus swap: what can be committed
    uint64_t available_page_file = 0;
};

bool platform_global_memory_status(platform_memory_status& out);

struct platform_process_memory {
    uint64_t working_set = 0; // resident
    uint64_t peak_working_set = 0;
    uint64_t virtual_size = 0; // mapped
    uint64_t peak_virtual_size = 0;
};

// From the given status file (normally /proc/self/status).
bool platform_process_memory_counters(platform_process_memory& out, const char* status_path = "/proc/self/status");

// Asks the system to back the range with huge pages of huge_page_bytes where it gives them on request (advisory:
// the contents stay, and nothing changes where the system says no). The range's first huge page, if it starts on a
// huge page's boundary and holds bytes already, is made one huge page now: a huge page's range with a small page
// in it would stay small at every later fault. Any thread.
void platform_prefer_huge_pages(void* data, size_t size, size_t huge_page_bytes);
