#pragma once
// runtime_services: what the core runtime asks of the layers built after it. The job system checks the main
// thread, the main thread's drain loop shows the alerts other threads queued and retires finished GPU work, the
// runloop estimates its backlog from the previous frame, and the profiler's frame swap resets the 2D drawing state
// and ends the device's frame; the analytics session names the GPU through the same record.
//
// One UTL_services record (core/types/UTL_services.h). Start-up fills the shell's members and the graphics
// layer's, and installs it once on the main thread before the pool's workers start; until then, and for each
// member left empty, the step is skipped. Any thread may call through it at any time. Tests install their own
// with UTL_scoped_services<runtime_services>.

#include "core/types/UTL_services.h"

#include <functional>
#include <string>

// The graphics device as the runtime sees it: the frame-level calls of the graphics layer's logical device, which
// implements this interface. The calls follow the device's own thread rules (the main thread makes them here).
class UTL_frame_device {
public:
    // Completes the GPU work that has finished, and with it the continuables waiting for that work.
    virtual void retire_completed() = 0;
    // Ends the current frame.
    virtual void end_frame() = 0;
    // Starts capturing the next frame into the capture given; null captures nothing.
    virtual void begin_frame_capture(void* capture) = 0;

protected:
    ~UTL_frame_device() = default; // owned by the graphics layer, never deleted through this interface
};

struct runtime_services {
    // The shell.
    std::function<void(bool include_notices)> show_queued_alerts {}; // main thread, while it waits
    std::function<bool()> is_main_thread {}; // checked by main-thread entry points in builds with thread checks
    std::function<double()> last_frame_seconds {}; // the previous frame's duration, for the runloop's estimate

    // The graphics layer.
    std::function<UTL_frame_device*()> current_frame_device {}; // the calling thread's device, or null
    std::function<std::string()> current_device_description {}; // the GPU's name; empty without a device

    // The 2D drawing layer: the colour reset that frame_swap runs first (opaque white, re-applied with mode 2).
    std::function<void()> reset_draw_state {};
};

// The calling thread's current device; null until the graphics layer is installed and on threads without one.
UTL_frame_device* UTL_current_frame_device();

// The text naming the GPU of the current device, as the analytics session records it; empty until the graphics
// layer is installed, and whenever it has no device.
std::string UTL_current_device_description();
