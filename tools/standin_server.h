#pragma once
// standin_server: the stand-in for the maker's web services, listening on 127.0.0.1 only.
//
// One listener for HTTP and, when a certificate is configured, one for HTTPS serve the same routes:
//   lookup server     GET  /_lookup_12_/server_list_12.txt, GET /_lookup_12_/<page>,
//                     POST /_lookup_12_/analytics.html
//   mirror servers    GET  /mirrors/<name>/<path>           a file of the root folder, any <name>
//   content network   GET  /cdn/<path>?...&Expires=&Signature=   the same files, only through signed URLs
//   signing service   POST /v1/sim-download,  GET / (its root page)
//   identity service  GET|POST /oauth2/authorize, POST /oauth2/token, GET /.well-known/jwks.json,
//                     GET  /oauth2/login-complete
//   control (tests)   /_standin/...: request log, analytics, faults, server list, key rotation, tokens
// Every request but the control routes may be spoiled by a fault rule and is written to the request log.
//
// Owned by whoever creates it: a test (in-process, ports chosen by the system) or corvida-standin's main.
// create(), start(), stop() and the destructor belong to the owner's thread; the other operations may be
// called from any thread while the listeners run. Stopping ends every waiting fault at once, so a test's
// scope guard never hangs on a stalled reply.

#include "core/types/err_code.h"
#include "tools/standin_analytics.h"
#include "tools/standin_faults.h"
#include "tools/standin_identity.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class standin_url_signer;

struct standin_config {
    int http_port = 0; // 0: any free port
    int https_port = -1; // -1: no HTTPS listener; 0: any free port
    std::string tls_cert_file;
    std::string tls_key_file;
    std::string root; // the build folders, "server_list_12.txt" and "pages/"
    // The server list, in this order: set_server_list_text(), this file, the root's "server_list_12.txt",
    // or a list made from the root's newest build folder (or final_folder/beta_folder when given).
    std::string server_list_file;
    std::string final_folder;
    std::string beta_folder;
    int mirrors = 2;
    std::string request_log_file; // JSON lines appended here as well when not empty
    int64_t url_lifetime = 3600; // seconds a signed URL stays valid
    // Every answer but the control routes' waits this long before it starts, as a distant server's round trip
    // would; 0 answers at once. Benchmarks set it to play a server with latency.
    int request_delay_ms = 0;
    standin_identity_config identity;
};

struct standin_request_record {
    double time = 0; // seconds since the server started
    bool tls = false;
    std::string method;
    std::string path; // decoded
    std::string query; // as sent, with the values of secret parameters replaced by "{redacted}"
    std::vector<std::pair<std::string, std::string>> headers; // credentials replaced by "{redacted}"
    uint64_t body_size = 0;
    int status = 0;

    // {"time":..,"tls":..,"method":..,"path":..,"query":..,"status":..,"body_size":..,"headers":{..}}
    std::string json_line() const;
    std::string header(const std::string& name) const; // case-insensitive; empty when absent
};

class standin_server {
public:
    [[nodiscard]] static err_code_t create(standin_config config, std::unique_ptr<standin_server>& out);
    ~standin_server();

    [[nodiscard]] err_code_t start();
    void stop();

    int http_port() const;
    int https_port() const; // -1 without HTTPS
    std::string http_host() const; // "127.0.0.1:<http port>"
    std::string http_base() const; // "http://127.0.0.1:<http port>"
    std::string https_base() const; // "https://127.0.0.1:<https port>", empty without HTTPS
    std::string service_base() const; // the HTTPS base, or the HTTP base without HTTPS: the identity and
                                      // signing services and the content network live there

    [[nodiscard]] err_code_t add_fault(standin_fault fault);
    void clear_faults();

    std::vector<standin_request_record> requests() const;
    void clear_requests();
    std::vector<standin_analytics_upload> analytics_uploads() const;

    // An empty text goes back to the configured source.
    void set_server_list_text(std::string text);
    // The list as it is served now; the HTTP status it is served with goes to *status.
    std::string server_list_text(int* status) const;

    standin_identity& identity();
    const standin_url_signer& url_signer() const;
    // A URL signed as the signing service would sign it, valid for lifetime_seconds (negative: expired).
    std::string sign_url(const std::string& url, int64_t lifetime_seconds) const;

private:
    struct impl;
    explicit standin_server(std::unique_ptr<impl> m);
    std::unique_ptr<impl> m;
};
