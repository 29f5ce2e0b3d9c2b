#pragma once
// The platform callbacks: how news of removable media reaches the program. Windows sends its windows device-change
// messages; here the mount table is watched (platform/mount_watch.h) and the message pump takes one look per pass
// (app_check_device_changes), so the callbacks run on the main thread between the window system's events.
//
// Start-up creates the program's one callback record, hands it over with set_platform_callbacks and starts the
// watch. The record's media-arrived callback sets the media-arrived flag, which the installer steps that wait for
// a disc read and clear; its devices-changed callback sets the devices-changed flag. Before a record is handed
// over nothing is called, and no look is taken before the watch starts.
//
// The flags are atomics and may be read and cleared on any thread; everything else is main thread only.

#include "platform/mount_watch.h"

#include <atomic>
#include <cstdint>
#include <string>

struct platform_callbacks {
    void* context = nullptr; // handed back to every callback
    void (*media_arrived)(void* context, const std::string& root) = nullptr; // a disc was mounted at root
    void (*devices_changed)(void* context) = nullptr; // a disc went, or other devices came or went
};

// The program's record (made once, never freed): its context is the record itself; its callbacks set the flags.
platform_callbacks* app_platform_callbacks();

// Stores the record the looks call; null stops the calls.
void set_platform_callbacks(const platform_callbacks* record);

// 1 once a disc arrived; whoever waits for one clears it (store 0) before waiting.
std::atomic<int32_t>& app_media_arrived_flag();
// 1 once devices changed; nothing in the installer consults it yet.
std::atomic<int32_t>& app_devices_changed_flag();

// Starts watching the mount table (replacing an earlier watch): what is mounted now is no news. Tests point the
// options at their own table or drive list.
void app_watch_devices(platform_mount_watch_options options = {});
// Ends the watch; the looks find nothing from here on.
void app_stop_watching_devices();

// One look: the stored record's media-arrived callback for each disc that arrived, then its devices-changed
// callback when devices changed. Cheap enough for every pass of the message pump.
void app_check_device_changes();
