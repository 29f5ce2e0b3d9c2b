#pragma once
// TEX_obj: the program's handle for one texture, either an image file (by path, optionally at a byte offset inside
// the file) or a block of caller pixels, turned into a texture of the graphics device layer. Drawing code never
// keeps the device texture: it asks get_gfx_texture() at every bind, so a texture can be swapped (a reload at
// another resolution, a placeholder after a failed load) while it is in use.
//
// Ownership: the texture manager (tman_class, tman.h) is the only creator and owner. It counts references on
// the object and deletes it when the last one goes; everyone else drops theirs through TEX_obj_release. A queued
// reload and a pending finish_install each hold a reference, so the object outlives them.
//
// Loading is one synchronous call chain on the calling thread: do_load builds a TEX_obj_load_data record and calls
// load_texture_data (defined with the loaders in TEX_load.cpp), whose callback creates the device texture, hands it
// every level and installs it. Each load carries a generation; an older generation never replaces a newer one.
//
// Threads: a load runs on the thread that calls load_now (normally the one asking the manager) or on a pool worker
// (queue_reload); that thread must have the graphics device current. finish_install runs on whichever thread
// completes the texture's upload. The spin lock orders installs against get_gfx_texture from drawing threads and
// is held for a few instructions only (handles are swapped under it, never released under it). The reference
// count, the flags, both generations and the scale are atomics; everything else is fixed at construction, apart
// from the fields the first install sets (read them only after has_texture() has completed).

#include "core/gfx/gfx_format.h"
#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_spin_lock.h"
#include "core/thread/UTL_continuation.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

class gfx_bindable_image;
class gfx_texture;
class gfx_texture_view;
class TEX_obj;
struct TEX_obj_load_data;
struct TEX_obj_load_result;

// What a failed load reports. 1 to 3 raise the manager's missing-texture flag of that number; 1 to 4 also log
// "WARNING: we are missing the texture: <path>.\n".
enum TEX_missing_policy : int32_t {
    TEX_missing_silent = 0,
    TEX_missing_flag_1 = 1,
    TEX_missing_flag_2 = 2,
    TEX_missing_flag_3 = 3,
    TEX_missing_alert = 4, // the "texture that you do not have" notice
};

// Caller pixel blocks come from the program's allocator (flagging_malloc) and go back with free().
struct TEX_pixel_deleter {
    void operator()(uint8_t* pixels) const { std::free(pixels); }
};
using TEX_pixel_block = std::unique_ptr<uint8_t, TEX_pixel_deleter>;

// The record swapped into and out of a TEX_obj as a unit. Sizes are in texels of level 0.
struct TEX_installed_texture {
    gfx_object_handle<gfx_texture> texture;
    gfx_object_handle<gfx_texture_view> view; // carries the swizzle; null without one
    int32_t display_width = 0; // after resolution scaling
    int32_t display_height = 0;
    int32_t width = 0; // as uploaded
    int32_t height = 0;
    int32_t layers = 0;
    int64_t byte_size = 0; // all uploaded levels; 0 for a placeholder
    gfx_render_surface_format format = gfx_render_surface_format::none;
};

// The sizes of the installed texture without its handles: what the manager's listing and report read.
struct TEX_installed_summary {
    uint32_t generation = 0; // 0: nothing installed yet
    int32_t display_width = 0;
    int32_t display_height = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t layers = 0;
    int64_t byte_size = 0;
    gfx_render_surface_format format = gfx_render_surface_format::none;
    bool has_view = false;
};

// An optional companion of a file object that may redirect its loads. Owned by the object. Nothing in the program
// passes one; the interface exists so that a requester can.
class TEX_load_hook {
public:
    virtual ~TEX_load_hook() = default;
    // At the start of every load, on the loading thread: may replace the path to load and lower the scale (which
    // starts at 1.0).
    virtual void rewrite_path(std::string& path, float& scale) = 0;
    // Once, from the object's constructor.
    virtual void attach(TEX_obj& object) = 0;
};

class TEX_obj {
public:
    // A file object (the manager's load_texture). The path may start with "RESOURCE:". Clears flag bit 29 and calls
    // the hook's attach when there is a hook.
    TEX_obj(uint32_t registry_slot, std::string_view path, uint64_t file_offset, uint32_t layer_count, uint32_t flags,
        int32_t missing_policy, uint32_t passthrough, std::unique_ptr<TEX_load_hook> load_hook, uint32_t swizzle,
        bool keep_orientation);
    // A pixel-data object (the manager's add_texture): the block holds width x height texels of the colour the
    // flags name, layer_count layers stacked in the height, and a full chain when pixels_have_mips. The block is
    // consumed by the first load. A size that is not a power of two without the keep_npot flag is a programming
    // error (fatal).
    TEX_obj(uint32_t registry_slot, uint32_t flags, TEX_pixel_block pixels, int32_t width, int32_t height,
        uint32_t layer_count, bool pixels_have_mips, uint32_t passthrough, std::string_view name);
    virtual ~TEX_obj();
    TEX_obj(const TEX_obj&) = delete;
    TEX_obj& operator=(const TEX_obj&) = delete;

    // The first load, on the calling thread, right after the manager made the object. The result of do_load.
    int load_now();
    // Queues a reload on the background pool queue and answers its generation; 0 (nothing queued) when the object
    // is already on its way out (reference count 0). With in_memory_scope the load runs inside a thread scope of
    // the current device's memory controller.
    uint32_t queue_reload(bool in_memory_scope);
    // Loads and installs one generation. 1 when there was nothing to do (a newer request exists) or the load
    // succeeded; 0 after a failure, which installed the placeholder and reported by the missing policy. The third
    // argument has no effect.
    int do_load(uint32_t generation, bool first, bool unused = false);

    // Decodes the data the record names and calls the callback once with the result (TEX_load.cpp). 1 when the
    // callback ran, 0 otherwise. Frees every buffer it made, and the record's pixel block, before it returns.
    static int load_texture_data(
        const TEX_obj_load_data& data, std::function<void(const TEX_obj_load_result&)>&& callback);

    // What a drawing layer binds: the view when there is one, else the texture, else the process-wide default
    // texture; null only while no default exists. A new reference. Takes the spin lock only.
    gfx_object_handle<gfx_bindable_image> get_gfx_texture() const;
    // Makes this object's installed texture the process-wide default (the manager does this for "blank_gray").
    void make_global_default();
    // Atomic and-not on the flags.
    void clear_flags(uint32_t mask) { m_flags.fetch_and(~mask, std::memory_order_acq_rel); }

    // The two halves of an install. install_texture drops a generation older than the installed one, makes the
    // very first install bindable at once, and has finish_install run when the new texture's upload has finished
    // (the texture's own completion). Both are public for the loaders' callback and the manager's tests.
    void install_texture(uint32_t generation, TEX_installed_texture record, int32_t source_width, int32_t source_height,
        uint32_t normal_kind, uint32_t swizzle);
    void finish_install(
        uint32_t previous_generation, uint32_t generation, uint32_t swizzle, TEX_installed_texture record);

    // Reference counting, driven by the manager. The count starts at 1 (the creator's reference). The manager's
    // release takes the last step (1 to 0) under its own lock with compare_exchange_references.
    void add_reference() { m_ref_count.fetch_add(1, std::memory_order_acq_rel); }
    int32_t reference_count() const { return m_ref_count.load(std::memory_order_acquire); }
    bool compare_exchange_references(int32_t& expected, int32_t desired)
    {
        return m_ref_count.compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
    }

    // Completed once, at the first install (the object is bindable from then on).
    UTL_continuable& has_texture() { return m_has_texture; }
    // Completed once, when the upload of the first installed texture has finished.
    UTL_continuable& uploaded() { return m_uploaded; }

    // A snapshot of the installed record, read under the spin lock.
    TEX_installed_summary installed_summary() const;
    uint32_t installed_generation() const { return m_installed_generation.load(std::memory_order_acquire); }
    uint32_t requested_generation() const { return m_requested_generation.load(std::memory_order_acquire); }

    const std::string& path() const { return m_path; }
    bool is_file() const { return m_is_file != 0; }
    uint64_t file_offset() const { return m_file_offset; }
    uint32_t flags() const { return m_flags.load(std::memory_order_acquire); }
    int32_t missing_policy() const { return m_missing_policy; }
    uint32_t registry_slot() const { return m_registry_slot; }
    const TEX_load_hook* load_hook() const { return m_load_hook.get(); }
    uint32_t passthrough() const { return m_passthrough; }
    uint32_t swizzle() const { return m_swizzle; }
    bool keep_orientation() const { return m_keep_orientation; }
    uint32_t layer_count() const { return m_layer_count; }
    // Pixel-data objects: the block's size; 0 for file objects.
    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }
    // Set by the first install for file objects (the size before resolution scaling); the block's size otherwise.
    int32_t source_width() const { return m_source_width; }
    int32_t source_height() const { return m_source_height; }
    uint32_t normal_kind() const { return m_normal_kind; }
    // The byte size of the first install's data.
    int64_t installed_size() const { return m_installed_size; }
    float scale() const { return m_scale.load(std::memory_order_acquire); }
    void set_scale(float scale) { m_scale.store(scale, std::memory_order_release); }
    float paging_distance() const { return m_paging_distance; }

private:
    // The loaders' callback: creates the device texture from the result, specifies its levels and installs it.
    // false when the result cannot become a texture here (a format the device cannot sample, pixels that do not
    // match their description); the load then counts as failed.
    bool upload(const TEX_obj_load_result& result, uint32_t generation, bool first);
    // After a failed load: installs the default texture as a placeholder and reports by the missing policy.
    void install_placeholder(uint32_t generation);

    mutable gfx_spin_lock m_lock; // guards m_installed (texture, view and sizes) and the install step
    std::atomic<int32_t> m_ref_count { 1 };
    TEX_installed_texture m_installed;
    uint32_t m_passthrough = 0; // handed to the graphics layer unchanged
    bool m_keep_orientation = false; // rows stay in file order
    std::atomic<uint32_t> m_installed_generation { 0 };
    std::atomic<uint32_t> m_requested_generation { 0 };
    int32_t m_source_width = 0;
    int32_t m_source_height = 0;
    uint32_t m_normal_kind = 0; // reported by the PNG reader at the first install, fed back into later loads
    uint32_t m_swizzle = 0; // 0: the loader's choice
    std::string m_path; // pixel-data objects: the name
    uint32_t m_is_file = 0;
    uint64_t m_file_offset = 0;
    TEX_pixel_block m_pixels; // consumed by the first load
    uint32_t m_pixels_have_mips = 0;
    uint32_t m_registry_slot = 0;
    std::unique_ptr<TEX_load_hook> m_load_hook;
    int32_t m_missing_policy = TEX_missing_silent;
    std::atomic<uint32_t> m_flags { 0 };
    int32_t m_width = 0;
    int32_t m_height = 0;
    uint32_t m_layer_count = 1;
    int64_t m_installed_size = 0;
    std::atomic<float> m_scale { 1.0f };
    float m_paging_distance = std::numeric_limits<float>::max();
    UTL_continuable m_uploaded;
    UTL_continuable m_has_texture;
};

// Drops one reference through the global manager.
void TEX_obj_release(TEX_obj* object);

// The process-wide default texture that objects without a texture of their own bind: a new reference, or null
// before any object was made the default. Any thread.
gfx_object_handle<gfx_texture> TEX_get_default_texture();
// Forgets the default texture (tests, and the device's teardown in tools). Any thread.
void TEX_reset_default_texture();
