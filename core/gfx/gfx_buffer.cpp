/*
 * Keeps one process-wide set of live memory resources, under a lock. The gfx_memory_resource base
 * constructor puts each resource in and its destructor takes it out, so a visit or count from
 * another thread sees the objects alive at that moment.
 */
#include "core/gfx/gfx_buffer.h"

#include <mutex>

void gfx_memory_resource_registry::insert(gfx_memory_resource* resource)
{
    std::lock_guard hold(m_lock);
    m_resources.insert(resource);
}

// Erasing a pointer that is not in the set does nothing.
void gfx_memory_resource_registry::remove(gfx_memory_resource* resource)
{
    std::lock_guard hold(m_lock);
    m_resources.erase(resource);
}

void gfx_memory_resource_registry::visit(const std::function<void(gfx_memory_resource&)>& function) const
{
    std::lock_guard hold(m_lock);
    for (gfx_memory_resource* resource : m_resources)
        function(*resource);
}

size_t gfx_memory_resource_registry::count() const
{
    std::lock_guard hold(m_lock);
    return m_resources.size();
}

gfx_memory_resource_registry& gfx_memory_resources()
{
    // Never destroyed: resources that outlive static destruction (a device torn down late) still leave it.
    static auto* registry = new gfx_memory_resource_registry;
    return *registry;
}

gfx_memory_resource::gfx_memory_resource(gfx_logical_device* device, std::string_view name,
    gfx_aliasing_storage_view* owner_view, gfx_memory_region region, gfx_memory_resource_type type)
    : gfx_resource(device, name)
    , m_owner_view(owner_view)
    , m_region(region)
    , m_type(type)
{
    // The derived object is not yet built here, so a visitor may rely only on
    // gfx_memory_resource's own members.
    gfx_memory_resources().insert(this);
}

gfx_memory_resource::~gfx_memory_resource() { gfx_memory_resources().remove(this); }

gfx_buffer_static::gfx_buffer_static(gfx_logical_device* device, std::string_view name,
    gfx_aliasing_storage_view* owner_view, gfx_memory_region region, gfx_buffer_usage usage, uint64_t size)
    : gfx_buffer(usage, true)
    , gfx_memory_resource(device, name, owner_view, region, gfx_memory_resource_buffer)
{
    // Set after registration: a report running in between reads size 0.
    set_size(size);
}
