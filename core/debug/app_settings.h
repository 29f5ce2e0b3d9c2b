#pragma once
// app_settings: the process-wide system-information record.
//
// It lives below the shell because the debug log's header and the processor description fill most of it; the
// shell, the HTTP client's user agent and the analytics document read it. The processor texts are filled on
// first use (before main, by this module's static initialiser); the operating-system text and the memory size
// class by debug_log_write_header() on the main thread before other threads start. Fields that change while
// other threads run are atomic.

#include <atomic>
#include <cstdint>

// Linux tells file names apart by case, so two folders whose names differ only in case are two installations.
inline constexpr uint8_t app_case_sensitive_file_names = 1;

struct app_settings {
    uint8_t case_sensitive = app_case_sensitive_file_names; // the file system's case rule as the program treats it
    char os_text[64] = {}; // "VUR%d.%d_%d_%dbit"
    char processor_name[256] = {}; // the cleaned processor brand
    char processor_description[256] = {}; // name, clock band and processor count
    int32_t memory_size_class = 0; // total physical memory in GiB steps (1, 2, 3, 4, 6, 8, ... 128), 0 unknown
    std::atomic<int32_t> language { -1 }; // the chosen interface language, negative while none is chosen
    std::atomic<bool> alert_dialogs_ready { false }; // the alert dialogs exist
};

// The one record.
app_settings& get_app_settings();
