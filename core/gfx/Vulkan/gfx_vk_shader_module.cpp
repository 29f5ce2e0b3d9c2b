/*
 * Turns requests for a shader with given constants into stored shader objects that own or reach
 * Vulkan pipelines, and answers draw-time lookups from that store. Build requests are copied and
 * queued on the module's serial executor; the task finds the matching instance, makes the shader
 * if its key is new, and for graphics queues pipeline builds for the requested states and targets.
 * Lookups only read the store, except that a declared compute shader is made on its first use. A
 * creation lock guards the SPIR-V map and is taken before the lock on the shader maps.
 */
#include "core/gfx/Vulkan/gfx_vk_shader_module.h"

#include "core/debug/debug_log.h"
#include "core/debug/tunables.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_descriptor_layout.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_pipeline_cache.h"
#include "core/gfx/gfx_descriptor_set.h"
#include "core/gfx/gfx_fatal.h"
#include "core/thread/UTL_continuation.h"
#include "core/thread/serial_executor.h"

#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace {

// A unit of the module's work as a pool task: runs its function once and frees itself.
struct shader_module_task final : resume_base {
    explicit shader_module_task(std::function<void()> function)
        : work(std::move(function))
    {
        resume = &run;
    }
    // Moves the function to the stack and deletes the task before the work starts, so nothing may
    // touch the task afterwards. A task must therefore come from new and be run only once.
    static void run(resume_base* self)
    {
        auto* task = static_cast<shader_module_task*>(self);
        std::function<void()> work = std::move(task->work);
        delete task;
        work();
    }
    std::function<void()> work;
};

UTL_continuation shader_module_continuation(std::function<void()> work, uint8_t context)
{
    return UTL_continuation(new shader_module_task(std::move(work)), context);
}

// Folds one value into the running hash. Shifted copies of the old hash enter the sum, so the
// order of the values matters.
void hash_combine(uint64_t& hash, uint64_t value) { hash ^= value + 0x9e3779b9ull + (hash << 6) + (hash >> 2); }

VkPipelineLayout pipeline_layout_of(gfx_descriptor_set_layout* layout)
{
    return layout ? static_cast<gfx_vk_descriptor_layout*>(layout)->pipeline_layout() : VK_NULL_HANDLE;
}

// Gathers the archive, the mapping, the device and the driver that a pipeline cache belongs to.
// The constructor's load and save_pipeline_cache both take it from here, so the two describe the
// cache in the same way. It reads the module's device, which must be set before the call.
gfx_vk_pipeline_cache_identity cache_identity(const gfx_vk_shader_module& module)
{
    gfx_vk_pipeline_cache_identity identity;
    std::memcpy(identity.archive_digest, module.archive_digest(), 16);
    std::memcpy(identity.mapping_digest, module.mapping_digest(), 16);
    const VkPhysicalDeviceProperties& properties = module.vk_device()->vk_physical_device()->properties();
    identity.vendor_id = properties.vendorID;
    identity.device_id = properties.deviceID;
    identity.driver_version = properties.driverVersion;
    std::memcpy(identity.pipeline_cache_uuid, properties.pipelineCacheUUID, VK_UUID_SIZE);
    return identity;
}

// Names the folder by device, vendor and pipeline cache UUID. The driver version is not part of
// the name; it is carried by cache_identity instead.
std::string fingerprint_folder_name(const gfx_vk_logical_device& device)
{
    const VkPhysicalDeviceProperties& properties = device.vk_physical_device()->properties();
    const std::array<uint8_t, 16> digest
        = gfx_vk_shader_fingerprint(properties.deviceID, properties.vendorID, properties.pipelineCacheUUID);
    return gfx_digest_text(digest.data());
}

} // namespace

// Hashes the id and then each constant in order. The bytes are taken by shifting, lowest first, so
// what is hashed does not depend on the host's byte order. A key with two constants goes through
// three rounds: one for the id and one for each constant.
uint64_t gfx_vk_shader_key_hash_value(const gfx_vk_shader_key& key)
{
    uint64_t hash = 0;
    uint8_t id_bytes[8];
    for (int i = 0; i < 8; ++i)
        id_bytes[i] = uint8_t(key.id >> (8 * i));
    hash_combine(hash, gfx_vk_fnv1a(id_bytes, sizeof id_bytes));
    for (uint32_t value : key.constants) {
        const uint8_t bytes[4] = { uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24) };
        hash_combine(hash, gfx_vk_fnv1a(bytes, sizeof bytes));
    }
    return hash;
}

// Shaders.

gfx_vk_shader::gfx_vk_shader(
    gfx_vk_shader_module* module, const gfx_shader_instance_desc& instance, uint32_t category, gfx_pipeline_type type)
    : gfx_shader(module)
    , m_vk_module(module)
    , m_category(category)
    , m_type(type)
    , m_layout(instance.layout)
    , m_pipeline_layout(pipeline_layout_of(instance.layout.get()))
{
    // These are plain pointers taken from the instance's handles, so the templates must be kept
    // alive elsewhere for as long as the shader is used.
    for (uint32_t i = 0; i < k_gfx_max_descriptor_sets; ++i)
        m_templates[i] = instance.templates[i].get();
}

std::string gfx_vk_shader::module_name() const { return m_vk_module->name(); }

// The module marks an absent set with gfx_mapping_none, and callers of the shader get -1 for it.
// per_draw_set_index translates in the same way.
int32_t gfx_vk_shader::global_set_index() const
{
    const uint32_t index = m_vk_module->push_set_index();
    return index == gfx_mapping_none ? -1 : int32_t(index);
}

int32_t gfx_vk_shader::per_draw_set_index() const
{
    const uint32_t index = m_vk_module->immediate_set_index();
    return index == gfx_mapping_none ? -1 : int32_t(index);
}

uint32_t gfx_vk_shader::descriptor_set_count() const { return uint32_t(m_vk_module->num_descriptor_sets()); }

// The first argument does not affect the result, since all primitives of a shader share the
// templates. An index past the table gives null.
gfx_descriptor_set_update_template* gfx_vk_shader::set_template(int32_t, uint32_t set_index) const
{
    return set_index < k_gfx_max_descriptor_sets ? m_templates[set_index] : nullptr;
}

void gfx_vk_shader::work_group_size(uint32_t size[3]) const
{
    size[0] = m_work_group[0];
    size[1] = m_work_group[1];
    size[2] = m_work_group[2];
}

// The callback is optional, so a module made without one reports nothing here.
void gfx_vk_shader::report_failure(gfx_command_buffer* buffer)
{
    const gfx_missing_pipeline_callback& callback = m_vk_module->missing_pipeline_callback();
    if (callback)
        callback(m_vk_module, buffer);
}

// Gives each primitive a pipeline set and lets primitives with the same vertex module, fragment
// module and vertex word share one. Primitives (A, B, 1), (A, B, 2) and (A, B, 1) end with two
// sets, the third using that of the first. Comparing these three fields is enough because
// get_or_create_shader fills the layout, the constants and the variant alike for all primitives of
// a shader.
gfx_vk_graphics_shader::gfx_vk_graphics_shader(gfx_vk_shader_module* module, const gfx_shader_instance_desc& instance,
    boost::container::small_vector<gfx_vk_graphics_primitive_desc, 8> primitives, uint32_t category,
    VkPipelineCache cache)
    : gfx_vk_shader(module, instance, category, gfx_pipeline_type::graphics_pipeline)
    , m_primitives(std::move(primitives))
{
    for (size_t i = 0; i < m_primitives.size(); ++i) {
        gfx_vk_graphics_primitive_desc& record = m_primitives[i];
        for (size_t earlier = 0; earlier < i; ++earlier) {
            const gfx_vk_graphics_primitive_desc& other = m_primitives[earlier];
            if (other.vertex_module == record.vertex_module && other.fragment_module == record.fragment_module
                && other.vertex_word == record.vertex_word) {
                record.pipeline_set = other.pipeline_set;
                break;
            }
        }
        if (!record.pipeline_set) {
            // The sets are held through unique_ptr, so the plain pointers in the records stay
            // valid when m_sets grows.
            m_sets.push_back(std::make_unique<gfx_vk_graphics_pipeline_set>(module->vk_device(), record, cache));
            record.pipeline_set = m_sets.back().get();
        }
    }
}

uint32_t gfx_vk_graphics_shader::get_id() const { return m_primitives.empty() ? 0 : m_primitives[0].vertex_word; }

// Sums over the sets and not over the primitives, so a set shared by several primitives is counted
// once. The other two counts work the same way.
uint32_t gfx_vk_graphics_shader::count_pipeline_sets(const void* owner) const
{
    uint32_t count = 0;
    for (const auto& set : m_sets)
        count += set->count_pipeline_sets(owner);
    return count;
}

uint32_t gfx_vk_graphics_shader::count_target_tables(const void* owner) const
{
    uint32_t count = 0;
    for (const auto& set : m_sets)
        count += set->count_target_tables(owner);
    return count;
}

uint32_t gfx_vk_graphics_shader::count_pipelines(const void* owner) const
{
    uint32_t count = 0;
    for (const auto& set : m_sets)
        count += set->count_pipelines(owner);
    return count;
}

uint32_t gfx_vk_graphics_shader::primitive_set_vertex_input(uint32_t primitive_set) const
{
    return primitive_set < m_primitives.size() ? m_primitives[primitive_set].vertex_word : 0;
}

// A negative or too large primitive set falls back to the layout of the whole shader, unlike
// find_pipeline, which answers a null handle for it.
VkPipelineLayout gfx_vk_graphics_shader::pipeline_layout(int32_t primitive_set) const
{
    if (primitive_set >= 0 && size_t(primitive_set) < m_primitives.size())
        return m_primitives[size_t(primitive_set)].pipeline_layout;
    return m_pipeline_layout;
}

// Only forwards to the primitive's set, so primitives that share a set also find the same
// pipelines.
VkPipeline gfx_vk_graphics_shader::find_pipeline(
    int32_t primitive_set, const gfx_graphics_pipeline_desc& key, const gfx_rendering_pipeline_info& target)
{
    if (primitive_set < 0 || size_t(primitive_set) >= m_primitives.size())
        return VK_NULL_HANDLE;
    return m_primitives[size_t(primitive_set)].pipeline_set->find_pipeline(key, target);
}

// Creates the pipeline right here on the calling thread, so a compute shader is ready once it is
// constructed. Graphics shaders only prepare their sets, and their pipelines are queued later.
gfx_vk_compute_shader::gfx_vk_compute_shader(gfx_vk_shader_module* module, const gfx_shader_instance_desc& instance,
    const gfx_shader_stage_set& stage, VkShaderModule shader_module, std::span<const uint32_t> constants,
    VkPipelineCache cache)
    : gfx_vk_shader(module, instance, 0, gfx_pipeline_type::compute_pipeline)
    , m_shader_module(shader_module)
    , m_stage_index(stage.shader_index)
{
    m_work_group[0] = stage.local_size_x;
    m_work_group[1] = stage.local_size_y;
    m_work_group[2] = stage.local_size_z;

    // Constant i gets the id i and four bytes at offset 4 * i: three constants have the ids 0, 1
    // and 2 at the offsets 0, 4 and 8, with a data size of 12. The entries and the constants are
    // only pointed to, so both must live until the pipeline is created.
    std::vector<VkSpecializationMapEntry> entries;
    for (uint32_t i = 0; i < constants.size(); ++i)
        entries.push_back({ i, 4 * i, 4 });
    VkSpecializationInfo specialization {};
    specialization.mapEntryCount = uint32_t(entries.size());
    specialization.pMapEntries = entries.data();
    specialization.dataSize = 4 * constants.size();
    specialization.pData = constants.data();

    VkComputePipelineCreateInfo pipeline_create_info {};
    pipeline_create_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    // Vulkan requires this flag on a pipeline that is used with descriptor buffers, so it follows
    // the device's way of binding.
    pipeline_create_info.flags
        = module->vk_device()->use_descriptor_buffers() ? VK_PIPELINE_CREATE_DESCRIPTOR_BUFFER_BIT_EXT : 0;
    pipeline_create_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline_create_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_create_info.stage.module = m_shader_module;
    pipeline_create_info.stage.pName = module->entry_point().c_str();
    pipeline_create_info.stage.pSpecializationInfo = constants.empty() ? nullptr : &specialization;
    pipeline_create_info.layout = m_pipeline_layout;
    gfx_vk_logical_device* device = module->vk_device();
    gfx_vk_check(vkCreateComputePipelines(
                     device->get_device(), cache, 1, &pipeline_create_info, g_vk_allocation_callbacks, &m_pipeline),
        "vkCreateComputePipelines(device->get_device(), cache, 1, &pipeline_create_info, g_vk_allocation_callbacks, "
        "&m_pipeline)",
        __FILE__, __LINE__);
}

// Reaches the device through the module, so the shader must go before the module does. The
// module's destructor clears its shaders first for this reason.
gfx_vk_compute_shader::~gfx_vk_compute_shader()
{
    if (m_pipeline != VK_NULL_HANDLE)
        vkDestroyPipeline(m_vk_module->vk_device()->get_device(), m_pipeline, g_vk_allocation_callbacks);
}

// The module.

gfx_vk_shader_module::gfx_vk_shader_module(
    gfx_vk_logical_device* device, const gfx_shader_module_desc& desc, gfx_missing_pipeline_callback missing_pipeline)
    : gfx_shader_module(device, desc, gfx_resource_path_prefix(), std::move(missing_pipeline))
    , m_vk_device(device)
    , m_executor(serial_executor::create())
{
    m_shaders.reserve(8);
    m_spirv_modules.reserve(8);
    // With caching off, m_cache is left alone and later handed to pipeline creation as it is;
    // Vulkan accepts a null cache there. The path and the identity need the base class and
    // m_vk_device, which are both set up by now.
    if (device->caps().pipeline_cache_enabled)
        m_cache
            = gfx_vk_load_pipeline_cache(device->get_device(), pipeline_cache_path(), cache_identity(*this), name());
}

// Shaders go first, current and retired, because their destructors still use this module and their
// pipeline sets refer to the SPIR-V modules. The modules, the cache and the executor follow.
// Queued tasks hold a plain pointer to this object, so builds must be over before it is destroyed.
gfx_vk_shader_module::~gfx_vk_shader_module()
{
    m_shaders.clear();
    m_retired_shaders.clear();
    const VkDevice device = m_vk_device->get_device();
    for (const auto& [index, module] : m_spirv_modules)
        vkDestroyShaderModule(device, module, g_vk_allocation_callbacks);
    for (VkShaderModule module : m_retired_modules)
        vkDestroyShaderModule(device, module, g_vk_allocation_callbacks);
    if (m_cache != VK_NULL_HANDLE)
        vkDestroyPipelineCache(device, m_cache, g_vk_allocation_callbacks);
    m_executor->release();
}

// For a module named water, the path is the cache root, the device fingerprint, the archive digest
// and then water.pipeline. The root is joined without a slash, so it has to end with one.
std::string gfx_vk_shader_module::pipeline_cache_path() const
{
    return gfx_vk_pipeline_cache_root() + fingerprint_folder_name(*m_vk_device) + "/"
        + gfx_digest_text(archive_digest()) + "/" + name() + ".pipeline";
}

size_t gfx_vk_shader_module::shader_count() const
{
    std::shared_lock lock(m_lock);
    return m_shaders.size();
}

void gfx_vk_shader_module::build_graphics_pipeline(gfx_shader_pipeline_desc& request, UTL_continuation&& done)
{
    // The request is the caller's to reuse once this returns: the task works on its own copy.
    auto copy = std::make_shared<gfx_shader_pipeline_desc>(request);
    // std::function needs a callable that can be copied, so the continuation is moved behind a
    // shared pointer and the lambda copies only that.
    auto finished = std::make_shared<UTL_continuation>(std::move(done));
    m_executor->post_task(shader_module_continuation(
        [this, copy, finished] { run_graphics_build(*copy, *finished); }, job_system::background_back));
}

void gfx_vk_shader_module::build_compute_pipeline(gfx_shader_pipeline_desc& request, UTL_continuation&& done)
{
    auto copy = std::make_shared<gfx_shader_pipeline_desc>(request);
    auto finished = std::make_shared<UTL_continuation>(std::move(done));
    m_executor->post_task(shader_module_continuation(
        [this, copy, finished] { run_compute_build(*copy, *finished); }, job_system::background_back));
}

// Splits the targets by whether the device can route views for them, since the two kinds use
// different instances and so may need different shaders. With targets A and C plain and B routing,
// A and C are built with route 0 and B with route 1. The shader is cast to the graphics type, so
// the module must be a graphics one.
void gfx_vk_shader_module::run_graphics_build(gfx_shader_pipeline_desc& request, UTL_continuation& done)
{
    UTL_group_handle group = UTL_continuation_group::create();
    boost::container::small_vector<gfx_rendering_pipeline_info, 8> others;
    boost::container::small_vector<gfx_rendering_pipeline_info, 8> routing;
    for (const gfx_rendering_pipeline_info& target : request.rendering_infos)
        (m_vk_device->can_route_views(target) ? routing : others).push_back(target);

    const std::span<const gfx_graphics_pipeline_desc> states(request.pipeline_states);
    const auto build_for
        = [&](const boost::container::small_vector<gfx_rendering_pipeline_info, 8>& targets, uint32_t route) {
              // An empty half makes no shader at all, so a request without routing targets never
              // looks for the routing instance.
              if (targets.empty())
                  return;
              gfx_vk_shader* shader = get_or_create_shader(request, request.backend_value, route);
              auto* graphics = static_cast<gfx_vk_graphics_shader*>(shader);
              for (const gfx_vk_graphics_primitive_desc& primitive : graphics->primitives()) {
                  primitive.pipeline_set->queue_builds(request.backend_pointer, states,
                      std::span<const gfx_rendering_pipeline_info>(targets.data(), targets.size()), group.get());
              }
          };
    build_for(others, 0);
    build_for(routing, 1);

    // The executor moves on only once every pipeline of this request exists, then the caller hears of it.
    serial_executor* executor = m_executor;
    group->add_continuation(shader_module_continuation([executor] { executor->run_next(); }, job_system::run_inline));
    group->add_continuation(std::move(done));
    group.reset();
}

// Either records the request for later or builds the shader at once. Both paths dispatch the
// caller's continuation and then call run_next exactly once, since the executor does not move on
// until it is told to.
void gfx_vk_shader_module::run_compute_build(gfx_shader_pipeline_desc& request, UTL_continuation& done)
{
    if (m_vk_device->caps().pipelines_on_first_use) {
        // The request is checked as a build checks it; only the pipeline waits for its first use.
        gfx_shader_pipeline_desc forced;
        const gfx_shader_pipeline_desc& effective = effective_request(request, forced);
        gfx_vk_shader_key key;
        if (!find_shader(find_instance(effective, 0), effective, key)) {
            std::unique_lock lock(m_lock);
            // The request is stored as it came, without the forced setting, because
            // get_or_create_shader applies that again. Declaring the same key twice keeps the
            // first request.
            m_declared_compute.try_emplace(std::move(key), request);
        }
        done.dispatch();
        m_executor->run_next();
        return;
    }
    gfx_vk_shader* shader = get_or_create_shader(request, 0, 0);
    GFX_ASSERT_MSG(shader != nullptr, "Shader must not be nullptr!");
    done.dispatch();
    m_executor->run_next();
}

// Returns either the request itself or storage filled with an altered copy, so both must outlive
// the returned reference. Every path that looks up or creates a shader goes through here;
// otherwise a forced request could be stored and searched for under different instances.
const gfx_shader_pipeline_desc& gfx_vk_shader_module::effective_request(
    const gfx_shader_pipeline_desc& request, gfx_shader_pipeline_desc& storage) const
{
    if (!descriptor().force_flag)
        return request;
    storage = request;
    storage.secondary = 1;
    return storage;
}

// Fills the key on a hit and on a miss alike, so the caller can insert under the very key that was
// searched. The order of the constants counts: (1, 2) and (2, 1) are different shaders. The
// pointer remains usable after the lock is dropped, because shaders are destroyed only with the
// module.
gfx_vk_shader* gfx_vk_shader_module::find_shader(
    const gfx_shader_instance_desc& instance, const gfx_shader_pipeline_desc& request, gfx_vk_shader_key& key) const
{
    key.id = instance.index;
    key.constants.assign(request.spec_constants.begin(), request.spec_constants.end());
    std::shared_lock lock(m_lock);
    const auto found = m_shaders.find(key);
    return found != m_shaders.end() ? found->second.get() : nullptr;
}

// Holds the creation lock from the lookup to the insertion, so two threads asking for the same key
// cannot both build it. The lock on the map is held only briefly for the search and for the
// insertion, so lookups in get_shader do not wait for a pipeline to compile.
gfx_vk_shader* gfx_vk_shader_module::get_or_create_shader(
    const gfx_shader_pipeline_desc& original, uint32_t category, uint32_t route)
{
    std::lock_guard create(m_create_lock);
    gfx_shader_pipeline_desc forced;
    const gfx_shader_pipeline_desc* request = &effective_request(original, forced);
    const gfx_shader_instance_desc& instance = find_instance(*request, route);
    gfx_vk_shader_key key;
    if (gfx_vk_shader* stored = find_shader(instance, *request, key))
        return stored;

    // Shaders are made under the creation lock, so nothing else writes the SPIR-V map meanwhile.
    std::unique_ptr<gfx_vk_shader> made;
    if (pipeline_type() == gfx_pipeline_type::graphics_pipeline) {
        boost::container::small_vector<gfx_vk_graphics_primitive_desc, 8> primitives;
        for (const gfx_shader_stage_set& stage : instance.stage_sets) {
            GFX_ASSERT_MSG(stage.vertex_index != gfx_mapping_none, "Requested ID for an invalid shader!");
            gfx_vk_graphics_primitive_desc& record = primitives.emplace_back();
            // All primitives of all shaders in the module point at the same counter.
            record.num_pipelines = &pipeline_counter();
            record.vertex_module = get_spirv_module(stage.vertex_index);
            record.vertex_index = stage.vertex_index;
            record.fragment_module = get_spirv_module(stage.fragment_index);
            record.fragment_index = stage.fragment_index;
            record.vertex_word = stage.vertex_components;
            record.layout = instance.layout.get();
            record.pipeline_layout = pipeline_layout_of(instance.layout.get());
            record.specializations.assign(request->specializations.begin(), request->specializations.end());
            record.spec_constants.assign(request->spec_constants.begin(), request->spec_constants.end());
            record.variant = request->secondary;
            record.module_name = name();
            record.module = this;
        }
        made = std::make_unique<gfx_vk_graphics_shader>(this, instance, std::move(primitives), category, m_cache);
    } else {
        // A compute instance is described by its first stage set, so there must be one.
        GFX_ASSERT_MSG(!instance.stage_sets.empty(), "Requested ID for an invalid shader!");
        const gfx_shader_stage_set& stage = instance.stage_sets[0];
        made = std::make_unique<gfx_vk_compute_shader>(this, instance, stage, get_spirv_module(stage.shader_index),
            std::span<const uint32_t>(request->spec_constants.data(), request->spec_constants.size()), m_cache);
    }

    std::unique_lock lock(m_lock);
    const auto [it, inserted] = m_shaders.emplace(std::move(key), std::move(made));
    // A shader already stored wins; the new one dies with made.
    return it->second.get();
}

// Returns the stage's module, creating it on first use. It must be called under the creation lock,
// as the map has no lock of its own here. Stage 3 of a module named water is read from
// water_3.spv.
VkShaderModule gfx_vk_shader_module::get_spirv_module(uint32_t stage_index)
{
    const auto found = m_spirv_modules.find(stage_index);
    if (found != m_spirv_modules.end())
        return found->second;

    const std::string file_name = name() + "_" + std::to_string(stage_index) + ".spv";
    std::vector<uint8_t> bytes = find_archive_file(file_name);
    if (bytes.empty())
        gfx_assert_msg_failed("size > 0 && memory", __FILE__, __LINE__, "Couldn't open file %i", int(stage_index));
    if (bytes.size() % 4 != 0)
        gfx_assert_msg_failed("(size % 4) == 0", __FILE__, __LINE__, "SPIR-V size must be a multiple of 4 bytes!");

    // The words are copied so that the code is aligned for the driver whatever the archive gave.
    std::vector<uint32_t> code(bytes.size() / 4);
    std::memcpy(code.data(), bytes.data(), bytes.size());
    VkShaderModuleCreateInfo module_info {};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan takes the size in bytes although the code is an array of words: 1024 bytes are 256
    // words and the size given is 1024.
    module_info.codeSize = bytes.size();
    module_info.pCode = code.data();
    // Declared outside the condition because module_info points to it until the module is created.
    VkShaderModuleValidationCacheCreateInfoEXT validation {};
    if (m_vk_device->validation_cache() != VK_NULL_HANDLE) {
        validation.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_VALIDATION_CACHE_CREATE_INFO_EXT;
        validation.validationCache = m_vk_device->validation_cache();
        module_info.pNext = &validation;
    }
    gfx_vk_logical_device* device = m_vk_device;
    VkShaderModule module = VK_NULL_HANDLE;
    gfx_vk_check(vkCreateShaderModule(device->get_device(), &module_info, g_vk_allocation_callbacks, &module),
        "vkCreateShaderModule(device->get_device(), &module_info, g_vk_allocation_callbacks, &module)", __FILE__,
        __LINE__);
    if (device->debug_names()) {
        VkDebugUtilsObjectNameInfoEXT name_info {};
        name_info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
        name_info.objectType = VK_OBJECT_TYPE_SHADER_MODULE;
        name_info.objectHandle = uint64_t(module);
        name_info.pObjectName = file_name.c_str();
        (void)vkSetDebugUtilsObjectNameEXT(device->get_device(), &name_info);
    }
    m_spirv_modules.emplace(stage_index, module);
    return module;
}

// Answers from the store without building, except for compute requests that run_compute_build put
// off. Those are built here on the calling thread, so their first use pays for the pipeline. Any
// other miss is logged, its specialization is dumped and the caller gets null.
gfx_shader* gfx_vk_shader_module::get_shader(const gfx_shader_pipeline_desc& request, gfx_render_pass* pass)
{
    gfx_shader_pipeline_desc forced;
    const gfx_shader_pipeline_desc* selected = &effective_request(request, forced);
    const gfx_shader_instance_desc& instance = find_instance_for_pass(*selected, pass);
    gfx_vk_shader_key key;
    if (gfx_vk_shader* stored = find_shader(instance, *selected, key))
        return stored;
    if (pipeline_type() == gfx_pipeline_type::compute_pipeline) {
        // The request is copied out so that the shared lock is released before
        // get_or_create_shader takes the same lock for writing; holding it across that call would
        // deadlock.
        std::optional<gfx_shader_pipeline_desc> declared;
        {
            std::shared_lock lock(m_lock);
            const auto found = m_declared_compute.find(key);
            if (found != m_declared_compute.end())
                declared = found->second;
        }
        if (declared)
            return get_or_create_shader(*declared, 0, 0);
    }
    debug_log_printf(3, "GFX/VK", "Missing shader for %s\n", name().c_str());
    const uint32_t route
        = pipeline_type() == gfx_pipeline_type::compute_pipeline ? 0 : (current_pass_can_route_views(pass) ? 1 : 0);
    dump_specialization(*selected, route);
    return nullptr;
}

// Counts the current shaders only; those retired by open_archive are left out.
uint64_t gfx_vk_shader_module::get_num_pipelines(const void* owner) const
{
    std::shared_lock lock(m_lock);
    uint64_t count = 0;
    for (const auto& [key, shader] : m_shaders)
        count += shader->count_pipelines(owner);
    return count;
}

// Empties the shader and SPIR-V maps so that later requests read the new archive. The old objects
// are retired and not destroyed, since get_shader has handed out plain pointers and retired
// pipeline sets still refer to the old modules. They are freed with the module, so each reopening
// adds to what is kept until then.
void gfx_vk_shader_module::open_archive()
{
    {
        // Waits for a creation under way and keeps the lock order of get_or_create_shader; the
        // opposite order could deadlock with it.
        std::lock_guard create(m_create_lock);
        std::unique_lock lock(m_lock);
        for (auto& [key, shader] : m_shaders)
            m_retired_shaders.push_back(std::move(shader));
        m_shaders.clear();
        for (const auto& [index, module] : m_spirv_modules)
            m_retired_modules.push_back(module);
        m_spirv_modules.clear();
    }
    gfx_shader_module::open_archive();
}

// Does nothing without a cache. An empty folder selects the default place, and the save is skipped
// if that cannot be prepared. The file name is appended without a separator, so a given folder
// must end with one: out/ gives out/water.pipeline for a module named water, while out would give
// outwater.pipeline.
void gfx_vk_shader_module::save_pipeline_cache(const std::string& folder)
{
    if (m_cache == VK_NULL_HANDLE)
        return;
    std::string target = folder;
    if (target.empty()) {
        target = gfx_vk_prepare_pipeline_cache_folder(
            gfx_vk_pipeline_cache_root(), fingerprint_folder_name(*m_vk_device), gfx_digest_text(archive_digest()));
        if (target.empty())
            return;
    }
    (void)gfx_vk_save_pipeline_cache(
        m_vk_device->get_device(), m_cache, target + name() + ".pipeline", cache_identity(*this));
}
