#include "platform/desktop_module/desktop_module.h"

#include "core/types/UTL_services.h"
#include "core/types/translate.h"
#include "platform/desktop_module/credentials_texts.h"
#include "platform/file_system.h"
#include "platform/process_signals.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string.h> // explicit_bzero

namespace {

struct loader_state {
    std::mutex lock; // the first call opens the module; a caller on another thread waits for it
    bool tried = false;
    const desktop_module_table* loaded = nullptr;
    const desktop_module_table* replacement = nullptr;
    std::string error;
};

loader_state& state()
{
    static loader_state* s = new loader_state; // never freed: a late caller may still ask
    return *s;
}

void log_line(int level, const char* category, const char* text)
{
    const auto services = UTL_services<desktop_module_services>::get();
    if (services->log)
        services->log(level, category ? category : "", text ? text : "");
}

// Lent to the module for the run.
const desktop_module_host s_host { .version = desktop_module_version,
    .log = &log_line,
    .stop_signal = &platform_stop_signal,
    .stop_wake_descriptor = &platform_stop_wake_descriptor };

bool display_named()
{
    const char* name = std::getenv("DISPLAY");
    return name && *name;
}

const desktop_module_table* open_module(std::string& error)
{
    const std::string path = desktop_module_path();
    if (path.empty()) {
        error = "the program's own file cannot be read";
        return nullptr;
    }
    // The absolute path only: dlopen searches nothing when the name contains a '/'. Everything is bound now, so
    // a module that does not fit its libraries fails here rather than in the middle of a dialog; its names stay
    // its own.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* text = dlerror();
        error = text ? text : (path + ": cannot be opened");
        return nullptr;
    }
    dlerror();
    void* entry = dlsym(module, desktop_module_entry_name);
    if (!entry) {
        const char* text = dlerror();
        error = text ? text : (path + ": no entry " + desktop_module_entry_name);
        dlclose(module);
        return nullptr;
    }
    const desktop_module_table* table
        = reinterpret_cast<desktop_module_entry_fn>(entry)(desktop_module_version, &s_host);
    if (!table || table->version != desktop_module_version || table->size < sizeof(desktop_module_table)
        || !table->message_box || !table->choose_folder || !table->create_browser_host || !table->prompt_credentials) {
        error = path + ": built for another version of the program";
        // The module may have started threads or registered types: it stays mapped, unused.
        return nullptr;
    }
    // Kept for the run: GTK and the engine cannot be unloaded.
    return table;
}

} // namespace

std::string desktop_module_path()
{
    const std::string program = platform_executable_file();
    const size_t slash = program.rfind('/');
    if (program.empty() || program.front() != '/' || slash == std::string::npos)
        return {};
    return program.substr(0, slash + 1) + desktop_module_file_name;
}

const desktop_module_table* desktop_module()
{
    loader_state& s = state();
    std::string failure;
    {
        std::lock_guard guard(s.lock);
        if (s.replacement)
            return s.replacement;
        if (s.tried)
            return s.loaded;
        s.tried = true;
        s.loaded = open_module(s.error);
        if (s.loaded)
            return s.loaded;
        failure = s.error;
    }
    log_line(3, "SYS", ("The desktop's dialogs and web view are not available: " + failure).c_str());
    return nullptr;
}

std::string desktop_module_error()
{
    loader_state& s = state();
    std::lock_guard guard(s.lock);
    return s.error;
}

const desktop_module_table* desktop_module_use(const desktop_module_table* table)
{
    loader_state& s = state();
    std::lock_guard guard(s.lock);
    const desktop_module_table* previous = s.replacement;
    s.replacement = table;
    return previous;
}

bool desktop_message_box(const char* caption, const char* text)
{
    if (!display_named())
        return false;
    const desktop_module_table* table = desktop_module();
    return table && table->message_box(caption, text);
}

char* desktop_choose_folder(const char* title, const char* message, const char* start_folder)
{
    if (!display_named())
        return nullptr;
    const desktop_module_table* table = desktop_module();
    if (!table)
        return nullptr;
    const std::string cancel = "_" + translate_string("Cancel");
    const std::string select = "_" + translate_string("Select");
    return table->choose_folder(title, message, start_folder, cancel.c_str(), select.c_str());
}

bool desktop_prompt_credentials(browser_host* parent, const std::string& uri, std::string& user, std::string& password)
{
    if (!display_named())
        return false;
    const desktop_module_table* table = desktop_module();
    if (!table)
        return false;
    const std::string caption = translate_string("Authentication Required");
    const std::string user_label = "_" + translate_string("User name:");
    const std::string password_label = "_" + translate_string("Password:");
    const std::string ok = "_" + translate_string("OK");
    const std::string cancel = "_" + translate_string("Cancel");
    const credentials_dialog_texts texts {
        .caption = caption.c_str(),
        .message = uri.c_str(),
        .user_label = user_label.c_str(),
        .password_label = password_label.c_str(),
        .ok_label = ok.c_str(),
        .cancel_label = cancel.c_str(),
    };
    // Room for the longest entry in UTF-8 (at most four bytes a character) and its end.
    std::array<char, desktop_credentials_user_chars * 4 + 1> user_buffer {};
    std::array<char, desktop_credentials_password_chars * 4 + 1> password_buffer {};
    const bool accepted = table->prompt_credentials(
        parent, texts, user_buffer.data(), user_buffer.size(), password_buffer.data(), password_buffer.size());
    if (accepted) {
        user.assign(user_buffer.data());
        password.assign(password_buffer.data());
    }
    // Not dropped as dead stores although the buffers go right after.
    explicit_bzero(user_buffer.data(), user_buffer.size());
    explicit_bzero(password_buffer.data(), password_buffer.size());
    return accepted;
}
