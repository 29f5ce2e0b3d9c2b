// Descriptor buffers on lavapipe, in a program of their own: the device is started with "--gfx_descriptor_buffers",
// which holds for the whole program. The layouts' set sizes, the record ring, the write cache of streaming sets
// across frames, static sets with a buffer of their own, and what the command buffer binds.

#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_descriptor_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_descriptor_layout.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_queue.h"
#include "tools/testing/wait_for.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// Exercises descriptors that live in plain buffer memory, from the layout down to what a command
// buffer binds. The fixture builds one layout, one template for set 0 and one real buffer; a test
// then hands the template a set and a buffers_data, and the template writes into a record that the
// set points to through m_native. Streaming sets draw their records from the layout's ring under a
// frame stamp, while a static set carries its record itself. The start option has to be set before
// the device is first asked for, which is why it is set in a global environment and not in the
// fixture.
class descriptor_buffer_environment : public ::testing::Environment {
public:
    // googletest runs this once before the first test, hence before the fixture's SetUp reaches
    // for a device.
    void SetUp() override { ASSERT_TRUE(gfx_vk_test_device_options("--gfx_descriptor_buffers")); }
};

// The variable exists only for its initializer, which registers the environment during static
// initialization, before the tests are run. googletest takes ownership of the object, so nothing
// here deletes it.
[[maybe_unused]] ::testing::Environment* const s_descriptor_buffer_environment
    = ::testing::AddGlobalTestEnvironment(new descriptor_buffer_environment);

// Set 0: a uniform buffer and a storage buffer; set 1: nothing; set 2: a second uniform buffer.
struct buffers_data {
    // Templates find the members by the byte offsets stored in the layout's bindings. Both u_frame
    // in set 0 and u_other in set 2 read this one pointer.
    gfx_buffer* uniform = nullptr;
    gfx_memory_ref storage;
};

gfx_binding_desc make_buffer_binding(
    const char* name, gfx_binding_type type, uint32_t set, uint32_t number, uint32_t first, uint32_t data_offset)
{
    gfx_binding_desc binding;
    binding.name = name;
    binding.type = type;
    binding.set = set;
    binding.binding = number;
    binding.count = 1;
    binding.first_element = first;
    binding.data_offset = data_offset;
    binding.stages = gfx_stage_vertex | gfx_stage_fragment;
    return binding;
}

// Set 0 has two bindings of one descriptor each, at elements 0 and 1, hence an element count of 2;
// set 2 has one. Set 1 gets neither a binding nor a count, which leaves a gap between used sets.
gfx_descriptor_layout_desc buffers_layout_desc()
{
    gfx_descriptor_layout_desc desc;
    desc.bindings.push_back(
        make_buffer_binding("u_frame", gfx_binding_type::uniform_buffer, 0, 0, 0, offsetof(buffers_data, uniform)));
    desc.bindings.push_back(
        make_buffer_binding("s_items", gfx_binding_type::storage_buffer, 0, 1, 1, offsetof(buffers_data, storage)));
    desc.bindings.push_back(
        make_buffer_binding("u_other", gfx_binding_type::uniform_buffer, 2, 0, 0, offsetof(buffers_data, uniform)));
    desc.element_count[0] = 2;
    desc.element_count[2] = 1;
    return desc;
}

gfx_update_template_desc set0_template()
{
    gfx_update_template_desc desc;
    desc.set = 0;
    desc.entries.push_back({ 0, 5 });
    desc.entries.push_back({ 1, 6 });
    return desc;
}

class descriptor_buffer_test : public gfx_vk_device_test {
protected:
    // The base class may leave m_device null, so that is tested before any use. Tests get past
    // this point only with descriptor buffers switched on, and the unchecked casts in layout() and
    // update() rest on that.
    void SetUp() override
    {
        gfx_vk_device_test::SetUp();
        if (!m_device)
            return;
        if (!m_device->use_descriptor_buffers())
            GTEST_SKIP() << "the device offers no descriptor buffers";
        m_layout = m_device->create_descriptor_set_layout(nullptr, buffers_layout_desc());
        m_template = m_device->create_descriptor_set_update_template(m_layout.get(), set0_template());
        m_buffer = gfx_vk_buffer::create(m_device, "descriptor buffer test", 4096,
            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, gfx_vk_memory_usage_cpu_to_gpu);
        m_range = m_buffer->memory_ref();
        // The uniform covers bytes 0 to 255 of the 4096, so a test can name a second range at
        // offset 256 of the same buffer. Vulkan lets no device demand a uniform offset alignment
        // above 256, so that offset is valid everywhere.
        m_range.size = 256;
        m_uniform = gfx_buffer_wrapper(m_range, gfx_buffer_usage_constant);
        m_data.uniform = &m_uniform;
        m_data.storage = m_buffer->memory_ref();
    }

    gfx_vk_descriptor_buffer_layout* layout() const
    {
        return static_cast<gfx_vk_descriptor_buffer_layout*>(m_layout.get());
    }
    gfx_vk_descriptor_buffer_update_template* update() const
    {
        return static_cast<gfx_vk_descriptor_buffer_update_template*>(m_template.get());
    }
    // The pointer is taken as the binding first and as the record second, so that the compiler can
    // apply any offset between the two types. A set that was never written may give null here.
    static gfx_vk_descriptor_buffer_record* record_of(const gfx_descriptor_set& set)
    {
        return static_cast<gfx_vk_descriptor_buffer_record*>(static_cast<gfx_vk_descriptor_set_binding*>(set.m_native));
    }

    // Declared first and therefore destroyed last, after the template and the buffer that were
    // made to work with it.
    gfx_object_handle<gfx_descriptor_set_layout> m_layout;
    gfx_object_handle<gfx_descriptor_set_update_template> m_template;
    std::unique_ptr<gfx_vk_buffer> m_buffer;
    gfx_memory_ref m_range;
    gfx_buffer_wrapper m_uniform;
    buffers_data m_data;
};

TEST_F(descriptor_buffer_test, the_factory_makes_the_buffer_variants_with_their_set_sizes)
{
    ASSERT_NE(dynamic_cast<gfx_vk_descriptor_buffer_layout*>(m_layout.get()), nullptr);
    ASSERT_NE(dynamic_cast<gfx_vk_descriptor_buffer_update_template*>(m_template.get()), nullptr);
    EXPECT_GT(layout()->set_size(0), 0u);
    EXPECT_EQ(layout()->set_size(1), 0u) << "a set without bindings";
    EXPECT_GT(layout()->set_size(2), 0u);
    // One record size serves the whole layout: the larger of the two used sets, so that a record
    // can hold either of them. Set 1 has size 0 and does not count.
    EXPECT_EQ(layout()->record_size(), std::max(layout()->set_size(0), layout()->set_size(2)));
    ASSERT_EQ(update()->entries().size(), 2u);
    // Equal offsets would make the second descriptor overwrite the first inside the record.
    EXPECT_NE(update()->entries()[0].offset, update()->entries()[1].offset);
    EXPECT_EQ(update()->vk_template(), VK_NULL_HANDLE) << "a set that is not pushed needs no Vulkan template";
    gfx_object_handle<gfx_descriptor_set> fixed = m_device->create_descriptor_set(m_layout.get(), 0);
    EXPECT_NE(dynamic_cast<gfx_vk_descriptor_buffer_static*>(fixed.get()), nullptr);
}

TEST_F(descriptor_buffer_test, streaming_writes_take_a_record_each_and_match_only_within_their_frame)
{
    gfx_descriptor_set_streaming set(m_device, m_device->get_root_queue());
    EXPECT_FALSE(update()->matches(set, &m_data));
    update()->update(set, &m_data);
    gfx_vk_descriptor_buffer_record* first = record_of(set);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->set_index, 0u);
    EXPECT_NE(first->descriptor_buffer_address, 0u);
    EXPECT_EQ(first->descriptor_buffer_address, first->memory.device_address);
    EXPECT_TRUE(update()->matches(set, &m_data));

    // A second write of the same object in the frame takes another record; the cache compares with the latest.
    buffers_data moved = m_data;
    gfx_memory_ref other = m_range;
    other.offset = 256;
    // The wrapper is named by pointer in moved, so it has to live until the last matches() call at
    // the end of the test.
    gfx_buffer_wrapper other_uniform(other, gfx_buffer_usage_constant);
    moved.uniform = &other_uniform;
    EXPECT_FALSE(update()->matches(set, &moved));
    update()->update(set, &moved);
    // The first record must keep its contents, since commands already recorded may have bound it.
    EXPECT_NE(record_of(set), first);
    EXPECT_TRUE(update()->matches(set, &moved));
    EXPECT_FALSE(update()->matches(set, &m_data));

    // What the command buffer binds is the record's address and offset.
    gfx_object_handle<gfx_command_buffer> made = m_device->create_command_buffer(gfx_work_graphics, "bind");
    auto* buffer = static_cast<gfx_vk_command_buffer*>(made.get());
    buffer->begin();
    buffer->bind_descriptor_set(&set);
    ASSERT_NE(buffer->bound_set(0), nullptr);
    // Only the record's place is compared, not its bytes: the address of the descriptor memory and
    // the offset of this record within it.
    EXPECT_EQ(buffer->bound_set(0)->descriptor_buffer_address, record_of(set)->memory.device_address);
    EXPECT_EQ(buffer->bound_set(0)->descriptor_buffer_offset, record_of(set)->memory.offset);
    ASSERT_TRUE(submitted_and_retired(*buffer));

    // Written in an earlier frame: never current, even for the same data.
    m_device->end_frame();
    EXPECT_FALSE(update()->matches(set, &moved));
}

TEST_F(descriptor_buffer_test, more_than_1024_writes_in_a_frame_add_a_ring_block)
{
    // A stamp one above the current frame number, so that records of earlier frames do not count
    // as taken for it.
    const uint64_t stamp = m_device->get_frame_number() + 1;
    const size_t blocks = layout()->block_count();
    std::vector<gfx_vk_descriptor_buffer_record*> taken;
    for (uint32_t i = 0; i < gfx_vk_descriptor_ring_block::k_capacity + 1; ++i)
        taken.push_back(layout()->acquire_record(stamp));
    // One request more than a block holds cannot be met from a single block. The check is a lower
    // bound, because a layout that began with no block at all would have to add two.
    EXPECT_GE(layout()->block_count(), blocks + 1);
    // Sorting puts equal pointers side by side, so adjacent_find finds any record that was handed
    // out twice.
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end()) << "no record handed out twice";
    // The next frame reuses the records of this one.
    const size_t now = layout()->block_count();
    // The same number of requests under the next stamp must fit into the blocks already there; a
    // block count that rose would mean the ring never reuses anything.
    for (uint32_t i = 0; i < gfx_vk_descriptor_ring_block::k_capacity + 1; ++i)
        (void)layout()->acquire_record(stamp + 1);
    EXPECT_EQ(layout()->block_count(), now);
}

TEST_F(descriptor_buffer_test, a_static_set_is_rewritten_into_a_buffer_of_its_own_on_every_update)
{
    gfx_object_handle<gfx_descriptor_set> set = m_device->create_descriptor_set(m_layout.get(), 0);
    auto* fixed = static_cast<gfx_vk_descriptor_buffer_static*>(set.get());
    update()->update(*set, &m_data);
    ASSERT_NE(fixed->buffer(), nullptr);
    gfx_buffer_static* first = fixed->buffer();
    // The set points at the record inside the static set object itself, not at one from the
    // layout's ring.
    EXPECT_EQ(record_of(*set), &fixed->record());
    EXPECT_EQ(fixed->record().staging, nullptr);
    EXPECT_FALSE(update()->matches(*set, &m_data)) << "static sets are always rewritten";
    update()->update(*set, &m_data);
    EXPECT_NE(fixed->buffer(), first);
    // The address may still be 0 right after the update. It is filled in by work that runs when
    // completed GPU work is retired, so the test keeps retiring until it appears.
    EXPECT_TRUE(wait_for([&] {
        m_device->retire_completed();
        return fixed->record().descriptor_buffer_address != 0;
    }));
    EXPECT_EQ(fixed->record().descriptor_buffer_address, fixed->buffer()->get_memory_ref().device_address);
}

} // namespace
