// Memory defragmentation: the controller's start and end of a run, the resource pool's offers, and the run's
// passes on the main thread.
//
// Index:
//   pure helpers (layouts, copy regions)
//   the controller: start_defragmentation and the end of a run
//   the resource pool's fill
//   the run: offers, passes, the swap, the end

#include "core/gfx/Vulkan/gfx_vk_memory_defragmenter.h"

#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_allocation.h"
#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/Vulkan/gfx_vk_image_transition.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_managed_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"
#include "core/gfx/Vulkan/gfx_vk_resource_pool.h"
#include "core/gfx/Vulkan/gfx_vk_texture.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_queue.h"
#include "core/thread/runloop.h"

#include <algorithm>
#include <mutex>

// ---- pure helpers ----------------------------------------------------------------------------------------------

bool gfx_vk_defragmentable_layout(VkImageLayout layout)
{
    switch (layout) {
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
        return true;
    default:
        return false;
    }
}

std::vector<VkImageCopy> gfx_vk_defragment_image_regions(
    VkExtent3D extent, uint32_t mip_levels, uint32_t array_layers, VkImageAspectFlags aspect_mask)
{
    std::vector<VkImageCopy> regions;
    regions.reserve(mip_levels);
    for (uint32_t level = 0; level < mip_levels; ++level) {
        VkImageCopy region {};
        region.srcSubresource = { aspect_mask, level, 0, array_layers };
        region.dstSubresource = region.srcSubresource;
        region.extent = { std::max(1u, extent.width >> level), std::max(1u, extent.height >> level),
            std::max(1u, extent.depth >> level) };
        regions.push_back(region);
    }
    return regions;
}

// ---- the controller: start_defragmentation and the end of a run ----------------------------------------------

namespace {

// One step of a controller's defragmentation, queued as a task of its own.
struct defragment_controller_task : resume_base {
    using step_function = void (*)(gfx_vk_memory_controller* controller);

    defragment_controller_task(gfx_vk_memory_controller* owner, step_function what)
        : controller(owner)
        , step(what)
    {
        resume = &defragment_controller_task::run;
    }
    gfx_vk_memory_controller* controller;
    step_function step;

    static void run(resume_base* self)
    {
        auto* task = static_cast<defragment_controller_task*>(self);
        gfx_vk_memory_controller* controller = task->controller;
        const step_function step = task->step;
        delete task;
        step(controller);
    }
};

void defragment_restart(gfx_vk_memory_controller* controller) { controller->start_defragmentation(); }

// The end of a run, on the main thread's runloop (inline where there is none, as for a controller on a made-up
// device memory): the run is deleted and the counters start again.
void defragment_end(gfx_vk_memory_controller* controller)
{
    (void)controller->take_elapsed_usec();
    gfx_vk_memory_defragmenter* finished = nullptr;
    {
        std::lock_guard hold(controller->m_defrag_lock);
        finished = std::exchange(controller->m_defragmenter, nullptr);
    }
    if (finished)
        debug_log_printf(1, "GFX/VK", "Defragmentation finished: %u passes, %u allocations moved",
            finished->pass_count(), finished->moved_count());
    delete finished;
    controller->m_deletions.store(0);
    controller->m_defrag_running.store(false);
    // Without a runloop a restart would run inside this one, and again, without end.
    if (controller->m_defrag_forever.load() && runloop_exists())
        job_dispatch(new defragment_controller_task(controller, &defragment_restart), job_system::runloop);
}

} // namespace

void gfx_vk_memory_controller::start_defragmentation()
{
    if (m_defrag_paused.load() != 0)
        return;
    bool expected = false;
    if (!m_defrag_running.compare_exchange_strong(expected, true))
        return;
    run_in_background([this] {
        gfx_vk_memory_defragmenter* run = new gfx_vk_memory_defragmenter(m_device, this);
        {
            std::lock_guard hold(m_defrag_lock);
            m_defragmenter = run;
        }
        if (m_device && m_device->resource_pool())
            m_device->resource_pool()->fill_defragmenter(*run);
        run->add_continuation(UTL_continuation(new defragment_controller_task(this, &defragment_end),
            runloop_exists() ? job_system::runloop : job_system::run_inline));
        run->start();
    });
}

// ---- the resource pool's fill ----------------------------------------------------------------------------------

void gfx_vk_resource_pool::fill_defragmenter(gfx_vk_memory_defragmenter& defragmenter)
{
    {
        std::lock_guard hold(m_pool_lock);
        for (gfx_vk_texture* texture : m_textures)
            (void)defragmenter.offer_texture(texture);
        for (gfx_vk_buffer_static* buffer : m_buffers)
            (void)defragmenter.offer_buffer(buffer);
    }
    // The manager's lock, not the pool's: the managed buffers are the base's list.
    visit_buffers([&defragmenter](std::span<gfx_managed_buffer* const> buffers) {
        for (gfx_managed_buffer* buffer : buffers)
            (void)defragmenter.offer_managed_buffer(static_cast<gfx_vk_managed_buffer*>(buffer));
    });
}

// ---- the run ---------------------------------------------------------------------------------------------------

namespace {

// Memory that may move: one page of the allocator's default block lists, not memory of its own.
bool defragment_movable(const gfx_vk_allocation* allocation)
{
    return allocation && !allocation->is_custom() && allocation->pool() == 0 && allocation->page_count() == 1;
}

constexpr uint32_t defragment_gpu_written_textures
    = gfx_texture_usage_render_target | gfx_texture_usage_dynamic | gfx_texture_usage_storage;

// Awaits the end of a frame: resumes on the runloop at the first end_frame whose counter reaches frame.
struct defragment_frame_awaiter {
    gfx_vk_logical_device* device = nullptr;
    uint64_t frame = 0;
    UTL_coroutine_task task;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> coroutine)
    {
        task.frame = coroutine;
        device->run_after_frame(frame, UTL_continuation(&task, job_system::runloop));
    }
    void await_resume() const noexcept { }
};

} // namespace

size_t gfx_vk_memory_defragmenter::page_hash::operator()(const gfx_vk_allocator_page* page) const
{
    // FNV-1a over the handle's eight bytes.
    uint64_t value = reinterpret_cast<uintptr_t>(page);
    uint64_t hash = 14695981039346656037ull;
    for (int i = 0; i < 8; ++i) {
        hash ^= (value >> (i * 8)) & 0xFF;
        hash *= 1099511628211ull;
    }
    return size_t(hash);
}

gfx_vk_memory_defragmenter::gfx_vk_memory_defragmenter(
    gfx_vk_logical_device* device, gfx_vk_memory_controller* controller)
    : m_device(device)
    , m_controller(controller)
    , m_allocator(&controller->allocator())
    , m_entries(8)
{
    m_entries.max_load_factor(1.0f);
}

gfx_vk_memory_defragmenter::~gfx_vk_memory_defragmenter()
{
    GFX_ASSERT(m_allocations.empty());
    GFX_ASSERT(m_resources.empty());
    GFX_ASSERT(m_to_delete_image_views.empty());
    GFX_ASSERT(m_to_delete_images.empty());
    GFX_ASSERT(m_to_delete_buffers.empty());
}

bool gfx_vk_memory_defragmenter::offer_texture(gfx_vk_texture* texture)
{
    // On a sparse device resources are bound page by page through the queues, which a move does not redo.
    if (!m_device || m_device->sparse_bindings() || !texture->defragmentable() || texture->aliasing_owner()
        || texture->transfer_pending())
        return false;
    // The count may already be zero: the texture is then waiting for the pool's lock to hand itself over.
    gfx_object_handle<gfx_vk_texture> held = gfx_object_handle<gfx_vk_texture>::try_retain(texture);
    if (!held)
        return false;
    // Every reference taken here is kept until the run ends, offered or not: dropping one now could be the
    // object's last, whose release would take the pool's lock that the caller holds.
    m_resources.push_back(std::move(held));
    bool offered = false;
    const size_t count = texture->image_count();
    for (size_t index = 0; index < count; ++index) {
        gfx_object_handle<gfx_vk_image> image = texture->image_at(index);
        if (!image)
            continue;
        gfx_vk_image* candidate_image = image.get();
        m_resources.push_back(std::move(image));
        if (!candidate_image->owns() || candidate_image->sparse() || candidate_image->image() == VK_NULL_HANDLE)
            continue;
        if (candidate_image->desc().usage & defragment_gpu_written_textures)
            continue;
        gfx_vk_allocation* allocation = candidate_image->allocation();
        if (!may_take(allocation))
            continue;
        add_entry({ .page = allocation->page_handle(0), .kind = entry_kind::image, .image = candidate_image });
        offered = true;
    }
    return offered;
}

bool gfx_vk_memory_defragmenter::offer_buffer(gfx_vk_buffer_static* buffer)
{
    if (!m_device || m_device->sparse_bindings() || !buffer->owns_buffer() || buffer->mapped() || buffer->offset() != 0
        || buffer->vk_buffer() == VK_NULL_HANDLE || buffer->staging())
        return false;
    // Storage buffers are written by shaders; a copy would lose what they write after it.
    if (gfx_vk_convert_buffer_usage(buffer->usage()) & VK_BUFFER_USAGE_STORAGE_BUFFER_BIT)
        return false;
    gfx_vk_allocation* allocation = buffer->allocation();
    if (!may_take(allocation))
        return false;
    gfx_object_handle<gfx_vk_buffer_static> held = gfx_object_handle<gfx_vk_buffer_static>::try_retain(buffer);
    if (!held)
        return false;
    add_entry({ .page = allocation->page_handle(0), .kind = entry_kind::buffer, .buffer = buffer });
    m_resources.push_back(gfx_object_handle<gfx_object>(held.detach()));
    return true;
}

bool gfx_vk_memory_defragmenter::offer_managed_buffer(gfx_vk_managed_buffer* buffer)
{
    if (!m_device || m_device->sparse_bindings() || (buffer->vk_usage() & VK_BUFFER_USAGE_STORAGE_BUFFER_BIT))
        return false;
    gfx_object_handle<gfx_vk_managed_buffer> held = gfx_object_handle<gfx_vk_managed_buffer>::try_retain(buffer);
    if (!held)
        return false;
    // Kept until the run ends either way: dropping it under the manager's lock could be the buffer's last release.
    m_resources.push_back(gfx_object_handle<gfx_object>(held.detach()));
    // Held in device memory from here to the end of the run: the manager does not move a buffer in this state.
    if (!buffer->try_change_state(gfx_managed_buffer_device, gfx_managed_buffer_defragmenting))
        return false;
    gfx_vk_allocation* allocation = buffer->device_allocation();
    if (!may_take(allocation) || buffer->device_buffer() == VK_NULL_HANDLE) {
        (void)buffer->try_change_state(gfx_managed_buffer_defragmenting, gfx_managed_buffer_device);
        return false;
    }
    add_entry({ .page = allocation->page_handle(0), .kind = entry_kind::managed_buffer, .managed = buffer });
    return true;
}

bool gfx_vk_memory_defragmenter::may_take(const gfx_vk_allocation* allocation) const
{
    return defragment_movable(allocation) && !m_entries.contains(allocation->page_handle(0));
}

void gfx_vk_memory_defragmenter::add_entry(const entry& candidate)
{
    m_allocations.push_back(candidate.page);
    m_entries.emplace(candidate.page, candidate);
}

// The passes, as one coroutine on the main thread's runloop.
struct gfx_vk_defragment_job {
    static UTL_detached_coroutine run(gfx_vk_memory_defragmenter* self);
};

void gfx_vk_memory_defragmenter::start()
{
    if (m_allocations.empty()) {
        finish();
        return;
    }
    if (!runloop_exists()) {
        // The copies are recorded and the handles swapped on the main thread, which answers through its
        // runloop; without one nothing can move.
        debug_log_printf(2, "GFX/VK", "Defragmentation skipped: no main-thread runloop");
        finish();
        return;
    }
    gfx_vk_defragment_job::run(this);
}

UTL_detached_coroutine gfx_vk_defragment_job::run(gfx_vk_memory_defragmenter* self)
{
    co_await job_resume_on(job_system::runloop);
    gfx_vk_logical_device* device = self->m_device;
    gfx_vk_allocator& allocator = *self->m_allocator;

    gfx_vk_defragmentation_info info;
    info.flags = gfx_vk_defragmentation_full;
    info.pool = nullptr; // the default block lists only: named pools never move
    info.max_bytes_per_pass = 0;
    info.max_allocations_per_pass = gfx_vk_memory_defragmenter::moves_per_pass;
    gfx_vk_defragmentation_context* context = nullptr;
    if (allocator.begin_defragmentation(info, &context) != VK_SUCCESS) {
        self->finish();
        co_return;
    }

    uint32_t passes_without_copy = 0;
    for (;;) {
        gfx_vk_defragmentation_pass_moves moves {};
        if (allocator.begin_defragmentation_pass(context, &moves) != VK_INCOMPLETE)
            break;
        ++self->m_pass_count;

        gfx_object_handle<gfx_command_buffer> made = device->create_command_buffer(gfx_work_graphics, "Defragment");
        auto* command_buffer = static_cast<gfx_vk_command_buffer*>(made.get());
        command_buffer->begin();
        command_buffer->push_debug_label("Execute defragments");
        const bool copied = self->record_pass(moves, command_buffer->vk_command_buffer());
        command_buffer->pop_debug_label();
        (void)command_buffer->end();
        command_buffer->submit();
        co_await gfx_object_awaiter<gfx_command_buffer>(job_system::runloop, std::move(made));

        if (copied) {
            self->swap_handles();
            // Command buffers recorded before the swap may still bind the old handles: two frames for those to be
            // submitted, then every queue done with what was submitted so far.
            co_await defragment_frame_awaiter { device, device->get_frame_number() + 2, {} };
            co_await gfx_object_awaiter<gfx_usage_probe>(job_system::runloop, gfx_create_usage_probe(device, {}));
        }

        const VkResult result = allocator.end_defragmentation_pass(context, &moves);
        // The pages of the copied resources now name their new place.
        for (gfx_vk_memory_defragmenter::entry* moved : self->m_moved) {
            switch (moved->kind) {
            case gfx_vk_memory_defragmenter::entry_kind::image:
                moved->image->allocation()->refresh_pages();
                break;
            case gfx_vk_memory_defragmenter::entry_kind::buffer:
                moved->buffer->allocation()->refresh_pages();
                break;
            case gfx_vk_memory_defragmenter::entry_kind::managed_buffer:
                moved->managed->device_allocation()->refresh_pages();
                break;
            }
            moved->new_image = VK_NULL_HANDLE;
            moved->new_buffer = VK_NULL_HANDLE;
        }
        self->m_moved_count += uint32_t(self->m_moved.size());
        self->m_moved.clear();
        self->destroy_old_handles();
        if (result != VK_INCOMPLETE)
            break;
        // Passes that only propose memory nobody offered make no progress; two in a row end the run.
        passes_without_copy = copied ? 0 : passes_without_copy + 1;
        if (passes_without_copy >= 2)
            break;
    }
    allocator.end_defragmentation(context, nullptr);
    self->finish();
}

bool gfx_vk_memory_defragmenter::record_pass(gfx_vk_defragmentation_pass_moves& moves, VkCommandBuffer command_buffer)
{
    const VkDevice device = m_device->get_device();
    VkPipelineStageFlags before_stages = 0;
    VkPipelineStageFlags after_stages = 0;
    std::vector<VkImageMemoryBarrier> before_images;
    std::vector<VkImageMemoryBarrier> after_images;
    bool buffer_moved = false;

    const auto image_barrier
        = [](VkImage image, VkImageAspectFlags aspect, VkAccessFlags source_access, VkAccessFlags destination_access,
              VkImageLayout old_layout, VkImageLayout new_layout) {
              VkImageMemoryBarrier barrier {};
              barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
              barrier.srcAccessMask = source_access;
              barrier.dstAccessMask = destination_access;
              barrier.oldLayout = old_layout;
              barrier.newLayout = new_layout;
              barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
              barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
              barrier.image = image;
              barrier.subresourceRange = { aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS };
              return barrier;
          };

    for (uint32_t index = 0; index < moves.move_count; ++index) {
        gfx_vk_defragmentation_move& move = moves.moves[index];
        const auto found = m_entries.find(move.source);
        if (found == m_entries.end()) {
            move.operation = gfx_vk_defragmentation_move_operation::ignore;
            continue;
        }
        entry& moving = found->second;
        if (moving.kind == entry_kind::image) {
            gfx_vk_image* image = moving.image;
            const VkImageLayout layout = image->layout();
            // Only a layout that says the GPU reads the image, and nothing else: an undefined layout has no
            // contents to keep, and a writable one may be written after the copy.
            if (!gfx_vk_defragmentable_layout(layout)) {
                move.operation = gfx_vk_defragmentation_move_operation::ignore;
                continue;
            }
            gfx_vk_image_device_facts facts;
            facts.sparse = false;
            facts.queue_families = m_device->queue_family_indices();
            const VkImageCreateInfo create_info
                = gfx_vk_make_image_create_info(image->desc(), m_device->get_format_info(image->format()), facts);
            VkImage new_image = VK_NULL_HANDLE;
            GFX_VK_CHECK(vkCreateImage(device, &create_info, g_vk_allocation_callbacks, &new_image));
            GFX_VK_CHECK(m_allocator->bind_image_memory(move.destination, new_image));
            move.operation = gfx_vk_defragmentation_move_operation::copy;
            moving.new_image = new_image;
            m_moved.push_back(&moving);

            const gfx_vk_layout_access access = gfx_vk_layout_access_of(layout);
            before_stages |= access.source_stages;
            after_stages |= access.destination_stages;
            const VkImageAspectFlags aspect = image->aspect_mask();
            before_images.push_back(
                image_barrier(new_image, aspect, VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                    VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL));
            before_images.push_back(image_barrier(image->image(), aspect, access.source_access,
                VK_ACCESS_TRANSFER_READ_BIT, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL));
            after_images.push_back(image_barrier(image->image(), aspect, VK_ACCESS_TRANSFER_READ_BIT,
                access.destination_access, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, layout));
            after_images.push_back(image_barrier(new_image, aspect, VK_ACCESS_TRANSFER_WRITE_BIT,
                access.destination_access, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, layout));
            continue;
        }

        VkBufferCreateInfo create_info {};
        if (moving.kind == entry_kind::buffer) {
            create_info = moving.buffer->make_create_info();
        } else {
            create_info = gfx_vk_make_buffer_create_info(m_device, moving.managed->gfx_memory_resource::size(),
                moving.managed->vk_usage() | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                gfx_vk_sharing::device_families, false);
        }
        VkBuffer new_buffer = VK_NULL_HANDLE;
        GFX_VK_CHECK(vkCreateBuffer(device, &create_info, g_vk_allocation_callbacks, &new_buffer));
        GFX_VK_CHECK(m_allocator->bind_buffer_memory(move.destination, new_buffer));
        move.operation = gfx_vk_defragmentation_move_operation::copy;
        moving.new_buffer = new_buffer;
        moving.copy_size = create_info.size;
        m_moved.push_back(&moving);
        before_stages |= VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
        after_stages |= VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
        buffer_moved = true;
    }

    if (m_moved.empty())
        return false;

    VkMemoryBarrier before_memory {};
    before_memory.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    before_memory.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    before_memory.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(command_buffer,
        before_stages ? before_stages : VkPipelineStageFlags(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT),
        VK_PIPELINE_STAGE_TRANSFER_BIT, 0, buffer_moved ? 1 : 0, &before_memory, 0, nullptr,
        uint32_t(before_images.size()), before_images.data());

    for (entry* moving : m_moved) {
        if (moving->kind == entry_kind::image) {
            gfx_vk_image* image = moving->image;
            const std::vector<VkImageCopy> regions = gfx_vk_defragment_image_regions(
                image->extent(), image->mip_level_count(), image->array_layer_count(), image->aspect_mask());
            vkCmdCopyImage(command_buffer, image->image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, moving->new_image,
                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(regions.size()), regions.data());
            continue;
        }
        VkBufferCopy region {};
        region.size = moving->copy_size;
        const VkBuffer old_buffer
            = moving->kind == entry_kind::buffer ? moving->buffer->vk_buffer() : moving->managed->device_buffer();
        vkCmdCopyBuffer(command_buffer, old_buffer, moving->new_buffer, 1, &region);
    }

    VkMemoryBarrier after_memory {};
    after_memory.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    after_memory.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    after_memory.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
        after_stages ? after_stages : VkPipelineStageFlags(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT), 0,
        buffer_moved ? 1 : 0, &after_memory, 0, nullptr, uint32_t(after_images.size()), after_images.data());
    return true;
}

void gfx_vk_memory_defragmenter::swap_handles()
{
    for (entry* moving : m_moved) {
        switch (moving->kind) {
        case entry_kind::image:
            m_to_delete_images.push_back(moving->image->image());
            if (moving->image->image_view() != VK_NULL_HANDLE)
                m_to_delete_image_views.push_back(moving->image->image_view());
            moving->image->adopt_defragmented_image(moving->new_image);
            break;
        case entry_kind::buffer:
            m_to_delete_buffers.push_back(moving->buffer->vk_buffer());
            moving->buffer->replace_buffer(moving->new_buffer);
            break;
        case entry_kind::managed_buffer:
            m_to_delete_buffers.push_back(moving->managed->device_buffer());
            moving->managed->replace_device_buffer(moving->new_buffer);
            break;
        }
    }
}

void gfx_vk_memory_defragmenter::destroy_old_handles()
{
    const VkDevice device = m_device->get_device();
    for (VkImageView view : m_to_delete_image_views)
        vkDestroyImageView(device, view, g_vk_allocation_callbacks);
    for (VkImage image : m_to_delete_images)
        vkDestroyImage(device, image, g_vk_allocation_callbacks);
    for (VkBuffer buffer : m_to_delete_buffers)
        vkDestroyBuffer(device, buffer, g_vk_allocation_callbacks);
    m_to_delete_image_views.clear();
    m_to_delete_images.clear();
    m_to_delete_buffers.clear();
}

void gfx_vk_memory_defragmenter::finish()
{
    for (const auto& [page, offered] : m_entries)
        if (offered.kind == entry_kind::managed_buffer)
            (void)offered.managed->try_change_state(gfx_managed_buffer_defragmenting, gfx_managed_buffer_device);
    // The last reference of a resource may go here; its release then runs as it would anywhere else.
    std::vector<gfx_object_handle<gfx_object>> resources;
    resources.swap(m_resources);
    resources.clear();
    m_allocations.clear();
    m_entries.clear();
    complete();
}

// ---- the image's swap --------------------------------------------------------------------------------------------

void gfx_vk_image::adopt_defragmented_image(VkImage image)
{
    GFX_ASSERT(m_owns);
    m_image = image;
    m_image_view = VK_NULL_HANDLE;
    set_debug_name(VK_OBJECT_TYPE_IMAGE, (uint64_t)m_image);
    create_view();
    if (m_delegate)
        m_delegate->sync_from_image();
}
