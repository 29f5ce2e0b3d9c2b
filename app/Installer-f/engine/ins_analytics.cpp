/*
 * Collects one JSON event per finished install, moves the collected events into the session
 * document and posts that document over HTTP when permission is given. Events wait in the recorder
 * under readable labels; finish renames them through a table, empties the store and hands a copy
 * of the document to a detached coroutine. That coroutine derives an authentication value from the
 * document's own session and user ids before it sends. An atomic counter is the only state the
 * uploads share with the rest of the program.
 */
#include "app/Installer-f/engine/ins_analytics.h"

#include "app/Installer-f/engine/ins_pipeline.h"
#include "core/debug/debug_log.h"
#include "core/http/UTL_http.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_state.h"
#include "core/installer/installer_directory.h"
#include "core/types/digest.h"

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int32_t> s_uploads_in_flight { 0 };

// Counts an upload from its start to the end of its coroutine, wherever and however that ends.
struct upload_count {
    // Copying is deleted below because a copy would subtract without having added, and the count
    // would fall below the uploads really running.
    upload_count() { s_uploads_in_flight.fetch_add(1); }
    ~upload_count() { s_uploads_in_flight.fetch_sub(1); }
    upload_count(const upload_count&) = delete;
    upload_count& operator=(const upload_count&) = delete;
};

// The labels under which an install event is first stored, and the names it is uploaded under.
struct install_event_field {
    const char* label;
    const char* name;
};
// Each label must match a key written by add_install_event letter for letter: finish skips a label
// it does not find, so a misspelt one silently drops its value from the upload.
constexpr install_event_field install_event_fields[] = {
    { "File Count", "file_count" },
    { "Chunk Count", "file_chunk_count" },
    { "Total MB", "total_download_size_mb" },
    { "DL Time", "download_time_mins" },
    { "DL Rate", "download_rate_kbps" },
    { "DL Rate Deviation", "download_rate_deviation_kbps" },
    { "Retry Count", "retry_count" },
    { "DL Source", "data_source" },
    { "Product Type", "product_type" },
    { "DL Complete?", "download_complete" },
    { "Fatal Error Count", "fatal_error_count" },
    { "Installation Type", "install_type" },
};

const char* data_source_text(int32_t source_mode)
{
    switch (source_mode) {
    case 0:
        return "None";
    case 1:
        return "Net";
    case 2:
        return "DVD";
    case 3:
        return "CDN";
    default:
        return "";
    }
}

const char* install_type_text(int32_t install_type)
{
    switch (install_type) {
    case ins_install_new:
        return "New Install";
    case ins_install_update:
        return "Update";
    case ins_install_scenery:
        return "Add/Remove Scenery";
    default:
        return "";
    }
}

// Only exact, case-sensitive matches pass, so "demo" gives an empty text and no unlisted text
// reaches an event.
std::string product_type_text(std::string_view product_type)
{
    for (const char* known : { "Demo", "Global", "Global Beta", "Pro" })
        if (product_type == known)
            return known;
    return {};
}

} // namespace

void ins_analytics_recorder::add_install_event(const ins_download_stats& stats, const installer_directory& directory,
    bool completed, int32_t fatal_error_count, int32_t install_type, std::string_view product_type)
{
    if (stats.files <= 0)
        return;
    Json::Value event(Json::objectValue);
    event["File Count"] = Json::Value(Json::Int(stats.files));
    event["Chunk Count"] = Json::Value(Json::Int(stats.archives));
    // Converting before dividing keeps the fraction: 1536 KB become 1.5 MB, and below, 90 seconds
    // become 1.5 minutes.
    event["Total MB"] = static_cast<double>(stats.downloaded_kb) / 1024.0;
    event["DL Time"] = static_cast<double>(stats.seconds) / 60.0;
    event["DL Rate"] = static_cast<double>(stats.mean_rate);
    event["DL Rate Deviation"] = static_cast<double>(stats.rate_deviation);
    event["Retry Count"] = Json::Value(Json::Int(stats.retries));
    event["DL Source"] = data_source_text(directory.source_mode);
    event["Product Type"] = product_type_text(product_type);
    event["DL Complete?"] = completed;
    event["Fatal Error Count"] = Json::Value(Json::Int(fatal_error_count));
    event["Installation Type"] = install_type_text(install_type);
    m_install_events.push_back(std::move(event));
}

void ins_analytics_recorder::finish(const std::string&, Json::Value& session)
{
    if (m_install_events.empty())
        return;
    // Indexing creates the member, so the early return above has to come first to leave a document
    // without events unchanged.
    Json::Value& uploaded = session["install_events"];
    for (const Json::Value& stored : m_install_events) {
        Json::Value event(Json::objectValue);
        for (const install_event_field& field : install_event_fields)
            if (stored.isMember(field.label))
                event[field.name] = stored[field.label];
        uploaded.append(std::move(event));
    }
    m_install_events.clear();
    // Permission decides only about the upload; by now the events are in the document and gone
    // from the recorder either way.
    if (sending_enabled())
        ins_analytics_upload(session);
}

bool ins_analytics_recorder::sending_enabled() const { return ins_analytics_permission != 0; }

// The document is taken by value because the coroutine outlives the call: its frame keeps its own
// copy while the caller's may change or go.
UTL_detached_coroutine ins_analytics_upload(Json::Value document)
{
    // Declared outside the try block, so the count drops only after the request, the handlers and
    // any move to the runloop are done.
    upload_count counted;
    try {
        UTL_http_request request;
        request.url = ins_lookup_url("/_lookup_12_/analytics.html");
        request.header_lines.push_back("Content-Type: application/json");
        std::string auth;
        // A missing user_id reads as an empty text, which the key check refuses, so such a session
        // ends here before any request is made.
        const err_code_t e
            = ins_analytics_auth_value(document["session_uuid"].asString(), document["user_id"].asString(), auth);
        if (e.failed()) {
            debug_log_printf(2, "INS", "Analytics session without a user id; not sent.");
            co_return;
        }
        request.header_lines.push_back("corvida: " + auth);
        request.post_body = document.toStyledString();
        request.log_failures = true;
        request.completion_context = job_system::background_back;
        // The copy is not needed any more; the request carries the body from here.
        document = Json::Value();

        const UTL_http_result result = co_await UTL_http_awaitable(std::move(request));
        if (result.error.ok() && result.http_status == 200)
            co_await job_resume_on(job_system::runloop);
    } catch (...) {
        // Nothing reports an upload's outcome; whatever went wrong, it ends here like a failed one.
    }
}

err_code_t ins_analytics_auth_value(const std::string& session_uuid, const std::string& user_id, std::string& out)
{
    out.clear();
    std::string mixed;
    if (const err_code_t e = analytics_xor_texts(session_uuid, user_id, mixed); e.failed())
        return e;
    out = sha256_hex(mixed);
    return err_no_error;
}

// The key wraps around: "abc" with key "xy" pairs a-x, b-y, c-x and gives the bytes 0x19, 0x1b,
// 0x1b. The result is raw bytes, possibly including zeros, so its length must travel with it.
// Neither view may point into out, which is cleared and resized before they are read.
err_code_t analytics_xor_texts(std::string_view text, std::string_view key, std::string& out)
{
    out.clear();
    if (key.empty())
        return err_from_errno(EINVAL, "analytics_xor_texts: empty key");
    out.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<char>(text[i] ^ key[i % key.size()]);
    return err_no_error;
}

int32_t ins_analytics_uploads_in_flight() { return s_uploads_in_flight.load(); }
