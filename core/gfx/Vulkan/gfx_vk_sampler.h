#pragma once
// gfx_vk_sampler: one VkSampler made from a sampler description, and, on a device that binds resources through
// descriptor buffers, the sampler's descriptor bytes for those buffers.
//
// Samplers are shared: the device keeps a gfx_sampler_cache keyed by description, and the sampler factory and
// texture construction look a description up there first (gfx_vk_find_or_create_sampler) and make a new sampler
// only on a miss. A sampler is destroyed at once when its last reference goes, without deferral: every sampler
// the device hands out is in the cache, whose reference lasts until the device's teardown (after waiting for
// idle), so no sampler dies while the GPU may still use it.
//
// Threads: made and destroyed on the caller's thread; the cache has its own lock.

#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_sampler.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <volk.h>

class gfx_vk_logical_device;

// The creation info of a description (no pNext). A filter mode outside 0 to 2 is fatal ("Unknown mip mode"), an
// address mode outside 0 to 2 too ("Unknown sampler edge"). Pure: any thread.
[[nodiscard]] VkSamplerCreateInfo gfx_vk_make_sampler_create_info(const gfx_sampler_desc& desc);

class gfx_vk_sampler final : public gfx_sampler {
public:
    // Creates the sampler (failure is fatal) and, when the device uses descriptor buffers, its descriptor bytes.
    gfx_vk_sampler(gfx_vk_logical_device* device, const gfx_sampler_desc& desc);
    // Destroys the sampler at once (no deferral: see the header comment).
    ~gfx_vk_sampler() override;

    VkSampler get_sampler() const { return m_sampler; }
    // The descriptor bytes for descriptor buffers, null when the device does not use them.
    const uint8_t* descriptor() const { return m_descriptor.get(); }
    size_t descriptor_size() const { return m_descriptor_size; }

private:
    VkDevice m_vk_device = VK_NULL_HANDLE;
    VkSampler m_sampler = VK_NULL_HANDLE;
    std::unique_ptr<uint8_t[]> m_descriptor;
    size_t m_descriptor_size = 0;
};

// The device's shared sampler of a description: the cached one, else a new gfx_vk_sampler inserted into the
// cache. Any drawing thread.
[[nodiscard]] gfx_object_handle<gfx_sampler> gfx_vk_find_or_create_sampler(
    gfx_vk_logical_device* device, const gfx_sampler_desc& desc);

// The VkSampler of a sampler this back end made; VK_NULL_HANDLE for null.
[[nodiscard]] VkSampler gfx_vk_sampler_handle(const gfx_sampler* sampler);
