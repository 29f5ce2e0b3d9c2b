#pragma once
// The per-thread record of the Vulkan device: what a thread that records command buffers or takes buffer
// allocators owns. attach_thread makes it and stores it in the device's thread-local slot and thread-record list;
// detach_thread takes it out and destroys it. A thread without a record cannot create command buffers, use the
// command-buffer stack or take allocators (a fatal assertion).
//
// Threads: the record is used by its own thread without a lock, except that a new allocator joins its list under
// the device's thread lock: the device's end of frame walks the allocators of every record on the main thread under
// that lock, and each allocator locks itself.

#include "core/gfx/gfx_buffer_allocator.h"
#include "core/gfx/gfx_object.h"

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <vector>

class gfx_command_buffer;
class gfx_vk_command_pool_set;
class gfx_vk_logical_device;

class gfx_vk_thread_record {
public:
    // The thread's host-visible, mapped allocators (get_buffer_allocator), then its device-local ones
    // (get_streaming_buffer_allocator), in order of creation.
    std::vector<gfx_object_handle<gfx_buffer_allocator>> host_allocators;
    std::vector<gfx_object_handle<gfx_buffer_allocator>> device_allocators;
    // One command pool set per queue family, indexed by family index, made on the thread's first command buffer
    // for that family. The queue owns each set: a thread that detaches leaves its pools to the work in flight.
    std::vector<gfx_vk_command_pool_set*> command_pools;
    // The command-buffer stack: one reference per entry, released when the record is destroyed.
    boost::container::small_vector<gfx_command_buffer*, 8> command_buffer_stack;
    gfx_vk_logical_device* device = nullptr; // not owned

    gfx_vk_thread_record(gfx_vk_logical_device* owner, uint32_t family_count);
    ~gfx_vk_thread_record();
    gfx_vk_thread_record(const gfx_vk_thread_record&) = delete;
    gfx_vk_thread_record& operator=(const gfx_vk_thread_record&) = delete;
};

// Makes the allocators of the device's buffer-allocator operations: (device, usage, host-visible) -> a new
// allocator with its creator reference, or null. Without one installed (null) the device makes Vulkan buffer
// allocators (gfx_vk_buffer_allocator::make); tests install their own before any thread attaches.
using gfx_vk_buffer_allocator_maker
    = gfx_buffer_allocator* (*)(gfx_vk_logical_device* device, uint32_t usage, bool host_visible);
void gfx_vk_set_buffer_allocator_maker(gfx_vk_buffer_allocator_maker maker);
gfx_vk_buffer_allocator_maker gfx_vk_get_buffer_allocator_maker();
