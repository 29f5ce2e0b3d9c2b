#pragma once
// The device-neutral image model: the texture description, the bindable images (textures, views of them and
// framebuffer attachments), the mip tree that shows every level of a texture as its own view, and the pure rules
// behind them (level counts, the shape of a view, the staging layout of an upload, the plan of a copy).
//
// A texture is created from a description through the device's texture factory, gets its storage from a storage
// provider, is specified level by level into host staging memory (begin_specify, specify_level, end_specify) and
// is uploaded by the back end at end_specify. It is also a completion object: whoever needs its contents waits
// on it. The back end derives its own classes and implements the pure operations.
//
// Threads: textures are created and specified on any thread; one upload (begin_specify to end_specify) is
// done by one thread at a time. The process-wide lists of live textures and attachments each have their own
// spin lock; reference counts are atomic.

#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_format.h"
#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_sampler.h"
#include "core/thread/UTL_continuation.h"

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class gfx_command_buffer;
class gfx_sampler;
class gfx_texture;
class gfx_texture_view;

enum gfx_texture_type : uint32_t {
    texture_2d = 0,
    texture_2d_array = 1,
    texture_2d_multisample = 2,
    texture_2d_multisample_array = 3,
    texture_3d = 4,
    texture_cube = 5,
    texture_cube_array = 6,
    texture_2d_other = 7, // handled as a single 2D image
};

enum gfx_texture_usage : uint32_t {
    gfx_texture_usage_sampled = 1,
    gfx_texture_usage_render_target = 2,
    gfx_texture_usage_dynamic = 4, // re-specified while in use: the back end rotates up to three images
    gfx_texture_usage_copy_source = 8,
    gfx_texture_usage_copy_destination = 16,
    gfx_texture_usage_mutable_format = 64,
    gfx_texture_usage_sampled_copy_source = 128,
    gfx_texture_usage_storage = 256,
};

enum gfx_image_state : uint32_t {
    state_sampled = 0,
    state_sampled_or_general = 1, // stays general when the image already is
    state_render_target = 2,
    state_present = 3,
    state_copy_source = 4,
    state_copy_destination = 5,
    state_general = 6,
    state_discard = 7, // the back end only forgets the current layout
};

struct gfx_texture_desc {
    uint32_t type = texture_2d;
    gfx_render_surface_format format = gfx_render_surface_format::none;
    uint32_t usage = 0;
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t depth = 1;
    uint32_t layers = 1;
    bool mipmapped = false;
    uint32_t samples = 1;
    uint32_t memory_pool = gfx_memory_pool_main;

    friend bool operator==(const gfx_texture_desc&, const gfx_texture_desc&) = default;
};

// floor(log2(max(width, height, depth))) + 1 when mipmapped, else 1.
[[nodiscard]] uint32_t gfx_texture_level_count(const gfx_texture_desc& desc);
// floor(log2(value)) + 1 for a value of at least 1 (1 for 0).
[[nodiscard]] uint32_t gfx_mip_chain_length(uint32_t largest_side);
// The types 1, 3 and 6.
[[nodiscard]] bool gfx_texture_type_is_array(uint32_t type);
// The image layers a description asks for: six faces per layer for the cube types.
[[nodiscard]] uint32_t gfx_texture_image_layers(const gfx_texture_desc& desc);

// The four-character text of a swizzle, one character per channel from the low byte.
[[nodiscard]] std::string gfx_swizzle_name(uint32_t swizzle);
inline constexpr uint32_t gfx_swizzle_identity = 0;

// What a view covers once its arguments are resolved against its texture.
struct gfx_texture_view_shape {
    gfx_texture_desc desc; // the view's own description (type, extent, layers, format, usage)
    uint32_t base_level = 0;
    uint32_t level_count = 1;
    uint32_t base_layer = 0;
    uint32_t layer_count = 1; // image layers, faces of a cube counted one by one
};

// A level or layer count of this value means every remaining level or layer.
inline constexpr uint32_t gfx_all_remaining = ~uint32_t(0);

// Resolves a view's arguments: format none and usage 0 keep the texture's; the extent is the base level's; a
// count of gfx_all_remaining means the rest; the array types drop to their single forms only when the view
// covers one layer (or one cube), unless keep_array is set.
[[nodiscard]] gfx_texture_view_shape gfx_resolve_view_shape(const gfx_texture_desc& texture,
    gfx_render_surface_format format, uint32_t base_level, uint32_t level_count, uint32_t base_layer,
    uint32_t layer_count, bool keep_array, uint32_t usage);

// The arguments of a copy of a texture besides its source.
struct gfx_texture_copy_descriptor {
    uint32_t base_level = 0;
    bool copy_mips = false;
    uint32_t first_layer = 0;
    uint32_t layer_count = 1;
};

// What a copy of a texture makes and copies: the new texture's description and one region per level.
struct gfx_texture_copy_plan {
    gfx_texture_desc desc;
    std::vector<uint32_t> source_levels; // source level of destination level i
    uint32_t source_first_image_layer = 0;
    uint32_t image_layer_count = 1;
};

// Plans a copy. false (and an untouched plan) when the base level is not one of the source's levels or the layer
// range first_layer .. first_layer + layer_count - 1 is empty or runs past the source's layers: such a copy
// would read layers that do not exist.
[[nodiscard]] bool gfx_plan_texture_copy(
    const gfx_texture_desc& source, const gfx_texture_copy_descriptor& copy, gfx_texture_copy_plan& plan);

// The device-neutral half of the texture factory's create_copy_of_texture: a new texture of the planned shape,
// named and sampled like the source, whose levels are copied on the GPU through the root queue's transfer batch
// once the new texture has storage (at once when the device gives no storage provider, the texture then
// completing when the copy has executed). Null, with an error logged, when the copy's level or layer range does
// not fit the source.
[[nodiscard]] gfx_object_handle<gfx_texture> gfx_create_copy_of_texture(
    gfx_logical_device* device, gfx_texture* source, const gfx_texture_copy_descriptor& copy);

// Every image that can be bound: a texture, a view or a framebuffer attachment. The back end fills in its
// handles; the device-neutral code only carries them.
// A count that grows whenever the contents of some image may have changed: an image made, written by a copy, a
// blit or a clear, or drawn into by a render pass or a compute region (the back end counts them as it records
// them). Whoever keeps what it drew in order not to draw it again compares the count. Any thread.
[[nodiscard]] uint64_t gfx_image_contents_epoch();
void gfx_note_image_contents_changed();

class gfx_bindable_image : public gfx_memory_resource {
public:
    enum kind_t : uint32_t { kind_texture = 0, kind_view = 1, kind_framebuffer_attachment = 2 };

    // Copies the description; with "--gfx_frame_capture" an image whose format can be a copy source is made one.
    gfx_bindable_image(gfx_logical_device* device, std::string_view name, const gfx_texture_desc& desc, kind_t kind);
    ~gfx_bindable_image() override;

    // True when GPU memory is bound.
    virtual bool has_storage() const = 0;
    // Moves the image to a state (gfx_image_state) within the command buffer. The base does nothing.
    virtual void transition_layout(gfx_command_buffer* buffer, uint32_t state, bool flag);

    const gfx_texture_desc& desc() const { return m_desc; }
    kind_t kind() const { return m_kind; }

    // The back end's handles and the image's current layout.
    uint64_t m_view_handle = 0;
    gfx_object_handle<gfx_sampler> m_sampler;
    uint32_t m_layout = 0;
    uint64_t m_image_handle = 0;

protected:
    gfx_texture_desc m_desc;
    kind_t m_kind;
};

// One staged region of an upload, in the staging buffer's bytes.
struct gfx_upload_region {
    uint64_t staging_offset = 0;
    uint32_t level = 0;
    uint32_t layer = 0;
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t depth = 1;
};

class gfx_texture : public gfx_bindable_image, public UTL_continuable {
public:
    // Enters the texture in the process-wide list. A render target or dynamic texture is complete at once.
    gfx_texture(gfx_logical_device* device, std::string_view name, const gfx_texture_desc& desc,
        const gfx_sampler_desc& sampler = {});
    ~gfx_texture() override;

    // A view of part of the texture; see gfx_resolve_view_shape. The base makes a device-neutral view; a back end
    // makes its own native view too.
    virtual gfx_object_handle<gfx_texture_view> create_view(gfx_render_surface_format format, uint32_t swizzle,
        uint32_t base_level, uint32_t level_count, uint32_t base_layer, uint32_t layer_count, bool keep_array,
        uint32_t usage);

    // Starts an upload: resolves the stored and fallback formats and the byte size of one layer.
    virtual void begin_specify(bool immediate);
    // Stages one level of one layer; data is in data_format (the fallback format for a compress-on-upload
    // texture). A second call for the same level and layer replaces the first.
    virtual void specify_level(const void* data, uint32_t layer, uint32_t level, gfx_render_surface_format data_format);
    // The back end creates the image and uploads the staged regions, then calls this to clear the upload.
    virtual void end_specify();
    // A host pointer into the staging buffer for a level of a layer, and that level's offset in it. The staging
    // buffer, made on first use, holds layer_byte_size bytes for each of the texture's layers.
    virtual uint8_t* get_upload_pointer(
        const gfx_format_info& info, uint32_t layer, uint32_t level, uint64_t layer_byte_size, uint64_t& offset)
        = 0;

    const gfx_sampler_desc& sampler_desc() const { return m_sampler_desc; }
    bool immediate() const { return m_immediate; }
    gfx_render_surface_format stored_format() const { return m_stored_format; }
    gfx_render_surface_format fallback_format() const { return m_fallback_format; }
    uint64_t layer_byte_size() const { return m_layer_byte_size; }
    const std::vector<gfx_upload_region>& upload_regions() const { return m_upload_regions; }

    // The number of live textures (for reports and tests).
    static size_t live_count();

protected:
    bool on_last_release() override;
    // Called by end_specify overrides once they took the regions.
    void clear_upload_regions() { m_upload_regions.clear(); }

    gfx_sampler_desc m_sampler_desc;
    bool m_immediate = false;
    gfx_render_surface_format m_stored_format = gfx_render_surface_format::none;
    gfx_render_surface_format m_fallback_format = gfx_render_surface_format::none;
    uint64_t m_layer_byte_size = 0;
    std::vector<gfx_upload_region> m_upload_regions;

private:
    bool m_listed = false;
};

// A view of a range of a texture's levels and layers. Keeps its texture alive; has_storage and transition_layout
// answer for the texture.
class gfx_texture_view : public gfx_bindable_image {
public:
    gfx_texture_view(gfx_logical_device* device, gfx_texture* texture, gfx_render_surface_format format,
        uint32_t base_level, uint32_t level_count, uint32_t base_layer, uint32_t layer_count, bool keep_array,
        uint32_t usage);

    bool has_storage() const override;
    void transition_layout(gfx_command_buffer* buffer, uint32_t state, bool flag) override;

    gfx_texture* texture() const { return m_texture.get(); }
    uint32_t base_level() const { return m_base_level; }
    uint32_t level_count() const { return m_level_count; }
    uint32_t base_layer() const { return m_base_layer; }
    uint32_t layer_count() const { return m_layer_count; }

private:
    gfx_object_handle<gfx_texture> m_texture;
    uint32_t m_base_level = 0;
    uint32_t m_level_count = 1;
    uint32_t m_base_layer = 0;
    uint32_t m_layer_count = 1;
};

// An image a framebuffer renders into. Entered in its own process-wide list.
class gfx_framebuffer_attachment : public gfx_bindable_image {
public:
    gfx_framebuffer_attachment(gfx_logical_device* device, std::string_view name, const gfx_texture_desc& desc);
    ~gfx_framebuffer_attachment() override;

    virtual gfx_object_handle<gfx_texture_view> create_view(gfx_render_surface_format format, uint32_t swizzle,
        uint32_t base_level, uint32_t level_count, uint32_t base_layer, uint32_t layer_count, bool keep_array,
        uint32_t usage)
        = 0;
    // Exports the image to another process; back ends may refuse (null).
    virtual void* share_image() = 0;
    // How many other processes hold the image; none in the base.
    virtual uint32_t shared_count() const { return 0; }

    static size_t live_count();

protected:
    bool on_last_release() override;

private:
    bool m_listed = false;
};

// One view per mip level of a texture, named like it.
class gfx_texture_mip_tree : public gfx_object {
public:
    // Levels are counted from width and height only: depth does not add levels here.
    gfx_texture_mip_tree(gfx_texture* texture, gfx_render_surface_format format, uint32_t base_layer,
        uint32_t layer_count, bool keep_array, uint32_t usage);

    size_t level_count() const { return m_levels.size(); }
    gfx_texture_view* level(size_t index) const { return m_levels[index].get(); }
    gfx_texture* texture() const { return m_texture.get(); }

private:
    boost::container::small_vector<gfx_object_handle<gfx_texture_view>, 13> m_levels;
    gfx_object_handle<gfx_texture> m_texture;
};
