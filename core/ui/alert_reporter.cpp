#include "core/ui/alert_reporter.h"

#include "core/debug/app_settings.h"
#include "core/debug/debug_log.h"
#include "core/thread/light_semaphore.h"
#include "core/thread/runtime_state.h"
#include "core/types/command_line_options.h"
#include "core/ui/shell_gui.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

struct alert_queue {
    std::mutex lock; // guards entries
    light_semaphore* available = nullptr; // counts the entries
    std::list<std::unique_ptr<exce_class>> entries;
};

namespace {

constexpr const char* dashed_line = "+-------------------------------------------------------------------------------";

// The two queues and their ready flag (core/debug's, which the layers below read too) change together under this
// lock, so a worker never pushes into a queue that shutdown is freeing. Never destroyed: workers may raise alerts
// while static destructors run.
std::mutex& queues_lock()
{
    static auto* lock = new std::mutex;
    return *lock;
}
alert_queue* s_notice_queue = nullptr; // types 1-3
alert_queue* s_error_queue = nullptr; // types 4-5
std::atomic<bool> s_queues_freed { false };

std::atomic<bool> s_alert_in_progress { false };

void log_line(const char* text) { debug_log_printf(3, "SYS", "%s", text); }

// A line of the console box: to the log and, with the log's prefix, to the standard output.
// "| " and the text. (Built by appending: GCC 12 misreads a literal plus a string as an overlapping copy.)
std::string bar(std::string_view text)
{
    std::string line = "| ";
    line += text;
    return line;
}

void box_line(const std::string& text)
{
    log_line(text.c_str());
    std::printf("E/%s: %s\n", "SYS", text.c_str());
}

void print_box_to_stdout(const std::string* const* texts, size_t count, const std::string& location)
{
    std::printf("E/SYS: %s\n", dashed_line);
    for (size_t i = 0; i < count; ++i)
        std::printf("E/SYS: | %s\n", texts[i]->c_str());
    if (!location.empty())
        std::printf("E/SYS: | %s\n", location.c_str());
    std::printf("E/SYS: %s\n", dashed_line);
    std::fflush(stdout);
}

void push(alert_queue* q, std::unique_ptr<exce_class> record)
{
    {
        std::lock_guard guard(q->lock);
        q->entries.push_back(std::move(record));
    }
    light_semaphore_post(q->available);
}

std::unique_ptr<exce_class> try_pop(alert_queue* q)
{
    if (!light_semaphore_wait(q->available, 0))
        return nullptr;
    std::lock_guard guard(q->lock);
    if (q->entries.empty())
        return nullptr;
    std::unique_ptr<exce_class> record = std::move(q->entries.front());
    q->entries.pop_front();
    return record;
}

// Queues a copy for the main thread; false when the queues are gone (or the type is not queued).
bool queue_record(const exce_class& record)
{
    std::lock_guard guard(queues_lock());
    if (!UTL_alert_queues_ready())
        return false;
    alert_queue* q = nullptr;
    if (record.type >= 1 && record.type <= 3)
        q = s_notice_queue;
    else if (record.type == 4 || record.type == 5)
        q = s_error_queue;
    if (!q)
        return false;
    push(q, std::make_unique<exce_class>(record));
    return true;
}

[[noreturn]] void park_forever()
{
    if (const auto services = UTL_services<alert_reporter_services>::get(); services->park_worker)
        services->park_worker();
    // A thread that is no pool worker (the downloader, a pipeline stage, the web server) comes back from the
    // pool's park at once, as does every thread without a pool: it blocks for good on a semaphore of its own that
    // nobody posts, and the pool's count of parked workers stays true.
    light_semaphore* never = nullptr;
    light_semaphore_create(&never, 0, "park");
    for (;;)
        light_semaphore_wait(never, light_semaphore_infinite);
}

void worker_path(const std::string* const* texts, uint32_t type, const char* source_file, uint32_t line)
{
    if (type == alert_fatal) {
        for (int i = 0; i < 4; ++i)
            debug_log_printf(3, "SYS", "THREAD FATAL ASSERT: %s", texts[i]->c_str());
        debug_log_printf(3, "SYS", "THREAD FATAL ASSERT: %s:%d", source_file, static_cast<int>(line));
        debug_log_flush_all();
        std::abort();
    }
    for (int i = 0; i < 4; ++i)
        debug_log_printf(3, "SYS", "VEZARI_alert: %s", texts[i]->c_str());
    debug_log_printf(3, "SYS", "VEZARI_alert: %s:%d", source_file, static_cast<int>(line));
    debug_log_flush_all();
    if (type >= 1 && type <= 4) {
        exce_class record { std::string { *texts[0] }, std::string { *texts[1] }, std::string { *texts[2] },
            std::string { *texts[3] }, source_file, static_cast<int32_t>(line), static_cast<int32_t>(type) };
        queue_record(record);
    }
    if (type == alert_error_exit)
        park_forever();
}

// True while a window's frame is being recorded on the main thread: a dialog now would begin a frame inside it.
bool frame_open()
{
    const auto services = UTL_services<alert_reporter_services>::get();
    return services->frame_open && services->frame_open();
}

void message_box_path(const std::string& title, const std::string& message, const std::string& detail,
    const std::string& link_text, uint32_t type)
{
    const std::string text = title + "\n" + message + "\n" + detail + "\n" + link_text;
    show_message_box(text.c_str());
    if (type == alert_error_exit)
        alert_terminate(false);
    if (type == alert_fatal)
        alert_terminate(true);
}

}

void alert_reporter_install() { set_alert_reporter(&alert_reporter_report); }

alert_link_kind alert_classify_link_text(std::string_view text)
{
    if (text.starts_with("http://") || text.starts_with("https://"))
        return alert_link_kind::link;
    if (text.size() >= 2 && text.starts_with("[ ") && text.find(" ]") == text.size() - 2)
        return alert_link_kind::button_label;
    return alert_link_kind::plain;
}

std::string alert_button_label(std::string_view text)
{
    if (text.size() < 4)
        return {};
    return std::string(text.substr(2, text.size() - 4));
}

std::string_view alert_file_name_part(const char* source_file)
{
    std::string_view path = source_file ? source_file : "";
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void alert_reporter_report(const std::string& title, const std::string& message, const std::string& detail,
    const std::string& link_text, uint32_t type, const char* source_file, uint32_t line)
{
    if (!source_file)
        source_file = "";
    const std::string* texts[4] = { &title, &message, &detail, &link_text };

    // A thread other than the main one queues while the queues exist; after they are gone (shutdown) it still
    // takes its own path, where the alert is logged and dropped, so that nothing is shown from a worker.
    if (!is_main_thread() && (UTL_alert_queues_ready() || s_queues_freed.load())) {
        worker_path(texts, type, source_file, line);
        return;
    }

    const bool automated
        = get_command_line_options().is_automated(type == alert_notice_2 || type == alert_notice_3 ? 9 : 10);
    if (automated) {
        box_line(dashed_line);
        for (const std::string* t : texts)
            box_line(bar(*t));
        std::string where(alert_file_name_part(source_file));
        where += ':';
        where += std::to_string(line);
        box_line(bar(where));
        box_line(dashed_line);
        std::fflush(stdout);
        debug_log_flush_all();
        if (type == alert_error_exit)
            alert_terminate(false);
        if (type == alert_fatal)
            alert_terminate(true);
        return;
    }

    for (const std::string* t : texts)
        debug_log_printf(3, "SYS", "VEZARI_alert: %s", t->c_str());
    debug_log_printf(3, "SYS", "VEZARI_alert: %s:%d", source_file, static_cast<int>(line));
    debug_log_flush_all();
    std::string location = "(";
    location += alert_file_name_part(source_file);
    location += ':';
    location += std::to_string(line);
    location += ')';

    alert_contents contents;
    contents.title = &title;
    contents.message = &message;
    contents.detail = &detail;
    switch (alert_classify_link_text(link_text)) {
    case alert_link_kind::link:
        contents.link = &link_text;
        break;
    case alert_link_kind::button_label:
        contents.button_label = &link_text;
        break;
    case alert_link_kind::plain:
        contents.plain_line = &link_text;
        break;
    }
    if (type == alert_fatal)
        contents.source_location = &location;

    // Inside a frame nothing may draw a frame of its own, and a message box would stop the frame half recorded: a
    // notice waits in the queue for the next wait outside a frame. One that ends the run cannot wait.
    const bool in_frame = is_main_thread() && frame_open();
    if (in_frame && type >= alert_notice && type <= alert_notice_3) {
        exce_class record { std::string { title }, std::string { message }, std::string { detail },
            std::string { link_text }, source_file, static_cast<int32_t>(line), static_cast<int32_t>(type) };
        if (queue_record(record))
            return;
    }

    const bool was_in_progress = s_alert_in_progress.exchange(true);
    // The dialog draws with the main window: never from another thread, never with broken graphics, never for a
    // fatal alert, never inside another alert's dialog, and never inside a frame.
    const bool use_message_box = UTL_window_not_ready() || !get_app_settings().alert_dialogs_ready.load()
        || type == alert_fatal || was_in_progress || !is_main_thread() || in_frame;
    if (use_message_box) {
        message_box_path(title, message, detail, link_text, type);
        // The next alert may use the dialog again; left set, one message box would turn every later alert into
        // a message box for the rest of the run.
        s_alert_in_progress.store(was_in_progress);
        return;
    }

    const bool all_empty = title.empty() && message.empty() && detail.empty() && link_text.empty();
    if (!all_empty) {
        if (!shell_gui_get().run_alert_dialog(contents, type))
            print_box_to_stdout(texts, 4, location);
    }

    if (type >= 1 && type <= 4) {
        log_line(dashed_line);
        for (const std::string* t : texts)
            log_line(bar(*t).c_str());
        log_line(bar(location).c_str());
        log_line(dashed_line);
        debug_log_flush_all();
        if (type == alert_error_exit)
            alert_terminate(false);
    }
    s_alert_in_progress.store(false);
}

alert_queue* alert_queue_create()
{
    auto* q = new alert_queue;
    light_semaphore_create(&q->available, 0, "&q->count");
    return q;
}

void alert_queue_free(alert_queue* queue)
{
    if (!queue)
        return;
    light_semaphore_destroy(queue->available);
    delete queue;
}

void alert_queues_create()
{
    std::lock_guard guard(queues_lock());
    if (UTL_alert_queues_ready())
        return;
    s_notice_queue = alert_queue_create();
    s_error_queue = alert_queue_create();
    s_queues_freed.store(false);
    UTL_alert_queues_ready_set(true);
}

void alert_queues_free()
{
    alert_queue* notices = nullptr;
    alert_queue* errors = nullptr;
    {
        std::lock_guard guard(queues_lock());
        if (!UTL_alert_queues_ready())
            return;
        UTL_alert_queues_ready_set(false);
        s_queues_freed.store(true);
        notices = std::exchange(s_notice_queue, nullptr);
        errors = std::exchange(s_error_queue, nullptr);
    }
    alert_queue_free(notices);
    alert_queue_free(errors);
}

bool alert_queues_ready() { return UTL_alert_queues_ready(); }

void show_queued_alerts(bool include_notices)
{
    // A wait inside a frame (a framebuffer rebuilt, a capture started) leaves them for the next one outside.
    if (app_shutting_down() || frame_open())
        return;
    auto drain = [](alert_queue* const& which) {
        for (;;) {
            std::unique_ptr<exce_class> record;
            {
                std::lock_guard guard(queues_lock());
                if (!UTL_alert_queues_ready() || !which)
                    return;
                record = try_pop(which);
            }
            if (!record)
                return;
            // Shown without the lock: showing may run a whole modal dialog, and workers keep queuing meanwhile.
            record->show();
        }
    };
    drain(s_error_queue);
    if (include_notices)
        drain(s_notice_queue);
}

void alert_queue_for_main_thread(const exce_class& record) { queue_record(record); }

void alert_terminate(bool abort)
{
    if (abort)
        std::abort();
    if (const auto services = UTL_services<alert_reporter_services>::get(); services->shutdown) {
        services->shutdown();
    } else {
        app_set_shutting_down();
        debug_log_flush_all();
        debug_log_shutdown();
    }
    std::fflush(stderr);
    std::fflush(stdout);
    // Threads that are never stopped (downloader, stages, parked workers) still run: end without static
    // destructors racing them. An orderly end still is a failure of the run.
    std::_Exit(alert_error_exit_status);
}

void show_message_box(const char* text)
{
    UTL_message_box_begin();
    if (const auto services = UTL_services<alert_reporter_services>::get(); services->show_message_box)
        services->show_message_box(text ? text : "");
    else
        alert_print_console_box(text ? text : "");
    UTL_message_box_end();
}

void alert_print_console_box(std::string_view text)
{
    std::string_view rest = text;
    std::printf("E/SYS: %s\n", dashed_line);
    while (true) {
        const size_t eol = rest.find('\n');
        std::printf("E/SYS: | %.*s\n", static_cast<int>(rest.substr(0, eol).size()), rest.data());
        if (eol == std::string_view::npos)
            break;
        rest.remove_prefix(eol + 1);
    }
    std::printf("E/SYS: %s\n", dashed_line);
    std::fflush(stdout);
}
