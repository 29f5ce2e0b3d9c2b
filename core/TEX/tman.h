#pragma once
// tman_class: the process-wide texture manager. It is the only creator and owner of TEX_obj: a requester asks for
// a texture by path and load options and gets a shared object (the one made before when the same file, offset
// and normal-map bit were asked for), or hands in a block of pixels and gets a new object. Every object sits in
// the registry under a slot number; file objects are also found through the lookup by their key.
//
// Ownership: every TEX_obj pointer the manager hands out carries one reference, the caller's; it goes back through
// release_texture (TEX_obj_release). The last release removes the object from the registry and the lookup and
// deletes it. The built-in textures are never released: other code reads them from the global instance without
// taking a reference.
//
// Threads: any thread may load, add and release textures. The registry and the lookup change only under the
// manager's recursive lock; loads run outside it, on the requesting thread, so a load may itself ask for
// textures. References are counted without the lock except for the last one: the step from 1 to 0 is taken under
// the lock, where lookup hits take their references, so a hit never brings back an object being removed.
// TEX_init runs once, on the main thread, with the graphics device current.
//
// The global instance is never destroyed: pool workers and reload tasks that are never joined may still release
// textures while the process exits. Further instances serve tests only: the objects' own releases (a finished
// install, a reload task) always go to the global instance, so a test lets them finish before it releases an
// object of its own manager.

#include "core/TEX/TEX_obj.h"
#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_reports.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class gfx_framebuffer_attachment;

// What a requester asks load_texture for. Build it in place: load_texture takes it by rvalue reference.
struct tman_texture_request {
    std::string path {}; // "RESOURCE:" + name for embedded files; empty: no texture
    uint64_t file_offset = 0; // byte offset of the image inside the file (0: the whole file)
    int32_t missing_policy = 0; // TEX_missing_policy
    uint32_t flags = 0; // TEX_load_flags
    // Carried for the requesters' sake (they pass 2); the manager never reads it.
    int32_t reserved = 2;
    int32_t layer_count = 1;
    std::unique_ptr<TEX_load_hook> load_hook {}; // optional; passes to the manager, which deletes it on a lookup hit
    int32_t passthrough = 0;
    uint32_t swizzle = 0; // component swizzle of the texture view; 0 = none
    bool keep_orientation = false; // leave the rows in file order
};

// printf-style output for tman_class::dump: context is passed back unchanged.
using tman_print_fn = void (*)(void* context, const char* format, ...);

class tman_class {
public:
    // Slots below this number are never handed out.
    static constexpr uint32_t first_slot = 396;

    // The process-wide instance (made on first use, never destroyed).
    static tman_class& global();

    tman_class();
    ~tman_class();
    tman_class(const tman_class&) = delete;
    tman_class& operator=(const tman_class&) = delete;

    // Creating and finding objects.

    // The object of the request's key, with a new reference: the registered one (no new load; the request's hook
    // is deleted) or a new file object loaded at once on the calling thread. Null for an empty path.
    TEX_obj* load_texture(tman_texture_request&& request);
    // load_texture with swizzle 0 and keep_orientation false.
    TEX_obj* get_texture(int32_t missing_policy, uint32_t flags, int32_t reserved, std::string_view path,
        int32_t layer_count, std::unique_ptr<TEX_load_hook> load_hook, int32_t passthrough, uint64_t file_offset);
    // A new pixel-data object (reference count 1), loaded at once. The block (from flagging_malloc) passes to the
    // object, which frees it after its first load. Pixel-data objects are never found through the lookup.
    TEX_obj* add_texture(uint32_t flags, TEX_pixel_block pixels, int32_t width, int32_t height, int32_t layer_count,
        bool pixels_have_mips, std::string_view name, int32_t passthrough);
    // Drops one reference; the last one removes the object from the registry and the lookup and deletes it.
    // Does nothing once the manager is being destroyed. A release with no reference left to drop (a double
    // release) is refused with a log line instead of deleting the object twice.
    void release_texture(TEX_obj* object);

    // Start-up: the built-in textures, the depth placeholder and the commands (through command_line_services,
    // when the shell has installed them). Main thread, graphics device current. make_aa_lines, when given, makes
    // the anti-aliased line texture of the 2D layer (which is built above the textures). True when it ran; false
    // without a current device and for every later call (nothing is done then).
    bool TEX_init(const std::function<TEX_obj*(tman_class& manager)>& make_aa_lines = {});
    bool initialised() const { return m_initialised.load(std::memory_order_acquire); }

    // Commands and reports.

    // "tman dump": every registered object, largest first, "%.2f (%d)\t%s (%d)\n" (megabytes, bits per texel, path,
    // references) with "----------\n" after each further 16 megabytes. Objects with nothing installed yet are
    // listed with 0 bits per texel.
    void dump(tman_print_fn print, void* context);
    std::string dump_text();
    // "tman requeue": queues a reload of every file object without res_max and without a load hook; answers how
    // many it queued.
    int requeue();
    // Registers "tman dump" and "tman requeue" through command_line_services (nothing when none is installed),
    // and takes them out again. TEX_init registers them.
    void register_commands();
    void unregister_commands();
    // The "Textures" CSV text: the header and one line per object with an installed texture of non-zero size.
    // Paths are quoted as CSV quotes them (a quote inside doubled): file names may hold commas and quotes.
    std::string perf_report_text();

    // Missing-texture flags of policies 1, 2 and 3: each goes from 0 to 1 once. Other numbers are ignored / read 0.
    void set_missing_flag(int32_t policy);
    int32_t missing_flag(int32_t policy) const;

    // Introspection (a snapshot; other threads may change the registry at any time).
    uint32_t slot_count();
    TEX_obj* object_in_slot(uint32_t slot); // no reference added
    size_t lookup_size();

    // The built-in textures, set by TEX_init (null before it; aa_lines stays null without make_aa_lines). No
    // reference is added: these objects are never released.
    TEX_obj* black() const { return m_black; }
    TEX_obj* black_arr() const { return m_black_arr; }
    TEX_obj* black_opaque() const { return m_black_opaque; }
    TEX_obj* white() const { return m_white; }
    TEX_obj* blank_gray() const { return m_blank_gray; }
    TEX_obj* blank_gray_array() const { return m_blank_gray_array; }
    TEX_obj* checkerboard() const { return m_checkerboard; }
    TEX_obj* new_hud() const { return m_new_hud; }
    TEX_obj* aa_lines() const { return m_aa_lines; }
    TEX_obj* mirror() const { return m_mirror; }
    TEX_obj* dither() const { return m_dither; }
    gfx_framebuffer_attachment* depth_placeholder() const { return m_depth_placeholder.get(); }

private:
    struct key {
        std::string path;
        uint64_t file_offset = 0;
        uint32_t masked_flags = 0;
        bool operator==(const key&) const = default;
    };
    struct key_hash {
        size_t operator()(const key& k) const;
    };

    // Under m_lock: the first free slot at first_slot or above, the registry grown to hold it.
    uint32_t pick_slot();
    void make_depth_placeholder();

    std::vector<TEX_obj*> m_registry; // by slot; null = free; objects owned through their reference counts
    std::unordered_map<key, uint32_t, key_hash> m_lookup; // file objects only
    TEX_obj* m_black = nullptr;
    TEX_obj* m_black_arr = nullptr;
    TEX_obj* m_black_opaque = nullptr;
    TEX_obj* m_white = nullptr;
    TEX_obj* m_blank_gray = nullptr;
    TEX_obj* m_blank_gray_array = nullptr;
    TEX_obj* m_checkerboard = nullptr;
    TEX_obj* m_new_hud = nullptr;
    TEX_obj* m_aa_lines = nullptr;
    TEX_obj* m_mirror = nullptr;
    TEX_obj* m_dither = nullptr;
    gfx_object_handle<gfx_framebuffer_attachment> m_depth_placeholder;
    std::atomic<int32_t> m_missing_flags[3] {};
    std::recursive_mutex m_lock; // guards m_registry and m_lookup
    std::atomic<bool> m_shutting_down { false };
    std::atomic<bool> m_initialised { false };
    std::vector<uint64_t> m_command_ids; // main thread
};

// The lookup key's hash: FNV-1a 64 of the path bytes XOR FNV-1a 64 of the offset's 8 bytes (little-endian),
// combined with h = FNV-1a 64 of the masked flags' 4 bytes as hash ^ (h + 0x9e3779b9 + (hash << 6) + (hash >> 2)).
[[nodiscard]] uint64_t tman_key_hash(std::string_view path, uint64_t file_offset, uint32_t masked_flags);

// The "Textures" report of the memory-report archive: the manager's CSV as it stands when the report is prepared.
class tman_perf_report final : public gfx_perf_report {
public:
    explicit tman_perf_report(tman_class& manager = tman_class::global());

    void prepare_data() override;
    void release_data() override { }
    const std::string& text() const { return m_text; }

protected:
    void write_contents() override;

private:
    tman_class& m_manager;
    std::string m_text; // empty until prepared
};

// A new "Textures" report of the global manager (one reference, the caller's).
gfx_object_handle<gfx_perf_report> tman_create_perf_report();
