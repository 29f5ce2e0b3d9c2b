/*
 * Supplies a browser host for builds without an engine: it reports failure once it is given a
 * listener, and its other operations do nothing or return empty results.
 */
#include "platform/web_view/browser_host_factory.h"

namespace {

// Reports that no engine runs here.
class unavailable_browser_host final : public browser_host {
public:
    // The report is made inside this call, so the listener must be ready beforehand; the pointer
    // is not kept.
    void set_events(browser_host_events* events) override
    {
        if (events)
            events->on_host_ready(false, std::string("The embedded browser is not available."));
    }
    void navigate(const std::string&, const browser_request_headers&) override { }
    bool add_document_start_script(const std::string&, const std::string&) override { return false; }
    void evaluate_script(const std::string&) override { }
    std::string current_url() const override { return {}; }
    void refresh(bool) override { }
    void set_size(int, int) override { }
    void close() override { }
};

} // namespace

std::unique_ptr<browser_host> platform_create_browser_host(const browser_host_options&)
{
    // Never null: the caller learns of the failure through on_host_ready.
    return std::make_unique<unavailable_browser_host>();
}

void platform_prepare_web_view_environment() { }
