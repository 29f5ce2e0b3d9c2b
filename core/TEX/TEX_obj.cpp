// Texture objects: construction, the load chain (do_load, the upload callback, the two install halves), reloads
// on the pool, the process-wide default texture and what a failed load reports.
#include "core/TEX/TEX_obj.h"

#include "core/TEX/TEX_image.h"
#include "core/TEX/TEX_load.h"
#include "core/TEX/tman.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/debug/low_memory.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_memory_controller.h"
#include "core/gfx/gfx_texture.h"
#include "core/gfx/gfx_transfer.h"
#include "core/thread/job_system.h"
#include "core/thread/pfx_profiler.h"
#include "core/types/translate.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace {

// The texture unloaded and failed objects bind. Guarded by its own spin lock: get_gfx_texture reads it on every
// bind of such an object, from any drawing thread.
gfx_spin_lock g_tex_default_lock;
gfx_object_handle<gfx_texture> g_tex_default_texture;

// Where the missing-texture notice sends the user.
constexpr const char* tex_obj_download_site = "https://www.corvida.example/download";

// A profiler region around a scope (free while recording is off, which it is for the whole run of the program).
class tex_obj_marker {
public:
    explicit tex_obj_marker(const char* name)
        : m_name(name)
        , m_begin(pfx_record_event(pfx_kind_begin, 2, name, nullptr))
    {
    }
    ~tex_obj_marker()
    {
        if (m_begin)
            m_begin->object = pfx_record_event(pfx_kind_end, 2, m_name, nullptr);
    }
    tex_obj_marker(const tex_obj_marker&) = delete;
    tex_obj_marker& operator=(const tex_obj_marker&) = delete;

private:
    const char* m_name;
    pfx_event* m_begin;
};

// The format the device samples in place of one it cannot: the three-byte layouts gain an alpha byte. none when
// there is no such format.
gfx_render_surface_format tex_obj_sampling_alternative(gfx_render_surface_format format)
{
    using fmt = gfx_render_surface_format;
    switch (format) {
    case fmt::rgb8:
        return fmt::rgba8;
    case fmt::srgb8:
        return fmt::srgba8;
    case fmt::bgr8:
        return fmt::bgra8;
    case fmt::sbgr8:
        return fmt::sbgra8;
    default:
        return fmt::none;
    }
}

bool tex_obj_device_samples(
    const gfx_logical_device& device, gfx_render_surface_format format, gfx_texture_capability required)
{
    using fmt = gfx_render_surface_format;
    // Devices that filter 32-bit floats filter the 16-bit ones as well; the records of the half formats are not
    // always filled in, so those are judged by their 32-bit forms.
    fmt lookup = format;
    if (format == fmt::r16f)
        lookup = fmt::r32f;
    else if (format == fmt::rg16f)
        lookup = fmt::rg32f;
    else if (format == fmt::rgba16f)
        lookup = fmt::rgba32f;
    // find_supported_format, unlike get_format_info, answers none for a format the device has no record of
    // (ASTC on most devices) instead of ending the program: a file decides this format.
    return device.find_supported_format(&lookup, 1, required) != fmt::none;
}

// The format the texture is created in: the result's own when the device can sample it (linearly when the
// sampler filters), else the alternative. none when neither works.
gfx_render_surface_format tex_obj_texture_format(
    const gfx_logical_device& device, gfx_render_surface_format format, const gfx_sampler_desc& sampler)
{
    gfx_texture_capability required = gfx_texture_capability::sampling;
    if (sampler.min_filter != gfx_filter_nearest || sampler.mag_filter != gfx_filter_nearest)
        required |= gfx_texture_capability::sampling_linear;
    if (tex_obj_device_samples(device, format, required))
        return format;
    const gfx_render_surface_format alternative = tex_obj_sampling_alternative(format);
    if (alternative != gfx_render_surface_format::none && tex_obj_device_samples(device, alternative, required))
        return alternative;
    return gfx_render_surface_format::none;
}

// A reload on a pool worker. Holds one reference on its object, dropped when it has run.
class tex_obj_reload_task final : public UTL_pool_task {
public:
    tex_obj_reload_task(TEX_obj* object, uint32_t generation, bool in_memory_scope, gfx_logical_device* device)
        : m_object(object)
        , m_generation(generation)
        , m_in_memory_scope(in_memory_scope)
        , m_device(device)
    {
    }

    bool run() override
    {
        // The shell's workers are attached to the device when they start; a worker of another pool is attached
        // here, once, and stays attached like those (an upload it began may still use its allocators).
        if (m_device && !gfx_get_current_device())
            m_device->attach_thread();
        {
            std::optional<gfx_memory_controller::thread_scope> scope;
            gfx_logical_device* device = gfx_get_current_device();
            if (m_in_memory_scope && device && device->get_memory_controller())
                scope.emplace(device->get_memory_controller()->enter_thread_scope());
            (void)m_object->do_load(m_generation, false, false);
        }
        TEX_obj_release(m_object);
        return true;
    }
    const char* name() const override { return "Texture reload"; }

private:
    TEX_obj* m_object;
    uint32_t m_generation;
    bool m_in_memory_scope;
    gfx_logical_device* m_device;
};

} // namespace

gfx_object_handle<gfx_texture> TEX_get_default_texture()
{
    std::lock_guard guard(g_tex_default_lock);
    return g_tex_default_texture;
}

void TEX_reset_default_texture()
{
    gfx_object_handle<gfx_texture> previous;
    {
        std::lock_guard guard(g_tex_default_lock);
        previous = std::exchange(g_tex_default_texture, nullptr);
    }
    // Released outside the lock: the last release of a texture may do anything a destructor does.
}

void TEX_obj_release(TEX_obj* object)
{
    if (object)
        tman_class::global().release_texture(object);
}

TEX_obj::TEX_obj(uint32_t registry_slot, std::string_view path, uint64_t file_offset, uint32_t layer_count,
    uint32_t flags, int32_t missing_policy, uint32_t passthrough, std::unique_ptr<TEX_load_hook> load_hook,
    uint32_t swizzle, bool keep_orientation)
    : m_passthrough(passthrough)
    , m_keep_orientation(keep_orientation)
    , m_swizzle(swizzle)
    , m_path(path)
    , m_is_file(1)
    , m_file_offset(file_offset)
    , m_registry_slot(registry_slot)
    , m_load_hook(std::move(load_hook))
    , m_missing_policy(missing_policy)
    , m_flags(flags & ~TEX_load_flags::lookup_mark)
    , m_layer_count(layer_count)
{
    if (m_load_hook)
        m_load_hook->attach(*this);
}

TEX_obj::TEX_obj(uint32_t registry_slot, uint32_t flags, TEX_pixel_block pixels, int32_t width, int32_t height,
    uint32_t layer_count, bool pixels_have_mips, uint32_t passthrough, std::string_view name)
    : m_passthrough(passthrough)
    , m_source_width(width)
    , m_source_height(height)
    , m_path(name)
    , m_is_file(0)
    , m_pixels(std::move(pixels))
    , m_pixels_have_mips(pixels_have_mips ? 1 : 0)
    , m_registry_slot(registry_slot)
    , m_missing_policy(TEX_missing_alert)
    , m_flags(flags & ~TEX_load_flags::lookup_mark)
    , m_width(width)
    , m_height(height)
    , m_layer_count(layer_count)
{
    // Pixel blocks come from code, not from files: a wrong size is the caller's mistake.
    if ((flags & TEX_load_flags::keep_npot) == 0 && (!TEX_is_power_of_two(width) || !TEX_is_power_of_two(height)))
        VEZARI_alert(translate_string("Error: texture buffer has non-power-of-2 dims"), m_path, "", "", alert_fatal,
            __FILE__, __LINE__);
}

TEX_obj::~TEX_obj()
{
    // The hook may look at the object while it goes, so it goes first.
    m_load_hook.reset();
}

int TEX_obj::load_now()
{
    const uint32_t generation = m_requested_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    return do_load(generation, true, true);
}

uint32_t TEX_obj::queue_reload(bool in_memory_scope)
{
    // An object whose count reached 0 is being deleted: it must not be brought back for a reload.
    int32_t count = m_ref_count.load(std::memory_order_acquire);
    do {
        if (count <= 0)
            return 0;
    } while (!m_ref_count.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel));
    const uint32_t generation = m_requested_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    auto* task = new tex_obj_reload_task(this, generation, in_memory_scope, gfx_get_current_device());
    if (thread_pool* pool = get_thread_pool()) {
        UTL_pool_task::submit(pool, task, 0);
    } else {
        // Without a pool (tools that start no workers) the reload runs here rather than never.
        if (task->run())
            delete task;
    }
    return generation;
}

int TEX_obj::do_load(uint32_t generation, bool first, bool)
{
    tex_obj_marker marker("TEX_obj::do_load");
    if (generation < requested_generation())
        return 1;
    // A pixel block feeds one load only; what it made stays installed.
    if (!m_is_file && !m_pixels && installed_generation() != 0)
        return 1;

    bool installed = false;
    if (!is_low_memory() || m_missing_policy == TEX_missing_alert) {
        TEX_obj_load_data data;
        data.path = m_path;
        data.is_file = static_cast<uint8_t>(m_is_file);
        data.file_offset = m_file_offset;
        data.pixels = m_pixels.get();
        data.pixels_have_mips = static_cast<int32_t>(m_pixels_have_mips);
        data.flags = flags();
        data.missing_policy = m_missing_policy;
        data.normal_kind = m_normal_kind;
        data.source_width = m_is_file ? 0 : m_source_width;
        data.source_height = m_is_file ? 0 : m_source_height;
        data.width = m_width;
        data.height = m_height;
        data.layer_count = static_cast<int32_t>(m_layer_count);
        data.scale = scale();
        data.load_hook = m_load_hook.get();
        data.passthrough = m_passthrough;
        data.keep_orientation = m_keep_orientation ? 1 : 0;

        bool uploaded = false;
        const int decoded = load_texture_data(data, [this, generation, first, &uploaded](const TEX_obj_load_result& r) {
            uploaded = upload(r, generation, first);
        });
        // The loader owned the block from the call on and has freed it.
        if (!m_is_file)
            (void)m_pixels.release();
        installed = decoded == 1 && uploaded;
    }
    if (installed)
        return 1;

    install_placeholder(generation);
    if (m_missing_policy == TEX_missing_silent)
        return 0;
    if (m_missing_policy >= TEX_missing_flag_1 && m_missing_policy <= TEX_missing_flag_3) {
        tman_class::global().set_missing_flag(m_missing_policy);
    } else if (m_missing_policy == TEX_missing_alert) {
        // A notice, not an error: a missing file never ends the program, and a pool worker reloading the texture
        // must not be parked by it.
        const std::string detail = translate_string("You can download the latest version from ") + tex_obj_download_site
            + translate_string(". The missing file is:");
        VEZARI_alert(translate_string("Corvida tried to load a texture that you do not have."),
            translate_string("This probably indicates you need to reinstall Corvida."), detail, m_path, alert_notice_2,
            __FILE__, __LINE__);
    }
    debug_log_raw_printf("WARNING: we are missing the texture: %s.\n", m_path.c_str());
    return 0;
}

void TEX_obj::install_placeholder(uint32_t generation)
{
    TEX_installed_texture record;
    record.texture = TEX_get_default_texture();
    if (record.texture) {
        const gfx_texture_desc& desc = record.texture->desc();
        record.width = record.display_width = static_cast<int32_t>(desc.width);
        record.height = record.display_height = static_cast<int32_t>(desc.height);
        record.layers = static_cast<int32_t>(desc.layers);
        record.format = desc.format;
    }
    // Without a default (a load before the built-in textures exist) the record is empty: the object is
    // installed, binds nothing until a default exists, and counts as loaded for has_texture and uploaded.
    install_texture(generation, std::move(record), 0, 0, m_normal_kind, 0);
}

bool TEX_obj::upload(const TEX_obj_load_result& result, uint32_t generation, bool first)
{
    using fmt = gfx_render_surface_format;
    tex_obj_marker marker("Upload");
    gfx_logical_device* device = gfx_get_current_device();
    if (!device) {
        debug_log_printf(3, "TEX", "No graphics device on this thread to load %s\n", m_path.c_str());
        return false;
    }
    const uint32_t flags = this->flags();
    const bool mipmap = (flags & TEX_load_flags::mipmap) != 0;

    // The pixels keep the layout the loader produced: every size and every step through them below is taken
    // from this description, whatever format the texture is created in.
    const TEX_image_info image = result.image;
    gfx_texture_desc desc = result.texture;
    if (image.width < 1 || image.height < 1 || uint32_t(image.width) != desc.width
        || uint32_t(image.height) != desc.height || image.row_padding != 0) {
        debug_log_printf(3, "TEX", "Texture %s: its pixels (%dx%d, padding %d) do not match its description (%ux%u)\n",
            m_path.c_str(), image.width, image.height, image.row_padding, desc.width, desc.height);
        return false;
    }

    const fmt texture_format = tex_obj_texture_format(*device, desc.format, result.sampler);
    if (texture_format == fmt::none) {
        debug_log_printf(3, "TEX",
            "Texture format %s doesn't support sampling and there is no known alternative format we can convert to "
            "(%s)\n",
            gfx_render_surface_format_name(desc.format), m_path.c_str());
        return false;
    }
    desc.format = texture_format;

    // The layout the level data is in when it reaches the device: a compress-on-upload format arrives in its
    // fallback (uncompressed) layout.
    fmt data_format = image.format;
    fmt stored = image.format;
    fmt fallback = fmt::none;
    if (gfx_resolve_compressed_format(stored, fallback))
        data_format = fallback;
    if (!tex_obj_device_samples(*device, data_format, gfx_texture_capability::none)) {
        debug_log_printf(3, "TEX", "Texture %s: the device has no record of its pixel format %s\n", m_path.c_str(),
            gfx_render_surface_format_name(data_format));
        return false;
    }

    TEX_installed_texture record;
    record.display_width = result.display_width;
    record.display_height = result.display_height;
    record.width = image.width;
    record.height = image.height;
    record.layers = result.layers;
    TEX_image_info uploaded_image = image;
    uploaded_image.format = texture_format;
    record.byte_size = TEX_image_data_size(uploaded_image, true);
    record.format = texture_format;

    // A texture without contents never finishes its upload, and its install would wait for that forever.
    if (!result.pixels) {
        debug_log_printf(3, "TEX", "Texture %s: the loader gave no pixels\n", m_path.c_str());
        return false;
    }

    // What the walk below may read: the loader's buffer holds its image (and chain) once per layer or slice.
    const int64_t layers = std::max<int64_t>(1, result.layers);
    const int64_t available = int64_t(TEX_image_data_size(image, false)) * layers;
    if (available <= 0) {
        debug_log_printf(3, "TEX", "Texture %s: cannot size its %s pixels\n", m_path.c_str(),
            gfx_render_surface_format_name(image.format));
        return false;
    }

    gfx_object_handle<gfx_texture> texture = device->create_texture(desc, result.sampler, m_path, nullptr, true);
    if (!texture) {
        debug_log_printf(3, "TEX", "The device made no texture for %s\n", m_path.c_str());
        return false;
    }

    const uint32_t level_limit = gfx_texture_level_count(desc);
    const uint32_t array_layers = desc.type == texture_2d_array ? std::max(1u, desc.layers) : 1u;
    // Layers (and slices) stand one above the other in every level of the loader's buffer.
    const int64_t stacked = std::max<int64_t>(array_layers, std::max(1u, desc.depth));
    bool overrun = false;
    // Hands the device the level at offset into the loader's buffer, unless the device, which reads the level's
    // slices as the description counts them, would read past the buffer's end.
    const auto specify_from_buffer = [&](int64_t offset, uint32_t layer, uint32_t level, int64_t level_size) {
        const int64_t bytes = level_size * std::max(1u, desc.depth >> level);
        if (level_size <= 0 || offset + bytes > available) {
            overrun = true;
            return false;
        }
        texture->specify_level(result.pixels + offset, layer, level, data_format);
        return true;
    };

    texture->begin_specify(first);
    int32_t width = image.width;
    int32_t height = image.height;
    int64_t offset = 0;
    const bool generate_levels = mipmap && !image.has_mips;
    if (desc.type == texture_cube || desc.type == texture_3d) {
        // Six faces, or the depth slices, follow each other within a level. A chain cannot be made on the CPU
        // for them: without a stored one only level 0 is given.
        int32_t depth = int32_t(std::max(1u, desc.depth));
        for (uint32_t level = 0; level < level_limit; ++level) {
            const int64_t level_size = TEX_level_size(image.format, width, height);
            if (!specify_from_buffer(offset, 0, level, level_size))
                break;
            if (!mipmap || generate_levels)
                break;
            if (desc.type == texture_cube ? width == 1 : (width == 1 && height == 1 && depth == 1))
                break;
            offset += level_size * (desc.type == texture_cube ? 6 : depth);
            width = std::max(1, width / 2);
            height = std::max(1, height / 2);
            depth = std::max(1, depth / 2);
        }
    } else if (generate_levels && desc.depth <= 1 && TEX_bytes_per_pixel(image.format) > 0) {
        // Each layer's chain is made in a copy of its level 0, halved in place level by level: the loader's
        // buffer is only read, and no layer's halving reaches another layer's bytes.
        const int64_t level_size = TEX_level_size(image.format, width, height);
        std::vector<uint8_t> scratch;
        for (uint32_t layer = 0; layer < array_layers; ++layer) {
            if (level_size <= 0 || offset + level_size > available) {
                overrun = true;
                break;
            }
            scratch.assign(result.pixels + offset, result.pixels + offset + level_size);
            offset += level_size;
            TEX_image_info level_image = image;
            level_image.has_mips = 0;
            for (uint32_t level = 0; level < level_limit; ++level) {
                texture->specify_level(scratch.data(), layer, level, data_format);
                if (level_image.width == 1 && level_image.height == 1)
                    break;
                if (!TEX_downsample_in_place(
                        level_image, scratch.data(), level_image.width > 1 ? 2 : 1, level_image.height > 1 ? 2 : 1))
                    break;
            }
        }
    } else {
        for (uint32_t level = 0; level < level_limit && !overrun; ++level) {
            const int64_t level_size = TEX_level_size(image.format, width, height);
            for (uint32_t layer = 0; layer < array_layers; ++layer) {
                if (!specify_from_buffer(offset + level_size * layer, layer, level, level_size))
                    break;
            }
            if (!mipmap || !image.has_mips || (width == 1 && height == 1))
                break;
            offset += level_size * stacked;
            width = std::max(1, width / 2);
            height = std::max(1, height / 2);
        }
    }
    texture->end_specify();
    if (overrun) {
        // The description promised more levels or layers than the pixels hold; nothing past them was read.
        debug_log_printf(3, "TEX", "Texture %s: its pixels end before its levels do\n", m_path.c_str());
        return false;
    }

    record.texture = std::move(texture);
    const uint32_t swizzle = m_swizzle != 0 ? m_swizzle : result.swizzle;
    install_texture(generation, std::move(record), result.source_width, result.source_height,
        static_cast<uint32_t>(result.normal_kind), swizzle);
    return true;
}

void TEX_obj::install_texture(uint32_t generation, TEX_installed_texture record, int32_t source_width,
    int32_t source_height, uint32_t normal_kind, uint32_t swizzle)
{
    if (generation < installed_generation())
        return;
    // The continuation's own copy, made before the record may be swapped in: it keeps the texture (and view)
    // alive until the upload has finished, whatever is installed meanwhile.
    TEX_installed_texture pending = record;
    uint32_t previous = 0;
    bool first_install = false;
    {
        std::lock_guard guard(m_lock);
        previous = m_installed_generation.load(std::memory_order_acquire);
        if (previous >= generation)
            return; // record and pending are released after the lock
        if (previous == 0) {
            m_source_width = source_width;
            m_source_height = source_height;
            m_normal_kind = normal_kind;
            m_installed_size = record.byte_size;
            std::swap(m_installed, record);
            m_installed_generation.store(generation, std::memory_order_release);
            first_install = true;
        }
    }
    if (first_install)
        m_has_texture.complete();

    if (!pending.texture) {
        // An empty placeholder has no upload to wait for.
        if (first_install)
            m_uploaded.complete();
        return;
    }
    add_reference();
    gfx_texture* texture = pending.texture.get();
    texture->add_continuation(gfx_make_function_continuation(
        [this, previous, generation, swizzle, pending] { finish_install(previous, generation, swizzle, pending); }));
}

void TEX_obj::finish_install(
    uint32_t previous_generation, uint32_t generation, uint32_t swizzle, TEX_installed_texture record)
{
    if (swizzle != 0 && record.texture)
        record.view = record.texture->create_view(
            gfx_render_surface_format::none, swizzle, 0, gfx_all_remaining, 0, gfx_all_remaining, true, 0);
    {
        std::lock_guard guard(m_lock);
        const uint32_t installed = m_installed_generation.load(std::memory_order_acquire);
        if (installed < generation) {
            std::swap(m_installed, record);
            m_installed_generation.store(generation, std::memory_order_release);
        } else if (installed == generation) {
            // The first install made the texture bindable before its upload; the view joins it now.
            std::swap(m_installed.view, record.view);
        }
    }
    // Whatever was displaced (or the stale record) is released outside the lock.
    record = TEX_installed_texture {};
    if (previous_generation == 0)
        m_uploaded.complete();
    TEX_obj_release(this);
}

gfx_object_handle<gfx_bindable_image> TEX_obj::get_gfx_texture() const
{
    gfx_object_handle<gfx_bindable_image> bound;
    {
        std::lock_guard guard(m_lock);
        if (m_installed.view)
            bound = m_installed.view;
        else if (m_installed.texture)
            bound = m_installed.texture;
    }
    if (!bound)
        bound = TEX_get_default_texture();
    return bound;
}

void TEX_obj::make_global_default()
{
    gfx_object_handle<gfx_texture> mine;
    {
        std::lock_guard guard(m_lock);
        mine = m_installed.texture;
    }
    gfx_object_handle<gfx_texture> previous;
    {
        std::lock_guard guard(g_tex_default_lock);
        previous = std::exchange(g_tex_default_texture, std::move(mine));
    }
}

TEX_installed_summary TEX_obj::installed_summary() const
{
    TEX_installed_summary summary;
    std::lock_guard guard(m_lock);
    summary.generation = m_installed_generation.load(std::memory_order_acquire);
    summary.display_width = m_installed.display_width;
    summary.display_height = m_installed.display_height;
    summary.width = m_installed.width;
    summary.height = m_installed.height;
    summary.layers = m_installed.layers;
    summary.byte_size = m_installed.byte_size;
    summary.format = m_installed.format;
    summary.has_view = static_cast<bool>(m_installed.view);
    return summary;
}
