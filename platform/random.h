#pragma once
// Bytes from the operating system's random source (getrandom), for secrets that must not be guessed: PKCE
// verifiers, OAuth states, keys. Any thread.

#include <cstddef>

// Fills the buffer; false only when the system cannot give random bytes at all.
[[nodiscard]] bool platform_random_bytes(void* buffer, size_t size);
