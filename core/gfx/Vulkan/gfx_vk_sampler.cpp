/*
 * Translates a sampler description into Vulkan creation info and makes the VkSampler from it,
 * fetching the descriptor bytes once at construction where descriptor buffers are in use. The
 * translation looks at the description alone, so the constructor fits the anisotropy to the device
 * before it creates anything. Callers normally come in through the find-or-create function, which
 * constructs a sampler only when the device's cache asks for one.
 */
#include "core/gfx/Vulkan/gfx_vk_sampler.h"

#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/gfx_fatal.h"

#include <algorithm>

namespace {

VkFilter sampler_filter(uint32_t mode)
{
    switch (mode) {
    case gfx_filter_nearest:
        return VK_FILTER_NEAREST;
    case gfx_filter_linear:
    case gfx_filter_linear_mip_linear:
        return VK_FILTER_LINEAR;
    default:
        GFX_ABORT("Unknown mip mode");
    }
}

VkSamplerAddressMode sampler_address_mode(uint32_t mode)
{
    switch (mode) {
    case gfx_wrap_clamp:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case gfx_wrap_repeat:
        return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case gfx_wrap_mirrored_repeat:
        return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    default:
        GFX_ABORT("Unknown sampler edge");
    }
}

} // namespace

VkSamplerCreateInfo gfx_vk_make_sampler_create_info(const gfx_sampler_desc& desc)
{
    VkSamplerCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = sampler_filter(desc.mag_filter);
    info.minFilter = sampler_filter(desc.min_filter);
    // The mip mode follows from the minification filter alone: gfx_filter_linear filters linearly
    // within a level but picks the nearest level, while gfx_filter_linear_mip_linear also blends
    // between levels.
    info.mipmapMode = desc.min_filter == gfx_filter_linear_mip_linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                                      : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = sampler_address_mode(desc.wrap_s);
    info.addressModeV = sampler_address_mode(desc.wrap_t);
    info.addressModeW = sampler_address_mode(desc.wrap_r);
    info.mipLodBias = 0.0f;
    info.maxAnisotropy = desc.max_anisotropy;
    // A wish of 1 leaves anisotropy off and a wish of 4 turns it on. Vulkan ignores maxAnisotropy
    // while the feature is off, so the value is copied either way.
    info.anisotropyEnable = desc.max_anisotropy > 1.0f ? VK_TRUE : VK_FALSE;
    // Only mode 1 compares; other non-zero modes name the operation without turning comparison on.
    info.compareEnable = desc.comparison == gfx_compare_greater_equal ? VK_TRUE : VK_FALSE;
    info.compareOp = desc.comparison != gfx_compare_none ? VK_COMPARE_OP_GREATER_OR_EQUAL : VK_COMPARE_OP_NEVER;
    info.minLod = desc.min_lod;
    info.maxLod = desc.max_lod;
    info.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    info.unnormalizedCoordinates = VK_FALSE;
    return info;
}

gfx_vk_sampler::gfx_vk_sampler(gfx_vk_logical_device* device, const gfx_sampler_desc& desc)
    : gfx_sampler(device, desc)
    , m_vk_device(device->get_device())
{
    // With a wish of 16, a device limit of 8 gives 8 and a limit of 16 keeps 16.
    VkSamplerCreateInfo info = gfx_vk_make_sampler_create_info(desc);
    // A device without anisotropic filtering must not be asked for it (the wish is then ignored), and one with it
    // not beyond its limit.
    if (!device->enabled_features().samplerAnisotropy)
        info.anisotropyEnable = VK_FALSE;
    else if (info.anisotropyEnable)
        info.maxAnisotropy
            = std::min(info.maxAnisotropy, device->vk_physical_device()->properties().limits.maxSamplerAnisotropy);
    GFX_VK_CHECK(vkCreateSampler(device->get_device(), &info, g_vk_allocation_callbacks, &m_sampler));

    // The entry point is a function pointer that stays null when the extension is not loaded, so
    // it is tested before the call. Otherwise the descriptor stays null with size 0.
    if (device->use_descriptor_buffers() && vkGetDescriptorEXT) {
        m_descriptor_size = device->vk_physical_device()->descriptor_buffer_properties().samplerDescriptorSize;
        m_descriptor = std::make_unique<uint8_t[]>(m_descriptor_size);
        VkDescriptorGetInfoEXT get_info {};
        get_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_GET_INFO_EXT;
        get_info.type = VK_DESCRIPTOR_TYPE_SAMPLER;
        // The driver reads the handle through this pointer, so the sampler must have been created
        // first.
        get_info.data.pSampler = &m_sampler;
        vkGetDescriptorEXT(device->get_device(), &get_info, m_descriptor_size, m_descriptor.get());
    }
}

// Vulkan wants the same allocation callbacks here as at creation.
gfx_vk_sampler::~gfx_vk_sampler()
{
    if (m_sampler != VK_NULL_HANDLE)
        vkDestroySampler(m_vk_device, m_sampler, g_vk_allocation_callbacks);
}

gfx_object_handle<gfx_sampler> gfx_vk_find_or_create_sampler(
    gfx_vk_logical_device* device, const gfx_sampler_desc& desc)
{
    return device->sampler_cache().find_or_create(
        desc, [device, &desc] { return gfx_object_handle<gfx_sampler>(new gfx_vk_sampler(device, desc)); });
}

VkSampler gfx_vk_sampler_handle(const gfx_sampler* sampler)
{
    // Every sampler of this device was made by this back end.
    return sampler ? static_cast<const gfx_vk_sampler*>(sampler)->get_sampler() : VK_NULL_HANDLE;
}
