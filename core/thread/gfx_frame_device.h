#pragma once
// gfx_frame_device: the frame-level calls of the graphics device that the job system and the profiler make
// (retiring finished GPU work while the main thread waits, ending a frame), seen from below the graphics layer.
//
// The graphics layer's logical device implements this interface and installs the lookup of the calling thread's
// current device. Until it does, and on every thread without a device, gfx_current_frame_device() is null and
// each caller skips its graphics step. The lookup is installed once on the main thread before other threads
// use it; the calls themselves follow the device's own thread rules (the main thread calls them here).

#include <string>

class gfx_frame_device {
public:
    // Completes the GPU work that has finished, and with it the continuables waiting for that work.
    virtual void retire_completed() = 0;
    // Ends the current frame.
    virtual void end_frame() = 0;
    // Starts capturing the next frame into the capture given; null captures nothing.
    virtual void begin_frame_capture(void* capture) = 0;

protected:
    ~gfx_frame_device() = default; // owned by the graphics layer, never deleted through this interface
};

// The calling thread's current device, or null.
gfx_frame_device* gfx_current_frame_device();

// Installs the lookup (null removes it).
void gfx_set_current_frame_device_lookup(gfx_frame_device* (*lookup)());

// The text naming the GPU of the current device, as the analytics session records it; empty until the graphics
// layer installs its source, and whenever the source has no device. Same thread rules as the lookup above.
std::string gfx_current_device_description();

// Installs the description's source (null removes it).
void gfx_set_device_description_source(std::string (*source)());
