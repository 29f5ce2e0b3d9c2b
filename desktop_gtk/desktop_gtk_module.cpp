#include "desktop_gtk/desktop_gtk_module.h"

#include "desktop_gtk/browser_host_factory.h"
#include "platform/display/credentials_dialog.h"
#include "platform/display/folder_picker.h"
#include "platform/display/gtk_dialog.h"
#include "platform/process_signals.h"

#include <atomic>

namespace {

std::atomic<const desktop_module_host*> s_host { nullptr };

browser_host* create_browser_host(const browser_host_options& options)
{
    return platform_create_browser_host(options).release();
}

bool prompt_credentials(browser_host* parent, const credentials_dialog_texts& texts, char* user, size_t user_size,
    char* password, size_t password_size)
{
    return credentials_dialog(platform_browser_host_window(parent), texts, user, user_size, password, password_size);
}

constexpr desktop_module_table k_table {
    .version = desktop_module_version,
    .size = sizeof(desktop_module_table),
    .message_box = &gtk_message_box,
    .choose_folder = &choose_folder_dialog_labelled,
    .create_browser_host = &create_browser_host,
    .prompt_credentials = &prompt_credentials,
};

} // namespace

const desktop_module_table* corvida_desktop_module_open(uint32_t version, const desktop_module_host* host)
{
    if (version != desktop_module_version || (host && host->version != desktop_module_version))
        return nullptr;
    s_host.store(host);
    // The dialogs' waits watch the program's stop signals, not this module's copy of the note, which nothing sets.
    if (host)
        platform_follow_stop_signals(host->stop_signal, host->stop_wake_descriptor);
    return &k_table;
}

const desktop_module_host* desktop_gtk_module_host() { return s_host.load(); }
