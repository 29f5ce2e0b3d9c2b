#include "tools/testing/sanitizer_default_options.h"

// Linked into every program of an AddressSanitizer build (corvida_sanitizer_default_options in corvida.cmake). The
// runtime reads this string before ASAN_OPTIONS, which may still override any of it, so a program run by hand, by a
// script or started by a test runs with it as well as the ones make test starts.
//
// intercept_tls_get_addr=0: the runtime of GCC 12 (and of LLVM up to 16) intercepts __tls_get_addr to learn where
// each thread's dynamic TLS blocks lie. A block that happens to begin at one particular offset in its page is taken
// for one with the header of a glibc older than 2.25, and the leak checker's tracer, which stops the threads at the
// program's exit and scans them, then reads through two words before the block: "Tracer caught signal 11" and
// "LeakSanitizer has encountered a fatal error", after every test of the program passed. Programs with many threads
// (the Vulkan driver's, the browser engine's) meet it more often. Turning the interceptor off costs the leak checker
// nothing it needs here: glibc allocates those blocks with the malloc the runtime replaces, so what they point to is
// still reached through the heap, and the whole suite reports no leak with it that it did not report without it.
extern "C" const char* __asan_default_options()
{
    return CORVIDA_SANITIZER_DEFAULT_OPTIONS;
}
