#pragma once
// Test helper: the bytes this process has allocated on its heap and not yet freed, as its allocator counts them.
// Under a sanitizer the sanitizer's allocator answers (what it holds in quarantine is not counted: freed memory is
// not live); otherwise glibc's. A test measures what a server holds during a flood by the growth of this number,
// which, unlike the resident size, a freed buffer does not keep up and another thread's stack does not inflate.

#include <cstddef>

size_t live_heap_bytes();
