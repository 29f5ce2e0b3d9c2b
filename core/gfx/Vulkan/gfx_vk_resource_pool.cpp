#include "core/gfx/Vulkan/gfx_vk_resource_pool.h"

#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_object.h"

#include <algorithm>
#include <mutex>

namespace {

// Removes one entry by putting the last one in its place. Answers whether the entry was listed.
template <class T> bool resource_pool_erase_swap(std::vector<T*>& list, T* entry)
{
    auto found = std::find(list.begin(), list.end(), entry);
    if (found == list.end())
        return false;
    *found = list.back();
    list.pop_back();
    return true;
}

template <class T> void resource_pool_add(gfx_spin_lock& lock, std::vector<T*>& list, T* entry, bool& in_pool)
{
    GFX_ASSERT(entry);
    std::lock_guard hold(lock);
    if (in_pool)
        return;
    list.push_back(entry);
    in_pool = true;
}

template <class T>
bool resource_pool_hand_over(gfx_spin_lock& lock, std::vector<T*>& list, std::vector<gfx_object*>& release, T* entry,
    gfx_object* object, bool& in_pool)
{
    std::lock_guard hold(lock);
    if (!in_pool)
        return false;
    in_pool = false;
    // A flag that is set while the entry is missing would be a registration that bypassed the pool: the object is
    // still handed over, so it is deleted by the sweep rather than while a defragmentation may look at it.
    (void)resource_pool_erase_swap(list, entry);
    release.push_back(object);
    return true;
}

} // namespace

gfx_vk_resource_pool::gfx_vk_resource_pool(gfx_vk_logical_device* device)
    : gfx_managed_buffer_manager(device)
    , m_vk_device(device)
{
}

gfx_vk_resource_pool::~gfx_vk_resource_pool()
{
    // The list's references go; objects somebody else still holds live on with their flag clear, and their own
    // last release deletes them.
    std::vector<gfx_object*> release;
    {
        std::lock_guard hold(m_pool_lock);
        release.swap(m_release);
        m_textures.clear();
        m_texture_views.clear();
        m_buffers.clear();
        m_containers.clear();
    }
    for (gfx_object* object : release)
        object->release();
}

void gfx_vk_resource_pool::add_texture(gfx_vk_texture* texture, bool& in_pool)
{
    resource_pool_add(m_pool_lock, m_textures, texture, in_pool);
}

void gfx_vk_resource_pool::add_texture_view(gfx_vk_texture_view* view, bool& in_pool)
{
    resource_pool_add(m_pool_lock, m_texture_views, view, in_pool);
}

void gfx_vk_resource_pool::add_buffer(gfx_vk_buffer_static* buffer, bool& in_pool)
{
    resource_pool_add(m_pool_lock, m_buffers, buffer, in_pool);
}

bool gfx_vk_resource_pool::hand_over_texture(gfx_vk_texture* texture, gfx_object* object, bool& in_pool)
{
    return resource_pool_hand_over(m_pool_lock, m_textures, m_release, texture, object, in_pool);
}

bool gfx_vk_resource_pool::hand_over_texture_view(gfx_vk_texture_view* view, gfx_object* object, bool& in_pool)
{
    return resource_pool_hand_over(m_pool_lock, m_texture_views, m_release, view, object, in_pool);
}

bool gfx_vk_resource_pool::hand_over_buffer(gfx_vk_buffer_static* buffer, gfx_object* object, bool& in_pool)
{
    return resource_pool_hand_over(m_pool_lock, m_buffers, m_release, buffer, object, in_pool);
}

void gfx_vk_resource_pool::add_container(gfx_vk_descriptor_pool_container* container)
{
    GFX_ASSERT(container);
    std::lock_guard hold(m_pool_lock);
    if (std::find(m_containers.begin(), m_containers.end(), container) == m_containers.end())
        m_containers.push_back(container);
}

void gfx_vk_resource_pool::remove_container(gfx_vk_descriptor_pool_container* container)
{
    std::lock_guard hold(m_pool_lock);
    (void)resource_pool_erase_swap(m_containers, container);
}

void gfx_vk_resource_pool::visit_textures(const std::function<void(std::span<gfx_vk_texture* const>)>& function) const
{
    std::lock_guard hold(m_pool_lock);
    function(m_textures);
}

void gfx_vk_resource_pool::visit_texture_views(
    const std::function<void(std::span<gfx_vk_texture_view* const>)>& function) const
{
    std::lock_guard hold(m_pool_lock);
    function(m_texture_views);
}

void gfx_vk_resource_pool::visit_buffers_static(
    const std::function<void(std::span<gfx_vk_buffer_static* const>)>& function) const
{
    std::lock_guard hold(m_pool_lock);
    function(m_buffers);
}

void gfx_vk_resource_pool::visit_containers(
    const std::function<void(std::span<gfx_vk_descriptor_pool_container* const>)>& function) const
{
    std::lock_guard hold(m_pool_lock);
    function(m_containers);
}

void gfx_vk_resource_pool::release_sweep()
{
    std::vector<gfx_object*> taken;
    {
        std::lock_guard hold(m_pool_lock);
        if (m_release.empty())
            return;
        taken.swap(m_release);
    }
    // Released outside the lock: a last release may hand the object on to the device's deferred releases, or
    // delete a texture whose views come back here through their own hand-over.
    std::vector<gfx_object*> still_used;
    for (gfx_object* object : taken) {
        if (object->reference_count() == 1)
            object->release();
        else
            still_used.push_back(object);
    }
    if (still_used.empty())
        return;
    std::lock_guard hold(m_pool_lock);
    m_release.insert(m_release.end(), still_used.begin(), still_used.end());
}

size_t gfx_vk_resource_pool::texture_count() const
{
    std::lock_guard hold(m_pool_lock);
    return m_textures.size();
}

size_t gfx_vk_resource_pool::texture_view_count() const
{
    std::lock_guard hold(m_pool_lock);
    return m_texture_views.size();
}

size_t gfx_vk_resource_pool::buffer_count() const
{
    std::lock_guard hold(m_pool_lock);
    return m_buffers.size();
}

size_t gfx_vk_resource_pool::container_count() const
{
    std::lock_guard hold(m_pool_lock);
    return m_containers.size();
}

size_t gfx_vk_resource_pool::release_count() const
{
    std::lock_guard hold(m_pool_lock);
    return m_release.size();
}
