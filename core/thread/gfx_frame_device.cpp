/*
 * Holds two replaceable function pointers, one for finding the calling thread's device and one for
 * describing it, and calls through them when they are set.
 */
#include "core/thread/gfx_frame_device.h"

#include <atomic>

namespace {
std::atomic<gfx_frame_device* (*)()> s_lookup { nullptr };
std::atomic<std::string (*)()> s_description { nullptr };
}

gfx_frame_device* gfx_current_frame_device()
{
    // Loaded once, so the null test and the call use the same pointer.
    gfx_frame_device* (*lookup)() = s_lookup.load(std::memory_order_acquire);
    return lookup ? lookup() : nullptr;
}

void gfx_set_current_frame_device_lookup(gfx_frame_device* (*lookup)()) { s_lookup.store(lookup); }

std::string gfx_current_device_description()
{
    std::string (*source)() = s_description.load(std::memory_order_acquire);
    return source ? source() : std::string();
}

void gfx_set_device_description_source(std::string (*source)()) { s_description.store(source); }
