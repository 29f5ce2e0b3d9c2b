#include "core/gfx/Vulkan/gfx_vk_thread_record.h"

#include "core/gfx/gfx_command_buffer.h"

#include <atomic>

namespace {

std::atomic<gfx_vk_buffer_allocator_maker> s_allocator_maker { nullptr };

}

gfx_vk_thread_record::gfx_vk_thread_record(gfx_vk_logical_device* owner, uint32_t family_count)
    : command_pools(family_count, nullptr)
    , device(owner)
{
}

gfx_vk_thread_record::~gfx_vk_thread_record()
{
    // A thread that detaches with buffers still pushed gives up the stack's references; the buffers themselves
    // live on as long as their queues or owners hold them.
    for (gfx_command_buffer* buffer : command_buffer_stack)
        buffer->release();
}

void gfx_vk_set_buffer_allocator_maker(gfx_vk_buffer_allocator_maker maker) { s_allocator_maker.store(maker); }

gfx_vk_buffer_allocator_maker gfx_vk_get_buffer_allocator_maker() { return s_allocator_maker.load(); }
