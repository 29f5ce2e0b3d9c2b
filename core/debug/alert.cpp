#include "core/debug/alert.h"

#include "core/debug/debug_log.h"
#include "core/types/output_filter.h"
#include "core/types/translate.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<alert_reporter_fn> s_reporter { nullptr };
std::atomic<bool> s_graphics_ready { false };
std::atomic<bool> s_alert_queues_ready { false };
std::atomic<int32_t> s_open_message_boxes { 0 };

// Without the shell: log, print a box on the error stream, and end the program for the types that end it.
void plain_report(const std::string& title, const std::string& message, const std::string& detail,
    const std::string& link_text, uint32_t type, const char* source_file, uint32_t line)
{
    const std::string* texts[] = { &title, &message, &detail, &link_text };
    for (const std::string* t : texts)
        debug_log_printf(3, "SYS", "VEZARI_alert: %s", t->c_str());
    debug_log_printf(3, "SYS", "VEZARI_alert: %s:%u", source_file ? source_file : "", line);
    debug_log_flush_all();
    std::fprintf(stderr, "+-------------------------------------------------------------------------------\n");
    for (const std::string* t : texts)
        std::fprintf(stderr, "| %s\n", t->c_str());
    std::fprintf(stderr, "| %s:%u\n", source_file ? source_file : "", line);
    std::fprintf(stderr, "+-------------------------------------------------------------------------------\n");
    std::fflush(stderr);
    if (type == alert_fatal)
        std::abort();
    if (type == alert_error_exit) {
        debug_log_shutdown();
        std::fflush(stdout);
        // Threads that are never stopped may still run: leave without static destructors.
        std::_Exit(alert_error_exit_status);
    }
}

std::string report_link_text() { return translate_string("Please report this to Orrinth.", 0, {}); }

}

void set_alert_reporter(alert_reporter_fn reporter) { s_reporter.store(reporter); }

void VEZARI_alert(const std::string& title, const std::string& message, const std::string& detail,
    const std::string& link_text, uint32_t type, const char* source_file, uint32_t line)
{
    // Every way an alert is shown (a dialog, the log, the console box, a test script's capture) gets its texts as
    // the output filter lets them leave.
    const std::string shown_title = UTL_filtered_output(title);
    const std::string shown_message = UTL_filtered_output(message);
    const std::string shown_detail = UTL_filtered_output(detail);
    const std::string shown_link_text = UTL_filtered_output(link_text);
    if (alert_reporter_fn reporter = s_reporter.load())
        reporter(shown_title, shown_message, shown_detail, shown_link_text, type, source_file, line);
    else
        plain_report(shown_title, shown_message, shown_detail, shown_link_text, type, source_file, line);
}

exce_class::exce_class(std::string&& title_, std::string&& message_, std::string&& detail_, std::string&& link_text_,
    const char* source_file_, int32_t line_, int32_t type_)
    : title(std::move(title_))
    , message(std::move(message_))
    , detail(std::move(detail_))
    , link_text(std::move(link_text_))
    , source_file(source_file_ ? source_file_ : "")
    , line(line_)
    , type(type_)
{
    // A moved-from string is only "valid but unspecified"; callers rely on getting theirs back empty.
    title_.clear();
    message_.clear();
    detail_.clear();
    link_text_.clear();
}

void exce_class::show() const
{
    VEZARI_alert(
        title, message, detail, link_text, static_cast<uint32_t>(type), source_file, static_cast<uint32_t>(line));
}

void assert_failed(const char* expression, const char* source_file, int line)
{
    VEZARI_alert("Assertion failed", expression ? expression : "", "", report_link_text(), alert_fatal, source_file,
        static_cast<uint32_t>(line));
    std::abort();
}

void fatal_printf(const char* condition, const char* source_file, int line, const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    VEZARI_alert(text, condition ? condition : "", "", report_link_text(), alert_fatal, source_file,
        static_cast<uint32_t>(line));
    std::abort();
}

void UTL_window_ready_set() { s_graphics_ready.store(true); }

void UTL_window_ready_clear() { s_graphics_ready.store(false); }

bool UTL_window_not_ready() { return !s_graphics_ready.load(); }

void UTL_alert_queues_ready_set(bool ready) { s_alert_queues_ready.store(ready); }

bool UTL_alert_queues_ready() { return s_alert_queues_ready.load(); }

void UTL_message_box_begin() { s_open_message_boxes.fetch_add(1); }

void UTL_message_box_end() { s_open_message_boxes.fetch_sub(1); }

bool UTL_message_box_none_open() { return s_open_message_boxes.load() == 0; }
