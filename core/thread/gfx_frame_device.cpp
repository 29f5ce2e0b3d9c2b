#include "core/thread/gfx_frame_device.h"

#include <atomic>

namespace {
std::atomic<gfx_frame_device* (*)()> s_lookup { nullptr };
}

gfx_frame_device* gfx_current_frame_device()
{
    gfx_frame_device* (*lookup)() = s_lookup.load(std::memory_order_acquire);
    return lookup ? lookup() : nullptr;
}

void gfx_set_current_frame_device_lookup(gfx_frame_device* (*lookup)()) { s_lookup.store(lookup); }
