/*
 * Turns changes in the watched mount table into callbacks, and the program's own callbacks into
 * flags. Each app_check_device_changes asks the watch what changed and passes it to the stored
 * record. The watch and the record may be set in either order, but both must be present before a
 * callback runs.
 */
#include "core/ui/device_events.h"

#include "core/debug/debug_log.h"

#include <memory>

namespace {

std::atomic<int32_t> s_media_arrived { 0 };
std::atomic<int32_t> s_devices_changed { 0 };

// Main thread only.
const platform_callbacks* s_callbacks = nullptr;
// The holder is never freed, so exit does not destroy a watch still running;
// app_stop_watching_devices does.
std::unique_ptr<platform_mount_watch>& watch()
{
    static auto* held = new std::unique_ptr<platform_mount_watch>();
    return *held;
}

void on_media_arrived(void*, const std::string& root)
{
    debug_log_printf(1, "DVD", "A disc arrived at %s", root.c_str());
    // A flag, not a count: two discs before the next clear still leave 1.
    s_media_arrived.store(1);
}

void on_devices_changed(void*)
{
    debug_log_printf(1, "DVD", "Devices changed");
    s_devices_changed.store(1);
}

} // namespace

platform_callbacks* app_platform_callbacks()
{
    static platform_callbacks* record = [] {
        auto* made = new platform_callbacks();
        made->context = made;
        made->media_arrived = &on_media_arrived;
        made->devices_changed = &on_devices_changed;
        return made;
    }();
    return record;
}

void set_platform_callbacks(const platform_callbacks* record) { s_callbacks = record; }

std::atomic<int32_t>& app_media_arrived_flag() { return s_media_arrived; }

std::atomic<int32_t>& app_devices_changed_flag() { return s_devices_changed; }

void app_watch_devices(platform_mount_watch_options options)
{
    // The new watch is built before the assignment destroys the old one, so both exist for a
    // moment.
    watch() = std::make_unique<platform_mount_watch>(std::move(options));
}

void app_stop_watching_devices() { watch().reset(); }

void app_check_device_changes()
{
    platform_mount_watch* current = watch().get();
    if (!current)
        return;
    // The look is taken even without a record, so that a record handed over later hears only what follows.
    const platform_mount_changes changes = current->check();
    // Copied to a local, so a callback that stores another record leaves this pass on the old one,
    // which must stay alive until the pass ends.
    const platform_callbacks* record = s_callbacks;
    if (!record)
        return;
    if (record->media_arrived)
        for (const std::string& root : changes.arrived)
            record->media_arrived(record->context, root);
    if (changes.devices_changed && record->devices_changed)
        record->devices_changed(record->context);
}
