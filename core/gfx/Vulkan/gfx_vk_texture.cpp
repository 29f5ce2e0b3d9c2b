#include "core/gfx/Vulkan/gfx_vk_texture.h"

#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_defer_destroy.h"
#include "core/gfx/Vulkan/gfx_vk_framebuffer.h"
#include "core/gfx/Vulkan/gfx_vk_image_transition.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_resource_pool.h"
#include "core/gfx/Vulkan/gfx_vk_sampler.h"
#include "core/gfx/Vulkan/gfx_vk_transfer_encoder.h"
#include "core/gfx/gfx_device_interfaces.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_storage_provider.h"
#include "core/gfx/gfx_transfer.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace {

// The layout a view shows before its texture has an image: where shaders will find it once it has one.
VkImageLayout texture_view_initial_layout(gfx_render_surface_format format)
{
    return gfx_vk_format_is_depth_or_stencil(format) ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                                     : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

// A published image must be in a layout shaders or passes can use: a copy that left it undefined or still in the
// copy's own layout would show garbage or break the next barrier.
void texture_check_published_layout(VkImageLayout layout)
{
    GFX_ASSERT_MSG(layout != VK_IMAGE_LAYOUT_UNDEFINED, "Image must not be in the undefiend layout");
    GFX_ASSERT(layout != VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
}

} // namespace

int32_t gfx_vk_select_ring_image(
    const gfx_vk_ring_slot* slots, uint32_t count, uint32_t current, uint64_t committed_generation)
{
    for (uint32_t step = 0; step < count; ++step) {
        const uint32_t index = (current + step) % count;
        if (index == current || slots[index].busy)
            continue;
        if (slots[index].use_stamp <= committed_generation)
            return static_cast<int32_t>(index);
    }
    return -1;
}

VkComponentMapping gfx_vk_texture_view_components(gfx_render_surface_format format, uint32_t swizzle)
{
    // alpha8 keeps its one channel in red; whatever the view asks, shaders read it as alpha.
    if (format == gfx_render_surface_format::alpha8)
        return { VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ZERO,
            VK_COMPONENT_SWIZZLE_R };
    return gfx_vk_component_mapping(swizzle);
}

uint64_t gfx_vk_texture_staging_offset(
    const gfx_format_info& info, const gfx_texture_desc& desc, uint32_t layer, uint32_t level, uint64_t layer_byte_size)
{
    uint64_t offset = uint64_t(layer) * layer_byte_size;
    if (level > 0)
        offset += info.image_size(desc.width, desc.height, desc.depth, level, 1);
    return offset;
}

// The texture.

gfx_vk_texture::gfx_vk_texture(gfx_vk_logical_device* device, std::string_view name, const gfx_texture_desc& desc,
    const gfx_sampler_desc& sampler, gfx_aliasing_storage_view* owner_view)
    : gfx_texture(device, name, desc, sampler)
    , m_vk_device(device)
    , m_aliasing_owner(owner_view)
{
    const gfx_format_info& info = device->get_format_info(m_desc.format);
    m_vk_format = static_cast<VkFormat>(info.backend_format);
    if (m_vk_format == VK_FORMAT_UNDEFINED)
        GFX_ABORT("Unknown texture format %s", gfx_render_surface_format_name(m_desc.format));
    m_mip_levels = m_desc.mipmapped ? gfx_mip_chain_length(std::max(m_desc.width, m_desc.height)) : 1;
    // Only memory of its own that nothing rewrites behind the defragmenter's back may move: not a ring whose
    // images change every frame, not a window's pool that is cleared whole, not sparse pages, not a view's memory.
    m_defragmentable = (m_desc.usage & gfx_texture_usage_dynamic) == 0 && m_desc.memory_pool == gfx_memory_pool_main
        && !device->sparse_bindings() && owner_view == nullptr;
    if (m_desc.usage & gfx_texture_usage_sampled)
        m_sampler = gfx_vk_find_or_create_sampler(device, m_sampler_desc);
}

gfx_vk_texture::~gfx_vk_texture()
{
    // Each image defers its own handles and memory; the views hold the texture, so none is left.
    m_images.clear();
    m_staging.reset();
}

bool gfx_vk_texture::on_last_release()
{
    (void)gfx_texture::on_last_release();
    // A listed texture may be met by the defragmenter on a worker: the pool deletes it later, on the main thread.
    if (gfx_vk_resource_pool* pool = m_vk_device->resource_pool()) {
        if (pool->hand_over_texture(this, static_cast<gfx_object*>(this), m_in_resource_pool))
            return false;
    }
    return true;
}

bool gfx_vk_texture::has_storage() const
{
    std::lock_guard guard(m_lock);
    return m_image_handle != 0 && !m_images.empty();
}

gfx_object_handle<gfx_vk_image> gfx_vk_texture::current_image() const
{
    std::lock_guard guard(m_lock);
    return gfx_object_handle<gfx_vk_image>::retain(m_current);
}

gfx_vk_image* gfx_vk_texture::get_vk_image()
{
    std::lock_guard guard(m_lock);
    return m_current;
}

size_t gfx_vk_texture::image_count() const
{
    std::lock_guard guard(m_lock);
    return m_images.size();
}

uint32_t gfx_vk_texture::current_image_index() const
{
    std::lock_guard guard(m_lock);
    return m_current_image;
}

gfx_object_handle<gfx_vk_image> gfx_vk_texture::image_at(size_t index) const
{
    std::lock_guard guard(m_lock);
    return index < m_images.size() ? m_images[index] : gfx_object_handle<gfx_vk_image> {};
}

void gfx_vk_texture::transition_layout(gfx_command_buffer* buffer, uint32_t state, bool keep_contents)
{
    gfx_object_handle<gfx_vk_image> image;
    bool has_images = false;
    {
        std::lock_guard guard(m_lock);
        has_images = !m_images.empty();
        if (has_images) {
            GFX_ASSERT(m_current_image < m_images.size());
            image = gfx_object_handle<gfx_vk_image>::retain(m_current);
        }
    }
    if (!has_images) {
        debug_log_printf(
            3, "GFX/VK", "Texture %s has no storage but got asked for a layout transition\n", name().c_str());
        gfx_assert_failed("!m_images.empty()", __FILE__, __LINE__);
    }
    GFX_ASSERT(image);
    gfx_vk_transition_image_for_state(*image, buffer, state, m_desc.format, keep_contents);
}

gfx_object_handle<gfx_texture_view> gfx_vk_texture::create_view(gfx_render_surface_format format, uint32_t swizzle,
    uint32_t base_level, uint32_t level_count, uint32_t base_layer, uint32_t layer_count, bool keep_array,
    uint32_t usage)
{
    return gfx_object_handle<gfx_texture_view>(new gfx_vk_texture_view(
        m_vk_device, this, format, swizzle, base_level, level_count, base_layer, layer_count, keep_array, usage));
}

void gfx_vk_texture::begin_specify(bool immediate) { gfx_texture::begin_specify(immediate); }

uint8_t* gfx_vk_texture::get_upload_pointer(
    const gfx_format_info& info, uint32_t layer, uint32_t level, uint64_t layer_byte_size, uint64_t& offset)
{
    const uint32_t image_layers = gfx_texture_image_layers(m_desc);
    // Anything else would write past the staging buffer.
    GFX_ASSERT_MSG(layer < image_layers && level < m_mip_levels,
        "Upload of level %u, layer %u into texture %s with %u levels and %u layers", level, layer, name().c_str(),
        m_mip_levels, image_layers);

    gfx_transfer_buffer* staging = nullptr;
    {
        std::lock_guard guard(m_lock);
        if (m_staging && !m_staging_busy && m_staging->size() >= layer_byte_size * image_layers)
            staging = m_staging.get();
    }
    if (!staging) {
        // A copy still reading the old buffer keeps it alive; this upload writes into a buffer of its own.
        gfx_object_handle<gfx_transfer_buffer> made = m_vk_device->get_transfer_coordinator()->create_transfer_buffer(
            0, gfx_transfer_upload, layer_byte_size * image_layers, name() + " transfer");
        GFX_ASSERT_MSG(made, "No staging buffer for texture %s", name().c_str());
        staging = made.get();
        std::lock_guard guard(m_lock);
        m_staging = std::move(made);
        m_staging_busy = false;
    }
    offset = gfx_vk_texture_staging_offset(info, m_desc, layer, level, layer_byte_size);
    return staging->get_mapped_pointer(offset);
}

bool gfx_vk_texture::is_uploading_locked(const gfx_vk_image* image) const
{
    return std::find(m_uploading.begin(), m_uploading.end(), image) != m_uploading.end();
}

gfx_object_handle<gfx_vk_image> gfx_vk_texture::make_image()
{
    return gfx_object_handle<gfx_vk_image>(new gfx_vk_image(m_vk_device, name(), m_desc, this));
}

void gfx_vk_texture::create_image_now(gfx_vk_image* image)
{
    const VkResult result = image->create_image(m_desc.memory_pool);
    if (result != VK_SUCCESS)
        gfx_vk_check_result(result, "image->create_image(m_desc.pool)", __FILE__, __LINE__);
    set_size(size() + image->bound_size());
}

gfx_object_handle<gfx_vk_image> gfx_vk_texture::choose_ring_image()
{
    gfx_vk_queue* graphics = m_vk_device->graphics_queue();
    const uint64_t committed = graphics->committed_generation();
    bool grow = false;
    {
        std::lock_guard guard(m_lock);
        // Whatever has begun recording so far may read the current image.
        if (m_current)
            m_current->set_use_stamp(std::max(m_current->use_stamp(), graphics->issued_generation()));
        gfx_vk_ring_slot slots[gfx_vk_texture_ring_size] {};
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(m_images.size(), gfx_vk_texture_ring_size));
        for (uint32_t i = 0; i < count; ++i) {
            slots[i].use_stamp = m_images[i]->use_stamp();
            slots[i].busy = is_uploading_locked(m_images[i].get());
        }
        const int32_t chosen = gfx_vk_select_ring_image(slots, count, m_current_image, committed);
        if (chosen >= 0) {
            m_uploading.push_back(m_images[chosen].get());
            return m_images[chosen];
        }
        grow = m_images.size() < gfx_vk_texture_ring_size;
    }
    if (!grow)
        return {};
    gfx_object_handle<gfx_vk_image> image = make_image();
    create_image_now(image.get());
    std::lock_guard guard(m_lock);
    m_images.push_back(image);
    m_uploading.push_back(image.get());
    return image;
}

void gfx_vk_texture::end_specify()
{
    upload work;
    work.regions = m_upload_regions;
    const bool dynamic = (m_desc.usage & gfx_texture_usage_dynamic) != 0;
    const bool immediate = m_immediate;
    bool has_images = false;
    bool drop = false;
    {
        std::lock_guard guard(m_lock);
        has_images = !m_images.empty();
        // A dynamic texture uploads one update at a time; one that arrives meanwhile is dropped.
        drop = dynamic && m_pending_transfers.load(std::memory_order_acquire) != 0;
        if (!drop && m_staging && !work.regions.empty()) {
            work.staging = m_staging;
            work.serial = ++m_commit_serial;
            // A static texture's next upload writes into a new buffer; a dynamic one reuses this once it is free.
            if (dynamic)
                m_staging_busy = true;
            else
                m_staging.reset();
        }
    }
    gfx_texture::end_specify();
    if (drop) {
        m_dropped_updates.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!work.staging) {
        debug_log_printf(2, "GFX/VK", "Texture %s committed without contents; nothing uploaded\n", name().c_str());
        return;
    }
    m_pending_transfers.fetch_add(1, std::memory_order_acq_rel);

    // Execution 0 (immediate): the root queue's batch, submitted before the next frame's work. Otherwise the
    // transfer queue's.
    const uint32_t execution = immediate ? gfx_transfer_root_queue : gfx_transfer_transfer_queue;
    if (dynamic && has_images) {
        gfx_object_handle<gfx_vk_image> image = choose_ring_image();
        if (!image) {
            // Every image may still be read by the GPU and the ring is full: this update is skipped.
            m_dropped_updates.fetch_add(1, std::memory_order_relaxed);
            {
                std::lock_guard guard(m_lock);
                if (m_staging == work.staging)
                    m_staging_busy = false;
            }
            m_pending_transfers.fetch_sub(1, std::memory_order_acq_rel);
            return;
        }
        finish_image_transfer(std::move(image), std::move(work), execution);
        return;
    }

    gfx_object_handle<gfx_vk_image> image = make_image();
    if (immediate) {
        create_image_now(image.get());
        {
            std::lock_guard guard(m_lock);
            m_images.push_back(image);
            m_uploading.push_back(image.get());
        }
        finish_image_transfer(std::move(image), std::move(work), execution);
        return;
    }
    // The request keeps the image alive and the continuation the texture, until the memory is there.
    auto pending = std::make_shared<upload>(std::move(work));
    gfx_vk_image* raw = image.get();
    raw->create_image(m_desc.memory_pool,
        gfx_make_function_continuation([self = gfx_object_handle<gfx_vk_texture>::retain(this),
                                           image = std::move(image), pending, execution]() mutable {
            if (!image->allocation()) {
                // The controller gave up on the request without ending the program: nothing to copy into.
                debug_log_printf(
                    3, "GFX/VK", "Texture %s got no memory; its upload is dropped\n", self->name().c_str());
                self->m_pending_transfers.fetch_sub(1, std::memory_order_acq_rel);
                return;
            }
            self->set_size(self->size() + image->bound_size());
            {
                std::lock_guard guard(self->m_lock);
                self->m_images.push_back(image);
                self->m_uploading.push_back(image.get());
            }
            self->finish_image_transfer(std::move(image), std::move(*pending), execution);
        }));
}

void gfx_vk_texture::finish_image_transfer(gfx_object_handle<gfx_vk_image> image, upload&& work, uint32_t execution)
{
    auto shared_work = std::make_shared<upload>(std::move(work));
    const VkImageLayout final_layout
        = gfx_vk_restore_layout_for_usage(m_desc.usage, gfx_vk_format_is_depth_or_stencil(m_desc.format));
    m_vk_device->get_transfer_coordinator()->schedule(execution,
        [self = gfx_object_handle<gfx_vk_texture>::retain(this), image, shared_work, final_layout, execution](
            gfx_transfer_encoder& encoder) {
            auto& vk_encoder = static_cast<gfx_vk_transfer_encoder&>(encoder);
            // The upload replaces every byte it names; whatever the image held before is not needed.
            image->set_layout(VK_IMAGE_LAYOUT_UNDEFINED);
            boost::container::small_vector<gfx_buffer_image_region, 8> regions;
            for (const gfx_upload_region& staged : shared_work->regions) {
                gfx_buffer_image_region region;
                region.buffer_offset = staged.staging_offset;
                region.level = staged.level;
                region.layer = staged.layer;
                region.width = staged.width;
                region.height = staged.height;
                region.depth = staged.depth;
                regions.push_back(region);
            }
            vk_encoder.copy_buffer_to_image(shared_work->staging->get_memory_ref(), image.get(),
                std::span<const gfx_buffer_image_region>(regions.data(), regions.size()));
            // The transfer queue's work reaches the root queue through its acquire, which needs the final layout.
            if (execution == gfx_transfer_transfer_queue)
                vk_encoder.add_acquire(image.get(), final_layout);
            // On the root queue the copy is submitted before any command buffer that can bind the image from now
            // on, and its barrier orders it before their reads: a static texture shows the image as soon as the
            // copy's recording has ended (its barriers included), so the frame that asked for the texture samples
            // its contents and not the default texture. The rest of the publish waits for the copy to execute.
            if (execution == gfx_transfer_root_queue && (self->m_desc.usage & gfx_texture_usage_dynamic) == 0)
                encoder.on_complete(gfx_make_function_continuation(
                    [self, image, shared_work] { self->show_image(image, *shared_work); }));
            encoder.add_continuation(gfx_make_function_continuation(
                [self, image, shared_work] { self->publish_image(image, *shared_work); }));
        });
}

void gfx_vk_texture::sync_bindable_state_locked()
{
    texture_check_published_layout(m_current->layout());
    m_image_handle = reinterpret_cast<uint64_t>(m_current->image());
    m_view_handle = reinterpret_cast<uint64_t>(m_current->image_view());
    m_layout = static_cast<uint32_t>(m_current->layout());
}

bool gfx_vk_texture::show_image_locked(gfx_vk_image* image, uint64_t serial)
{
    if (serial <= m_published_serial)
        return false;
    m_published_serial = serial;
    if (m_current && m_current != image) {
        // Command buffers that began recording up to now may still read the image being replaced.
        m_current->set_use_stamp(m_vk_device->graphics_queue()->issued_generation());
    }
    m_current = image;
    sync_bindable_state_locked();
    for (uint32_t i = 0; i < m_images.size(); ++i) {
        if (m_images[i].get() == m_current)
            m_current_image = i;
    }
    return true;
}

void gfx_vk_texture::show_image(const gfx_object_handle<gfx_vk_image>& image, const upload& work)
{
    bool shown = false;
    {
        std::lock_guard guard(m_lock);
        shown = show_image_locked(image.get(), work.serial);
    }
    if (shown)
        refresh_views();
}

void gfx_vk_texture::publish_image(const gfx_object_handle<gfx_vk_image>& image, const upload& work)
{
    const bool dynamic = (m_desc.usage & gfx_texture_usage_dynamic) != 0;
    boost::container::small_vector<gfx_object_handle<gfx_vk_image>, gfx_vk_texture_ring_size> superseded;
    bool shown = false;
    {
        std::lock_guard guard(m_lock);
        const auto uploading = std::find(m_uploading.begin(), m_uploading.end(), image.get());
        if (uploading != m_uploading.end())
            m_uploading.erase(uploading);
        if (m_staging == work.staging)
            m_staging_busy = false;
        // A copy on the root queue has usually shown its image already, when its recording ended.
        shown = show_image_locked(image.get(), work.serial);
        // A static texture shows one image: the one it replaced (or an older commit's that lost the race) goes,
        // while images that later commits are still writing stay. Deferred destruction keeps the handles of what
        // goes until the work that may read it has retired.
        if (!dynamic) {
            for (auto it = m_images.begin(); it != m_images.end();) {
                if (it->get() != m_current && !is_uploading_locked(it->get())) {
                    superseded.push_back(std::move(*it));
                    it = m_images.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (uint32_t i = 0; i < m_images.size(); ++i) {
            if (m_images[i].get() == m_current)
                m_current_image = i;
        }
    }
    for (const gfx_object_handle<gfx_vk_image>& gone : superseded)
        set_size(size() - std::min(size(), gone->bound_size()));
    superseded.clear();
    if (shown)
        refresh_views();
    if (!is_done())
        complete();
    m_pending_transfers.fetch_sub(1, std::memory_order_acq_rel);
    register_with_resource_pool();
}

void gfx_vk_texture::allocate_storage(bool clear, const UTL_group_handle* group)
{
    gfx_object_handle<gfx_vk_image> image = make_image();
    if (!group || !*group) {
        create_image_now(image.get());
        fill_in_object(std::move(image), clear);
        return;
    }
    // The copy of the group's handle counts this work until the image is filled in.
    gfx_vk_image* raw = image.get();
    const uint32_t pool = m_desc.memory_pool;
    raw->create_image(pool,
        gfx_make_function_continuation([self = gfx_object_handle<gfx_vk_texture>::retain(this),
                                           image = std::move(image), clear, held = *group]() mutable {
            if (image->allocation()) {
                self->set_size(self->size() + image->bound_size());
                self->fill_in_object(std::move(image), clear);
            } else {
                debug_log_printf(3, "GFX/VK", "Texture %s got no memory for its storage\n", self->name().c_str());
            }
            held.reset();
        }));
}

void gfx_vk_texture::fill_in_object(gfx_object_handle<gfx_vk_image> image, bool clear)
{
    GFX_ASSERT(image && image->image() != VK_NULL_HANDLE);
    // Its contents are not defined until someone writes them.
    image->set_layout(VK_IMAGE_LAYOUT_UNDEFINED);
    {
        std::lock_guard guard(m_lock);
        m_images.push_back(image);
        m_current = image.get();
        m_current_image = static_cast<uint32_t>(m_images.size() - 1);
        m_image_handle = reinterpret_cast<uint64_t>(m_current->image());
        m_view_handle = reinterpret_cast<uint64_t>(m_current->image_view());
        m_layout = static_cast<uint32_t>(VK_IMAGE_LAYOUT_UNDEFINED);
        ++m_published_serial;
        m_commit_serial = std::max(m_commit_serial, m_published_serial);
    }
    if (clear && (m_desc.usage & gfx_texture_usage_sampled)) {
        m_pending_transfers.fetch_add(1, std::memory_order_acq_rel);
        m_vk_device->get_transfer_coordinator()->schedule(gfx_transfer_root_queue,
            [self = gfx_object_handle<gfx_vk_texture>::retain(this)](gfx_transfer_encoder& encoder) {
                auto& vk_encoder = static_cast<gfx_vk_transfer_encoder&>(encoder);
                vk_encoder.flush();
                const float zero[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
                vk_encoder.command_buffer()->clear_image(self.get(), zero);
                encoder.add_continuation(gfx_make_function_continuation(
                    [self] { self->m_pending_transfers.fetch_sub(1, std::memory_order_acq_rel); }));
            });
    }
    refresh_views();
    if (!is_done()) {
        complete();
        register_with_resource_pool();
    }
}

void gfx_vk_texture::register_with_resource_pool()
{
    if (!m_defragmentable)
        return;
    if (gfx_vk_resource_pool* pool = m_vk_device->resource_pool())
        pool->add_texture(this, m_in_resource_pool);
}

void gfx_vk_texture::sync_from_image()
{
    {
        std::lock_guard guard(m_lock);
        if (!m_current)
            return;
        sync_bindable_state_locked();
    }
    refresh_views();
}

void gfx_vk_texture::set_layout(VkImageLayout layout)
{
    // Images of the ring that are not shown change layout too; the bindable layout is the shown image's.
    std::lock_guard guard(m_lock);
    m_layout = static_cast<uint32_t>(m_current ? m_current->layout() : layout);
}

void gfx_vk_texture::add_view(gfx_vk_texture_view* view)
{
    std::lock_guard guard(m_lock);
    m_views.push_back(view);
}

void gfx_vk_texture::remove_view(gfx_vk_texture_view* view)
{
    std::lock_guard guard(m_lock);
    const auto found = std::find(m_views.begin(), m_views.end(), view);
    if (found != m_views.end()) {
        *found = m_views.back();
        m_views.pop_back();
    }
}

void gfx_vk_texture::refresh_views()
{
    std::vector<gfx_object_handle<gfx_texture_view>> views;
    {
        std::lock_guard guard(m_lock);
        views.reserve(m_views.size());
        // A view in its last release is skipped: it is going, and removes itself.
        for (gfx_vk_texture_view* view : m_views) {
            if (gfx_object_handle<gfx_texture_view> held = gfx_object_handle<gfx_texture_view>::try_retain(view))
                views.push_back(std::move(held));
        }
    }
    for (const gfx_object_handle<gfx_texture_view>& view : views)
        static_cast<gfx_vk_texture_view*>(view.get())->recreate_image_view();
}

// Texture views.

gfx_vk_texture_view::gfx_vk_texture_view(gfx_vk_logical_device* device, gfx_vk_texture* texture,
    gfx_render_surface_format format, uint32_t swizzle, uint32_t base_level, uint32_t level_count, uint32_t base_layer,
    uint32_t layer_count, bool keep_array, uint32_t usage)
    : gfx_texture_view(device, texture, format, base_level, level_count, base_layer, layer_count, keep_array, usage)
    , m_vk_device(device)
    , m_swizzle(swizzle)
{
    if (m_layout == VK_IMAGE_LAYOUT_UNDEFINED)
        m_layout = static_cast<uint32_t>(texture_view_initial_layout(m_desc.format));
    texture->add_view(this);
    recreate_image_view();
    if (gfx_vk_resource_pool* pool = device->resource_pool())
        pool->add_texture_view(this, m_in_resource_pool);
}

gfx_vk_texture_view::~gfx_vk_texture_view()
{
    vk_texture()->remove_view(this);
    gfx_vk_defer_destroy_image_views(m_vk_device, { std::exchange(m_image_view, VK_NULL_HANDLE) });
}

bool gfx_vk_texture_view::on_last_release()
{
    (void)gfx_texture_view::on_last_release();
    if (gfx_vk_resource_pool* pool = m_vk_device->resource_pool()) {
        if (pool->hand_over_texture_view(this, static_cast<gfx_object*>(this), m_in_resource_pool))
            return false;
    }
    return true;
}

gfx_vk_texture* gfx_vk_texture_view::vk_texture() const { return static_cast<gfx_vk_texture*>(texture()); }

gfx_vk_image* gfx_vk_texture_view::get_vk_image() { return vk_texture()->get_vk_image(); }

VkImageView gfx_vk_texture_view::image_view() const
{
    std::lock_guard guard(m_lock);
    return m_image_view;
}

void gfx_vk_texture_view::recreate_image_view()
{
    gfx_vk_texture* texture = vk_texture();
    gfx_object_handle<gfx_vk_image> image = texture->current_image();
    VkImageView made = VK_NULL_HANDLE;
    if (image && image->image() != VK_NULL_HANDLE) {
        made = gfx_vk_create_image_view(m_vk_device, image->image(), gfx_vk_image_aspect_mask(m_desc.format), m_desc,
            gfx_vk_texture_view_components(m_desc.format, m_swizzle), base_level(), level_count(), base_layer(),
            layer_count());
        std::string view_name = texture->name();
        if (m_swizzle != gfx_swizzle_identity)
            view_name += " [" + gfx_swizzle_name(m_swizzle) + "]";
        gfx_vk_set_debug_name(m_vk_device->get_device(), m_vk_device->debug_names(), VK_OBJECT_TYPE_IMAGE_VIEW,
            reinterpret_cast<uint64_t>(made), view_name);
    }
    VkImageView old = VK_NULL_HANDLE;
    {
        std::lock_guard guard(m_lock);
        old = std::exchange(m_image_view, made);
        m_view_handle = reinterpret_cast<uint64_t>(made);
        m_image_handle = image ? reinterpret_cast<uint64_t>(image->image()) : 0;
        if (texture->m_layout != VK_IMAGE_LAYOUT_UNDEFINED)
            m_layout = texture->m_layout;
    }
    gfx_vk_defer_destroy_image_views(m_vk_device, { old });
}

void gfx_vk_texture_view::transition_layout(gfx_command_buffer* buffer, uint32_t state, bool keep_contents)
{
    gfx_vk_texture* texture = vk_texture();
    texture->transition_layout(buffer, state, keep_contents);
    m_layout = texture->m_layout;
}

// The factory.

gfx_object_handle<gfx_texture> gfx_vk_create_texture(gfx_vk_logical_device* device, const gfx_texture_desc& desc,
    const gfx_sampler_desc& sampler, std::string_view name, gfx_storage_provider* provider, bool fill_in)
{
    gfx_object_handle<gfx_texture> texture(new gfx_vk_texture(device, name, desc, sampler));
    if (provider)
        provider->add_texture(texture.get(), fill_in);
    return texture;
}
