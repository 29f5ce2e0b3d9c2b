/*
 * Builds, keeps and looks up the Vulkan graphics pipelines of one shader pair, across render
 * states and render targets. The set holds one table per group of compatible targets, and each
 * table maps a reduced state, the key, to a pipeline. queue_builds declares the wanted states and
 * either hands them to background jobs or, on a first-use device, notes them for later;
 * find_pipeline reduces a draw's state the same way and returns the held pipeline, builds a noted
 * one, or logs the miss and returns null. So states must be queued before they are looked up.
 * Creation runs outside the set's lock, and insertion under it settles races: the first pipeline
 * in stays and the other is destroyed.
 */
#include "core/gfx/Vulkan/gfx_vk_pipeline.h"

#include "core/debug/debug_log.h"
#include "core/debug/tunables.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_pipeline.h"
#include "core/gfx/gfx_settings.h"
#include "core/gfx/gfx_shader_module.h"
#include "core/thread/UTL_continuation.h"
#include "core/thread/job_system.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace {

// The statistics are shared by the build jobs of every set of a module (and "total_pipelines" by all modules);
// their float adds would race without one lock.
gfx_spin_lock s_pipeline_statistics_lock;

// Reading and writing back are two steps, so the caller must hold s_pipeline_statistics_lock. A
// null statistic is skipped, which lets a set without a counter of its own still add to the total.
void add_statistic(tunable_var* statistic, uint32_t count)
{
    if (!statistic || count == 0)
        return;
    tunable_set_float(*statistic, statistic->get_float() + float(count));
}

// Attribute locations of the five vertex inputs, in the order of their nibbles.
constexpr uint32_t k_attribute_locations[5] = { 0, 1, 2, 6, 7 };

// Byte 7 of a target packs three things: bit 0 is the winding, bits 1 to 5 the sample count and
// bit 6 read-only depth. For example 0x49 means counter-clockwise, 4 samples and read-only depth.
uint8_t depth_code(const gfx_rendering_pipeline_info& target) { return target.bytes[6] & 0x0F; }
uint32_t sample_count(const gfx_rendering_pipeline_info& target) { return (target.bytes[7] >> 1) & 0x1F; }
bool read_only_depth(const gfx_rendering_pipeline_info& target) { return (target.bytes[7] & 0x40) != 0; }
bool counter_clockwise(const gfx_rendering_pipeline_info& target) { return (target.bytes[7] & 0x01) != 0; }

// Turns a one-byte format code into the Vulkan format through the device's table. A code without a
// Vulkan format aborts, since no pipeline could be made from it; a format that merely lacks the
// render-target capability is reported through the assert handler.
VkFormat render_target_format(gfx_vk_logical_device* device, uint8_t code)
{
    const gfx_render_surface_format format = gfx_render_surface_format(code);
    const gfx_format_info& info = device->get_format_info(format);
    const VkFormat vk_format = VkFormat(info.backend_format);
    if (vk_format == VK_FORMAT_UNDEFINED)
        GFX_ABORT("Unknown texture format %s", gfx_render_surface_format_name(format));
    const bool renders = (uint32_t(info.capabilities) & uint32_t(gfx_texture_capability::render_target)) != 0;
    if (!renders) {
        gfx_assert_msg_failed("render target capability", __FILE__, __LINE__,
            "Format %s is used as render target, but doesn't support render target usage",
            gfx_render_surface_format_name(format));
    }
    return vk_format;
}

// The primitive numbers also carry an order that gfx_vk_pipeline_key relies on: 0 is points, 1 and
// 2 are lines, 3 to 5 are triangles. Renumbering here means changing the class computation there.
VkPrimitiveTopology topology_of(uint32_t primitive)
{
    switch (primitive) {
    case 0:
        return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case 1:
        return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case 2:
        return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case 3:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    case 4:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    case 5:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN;
    default:
        GFX_ABORT("Unknown primitive topology type");
    }
}

// Factors for colour and alpha apart; create_pipeline joins source and destination with an add for
// both.
struct blend_factors {
    VkBlendFactor color_source;
    VkBlendFactor color_destination;
    VkBlendFactor alpha_source;
    VkBlendFactor alpha_destination;
};

// Mode 0 means no blending and is filtered out by create_pipeline, so reaching here with it aborts
// like an unknown mode.
blend_factors blend_factors_of(uint32_t mode)
{
    switch (mode) {
    // Straight alpha: with a source alpha of 0.25 the colour becomes 0.25 * source + 0.75 *
    // target. Source alpha is weighted by one instead, so the target's alpha gathers coverage
    // rather than the square of it.
    case 1:
        return { VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_ONE,
            VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA };
    // The same for colour already multiplied by its alpha, hence the source factor of one.
    case 2:
        return { VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_ONE,
            VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA };
    // Adds light scaled by source alpha and leaves the target's alpha as it was.
    case 3:
        return { VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ONE };
    // Draws underneath what is there: a target alpha of 1 lets nothing through, and a target alpha
    // of 0 takes the source whole.
    case 4:
        return { VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
            VK_BLEND_FACTOR_ONE };
    case 5:
        return { VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE };
    // Gives source * target + target * (1 - constant). A blend constant of 1 is a plain multiply,
    // and lower constants add back part of the target. The constant is dynamic state, so the
    // command buffer has to set it before drawing.
    case 6:
        return { VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR, VK_BLEND_FACTOR_DST_COLOR,
            VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR };
    // Leaves colour alone and multiplies the target's alpha by the source's.
    case 7:
        return { VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_FACTOR_ZERO };
    default:
        GFX_ABORT("Unsupported blend mode");
    }
}

} // namespace

// FNV-1a: each byte is xored in before the multiply. Passing an earlier result as the basis chains
// several buffers into one hash; a size of zero returns the basis unchanged.
uint64_t gfx_vk_fnv1a(const void* bytes, size_t size, uint64_t basis)
{
    uint64_t hash = basis;
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

size_t gfx_vk_pipeline_key_hash::operator()(const gfx_graphics_pipeline_desc& key) const
{
    // The two words are written out byte by byte, lowest first, so the hash depends neither on the
    // machine's byte order nor on padding in the record. A state of 0x01020304 gives the bytes 04
    // 03 02 01.
    uint8_t bytes[8];
    for (int i = 0; i < 4; ++i) {
        bytes[i] = uint8_t(key.state >> (8 * i));
        bytes[4 + i] = uint8_t(key.vertex_components >> (8 * i));
    }
    return size_t(gfx_vk_fnv1a(bytes, sizeof bytes));
}

// Reduces a state to what really distinguishes pipelines on this target, so that states which
// would build the same pipeline share one key. Queueing and lookup both come through here; a
// difference between the two would turn a built pipeline into a miss.
gfx_graphics_pipeline_desc gfx_vk_pipeline_key(const gfx_graphics_pipeline_desc& state,
    const gfx_rendering_pipeline_info& target, gfx_vertex_components vertex_word, bool extended_dynamic_state)
{
    gfx_graphics_pipeline_desc key;
    gfx_graphics_pipeline_desc::normalize_for_pass(state, key, target.bytes[0], depth_code(target),
        read_only_depth(target), sample_count(target) > 1, vertex_word == 0);
    // With extended dynamic state, depth mode, stencil operation and exact topology are set while
    // recording, so they are taken out of the key. Each field dropped here must have its dynamic
    // states in the set's constructor, or draws would share a pipeline with the wrong value baked
    // in.
    if (extended_dynamic_state) {
        uint32_t word = key.state;
        word = gfx_pipeline_state_set(word, gfx_state_depth_mode, 0);
        word = gfx_pipeline_state_set(word, gfx_state_stencil_op, 0);
        const uint32_t primitive = gfx_pipeline_state_get(word, gfx_state_primitive_type);
        // Vulkan lets a dynamic topology vary within its class, so the class stays in the key: 0
        // for points, 1 for lines, 3 for triangles. A triangle strip (4) and a triangle list (3)
        // both become 3 and share a pipeline.
        const uint32_t topology_class = primitive == 0 ? 0 : (primitive <= 2 ? 1 : 3);
        key.state = gfx_pipeline_state_set(word, gfx_state_primitive_type, topology_class);
    }
    return key;
}

// Lays out one interleaved buffer from two words of nibbles, one nibble per input: the component
// count, where zero means absent, and the type, where zero is float and anything else is 16-bit
// signed normalised. A vertex word of 0x23 with type word 0 gives three floats at offset 0, two
// floats at offset 12 and a stride of 20.
gfx_vk_vertex_input gfx_vk_vertex_input_of(gfx_vertex_components vertex_word, uint32_t type_codes)
{
    static constexpr VkFormat float_formats[4]
        = { VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT };
    static constexpr VkFormat snorm_formats[4]
        = { VK_FORMAT_R16_SNORM, VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16B16_SNORM, VK_FORMAT_R16G16B16A16_SNORM };
    gfx_vk_vertex_input input;
    for (uint32_t i = 0; i < 5; ++i) {
        const uint32_t count = (vertex_word >> (4 * i)) & 0xF;
        if (count == 0)
            continue;
        // The format tables have four entries; a larger count would read past them.
        if (count > 4)
            GFX_ABORT("Components out of range");
        const uint32_t type = (type_codes >> (4 * i)) & 0xF;
        VkVertexInputAttributeDescription attribute {};
        attribute.location = k_attribute_locations[i];
        attribute.binding = 0;
        // Absent inputs take no space: an attribute starts where the previous present one ended.
        attribute.offset = input.stride;
        attribute.format = type == 0 ? float_formats[count - 1] : snorm_formats[count - 1];
        input.attributes.push_back(attribute);
        const uint32_t size = type == 0 ? 4 * count : 2 * count;
        // Sizes are rounded up to four bytes to keep the next attribute aligned: three 16-bit
        // components take 6 bytes and advance the stride by 8.
        input.stride += (size + 3) & ~3u;
    }
    return input;
}

// Tables.

gfx_vk_target_pipeline_table::gfx_vk_target_pipeline_table(
    gfx_vk_logical_device* device, const gfx_rendering_pipeline_info& target)
    : m_target(target)
{
    m_pipelines.reserve(8);
    m_owners.reserve(8);
    // This record goes into each pipeline's pNext in place of a render pass. It points at the
    // colour formats inside this same object, so a table must not be copied or moved once built;
    // the set holds tables by unique_ptr for that reason as well.
    m_rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    m_rendering.viewMask = 0;
    // The first zero byte ends the list, so colour formats have to be packed from slot 0; one
    // after a gap is not seen.
    for (uint32_t i = 0; i < 6 && target.bytes[i] != 0; ++i)
        m_color_formats[m_color_count++] = render_target_format(device, target.bytes[i]);
    m_rendering.colorAttachmentCount = m_color_count;
    m_rendering.pColorAttachmentFormats = m_color_formats;
    // Byte 6 holds two codes. Codes 1 to 5 in the low nibble have depth and 4 to 6 have stencil,
    // so 4 and 5 fill both attachment formats by themselves. With 0x61 depth comes from code 1 and
    // stencil from code 6 in the high nibble.
    const uint8_t low = target.bytes[6] & 0x0F;
    const uint8_t high = target.bytes[6] >> 4;
    m_rendering.depthAttachmentFormat
        = (low >= 1 && low <= 5) ? render_target_format(device, low) : VK_FORMAT_UNDEFINED;
    uint8_t stencil = 0;
    // A stencil code in the low nibble wins over one in the high nibble.
    if (low >= 4 && low <= 6)
        stencil = low;
    else if (high >= 4 && high <= 6)
        stencil = high;
    m_rendering.stencilAttachmentFormat = stencil ? render_target_format(device, stencil) : VK_FORMAT_UNDEFINED;
}

// The set.

struct gfx_vk_graphics_pipeline_set::build_job : resume_base {
    gfx_vk_graphics_pipeline_set* set = nullptr;
    // Owned by the set. Its address holds while m_tables grows, because the vector stores pointers
    // to tables and not the tables themselves.
    gfx_vk_target_pipeline_table* table = nullptr;
    // Compared as an identity by the counting methods, not dereferenced here.
    const void* owner = nullptr;
    // The key decides where the pipeline is stored; the full state is what it is created from.
    std::vector<std::pair<gfx_graphics_pipeline_desc, gfx_graphics_pipeline_desc>> pending; // (key, state)
    UTL_continuation member;

    // Entry point on the job system. The job was released by queue_builds and owns itself, so it
    // is deleted here after its work is done.
    static void run(resume_base* self)
    {
        auto* job = static_cast<build_job*>(self);
        job->set->run_build(*job);
        // Moved out first because the job that holds it is about to be deleted.
        UTL_continuation member = std::move(job->member);
        delete job;
        // Dispatched last: it may let whoever waits on the group go on, so neither the job nor the
        // set is touched after it.
        member.dispatch();
    }
};

// A null device is accepted and leaves both device flags false; such a set can still form keys,
// but it cannot create pipelines.
gfx_vk_graphics_pipeline_set::gfx_vk_graphics_pipeline_set(
    gfx_vk_logical_device* device, const gfx_vk_graphics_primitive_desc& primitive, VkPipelineCache cache)
    : m_device(device)
    , m_cache(cache)
    , m_layout(primitive.pipeline_layout)
    , m_vertex_module(primitive.vertex_module)
    , m_fragment_module(primitive.fragment_module)
    , m_num_pipelines(primitive.num_pipelines)
    , m_module(primitive.module)
    , m_layout_object(primitive.layout)
    , m_module_name(primitive.module_name)
    , m_specializations(primitive.specializations)
    , m_spec_constants(primitive.spec_constants)
    , m_variant(primitive.variant)
    , m_vertex_word(primitive.vertex_word)
    , m_extended_dynamic_state(device && device->extended_dynamic_state())
    , m_on_first_use(device && device->caps().pipelines_on_first_use)
{
    // Values the pipeline leaves open. Vulkan ignores what the create records say about them, and
    // the command buffer must set each one before a draw that uses it.
    m_dynamic_states = { VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
        VK_DYNAMIC_STATE_STENCIL_REFERENCE, VK_DYNAMIC_STATE_STENCIL_WRITE_MASK, VK_DYNAMIC_STATE_DEPTH_BIAS,
        VK_DYNAMIC_STATE_BLEND_CONSTANTS };
    // These five match the fields gfx_vk_pipeline_key removes from the key; change the two
    // together.
    if (m_extended_dynamic_state) {
        m_dynamic_states.insert(m_dynamic_states.end(),
            { VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY, VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,
                VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE, VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,
                VK_DYNAMIC_STATE_STENCIL_OP });
    }
    // Constant i gets id i and the four bytes at offset 4 * i, so the third constant has id 2 and
    // offset 8. Shaders must number their constants without gaps to match.
    for (uint32_t i = 0; i < m_spec_constants.size(); ++i)
        m_map_entries.push_back({ i, 4 * i, 4 });
    // The pointers are taken after the loop, since push_back may move the entries. They refer to
    // this set's own vectors, which must keep their contents for as long as pipelines can be
    // created.
    m_specialization.mapEntryCount = uint32_t(m_map_entries.size());
    m_specialization.pMapEntries = m_map_entries.data();
    m_specialization.dataSize = 4 * m_spec_constants.size();
    m_specialization.pData = m_spec_constants.data();
}

// Takes no lock, so build jobs and lookups must have ended by now, and the GPU must be done with
// the pipelines, as Vulkan requires before they are destroyed.
gfx_vk_graphics_pipeline_set::~gfx_vk_graphics_pipeline_set()
{
    for (const auto& table : m_tables) {
        for (const auto& [key, pipeline] : table->m_pipelines)
            vkDestroyPipeline(m_device->get_device(), pipeline, g_vk_allocation_callbacks);
    }
}

gfx_graphics_pipeline_desc gfx_vk_graphics_pipeline_set::key_of(
    const gfx_graphics_pipeline_desc& state, const gfx_rendering_pipeline_info& target) const
{
    return gfx_vk_pipeline_key(state, target, m_vertex_word, m_extended_dynamic_state);
}

// The caller must already hold m_lock, shared or exclusive. The match is by compatibility and not
// equality, so the table found may have been made for a slightly different target.
gfx_vk_target_pipeline_table* gfx_vk_graphics_pipeline_set::find_table(const gfx_rendering_pipeline_info& target) const
{
    for (const auto& table : m_tables) {
        if (table->target().is_compatible(target, m_device))
            return table.get();
    }
    return nullptr;
}

// Declares every combination of the given states and targets. The group gets one continuation per
// job, so it completes after the pipelines queued here are inserted.
void gfx_vk_graphics_pipeline_set::queue_builds(const void* owner, std::span<const gfx_graphics_pipeline_desc> states,
    std::span<const gfx_rendering_pipeline_info> targets, UTL_continuation_group* group)
{
    std::vector<gfx_rendering_pipeline_info> kept;
    for (const gfx_rendering_pipeline_info& target : targets) {
        // Compatible targets would resolve to the same table. Keeping both would start two jobs
        // creating the same pipelines, since the duplicate check further down looks within one
        // job.
        const bool seen = std::any_of(kept.begin(), kept.end(),
            [&](const gfx_rendering_pipeline_info& other) { return other.is_compatible(target, m_device); });
        if (!seen)
            kept.push_back(target);
    }

    std::vector<std::unique_ptr<build_job>> jobs;
    bool any_pending = false;
    {
        // Exclusive, because tables and declared states may be added below.
        std::unique_lock lock(m_lock);
        for (const gfx_rendering_pipeline_info& target : kept) {
            auto job = std::make_unique<build_job>();
            job->set = this;
            job->owner = owner;
            job->table = find_table(target);
            if (!job->table) {
                m_tables.push_back(std::make_unique<gfx_vk_target_pipeline_table>(m_device, target));
                job->table = m_tables.back().get();
            }
            for (const gfx_graphics_pipeline_desc& state : states) {
                const gfx_graphics_pipeline_desc key = key_of(state, target);
                // Finds finished pipelines only. A key still being built by an earlier call is
                // queued again, and run_build drops the second copy.
                if (job->table->m_pipelines.count(key))
                    continue;
                // On a first-use device the state is only noted and find_pipeline creates the
                // pipeline when a draw asks for it. try_emplace keeps the first state and owner if
                // the key is declared twice.
                if (m_on_first_use) {
                    job->table->m_declared.try_emplace(key, gfx_vk_target_pipeline_table::declared_state { state, owner });
                    continue;
                }
                // Different states can reduce to one key, for example two that differ only in
                // depth mode under extended dynamic state.
                const bool queued = std::any_of(
                    job->pending.begin(), job->pending.end(), [&](const auto& entry) { return entry.first == key; });
                if (!queued)
                    job->pending.emplace_back(key, state);
            }
            any_pending = any_pending || !job->pending.empty();
            jobs.push_back(std::move(job));
        }
    }
    // Nothing to build, as in every call on a first-use device: the group is left untouched.
    if (!any_pending)
        return;
    // Once one target has work, a job goes out for each kept target; one with an empty list just
    // completes its continuation. This runs after the lock is released, as the jobs take the same
    // lock.
    for (std::unique_ptr<build_job>& job : jobs) {
        job->resume = &build_job::run;
        // Made before the dispatch, so the group already counts the job when it starts running.
        job->member = group->make_continuation();
        job_dispatch(job.release(), job_system::background_back);
    }
}

// Creates everything first, without the lock, so that lookups are not held up by slow pipeline
// creation, then inserts the results in one locked step. built[i] belongs to pending[i], so the
// order of the two must not change.
void gfx_vk_graphics_pipeline_set::run_build(build_job& job)
{
    std::vector<VkPipeline> built;
    built.reserve(job.pending.size());
    for (const auto& [key, state] : job.pending)
        built.push_back(create_pipeline(state, *job.table));

    uint32_t inserted = 0;
    std::vector<VkPipeline> losers;
    {
        std::unique_lock lock(m_lock);
        for (size_t i = 0; i < built.size(); ++i) {
            const gfx_graphics_pipeline_desc& key = job.pending[i].first;
            // emplace leaves an existing entry alone: draws may already use that pipeline, so the
            // newcomer is the one to give up. The owner is recorded only for pipelines that went
            // in.
            if (job.table->m_pipelines.emplace(key, built[i]).second) {
                job.table->m_owners.emplace(key, job.owner);
                ++inserted;
            } else {
                losers.push_back(built[i]);
            }
        }
        // Taken inside m_lock, in the same order as in insert_built; the reverse order somewhere
        // else could deadlock.
        std::lock_guard statistics(s_pipeline_statistics_lock);
        add_statistic(m_num_pipelines, inserted);
        add_statistic(&gfx_get_tunables().total_pipelines, inserted);
    }
    // Another job inserted the same key first; nothing has drawn with these.
    for (VkPipeline pipeline : losers)
        vkDestroyPipeline(m_device->get_device(), pipeline, g_vk_allocation_callbacks);
}

// Runs without the set's lock, possibly on several threads at once, so it only reads members that
// stay fixed after construction. The create records live on the stack and point at each other,
// which is enough because Vulkan reads them during the call only.
VkPipeline gfx_vk_graphics_pipeline_set::create_pipeline(
    const gfx_graphics_pipeline_desc& state, const gfx_vk_target_pipeline_table& table)
{
    const uint32_t word = state.state;
    const gfx_rendering_pipeline_info& target = table.target();

    const char* entry = m_module ? m_module->entry_point().c_str() : "main";
    const VkSpecializationInfo* specialization = m_spec_constants.empty() ? nullptr : &m_specialization;
    VkPipelineShaderStageCreateInfo stages[2] {};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = m_vertex_module;
    stages[0].pName = entry;
    stages[0].pSpecializationInfo = specialization;
    // The copy carries the entry name and specialization over; both stages share them.
    stages[1] = stages[0];
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = m_fragment_module;

    // The key carries component counts only (the graphics layer's vertex-components word), so every attribute is
    // read as four-byte floats.
    const gfx_vk_vertex_input input = gfx_vk_vertex_input_of(m_vertex_word, 0);
    VkVertexInputBindingDescription binding { 0, input.stride, VK_VERTEX_INPUT_RATE_VERTEX };
    VkPipelineVertexInputStateCreateInfo vertex_input {};
    vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    // No inputs means no binding either: the counts stay zero for a shader that makes its vertices
    // itself.
    if (input.stride != 0) {
        vertex_input.vertexBindingDescriptionCount = 1;
        vertex_input.pVertexBindingDescriptions = &binding;
        vertex_input.vertexAttributeDescriptionCount = uint32_t(input.attributes.size());
        vertex_input.pVertexAttributeDescriptions = input.attributes.data();
    }

    VkPipelineInputAssemblyStateCreateInfo assembly {};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    // The state's own topology, not the class from the key. When topology is dynamic, Vulkan takes
    // just the class from here.
    assembly.topology = topology_of(gfx_pipeline_state_get(word, gfx_state_primitive_type));

    VkPipelineViewportStateCreateInfo viewport {};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // The command buffer sets two viewports on a device whose vertex shaders can pick one.
    const uint32_t viewports = m_device->caps().viewport_arrays ? 2 : 1;
    // Only the counts are fixed here; the rectangles are dynamic, so their pointers may stay null.
    viewport.viewportCount = viewports;
    viewport.scissorCount = viewports;

    const uint32_t color_mask = gfx_pipeline_state_get(word, gfx_state_color_mask);
    // When no colour is written, geometry beyond the near and far planes has its depth clamped
    // instead of being clipped away, so it still lands in the depth buffer.
    const bool clamp = table.color_count() == 0 || color_mask == 0;
    if (clamp && !m_device->depth_clamp()) {
        gfx_assert_msg_failed("m_device->has_depth_clamp()", __FILE__, __LINE__,
            "Depth clamp enabled but device doesn't support depth clamping");
    }
    VkPipelineRasterizationStateCreateInfo raster {};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.depthClampEnable = clamp ? VK_TRUE : VK_FALSE;
    raster.polygonMode
        = gfx_pipeline_state_get(word, gfx_state_polygon_mode) ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
    switch (gfx_pipeline_state_get(word, gfx_state_cull_face)) {
    case 0:
        raster.cullMode = VK_CULL_MODE_NONE;
        break;
    case 1:
        raster.cullMode = VK_CULL_MODE_FRONT_BIT;
        break;
    case 2:
        raster.cullMode = VK_CULL_MODE_BACK_BIT;
        break;
    default:
        GFX_ABORT("Unknown cull face");
    }
    raster.frontFace = counter_clockwise(target) ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
    // Left on because the bias values are dynamic: a bias of zero acts like none, and no second
    // pipeline is needed.
    raster.depthBiasEnable = VK_TRUE;
    raster.lineWidth = 1.0f;

    // A stored count of zero is taken as one. Vulkan's sample bits equal the counts they stand
    // for, so the number casts directly.
    const uint32_t samples = std::max<uint32_t>(sample_count(target), 1);
    VkPipelineMultisampleStateCreateInfo multisample {};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VkSampleCountFlagBits(samples);
    // Alpha turns into sample coverage, which has no use with a single sample; alpha is then
    // written as one.
    if (samples > 1 && gfx_pipeline_state_get(word, gfx_state_alpha_mask)) {
        multisample.alphaToCoverageEnable = VK_TRUE;
        multisample.alphaToOneEnable = VK_TRUE;
    }

    const uint32_t depth_mode = gfx_pipeline_state_get(word, gfx_state_depth_mode);
    const uint32_t stencil_mode = gfx_pipeline_state_get(word, gfx_state_stencil_op);
    VkPipelineDepthStencilStateCreateInfo depth {};
    depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    depth.depthTestEnable = depth_mode != 0 ? VK_TRUE : VK_FALSE;
    // Mode 2 asks for writes, any other non-zero mode only tests. A read-only depth attachment
    // overrules mode 2, as writing to it would break its layout.
    depth.depthWriteEnable = (depth_mode == 2 && !read_only_depth(target)) ? VK_TRUE : VK_FALSE;
    // Fixed for all pipelines and absent from the dynamic states: larger depth wins, as reversed
    // depth needs, so the buffer has to be cleared to the small end.
    depth.depthCompareOp = VK_COMPARE_OP_GREATER_OR_EQUAL;
    if (stencil_mode != 0) {
        if (stencil_mode > 8)
            GFX_ABORT("Unhandled stencil op");
        depth.stencilTestEnable = VK_TRUE;
        const gfx_vk_stencil_faces faces = gfx_vk_expand_stencil_mode(stencil_mode);
        // The masks and reference values in these faces are ignored, being dynamic; the operations
        // count unless extended dynamic state covers them too.
        depth.front = faces.front;
        depth.back = faces.back;
    }

    const uint32_t blend_mode = gfx_pipeline_state_get(word, gfx_state_blend_mode);
    VkPipelineColorBlendAttachmentState attachment {};
    // Passed through as it is, so the state's mask must use Vulkan's bit order: red 1, green 2,
    // blue 4, alpha 8.
    attachment.colorWriteMask = color_mask;
    if (blend_mode != 0) {
        const blend_factors factors = blend_factors_of(blend_mode);
        attachment.blendEnable = VK_TRUE;
        attachment.srcColorBlendFactor = factors.color_source;
        attachment.dstColorBlendFactor = factors.color_destination;
        attachment.colorBlendOp = VK_BLEND_OP_ADD;
        attachment.srcAlphaBlendFactor = factors.alpha_source;
        attachment.dstAlphaBlendFactor = factors.alpha_destination;
        attachment.alphaBlendOp = VK_BLEND_OP_ADD;
    }
    boost::container::small_vector<VkPipelineColorBlendAttachmentState, 6> attachments;
    for (uint32_t i = 0; i < table.color_count(); ++i) {
        if (blend_mode != 0) {
            const gfx_render_surface_format format = gfx_render_surface_format(target.bytes[i]);
            const gfx_format_info& info = m_device->get_format_info(format);
            if ((uint32_t(info.capabilities) & uint32_t(gfx_texture_capability::blending)) == 0) {
                gfx_assert_msg_failed("blending capability", __FILE__, __LINE__,
                    "Format %s used as a blended color attachment but doesn't support blending capability",
                    gfx_render_surface_format_name(format));
            }
        }
        // All colour attachments get identical blending, which keeps the pipeline valid on devices
        // without the independentBlend feature.
        attachments.push_back(attachment);
    }
    VkPipelineColorBlendStateCreateInfo blend {};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = uint32_t(attachments.size());
    blend.pAttachments = attachments.data();

    VkPipelineDynamicStateCreateInfo dynamic {};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = uint32_t(m_dynamic_states.size());
    dynamic.pDynamicStates = m_dynamic_states.data();

    VkGraphicsPipelineCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    // Attachment formats come from the table's record, which is why renderPass stays null: the
    // pipeline is for dynamic rendering.
    info.pNext = &table.rendering_info();
    // Vulkan requires this flag on pipelines used with descriptor buffers, so it must follow the
    // same device setting as the descriptor binding.
    info.flags = m_device->use_descriptor_buffers() ? VK_PIPELINE_CREATE_DESCRIPTOR_BUFFER_BIT_EXT : 0;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = table.color_count() != 0 ? &blend : nullptr;
    info.pDynamicState = &dynamic;
    info.layout = m_layout;
    info.renderPass = VK_NULL_HANDLE;
    info.subpass = 0;
    info.basePipelineIndex = -1;

    VkPipeline result = VK_NULL_HANDLE;
    gfx_vk_check(
        vkCreateGraphicsPipelines(m_device->get_device(), m_cache, 1, &info, g_vk_allocation_callbacks, &result),
        "vkCreateGraphicsPipelines(m_device->get_device(), m_cache, 1, &info, g_vk_allocation_callbacks, &result)",
        __FILE__, __LINE__);
    return result;
}

// The usual path is one shared lock and two lookups. A declared state costs a full pipeline
// creation on the calling thread the first time, and a state that was not queued yields null,
// which the caller must handle.
VkPipeline gfx_vk_graphics_pipeline_set::find_pipeline(
    const gfx_graphics_pipeline_desc& state, const gfx_rendering_pipeline_info& target)
{
    const gfx_graphics_pipeline_desc key = key_of(state, target);
    std::vector<gfx_graphics_pipeline_desc> have;
    gfx_vk_target_pipeline_table* found = nullptr;
    gfx_vk_target_pipeline_table::declared_state declared;
    bool build = false;
    {
        std::shared_lock lock(m_lock);
        found = find_table(target);
        if (found) {
            const auto it = found->m_pipelines.find(key);
            if (it != found->m_pipelines.end())
                return it->second;
            const auto pending = found->m_declared.find(key);
            if (pending != found->m_declared.end()) {
                // Copied, because another thread may build the same key and erase this entry once
                // the lock is gone.
                declared = pending->second;
                build = true;
            } else {
                // The held keys are copied under the lock so that log_missing can print them
                // without holding it.
                for (const auto& [known, pipeline] : found->m_pipelines)
                    have.push_back(known);
            }
        }
    }
    // Built without the lock, as the background jobs build; the table outlives the set's every lookup.
    if (build)
        return insert_built(*found, key, create_pipeline(declared.state, *found), declared.owner);
    log_missing(state, key, found, have);
    return VK_NULL_HANDLE;
}

// Stores a pipeline built on first use and returns the one to draw with, which may be another
// thread's. The caller must not use the handle it passed in, as it may be destroyed here.
VkPipeline gfx_vk_graphics_pipeline_set::insert_built(
    gfx_vk_target_pipeline_table& table, const gfx_graphics_pipeline_desc& key, VkPipeline built, const void* owner)
{
    VkPipeline held = VK_NULL_HANDLE;
    {
        std::unique_lock lock(m_lock);
        const auto [it, inserted] = table.m_pipelines.emplace(key, built);
        held = it->second;
        if (inserted) {
            table.m_owners.emplace(key, owner);
            // From here on the key is found among the pipelines; leaving the declaration would
            // only keep a stale copy.
            table.m_declared.erase(key);
            std::lock_guard statistics(s_pipeline_statistics_lock);
            add_statistic(m_num_pipelines, 1);
            add_statistic(&gfx_get_tunables().total_pipelines, 1);
        }
    }
    // Another thread inserted the same key first; nothing has drawn with this one.
    if (held != built)
        vkDestroyPipeline(m_device->get_device(), built, g_vk_allocation_callbacks);
    return held;
}

// The table pointer serves only to tell whether the target was known; its contents are not read,
// since the lock is no longer held. Without a table there are no held keys to list.
void gfx_vk_graphics_pipeline_set::log_missing(const gfx_graphics_pipeline_desc& state,
    const gfx_graphics_pipeline_desc& key, const gfx_vk_target_pipeline_table* table,
    const std::vector<gfx_graphics_pipeline_desc>& have) const
{
    const std::string specialization = describe_specialization();
    const gfx_call_site site = gfx_get_last_call_site();
    if (table) {
        debug_log_printf(3, "VK", "Unsupported pipeline: %s", gfx_describe_pipeline_desc(state).c_str());
        debug_log_printf(3, "VK", "Canonical pipeline: %s\n", gfx_describe_pipeline_desc(key).c_str());
        debug_log_printf(3, "VK", "Affected shader: %s\n", m_module_name.c_str());
        debug_log_printf(3, "VK", "Shader specialization: %s\n", specialization.c_str());
        debug_log_printf(3, "VK", "Here's what we DO have:\n");
        for (const gfx_graphics_pipeline_desc& known : have)
            debug_log_printf(3, "VK", "   %s\n", gfx_describe_pipeline_desc(known).c_str());
    } else {
        debug_log_printf(3, "VK", "Affected shader: %s", m_module_name.c_str());
        debug_log_printf(3, "VK", "Shader specialization: %s\n", specialization.c_str());
        debug_log_printf(3, "VK", "The requested pipeline is: %s", gfx_describe_pipeline_desc(state).c_str());
    }
    debug_log_printf(3, "VK", "Cull enable last set by: %s:%d\n", site.file.c_str(), site.line);
    debug_log_printf(3, "VK", "Cull face last set by: %s:%d\n", site.second_file.c_str(), site.second_line);
    debug_log_printf(3, "VK", "Last shader: %s\n", site.shader_name.c_str());
    // Pushes the lines out before the caller goes on with a null pipeline.
    debug_log_flush_all();
}

// One entry value 3 and the constants 1 and 0 give "Entries: 3, . Specs: 1, 0, "; the trailing
// commas are part of the text.
std::string gfx_vk_graphics_pipeline_set::describe_specialization() const
{
    std::string text = "Entries: ";
    for (uint32_t value : m_specializations)
        text += std::to_string(value) + ", ";
    text += ". Specs: ";
    for (uint32_t value : m_spec_constants)
        text += std::to_string(value) + ", ";
    return text;
}

// Without an owner the set counts as one even when empty; with an owner it counts if at least one
// pipeline is recorded for it. The lock is taken inside count_pipelines, so it must not be held
// here.
uint32_t gfx_vk_graphics_pipeline_set::count_pipeline_sets(const void* owner) const
{
    if (!owner)
        return 1;
    return count_pipelines(owner) != 0 ? 1 : 0;
}

// Without an owner empty tables count too. With one, a table counts once however many of its
// pipelines the owner has, hence the break.
uint32_t gfx_vk_graphics_pipeline_set::count_target_tables(const void* owner) const
{
    std::shared_lock lock(m_lock);
    uint32_t count = 0;
    for (const auto& table : m_tables) {
        if (!owner) {
            ++count;
            continue;
        }
        for (const auto& [key, holder] : table->m_owners) {
            if (holder == owner) {
                ++count;
                break;
            }
        }
    }
    return count;
}

// Each pipeline has one recorded owner, the one whose build was inserted first, so the counts of
// all owners add up to the count for null. States declared but not yet built are not included.
uint32_t gfx_vk_graphics_pipeline_set::count_pipelines(const void* owner) const
{
    std::shared_lock lock(m_lock);
    uint32_t count = 0;
    for (const auto& table : m_tables) {
        if (!owner) {
            count += uint32_t(table->m_pipelines.size());
            continue;
        }
        for (const auto& [key, holder] : table->m_owners)
            count += holder == owner ? 1 : 0;
    }
    return count;
}
