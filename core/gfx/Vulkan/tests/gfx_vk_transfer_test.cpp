// Memory, buffers, the transfer encoder and the transfer coordinator: the choices they make from plain facts
// (memory types, usages, layouts, regions) without a device, and real copies on the test device read back to the
// byte, with the layouts the images end in.
#include "core/gfx/Vulkan/gfx_vk_allocation.h"
#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"
#include "core/gfx/Vulkan/gfx_vk_event.h"
#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_transfer_coordinator.h"
#include "core/gfx/Vulkan/gfx_vk_transfer_encoder.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_texture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// The memory types of a made-up device, one of each kind the choice has to tell apart.
VkPhysicalDeviceMemoryProperties transfer_test_memory_types()
{
    // Value-initialising clears the heap count and the heap indices, so the fake device offers the
    // choice nothing but the property flags set below.
    VkPhysicalDeviceMemoryProperties properties {};
    // A position in this array is the memory type index that the table in the next test expects,
    // and also the bit number in its type_bits. Inserting or reordering entries changes the
    // meaning of both columns.
    const VkMemoryPropertyFlags types[] = {
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, // 0
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, // 1
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT
            | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, // 2
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, // 3, not coherent
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_PROTECTED_BIT, // 4
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT, // 5
    };
    properties.memoryTypeCount = uint32_t(std::size(types));
    for (uint32_t i = 0; i < properties.memoryTypeCount; ++i)
        properties.memoryTypes[i].propertyFlags = types[i];
    return properties;
}

// Bit i of type_bits allows type i, as in VkMemoryRequirements, and want is the chosen index or -1
// when no allowed type qualifies.
TEST(gfx_vk_allocation_logic, memory_type_follows_the_usage_and_the_allowed_types)
{
    const VkPhysicalDeviceMemoryProperties properties = transfer_test_memory_types();
    struct memory_case {
        const char* name;
        gfx_vk_memory_usage usage;
        uint32_t type_bits;
        int32_t want;
    };
    // The mask 0x3F allows all six types, 0x02 only type 1 and 0x30 only types 4 and 5. In the
    // last row 0x09 allows types 0 and 3: type 0 is not host-visible and type 3 is visible but not
    // coherent, so a usage that insists on coherent memory gets -1 rather than a second best.
    const memory_case cases[] = {
        { "gpu only prefers device-local", gfx_vk_memory_usage_gpu_only, 0x3F, 0 },
        { "cpu only wants coherent memory away from the device", gfx_vk_memory_usage_cpu_only, 0x3F, 1 },
        { "cpu to gpu prefers coherent device-local memory", gfx_vk_memory_usage_cpu_to_gpu, 0x3F, 2 },
        { "gpu to cpu prefers cached memory", gfx_vk_memory_usage_gpu_to_cpu, 0x3F, 3 },
        { "cpu copy takes the lowest visible type away from the device", gfx_vk_memory_usage_cpu_copy, 0x3F, 1 },
        { "gpu only needs device-local memory", gfx_vk_memory_usage_gpu_only, 0x02, -1 },
        { "protected and lazily allocated memory is never chosen", gfx_vk_memory_usage_gpu_only, 0x30, -1 },
        { "host usage without a visible type has none", gfx_vk_memory_usage_cpu_only, 0x01, -1 },
        { "coherent is required, not preferred", gfx_vk_memory_usage_cpu_to_gpu, 0x09, -1 },
    };
    for (const memory_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gfx_vk_find_memory_type(properties, c.type_bits, c.usage), c.want);
    }
}

// Each row is converted to Vulkan and back, so the two functions have to stay inverses of each
// other. A usage added to one of them needs its counterpart in the other and a row here.
TEST(gfx_vk_buffer_logic, buffer_usage_converts_both_ways)
{
    struct usage_case {
        gfx_buffer_usage usage;
        VkBufferUsageFlags vulkan;
    };
    // The last row combines two usages with 0x100, a bit the conversion is expected to drop
    // without disturbing its neighbours.
    const usage_case cases[] = {
        { gfx_buffer_usage_vertex, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT },
        { gfx_buffer_usage_index, VK_BUFFER_USAGE_INDEX_BUFFER_BIT },
        { gfx_buffer_usage_storage, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT },
        { gfx_buffer_usage_constant, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT },
        { gfx_buffer_usage_indirect, VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT },
        { gfx_buffer_usage_descriptor,
            VK_BUFFER_USAGE_SAMPLER_DESCRIPTOR_BUFFER_BIT_EXT | VK_BUFFER_USAGE_RESOURCE_DESCRIPTOR_BUFFER_BIT_EXT },
        { gfx_buffer_usage_vertex | gfx_buffer_usage_index | 0x100,
            VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT },
    };
    for (const usage_case& c : cases) {
        SCOPED_TRACE(c.usage);
        EXPECT_EQ(gfx_vk_convert_buffer_usage(c.usage), c.vulkan);
        // The dropped 0x100 cannot come back from the Vulkan flags, so it is masked out of the
        // expected value. The mask changes nothing for the other rows.
        EXPECT_EQ(gfx_vk_convert_buffer_usage_back(c.vulkan), c.usage & ~0x100u);
    }
    // Either descriptor-buffer bit alone reads back as the descriptor usage.
    EXPECT_EQ(gfx_vk_convert_buffer_usage_back(VK_BUFFER_USAGE_RESOURCE_DESCRIPTOR_BUFFER_BIT_EXT),
        gfx_buffer_usage_descriptor);
    EXPECT_EQ(gfx_vk_convert_buffer_usage_back(VK_BUFFER_USAGE_SAMPLER_DESCRIPTOR_BUFFER_BIT_EXT),
        gfx_buffer_usage_descriptor);
}

// The Vulkan usage depends on the caller's usage and the direction alone; resizable BAR affects
// just the choice of memory.
TEST(gfx_vk_buffer_logic, transfer_buffer_memory_and_usage_follow_the_direction)
{
    struct staging_case {
        const char* name;
        gfx_buffer_usage usage;
        gfx_transfer_direction direction;
        bool rebar;
        gfx_vk_memory_usage memory;
        VkBufferUsageFlags vulkan;
    };
    // Neighbouring upload rows differ in one input each. Rows two and three change only the BAR
    // flag, rows three and four only the usage, which shows that device-local host memory is taken
    // when both are present. A staging buffer with no usage of its own stays in plain host memory
    // even with resizable BAR.
    const staging_case cases[] = {
        { "download is read by the host", 0, gfx_transfer_download, true, gfx_vk_memory_usage_gpu_to_cpu,
            VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT },
        { "upload without resizable BAR", gfx_buffer_usage_vertex, gfx_transfer_upload, false,
            gfx_vk_memory_usage_cpu_only, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT },
        { "upload with resizable BAR and a usage", gfx_buffer_usage_vertex, gfx_transfer_upload, true,
            gfx_vk_memory_usage_cpu_to_gpu, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT },
        { "upload with resizable BAR and no usage", 0, gfx_transfer_upload, true, gfx_vk_memory_usage_cpu_only,
            VK_BUFFER_USAGE_TRANSFER_SRC_BIT },
    };
    for (const staging_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gfx_vk_transfer_buffer::memory_usage_for(c.usage, c.direction, c.rebar), c.memory);
        EXPECT_EQ(gfx_vk_transfer_buffer::vulkan_usage_for(c.usage, c.direction), c.vulkan);
    }
}

// Copy, storage and dynamic bits do not move a sampled image away from the read-only layout.
// Sampling combined with rendering ends in GENERAL, since neither specialised colour layout serves
// both uses, and so does an image with copy bits alone.
TEST(gfx_vk_transfer_encoder_logic, an_undefined_image_rests_where_its_usage_says)
{
    struct layout_case {
        const char* name;
        uint32_t usage;
        bool depth;
        VkImageLayout want;
    };
    const layout_case cases[] = {
        { "sampled only", gfx_texture_usage_sampled, false, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL },
        { "sampled with copy and storage bits",
            gfx_texture_usage_sampled | gfx_texture_usage_copy_source | gfx_texture_usage_copy_destination
                | gfx_texture_usage_storage | gfx_texture_usage_dynamic,
            false, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL },
        { "colour render target", gfx_texture_usage_render_target, false, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL },
        { "depth render target", gfx_texture_usage_render_target, true,
            VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL },
        { "sampled render target", gfx_texture_usage_sampled | gfx_texture_usage_render_target, false,
            VK_IMAGE_LAYOUT_GENERAL },
        { "copies only", gfx_texture_usage_copy_source | gfx_texture_usage_copy_destination, false,
            VK_IMAGE_LAYOUT_GENERAL },
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gfx_vk_restore_layout_for_usage(c.usage, c.depth), c.want);
    }
}

TEST(gfx_vk_transfer_encoder_logic, regions_turn_into_vulkan_regions)
{
    // vkCmdFillBuffer writes 32-bit words, so a byte fill has to repeat its value in all four
    // bytes: 0x01 becomes 0x01010101.
    EXPECT_EQ(gfx_vk_fill_word(0xAB), 0xABABABABu);
    EXPECT_EQ(gfx_vk_fill_word(0x01), 0x01010101u);

    // The fields get different values, so that two of the checked ones being exchanged in the
    // conversion shows up as a mismatch.
    gfx_buffer_image_region region;
    region.buffer_offset = 96;
    region.level = 2;
    region.layer = 3;
    region.x = 4;
    region.y = 5;
    region.width = 6;
    region.height = 7;
    const VkBufferImageCopy copy = gfx_vk_make_buffer_image_copy(region, VK_IMAGE_ASPECT_COLOR_BIT);
    EXPECT_EQ(copy.bufferOffset, 96u);
    EXPECT_EQ(copy.bufferRowLength, 0u); // tightly packed
    EXPECT_EQ(copy.imageSubresource.mipLevel, 2u);
    EXPECT_EQ(copy.imageSubresource.baseArrayLayer, 3u);
    EXPECT_EQ(copy.imageSubresource.layerCount, 1u);
    EXPECT_EQ(copy.imageOffset.x, 4);
    EXPECT_EQ(copy.imageExtent.height, 7u);

    // Mip 2 of a 256 x 128 destination is 64 x 32; the flip exchanges the destination's two y values.
    gfx_image_blit_region blit;
    // No destination size is set, so the blit has to reach the edge of the chosen mip: 256 >> 2 =
    // 64 across and 128 >> 2 = 32 down. With destination_y = 3 the rows covered run from 3 to 32,
    // not from 3 to 35.
    blit.source_width = 16;
    blit.source_height = 8;
    blit.destination_level = 2;
    blit.destination_y = 3;
    blit.flip = 1;
    const VkImageBlit flipped = gfx_vk_make_image_blit(blit, 256, 128, 1);
    // Vulkan maps the first source corner to the first destination corner. With 32 first and 3
    // second, source row 0 lands at the bottom, and the source offsets can stay in their normal
    // order.
    EXPECT_EQ(flipped.dstOffsets[0].y, 32);
    EXPECT_EQ(flipped.dstOffsets[1].y, 3);
    EXPECT_EQ(flipped.dstOffsets[1].x, 64);
    EXPECT_EQ(flipped.srcOffsets[1].x, 16);
    EXPECT_EQ(flipped.srcOffsets[1].y, 8);
    // The same region with only the flip cleared must give the same two y values in ascending
    // order.
    blit.flip = 0;
    const VkImageBlit upright = gfx_vk_make_image_blit(blit, 256, 128, 1);
    EXPECT_EQ(upright.dstOffsets[0].y, 3);
    EXPECT_EQ(upright.dstOffsets[1].y, 32);
}

// What the recorders below saw; the GPU test that installs them is the only one running meanwhile.
struct transfer_test_recording {
    // Points to the unmodified table through which the recorders pass their calls on. It must be
    // set before a recorder runs and must not point to the table holding the recorders, or they
    // would call themselves without end.
    const gfx_vk_command_functions* original = nullptr;
    std::vector<uint32_t> fill_words;
    std::vector<VkPipelineStageFlags> event_stages;
};
// Vulkan entry points carry no user pointer, so the recorders can reach their results only through
// a global.
transfer_test_recording g_transfer_recording;

// The signature and VKAPI_CALL have to match the Vulkan prototype exactly, because the function is
// stored in the command table in place of the real one. The real call still follows, so the GPU
// does the work that the test reads back.
void VKAPI_CALL transfer_test_record_fill(
    VkCommandBuffer buffer, VkBuffer destination, VkDeviceSize offset, VkDeviceSize size, uint32_t data)
{
    g_transfer_recording.fill_words.push_back(data);
    g_transfer_recording.original->vkCmdFillBuffer(buffer, destination, offset, size, data);
}

// Keeps the stage mask given at recording time and forwards the call, so that the event really
// becomes set once the buffer has executed.
void VKAPI_CALL transfer_test_record_set_event(VkCommandBuffer buffer, VkEvent event, VkPipelineStageFlags stages)
{
    g_transfer_recording.event_stages.push_back(stages);
    g_transfer_recording.original->vkCmdSetEvent(buffer, event, stages);
}

// Helpers shared by the tests that need a real device. A typical path is begin_buffer, recording,
// submit_and_wait, then invalidating a host buffer and comparing its bytes; work given to the
// coordinator is awaited with wait_for_coordinator instead.
class gfx_vk_transfer_gpu_test : public gfx_vk_device_test {
protected:
    gfx_vk_transfer_coordinator* coordinator() const
    {
        // The cast is unchecked and relies on the test device being a Vulkan device with a Vulkan
        // coordinator.
        return static_cast<gfx_vk_transfer_coordinator*>(m_device->get_transfer_coordinator());
    }

    gfx_object_handle<gfx_vk_command_buffer> begin_buffer(const char* name) const
    {
        gfx_object_handle<gfx_command_buffer> buffer = m_device->create_command_buffer(gfx_work_graphics, name);
        // The typed handle needs a reference of its own, because the generic handle above goes out
        // of scope on return.
        auto handle
            = gfx_object_handle<gfx_vk_command_buffer>::retain(static_cast<gfx_vk_command_buffer*>(buffer.get()));
        // Recording starts here, so callers can add commands at once; the matching end() is in
        // submit_and_wait.
        handle->begin();
        return handle;
    }

    void submit_and_wait(gfx_vk_command_buffer* buffer) const
    {
        buffer->end();
        buffer->submit();
        // The comparison relies on the order of the run states: completed or anything after it
        // ends the wait. The lambda holds a raw pointer, so the caller has to keep its handle
        // until this returns.
        gfx_vk_wait_for_gpu(
            m_device, "test command buffer", [buffer] { return buffer->get_state() >= gfx_run_completed; }, __FILE__,
            __LINE__);
    }

    // Waits for the coordinator's pending count to drain but does not flush by itself. Callers
    // first flush or submit whatever they scheduled.
    void wait_for_coordinator() const
    {
        gfx_vk_transfer_coordinator* transfers = coordinator();
        gfx_vk_wait_for_gpu(
            m_device, "test transfers", [transfers] { return !transfers->has_pending_work(); }, __FILE__, __LINE__);
    }

    // The gpu_to_cpu usage prefers cached memory, which need not be coherent, so a test has to
    // call invalidate() after the GPU is done and before it reads mapped(). Both transfer bits are
    // set so that one helper serves as source and as destination.
    std::unique_ptr<gfx_vk_buffer> host_buffer(uint64_t size) const
    {
        return gfx_vk_buffer::create(m_device, "test readback", size,
            VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx_vk_memory_usage_gpu_to_cpu);
    }

    gfx_object_handle<gfx_vk_image> make_image(uint32_t width, uint32_t height, uint32_t usage) const
    {
        gfx_texture_desc desc;
        desc.format = gfx_render_surface_format::rgba8;
        desc.usage = usage;
        desc.width = width;
        desc.height = height;
        gfx_object_handle<gfx_vk_image> image(new gfx_vk_image(m_device, "test image", desc, nullptr));
        // EXPECT is used because gtest's ASSERT macros return without a value and cannot appear in
        // a function that returns one.
        EXPECT_EQ(image->create_image(gfx_memory_pool_main), VK_SUCCESS);
        return image;
    }
};

TEST_F(gfx_vk_transfer_gpu_test, buffers_are_mapped_and_name_their_whole_range)
{
    std::unique_ptr<gfx_vk_buffer> buffer = host_buffer(256);
    ASSERT_NE(buffer->mapped(), nullptr);
    EXPECT_NE(buffer->get_buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(buffer->size(), 256u);
    // The allocation may be larger than the buffer, since Vulkan's memory requirements can round
    // the size up; size() and the memory reference keep the requested 256 bytes.
    EXPECT_GE(buffer->allocation().size(), 256u);
    const gfx_memory_ref ref = buffer->memory_ref();
    EXPECT_EQ(ref.buffer, uint64_t(buffer->get_buffer()));
    EXPECT_EQ(ref.size, 256u);
    EXPECT_EQ(ref.offset, 0u);

    gfx_object_handle<gfx_transfer_buffer> staging
        = coordinator()->create_transfer_buffer(gfx_buffer_usage_vertex, gfx_transfer_upload, 128, "staging");
    ASSERT_TRUE(staging);
    EXPECT_NE(staging->get_mapped_pointer(0), nullptr);
    EXPECT_EQ(staging->get_memory_ref().size, 128u);
    EXPECT_FALSE(gfx_memory_ref_is_empty(staging->get_memory_ref()));
}

// A fill, then a copy out of the filled range in the same encoder: the copy must see the fill (a missing barrier
// between them reads old bytes), the fill word carries the byte four times, the event is set at the transfer
// stage, and continuations added inside the function run before encode returns.
TEST_F(gfx_vk_transfer_gpu_test, encode_fills_and_copies_buffers_in_order)
{
    std::unique_ptr<gfx_vk_buffer> source = host_buffer(64);
    std::unique_ptr<gfx_vk_buffer> destination = host_buffer(64);
    gfx_object_handle<gfx_event> event = m_device->create_event("test transfer event");
    ASSERT_TRUE(event);

    // This is a copy of the device's table, so replacing two entries affects only the command
    // buffer it is given to.
    gfx_vk_command_functions recorders = gfx_vk_device_command_functions(m_device);
    g_transfer_recording = {};
    // Takes the address of the device's own table, not of the local copy whose entries are
    // replaced next.
    g_transfer_recording.original = &gfx_vk_device_command_functions(m_device);
    recorders.vkCmdFillBuffer = &transfer_test_record_fill;
    recorders.vkCmdSetEvent = &transfer_test_record_set_event;

    gfx_object_handle<gfx_vk_command_buffer> buffer = begin_buffer("test encode");
    // The command buffer is handed a pointer to a local, so the table must outlive it. Declaring
    // recorders before buffer ensures that, as locals are destroyed in reverse order. The call
    // also has to come before encode for the fills to be seen.
    buffer->set_functions(&recorders);
    bool recorded = false;
    coordinator()->encode(buffer.get(), [&](gfx_transfer_encoder& encoder) {
        gfx_memory_ref whole = destination->memory_ref();
        // Clearing the destination first gives the bytes outside the copied range a known value to
        // compare with.
        encoder.fill_buffer(whole, 0x00);
        encoder.fill_buffer(source->memory_ref(), 0xAB);
        gfx_memory_ref from = source->memory_ref();
        // Only the offsets are changed; the length comes from the explicit 32 passed to the copy.
        // Source bytes 16 to 47 therefore go to destination bytes 8 to 39.
        from.offset = 16;
        gfx_memory_ref to = destination->memory_ref();
        to.offset = 8;
        encoder.copy_buffer(from, to, 32);
        encoder.set_event(event.get());
        encoder.on_complete(gfx_make_function_continuation([&recorded] { recorded = true; }));
    });
    // Checked before the submission, which shows that the continuation belongs to the end of
    // encoding and does not wait for the GPU.
    EXPECT_TRUE(recorded);
    submit_and_wait(buffer.get());

    // An assertion rather than an expectation, because the next line indexes the vector. Entry 0
    // is the clear of the destination, entry 1 the fill with 0xAB.
    ASSERT_EQ(g_transfer_recording.fill_words.size(), 2u);
    EXPECT_EQ(g_transfer_recording.fill_words[1], 0xABABABABu);
    ASSERT_EQ(g_transfer_recording.event_stages.size(), 1u);
    EXPECT_EQ(g_transfer_recording.event_stages[0], VkPipelineStageFlags(VK_PIPELINE_STAGE_TRANSFER_BIT));
    EXPECT_TRUE(event->is_set());

    // Has to follow the wait and precede the first read, or the CPU could see stale cached bytes.
    destination->invalidate();
    const uint8_t* bytes = destination->mapped();
    for (uint32_t i = 0; i < 64; ++i) {
        SCOPED_TRACE(i);
        // Bytes 7 and 40 lie just outside the copy, so a wrong offset or a length that is off
        // shows as a failure there.
        EXPECT_EQ(bytes[i], (i >= 8 && i < 40) ? 0xAB : 0x00);
    }
}

// An upload into an image nobody has used (layout UNDEFINED) and a read back on the transfer channel: the bytes
// come back whole, the image ends in the layout its usage suggests instead of staying UNDEFINED, a flipped blit
// reverses the rows, and an image left for the root queue ends in the layout its acquire asked for.
TEST_F(gfx_vk_transfer_gpu_test, scheduled_image_copies_round_trip_and_restore_layouts)
{
    constexpr uint32_t width = 4;
    constexpr uint32_t height = 4;
    constexpr uint32_t bytes = width * height * 4;
    gfx_object_handle<gfx_vk_image> image
        = make_image(width, height, gfx_texture_usage_sampled | gfx_texture_usage_copy_destination);
    // By its usage alone this image would rest in the colour attachment layout. Ending in GENERAL
    // therefore proves that the layout named in the acquire takes precedence.
    gfx_object_handle<gfx_vk_image> flipped
        = make_image(width, height, gfx_texture_usage_render_target | gfx_texture_usage_copy_source);
    ASSERT_EQ(image->layout(), VK_IMAGE_LAYOUT_UNDEFINED);

    gfx_object_handle<gfx_transfer_buffer> upload
        = coordinator()->create_transfer_buffer(0, gfx_transfer_upload, bytes, "test upload");
    gfx_object_handle<gfx_transfer_buffer> download
        = coordinator()->create_transfer_buffer(0, gfx_transfer_download, bytes, "test download");
    gfx_object_handle<gfx_transfer_buffer> download_flipped
        = coordinator()->create_transfer_buffer(0, gfx_transfer_download, bytes, "test download flipped");
    uint8_t* pattern = upload->get_mapped_pointer(0);
    // Multiplying by the odd number 7 keeps all 64 byte values distinct modulo 256, so any
    // misplaced pixel or channel is noticed.
    for (uint32_t i = 0; i < bytes; ++i)
        pattern[i] = uint8_t(i * 7 + 1);

    gfx_buffer_image_region whole;
    whole.width = width;
    whole.height = height;
    gfx_image_blit_region blit;
    blit.source_width = width;
    blit.source_height = height;
    blit.flip = 1;
    // Channel 1 is the transfer queue's. The order inside matters: the upload fills the image that
    // the blit reads, and the blit fills the image that the last copy reads. Each step also needs
    // a layout change between writing and reading, which the encoder has to supply.
    coordinator()->schedule(1, [&](gfx_transfer_encoder& encoder) {
        auto& vk_encoder = static_cast<gfx_vk_transfer_encoder&>(encoder);
        vk_encoder.copy_buffer_to_image(upload->get_memory_ref(), image.get(), std::span(&whole, 1));
        vk_encoder.blit_image(image.get(), flipped.get(), std::span(&blit, 1), 0);
        vk_encoder.copy_image_to_buffer(image.get(), download->get_memory_ref(), std::span(&whole, 1));
        vk_encoder.copy_image_to_buffer(flipped.get(), download_flipped->get_memory_ref(), std::span(&whole, 1));
        // Left for the root queue to move into its final layout once the transfer queue's work is done.
        vk_encoder.add_acquire(flipped.get(), VK_IMAGE_LAYOUT_GENERAL);
    });
    EXPECT_TRUE(coordinator()->has_pending_work());
    // Read before the flush, so that the difference checked afterwards counts just the acquire
    // caused by this work.
    const uint64_t acquires_before = coordinator()->acquire_submissions();
    coordinator()->flush();
    wait_for_coordinator();
    // The transfer channel's work reports completion only through the root queue's acquire.
    EXPECT_EQ(coordinator()->acquire_submissions(), acquires_before + 1);

    EXPECT_EQ(std::memcmp(download->get_mapped_pointer(0), pattern, bytes), 0);
    const uint8_t* rows = download_flipped->get_mapped_pointer(0);
    const uint32_t row_bytes = width * 4;
    // Row 0 of the flipped image is compared with row 3 of the pattern, which starts at byte 3 *
    // 16 = 48, and row 3 with the pattern's start.
    for (uint32_t row = 0; row < height; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(std::memcmp(rows + row * row_bytes, pattern + (height - 1 - row) * row_bytes, row_bytes), 0);
    }
    EXPECT_EQ(image->layout(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(flipped->layout(), VK_IMAGE_LAYOUT_GENERAL);
}

// Work scheduled on the root queue's channel runs before a command buffer submitted after it: the frame's copy
// reads what the transfer wrote.
TEST_F(gfx_vk_transfer_gpu_test, root_channel_work_precedes_later_submissions)
{
    std::unique_ptr<gfx_vk_buffer> written = host_buffer(16);
    std::unique_ptr<gfx_vk_buffer> copied = host_buffer(16);
    std::memset(written->mapped(), 0, 16);
    std::memset(copied->mapped(), 0, 16);
    // Channel 0 belongs to the root queue. The test never calls flush() itself, so submitting the
    // frame has to bring this fill ahead of the frame's own commands.
    coordinator()->schedule(
        0, [&](gfx_transfer_encoder& encoder) { encoder.fill_buffer(written->memory_ref(), 0x11); });
    EXPECT_TRUE(coordinator()->has_pending_work());

    gfx_object_handle<gfx_vk_command_buffer> frame = begin_buffer("test frame");
    VkBufferCopy region { 0, 0, 16 };
    // The copy is recorded directly rather than through a transfer encoder, so the barrier that
    // lets the host read its result has to be added by hand below.
    frame->functions().vkCmdCopyBuffer(
        frame->vk_command_buffer(), written->get_buffer(), copied->get_buffer(), 1, &region);
    frame->add_memory_barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
        VK_ACCESS_HOST_READ_BIT);
    // Pending barriers must be recorded before submit_and_wait ends the buffer.
    frame->flush_barriers();
    submit_and_wait(frame.get());
    wait_for_coordinator();

    copied->invalidate();
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(copied->mapped()[i], 0x11) << i;
    EXPECT_FALSE(coordinator()->has_pending_work());
}

TEST_F(gfx_vk_transfer_gpu_test, an_unknown_queue_choice_records_nothing)
{
    // Starting from an idle coordinator makes the later checks meaningful: pending work could then
    // come only from the call under test.
    wait_for_coordinator();
    bool called = false;
    // The valid choices are 0 for the root queue and 1 for the transfer queue, so 2 is the first
    // value out of range. The call has to leave the callback alone and open no encoder on either
    // channel.
    coordinator()->schedule(2, [&](gfx_transfer_encoder&) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_FALSE(coordinator()->has_pending_work());
    EXPECT_FALSE(coordinator()->channel(0).current);
    EXPECT_FALSE(coordinator()->channel(1).current);
}

// Several threads schedule on both channels while the main thread flushes and retires: every piece of work lands
// exactly once and the coordinator ends with nothing pending (a lost or doubled encoder would leave a byte unset or
// the pending count off, and the final wait would end in the device-lost report).
TEST_F(gfx_vk_transfer_gpu_test, threads_schedule_while_the_main_thread_flushes)
{
    constexpr uint32_t thread_count = 4;
    constexpr uint32_t fills_per_thread = 32;
    // Vulkan requires the offset and size of a buffer fill to be multiples of four, so this is the
    // smallest slice a fill can own.
    constexpr uint32_t slice = 4; // bytes per fill
    std::unique_ptr<gfx_vk_buffer> target = host_buffer(thread_count * fills_per_thread * slice);
    // The fills write values from 1 to 128, so a byte that is still zero belongs to a fill that
    // was lost.
    std::memset(target->mapped(), 0, target->size());

    std::atomic<uint32_t> finished { 0 };
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < fills_per_thread; ++i) {
                gfx_memory_ref ref = target->memory_ref();
                // Every fill has its own slice, so the threads never write the same bytes and the
                // order between channels does not matter. Thread 1 with i = 2 has number 34,
                // offset 136 and value 35.
                ref.offset = (t * fills_per_thread + i) * slice;
                ref.size = slice;
                const uint8_t value = uint8_t(1 + t * fills_per_thread + i);
                // Each thread alternates between the channels, and neighbouring threads start on
                // different ones, so both see contention. The reference and the value are captured
                // by copy because they are locals of the loop body.
                coordinator()->schedule(
                    (t + i) % 2, [ref, value](gfx_transfer_encoder& encoder) { encoder.fill_buffer(ref, value); });
            }
            // Counted after the thread's last schedule call, so once the count reaches
            // thread_count no more work can arrive.
            finished.fetch_add(1);
        });
    }
    // Keeps retiring while the threads are still scheduling, which is the overlap this test is
    // about.
    while (finished.load() < thread_count)
        m_device->retire_completed();
    // All threads are joined before the last flush, so that flush covers whatever is still
    // unsubmitted.
    for (std::thread& thread : threads)
        thread.join();
    coordinator()->flush();
    wait_for_coordinator();

    target->invalidate();
    // Fill n owns bytes 4n to 4n + 3 and wrote n + 1 there. The largest value, 128, fits a byte,
    // so no two slices share one and a fill in the wrong place is caught.
    for (uint32_t n = 0; n < thread_count * fills_per_thread; ++n) {
        SCOPED_TRACE(n);
        for (uint32_t b = 0; b < slice; ++b)
            ASSERT_EQ(target->mapped()[n * slice + b], uint8_t(1 + n));
    }
}

} // namespace
