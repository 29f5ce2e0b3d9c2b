#pragma once
// analytics_recorder: the usage record of one run, kept as a JSON session document: who (an anonymous id made
// from the machine number), what (product, version, options, processor, memory class, system, language,
// monitors), and what happened (events, exceptions). A session is opened with start_session and closed with
// end_session, which hands the finished document to finish(); the derived recorder of the installer decides
// there what is added and whether the document is sent.
//
// One recorder exists for the whole run. The installer application creates it at start-up and installs it as
// the process-wide recorder, through which every part that reports something reaches it; at shutdown it is
// destroyed without ending or sending the open session.
//
// Main thread only: no lock guards the recorder. Other threads report through send_analytics_exception_helper,
// a runloop task that calls add_exception on the main thread.

#include "core/thread/runloop.h"
#include "core/types/UTL_services.h"

#include <cstdint>
#include <functional>
#include <json/value.h>
#include <memory>
#include <string>
#include <vector>

// One monitor as the session document lists it under "display_devices".
struct analytics_display {
    std::string name; // the monitor's name
    int32_t width = -1; // the current mode's size in pixels
    int32_t height = -1;
};

// What the recorder asks of the layers above it, as one UTL_services record (core/types/UTL_services.h): the
// program's wiring installs it once, on the main thread, before the first session starts.
struct analytics_services {
    // The machine's monitors in monitor order, read when a session starts. Empty in a program without a display
    // (it links no display layer): the session lists none.
    std::function<std::vector<analytics_display>()> list_displays {};
};

class analytics_recorder {
public:
    analytics_recorder() = default;
    virtual ~analytics_recorder();
    analytics_recorder(const analytics_recorder&) = delete;
    analytics_recorder& operator=(const analytics_recorder&) = delete;

    // The virtual operations, in their fixed order (slot 0 first).

    // Has no effect; the first slot is kept for the recorders that come after.
    virtual void reserved() { }
    // Appends {"timestamp", "event_string"} to "events", also while no session is open (the next session
    // starts from an empty document all the same).
    virtual void add_event(const std::string& event);
    // Called at the end of start_session with its flag.
    virtual void on_session_started(int32_t flag);
    // Called by end_session with the session's UUID and the finished document, which it may extend.
    virtual void finish(const std::string& session_uuid, Json::Value& session);
    // Whether finished documents may leave the machine.
    virtual bool sending_enabled() const = 0;

    // Starts a new document (replacing an open one): user id, start time, product and version, a new session
    // UUID, the command-line options, processor, GPU, memory class, system, language and monitors (through
    // analytics_services).
    void start_session(const std::string& product, const std::string& version, int32_t flag);
    // Appends to "exceptions" while a session is open; does nothing otherwise.
    void add_exception(const std::string& key, const std::string& metadata, const std::string& function,
        const std::string& file, int32_t line, bool is_fatal);
    // Sets "end_timestamp", hands the document to finish(), then discards it. Does nothing while closed.
    void end_session();

    const Json::Value& session() const { return m_session; }
    const std::string& session_uuid() const { return m_session_uuid; }
    bool recording() const { return m_recording; }

private:
    Json::Value m_session; // the session document (null while no session has been started or after one ended)
    std::string m_session_uuid;
    bool m_recording = false;
};

// A new random version-4 UUID in its 36-character lower-case form.
std::string make_uuid_string();

// Seconds since 1970-01-01 00:00 UTC.
uint64_t analytics_timestamp();

// The anonymous user id: 32 lower-case hexadecimal digits, the MD5 of "<machine number> Qzvu". The machine
// number is 0 when the machine has no usable adapter, so such machines share one id.
std::string analytics_user_id();

// The process-wide recorder (null before start-up made one and after shutdown destroyed it). Setting one
// destroys the one before; setting null destroys it without ending its session. Main thread.
analytics_recorder* get_analytics_recorder();
void set_analytics_recorder(std::unique_ptr<analytics_recorder> recorder);

// Null-safe reporting through the process-wide recorder. Main thread.
void analytics_add_event(const std::string& event);
void analytics_add_exception(const std::string& key, const std::string& metadata, const std::string& function,
    const std::string& file, int32_t line, bool is_fatal);

// How a worker thread reports an exception: it creates the helper and posts it to the runloop (or calls
// analytics_post_exception); on the main thread the helper adds a non-fatal exception to the process-wide
// recorder, if there is one, and deletes itself. The texts are copied; function and file name literals.
class send_analytics_exception_helper final : public UTL_runloop_task {
public:
    send_analytics_exception_helper(
        std::string key, std::string metadata, const char* function, const char* file, int32_t line);
    ~send_analytics_exception_helper() override;

    void run() override;
    const char* name() const override { return "async send server failure analytics beacon"; }

private:
    std::string m_key;
    std::string m_metadata;
    const char* m_function;
    const char* m_file;
    int32_t m_line;
};

// Any thread: posts a send_analytics_exception_helper when the runloop exists; otherwise nobody could run it
// and the report is dropped.
void analytics_post_exception(
    std::string key, std::string metadata, const char* function, const char* file, int32_t line);
