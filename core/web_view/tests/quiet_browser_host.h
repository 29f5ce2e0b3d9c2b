#pragma once
// Stand-ins for the browser's engine in the tests of what drives one (the sign-in window and its steps, the screen
// commands): a host whose calls do nothing, for a test to override what it watches, and a password request that
// writes down how it was answered.

#include "core/web_view/browser_host.h"

#include <functional>
#include <optional>
#include <string>

struct recorded_auth_request final : browser_auth_request {
    void answer(const browser_credentials& given) override { answered = given; }
    void cancel() override { cancelled = true; }
    std::string realm() const override { return named_realm; }
    std::optional<browser_credentials> answered;
    bool cancelled = false;
    std::string named_realm; // what the server named
};

// Loads nothing, runs no script and has the size of a common screen.
class quiet_browser_host : public browser_host {
public:
    void set_events(browser_host_events*) override { }
    void navigate(const std::string&, const browser_request_headers&) override { }
    bool add_document_start_script(const std::string&, const std::string&) override { return true; }
    void evaluate_script(const std::string&) override { }
    void evaluate_script_for_value(const std::string&, std::function<void(std::optional<std::string>)>) override { }
    std::string current_url() const override { return {}; }
    void refresh(bool) override { }
    void set_size(int, int) override { }
    browser_screen_size screen_size() const override { return { 1920, 1080 }; }
    void close() override { }
};
