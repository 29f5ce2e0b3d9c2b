/*
 * Stands in for the web engine by storing the arguments of calls in public members, without
 * loading a page or running a script. Events go the other way: ready and message call straight
 * into the receiver passed to set_events, which therefore has to come first, as the pointer starts
 * out null.
 */
#pragma once
// A browser host without an engine for the tests of the bridge, the navigation rules and the sign-in window:
// it writes down every call and lets the test play the engine's events.

#include "core/web_view/browser_host.h"
#include "core/web_view/tests/quiet_browser_host.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class fake_browser_host final : public browser_host {
public:
    struct navigation {
        std::string url;
        browser_request_headers headers;
    };
    struct document_script {
        std::string script;
        std::string allowed_origin;
    };
    using auth_request = recorded_auth_request;

    void set_events(browser_host_events* receiver) override { events = receiver; }
    void navigate(const std::string& url, const browser_request_headers& headers) override
    {
        navigations.push_back({ url, headers });
    }
    bool add_document_start_script(const std::string& script, const std::string& allowed_origin) override
    {
        document_scripts.push_back({ script, allowed_origin });
        return true;
    }
    void evaluate_script(const std::string& script) override { evaluated.push_back(script); }
    // The answer is stored and not called; the test calls it when the engine's reply should
    // arrive. Scripts of both evaluate methods share one list, so the indexes differ: after
    // evaluate_script and then this call, the script is evaluated[1] but its answer is answers[0].
    void evaluate_script_for_value(
        const std::string& script, std::function<void(std::optional<std::string> value)> answer) override
    {
        evaluated.push_back(script);
        answers.push_back(std::move(answer));
    }
    // The last address asked for counts as the current one, and the string is empty before the
    // first navigation.
    std::string current_url() const override { return navigations.empty() ? std::string() : navigations.back().url; }
    void refresh(bool clear_cache) override { refreshed.push_back(clear_cache); }
    void set_size(int width, int height) override { sizes.emplace_back(width, height); }
    browser_screen_size screen_size() const override { return screen; }
    // Counted, so that a test can tell one close from two.
    void close() override { ++closed; }

    // The engine's side.
    void ready(bool healthy = true, std::optional<std::string> error = {}) { events->on_host_ready(healthy, error); }
    void message(const std::string& text, const std::string& frame_url, bool top_frame = true)
    {
        events->on_web_message(text, frame_url, top_frame);
    }

    browser_host_events* events = nullptr;
    std::vector<navigation> navigations;
    std::vector<document_script> document_scripts;
    std::vector<std::string> evaluated;
    std::vector<std::function<void(std::optional<std::string>)>> answers; // of evaluate_script_for_value, in order
    std::vector<bool> refreshed;
    std::vector<std::pair<int, int>> sizes;
    browser_screen_size screen { 1920, 1080 };
    int closed = 0;
};
