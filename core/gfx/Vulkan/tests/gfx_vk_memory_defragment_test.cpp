// The memory controller of the lavapipe device: the memory commands, the memory report archive, and
// defragmentation of real textures and buffers, read back after their move.

#include "core/files/kmap.h"
#include "core/files/zip_archive.h"
#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_managed_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/Vulkan/gfx_vk_memory_defragmenter.h"
#include "core/gfx/Vulkan/gfx_vk_memory_report.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_resource_pool.h"
#include "core/gfx/Vulkan/gfx_vk_texture.h"
#include "core/gfx/Vulkan/gfx_vk_transfer_coordinator.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_command_line.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_managed_buffer.h"
#include "core/gfx/gfx_reports.h"
#include "core/gfx/gfx_transfer.h"
#include "core/thread/runloop.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <json/json.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Puts a Vulkan device's memory controller to work on live resources and compares what comes out
// with values the tests compute for themselves. The fixture's helpers upload bytes derived from a
// seed, wait by driving the GPU retirement and the runloop, and copy the bytes back, so a resource
// can be checked after a run without keeping its data. Both defragmentation tests follow one
// order: create resources, release some to open holes, let the device go idle, note the Vulkan
// handles, run the defragmenter, then compare. Text reports are cut into lines and fields by one
// splitter and matched against the device's own memory properties. The last test calls plain
// functions and needs no device.
std::vector<std::string> md_split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    // The rest after the last separator is added even when it is empty: "a\nb\n" gives "a", "b"
    // and "", and an empty text gives one empty part. The tests rely on this to prove that a text
    // ends with a line feed, and then drop that last part.
    parts.push_back(text.substr(start));
    return parts;
}

// Gives the same bytes for the same size and seed, so a test can recompute the expected contents
// instead of storing them. The i * 7 term alone repeats after 256 bytes, so i >> 9 adds one more
// for each 512 bytes passed; data shifted by a whole block then shows up. With seed 1, byte 0 is
// 41 and byte 512 is 41 + 3584 + 1 = 3626, which is 42 in 8 bits. As 41 is odd, two seeds below
// 256 differ in every byte.
std::vector<uint8_t> md_pattern(size_t bytes, uint32_t seed)
{
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i)
        data[i] = uint8_t(seed * 41 + i * 7 + (i >> 9));
    return data;
}

// Adds to the device fixture what the waits need: a runloop that the test itself can drive,
// because upload completions are run from there and a test that merely slept would not see them.
class memory_device_test : public gfx_vk_device_test {
protected:
    void SetUp() override
    {
        gfx_vk_device_test::SetUp();
        ASSERT_NE(m_device->memory_controller(), nullptr);
        ASSERT_NE(m_device->resource_pool(), nullptr);
        // Remembers whether the runloop is this fixture's own, so that TearDown leaves one that
        // existed before alone.
        m_own_runloop = !runloop_exists();
        if (m_own_runloop)
            runloop_create();
    }
    void TearDown() override
    {
        // The device can be null when SetUp stopped early, as TearDown runs even then. The wait
        // comes before the runloop is destroyed, so the GPU has finished while the runloop is
        // still there.
        if (m_device)
            m_device->wait_idle();
        if (m_own_runloop)
            runloop_destroy();
    }

    gfx_vk_memory_controller& controller() const { return *m_device->memory_controller(); }
    gfx_vk_transfer_coordinator* coordinator() const
    {
        // The cast is unchecked: it relies on the Vulkan device handing out its own kind of
        // coordinator.
        return static_cast<gfx_vk_transfer_coordinator*>(m_device->get_transfer_coordinator());
    }
    // Waits with the main thread's help: retirement, and the runloop, where completions of uploads run.
    void wait_until(const char* what, const std::function<bool()>& done) const
    {
        gfx_vk_wait_for_gpu(
            m_device, what,
            [&done] {
                (void)runloop_run_tasks(64, 0);
                // Asked after the tasks have run, so a completion that was waiting in the runloop
                // counts in this same round.
                return done();
            },
            __FILE__, __LINE__);
    }

    // A sampled 2D texture with the test pattern of the seed, uploaded.
    gfx_object_handle<gfx_vk_texture> make_texture(uint32_t seed, uint32_t size = 64) const
    {
        gfx_texture_desc desc;
        desc.type = texture_2d;
        desc.format = gfx_render_surface_format::rgba8;
        desc.usage = gfx_texture_usage_sampled;
        desc.width = size;
        desc.height = size;
        gfx_object_handle<gfx_texture> made
            = m_device->create_texture(desc, gfx_sampler_desc {}, "defragment texture", nullptr, true);
        EXPECT_TRUE(made);
        // The handle that create_texture returned is typed for the base class and ends with this
        // function. Retaining under the derived type takes a reference of its own, which keeps the
        // texture alive for the caller.
        auto texture = gfx_object_handle<gfx_vk_texture>::retain(static_cast<gfx_vk_texture*>(made.get()));
        // Four bytes per pixel, as the format is rgba8: the default size of 64 gives 64 * 64 * 4 =
        // 16384 bytes.
        const std::vector<uint8_t> data = md_pattern(size_t(size) * size * 4, seed);
        texture->begin_specify(true);
        texture->specify_level(data.data(), 0, 0, desc.format);
        texture->end_specify();
        // A plain pointer is enough for the condition, because the handle above outlives the wait.
        gfx_vk_texture* raw = texture.get();
        // Both conditions have to hold: a texture that reports itself done but still has a
        // transfer pending is not yet ready for the tests.
        wait_until("texture upload", [raw] { return raw->is_done() && !raw->transfer_pending(); });
        return texture;
    }

    // A device-memory static buffer with the test pattern of the seed, uploaded.
    gfx_object_handle<gfx_vk_buffer_static> make_buffer(uint32_t seed, uint64_t size, uint32_t kind = 0) const
    {
        gfx_object_handle<gfx_buffer_static> made
            = m_device->create_static_buffer(size, gfx_buffer_usage_vertex, gfx_memory_pool_main, "defragment", kind);
        EXPECT_TRUE(made);
        const std::vector<uint8_t> data = md_pattern(size, seed);
        // The pattern has exactly the size the buffer was created with, so the copy fills the
        // storage from begin_specify completely. It must be finished before end_specify hands the
        // contents over.
        std::memcpy(made->begin_specify(), data.data(), data.size());
        made->end_specify();
        gfx_buffer_static* raw = made.get();
        wait_until("buffer upload", [raw] { return raw->is_done(); });
        return gfx_object_handle<gfx_vk_buffer_static>::retain(static_cast<gfx_vk_buffer_static*>(made.get()));
    }

    // Copies the texture into a download buffer on the GPU and returns the bytes. It works for
    // formats of four bytes per pixel only, since the size is computed that way, and the region
    // sets nothing but width and height, leaving the other fields at their defaults.
    std::vector<uint8_t> read_texture(gfx_vk_texture* texture) const
    {
        const gfx_texture_desc& desc = texture->desc();
        const uint64_t bytes = uint64_t(desc.width) * desc.height * 4;
        gfx_object_handle<gfx_transfer_buffer> download
            = coordinator()->create_transfer_buffer(0, gfx_transfer_download, bytes, "defragment download");
        gfx_buffer_image_region region;
        region.width = desc.width;
        region.height = desc.height;
        coordinator()->schedule(gfx_transfer_root_queue, [&](gfx_transfer_encoder& encoder) {
            encoder.copy_image_to_buffer(texture, download->get_memory_ref(), std::span(&region, 1));
        });
        // The copy has only been scheduled so far. The wait that follows is for the coordinator as
        // a whole, not for this one copy, so other transfers still pending prolong it.
        coordinator()->flush();
        gfx_vk_transfer_coordinator* transfers = coordinator();
        wait_until("texture read-back", [transfers] { return !transfers->has_pending_work(); });
        const uint8_t* mapped = download->get_mapped_pointer(0);
        // The bytes are copied out here because the mapped pointer belongs to the download buffer,
        // whose handle is released on return.
        return std::vector<uint8_t>(mapped, mapped + bytes);
    }

    std::vector<uint8_t> read_buffer(gfx_buffer* source, uint64_t size) const
    {
        gfx_object_handle<gfx_readback_buffer> readback = m_device->create_readback_buffer(size, "defragment read");
        gfx_object_handle<gfx_command_buffer> buffer = m_device->create_command_buffer(gfx_work_graphics, "read");
        buffer->begin();
        // Shared by the continuation and the wait condition, so the flag lives as long as either
        // of them, even if this function has already returned. It is atomic so that the
        // continuation may set it from another thread.
        auto copied = std::make_shared<std::atomic<bool>>(false);
        // Recorded between begin and end; the continuation sets the flag once the copy has
        // completed, and the data may be read only after that.
        readback->copy_from(buffer.get(), source, 0, gfx_make_function_continuation([copied] { *copied = true; }));
        buffer->end();
        buffer->submit();
        wait_until("buffer read-back", [copied] { return copied->load(); });
        const auto* data = static_cast<const uint8_t*>(readback->get_data());
        return std::vector<uint8_t>(data, data + size);
    }

    // Starts a run and drives the main thread (retirement, the runloop, frames) until it has ended.
    void defragment()
    {
        gfx_vk_memory_controller& memory = controller();
        // The tests skip themselves when the count is not 0, so this catches a pause that began
        // since. A failing ASSERT leaves only this function, and the calling test goes on.
        ASSERT_EQ(memory.defrag_paused(), 0);
        memory.start_defragmentation();
        // Each round retires finished GPU work, runs tasks and ends a frame before it asks whether
        // the run is over. A run that does not end in time is an EXPECT failure, so the caller's
        // comparisons still take place.
        EXPECT_TRUE(wait_for([&] {
            m_device->retire_completed();
            (void)runloop_run_tasks(64, 0);
            m_device->end_frame();
            return !memory.is_defragmenting();
        }));
    }

    // Stays false when SetUp fails before its runloop check, and TearDown then destroys nothing.
    bool m_own_runloop = false;
};

} // namespace

TEST_F(memory_device_test, info_lists_every_heap_and_memory_type_of_the_device)
{
    gfx_vk_test_command_line command_line;
    // The commands are registered just around the one call, so they do not stay behind for other
    // tests.
    controller().register_commands();
    const std::string text = command_line.run("gfx memory info");
    controller().unregister_commands();

    const VkPhysicalDeviceMemoryProperties& properties = m_device->memory_properties();
    std::vector<std::string> lines = md_split(text, '\n');
    ASSERT_EQ(lines.back(), "") << "every line ends with a line feed";
    lines.pop_back();
    // One headline, one line per heap and one per memory type: 2 heaps and 3 types would make 6
    // lines. As an ASSERT it also guards the indexing below, where the line counter runs up to
    // exactly this number.
    ASSERT_EQ(lines.size(), 1 + properties.memoryHeapCount + properties.memoryTypeCount) << text;
    EXPECT_EQ(lines[0], "Total of " + std::to_string(properties.memoryHeapCount) + " heaps:");
    size_t line = 1;
    for (uint32_t heap = 0; heap < properties.memoryHeapCount; ++heap) {
        EXPECT_EQ(lines[line++],
            "\tHeap " + std::to_string(heap)
                + " - Flags: " + gfx_vk_memory_heap_flags_name(properties.memoryHeaps[heap].flags)
                + ", size: " + gfx_format_byte_size(properties.memoryHeaps[heap].size));
        // The types are listed under the heap they belong to, not in one run by index. A type has
        // a single heapIndex, so the two loops together visit it once.
        for (uint32_t type = 0; type < properties.memoryTypeCount; ++type) {
            if (properties.memoryTypes[type].heapIndex != heap)
                continue;
            EXPECT_EQ(lines[line++],
                "\t\tMemory type " + std::to_string(type)
                    + ", flags: " + gfx_vk_memory_property_flags_name(properties.memoryTypes[type].propertyFlags));
        }
    }
    // The names above come from the same naming function on the expected side, so this compares
    // with a literal spelling as well. Vulkan guarantees at least one device-local heap, so the
    // text must occur.
    EXPECT_NE(text.find("VK_MEMORY_HEAP_DEVICE_LOCAL_BIT"), std::string::npos) << text;
}

TEST_F(memory_device_test, the_memory_report_archive_holds_a_budget_csv_and_the_allocator_json)
{
    // Something in device memory, so that the numbers are not all zero.
    gfx_object_handle<gfx_vk_buffer_static> buffer = make_buffer(1, 64 * 1024);

    test_folder folder;
    gfx_object_handle<gfx_perf_report_container> container = gfx_create_perf_report_container(folder.path());
    container->add_report(controller().create_memory_report());
    std::string path;
    ASSERT_FALSE(gfx_write_report_zip(container.get(), "Memory test", path).failed()) << path;
    container.reset();

    kmap_class file(path);
    std::unique_ptr<UTL_zip_archive> archive = UTL_zip_archive::open(file);
    ASSERT_TRUE(archive) << path;
    std::vector<uint8_t> csv_bytes;
    std::vector<uint8_t> json_bytes;
    ASSERT_FALSE(archive->read_file("Memory/budget.csv", csv_bytes).failed());
    ASSERT_FALSE(archive->read_file("Memory/memory_report.json", json_bytes).failed());

    const std::string csv(csv_bytes.begin(), csv_bytes.end());
    std::vector<std::string> rows = md_split(csv, '\n');
    // The empty last part shows that the last row ends with a line feed; it is removed so that the
    // row count is the headline plus one row per heap.
    ASSERT_EQ(rows.back(), "");
    rows.pop_back();
    const VkPhysicalDeviceMemoryProperties& properties = m_device->memory_properties();
    ASSERT_EQ(rows.size(), 1 + properties.memoryHeapCount) << csv;
    EXPECT_EQ(rows[0], "Type,Block Bytes,Allocation Bytes,Usage,Budget,Dedicated");
    uint64_t block_bytes = 0;
    for (uint32_t heap = 0; heap < properties.memoryHeapCount; ++heap) {
        // A row such as "X,1,2,3,4," splits into six fields, because the splitter keeps the empty
        // part after the last comma. That sixth field is the Dedicated column.
        const std::vector<std::string> fields = md_split(rows[1 + heap], ',');
        ASSERT_EQ(fields.size(), 6u) << rows[1 + heap];
        EXPECT_EQ(fields[0], gfx_vk_memory_heap_flags_name(properties.memoryHeaps[heap].flags));
        // In column order: block bytes, allocation bytes, usage and budget.
        uint64_t numbers[4] = {};
        for (int i = 0; i < 4; ++i) {
            const std::string& field = fields[1 + i];
            ASSERT_FALSE(field.empty());
            // Checked before the conversion because std::stoull throws on text without a number
            // and accepts a minus sign, wrapping the value. The test for an empty field is
            // separate, since an empty string contains no wrong character either.
            ASSERT_EQ(field.find_first_not_of("0123456789"), std::string::npos) << field;
            numbers[i] = std::stoull(field);
        }
        EXPECT_GE(numbers[0], numbers[1]) << "allocation bytes lie inside block bytes";
        EXPECT_GT(numbers[3], 0u) << "every heap has a budget";
        EXPECT_EQ(fields[5], "") << "the Dedicated column stays empty";
        // Summed over the heaps, so the test need not know which of them holds the buffer made at
        // the start; that buffer is why the sum must be above 0.
        block_bytes += numbers[0];
    }
    EXPECT_GT(block_bytes, 0u);

    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::string json(json_bytes.begin(), json_bytes.end());
    std::istringstream stream(json);
    // Only the form is checked: the text has to parse, and the root must be an object with
    // members. Names and values inside it are left open.
    ASSERT_TRUE(Json::parseFromStream(builder, stream, &root, &errors)) << errors << "\n" << json;
    EXPECT_TRUE(root.isObject());
    EXPECT_FALSE(root.empty());
}

TEST_F(memory_device_test, defragmentation_moves_textures_and_buffers_and_keeps_their_contents)
{
    if (controller().defrag_paused() != 0)
        GTEST_SKIP() << "the device uses sparse memory, which keeps the defragmenter paused";
    // Resources made in turn and every other one released leave holes that the later ones can move into.
    std::vector<gfx_object_handle<gfx_vk_texture>> textures;
    std::vector<gfx_object_handle<gfx_vk_buffer_static>> buffers;
    // Textures of 16 KiB alternate with buffers of 48 KiB. Indices 0, 2, 4 and 6 are released
    // below; 1, 3, 5 and 7 stay and are compared after the run.
    for (uint32_t i = 0; i < 8; ++i) {
        textures.push_back(make_texture(i));
        buffers.push_back(make_buffer(100 + i, 48 * 1024));
    }
    // A managed buffer moved to device memory: its device copy moves too, and it is device-resident afterwards.
    gfx_set_frame_times(1000.0, 1000.0);
    const uint64_t managed_size = 32 * 1024;
    gfx_object_handle<gfx_buffer_static> managed_made
        = m_device->create_static_buffer(managed_size, gfx_buffer_usage_vertex, gfx_memory_pool_main, "managed", 1);
    // A dynamic_cast, because the object is asked for through the general buffer call and the test
    // has to establish that the last argument, 1, really gave a managed buffer.
    auto* managed = dynamic_cast<gfx_vk_managed_buffer*>(managed_made.get());
    ASSERT_NE(managed, nullptr);
    const std::vector<uint8_t> managed_pattern = md_pattern(managed_size, 77);
    std::memcpy(managed->begin_specify(), managed_pattern.data(), managed_pattern.size());
    managed->end_specify();
    (void)managed->get_memory_ref(); // bound: it moves to the device
    wait_until("managed buffer on the device", [managed] { return managed->get_state() == gfx_managed_buffer_device; });
    // Taken only after the buffer has reached the device, so a different handle later comes from
    // the run and not from this first move.
    const VkBuffer managed_before = managed->device_buffer();

    for (uint32_t i = 0; i < 8; i += 2) {
        textures[i].reset();
        buffers[i].reset();
    }
    // The device is idle before and after the frame ends, so the releases above are no longer in
    // use by the GPU and the states below are recorded at rest.
    m_device->wait_idle();
    m_device->end_frame();
    m_device->wait_idle();

    // What a texture looked like before the run. The pointer stays valid because the handles in
    // the textures vector live to the end of the test; the image is kept for comparison only, as a
    // move may have replaced it.
    struct texture_before {
        gfx_vk_texture* texture;
        uint32_t seed;
        VkImage image;
        VkDeviceSize offset;
    };
    struct buffer_before {
        gfx_vk_buffer_static* buffer;
        uint32_t seed;
        VkBuffer handle;
        VkDeviceSize offset;
    };
    std::vector<texture_before> texture_states;
    std::vector<buffer_before> buffer_states;
    for (uint32_t i = 1; i < 8; i += 2) {
        // This handle goes at the end of each pass, so the test holds no reference of its own to
        // the old image while the defragmenter runs.
        gfx_object_handle<gfx_vk_image> image = textures[i]->image_at(0);
        texture_states.push_back({ textures[i].get(), i, image->image(), image->allocation()->offset() });
        buffer_states.push_back(
            { buffers[i].get(), 100 + i, buffers[i]->vk_buffer(), buffers[i]->allocation()->offset() });
    }
    // A view follows its texture onto the new image.
    gfx_object_handle<gfx_texture_view> view
        = textures[7]->create_view(gfx_render_surface_format::rgba8, 0, 0, 1, 0, 1, false, gfx_texture_usage_sampled);
    auto* vk_view = static_cast<gfx_vk_texture_view*>(view.get());
    const VkImageView view_before = vk_view->image_view();
    // Counted after the releases and compared again at the end: a move swaps the storage behind a
    // resource and must neither add an entry to the pool nor lose one.
    const size_t listed_textures = m_device->resource_pool()->texture_count();
    const size_t listed_buffers = m_device->resource_pool()->buffer_count();

    defragment();

    // Which resources move is up to the defragmenter, so new places are checked only where a
    // handle changed, while contents are checked for all nine candidates: four textures, four
    // buffers and the managed buffer.
    size_t moved = 0;
    for (const texture_before& state : texture_states) {
        SCOPED_TRACE("texture " + std::to_string(state.seed));
        gfx_object_handle<gfx_vk_image> image = state.texture->image_at(0);
        if (image->image() != state.image) {
            ++moved;
            EXPECT_NE(image->allocation()->offset(), state.offset) << "the page names its new place";
            // The handle kept in the texture itself has to follow the move, or its users would go
            // on naming the old image.
            EXPECT_EQ(reinterpret_cast<VkImage>(state.texture->m_image_handle), image->image());
            EXPECT_EQ(image->layout(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        }
        EXPECT_EQ(read_texture(state.texture), md_pattern(64 * 64 * 4, state.seed));
    }
    for (const buffer_before& state : buffer_states) {
        SCOPED_TRACE("buffer " + std::to_string(state.seed));
        if (state.buffer->vk_buffer() != state.handle) {
            ++moved;
            EXPECT_NE(state.buffer->allocation()->offset(), state.offset) << "the page names its new place";
            // The memory reference is built from the buffer's current handle, so whoever asks
            // after the move gets the new one.
            EXPECT_EQ(state.buffer->get_memory_ref().buffer, uint64_t(state.buffer->vk_buffer()));
        }
        EXPECT_EQ(read_buffer(state.buffer, 48 * 1024), md_pattern(48 * 1024, state.seed));
    }
    EXPECT_EQ(managed->get_state(), gfx_managed_buffer_device) << "let go at the end of the run";
    if (managed->device_buffer() != managed_before) {
        ++moved;
        EXPECT_EQ(managed->get_memory_ref().buffer, uint64_t(managed->device_buffer()));
    }
    EXPECT_EQ(read_buffer(managed, managed_size), managed_pattern);
    EXPECT_GT(moved, 0u) << "the holes should have drawn some of the resources into them";
    // The last recorded state is that of textures[7], the one with the view. The view is expected
    // to change only if that texture moved.
    if (textures[7]->image_at(0)->image() != texture_states.back().image) {
        EXPECT_NE(vk_view->image_view(), view_before) << "the view was made again over the moved image";
    }
    EXPECT_EQ(m_device->resource_pool()->texture_count(), listed_textures);
    EXPECT_EQ(m_device->resource_pool()->buffer_count(), listed_buffers);
}

TEST_F(memory_device_test, memory_the_gpu_may_write_or_nobody_offered_stays_where_it_is)
{
    if (controller().defrag_paused() != 0)
        GTEST_SKIP() << "the device uses sparse memory, which keeps the defragmenter paused";
    // Holes first, then what must not move: a mapped buffer (never offered), a texture whose storage has no
    // contents yet (undefined layout), a render target and a storage buffer (the GPU writes them).
    std::vector<gfx_object_handle<gfx_vk_texture>> fillers;
    // Made before the resources under test and all released later, so the holes come from memory
    // handed out earlier.
    for (uint32_t i = 0; i < 6; ++i)
        fillers.push_back(make_texture(i, 32));

    gfx_object_handle<gfx_vk_buffer_static> mapped = make_buffer(7, 16 * 1024, 2);
    ASSERT_NE(mapped->mapped(), nullptr);

    gfx_texture_desc desc;
    desc.type = texture_2d;
    desc.format = gfx_render_surface_format::rgba8;
    desc.width = 32;
    desc.height = 32;
    desc.usage = gfx_texture_usage_sampled;
    gfx_object_handle<gfx_texture> blank_made
        = m_device->create_texture(desc, gfx_sampler_desc {}, "no contents", nullptr, false);
    auto* blank = static_cast<gfx_vk_texture*>(blank_made.get());
    // Gives the texture an image without uploading anything.
    blank->allocate_storage(false, nullptr);
    desc.usage = gfx_texture_usage_sampled | gfx_texture_usage_render_target;
    gfx_object_handle<gfx_texture> target_made
        = m_device->create_texture(desc, gfx_sampler_desc {}, "render target", nullptr, false);
    auto* target = static_cast<gfx_vk_texture*>(target_made.get());
    target->allocate_storage(true, nullptr);

    gfx_object_handle<gfx_buffer_static> storage_made
        = m_device->create_static_buffer(16 * 1024, gfx_buffer_usage_storage, gfx_memory_pool_main, "storage", 0);
    storage_made->provide_storage();
    gfx_buffer_static* storage_raw = storage_made.get();
    wait_until("storage", [storage_raw] { return storage_raw->is_done(); });
    auto* storage = static_cast<gfx_vk_buffer_static*>(storage_made.get());

    for (uint32_t i = 0; i < 6; ++i)
        fillers[i].reset();
    m_device->wait_idle();
    m_device->end_frame();
    m_device->wait_idle();

    // Memory and offset are noted together, as the same offset in another memory block would be a
    // different place.
    const VkDeviceMemory mapped_memory = mapped->allocation()->memory();
    const VkDeviceSize mapped_offset = mapped->allocation()->offset();
    const VkBuffer mapped_handle = mapped->vk_buffer();
    const VkImage blank_image = blank->image_at(0)->image();
    const VkImage target_image = target->image_at(0)->image();
    const VkBuffer storage_handle = storage->vk_buffer();

    defragment();

    EXPECT_EQ(mapped->vk_buffer(), mapped_handle);
    EXPECT_EQ(mapped->allocation()->memory(), mapped_memory);
    EXPECT_EQ(mapped->allocation()->offset(), mapped_offset);
    // Read through the mapping itself, without a GPU copy, so it also shows that the pointer the
    // CPU holds still reaches the data.
    EXPECT_EQ(std::vector<uint8_t>(mapped->mapped(), mapped->mapped() + 16 * 1024), md_pattern(16 * 1024, 7));
    EXPECT_EQ(blank->image_at(0)->image(), blank_image);
    EXPECT_EQ(target->image_at(0)->image(), target_image);
    EXPECT_EQ(storage->vk_buffer(), storage_handle);
}

TEST(gfx_vk_defragment_rules, copies_cover_every_level_and_layer_and_only_read_layouts_qualify)
{
    // A width of 256 is 2 to the power of 8, so halving it down to 1 takes nine levels.
    const std::vector<VkImageCopy> regions
        = gfx_vk_defragment_image_regions({ 256, 64, 1 }, 9, 4, VK_IMAGE_ASPECT_COLOR_BIT);
    // Each side halves on its own and stops at 1. The height gets there at level 6, where the
    // width is still 4; without the lower limit the levels after it would have a height of 0.
    const uint32_t expected[9][2]
        = { { 256, 64 }, { 128, 32 }, { 64, 16 }, { 32, 8 }, { 16, 4 }, { 8, 2 }, { 4, 1 }, { 2, 1 }, { 1, 1 } };
    ASSERT_EQ(regions.size(), 9u);
    for (uint32_t level = 0; level < 9; ++level) {
        SCOPED_TRACE(level);
        EXPECT_EQ(regions[level].srcSubresource.mipLevel, level);
        EXPECT_EQ(regions[level].dstSubresource.mipLevel, level);
        // One region covers the four layers of its level, which is why there are 9 regions and not
        // 36.
        EXPECT_EQ(regions[level].srcSubresource.layerCount, 4u);
        EXPECT_EQ(regions[level].extent.width, expected[level][0]);
        EXPECT_EQ(regions[level].extent.height, expected[level][1]);
        EXPECT_EQ(regions[level].extent.depth, 1u);
    }

    struct row {
        VkImageLayout layout;
        bool movable;
    };
    // The movable layouts are those in which the image is only read. An undefined image has no
    // contents to carry over, and the general, attachment and transfer destination layouts allow
    // writes that a copy could miss.
    const row rows[] = {
        { VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, true },
        { VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL, true },
        { VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, true },
        { VK_IMAGE_LAYOUT_UNDEFINED, false },
        { VK_IMAGE_LAYOUT_GENERAL, false },
        { VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, false },
        { VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, false },
        { VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, false },
    };
    for (const row& r : rows)
        EXPECT_EQ(gfx_vk_defragmentable_layout(r.layout), r.movable) << r.layout;
}
