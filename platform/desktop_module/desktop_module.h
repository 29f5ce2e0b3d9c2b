#pragma once
// The desktop's GTK side, loaded when it is first needed: the dialogs (the alerts' message box, the folder
// chooser, the browser's password prompt) and the web view's engine (WebKitGTK) live in a module of their own,
// "libcorvida_desktop_gtk.so", built beside the program. GTK and WebKitGTK bring some 180 libraries with them, which
// cost every start time and memory although most runs never show a dialog or the sign-in browser; the program itself
// links none of them, and opens the module the first time one of them is wanted.
//
// The module is opened from the program's own folder (the folder of /proc/self/exe) by its absolute path, never
// through a search path: no other folder decides what code runs. It hands over one table of functions, checked by
// its version and size. A module that is missing, cannot be opened or gives no matching table leaves the program
// without these: the dialogs do what they do without a display (the message box shows nothing, so the caller
// prints its text; the folder chooser answers as a cancel) and the sign-in reports that its browser could not be
// created. The reason is logged once, with the loader's own text. The module stays loaded for the run.
//
// Main thread only (GTK's).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class browser_host; // core/web_view/browser_host.h
struct browser_host_options; // desktop_gtk/browser_host_factory.h
struct credentials_dialog_texts; // platform/desktop_module/credentials_texts.h

// The table's layout; a module built for another layout gives no table.
inline constexpr uint32_t desktop_module_version = 4;
inline constexpr const char* desktop_module_file_name = "libcorvida_desktop_gtk.so";
// The module's one entry, extern "C": const desktop_module_table* (uint32_t version, const desktop_module_host*).
inline constexpr const char* desktop_module_entry_name = "corvida_desktop_module_open";

// What the program lends the module for the run.
struct desktop_module_host {
    uint32_t version = desktop_module_version;
    // A line for the program's log (level 0 debug .. 3 error, a category tag, the text). Any thread.
    void (*log)(int level, const char* category, const char* text) = nullptr;
    // The program's stop-signal note and its wake descriptor (platform_stop_signal, platform_stop_wake_descriptor
    // of platform/process_signals.h): the module's dialogs close on the program's signals through them, since the
    // module's own copy of that code catches nothing. Any thread.
    int (*stop_signal)() = nullptr;
    int (*stop_wake_descriptor)() = nullptr;
};

// What the module offers; every member is set.
struct desktop_module_table {
    uint32_t version;
    uint32_t size; // sizeof(desktop_module_table) as the module was built
    // The message box of platform/display/gtk_dialog.h.
    bool (*message_box)(const char* caption, const char* text);
    // The folder chooser of platform/display/folder_picker.h with its buttons' texts given, already translated.
    char* (*choose_folder)(const char* title, const char* message, const char* start_folder, const char* cancel_label,
        const char* select_label);
    // platform_create_browser_host of desktop_gtk/browser_host_factory.h; the caller owns the host and
    // deletes it. Never null.
    browser_host* (*create_browser_host)(const browser_host_options& options);
    // The password prompt of platform/display/credentials_dialog.h with its texts given, already translated,
    // transient for the window of parent (a host of create_browser_host; null: no owner window).
    bool (*prompt_credentials)(browser_host* parent, const credentials_dialog_texts& texts, char* user,
        size_t user_size, char* password, size_t password_size);
};

using desktop_module_entry_fn = const desktop_module_table* (*)(uint32_t version, const desktop_module_host* host);

// The entry, defined by the module (desktop_gtk/desktop_gtk_module.cpp): the table, or null when `version`
// is not the layout the module was built with. `host` stays valid for the run; null lends nothing (the module's
// lines then go nowhere). A program that links the module's code itself (a test) calls it directly and hands
// the table to desktop_module_use().
extern "C" const desktop_module_table* corvida_desktop_module_open(uint32_t version, const desktop_module_host* host);

// Where the module's lines and the loader's own go: the program installs it at start-up, before the first dialog
// (core/types/UTL_services.h). Empty: they go nowhere.
struct desktop_module_services {
    std::function<void(int level, const char* category, const char* text)> log {};
};

// The module's table, opening the module on the first call; null when it cannot be had (the reason is logged on
// that first call, and desktop_module_error() keeps it).
const desktop_module_table* desktop_module();

// Why the module could not be had; empty while nothing failed.
std::string desktop_module_error();

// The module's path: the program's folder and desktop_module_file_name; empty when the program's file cannot be
// read.
std::string desktop_module_path();

// Uses `table` instead of the module's (a program that links the module's code, such as a test), or goes back to
// loading the module when null. Returns the table it replaced.
const desktop_module_table* desktop_module_use(const desktop_module_table* table);

// The message box through the module: false at once, showing nothing, when no display is named or the module is
// not there; the module is not opened without a display.
bool desktop_message_box(const char* caption, const char* text);

// The folder chooser through the module (title, the message shown above the folders, start folder), with the
// program's translations of its buttons: null as for a cancel when no display is named or the module is not
// there. The caller releases the answer with std::free.
char* desktop_choose_folder(const char* title, const char* message, const char* start_folder);

// The longest user name and password the password prompt takes, in characters.
inline constexpr size_t desktop_credentials_user_chars = 513;
inline constexpr size_t desktop_credentials_password_chars = 256;

// The password prompt through the module, for a page of parent's window (modal, transient for it): caption
// "Authentication Required", the page's address uri as its message, a user name and a password (hidden) and
// OK/Cancel. True with what the user typed when the user chose OK. False for a cancel, and false at once,
// showing nothing, when no display is named or the module is not there. What was typed passes through buffers
// of the prompt's own that are zeroed before and after; nothing of it is logged or kept.
bool desktop_prompt_credentials(browser_host* parent, const std::string& uri, std::string& user, std::string& password);
