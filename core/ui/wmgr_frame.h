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

// The GUI's frame passes inside a begun frame of the window, through the shell's GUI interface (shell_gui.h):
// update over the window's bounds, a 2D orthographic projection over them (left, right, bottom, top, -1, 1) for
// the drawing into the global 2D draw context, the transform restored, then the post pass. Without a GUI root
// the window keeps its cleared pass. Main thread.
void wmgr_draw_gui(corvida_window* window);
// The drawing alone, for a further window of the same frame (a popped-out floating window shows its part of the
// GUI): the projection over that window's bounds and the GUI's draw pass, without the update and post passes,
// which run once per frame with the main window. Main thread.
void wmgr_draw_gui_into(corvida_window* window);

// One frame of a modal loop (the dialogs' runs and the GUI's synchronous controllers call it until their dialog is
// done), in this order: the pointer shown for the frame (as often as it was hidden); every window but the main
// window begun and ended at once (they keep presenting their cleared frame); the modal-loop flag raised and the
// GUI's modal frame begun (its timers and deferred calls held back); the main window's frame with the GUI passes
// (wmgr_draw_gui); with pump 1 one pass of the main loop's callbacks (run_app_loop_once with the program's idle
// and frame callbacks, which skip the command line and the installer's drawing while the flag is up), else only
// the end of the device frame (frame_swap); the GUI's modal frame ended and the flag set back as it was (a modal
// frame inside another one leaves it up); the pointer hidden again as often as it was shown. Entered while a
// window's frame is open (a dialog run from inside the GUI's passes), it ends that frame first and begins it again
// at the end, so that no swapchain image is acquired twice. Main thread.
void modal_loop_frame(int32_t pump);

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
