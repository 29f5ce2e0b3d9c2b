/*
 * Runs a sign-in inside a browser page and passes its outcomes to the owner's delegate. The
 * attempt supplies the authorise address, which loads once both the address and a healthy page are
 * there, whichever comes first. A successful end of the attempt leads to a request for an access
 * token; its arrival sends the page to the login-complete address, and the owner is told
 * afterwards. Work posted to the run loop carries a cancel_ref beside `this` and tests it first,
 * because it may run after the window is gone.
 */
#include "core/installer/license_mgr/sign_in_window.h"

#include "core/debug/debug_log.h"
#include "core/installer/license_mgr/token_grants.h"
#include "core/lang/language.h"
#include "core/types/translate.h"
#include "core/web_view/browser_bridge.h"

#include <algorithm>
#include <stdexcept>

namespace {

// The page's title, percent-encoded already.
constexpr const char* login_complete_title = "Corvida%2012%20Installer%2FUpdater";

void wipe(std::string& secret)
{
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

} // namespace

std::string sign_in_login_complete_url()
{
    return identity_service_base() + "/oauth2/login-complete?title=" + login_complete_title;
}

std::string sign_in_page_process_ended_text(browser_page_process_end reason)
{
    // Every reason other than out_of_memory shares the general text, so a new reason needs no
    // change here.
    if (reason == browser_page_process_end::out_of_memory)
        return translate_string("The sign-in page ran out of memory and stopped. Please try again.");
    return translate_string("The sign-in page stopped unexpectedly. Please try again.");
}

std::string sign_in_page_script()
{
    // Turns two plain arguments into the one object the bridge method reads: set_browser_size(550,
    // 670) calls setBrowserSize({width: 550, height: 670}). The outer test lets the script run
    // harmlessly on a page that has no bridge.
    return "if (window.corvida && window.corvida.setBrowserSize) {\n"
           "    window.corvida.set_browser_size = function(width, height) {\n"
           "        return window.corvida.setBrowserSize({width: width, height: height});\n"
           "    };\n"
           "}\n";
}

// Members are initialised in the order the class declares them. m_delegate must stay ahead of
// m_page, because the page's prompt_credentials is copied from the member; the parameter has been
// moved from by then.
sign_in_window::sign_in_window(cv_license_mgr& session, browser_host& host, sign_in_window_delegate delegate, bool iap)
    : m_session(session)
    , m_delegate(std::move(delegate))
    , m_cancel_handle(cancel_ref::create())
    , m_page(host,
          browser_page_callbacks {
              .on_ready = [this](const std::optional<std::string>& error) { on_browser_ready(error); },
              .headers_for_url
              = [this](const std::string& url, browser_request_headers& headers) { headers_for_url(url, headers); },
              .on_navigation_completed = [] {},
              .on_navigation_failed =
                  [this](const std::string& message) {
                      // The owner may leave any delegate function unset, and calling an empty
                      // std::function throws, hence the test before each call.
                      if (m_delegate.on_error)
                          m_delegate.on_error(message);
                  },
              .scripts_for_url =
                  [](const std::string&, std::vector<browser_page_script>& scripts, std::vector<browser_page_event>&) {
                      scripts.push_back({ 0, sign_in_page_script() });
                  },
              .register_methods =
                  [this](const browser_page_callbacks::register_function& add) {
                      add(
                          "setBrowserSize", [this](const Json::Value& params) { return set_browser_size(params); }, "");
                  },
              .on_load_error =
                  [this](const std::string& message) {
                      if (m_delegate.on_error)
                          m_delegate.on_error(message);
                  },
              .on_close_requested =
                  [this] {
                      if (m_delegate.on_closed)
                          m_delegate.on_closed();
                  },
              .on_page_process_ended =
                  [this](browser_page_process_end reason) {
                      if (m_delegate.on_error)
                          m_delegate.on_error(sign_in_page_process_ended_text(reason));
                  },
              .prompt_credentials = m_delegate.prompt_credentials,
          },
          identity_service_base())
{
    // Created last, when the page that its address callback uses already exists.
    m_attempt = std::make_unique<sign_in_attempt>(
        m_session, [this](cv_license_mgr_result result) { on_attempt_result(std::move(result)); },
        [this](const std::string& url) {
            m_authorize_url = url;
            // While the page is not healthy yet the address is only remembered, and
            // on_browser_ready loads it later.
            if (m_page.is_healthy())
                m_page.set_url(m_authorize_url);
        },
        iap);
}

sign_in_window::~sign_in_window()
{
    // The order matters. Cancelling first turns callbacks still queued on the run loop into
    // no-ops; the attempt goes next, so it can hand no further address or result to a page that is
    // closing.
    m_cancel_handle.cancel();
    m_attempt.reset();
    m_page.close();
    wipe(m_access_token);
}

void sign_in_window::headers_for_url(const std::string& url, browser_request_headers& headers) const
{
    // A language code "de" gives the header "de,en-US,en", so English stays acceptable when the
    // service lacks the user's language.
    std::string language = get_language_code(get_current_language());
    if (language.empty())
        language = "en"; // no language chosen yet: the program speaks English
    debug_log_printf(2, "LOGIN", "Setting browser language to allow: %s", language.c_str());
    headers.emplace("Accept-Language", language + ",en-US,en");
    // The token goes to the identity service's login-complete page only: the exact address the window loads,
    // never a page whose address merely starts like it.
    if (!m_login_complete_url.empty() && url == m_login_complete_url && !m_access_token.empty())
        headers.emplace("Authorization", "Bearer " + m_access_token);
}

void sign_in_window::on_browser_ready(const std::optional<std::string>& error)
{
    if (m_page.is_healthy()) {
        // Without an address there is nothing to load yet; the attempt's address callback then
        // finds the page healthy and loads it itself.
        if (!error && !m_authorize_url.empty())
            m_page.set_url(m_authorize_url);
        return;
    }
    if (m_delegate.on_error)
        m_delegate.on_error(translate_string(error ? *error : "Native browser could not be created!"));
}

void sign_in_window::on_attempt_result(cv_license_mgr_result result)
{
    // Failures, and results that arrive while the attempt is still running, such as a refused
    // redirect, go straight to the owner. Only an ok result of a finished attempt goes on to ask
    // for a token, and then the report waits for on_access_token.
    if (result.kind != cv_license_mgr_result_kind::ok || !m_attempt || !m_attempt->finished()) {
        if (m_delegate.on_complete)
            m_delegate.on_complete(result);
        return;
    }
    // The callback needs its own copy of the handle: reading m_cancel_handle through `this` would
    // already touch a destroyed window. The result is moved into the callback because it has to
    // outlive this function.
    cancel_ref guard = m_cancel_handle;
    request_access_token(m_session,
        context_callback<std::optional<std::string>>(
            job_system::runloop, [this, guard, result = std::move(result)](std::optional<std::string> token) {
                if (guard.is_cancelled())
                    return;
                on_access_token(result, std::move(token));
            }));
}

void sign_in_window::on_access_token(const cv_license_mgr_result& result, std::optional<std::string> token)
{
    // The user is signed in either way; without a token only the login-complete page is left out.
    if (token) {
        wipe(m_access_token);
        m_access_token = std::move(*token);
        // Token and address must both be set before set_url, since headers_for_url adds the bearer
        // header only when both are present and the loaded address equals the stored one. Loading
        // first could send the request without the token.
        m_login_complete_url = sign_in_login_complete_url();
        m_page.set_url(m_login_complete_url);
    }
    if (m_delegate.on_complete)
        m_delegate.on_complete(result);
}

Json::Value sign_in_window::set_browser_size(const Json::Value& params)
{
    // isObject comes first because jsoncpp's isMember may only be asked of an object.
    if (!params.isObject() || !params.isMember("width") || !params.isMember("height"))
        throw std::runtime_error("Missing width or height parameters");
    // Only a whole number of pixels from one to the screen's size: null, true, fractions, text, sizes of zero or
    // below and windows larger than the screen are refused like a missing member.
    const browser_screen_size screen = m_page.screen_size();
    // On a screen 1920 wide, widths 1 and 1920 pass while 0, 1921 and 550.5 are refused. isInt has
    // to precede asInt, which throws on numbers outside the range of int; jsoncpp counts 550.0 as
    // whole.
    const auto fits = [](const Json::Value& value, int most) {
        return value.isInt() && value.asInt() >= 1 && value.asInt() <= most;
    };
    if (!fits(params["width"], screen.width) || !fits(params["height"], screen.height))
        throw std::runtime_error("Missing width or height parameters");
    const int width = params["width"].asInt();
    const int height = params["height"].asInt();
    cancel_ref guard = m_cancel_handle;
    // The resize is handed to the run loop rather than done inside the page's own call, so the
    // window may be gone when it runs, hence the guard. The int argument carries nothing; the 0
    // only fills the callback's parameter.
    context_callback<int>(job_system::runloop, [this, guard, width, height](int) {
        if (!guard.is_cancelled())
            m_page.set_size(width, height);
    })(0);
    Json::Value reply(Json::objectValue);
    // Success means the size was accepted; the window may not have changed yet when the page reads
    // this.
    reply["success"] = true;
    return reply;
}
