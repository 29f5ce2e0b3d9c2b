#include "core/gfx/Vulkan/gfx_vk_storage_provider.h"

#include "core/gfx/Vulkan/gfx_vk_allocation.h"
#include "core/gfx/Vulkan/gfx_vk_allocator.h"
#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_defer_destroy.h"
#include "core/gfx/Vulkan/gfx_vk_device_memory.h"
#include "core/gfx/Vulkan/gfx_vk_framebuffer.h"
#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/Vulkan/gfx_vk_texture.h"
#include "core/gfx/gfx_fatal.h"
#include "core/thread/job_system.h"
#include "core/thread/runloop.h"
#include "core/thread/runtime_state.h"

#include <mutex>
#include <utility>

// [SECTION] storage provider
// [SECTION] aliasing view

namespace {

// A continuation that runs a function once, then frees itself.
struct storage_function_task final : resume_base {
    std::function<void()> function;

    explicit storage_function_task(std::function<void()>&& work)
        : function(std::move(work))
    {
        resume = &storage_function_task::run;
    }

    static void run(resume_base* self)
    {
        auto* task = static_cast<storage_function_task*>(self);
        task->function();
        delete task;
    }
};

// Work that belongs to the main thread: on its runloop while there is one, else where the caller is.
uint8_t storage_main_context() { return runloop_exists() ? job_system::runloop : job_system::run_inline; }

} // namespace

// [SECTION] storage provider

gfx_vk_storage_provider::gfx_vk_storage_provider(gfx_vk_logical_device* device)
    : gfx_storage_provider(device)
    , m_vk_device(device)
{
}

gfx_vk_storage_provider::~gfx_vk_storage_provider() = default;

bool gfx_vk_storage_provider::needs_framebuffer_storage(gfx_framebuffer_attachment* attachment)
{
    return !attachment->has_storage();
}

bool gfx_vk_storage_provider::needs_texture_storage(gfx_texture* texture, bool)
{
    auto* vk_texture = static_cast<gfx_vk_texture*>(texture);
    return vk_texture->m_image_handle == 0 || vk_texture->image_count() == 0;
}

void gfx_vk_storage_provider::allocate_storage(const UTL_group_handle* group)
{
    for (auto& [attachment, held] : m_attachments) {
        if (!attachment->has_storage())
            static_cast<gfx_vk_framebuffer_attachment*>(attachment)->allocate_storage(group);
    }
    m_attachments.clear();

    for (auto& [texture, fill_in] : m_textures) {
        // The same texture queued twice gets its image once: the second time it has one.
        if (needs_texture_storage(texture.get(), fill_in))
            static_cast<gfx_vk_texture*>(texture.get())->allocate_storage(fill_in, group);
    }
    m_textures.clear();

    for (gfx_object_handle<gfx_aliasing_storage_view>& view : m_aliasing_storage)
        static_cast<gfx_vk_aliasing_storage_view*>(view.get())->place(group);
    m_aliasing_storage.clear();
}

void gfx_vk_storage_provider::build_framebuffers()
{
    std::vector<gfx_object_handle<gfx_framebuffer>> framebuffers = std::move(m_framebuffers);
    m_framebuffers.clear();
    // Every attachment has its memory by now; the commit only builds the view sets it still lacks.
    for (gfx_object_handle<gfx_framebuffer>& framebuffer : framebuffers)
        static_cast<gfx_vk_framebuffer*>(framebuffer.get())->commit_storage(nullptr);
}

void gfx_vk_storage_provider::commit()
{
    allocate_storage(nullptr);
    build_framebuffers();
    if (!is_done())
        complete();
}

void gfx_vk_storage_provider::commit_async()
{
    if (is_empty()) {
        if (!is_done())
            complete();
        return;
    }
    // The provider lives until its continuation has run, whoever drops the other references meanwhile.
    gfx_object_handle<gfx_vk_storage_provider> self = gfx_object_handle<gfx_vk_storage_provider>::retain(this);
    UTL_group_handle group = UTL_continuation_group::create();
    allocate_storage(&group);
    auto* finish = new storage_function_task([self]() mutable {
        self->build_framebuffers();
        if (!self->is_done())
            self->complete();
        self.reset();
    });
    group->add_continuation(UTL_continuation(finish, storage_main_context()));
    // The group's own count goes last: it completes once every asynchronous step has dropped its own.
    group.reset();
}

// [SECTION] aliasing view

gfx_vk_aliasing_storage_view::gfx_vk_aliasing_storage_view(
    gfx_vk_logical_device* device, std::string_view name, const gfx_aliasing_storage_view_desc& desc)
    : gfx_aliasing_storage_view(device, name)
    , m_vk_device(device)
    , m_objects(desc)
{
}

gfx_vk_aliasing_storage_view::~gfx_vk_aliasing_storage_view()
{
    std::vector<gfx_vk_allocation*> allocations;
    {
        std::lock_guard hold(m_allocations_lock);
        allocations.swap(m_allocations);
    }
    if (allocations.empty())
        return;
    // The objects leave with the memory: the buffers destroy their handles at once, which is only sound once no
    // queue can still be using them, and nothing may use the memory after it is freed. So: wait until every queue
    // is idle, then drop the objects, then free the blocks. The memory is freed outside the idle wait's callback,
    // which holds every queue's lock, and giving memory back may take a queue's lock (pending sparse binds).
    std::vector<gfx_aliasing_placement> objects = std::move(placements());
    gfx_vk_logical_device* device = m_vk_device;
    auto free_all = [device, objects = std::move(objects), allocations = std::move(allocations)]() mutable {
        device->wait_idle();
        objects.clear();
        for (gfx_vk_allocation* allocation : allocations)
            gfx_vk_return_allocation(allocation);
    };
    // Waiting for idle is the main thread's: a view released elsewhere frees its memory from the runloop.
    if (!runloop_exists() || is_main_thread()) {
        free_all();
        return;
    }
    runloop_post_resume(new storage_function_task(std::move(free_all)));
}

size_t gfx_vk_aliasing_storage_view::allocation_count() const
{
    std::lock_guard hold(m_allocations_lock);
    return m_allocations.size();
}

void gfx_vk_aliasing_storage_view::place(const UTL_group_handle* provider_group)
{
    gfx_vk_memory_controller* controller = m_vk_device->memory_controller();
    GFX_ASSERT_MSG(controller, "Aliasing storage needs the device's memory controller");
    const uint64_t max_size = controller->facts().max_allocation_size;
    UTL_group_handle provider = provider_group ? *provider_group : UTL_group_handle();
    place_objects(this, m_objects, max_size == ~uint64_t(0) ? 0 : max_size,
        [this, &provider](const std::vector<gfx_aliasing_placed_object>& objects, uint32_t memory_type_bits,
            uint64_t alignment, uint64_t size, const UTL_group_handle& view_group) {
            allocate_block(objects, memory_type_bits, alignment, size, view_group, provider ? &provider : nullptr);
        });
}

void gfx_vk_aliasing_storage_view::allocate_block(const std::vector<gfx_aliasing_placed_object>& objects,
    uint32_t memory_type_bits, uint64_t alignment, uint64_t size, const UTL_group_handle& view_group,
    const UTL_group_handle* provider_group)
{
    gfx_vk_memory_request request;
    request.requirements.size = size;
    request.requirements.alignment = alignment;
    request.requirements.memoryTypeBits = memory_type_bits;
    request.single_page = true;
    request.for_buffer = false;
    request.pool = gfx_memory_pool_main;
    request.flags = gfx_vk_allocation_create_mapped | gfx_vk_allocation_create_within_budget;
    request.usage = gfx_vk_memory_usage_gpu_only;
    request.memory_type = gfx_vk_memory_type_any;
    // The block is memory of its own, so that its buffers may have device addresses; the flag that allows them is
    // chained only when the device enabled the feature (it is invalid usage otherwise).
    const bool addresses = gfx_vk_buffer_addresses_enabled(m_vk_device);
    request.custom_allocator = [addresses](VkDevice device, const VkAllocationCallbacks* callbacks,
                                   const gfx_vk_memory_request& chosen, VkDeviceMemory* memory) {
        return gfx_vk_allocate_device_memory(device, callbacks, chosen.memory_type, chosen.requirements.size,
            addresses ? VkMemoryAllocateFlags(VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT) : 0, memory);
    };
    // The view and both groups wait for the block: the references live in the callback and go with it, whether
    // it runs or the controller drops the request.
    gfx_object_handle<gfx_vk_aliasing_storage_view> self
        = gfx_object_handle<gfx_vk_aliasing_storage_view>::retain(this);
    UTL_group_handle view_wait = view_group;
    UTL_group_handle provider_wait = provider_group ? *provider_group : UTL_group_handle();
    request.callback = [self, objects, view_wait, provider_wait](gfx_vk_allocation* allocation) mutable {
        if (allocation)
            self->fill_block(allocation, objects);
        self.reset();
        view_wait.reset();
        provider_wait.reset();
    };
    m_vk_device->memory_controller()->allocate_async(std::move(request));
}

void gfx_vk_aliasing_storage_view::fill_block(
    gfx_vk_allocation* allocation, const std::vector<gfx_aliasing_placed_object>& objects)
{
    {
        std::lock_guard hold(m_allocations_lock);
        m_allocations.push_back(allocation);
    }
    const VkDevice device = m_vk_device->get_device();
    const VkDeviceMemory memory = allocation->memory();
    const uint64_t base = allocation->offset();
    gfx_vk_image_device_facts facts;
    facts.sparse = false; // placed images are bound to the block, never sparsely
    facts.queue_families = m_vk_device->queue_family_indices();

    for (const gfx_aliasing_placed_object& object : objects) {
        const gfx_aliasing_object_desc& source = m_objects.m_objects[object.slot_index];
        gfx_aliasing_placement& row = placements()[object.slot_index];
        if (object.kind == gfx_aliasing_object_buffer) {
            row.buffer = gfx_object_handle<gfx_buffer_static>(new gfx_vk_aliasing_buffer_static(
                m_vk_device, object.name, this, source.buffer_size, source.buffer_usage, memory, base + object.offset));
            continue;
        }
        auto* texture = new gfx_vk_texture(m_vk_device, object.name, object.texture, object.sampler, this);
        gfx_object_handle<gfx_vk_texture> held(texture);
        const VkImageCreateInfo info
            = gfx_vk_make_image_create_info(object.texture, m_vk_device->get_format_info(object.texture.format), facts);
        VkImage image = VK_NULL_HANDLE;
        GFX_VK_CHECK(vkCreateImage(device, &info, g_vk_allocation_callbacks, &image));
        GFX_VK_CHECK(vkBindImageMemory(device, image, memory, base + object.offset));
        gfx_object_handle<gfx_vk_image> wrapped(new gfx_vk_image(
            m_vk_device, object.name, object.texture, texture, image, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED, true));
        GFX_ASSERT_MSG(wrapped->image_view() == VK_NULL_HANDLE, "Can't have an image view already");
        wrapped->create_view();
        texture->fill_in_object(std::move(wrapped), false);
        row.image = gfx_object_handle<gfx_bindable_image>(held.detach());
    }
}

bool gfx_vk_aliasing_storage_view::begin_pass(uint32_t pass, gfx_command_buffer* command_buffer)
{
    const bool discarded = gfx_aliasing_storage_view::begin_pass(pass, command_buffer);
    if (discarded) {
        // What the passes before wrote through shaders must be visible to the new objects' first readers.
        static_cast<gfx_vk_command_buffer*>(command_buffer)
            ->add_memory_barrier(VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT, VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT,
                VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    }
    return discarded;
}
