#pragma once
// The installer's analytics: the recorder that adds one install event per finished install to the session
// document, and the upload that posts a finished document once to the lookup server when the user allows it.
//
// ins_analytics_recorder is the process-wide recorder of the installer (core/analytics/analytics_recorder.h):
// main thread only, like its base. ins_analytics_upload starts on the main thread and then runs by itself on
// the downloader thread, a background worker and, after a success, the main thread again; nothing waits for it
// and nothing hears of its outcome. A failed upload is dropped, never retried.

#include "core/analytics/analytics_recorder.h"
#include "core/thread/job_system.h"
#include "core/types/err_code.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ins_download_stats;
struct installer_directory;

// What kind of install an event describes.
enum ins_install_type : int32_t {
    ins_install_new = 0,
    ins_install_update = 1,
    ins_install_scenery = 2,
};

class ins_analytics_recorder final : public analytics_recorder {
public:
    // Stores one install event under its in-memory labels ("File Count", "DL Time", ...) when the statistics
    // count at least one file; an install of no files leaves no trace. product_type names the edition
    // ("Demo", "Global", "Global Beta", "Pro"); anything else, or not knowing, gives an empty text.
    void add_install_event(const ins_download_stats& stats, const installer_directory& directory, bool completed,
        int32_t fatal_error_count, int32_t install_type, std::string_view product_type = {});

    // Copies the stored install events into the document's "install_events" under their upload names, forgets
    // them and, when sending is enabled, uploads a copy of the document. With no install event stored it adds
    // nothing and sends nothing.
    void finish(const std::string& session_uuid, Json::Value& session) override;

    // The user's analytics permission (ins_analytics_permission).
    bool sending_enabled() const override;

    // The events waiting for the next finish, under their in-memory labels.
    const std::vector<Json::Value>& install_events() const { return m_install_events; }

private:
    std::vector<Json::Value> m_install_events;
};

// The upload: POSTs the document, styled, to "<lookup base>/_lookup_12_/analytics.html" (the staging lookup
// server's base under "--staging") with "Content-Type: application/json" and "corvida: <authentication
// value>". Runs up to its first suspension on the caller's thread; resumes on the background queue, and after
// a 200 reply moves to the runloop before it ends.
UTL_detached_coroutine ins_analytics_upload(Json::Value document);

// The "corvida" header's value for a session: the SHA-256, in lower-case hexadecimal, of the session UUID
// XORed byte by byte with the user id (repeated as needed). Fails when the user id is empty.
[[nodiscard]] err_code_t ins_analytics_auth_value(
    const std::string& session_uuid, const std::string& user_id, std::string& out);

// Byte i of out is text[i] XOR key[i mod key length]; out is as long as text. An empty key is refused (there
// is nothing to repeat) and out is then left empty.
[[nodiscard]] err_code_t analytics_xor_texts(std::string_view text, std::string_view key, std::string& out);

// Uploads started and not yet ended, so that a program about to exit can give them a moment (while it runs
// the runloop, where successful uploads end). Any thread.
int32_t ins_analytics_uploads_in_flight();
