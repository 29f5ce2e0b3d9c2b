// Minimal log until the full module lands: the line format and the lock, no header, no buffers.
#include "core/debug/debug_log.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex& log_lock()
{
    static auto* lock = new std::mutex; // never destroyed: late calls from other threads stay safe
    return *lock;
}
FILE* s_file = nullptr;
std::string s_path;
const char* const level_tags[4] = { "D/", "I/", "W/", "E/" };
}

void debug_log_init(const std::string& folder)
{
    std::lock_guard guard(log_lock());
    s_path = folder;
    if (!s_path.empty() && s_path.back() != '/')
        s_path += '/';
    s_path += "Corvida Installer Log.txt";
    s_file = std::fopen(s_path.c_str(), "w");
}

void debug_log_write_header() { }

void debug_log_vprintf(int level, const char* category, const char* format, va_list args)
{
    std::lock_guard guard(log_lock());
    if (!s_file)
        return;
    std::fprintf(s_file, "0:00:00.000 %s%s: ", level_tags[level & 3], category ? category : "");
    std::vfprintf(s_file, format, args);
    std::fputc('\n', s_file);
    std::fflush(s_file);
}

void debug_log_printf(int level, const char* category, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    debug_log_vprintf(level, category, format, args);
    va_end(args);
}

void debug_log_flush_all()
{
    std::lock_guard guard(log_lock());
    if (s_file)
        std::fflush(s_file);
}

void debug_log_shutdown()
{
    std::lock_guard guard(log_lock());
    if (s_file)
        std::fclose(s_file);
    s_file = nullptr;
}

std::string debug_log_path()
{
    std::lock_guard guard(log_lock());
    return s_file ? s_path : std::string();
}
