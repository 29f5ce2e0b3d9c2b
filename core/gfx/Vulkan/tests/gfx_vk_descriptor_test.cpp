// Descriptor layouts, pools, sets and update templates: the tables and sizing rules without a device, and on
// lavapipe the layouts, the streaming pools over frames (growth, shrinking, retirement by queue generation), static
// sets given back only after the GPU is done, the write cache of the templates, and pushed sets.

#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"
#include "core/gfx/Vulkan/gfx_vk_descriptor_layout.h"
#include "core/gfx/Vulkan/gfx_vk_descriptor_pool.h"
#include "core/gfx/Vulkan/gfx_vk_descriptor_template.h"
#include "core/gfx/Vulkan/gfx_vk_framebuffer.h"
#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/Vulkan/gfx_vk_image_transition.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_resource_pool.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_texture.h"
#include "core/types/UTL_services.h"
#include "tools/testing/wait_for.h"

#include <barrier>
#include <gtest/gtest.h>
#include <utility>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Checks the descriptor-set path in two stages: first the pure functions that translate bindings,
// size pools and choose layout flags, then the same rules at work on a device. On the device a
// template reads a plain data struct by byte offsets and writes a record taken from the layout's
// pool container for one queue. Streaming records come from pools that retire when full and return
// after the GPU work that may use them; static records are taken and given back one by one. The
// order within a frame matters throughout: take and write sets, submit and retire, then
// maintain().
gfx_binding_desc make_binding(const char* name, gfx_binding_type type, uint32_t set, uint32_t number, uint32_t count,
    uint32_t first_element, uint32_t data_offset, uint8_t stages, uint32_t dynamic_index = gfx_mapping_none)
{
    gfx_binding_desc binding;
    binding.name = name;
    binding.type = type;
    binding.set = set;
    binding.binding = number;
    binding.count = count;
    binding.first_element = first_element;
    binding.data_offset = data_offset;
    binding.dynamic_index = dynamic_index;
    binding.stages = stages;
    return binding;
}

// Set 0: a uniform buffer seen by both stages, a dynamic uniform buffer, a storage buffer. Set 1: nothing.
// Set 2: two combined image samplers and a sampler.
struct set0_data {
    // The template reaches these members by the offsets given in sample_layout_desc, through an
    // untyped pointer. A template for set 0 must therefore be given a set0_data and one for set 2
    // a set2_data.
    gfx_buffer* uniform = nullptr;
    gfx_buffer* dynamic_uniform = nullptr;
    gfx_memory_ref storage;
};
// The two image pointers lie next to each other because they feed one binding of count 2. A null
// image makes its slot fall back to the default texture.
struct set2_data {
    gfx_bindable_image* images[2] = {};
    gfx_sampler* sampler = nullptr;
};

gfx_descriptor_layout_desc sample_layout_desc()
{
    gfx_descriptor_layout_desc desc;
    desc.bindings.push_back(make_binding("u_frame", gfx_binding_type::uniform_buffer, 0, 0, 1, 0,
        offsetof(set0_data, uniform), gfx_stage_vertex | gfx_stage_fragment));
    // The last argument is the binding's place among the set's dynamic offsets; the cache test
    // reads it back as dynamic_offsets[0].
    desc.bindings.push_back(make_binding("u_object", gfx_binding_type::uniform_buffer_dynamic, 0, 1, 1, 1,
        offsetof(set0_data, dynamic_uniform), gfx_stage_vertex, 0));
    desc.bindings.push_back(make_binding(
        "s_items", gfx_binding_type::storage_buffer, 0, 2, 1, 2, offsetof(set0_data, storage), gfx_stage_fragment));
    desc.bindings.push_back(make_binding("t_pair", gfx_binding_type::combined_image_sampler, 2, 0, 2, 0,
        offsetof(set2_data, images), gfx_stage_fragment));
    // The sampler's first element is 2 because the image pair before it takes elements 0 and 1. A
    // set's records are indexed by element, not by binding number, so records[2] is this sampler.
    desc.bindings.push_back(make_binding(
        "s_point", gfx_binding_type::sampler, 2, 1, 1, 2, offsetof(set2_data, sampler), gfx_stage_fragment));
    // The counts must agree with the bindings above: 1 + 1 + 1 elements in set 0, of which one is
    // dynamic, and 2 + 1 in set 2. Set 1 keeps its defaults.
    desc.element_count[0] = 3;
    desc.dynamic_buffer_count[0] = 1;
    desc.element_count[2] = 3;
    return desc;
}

// Three sets cover indices 0 to 2, the empty set 1 included. Without an argument no set is pushed.
gfx_vk_layout_module_facts sample_facts(uint32_t push_set = gfx_mapping_none)
{
    gfx_vk_layout_module_facts facts;
    facts.set_count = 3;
    facts.push_set_index = push_set;
    return facts;
}

gfx_update_template_desc template_desc(uint32_t set, std::initializer_list<uint32_t> bindings)
{
    gfx_update_template_desc desc;
    desc.set = set;
    for (uint32_t binding : bindings)
        desc.entries.push_back({ binding, 0 });
    return desc;
}

// The tables.

TEST(descriptor_tables, kinds_map_to_vulkan_types_and_stage_bits_to_stages)
{
    const VkDescriptorType expected[]
        = { VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_SAMPLER, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
              VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
              VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC };
    // Kinds count from 1, so kind 1 stands at expected[0] and kind 8 at expected[7]. The next test
    // takes the two numbers just outside that range.
    for (uint32_t kind = 1; kind <= 8; ++kind)
        EXPECT_EQ(gfx_vk_descriptor_type(kind), expected[kind - 1]) << "kind " << kind;
    EXPECT_EQ(
        gfx_vk_descriptor_stages(3), VkShaderStageFlags(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT));
    EXPECT_EQ(gfx_vk_descriptor_stages(4), VkShaderStageFlags(VK_SHADER_STAGE_COMPUTE_BIT));
    EXPECT_EQ(gfx_vk_descriptor_stages(0), 0u);
}

TEST(descriptor_tables, an_unknown_kind_is_fatal)
{
    // The threadsafe style starts the test program anew for the dying child instead of going on in
    // a bare fork, which is unreliable once other threads run. googletest restores the flag after
    // the test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)gfx_vk_descriptor_type(9), "Unknown descriptor type");
    EXPECT_DEATH((void)gfx_vk_descriptor_type(0), "Unknown descriptor type");
}

TEST(descriptor_tables, a_set_lists_its_own_bindings_and_pools_them_by_type_in_first_seen_order)
{
    gfx_descriptor_layout_desc desc = sample_layout_desc();
    // A second plain uniform binding, with four descriptors, added last so that it is separated
    // from u_frame by other types. Its data offset is not used here, as no data is read.
    desc.bindings.push_back(make_binding("u_more", gfx_binding_type::uniform_buffer, 0, 3, 4, 3, 48, gfx_stage_vertex));

    const std::vector<VkDescriptorSetLayoutBinding> set0 = gfx_vk_set_layout_bindings(desc, 0);
    ASSERT_EQ(set0.size(), 4u);
    EXPECT_EQ(set0[0].binding, 0u);
    EXPECT_EQ(set0[0].stageFlags, VkShaderStageFlags(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT));
    EXPECT_EQ(set0[1].descriptorType, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC);
    EXPECT_EQ(set0[3].descriptorCount, 4u);
    EXPECT_EQ(set0[3].pImmutableSamplers, nullptr);
    EXPECT_TRUE(gfx_vk_set_layout_bindings(desc, 1).empty());

    const std::vector<VkDescriptorPoolSize> sizes = gfx_vk_set_pool_sizes(desc, 0);
    // Four bindings give three pool sizes: the uniform buffers merge to 1 + 4 = 5 and keep the
    // place of u_frame, which was seen first.
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_EQ(sizes[0].type, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
    EXPECT_EQ(sizes[0].descriptorCount, 5u) << "both uniform-buffer bindings in one entry";
    EXPECT_EQ(sizes[1].type, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC);
    EXPECT_EQ(sizes[2].type, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
}

TEST(descriptor_tables, layout_flags_follow_the_push_set_and_the_descriptor_buffers)
{
    struct flag_case {
        uint32_t set;
        uint32_t push_set;
        bool push_descriptors;
        bool descriptor_buffers;
        VkDescriptorSetLayoutCreateFlags flags;
    };
    const VkDescriptorSetLayoutCreateFlags push = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    const VkDescriptorSetLayoutCreateFlags buffer = VK_DESCRIPTOR_SET_LAYOUT_CREATE_DESCRIPTOR_BUFFER_BIT_EXT;
    // The two flags are decided apart from each other. The push flag needs both the set to be the
    // module's push set and push descriptors to be on; the buffer flag follows the device alone,
    // so set 2 gets it although set 0 is the push set.
    const flag_case cases[] = {
        { 0, 0, true, false, push },
        { 1, 0, true, false, 0 }, // not the push set
        { 0, 0, false, false, 0 }, // push descriptors switched off
        { 0, gfx_mapping_none, true, false, 0 }, // a module without a push set
        { 0, 0, true, true, push | buffer },
        { 2, 0, false, true, buffer },
    };
    for (const flag_case& c : cases) {
        // Four sets are declared so that each index used in the table lies inside the module.
        gfx_vk_layout_module_facts module;
        module.set_count = 4;
        module.push_set_index = c.push_set;
        gfx_vk_descriptor_device_facts device;
        device.push_descriptors = c.push_descriptors;
        device.descriptor_buffers = c.descriptor_buffers;
        EXPECT_EQ(gfx_vk_set_layout_flags(c.set, module, device), c.flags)
            << "set " << c.set << " push set " << c.push_set << " push " << c.push_descriptors << " buffers "
            << c.descriptor_buffers;
    }
}

// Feeds a steady per-frame demand through the window and the target rule, frame by frame.
struct sizing_run {
    gfx_vk_descriptor_window demand;
    // Carried from frame to frame, because the sizing rule depends on the old target as well as on
    // the demand: a target that is only somewhat too large is kept.
    uint32_t target = gfx_vk_descriptor_stream::k_first_target;

    // The new sample goes in before the average is taken, so a frame's own demand already counts
    // towards its target.
    void frame(uint32_t sets)
    {
        demand.push(sets);
        target = gfx_vk_descriptor_target_size(target, demand.average());
    }
};

TEST(descriptor_sizing, a_demand_of_100_grows_to_128_and_a_drop_to_10_settles_at_32)
{
    sizing_run run;
    // One sample is enough to reach 128 because the average divides by the samples taken so far.
    // Dividing by the full window of 16 would give 6 and leave the target at 8.
    run.frame(100);
    EXPECT_EQ(run.target, 128u) << "grows at once to the power of two above the demand";
    for (int i = 0; i < 20; ++i)
        run.frame(100);
    EXPECT_EQ(run.target, 128u);

    // The window still remembers the 100s: the target holds while the average is 33 or more.
    for (int frame = 1; frame <= 16; ++frame) {
        // After k low frames the average is (100 x (16 - k) + 10k) / 16, cut to a whole number.
        // Frame 11 gives 610 / 16 = 38, which rounds up to 64, and 128 is not more than twice
        // that, so it stays. Frame 12 gives 520 / 16 = 32; 128 is more than 64, so the target
        // falls to 32.
        run.frame(10);
        const uint64_t average = run.demand.average();
        if (average >= 33)
            EXPECT_EQ(run.target, 128u) << "frame " << frame << " average " << average;
        else
            EXPECT_EQ(run.target, 32u) << "frame " << frame << " average " << average;
    }
    // Sixteen low frames have pushed the last 100 out of the window.
    EXPECT_EQ(run.demand.average(), 10u);
    for (int i = 0; i < 20; ++i)
        run.frame(10);
    EXPECT_EQ(run.target, 32u) << "16 is not below half of 32";
}

TEST(descriptor_sizing, the_target_stays_between_8_and_2048)
{
    struct target_case {
        uint32_t target;
        uint64_t average;
        uint32_t expected;
    };
    // The wanted size is the average rounded up to a power of two and held between 8 and 2048.
    // Growth is taken at once, but shrinking only when the target is more than twice the wanted
    // size. An average of 20 wants 32: a target of 64 is kept, since 64 is not above 64, while 65
    // drops to 32. An average of 3 wants the floor of 8, so 16 is kept and 2048 falls straight to
    // 8.
    const target_case cases[] = {
        { 8, 0, 8 }, // no demand keeps the floor
        { 8, 1, 8 },
        { 8, 9, 16 },
        { 16, 16, 16 },
        { 8, 5000, 2048 }, // capped
        { 2048, 5000, 2048 },
        { 2048, 3, 8 }, // far too large: down to the floor at once
        { 16, 3, 16 }, // not above 16: kept
        { 64, 20, 64 }, // not above twice 32
        { 65, 20, 32 },
    };
    for (const target_case& c : cases)
        EXPECT_EQ(gfx_vk_descriptor_target_size(c.target, c.average), c.expected)
            << "target " << c.target << " average " << c.average;
}

TEST(descriptor_sizing, the_window_forgets_samples_older_than_16_frames)
{
    gfx_vk_descriptor_window window;
    // An empty window has an average of 0 and must not divide by its count of 0.
    EXPECT_EQ(window.average(), 0u);
    for (int i = 0; i < 16; ++i)
        window.push(100);
    EXPECT_EQ(window.average(), 100u);
    for (int i = 0; i < 15; ++i)
        window.push(4);
    // One sample of 100 is left beside fifteen of 4, which gives 160 / 16 = 10. The next push
    // overwrites that last 100.
    EXPECT_EQ(window.average(), (100u + 15 * 4) / 16);
    window.push(4);
    EXPECT_EQ(window.average(), 4u);
    // The count stops at the window's length although 32 samples were pushed.
    EXPECT_EQ(window.count, 16u);
}

// On lavapipe.

class descriptor_test : public gfx_vk_device_test {
protected:
    // These tests look into pool containers and Vulkan sets, which belong to the path without
    // descriptor buffers. m_device is tested first because the base class may leave it null.
    void SetUp() override
    {
        gfx_vk_device_test::SetUp();
        if (m_device && m_device->use_descriptor_buffers())
            GTEST_SKIP() << "this program runs the descriptor-set path";
    }

    // Builds the class directly instead of asking the device's factory, so that a test can choose
    // the push set through the module facts.
    gfx_object_handle<gfx_vk_descriptor_set_layout> make_layout(
        const gfx_descriptor_layout_desc& desc = sample_layout_desc(), uint32_t push_set = gfx_mapping_none)
    {
        return gfx_object_handle<gfx_vk_descriptor_set_layout>(
            new gfx_vk_descriptor_set_layout(m_device, nullptr, desc, sample_facts(push_set)));
    }

    gfx_object_handle<gfx_vk_descriptor_set_update_template> make_template(
        gfx_vk_descriptor_set_layout* layout, const gfx_update_template_desc& desc)
    {
        return gfx_object_handle<gfx_vk_descriptor_set_update_template>(
            new gfx_vk_descriptor_set_update_template(m_device, layout, desc));
    }

    gfx_object_handle<gfx_vk_command_buffer> begin_buffer(const char* name)
    {
        gfx_object_handle<gfx_command_buffer> made = m_device->create_command_buffer(gfx_work_graphics, name);
        // detach() gives up the reference held by the base-typed handle and the new handle takes
        // it over, so the count neither rises nor leaks.
        gfx_object_handle<gfx_vk_command_buffer> buffer(static_cast<gfx_vk_command_buffer*>(made.detach()));
        buffer->begin();
        return buffer;
    }

    // The assertion leaves only this helper. A failure marks the test as failed, but the caller
    // goes on with its next statement.
    void submit_and_retire(gfx_vk_command_buffer& buffer) { ASSERT_TRUE(submitted_and_retired(buffer)); }

    // One frame of GPU work on the root queue, retired.
    void gpu_frame()
    {
        // The buffer carries no commands of its own; submitting it gives the queue a generation
        // that completes, which is what exhausted pools wait for.
        gfx_object_handle<gfx_vk_command_buffer> buffer = begin_buffer("descriptor frame");
        submit_and_retire(*buffer);
    }

    // Retires until the condition holds (deferred work runs as the queues retire).
    bool retire_until(const std::function<bool()>& condition)
    {
        // The result is false if the condition never came true in the time wait_for allows, so
        // callers must check it. The condition can be evaluated many times and should only read.
        return wait_for([&] {
            m_device->retire_completed();
            return condition();
        });
    }

    std::unique_ptr<gfx_vk_buffer> make_uniform_buffer(const char* name)
    {
        // With 1024 bytes the ranges of 256 at offsets 0, 256 and 512 used by the cache test all
        // fit. Both usage bits are set because one buffer serves as uniform and another as
        // storage.
        return gfx_vk_buffer::create(m_device, name, 1024,
            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, gfx_vk_memory_usage_cpu_to_gpu);
    }

    // A sampled 4 x 4 image with its memory, as descriptors name it.
    gfx_object_handle<gfx_framebuffer_attachment> make_image(const char* name)
    {
        gfx_texture_desc desc;
        desc.format = gfx_render_surface_format::rgba8;
        desc.usage = gfx_texture_usage_sampled | gfx_texture_usage_render_target;
        desc.width = 4;
        desc.height = 4;
        gfx_object_handle<gfx_framebuffer_attachment> image
            = m_device->create_sampled_attachment(desc, gfx_sampler_desc {}, name);
        // The attachment has no view until it has storage, and a descriptor needs the view, so the
        // storage is allocated here and not left to the test.
        static_cast<gfx_vk_image_attachment*>(image.get())->allocate_storage(nullptr);
        return image;
    }

    // Moves the image to the layout on the GPU (the attachment follows its image's layout).
    void transition_image(gfx_framebuffer_attachment* attachment, VkImageLayout layout)
    {
        gfx_vk_image* image = static_cast<gfx_vk_image_attachment*>(attachment)->get_image();
        gfx_object_handle<gfx_vk_command_buffer> buffer = begin_buffer("descriptor image layout");
        gfx_vk_image_transition request;
        // The old layout is read from the image's own tracked state, so the helper works from
        // whatever layout the image is in.
        request.old_layout = image->layout();
        request.new_layout = layout;
        image->transition(buffer.get(), request, true);
        // Barriers may be gathered and not yet recorded, so they are flushed before the buffer is
        // submitted. Otherwise the image could stay in its old layout while the tracked one says
        // otherwise.
        buffer->flush_barriers();
        submit_and_retire(*buffer);
        ASSERT_EQ(attachment->m_layout, uint32_t(layout));
    }

    gfx_queue* root() const { return m_device->get_root_queue(); }
};

TEST_F(descriptor_test, a_set_without_bindings_has_no_layout_of_its_own_and_handles_are_counted)
{
    // The counters cover the whole program and may include the device's own layouts, so the test
    // compares with a starting value, not with fixed numbers.
    const gfx_vk_layout_statistics before = gfx_vk_read_layout_statistics();
    {
        gfx_object_handle<gfx_vk_descriptor_set_layout> layout = make_layout();
        EXPECT_NE(layout->pipeline_layout(), VK_NULL_HANDLE);
        EXPECT_NE(layout->set_layout(0), VK_NULL_HANDLE);
        EXPECT_EQ(layout->set_layout(1), VK_NULL_HANDLE) << "set 1 binds the device's empty layout instead";
        EXPECT_NE(layout->set_layout(2), VK_NULL_HANDLE);
        // An index past the module's three sets answers with a null handle, like a set without
        // bindings.
        EXPECT_EQ(layout->set_layout(3), VK_NULL_HANDLE);
        EXPECT_EQ(layout->slot_count(0), 3u);
        EXPECT_EQ(layout->dynamic_offset_count(0), 1u);
        const gfx_vk_layout_statistics alive = gfx_vk_read_layout_statistics();
        EXPECT_EQ(alive.pipeline_layouts, before.pipeline_layouts + 1);
        // Two set layouts are counted, for sets 0 and 2; the empty set 1 adds none.
        EXPECT_EQ(alive.descriptor_layouts, before.descriptor_layouts + 2);
    }
    EXPECT_TRUE(retire_until([&] {
        const gfx_vk_layout_statistics after = gfx_vk_read_layout_statistics();
        return after.pipeline_layouts == before.pipeline_layouts
            && after.descriptor_layouts == before.descriptor_layouts;
    })) << "the handles are destroyed once the GPU is done";
}

TEST_F(descriptor_test, streaming_pools_grow_with_demand_and_shrink_when_it_falls)
{
    gfx_object_handle<gfx_vk_descriptor_set_layout> layout = make_layout();
    gfx_vk_descriptor_pool_container* container = layout->container(root());
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->stream(0).current_size, 8u);
    EXPECT_EQ(container->stream(0).target, 8u);

    // Pools of other layouts are in this counter too, so only the difference is meaningful.
    const int64_t pools_before = gfx_vk_read_descriptor_pool_statistics().dynamic_pools;
    // One frame of streaming: take the sets, let the GPU finish a buffer, then maintain. The GPU
    // work stands before maintain() so that pools exhausted in this frame have a completed
    // generation when it looks at them.
    auto frame = [&](uint32_t demand) {
        for (uint32_t i = 0; i < demand; ++i) {
            gfx_vk_descriptor_set_record* record = container->acquire_streaming_set(0);
            ASSERT_NE(record, nullptr);
            ASSERT_NE(record->set, VK_NULL_HANDLE);
            // Version 0 marks a set nobody has written. A recycled pool that skipped its reset
            // would hand out a higher version here.
            ASSERT_EQ(record->version, 0u);
        }
        gpu_frame();
        container->maintain();
    };
    for (int i = 0; i < 20; ++i)
        frame(100);
    EXPECT_EQ(container->stream(0).target, 128u);
    // Once the target is reached the pools are recycled rather than made anew: only a handful exist.
    EXPECT_TRUE(retire_until([&] { return container->stream(0).retired_count == 0; }));
    EXPECT_LE(gfx_vk_read_descriptor_pool_statistics().dynamic_pools - pools_before, 8 * 3);

    int frames_at_128 = 0;
    for (int i = 0; i < 40; ++i) {
        frame(10);
        // Looked at after maintain() has counted the frame, so the twelfth low frame, the first
        // with an average below 33, already shows 32 and is left out.
        if (container->stream(0).target == 128)
            ++frames_at_128;
    }
    EXPECT_EQ(container->stream(0).target, 32u);
    // Averages of 100 x (16 - k) + 10 k over 16 frames stay at 33 or more for the first 11 frames of 10.
    EXPECT_EQ(frames_at_128, 11);
}

TEST_F(descriptor_test, an_exhausted_pool_waits_for_its_generation_before_it_is_reused)
{
    gfx_object_handle<gfx_vk_descriptor_set_layout> layout = make_layout();
    gfx_vk_descriptor_pool_container* container = layout->container(root());
    // A quiet frame first, so that the nine sets below average out below 8 and the target stays at 8: a pool
    // smaller than the target would be destroyed instead of reused.
    container->maintain();

    gfx_vk_descriptor_set_record* first = container->acquire_streaming_set(0);
    first->records[0].extra = 0x1234; // a cache entry that a reset must clear
    first->version = 7;
    // Seven more sets fill the pool of 8. It is not retired yet: that happens only when a further
    // set is asked for and the pool has none, which the ninth request brings about.
    for (int i = 1; i < 8; ++i)
        (void)container->acquire_streaming_set(0);
    EXPECT_EQ(container->stream(0).retired_count, 0u);
    gfx_vk_descriptor_set_record* ninth = container->acquire_streaming_set(0);
    // The ninth set must come from a new pool at once; taking a set never waits for the GPU.
    EXPECT_NE(ninth->pool, first->pool);
    EXPECT_EQ(container->stream(0).retired_count, 1u);

    // A buffer that began after the pool ran out may have bound its sets: the pool waits for it too.
    gfx_object_handle<gfx_vk_command_buffer> in_flight = begin_buffer("uses the exhausted pool");
    container->maintain();
    EXPECT_EQ(container->stream(0).retired_count, 1u) << "the generation has not completed";
    // The pool must not turn up as a spare either, since its sets would then be handed out while a
    // buffer may still read them.
    EXPECT_EQ(container->stream(0).spare_count, 0u);

    submit_and_retire(*in_flight);
    container->maintain();
    // Three frames have been counted, with 0, 9 and 0 sets, so the average is 3 and the target
    // stays at the floor of 8. The pool's own size equals that, so it is kept for reuse.
    EXPECT_EQ(container->stream(0).target, 8u);
    EXPECT_EQ(container->stream(0).retired_count, 0u);
    // Leaving the retired list and becoming a spare are two steps: the reset is deferred work, so
    // the test retires until the spare appears.
    ASSERT_TRUE(retire_until([&] { return container->stream(0).spare_count == 1; })) << "reset and made a spare";
    // The pointer is still valid because a recycled pool keeps its records. The reset clears the
    // version and the cached contents, so an old write cannot match by accident, yet the record
    // ends with a Vulkan set ready for use.
    EXPECT_EQ(first->version, 0u);
    EXPECT_EQ(first->records[0].extra, 0u);
    EXPECT_NE(first->set, VK_NULL_HANDLE);
}

TEST_F(descriptor_test, static_sets_come_back_only_after_the_gpu_is_done_and_keep_what_they_name_alive)
{
    gfx_object_handle<gfx_vk_descriptor_set_layout> layout = make_layout();
    gfx_object_handle<gfx_vk_descriptor_set_update_template> update
        = make_template(layout.get(), template_desc(2, { 0, 1 }));

    gfx_sampler_desc sampler_desc;
    gfx_object_handle<gfx_framebuffer_attachment> image = make_image("bound");
    ASSERT_TRUE(image);
    ASSERT_NE(image->m_view_handle, 0u);
    gfx_object_handle<gfx_sampler> sampler = m_device->create_sampler(sampler_desc);
    ASSERT_TRUE(sampler);

    gfx_object_handle<gfx_descriptor_set> set = m_device->create_descriptor_set(layout.get(), 2);
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->is_static());
    set2_data data;
    // The same image in both slots makes references countable: one per slot gives 2, one per
    // distinct image would give 1.
    data.images[0] = image.get();
    data.images[1] = image.get();
    data.sampler = sampler.get();

    // Read after the data is filled in, since the plain pointers in set2_data hold no references;
    // what is added later comes from the set.
    const uint32_t image_references = image->reference_count();
    // Begun before the set is first written and submitted only after it is rewritten, so the first
    // Vulkan set has to be treated as in use all that time.
    gfx_object_handle<gfx_vk_command_buffer> in_flight = begin_buffer("uses the static set");
    update->update(*set, &data);
    gfx_vk_descriptor_set_record* first = gfx_vk_set_record(*set);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->records[0].image.imageLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(image->reference_count(), image_references + 2) << "one reference per slot naming it";
    EXPECT_EQ(layout->container(root())->static_pools(2).used_sets, 1u);

    // Rewritten while a buffer is in flight: a second set; the first is still in use.
    data.images[1] = nullptr;
    // The null slot needs a default texture, as an empty slot without one is fatal. Using the same
    // image as the default lets one reference count show both cases: slot 0 adds one, the fallback
    // in slot 1 adds none. The service is in force until the end of the test.
    UTL_scoped_services<gfx_vk_descriptor_services> services(gfx_vk_descriptor_services {
        .default_texture = [&] { return static_cast<gfx_bindable_image*>(image.get()); } });
    update->update(*set, &data);
    EXPECT_NE(gfx_vk_set_record(*set), first);
    // The count falls from +2 to +1 at once, although the first Vulkan set is still held back for
    // the GPU. The references belong to the set object and follow its latest write.
    EXPECT_EQ(image->reference_count(), image_references + 1) << "the default texture is not referenced";
    gfx_vk_descriptor_pool_container* container = layout->container(root());
    EXPECT_EQ(container->static_pools(2).used_sets, 2u);

    submit_and_retire(*in_flight);
    EXPECT_TRUE(retire_until([&] { return container->static_pools(2).used_sets == 1; }));
    // A version of 0 shows that the record was cleared on its way back to the pool.
    EXPECT_EQ(first->version, 0u);

    set.reset();
    // Dropping the set releases its image reference immediately, while its place in the pool comes
    // back only through retirement, which is why the next check has to wait.
    EXPECT_EQ(image->reference_count(), image_references);
    EXPECT_TRUE(retire_until([&] { return container->static_pools(2).used_sets == 0; }));
    // All sets of exactly one pool are free, so the two sets in use at the same time did not need
    // a second pool.
    EXPECT_EQ(container->static_pools(2).free_sets, gfx_vk_descriptor_static_pools::k_pool_size);
}

TEST_F(descriptor_test, the_write_cache_hits_on_equal_data_and_names_each_kind_of_miss)
{
    gfx_object_handle<gfx_vk_descriptor_set_layout> layout = make_layout();
    gfx_object_handle<gfx_vk_descriptor_set_update_template> update
        = make_template(layout.get(), template_desc(0, { 0, 1, 2 }));
    // Equal in contents to the first template but a separate object. It shows that the cache goes
    // by which template wrote the set, not by what the template says.
    gfx_object_handle<gfx_vk_descriptor_set_update_template> other
        = make_template(layout.get(), template_desc(0, { 0, 1, 2 }));
    std::unique_ptr<gfx_vk_buffer> buffer = make_uniform_buffer("cache uniforms");
    std::unique_ptr<gfx_vk_buffer> second_buffer = make_uniform_buffer("other uniforms");

    gfx_memory_ref frame_range = buffer->memory_ref();
    frame_range.size = 256;
    gfx_memory_ref object_range = frame_range;
    gfx_buffer_wrapper frame_uniform(frame_range, gfx_buffer_usage_constant);
    gfx_buffer_wrapper object_uniform(object_range, gfx_buffer_usage_constant);
    set0_data data;
    data.uniform = &frame_uniform;
    data.dynamic_uniform = &object_uniform;
    data.storage = second_buffer->memory_ref();

    gfx_descriptor_set_streaming set(m_device, root());
    EXPECT_FALSE(update->matches(set, &data)) << "never written";
    // Read after the first miss on the unwritten set, so that miss is not part of the differences
    // below.
    const gfx_vk_descriptor_write_statistics start = gfx_vk_read_descriptor_write_statistics();
    update->update(set, &data);
    gfx_vk_descriptor_set_record* record = gfx_vk_set_record(set);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->version, 1u);
    EXPECT_EQ(record->records[1].buffer.offset, 0u) << "a dynamic buffer's offset goes to the dynamic offsets";
    EXPECT_EQ(gfx_vk_read_descriptor_write_statistics().count, start.count + 1);

    // matches() can be more than a question: on a hit it counts the hit and may store new dynamic
    // offsets. Here nothing changed, so the version stays at 1.
    EXPECT_TRUE(update->matches(set, &data));
    EXPECT_EQ(gfx_vk_read_descriptor_write_statistics().hit, start.hit + 1);
    EXPECT_EQ(record->version, 1u);

    // Only the dynamic offset moves: still a hit, the offset is stored and the version rises for the encoder.
    object_range.offset = 256;
    // Assigned in place: data already points at this wrapper, so the new range reaches the
    // template without touching data.
    object_uniform = gfx_buffer_wrapper(object_range, gfx_buffer_usage_constant);
    EXPECT_TRUE(update->matches(set, &data));
    EXPECT_EQ(record->dynamic_offsets[0], 256u);
    // Without a higher version a command buffer that had bound the set could not tell that its
    // dynamic offset moved, as the set itself is the same.
    EXPECT_EQ(record->version, 2u);

    // Another range of the plain uniform buffer differs.
    gfx_memory_ref moved = frame_range;
    moved.offset = 512;
    frame_uniform = gfx_buffer_wrapper(moved, gfx_buffer_usage_constant);
    // The offset of a plain uniform buffer is part of the written descriptor, unlike that of a
    // dynamic one, so moving it from 0 to 512 needs a new write.
    EXPECT_FALSE(update->matches(set, &data));
    EXPECT_EQ(gfx_vk_read_descriptor_write_statistics().miss_compatible, start.miss_compatible + 1);
    update->update(set, &data);
    EXPECT_NE(gfx_vk_set_record(set), record) << "a streaming write takes a fresh set";

    // Written by another template of the same layout and set.
    EXPECT_FALSE(other->matches(set, &data));
    EXPECT_EQ(gfx_vk_read_descriptor_write_statistics().miss_template, start.miss_template + 1);

    // A set of another layout.
    gfx_object_handle<gfx_vk_descriptor_set_layout> second_layout = make_layout();
    // The second layout has the same description, but it is another object and counts as
    // different. The template differs as well, yet the miss is expected under miss_layout.
    gfx_object_handle<gfx_vk_descriptor_set_update_template> foreign
        = make_template(second_layout.get(), template_desc(0, { 0, 1, 2 }));
    EXPECT_FALSE(foreign->matches(set, &data));
    EXPECT_EQ(gfx_vk_read_descriptor_write_statistics().miss_layout, start.miss_layout + 1);
}

TEST_F(descriptor_test, a_streaming_set_records_the_current_layout_and_a_static_set_the_sampled_one)
{
    gfx_object_handle<gfx_vk_descriptor_set_layout> layout = make_layout();
    gfx_object_handle<gfx_vk_descriptor_set_update_template> update
        = make_template(layout.get(), template_desc(2, { 0, 1 }));
    gfx_sampler_desc sampler_desc;
    gfx_object_handle<gfx_framebuffer_attachment> image = make_image("layouts");
    gfx_object_handle<gfx_sampler> sampler = m_device->create_sampler(sampler_desc);
    // GENERAL is chosen because it differs from the layout for sampling; with the image in that
    // one, both kinds of set would record the same value and the test would show nothing.
    transition_image(image.get(), VK_IMAGE_LAYOUT_GENERAL);
    set2_data data;
    data.images[0] = image.get();
    data.images[1] = image.get();
    data.sampler = sampler.get();

    gfx_descriptor_set_streaming streaming(m_device, root());
    update->update(streaming, &data);
    EXPECT_EQ(gfx_vk_set_record(streaming)->records[0].image.imageLayout, VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_NE(gfx_vk_set_record(streaming)->records[0].image.sampler, VK_NULL_HANDLE) << "combined image sampler";
    // Element 2 is the plain sampler that follows the image pair, so it has a sampler but no view.
    EXPECT_EQ(gfx_vk_set_record(streaming)->records[2].image.imageView, VK_NULL_HANDLE) << "a plain sampler";

    gfx_object_handle<gfx_descriptor_set> fixed = m_device->create_descriptor_set(layout.get(), 2);
    update->update(*fixed, &data);
    // A static set outlives the moment of its writing, so it names the sampled layout whatever the
    // image is in now. The image must then be in that layout when the set is used, since Vulkan
    // requires the two to agree.
    EXPECT_EQ(gfx_vk_set_record(*fixed)->records[0].image.imageLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

// A texture still loading has no memory and so no view: its slot samples the default texture, and the write
// cache writes the texture's own view once its storage has come.
TEST_F(descriptor_test, an_image_without_storage_yet_samples_the_default_texture_until_its_view_exists)
{
    gfx_object_handle<gfx_vk_descriptor_set_layout> layout = make_layout();
    gfx_object_handle<gfx_vk_descriptor_set_update_template> update
        = make_template(layout.get(), template_desc(2, { 0, 1 }));
    gfx_object_handle<gfx_framebuffer_attachment> fallback = make_image("default");
    gfx_object_handle<gfx_framebuffer_attachment> loading = make_image("loading");
    ASSERT_TRUE(fallback && loading);
    // Both stand for uploaded textures, ready to sample: the default one before anything falls back to it, the
    // loading one by the time its view comes.
    transition_image(fallback.get(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    transition_image(loading.get(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    gfx_sampler_desc sampler_desc;
    gfx_object_handle<gfx_sampler> sampler = m_device->create_sampler(sampler_desc);
    // The function captures the fallback handle by reference. The handle is declared earlier and
    // so outlives the services, which are removed first at the end of the test.
    UTL_scoped_services<gfx_vk_descriptor_services> services(gfx_vk_descriptor_services {
        .default_texture = [&] { return static_cast<gfx_bindable_image*>(fallback.get()); } });

    // The loading image's storage "not bound yet": no view.
    const uint64_t view = std::exchange(loading->m_view_handle, 0);
    gfx_descriptor_set_streaming set(m_device, root());
    set2_data data;
    data.images[0] = loading.get();
    data.images[1] = loading.get();
    data.sampler = sampler.get();
    update->update(set, &data);
    // The slot has an image pointer but its view handle is 0, and that alone is enough for the
    // fallback; the pointer need not be null.
    EXPECT_EQ(gfx_vk_set_record(set)->records[0].image.imageView, reinterpret_cast<VkImageView>(fallback->m_view_handle));
    EXPECT_EQ(gfx_vk_set_record(set)->records[0].image.imageLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)
        << "the default texture's own layout";

    loading->m_view_handle = view;
    // The data is byte for byte the same as in the first write, as only the view inside the image
    // changed. The template must look at the image again and not go by the pointer.
    update->update(set, &data);
    EXPECT_EQ(gfx_vk_set_record(set)->records[0].image.imageView, reinterpret_cast<VkImageView>(view))
        << "the view that came is written, not the cached default";
}

TEST_F(descriptor_test, an_empty_image_slot_without_a_default_texture_is_fatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gfx_object_handle<gfx_vk_descriptor_set_layout> layout = make_layout();
    gfx_object_handle<gfx_vk_descriptor_set_update_template> update
        = make_template(layout.get(), template_desc(2, { 0 }));
    gfx_descriptor_set_streaming set(m_device, root());
    // Both images stay null and no default texture service has been put in place, so the slot has
    // nothing to name. The update runs in the child process that EXPECT_DEATH starts, so the set
    // in this process stays unwritten.
    set2_data data;
    EXPECT_DEATH(update->update(set, &data), "no default texture");
}

TEST_F(descriptor_test, a_template_without_entries_for_its_set_is_fatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gfx_object_handle<gfx_vk_descriptor_set_layout> layout = make_layout();
    // Set 1 has no bindings in the sample layout, so the requested binding 0 matches nothing and
    // the list of entries ends up empty. Creation stops there, before a template without entries
    // can exist.
    EXPECT_DEATH((void)make_template(layout.get(), template_desc(1, { 0 })), "template_entries.empty");
}

TEST_F(descriptor_test, the_push_set_is_pushed_and_its_pools_hold_records_but_no_sets)
{
    if (!m_device->is_extension_enabled("VK_KHR_push_descriptor"))
        GTEST_SKIP() << "the device has no push descriptors";
    // The facts name set 2 as the push set, so this layout pushes the images and the sampler while
    // set 0 still uses pools.
    gfx_object_handle<gfx_vk_descriptor_set_layout> layout = make_layout(sample_layout_desc(), 2);
    EXPECT_TRUE(layout->is_push_set(2));
    gfx_object_handle<gfx_vk_descriptor_set_update_template> update
        = make_template(layout.get(), template_desc(2, { 0, 1 }));
    EXPECT_TRUE(update->is_push());

    // Pushed descriptors are written straight into the command buffer, so there is no Vulkan set
    // to allocate and the handle stays null. The pool then serves only to hold the records.
    gfx_vk_descriptor_set_record* record = layout->container(root())->acquire_streaming_set(2);
    EXPECT_EQ(record->set, VK_NULL_HANDLE);
    EXPECT_NE(record->records, nullptr) << "the write cache still has its records";

    gfx_sampler_desc sampler_desc;
    gfx_object_handle<gfx_framebuffer_attachment> image = make_image("pushed");
    transition_image(image.get(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    gfx_object_handle<gfx_sampler> sampler = m_device->create_sampler(sampler_desc);
    set2_data data;
    data.images[0] = image.get();
    data.images[1] = image.get();
    data.sampler = sampler.get();

    const int64_t pushes = gfx_vk_read_descriptor_write_statistics().push;
    gfx_object_handle<gfx_vk_command_buffer> buffer = begin_buffer("push");
    // The push is recorded into a buffer that has begun and not ended, and it needs the pipeline
    // layout because no set object carries it.
    update->push(*buffer, layout->pipeline_layout(), &data);
    submit_and_retire(*buffer);
    EXPECT_EQ(gfx_vk_read_descriptor_write_statistics().push, pushes + 1);
}

TEST_F(descriptor_test, the_device_lists_containers_and_its_frame_maintains_them)
{
    gfx_vk_resource_pool* pool = m_device->resource_pool();
    ASSERT_NE(pool, nullptr);
    // The device may already list containers of other layouts, so the test counts from here.
    const size_t listed = pool->container_count();
    const int64_t containers = gfx_vk_read_descriptor_pool_statistics().containers;
    {
        gfx_object_handle<gfx_vk_descriptor_set_layout> layout = make_layout();
        gfx_vk_descriptor_pool_container* container = layout->container(root());
        // Asking twice for the same queue must return the container made the first time; a second
        // one would split the demand and list the layout twice.
        EXPECT_EQ(layout->container(root()), container) << "one container per queue";
        EXPECT_EQ(pool->container_count(), listed + 1);
        EXPECT_EQ(gfx_vk_read_descriptor_pool_statistics().containers, containers + 1);
        for (int i = 0; i < 5; ++i)
            (void)container->acquire_streaming_set(0);
        gfx_vk_maintain_descriptor_pools(*pool);
        // The five sets are the new container's only sample, so its average is 5. The check is a
        // lower bound because other containers on the device may add to the figure.
        EXPECT_GE(gfx_vk_read_descriptor_pool_statistics().average_usage, 5.0);
    }
    // Unlisting takes effect as soon as the layout is gone, with no retiring first. The device's
    // frame would otherwise maintain a container that no longer exists.
    EXPECT_EQ(pool->container_count(), listed);
    EXPECT_EQ(gfx_vk_read_descriptor_pool_statistics().containers, containers);
}

TEST_F(descriptor_test, recording_threads_take_and_give_back_sets_while_the_main_thread_maintains)
{
    gfx_object_handle<gfx_vk_descriptor_set_layout> layout = make_layout();
    gfx_vk_descriptor_pool_container* container = layout->container(root());
    constexpr int k_threads = 2;
    constexpr int k_frames = 30;
    constexpr int k_rounds_per_frame = 20;
    // A streaming set is recorded within its frame, as command buffers are: the frame ends (and its pools may be
    // reset once the GPU is done) only after every recording thread finished writing. Static sets are taken and
    // given back at any time, also while the main thread maintains.
    std::barrier frame_edge(k_threads + 1);
    // A nonzero version makes the record look written, as a template would leave it. Giving it
    // back only queues it: the set becomes free again once the GPU is done, so used_sets can stay
    // above 0 for a while.
    const auto take_and_give_back_static = [&] {
        gfx_vk_descriptor_set_record* fixed = container->acquire_static_set(2);
        fixed->version = 2;
        container->release_static_set(fixed);
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < k_threads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads start; the rest is shared by reference and outlives the threads, which are
        // joined below.
        workers.emplace_back([&, t] {
            for (int frame = 0; frame < k_frames; ++frame) {
                for (int i = 0; i < k_rounds_per_frame; ++i) {
                    gfx_vk_descriptor_set_record* streaming = container->acquire_streaming_set(0);
                    // The one thread that took a record writes it.
                    streaming->records[0].extra = uint64_t((t * k_frames + frame) * k_rounds_per_frame + i);
                    streaming->version = 1;
                    take_and_give_back_static();
                }
                // Each frame crosses the barrier twice. The first crossing tells the main thread
                // that no streaming record is being written, so it may submit and maintain; the
                // second holds the workers back from new streaming sets until maintain() is done.
                // In between they touch static sets only.
                frame_edge.arrive_and_wait(); // the frame is recorded
                for (int i = 0; i < k_rounds_per_frame; ++i)
                    take_and_give_back_static();
                frame_edge.arrive_and_wait(); // the next frame may begin
            }
        });
    }
    // Frames go on meanwhile: retired pools are reset and come back while the workers take static sets.
    for (int frame = 0; frame < k_frames; ++frame) {
        // The main thread is the third party of the barrier and must arrive exactly twice per
        // frame, as the workers do, or all of them would wait for ever.
        frame_edge.arrive_and_wait();
        // A failed assertion in here leaves only the helper, so the main thread still reaches the
        // second barrier and the workers can finish.
        gpu_frame();
        container->maintain();
        frame_edge.arrive_and_wait();
    }
    // Joined before the checks, so that no worker can still take or give back a set while the
    // counts are read.
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_TRUE(retire_until([&] { return container->static_pools(2).used_sets == 0; }))
        << "every static set came back once the GPU was done";
    // Pools that ran out in the last frames still wait for a completed generation and for a
    // maintain() that notices it; these frames without new sets supply both.
    for (int i = 0; i < 3; ++i) {
        gpu_frame();
        container->maintain();
    }
    EXPECT_TRUE(retire_until([&] { return container->stream(0).retired_count == 0; }));
}

TEST_F(descriptor_test, the_factory_makes_the_descriptor_set_variants)
{
    gfx_descriptor_layout_desc desc = sample_layout_desc();
    gfx_object_handle<gfx_descriptor_set_layout> layout = m_device->create_descriptor_set_layout(nullptr, desc);
    ASSERT_TRUE(layout);
    // A dynamic_cast, because the factory returns the base type and could have made the descriptor
    // buffer variant instead.
    EXPECT_NE(dynamic_cast<gfx_vk_descriptor_set_layout*>(layout.get()), nullptr);
    gfx_object_handle<gfx_descriptor_set_update_template> update
        = m_device->create_descriptor_set_update_template(layout.get(), template_desc(0, { 0 }));
    ASSERT_TRUE(update);
    // On this path the template writes through Vulkan, so it must have a Vulkan template even
    // though its set is not pushed.
    EXPECT_NE(static_cast<gfx_vk_descriptor_update_template*>(update.get())->vk_template(), VK_NULL_HANDLE);
}

} // namespace
