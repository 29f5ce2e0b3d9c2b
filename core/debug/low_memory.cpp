/*
 * Holds a spare heap block in an atomic pointer and gives it back through release_reserve(), the
 * one place that empties the pointer. A failing operator new gets there through the new-handler,
 * reserve_backed_malloc() by a direct call, and the report by releasing before it logs. The state
 * is three separate atomics without a lock, so several threads may fail at the same moment.
 */
#include "core/debug/low_memory.h"

#include "core/debug/byte_size.h"
#include "core/debug/debug_log.h"
#include "platform/memory_status.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<void*> s_reserve { nullptr };
std::atomic<int32_t> s_low_memory { 0 };
std::atomic<low_memory_malloc_fn> s_malloc { nullptr };

void* allocate(size_t size)
{
    low_memory_malloc_fn f = s_malloc.load();
    return f ? f(size) : std::malloc(size);
}

// True when this call released it; only the thread whose swap succeeds frees the block.
bool release_reserve()
{
    void* block = s_reserve.load();
    // The null test is needed because swapping null for null would succeed and report a release
    // that freed nothing.
    if (block && s_reserve.compare_exchange_strong(block, nullptr)) {
        std::free(block);
        s_low_memory.store(1);
        return true;
    }
    return false;
}

}

void low_memory_reserve_init()
{
    void* expected = nullptr;
    // Taken with std::malloc and not allocate(), because release_reserve() passes the block to
    // std::free whatever function s_malloc holds.
    void* block = std::malloc(low_memory_reserve_size);
    if (block && !s_reserve.compare_exchange_strong(expected, block))
        std::free(block); // already held
    std::set_new_handler(low_memory_new_handler);
}

bool is_low_memory() { return s_low_memory.load() != 0; }

void* reserve_backed_malloc(size_t size)
{
    if (void* p = allocate(size))
        return p;
    if (!release_reserve())
        log_memory_status();
    if (void* p = allocate(size))
        return p;
    debug_log_printf(3, "MEM", "Malloc failed to allocate %s", UTL_format_byte_size(size).c_str());
    log_memory_status();
    return nullptr;
}

void* flagging_malloc(size_t size)
{
    void* p = allocate(size);
    // The reserve stays held here, so the flag can be up while the block is still there.
    if (!p)
        s_low_memory.store(1);
    return p;
}

void log_memory_status()
{
    // Comes first because the size texts below are strings that may need heap memory. If the block
    // was held, this raises the flag even when no allocation has failed.
    release_reserve();
    platform_memory_status m;
    if (platform_global_memory_status(m)) {
        debug_log_printf(3, "MEM", "Memory status information:");
        debug_log_printf(3, "MEM", "Virtual memory usage: %s / %s",
            UTL_format_byte_size(m.total_virtual - m.available_virtual).c_str(),
            UTL_format_byte_size(m.total_virtual).c_str());
        debug_log_printf(3, "MEM", "Physical memory usage: %s / %s",
            UTL_format_byte_size(m.total_physical - m.available_physical).c_str(),
            UTL_format_byte_size(m.total_physical).c_str());
        debug_log_printf(3, "MEM", "Page file usage: %s / %s",
            UTL_format_byte_size(m.total_page_file - m.available_page_file).c_str(),
            UTL_format_byte_size(m.total_page_file).c_str());
    } else {
        debug_log_printf(3, "MEM", "Failed to retrieve memory status information");
    }
    platform_process_memory p;
    if (platform_process_memory_counters(p)) {
        debug_log_printf(3, "MEM", "Process information:");
        debug_log_printf(3, "MEM", "Working set: %s (peak %s)", UTL_format_byte_size(p.working_set).c_str(),
            UTL_format_byte_size(p.peak_working_set).c_str());
        debug_log_printf(3, "MEM", "Committed memory: %s (peak %s)", UTL_format_byte_size(p.virtual_size).c_str(),
            UTL_format_byte_size(p.peak_virtual_size).c_str());
    } else {
        debug_log_printf(3, "MEM", "Failed to retrieve process memory information");
    }
}

void low_memory_new_handler()
{
    // operator new tries again whenever the handler returns, so it returns only after memory was
    // freed.
    if (release_reserve())
        return;
    log_memory_status();
    throw std::bad_alloc();
}

void low_memory_set_malloc(low_memory_malloc_fn f) { s_malloc.store(f); }

void low_memory_reset_for_testing()
{
    // The release raises the flag, so the flag is cleared after it.
    release_reserve();
    s_low_memory.store(0);
}

bool low_memory_reserve_held() { return s_reserve.load() != nullptr; }
