// Textures, texture views and samplers: the sampler's creation info, the ring choice of dynamic textures and the
// staging layout without a device; on the test device, uploads (immediate and deferred, mip levels, layers) read
// back to the byte, what a compute shader sees through views and samplers (swizzles, alpha8), the re-commit of a
// static texture, the ring of a dynamic one while the GPU holds an image, and storage without contents.
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_resource_pool.h"
#include "core/gfx/Vulkan/gfx_vk_sampler.h"
#include "core/gfx/Vulkan/gfx_vk_texture.h"
#include "core/gfx/Vulkan/gfx_vk_transfer_coordinator.h"
#include "core/gfx/Vulkan/gfx_vk_transfer_encoder.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_format.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_sampler.h"
#include "core/gfx/gfx_texture.h"
#include "core/gfx/gfx_transfer.h"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sampler creation info.

TEST(gfx_vk_sampler_rules, creation_info_follows_the_description)
{
    // One row of the table: the description handed to the function, then the Vulkan values
    // expected of it. The table writes filters and wraps as raw numbers, so the rows also pin down
    // the numbering: wrap 0 clamps to the edge, 1 repeats, 2 mirrors.
    struct sampler_case {
        const char* name;
        gfx_sampler_desc desc;
        VkFilter min_filter;
        VkFilter mag_filter;
        VkSamplerMipmapMode mip_mode;
        VkSamplerAddressMode u;
        VkSamplerAddressMode v;
        VkSamplerAddressMode w;
        VkBool32 anisotropy;
        VkBool32 compare;
        VkCompareOp compare_op;
    };
    // Builds a description from positional numbers, in the order min filter, mag filter, wrap s,
    // t, r, comparison, anisotropy. The lod limits keep their defaults here; the loop below sets
    // them for every row.
    const auto desc
        = [](uint32_t min, uint32_t mag, uint32_t s, uint32_t t, uint32_t r, uint32_t comparison, float anisotropy) {
              gfx_sampler_desc made;
              made.min_filter = min;
              made.mag_filter = mag;
              made.wrap_s = s;
              made.wrap_t = t;
              made.wrap_r = r;
              made.comparison = comparison;
              made.max_anisotropy = anisotropy;
              return made;
          };
    constexpr auto clamp = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    constexpr auto repeat = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    constexpr auto mirror = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    // Rows that set the wraps give the axes different values, so a mix-up of axes shows. For
    // example desc(1, 1, 1, 2, 0, ...) wraps s, t, r as 1, 2, 0 and must come out as u repeat, v
    // mirrored, w clamp. Anisotropy 1.0 has to leave anisotropic filtering off, while 1.5 turns it
    // on.
    const sampler_case cases[] = {
        { "nearest everything", desc(0, 0, 0, 0, 0, 0, 1.0f), VK_FILTER_NEAREST, VK_FILTER_NEAREST,
            VK_SAMPLER_MIPMAP_MODE_NEAREST, clamp, clamp, clamp, VK_FALSE, VK_FALSE, VK_COMPARE_OP_NEVER },
        { "mode 1 filters linearly between texels, not between levels", desc(1, 1, 1, 2, 0, 0, 1.0f), VK_FILTER_LINEAR,
            VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, repeat, mirror, clamp, VK_FALSE, VK_FALSE,
            VK_COMPARE_OP_NEVER },
        { "mode 2 is trilinear; as magnification it is linear", desc(2, 2, 2, 1, 1, 0, 1.0f), VK_FILTER_LINEAR,
            VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, mirror, repeat, repeat, VK_FALSE, VK_FALSE,
            VK_COMPARE_OP_NEVER },
        { "anisotropy 1.5 turns anisotropic filtering on", desc(1, 0, 0, 0, 0, 0, 1.5f), VK_FILTER_LINEAR,
            VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, clamp, clamp, clamp, VK_TRUE, VK_FALSE,
            VK_COMPARE_OP_NEVER },
        { "compare mode 1 compares greater or equal", desc(0, 0, 0, 0, 0, 1, 1.0f), VK_FILTER_NEAREST,
            VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, clamp, clamp, clamp, VK_FALSE, VK_TRUE,
            VK_COMPARE_OP_GREATER_OR_EQUAL },
        { "compare mode 2 names the operation but leaves comparison off", desc(0, 0, 0, 0, 0, 2, 1.0f),
            VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, clamp, clamp, clamp, VK_FALSE,
            VK_FALSE, VK_COMPARE_OP_GREATER_OR_EQUAL },
    };
    for (const sampler_case& c : cases) {
        SCOPED_TRACE(c.name);
        gfx_sampler_desc described = c.desc;
        // Both lod limits are exact binary fractions, so the float comparisons below can use plain
        // equality without a tolerance.
        described.min_lod = 0.25f;
        described.max_lod = 7.5f;
        const VkSamplerCreateInfo info = gfx_vk_make_sampler_create_info(described);
        EXPECT_EQ(info.minFilter, c.min_filter);
        EXPECT_EQ(info.magFilter, c.mag_filter);
        EXPECT_EQ(info.mipmapMode, c.mip_mode);
        EXPECT_EQ(info.addressModeU, c.u);
        EXPECT_EQ(info.addressModeV, c.v);
        EXPECT_EQ(info.addressModeW, c.w);
        EXPECT_EQ(info.anisotropyEnable, c.anisotropy);
        // The anisotropy value passes through even in the rows where anisotropic filtering stays
        // disabled.
        EXPECT_EQ(info.maxAnisotropy, described.max_anisotropy);
        EXPECT_EQ(info.compareEnable, c.compare);
        // The operation is checked apart from the enable flag, because comparison 2 sets
        // greater-or-equal while leaving compareEnable false.
        EXPECT_EQ(info.compareOp, c.compare_op);
        EXPECT_EQ(info.minLod, 0.25f);
        EXPECT_EQ(info.maxLod, 7.5f);
        EXPECT_EQ(info.mipLodBias, 0.0f);
        // No address mode selects the border, which is opaque white anyway.
        EXPECT_EQ(info.borderColor, VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE);
        EXPECT_EQ(info.unnormalizedCoordinates, VK_FALSE);
    }
}

// Known filter and wrap numbers run from 0 to 2, so 3 is the first value outside. EXPECT_DEATH
// runs its statement in a child process and matches the child's error output, which lets one test
// check three fatal calls in a row.
TEST(gfx_vk_sampler_rules, modes_outside_the_three_known_are_fatal)
{
    gfx_sampler_desc bad_min;
    bad_min.min_filter = 3;
    EXPECT_DEATH((void)gfx_vk_make_sampler_create_info(bad_min), "Unknown mip mode");
    gfx_sampler_desc bad_mag;
    // The magnification filter is checked on its own, with the minification filter left at its
    // default. Both filters report the same message.
    bad_mag.mag_filter = 7;
    EXPECT_DEATH((void)gfx_vk_make_sampler_create_info(bad_mag), "Unknown mip mode");
    gfx_sampler_desc bad_wrap;
    // Only the r axis is out of range here, so the check has to cover the third axis as well as
    // the first two.
    bad_wrap.wrap_r = 3;
    EXPECT_DEATH((void)gfx_vk_make_sampler_create_info(bad_wrap), "Unknown sampler edge");
}

// The ring of dynamic textures and the staging layout.

TEST(gfx_vk_texture_rules, ring_choice_never_takes_an_image_the_gpu_may_read)
{
    // A ring as plain data. Each slot pairs the generation of the last work that may read the
    // image with a flag for an upload still under way; committed is the generation the GPU has
    // finished. The wanted result is a slot index, or -1 when no image may be taken.
    struct ring_case {
        const char* name;
        std::vector<gfx_vk_ring_slot> slots;
        uint32_t current;
        uint64_t committed;
        int32_t want;
    };
    // An image is free when its stamp is at most the committed generation, it has no upload under
    // way and it is not the current one. With current 0, committed 10 and stamps 5, 12, 3, slot 1
    // is skipped because 12 > 10 and slot 2 is chosen. With current 2 of three slots the walk
    // wraps round to slot 0.
    const ring_case cases[] = {
        { "a lone current image is never chosen, however idle the GPU", { { 0, false } }, 0, 100, -1 },
        { "idle GPU: the image after the current one", { { 5, false }, { 9, false }, { 3, false } }, 0, 100, 1 },
        { "the walk starts at the current image and wraps", { { 5, false }, { 9, false }, { 3, false } }, 2, 100, 0 },
        { "an image read by unretired work is skipped", { { 5, false }, { 12, false }, { 3, false } }, 0, 10, 2 },
        { "a stamp equal to the committed generation is free", { { 1, false }, { 10, false } }, 0, 10, 1 },
        { "an image still being uploaded is skipped", { { 0, false }, { 0, true }, { 0, false } }, 0, 10, 2 },
        { "every other image in use: none", { { 0, false }, { 11, false }, { 0, true } }, 0, 10, -1 },
    };
    for (const ring_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The choice works on a bare array, a count and two numbers, so these rules can be checked
        // without a device or a texture.
        EXPECT_EQ(gfx_vk_select_ring_image(c.slots.data(), uint32_t(c.slots.size()), c.current, c.committed), c.want);
    }
}

TEST(gfx_vk_texture_rules, staging_offsets_follow_layers_and_padded_levels)
{
    using F = gfx_render_surface_format;
    // A full chain for 8 x 8 has four levels: 8, 4, 2 and 1 texels on a side. At four bytes a
    // texel they take 256, 64, 16 and 4 bytes.
    gfx_texture_desc desc;
    desc.width = 8;
    desc.height = 8;
    desc.mipmapped = true;
    const gfx_format_info& rgba8 = gfx_require_format_info(gfx_format_table(), F::rgba8);
    const uint64_t layer_size = rgba8.image_size(8, 8, 1, 4, 1); // 256 + 64 + 16 + 4
    ASSERT_EQ(layer_size, 340u);
    // An offset is the layer index times the layer size, plus the sizes of the levels before the
    // wanted one. Level 3 of layer 0 therefore starts at 256 + 64 + 16 = 336.
    EXPECT_EQ(gfx_vk_texture_staging_offset(rgba8, desc, 0, 0, layer_size), 0u);
    EXPECT_EQ(gfx_vk_texture_staging_offset(rgba8, desc, 0, 1, layer_size), 256u);
    EXPECT_EQ(gfx_vk_texture_staging_offset(rgba8, desc, 0, 3, layer_size), 336u);
    // Layer 2 begins after two whole layers, at 680, and its level 2 lies another 256 + 64 = 320
    // bytes further, at 1000.
    EXPECT_EQ(gfx_vk_texture_staging_offset(rgba8, desc, 2, 2, layer_size), 2 * 340u + 320u);

    // Three-byte texels pad each level to a multiple of 12: level 0 of 5 x 5 rgb8 takes 75 bytes, padded to 84.
    desc.width = 5;
    desc.height = 5;
    const gfx_format_info& rgb8 = gfx_require_format_info(gfx_format_table(), F::rgb8);
    // The layer size of 1000 is arbitrary: for layer 0 it is multiplied by zero, so only the
    // padded size of level 0 counts.
    EXPECT_EQ(gfx_vk_texture_staging_offset(rgb8, desc, 0, 1, 1000), 84u);
    // Block formats count whole blocks: 5 x 5 of bc3 is 2 x 2 blocks of 16 bytes.
    const gfx_format_info& bc3 = gfx_require_format_info(gfx_format_table(), F::rgba_bc3);
    // Five texels need two blocks of four in each direction, so level 0 takes 2 * 2 * 16 = 64
    // bytes, and level 1 starts right behind it.
    EXPECT_EQ(gfx_vk_texture_staging_offset(bc3, desc, 0, 1, 1000), 64u);
}

TEST(gfx_vk_texture_rules, views_read_alpha8_as_alpha_whatever_their_swizzle)
{
    using F = gfx_render_surface_format;
    // A swizzle packs one byte per component, with red in the lowest byte and alpha in the
    // highest. The four bytes here are all different and none is zero, so a swizzle that leaked
    // into the alpha8 mapping would show.
    const VkComponentMapping alpha = gfx_vk_texture_view_components(F::alpha8, 0x01020304u);
    EXPECT_EQ(alpha.r, VK_COMPONENT_SWIZZLE_ZERO);
    EXPECT_EQ(alpha.g, VK_COMPONENT_SWIZZLE_ZERO);
    EXPECT_EQ(alpha.b, VK_COMPONENT_SWIZZLE_ZERO);
    EXPECT_EQ(alpha.a, VK_COMPONENT_SWIZZLE_R);
    // Any other format takes the swizzle as it is: r from b, g identity, b from r, a one.
    const VkComponentMapping swizzled = gfx_vk_texture_view_components(F::rgba8, 0x01030005u);
    // Read from the lowest byte up, 0x01030005 holds 5, 0, 3 and 1: 5 selects blue, 0 leaves the
    // component as it is, 3 selects red and 1 gives the constant one.
    EXPECT_EQ(swizzled.r, VK_COMPONENT_SWIZZLE_B);
    EXPECT_EQ(swizzled.g, VK_COMPONENT_SWIZZLE_IDENTITY);
    EXPECT_EQ(swizzled.b, VK_COMPONENT_SWIZZLE_R);
    EXPECT_EQ(swizzled.a, VK_COMPONENT_SWIZZLE_ONE);
}

// On the test device.

// The byte a test writes at index i of level `level` of layer `layer` (and generation `round`, for re-commits).
uint8_t texture_test_byte(uint32_t layer, uint32_t level, uint32_t i, uint32_t round = 0)
{
    // The sum is cut to eight bits. Since 7 is odd, the values within a level repeat only after
    // 256 bytes, and two rounds fewer than 256 apart differ at every index, so stale contents
    // cannot pass for new ones. Byte 0 of layer 1, level 1 in round 0 is 97 + 31 + 3 = 131.
    return uint8_t(layer * 97 + level * 31 + i * 7 + round * 13 + 3);
}

// The expected contents of one tightly packed level. The upload helper and the comparison helper
// both build their data here, so they agree on every byte without the test having to keep the
// uploaded data.
std::vector<uint8_t> texture_test_pattern(size_t bytes, uint32_t layer, uint32_t level, uint32_t round = 0)
{
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i)
        data[i] = texture_test_byte(layer, level, uint32_t(i), round);
    return data;
}

// A compute pipeline that copies level 0 of a 2D view, as shaders see it, into a host-visible buffer of vec4s.
class texture_test_fetcher {
public:
    // Builds everything that does not depend on the image being read; the output buffer is made
    // anew by each fetch. The checks are EXPECT_* because the ASSERT_* macros contain a return
    // statement that a constructor cannot have. The device is borrowed and has to outlive this
    // object.
    explicit texture_test_fetcher(gfx_vk_logical_device* device)
        : m_device(device)
        , m_vk(device->get_device())
    {
        // The macro holds the path of the compiled shader. Binary mode keeps the bytes unchanged,
        // and an empty result, as from a file that did not open, fails the check with the path in
        // the message.
        std::ifstream file(GFX_VK_TEXTURE_FETCH_SPV, std::ios::binary);
        const std::vector<char> code((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(code.empty()) << GFX_VK_TEXTURE_FETCH_SPV;
        VkShaderModuleCreateInfo module_info {};
        module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        // codeSize counts bytes, although pCode points to 32-bit words.
        module_info.codeSize = code.size();
        module_info.pCode = reinterpret_cast<const uint32_t*>(code.data());
        EXPECT_EQ(vkCreateShaderModule(m_vk, &module_info, nullptr, &m_module), VK_SUCCESS);

        // The binding numbers are a contract with the shader and with the descriptor writes in
        // fetch: 0 is the image with its sampler, 1 the buffer that receives the values.
        const VkDescriptorSetLayoutBinding bindings[] = {
            { 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr },
            { 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr },
        };
        VkDescriptorSetLayoutCreateInfo layout_info {};
        layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        layout_info.bindingCount = 2;
        layout_info.pBindings = bindings;
        EXPECT_EQ(vkCreateDescriptorSetLayout(m_vk, &layout_info, nullptr, &m_set_layout), VK_SUCCESS);
        // One 32-bit integer, which fetch fills with the width of a row. The range has to match
        // the stage, offset and size used in vkCmdPushConstants.
        const VkPushConstantRange push { VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(int32_t) };
        VkPipelineLayoutCreateInfo pipeline_layout_info {};
        pipeline_layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pipeline_layout_info.setLayoutCount = 1;
        pipeline_layout_info.pSetLayouts = &m_set_layout;
        pipeline_layout_info.pushConstantRangeCount = 1;
        pipeline_layout_info.pPushConstantRanges = &push;
        EXPECT_EQ(vkCreatePipelineLayout(m_vk, &pipeline_layout_info, nullptr, &m_pipeline_layout), VK_SUCCESS);
        VkComputePipelineCreateInfo pipeline_info {};
        pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        pipeline_info.stage = { VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
            VK_SHADER_STAGE_COMPUTE_BIT, m_module, "main", nullptr };
        pipeline_info.layout = m_pipeline_layout;
        EXPECT_EQ(vkCreateComputePipelines(m_vk, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &m_pipeline), VK_SUCCESS);

        // Room for exactly one set with one descriptor of each type. A second allocation from this
        // pool would exceed its limits, so the single set is rewritten by every fetch.
        const VkDescriptorPoolSize sizes[]
            = { { VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1 }, { VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1 } };
        VkDescriptorPoolCreateInfo pool_info {};
        pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        pool_info.maxSets = 1;
        pool_info.poolSizeCount = 2;
        pool_info.pPoolSizes = sizes;
        EXPECT_EQ(vkCreateDescriptorPool(m_vk, &pool_info, nullptr, &m_pool), VK_SUCCESS);
        VkDescriptorSetAllocateInfo set_info {};
        set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        set_info.descriptorPool = m_pool;
        set_info.descriptorSetCount = 1;
        set_info.pSetLayouts = &m_set_layout;
        EXPECT_EQ(vkAllocateDescriptorSets(m_vk, &set_info, &m_set), VK_SUCCESS);
    }

    // Each fetch waits for its command buffer before it returns, so the GPU should have finished
    // with these objects by now. The descriptor set needs no call of its own, since it goes with
    // its pool.
    ~texture_test_fetcher()
    {
        release_output();
        vkDestroyDescriptorPool(m_vk, m_pool, nullptr);
        vkDestroyPipeline(m_vk, m_pipeline, nullptr);
        vkDestroyPipelineLayout(m_vk, m_pipeline_layout, nullptr);
        vkDestroyDescriptorSetLayout(m_vk, m_set_layout, nullptr);
        vkDestroyShaderModule(m_vk, m_module, nullptr);
    }

    // What a shader reads from each texel of the bindable's view (its level 0) through its sampler, row by row.
    std::vector<float> fetch(gfx_bindable_image* image, uint32_t width, uint32_t height)
    {
        // Four floats per texel, whatever the format of the image: a 4 x 4 view needs 4 * 4 * 4 *
        // 4 = 256 bytes. The widening to 64 bits comes first, so the product is not computed in 32
        // bits.
        make_output(uint64_t(width) * height * 4 * sizeof(float));
        // The handles and the layout are read from the bindable at this moment, so the shader sees
        // the image shown when fetch is called. A later commit that switches the texture to
        // another image does not change this fetch.
        const VkDescriptorImageInfo image_info { gfx_vk_sampler_handle(image->m_sampler.get()),
            reinterpret_cast<VkImageView>(image->m_view_handle), static_cast<VkImageLayout>(image->m_layout) };
        const VkDescriptorBufferInfo buffer_info { m_output, 0, VK_WHOLE_SIZE };
        VkWriteDescriptorSet writes[2] = {};
        writes[0] = { VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, m_set, 0, 0, 1,
            VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &image_info, nullptr, nullptr };
        writes[1] = { VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, m_set, 1, 0, 1,
            VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, nullptr, &buffer_info, nullptr };
        // The set is updated before it is bound. Updating it after binding would invalidate the
        // command buffer, as the layout does not ask for update-after-bind, and updating it while
        // the GPU still reads it is ruled out by the wait at the end of the previous fetch.
        vkUpdateDescriptorSets(m_vk, 2, writes, 0, nullptr);

        // This handle owns the command buffer for the rest of the function; the cast pointer below
        // is only a borrowed view of it.
        gfx_object_handle<gfx_command_buffer> made = m_device->create_command_buffer(gfx_work_graphics, "fetch");
        auto* buffer = static_cast<gfx_vk_command_buffer*>(made.get());
        buffer->begin();
        VkCommandBuffer commands = buffer->vk_command_buffer();
        vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, m_pipeline);
        vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, m_pipeline_layout, 0, 1, &m_set, 0, nullptr);
        const int32_t row = int32_t(width);
        vkCmdPushConstants(commands, m_pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(row), &row);
        // One workgroup for each texel of the requested size, so a 4 x 2 read dispatches 8 groups.
        vkCmdDispatch(commands, width, height, 1);
        // Makes the shader's writes visible to the host. Waiting for completion does not do this
        // by itself, and coherent memory only removes the need for explicit flush and invalidate
        // calls, not for this dependency.
        buffer->add_memory_barrier(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
            VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
        buffer->flush_barriers();
        buffer->end();
        buffer->submit();
        // The mapped memory may be read only after the command buffer has completed. The wait also
        // allows the next fetch to destroy this output buffer and to rewrite the descriptor set.
        gfx_vk_wait_for_gpu(
            m_device, "texture fetch", [buffer] { return buffer->get_state() >= gfx_run_completed; }, __FILE__,
            __LINE__);
        const auto* values = static_cast<const float*>(m_mapped);
        // The values are copied out because the next fetch, or the destructor, frees the memory
        // behind the mapping.
        return std::vector<float>(values, values + size_t(width) * height * 4);
    }

private:
    // Replaces the output buffer with one of the given size, mapped for as long as it lives. The
    // function returns void because the ASSERT_* macros need that.
    void make_output(uint64_t size)
    {
        release_output();
        VkBufferCreateInfo info {};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        ASSERT_EQ(vkCreateBuffer(m_vk, &info, nullptr, &m_output), VK_SUCCESS);
        VkMemoryRequirements requirements {};
        vkGetBufferMemoryRequirements(m_vk, m_output, &requirements);
        const VkPhysicalDeviceMemoryProperties& properties = m_device->memory_properties();
        const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        uint32_t type = UINT32_MAX;
        // Takes the first memory type that the buffer accepts and that has both wanted properties.
        // Bit i of memoryTypeBits stands for type i: a mask of binary 1010 leaves types 1 and 3 as
        // candidates. UINT32_MAX means none found yet, and the loop stops once it is replaced.
        for (uint32_t i = 0; i < properties.memoryTypeCount && type == UINT32_MAX; ++i) {
            if ((requirements.memoryTypeBits & (1u << i))
                && (properties.memoryTypes[i].propertyFlags & wanted) == wanted)
                type = i;
        }
        ASSERT_NE(type, UINT32_MAX);
        VkMemoryAllocateInfo allocate {};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        // The required size can be larger than the size asked for, so the allocation uses the
        // requirement. Binding at offset 0 meets any alignment.
        allocate.allocationSize = requirements.size;
        allocate.memoryTypeIndex = type;
        ASSERT_EQ(vkAllocateMemory(m_vk, &allocate, nullptr, &m_memory), VK_SUCCESS);
        ASSERT_EQ(vkBindBufferMemory(m_vk, m_output, m_memory, 0), VK_SUCCESS);
        ASSERT_EQ(vkMapMemory(m_vk, m_memory, 0, VK_WHOLE_SIZE, 0, &m_mapped), VK_SUCCESS);
    }

    // Works with nothing allocated, as on the first fetch, and may be called repeatedly because it
    // clears the handles it has released. Freeing the memory also ends its mapping, so there is no
    // separate unmap.
    void release_output()
    {
        if (m_output != VK_NULL_HANDLE)
            vkDestroyBuffer(m_vk, m_output, nullptr);
        if (m_memory != VK_NULL_HANDLE)
            vkFreeMemory(m_vk, m_memory, nullptr);
        // Cleared so that a later call, from make_output or from the destructor, does not release
        // the same objects twice.
        m_output = VK_NULL_HANDLE;
        m_memory = VK_NULL_HANDLE;
        m_mapped = nullptr;
    }

    // Borrowed: the device belongs to the test program and is shared by its GPU tests.
    gfx_vk_logical_device* m_device = nullptr;
    VkDevice m_vk = VK_NULL_HANDLE;
    VkShaderModule m_module = VK_NULL_HANDLE;
    VkDescriptorSetLayout m_set_layout = VK_NULL_HANDLE;
    VkPipelineLayout m_pipeline_layout = VK_NULL_HANDLE;
    VkPipeline m_pipeline = VK_NULL_HANDLE;
    VkDescriptorPool m_pool = VK_NULL_HANDLE;
    // Allocated from m_pool and released together with it.
    VkDescriptorSet m_set = VK_NULL_HANDLE;
    VkBuffer m_output = VK_NULL_HANDLE;
    VkDeviceMemory m_memory = VK_NULL_HANDLE;
    // Points into m_memory and is valid only until release_output.
    void* m_mapped = nullptr;
};

// Fixture for the tests that need the device. The usual path is make_texture, then specify to
// commit a known pattern, wait_until_uploaded, and finally expect_pattern or a
// texture_test_fetcher to compare what arrived. The device is shared with other tests, so counts
// taken from it have to be compared with a value read earlier in the same test.
class texture_test : public gfx_vk_device_test {
protected:
    void TearDown() override
    {
        // GoogleTest calls TearDown even after a fatal failure in SetUp, in which case there is no
        // device. Otherwise the wait keeps GPU work of one test from running into the next.
        if (m_device)
            m_device->wait_idle();
    }

    gfx_vk_transfer_coordinator* coordinator() const
    {
        return static_cast<gfx_vk_transfer_coordinator*>(m_device->get_transfer_coordinator());
    }

    gfx_object_handle<gfx_vk_texture> make_texture(gfx_render_surface_format format, uint32_t width, uint32_t height,
        uint32_t usage, const char* name = "test texture", uint32_t layers = 1, bool mipmapped = false) const
    {
        gfx_texture_desc desc;
        // More than one layer makes an array texture; a single layer stays a plain 2D texture.
        desc.type = layers > 1 ? texture_2d_array : texture_2d;
        desc.format = format;
        desc.usage = usage;
        desc.width = width;
        desc.height = height;
        desc.layers = layers;
        desc.mipmapped = mipmapped;
        // Creation gives a texture without storage or contents; those come with the first specify
        // or with allocate_storage.
        gfx_object_handle<gfx_texture> made = m_device->create_texture(desc, gfx_sampler_desc {}, name, nullptr, true);
        EXPECT_TRUE(made);
        // Takes a reference of its own under the Vulkan type, so the texture survives when the
        // generic handle is released at the return.
        return gfx_object_handle<gfx_vk_texture>::retain(static_cast<gfx_vk_texture*>(made.get()));
    }

    // Stages every level of every layer with the test pattern of the round and commits.
    void specify(gfx_vk_texture* texture, bool immediate, uint32_t round = 0) const
    {
        const gfx_texture_desc& desc = texture->desc();
        const gfx_format_info& info = m_device->get_format_info(desc.format);
        // The flag picks the commit path: true goes through the root queue, false through the
        // transfer queue. It holds for all levels staged up to end_specify.
        texture->begin_specify(immediate);
        for (uint32_t layer = 0; layer < gfx_texture_image_layers(desc); ++layer) {
            for (uint32_t level = 0; level < texture->mip_level_count(); ++level) {
                // Halving stops at one texel per side. A 16 x 8 texture has levels of 16 x 8, 8 x
                // 4, 4 x 2, 2 x 1 and 1 x 1; without the lower bound, the height of the last would
                // be 8 >> 4 = 0.
                const uint32_t width = std::max(1u, desc.width >> level);
                const uint32_t height = std::max(1u, desc.height >> level);
                const std::vector<uint8_t> data
                    = texture_test_pattern(info.region_size(width, height), layer, level, round);
                // The vector is destroyed at the end of each iteration, so this pointer is good
                // only for the duration of the call.
                texture->specify_level(data.data(), layer, level, desc.format);
            }
        }
        texture->end_specify();
    }

    // Both conditions are needed. A texture that has completed once stays done during later
    // commits, and a dynamic one is done from the start, so is_done alone could answer before the
    // new copy has landed. The pending flag covers the newest commit.
    void wait_until_uploaded(gfx_vk_texture* texture) const
    {
        gfx_vk_wait_for_gpu(
            m_device, "texture upload", [texture] { return texture->is_done() && !texture->transfer_pending(); },
            __FILE__, __LINE__);
    }

    // The bytes of one level of one layer of the image the bindable shows, copied out on the root queue.
    std::vector<uint8_t> read_back(gfx_bindable_image* image, uint32_t layer, uint32_t level) const
    {
        const gfx_texture_desc& desc = image->desc();
        const uint32_t width = std::max(1u, desc.width >> level);
        const uint32_t height = std::max(1u, desc.height >> level);
        // The size of a tightly packed level in the texture's own format, the same measure that
        // specify and expect_pattern use, so the returned vectors can be compared directly.
        const uint64_t bytes = m_device->get_format_info(desc.format).region_size(width, height);
        gfx_object_handle<gfx_transfer_buffer> download
            = coordinator()->create_transfer_buffer(0, gfx_transfer_download, bytes, "texture test download");
        gfx_buffer_image_region region;
        region.level = level;
        region.layer = layer;
        region.width = width;
        region.height = height;
        // The callback captures by reference. The locals it uses stay alive until the wait below
        // has ended, so it does not matter whether it runs inside this call or at the flush.
        coordinator()->schedule(gfx_transfer_root_queue, [&](gfx_transfer_encoder& encoder) {
            encoder.copy_image_to_buffer(image, download->get_memory_ref(), std::span(&region, 1));
        });
        coordinator()->flush();
        gfx_vk_transfer_coordinator* transfers = coordinator();
        // Waits for the coordinator as a whole, not just for this copy, so other pending transfers
        // have to finish as well before the bytes are read.
        gfx_vk_wait_for_gpu(
            m_device, "texture read-back", [transfers] { return !transfers->has_pending_work(); }, __FILE__, __LINE__);
        const uint8_t* mapped = download->get_mapped_pointer(0);
        // Returns a copy, because the download buffer and its mapping are released when the
        // function ends.
        return std::vector<uint8_t>(mapped, mapped + bytes);
    }

    // Reads the given number of layers and levels back one at a time and compares each with the
    // pattern of the round. The caller states the counts; they are not taken from the description,
    // so a test checks exactly the range it names.
    void expect_pattern(gfx_bindable_image* image, uint32_t layers, uint32_t levels, uint32_t round = 0) const
    {
        const gfx_texture_desc& desc = image->desc();
        const gfx_format_info& info = m_device->get_format_info(desc.format);
        for (uint32_t layer = 0; layer < layers; ++layer) {
            for (uint32_t level = 0; level < levels; ++level) {
                SCOPED_TRACE("layer " + std::to_string(layer) + ", level " + std::to_string(level));
                const uint32_t width = std::max(1u, desc.width >> level);
                const uint32_t height = std::max(1u, desc.height >> level);
                // Compares whole vectors, so a wrong length fails as well as a wrong byte.
                EXPECT_EQ(read_back(image, layer, level),
                    texture_test_pattern(info.region_size(width, height), layer, level, round));
            }
        }
    }
};

TEST_F(texture_test, samplers_are_shared_by_description)
{
    gfx_sampler_desc linear;
    linear.min_filter = gfx_filter_linear_mip_linear;
    linear.mag_filter = gfx_filter_linear;
    linear.max_anisotropy = 4.0f;
    // All three handles are kept to the end of the test. The sampler objects therefore coexist,
    // and comparing their addresses cannot be misled by one being freed and its address used
    // again.
    gfx_object_handle<gfx_sampler> first = m_device->create_sampler(linear);
    gfx_object_handle<gfx_sampler> again = m_device->create_sampler(linear);
    gfx_sampler_desc clamped = linear;
    // A difference in this one field has to be enough for a sampler of its own.
    clamped.max_lod = 2.0f;
    gfx_object_handle<gfx_sampler> other = m_device->create_sampler(clamped);
    ASSERT_TRUE(first);
    ASSERT_TRUE(other);
    EXPECT_EQ(first.get(), again.get());
    EXPECT_NE(first.get(), other.get());
    EXPECT_NE(gfx_vk_sampler_handle(first.get()), VK_NULL_HANDLE);
    EXPECT_NE(gfx_vk_sampler_handle(first.get()), gfx_vk_sampler_handle(other.get()));
    EXPECT_TRUE(first->desc() == linear);

    // A sampled texture takes the device's sampler of its description.
    gfx_texture_desc desc;
    desc.format = gfx_render_surface_format::rgba8;
    desc.usage = gfx_texture_usage_sampled;
    gfx_object_handle<gfx_texture> texture = m_device->create_texture(desc, linear, "sampled", nullptr, true);
    ASSERT_TRUE(texture);
    // The texture was created with the same description as the first sampler, so it must hold that
    // very object and not an equal copy.
    EXPECT_EQ(texture->m_sampler.get(), first.get());
}

// Every level of every layer lands where the staging layout put it, for both commit paths: the immediate one
// (synchronous memory, root queue) and the deferred one (asynchronous memory, transfer queue and its acquire).
TEST_F(texture_test, uploads_of_levels_and_layers_read_back_on_both_paths)
{
    for (const bool immediate : { true, false }) {
        SCOPED_TRACE(immediate ? "immediate" : "deferred");
        gfx_object_handle<gfx_vk_texture> texture = make_texture(gfx_render_surface_format::rgba8, 16, 8,
            gfx_texture_usage_sampled, immediate ? "immediate" : "deferred", 3, true);
        // The longer side decides the length of the chain: 16, 8, 4, 2, 1 makes five levels.
        EXPECT_EQ(texture->mip_level_count(), 5u);
        // Before the first commit there is neither storage nor completion, so the checks after the
        // wait show the effect of the commit.
        EXPECT_FALSE(texture->has_storage());
        EXPECT_FALSE(texture->is_done());
        specify(texture.get(), immediate);
        wait_until_uploaded(texture.get());

        EXPECT_TRUE(texture->has_storage());
        // A static texture ends up with one image. This is an ASSERT because the checks that
        // follow describe that image.
        ASSERT_EQ(texture->image_count(), 1u);
        gfx_vk_image* image = texture->get_vk_image();
        ASSERT_NE(image, nullptr);
        // The bindable publishes its Vulkan handles as plain integers. They have to name the image
        // and view that the texture holds now, since binding code such as fetch reads these
        // fields.
        EXPECT_EQ(texture->m_image_handle, reinterpret_cast<uint64_t>(image->image()));
        EXPECT_EQ(texture->m_view_handle, reinterpret_cast<uint64_t>(image->image_view()));
        EXPECT_EQ(texture->m_layout, uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
        EXPECT_EQ(image->layout(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        EXPECT_GE(texture->size(), image->bound_size());
        EXPECT_GT(image->bound_size(), 0u);
        // Three layers of five levels: fifteen separate read-backs for each path.
        expect_pattern(texture.get(), 3, 5);
    }
}

// Shaders see a view's own level and layer, through its swizzle; alpha8 reads as (0, 0, 0, r) through the
// texture's own view and through a view that asks for another swizzle.
TEST_F(texture_test, shaders_read_views_through_their_swizzle_and_alpha8_as_alpha)
{
    texture_test_fetcher fetcher(m_device);
    // One step of an 8-bit channel after conversion to float. Comparing within half a step accepts
    // rounding but still tells neighbouring byte values apart.
    constexpr float unit = 1.0f / 255.0f;

    gfx_object_handle<gfx_vk_texture> layered
        = make_texture(gfx_render_surface_format::rgba8, 4, 4, gfx_texture_usage_sampled, "layered", 2, true);
    specify(layered.get(), true);
    wait_until_uploaded(layered.get());
    // Level 1 of layer 1, with r and b exchanged and alpha forced to one.
    const uint32_t swizzle = 5u | (0u << 8) | (3u << 16) | (1u << 24);
    // The four numbers after the swizzle are two pairs of first index and count, one for levels
    // and one for layers: one level starting at 1 and one layer starting at 1.
    gfx_object_handle<gfx_texture_view> view
        = layered->create_view(gfx_render_surface_format::none, swizzle, 1, 1, 1, 1, false, 0);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->m_layout, uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    // Level 1 of a 4 x 4 texture is 2 x 2, so the shader returns four texels.
    const std::vector<float> seen = fetcher.fetch(view.get(), 2, 2);
    for (uint32_t texel = 0; texel < 4; ++texel) {
        SCOPED_TRACE(texel);
        // For texel 0 the stored bytes are 131, 138 and 145 for r, g and b. Through the view the
        // shader must see 145, 138 and 131 over 255, with alpha at one.
        const float r = texture_test_byte(1, 1, texel * 4 + 0) * unit;
        const float g = texture_test_byte(1, 1, texel * 4 + 1) * unit;
        const float b = texture_test_byte(1, 1, texel * 4 + 2) * unit;
        EXPECT_NEAR(seen[texel * 4 + 0], b, unit / 2);
        EXPECT_NEAR(seen[texel * 4 + 1], g, unit / 2);
        EXPECT_NEAR(seen[texel * 4 + 2], r, unit / 2);
        // Exact equality is right here: alpha comes from the constant in the swizzle, not from
        // stored data.
        EXPECT_EQ(seen[texel * 4 + 3], 1.0f);
    }

    gfx_object_handle<gfx_vk_texture> alpha
        = make_texture(gfx_render_surface_format::alpha8, 4, 2, gfx_texture_usage_sampled, "alpha");
    specify(alpha.get(), true);
    wait_until_uploaded(alpha.get());
    // Asks for red in all four components. If the view honoured that, the value would appear in r,
    // g and b as well, and the zero checks below would fail.
    gfx_object_handle<gfx_texture_view> asked_for_red = alpha->create_view(
        gfx_render_surface_format::none, 3u | (3u << 8) | (3u << 16) | (3u << 24), 0, 1, 0, 1, false, 0);
    // The texture's own view and the extra view have to give the same result, so both go through
    // the same checks.
    for (gfx_bindable_image* image :
        { static_cast<gfx_bindable_image*>(alpha.get()), static_cast<gfx_bindable_image*>(asked_for_red.get()) }) {
        const std::vector<float> read = fetcher.fetch(image, 4, 2);
        for (uint32_t texel = 0; texel < 8; ++texel) {
            SCOPED_TRACE(texel);
            EXPECT_EQ(read[texel * 4 + 0], 0.0f);
            EXPECT_EQ(read[texel * 4 + 1], 0.0f);
            EXPECT_EQ(read[texel * 4 + 2], 0.0f);
            // One byte per texel, so the texel number is the byte index: texel 7 holds 7 * 7 + 3 =
            // 52.
            EXPECT_NEAR(read[texel * 4 + 3], texture_test_byte(0, 0, texel) * unit, unit / 2);
        }
    }
}

// A view made before its texture has storage shows the layout the texture will be read in, and follows the
// texture onto its image once there is one.
TEST_F(texture_test, a_view_made_before_storage_follows_the_texture_onto_its_image)
{
    gfx_object_handle<gfx_vk_texture> colour
        = make_texture(gfx_render_surface_format::rgba8, 4, 4, gfx_texture_usage_sampled, "early colour");
    gfx_object_handle<gfx_texture_view> view
        = colour->create_view(gfx_render_surface_format::none, gfx_swizzle_identity, 0, 1, 0, 1, false, 0);
    // The layout is known from the texture's description alone, while the view handle stays zero
    // until there is an image to view.
    EXPECT_EQ(view->m_layout, uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    EXPECT_EQ(view->m_view_handle, 0u);
    EXPECT_FALSE(view->has_storage());

    // The depth texture is never given storage. It is here to show that the early layout depends
    // on the format: depth gets the read-only depth layout, not the one for colour.
    gfx_object_handle<gfx_vk_texture> depth = make_texture(gfx_render_surface_format::depth32f, 4, 4,
        gfx_texture_usage_sampled | gfx_texture_usage_render_target, "early depth");
    gfx_object_handle<gfx_texture_view> depth_view
        = depth->create_view(gfx_render_surface_format::none, gfx_swizzle_identity, 0, 1, 0, 1, false, 0);
    EXPECT_EQ(depth_view->m_layout, uint32_t(VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL));

    specify(colour.get(), true);
    wait_until_uploaded(colour.get());
    EXPECT_TRUE(view->has_storage());
    EXPECT_NE(view->m_view_handle, 0u);
    // The view has a Vulkan view object of its own but shares the image with the texture.
    EXPECT_NE(view->m_view_handle, colour->m_view_handle);
    EXPECT_EQ(view->m_image_handle, colour->m_image_handle);
    texture_test_fetcher fetcher(m_device);
    const std::vector<float> seen = fetcher.fetch(view.get(), 4, 4);
    // Texel 5 is the second texel of the second row, and component 2 is blue: byte 5 * 4 + 2 = 22,
    // which holds 22 * 7 + 3 = 157.
    EXPECT_NEAR(seen[5 * 4 + 2], texture_test_byte(0, 0, 5 * 4 + 2) / 255.0f, 0.5f / 255.0f);
}

// Each commit of a static texture uploads into a new image; once it shows, the image it replaced is let go (its
// handles follow through deferred destruction), so commits never pile up images. Views move along.
TEST_F(texture_test, a_recommitted_static_texture_keeps_one_image_and_lets_the_old_go)
{
    gfx_object_handle<gfx_vk_texture> atlas
        = make_texture(gfx_render_surface_format::rg8, 8, 8, gfx_texture_usage_sampled, "atlas");
    gfx_object_handle<gfx_texture_view> view
        = atlas->create_view(gfx_render_surface_format::none, gfx_swizzle_identity, 0, 1, 0, 1, false, 0);
    specify(atlas.get(), true, 0);
    wait_until_uploaded(atlas.get());
    // Holds a reference to the first image, so it stays alive after the texture has let it go and
    // its reference count can be read at the end.
    gfx_object_handle<gfx_vk_image> first = atlas->image_at(0);
    ASSERT_TRUE(first);
    // The size with exactly one image. The loop compares with it after every commit, so a replaced
    // image that still counted would show as growth.
    const uint64_t one_image = atlas->size();

    for (uint32_t round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        // The immediate and the deferred path alternate; either way the newest commit is what shows.
        specify(atlas.get(), round % 2 == 0, round);
        // Each round is waited for before the next begins, so this test covers replacement one
        // commit at a time, without commits overlapping.
        wait_until_uploaded(atlas.get());
        EXPECT_EQ(atlas->image_count(), 1u);
        EXPECT_EQ(atlas->size(), one_image);
        // The view was made before the first commit and is not touched by the test; it has to
        // follow every new image by itself.
        EXPECT_EQ(view->m_image_handle, atlas->m_image_handle);
        expect_pattern(atlas.get(), 1, 1, round);
    }
    // The texture no longer holds the first image: this handle is its last reference.
    EXPECT_NE(atlas->get_vk_image(), first.get());
    EXPECT_EQ(first->reference_count(), 1u);
    texture_test_fetcher fetcher(m_device);
    const std::vector<float> seen = fetcher.fetch(view.get(), 8, 8);
    // Texel 9 is the second texel of the second row, and component 1 is green. With two bytes per
    // texel this is byte 19, and round 4 makes it 19 * 7 + 4 * 13 + 3 = 188.
    EXPECT_NEAR(seen[9 * 4 + 1], texture_test_byte(0, 0, 9 * 2 + 1, 4) / 255.0f, 0.5f / 255.0f);
}

// Two static commits in flight at once: the older must never show over the newer, however their copies finish.
TEST_F(texture_test, an_older_commit_never_shows_over_a_newer_one)
{
    gfx_object_handle<gfx_vk_texture> texture
        = make_texture(gfx_render_surface_format::rgba8, 4, 4, gfx_texture_usage_sampled, "raced");
    // Deferred first (transfer queue), then immediate (root queue): nothing orders the two copies.
    specify(texture.get(), false, 1);
    // No wait stands between the two commits, so both copies can be in flight together. Rounds 1
    // and 2 carry different patterns, which shows which commit won.
    specify(texture.get(), true, 2);
    // Waits until nothing is pending any more, so a late finish of the older copy would already
    // have had its effect before the contents are checked.
    wait_until_uploaded(texture.get());
    EXPECT_EQ(texture->image_count(), 1u);
    // The order of the commits decides, not the order in which the copies finish: round 2 must
    // show even if round 1 completes last.
    expect_pattern(texture.get(), 1, 1, 2);
}

// A static texture's commit on the root queue shows its image as soon as the commit returns, before the copy has
// executed: a command buffer submitted after it (a frame that asked for the texture while it was drawn) samples
// the new contents, never the default texture or the image it replaces. A commit on the transfer queue shows only
// once its copy has executed and been acquired.
TEST_F(texture_test, a_commit_on_the_root_queue_shows_at_once_and_work_submitted_after_it_reads_it)
{
    texture_test_fetcher fetcher(m_device);
    gfx_object_handle<gfx_vk_texture> texture
        = make_texture(gfx_render_surface_format::rgba8, 4, 4, gfx_texture_usage_sampled, "shown at once");
    // Reads the texture through the shader and compares every component. In rgba8 each component
    // is one byte, so float i of the result corresponds to byte i of the pattern; 4 * 4 texels of
    // four components make 64. A failed ASSERT leaves only this lambda, not the whole test.
    const auto expect_round = [&](uint32_t round) {
        const std::vector<float> seen = fetcher.fetch(texture.get(), 4, 4);
        ASSERT_EQ(seen.size(), 64u);
        for (uint32_t i = 0; i < 64; ++i)
            EXPECT_NEAR(seen[i], texture_test_byte(0, 0, i, round) / 255.0f, 0.5f / 255.0f) << "byte " << i;
    };
    // The first round shows an image where there was none; the second replaces an image that is
    // already shown.
    for (uint32_t round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const uint64_t before = texture->m_image_handle;
        specify(texture.get(), true, round);
        // These checks have to come before anything that waits for the GPU. The fetch at the end
        // of the round submits and waits, so it goes last.
        EXPECT_TRUE(texture->transfer_pending()) << "the copy has not even been submitted";
        // False in round 0, as no copy has executed yet. In round 1 it is already true, because
        // the fetch of round 0 waited for work submitted after the first copy.
        EXPECT_EQ(texture->is_done(), round > 0) << "the texture completes when its first copy has executed";
        ASSERT_TRUE(texture->has_storage());
        gfx_vk_image* image = texture->get_vk_image();
        ASSERT_NE(image, nullptr);
        EXPECT_NE(texture->m_image_handle, before);
        EXPECT_EQ(texture->m_image_handle, reinterpret_cast<uint64_t>(image->image()));
        EXPECT_EQ(texture->m_view_handle, reinterpret_cast<uint64_t>(image->image_view()));
        EXPECT_EQ(texture->m_layout, uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
        expect_round(round);
    }
    wait_until_uploaded(texture.get());
    EXPECT_TRUE(texture->is_done());
    EXPECT_EQ(texture->image_count(), 1u);

    const uint64_t shown = texture->m_image_handle;
    specify(texture.get(), false, 2);
    // Checked straight after the commit with no wait between, in contrast to the root-queue rounds
    // above, where the handle had already changed at this point.
    EXPECT_EQ(texture->m_image_handle, shown) << "a transfer-queue copy shows once it has executed";
    wait_until_uploaded(texture.get());
    EXPECT_NE(texture->m_image_handle, shown);
    expect_round(2);
}

// A texture filled on a worker while the main thread retires work (and so publishes the copies): every commit
// gets its own image, the last one shows, and nothing else is left behind.
TEST_F(texture_test, a_texture_filled_on_a_worker_shows_its_last_commit)
{
    gfx_object_handle<gfx_vk_texture> texture
        = make_texture(gfx_render_surface_format::rgba8, 8, 8, gfx_texture_usage_sampled, "worker filled");
    constexpr uint32_t rounds = 6;
    std::atomic<bool> finished { false };
    // Odd rounds take the deferred path and even rounds the immediate one, so the two paths
    // interleave. Round 6, the last, is immediate and may overtake the deferred round 5 before it.
    std::thread worker([&] {
        for (uint32_t round = 1; round <= rounds; ++round)
            specify(texture.get(), round % 2 == 0, round);
        finished.store(true);
    });
    // The main thread waits through the GPU wait and not simply by joining, so copies are
    // published while the worker is still committing. A plain join would leave that overlap
    // untested.
    gfx_vk_wait_for_gpu(
        m_device, "worker commits", [&finished] { return finished.load(); }, __FILE__, __LINE__);
    // After the join no further commit can start, so the next wait covers the last of them. A
    // joinable thread must also be joined before its destructor runs, or the program terminates.
    worker.join();
    wait_until_uploaded(texture.get());
    EXPECT_EQ(texture->image_count(), 1u);
    expect_pattern(texture.get(), 1, 1, rounds);
}

// A dynamic texture's ring: while the GPU is idle updates alternate between two images; an image that a command
// buffer still recording may read never receives an upload, the ring grows to three instead, and with all three
// in use the update is dropped; once the GPU has finished, updates flow again.
TEST_F(texture_test, a_dynamic_texture_never_uploads_into_an_image_the_gpu_may_read)
{
    gfx_object_handle<gfx_vk_texture> texture = make_texture(
        gfx_render_surface_format::rgba8, 4, 4, gfx_texture_usage_sampled | gfx_texture_usage_dynamic, "dynamic");
    EXPECT_TRUE(texture->is_done()); // dynamic textures are ready at once
    EXPECT_FALSE(texture->defragmentable());
    uint32_t round = 0;
    // Commits the next round and lets its copy finish. The round number advances even when the
    // update is dropped, so after a drop it no longer names the contents on show. Only the pending
    // flag is waited for, since a dynamic texture is done from the start.
    auto update = [&] {
        ++round;
        specify(texture.get(), true, round);
        gfx_vk_texture* raw = texture.get();
        gfx_vk_wait_for_gpu(
            m_device, "dynamic update", [raw] { return !raw->transfer_pending(); }, __FILE__, __LINE__);
        // The frame's end: work found finished while waiting retires now, as it would before the next frame.
        m_device->retire_completed();
    };
    // Each update finishes and retires before the next, so the image that is not shown is free
    // again every time and two images are enough for any number of updates.
    for (int i = 0; i < 4; ++i)
        update();
    EXPECT_EQ(texture->image_count(), 2u);
    EXPECT_EQ(texture->dropped_updates(), 0u);
    expect_pattern(texture.get(), 1, 1, round);

    // A command buffer that began recording now may bind the image shown now.
    gfx_object_handle<gfx_command_buffer> made = m_device->create_command_buffer(gfx_work_graphics, "holds the image");
    auto* held = static_cast<gfx_vk_command_buffer*>(made.get());
    // Recording starts before the updates below and does not end until after them, so images shown
    // in between count as possibly read by this buffer.
    held->begin();
    gfx_vk_image* in_use = texture->get_vk_image();

    // Call the image on show A and the idle one B. This update goes into B. The next finds A held
    // and B current, so a third image C is added. The one after that finds A and B both held and C
    // current, and is dropped.
    update();
    EXPECT_NE(texture->get_vk_image(), in_use);
    update();
    EXPECT_NE(texture->get_vk_image(), in_use);
    EXPECT_EQ(texture->image_count(), 3u);
    // Round 6 is the last that got an image. The next update raises the number to 7 but is
    // dropped, so the contents have to be compared with this saved value.
    const uint32_t shown = round;
    update();
    EXPECT_EQ(texture->dropped_updates(), 1u);
    EXPECT_NE(texture->get_vk_image(), in_use);
    // A dropped update must leave the shown contents whole: the image still holds round 6, with
    // nothing of round 7.
    expect_pattern(texture.get(), 1, 1, shown);

    held->end();
    held->submit();
    // The images become free only when the buffer that may read them has completed and its work
    // has been retired; the ring compares its stamps with the committed generation.
    gfx_vk_wait_for_gpu(
        m_device, "held buffer", [held] { return held->get_state() >= gfx_run_completed; }, __FILE__, __LINE__);
    m_device->retire_completed();
    update();
    // The count of dropped updates is cumulative, so staying at 1 means that this update went
    // through. The ring keeps its three images and does not shrink again.
    EXPECT_EQ(texture->dropped_updates(), 1u);
    EXPECT_EQ(texture->image_count(), 3u);
    expect_pattern(texture.get(), 1, 1, round);
}

// Storage without contents: at once or counted by a group; a cleared sampled texture reads back as zeros.
TEST_F(texture_test, storage_without_contents_is_cleared_when_asked)
{
    gfx_object_handle<gfx_vk_texture> cleared
        = make_texture(gfx_render_surface_format::rgba8, 8, 4, gfx_texture_usage_sampled, "cleared");
    // The first argument asks for cleared contents; without a group the texture counts as done at
    // once. The clear itself still runs on the GPU, so the test waits before it reads back.
    cleared->allocate_storage(true, nullptr);
    EXPECT_TRUE(cleared->is_done());
    EXPECT_TRUE(cleared->has_storage());
    wait_until_uploaded(cleared.get());
    // 8 x 4 texels of four bytes: 128 zero bytes.
    EXPECT_EQ(read_back(cleared.get(), 0, 0), std::vector<uint8_t>(8 * 4 * 4, 0));
    EXPECT_EQ(cleared->m_layout, uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));

    gfx_object_handle<gfx_vk_texture> grouped = make_texture(
        gfx_render_surface_format::rgba8, 4, 4, gfx_texture_usage_sampled | gfx_texture_usage_render_target, "grouped");
    UTL_group_handle group = UTL_continuation_group::create();
    // With a group, the continuation added below tells when the storage is ready.
    grouped->allocate_storage(false, &group);
    bool finished = false;
    group->add_continuation(gfx_make_function_continuation([&finished] { finished = true; }));
    // The test gives up its own handle before it waits, so it does not itself hold the group open
    // while waiting for the continuation.
    group.reset();
    // The continuation writes to a local variable by reference, so the test must not return before
    // it has run.
    gfx_vk_wait_for_gpu(
        m_device, "grouped storage", [&finished] { return finished; }, __FILE__, __LINE__);
    EXPECT_TRUE(grouped->has_storage());
    EXPECT_EQ(grouped->image_count(), 1u);
}

// Only textures the defragmenter may move are listed in the resource pool: not dynamic ones, not those of other
// pools, none on a sparse device. Views are always listed.
TEST_F(texture_test, the_resource_pool_lists_movable_textures_and_every_view)
{
    gfx_vk_resource_pool* pool = m_device->resource_pool();
    ASSERT_NE(pool, nullptr);
    // The pool belongs to the shared device and may already list other objects, so the checks look
    // at the change from these counts and not at absolute numbers.
    const size_t textures_before = pool->texture_count();
    const size_t views_before = pool->texture_view_count();

    gfx_object_handle<gfx_vk_texture> main_pool
        = make_texture(gfx_render_surface_format::rgba8, 4, 4, gfx_texture_usage_sampled, "movable");
    // Copies the movable texture's description and changes usage and memory pool, so the second
    // texture is both dynamic and outside the main pool.
    gfx_texture_desc desc = main_pool->desc();
    desc.usage |= gfx_texture_usage_dynamic;
    desc.memory_pool = gfx_memory_pool_first_window;
    gfx_object_handle<gfx_texture> window_dynamic
        = m_device->create_texture(desc, gfx_sampler_desc {}, "window ring", nullptr, true);
    auto* ring = static_cast<gfx_vk_texture*>(window_dynamic.get());
    // Both textures get storage before the lists are checked, so a difference between them comes
    // from what kind of texture they are and not from missing contents.
    specify(main_pool.get(), true);
    specify(ring, true);
    wait_until_uploaded(main_pool.get());
    wait_until_uploaded(ring);
    // On a device that binds memory sparsely nothing is movable.
    EXPECT_EQ(main_pool->in_resource_pool(), !m_device->sparse_bindings());
    EXPECT_FALSE(ring->in_resource_pool());
    // On an ordinary device the count rises by exactly one, for the first texture; on a sparse one
    // it stays the same. The ring adds nothing in either case.
    EXPECT_EQ(pool->texture_count(), textures_before + (m_device->sparse_bindings() ? 0 : 1));

    // The view is made on the texture that is not listed itself, which shows that the listing of
    // views does not depend on their texture being movable.
    gfx_object_handle<gfx_texture_view> view
        = ring->create_view(gfx_render_surface_format::none, gfx_swizzle_identity, 0, 1, 0, 1, false, 0);
    EXPECT_EQ(pool->texture_view_count(), views_before + 1);
}

TEST_F(texture_test, a_layout_change_of_a_texture_without_storage_is_fatal)
{
    gfx_object_handle<gfx_vk_texture> empty
        = make_texture(gfx_render_surface_format::rgba8, 4, 4, gfx_texture_usage_sampled, "empty");
    // No command buffer is passed; the expected message names the image check, so that check has
    // to stop the call before a command buffer is needed. The pattern is a regular expression,
    // hence the escaped parentheses.
    EXPECT_DEATH(empty->transition_layout(nullptr, state_sampled, true), "!m_images.empty\\(\\)");
}

} // namespace
