#pragma once
// The recording back end's descriptor objects and samplers (its render passes are the device-neutral class): a template
// that keeps, per set, the bytes of the data block it last wrote and counts its writes, and the device-wide sampler
// cache with samplers that count their creations. Test support only.

#include "core/gfx/gfx_descriptor_set.h"
#include "core/gfx/gfx_sampler.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

class gfx_recording_update_template final : public gfx_descriptor_set_update_template {
public:
    using gfx_descriptor_set_update_template::gfx_descriptor_set_update_template;

    // True when the set's last write through this template came from data with the same bytes in every selected
    // binding's range.
    bool matches(gfx_descriptor_set& set, const void* data) override;
    void update(gfx_descriptor_set& set, const void* data) override;

    // The bytes one write takes from a data block: each selected binding's elements at its data offset.
    std::vector<uint8_t> snapshot(const void* data) const;

    std::atomic<int> m_writes { 0 };
    // The binding numbers of the last write, in writing order.
    std::vector<uint32_t> m_last_written_bindings;

private:
    std::mutex m_lock;
    std::map<const gfx_descriptor_set*, std::vector<uint8_t>> m_contents; // guarded by m_lock
};

// Creates through the cache as the back end does; counts the samplers actually made.
gfx_object_handle<gfx_sampler> gfx_recording_create_sampler(
    gfx_logical_device* device, gfx_sampler_cache& cache, const gfx_sampler_desc& desc, std::atomic<int>& created);
