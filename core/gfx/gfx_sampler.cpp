/*
 * Hashes sampler descriptions and keeps a locked map in which equal descriptions share one
 * sampler. On a miss, find_or_create runs find, make and insert as separate steps with the lock
 * free in between, so two threads may both make a sampler for equal descriptions; insert settles
 * which one is kept. Handles are given their own reference while the lock is held, so a concurrent
 * clear cannot release the sampler first.
 */
#include "core/gfx/gfx_sampler.h"

#include <bit>
#include <mutex>
#include <utility>

namespace {

// The shifted seed makes the result depend on order, so exchanging unequal wrap_s and wrap_t
// normally gives another hash.
size_t sampler_hash_combine(size_t seed, uint64_t value)
{
    return seed ^ (std::hash<uint64_t> {}(value) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

}

size_t gfx_sampler_desc_hash::operator()(const gfx_sampler_desc& desc) const
{
    // -0.0 equals 0.0, so both must hash alike.
    const float anisotropy = desc.max_anisotropy == 0.0f ? 0.0f : desc.max_anisotropy;
    size_t seed = 0;
    seed = sampler_hash_combine(seed, desc.min_filter);
    seed = sampler_hash_combine(seed, desc.mag_filter);
    seed = sampler_hash_combine(seed, desc.wrap_s);
    seed = sampler_hash_combine(seed, desc.wrap_t);
    seed = sampler_hash_combine(seed, desc.wrap_r);
    seed = sampler_hash_combine(seed, std::bit_cast<uint32_t>(anisotropy));
    return seed;
}

gfx_sampler::gfx_sampler(gfx_logical_device* device, const gfx_sampler_desc& desc)
    : gfx_resource(device, "sampler")
    , m_desc(desc)
{
}

gfx_object_handle<gfx_sampler> gfx_sampler_cache::find(const gfx_sampler_desc& desc)
{
    std::lock_guard guard(m_lock);
    const auto found = m_samplers.find(desc);
    if (found == m_samplers.end())
        return {};
    // The cache's own reference keeps the sampler alive, so a plain add is safe here.
    return gfx_object_handle<gfx_sampler>::retain(found->second.get());
}

gfx_object_handle<gfx_sampler> gfx_sampler_cache::insert(gfx_sampler* sampler)
{
    if (!sampler)
        return {};
    // The reference for the cache is taken before the lock; when the entry exists already it is dropped after.
    gfx_object_handle<gfx_sampler> held = gfx_object_handle<gfx_sampler>::retain(sampler);
    gfx_object_handle<gfx_sampler> answer;
    {
        std::lock_guard guard(m_lock);
        // A new entry starts with an empty handle and is filled before the lock is released, so no
        // other thread can find it empty.
        auto [entry, inserted] = m_samplers.try_emplace(sampler->desc());
        if (inserted)
            entry->second = std::move(held);
        answer = gfx_object_handle<gfx_sampler>::retain(entry->second.get());
    }
    return answer;
}

gfx_object_handle<gfx_sampler> gfx_sampler_cache::find_or_create(
    const gfx_sampler_desc& desc, const std::function<gfx_object_handle<gfx_sampler>()>& make)
{
    if (gfx_object_handle<gfx_sampler> cached = find(desc))
        return cached;
    gfx_object_handle<gfx_sampler> made = make();
    if (!made)
        return {};
    // If another thread inserted first, the surplus sampler loses the reference held by made on
    // return.
    return insert(made.get());
}

size_t gfx_sampler_cache::size()
{
    std::lock_guard guard(m_lock);
    return m_samplers.size();
}

void gfx_sampler_cache::clear()
{
    // Declared outside the locked block so that the old handles are destroyed after the guard is
    // gone.
    map_type dropped;
    {
        std::lock_guard guard(m_lock);
        dropped.swap(m_samplers);
    }
}
