/*
 * Does the device-neutral work on images: level and layer arithmetic, view shapes, copy plans,
 * staging of uploads and the lists of live textures and attachments. An upload runs begin_specify,
 * specify_level for the levels wanted, then end_specify; the formats and layer size found by the
 * first call serve the second and are cleared by the third. Views, and the mip tree through them,
 * take their description from gfx_resolve_view_shape. gfx_create_copy_of_texture has its request
 * checked and planned before it makes the texture and schedules the GPU copy. Textures and
 * attachments join their list on construction and leave it at the last release.
 */
#include "core/gfx/gfx_texture.h"

#include "core/debug/debug_log.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_settings.h"
#include "core/gfx/gfx_spin_lock.h"
#include "core/gfx/gfx_storage_provider.h"
#include "core/gfx/gfx_texture_utils.h"
#include "core/gfx/gfx_transfer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>

namespace {

// The process-wide lists of live images, each under its own lock: reports walk them while any thread creates
// and drops images.
gfx_spin_lock g_texture_list_lock;
std::vector<gfx_texture*> g_texture_list;
gfx_spin_lock g_attachment_list_lock;
std::vector<gfx_framebuffer_attachment*> g_attachment_list;

// Fills the gap with the last entry instead of shifting the rest, so the list keeps no order. An
// object that is not in the list is ignored, which makes a second removal harmless.
template <class T> void texture_list_remove(gfx_spin_lock& lock, std::vector<T*>& list, T* object)
{
    std::lock_guard guard(lock);
    auto found = std::find(list.begin(), list.end(), object);
    if (found != list.end()) {
        *found = list.back();
        list.pop_back();
    }
}

uint32_t texture_level_extent(uint32_t extent, uint32_t level)
{
    // Shifting a 32-bit value by 32 or more is undefined, hence the test before the shift. An
    // extent never drops below 1: 5 gives 2 at level 1 and 1 at level 3, where 5 >> 3 is 0.
    return level >= 32 ? 1u : std::max(1u, extent >> level);
}

// With a device its own format record is used; without one the shared neutral table answers.
const gfx_format_info& texture_format_info(gfx_logical_device* device, gfx_render_surface_format format)
{
    if (device)
        return device->get_format_info(format);
    return gfx_require_format_info(gfx_format_table(), format);
}

uint32_t texture_faces(uint32_t type) { return (type == texture_cube || type == texture_cube_array) ? 6u : 1u; }

}

uint32_t gfx_mip_chain_length(uint32_t largest_side)
{
    // bit_width is the position of the highest set bit: 1 gives 1 level, 256 gives 9, and 300 also
    // gives 9.
    return largest_side == 0 ? 1u : static_cast<uint32_t>(std::bit_width(largest_side));
}

uint32_t gfx_texture_level_count(const gfx_texture_desc& desc)
{
    if (!desc.mipmapped)
        return 1;
    // The largest of the three sides sets the length, whatever the type: 64 x 16 x 1 has 7 levels,
    // and the smaller sides stay at 1 once they reach it.
    return gfx_mip_chain_length(std::max({ desc.width, desc.height, desc.depth }));
}

bool gfx_texture_type_is_array(uint32_t type)
{
    return type == texture_2d_array || type == texture_2d_multisample_array || type == texture_cube_array;
}

// A cube array with 2 layers has 12 image layers. View ranges count in these image layers, copy
// descriptors in the description's layers.
uint32_t gfx_texture_image_layers(const gfx_texture_desc& desc) { return desc.layers * texture_faces(desc.type); }

// Each byte is an index into channel_names, and a byte of 7 or more prints as '?'. 0x06050403
// reads "rgba", because the lowest byte, 3, comes first; the identity swizzle 0 reads "IIII".
std::string gfx_swizzle_name(uint32_t swizzle)
{
    static constexpr char channel_names[] = { 'I', '1', '0', 'r', 'g', 'b', 'a' };
    std::string name;
    for (int channel = 0; channel < 4; ++channel) {
        const uint32_t code = (swizzle >> (channel * 8)) & 0xFF;
        name += code < sizeof(channel_names) ? channel_names[code] : '?';
    }
    return name;
}

gfx_texture_view_shape gfx_resolve_view_shape(const gfx_texture_desc& texture, gfx_render_surface_format format,
    uint32_t base_level, uint32_t level_count, uint32_t base_layer, uint32_t layer_count, bool keep_array,
    uint32_t usage)
{
    const uint32_t texture_levels = gfx_texture_level_count(texture);
    const uint32_t image_layers = gfx_texture_image_layers(texture);
    // Both bases must lie inside the texture, or the subtractions from the level and layer totals
    // below would wrap around to huge counts.
    GFX_ASSERT_MSG(
        base_level < texture_levels, "View of level %u of a texture with %u levels", base_level, texture_levels);
    GFX_ASSERT_MSG(base_layer < image_layers, "View of layer %u of a texture with %u layers", base_layer, image_layers);

    gfx_texture_view_shape shape;
    shape.desc = texture;
    if (format != gfx_render_surface_format::none)
        shape.desc.format = format;
    if (usage != 0)
        shape.desc.usage = usage;

    shape.base_level = base_level;
    // A count that is too large is cut to what remains. In a texture of 9 levels, base level 2
    // with gfx_all_remaining, or with a count of 100, gives 7.
    shape.level_count = level_count == gfx_all_remaining ? texture_levels - base_level
                                                         : std::min(level_count, texture_levels - base_level);
    shape.base_layer = base_layer;
    shape.layer_count = layer_count == gfx_all_remaining ? image_layers - base_layer
                                                         : std::min(layer_count, image_layers - base_layer);
    // Without this a view of one level would still report a full chain through
    // gfx_texture_level_count. For a partial range of several levels the flag stays set, so
    // level_count, not the description, tells how many levels the view covers.
    if (shape.level_count <= 1)
        shape.desc.mipmapped = false;

    shape.desc.width = texture_level_extent(texture.width, base_level);
    shape.desc.height = texture_level_extent(texture.height, base_level);
    shape.desc.depth = texture_level_extent(texture.depth, base_level);

    // An array view keeps its array type whenever it covers more than one layer: a shader declared for an array
    // reads every layer of it, and a single-layer type would hide all but the first.
    const uint32_t count = shape.layer_count;
    // The type follows from the number of image layers left after clamping. The other types, such
    // as 2D and 3D, keep theirs.
    switch (texture.type) {
    case texture_cube:
        // Only exactly six faces make a cube; keep_array plays no part here, as the texture is not
        // an array.
        shape.desc.type = count == 6 ? texture_cube : (count == 1 ? texture_2d : texture_2d_array);
        break;
    case texture_cube_array:
        // A single face becomes a plain 2D view even with keep_array. Six faces become a cube
        // unless keep_array holds them as a cube array of one; beyond that 12 faces stay a cube
        // array, while 4 become a 2D array.
        if (count == 1)
            shape.desc.type = texture_2d;
        else if (count == 6 && !keep_array)
            shape.desc.type = texture_cube;
        else
            shape.desc.type = count % 6 == 0 ? texture_cube_array : texture_2d_array;
        break;
    case texture_2d_array:
        shape.desc.type = (count == 1 && !keep_array) ? texture_2d : texture_2d_array;
        break;
    case texture_2d_multisample_array:
        shape.desc.type = (count == 1 && !keep_array) ? texture_2d_multisample : texture_2d_multisample_array;
        break;
    default:
        break;
    }
    // Turns image layers back into the description's layers, so that gfx_texture_image_layers of
    // the view gives the count again: 12 faces of a cube array are stored as 2 layers, 4 faces
    // seen as a 2D array as 4.
    shape.desc.layers = texture_faces(shape.desc.type) == 6 ? count / 6 : count;
    return shape;
}

bool gfx_plan_texture_copy(
    const gfx_texture_desc& source, const gfx_texture_copy_descriptor& copy, gfx_texture_copy_plan& plan)
{
    const uint32_t source_levels = gfx_texture_level_count(source);
    if (copy.base_level >= source_levels)
        return false;
    // Types that are not arrays copy their one layer whatever layer_count says, but first_layer is
    // still checked against the source.
    const uint32_t layers = gfx_texture_type_is_array(source.type) ? copy.layer_count : 1u;
    // The sum is made in 64 bits: in 32 bits, first_layer 0xFFFFFFFF plus 1 would wrap to 0 and
    // pass the test.
    if (layers == 0 || uint64_t(copy.first_layer) + layers > source.layers)
        return false;

    gfx_texture_copy_plan made;
    made.desc = source;
    made.desc.width = texture_level_extent(source.width, copy.base_level);
    made.desc.height = texture_level_extent(source.height, copy.base_level);
    made.desc.depth = texture_level_extent(source.depth, copy.base_level);
    // Without copy_mips the new texture has one level, so the loop below lists only base_level.
    made.desc.mipmapped = source.mipmapped && copy.copy_mips;
    made.desc.layers = layers;
    // Bounded by both chains. For a mipmapped 256 x 256 source with base_level 2 and copy_mips,
    // the copy is 64 x 64 with 7 levels, and 9 - 2 = 7 remain in the source, so source levels 2 to
    // 8 are listed.
    const uint32_t levels = std::min(gfx_texture_level_count(made.desc), source_levels - copy.base_level);
    for (uint32_t level = 0; level < levels; ++level)
        made.source_levels.push_back(copy.base_level + level);
    // The GPU copy counts cube faces one by one: layer 2 of a cube array starts at image layer 12,
    // and one such layer covers 6.
    made.source_first_image_layer = copy.first_layer * texture_faces(source.type);
    made.image_layer_count = layers * texture_faces(source.type);
    plan = std::move(made);
    return true;
}

namespace {
std::atomic<uint64_t> s_image_contents_epoch { 0 };
} // namespace

uint64_t gfx_image_contents_epoch() { return s_image_contents_epoch.load(std::memory_order_acquire); }

// The release half of this increment pairs with the acquire load in gfx_image_contents_epoch: a
// thread that sees the new count also sees the memory writes made before it.
void gfx_note_image_contents_changed() { s_image_contents_epoch.fetch_add(1, std::memory_order_acq_rel); }

gfx_bindable_image::gfx_bindable_image(
    gfx_logical_device* device, std::string_view name, const gfx_texture_desc& desc, kind_t kind)
    : gfx_memory_resource(device, name, nullptr, gfx_memory_region_device, gfx_memory_resource_image)
    , m_desc(desc)
    , m_kind(kind)
{
    // A new image may take the address of one that went, which a kept description names.
    gfx_note_image_contents_changed();
    // The format is looked up first, so that texture_format_info is asked only about formats the
    // neutral table knows. The flag goes into m_desc alone, so desc() can report a usage the
    // creator did not pass.
    if (gfx_frame_capture_requested() && desc.format != gfx_render_surface_format::none
        && gfx_find_format_info(gfx_format_table(), desc.format)) {
        const gfx_format_info& info = texture_format_info(device, desc.format);
        if (gfx_has_capabilities(info.capabilities, gfx_texture_capability::copy_source))
            m_desc.usage |= gfx_texture_usage_copy_source;
    }
}

gfx_bindable_image::~gfx_bindable_image() = default;

void gfx_bindable_image::transition_layout(gfx_command_buffer*, uint32_t, bool) { }

gfx_texture::gfx_texture(
    gfx_logical_device* device, std::string_view name, const gfx_texture_desc& desc, const gfx_sampler_desc& sampler)
    : gfx_bindable_image(device, name, desc, kind_texture)
    , m_sampler_desc(sampler)
{
    {
        // The inner block drops the spin lock before complete() below, so completion work does not
        // run under it.
        std::lock_guard guard(g_texture_list_lock);
        g_texture_list.push_back(this);
        m_listed = true;
    }
    // Contents of these textures come from rendering or from repeated specification, so there is
    // no one upload for waiters to wait on. Others stay incomplete here until something else
    // completes them.
    if (desc.usage & (gfx_texture_usage_render_target | gfx_texture_usage_dynamic))
        complete();
}

gfx_texture::~gfx_texture()
{
    // Covers a texture destroyed without passing through on_last_release, which clears m_listed
    // after its own removal.
    if (m_listed)
        texture_list_remove(g_texture_list_lock, g_texture_list, this);
}

// Takes the texture off the list before deletion starts, so a walk of the list does not meet one
// whose references are gone. Returning true lets the release delete it.
bool gfx_texture::on_last_release()
{
    texture_list_remove(g_texture_list_lock, g_texture_list, this);
    m_listed = false;
    return true;
}

size_t gfx_texture::live_count()
{
    std::lock_guard guard(g_texture_list_lock);
    return g_texture_list.size();
}

// The unnamed parameter is the swizzle, which this base version ignores.
gfx_object_handle<gfx_texture_view> gfx_texture::create_view(gfx_render_surface_format format, uint32_t,
    uint32_t base_level, uint32_t level_count, uint32_t base_layer, uint32_t layer_count, bool keep_array,
    uint32_t usage)
{
    return gfx_object_handle<gfx_texture_view>(new gfx_texture_view(
        device(), this, format, base_level, level_count, base_layer, layer_count, keep_array, usage));
}

void gfx_texture::begin_specify(bool immediate)
{
    m_immediate = immediate;
    gfx_render_surface_format stored = m_desc.format;
    gfx_render_surface_format fallback = gfx_render_surface_format::none;
    // A fallback format other than none makes specify_level compress the data; resetting it here
    // selects the plain copy when no fallback applies.
    if (!gfx_resolve_compressed_format(stored, fallback))
        fallback = gfx_render_surface_format::none;
    m_stored_format = stored;
    m_fallback_format = fallback;
    const gfx_format_info& info = texture_format_info(device(), stored);
    // The bytes of one layer with its whole mip chain, which get_upload_pointer needs to lay out
    // the staging buffer layer by layer.
    m_layer_byte_size = info.image_size(m_desc.width, m_desc.height, m_desc.depth, gfx_texture_level_count(m_desc), 1);
    m_upload_regions.clear();
}

// Valid only after begin_specify, which sets the stored format and layer size used here. It writes
// the level into staging memory in the stored format and records where it lies; nothing is sent to
// the GPU yet.
void gfx_texture::specify_level(const void* data, uint32_t layer, uint32_t level, gfx_render_surface_format data_format)
{
    const uint32_t width = texture_level_extent(m_desc.width, level);
    const uint32_t height = texture_level_extent(m_desc.height, level);
    const uint32_t depth = texture_level_extent(m_desc.depth, level);
    const gfx_format_info& stored_info = texture_format_info(device(), m_stored_format);

    uint64_t offset = 0;
    uint8_t* destination = get_upload_pointer(stored_info, layer, level, m_layer_byte_size, offset);
    // The size copied is that of the compressed blocks in the stored format, not that of the
    // incoming data.
    if (m_fallback_format != gfx_render_surface_format::none) {
        auto blocks = gfx_compress_blocks(data, width, height, data_format, m_stored_format);
        std::copy_n(blocks.get(), stored_info.region_size(width, height), destination);
    } else {
        const gfx_format_info& data_info = texture_format_info(device(), data_format);
        gfx_texture_copy_level(data, data_info, destination, stored_info, width, height, depth);
    }

    const gfx_upload_region region { offset, level, layer, width, height, depth };
    // Keeps at most one region per level and layer, so a level specified twice is handed to the
    // back end once, with its latest offset.
    auto same = std::find_if(m_upload_regions.begin(), m_upload_regions.end(),
        [&](const gfx_upload_region& r) { return r.level == level && r.layer == layer; });
    if (same != m_upload_regions.end())
        *same = region;
    else
        m_upload_regions.push_back(region);
}

// Overrides must read the regions and formats before calling this, since it drops them.
// m_immediate keeps its value until the next begin_specify.
void gfx_texture::end_specify()
{
    m_stored_format = gfx_render_surface_format::none;
    m_fallback_format = gfx_render_surface_format::none;
    m_layer_byte_size = 0;
    m_upload_regions.clear();
}

gfx_texture_view::gfx_texture_view(gfx_logical_device* device, gfx_texture* texture, gfx_render_surface_format format,
    uint32_t base_level, uint32_t level_count, uint32_t base_layer, uint32_t layer_count, bool keep_array,
    uint32_t usage)
    : gfx_bindable_image(device, texture->name(),
        gfx_resolve_view_shape(
            texture->desc(), format, base_level, level_count, base_layer, layer_count, keep_array, usage)
            .desc,
        kind_view)
    , m_texture(gfx_object_handle<gfx_texture>::retain(texture))
{
    // Resolved a second time because the base class needs the description before the body runs and
    // keeps only that part. Both calls must get the same arguments, or the ranges and the
    // description would disagree.
    const gfx_texture_view_shape shape = gfx_resolve_view_shape(
        texture->desc(), format, base_level, level_count, base_layer, layer_count, keep_array, usage);
    m_base_level = shape.base_level;
    m_level_count = shape.level_count;
    m_base_layer = shape.base_layer;
    m_layer_count = shape.layer_count;
    // The handles and layout are copied as they stand now; later changes to the texture's own
    // fields do not reach these copies.
    m_view_handle = texture->m_view_handle;
    m_sampler = texture->m_sampler;
    m_layout = texture->m_layout;
    m_image_handle = texture->m_image_handle;
}

bool gfx_texture_view::has_storage() const { return m_texture->has_storage(); }

void gfx_texture_view::transition_layout(gfx_command_buffer* buffer, uint32_t state, bool flag)
{
    // The view's level and layer range is not passed on, so the request goes to the texture as a
    // whole.
    m_texture->transition_layout(buffer, state, flag);
}

gfx_framebuffer_attachment::gfx_framebuffer_attachment(
    gfx_logical_device* device, std::string_view name, const gfx_texture_desc& desc)
    : gfx_bindable_image(device, name, desc, kind_framebuffer_attachment)
{
    std::lock_guard guard(g_attachment_list_lock);
    g_attachment_list.push_back(this);
    m_listed = true;
}

// As with textures, the flag prevents a second search when on_last_release has already taken the
// attachment out.
gfx_framebuffer_attachment::~gfx_framebuffer_attachment()
{
    if (m_listed)
        texture_list_remove(g_attachment_list_lock, g_attachment_list, this);
}

bool gfx_framebuffer_attachment::on_last_release()
{
    texture_list_remove(g_attachment_list_lock, g_attachment_list, this);
    m_listed = false;
    return true;
}

size_t gfx_framebuffer_attachment::live_count()
{
    std::lock_guard guard(g_attachment_list_lock);
    return g_attachment_list.size();
}

gfx_texture_mip_tree::gfx_texture_mip_tree(gfx_texture* texture, gfx_render_surface_format format, uint32_t base_layer,
    uint32_t layer_count, bool keep_array, uint32_t usage)
    : gfx_object(texture->name())
    , m_texture(gfx_object_handle<gfx_texture>::retain(texture))
{
    // A texture without a mip chain still gets its one level, never views of levels it does not have.
    const uint32_t levels = std::min(gfx_mip_chain_length(std::max(texture->desc().width, texture->desc().height)),
        gfx_texture_level_count(texture->desc()));
    // Each view covers one level, so its description is not mipmapped and has that level's extent.
    // A mipmapped 256 x 64 texture gets 9 views, an unmipmapped one 1. create_view is virtual, so
    // a back end's own views are used.
    for (uint32_t level = 0; level < levels; ++level)
        m_levels.push_back(
            texture->create_view(format, gfx_swizzle_identity, level, 1, base_layer, layer_count, keep_array, usage));
}

// Runs in three steps: plan, create the texture, then schedule the copy, either from the texture's
// completion when there is a storage provider or directly. The returned texture may not hold the
// copied contents yet.
gfx_object_handle<gfx_texture> gfx_create_copy_of_texture(
    gfx_logical_device* device, gfx_texture* source, const gfx_texture_copy_descriptor& copy)
{
    gfx_texture_copy_plan plan;
    if (!gfx_plan_texture_copy(source->desc(), copy, plan)) {
        debug_log_printf(3, "GFX",
            "Copy of texture %s refused: level %u, layers %u to %u of a texture with %u levels and %u layers\n",
            source->name().c_str(), copy.base_level, copy.first_layer, copy.first_layer + copy.layer_count,
            gfx_texture_level_count(source->desc()), source->desc().layers);
        return {};
    }
    gfx_object_handle<gfx_storage_provider> provider = device->create_storage_provider();
    gfx_object_handle<gfx_texture> texture
        = device->create_texture(plan.desc, source->sampler_desc(), source->name(), provider.get(), false);
    if (!texture)
        return {};

    std::vector<gfx_image_copy_region> regions;
    for (uint32_t level = 0; level < plan.source_levels.size(); ++level) {
        gfx_image_copy_region region;
        region.source_level = plan.source_levels[level];
        region.source_layer = plan.source_first_image_layer;
        region.destination_level = level;
        region.layer_count = plan.image_layer_count;
        // The extent comes from the new texture, whose level 0 has the size of the source's base
        // level. From a 256 wide source with base_level 2, region 1 reads source level 3 and
        // writes level 1, both 32 wide.
        region.width = texture_level_extent(plan.desc.width, level);
        region.height = texture_level_extent(plan.desc.height, level);
        region.depth = texture_level_extent(plan.desc.depth, level);
        regions.push_back(region);
    }

    const bool complete_after_copy = !provider;
    // The copy may be scheduled after this function has returned, so the closure holds its own
    // references to both textures and its own copy of the regions.
    auto schedule_copy = [device, source = gfx_object_handle<gfx_texture>::retain(source), destination = texture,
                             regions, complete_after_copy]() {
        // This inner function captures by reference, so it relies on being run while the closure
        // around it is alive.
        device->get_transfer_coordinator()->schedule(gfx_transfer_root_queue, [&](gfx_transfer_encoder& encoder) {
            encoder.retain(source.get());
            encoder.retain(destination.get());
            encoder.copy_image_to_image(source.get(), destination.get(), regions);
            // With a provider, the texture's completion is what triggers the copy, so it must not
            // be completed again afterwards. Without one, the end of the copy completes it.
            if (complete_after_copy) {
                gfx_object_handle<gfx_texture> copied = destination;
                encoder.add_continuation(gfx_make_function_continuation([copied] {
                    // A render target or dynamic texture was already completed by its constructor,
                    // and completing it twice must be avoided.
                    if (!copied->is_done())
                        copied->complete();
                }));
            }
        });
    };
    if (provider) {
        // Attached before the commit starts, so the copy is already waiting when the storage
        // becomes ready.
        texture->add_continuation(gfx_make_function_continuation(std::move(schedule_copy)));
        provider->commit_async();
    } else {
        schedule_copy();
    }
    return texture;
}
