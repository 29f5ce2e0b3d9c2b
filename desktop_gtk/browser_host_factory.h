#pragma once
// The embedded browser's engine: a browser_host on WebKitGTK in a window of its own, owned by the program's main
// window. Only this folder includes WebKitGTK; the program reaches it through this factory and the host
// interface.
//
// Main thread only (GTK's). The host reports through its events only from the program's loop: it needs GLib's
// default main context served (the display pump does that every frame), or the owner's own queue when
// post_report is set.

#include "core/web_view/browser_host.h"
#include "desktop_gtk/web_view_environment.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct browser_host_options {
    // The X window the browser window belongs to and is centred on (the main window's native id); 0 for none.
    uint64_t owner_window = 0;
    std::string title;
    int width = 550;
    int height = 670;
    // The engine's data and cache folder (cookies, storage, cache); created when missing. Empty: the engine's
    // own defaults under the user's folders.
    std::string data_folder;
    // Appended, after one blank, to the engine's own user agent.
    std::string user_agent_suffix;
    // A PEM file of extra certificate authorities: a page whose certificate the system refuses but that chains
    // to one of these is trusted for its host. Empty: the system's authorities only.
    std::string ca_bundle;
    // Runs a piece of the host's reporting later on the main thread (the program's runloop). Empty: the host
    // uses an idle source of GLib's default main context.
    std::function<void(std::function<void()> report)> post_report;
};

// Creates the window and starts the engine; returns at once, and the outcome reaches the events set on the host
// through on_host_ready (false with a text for the user when there is no display or the engine cannot start).
// Never null.
std::unique_ptr<browser_host> platform_create_browser_host(const browser_host_options& options);

// The GtkWindow of a host made by platform_create_browser_host, for a dialog that belongs to it; null for another
// kind of host, or once the host is closed or its window could not be made.
void* platform_browser_host_window(browser_host* host);
