#pragma once
// Transfer settings: how every HTTP(S) transfer of the program talks to the network. The user-agent text, the
// shared proxy setting, the base addresses of the maker's services and the certificate bundle, the rule that
// hides secrets in logged request data, the dump of a failed reply's body, and UTL_http_apply_settings, which
// puts all of it onto a libcurl easy handle. The HTTP client's downloader thread and the mirror reader stages
// of the install pipeline configure their handles through it, so both follow one policy: peers are verified,
// redirects stay on http and https, credentials never follow a redirect to another host.
//
// Process-wide values behind one lock (the proxy lock); every function may be called from any thread. The
// main thread writes the settings (preferences, the settings popup, the command-line options at start-up);
// the transfer threads read copies of them when they prepare a transfer.

#include "core/types/address_userinfo.h"
#include "core/types/err_code.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

struct output_filter_place; // core/types/output_filter.h

class command_line_options;

// Request flags of the HTTP client.
inline constexpr uint32_t http_flag_verbose = 1; // libcurl's verbose trace
inline constexpr uint32_t http_flag_no_proxy = 2; // never use a proxy, not even the environment's
inline constexpr uint32_t http_flag_forbid_reuse = 4; // close the connection after the transfer

// The user agent's fixed part; the beta/final word and the system tag follow it.
inline constexpr const char* http_user_agent_base = "Corvida Installer 5.3.0-b1";

// ---- Proxy ----------------------------------------------------------------------------------------------

// Marks the settings ready and tells the program-wide notifiables (message 0, parameter 2). Start-up calls it
// once on the main thread, after curl_global_init and before the downloader starts.
void UTL_http_init_proxy_lock();
bool UTL_http_proxy_lock_ready();

// The proxy as libcurl takes it in CURLOPT_PROXY ("host:port", "http://host:port"); empty means none of our
// own, so the environment's proxy variables apply.
void UTL_http_get_proxy(std::string& out);
std::string UTL_http_get_proxy();
// Setting the proxy registers its credentials with the output filter (UTL_http_register_proxy_secrets). Callers
// hand over a finished setting, never each state of one being typed: the settings popup's box hands its text over
// when its edit is done (the focus leaves it, Tab or Enter), so the filter is never told every beginning of a
// password.
void UTL_http_set_proxy(const std::string& proxy);

// The proxy setting as it may be shown or written down: without the "user:password@" part a proxy address may
// carry ("http://ann:pw@proxy:3128" gives "http://proxy:3128").
std::string UTL_http_proxy_for_display(std::string_view proxy);

// ---- The user information of an address ----------------------------------------------------------------------
//
// Every address is read as core/types/address_userinfo.h reads it (UTL_http_find_userinfo, UTL_http_address_kind).

// The host of an address, without user information, port, brackets, path, query or fragment, read as above
// ("https://ann:pw@[::1]:8443/x" gives "::1"; "mirror.example:80" gives "mirror.example"). A bare IPv6 address
// ("::1") is kept whole.
std::string UTL_http_address_host(std::string_view address, UTL_http_address_kind kind);

// Whether an option's value is read as a proxy: the option's name says proxy ("--proxy", "--pref:_proxy_host").
// Every other option's value is read as a service's address, with or without a scheme.
bool UTL_http_option_names_proxy(std::string_view key);

// An option's value with the user information of the address it holds replaced by "{redacted}", read as above
// ("--server" "ann:open sesame@host:1/m/" gives "{redacted}@host:1/m/"); a value without one as it is.
std::string UTL_http_option_value_without_userinfo(std::string_view key, std::string_view value);

// ---- Secrets the output filter hides by value ------------------------------------------------------------
//
// Every password the program learns from an address is registered with the output filter as soon as it is known
// (core/types/output_filter.h), so that it is hidden wherever it stands in a text that leaves the program, not only
// where it is read as part of an address. Any thread.

// Registers the credentials a service's address carries, with or without a scheme, its user information read as
// UTL_http_find_userinfo reads it. Registered: the password and the "user:password" pair, each as written and with its
// percent-encoding undone, and the Basic credential of the pair (base64 of either form). A user name without a
// password, or an empty password, registers nothing. A value too short for the registry is left to the address
// reading below.
void UTL_http_register_address_secrets(std::string_view address);
// The same for a proxy setting, whose user information runs to its last '@' with or without a scheme.
void UTL_http_register_proxy_secrets(std::string_view proxy);

// Registers the proxies of the environment as libcurl reads them for the program's transfers, which are http and
// https only: "http_proxy" for http (lower case only: the upper-case name may be set by a web server's request
// headers, so libcurl never reads it); "https_proxy", else "HTTPS_PROXY", for https; and for either scheme without
// its own, "all_proxy", else "ALL_PROXY". A variable that is set but empty counts as unset, as libcurl counts it.
// Values with or without a scheme. Start-up, before other threads change the environment.
void UTL_http_register_environment_proxy_secrets();

// Registers the credentials of every option whose value holds user information, with or without a scheme: the
// options that name a proxy (UTL_http_option_names_proxy) read as a proxy, every other one (the services, "--server",
// "--add_server") as a service's address.
void UTL_http_register_command_line_secrets(const command_line_options& options);

// Both of the above, for a program's whole command line (without the program's name) and its environment: what
// each program's wiring calls first thing, before start-up writes anything.
void UTL_http_register_program_secrets(std::string_view command_line);

// Whether the user wants beta builds (the installer preference "_get_beta"); the preference's owner mirrors
// it here because the user agent names it.
void UTL_http_set_beta_builds(bool beta);
bool UTL_http_beta_builds();

// "Corvida Installer 5.3.0-b1", then "-beta-" or "-final-", then the system tag of app_settings.
std::string UTL_http_user_agent();

// ---- Service addresses ----------------------------------------------------------------------------------

// The base addresses of the maker's services, without a trailing '/', and the certificate authorities to
// trust. Mirrors and the content network are not here: they come from the server list.
struct UTL_http_service_settings {
    std::string lookup_server; // "--lookup_server=URL": server list, pages, analytics upload
    std::string staging_server; // "--staging_server=URL": the lookup server used under "--staging"
    std::string signing_server; // "--signing_server=URL": the download-signing service
    std::string identity_server; // "--identity_server=URL": the account sign-in
    std::string ca_bundle; // "--ca_bundle=FILE": PEM file of trusted authorities; empty uses the system's
};

// The built-in addresses. Host names are settings like any other; tests always point them at 127.0.0.1.
UTL_http_service_settings UTL_http_default_service_settings();

UTL_http_service_settings UTL_http_get_service_settings();
// Registers the credentials of the four addresses with the output filter (UTL_http_register_address_secrets).
void UTL_http_set_service_settings(const UTL_http_service_settings& settings);

// Starts from the defaults and takes the five options above from the command line. A value that is not an
// absolute http or https address (for the bundle: an empty value) is refused with an error naming the option;
// the other options still apply and the refused one keeps its default. Main thread, at start-up.
[[nodiscard]] err_code_t UTL_http_apply_service_options(const command_line_options& options);

// The lookup server's base, or the staging lookup server's when staging is set.
std::string UTL_http_lookup_base(bool staging);

// The address of a page or file of the lookup server: its base (the staging server's when the command line holds
// "--staging") followed directly by path, which begins with '/' ("/_lookup_12_/installer_support_400.html").
std::string ins_lookup_url(const std::string& path);

// ---- Easy handle ------------------------------------------------------------------------------------------

struct UTL_http_transfer_settings {
    uint32_t flags = 0; // http_flag_*
    // Where the verbose trace goes; null: standard error. Not owned; must outlive every transfer of the handle.
    // The trace is libcurl's own ("* " notes, "> " request and "< " reply headers, no body data), except that
    // the values of credential headers (Authorization, Proxy-Authorization, Cookie, Set-Cookie), the proxy's
    // user name and password, and the credentials of any address in it read "{redacted}".
    FILE* verbose_stream = nullptr;
    std::string user_agent; // replaces UTL_http_user_agent() when not empty
    uint32_t timeout_ms = 0; // the whole transfer; 0 no limit
    bool accept_encoding = true; // offer every content encoding libcurl decodes
    // The address the transfer starts at. Its scheme tells which proxy variable of the environment libcurl takes
    // for it, so that one whose user information libcurl would read otherwise than the program is handed over
    // read (see UTL_http_apply_settings). Empty: the environment's proxies are left to libcurl.
    std::string url;
};

// Puts the program's transfer policy onto a libcurl easy handle (a CURL*; void here so that curl's header
// stays out of ours): redirects followed only to http and https, at most 10 of them, with credentials and an
// "Authorization" header kept to the original host; peers and host names verified on HTTPS (and to an HTTPS
// proxy) against the bundle of the service settings when one is set; connect time-out 60 s; no signals; the
// proxy (see the flags; an empty setting gives the handle back the environment's proxy, so a reused handle
// follows a cleared setting); the user agent; the flags. A proxy is handed to libcurl read as a proxy: its address
// without the user information, and the user name and password, percent-encoding undone, apart, so that libcurl
// never reads the user information itself (it would end it at the first '@' and the host at the first '/', and
// connect to a piece of the password). The environment's proxy for the scheme of settings.url, chosen as libcurl
// chooses it, is handed over the same way when libcurl would read its user information otherwise; libcurl still
// applies no_proxy to it. A redirect to the other scheme then keeps that proxy. URL, callbacks and bodies stay the
// caller's. An option libcurl refuses is returned as its libcurl error. Thread of the handle.
[[nodiscard]] err_code_t UTL_http_apply_settings(void* easy_handle, const UTL_http_transfer_settings& settings);

// Name look-up, connection and TLS handshake together may take this long; libcurl then ends the transfer with
// error 28.
inline constexpr uint32_t UTL_http_connect_timeout_seconds = 60;

// ---- Stall rule -------------------------------------------------------------------------------------------

// When a transfer has stalled: the server has sent something, then nothing more for longer than the stall
// limit. The clock starts at the first byte from the server (a header line counts), as a user watching a
// download would count: until then the connection is being set up, and the connect time-out governs that, so a
// slow name look-up or TLS handshake on a busy machine is no stall. A server that takes the connection and then
// never answers is caught all the same: without a first byte the transfer has stalled once the connect time-out
// and the stall limit have both run out since it started. A redirect or an interim reply (1xx) starts the wait
// for a first byte again, since the next reply may come over a new connection.
//
// Kept by the thread that runs the transfer (its libcurl callbacks); times are microseconds of one monotonic
// clock.
class UTL_http_stall_clock {
public:
    void start(uint64_t now_usec, uint64_t limit_usec);
    // Body bytes arrived.
    void on_bytes(uint64_t now_usec);
    // One header line arrived, line end included, as libcurl's header callback hands it over.
    void on_header_line(std::string_view line, uint64_t now_usec);
    bool stalled(uint64_t now_usec) const;
    bool heard_from_server() const { return m_heard; }
    // A reply's status line came and the blank line that ends its headers has not.
    bool inside_headers() const { return m_inside_headers; }

private:
    uint64_t m_limit_usec = 0;
    uint64_t m_waiting_since_usec = 0; // start, or the end of the last redirect or interim reply
    uint64_t m_last_byte_usec = 0;
    bool m_heard = false; // a byte has come since m_waiting_since_usec
    int32_t m_status = 0; // of the header block being received
    bool m_inside_headers = false;
};

// The error of a transfer that libcurl ended with curl_code. libcurl refuses a response header line longer than
// it takes in (100 KiB) with CURLE_OUT_OF_MEMORY, which would read "Out of memory" though nothing ran out: that
// code inside a reply's headers gives the application's network error with a text that says what happened.
err_code_t UTL_http_transfer_error(int curl_code, const UTL_http_stall_clock& clock, std::string detail = {});

// ---- What reaches the log ---------------------------------------------------------------------------------

// A copy of text in which the values of secret-bearing keys are replaced by "{redacted}": the form pairs whose
// key ends with "client_id", "client_secret", "refresh_token", "access_token", "password", "token",
// "code_verifier" or "code" (the value up to the next '&', or to the end of the JSON string that carries the
// form, even when empty), and the JSON string members of the same names and "id_token". Keys are matched as the
// peer reads them, case-sensitive: a form key with its percent-encoding undone and its blanks ('+', "%20") after
// it left out, a member name with its escapes undone, and JSON or form data inside a JSON string, strings inside
// strings included, with the escapes of each level undone. The value's bytes are replaced as written; the rest of
// the text stays as it is.
std::string UTL_http_redact(std::string_view text);

// A copy of text in which the user information of every address ("scheme://user:password@host") is replaced by
// "{redacted}". The text is read word by word (a word ends at a blank or the line's end). With a scheme, the user
// information runs from after the word's first "://" to the last '@' before the first '/' after it (the path's,
// which ends the host as libcurl reads it), so that quotes, '#', '?' and '@' are part of it
// ("http://pilot:O'Brien77@h" gives "http://{redacted}@h"), while an '@' in a path ("https://cdn/pkg@1.2/x") hides
// nothing; but after a text that names a proxy (the word "proxy" in any case, anywhere before the address) an
// address is read as a proxy, its user information running to the word's last '@'
// ("https_proxy == 'http://ann:p@ss/w@proxy:1'" gives "https_proxy == 'http://{redacted}@proxy:1'"). A word that
// holds "user:password@host" before any "://" (a ':' before its first '@', something after its
// last '@') is an address without a scheme, as a proxy is given: its user name is the run of name characters (no
// quote, bracket, '=' or ',') right before the first ':', and its user information runs from there to the word's
// last '@' ("'dave:Pr0xyPa55@127.0.0.1:3128'" gives "'{redacted}@127.0.0.1:3128'"). That user name may hold '@'s
// of its own, as an account named by its mail address does: a word whose first '@' stands before its first ':' and
// another '@' after it, the name running back over the '@'s to the word's start or to a character no name holds,
// is read the same way ("pilot@corp.example:Winter2026@127.0.0.1:3128" gives "{redacted}@127.0.0.1:3128"). A mail
// address ("name@host", and "bob@example.com:8080", no '@' after its ':') keeps its name, and so does a word
// without a name right before its first ':' (a JSON text: "{'error':'x','hint':'bob@example.com'}"). Passwords the
// program was told of are hidden by value besides (UTL_output_filter_add_secret). Linear in the text's length.
std::string UTL_http_redact_address_credentials(std::string_view text);
// The places of the text that UTL_http_redact_address_credentials hides, each the user information of one address
// shown as "{redacted}", added to `places` in the order they stand; true when it added one.
bool UTL_http_find_address_credentials(std::string_view text, std::vector<output_filter_place>& places);

// The output filter's member for addresses (core/types/output_filter.h): when the line holds an address with a user
// name or password, adds the places UTL_http_find_address_credentials finds and answers true; false, at a glance for
// a line without '@', when it holds none. Any thread.
bool UTL_http_hide_address_credentials(std::string_view line, std::vector<output_filter_place>& places);

// The URL for a log line: its "user:password" is replaced by "{redacted}" as above, and its query and fragment
// by "?{redacted}", because a signed URL's query is a credential. A URL without either is returned as it is.
std::string UTL_http_url_for_log(std::string_view url);

// A copy of a text for the user or the log in which every address ("scheme://...") loses its "user:password"
// as in UTL_http_redact_address_credentials and its query and fragment as in UTL_http_url_for_log. An address
// in a text ends at a blank, a quote or an angle bracket, so a query is hidden up to there.
std::string UTL_http_redact_addresses(std::string_view text);

// The verbose trace of one libcurl callback as the program writes it, one prefix per line: "* " for libcurl's
// notes, "< " for reply headers, "> " for request headers. Credentials read "{redacted}" as told for
// UTL_http_transfer_settings::verbose_stream, and so does every text of secrets (the proxy's user name and
// password; empty ones are ignored) wherever it stands.
inline constexpr int UTL_http_trace_note = 0;
inline constexpr int UTL_http_trace_reply_headers = 1;
inline constexpr int UTL_http_trace_request_headers = 2;
std::string UTL_http_redacted_trace(int kind, std::string_view text, const std::vector<std::string>& secrets);

// ---- Response dumps ---------------------------------------------------------------------------------------

// The receiver of a failed reply's body. Held by a request through a shared pointer; the base keeps nothing.
class UTL_http_error_dump {
public:
    virtual ~UTL_http_error_dump() = default;
    virtual void dump(const std::vector<uint8_t>& body);
};

// Writes the body, redacted as above, to a file (replacing it). A failure is only logged.
class UTL_http_error_file_dump final : public UTL_http_error_dump {
public:
    explicit UTL_http_error_file_dump(std::string path);
    void dump(const std::vector<uint8_t>& body) override;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};
