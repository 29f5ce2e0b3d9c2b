// Window frames: the acquire, framebuffer update and pass at the begin, the captures and the present at the end;
// and the window side of captures (attaching handlers, serving them each frame, finishing their entries).

#include "core/ui/wmgr_frame.h"

#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_thread_state.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_image_capture.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_memory_controller.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_storage_provider.h"
#include "core/gfx/gfx_texture.h"
#include "core/gfx/gfx_transfer.h"
#include "core/thread/pfx_profiler.h"
#include "core/ui/app_state.h"
#include "core/ui/main_loop.h"
#include "core/ui/shell_gui.h"
#include "core/ui/wmgr_capture.h"
#include "platform/display/cursors.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace {

// Main thread only: the window whose frame is open, between its begin and end.
corvida_window* s_open_window = nullptr;
// Window passes begun by wmgr_window_begin. Each counts once in the image contents epoch; a window's own pass does
// not change what any window shows, so the comparison leaves them out. Main thread only.
uint64_t s_window_passes = 0;

gfx_logical_device* current_device()
{
    gfx_logical_device* device = gfx_get_current_device();
    UTL_ASSERT(device != nullptr);
    return device;
}

// The capture's part after the read-back has arrived, on a pool worker: hand the pixels to the handler, give the
// buffer back, then let go of the window's and the entry's groups (the last may finish the entry).
void hand_over_frame(wmgr_capture_handler* handler, const gfx_object_handle<gfx_image_capture>& capture,
    gfx_image_capture_buffer* buffer, int32_t frame_number, void* context, UTL_continuation_group* window_group)
{
    const gfx_image_capture_desc& desc = capture->desc();
    wmgr_captured_image image;
    image.format = desc.target_format == gfx_render_surface_format::none ? desc.format : desc.target_format;
    image.width = desc.width;
    image.height = desc.height;
    image.byte_size = buffer->byte_size();
    image.pixels = buffer->data();
    handler->capture_frame(image, frame_number, context, window_group);
    capture->release_buffer(buffer);
}

// A capture that cannot start: logged with the reason, and the handler ends without a frame.
void refuse_capture(
    corvida_window* window, std::unique_ptr<wmgr_capture_handler> handler, int level, const char* reason)
{
    debug_log_printf(level, "WMG", "Capture on window %p refused: %s\n", static_cast<void*>(window), reason);
    handler.release()->finish(window->m_group);
}

} // namespace

void corvida_window::update_framebuffer(bool force, gfx_storage_provider* provider)
{
    if (m_forced_rebuilds > 0) {
        --m_forced_rebuilds;
        force = true;
    }
    gfx_framebuffer_attachment* swapchain = m_gfx ? m_gfx->get_swapchain() : nullptr;
    if (!swapchain)
        return; // nothing to build on yet; the next frame looks again
    const gfx_texture_desc& image = swapchain->desc();
    bool rebuild = force || !m_framebuffer || m_framebuffer->get_color_attachment(0) != swapchain
        || static_cast<int32_t>(image.width) != m_framebuffer_width
        || static_cast<int32_t>(image.height) != m_framebuffer_height;
    if (!rebuild && m_framebuffer) {
        if (gfx_framebuffer_attachment* depth = m_framebuffer->get_depth_attachment())
            rebuild = depth->desc().width != image.width || depth->desc().height != image.height;
    }
    if (!rebuild)
        return;

    gfx_logical_device* device = current_device();
    const gfx_render_surface_format old_format = m_framebuffer && m_framebuffer->get_attachment(0)
        ? m_framebuffer->get_attachment(0)->desc().format
        : gfx_render_surface_format::none;
    const bool same_image = old_format == image.format && static_cast<int32_t>(image.width) == m_framebuffer_width
        && static_cast<int32_t>(image.height) == m_framebuffer_height;
    m_framebuffer_width = static_cast<int32_t>(image.width);
    m_framebuffer_height = static_cast<int32_t>(image.height);
    if (gfx_memory_controller* memory = device->get_memory_controller())
        memory->clear_pool(static_cast<uint32_t>(m_serial));

    gfx_framebuffer_desc desc;
    gfx_texture_desc& color = desc.color[0].texture;
    color.type = texture_2d;
    color.format = image.format;
    color.usage = gfx_texture_usage_render_target;
    color.width = image.width;
    color.height = image.height;
    color.depth = 1;
    color.layers = 1;
    color.mipmapped = false;
    color.samples = 1;
    color.memory_pool = static_cast<uint32_t>(m_serial);
    desc.color[0].existing = gfx_object_handle<gfx_framebuffer_attachment>::retain(swapchain);
    desc.color[0].attachment_flag = 1;
    gfx_texture_desc& depth = desc.depth.texture;
    depth.type = texture_2d;
    depth.format = static_cast<gfx_render_surface_format>(device->get_depth_stencil_format());
    depth.usage = gfx_texture_usage_render_target;
    depth.width = image.width;
    depth.height = image.height;
    depth.depth = 1;
    depth.layers = 1;
    depth.samples = 1;
    depth.memory_pool = static_cast<uint32_t>(m_serial);
    desc.depth.attachment_flag = 1;
    char name[64];
    std::snprintf(name, sizeof name, "window %p swapchain", static_cast<void*>(this));
    m_framebuffer = device->create_framebuffer(desc, provider, name);
    // The kept picture was taken from the old image; the next frame draws again.
    m_picture_kept = false;

    // Frames still being read back hold the window's group; they are handed over before anything changes.
    if (m_group)
        UTL_drain_until_group_done_and_release(std::move(m_group));
    m_group = UTL_continuation_group::create();
    // Captures were made for the old image's format and size: when the new one differs they end here. A new
    // swapchain of the same format and size (this back end makes one at the first acquire after the window asked
    // for triple buffering, and on every forced rebuild) leaves them as valid as they were, so they stay: a
    // screenshot asked for before the window's first frame must not be lost to it.
    if (same_image)
        return;
    std::vector<wmgr_capture_entry> entries = std::exchange(m_captures, {});
    for (wmgr_capture_entry& entry : entries)
        wmgr_finish_capture_entry(this, std::move(entry));
}

namespace {

// The acquire of wmgr_window_begin, with the framebuffer kept current; no pass is begun.
void acquire_window_image(corvida_window* window)
{
    gfx_logical_device* device = current_device();
    char name[64];
    std::snprintf(name, sizeof name, "begin render window %p", static_cast<void*>(window));
    gfx_object_handle<gfx_command_buffer> buffer = device->create_command_buffer(gfx_work_graphics, name);
    UTL_ASSERT(buffer);
    buffer->begin();
    const gfx_cmd_window acquire { gfx_cmd_acquire_window, window->m_gfx.get() };
    buffer->encode_command(&acquire, sizeof acquire);
    // The stack holds its own reference until wmgr_window_end pops the buffer.
    device->push_command_buffer(buffer.get());
    // From the acquire on, this thread is inside a frame: a wait below (a framebuffer rebuild) must not draw one.
    s_open_window = window;

    gfx_object_handle<gfx_storage_provider> provider = device->create_storage_provider();
    window->update_framebuffer(false, provider.get());
    provider->commit();

    wmgr_set_drawn_client_size(window->m_width, window->m_height);
}

// The window's pass of wmgr_window_begin, into the acquired image.
void begin_window_pass(corvida_window* window)
{
    gfx_render_pass* pass = wmgr_window_render_pass();
    if (!pass || !window->m_framebuffer)
        return; // no image to draw into this time; the end still presents what the back end has
    gfx_render_pass_begin_desc begin; // colours cleared to 0, the framebuffer's whole size, a plain pass
    begin.clear_depth = 1.0f;
    begin.render_width = 0;
    begin.render_height = 0;
    begin.kind = gfx_pass_plain;
    gfx_begin_render_pass(pass, window->m_framebuffer.get(), begin, "window_begin (acquire+render)");
    ++s_window_passes;
}

} // namespace

void wmgr_window_begin(corvida_window* window)
{
    job_system_check_main_thread("wmgr_window_begin");
    acquire_window_image(window);
    begin_window_pass(window);
}

void wmgr_window_end(corvida_window* window)
{
    job_system_check_main_thread("wmgr_window_end");
    gfx_logical_device* device = current_device();
    if (gfx_in_render_pass())
        gfx_end_render_pass();

    if (wmgr_process_captures(window) && window->m_framebuffer_width > 0 && window->m_framebuffer_height > 0) {
        OGL_set_ortho(0.0, window->m_framebuffer_width, 0.0, window->m_framebuffer_height, -1.0, 1.0);
        OGL_load_identity();
        for (const wmgr_capture_entry& entry : window->m_captures)
            entry.m_handler->annotate(window->m_framebuffer_width, window->m_framebuffer_height);
    }

    gfx_object_handle<gfx_command_buffer> buffer
        = gfx_object_handle<gfx_command_buffer>::retain(device->get_current_command_buffer());
    UTL_ASSERT(buffer);
    const gfx_cmd_window present { gfx_cmd_present_window, window->m_gfx.get() };
    buffer->encode_command(&present, sizeof present);
    device->pop_command_buffer();
    (void)buffer->end();
    buffer->submit();
    s_open_window = nullptr;
}

bool wmgr_frame_open() { return s_open_window != nullptr; }

corvida_window* wmgr_open_frame_window() { return s_open_window; }

wmgr_window_target_info wmgr_window_target(corvida_window* window)
{
    return { window ? window->m_framebuffer.get() : nullptr, wmgr_window_render_pass() };
}

void wmgr_add_capture(corvida_window* window, std::unique_ptr<wmgr_capture_handler> handler, int32_t width,
    int32_t height, int32_t frame_buffer_count)
{
    job_system_check_main_thread("wmgr_add_capture");
    gfx_framebuffer_attachment* image = window->m_framebuffer ? window->m_framebuffer->get_attachment(0) : nullptr;
    if (!image) {
        // Nothing can be captured from a window that has no image yet.
        refuse_capture(window, std::move(handler), 2, "the window has no framebuffer");
        return;
    }
    gfx_image_capture_desc desc;
    desc.format = image->desc().format;
    desc.width = width > 0 ? static_cast<uint32_t>(width) : image->desc().width;
    desc.height = height > 0 ? static_cast<uint32_t>(height) : image->desc().height;
    desc.target_format = gfx_render_surface_format::none;
    desc.flip_y = false;
    desc.asynchronous = true;
    const uint32_t count = static_cast<uint32_t>(frame_buffer_count > 0 ? frame_buffer_count : 1);
    gfx_object_handle<gfx_image_capture> capture
        = current_device()->create_image_capture(desc, count, "Window screenshot capture", nullptr);
    if (!capture) {
        refuse_capture(window, std::move(handler), 3, "the device made no image capture");
        return;
    }
    wmgr_capture_entry entry;
    entry.m_handler = handler.release();
    entry.m_capture = capture;
    entry.m_continuous = frame_buffer_count > 1;
    entry.m_frame_number = 0;
    entry.m_group = UTL_continuation_group::create();
    entry.m_handler->prepare(static_cast<int32_t>(count), capture->byte_size());
    window->m_captures.push_back(std::move(entry));
}

bool wmgr_process_captures(corvida_window* window)
{
    if (window->m_captures.empty())
        return false;
    gfx_command_buffer* buffer = gfx_get_current_command_buffer();
    gfx_framebuffer_attachment* image = window->m_framebuffer ? window->m_framebuffer->get_attachment(0) : nullptr;
    gfx_rect2d rect;
    rect.width = static_cast<uint32_t>(window->m_framebuffer_width);
    rect.height = static_cast<uint32_t>(window->m_framebuffer_height);

    std::vector<wmgr_capture_entry> entries = std::exchange(window->m_captures, {});
    for (wmgr_capture_entry& entry : entries) {
        if (void* context = entry.m_handler->start_capture()) {
            // Only frames that are really captured are numbered: a handler may rely on the numbers running
            // without a gap, in the order the frames were drawn, whatever order their hand-overs run in.
            const int32_t frame_number = entry.m_frame_number;
            gfx_object_handle<gfx_image_capture_buffer> captured;
            if (buffer && image)
                captured = entry.m_capture->capture(buffer, image, rect);
            if (!captured) {
                entry.m_handler->drop_frame(context);
            } else {
                ++entry.m_frame_number;
                // The hand-over holds the window's group (a framebuffer rebuild waits for it) and the entry's
                // (the handler is finished only after its frames arrived).
                captured->add_continuation(gfx_make_function_continuation(
                    [handler = entry.m_handler, capture = entry.m_capture, captured, frame_number, context,
                        window_group = window->m_group, entry_group = entry.m_group]() mutable {
                        hand_over_frame(handler, capture, captured.get(), frame_number, context, window_group.get());
                        captured.reset();
                        capture.reset();
                        window_group.reset();
                        entry_group.reset();
                    },
                    job_system::background_back));
            }
        }
        if (entry.m_continuous)
            window->m_captures.push_back(std::move(entry));
        else
            wmgr_finish_capture_entry(window, std::move(entry));
    }
    return true;
}

void wmgr_finish_capture_entry(corvida_window* window, wmgr_capture_entry&& entry, UTL_group_handle group)
{
    wmgr_capture_handler* handler = std::exchange(entry.m_handler, nullptr);
    UTL_group_handle entry_group = std::move(entry.m_group);
    entry.m_capture.reset();
    if (!group && window)
        group = window->m_group;
    if (!handler)
        return;
    if (!entry_group) {
        handler->finish(std::move(group));
        return;
    }
    entry_group->add_continuation(gfx_make_function_continuation(
        [handler, group]() mutable { handler->finish(std::move(group)); }, job_system::run_inline));
    // The entry's own reference: once the frames in flight have been handed over too, the handler finishes.
    entry_group.reset();
}

void wmgr_drop_captures(corvida_window* window)
{
    std::vector<wmgr_capture_entry> entries = std::exchange(window->m_captures, {});
    for (wmgr_capture_entry& entry : entries)
        wmgr_finish_capture_entry(window, std::move(entry));
}

namespace {

uint64_t s_frames_presented = 0;
uint64_t s_pictures_drawn = 0;
// The probe's description, kept for its room.
std::vector<uint8_t> s_probe;

// Copies between a window's image and its kept picture. Like the window passes, they change nothing any window
// shows; each counts once in the image contents epoch. Main thread only.
uint64_t s_picture_copies = 0;

uint64_t image_contents_epoch_outside_windows()
{
    return gfx_image_contents_epoch() - s_window_passes - s_picture_copies;
}

// The window's image this frame, when the framebuffer holds one.
gfx_framebuffer_attachment* window_image(const corvida_window& window)
{
    return window.m_framebuffer ? window.m_framebuffer->get_attachment(0) : nullptr;
}

// Whether a copy of the whole image fits: same format and size.
bool same_shape(const gfx_texture_desc& a, const gfx_texture_desc& b)
{
    return a.format == b.format && a.width == b.width && a.height == b.height;
}

// Whether the kept picture can stand in for drawing the window's image this frame.
bool picture_fits(const corvida_window& window, const gfx_framebuffer_attachment& image)
{
    return window.m_picture_kept && window.m_picture && same_shape(window.m_picture->desc(), image.desc());
}

// One copy of the whole window image between it and the kept picture, recorded into the frame's command buffer;
// false when there is nothing to record it into.
bool copy_picture(gfx_bindable_image* source, gfx_bindable_image* destination, uint32_t width, uint32_t height)
{
    gfx_command_buffer* buffer = gfx_get_current_command_buffer();
    gfx_transfer_coordinator* coordinator = current_device()->get_transfer_coordinator();
    if (!buffer || !coordinator)
        return false;
    gfx_image_copy_region region;
    region.width = width;
    region.height = height;
    coordinator->encode(buffer, [&](gfx_transfer_encoder& encoder) {
        encoder.retain(source);
        encoder.retain(destination);
        encoder.copy_image_to_image(source, destination, { &region, 1 });
    });
    ++s_picture_copies;
    return true;
}

// After the GUI's drawing into the window's image (its pass ended): keeps a copy of the picture for the frames
// that present it again. A window without an image, or whose copy cannot be made, keeps none.
void keep_picture(corvida_window* window)
{
    window->m_picture_kept = false;
    gfx_framebuffer_attachment* image = window_image(*window);
    if (!image)
        return;
    const gfx_texture_desc& shown = image->desc();
    if (!window->m_picture || !same_shape(window->m_picture->desc(), shown)) {
        gfx_texture_desc desc;
        desc.type = texture_2d;
        desc.format = shown.format;
        // Only copied to and from; sampled too, since every texture gets a view and a view needs a usage it can
        // serve.
        desc.usage = gfx_texture_usage_sampled | gfx_texture_usage_copy_source | gfx_texture_usage_copy_destination;
        desc.width = shown.width;
        desc.height = shown.height;
        char name[64];
        std::snprintf(name, sizeof name, "window %p picture", static_cast<void*>(window));
        gfx_logical_device* device = current_device();
        gfx_object_handle<gfx_storage_provider> provider = device->create_storage_provider();
        window->m_picture = device->create_texture(desc, gfx_sampler_desc {}, name, provider.get(), false);
        provider->commit();
        if (!window->m_picture)
            return;
    }
    window->m_picture_kept = copy_picture(image, window->m_picture.get(), shown.width, shown.height);
}

// A description starts with what the window's frame depends on besides the GUI's drawing.
void describe_window(std::vector<uint8_t>& out, const corvida_window& window, const wmgr_rect& bounds,
    wmgr_gui_pass pass)
{
    const int32_t head[7] = { window.m_width, window.m_height, bounds.left, bounds.bottom, bounds.right, bounds.top,
        static_cast<int32_t>(pass) };
    out.assign(reinterpret_cast<const uint8_t*>(head), reinterpret_cast<const uint8_t*>(head) + sizeof head);
}

void draw_window_gui(const wmgr_rect& bounds, wmgr_gui_pass pass)
{
    if (pass == wmgr_gui_pass::none)
        return;
    OGL_push_transform();
    OGL_set_ortho(bounds.left, bounds.right, bounds.bottom, bounds.top, -1.0, 1.0);
    OGL_load_identity();
    shell_gui_get().draw_frame(bounds, OGL_global_draw_context());
    OGL_pop_transform();
}

// Whether the probe describes the picture the window shows, with the images as they were at the epoch given.
bool shows_probed_picture(const corvida_window& window, uint64_t epoch)
{
    return window.m_shows_frame && window.m_shown_epoch == epoch && s_probe == window.m_shown_frame;
}

// Whether every image transfer recorded so far has been carried out: none waits in the coordinator's batches for
// a submission, none is still executing on the transfer queue. A frame drawn while one is outstanding may sample
// an image before its contents arrive (the transfer is submitted after the frame, or runs beside it).
bool image_transfers_done()
{
    gfx_logical_device* device = current_device();
    gfx_transfer_coordinator* coordinator = device->get_transfer_coordinator();
    if (coordinator && coordinator->has_pending_work())
        return false;
    const gfx_queue* transfers = device->get_transfer_queue();
    return !transfers || !transfers->has_pending_work();
}

} // namespace

bool wmgr_present_gui_frame(corvida_window* window, wmgr_gui_pass pass)
{
    job_system_check_main_thread("wmgr_present_gui_frame");
    if (!window)
        return false;
    wmgr_rect bounds;
    window->get_bounds(bounds);
    shell_gui& gui = shell_gui_get();
    if (pass == wmgr_gui_pass::main)
        gui.update_frame(bounds);

    OGL_draw_context& context = OGL_global_draw_context();
    describe_window(s_probe, *window, bounds, pass);
    context.begin_description(&s_probe, true);
    draw_window_gui(bounds, pass);
    context.end_description();

    const uint64_t epoch = image_contents_epoch_outside_windows();
    const bool same = shows_probed_picture(*window, epoch);
    const bool present = !same || !window->m_picture_kept || window->m_shown_presents < wmgr_presents_per_picture
        || !window->m_captures.empty() || window->m_forced_rebuilds > 0;
    if (present) {
        // Whether the images the GUI may sample are as they will stay: asked before the window's own acquire and
        // pass, which record work on the window's image (its layout after a capture read it back), not on theirs.
        const bool images_settled = image_transfers_done();
        // The same picture again copies the kept one into the image, as long as the acquire leaves the
        // framebuffer as it was; anything else draws.
        bool drawn = true;
        if (same && window->m_forced_rebuilds == 0 && window->m_picture_kept) {
            acquire_window_image(window);
            gfx_framebuffer_attachment* image = window_image(*window);
            if (image && picture_fits(*window, *image)
                && copy_picture(window->m_picture.get(), image, image->desc().width, image->desc().height)) {
                drawn = false;
            } else {
                begin_window_pass(window);
            }
        } else {
            wmgr_window_begin(window);
        }
        // Counted before the drawing: an expose that arrives meanwhile starts the count again.
        window->m_shown_presents = same ? window->m_shown_presents + 1 : 1;
        if (drawn) {
            // The picture is kept for the presents that follow only when it surely shows every image as it is:
            // no image transfer outstanding when it was drawn, no image changed meanwhile (a framebuffer made, a
            // texture written from a worker). Otherwise the next frame draws it again, until one is kept.
            window->m_shows_frame = window->m_framebuffer && wmgr_window_render_pass();
            describe_window(window->m_shown_frame, *window, bounds, pass);
            context.begin_description(&window->m_shown_frame, false);
            draw_window_gui(bounds, pass);
            context.end_description();
            if (gfx_in_render_pass())
                gfx_end_render_pass();
            if (window->m_shows_frame && images_settled && image_contents_epoch_outside_windows() == epoch)
                keep_picture(window);
            else
                window->m_picture_kept = false;
            ++s_pictures_drawn;
        }
        wmgr_window_end(window);
        window->m_shown_epoch = image_contents_epoch_outside_windows();
        ++s_frames_presented;
    }
    if (pass == wmgr_gui_pass::main)
        (void)gui.post_frame();
    return present;
}

uint64_t wmgr_frames_presented() { return s_frames_presented; }

uint64_t wmgr_pictures_drawn() { return s_pictures_drawn; }

namespace {

wmgr_modal_frame_count s_modal_frames; // main thread

} // namespace

wmgr_modal_frame_count wmgr_modal_frames() { return s_modal_frames; }

void modal_loop_frame(int32_t pump)
{
    // A modal loop entered inside a frame (a dialog run from the GUI's own passes) ends that frame first and begins
    // it again afterwards: a window's swapchain image is never acquired twice.
    corvida_window* open = wmgr_open_frame_window();
    if (open)
        wmgr_window_end(open);
    int32_t shown = 0;
    while (!cursor_visible()) {
        (void)show_cursor();
        ++shown;
    }
    for (int32_t i = 1; i < wmgr_window_count(); ++i)
        (void)wmgr_present_gui_frame(wmgr_get_window(i), wmgr_gui_pass::none);
    // A modal frame inside another one (a dialog opened from a dialog) leaves the flag as the outer one set it.
    const bool was_in_modal_loop = app_in_modal_loop();
    app_set_in_modal_loop(true);
    shell_gui_get().begin_modal_frame();
    corvida_window* main = wmgr_main_window();
    const bool drawn = main && wmgr_present_gui_frame(main, wmgr_gui_pass::main);
    if (pump == 1) {
        ++s_modal_frames.frames;
        s_modal_frames.presented += drawn ? 1 : 0;
        run_app_loop_once(&app_idle_callback, &app_frame_callback);
    } else {
        frame_swap();
    }
    shell_gui_get().end_modal_frame();
    app_set_in_modal_loop(was_in_modal_loop);
    for (; shown > 0; --shown)
        hide_cursor();
    if (open)
        wmgr_window_begin(open);
}
