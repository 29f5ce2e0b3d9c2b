/*
 * Tests which layout bindings an update template selects, when a streaming descriptor set writes
 * itself again, and whether a layout read from a packed shader mapping matches its GLSL
 * declarations. The template test and the streaming tests share a small hand-built layout, while
 * the last test takes its layout and templates from a fixture file. Writes go to a recording
 * template that counts them, so the streaming expectations are running totals and depend on the
 * order of the calls. A layout has to exist before a template is created over it, and a command
 * buffer is begun before a set is updated for it.
 */
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_descriptor_set.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/tests/gfx_recording_commands.h"
#include "core/gfx/tests/gfx_recording_descriptors.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The name is built from the two numbers, so set 1, binding 3 becomes "b1_3". data_offset is the
// byte position inside the set's own data block, which is why both sets can start at 0.
gfx_binding_desc layout_binding(uint32_t set, uint32_t binding, gfx_binding_type type, uint32_t data_offset)
{
    gfx_binding_desc desc;
    desc.name = "b" + std::to_string(set) + "_" + std::to_string(binding);
    desc.type = type;
    desc.set = set;
    desc.binding = binding;
    desc.count = 1;
    desc.data_offset = data_offset;
    return desc;
}

// Set 0: binding 0; set 1: bindings 0, 1 and 3 (images at 0 and 8, a uniform buffer at 16).
gfx_descriptor_layout_desc two_set_layout()
{
    gfx_descriptor_layout_desc desc;
    desc.bindings = {
        layout_binding(0, 0, gfx_binding_type::uniform_buffer_dynamic, 0),
        layout_binding(1, 0, gfx_binding_type::combined_image_sampler, 0),
        layout_binding(1, 1, gfx_binding_type::sampled_image, 8),
        layout_binding(1, 3, gfx_binding_type::uniform_buffer, 16),
    };
    // Counted by hand and must follow the bindings above. Set 1 has three bindings of one element
    // each, so 3, even though its highest binding number is also 3 and number 2 is skipped.
    desc.element_count[0] = 1;
    desc.element_count[1] = 3;
    return desc;
}

// Passes the numbers on exactly as given, with repeats and in any order, so that sorting and
// dropping them is left to the template under test.
gfx_update_template_desc template_over(uint32_t set, std::vector<uint32_t> bindings)
{
    gfx_update_template_desc desc;
    desc.set = set;
    for (uint32_t binding : bindings)
        desc.entries.push_back(gfx_update_template_entry { binding, 0 });
    return desc;
}

// Keeps the template's own order, so comparing the result with a list checks the order of the
// bindings as well as their selection.
std::vector<uint32_t> binding_numbers(const gfx_descriptor_set_update_template& update)
{
    std::vector<uint32_t> numbers;
    for (const gfx_binding_desc& binding : update.bindings())
        numbers.push_back(binding.binding);
    return numbers;
}

TEST(gfx_descriptor_template, selects_the_named_bindings_of_its_set_once_each_in_layout_order)
{
    gfx_recording_device device;
    auto layout = device.create_descriptor_set_layout(nullptr, two_set_layout());
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->desc().bindings.size(), 4u);
    EXPECT_EQ(layout->desc().element_count[1], 3u);

    struct selection_case {
        const char* name;
        gfx_update_template_desc desc;
        std::vector<uint32_t> want;
    };
    const selection_case cases[] = {
        { "set 1, bindings 3 and 0", template_over(1, { 3, 0 }), { 0, 3 } },
        { "a binding named twice", template_over(1, { 1, 1 }), { 1 } },
        { "set 0 does not take set 1's bindings", template_over(0, { 0, 1, 3 }), { 0 } },
        { "a binding the layout lacks", template_over(1, { 2 }), {} },
        { "a set without bindings", template_over(2, { 0 }), {} },
    };
    for (const selection_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto update = device.create_descriptor_set_update_template(layout.get(), c.desc);
        // Also holds for the two cases that select nothing: a template without bindings is still
        // created, not refused.
        ASSERT_TRUE(update);
        EXPECT_EQ(binding_numbers(*update), c.want);
        EXPECT_EQ(update->layout(), layout.get());
    }
    // Each template holds its layout: the templates above are gone, so only this test's reference is left.
    EXPECT_EQ(layout->reference_count(), 1u);
}

struct streaming_set_suite : ::testing::Test {
    void SetUp() override
    {
        m_device.start();
        m_layout = m_device.create_descriptor_set_layout(nullptr, two_set_layout());
        // Binding 1 is left out on purpose. Its bytes, 8 up to binding 3's start at 16, are then
        // data that no write uses, which the test of changed bytes depends on.
        m_templates[1] = m_device.create_descriptor_set_update_template(m_layout.get(), template_over(1, { 0, 3 }));
    }

    gfx_object_handle<gfx_command_buffer> begun_buffer()
    {
        auto buffer = m_device.create_command_buffer(gfx_work_graphics, "frame");
        buffer->begin();
        return buffer;
    }

    // The cast is unchecked: it relies on the recording device creating templates of this type,
    // and on SetUp having filled element 1.
    gfx_recording_update_template& recording() { return static_cast<gfx_recording_update_template&>(*m_templates[1]); }

    // Declared first so that it is destroyed last, after the handles below have released the
    // layout and the templates made by it. New members that hold device objects belong below it.
    gfx_recording_command_device m_device;
    gfx_object_handle<gfx_descriptor_set_layout> m_layout;
    // As a shader instance's record holds them: set 1 only.
    gfx_object_handle<gfx_descriptor_set_update_template> m_templates[k_gfx_max_descriptor_sets];
};

TEST_F(streaming_set_suite, writes_once_per_command_buffer_unless_the_data_changes)
{
    gfx_descriptor_set_streaming set(&m_device, m_device.get_root_queue());
    EXPECT_FALSE(set.is_static());
    EXPECT_EQ(set.written_generation(), 0u);

    // Laid out as in two_set_layout: binding 0 from byte 0, binding 1 from 8, binding 3 from 16.
    // The fill with 0x11 makes the later one-byte edits real changes.
    uint8_t data[32] = {};
    std::memset(data, 0x11, sizeof(data));
    auto first = begun_buffer();

    // The first call writes; the second finds the same command buffer and the same bytes, so the
    // count stays at 1.
    set.update_if_stale(first.get(), m_templates, data, 1);
    set.update_if_stale(first.get(), m_templates, data, 1);
    EXPECT_EQ(recording().m_writes.load(), 1);
    EXPECT_EQ(set.written_generation(), first->generation());
    EXPECT_EQ(recording().m_last_written_bindings, (std::vector<uint32_t> { 0, 3 }));

    // Bytes of binding 1, which the template does not write, do not count as a change.
    data[8] = 0x22;
    set.update_if_stale(first.get(), m_templates, data, 1);
    EXPECT_EQ(recording().m_writes.load(), 1);

    data[16] = 0x33; // binding 3's buffer reference
    set.update_if_stale(first.get(), m_templates, data, 1);
    EXPECT_EQ(recording().m_writes.load(), 2);

    // The data is the same as at the last write, so the third write can only come from the newer
    // command buffer. A repeat with that buffer adds none.
    auto second = begun_buffer();
    ASSERT_GT(second->generation(), first->generation());
    set.update_if_stale(second.get(), m_templates, data, 1);
    EXPECT_EQ(recording().m_writes.load(), 3);
    EXPECT_EQ(set.written_generation(), second->generation());
    set.update_if_stale(second.get(), m_templates, data, 1);
    EXPECT_EQ(recording().m_writes.load(), 3);
}

TEST_F(streaming_set_suite, a_static_set_is_counted_and_marked_static)
{
    const uint32_t data[2] = { 1, 2 };
    // The handle takes over the new object. The size passed is the number of array elements, 2,
    // not its 8 bytes.
    auto set = gfx_object_handle<gfx_descriptor_set>(new gfx_descriptor_set_static(&m_device, data, 2));
    EXPECT_TRUE(set->is_static());
    // The constructor was given no queue, unlike the streaming set's, yet the set reports the
    // device's root queue.
    EXPECT_EQ(set->root_queue(), m_device.get_root_queue());
    ASSERT_NE(set.object_base(), nullptr);
    auto copy = set;
    EXPECT_EQ(set.object_base()->reference_count(), 2u);
}

}

namespace {

// The mapping corvida-shaderpack wrote at build time for tests/fixtures/layout_fixture.{vert,frag}.
std::vector<uint8_t> layout_fixture_mapping()
{
    // Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty vector
    // instead of an error, so the caller has to check for that.
    std::ifstream in(GFX_LAYOUT_FIXTURE, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

TEST(gfx_descriptor_layout, layouts_and_templates_come_from_the_packing_tools_mapping_of_two_sets)
{
    const std::vector<uint8_t> file = layout_fixture_mapping();
    ASSERT_FALSE(file.empty()) << GFX_LAYOUT_FIXTURE;
    gfx_shader_mapping mapping;
    std::string error;
    ASSERT_TRUE(gfx_shader_mapping_read(file, gfx_shader_mapping_context {}, mapping, error)) << error;
    EXPECT_EQ(mapping.stage_flags, gfx_stage_vertex | gfx_stage_fragment);
    EXPECT_EQ(mapping.num_descriptor_sets, 2u);
    // These are fatal checks because element 0 of both lists is read further down.
    ASSERT_EQ(mapping.layouts.size(), 1u);
    ASSERT_EQ(mapping.instances.size(), 1u);
    ASSERT_TRUE(mapping.instances[0].present);

    gfx_recording_device device;
    auto layout = device.create_descriptor_set_layout(nullptr, mapping.layouts[0]);
    ASSERT_TRUE(layout);
    const gfx_descriptor_layout_desc& desc = layout->desc();

    // Each binding as the GLSL declares it: set, number, name, type and the stages that use it.
    struct declared {
        uint32_t set;
        uint32_t binding;
        const char* name;
        gfx_binding_type type;
        uint8_t stages;
    };
    const declared want[] = {
        { 0, 0, "u_frame", gfx_binding_type::uniform_buffer, gfx_stage_vertex },
        { 1, 0, "u_tex", gfx_binding_type::combined_image_sampler, gfx_stage_fragment },
        { 1, 1, "u_mask", gfx_binding_type::sampled_image, gfx_stage_fragment },
        { 1, 3, "u_params", gfx_binding_type::uniform_buffer, gfx_stage_fragment },
    };
    // Fatal, since the loop indexes both lists together. The comparison is by position, so the
    // layout must list its bindings by set and then by number.
    ASSERT_EQ(desc.bindings.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].name);
        const gfx_binding_desc& got = desc.bindings[i];
        EXPECT_EQ(got.set, want[i].set);
        EXPECT_EQ(got.binding, want[i].binding);
        EXPECT_EQ(got.name, want[i].name);
        EXPECT_EQ(got.type, want[i].type);
        EXPECT_EQ(got.stages, want[i].stages);
        EXPECT_EQ(got.count, 1u);
    }
    // Set 1's three bindings are three elements; the unused binding 2 takes none.
    EXPECT_EQ(desc.element_count[0], 1u);
    EXPECT_EQ(desc.element_count[1], 3u);
    // The 3 is a position in the list, not a binding number: it is u_params. u_tex and u_mask take
    // elements 0 and 1 of set 1, so u_params starts at 2.
    EXPECT_EQ(desc.bindings[3].first_element, 2u);

    // The instance's templates: one per set that has bindings, each writing exactly that set's bindings.
    const gfx_shader_mapping_instance& instance = mapping.instances[0];
    const std::vector<uint32_t> want_numbers[] = { { 0 }, { 0, 1, 3 } };
    for (uint32_t set = 0; set < k_gfx_max_descriptor_sets; ++set) {
        SCOPED_TRACE("set " + std::to_string(set));
        const uint16_t template_index = instance.template_index[set];
        // Has to leave the loop body before want_numbers is indexed, as that array has entries for
        // sets 0 and 1 only.
        if (set >= 2) {
            EXPECT_EQ(template_index, gfx_mapping_no_template);
            continue;
        }
        ASSERT_LT(template_index, mapping.templates.size());
        auto update = device.create_descriptor_set_update_template(layout.get(), mapping.templates[template_index]);
        ASSERT_TRUE(update);
        EXPECT_EQ(binding_numbers(*update), want_numbers[set]);
        // Starts again at 0 for each set, because offsets count from the beginning of that set's
        // block.
        uint32_t previous_end = 0;
        for (const gfx_binding_desc& binding : update->bindings()) {
            EXPECT_EQ(binding.set, set);
            // Each binding's data lies after the previous one's: no two share bytes of the set's block.
            EXPECT_GE(binding.data_offset, previous_end);
            // An element of 8 bytes at offset 8, for example, ends at 16, so the next binding may
            // start at 16 or later. Gaps are accepted, overlaps are not.
            previous_end = binding.data_offset + gfx_binding_type_element_bytes(uint32_t(binding.type)) * binding.count;
        }
    }
}

}
