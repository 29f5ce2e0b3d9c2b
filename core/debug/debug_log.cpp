#include "core/debug/debug_log.h"

#include "core/debug/app_settings.h"
#include "core/debug/processor_info.h"
#include "core/debug/tunables.h"
#include "core/types/command_line_options.h"
#include "core/types/output_filter.h"
#include "core/types/product_info.h"
#include "platform/cpu_info.h"
#include "platform/memory_status.h"
#include "platform/os_version.h"
#include "platform/private_file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace {

constexpr size_t line_capacity = 8192;
constexpr int32_t buffer_capacity = 16384;
constexpr int buffer_count = 4;

// The newest text of the log stays in these, up to 64 KiB.
struct log_buffer {
    int32_t used = 0; // bytes filled
    int32_t written = 0; // of them, bytes already written to the file
    char data[buffer_capacity];
};

struct log_state {
    std::mutex lock;
    std::string path;
    FILE* file = nullptr;
    std::array<std::unique_ptr<log_buffer>, buffer_count> buffers; // in rotation order; empty while closed
    bool open = false;
    char line[line_capacity];
};

// Created on first use and never destroyed: threads that outlive the orderly shutdown may still log, and the
// lock and the state they touch must outlive them.
log_state& state()
{
    static log_state* s = new log_state;
    return *s;
}

// Non-zero echoes every line to the standard output.
tunable_float s_log_to_stdout("debug/log_2_printf", tunable_setting, 0.0f);

const char* const level_tags[4] = { "D/", "I/", "W/", "E/" };

void write_pending(log_state& s, log_buffer& b)
{
    if (b.used > b.written && s.file)
        std::fwrite(b.data + b.written, 1, static_cast<size_t>(b.used - b.written), s.file);
    b.written = b.used;
}

// Under the lock: puts the bytes behind the newest text, writing out the oldest buffer when all are full.
void route(log_state& s, const char* first, const char* last)
{
    if (!s.open || first >= last)
        return;
    for (auto& b : s.buffers) {
        const int32_t take = static_cast<int32_t>(std::min<ptrdiff_t>(last - first, buffer_capacity - b->used));
        std::copy(first, first + take, b->data + b->used);
        b->used += take;
        first += take;
        if (first == last)
            return;
    }
    while (first < last) {
        log_buffer& b = *s.buffers.front();
        write_pending(s, b);
        b.used = b.written = 0;
        std::rotate(s.buffers.begin(), s.buffers.begin() + 1, s.buffers.end());
        log_buffer& fresh = *s.buffers.back();
        const int32_t take = static_cast<int32_t>(std::min<ptrdiff_t>(last - first, buffer_capacity));
        std::copy(first, first + take, fresh.data);
        fresh.used = take;
        first += take;
    }
    if (s.file)
        std::fflush(s.file);
}

void route(log_state& s, std::string_view text) { route(s, text.data(), text.data() + text.size()); }

void flush_locked(log_state& s)
{
    if (!s.open)
        return;
    for (auto& b : s.buffers)
        write_pending(s, *b);
    if (s.file)
        std::fflush(s.file);
}

void close_locked(log_state& s)
{
    flush_locked(s);
    for (auto& b : s.buffers)
        b.reset();
    if (s.file)
        std::fclose(s.file);
    s.file = nullptr;
    s.open = false;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

int32_t memory_size_class(uint64_t total_physical)
{
    const uint64_t mib = total_physical >> 20;
    static const uint64_t limits[][2] = { { 1024, 1 }, { 2048, 2 }, { 3072, 3 }, { 4096, 4 }, { 6144, 6 }, { 8192, 8 },
        { 16384, 16 }, { 32768, 32 }, { 65536, 64 }, { 131072, 128 } };
    for (const auto& l : limits)
        if (mib <= l[0])
            return static_cast<int32_t>(l[1]);
    return -1;
}

}

void split_hours_minutes_seconds(float t, float& hours, float& minutes, float& seconds)
{
    hours = std::trunc(t / 3600.0f);
    minutes = std::trunc(t / 60.0f) - std::trunc(hours * 60.0f);
    seconds = t - hours * 3600.0f - minutes * 60.0f;
}

void debug_log_init(const std::string& folder)
{
    log_state& s = state();
    std::lock_guard guard(s.lock);
    if (s.open)
        close_locked(s);
    s.path = folder;
    // An empty folder means the working folder, not the root.
    if (!s.path.empty() && s.path.back() != '/')
        s.path += '/';
    s.path += "Corvida Installer ";
    s.path += "Log";
    s.path += ".txt";
    // The log may name the user's folders, servers and the proxy: only its owner reads it, and a name someone
    // planted in a shared folder (a link, a hard link, a FIFO) never receives it.
    int error = 0;
    s.file = platform_create_private_file(s.path, error);
    if (!s.file)
        std::fprintf(stderr, "The log %s is not written: %s\n", s.path.c_str(), std::strerror(error));
    for (auto& b : s.buffers)
        b = std::make_unique<log_buffer>();
    s.open = true;
}

void debug_log_vprintf(int level, const char* category, const char* fmt, va_list args)
{
    log_state& s = state();
    {
        std::lock_guard guard(s.lock);
        const auto services = UTL_services<debug_log_services>::get();
        float hours, minutes, seconds;
        split_hours_minutes_seconds(
            static_cast<float>(services->elapsed_seconds ? services->elapsed_seconds() : 0.0), hours, minutes, seconds);
        const char* tag = level_tags[std::clamp(level, 0, 3)];
        int prefix = std::snprintf(s.line, line_capacity, "%d:%02d:%06.3f %s%s: ", static_cast<int>(hours),
            static_cast<int>(minutes), static_cast<double>(seconds), tag, category ? category : "");
        prefix = std::clamp(prefix, 0, static_cast<int>(line_capacity - 1));
        int message = 0;
        if (static_cast<size_t>(prefix) < line_capacity - 1)
            message = std::vsnprintf(s.line + prefix, line_capacity - static_cast<size_t>(prefix), fmt, args);
        message = std::max(message, 0);
        size_t length;
        if (static_cast<size_t>(prefix) + static_cast<size_t>(message) >= line_capacity - 1) {
            // Cut: the line takes the whole buffer, its last byte a line feed.
            length = line_capacity - 1;
            if (s.line[length - 1] != '\n')
                s.line[length++] = '\n';
        } else {
            length = static_cast<size_t>(prefix + message);
            if (s.line[length - 1] != '\n')
                s.line[length++] = '\n';
        }
        // The file and its console echo get the line as the output filter lets it leave. The filter reads the
        // message alone: the time and category before it are the log's own words, and read with the message a
        // category could make one with its first words (the category BROWSER and a message "credentials ...").
        const std::string_view line(s.line, length);
        const size_t message_start = static_cast<size_t>(prefix);
        std::string filtered;
        std::string_view shown = line;
        if (UTL_filter_output(line.substr(message_start), filtered)) {
            filtered.insert(0, line.substr(0, message_start));
            shown = filtered;
        }
        if (s_log_to_stdout.get() != 0.0f)
            std::fwrite(shown.data(), 1, shown.size(), stdout);
        route(s, shown);
    }
    debug_log_flush_all();
}

void debug_log_printf(int level, const char* category, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    debug_log_vprintf(level, category, fmt, args);
    va_end(args);
}

void debug_log_write_raw(std::string_view text)
{
    log_state& s = state();
    {
        std::lock_guard guard(s.lock);
        std::string filtered;
        route(s, UTL_filter_output(text, filtered) ? std::string_view(filtered) : text);
    }
    debug_log_flush_all();
}

void debug_log_raw_printf(const char* fmt, ...)
{
    log_state& s = state();
    {
        std::lock_guard guard(s.lock);
        va_list args;
        va_start(args, fmt);
        const int n = std::vsnprintf(s.line, line_capacity, fmt, args);
        va_end(args);
        const std::string_view text(s.line, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(line_capacity - 1))));
        std::string filtered;
        route(s, UTL_filter_output(text, filtered) ? std::string_view(filtered) : text);
    }
    debug_log_flush_all();
}

void debug_log_flush_all()
{
    log_state& s = state();
    std::lock_guard guard(s.lock);
    flush_locked(s);
}

void debug_log_shutdown()
{
    log_state& s = state();
    std::lock_guard guard(s.lock);
    close_locked(s);
}

std::string debug_log_path()
{
    log_state& s = state();
    std::lock_guard guard(s.lock);
    return s.open && s.file ? s.path : std::string();
}

namespace {

// A text of the opener's, or about it: a line of the category SYS after `lead` while the log is open, else the
// text alone on standard error.
void log_opener_text(int level, const char* lead, std::string_view text)
{
    const int size = static_cast<int>(std::min(text.size(), line_capacity));
    if (debug_log_path().empty())
        (void)UTL_filtered_fprintf(stderr, "%.*s\n", size, text.data());
    else
        debug_log_printf(level, "SYS", "%s%.*s\n", lead, size, text.data());
}

} // namespace

void debug_log_opener_line(std::string_view line) { log_opener_text(1, "Opener: ", line); }

void debug_log_opener_note(std::string_view note) { log_opener_text(2, "", note); }

void debug_log_write_header()
{
    app_settings& settings = get_app_settings();
    std::string h;

    h += "Installer log.txt for " + get_product_info()->installer_version_string(0) + "\n";
    h += "Compiled on " __DATE__ " " __TIME__ "\n";
    char started[64] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    if (localtime_r(&now, &local))
        std::strftime(started, sizeof started, "%a %b %e %H:%M:%S %Y\n", &local);
    h += std::string("Installer ") + "Started on " + started + "\n";
    h += "This log file is generated automatically by Orrinth applications and contains diagnostics about your "
         "graphics hardware, installation, and any error conditions.\n";
    h += "If you need to contact tech support or file a bug, please send us this file.";
    h += " NOTE: this file is rewritten every time you start ANY of your Ombrane applications.";
    h += "\n\n";

    // The version rows keep their wording; the numbers are the kernel's.
    platform_os_version os;
    platform_get_os_version(os);
    h += format("Windows %d.%d (build %d/%d)\n", os.major, os.minor, os.build, 2);
    h += "This is a 64-bit version of Windows.\n";
    std::snprintf(settings.os_text, sizeof settings.os_text, "VUR%d.%d_%d_%dbit", os.major, os.minor, 64, 64);

    const int process_count = platform_process_affinity_count();
    const int system_count = platform_system_affinity_count();
    if (process_count != system_count)
        h += format("!!! CPU Thread Affinity modified: %d of %d threads in use.\n", process_count, system_count);

    h += std::string("CPU type: ") + settings.processor_description + "\n          Microcode ";
    // The processors were read once, before main, for the description.
    if (uint64_t microcode = 0; cpu_microcode(microcode))
        h += format("0x%llx\n", static_cast<unsigned long long>(microcode));
    else
        h += "Unknown\n";

    const std::set<uint16_t>& l3 = get_l3_cpu_set();
    if (!l3.empty()) {
        h += format("%zu extended L3 cache cores detected", l3.size());
        if (get_command_line_options().has_option("--ignore_l3_cache"))
            h += " and ignored";
        h += "; cores ";
        bool first = true;
        for (uint16_t p : l3) {
            if (!first)
                h += ", ";
            h += std::to_string(p);
            first = false;
        }
        h += "\n";
    }

    platform_memory_status memory;
    if (platform_global_memory_status(memory)) {
        h += format(
            "Physical Memory (total for computer): %llu\n", static_cast<unsigned long long>(memory.total_physical));
        h += format(
            "Maximum Virtual Memory (for Corvida only): %llu\n", static_cast<unsigned long long>(memory.total_virtual));
        const int32_t size_class = memory_size_class(memory.total_physical);
        if (size_class >= 0)
            settings.memory_size_class = size_class;
    } else {
        h += "Unable to get memory info.\n";
    }

    h += "\nOmbrane folder:'" + get_product_info()->base_folder
        + "', case sensitive=" + (settings.case_sensitive ? "1" : "0") + "\n\n";

    h = UTL_filtered_output(h);
    log_state& s = state();
    std::lock_guard guard(s.lock);
    route(s, h);
    flush_locked(s);
}
