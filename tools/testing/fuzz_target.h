#pragma once
// Fuzz targets: each parser that reads what a user or a server controls has a small entry that takes any bytes.
//
//     CORVIDA_FUZZ_TARGET(server_list)
//     {
//         ... feed data/size to the parser; std::abort() when a result breaks what the parser promises ...
//         return 0;
//     }
//
// In a fuzzing build (clang, -fsanitize=fuzzer; CORVIDA_FUZZING defined) the macro makes the libFuzzer entry
// point of a program of its own. In the test build it registers the entry under its name, and the replay test
// of the folder runs every file of the target's seed corpus (fuzz/seeds/<name>/ beside the source) through it,
// so a finding that was fixed stays fixed.
//
// Either way the alert reporter is the fuzz guard's: an assertion or a fatal alert reached from input aborts
// (the fuzzer reports it as a crash); an error alert that ends the program records itself and returns, as the
// readers expect of the interactive reporter, since refusing a damaged file is what they are for.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using fuzz_entry_fn = int (*)(const uint8_t* data, size_t size);

struct fuzz_target_entry {
    const char* name;
    fuzz_entry_fn entry;
};

// Registers a target; called by the macro before main. Returns true.
bool fuzz_register_target(const char* name, fuzz_entry_fn entry);
// The targets registered in this program, in registration order.
const std::vector<fuzz_target_entry>& fuzz_registered_targets();

// Installs the fuzz guard's alert reporter (once; any thread after that).
void fuzz_install_alert_guard();
// The number of error alerts (type 4) the guard has recorded so far.
uint64_t fuzz_error_alert_count();

// A scratch folder for targets whose parser reads a file: made once per process below the system's temporary
// folder, its path ending in '/'; removed at exit.
const std::string& fuzz_scratch_folder();
// Writes the bytes to a file of that name in the scratch folder and returns its path.
std::string fuzz_write_scratch_file(const std::string& name, const uint8_t* data, size_t size);

#if defined(CORVIDA_FUZZING)
#define CORVIDA_FUZZ_TARGET(name)                                                                                      \
    static int corvida_fuzz_##name(const uint8_t* data, size_t size);                                                  \
    extern "C" int LLVMFuzzerInitialize(int*, char***)                                                                 \
    {                                                                                                                  \
        fuzz_install_alert_guard();                                                                                    \
        return 0;                                                                                                      \
    }                                                                                                                  \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return corvida_fuzz_##name(data, size); } \
    static int corvida_fuzz_##name(const uint8_t* data, size_t size)
#else
#define CORVIDA_FUZZ_TARGET(name)                                                                                      \
    static int corvida_fuzz_##name(const uint8_t* data, size_t size);                                                  \
    [[maybe_unused]] static const bool corvida_fuzz_registered_##name                                                  \
        = fuzz_register_target(#name, corvida_fuzz_##name);                                                            \
    static int corvida_fuzz_##name(const uint8_t* data, size_t size)
#endif
