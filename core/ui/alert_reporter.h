#pragma once
// The alert reporter: the one place where any thread reports something to the user.
//
// alert_reporter_install() makes it the implementation behind VEZARI_alert (core/debug/alert.h); start-up calls
// it first thing. It decides, in this order: a worker thread queues the alert for the main thread (a fatal one
// aborts there); an automated run prints it as a box on the console and never waits; the alert dialog is used
// when the graphics and the dialogs are ready; otherwise the system message box. Then it continues, shuts the
// program down without saving preferences (type 4), or aborts (type 5).
//
// The alert queues exist from start-up (alert_queues_create) until the workers are stopped at shutdown
// (alert_queues_free); the main thread shows what they hold with show_queued_alerts() whenever it waits for a
// continuation group. A worker's alert raised after the queues are gone is logged and dropped.
//
// The alert dialog is the GUI's (shell_gui::run_alert_dialog, core/ui/shell_gui.h). The message box, the orderly
// shutdown and the parking of a pool worker belong to later parts of the shell and the job system; they reach
// the reporter through one alert_reporter_services record, which the program builds from its providers
// (shell_alert_members, window_alert_members) and installs once on the main thread before start-up
// (core/types/UTL_services.h). Any thread may report meanwhile: a report finishes with the record it began with.
// Without a dialog the dialog path prints the console box; without a message box the message box is the console
// box too. Tests install their own record with UTL_scoped_services<alert_reporter_services>.

#include "core/debug/alert.h"
#include "core/types/UTL_services.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The texts handed to the alert dialog; each may be null.
struct alert_contents {
    const std::string* title = nullptr;
    const std::string* message = nullptr;
    const std::string* detail = nullptr;
    const std::string* plain_line = nullptr; // text 4 when it is neither a link nor a button label
    const std::string* link = nullptr; // text 4 when it is a web address
    const std::string* button_label = nullptr; // text 4 when it has the form "[ label ]"
    const std::string* source_location = nullptr; // "(file:line)", for type 5 only
};

void alert_reporter_install();

// The reporter itself (what VEZARI_alert calls once installed).
void alert_reporter_report(const std::string& title, const std::string& message, const std::string& detail,
    const std::string& link_text, uint32_t type, const char* source_file, uint32_t line);

// How text 4 of an alert reads.
enum class alert_link_kind { plain, link, button_label };
alert_link_kind alert_classify_link_text(std::string_view text);
// The label inside "[ label ]": the characters between the first two and the last two.
std::string alert_button_label(std::string_view text);
// The file-name part of a source path (after its last '/' or '\').
std::string_view alert_file_name_part(const char* source_file);

// The two alert queues: notices (types 1-3) and errors (types 4-5).
void alert_queues_create();
void alert_queues_free(); // queued records are dropped unseen
bool alert_queues_ready(); // the flag the layers below read as UTL_alert_queues_ready (core/debug/alert.h)

// A queue of its own (the shell's thread start uses one as its handshake).
struct alert_queue;
alert_queue* alert_queue_create();
void alert_queue_free(alert_queue* queue);

// Main thread: shows every queued error alert, then, with include_notices, every queued notice. Does nothing
// once shutdown has begun, nor while a frame is open (alert_reporter_services::frame_open).
void show_queued_alerts(bool include_notices);

// Hands a record to the main thread (an alert record that escaped a thread's procedure). Dropped when the
// queues do not exist.
void alert_queue_for_main_thread(const exce_class& record);

// true: abort. false: the orderly shutdown without saving preferences, then exit with alert_error_exit_status.
[[noreturn]] void alert_terminate(bool abort);

// The system message box; the console box while no handler is installed.
void show_message_box(const char* text);

// The console box of a message-box text, on the standard output: a dashed line, "| " and each line of the text,
// a dashed line, each line led by "E/SYS: ". What a run without a desktop (or an automated one) shows instead of
// a message box.
void alert_print_console_box(std::string_view text);

// What the reporter asks of the parts that come later. Each member may be empty (the default behaviour above).
struct alert_reporter_services {
    // Shows the system message box with the text and returns when the user closed it.
    std::function<void(const char* text)> show_message_box {};
    // The orderly shutdown without saving preferences; without one the log is flushed and closed.
    std::function<void()> shutdown {};
    // Blocks the calling thread for good after it queued a shutting-down alert; without one, or should it
    // return, the thread blocks on a semaphore of its own that is never posted.
    std::function<void()> park_worker {};
    // Whether a window's frame is being recorded on the main thread now. While it is, nothing that draws a frame
    // of its own may run: queued alerts stay queued, and a notice raised on the main thread joins the queue, to
    // be shown at the next wait outside a frame. Empty: never.
    std::function<bool()> frame_open {};
};
