#pragma once
// Samplers: the sampler description, the device object made from it, and the device-wide cache through which
// equal descriptions share one sampler (textures and framebuffer attachments ask for theirs at construction).
//
// The description is a plain value (any thread). The cache is shared by every drawing thread under its spin lock;
// nothing is created, released or logged while the lock is held.

#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_spin_lock.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

enum gfx_sampler_filter : uint32_t {
    gfx_filter_nearest = 0,
    gfx_filter_linear = 1,
    gfx_filter_linear_mip_linear = 2, // minification only: linear between mip levels too; as magnification, linear
};

enum gfx_sampler_wrap : uint32_t {
    gfx_wrap_clamp = 0, // to the edge
    gfx_wrap_repeat = 1,
    gfx_wrap_mirrored_repeat = 2,
};

enum gfx_sampler_compare : uint32_t {
    gfx_compare_none = 0,
    gfx_compare_greater_equal = 1, // depth comparison; any other value acts as none
};

// The border colour is opaque white and the level-of-detail bias 0 for every sampler. A minification or wrap
// value outside 0 to 2 is fatal in the back end.
struct gfx_sampler_desc {
    uint32_t min_filter = gfx_filter_nearest;
    uint32_t mag_filter = gfx_filter_nearest;
    uint32_t wrap_s = gfx_wrap_clamp;
    uint32_t wrap_t = gfx_wrap_clamp;
    uint32_t wrap_r = gfx_wrap_clamp;
    uint32_t comparison = gfx_compare_none;
    float max_anisotropy = 1.0f; // anisotropic filtering is on above 1.0
    float min_lod = -1000.0f;
    float max_lod = 1000.0f;

    // All nine fields, the floating-point ones by value.
    friend bool operator==(const gfx_sampler_desc&, const gfx_sampler_desc&) = default;
};

// Covers the filters, the wrap modes and the anisotropy (-0.0 hashes as 0.0): descriptions that differ only in
// the comparison or the level-of-detail range share a bucket and are told apart by equality.
struct gfx_sampler_desc_hash {
    size_t operator()(const gfx_sampler_desc& desc) const;
};

// A sampler of the device. The back end derives its own with the native handle.
class gfx_sampler : public gfx_resource {
public:
    gfx_sampler(gfx_logical_device* device, const gfx_sampler_desc& desc);

    const gfx_sampler_desc& desc() const { return m_desc; }

private:
    gfx_sampler_desc m_desc;
};

// One per device: equal descriptions map to one sampler, which the cache keeps alive for as long as it lives.
class gfx_sampler_cache {
public:
    gfx_sampler_cache() = default;
    gfx_sampler_cache(const gfx_sampler_cache&) = delete;
    gfx_sampler_cache& operator=(const gfx_sampler_cache&) = delete;

    // A new reference to the sampler of an equal description, or an empty handle.
    [[nodiscard]] gfx_object_handle<gfx_sampler> find(const gfx_sampler_desc& desc);
    // Adds the sampler under its own description and keeps a reference. When an equal description is already
    // present the existing entry stays; either way the answer is a new reference to the sampler now cached, so
    // a caller that lost a race hands out the winner's sampler, not a second one.
    gfx_object_handle<gfx_sampler> insert(gfx_sampler* sampler);
    // The sampler of the description: the cached one, else one made by make (called without the lock held) and
    // inserted. An empty answer from make is passed on and nothing is cached.
    gfx_object_handle<gfx_sampler> find_or_create(
        const gfx_sampler_desc& desc, const std::function<gfx_object_handle<gfx_sampler>()>& make);

    size_t size();
    // Drops every cached reference (the device's teardown); done outside the lock.
    void clear();

private:
    using map_type = std::unordered_map<gfx_sampler_desc, gfx_object_handle<gfx_sampler>, gfx_sampler_desc_hash>;

    gfx_spin_lock m_lock; // guards m_samplers
    map_type m_samplers;
};
