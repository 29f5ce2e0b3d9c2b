#pragma once
// Window frames and the window side of screen captures.
//
// Every frame drawn into one of the window manager's windows is bracketed by wmgr_window_begin and
// wmgr_window_end. The first records the acquire of the window's swapchain image into a new command buffer (the
// calling thread's current one until the frame ends), keeps the window's framebuffer current and begins the
// "window direct present" pass; the second ends the pass, serves the screen captures attached to the window and
// records the present, then submits. Ending the device frame (the frame swap) is the caller's.
//
// Captures: a capture handler (core/ui/wmgr_capture.h) is attached to a window with wmgr_add_capture and kept in
// the window's capture list as a wmgr_capture_entry (core/ui/wmgr.h). At each frame end every entry's handler is asked
// whether it wants the frame; a frame it wants is read back asynchronously and handed to the handler on a pool worker.
// An entry made for one frame buffer (a screenshot) goes after that frame, captured or not; others stay until they are
// stopped, their window's framebuffer is rebuilt on an image of another size or format, or the captures are
// finished. A rebuild on an image of the same size and format (a new swapchain) keeps every entry, so nothing asked
// for before a window's first frame is lost to it. Frames are numbered per entry in the order they were drawn,
// counting only frames really captured.
//
// Finishing an entry: once its group completes (every frame it captured has been handed over), the handler's
// finish runs with the window's capture group. The window's capture group is held by every frame in flight and
// by asynchronous handler work; rebuilding the framebuffer waits until it is done and starts a new one.
//
// Threads: main thread, which owns the windows and their command buffers; the completions of captures run on
// pool workers.

#include "core/thread/UTL_continuation.h"
#include "core/ui/wmgr.h"

#include <cstdint>
#include <memory>

class gfx_framebuffer;
class gfx_render_pass;
class wmgr_capture_handler;

// Begins a frame of the window: acquire, framebuffer update, the window's pass (cleared). Main thread.
void wmgr_window_begin(corvida_window* window);
// Ends it: the pass, the captures and their annotations, the present; the command buffer is submitted. Main
// thread.
void wmgr_window_end(corvida_window* window);

// What a window's frame shows of the GUI: the main window runs the GUI's update and post passes around its
// drawing; a further window (a popped-out floating window) shows its part of the same GUI, drawn without them,
// since they run once per frame with the main window; a window of a modal loop's frame other than the main
// window shows only its cleared pass.
enum class wmgr_gui_pass { main, part, none };

// How many frames in a row present a picture before frames that would show it again are left out: one. The
// presentation engine shows what it was given without being given more: in FIFO order every presented image in
// turn, in the other modes at least the last one, so a picture presented once reaches the window once the engine
// has caught up, as the last of a run of frames always did. Each further present would cost a whole image's trip
// through the window system (on a software device, the copy into the X server), and a present may wait for the
// display's refresh. Further presents of the same picture (after an expose, for captures) copy it into their image
// from the window's kept picture (corvida_window::m_picture) instead of drawing it again.
inline constexpr int32_t wmgr_presents_per_picture = 1;

// One frame of the window with the GUI, drawn only when it would show something the window does not show yet.
// In this order: the GUI's update pass over the window's bounds (main); the GUI's drawing for the window described
// by a probe of the global 2D draw context, which draws nothing (OGL_draw_context::begin_description); the frame
// (wmgr_window_begin, the drawing, wmgr_window_end) when that description differs from the one of the frame the
// window shows, or some image's contents changed since that frame (a texture loaded or written, an image rendered
// into: gfx_image_contents_epoch), and regardless while the window shows none, until the picture has been
// presented wmgr_presents_per_picture times in a row (again after an expose), while the picture shown was drawn
// without being kept (an image transfer was outstanding when it was drawn, so it may show an image before its
// contents arrived: it is drawn again until a drawing is kept), while captures are attached and while the
// framebuffer is due to be rebuilt; then the GUI's post pass (main). A frame that presents the picture
// the window shows again (no rebuild due) copies the window's kept picture into its image instead of drawing; a
// frame that draws keeps a copy of what it drew, taken before the captures' annotations. The drawing is
// the GUI's draw pass into the global context under a 2D orthographic projection over the window's bounds (left,
// right, bottom, top, -1, 1), the transform restored after it; without a GUI root the frame is the cleared pass.
// A frame not drawn leaves the window showing the last one, which is exactly what it would have drawn; the caller
// paces its frames as before. Answers whether the frame was presented (drawn or copied). Main thread.
bool wmgr_present_gui_frame(corvida_window* window, wmgr_gui_pass pass);
// Frames presented by wmgr_present_gui_frame since the start. Main thread.
uint64_t wmgr_frames_presented();
// Of those, the frames whose picture was drawn by the GUI; the others copied the kept picture. Main thread.
uint64_t wmgr_pictures_drawn();

// One frame of a modal loop (the dialogs' runs and the GUI's synchronous controllers call it until their dialog is
// done), in this order: the pointer shown for the frame (as often as it was hidden); every window but the main
// window keeps its cleared frame (wmgr_gui_pass::none); the modal-loop flag raised and the
// GUI's modal frame begun (its timers and deferred calls held back); the main window's frame with the GUI passes
// (wmgr_present_gui_frame, wmgr_gui_pass::main); with pump 1 one pass of the main loop's callbacks (run_app_loop_once with the program's idle
// and frame callbacks, which skip the command line and the installer's drawing while the flag is up), else only
// the end of the device frame (frame_swap); the GUI's modal frame ended and the flag set back as it was (a modal
// frame inside another one leaves it up); the pointer hidden again as often as it was shown. Entered while a
// window's frame is open (a dialog run from inside the GUI's passes), it ends that frame first and begins it again
// at the end, so that no swapchain image is acquired twice. Main thread.
void modal_loop_frame(int32_t pump);

// The frames of dialogs' modal loops (modal_loop_frame with pump 1) since the start, and how many of them drew and
// presented the main window (the others left it out: it showed their picture already). Main thread.
struct wmgr_modal_frame_count {
    uint64_t frames = 0;
    uint64_t presented = 0;
};
wmgr_modal_frame_count wmgr_modal_frames();

// True between wmgr_window_begin and wmgr_window_end of any window: a frame is being recorded on the main thread,
// so nothing may draw a frame of its own now (an alert dialog waits for the next wait outside a frame).
bool wmgr_frame_open();
// The window whose frame is open now, or null.
corvida_window* wmgr_open_frame_window();

// The window's framebuffer and the "window direct present" pass, for callers that begin further passes into the
// window. Either may be null before the window's first frame.
struct wmgr_window_target_info {
    gfx_framebuffer* framebuffer = nullptr; // not counted: the window keeps it
    gfx_render_pass* render_pass = nullptr; // not counted
};
wmgr_window_target_info wmgr_window_target(corvida_window* window);

// Attaches a capture handler to the window: a device capture of width x height (0 takes the framebuffer's size)
// in the framebuffer's format, with frame_buffer_count buffers (more than 1 makes the entry continuous); calls
// the handler's prepare. The window must have a framebuffer (it has one from its creation on). Main thread.
void wmgr_add_capture(corvida_window* window, std::unique_ptr<wmgr_capture_handler> handler, int32_t width,
    int32_t height, int32_t frame_buffer_count);

// Serves the window's captures after its pass ended (wmgr_window_end does this): answers whether the list held
// any entry. Main thread.
bool wmgr_process_captures(corvida_window* window);

// Takes the entry out of the reckoning: once its group completes, its handler's finish runs with the given group
// (the window's capture group when empty). Main thread.
void wmgr_finish_capture_entry(corvida_window* window, wmgr_capture_entry&& entry, UTL_group_handle group = {});

// Finishes every entry of the window's capture list without waiting and empties the list: a window that goes
// calls it, so that no handler is left behind (a screenshot then reports that no frame was captured). Main
// thread.
void wmgr_drop_captures(corvida_window* window);

// True while a movie is being recorded (the active capture handler is set). Any thread.
bool wmgr_capture_active();
