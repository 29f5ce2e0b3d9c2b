/*
 * Keeps the list of fuzz targets, the alert reporter they run under and a scratch folder for
 * parsers that read files. Targets enter the list during static initialisation and are read from
 * it later. The folder is made on first use, and making it also registers its removal at exit.
 */
#include "tools/testing/fuzz_target.h"

#include "core/debug/alert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace {

std::vector<fuzz_target_entry>& targets()
{
    // A local static is built on first call, so targets in other source files can register
    // whatever the order of static initialisation.
    static std::vector<fuzz_target_entry> list;
    return list;
}

std::atomic<uint64_t> g_error_alerts { 0 };

void guard_reporter(const std::string& title, const std::string& message, const std::string& detail,
    const std::string&, uint32_t type, const char* source_file, uint32_t line)
{
    if (type == alert_fatal) {
        std::fprintf(stderr, "fuzz guard: fatal alert reached from input at %s:%u\n  %s\n  %s\n  %s\n",
            source_file ? source_file : "?", line, title.c_str(), message.c_str(), detail.c_str());
        std::abort();
    }
    // Other alert types pass without a trace. Relaxed order is enough, as the number guards no
    // other data.
    if (type == alert_error_exit)
        g_error_alerts.fetch_add(1, std::memory_order_relaxed);
}

void remove_scratch();

std::string make_scratch()
{
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "corvida_fuzz_XXXXXX").string();
    if (error)
        pattern = "/tmp/corvida_fuzz_XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("fuzz scratch folder");
        std::abort();
    }
    std::atexit(remove_scratch);
    return pattern + "/";
}

void remove_scratch()
{
    // With an error code, a failed removal does not throw during exit.
    std::error_code ignored;
    std::filesystem::remove_all(fuzz_scratch_folder(), ignored);
}

} // namespace

bool fuzz_register_target(const char* name, fuzz_entry_fn entry)
{
    targets().push_back({ name, entry });
    return true;
}

const std::vector<fuzz_target_entry>& fuzz_registered_targets() { return targets(); }

void fuzz_install_alert_guard()
{
    static std::once_flag once;
    std::call_once(once, [] { set_alert_reporter(guard_reporter); });
}

uint64_t fuzz_error_alert_count() { return g_error_alerts.load(std::memory_order_relaxed); }

const std::string& fuzz_scratch_folder()
{
    // Never destroyed: the exit handler that removes the folder runs after static destructors.
    static const std::string* folder = new std::string(make_scratch());
    return *folder;
}

std::string fuzz_write_scratch_file(const std::string& name, const uint8_t* data, size_t size)
{
    const std::string path = fuzz_scratch_folder() + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // Closing is checked too, because buffered bytes may fail to reach the file only then.
    if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
    return path;
}
