/*
 * Loads a shader module's mapping and archive, and turns a pipeline request into one of the
 * mapping's instances. Construction runs read_mapping, joins the global list under its spin lock,
 * then opens the archive. Afterwards a request goes through find_instance_for_pass, which picks
 * the route, to find_instance, which checks the switch values and uses instance_index as a
 * position in m_instances. The SPIR-V itself comes from find_archive_file. A reload replaces the
 * archive and re-runs the pipeline builders, while the mapping, layouts and instances stay as
 * constructed.
 */
#include "core/gfx/gfx_shader_module.h"

#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/debug/tunables.h"
#include "core/files/kmap.h"
#include "core/files/zip_archive.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_descriptor_set.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_spin_lock.h"
#include "core/types/UTL_services.h"
#include "core/types/digest.h"
#include "core/types/translate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <unordered_map>

namespace {

// Guards membership of the list, not the contents of the modules in it. The constructor and
// destructor take it directly, outside callers through gfx_shader_module_list_lock.
gfx_spin_lock s_module_list_lock;
std::vector<gfx_shader_module*>& module_list()
{
    // A function-local static is built on first use, so a module created during another source
    // file's static initialisation still finds a constructed list. Callers hold
    // s_module_list_lock.
    static std::vector<gfx_shader_module*> list;
    return list;
}

// The alert every missing or damaged shader file ends in: the program cannot draw without it.
[[noreturn]] void shader_file_fatal(const std::string& message, const char* source_file, uint32_t line)
{
    // The alert sends the user to Log.txt and ends the run, so the lines that explain the failure
    // have to be written out before it.
    debug_log_flush_all();
    VEZARI_alert(translate_string("Error loading the file:"), message,
        translate_string("Corvida cannot run without this file!"),
        translate_string("See the Log.txt file for detailed error information."), 4, source_file, line);
    // A type 4 alert ends the run; should a reporter ever return, stopping here keeps a module from being used
    // half built.
    GFX_ABORT("Error loading the file: %s", message.c_str());
}

void log_repair_lines()
{
    debug_log_printf(3, "GFX", "Make sure you have the shaders for your Corvida version installed");
    debug_log_printf(3, "GFX", "You can repair your shaders using the Installer");
}

} // namespace

std::string gfx_resource_path_prefix() { return "RESOURCE:"; }

// Without padding the text is 16 to 32 characters long and not unique: the bytes 01 11 and 11 01
// both print as "111". It serves the log, and comparisons use the 16 raw bytes. Four characters
// hold one byte's text, at most two digits and the terminator.
std::string gfx_digest_text(const uint8_t digest[16])
{
    std::string text;
    char part[4];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(part, sizeof part, "%x", digest[i]);
        text += part;
    }
    return text;
}

// The spin lock is held for the object's whole lifetime, and the reference from modules() is good
// for just as long. Creating or destroying a module takes the same lock, so do neither while
// holding one of these.
gfx_shader_module_list_lock::gfx_shader_module_list_lock() { s_module_list_lock.lock(); }
gfx_shader_module_list_lock::~gfx_shader_module_list_lock() { s_module_list_lock.unlock(); }
const std::vector<gfx_shader_module*>& gfx_shader_module_list_lock::modules() const { return module_list(); }

// The mapping is read before the module joins the list, so whoever finds it there sees its
// instances and layouts filled in. A failure in read_mapping ends the run before the module is
// listed.
gfx_shader_module::gfx_shader_module(gfx_logical_device* device, const gfx_shader_module_desc& desc,
    const std::string& resource_prefix, gfx_missing_pipeline_callback missing_pipeline)
    : m_descriptor(desc)
    , m_missing_pipeline(std::move(missing_pipeline))
    , m_device(device)
    , m_name(desc.name)
    , m_specializations(desc.specializations)
    , m_resource_prefix(resource_prefix)
{
    const auto services = UTL_services<gfx_shader_command_services>::get();
    if (services->register_command) {
        // The body finds the module through the list, so a command that outlives its module does nothing.
        m_command_id
            = services->register_command("shader reload " + m_name, "Reload shader " + m_name + " from disk", [this] {
                  {
                      // The inner scope gives the spin lock back before reload, which loads a file
                      // and waits for pipeline builds. The search compares addresses without
                      // following this, so it works even when the module is gone.
                      gfx_shader_module_list_lock lock;
                      const auto& modules = lock.modules();
                      if (std::find(modules.begin(), modules.end(), this) == modules.end())
                          return;
                  }
                  reload();
              });
    }

    m_pipeline_counter = new tunable_var;
    const std::string counter_name = "gfx/pipelines/" + m_name + "/num_pipelines";
    tunable_register(*m_pipeline_counter, strdup(counter_name.c_str()), tunable_statistic, 0.0f);

    read_mapping();
    {
        std::lock_guard guard(s_module_list_lock);
        module_list().push_back(this);
    }
    // Called directly because virtual dispatch would not reach a back end's open_archive from
    // here: the derived part does not exist until this constructor returns.
    load_shader_archive();
}

gfx_shader_module::~gfx_shader_module()
{
    {
        // Leaving the list comes before unregistering the command, so a command body that starts
        // between the two finds no entry and returns.
        std::lock_guard guard(s_module_list_lock);
        auto& list = module_list();
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    if (m_command_id != 0) {
        const auto services = UTL_services<gfx_shader_command_services>::get();
        if (services->unregister_command)
            services->unregister_command(m_command_id);
    }
}

void gfx_shader_module::read_mapping()
{
    // The mapping is always embedded, whatever prefix the archive comes from.
    const std::string path = "RESOURCE:" + m_name + "_mapping.ksv";
    kmap_class file;
    const char* bytes = file.open(path);
    if (!bytes) {
        debug_log_printf(3, "GFX", "Couldn't find KSV file %s on disk", path.c_str());
        debug_log_printf(3, "GFX", "You can re-install the file using the Installer");
        shader_file_fatal(path, __FILE__, __LINE__);
    }
    // A view into the mapped file, valid while file is open. The parsed result holds its own
    // strings and vectors, so what is moved into the members below does not depend on it.
    const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes), file.size());

    md5_context md5;
    md5_init(md5);
    md5_update(md5, data.data(), data.size());
    md5_final(md5);
    std::memcpy(m_mapping_digest, md5.digest, 16);
    const std::string digest = gfx_digest_text(m_mapping_digest);
    // The digest is compared before anything is parsed, so a file of another build is reported as
    // a mismatch, not as a format error. The magic test further down is reached only by a file the
    // description names.
    if (std::memcmp(m_mapping_digest, m_descriptor.expected_mapping_digest, 16) != 0) {
        debug_log_printf(3, "GFX", "Loaded mapping %s with hash: %s, but expected hash to be %s!", path.c_str(),
            digest.c_str(), gfx_digest_text(m_descriptor.expected_mapping_digest).c_str());
        log_repair_lines();
        shader_file_fatal(path, __FILE__, __LINE__);
    }
    debug_log_printf(1, "GFX", "Loaded mapping %s with hash: %s", path.c_str(), digest.c_str());
    debug_log_flush_all();
    // The size test has to come first: it keeps memcmp from reading past the end of a file shorter
    // than the magic.
    if (data.size() < 4 || std::memcmp(data.data(), gfx_shader_mapping_magic, 4) != 0) {
        debug_log_printf(3, "GFX", "Unsupported KSV version found: %s", path.c_str());
        log_repair_lines();
        shader_file_fatal(path, __FILE__, __LINE__);
    }

    gfx_shader_mapping_context context;
    context.ignored_attributes
        = std::span<const std::string>(m_descriptor.ignored_attributes.data(), m_descriptor.ignored_attributes.size());
    context.attribute_options = std::span<const gfx_attribute_option>(
        m_descriptor.attribute_options.data(), m_descriptor.attribute_options.size());
    // Without a device the context keeps its defaults: no push descriptors and dynamic buffer
    // limits of 0.
    if (m_device) {
        const gfx_device_caps& caps = m_device->caps();
        context.push_descriptors = caps.push_descriptors;
        context.max_dynamic_uniform_buffers = caps.dynamic_uniform_buffers_per_layout;
        context.max_dynamic_storage_buffers = caps.dynamic_storage_buffers_per_layout;
    }
    gfx_shader_mapping mapping;
    std::string error;
    if (!gfx_shader_mapping_read(data, context, mapping, error)) {
        // The digest matched, so this is a file the build wrote wrongly; either way it cannot be used.
        debug_log_printf(3, "GFX", "Damaged KSV file %s: %s", path.c_str(), error.c_str());
        log_repair_lines();
        shader_file_fatal(path, __FILE__, __LINE__);
    }

    // Members are filled only after the whole file has passed. The layouts and templates stay in
    // mapping because the loops below still index them.
    m_strings = std::move(mapping.strings);
    m_stage_flags = mapping.stage_flags;
    m_pipeline_type = mapping.pipeline_type;
    m_entry_point = std::move(mapping.entry_point);
    m_num_descriptor_sets = mapping.num_descriptor_sets;
    for (uint32_t i = 0; i < k_gfx_max_descriptor_sets; ++i)
        m_descriptor_sets[i] = std::move(mapping.sets[i]);
    m_push_set_index = mapping.push_set_index;
    m_immediate_set_index = mapping.immediate_set_index;

    // One entry per layout in file order, since layout_index is used directly as a position in
    // m_layouts. Without a device empty handles hold the places.
    for (const gfx_descriptor_layout_desc& layout : mapping.layouts)
        m_layouts.push_back(m_device ? m_device->create_descriptor_set_layout(this, layout)
                                     : gfx_object_handle<gfx_descriptor_set_layout> {});

    // Every (layout, template description) pair is created once and shared by the instances that use it.
    std::unordered_map<uint32_t, std::vector<gfx_object_handle<gfx_descriptor_set_update_template>>> cache;
    m_instances.reserve(mapping.instances.size());
    for (gfx_shader_mapping_instance& read : mapping.instances) {
        gfx_shader_instance_desc& instance = m_instances.emplace_back();
        instance.index = read.index;
        instance.present = read.present;
        // An absent instance keeps its empty entry. Skipping it altogether would shift the later
        // ones, and find_instance uses the instance index as the position.
        if (!read.present)
            continue;
        instance.stage_sets = std::move(read.stage_sets);
        instance.layout = m_layouts[read.layout_index];
        for (uint32_t set = 0; set < k_gfx_max_descriptor_sets; ++set) {
            const uint16_t index = read.template_index[set];
            if (index == gfx_mapping_no_template || !m_device || !instance.layout)
                continue;
            // Slots are keyed by layout, then by template number. With 3 templates, the first
            // instance using layout 2 and template 1 gives cache[2] three slots and fills slot 1;
            // the next such instance shares that handle. Layout 5 with template 1 gets its own
            // object, because a template is created against one layout. After the first time the
            // resize changes nothing.
            auto& slots = cache[read.layout_index];
            slots.resize(mapping.templates.size());
            if (!slots[index])
                slots[index]
                    = m_device->create_descriptor_set_update_template(instance.layout.get(), mapping.templates[index]);
            instance.templates[set] = slots[index];
        }
    }
}

std::string gfx_shader_module::archive_path() const { return m_resource_prefix + m_name + ".ksa"; }

void gfx_shader_module::load_shader_archive()
{
    m_archive.reset();
    const std::string path = archive_path();
    kmap_class file;
    const char* bytes = file.open(path);
    if (!bytes) {
        debug_log_printf(3, "GFX", "Could not load shader archive %s", path.c_str());
        shader_file_fatal(m_name + ".ksa", __FILE__, __LINE__);
    }
    err_code_t error;
    m_archive = UTL_zip_archive::open(file, &error);
    if (!m_archive) {
        debug_log_printf(3, "GFX", "Could not load shader archive %s: %s", path.c_str(), error.message.c_str());
        shader_file_fatal(m_name + ".ksa", __FILE__, __LINE__);
    }
    md5_context md5;
    md5_init(md5);
    md5_update(md5, bytes, file.size());
    md5_final(md5);
    // The description carries no expected digest for the archive, so this one is recorded and
    // logged but not compared. That lets a reload pick up a changed archive.
    std::memcpy(m_archive_digest, md5.digest, 16);
    debug_log_printf(
        1, "GFX", "Loaded archive %s with hash: %s", path.c_str(), gfx_digest_text(m_archive_digest).c_str());
    debug_log_flush_all();
}

std::vector<uint8_t> gfx_shader_module::find_archive_file(const std::string& entry_name)
{
    std::vector<uint8_t> bytes;
    // A module with no open archive is treated like a missing entry. The fatal call does not
    // return, so callers never receive the bytes of a failed read.
    if (!m_archive || m_archive->read_file(entry_name, bytes).failed()) {
        debug_log_printf(3, "GFX", "Couldn't find shader file %s in shader archive", entry_name.c_str());
        debug_log_printf(3, "GFX", "You can re-install the shader archive using the Installer");
        shader_file_fatal(entry_name, __FILE__, __LINE__);
    }
    return bytes;
}

// Computes a mixed-radix number with the first switch as the lowest digit. For a drawing module
// with counts {3, 2}, route 1, secondary 0 and values {2, 1}: 1, plus 4 x 2 gives 9, plus 12 x 1
// gives 21, out of 4 x 3 x 2 = 24 indices. A compute module with the same values gets 2 + 3 x 1 =
// 5. Weight 4 leaves room for a route and a secondary of 0 or 1 each.
uint64_t gfx_shader_module::instance_index(const gfx_shader_pipeline_desc& request, uint32_t route) const
{
    uint64_t index = 0;
    uint64_t weight = 1;
    if (m_pipeline_type == gfx_pipeline_type::graphics_pipeline) {
        const uint32_t secondary = m_descriptor.force_flag ? 1 : request.secondary;
        index = route + 2ull * secondary;
        weight = 4;
    }
    const size_t count = std::min(request.specializations.size(), m_specializations.size());
    for (size_t i = 0; i < count; ++i) {
        index += weight * request.specializations[i];
        weight *= m_specializations[i].value_count;
    }
    return index;
}

const gfx_shader_instance_desc& gfx_shader_module::find_instance(
    const gfx_shader_pipeline_desc& request, uint32_t route) const
{
    if (request.specializations.size() != m_specializations.size()) {
        debug_log_printf(3, "GFX", "Shader module %s has wrong-sized specialization list", m_name.c_str());
        GFX_ASSERT_MSG(m_specializations.size() == request.specializations.size(),
            "Passed specializations must match in size to compile time specializations");
    }
    // A value at or above its count would carry into the next switch's digit and pick another instance that
    // happens to exist.
    for (size_t i = 0; i < m_specializations.size(); ++i) {
        if (request.specializations[i] >= m_specializations[i].value_count) {
            debug_log_printf(3, "GFX", "Shader module %s: specialization %s is %u, but has %u values", m_name.c_str(),
                m_specializations[i].name.c_str(), request.specializations[i], m_specializations[i].value_count);
            GFX_ASSERT_MSG(
                request.specializations[i] < m_specializations[i].value_count, "Specialization value out of range");
        }
    }
    const uint64_t index = instance_index(request, route);
    // Loading does not compare the mapping's instance count with the description's switches, so a
    // disagreement between them shows up here. The request is dumped and the log flushed before
    // the alert.
    if (index >= m_instances.size()) {
        debug_log_printf(3, "GFX", "Shader index %llu is out of range (%zu)!", static_cast<unsigned long long>(index),
            m_instances.size());
        dump_specialization(request, route);
        debug_log_flush_all();
        VEZARI_alert(translate_string("Failed to find instance of shader: ") + m_name,
            translate_string("See the Log.txt file for detailed error information."), "",
            translate_string("Please report this to Orrinth."), 5, __FILE__, __LINE__);
        GFX_ABORT("Failed to find instance of shader: %s", m_name.c_str());
    }
    // The entry may be one the mapping leaves empty; present tells, and its stage_sets are then
    // empty.
    return m_instances[index];
}

// An explicit pass wins, then the pass of the device's current command buffer. With no device,
// buffer or pass the answer is true, which makes find_instance_for_pass choose route 1 for a
// drawing module.
bool gfx_shader_module::current_pass_can_route_views(gfx_render_pass* pass) const
{
    if (!pass && m_device) {
        gfx_command_buffer* buffer = m_device->get_current_command_buffer();
        pass = buffer ? buffer->render_pass() : nullptr;
    }
    return pass ? pass->can_route_views() : true;
}

const gfx_shader_instance_desc& gfx_shader_module::find_instance_for_pass(
    const gfx_shader_pipeline_desc& request, gfx_render_pass* pass) const
{
    if (m_pipeline_type == gfx_pipeline_type::compute_pipeline)
        return find_instance(request, 0);
    return find_instance(request, current_pass_can_route_views(pass) ? 1 : 0);
}

void gfx_shader_module::dump_specialization(const gfx_shader_pipeline_desc& request, uint32_t route) const
{
    GFX_ASSERT(request.specializations.size() == m_specializations.size());
    // Spec constants do not enter the instance index, so find_instance does not check their
    // number. The loop below reads the request's list by the description's size and needs the two
    // to match.
    GFX_ASSERT(request.spec_constants.size() == m_descriptor.spec_constants.size());
    debug_log_printf(3, "GFX", "Shader %s specialization:", m_name.c_str());
    if (!m_specializations.empty()) {
        debug_log_printf(3, "GFX", "\tSpecializations:\n");
        for (size_t i = 0; i < m_specializations.size(); ++i)
            debug_log_printf(3, "GFX", "\t\t%s: %i (%u)", m_specializations[i].name.c_str(),
                int(request.specializations[i]), m_specializations[i].value_count);
    }
    if (!m_descriptor.spec_constants.empty()) {
        debug_log_printf(3, "GFX", "\tSpec constants:\n");
        for (size_t i = 0; i < m_descriptor.spec_constants.size(); ++i)
            debug_log_printf(
                3, "GFX", "\t\t%s: %i", m_descriptor.spec_constants[i].name.c_str(), int(request.spec_constants[i]));
    }
    debug_log_printf(3, "GFX", "\tShader index: %llu", static_cast<unsigned long long>(instance_index(request, route)));
}

void gfx_shader_module::build_pipelines(const gfx_graphics_pipeline_allowed_state& allowed,
    gfx_shader_pipeline_desc& request, UTL_continuation&& continuation, const gfx_pipeline_filter& filter)
{
    // gfx_build_pipelines does the walking and filtering; the lambda passes each hand-over to the
    // back end's override. It captures the module by plain pointer.
    gfx_build_pipelines(allowed, request, std::move(continuation), filter,
        [this](gfx_shader_pipeline_desc& hand_over, UTL_continuation&& built) {
            build_graphics_pipeline(hand_over, std::move(built));
        });
}

void gfx_shader_module::add_build_callback(
    std::function<void(UTL_continuation_group*)> builder, UTL_continuation_group* group)
{
    // The builder runs before it is stored, because the move on the next line empties it. Keeping
    // the handle keeps the hook registered for later reloads.
    builder(group);
    m_build_hook_handles.push_back(m_build_hooks.add_hook(job_system::run_inline, std::move(builder)));
}

void gfx_shader_module::reload()
{
    // A virtual call, so the back end drops its cached shaders too. It has to precede the
    // rebuilds, which would otherwise use the old binaries.
    open_archive();
    const auto services = UTL_services<gfx_shader_command_services>::get();
    if (services->rebuild_window_pipelines)
        services->rebuild_window_pipelines();
    UTL_group_handle group = UTL_continuation_group::create();
    m_rebuild_group = group.get();
    // The hooks run inline, so each builder has received the group by the time run returns. Both
    // plain pointers are cleared before the handle is given up, so neither outlives the group.
    // Work still pending during the drain therefore sees rebuild_group() as null and must use the
    // group its builder was passed.
    m_build_hooks.set_argument(m_rebuild_group);
    m_build_hooks.run();
    m_build_hooks.set_argument(nullptr);
    m_rebuild_group = nullptr;
    UTL_drain_until_group_done_and_release(std::move(group));
}
