#include "core/web_view/browser_page.h"

#include "core/debug/debug_log.h"
#include "core/types/command_line_options.h"
#include "core/types/encoding.h"
#include "platform/unicode/unicode_text.h"

#include <algorithm>
#include <cstdio>

namespace {

struct load_error_row {
    browser_load_error error;
    int status;
};

// The engine's failures and the status numbers the program reports for them.
constexpr load_error_row load_error_table[] = {
    { browser_load_error::unknown, 0 },
    { browser_load_error::tls_bad_identity, 1 },
    { browser_load_error::tls_expired, 2 },
    { browser_load_error::tls_client_certificate, 3 },
    { browser_load_error::tls_revoked, 4 },
    { browser_load_error::tls_untrusted, 5 },
    { browser_load_error::timed_out, 7 },
    { browser_load_error::invalid_server_response, 8 },
    { browser_load_error::connection_aborted, 9 },
    { browser_load_error::connection_reset, 10 },
    { browser_load_error::disconnected, 11 },
    { browser_load_error::cannot_connect, 12 },
    { browser_load_error::host_not_found, 13 },
    { browser_load_error::cancelled, 14 },
    { browser_load_error::redirect_failed, 15 },
    { browser_load_error::refused_by_policy, 16 },
    { browser_load_error::authentication_required, browser_status_authentication_required },
    { browser_load_error::proxy_authentication_required, 18 },
};

// Scripted and test runs have nobody at the screen to answer a prompt.
bool unattended_run()
{
    const command_line_options& options = get_command_line_options();
    return options.has_option("--testing") || options.has_option("--script") || options.has_option("--ui_script");
}

// A scripted answer to the next prompt (main thread only).
struct scripted_answer {
    bool pending = false;
    std::optional<browser_credentials> credentials; // none: cancel
};

scripted_answer& scripted()
{
    static scripted_answer answer;
    return answer;
}

void wipe(std::optional<browser_credentials>& credentials)
{
    if (credentials)
        std::fill(credentials->password.begin(), credentials->password.end(), '\0');
    credentials.reset();
}

// At most this many characters of a realm are shown: a longer one keeps its start and ends in an ellipsis, so that a
// server cannot push the entries and buttons of the prompt off the screen.
constexpr size_t prompt_realm_chars = 100;
// Combining marks kept on one character: as many as a script puts on one letter, too few to stack into a tower
// that makes the line tall.
constexpr size_t prompt_marks_per_char = 4;

// The address that asks as it reads in the prompt: "scheme://host[:port]" (the origin, when the address holds more,
// such as a path or user information), else as given. The engine names hosts in ASCII (an international name in
// its punycode form); any byte outside printable ASCII that came anyway is shown percent-encoded, so that the
// address stays whole, on one line, and shows every character it has.
std::string prompt_address(const std::string& uri)
{
    std::string address = web_origin_of(uri);
    if (address.empty())
        address = uri;
    std::string shown;
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7f) {
            shown += c;
            continue;
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", byte);
        shown += hex;
    }
    return shown;
}

// Double quotation marks, the prompt's own around the realm and those that read as one.
bool is_double_quote(char32_t c)
{
    switch (c) {
    case U'"':
    case U'\u02BA': // modifier letter double prime
    case U'\u02DD': // double acute accent
    case U'\u201C':
    case U'\u201D':
    case U'\u201E':
    case U'\u201F':
    case U'\u2033': // double prime
    case U'\u2036': // reversed double prime
    case U'\u3003': // ditto mark
    case U'\uFF02': // fullwidth quotation mark
        return true;
    default:
        return false;
    }
}

// The realm a server named, as the prompt shows it between its quotes: the server's own text, so it gets no say in
// the prompt's layout. Bytes that are no UTF-8 become U+FFFD; controls and line and paragraph separators become
// blanks (they part words); format characters (direction overrides, zero-width characters) go; a double quote
// becomes an apostrophe, so none can end the quoted realm early; combining marks stay on their character, up to a
// few, and go where no character of the realm precedes them (they would draw onto the prompt's quote); and a long
// realm is cut between whole characters, marks and all, and ends in an ellipsis.
std::string prompt_realm(const std::string& realm)
{
    std::u32string kept;
    size_t marks = 0; // on the last character kept
    for (const char32_t c : unicode_code_points(realm)) {
        switch (unicode_role_of(c)) {
        case unicode_role::hidden:
            break;
        case unicode_role::mark:
            if (!kept.empty() && marks < prompt_marks_per_char) {
                kept += c;
                ++marks;
            }
            break;
        case unicode_role::line_control:
            kept += U' ';
            marks = 0;
            break;
        case unicode_role::shown:
            kept += is_double_quote(c) ? U'\'' : c;
            marks = 0;
            break;
        }
    }
    if (kept.size() > prompt_realm_chars) {
        size_t cut = prompt_realm_chars - 1; // room for the ellipsis
        while (cut > 0 && unicode_role_of(kept[cut]) == unicode_role::mark)
            --cut; // the character these marks sit on goes with them
        kept.resize(cut);
        kept += U'\u2026';
    }
    std::string shown;
    for (const char32_t c : kept)
        utf8_append_code_point(shown, c);
    return shown;
}

// The prompt's text: the address that asks, and on a line of its own in double quotes the realm its server named,
// when it named one that shows.
std::string prompt_text(const std::string& uri, const std::string& realm)
{
    const std::string address = prompt_address(uri);
    const std::string shown_realm = prompt_realm(realm);
    if (shown_realm.empty())
        return address;
    return address + "\n\"" + shown_realm + '"';
}

std::optional<browser_credentials> take_scripted_credentials()
{
    std::optional<browser_credentials> taken = scripted().credentials;
    wipe(scripted().credentials);
    scripted().pending = false;
    return taken;
}

} // namespace

void browser_set_scripted_credentials(const std::optional<browser_credentials>& answer)
{
    wipe(scripted().credentials);
    scripted().pending = true;
    scripted().credentials = answer;
}

bool browser_scripted_credentials_pending() { return scripted().pending; }

void browser_forget_scripted_credentials()
{
    wipe(scripted().credentials);
    scripted().pending = false;
}

int browser_load_error_status(browser_load_error error)
{
    for (const load_error_row& row : load_error_table)
        if (row.error == error)
            return row.status;
    return 0;
}

std::string browser_auth_user_name(const std::string& entered)
{
    const size_t slash = entered.find('\\');
    return slash == std::string::npos ? entered : entered.substr(slash + 1);
}

browser_page::browser_page(browser_host& host, browser_page_callbacks callbacks, const std::string& allowed_origin)
    : m_host(host)
    , m_callbacks(std::move(callbacks))
    , m_bridge([this](const std::string& script) { inject_js(script); })
{
    m_bridge.set_allowed_origin(allowed_origin);
    m_host.set_events(this);
}

browser_page::~browser_page() { close(); }

void browser_page::set_url(const std::string& url)
{
    if (m_closed || !is_healthy())
        return;
    if (m_opened_origin.empty())
        m_opened_origin = web_origin_of(url);
    m_bridge.clear_methods();
    if (m_callbacks.register_methods)
        m_callbacks.register_methods([this](const std::string& name, browser_method handler, const std::string& at) {
            m_bridge.register_method(name, std::move(handler), at);
        });
    browser_request_headers headers;
    if (m_callbacks.headers_for_url)
        m_callbacks.headers_for_url(url, headers);
    m_scripts.clear();
    m_scripts.push_back({ 1, onload_script });
    std::vector<browser_page_event> events;
    if (m_callbacks.scripts_for_url)
        m_callbacks.scripts_for_url(url, m_scripts, events);
    m_bridge.set_events(std::move(events));
    const std::string& origin = m_bridge.allowed_origin();
    // Without an allowed origin no page gets the bridge (the bridge would answer none of them anyway).
    if (origin.empty() || !m_host.add_document_start_script(m_bridge.make_bridge_script(url), origin))
        debug_log_printf(3, "BROWSER", "Failed to add RPC script!");
    for (const browser_page_script& script : m_scripts)
        if (script.kind == 0 && !origin.empty() && !m_host.add_document_start_script(script.script, origin))
            debug_log_printf(3, "BROWSER", "Failed to add script!");
    m_host.navigate(url, headers);
}

std::string browser_page::get_url() const { return m_closed ? std::string() : m_host.current_url(); }

void browser_page::inject_js(const std::string& script)
{
    if (!m_closed)
        m_host.evaluate_script(script);
}

void browser_page::set_size(int width, int height)
{
    if (!m_closed)
        m_host.set_size(width, height);
}

void browser_page::refresh(bool clear_cache)
{
    if (!m_closed && is_healthy())
        m_host.refresh(clear_cache);
}

void browser_page::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_host.set_events(nullptr);
    m_host.close();
}

void browser_page::on_host_ready(bool healthy, const std::optional<std::string>& error)
{
    if (m_closed)
        return;
    m_ready = true;
    m_healthy = healthy;
    if (!m_callbacks.on_ready)
        return;
    // A text for the user first, then the plain end of start-up, as the owner learns both.
    if (error)
        m_callbacks.on_ready(error);
    m_callbacks.on_ready(std::nullopt);
}

void browser_page::on_load_started(uint64_t navigation_id) { m_navigation_id = navigation_id; }

void browser_page::on_load_finished(uint64_t /*navigation_id*/)
{
    if (m_closed)
        return;
    m_navigation_id = 0;
    for (const browser_page_script& script : m_scripts)
        if (script.kind == 1)
            m_host.evaluate_script(script.script);
    if (m_callbacks.on_navigation_completed)
        m_callbacks.on_navigation_completed();
}

void browser_page::on_load_failed(uint64_t navigation_id, browser_load_error error)
{
    if (m_closed)
        return;
    const int status = browser_load_error_status(error);
    // The latest navigation's declined credential prompt: the user chose not to sign in there.
    if (status == browser_status_authentication_required && navigation_id == m_navigation_id && m_navigation_id != 0) {
        m_navigation_id = 0;
        return;
    }
    if (m_callbacks.on_navigation_failed) {
        char text[64];
        std::snprintf(text, sizeof text, "Navigation failed with: %d", status);
        m_callbacks.on_navigation_failed(text);
    }
}

void browser_page::on_web_message(const std::string& text, const std::string& frame_url, bool top_frame)
{
    if (!m_closed)
        m_bridge.dispatch_web_message(text, frame_url, top_frame);
}

void browser_page::on_authenticate(const std::string& uri, std::shared_ptr<browser_auth_request> request)
{
    if (!request)
        return;
    if (m_closed) {
        request->cancel();
        return;
    }
    const bool answered_by_script = scripted().pending;
    // A script's answer is for the site the window was opened on. Whatever else asks in a run driven by a script
    // (a frame of another site, a page a link led to) gets nothing from it, and nobody is there to ask.
    const std::string asking = web_origin_of(uri);
    if ((answered_by_script || unattended_run()) && (asking.empty() || asking != m_opened_origin)) {
        debug_log_printf(2, "EDGE", "Password request of %s cancelled: a scripted run answers only %s",
            asking.empty() ? "an unknown address" : asking.c_str(),
            m_opened_origin.empty() ? "the address the window opened on" : m_opened_origin.c_str());
        request->cancel();
        return;
    }
    if (!answered_by_script && (!m_callbacks.prompt_credentials || unattended_run())) {
        request->cancel();
        return;
    }
    // A test script's answer given in advance is taken without asking anyone. Made in place: no copy of the
    // password is left behind in a moved-from string.
    std::optional<browser_credentials> entered = answered_by_script
        ? take_scripted_credentials()
        : m_callbacks.prompt_credentials(prompt_text(uri, request->realm()));
    if (!entered) {
        request->cancel();
        return;
    }
    entered->user = browser_auth_user_name(entered->user);
    request->answer(*entered);
    // The password is not kept beyond the answer.
    wipe(entered);
}

void browser_page::on_close_requested()
{
    if (!m_closed && m_callbacks.on_close_requested)
        m_callbacks.on_close_requested();
}

void browser_page::on_page_process_ended(browser_page_process_end reason)
{
    if (m_closed)
        return;
    m_navigation_id = 0;
    if (m_callbacks.on_page_process_ended)
        m_callbacks.on_page_process_ended(reason);
}
