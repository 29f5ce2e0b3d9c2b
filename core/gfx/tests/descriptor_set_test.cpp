#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_descriptor_set.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/tests/gfx_recording_commands.h"
#include "core/gfx/tests/gfx_recording_descriptors.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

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
    desc.element_count[0] = 1;
    desc.element_count[1] = 3;
    return desc;
}

gfx_update_template_desc template_over(uint32_t set, std::vector<uint32_t> bindings)
{
    gfx_update_template_desc desc;
    desc.set = set;
    for (uint32_t binding : bindings)
        desc.entries.push_back(gfx_update_template_entry { binding, 0 });
    return desc;
}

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
        m_templates[1] = m_device.create_descriptor_set_update_template(m_layout.get(), template_over(1, { 0, 3 }));
    }

    gfx_object_handle<gfx_command_buffer> begun_buffer()
    {
        auto buffer = m_device.create_command_buffer(gfx_work_graphics, "frame");
        buffer->begin();
        return buffer;
    }

    gfx_recording_update_template& recording() { return static_cast<gfx_recording_update_template&>(*m_templates[1]); }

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

    uint8_t data[32] = {};
    std::memset(data, 0x11, sizeof(data));
    auto first = begun_buffer();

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
    auto set = gfx_object_handle<gfx_descriptor_set>(new gfx_descriptor_set_static(&m_device, data, 2));
    EXPECT_TRUE(set->is_static());
    EXPECT_EQ(set->root_queue(), m_device.get_root_queue());
    ASSERT_NE(set.object_base(), nullptr);
    auto copy = set;
    EXPECT_EQ(set.object_base()->reference_count(), 2u);
}

}

namespace {

// Writes the little-endian fields of a mapping file.
struct ksv_fixture_writer {
    std::vector<uint8_t> bytes;
    void u8(uint32_t v) { bytes.push_back(uint8_t(v)); }
    void u16(uint32_t v)
    {
        u8(v & 0xFF);
        u8(v >> 8);
    }
    void u32(uint32_t v)
    {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    void text(const std::string& s)
    {
        u8(uint32_t(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
    }
    // set, binding, metal bind point, type, name index, first element, count, stages
    void binding(uint32_t set, uint32_t number, uint32_t bind_point, uint32_t type, uint32_t name, uint32_t first)
    {
        u8(set);
        u8(number);
        u8(bind_point);
        u8(type);
        u16(name);
        u8(first);
        u8(1);
        u8(3);
    }
};

// A drawing module with one instance: set 0 holds a uniform buffer, set 1 an image with its sampler at 0, an image
// at 1 and a uniform buffer at 3; the instance's set-1 template writes bindings 0 and 3.
std::vector<uint8_t> two_set_mapping_file()
{
    ksv_fixture_writer w;
    w.bytes = { 'K', 'S', 'V', '6' };
    const char* strings[] = { "u_tex", "u_mask", "u_params", "a_vertex", "a_texcoord0", "u_frame" };
    w.u16(6);
    for (const char* s : strings)
        w.text(s);
    w.u32(1); // instances
    w.u32(1); // variants
    w.u8(3); // vertex and fragment
    w.text("main");
    w.u8(2); // sets
    w.u8(0);
    w.u8(1);
    w.u8(5);
    w.u8(1);
    w.u8(0);
    w.u8(3);
    w.u8(1);
    w.u8(1);
    w.u8(3);
    w.u8(1);
    w.u8(5);
    w.u8(1);
    w.u32(1); // layouts
    w.u8(4);
    w.binding(0, 0, 0, 5, 5, 0);
    w.binding(1, 0, 0, 1, 0, 0);
    w.binding(1, 1, 1, 3, 1, 1);
    w.binding(1, 3, 1, 5, 2, 2);
    w.u16(1); // templates
    w.u8(1);
    w.u8(2);
    w.u8(0);
    w.u8(1);
    w.u16(0); // two bytes the reader skips after an image-with-sampler entry
    w.u8(3);
    w.u8(5);
    // The instance.
    w.u8(1);
    w.u32(0);
    w.u16(0xFFFF);
    w.u16(0);
    w.u16(0xFFFF);
    w.u16(0xFFFF);
    w.u8(2); // attributes
    w.u8(3);
    w.u8(0);
    w.u8(2);
    w.u8(0);
    w.u8(4);
    w.u8(0);
    w.u8(2);
    w.u8(0);
    w.u8(1); // vertex stage, SPIR-V 0
    w.u32(0);
    w.u8(2); // fragment stage, SPIR-V 1
    w.u32(1);
    return w.bytes;
}

TEST(gfx_descriptor_layout, layouts_and_templates_come_from_a_mapping_file)
{
    gfx_shader_mapping mapping;
    std::string error;
    const std::vector<uint8_t> file = two_set_mapping_file();
    ASSERT_TRUE(gfx_shader_mapping_read(file, gfx_shader_mapping_context {}, mapping, error)) << error;
    ASSERT_EQ(mapping.layouts.size(), 1u);
    ASSERT_EQ(mapping.templates.size(), 1u);
    ASSERT_EQ(mapping.instances.size(), 1u);

    gfx_recording_device device;
    auto layout = device.create_descriptor_set_layout(nullptr, mapping.layouts[0]);
    ASSERT_TRUE(layout);
    const gfx_descriptor_layout_desc& desc = layout->desc();
    ASSERT_EQ(desc.bindings.size(), 4u);
    EXPECT_EQ(desc.bindings[1].name, "u_tex");
    EXPECT_EQ(desc.bindings[3].name, "u_params");
    EXPECT_EQ(desc.element_count[1], mapping.layouts[0].element_count[1]);

    const uint16_t template_index = mapping.instances[0].template_index[1];
    ASSERT_LT(template_index, mapping.templates.size());
    auto update = device.create_descriptor_set_update_template(layout.get(), mapping.templates[template_index]);
    ASSERT_TRUE(update);
    EXPECT_EQ(binding_numbers(*update), (std::vector<uint32_t> { 0, 3 }));
    for (const gfx_binding_desc& binding : update->bindings())
        EXPECT_EQ(binding.set, 1u);
    // The template writes each binding from its own range of the data block.
    EXPECT_LT(update->bindings()[0].data_offset, update->bindings()[1].data_offset);
}

}
