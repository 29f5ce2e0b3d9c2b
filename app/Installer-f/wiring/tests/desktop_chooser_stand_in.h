#pragma once
// For the tests of the screens that ask for a folder: a table in place of the desktop's module whose folder
// chooser writes down what it was asked (title, message, start folder) and answers as a cancel, with a display
// named for the scope (the loader asks the module only then; the stand-in shows nothing on it). So a test sees
// what the screen hands the desktop's chooser through the program's own seam, without a GTK dialog.

#include "platform/desktop_module/desktop_module.h"
#include "tools/testing/scoped_env.h"

#include <string>
#include <vector>

namespace desktop_chooser_testing {

struct chooser_call {
    std::string title;
    std::string message;
    std::string start;
};

inline std::vector<chooser_call>& chooser_calls()
{
    static std::vector<chooser_call> calls;
    return calls;
}

inline bool no_message_box(const char*, const char*) { return false; }

inline char* record_chooser(const char* title, const char* message, const char* start, const char*, const char*)
{
    chooser_calls().push_back({ title ? title : "<null>", message ? message : "<null>", start ? start : "<null>" });
    return nullptr;
}

inline browser_host* no_browser_host(const browser_host_options&) { return nullptr; }

inline bool no_prompt(browser_host*, const credentials_dialog_texts&, char*, size_t, char*, size_t) { return false; }

class desktop_chooser_stand_in {
public:
    desktop_chooser_stand_in()
    {
        chooser_calls().clear();
        m_env.set("DISPLAY", ":7");
        m_previous = desktop_module_use(&m_table);
    }
    ~desktop_chooser_stand_in() { desktop_module_use(m_previous); }
    desktop_chooser_stand_in(const desktop_chooser_stand_in&) = delete;
    desktop_chooser_stand_in& operator=(const desktop_chooser_stand_in&) = delete;

    const std::vector<chooser_call>& calls() const { return chooser_calls(); }

private:
    const desktop_module_table m_table {
        .version = desktop_module_version,
        .size = sizeof(desktop_module_table),
        .message_box = &no_message_box,
        .choose_folder = &record_chooser,
        .create_browser_host = &no_browser_host,
        .prompt_credentials = &no_prompt,
    };
    scoped_env m_env;
    const desktop_module_table* m_previous = nullptr;
};

} // namespace desktop_chooser_testing
