#pragma once
// Alerts, fatal errors and assertions: the entry every module uses to tell the user something.
//
// VEZARI_alert() is callable from any thread at any time of the process's life. The shell installs the real
// reporter (core/ui/alert_reporter.h) early in start-up; until then, and in programs without the shell (tools,
// tests of lower modules), a plain reporter logs the texts, prints them as a box on the standard error stream
// and ends the program for the types that end it. exce_class is the record in which an alert travels from a
// worker thread to the main thread. assert_failed() and fatal_printf() report with type 5 and never return.

#include <cstdint>
#include <string>

// The alert types callers pass.
enum alert_type : uint32_t {
    alert_notice = 1,
    alert_notice_2 = 2, // a notice that a user-interface test script still sees as a dialog
    alert_notice_3 = 3, // the same
    alert_error_exit = 4, // shown, then an orderly shutdown without saving preferences, exit status below
    alert_fatal = 5, // shown, then abort
};

// The exit status of a run that a type 4 alert ended. The run stopped short of what it was started for, so a
// script or an updater that waits on the process must never read it as success.
inline constexpr int alert_error_exit_status = 1;

// Reports an alert: title (the first line), message, detail and link text (a web address, "[ label ]" for the
// dialog's button, or a plain fourth line); any of them may be empty. The reporter gets each text as the output
// filter lets it leave (core/types/output_filter.h). source_file is a literal of the program
// (normally __FILE__); only its file-name part is shown. Types 4 and 5 do not return to the caller.
void VEZARI_alert(const std::string& title, const std::string& message, const std::string& detail,
    const std::string& link_text, uint32_t type, const char* source_file, uint32_t line);

// The reporter VEZARI_alert forwards to; null puts the plain reporter back. Installed once by the shell on the
// main thread; the pointer itself may be read by any thread.
using alert_reporter_fn = void (*)(const std::string& title, const std::string& message, const std::string& detail,
    const std::string& link_text, uint32_t type, const char* source_file, uint32_t line);
void set_alert_reporter(alert_reporter_fn reporter);

// One alert as a value: the record that carries an alert from a worker thread to the main thread. Plain value;
// copies cross threads only inside the shell's locked alert queues.
class exce_class {
public:
    exce_class(std::string&& title, std::string&& message, std::string&& detail, std::string&& link_text,
        const char* source_file, int32_t line, int32_t type);
    exce_class(const exce_class&) = default;
    exce_class& operator=(const exce_class&) = default;
    virtual ~exce_class() = default;

    // Reports the record again through VEZARI_alert with its own fields.
    void show() const;

    std::string title;
    std::string message;
    std::string detail;
    std::string link_text;
    const char* source_file = ""; // a literal of the program, not owned
    int32_t line = 0;
    int32_t type = alert_notice;
};

// A failed assertion: alert type 5 titled "Assertion failed" with the expression as message, then abort.
[[noreturn]] void assert_failed(const char* expression, const char* source_file, int line);

// A formatted fatal error: the text (cut to 2047 characters) is the title, the condition the message; type 5,
// then abort.
[[noreturn]] void fatal_printf(const char* condition, const char* source_file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Every assertion of the program goes through here; it is never compiled out.
#define UTL_ASSERT(expr) ((expr) ? (void)0 : assert_failed(#expr, __FILE__, __LINE__))

// Whether the main window's graphics can draw an alert. The graphics layer sets the flag when the main window
// is built and clears it on every fatal graphics error, from any thread; the alert reporter then falls back to
// the system message box instead of drawing with a broken renderer.
void UTL_window_ready_set();
void UTL_window_ready_clear();
bool UTL_window_not_ready();

// Whether the shell's alert queues exist now, so that an alert raised on a worker thread reaches the main thread.
// The shell sets it when it creates the queues at start-up and clears it when it frees them at shutdown; false in
// programs without the shell. Code below the shell that hands work to the main thread asks it, and does the work
// itself while no queue would carry a worker's report of a failure there. Any thread may ask.
void UTL_alert_queues_ready_set(bool ready);
bool UTL_alert_queues_ready();

// The number of system message boxes open now; the window procedure ignores window messages while one is.
void UTL_message_box_begin();
void UTL_message_box_end();
bool UTL_message_box_none_open();
