/*
 * Draws 2D content offscreen through the OGL layer and turns the frame into an RGBA picture that
 * can be saved as PNG or compared with a stored one. Starting 2D once per process comes first,
 * because it collects the shaders' pipeline builders in shared state. A canvas then runs those
 * builders for its own render pass when it is constructed, and each frame is drawn between begin
 * and end. Waiting is done by pumping device retirement, runloop tasks and pool tasks on the
 * calling thread, so uploads and submitted frames can finish there.
 */
#include "core/OGL/tests/ogl_draw_canvas.h"

#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_font.h"
#include "core/OGL/OGL_legacy_shaders.h"
#include "core/OGL/OGL_shell_services.h"
#include "core/OGL/OGL_thread_state.h"
#include "core/TEX/TEX_image.h"
#include "core/TEX/TEX_readers.h"
#include "core/TEX/tman.h"
#include "core/files/kmap.h"
#include "core/gfx/gfx_2d_hooks.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_texture.h"
#include "core/gfx/gfx_transfer.h"
#include "core/thread/UTL_continuation.h"
#include "core/thread/job_system.h"
#include "core/thread/runloop.h"
#include "core/types/UTL_services.h"
#include "tools/testing/wait_for.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

namespace {

struct kept_builder {
    uint32_t category_mask = 0;
    OGL_pipeline_builder builder;
};

// Holds the outcome of the single start attempt, so that later callers get the same answer and the
// same error text.
struct canvas_2d_state {
    bool tried = false;
    bool ok = false;
    std::string error;
    std::vector<kept_builder> builders; // what the legacy and font shaders registered
};

// Touched by the calling thread only; never destroyed (the pool and the builders outlive every canvas).
canvas_2d_state& canvas_state()
{
    static canvas_2d_state* state = new canvas_2d_state;
    return *state;
}

// Runs every kept builder for one pass and waits for the pipelines.
void build_pipelines_for(gfx_render_pass* pass)
{
    UTL_group_handle group = UTL_continuation_group::create();
    gfx_render_pass* const passes[1] = { pass };
    for (const kept_builder& kept : canvas_state().builders) {
        // One call per builder: the category is the lowest of its mask; every category sees the same pass here.
        const uint32_t category = kept.category_mask & (~kept.category_mask + 1);
        // Adding one to the inverted mask gives its two's complement negative, so the AND leaves
        // just the lowest set bit: a mask of 12 (binary 1100) gives category 4.
        kept.builder(category, std::span<gfx_render_pass* const>(passes, 1), group.get());
    }
    // The builders were handed this group, so draining it here means the pipelines are ready
    // before the caller draws with the pass.
    UTL_drain_until_group_done_and_release(std::move(group));
}

// The attachment is cleared on load and stored at the end; the store matters because end() copies
// the image after the pass is over.
gfx_render_pass_desc canvas_pass_desc()
{
    gfx_render_pass_desc desc;
    desc.color[0] = { gfx_render_surface_format::rgba8, gfx_load_clear, gfx_store_store, false, false };
    return desc;
}

} // namespace

// For passes made outside a canvas. A null pass is ignored, and before ogl_canvas_start_2d has
// collected builders there is nothing to build.
void ogl_canvas_build_pipelines(gfx_render_pass* pass)
{
    if (pass)
        build_pipelines_for(pass);
}

bool ogl_canvas_pump_until(gfx_logical_device* device, const std::function<bool()>& condition)
{
    // Each round does the pending work first and tests the condition last, so a condition met by
    // that work is seen in the same round. The result is whatever wait_for reports.
    return wait_for([&] {
        device->retire_completed();
        (void)runloop_run_tasks(100, 0);
        while (pool_run_one(get_thread_pool()) != 0) { }
        return condition();
    });
}

bool ogl_canvas_start_2d(gfx_logical_device* device, std::string& error)
{
    canvas_2d_state& state = canvas_state();
    if (state.tried) {
        error = state.error;
        return state.ok;
    }
    // Set before the first failure return, so a failed start is remembered too: a first call with
    // a null device makes every later call fail with the same error, whatever device it passes.
    state.tried = true;
    if (!device) {
        state.error = error = "no graphics device";
        return false;
    }
    // Pipeline builds run as pool tasks; without workers the drawing thread runs them while it drains.
    if (!get_thread_pool())
        set_thread_pool(new thread_pool(0, 0, 1));
    if (!runloop_exists())
        runloop_create();

    (void)OGL_create_thread_state();
    UTL_services<gfx_2d_hooks>::install(OGL_device_hooks());
    UTL_services<gfx_draw_state_services>::install(OGL_draw_state_services());
    (void)tman_class::global().TEX_init(OGL_make_aa_lines_texture);
    if (!tman_class::global().aa_lines()) {
        state.error = error = "the texture manager has no \"aa-lines\" texture";
        return false;
    }

    // The shell keeps the shaders' pipeline builders; here they are kept for the canvases.
    UTL_services<OGL_shell_services>::install({ .add_pipeline_builder
        = [](uint32_t mask, OGL_pipeline_builder builder, const std::string&, UTL_continuation_group*) {
              canvas_state().builders.push_back({ mask, std::move(builder) });
          } });
    // The shell service above has to be installed before these calls, since its callback is what
    // captures the builders they register. The group is drained before the flat module is checked.
    UTL_group_handle group = UTL_continuation_group::create();
    OGL_environment_init();
    OGL_legacy_shader_init(group.get());
    OGL_font::init_once(group.get());
    UTL_drain_until_group_done_and_release(std::move(group));
    if (!OGL_legacy_flat_module()) {
        state.error = error = "the legacy 2D shader module did not start";
        return false;
    }

    // The built-in textures are drawable once their uploads are done.
    TEX_obj* const built_ins[] = { tman_class::global().white(), tman_class::global().aa_lines() };
    for (TEX_obj* object : built_ins) {
        if (!ogl_canvas_pump_until(device, [object] { return object->uploaded().is_done(); })) {
            state.error = error = "the built-in texture " + object->path() + " was never uploaded";
            return false;
        }
    }
    OGL_global_draw_context().init();
    state.ok = true;
    return true;
}

// Call ogl_canvas_start_2d first: the pipelines for this pass are built here from the builders
// kept so far, and ones registered later are not added to it.
ogl_draw_canvas::ogl_draw_canvas(gfx_logical_device* device, uint32_t width, uint32_t height)
    : m_device(device)
    , m_width(width)
    , m_height(height)
{
    m_pass = device->create_render_pass(canvas_pass_desc(), "2D canvas");
    gfx_framebuffer_desc desc;
    desc.color[0].texture.format = gfx_render_surface_format::rgba8;
    desc.color[0].texture.width = int32_t(width);
    desc.color[0].texture.height = int32_t(height);
    desc.color[0].texture.usage = gfx_texture_usage_sampled;
    m_framebuffer = device->create_framebuffer(desc, nullptr, "2D canvas");
    if (m_pass && m_framebuffer)
        build_pipelines_for(m_pass.get());
}

ogl_draw_canvas::~ogl_draw_canvas() = default;

// Opens a frame that end() must close, as the command buffer pushed here is popped there. The
// projection spans 0 to width and 0 to height, so one drawing unit is one pixel.
void ogl_draw_canvas::begin(const float clear_rgba[4])
{
    m_buffer = m_device->create_command_buffer(gfx_work_graphics, "2D canvas");
    m_buffer->begin();
    m_device->push_command_buffer(m_buffer.get());
    gfx_render_pass_begin_desc begin;
    std::memcpy(begin.clear_colors[0], clear_rgba, sizeof(float) * 4);
    begin.render_width = m_width;
    begin.render_height = m_height;
    gfx_begin_render_pass(m_pass.get(), m_framebuffer.get(), begin, "2D canvas");
    OGL_set_ortho(0.0, double(m_width), 0.0, double(m_height), -1.0, 1.0);
    OGL_load_identity();
}

// Closes the pass, submits the frame and waits for it. Without read_back the returned picture
// stays empty.
ogl_canvas_picture ogl_draw_canvas::end(bool read_back)
{
    gfx_end_render_pass();
    ogl_canvas_picture picture;
    gfx_object_handle<gfx_transfer_buffer> pixels;
    // Four bytes per rgba8 pixel, widened to 64 bits before multiplying: 256 x 128 gives 131072.
    const uint64_t bytes = uint64_t(m_width) * m_height * 4;
    if (read_back) {
        gfx_transfer_coordinator* coordinator = m_device->get_transfer_coordinator();
        pixels = coordinator->create_transfer_buffer(0, gfx_transfer_download, bytes, "2D canvas read-back");
        gfx_buffer_image_region region;
        region.width = m_width;
        region.height = m_height;
        gfx_bindable_image* target = m_framebuffer->get_attachment(0);
        // Recorded after the pass has ended and before the buffer is closed, so the copy belongs
        // to the same submission and sees the finished drawing.
        coordinator->encode(m_buffer.get(), [&](gfx_transfer_encoder& encoder) {
            encoder.copy_image_to_buffer(target, pixels->get_memory_ref(), std::span(&region, 1));
        });
    }
    m_device->pop_command_buffer();
    gfx_command_buffer* buffer = m_buffer.get();
    (void)buffer->end();
    buffer->submit();
    if (!ogl_canvas_pump_until(m_device, [buffer] { return buffer->get_state() >= gfx_run_completed; }))
        std::fprintf(stderr, "ogl_draw_canvas: the frame's command buffer never completed\n");
    if (read_back) {
        picture.width = m_width;
        picture.height = m_height;
        // Read after the wait, because the copy into this memory happens when the command buffer
        // executes.
        const uint8_t* mapped = pixels->get_mapped_pointer(0);
        picture.rgba.assign(mapped, mapped + bytes);
    }
    m_buffer.reset();
    m_device->end_frame();
    return picture;
}

bool ogl_canvas_write_png(const std::string& path, const ogl_canvas_picture& picture)
{
    TEX_image_info info;
    info.format = gfx_render_surface_format::rgba8;
    info.width = int32_t(picture.width);
    info.height = int32_t(picture.height);
    return TEX_write_png(path, info, picture.rgba.data(), false);
}

// The picture is changed only when reading succeeds; the pixels are copied into it and the
// reader's allocation is then freed.
bool ogl_canvas_read_png(const std::string& path, ogl_canvas_picture& picture)
{
    kmap_class file;
    if (!file.open(path))
        return false;
    uint8_t* pixels = nullptr;
    TEX_image_info info;
    if (!TEX_read_png(
            file, pixels, gfx_render_surface_format::rgba8, 0, false, TEX_png_alpha_fixed_mode, info, nullptr, false))
        return false;
    picture.width = uint32_t(info.width);
    picture.height = uint32_t(info.height);
    picture.rgba.assign(pixels, pixels + size_t(info.width) * size_t(info.height) * 4);
    std::free(pixels);
    return true;
}

// Returns an empty string on a match and otherwise a message to show. With the update variable set
// to exactly "1" it writes the picture as the new reference and compares nothing.
std::string ogl_canvas_check_reference(const std::string& name, const ogl_canvas_picture& picture)
{
    const char* source = std::getenv("CORVIDA_SOURCE_DIR");
    const std::string folder = std::string(source ? source : ".") + "/core/OGL/tests/reference";
    const std::string path = folder + "/" + name + ".png";
    const char* update = std::getenv("CORVIDA_UPDATE_REFERENCES");
    if (update && std::string(update) == "1") {
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        return ogl_canvas_write_png(path, picture) ? std::string() : "could not write " + path;
    }
    ogl_canvas_picture want;
    if (!ogl_canvas_read_png(path, want))
        return "no reference picture " + path + " (CORVIDA_UPDATE_REFERENCES=1 writes it)";
    // Equal sizes are also what lets the loop below index both pixel arrays with the same offset.
    if (want.width != picture.width || want.height != picture.height)
        return name + ": the reference is " + std::to_string(want.width) + " x " + std::to_string(want.height)
            + ", the picture " + std::to_string(picture.width) + " x " + std::to_string(picture.height);
    size_t off = 0;
    for (size_t i = 0; i + 3 < picture.rgba.size(); i += 4) {
        for (size_t c = 0; c < 4; ++c) {
            // A channel may differ by up to 8. The break counts a pixel once, however many of its
            // channels are off.
            if (std::abs(int(picture.rgba[i + c]) - int(want.rgba[i + c])) > 8) {
                ++off;
                break;
            }
        }
    }
    // Allows one percent of the pixels, rounded down: for 64 x 64, 4096 / 100 gives 40, so 40
    // differing pixels pass and 41 fail. Below 100 pixels none may differ.
    if (off > picture.rgba.size() / 4 / 100)
        return name + ": " + std::to_string(off) + " pixels differ from the reference";
    return {};
}
