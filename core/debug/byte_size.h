#pragma once
// Byte counts as short texts for logs and reports: "1.50 mb". Pure functions, callable from any thread.
// The memory report of the low-memory reserve and the graphics layer's performance reports share them.

#include <cstdint>
#include <string>

// "%.2f %s" of the size in b, kb, mb, gb, tb or pb: divided by 1024 while it stays above 1024, at most five
// times, in single precision. 1024 gives "1024.00 b", 1025 "1.00 kb".
std::string UTL_format_byte_size(uint64_t bytes);

// The same for a signed count; a negative one gets a leading "-".
std::string UTL_format_signed_byte_size(int64_t bytes);
