#include "core/TEX/tman.h"

#include "core/TEX/TEX_load.h"
#include "core/debug/debug_log.h"
#include "core/debug/low_memory.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_command_table.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_storage_provider.h"
#include "core/gfx/gfx_texture.h"
#include "core/types/UTL_services.h"
#include "core/types/cmd_line_services.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

constexpr uint64_t tman_fnv_offset_basis = 0xcbf29ce484222325ull;
constexpr uint64_t tman_fnv_prime = 0x100000001b3ull;

uint64_t tman_fnv1a(const void* bytes, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint64_t hash = tman_fnv_offset_basis;
    for (size_t i = 0; i < length; ++i) {
        hash ^= p[i];
        hash *= tman_fnv_prime;
    }
    return hash;
}

// A block of width x height texels of one repeated texel, from the program's allocator (the objects free it with
// free()). Null when the allocation fails; the object then fails its load and binds the default.
TEX_pixel_block tman_filled_block(int32_t width, int32_t height, const uint8_t* texel, size_t texel_size)
{
    const size_t count = size_t(width) * size_t(height);
    auto* bytes = static_cast<uint8_t*>(flagging_malloc(count * texel_size));
    if (!bytes)
        return {};
    for (size_t i = 0; i < count; ++i)
        std::memcpy(bytes + i * texel_size, texel, texel_size);
    return TEX_pixel_block(bytes);
}

// The 8x8 ordered-dither matrix of the "dither_4x4" texture (values 0 to 63), row by row.
constexpr uint8_t tman_dither_matrix[8][8] = {
    { 0, 48, 12, 60, 3, 51, 15, 63 },
    { 32, 16, 44, 28, 35, 19, 47, 31 },
    { 8, 56, 4, 52, 11, 59, 7, 55 },
    { 40, 24, 36, 20, 43, 27, 39, 23 },
    { 2, 50, 14, 62, 1, 49, 13, 61 },
    { 34, 18, 46, 30, 33, 17, 45, 29 },
    { 10, 58, 6, 54, 9, 57, 5, 53 },
    { 42, 26, 38, 22, 41, 25, 37, 21 },
};

void tman_append_printf(void* context, const char* format, ...) __attribute__((format(printf, 2, 3)));
void tman_append_printf(void* context, const char* format, ...)
{
    auto& out = *static_cast<std::string*>(context);
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length > 0) {
        const size_t start = out.size();
        out.resize(start + size_t(length) + 1);
        std::vsnprintf(out.data() + start, size_t(length) + 1, format, args);
        out.resize(start + size_t(length));
    }
    va_end(args);
}

} // namespace

uint64_t tman_key_hash(std::string_view path, uint64_t file_offset, uint32_t masked_flags)
{
    uint8_t offset_bytes[8];
    for (int i = 0; i < 8; ++i)
        offset_bytes[i] = uint8_t(file_offset >> (8 * i));
    uint8_t flag_bytes[4];
    for (int i = 0; i < 4; ++i)
        flag_bytes[i] = uint8_t(masked_flags >> (8 * i));
    uint64_t hash = tman_fnv1a(path.data(), path.size()) ^ tman_fnv1a(offset_bytes, sizeof offset_bytes);
    const uint64_t h = tman_fnv1a(flag_bytes, sizeof flag_bytes);
    hash ^= h + 0x9e3779b9ull + (hash << 6) + (hash >> 2);
    return hash;
}

size_t tman_class::key_hash::operator()(const key& k) const
{
    return size_t(tman_key_hash(k.path, k.file_offset, k.masked_flags));
}

tman_class& tman_class::global()
{
    // Never destroyed: see the header.
    static tman_class* const instance = new tman_class;
    return *instance;
}

tman_class::tman_class()
    : m_lookup(8)
{
    m_lookup.max_load_factor(1.0f);
}

tman_class::~tman_class()
{
    m_shutting_down.store(true, std::memory_order_release);
    unregister_commands();
    // The objects themselves are left alone: whoever still holds one may release it, which now does nothing.
}

uint32_t tman_class::pick_slot()
{
    for (size_t slot = first_slot; slot < m_registry.size(); ++slot) {
        if (!m_registry[slot])
            return uint32_t(slot);
    }
    const size_t slot = std::max<size_t>(first_slot, m_registry.size());
    m_registry.resize(slot + 1, nullptr);
    return uint32_t(slot);
}

TEX_obj* tman_class::load_texture(tman_texture_request&& request)
{
    if (request.path.empty())
        return nullptr;
    key k { request.path, request.file_offset, request.flags & TEX_load_flags::TEXTURE_NORMAL };
    TEX_obj* created = nullptr;
    {
        std::lock_guard guard(m_lock);
        if (const auto found = m_lookup.find(k); found != m_lookup.end()) {
            TEX_obj* object = m_registry[found->second];
            // Under the lock: the last release takes its 1 to 0 step under it too, so this object is not going.
            object->add_reference();
            request.load_hook.reset();
            if (!(request.flags & TEX_load_flags::lookup_mark))
                object->clear_flags(TEX_load_flags::lookup_mark);
            return object;
        }
        const uint32_t slot = pick_slot();
        uint32_t flags = request.flags;
        if (request.load_hook)
            flags &= ~TEX_load_flags::lookup_mark;
        created = new TEX_obj(slot, request.path, request.file_offset, uint32_t(std::max(request.layer_count, 0)),
            flags, request.missing_policy, uint32_t(request.passthrough), std::move(request.load_hook), request.swizzle,
            request.keep_orientation);
        m_lookup.emplace(std::move(k), slot);
        m_registry[slot] = created;
    }
    // Outside the lock: the load may itself ask the manager for textures.
    (void)created->load_now();
    return created;
}

TEX_obj* tman_class::get_texture(int32_t missing_policy, uint32_t flags, int32_t reserved, std::string_view path,
    int32_t layer_count, std::unique_ptr<TEX_load_hook> load_hook, int32_t passthrough, uint64_t file_offset)
{
    return load_texture({ .path = std::string(path),
        .file_offset = file_offset,
        .missing_policy = missing_policy,
        .flags = flags,
        .reserved = reserved,
        .layer_count = layer_count,
        .load_hook = std::move(load_hook),
        .passthrough = passthrough,
        .swizzle = 0,
        .keep_orientation = false });
}

TEX_obj* tman_class::add_texture(uint32_t flags, TEX_pixel_block pixels, int32_t width, int32_t height,
    int32_t layer_count, bool pixels_have_mips, std::string_view name, int32_t passthrough)
{
    TEX_obj* created = nullptr;
    {
        std::lock_guard guard(m_lock);
        const uint32_t slot = pick_slot();
        created = new TEX_obj(slot, flags, std::move(pixels), width, height, uint32_t(std::max(layer_count, 0)),
            pixels_have_mips, uint32_t(passthrough), name);
        m_registry[slot] = created;
    }
    (void)created->load_now();
    return created;
}

void tman_class::release_texture(TEX_obj* object)
{
    if (!object || m_shutting_down.load(std::memory_order_acquire))
        return;
    int32_t seen = object->reference_count();
    for (;;) {
        if (seen <= 0) {
            // A release without a reference to drop: the caller released twice. Counting below zero would delete
            // the object a second time later, so the extra release is refused and reported.
            debug_log_printf(
                1, "TEX", "ERROR: texture %s released more often than it was referenced.\n", object->path().c_str());
            return;
        }
        if (seen != 1) {
            if (object->compare_exchange_references(seen, seen - 1))
                return;
            continue; // seen now holds the count another thread left
        }
        std::unique_lock guard(m_lock);
        int32_t expected = 1;
        if (object->compare_exchange_references(expected, 0)) {
            // Only entries that name this very object go: a pixel-data object may carry the key of a file object.
            const uint32_t slot = object->registry_slot();
            const auto found = m_lookup.find(
                key { object->path(), object->file_offset(), object->flags() & TEX_load_flags::TEXTURE_NORMAL });
            if (found != m_lookup.end() && found->second == slot)
                m_lookup.erase(found);
            if (slot < m_registry.size() && m_registry[slot] == object)
                m_registry[slot] = nullptr;
            guard.unlock();
            delete object;
            return;
        }
        // Another thread took a reference meanwhile (a lookup hit, a queued reload): start again from its count.
        seen = expected;
    }
}

void tman_class::set_missing_flag(int32_t policy)
{
    if (policy < 1 || policy > 3)
        return;
    int32_t expected = 0;
    m_missing_flags[policy - 1].compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

int32_t tman_class::missing_flag(int32_t policy) const
{
    if (policy < 1 || policy > 3)
        return 0;
    return m_missing_flags[policy - 1].load(std::memory_order_acquire);
}

uint32_t tman_class::slot_count()
{
    std::lock_guard guard(m_lock);
    return uint32_t(m_registry.size());
}

TEX_obj* tman_class::object_in_slot(uint32_t slot)
{
    std::lock_guard guard(m_lock);
    return slot < m_registry.size() ? m_registry[slot] : nullptr;
}

size_t tman_class::lookup_size()
{
    std::lock_guard guard(m_lock);
    return m_lookup.size();
}

void tman_class::dump(tman_print_fn print, void* context)
{
    struct record {
        int64_t bytes = 0;
        float megabytes = 0.0f;
        int32_t bits_per_texel = 0;
        std::string path;
        int32_t references = 0;
    };
    std::vector<record> records;
    {
        std::lock_guard guard(m_lock);
        for (TEX_obj* object : m_registry) {
            if (!object)
                continue;
            const TEX_installed_summary installed = object->installed_summary();
            record r;
            r.bytes = installed.byte_size;
            r.megabytes = float(double(installed.byte_size) / 1048576.0);
            // Nothing installed yet (a first load still running elsewhere) lists as 0 bits per texel.
            const int64_t texels = int64_t(installed.width) * installed.height;
            r.bits_per_texel = texels > 0 ? int32_t(installed.byte_size * 8 / texels) : 0;
            r.path = object->path();
            r.references = object->reference_count();
            records.push_back(std::move(r));
        }
    }
    // Printed outside the lock: the output function may do anything, including asking for textures.
    std::stable_sort(
        records.begin(), records.end(), [](const record& a, const record& b) { return a.bytes > b.bytes; });
    float running = 0.0f;
    for (const record& r : records) {
        print(context, "%.2f (%d)\t%s (%d)\n", double(r.megabytes), r.bits_per_texel, r.path.c_str(), r.references);
        running += r.megabytes;
        if (running >= 16.0f) {
            print(context, "----------\n");
            running -= 16.0f;
        }
    }
}

std::string tman_class::dump_text()
{
    std::string text;
    dump(&tman_append_printf, &text);
    return text;
}

int tman_class::requeue()
{
    // The objects are chosen under the lock, each held by a reference of its own, and queued after it: a reload
    // may run at once on this thread (without a pool), and a whole load must not hold up every lookup.
    std::vector<TEX_obj*> chosen;
    {
        std::lock_guard guard(m_lock);
        for (TEX_obj* object : m_registry) {
            if (!object || !object->is_file() || (object->flags() & TEX_load_flags::res_max) || object->load_hook())
                continue;
            object->add_reference();
            chosen.push_back(object);
        }
    }
    for (TEX_obj* object : chosen) {
        (void)object->queue_reload(false);
        release_texture(object);
    }
    return int(chosen.size());
}

void tman_class::register_commands()
{
    const auto services = UTL_services<command_line_services>::get();
    if (!services->register_command)
        return;
    const auto add = [&](const char* syntax, const char* help, command_line_services::body_type body) {
        const uint64_t id = services->register_command(syntax, help, std::move(body));
        if (id != 0)
            m_command_ids.push_back(id);
    };
    add("tman dump", "Print all tman textures and VRAM.",
        [this](const std::vector<std::string>&, std::string& output) { dump(&tman_append_printf, &output); });
    add("tman requeue", "Force reload of all pageable textures.",
        [this](const std::vector<std::string>&, std::string& output) {
            tman_append_printf(&output, "Queued %i textures\n", requeue());
        });
}

void tman_class::unregister_commands()
{
    const auto services = UTL_services<command_line_services>::get();
    if (services->unregister_command)
        for (uint64_t id : m_command_ids)
            services->unregister_command(id);
    m_command_ids.clear();
}

std::string tman_class::perf_report_text()
{
    std::ostringstream out;
    out << "Path,Scale,Format,Flags,Type,Distance,Size,MaxSize\n";
    std::lock_guard guard(m_lock);
    for (TEX_obj* object : m_registry) {
        if (!object)
            continue;
        const TEX_installed_summary installed = object->installed_summary();
        // Placeholders after a failed load carry no bytes of their own and are left out.
        if (installed.generation == 0 || installed.byte_size == 0)
            continue;
        const uint32_t flags = object->flags();
        const char* paging = (flags & TEX_load_flags::res_max) ? "MAX"
            : (flags & TEX_load_flags::res_up)                 ? "UP"
            : (flags & TEX_load_flags::res_down)               ? "DOWN"
                                                               : "NONE";
        // How many times the installed size the full-resolution texture would take.
        const double installed_texels = double(installed.width) * double(installed.height);
        const double source_texels = double(object->source_width()) * double(object->source_height());
        const int64_t factor = installed_texels > 0.0 ? int64_t(source_texels / installed_texels) : 1;
        // Quoted as CSV quotes (a quote inside doubled): paths come from file names and may hold commas and quotes.
        out << gfx_csv_quote(object->path()) << ',' << object->scale() << ','
            << gfx_render_surface_format_name(installed.format) << ',' << paging << ",No paging,,"
            << installed.byte_size << ',' << installed.byte_size * factor << '\n';
    }
    return out.str();
}

bool tman_class::TEX_init(const std::function<TEX_obj*(tman_class& manager)>& make_aa_lines)
{
    gfx_logical_device* device = gfx_get_current_device();
    if (!device) {
        debug_log_printf(1, "TEX", "ERROR: the built-in textures need a current graphics device.\n");
        return false;
    }
    bool expected = false;
    if (!m_initialised.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        return false;

    // Basis Universal has no transcoder here (KTX2 files with Basis levels are refused by the reader), so there
    // is no transcoder to initialise.
    register_commands();

    const uint8_t gray[4] = { 192, 192, 192, 255 };
    m_blank_gray = add_texture(0x0A002802u, tman_filled_block(2, 2, gray, 4), 2, 2, 1, false, "blank_gray", 2);
    m_blank_gray_array
        = add_texture(0x0A002832u, tman_filled_block(2, 2, gray, 4), 2, 2, 1, false, "blank_gray_array", 2);
    // From here on, objects without a texture of their own bind blank_gray. It stands in for every image still
    // loading, the first frame's included, so its own upload is submitted and waited for here: a stand-in without
    // storage would leave nothing valid to sample.
    m_blank_gray->make_global_default();
    device->retire_completed();
    device->wait_idle();
    device->retire_completed();

    const auto builtin_file = [this](const char* name, uint32_t flags) {
        return load_texture({ .path = std::string("RESOURCE:") + name,
            .file_offset = 0,
            .missing_policy = TEX_missing_flag_3,
            .flags = flags,
            .reserved = 2,
            .layer_count = 1,
            .load_hook = nullptr,
            .passthrough = 2,
            .swizzle = 0,
            .keep_orientation = false });
    };
    m_black = builtin_file("black.png", 0x2002802u);
    m_black_opaque = builtin_file("black_opaque.png", 0x2002802u);
    m_white = builtin_file("white.png", 0x2002802u);
    m_checkerboard = builtin_file("checkerboard.png", 0x2002c02u);
    // There is no such resource: this load fails on purpose, raises missing flag 3 and binds the placeholder.
    m_new_hud = builtin_file("new_HUD.png", 0x2002802u);
    m_black_arr = builtin_file("black_arr.png", 0x2002832u);

    if (make_aa_lines)
        m_aa_lines = make_aa_lines(*this);

    const uint8_t mirror[2] = { 255, 255 };
    m_mirror = add_texture(0x0200210Au, tman_filled_block(2, 2, mirror, 2), 2, 2, 1, false, "mirror", 2);

    TEX_pixel_block dither(static_cast<uint8_t*>(flagging_malloc(64)));
    if (dither) {
        for (int row = 0; row < 8; ++row)
            for (int column = 0; column < 8; ++column)
                dither.get()[row * 8 + column] = uint8_t(tman_dither_matrix[row][column] * 255 / 63);
    }
    m_dither = add_texture(0x02000503u, std::move(dither), 8, 8, 1, false, "dither_4x4", 2);

    make_depth_placeholder();
    return true;
}

void tman_class::make_depth_placeholder()
{
    gfx_logical_device* device = gfx_get_current_device();
    using F = gfx_render_surface_format;

    gfx_object_handle<gfx_storage_provider> provider = device->create_storage_provider();
    gfx_framebuffer_desc desc;
    desc.depth.texture = { .type = texture_2d_array,
        .format = F::depth32f,
        .usage = gfx_texture_usage_sampled | gfx_texture_usage_render_target,
        .width = 2,
        .height = 2,
        .depth = 1,
        .layers = 2,
        .mipmapped = false,
        .samples = 1,
        .memory_pool = 2 };
    desc.depth.sampler = { .min_filter = gfx_filter_linear_mip_linear,
        .mag_filter = gfx_filter_linear_mip_linear,
        .wrap_s = gfx_wrap_clamp,
        .wrap_t = gfx_wrap_clamp,
        .wrap_r = gfx_wrap_clamp,
        .comparison = gfx_compare_none,
        .max_anisotropy = 1.0f,
        .min_lod = -1000.0f,
        .max_lod = 1000.0f };
    // Each clear addresses the one layer its pass begins on.
    desc.layered = 1;
    gfx_object_handle<gfx_framebuffer> framebuffer
        = device->create_framebuffer(desc, provider.get(), "depth placeholder");
    if (!framebuffer) {
        debug_log_printf(1, "TEX", "ERROR: the depth placeholder could not be made.\n");
        return;
    }
    provider->commit();

    gfx_render_pass_desc pass_desc;
    pass_desc.depth_format = F::depth32f;
    pass_desc.depth_load_op = gfx_load_clear;
    // Kept for reading: shaders sample the placeholder where a shadow map would be.
    pass_desc.depth_store_op = gfx_store_store_for_read;
    gfx_object_handle<gfx_render_pass> pass = device->create_render_pass(pass_desc, "depth clear");
    gfx_object_handle<gfx_command_buffer> buffer = device->create_command_buffer(gfx_work_graphics, "Init CSM depth");
    if (!pass || !buffer) {
        debug_log_printf(1, "TEX", "ERROR: the depth placeholder could not be cleared.\n");
        return;
    }
    buffer->begin();
    const gfx_rect2d area = framebuffer->get_render_area();
    for (int32_t layer : { 1, 0 }) {
        buffer->push_debug_label("Clear depth");
        gfx_cmd_begin_render_pass_record begin;
        begin.render_pass = pass.get();
        begin.framebuffer = framebuffer.get();
        begin.desc.layer = layer;
        begin.desc.render_width = area.width;
        begin.desc.render_height = area.height;
        std::strncpy(begin.label, "depth clear", sizeof begin.label - 1);
        buffer->encode_command(&begin, sizeof begin);
        const gfx_cmd_byte_record end { gfx_cmd_end_render_pass, 0 };
        buffer->encode_command(&end, sizeof end);
        buffer->pop_debug_label();
    }
    (void)buffer->end();
    buffer->submit();
    m_depth_placeholder = gfx_object_handle<gfx_framebuffer_attachment>::retain(framebuffer->get_depth_attachment());
}

tman_perf_report::tman_perf_report(tman_class& manager)
    : gfx_perf_report("Textures", "csv")
    , m_manager(manager)
{
}

void tman_perf_report::prepare_data() { m_text = m_manager.perf_report_text(); }

void tman_perf_report::write_contents() { write_data(m_text.data(), m_text.size()); }

gfx_object_handle<gfx_perf_report> tman_create_perf_report()
{
    return gfx_object_handle<gfx_perf_report>(new tman_perf_report());
}
