/*
 * Ends the program when the graphics layer cannot continue. The three assertion and abort entry
 * points build a title and message and meet in report_fatal, which raises a fatal alert and never
 * returns. A start-up without a device takes a separate path that logs, shows one box and exits
 * with a failure status. The rest forwards window and message-box state to shared UTL functions
 * and remembers whether frames have started.
 */
#include "core/gfx/gfx_fatal.h"

#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/types/translate.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Goes from 0 to 1 once and is never reset here; atomic, so it can be read from a thread other
// than the one that sets it.
std::atomic<uint8_t> s_frames_started { 0 };

std::string report_link_text() { return translate_string("Please report this to Orrinth.", 0, {}); }

[[noreturn]] void report_fatal(const std::string& title, const std::string& message, const char* source_file, int line)
{
    // Cleared before reporting: the report must not depend on the renderer that failed.
    gfx_window_ready_clear();
    VEZARI_alert(title, message, "", report_link_text(), alert_fatal, source_file, static_cast<uint32_t>(line));
    // A reporter that returns from a fatal alert (a test's capture) must not let the caller go on.
    std::abort();
}

// Text beyond 2047 characters is cut off, and a null format gives an empty string. The args are
// used up by the call, so the caller may only va_end them afterwards.
std::string format_text(const char* format, va_list args)
{
    char text[2048];
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    return text;
}

}

void gfx_abort(const char* source_file, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    // Must come before report_fatal, which does not return.
    va_end(args);
    report_fatal("gfx_abort called", text, source_file, line);
}

void gfx_assert_msg_failed(const char* expression, const char* source_file, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    // The formatted text becomes the title and the expression the message. GFX_ASSERT_MSG(n < 4,
    // "bad count %d", n) with n at 7 gives the title "bad count 7" and the message "n < 4".
    report_fatal(text, expression ? expression : "", source_file, line);
}

void gfx_assert_failed(const char* expression, const char* source_file, int line)
{
    report_fatal("gfx_assert failed", expression ? expression : "", source_file, line);
}

std::string gfx_join_alert_texts(
    const std::string& title, const std::string& message, const std::string& detail, const std::string& link)
{
    std::string joined;
    for (const std::string* text : { &title, &message, &detail, &link }) {
        if (text->empty())
            continue;
        // The separator goes in only once something has been joined, so "A", "", "B", "" gives
        // "A", a line break and "B", with no blank or trailing line.
        if (!joined.empty())
            joined += '\n';
        joined += *text;
    }
    return joined;
}

void gfx_fatal_alert_exit(
    const std::string& title, const std::string& message, const std::string& detail, const std::string& link)
{
    const std::string joined = gfx_join_alert_texts(title, message, detail, link);
    for (const std::string* text : { &title, &message, &detail, &link })
        debug_log_printf(3, "SYS", "VEZARI_alert: %s", text->c_str());
    // Flushed before the box opens, because the box blocks until the user closes it.
    debug_log_flush_all();
    const auto services = UTL_services<gfx_shell_services>::get();
    // Calling an empty std::function would throw, so the console box is used while no message box
    // is installed.
    if (services->show_message_box) {
        services->show_message_box(joined.c_str()); // counts itself among the open message boxes
    } else {
        std::fprintf(stderr, "+-------------------------------------------------------------------------------\n");
        std::fprintf(stderr, "| %s\n", joined.c_str());
        std::fprintf(stderr, "+-------------------------------------------------------------------------------\n");
    }
    // std::_Exit does not promise to flush open streams, so whatever was written since the first
    // flush is pushed out here.
    debug_log_flush_all();
    std::fflush(stderr);
    std::fflush(stdout);
    // A failure status, so that whoever started the program sees that it could not run. Threads that are never
    // stopped may still run: leave without static destructors.
    std::_Exit(gfx_fatal_exit_status);
}

void gfx_window_ready_set() { UTL_window_ready_set(); }

void gfx_window_ready_clear() { UTL_window_ready_clear(); }

bool gfx_window_not_ready() { return UTL_window_not_ready(); }

void gfx_message_box_begin() { UTL_message_box_begin(); }

void gfx_message_box_end() { UTL_message_box_end(); }

bool gfx_message_box_none_open() { return UTL_message_box_none_open(); }

void gfx_mark_frames_started()
{
    uint8_t expected = 0;
    // Only the first call stores; later calls find 1, fail the exchange and change nothing, so
    // calling this after every frame is fine.
    s_frames_started.compare_exchange_strong(expected, 1);
}

bool gfx_frames_started() { return s_frames_started.load() != 0; }
