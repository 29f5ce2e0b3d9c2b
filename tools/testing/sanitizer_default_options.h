#pragma once

// The AddressSanitizer runtime's options every program of a sanitizer build runs with (sanitizer_default_options.cpp
// says why). A test program that needs options of its own defines __asan_default_options itself and starts its
// string with these.
#define CORVIDA_SANITIZER_DEFAULT_OPTIONS "intercept_tls_get_addr=0"
