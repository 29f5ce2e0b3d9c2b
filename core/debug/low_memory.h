#pragma once
// The low-memory reserve: 75 MiB set aside early in start-up and given back to the heap at the first failed
// allocation, so that the failing allocation can be retried and the error handling after it has memory to work
// with. Every later failure logs the machine's and the process's memory figures.
//
// Any thread may allocate through these; the reserve is freed exactly once (compare-and-swap), and the
// low-memory flag only ever goes from 0 to 1.

#include <cstddef>
#include <cstdint>

inline constexpr size_t low_memory_reserve_size = 0x4B00000; // 75 MiB

// Allocates the reserve (the program runs on without one when that fails) and installs
// low_memory_new_handler as the global allocation failure handler.
void low_memory_reserve_init();

bool is_low_memory();

// malloc that, when it fails, releases the reserve (or reports the memory status when it is gone) and tries once
// more; after a second failure it logs "Malloc failed to allocate <size>" and the report and returns null.
void* reserve_backed_malloc(size_t size);

// malloc that only raises the low-memory flag when it fails.
void* flagging_malloc(size_t size);

// Releases the reserve if it is still held, then logs the memory report (category "MEM", level 3).
void log_memory_status();

// The new-handler: the first call releases the reserve so that the allocation can be retried; a later call logs
// the report and throws std::bad_alloc, so that an allocation that keeps failing ends instead of looping.
void low_memory_new_handler();

// For tests: the allocation function behind the two mallocs (null: the C library's), and a fresh start.
using low_memory_malloc_fn = void* (*)(size_t size);
void low_memory_set_malloc(low_memory_malloc_fn allocate);
void low_memory_reset_for_testing();
bool low_memory_reserve_held();
